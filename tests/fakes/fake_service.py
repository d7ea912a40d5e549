#!/usr/bin/python3
"""The fake remote-support service: the device API and the relay over HTTPS and
WSS on loopback, written with aiohttp, independent of the agent's own code.

Started by tests (and by the local run mode). It prints one JSON line on
standard output:
  {"port": P, "untrusted_port": U, "control_port": C, "ca": "/path/ca.pem"}
and serves until standard input closes (--accept-code DIGITS makes redeem
take only that code, for the local demo). Tests steer it through plain HTTP on
the control port (127.0.0.1 only):
  GET  /control/requests          every request and frame recorded so far
                                  (?since=N: those after the first N)
  POST /control/reset             forget scenarios and records
  and the routes each half adds (fake_api.py, fake_relay.py).
The same routes are served on the untrusted port with a certificate no client
trusts.
"""

import argparse
import asyncio
import importlib
import json
import os
import ssl
import sys
import tempfile

from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testca  # noqa: E402


class State:
    """What the halves share: the records and a place for their scenarios."""

    def __init__(self):
        self.records = []
        self.halves = {}
        self.accept_code = None  # --accept-code: the only code redeem takes

    def record(self, kind, **fields):
        entry = {"kind": kind, **fields}
        self.records.append(entry)
        return entry


async def _control_requests(request):
    since = int(request.query.get("since", "0"))
    return web.json_response(request.app["state"].records[since:])


async def _control_reset(request):
    state = request.app["state"]
    state.records.clear()
    for half in state.halves.values():
        if hasattr(half, "reset"):
            half.reset(state)
    return web.json_response({"ok": True})


async def _site(runner, host, port, ctx=None):
    site = web.TCPSite(runner, host, port, ssl_context=ctx)
    await site.start()
    return site._server.sockets[0].getsockname()[1]


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workdir", default=None)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--control-port", type=int, default=0)
    ap.add_argument("--accept-code", default=None,
                    help="redeem accepts only this code (nine digits); default: any nine digits")
    args = ap.parse_args()
    if args.workdir:
        ca, crt, key = testca.make_ca(args.workdir)
        bad_crt, bad_key = testca.make_self_signed(args.workdir)
    else:
        (ca, crt, key), (bad_crt, bad_key) = testca.shared_certificates()

    state = State()
    state.accept_code = args.accept_code
    app = web.Application(client_max_size=8 * 1024 * 1024)
    control = web.Application(client_max_size=64 * 1024 * 1024)
    app["state"] = control["state"] = state
    control.router.add_get("/control/requests", _control_requests)
    control.router.add_post("/control/reset", _control_reset)
    for name in ("fake_api", "fake_relay"):
        try:
            half = importlib.import_module(name)
        except ModuleNotFoundError as e:
            if e.name != name:
                raise
            continue
        state.halves[name] = half
        half.setup(app, control, state)

    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(crt, key)
    bad_ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    bad_ctx.load_cert_chain(bad_crt, bad_key)

    runner = web.AppRunner(app, handle_signals=False)
    await runner.setup()
    port = await _site(runner, "127.0.0.1", args.port, ctx)
    untrusted = await _site(runner, "127.0.0.1", 0, bad_ctx)
    crunner = web.AppRunner(control, handle_signals=False)
    await crunner.setup()
    cport = await _site(crunner, "127.0.0.1", args.control_port)
    state.ports = {"port": port, "untrusted_port": untrusted, "control_port": cport}

    print(json.dumps({**state.ports, "ca": ca}), flush=True)

    # Serve until the parent closes our standard input (or dies).
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while await reader.read(4096):
        pass
    await runner.cleanup()
    await crunner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
