#!/usr/bin/python3
"""Loopback stand-in for the room relay.

Listens on 127.0.0.1 at an ephemeral port and prints the port as the first
line of standard output. Argument: the processor hash of a compatible server.

  /serverApp/findPrivateInstance/CODE/
      GOOD    a room whose server has the given processor hash
      WRONG   a room whose server has another processor hash
      BROKEN  status 200 with a body that is not JSON
      SLOW    no answer for 3 seconds, then 404
      other   404
  /count    how many room lookups arrived, as text
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

COMPATIBLE = sys.argv[1] if len(sys.argv) > 1 else ""
LOOKUPS = [0]
LOCK = threading.Lock()
PREFIX = "/serverApp/findPrivateInstance/"


def room(proc_hash):
    return json.dumps({"instance_id": "room-1", "public_ip": "127.0.0.1", "region": "local",
                       "usercount": 1, "proc_hash": proc_hash}).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, code, body):
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        if length:
            self.rfile.read(length)
        if self.path == "/count":
            with LOCK:
                self.send(200, str(LOOKUPS[0]).encode())
            return
        if not self.path.startswith(PREFIX):
            self.send(404, b"{}")
            return
        with LOCK:
            LOOKUPS[0] += 1
        code = self.path[len(PREFIX):].rstrip("/")
        if code == "GOOD":
            self.send(200, room(COMPATIBLE))
        elif code == "WRONG":
            self.send(200, room("0" * 64))
        elif code == "BROKEN":
            self.send(200, b"{not json")
        elif code == "SLOW":
            time.sleep(3)
            self.send(404, b"{}")
        else:
            self.send(404, b'{"message": "DNE"}')

    do_GET = do_POST = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
