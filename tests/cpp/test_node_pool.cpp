#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "index/node_pool.hpp"
#include "index_file_test_support.hpp"

namespace {

// Runs handed out earlier keep their place and their values however many
// follow, a run larger than any chunk included, and a cleared pool starts over.
TEST(NodePool, RunsStayWhereTheyWereHandedOut) {
    nnds::ArrayPool<double> pool;
    std::vector<nnds::PooledRun<double>> runs;
    for (std::size_t n : {1, 3, 40, 5, 100000, 7, 0, 2}) {
        runs.push_back(pool.allocate(n, static_cast<double>(n)));
        ASSERT_EQ(runs.back().size(), n);
    }
    for (int i = 0; i < 20000; ++i) pool.allocate(3, -1.0);
    for (const auto& run : runs)
        for (double v : run) ASSERT_EQ(v, static_cast<double>(run.size()));
    nnds::ArrayPool<double> other;
    other.swap(pool);
    EXPECT_EQ(runs[2][39], 40.0);  // the swap moved no value
    other.clear();
    EXPECT_EQ(other.allocate(2, 9.0)[1], 9.0);
}

// Nodes are made in groups side by side, and each made node is destroyed
// once: by clear, or with the pool.
struct Counted {
    explicit Counted(int& live) : live(live) { ++live; }
    ~Counted() { --live; }
    int& live;
};

TEST(NodePool, GroupsLieSideBySideAndAreDestroyedOnce) {
    int live = 0;
    {
        nnds::NodePool<Counted> pool;
        std::vector<std::pair<Counted*, std::size_t>> groups;
        for (std::size_t n : {1, 8, 3, 2000, 5, 12})
            groups.emplace_back(pool.make(n, [&](void* at, std::size_t) { new (at) Counted(live); }), n);
        EXPECT_EQ(live, 2029);
        for (const auto& [first, n] : groups)
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(&first[i].live, &live);
        // A throwing maker leaves the nodes made before it, and they are destroyed too.
        EXPECT_THROW(pool.make(4, [&](void* at, std::size_t i) {
                         if (i == 2) throw std::runtime_error("make");
                         new (at) Counted(live);
                     }),
                     std::runtime_error);
        EXPECT_EQ(live, 2031);
        pool.clear();
        EXPECT_EQ(live, 0);
        pool.make(3, [&](void* at, std::size_t) { new (at) Counted(live); });
        EXPECT_EQ(live, 3);
    }
    EXPECT_EQ(live, 0);
}

// In every tree, built point by point, in bulk, or loaded, the children of a
// node are one group of the pool.
std::string childrenApart(const Index& index) {
    std::string err;
    index.forEachNode([&](const Node& node) {
        for (std::size_t i = 1; i < node.children.size(); ++i)
            if (node.children[i] != node.children[0] + i) err = "children apart; ";
    });
    return err;
}

TEST(NodePool, ChildrenOfANodeLieSideBySide) {
    CountingMetric metric;
    std::mt19937 rng(11);
    std::vector<PointPtr> points;
    for (int i = 0; i < 3000; ++i) points.push_back(randomPoint(rng, 3, 100));
    Index oneByOne(4, 2, 6, 6, 50, true);
    oneByOne.setDistanceFunction(metric.bind());
    for (const PointPtr& p : points) oneByOne.add(p);
    Index bulk(5, 3, 9, 8);
    bulk.setDistanceFunction(metric.bind());
    bulk.add(points);
    ASSERT_GT(bulk.storedEntries(), 0u);
    EXPECT_EQ(childrenApart(oneByOne), "");
    EXPECT_EQ(childrenApart(bulk), "");

    ScratchDir dir;
    saveIndex(oneByOne, dir.file("a.idx"));
    Index loaded(4, 2, 6, 6, 50, true);
    loaded.setDistanceFunction(metric.bind());
    loadIndex(loaded, dir.file("a.idx"));
    EXPECT_EQ(childrenApart(loaded), "");
    EXPECT_EQ(dumpTree(loaded), dumpTree(oneByOne));
    EXPECT_EQ(checkTree(loaded), "");
}

}  // namespace
