#!/usr/bin/env bash
# What the fuzz targets in tests/fuzz/ need on top of the normal build: Debian's
# clang 14 with its libFuzzer and sanitizer runtimes. Kept apart from
# install-deps.sh: the normal build and test run use g++ only.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
PACKAGES=(clang-14 clang libfuzzer-14-dev libclang-rt-14-dev)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "install-fuzz-deps: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
for attempt in 1 2 3 4 5; do
  if $SUDO apt-get update -q && $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"; then
    exit 0
  fi
  echo "install-fuzz-deps: attempt $attempt failed, retrying" >&2
  sleep $((attempt * 5))
done
echo "install-fuzz-deps: could not install ${missing[*]}" >&2
exit 1
