#!/usr/bin/python3
"""Independent checks of the saved render-scheme state.

usage: schemestate.py document <file>   a scheme document (JSON)
       schemestate.py sliders <file>    a slider document as JSON text
       schemestate.py points <database folder> <key prefix> <key suffix>

document: validates against the schema below with python3-jsonschema and
checks that every "EnabledOptions" list is in ascending order.
sliders: json.loads the text and validates it as a slider document; prints
it back as sorted compact JSON.
points: reads "<prefix>transferFunctionColors<suffix>" and
"<prefix>transferFunctionOpacity<suffix>" from a closed LevelDB database with
python3-plyvel and decodes them with struct (int32 count, then float32
groups of 4 and 2); prints {"colors": [...], "opacities": [...]} as JSON.

Exits 1 with the reason when a check fails.
"""
import json
import struct
import sys

import jsonschema

NUMBER = r"-?[0-9]+(\.[0-9]+)?(e[+-][0-9]{2,3})?"
SLIDERS = {
    "type": "object",
    "additionalProperties": {"type": "string", "pattern": "^%s( %s){0,3}$" % (NUMBER, NUMBER)},
}
DOCUMENT = {
    "type": "object",
    "required": ["ActiveRenderer", "Palette", "Renders"],
    "additionalProperties": False,
    "properties": {
        "ActiveRenderer": {"type": "string"},
        "Palette": {"type": "string"},
        "Renders": {
            "type": "object",
            "additionalProperties": {
                "type": "object",
                "required": ["EnabledOptions", "Sliders"],
                "additionalProperties": False,
                "properties": {
                    "EnabledOptions": {"type": "array", "items": {"type": "string"}, "uniqueItems": True},
                    "Sliders": SLIDERS,
                },
            },
        },
    },
}


def fail(message):
    print(message)
    sys.exit(1)


def load_valid(path, schema):
    with open(path, "rb") as f:
        doc = json.loads(f.read().decode("utf-8"))
    try:
        jsonschema.validate(doc, schema)
    except jsonschema.ValidationError as error:
        fail("schema: %s" % error.message)
    return doc


def check_document(path):
    doc = load_valid(path, DOCUMENT)
    if doc["ActiveRenderer"] not in doc["Renders"]:
        fail("ActiveRenderer %r is no render" % doc["ActiveRenderer"])
    for name, render in doc["Renders"].items():
        options = render["EnabledOptions"]
        if options != sorted(options):
            fail("EnabledOptions of %s not ascending: %r" % (name, options))


def check_sliders(path):
    doc = load_valid(path, SLIDERS)
    print(json.dumps(doc, sort_keys=True, separators=(",", ":")))


def decode(value, width):
    if len(value) < 4:
        fail("value of %d bytes has no count" % len(value))
    (count,) = struct.unpack_from("<i", value, 0)
    if len(value) != 4 + count * 4 * width:
        fail("%d points need %d bytes, the value has %d" % (count, 4 + count * 4 * width, len(value)))
    return [list(struct.unpack_from("<%df" % width, value, 4 + i * 4 * width)) for i in range(count)]


def points(folder, prefix, suffix):
    import plyvel

    db = plyvel.DB(folder, create_if_missing=False)
    try:
        colors = db.get((prefix + "transferFunctionColors" + suffix).encode())
        opacities = db.get((prefix + "transferFunctionOpacity" + suffix).encode())
    finally:
        db.close()
    if colors is None or opacities is None:
        fail("transfer-function keys missing under %s...%s" % (prefix, suffix))
    print(json.dumps({"colors": decode(colors, 4), "opacities": decode(opacities, 2)}))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "document":
        check_document(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "sliders":
        check_sliders(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] == "points":
        points(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        fail(__doc__)


if __name__ == "__main__":
    main()
