"""Helpers that the end-to-end test folders share: deadlines instead of
sleeps, ending a process, a private X server."""

import os
import select
import subprocess
import time


def wait_for(pred, timeout, what, context=None):
    """Polls pred until it returns something true; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        got = pred()
        if got:
            return got
        if time.monotonic() > deadline:
            detail = f"\n{context()}" if context else ""
            raise AssertionError(f"timed out after {timeout} s waiting for {what}{detail}")
        time.sleep(0.05)


def stop_process(proc, grace=3):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(grace)


def start_xvfb(width, height, own_ipc=False):
    """Starts Xvfb on a free display (kept alive between clients), in an IPC
    namespace of its own when asked; answers (process, display name)."""
    r, w = os.pipe()
    proc = subprocess.Popen(
        (["unshare", "--ipc"] if own_ipc else []) + ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp", "-noreset"],
        pass_fds=(w,),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    os.close(w)
    try:
        number = b""
        deadline = time.monotonic() + 10
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([r], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(r, 16) if ready else b""
            if not chunk:
                raise AssertionError("Xvfb did not report a display")
            number += chunk
    except BaseException:
        stop_process(proc)
        raise
    finally:
        os.close(r)
    return proc, f":{int(number)}"
