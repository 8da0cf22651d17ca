#!/usr/bin/python3
"""Loopback stand-in for the data-sharing upload-address server and its storage.

Listens on 127.0.0.1 at an ephemeral port and prints the port as the first
line of standard output.

  corvane_server.py --log FILE --store DIR [--mode MODE]

GET /getUrlUpload/<folder>/<name>/<size>/ answers {"url": ADDRESS} where
ADDRESS is "http://127.0.0.1:<port>/store/<n>?X-Signature=secret-<n>&X-Expires=60"
(n counts the requests). PUT /store/<n>?... keeps the body in DIR/<n>.bin and
answers 200.

Every request is appended to FILE as one JSON line {"method", "path",
"acl" (the x-amz-acl header or null), "length" (bytes of a PUT body),
"stored" (the file the body went to)}, written once the request is read.

Modes: "normal"; "nourl" answers the address request with {}; "notjson"
with an HTML page; "putfail" answers every PUT with 500; "noquery" hands out
addresses without a query part; "discard" reads PUT bodies and keeps none
("stored" is null).
"""
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from serving import serve


def option(name, default=None):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else default


LOG = option("--log")
STORE = option("--store")
MODE = option("--mode", "normal")
LOCK = threading.Lock()
COUNTER = [0]


def record(entry):
    with LOCK:
        with open(LOG, "a") as out:
            out.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, body, content_type="application/json", code=200):
        data = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        record({"method": "GET", "path": self.path, "acl": self.headers.get("x-amz-acl")})
        if not self.path.startswith("/getUrlUpload/"):
            return self.send("{}", code=404)
        if MODE == "nourl":
            return self.send('{"address": "x"}')
        if MODE == "notjson":
            return self.send("<html>busy</html>", "text/html")
        with LOCK:
            COUNTER[0] += 1
            n = COUNTER[0]
        port = self.server.server_address[1]
        url = "http://127.0.0.1:%d/store/%d" % (port, n)
        if MODE != "noquery":
            url += "?X-Signature=secret-%d&X-Expires=60" % n
        self.send(json.dumps({"url": url}))

    def do_PUT(self):
        length = int(self.headers.get("Content-Length", "0"))
        name = self.path.split("?")[0].rsplit("/", 1)[-1]
        stored = None if MODE == "discard" else os.path.join(STORE, (name if name.isdigit() else "other") + ".bin")
        left = length
        with open(stored or os.devnull, "wb") as out:
            while left > 0:
                chunk = self.rfile.read(min(left, 1 << 20))
                if not chunk:
                    break
                out.write(chunk)
                left -= len(chunk)
        record({"method": "PUT", "path": self.path, "acl": self.headers.get("x-amz-acl"),
                "length": length - left, "stored": stored})
        if MODE == "putfail":
            return self.send("denied", "text/plain", 500)
        self.send("", "text/plain")


if __name__ == "__main__":
    serve(ThreadingHTTPServer(("127.0.0.1", 0), Handler))
