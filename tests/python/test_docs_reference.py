"""The documentation's reference of the compiled classes, written from type
stubs: what a page leaves out or names wrongly fails the build, and the
signatures and docstrings are the stubs'."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytest.importorskip("sphinx")

ROOT = Path(__file__).resolve().parents[2]

STUB = '''\
from typing import overload

# A point.
_Point: TypeAlias = builtins.list[float]

class Thing:
    """A thing: 2**32 of them at most."""

    def __init__(self, size: int = 8) -> None: ...
    def grow(self, by: int, /) -> None: ...
    @overload
    def query(self, k: int, flag: Literal[True]) -> int: ...
    @overload
    def query(self, k: int = 1, flag: bool = True) -> int | None:
        """Queries k things."""
    @property
    def calls(self) -> int:
        """How many calls."""

count: int
'''


def build(tmp_path, page):
    (tmp_path / "thing.pyi").write_text(STUB)
    (tmp_path / "conf.py").write_text(textwrap.dedent(f"""\
        import sys
        sys.path.insert(0, {str(ROOT / "docs" / "_ext")!r})
        extensions = ["myst_parser", "stub_reference"]
        stub_files = {{"thing": {str(tmp_path / "thing.pyi")!r}}}
        """))
    (tmp_path / "index.md").write_text(textwrap.dedent(page))
    # A process of its own: docutils keeps what each build registers.
    subprocess.run([sys.executable, "-m", "sphinx", "-E", "-q", "-b", "text", "-w", str(tmp_path / "warnings"),
                    str(tmp_path), str(tmp_path / "out")], check=True, capture_output=True, timeout=300)
    return (tmp_path / "warnings").read_text(), (tmp_path / "out" / "index.txt").read_text()


def test_a_member_left_out_or_unknown_is_a_warning(tmp_path):
    warnings, _ = build(tmp_path, """\
        # Things

        ````{stub-class} thing.Thing
        ```{stub-member} grow
        ```

        ```{stub-member} shrink
        ```
        ````

        ```{stub-data} thing.missing
        ```
        """)
    assert "thing.Thing.query is in the stubs but not in the reference" in warnings
    assert "thing.Thing.calls is in the stubs but not in the reference" in warnings
    assert "thing.Thing.grow is in" not in warnings
    assert "the stub class Thing has no member shrink" in warnings
    assert "the stubs of thing have no name missing" in warnings


def test_signatures_docstrings_and_page_text_are_rendered(tmp_path):
    warnings, text = build(tmp_path, """\
        # Things

        ````{stub-class} thing.Thing
        Page text about things.

        ```{stub-member} grow
        Grows it.
        ```

        ```{stub-member} query
        ```

        ```{stub-member} calls
        ```
        ````

        ```{stub-data} thing.count
        ```
        """)
    assert warnings == ""
    assert "class thing.Thing(size: int = 8)" in text
    # A stub docstring is plain text, not markup: 2**32 is not emphasis.
    assert "A thing: 2**32 of them at most." in text
    assert "Page text about things." in text
    assert "grow(by: int, /) -> None" in text and "Grows it." in text
    # Of overloads, the general one, with the docstring any of them has.
    assert "query(k: int = 1, flag: bool = True) -> int | None" in text
    assert "Queries k things." in text
    assert "property calls: int" in text and "How many calls." in text
    assert "thing.count: int" in text


def test_the_compiled_modules_stubs_are_read_whole():
    sys.path.insert(0, str(ROOT / "docs" / "_ext"))
    try:
        from stub_reference import read_stub
    finally:
        sys.path.remove(str(ROOT / "docs" / "_ext"))
    stub = read_stub(ROOT / "src" / "python" / "_nearix.pyi")
    index = stub.classes["NearestNeighborsGNAT"]
    assert index.signature.startswith("NearestNeighborsGNAT(degree: int=8, ")
    assert {"add", "query", "distance_calls", "__contains__"} <= set(index.members)
    assert index.members["distance_calls"].kind == "property"
    assert "_Point" in stub.aliases
