#!/usr/bin/python3
"""Loopback stand-in for the streaming concierge service.

Usage: concierge_server.py LOGFILE [--status CODE] [--hang]

Listens on 127.0.0.1 at an ephemeral port, printed as the first line of
standard output. Every request appends "METHOD PATH" as one line to LOGFILE
(flushed at once) and is answered with CODE (200 by default) and an empty
body; with --hang it is logged and never answered.
"""
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = sys.argv[1]
STATUS = int(sys.argv[sys.argv.index("--status") + 1]) if "--status" in sys.argv else 200
HANG = "--hang" in sys.argv
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        if length:
            self.rfile.read(length)
        with LOCK, open(LOG, "a") as log:
            log.write("%s %s\n" % (self.command, self.path))
        if HANG:
            threading.Event().wait()
        self.send_response(STATUS)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
