"""The Python examples of README.md and of every page under docs/, run as
they are printed.

Every ```python block of a page runs, in the order of the page, in one
namespace per page: a block sees what the blocks above it on the same page
defined, and no page sees another's. Each page runs in a directory of its
own, so the files an example writes stay there. A block whose first line
starts with ">>> " is an interpreter session: it runs as a doctest, and what
it shows must be what it prints ("..." stands for any text, and runs of
white space compare equal).

A block is marked by an HTML comment on the line above its opening fence,
which neither the site nor the repository's Markdown view shows:

    <!-- example: skip (needs a Dask cluster) -->
        not run; the reason in parentheses is required. For what cannot run
        here: a cluster or the network, a library built outside Python, or
        text that is not one program (two programs side by side).
    <!-- example: raises TypeError -->
        the block's last statement raises this exception (a builtin name, or
        a name the page's namespace holds); the statements before it run as
        usual, and must not raise.

Any other `example:` comment fails the page, so that a misspelt marker does
not skip a block unseen. Blocks inside MyST directives (```{note} and the
like) are found too.
"""

from __future__ import annotations

import ast
import builtins
import doctest
import io
import re
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

FENCE = re.compile(r"^(?P<indent>[ \t]*)(?P<fence>`{3,}|~{3,})(?P<info>.*)$")
MARKER = re.compile(r"^\s*<!--\s*example:\s*(?P<body>.*?)\s*-->\s*$")
SKIP = re.compile(r"^skip \((?P<reason>[^)]+)\)$")
RAISES = re.compile(r"^raises (?P<name>[A-Za-z_][A-Za-z0-9_.]*)$")


@dataclass
class Block:
    line: int  # of the opening fence, 1-based
    source: str
    skip: str | None = None  # the reason
    raises: str | None = None  # the exception's name


def _marker(lines: list[str], fence_row: int, where: str) -> tuple[str | None, str | None]:
    row = fence_row - 1
    while row >= 0 and not lines[row].strip():
        row -= 1
    found = MARKER.match(lines[row]) if row >= 0 else None
    if found is None:
        return None, None
    body = found.group("body")
    if skip := SKIP.match(body):
        return skip.group("reason"), None
    if raises := RAISES.match(body):
        return None, raises.group("name")
    raise ValueError(f"{where}:{row + 1}: unknown example marker {body!r}: "
                     "use 'skip (reason)' or 'raises ExceptionName'")


def _dedent(lines: list[str], indent: str) -> str:
    return "".join(line[len(indent):] if line.startswith(indent) else line.lstrip() for line in lines)


def python_blocks(text: str, where: str = "<page>") -> list[Block]:
    """The ```python blocks of a Markdown page, in order."""
    lines = text.splitlines(keepends=True)
    blocks: list[Block] = []
    containers: list[str] = []  # the fences of the MyST directives around the current line
    row = 0
    while row < len(lines):
        opening = FENCE.match(lines[row].rstrip("\n"))
        row += 1
        if opening is None:
            continue
        fence, info = opening.group("fence"), opening.group("info").strip()
        if not info and containers and fence[0] == containers[-1][0] and len(fence) >= len(containers[-1]):
            containers.pop()
            continue
        if info.startswith("{"):
            containers.append(fence)
            continue
        start = row
        while row < len(lines):
            closing = FENCE.match(lines[row].rstrip("\n"))
            if (closing and not closing.group("info").strip() and closing.group("fence")[0] == fence[0]
                    and len(closing.group("fence")) >= len(fence)):
                break
            row += 1
        body = lines[start:row]
        row += 1
        if info.split()[0:1] == ["python"]:
            skip, raises = _marker(lines, start - 1, where)
            blocks.append(Block(start, _dedent(body, opening.group("indent")), skip, raises))
    return blocks


def _pages() -> list[Path]:
    pages = [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]
    return [page for page in pages if python_blocks(page.read_text())]


def _exception(name: str, namespace: dict[str, object]) -> type[BaseException]:
    target: object = namespace if "." in name or name in namespace else vars(builtins)
    value: object = None
    for part in name.split("."):
        value = target.get(part) if isinstance(target, dict) else getattr(target, part, None)
        target = value
    if not (isinstance(value, type) and issubclass(value, BaseException)):
        raise ValueError(f"'raises {name}': no exception of that name")
    return value


def _run_doctest(block: Block, namespace: dict[str, object], where: str) -> None:
    test = doctest.DocTestParser().get_doctest(block.source, namespace, where, where, block.line)
    report = io.StringIO()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    runner.run(test, out=report.write, clear_globs=False)
    namespace.update(test.globs)  # the test ran in a copy of the namespace
    assert runner.failures == 0, report.getvalue()


def run_block(block: Block, namespace: dict[str, object], where: str) -> None:
    if block.source.lstrip().startswith(">>> "):
        _run_doctest(block, namespace, where)
        return
    tree = ast.parse(block.source, where)
    if block.raises is None:
        exec(compile(tree, where, "exec"), namespace)
        return
    *before, last = tree.body
    exec(compile(ast.Module(before, []), where, "exec"), namespace)
    with pytest.raises(_exception(block.raises, namespace)):
        exec(compile(ast.Module([last], []), where, "exec"), namespace)


@pytest.mark.parametrize("page", _pages(), ids=lambda page: str(page.relative_to(ROOT)))
def test_page_examples_run(page, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    name = str(page.relative_to(ROOT))
    namespace: dict[str, object] = {"__name__": "__example__"}
    for block in python_blocks(page.read_text(), name):
        if block.skip is None:
            run_block(block, namespace, f"{name}:{block.line}")


PAGE = """\
Text.

```python
a = 1
```

<!-- example: skip (two programs side by side) -->
```python
left = 1                 right = 2
```

````{note}
Inside a directive:

```python
b = a + 1
```
````

- In a list:

  ```python
  c = b + 1
  ```

<!-- example: raises ZeroDivisionError -->
```python
d = c
d / 0
```

```sh
python -c "not python to run"
```

```python title="with options"
e = 1
```
"""


def test_blocks_are_found_with_their_markers_inside_directives_and_lists():
    blocks = python_blocks(PAGE)
    assert [block.source for block in blocks] == [
        "a = 1\n", "left = 1                 right = 2\n", "b = a + 1\n", "c = b + 1\n", "d = c\nd / 0\n",
        "e = 1\n"]
    assert [block.skip for block in blocks] == [None, "two programs side by side", None, None, None, None]
    assert [block.raises for block in blocks] == [None, None, None, None, "ZeroDivisionError", None]
    assert [block.line for block in blocks] == [3, 8, 15, 22, 27, 36]


@pytest.mark.parametrize("marker", ["skip", "skip ()", "skp (x)", "raises", "raise ValueError"])
def test_a_misspelt_marker_is_an_error_not_a_skip(marker):
    with pytest.raises(ValueError, match="unknown example marker"):
        python_blocks(f"<!-- example: {marker} -->\n```python\nx = 1\n```\n")


@pytest.mark.parametrize("source, raises, fails", [
    ("x = 1\n1 / 0\n", "ZeroDivisionError", False),
    # An earlier statement raising the same exception is a failure, not a pass.
    ("1 / 0\nx = 1\n", "ZeroDivisionError", True),
    ("x = 1\nx + 1\n", "ZeroDivisionError", True),
    ("x = 1\n1 / 0\n", "KeyError", True),
])
def test_a_raises_block_checks_its_last_statement(source, raises, fails):
    block = Block(1, source, raises=raises)
    if fails:
        with pytest.raises((ZeroDivisionError, pytest.fail.Exception)):
            run_block(block, {}, "<page>")
    else:
        run_block(block, {}, "<page>")


def test_a_session_block_compares_what_it_prints():
    namespace: dict[str, object] = {}
    run_block(Block(1, ">>> x = [1, 2, 3]\n>>> print(x)\n[1, ...]\n"), namespace, "<page>")
    assert namespace["x"] == [1, 2, 3]
    with pytest.raises(AssertionError, match="Expected"):
        run_block(Block(1, ">>> print(2)\n3\n"), namespace, "<page>")


def test_the_pages_with_examples_include_the_readme_and_the_first_steps():
    names = {str(page.relative_to(ROOT)) for page in _pages()}
    assert {"README.md", "docs/getting-started.md", "docs/compiled-metrics.md"} <= names
