"""TCP peers for the stream link tests, on loopback only.

  client PORT OUT N      connects to 127.0.0.1:PORT, prints its own port,
                         reads N bytes, writes them to OUT, closes and idles
  flood PORT MB          connects to 127.0.0.1:PORT, prints its own port,
                         sends MB mebibytes without ever reading, then idles
  reset PORT             connects, prints its own port, sends 1000 bytes and
                         resets the connection
  hold PORT...           binds these ports on 127.0.0.1 (no listening),
                         prints the first one and idles
  freerange N            prints the first of N consecutive ports that can all
                         be bound, and exits
  server OUT [log] [pause BYTES] [drop BYTES]
                         listens on 127.0.0.1, prints its port and takes one
                         connection after another; at the end of each it
                         appends "conn I BYTES SHA256" to OUT. With log every
                         read is appended as "recv MS HEX" at once; with
                         pause it sleeps 2 s after every BYTES bytes (twice at
                         most); with drop it closes the first connection after
                         BYTES bytes.
"""
import hashlib
import os
import random
import socket
import struct
import sys
import time


def append(path, line):
    with open(path, "a") as out:
        out.write(line + "\n")


def idle():
    while True:
        time.sleep(1)


def main():
    mode = sys.argv[1]
    if mode == "client":
        port, out, count = int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
        sock = socket.create_connection(("127.0.0.1", port))
        print(sock.getsockname()[1], flush=True)
        data = b""
        while len(data) < count:
            chunk = sock.recv(count - len(data))
            if not chunk:
                break
            data += chunk
        with open(out + ".part", "wb") as f:
            f.write(data)
        os.rename(out + ".part", out)
        sock.close()
        idle()
    elif mode in ("flood", "reset"):
        sock = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
        print(sock.getsockname()[1], flush=True)
        if mode == "flood":
            block = bytes(1 << 20)
            for _ in range(int(sys.argv[3])):
                sock.sendall(block)
            idle()
        sock.sendall(bytes(1000))
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
        idle()
    elif mode == "hold":
        held = []
        for port in sys.argv[2:]:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind(("127.0.0.1", int(port)))
            held.append(sock)
        print(sys.argv[2], flush=True)
        idle()
    elif mode == "freerange":
        count = int(sys.argv[2])
        for _ in range(1000):
            base = random.randrange(20000, 30000 - count)
            socks = []
            try:
                for port in range(base, base + count):
                    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    socks.append(sock)
                    sock.bind(("0.0.0.0", port))
            except OSError:
                continue
            finally:
                for sock in socks:
                    sock.close()
            print("base=%d" % base)
            return
        sys.exit(1)
    elif mode == "server":
        out = sys.argv[2]
        options = sys.argv[3:]
        log = "log" in options
        pause = int(options[options.index("pause") + 1]) if "pause" in options else 0
        drop = int(options[options.index("drop") + 1]) if "drop" in options else 0
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        print(listener.getsockname()[1], flush=True)
        index = 0
        while True:
            conn, _ = listener.accept()
            digest = hashlib.sha256()
            total = 0
            pauses = 0
            limit = drop if (drop and index == 0) else 0
            while True:
                want = 65536 if not limit else min(65536, limit - total)
                data = conn.recv(want)
                if not data:
                    break
                total += len(data)
                digest.update(data)
                if log:
                    append(out, "recv %d %s" % (int(time.monotonic() * 1000), data.hex()))
                if pause and pauses < 2 and total >= pause * (pauses + 1):
                    pauses += 1
                    time.sleep(2)
                if limit and total >= limit:
                    break
            conn.close()
            append(out, "conn %d %d %s" % (index, total, digest.hexdigest()))
            index += 1


if __name__ == "__main__":
    main()
