#!/usr/bin/env bash
# Builds the relay benchmarks in Release and runs them against Dante on loopback; arguments go to
# the program (e.g. --quick, --flows=queue|own, --sections=tcp,cps,udp,memory). Needs root:
# Dante runs as a child process and the memory section raises the open-file limit.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -ne 0 ]]; then
  echo "scripts/bench.sh: run as root (Dante needs it)" >&2
  exit 1
fi

scripts/setup-debian.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERROW_BUILD_TESTS=ON -DFERROW_BUILD_BENCH=ON
cmake --build build/bench --target ferrow_bench_relay -j "$(nproc)"
exec build/bench/bench/ferrow_bench_relay "$@"
