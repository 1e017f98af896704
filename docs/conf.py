"""Sphinx configuration of the nearix documentation site.

Build it with `make docs` (or scripts/build_docs.sh), which writes
build/docs/html. Every warning fails the build.
"""

import sys
from pathlib import Path

DOCS = Path(__file__).resolve().parent
sys.path.insert(0, str(DOCS / "_ext"))
# The pure-Python package is documented from this source tree; the compiled
# module under it is the installed one (`make docs` installs it first).
sys.path.insert(0, str(DOCS.parent / "src"))

project = "nearix"
author = "the nearix developers"
copyright = "the nearix developers"

try:
    from importlib.metadata import version as _version

    release = _version("nearix")
except Exception:  # a source tree without the package installed
    release = "unknown"
version = release

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    # The compiled module's reference, read from its type stubs.
    "stub_reference",
    # The index's last table of contents: every page not placed before it.
    "remaining_toctree",
]

source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
root_doc = "index"
exclude_patterns = ["_build", "_ext", "Thumbs.db", ".DS_Store"]

# Headings up to ### get anchors, so that `page.md#a-heading` links work
# both here and when the Markdown is read in the repository.
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence", "deflist"]

# The stub files that stub_reference reads, by the module they describe.
stub_files = {
    "_nearix": DOCS.parent / "src" / "python" / "_nearix.pyi",
    "_nearix.metrics": DOCS.parent / "src" / "python" / "_nearix_metrics.pyi",
}

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_default_options = {"members": True, "show-inheritance": True}
napoleon_numpy_docstring = True
napoleon_google_docstring = False

html_theme = "alabaster"
html_title = f"nearix {release}"
html_static_path: list[str] = []
html_theme_options = {
    "description": "Exact nearest neighbours under a distance of your own",
    "fixed_sidebar": True,
}
