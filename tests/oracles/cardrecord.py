#!/usr/bin/python3
"""The binary card form, written from its description alone.

Usage: cardrecord.py '<card as JSON>' -> prints the record in hexadecimal.
Floats are float32, int32 and string lengths little-endian, bools one byte;
items after the pose flag only for a posed card.
"""
import json
import struct
import sys


def text(s):
    b = s.encode("utf-8")
    return struct.pack("<i", len(b)) + b


def encode(card):
    out = b""
    for key in ("user_position", "user_rotation", "scene_position", "scene_rotation", "scene_scale"):
        out += struct.pack("<%df" % len(card[key]), *card[key])
    for key in ("title", "description", "projectName", "shaderSettings", "imageFilename",
                "imageDataFull", "imageDataThumbnail"):
        out += text(card[key])
    out += struct.pack("<i?", card["currentFrame"], card["hasPose"])
    if card["hasPose"]:
        out += struct.pack("<?", card["has_2"])
        out += struct.pack("<7f", *(card["position_2"] + card["rotation_2"]))
        out += struct.pack("<3f", *card["scale_2"])
        out += text(card["shaderSettings_2"]) + text(card["projectName_2"])
    return out


if __name__ == "__main__":
    print(encode(json.loads(sys.argv[1])).hex())
