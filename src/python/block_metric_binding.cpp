/*
 * Turns up to four compiled functions handed over from Python (a pair distance and the block
 * functions measure, bind and release) into one metric the index can call. Construction checks
 * each block function's signature against a fixed description and reduces it to a raw address,
 * raising TypeError on a mismatch. The Python objects those addresses live in are held in the same
 * instance, so the addresses stay valid as long as it does. Whether the pair function takes user
 * data then selects one of two kernel types, both for the index's distance and for the methods
 * Python can call directly.
 */
#include "block_metric_binding.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "c_declarations.hpp"
#include "compiled_wrappers.hpp"
#include "initialised_caster.hpp"
#include "live_instance.hpp"
#include "metrics/compiled_metric.hpp"
#include "metrics/user_block_metric.hpp"

namespace {

using c_declarations::Parameter;
using c_declarations::Result;
using nnds::metrics::BlockBindFunction;
using nnds::metrics::BlockMeasureFunction;
using nnds::metrics::BlockReleaseFunction;
using nnds::metrics::CompiledDistance;
using nnds::metrics::CompiledFunction;
using nnds::metrics::CompiledFunctionNoData;
using nnds::metrics::UserBlockForm;
using nnds::metrics::UserFunction;
using nnds::metrics::UserFunctionNoData;
using nnds::metrics::WithBlockForm;

// One function of the block form and every way it may be spelled.
struct BlockPart {
    // Used in error messages and also passed to compiled_block_part, which is told by this string
    // which part to compile.
    const char* name;
    // Text for the error message only. The checks read result and parameters, so a change of
    // signature has to be made in these and in all three spellings.
    const char* declaration;
    Result result;
    // In call order. Its size is also the parameter count a ctypes function must declare and the
    // number quoted in error messages.
    std::vector<Parameter> parameters;
    const char* ctypesForm;
    const char* numbaForm;
};

// The description is a function-local static: built on the first call, then shared, so the
// returned reference stays valid for later callers.
const BlockPart& bindPart() {
    static const BlockPart part{"bind",
                                "void *bind(const double *query, intptr_t len_query, void *user_data)",
                                Result::UserData,
                                {Parameter::Coordinates, Parameter::Length, Parameter::UserData},
                                "restype c_void_p and argtypes [POINTER(c_double), L, c_void_p]",
                                "voidptr(CPointer(float64), intp, voidptr)"};
    return part;
}

const BlockPart& measurePart() {
    // The nine entries follow the declaration: bound, query, len_query, rows, len_rows, count,
    // stride, cutoff, out. The fifth to seventh are all Length, so the check cannot tell a
    // function that takes len_rows, count and stride in another order. The last is Values, not
    // Coordinates, because measure writes its results there.
    static const BlockPart part{
        "measure",
        "void measure(void *bound, const double *query, intptr_t len_query, const double *rows, intptr_t len_rows, "
        "intptr_t count, intptr_t stride, double cutoff, double *out)",
        Result::Void,
        {Parameter::UserData, Parameter::Coordinates, Parameter::Length, Parameter::Coordinates, Parameter::Length,
         Parameter::Length, Parameter::Length, Parameter::Double, Parameter::Values},
        "restype None and argtypes [c_void_p, POINTER(c_double), L, POINTER(c_double), L, L, L, c_double, "
        "POINTER(c_double)]",
        "void(voidptr, CPointer(float64), intp, CPointer(float64), intp, intp, intp, float64, CPointer(float64))"};
    return part;
}

const BlockPart& releasePart() {
    // The one parameter is the pointer bind returned, which is why bind's result and this
    // parameter are both described as UserData.
    static const BlockPart part{"release",        "void release(void *bound)", Result::Void, {Parameter::UserData},
                                "restype None and argtypes [c_void_p]", "void(voidptr)"};
    return part;
}

// Being noreturn lets the functions below call this as their last resort without a return value
// after it. `got` completes the phrase "got ...", so callers pass a noun phrase such as "a capsule
// without a name".
[[noreturn]] void wrongPart(const BlockPart& part, const std::string& got) {
    throw py::type_error(std::string("BlockMetric's ") + part.name + " must be a compiled function " +
                         part.declaration + "; got " + got + ". Accepted: a capsule (or LowLevelCallable) named " +
                         "with that signature (its context is the user data); a ctypes function (CDLL or CFUNCTYPE, " +
                         "not PYFUNCTYPE) with " + part.ctypesForm + ", where L is one of " + ctypesLengthNames() +
                         "; a numba cfunc of " + part.numbaForm + "; a numba function of those " +
                         std::to_string(part.parameters.size()) + " parameters (compiled as that cfunc)");
}

// A part's address and, for a capsule, its context.
struct PartAddress {
    void* function;
    // The capsule's context, which may be null; always null for a function that came through
    // ctypes.
    void* userData;
};

// A capsule carries no type information but its name, so the name must itself be a C declaration.
// It is parsed and compared with the part's result and parameters before the pointer is taken out.
PartAddress partFromCapsule(PyObject* capsule, const BlockPart& part) {
    const char* name = PyCapsule_GetName(capsule);
    if (name == nullptr) {
        // PyCapsule_GetName returns null both for a nameless capsule and on failure; only a
        // pending Python error tells the two apart.
        if (PyErr_Occurred()) throw py::error_already_set();
        wrongPart(part, "a capsule without a name");
    }
    const std::optional<c_declarations::Declaration> declaration = c_declarations::parseDeclaration(name);
    if (!declaration || !c_declarations::declares(*declaration, part.result, part.parameters))
        wrongPart(part, std::string("a capsule named \"") + name + "\"");
    void* function = PyCapsule_GetPointer(capsule, name);
    // A capsule cannot hold a null pointer, so null here means failure and an exception is already
    // set.
    if (function == nullptr) throw py::error_already_set();
    void* userData = PyCapsule_GetContext(capsule);
    // Unlike the pointer, a null context is legitimate: it is what a capsule has when none was
    // set. Only a pending error makes it a failure.
    if (userData == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return {function, userData};
}

// Compares by identity, so a subclass of c_void_p does not count. A CDLL function whose restype
// was never set has ctypes' default, c_int, and is refused for every part, even one that returns
// nothing.
bool ctypesResultIs(const py::object& ctypes, const py::object& restype, Result result) {
    if (result == Result::Void) return restype.is_none();
    if (result == Result::UserData) return restype.is(py::object(ctypes.attr("c_void_p")));
    return false;
}

PartAddress partFromCtypes(const py::object& ctypes, const py::object& f, const BlockPart& part) {
    const std::string got = describeCtypesFunction(f);
    // ctypes calls functions of this kind with the interpreter lock held, whereas batch searches
    // under a compiled metric run without it.
    if (isPythonApiFunction(f)) wrongPart(part, got + " of the PYFUNCTYPE kind");
    const std::optional<py::tuple> args = ctypesArgumentTypes(f);
    // The size has to be compared before the loop below, which indexes part.parameters by the
    // position in args. Functions without declared argument types are refused here too, since
    // nothing would vouch for their signature.
    if (!ctypesResultIs(ctypes, f.attr("restype"), part.result) || !args || args->size() != part.parameters.size())
        wrongPart(part, got);
    for (std::size_t i = 0; i < args->size(); ++i)
        if (!ctypesTypeHolds(ctypes, (*args)[i], part.parameters[i])) wrongPart(part, got);
    return {ctypesFunctionAddress(ctypes, f), nullptr};
}

std::string typeName(const py::handle& f) { return Py_TYPE(f.ptr())->tp_name; }

// The address a part's wrapper calls; what it lives in is appended to `keep`.
PartAddress partOf(const py::object& f, const BlockPart& part, py::list& keep) {
    // Kept before anything is resolved, so each branch below only has to add the objects it
    // creates itself.
    keep.append(f);
    if (PyCapsule_CheckExact(f.ptr())) return partFromCapsule(f.ptr(), part);
    // A LowLevelCallable is a tuple whose first item is the capsule. PyTuple_GET_ITEM checks
    // nothing and returns a borrowed reference, so it relies on the test before it and on f being
    // in `keep`.
    if (isLowLevelCallable(f.ptr())) return partFromCapsule(PyTuple_GET_ITEM(f.ptr(), 0), part);
    if (isCtypesFunction(loadedCtypes(), f)) return partFromCtypes(loadedCtypes(), f, part);
    if (isNumbaCfunc(f)) {
        const py::object wrapper = f.attr("ctypes");
        keep.append(wrapper);
        // If the wrapper is not a ctypes function, control falls through to the tests below and
        // ends in the general error.
        if (isCtypesFunction(loadedCtypes(), wrapper)) return partFromCtypes(loadedCtypes(), wrapper, part);
    }
    if (isNumbaDispatcher(f)) {
        py::object cfunc;
        try {
            // A plain numba function has no C address of this signature yet, so the Python helper
            // compiles it as a cfunc for the named part.
            cfunc = py::module_::import("nearix._numba_metric").attr("compiled_block_part")(f, part.name);
        } catch (py::error_already_set& e) {
            // Only a typing failure says the function does not fit the signature and becomes a
            // TypeError with numba's explanation; any other exception reaches the caller
            // unchanged.
            if (!e.matches(py::module_::import("numba.core.errors").attr("TypingError"))) throw;
            wrongPart(part, "a numba function that does not compile for that signature: " +
                                std::string(py::str(e.value())));
        }
        if (cfunc.is_none())
            wrongPart(part, "a numba function whose parameters are not " +
                                std::to_string(part.parameters.size()) + " required positional ones");
        const py::object wrapper = cfunc.attr("ctypes");
        // The address comes from this cfunc, which was made just now and is not the object the
        // caller passed. With f alone in `keep`, nothing here would hold the cfunc once this
        // function returns.
        keep.append(cfunc);
        keep.append(wrapper);
        return partFromCtypes(loadedCtypes(), wrapper, part);
    }
    // Reached by plain Python callables, and by None given as measure, which is reported as "a
    // NoneType".
    wrongPart(part, "a " + typeName(f));
}

}  // namespace

// A user's compiled metric: a pair function and the block form beside it.
struct BlockMetric {
    py::object distance, measure, bind, release;  // as given, None where left out
    py::list keep;                                // what the functions live in
    // Raw addresses, here and in block, that own nothing. They are usable only while `keep` holds
    // the objects behind them.
    PairAddress pair;
    UserBlockForm block;

    // Only for pair.arity == 5: the cast gives the address the five-parameter type, and calling a
    // four-parameter function through it would be undefined. Callers test the arity first.
    WithBlockForm<UserFunction> withData() const {
        return {UserFunction{reinterpret_cast<CompiledFunction>(pair.function), pair.userData}, block};
    }
    // The counterpart for pair functions without user data; pair.userData is left out, as the
    // function has no parameter for it.
    WithBlockForm<UserFunctionNoData> withoutData() const {
        return {UserFunctionNoData{reinterpret_cast<CompiledFunctionNoData>(pair.function)}, block};
    }
};

namespace pybind11 {
namespace detail {
// The specialisation has to stand before the first cast of a BlockMetric below, because a template
// may not be specialised after it has been implicitly instantiated.
template <>
class type_caster<BlockMetric> : public InitialisedCaster<BlockMetric> {};
}  // namespace detail
}  // namespace pybind11

namespace {

// The constructor behind BlockMetric(...). It fills a local value and returns it only when every
// check has passed, so a failure part way leaves no half-built metric and drops whatever `keep`
// had gathered.
BlockMetric makeBlockMetric(const py::object& distance, const py::object& measure, const py::object& bind,
                            const py::object& release) {
    BlockMetric m{distance, measure, bind, release, py::list(), {}, {}};
    py::object pairKeep;
    const std::optional<PairAddress> pair =
        isBlockMetric(distance) || py::isinstance(distance, py::module_::import("_nearix.metrics").attr("Metric"))
            ? std::nullopt
            : compiledPairOf(distance, pairKeep);
    // (A ready-made metric has a block form of its own; a Python callable has no address.)
    if (!pair)
        throw py::type_error("BlockMetric's distance must be a compiled pair function of the signature "
                             "double (const double *a, intptr_t len_a, const double *b, intptr_t len_b, void "
                             "*user_data) (or without user_data), as set_distance_function takes it; got a " +
                             typeName(distance) + ".");
    m.pair = *pair;
    m.keep.append(pairKeep);
    // Checked before any block function is resolved, so this mistake is reported without first
    // compiling a numba function for measure.
    if (!release.is_none() && bind.is_none())
        throw py::value_error("BlockMetric's release frees what bind makes: give bind too, or no release.");
    const PartAddress measured = partOf(measure, measurePart(), m.keep);
    m.block.measure = reinterpret_cast<BlockMeasureFunction>(measured.function);
    // There is one user data slot for the block form. With measure's context A and no bind it
    // stays A; with a bind whose context is B it becomes B below, and A is not used, since
    // measure's first argument is then what bind returned.
    m.block.userData = measured.userData;
    if (!bind.is_none()) {
        const PartAddress bound = partOf(bind, bindPart(), m.keep);
        m.block.bind = reinterpret_cast<BlockBindFunction>(bound.function);
        m.block.userData = bound.userData;
    }
    // Only the address is taken: release receives nothing but the bound pointer, so the context of
    // a release capsule has no use.
    if (!release.is_none())
        m.block.release = reinterpret_cast<BlockReleaseFunction>(partOf(release, releasePart(), m.keep).function);
    return m;
}

// What the index measures with the block form: one bind, the rows in runs
// of one length, one release.
template <typename Kernel>
std::vector<double> blockDistances(const Kernel& kernel, const std::vector<double>& query,
                                   const std::vector<std::vector<double>>& rows, double cutoff) {
    // Both lists run parallel to rows, and starts points into the rows' own storage, so rows must
    // not change until measure has returned. Rows of 2, 2 and 3 coordinates give lengths {2, 2,
    // 3}.
    std::vector<const double*> starts;
    std::vector<std::size_t> lengths;
    for (const std::vector<double>& row : rows) {
        starts.push_back(row.data());
        lengths.push_back(row.size());
    }
    std::vector<double> out(rows.size());
    const nnds::metrics::BoundQuery<Kernel> bound(kernel, query.data(), query.size());
    bound.measure(nnds::metrics::ListedRows{starts.data(), lengths.data(), rows.size()}, cutoff, out.data());
    return out;
}

std::string reprOf(const py::object& o) { return py::repr(o); }

}  // namespace

// Also used by makeBlockMetric above, to refuse a BlockMetric as another one's pair function.
bool isBlockMetric(const py::handle& f) { return py::isinstance<BlockMetric>(f); }

DistanceFunction blockMetricDistance(const py::object& f, const std::shared_ptr<nnds::metrics::CallCounter>& counter) {
    const BlockMetric& m = f.cast<const BlockMetric&>();
    // Five parameters are a, len_a, b, len_b and user_data; without user_data there are four. The
    // kernels are copies holding bare addresses, so f itself is passed along as well: its `keep`
    // list holds what they point into. Both branches yield different types, which DistanceFunction
    // wraps into one.
    if (m.pair.arity == 5)
        return DistanceFunction(CompiledDistance<WithBlockForm<UserFunction>>(m.withData(), checkSignals,
                                                                              owningPython(f), counter));
    return DistanceFunction(CompiledDistance<WithBlockForm<UserFunctionNoData>>(m.withoutData(), checkSignals,
                                                                                owningPython(f), counter));
}

void registerBlockMetric(py::module_& metrics) {
    py::class_<BlockMetric> cls(
        metrics, "BlockMetric",
        "A compiled metric of your own with a block form: BlockMetric(distance, measure, bind=None,\n"
        "release=None), for set_distance_function.\n\n"
        "distance is the pair function, of the signature set_distance_function takes for a compiled\n"
        "one. measure measures the rows of a block against a query, bind (optional) prepares the query\n"
        "once per search and release frees what bind made; each is a ctypes function, a numba cfunc,\n"
        "a numba function compiled as one, a capsule or a LowLevelCallable, of the signature\n"
        "docs/block-metrics.md gives. An index measures the points of a leaf with measure, every\n"
        "other distance with distance; each row measured counts as one distance call. It pickles when\n"
        "its functions do (numba functions do).");
    cls.def(py::init(&makeBlockMetric), py::arg("distance"), py::arg("measure"), py::arg("bind") = py::none(),
            py::arg("release") = py::none(),
            "Checks every function's signature and keeps them. Raises TypeError for a function of\n"
            "another signature (or a Python callable as distance), ValueError for release without bind\n"
            "or a NULL ctypes function pointer.");
    // Copying below returns the same object on the ground that an instance never changes; a second
    // __init__ on a built instance would break that.
    live_instance::refuseOnLiveInstances(cls, "__init__");
    cls.def(
           "__call__",
           [](const BlockMetric& self, const std::vector<double>& a, const std::vector<double>& b) {
               return self.pair.arity == 5 ? self.withData()(a.data(), a.size(), b.data(), b.size())
                                           : self.withoutData()(a.data(), a.size(), b.data(), b.size());
           },
           py::arg("a"), py::arg("b"), "The pair function's distance from a to b.")
        .def(
            "distances",
            [](const BlockMetric& self, const std::vector<double>& query,
               const std::vector<std::vector<double>>& rows, double cutoff) {
                // The choice by arity matters here too, although the block form does the
                // measuring: when bind declines the query, the pair function answers and must be
                // called with its own signature.
                return self.pair.arity == 5 ? blockDistances(self.withData(), query, rows, cutoff)
                                            : blockDistances(self.withoutData(), query, rows, cutoff);
            },
            py::arg("query"), py::arg("rows"), py::arg("cutoff") = std::numeric_limits<double>::infinity(),
            "The distances from query to every row as the block form gives them to an index: one bind,\n"
            "one measure per run of rows of one length, one release. A row certainly beyond cutoff may\n"
            "read inf; a row measure leaves unwritten reads nan; when bind declines the query (returns\n"
            "NULL), the pair function's distances.")
        .def_property_readonly(
            "distance", [](const BlockMetric& self) { return self.distance; }, "The pair function, as given.")
        .def_property_readonly(
            "measure", [](const BlockMetric& self) { return self.measure; }, "The block function, as given.")
        .def_property_readonly(
            "bind", [](const BlockMetric& self) { return self.bind; }, "The bind function as given, or None.")
        .def_property_readonly(
            "release", [](const BlockMetric& self) { return self.release; },
            "The release function as given, or None.")
        .def(
            "__repr__",
            [](const BlockMetric& self) {
                return "BlockMetric(distance=" + reprOf(self.distance) + ", measure=" + reprOf(self.measure) +
                       ", bind=" + reprOf(self.bind) + ", release=" + reprOf(self.release) + ")";
            },
            "BlockMetric(distance=..., measure=..., bind=..., release=...).")
        // Nothing in it changes, and its ctypes functions cannot be copied.
        .def(
            "__copy__", [](const py::object& self) { return self; }, "The same object: a BlockMetric never changes.")
        .def(
            "__deepcopy__", [](const py::object& self, const py::object&) { return self; }, py::arg("memo"),
            "The same object: a BlockMetric never changes.")
        .def(
            "__reduce__",
            [](const py::object& self) {
                const BlockMetric& m = self.cast<const BlockMetric&>();
                // Addresses mean nothing in another process, so only the functions as given are
                // stored. Unpickling calls the constructor with them, which checks the signatures
                // and finds the addresses anew. Taking the type from self makes a subclass come
                // back as that subclass.
                return py::make_tuple(py::type::of(self), py::make_tuple(m.distance, m.measure, m.bind, m.release));
            },
            "Pickles the functions as given: (BlockMetric, (distance, measure, bind, release)).");
}
