"""The main road on a real X server: redeem, connect, a staff member's session
with a real VNC viewer and input, files both ways and the clipboard, then Stop.

The tests share one session and run in file order; the last one stops it.
"""

import base64
import hashlib
import json
import math
import random
import re
import subprocess
import time

import pytest

from conftest import (CAPTURE, CHECKER, H, POINTER_REST, W, XEV_GEOMETRY, differing_pixels, read_clipboard, read_ppm,
                      start_session, wait_for)
from rfb_tee import RfbTee

KEYSYM = {"a": 0x61, "b": 0x62, "B": 0x42, "Shift_L": 0xFFE1, "Return": 0xFF0D}


def test_session_is_accepted_with_the_screen_and_the_asked_capture(road, service):
    states = [s["state"] for s in road.states()]
    assert states[:4] == ["redeeming", "connecting", "online", "in_session"], road.status_lines()
    assert road.states()[3] == {"state": "in_session", "admin_name": "Test Admin"}
    texts = [text for text, m in road.texts() if m.get("t") == "session.accept"]
    expected = {"capture": CAPTURE, "screen": {"h": H, "rotation": 0, "w": W}, "session_uid": road.uid,
                "t": "session.accept"}
    assert texts == [json.dumps(expected, separators=(",", ":"), sort_keys=True)]
    confirms = [r for r in service.records() if r["kind"] == "api_request" and r["endpoint"] == "confirm"]
    assert [c["json"] for c in confirms] == [{"session_uid": road.uid}]


@pytest.fixture(scope="module")
def viewer(road, service, tmp_path_factory):
    """The session's RFB connection: libvncclient takes the first update through
    the tee, which then stays on as the viewer for input."""
    tee = RfbTee(service.bridge())
    out = tmp_path_factory.mktemp("viewer") / "checker.ppm"
    checker = subprocess.run(
        [str(CHECKER), "--port", str(tee.port), "--encodings", "raw", "--updates", "1", "--timeout", "20",
         "--out", str(out)],
        capture_output=True, text=True, timeout=40)
    tee.wait_viewer_gone(5)
    yield {"tee": tee, "checker": checker, "image": out}
    tee.close()


def test_a_real_viewer_sees_the_x_screen(viewer, road, screen):
    checker = viewer["checker"]
    assert checker.returncode == 0, checker.stderr + road.context()
    assert "server speaks 3.8" in checker.stderr
    got = read_ppm(viewer["image"])
    want = road.display.root_image()
    assert (got.w, got.h) == (W, H)
    differ = differing_pixels(got, want)
    assert not differ, f"{len(differ)} pixels differ outside the pointer, first {differ[:5]}"


def xev_events(screen):
    """The xev window's events as (name, fields) in order."""
    lines = screen["xev"].snapshot()
    blocks = "\n".join(lines).split("\n\n")
    # xev ends each event with a blank line: until then the last one may be half read.
    if not lines or lines[-1] != "":
        blocks = blocks[:-1]
    events = []
    for block in blocks:
        head = re.match(r"\s*(\w+) event,", block)
        if not head:
            continue
        fields = {}
        if m := re.search(r"root:\((-?\d+),(-?\d+)\)", block):
            fields["root"] = (int(m.group(1)), int(m.group(2)))
        if m := re.search(r"button (\d+)", block):
            fields["button"] = int(m.group(1))
        if m := re.search(r"keysym 0x([0-9a-f]+)", block):
            fields["keysym"] = int(m.group(1), 16)
        if m := re.search(r"state 0x([0-9a-f]+)", block):
            fields["state"] = int(m.group(1), 16)
        events.append((head.group(1), fields))
    return events


def input_events(screen, skip, count):
    """The xev window's presses and releases after the first `skip`, once `count` are there."""
    def seen():
        ev = [e for e in xev_events(screen) if e[0] in ("ButtonPress", "ButtonRelease", "KeyPress")][skip:]
        return ev if len(ev) >= count else None
    return wait_for(seen, 10, "the X client to get the input", lambda: "\n".join(screen["xev"].snapshot()[-40:]))


@pytest.fixture(scope="module")
def tee(viewer):
    tee = viewer["tee"]
    if not tee.handshaken:
        tee.handshake()
    assert tee.unsynced is None, tee.unsynced
    return tee


def test_keys_and_a_click_from_the_viewer_reach_an_x_client(tee, screen):
    x, y, w, h = XEV_GEOMETRY
    target = (x + w // 2, y + h // 2)
    tee.pointer(*target)
    tee.pointer(*target, buttons=1)
    tee.pointer(*target)
    tee.tap(KEYSYM["a"])
    tee.tap(KEYSYM["Return"])
    events = input_events(screen, 0, 4)
    clicks = [(name, f["button"], f["root"]) for name, f in events if name.startswith("Button")]
    assert clicks == [("ButtonPress", 1, target), ("ButtonRelease", 1, target)]
    keys = [f["keysym"] for name, f in events if name == "KeyPress"]
    assert keys == [KEYSYM["a"], KEYSYM["Return"]], "\n".join(screen["xev"].snapshot())


def test_a_letter_typed_with_shift_arrives_in_upper_case(tee, screen):
    skip = len([e for e in xev_events(screen) if e[0] in ("ButtonPress", "ButtonRelease", "KeyPress")])
    tee.tap(KEYSYM["b"])
    tee.tap(KEYSYM["Shift_L"], KEYSYM["B"])
    events = input_events(screen, skip, 3)
    keys = [(f["keysym"], f["state"] & 1) for name, f in events if name == "KeyPress"]
    assert keys == [(KEYSYM["b"], 0), (KEYSYM["Shift_L"], 0), (KEYSYM["B"], 1)], \
        "\n".join(screen["xev"].snapshot()[-40:])


def replies(road, rid):
    return [m for _, m in road.texts() if m.get("id") == rid or m.get("ref") == rid]


def replies_until(road, rid, last):
    """The agent's replies to one request once one of type `last` (or a refusal) came."""
    def done():
        r = replies(road, rid)
        return r if r and r[-1]["t"] in (last, "file.cancel", "error") else None
    return wait_for(done, 10, f"{last} for {rid}", road.context)


def test_an_upload_lands_whole_in_the_downloads_folder(road, service):
    data = random.Random(7).randbytes(300_000)  # six full chunks, then a short one
    digest = hashlib.sha256(data).hexdigest()
    name = "report from the viewer.bin"
    service.send({"t": "file.put", "id": "up-1", "name": name, "size": len(data)})
    wait_for(lambda: replies(road, "up-1"), 5, "file.ready", road.context)
    chunks = [data[i:i + 49_152] for i in range(0, len(data), 49_152)]
    service.send(*[{"t": "file.chunk", "id": "up-1", "seq": i, "data": base64.b64encode(c).decode()}
                   for i, c in enumerate(chunks)],
                 {"t": "file.end", "id": "up-1", "bytes": len(data), "sha256": digest})
    got = replies_until(road, "up-1", "file.done")
    assert got == [
        {"id": "up-1", "t": "file.ready"},
        # Progress once the count crosses 256 KiB: after the sixth chunk.
        {"bytes": 294_912, "id": "up-1", "t": "file.ack"},
        {"bytes": len(data), "id": "up-1", "ok": True, "t": "file.done"},
    ]
    folder = road.home / "Downloads" / "Vextora Support"
    assert sorted(p.name for p in folder.iterdir()) == [name]
    assert hashlib.sha256((folder / name).read_bytes()).hexdigest() == digest

    service.send({"t": "file.list", "id": "list-1", "path": "C:" + str(folder.resolve())})
    listing = wait_for(lambda: replies(road, "list-1"), 5, "file.list.result", road.context)
    assert listing[0]["t"] == "file.list.result" and "truncated" not in listing[0]
    [entry] = listing[0]["entries"]
    assert (entry["name"], entry["size"], entry["dir"]) == (name, len(data), False)
    assert abs(entry["mtime"] - time.time() * 1000) < 60_000


def test_a_download_arrives_whole_and_in_order(road, service, tmp_path):
    data = random.Random(8).randbytes(150_001)  # three full chunks and a short one
    path = tmp_path / "from the customer.dat"
    path.write_bytes(data)
    service.send({"t": "file.get", "id": "down-1", "path": "C:" + str(path.resolve())})
    got = replies_until(road, "down-1", "file.end")
    assert got[0] == {"id": "down-1", "name": path.name, "size": len(data), "t": "file.ready"}
    chunks = got[1:-1]
    assert [c["t"] for c in chunks] == ["file.chunk"] * 4
    assert [c["seq"] for c in chunks] == [0, 1, 2, 3]
    received = b"".join(base64.b64decode(c["data"], validate=True) for c in chunks)
    digest = hashlib.sha256(data).hexdigest()
    assert hashlib.sha256(received).hexdigest() == digest
    assert got[-1] == {"bytes": len(data), "id": "down-1", "sha256": digest, "t": "file.end"}
    service.send({"t": "file.done", "id": "down-1"})


def test_the_clipboard_follows_both_ways_without_echo(road, service, clipboard_owners):
    display = road.display
    copied = "copied on this computer \u2713"
    clipboard_owners(copied)
    wait_for(lambda: road.messages("clipboard.update", text=copied), 5, "clipboard.update", road.context)

    from_viewer = "set by the viewer \u00e9"
    service.send({"t": "clipboard.set", "text": from_viewer})
    wait_for(lambda: read_clipboard(display) == from_viewer, 5, "the viewer's text on the X clipboard")
    # The watcher reads once a second: let it see the viewer's text at least once,
    # then a new copy shows it is still watching.
    time.sleep(1.5)
    later = "copied again"
    clipboard_owners(later)
    wait_for(lambda: road.messages("clipboard.update", text=later), 5, "the second clipboard.update",
             road.context)
    assert [m["text"] for m in road.messages("clipboard.update")] == [copied, later]


def test_stop_ends_the_session_and_the_link(road, service):
    road.stop()
    assert road.proc.returncode == 0, road.context()
    last = road.states()[-1]
    assert last["state"] == "idle" and last["notice"] == "stopped", road.context()
    frames = [f for f in service.agent_frames(road.conn) if f["type"] in ("text", "close")]
    end = json.dumps({"reason": "user_stopped", "session_uid": road.uid, "t": "session.end"}, separators=(",", ":"))
    texts = [f.get("text") for f in frames]
    assert end in texts
    closes = [(f["code"], f["reason"]) for f in frames if f["type"] == "close"]
    assert closes == [(1000, "idle")]
    assert texts.index(end) < next(i for i, f in enumerate(frames) if f["type"] == "close")


def psnr(a, b):
    se = sum((x - y) * (x - y) for x, y in zip(a.rgb, b.rgb))
    return 99.0 if se == 0 else 10 * math.log10(255 * 255 * len(a.rgb) / se)


def test_vncsnapshot_sees_the_screen_in_a_later_session(display, screen, service, tmp_path):
    road = start_session(display, service, tmp_path)
    try:
        port = service.bridge()
        snap = tmp_path / "snap.jpg"
        # vncsnapshot takes a display number, 5900 below the port; it speaks 3.3.
        subprocess.run(["vncsnapshot", "-quiet", "-encodings", "raw", "-quality", "100", f"127.0.0.1:{port - 5900}",
                        str(snap)], env=display.env, capture_output=True, check=True, timeout=30)
        got = tmp_path / "snap.ppm"
        subprocess.run(["convert", str(snap), "-depth", "8", f"ppm:{got}"], check=True, timeout=30)
        got = read_ppm(got)
        assert (got.w, got.h) == (W, H)
        # The transport is lossless; the snapshot's own JPEG file (about 39 dB on
        # this pattern) and the pointer lose a little. A shifted or garbled image
        # stays far below.
        assert psnr(got, display.root_image("root-snap.ppm")) >= 35
        road.stop()
        assert road.states()[-1]["notice"] == "stopped"
    finally:
        road.close()
