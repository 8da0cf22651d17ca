#!/usr/bin/python3
"""Independent keystream scrambler: xorshift128+ (23, 17, 26) seeded with two
XXH64 hashes of the key; XOR word by word (little-endian), then one more output
for the 0-7 tail bytes.

Usage:
  scrambler.py key <seed1> <seed2> <key> <in> <out>   scramble a file with a key
  scrambler.py seed <s0> <s1> <in> <out>              scramble a file with two words
Numbers may be given in hex (0x...).
"""
import struct
import sys

import xxhash

MASK = (1 << 64) - 1


def state_from_key(key: bytes, seed1: int, seed2: int):
    return [xxhash.xxh64_intdigest(key, seed=seed1), xxhash.xxh64_intdigest(key, seed=seed2)]


def _next(state):
    x, y = state
    state[0] = y
    x ^= (x << 23) & MASK
    state[1] = x ^ y ^ (x >> 17) ^ (y >> 26)
    return (state[1] + y) & MASK


def xor_keystream(data: bytes, state) -> bytes:
    out = bytearray(data)
    words = len(out) // 8
    for i in range(words):
        (w,) = struct.unpack_from("<Q", out, 8 * i)
        struct.pack_into("<Q", out, 8 * i, w ^ _next(state))
    last = _next(state)
    for i in range(len(out) % 8):
        out[8 * words + i] ^= (last >> (8 * i)) & 0xFF
    return bytes(out)


def scramble_with_key(data: bytes, key: bytes, seed1: int, seed2: int) -> bytes:
    return xor_keystream(data, state_from_key(key, seed1, seed2))


def main(argv):
    if argv[1] == "key":
        seed1, seed2, key, src, dst = int(argv[2], 0), int(argv[3], 0), argv[4].encode(), argv[5], argv[6]
        state = state_from_key(key, seed1, seed2)
    elif argv[1] == "seed":
        state, src, dst = [int(argv[2], 0), int(argv[3], 0)], argv[4], argv[5]
    else:
        sys.exit(__doc__)
    with open(src, "rb") as f:
        data = f.read()
    with open(dst, "wb") as f:
        f.write(xor_keystream(data, state))


if __name__ == "__main__":
    main(sys.argv)
