#!/usr/bin/env bash
# Sets up .venv, builds and installs _nearix, and runs the demonstration.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

# Only what building and running the module needs; `make test` adds the rest.
bash scripts/setup_env.sh --demo
bash scripts/install.sh
echo "[demo] examples/demo.py"
"$ROOT/.venv/bin/python" examples/demo.py
