"""Writes the DICOM fixtures of the reader tests into a folder with pydicom
and numpy (JPEG files through DCMTK's dcmcjpeg, JPEG 2000 through OpenJPEG's
opj_compress), and the planes the reader must deliver as raw bytes
(<name>.raw: z, y, x, channel order, rows unpadded, native byte order).
Compressed planes are what dcmdjpeg / opj_decompress give. dcmdump confirms
the transfer syntax and image attributes of every fixture.

usage: dicom_fixtures.py <folder>
       dicom_fixtures.py --study <folder> <patient ID> <study UID> <count> [<size>]
       dicom_fixtures.py --studies <folder> <table>
The second form writes only the instances of one study for a PACS (see study()),
the third small instances of many studies (see studies()).
"""
import os
import random
import subprocess
import sys

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.uid import (ExplicitVRBigEndian, ExplicitVRLittleEndian, ImplicitVRLittleEndian,
                         JPEG2000Lossless, generate_uid)



def study(folder, patient, study_uid, count, size):
    """CT and MR instances in turn, one series each, random 16-bit pixels of
    size x size; instances.txt lists "<modality> <SOP Instance UID> <file>"."""
    os.makedirs(folder, exist_ok=True)
    gen = np.random.default_rng(int(count) * 31 + size)
    lines = []
    for i in range(count):
        modality, sop_class = [('CT', '1.2.840.10008.5.1.4.1.1.2'), ('MR', '1.2.840.10008.5.1.4.1.1.4')][i % 2]
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = sop_class
        meta.MediaStorageSOPInstanceUID = generate_uid()
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        ds = Dataset()
        ds.file_meta = meta
        ds.is_little_endian = True
        ds.is_implicit_VR = False
        ds.SOPClassUID = sop_class
        ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
        ds.PatientName = 'Test^' + patient
        ds.PatientID = patient
        ds.StudyInstanceUID = study_uid
        ds.StudyID = '1'
        ds.StudyDate = '20260101'
        ds.SeriesInstanceUID = study_uid + '.%d' % (i % 2 + 1)
        ds.SeriesNumber = i % 2 + 1
        ds.Modality = modality
        ds.InstanceNumber = i + 1
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = 'MONOCHROME2'
        ds.Rows = ds.Columns = size
        ds.BitsAllocated = ds.BitsStored = 16
        ds.HighBit = 15
        ds.PixelRepresentation = 0
        ds.PixelData = gen.integers(0, 65536, (size, size), dtype=np.uint16).astype('<u2').tobytes()
        ds['PixelData'].VR = 'OW'
        name = os.path.join(folder, '%s%04d.dcm' % (modality, i))
        ds.save_as(name, write_like_original=False)
        lines.append('%s %s %s\n' % (modality, ds.SOPInstanceUID, name))
    with open(os.path.join(folder, 'instances.txt'), 'w') as f:
        f.writelines(lines)


def studies(folder, table):
    """One 2 x 2 instance per modality of each study in the table, a text file
    with one study a line: patient ID, patient's name, study date, Study
    Instance UID, study description, modalities (comma-separated), split by
    tabs; each value is written as its bytes (ISO_IR 192). SR instances are
    Basic Text SR without pixels. instances.txt as for study()."""
    os.makedirs(folder, exist_ok=True)
    lines = []
    with open(table, encoding='utf-8') as f:
        rows = [line.rstrip('\n').split('\t') for line in f if line.strip()]
    for n, (patient, name, date, study_uid, description, modalities) in enumerate(rows):
        for m, modality in enumerate(modalities.split(',')):
            sr = modality == 'SR'
            sop_class = '1.2.840.10008.5.1.4.1.1.88.11' if sr else '1.2.840.10008.5.1.4.1.1.2'
            meta = FileMetaDataset()
            meta.MediaStorageSOPClassUID = sop_class
            meta.MediaStorageSOPInstanceUID = '%s.%d.1' % (study_uid, m + 1)
            meta.TransferSyntaxUID = ExplicitVRLittleEndian
            ds = Dataset()
            ds.file_meta = meta
            ds.is_little_endian = True
            ds.is_implicit_VR = False
            ds.SpecificCharacterSet = 'ISO_IR 192'
            ds.SOPClassUID = sop_class
            ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
            ds.PatientName = name
            ds.PatientID = patient
            ds.StudyInstanceUID = study_uid
            ds.StudyID = str(n + 1)
            ds.StudyDate = date
            if description:
                ds.StudyDescription = description
            ds.SeriesInstanceUID = '%s.%d' % (study_uid, m + 1)
            ds.SeriesNumber = m + 1
            ds.Modality = modality
            ds.InstanceNumber = 1
            if not sr:
                ds.SamplesPerPixel = 1
                ds.PhotometricInterpretation = 'MONOCHROME2'
                ds.Rows = ds.Columns = 2
                ds.BitsAllocated = ds.BitsStored = 16
                ds.HighBit = 15
                ds.PixelRepresentation = 0
                ds.PixelData = bytes(8)
                ds['PixelData'].VR = 'OW'
            file = os.path.join(folder, 'S%05d_%s%d.dcm' % (n, modality, m))
            ds.save_as(file, write_like_original=False)
            lines.append('%s %s %s\n' % (modality, ds.SOPInstanceUID, file))
    with open(os.path.join(folder, 'instances.txt'), 'w') as f:
        f.writelines(lines)


if len(sys.argv) > 1 and sys.argv[1] == '--studies':
    studies(sys.argv[2], sys.argv[3])
    sys.exit(0)
if len(sys.argv) > 1 and sys.argv[1] == '--study':
    study(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]) if len(sys.argv) > 6 else 16)
    sys.exit(0)

out = sys.argv[1]
rng = np.random.default_rng(777)
random.seed(5)
STUDY = generate_uid()
F12 = np.float32(65535.0 / 4095.0)


def path(*parts):
    return os.path.join(out, *parts)


def dataset(rows, cols, bits_stored, signed=False, spp=1, frames=None, series=1, instance=None,
            position=None, location=None, allocated=None, syntax=ExplicitVRLittleEndian,
            study_id='S1', desc='series'):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.7'
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = syntax
    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian = syntax != ExplicitVRBigEndian
    ds.is_implicit_VR = syntax == ImplicitVRLittleEndian
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = 'OT'
    ds.StudyInstanceUID = STUDY
    ds.SeriesInstanceUID = generate_uid(entropy_srcs=[STUDY, str(series)])
    ds.StudyID = study_id
    ds.SeriesNumber = series
    ds.SeriesDescription = desc
    if instance is not None:
        ds.InstanceNumber = instance
    if position is not None:
        ds.ImagePositionPatient = [0.0, 0.0, position]
    if location is not None:
        ds.SliceLocation = location
    ds.PixelSpacing = [0.5, 0.25]
    ds.SliceThickness = 2.0
    ds.SamplesPerPixel = spp
    ds.PhotometricInterpretation = 'MONOCHROME2' if spp == 1 else 'RGB'
    if spp == 3:
        ds.PlanarConfiguration = 0
    ds.Rows = rows
    ds.Columns = cols
    if frames is not None:
        ds.NumberOfFrames = frames
    ds.BitsAllocated = allocated or (8 if bits_stored <= 8 else 16)
    ds.BitsStored = bits_stored
    ds.HighBit = bits_stored - 1
    ds.PixelRepresentation = 1 if signed else 0
    ds.WindowCenter = 40
    ds.WindowWidth = 400
    return ds


def save(ds, f, pixels):
    ds.PixelData = pixels
    ds['PixelData'].VR = 'OW' if ds.BitsAllocated > 8 else 'OB'
    ds.save_as(f, write_like_original=False)


def expect(name, planes):
    np.ascontiguousarray(np.stack(planes)).tofile(path(name + '.raw'))


def dump_has(f, *texts):
    """dcmdump must show every text."""
    dump = subprocess.run(['dcmdump', '-q', '-Un', f], check=True, capture_output=True, text=True).stdout
    for t in texts:
        if t not in dump:
            sys.exit('dcmdump of %s lacks %r:\n%s' % (f, t, dump))


def series16(name, syntax, count=4, rows=17, cols=33, endian='<'):
    os.makedirs(path(name), exist_ok=True)
    planes = []
    for i in range(count):
        a = rng.integers(0, 65536, (rows, cols), dtype=np.uint16)
        ds = dataset(rows, cols, 16, instance=i + 1, position=float(i) * 2.0, location=10.0 + 2.5 * i,
                     syntax=syntax)
        f = path(name, 'im%02d.dcm' % i)
        save(ds, f, a.astype(endian + 'u2').tobytes())
        back = pydicom.dcmread(f).pixel_array
        assert np.array_equal(back, a), name
        dump_has(f, syntax, '(0028,0101) US 16')
        planes.append(a)
    expect(name, planes)


series16('implicit', ImplicitVRLittleEndian)
series16('explicit', ExplicitVRLittleEndian)
series16('bigendian', ExplicitVRBigEndian, endian='>')

# Signed 16-bit: every slice holds -100 at (0, 0) and a different minimum.
os.makedirs(path('signed'), exist_ok=True)
planes = []
for i in range(3):
    a = rng.integers(-1000 * (i + 1), 3000, (9, 10), dtype=np.int16)
    a[0, 0] = -100
    ds = dataset(9, 10, 16, signed=True, instance=i + 1, position=float(i))
    ds.RescaleIntercept = -1024
    ds.RescaleSlope = 1
    f = path('signed', 'im%d.dcm' % i)
    save(ds, f, a.astype('<i2').tobytes())
    dump_has(f, '(0028,0103) US 1')
    planes.append((a.astype(np.int32) + 32768).astype(np.uint16))
expect('signed', planes)

# Stored depths below 16 in 16-bit words are widened to 16 bits.
for bits in (10, 12, 14):
    name = 'bits%d' % bits
    os.makedirs(path(name), exist_ok=True)
    factor = np.float32(65535.0 / ((1 << bits) - 1)) if bits < 16 else np.float32(1)
    planes = []
    for i in range(2):
        a = rng.integers(0, 1 << bits, (6, 7), dtype=np.uint16)
        a[0, :3] = [0, 1, (1 << bits) - 1]
        ds = dataset(6, 7, bits, instance=i + 1, position=float(i))
        f = path(name, 'im%d.dcm' % i)
        save(ds, f, a.astype('<u2').tobytes())
        dump_has(f, '(0028,0101) US %d' % bits)
        planes.append((a.astype(np.float32) * factor).astype(np.uint16))
    expect(name, planes)

# One file of 40 frames.
frames = rng.integers(0, 256, (40, 5, 6), dtype=np.uint8)
ds = dataset(5, 6, 8, frames=40, instance=1)
save(ds, path('multiframe.dcm'), frames.tobytes())
dump_has(path('multiframe.dcm'), '(0028,0008) IS [40]')
expect('multiframe', list(frames))

# Instance numbers in another order than the names, no positions.
os.makedirs(path('shuffled'), exist_ok=True)
order = list(range(1, 7))
random.shuffle(order)
planes = {}
for i, instance in enumerate(order):
    a = rng.integers(0, 256, (4, 5), dtype=np.uint8)
    ds = dataset(4, 5, 8, instance=instance)
    save(ds, path('shuffled', 'f%d.dcm' % i), a.tobytes())
    planes[instance] = a
expect('shuffled', [planes[k] for k in sorted(planes)])

# Two series in one folder; series 2 files interleaved by name.
os.makedirs(path('twoseries'), exist_ok=True)
for i in range(5):
    series = 1 if i % 2 == 0 else 2
    ds = dataset(4, 4, 8, series=series, instance=10 - i, desc='first' if series == 1 else 'second')
    save(ds, path('twoseries', 'x%d.dcm' % i), bytes(16))
ds = dataset(4, 4, 8, series=3, instance=1, study_id='OTHER', desc='other study')
save(ds, path('twoseries', 'x9.dcm'), bytes(16))
open(path('twoseries', 'notes.dcm'), 'w').write('not a DICOM file\n' * 20)

# Odd-sized 8-bit image: pydicom pads the value to an even length.
a = rng.integers(1, 256, (5, 7), dtype=np.uint8)
ds = dataset(5, 7, 8, instance=1)
save(ds, path('odd8.dcm'), a.tobytes())
expect('odd8', [a])
# Pixel data longer than the image, then trailing padding to the end of the file.
a = rng.integers(0, 65536, (6, 9), dtype=np.uint16)
ds = dataset(6, 9, 16, instance=1)
ds.PixelData = a.astype('<u2').tobytes() + b'\xee' * 10
ds['PixelData'].VR = 'OW'
ds.add_new(0xFFFCFFFC, 'OB', b'\x77' * 300)
ds.save_as(path('trailing.dcm'), write_like_original=False)
expect('trailing', [a])

# JPEG baseline (8-bit) and lossless (16-bit) by dcmcjpeg; dcmdjpeg's output is expected.
for name, bits, option, uid in [('jpegbaseline', 8, '+eb', '1.2.840.10008.1.2.4.50'),
                                ('jpeglossless', 16, '+e1', '1.2.840.10008.1.2.4.70')]:
    os.makedirs(path(name), exist_ok=True)
    planes = []
    for i in range(2):
        y, x = np.mgrid[0:24, 0:31]
        a = (x * 7 + y * 5 + i * 11 + rng.integers(0, 9, (24, 31))).astype(np.uint16 if bits == 16 else np.uint8)
        if bits == 16:
            a *= 97
        ds = dataset(24, 31, bits, instance=i + 1, position=float(i))
        plain = path(name, 'plain%d.dcm' % i)
        save(ds, plain, a.astype('<u%d' % (bits // 8)).tobytes())
        f = path(name, 'im%d.dcm' % i)
        subprocess.run(['dcmcjpeg', option, plain, f], check=True)
        os.remove(plain)
        dump_has(f, uid)
        dec = path(name + '_dec%d.dcm' % i)
        subprocess.run(['dcmdjpeg', f, dec], check=True)
        planes.append(pydicom.dcmread(dec).pixel_array.astype('=u%d' % (bits // 8)))
        os.remove(dec)
    expect(name, planes)


# JPEG 2000 by opj_compress, wrapped by pydicom; opj_decompress's output is expected.
def j2k(name, bits, signed, declared=(19, 23), count=2):
    os.makedirs(path(name), exist_ok=True)
    planes = []
    for i in range(count):
        lo, hi = (-(1 << (bits - 1)), 1 << (bits - 1)) if signed else (0, 1 << bits)
        a = rng.integers(lo, hi, (19, 23), dtype=np.int32)
        a[0, :2] = [lo, hi - 1]
        raw = path(name, 'in%d.rawl' % i)
        a.astype('<i2' if signed else '<u2').tofile(raw)
        code = path(name, 'in%d.j2k' % i)
        subprocess.run(['opj_compress', '-i', raw, '-o', code, '-F',
                        '23,19,1,%d,%s' % (bits, 's' if signed else 'u'), '-n', '3'], check=True, capture_output=True)
        dec = path(name, 'dec%d.rawl' % i)
        subprocess.run(['opj_decompress', '-i', code, '-o', dec], check=True, capture_output=True)
        d = np.fromfile(dec, '<i2' if signed else '<u2').reshape(19, 23).astype(np.int64)
        ds = dataset(*declared, bits, signed=signed, instance=i + 1, position=float(i), syntax=JPEG2000Lossless)
        ds.PixelData = encapsulate([open(code, 'rb').read()])
        ds['PixelData'].VR = 'OB'
        f = path(name, 'im%d.dcm' % i)
        ds.save_as(f, write_like_original=False)
        for tmp in (raw, code, dec):
            os.remove(tmp)
        dump_has(f, JPEG2000Lossless, '(0028,0101) US %d' % bits)
        offset = (1 << (bits - 1)) if signed else 0
        factor = np.float32(1) if bits in (8, 16) else np.float32(65535.0 / ((1 << bits) - 1))
        planes.append(((d + offset).astype(np.float32) * factor).astype(np.uint16))
    expect(name, planes)


j2k('j2k16', 16, False)
j2k('j2k12', 12, False)
j2k('j2ksigned', 16, True)
# Rows and columns that the code stream does not have.
j2k('j2kwrongsize', 16, False, declared=(19, 5000), count=1)
