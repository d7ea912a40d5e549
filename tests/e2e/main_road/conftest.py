"""Fixtures for the main road: an X server with known content, the fake
service, and the headless agent brought into a running support session."""

import contextlib
import json
import os
import select
import subprocess
import sys
import threading
import urllib.request
import uuid
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from e2e_support import start_xvfb, stop_process, wait_for  # noqa: E402

SOURCE = Path(os.environ.get("QRD_SOURCE_DIR", Path(__file__).resolve().parents[3]))
BUILD = Path(os.environ.get("QRD_BUILD_DIR", SOURCE / "build/ci"))
HARNESS = BUILD / "tests/tools/headless/qrd_headless"
CHECKER = BUILD / "tests/tools/vnc_checker/qrd_vnc_checker"
FAKE_SERVICE = SOURCE / "tests/fakes/fake_service.py"

W, H = 1280, 800
# Where the pointer rests while the screen is compared (the capture draws it).
POINTER_REST = (1200, 60)
# The X client that reports input: its window's place on the root.
XEV_GEOMETRY = (200, 450, 300, 200)
CAPTURE = {"color": "full", "jpeg_quality": 4, "max_fps": 15, "max_long_side": 1280}
CODE = "123456789"


class Lines:
    """Collects a process's output lines on a thread."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def snapshot(self):
        with self.lock:
            return list(self.lines)


class Image:
    def __init__(self, w, h, rgb):
        self.w, self.h, self.rgb = w, h, bytes(rgb)

    def pixel(self, x, y):
        i = (y * self.w + x) * 3
        return self.rgb[i : i + 3]

    def save(self, path):
        Path(path).write_bytes(b"P6\n%d %d\n255\n" % (self.w, self.h) + self.rgb)
        return path


def read_ppm(path):
    data = Path(path).read_bytes()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos : pos + 1].isspace():
            pos += 1
        if data[pos : pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end : end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b"P6" and fields[3] == b"255", fields[:4]
    w, h = int(fields[1]), int(fields[2])
    return Image(w, h, data[pos + 1 : pos + 1 + w * h * 3])


def differing_pixels(got, want):
    """Where two images of the screen differ, away from the resting pointer
    (which the capture draws and the X server's own image does not)."""
    px, py = POINTER_REST
    differ = []
    for y in range(H):
        row = slice(y * W * 3, (y + 1) * W * 3)
        if got.rgb[row] == want.rgb[row]:
            continue
        differ += [(x, y) for x in range(W) if got.pixel(x, y) != want.pixel(x, y)
                   and not (abs(x - px) <= 32 and abs(y - py) <= 32)]
    return differ


def pattern():
    """Red follows x, green follows y, blue changes from block to block, so a
    shift, a flip or a swapped channel all show."""
    rows = []
    red = bytes(x % 256 for x in range(W))
    for y in range(H):
        row = bytearray(W * 3)
        row[0::3] = red
        row[1::3] = bytes([(y * 3) % 256]) * W
        row[2::3] = bytes(((x // 80) * 37 + (y // 50) * 91) % 256 for x in range(W))
        rows.append(bytes(row))
    return Image(W, H, b"".join(rows))


# --- the X server ---


class Display:
    def __init__(self, name, tmp):
        self.name = name
        self.tmp = tmp
        self.env = dict(os.environ, DISPLAY=name)
        self.env.pop("XAUTHORITY", None)

    def run(self, *args, **kw):
        kw.setdefault("timeout", 10)
        return subprocess.run(list(args), env=self.env, capture_output=True, check=True, **kw)

    def root_image(self, name="root.ppm"):
        out = self.tmp / name
        self.run("import", "-window", "root", "-depth", "8", f"ppm:{out}")
        return read_ppm(out)


@contextlib.contextmanager
def xvfb(tmp, own_ipc=False):
    """An Xvfb on a free display; in its own IPC namespace it cannot attach the
    agent's shared memory, as in a container. Yields (Display, process)."""
    proc, name = start_xvfb(W, H, own_ipc=own_ipc)
    try:
        yield Display(name, tmp), proc
    finally:
        stop_process(proc)


@pytest.fixture(scope="module")
def display(tmp_path_factory):
    with xvfb(tmp_path_factory.mktemp("x")) as (d, _):
        yield d


@pytest.fixture(scope="module")
def screen(display):
    """The known image on the root, an event-reporting window, the pointer at rest."""
    img = pattern()
    path = img.save(display.tmp / "pattern.ppm")
    # display exits non-zero after setting the root's background; the image check below decides.
    subprocess.run(["display", "-window", "root", str(path)], env=display.env, timeout=10, capture_output=True)
    x, y, w, h = XEV_GEOMETRY
    xev = subprocess.Popen(
        ["stdbuf", "-oL", "xev", "-geometry", f"{w}x{h}+{x}+{y}", "-event", "structure", "-event", "keyboard",
         "-event", "button"],
        env=display.env,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    out = Lines(xev.stdout)
    try:
        wait_for(lambda: any("MapNotify" in l for l in out.snapshot()), 10, "the xev window to map")
        display.run("xdotool", "mousemove", *map(str, POINTER_REST))
        root = display.root_image("root-before.ppm")
        # The pattern shows where no window covers it.
        assert root.rgb[: W * 3 * 400] == img.rgb[: W * 3 * 400], "the root does not show the pattern"
        yield {"pattern": img, "xev": out}
    finally:
        stop_process(xev)


# --- the fake service ---


class Service:
    def __init__(self, info, proc):
        self.port = info["port"]
        self.control = f"http://127.0.0.1:{info['control_port']}"
        self.ca = info["ca"]
        self.proc = proc

    def _call(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.control + path, data=data, method="GET" if body is None else "POST")
        req.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(req, timeout=20) as r:
            return json.loads(r.read())

    def records(self):
        return self._call("/control/requests")

    def send(self, *messages):
        """Sends each message to the agent as one text message, in order."""
        return self._call("/control/relay/send", {"steps": [{"do": "json", "json": m} for m in messages]})

    def bridge(self):
        return self._call("/control/relay/bridge", {})["port"]

    def latest_connection(self):
        conns = self._call("/control/relay/connections")
        return max(c["conn"] for c in conns) if conns else None

    def agent_frames(self, conn):
        """What the agent sent on one relay connection, in order."""
        return [r for r in self.records() if r["kind"] == "relay_frame" and r["conn"] == conn]

    def agent_texts(self, conn):
        """Every text message the agent sent on one connection, as (text, parsed)."""
        return [(r["text"], json.loads(r["text"])) for r in self.agent_frames(conn) if r["type"] == "text"]

    def agent_messages(self, conn, t, **match):
        return [m for _, m in self.agent_texts(conn)
                if m.get("t") == t and all(m.get(k) == v for k, v in match.items())]


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    work = tmp_path_factory.mktemp("service")
    proc = subprocess.Popen(
        ["/usr/bin/python3", str(FAKE_SERVICE), "--workdir", str(work)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=open(work / "stderr.txt", "wb"),
        text=True,
    )
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 15)
        line = proc.stdout.readline() if ready else ""
        assert line, "the fake service printed nothing: " + (work / "stderr.txt").read_text()
        yield Service(json.loads(line), proc)
    finally:
        proc.stdin.close()
        stop_process(proc)


# --- the agent ---


class Road:
    def __init__(self, proc, statuses, stderr_path, home, uid, service, display):
        self.proc = proc
        self.statuses = statuses
        self.stderr_path = stderr_path
        self.home = home
        self.uid = uid
        self.service = service
        self.display = display
        self.conn = None  # the relay connection, once online

    def texts(self):
        return self.service.agent_texts(self.conn)

    def messages(self, t, **match):
        return self.service.agent_messages(self.conn, t, **match)

    def status_lines(self):
        return self.statuses.snapshot()

    def states(self):
        """The status records printed so far (the redeem's answer left out)."""
        out = []
        for line in self.status_lines():
            try:
                s = json.loads(line)
            except ValueError:
                continue
            if isinstance(s, dict) and "state" in s:
                out.append(s)
        return out

    def has_state(self, state):
        return any(s.get("state") == state for s in self.states())

    def context(self):
        err = self.stderr_path.read_text(errors="replace").splitlines()[-30:]
        return "status lines:\n  " + "\n  ".join(self.status_lines()[-10:]) + "\nagent log:\n  " + "\n  ".join(err)

    def stop(self, timeout=10):
        """Asks the agent to stop and waits until it has ended."""
        self.proc.stdin.write("stop\n")
        self.proc.stdin.flush()
        self.proc.wait(timeout)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.stop(5)
            except (OSError, subprocess.TimeoutExpired):
                pass
        stop_process(self.proc)


def start_session(display, service, tmp):
    """Starts the agent and brings it into a session that it has accepted;
    the returned Road's close() ends whatever is left."""
    for tool in (HARNESS, CHECKER):
        assert tool.exists(), f"{tool} is not built"
    home = tmp / "home"
    home.mkdir()
    env = dict(display.env, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"), SSL_CERT_FILE=service.ca,
               QRD_LOG="debug", QRD_LOG_STYLE="never")
    env.pop("XDG_DOWNLOAD_DIR", None)
    stderr_path = tmp / "agent-stderr.txt"
    proc = subprocess.Popen(
        [str(HARNESS), f"https://localhost:{service.port}", CODE, "--data", str(tmp / "data")],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=open(stderr_path, "wb"),
        env=env,
        text=True,
    )
    road = Road(proc, Lines(proc.stdout), stderr_path, home, str(uuid.uuid4()), service, display)
    try:
        wait_for(lambda: road.has_state("online"), 15, "status online", road.context)
        road.conn = service.latest_connection()
        service.send({"t": "session.start", "session_uid": road.uid, "capture": CAPTURE, "relay_caps": ["file_ack"]})
        wait_for(lambda: road.has_state("in_session"), 30, "status in_session", road.context)
        wait_for(lambda: road.messages("session.accept"), 5, "session.accept", road.context)
    except BaseException:
        road.close()
        raise
    return road


@pytest.fixture(scope="module")
def road(display, screen, service, tmp_path_factory):
    """The agent redeemed, online, and in a session that it has accepted."""
    road = start_session(display, service, tmp_path_factory.mktemp("agent"))
    yield road
    road.close()


@pytest.fixture
def clipboard_owners(display):
    """Starts xclip processes that hold a text on the X clipboard."""
    started = []

    def copy(text):
        p = subprocess.Popen(
            ["xclip", "-selection", "clipboard", "-quiet", "-i"],
            stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            env=display.env,
        )
        started.append(p)
        p.stdin.write(text.encode())
        p.stdin.close()
        # The copy counts once xclip serves it.
        wait_for(lambda: read_clipboard(display) == text, 5, "xclip to hold the text")

    yield copy
    for p in started:
        stop_process(p)


def read_clipboard(display):
    r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=display.env, capture_output=True, timeout=5)
    return r.stdout.decode(errors="replace") if r.returncode == 0 else None

