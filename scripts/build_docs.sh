#!/usr/bin/env bash
# Builds the documentation site from docs/ into build/docs/html (open
# build/docs/html/index.html). Every warning fails the build, and the whole
# site is read afresh each time so that no warning hides in a cached page.
# Expects scripts/setup_env.sh (Sphinx and the Markdown parser are pinned in
# requirements-dev.txt) and scripts/install.sh (the reference imports the
# installed module) to have run; `make docs` runs both first.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
export PATH="$ROOT/.venv/bin:$PATH"

python -m sphinx -W --keep-going -E -q -b html -d build/docs/doctrees docs build/docs/html
echo "[docs] built build/docs/html/index.html"
