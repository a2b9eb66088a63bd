/*
 * Checks the face steps one at a time on small hand-built polygons: merging, subdividing, making
 * faces from portals, welding corners, inserting T-junction vertices, cutting long outlines and
 * sharing edges. Each test hangs faces on the fixture's node, runs one step and compares points,
 * indexes and counters with values worked out by hand. Tables, settings and counters are globals,
 * so the fixture resets them before each test and a test changes only what it needs. The
 * T-junction tests depend on order: corners must be welded before insertion, which finds its
 * candidates among the vertices welded so far.
 */
#include "compiler/faces.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/winding.h"
#include "compiler/brushbsp.h"
#include "compiler/brushes.h"
#include "compiler/emit.h"
#include "compiler/planes.h"
#include "compiler/portals.h"
#include "compiler/settings.h"
#include "compiler/texinfo.h"

namespace {

Vector V(float x, float y, float z) { return Vector{x, y, z}; }

const Vector kUp{0, 0, 1};

// The point count is only room to allocate; numpoints grows as the points are stored. The caller
// owns the result and either frees it with FreeWinding or hands it to a face.
Winding* MakeWinding(const std::vector<Vector>& points) {
    Winding* w = NewWinding(static_cast<int>(points.size()));
    for (const Vector& p : points)
        w->p[w->numpoints++] = p;
    return w;
}

std::vector<Vector> PointsOf(const Winding* w) {
    return std::vector<Vector>(w->p, w->p + w->numpoints);
}

// Compares index by index, so an outline that is right but starts at another corner fails. The
// ASSERT lines leave only this helper, before a null or too short winding is read; the calling
// test goes on.
void ExpectPoints(const Winding* w, const std::vector<Vector>& expected) {
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->numpoints, static_cast<int>(expected.size()));
    for (size_t k = 0; k < expected.size(); k++) {
        SCOPED_TRACE("point " + std::to_string(k));
        EXPECT_FLOAT_EQ(w->p[k].x, expected[k].x);
        EXPECT_FLOAT_EQ(w->p[k].y, expected[k].y);
        EXPECT_FLOAT_EQ(w->p[k].z, expected[k].z);
    }
}

// A rectangle in z = 0, wound clockwise seen from above (so PlaneOfWinding gives +z).
std::vector<Vector> Rect(float x0, float y0, float x1, float y1) {
    return {V(x0, y0, 0), V(x0, y1, 0), V(x1, y1, 0), V(x1, y0, 0)};
}

// Appends a texinfo whose texture axes are world X and -Y scaled by 1/scale.
int AddTexinfo(int flags, float scale = 1) {
    // Fills the next unused slot and bumps the count only on return, so the slot number is both
    // the result and part of the texture name, which keeps names distinct. A scale of 2 stores
    // 0.5, so 2200 world units measure 1100 texture units.
    LevelTexinfo& t = level_texinfo[num_level_texinfo];
    t = LevelTexinfo{};
    t.vecs[0][0] = 1 / scale;
    t.vecs[1][1] = -1 / scale;
    t.flags = flags;
    t.nexttexinfo = -1;
    std::snprintf(t.texture, sizeof(t.texture), "test/tex%d", num_level_texinfo);
    return num_level_texinfo++;
}

// The face takes over the new winding. Until the face is put on a node's list, the test has to
// release it itself.
TreeFace* FaceWith(const std::vector<Vector>& points, int texinfo, int planenum, int contents = 0) {
    TreeFace* f = NewFace();
    f->winding = MakeWinding(points);
    f->texinfo = texinfo;
    f->planenum = planenum;
    f->contents = contents;
    return f;
}

// Puts the faces on the node's list in the order given.
void SetFaces(TreeNode& node, const std::vector<TreeFace*>& faces) {
    node.faces = nullptr;
    // Each face is pushed at the head, so walking the vector backwards leaves the list in the
    // given order.
    for (auto it = faces.rbegin(); it != faces.rend(); ++it) {
        (*it)->next = node.faces;
        node.faces = *it;
    }
}

// Faces that were merged or cut stay on the list, so a plain walk would count them beside the
// faces that replaced them; FaceIsLive filters them out.
std::vector<TreeFace*> LiveFaces(const TreeNode& node) {
    std::vector<TreeFace*> live;
    for (TreeFace* f = node.faces; f; f = f->next) {
        if (FaceIsLive(f))
            live.push_back(f);
    }
    return live;
}

void ReleaseFaces(TreeNode& node) {
    for (TreeFace* f = node.faces; f;) {
        // The link is read before the release, because f must not be touched afterwards.
        TreeFace* next = f->next;
        ReleaseFace(f);
        f = next;
    }
    // An empty list makes a second call harmless, so a test may release its faces midway and
    // TearDown can still run.
    node.faces = nullptr;
}

// A circle arc of points, clockwise seen from above, from angle a0 down to a1 (radians).
std::vector<Vector> Arc(float radius, double a0, double a1, int count) {
    std::vector<Vector> points;
    for (int k = 0; k < count; k++) {
        // Dividing by count - 1 puts both end angles in the result, so count must be at least 2.
        // With 33 points from pi to 0 the step is pi/32.
        double a = a0 + (a1 - a0) * k / (count - 1);
        points.push_back(V(static_cast<float>(radius * std::cos(a)), static_cast<float>(radius * std::sin(a)), 0));
    }
    return points;
}

// Gives each test a node on the floor plane with two leaves below it, and global state in a known
// condition. The limits start at 1024 and the switches at false, so a test that sets one needs no
// clean-up.
class Faces : public testing::Test {
protected:
    void SetUp() override {
        ResetLevelTables();
        ResetPlanes();
        ResetMapBrushes();
        ResetTextures();
        subdivide_size = 1024;
        sublight_size = 1024;
        nomerge = nosubdiv = noweld = notjunc = noshare = false;
        variant_format = false;
        max_bound = 16384;
        face_counters = FaceCounters{};
        // The tests below rely on index 0 being taken after this setup: the first welded vertex
        // and the first edge both come out as 1.
        StartLevelOutput();
        floor_plane = LookupPlane(kUp, 0);
        node.planenum = floor_plane;
        node.children[0] = &leaves[0];
        node.children[1] = &leaves[1];
        // The children get -1 in place of a plane number, which sets them apart from the node that
        // splits on the floor plane.
        leaves[0].planenum = leaves[1].planenum = -1;
    }
    void TearDown() override { ReleaseFaces(node); }

    int floor_plane = 0;
    TreeNode node{};
    TreeNode leaves[2]{};
};

// ---- Merging -----------------------------------------------------------------------

TEST_F(Faces, TwoSquaresMergeIntoARectangleWithoutSeamPoints) {
    Winding* a = MakeWinding(Rect(0, 0, 64, 64));
    Winding* b = MakeWinding(Rect(64, 0, 128, 64));
    Winding* m = MergeWindings(a, b, kUp);
    // The squares have 8 points together. The shared edge removes 2 duplicates, and both seam
    // points (64,0) and (64,64) then lie on straight lines and are dropped, which leaves 4.
    ExpectPoints(m, {V(0, 0, 0), V(0, 64, 0), V(128, 64, 0), V(128, 0, 0)});
    FreeWinding(a);
    FreeWinding(b);
    FreeWinding(m);
}

TEST_F(Faces, MergeKeepsSeamPointsWhereTheOutlineBends) {
    Winding* a = MakeWinding(Rect(0, 0, 64, 64));
    Winding* b = MakeWinding({V(64, 0, 0), V(64, 64, 0), V(96, 32, 0)});
    Winding* m = MergeWindings(a, b, kUp);
    // At (64,64) the outline turns from level to downhill and at (64,0) it turns likewise, so both
    // seam points are real corners and stay. The result starts at the seam point where the first
    // winding leaves the shared edge.
    ExpectPoints(m, {V(64, 0, 0), V(0, 0, 0), V(0, 64, 0), V(64, 64, 0), V(96, 32, 0)});
    FreeWinding(a);
    FreeWinding(b);
    FreeWinding(m);
}

TEST_F(Faces, MergeRefusesAUnionThatBendsOutward) {
    struct Case {
        const char* name;
        std::vector<Vector> second;
    };
    // The first square walks its right edge from (64,64) down to (64,0), so a partner has to walk
    // it upwards. The first two rows do, but the union would be concave, at (64,64) and at (64,0).
    // The third leaves a gap of one unit and the fourth walks the edge downwards too.
    const Case cases[] = {
        {"outward at the first seam point", {V(64, 0, 0), V(64, 64, 0), V(128, 128, 0), V(128, 0, 0)}},
        {"outward at the second seam point", {V(64, -64, 0), V(64, 0, 0), V(64, 64, 0), V(128, 64, 0)}},
        {"no shared edge", Rect(65, 0, 128, 64)},
        {"shared edge walked the same way", {V(64, 64, 0), V(64, 0, 0), V(128, 32, 0)}},
    };
    Winding* a = MakeWinding(Rect(0, 0, 64, 64));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Winding* b = MakeWinding(c.second);
        EXPECT_EQ(MergeWindings(a, b, kUp), nullptr);
        FreeWinding(b);
    }
    FreeWinding(a);
}

TEST_F(Faces, MergeMatchesPointsWithinATolerance) {
    Winding* a = MakeWinding(Rect(0, 0, 64, 64));
    // An offset of 0.0005 still counts as the same point and 0.002 does not, so the tolerance lies
    // between the two.
    Winding* close = MakeWinding({V(64.0005f, 0, 0), V(64, 64.0005f, 0), V(128, 64, 0), V(128, 0, 0)});
    Winding* far = MakeWinding({V(64.002f, 0, 0), V(64, 64, 0), V(128, 64, 0), V(128, 0, 0)});
    Winding* m = MergeWindings(a, close, kUp);
    EXPECT_NE(m, nullptr);
    EXPECT_EQ(MergeWindings(a, far, kUp), nullptr);
    FreeWinding(m);
    FreeWinding(a);
    FreeWinding(close);
    FreeWinding(far);
}

// Two half discs: the union keeps every point, both seam points included.
TEST_F(Faces, MergeBeyondTheWindingLimitIsRefused) {
    const double pi = 3.14159265358979;
    struct Case {
        int top, bottom, expected;  // points of the two halves; union size or 0 for refused
    };
    // The halves share their two end points, so the union has top + bottom - 2 points. 33 + 33
    // gives 64, which is still accepted; 34 + 33 gives 65 and is refused.
    const Case cases[] = {{33, 33, 64}, {34, 33, 0}, {40, 40, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.top) + "+" + std::to_string(c.bottom));
        // The top half runs from (-1000,0) over the top to (1000,0) and the bottom half runs back
        // underneath, so both are clockwise and walk the common diameter in opposite directions.
        Winding* top = MakeWinding(Arc(1000, pi, 0, c.top));
        Winding* bottom = MakeWinding(Arc(1000, 0, -pi, c.bottom));
        // Close the bottom half with exactly the top half's ends.
        bottom->p[0] = top->p[c.top - 1];
        bottom->p[c.bottom - 1] = top->p[0];
        Winding* m = MergeWindings(top, bottom, kUp);
        if (c.expected) {
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->numpoints, c.expected);
        } else {
            EXPECT_EQ(m, nullptr);
        }
        // Reached with a null m in the refused cases as well.
        FreeWinding(m);
        FreeWinding(top);
        FreeWinding(bottom);
    }
}

TEST_F(Faces, FacesMergeOnlyWithEqualTexinfoPlaneAndContents) {
    int tex = AddTexinfo(0);
    int other = AddTexinfo(0);
    struct Case {
        const char* name;
        int texinfo, planenum, contents;
        bool merges;
    };
    // Both squares always share an edge and form a convex union, so only the differing attribute
    // can prevent the merge. Flipping the low bit of a plane number gives the same plane facing
    // the other way.
    const Case cases[] = {
        {"all equal", tex, floor_plane, 0, true},
        {"other texinfo", other, floor_plane, 0, false},
        {"flipped plane", tex, floor_plane ^ 1, 0, false},
        {"other contents", tex, floor_plane, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TreeFace* f1 = FaceWith(Rect(0, 0, 64, 64), tex, floor_plane);
        TreeFace* f2 = FaceWith(Rect(64, 0, 128, 64), c.texinfo, c.planenum, c.contents);
        TreeFace* m = TryMergeFaces(f1, f2, kUp);
        EXPECT_EQ(m != nullptr, c.merges);
        if (m) {
            // The originals are not destroyed: both point at the new face, which itself is not
            // merged into anything and so is the live one.
            EXPECT_EQ(f1->mergedinto, m);
            EXPECT_EQ(f2->mergedinto, m);
            EXPECT_EQ(m->mergedinto, nullptr);
            EXPECT_EQ(m->texinfo, tex);
            // TryMergeFaces is called directly here and the result is on no list, so it is
            // released by hand like the two inputs.
            ReleaseFace(m);
        }
        ReleaseFace(f1);
        ReleaseFace(f2);
    }
}

TEST_F(Faces, AMergedFaceMergesAgainFurtherDownTheList) {
    int tex = AddTexinfo(0);
    TreeFace* a = FaceWith(Rect(0, 0, 64, 64), tex, floor_plane);
    TreeFace* b = FaceWith(Rect(64, 0, 128, 64), tex, floor_plane);
    TreeFace* c = FaceWith(Rect(128, 0, 192, 64), tex, floor_plane);
    SetFaces(node, {a, b, c});
    // The list grows during the walk: a and b give ab, appended after c, and c then meets ab and
    // gives abc. The final order is a, b, c, ab, abc, with two merges counted.
    MergeFacesOfNode(&node);
    EXPECT_EQ(face_counters.merged, 2);
    std::vector<TreeFace*> live = LiveFaces(node);
    ASSERT_EQ(live.size(), 1u);
    ExpectPoints(live[0]->winding, {V(0, 0, 0), V(0, 64, 0), V(192, 64, 0), V(192, 0, 0)});
    // Merged faces stay on the list, marked; the new ones go at its end.
    EXPECT_EQ(node.faces, a);
    EXPECT_EQ(a->mergedinto, b->mergedinto);
    EXPECT_EQ(c->next, a->mergedinto);
    EXPECT_EQ(c->mergedinto, live[0]);
    EXPECT_EQ(live[0]->next, nullptr);
}

// ---- Subdivision -------------------------------------------------------------------

// The extents of the live faces along X, sorted by their low end.
std::vector<std::pair<float, float>> SpansAlongX(const TreeNode& node) {
    std::vector<std::pair<float, float>> spans;
    for (TreeFace* f : LiveFaces(node)) {
        // The start values lie far outside the map bounds, so the first point replaces both.
        float lo = 1e9f, hi = -1e9f;
        for (const Vector& p : PointsOf(f->winding)) {
            lo = std::min(lo, p.x);
            hi = std::max(hi, p.x);
        }
        spans.push_back({lo, hi});
    }
    // Sorting makes the check independent of the order in which the pieces were put on the list.
    std::sort(spans.begin(), spans.end());
    return spans;
}

TEST_F(Faces, SubdivisionCutsSixteenUnitsShortOfTheLimit) {
    struct Case {
        const char* name;
        float chop;
        float scale;  // texture scale: texture units per world unit = 1 / scale
        float width;
        std::vector<std::pair<float, float>> spans;
    };
    // A face is cut only when its extent exceeds the limit, and then at limit - 16 from its low
    // end: 1100 is over 1024, so the cut is at 1008. With 240 the cuts step by 224 until the
    // remaining 52 units fit. At scale 2, 2200 units are 1100 texture units, and 1008 texture
    // units lie at 2016.
    const Case cases[] = {
        {"1000 units fit the default", 1024, 1, 1000, {{0, 1000}}},
        {"1024 units fit exactly", 1024, 1, 1024, {{0, 1024}}},
        {"1100 units are cut at 1008", 1024, 1, 1100, {{0, 1008}, {1008, 1100}}},
        {"chop 240 cuts 500 at 224 and 448", 240, 1, 500, {{0, 224}, {224, 448}, {448, 500}}},
        {"scale 2 measures in texture units", 1024, 2, 2200, {{0, 2016}, {2016, 2200}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the pieces of the previous case; SetFaces overwrites the list head and would lose
        // them.
        ReleaseFaces(node);
        subdivide_size = c.chop;
        int tex = AddTexinfo(0, c.scale);
        SetFaces(node, {FaceWith(Rect(0, 0, c.width, 64), tex, floor_plane)});
        SubdivideFacesOfNode(&node);
        EXPECT_EQ(SpansAlongX(node), c.spans);
    }
}

TEST_F(Faces, SubdivisionCutsBothTextureAxes) {
    int tex = AddTexinfo(0);
    SetFaces(node, {FaceWith(Rect(0, 0, 1100, 1100), tex, floor_plane)});
    SubdivideFacesOfNode(&node);
    std::vector<TreeFace*> live = LiveFaces(node);
    ASSERT_EQ(live.size(), 4u);
    float area = 0;
    for (TreeFace* f : live)
        area += MeasureWindingArea(f->winding);
    // Four pieces alone could still overlap or leave a gap; the unchanged total area rules out
    // lost or doubled surface.
    EXPECT_FLOAT_EQ(area, 1100.0f * 1100.0f);
    // One cut along the first axis gives two pieces, and each of these is cut once along the other
    // axis: 1 + 2 = 3.
    EXPECT_EQ(face_counters.subdivided, 3);
}

TEST_F(Faces, SurfaceFlagsChooseTheSubdivisionRule) {
    struct Case {
        const char* name;
        int flags;
        bool tenkura;
        size_t pieces;
    };
    // sublight_size 240 and subdivide_size 1024; the face spans 500 units.
    const Case cases[] = {
        {"plain face keeps subdivide_size", 0, false, 1},
        {"light face uses sublight_size", SURF_LIGHT, false, 3},
        {"sky is never cut", SURF_SKY | SURF_LIGHT, false, 1},
        {"warp is not cut in the Vorlak format", SURF_WARP | SURF_LIGHT, false, 1},
        {"warp is cut in the Tenkura format", SURF_WARP | SURF_LIGHT, true, 3},
        {"sky is not cut in the Tenkura format either", SURF_SKY | SURF_LIGHT, true, 1},
    };
    // A limit of 240 cuts 500 units at 224 and 448 into three pieces, while 1024 leaves the face
    // whole. The sky and warp rows carry SURF_LIGHT too, because without it one piece would only
    // show that the face fits subdivide_size.
    sublight_size = 240;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseFaces(node);
        variant_format = c.tenkura;
        int tex = AddTexinfo(c.flags);
        SetFaces(node, {FaceWith(Rect(0, 0, 500, 64), tex, floor_plane)});
        SubdivideFacesOfNode(&node);
        EXPECT_EQ(LiveFaces(node).size(), c.pieces);
    }
}

TEST_F(Faces, MergedFacesAreNotSubdivided) {
    int tex = AddTexinfo(0);
    TreeFace* f = FaceWith(Rect(0, 0, 2000, 64), tex, floor_plane);
    TreeFace* into = FaceWith(Rect(0, 0, 10, 10), tex, floor_plane);
    // At 2000 units the face is well over the limit, so only the mergedinto mark can keep it
    // whole.
    f->mergedinto = into;
    SetFaces(node, {f});
    SubdivideFace(&node, f);
    EXPECT_EQ(f->pieces[0], nullptr);
    EXPECT_EQ(node.faces, f);
    // This face was not put on the node's list, so TearDown would not reach it.
    ReleaseFace(into);
}

using FacesDeathTest = Faces;

// GoogleTest runs suites whose names end in DeathTest before the others; the alias provides such a
// name for the same fixture.
TEST_F(FacesDeathTest, SubdivisionThatMissesThePolygonStops) {
    // A limit under the 16-unit margin puts the cut below the face.
    sublight_size = 8;
    int tex = AddTexinfo(SURF_LIGHT);
    TreeFace* f = FaceWith(Rect(0, 0, 100, 64), tex, floor_plane);
    SetFaces(node, {f});
    // The node's bounds are set by hand because the expected message prints them.
    node.mins = V(0, 0, -1);
    node.maxs = V(100, 64, 1);
    // EXPECT_EXIT matches only what the child process writes to stderr, so dup2 points stdout
    // there first and a message printed to either stream is seen. The cut would fall at 8 - 16 =
    // -8, below a face that starts at 0.
    EXPECT_EXIT((dup2(2, 1), SubdivideFace(&node, f)), testing::ExitedWithCode(1),
                "SubdivideFace: didn't split the polygon\n  Node Bounds: 0 0 -1 -> 100 64 1");
}

// ---- Faces from portals -----------------------------------------------------------

class FacesFromPortals : public Faces {
protected:
    // The base setup must come first, since it resets the tables that the texinfo, brush side and
    // texture name are then written into.
    void SetUp() override {
        Faces::SetUp();
        tex = AddTexinfo(0);
        side = &map_brush_sides[0];
        *side = BrushSide{};
        side->planenum = floor_plane ^ 1;  // the face plane ignores the side's own bit
        side->texinfo = tex;
        // The texture name is kept in a table beside the brush sides under the same index, so slot
        // 0 here belongs to map_brush_sides[0].
        CopyBounded(side_textures[0].name, sizeof(side_textures[0].name), "test/floor");
        num_map_brush_sides = 1;
        portal = NewPortal();
        portal->winding = MakeWinding(Rect(0, 0, 64, 64));
        portal->onnode = &node;
        portal->side = side;
        // The order sets the numbering: side 0 of the portal belongs to leaves[0] and side 1 to
        // leaves[1].
        AddPortalToNode(portal, &leaves[0], &leaves[1]);
    }
    // The portal is unlinked from both leaves before it is released, so that no leaf is left
    // pointing at it. Faces on the node's list go last, with the base class.
    void TearDown() override {
        RemovePortalFromNode(portal, &leaves[0]);
        RemovePortalFromNode(portal, &leaves[1]);
        ReleasePortal(portal);
        Faces::TearDown();
    }
    int tex = 0;
    BrushSide* side = nullptr;
    Portal* portal = nullptr;
};

TEST_F(FacesFromPortals, EachSideGetsItsOwnOrientationAndContents) {
    leaves[0].contents = 0;
    leaves[1].contents = 8;
    TreeFace* front = FaceForPortalSide(portal, 0);
    TreeFace* back = FaceForPortalSide(portal, 1);
    ASSERT_NE(front, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(front->planenum, floor_plane);
    // The back face lies on the same plane with the low bit set, which reverses its normal.
    EXPECT_EQ(back->planenum, floor_plane | 1);
    EXPECT_EQ(front->contents, 0);
    EXPECT_EQ(back->contents, 8);
    EXPECT_EQ(front->texinfo, tex);
    EXPECT_EQ(front->portal, portal);
    ExpectPoints(front->winding, Rect(0, 0, 64, 64));
    std::vector<Vector> reversed = Rect(0, 0, 64, 64);
    // The back face has its points reversed, so that its outline is also clockwise when seen from
    // its own side.
    std::reverse(reversed.begin(), reversed.end());
    ExpectPoints(back->winding, reversed);
    ReleaseFace(front);
    ReleaseFace(back);
}

TEST_F(FacesFromPortals, CaulkAndNodrawSidesMakeNoFace) {
    struct Case {
        const char* name;
        bool face;
    };
    // The names are compared with case. The caulk names must match in full, so common/caulk2 makes
    // a face, while for nodraw the beginning is enough, so common/nodrawx makes none.
    const Case cases[] = {
        {"system/caulk", false},  {"common/caulk", false},      {"Common/Caulk", true},
        {"common/caulk2", true},  {"system/nodraw", false},     {"common/nodraw", false},
        {"common/nodrawx", false}, {"system/nodra", true},      {"common/NODRAW", true},
    };
    // Empty space against solid makes a face on side 0 for an ordinary texture, so in each row the
    // name alone decides.
    leaves[0].contents = 0;
    leaves[1].contents = CONTENTS_SOLID;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CopyBounded(side_textures[0].name, sizeof(side_textures[0].name), c.name);
        TreeFace* f = FaceForPortalSide(portal, 0);
        EXPECT_EQ(f != nullptr, c.face);
        if (f)
            ReleaseFace(f);
    }
}

TEST_F(FacesFromPortals, WindowFacesOnlyTowardsOtherVisibleContents) {
    struct Case {
        const char* name;
        int contents0, contents1, side;
        bool face;
    };
    // The same window and air pair is asked from both sides: side 0, inside the window, gives
    // nothing, and side 1, in the air, gives a face. Against solid, the window side gets its face
    // too.
    const Case cases[] = {
        {"window side facing air", CONTENTS_WINDOW, 0, 0, false},
        {"air side facing the window", CONTENTS_WINDOW, 0, 1, true},
        {"window side facing solid", CONTENTS_WINDOW, CONTENTS_SOLID, 0, true},
        {"window side facing water", CONTENTS_WINDOW | 8, 0, 0, false},
        {"no side chosen", 0, 0, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        leaves[0].contents = c.contents0;
        leaves[1].contents = c.contents1;
        // A side of -1 in the table means a portal without a brush side. It is no valid index, so
        // the call below asks for side 0 instead.
        portal->side = c.side < 0 ? nullptr : side;
        TreeFace* f = FaceForPortalSide(portal, c.side < 0 ? 0 : c.side);
        EXPECT_EQ(f != nullptr, c.face);
        if (f)
            ReleaseFace(f);
    }
}

TEST_F(FacesFromPortals, MakeFacesFillsTheSlotsAndTheOnNodeList) {
    leaves[0].contents = 0;
    leaves[1].contents = CONTENTS_SOLID;
    MakeFaces(&node);
    EXPECT_EQ(face_counters.made, 1);
    ASSERT_NE(portal->faces[0], nullptr);
    EXPECT_EQ(portal->faces[1], nullptr);  // solid leaves make nothing
    // The portal slot and the node's list hold the same face, not two copies. TearDown releases it
    // through the list.
    EXPECT_EQ(node.faces, portal->faces[0]);
}

// ---- Welding -------------------------------------------------------------------------

TEST_F(Faces, WeldingSnapsNearIntegers) {
    // 0.005 and 0.995 are within the snapping distance of 0 and 1, and 3.5 is far from any
    // integer. The second point is off by 0.02 and by 0.011, which is already too much to snap.
    int v = WeldVertex(V(0.005f, 0.995f, 3.5f));
    EXPECT_EQ(v, 1);
    EXPECT_EQ(level_vertexes[v].point.x, 0.0f);
    EXPECT_EQ(level_vertexes[v].point.y, 1.0f);
    EXPECT_EQ(level_vertexes[v].point.z, 3.5f);
    int w = WeldVertex(V(10.02f, -7.011f, 0));
    EXPECT_FLOAT_EQ(level_vertexes[w].point.x, 10.02f);
    EXPECT_FLOAT_EQ(level_vertexes[w].point.y, -7.011f);
}

TEST_F(Faces, WeldingJoinsCloseCornersOnlyWithinOneCell) {
    ClearWeldHash();
    // Points 0.03 apart become one vertex, which keeps the coordinates of the first.
    int a = WeldVertex(V(40.3f, 10, 0));
    int b = WeldVertex(V(40.33f, 10, 0));
    EXPECT_EQ(a, b);
    EXPECT_EQ(WeldVertex(V(40.3f, 10.05f, 0)), a + 1);  // 0.05 apart: too far
    // 127.48 lies in the column below the border at 127.5, 127.51 above it.
    int c = WeldVertex(V(127.48f, 10, 0));
    int d = WeldVertex(V(127.51f, 10, 0));
    EXPECT_NE(c, d);
    // Each call counts as a request, also when it finds an existing vertex: five calls so far, of
    // which only 40.33 was joined to an earlier point.
    EXPECT_EQ(face_counters.vertex_requests, 5);
    EXPECT_EQ(face_counters.unique_vertices, 4);
    // Only the point's own cell is searched: 127.495 is as close to both.
    EXPECT_EQ(WeldVertex(V(127.495f, 10, 0)), c);
}

TEST_F(FacesDeathTest, WeldingOutsideTheGridStops) {
    // The point lies exactly at the max_bound set by the fixture, so the bound itself is already
    // outside.
    EXPECT_EXIT((dup2(2, 1), WeldVertex(V(16384, 0, 0))), testing::ExitedWithCode(1),
                "HashVec: point outside valid range");
}

TEST_F(FacesDeathTest, WeldingIntoAFullVertexTableStops) {
    // Only the count is set and the table is not filled, which works because the limit is checked
    // before anything is written. The next SetUp resets the count.
    num_level_vertexes = MAX_MAP_VERTS;
    EXPECT_EXIT((dup2(2, 1), WeldVertex(V(1, 2, 3))), testing::ExitedWithCode(1),
                "numvertexes == MAX_MAP_VERTS");
}

TEST_F(FacesDeathTest, UnweldedCornersIntoAFullVertexTableStop) {
    // Without welding each corner gets a new vertex without a search. That path has its own limit
    // check, which is why it is tested apart from WeldVertex.
    noweld = true;
    int tex = AddTexinfo(0);
    TreeFace* f = FaceWith(Rect(0, 0, 64, 64), tex, floor_plane);
    SetFaces(node, {f});
    num_level_vertexes = MAX_MAP_VERTS;
    EXPECT_EXIT((dup2(2, 1), SnapFaceVertices(&node, f)), testing::ExitedWithCode(1), "MAX_MAP_VERTS");
}

// ---- T-junctions ------------------------------------------------------------------------

// A big floor square above two small ones that meet in the middle of its lower edge.
class TJunctions : public Faces {
protected:
    // The big square's lower edge runs from (128,0) to (0,0). The small squares meet at (64,0),
    // inside that edge, where the big square has no vertex.
    void SetUp() override {
        Faces::SetUp();
        tex = AddTexinfo(0);
        big = FaceWith(Rect(0, 0, 128, 128), tex, floor_plane);
        left = FaceWith(Rect(0, -64, 64, 0), tex, floor_plane, 8);  // contents keep them apart
        right = FaceWith(Rect(64, -64, 128, 0), tex, floor_plane, 16);
        SetFaces(node, {big, left, right});
    }
    // Reads the final vertex indexes rather than the winding, because inserted vertices appear
    // only there.
    std::vector<Vector> Outline(const TreeFace* f) {
        std::vector<Vector> points;
        for (int k = 0; k < f->vertexcount; k++)
            points.push_back(level_vertexes[f->vertices[k]].point);
        return points;
    }
    int tex = 0;
    TreeFace* big = nullptr;
    TreeFace* left = nullptr;
    TreeFace* right = nullptr;
};

TEST_F(TJunctions, ACornerOnANeighboursEdgeIsInsertedAndTheStartSkipsIt) {
    // The big square comes first on the list, yet the vertex it needs belongs to faces after it.
    // The corners of all faces must therefore be welded before the first edge is searched.
    FixTJunctions(&node);
    // Three faces ask for 12 corners. The big square brings 4, the left one adds 3 because it
    // shares (0,0), and the right one adds only (128,-64): 4 + 3 + 1 = 8.
    EXPECT_EQ(face_counters.unique_vertices, 8);
    EXPECT_EQ(face_counters.vertex_requests, 12);
    EXPECT_EQ(face_counters.inserted_vertices, 1);
    EXPECT_EQ(face_counters.bad_starts, 0);
    // Edge 3 (128,0 -> 0,0) gained (64,0); the outline starts at edge 1, the
    // first whose own count and predecessor's count are both 1.
    std::vector<Vector> expected = {V(0, 128, 0), V(128, 128, 0), V(128, 0, 0), V(64, 0, 0), V(0, 0, 0)};
    std::vector<Vector> got = Outline(big);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t k = 0; k < got.size(); k++) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(VectorEqual(got[k], expected[k]));
    }
    EXPECT_EQ(left->vertexcount, 4);
    EXPECT_EQ(right->vertexcount, 4);
}

TEST_F(TJunctions, OnlyVerticesStrictlyInsideAndCloseToAnEdgeAreInserted) {
    struct Case {
        const char* name;
        Vector point;
        int inserted;
    };
    // A distance of 0.03 counts as on the edge and 0.05 does not. In the last row, 0.001 snaps to
    // 0 during welding, so the point becomes the existing corner (0,0) and there is no new vertex
    // to insert.
    const Case cases[] = {
        {"on the middle of the edge", V(32, 0.03f, 0), 1},
        {"too far from the edge", V(32, 0.05f, 0), 0},
        {"beyond the edge's end", V(-8, 0, 0), 0},
        {"at the edge's end", V(0, 0.001f, 0), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseFaces(node);
        TreeFace* f = FaceWith(Rect(0, 0, 128, 128), tex, floor_plane);
        SetFaces(node, {f});
        // Forgets the points of earlier cases; otherwise the vertex from the first row would be
        // found and inserted again in the later ones.
        ClearWeldHash();
        SnapFaceVertices(&node, f);
        // Stands in for a corner of another face, so it is welded after the face's own corners but
        // before the edges are searched.
        WeldVertex(c.point);
        face_counters.inserted_vertices = 0;
        InsertFaceTJunctions(&node, f);
        EXPECT_EQ(face_counters.inserted_vertices, c.inserted);
        EXPECT_EQ(f->vertexcount, 4 + c.inserted);
    }
}

TEST_F(TJunctions, InsertedVerticesComeInOrderAlongTheEdge) {
    ReleaseFaces(node);
    TreeFace* f = FaceWith(Rect(0, 0, 128, 128), tex, floor_plane);
    SetFaces(node, {f});
    ClearWeldHash();
    SnapFaceVertices(&node, f);
    // Added far end first, so the recursion has to sort them.
    for (float x : {112.0f, 16.0f, 64.0f, 32.0f})
        WeldVertex(V(x, 0, 0));
    InsertFaceTJunctions(&node, f);
    std::vector<Vector> got = Outline(f);
    std::vector<float> xs;
    for (const Vector& p : got) {
        // The two corners of the lower edge have y = 0 as well, so the list holds both ends and
        // the four inserted points.
        if (p.y == 0)
            xs.push_back(p.x);
    }
    // Edge 3 runs from (128,0) to (0,0); the outline starts at edge 1.
    EXPECT_EQ(xs, (std::vector<float>{128, 112, 64, 32, 16, 0}));
}

TEST_F(TJunctions, NoTjuncAndNoWeldInsertNothing) {
    for (int mode = 0; mode < 2; mode++) {
        SCOPED_TRACE(mode == 0 ? "notjunc" : "noweld");
        // SetUp builds three new faces and overwrites the list, so the old ones must be released
        // first. It also clears the switches, so these are set only after it.
        ReleaseFaces(node);
        SetUp();
        notjunc = mode == 0;
        noweld = mode == 1;
        FixTJunctions(&node);
        EXPECT_EQ(face_counters.inserted_vertices, 0);
        EXPECT_EQ(big->vertexcount, 4);
        // With notjunc the corners are still welded, giving 8 vertices. With noweld each of the 12
        // corners keeps a vertex of its own.
        EXPECT_EQ(face_counters.unique_vertices, mode == 0 ? 8 : 12);
    }
}

TEST_F(TJunctions, AFaceWithAVertexOnEveryEdgeHasABadStart) {
    ReleaseFaces(node);
    TreeFace* f = FaceWith({V(0, 0, 0), V(0, 64, 0), V(64, 0, 0)}, tex, floor_plane);
    SetFaces(node, {f});
    ClearWeldHash();
    SnapFaceVertices(&node, f);
    WeldVertex(V(0, 32, 0));
    WeldVertex(V(32, 32, 0));
    WeldVertex(V(32, 0, 0));
    InsertFaceTJunctions(&node, f);
    // Each edge has gained its midpoint, so no edge has a count of 1 and no start meets the
    // condition. The outline then begins at the first corner as it stands and the face is marked.
    EXPECT_TRUE(f->badstart);
    EXPECT_EQ(face_counters.bad_starts, 1);
    ASSERT_EQ(f->vertexcount, 6);
    EXPECT_TRUE(VectorEqual(level_vertexes[f->vertices[0]].point, V(0, 0, 0)));
    EXPECT_TRUE(VectorEqual(level_vertexes[f->vertices[1]].point, V(0, 32, 0)));
}

TEST_F(TJunctions, AFaceThatWeldsToOnePointDegenerates) {
    ReleaseFaces(node);
    TreeFace* f = FaceWith({V(0, 0, 0), V(0, 0.004f, 0), V(0.004f, 0, 0)}, tex, floor_plane);
    SetFaces(node, {f});
    FixTJunctions(&node);
    // 0.004 snaps to 0, so the three corners become one vertex. Each of the three edges then
    // starts and ends at the same vertex and is dropped, and nothing is left of the outline.
    EXPECT_EQ(f->vertexcount, 0);
    EXPECT_EQ(face_counters.degenerate_faces, 1);
    EXPECT_EQ(face_counters.degenerate_edges, 3);
}

TEST_F(FacesDeathTest, AnOutlineBeyondTheSupervertLimitStops) {
    int tex = AddTexinfo(0);
    TreeFace* f = FaceWith({V(0, 0, 0), V(0, 64, 0), V(1024, 0, 0)}, tex, floor_plane);
    SetFaces(node, {f});
    ClearWeldHash();
    SnapFaceVertices(&node, f);
    // The odd positions from 1 to 1023 put 512 vertices on the edge from (1024,0) to (0,0). With
    // the 3 corners the outline would have 515.
    for (int k = 1; k < 1024; k += 2)
        WeldVertex(V(static_cast<float>(k), 0, 0));
    EXPECT_EXIT((dup2(2, 1), InsertFaceTJunctions(&node, f)), testing::ExitedWithCode(1), "MAX_SUPERVERTS");
}

// ---- The vertex limit ---------------------------------------------------------------------

TEST_F(Faces, LongOutlinesAreCutIntoPiecesOfTwentyVertices) {
    struct Case {
        int count;
        std::vector<std::vector<int>> pieces;
    };
    // Both ends are included, so range(100, 119) has 20 entries.
    auto range = [](int from, int to) {
        std::vector<int> r;
        for (int k = from; k <= to; k++)
            r.push_back(k);
        return r;
    };
    std::vector<int> third39 = {138, 100, 119};
    // A cut takes 20 vertices; the rest begins with the last of them and ends with the first, so
    // it has count - 18. From 21 that leaves 119, 120, 100. From 39 it leaves 21, which is again
    // too long: 119 to 138 is taken and 138, 100, 119 remain.
    const Case cases[] = {
        {20, {range(100, 119)}},
        {21, {range(100, 119), {119, 120, 100}}},
        {25, {range(100, 119), {119, 120, 121, 122, 123, 124, 100}}},
        {39, {range(100, 119), range(119, 138), third39}},
    };
    int tex = AddTexinfo(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        ReleaseFaces(node);
        TreeFace* f = FaceWith(Rect(0, 0, 64, 64), tex, floor_plane);
        SetFaces(node, {f});
        // Vertex numbers start at 100, so a piece holding positions in the outline instead of
        // vertex numbers would not match.
        std::vector<int> outline = range(100, 100 + c.count - 1);
        face_counters.vertex_limit_cuts = 0;
        CutFaceByVertexLimit(&node, f, outline.data(), c.count, 0);
        EXPECT_EQ(face_counters.vertex_limit_cuts, static_cast<int>(c.pieces.size()) - 1);
        // Walk the pieces: the first piece of each cut, then on into the rest.
        std::vector<std::vector<int>> got;
        for (TreeFace* cur = f; cur;) {
            // pieces[0] is the finished part of a cut and pieces[1] the rest, which may have been
            // cut again. A face without pieces ends the chain.
            if (cur->pieces[0]) {
                got.emplace_back(cur->pieces[0]->vertices, cur->pieces[0]->vertices + cur->pieces[0]->vertexcount);
                cur = cur->pieces[1];
            } else {
                got.emplace_back(cur->vertices, cur->vertices + cur->vertexcount);
                cur = nullptr;
            }
        }
        EXPECT_EQ(got, c.pieces);
        // A cut face stays on the list but is no longer live, so only the end pieces are counted.
        EXPECT_EQ(LiveFaces(node).size(), c.pieces.size());
    }
}

TEST_F(Faces, TheVertexLimitCutStartsAtTheChosenVertex) {
    int tex = AddTexinfo(0);
    TreeFace* f = FaceWith(Rect(0, 0, 64, 64), tex, floor_plane);
    SetFaces(node, {f});
    std::vector<int> outline;
    for (int k = 0; k < 22; k++)
        outline.push_back(k + 1);
    CutFaceByVertexLimit(&node, f, outline.data(), 22, 5);
    ASSERT_NE(f->pieces[0], nullptr);
    EXPECT_EQ(f->pieces[0]->vertices[0], 6);
    // Entry k holds k + 1. The 17 entries 5 to 21 and the 3 entries 0 to 2 make 20, and entry 2
    // holds 3.
    EXPECT_EQ(f->pieces[0]->vertices[19], 3);  // wrapped: entries 5..21, then 0..2
    // 22 - 18 leaves 4 vertices: 3, 4, 5, 6, from the last vertex of the first piece back round to
    // its first.
    EXPECT_EQ(f->pieces[1]->vertexcount, 4);
    EXPECT_EQ(f->pieces[1]->vertices[0], 3);
    EXPECT_EQ(f->pieces[1]->vertices[3], 6);
}

// ---- Edges ---------------------------------------------------------------------------------

class Edges : public Faces {
protected:
    // These faces are not on a node's list, so they are remembered here and released in TearDown.
    // They need no winding, since the tests use them only for their contents and identity.
    TreeFace* FaceOfContents(int contents) {
        TreeFace* f = NewFace();
        f->contents = contents;
        made.push_back(f);
        return f;
    }
    void TearDown() override {
        for (TreeFace* f : made)
            ReleaseFace(f);
        Faces::TearDown();
    }
    std::vector<TreeFace*> made;
};

TEST_F(Edges, AnEdgeIsSharedOnceInTheOppositeDirection) {
    TreeFace* f1 = FaceOfContents(0);
    TreeFace* f2 = FaceOfContents(0);
    TreeFace* f3 = FaceOfContents(0);
    // A positive result is the index of a new edge. A negative one names an existing edge that
    // this face walks from its second vertex to its first.
    EXPECT_EQ(ShareOrAddEdge(1, 2, f1), 1);
    EXPECT_EQ(ShareOrAddEdge(1, 2, f2), 2);   // same direction: a new edge
    EXPECT_EQ(ShareOrAddEdge(2, 1, f2), -1);  // the first match
    EXPECT_EQ(ShareOrAddEdge(2, 1, f3), -2);  // the next unshared one
    EXPECT_EQ(ShareOrAddEdge(2, 1, f3), 3);   // both used twice already
    EXPECT_EQ(level_edges[3].v[0], 2);
    EXPECT_EQ(level_edges[3].v[1], 1);
    // The owners are stored under the edge's own index: the face that added it and the one that
    // later shared it.
    EXPECT_EQ(edge_owners[1].created, f1);
    EXPECT_EQ(edge_owners[1].shared, f2);
    EXPECT_EQ(face_counters.edge_tries, 5);
}

TEST_F(Edges, EdgesAreSharedOnlyBetweenEqualContentsAndUnlessNoshare) {
    TreeFace* air = FaceOfContents(0);
    TreeFace* water = FaceOfContents(8);
    EXPECT_EQ(ShareOrAddEdge(5, 6, air), 1);
    EXPECT_EQ(ShareOrAddEdge(6, 5, water), 2);
    noshare = true;
    EXPECT_EQ(ShareOrAddEdge(6, 5, FaceOfContents(0)), 3);
    noshare = false;
    // Edge 1 is still free, which shows that the call under noshare added edge 3 without claiming
    // it. Edge 2 runs the same way as the request and cannot match.
    EXPECT_EQ(ShareOrAddEdge(6, 5, FaceOfContents(0)), -1);
}

TEST_F(Edges, EdgesOfAnEarlierModelAreNotShared) {
    TreeFace* f1 = FaceOfContents(0);
    EXPECT_EQ(ShareOrAddEdge(1, 2, f1), 1);
    // Edge 1 now lies before the start of the model. The reversed request therefore gets a new
    // edge 2, and the next one shares that edge rather than edge 1.
    first_model_edge = num_level_edges;  // what StartModel notes
    ResetEdgeIndex();
    EXPECT_EQ(ShareOrAddEdge(2, 1, FaceOfContents(0)), 2);
    EXPECT_EQ(ShareOrAddEdge(1, 2, FaceOfContents(0)), -2);
}

using EdgesDeathTest = Edges;

TEST_F(EdgesDeathTest, AFullEdgeTableStops) {
    num_level_edges = MAX_MAP_EDGES;
    EXPECT_EXIT((dup2(2, 1), ShareOrAddEdge(1, 2, FaceOfContents(0))), testing::ExitedWithCode(1),
                "numedges == MAX_MAP_EDGES");
}

// The index must answer exactly what a scan from the model's first edge would.
TEST_F(Edges, TheEdgeIndexAgreesWithAScanOverManyEdges) {
    // These arrays are a plain model of the edge table, filled in step with the real one and
    // searched from the start each time.
    std::vector<int> first(MAX_MAP_EDGES), second(MAX_MAP_EDGES), contents(MAX_MAP_EDGES);
    std::vector<bool> shared(MAX_MAP_EDGES, false);
    unsigned seed = 12345;
    auto next = [&seed](unsigned n) {
        // Unsigned overflow wraps by definition, and the fixed seed repeats the same sequence in
        // each run. The lowest bits of such a generator repeat quickly, so they are shifted out.
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 8) % n);
    };
    TreeFace* faces[2] = {FaceOfContents(0), FaceOfContents(1)};
    int count = 1;
    for (int k = 0; k < 20000; k++) {
        // 40 vertices and 2 contents allow only 3200 combinations in 20000 steps, so repeated,
        // reversed and used-up edges all come up often. a and b can be equal, and such an edge
        // matches its own reverse.
        int a = 1 + next(40), b = 1 + next(40), c = next(2);
        int expected = 0;
        // The scan stops at the lowest matching index, so with several free candidates the index
        // must pick the oldest one.
        for (int e = 1; e < count && !expected; e++) {
            if (first[e] == b && second[e] == a && contents[e] == c && !shared[e])
                expected = -e;
        }
        if (expected) {
            shared[-expected] = true;
        } else {
            expected = count;
            first[count] = a;
            second[count] = b;
            contents[count] = c;
            count++;
        }
        // Stops at the first difference, because the model and the real table would drift apart
        // from there and later steps would say nothing.
        ASSERT_EQ(ShareOrAddEdge(a, b, faces[c]), expected) << "step " << k;
    }
}

}  // namespace
