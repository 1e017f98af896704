"""Every script in examples/ runs to the end under the current interpreter and
prints what it is about. The scripts check their own answers (against a scan
of all points) and fail with an assertion when one is wrong."""

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"

# A line each script prints only once its work is done and checked.
EXPECTED = {
    "demo.py": "same answer: True",
    "quickstart.py": "after removing point 4: 4 points, nearest is 1",
    "index_quickstart.py": "nearest word to 'speling': spelling",
    "great_circle.py": "agree with a scan of every place",
    "edit_distance.py": "'speling': within two edits: spelling",
    "growing_index.py": "the loaded index gives the same answers as the saved one",
    "compiled_metrics.py": "within one edit of 'sitten': ['bitten', 'kitten', 'mitten']",
    "dask_cluster.py": "the cluster's answers agree with a scan of every live point",
    "sklearn_dbscan.py": "same labels: True",
    "index_words.py": "after removing 'spelling': ['spieling']",
    "index_places.py": "one worker and every worker agree with a scan",
    "index_sliding_window.py": "every batch's answers agree with a scan of the live points",
    "index_pipeline.py": "same labels: True",
}


def test_every_example_is_covered():
    assert sorted(p.name for p in EXAMPLES.glob("*.py")) == sorted(EXPECTED)


@pytest.mark.parametrize("script", sorted(EXPECTED))
def test_example_runs(script, tmp_path):
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / script)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr
    assert EXPECTED[script] in result.stdout


@pytest.mark.parametrize("page, heading, example", [("README.md", "## Quick start", "index_quickstart.py"),
                                                    ("docs/getting-started.md", "## A first index", "quickstart.py")])
def test_quick_start_is_the_tested_example(page, heading, example):
    text = (ROOT / page).read_text()
    section = text.split(f"\n{heading}\n", 1)[1]
    code = section.split("```python\n", 1)[1].split("```", 1)[0]
    assert code in (EXAMPLES / example).read_text()
