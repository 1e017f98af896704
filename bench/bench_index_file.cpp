// Times saving and loading an index of 1,000,000 points of dimension 8
// against merely writing and reading a file of the same size, and prints the
// ratios.
//
//   bash scripts/build_bench.sh     (CMake, Release, into build/bench/)
//   build/bench/bench_index_file [directory for the files] [points] [pending removals]

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "persistence/index_file.hpp"

using Index = nnds::NearestNeighborsGNAT<PointPtr>;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double euclidean(const PointPtr& a, const PointPtr& b) {
    double s = 0;
    for (std::size_t i = 0; i < a->size(); ++i) {
        const double d = (*a)[i] - (*b)[i];
        s += d * d;
    }
    return std::sqrt(s);
}

// The plain write that save is measured against: the same bytes in 1 MiB
// blocks, flushed to disk and closed, as save does.
double plainWrite(const std::string& path, const std::string& bytes) {
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::exit(1);
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 << 20);
        const ssize_t w = ::write(fd, bytes.data() + at, n);
        if (w <= 0) std::exit(1);
        at += static_cast<std::size_t>(w);
    }
    ::fsync(fd);
    ::close(fd);
    return seconds(start);
}

// The plain read: every byte in 1 MiB blocks, counting line feeds so that
// the data is looked at once.
double plainRead(const std::string& path, std::size_t& lines) {
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::exit(1);
    std::vector<char> block(1 << 20);
    lines = 0;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) lines += block[static_cast<std::size_t>(i)] == '\n';
    }
    ::close(fd);
    return seconds(start);
}

// The same through the standard streams, line by line, as a simple program
// would write and read a text file.
double streamWrite(const std::string& path, const std::vector<std::string>& lines) {
    const auto start = Clock::now();
    {
        std::ofstream out(path, std::ios::trunc);
        for (const std::string& line : lines) out << line << '\n';
    }
    return seconds(start);
}

double streamRead(const std::string& path, std::size_t& lines) {
    const auto start = Clock::now();
    std::ifstream in(path);
    lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return seconds(start);
}

std::string slurp(const std::string& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> block(1 << 20);
    for (ssize_t n; (n = ::read(fd, block.data(), block.size())) > 0;) bytes.append(block.data(), n);
    ::close(fd);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    const std::size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
    const std::size_t removals = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
    const std::string indexPath = dir + "/bench_index_file.idx";
    const std::string plainPath = dir + "/bench_index_file.plain";

    std::mt19937 rng(1);
    std::uniform_real_distribution<double> coord(0.0, 1.0);
    std::vector<PointPtr> points;
    points.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        PointPtr p = makePoint(8);
        for (double& x : *p) x = coord(rng);
        points.push_back(std::move(p));
    }
    Index index;
    index.setDistanceFunction(euclidean);
    auto start = Clock::now();
    index.add(points);
    // Pending removals of leaf points (a pivot would rebuild), which loading
    // re-marks with one search each.
    std::vector<PointPtr> leafPoints;
    index.forEachNode([&](const Index::Node& node) {
        if (!node.points.empty()) leafPoints.push_back(node.points.front());
    });
    for (std::size_t i = 0; i < leafPoints.size() && index.removed.size() < removals; i += 7)
        index.remove(leafPoints[i]);
    std::printf("built %zu points of dimension 8 in %.2f s, %zu removals pending\n", n, seconds(start),
                index.removed.size());

    start = Clock::now();
    nnds::saveIndex(index, indexPath);
    const double save = seconds(start);

    Index loaded;
    loaded.setDistanceFunction(euclidean);
    start = Clock::now();
    nnds::loadIndex(loaded, indexPath);
    const double load = seconds(start);
    if (loaded.size() != index.size()) {
        std::fprintf(stderr, "loaded size %zu differs from %zu\n", loaded.size(), index.size());
        return 1;
    }

    const std::string bytes = slurp(indexPath);
    std::size_t lines = 0;
    const double rawWrite = plainWrite(plainPath, bytes);
    const double rawRead = plainRead(plainPath, lines);
    std::vector<std::string> split;
    split.reserve(lines);
    std::istringstream text(bytes);
    for (std::string line; std::getline(text, line);) split.push_back(std::move(line));
    const double lineWrite = streamWrite(plainPath, split);
    const double lineRead = streamRead(plainPath, lines);

    std::printf("file: %.1f MB, %zu lines\n", bytes.size() / 1e6, lines);
    std::printf("save %.3f s | raw write+fsync %.3f s: %.2fx | stream write %.3f s: %.2fx\n", save, rawWrite,
                save / rawWrite, lineWrite, save / lineWrite);
    std::printf("load %.3f s | raw read %.3f s: %.2fx | stream getline %.3f s: %.2fx\n", load, rawRead,
                load / rawRead, lineRead, load / lineRead);
    ::unlink(indexPath.c_str());
    ::unlink(plainPath.c_str());
    return 0;
}
