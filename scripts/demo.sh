#!/usr/bin/env bash
# The main job: installs what is missing, builds, and opens a real volume with
# the library. Without an argument it uses the stent CT scan that Debian's
# python3-imageio ships (written as a 16-bit TIFF stack); with one it opens the
# user's own TIFF file or folder of TIFF files.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VX_BUILD_DIR:-$root/build}"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" --target voxenta_info

out="${VX_DEMO_DIR:-$root/build/demo}"
mkdir -p "$out"
source_path="${1:-}"
if [ -z "$source_path" ]; then
  source_path="$out/stent.tif"
  if [ ! -f "$source_path" ]; then
    /usr/bin/python3 - "$source_path" <<'PY'
import sys, numpy as np, tifffile, imageio, os
volume = np.load(os.path.join(os.path.dirname(imageio.__file__), "resources/images/stent.npz"))["arr_0"]
volume = volume.clip(0, 65535).astype(np.uint16)
tifffile.imwrite(sys.argv[1], volume)
print(f"wrote {sys.argv[1]}: {volume.shape[2]} x {volume.shape[1]} x {volume.shape[0]} uint16")
PY
  fi
fi
"$build/examples/voxenta_info" "$source_path" --export-plane 64 "$out/plane64.raster"
