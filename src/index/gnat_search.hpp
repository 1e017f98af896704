#pragma once

// Nearest, k-nearest and radius search of NearestNeighborsGNAT: best-first
// branch and bound. Included at the end of nearest_neighbors_gnat.hpp.

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <queue>

#include "leaf_blocks.hpp"

namespace nnds {

// A candidate answer: its distance from the query, the stored slot that
// holds it and the number that slot carries.
template <typename T>
struct Neighbor {
    Neighbor(double distance, const T* slot, std::uint32_t number) : first(distance), second(slot), number(number) {}
    double first;
    const T* second;
    std::uint32_t number;
};

// Candidates ordered by distance, then by slot address, so that a max-heap's
// top is well defined among equal distances. A NaN (a metric that gave no
// distance) is farther than every number, which keeps the order a strict
// weak order.
template <typename T>
struct NeighborOrder {
    using Entry = Neighbor<T>;
    bool operator()(const Entry& a, const Entry& b) const {
        // Two plain comparisons settle every pair of distinct numbers; only
        // equal distances and NaNs go further.
        if (a.first < b.first) return true;
        if (b.first < a.first) return false;
        const bool aNaN = a.first != a.first;
        const bool bNaN = b.first != b.first;
        if (aNaN != bNaN) return bNaN;
        return reinterpret_cast<std::uintptr_t>(a.second) < reinterpret_cast<std::uintptr_t>(b.second);
    }
};

template <typename T>
using NeighborHeap = std::priority_queue<Neighbor<T>, std::vector<Neighbor<T>>, NeighborOrder<T>>;

// A node waiting to be expanded, with the distance from the query to its
// pivot and a copy of its radii: the search tests each one when it leaves
// the queue, and reading the radii from the nodes instead would touch a node
// scattered somewhere in memory every time. path numbers the node's row of
// query distances for the leaf filter.
template <typename Node>
struct QueuedNode {
    QueuedNode(const Node* node, double distance, std::uint32_t path = 0)
        : node(node), distance(distance), radiusMin(node->radiusMin), radiusMax(node->radiusMax), path(path) {}
    // Whether no entry of the node's subtree can lie within reach of the query.
    bool outOfReach(double reach) const { return distance > radiusMax + reach || distance < radiusMin - reach; }

    const Node* node;
    double distance;
    double radiusMin;
    double radiusMax;
    std::uint32_t path;
};


// A node spans two cache lines: its pivot and radii, then its arrays.
template <typename Node>
void prefetchNode(const Node& c) {
    static_assert(sizeof(Node) <= 128 + sizeof(std::vector<float>) + sizeof(std::vector<std::uint8_t>) +
                                      sizeof(std::vector<std::uint32_t>) + 8,
                  "a node fits in the two lines fetched, but for the leaf filter's array, the marks and the "
                  "numbers, read only for answers");
    __builtin_prefetch(&c);
    __builtin_prefetch(reinterpret_cast<const char*>(&c) + 64);
}

// What expanding a node reads first: its children and its first points.
template <typename Node>
void prefetchExpansion(const Node& c) {
    for (const Node* child : c.children) prefetchNode(*child);
    if (c.run.count != 0) {
        __builtin_prefetch(c.run.first);
        __builtin_prefetch(reinterpret_cast<const char*>(c.run.first) + 64);
        return;
    }
    for (std::size_t j = 0; j < 2 && j < c.points.size(); ++j) prefetchPoint(c.points[j]);
}

// What measuring a child's pivot reads: the pivot, and the range tables that
// prune its siblings.
template <typename Node>
void prefetchChild(const Node& c) {
    prefetchPoint(c.pivot);
    __builtin_prefetch(c.childRangeMin.data());
    __builtin_prefetch(c.childRangeMax.data());
}

// A queued node is expanded after at least one more distance call, time
// enough to fetch the arrays its expansion starts with.
template <typename Node>
void prefetchContents(const Node& c) {
    __builtin_prefetch(c.points.data());
    __builtin_prefetch(c.children.data());
}

// Every line of the run of a leaf's points, one after another, with no
// handle read.
inline void prefetchRun(const LeafRun& run) {
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(run.first) & ~std::uintptr_t(63);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(run.at(run.count));
    for (std::uintptr_t line = first; line < end; line += 64) __builtin_prefetch(reinterpret_cast<const void*>(line));
}

// With the leaf filter on: the start of the distances it reads before any
// point, which it then reads in order. (Off, the array is not looked at: it
// lies past the lines prefetchNode fetched.)
template <typename Node>
void prefetchKeptDistances(const Node& c) {
    __builtin_prefetch(c.leafDistances.data());
}

// The nodes waiting to be expanded, the one whose subtree may hold the
// closest point (the least distance - radiusMax) first. The heap orders
// 16-byte keys, the bound and the record's place, so that its many moves and
// comparisons stay cheap; the records wait beside it, in the order queued.
// A NaN bound (an infinite or NaN distance) counts as +inf: such nodes come
// last.
template <typename Node>
class NodeQueue {
public:
    bool empty() const { return order_.empty(); }

    void emplace(const Node* node, double distance, std::uint32_t path = 0) {
        const std::uint32_t at = static_cast<std::uint32_t>(queued_.size());
        queued_.emplace_back(node, distance, path);
        const double bound = distance - queued_.back().radiusMax;
        order_.push(Key{bound == bound ? bound : std::numeric_limits<double>::infinity(), at});
    }

    // Takes the first queued node, and starts fetching the one after it,
    // which is often the next one expanded.
    QueuedNode<Node> takeFirst() {
        const QueuedNode<Node> first = queued_[order_.top().at];
        order_.pop();
        if (!order_.empty()) prefetchExpansion(*queued_[order_.top().at].node);
        return first;
    }

private:
    struct Key {
        double bound;
        std::uint32_t at;
    };
    struct KeyOrder {
        bool operator()(const Key& a, const Key& b) const { return a.bound > b.bound; }
    };

    std::vector<QueuedNode<Node>> queued_;
    std::priority_queue<Key, std::vector<Key>, KeyOrder> order_;
};

// A search policy: what expandNode and the drivers ask of a query type.
// SearchK (the k nearest) and SearchR (all within a radius) are the two there
// are; a new query type provides the same members.
//
//   query                 the object searched for.
//   heap                  the answers held, handed out nearest first by drainSorted.
//   nodes, pivotDistances, visitOrder
//                         the queue of nodes to expand, and expandNode's scratch.
//   offer(slot, d)        considers the live entry in slot, at distance d from
//                         the query, as an answer. Routing pivots (removed,
//                         kept to route) are measured, and their distances
//                         prune, but they are never offered: after the first
//                         expansions the heap may still be empty.
//   offerPoint(node, slot, d), offerPivot(node, slot, d)
//                         offer for a leaf entry and for a pivot of node
//                         (SearchK records which kind its best answer is, and
//                         its node, for remove).
//   canPrune()            whether pruning is allowed yet. Until it is, every
//                         sibling is measured and every child is queued.
//   reach()               how far from the query an answer may still lie. It
//                         is unbounded (+inf) until pruning is allowed, and is
//                         read only through this member: nothing else may
//                         assume the heap holds an answer.
//   rulesOut(d, t, lo, hi)
//                         with a pivot at distance d from the query, whether
//                         no entry whose distance from that pivot lies in
//                         [lo, hi] can be within t of the query (the triangle
//                         inequality); prunes the siblings of a measured child.
//   siblingTest(d, t)     the same test with d and t fixed, worked out once
//                         for the many siblings it is applied to.
//   admits(c, d, t)       whether child c, whose pivot lies at d, is queued.
//
// Pruning must never lose an entry the metric places within reach. Computed
// distances can break the triangle inequality by a rounding error, so a
// policy whose answers may lie exactly at its bound (SearchR: d <= radius)
// widens its pruning tests by a few units in the last place.

// State of one k-nearest search. resultIsPivot tells whether the best entry
// found last (meaningful for k = 1) is a node's pivot.
template <typename T>
struct NearestNeighborsGNAT<T>::SearchK {
    SearchK(const T& query, std::size_t k, const DistanceFn& distance, std::size_t& start, std::size_t kept)
        : query(query), k(k), distance(distance), start(start), paths(kept), blocks(distance, query) {}

    // Keeps the k closest. A candidate tied with the current k-th never
    // displaces it, unless it holds the query object itself at distance ~0,
    // so that a stored handle always finds its own entry.
    // numberOf() gives the slot's number, read only for a candidate kept.
    template <typename NumberOf>
    bool offer(const T* slot, double d, NumberOf numberOf) {
        if (heap.size() < k) {
            heap.emplace(d, slot, numberOf());
            return true;
        }
        // A NaN (a metric that gave no distance) is farther than every
        // number, so any measured candidate displaces one. The usual
        // candidate, a number no closer than the k-th, costs one comparison.
        const double top = heap.top().first;
        const bool displaces = !(d >= top) ? d == d : (d < DBL_EPSILON && *slot == query);
        if (displaces) {
            heap.pop();
            heap.emplace(d, slot, numberOf());
            return true;
        }
        return false;
    }
    void offerPoint(const Node& node, const T* slot, double d) {
        if (offer(slot, d, [&] { return node.numbers[static_cast<std::size_t>(slot - node.points.data())]; })) {
            resultIsPivot = false;
            resultNode = &node;
        }
    }
    void offerPivot(const Node& node, const T* slot, double d) {
        if (offer(slot, d, [&] { return node.pivotNumber; })) {
            resultIsPivot = true;
            resultNode = &node;
        }
    }
    bool full() const { return heap.size() == k; }
    bool canPrune() const { return full(); }
    double reach() const { return full() ? heap.top().first : std::numeric_limits<double>::infinity(); }
    // The reach only shrinks while a leaf's points are offered (filtered
    // leaves test each point at the reach of the moment).
    static constexpr bool kFixedReach = false;
    // The cutoff for measuring a block of points offered one after another:
    // a point certainly beyond it is refused, whatever it reads. Each offer
    // meets a k-th no farther than the reach at the block's start, and a
    // point past both that and DBL_EPSILON is neither closer than the k-th
    // nor the tie at ~0 that holds the query itself. Unbounded (no early
    // stop) until the heap is full, and NaN (none either) when the k-th is.
    double blockCutoff() const {
        const double t = reach();
        return t < DBL_EPSILON ? DBL_EPSILON : t;
    }
    // No allowance for rounding: an entry at exactly the reach ties with the
    // k-th and would not displace it. Rounding can still prune one closer
    // than the k-th by a few units in the last place; widening these tests
    // would change the call sequence wherever a bound ties.
    struct SiblingTest {
        double below;
        double above;
        bool rulesOut(double lo, double hi) const { return below > hi || above < lo; }
    };
    SiblingTest siblingTest(double d, double t) const { return {d - t, d + t}; }
    bool rulesOut(double d, double t, double lo, double hi) const { return siblingTest(d, t).rulesOut(lo, hi); }
    bool admits(const Node& c, double d, double t) const {
        return heap.size() < k || (d - t <= c.radiusMax && d + t >= c.radiusMin);
    }

    const T& query;
    const std::size_t k;
    // The metric and the rotating start of child visits (see Searcher).
    const DistanceFn& distance;
    std::size_t& start;
    NeighborHeap<T> heap;
    NodeQueue<Node> nodes;
    std::vector<double> pivotDistances;
    std::vector<std::int32_t> visitOrder;
    leaf_filter::QueryPaths paths;
    LeafBlocks<T> blocks;
    bool resultIsPivot = false;
    // The node holding the best entry found last.
    const Node* resultNode = nullptr;
};

// State of one radius search: every candidate within the radius is kept.
template <typename T>
struct NearestNeighborsGNAT<T>::SearchR {
    SearchR(const T& query, double radius, const DistanceFn& distance, std::size_t& start, std::size_t kept)
        : query(query), radius(radius), distance(distance), start(start), paths(kept), blocks(distance, query) {}

    void offerPoint(const Node& node, const T* slot, double d) {
        if (d <= radius) heap.emplace(d, slot, node.numbers[static_cast<std::size_t>(slot - node.points.data())]);
    }
    void offerPivot(const Node& node, const T* slot, double d) {
        if (d <= radius) heap.emplace(d, slot, node.pivotNumber);
    }
    bool canPrune() const { return true; }
    double reach() const { return radius; }
    // The leaf filter's survivors are then measured in one block.
    static constexpr bool kFixedReach = true;
    // A point certainly beyond the radius is refused, whatever it reads.
    double blockCutoff() const { return radius; }
    struct SiblingTest {
        double below;
        double above;
        double allowance;
        bool rulesOut(double lo, double hi) const { return below > hi + allowance || above < lo - allowance; }
    };
    SiblingTest siblingTest(double d, double t) const { return {d - t, d + t, roundingAllowance(d, t)}; }
    bool rulesOut(double d, double t, double lo, double hi) const { return siblingTest(d, t).rulesOut(lo, hi); }
    bool admits(const Node& c, double d, double t) const {
        const double e = roundingAllowance(d, t);
        return d - t <= c.radiusMax + e && d + t >= c.radiusMin - e;
    }
    // A point at exactly the radius is an answer, and the distances that
    // would prune it are sums and differences of it and others of similar
    // size, each rounded by the metric: a few units in the last place of the
    // largest covers them. None for infinite or NaN ones.
    static double roundingAllowance(double d, double t) {
        const double m = std::fabs(d) + std::fabs(t);
        return std::isfinite(m) ? kRoundingUlps * DBL_EPSILON * m : 0.0;
    }
    static constexpr double kRoundingUlps = 4;

    const T& query;
    const double radius;
    const DistanceFn& distance;
    std::size_t& start;
    NeighborHeap<T> heap;
    NodeQueue<Node> nodes;
    std::vector<double> pivotDistances;
    std::vector<std::int32_t> visitOrder;
    leaf_filter::QueryPaths paths;
    LeafBlocks<T> blocks;
};

// One expansion: measure the node's live points, then its children's pivots
// starting at a rotating position, pruning siblings (also those already
// measured) whose range tables rule them out, and queue the children whose
// subtrees may still hold an answer. A marked pivot routes and prunes like any
// other but is never an answer. path numbers the node's row of query
// distances (search.paths).
template <typename T>
template <typename Search>
void NearestNeighborsGNAT<T>::expandNode(const Node& node, Search& search, std::uint32_t path) const {
    const std::vector<T>& points = node.points;
    const std::size_t count = points.size();
    if (filters(node)) {
        measureFilteredPoints(node, search, path);
    } else {
        // A point is one block, so all of a leaf's points can be asked for at
        // once: the misses then overlap instead of following one another.
        // Prepared words are measured without reading the points.
        if (!measuresWords(node, search, count)) {
            if (node.run.count == 0) {
                for (std::size_t j = 0; j < count; ++j) prefetchPoint(points[j]);
            } else {
                prefetchRun(node.run);
                for (std::size_t j = node.run.count; j < count; ++j) prefetchPoint(points[j]);
            }
        }
        if (!measureLiveAsBlock(node, search)) {
            // Held in registers: the calls could change the search's members.
            const DistanceFn& distance = search.distance;
            const T& query = search.query;
            for (std::size_t j = 0; j < count; ++j) {
                const T& slot = points[j];
                if (isMarkedPoint(node, j)) continue;
                search.offerPoint(node, &slot, distance(query, slot));
            }
        }
    }
    if (node.children.empty()) return;

    const std::size_t start = search.start++;
    const std::size_t n = node.children.size();
    std::vector<double>& pivotDistances = search.pivotDistances;
    std::vector<std::int32_t>& visitOrder = search.visitOrder;
    pivotDistances.assign(n, 0.0);
    visitOrder.resize(n);
    std::size_t first = start % n;
    for (std::size_t i = 0; i < n; ++i) {
        visitOrder[i] = static_cast<std::int32_t>(first);
        if (++first == n) first = 0;
        prefetchNode(*node.children[i]);
    }

    for (std::size_t i = 0; i < n; ++i) prefetchChild(*node.children[i]);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t p = visitOrder[i];
        if (p < 0) continue;
        const Node& c = *node.children[p];
        const double d = search.distance(search.query, c.pivot);
        pivotDistances[p] = d;
        if (!c.pivotMarked()) search.offerPivot(c, &c.pivot, d);
        if (!search.canPrune()) continue;
        const auto test = search.siblingTest(d, search.reach());
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i || visitOrder[j] < 0) continue;
            const std::size_t s = static_cast<std::size_t>(visitOrder[j]);
            if (test.rulesOut(c.childRangeMin[s], c.childRangeMax[s])) visitOrder[j] = -1;
        }
    }

    const double t = search.reach();
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t p = visitOrder[i];
        if (p < 0) continue;
        const Node& c = *node.children[p];
        const double d = pivotDistances[p];
        if (search.admits(c, d, t)) {
            search.nodes.emplace(&c, d, search.paths.child(path, d));
            prefetchContents(c);
            if (keptPivotDistances != 0) prefetchKeptDistances(c);
        }
    }
}

// The points of a filtering leaf: those the kept distances rule out at the
// reach of the moment are not measured. The reach only shrinks meanwhile, so
// the points that pass the first look include every one measured, and are
// fetched together.
template <typename T>
template <typename Search>
void NearestNeighborsGNAT<T>::measureFilteredPoints(const Node& node, Search& search, std::uint32_t path) const {
    const std::size_t L = keptPivotDistances;
    const double* toPivots = search.paths.row(path);
    const float* kept = node.leafDistances.data();
    const std::vector<T>& points = node.points;
    const std::size_t count = points.size();
    std::vector<std::uint32_t>& survivors = search.paths.survivors;
    leaf_filter::KeptWindows& windows = search.paths.windows;
    double reach = search.reach();
    windows.set(toPivots, L, reach);
    survivors.resize(count);
    std::size_t passed = 0;
    for (std::size_t j = 0; j < count; ++j) {
        survivors[passed] = static_cast<std::uint32_t>(j);
        passed += !windows.rulesOut(kept + j * L);
    }
    if (passed < kFewestSurvivorsForBlocks || !measuresWords(node, search, passed))
        for (std::size_t i = 0; i < passed; ++i) prefetchPoint(points[survivors[i]]);
    // Survivors from `first` on are left to the pair calls.
    const std::size_t first = measureSurvivorsAsBlocks(node, search, path, passed);
    if (first == passed) return;
    if (first != 0) {
        reach = search.reach();
        windows.set(toPivots, L, reach);
    }
    for (std::size_t i = first; i < passed; ++i) {
        const std::uint32_t j = survivors[i];
        const T& slot = points[j];
        if (isMarkedPoint(node, j)) continue;
        if (search.reach() != reach) {
            reach = search.reach();
            windows.set(toPivots, L, reach);
        }
        if (windows.rulesOut(kept + j * L)) continue;
        search.offerPoint(node, &slot, search.distance(search.query, slot));
    }
}

// Under a metric with a block form: measures the points of node that
// `take(i)`, i < n, names, less the marked ones, in order, in one call, and
// offers them in that order, as the pair loop over them would. Measures
// nothing and returns false when the block form refuses one of them, for
// the pair calls to refuse it as they do.
template <typename T>
template <typename Search, typename Take>
bool NearestNeighborsGNAT<T>::offerBlock(const Node& node, Search& search, std::size_t n, Take take) const {
    LeafBlocks<T>& blocks = search.blocks;
    blocks.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = take(i);
        if (!isMarkedPoint(node, j)) blocks.add(&node.points[j]);
    }
    const double* d = blocks.measure(search.blockCutoff());
    if (d == nullptr) return false;
    for (std::size_t r = 0; r < blocks.size(); ++r) search.offerPoint(node, blocks.slot(r), d[r]);
    return true;
}

// Whether node's prepared words measure `rows` of its points for search:
// its words are measured whole, which costs less than coding the letters of
// the rows for the query once the rows are a third of the leaf or more
// (bench_block_kernels: a prepared word costs a third of one coded per
// query).
template <typename T>
template <typename Search>
bool NearestNeighborsGNAT<T>::measuresWords(const Node& node, const Search& search, std::size_t rows) const {
    if constexpr (!LeafBlocks<T>::kAvailable) {
        return false;
    } else {
        return node.words && rows * 3 >= node.points.size() && search.blocks.measuresWords();
    }
}

// An unfiltered leaf's live points in one block, when the metric has a
// block form; false when the pair loop is to measure them. A leaf whose
// words are prepared (leaf_words.hpp) is measured from them.
template <typename T>
template <typename Search>
bool NearestNeighborsGNAT<T>::measureLiveAsBlock(const Node& node, Search& search) const {
    if constexpr (!LeafBlocks<T>::kAvailable) {
        return false;
    } else {
        LeafBlocks<T>& blocks = search.blocks;
        if (!blocks.active()) return false;
        if (measuresWords(node, search, node.points.size())) {
            if (const double* d = blocks.measureWords(*node.words, node.points)) {
                blocks.countCalls(node.points.size() - (node.marks & ~Node::kPivotMark));
                for (std::size_t j = 0; j < node.points.size(); ++j)
                    if (!isMarkedPoint(node, j)) search.offerPoint(node, &node.points[j], d[j]);
                return true;
            }
        }
        if (node.run.count == 0 || node.holdsMarkedPoints())
            return offerBlock(node, search, node.points.size(), [](std::size_t j) { return j; });
        const double* d = blocks.measureLeaf(node.run, node.points, search.blockCutoff());
        if (d == nullptr) return false;
        const T* slots = node.points.data();
        for (std::size_t j = 0; j < node.points.size(); ++j) search.offerPoint(node, slots + j, d[j]);
        return true;
    }
}

// A filtered leaf's survivors (search.paths.survivors[0, passed), which
// passed the windows at the reach of the leaf's start) in blocks, offered
// as the pair loop offers them: where the reach shrinks meanwhile, the pair
// loop tests each survivor again at the reach of its turn and measures only
// those still in. So does the replay of each block's offers, and only the
// rows that pass it count as calls: the same rows as the pair loop's, at the
// same distances (a row the block read as beyond the block's cutoff is
// refused at any later, smaller reach, whatever it reads). A block measures
// survivors that the pair loop may not: a leaf's prepared words are measured
// whole, and other rows go in groups of kSurvivorsPerGroup, each gathered at
// the reach of its start, so that few rows are measured for nothing.
// Returns how many survivors it offered: all, or the survivors before a
// group holding a length the kernel refuses, which are the pair calls' to
// measure (and refuse) from there on.
template <typename T>
template <typename Search>
std::size_t NearestNeighborsGNAT<T>::measureSurvivorsAsBlocks(const Node& node, Search& search, std::uint32_t path,
                                                            std::size_t passed) const {
    if constexpr (!LeafBlocks<T>::kAvailable) {
        return 0;
    } else {
        LeafBlocks<T>& blocks = search.blocks;
        // A block's own work costs more than the pair calls of a few rows.
        if (!blocks.active() || passed < kFewestSurvivorsForBlocks) return 0;
        const std::size_t L = keptPivotDistances;
        const double* toPivots = search.paths.row(path);
        const float* kept = node.leafDistances.data();
        const std::uint32_t* survivors = search.paths.survivors.data();
        leaf_filter::KeptWindows& windows = search.paths.windows;
        // The windows are set at the reach of the leaf's start.
        double reach = search.reach();
        const auto stillIn = [&](std::size_t j) {
            if (search.reach() != reach) {
                reach = search.reach();
                windows.set(toPivots, L, reach);
            }
            return !windows.rulesOut(kept + j * L);
        };
        if (measuresWords(node, search, passed)) {
            if (const double* d = blocks.measureWords(*node.words, node.points)) {
                std::size_t calls = 0;
                for (std::size_t i = 0; i < passed; ++i) {
                    const std::uint32_t j = survivors[i];
                    if (isMarkedPoint(node, j) || !stillIn(j)) continue;
                    ++calls;
                    search.offerPoint(node, &node.points[j], d[j]);
                }
                blocks.countCalls(calls);
                return passed;
            }
        }
        const std::size_t group = Search::kFixedReach ? passed : kSurvivorsPerGroup;
        std::size_t i = 0;
        while (i < passed) {
            blocks.clear();
            std::size_t next = i;
            while (next < passed && blocks.size() < group) {
                const std::uint32_t j = survivors[next++];
                if (!isMarkedPoint(node, j) && stillIn(j)) blocks.add(&node.points[j]);
            }
            const double* d = blocks.measureUncounted(search.blockCutoff());
            if (d == nullptr) return i;
            std::size_t calls = 0;
            for (std::size_t r = 0; r < blocks.size(); ++r) {
                const T* slot = blocks.slot(r);
                if (!stillIn(static_cast<std::size_t>(slot - node.points.data()))) continue;
                ++calls;
                search.offerPoint(node, slot, d[r]);
            }
            blocks.countCalls(calls);
            i = next;
        }
        return passed;
    }
}

// Requires k >= 1 and a non-empty index. Leaves the k nearest live entries in
// search.heap and reports whether the best one found last is a pivot.
template <typename T>
bool NearestNeighborsGNAT<T>::nearestKSearch(const T& q, SearchK& search) const {
    const Node& root = *tree;
    const double d = search.distance(q, root.pivot);
    if (!root.pivotMarked()) search.offerPivot(root, &root.pivot, d);
    expandNode(root, search, search.paths.root(d));
    while (!search.nodes.empty()) {
        const double t = search.reach();
        const QueuedNode<Node> next = search.nodes.takeFirst();
        if (search.full() && next.outOfReach(t)) continue;
        expandNode(*next.node, search, next.path);
    }
    return search.resultIsPivot;
}

// Moves the heap's entries into out, nearest first, their distances into
// distances and their numbers into numbers when they are given. The numbers
// are the slots' own, or the table's where those may be out of step.
template <typename T, typename Index>
void drainSorted(NeighborHeap<T>& heap, const Index& index, std::vector<T>& out, std::vector<double>* distances,
                 std::vector<std::uint32_t>* numbers) {
    out.resize(heap.size());
    if (distances) distances->resize(heap.size());
    if (numbers) numbers->resize(heap.size());
    const bool fromTable = numbers && index.slotNumbersStale();
    for (std::size_t i = out.size(); i-- > 0;) {
        const Neighbor<T>& top = heap.top();
        out[i] = *top.second;
        if (distances) (*distances)[i] = top.first;
        if (numbers) (*numbers)[i] = fromTable ? index.pointNumbers.numberOf(*top.second) : top.number;
        heap.pop();
    }
}

template <typename T>
T NearestNeighborsGNAT<T>::nearest(const T& q) const {
    return nearest(q, nullptr);
}

template <typename T>
T NearestNeighborsGNAT<T>::nearest(const T& q, std::uint32_t* number) const {
    if (size_ == 0) return T();
    SearchK search(q, 1, distanceFunction, offset, keptPivotDistances);
    nearestKSearch(q, search);
    // Empty only when size counts entries the tree does not hold live.
    if (search.heap.empty()) return T();
    const Neighbor<T>& best = search.heap.top();
    if (number) *number = slotNumbersStale() ? pointNumbers.numberOf(*best.second) : best.number;
    return *best.second;
}

template <typename T>
void NearestNeighborsGNAT<T>::collectNearestK(const T& q, std::size_t k, Answers out, const DistanceFn& distance,
                                              std::size_t& start) const {
    out.points.clear();
    if (out.distances) out.distances->clear();
    if (out.numbers) out.numbers->clear();
    if (k == 0 || size_ == 0) return;
    SearchK search(q, k, distance, start, keptPivotDistances);
    nearestKSearch(q, search);
    drainSorted(search.heap, *this, out.points, out.distances, out.numbers);
}

template <typename T>
void NearestNeighborsGNAT<T>::collectNearestR(const T& q, double radius, Answers out, const DistanceFn& distance,
                                              std::size_t& start) const {
    out.points.clear();
    if (out.distances) out.distances->clear();
    if (out.numbers) out.numbers->clear();
    if (size_ == 0) return;
    SearchR search(q, radius, distance, start, keptPivotDistances);
    const Node& root = *tree;
    const double d = distance(q, root.pivot);
    if (!root.pivotMarked()) search.offerPivot(root, &root.pivot, d);
    expandNode(root, search, search.paths.root(d));
    while (!search.nodes.empty()) {
        const QueuedNode<Node> next = search.nodes.takeFirst();
        if (search.rulesOut(next.distance, radius, next.radiusMin, next.radiusMax)) continue;
        expandNode(*next.node, search, next.path);
    }
    drainSorted(search.heap, *this, out.points, out.distances, out.numbers);
}

template <typename T>
void NearestNeighborsGNAT<T>::nearestK(const T& q, std::size_t k, std::vector<T>& out) const {
    collectNearestK(q, k, Answers{out}, distanceFunction, offset);
}

template <typename T>
void NearestNeighborsGNAT<T>::nearestK(const T& q, std::size_t k, std::vector<T>& out,
                                       std::vector<double>& distances) const {
    collectNearestK(q, k, Answers{out, &distances}, distanceFunction, offset);
}

template <typename T>
void NearestNeighborsGNAT<T>::nearestR(const T& q, double radius, std::vector<T>& out) const {
    collectNearestR(q, radius, Answers{out}, distanceFunction, offset);
}

template <typename T>
void NearestNeighborsGNAT<T>::nearestR(const T& q, double radius, std::vector<T>& out,
                                       std::vector<double>& distances) const {
    collectNearestR(q, radius, Answers{out, &distances}, distanceFunction, offset);
}

template <typename T>
void NearestNeighborsGNAT<T>::nearestK(const T& q, std::size_t k, std::vector<T>& out, std::vector<double>& distances,
                                       Searcher& searcher) const {
    collectNearestK(q, k, Answers{out, &distances}, searcher.distance, searcher.start);
}

template <typename T>
void NearestNeighborsGNAT<T>::nearestR(const T& q, double radius, std::vector<T>& out,
                                       std::vector<double>& distances, Searcher& searcher) const {
    collectNearestR(q, radius, Answers{out, &distances}, searcher.distance, searcher.start);
}

}  // namespace nnds
