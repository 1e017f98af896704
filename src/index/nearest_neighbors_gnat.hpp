#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "background_release.hpp"
#include "entry_locator.hpp"
#include "greedy_k_centers.hpp"
#include "index_parameters.hpp"
#include "leaf_filter.hpp"
#include "leaf_words.hpp"
#include "metrics/compiled_metric.hpp"
#include "metrics/levenshtein.hpp"
#include "leaf_run.hpp"
#include "nearest_neighbors.hpp"
#include "node_pool.hpp"
#include "point_table.hpp"

namespace nnds {

// Metric nearest-neighbour index kept as a Geometric Near-neighbor Access Tree.
//
// Every node has a pivot; leaves also hold a bounded list of points. Each
// child keeps bounds on the distances from its pivot to everything stored
// below it (radiusMin/radiusMax) and to everything below each of its siblings
// (childRangeMin/childRangeMax), so that searches can skip whole subtrees.
//
// With keptPivotDistances = L > 0, each leaf point also keeps its distances
// to the pivots of up to L nodes on its path (leaf_filter.hpp), which lets a
// search skip points without measuring them.
//
// Removal has two modes. By default it is lazy: the slot of a removed entry is
// marked and skipped until the next rebuild, which a removed pivot or a full
// cache of marks brings at once. Under incremental removal a removed leaf
// entry leaves its leaf, and a removed pivot stays as a routing point (marked,
// measured, never an answer) until routing points pass their share of nodes.
// Walks over the tree never recurse, since many identical points make chains
// of single-child nodes as long as the data.
//
// How the structures relate: the tree owns the stored handles (pivots and
// leaf points); its nodes, range tables and child lists live in pools that a
// rebuild or clear empties at once (node_pool.hpp), and nothing placed there
// moves; `removed` marks slots of the tree, and each node repeats its own
// marks (a flag for its pivot, a byte a point) so that searches read them
// where they read the node instead of looking slots up; each slot carries
// its point's number beside it (a node's pivotNumber and numbers), which
// answers, files and copies read; the point table numbers every handle ever
// stored (under incremental removal, only live ones), by number, and by
// handle once something asks; the locator maps a handle to the node holding
// it (incremental removal only);
// the generator draws the first centre of every split.
//
// The members are public so that the file reader and writer, the Python
// binding and the tests can work on them directly. The parameters and the
// counters are its two bases, so that each is one struct with one list of
// fields (index_parameters.hpp) while every member keeps its plain name
// (index.degree, index.offset) and the searches read them directly.
template <typename T>
class NearestNeighborsGNAT : public NearestNeighbors<T>, public IndexParameters, public IndexCounters {
public:
    using typename NearestNeighbors<T>::DistanceFn;
    using NearestNeighbors<T>::distanceFunction;

    class Node;

    // rebuildSize without rebalancing: a size no index reaches. Growth
    // rebuilds double rebuildSize, which never makes it this value, so it
    // tells a file's readers whether the index rebalances.
    static constexpr std::size_t kNoGrowthRebuild = std::numeric_limits<std::size_t>::max();

    NearestNeighborsGNAT(unsigned int degree = 8, unsigned int minDegree = 4,
                         unsigned int maxDegree = 12, unsigned int maxNumPtsPerLeaf = 50,
                         unsigned int removedCacheSize = 500, bool rebalancing = false,
                         bool incrementalRemoval = false, unsigned int pivotDistances = 0)
        : IndexParameters{degree,
                          std::min(minDegree, degree),
                          std::max(maxDegree, degree),
                          maxNumPtsPerLeaf,
                          removedCacheSize,
                          rebalancing,
                          incrementalRemoval,
                          pivotDistances} {
        // A split asks for `degree` centres; zero would leave a leaf that can never split.
        if (degree == 0) throw std::invalid_argument("degree must be at least 1");
        if (pivotDistances > leaf_filter::kMostKeptDistances)
            throw std::invalid_argument("pivot_distances must be at most " +
                                        std::to_string(leaf_filter::kMostKeptDistances) + ", got " +
                                        std::to_string(pivotDistances) + ".");
        rebuildSize = rebalancing ? growthThreshold() : kNoGrowthRebuild;
    }

    ~NearestNeighborsGNAT() override = default;

    NearestNeighborsGNAT(const NearestNeighborsGNAT&) = delete;
    NearestNeighborsGNAT& operator=(const NearestNeighborsGNAT&) = delete;

    void setDistanceFunction(const DistanceFn& f) override {
        NearestNeighbors<T>::setDistanceFunction(f);
        DistanceFn tmp(f);
        pivotSelector.distanceFunction.swap(tmp);
        if (tree) rebuild();
    }

    void clear() override {
        clearTree();
        // Under incremental removal the table holds only what the tree holds,
        // so that churn cannot grow it without bound.
        if (incrementalRemoval) pointNumbers.clear();
        reusedNumbers = false;
    }

    std::size_t size() const override { return size_; }

    // Live entries in pre-order: pivot, then points, then each child's subtree.
    void list(std::vector<T>& out) const override { listNumbered(out, nullptr); }
    // The same, with each entry's number in numbers, when given.
    void listNumbered(std::vector<T>& out, std::vector<std::uint32_t>* numbers) const {
        out.clear();
        out.reserve(size_);
        if (numbers) {
            numbers->clear();
            numbers->reserve(size_);
        }
        forEachNode([&](const Node& node) {
            if (!node.pivotMarked()) {
                out.push_back(node.pivot);
                if (numbers) numbers->push_back(currentNumber(node.pivot, node.pivotNumber));
            }
            for (std::size_t j = 0; j < node.points.size(); ++j) {
                if (isMarkedPoint(node, j)) continue;
                out.push_back(node.points[j]);
                if (numbers) numbers->push_back(currentNumber(node.points[j], node.numbers[j]));
            }
        });
    }

    // The number of node's pivot and of its j-th point: the one its slot
    // carries, unless the table has renumbered stored handles since (see
    // slotNumbersStale), when the table's is the answer, as it always was.
    std::uint32_t pivotNumberOf(const Node& node) const {
        return slotNumbersStale() ? pointNumbers.numberOf(node.pivot) : node.pivotNumber;
    }
    std::uint32_t pointNumberOf(const Node& node, std::size_t j) const {
        return slotNumbersStale() ? pointNumbers.numberOf(node.points[j]) : node.numbers[j];
    }
    // For carrying a slot's number into a rebuilt tree: the table's when it
    // has one, otherwise the one carried (a handle whose number went to
    // another point keeps answering as it did, by failing to be named).
    std::uint32_t currentNumber(const T& handle, std::uint32_t carried) const {
        if (!slotNumbersStale()) return carried;
        const unsigned int* n = pointNumbers.find(handle);
        return n == nullptr ? carried : *n;
    }
    // Whether slots may carry numbers the table no longer pairs with their
    // handles: a handle stored again took a new number (until the next
    // rebuild renumbers the slots), or a number was given to a new point
    // while an older one still held it (past 2^32 numbers; for good).
    bool slotNumbersStale() const { return reboundHandles || reusedNumbers; }
    bool reboundHandles = false;
    bool reusedNumbers = false;

    void setSeed(std::uint32_t seed) { pivotSelector.setSeed(seed); }

    void add(const T& p) override;
    void add(const std::vector<T>& v) override;
    // add for points made just now, which no index or table holds yet (each
    // of a batch its own): numbering them looks for no earlier number of
    // theirs, so the table needs no way from points to numbers.
    void addNew(const T& p) {
        const NewPoints scope(*this);
        add(p);
    }
    void addNew(const std::vector<T>& v) {
        const NewPoints scope(*this);
        add(v);
    }
    bool remove(const T& p) override;
    T nearest(const T& q) const override;
    // The nearest, and its number in *number.
    T nearest(const T& q, std::uint32_t* number) const;
    void nearestK(const T& q, std::size_t k, std::vector<T>& out) const override;
    void nearestR(const T& q, double radius, std::vector<T>& out) const override;
    // The same searches, also giving each answer's distance from the query as
    // the metric returned it, in the order of out.
    void nearestK(const T& q, std::size_t k, std::vector<T>& out, std::vector<double>& distances) const;
    void nearestR(const T& q, double radius, std::vector<T>& out, std::vector<double>& distances) const;

    // What a search changes outside its own state: the metric it calls (a
    // kernel may keep scratch state) and the rotating start of child visits,
    // which every expanded node advances. The index's own searches use its
    // metric and `offset`; searches run side by side on one index each bring
    // a Searcher of their own, and then nothing of the index is written.
    struct Searcher {
        DistanceFn distance;
        std::size_t start = 0;
    };
    void nearestK(const T& q, std::size_t k, std::vector<T>& out, std::vector<double>& distances,
                  Searcher& searcher) const;
    void nearestR(const T& q, double radius, std::vector<T>& out, std::vector<double>& distances,
                  Searcher& searcher) const;
    // Where an answer's number is wanted, it comes from the slot found, in
    // numbers (in the order of out).
    struct Answers {
        std::vector<T>& points;
        std::vector<double>* distances = nullptr;
        std::vector<std::uint32_t>* numbers = nullptr;
    };
    void nearestK(const T& q, std::size_t k, Answers out) const {
        collectNearestK(q, k, out, distanceFunction, offset);
    }
    void nearestR(const T& q, double radius, Answers out) const {
        collectNearestR(q, radius, out, distanceFunction, offset);
    }
    void nearestK(const T& q, std::size_t k, Answers out, Searcher& searcher) const {
        collectNearestK(q, k, out, searcher.distance, searcher.start);
    }
    void nearestR(const T& q, double radius, Answers out, Searcher& searcher) const {
        collectNearestR(q, radius, out, searcher.distance, searcher.start);
    }
    bool holdsLiveEntry(const T& p) const;

    bool isMarkedRemoved(const T* slot) const {
        return !removed.empty() && removed.find(slot) != removed.end();
    }
    // Whether node's j-th point is marked: read beside the points in a node
    // that holds marked points, so that no search looks a slot up in the set.
    bool isMarkedPoint(const Node& node, std::size_t j) const {
        return node.holdsMarkedPoints() && node.pointMarks[j] != 0;
    }
    // Marks the entry in slot, node's pivot or one of its points, removed.
    void markSlot(Node& node, const T* slot) {
        removed.insert(slot);
        if (slot == &node.pivot) {
            node.marks |= Node::kPivotMark;
            return;
        }
        if (node.pointMarks.empty()) node.pointMarks.assign(node.points.size(), 0);
        node.pointMarks[static_cast<std::size_t>(slot - node.points.data())] = 1;
        ++node.marks;
    }
    // Sets every node's marks from the set of marked slots.
    void recountMarks();
    // Finds every leaf's run of points side by side afresh, once the points
    // have the addresses they keep (after a load, a restore, a layout).
    void findLeafRuns() {
        if (!tree) return;
        std::vector<Node*> stack{tree};
        while (!stack.empty()) {
            Node* node = stack.back();
            stack.pop_back();
            node->run = findLeafRun(node->points);
            for (Node* child : node->children) stack.push_back(child);
        }
    }

    // Visits every node in pre-order (a node before its children, children in
    // order) without recursion.
    template <typename Visit>
    void forEachNode(Visit&& visit) const {
        if (!tree) return;
        std::vector<const Node*> stack{tree};
        while (!stack.empty()) {
            const Node* node = stack.back();
            stack.pop_back();
            visit(*node);
            for (auto it = node->children.rbegin(); it != node->children.rend(); ++it)
                stack.push_back(*it);
        }
    }

    void rebuild();
    void buildFrom(const std::vector<T>& v, const std::vector<std::uint32_t>& numbers);
    void settleOwedSplits();
    // Whether some leaf holds more entries than it may before splitting: only
    // after a split that failed, or in a file written after one.
    bool holdsOversizedLeaf() const;

    template <typename Points>
    std::size_t remarkRemoved(const Points& points);
    void markRemovedSlots(const std::vector<const T*>& slots);

    // Pivots and leaf points, marked ones included.
    std::size_t storedEntries() const {
        std::size_t n = 0;
        forEachNode([&](const Node& node) { n += 1 + node.points.size(); });
        return n;
    }

    // Exchanges the whole state except the metric: parameters, counters, the
    // random generator, the point table, the tree and its removed marks. A
    // load or a restored copy is built aside and swapped in whole, so a
    // failure leaves the index as it was. Cannot throw.
    void swapState(NearestNeighborsGNAT& other) noexcept {
        using std::swap;
        // A load brings the loading index's own values of the parameters the
        // file does not carry, so those are no change there; a restored copy
        // brings the original's.
        swap(parameters(), other.parameters());
        swap(counters(), other.counters());
        pointNumbers.swap(other.pointNumbers);
        swap(tree, other.tree);
        nodePool.swap(other.nodePool);
        rangePool.swap(other.rangePool);
        childPool.swap(other.childPool);
        swap(pivotSelector.generator, other.pivotSelector.generator);
        removed.swap(other.removed);
        // The locator names the nodes of the tree it came with.
        locator.swap(other.locator);
        swap(locatorBuilt, other.locatorBuilt);
        swap(splitOwed, other.splitOwed);
        swap(reboundHandles, other.reboundHandles);
        swap(reusedNumbers, other.reusedNumbers);
    }

    // Exchanges the metrics, which swapState leaves in place.
    void swapMetric(NearestNeighborsGNAT& other) noexcept {
        distanceFunction.swap(other.distanceFunction);
        pivotSelector.distanceFunction.swap(other.pivotSelector.distanceFunction);
    }

    IndexParameters& parameters() { return *this; }
    const IndexParameters& parameters() const { return *this; }
    IndexCounters& counters() { return *this; }
    const IndexCounters& counters() const { return *this; }

    PointTable<T> pointNumbers;
    // The nodes, their range tables and their child lists live in these
    // pools, which the tree's root names and clearTree empties.
    NodePool<Node> nodePool;
    ArrayPool<double> rangePool;
    ArrayPool<Node*> childPool;
    Node* tree = nullptr;
    GreedyKCenters<T> pivotSelector;
    std::unordered_set<const T*> removed;
    // Incremental removal finds an entry by identity, through the node that
    // holds it: one pair per live entry. Built on the first removal after the
    // tree was (re)made, kept up to date by adds and splits from then on.
    EntryLocator<T, Node*> locator;
    bool locatorBuilt = false;

    // Measures the kept distances of every leaf point afresh, as a load must:
    // min(depth, L) calls a point, in pre-order. Without a metric the leaves
    // stay unfiltered until the next rebuild.
    void measureLeafDistances();
    // Whether node's kept distances are in step with its points; a leaf out
    // of step (loaded without a metric) is searched unfiltered.
    bool filters(const Node& node) const {
        return keptPivotDistances != 0 && node.leafDistances.size() == node.points.size() * keptPivotDistances;
    }
    // Under the ready-made levenshtein metric every leaf keeps its words
    // prepared (leaf_words.hpp), made and changed where its points change
    // and never by a search; a leaf without them is measured as before.
    bool keepsLeafWords() const { return keepsLeafWordsUnder(distanceFunction); }
    static bool keepsLeafWordsUnder(const DistanceFn& metric) {
        if constexpr (std::is_same_v<T, PointPtr>) {
            return metric.template target<metrics::CompiledDistance<metrics::Levenshtein>>() != nullptr;
        } else {
            return false;
        }
    }
    // Prepares leaf's words afresh, or drops them (another metric, no
    // points, or words the table cannot take).
    void prepareLeafWords(Node& leaf) const { prepareLeafWords(leaf, keepsLeafWords()); }
    static void prepareLeafWords(Node& leaf, bool keep) {
        if constexpr (std::is_same_v<T, PointPtr>) {
            leaf.words = keep && !leaf.points.empty() ? LeafWords::of(leaf.points) : nullptr;
        }
    }
    // Every leaf's, for the index's metric or, for a tree built aside (a
    // restored copy), the metric of the index it is to join; calling
    // checkInterrupt every so many points, as the other long loops of a
    // load do.
    void prepareAllLeafWords() { prepareAllLeafWords(distanceFunction); }
    void prepareAllLeafWords(const DistanceFn& metric) {
        const bool keep = keepsLeafWordsUnder(metric);
        if (!tree) return;
        std::size_t since = 0;
        std::vector<Node*> stack{tree};
        while (!stack.empty()) {
            Node* node = stack.back();
            stack.pop_back();
            if (node->children.empty()) {
                since += node->points.size();
                if (keep && since >= kPointsPerInterruptCheck) {
                    since = 0;
                    checkInterrupt();
                }
                prepareLeafWords(*node, keep);
            }
            for (Node* child : node->children) stack.push_back(child);
        }
    }
    // The memory the leaves' prepared words take.
    std::size_t leafWordsBytes() const {
        std::size_t bytes = 0;
        forEachNode([&](const Node& node) {
            if (node.words) bytes += node.words->bytes();
        });
        return bytes;
    }

    // A split failed (a metric error or an interrupt) and left a leaf over its
    // size, which every search that reaches it measures whole. The next
    // insertion splits it first (settleOwedSplits), and so does rebuild. Not
    // part of the index file: a load looks for such leaves itself.
    bool splitOwed = false;

    // Routing-only pivots above this share of the nodes rebuild the tree:
    // each one costs a distance call in every search that reaches its node
    // without ever being an answer.
    static constexpr std::size_t kRoutingShareDivisor = 4;

    // Called every kPointsPerInterruptCheck steps of the long loops that make
    // no distance call (numbering a bulk batch; reading a file or a copy, and
    // laying it out, on the fresh index that takes it), so that an interrupt can
    // stop them as the metric's own check stops the rest: it returns, or
    // throws what the operation should end with.
    void (*checkInterrupt)() = [] {};
    static constexpr std::size_t kPointsPerInterruptCheck = 4096;

private:
    struct SearchK;
    struct SearchR;

    // degree x maxNumPtsPerLeaf, wrapping in 32 bits.
    std::size_t growthThreshold() const {
        return static_cast<std::uint32_t>(degree * maxNumPtsPerLeaf);
    }

public:
    // A node of `degree` children's range entries, in the pool; with room for
    // capacity + 1 points unless capacity is negative. Degrees and capacities
    // are signed 32-bit counts: values past 2^31 - 1 cannot size an array
    // and are refused.
    Node* newNode(int degree, T pivot, std::uint32_t pivotNumber, int capacity = -1) {
        const std::size_t room = capacity >= 0 ? Node::roomFor(capacity) : 0;
        Node* node = newNodes(1, degree, [&](std::size_t) { return pivot; });
        node->pivotNumber = pivotNumber;
        try {
            node->points.reserve(room);
            node->numbers.reserve(room);
        } catch (...) {
            abandon(node, 1);
            throw;
        }
        return node;
    }
    // n nodes side by side (the children of one split), the i-th pivoted on
    // pivotOf(i), each with `degree` range entries.
    template <typename PivotOf>
    Node* newNodes(std::size_t n, int degree, PivotOf&& pivotOf) {
        if (degree < 0) throw std::length_error("vector");
        Node* nodes = nodePool.make(n, [&](void* at, std::size_t i) { new (at) Node(degree, pivotOf(i)); });
        try {
            for (std::size_t i = 0; i < n; ++i) setRanges(nodes[i], static_cast<std::size_t>(degree));
        } catch (...) {
            abandon(nodes, n);
            throw;
        }
        return nodes;
    }
    // Nodes made for a tree that failed to take them stay in the pool until
    // the next clear, holding no point: a point's holders are its users.
    static void abandon(Node* nodes, std::size_t n) noexcept {
        for (std::size_t i = 0; i < n; ++i) {
            nodes[i].pivot = T();
            std::vector<T>().swap(nodes[i].points);
            std::vector<std::uint32_t>().swap(nodes[i].numbers);
            nodes[i].run.drop();
        }
    }
    // Gives node range tables of `count` entries, empty ranges.
    void setRanges(Node& node, std::size_t count) {
        node.childRangeMin = rangePool.allocate(count, std::numeric_limits<double>::infinity());
        node.childRangeMax = rangePool.allocate(count, -std::numeric_limits<double>::infinity());
    }
    // A list of n children, to be filled.
    PooledRun<Node*> newChildList(std::size_t n) { return childPool.allocate(n, nullptr); }

private:
    // Empties the tree, the marks and the growth threshold; the point table stays.
    void clearTree() {
        // Also what a failed split or bulk store left unreachable.
        tree = nullptr;
        nodePool.clear();
        rangePool.clear();
        childPool.clear();
        size_ = 0;
        splitOwed = false;
        if (!removed.empty()) removed.clear();
        if (rebalancing) rebuildSize = growthThreshold();
        forgetLocator();
        reboundHandles = false;
    }

    // The number the next point stored receives, which its slot carries
    // from the moment it is stored.
    std::uint32_t upcomingNumber() const { return static_cast<std::uint32_t>(nextDataIndex); }

    void assignNextIndex(const T& p) {
        noteRebinding(addingNew_ ? pointNumbers.assignNew(p, upcomingNumber()) : pointNumbers.assign(p, upcomingNumber()));
        ++nextDataIndex;
    }
    // Marks the points being added as new for as long as it lives.
    struct NewPoints {
        explicit NewPoints(NearestNeighborsGNAT& index) : index(index) { index.addingNew_ = true; }
        ~NewPoints() { index.addingNew_ = false; }
        NearestNeighborsGNAT& index;
    };
    bool addingNew_ = false;
    // A handle numbered before, whose slots may carry its old number, or a
    // number taken from a point whose slots still carry it: the slots are
    // then out of step with the table.
    void noteRebinding(typename PointTable<T>::Displaced displaced) {
        if (!tree) return;
        if (displaced.number) reboundHandles = true;
        if (displaced.point) reusedNumbers = true;
        // Answers then look handles up, possibly on several threads at once.
        if (slotNumbersStale()) pointNumbers.ensureIndexed();
    }

    // Runs a step that follows the storing of new entries and numbers them
    // whether or not the step succeeds: a stored point always has a number,
    // otherwise every query returning it would fail to name it.
    template <typename Step, typename Number>
    static void thenNumber(Step&& step, Number&& number) {
        try {
            step();
        } catch (...) {
            number();
            throw;
        }
        number();
    }

    bool needsSplit(const Node& node) const {
        const auto c = static_cast<std::uint32_t>(node.points.size());
        return c > maxNumPtsPerLeaf && c > node.degree;
    }

    Node* routeToLeaf(const T& p, float* kept);
    void appendToLeaf(Node& leaf, const T& p, std::uint32_t number, const float* kept);
    void growLeaf(Node& leaf);
    void settleLeaf(Node& leaf);
    void splitInPlace(Node& leaf);
    void splitNode(Node& node);
    void splitLeaf(Node& node);
    void storeAsRoot(const std::vector<T>& v, const std::vector<std::uint32_t>& numbers);
    void splitRootIfNeeded();
    void numberBatch(const std::vector<T>& v, std::vector<std::uint32_t>& numbers);
    void unnumberBatch(const std::vector<T>& v, const std::vector<std::uint32_t>& numbers, std::size_t count);
    bool nearestKSearch(const T& q, SearchK& search) const;
    void collectNearestK(const T& q, std::size_t k, Answers out, const DistanceFn& distance,
                         std::size_t& start) const;
    void collectNearestR(const T& q, double radius, Answers out, const DistanceFn& distance,
                         std::size_t& start) const;
    bool removeInPlace(const T& p);
    bool dropLeafEntry(Node& node, const T& p, std::uint32_t& number);
    void shrinkLeaf(Node& node);
    bool routingPivotsExceedShare() const;
    bool holdsEntry(const T& p) const;
    void ensureLocator();
    void forgetLocator() {
        if (!locatorBuilt) return;
        locator.clear();
        locatorBuilt = false;
    }
    void relocateSplitEntries(Node& split);
    void forgetPurgedNumbers();
    template <typename Search>
    void expandNode(const Node& node, Search& search, std::uint32_t path) const;
    template <typename Search>
    void measureFilteredPoints(const Node& node, Search& search, std::uint32_t path) const;
    template <typename Search, typename Take>
    bool offerBlock(const Node& node, Search& search, std::size_t n, Take take) const;
    template <typename Search>
    bool measureLiveAsBlock(const Node& node, Search& search) const;
    template <typename Search>
    bool measuresWords(const Node& node, const Search& search, std::size_t rows) const;
    template <typename Search>
    std::size_t measureSurvivorsAsBlocks(const Node& node, Search& search, std::uint32_t path,
                                         std::size_t passed) const;
    // Survivors of the leaf filter a k-nearest search measures at a time
    // (measureSurvivorsAsBlocks).
    static constexpr std::size_t kSurvivorsPerGroup = 16;
    // Fewer survivors than this are left to the pair calls.
    static constexpr std::size_t kFewestSurvivorsForBlocks = 8;

    static void widenRadius(Node& node, double d) {
        if (node.radiusMin > d) node.radiusMin = d;
        if (node.radiusMax < d) node.radiusMax = d;
    }
    static void widenRange(Node& node, std::size_t s, double d) {
        if (node.childRangeMin[s] > d) node.childRangeMin[s] = d;
        if (node.childRangeMax[s] < d) node.childRangeMax[s] = d;
    }
};

template <typename T>
class NearestNeighborsGNAT<T>::Node {
public:
    // Made only in the index's pool (newNode, newNodes), which also gives it
    // its range tables; it reserves no room for points.
    Node(int degree, T pivot) : degree(static_cast<std::uint32_t>(degree)), pivot(std::move(pivot)) {}

    // The entries a leaf of this capacity takes before it must split:
    // capacity + 1, counted in signed 32 bits.
    static std::size_t roomFor(int capacity) {
        const auto room = static_cast<std::int32_t>(static_cast<std::uint32_t>(capacity) + 1u);
        if (room < 0) throw std::length_error("vector");
        return static_cast<std::size_t>(room);
    }

    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    std::uint32_t degree;
    // The node's removed marks, which the index's set of marked slots names:
    // kPivotMark when its pivot is marked, plus how many of its points are.
    std::uint32_t marks = 0;
    static constexpr std::uint32_t kPivotMark = std::uint32_t(1) << 31;
    bool pivotMarked() const { return (marks & kPivotMark) != 0; }
    bool holdsMarkedPoints() const { return (marks & ~kPivotMark) != 0; }
    T pivot;
    double radiusMin = std::numeric_limits<double>::infinity();
    double radiusMax = -std::numeric_limits<double>::infinity();
    // Entry s bounds the distances from this node's pivot to the entries
    // below its sibling s; in the index's range pool.
    PooledRun<double> childRangeMin;
    PooledRun<double> childRangeMax;
    // Side by side in the pool, in the index's child pool.
    PooledRun<Node*> children;
    // The leading points whose blocks lie side by side (leaf_run.hpp), which
    // a search measures at a fixed stride; empty until findLeafRuns finds
    // it, shortened or dropped by whatever changes those slots. Before the
    // points, in the lines a search fetches first.
    LeafRun run;
    std::vector<T> points;
    // The leaf filter's distances, L a point in the order of points; empty
    // when the filter is off. After the arrays a search reads first.
    std::vector<float> leafDistances;
    // One byte a point, 1 where it is marked removed, in the order of
    // points; empty while none of them is.
    std::vector<std::uint8_t> pointMarks;
    // The numbers of the points, in their order, and of the pivot: answers,
    // files and copies read them here rather than look each handle up.
    std::vector<std::uint32_t> numbers;
    std::uint32_t pivotNumber = 0;
    // A leaf's words prepared for Levenshtein's lanes, in the order of
    // points; null under any other metric (keepsLeafWords).
    std::unique_ptr<LeafWords> words;
};

}  // namespace nnds

#include "gnat_insert.hpp"
#include "gnat_remove.hpp"
#include "gnat_search.hpp"
