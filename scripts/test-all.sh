#!/usr/bin/env bash
# Sets up a fresh Debian machine, then builds and runs every test: a plain build, an ASan+UBSan
# build, a TSan build, and a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-debian.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERROW_BUILD_BENCH=OFF "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== plain build"
run_suite build/test
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_suite build/asan -DFERROW_SANITIZE=address
echo "== ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1 run_suite build/tsan -DFERROW_SANITIZE=thread
if [[ -x scripts/fuzz.sh ]]; then
  echo "== fuzz targets"
  scripts/fuzz.sh 20
fi
echo "All test suites passed."
