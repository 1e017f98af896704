"""The index's constructor parameters, read from the compiled class itself, so
that every wrapper that passes them on (``nearix.Index``,
``nearix.sklearn.GNATTransformer``) lists the same names with the same
defaults, and a new parameter reaches them all without an edit."""

from __future__ import annotations

import ast
import inspect
import re

from _nearix import NearestNeighborsGNAT

__all__ = ["INDEX_PARAMETERS", "keyword_parameters"]

# "name: type = default" in the rendered signature line.
_PARAMETER = re.compile(r"(\w+): (\w+) = ([^,)]+)")


def _rendered_parameters() -> dict[str, int | bool]:
    """Name to default, in the constructor's order, from the first line of
    its rendered signature."""
    doc = NearestNeighborsGNAT.__init__.__doc__ or ""
    line = doc.lstrip().splitlines()[0] if doc.strip() else ""
    if not line.startswith("__init__(self: "):
        raise ImportError(f"NearestNeighborsGNAT.__init__ renders no signature to read its parameters from: {line!r}")
    parameters: dict[str, int | bool] = {}
    for name, kind, default in _PARAMETER.findall(line):
        value = ast.literal_eval(default)
        if type(value).__name__ != kind:
            raise ImportError(f"NearestNeighborsGNAT.__init__: {name} is a {kind} with default {default}")
        parameters[name] = value
    return parameters


# The index's parameters and their defaults, in the constructor's order.
INDEX_PARAMETERS: dict[str, int | bool] = _rendered_parameters()


def keyword_parameters(defaults: dict[str, int | bool] | None = None) -> list[inspect.Parameter]:
    """The index's parameters as keyword-only parameters of a wrapper's
    signature, each with the index's default unless ``defaults`` gives the
    wrapper's own."""
    chosen = {**INDEX_PARAMETERS, **(defaults or {})}
    return [
        inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY, default=chosen[name], annotation=type(default))
        for name, default in INDEX_PARAMETERS.items()
    ]
