#!/usr/bin/python3
"""A small DVID server for the slice client's tests, on 127.0.0.1.

Serve:    dvid_server.py serve
          prints the ephemeral port as the first line. Every node and data
          name holds the same endless 8-bit volume, (x + 3y + 7z) mod 256,
          served by GET /api/node/<uuid>/<data name>/raw/0_1_2/<sx>_<sy>_<sz>/<ox>_<oy>_<oz>
          (x fastest).
Expected: dvid_server.py expected W H CX CY CZ D1X D1Y D1Z D2X D2Y D2Z OUTFILE
          writes the W x H plane (rows of W bytes) that numpy samples:
          pixel (i, j) at C + (i - W/2) D1 + (j - H/2) D2, nearest voxel
          floor(p + 0.5).

Test controls:
  /control?delay=S      every raw answer waits S seconds (after it is logged)
  /control?fail=503,404 the next raw answers have these statuses
  /control?short=N      the next N raw answers are one byte short
  /control?stall=S      the next raw answer sends half its body, then waits S seconds
  /control?huge=1       the next raw answer announces 4 GiB (Content-Length) and
                        streams bytes until the client stops reading
  /control?endless=1    the next raw answer announces no length (chunked) and
                        streams bytes until the client stops reading
                        (both floods end after FLOOD_BYTES)
  /control?reset=1      back to the defaults
  /log                  the raw request paths (as sent, still encoded) so far;
                        /log?clear=1 empties it
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import numpy as np

MAX_VOXELS = 1 << 26
# A flood stops here, so a client that never stops reading still ends.
FLOOD_BYTES = 256 << 20
FLOOD_CHUNK = b"\x5a" * (1 << 20)


def ramp(offset, size):
    """The volume's voxels of one box, as (z, y, x) uint8."""
    (ox, oy, oz), (sx, sy, sz) = offset, size
    x = np.arange(ox, ox + sx, dtype=np.int64)[np.newaxis, np.newaxis, :]
    y = np.arange(oy, oy + sy, dtype=np.int64)[np.newaxis, :, np.newaxis]
    z = np.arange(oz, oz + sz, dtype=np.int64)[:, np.newaxis, np.newaxis]
    return ((x + 3 * y + 7 * z) % 256).astype(np.uint8)


def plane(w, h, centre, d1, d2):
    i = np.arange(w, dtype=np.float64)[np.newaxis, :]
    j = np.arange(h, dtype=np.float64)[:, np.newaxis]
    voxel = []
    for axis in range(3):
        p = centre[axis] + (i - w / 2.0) * d1[axis] + (j - h / 2.0) * d2[axis]
        voxel.append(np.floor(p + 0.5).astype(np.int64))
    x, y, z = voxel
    return ((x + 3 * y + 7 * z) % 256).astype(np.uint8)


class State:
    lock = threading.Lock()
    delay = 0.0
    fail = []
    short = 0
    stall = 0.0
    flood = ""
    log = []

    @classmethod
    def reset(cls):
        cls.delay, cls.fail, cls.short, cls.stall, cls.flood = 0.0, [], 0, 0.0, ""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def send(self, code, body, content_type="application/octet-stream", length=None):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        return body

    def do_GET(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        if url.path == "/control":
            with State.lock:
                if "reset" in query:
                    State.reset()
                if "delay" in query:
                    State.delay = float(query["delay"][0])
                if "fail" in query:
                    State.fail = [int(c) for c in query["fail"][0].split(",") if c]
                if "short" in query:
                    State.short = int(query["short"][0])
                if "stall" in query:
                    State.stall = float(query["stall"][0])
                if "huge" in query:
                    State.flood = "huge"
                if "endless" in query:
                    State.flood = "endless"
            self.wfile.write(self.send(200, b"{}", "application/json"))
            return
        if url.path == "/log":
            with State.lock:
                body = json.dumps(State.log).encode()
                if "clear" in query:
                    State.log = []
            self.wfile.write(self.send(200, body, "application/json"))
            return
        self.raw(url.path)

    def flood(self, kind):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if kind == "huge":
            self.send_header("Content-Length", str(4 << 30))
        else:
            self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.close_connection = True
        try:
            for _ in range(FLOOD_BYTES // len(FLOOD_CHUNK)):
                if kind == "huge":
                    self.wfile.write(FLOOD_CHUNK)
                else:
                    self.wfile.write(b"%x\r\n" % len(FLOOD_CHUNK) + FLOOD_CHUNK + b"\r\n")
            self.wfile.flush()
        except OSError:
            pass  # the client hung up, as it should

    def raw(self, path):
        parts = path.split("/")
        # "", "api", "node", uuid, name, "raw", "0_1_2", size, offset
        if len(parts) != 9 or parts[1:3] != ["api", "node"] or parts[5:7] != ["raw", "0_1_2"]:
            self.wfile.write(self.send(404, b"no such resource", "text/plain"))
            return
        with State.lock:
            State.log.append(path)
            delay, stall, flood = State.delay, State.stall, State.flood
            State.stall, State.flood = 0.0, ""
            status = State.fail.pop(0) if State.fail else 200
            short = State.short > 0
            State.short = max(0, State.short - 1)
        if delay:
            time.sleep(delay)
        if status != 200:
            self.wfile.write(self.send(status, b"refused", "text/plain"))
            return
        try:
            size = [int(v) for v in parts[7].split("_")]
            offset = [int(v) for v in parts[8].split("_")]
            if len(size) != 3 or len(offset) != 3 or min(size) <= 0 or size[0] * size[1] * size[2] > MAX_VOXELS:
                raise ValueError(path)
        except ValueError:
            self.wfile.write(self.send(400, b"bad box", "text/plain"))
            return
        if flood:
            self.flood(flood)
            return
        body = ramp(offset, size).tobytes()
        if short:
            body = body[:-1]
        if stall:
            self.wfile.write(self.send(200, b"", length=len(body)))
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            time.sleep(stall)
            self.close_connection = True
            return
        self.wfile.write(self.send(200, body))


def main():
    if sys.argv[1] == "serve":
        server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        print(server.server_address[1], flush=True)
        server.serve_forever()
    elif sys.argv[1] == "expected":
        w, h = int(sys.argv[2]), int(sys.argv[3])
        values = [float(v) for v in sys.argv[4:13]]
        image = plane(w, h, values[0:3], values[3:6], values[6:9])
        with open(sys.argv[13], "wb") as out:
            out.write(image.tobytes())
    else:
        sys.exit("unknown command " + sys.argv[1])


if __name__ == "__main__":
    main()
