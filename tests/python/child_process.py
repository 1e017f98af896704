import subprocess
import sys
import textwrap

import pytest


def run_in_child(code, timeout=120):
    """Runs `code` in a fresh interpreter and returns its output lines. Not
    ending within `timeout` seconds (a hang: a deadlock, a starved thread)
    fails the test, as does a non-zero exit."""
    try:
        result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                                timeout=timeout)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the child did not end within {timeout} s: {e.stdout!r} {e.stderr!r}")
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout.splitlines()
