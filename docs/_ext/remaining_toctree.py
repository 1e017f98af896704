"""A table of contents of the pages that the page's earlier ones leave out.

    ```{remaining-toctree}
    :caption: More topics
    :glob:

    *
    ```

takes a toctree's usual content and options, and drops every page that an
earlier toctree of the same page already lists. With a glob, a page that a
branch adds under docs/ appears in the site without an edit of the index,
and the pages placed by hand appear once, where they were placed.
"""

from __future__ import annotations

from sphinx import addnodes
from sphinx.application import Sphinx
from sphinx.directives.other import TocTree


class RemainingTocTree(TocTree):
    def parse_content(self, toctree: addnodes.toctree) -> None:
        super().parse_content(toctree)
        listed = {name for earlier in self.state.document.findall(addnodes.toctree)
                  for name in earlier["includefiles"]}
        toctree["entries"] = [(title, name) for title, name in toctree["entries"] if name not in listed]
        toctree["includefiles"] = [name for name in toctree["includefiles"] if name not in listed]


def setup(app: Sphinx) -> dict[str, object]:
    app.add_directive("remaining-toctree", RemainingTocTree)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
