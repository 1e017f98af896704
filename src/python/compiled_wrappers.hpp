#pragma once

// The Python objects that carry a compiled function (capsules,
// LowLevelCallable-style tuples, ctypes functions, numba cfuncs and numba
// functions compiled as one), read for the address they call and checked
// against the signature they must have. Shared by the pair form
// (metric_binding.cpp) and a user's block form (block_metric_binding.cpp).

#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "c_declarations.hpp"
#include "index/point.hpp"
#include "metrics/call_counter.hpp"

namespace py = pybind11;

// A pair function: its address, the user data it is called with and whether
// it takes them (arity 5) or not (4).
struct PairAddress {
    void* function;
    void* userData;
    int arity;
};

// The pair function a compiled wrapper carries, or nothing when `f` is none
// (a Python callable). `keep` receives what the function lives in, to be kept
// alive while it is used. Raises TypeError for a wrapper of another
// signature, ValueError for a NULL ctypes pointer.
std::optional<PairAddress> compiledPairOf(const py::object& f, py::object& keep);

// Holds `owner` for as long as any copy of a metric uses what lives in it;
// lets it go under the interpreter lock.
std::shared_ptr<const void> owningPython(const py::object& owner);

// The interrupt check of compiled metrics (Ctrl-C), for CompiledDistance.
void checkSignals();

bool isLowLevelCallable(PyObject* o);
// The ctypes module, or None when nothing has imported it (then no object is
// a ctypes function).
py::object loadedCtypes();
bool isCtypesFunction(const py::object& ctypes, py::handle f);
bool isNumbaCfunc(py::handle f);
// A numba function compiled on demand (a dispatcher, as `numba.njit` makes).
bool isNumbaDispatcher(py::handle f);

// The ctypes names of the integer types that serve as lengths here.
std::string ctypesLengthNames();
// "a ctypes function with restype ... and argtypes ...", for messages.
std::string describeCtypesFunction(const py::object& f);
// Whether a ctypes function is of the PYFUNCTYPE kind, which may set Python
// errors and is never called without the interpreter lock.
bool isPythonApiFunction(const py::object& f);
// A ctypes function's argtypes as a tuple, or nothing when they are not a
// sequence.
std::optional<py::tuple> ctypesArgumentTypes(const py::object& f);
// Whether the ctypes type `t` passes what a parameter of `kind` holds.
bool ctypesTypeHolds(const py::object& ctypes, py::handle t, c_declarations::Parameter kind);
// The address a ctypes function calls; ValueError when it is NULL.
void* ctypesFunctionAddress(const py::object& ctypes, const py::object& f);

// Whether `f` is a _nearix.BlockMetric, and the index's metric for one
// (block_metric_binding.cpp).
bool isBlockMetric(const py::handle& f);
DistanceFunction blockMetricDistance(const py::object& f, const std::shared_ptr<nnds::metrics::CallCounter>& counter);
