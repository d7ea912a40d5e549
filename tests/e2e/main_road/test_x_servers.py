"""The agent on X servers unlike the usual one, each in a session of its own
with the clipboard granted: a server that cannot attach the agent's shared
memory, and a server that goes away during the session."""

import json
import subprocess

from conftest import CHECKER, H, POINTER_REST, W, differing_pixels, pattern, read_ppm, start_session, xvfb


def show_pattern(display):
    path = pattern().save(display.tmp / "pattern.ppm")
    # display exits non-zero after setting the root's background; the comparison decides.
    subprocess.run(["display", "-window", "root", str(path)], env=display.env, timeout=10, capture_output=True)
    display.run("xdotool", "mousemove", *map(str, POINTER_REST))


def test_a_server_without_our_shared_memory_is_read_by_copy(service, tmp_path):
    with xvfb(tmp_path, own_ipc=True) as (display, _):
        show_pattern(display)
        road = start_session(display, service, tmp_path)
        try:
            out = tmp_path / "checker.ppm"
            checker = subprocess.run(
                [str(CHECKER), "--port", str(service.bridge()), "--encodings", "raw", "--updates", "1",
                 "--timeout", "20", "--out", str(out)],
                capture_output=True, text=True, timeout=40)
            assert checker.returncode == 0, checker.stderr + road.context()
            got, want = read_ppm(out), display.root_image()
            assert (got.w, got.h) == (W, H)
            differ = differing_pixels(got, want)
            assert not differ, f"{len(differ)} pixels differ outside the pointer, first {differ[:5]}"
            assert not road.messages("session.end"), road.context()
            road.stop()
        finally:
            road.close()


def test_the_server_going_away_ends_the_session_and_the_link(service, tmp_path):
    with xvfb(tmp_path) as (display, server):
        road = start_session(display, service, tmp_path)
        try:
            server.kill()
            server.wait(5)
            # The harness ends either way: back at idle, or by the display-lost handler.
            road.proc.wait(10)
            frames = [f for f in service.agent_frames(road.conn) if f["type"] in ("text", "close")]
            ends = [i for i, f in enumerate(frames)
                    if f["type"] == "text" and json.loads(f["text"]).get("t") == "session.end"]
            assert [json.loads(frames[i]["text"])["session_uid"] for i in ends] == [road.uid], road.context()
            closes = [i for i, f in enumerate(frames) if f["type"] == "close"]
            assert closes and closes[0] > ends[0], frames[-3:]
        finally:
            road.close()
