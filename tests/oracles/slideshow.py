#!/usr/bin/python3
"""Pictures and slide-show archives for the supplemental library's tests,
made and read with PIL and the standard zipfile module alone.

usage: slideshow.py png W H MODE PATH     a picture whose quadrants differ
                                         (MODE: RGB, RGBA, L, I;16, P)
       slideshow.py look PATH             size=WxH and the colour of each
                                         quadrant's centre (tl, tr, bl, br)
       slideshow.py same A B              exit 0 when the pixels are equal
       slideshow.py huge PATH             a PNG whose header claims 100000 x 100000
       slideshow.py broken PATH           a PNG cut short in its image data
       slideshow.py info ARCHIVE          JSON: entries (name, method, folder)
                                         and the parsed indices.json
       slideshow.py make KIND ARCHIVE     an archive: backslash, parent, absolute,
                                         nul, link, many, big, cd, notjson,
                                         outside, absolutejson
"""
import io
import json
import struct
import sys
import zipfile
import zlib

from PIL import Image

QUADRANTS = {"tl": (255, 0, 0), "tr": (0, 255, 0), "bl": (0, 0, 255), "br": (255, 255, 0)}


def make_png(w, h, mode, path):
    image = Image.new("RGB", (w, h))
    hw, hh = max(w // 2, 1), max(h // 2, 1)
    for key, colour in QUADRANTS.items():
        x0 = 0 if key[1] == "l" else hw
        y0 = 0 if key[0] == "t" else hh
        if x0 < w and y0 < h:
            image.paste(colour, (x0, y0, w if x0 else hw, h if y0 else hh))
    if mode == "I;16":
        import numpy
        image = Image.fromarray(numpy.asarray(image.convert("L"), dtype=numpy.uint16) * 257, mode="I;16")
    elif mode == "P":
        image = image.convert("P", palette=Image.ADAPTIVE, colors=4)
    elif mode != "RGB":
        image = image.convert(mode)
    image.save(path)


def look(path):
    image = Image.open(path)
    w, h = image.size
    print("mode=%s" % image.mode)
    if image.mode.startswith("I"):
        import numpy
        image = Image.fromarray((numpy.asarray(image).astype(numpy.uint32) >> 8).astype(numpy.uint8))
    rgb = image.convert("RGB")
    print("size=%dx%d" % (w, h))
    for key in QUADRANTS:
        x = w // 4 if key[1] == "l" else (3 * w) // 4
        y = h // 4 if key[0] == "t" else (3 * h) // 4
        print("%s=%d,%d,%d" % ((key,) + rgb.getpixel((x, y))))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def huge(path):
    header = struct.pack(">IIBBBBB", 100000, 100000, 8, 2, 0, 0, 0)
    rows = zlib.compress(b"\0" * 64)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", rows) + chunk(b"IEND", b""))


def broken(path):
    buffer = io.BytesIO()
    Image.new("RGB", (64, 64), (9, 9, 9)).save(buffer, "PNG")
    data = buffer.getvalue()
    with open(path, "wb") as f:
        f.write(data[: len(data) // 2])


def info(path):
    with zipfile.ZipFile(path) as z:
        entries = [{"name": i.filename, "method": i.compress_type, "folder": i.is_dir()} for i in z.infolist()]
        indices = json.loads(z.read("indices.json")) if "indices.json" in z.namelist() else "missing"
    print(json.dumps({"entries": entries, "indices": indices}))


def indices(*pairs):
    return json.dumps([{"index": i, "path": p} for i, p in pairs])


def make(kind, path):
    if kind == "cd":
        with zipfile.ZipFile(path, "w") as z:
            z.writestr("a.png", b"x")
        data = bytearray(open(path, "rb").read())
        at = data.rfind(b"PK\x01\x02")
        data[at:at + 4] = b"XX\x01\x02"
        open(path, "wb").write(bytes(data))
        return
    with zipfile.ZipFile(path, "w") as z:
        if kind == "backslash":
            z.writestr("sub\\", b"")
            z.writestr("sub\\deeper\\", b"")
            z.writestr("sub\\deeper\\a.png", b"A")
            z.writestr("b.vxc", b"B")
            z.writestr("indices.json", indices((1, "sub\\deeper\\a.png"), (0, "b.vxc"), (2, "sub"),
                                                (0, "sub\\deeper")))
        elif kind == "parent":
            z.writestr("fine.png", b"F")
            z.writestr("../x.png", b"X")
        elif kind == "absolute":
            z.writestr("fine.png", b"F")
            z.writestr("/abs.png", b"X")
        elif kind == "nul":
            z.writestr("fine.png", b"F")
            z.writestr("a_b.png", b"X")
        elif kind == "link":
            z.writestr("fine.png", b"F")
            link = zipfile.ZipInfo("up")
            link.create_system = 3
            link.external_attr = 0o120777 << 16
            z.writestr(link, b"../..")
        elif kind == "many":
            for i in range(8):
                z.writestr("p%d.png" % i, b"P")
        elif kind == "big":
            z.writestr("big.vxc", b"B" * (3 << 20))
        elif kind == "notjson":
            z.writestr("fine.png", b"F")
            z.writestr("indices.json", b"[{\"index\": 0, \"path\": ")
        elif kind == "outside":
            z.writestr("fine.png", b"F")
            z.writestr("indices.json", indices((0, "fine.png"), (1, "../../escape.png")))
        elif kind == "absolutejson":
            z.writestr("fine.png", b"F")
            z.writestr("indices.json", indices((0, "/etc/passwd")))
        else:
            raise SystemExit("unknown kind " + kind)
    if kind == "nul":
        data = open(path, "rb").read().replace(b"a_b.png", b"a\0b.png")
        open(path, "wb").write(data)


def main():
    command = sys.argv[1]
    if command == "png":
        make_png(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5])
    elif command == "look":
        look(sys.argv[2])
    elif command == "same":
        a, b = Image.open(sys.argv[2]).convert("RGBA"), Image.open(sys.argv[3]).convert("RGBA")
        sys.exit(0 if a.size == b.size and a.tobytes() == b.tobytes() else 1)
    elif command == "huge":
        huge(sys.argv[2])
    elif command == "broken":
        broken(sys.argv[2])
    elif command == "info":
        info(sys.argv[2])
    elif command == "make":
        make(sys.argv[2], sys.argv[3])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
