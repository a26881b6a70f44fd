#!/usr/bin/env bash
# Configures, builds and tests one build folder (default: build).
# KORVANE_SANITIZE=ON makes it the address and undefined-behaviour sanitizer build;
# KORVANE_JOBS caps the parallel compile and test jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${1:-build}"
SANITIZE="${KORVANE_SANITIZE:-OFF}"
JOBS="${KORVANE_JOBS:-$(nproc)}"

# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"

cmake -S . -B "$BUILD_DIR" -G Ninja -DKORVANE_SANITIZE="$SANITIZE"
cmake --build "$BUILD_DIR" -j "$JOBS"

# Leak checking on. The test binaries turn off libasan's dynamic-TLS tracking
# (tests/support/sanitizer_options.cpp says why); the tools they start get the
# same here.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:intercept_tls_get_addr=0}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
