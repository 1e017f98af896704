#pragma once

#include <memory>
#include <stdexcept>

#include <pybind11/pybind11.h>

#include "index/point.hpp"

namespace py = pybind11;

// Makes a Python callable the index's metric: each distance is one call
// f(a, b) with two fresh lists of floats, the first argument's coordinates
// first. Copies share one reference to the callable, so copying the metric
// never touches a reference count.
//
// Index operations always run holding the interpreter lock (the call guard
// waits for an index without it but takes it back before running), so the
// adapter does not acquire it again.
class PythonDistanceAdapter {
public:
    explicit PythonDistanceAdapter(std::shared_ptr<py::function> f) : f_(std::move(f)) {}

    double operator()(const PointPtr& a, const PointPtr& b) const {
        PyObject* args[2];
        args[0] = coordinatesList(*a);
        args[1] = listOrRelease(*b, args[0]);
        PyObject* result = PyObject_Vectorcall(f_->ptr(), args, 2, nullptr);
        Py_DECREF(args[0]);
        Py_DECREF(args[1]);
        if (result == nullptr) throw py::error_already_set();
        if (PyFloat_CheckExact(result)) {
            const double d = PyFloat_AS_DOUBLE(result);
            Py_DECREF(result);
            return d;
        }
        return py::cast<double>(py::reinterpret_steal<py::object>(result));
    }

private:
    // A new list holding the coordinates as floats. Creating the list may run
    // a garbage collection whose finalizers can change the point through its
    // handle; the length is checked after that, and nothing between the check
    // and the last item can run Python code.
    static PyObject* coordinatesList(const vectorSerializable<double>& p) {
        for (;;) {
            const std::size_t n = p.size();
            PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
            if (list == nullptr) {
                PyErr_Clear();
                throw std::runtime_error("Could not allocate list object!");
            }
            if (p.size() != n) {
                Py_DECREF(list);
                continue;
            }
            const double* values = p.data();
            for (std::size_t i = 0; i < n; ++i) {
                PyObject* item = PyFloat_FromDouble(values[i]);
                if (item == nullptr) {
                    Py_DECREF(list);
                    throw py::error_already_set();
                }
                PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
            }
            return list;
        }
    }

    static PyObject* listOrRelease(const vectorSerializable<double>& p, PyObject* first) {
        try {
            return coordinatesList(p);
        } catch (...) {
            Py_DECREF(first);
            throw;
        }
    }

    std::shared_ptr<py::function> f_;
};
