// Times the GNAT core under a C++ metric, so that the tree's own cost shows
// without Python: bulk build, single adds, and nearest / nearestK / nearestR
// per query, each with its number of distance calls and the time those calls
// alone take (the same std::function called the same number of times in a
// plain loop). The difference is the tree's own work. Answers of the timed
// queries are checked against brute force; a mismatch exits with status 1.
//
//   bash scripts/build_bench.sh     (CMake, Release, into build/bench/)
//   build/bench/bench_core [points] [dimension] [queries] [scattered|laid] [pivot distances]
//       (defaults 1000000 8 1000 laid 0; "scattered" leaves the points out of
//       leaf order; pivot distances L > 0 turns the leaf filter on)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <time.h>
#include <vector>

#include "index/leaf_order.hpp"
#include "index/nearest_neighbors_gnat.hpp"
#include "metrics/euclidean.hpp"

using Index = nnds::NearestNeighborsGNAT<PointPtr>;

// This thread's CPU time: on a machine shared with other work, the time the
// program waits for a core does not count.
struct Clock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<Clock>;
    static constexpr bool is_steady = true;
    static time_point now() {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return time_point(duration(static_cast<rep>(ts.tv_sec) * 1000000000 + ts.tv_nsec));
    }
};

namespace {

std::size_t g_calls = 0;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The module's own Euclidean kernel, counted.
double euclidean(const PointPtr& a, const PointPtr& b) {
    ++g_calls;
    return nnds::metrics::Euclidean{}(a->data(), a->size(), b->data(), b->size());
}

// Resident memory of this process in bytes (VmRSS), 0 when unreadable.
std::size_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
}

// The distances from q to the points of an answer, in the answer's order.
std::vector<double> distancesFrom(const PointPtr& q, const std::vector<PointPtr>& found) {
    std::vector<double> d;
    for (const PointPtr& p : found) d.push_back(euclidean(q, p));
    return d;
}

// Bytes malloc has handed out and not had back; 0 where that is unknown.
std::size_t heapInUse() {
#ifdef __GLIBC__
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#else
    return 0;
#endif
}

// Points made as the module makes the rows of a batch: side by side in arenas.
std::vector<PointPtr> randomPoints(std::size_t n, std::size_t dim, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<PointPtr> points;
    points.reserve(n);
    PointBatch made(n);
    std::vector<double> row(dim);
    for (std::size_t i = 0; i < n; ++i) {
        for (double& x : row) x = unit(rng);
        points.push_back(made.make(row.data(), row.data() + dim));
    }
    return points;
}

// The points in the order of their addresses: the order in which a plain
// loop reads them fastest.
std::vector<PointPtr> inMemoryOrder(std::vector<PointPtr> points) {
    std::sort(points.begin(), points.end());
    return points;
}

// Time of `calls` calls of the metric alone, through the same std::function
// type the index holds, over the queries and the data in turn. It is taken
// twice: over the data in memory order (the cheapest the calls can be) and in
// a shuffled order (every call reaching a point far from the last). The tree
// meets its points somewhere in between: a leaf's points over and over during
// a build, scattered ones during a search.
double metricAlone(const DistanceFunction& metric, const std::vector<PointPtr>& queries,
                   const std::vector<PointPtr>& data, std::size_t calls) {
    volatile double sink = 0;
    const auto start = Clock::now();
    std::size_t j = 0;
    for (std::size_t c = 0; c < calls; ++c) {
        sink = sink + metric(queries[c % queries.size()], data[j]);
        if (++j == data.size()) j = 0;
    }
    return seconds(start);
}

// The memory system's floor: nanoseconds per read when every read's address
// comes from the one before, over a random cycle of cache lines spanning
// `bytes`, so that nothing can be fetched ahead.
double dependentReadNs(std::size_t bytes, std::mt19937_64& rng) {
    const std::size_t lines = std::max<std::size_t>(bytes / 64, 2);
    std::vector<std::size_t> order(lines);
    for (std::size_t i = 0; i < lines; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    // Each line holds the index of the next line of the cycle.
    std::vector<std::size_t> next(lines * 8);
    for (std::size_t i = 0; i < lines; ++i) next[order[i] * 8] = order[(i + 1) % lines] * 8;
    const std::size_t reads = 20000000;
    std::size_t at = order[0] * 8;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < reads; ++i) at = next[at];
    const double s = seconds(start);
    volatile std::size_t sink = at;
    (void)sink;
    return s / static_cast<double>(reads) * 1e9;
}

// The smallest `keep` distances from q to the points, ascending: the
// reference answers.
std::vector<double> smallestDistances(const PointPtr& q, const std::vector<PointPtr>& data, std::size_t keep) {
    std::vector<double> d;
    d.reserve(data.size());
    for (const PointPtr& p : data) d.push_back(euclidean(q, p));
    keep = std::min(keep, d.size());
    std::partial_sort(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(keep), d.end());
    d.resize(keep);
    return d;
}

int g_mismatches = 0;


void expectEqual(const char* what, std::size_t query, const std::vector<double>& got,
                 const std::vector<double>& want) {
    if (got == want) return;
    if (++g_mismatches <= 10)
        std::printf("MISMATCH: %s, query %zu: %zu answers, %zu expected\n", what, query, got.size(), want.size());
}

struct Row {
    const char* name;
    double seconds;
    std::size_t calls;
    double metricSeconds;          // in memory order
    double metricShuffledSeconds;  // in shuffled order
    std::size_t count;             // operations timed
};

Row timedRow(const char* name, double secs, std::size_t calls, const DistanceFunction& metric,
             const std::vector<PointPtr>& first, const std::vector<PointPtr>& inOrder,
             const std::vector<PointPtr>& shuffled, std::size_t count) {
    return {name, secs, calls, metricAlone(metric, first, inOrder, calls), metricAlone(metric, first, shuffled, calls),
            count};
}

void printRow(const Row& r) {
    const double count = static_cast<double>(r.count);
    const double perOp = r.seconds / count * 1e6;
    const double metricPerOp = r.metricSeconds / count * 1e6;
    std::printf("%-22s %8zu %10.1f %10.2f %10.2f %10.2f %10.2f %6.0f%% %9.1f\n", r.name, r.count,
                static_cast<double>(r.calls) / count, perOp, metricPerOp, r.metricShuffledSeconds / count * 1e6,
                perOp - metricPerOp, r.seconds > 0 ? 100.0 * (r.seconds - r.metricSeconds) / r.seconds : 0.0,
                r.calls > 0 ? (r.seconds - r.metricSeconds) / static_cast<double>(r.calls) * 1e9 : 0.0);
}

// CPU time of nearestK (k = 10) over all queries, the best of `rounds`
// passes, with the calls of one pass.
std::pair<double, std::size_t> timedNearestK(const Index& index, const std::vector<PointPtr>& queries, std::size_t k,
                                             int rounds) {
    std::vector<PointPtr> out;
    double best = 0;
    std::size_t calls = 0;
    for (int r = 0; r < rounds; ++r) {
        g_calls = 0;
        const auto start = Clock::now();
        for (const PointPtr& q : queries) index.nearestK(q, k, out);
        const double s = seconds(start);
        calls = g_calls;
        if (r == 0 || s < best) best = s;
    }
    return {best, calls};
}

// Leaf points of the index (no pivot), spread over the data: removing them
// marks their slots and rebuilds nothing.
std::vector<PointPtr> leafPoints(const Index& index, const std::vector<PointPtr>& data, std::size_t count) {
    std::vector<const Point*> pivots;
    index.forEachNode([&](const Index::Node& node) { pivots.push_back(node.pivot.get()); });
    std::sort(pivots.begin(), pivots.end());
    std::vector<PointPtr> chosen;
    const std::size_t step = std::max<std::size_t>(1, data.size() / (count + 1));
    for (std::size_t i = step; i < data.size() && chosen.size() < count; i += step)
        if (!std::binary_search(pivots.begin(), pivots.end(), data[i].get())) chosen.push_back(data[i]);
    return chosen;
}

// Query time with removed marks pending against none, on the same tree: in
// the default mode with a few and with many marked leaf points, and under
// incremental removal with one routing pivot (a removed pivot left to route).
void printMarkedQueries(Index& index, const std::vector<PointPtr>& data, const std::vector<PointPtr>& queries,
                        std::size_t k, const DistanceFunction& metric, std::uint32_t keptPivotDistances) {
    const int rounds = 3;
    std::printf("\nnearestK, k = %zu, with removed marks pending (best of %d passes; ratio to no marks):\n", k, rounds);
    std::printf("%-44s %10s %10s %8s\n", "index", "calls/op", "us/op", "ratio");
    const double q = static_cast<double>(queries.size());
    const auto [none, noneCalls] = timedNearestK(index, queries, k, rounds);
    std::printf("%-44s %10.1f %10.2f %8.3f\n", "default mode, no marks", noneCalls / q, none / q * 1e6, 1.0);
    const std::vector<PointPtr> chosen = leafPoints(index, data, 400);
    std::size_t next = 0;
    for (std::size_t wanted : {16, 400}) {
        for (; next < wanted && next < chosen.size(); ++next) index.remove(chosen[next]);
        const auto [s, calls] = timedNearestK(index, queries, k, rounds);
        const std::string name = "default mode, " + std::to_string(index.removed.size()) + " marked leaf points";
        std::printf("%-44s %10.1f %10.2f %8.3f\n", name.c_str(), calls / q, s / q * 1e6, s / none);
    }

    Index incremental(8, 4, 12, 50, 500, false, true, keptPivotDistances);
    incremental.setSeed(1);
    incremental.setDistanceFunction(metric);
    incremental.add(data);
    const auto [plain, plainCalls] = timedNearestK(incremental, queries, k, rounds);
    std::printf("%-44s %10.1f %10.2f %8.3f\n", "incremental removal, no marks", plainCalls / q, plain / q * 1e6,
                1.0);
    // A pivot deep in the tree, removed: it stays to route, marked.
    PointPtr pivot;
    incremental.forEachNode([&](const Index::Node& node) {
        if (node.children.empty()) pivot = node.pivot;
    });
    incremental.remove(pivot);
    const auto [routed, routedCalls] = timedNearestK(incremental, queries, k, rounds);
    const std::string name = "incremental removal, " + std::to_string(incremental.removed.size()) + " routing pivot";
    std::printf("%-44s %10.1f %10.2f %8.3f\n", name.c_str(), routedCalls / q, routed / q * 1e6, routed / plain);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const std::size_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8;
    const std::size_t numQueries = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000;
    // "scattered" as a fourth argument keeps the points where the batch made
    // them, for comparison.
    const bool layOut = !(argc > 4 && std::string(argv[4]) == "scattered");
    const std::uint32_t keptPivotDistances = argc > 5 ? static_cast<std::uint32_t>(std::strtoul(argv[5], nullptr, 10)) : 0;
    const std::size_t numAdds = std::min<std::size_t>(n, 100000);
    const std::size_t k = 10;

    std::mt19937_64 rng(20240601);
    std::vector<PointPtr> queries = randomPoints(numQueries, dim, rng);
    std::vector<PointPtr> extra = randomPoints(numAdds, dim, rng);
    const DistanceFunction metric(euclidean);

    std::printf("GNAT core under a C++ Euclidean metric: %zu points of dimension %zu, %zu queries, "
                "default parameters, pivot distances %u\n\n",
                n, dim, numQueries, keptPivotDistances);

    // Resident memory is read before the points are made and after the bulk
    // build, so that it covers the points and the index over them.
    std::vector<Row> rows;
    const std::size_t before = residentBytes();
    const std::size_t heapBefore = heapInUse();
    std::vector<PointPtr> data = randomPoints(n, dim, rng);
    Index index;
    index.keptPivotDistances = keptPivotDistances;
    index.setSeed(1);
    index.setDistanceFunction(metric);
    g_calls = 0;
    auto start = Clock::now();
    index.add(data);
    // As a load or a restored copy does: the points, held by nothing else
    // yet, are moved into leaf order. Part of the build's time.
    if (layOut) nnds::layOutInLeafOrder(index, &data);
    const double buildSeconds = seconds(start);
    const std::size_t buildCalls = g_calls;
    const std::size_t after = residentBytes();
    const std::size_t heapAfter = heapInUse();
    std::vector<PointPtr> shuffled(data);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    const std::vector<PointPtr> inOrder = inMemoryOrder(data);
    rows.push_back(timedRow("bulk build (per point)", buildSeconds, buildCalls, metric, inOrder, inOrder, shuffled, n));

    // The reference answers of the first queries by brute force, and the
    // radius that returns about k points: their median k-th nearest distance.
    const std::size_t keep = 1000;
    std::vector<std::vector<double>> reference;
    const std::size_t numChecked = std::min<std::size_t>(numQueries, 100);
    for (std::size_t i = 0; i < numChecked; ++i) reference.push_back(smallestDistances(queries[i], data, keep));
    std::vector<double> kth;
    for (const auto& d : reference) kth.push_back(d[std::min(k, d.size()) - 1]);
    std::nth_element(kth.begin(), kth.begin() + static_cast<std::ptrdiff_t>(kth.size() / 2), kth.end());
    const double radius = kth[kth.size() / 2];

    // Queries on the bulk-built index; answers checked afterwards.
    std::vector<std::vector<double>> gotNearest, gotK, gotR;
    std::size_t found = 0;
    {
        std::vector<PointPtr> out;
        g_calls = 0;
        start = Clock::now();
        for (const PointPtr& q : queries) out.push_back(index.nearest(q));
        const double s = seconds(start);
        const std::size_t c = g_calls;
        rows.push_back(timedRow("nearest", s, c, metric, queries, inOrder, shuffled, numQueries));
        for (std::size_t i = 0; i < numChecked; ++i) gotNearest.push_back({euclidean(queries[i], out[i])});

        std::vector<std::vector<PointPtr>> outs(numQueries);
        g_calls = 0;
        start = Clock::now();
        for (std::size_t i = 0; i < numQueries; ++i) index.nearestK(queries[i], k, outs[i]);
        const double sk = seconds(start);
        const std::size_t ck = g_calls;
        rows.push_back(timedRow("nearestK, k = 10", sk, ck, metric, queries, inOrder, shuffled, numQueries));
        for (std::size_t i = 0; i < numChecked; ++i) gotK.push_back(distancesFrom(queries[i], outs[i]));

        g_calls = 0;
        start = Clock::now();
        for (std::size_t i = 0; i < numQueries; ++i) index.nearestR(queries[i], radius, outs[i]);
        const double sr = seconds(start);
        const std::size_t cr = g_calls;
        rows.push_back(timedRow("nearestR, ~10 found", sr, cr, metric, queries, inOrder, shuffled, numQueries));
        for (std::size_t i = 0; i < numQueries; ++i) found += outs[i].size();
        for (std::size_t i = 0; i < numChecked; ++i) gotR.push_back(distancesFrom(queries[i], outs[i]));
    }
    for (std::size_t i = 0; i < numChecked; ++i) {
        const std::vector<double>& all = reference[i];
        expectEqual("nearest", i, gotNearest[i], {all.front()});
        expectEqual("nearestK", i, gotK[i], std::vector<double>(all.begin(), all.begin() + std::min(k, all.size())));
        // A radius set as large as the kept reference cannot be checked.
        if (gotR[i].size() < keep)
            expectEqual("nearestR", i, gotR[i],
                        std::vector<double>(all.begin(), std::upper_bound(all.begin(), all.end(), radius)));
    }

    printMarkedQueries(index, data, queries, k, metric, keptPivotDistances);

    // Single adds into the built index (with the marks above pending).
    g_calls = 0;
    start = Clock::now();
    for (const PointPtr& p : extra) index.add(p);
    const double addSeconds = seconds(start);
    const std::size_t addCalls = g_calls;
    rows.push_back(timedRow("single add", addSeconds, addCalls, metric, extra, inOrder, shuffled, numAdds));

    // An index built by single adds alone, from empty.
    {
        Index byAdds;
        byAdds.keptPivotDistances = keptPivotDistances;
        byAdds.setSeed(1);
        byAdds.setDistanceFunction(metric);
        const std::size_t m = numAdds;
        g_calls = 0;
        start = Clock::now();
        for (std::size_t i = 0; i < m; ++i) byAdds.add(data[i]);
        const double s = seconds(start);
        const std::size_t c = g_calls;
        rows.push_back(timedRow("add from empty", s, c, metric, extra, inOrder, shuffled, m));
    }

    std::printf("%-22s %8s %10s %10s %10s %10s %10s %7s %9s\n", "operation", "count", "calls/op", "us/op",
                "metric", "shuffled", "tree us/op", "tree", "ns/call");
    for (const Row& r : rows) printRow(r);
    std::printf("\nnearestR radius %.6g returned %.1f points per query on average\n", radius,
                static_cast<double>(found) / static_cast<double>(numQueries));
    std::printf("bulk build: %.2f s in total, %zu metric calls\n", buildSeconds, buildCalls);
    std::printf("single adds: %zu into the %zu-point index\n", numAdds, n);
    const double perPoint = after > before ? static_cast<double>(after - before) / static_cast<double>(n) : 0.0;
    std::printf("resident memory of the bulk build: %.1f MB, %.0f bytes per point "
                "(points, index and this program's vector of the handles)\n",
                static_cast<double>(after - before) / 1e6, perPoint);
    if (heapAfter > heapBefore) {
        const double handles = static_cast<double>(data.capacity() * sizeof(PointPtr)) / static_cast<double>(n);
        const double heap = static_cast<double>(heapAfter - heapBefore) / static_cast<double>(n);
        std::printf("heap in use after the bulk build: %.0f bytes per point, of which %.0f are this program's own "
                    "vector of the handles; the points and the index: %.0f (target 8*d + 100 = %zu)\n",
                    heap, handles, heap - handles, 8 * dim + 100);
    }
    const double floorNs = dependentReadNs(after - before, rng);
    std::printf("memory floor: %.1f ns per dependent random read over %.0f MB (the size of the index)\n", floorNs,
                static_cast<double>(after - before) / 1e6);
    std::printf("answers of %zu queries checked against brute force: %s\n", numChecked,
                g_mismatches == 0 ? "all equal" : "MISMATCHES");
    return g_mismatches == 0 ? 0 : 1;
}
