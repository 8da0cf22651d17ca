"""Writes Leica LIF containers byte by byte from the container layout, and the
planes they hold as numpy raw files.

Layout: int32 112, int32 L = 1 + 4 + XML bytes, byte 0x2A, int32 XML
characters, the XML as UTF-16LE; then memory blocks: int32 112, int32 block
length, byte 0x2A, data size (uint32 in version 1, int64 in version 2), byte
0x2A, int32 k, identifier (k UTF-16 characters), data. Frame f is the f-th
block with data; inside it the planes are stored slice by slice, the channels
of a slice one after another (z, c, y, x).

usage: lif_fixture.py <kind> <file>
  kinds: gray8 (width 510, 2 frames, version 2, an empty block between the
  frames), multi12 (3 channels of 12 bits, version 1), five (5 channels),
  huge (version 2, a sparse first block over 4 GiB), flat (two dimensions,
  no time stamps), damaged, negative, truncated, missingframe, badversion,
  nochannels, notlif
Every kind with planes writes <file>.raw: frames x z x c x y x x voxels.
"""
import struct
import sys

import numpy as np


def xml_header(version, width, height, depth, channels, bits, frames, lengths=None, dims=3):
    lengths = lengths or ['1.162500e-004', '5.800000e-005', '2.000000e-005']
    chans = ''.join('<ChannelDescription DataType="0" Resolution="%d" BytesInc="0"/>' % bits
                    for _ in range(channels))
    sizes = [width, height, depth][:dims]
    dims_xml = ''.join('<DimensionDescription DimID="%d" NumberOfElements="%d" Length="%s" Unit="m"/>'
                       % (i + 1, n, lengths[i]) for i, n in enumerate(sizes))
    stamps = ''
    if frames:
        stamps = '<TimeStampList NumberOfTimeStamps="%d">%s</TimeStampList>' % (
            frames, ''.join('<TimeStamp HighInteger="1" LowInteger="%d"/>' % i for i in range(frames)))
    return ('<LMSDataContainerHeader Version="%d"><Element Name="image"><Data><Image>'
            '<ImageDescription><Channels>%s</Channels><Dimensions>%s</Dimensions></ImageDescription>'
            '%s</Image></Data><Memory Size="0" MemoryBlockID="MemBlock_1"/></Element>'
            '</LMSDataContainerHeader>' % (version, chans, dims_xml, stamps))


def container(xml, test=112):
    text = xml.encode('utf-16-le')
    return struct.pack('<iibi', test, 1 + 4 + len(text), 0x2A, len(xml)) + text


def block(version, data, ident='MemBlock_1', size=None):
    size = len(data) if size is None else size
    name = ident.encode('utf-16-le')
    head = struct.pack('<iib', 112, len(data) + 9, 0x2A)
    head += struct.pack('<I', size) if version == 1 else struct.pack('<q', size)
    return head + struct.pack('<bi', 0x2A, len(ident)) + name + data


def volume(rng, frames, depth, channels, height, width, dtype, top):
    return rng.integers(0, top, (frames, depth, channels, height, width), dtype=dtype)


def write(path, data, planes=None):
    with open(path, 'wb') as f:
        f.write(data)
    if planes is not None:
        planes.astype(planes.dtype.newbyteorder('<')).tofile(path + '.raw')


def main(kind, path):
    rng = np.random.default_rng(11)
    if kind == 'gray8':
        v = volume(rng, 2, 3, 1, 7, 510, np.uint8, 256)
        data = container(xml_header(2, 510, 7, 3, 1, 8, 2))
        data += block(2, v[0].tobytes(), 'MemBlock_1') + block(2, b'', 'MemBlock_empty')
        data += block(2, v[1].tobytes(), 'MemBlock_2')
        write(path, data, v)
    elif kind == 'multi12':
        v = volume(rng, 1, 4, 3, 5, 13, np.uint16, 4096)
        data = container(xml_header(1, 13, 5, 4, 3, 12, 0)) + block(1, v[0].astype('<u2').tobytes())
        write(path, data, v)
    elif kind == 'five':
        v = volume(rng, 1, 2, 5, 6, 9, np.uint8, 256)
        data = container(xml_header(2, 9, 6, 2, 5, 8, 1)) + block(2, v[0].tobytes())
        write(path, data, v)
    elif kind == 'huge':
        # Frame 0's block is 5 GiB of which only the first plane is written;
        # the file is sparse. Frame 1 follows it.
        width, height, depth = 64, 32, 2
        v = volume(rng, 2, depth, 1, height, width, np.uint8, 256)
        big = 5 << 30
        with open(path, 'wb') as f:
            f.write(container(xml_header(2, width, height, depth, 1, 8, 2)))
            head = block(2, b'', 'MemBlock_big', size=big)
            f.write(head)
            start = f.tell()
            f.write(v[0, :1].tobytes())
            f.seek(start + big)
            f.write(block(2, v[1].tobytes(), 'MemBlock_2'))
        v[0, 1:] = 0  # unwritten bytes of a sparse file read as zero
        v.tofile(path + '.raw')
    elif kind == 'flat':
        v = volume(rng, 1, 1, 1, 4, 6, np.uint8, 256)
        data = container(xml_header(2, 6, 4, 1, 1, 8, 0, lengths=['3e-5', '2e-5'], dims=2)) + block(2, v[0].tobytes())
        write(path, data, v)
    elif kind == 'damaged':
        # A block head whose identifier length is negative: a walk that trusts
        # it would step back into the header.
        v = volume(rng, 1, 1, 1, 4, 6, np.uint8, 256)
        good = block(2, v[0].tobytes())
        bad = struct.pack('<iibqbi', 112, 0, 0x2A, 0, 0x2A, -30)
        write(path, container(xml_header(2, 6, 4, 1, 1, 8, 2)) + good + bad)
    elif kind == 'negative':
        bad = struct.pack('<iibqbi', 112, 0, 0x2A, -64, 0x2A, 0)
        write(path, container(xml_header(2, 6, 4, 1, 1, 8, 1)) + bad + b'\0' * 64)
    elif kind == 'truncated':
        v = volume(rng, 1, 2, 1, 16, 16, np.uint8, 256)
        data = container(xml_header(2, 16, 16, 2, 1, 8, 1)) + block(2, v[0].tobytes())
        write(path, data[:len(data) - 100])
    elif kind == 'missingframe':
        v = volume(rng, 2, 1, 1, 4, 6, np.uint8, 256)
        data = container(xml_header(2, 6, 4, 1, 1, 8, 3))
        data += block(2, v[0].tobytes()) + block(2, v[1].tobytes())
        write(path, data, v)
    elif kind == 'badversion':
        write(path, container(xml_header(3, 6, 4, 1, 1, 8, 1)) + block(2, bytes(24)))
    elif kind == 'nochannels':
        write(path, container(xml_header(2, 6, 4, 1, 0, 8, 1)) + block(2, bytes(24)))
    elif kind == 'notlif':
        write(path, b'\x89PNG\r\n\x1a\n' + bytes(range(256)) * 4)
    else:
        sys.exit('unknown kind ' + kind)


main(sys.argv[1], sys.argv[2])
