#!/usr/bin/env bash
# Builds _nearix with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# the Python tests against it, with the sanitizer runtimes preloaded into the
# (uninstrumented) interpreter. Expects scripts/setup_env.sh to have run.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
export PATH="$ROOT/.venv/bin:$PATH"
BUILD=build/py-asan

echo "[test] Python tests against a sanitizer build of the module"
cmake -S . -B "$BUILD" -G Ninja -DNEARIX_BUILD_MODULE=ON -DNEARIX_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" \
    -DPython_EXECUTABLE="$ROOT/.venv/bin/python" -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" >/dev/null
cmake --build "$BUILD" -j "${NEARIX_JOBS:-2}"

# The interpreter itself is not instrumented: leak reports would be its own.
sanitized() {
    LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    PYTHONPATH="$ROOT/$BUILD" \
        "$@"
}

sanitized python -c "import _nearix, sys; sys.exit(0 if '$BUILD' in _nearix.__file__ else 'not the sanitizer build: ' + _nearix.__file__)"
# The stub check reads the stubs beside the installed module, not this build.
# The Dask, sharding, scikit-learn, metric-check, example and documentation
# tests spend their time in Python (and in Dask's processes, and Sphinx's) and
# reach the module only through calls that the other tests make too; they run
# against the Release build.
# The fork tests fork beside threads that allocate: the sanitizer's own
# allocator is not reset in the child, whose first allocation then waits for
# a lock that a thread of the parent held at the fork (seen about once in
# five runs). They run against the Release build, whose allocator is.
skipped=(test_stubs.py test_dask.py test_sharded.py test_sklearn.py test_check_metric.py test_examples.py
         test_docs_examples.py test_docs_reference.py test_fork.py)
sanitized python -m pytest tests/python -q -p no:cacheprovider "${skipped[@]/#/--ignore=tests/python/}"
