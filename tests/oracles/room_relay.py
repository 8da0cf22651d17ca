#!/usr/bin/python3
"""Loopback stand-in for the room relay.

Listens on 127.0.0.1 at an ephemeral port and prints the port as the first
line of standard output.

  room_relay.py HASH [--log FILE] [--codes N] [--codes-file FILE]
                [--mode MODE] [--status CODE] [--cert FILE --key FILE]

HASH is the processor hash of a compatible server. Every request to
/serverApp/ is appended to FILE as one JSON line {"method", "path", "body"}
(the path as it arrived, not decoded), flushed at once.

Operations (mode "normal"):
  POST /serverApp/prepareAndSendRooms/            two rooms: room-a (10.0.0.5,
                                                  3 users, HASH) and room-b
                                                  (only its instance_id)
  POST /serverApp/findPrivateInstance/CODE/       GOOD: a room with HASH;
                                                  WRONG: another hash; BROKEN:
                                                  200, not JSON; SLOW: 404 after
                                                  3 s; other codes: 404
  GET  /serverApp/getAccessCodes/                 N codes in use (default 3),
                                                  written to --codes-file too
  POST /serverApp/getScheduledRoomsForKey/KEY/    two scheduled rooms
  POST /serverApp/schedulePrivateInstance/.../    200 when it has 9 arguments
  POST /serverApp/cancelScheduledRoom/ID/         200 for room-1, else 404
  GET  /serverApp/checkValidRoomHash/H/           text body: yes "True",
                                                  lower "true", newline
                                                  "True\\n", caps "TRUE",
                                                  empty ""; other: 404
  GET  /count                                     room lookups so far (text)

Other modes answer every operation alike: "status" with --status CODE,
"notjson" with 200 and a body that is not JSON, "object" with a JSON object,
"array" with a JSON array, "wrongtypes" with members of the wrong types,
"huge" with a 10 MB JSON array, "hang" never answers.
"""
import json
import random
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from serving import serve


def option(name, default=None):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else default


COMPATIBLE = sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("--") else ""
LOG = option("--log")
MODE = option("--mode", "normal")
STATUS = int(option("--status", "500"))
CERT = option("--cert")
KEY = option("--key")
ALPHABET = "0123456789abcdefghijklmnopqrstuvwxyz"
RNG = random.Random(7)
CODES = sorted({"".join(RNG.choice(ALPHABET) for _ in range(6)) for _ in range(int(option("--codes", "3")))})
if option("--codes-file"):
    with open(option("--codes-file"), "w") as f:
        f.write("\n".join(CODES) + "\n")
LOOKUPS = [0]
LOCK = threading.Lock()
PREFIX = "/serverApp/"
HASH_BODIES = {"yes": b"True", "lower": b"true", "newline": b"True\n", "caps": b"TRUE", "empty": b""}


def room(name, proc_hash, ip="127.0.0.1", users=1):
    return {"instance_id": name, "public_ip": ip, "region": "local", "usercount": users, "proc_hash": proc_hash}


WRONG_TYPES = {
    "prepareAndSendRooms": [{"instance_id": 5, "public_ip": 7, "region": [], "usercount": -5, "proc_hash": {}},
                            3, "room", None, {"usercount": "many"}],
    "findPrivateInstance": {"instance_id": ["x"], "public_ip": {"a": 1}, "usercount": 1.5e30},
    "getAccessCodes": [1, None, ["abc123"], {"code": "x"}],
    "getScheduledRoomsForKey": [{"year": "2025", "month": 3.5, "accessCode": 7}, 12, "x"],
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, code, body, content_type="application/json"):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client refused a body too large for it

    def send_json(self, value, code=200):
        self.send(code, json.dumps(value).encode())

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/count":
            with LOCK:
                self.send(200, str(LOOKUPS[0]).encode(), "text/plain")
            return
        if not self.path.startswith(PREFIX):
            self.send(404, b"{}")
            return
        if LOG:
            with LOCK, open(LOG, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path,
                                    "body": body.decode("latin-1")}) + "\n")
                f.flush()
        parts = self.path[len(PREFIX):].split("/")
        operation, args = parts[0], [p for p in parts[1:-1]]
        if operation == "findPrivateInstance":
            with LOCK:
                LOOKUPS[0] += 1
        if MODE == "hang":
            time.sleep(3600)
            return
        if MODE == "status":
            self.send(STATUS, b'{"message": "failed"}')
        elif MODE == "notjson":
            self.send(200, b"{not json")
        elif MODE == "object":
            self.send_json({"message": "an object"})
        elif MODE == "array":
            self.send_json(["an", "array"])
        elif MODE == "wrongtypes":
            self.send_json(WRONG_TYPES.get(operation, {"x": 1}))
        elif MODE == "huge":
            self.send(200, json.dumps(["abcdef"] * (10 * 1024 * 1024 // 10)).encode())
        else:
            self.normal(operation, args)

    def normal(self, operation, args):
        if operation == "prepareAndSendRooms":
            self.send_json([room("room-a", COMPATIBLE, "10.0.0.5", 3), {"instance_id": "room-b"}])
        elif operation == "findPrivateInstance":
            code = args[0] if args else ""
            if code == "GOOD":
                self.send_json(room("room-1", COMPATIBLE))
            elif code == "WRONG":
                self.send_json(room("room-1", "0" * 64))
            elif code == "BROKEN":
                self.send(200, b"{not json")
            elif code == "SLOW":
                time.sleep(3)
                self.send(404, b"{}")
            else:
                self.send(404, b'{"message": "DNE"}')
        elif operation == "getAccessCodes":
            self.send_json(CODES)
        elif operation == "getScheduledRoomsForKey":
            self.send_json([{"year": 2025, "month": 3, "day": 4, "hour": 15, "minute": 30, "accessCode": "abc123"},
                            {"year": 2026, "month": 1, "day": 2, "hour": 9, "minute": 0, "accessCode": "zz9"}])
        elif operation == "schedulePrivateInstance":
            self.send_json({}, 200 if len(args) == 9 else 400)
        elif operation == "cancelScheduledRoom":
            self.send_json({}, 200 if args == ["room-1"] else 404)
        elif operation == "checkValidRoomHash" and args and args[0] in HASH_BODIES:
            self.send(200, HASH_BODIES[args[0]], "text/plain")
        else:
            self.send(404, b'{"message": "DNE"}')

    do_GET = do_POST = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
serve(server, CERT, KEY)
