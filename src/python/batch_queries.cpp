#include "batch_queries.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include <pybind11/numpy.h>

#include "compiled_work.hpp"
#include "conversions.hpp"
#include "finite_points.hpp"
#include "index/parallel_rows.hpp"

namespace {

const char* const kQueriesMessage = "query expects a 2D NumPy array or a list of 1D arrays/lists.";
const char* const kRadiusQueriesMessage = "query_radius expects a 2D NumPy array or a list of 1D arrays/lists.";

// One row's answer: handles (unused but for their count), distances and the
// numbers their slots carry.
struct RowAnswer {
    std::vector<PointPtr> points;
    std::vector<double> distances;
    std::vector<std::uint32_t> numbers;

    Index::Answers answers() { return Index::Answers{points, &distances, &numbers}; }
};

// Answers of a batch, collected under the guard: numbers and distances of
// every row back to back, and where each row starts.
struct BatchAnswers {
    std::vector<std::int64_t> numbers;
    std::vector<double> distances;
    std::vector<std::size_t> rowStarts{0};

    void append(const RowAnswer& row) {
        numbers.insert(numbers.end(), row.numbers.begin(), row.numbers.end());
        distances.insert(distances.end(), row.distances.begin(), row.distances.end());
        rowStarts.push_back(numbers.size());
    }
    // Appends the rows of `part`, answered after this one's.
    void join(const BatchAnswers& part) {
        const std::size_t shift = numbers.size();
        numbers.insert(numbers.end(), part.numbers.begin(), part.numbers.end());
        distances.insert(distances.end(), part.distances.begin(), part.distances.end());
        for (std::size_t i = 1; i < part.rowStarts.size(); ++i) rowStarts.push_back(shift + part.rowStarts[i]);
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

// The threads a `workers` value asks for: -1 for every core this process may
// run on, or a positive count, of which at most kMostWorkers are started
// (a thread per row of a huge count would only exhaust the system).
constexpr std::size_t kMostWorkers = 1024;

std::size_t threadsFor(long long workers) {
    if (workers > 0) return std::min(static_cast<std::size_t>(workers), kMostWorkers);
    if (workers != -1)
        throw std::invalid_argument("workers must be -1 (every core) or a positive number of threads, got " +
                                    std::to_string(workers) + ".");
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) == 0) return static_cast<std::size_t>(CPU_COUNT(&cores));
    const unsigned known = std::thread::hardware_concurrency();
    return known == 0 ? 1 : known;
}

// Runs search(searcher, row, found) then keep(part, row, found) for every row of a batch on `threads` threads: the calling
// thread, without the interpreter lock, and threads - 1 new ones. A batch
// too small to pay for starting threads (see runLeadingRows) runs on the
// calling thread alone, and so do the leading rows of any batch, until its
// size is known to pay; the calling thread then takes chunks beside the new
// threads, and once none is left waits for them and looks for signals. The
// rows come in parts answered one after another: part 0 holds the leading
// rows, parts 1 .. n - 1 the chunks, and parts(n) is told n before the
// threads start.
//
// Each worker searches with its own copy of the metric (a kernel's scratch
// state is per thread) and starts row i's search at the index's offset plus
// i, so every row's calls and answer are the same whatever the number of
// workers (above one), however the rows fall to them, and whichever thread
// runs them. Afterwards the index's offset has advanced by the expansions of
// all the rows, as after that many searches one after another, so later
// answers are exact and save/load carry a well-defined value. Requires a
// compiled metric.
template <typename Search, typename Keep, typename Parts>
void runRowsOnWorkers(GuardedIndex& self, std::size_t rows, std::size_t threads, Search search, Keep keep,
                      Parts parts) {
    const std::size_t base = self.offset;
    threads = std::min(threads, rows);
    // Copied here, with the lock held, and destroyed here after the workers
    // end: a copy may own the Python objects a compiled function lives in.
    // (The pivot selector holds the index's metric too.) The calling thread
    // uses the first, the new threads the others.
    std::vector<Index::Searcher> searchers(threads, Index::Searcher{self.pivotSelector.distanceFunction, 0});
    std::vector<std::size_t> expansions(threads, 0);
    std::atomic<bool> stop{false};
    CompiledWork work(true);
    auto runRow = [&](std::size_t t, std::size_t part, std::size_t row, RowAnswer& found) {
        Index::Searcher& searcher = searchers[t];
        searcher.start = base + row;
        search(searcher, row, found);
        expansions[t] += searcher.start - (base + row);
        keep(part, row, found);
    };
    auto advanceOffset = [&] {
        for (std::size_t n : expansions) self.offset += n;
    };
    try {
        RowAnswer found;
        const std::size_t inlineRows = nnds::runLeadingRows(
            rows, nnds::inlineBudget(std::min(threads, rows - 1)),
            [&](std::size_t row) { runRow(0, 0, row, found); }, std::chrono::steady_clock::now);
        nnds::RowChunks chunks(rows, nnds::chunkFor(rows - inlineRows, threads), inlineRows);
        parts(1 + chunks.count());
        threads = std::max<std::size_t>(1, std::min(threads, chunks.count()));
        // The calling thread is one of the `threads`: it takes chunks too.
        auto takeChunks = [&](std::size_t t, RowAnswer& into) {
            std::size_t from;
            std::size_t to;
            while (!stop.load(std::memory_order_relaxed) && chunks.take(from, to)) {
                for (std::size_t row = from; row < to; ++row) {
                    if (stop.load(std::memory_order_relaxed)) return;
                    runRow(t, 1 + chunks.indexOf(from), row, into);
                }
            }
        };
        auto body = [&](std::size_t t) {
            WorkerThreadScope worker(stop);
            CallGuard::WorkerMark mark;
            RowAnswer workerFound;
            takeChunks(t + 1, workerFound);
        };
        nnds::runOnThreadsAndCaller(threads - 1, body, [&] { takeChunks(0, found); }, pollInterrupts,
                                    std::chrono::milliseconds(kSignalPollMilliseconds / 2), stop);
    } catch (...) {
        advanceOffset();
        throw;
    }
    advanceOffset();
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

py::object queryBatch(GuardedIndex& self, const py::object& X, std::size_t k, bool returnDistance,
                      long long workers) {
    const std::size_t threads = threadsFor(workers);
    const std::vector<PointPtr> queries = pointsFromObject(X, kQueriesMessage);
    requireFiniteUnderReadyMetric(self, queries, "X");
    BatchAnswers answers;
    {
        Scope scope(self.guard, CallGuard::ReadsOnly);
        if (k > self.size())
            throw std::invalid_argument("k = " + std::to_string(k) + " is greater than the number of points in the index, " +
                                        std::to_string(self.size()) + ".");
        // k does not exceed the live points, so every row has exactly k.
        auto checkRow = [k](const RowAnswer& found) {
            if (found.numbers.size() != k) throw std::logic_error("query: a row found fewer than k points.");
        };
        if (threads > 1 && self.compiledMetric && queries.size() > 1) {
            const std::size_t rows = queries.size();
            answers.numbers.resize(rows * k);
            answers.distances.resize(rows * k);
            runRowsOnWorkers(
                self, rows, threads,
                [&](Index::Searcher& searcher, std::size_t row, RowAnswer& found) {
                    self.nearestK(queries[row], k, found.answers(), searcher);
                },
                [&](std::size_t, std::size_t row, const RowAnswer& found) {
                    checkRow(found);
                    std::copy(found.numbers.begin(), found.numbers.end(), answers.numbers.begin() + row * k);
                    std::copy(found.distances.begin(), found.distances.end(), answers.distances.begin() + row * k);
                },
                [](std::size_t) {});
        } else {
            CompiledWork work(self.compiledMetric);
            answers.numbers.reserve(queries.size() * k);
            answers.distances.reserve(queries.size() * k);
            RowAnswer found;
            for (const PointPtr& q : queries) {
                self.nearestK(q, k, found.answers());
                checkRow(found);
                answers.append(found);
                work.yieldToWriters();
            }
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
                            bool sortResults, long long workers) {
    if (sortResults && !returnDistance) throw std::invalid_argument("return_distance must be True if sort_results is True");
    const std::size_t threads = threadsFor(workers);
    const std::vector<PointPtr> queries = pointsFromObject(X, kRadiusQueriesMessage);
    requireFiniteUnderReadyMetric(self, queries, "X");
    const std::vector<double> radii = radiiFor(r, queries.size());
    BatchAnswers answers;
    {
        Scope scope(self.guard, CallGuard::ReadsOnly);
        if (threads > 1 && self.compiledMetric && queries.size() > 1) {
            // Each part of the rows keeps its answers apart; they are joined
            // in row order afterwards.
            const std::size_t rows = queries.size();
            std::vector<BatchAnswers> chunks(1);
            runRowsOnWorkers(
                self, rows, threads,
                [&](Index::Searcher& searcher, std::size_t row, RowAnswer& found) {
                    self.nearestR(queries[row], radii[row], found.answers(), searcher);
                },
                [&](std::size_t c, std::size_t, const RowAnswer& found) { chunks[c].append(found); },
                [&](std::size_t parts) { chunks.resize(parts); });
            for (const BatchAnswers& part : chunks) answers.join(part);
        } else {
            CompiledWork work(self.compiledMetric);
            RowAnswer found;
            for (std::size_t i = 0; i < queries.size(); ++i) {
                self.nearestR(queries[i], radii[i], found.answers());
                answers.append(found);
                work.yieldToWriters();
            }
        }
    }
    py::array numbers = rowArrays(answers.numbers, answers.rowStarts);
    if (!returnDistance) return std::move(numbers);
    return py::make_tuple(numbers, rowArrays(answers.distances, answers.rowStarts));
}
