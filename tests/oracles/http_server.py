#!/usr/bin/python3
"""Loopback HTTP(S) server for the HTTP layer's tests.

Listens on 127.0.0.1 at an ephemeral port and prints the port as the first
line of standard output. Options: --cert FILE --key FILE serve HTTPS;
--small-rcvbuf makes uploads arrive slowly enough to last a few seconds.

Endpoints:
  /echo...            the request as JSON: method, target, headers, body
  /status/CODE        that status, a JSON message and a few headers
  /redirect?to=URL    302 to URL (code=N chooses the status)
  /bytes/N            N bytes, byte i = i mod 256, with Content-Length
  /gzip               a text body, gzip-encoded when the client accepts it
  /stall?first=N&sleep=S   N bytes of a longer body, then silence for S seconds
  /stream             chunks every 50 ms until the client goes away
  /upload?chunk=B&pause=S  reads the body B bytes at a time with pauses, answers its length
  /order?id=K         answers K and the request's arrival index
"""
import gzip
import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit
from serving import serve

ORDER = []
ORDER_LOCK = threading.Lock()
BLOCK = bytes(range(256)) * 4096  # 1 MiB, a whole number of 256-byte periods


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(length) if length else b""

    def send(self, code, body=b"", content_type="application/json", headers=()):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        path = url.path
        if path.startswith("/echo"):
            body = self.read_body()
            answer = {
                "method": self.command,
                "target": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("latin-1"),
            }
            self.send(200, json.dumps(answer).encode(), headers=[("X-Echo", "1")])
        elif path.startswith("/status/"):
            code = int(path.split("/")[2])
            body = json.dumps({"message": "status %d" % code}).encode()
            self.send(code, body, headers=[("X-Test", "yes"), ("Set-Cookie", "session=secret123")])
        elif path == "/redirect":
            code = int(query.get("code", ["302"])[0])
            self.send(code, b"", "text/plain", headers=[("Location", query["to"][0]), ("X-Hop", "first")])
        elif path.startswith("/bytes/"):
            n = int(path.split("/")[2])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            view = memoryview(BLOCK)
            while n > 0:
                k = min(n, len(BLOCK))
                self.wfile.write(view[:k])
                n -= k
        elif path == "/gzip":
            payload = b"voxenta " * 1000
            if "gzip" in self.headers.get("Accept-Encoding", ""):
                self.send(200, gzip.compress(payload), "text/plain", headers=[("Content-Encoding", "gzip")])
            else:
                self.send(200, payload, "text/plain")
        elif path == "/stall":
            first = int(query.get("first", ["10"])[0])
            pause = float(query.get("sleep", ["5"])[0])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(first + 10))
            self.end_headers()
            self.wfile.write(b"x" * first)
            self.wfile.flush()
            time.sleep(pause)
            try:
                self.wfile.write(b"y" * 10)
            except OSError:
                pass
        elif path == "/announce":
            # Announces a length, sends part of it and drops the connection.
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", query["length"][0])
            self.end_headers()
            self.wfile.write(b"a" * int(query.get("send", ["0"])[0]))
            self.wfile.flush()
            self.close_connection = True
        elif path == "/stream":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            try:
                for _ in range(2000):
                    self.wfile.write(b"z" * 1024)
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                pass
        elif path == "/upload":
            length = int(self.headers.get("Content-Length", "0"))
            step = int(query.get("chunk", ["65536"])[0])
            pause = float(query.get("pause", ["0.01"])[0])
            received = 0
            while received < length:
                chunk = self.rfile.read(min(step, length - received))
                if not chunk:
                    break
                received += len(chunk)
                time.sleep(pause)
            self.send(200, json.dumps({"received": received}).encode())
        elif path == "/order":
            with ORDER_LOCK:
                ORDER.append(query["id"][0])
                index = len(ORDER) - 1
            time.sleep(float(query.get("sleep", ["0"])[0]))
            self.send(200, json.dumps({"id": query["id"][0], "arrival": index}).encode())
        else:
            self.send(404, b'{"message": "no such endpoint"}')

    do_GET = do_POST = do_DELETE = do_PUT = do_HEAD = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    small_rcvbuf = False

    def server_bind(self):
        if self.small_rcvbuf:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
        super().server_bind()


def main():
    args = sys.argv[1:]
    Server.small_rcvbuf = "--small-rcvbuf" in args
    server = Server(("127.0.0.1", 0), Handler)
    if "--cert" in args:
        serve(server, args[args.index("--cert") + 1], args[args.index("--key") + 1])
    else:
        serve(server)


if __name__ == "__main__":
    main()
