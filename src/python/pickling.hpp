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

// Registers __getstate__ and __setstate__ as py::pickle(get, set) does, with
// docstrings: its own registration gives __getstate__ none.
template <typename Class, typename... Options, typename Get, typename Set>
void defPickling(py::class_<Class, Options...>& cls, Get get, Set set, const char* getDoc, const char* setDoc) {
    cls.def(py::pickle(get, set), py::doc(setDoc));
    py::delattr(cls, "__getstate__");
    cls.def("__getstate__", get, py::doc(getDoc));
}
