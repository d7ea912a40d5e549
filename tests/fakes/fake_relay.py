"""The relay half of the fake service: a WebSocket endpoint (aiohttp) on the
service's HTTPS port (and its untrusted twin), steered by scenarios.

Endpoint: GET /relay (also /relay/<anything>) upgrades to a WebSocket.

Every connection runs one scenario. A scenario is a JSON object:
  {"pings": "answer",   # "answer" (default: record pings, answer with pong),
                        # "ignore" (record pings, never answer) or
                        # "auto" (aiohttp answers by itself; pings not recorded)
   "wait_hello": true,  # wait for the agent's first text message first
   "on_close": "answer", # "answer" (default: aiohttp answers the agent's close
                        # frame and ends the connection) or "hold": after a
                        # close frame either way (the agent's, or one sent with
                        # the "close" action) read nothing more, answer nothing
                        # (no TLS close alert either) and keep TCP open until
                        # the agent ends it, as some relays and proxies do
   "steps": [...]}      # actions run in order, default [{"do": "welcome"}]
After its steps the connection stays open, reading and recording, until
either side ends it.

Actions ({"do": NAME, ...}), used in scenarios and on live connections:
  welcome            send {"t":"welcome","v":2}, or "json" instead when given
  text               send "text" as a text message
  json               send "json" compactly as a text message
  binary             send a binary message: "b64", or "size" bytes of "fill"
  close              a close frame; "code" (any 0..65535) and "reason", or no
                     status at all when "code" is absent
  raw                write "b64" bytes straight into the stream (bad frames)
  drop               end the connection without a close frame (TLS ends cleanly)
  abort              reset the connection
  ping               send a ping
  pause_reading      stop reading, so the agent's writes stall once the
                     socket buffers are full
  resume_reading
  sleep              wait "ms" milliseconds

Control routes (plain HTTP on the control port):
  POST /control/relay/scenario   {"scenario": {...}} for every later connection
  POST /control/relay/queue      {"scenario": {...}} for the next connection only
                                 (queued ones are used first, in order)
  POST /control/relay/send       {"conn": id (default: the latest), "steps": [...]}
                                 runs actions on a live connection; replies when done
  GET  /control/relay/connections  [{"conn": id, "open": bool}, ...]
  POST /control/relay/bridge     {"conn": id (default: the latest)} -> {"port": P}:
                                 a TCP port on 127.0.0.1 for one client at a time;
                                 its bytes go to the agent as binary messages and the
                                 agent's binary messages come back to it (those sent
                                 before the client joined are kept for it), so a VNC
                                 viewer can take the staff member's side.

Records (GET /control/requests), in order:
  {"kind": "relay_connect", "conn", "path", "user_agent"}
  {"kind": "relay_frame", "conn", "type": "text"|"binary"|"ping"|"pong"|"close",
   "text" (text), "size" (bytes), "b64" (binary up to 1024 bytes),
   "code" and "reason" (close)}
  {"kind": "relay_disconnect", "conn"}
"""

import asyncio
import base64
import json
import select
import struct

from aiohttp import WSMsgType, web

_DEFAULT = {"pings": "answer", "wait_hello": True, "on_close": "answer", "steps": [{"do": "welcome"}]}


class _Relay:
    def __init__(self, state):
        self.state = state
        self.reset()

    def reset(self):
        self.default = dict(_DEFAULT)
        self.queued = []
        for conn in getattr(self, "conns", {}).values():
            conn.abort()
        self.conns = {}
        self.next_id = 1

    def take_scenario(self):
        sc = dict(_DEFAULT)
        sc.update(self.queued.pop(0) if self.queued else self.default)
        return sc

    def conn(self, cid):
        if cid is None:
            return self.conns[max(self.conns)] if self.conns else None
        return self.conns.get(int(cid))


def _frame(opcode, payload=b""):
    n = len(payload)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


class _Conn:
    def __init__(self, relay, cid, ws, request):
        self.relay = relay
        self.id = cid
        self.ws = ws
        self.request = request
        self.transport = request.transport
        self.hello = asyncio.get_running_loop().create_future()
        self.reading = asyncio.Event()
        self.reading.set()
        self.lock = asyncio.Lock()
        self.open = True
        self.pings = "answer"
        self.on_close = "answer"
        self.held = None
        self.bridge_writer = None
        self.bridge_backlog = []
        self.bridge_server = None

    def record(self, **fields):
        self.relay.state.record("relay_frame", conn=self.id, **fields)

    def abort(self):
        if self.bridge_server is not None:
            self.bridge_server.close()
        if self.transport is not None and not self.transport.is_closing():
            self.transport.abort()

    async def read_loop(self):
        try:
            while True:
                await self.reading.wait()
                msg = await self.ws.receive()
                if msg.type == WSMsgType.TEXT:
                    self.record(type="text", text=msg.data, size=len(msg.data.encode()))
                    if not self.hello.done():
                        self.hello.set_result(msg.data)
                elif msg.type == WSMsgType.BINARY:
                    entry = {"type": "binary", "size": len(msg.data)}
                    if len(msg.data) <= 1024:
                        entry["b64"] = base64.b64encode(msg.data).decode()
                    self.record(**entry)
                    self.to_bridge(msg.data)
                elif msg.type == WSMsgType.PING:
                    self.record(type="ping", size=len(msg.data))
                    if self.pings == "answer":
                        await self.ws.pong(msg.data)
                elif msg.type == WSMsgType.PONG:
                    self.record(type="pong", size=len(msg.data))
                elif msg.type == WSMsgType.CLOSE:
                    self.record(type="close", code=msg.data, reason=msg.extra or "")
                    if self.on_close == "hold":
                        await self.hold()
                    break
                else:
                    break
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            self.open = False
            if self.bridge_writer is not None:
                self.bridge_writer.close()
            if not self.hello.done():
                self.hello.set_result(None)

    async def hold(self):
        if self.held is None:
            self.held = asyncio.ensure_future(self._hold())
        await asyncio.shield(self.held)

    async def _hold(self):
        # Nothing more is read, down to TCP, so a TLS close alert is not
        # answered either (pausing the TLS transport only stops what reaches
        # aiohttp); the socket is watched for the agent's end of TCP instead.
        # Then what the agent sent before its end is read and recorded.
        ssl_protocol = getattr(self.transport, "_ssl_protocol", None)
        raw = ssl_protocol._transport if ssl_protocol is not None else self.transport
        raw.pause_reading()
        poller = select.poll()
        poller.register(self.transport.get_extra_info("socket").fileno(),
                        select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        while not raw.is_closing() and not poller.poll(0):
            await asyncio.sleep(0.02)
        if not raw.is_closing():
            raw.resume_reading()

    def to_bridge(self, data):
        if self.bridge_writer is not None:
            self.bridge_writer.write(data)
        else:
            self.bridge_backlog.append(data)

    async def run(self, steps):
        async with self.lock:
            for step in steps:
                await self.step(step)

    async def step(self, s):
        do = s["do"]
        ws = self.ws
        if do == "welcome":
            await ws.send_str(json.dumps(s.get("json", {"t": "welcome", "v": 2}), separators=(",", ":")))
        elif do == "text":
            await ws.send_str(s["text"])
        elif do == "json":
            await ws.send_str(json.dumps(s["json"], separators=(",", ":"), ensure_ascii=False))
        elif do == "binary":
            if "b64" in s:
                data = base64.b64decode(s["b64"])
            else:
                data = bytes([s.get("fill", 0)]) * s["size"]
            await ws.send_bytes(data)
        elif do == "close":
            payload = b""
            if "code" in s:
                payload = struct.pack("!H", s["code"]) + s.get("reason", "").encode()
            self.transport.write(_frame(0x8, payload))
            if self.on_close == "hold":
                asyncio.ensure_future(self.hold())
        elif do == "raw":
            self.transport.write(base64.b64decode(s["b64"]))
        elif do == "drop":
            self.transport.close()
        elif do == "abort":
            self.transport.abort()
        elif do == "ping":
            await ws.ping()
        elif do == "pause_reading":
            self.reading.clear()
            self.transport.pause_reading()
        elif do == "resume_reading":
            self.transport.resume_reading()
            self.reading.set()
        elif do == "sleep":
            await asyncio.sleep(s["ms"] / 1000)
        else:
            raise ValueError(f"unknown action {do!r}")

    async def bridge(self):
        async def client(reader, writer):
            if self.bridge_writer is not None:
                writer.close()
                return
            self.bridge_writer = writer
            for data in self.bridge_backlog:
                writer.write(data)
            self.bridge_backlog.clear()
            try:
                while self.open:
                    data = await reader.read(65536)
                    if not data:
                        break
                    await self.ws.send_bytes(data)
            except ConnectionError:
                pass
            finally:
                self.bridge_writer = None
                writer.close()

        if self.bridge_server is not None:
            self.bridge_server.close()
        server = await asyncio.start_server(client, "127.0.0.1", 0)
        self.bridge_server = server
        return server.sockets[0].getsockname()[1]


async def _relay_ws(request):
    relay = request.app["relay"]
    sc = relay.take_scenario()
    ws = web.WebSocketResponse(autoping=sc["pings"] == "auto", autoclose=sc["on_close"] != "hold",
                               max_msg_size=0)
    await ws.prepare(request)
    cid = relay.next_id
    relay.next_id += 1
    conn = _Conn(relay, cid, ws, request)
    conn.pings = sc["pings"]
    conn.on_close = sc["on_close"]
    relay.conns[cid] = conn
    relay.state.record("relay_connect", conn=cid, path=request.path,
                       user_agent=request.headers.get("User-Agent"))
    reader = asyncio.ensure_future(conn.read_loop())
    try:
        if sc["wait_hello"]:
            await conn.hello
        if conn.open:
            await conn.run(sc["steps"])
        await reader
    except (ConnectionError, asyncio.CancelledError):
        reader.cancel()
    finally:
        conn.open = False
        relay.state.record("relay_disconnect", conn=cid)
    return ws


async def _set_scenario(request):
    body = await request.json()
    request.app["relay"].default = body["scenario"]
    return web.json_response({"ok": True})


async def _queue_scenario(request):
    body = await request.json()
    request.app["relay"].queued.append(body["scenario"])
    return web.json_response({"ok": True})


async def _send(request):
    body = await request.json()
    conn = request.app["relay"].conn(body.get("conn"))
    if conn is None or not conn.open:
        return web.json_response({"ok": False, "error": "no open connection"}, status=409)
    await conn.run(body["steps"])
    return web.json_response({"ok": True})


async def _connections(request):
    relay = request.app["relay"]
    return web.json_response([{"conn": c.id, "open": c.open} for c in relay.conns.values()])


async def _bridge(request):
    body = await request.json()
    conn = request.app["relay"].conn(body.get("conn"))
    if conn is None:
        return web.json_response({"ok": False, "error": "no connection"}, status=409)
    return web.json_response({"ok": True, "port": await conn.bridge()})


_relay = None


def setup(app, control_app, state):
    global _relay
    relay = _Relay(state)
    _relay = relay
    app["relay"] = control_app["relay"] = relay
    app.router.add_get("/relay", _relay_ws)
    app.router.add_get("/relay/{tail:.*}", _relay_ws)
    control_app.router.add_post("/control/relay/scenario", _set_scenario)
    control_app.router.add_post("/control/relay/queue", _queue_scenario)
    control_app.router.add_post("/control/relay/send", _send)
    control_app.router.add_get("/control/relay/connections", _connections)
    control_app.router.add_post("/control/relay/bridge", _bridge)


def reset(state):
    if _relay is not None:
        _relay.reset()
