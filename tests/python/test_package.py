"""The pure-Python package `nearix` over the compiled `_nearix`."""

import importlib.metadata

import _nearix
import nearix


def test_reexports_the_compiled_classes():
    assert nearix.NearestNeighborsGNAT is _nearix.NearestNeighborsGNAT
    assert nearix.Vector is _nearix.Vector
    for name in nearix.__all__:
        assert hasattr(nearix, name), name
    assert ("metrics" in nearix.__all__) == hasattr(_nearix, "metrics")


def test_version_is_the_distribution_version():
    assert nearix.__version__ == importlib.metadata.version("nearix")


def test_package_is_typed():
    files = importlib.metadata.files("nearix")
    assert any(f.name == "py.typed" and f.parent.name == "nearix" for f in files)
