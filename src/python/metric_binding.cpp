/*
 * Turns whatever a caller passes as a distance into one DistanceFunction that an index can call,
 * and publishes the ready-made metrics as a Python submodule. distanceFunctionFor tries the forms
 * in turn: a ready-made metric, a block metric, a compiled function, and last a plain Python
 * callable. For a compiled function, compiledPairOf finds the raw address, user data and arity
 * behind a capsule, ctypes function or numba object, and the signature is checked before the
 * address is cast to a function type. A form that is recognised but has the wrong signature raises
 * TypeError instead of falling back to the slower Python path. The resulting function shares
 * ownership of the Python objects behind the address and counts its calls in the caller's counter.
 */
#include "metric_binding.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "block_metric_binding.hpp"
#include "c_declarations.hpp"
#include "compiled_wrappers.hpp"
#include "compiled_work.hpp"
#include "distance_adapter.hpp"
#include "initialised_caster.hpp"
#include "metrics/chebyshev.hpp"
#include "metrics/compiled_metric.hpp"
#include "metrics/euclidean.hpp"
#include "metrics/hamming.hpp"
#include "metrics/haversine.hpp"
#include "metrics/levenshtein.hpp"
#include "metrics/manhattan.hpp"

namespace {

using nnds::metrics::CallCounter;
using nnds::metrics::CompiledDistance;
using nnds::metrics::CompiledFunction;
using nnds::metrics::CompiledFunctionNoData;
using nnds::metrics::UserFunction;
using nnds::metrics::UserFunctionNoData;

// Used for the error message alone; what is accepted is decided by capsuleArity and
// ctypesTypeHolds, so a change to the signature has to be made there as well.
const char* const kExpectedSignature =
    "double (const double *a, intptr_t len_a, const double *b, intptr_t len_b, void *user_data)";

using Counter = std::shared_ptr<CallCounter>;

// Binds a kernel to the signal check, the call counter and a shared reference to `owner`, the
// Python object whose lifetime the kernel's code or user data depends on. Requires the lock,
// because owningPython copies a Python reference.
template <typename Kernel>
DistanceFunction compiled(Kernel kernel, const py::object& owner, const Counter& counter) {
    return DistanceFunction(CompiledDistance<Kernel>(std::move(kernel), checkSignals, owningPython(owner), counter));
}

// --- the ready-made metrics -------------------------------------------------

struct ReadyMetric {
    // Serves as attribute name in the submodule, as pickle key and as the identity that
    // isReadyMetricOfCoordinates compares, so it has to be unique among the metrics.
    const char* name;
    // Makes the function an index calls, with its calls counted in `counter`.
    DistanceFunction (*distance)(const Counter& counter);
    // Measures a single pair directly, for calls from Python; no counter is involved.
    double (*measure)(const std::vector<double>& a, const std::vector<double>& b);
};

}  // namespace

// A Metric made by __new__ alone holds no metric and is refused.
namespace pybind11 {
namespace detail {
// The specialisation has to stand before the first use of the caster for ReadyMetric, and in the
// library's own namespace, which is why the unnamed namespace is closed above and opened again
// below.
template <>
class type_caster<ReadyMetric> : public InitialisedCaster<ReadyMetric> {};
}  // namespace detail
}  // namespace pybind11

namespace {

// Erases the kernel's type: the lambdas capture nothing, so they convert to plain function
// pointers, and metrics of different kernels fit in one list of one type.
template <typename Kernel>
ReadyMetric readyMetric() {
    return {Kernel::name,
            [](const Counter& counter) {
                // The owner is null because the kernel is compiled in and there is no Python
                // object to keep alive.
                return DistanceFunction(CompiledDistance<Kernel>(Kernel{}, checkSignals, nullptr, counter));
            },
            [](const std::vector<double>& a, const std::vector<double>& b) {
                // The kernel is made afresh for each call, so no state carries over from one to
                // the next. Both lengths are handed on, which leaves it to the kernel to judge
                // unequal ones.
                Kernel kernel;
                return kernel(a.data(), a.size(), b.data(), b.size());
            }};
}

// --- the accepted spellings of the signature ---------------------------------

using c_declarations::kInt64IsIntptr;
using c_declarations::kLongIsIntptr;
using c_declarations::kLongLongIsIntptr;
using c_declarations::Parameter;
using c_declarations::Result;

// Every form set_distance_function takes, for the message that refuses one.
std::string acceptedForms() {
    // These spellings are listed on every platform; the ones below are added only where the
    // constant says that the type matches intptr_t, so the message offers nothing that would be
    // refused here.
    std::string lengths = "intptr_t, Py_ssize_t, ssize_t, Py_intptr_t, npy_intp";
    if (kLongIsIntptr) lengths += ", long";
    if (kLongLongIsIntptr) lengths += ", long long";
    if (kInt64IsIntptr) lengths += ", int64_t";
    return "Accepted: a capsule (or LowLevelCallable) named \"double (C, L, C, L, U)\" or \"double (C, L, C, L)\", "
           "where C is const double *, double const * or double *, L is one of " + lengths +
           ", U is void * or const void *, each optionally followed by a parameter name, spaced freely; "
           "a ctypes function (CDLL or CFUNCTYPE, not PYFUNCTYPE) with restype c_double and argtypes a list or "
           "tuple [POINTER(c_double), L, POINTER(c_double), L, c_void_p] or without the c_void_p, where L is one "
           "of " + ctypesLengthNames() + "; a numba cfunc of float64(CPointer(float64), intp, CPointer(float64), intp, "
           "voidptr) or without the voidptr; a numba function of those five or four parameters (compiled as "
           "that cfunc)";
}

// Does not return, so callers can use it as the last step of a failed check without a return value
// of their own.
[[noreturn]] void wrongSignature(const std::string& got) {
    throw py::type_error(std::string("a compiled distance function must have the signature ") + kExpectedSignature +
                         " (or the same without user_data); got " + got + ". " + acceptedForms());
}

// The number of arguments (5 or 4) a capsule's signature string names, or 0
// when it is not the compiled-metric signature.
int capsuleArity(const char* name) {
    const std::optional<c_declarations::Declaration> declaration = c_declarations::parseDeclaration(name);
    if (!declaration) return 0;
    const std::vector<Parameter> five = {Parameter::Coordinates, Parameter::Length, Parameter::Coordinates,
                                         Parameter::Length, Parameter::UserData};
    // The five-parameter form is tried first, then the same list without its last entry. For
    // example, "double (const double *, intptr_t, const double *, intptr_t)" fails the first test
    // and gives 4; with ", void *" added before the closing bracket it gives 5.
    if (c_declarations::declares(*declaration, Result::Double, five)) return 5;
    if (c_declarations::declares(*declaration, Result::Double, {five.begin(), five.end() - 1})) return 4;
    return 0;
}

// --- compiled functions from Python wrappers --------------------------------

// A capsule named with the signature holds the function; its context is the
// user data, as in the LowLevelCallable convention.
PairAddress pairFromCapsule(PyObject* capsule) {
    // A null name means either a capsule made without one or a failed call; only the pending
    // exception tells them apart.
    const char* name = PyCapsule_GetName(capsule);
    if (name == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        wrongSignature("a capsule without a name");
    }
    const int arity = capsuleArity(name);
    if (arity == 0) wrongSignature(std::string("a capsule named \"") + name + "\"");
    // PyCapsule_GetPointer checks the name it is given against the capsule's own, so the capsule's
    // name is passed back once it has been parsed as an accepted signature.
    void* function = PyCapsule_GetPointer(capsule, name);
    if (function == nullptr) throw py::error_already_set();
    // A null context is valid and means no user data, so it counts as a failure only when an
    // exception is set as well.
    void* userData = PyCapsule_GetContext(capsule);
    if (userData == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return {function, userData, arity};
}

// Judges by the module of the object's type, not of the object, so a user's function wrapped by
// numba is recognised wherever it was defined. The prefix test takes in submodules such as
// "numba.core", and numba need not be imported for it.
bool isFromNumba(const py::handle f) {
    const py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(f.ptr()));
    const std::string module = py::str(type.attr("__module__"));
    return module.rfind("numba", 0) == 0;
}

// Reads the signature from the ctypes declarations, since a bare function pointer carries none.
// Requires `ctypes` to be the loaded module, not None.
PairAddress pairFromCtypes(const py::object& ctypes, const py::object& f) {
    const std::string got = describeCtypesFunction(f);
    if (isPythonApiFunction(f)) wrongSignature(got + " of the PYFUNCTYPE kind");
    const std::optional<py::tuple> args = ctypesArgumentTypes(f);
    // The result type is compared by identity, so a subclass of c_double is refused, as are
    // undeclared argument types.
    if (!py::object(f.attr("restype")).is(py::object(ctypes.attr("c_double"))) || !args) wrongSignature(got);
    const std::size_t n = args->size();
    const Parameter five[] = {Parameter::Coordinates, Parameter::Length, Parameter::Coordinates, Parameter::Length,
                              Parameter::UserData};
    // This has to come before the loop, which indexes `five` by argument position: with n at most
    // 5 the index stays in range.
    if (n != 4 && n != 5) wrongSignature(got);
    for (std::size_t i = 0; i < n; ++i)
        if (!ctypesTypeHolds(ctypes, (*args)[i], five[i])) wrongSignature(got);
    // A ctypes function brings no user data, so one with five parameters receives a null pointer
    // as its last argument.
    return {ctypesFunctionAddress(ctypes, f), nullptr, static_cast<int>(n)};
}

// The casts trust `arity` entirely: calling through a pointer type with the wrong parameters is
// undefined behaviour, so a pair must come from one of the signature checks above.
DistanceFunction compiledPair(const PairAddress& pair, const py::object& owner, const Counter& counter) {
    if (pair.arity == 5)
        return compiled(UserFunction{reinterpret_cast<CompiledFunction>(pair.function), pair.userData}, owner,
                        counter);
    return compiled(UserFunctionNoData{reinterpret_cast<CompiledFunctionNoData>(pair.function)}, owner, counter);
}

}  // namespace

// Runs the signal handlers (Ctrl-C) that a metric without Python code never
// gives the interpreter a chance to run; an exception they raise ends the
// operation as the metric's own would. Works with or without the lock held,
// and on the workers of a parallel batch (see pollInterrupts).
void checkSignals() { pollInterrupts(); }

// The last copy may be dropped by a thread that does not hold the interpreter lock, so the deleter
// takes it before the reference count is touched. The call itself copies `owner` and needs the
// lock already held.
std::shared_ptr<const void> owningPython(const py::object& owner) {
    return std::shared_ptr<const void>(new py::object(owner), [](const void* p) {
        py::gil_scoped_acquire gil;
        delete static_cast<const py::object*>(p);
    });
}

// A plain tuple is not taken, only an instance of a tuple subclass whose first item is a capsule.
// The size is tested before the item is read, because PyTuple_GET_ITEM does no bounds check.
bool isLowLevelCallable(PyObject* o) {
    return PyTuple_Check(o) && !PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) >= 1 &&
           PyCapsule_CheckExact(PyTuple_GET_ITEM(o, 0));
}

// Looks ctypes up without importing it, so that installing an ordinary callable does not load it.
// None stands for "not loaded", which isCtypesFunction answers with false.
py::object loadedCtypes() {
    py::dict modules = py::module_::import("sys").attr("modules");
    if (!modules.contains("ctypes")) return py::none();
    return modules["ctypes"];
}

// _CFuncPtr is the common base of the functions of a loaded library and of the CFUNCTYPE and
// PYFUNCTYPE prototypes, so the last kind passes here and is refused in pairFromCtypes.
bool isCtypesFunction(const py::object& ctypes, const py::handle f) {
    return !ctypes.is_none() && py::isinstance(f, ctypes.attr("_CFuncPtr"));
}

// Recognised by its attributes, without importing numba or depending on the name of its class.
bool isNumbaCfunc(const py::handle f) {
    return isFromNumba(f) && py::hasattr(f, "ctypes") && py::hasattr(f, "address");
}

// `py_func` and `targetoptions` mark a function that numba compiles on demand; it has no C address
// yet, so compiledPairOf has a cfunc made from it first.
bool isNumbaDispatcher(const py::handle f) {
    return isFromNumba(f) && py::hasattr(f, "py_func") && py::hasattr(f, "targetoptions");
}

// Keeps to the same platform constants as acceptedForms, so that the ctypes names and the C names
// in the message agree.
std::string ctypesLengthNames() {
    std::string names = "c_ssize_t";
    if (kLongIsIntptr) names += ", c_long";
    if (kLongLongIsIntptr) names += ", c_longlong";
    if (kInt64IsIntptr) names += ", c_int64";
    return names;
}

std::string describeCtypesFunction(const py::object& f) {
    return "a ctypes function with restype " + std::string(py::repr(f.attr("restype"))) + " and argtypes " +
           std::string(py::repr(f.attr("argtypes")));
}

// Tests one bit of the flags: 5 & 4 is 4, so true, while 1 & 4 is 0, so false.
bool isPythonApiFunction(const py::object& f) {
    constexpr long kPythonApiFlag = 0x4;  // PYFUNCTYPE: runs as a Python API call, may set errors
    return (f.attr("_flags_").cast<long>() & kPythonApiFlag) != 0;
}

// Gives nothing when argtypes is None, as on a function whose arguments were not declared. Strings
// and byte strings pass PySequence_Check too, hence their separate exclusion.
std::optional<py::tuple> ctypesArgumentTypes(const py::object& f) {
    const py::object argtypes = f.attr("argtypes");
    // ctypes keeps argtypes as given: a CDLL function's are often a list.
    const bool isSequence = PySequence_Check(argtypes.ptr()) && !PyUnicode_Check(argtypes.ptr()) &&
                            !PyBytes_Check(argtypes.ptr()) && !PyByteArray_Check(argtypes.ptr());
    if (!isSequence) return std::nullopt;
    // PySequence_Tuple returns a new reference, so it is stolen, not borrowed; null means that
    // iterating raised, and that error is passed on.
    const py::tuple args = py::reinterpret_steal<py::tuple>(PySequence_Tuple(argtypes.ptr()));
    if (!args) throw py::error_already_set();
    return args;
}

bool ctypesTypeHolds(const py::object& ctypes, const py::handle t, Parameter kind) {
    auto isSubclass = [&](const char* base) {
        // PyObject_IsSubclass raises for something that is not a class, so argtypes entries that
        // are not types are answered with 0 beforehand.
        const int is = PyType_Check(t.ptr()) ? PyObject_IsSubclass(t.ptr(), ctypes.attr(base).ptr()) : 0;
        // A failed test counts as "no"; the exception is cleared so that it does not surface in a
        // later, unrelated call.
        if (is < 0) PyErr_Clear();
        return is == 1;
    };
    switch (kind) {
        case Parameter::Coordinates:
        case Parameter::Values:
            // Matches POINTER(c_double): the subclass test comes first, as `_type_` can be read
            // only from a type that has it.
            return isSubclass("_Pointer") && py::object(t.attr("_type_")).is(py::object(ctypes.attr("c_double")));
        case Parameter::Length: {
            if (!isSubclass("_SimpleCData")) return false;
            const std::string code = py::str(t.attr("_type_"));
            // "l" and "q" are the signed long and long long codes; the unsigned ones are capitals
            // and are refused. The size then settles the platform: c_long has 8 bytes on 64-bit
            // Linux and passes, but 4 on 64-bit Windows, where intptr_t has 8, and fails.
            return (code == "l" || code == "q") &&
                   ctypes.attr("sizeof")(t).cast<std::size_t>() == sizeof(std::intptr_t);
        }
        case Parameter::UserData:
            return py::reinterpret_borrow<py::object>(t).is(py::object(ctypes.attr("c_void_p")));
        case Parameter::Double:
            return py::reinterpret_borrow<py::object>(t).is(py::object(ctypes.attr("c_double")));
        case Parameter::Other:
            return false;
    }
    return false;
}

void* ctypesFunctionAddress(const py::object& ctypes, const py::object& f) {
    // Casting to c_void_p gives the address as a Python int, or None for a null pointer, which is
    // refused here so that it is not called later.
    const py::object address = ctypes.attr("cast")(f, ctypes.attr("c_void_p")).attr("value");
    if (address.is_none()) throw py::value_error("the ctypes function pointer is NULL");
    return reinterpret_cast<void*>(address.cast<std::uintptr_t>());
}

// Sets `keep` to whatever must outlive the returned address; the caller has to hold it as long as
// the function may be called. An empty result means that `f` is not a compiled function and can be
// treated as a Python callable, whereas a compiled one of the wrong signature throws.
std::optional<PairAddress> compiledPairOf(const py::object& f, py::object& keep) {
    keep = f;
    if (PyCapsule_CheckExact(f.ptr())) return pairFromCapsule(f.ptr());
    if (isLowLevelCallable(f.ptr())) return pairFromCapsule(PyTuple_GET_ITEM(f.ptr(), 0));
    const py::object ctypes = loadedCtypes();
    if (isCtypesFunction(ctypes, f)) return pairFromCtypes(ctypes, f);
    if (isNumbaCfunc(f)) {
        const py::object wrapper = f.attr("ctypes");
        // ctypes is looked up again because reading the attribute may itself have loaded it, which
        // would leave the earlier result at None.
        if (isCtypesFunction(loadedCtypes(), wrapper)) {
            // Both are kept: the cfunc, which owns the machine code, and the ctypes wrapper
            // through which the address was read.
            keep = py::make_tuple(f, wrapper);
            return pairFromCtypes(loadedCtypes(), wrapper);
        }
    }
    if (isNumbaDispatcher(f)) {
        // The index keeps (and pickles) the numba function; its cfunc is
        // compiled again wherever the function is installed.
        py::object cfunc;
        try {
            cfunc = py::module_::import("nearix._numba_metric").attr("compiled_distance")(f);
        } catch (py::error_already_set& e) {
            // Only a typing failure is reported as a wrong signature; any other error goes on to
            // the caller unchanged.
            if (!e.matches(py::module_::import("numba.core.errors").attr("TypingError"))) throw;
            wrongSignature("a numba function that does not compile for that signature: " +
                           std::string(py::str(e.value())));
        }
        // None from the helper leaves the function to the Python path through the empty result
        // below.
        if (!cfunc.is_none()) {
            const py::object wrapper = cfunc.attr("ctypes");
            keep = py::make_tuple(f, cfunc, wrapper);
            return pairFromCtypes(loadedCtypes(), wrapper);
        }
    }
    return std::nullopt;
}

// The order matters: the specific types are tested before the general Python path, which would
// accept anything callable, a ctypes function included, and call it through the interpreter.
// `installed` is used by that last path alone.
DistanceFunction distanceFunctionFor(const DistanceArgument& argument, const std::shared_ptr<py::function>& installed,
                                     const Counter& counter) {
    const py::object& f = argument.object;
    if (py::isinstance<ReadyMetric>(f)) return f.cast<const ReadyMetric&>().distance(counter);
    if (isBlockMetric(f)) return blockMetricDistance(f, counter);
    py::object keep;
    if (const std::optional<PairAddress> pair = compiledPairOf(f, keep)) return compiledPair(*pair, keep, counter);
    return DistanceFunction(PythonDistanceAdapter(installed, counter));
}

// Works by exclusion, so a newly added ready-made metric counts as one of coordinates unless its
// name is listed here.
bool isReadyMetricOfCoordinates(const py::handle& f) {
    if (!py::isinstance<ReadyMetric>(f)) return false;
    const std::string name = f.cast<const ReadyMetric&>().name;
    return name != nnds::metrics::Levenshtein::name && name != nnds::metrics::Hamming::name;
}

void registerMetrics(py::module_& m) {
    py::module_ metrics = m.def_submodule(
        "metrics",
        "Ready-made compiled metrics for NearestNeighborsGNAT.set_distance_function.\n\n"
        "Each is a Metric, compiled into the module: euclidean, manhattan, chebyshev, haversine\n"
        "(great-circle distance on the unit sphere of (latitude, longitude) in radians), hamming (the\n"
        "fraction of positions that differ) and levenshtein (the edit distance between sequences of\n"
        "numbers). An index measures them without any Python call, and they pickle by name.");
    py::class_<ReadyMetric>(metrics, "Metric",
                            "A compiled metric: pass it to set_distance_function.\n\n"
                            "Only the module's own instances exist; calling Metric() raises TypeError.")
        .def(
            "__call__",
            [](const ReadyMetric& self, const std::vector<double>& a, const std::vector<double>& b) {
                // Uses the direct measurement, so trying a metric out from Python adds nothing to
                // an index's call count.
                return self.measure(a, b);
            },
            "The distance between two points, as an index using this metric measures it.\n\n"
            "Raises TypeError when a point is not a sequence of numbers, and ValueError when the lengths\n"
            "do not suit the metric (levenshtein takes any, haversine two each, the others equal ones).")
        .def_property_readonly(
            "name", [](const ReadyMetric& self) { return self.name; },
            "The metric's name, which is also its attribute in _nearix.metrics.")
        .def(
            "__repr__", [](const ReadyMetric& self) { return std::string("_nearix.metrics.") + self.name; },
            "The metric's dotted name, such as '_nearix.metrics.euclidean'.")
        // Pickled by reference to the attribute of the same name.
        .def(
            "__reduce__", [](const ReadyMetric& self) { return self.name; },
            "The metric's name: pickle stores the metric by reference to its attribute in _nearix.metrics.");
    // The attribute has to carry the metric's own name, because __reduce__ returns that name and
    // pickle looks it up in the module when saving and loading.
    for (const ReadyMetric& metric :
         {readyMetric<nnds::metrics::Euclidean>(), readyMetric<nnds::metrics::Manhattan>(),
          readyMetric<nnds::metrics::Chebyshev>(), readyMetric<nnds::metrics::Haversine>(),
          readyMetric<nnds::metrics::Hamming>(), readyMetric<nnds::metrics::Levenshtein>()})
        metrics.attr(metric.name) = py::cast(metric);
    registerBlockMetric(metrics);
    // Importable by its dotted name, which pickling looks the metrics up by.
    py::module_::import("sys").attr("modules")["_nearix.metrics"] = metrics;
}
