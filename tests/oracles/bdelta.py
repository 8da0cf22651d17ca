#!/usr/bin/python3
"""Independent reader and writer of binary delta patches.

Written from docs/binary_delta_format.md alone. It applies patches with its
own reader (results 0, 2 and 3 as the format names them) and writes its own
patches: the common prefix and suffix as copies, the changed middle as
aligned copies, literals and skips (no search).

  bdelta.py check PAIRS OUT
      PAIRS holds records, all lengths u32 little-endian:
        [old][new][patch][hostile][i32 result][output]
      (each byte string as its u32 length and its bytes). For each record it
      applies `patch` to `old` and requires exactly `new` and a patch of at
      most len(new) + 1 bytes; it applies `hostile` to `old` and requires the
      same result and, on success, the same output as the record says. OUT
      receives one patch of its own per record (u32 length, bytes), which
      turns old into new. Prints "pairs=N", and on the first disagreement
      "mismatch=INDEX: reason" with exit status 1.

  bdelta.py seeds FOLDER
      Writes fuzz seeds: each file is an old string, the part separator of
      tests/fuzz/fuzzing.h, then a patch.
"""
import random
import struct
import sys
from pathlib import Path

LITERAL_PATCH = 0x0A
OP_STREAM = 0x0B
COPY, SKIP, LITERAL = 1, 2, 3
OK, INVALID, DOES_NOT_FIT = 0, 2, 3
SEPARATOR = b"\n--vxfuzz-part--\n"


def apply(old, patch):
    """(result, output): output is None unless the result is 0."""
    if not patch:
        return INVALID, None
    if patch[0] == LITERAL_PATCH:
        return OK, bytes(patch[1:])
    if patch[0] != OP_STREAM:
        return INVALID, None
    out = bytearray()
    cursor = 0
    at = 1
    while at < len(patch):
        op_byte = patch[at]
        at += 1
        op, count = op_byte & 3, op_byte >> 2
        if op == 0 or count > 4:
            return INVALID, None
        length = 1
        if count:
            if len(patch) - at < count:
                return INVALID, None
            length = int.from_bytes(patch[at:at + count], "big")
            at += count
        if op == LITERAL:
            if len(patch) - at < length:
                return INVALID, None
            out += patch[at:at + length]
            at += length
        else:
            if len(old) - cursor < length:
                return DOES_NOT_FIT, None
            if op == COPY:
                out += old[cursor:cursor + length]
            cursor += length
    return OK, bytes(out)


def op(kind, length, literal=b""):
    """One op with the fewest length bytes."""
    assert length > 0
    if length == 1:
        count = 0
    else:
        count = next(c for c in (1, 2, 3, 4) if length < 1 << (8 * c))
    head = bytes([kind | count << 2]) + (length.to_bytes(count, "big") if count else b"")
    return head + (literal if kind == LITERAL else b"")


def common_prefix(a, b):
    """Length of the common prefix, by halving (slices compare in C)."""
    low, high = 0, min(len(a), len(b))
    while low < high:
        middle = (low + high + 1) // 2
        if a[:middle] == b[:middle]:
            low = middle
        else:
            high = middle - 1
    return low


def common_suffix(a, b, limit):
    low, high = 0, limit
    while low < high:
        middle = (low + high + 1) // 2
        if a[len(a) - middle:] == b[len(b) - middle:]:
            low = middle
        else:
            high = middle - 1
    return low


def diff(old, new, block=16):
    """A patch from old to new without a search."""
    if not new:
        return bytes([LITERAL_PATCH])
    prefix = common_prefix(old, new)
    suffix = common_suffix(old, new, min(len(old), len(new)) - prefix)
    ops = bytearray([OP_STREAM])
    if prefix:
        ops += op(COPY, prefix)
    old_middle = old[prefix:len(old) - suffix]
    new_middle = new[prefix:len(new) - suffix]
    # Where the middles have the same length, blocks that did not change are
    # copied in place; the others are literals with a skip over the old bytes.
    if len(old_middle) == len(new_middle):
        runs = []  # [kind, start, end]
        for start in range(0, len(new_middle), block):
            end = min(start + block, len(new_middle))
            kind = COPY if old_middle[start:end] == new_middle[start:end] else LITERAL
            if runs and runs[-1][0] == kind:
                runs[-1][2] = end
            else:
                runs.append([kind, start, end])
        for kind, start, end in runs:
            if kind == COPY:
                ops += op(COPY, end - start)
            else:
                ops += op(LITERAL, end - start, new_middle[start:end])
                ops += op(SKIP, end - start)
    else:
        if new_middle:
            ops += op(LITERAL, len(new_middle), new_middle)
        if old_middle and suffix:
            ops += op(SKIP, len(old_middle))
    if suffix:
        ops += op(COPY, suffix)
    return bytes(ops)


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def more(self):
        return self.at < len(self.data)

    def bytes(self):
        (length,) = struct.unpack_from("<I", self.data, self.at)
        self.at += 4
        value = self.data[self.at:self.at + length]
        if len(value) != length:
            raise ValueError("pairs file cut off")
        self.at += length
        return value

    def i32(self):
        (value,) = struct.unpack_from("<i", self.data, self.at)
        self.at += 4
        return value


def check(pairs_path, out_path):
    reader = Reader(Path(pairs_path).read_bytes())
    patches = bytearray()
    index = 0
    while reader.more():
        old, new, patch, hostile = reader.bytes(), reader.bytes(), reader.bytes(), reader.bytes()
        hostile_result, hostile_output = reader.i32(), reader.bytes()
        result, output = apply(old, patch)
        if result != OK or output != new:
            print(f"mismatch={index}: our patch gives result {result}, "
                  f"{None if output is None else len(output)} bytes for {len(new)}")
            return 1
        if len(patch) > len(new) + 1:
            print(f"mismatch={index}: patch of {len(patch)} bytes for {len(new)}")
            return 1
        result, output = apply(old, hostile)
        if result != hostile_result or (result == OK and output != hostile_output):
            print(f"mismatch={index}: hostile patch gives result {result} here, {hostile_result} there")
            return 1
        own = diff(old, new)
        if apply(old, own) != (OK, new):
            print(f"mismatch={index}: own patch does not apply")
            return 1
        patches += struct.pack("<I", len(own)) + own
        index += 1
    Path(out_path).write_bytes(bytes(patches))
    print(f"pairs={index}")
    return 0


def seeds(folder):
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    rng = random.Random(7)
    block = bytes(rng.getrandbits(8) for _ in range(512))
    changed = bytearray(block)
    for at in (10, 100, 300):
        changed[at:at + 4] = bytes(rng.getrandbits(8) for _ in range(4))
    grown = block[:200] + b"inserted section bytes" + block[200:]
    cases = {
        "sparse-edits": (block, diff(block, bytes(changed))),
        "grown": (block, diff(block, grown)),
        "shrunk": (grown, diff(grown, block)),
        "literal": (b"old", bytes([LITERAL_PATCH]) + b"new bytes"),
        "empty-new": (block[:16], bytes([LITERAL_PATCH])),
        "abc-to-abd": (b"abc", bytes([OP_STREAM, 0x05, 0x02, 0x02, 0x03, 0x64])),
        "long-lengths": (block, bytes([OP_STREAM]) + op(COPY, 256) + op(SKIP, 200) + op(LITERAL, 300, block[:300])),
    }
    for name, (old, patch) in cases.items():
        assert apply(old, patch)[0] == OK
        (folder / name).write_bytes(old + SEPARATOR + patch)
    print(f"seeds={len(cases)}")
    return 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "check":
        return check(sys.argv[2], sys.argv[3])
    if len(sys.argv) == 3 and sys.argv[1] == "seeds":
        return seeds(sys.argv[2])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
