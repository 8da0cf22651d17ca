#!/usr/bin/python3
"""Serves the files of one folder on 127.0.0.1 for the avatar tests.

usage: avatar_server.py FOLDER
Prints the port as the first line. GET /<path> answers the file FOLDER/<last
segment of path> (200), or 404 when there is none; GET /count/<name> answers
how many requests named that file so far.
"""
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

FOLDER = sys.argv[1]
COUNTS = {}
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body):
        self.send_response(code)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = urlsplit(self.path).path
        if path.startswith("/count/"):
            with LOCK:
                self.answer(200, str(COUNTS.get(path[len("/count/"):], 0)).encode())
            return
        name = path.rsplit("/", 1)[-1]
        with LOCK:
            COUNTS[name] = COUNTS.get(name, 0) + 1
        file = os.path.join(FOLDER, name)
        if not name or not os.path.isfile(file):
            self.answer(404, b"missing")
            return
        with open(file, "rb") as handle:
            self.answer(200, handle.read())


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
