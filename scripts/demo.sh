#!/usr/bin/env bash
# The main job: installs what is missing, builds, converts a volume into a
# project, prints its summary, meshes its bright voxels into a stored surface
# mesh and draws it with the mesh off-screen into a PNG.
#
#   scripts/demo.sh [SOURCE [OUTPUT_DIR [DRAW OPTIONS...]]]
#
# Without SOURCE (or with an empty one) it converts the stent CT scan that Debian's python3-imageio
# ships (256 x 128 x 128, int16), written first as a 16-bit TIFF stack; with
# one it converts the user's own TIFF file, folder of images, or any file a
# reader opens. Without OUTPUT_DIR the project goes to a folder under the
# user's documents folder. The line "project: PATH" names the project file;
# the lines "mesh: NAME" and "triangles: N" the surface mesh made from the
# voxels above the middle of the coarsest block's range (`voxenta_convert
# mesh`); the last line, "picture: PATH", the maximum-intensity picture of it
# with the mesh (a PNG beside the project, drawn through the application on a
# headless context; options after OUTPUT_DIR go to `voxenta_convert draw`).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VX_BUILD_DIR:-$root/build}"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" --target voxenta_convert

home="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
documents="${XDG_DOCUMENTS_DIR:-}"
if [ -z "$documents" ] && command -v xdg-user-dir >/dev/null 2>&1; then
  documents="$(xdg-user-dir DOCUMENTS 2>/dev/null || true)"
fi
if [ -z "$documents" ] || [ "$documents" = "$home" ]; then documents="$home/Documents"; fi

source_path="${1:-}"
out="${2:-}"
if [ -z "$out" ]; then
  out="$documents/Voxenta/demo"
  echo "output folder: $out"
fi
mkdir -p "$out"

if [ -z "$source_path" ]; then
  source_path="$out/stent-tiff"
  if [ ! -f "$source_path/stent_0127.tif" ]; then
    /usr/bin/python3 - "$source_path" <<'PY'
import os, sys
import imageio, numpy as np, tifffile
folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
volume = np.load(os.path.join(os.path.dirname(imageio.__file__), "resources/images/stent.npz"))["arr_0"]
volume = volume.clip(0, 65535).astype(np.uint16)
for z, plane in enumerate(volume):
    tifffile.imwrite(os.path.join(folder, "stent_%04d.tif" % z), plane)
print(f"wrote {folder}: {volume.shape[2]} x {volume.shape[1]} x {volume.shape[0]} uint16 TIFF stack")
PY
  fi
fi
name_args=()
if [ -z "${1:-}" ]; then name_args=(--name stent); fi
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
"$build/examples/voxenta_convert" convert "$source_path" "$out" "${name_args[@]}" | tee "$log"
project="$(sed -n 's/^project: //p' "$log" | tail -n 1)"
"$build/examples/voxenta_convert" mesh "$project"
"$build/examples/voxenta_convert" draw "$project" "$out/$(basename "$project" .vxg).png" "${@:3}"
