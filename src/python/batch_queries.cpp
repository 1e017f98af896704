#include "batch_queries.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "conversions.hpp"

namespace {

const char* const kQueriesMessage = "query expects a 2D NumPy array or a list of 1D arrays/lists.";
const char* const kRadiusQueriesMessage = "query_radius expects a 2D NumPy array or a list of 1D arrays/lists.";

// Answers of a batch, collected under the guard: numbers and distances of
// every row back to back, and where each row starts.
struct BatchAnswers {
    std::vector<std::int64_t> numbers;
    std::vector<double> distances;
    std::vector<std::size_t> rowStarts{0};

    void append(const Index& index, const std::vector<PointPtr>& points, const std::vector<double>& d) {
        for (const PointPtr& p : points) numbers.push_back(index.pointNumbers.numberOf(p));
        distances.insert(distances.end(), d.begin(), d.end());
        rowStarts.push_back(numbers.size());
    }
    std::size_t rows() const { return rowStarts.size() - 1; }
};

template <typename Value>
py::array_t<Value> arrayOf(const Value* first, std::size_t count) {
    py::array_t<Value> arr(static_cast<py::ssize_t>(count));
    std::copy(first, first + count, arr.mutable_data());
    return arr;
}

// A 1-D object array whose items are the given arrays, one per row.
template <typename Value>
py::array rowArrays(const std::vector<Value>& flat, const std::vector<std::size_t>& rowStarts) {
    const std::size_t rows = rowStarts.size() - 1;
    py::array result = py::module_::import("numpy").attr("empty")(rows, py::arg("dtype") = "object");
    PyObject** slots = static_cast<PyObject**>(result.mutable_data());
    for (std::size_t i = 0; i < rows; ++i) {
        py::array_t<Value> row = arrayOf(flat.data() + rowStarts[i], rowStarts[i + 1] - rowStarts[i]);
        // A new object array holds None in every slot; the row replaces it.
        Py_XDECREF(slots[i]);
        slots[i] = row.release().ptr();
    }
    return result;
}

// One radius per row: a number for every row, or a sequence of len(X).
std::vector<double> radiiFor(const py::object& r, std::size_t rows) {
    py::array_t<double, py::array::c_style | py::array::forcecast> radii;
    bool numbers = false;
    // NumPy would read None as NaN, a radius that finds nothing.
    if (!r.is_none()) {
        try {
            radii = py::array_t<double, py::array::c_style | py::array::forcecast>(r);
            numbers = true;
        } catch (const py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
    }
    if (!numbers)
        throw py::type_error(std::string("r must be a number or a sequence of numbers, got ") + Py_TYPE(r.ptr())->tp_name);
    if (radii.ndim() == 0) return std::vector<double>(rows, *radii.data());
    if (radii.ndim() == 1 && static_cast<std::size_t>(radii.shape(0)) == rows)
        return std::vector<double>(radii.data(), radii.data() + rows);
    throw std::invalid_argument("r must be a number or hold one radius per row of X (" + std::to_string(rows) +
                                ").");
}

}  // namespace

py::object queryBatch(GuardedIndex& self, const py::object& X, std::size_t k, bool returnDistance) {
    const std::vector<PointPtr> queries = pointsFromObject(X, kQueriesMessage);
    BatchAnswers answers;
    {
        Scope scope(self.guard);
        if (k > self.size())
            throw std::invalid_argument("k = " + std::to_string(k) + " is greater than the number of points in the index, " +
                                        std::to_string(self.size()) + ".");
        answers.numbers.reserve(queries.size() * k);
        answers.distances.reserve(queries.size() * k);
        std::vector<PointPtr> found;
        std::vector<double> distances;
        for (const PointPtr& q : queries) {
            self.nearestK(q, k, found, distances);
            // k does not exceed the live points, so every row has exactly k.
            if (found.size() != k) throw std::logic_error("query: a row found fewer than k points.");
            answers.append(self, found, distances);
        }
    }
    const py::ssize_t rows = static_cast<py::ssize_t>(queries.size());
    const py::ssize_t cols = static_cast<py::ssize_t>(k);
    py::array_t<std::int64_t> numbers({rows, cols});
    std::copy(answers.numbers.begin(), answers.numbers.end(), numbers.mutable_data());
    if (!returnDistance) return std::move(numbers);
    py::array_t<double> distances({rows, cols});
    std::copy(answers.distances.begin(), answers.distances.end(), distances.mutable_data());
    return py::make_tuple(distances, numbers);
}

py::object queryRadiusBatch(GuardedIndex& self, const py::object& X, const py::object& r, bool returnDistance,
                            bool sortResults) {
    if (sortResults && !returnDistance) throw std::invalid_argument("return_distance must be True if sort_results is True");
    const std::vector<PointPtr> queries = pointsFromObject(X, kRadiusQueriesMessage);
    const std::vector<double> radii = radiiFor(r, queries.size());
    BatchAnswers answers;
    {
        Scope scope(self.guard);
        std::vector<PointPtr> found;
        std::vector<double> distances;
        for (std::size_t i = 0; i < queries.size(); ++i) {
            self.nearestR(queries[i], radii[i], found, distances);
            answers.append(self, found, distances);
        }
    }
    py::array numbers = rowArrays(answers.numbers, answers.rowStarts);
    if (!returnDistance) return std::move(numbers);
    return py::make_tuple(numbers, rowArrays(answers.distances, answers.rowStarts));
}
