// tests/common/winding_test.cpp
#include "common/winding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <initializer_list>
#include <random>

#include "compiler/settings.h"

namespace {

// Builds a winding whose capacity equals its point count. numpoints serves as the write index and
// relies on NewWinding starting it at 0. The caller owns the result and releases it with
// FreeWinding.
Winding* MakeWinding(std::initializer_list<Vector> points) {
    Winding* w = NewWinding(static_cast<int>(points.size()));
    for (const Vector& p : points)
        w->p[w->numpoints++] = p;
    return w;
}

// A regular polygon of n points around the origin in the z = 0 plane,
// counter-clockwise seen from +z.
Winding* RegularPolygon(int n, float radius) {
    Winding* w = NewWinding(n);
    for (int i = 0; i < n; i++) {
        // The angle is computed in double and rounded to float only when stored. Point 0 has angle
        // 0 and lies exactly at (radius, 0, 0), which the corner-cutting test depends on.
        double a = 2 * M_PI * i / n;
        w->p[i] = Vector{static_cast<float>(radius * std::cos(a)),
                         static_cast<float>(radius * std::sin(a)), 0};
    }
    // NewWinding sets the capacity only; without this line the polygon would count as empty.
    w->numpoints = n;
    return w;
}

// Compares for exact equality, so it is meant for values that arithmetic leaves unrounded. Results
// of a real interpolation need EXPECT_NEAR.
void ExpectPoint(const Vector& p, float x, float y, float z) {
    EXPECT_EQ(p.x, x);
    EXPECT_EQ(p.y, y);
    EXPECT_EQ(p.z, z);
}

// Compares count and points in order, but not the capacity, which differs between a winding and
// its copy.
void ExpectSamePoints(const Winding* a, const Winding* b) {
    // Stops the helper when the counts differ, so the loop cannot run past the shorter winding.
    // The calling test itself goes on.
    ASSERT_EQ(a->numpoints, b->numpoints);
    for (int i = 0; i < a->numpoints; i++) {
        SCOPED_TRACE(i);
        ExpectPoint(a->p[i], b->p[i].x, b->p[i].y, b->p[i].z);
    }
}

// 10 by 10 in z = 0, corners counter-clockwise seen from +z.
Winding* Square() {
    return MakeWinding({{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}});
}

// Capacity and count are separate: a new winding can hold 7 points but has none yet. Freeing a
// null pointer is accepted, which later tests use for clip pieces that may be missing.
TEST(Winding, NewWindingIsZeroFilledWithTheCapacity) {
    Winding* w = NewWinding(7);
    EXPECT_EQ(w->numpoints, 0);
    EXPECT_EQ(w->maxpoints, 7);
    for (int i = 0; i < 7; i++)
        ExpectPoint(w->p[i], 0, 0, 0);
    FreeWinding(w);
    FreeWinding(nullptr);
}

// The copy is sized by the 3 points in use and not by the capacity of 10, so points cannot be
// appended to it without allocating again.
TEST(Winding, DuplicateHasCapacityOfItsCount) {
    Winding* w = NewWinding(10);
    w->p[0] = {1, 2, 3};
    w->p[1] = {4, 5, 6};
    w->p[2] = {7, 8, 9};
    w->numpoints = 3;
    Winding* copy = DuplicateWinding(w);
    EXPECT_NE(copy, w);
    EXPECT_EQ(copy->maxpoints, 3);
    ExpectSamePoints(copy, w);
    FreeWinding(w);
    FreeWinding(copy);
}

// PlaneOfWinding takes the front as the side from which the points run clockwise. The square runs
// counter-clockwise seen from +z, so its normal is -z, and reversing the points turns it to +z.
TEST(Winding, FlipReversesThePointsAndThePlane) {
    Winding* w = Square();
    Winding* flipped = FlipWindingOrder(w);
    ASSERT_EQ(flipped->numpoints, 4);
    for (int i = 0; i < 4; i++)
        ExpectPoint(flipped->p[i], w->p[3 - i].x, w->p[3 - i].y, w->p[3 - i].z);
    Vector n1, n2;
    float d1, d2;
    PlaneOfWinding(w, n1, d1);
    PlaneOfWinding(flipped, n2, d2);
    ExpectPoint(n1, 0, 0, -1);
    ExpectPoint(n2, 0, 0, 1);
    FreeWinding(w);
    FreeWinding(flipped);
}

// A winding is measured as triangles fanned out from one point: the square is two of 50. The 4 by
// 3 triangle gives 6 at z = 5, so the height does not matter. Two points or points on one line
// span no triangle and give 0.
TEST(Winding, AreaOfFanAndDegenerateCases) {
    Winding* square = Square();
    EXPECT_EQ(MeasureWindingArea(square), 100);
    Winding* triangle = MakeWinding({{0, 0, 5}, {4, 0, 5}, {0, 3, 5}});
    EXPECT_EQ(MeasureWindingArea(triangle), 6);
    Winding* two = MakeWinding({{0, 0, 0}, {4, 0, 0}});
    EXPECT_EQ(MeasureWindingArea(two), 0);
    Winding* collinear = MakeWinding({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {5, 5, 5}});
    EXPECT_EQ(MeasureWindingArea(collinear), 0);
    FreeWinding(square);
    FreeWinding(triangle);
    FreeWinding(two);
    FreeWinding(collinear);
}

// The mean is taken per axis: x is 20 / 4 = 5, y is 12 / 4 = 3, z is (0 + 2 + 4 - 2) / 4 = 1. The
// extents mix coordinates of different points, so (10, 6, 4) being a corner is a coincidence of
// the data.
TEST(Winding, AverageAndExtents) {
    Winding* w = MakeWinding({{0, 0, 0}, {10, 0, 2}, {10, 6, 4}, {0, 6, -2}});
    Vector center;
    AverageWindingPoint(w, center);
    ExpectPoint(center, 5, 3, 1);
    Vector mins, maxs;
    WindingExtents(w, mins, maxs);
    ExpectPoint(mins, 0, 0, -2);
    ExpectPoint(maxs, 10, 6, 4);
    FreeWinding(w);

    // No points: the empty bounds, and no NaN for the mean.
    Winding* empty = NewWinding(0);
    // With no point to narrow them, the bounds keep their inverted start values. Minimum above
    // maximum is how a caller can recognise an empty winding.
    WindingExtents(empty, mins, maxs);
    ExpectPoint(mins, 999999, 999999, 999999);
    ExpectPoint(maxs, -999999, -999999, -999999);
    AverageWindingPoint(empty, center);
    ExpectPoint(center, 0, 0, 0);
    FreeWinding(empty);
}

// The corners lie 32768 from the centre along both axes and run clockwise seen from +z.
// PlaneOfWinding therefore returns the plane that went in, with the same normal and distance.
TEST(Winding, BaseWindingOfFloorPlane) {
    Winding* w = BaseWindingForPlane(Vector{0, 0, 1}, 64);
    ASSERT_EQ(w->numpoints, 4);
    ExpectPoint(w->p[0], 32768, 32768, 64);
    ExpectPoint(w->p[1], 32768, -32768, 64);
    ExpectPoint(w->p[2], -32768, -32768, 64);
    ExpectPoint(w->p[3], -32768, 32768, 64);
    Vector normal;
    float dist;
    PlaneOfWinding(w, normal, dist);
    ExpectPoint(normal, 0, 0, 1);
    EXPECT_EQ(dist, 64);
    FreeWinding(w);
}

// The axis decides the up vector, which shows as p[0] - p[3] (twice up).
TEST(Winding, BaseWindingAxisChoice) {
    struct AxisCase {
        const char* name;
        Vector normal;
        Vector up;  // expected direction of p[0] - p[3]
    };
    // The x and z components have to be the same float for the tie case to be a real tie.
    const float h = static_cast<float>(1 / std::sqrt(2.0));
    const AxisCase kCases[] = {
        // y is the largest: up starts from z.
        {"0.6 0.8 0", {0.6f, 0.8f, 0}, {0, 0, 1}},
        // Tie between x and z goes to x: up starts from z, not from x.
        {"h 0 h", {h, 0, h}, {-h, 0, h}},
        {"0.6 0 0.8 picks z", {0.6f, 0, 0.8f}, {0.8f, 0, -0.6f}},
        {"0.8 0 0.6 picks x", {0.8f, 0, 0.6f}, {-0.6f, 0, 0.8f}},
    };
    for (const AxisCase& c : kCases) {
        SCOPED_TRACE(c.name);
        Winding* w = BaseWindingForPlane(c.normal, 10);
        Vector up;
        // The starting axis has its part along the normal removed. For normal (0.8, 0, 0.6): (0,
        // 0, 1) - 0.6 * (0.8, 0, 0.6) = (-0.48, 0, 0.64), which has length 0.8 and gives (-0.6, 0,
        // 0.8). Normalising the difference of the corners removes the size of the winding.
        NormalizeVector(VectorSubtract(w->p[0], w->p[3]), up);
        EXPECT_NEAR(up.x, c.up.x, 1e-5);
        EXPECT_NEAR(up.y, c.up.y, 1e-5);
        EXPECT_NEAR(up.z, c.up.z, 1e-5);
        FreeWinding(w);
    }
}

TEST(Winding, BaseWindingLiesInItsPlane) {
    for (int seed = 0; seed < 50; seed++) {
        SCOPED_TRACE(seed);
        // Each pass seeds its own generator, so the seed shown by SCOPED_TRACE is enough to repeat
        // a failure alone.
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1, 1);
        Vector normal{u(rng), u(rng), u(rng)};
        // NormalizeVector returns the length from before scaling. Very short random vectors are
        // skipped, since their direction carries more rounding error.
        if (NormalizeVector(normal, normal) < 0.1f)
            continue;
        float dist = u(rng) * 4000;
        Winding* w = BaseWindingForPlane(normal, dist);
        // The corners lie tens of thousands of units out, where neighbouring floats are about
        // 0.004 apart, so a tolerance of 0.02 allows for a few roundings.
        for (int i = 0; i < 4; i++)
            EXPECT_NEAR(DotProduct(w->p[i], normal) - dist, 0, 0.02);
        Vector n;
        float d;
        PlaneOfWinding(w, n, d);
        EXPECT_GT(DotProduct(n, normal), 0.9999f);
        EXPECT_NEAR(d, dist, 0.02);
        FreeWinding(w);
    }
}

// For an axial plane the split coordinate is set to the plane distance and not interpolated. The
// exact comparisons with 3.3f rely on this, because an interpolated value could be off by a
// rounding step.
TEST(Winding, ClipAxialSquareLandsExactlyOnThePlane) {
    Winding* w = Square();
    const float dist = 3.3f;
    Winding *front, *back;
    ClipWinding(w, Vector{1, 0, 0}, dist, 0, &front, &back);
    ASSERT_NE(front, nullptr);
    ASSERT_NE(back, nullptr);
    // Walk order: point 0 back, split, point 1 front, point 2 front, split, point 3 back.
    ASSERT_EQ(back->numpoints, 4);
    ASSERT_EQ(front->numpoints, 4);
    // Each piece is allocated with four points more than the input has, here 4 + 4 = 8, whatever
    // it ends up using.
    EXPECT_EQ(front->maxpoints, 8);
    EXPECT_EQ(back->maxpoints, 8);
    ExpectPoint(back->p[0], 0, 0, 0);
    ExpectPoint(back->p[1], dist, 0, 0);
    ExpectPoint(back->p[2], dist, 10, 0);
    ExpectPoint(back->p[3], 0, 10, 0);
    ExpectPoint(front->p[0], dist, 0, 0);
    ExpectPoint(front->p[1], 10, 0, 0);
    ExpectPoint(front->p[2], 10, 10, 0);
    ExpectPoint(front->p[3], dist, 10, 0);

    // The negative axis gives -distance.
    Winding *f2, *b2;
    // The same plane seen from the other side: -x = -3.3, with the part below x = 3.3 in front.
    // Its p[0] is the corner at the origin and p[1] the first split point.
    ClipWinding(w, Vector{-1, 0, 0}, -dist, 0, &f2, &b2);
    ASSERT_NE(f2, nullptr);
    EXPECT_EQ(f2->p[1].x, dist);
    FreeWinding(f2);
    FreeWinding(b2);

    // The input is left untouched.
    Winding* original = Square();
    ExpectSamePoints(w, original);
    FreeWinding(original);
    FreeWinding(w);
    FreeWinding(front);
    FreeWinding(back);
}

TEST(Winding, SplitPointInterpolatesOnSlantedPlanes) {
    Winding* w = MakeWinding({{0, 0, 0}, {6, 0, 0}, {0, 6, 0}});
    Vector normal{0.6f, 0.8f, 0};
    Winding *front, *back;
    ClipWinding(w, normal, 1.2f, 0, &front, &back);
    ASSERT_NE(front, nullptr);
    ASSERT_NE(back, nullptr);
    // Point 0 is behind; the edge to point 1 is cut at x = 2, the closing
    // edge from point 2 at y = 1.5.
    ASSERT_EQ(back->numpoints, 3);
    EXPECT_NEAR(back->p[1].x, 2, 1e-5);
    EXPECT_EQ(back->p[1].y, 0);
    EXPECT_EQ(back->p[2].x, 0);
    EXPECT_NEAR(back->p[2].y, 1.5, 1e-5);
    ASSERT_EQ(front->numpoints, 4);
    // Point 0 of the back piece is the origin with distance 0; the two split points must lie on
    // the plane at 1.2.
    for (int i = 0; i < 3; i++)
        EXPECT_NEAR(DotProduct(back->p[i], normal), i == 0 ? 0 : 1.2, 1e-5);
    FreeWinding(w);
    FreeWinding(front);
    FreeWinding(back);
}

// Random cuts of a 12-sided polygon. Whatever the cut, the pieces must add up to the whole and
// each must stay on its own side of the plane.
TEST(Winding, SplitPiecesKeepTheArea) {
    for (int seed = 0; seed < 100; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1, 1);
        Winding* w = RegularPolygon(12, 100);
        // A small z part keeps most planes steep to the polygon, so that they cut through it and
        // do not run nearly parallel to it.
        Vector normal{u(rng), u(rng), u(rng) * 0.2f};
        NormalizeVector(normal, normal);
        float dist = u(rng) * 50;
        Winding *front, *back;
        ClipWinding(w, normal, dist, 0, &front, &back);
        // A plane that misses the polygon leaves one piece null, which counts as area 0.
        float area = (front ? MeasureWindingArea(front) : 0) + (back ? MeasureWindingArea(back) : 0);
        EXPECT_NEAR(area, MeasureWindingArea(w), 0.05);
        for (Winding* piece : {front, back}) {
            if (!piece)
                continue;
            // Flips the sign for the back piece, so one comparison serves both sides. The margin
            // of 0.01 absorbs rounding in the split points.
            float sign = piece == front ? 1 : -1;
            for (int i = 0; i < piece->numpoints; i++)
                EXPECT_GE(sign * (DotProduct(piece->p[i], normal) - dist), -0.01);
        }
        FreeWinding(w);
        FreeWinding(front);
        FreeWinding(back);
    }
}

// A winding with each point on the plane belongs to neither side, and the back is chosen for it.
// ClipWinding hands out a separate copy to be freed, while KeepWindingFront sets the caller's
// pointer to null.
TEST(Winding, WindingInThePlaneGoesToTheBack) {
    Winding* w = Square();
    Winding *front, *back;
    ClipWinding(w, Vector{0, 0, 1}, 0, 0, &front, &back);
    EXPECT_EQ(front, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_NE(back, w);
    ExpectSamePoints(back, w);
    FreeWinding(back);

    KeepWindingFront(&w, Vector{0, 0, 1}, 0, 0);
    EXPECT_EQ(w, nullptr);
    // A null winding may be passed again, so a chain of clips needs no check between its steps.
    KeepWindingFront(&w, Vector{0, 0, 1}, 0, 0);
    EXPECT_EQ(w, nullptr);
}

// Points on the plane do not make a winding count as crossing it. With nothing behind, the whole
// winding is front and no split is made.
TEST(Winding, TouchingFromTheFrontComesBackUnchanged) {
    // Two points on x = 0, two in front of it.
    Winding* w = Square();
    Winding *front, *back;
    ClipWinding(w, Vector{1, 0, 0}, 0, 0, &front, &back);
    EXPECT_EQ(back, nullptr);
    ASSERT_NE(front, nullptr);
    EXPECT_NE(front, w);
    ExpectSamePoints(front, w);
    FreeWinding(front);

    // ClipWinding returns a copy, but KeepWindingFront leaves the caller's own block in place when
    // there is nothing to cut off. The pointer comparison checks that.
    Winding* same = w;
    KeepWindingFront(&w, Vector{1, 0, 0}, 0, 0);
    EXPECT_EQ(w, same);
    EXPECT_EQ(w->numpoints, 4);
    FreeWinding(w);
}

// A distance equal to the epsilon still counts as on the plane. On points go into both pieces, so
// the two middle points close each triangle and no edge needs a split point.
TEST(Winding, PointsAtEpsilonAreOnAndMakeNoSplit) {
    // x = 2 front, x = 0.5 and -0.5 exactly at the epsilon, x = -2 back.
    Winding* w = MakeWinding({{2, 0, 0}, {0.5f, 5, 0}, {-2, 0, 0}, {-0.5f, -5, 0}});
    Winding *front, *back;
    ClipWinding(w, Vector{1, 0, 0}, 0, 0.5f, &front, &back);
    ASSERT_NE(front, nullptr);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(front->numpoints, 3);
    ExpectPoint(front->p[0], 2, 0, 0);
    ExpectPoint(front->p[1], 0.5f, 5, 0);
    ExpectPoint(front->p[2], -0.5f, -5, 0);
    ASSERT_EQ(back->numpoints, 3);
    ExpectPoint(back->p[0], 0.5f, 5, 0);
    ExpectPoint(back->p[1], -2, 0, 0);
    ExpectPoint(back->p[2], -0.5f, -5, 0);

    // Replaces w by its front part. front came from the earlier call as a block of its own, so it
    // can still be compared with it.
    KeepWindingFront(&w, Vector{1, 0, 0}, 0, 0.5f);
    ASSERT_NE(w, nullptr);
    ExpectSamePoints(w, front);
    FreeWinding(w);
    FreeWinding(front);
    FreeWinding(back);
}

// The plane is -y = -4, so in front means -y > -4, which is y < 4.
TEST(Winding, KeepWindingFrontKeepsTheFrontPart) {
    Winding* w = Square();
    KeepWindingFront(&w, Vector{0, -1, 0}, -4, 0.001f);
    ASSERT_NE(w, nullptr);
    // Keeps y < 4: point 0, point 1, split on the edge 1-2, split on 3-0.
    ASSERT_EQ(w->numpoints, 4);
    // A cut winding is a new block with the same allowance of four extra points as in ClipWinding.
    EXPECT_EQ(w->maxpoints, 8);
    ExpectPoint(w->p[0], 0, 0, 0);
    ExpectPoint(w->p[1], 10, 0, 0);
    ExpectPoint(w->p[2], 10, 4, 0);
    ExpectPoint(w->p[3], 0, 4, 0);
    FreeWinding(w);
}

// The two clips differ for normal components beyond 1: ClipWinding tests for
// exactly 1 and interpolates, KeepWindingFront takes the distance.
TEST(Winding, KeepWindingFrontTakesDistanceForComponentsOfAtLeastOne) {
    const Vector normal{2, 0, 0};  // plane 2x = 4, i.e. x = 2
    Winding* w = MakeWinding({{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0}});
    Winding *front, *back;
    ClipWinding(w, normal, 4, 0, &front, &back);
    ASSERT_NE(front, nullptr);
    // The edge runs from 2 * 0 - 4 = -4 to 2 * 4 - 4 = 4, so interpolation halves it and gives x =
    // 2.
    EXPECT_EQ(front->p[0].x, 2);
    KeepWindingFront(&w, normal, 4, 0);
    ASSERT_NE(w, nullptr);
    // Taking the plane distance as the coordinate gives 4, which fits the plane only when the
    // component is exactly 1. Callers have to pass unit normals.
    EXPECT_EQ(w->p[0].x, 4);
    FreeWinding(w);
    FreeWinding(front);
    FreeWinding(back);
}

// The cases fit a rule that a winding needs three sides of more than about 0.2 to count as real.
// The sliver has two sides of 100 and one of 0.1, so it is tiny despite its length. Two points
// give only two sides, one each way.
TEST(Winding, TinyWindings) {
    struct TinyCase {
        const char* name;
        std::initializer_list<Vector> points;
        bool tiny;
    };
    // Height of the isosceles triangle with legs 0.3 on a base of 0.5.
    const float h = static_cast<float>(std::sqrt(0.09 - 0.0625));
    const TinyCase kCases[] = {
        {"edges 0.5 0.3 0.3", {{0, 0, 0}, {0.5f, 0, 0}, {0.25f, h, 0}}, false},
        {"sliver 100 0.1 100", {{0, 0, 0}, {100, 0, 0}, {100, 0.1f, 0}}, true},
        {"square of 0.21", {{0, 0, 0}, {0.21f, 0, 0}, {0.21f, 0.21f, 0}, {0, 0.21f, 0}}, false},
        {"square of 0.19", {{0, 0, 0}, {0.19f, 0, 0}, {0.19f, 0.19f, 0}, {0, 0.19f, 0}}, true},
        {"two points", {{0, 0, 0}, {50, 0, 0}}, true},
    };
    for (const TinyCase& c : kCases) {
        SCOPED_TRACE(c.name);
        Winding* w = MakeWinding(c.points);
        EXPECT_EQ(IsTinyWinding(w), c.tiny);
        FreeWinding(w);
    }
}

// The limit applies to single coordinates and is twice the map bound. A winding from -8192 to 8192
// is 16384 wide and still passes with bounds of 4096, because no coordinate goes beyond 8192.
TEST(Winding, HugeWindingsFollowTheMapBounds) {
    Winding* base = BaseWindingForPlane(Vector{0, 0, 1}, 0);
    EXPECT_FALSE(IsHugeWinding(base));  // exactly at 2 * 16384
    Winding* beyond = MakeWinding({{0, 0, 0}, {32769, 0, 0}, {0, 1, 0}});
    EXPECT_TRUE(IsHugeWinding(beyond));
    Winding* below = MakeWinding({{0, 0, -32769}, {1, 0, 0}, {0, 1, 0}});
    EXPECT_TRUE(IsHugeWinding(below));

    // The bounds are globals used by other tests. Only EXPECT checks stand between saving and
    // restoring, so a failure cannot skip the restore.
    int saved_min = min_bound, saved_max = max_bound;
    min_bound = -4096;
    max_bound = 4096;
    Winding* mid = MakeWinding({{0, 0, 0}, {8193, 0, 0}, {0, 1, 0}});
    EXPECT_TRUE(IsHugeWinding(mid));
    Winding* edge = MakeWinding({{-8192, 0, 0}, {8192, 0, 0}, {0, 1, 0}});
    EXPECT_FALSE(IsHugeWinding(edge));
    min_bound = saved_min;
    max_bound = saved_max;
    for (Winding* w : {base, beyond, below, mid, edge})
        FreeWinding(w);
}

// Two points lie in the middle of a side: (5, 0, 0) and, as the last one, (0, 5, 0). The latter is
// found only if the last side is compared with the first across the end of the list.
TEST(Winding, DropCollinearPointsKeepsTheCorners) {
    Winding* w = MakeWinding({{0, 0, 0}, {5, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}, {0, 5, 0}});
    Vector* block = w->p;
    DropCollinearPoints(w);
    // Points are removed in place: the block and its capacity stay, and only the count shrinks.
    EXPECT_EQ(w->p, block);
    EXPECT_EQ(w->maxpoints, 6);
    ASSERT_EQ(w->numpoints, 4);
    ExpectPoint(w->p[0], 0, 0, 0);
    ExpectPoint(w->p[1], 10, 0, 0);
    ExpectPoint(w->p[2], 10, 10, 0);
    ExpectPoint(w->p[3], 0, 10, 0);

    // Nothing left to drop.
    DropCollinearPoints(w);
    EXPECT_EQ(w->numpoints, 4);
    FreeWinding(w);

    // A repeated point gives a zero-length side, which normalises to zero and is kept.
    Winding* repeated = MakeWinding({{0, 0, 0}, {0, 0, 0}, {10, 0, 0}, {0, 10, 0}});
    DropCollinearPoints(repeated);
    EXPECT_EQ(repeated->numpoints, 4);
    FreeWinding(repeated);
}

TEST(Winding, ClipResultsOfSixtyFourPointsAreAllowed) {
    // A 64-gon cut through two points: each piece gets no split beyond its share.
    Winding* w = RegularPolygon(64, 1000);
    Winding *front, *back;
    // Points 0 and 32 lie on the plane, the latter only within the epsilon because of rounding.
    // Each piece gets its 31 points plus these two, which makes 33.
    ClipWinding(w, Vector{0, 1, 0}, 0, 0.01f, &front, &back);
    ASSERT_NE(front, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(front->numpoints, 33);
    EXPECT_EQ(back->numpoints, 33);
    FreeWinding(w);
    FreeWinding(front);
    FreeWinding(back);
}

TEST(WindingDeathTest, FreeingAMarkedWindingStops) {
    Winding* w = NewWinding(3);
    // The mark FreeWinding leaves behind, set by hand so no freed block is read.
    w->numpoints = FREED_WINDING_MARK;
    // The exit happens in a child process, so w is still allocated here and has to be freed below.
    EXPECT_EXIT((dup2(2, 1), FreeWinding(w)), testing::ExitedWithCode(1),
                "FreeWinding: freed a freed winding");
    // Removes the mark again, since FreeWinding would stop this process as well.
    w->numpoints = 0;
    FreeWinding(w);
}

// Comparisons with NaN are false, so no component can come out as the largest and no axis is
// chosen.
TEST(WindingDeathTest, BaseWindingOfNaNNormalStops) {
    const float nan = std::nanf("");
    EXPECT_EXIT((dup2(2, 1), BaseWindingForPlane(Vector{nan, nan, nan}, 0)),
                testing::ExitedWithCode(1), "BaseWindingForPlane: no axis found");
}

// Point 0 has x = 1000 and its neighbours about 995, so the plane x = 999 cuts off just that
// corner. The front piece would have 63 + 2 = 65 points. The allowance of 64 + 4 is not used up,
// so the fixed limit is what stops it.
TEST(WindingDeathTest, ClipResultBeyondSixtyFourPointsStops) {
    // Cutting one corner off a 64-gon leaves 63 points and two split points.
    Winding* w = RegularPolygon(64, 1000);
    Winding *front, *back;
    EXPECT_EXIT((dup2(2, 1), ClipWinding(w, Vector{-1, 0, 0}, -999, 0, &front, &back)),
                testing::ExitedWithCode(1), "ClipWinding: MAX_POINTS_ON_WINDING");
    // The first clip ended in a child process, so w is unchanged. KeepWindingFront reports under
    // the name ClipWinding too.
    EXPECT_EXIT((dup2(2, 1), KeepWindingFront(&w, Vector{-1, 0, 0}, -999, 0)),
                testing::ExitedWithCode(1), "ClipWinding: MAX_POINTS_ON_WINDING");
    FreeWinding(w);
}

// The plane x = 0 halves the polygon, so each piece would stay well below the limit. It is the
// input of 65 points that is refused.
TEST(WindingDeathTest, InputBeyondSixtyFourPointsStops) {
    Winding* w = RegularPolygon(65, 1000);
    Winding *front, *back;
    EXPECT_EXIT((dup2(2, 1), ClipWinding(w, Vector{1, 0, 0}, 0, 0, &front, &back)),
                testing::ExitedWithCode(1), "ClipWinding: MAX_POINTS_ON_WINDING");
    EXPECT_EXIT((dup2(2, 1), DropCollinearPoints(w)), testing::ExitedWithCode(1),
                "DropCollinearPoints: MAX_POINTS_ON_WINDING");
    FreeWinding(w);
}

TEST(WindingDeathTest, ResultOutgrowingTheEstimateStops) {
    // A zigzag of ten points alternately in front and behind: every edge is
    // cut, so each piece gets 5 + 10 points against an estimate of 14.
    Winding* w = NewWinding(10);
    // Even points get y = 1 and odd ones y = -1. The closing edge from point 9 back to point 0
    // crosses the plane as well, which makes ten cuts.
    for (int i = 0; i < 10; i++)
        w->p[i] = Vector{static_cast<float>(i), i % 2 ? -1.0f : 1.0f, 0};
    w->numpoints = 10;
    Winding *front, *back;
    EXPECT_EXIT((dup2(2, 1), ClipWinding(w, Vector{0, 1, 0}, 0, 0, &front, &back)),
                testing::ExitedWithCode(1), "ClipWinding: points exceeded estimate");
    EXPECT_EXIT((dup2(2, 1), KeepWindingFront(&w, Vector{0, 1, 0}, 0, 0)),
                testing::ExitedWithCode(1), "ClipWinding: points exceeded estimate");
    FreeWinding(w);
}

// A plane needs two edges and so three points. The message gives the actual count, which helps to
// trace where a winding collapsed.
TEST(WindingDeathTest, PlaneOfTooFewPointsStops) {
    Winding* w = MakeWinding({{0, 0, 0}, {1, 0, 0}});
    Vector normal;
    float dist;
    EXPECT_EXIT((dup2(2, 1), PlaneOfWinding(w, normal, dist)), testing::ExitedWithCode(1),
                "PlaneOfWinding: winding has 2 points");
    FreeWinding(w);
}

}  // namespace
