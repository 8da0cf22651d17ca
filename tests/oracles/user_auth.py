#!/usr/bin/python3
"""Reader and writer of the remembered log-in credentials ("UserAuth.bin"),
made from the layout in docs/user_auth_file.md alone.

  user_auth.py read FILE          prints the fields as one JSON object
  user_auth.py write FILE JSON    writes the fields of the JSON object
                                  (missing texts empty, version 1)

Layout, little-endian, no header: int32 version; eleven texts, each an int32
byte length and the bytes; one byte for remember-me.
"""
import json
import struct
import sys

TEXTS = ["email", "userToken", "userTokenExpiration", "awsTokenID", "awsTokenSecret", "awsTokenExpiration",
         "awsSessionToken", "awsRoleID", "firstName", "lastName", "role"]


def read(data):
    (version,) = struct.unpack_from("<i", data, 0)
    at = 4
    fields = {"version": version}
    for name in TEXTS:
        (n,) = struct.unpack_from("<i", data, at)
        if n < 0 or at + 4 + n > len(data):
            raise ValueError("%s: length %d runs past the file" % (name, n))
        fields[name] = data[at + 4:at + 4 + n].decode("utf-8")
        at += 4 + n
    if at + 1 != len(data):
        raise ValueError("%d bytes where one flag byte was expected" % (len(data) - at))
    fields["rememberMe"] = data[at] != 0
    return fields


def write(fields):
    out = struct.pack("<i", fields.get("version", 1))
    for name in TEXTS:
        text = fields.get(name, "").encode("utf-8")
        out += struct.pack("<i", len(text)) + text
    return out + bytes([1 if fields.get("rememberMe") else 0])


if __name__ == "__main__":
    if sys.argv[1] == "read":
        with open(sys.argv[2], "rb") as f:
            print(json.dumps(read(f.read()), sort_keys=True))
    else:
        with open(sys.argv[2], "wb") as f:
            f.write(write(json.loads(sys.argv[3])))
