#!/usr/bin/env python3
"""Writes licenses.json, the list of libraries the program uses with their
licence texts, for the About box (packed into data.qx by the build).

The licence text of each library is its Debian package's copyright file on the
build machine (/usr/share/doc/<package>/copyright). A very large file (Boost
lists every source file) keeps only its header and its stand-alone licence
paragraphs. Usage: make-licenses.py OUTPUT
"""
import glob
import json
import os
import sys

# Name, web address, Debian package (a glob), in the order the About box lists them.
LIBRARIES = [
    ("Boost.Locale", "https://www.boost.org/", "libboost-locale1.*"),
    ("c-blosc", "https://www.blosc.org/", "libblosc1"),
    ("DCMTK", "https://dicom.offis.de/dcmtk", "libdcmtk[0-9]*"),
    ("DejaVu fonts", "https://dejavu-fonts.github.io/", "fonts-dejavu-core"),
    ("FreeType", "https://freetype.org/", "libfreetype6"),
    ("GLFW", "https://www.glfw.org/", "libglfw3"),
    ("GLM", "https://github.com/g-truc/glm", "libglm-dev"),
    ("HDF5", "https://www.hdfgroup.org/solutions/hdf5/", "libhdf5-[0-9]*"),
    ("ICU", "https://icu.unicode.org/", "libicu[0-9]*"),
    ("ITK", "https://itk.org/", "libinsighttoolkit5.[0-9]*"),
    ("JsonCpp", "https://github.com/open-source-parsers/jsoncpp", "libjsoncpp[0-9]*"),
    ("LevelDB", "https://github.com/google/leveldb", "libleveldb1d"),
    ("libcurl", "https://curl.se/", "libcurl4"),
    ("libepoxy", "https://github.com/anholt/libepoxy", "libepoxy0"),
    ("libjpeg-turbo", "https://libjpeg-turbo.org/", "libjpeg62-turbo"),
    ("libpng", "http://www.libpng.org/pub/png/libpng.html", "libpng16-16"),
    ("libtiff", "https://libtiff.gitlab.io/libtiff/", "libtiff[0-9]*"),
    ("LZ4", "https://lz4.org/", "liblz4-1"),
    ("OpenJPEG", "https://www.openjpeg.org/", "libopenjp2-7"),
    ("OpenSSL", "https://www.openssl.org/", "libssl3"),
    ("pugixml", "https://pugixml.org/", "libpugixml1v5"),
    ("Snappy", "https://github.com/google/snappy", "libsnappy1v5"),
    ("UTF8-CPP", "https://github.com/nemtrif/utfcpp", "libutfcpp-dev"),
    ("xxHash", "https://xxhash.com/", "libxxhash0"),
    ("zlib", "https://zlib.net/", "zlib1g"),
]

LARGE = 100 * 1024


def shorten(text):
    paragraphs = text.split("\n\n")
    kept = paragraphs[:1] + [p for p in paragraphs[1:] if p.startswith("License:")]
    return "\n\n".join(kept)


def licence_text(package):
    for folder in sorted(glob.glob(os.path.join("/usr/share/doc", package))):
        path = os.path.join(folder, "copyright")
        if os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace") as handle:
                text = handle.read()
            return shorten(text) if len(text) > LARGE else text
    return None


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make-licenses.py OUTPUT")
    entries = []
    for name, website, package in LIBRARIES:
        text = licence_text(package)
        if text is None:
            text = "The licence text was not available when this program was built; see " + website + "."
        entries.append({"name": name, "license": text, "website": website})
    document = {"version": "1", "revisionDate": "2024-06-01", "VoxentaLibs": entries}
    temporary = sys.argv[1] + ".tmp"
    with open(temporary, "w", encoding="utf-8") as out:
        json.dump(document, out, indent=1, ensure_ascii=False)
        out.write("\n")
    os.replace(temporary, sys.argv[1])


if __name__ == "__main__":
    main()
