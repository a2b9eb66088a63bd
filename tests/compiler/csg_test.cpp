// tests/compiler/csg_test.cpp
#include "compiler/csg.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/core.h"
#include "common/winding.h"
#include "compiler/brushes.h"
#include "compiler/planes.h"
#include "compiler/settings.h"
#include "tests/support/treebuilder.h"

namespace {

Vector V(float x, float y, float z) { return Vector{x, y, z}; }

constexpr int CONTENTS_WATER = 0x20;

// Follows the next links to the end, so a null list gives 0 and a single brush must not still be
// linked to others.
float TotalVolume(const BspBrush* list) {
    float total = 0;
    for (; list; list = list->next)
        total += MeasureBrushVolume(list);
    return total;
}

// Shared set-up for the carving tests. The compiler works on global planes and settings, so each
// test starts by putting them back. Brushes point to the MapBrush they were made from, and the
// pieces cut from them keep that pointer; comparing it with &solid, &solid2, &water or &detail
// tells where an output brush came from.
class CsgTest : public testing::Test {
protected:
    void SetUp() override {
        // Plane numbers come from a global table; emptying it keeps a test independent of those
        // run before it.
        ResetPlanes();
        // The message test switches this on and leaves it on, so it is reset here for whichever
        // test follows.
        verbose = false;
        microvolume = 0.02f;
        min_bound = -16384;
        max_bound = 16384;
        solid.contents = CONTENTS_SOLID;
        // Same contents as solid, but a different address, so two brushes that carve alike can
        // still be told apart.
        solid2.contents = CONTENTS_SOLID;
        water.contents = CONTENTS_WATER;
        detail.contents = CONTENTS_SOLID | CONTENTS_DETAIL;
    }
    MapBrush solid{}, solid2{}, water{}, detail{};
};

TEST_F(CsgTest, BrushesApartOnBoundsOrOpposedPlanes) {
    BspBrush* a = MakeBox(&solid, V(0, 0, 0), V(64, 64, 64));
    // Shares only the face x = 64 with a. Meeting bounds count as apart, whichever brush is passed
    // first.
    BspBrush* touching = MakeBox(&solid, V(64, 0, 0), V(128, 64, 64));
    BspBrush* overlapping = MakeBox(&solid, V(32, 32, 32), V(96, 96, 96));
    EXPECT_TRUE(BrushesApart(a, touching));
    EXPECT_TRUE(BrushesApart(touching, a));
    EXPECT_FALSE(BrushesApart(a, overlapping));

    // Bounds that overlap, but a side of one lies on a side of the other facing
    // the other way: a wedge whose slope is the flipped slope of its neighbour.
    Vector n{0.6f, 0.8f, 0};
    // Both boxes have the same bounds, so the bounds test cannot separate them and only the
    // opposed planes can.
    BspBrush* w1 = MakeBox(&solid, V(0, 0, 0), V(64, 64, 64));
    BspBrush* w2 = MakeBox(&solid, V(0, 0, 0), V(64, 64, 64));
    w1->sides[0].planenum = LookupPlane(n, 40);
    // Planes are numbered in pairs that face opposite ways, so flipping the lowest bit gives the
    // other one. The two sides sit at different indices, 0 and 3, so the match has to be found
    // across all pairs of sides.
    w2->sides[3].planenum = w1->sides[0].planenum ^ 1;
    EXPECT_TRUE(BrushesApart(w1, w2));
    // The brushes are linked into one list here only to free them with a single call.
    FreeBspBrushList(ListOf({a, touching, overlapping, w1, w2}));
}

TEST_F(CsgTest, MayCarveTable) {
    struct Case {
        const char* name;
        int carver, carved;
        bool may;
    };
    const Case cases[] = {
        {"solid carves solid", CONTENTS_SOLID, CONTENTS_SOLID, true},
        {"solid carves water", CONTENTS_SOLID, CONTENTS_WATER, true},
        {"water never carves", CONTENTS_WATER, CONTENTS_SOLID, false},
        {"detail spares structure", CONTENTS_SOLID | CONTENTS_DETAIL, CONTENTS_SOLID, false},
        {"detail carves detail", CONTENTS_SOLID | CONTENTS_DETAIL,
         CONTENTS_WATER | CONTENTS_DETAIL, true},
        {"structure carves detail", CONTENTS_SOLID, CONTENTS_SOLID | CONTENTS_DETAIL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapBrush m1{}, m2{};
        m1.contents = c.carver;
        m2.contents = c.carved;
        // Both boxes are the same and fully overlap, so the contents alone decide the answer.
        BspBrush* b1 = MakeBox(&m1, V(0, 0, 0), V(8, 8, 8));
        BspBrush* b2 = MakeBox(&m2, V(0, 0, 0), V(8, 8, 8));
        EXPECT_EQ(MayCarve(b1, b2), c.may);
        FreeBspBrush(b1);
        FreeBspBrush(b2);
    }
}

TEST_F(CsgTest, SubtractGivesOutsidePiecesOrTheBrushItself) {
    // SubtractBspBrush has three outcomes: a new list of the pieces left over, null when nothing
    // is left, or the first brush itself when the two do not meet.
    BspBrush* a = MakeBox(&solid, V(0, 0, 0), V(64, 64, 64));
    BspBrush* corner = MakeBox(&solid, V(32, 32, -10), V(100, 100, 100));
    BspBrush* inside = MakeBox(&solid, V(-10, -10, -10), V(100, 100, 100));
    BspBrush* far = MakeBox(&solid, V(200, 0, 0), V(264, 64, 64));

    BspBrush* pieces = SubtractBspBrush(a, corner);
    ASSERT_NE(pieces, a);
    EXPECT_EQ(CountBspBrushes(pieces), 2);
    // The corner box covers x and y from 32 to 64 over the full height, so 32 * 32 * 64 = 65536
    // goes from 262144 and 196608 remains. The L shape left over needs two convex pieces.
    EXPECT_FLOAT_EQ(TotalVolume(pieces), 64 * 64 * 64 - 32 * 32 * 64);
    for (BspBrush* p = pieces; p; p = p->next)
        EXPECT_EQ(p->map_brush, &solid);
    // The pieces are new brushes owned by the caller. a stays valid beside them and is used again
    // below.
    FreeBspBrushList(pieces);

    EXPECT_EQ(SubtractBspBrush(a, inside), nullptr);
    // The result is a itself and not a copy, so freeing both would free it twice.
    EXPECT_EQ(SubtractBspBrush(a, far), a);
    // a was never changed.
    EXPECT_FLOAT_EQ(MeasureBrushVolume(a), 64 * 64 * 64);
    FreeBspBrushList(ListOf({a, corner, inside, far}));
}

TEST_F(CsgTest, AppendAndDropKeepTheirOrders) {
    BspBrush* b[5];
    for (int i = 0; i < 5; i++)
        b[i] = MakeBox(&solid, V(100.0f * i, 0, 0), V(100.0f * i + 8, 8, 8));
    BspBrush* list = ListOf({b[0], b[1]});
    // The second argument must be the last brush of the list being extended. The result is the new
    // last brush, which saves walking the list before the next append.
    BspBrush* tail = AppendBrushList(ListOf({b[2], b[3], b[4]}), b[1]);
    EXPECT_EQ(tail, b[4]);
    std::vector<BspBrush*> order;
    for (BspBrush* x = list; x; x = x->next)
        order.push_back(x);
    EXPECT_EQ(order, (std::vector<BspBrush*>{b[0], b[1], b[2], b[3], b[4]}));

    // Dropping rebuilds the list back to front, so the old head is now at the end and the returned
    // pointer has to replace it. ChopBrushes' output order depends on this reversal.
    list = DropBrushFromList(list, b[2]);
    order.clear();
    for (BspBrush* x = list; x; x = x->next)
        order.push_back(x);
    EXPECT_EQ(order, (std::vector<BspBrush*>{b[4], b[3], b[1], b[0]}));
    FreeBspBrushList(list);
}

TEST_F(CsgTest, TwoIdenticalCubesLeaveOne) {
    BspBrush* first = MakeBox(&solid, V(0, 0, 0), V(64, 64, 64));
    BspBrush* second = MakeBox(&solid2, V(0, 0, 0), V(64, 64, 64));
    // ChopBrushes takes over the list it is given; only the brushes it returns may be used and
    // freed afterwards.
    BspBrush* out = ChopBrushes(ListOf({first, second}));
    ASSERT_EQ(CountBspBrushes(out), 1);
    // The first lies wholly inside the second and is the one dropped.
    EXPECT_EQ(out, second);
    EXPECT_FLOAT_EQ(MeasureBrushVolume(out), 64 * 64 * 64);
    FreeBspBrushList(out);
}

TEST_F(CsgTest, SolidCubeCutsWaterBackToOnePiece) {
    for (int order = 0; order < 2; order++) {
        SCOPED_TRACE(order);
        BspBrush* w = MakeBox(&water, V(0, 0, 0), V(256, 64, 64));
        // Covers the water's end from x = 192 to 256 and sticks out 16 units in y and z, so the
        // water loses its whole end and stays one box.
        BspBrush* cube = MakeBox(&solid, V(192, -16, -16), V(320, 80, 80));
        BspBrush* out = ChopBrushes(order == 0 ? ListOf({w, cube}) : ListOf({cube, w}));
        ASSERT_EQ(CountBspBrushes(out), 2);
        // The output order changes with the input order, so the two brushes are told apart by
        // their map brush.
        const BspBrush* piece = out->map_brush == &water ? out : out->next;
        const BspBrush* kept = out->map_brush == &water ? out->next : out;
        ASSERT_EQ(piece->map_brush, &water);
        EXPECT_EQ(piece->mins[0], 0);
        EXPECT_EQ(piece->maxs[0], 192);
        EXPECT_FLOAT_EQ(MeasureBrushVolume(piece), 192 * 64 * 64);
        EXPECT_EQ(kept, cube);
        // The cube keeps its full 128 * 96 * 96, since water may not carve solid.
        EXPECT_FLOAT_EQ(MeasureBrushVolume(kept), 128 * 96 * 96);
        FreeBspBrushList(out);
    }
}

TEST_F(CsgTest, MutuallyShatteringBrushesStayUntouched) {
    // A cross: each arm would be cut in two by the other.
    BspBrush* a = MakeBox(&solid, V(0, 64, 0), V(192, 128, 64));
    BspBrush* b = MakeBox(&solid2, V(64, 0, 0), V(128, 192, 64));
    // b splits a into x 0 to 64 and 128 to 192, and a splits b the same way in y. With two pieces
    // on each side neither cut is taken, and the shared middle stays in both.
    BspBrush* out = ChopBrushes(ListOf({a, b}));
    ASSERT_EQ(CountBspBrushes(out), 2);
    // Both kept, each pushed on the keep list in turn.
    EXPECT_EQ(out, b);
    EXPECT_EQ(out->next, a);
    EXPECT_EQ(a->numsides, 6);
    EXPECT_EQ(b->numsides, 6);
    FreeBspBrushList(out);
}

TEST_F(CsgTest, OneSidedCarveThatWouldShatterIsNotTaken) {
    // The solid bar crosses the middle of the water: water would break in two,
    // and water may not carve, so the other count stays untried.
    BspBrush* w = MakeBox(&water, V(0, 0, 0), V(192, 64, 64));
    BspBrush* bar = MakeBox(&solid, V(64, -16, -16), V(128, 80, 80));
    // Cutting the water gives two pieces, and an untried cut counts as a very large number. Both
    // counts are above one, so the pair is left overlapping.
    BspBrush* out = ChopBrushes(ListOf({w, bar}));
    ASSERT_EQ(CountBspBrushes(out), 2);
    EXPECT_EQ(out, bar);
    EXPECT_EQ(out->next, w);
    EXPECT_FLOAT_EQ(MeasureBrushVolume(w), 192 * 64 * 64);
    FreeBspBrushList(out);
}

TEST_F(CsgTest, StructureCarvesDetailNeverTheReverse) {
    BspBrush* d = MakeBox(&detail, V(0, 0, 0), V(128, 64, 64));
    BspBrush* s = MakeBox(&solid, V(96, 0, 0), V(160, 64, 64));
    // s comes first in the list, yet it is d that is cut: the detail brush may not carve it. d
    // loses x 96 to 128 and remains one piece.
    BspBrush* out = ChopBrushes(ListOf({s, d}));
    ASSERT_EQ(CountBspBrushes(out), 2);
    const BspBrush* piece = out->map_brush == &detail ? out : out->next;
    const BspBrush* kept = out->map_brush == &detail ? out->next : out;
    EXPECT_EQ(piece->maxs[0], 96);
    EXPECT_EQ(kept, s);
    EXPECT_EQ(kept->mins[0], 96);
    FreeBspBrushList(out);
}

TEST_F(CsgTest, EqualCountsCarveTheLaterBrush) {
    // Each would leave one piece of the other: b2 is carved. The list from b1
    // (b1, b2, piece) loses b2 and turns round: piece, b1; both are then kept,
    // so the output runs b1, piece.
    BspBrush* b1 = MakeBox(&solid, V(0, 0, 0), V(64, 64, 64));
    BspBrush* b2 = MakeBox(&solid2, V(32, 0, 0), V(96, 64, 64));
    // The counts are 1 and 1. Only a strictly smaller count has the first brush carved, so b2 is
    // cut from 32..96 down to 64..96.
    BspBrush* out = ChopBrushes(ListOf({b1, b2}));
    ASSERT_EQ(CountBspBrushes(out), 2);
    EXPECT_EQ(out, b1);
    EXPECT_EQ(out->next->map_brush, &solid2);
    EXPECT_EQ(out->next->mins[0], 64);
    EXPECT_EQ(out->next->maxs[0], 96);
    FreeBspBrushList(out);
}

TEST_F(CsgTest, TouchingBrushesAreNeverSplit) {
    BspBrush* a = MakeBox(&solid, V(0, 0, 0), V(64, 64, 64));
    BspBrush* b = MakeBox(&solid2, V(64, 0, 0), V(128, 64, 64));
    BspBrush* out = ChopBrushes(ListOf({a, b}));
    ASSERT_EQ(CountBspBrushes(out), 2);
    // Nothing is cut, and each finished brush goes to the front of the output, so the input order
    // comes out reversed.
    EXPECT_EQ(out, b);
    EXPECT_EQ(out->next, a);
    FreeBspBrushList(out);
}

TEST_F(CsgTest, MessagesAndTheEmptyList) {
    verbose = true;
    testing::internal::CaptureStdout();
    // A null list is valid input. It still prints the heading and the count, but no line for the
    // output.
    EXPECT_EQ(ChopBrushes(nullptr), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "---- ChopBrushes ----\noriginal brushes: 0\n");

    BspBrush* first = MakeBox(&solid, V(0, 0, 0), V(64, 64, 64));
    BspBrush* second = MakeBox(&solid2, V(0, 0, 0), V(64, 64, 64));
    // Only one capture can be active at a time; the first was ended by reading it above.
    testing::internal::CaptureStdout();
    BspBrush* list = ChopBrushes(ListOf({first, second}));
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "---- ChopBrushes ----\noriginal brushes: 2\noutput brushes: 1\n");
    FreeBspBrushList(list);
}

// After chopping, two solid brushes share volume only when each would have
// been shattered by the other.
TEST_F(CsgTest, ChoppedSolidsOverlapOnlyWhenBothWouldShatter) {
    const Vector boxes[][2] = {
        {V(0, 0, 0), V(64, 64, 64)},     {V(32, 32, 32), V(96, 96, 96)},
        {V(0, 0, 48), V(64, 64, 128)},   {V(-32, 0, 0), V(8, 64, 64)},
        {V(0, 0, 0), V(64, 64, 64)},     {V(16, 16, 16), V(48, 48, 48)},
        {V(-64, 24, 24), V(160, 40, 40)},
    };
    constexpr int count = sizeof(boxes) / sizeof(boxes[0]);
    std::vector<BspBrush*> brushes;
    // Sized once before the loop, because the brushes hold pointers to its elements and growing
    // the vector could move them.
    std::vector<MapBrush> maps(count);
    for (int i = 0; i < count; i++) {
        maps[i].contents = CONTENTS_SOLID;
        maps[i].brushnum = i;
        brushes.push_back(MakeBox(&maps[i], boxes[i][0], boxes[i][1]));
    }
    BspBrush* out = ChopBrushes(ListOf(brushes));
    ASSERT_NE(out, nullptr);
    for (BspBrush* a = out; a; a = a->next) {
        for (BspBrush* b = a->next; b; b = b->next) {
            if (BrushesApart(a, b))
                continue;
            // All brushes here are solid, so each may carve the other and both cuts have to be
            // tried.
            BspBrush* rest_a = SubtractBspBrush(a, b);
            BspBrush* rest_b = SubtractBspBrush(b, a);
            // When both results are the brushes themselves, the two share no volume and there is
            // nothing to check.
            if (rest_a != a || rest_b != b) {
                SCOPED_TRACE(testing::Message() << "brushes " << a->map_brush->brushnum << " and "
                                                << b->map_brush->brushnum);
                // An uncut brush is counted as an empty list. That gives 0, as does a brush
                // swallowed whole, so both fail the test for more than one piece.
                EXPECT_GT(CountBspBrushes(rest_a == a ? nullptr : rest_a), 1);
                EXPECT_GT(CountBspBrushes(rest_b == b ? nullptr : rest_b), 1);
            }
            // An uncut result is still a link of the output list and must not be freed here.
            if (rest_a != a)
                FreeBspBrushList(rest_a);
            if (rest_b != b)
                FreeBspBrushList(rest_b);
        }
    }
    FreeBspBrushList(out);
}


// The pair scan exactly as the rules read, every pair after b1 in list order
// and every carve restarting the scan; ChopBrushes must give the same list.
BspBrush* ReferenceChop(BspBrush* list) {
    // keep holds finished brushes and work those still to be compared. A brush on keep is not
    // looked at again, even after a restart.
    BspBrush* keep = nullptr;
    BspBrush* work = list;
restart:
    if (!work)
        return keep;
    {
        // Looked up anew after every restart, because dropping a brush reverses the list and
        // appending lengthens it.
        BspBrush* tail = work;
        while (tail->next)
            tail = tail->next;
        BspBrush* next1;
        for (BspBrush* b1 = work; b1; b1 = next1) {
            // Saved first, since keeping b1 overwrites its next link.
            next1 = b1->next;
            for (BspBrush* b2 = b1->next; b2; b2 = b2->next) {
                if (BrushesApart(b1, b2))
                    continue;
                BspBrush *sub = nullptr, *sub2 = nullptr;
                // Stands for a cut that was not tried. It is far above any count met here, so it
                // loses the comparison below and also counts as more than one piece.
                int c1 = 999999, c2 = 999999;
                if (MayCarve(b2, b1)) {
                    sub = SubtractBspBrush(b1, b2);
                    // b1 came back uncut, so the two do not meet. No pieces were made and nothing
                    // has to be freed.
                    if (sub == b1)
                        continue;
                    // Nothing of b1 is left outside b2, so it goes altogether. Of two identical
                    // brushes this removes the earlier one.
                    if (!sub) {
                        work = DropBrushFromList(work, b1);
                        goto restart;
                    }
                    c1 = CountBspBrushes(sub);
                }
                if (MayCarve(b1, b2)) {
                    sub2 = SubtractBspBrush(b2, b1);
                    if (sub2 == b2) {
                        // The first cut may already have made pieces, which are given up before
                        // going on to the next pair.
                        FreeBspBrushList(sub);
                        continue;
                    }
                    if (!sub2) {
                        FreeBspBrushList(sub);
                        work = DropBrushFromList(work, b2);
                        goto restart;
                    }
                    c2 = CountBspBrushes(sub2);
                }
                if (!sub && !sub2)
                    continue;
                // Skips the pair unless some cut leaves a single piece, which keeps brushes from
                // being broken up without end. Counts of 2 and 2, or 2 and an untried cut, both
                // end here.
                if (c1 > 1 && c2 > 1) {
                    FreeBspBrushList(sub);
                    FreeBspBrushList(sub2);
                    continue;
                }
                // The cut that leaves fewer pieces wins, and a tie goes to the else branch and
                // carves b2.
                if (c1 < c2) {
                    FreeBspBrushList(sub2);
                    // Appending has to come before dropping: the drop turns the list round, after
                    // which tail is no longer its end. The new pieces therefore stand at the front
                    // when the scan restarts.
                    AppendBrushList(sub, tail);
                    work = DropBrushFromList(work, b1);
                } else {
                    FreeBspBrushList(sub);
                    AppendBrushList(sub2, tail);
                    work = DropBrushFromList(work, b2);
                }
                goto restart;
            }
            // b1 has been compared with every brush behind it and needs no cut. It moves to the
            // front of keep, and work shrinks so that a later restart begins behind it.
            b1->next = keep;
            keep = b1;
            work = next1;
        }
    }
    return keep;
}

TEST_F(CsgTest, ChopMatchesTheFullPairScan) {
    // Solid is listed twice so that it is drawn about half the time.
    const int kinds[] = {CONTENTS_SOLID, CONTENTS_SOLID, CONTENTS_WATER,
                         CONTENTS_SOLID | CONTENTS_DETAIL};
    for (int seed = 0; seed < 40; seed++) {
        SCOPED_TRACE(seed);
        // Seeding with the loop number makes a failing case repeatable from the seed in the trace.
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> coord(-12, 12), size(1, 10), kind(0, 3);
        int count = 10 + seed;
        std::vector<MapBrush> maps(count);
        std::vector<BspBrush*> a, b;
        for (int i = 0; i < count; i++) {
            Vector lo, hi;
            for (int axis = 0; axis < 3; axis++) {
                // Corners lie on multiples of 8 from -96 to 96 and edges are 8 to 80 long. The
                // coarse grid makes shared faces, touching boxes and full containment common.
                lo[axis] = 8.0f * coord(rng);
                hi[axis] = lo[axis] + 8.0f * size(rng);
            }
            maps[i].contents = kinds[kind(rng)];
            maps[i].brushnum = i;
            // Two separate sets of the same boxes, because each chop consumes its list. They share
            // the map brushes, so the pointers can be compared afterwards.
            a.push_back(MakeBox(&maps[i], lo, hi));
            b.push_back(MakeBox(&maps[i], lo, hi));
        }
        BspBrush* fast = ChopBrushes(ListOf(a));
        BspBrush* slow = ReferenceChop(ListOf(b));
        // Equal lengths are settled first; the loop below stops at the shorter list and would not
        // notice extra brushes.
        ASSERT_EQ(CountBspBrushes(fast), CountBspBrushes(slow));
        int index = 0;
        for (BspBrush *x = fast, *y = slow; x && y; x = x->next, y = y->next, index++) {
            SCOPED_TRACE(index);
            EXPECT_EQ(x->map_brush, y->map_brush);
            EXPECT_EQ(x->numsides, y->numsides);
            for (int axis = 0; axis < 3; axis++) {
                EXPECT_EQ(x->mins[axis], y->mins[axis]);
                EXPECT_EQ(x->maxs[axis], y->maxs[axis]);
            }
        }
        FreeBspBrushList(fast);
        FreeBspBrushList(slow);
    }
}

}  // namespace
