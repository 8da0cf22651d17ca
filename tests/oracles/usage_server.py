#!/usr/bin/python3
"""Loopback stand-in for the usage and version back end.

Usage: usage_server.py LOGFILE [--report-status CODE] [--version ANSWER]
                       [--installer NAME|none]

Listens on 127.0.0.1 at an ephemeral port, printed as the first line of
standard output. Every request appends one JSON line to LOGFILE (flushed at
once): method, path with query, body (text and hex) and arrival time in seconds.

  POST /serverApp/reportUsage/      answered with CODE (200 by default)
  GET  /serverApp/latestVersion/    ANSWER: text:V ({"version": "V"}),
                                    number:V ({"version": V}), none ({}),
                                    html (an HTML error page), big (10 MB of
                                    JSON), slow:S (S seconds, then text:1)
  GET  /serverApp/getInstallerName/ {"fileName": NAME}, or {} for none
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from serving import serve


def option(name, default):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else default


LOG = sys.argv[1]
REPORT_STATUS = int(option("--report-status", "200"))
VERSION = option("--version", "text:1")
INSTALLER = option("--installer", "setup.exe")
LOCK = threading.Lock()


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
        except ConnectionError:
            pass  # a client that refuses a long answer hangs up

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        with LOCK, open(LOG, "a") as log:
            log.write(json.dumps({"method": self.command, "path": self.path,
                                  "body": body.decode("utf-8", "replace"), "hex": body.hex(),
                                  "time": time.time()}) + "\n")
        if self.path.startswith("/serverApp/reportUsage/"):
            self.send(REPORT_STATUS, b"{}")
        elif self.path.startswith("/serverApp/latestVersion/"):
            kind, _, value = VERSION.partition(":")
            if kind == "text":
                self.send(200, json.dumps({"version": value}).encode())
            elif kind == "number":
                self.send(200, json.dumps({"version": int(value)}).encode())
            elif kind == "none":
                self.send(200, b"{}")
            elif kind == "html":
                self.send(500, b"<html><body>Internal error</body></html>", "text/html")
            elif kind == "big":
                self.send(200, b'{"version": "99999", "pad": "' + b"x" * (10 << 20) + b'"}')
            elif kind == "slow":
                time.sleep(float(value))
                self.send(200, b'{"version": "1"}')
        elif self.path.startswith("/serverApp/getInstallerName/"):
            self.send(200, b"{}" if INSTALLER == "none" else json.dumps({"fileName": INSTALLER}).encode())
        else:
            self.send(404, b"{}")

    do_GET = do_POST = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
serve(server)
