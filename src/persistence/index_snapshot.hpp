#pragma once

// The whole state of an index in memory, for copies and pickles: the text of
// the index file (lossless, so the copy holds the same doubles), plus what
// the file leaves to the loading index: the random generator, the removed
// marks by slot position, which restore without the searches a load makes,
// the parameters the file does not carry, and the leaf filter's kept
// distances. Restoring measures no distance.

#include <cstdint>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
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

// Hands each node its kept distances, in pre-order. None at all leaves every
// leaf unfiltered, as a snapshot of an index with a leaf out of step has them.
inline void restoreLeafDistances(GNAT& index, const std::vector<float>& all) {
    if (all.empty()) return;
    const std::size_t L = index.keptPivotDistances;
    std::size_t at = 0;
    bool fits = L != 0;
    std::vector<GNAT::Node*> stack;
    if (index.tree) stack.push_back(index.tree);
    while (fits && !stack.empty()) {
        GNAT::Node* node = stack.back();
        stack.pop_back();
        const std::size_t n = node->points.size() * L;
        if (all.size() - at < n) {
            fits = false;
            break;
        }
        node->leafDistances.assign(all.begin() + static_cast<std::ptrdiff_t>(at),
                                   all.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) stack.push_back(*it);
    }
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
        if (index.isMarkedRemoved(&node.pivot)) snapshot.markedSlots.push_back(slot);
        ++slot;
        for (const PointPtr& p : node.points) {
            if (index.isMarkedRemoved(&p)) snapshot.markedSlots.push_back(slot);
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
    });
    index.swapState(fresh);
}

}  // namespace nnds
