#!/usr/bin/env bash
# Builds _nearix and installs it into .venv. The build directory persists under
# build/, so a rebuild only compiles what changed. Expects scripts/setup_env.sh
# to have run.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
export PATH="$ROOT/.venv/bin:$PATH"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"

echo "[install] building and installing _nearix into .venv"
python -m pip install --disable-pip-version-check --no-build-isolation --no-deps -q "$ROOT"
