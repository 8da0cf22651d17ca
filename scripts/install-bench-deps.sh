#!/usr/bin/env bash
# The yardsticks the benchmarks in bench/ compare against (see ../shared/bench):
# heavier than the build needs, so kept apart from install-deps.sh, whose
# check and retries (a dpkg lock held by another install) they share.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
# VTK: ray casting, collision and mesh creation; zarr and numcodecs: the zarr
# stores; pandas: the table readers.
bash "$root/scripts/install-deps.sh" python3-vtk9 python3-zarr python3-numcodecs python3-pandas
