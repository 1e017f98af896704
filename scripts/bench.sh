#!/usr/bin/env bash
# Sets up .venv, builds and installs _nearix, installs what the benchmark
# needs (bench/requirements.txt), then runs the core benchmark under a C++
# metric (bench/bench_core.cpp) and the benchmark under a Python metric
# (bench/bench_queries.py), which writes bench/results/latest.md and
# bench/results/latest.png, and the batch query benchmark
# (bench/bench_batch.py), which writes bench/results/batch.md.
#
#   bash scripts/bench.sh            # the full run, about seven minutes
#   bash scripts/bench.sh --quick    # a smoke run of under a minute (results in bench/results/quick.*)
#
# Other arguments go to bench/bench_queries.py (see its --help).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

quick=0
for arg in "$@"; do
    [ "$arg" = --quick ] && quick=1
done

bash scripts/setup_env.sh
bash scripts/install.sh

# Reinstall the benchmark's packages only when bench/requirements.txt changed.
STAMP="$ROOT/.venv/.requirements-bench.sha256"
want_hash="$(sha256sum bench/requirements.txt | cut -d' ' -f1)"
if [ "$(cat "$STAMP" 2>/dev/null || true)" != "$want_hash" ]; then
    echo "[bench] installing Python packages from bench/requirements.txt"
    "$ROOT/.venv/bin/python" -m pip install --disable-pip-version-check -q -r bench/requirements.txt
    echo "$want_hash" > "$STAMP"
fi

mkdir -p build bench/results
bash scripts/build_bench.sh
if [ "$quick" = 1 ]; then
    core_args=(100000 8 200)
else
    core_args=(1000000 8 1000)
fi
echo "[bench] build/bench/bench_core ${core_args[*]}"
build/bench/bench_core "${core_args[@]}" | tee build/bench_core.txt

echo "[bench] bench/bench_queries.py $*"
"$ROOT/.venv/bin/python" bench/bench_queries.py --core-report build/bench_core.txt "$@"

batch_args=()
[ "$quick" = 1 ] && batch_args=(--quick)
echo "[bench] bench/bench_batch.py ${batch_args[*]}"
"$ROOT/.venv/bin/python" bench/bench_batch.py "${batch_args[@]}"

echo "[bench] bench/bench_dynamic.py"
dynamic_args=()
[ "$quick" = 1 ] && dynamic_args=(--quick)
"$ROOT/.venv/bin/python" bench/bench_dynamic.py "${dynamic_args[@]}"

dask_args=()
[ "$quick" = 1 ] && dask_args=(--quick)
echo "[bench] bench/bench_dask.py ${dask_args[*]}"
"$ROOT/.venv/bin/python" bench/bench_dask.py "${dask_args[@]}" | tee build/bench_dask.txt
