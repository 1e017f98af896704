#pragma once

// The whole state of an index in memory, for copies and pickles: the text of
// the index file (lossless, so the copy holds the same doubles), plus what
// the file leaves to the loading index: the random generator, the removed
// marks by slot position, which restore without the searches a load makes,
// the parameters the file does not carry, and the leaf filter's kept
// distances. Restoring measures no distance.

#include <cmath>
#include <cstdint>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "index/index_parameters.hpp"
#include "persistence/index_file_reader.hpp"
#include "persistence/index_file_writer.hpp"

namespace nnds {

struct IndexSnapshot {
    std::string text;
    // The generator's state as a standard stream writes it: 624 words and a
    // position.
    std::string generator;
    // Marked entries, numbered in pre-order: each node's pivot, then its
    // points. Under incremental removal pivots carry the marks.
    std::vector<std::uint64_t> markedSlots;
    // The index's parameters. Those of the text's header are taken from the
    // text; the rest (the removal mode, the leaf filter's L) from here.
    IndexParameters parameters;
    // Every node's kept distances in pre-order.
    std::vector<float> leafDistances;
};

namespace file_detail {

inline std::string generatorText(const std::mt19937& generator) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << generator;
    return out.str();
}

// Reads what generatorText wrote, refusing anything a generator could not
// have written.
inline std::mt19937 generatorFrom(const std::string& text) {
    constexpr std::size_t kWords = std::mt19937::state_size;
    std::vector<std::uint64_t> values;
    const char* p = text.data();
    const char* end = p + text.size();
    for (;;) {
        std::uint64_t v = 0;
        const char* after = file_text::scanUnsigned(p, end, 0xffffffffu, v);
        if (!after) break;
        values.push_back(v);
        p = after;
    }
    if (file_text::skipBlanks(p, end) != end || values.size() != kWords + 1 || values[kWords] > kWords)
        throw std::invalid_argument("Malformed index state: bad random generator state");
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    std::mt19937 generator;
    in >> generator;
    if (!in) throw std::invalid_argument("Malformed index state: bad random generator state");
    return generator;
}

// Whether `kept` could be a kept distance to the pivot of `node`, a node on
// the point's way down: every distance kept was measured on the way there and
// widened the node's bounds on the distances from its pivot to everything
// below it, which never narrow. Unknown (NaN) is always possible. The bounds
// are widened by the filter's own allowance for rounding (a load measures the
// distances afresh, perhaps in the other argument order) and rounded to
// floats as the kept distance was, since rounding keeps order (a distance
// past the largest float is kept as infinity).
inline bool keptWithinBounds(float kept, const GNAT::Node& node) {
    if (std::isnan(kept)) return true;
    const double s = leaf_filter::kRelativeSlack;
    const double a = leaf_filter::kAbsoluteSlack;
    const double low = node.radiusMin - std::fabs(node.radiusMin) * s - a;
    const double high = node.radiusMax + std::fabs(node.radiusMax) * s + a;
    return static_cast<float>(low) <= kept && kept <= static_cast<float>(high);
}

// Whether a point at `depth` below the root, whose way down is `path` (the
// root first), could keep the L distances at `kept`: the i-th is to the pivot
// of the node i above its own, within that node's bounds; past the point's
// depth there is no pivot to keep (the root's is never kept), so those are
// unknown.
inline bool possibleKeptDistances(const float* kept, std::size_t L, std::size_t depth,
                                  const std::vector<const GNAT::Node*>& path) {
    for (std::size_t i = 0; i < L; ++i) {
        if (i >= depth ? !std::isnan(kept[i]) : !keptWithinBounds(kept[i], *path[depth - i])) return false;
    }
    return true;
}

// Hands each node its kept distances, in pre-order. None at all leaves every
// leaf unfiltered, as a snapshot of an index with a leaf out of step has them.
// Distances that no index could have kept (see possibleKeptDistances) are
// refused: a search would trust them to skip points.
inline void restoreLeafDistances(GNAT& index, const std::vector<float>& all) {
    if (all.empty()) return;
    const std::size_t L = index.keptPivotDistances;
    std::size_t at = 0;
    bool fits = L != 0;
    bool possible = true;
    // Each node with its depth (the root at 0); path[depth] is the node on
    // the way down at that depth.
    std::vector<std::pair<GNAT::Node*, std::size_t>> stack;
    std::vector<const GNAT::Node*> path;
    if (index.tree) stack.emplace_back(index.tree, 0);
    while (fits && possible && !stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        path.resize(depth);
        path.push_back(node);
        const std::size_t n = node->points.size() * L;
        if (all.size() - at < n) {
            fits = false;
            break;
        }
        node->leafDistances.assign(all.begin() + static_cast<std::ptrdiff_t>(at),
                                   all.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        for (std::size_t j = 0; possible && j < node->points.size(); ++j)
            possible = possibleKeptDistances(node->leafDistances.data() + j * L, L, depth, path);
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) stack.emplace_back(*it, depth + 1);
    }
    if (!possible) throw std::invalid_argument("Malformed index state: leaf filter distances no index could keep");
    if (!fits || at != all.size()) throw std::invalid_argument("Malformed index state: bad leaf filter distances");
}

}  // namespace file_detail

inline IndexSnapshot takeSnapshot(const NearestNeighborsGNAT<PointPtr>& index) {
    using namespace file_detail;
    IndexSnapshot snapshot;
    StringOut out;
    writeIndex(out, index);
    snapshot.text = out.take();
    snapshot.generator = generatorText(index.pivotSelector.generator);
    std::uint64_t slot = 0;
    index.forEachNode([&](const GNAT::Node& node) {
        if (node.pivotMarked()) snapshot.markedSlots.push_back(slot);
        ++slot;
        for (std::size_t j = 0; j < node.points.size(); ++j) {
            if (index.isMarkedPoint(node, j)) snapshot.markedSlots.push_back(slot);
            ++slot;
        }
    });
    snapshot.parameters = index.parameters();
    bool inStep = true;
    index.forEachNode([&](const GNAT::Node& node) {
        inStep = inStep && (node.points.empty() || index.filters(node));
        snapshot.leafDistances.insert(snapshot.leafDistances.end(), node.leafDistances.begin(),
                                      node.leafDistances.end());
    });
    if (!inStep) snapshot.leafDistances.clear();
    return snapshot;
}

// Replaces the state of `index` (everything but its metric) with the
// snapshot's. A snapshot that no index could have given is refused with
// std::invalid_argument, whatever the reader found wrong in it (a file's
// undefined point number is an out_of_range there). On failure the index is
// left as it was.
inline void restoreSnapshot(NearestNeighborsGNAT<PointPtr>& index, const IndexSnapshot& snapshot) {
    using namespace file_detail;
    if (snapshot.parameters.keptPivotDistances > leaf_filter::kMostKeptDistances)
        throw std::invalid_argument("Malformed index state: pivot_distances past " +
                                    std::to_string(leaf_filter::kMostKeptDistances));
    LineSource in(LineSource::FromText{}, snapshot.text);
    GNAT fresh;
    // Ctrl-C stops the reading and the layout of a large index as it stops a build.
    fresh.checkInterrupt = index.checkInterrupt;
    fresh.pivotSelector.generator = generatorFrom(snapshot.generator);
    fresh.parameters() = snapshot.parameters;
    buildDroppingLargeFailures(fresh, [&] {
        try {
            IndexReader(in, fresh, snapshot.markedSlots).read();
        } catch (const std::out_of_range& e) {
            throw std::invalid_argument(std::string("Malformed index state: ") + e.what());
        }
        // The text names the mode too (when it is on); both must agree, or the
        // marks would be applied under the wrong rules.
        if (fresh.incrementalRemoval != snapshot.parameters.incrementalRemoval)
            throw std::invalid_argument(
                "Malformed index state: the removal mode of the file text and the state differ");
        restoreLeafDistances(fresh, snapshot.leafDistances);
        layOutInLeafOrder(fresh, nullptr);
        fresh.prepareAllLeafWords(index.distanceFunction);
    });
    index.swapState(fresh);
}

}  // namespace nnds
