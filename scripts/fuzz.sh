#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz and runs them.
#   bash scripts/fuzz.sh                     each target for a fixed number of inputs (CI)
#   bash scripts/fuzz.sh TARGET [ARGS...]    one target (model_fuzzer, archive_fuzzer or
#                                            sequence_fuzzer) until stopped, or as libFuzzer's
#                                            ARGS say (-max_total_time=N)
# KORVANE_JOBS caps the parallel compile jobs; KORVANE_FUZZ_RUNS sets the fixed count.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang++ >/dev/null; then
  echo "clang++ is not installed: no fuzz targets (scripts/install-deps.sh installs it)"
  exit 0
fi

BUILD_DIR="${KORVANE_FUZZ_BUILD:-build-fuzz}"
JOBS="${KORVANE_JOBS:-$(nproc)}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"

CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DKORVANE_FUZZ=ON \
  -DKORVANE_BUILD_TESTS=OFF -DKORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target model_fuzzer archive_fuzzer sequence_fuzzer fuzz_seeds

CORPUS="$BUILD_DIR/fuzz/corpus"
# Findings and the inputs that cause them go under the build folder.
mkdir -p "$BUILD_DIR/fuzz/findings"
# libtorch keeps process-wide registries that look like leaks to a per-input check.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"

corpusOf() {
  case "$1" in
    model_fuzzer) echo "$CORPUS/model" ;;
    archive_fuzzer) echo "$CORPUS/archive" ;;
    sequence_fuzzer) echo "$CORPUS/sequence" ;;
    *) echo "unknown fuzz target $1 (model_fuzzer, archive_fuzzer, sequence_fuzzer)" >&2; exit 2 ;;
  esac
}

# The target's own libFuzzer options: the archive target mutates with the zip signatures.
optionsOf() {
  case "$1" in
    archive_fuzzer) echo "-dict=$PWD/fuzz/zip.dict" ;;
  esac
}

if [ "$#" -gt 0 ]; then
  target="$1"
  shift
  corpus="$(corpusOf "$target")"
  # New inputs go to a working copy, so that the seeds stay as the build made them.
  work="$BUILD_DIR/fuzz/work/$target"
  mkdir -p "$work"
  # shellcheck disable=SC2046 # the options are words without spaces
  exec "$BUILD_DIR/fuzz/$target" $(optionsOf "$target") -artifact_prefix="$BUILD_DIR/fuzz/findings/" \
    "$@" "$work" "$corpus"
fi

RUNS="${KORVANE_FUZZ_RUNS:-10000}"
for target in model_fuzzer archive_fuzzer sequence_fuzzer; do
  corpus="$(corpusOf "$target")"
  log="$BUILD_DIR/fuzz/$target.log"
  work="$(mktemp -d)"
  echo "fuzzing $target for $RUNS inputs (log: $log)"
  status=0
  # shellcheck disable=SC2046
  "$BUILD_DIR/fuzz/$target" $(optionsOf "$target") -runs="$RUNS" -seed=1 \
    -artifact_prefix="$BUILD_DIR/fuzz/findings/" "$work" "$corpus" >"$log" 2>&1 || status=$?
  rm -rf "$work"
  grep -E '^#[0-9]+ +(INITED|DONE)|^Done [0-9]+ runs' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    exit "$status"
  fi
done
