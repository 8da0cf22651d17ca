#!/usr/bin/env bash
# The yardsticks the benchmarks in bench/ compare against, and the tools that
# make their inputs (see ../shared/bench for the peers' scripts): heavier than
# the build needs, so kept apart from install-deps.sh, whose check and retries
# (a dpkg lock held by another install) they share. Safe to run again: does
# nothing when all are present. Every benchmark checks its own list at start
# (vxbench::HaveYardsticks) and names what is missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
YARDSTICKS=(
  # Python peers and fixture scripts, run with /usr/bin/python3
  python3-numpy python3-scipy python3-imageio python3-tifffile python3-pil
  # VTK: ray casting, collision, marching cubes, mesh creation, cutting and simplifying
  python3-vtk9 python3-skimage
  # zarr with LZ4: the conversion's peer
  python3-zarr python3-numcodecs
  # pandas: SWC tables; networkx: tracing; gemmi and Biopython: PDB and mmCIF files
  python3-pandas python3-networkx python3-gemmi python3-biopython
  # h5py: Imaris files; lz4: MouseLight frames; pydicom: DICOM series; meshio: model files
  python3-h5py python3-lz4 python3-pydicom python3-meshio
  # the cloud stand-in signs with botocore
  python3-botocore
  # programs: the virtual X server for VTK, model converters, DICOM peers, the
  # command-line lz4, zip, curl and ffmpeg, and the speech tools
  xvfb xauth assimp-utils occt-draw dcmtk lz4 zip unzip curl ffmpeg espeak-ng sox pocketsphinx
)
bash "$root/scripts/install-deps.sh" "${YARDSTICKS[@]}"
