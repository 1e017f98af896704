#include "metric_binding.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/stl.h>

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

const char* const kExpectedSignature =
    "double (const double *a, intptr_t len_a, const double *b, intptr_t len_b, void *user_data)";

// Runs the signal handlers (Ctrl-C) that a metric without Python code never
// gives the interpreter a chance to run; an exception they raise ends the
// operation as the metric's own would. Works with or without the lock held,
// and on the workers of a parallel batch (see pollInterrupts).
void checkSignals() { pollInterrupts(); }

// Holds the Python objects a compiled function lives in for as long as any
// copy of the index's metric uses it.
std::shared_ptr<const void> owning(const py::object& owner) {
    return std::shared_ptr<const void>(new py::object(owner), [](const void* p) {
        py::gil_scoped_acquire gil;
        delete static_cast<const py::object*>(p);
    });
}

using Counter = std::shared_ptr<CallCounter>;

template <typename Kernel>
DistanceFunction compiled(Kernel kernel, const py::object& owner, const Counter& counter) {
    return DistanceFunction(CompiledDistance<Kernel>(std::move(kernel), checkSignals, owning(owner), counter));
}

// --- the ready-made metrics -------------------------------------------------

struct ReadyMetric {
    const char* name;
    DistanceFunction (*distance)(const Counter& counter);
    double (*measure)(const std::vector<double>& a, const std::vector<double>& b);
};

}  // namespace

// A Metric made by __new__ alone holds no metric and is refused.
namespace pybind11 {
namespace detail {
template <>
class type_caster<ReadyMetric> : public InitialisedCaster<ReadyMetric> {};
}  // namespace detail
}  // namespace pybind11

namespace {

template <typename Kernel>
ReadyMetric readyMetric() {
    return {Kernel::name,
            [](const Counter& counter) {
                return DistanceFunction(CompiledDistance<Kernel>(Kernel{}, checkSignals, nullptr, counter));
            },
            [](const std::vector<double>& a, const std::vector<double>& b) {
                Kernel kernel;
                return kernel(a.data(), a.size(), b.data(), b.size());
            }};
}

// --- the accepted spellings of the signature ---------------------------------

constexpr bool kLongIsIntptr = sizeof(long) == sizeof(std::intptr_t);
constexpr bool kLongLongIsIntptr = sizeof(long long) == sizeof(std::intptr_t);
constexpr bool kInt64IsIntptr = sizeof(std::int64_t) == sizeof(std::intptr_t);

// Every form set_distance_function takes, for the message that refuses one.
std::string acceptedForms() {
    std::string lengths = "intptr_t, Py_ssize_t, ssize_t, Py_intptr_t, npy_intp";
    if (kLongIsIntptr) lengths += ", long";
    if (kLongLongIsIntptr) lengths += ", long long";
    if (kInt64IsIntptr) lengths += ", int64_t";
    std::string ctypesLengths = "c_ssize_t";
    if (kLongIsIntptr) ctypesLengths += ", c_long";
    if (kLongLongIsIntptr) ctypesLengths += ", c_longlong";
    if (kInt64IsIntptr) ctypesLengths += ", c_int64";
    return "Accepted: a capsule (or LowLevelCallable) named \"double (C, L, C, L, U)\" or \"double (C, L, C, L)\", "
           "where C is const double *, double const * or double *, L is one of " + lengths +
           ", U is void * or const void *, each optionally followed by a parameter name, spaced freely; "
           "a ctypes function (CDLL or CFUNCTYPE, not PYFUNCTYPE) with restype c_double and argtypes a list or "
           "tuple [POINTER(c_double), L, POINTER(c_double), L, c_void_p] or without the c_void_p, where L is one "
           "of " + ctypesLengths + "; a numba cfunc of float64(CPointer(float64), intp, CPointer(float64), intp, "
           "voidptr) or without the voidptr; a numba function of those five or four parameters (compiled as "
           "that cfunc)";
}

[[noreturn]] void wrongSignature(const std::string& got) {
    throw py::type_error(std::string("a compiled distance function must have the signature ") + kExpectedSignature +
                         " (or the same without user_data); got " + got + ". " + acceptedForms());
}

bool isIdentifierCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The words and the punctuation ( ) , * of a C declaration, or nothing when
// it holds any other character.
std::optional<std::vector<std::string>> declarationTokens(const char* text) {
    std::vector<std::string> tokens;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\r' || *c == '\v' || *c == '\f') continue;
        if (*c == '(' || *c == ')' || *c == ',' || *c == '*') {
            tokens.emplace_back(1, *c);
        } else if (isIdentifierCharacter(*c)) {
            std::string word;
            while (isIdentifierCharacter(*c)) word += *c++;
            --c;
            tokens.push_back(std::move(word));
        } else {
            return std::nullopt;
        }
    }
    return tokens;
}

bool isKeyword(const std::string& word) {
    static const char* const keywords[] = {"const", "volatile", "restrict", "__restrict", "__restrict__",
                                           "void",  "char",     "short",    "int",        "long",
                                           "float", "double",   "signed",   "unsigned"};
    for (const char* keyword : keywords)
        if (word == keyword) return true;
    return false;
}

bool isPointerQualifier(const std::string& word) {
    return word == "const" || word == "restrict" || word == "__restrict" || word == "__restrict__";
}

// What one parameter of the signature holds.
enum class Parameter { Other, Coordinates, Length, UserData };

// Whether the words of a type without pointers (its `const` left out) name
// an integer type of intptr_t's width and sign.
bool isLengthType(const std::vector<std::string>& words) {
    if (words.size() == 1) {
        const std::string& w = words[0];
        if (w == "intptr_t" || w == "Py_ssize_t" || w == "ssize_t" || w == "Py_intptr_t" || w == "npy_intp")
            return true;
        if (w == "int64_t") return kInt64IsIntptr;
    }
    // long, long long, with `signed` and `int` in any order.
    int longs = 0, ints = 0, signeds = 0;
    for (const std::string& w : words) {
        if (w == "long") ++longs;
        else if (w == "int") ++ints;
        else if (w == "signed") ++signeds;
        else return false;
    }
    if (ints > 1 || signeds > 1) return false;
    return (longs == 1 && kLongIsIntptr) || (longs == 2 && kLongLongIsIntptr);
}

// A parameter declaration (its tokens between commas), named or not.
Parameter parameterKind(std::vector<std::string> tokens) {
    // A trailing word after a type is the parameter's name.
    auto namesType = [](const std::string& t) { return t != "*" && t != "const" && !isPointerQualifier(t); };
    if (tokens.size() >= 2 && namesType(tokens.back()) && !isKeyword(tokens.back()) &&
        std::any_of(tokens.begin(), tokens.end() - 1, namesType))
        tokens.pop_back();
    std::vector<std::string> base;
    std::size_t pointers = 0;
    for (const std::string& t : tokens) {
        if (t == "*") {
            ++pointers;
        } else if (pointers > 0) {
            if (!isPointerQualifier(t)) return Parameter::Other;
        } else if (t != "const") {
            base.push_back(t);
        }
    }
    if (pointers == 0) return isLengthType(base) ? Parameter::Length : Parameter::Other;
    if (pointers > 1 || base.size() != 1) return Parameter::Other;
    if (base[0] == "double") return Parameter::Coordinates;
    if (base[0] == "void") return Parameter::UserData;
    return Parameter::Other;
}

// The number of arguments (5 or 4) a capsule's signature string names, or 0
// when it is not the compiled-metric signature.
int capsuleArity(const char* name) {
    const std::optional<std::vector<std::string>> tokens = declarationTokens(name);
    if (!tokens || tokens->size() < 3 || (*tokens)[0] != "double" || (*tokens)[1] != "(" || tokens->back() != ")")
        return 0;
    std::vector<std::vector<std::string>> parameters(1);
    for (std::size_t i = 2; i + 1 < tokens->size(); ++i) {
        const std::string& t = (*tokens)[i];
        if (t == "(" || t == ")") return 0;
        if (t == ",") parameters.emplace_back();
        else parameters.back().push_back(t);
    }
    const std::size_t n = parameters.size();
    if (n != 4 && n != 5) return 0;
    const Parameter expected[] = {Parameter::Coordinates, Parameter::Length, Parameter::Coordinates,
                                  Parameter::Length, Parameter::UserData};
    for (std::size_t i = 0; i < n; ++i)
        if (parameterKind(parameters[i]) != expected[i]) return 0;
    return static_cast<int>(n);
}

// --- compiled functions from Python wrappers --------------------------------

// A capsule named with the signature holds the function; its context is the
// user data, as in the LowLevelCallable convention.
DistanceFunction fromCapsule(PyObject* capsule, const py::object& owner, const Counter& counter) {
    const char* name = PyCapsule_GetName(capsule);
    if (name == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        wrongSignature("a capsule without a name");
    }
    const int arity = capsuleArity(name);
    if (arity == 0) wrongSignature(std::string("a capsule named \"") + name + "\"");
    void* function = PyCapsule_GetPointer(capsule, name);
    if (function == nullptr) throw py::error_already_set();
    void* userData = PyCapsule_GetContext(capsule);
    if (userData == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (arity == 5)
        return compiled(UserFunction{reinterpret_cast<CompiledFunction>(function), userData}, owner, counter);
    return compiled(UserFunctionNoData{reinterpret_cast<CompiledFunctionNoData>(function)}, owner, counter);
}

bool isLowLevelCallable(PyObject* o) {
    return PyTuple_Check(o) && !PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) >= 1 &&
           PyCapsule_CheckExact(PyTuple_GET_ITEM(o, 0));
}

// ctypes itself is imported only by whoever made a ctypes object.
py::object loadedCtypes() {
    py::dict modules = py::module_::import("sys").attr("modules");
    if (!modules.contains("ctypes")) return py::none();
    return modules["ctypes"];
}

bool isCtypesFunction(const py::object& ctypes, const py::handle f) {
    return !ctypes.is_none() && py::isinstance(f, ctypes.attr("_CFuncPtr"));
}

bool isFromNumba(const py::handle f) {
    const py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(f.ptr()));
    const std::string module = py::str(type.attr("__module__"));
    return module.rfind("numba", 0) == 0;
}

bool isNumbaCfunc(const py::handle f) {
    return isFromNumba(f) && py::hasattr(f, "ctypes") && py::hasattr(f, "address");
}

// A numba function compiled on demand (a dispatcher, as `numba.njit` makes).
bool isNumbaDispatcher(const py::handle f) {
    return isFromNumba(f) && py::hasattr(f, "py_func") && py::hasattr(f, "targetoptions");
}

DistanceFunction fromCtypes(const py::object& ctypes, const py::object& f, const py::object& owner,
                            const Counter& counter) {
    const py::object restype = f.attr("restype");
    const py::object argtypes = f.attr("argtypes");
    const std::string got = "a ctypes function with restype " + std::string(py::repr(restype)) + " and argtypes " +
                            std::string(py::repr(argtypes));
    constexpr long kPythonApiFlag = 0x4;  // PYFUNCTYPE: runs as a Python API call, may set errors
    if ((f.attr("_flags_").cast<long>() & kPythonApiFlag) != 0) wrongSignature(got + " of the PYFUNCTYPE kind");
    // ctypes keeps argtypes as given: a CDLL function's are often a list.
    const bool isSequence = PySequence_Check(argtypes.ptr()) && !PyUnicode_Check(argtypes.ptr()) &&
                            !PyBytes_Check(argtypes.ptr()) && !PyByteArray_Check(argtypes.ptr());
    if (!restype.is(py::object(ctypes.attr("c_double"))) || !isSequence) wrongSignature(got);
    const py::tuple args = py::reinterpret_steal<py::tuple>(PySequence_Tuple(argtypes.ptr()));
    if (!args) throw py::error_already_set();
    const py::object cDouble = ctypes.attr("c_double");
    const py::object cVoidP = ctypes.attr("c_void_p");
    auto isCoordinates = [&](py::handle t) {
        return PyType_Check(t.ptr()) && PyObject_IsSubclass(t.ptr(), ctypes.attr("_Pointer").ptr()) == 1 &&
               py::object(t.attr("_type_")).is(cDouble);
    };
    auto isLength = [&](py::handle t) {
        if (!PyType_Check(t.ptr()) || PyObject_IsSubclass(t.ptr(), ctypes.attr("_SimpleCData").ptr()) != 1)
            return false;
        const std::string code = py::str(t.attr("_type_"));
        return (code == "l" || code == "q") && ctypes.attr("sizeof")(t).cast<std::size_t>() == sizeof(std::intptr_t);
    };
    PyErr_Clear();
    const std::size_t n = args.size();
    if ((n != 4 && n != 5) || !isCoordinates(args[0]) || !isLength(args[1]) || !isCoordinates(args[2]) ||
        !isLength(args[3]) || (n == 5 && !py::object(args[4]).is(cVoidP)))
        wrongSignature(got);
    const py::object address = ctypes.attr("cast")(f, ctypes.attr("c_void_p")).attr("value");
    if (address.is_none()) throw py::value_error("the ctypes function pointer is NULL");
    void* function = reinterpret_cast<void*>(address.cast<std::uintptr_t>());
    if (n == 5) return compiled(UserFunction{reinterpret_cast<CompiledFunction>(function), nullptr}, owner, counter);
    return compiled(UserFunctionNoData{reinterpret_cast<CompiledFunctionNoData>(function)}, owner, counter);
}

}  // namespace

DistanceFunction distanceFunctionFor(const DistanceArgument& argument, const std::shared_ptr<py::function>& installed,
                                     const Counter& counter) {
    const py::object& f = argument.object;
    if (py::isinstance<ReadyMetric>(f)) return f.cast<const ReadyMetric&>().distance(counter);
    if (PyCapsule_CheckExact(f.ptr())) return fromCapsule(f.ptr(), f, counter);
    if (isLowLevelCallable(f.ptr())) return fromCapsule(PyTuple_GET_ITEM(f.ptr(), 0), f, counter);
    const py::object ctypes = loadedCtypes();
    if (isCtypesFunction(ctypes, f)) return fromCtypes(ctypes, f, f, counter);
    if (isNumbaCfunc(f)) {
        const py::object wrapper = f.attr("ctypes");
        if (isCtypesFunction(loadedCtypes(), wrapper))
            return fromCtypes(loadedCtypes(), wrapper, py::make_tuple(f, wrapper), counter);
    }
    if (isNumbaDispatcher(f)) {
        // The index keeps (and pickles) the numba function; its cfunc is
        // compiled again wherever the function is installed.
        py::object cfunc;
        try {
            cfunc = py::module_::import("nearix._numba_metric").attr("compiled_distance")(f);
        } catch (py::error_already_set& e) {
            if (!e.matches(py::module_::import("numba.core.errors").attr("TypingError"))) throw;
            wrongSignature("a numba function that does not compile for that signature: " +
                           std::string(py::str(e.value())));
        }
        if (!cfunc.is_none()) {
            const py::object wrapper = cfunc.attr("ctypes");
            return fromCtypes(loadedCtypes(), wrapper, py::make_tuple(f, cfunc, wrapper), counter);
        }
    }
    return DistanceFunction(PythonDistanceAdapter(installed, counter));
}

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
    for (const ReadyMetric& metric :
         {readyMetric<nnds::metrics::Euclidean>(), readyMetric<nnds::metrics::Manhattan>(),
          readyMetric<nnds::metrics::Chebyshev>(), readyMetric<nnds::metrics::Haversine>(),
          readyMetric<nnds::metrics::Hamming>(), readyMetric<nnds::metrics::Levenshtein>()})
        metrics.attr(metric.name) = py::cast(metric);
    // Importable by its dotted name, which pickling looks the metrics up by.
    py::module_::import("sys").attr("modules")["_nearix.metrics"] = metrics;
}
