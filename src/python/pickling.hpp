#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

// What pickle and copy rebuild an object from: a bare instance of its class,
// then __setstate__ with its __getstate__. Given for every protocol, since
// the default reduction below protocol 2 builds the instance as a plain
// object, which the binding library cannot do.
inline py::tuple reduceToState(const py::object& self) {
    return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"), py::make_tuple(py::type::of(self)),
                          self.attr("__getstate__")());
}
