// tests/compiler/planes_test.cpp
#include "compiler/planes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "compiler/settings.h"

namespace {

class Planes : public testing::Test {
protected:
    // The tests expect exact plane numbers, so the table must start empty. The tolerance settings
    // are globals that some tests change, and they are put back here.
    void SetUp() override {
        ResetPlanes();
        badnormal_check = false;
        badnormal = 0;
    }
};

void ExpectPlane(int n, Vector normal, float dist, int type) {
    SCOPED_TRACE(n);
    EXPECT_EQ(map_planes[n].normal.x, normal.x);
    EXPECT_EQ(map_planes[n].normal.y, normal.y);
    EXPECT_EQ(map_planes[n].normal.z, normal.z);
    EXPECT_EQ(map_planes[n].dist, dist);
    EXPECT_EQ(map_planes[n].type, type);
}

// A request for -x at 5 stores the pair as +x at -5, then -x at 5. The caller therefore gets the
// odd number 1.
TEST_F(Planes, AxialPairKeepsThePositiveNormalFirst) {
    EXPECT_EQ(LookupPlane({-1, 0, 0}, 5), 1);
    ASSERT_EQ(num_map_planes, 2);
    ExpectPlane(0, {1, 0, 0}, -5, 0);
    ExpectPlane(1, {-1, 0, 0}, 5, 0);
    // Asking again, or for the flip, finds the pair.
    EXPECT_EQ(LookupPlane({-1, 0, 0}, 5), 1);
    EXPECT_EQ(LookupPlane({1, 0, 0}, -5), 0);
    EXPECT_EQ(num_map_planes, 2);
}

TEST_F(Planes, NonAxialPairKeepsTheRequestedNormalFirst) {
    EXPECT_EQ(LookupPlane({0.6f, -0.8f, 0}, 3), 0);
    ExpectPlane(0, {0.6f, -0.8f, 0}, 3, 4);
    // Negating the zero component gives -0, which compares equal to 0, so the exact comparison
    // still holds.
    ExpectPlane(1, {-0.6f, 0.8f, -0.0f}, -3, 4);
    EXPECT_EQ(LookupPlane({-0.6f, 0.8f, 0}, -3), 1);
}

TEST_F(Planes, DistancesSnapWithinAHundredthOfAnInteger) {
    struct Case { float asked; float stored; };
    const Case kCases[] = {
        {10.005f, 10}, {9.995f, 10}, {-3.992f, -4}, {10.02f, 10.02f}, {7.5f, 7.5f},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.asked);
        // Without an empty table, 9.995 could match the plane already stored for 10.005, and the
        // case would not test its own snapping.
        ResetPlanes();
        int n = LookupPlane({0, 0, 1}, c.asked);
        EXPECT_EQ(map_planes[n].dist, c.stored);
    }
}

TEST_F(Planes, NearlyAxialNormalsSnapToTheAxis) {
    int n = LookupPlane({0.000001f, 0.999995f, 0}, 32);
    // 0.999995 is 0.000005 short of 1, near enough to become exactly (0, 1, 0). Masking the low
    // bit checks the first plane of the pair whichever one was returned.
    ExpectPlane(n & ~1, {0, 1, 0}, 32, 1);
    // Not re-normalised when no component is close to an axis.
    Vector v{0.5f, 0.5f, 0};
    SnapNormal(v);
    EXPECT_EQ(v.x, 0.5f);
    EXPECT_EQ(v.y, 0.5f);
}

TEST_F(Planes, NearDuplicatesShareOnePlane) {
    int a = LookupPlane({0.6f, 0.8f, 0}, 100.3f);
    // The normal differs by 0.000005 per component and the distance by 0.005, both within the
    // matching tolerances.
    EXPECT_EQ(LookupPlane({0.600005f, 0.799995f, 0}, 100.305f), a);
    // A normal component 0.00002 away is another plane.
    EXPECT_NE(LookupPlane({0.60002f, 0.8f, 0}, 100.3f), a);
}

TEST_F(Planes, MatchesAcrossABucketBoundary) {
    // 15.995 and 16.004 fall into buckets 1 and 2; neighbours are searched too.
    int a = LookupPlane({0.6f, 0.8f, 0}, 15.995f);
    EXPECT_EQ(LookupPlane({0.6f, 0.8f, 0}, 16.004f), a);
    // Two entries are one pair, so the second lookup added nothing.
    EXPECT_EQ(num_map_planes, 2);
}

// Types 0 to 2 are exact axes. Types 3 to 5 name the axis with the largest component by size, and
// a tie goes to the earlier axis: (0.7071, 0.7071, 0) gives 3.
TEST_F(Planes, AxialTypes) {
    struct Case { Vector n; int type; };
    const Case kCases[] = {
        {{1, 0, 0}, 0},   {{0, -1, 0}, 1},         {{0, 0, 1}, 2},       {{0.8f, 0.6f, 0}, 3},
        {{0.6f, -0.8f, 0}, 4}, {{0, 0.6f, -0.8f}, 5}, {{0.7071f, 0.7071f, 0}, 3}, {{0, 0.7071f, 0.7071f}, 4},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.n.x << " " << c.n.y << " " << c.n.z);
        EXPECT_EQ(AxialTypeOfNormal(c.n), c.type);
    }
}

TEST_F(Planes, PlaneThroughPointsFollowsThePointOrder) {
    // (p0 - p1) x (p2 - p1) = (0,64,0) x (64,0,0) points down.
    int n = PlaneThroughPoints({0, 64, 16}, {0, 0, 16}, {64, 0, 16});
    // The distance is the dot product of a point and the normal: 16 * -1 = -16. The number is 1
    // because the pair stores +z first.
    ExpectPlane(n, {0, 0, -1}, -16, 2);
    EXPECT_EQ(n, 1);
}

TEST_F(Planes, BadNormalToleranceIsASetting) {
    // Length 0.7 passes the default test (bad is below 0.5), fails with a
    // tolerance of 0.2 (0.7 + 0.2 < 1) and passes with 0.4.
    EXPECT_GE(LookupPlane({0.7f, 0, 0}, 0), 0);
    badnormal_check = true;
    badnormal = 0.4f;
    EXPECT_GE(LookupPlane({0, 0.7f, 0}, 0), 0);
}

using PlanesDeathTest = Planes;

// GoogleTest runs suites whose names end in DeathTest before the others. It matches only standard
// error, so dup2 sends standard output there. The closing $ requires that no point list follows
// the message.
TEST_F(PlanesDeathTest, ShortBadNormalBeforeAnyPlanePoints) {
    EXPECT_EXIT((dup2(2, 1), LookupPlane({0.3f, 0, 0}, 0)), testing::ExitedWithCode(1),
                "ERROR \\*+\nFloatPlane: bad normal\n$");
}

TEST_F(PlanesDeathTest, BadNormalToleranceRejects) {
    badnormal_check = true;
    badnormal = 0.2f;
    EXPECT_EXIT((dup2(2, 1), LookupPlane({0.7f, 0, 0}, 0)), testing::ExitedWithCode(1), "FloatPlane: bad normal");
}

TEST_F(PlanesDeathTest, CollinearPointsNameThePoints) {
    EXPECT_EXIT((dup2(2, 1), PlaneThroughPoints({0, 0, 0}, {1, 1, 1}, {2, 2, 2})), testing::ExitedWithCode(1),
                "FloatPlane: bad normal\n  Plane Points: \\( 0 0 0 \\) \\( 1 1 1 \\) \\(2 2 2 \\)\n  Brush: ");
}

TEST_F(PlanesDeathTest, TableHoldsAtMostItsCapacity) {
    auto fill = [] {
        dup2(2, 1);
        // Distances 0, 2, 4 up to 65534 are too far apart to merge, so each lookup adds a pair and
        // the loop fills the table exactly.
        for (int i = 0; i < MAX_MAP_PLANES / 2; i++)
            LookupPlane({0, 0, 1}, static_cast<float>(i * 2));
        fprintf(stderr, "full at %d\n", num_map_planes);
        // No stored plane has distance -7, so this needs a new pair. The line printed before it
        // proves that the stop came here and not during the filling.
        LookupPlane({0, 0, 1}, -7);
    };
    EXPECT_EXIT(fill(), testing::ExitedWithCode(1), "full at 65536\n.*MAX_MAP_PLANES");
}

}  // namespace
