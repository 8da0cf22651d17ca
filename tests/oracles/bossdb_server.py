#!/usr/bin/python3
"""A small BossDB service for the reader's tests, on 127.0.0.1.

Serve:    bossdb_server.py serve TOKEN
          prints the ephemeral port as the first line; the API root is /v1.
Expected: bossdb_server.py expected COLLECTION EXPERIMENT CHANNEL X0 X1 Y0 Y1 Z0 Z1 OUTFILE
          writes the voxels of that box (z, y, x order, C layout) as raw bytes.

Every /v1 request needs "Authorization: Token TOKEN". Cutouts are Blosc
buffers (python3-blosc) of numpy arrays. Test controls, without the token:
  /control?max_voxels=N    cutouts above N voxels are refused with code 2000
  /control?fail=503,404    the next cutouts answer these statuses
  /control?malformed=N     the next N cutouts answer a body that is not Blosc
  /control?delay=S         every cutout waits S seconds
  /control?reset=1         back to the defaults
  /log                     the /v1 paths requested so far; /log?clear=1 empties it
"""
import json
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

import numpy as np

FRAMES = {
    "frame1": {"name": "frame1", "x_start": 0, "x_stop": 70, "y_start": 0, "y_stop": 48, "z_start": 0,
               "z_stop": 20, "x_voxel_size": 4.7, "y_voxel_size": 4.0, "voxel_unit": "micrometers"},
    "frame 2": {"name": "frame 2", "x_start": 0, "x_stop": 32, "y_start": 0, "y_stop": 16, "z_start": 0,
                "z_stop": 8, "x_voxel_size": 1, "y_voxel_size": 1, "z_voxel_size": 40.0,
                "voxel_unit": "furlongs"},
}

# collection -> experiment -> (coordinate frame, [(channel, datatype, base resolution)])
COLLECTIONS = {
    "col1": {
        "exp1": ("frame1", [("em", "uint8", 0), ("seg", "uint64", 0), ("em2", "uint8", 0), ("ch16", "uint16", 0)]),
        "empty": ("frame1", []),
        "u64only": ("frame1", [("seg", "uint64", 0)]),
    },
    "my col": {
        "e 2": ("frame 2", [("c/1", "uint16", 1)]),
    },
}

DTYPES = {"uint8": np.uint8, "uint16": np.uint16, "uint64": np.uint64}


def volume(collection, experiment, channel):
    frame_name, channels = COLLECTIONS[collection][experiment]
    frame = FRAMES[frame_name]
    datatype = [c[1] for c in channels if c[0] == channel][0]
    shape = (frame["z_stop"] - frame["z_start"], frame["y_stop"] - frame["y_start"],
             frame["x_stop"] - frame["x_start"])
    rng = np.random.default_rng(zlib.crc32(("%s/%s/%s" % (collection, experiment, channel)).encode()))
    dtype = DTYPES[datatype]
    return rng.integers(0, np.iinfo(dtype).max, size=shape, dtype=dtype, endpoint=True)


class State:
    lock = threading.Lock()
    max_voxels = 1 << 40
    fail = []
    malformed = 0
    delay = 0.0
    log = []
    token = ""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def send(self, code, body, content_type="application/json"):
        if not isinstance(body, bytes):
            body = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        if url.path == "/control":
            with State.lock:
                if "reset" in query:
                    State.max_voxels, State.fail, State.malformed, State.delay = 1 << 40, [], 0, 0.0
                if "max_voxels" in query:
                    State.max_voxels = int(query["max_voxels"][0])
                if "fail" in query:
                    State.fail = [int(v) for v in query["fail"][0].split(",")]
                if "malformed" in query:
                    State.malformed = int(query["malformed"][0])
                if "delay" in query:
                    State.delay = float(query["delay"][0])
            return self.send(200, {"ok": True})
        if url.path == "/log":
            with State.lock:
                entries = list(State.log)
                if "clear" in query:
                    State.log = []
            return self.send(200, entries)
        if not url.path.startswith("/v1/"):
            return self.send(404, {"message": "Not found"})
        with State.lock:
            State.log.append(url.path[3:])
        if self.headers.get("Authorization") != "Token " + State.token:
            return self.send(401, {"message": "Invalid token."})
        raw = url.path[4:].split("/")
        trailing = raw[-1] == ""
        parts = [unquote(p) for p in (raw[:-1] if trailing else raw)]
        try:
            return self.route(parts, trailing)
        except (KeyError, IndexError, ValueError):
            return self.send(404, {"message": "Resource not found."})

    def route(self, parts, trailing):
        if parts == ["collection"]:
            return self.send(200, {"collections": list(COLLECTIONS)})
        if parts[0] == "collection":
            experiments = COLLECTIONS[parts[1]]
            if len(parts) == 3:
                return self.send(200, {"experiments": list(experiments)})
            frame, channels = experiments[parts[3]]
            if len(parts) == 4:
                return self.send(200, {"name": parts[3], "coord_frame": frame,
                                       "channels": [c[0] for c in channels]})
            if len(parts) == 5:
                return self.send(200, {"channels": [c[0] for c in channels]})
            name, datatype, resolution = [c for c in channels if c[0] == parts[5]][0]
            return self.send(200, {"name": name, "datatype": datatype, "base_resolution": resolution})
        if parts[0] == "coord":
            return self.send(200, FRAMES[parts[1]])
        if parts[0] == "cutout":
            return self.cutout(parts)
        return self.send(404, {"message": "Resource not found."})

    def cutout(self, parts):
        collection, experiment, channel, resolution = parts[1], parts[2], parts[3], int(parts[4])
        (x0, x1), (y0, y1), (z0, z1), (t0, t1) = [[int(v) for v in p.split(":")] for p in parts[5:9]]
        if self.headers.get("Accept") != "application/blosc":
            return self.send(400, {"message": "Accept must be application/blosc"})
        base = [c[2] for c in COLLECTIONS[collection][experiment][1] if c[0] == channel][0]
        if resolution != base or (t0, t1) != (0, 1):
            return self.send(400, {"code": 3001, "message": "Bad resolution or time range."})
        with State.lock:
            delay = State.delay
            injected = State.fail.pop(0) if State.fail else None
            malformed = State.malformed > 0 and injected is None
            if malformed:
                State.malformed -= 1
            too_large = (x1 - x0) * (y1 - y0) * (z1 - z0) > State.max_voxels
        time.sleep(delay)
        if injected is not None:
            return self.send(injected, {"code": injected, "message": "Injected failure %d" % injected})
        if too_large:
            return self.send(400, {"code": 2000, "message": "Cutout too large."})
        if malformed:
            return self.send(200, b"this is not a blosc buffer at all", "application/blosc")
        import blosc
        block = np.ascontiguousarray(volume(collection, experiment, channel)[z0:z1, y0:y1, x0:x1])
        return self.send(200, blosc.compress(block.tobytes(), typesize=block.itemsize), "application/blosc")


def main():
    if sys.argv[1] == "expected":
        collection, experiment, channel = sys.argv[2:5]
        x0, x1, y0, y1, z0, z1 = [int(v) for v in sys.argv[5:11]]
        block = np.ascontiguousarray(volume(collection, experiment, channel)[z0:z1, y0:y1, x0:x1])
        with open(sys.argv[11], "wb") as out:
            out.write(block.tobytes())
        return
    State.token = sys.argv[2]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
