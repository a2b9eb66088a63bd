// tests/vis/portalflow_test.cpp
#include "vis/portalflow.h"

#include <gtest/gtest.h>

#include "common/bspfile.h"
#include "common/threads.h"
#include "tests/vis/gridlevels.h"
#include "vis/portalfile.h"

namespace {

VisWinding Square() {
    VisWinding w{};
    w.numpoints = 4;
    w.points[0] = {0, 0, 0};
    w.points[1] = {64, 0, 0};
    w.points[2] = {64, 64, 0};
    w.points[3] = {0, 64, 0};
    return w;
}

double Area(const VisWinding& w) {
    double a = 0;
    for (int i = 0; i < w.numpoints; i++) {
        const VisPoint& p = w.points[i];
        const VisPoint& q = w.points[(i + 1) % w.numpoints];
        a += p.x * q.y - q.x * p.y;
    }
    return std::fabs(a) / 2;
}

}  // namespace

TEST(PortalFlow, ChopKeepsTheFrontAndReturnsWholeOrNothingUncopied) {
    VisWinding square = Square(), out{};
    const VisWinding* half = ChopWindingInto(&square, VisPlane{{1, 0, 0}, 16}, &out);
    ASSERT_EQ(half, &out);
    EXPECT_EQ(out.numpoints, 4);
    EXPECT_NEAR(Area(out), 48 * 64, 1e-9);
    EXPECT_EQ(ChopWindingInto(&square, VisPlane{{1, 0, 0}, -1}, &out), &square);
    EXPECT_EQ(ChopWindingInto(&square, VisPlane{{1, 0, 0}, 65}, &out), nullptr);
    // Lying in the plane counts as in front: the chop keeps it whole.
    EXPECT_EQ(ChopWindingInto(&square, VisPlane{{0, 0, 1}, 0}, &out), &square);
    // A corner cut off makes a pentagon.
    const double r = std::sqrt(0.5);
    half = ChopWindingInto(&square, VisPlane{{-r, -r, 0}, -r * 96}, &out);
    ASSERT_EQ(half, &out);
    EXPECT_EQ(out.numpoints, 5);
    EXPECT_NEAR(Area(out), 64 * 64 - 32 * 32 / 2.0, 1e-6);
    // Cut along the diagonal: the two corners on the plane are kept, not
    // doubled, and nothing is made between them.
    half = ChopWindingInto(&square, VisPlane{{-r, -r, 0}, -r * 64}, &out);
    ASSERT_EQ(half, &out);
    EXPECT_EQ(out.numpoints, 3);
    EXPECT_NEAR(Area(out), 64 * 64 / 2.0, 1e-6);
}

// The flow only narrows: each portal's full set lies inside its base set, and
// on the S-bend it is strictly smaller for the portals out of the rooms.
TEST(PortalFlow, FullVisibilityLiesInsideBaseVisibility) {
    GridLevelDirectory dir;
    std::string level = dir.Compile("sbend", GridMapText(kSBendRows));
    LoadCompiledLevel(level);
    numthreads = 3;
    BasePortalVis();
    PortalFlow();
    int narrowed = 0;
    for (int p = 0; p < num_vis_portals; p++) {
        SCOPED_TRACE(p);
        const uint64_t* base = portal_flood + size_t(p) * size_t(portal_words);
        const uint64_t* full = portal_vis + size_t(p) * size_t(portal_words);
        int count = 0;
        for (int w = 0; w < portal_words; w++) {
            EXPECT_EQ(full[w] & ~base[w], 0u);
            count += std::popcount(full[w]);
        }
        EXPECT_EQ(count, portal_vis_count[p]);
        if (portal_vis_count[p] < portal_flood_count[p])
            narrowed++;
    }
    EXPECT_GT(narrowed, 0);
    ReleasePortalFlow();
    ReleaseBaseVis();
    ReleasePortals();
}

namespace {

// An open hall of pillars: many clusters that see each other along many paths.
const std::vector<std::string> kPillarHallRows = {
    "####################",
    "#L.................#",
    "#.#..#..#..#..#..#.#",
    "#..................#",
    "#..#..#..#..#..#...#",
    "#..................#",
    "#.#..#..#..#..#..#.#",
    "####################",
};

std::vector<uint64_t> FlowSets(int threads, int64_t split_paths) {
    numthreads = threads;
    flow_split_paths = split_paths;
    PortalFlow();
    flow_split_paths = FLOW_SPLIT_PATHS;
    return std::vector<uint64_t>(portal_vis, portal_vis + size_t(num_vis_portals) * size_t(portal_words));
}

}  // namespace

// The sets come from the level alone: the same at one thread or several, and
// with every flow handing most of its states off to other workers.
TEST(PortalFlow, SetsDependOnNeitherThreadsNorSplitFlows) {
    GridLevelDirectory dir;
    std::string level = dir.Compile("hall", GridMapText(kPillarHallRows));
    LoadCompiledLevel(level);
    numthreads = 1;
    BasePortalVis();
    const std::vector<uint64_t> one = FlowSets(1, FLOW_SPLIT_PATHS);
    EXPECT_EQ(FlowSets(4, FLOW_SPLIT_PATHS), one);
    const std::vector<uint64_t> split = FlowSets(4, 2);
    EXPECT_EQ(FlowSets(1, 2), split);
    EXPECT_EQ(FlowSets(3, 2), split);
    EXPECT_EQ(split, one);
    ReleasePortalFlow();
    ReleaseBaseVis();
    ReleasePortals();
}
