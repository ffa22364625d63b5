#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds Ferrow, and runs the main job: the configuration checker
# on the shipped example configuration (the Linux host that intercepts flows comes later).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-debian.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERROW_BUILD_TESTS=OFF -DFERROW_BUILD_BENCH=OFF
cmake --build build/release -j "$(nproc)"
build/release/tools/ferrowctl/ferrowctl config check "${1:-examples/config.json}"
