"""The device API half of the fake service (aiohttp), on the service's HTTPS
port and its untrusted twin.

Endpoints (POST, JSON body), each answering an envelope:
  /api/qrd/desktop/redeem        "redeem"
  /api/qrd/device/socket-ticket  "socket-ticket"
  /api/qrd/sessions/confirm      "confirm"
Any other path under /api/ answers 404 with a text body.

Without a scenario every endpoint behaves like a working service:
  redeem         a nine-digit "code" gets {"error":false,"data":{desktop_uid,
                 ticket, desktop_token, repeater_url, staff_name}} with fresh
                 values; repeater_url is wss://<the Host of the request>/relay,
                 the relay half of this same fake. Anything else is refused
                 with "CODE_INVALID", and so is every code but the one given
                 to the service with --accept-code.
  socket-ticket  a desktop token issued by redeem (header x-qrd-desktop) gets
                 {"ticket": fresh}; otherwise refused "UNAUTHORIZED".
  confirm        an issued token gets {"admin_name": "Test Admin",
                 "permissions": {"clipboard": true, "file_transfer": true,
                 "file_manage": true, "file_max_mb": 64}, "limits":
                 {"idle_timeout_sec": 900, "max_session_sec": 3600}};
                 otherwise refused "UNAUTHORIZED".

A reply is a JSON object; every field is optional:
  "status"     HTTP status (default 200; 302 with "redirect")
  "data"       answer {"error":false,"data":<data>}
  "refuse"     answer {"error":true,"code":<refuse>,"retryable":<retryable>}
  "retryable"  with "refuse" (default false)
  "body"       any JSON value, written compactly as the whole body
  "text"       a raw body text (not JSON, or broken JSON)
  "empty"      true: no body at all
  "redirect"   a Location header (status 302 unless "status" is given)
  "headers"    extra reply headers
  "delay_ms"   wait this long before answering
  "hang"       true: never answer (the connection stays open)
  "stall_after"  with "body" or "text": send the headers and only this many
               bytes of the body, then never finish
  "default"    true: the built-in behaviour above (after any delay)
With none of data/refuse/body/text/empty/redirect the built-in behaviour runs.

Control routes (plain HTTP on the control port):
  POST /control/api/scenario  {"endpoint": NAME, "reply": {...}}: every later
                              request of that endpoint; "reply": null restores
                              the built-in behaviour
  POST /control/api/queue     {"endpoint": NAME, "replies": [{...}, ...]}: the
                              next requests, one each, before the scenario
  GET  /control/api/issued    [{"desktop_uid", "desktop_token", "ticket"}, ...]
                              every redeem success and socket ticket so far
NAME is one of the three names above or the full path.

Records (GET /control/requests), one per request, before any delay:
  {"kind": "api_request", "endpoint": NAME or null, "method", "path",
   "headers": [[name, value], ...] as received (names in their case, in order),
   "body": text, "json": the parsed body or null}
POST /control/reset forgets scenarios, queues and issued tokens.
"""

import asyncio
import base64
import json
import os
import re
import uuid

from aiohttp import web

ENDPOINTS = {
    "/api/qrd/desktop/redeem": "redeem",
    "/api/qrd/device/socket-ticket": "socket-ticket",
    "/api/qrd/sessions/confirm": "confirm",
}
NAMES = {name: name for name in ENDPOINTS.values()}
NAMES.update({path: name for path, name in ENDPOINTS.items()})
NAMES.update({path[len("/api"):]: name for path, name in ENDPOINTS.items()})

DEFAULT_GRANT = {
    "admin_name": "Test Admin",
    "permissions": {"clipboard": True, "file_transfer": True,
                    "file_manage": True, "file_max_mb": 64},
    "limits": {"idle_timeout_sec": 900, "max_session_sec": 3600},
}
BODY_FIELDS = ("data", "refuse", "body", "text", "empty", "redirect")


class ApiState:
    def __init__(self):
        self.scenarios = {}  # endpoint -> reply
        self.queues = {}     # endpoint -> [reply, ...]
        self.issued = []
        self.tokens = set()


def _api(state):
    return state.api


def _fresh_ticket():
    return base64.urlsafe_b64encode(os.urandom(32)).decode().rstrip("=")


def _compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True,
                      ensure_ascii=False)


def _envelope(data):
    return {"error": False, "data": data}


def _refusal(code, retryable=False):
    return {"error": True, "code": code, "retryable": retryable}


def _default(api, endpoint, request, parsed):
    """The built-in behaviour: (status, JSON body)."""
    token = request.headers.get("x-qrd-desktop")
    if endpoint == "redeem":
        code = parsed.get("code") if isinstance(parsed, dict) else None
        only = getattr(request.app["state"], "accept_code", None)
        if not isinstance(code, str) or not re.fullmatch(r"[0-9]{9}", code) or (only and code != only):
            return 200, _refusal("CODE_INVALID")
        grant = {
            "desktop_uid": str(uuid.uuid4()),
            "ticket": _fresh_ticket(),
            "desktop_token": base64.urlsafe_b64encode(os.urandom(48)).decode(),
            "repeater_url": f"wss://{request.host}/relay",
            "staff_name": "Test Staff",
        }
        api.tokens.add(grant["desktop_token"])
        api.issued.append({k: grant[k] for k in ("desktop_uid", "desktop_token", "ticket")})
        return 200, _envelope(grant)
    if token not in api.tokens:
        return 200, _refusal("UNAUTHORIZED")
    if endpoint == "socket-ticket":
        ticket = _fresh_ticket()
        api.issued.append({"desktop_uid": None, "desktop_token": token, "ticket": ticket})
        return 200, _envelope({"ticket": ticket})
    if endpoint == "confirm":
        return 200, _envelope(DEFAULT_GRANT)
    return 404, None


async def _forever():
    # A sleep keeps the handler referenced by the loop until the service ends.
    while True:
        await asyncio.sleep(3600)


async def _handle(request):
    state = request.app["state"]
    api = _api(state)
    raw = await request.read()
    text = raw.decode("utf-8", errors="replace")
    try:
        parsed = json.loads(text) if text else None
    except ValueError:
        parsed = None
    endpoint = ENDPOINTS.get(request.path)
    state.record("api_request", endpoint=endpoint, method=request.method,
                 path=request.path_qs,
                 headers=[[k.decode("latin-1"), v.decode("latin-1")]
                          for k, v in request.raw_headers],
                 body=text, json=parsed)
    if endpoint is None:
        return web.Response(status=404, text="no such endpoint")

    queue = api.queues.get(endpoint)
    reply = queue.pop(0) if queue else api.scenarios.get(endpoint)
    reply = reply or {"default": True}

    if reply.get("delay_ms"):
        await asyncio.sleep(reply["delay_ms"] / 1000)
    if reply.get("hang"):
        await _forever()

    headers = dict(reply.get("headers") or {})
    status = reply.get("status", 200)
    if not any(k in reply for k in BODY_FIELDS):
        default_status, body = _default(api, endpoint, request, parsed)
        if body is None:
            return web.Response(status=default_status, text="no such endpoint")
        return web.Response(status=reply.get("status", default_status),
                            text=_compact(body), headers=headers,
                            content_type="application/json")
    if "redirect" in reply:
        headers["Location"] = reply["redirect"]
        status = reply.get("status", 302)
    if reply.get("empty"):
        return web.Response(status=status, headers=headers)
    if "data" in reply:
        return web.Response(status=status, text=_compact(_envelope(reply["data"])),
                            headers=headers, content_type="application/json")
    if "refuse" in reply:
        body = _refusal(reply["refuse"], reply.get("retryable", False))
        return web.Response(status=status, text=_compact(body), headers=headers,
                            content_type="application/json")
    if "stall_after" in reply:
        payload = (_compact(reply["body"]) if "body" in reply
                   else reply.get("text", "")).encode()
        resp = web.StreamResponse(status=status, headers=headers)
        resp.content_length = len(payload)
        await resp.prepare(request)
        await resp.write(payload[:reply["stall_after"]])
        await _forever()
    if "body" in reply:
        return web.Response(status=status, text=_compact(reply["body"]),
                            headers=headers, content_type="application/json")
    return web.Response(status=status, text=reply.get("text", ""), headers=headers,
                        content_type="text/plain")


def _endpoint_of(body):
    name = NAMES.get(body.get("endpoint"))
    if name is None:
        raise web.HTTPBadRequest(text=f"unknown endpoint {body.get('endpoint')!r}")
    return name


async def _set_scenario(request):
    api = _api(request.app["state"])
    body = await request.json()
    name = _endpoint_of(body)
    if body.get("reply") is None:
        api.scenarios.pop(name, None)
    else:
        api.scenarios[name] = body["reply"]
    return web.json_response({"ok": True})


async def _queue(request):
    api = _api(request.app["state"])
    body = await request.json()
    name = _endpoint_of(body)
    api.queues.setdefault(name, []).extend(body.get("replies") or [])
    return web.json_response({"ok": True})


async def _issued(request):
    return web.json_response(_api(request.app["state"]).issued)


def reset(state):
    state.api = ApiState()


def setup(app, control_app, state):
    reset(state)
    app.router.add_route("*", "/api/{tail:.*}", _handle)
    control_app.router.add_post("/control/api/scenario", _set_scenario)
    control_app.router.add_post("/control/api/queue", _queue)
    control_app.router.add_get("/control/api/issued", _issued)
