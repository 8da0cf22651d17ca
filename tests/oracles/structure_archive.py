#!/usr/bin/python3
"""Loopback stand-in for a structure archive's file download service.

usage: structure_archive.py FOLDER --log FILE [--cert FILE --key FILE] [--delay S]

Serves the files of FOLDER under /download/<name> (200 with the bytes);
anything else, and a name that is not a file directly in FOLDER, is 404.
Every request's target is appended to the log, one a line, before it is
answered. --delay holds every answer back S seconds. Prints the port as the
first line of output (serving.py).
"""
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serving import serve  # noqa: E402


def option(args, name, default=None):
    return args[args.index(name) + 1] if name in args else default


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    folder = "."
    log = None
    delay = 0.0

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(self.log, "a") as f:
            f.write(self.path + "\n")
        time.sleep(self.delay)
        body, code = b"not found\n", 404
        if self.path.startswith("/download/"):
            name = unquote(self.path[len("/download/"):])
            path = os.path.join(self.folder, name)
            if name and "/" not in name and os.path.isfile(path):
                with open(path, "rb") as f:
                    body, code = f.read(), 200
        self.send_response(code)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    Handler.folder = args[0]
    Handler.log = option(args, "--log")
    Handler.delay = float(option(args, "--delay", "0"))
    server = Server(("127.0.0.1", 0), Handler)
    serve(server, option(args, "--cert"), option(args, "--key"))


if __name__ == "__main__":
    main()
