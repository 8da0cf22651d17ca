"""Fixtures and checks of the image registration tests.

usage:
  registration.py series FOLDER DTYPE COUNT
      Writes COUNT series of 2-D TIFF slices (48 x 48 pixels, 24 slices) of
      one textured volume (random blobs), series k shifted by k * (3, -2, 1)
      voxels in x, y, z against series 0. Folder and file names hold blanks,
      quotes and leading dashes. Prints "k<TAB>path" per slice, in order.
  stretched TARGET SLICE... [-- TARGET SLICE...]...
      Each TARGET must be an unsigned 16-bit TIFF (tiffinfo) holding its
      slices' volume stretched to 0..65535 (signed 16-bit data shifted into
      the unsigned range first), within 1.
  aligned FIXED_TARGET MOVING_TARGET MOVING_SLICE...
      The normalised cross-correlation of the two targets, away from the
      edges the shift exposes, must be above 0.95, and that of the fixed
      target with the unregistered moving slices below 0.7.
  broken FOLDER
      Writes damaged series (a truncated slice, a text file named .tif, a
      slice of another size) and prints "name<TAB>k<TAB>path" per slice.
"""
import os
import subprocess
import sys

import numpy as np
import pydicom
import tifffile
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

SIZE = (24, 48, 48)  # z, y, x
SHIFT = (1, -2, 3)   # z, y, x
RANGES = {
    'uint8': (10, 240),
    'int8': (-100, 120),
    'uint16': (1000, 60000),
    'int16': (-20000, 25000),
    'float32': (-1.5, 3.0),
}


def blobs(shape, count, sigma, rng):
    z, y, x = np.indices(shape, dtype=np.float32)
    volume = np.zeros(shape, np.float32)
    for _ in range(count):
        c = rng.random(3) * np.array(shape)
        s = rng.uniform(0.6, 1.4) * sigma
        volume += rng.uniform(0.3, 1.0) * np.exp(-((z - c[0]) ** 2 + (y - c[1]) ** 2 + (x - c[2]) ** 2) / (2 * s * s))
    return volume


def volumes(dtype, count):
    margin = [abs(s) * (count - 1) + 1 for s in SHIFT]
    big = blobs(tuple(n + 2 * m for n, m in zip(SIZE, margin)), 150 * (count + 1), 2.0, np.random.default_rng(7))
    lo, hi = RANGES[dtype]
    big = lo + (big - big.min()) / (big.max() - big.min()) * (hi - lo)
    if np.dtype(dtype).kind != 'f':
        big = np.round(big)
    big = big.astype(dtype)
    out = []
    for k in range(count):
        # Series k shows the point p of series 0 at p - k * SHIFT.
        o = [m - k * s for m, s in zip(margin, SHIFT)]
        out.append(big[o[0]:o[0] + SIZE[0], o[1]:o[1] + SIZE[1], o[2]:o[2] + SIZE[2]])
    return out


def write_dicom(path, plane, z, series):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.7'
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = 'OT'
    ds.StudyInstanceUID = generate_uid(entropy_srcs=['study'])
    ds.SeriesInstanceUID = generate_uid(entropy_srcs=['series', str(series)])
    ds.InstanceNumber = z + 1
    ds.ImagePositionPatient = [0.0, 0.0, float(z)]
    ds.ImageOrientationPatient = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0]
    ds.PixelSpacing = [1.0, 1.0]
    ds.SliceThickness = 1.0
    ds.Rows, ds.Columns = plane.shape
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = 'MONOCHROME2'
    ds.BitsAllocated = ds.BitsStored = 16
    ds.HighBit = 15
    ds.PixelRepresentation = 1
    ds.private_block(0x0009, 'VOXENTA TEST', create=True).add_new(0x01, 'LO', 'private value')
    ds.PixelData = np.ascontiguousarray(plane, dtype='<i2').tobytes()
    ds.save_as(path, write_like_original=False)


def write_series(folder, dtype, count):
    dicom = dtype == 'dicom'
    for k, volume in enumerate(volumes('int16' if dicom else dtype, count)):
        sub = os.path.join(folder, "-series %d 'q\"" % k)
        os.makedirs(sub, exist_ok=True)
        for z, plane in enumerate(volume):
            path = os.path.join(sub, "-slice \"%02d' .%s" % (z, 'dcm' if dicom else 'tif'))
            if dicom:
                write_dicom(path, plane, z, k)
            else:
                tifffile.imwrite(path, plane, photometric='minisblack')
            print('%d\t%s' % (k, path))


def read_slices(paths):
    return np.stack([pydicom.dcmread(p).pixel_array if p.endswith('.dcm') else tifffile.imread(p) for p in paths])


def stretch(volume):
    if volume.dtype == np.int16:
        volume = (volume.astype(np.int32) + 32768).astype(np.uint16)
    v = volume.astype(np.float64)
    return (v - v.min()) * 65535.0 / (v.max() - v.min())


def check_unsigned16(path):
    info = subprocess.run(['tiffinfo', path], capture_output=True, text=True, check=True).stdout
    if 'Bits/Sample: 16' not in info:
        sys.exit('%s: not 16 bits per sample:\n%s' % (path, info))
    if 'Sample Format:' in info and 'Sample Format: unsigned integer' not in info:
        sys.exit('%s: not unsigned:\n%s' % (path, info))
    target = tifffile.imread(path)
    if target.dtype != np.uint16:
        sys.exit('%s: tifffile reads %s' % (path, target.dtype))
    return target


def ncc(a, b):
    a = a.astype(np.float64) - a.mean()
    b = b.astype(np.float64) - b.mean()
    return float((a * b).sum() / np.sqrt((a * a).sum() * (b * b).sum()))


def interior(volume):
    # Leaves out the slabs that the shift moves out of view, and a little more.
    m = [abs(s) + 2 for s in SHIFT]
    return volume[m[0]:-m[0], m[1]:-m[1], m[2]:-m[2]]


def main():
    command = sys.argv[1]
    if command == 'series':
        write_series(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif command == 'stretched':
        groups = [[]]
        for arg in sys.argv[2:]:
            if arg == '--':
                groups.append([])
            else:
                groups[-1].append(arg)
        failed = False
        for group in groups:
            target = check_unsigned16(group[0])
            expected = stretch(read_slices(group[1:]))
            if target.shape != expected.shape:
                print('%s: shape %s, expected %s' % (group[0], target.shape, expected.shape))
                failed = True
                continue
            diff = np.abs(target.astype(np.float64) - expected).max()
            print('%s: max difference %g, range %d..%d' % (group[0], diff, target.min(), target.max()))
            failed |= diff > 1.0
        if failed:
            sys.exit('differs from the stretched volume')
    elif command == 'aligned':
        fixed = check_unsigned16(sys.argv[2])
        moving = check_unsigned16(sys.argv[3])
        before = stretch(read_slices(sys.argv[4:]))
        after_ncc = ncc(interior(fixed), interior(moving))
        before_ncc = ncc(interior(fixed), interior(before))
        print('ncc before %.4f after %.4f' % (before_ncc, after_ncc))
        if not (after_ncc > 0.95 and before_ncc < 0.7):
            sys.exit('not aligned')
    elif command == 'broken':
        folder = sys.argv[2]
        plane = volumes('uint16', 1)[0][:3]
        for name in ['truncated', 'text', 'size']:
            sub = os.path.join(folder, name)
            os.makedirs(sub, exist_ok=True)
            for z in range(3):
                path = os.path.join(sub, '%d.tif' % z)
                tifffile.imwrite(path, plane[z] if (name != 'size' or z != 1) else plane[z][:20, :30],
                                 photometric='minisblack')
                print('%s\t%d\t%s' % (name, z, path))
        data = open(os.path.join(folder, 'truncated', '1.tif'), 'rb').read()
        open(os.path.join(folder, 'truncated', '1.tif'), 'wb').write(data[:len(data) // 3])
        open(os.path.join(folder, 'text', '2.tif'), 'w').write('not an image\n')
    else:
        sys.exit('unknown command ' + command)


main()
