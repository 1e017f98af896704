#pragma once

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "index/point.hpp"
#include "metrics/call_counter.hpp"
#include "point_holder.hpp"

namespace py = pybind11;

// The float objects for the coordinates of the point last passed in one
// argument position. A query (or the point being inserted) is the first
// argument of many calls in a row, and a split centre the second, so reusing
// their floats saves most of the allocations. Floats are immutable, so
// sharing them between the fresh lists of successive calls is invisible to
// the callable.
class CoordinateFloats {
public:
    CoordinateFloats() = default;
    CoordinateFloats(const CoordinateFloats&) = delete;
    CoordinateFloats& operator=(const CoordinateFloats&) = delete;
    ~CoordinateFloats() { release(); }

    // A new list of the point's coordinates. The floats are reused only when
    // the values are bitwise the same as last time.
    PyObject* freshList(const Point& p) {
        const std::size_t n = p.size();
        const double* v = p.data();
        if (n != floats_.size()) {
            refill(p);
        } else {
            for (std::size_t i = 0; i < n; ++i)
                if (std::memcmp(&v[i], &values_[i], sizeof(double)) != 0) replace(i, v[i]);
        }
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
        if (list == nullptr) {
            PyErr_Clear();
            throw std::runtime_error("Could not allocate list object!");
        }
        // Nothing past this point reads the point, so a collection run by
        // PyList_New that changes it through a handle does no harm.
        for (std::size_t i = 0; i < n; ++i) {
            Py_INCREF(floats_[i]);
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), floats_[i]);
        }
        return list;
    }

private:
    // Afterwards every slot holds a float whose value is bitwise values_[i].
    void refill(const Point& p) {
        release();
        floats_.reserve(p.size());
        for (double value : p) {
            PyObject* item = PyFloat_FromDouble(value);
            if (item == nullptr) {
                release();
                throw py::error_already_set();
            }
            floats_.push_back(item);
        }
        values_.assign(p.begin(), p.end());
    }

    // A float that only this cache still holds (the callable kept neither it
    // nor the list it was in) is invisible to everyone else, so it takes the
    // new value in place instead of being freed and allocated again.
    void replace(std::size_t i, double value) {
        PyObject* item = floats_[i];
        if (Py_REFCNT(item) == 1) {
            reinterpret_cast<PyFloatObject*>(item)->ob_fval = value;
        } else {
            PyObject* fresh = PyFloat_FromDouble(value);
            if (fresh == nullptr) throw py::error_already_set();
            Py_DECREF(item);
            floats_[i] = fresh;
        }
        values_[i] = value;
    }

    void release() {
        for (PyObject* item : floats_) Py_DECREF(item);
        floats_.clear();
        values_.clear();
    }

    std::vector<double> values_;
    std::vector<PyObject*> floats_;
};

// A distance function's result that does not convert to a number. Python
// sees the library's own error (a RuntimeError with the same message); the
// type of the result is kept so that a note can name it.
class MetricResultError : public py::cast_error {
public:
    MetricResultError(const py::cast_error& e, std::string resultType)
        : py::cast_error(e.what()), resultType_(std::move(resultType)) {}
    const char* resultType() const { return resultType_.c_str(); }

private:
    std::string resultType_;
};

// The conversion of any result other than an exact float: off the common path.
inline double numberFromResult(const py::object& result) {
    try {
        return py::cast<double>(result);
    } catch (const py::cast_error& e) {
        throw MetricResultError(e, Py_TYPE(result.ptr())->tp_name);
    }
}

// Makes a Python callable the index's metric: each distance is one call
// f(a, b) with two fresh lists of floats, the first argument's coordinates
// first. Copies share the callable and the float caches, so copying the
// metric never touches a reference count. Each copy counts its calls in
// `counter` (see CallCounter).
//
// Index operations always run holding the interpreter lock (the call guard
// waits for an index without it but takes it back before running), and one
// index runs one operation at a time, so the shared state needs no lock.
class PythonDistanceAdapter {
public:
    explicit PythonDistanceAdapter(std::shared_ptr<py::function> f,
                                   std::shared_ptr<nnds::metrics::CallCounter> counter = nullptr)
        : state_(std::make_shared<State>(std::move(f))), calls_(std::move(counter)) {}

    double operator()(const PointPtr& a, const PointPtr& b) const {
        State& s = *state_;
        // A metric written in C (math.dist) never runs the interpreter's
        // loop, where signal handlers run: Ctrl-C would wait for the end of
        // the operation.
        if (--s.callsUntilSignalCheck == 0) {
            s.callsUntilSignalCheck = kCallsPerSignalCheck;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
        PyObject* args[2];
        args[0] = s.first.freshList(*a);
        try {
            args[1] = s.second.freshList(*b);
        } catch (...) {
            Py_DECREF(args[0]);
            throw;
        }
        calls_.add();
        PyObject* result = PyObject_Vectorcall(s.f->ptr(), args, 2, nullptr);
        Py_DECREF(args[0]);
        Py_DECREF(args[1]);
        if (result == nullptr) throw py::error_already_set();
        if (PyFloat_CheckExact(result)) {
            const double d = PyFloat_AS_DOUBLE(result);
            Py_DECREF(result);
            return d;
        }
        return numberFromResult(py::reinterpret_steal<py::object>(result));
    }

private:
    static constexpr unsigned kCallsPerSignalCheck = 64;

    struct State {
        explicit State(std::shared_ptr<py::function> f) : f(std::move(f)) {}
        std::shared_ptr<py::function> f;
        unsigned callsUntilSignalCheck = kCallsPerSignalCheck;
        CoordinateFloats first;
        CoordinateFloats second;
    };

    std::shared_ptr<State> state_;
    nnds::metrics::CountedCalls calls_;
};
