#!/usr/bin/python3
"""Decodes a raster file: rasterfile.py FILE OUT -> writes the voxel bytes to OUT
and prints "type width height depth n"."""
import struct, sys
import lz4.block

def read_raster(path):
    with open(path, 'rb') as f:
        blob = f.read()
    kind, w, h, d, n = struct.unpack_from('<iiiiI', blob, 0)
    (c,) = struct.unpack_from('<i', blob, 20)
    body = blob[24:]
    if c <= 0:
        data = body[:n]
    else:
        data = lz4.block.decompress(body[:c], uncompressed_size=n)
    if len(data) != n:
        sys.exit('short raster file: %d of %d bytes' % (len(data), n))
    return kind, w, h, d, n, data

if __name__ == '__main__':
    kind, w, h, d, n, data = read_raster(sys.argv[1])
    open(sys.argv[2], 'wb').write(data)
    print(kind, w, h, d, n)
