#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS seconds on its seed corpus.
# Usage: scripts/fuzz.sh [SECONDS]   (default 60). Exits non-zero when a target finds a crash.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=build/fuzz
targets=(fuzz_target_parse fuzz_unwrap_datagram fuzz_handshake)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DFERROW_BUILD_FUZZ=ON -DFERROW_BUILD_TESTS=OFF -DFERROW_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" >/dev/null
cmake --build "$build" --target "${targets[@]}"

status=0
for target in "${targets[@]}"; do
  name=${target#fuzz_}
  seeds=fuzz/corpus/$name
  # New inputs go to a scratch corpus so the committed seeds stay small.
  work=$build/corpus/$name
  artifacts=$build/artifacts/$name/
  mkdir -p "$work" "$artifacts"
  echo "== $target for ${seconds}s"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$artifacts" "$work" "$seeds" >"$build/$name.log" 2>&1; then
    echo "$target found a crash; see $build/$name.log and $artifacts" >&2
    tail -40 "$build/$name.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units' "$build/$name.log" || true
  fi
done
exit $status
