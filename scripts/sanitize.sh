#!/usr/bin/env bash
# Builds with a sanitizer into build-<kind>/ and runs the tests labelled
# "sanitize" (concurrent and hostile-input tests).  Usage: scripts/sanitize.sh [thread|address]
set -euo pipefail
kind="${1:-thread}"
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
export VX_BUILD_DIR="$root/build-$kind"
VX_CMAKE_ARGS="-DVOXENTA_SANITIZE=$kind -DVOXENTA_BUILD_BENCH=OFF" bash "$root/scripts/build.sh"
cd "$VX_BUILD_DIR"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
# UBSan only prints by default; a report must fail the test.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1 print_stacktrace=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp}"
ctest --output-on-failure --parallel "${VX_JOBS:-$(nproc)}" -L sanitize
