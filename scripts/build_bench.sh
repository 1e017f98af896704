#!/usr/bin/env bash
# Builds the C++ benchmark programs (bench/*.cpp) with CMake in build/bench,
# in Release with link-time optimisation like the module: build/bench/bench_core
# and build/bench/bench_index_file. Needs cmake and ninja on PATH or in .venv.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
export PATH="$ROOT/.venv/bin:$PATH"

echo "[bench] building the C++ benchmarks in build/bench"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DNEARIX_BUILD_MODULE=OFF -DNEARIX_BUILD_BENCH=ON >/dev/null
cmake --build build/bench -j "${NEARIX_JOBS:-2}"
