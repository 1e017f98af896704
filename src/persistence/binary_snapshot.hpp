#pragma once

// The whole state of an index as plain arrays, for copies and pickles: read
// and written at memory speed, where the text snapshot (index_snapshot.hpp)
// formats and parses every number. It holds what the text does (header,
// numbered points, the tree in pre-order) plus what the text snapshot carries
// beside it: the generator, the marked slots, the parameters the file leaves
// out and the kept distances. Restoring measures no distance; the points are
// made in the order of the arrays, which is leaf order, so no layout pass
// follows.
//
// The arrays, all in the writing machine's byte order (the header's first
// word tells it):
//   header       u64: kByteOrderMark, the file header's values in its order,
//                incrementalRemoval, keptPivotDistances
//   numbers      u32 per numbered point, each number once, in leaf order:
//                the points of the tree as the searches read them, then
//                those only the point table holds
//   lengths      u32 per numbered point: its coordinate count
//   coordinates  f64, the points' coordinates one after another
//   nodes        u32 x 4 per node in pre-order: degree, pivot's number,
//                leaf points, children
//   radii        f64 x 2 per node: radiusMin, radiusMax
//   rangeLengths u32 x 2 per node: entries of childRangeMin, childRangeMax
//   ranges       f64, each node's childRangeMin then childRangeMax
//   leafSlots    u32, each node's leaf points by number
//   markedSlots  u64, as in the text snapshot
//   kept         f32, as in the text snapshot

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "persistence/index_snapshot.hpp"

namespace nnds {

// An array of T read from bytes that need not be aligned for T.
template <typename T>
struct RawArray {
    const char* bytes = nullptr;
    std::size_t size = 0;

    RawArray() = default;
    RawArray(const std::vector<T>& v) : bytes(reinterpret_cast<const char*>(v.data())), size(v.size()) {}
    // Refuses a byte count that is no whole number of T.
    static RawArray fromBytes(const char* data, std::size_t length, const char* name) {
        if (length % sizeof(T) != 0)
            throw std::invalid_argument(std::string("Malformed index state: the ") + name +
                                        " array is cut inside a value");
        RawArray a;
        a.bytes = data;
        a.size = length / sizeof(T);
        return a;
    }
    T operator[](std::size_t i) const {
        T v;
        std::memcpy(&v, bytes + i * sizeof(T), sizeof(T));
        return v;
    }
    void copy(std::size_t first, std::size_t n, T* out) const {
        if (n != 0) std::memcpy(out, bytes + first * sizeof(T), n * sizeof(T));
    }
};

struct BinarySnapshot {
    static constexpr std::uint64_t kByteOrderMark = 0x0102030405060708ull;
    static constexpr std::size_t kHeaderWords = 1 + file_text::kHeaderFields + 2;
    static constexpr std::size_t kNodeWords = 4;

    std::vector<std::uint64_t> header;
    std::string generator;
    std::vector<std::uint32_t> numbers;
    std::vector<std::uint32_t> lengths;
    std::vector<double> coordinates;
    std::vector<std::uint32_t> nodes;
    std::vector<double> radii;
    std::vector<std::uint32_t> rangeLengths;
    std::vector<double> ranges;
    std::vector<std::uint32_t> leafSlots;
    std::vector<std::uint64_t> markedSlots;
    std::vector<float> kept;
};

// The arrays a restore reads, wherever they live (a snapshot, the bytes of a
// pickle).
struct BinarySnapshotView {
    RawArray<std::uint64_t> header;
    std::string generator;
    RawArray<std::uint32_t> numbers;
    RawArray<std::uint32_t> lengths;
    RawArray<double> coordinates;
    RawArray<std::uint32_t> nodes;
    RawArray<double> radii;
    RawArray<std::uint32_t> rangeLengths;
    RawArray<double> ranges;
    RawArray<std::uint32_t> leafSlots;
    RawArray<std::uint64_t> markedSlots;
    RawArray<float> kept;

    BinarySnapshotView() = default;
    explicit BinarySnapshotView(const BinarySnapshot& s)
        : header(s.header), generator(s.generator), numbers(s.numbers), lengths(s.lengths),
          coordinates(s.coordinates), nodes(s.nodes), radii(s.radii), rangeLengths(s.rangeLengths),
          ranges(s.ranges), leafSlots(s.leafSlots), markedSlots(s.markedSlots), kept(s.kept) {}
};

namespace file_detail {

// Which numbers are taken already, through a plain array when the numbers
// are dense enough and a set otherwise.
class NumberSet {
public:
    NumberSet(std::uint64_t highest, std::size_t count) : dense_(highest < 2 * std::uint64_t(count) + 1024) {
        if (dense_) taken_.assign(static_cast<std::size_t>(highest) + 1, 0);
    }
    // Takes the number; false when it was taken already.
    bool take(std::uint32_t number) {
        if (!dense_) return sparse_.insert(number).second;
        if (number >= taken_.size() || taken_[number]) return false;
        taken_[number] = 1;
        return true;
    }

private:
    bool dense_;
    std::vector<std::uint8_t> taken_;
    std::unordered_set<std::uint32_t> sparse_;
};

}  // namespace file_detail

// The coordinates the numbered points of `index` hold, which a snapshot's
// coordinate array takes.
inline std::size_t numberedCoordinates(const NearestNeighborsGNAT<PointPtr>& index) {
    std::size_t n = 0;
    for (const auto& entry : index.pointNumbers)
        if (entry.first) n += entry.first->size();
    return n;
}

// The snapshot of `index`, its coordinates written to the `bytes` bytes that
// coordinateBuffer(bytes) hands out (so that a pickle's array is written in
// place; the buffer need not be aligned) instead of into s.coordinates.
template <typename CoordinateBuffer>
BinarySnapshot takeBinarySnapshot(const NearestNeighborsGNAT<PointPtr>& index, CoordinateBuffer&& coordinateBuffer) {
    using namespace file_detail;
    BinarySnapshot s;
    s.header.push_back(BinarySnapshot::kByteOrderMark);
    file_text::forEachHeaderValue(index, [&](int, const auto& member) { s.header.push_back(member); });
    s.header.push_back(index.incrementalRemoval ? 1 : 0);
    s.header.push_back(index.keptPivotDistances);

    const std::size_t coordinates = numberedCoordinates(index);
    std::uint64_t highest = 0;
    for (const auto& entry : index.pointNumbers) highest = std::max<std::uint64_t>(highest, entry.second);
    s.numbers.reserve(index.pointNumbers.size());
    s.lengths.reserve(index.pointNumbers.size());
    char* out = coordinateBuffer(coordinates * sizeof(double));
    NumberSet written(highest, index.pointNumbers.size());
    const auto write = [&](const PointPtr& point, std::uint32_t i) {
        // An empty handle is not stored, as the file reader skips its "null".
        if (!point || !written.take(i)) return;
        const std::size_t n = point->size();
        s.numbers.push_back(i);
        s.lengths.push_back(static_cast<std::uint32_t>(n));
        if (n != 0) std::memcpy(out, point->data(), n * sizeof(double));
        out += n * sizeof(double);
    };

    // One walk in pre-order gives the node records and, in the same pass,
    // the points in leaf order (see forEachSlotInLeafOrder): the root's
    // pivot, then at each node its leaf points and its children's pivots.
    // Each slot's number is read once, from the slot (the table's only while
    // slots may be out of step with it); a child's rides on the stack to its
    // own record.
    const bool fromTable = index.slotNumbersStale();
    bool inStep = true;
    std::uint64_t slot = 0;
    struct Visit {
        const GNAT::Node* node;
        std::uint32_t pivot;
    };
    std::vector<Visit> stack;
    if (index.tree) {
        const std::uint32_t root = index.pivotNumberOf(*index.tree);
        write(index.tree->pivot, root);
        stack.push_back({index.tree, root});
    }
    std::vector<std::uint32_t> childNumbers;
    while (!stack.empty()) {
        const auto [node, pivot] = stack.back();
        stack.pop_back();
        // The points of a node lie anywhere in memory after a bulk build:
        // asking for all of them first lets their misses overlap.
        for (const PointPtr& p : node->points) prefetchPoint(p);
        for (const GNAT::Node* child : node->children) prefetchPoint(child->pivot);
        s.nodes.push_back(node->degree);
        s.nodes.push_back(pivot);
        s.nodes.push_back(static_cast<std::uint32_t>(node->points.size()));
        s.nodes.push_back(static_cast<std::uint32_t>(node->children.size()));
        s.radii.push_back(node->radiusMin);
        s.radii.push_back(node->radiusMax);
        s.rangeLengths.push_back(static_cast<std::uint32_t>(node->childRangeMin.size()));
        s.rangeLengths.push_back(static_cast<std::uint32_t>(node->childRangeMax.size()));
        s.ranges.insert(s.ranges.end(), node->childRangeMin.begin(), node->childRangeMin.end());
        s.ranges.insert(s.ranges.end(), node->childRangeMax.begin(), node->childRangeMax.end());
        if (node->pivotMarked()) s.markedSlots.push_back(slot);
        ++slot;
        const std::size_t held = node->points.size();
        const std::size_t firstSlot = s.leafSlots.size();
        if (fromTable) {
            s.leafSlots.resize(firstSlot + held);
            index.pointNumbers.numbersOf(held, [&](std::size_t j) -> const PointPtr& { return node->points[j]; },
                                         s.leafSlots.data() + firstSlot);
        } else {
            s.leafSlots.insert(s.leafSlots.end(), node->numbers.begin(), node->numbers.end());
        }
        for (std::size_t j = 0; j < held; ++j) {
            write(node->points[j], s.leafSlots[firstSlot + j]);
            if (index.isMarkedPoint(*node, j)) s.markedSlots.push_back(slot);
            ++slot;
        }
        inStep = inStep && (node->points.empty() || index.filters(*node));
        s.kept.insert(s.kept.end(), node->leafDistances.begin(), node->leafDistances.end());
        const std::size_t kids = node->children.size();
        childNumbers.resize(kids);
        for (std::size_t c = 0; c < kids; ++c) childNumbers[c] = index.pivotNumberOf(*node->children[c]);
        for (std::size_t c = 0; c < kids; ++c) write(node->children[c]->pivot, childNumbers[c]);
        for (std::size_t c = kids; c-- > 0;) stack.push_back({node->children[c], childNumbers[c]});
    }
    // Then the points only the table holds.
    if (s.numbers.size() < index.pointNumbers.size())
        for (const auto& [i, point] : entriesInIndexOrder(index)) write(*point, i);
    if (!inStep) s.kept.clear();
    s.generator = generatorText(index.pivotSelector.generator);
    return s;
}

inline BinarySnapshot takeBinarySnapshot(const NearestNeighborsGNAT<PointPtr>& index) {
    std::vector<double> coordinates;
    BinarySnapshot s = takeBinarySnapshot(index, [&](std::size_t bytes) {
        coordinates.resize(bytes / sizeof(double));
        return reinterpret_cast<char*>(coordinates.data());
    });
    s.coordinates = std::move(coordinates);
    return s;
}

namespace file_detail {

// Builds a fresh index from the arrays, checking everything the file reader
// checks of the same structure, and that every count agrees with the length
// of the array it indexes before anything is sized by it.
class BinaryReader {
public:
    BinaryReader(const BinarySnapshotView& state, GNAT& fresh) : s_(state), index_(fresh) {}

    void read() {
        readHeader();
        readTable();
        readShape();
        makePoints();
        buildTree();
        numberPoints();
        markSlots();
        restoreLeafDistances(index_, kept());
        index_.splitOwed = index_.holdsOversizedLeaf();
        // The points were made in leaf order: each leaf's lie side by side.
        index_.findLeafRuns();
    }

private:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    [[noreturn]] static void bad(const std::string& what) {
        throw std::invalid_argument("Malformed index state: " + what);
    }

    void oneMore() {
        if (++steps_ % GNAT::kPointsPerInterruptCheck == 0) index_.checkInterrupt();
    }

    void readHeader() {
        if (s_.header.size != BinarySnapshot::kHeaderWords) bad("the header has the wrong length");
        if (s_.header[0] != BinarySnapshot::kByteOrderMark) bad("written in another byte order");
        std::size_t k = 1;
        bool fits = true;
        file_text::forEachHeaderValue(index_, [&](int, auto& member) {
            using M = std::decay_t<decltype(member)>;
            const std::uint64_t v = s_.header[k++];
            fits = fits && v <= std::numeric_limits<M>::max();
            member = static_cast<M>(v);
        });
        if (!fits) bad("a header value is out of range");
        const std::uint64_t incremental = s_.header[k++];
        const std::uint64_t kept = s_.header[k++];
        if (incremental > 1) bad("bad removal mode");
        if (kept > leaf_filter::kMostKeptDistances)
            bad("pivot_distances past " + std::to_string(leaf_filter::kMostKeptDistances));
        if (index_.degree == 0) bad("degree must be at least 1");
        index_.incrementalRemoval = incremental == 1;
        index_.keptPivotDistances = static_cast<std::uint32_t>(kept);
        index_.rebalancing = index_.rebuildSize != GNAT::kNoGrowthRebuild;
    }

    // Each number names one point; the lengths cover the coordinates
    // exactly. Numbers are found through a plain array when they are dense
    // enough, otherwise through a map.
    void readTable() {
        const std::size_t n = s_.numbers.size;
        if (s_.lengths.size != n) bad("the numbers and lengths of the points differ in count");
        starts_.resize(n);
        std::uint64_t at = 0;
        std::uint32_t highest = 0;
        for (std::size_t t = 0; t < n; ++t) {
            highest = std::max(highest, s_.numbers[t]);
            const std::uint64_t length = s_.lengths[t];
            if (length > Point::mostCoordinates()) bad("a point is longer than any point can be");
            starts_[t] = at;
            at += length;
            if (at > s_.coordinates.size) bad("the points' lengths run past their coordinates");
        }
        if (at != s_.coordinates.size) bad("the points' lengths do not cover their coordinates");
        if (n > 0 && index_.nextDataIndex <= kMax32 && highest >= index_.nextDataIndex)
            bad("nextDataIndex " + std::to_string(index_.nextDataIndex) + " is not above the point index " +
                std::to_string(highest));
        dense_ = n == 0 || highest < 2 * std::uint64_t(n) + 1024;
        bool distinct = true;
        if (dense_) {
            denseEntry_.assign(n == 0 ? 0 : static_cast<std::size_t>(highest) + 1, kNone);
            for (std::size_t t = 0; t < n && distinct; ++t) {
                std::uint32_t& e = denseEntry_[s_.numbers[t]];
                distinct = e == kNone;
                e = static_cast<std::uint32_t>(t);
            }
        } else {
            sparseEntry_.reserve(n);
            for (std::size_t t = 0; t < n && distinct; ++t)
                distinct = sparseEntry_.emplace(s_.numbers[t], static_cast<std::uint32_t>(t)).second;
        }
        if (!distinct) bad("a point number is given twice");
    }

    // The table entry of a point number, which must have one.
    std::uint32_t entry(std::uint32_t number) const {
        if (dense_) {
            if (number < denseEntry_.size() && denseEntry_[number] != kNone) return denseEntry_[number];
        } else if (const auto it = sparseEntry_.find(number); it != sparseEntry_.end()) {
            return it->second;
        }
        bad("the tree names point " + std::to_string(number) + ", which is not numbered");
    }

    // The tree's shape from the child counts in pre-order: where each node's
    // children, leaf points and range entries start. The counts must add up
    // to exactly the nodes given, and each node must be one the tree code can
    // work on.
    void readShape() {
        if (s_.nodes.size % BinarySnapshot::kNodeWords != 0) bad("the nodes array is cut inside a node");
        const std::size_t count = s_.nodes.size / BinarySnapshot::kNodeWords;
        if (s_.radii.size != 2 * count) bad("the radii do not match the nodes");
        if (s_.rangeLengths.size != 2 * count) bad("the range lengths do not match the nodes");
        childStart_.assign(count, 0);
        pointStart_.assign(count, 0);
        rangeStart_.assign(count, 0);
        siblings_.assign(count, 0);
        children_.assign(count == 0 ? 0 : count - 1, 0);
        struct Open {
            std::uint32_t node;
            std::uint32_t left;
            std::size_t next;
        };
        std::vector<Open> stack;
        std::uint64_t points = 0;
        std::uint64_t ranges = 0;
        std::size_t childCursor = 0;
        for (std::size_t k = 0; k < count; ++k) {
            oneMore();
            while (!stack.empty() && stack.back().left == 0) stack.pop_back();
            if (k > 0) {
                if (stack.empty()) bad("the child counts do not add up to the nodes");
                Open& parent = stack.back();
                --parent.left;
                children_[parent.next++] = static_cast<std::uint32_t>(k);
                siblings_[k] = node(parent.node, 3);
            }
            const std::uint32_t held = node(k, 2);
            const std::uint32_t kids = node(k, 3);
            pointStart_[k] = points;
            points += held;
            if (points > s_.leafSlots.size) bad("the leaf points run past their array");
            rangeStart_[k] = ranges;
            const std::uint32_t lowLength = s_.rangeLengths[2 * k];
            const std::uint32_t highLength = s_.rangeLengths[2 * k + 1];
            if (lowLength < siblings_[k] || highLength < siblings_[k])
                bad("a node's range lists are shorter than its siblings");
            ranges += std::uint64_t(lowLength) + highLength;
            if (ranges > s_.ranges.size) bad("the range lists run past their array");
            if (kids > 0) {
                if (held > 0) bad("a node with children holds points");
                if (kids != node(k, 0)) bad("a node's children do not match its degree");
                if (kids > count - 1 - childCursor) bad("the child counts do not add up to the nodes");
                childStart_[k] = childCursor;
                stack.push_back({static_cast<std::uint32_t>(k), kids, childCursor});
                childCursor += kids;
            }
        }
        while (!stack.empty() && stack.back().left == 0) stack.pop_back();
        if (!stack.empty() || childCursor != children_.size()) bad("the child counts do not add up to the nodes");
        if (points != s_.leafSlots.size) bad("the leaf points do not match the nodes");
        if (ranges != s_.ranges.size) bad("the range lists do not match the nodes");
    }

    std::uint32_t node(std::size_t k, std::size_t word) const {
        return s_.nodes[k * BinarySnapshot::kNodeWords + word];
    }

    // The points in the order of the arrays, which the writer gives in leaf
    // order, so that the coordinates are read and written front to back.
    void makePoints() {
        const std::size_t n = s_.numbers.size;
        points_.resize(n);
        // Under incremental removal points leave one at a time: each gets a
        // block of its own, which its removal gives back.
        PointBatch made(index_.incrementalRemoval ? 0 : n);
        for (std::size_t t = 0; t < n; ++t) {
            oneMore();
            points_[t] = made.makeFromBytes(s_.coordinates.bytes + starts_[t] * sizeof(double), s_.lengths[t]);
        }
    }

    void setRecord(GNAT::Node& out, std::size_t k) {
        out.degree = node(k, 0);
        out.radiusMin = s_.radii[2 * k];
        out.radiusMax = s_.radii[2 * k + 1];
        const std::size_t low = s_.rangeLengths[2 * k];
        const std::size_t high = s_.rangeLengths[2 * k + 1];
        out.childRangeMin = index_.rangePool.allocate(low, 0.0);
        s_.ranges.copy(rangeStart_[k], low, out.childRangeMin.begin());
        out.childRangeMax = index_.rangePool.allocate(high, 0.0);
        s_.ranges.copy(rangeStart_[k] + low, high, out.childRangeMax.begin());
        out.pivot = points_[entry(node(k, 1))];
        out.pivotNumber = node(k, 1);
        const std::uint32_t held = node(k, 2);
        out.points.reserve(held);
        out.numbers.resize(held);
        s_.leafSlots.copy(pointStart_[k], held, out.numbers.data());
        for (std::uint32_t j = 0; j < held; ++j) out.points.push_back(points_[entry(out.numbers[j])]);
        stored_ += 1 + held;
    }

    // The nodes in pre-order, each node's children side by side in the pool
    // as the file reader makes them.
    void buildTree() {
        const std::size_t count = childStart_.size();
        if (count == 0) return;
        std::vector<GNAT::Node*> made(count, nullptr);
        index_.tree = made[0] = index_.newNode(0, PointPtr(), 0);
        for (std::size_t k = 0; k < count; ++k) {
            oneMore();
            GNAT::Node& out = *made[k];
            setRecord(out, k);
            const std::uint32_t kids = node(k, 3);
            if (kids == 0) continue;
            GNAT::Node* first = index_.newNodes(kids, 0, [](std::size_t) { return PointPtr(); });
            out.children = index_.newChildList(kids);
            for (std::uint32_t c = 0; c < kids; ++c) {
                out.children[c] = first + c;
                made[children_[childStart_[k] + c]] = first + c;
            }
        }
    }

    void numberPoints() {
        const std::size_t n = s_.numbers.size;
        // The numbers were checked distinct, and the points are new.
        index_.pointNumbers.assignDistinct(
            n, [&](std::size_t t) -> const PointPtr& { return points_[t]; },
            [&](std::size_t t) { return s_.numbers[t]; });
        std::vector<PointPtr>().swap(points_);
    }

    // The marked slots must be distinct entries of the tree, of the kind the
    // removal mode marks (markedEntries), and leave the header's size of
    // live entries.
    void markSlots() {
        const std::uint64_t size = index_.size_;
        if (!index_.tree && size > 0) bad("size is " + std::to_string(size) + " but the state holds no tree");
        std::vector<const PointPtr*> chosen;
        if (s_.markedSlots.size != 0)
            chosen = markedEntries(index_, s_.markedSlots.size, [&](std::size_t m) { return s_.markedSlots[m]; });
        if (size != stored_ - chosen.size())
            bad("size is " + std::to_string(size) + " but the tree holds " + std::to_string(stored_ - chosen.size()) +
                " live entries");
        if (!chosen.empty()) index_.markRemovedSlots(chosen);
    }

    std::vector<float> kept() const {
        std::vector<float> all(s_.kept.size);
        s_.kept.copy(0, all.size(), all.data());
        return all;
    }

    static constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

    const BinarySnapshotView& s_;
    GNAT& index_;
    std::vector<std::uint64_t> starts_;
    bool dense_ = true;
    std::vector<std::uint32_t> denseEntry_;
    std::unordered_map<std::uint32_t, std::uint32_t> sparseEntry_;
    // Per node in pre-order: where its children (in children_), leaf points
    // (in leafSlots) and range entries start, and its parent's child count.
    std::vector<std::size_t> childStart_;
    std::vector<std::uint64_t> pointStart_;
    std::vector<std::uint64_t> rangeStart_;
    std::vector<std::uint32_t> siblings_;
    std::vector<std::uint32_t> children_;
    std::vector<PointPtr> points_;
    std::uint64_t stored_ = 0;
    std::size_t steps_ = 0;
};

}  // namespace file_detail

// Replaces the state of `index` (everything but its metric) with the
// snapshot's; std::invalid_argument for a snapshot no index could have
// given. On failure the index is left as it was.
inline void restoreBinarySnapshot(NearestNeighborsGNAT<PointPtr>& index, const BinarySnapshotView& snapshot) {
    using namespace file_detail;
    GNAT fresh;
    fresh.checkInterrupt = index.checkInterrupt;
    fresh.pivotSelector.generator = generatorFrom(snapshot.generator);
    buildDroppingLargeFailures(fresh, [&] {
        BinaryReader(snapshot, fresh).read();
        fresh.prepareAllLeafWords(index.distanceFunction);
    });
    index.swapState(fresh);
}

}  // namespace nnds
