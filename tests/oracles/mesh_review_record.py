#!/usr/bin/python3
"""The mesh review record "default::meshReview" of a project database, read
and written with plyvel, struct and json, independently of the library.

The value is an int32 length and that many bytes of JSON text.

usage:
  mesh_review_record.py dump DB
      null when absent, else {"document": the parsed JSON, "compact": whether
      the text has no white space outside strings, "linefeed": whether it
      ends in one line feed}; fails when the length does not cover the value
  mesh_review_record.py put DB TEXT
      stores TEXT as the record
  mesh_review_record.py put-short DB
      stores a record whose length promises more bytes than follow
  (DB may be a closed project's metadata archive ".vxm", as in meshrecord.py.)
"""
import json
import struct
import sys

from meshrecord import database

KEY = b"default::meshReview"


def compact(text):
    inside, escaped = False, False
    for c in text:
        if inside:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                inside = False
        elif c == '"':
            inside = True
        elif c.isspace():
            return False
    return True


def dump(path):
    with database(path) as db:
        value = db.get(KEY)
    if value is None:
        print("null")
        return
    (length,) = struct.unpack_from("<i", value, 0)
    if length != len(value) - 4:
        raise SystemExit("length %d, value has %d bytes after it" % (length, len(value) - 4))
    text = value[4:].decode("utf-8")
    linefeed = text.endswith("\n") and not text.endswith("\n\n")
    print(json.dumps({"document": json.loads(text), "compact": compact(text.rstrip("\n")),
                      "linefeed": linefeed}))


def put(path, value):
    with database(path, write=True) as db:
        db.put(KEY, value)


def main():
    command, path = sys.argv[1], sys.argv[2]
    if command == "dump":
        dump(path)
    elif command == "put":
        text = sys.argv[3].encode("utf-8")
        put(path, struct.pack("<i", len(text)) + text)
    elif command == "put-short":
        put(path, struct.pack("<i", 100) + b'{"me')
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main()
