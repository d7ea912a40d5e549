#!/usr/bin/python3
"""Plays the service and the staff member for a local run of the program.

Starts the fake service on a fixed port, accepting only the one code it
prints, then prints one JSON line
{"port": P, "ca": "/path/ca.pem", "code": "123-456-789", "refused": "987-654-321"}
for scripts/run. Whenever the agent comes online it starts a support session
on that link and opens a TCP port on 127.0.0.1 through which any VNC viewer
takes the staff member's side. It tells the terminal (standard error), one
line each, when a session starts (with the viewer's command line), when a
viewer connects and when the session ends and why; a failed call to the fake
is one line too, and the demo keeps serving. Runs until standard input
closes, or quietly ends on Ctrl+C.
"""

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
CODE = "123-456-789"
REFUSED = "987-654-321"
POLL = 0.3
START = {"t": "session.start",
         "capture": {"max_fps": 15, "max_long_side": 1920, "jpeg_quality": 7, "color": "full"},
         "relay_caps": ["file_ack"]}
# What the agent's end reasons mean to someone watching the demo.
REASONS = {"user_stopped": "Stop on the banner, or the program was closed"}


def say(text):
    print(text, file=sys.stderr, flush=True)


class Control:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as res:
            return json.loads(res.read() or b"null")


class Viewers:
    """A port of our own in front of the fake relay's bridge, so that the demo
    sees a viewer connect; bytes pass through unchanged."""

    def __init__(self, bridge_port):
        self.bridge_port = bridge_port
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        try:
            self.server.close()
        except OSError:
            pass

    def _accept(self):
        while True:
            try:
                client, peer = self.server.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.bridge_port), timeout=5)
                upstream.settimeout(None)
            except OSError as e:
                say("A viewer connected, but the relay's bridge did not answer (%s)." % e)
                client.close()
                continue
            say("Viewer connected from %s:%d." % peer)
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Driver:
    """Starts a session on every new link, offers a viewer port for it and
    reports how it ends. A failed call is reported once and tried again."""

    def __init__(self, control):
        self.control = control
        self.sent = set()  # conns that have had their session.start
        self.started = {}  # conn -> Viewers
        self.ended = set()
        self.seen = 0  # records read so far
        self.failing = {}  # what -> the failure last said, so a repeat is not said again

    def guarded(self, what, f):
        try:
            result = f()
        except Exception as e:  # noqa: BLE001 - any failure is one line, then we go on
            text = "demo: %s failed: %s" % (what, e)
            if self.failing.get(what) != text:
                say(text)
                self.failing[what] = text
            return None
        self.failing.pop(what, None)
        return result

    def start(self, cid):
        # Sent once per link; a failure after it only retries the bridge.
        if cid not in self.sent:
            start = dict(START, session_uid=str(uuid.uuid4()))
            self.control.call("POST", "/control/relay/send",
                              {"conn": cid, "steps": [{"do": "json", "json": start}]})
            self.sent.add(cid)
        bridge = self.control.call("POST", "/control/relay/bridge", {"conn": cid})["port"]
        viewers = Viewers(bridge)
        self.started[cid] = viewers
        say("Session started. Watch and control this desktop with: vncviewer 127.0.0.1::%d" % viewers.port)

    def end(self, cid, why):
        if cid in self.ended or cid not in self.started:
            return
        self.ended.add(cid)
        self.started[cid].close()
        say("Session ended: %s." % why)

    def read_records(self):
        records = self.control.call("GET", "/control/requests?since=%d" % self.seen)
        self.seen += len(records)
        for r in records:
            cid = r.get("conn")
            if r.get("kind") == "relay_disconnect":
                self.end(cid, "the link to the relay closed")
            elif r.get("kind") == "relay_frame" and r.get("type") == "text":
                try:
                    m = json.loads(r.get("text") or "")
                except ValueError:
                    continue
                if not isinstance(m, dict):
                    continue
                reason = str(m.get("reason", ""))
                if m.get("t") == "session.end":
                    self.end(cid, "%s (%s)" % (reason, REASONS[reason]) if reason in REASONS else reason)
                elif m.get("t") == "session.reject":
                    self.end(cid, "the program refused it (%s)" % reason)

    def step(self):
        conns = self.guarded("asking for the relay's links",
                             lambda: self.control.call("GET", "/control/relay/connections"))
        for conn in conns or []:
            cid = conn.get("conn")
            if conn.get("open") and cid not in self.started:
                time.sleep(POLL)  # let the welcome settle
                self.guarded("starting a session", lambda: self.start(cid))
        self.guarded("reading the relay's records", self.read_records)

    def run(self, stop):
        while not stop.wait(POLL):
            self.step()

    def finish(self, limit=3.0):
        """After Ctrl+C, which also ends the program: reports how the running
        sessions end, for a moment."""
        deadline = time.monotonic() + limit
        while self.started.keys() - self.ended and time.monotonic() < deadline:
            time.sleep(POLL)
            self.guarded("reading the relay's records", self.read_records)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=8443)
    ap.add_argument("--workdir", required=True)
    args = ap.parse_args()

    service = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(HERE, "fake_service.py"),
         "--port", str(args.port), "--workdir", args.workdir, "--accept-code", CODE.replace("-", "")],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, start_new_session=True)
    line = service.stdout.readline()
    if not line:
        sys.exit(1)
    info = json.loads(line)
    print(json.dumps({"port": info["port"], "ca": info["ca"], "code": CODE, "refused": REFUSED}), flush=True)

    stop = threading.Event()
    driver = Driver(Control(info["control_port"]))
    thread = threading.Thread(target=driver.run, args=(stop,), daemon=True)
    thread.start()
    interrupted = False
    try:
        while sys.stdin.read(4096):
            pass
    except KeyboardInterrupt:
        # Ctrl+C reaches the whole process group, the program too; we end quietly.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        interrupted = True
    except OSError:
        pass
    stop.set()
    thread.join(5)
    if interrupted:
        driver.finish()
    try:
        service.stdin.close()
        service.wait(timeout=5)
    except (OSError, subprocess.TimeoutExpired):
        service.kill()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:  # before the service was up
        sys.exit(0)
