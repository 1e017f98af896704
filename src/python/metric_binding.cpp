#include "metric_binding.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "distance_adapter.hpp"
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

[[noreturn]] void wrongSignature(const std::string& got) {
    throw py::type_error(std::string("a compiled distance function must have the signature ") + kExpectedSignature +
                         " (or the same without user_data); got " + got);
}

// Runs the signal handlers (Ctrl-C) that a metric without Python code never
// gives the interpreter a chance to run; an exception they raise ends the
// operation as the metric's own would.
void checkSignals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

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

// --- compiled functions from Python wrappers --------------------------------

std::string withoutSpaces(const char* text) {
    std::string out;
    for (const char* c = text; *c != '\0'; ++c)
        if (*c != ' ' && *c != '\t' && *c != '\n') out += *c;
    return out;
}

std::vector<std::string> splitArguments(const std::string& list) {
    std::vector<std::string> items(1);
    for (char c : list) {
        if (c == ',') items.emplace_back();
        else items.back() += c;
    }
    return items;
}

// The number of arguments (5 or 4) a capsule's signature string names, or 0
// when it is not the compiled-metric signature.
int capsuleArity(const char* name) {
    const std::string text = withoutSpaces(name);
    const std::string head = "double(";
    if (text.size() < head.size() + 1 || text.compare(0, head.size(), head) != 0 || text.back() != ')') return 0;
    const std::vector<std::string> args = splitArguments(text.substr(head.size(), text.size() - head.size() - 1));
    if (args.size() != 4 && args.size() != 5) return 0;
    auto isCoordinates = [](const std::string& t) { return t == "double*" || t == "constdouble*"; };
    auto isLength = [](const std::string& t) {
        static_assert(sizeof(long) == sizeof(std::intptr_t), "long names the length type in signatures");
        return t == "intptr_t" || t == "Py_ssize_t" || t == "ssize_t" || t == "long";
    };
    if (!isCoordinates(args[0]) || !isLength(args[1]) || !isCoordinates(args[2]) || !isLength(args[3])) return 0;
    if (args.size() == 5 && args[4] != "void*" && args[4] != "constvoid*") return 0;
    return static_cast<int>(args.size());
}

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

bool isNumbaCfunc(const py::handle f) {
    const py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(f.ptr()));
    const std::string module = py::str(type.attr("__module__"));
    return module.rfind("numba", 0) == 0 && py::hasattr(f, "ctypes") && py::hasattr(f, "address");
}

DistanceFunction fromCtypes(const py::object& ctypes, const py::object& f, const py::object& owner,
                            const Counter& counter) {
    const py::object restype = f.attr("restype");
    const py::object argtypes = f.attr("argtypes");
    const std::string got = "a ctypes function with restype " + std::string(py::repr(restype)) + " and argtypes " +
                            std::string(py::repr(argtypes));
    constexpr long kPythonApiFlag = 0x4;  // PYFUNCTYPE: runs as a Python API call, may set errors
    if ((f.attr("_flags_").cast<long>() & kPythonApiFlag) != 0) wrongSignature(got + " of the PYFUNCTYPE kind");
    if (!restype.is(py::object(ctypes.attr("c_double"))) || !py::isinstance<py::tuple>(argtypes)) wrongSignature(got);
    const py::tuple args = argtypes;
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
    return DistanceFunction(PythonDistanceAdapter(installed, counter));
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
