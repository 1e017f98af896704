#include "conversions.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "error_notes.hpp"
#include "index/background_release.hpp"

namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

const char* const kPointKindMessage = "Data point must be a 1D NumPy array or a list of floats.";
const char* const kPointDimMessage = "Data point NumPy array must be 1D.";
const char* const kBatchMessage = "add_list expects a 2D NumPy array or a list of 1D arrays/lists.";

// Also loads NumPy's array interface on first use, so that every conversion,
// list input included, fails with the import error when NumPy is missing.
bool isNumpyArray(const py::object& obj) { return py::isinstance<py::array>(obj); }

bool isList(const py::object& obj) { return PyList_Check(obj.ptr()) != 0; }

// Millions of rows take seconds to convert: Ctrl-C is looked for every so
// many, as the metrics do between distances.
constexpr std::size_t kRowsPerSignalCheck = 4096;

void checkSignalsEvery(std::size_t row) {
    if (row % kRowsPerSignalCheck == kRowsPerSignalCheck - 1 && PyErr_CheckSignals() != 0)
        throw py::error_already_set();
}

// Refuses a point longer than a point can be, before its coordinates are
// copied: a broadcast row of 2**30 zeros takes no memory until it is.
void requireCoordinateCount(std::size_t n) {
    if (n > Point::mostCoordinates()) throw std::length_error(Point::tooManyCoordinates());
}

// The length of the rows of an array of `ndim` dimensions (a point, or a
// batch of them), checked before the array is cast.
void requireRowLength(const py::object& obj, py::ssize_t ndim) {
    const auto arr = py::reinterpret_borrow<py::array>(obj);
    if (arr.ndim() == ndim) requireCoordinateCount(static_cast<std::size_t>(arr.shape(ndim - 1)));
}

// Casting to C-contiguous float64 copies only when the input differs. The
// converting constructor throws with NumPy's own error set when the cast
// fails, so that error reaches the caller unchanged.
DoubleArray asDoubleArray(const py::object& obj) { return DoubleArray(obj); }

// A point of its own, or the next of a batch's arenas.
PointPtr makeIn(PointBatch* batch, const double* first, const double* last) {
    return batch ? batch->make(first, last) : makePoint(first, last);
}

PointPtr pointFromArray(const DoubleArray& arr, PointBatch* batch) {
    if (arr.ndim() != 1) {
        throw std::invalid_argument(kPointDimMessage);
    }
    const double* first = arr.data();
    return makeIn(batch, first, first + arr.shape(0));
}

// Where a point sits among the caller's arguments: the argument itself, or
// one row of it for a batch. Its name is spelled out only for an error note,
// not for every row converted.
struct PointLocation {
    static constexpr Py_ssize_t kWhole = -1;

    const std::string& argument;
    Py_ssize_t row = kWhole;

    std::string name() const {
        return row == kWhole ? argument : argument + "[" + std::to_string(row) + "]";
    }
};

// A list item that is not a number keeps the binding library's message (its
// type, and '?' for the C++ type); the note says where it is and what fits.
[[noreturn]] void rethrowNotANumber(const PointLocation& where, Py_ssize_t i, const py::object& item) {
    rethrowWithNote(where.name() + "[" + std::to_string(i) + "] is a " + Py_TYPE(item.ptr())->tp_name +
                    ", which does not convert to a float: the coordinates of a point must be floats, ints, or "
                    "objects with __float__ or __index__.");
}

PointPtr pointFromList(const py::object& list, const PointLocation& where, PointBatch* batch) {
    PyObject* raw = list.ptr();
    requireCoordinateCount(static_cast<std::size_t>(PyList_GET_SIZE(raw)));
    std::vector<double> coords;
    coords.reserve(static_cast<std::size_t>(PyList_GET_SIZE(raw)));
    // Converting an item may run Python code (__float__, __index__) that
    // changes the list, so the length is read again at every step and each
    // item is held by a strong reference while it is converted.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(raw); ++i) {
        auto item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(raw, i));
        try {
            coords.push_back(py::cast<double>(item));
        } catch (const py::cast_error&) {
            rethrowNotANumber(where, i, item);
        }
    }
    return makeIn(batch, coords.data(), coords.data() + coords.size());
}

PointPtr pointFromObjectAt(const py::object& data, const PointLocation& where, PointBatch* batch = nullptr) {
    if (isNumpyArray(data)) {
        requireRowLength(data, 1);
        return pointFromArray(asDoubleArray(data), batch);
    }
    if (isList(data)) {
        return pointFromList(data, where, batch);
    }
    throw std::invalid_argument(kPointKindMessage);
}

}  // namespace

PointPtr pointFromObject(const py::object& data, const std::string& argument) {
    return pointFromObjectAt(data, PointLocation{argument});
}

namespace {

// The points fill() makes. When it fails, those made so far are dropped on a
// thread of their own: freeing millions of them would hold back the error
// (Ctrl-C) by a tenth of a second and more.
template <typename Fill>
std::vector<PointPtr> pointsMadeBy(Fill fill) {
    std::vector<PointPtr> batch;
    try {
        fill(batch);
    } catch (...) {
        nnds::releaseInBackground(std::move(batch), batch.size());
        throw;
    }
    return batch;
}

// The batch's points are made side by side in arenas when `inArenas`, for
// an index to lay out in leaf order.
std::vector<PointPtr> pointsFrom(const py::object& dataList, const char* kindMessage, const std::string& argument,
                                 bool inArenas) {
    if (isNumpyArray(dataList)) {
        requireRowLength(dataList, 2);
        DoubleArray arr = asDoubleArray(dataList);
        if (arr.ndim() != 2) {
            throw std::invalid_argument(kindMessage);
        }
        const py::ssize_t rows = arr.shape(0);
        const py::ssize_t cols = arr.shape(1);
        return pointsMadeBy([&](std::vector<PointPtr>& batch) {
            batch.reserve(static_cast<std::size_t>(rows));
            // Rows of no columns are points of length 0, as empty lists are.
            const double* const first = arr.data();
            PointBatch made(inArenas ? static_cast<std::size_t>(rows) : 0);
            for (py::ssize_t i = 0; i < rows; ++i) {
                const double* row = first + i * cols;
                batch.push_back(made.make(row, row + cols));
                checkSignalsEvery(static_cast<std::size_t>(i));
            }
        });
    }
    if (isList(dataList)) {
        PyObject* raw = dataList.ptr();
        return pointsMadeBy([&](std::vector<PointPtr>& batch) {
            batch.reserve(static_cast<std::size_t>(PyList_GET_SIZE(raw)));
            PointBatch made(inArenas ? static_cast<std::size_t>(PyList_GET_SIZE(raw)) : 0);
            // The list may change while its rows are converted (see pointFromList).
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(raw); ++i) {
                auto row = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(raw, i));
                batch.push_back(pointFromObjectAt(row, PointLocation{argument, i}, &made));
                checkSignalsEvery(static_cast<std::size_t>(i));
            }
        });
    }
    throw std::invalid_argument(kindMessage);
}

}  // namespace

std::vector<PointPtr> pointsFromObject(const py::object& dataList) {
    return pointsFrom(dataList, kBatchMessage, "data_list", true);
}

std::vector<PointPtr> pointsFromObject(const py::object& dataList, const char* kindMessage,
                                       const std::string& argument) {
    return pointsFrom(dataList, kindMessage, argument, false);
}

py::array_t<double> pointToArray(const PointPtr& point) {
    // Allocating the array may run finalizers that change the point through
    // a handle, so the length is checked again before copying.
    for (;;) {
        const std::size_t n = point->size();
        py::array_t<double> arr(static_cast<py::ssize_t>(n));
        if (point->size() != n) continue;
        std::copy(point->begin(), point->end(), arr.mutable_data());
        return arr;
    }
}
