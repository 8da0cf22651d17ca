"""A UDP peer for the packet manager tests, on loopback only.

Prints its port as the first line of standard output, then, by mode:
  send PORT SIZE...   sends datagrams of those sizes to 127.0.0.1:PORT
                      (byte i of a datagram of n bytes is (i * 7 + n) % 256),
                      then idles
  echo [ADDRESS]      bound to ADDRESS (default 127.0.0.1), sends every
                      datagram back to its sender
  count N             expects N datagrams whose first four bytes are the
                      little-endian numbers 0..N-1, then answers the sender
                      with "in order N" or "out of order at K"
"""
import socket
import struct
import sys
import time


def pattern(n):
    return bytes((i * 7 + n) % 256 for i in range(n))


def main():
    mode = sys.argv[1]
    address = "127.0.0.1"
    if mode == "echo" and len(sys.argv) > 2:
        address = sys.argv[2]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    except OSError:
        pass
    sock.bind((address, 0))
    print(sock.getsockname()[1], flush=True)
    if mode == "send":
        target = ("127.0.0.1", int(sys.argv[2]))
        for size in sys.argv[3:]:
            sock.sendto(pattern(int(size)), target)
            time.sleep(0.01)
        while True:
            time.sleep(1)
    elif mode == "echo":
        while True:
            data, sender = sock.recvfrom(65536)
            sock.sendto(data, sender)
    elif mode == "count":
        expected = int(sys.argv[2])
        verdict = None
        for index in range(expected):
            data, sender = sock.recvfrom(65536)
            (number,) = struct.unpack_from("<I", data)
            if verdict is None and number != index:
                verdict = "out of order at %d" % index
        sock.sendto((verdict or "in order %d" % expected).encode(), sender)
        while True:
            time.sleep(1)


if __name__ == "__main__":
    main()
