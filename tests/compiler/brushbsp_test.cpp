// tests/compiler/brushbsp_test.cpp
#include "compiler/brushbsp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/core.h"
#include "common/entities.h"
#include "common/winding.h"
#include "compiler/brushes.h"
#include "compiler/csg.h"
#include "compiler/mapfile.h"
#include "compiler/planes.h"
#include "compiler/settings.h"
#include "tests/support/treebuilder.h"

namespace {

Vector V(float x, float y, float z) { return Vector{x, y, z}; }

// BoxBrush side order: +X, +Y, +Z, -X, -Y, -Z.
enum BoxSide { PX = 0, PY = 1, PZ = 2, NX = 3, NY = 4, NZ = 5 };

MapBrush MapBrushWithContents(int contents) {
    MapBrush mb{};
    mb.contents = contents;
    return mb;
}

const TreeNode* LeafOfPoint(const TreeNode* node, const Vector& p) {
    while (node->planenum != -1) {
        const MapPlane& plane = map_planes[node->planenum];
        node = DotProduct(p, plane.normal) - plane.dist >= 0 ? node->children[0] : node->children[1];
    }
    return node;
}

void FreeTree(TreeNode* node) {
    if (!node)
        return;
    FreeTree(node->children[0]);
    FreeTree(node->children[1]);
    FreeBspBrushList(node->brushlist);
    FreeBspBrush(node->volume);
    FreeTreeNode(node);
}

// Appends a box map brush to the map tables, with windings, bounds and
// visible sides as the map loader leaves them (no bevels: boxes need none).
// With a cut, a seventh side on that plane slices a corner off.
int AddMapBox(const Vector& mins, const Vector& maxs, int contents, int surf = 0,
              const Vector* cut_normal = nullptr, float cut_dist = 0) {
    int index = nummapbrushes++;
    MapBrush& mb = map_brushes[index];
    mb = MapBrush{};
    mb.brushnum = index;
    mb.contents = contents;
    mb.sides = &map_brush_sides[num_map_brush_sides];
    BspBrush* box = BoxBrush(mins, maxs);
    if (cut_normal) {
        BspBrush* cut = NewBspBrush(7);
        cut->numsides = 7;
        for (int i = 0; i < 6; i++)
            cut->sides[i].planenum = box->sides[i].planenum;
        cut->sides[6].planenum = LookupPlane(*cut_normal, cut_dist);
        BuildBrushWindings(cut);
        FreeBspBrush(box);
        box = cut;
    }
    for (int i = 0; i < box->numsides; i++) {
        BrushSide& s = map_brush_sides[num_map_brush_sides++];
        s = BrushSide{};
        s.planenum = box->sides[i].planenum;
        s.winding = box->sides[i].winding ? DuplicateWinding(box->sides[i].winding) : nullptr;
        s.contents = contents;
        s.surf = surf;
        s.visible = s.winding != nullptr;
    }
    mb.numsides = box->numsides;
    mb.mins = box->mins;
    mb.maxs = box->maxs;
    FreeBspBrush(box);
    return index;
}

class BrushBSPTest : public testing::Test {
protected:
    void SetUp() override {
        ResetPlanes();
        ResetMapBrushes();
        verbose = false;
        microvolume = 0.02f;
        min_bound = -16384;
        max_bound = 16384;
        bsp_counters = {};
    }
};

// ---- Brush operations -----------------------------------------------------------

TEST_F(BrushBSPTest, BoxBrushHasSixSidesAndItsVolume) {
    BspBrush* b = BoxBrush(V(0, 0, 0), V(64, 32, 16));
    ASSERT_EQ(b->numsides, 6);
    EXPECT_FLOAT_EQ(MeasureBrushVolume(b), 64 * 32 * 16);
    EXPECT_EQ(b->mins[0], 0);
    EXPECT_EQ(b->maxs[1], 32);
    EXPECT_EQ(b->maxs[2], 16);
    const MapPlane& px = map_planes[b->sides[PX].planenum];
    const MapPlane& nz = map_planes[b->sides[NZ].planenum];
    EXPECT_EQ(px.normal[0], 1);
    EXPECT_EQ(px.dist, 64);
    EXPECT_EQ(nz.normal[2], -1);
    EXPECT_EQ(nz.dist, 0);
    FreeBspBrush(b);
}

TEST_F(BrushBSPTest, VolumeOfNothingIsZero) {
    EXPECT_EQ(MeasureBrushVolume(nullptr), 0);
    BspBrush* b = NewBspBrush(3);
    b->numsides = 3;
    EXPECT_EQ(MeasureBrushVolume(b), 0);
    FreeBspBrush(b);
}

TEST_F(BrushBSPTest, DuplicateOwnsItsWindings) {
    BspBrush* b = BoxBrush(V(0, 0, 0), V(8, 8, 8));
    BspBrush* copy = DuplicateBspBrush(b);
    ASSERT_EQ(copy->numsides, 6);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(copy->sides[i].planenum, b->sides[i].planenum);
        EXPECT_NE(copy->sides[i].winding, b->sides[i].winding);
    }
    FreeBspBrush(b);
    EXPECT_FLOAT_EQ(MeasureBrushVolume(copy), 512);
    FreeBspBrush(copy);
}

TEST_F(BrushBSPTest, BevelSidesGetWindingsButClipNothing) {
    BspBrush* b = NewBspBrush(7);
    BspBrush* box = BoxBrush(V(0, 0, 0), V(64, 64, 64));
    for (int i = 0; i < 6; i++)
        b->sides[i].planenum = box->sides[i].planenum;
    // A bevel through the middle would cut the brush in half if it clipped.
    Vector n{0.6f, 0.8f, 0};
    b->sides[6].planenum = LookupPlane(n, DotProduct(n, V(32, 32, 0)));
    b->sides[6].bevel = true;
    b->numsides = 7;
    BuildBrushWindings(b);
    EXPECT_FLOAT_EQ(MeasureBrushVolume(box), 64 * 64 * 64);
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        EXPECT_FLOAT_EQ(MeasureWindingArea(b->sides[i].winding), 64 * 64);
    }
    EXPECT_NE(b->sides[6].winding, nullptr);
    FreeBspBrush(b);
    FreeBspBrush(box);
}

TEST_F(BrushBSPTest, BoundsPlaneSideTable) {
    struct Case {
        const char* name;
        Vector normal;
        float dist;
        int side;
    };
    const Case cases[] = {
        {"axial through the box", V(1, 0, 0), 32, PSIDE_BOTH},
        {"axial at the max face", V(1, 0, 0), 64, PSIDE_BACK},
        {"axial within tolerance of max", V(1, 0, 0), 63.9995f, PSIDE_BACK},
        {"axial at the min face", V(0, 0, 1), 0, PSIDE_FRONT},
        {"flipped axial at the min face", V(-1, 0, 0), 0, PSIDE_BACK},
        {"flipped axial through", V(0, -1, 0), -32, PSIDE_BOTH},
        {"diagonal through", V(0.6f, 0.8f, 0), 50, PSIDE_BOTH},
        {"diagonal past the far corner", V(0.6f, 0.8f, 0), 89.6f, PSIDE_BACK},
        {"diagonal before the near corner", V(0.6f, 0.8f, 0), -1, PSIDE_FRONT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int p = LookupPlane(c.normal, c.dist);
        EXPECT_EQ(BoundsPlaneSide(V(0, 0, 0), V(64, 64, 64), p), c.side);
    }
}

// ---- Splitting ------------------------------------------------------------------

TEST_F(BrushBSPTest, SplitThroughTheMiddleClosesBothHalves) {
    MapBrush mb = MapBrushWithContents(CONTENTS_SOLID);
    BspBrush* b = MakeBox(&mb, V(0, 0, 0), V(64, 64, 64));
    int p = LookupPlane(V(1, 0, 0), 16);
    BspBrush *front, *back;
    SplitBspBrush(b, p, &front, &back);
    ASSERT_NE(front, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_FLOAT_EQ(MeasureBrushVolume(front), 48 * 64 * 64);
    EXPECT_FLOAT_EQ(MeasureBrushVolume(back), 16 * 64 * 64);
    EXPECT_EQ(front->mins[0], 16);
    EXPECT_EQ(back->maxs[0], 16);
    EXPECT_EQ(front->map_brush, &mb);
    // Five sides survive on each side, then the cut closes the half.
    ASSERT_EQ(front->numsides, 6);
    ASSERT_EQ(back->numsides, 6);
    EXPECT_EQ(front->sides[5].planenum, p ^ 1);
    EXPECT_EQ(back->sides[5].planenum, p);
    EXPECT_EQ(front->sides[5].texinfo, -1);
    EXPECT_FALSE(front->sides[5].visible);
    EXPECT_FLOAT_EQ(MeasureWindingArea(back->sides[5].winding), 64 * 64);
    // The input is untouched.
    EXPECT_EQ(b->numsides, 6);
    EXPECT_FLOAT_EQ(MeasureBrushVolume(b), 64 * 64 * 64);
    FreeBspBrush(front);
    FreeBspBrush(back);
    FreeBspBrush(b);
}

TEST_F(BrushBSPTest, SplitDegenerateCasesCopyOrDrop) {
    struct Case {
        const char* name;
        Vector mins, maxs;
        Vector normal;
        float dist;
        bool front, back;
        bool whole;  // the surviving part is a copy of the input
    };
    const Case cases[] = {
        {"wholly behind", V(0, 0, 0), V(64, 64, 64), V(1, 0, 0), 100, false, true, true},
        {"wholly in front", V(0, 0, 0), V(64, 64, 64), V(1, 0, 0), -100, true, false, true},
        {"on the max face", V(0, 0, 0), V(64, 64, 64), V(1, 0, 0), 64, false, true, true},
        {"reaches 0.05 past", V(0, 0, 0), V(64, 64, 64), V(1, 0, 0), 63.95f, false, true, true},
        {"reaches 0.05 behind", V(0, 0, 0), V(64, 64, 64), V(0, 0, 1), 0.05f, true, false, true},
        // A thin rod: the cut polygon is tiny, so the larger reach decides.
        {"tiny cut, front reaches farther", V(0, 0, 0), V(0.15f, 0.15f, 64), V(0, 0, 1), 20,
         true, false, true},
        {"tiny cut, back reaches farther", V(0, 0, 0), V(0.15f, 0.15f, 64), V(0, 0, 1), 44,
         false, true, true},
        // The back fragment (0.3 x 0.3 x 0.15) is below the micro volume.
        {"micro fragment dropped", V(0, 0, 0), V(0.3f, 0.3f, 64), V(0, 0, 1), 0.15f, true, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BspBrush* b = BoxBrush(c.mins, c.maxs);
        BspBrush *front, *back;
        SplitBspBrush(b, LookupPlane(c.normal, c.dist), &front, &back);
        EXPECT_EQ(front != nullptr, c.front);
        EXPECT_EQ(back != nullptr, c.back);
        BspBrush* part = front ? front : back;
        if (part && c.whole) {
            EXPECT_EQ(part->numsides, 6);
            EXPECT_FLOAT_EQ(MeasureBrushVolume(part), MeasureBrushVolume(b));
        }
        if (part && !c.whole) {
            EXPECT_LT(MeasureBrushVolume(part), MeasureBrushVolume(b));
            EXPECT_EQ(part->sides[part->numsides - 1].texinfo, -1);
        }
        FreeBspBrush(front);
        FreeBspBrush(back);
        FreeBspBrush(b);
    }
}

TEST_F(BrushBSPTest, SplitOutOfRangePartsDegradeToWholeBrushes) {
    verbose = true;
    // The front part runs past max_bound and is dropped: the back gets the whole brush.
    BspBrush* b = BoxBrush(V(0, 0, 0), V(20000, 64, 64));
    BspBrush *front, *back;
    testing::internal::CaptureStdout();
    SplitBspBrush(b, LookupPlane(V(1, 0, 0), 100), &front, &back);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("bogus brush after clip\n"), std::string::npos);
    EXPECT_NE(out.find("split not on both sides\n"), std::string::npos);
    EXPECT_EQ(front, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->numsides, 6);
    EXPECT_EQ(back->maxs[0], 20000);
    FreeBspBrush(back);
    FreeBspBrush(b);

    // Both parts out of range: nothing is left.
    b = BoxBrush(V(-20000, 0, 0), V(20000, 64, 64));
    testing::internal::CaptureStdout();
    SplitBspBrush(b, LookupPlane(V(1, 0, 0), 0), &front, &back);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("split removed brush\n"), std::string::npos);
    EXPECT_EQ(front, nullptr);
    EXPECT_EQ(back, nullptr);
    FreeBspBrush(b);
}

TEST_F(BrushBSPTest, DominantSideTakesTheFartherReach) {
    BspBrush* b = BoxBrush(V(0, 0, 0), V(10, 10, 10));
    EXPECT_EQ(DominantBrushSide(b, LookupPlane(V(1, 0, 0), 3)), PSIDE_FRONT);
    EXPECT_EQ(DominantBrushSide(b, LookupPlane(V(1, 0, 0), 7)), PSIDE_BACK);
    // Equal reach: the front reach is met first and the back one must exceed it.
    EXPECT_EQ(DominantBrushSide(b, LookupPlane(V(1, 0, 0), 5)), PSIDE_FRONT);
    FreeBspBrush(b);
}

// ---- Classification -------------------------------------------------------------

TEST_F(BrushBSPTest, ClassifyFacingSideNeedsNoWinding) {
    BspBrush* b = BoxBrush(V(0, 0, 0), V(64, 64, 64));
    for (int i = 0; i < 6; i++) {
        FreeWinding(b->sides[i].winding);
        b->sides[i].winding = nullptr;
    }
    int splits = 7, eps = 0;
    bool hint = true, detail = false;
    int px = b->sides[PX].planenum;  // +X at 64: the brush is behind it
    EXPECT_EQ(ClassifyBrushAgainstPlane(b, px, &splits, &hint, &detail, &eps), 6);
    EXPECT_EQ(splits, 0);
    EXPECT_FALSE(hint);
    int x0 = b->sides[NX].planenum ^ 1;  // +X at 0: the brush is in front
    EXPECT_EQ(ClassifyBrushAgainstPlane(b, x0, &splits, &hint, &detail, &eps), 5);
    FreeBspBrush(b);
}

TEST_F(BrushBSPTest, ClassifyCountsSplitsHintDetailAndSlivers) {
    MapBrush mb = MapBrushWithContents(CONTENTS_SOLID);
    BspBrush* b = MakeBox(&mb, V(0, 0, 0), V(64, 64, 64));
    int p = LookupPlane(V(1, 0, 0), 32);
    int splits = 0, eps = 0;
    bool hint = false, detail = false;
    EXPECT_EQ(ClassifyBrushAgainstPlane(b, p, &splits, &hint, &detail, &eps), PSIDE_BOTH);
    EXPECT_EQ(splits, 4);  // the four sides running across x = 32
    EXPECT_FALSE(hint);
    EXPECT_FALSE(detail);
    EXPECT_EQ(eps, 0);

    // Skip sides are never counted; hint and detail sides set their flags.
    b->sides[PY].surf = SURF_SKIP;
    b->sides[PZ].surf = SURF_HINT;
    b->sides[NY].contents = CONTENTS_DETAIL;
    b->sides[NZ].visible = false;
    EXPECT_EQ(ClassifyBrushAgainstPlane(b, p, &splits, &hint, &detail, &eps), PSIDE_BOTH);
    EXPECT_EQ(splits, 2);
    EXPECT_TRUE(hint);
    EXPECT_TRUE(detail);

    // A plane 0.5 inside the max face: a sliver, counted as an epsilon brush;
    // the detail flag and the count carry over, the hint flag is cleared.
    b->sides[PZ].surf = 0;
    EXPECT_EQ(ClassifyBrushAgainstPlane(b, LookupPlane(V(1, 0, 0), 63.5f), &splits, &hint, &detail,
                                        &eps),
              PSIDE_BOTH);
    EXPECT_EQ(eps, 1);
    EXPECT_FALSE(hint);
    EXPECT_TRUE(detail);
    FreeBspBrush(b);
}

using BrushBSPDeathTest = BrushBSPTest;

TEST_F(BrushBSPDeathTest, BadPlaneNumberIsFatal) {
    BspBrush* b = BoxBrush(V(0, 0, 0), V(64, 64, 64));
    b->sides[3].planenum = MAX_MAP_PLANES;
    int splits, eps = 0;
    bool hint, detail = false;
    int p = LookupPlane(V(0, 1, 0), 32);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            ClassifyBrushAgainstPlane(b, p, &splits, &hint, &detail, &eps);
        },
        testing::ExitedWithCode(1), "bad planenum");
    b->sides[3].planenum = 0;
    FreeBspBrush(b);
}

TEST_F(BrushBSPDeathTest, PlaneOfAnAncestorIsFatal) {
    MapBrush mb = MapBrushWithContents(CONTENTS_SOLID);
    BspBrush* b = MakeBox(&mb, V(8, 8, 8), V(64, 64, 64));
    TreeNode* parent = NewTreeNode();
    TreeNode* node = NewTreeNode();
    node->parent = parent;
    parent->planenum = b->sides[PX].planenum;
    node->volume = BoxBrush(V(-128, -128, -128), V(128, 128, 128));
    EXPECT_EXIT(
        {
            dup2(2, 1);
            ChooseSplitSide(b, node);
        },
        testing::ExitedWithCode(1), "Tried parent\n  Brush Bounds: 8 8 8 -> 64 64 64\n");
    FreeBspBrush(node->volume);
    FreeTreeNode(node);
    FreeTreeNode(parent);
    FreeBspBrush(b);
}

// ---- The split heuristic --------------------------------------------------------

class ChooseSplitTest : public BrushBSPTest {
protected:
    void SetUp() override {
        BrushBSPTest::SetUp();
        node = NewTreeNode();
    }
    void TearDown() override {
        FreeBspBrushList(list);
        FreeBspBrush(node->volume);
        FreeTreeNode(node);
    }
    TreeNode* node = nullptr;
    BspBrush* list = nullptr;
};

TEST_F(ChooseSplitTest, EqualValuesGoToTheFirstSideMet) {
    // Two cubes side by side in x: their +Y and +Z planes are shared and score
    // alike (13); the first brush's +Y side is met first.
    MapBrush mb = MapBrushWithContents(CONTENTS_SOLID);
    node->volume = BoxBrush(V(-256, -256, -256), V(256, 256, 256));
    for (int order = 0; order < 2; order++) {
        SCOPED_TRACE(order);
        BspBrush* a = MakeBox(&mb, V(0, 0, 0), V(64, 64, 64));
        BspBrush* b = MakeBox(&mb, V(128, 0, 0), V(192, 64, 64));
        list = order == 0 ? ListOf({a, b}) : ListOf({b, a});
        BrushSide* chosen = ChooseSplitSide(list, node);
        EXPECT_EQ(chosen, &list->sides[PY]);
        // Both brushes face the plane; no tested mark is left behind.
        EXPECT_EQ(a->side, 6);
        EXPECT_EQ(b->side, 6);
        for (BspBrush* x = list; x; x = x->next) {
            for (int i = 0; i < x->numsides; i++)
                EXPECT_FALSE(x->sides[i].tested);
        }
        EXPECT_FALSE(node->detail_separator);
        FreeBspBrushList(list);
        list = nullptr;
    }
}

TEST_F(ChooseSplitTest, PassesDecideDetailSeparatorAndNonVisibleCount) {
    struct Case {
        const char* name;
        int contents;
        bool visible;
        bool separator;
        int nonvis;
    };
    const Case cases[] = {
        {"structural visible", CONTENTS_SOLID, true, false, 0},
        {"detail visible", CONTENTS_SOLID | CONTENTS_DETAIL, true, true, 0},
        {"structural not visible", CONTENTS_SOLID, false, true, 1},
        {"detail not visible", CONTENTS_SOLID | CONTENTS_DETAIL, false, true, 1},
    };
    node->volume = BoxBrush(V(-256, -256, -256), V(256, 256, 256));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapBrush mb = MapBrushWithContents(c.contents);
        list = MakeBox(&mb, V(0, 0, 0), V(64, 64, 64));
        for (int i = 0; i < 6; i++)
            list->sides[i].visible = c.visible;
        node->detail_separator = false;
        bsp_counters.nonvis_nodes = 0;
        EXPECT_EQ(ChooseSplitSide(list, node), &list->sides[PX]);
        EXPECT_EQ(node->detail_separator, c.separator);
        EXPECT_EQ(bsp_counters.nonvis_nodes, c.nonvis);
        FreeBspBrushList(list);
        list = nullptr;
    }
}

TEST_F(ChooseSplitTest, NoUsableSideGivesNone) {
    MapBrush mb = MapBrushWithContents(CONTENTS_SOLID);
    node->volume = BoxBrush(V(-256, -256, -256), V(256, 256, 256));
    list = MakeBox(&mb, V(0, 0, 0), V(64, 64, 64));
    list->sides[PX].texinfo = -1;
    list->sides[PY].bevel = true;
    list->sides[PZ].surf = SURF_SKIP;
    FreeWinding(list->sides[NX].winding);
    list->sides[NX].winding = nullptr;
    // The last two lie on the volume's boundary, so they cut nothing.
    FreeBspBrush(node->volume);
    node->volume = BoxBrush(V(-256, 0, 0), V(256, 256, 256));
    EXPECT_EQ(ChooseSplitSide(list, node), nullptr);
}

TEST_F(ChooseSplitTest, HintSidesAreCutOnlyByHintsUnlessDetailIsCut) {
    // Slabs along x; every brush spans y and z from -10 to 74, the node's
    // volume too, so only x planes can cut it. A: structural [0, 150];
    // B: structural [185, 190]; D: detail [140, 180]; H: hint [100, 200].
    // The y and z sides of A and B lie on node planes; those of D are visible
    // detail faces and those of H hint faces, so x planes inside D and H cut them.
    MapBrush solid = MapBrushWithContents(CONTENTS_SOLID);
    MapBrush detail = MapBrushWithContents(CONTENTS_SOLID | CONTENTS_DETAIL);
    MapBrush hint = MapBrushWithContents(0);
    node->volume = BoxBrush(V(0, -10, -10), V(512, 74, 74));
    BspBrush* a = MakeBox(&solid, V(0, -10, -10), V(150, 74, 74));
    BspBrush* b = MakeBox(&solid, V(185, -10, -10), V(190, 74, 74));
    BspBrush* d = MakeBox(&detail, V(140, -10, -10), V(180, 74, 74));
    BspBrush* h = MakeBox(&hint, V(100, -10, -10), V(200, 74, 74));
    for (int i : {PY, PZ, NY, NZ}) {
        a->sides[i].texinfo = -1;
        b->sides[i].texinfo = -1;
        h->sides[i].surf = SURF_HINT;
    }
    h->sides[PX].surf = SURF_SKIP;
    h->sides[NX].surf = SURF_SKIP;
    list = ListOf({a, b, d, h});
    // A's +X (x = 150) cuts D and H: 5 - 40 - 0 + 5 = -30, allowed because it
    // also cuts detail. B's +X (x = 190) cuts only H: it would score -13, but
    // the hint veto holds, since the detail flag starts clear for every
    // candidate and A's detail cut does not carry over. B's -X is vetoed alike.
    EXPECT_EQ(ChooseSplitSide(list, node), &a->sides[PX]);
    EXPECT_EQ(a->side, 6);
    EXPECT_EQ(b->side, PSIDE_FRONT);
    EXPECT_EQ(d->side, PSIDE_BOTH);
    EXPECT_EQ(h->side, PSIDE_BOTH);

    // Only the last brush's classification decides the hint flag: with H first
    // and A last, nothing vetoes B's +X any more, and -11 (B's -X) is the best.
    list = ListOf({h, d, b, a});
    EXPECT_EQ(ChooseSplitSide(list, node), &b->sides[NX]);
}

// ---- Whole trees ----------------------------------------------------------------

TEST_F(BrushBSPTest, SingleCubeMakesSixNodesAndSevenLeaves) {
    MapBrush mb = MapBrushWithContents(CONTENTS_SOLID);
    BspBrush* cube = MakeBox(&mb, V(0, 0, 0), V(64, 64, 64));
    verbose = true;
    testing::internal::CaptureStdout();
    BspTree* tree = BrushBSP(cube, V(-128, -128, -128), V(192, 192, 192));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("--- BrushBSP ---\n"), std::string::npos);
    EXPECT_NE(out.find("    1 brushes\n"), std::string::npos);
    EXPECT_NE(out.find("    6 visible faces\n"), std::string::npos);
    EXPECT_NE(out.find("    0 nonvisible faces\n"), std::string::npos);
    EXPECT_NE(out.find("    6 visible nodes\n"), std::string::npos);
    EXPECT_NE(out.find("    0 nonvis nodes\n"), std::string::npos);
    EXPECT_NE(out.find("    7 leafs\n"), std::string::npos);
    EXPECT_EQ(tree->mins[0], 0);
    EXPECT_EQ(tree->maxs[2], 64);

    // The six side planes in side order; each peels one empty leaf off the front
    // or the back, and the cube ends in the innermost leaf.
    struct Step {
        Vector normal;
        float dist;
        int inner;  // the child that holds the cube
    };
    const Step steps[] = {
        {V(1, 0, 0), 64, 1}, {V(0, 1, 0), 64, 1}, {V(0, 0, 1), 64, 1},
        {V(1, 0, 0), 0, 0},  {V(0, 1, 0), 0, 0},  {V(0, 0, 1), 0, 0},
    };
    const TreeNode* n = tree->headnode;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.dist);
        ASSERT_NE(n->planenum, -1);
        EXPECT_EQ(n->planenum, LookupPlane(s.normal, s.dist));
        EXPECT_EQ(n->planenum & 1, 0);
        EXPECT_FALSE(n->detail_separator);
        // The node keeps a copy of the splitting side; its brush is long gone.
        EXPECT_EQ(n->side.planenum & ~1, n->planenum);
        EXPECT_EQ(n->side.texinfo, 0);
        EXPECT_EQ(n->side.winding, nullptr);
        const TreeNode* empty = n->children[1 - s.inner];
        EXPECT_EQ(empty->planenum, -1);
        EXPECT_EQ(empty->contents, 0);
        EXPECT_EQ(empty->brushlist, nullptr);
        EXPECT_EQ(n->children[s.inner]->parent, n);
        n = n->children[s.inner];
    }
    ASSERT_EQ(n->planenum, -1);
    EXPECT_EQ(n->contents, CONTENTS_SOLID);
    ASSERT_EQ(CountBspBrushes(n->brushlist), 1);
    for (int i = 0; i < n->brushlist->numsides; i++)
        EXPECT_EQ(n->brushlist->sides[i].texinfo, -1);
    EXPECT_FLOAT_EQ(MeasureBrushVolume(n->volume), 64 * 64 * 64);
    EXPECT_EQ(bsp_counters.nodes, 13);
    FreeTree(tree->headnode);
    FreeBspTree(tree);
}

TEST_F(BrushBSPTest, EmptyListGivesOneEmptyLeaf) {
    BspTree* tree = BrushBSP(nullptr, V(-64, -64, -64), V(64, 64, 64));
    ASSERT_NE(tree->headnode, nullptr);
    EXPECT_EQ(tree->headnode->planenum, -1);
    EXPECT_EQ(tree->headnode->contents, 0);
    EXPECT_EQ(tree->mins[0], 999999);
    EXPECT_EQ(tree->maxs[0], -999999);
    EXPECT_EQ(bsp_counters.nodes, 1);
    FreeTree(tree->headnode);
    FreeBspTree(tree);
}

TEST_F(BrushBSPTest, MicroBrushWarnsButStays) {
    MapBrush mb = MapBrushWithContents(CONTENTS_SOLID);
    mb.entitynum = 3;
    mb.brushnum = 7;
    BspBrush* b = MakeBox(&mb, V(1, 1, 1), V(1.5f, 1.25f, 1.125f));
    testing::internal::CaptureStdout();
    BspTree* tree = BrushBSP(b, V(-64, -64, -64), V(64, 64, 64));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("WARNING: entity 3, brush 7: microbrush\n  Bounds: 1 1 1 -> 1.5 1.25 1.125\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(bsp_counters.brushes, 1);
    FreeTree(tree->headnode);
    FreeBspTree(tree);
}

TEST_F(BrushBSPTest, LeafContentsCombineUnlessASolidBrushFillsIt) {
    MapBrush water = MapBrushWithContents(8);
    MapBrush solid = MapBrushWithContents(CONTENTS_SOLID | CONTENTS_DETAIL);
    TreeNode* leaf = NewTreeNode();
    BspBrush* w = MakeBox(&water, V(0, 0, 0), V(8, 8, 8));
    BspBrush* s = MakeBox(&solid, V(0, 0, 0), V(8, 8, 8));
    MakeLeaf(leaf, ListOf({w, s}));
    EXPECT_EQ(leaf->planenum, -1);
    EXPECT_EQ(leaf->contents, 8 | CONTENTS_SOLID | CONTENTS_DETAIL);
    EXPECT_EQ(leaf->brushlist, w);

    // Once every side of the solid brush lies on a node plane the leaf is just solid.
    for (int i = 0; i < 6; i++)
        s->sides[i].texinfo = -1;
    MakeLeaf(leaf, leaf->brushlist);
    EXPECT_EQ(leaf->contents, CONTENTS_SOLID);
    FreeBspBrushList(leaf->brushlist);
    FreeTreeNode(leaf);
}

TEST_F(BrushBSPTest, PartitionRetiresFacingSidesAndSplitsStraddlers) {
    MapBrush mb = MapBrushWithContents(CONTENTS_SOLID);
    BspBrush* facing = MakeBox(&mb, V(0, 0, 0), V(64, 64, 64));
    BspBrush* cut = MakeBox(&mb, V(32, 100, 0), V(96, 164, 64));
    BspBrush* ahead = MakeBox(&mb, V(200, 0, 0), V(264, 64, 64));
    TreeNode node{};
    node.planenum = facing->sides[PX].planenum;
    facing->side = 6;
    cut->side = PSIDE_BOTH;
    ahead->side = PSIDE_FRONT;
    BspBrush *front, *back;
    PartitionBrushList(ListOf({facing, cut, ahead}), &node, &front, &back);
    // Pushed on the front: the front list runs ahead, cut's front half.
    ASSERT_EQ(CountBspBrushes(front), 2);
    ASSERT_EQ(CountBspBrushes(back), 2);
    EXPECT_EQ(front->mins[0], 200);
    EXPECT_EQ(front->next->mins[0], 64);
    EXPECT_EQ(back->maxs[0], 64);  // cut's back half, pushed after the facing copy
    EXPECT_EQ(back->mins[1], 100);
    EXPECT_EQ(back->next->mins[1], 0);
    EXPECT_EQ(back->next->sides[PX].texinfo, -1);
    EXPECT_EQ(back->next->sides[NX].texinfo, 0);
    // The input list is left for the caller to free.
    EXPECT_EQ(facing->sides[PX].texinfo, 0);
    FreeBspBrushList(front);
    FreeBspBrushList(back);
    FreeBspBrushList(facing);

    // A brush flat on the plane within the tolerance (code 0) bounds no
    // volume on either side and goes to neither list.
    BspBrush* flat = MakeBox(&mb, V(0, 0, 0), V(64, 64, 64));
    flat->side = 0;
    PartitionBrushList(flat, &node, &front, &back);
    EXPECT_EQ(front, nullptr);
    EXPECT_EQ(back, nullptr);
    FreeBspBrush(flat);
}

// ---- Block brush lists ----------------------------------------------------------

TEST_F(BrushBSPTest, BrushListTakesOnlyStrictOverlapsLastFirst) {
    AddMapBox(V(0, 0, 0), V(64, 64, 64), CONTENTS_SOLID);
    AddMapBox(V(-64, 0, 0), V(0, 64, 64), CONTENTS_SOLID);  // touches the block's min x
    AddMapBox(V(100, 100, 0), V(200, 200, 64), CONTENTS_SOLID, SURF_HINT);
    AddMapBox(V(0, 0, 600), V(64, 64, 700), CONTENTS_SOLID);  // above the block
    for (int i = 0; i < 6; i++)
        map_brushes[2].sides[i].visible = false;  // hint sides get marked by the list
    BspBrush* list = BrushListForBounds(0, nummapbrushes, V(0, 0, -512), V(512, 512, 512));
    ASSERT_EQ(CountBspBrushes(list), 2);
    EXPECT_EQ(list->map_brush, &map_brushes[2]);
    EXPECT_EQ(list->next->map_brush, &map_brushes[0]);
    EXPECT_EQ(list->mins[0], 100);
    for (int i = 0; i < 6; i++) {
        EXPECT_TRUE(list->sides[i].visible);
        EXPECT_NE(list->sides[i].winding, map_brushes[2].sides[i].winding);
    }
    FreeBspBrushList(list);
    EXPECT_EQ(BrushListForBounds(1, 2, V(0, 0, -512), V(512, 512, 512)), nullptr);
}

TEST_F(BrushBSPTest, BrushListTrimsToTheBlockInXAndYOnly) {
    AddMapBox(V(-100, 400, -1000), V(100, 600, 1000), CONTENTS_SOLID);
    Vector mins = V(0, 0, -512), maxs = V(512, 512, 512);
    BspBrush* list = BrushListForBounds(0, 1, mins, maxs);
    ASSERT_EQ(CountBspBrushes(list), 1);
    EXPECT_EQ(list->mins[0], 0);
    EXPECT_EQ(list->maxs[0], 100);
    EXPECT_EQ(list->mins[1], 400);
    EXPECT_EQ(list->maxs[1], 512);
    EXPECT_EQ(list->mins[2], -1000);
    EXPECT_EQ(list->maxs[2], 1000);
    EXPECT_NEAR(MeasureBrushVolume(list), 100.0 * 112 * 2000, 100.0 * 112 * 2000 * 1e-5);
    // The sides on block planes are retired; the others keep their faces.
    int retired = 0;
    for (int i = 0; i < list->numsides; i++) {
        const MapPlane& plane = map_planes[list->sides[i].planenum];
        bool on_block = (plane.type == 0 && std::fabs(plane.dist) == 0) ||
                        (plane.type == 1 && std::fabs(plane.dist) == 512);
        SCOPED_TRACE(i);
        if (on_block) {
            retired++;
            EXPECT_EQ(list->sides[i].texinfo, -1);
            EXPECT_FALSE(list->sides[i].visible);
        } else {
            EXPECT_EQ(list->sides[i].texinfo, 0);
        }
    }
    EXPECT_EQ(retired, 2);
    FreeBspBrushList(list);
}

// Random overlapping boxes through the whole chain: every point well inside a
// structural solid brush must land in a solid leaf, and every point well away
// from all brushes in an empty one.
TEST_F(BrushBSPTest, PointsInsideSolidBrushesLandInSolidLeaves) {
    for (int seed = 0; seed < 20; seed++) {
        SCOPED_TRACE(seed);
        ResetPlanes();
        ResetMapBrushes();
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> coord(-30, 30), size(1, 12);
        for (int i = 0; i < 12; i++) {
            Vector lo, hi;
            for (int axis = 0; axis < 3; axis++) {
                lo[axis] = 8.0f * coord(rng);
                hi[axis] = lo[axis] + 8.0f * size(rng);
            }
            int contents = (i % 4 == 3) ? 8 : CONTENTS_SOLID;
            if (i % 5 == 4)
                contents |= CONTENTS_DETAIL;
            AddMapBox(lo, hi, contents);
        }
        Vector mins = V(-512, -512, -512), maxs = V(512, 512, 512);
        BspBrush* list = ChopBrushes(BrushListForBounds(0, nummapbrushes, mins, maxs));
        BspTree* tree = BrushBSP(list, mins, maxs);
        std::uniform_real_distribution<float> unit(0, 1);
        for (int i = 0; i < nummapbrushes; i++) {
            const MapBrush& mb = map_brushes[i];
            for (int k = 0; k < 20; k++) {
                Vector p;
                for (int axis = 0; axis < 3; axis++)
                    p[axis] = mb.mins[axis] + 0.5f + unit(rng) * (mb.maxs[axis] - mb.mins[axis] - 1);
                const TreeNode* leaf = LeafOfPoint(tree->headnode, p);
                if ((mb.contents & CONTENTS_SOLID) && !(mb.contents & CONTENTS_DETAIL)) {
                    EXPECT_TRUE(leaf->contents & CONTENTS_SOLID) << "brush " << i;
                }
                EXPECT_TRUE(leaf->contents & (mb.contents | CONTENTS_SOLID)) << "brush " << i;
            }
        }
        for (int k = 0; k < 50; k++) {
            Vector p = V(unit(rng) * 1000 - 500, unit(rng) * 1000 - 500, unit(rng) * 1000 - 500);
            bool in_any = false;
            for (int i = 0; i < nummapbrushes; i++) {
                bool inside = true;
                for (int axis = 0; axis < 3; axis++) {
                    if (p[axis] < map_brushes[i].mins[axis] - 0.5f ||
                        p[axis] > map_brushes[i].maxs[axis] + 0.5f)
                        inside = false;
                }
                in_any = in_any || inside;
            }
            if (!in_any) {
                EXPECT_EQ(LeafOfPoint(tree->headnode, p)->contents, 0);
            }
        }
        FreeTree(tree->headnode);
        FreeBspTree(tree);
    }
}


// Structure and contents of two trees, node by node.
void ExpectSameTree(const TreeNode* a, const TreeNode* b) {
    ASSERT_EQ(a->planenum, b->planenum);
    EXPECT_EQ(a->detail_separator, b->detail_separator);
    if (a->planenum == -1) {
        EXPECT_EQ(a->contents, b->contents);
        EXPECT_EQ(CountBspBrushes(a->brushlist), CountBspBrushes(b->brushlist));
        return;
    }
    ExpectSameTree(a->children[0], b->children[0]);
    ExpectSameTree(a->children[1], b->children[1]);
}

// Scoring through sorted bounds must choose exactly what the plain scan of
// every brush chooses.
TEST_F(BrushBSPTest, SortedScoringBuildsTheSameTreeAsTheScan) {
    const int saved = split_index_min_brushes;
    for (int seed = 0; seed < 10; seed++) {
        SCOPED_TRACE(seed);
        ResetPlanes();
        ResetMapBrushes();
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> coord(-40, 40), size(1, 12), kind(0, 5);
        for (int i = 0; i < 60; i++) {
            Vector lo, hi;
            for (int axis = 0; axis < 3; axis++) {
                lo[axis] = 4.0f * coord(rng);
                hi[axis] = lo[axis] + 4.0f * size(rng) + (i % 7 == 0 ? 0.5f : 0.0f);
            }
            int k = kind(rng);
            int contents = k == 0 ? (CONTENTS_SOLID | CONTENTS_DETAIL) : k == 1 ? 8 : CONTENTS_SOLID;
            // Every third brush loses a corner to a sloped side.
            Vector slope = V(0.6f, 0.8f, 0);
            float dist = DotProduct(slope, hi) - 2;
            int index = AddMapBox(lo, hi, contents, k == 2 ? SURF_HINT : 0,
                                  i % 3 == 0 ? &slope : nullptr, dist);
            if (k == 3)
                map_brushes[index].sides[2].visible = false;
        }
        Vector mins = V(-256, -256, -256), maxs = V(256, 256, 256);
        TreeNode* heads[2];
        int nodes[2], nonvis[2];
        for (int run = 0; run < 2; run++) {
            split_index_min_brushes = run == 0 ? 1 << 30 : 0;
            BspBrush* list = ChopBrushes(BrushListForBounds(0, nummapbrushes, mins, maxs));
            BspTree* tree = BrushBSP(list, mins, maxs);
            heads[run] = tree->headnode;
            nodes[run] = bsp_counters.nodes;
            nonvis[run] = bsp_counters.nonvis_nodes;
            FreeBspTree(tree);
        }
        EXPECT_EQ(nodes[0], nodes[1]);
        EXPECT_EQ(nonvis[0], nonvis[1]);
        EXPECT_GT(nodes[0], 100);
        ExpectSameTree(heads[0], heads[1]);
        FreeTree(heads[0]);
        FreeTree(heads[1]);
    }
    split_index_min_brushes = saved;
}

// Over random lists of boxes, many with a corner cut by a plane of random
// slope, every candidate plane scores the same through the bounds tree as
// through the scan.
TEST_F(BrushBSPTest, SortedScoringMatchesTheScanForEveryPlane) {
    for (int seed = 0; seed < 30; seed++) {
        SCOPED_TRACE(seed);
        ResetPlanes();
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> coord(-20, 20), size(1, 10), kind(0, 4);
        std::uniform_real_distribution<float> unit(-1, 1);
        MapBrush maps[3] = {MapBrushWithContents(CONTENTS_SOLID),
                            MapBrushWithContents(CONTENTS_SOLID | CONTENTS_DETAIL),
                            MapBrushWithContents(0)};
        std::vector<BspBrush*> brushes;
        for (int i = 0; i < 40; i++) {
            Vector lo, hi;
            for (int axis = 0; axis < 3; axis++) {
                lo[axis] = 4.0f * coord(rng) + (i % 5 == 0 ? 0.25f : 0.0f);
                hi[axis] = lo[axis] + 4.0f * size(rng);
            }
            int k = kind(rng);
            BspBrush* b = MakeBox(&maps[k % 3], lo, hi);
            if (i % 2 == 0) {
                // Cut the corner nearest the maxs with a plane of random slope.
                Vector n = V(std::fabs(unit(rng)) + 0.1f, std::fabs(unit(rng)) + 0.1f, unit(rng));
                NormalizeVector(n, n);
                BspBrush* cut = NewBspBrush(7);
                cut->numsides = 7;
                for (int j = 0; j < 6; j++)
                    cut->sides[j] = b->sides[j], cut->sides[j].winding = nullptr;
                cut->sides[6] = b->sides[0];
                cut->sides[6].winding = nullptr;
                cut->sides[6].planenum = LookupPlane(n, DotProduct(n, hi) - 3);
                BuildBrushWindings(cut);
                cut->map_brush = b->map_brush;
                FreeBspBrush(b);
                b = cut;
            }
            for (int j = 0; j < b->numsides; j++) {
                if (k == 2)
                    b->sides[j].surf = SURF_HINT;
                if (k == 3 && j == 1)
                    b->sides[j].visible = false;
                if (k == 4 && j == 2)
                    b->sides[j].surf = SURF_SKIP;
            }
            brushes.push_back(b);
        }
        BspBrush* list = ListOf(brushes);
        int planes = 0;
        for (BspBrush* b = list; b; b = b->next) {
            for (int j = 0; j < b->numsides; j++) {
                int p = b->sides[j].planenum & ~1;
                bool hint[2], detail[2];
                int scan = ScoreSplitPlane(list, p, false, &hint[0], &detail[0]);
                int tree = ScoreSplitPlane(list, p, true, &hint[1], &detail[1]);
                SCOPED_TRACE(p);
                EXPECT_EQ(scan, tree);
                EXPECT_EQ(hint[0], hint[1]);
                EXPECT_EQ(detail[0], detail[1]);
                planes++;
            }
        }
        EXPECT_GT(planes, 200);
        FreeBspBrushList(list);
    }
}

// ---- Trees of loaded maps -------------------------------------------------------

// One side line in the classic syntax: three points whose plane faces along
// u x v, through q.
std::string SideLine(const Vector& q, const Vector& u, const Vector& v, const char* extra) {
    char line[256];
    std::snprintf(line, sizeof line, "( %g %g %g ) ( %g %g %g ) ( %g %g %g ) test/wall 0 0 0 1 1%s\n",
                  q.x + u.x, q.y + u.y, q.z + u.z, q.x, q.y, q.z, q.x + v.x, q.y + v.y, q.z + v.z,
                  extra);
    return line;
}

std::string BoxText(const Vector& lo, const Vector& hi, const char* extra = "") {
    const Vector X = V(64, 0, 0), Y = V(0, 64, 0), Z = V(0, 0, 64);
    std::string text = "{\n";
    text += SideLine(V(hi.x, 0, 0), Y, Z, extra);
    text += SideLine(V(lo.x, 0, 0), Z, Y, extra);
    text += SideLine(V(0, hi.y, 0), Z, X, extra);
    text += SideLine(V(0, lo.y, 0), X, Z, extra);
    text += SideLine(V(0, 0, hi.z), X, Y, extra);
    text += SideLine(V(0, 0, lo.z), Y, X, extra);
    return text + "}\n";
}

// True when p lies more than margin inside every non-bevel side of the brush.
bool PointInsideMapBrush(const MapBrush& mb, const Vector& p, float margin) {
    for (int i = 0; i < mb.numsides; i++) {
        if (mb.sides[i].bevel)
            continue;
        const MapPlane& plane = map_planes[mb.sides[i].planenum];
        if (DotProduct(p, plane.normal) - plane.dist > -margin)
            return false;
    }
    return true;
}

TEST_F(BrushBSPTest, LoadedMapPointsInsideSolidsLandInSolidLeaves) {
    // A room (floor, ceiling, four walls), a pillar through the floor, a wedge
    // with a sloped top, a pool of water sunk into the floor and a detail crate.
    std::string map = "{\n\"classname\" \"worldspawn\"\n";
    map += BoxText(V(-256, -256, -16), V(256, 256, 0));
    map += BoxText(V(-256, -256, 256), V(256, 256, 272));
    map += BoxText(V(-272, -256, -16), V(-256, 256, 272));
    map += BoxText(V(256, -256, -16), V(272, 256, 272));
    map += BoxText(V(-256, -272, -16), V(256, -256, 272));
    map += BoxText(V(-256, 256, -16), V(256, 272, 272));
    map += BoxText(V(-32, -32, -8), V(32, 32, 256));
    map += "{\n";
    map += SideLine(V(64, 0, 0), V(0, 64, 0), V(-64, 0, 64), "");  // x + z = 64 plane, sloped
    map += SideLine(V(0, 0, 0), V(0, 0, 64), V(0, 64, 0), "");
    map += SideLine(V(0, 64, 0), V(0, 0, 64), V(64, 0, 0), "");
    map += SideLine(V(0, 0, 0), V(64, 0, 0), V(0, 0, 64), "");
    map += SideLine(V(0, 0, 0), V(0, 64, 0), V(64, 0, 0), "");
    map += "}\n";
    map += BoxText(V(-150, 100, -8), V(150, 200, 8), " 32 0 0");
    map += BoxText(V(-200, 100, 0), V(-150, 150, 50), " 134217728 0 0");
    map += "}\n{\n\"classname\" \"info_player_start\"\n\"origin\" \"-100 -100 32\"\n}\n";

    testing::internal::CaptureStdout();
    LoadMapFileFromText("room.map", map.c_str(), static_cast<int>(map.size()));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(nummapbrushes, 10);
    const Entity& world = entities[0];
    int first = world.first_brush, end = world.first_brush + world.num_brushes;
    ASSERT_EQ(end - first, 10);
    EXPECT_GT(map_brushes[first + 7].numsides, 5);  // the wedge got its bevels

    // Two blocks split at x = 0, as the world compile cuts them.
    for (int block = 0; block < 2; block++) {
        SCOPED_TRACE(block);
        Vector mins = V(block == 0 ? -1024.0f : 0.0f, -1024, static_cast<float>(min_bound));
        Vector maxs = V(block == 0 ? 0.0f : 1024.0f, 1024, static_cast<float>(max_bound));
        BspBrush* list = ChopBrushes(BrushListForBounds(first, end, mins, maxs));
        BspTree* tree = BrushBSP(list, mins, maxs);
        std::mt19937 rng(block);
        std::uniform_real_distribution<float> unit(0, 1);
        int solid_hits = 0, water_hits = 0;
        for (int i = first; i < end; i++) {
            const MapBrush& mb = map_brushes[i];
            for (int k = 0; k < 200; k++) {
                Vector p;
                for (int axis = 0; axis < 3; axis++)
                    p[axis] = mb.mins[axis] + unit(rng) * (mb.maxs[axis] - mb.mins[axis]);
                if (p.x <= mins.x + 0.5f || p.x >= maxs.x - 0.5f || !PointInsideMapBrush(mb, p, 0.5f))
                    continue;
                const TreeNode* leaf = LeafOfPoint(tree->headnode, p);
                if ((mb.contents & CONTENTS_SOLID) && !(mb.contents & CONTENTS_DETAIL)) {
                    solid_hits++;
                    EXPECT_EQ(leaf->contents & CONTENTS_SOLID, CONTENTS_SOLID) << "brush " << i;
                } else if (mb.contents & 32) {
                    water_hits++;
                    EXPECT_TRUE(leaf->contents & (32 | CONTENTS_SOLID)) << "brush " << i;
                }
            }
        }
        EXPECT_GT(solid_hits, 100);
        EXPECT_GT(water_hits, 0);
        // The open air of the room holds nothing.
        EXPECT_EQ(LeafOfPoint(tree->headnode, V(block == 0 ? -100.0f : 100.0f, -100, 128))->contents, 0);
        FreeTree(tree->headnode);
        FreeBspTree(tree);
    }
}

}  // namespace
