// The block kernels against the pair kernels, in one run: nanoseconds per
// row for each ready-made coordinate metric at d = 2, 3, 8 and 16 over
// leaf-sized blocks (16, 32 and 64 rows), measured
//   - pair: the pair kernel called row after row, inlined;
//   - call: the same through a std::function, as the search calls a metric;
//   - portable / avx2 / avx512: the block form on each lane path this CPU runs;
//   - avx2 cut: the block form with a cutoff at the query's median distance
//     (Euclidean and Manhattan stop early on rows past it);
//   - scan: a plain sum over the same bytes in the same order, the memory
//     floor that no kernel reading every coordinate can beat.
// Then Levenshtein on words of 3 to 12 letters (blocks of 50 words): the pair
// kernel with its kept pattern, as a search calls it, against one query
// bound once per block set and measured against each block, without and
// with a cutoff of 2, and the same over blocks prepared once for every
// query (levenshtein_rows::PreparedWords). Every result is checked against the pair kernel's
// (exit status 1 on any difference). Best of a few rounds of this thread's
// CPU time; compare only within one run.
//
//   bash scripts/build_bench.sh
//   build/bench/bench_block_kernels [rounds] [words]   (words: Levenshtein alone)

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <time.h>
#include <vector>

#include "metrics/levenshtein_rows.hpp"
#include "metrics/row_kernels.hpp"

namespace {

using namespace nnds::metrics;

double cpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <typename Work>
double bestSeconds(int rounds, Work work) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const double t0 = cpuSeconds();
        work();
        best = std::min(best, cpuSeconds() - t0);
    }
    return best;
}

volatile double sink;
bool mismatch = false;

// Blocks of `rows` rows of `d` values, back to back (one leaf after another,
// 64-byte aligned), far more than the caches hold; and the queries.
struct Workload {
    std::size_t d, rows, blocks, stride;
    std::vector<double, std::allocator<double>> storage;
    double* values;
    std::vector<std::vector<double>> queries;

    Workload(std::size_t d, std::size_t rows, bool sphere) : d(d), rows(rows), stride(d) {
        const std::size_t totalRows = (std::size_t{1} << 21) / d;  // 16 MB of coordinates
        blocks = totalRows / rows;
        storage.resize(blocks * rows * stride + 8);
        values = storage.data() + (8 - (reinterpret_cast<std::uintptr_t>(storage.data()) / 8) % 8) % 8;
        std::mt19937_64 rng(d * 1000 + rows);
        std::uniform_real_distribution<double> uniform(sphere ? -1.5 : 0.0, sphere ? 1.5 : 1.0);
        for (std::size_t i = 0; i < blocks * rows * stride; ++i) values[i] = uniform(rng);
        for (int q = 0; q < 8; ++q) {
            std::vector<double> query(d);
            for (double& x : query) x = uniform(rng);
            queries.push_back(query);
        }
    }
    const double* block(std::size_t b) const { return values + b * rows * stride; }
};

template <typename Kernel>
void runMetric(const char* name, std::size_t d, std::size_t rows, int rounds) {
    const Kernel kernel;
    const Workload w(d, rows, std::is_same_v<Kernel, Haversine>);
    const std::size_t perQuery = w.blocks * rows;
    const std::size_t measured = perQuery * w.queries.size();
    std::vector<double> expected(measured);
    std::vector<double> out(rows);
    auto perRow = [&](double seconds) { return seconds / static_cast<double>(measured) * 1e9; };
    const std::function<double(const double*, std::size_t, const double*, std::size_t)> function = kernel;

    auto pairRun = [&] {
        std::size_t at = 0;
        for (const auto& q : w.queries)
            for (std::size_t b = 0; b < w.blocks; ++b) {
                const double* block = w.block(b);
                for (std::size_t r = 0; r < rows; ++r) expected[at++] = kernel(q.data(), d, block + r * w.stride, d);
            }
    };
    auto callRun = [&] {
        double sum = 0;
        for (const auto& q : w.queries)
            for (std::size_t b = 0; b < w.blocks; ++b) {
                const double* block = w.block(b);
                for (std::size_t r = 0; r < rows; ++r) sum += function(q.data(), d, block + r * w.stride, d);
            }
        sink = sum;
    };
    auto laneRun = [&](Lanes path) {
        std::size_t at = 0;
        for (const auto& q : w.queries) {
            const BoundQuery<Kernel> bound(kernel, q.data(), d, path);
            for (std::size_t b = 0; b < w.blocks; ++b) {
                bound.measure(StridedRows{w.block(b), d, rows, w.stride}, kBeyond, out.data());
                if (std::memcmp(out.data(), expected.data() + at, rows * sizeof(double)) != 0) mismatch = true;
                at += rows;
            }
        }
    };
    pairRun();
    // A cutoff at each query's median distance, as a reach would be.
    std::vector<double> medians;
    for (std::size_t q = 0; q < w.queries.size(); ++q) {
        std::vector<double> mine(expected.begin() + static_cast<long>(q * perQuery),
                                 expected.begin() + static_cast<long>((q + 1) * perQuery));
        std::nth_element(mine.begin(), mine.begin() + static_cast<long>(mine.size() / 2), mine.end());
        medians.push_back(mine[mine.size() / 2]);
    }
    auto cutRun = [&] {
        double sum = 0;
        for (std::size_t q = 0; q < w.queries.size(); ++q) {
            const BoundQuery<Kernel> bound(kernel, w.queries[q].data(), d, widestLanes());
            for (std::size_t b = 0; b < w.blocks; ++b) {
                bound.measure(StridedRows{w.block(b), d, rows, w.stride}, medians[q], out.data());
                sum += out[0];
            }
        }
        sink = sum;
    };
    auto scanRun = [&] {
        // Eight sums apart, so that the adds keep up with the loads.
        double sum = 0;
        const std::size_t n = perQuery * w.stride;
        for (std::size_t q = 0; q < w.queries.size(); ++q) {
            double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            std::size_t i = 0;
            for (; i + 8 <= n; i += 8)
                for (int k = 0; k < 8; ++k) s[k] += w.values[i + k];
            for (; i < n; ++i) s[0] += w.values[i];
            for (double x : s) sum += x;
        }
        sink = sum;
    };

    // Every kernel once per round, in turns, so that a slow spell of a busy
    // machine falls on all of them.
    double pair = 1e300, call = 1e300, cut = 1e300, scan = 1e300;
    double lanes[3] = {1e300, 1e300, 1e300};
    for (int round = 0; round < rounds; ++round) {
        pair = std::min(pair, perRow(bestSeconds(1, pairRun)));
        call = std::min(call, perRow(bestSeconds(1, callRun)));
        for (Lanes path : {Lanes::portable, Lanes::avx2, Lanes::avx512})
            if (path <= widestLanes())
                lanes[static_cast<int>(path)] =
                    std::min(lanes[static_cast<int>(path)], perRow(bestSeconds(1, [&] { laneRun(path); })));
        cut = std::min(cut, perRow(bestSeconds(1, cutRun)));
        scan = std::min(scan, perRow(bestSeconds(1, scanRun)));
    }
    const double best = std::min({lanes[0], lanes[1], lanes[2]});
    auto cell = [](double x) {
        static char text[4][16];
        static int next = 0;
        char* s = text[next++ % 4];
        if (x < 1e300) std::snprintf(s, 16, "%.2f", x);
        else std::snprintf(s, 16, "-");
        return s;
    };
    std::printf("| %s | %zu | %zu | %.2f | %.2f | %.2f | %s | %s | %.2f | %.2f | %.2f | %.2f |\n", name, d, rows,
                pair, call, lanes[0], cell(lanes[1]), cell(lanes[2]), cut, scan, call / best, best / scan);
}

// Words of 3 to 12 letters over a..z, some sharing stems, as a word list's
// leaves hold them.
std::vector<std::vector<double>> randomWords(std::mt19937_64& rng, std::size_t count) {
    std::vector<std::vector<double>> words;
    std::uniform_int_distribution<int> letter(97, 122);
    std::uniform_int_distribution<std::size_t> length(3, 12);
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<double> w(length(rng));
        for (double& x : w) x = letter(rng);
        if (!words.empty() && rng() % 2 == 0) {
            const auto& stem = words[rng() % words.size()];
            std::copy(stem.begin(), stem.begin() + static_cast<long>(std::min(stem.size(), w.size()) / 2), w.begin());
        }
        words.push_back(w);
    }
    return words;
}

void runLevenshtein(int rounds, std::size_t blockRows) {
    std::mt19937_64 rng(5);
    const std::size_t kBlock = blockRows;
    const auto corpus = randomWords(rng, 20'000);
    const auto queries = randomWords(rng, 100);
    std::vector<const double*> pointers;
    std::vector<std::size_t> lengths;
    for (const auto& w : corpus) {
        pointers.push_back(w.data());
        lengths.push_back(w.size());
    }
    const std::size_t pairs = corpus.size() * queries.size();
    std::vector<double> expected(pairs);
    const Levenshtein kernel;
    auto pairRun = [&] {
        return bestSeconds(1, [&] {
            std::size_t at = 0;
            for (const auto& q : queries)
                for (const auto& w : corpus) expected[at++] = kernel(q.data(), q.size(), w.data(), w.size());
        }) / static_cast<double>(pairs) * 1e9;
    };
    pairRun();
    std::vector<double> out(kBlock);
    // Results are checked after the clock stops.
    std::vector<double> got(pairs);
    auto check = [&](double cutoff) {
        for (std::size_t at = 0; at < pairs; ++at)
            if (got[at] != expected[at] && !(got[at] == kBeyond && expected[at] > cutoff)) mismatch = true;
    };
    auto blockRun = [&](double cutoff) {
        const double seconds = bestSeconds(1, [&] {
            double* to = got.data();
            for (const auto& q : queries) {
                const BoundQuery<Levenshtein> bound(kernel, q.data(), q.size());
                for (std::size_t first = 0; first < corpus.size(); first += kBlock) {
                    const std::size_t count = std::min(kBlock, corpus.size() - first);
                    bound.measure(ListedRows{pointers.data() + first, lengths.data() + first, count}, cutoff, to);
                    to += count;
                }
            }
        });
        check(cutoff);
        return seconds / static_cast<double>(pairs) * 1e9;
    };
    std::vector<levenshtein_rows::PreparedWords> prepared((corpus.size() + kBlock - 1) / kBlock);
    const double prepare = bestSeconds(1, [&] {
        for (std::size_t first = 0; first < corpus.size(); first += kBlock) {
            const std::size_t count = std::min(kBlock, corpus.size() - first);
            prepared[first / kBlock].assign(ListedRows{pointers.data() + first, lengths.data() + first, count});
        }
    }) / static_cast<double>(corpus.size()) * 1e9;
    auto preparedRun = [&](double cutoff) {
        const double seconds = bestSeconds(1, [&] {
            double* to = got.data();
            for (const auto& q : queries) {
                const BoundQuery<Levenshtein> bound(kernel, q.data(), q.size());
                for (std::size_t first = 0; first < corpus.size(); first += kBlock) {
                    const std::size_t count = std::min(kBlock, corpus.size() - first);
                    bound.measure(ListedRows{pointers.data() + first, lengths.data() + first, count},
                                  prepared[first / kBlock], cutoff, to);
                    to += count;
                }
            }
        });
        check(cutoff);
        return seconds / static_cast<double>(pairs) * 1e9;
    };
    // The kernels take turns round after round, so that a slow spell of a
    // busy machine falls on all of them.
    double pair = 1e300, block = 1e300, cut = 1e300, ready = 1e300, readyCut = 1e300;
    for (int r = 0; r < rounds; ++r) {
        pair = std::min(pair, pairRun());
        block = std::min(block, blockRun(kBeyond));
        cut = std::min(cut, blockRun(2.0));
        ready = std::min(ready, preparedRun(kBeyond));
        readyCut = std::min(readyCut, preparedRun(2.0));
    }
    std::printf("\n## Levenshtein, words of 3-12 letters, blocks of %zu (ns per pair)\n\n", kBlock);
    std::printf("| pair, kept pattern | one against many | ÷ pair | with cutoff 2 | ÷ pair | prepared blocks | ÷ pair "
                "| prepared, cutoff 2 | ÷ pair |\n|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    std::printf("| %.1f | %.1f | %.2f | %.1f | %.2f | %.1f | %.2f | %.1f | %.2f |\n", pair, block, block / pair, cut,
                cut / pair, ready, ready / pair, readyCut, readyCut / pair);
    std::printf("\n(preparing the blocks, once for every query: %.1f ns per word)\n", prepare);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const bool wordsOnly = argc > 2 && std::strcmp(argv[2], "words") == 0;
    // Words alone, in blocks of this many (a leaf's size), as a third argument.
    const std::size_t blockRows = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 50;
    if (wordsOnly) {
        runLevenshtein(rounds, blockRows);
        return mismatch ? 1 : 0;
    }
    std::printf("widest lane path: %s; 16 MB of coordinates per row below; ns per row\n\n", nameOf(widestLanes()));
    std::printf("| metric | d | block rows | pair | call | portable | avx2 | avx512 | widest, cut at median | scan | call ÷ best block | best block ÷ scan |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (std::size_t d : {2, 3, 8, 16}) {
        for (std::size_t rows : {16, 32, 64}) {
            if (rows != 32 && d != 8) continue;
            runMetric<Euclidean>("euclidean", d, rows, rounds);
            runMetric<Manhattan>("manhattan", d, rows, rounds);
            runMetric<Chebyshev>("chebyshev", d, rows, rounds);
            runMetric<Hamming>("hamming", d, rows, rounds);
        }
    }
    for (std::size_t rows : {16, 32, 64}) runMetric<Haversine>("haversine", 2, rows, rounds);
    runLevenshtein(rounds, blockRows);
    if (mismatch) {
        std::printf("\nMISMATCH: a block kernel disagreed with its pair kernel\n");
        return 1;
    }
    return 0;
}
