#!/usr/bin/env bash
# Builds the C++ tests with ThreadSanitizer and runs those that search one
# index from several threads at once (the core of parallel batch queries):
# only their own program is built, not every C++ test.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
BUILD=build/cpp-tsan

echo "[test] C++ parallel search tests under ThreadSanitizer"
cmake -S . -B "$BUILD" -G Ninja -DNEARIX_BUILD_MODULE=OFF -DNEARIX_BUILD_CPP_TESTS=ON \
    -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" -DNEARIX_SANITIZE_THREAD=ON >/dev/null
cmake --build "$BUILD" -j "${NEARIX_JOBS:-2}" --target nearix_parallel_tests
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}" "$BUILD/nearix_parallel_tests"
