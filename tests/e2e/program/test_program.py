"""The real program on its main road, as a customer meets it: under Xvfb with
a window manager, against the fake service as its built-in origin. The code
is typed into the window, the session comes up with the banner, a viewer
sees the screen through the fake relay's bridge, a real click on Stop ends
the session, and SIGTERM during a second one ends it the same way before the
program exits."""

import contextlib
import json
import os
import select
import signal
import socket
import subprocess
import sys
import urllib.request
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from e2e_support import start_xvfb, stop_process, wait_for  # noqa: E402

SOURCE = Path(os.environ.get("QRD_SOURCE_DIR", Path(__file__).resolve().parents[3]))
BUILD = Path(os.environ.get("QRD_BUILD_DIR", SOURCE / "build/ci"))
EXE = Path(os.environ.get("QRD_PROGRAM_EXE", BUILD / "tests/e2e/program/vextora-support-fake-origin"))
PORT = int(os.environ.get("QRD_PROGRAM_PORT", "28443"))
CHECKER = BUILD / "tests/tools/vnc_checker/qrd_vnc_checker"
FAKE_SERVICE = SOURCE / "tests/fakes/fake_service.py"

W, H = 1280, 800
ROOT_RGB = (0x33, 0x66, 0xCC)  # the desktop's colour, away from the windows
MAIN_TITLE = "^Vextora Support v0.1.4$"
BANNER_TITLE = "^Vextora Support$"
GREEN = "#298041"  # the connect button
RED = "#d32f2f"  # the banner's Stop button
CODE = "123456789"
CAPTURE = {"color": "full", "jpeg_quality": 6, "max_fps": 15, "max_long_side": W}


class Desktop:
    def __init__(self, name):
        self.env = dict(os.environ, DISPLAY=name)
        self.env.pop("XAUTHORITY", None)

    def run(self, *args, check=True, timeout=10):
        r = subprocess.run(list(args), env=self.env, capture_output=True, timeout=timeout)
        if check and r.returncode != 0:
            raise AssertionError(f"{args} failed: {r.stderr.decode(errors='replace')}")
        return r.stdout.decode(errors="replace")

    def window(self, title):
        """The id of the visible top-level window with that title, or None."""
        out = self.run("xdotool", "search", "--onlyvisible", "--name", title, check=False).split()
        return out[0] if out else None

    def geometry(self, wid):
        out = self.run("xdotool", "getwindowgeometry", "--shell", wid, check=False)
        g = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        return tuple(int(g[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")) if "WIDTH" in g else None

    def spots(self, wid, colour):
        """Bounding box (x0, y0, x1, y1) of the pixels of `colour` in a window, or None."""
        shot = self.run_bytes("import", "-window", wid, "ppm:-")
        if not shot:
            return None
        r = subprocess.run(["convert", "ppm:-", "-fuzz", "6%", "-fill", "black", "+opaque", colour, "-fill", "white",
                            "-opaque", colour, "-format", "%@", "info:"], input=shot, capture_output=True, timeout=10)
        box = r.stdout.decode().strip()  # "WxH+X+Y"; an all-black image trims to nothing useful
        try:
            size, x, y = box.split("+")
            w, h = (int(v) for v in size.split("x"))
        except ValueError:
            return None
        if w < 4 or h < 4:
            return None
        return int(x), int(y), int(x) + w, int(y) + h

    def run_bytes(self, *args):
        r = subprocess.run(list(args), env=self.env, capture_output=True, timeout=10)
        return r.stdout if r.returncode == 0 else None


@contextlib.contextmanager
def new_desktop():
    """Xvfb with openbox and a plain coloured root; yields (Desktop, the Xvfb process)."""
    xvfb, name = start_xvfb(W, H)
    wm = None
    try:
        d = Desktop(name)
        d.run("xsetroot", "-solid", "#%02x%02x%02x" % ROOT_RGB)
        wm = subprocess.Popen(["openbox"], env=d.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: "window id" in d.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False), 15,
                 "openbox")
        yield d, xvfb
    finally:
        if wm:
            stop_process(wm)
        stop_process(xvfb)


@pytest.fixture(scope="module")
def desktop():
    with new_desktop() as (d, _):
        yield d


class Service:
    def __init__(self, info):
        self.control = f"http://127.0.0.1:{info['control_port']}"
        self.ca = info["ca"]

    def call(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.control + path, data=data, method="GET" if body is None else "POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=20) as res:
            return json.loads(res.read())

    def records(self):
        return self.call("/control/requests")

    def redeemed(self):
        return [r["json"].get("code") for r in self.records()
                if r["kind"] == "api_request" and r["endpoint"] == "redeem" and isinstance(r["json"], dict)]

    def open_connections(self):
        return [c["conn"] for c in self.call("/control/relay/connections") if c["open"]]

    def agent_messages(self, conn, t):
        out = []
        for r in self.records():
            if r["kind"] == "relay_frame" and r["conn"] == conn and r["type"] == "text":
                m = json.loads(r["text"])
                if m.get("t") == t:
                    out.append(m)
        return out


def port_free(port):
    with socket.socket() as s:
        # As the service binds: a port held only by closed connections is free.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    # The port is built into the program; another run may still hold it.
    wait_for(lambda: port_free(PORT), 60, f"port {PORT} to be free")
    work = tmp_path_factory.mktemp("service")
    proc = subprocess.Popen(["/usr/bin/python3", str(FAKE_SERVICE), "--port", str(PORT)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=open(work / "stderr.txt", "wb"), text=True)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 20)
        line = proc.stdout.readline() if ready else ""
        assert line, "the fake service printed nothing: " + (work / "stderr.txt").read_text()
        yield Service(json.loads(line))
    finally:
        proc.stdin.close()
        stop_process(proc)


class Program:
    def __init__(self, desktop, service, tmp):
        assert EXE.exists(), f"{EXE} is not built"
        home = tmp / "home"
        home.mkdir()
        env = dict(desktop.env, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
                   XDG_DATA_HOME=str(home / ".local/share"), SSL_CERT_FILE=service.ca, QRD_LOG="debug",
                   QRD_LOG_STYLE="never")
        self.log = tmp / "program.log"
        self.proc = subprocess.Popen([str(EXE)], env=env, stdin=subprocess.DEVNULL, stdout=open(self.log, "wb"),
                                     stderr=subprocess.STDOUT)
        self.desktop = desktop
        self.service = service
        self.links = set()  # relay connections seen so far

    def context(self):
        log = self.log.read_text(errors="replace").splitlines()[-30:]
        try:
            seen = [r.get("text") or r.get("path") or r["kind"] for r in self.service.records()
                    if r.get("type") != "binary"][-12:]
        except OSError as e:
            seen = [f"(the service did not answer: {e})"]
        return "program log:\n  " + "\n  ".join(log) + "\nservice saw:\n  " + "\n  ".join(map(str, seen))

    def type_code(self):
        """Waits for the code entry to be drawn, gives the window the focus and types the code."""
        d = self.desktop
        main = wait_for(lambda: d.window(MAIN_TITLE), 60, "the main window", self.context)
        wait_for(lambda: d.spots(main, GREEN), 30, "the connect button", self.context)
        d.run("xdotool", "windowactivate", "--sync", main)
        d.run("xdotool", "type", "--delay", "40", CODE)
        d.run("xdotool", "key", "Return")

    def start_session(self, uid):
        """Types the code and brings the program into an accepted session; answers the relay connection."""
        before = len(self.service.redeemed())
        self.type_code()
        wait_for(lambda: len(self.service.redeemed()) > before, 20, "a redeem", self.context)
        assert self.service.redeemed()[-1] == CODE
        conn = wait_for(lambda: next((c for c in self.service.open_connections() if c not in self.links), None), 20,
                        "a new relay link", self.context)
        self.links.add(conn)
        # The program is online once it has sent its hello.
        wait_for(lambda: self.service.agent_messages(conn, "hello"), 20, "the hello", self.context)
        self.service.call("/control/relay/send", {"conn": conn, "steps": [{"do": "json", "json": {
            "t": "session.start", "session_uid": uid, "capture": CAPTURE, "relay_caps": ["file_ack"]}}]})
        wait_for(lambda: self.service.agent_messages(conn, "session.accept"), 20, "session.accept", self.context)
        return conn

    def ended(self, conn):
        return [m.get("reason") for m in self.service.agent_messages(conn, "session.end")]


@pytest.fixture
def program(desktop, service, tmp_path):
    p = Program(desktop, service, tmp_path)
    yield p
    stop_process(p.proc)


def close_to(a, b, tolerance=24):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


def test_code_typed_session_seen_stopped_by_the_banner_then_ended_by_sigterm(program, desktop, service, tmp_path):
    conn = program.start_session("b1c7e0f4-0000-4000-8000-000000000001")

    banner = wait_for(lambda: desktop.window(BANNER_TITLE), 20, "the banner", program.context)

    # A viewer on the fake relay's bridge sees this screen.
    port = service.call("/control/relay/bridge", {"conn": conn})["port"]
    shot = tmp_path / "viewer.ppm"
    subprocess.run([str(CHECKER), "--port", str(port), "--updates", "1", "--timeout", "20", "--out", str(shot)],
                   check=True, timeout=40)
    data = shot.read_bytes()
    assert data.startswith(b"P6\n%d %d\n255\n" % (W, H)), data[:20]
    pixels = data[len(b"P6\n%d %d\n255\n" % (W, H)):]
    corner = pixels[((H - 10) * W + 10) * 3:][:3]
    assert close_to(corner, ROOT_RGB), corner

    # Stop on the banner, by a real click, ends the session as the customer's stop.
    stop = wait_for(lambda: desktop.spots(banner, RED), 20, "the Stop button", program.context)
    geo = desktop.geometry(banner)
    x, y = geo[0] + (stop[0] + stop[2]) // 2, geo[1] + (stop[1] + stop[3]) // 2
    desktop.run("xdotool", "mousemove", str(x), str(y), "click", "1")
    wait_for(lambda: program.ended(conn), 20, "session.end", program.context)
    assert program.ended(conn) == ["user_stopped"]
    wait_for(lambda: not desktop.window(BANNER_TITLE), 20, "the banner to close", program.context)

    # A second session, ended by SIGTERM: the same end, then the exit.
    conn2 = program.start_session("b1c7e0f4-0000-4000-8000-000000000002")
    assert conn2 != conn
    wait_for(lambda: desktop.window(BANNER_TITLE), 20, "the banner", program.context)
    program.proc.send_signal(signal.SIGTERM)
    assert program.proc.wait(20) == 0, program.context()
    assert program.ended(conn2) == ["user_stopped"], program.context()


def test_the_x_server_going_away_ends_the_session_before_the_program(service, tmp_path):
    # A desktop of its own, since it is killed.
    with new_desktop() as (d, xvfb):
        program = Program(d, service, tmp_path)
        try:
            conn = program.start_session("b1c7e0f4-0000-4000-8000-000000000003")
            xvfb.kill()
            xvfb.wait(5)
            assert program.proc.wait(20) == 1, program.context()
            assert program.ended(conn) == ["user_stopped"], program.context()
            assert conn not in service.open_connections(), program.context()
        finally:
            stop_process(program.proc)
