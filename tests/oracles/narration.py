#!/usr/bin/python3
"""Reads a narration stream: chunks of [f64 time][u32 length][records].

  narration.py FILE

Prints one line per chunk, "chunk=TIME LENGTH TYPE" (TYPE: the u32 of the
first record, or - for a chunk of length 0), then "chunks=N". Exits 1, with
the reason, when a chunk is cut short or a time goes backwards.
"""
import struct
import sys


def chunks(data):
    at, out, last = 0, [], None
    while at < len(data):
        if len(data) - at < 12:
            raise ValueError("a chunk head cut short at %d" % at)
        time, length = struct.unpack_from("<dI", data, at)
        at += 12
        if len(data) - at < length:
            raise ValueError("a chunk of %d bytes where %d are left" % (length, len(data) - at))
        if last is not None and time < last:
            raise ValueError("time %r after %r" % (time, last))
        last = time
        out.append((time, data[at:at + length]))
        at += length
    return out


def main(argv):
    with open(argv[1], "rb") as f:
        data = f.read()
    try:
        found = chunks(data)
    except ValueError as error:
        print("error=%s" % error)
        return 1
    for time, records in found:
        kind = struct.unpack_from("<I", records)[0] if len(records) >= 4 else "-"
        print("chunk=%r %d %s" % (time, len(records), kind))
    print("chunks=%d" % len(found))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
