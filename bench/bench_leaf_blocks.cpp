// A leaf's points in one block call against one pair call each: the same
// tree searched, query by query in turns, through a ready-made metric
// (block calls) and through the same kernel behind a plain pair function
// (one std::function call a point): Euclidean on uniform points, then
// Levenshtein on words. Prints CPU time per query,
// distance calls per query and the time per call, side by side; the two
// ways' answers and calls are compared, and a difference exits with 1.
//
//   bash scripts/build_bench.sh
//   build/bench/bench_leaf_blocks [points] [queries] [k] [dimension]
//       (defaults 1000000 1000 10; dimensions 3, 8 and 16, leaf filter
//       off and pivot_distances=4; "words" as the dimension runs the words
//       alone; "block" or "pair" fifth runs that way alone, for a profile)

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "index/leaf_order.hpp"
#include "index/nearest_neighbors_gnat.hpp"
#include "metrics/compiled_metric.hpp"
#include "metrics/euclidean.hpp"
#include "metrics/levenshtein.hpp"

using Index = nnds::NearestNeighborsGNAT<PointPtr>;
using nnds::metrics::CallCounter;
using nnds::metrics::CompiledDistance;
using nnds::metrics::Euclidean;
using nnds::metrics::Levenshtein;

namespace {

// This thread's CPU time, so that waiting for a core on a shared machine
// does not count.
double cpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// The kernel with its pair form only: searched with one call a point.
template <typename Kernel>
struct PairOnly {
    double operator()(const double* a, std::size_t lenA, const double* b, std::size_t lenB) const {
        return kernel(a, lenA, b, lenB);
    }
    Kernel kernel;
};

std::vector<PointPtr> randomPoints(std::size_t n, std::size_t dim, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    PointBatch batch(n);
    std::vector<PointPtr> out;
    out.reserve(n);
    std::vector<double> row(dim);
    for (std::size_t i = 0; i < n; ++i) {
        for (double& x : row) x = u(rng);
        out.push_back(batch.make(row.data(), row.data() + dim));
    }
    return out;
}

// Words of 3 to 12 letters a-z, as code points.
std::vector<PointPtr> randomWords(std::size_t n, std::mt19937_64& rng) {
    std::vector<PointPtr> out;
    out.reserve(n);
    std::vector<double> word;
    for (std::size_t i = 0; i < n; ++i) {
        word.resize(3 + rng() % 10);
        for (double& c : word) c = static_cast<double>('a' + rng() % 26);
        out.push_back(makePoint(word.data(), word.data() + word.size()));
    }
    return out;
}

struct Way {
    explicit Way(DistanceFunction metric) : searcher{std::move(metric)} {}
    Index::Searcher searcher;
    double seconds = 0;
};

bool sameAnswers(const std::vector<PointPtr>& a, const std::vector<double>& da, const std::vector<PointPtr>& b,
                 const std::vector<double>& db) {
    return a == b && da.size() == db.size() && std::memcmp(da.data(), db.data(), da.size() * sizeof(double)) == 0;
}

struct Compared {
    double callsPerQuery;
    double blockSeconds;
    double pairSeconds;
    bool same;
};

// The queries searched both ways on one tree, in turns; `only` names one
// way to run alone.
template <typename Kernel>
Compared compareWays(const Index& index, const std::vector<PointPtr>& queries, std::size_t k, const std::string& only) {
    auto blockCalls = std::make_shared<CallCounter>();
    auto pairCalls = std::make_shared<CallCounter>();
    Way block(DistanceFunction(CompiledDistance<Kernel>(Kernel{}, nnds::metrics::neverInterrupted, nullptr, blockCalls)));
    Way pair(DistanceFunction(
        CompiledDistance<PairOnly<Kernel>>(PairOnly<Kernel>{}, nnds::metrics::neverInterrupted, nullptr, pairCalls)));
    std::vector<PointPtr> outBlock, outPair;
    std::vector<double> dBlock, dPair;
    bool same = true;
    for (const PointPtr& q : queries) {
        // In turns, alternating which goes first, so that both see the same
        // caches and the same load.
        const bool blockFirst = (&q - queries.data()) % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool isBlock = (turn == 0) == blockFirst;
            if (only == (isBlock ? "pair" : "block")) continue;
            Way& way = isBlock ? block : pair;
            const double start = cpuSeconds();
            index.nearestK(q, k, isBlock ? outBlock : outPair, isBlock ? dBlock : dPair, way.searcher);
            way.seconds += cpuSeconds() - start;
        }
        if (only.empty()) same = same && sameAnswers(outBlock, dBlock, outPair, dPair);
    }
    if (only.empty()) same = same && blockCalls->total() == pairCalls->total();
    const double calls = static_cast<double>(only == "pair" ? pairCalls->total() : blockCalls->total());
    return {calls / static_cast<double>(queries.size()), block.seconds, pair.seconds, same};
}

void printRow(const char* what, unsigned L, const Compared& c, std::size_t queries) {
    const double q = static_cast<double>(queries);
    const double calls = c.callsPerQuery * q;
    std::printf("%-6s %3u %8.0f | %12.2f %12.2f %7.2f | %12.2f %12.2f%s\n", what, L, c.callsPerQuery,
                1e6 * c.blockSeconds / q, 1e6 * c.pairSeconds / q, c.pairSeconds / c.blockSeconds,
                1e9 * c.blockSeconds / calls, 1e9 * c.pairSeconds / calls, c.same ? "" : "   DIFFER");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const std::size_t numQueries = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
    const std::size_t k = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 10;
    // One dimension only, or "words" for the words alone, as a fourth argument.
    const bool wordsOnly = argc > 4 && std::string(argv[4]) == "words";
    std::vector<std::size_t> dims{3, 8, 16};
    if (argc > 4) dims = {std::strtoull(argv[4], nullptr, 10)};
    if (wordsOnly) dims.clear();
    // "block" or "pair" as a fifth argument times that way alone (to profile it).
    const std::string only = argc > 5 ? argv[5] : "";
    std::printf("%zu uniform points, %zu queries, k = %zu, one thread, CPU time; block: ready-made Euclidean, "
                "pair: the same kernel as a pair function\n\n",
                n, numQueries, k);
    std::printf("%-6s %3s %8s | %12s %12s %7s | %12s %12s\n", "dim", "L", "calls/q", "block us/q", "pair us/q",
                "pair/bl", "block ns/call", "pair ns/call");
    int status = 0;
    for (std::size_t dim : dims) {
        for (unsigned L : {0u, 4u}) {
            std::mt19937_64 rng(20240601 + dim);
            const std::vector<PointPtr> queries = randomPoints(numQueries, dim, rng);
            std::vector<PointPtr> data = randomPoints(n, dim, rng);
            Index index;
            index.keptPivotDistances = L;
            index.setSeed(1);
            index.setDistanceFunction(DistanceFunction(CompiledDistance<Euclidean>(Euclidean{})));
            index.add(data);
            nnds::layOutInLeafOrder(index, &data);
            data.clear();
            const Compared c = compareWays<Euclidean>(index, queries, k, only);
            status |= c.same ? 0 : 1;
            printRow(std::to_string(dim).c_str(), L, c, numQueries);
        }
    }
    if (argc > 4 && !wordsOnly) return status;

    // Levenshtein: words, k = 5, at most 50,000 of them.
    const std::size_t numWords = std::min<std::size_t>(n, 50000);
    const std::size_t wordQueries = std::min<std::size_t>(numQueries, 200);
    std::printf("\n%zu words of 3-12 letters, %zu queries, k = 5, Levenshtein\n", numWords, wordQueries);
    for (unsigned L : {0u, 4u}) {
        std::mt19937_64 rng(20240602);
        const std::vector<PointPtr> queries = randomWords(wordQueries, rng);
        Index index;
        index.keptPivotDistances = L;
        index.setSeed(1);
        index.setDistanceFunction(DistanceFunction(CompiledDistance<Levenshtein>(Levenshtein{})));
        index.add(randomWords(numWords, rng));
        const Compared c = compareWays<Levenshtein>(index, queries, 5, only);
        status |= c.same ? 0 : 1;
        printRow("words", L, c, wordQueries);
        std::size_t nodes = 0, leaves = 0;
        index.forEachNode([&](const Index::Node& node) {
            ++nodes;
            leaves += node.children.empty();
        });
        std::printf("       %zu nodes, %zu leaves (%.1f words a leaf); the leaves' prepared words: %.1f bytes a word\n",
                    nodes, leaves, static_cast<double>(numWords - nodes) / static_cast<double>(leaves),
                    static_cast<double>(index.leafWordsBytes()) / static_cast<double>(numWords));
    }
    return status;
}
