#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests (a Release build and an
# AddressSanitizer/UndefinedBehaviorSanitizer build, both through CTest), then
# the documentation site's build and the Python tests against the installed
# module.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/setup_env.sh --cpp
export PATH="$ROOT/.venv/bin:$PATH"
# Compile and test jobs: every core up to 8 (a compile of the module takes
# about 1 GiB), unless NEARIX_JOBS says otherwise; the other scripts read it.
cores="$(nproc 2>/dev/null || echo 2)"
JOBS="${NEARIX_JOBS:-$(( cores < 8 ? cores : 8 ))}"
export NEARIX_JOBS="$JOBS"
# Each stage's start, in seconds since this script began, to see where the
# run's time goes.
stage() { echo "[test] ${SECONDS}s: $*"; }

stage "lint (ruff)"
ruff check src/nearix tests bench examples docs

run_cpp_tests() {
    local dir="$1"
    shift
    stage "C++ tests in $dir"
    cmake -S . -B "$dir" -G Ninja -DNEARIX_BUILD_MODULE=OFF -DNEARIX_BUILD_CPP_TESTS=ON "$@" >/dev/null
    cmake --build "$dir" -j "$JOBS"
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
}

run_cpp_tests build/cpp -DCMAKE_BUILD_TYPE=Release
# The benchmark programs are compiled, not run, so that they keep building.
stage "benchmark programs (built, not run)"
bash scripts/build_bench.sh
# -O1 keeps the sanitizer build's tests quick while keeping assertions on; -g1
# keeps file and line in its reports and compiles in two thirds of the time.
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}" \
UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
    run_cpp_tests build/cpp-asan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" -DNEARIX_SANITIZE=ON
stage "ThreadSanitizer"
bash scripts/test_tsan.sh

stage "module (Release) into .venv"
bash scripts/install.sh
stage "documentation site (Sphinx; a warning fails it)"
bash scripts/build_docs.sh
stage "Python tests"
python -m pytest tests/python -q
stage "Python tests against the sanitizer build"
bash scripts/test_python_sanitized.sh

stage "type stubs against the installed module; typing of the examples"
python -m mypy.stubtest _nearix
python -m mypy --strict --cache-dir build/mypy-cache examples
stage "done"
