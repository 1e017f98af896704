"""One list of index parameters: the core's (the repr lists IndexParameters'
fields), the binding's rendered constructor, its docstring line, the stub,
and the wrappers that take them from the rendered constructor."""

import ast
import inspect
import re
from pathlib import Path

from _nearix import NearestNeighborsGNAT
from nearix import Index
from nearix._parameters import INDEX_PARAMETERS

# The stub as written (the sanitizer build of the module has none beside it).
STUB = Path(__file__).resolve().parents[2] / "src" / "python" / "_nearix.pyi"


def stub_parameters():
    tree = ast.parse(STUB.read_text())
    (cls,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "NearestNeighborsGNAT"]
    (init,) = [n for n in cls.body if isinstance(n, ast.FunctionDef) and n.name == "__init__"]
    names = [a.arg for a in init.args.args[1:]]
    return dict(zip(names, (ast.literal_eval(d) for d in init.args.defaults)))


def test_every_surface_lists_the_same_parameters_with_the_same_defaults():
    repr_fields = dict(re.findall(r", (\w+)=(\w+)", repr(NearestNeighborsGNAT())))
    assert repr_fields == {name: str(value) for name, value in INDEX_PARAMETERS.items()}
    assert stub_parameters() == INDEX_PARAMETERS
    doc_line = NearestNeighborsGNAT.__doc__.split("\n\n")[1]
    assert dict(re.findall(r"(\w+)=(\w+)", doc_line)) == {k: str(v) for k, v in INDEX_PARAMETERS.items()}
    index_keywords = [p for p in inspect.signature(Index).parameters.values() if p.name in INDEX_PARAMETERS]
    assert [p.name for p in index_keywords] == list(INDEX_PARAMETERS)
    assert all(type(p.default) is type(INDEX_PARAMETERS[p.name]) for p in index_keywords)
