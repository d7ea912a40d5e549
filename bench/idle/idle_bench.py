#!/usr/bin/python3
"""What the real program costs while nothing moves.

Runs the program built with the fake service as its built-in origin (the
program test's build, or the `local` preset's on port 8443) under a private
Xvfb with openbox, brings it into a
session through the fake service, and prints the CPU it uses, summed over the
program and every process it started (the web view's helpers), as a share of
one core:

  code entry, idle
  in session, static screen
  in session, main window minimised
  in session, a viewer connected (through the fake relay's bridge)

Then, on the same static screen, TigerVNC's x0vncserver serving the same
viewer (when installed), measured in the same run as the peer. Never asserts.

Usage: bench/idle/idle_bench.py [--exe PROGRAM] [--port 8443] [--seconds 10]
"""

import argparse
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests/e2e"))
from e2e_support import start_xvfb, wait_for  # noqa: E402
CODE = "123456789"
TICK = os.sysconf("SC_CLK_TCK")


def read_line(stream, timeout):
    ready, _, _ = select.select([stream], [], [], timeout)
    return stream.readline() if ready else ""


def children():
    """Parent pid -> child pids, from /proc."""
    out = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            stat = Path(f"/proc/{d}/stat").read_text()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2 :].split()[1])
        out.setdefault(ppid, []).append(int(d))
    return out


def tree(pid):
    kids = children()
    todo, seen = [pid], []
    while todo:
        p = todo.pop()
        seen.append(p)
        todo.extend(kids.get(p, []))
    return seen


def cpu_ticks(pids):
    total = 0
    for p in pids:
        try:
            fields = Path(f"/proc/{p}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total


def thread_ticks(pids):
    """(process name, thread name) -> CPU ticks, for --detail."""
    out = {}
    for p in pids:
        try:
            pname = Path(f"/proc/{p}/comm").read_text().strip()
            tids = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tids:
            try:
                stat = Path(f"/proc/{p}/task/{t}/stat").read_text()
            except OSError:
                continue
            name = stat[stat.index("(") + 1 : stat.rindex(")")]
            fields = stat.rsplit(")", 1)[1].split()
            key = (f"{pname}[{p}]", name)
            out[key] = out.get(key, 0) + int(fields[11]) + int(fields[12])
    return out


DETAIL = False


def share(pid, seconds):
    """CPU of the process tree of pid over seconds, in % of one core."""
    pids = tree(pid)
    t0, c0, d0 = time.monotonic(), cpu_ticks(pids), thread_ticks(pids) if DETAIL else {}
    time.sleep(seconds)
    pids = tree(pid)
    t1, c1 = time.monotonic(), cpu_ticks(pids)
    if DETAIL:
        d1 = thread_ticks(pids)
        for key in sorted(d1, key=lambda k: d0.get(k, 0) - d1[k]):
            used = d1[key] - d0.get(key, 0)
            if used:
                print(f"    {key[0]:<28} {key[1]:<20} {100.0 * used / TICK / (t1 - t0):6.2f} %")
    return 100.0 * (c1 - c0) / TICK / (t1 - t0)


class Control:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"

    def call(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method="GET" if body is None else "POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=20) as r:
            return json.loads(r.read() or b"null")

    def open_connections(self):
        return [c["conn"] for c in self.call("/control/relay/connections") if c.get("open")]

    def agent_texts(self):
        return [json.loads(r["text"]) for r in self.call("/control/requests")
                if r["kind"] == "relay_frame" and r.get("type") == "text"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", default=str(SOURCE / "build/local/src/app/vextora-support"))
    ap.add_argument("--port", type=int, default=8443, help="the port of the program's built-in origin")
    ap.add_argument("--viewer", default=str(SOURCE / "build/ci/tests/tools/vnc_checker/qrd_vnc_checker"))
    ap.add_argument("--seconds", type=float, default=float(os.environ.get("QRD_IDLE_SECONDS", 10)))
    ap.add_argument("--detail", action="store_true", help="also print the CPU of each thread")
    args = ap.parse_args()
    global DETAIL
    DETAIL = args.detail
    exe = Path(args.exe)
    viewer_tool = Path(args.viewer)
    if not exe.exists():
        print(f"idle bench: {exe} is not built")
        return 1

    tmp = Path(tempfile.mkdtemp(prefix="qrd-idle-"))
    procs = []

    def spawn(*a, **kw):
        p = subprocess.Popen(*a, **kw)
        procs.append(p)
        return p

    try:
        xvfb, name = start_xvfb(1280, 800)
        procs.append(xvfb)
        env = dict(os.environ, DISPLAY=name)
        env.pop("XAUTHORITY", None)
        spawn(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        work = tmp / "service"
        work.mkdir()
        service = spawn(["/usr/bin/python3", str(SOURCE / "tests/fakes/fake_service.py"), "--port", str(args.port),
                         "--workdir", str(work)],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = read_line(service.stdout, 15)
        if not line:
            raise RuntimeError(f"the fake service did not start (is port {args.port} free?)")
        info = json.loads(line)
        control = Control(info["control_port"])

        home = tmp / "home"
        home.mkdir()
        penv = dict(env, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
                    XDG_DATA_HOME=str(home / ".local/share"), SSL_CERT_FILE=info["ca"], QRD_LOG="warn")
        prog = spawn([str(exe)], env=penv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=open(tmp / "program.log", "wb"))

        def xdo(*a):
            return subprocess.run(["xdotool", *a], env=env, capture_output=True, text=True, timeout=20).stdout

        main_win = wait_for(lambda: xdo("search", "--onlyvisible", "--name", "^Vextora Support").split(), 30,
                            "the main window")[0]
        time.sleep(3)  # pages loaded, first paints done
        rows = [("code entry, idle", share(prog.pid, args.seconds))]

        xdo("windowactivate", "--sync", main_win)
        time.sleep(0.5)
        xdo("type", "--delay", "30", CODE)
        xdo("key", "Return")
        conn = wait_for(lambda: control.open_connections(), 30, "the agent online at the relay")[-1]
        time.sleep(0.5)
        start = {"t": "session.start", "session_uid": str(uuid.uuid4()), "admin_name": "Dana",
                 "capture": {"max_fps": 15, "max_long_side": 1280, "jpeg_quality": 6, "color": "full"},
                 "relay_caps": ["file_ack"]}
        control.call("/control/relay/send", {"conn": conn, "steps": [{"do": "json", "json": start}]})
        wait_for(lambda: any(m.get("t") == "session.accept" for m in control.agent_texts()), 30,
                 "the session accepted")
        time.sleep(3)
        rows.append(("in session, static screen", share(prog.pid, args.seconds)))

        xdo("windowminimize", "--sync", main_win)
        time.sleep(2)
        rows.append(("in session, main window minimised", share(prog.pid, args.seconds)))

        if viewer_tool.exists():
            port = control.call("/control/relay/bridge", {"conn": conn})["port"]
            # An interactive viewer: asks again after every update, for as long as the bench runs.
            viewer = spawn([str(viewer_tool), "--port", str(port), "--updates", "1000000000", "--timeout", "3600",
                            "--out", str(tmp / "viewer.ppm")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(3)
            if viewer.poll() is None:
                rows.append(("in session, a viewer connected", share(prog.pid, args.seconds)))

        # The peer: TigerVNC's x0vncserver (its binary X0tigervnc, not the
        # wrapper that forks it) serving the same viewer on the same static
        # screen, once the program has gone.
        peer = None
        if shutil.which("X0tigervnc") and viewer_tool.exists():
            prog.send_signal(signal.SIGTERM)
            try:
                prog.wait(10)
            except subprocess.TimeoutExpired:
                prog.kill()
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                vport = s.getsockname()[1]
            x0 = spawn(["X0tigervnc", "-display", env["DISPLAY"], "-rfbport", str(vport), "-localhost",
                        "-SecurityTypes", "None", "-PollingCycle", "30"],
                       env=env, stdout=subprocess.DEVNULL, stderr=open(tmp / "x0vncserver.log", "wb"))
            time.sleep(1.5)
            spawn([str(viewer_tool), "--port", str(vport), "--updates", "1000000000", "--timeout", "3600",
                   "--out", str(tmp / "peer.ppm")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(3)
            if x0.poll() is None:
                peer = share(x0.pid, args.seconds)
            else:
                print(f"idle bench: x0vncserver ended with {x0.returncode}")

        print("idle bench: CPU of the program and its web processes, % of one core, "
              f"over {args.seconds:g} s each")
        for name, value in rows:
            print(f"  {name:<38} {value:6.2f} %")
        if peer is not None:
            print(f"  {'x0vncserver, a viewer connected':<38} {peer:6.2f} %")
            viewed = dict(rows).get("in session, a viewer connected")
            if viewed is not None and peer > 0:
                print(f"  ratio, a viewer connected / x0vncserver: {viewed / peer:.2f}")
        return 0
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(procs):
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


if __name__ == "__main__":
    sys.exit(main())
