#!/usr/bin/env bash
# What the fuzz targets in tests/fuzz/ need on top of the normal build: Debian's
# clang 14 with its libFuzzer and sanitizer runtimes. Kept apart from the
# normal list: the normal build and test run use g++ only.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/install-deps.sh" clang-14 clang libfuzzer-14-dev libclang-rt-14-dev
