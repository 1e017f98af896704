#include "index_binding.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "conversions.hpp"
#include "index/nearest_neighbors_gnat.hpp"

namespace {

using Index = nnds::NearestNeighborsGNAT<PointPtr>;

[[noreturn]] void notImplemented() { throw std::runtime_error("not implemented yet"); }

}  // namespace

void registerIndex(py::module_& m) {
    py::class_<Index>(m, "NearestNeighborsGNAT")
        .def(py::init<unsigned, unsigned, unsigned, unsigned, unsigned, bool>(),
             py::arg("degree") = 8, py::arg("min_degree") = 4, py::arg("max_degree") = 12,
             py::arg("max_num_pts_per_leaf") = 50, py::arg("removed_cache_size") = 500,
             py::arg("rebalancing") = false)
        .def("set_distance_function", [](Index&, const py::function&) { notImplemented(); })
        .def("set_seed",
             [](Index& self, std::uint64_t seed) {
                 self.setSeed(static_cast<std::uint32_t>(seed));
             })
        .def(
            "add",
            [](Index& self, const py::object& data) {
                PointPtr point = pointFromObject(data);
                self.add(point);
                return point;
            },
            py::arg("data"))
        .def(
            "add_list",
            [](Index& self, const py::object& dataList) {
                std::vector<PointPtr> batch = pointsFromObject(dataList);
                self.add(batch);
                return batch;
            },
            py::arg("data_list"))
        .def(
            "remove", [](Index& self, const PointPtr& point) { return self.remove(point); },
            py::arg("point_ptr"), "Remove a point using its pointer/handle.")
        .def("clear", &Index::clear)
        .def("size", &Index::size)
        .def(
            "nearest",
            [](Index&, const py::object&) -> py::tuple { notImplemented(); },
            py::arg("data"))
        .def(
            "nearest_k",
            [](Index&, const py::object&, std::size_t) -> py::tuple { notImplemented(); },
            py::arg("data"), py::arg("k"))
        .def(
            "nearest_r",
            [](Index&, const py::object&, double) -> py::tuple { notImplemented(); },
            py::arg("data"), py::arg("radius"))
        .def(
            "save", [](Index&, const std::string&) { notImplemented(); }, py::arg("filename"))
        .def(
            "load", [](Index&, const std::string&) { notImplemented(); }, py::arg("filename"))
        .def("list", [](const Index& self) {
            std::vector<PointPtr> points;
            self.list(points);
            py::list result;
            for (const PointPtr& point : points) {
                result.append(pointToArray(point));
            }
            return result;
        });
}
