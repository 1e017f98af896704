#include "index_binding.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "call_guard.hpp"
#include "conversions.hpp"
#include "distance_adapter.hpp"
#include "pickling.hpp"
#include "index/nearest_neighbors_gnat.hpp"
#include "persistence/index_file.hpp"
#include "persistence/index_snapshot.hpp"

namespace {

using Index = nnds::NearestNeighborsGNAT<PointPtr>;

// The index as Python holds it: every method runs under the index's own
// call guard.
class GuardedIndex : public Index {
public:
    using Index::Index;
    CallGuard guard;
    // The very object installed by set_distance_function (empty before),
    // which copies share and pickles carry. Shared with the distance adapter,
    // so the index holds one reference to it.
    std::shared_ptr<py::object> metric;

    py::object metricObject() const { return metric ? *metric : py::none(); }
};

using Scope = CallGuard::Scope;

unsigned int pointIndexOf(const Index& index, const PointPtr& point) {
    return index.pointNumbers.numberOf(point);
}

// Query results as handles and their numbers, collected under the guard;
// the Python objects are built after the guard is released.
struct Found {
    std::vector<PointPtr> points;
    std::vector<unsigned int> indices;

    void number(const Index& index) {
        indices.reserve(points.size());
        for (const PointPtr& p : points) indices.push_back(pointIndexOf(index, p));
    }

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

void setDistanceFunction(GuardedIndex& self, const py::function& f) {
    auto callable = std::make_shared<py::function>(f);
    DistanceFunction metric{PythonDistanceAdapter(callable)};
    Scope scope(self.guard);
    self.metric = callable;
    self.setDistanceFunction(metric);
}

PointPtr add(GuardedIndex& self, const py::object& data) {
    PointPtr point = pointFromObject(data);
    Scope scope(self.guard);
    self.add(point);
    return point;
}

std::vector<PointPtr> addList(GuardedIndex& self, const py::object& dataList) {
    std::vector<PointPtr> batch = pointsFromObject(dataList);
    Scope scope(self.guard);
    self.add(batch);
    return batch;
}

py::tuple nearest(GuardedIndex& self, const py::object& data) {
    PointPtr query = pointFromObject(data);
    PointPtr found;
    unsigned int number;
    {
        Scope scope(self.guard);
        found = self.nearest(query);
        if (!found) throw std::runtime_error("No nearest neighbor found.");
        number = pointIndexOf(self, found);
    }
    return py::make_tuple(py::int_(number), pointToArray(found));
}

// Runs one of the list-returning searches, `search(query, out)`, under the
// guard and turns its handles into numbers and coordinate arrays.
template <typename Search>
py::tuple collect(GuardedIndex& self, const py::object& data, Search search) {
    PointPtr query = pointFromObject(data);
    Found found;
    {
        Scope scope(self.guard);
        search(query, found.points);
        found.number(self);
    }
    return found.toPython();
}

py::tuple nearestK(GuardedIndex& self, const py::object& data, std::size_t k) {
    return collect(self, data, [&](const PointPtr& q, std::vector<PointPtr>& out) { self.nearestK(q, k, out); });
}

py::tuple nearestR(GuardedIndex& self, const py::object& data, double radius) {
    return collect(self, data, [&](const PointPtr& q, std::vector<PointPtr>& out) { self.nearestR(q, radius, out); });
}

py::list listPoints(GuardedIndex& self) {
    std::vector<PointPtr> points;
    {
        Scope scope(self.guard);
        self.list(points);
    }
    py::list result(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) result[i] = pointToArray(points[i]);
    return result;
}

std::optional<PointPtr> handle(GuardedIndex& self, std::uint64_t number) {
    PointPtr point;
    {
        Scope scope(self.guard);
        if (number <= std::numeric_limits<unsigned int>::max())
            point = self.pointNumbers.pointOf(static_cast<unsigned int>(number));
    }
    if (!point) return std::nullopt;
    return point;
}

// Pickled state: (format version, index file text, random generator state,
// marked leaf slots, metric object or None).
constexpr int kStateVersion = 1;

// The state and the metric object, taken together under the guard.
std::pair<nnds::IndexSnapshot, py::object> snapshotOf(GuardedIndex& self) {
    Scope scope(self.guard);
    return {nnds::takeSnapshot(self), self.metricObject()};
}

py::tuple getState(GuardedIndex& self) {
    auto [snapshot, metric] = snapshotOf(self);
    return py::make_tuple(kStateVersion, py::bytes(snapshot.text), py::str(snapshot.generator),
                          py::cast(snapshot.markedSlots), metric);
}

nnds::IndexSnapshot snapshotFrom(const py::tuple& state) {
    if (state.size() != 5 || !py::isinstance<py::int_>(state[0]) || state[0].cast<int>() != kStateVersion ||
        !py::isinstance<py::bytes>(state[1]) || !py::isinstance<py::str>(state[2]) ||
        !py::isinstance<py::list>(state[3]))
        throw py::value_error("Not a pickled NearestNeighborsGNAT state.");
    nnds::IndexSnapshot snapshot;
    snapshot.text = state[1].cast<std::string>();
    snapshot.generator = state[2].cast<std::string>();
    try {
        snapshot.markedSlots = state[3].cast<std::vector<std::uint64_t>>();
    } catch (const py::cast_error&) {
        throw py::value_error("Not a pickled NearestNeighborsGNAT state.");
    }
    return snapshot;
}

// A new index holding the snapshot's state under `metric`. The metric is
// installed through set_distance_function on an empty index first, so that
// every kind of metric that method accepts is taken and no distance is
// measured; the index built there then hands over its state and metric.
std::unique_ptr<GuardedIndex> indexFrom(const nnds::IndexSnapshot& snapshot, const py::object& metric) {
    py::object staging = py::type::of<GuardedIndex>()();
    if (!metric.is_none()) staging.attr("set_distance_function")(metric);
    GuardedIndex& restored = staging.cast<GuardedIndex&>();
    nnds::restoreSnapshot(restored, snapshot);
    auto index = std::make_unique<GuardedIndex>();
    index->swapState(restored);
    index->swapMetric(restored);
    std::swap(index->metric, restored.metric);
    return index;
}

std::unique_ptr<GuardedIndex> copyIndex(GuardedIndex& self) {
    const auto [snapshot, metric] = snapshotOf(self);
    return indexFrom(snapshot, metric);
}

std::unique_ptr<GuardedIndex> fromState(const py::tuple& state) {
    const nnds::IndexSnapshot snapshot = snapshotFrom(state);
    return indexFrom(snapshot, state[4]);
}

}  // namespace

void registerIndex(py::module_& m) {
    py::class_<GuardedIndex>(m, "NearestNeighborsGNAT")
        .def(py::init<unsigned, unsigned, unsigned, unsigned, unsigned, bool>(), py::arg("degree") = 8,
             py::arg("min_degree") = 4, py::arg("max_degree") = 12, py::arg("max_num_pts_per_leaf") = 50,
             py::arg("removed_cache_size") = 500, py::arg("rebalancing") = false)
        .def("set_distance_function", &setDistanceFunction)
        .def("set_seed",
             [](GuardedIndex& self, std::uint64_t seed) {
                 Scope scope(self.guard);
                 self.setSeed(static_cast<std::uint32_t>(seed));
             })
        .def("add", &add, py::arg("data"))
        .def("add_list", &addList, py::arg("data_list"))
        .def(
            "remove",
            [](GuardedIndex& self, const PointPtr& point) {
                Scope scope(self.guard);
                return self.remove(point);
            },
            py::arg("point_ptr"), "Remove a point using its pointer/handle.")
        .def("clear",
             [](GuardedIndex& self) {
                 Scope scope(self.guard);
                 self.clear();
             })
        .def("size",
             [](GuardedIndex& self) {
                 Scope scope(self.guard);
                 return self.size();
             })
        .def("nearest", &nearest, py::arg("data"))
        .def("nearest_k", &nearestK, py::arg("data"), py::arg("k"))
        .def("nearest_r", &nearestR, py::arg("data"), py::arg("radius"))
        .def(
            "save",
            [](GuardedIndex& self, const std::string& filename) {
                Scope scope(self.guard);
                nnds::saveIndex(self, filename);
            },
            py::arg("filename"))
        .def(
            "load",
            [](GuardedIndex& self, const std::string& filename) {
                Scope scope(self.guard);
                nnds::loadIndex(self, filename);
            },
            py::arg("filename"))
        .def("list", &listPoints)
        .def("handle", &handle, py::arg("number"))
        .def(py::pickle(&getState, &fromState))
        .def("__reduce__", [](GuardedIndex& self) { return reduceToState(py::cast(&self)); })
        .def("__copy__", &copyIndex)
        .def("__deepcopy__", [](GuardedIndex& self, const py::object&) { return copyIndex(self); },
             py::arg("memo"));
}
