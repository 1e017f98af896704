#include "vector_binding.hpp"

#include <cstddef>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "compiled_work.hpp"
#include "live_instance.hpp"
#include "index/point.hpp"
#include "point_holder.hpp"
#include "pickling.hpp"

namespace {

// Position in a point that is re-checked against the point's current length
// at every step, so iteration stays in bounds when the point grows or shrinks
// (push_back, clear) while an iterator over it is in use. Once the end has
// been seen the iterator stays finished, as Python iterators do.
class PointIterator {
public:
    explicit PointIterator(const Point* point) : point_(point) {}

    double operator*() const { return (*point_)[pos_]; }

    PointIterator& operator++() {
        ++pos_;
        return *this;
    }

    struct End {};

    // Non-const on purpose: reaching the end is remembered.
    bool operator==(End) {
        if (pos_ >= point_->size()) {
            finished_ = true;
        }
        return finished_;
    }

private:
    // Borrowed: the Python iterator keeps the Vector, and so the point, alive.
    const Point* point_;
    std::size_t pos_ = 0;
    bool finished_ = false;
};

std::string pointRepr(const Point& point) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    for (double x : point) {
        out << x << ' ';
    }
    return out.str();
}

}  // namespace

void registerVector(py::module_& m) {
    py::class_<Point, PointPtr> cls(m, "Vector",
                                "A point: the handle that NearestNeighborsGNAT.add returns and remove takes back.\n\n"
                                "Vector() makes an empty standalone point. A handle is the stored point itself:\n"
                                "remove identifies a point by its handle, not by its coordinates.");
    cls.def(py::init([] { return makePoint(std::size_t{0}); }))
        .def("__repr__", &pointRepr)
        .def("__getitem__",
             [](const Point& point, std::size_t i) {
                 if (i >= point.size()) {
                     throw py::index_error();
                 }
                 return point[i];
             })
        .def("__len__", [](const Point& point) { return point.size(); })
        .def(
            "__iter__",
            [](const Point& point) {
                return py::make_iterator(PointIterator(&point), PointIterator::End{});
            },
            py::keep_alive<0, 1>())
        // A stored point is read in place by operations running without the
        // interpreter lock; a change waits for them.
        .def("push_back",
             [](Point& point, double x) {
                 PointWriteScope writing(point);
                 point.push_back(x);
             })
        .def("clear",
             [](Point& point) {
                 PointWriteScope writing(point);
                 point.clear();
             })
        .def("__reduce__", [](Point& self) { return reduceToState(py::cast(&self)); },
             "Pickles the point through __getstate__, at every pickle protocol.\n\n"
             "Returns (copyreg.__newobj__, (Vector,), coordinates).");
    // A Vector pickles as its coordinates; the restored one is a new point.
    defPickling(
        cls, [](const Point& point) { return std::vector<double>(point.begin(), point.end()); },
        [](const std::vector<double>& coordinates) {
            return makePoint(coordinates.data(), coordinates.data() + coordinates.size());
        },
        "The point's coordinates, as a list of floats: what copy and pickle rebuild it from.",
        "Sets the coordinates of a new point from __getstate__'s list: an unpickled or copied Vector\n"
        "is a new point, which no index holds.");
    live_instance::refuseOnLiveInstances(cls, "__init__");
    live_instance::refuseOnLiveInstances(cls, "__setstate__");
}
