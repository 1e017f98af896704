"""The reference of the compiled module, written from its type stubs.

The compiled classes' original methods carry only their signature at run
time, and must keep it that way, so autodoc has nothing to say about them.
The stubs (checked against the module by mypy.stubtest) hold every
signature and the docstrings of the later methods; the pages add the rest.

    ```{stub-class} _nearix.NearestNeighborsGNAT
    Text about the class.

    ```{stub-member} add
    Text about add, after the stub's docstring if it has one.
    ```
    ```

`stub-class` documents the class with its constructor's signature and the
stub's docstring, and warns (failing a build run with -W) for every member
of the stub class that its content leaves out, so a method added to the
module cannot go missing from the reference. `stub-member` warns for a name
the stub class does not have. `stub-data` documents a module-level name
of a stub with its annotated type, and `stub-aliases` lists the type aliases
that the signatures use.
"""

from __future__ import annotations

import ast
import inspect
from dataclasses import dataclass, field
from functools import cache
from pathlib import Path

from docutils import nodes
from sphinx.application import Sphinx
from sphinx.domains.python import PyClasslike, PyMethod, PyProperty, PyTypeAlias, PyVariable
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective

logger = logging.getLogger(__name__)

# Qualifiers that the stubs spell out for mypy and a reader does not need.
_DROPPED_PREFIXES = ("builtins.", "numpy.typing.")


@dataclass
class StubMember:
    name: str
    kind: str  # "method" or "property"
    signature: str
    returns: str | None
    docstring: str | None


@dataclass
class StubClass:
    name: str
    signature: str
    docstring: str | None
    members: dict[str, StubMember] = field(default_factory=dict)


@dataclass
class Stub:
    classes: dict[str, StubClass]
    data: dict[str, str]  # module-level annotated names and their types
    aliases: dict[str, str]  # type aliases and what they stand for
    alias_comments: dict[str, str]


def _text(node: ast.AST) -> str:
    text = ast.unparse(node)
    for prefix in _DROPPED_PREFIXES:
        text = text.replace(prefix, "")
    return text


def _parameters(function: ast.FunctionDef) -> str:
    arguments = function.args
    positional = arguments.posonlyargs or arguments.args
    if positional and positional[0].arg in ("self", "cls"):
        positional.pop(0)
    return _text(arguments)


def _is_property(function: ast.FunctionDef) -> bool:
    return any(isinstance(d, ast.Name) and d.id == "property" for d in function.decorator_list)


def _member(function: ast.FunctionDef, earlier: StubMember | None) -> StubMember:
    docstring = ast.get_docstring(function)
    if earlier is not None and docstring is None:
        docstring = earlier.docstring
    return StubMember(
        name=function.name,
        kind="property" if _is_property(function) else "method",
        # Of overloads, the last one: the general signature.
        signature=f"{function.name}({_parameters(function)})",
        returns=_text(function.returns) if function.returns is not None else None,
        docstring=docstring,
    )


def _stub_class(node: ast.ClassDef) -> StubClass:
    members: dict[str, StubMember] = {}
    init = ""
    for item in node.body:
        if not isinstance(item, ast.FunctionDef):
            continue
        if item.name == "__init__":
            init = _parameters(item)
            continue
        members[item.name] = _member(item, members.get(item.name))
    return StubClass(node.name, f"{node.name}({init})", ast.get_docstring(node), members)


def _comment_above(lines: list[str], lineno: int) -> str:
    """The comment lines right above line `lineno` (1-based), joined."""
    comment: list[str] = []
    row = lineno - 2
    while row >= 0 and lines[row].lstrip().startswith("#"):
        comment.insert(0, lines[row].lstrip()[1:].strip())
        row -= 1
    return " ".join(comment)


@cache
def read_stub(path: Path) -> Stub:
    source = path.read_text()
    lines = source.splitlines()
    module = ast.parse(source)
    stub = Stub({}, {}, {}, {})
    for node in module.body:
        if isinstance(node, ast.ClassDef):
            stub.classes[node.name] = _stub_class(node)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            if _text(node.annotation) == "TypeAlias" and node.value is not None:
                stub.aliases[node.target.id] = _text(node.value)
                stub.alias_comments[node.target.id] = _comment_above(lines, node.lineno)
            else:
                stub.data[node.target.id] = _text(node.annotation)
    return stub


def docstring_nodes(docstring: str | None) -> list[nodes.Node]:
    """The docstring as plain paragraphs, not parsed as markup: the stubs'
    docstrings are the text that help() shows, where `2**32` is not emphasis.
    A block whose later lines are indented is kept as it is laid out."""
    if not docstring:
        return []
    result: list[nodes.Node] = []
    for block in inspect.cleandoc(docstring).split("\n\n"):
        lines = block.splitlines()
        if any(line.startswith(" ") for line in lines[1:]):
            result.append(nodes.literal_block(block, block))
        else:
            result.append(nodes.paragraph("", " ".join(line.strip() for line in lines)))
    return result


def _content_of(result: list[nodes.Node]) -> nodes.Element:
    for node in result:
        for content in node.findall(nodes.Element):
            if content.tagname == "desc_content":
                return content
    raise RuntimeError("a Python object description without content")


class _StubDirective(SphinxDirective):
    def stub_of(self, module: str) -> Stub | None:
        path = self.config.stub_files.get(module)
        if path is None:
            logger.warning("no stub file is configured for module %s (stub_files in conf.py)", module,
                           location=self.get_location())
            return None
        return read_stub(Path(path))

    def describe(self, directive: type, name: str, signature: str, options: dict[str, object],
                 docstring: str | None) -> list[nodes.Node]:
        described = directive(name, [signature], options, self.content, self.lineno, self.content_offset,
                              self.block_text, self.state, self.state_machine)
        result = described.run()
        content = _content_of(result)
        for position, paragraph in enumerate(docstring_nodes(docstring)):
            content.insert(position, paragraph)
        return result


class StubClassDirective(_StubDirective):
    required_arguments = 1
    has_content = True

    def run(self) -> list[nodes.Node]:
        module, _, class_name = self.arguments[0].rpartition(".")
        stub = self.stub_of(module)
        if stub is None:
            return []
        described = stub.classes.get(class_name)
        if described is None:
            logger.warning("the stubs of %s have no class %s", module, class_name, location=self.get_location())
            return []
        documented: set[str] = set()
        outer = self.env.temp_data.get("stub_class")
        self.env.temp_data["stub_class"] = (described, documented)
        try:
            result = self.describe(PyClasslike, "py:class", described.signature, {"module": module},
                                   described.docstring)
        finally:
            self.env.temp_data["stub_class"] = outer
        for name in described.members:
            if name not in documented:
                logger.warning("%s.%s is in the stubs but not in the reference", self.arguments[0], name,
                               location=self.get_location())
        return result


class StubMemberDirective(_StubDirective):
    required_arguments = 1
    has_content = True

    def run(self) -> list[nodes.Node]:
        current = self.env.temp_data.get("stub_class")
        if current is None:
            logger.warning("stub-member %s outside a stub-class", self.arguments[0], location=self.get_location())
            return []
        described, documented = current
        member = described.members.get(self.arguments[0])
        if member is None:
            logger.warning("the stub class %s has no member %s", described.name, self.arguments[0],
                           location=self.get_location())
            return []
        documented.add(member.name)
        if member.kind == "property":
            options = {"type": member.returns} if member.returns else {}
            return self.describe(PyProperty, "py:property", member.name, options, member.docstring)
        signature = member.signature + (f" -> {member.returns}" if member.returns else "")
        return self.describe(PyMethod, "py:method", signature, {}, member.docstring)


class StubDataDirective(_StubDirective):
    """A module-level name of a stub: `stub-data` `_nearix.metrics.euclidean`."""

    required_arguments = 1
    has_content = True

    def run(self) -> list[nodes.Node]:
        module, _, name = self.arguments[0].rpartition(".")
        stub = self.stub_of(module)
        if stub is None:
            return []
        if name not in stub.data:
            logger.warning("the stubs of %s have no name %s", module, name, location=self.get_location())
            return []
        return self.describe(PyVariable, "py:data", name, {"module": module, "type": stub.data[name]}, None)


class StubAliasesDirective(_StubDirective):
    """Every type alias of a stub, with the comment written above it."""

    required_arguments = 1
    has_content = False

    def run(self) -> list[nodes.Node]:
        module = self.arguments[0]
        stub = self.stub_of(module)
        if stub is None:
            return []
        result: list[nodes.Node] = []
        for name, value in stub.aliases.items():
            result += self.describe(PyTypeAlias, "py:type", name, {"module": module, "canonical": value},
                                    stub.alias_comments[name] or None)
        return result


def setup(app: Sphinx) -> dict[str, object]:
    app.add_config_value("stub_files", {}, "env")
    app.add_directive("stub-class", StubClassDirective)
    app.add_directive("stub-member", StubMemberDirective)
    app.add_directive("stub-data", StubDataDirective)
    app.add_directive("stub-aliases", StubAliasesDirective)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
