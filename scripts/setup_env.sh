#!/usr/bin/env bash
# Prepares the development environment:
#   - a virtual environment in .venv under Python 3.12 (python3.12 on PATH, or
#     an interpreter under pyenv), with the packages pinned in
#     requirements-dev.txt (which includes requirements.txt);
#   - with --demo, only the packages of requirements.txt, which build and run
#     the module;
#   - with --cpp, also what the C++ tests need: a C++ compiler and GoogleTest
#     (Debian's libgtest-dev), installed with apt-get only when missing and
#     running as root.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
VENV="$ROOT/.venv"

want_cpp=0
want_demo=0
for arg in "$@"; do
    case "$arg" in
        --cpp) want_cpp=1 ;;
        --demo) want_demo=1 ;;
        *) echo "usage: $0 [--demo] [--cpp]" >&2; exit 2 ;;
    esac
done

log() { echo "[setup] $*"; }

is_python312() {
    [ -x "$1" ] && "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 12) else 1)' >/dev/null 2>&1
}

find_python312() {
    local candidate root
    # A pyenv shim named python3.12 exists even when it cannot run, so every
    # candidate is tried, not just looked up.
    if candidate="$(command -v python3.12 2>/dev/null)" && is_python312 "$candidate"; then
        echo "$candidate"
        return 0
    fi
    local roots=()
    if command -v pyenv >/dev/null 2>&1; then
        roots+=("$(pyenv root 2>/dev/null || true)")
    fi
    roots+=("${PYENV_ROOT:-}" "$HOME/.pyenv")
    for root in "${roots[@]}"; do
        [ -n "$root" ] && [ -d "$root/versions" ] || continue
        while IFS= read -r candidate; do
            if is_python312 "$candidate"; then
                echo "$candidate"
                return 0
            fi
        done < <(ls -d "$root"/versions/3.12*/bin/python3.12 2>/dev/null | sort -V -r)
    done
    return 1
}

# --- Python 3.12 virtual environment ---------------------------------------
if ! is_python312 "$VENV/bin/python"; then
    if ! PYTHON312="$(find_python312)"; then
        cat >&2 <<'MSG'
[setup] ERROR: Python 3.12 was not found.
[setup] Looked for python3.12 on PATH and for $(pyenv root)/versions/3.12*/bin/python3.12
[setup] (and ~/.pyenv). Install Python 3.12 (e.g. `pyenv install 3.12`) and run again.
MSG
        exit 1
    fi
    log "creating .venv with $PYTHON312"
    rm -rf "$VENV"
    "$PYTHON312" -m venv "$VENV"
fi

# Install a set of pinned packages only when its files changed since it was
# last installed. The test set includes the demo set, so installing it
# stamps both.
hash_of() { cat "$@" | sha256sum | cut -d' ' -f1; }
DEMO_STAMP="$VENV/.requirements.sha256"
DEV_STAMP="$VENV/.requirements-dev.sha256"
demo_hash="$(hash_of requirements.txt)"
dev_hash="$(hash_of requirements.txt requirements-dev.txt)"
if [ "$want_demo" = 1 ]; then
    if [ "$(cat "$DEMO_STAMP" 2>/dev/null || true)" != "$demo_hash" ]; then
        log "installing the Python packages of requirements.txt (the build and NumPy)"
        "$VENV/bin/python" -m pip install --disable-pip-version-check -q -r requirements.txt
        echo "$demo_hash" > "$DEMO_STAMP"
    fi
elif [ "$(cat "$DEV_STAMP" 2>/dev/null || true)" != "$dev_hash" ]; then
    log "installing the Python packages of requirements-dev.txt (the build, NumPy and the test tools)"
    "$VENV/bin/python" -m pip install --disable-pip-version-check -q -r requirements-dev.txt
    echo "$dev_hash" > "$DEV_STAMP"
    echo "$demo_hash" > "$DEMO_STAMP"
fi

# --- C++ toolchain and GoogleTest --------------------------------------------
if [ "$want_cpp" = 1 ]; then
    missing=()
    if ! command -v c++ >/dev/null 2>&1 && ! command -v g++ >/dev/null 2>&1; then
        missing+=(g++)
    fi
    if ! dpkg-query -W -f='${Status}' libgtest-dev 2>/dev/null | grep -q 'install ok installed'; then
        missing+=(libgtest-dev)
    fi
    if [ "${#missing[@]}" -eq 0 ]; then
        log "the C++ compiler and GoogleTest (libgtest-dev) are installed: nothing to install with apt-get"
    else
        if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
            log "the C++ tests need Debian package(s) that are missing: ${missing[*]}; installing them with apt-get"
            export DEBIAN_FRONTEND=noninteractive
            apt-get update -q
            apt-get install -y -q "${missing[@]}"
        else
            echo "[setup] ERROR: the C++ tests need the Debian package(s): ${missing[*]}" >&2
            echo "[setup] Install them as root: apt-get update && apt-get install -y ${missing[*]}" >&2
            exit 1
        fi
    fi
fi

log "ready: $("$VENV/bin/python" --version) in .venv"
