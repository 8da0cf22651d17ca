#!/usr/bin/python3
"""Loopback stand-in for the log-in server.

Listens on 127.0.0.1 at an ephemeral port and prints the port as the first
line of standard output.

  login_server.py [--log FILE] [--mode MODE] [--role ROLE] [--cert FILE --key FILE]

Every request is appended to FILE as one JSON line {"method", "path"} (the
path as it arrived), flushed at once.

Mode "normal":
  GET /login/TEXT/            TEXT is the Base64 of "e-mail:password" with "_"
                              for "/" and "-" for "+"; the password "wrong"
                              gets {"error": "denied"}, any other a full
                              answer: user token "tok-<e-mail>", cloud
                              credentials "-1", role "arn:aws:iam::7:role/viewer"
                              and the account's names
  GET /loginWithToken/T/R.../ fresh cloud credentials "-2" and a user token
                              "tok-other" (which a token log-in must ignore)

--role sets the cloud role of both answers.

Other modes answer every request alike: "notjson" 200 with an HTML page,
"object" a JSON object without "user_token", "empty" the JSON object {},
"wrongtypes" members of the wrong types, "huge" a 10 MB JSON text, "hang"
never answers, "trickle" sends a JSON answer one byte a second.
"""
import base64
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from serving import serve


def option(name, default=None):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else default


LOG = option("--log")
MODE = option("--mode", "normal")
ROLE = option("--role", "arn:aws:iam::7:role/viewer")
LOCK = threading.Lock()
FUTURE = "2099-01-01T00:00:00Z"


def cloud(suffix):
    return {"aws_key_id": "AKID" + suffix, "aws_key_secret": "cloudsecret" + suffix,
            "aws_key_expiration": FUTURE, "aws_session_token": "session" + suffix,
            "aws_role_id": ROLE}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, body, content_type="application/json", code=200):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client refused a body too large for it

    def answer(self, parts):
        if parts[0] == "login" and len(parts) == 2:
            text = parts[1].replace("_", "/").replace("-", "+")
            email, _, password = base64.b64decode(text).decode("utf-8").partition(":")
            if password == "wrong":
                return {"error": "denied"}
            return dict(cloud("-1"), user_token="tok-" + email, user_token_expiration=FUTURE,
                        first_name="Ada", last_name="Byron", role="researcher")
        if parts[0] == "loginWithToken":
            return dict(cloud("-2"), user_token="tok-other", user_token_expiration=FUTURE)
        return {"error": "unknown"}

    def do_GET(self):
        if LOG:
            with LOCK, open(LOG, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path}) + "\n")
                f.flush()
        if MODE == "hang":
            time.sleep(3600)
            return
        if MODE == "notjson":
            self.send(b"<html>user_token</html>", "text/html")
        elif MODE == "object":
            self.send(json.dumps({"error": "denied", "code": 7}).encode())
        elif MODE == "empty":
            self.send(b"{}")
        elif MODE == "wrongtypes":
            self.send(json.dumps({"user_token": "tok-w", "user_token_expiration": 5, "aws_key_id": [],
                                  "aws_key_secret": {"a": 1}, "aws_role_id": None, "first_name": 3.5,
                                  "role": True}).encode())
        elif MODE == "huge":
            self.send(json.dumps({"user_token": "x" * (10 << 20)}).encode())
        elif MODE == "trickle":
            body = json.dumps({"user_token": "tok-slow"}).encode() + b" " * 200
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(1)
            except (BrokenPipeError, ConnectionResetError):
                pass
        else:
            parts = self.path.strip("/").split("/")
            self.send(json.dumps(self.answer(parts)).encode())


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
serve(server, option("--cert"), option("--key"))
