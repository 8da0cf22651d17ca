#!/usr/bin/env bash
# Configures and builds into build/ (or $VX_BUILD_DIR). Extra arguments go to cmake --build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VX_BUILD_DIR:-$root/build}"
# Paths inside the tree count relative for ccache, so another clone of the
# tree reuses what this one compiled.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE="${VX_BUILD_TYPE:-RelWithDebInfo}" ${VX_CMAKE_ARGS:-}
fi
cmake --build "$build" --parallel "${VX_JOBS:-$(nproc)}" "$@"
