// Times the ready-made edit distance kernel against the plain dynamic
// program it replaced, on every pair of a set of queries and a corpus read
// from two files (one sequence of code points per line, space-separated), as
// bench/bench_levenshtein.py writes them. The kernel runs twice: as a search
// calls it, one object for one query after another against the corpus (the
// query's pattern is kept from call to call), and as fresh pairs, a new
// object per pair (nothing kept). Prints nanoseconds per pair for each (the
// best of a few rounds, this thread's CPU time) and exits with status 1 when
// any of them disagree on any pair.
//
//   bash scripts/build_bench.sh
//   build/bench/bench_levenshtein queries.txt corpus.txt [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <time.h>
#include <vector>

#include "metrics/levenshtein.hpp"

namespace {

using Sequence = std::vector<double>;

// The kernel before the bit-parallel one: one row of the dynamic program over
// the shorter sequence, kept between calls.
struct DynamicProgram {
    std::vector<std::size_t> row;

    double operator()(const double* a, std::size_t lenA, const double* b, std::size_t lenB) {
        if (lenB > lenA) {
            std::swap(a, b);
            std::swap(lenA, lenB);
        }
        row.resize(lenB + 1);
        for (std::size_t j = 0; j <= lenB; ++j) row[j] = j;
        for (std::size_t i = 1; i <= lenA; ++i) {
            std::size_t diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= lenB; ++j) {
                const std::size_t above = row[j];
                const std::size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
                row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
                diagonal = above;
            }
        }
        return static_cast<double>(row[lenB]);
    }
};

double cpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::vector<Sequence> readSequences(const char* path) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(2);
    }
    std::vector<Sequence> sequences;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream values(line);
        Sequence s;
        double v;
        while (values >> v) s.push_back(v);
        sequences.push_back(std::move(s));
    }
    return sequences;
}

// Every pair's distance, and the best time per pair over `rounds`.
template <typename Kernel>
double nanosecondsPerPair(Kernel& kernel, const std::vector<Sequence>& queries, const std::vector<Sequence>& corpus,
                          int rounds, std::vector<double>& distances) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        distances.clear();
        const double start = cpuSeconds();
        for (const Sequence& q : queries)
            for (const Sequence& c : corpus) distances.push_back(kernel(q.data(), q.size(), c.data(), c.size()));
        best = std::min(best, cpuSeconds() - start);
    }
    return best * 1e9 / static_cast<double>(queries.size() * corpus.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s queries.txt corpus.txt [rounds]\n", argv[0]);
        return 2;
    }
    const std::vector<Sequence> queries = readSequences(argv[1]);
    const std::vector<Sequence> corpus = readSequences(argv[2]);
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    DynamicProgram old;
    nnds::metrics::Levenshtein bitParallel;
    auto freshPair = [](const double* a, std::size_t lenA, const double* b, std::size_t lenB) {
        return nnds::metrics::Levenshtein{}(a, lenA, b, lenB);
    };
    std::vector<double> expected, got, gotFresh;
    const double oldNs = nanosecondsPerPair(old, queries, corpus, rounds, expected);
    const double newNs = nanosecondsPerPair(bitParallel, queries, corpus, rounds, got);
    const double freshNs = nanosecondsPerPair(freshPair, queries, corpus, rounds, gotFresh);
    std::printf("dynamic_program_ns %.1f\nbit_parallel_ns %.1f\nfresh_pairs_ns %.1f\n", oldNs, newNs, freshNs);
    if (got != expected || gotFresh != expected) {
        std::fprintf(stderr, "the kernels disagree\n");
        return 1;
    }
    return 0;
}
