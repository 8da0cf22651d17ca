#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need, or
# only the packages named as arguments (scripts/install-fuzz-deps.sh).
# Safe to run again: does nothing when all packages are present.
set -euo pipefail

PACKAGES=(
  # build and test tools
  cmake g++ ninja-build ccache pkg-config libgtest-dev libgmock-dev libbenchmark-dev pngcheck
  # foundation libraries
  zlib1g-dev liblz4-dev lz4 libxxhash-dev libutfcpp-dev libglm-dev libeigen3-dev libboost-dev
  libboost-filesystem-dev libboost-locale-dev libpugixml-dev libjsoncpp-dev libcurl4-openssl-dev libssl-dev libblosc-dev
  # project metadata database
  libleveldb-dev libsnappy-dev
  # notebook import
  libsqlite3-dev sqlite3
  # volume formats
  libtiff-dev libtiff-tools libpng-dev libjpeg-dev libjpeg-turbo-progs
  libdcmtk-dev dcmtk libopenjp2-7-dev libopenjp2-tools
  libhdf5-dev hdf5-tools
  # image registration: ITK reads and writes the series, elastix registers them
  libinsighttoolkit5-dev elastix
  # ray and point queries against triangle meshes
  libembree-dev
  # model files read into surface meshes (OBJ, GLB, FBX, STEP)
  libtinyobjloader-dev libtinygltf-dev nlohmann-json3-dev libassimp-dev
  libocct-data-exchange-dev libocct-modeling-algorithms-dev
  # fonts: FreeType, and the DejaVu fonts packed into data.qx (the tests load them too)
  libfreetype-dev fonts-dejavu-core fonts-dejavu-extra
  # OpenGL: loader and Mesa's software renderer through headless EGL
  libepoxy-dev libegl-dev libegl-mesa0 libgl1-mesa-dri libgl-dev
  # the application window: GLFW on X11
  libglfw3-dev libx11-dev libxrandr-dev libimgui-dev
  # the Python module: SWIG generates it, against CPython's and numpy's headers
  swig python3-dev python3-numpy
  # test oracles, run with /usr/bin/python3
  python3 python3-numpy python3-lz4 python3-tifffile python3-xxhash python3-pil python3-imageio
  python3-plyvel python3-blosc python3-pydicom python3-h5py python3-scipy python3-skimage
  python3-freetype python3-fonttools python3-networkx python3-jsonschema
  # the cloud stand-in checks request signatures with botocore's own signer
  python3-botocore
  # CIF files written and read independently of our reader
  python3-gemmi
  # the binary delta tests print xdelta3's patch sizes beside ours
  xdelta3
  # model files written and read independently: assimp's tool, OpenCASCADE's DRAWEXE, meshio
  assimp-utils occt-draw libocct-draw-dev python3-meshio
  # NEURON, which loads exported HOC files in the trace tests
  python3-neuron
  # PDB files written and read independently of the molecule reader
  python3-gemmi python3-biopython
  # a virtual X server for tests and benchmarks that need a window, and the
  # tools the window tests look at it with
  xvfb xauth x11-utils python3-xlib xdotool
  libxml2-utils zip unzip coreutils
  # ImageMagick's identify reads the written cube map faces back
  imagemagick
  # every locale, so tests can show that text formats do not follow the user's locale
  locales-all
  # the local message socket: NNG, and nngcat to talk to it from tests
  libnng-dev nng-utils
  # HTTP tests: certificates for the HTTPS server, curl as a cross-check
  openssl curl
  # audio devices (OpenAL Soft, whose null back end the tests use), and
  # openal-info, whose device lists the tests compare
  libopenal-dev openal-info
  # MP3 voice notes and MP4 films through FFmpeg; ffmpeg's ffprobe and mpg123 read them back in the tests
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev libx264-dev ffmpeg mpg123
  # voice commands: the decoder and its English model; the tests speak with
  # espeak-ng, resample with sox and decode the same files with the peer tools
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us
  espeak-ng sox pocketsphinx sphinxbase-utils
)

[ $# -gt 0 ] && PACKAGES=("$@")
# One query for all: a query per package takes seconds on a busy machine.
installed=" $(dpkg-query -W -f='${Package}:${Status}\n' "${PACKAGES[@]}" 2>/dev/null |
  sed -n 's/:install ok installed$//p' | tr '\n' ' ' || true) "
missing=()
for p in "${PACKAGES[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
for attempt in 1 2 3 4 5; do
  if $SUDO apt-get update -q && $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"; then
    exit 0
  fi
  echo "install-deps: attempt $attempt failed, retrying" >&2
  sleep $((attempt * 5))
done
echo "install-deps: could not install ${missing[*]}" >&2
exit 1
