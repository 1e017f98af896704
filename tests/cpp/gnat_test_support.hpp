/*
 * Gives index tests their points, a Euclidean metric that counts calls and can fail on demand,
 * plain distance lists to compare answers with, and two walks over a whole tree. One walk
 * recomputes marks, counts and distance bounds from the stored entries and reports each
 * disagreement as text. The other prints the tree, so two trees can be compared as strings. Both
 * read the index's internal state directly, so they depend on its node layout.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/nearest_neighbors_gnat.hpp"

using Index = nnds::NearestNeighborsGNAT<PointPtr>;
using Node = Index::Node;

struct MetricFailure : std::runtime_error {
    MetricFailure() : std::runtime_error("metric failed") {}
};

// Euclidean distance that counts its calls and can be told to throw at a
// given call number.
struct CountingMetric {
    std::uint64_t calls = 0;
    std::uint64_t failAt = 0;  // 0: never

    double operator()(const PointPtr& a, const PointPtr& b) {
        // Counted before the failure test, so a throwing call is counted too. With failAt at 3,
        // two calls return, the third throws, and the fourth works again because only equality
        // triggers it.
        ++calls;
        if (failAt != 0 && calls == failAt) throw MetricFailure();
        return euclidean(*a, *b);
    }

    static double euclidean(const Point& a, const Point& b) {
        double s = 0;
        // Only the shared leading coordinates count: (0, 0) against (3, 4, 9) gives 5.
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
        return std::sqrt(s);
    }

    // The returned function holds a pointer to this object, so the metric must outlive it and stay
    // where it is. Copies of the function all advance the same call count.
    DistanceFunction bind() {
        return [this](const PointPtr& a, const PointPtr& b) { return (*this)(a, b); };
    }
};

inline PointPtr makePoint(std::initializer_list<double> xs) {
    return makePoint(xs.begin(), xs.end());
}

// Points on a coarse grid, so that ties in distance are common.
inline PointPtr randomPoint(std::mt19937& rng, int dim, int grid) {
    // Both ends are included: a grid of 2 yields 0, 1 or 2 per coordinate.
    std::uniform_int_distribution<int> coord(0, grid);
    PointPtr p = makePoint(static_cast<std::size_t>(dim));
    for (double& x : *p) x = coord(rng);
    return p;
}

// Sorting the distances lets answers be compared without regard to which of several equally
// distant points was chosen.
inline std::vector<double> sortedDistances(const PointPtr& q, const std::vector<PointPtr>& pts) {
    std::vector<double> d;
    for (const auto& p : pts) d.push_back(CountingMetric::euclidean(*q, *p));
    std::sort(d.begin(), d.end());
    return d;
}

// Keeps the order of `pts`, so a caller can also check the order in which results came back.
inline std::vector<double> distancesInOrder(const PointPtr& q, const std::vector<PointPtr>& pts) {
    std::vector<double> d;
    for (const auto& p : pts) d.push_back(CountingMetric::euclidean(*q, *p));
    return d;
}

// Every entry stored in a subtree, pivots included, marked ones included.
inline std::vector<const PointPtr*> entriesBelow(const Node& top) {
    // Holds addresses of the slots themselves, since marks and the pivot test in checkTree go by
    // address. They are good only while the tree is unchanged.
    std::vector<const PointPtr*> out;
    std::vector<const Node*> stack{&top};
    while (!stack.empty()) {
        const Node* n = stack.back();
        stack.pop_back();
        out.push_back(&n->pivot);
        for (const auto& p : n->points) out.push_back(&p);
        for (const Node* c : n->children) stack.push_back(c);
    }
    return out;
}

// Checks the structural rules and every stored bound of the tree; returns an
// empty string when all hold.
inline std::string checkTree(const Index& index,
                             const DistanceFunction& metric = [](const PointPtr& a, const PointPtr& b) {
                                 return CountingMetric::euclidean(*a, *b);
                             }) {
    std::ostringstream err;
    std::size_t stored = 0;
    std::size_t marked = 0;
    // Incremental removal marks pivots only (routing points); lazy removal
    // marks leaf slots only.
    index.forEachNode([&](const Node& node) {
        stored += 1 + node.points.size();
        // Rebuilds what node.marks should hold: the number of marked leaf slots, combined with the
        // pivot flag.
        std::uint32_t marks = 0;
        for (std::size_t j = 0; j < node.points.size(); ++j) {
            const bool inSet = index.isMarkedRemoved(&node.points[j]);
            // An empty pointMarks stands for a leaf with no marked slot.
            if (inSet != (!node.pointMarks.empty() && node.pointMarks[j] != 0)) err << "slot mark out of step; ";
            if (!inSet) continue;
            ++marked;
            ++marks;
            if (index.incrementalRemoval) err << "marked leaf entry; ";
        }
        if (index.isMarkedRemoved(&node.pivot)) {
            ++marked;
            marks |= Node::kPivotMark;
            if (!index.incrementalRemoval) err << "marked pivot; ";
        }
        // The node's own count is what lets searches skip the set.
        if (!node.pointMarks.empty() && node.pointMarks.size() != node.points.size()) err << "short slot marks; ";
        // Answers and files take a slot's number from the slot.
        if (node.numbers.size() != node.points.size()) err << "numbers out of step with the points; ";
        // Slot numbers are compared with the table only while the index does not report them as
        // stale.
        if (!index.slotNumbersStale()) {
            const auto carries = [&](const PointPtr& p, std::uint32_t n) {
                const unsigned int* listed = index.pointNumbers.find(p);
                return listed != nullptr && *listed == n;
            };
            if (!carries(node.pivot, node.pivotNumber)) err << "pivot carries a number the table does not give it; ";
            // Bounded by both sizes, because a mismatch found above is recorded without ending the
            // check.
            for (std::size_t j = 0; j < node.points.size() && j < node.numbers.size(); ++j)
                if (!carries(node.points[j], node.numbers[j])) err << "point carries a number the table does not give it; ";
        }
        if (node.marks != marks) err << "node counts " << node.marks << " marks, holds " << marks << "; ";
        // A search reads the run's rows at its stride, not through the slots.
        if (node.run.count > node.points.size()) err << "run longer than the leaf; ";
        for (std::size_t j = 0; j < node.run.count && j < node.points.size(); ++j)
            if (node.points[j].get() != node.run.at(j)) err << "run names another point than its slot; ";
        if (!node.children.empty()) {
            if (!node.points.empty()) err << "internal node with points; ";
            if (node.children.size() != node.degree) err << "degree != children; ";
        }
        for (std::size_t i = 0; i < node.children.size(); ++i) {
            const Node& c = *node.children[i];
            if (c.childRangeMin.size() < node.children.size()) err << "short range vector; ";
            for (const PointPtr* e : entriesBelow(c)) {
                // The pivot's zero distance to itself is outside the radius bounds: with entries
                // at 2 and 5, radiusMin may be 2.
                if (e == &c.pivot) continue;
                const double d = metric(c.pivot, *e);
                // Written as a negated conjunction so that a NaN distance or bound is reported
                // too.
                if (!(c.radiusMin <= d && d <= c.radiusMax)) err << "radius bound broken; ";
            }
            // Unlike the radius, a range covers the pivot of child s as well. For s == i that
            // includes c's own pivot, so the minimum there cannot exceed zero.
            for (std::size_t s = 0; s < node.children.size(); ++s)
                for (const PointPtr* e : entriesBelow(*node.children[s])) {
                    const double d = metric(c.pivot, *e);
                    if (!(c.childRangeMin[s] <= d && d <= c.childRangeMax[s])) err << "range bound broken; ";
                }
        }
    });
    // Every mark counted above was found in the set, so a larger set must hold addresses that are
    // no slot of this tree.
    if (marked != index.removed.size()) err << "marks outside their slots; ";
    // Marked entries still occupy slots: 10 stored with 2 marked must give a size of 8.
    if (stored - marked != index.size()) err << "size " << index.size() << " != live " << stored - marked << "; ";
    if ((index.tree == nullptr) != (index.size() == 0)) err << "tree presence disagrees with size; ";
    return err.str();
}

// A text picture of the tree: shape, pivots, points and bounds, with points
// named by their numbers.
inline std::string dumpTree(const Index& index) {
    // The stream keeps its default precision of six significant digits, so bounds that differ
    // beyond that print alike.
    std::ostringstream out;
    index.forEachNode([&](const Node& node) {
        out << "N " << node.degree << ' ' << node.radiusMin << ' ' << node.radiusMax << " p"
            << index.pointNumbers.numberOf(node.pivot) << " [";
        // A marked leaf point gets an x after its number, as in "3x 7 ".
        for (const auto& p : node.points) out << index.pointNumbers.numberOf(p) << (index.isMarkedRemoved(&p) ? "x " : " ");
        out << "] c" << node.children.size() << " r";
        for (double r : node.childRangeMin) out << ' ' << r;
        out << " /";
        for (double r : node.childRangeMax) out << ' ' << r;
        out << '\n';
    });
    return out.str();
}
