#!/usr/bin/python3
"""Loopback stand-in for the back-end catalogue of shared presentations and
project views.

Listens on 127.0.0.1 at an ephemeral port and prints the port as the first
line of standard output. Options: --log FILE appends one JSON line per request
(method, raw path, headers, body, bytes of body sent); --cert FILE --key FILE
serve HTTPS. `catalogue_server.py --digest N` prints the sha256 of /file/N.

Routes:
  POST   /presentation/  /project/                 a submission: 201 {"id": 41}
  GET    /presentation/ID  /project/ID             an entry (table ENTRIES); 99 stalls
  DELETE /presentation/ID  /project/ID             200, 404 for an unknown id
  POST   /publishPresentation/ID  /unpublishPresentation/ID
         /publishProject/ID  /unpublishProject/ID  200, 404 for an unknown id
  GET    /file/N            N bytes of a fixed pattern, with Content-Length
  GET    /trickle/N         announces N bytes, sends 16 KiB every 20 ms
  GET    /nolength          a body without a length (connection closes)
  GET    /images/...        the bytes of the path's text, repeated
  GET    /redirect?to=URL   302 to URL
"""
import hashlib
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit
from serving import serve

# A prime length: chunk boundaries never line up with the pattern's period.
PATTERN = bytes((i * 131 + (i >> 8) * 7) & 0xFF for i in range(1000003))
LOG_LOCK = threading.Lock()
LOG_PATH = None

ENTRIES = {
    ("presentation", 1): {"id": 1, "title": "Heart", "author": "A. Author", "date_submitted": "2025-03-04",
                          "description": "A beating heart", "hyperlink": "http://host/heart.vxp",
                          "thumbnailUrl": "http://host/heart.png", "dataSize": "12.500000", "is_active": True},
    ("presentation", 2): {"id": 2, "title": "Hidden", "dataSize": "1.0", "is_active": False},
    ("project", 3): {"id": 3, "title": "Neurons", "hyperlink": "http://host/n.vxm", "thumbnailUrl": "http://host/n.png",
                     "description": "Cite us", "dataSize": "", "is_active": True},
    ("project", 5): {"id": 5, "title": "Cells", "description": "c", "dataSize": "2.25", "is_active": True},
    # Hostile answers.
    ("presentation", 6): {"id": "6", "title": 7, "dataSize": "abc", "is_active": True},
    ("presentation", 7): {"id": 2 ** 40, "title": "Big", "dataSize": "nan", "is_active": True},
    ("presentation", 8): {"is_active": True},
    ("presentation", 9): {"id": 9, "title": "Yes", "is_active": "yes"},
}
RAW = {10: b"not json", 11: b"[1, 2, 3]", 12: b"\"text\"", 13: b"{\"id\": 13, \"is_active\": tru"}


def pattern_bytes(n):
    whole, rest = divmod(n, len(PATTERN))
    for _ in range(whole):
        yield PATTERN
    if rest:
        yield PATTERN[:rest]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def record(self, body, sent):
        if not LOG_PATH:
            return
        line = json.dumps({"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                           "body": body.decode("utf-8", "replace"), "sent": sent})
        with LOG_LOCK, open(LOG_PATH, "a") as f:
            f.write(line + "\n")

    def send(self, code, body=b"", content_type="application/json", headers=()):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)
        return len(body)

    def send_json(self, code, value):
        return self.send(code, json.dumps(value).encode())

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length else b""
        sent = 0
        try:
            sent = self.route(body)
        except (BrokenPipeError, ConnectionResetError) as error:
            sent = getattr(error, "sent", sent)
            self.close_connection = True
        finally:
            self.record(body, getattr(self, "sent_so_far", sent))

    def route(self, body):
        url = urlsplit(self.path)
        parts = [p for p in url.path.split("/") if p]
        method = self.command
        if parts and parts[0] in ("presentation", "project"):
            kind = parts[0]
            if method == "POST" and len(parts) == 1:
                return self.send_json(201, {"id": 41})
            if len(parts) != 2 or not parts[1].isdigit():
                return self.send_json(400, {"error": "bad id"})
            key = int(parts[1])
            if method == "DELETE":
                return self.send_json(200 if (kind, key) in ENTRIES else 404, {})
            if key == 99:
                time.sleep(30)  # a stalled back end
            if key in RAW:
                return self.send(200, RAW[key])
            if (kind, key) in ENTRIES:
                return self.send_json(200, ENTRIES[(kind, key)])
            return self.send_json(404, {"error": "no such entry"})
        if len(parts) == 2 and parts[0] in ("publishPresentation", "unpublishPresentation", "publishProject",
                                            "unpublishProject") and method == "POST":
            kind = "presentation" if parts[0].endswith("Presentation") else "project"
            found = parts[1].isdigit() and (kind, int(parts[1])) in ENTRIES
            return self.send_json(200 if found else 404, {})
        if len(parts) == 2 and parts[0] == "file":
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.sent_so_far = 0
            for chunk in pattern_bytes(n):
                for start in range(0, len(chunk), 1 << 20):
                    piece = chunk[start:start + (1 << 20)]
                    self.wfile.write(piece)
                    self.sent_so_far += len(piece)
            return self.sent_so_far
        if len(parts) == 2 and parts[0] == "trickle":
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.flush()
            self.sent_so_far = 0
            while self.sent_so_far < n:
                piece = b"t" * min(16384, n - self.sent_so_far)
                self.wfile.write(piece)
                self.wfile.flush()
                self.sent_so_far += len(piece)
                time.sleep(0.02)
            return self.sent_so_far
        if parts and parts[0] == "nolength":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"n" * 5000)
            self.close_connection = True
            return 5000
        if parts and parts[0] == "images":
            data = url.path.encode() * 100
            return self.send(200, data, "image/png")
        if parts and parts[0] == "redirect":
            to = parse_qs(url.query).get("to", [""])[0]
            return self.send(302, b"", headers=[("Location", to)])
        return self.send_json(404, {"error": "unknown route"})

    do_GET = handle_any
    do_POST = handle_any
    do_DELETE = handle_any


def main():
    global LOG_PATH
    args = sys.argv[1:]
    if "--digest" in args:
        digest = hashlib.sha256()
        for chunk in pattern_bytes(int(args[args.index("--digest") + 1])):
            digest.update(chunk)
        print(digest.hexdigest())
        return
    if "--log" in args:
        LOG_PATH = args[args.index("--log") + 1]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if "--cert" in args:
        serve(server, args[args.index("--cert") + 1], args[args.index("--key") + 1])
    else:
        serve(server)


if __name__ == "__main__":
    main()
