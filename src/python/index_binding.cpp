#include "index_binding.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "batch_queries.hpp"
#include "call_guard.hpp"
#include "compiled_work.hpp"
#include "checked_arguments.hpp"
#include "conversions.hpp"
#include "deferred_release.hpp"
#include "distance_adapter.hpp"
#include "error_notes.hpp"
#include "file_name.hpp"
#include "finite_points.hpp"
#include "index/leaf_order.hpp"
#include "guarded_index.hpp"
#include "index_keywords.hpp"
#include "live_instance.hpp"
#include "pickling.hpp"
#include "index/background_release.hpp"
#include "index/nearest_neighbors_gnat.hpp"
#include "metric_binding.hpp"
#include "numbered_points.hpp"
#include "point_holder.hpp"
#include "persistence/index_file.hpp"
#include "persistence/binary_snapshot.hpp"
#include "persistence/index_snapshot.hpp"

namespace {

// Query results as handles and their numbers, collected under the guard;
// the Python objects are built after the guard is released.
struct Found {
    std::vector<PointPtr> points;
    std::vector<std::uint32_t> indices;

    py::tuple toPython() const {
        py::list indexList(indices.size());
        py::list arrayList(points.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            indexList[i] = py::int_(indices[i]);
            arrayList[i] = pointToArray(points[i]);
        }
        return py::make_tuple(indexList, arrayList);
    }
};

void setDistanceFunction(GuardedIndex& self, const DistanceArgument& f) {
    // The very object passed in is what copies share and pickles carry; a
    // Python callable's adapter shares it, so the index holds one reference.
    auto installed = std::make_shared<py::function>(py::reinterpret_borrow<py::function>(f.object));
    DistanceFunction metric = distanceFunctionFor(f, installed, self.calls);
    const bool compiled = metric.target<PythonDistanceAdapter>() == nullptr;
    Scope scope(self.guard);
    // The metric being replaced may call Python: this copy keeps it alive
    // until the lock is held again, so the rebuild never releases the last
    // reference to it.
    const DistanceFunction previous = self.pivotSelector.distanceFunction;
    self.metric = installed;
    self.compiledMetric = compiled;
    CompiledWork work(compiled);
    self.setDistanceFunction(metric);
}

// What a failed split leaves: a leaf over its size, which every query that
// reaches it measures whole, until the split owed is paid.
const char* const kOwedSplitNote =
    " The tree around them is not fully split yet, so queries measure more points than they need (up to all "
    "of them) until the next add or add_list, or index.rebuild(), finishes the split.";

// What a note says of the points an insertion numbered [before, after).
std::string storedNote(std::size_t before, std::size_t after) {
    const std::string stored = after - before == 1 ? "1 point was stored and numbered " + std::to_string(before)
                                                   : std::to_string(after - before) +
                                                         " points were stored and numbered " +
                                                         std::to_string(before) + " to " + std::to_string(after - 1);
    return stored + " before the failure: they are in the index, and reachable by number with index.handle(n).";
}

// Runs an insertion. When it fails after storing points (they are numbered
// then, see the insertion's failure rule), the error says so.
template <typename Insert>
void insertTellingWhatStayed(GuardedIndex& self, Insert insert) {
    const std::size_t before = self.nextDataIndex;
    try {
        insert();
    } catch (...) {
        const std::size_t after = self.nextDataIndex;
        if (after == before) throw;
        rethrowWithNote(storedNote(before, after) + (self.splitOwed ? kOwedSplitNote : ""));
    }
}

// The handles of a batch as a list, looking for Ctrl-C every so many: a
// million handles take a good part of a second. An interrupt here comes
// after the points were added, and the note says so. The batch lets go of
// each point once its handle is made, while the point is at hand: millions
// of references dropped afterwards would take a tenth of a second. On an
// interrupt, the handles made (dropping them costs about what making them
// did) and what the batch still holds are let go of after the exception.
py::typing::List<Point> handlesOf(std::vector<PointPtr> batch, std::size_t before, std::size_t after) {
    constexpr std::size_t kHandlesPerSignalCheck = 4096;
    py::typing::List<Point> handles(batch.size());
    std::size_t made = 0;
    try {
        // A bulk build laid the points out in leaf order, so the handles,
        // made in the batch's order, reach them at random: their counts are
        // fetched a few handles ahead.
        constexpr std::size_t kAhead = 8;
        for (std::size_t i = 0; i < kAhead && i < batch.size(); ++i) __builtin_prefetch(batch[i].get(), 1);
        for (PointPtr& point : batch) {
            if (made + kAhead < batch.size()) __builtin_prefetch(batch[made + kAhead].get(), 1);
            PyList_SET_ITEM(handles.ptr(), static_cast<Py_ssize_t>(made), py::cast(point).release().ptr());
            ++made;
            point.reset();
            if (made % kHandlesPerSignalCheck == 0) checkSignalsHoldingLock();
        }
        return handles;
    } catch (...) {
        // The slots past the handles made are empty.
        Py_SET_SIZE(handles.ptr(), static_cast<Py_ssize_t>(made));
        releaseListGradually(std::move(handles));
        nnds::releaseInBackground(std::move(batch), batch.size());
        if (after == before) throw;
        rethrowWithNote(storedNote(before, after));
    }
}

PointPtr add(GuardedIndex& self, const py::object& data) {
    PointPtr point = pointFromObject(data);
    requireFiniteUnderReadyMetric(self, point, "data");
    Scope scope(self.guard);
    insertTellingWhatStayed(self, [&] {
        CompiledWork work(self.compiledMetric);
        self.addNew(point);
    });
    return point;
}

// Under incremental removal points leave one at a time and new ones come
// singly, and an arena lives as long as any of its points: a batch's points
// there get blocks of their own, which each removal gives back. All are made
// before the arenas go, so that they follow one another in memory as the
// batch's rows do, instead of filling the holes the arenas leave.
void intoOwnBlocks(std::vector<PointPtr>& batch) {
    if (!PointBatch::usesArenas(batch.size())) return;
    std::vector<PointPtr> own;
    own.reserve(batch.size());
    for (const PointPtr& p : batch) own.push_back(makePoint(p->begin(), p->end()));
    batch.swap(own);
}

py::typing::List<Point> addList(GuardedIndex& self, const py::object& dataList) {
    std::vector<PointPtr> batch = pointsFromObject(dataList);
    requireFiniteUnderReadyMetric(self, batch, "data_list");
    std::size_t before;
    std::size_t after;
    {
        Scope scope(self.guard);
        before = self.nextDataIndex;
        // A bulk build stores the whole batch, and no handle of it has left
        // yet: its points can still move to where the searches want them,
        // each leaf's side by side.
        const bool bulk = self.tree == nullptr;
        try {
            if (self.incrementalRemoval) intoOwnBlocks(batch);
            insertTellingWhatStayed(self, [&] {
                CompiledWork work(self.compiledMetric);
                self.addNew(batch);
            });
        } catch (...) {
            // Millions of points take a tenth of a second to let go of.
            nnds::releaseInBackground(std::move(batch), batch.size());
            throw;
        }
        if (bulk && !self.incrementalRemoval) {
            try {
                CompiledWork work(self.compiledMetric);
                nnds::layOutInLeafOrder(self, &batch);
            } catch (...) {
                // Interrupted before anything moved: the build stands.
                nnds::releaseInBackground(std::move(batch), batch.size());
                rethrowWithNote(storedNote(before, self.nextDataIndex));
            }
        }
        after = self.nextDataIndex;
    }
    return handlesOf(std::move(batch), before, after);
}

py::tuple nearest(GuardedIndex& self, const py::object& data) {
    PointPtr query = pointFromObject(data);
    PointPtr found;
    std::uint32_t number = 0;
    {
        Scope scope(self.guard, CallGuard::ReadsOnly);
        CompiledWork work(self.compiledMetric);
        found = self.nearest(query, &number);
        if (!found) throw std::runtime_error("No nearest neighbor found.");
    }
    return py::make_tuple(py::int_(number), pointToArray(found));
}

// Runs one of the list-returning searches, `search(query, answers)`, under
// the guard and turns its handles and numbers into Python objects.
template <typename Search>
py::tuple collect(GuardedIndex& self, const py::object& data, Search search) {
    PointPtr query = pointFromObject(data);
    Found found;
    {
        Scope scope(self.guard, CallGuard::ReadsOnly);
        CompiledWork work(self.compiledMetric);
        search(query, Index::Answers{found.points, nullptr, &found.indices});
    }
    return found.toPython();
}

py::tuple nearestK(GuardedIndex& self, const py::object& data, std::size_t k) {
    return collect(self, data, [&](const PointPtr& q, Index::Answers out) { self.nearestK(q, k, out); });
}

py::tuple nearestR(GuardedIndex& self, const py::object& data, double radius) {
    return collect(self, data, [&](const PointPtr& q, Index::Answers out) { self.nearestR(q, radius, out); });
}

// Runs a save or a load; a file that cannot be opened is named in a note
// with the reason: the system's, or why the index refuses it.
template <typename FileOperation>
void withFile(const FileName& file, FileOperation operation) {
    try {
        operation(file.path);
    } catch (const nnds::FileOpenError& e) {
        rethrowWithNote("Could not open '" + file.path + "': " + e.reason() + ".");
    }
}

// A parameter's keyword: the core constructor's name for it in snake case
// (maxNumPtsPerLeaf, max_num_pts_per_leaf).
std::string keywordOf(std::string_view name) {
    std::string keyword;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') {
            keyword += '_';
            c = static_cast<char>(c - 'A' + 'a');
        }
        keyword += c;
    }
    return keyword;
}

// The size, then every parameter as its keyword would set it.
std::string describe(GuardedIndex& self) {
    Scope scope(self.guard, CallGuard::ReadsOnly);
    std::string text = "<NearestNeighborsGNAT: " + std::to_string(self.size()) + " points";
    self.parameters().forEachField([&](const char* name, const auto& value) {
        text += ", " + keywordOf(name) + "=";
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, bool>) text += value ? "True" : "False";
        else text += std::to_string(value);
    });
    return text + ">";
}

// Whether remove's arguments bind to its one parameter: a Vector or None,
// by position or as point_ptr. A TypeError from a call that binds comes from
// the distance function, not from the arguments.
bool bindsToOneHandle(const py::args& args, const py::kwargs& kwargs) {
    py::object arg;
    if (args.size() == 1 && kwargs.empty()) arg = args[0];
    else if (args.empty() && kwargs.size() == 1 && kwargs.contains("point_ptr")) arg = kwargs["point_ptr"];
    else return false;
    return arg.is_none() || py::isinstance<Point>(arg);
}

// remove as registered: hands its arguments, as given, to the typed method,
// so that a wrong argument gets the binding library's own TypeError, and adds
// what remove takes. The typed method's docstring stands for both.
void defRemove(py::class_<GuardedIndex>& cls) {
    py::cpp_function typed(
        [](GuardedIndex& self, const PointPtr& point) {
            Scope scope(self.guard);
            CompiledWork work(self.compiledMetric);
            return self.remove(point);
        },
        py::name("remove"), py::is_method(cls), py::arg("point_ptr"), "Remove a point using its pointer/handle.");
    const std::string doc = py::cast<std::string>(typed.attr("__doc__"));
    const auto typedRemove = py::reinterpret_borrow<py::object>(typed);
    py::options options;
    options.disable_function_signatures();
    cls.def(
        "remove",
        [typedRemove](const py::object& self, const py::args& args, const py::kwargs& kwargs) {
            try {
                return typedRemove(self, *args, **kwargs);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_TypeError) || bindsToOneHandle(args, kwargs)) throw;
                rethrowWithNote("remove takes the Vector that add (or add_list) returned for the point, "
                                "not its coordinates.");
            }
        },
        py::doc(doc.c_str()));
}

py::list listPoints(GuardedIndex& self) {
    std::vector<PointPtr> points;
    {
        Scope scope(self.guard, CallGuard::ReadsOnly);
        CompiledWork work(self.compiledMetric);
        self.list(points);
    }
    py::list result(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) result[i] = pointToArray(points[i]);
    return result;
}

// Rebuilds the tree from the live points, as after a failed split. A failure
// keeps every point stored, in a tree that the next add or rebuild finishes.
void rebuildTree(GuardedIndex& self) {
    Scope scope(self.guard);
    try {
        self.rebuild();
    } catch (...) {
        rethrowWithNote("Every point stays stored and numbered, but the tree is left partly split, so queries "
                        "measure more points than they need to: the next add, add_list or rebuild() finishes it.");
    }
}

std::optional<PointPtr> handle(GuardedIndex& self, std::uint64_t number) {
    PointPtr point;
    {
        Scope scope(self.guard, CallGuard::ReadsOnly);
        if (number <= std::numeric_limits<unsigned int>::max())
            point = self.pointNumbers.pointOf(static_cast<unsigned int>(number));
    }
    if (!point) return std::nullopt;
    return point;
}

// Pickled states. Version 2, written now: (2, header, random generator
// state, marked entry slots, metric object or None, then the arrays of
// BinarySnapshot from numbers to kept distances), every array as bytes in
// the writing machine's byte order. Version 1, still read: (1, index file
// text, random generator state, marked entry slots as a list, metric object
// or None, incremental removal, kept pivot distances, the leaf filter's
// distances as little-endian 4-byte floats); a version 1 state of the first
// six fields alone (from before the filter) has it off.
constexpr int kTextStateVersion = 1;
constexpr int kStateVersion = 2;
constexpr std::size_t kStateFields = 14;

std::vector<float> floatsFrom(const std::string& bytes) {
    if (bytes.size() % 4 != 0) throw py::value_error("Not a pickled NearestNeighborsGNAT state.");
    std::vector<float> values(bytes.size() / 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint32_t bits = 0;
        for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[4 * i + b])) << (8 * b);
        std::memcpy(&values[i], &bits, 4);
    }
    return values;
}

// The state and the metric object, taken together under the guard.
std::pair<nnds::BinarySnapshot, py::object> snapshotOf(GuardedIndex& self) {
    Scope scope(self.guard, CallGuard::ReadsOnly);
    py::object metric = self.metricObject();
    CompiledWork work(self.compiledMetric);
    return {nnds::takeBinarySnapshot(self), std::move(metric)};
}

template <typename T>
py::bytes arrayBytes(const std::vector<T>& values) {
    return py::bytes(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// A bytes object of n bytes, to be written before anything else sees it.
py::bytes unfilledBytes(std::size_t n) {
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (bytes == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(bytes);
}

py::tuple getState(GuardedIndex& self) {
    Scope scope(self.guard, CallGuard::ReadsOnly);
    py::object metric = self.metricObject();
    // The coordinates, most of the state, are written straight into their
    // bytes object, made while the interpreter lock is held. Should the
    // points have grown or shrunk meanwhile, the snapshot finds another
    // size and writes them aside.
    py::bytes coordinates = unfilledBytes(nnds::numberedCoordinates(self) * sizeof(double));
    std::vector<char> aside;
    bool wroteAside = false;
    nnds::BinarySnapshot s;
    {
        CompiledWork work(self.compiledMetric);
        s = nnds::takeBinarySnapshot(self, [&](std::size_t bytes) {
            if (bytes == static_cast<std::size_t>(PyBytes_GET_SIZE(coordinates.ptr())))
                return PyBytes_AS_STRING(coordinates.ptr());
            aside.resize(bytes);
            wroteAside = true;
            return aside.data();
        });
    }
    if (wroteAside) coordinates = py::bytes(aside.data(), aside.size());
    return py::make_tuple(kStateVersion, arrayBytes(s.header), py::str(s.generator), arrayBytes(s.markedSlots),
                          metric, arrayBytes(s.numbers), arrayBytes(s.lengths), coordinates, arrayBytes(s.nodes),
                          arrayBytes(s.radii), arrayBytes(s.rangeLengths), arrayBytes(s.ranges),
                          arrayBytes(s.leafSlots), arrayBytes(s.kept));
}

nnds::IndexSnapshot textSnapshotFrom(const py::tuple& state) {
    if ((state.size() != 6 && state.size() != 8) || !py::isinstance<py::bytes>(state[1]) ||
        !py::isinstance<py::str>(state[2]) || !py::isinstance<py::list>(state[3]) ||
        !py::isinstance<py::bool_>(state[5]) ||
        (state.size() == 8 && (!py::isinstance<py::int_>(state[6]) || !py::isinstance<py::bytes>(state[7]))))
        throw py::value_error("Not a pickled NearestNeighborsGNAT state.");
    nnds::IndexSnapshot snapshot;
    snapshot.text = state[1].cast<std::string>();
    snapshot.generator = state[2].cast<std::string>();
    snapshot.parameters.incrementalRemoval = state[5].cast<bool>();
    try {
        snapshot.markedSlots = state[3].cast<std::vector<std::uint64_t>>();
        if (state.size() == 8) {
            snapshot.parameters.keptPivotDistances = state[6].cast<std::uint32_t>();
            snapshot.leafDistances = floatsFrom(state[7].cast<std::string>());
        }
    } catch (const py::cast_error&) {
        throw py::value_error("Not a pickled NearestNeighborsGNAT state.");
    }
    return snapshot;
}

// The arrays of a version 2 state, read in place from its bytes objects,
// which the state keeps alive while the view is used.
nnds::BinarySnapshotView binaryViewOf(const py::tuple& state) {
    if (state.size() != kStateFields || !py::isinstance<py::str>(state[2])) 
        throw py::value_error("Not a pickled NearestNeighborsGNAT state.");
    for (std::size_t i : {1, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13})
        if (!py::isinstance<py::bytes>(state[i])) throw py::value_error("Not a pickled NearestNeighborsGNAT state.");
    const auto array = [&](std::size_t i, auto& out, const char* name) {
        using Array = std::decay_t<decltype(out)>;
        PyObject* bytes = state[i].ptr();
        out = Array::fromBytes(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)), name);
    };
    nnds::BinarySnapshotView view;
    array(1, view.header, "header");
    view.generator = state[2].cast<std::string>();
    array(3, view.markedSlots, "marked slots");
    array(5, view.numbers, "numbers");
    array(6, view.lengths, "lengths");
    array(7, view.coordinates, "coordinates");
    array(8, view.nodes, "nodes");
    array(9, view.radii, "radii");
    array(10, view.rangeLengths, "range lengths");
    array(11, view.ranges, "ranges");
    array(12, view.leafSlots, "leaf slots");
    array(13, view.kept, "kept distances");
    return view;
}

// A new index holding the state that `restore` gives an index, under
// `metric`. The metric is installed through set_distance_function on an
// empty index first, so that every kind of metric that method accepts is
// taken and no distance is measured; the index built there then hands over
// its state and metric.
template <typename Restore>
std::unique_ptr<GuardedIndex> indexFrom(Restore&& restore, const py::object& metric) {
    py::object staging = py::type::of<GuardedIndex>()();
    if (!metric.is_none()) staging.attr("set_distance_function")(metric);
    GuardedIndex& restored = staging.cast<GuardedIndex&>();
    {
        CompiledWork work(restored.compiledMetric);
        restore(restored);
    }
    auto index = std::make_unique<GuardedIndex>();
    index->swapState(restored);
    index->swapMetric(restored);
    std::swap(index->metric, restored.metric);
    std::swap(index->compiledMetric, restored.compiledMetric);
    std::swap(index->calls, restored.calls);
    return index;
}

std::unique_ptr<GuardedIndex> copyIndex(GuardedIndex& self) {
    const auto [snapshot, metric] = snapshotOf(self);
    const nnds::BinarySnapshotView view(snapshot);
    return indexFrom([&](GuardedIndex& index) { nnds::restoreBinarySnapshot(index, view); }, metric);
}

std::unique_ptr<GuardedIndex> fromState(const py::tuple& state) {
    if (state.size() < 5 || !py::isinstance<py::int_>(state[0]))
        throw py::value_error("Not a pickled NearestNeighborsGNAT state.");
    if (py::int_(kStateVersion).equal(state[0])) {
        const nnds::BinarySnapshotView view = binaryViewOf(state);
        return indexFrom([&](GuardedIndex& index) { nnds::restoreBinarySnapshot(index, view); }, state[4]);
    }
    if (!py::int_(kTextStateVersion).equal(state[0])) throw py::value_error("Not a pickled NearestNeighborsGNAT state.");
    const nnds::IndexSnapshot snapshot = textSnapshotFrom(state);
    return indexFrom([&](GuardedIndex& index) { nnds::restoreSnapshot(index, snapshot); }, state[4]);
}

// The parameters of the batch queries whose wrong values get a short error.
struct KParameter {
    static constexpr const char* text = "k";
};
struct ReturnDistanceParameter {
    static constexpr const char* text = "return_distance";
};
struct SortResultsParameter {
    static constexpr const char* text = "sort_results";
};

}  // namespace

void registerIndex(py::module_& m) {
    py::class_<GuardedIndex> cls(
        m, "NearestNeighborsGNAT",
        "Nearest-neighbour index whose only view of the points is a distance function.\n\n"
        "NearestNeighborsGNAT(degree=8, min_degree=4, max_degree=12, max_num_pts_per_leaf=50,\n"
        "                     removed_cache_size=500, rebalancing=False, incremental_removal=False,\n"
        "                     pivot_distances=0)\n\n"
        "degree is the number of children of the root's first split, min_degree and max_degree bound\n"
        "the degree of lower nodes, max_num_pts_per_leaf is the size at which a leaf splits, and\n"
        "removed_cache_size the number of removed points that triggers a rebuild of the tree.\n"
        "rebalancing=True rebuilds the whole tree when the index reaches degree * max_num_pts_per_leaf\n"
        "points and at every doubling after that. incremental_removal=True removes points without\n"
        "rebuilding the whole tree: a removed pivot stays in its node as a routing point.\n"
        "pivot_distances=L keeps, for every leaf point, its distances to up to L pivots above it, so that\n"
        "searches skip points the triangle inequality rules out (4 * L bytes a point; answers unchanged).\n\n"
        "Raises ValueError for degree=0 or pivot_distances above 64, and TypeError for a negative value or\n"
        "one of 2**32 or more.");
    cls
        .def(indexInit() NEARIX_INDEX_KEYWORDS)
        .def("set_distance_function", &setDistanceFunction)
        .def("set_seed",
             [](GuardedIndex& self, std::uint64_t seed) {
                 Scope scope(self.guard);
                 self.setSeed(static_cast<std::uint32_t>(seed));
             })
        .def("add", &add, py::arg("data"))
        .def("add_list", &addList, py::arg("data_list"));
    defRemove(cls);
    cls.def("clear",
             [](GuardedIndex& self) {
                 Scope scope(self.guard);
                 CompiledWork work(self.compiledMetric);
                 self.clear();
             })
        .def("size",
             [](GuardedIndex& self) {
                 Scope scope(self.guard, CallGuard::ReadsOnly);
                 return self.size();
             })
        .def("nearest", &nearest, py::arg("data"))
        .def("nearest_k", &nearestK, py::arg("data"), py::arg("k"))
        .def("nearest_r", &nearestR, py::arg("data"), py::arg("radius"))
        .def(
            "save",
            [](GuardedIndex& self, const FileName& filename) {
                Scope scope(self.guard, CallGuard::ReadsOnly);
                withFile(filename, [&](const std::string& path) {
                    CompiledWork work(self.compiledMetric);
                    nnds::saveIndex(self, path);
                });
            },
            py::arg("filename"))
        .def(
            "load",
            [](GuardedIndex& self, const FileName& filename) {
                Scope scope(self.guard);
                withFile(filename, [&](const std::string& path) {
                    CompiledWork work(self.compiledMetric);
                    nnds::loadIndex(self, path);
                });
            },
            py::arg("filename"))
        .def("list", &listPoints)
        .def(
            "query",
            [](GuardedIndex& self, const py::object& X, Count<KParameter> k, Flag<ReturnDistanceParameter> distances,
               long long workers) { return queryBatch(self, X, k.value, distances.value, workers); },
            py::arg("X"), py::arg("k") = 1, py::arg("return_distance") = true, py::arg("workers") = 1,
            "The k nearest points of every row of X.\n\n"
            "X is a 2-D array (one point per row) or a list of points. Each row is searched exactly as\n"
            "nearest_k(X[i], k) searches it. workers=1 searches the rows one after another; under a\n"
            "compiled metric, workers=-1 spreads them over every core the process may use, and a\n"
            "positive count over that many threads (a Python metric always runs them one by one).\n\n"
            "Returns (distances, numbers): two arrays of shape (len(X), k), float64 and int64, nearest\n"
            "first in every row; only numbers when return_distance is False. k=0 gives no columns.\n\n"
            "Raises ValueError when k exceeds the number of points in the index, when k is negative, or\n"
            "when X is neither a 2-D array nor a list of points, or when workers is neither -1 nor\n"
            "positive; TypeError when k is not an integer or return_distance not a bool.")
        .def(
            "query_radius",
            [](GuardedIndex& self, const py::object& X, const py::object& r, Flag<ReturnDistanceParameter> distances,
               Flag<SortResultsParameter> sort, long long workers) {
                return queryRadiusBatch(self, X, r, distances.value, sort.value, workers);
            },
            py::arg("X"), py::arg("r"), py::arg("return_distance") = false, py::arg("sort_results") = false,
            py::arg("workers") = 1,
            "Every point within r of every row of X.\n\n"
            "X is a 2-D array (one point per row) or a list of points; r is a number, or one radius per\n"
            "row. Each row is searched exactly as nearest_r(X[i], r[i]) searches it; workers as for query.\n\n"
            "Returns numbers, or (numbers, distances) when return_distance is True: 1-D object arrays\n"
            "holding one int64 (float64) array per row, nearest first. Rows come nearest first either\n"
            "way; sort_results=True requires return_distance=True.\n\n"
            "Raises ValueError when sort_results is True and return_distance False, when r holds neither\n"
            "one number nor one per row, when X is neither a 2-D array nor a list of points, or when\n"
            "workers is neither -1 nor positive;\n"
            "TypeError when r is not a number or sequence of numbers, or return_distance or\n"
            "sort_results not a bool.")
        .def(
            "__len__",
            [](GuardedIndex& self) {
                Scope scope(self.guard, CallGuard::ReadsOnly);
                return self.size();
            },
            "The number of points in the index, as size() returns it.")
        .def("__repr__", &describe,
             "The size and the tree parameters: '<NearestNeighborsGNAT: 4 points, degree=8, ...>'.")
        .def("handle", &handle, py::arg("number"),
             "The stored point numbered number, as a Vector that remove takes, or None.\n\n"
             "Returns None for a number the index does not hold; a removed point keeps its handle until\n"
             "a rebuild purges it (incremental_removal). Measures no distance.\n\n"
             "Raises TypeError for a negative number.")
        .def_property_readonly(
            "distance_calls", [](GuardedIndex& self) { return self.calls->total(); },
            "The number of distance calls this index has made, counting every distance function it had.\n\n"
            "Read it before and after an operation: the difference is the number of calls the operation\n"
            "made, exactly, for Python and compiled distance functions alike. Calls made meanwhile by\n"
            "operations from other threads count too. Copies and unpickled indexes start at 0.")
        .def("__contains__", &containsNumber, py::arg("number"),
             "Whether number is the number of a live point (added and not removed). Measures no distance.\n\n"
             "As for a dict's keys, an object equal to such a number (2.0) is in, and any other object is\n"
             "not, without an error.")
        .def("remove_numbers", &removeNumbers, py::arg("numbers"),
             "Removes the points with these numbers, in order, exactly as remove(handle(n)) for each would.\n\n"
             "Returns a bool array in the shape of numbers: True where a point was removed, False for a\n"
             "number no live point has (removed, never given, negative, 2**32 and above).\n\n"
             "Raises TypeError for one bare number, floats, bools or strings, before anything is removed.\n"
             "When the distance function fails part-way, the removals made stay, and a note says where\n"
             "it stopped.")
        .def("rebuild", &rebuildTree,
             "Rebuilds the tree from the live points, as set_distance_function does: drops removed\n"
             "entries and finishes a split that a failed or interrupted insertion left owed.\n\n"
             "Raises what the distance function raises; the points stay stored and numbered.");
    defPickling(cls, &getState, &fromState,
                "The state that copy and pickle rebuild the index from.\n\n"
                "Returns (format version 2, header, random generator state, marked entry slots, distance\n"
                "function or None, then the points and the tree as arrays), every array a bytes object in\n"
                "this machine's byte order. The distance function is the installed object itself; pickling\n"
                "the state pickles it.",
                "Restores a state made by __getstate__, or by earlier releases (format version 1): the same\n"
                "parameters, counters, random generator state, points (new objects), numbers, tree, removed\n"
                "marks and distance function.\n"
                "Measures no distance.\n\n"
                "Raises ValueError for anything that is not such a state.");
    cls.def("__reduce__", [](GuardedIndex& self) { return reduceToState(py::cast(&self)); },
            "Pickles the index through __getstate__, at every pickle protocol.\n\n"
            "Returns (copyreg.__newobj__, (type(self),), state). Pickling it raises pickle's own error\n"
            "when the distance function cannot be pickled (a lambda, a local function).")
        .def("__copy__", &copyIndex,
             "An independent index: the same parameters, points (new objects), numbers, tree, removed\n"
             "marks and random generator state, sharing the distance function object. Measures no\n"
             "distance.")
        .def("__deepcopy__", [](GuardedIndex& self, const py::object&) { return copyIndex(self); },
             py::arg("memo"),
             "The same as __copy__: the points are new objects, the distance function object is shared.");
    // load replaces a live index's content; __init__ and __setstate__ only
    // set up a new one.
    live_instance::refuseOnLiveInstances(cls, "__init__");
    live_instance::refuseOnLiveInstances(cls, "__setstate__");
}
