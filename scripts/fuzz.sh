#!/usr/bin/env bash
# Runs one fuzz target of tests/fuzz/ (or "all", one after another) under
# libFuzzer with AddressSanitizer and UBSan.
#
#   scripts/fuzz.sh TARGET [SECONDS]     default 60 s; "scripts/fuzz.sh list" names the targets
#
# Builds with clang into build-fuzz/ (or $VX_FUZZ_BUILD_DIR), writes the seed
# inputs once (tests/fuzz/make_seeds.py), keeps the growing corpus in
# build-fuzz/fuzz-corpus/TARGET and what fails in build-fuzz/fuzz-artifacts/TARGET.
# Limits: 2 s per input, 2048 MB of memory, no single allocation above 2048 MB.
# The last line gives the executions, the coverage and the date; the exit
# status is not 0 when an input crashed, leaked, ran out of memory or time.
# Extra libFuzzer options may follow after "--".
#
# VX_FUZZ_KEEP_GOING=1 runs libFuzzer's fork mode: a failing input is kept in
# the artifacts folder and the search goes on (for long runs on a busy
# machine, where a time-out may only mean that the machine was busy: rerun
# the kept input alone to tell). VX_FUZZ_NO_BUILD=1 skips the build (for
# several runs at once after one build). VX_FUZZ_HDF5_IN_PROCESS=1 runs the
# hdf5 target's check and reader in the fuzzing process itself, without the
# helper process (much faster; libhdf5's own crashes then show as findings).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VX_FUZZ_BUILD_DIR:-$root/build-fuzz}"
target="${1:-}"
seconds="${2:-60}"
shift $(( $# > 2 ? 2 : $# ))
[ "${1:-}" = "--" ] && shift
extra=("$@")

targets() {
  for f in "$root"/tests/fuzz/*_fuzz.cpp; do basename "$f" _fuzz.cpp; done
}

if [ -z "$target" ]; then
  echo "usage: scripts/fuzz.sh TARGET|all|list [SECONDS] [-- libFuzzer options]" >&2
  exit 2
fi
if [ "$target" = "list" ]; then
  targets
  exit 0
fi

[ -n "${VX_FUZZ_NO_BUILD:-}" ] || bash "$root/scripts/install-fuzz-deps.sh"
if [ -z "${VX_FUZZ_NO_BUILD:-}" ] && [ ! -f "$build/CMakeCache.txt" ]; then
  generator=()
  command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVOXENTA_FUZZ=ON -DVOXENTA_BUILD_TESTS=OFF -DVOXENTA_BUILD_BENCH=OFF
fi

if [ "$target" = "all" ]; then
  [ -n "${VX_FUZZ_NO_BUILD:-}" ] || cmake --build "$build" --parallel "${VX_JOBS:-$(nproc)}"
  status=0
  for t in $(targets); do
    VX_FUZZ_NO_BUILD=1 bash "$0" "$t" "$seconds" -- "${extra[@]}" || status=1
  done
  exit $status
fi

if [ ! -f "$root/tests/fuzz/${target}_fuzz.cpp" ]; then
  echo "fuzz.sh: no target $target (scripts/fuzz.sh list)" >&2
  exit 2
fi
[ -n "${VX_FUZZ_NO_BUILD:-}" ] ||
  cmake --build "$build" --parallel "${VX_JOBS:-$(nproc)}" --target "fuzz_$target" voxenta-hdf5probe voxenta-stepimport

seeds="$build/fuzz-seeds/$target"
if [ ! -d "$seeds" ]; then
  # A folder of its own: runs started together write their seeds at once.
  mkdir -p "$build/fuzz-seeds"
  made="$(mktemp -d "$build/fuzz-seeds/.$target.XXXXXX")"
  /usr/bin/python3 "$root/tests/fuzz/make_seeds.py" "$made" "$target" >/dev/null
  mv "$made/$target" "$seeds"
  rm -rf "$made"
fi
corpus="$build/fuzz-corpus/$target"
artifacts="$build/fuzz-artifacts/$target"
log="$build/fuzz-logs/$target.log"
mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"

# Inputs as large as the largest seed, at least 4 KiB.
max_len=$(find "$seeds" "$corpus" -type f -printf '%s\n' | sort -n | tail -1)
max_len=$(( ${max_len:-0} > 4096 ? max_len : 4096 ))

mode=()
# The HDF5 check runs in a helper process for every input; the normal
# build's helper (the same code without sanitizers) is much faster.
plain_probe="${VX_BUILD_DIR:-$root/build}/sources/voxenta-hdf5probe"
[ "$target" = hdf5 ] && [ -x "$plain_probe" ] && export VX_FUZZ_HDF5_PROBE="$plain_probe"
leaks=1
case "$target" in
  # The GL driver keeps allocations from input to input: a leak check after
  # each input would scan its whole heap every time. Leaks still show at exit.
  pvr|palettes) mode+=(-detect_leaks=0) ;;
  # OpenCASCADE keeps allocations of its own until exit: every job of a
  # keep-going run would end as a leak.
  step) mode+=(-detect_leaks=0); leaks=0 ;;
esac
[ -n "${VX_FUZZ_KEEP_GOING:-}" ] && mode+=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
before=$(find "$artifacts" -type f | wc -l)
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=$leaks:allocator_may_return_null=0:handle_abort=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Leaks inside Debian's libraries that our side cannot mend, as in the
# sanitizer runs (assimp's FBX parser, OpenCASCADE, Mesa).
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp}"
if [ -n "${VX_FUZZ_KEEP_GOING:-}" ]; then
  # Fork mode keeps no job's output: the sanitizers' reports go to files.
  ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$artifacts/report"
  UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$artifacts/report"
fi
set +e
nice -n 10 "$build/tests/fuzz/fuzz_$target" "$corpus" "$seeds" \
  -max_total_time="$seconds" -timeout=2 -rss_limit_mb=2048 -malloc_limit_mb=2048 -max_len="$max_len" \
  -artifact_prefix="$artifacts/" -print_final_stats=1 "${mode[@]}" "${extra[@]}" 2>&1 | tee "$log" |
  grep -E '^(#[0-9]+[[:space:]]+(INITED|DONE)|==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)'
status=${PIPESTATUS[0]}
set -e
if [ -n "${VX_FUZZ_KEEP_GOING:-}" ]; then
  # Fork mode: the last progress line "#N: cov: C ft: F ..." holds the totals.
  last=$(grep -E '^#[0-9]+: cov: ' "$log" | tail -1)
  executions=$(echo "$last" | grep -oE '^#[0-9]+' | tr -d '#')
  coverage=$(echo "$last" | grep -oE 'cov: [0-9]+' | grep -oE '[0-9]+')
  features=$(echo "$last" | grep -oE 'ft: [0-9]+' | grep -oE '[0-9]+')
  [ "$(find "$artifacts" -type f | wc -l)" -gt "$before" ] && status=1
else
  executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  coverage=$(grep -oE '^#[0-9]+[[:space:]]+(DONE|INITED).* cov: [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+$' || true)
  features=$(grep -oE '^#[0-9]+[[:space:]]+(DONE|INITED).* ft: [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+$' || true)
fi
echo "$target: ${executions:-0} executions in ${seconds} s, coverage ${coverage:-0} edges, ${features:-0} features, $(date +%F); exit $status"
exit $status
