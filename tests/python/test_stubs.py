"""The installed type stubs against the module's own rendered signatures.

stubtest sees that every registered method has a stub, but it cannot read the
signatures of compiled methods; this compares names, positional-only
parameters, defaults and return types with the first docstring line."""

import ast
import re
from pathlib import Path

import pytest

import _nearix

STUB = Path(_nearix.__file__).with_name("_nearix.pyi")
STUB_PACKAGE = Path(_nearix.__file__).with_name("_nearix-stubs") / "__init__.pyi"
CLASSES = ("Vector", "NearestNeighborsGNAT")


def rendered_type(annotation: ast.expr) -> str:
    """The stub's annotation as the module renders the same parameter type.

    Some types are deliberately narrower in the stub than in the rendering:
    the distance function's call shape, remove's acceptance of None, the
    kinds of points and of numbers (rendered as object), and the contents of
    the results (rendered as bare tuple, list, object or numpy.ndarray)."""
    text = ast.unparse(annotation).replace("builtins.", "")
    text = re.sub(r"^Callable\[.*\]$", "Callable", text)
    text = re.sub(r" \| None$", "", text)
    text = re.sub(r"^_(Point|Points|Radii|NumberList)$", "object", text)
    text = re.sub(r"^_Flags$", "numpy.ndarray", text)
    text = re.sub(r"^(tuple|list)\[.*_Coordinates.*\]$", r"\1", text)
    text = re.sub(r"^(tuple\[|_Rows|_Numbers).*$", "object", text)
    for name in CLASSES:
        text = re.sub(rf"\b(?<!\.){name}\b", f"_nearix.{name}", text)
    return text


def rendered_signature(cls: str, func: ast.FunctionDef) -> str:
    args = func.args
    assert not (args.vararg or args.kwarg or args.kwonlyargs), func.name
    params = args.posonlyargs + args.args
    defaults = [None] * (len(params) - len(args.defaults)) + args.defaults
    parts = []
    for i, (param, default) in enumerate(zip(params, defaults)):
        if i == 0:
            assert param.arg == "self" and param.annotation is None
            parts.append(f"self: _nearix.{cls}")
            continue
        # The module's unnamed parameters are the positional-only ones.
        unnamed = re.fullmatch(r"arg\d+", param.arg) is not None
        assert (param in args.posonlyargs) == unnamed, f"{cls}.{func.name}: {param.arg}"
        assert param.annotation is not None
        text = f"{param.arg}: {rendered_type(param.annotation)}"
        if default is not None:
            text += f" = {ast.literal_eval(default)!r}"
        parts.append(text)
    assert func.returns is not None
    returns = ast.unparse(func.returns)
    if returns.endswith(" | None"):  # a result that may be None renders as Optional
        returned = f"Optional[{rendered_type(ast.parse(returns[:-7], mode='eval').body)}]"
    else:
        returned = rendered_type(func.returns)
    return f"{func.name}({', '.join(parts)}) -> {returned}"


def is_narrowing_overload(cls: ast.ClassDef, func: ast.FunctionDef) -> bool:
    same_name = [f for f in cls.body if isinstance(f, ast.FunctionDef) and f.name == func.name]
    return func is not same_name[-1]


def is_property(func: ast.FunctionDef) -> bool:
    return any(isinstance(d, ast.Name) and d.id == "property" for d in func.decorator_list)


def stub_members(stub: Path, classes):
    tree = ast.parse(stub.read_text())
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and node.name in classes:
            for item in node.body:
                # Of overloads, the last, the most general, matches the module.
                if isinstance(item, ast.FunctionDef) and not is_narrowing_overload(node, item):
                    yield node.name, item


def stub_methods():
    return [(c, f) for c, f in stub_members(STUB, CLASSES) if not is_property(f)]


def documented_members():
    """Every class and member of both stubs, with the runtime object it stands for."""
    for stub, module, classes in (
        (STUB, _nearix, CLASSES),
        (STUB_PACKAGE.with_name("metrics.pyi"), _nearix.metrics, ("Metric",)),
    ):
        for node in ast.parse(stub.read_text()).body:
            if isinstance(node, ast.ClassDef) and node.name in classes:
                yield f"{node.name}", node, getattr(module, node.name), False
        for cls, func in stub_members(stub, classes):
            runtime = getattr(module, cls).__dict__.get(func.name)
            if runtime is not None:
                yield f"{cls}.{func.name}", func, runtime, not is_property(func)


def test_stubs_are_installed_beside_the_module_and_as_a_stub_package():
    assert STUB.is_file()
    assert STUB_PACKAGE.read_text() == STUB.read_text()


@pytest.mark.parametrize(
    "cls, func", list(stub_methods()), ids=[f"{c}.{f.name}" for c, f in stub_methods()]
)
def test_stub_signature_matches_the_module(cls, func):
    runtime = getattr(getattr(_nearix, cls), func.name)
    assert rendered_signature(cls, func) == runtime.__doc__.splitlines()[0]



@pytest.mark.parametrize(
    "node, runtime, signed", [m[1:] for m in documented_members()], ids=[m[0] for m in documented_members()]
)
def test_stub_docstrings_are_the_module_docstrings(node, runtime, signed):
    """Editors show the stub's docstrings: they say what help() says."""
    doc = runtime.__doc__ or ""
    if signed:  # a method's docstring follows its rendered signature
        doc = doc.partition("\n")[2]
    assert ast.get_docstring(node) == (doc.strip() or None)
