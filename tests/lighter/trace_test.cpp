// Line tests, leaf lookup and visibility on small levels built straight into
// the level tables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "common/bspfile.h"
#include "lighter/trace.h"
#include "tests/support/levelbuilder.h"

namespace {

// Small BSP levels are put together by hand from planes, leaves and nodes, and the answers of the
// segment tests, leaf lookup and visibility rows are checked against them. Segment tests walk the
// flattened trace_nodes array, so BuildTraceTree has to run after the level is complete and before
// the first segment query; leaf lookup and visibility also work on the level tables without it.
// All of these tables are global: the fixture empties them before each test, and a test that
// builds several levels resets them itself. SegmentBlocked, checked first on hand-worked cases,
// then serves as the reference for the packet, two-way and threaded queries.
constexpr int32_t OPEN = 0;
constexpr int32_t SOLID = 1;
constexpr int32_t WINDOW = 2;

// One node on the plane x = 0: open in front (x > 0), the given contents behind.
void OneNodeLevel(int32_t back_contents) {
    // The last argument is the plane type: 0 and 1 stand for planes across the x and y axis, while
    // the slanted planes further down use 3 and 4.
    const int plane = AddPlane({1, 0, 0}, 0, 0);
    const int open = AddLeaf(OPEN, 0);
    // Cluster -1 means the back leaf belongs to no cluster, which the test of empty visibility
    // relies on.
    const int back = AddLeaf(back_contents, -1);
    // The front child comes first and the back child second, in level nodes and trace nodes alike.
    AddNode(plane, LeafChild(open), LeafChild(back));
}

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLevelTables();
        // A count of zero is the unbuilt state, in which SegmentBlocked stops the program instead
        // of answering from a tree of an earlier test.
        num_trace_nodes = 0;
    }
};

using TraceDeathTest = TraceTest;

// The order of the two points matters, because the walk runs from start to end; blocked is
// compared directly with the 0 or 1 that SegmentBlocked returns.
struct SegmentCase {
    const char* name;
    Vector start, end;
    int blocked;
};

}  // namespace

TEST_F(TraceTest, OneNodeLevelHasOneTraceNodeWithTwoLeafMarkers) {
    OneNodeLevel(SOLID);
    BuildTraceTree();
    ASSERT_EQ(num_trace_nodes, 1);
    EXPECT_EQ(trace_nodes[0].type, 0);
    EXPECT_EQ(trace_nodes[0].dist, 0.0f);
    EXPECT_EQ(trace_nodes[0].normal.x, 1.0f);
    // The top bit marks a child as a leaf and the lowest bit says whether it blocks, so an open
    // leaf is 0x80000000 and a solid one 0x80000001. The leaf's own number is not kept.
    EXPECT_EQ(trace_nodes[0].children[0], 0x80000000u);
    EXPECT_EQ(trace_nodes[0].children[1], 0x80000001u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&trace_nodes[0]) % 32, 0u);
}

TEST_F(TraceTest, SegmentsAgainstOneSolidHalfSpace) {
    OneNodeLevel(SOLID);
    BuildTraceTree();
    // A segment goes to the front side alone while both ends are no more than 0.1 behind the
    // plane. An end at x = -0.05 therefore never reaches the solid, but one at -0.2 splits the
    // segment and its far part is blocked. The same rule sends 0.05 to -0.09 to the front.
    const SegmentCase cases[] = {
        {"both ends open", {5, 0, 0}, {50, 10, -3}, 0},
        {"start in solid, end open", {-10, 0, 0}, {10, 0, 0}, 1},
        {"start in solid, end in solid", {-10, 0, 0}, {-5, 3, 0}, 1},
        {"open start crossing into solid", {10, 0, 0}, {-10, 0, 0}, 1},
        {"grazing within 0.1 of the plane", {10, 0, 0}, {-0.05f, 0, 0}, 0},
        {"just past the grazing distance", {10, 0, 0}, {-0.2f, 0, 0}, 1},
        {"lying in the plane goes to the front only", {0.05f, -20, 0}, {-0.09f, 20, 0}, 0},
        {"lying in the plane exactly", {0, -20, 0}, {0, 20, 0}, 0},
        {"zero length in the open", {3, 3, 3}, {3, 3, 3}, 0},
    };
    for (const SegmentCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SegmentBlocked(c.start, c.end), c.blocked);
    }
}

TEST_F(TraceTest, WindowAndWaterLeavesNeverBlock) {
    // None of these values has the SOLID bit, so each becomes the open marker, including the last
    // one, which combines two bits.
    const int32_t kinds[] = {WINDOW, 8, 16, 32, 0x400, 0x8000, WINDOW | 0x10000000};
    for (int32_t contents : kinds) {
        SCOPED_TRACE(contents);
        // OneNodeLevel appends to the tables, so without the reset the new node would not be node
        // 0, the root.
        ResetLevelTables();
        OneNodeLevel(contents);
        BuildTraceTree();
        EXPECT_EQ(trace_nodes[0].children[1], 0x80000000u);
        EXPECT_EQ(SegmentBlocked({-10, 0, 0}, {10, 0, 0}), 0);
    }
}

TEST_F(TraceTest, SolidBitWithOtherBitsStillBlocks) {
    // The bit is tested, not the whole value: contents of 0x8000001 differ from SOLID but still
    // block.
    OneNodeLevel(SOLID | 0x8000000);
    BuildTraceTree();
    EXPECT_EQ(SegmentBlocked({10, 0, 0}, {-10, 0, 0}), 1);
}

TEST_F(TraceTest, GeneralPlaneUsesTheFullDotProduct) {
    // Plane 0.6x + 0.8y = 10; solid behind it.
    const int plane = AddPlane({0.6f, 0.8f, 0}, 10, 4);
    const int open = AddLeaf(OPEN);
    const int solid = AddLeaf(SOLID);
    AddNode(plane, LeafChild(open), LeafChild(solid));
    BuildTraceTree();
    EXPECT_EQ(SegmentBlocked({20, 20, 0}, {10, 10, 0}), 0);  // 14 and 28 in front
    // The origin gives 0 against a distance of 10, so the end lies 10 units behind the plane, in
    // the solid.
    EXPECT_EQ(SegmentBlocked({20, 20, 0}, {0, 0, 0}), 1);
    // Both ends give exactly 10: 3.6 + 6.4 and -1.2 + 11.2. A segment in the plane takes the front
    // side, while the point lookup on the next line takes the back for a point on the plane. The
    // two rules must not be merged.
    EXPECT_EQ(SegmentBlocked({6, 8, 0}, {-2, 14, 0}), 0);  // on the plane, along it
    EXPECT_EQ(FindPointLeaf({6, 8, 0}), solid);            // exactly on it: back
    EXPECT_EQ(FindPointLeaf({6, 8.01f, 0}), open);
}

TEST_F(TraceTest, TraceArrayIsInPreOrderWithFrontSubtreeFirst) {
    // World node 0 (x = 0): front is world node 2 (y = 0), back is world node 1
    // (y = 10); pre-order gives trace nodes 0, 1 (world 2), 2 (world 1).
    const int px = AddPlane({1, 0, 0}, 0, 0);
    const int py0 = AddPlane({0, 1, 0}, 0, 1);
    const int py10 = AddPlane({0, 1, 0}, 10, 1);
    const int l_open_a = AddLeaf(OPEN);
    const int l_solid_a = AddLeaf(SOLID);
    const int l_solid_b = AddLeaf(SOLID);
    const int l_open_b = AddLeaf(OPEN);
    // Children 2 and 1 are named before they exist. This works because nodes are numbered in the
    // order of the AddNode calls, so the next two calls must keep their order.
    AddNode(px, 2, 1);
    AddNode(py10, LeafChild(l_solid_b), LeafChild(l_open_b));  // world 1: x < 0
    AddNode(py0, LeafChild(l_open_a), LeafChild(l_solid_a));   // world 2: x > 0
    BuildTraceTree();
    ASSERT_EQ(num_trace_nodes, 3);
    EXPECT_EQ(trace_nodes[0].children[0], 1u);
    EXPECT_EQ(trace_nodes[0].children[1], 2u);
    // The distances tell the nodes apart: 0 belongs to world node 2 and 10 to world node 1, which
    // shows that the front subtree was written first.
    EXPECT_EQ(trace_nodes[1].dist, 0.0f);
    EXPECT_EQ(trace_nodes[2].dist, 10.0f);
    EXPECT_EQ(trace_nodes[1].children[0], 0x80000000u);
    EXPECT_EQ(trace_nodes[1].children[1], 0x80000001u);
    // World node 1 has its solid leaf in front, so its two markers are the other way round from
    // those of trace node 1.
    EXPECT_EQ(trace_nodes[2].children[0], 0x80000001u);
    EXPECT_EQ(trace_nodes[2].children[1], 0x80000000u);

    // Open: x > 0 with y > 0, and x < 0 with y < 10.
    const SegmentCase cases[] = {
        {"within the front open region", {5, 5, 0}, {50, 1, 0}, 0},
        {"front region into its solid", {5, 5, 0}, {5, -5, 0}, 1},
        {"across x = 0 where both sides are open", {5, 5, 0}, {-5, 5, 0}, 0},
        {"across x = 0 into the back solid", {5, 15, 0}, {-5, 15, 0}, 1},
        {"back region alone", {-5, 5, 0}, {-50, -50, 0}, 0},
        {"the far half blocks after an open near half", {-5, 5, 0}, {5, -5, 0}, 1},
    };
    for (const SegmentCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SegmentBlocked(c.start, c.end), c.blocked);
    }
    EXPECT_EQ(FindPointLeaf({5, 5, 0}), l_open_a);
    EXPECT_EQ(FindPointLeaf({5, -5, 0}), l_solid_a);
    EXPECT_EQ(FindPointLeaf({-5, 15, 0}), l_solid_b);
    EXPECT_EQ(FindPointLeaf({-5, 5, 0}), l_open_b);
    EXPECT_EQ(FindPointLeaf({0, 5, 0}), l_open_b);  // on x = 0: back
    // LeafForPoint returns the address of the leaf whose number FindPointLeaf gives, with the same
    // rule for points on a plane.
    EXPECT_EQ(LeafForPoint({5, 0, 0}), &level_leafs[l_solid_a]);  // on y = 0: back
}

TEST_F(TraceTest, DeepestAllowedChainWorks) {
    // A chain of MAX_TRACE_DEPTH nodes on the planes x = 0, 1, 2, ...: open
    // behind each plane, the next node in front; the last has solid in front.
    for (int i = 0; i < MAX_TRACE_DEPTH; i++) {
        const int plane = AddPlane({1, 0, 0}, static_cast<float>(i), 0);
        const bool last = i == MAX_TRACE_DEPTH - 1;
        // The open leaf is added before the solid one, so in the last round the solid leaf gets
        // the highest number, which the final lookup of this test expects.
        const int open = AddLeaf(OPEN);
        AddNode(plane, last ? LeafChild(AddLeaf(SOLID)) : i + 1, LeafChild(open));
    }
    BuildTraceTree();
    EXPECT_EQ(num_trace_nodes, MAX_TRACE_DEPTH);
    const float last_plane = static_cast<float>(MAX_TRACE_DEPTH - 1);
    // With 1024 levels the last plane is x = 1023. This segment ends at 1013, so it crosses most
    // of the chain through open leaves only; the next one ends at 1028, behind which no open leaf
    // is left.
    EXPECT_EQ(SegmentBlocked({-5, 0, 0}, {last_plane - 10, 0, 0}), 0);
    EXPECT_EQ(SegmentBlocked({-5, 0, 0}, {last_plane + 5, 0, 0}), 1);
    EXPECT_EQ(SegmentBlocked({last_plane + 5, 0, 0}, {-5, 0, 0}), 1);
    EXPECT_EQ(FindPointLeaf({last_plane + 5, 0, 0}), num_level_leafs - 1);
}

TEST_F(TraceTest, QueriesFromManyThreadsAgreeWithOneThread) {
    // A 4 x 4 checkerboard of solid and open cells on the xy plane.
    std::vector<int> cells;
    const int px[3] = {AddPlane({1, 0, 0}, 64, 0), AddPlane({1, 0, 0}, 128, 0),
                       AddPlane({1, 0, 0}, 192, 0)};
    const int py[3] = {AddPlane({0, 1, 0}, 64, 1), AddPlane({0, 1, 0}, 128, 1),
                       AddPlane({0, 1, 0}, 192, 1)};
    // Balanced trees over x then y: node children filled in afterwards.
    auto leaf_for = [&](int cx, int cy) { return LeafChild(AddLeaf((cx + cy) % 2 ? SOLID : OPEN)); };
    auto y_tree = [&](int cx) {
        // The zeros are placeholders: the numbers of the two child nodes are known only after they
        // have been added, and are then written into the root.
        const int root = AddNode(py[1], 0, 0);
        const int hi = AddNode(py[2], leaf_for(cx, 3), leaf_for(cx, 2));
        const int lo = AddNode(py[0], leaf_for(cx, 1), leaf_for(cx, 0));
        level_nodes[root].children[0] = hi;
        level_nodes[root].children[1] = lo;
        return root;
    };
    const int root = AddNode(px[1], 0, 0);
    const int hi = AddNode(px[2], 0, 0);
    const int lo = AddNode(px[0], 0, 0);
    level_nodes[root].children[0] = hi;
    level_nodes[root].children[1] = lo;
    // The front of px[2] is x > 192, which is column 3, and its back is column 2. Swapping any of
    // these four calls would mirror part of the board.
    level_nodes[hi].children[0] = y_tree(3);
    level_nodes[hi].children[1] = y_tree(2);
    level_nodes[lo].children[0] = y_tree(1);
    level_nodes[lo].children[1] = y_tree(0);
    BuildTraceTree();
    // Each level node becomes one trace node: 3 that split x and 4 columns of 3 that split y, 15
    // in all.
    EXPECT_EQ(num_trace_nodes, num_level_nodes);

    constexpr int kSegments = 4000;
    std::vector<Vector> starts(kSegments), ends(kSegments);
    // A fixed seed makes each run test the same segments, so a failure can be repeated.
    uint32_t seed = 12345;
    auto next = [&]() {
        seed = seed * 1664525u + 1013904223u;
        // The low 8 bits are dropped because they repeat quickly in this kind of generator. The
        // result runs from 0 to 255.99 in steps of 0.01, which covers the board of 4 cells of 64
        // units.
        return static_cast<float>((seed >> 8) % 25600) / 100.0f;
    };
    for (int i = 0; i < kSegments; i++) {
        // Braces evaluate the calls from left to right, so x is drawn before y with any compiler.
        starts[i] = {next(), next(), 0};
        ends[i] = {next(), next(), 0};
    }
    std::vector<int> expected(kSegments);
    for (int i = 0; i < kSegments; i++)
        expected[i] = SegmentBlocked(starts[i], ends[i]);

    // A segment inside one open cell is never blocked; from a solid cell always.
    EXPECT_EQ(SegmentBlocked({10, 10, 0}, {50, 50, 0}), 0);
    // The cell at (70, 10) is column 1, row 0; the sum is odd, so it is solid and the segment is
    // blocked at its start.
    EXPECT_EQ(SegmentBlocked({70, 10, 0}, {10, 10, 0}), 1);
    EXPECT_EQ(SegmentBlocked({10, 10, 0}, {70, 70, 0}), 0);   // through the corner point
    // This one crosses x = 64 at a y between 10 and 30, so it enters the solid cell in column 1,
    // row 0.
    EXPECT_EQ(SegmentBlocked({10, 10, 0}, {100, 30, 0}), 1);

    // Each thread writes only to its own row, so the threads share nothing but data and trace
    // nodes that they read.
    std::vector<std::vector<int>> results(4, std::vector<int>(kSegments));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // The thread number is captured by value because the loop changes t while the threads run.
        // The rest may be captured by reference, since the threads are joined before it goes out
        // of scope.
        threads.emplace_back([&, t]() {
            for (int i = 0; i < kSegments; i++)
                results[t][i] = SegmentBlocked(starts[i], ends[i]);
        });
    }
    for (std::thread& th : threads)
        th.join();
    for (int t = 0; t < 4; t++)
        EXPECT_EQ(results[t], expected) << "thread " << t;
}

// Slanted planes crossing at shallow angles, so that split points fall near
// another plane's tolerance band often enough: a chain in which each node's
// back child is the next node and its front child a leaf, solid and open in
// turn.
void SlantedChainLevel() {
    const Vector normals[5] = {{0.8f, 0.6f, 0}, {0.6f, -0.8f, 0}, {0.28f, 0.96f, 0}, {1, 0, 0},
                               {0.96f, 0.28f, 0}};
    const float dists[5] = {60, 10, 70, 100, 90};
    int planes[5];
    // Only normal 3 lies along an axis and gets type 0; the others need the full dot product.
    for (int i = 0; i < 5; i++)
        planes[i] = AddPlane(normals[i], dists[i], i == 3 ? 0 : 3);
    // The back child of node i is node i + 1, which for node 4 would be a node 5 that does not
    // exist. The line after the loop replaces it with an open leaf, and must do so before
    // BuildTraceTree, which refuses such a child.
    for (int i = 0; i < 5; i++)
        AddNode(planes[i], LeafChild(AddLeaf(i % 2 ? SOLID : OPEN, 0)), i + 1);
    level_nodes[4].children[1] = LeafChild(AddLeaf(OPEN, 0));
    BuildTraceTree();
}

// Coordinates from -50 to 150 in steps of 0.01.
struct PointSource {
    // The state carries on from call to call, so successive groups get different points from one
    // seed.
    uint32_t seed;
    float operator()() {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>((seed >> 8) % 20000) / 100.0f - 50.0f;
    }
    Vector Point() { return {(*this)(), (*this)(), (*this)()}; }
    // count segments, all from one start point when shared.
    void Group(int count, bool shared, std::vector<Vector>& starts, std::vector<Vector>& ends) {
        // One point is drawn for the whole group. A shared group keeps it as the start of each
        // segment, and otherwise the loop overwrites it with a new point per segment.
        starts.assign(count, Point());
        ends.resize(count);
        for (int k = 0; k < count; k++) {
            if (!shared)
                starts[k] = Point();
            ends[k] = Point();
        }
    }
};

TEST_F(TraceTest, SegmentsTestedTogetherGetTheirOwnAnswers) {
    SlantedChainLevel();
    PointSource next{99};
    // Groups from one start point as the lighter makes them, of every size
    // around the packet width, and unrelated segments.
    for (const int count : {1, 7, 8, 9, 16, 61}) {
        SCOPED_TRACE(count);
        for (int group = 0; group < 200; group++) {
            std::vector<Vector> starts, ends;
            next.Group(count, group % 2 == 0, starts, ends);
            // The value 7 is no possible answer, so an entry that the packet code fails to write
            // is noticed, above all in a last packet that is not full: 61 segments leave 5 after
            // seven packets of 8.
            std::vector<uint8_t> blocked(count, 7);
            SegmentsBlocked(count, starts.data(), ends.data(), blocked.data());
            for (int k = 0; k < count; k++)
                ASSERT_EQ(blocked[k], SegmentBlocked(starts[k], ends[k])) << group << " " << k;
        }
    }
}

TEST_F(TraceTest, OneWalkForBothDirectionsGivesBothAnswers) {
    SlantedChainLevel();
    PointSource next{4321};
    int known = 0, blocked = 0;
    constexpr int kSegments = 20000;
    for (int i = 0; i < kSegments; i++) {
        const Vector a{next(), next(), next()};
        const Vector b{next(), next(), next()};
        int reverse = 7;
        const int forward = SegmentBlockedBothWays(a, b, reverse);
        ASSERT_EQ(forward, SegmentBlocked(a, b)) << i;
        // The value -1 means that this walk did not settle the opposite direction. Any other value
        // must equal what a separate walk from b to a returns.
        ASSERT_TRUE(reverse == -1 || reverse == SegmentBlocked(b, a)) << i;
        known += reverse != -1;
        blocked += forward;
    }
    // Without this lower bound, a version that always returned -1 for the reverse would pass. More
    // than 18000 of the 20000 must be known.
    EXPECT_GT(known, kSegments * 9 / 10);
    // Between a tenth and nine tenths of the segments have to be blocked, so that neither answer
    // could be returned blindly.
    EXPECT_GT(blocked, kSegments / 10);
    EXPECT_LT(blocked, kSegments * 9 / 10);

    // The same walks eight at a time, from shared and from separate starts.
    for (const int count : {5, 8, 13, 40}) {
        SCOPED_TRACE(count);
        int packed_known = 0;
        for (int group = 0; group < 300; group++) {
            std::vector<Vector> starts, ends;
            next.Group(count, group % 2 == 0, starts, ends);
            std::vector<uint8_t> forward(count, 7);
            std::vector<int8_t> reverse(count, 7);
            SegmentsBlockedBothWays(count, starts.data(), ends.data(), forward.data(), reverse.data());
            for (int k = 0; k < count; k++) {
                ASSERT_EQ(forward[k], SegmentBlocked(starts[k], ends[k])) << group << " " << k;
                ASSERT_TRUE(reverse[k] == -1 || reverse[k] == SegmentBlocked(ends[k], starts[k]))
                    << group << " " << k;
                packed_known += reverse[k] != -1;
            }
        }
        // The packets are held to the same share of known answers: for groups of 5, more than 1350
        // of 1500.
        EXPECT_GT(packed_known, 300 * count * 9 / 10);
    }
}

TEST_F(TraceTest, EmptyVisibilityMakesEverythingVisible) {
    OneNodeLevel(SOLID);
    for (int i = 0; i < 15; i++)
        AddLeaf(OPEN);  // 17 leaves: 3 row bytes
    uint8_t row[MAX_VIS_ROW_BYTES];
    // The fill value shows where writing stops: the fourth byte must still hold 0x11 after three
    // row bytes are set.
    memset(row, 0x11, sizeof(row));
    EXPECT_TRUE(PointVisibility({10, 0, 0}, row));
    EXPECT_EQ(row[0], 0xFF);
    EXPECT_EQ(row[1], 0xFF);
    EXPECT_EQ(row[2], 0xFF);
    EXPECT_EQ(row[3], 0x11);
    // Even a point in a leaf without a cluster sees everything.
    memset(row, 0, sizeof(row));
    EXPECT_TRUE(PointVisibility({-10, 0, 0}, row));
    EXPECT_EQ(row[0], 0xFF);
}

TEST_F(TraceTest, VisibilityRowOfThePointsCluster) {
    // Leaves: 0 cluster 0 (x > 0), 1 cluster 1 (x < 0, y > 0), 2 without cluster.
    const int px = AddPlane({1, 0, 0}, 0, 0);
    const int py = AddPlane({0, 1, 0}, 0, 1);
    AddLeaf(OPEN, 0);
    AddLeaf(OPEN, 1);
    AddLeaf(OPEN, -1);
    AddNode(px, LeafChild(0), 1);
    AddNode(py, LeafChild(1), LeafChild(2));
    // Two clusters: 0 sees both (0x03), 1 sees only itself (0x02).
    const uint8_t vis[] = {2, 0, 0, 0,   20, 0, 0, 0,  21, 0, 0, 0,
                           21, 0, 0, 0,  22, 0, 0, 0,  0x03, 0x02, 0x02};
    memcpy(level_visibility, vis, sizeof(vis));
    // A size above zero turns off the rule that everything is visible, so from here on the point's
    // cluster decides.
    level_visibility_size = sizeof(vis);

    uint8_t row[MAX_VIS_ROW_BYTES];
    memset(row, 0x55, sizeof(row));
    EXPECT_TRUE(PointVisibility({5, 5, 0}, row));
    EXPECT_EQ(row[0], 0x03);
    EXPECT_TRUE(PointVisibility({-5, 5, 0}, row));
    EXPECT_EQ(row[0], 0x02);
    EXPECT_EQ(row[1], 0x55);  // one row byte for two clusters
    memset(row, 0x55, sizeof(row));
    // With visibility present, a point in a leaf without a cluster has no row: the call returns
    // false and leaves the buffer as it was.
    EXPECT_FALSE(PointVisibility({-5, -5, 0}, row));
    EXPECT_EQ(row[0], 0x55);
}

TEST_F(TraceDeathTest, DamagedTreesAreRefused) {
    struct DamageCase {
        const char* name;
        // A plain function pointer suffices because the lambdas capture nothing; each one builds
        // its level through the global tables alone.
        void (*make)();
        const char* message;
    };
    const DamageCase cases[] = {
        {"cycle",
         [] {
             const int p = AddPlane({1, 0, 0}, 0, 0);
             AddLeaf(OPEN);
             // The back child is node 0 itself, the shortest possible cycle.
             AddNode(p, LeafChild(0), 0);
         },
         "node 0 is reached twice"},
        {"child node beyond the table",
         [] {
             const int p = AddPlane({1, 0, 0}, 0, 0);
             AddLeaf(OPEN);
             AddNode(p, LeafChild(0), 7);
         },
         "node 0 has child node 7 of 1"},
        {"child leaf beyond the table",
         [] {
             const int p = AddPlane({1, 0, 0}, 0, 0);
             AddLeaf(OPEN);
             AddNode(p, LeafChild(0), LeafChild(3));
         },
         "node 0 has child leaf 3 of 1"},
        {"plane beyond the table",
         [] {
             AddLeaf(OPEN);
             AddNode(5, LeafChild(0), LeafChild(0));
         },
         "node 0 has plane 5 of 0"},
        {"too deep",
         [] {
             // The <= adds one node more than the limit, whereas DeepestAllowedChainWorks stops
             // exactly at it; together they pin the limit from both sides.
             for (int i = 0; i <= MAX_TRACE_DEPTH; i++) {
                 const int p = AddPlane({1, 0, 0}, static_cast<float>(i), 0);
                 AddNode(p, LeafChild(AddLeaf(OPEN)),
                         i == MAX_TRACE_DEPTH ? LeafChild(AddLeaf(SOLID)) : i + 1);
             }
         },
         "node tree deeper than 1024 levels"},
        {"no nodes", [] { AddLeaf(OPEN); }, "the level has no nodes"},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetLevelTables();
        // The damaged level is built in the test process and inherited by the child process of the
        // death test, so only BuildTraceTree can cause the expected exit.
        c.make();
        // A death test matches only what is written to stderr, so stdout is redirected there
        // first; otherwise a message printed to stdout would not be found.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                BuildTraceTree();
            },
            testing::ExitedWithCode(1), c.message);
    }
}

TEST_F(TraceDeathTest, UnbuiltTreeAndDamagedLookupsStop) {
    OneNodeLevel(SOLID);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            SegmentBlocked({1, 0, 0}, {2, 0, 0});
        },
        testing::ExitedWithCode(1), "the trace tree is not built");
    // A point at x = -1 is behind the plane and would return to node 0 forever. BuildTraceTree has
    // not run here, so the lookup has to detect the cycle itself.
    level_nodes[0].children[1] = 0;  // a cycle behind the plane
    EXPECT_EXIT(
        {
            dup2(2, 1);
            FindPointLeaf({-1, 0, 0});
        },
        testing::ExitedWithCode(1), "FindPointLeaf: the node tree is damaged");
}
