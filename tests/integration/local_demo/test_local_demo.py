"""The local demo as a newcomer meets it (scripts/run --local): only the
printed code is accepted, and the terminal gets one line when a session
starts (with the viewer's command line), when a viewer connects and when the
session ends and why; Ctrl+C ends it without a traceback."""

import asyncio
import json
import os
import re
import select
import signal
import socket
import ssl
import subprocess
import sys
import urllib.request
from pathlib import Path

import aiohttp

SOURCE = Path(os.environ.get("QRD_SOURCE_DIR", Path(__file__).resolve().parents[3]))
DEMO = SOURCE / "tests/fakes/local_demo.py"
sys.path.insert(0, str(SOURCE / "tests/e2e"))
from e2e_support import stop_process, wait_for  # noqa: E402

sys.path.insert(0, str(SOURCE / "tests/fakes"))
import local_demo  # noqa: E402


class Lines:
    """The demo's terminal lines, read without blocking."""

    def __init__(self, stream):
        self.stream = stream
        self.lines = []
        self.buf = b""

    def read(self):
        while select.select([self.stream], [], [], 0)[0]:
            chunk = os.read(self.stream.fileno(), 4096)
            if not chunk:
                break
            self.buf += chunk
        *done, self.buf = self.buf.split(b"\n")
        self.lines += [l.decode() for l in done if l.strip()]
        return self.lines


def redeem(port, ca, code):
    ctx = ssl.create_default_context(cafile=ca)
    req = urllib.request.Request(f"https://localhost:{port}/api/qrd/desktop/redeem", method="POST",
                                 data=json.dumps({"code": code}).encode(), headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
        return json.loads(r.read())


async def staff_session(port, ca, lines):
    """Plays the agent on one relay link: hello, the session the demo starts,
    a viewer on the port it prints, then the customer's stop."""
    ctx = ssl.create_default_context(cafile=ca)
    async with aiohttp.ClientSession() as s:
        async with s.ws_connect(f"wss://localhost:{port}/relay", ssl=ctx) as ws:
            await ws.send_str(json.dumps({"t": "hello"}))
            assert json.loads((await ws.receive(timeout=10)).data)["t"] == "welcome"
            start = json.loads((await ws.receive(timeout=20)).data)
            assert start["t"] == "session.start"
            line = await asyncio.to_thread(wait_for, lambda: [l for l in lines.read() if "vncviewer" in l], 10,
                                           "the session line")
            m = re.search(r"vncviewer 127\.0\.0\.1::(\d+)$", line[0])
            assert m, line
            viewer = socket.create_connection(("127.0.0.1", int(m.group(1))), timeout=5)
            await asyncio.to_thread(wait_for, lambda: any("Viewer connected" in l for l in lines.read()), 10,
                                    "the viewer line")
            # The viewer's bytes reach the agent's side of the link.
            viewer.sendall(b"RFB 003.008\n")
            got = await ws.receive(timeout=10)
            assert got.type == aiohttp.WSMsgType.BINARY and got.data == b"RFB 003.008\n"
            await ws.send_str(json.dumps({"t": "session.end", "session_uid": start["session_uid"],
                                          "reason": "user_stopped"}))
            await asyncio.to_thread(wait_for, lambda: any("Session ended" in l for l in lines.read()), 10,
                                    "the end line")
            viewer.close()


def test_demo_accepts_its_code_reports_each_step_and_ends_quietly(tmp_path):
    proc = subprocess.Popen(["/usr/bin/python3", str(DEMO), "--port", "0", "--workdir", str(tmp_path)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 20)
        info = json.loads(proc.stdout.readline() if ready else b"{}")
        port, ca = info["port"], info["ca"]
        assert re.fullmatch(r"\d{3}-\d{3}-\d{3}", info["code"]) and info["refused"] != info["code"]

        assert redeem(port, ca, info["refused"].replace("-", ""))["code"] == "CODE_INVALID"
        assert redeem(port, ca, info["code"].replace("-", ""))["error"] is False

        lines = Lines(proc.stderr)
        asyncio.run(staff_session(port, ca, lines))
        said = lines.read()
        expected = [r"Session started\. .*: vncviewer 127\.0\.0\.1::\d+", r"Viewer connected from 127\.0\.0\.1:\d+\.",
                    r"Session ended: user_stopped \(.*\)\."]
        assert len(said) == len(expected) and all(re.fullmatch(e, l) for e, l in zip(expected, said)), said

        # Ctrl+C: the demo ends at once, without a traceback.
        proc.send_signal(signal.SIGINT)
        assert proc.wait(10) == 0
        rest = proc.stderr.read().decode()
        assert "Traceback" not in rest, rest
    finally:
        stop_process(proc)


def test_a_failed_call_is_one_line_and_the_demo_keeps_serving(capsys):
    """The session driver against a control port that fails twice in a row,
    then answers: one line for the failure, then the session as usual."""
    bridge = socket.create_server(("127.0.0.1", 0))

    class FlakyControl:
        failures = 2

        def call(self, method, path, body=None):
            if path == "/control/relay/connections":
                return [{"conn": 1, "open": True}]
            if path.startswith("/control/requests"):
                return []
            if path == "/control/relay/send" and self.failures:
                self.failures -= 1
                raise OSError("connection refused")
            return {"port": bridge.getsockname()[1]} if path == "/control/relay/bridge" else {"ok": True}

    driver = local_demo.Driver(FlakyControl())
    for _ in range(3):
        driver.step()
    said = capsys.readouterr().err.splitlines()
    assert said[0] == "demo: starting a session failed: connection refused", said
    assert len(said) == 2 and said[1].startswith("Session started."), said
    driver.started[1].close()
    bridge.close()
