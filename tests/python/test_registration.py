"""Class registration: rendered signatures, docstrings, argument conversion,
and the module's refusal to load into another interpreter."""

import os
import glob
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _nearix
from _nearix import NearestNeighborsGNAT, Vector

GNAT = "_nearix.NearestNeighborsGNAT"

# The original methods' rendered signatures: their contract, pinned here.
# The additions' signatures are checked against the stub (test_stubs.py).
ORIGINAL = [
    (Vector, "__init__", "__init__(self: _nearix.Vector) -> None"),
    (Vector, "__repr__", "__repr__(self: _nearix.Vector) -> str"),
    (Vector, "__getitem__", "__getitem__(self: _nearix.Vector, arg0: int) -> float"),
    (Vector, "__len__", "__len__(self: _nearix.Vector) -> int"),
    (Vector, "__iter__", "__iter__(self: _nearix.Vector) -> Iterator[float]"),
    (Vector, "push_back", "push_back(self: _nearix.Vector, arg0: float) -> None"),
    (Vector, "clear", "clear(self: _nearix.Vector) -> None"),
    (
        NearestNeighborsGNAT,
        "__init__",
        f"__init__(self: {GNAT}, degree: int = 8, min_degree: int = 4, max_degree: int = 12, "
        "max_num_pts_per_leaf: int = 50, removed_cache_size: int = 500, "
        "rebalancing: bool = False, incremental_removal: bool = False, pivot_distances: int = 0) -> None",
    ),
    (NearestNeighborsGNAT, "set_distance_function",
     f"set_distance_function(self: {GNAT}, arg0: Callable) -> None"),
    (NearestNeighborsGNAT, "set_seed", f"set_seed(self: {GNAT}, arg0: int) -> None"),
    (NearestNeighborsGNAT, "add", f"add(self: {GNAT}, data: object) -> _nearix.Vector"),
    (NearestNeighborsGNAT, "add_list",
     f"add_list(self: {GNAT}, data_list: object) -> list[_nearix.Vector]"),
    (NearestNeighborsGNAT, "remove",
     f"remove(self: {GNAT}, point_ptr: _nearix.Vector) -> bool"),
    (NearestNeighborsGNAT, "clear", f"clear(self: {GNAT}) -> None"),
    (NearestNeighborsGNAT, "size", f"size(self: {GNAT}) -> int"),
    (NearestNeighborsGNAT, "nearest", f"nearest(self: {GNAT}, data: object) -> tuple"),
    (NearestNeighborsGNAT, "nearest_k",
     f"nearest_k(self: {GNAT}, data: object, k: int) -> tuple"),
    (NearestNeighborsGNAT, "nearest_r",
     f"nearest_r(self: {GNAT}, data: object, radius: float) -> tuple"),
    (NearestNeighborsGNAT, "save", f"save(self: {GNAT}, filename: str | os.PathLike[str]) -> None"),
    (NearestNeighborsGNAT, "load", f"load(self: {GNAT}, filename: str | os.PathLike[str]) -> None"),
    (NearestNeighborsGNAT, "list", f"list(self: {GNAT}) -> list"),
]
ORIGINAL_DOCSTRINGS = {"remove": "Remove a point using its pointer/handle."}

# What the binding library puts in every class it makes.
LIBRARY_ADDED = {"_pybind11_conduit_v1_", "__new__", "__doc__", "__module__", "__dict__", "__weakref__"}


@pytest.mark.parametrize(
    "cls, name, signature", ORIGINAL, ids=[f"{c.__name__}.{n}" for c, n, _ in ORIGINAL]
)
def test_original_methods_keep_their_exact_text(cls, name, signature):
    docstring = ORIGINAL_DOCSTRINGS.get(name) if cls is NearestNeighborsGNAT else None
    expected = signature + "\n" if docstring is None else f"{signature}\n\n{docstring}\n"
    assert getattr(cls, name).__doc__ == expected


def described(member):
    """What a member's docstring says beyond its rendered signature."""
    doc = member.__doc__ or ""
    if isinstance(member, property):
        return doc.strip()
    return doc.partition("\n")[2].strip()


def additions(cls):
    originals = {n for c, n, _ in ORIGINAL if c is cls}
    return {
        name: member
        for name, member in vars(cls).items()
        if name not in LIBRARY_ADDED and name not in originals and (callable(member) or isinstance(member, property))
        # A class without a constructor gets the library's refusing __init__ slot.
        and type(member).__name__ != "wrapper_descriptor"
    }


@pytest.mark.parametrize("cls", [Vector, NearestNeighborsGNAT, _nearix.metrics.Metric], ids=lambda c: c.__name__)
def test_every_addition_has_a_docstring(cls):
    assert cls.__doc__
    undocumented = [name for name, member in additions(cls).items() if not described(member)]
    assert undocumented == []


def test_module_contents():
    assert {k for k in vars(_nearix) if not k.startswith("__")} == {"Vector", "NearestNeighborsGNAT", "metrics"}
    assert Vector.__module__ == "_nearix"
    assert NearestNeighborsGNAT.__module__ == "_nearix"
    # The module itself has no docstring; its classes and submodule have.
    assert _nearix.__doc__ is None
    assert _nearix.metrics.__doc__


def test_metrics_submodule():
    metrics = _nearix.metrics
    stub = (Path(__file__).parents[2] / "src" / "python" / "_nearix_metrics.pyi").read_text()
    listed = set(re.findall(r"^(\w+): Metric$", stub, flags=re.MULTILINE))
    assert {"euclidean", "levenshtein"} <= listed
    assert {k for k in vars(metrics) if not k.startswith("__")} == listed | {"Metric", "BlockMetric"}
    for name in listed:
        assert getattr(metrics, name).name == name
    assert metrics.__name__ == "_nearix.metrics"
    assert metrics.Metric.__module__ == metrics.BlockMetric.__module__ == "_nearix.metrics"
    assert metrics.Metric.__call__.__doc__.splitlines()[0] == (
        "__call__(self: _nearix.metrics.Metric, arg0: list[float], arg1: list[float]) -> float"
    )
    with pytest.raises(TypeError, match="No constructor defined"):
        metrics.Metric()


def test_new_index_is_empty(index):
    assert index.size() == 0
    assert index.list() == []


@pytest.mark.parametrize(
    "kwargs",
    [
        {"degree": -1},
        {"degree": 8.0},
        {"degree": 2**32},
        {"min_degree": -4},
        {"max_degree": 12.5},
        {"max_num_pts_per_leaf": 2**32},
        {"removed_cache_size": -1},
        {"degree": "8"},
        {"rebalancing": "yes"},
        {"no_such_parameter": 1},
    ],
    ids=repr,
)
def test_constructor_refuses_unconvertible_arguments(kwargs):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        NearestNeighborsGNAT(**kwargs)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {"rebalancing": None}),
        ((), {"rebalancing": np.bool_(True)}),
        ((), {"min_degree": 2**32 - 1, "removed_cache_size": 2**32 - 1}),
        ((np.int64(8), 4, 12, 50, 500, True), {}),
        ((8,), {"max_num_pts_per_leaf": 10, "rebalancing": 1}),
    ],
    ids=repr,
)
def test_constructor_accepts(args, kwargs):
    assert NearestNeighborsGNAT(*args, **kwargs).size() == 0


def test_second_init_raises_and_keeps_the_index(index):
    index.add([1.0])
    with pytest.raises(RuntimeError, match="initialised already"):
        index.__init__(degree=3)
    assert index.size() == 1


@pytest.mark.parametrize(
    "call",
    [
        lambda i: i.set_seed(seed=1),
        lambda i: i.set_seed(-1),
        lambda i: i.set_seed(1.5),
        lambda i: i.set_seed(2**64),
        lambda i: i.remove([1.0, 2.0]),
        lambda i: i.remove(np.array([1.0])),
        lambda i: i.nearest_k([1.0], -1),
        lambda i: i.nearest_k([1.0], 2.0),
        lambda i: i.nearest_r([1.0], "1"),
        lambda i: i.save(1),
        lambda i: Vector().push_back(x=1.0),
        lambda i: Vector(1),
    ],
)
def test_methods_refuse_unconvertible_arguments(index, call):
    with pytest.raises(TypeError, match="incompatible (function|constructor) arguments"):
        call(index)
    assert index.size() == 0


@pytest.mark.parametrize("seed", [0, 1, 5489, 2**32 + 1, 2**64 - 1])
def test_set_seed_accepts_any_64_bit_seed(index, seed):
    assert index.set_seed(seed) is None


def test_keyword_parameters_bind_by_name(index):
    handle = index.add(data=[1.0])
    assert list(handle) == [1.0]
    assert len(index.add_list(data_list=[[2.0], [3.0]])) == 2
    assert index.size() == 3


# --- refusing other interpreters ------------------------------------------------

def _pyenv_roots():
    roots = [os.environ.get("PYENV_ROOT"), os.path.expanduser("~/.pyenv")]
    pyenv = shutil.which("pyenv")
    if pyenv:
        out = subprocess.run([pyenv, "root"], capture_output=True, text=True)
        roots.insert(0, out.stdout.strip())
    return [r for r in roots if r]


def _find_interpreter(minor):
    for root in _pyenv_roots():
        found = sorted(glob.glob(os.path.join(root, "versions", f"3.{minor}*", "bin", f"python3.{minor}")))
        for exe in reversed(found):
            if os.access(exe, os.X_OK):
                return exe
    return None


@pytest.fixture(scope="module")
def untagged_module(tmp_path_factory):
    """The built module copied under a name every CPython accepts."""
    directory = tmp_path_factory.mktemp("foreign")
    shutil.copy(_nearix.__file__, directory / "_nearix.so")
    return directory


def _import_with(exe, directory):
    code = (
        "import sys\n"
        f"sys.path.insert(0, {str(directory)!r})\n"
        "try:\n"
        "    import _nearix\n"
        "except ImportError as e:\n"
        "    print('ImportError'); print(e); sys.exit(3)\n"
        "print('imported')\n"
    )
    result = subprocess.run([exe, "-I", "-c", code], capture_output=True, text=True)
    version = subprocess.run(
        [exe, "-I", "-c", "import sys; print(sys.version, end='')"],
        capture_output=True, text=True,
    ).stdout
    return result, version


def _mismatch_message(version):
    return (
        "Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version}."
    )


def test_imports_under_its_own_interpreter(untagged_module):
    result, _ = _import_with(sys.executable, untagged_module)
    assert result.stdout == "imported\n"


@pytest.mark.parametrize("minor", [11, 13])
def test_refuses_other_interpreters(untagged_module, minor):
    exe = _find_interpreter(minor)
    if exe is None:
        pytest.skip(f"no Python 3.{minor} under pyenv")
    result, version = _import_with(exe, untagged_module)
    assert result.returncode == 3, result.stdout + result.stderr
    kind, message = result.stdout.split("\n", 1)
    message = message.rstrip("\n")
    assert kind == "ImportError"
    assert version.startswith(f"3.{minor}")
    if minor == 11:
        # 3.11 resolves every symbol the module uses, so the module's entry runs
        # and refuses the interpreter itself.
        assert message == _mismatch_message(version)
    else:
        # 3.13 no longer exports some symbols the module links against, so the
        # loader may refuse it before the entry runs; wherever the entry does
        # run, it refuses with the version mismatch.
        assert message == _mismatch_message(version) or "undefined symbol" in message
