// Patches made from the faces of small levels built straight into the level
// tables: counts, origins, chop sizes, emitted light and brush entities.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "lighter/patches.h"
#include "lighter/reflectivity.h"
#include "lighter/settings.h"
#include "lighter/smooth.h"
#include "lighter/trace.h"
#include "tests/support/levelbuilder.h"
#include "tests/support/lighterrun.h"

namespace {

// These are bit flags that combine with |. The chop size cases below test LIGHT | SKY | WARP
// together to pin down which flag wins.
constexpr int32_t LIGHT = 1, SKY = 4, WARP = 8;

// Every texinfo gets a reflectivity, as the lighter's texture pass would give it.
int AddTexinfo(int32_t flags, int32_t value, Vector reflectivity = {0.5f, 0.5f, 0.5f}) {
    return AddTexinfoWithReflectivity(flags, value, reflectivity);
}

// A wall in the plane y = 0 facing +y, from (x0, z0) to (x1, z1).
std::vector<Vector> Wall(float x0, float z0, float x1, float z1) {
    // The corners start by going up in z, so the cross product of the first two edges points along
    // +y. For Wall(0, 0, 64, 64) that is (0, 0, 64) x (64, 0, 0) = (0, 4096, 0), which agrees with
    // the normal of wall_plane. Another corner order would contradict the plane the face is given.
    return {{x0, 0, z0}, {x0, 0, z1}, {x1, 0, z1}, {x1, 0, z0}};
}

// The tolerance is absolute, which suits coordinates and light values that pass through a few
// float operations. Tests that care about the last bit compare with EXPECT_EQ instead.
void ExpectVector(const Vector& v, float x, float y, float z) {
    EXPECT_NEAR(v.x, x, 1e-4f);
    EXPECT_NEAR(v.y, y, 1e-4f);
    EXPECT_NEAR(v.z, z, 1e-4f);
}

// Follows the chain from face_patches through next. The result keeps the chain's order, which
// differs from the order in the patches array once a face has been split. The pointers point at
// the live records, so the list goes stale when SetUp empties the table.
std::vector<const PatchRecord*> FacePatches(int face) {
    std::vector<const PatchRecord*> list;
    for (const PatchRecord* p = face_patches[face]; p; p = p->next)
        list.push_back(p);
    return list;
}

class PatchesTest : public ::testing::Test {
protected:
    // Brings the global tables and settings back to one known state. Some tests call it again
    // between their cases, so it must work on a table that is already filled, and settings a test
    // changes have to be set after such a call.
    void SetUp() override {
        ResetLevelTables();
        num_level_edges = 1;  // edge 0 cannot be walked backwards
        // The windings have to go before num_patches is cleared, because that count is what tells
        // how many records still hold one.
        for (int i = 0; i < num_patches; i++)
            FreeWinding(patches[i].winding);
        num_patches = 0;
        num_entities = 0;
        verbose = false;
        chop = 64;
        choplight = chopsky = chopwarp = 64;
        chopcurve = 32;
        bmodlight = true;
        nocurve = false;
        // Everything of interest lies in the open leaf in front of x = -50000.
        wall_plane = AddPlanePair({0, 1, 0}, 0, 1);
        SetOneNodeWorld(-50000);
        SetEntities("{\n\"classname\" \"worldspawn\"\n}\n");
    }

    // Runs the stages in the order the tests rely on: the flipped planes exist before a face on
    // the back side asks for one, and splitting works on the whole-face patches that BuildPatches
    // leaves. BuildVertexNormals is not part of it, so the smoothing test calls the stages itself.
    void Build() {
        BuildFlippedPlanes();
        BuildTraceTree();
        BuildPatches();
        SplitAllPatches();
    }

    // Index of the front plane of the pair, with normal +y and distance 0. SetUp assigns it anew
    // after the tables are reset, so an index saved before a second SetUp must not be reused.
    int wall_plane = 0;
};

using PatchesDeathTest = PatchesTest;

}  // namespace

// The wall is cut at x = 64, then 128, then 192. Record 0 keeps the upper part each time and ends
// as 192 to 256, while the pieces cut off become records 1, 2 and 3 with centres 32, 96 and 160.
// Each new piece is linked directly behind record 0, so the chain reads 224, 160, 96, 32.
TEST_F(PatchesTest, WallOf256By64BecomesFourCellsAtChop64) {
    const int face = AddLevelFace(Wall(0, 0, 256, 64), wall_plane, 0, AddTexinfo(0, 0));
    AddModel(0, 1);
    Build();
    ASSERT_EQ(num_patches, 4);
    // Each split keeps the part above the cut and puts the rest right after it.
    const float patch_x[4] = {224, 32, 96, 160};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        ExpectVector(patches[i].origin, patch_x[i], 1, 32);  // 1 unit in front
        EXPECT_FLOAT_EQ(patches[i].area, 4096);
        EXPECT_EQ(patches[i].cluster, 0);
        EXPECT_EQ(patches[i].face, face);
        EXPECT_EQ(patches[i].plane, &level_planes[wall_plane]);
        ExpectVector(patches[i].normal, 0, 1, 0);
        Vector mins, maxs;
        WindingExtents(patches[i].winding, mins, maxs);
        EXPECT_FLOAT_EQ(maxs.x - mins.x, 64);
    }
    const std::vector<const PatchRecord*> list = FacePatches(face);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_FLOAT_EQ(list[0]->origin.x, 224);
    EXPECT_FLOAT_EQ(list[1]->origin.x, 160);
    EXPECT_FLOAT_EQ(list[2]->origin.x, 96);
    EXPECT_FLOAT_EQ(list[3]->origin.x, 32);
    // Splitting must leave the total alone: the whole wall is 256 * 64 = 16384, the same as four
    // patches of 4096.
    EXPECT_FLOAT_EQ(total_area, 256 * 64);
}

// A face splits on an axis where hi is greater than lo. At 64.5 wide, hi = floor(63.5 / 64) = 0
// equals lo, so it stays whole; at 65, hi = floor(64 / 64) = 1 and it is cut. From -128 to 0, lo =
// floor(-127 / 64) = -2 and hi = floor(-1 / 64) = -1, which needs a true floor, since truncation
// would shift both. The flat y axis gives lo = 0 and hi = -1, so it causes no cut.
TEST_F(PatchesTest, OnlyFacesSpanningMoreThanOneCellSplit) {
    struct CellCase {
        const char* name;
        float x0, x1;
        int patches;
    };
    // lo = floor((mins + 1) / s), hi = floor((maxs - 1) / s): a unit of slack.
    const CellCase cases[] = {
        {"exactly one cell", 0, 64, 1},
        {"half a unit over", 0, 64.5f, 1},
        {"one unit over", 0, 65, 2},
        {"offset inside one cell", 10, 60, 1},
        {"across a boundary", 32, 96, 2},
        {"negative cells", -128, 0, 2},
    };
    for (const CellCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one test body, so the level and the patches of the previous case have to
        // be cleared by hand.
        SetUp();
        AddLevelFace(Wall(c.x0, 0, c.x1, 64), wall_plane, 0, AddTexinfo(0, 0));
        AddModel(0, 1);
        Build();
        EXPECT_EQ(num_patches, c.patches);
    }
}

// Without LIGHT the sky flag has no effect on the size; with it, sky wins over warp, and a light
// face uses its light size even when smoothed. The counts follow from the cells along x and z:
// size 32 gives 8 * 2 = 16, size 16 gives 16 * 4 = 64, and size 8 gives 32 * 8 = 256. At size 128
// the height of 64 fits in one cell, which leaves 2.
TEST_F(PatchesTest, ChopSizeFollowsTheSurfaceKind) {
    chop = 64;
    choplight = 32;
    chopsky = 128;
    chopwarp = 16;
    chopcurve = 8;
    struct KindCase {
        const char* name;
        int32_t flags;
        float size;
        int patches;  // of a 256 x 64 wall
    };
    const KindCase cases[] = {
        {"plain", 0, 64, 4},
        {"light", LIGHT, 32, 16},
        {"sky light", LIGHT | SKY, 128, 2},
        {"warp light", LIGHT | WARP, 16, 64},
        {"sky and warp light", LIGHT | SKY | WARP, 128, 2},
        {"sky without light", SKY, 64, 4},
        {"smoothed", SURF_SMOOTHED, 8, 256},
        {"smoothed light", LIGHT | SURF_SMOOTHED, 32, 16},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChopSizeForFlags(c.flags), c.size);
        SetUp();
        // SetUp has just put the default sizes back, so they are set a second time for the build.
        // The assignments at the top serve the first ChopSizeForFlags check, which runs before
        // SetUp.
        chop = 64;
        choplight = 32;
        chopsky = 128;
        chopwarp = 16;
        chopcurve = 8;
        // The smoothed case still expects 256 patches, so nocurve does not take the chopcurve size
        // away from a face that carries the smoothed flag.
        nocurve = true;
        AddLevelFace(Wall(0, 0, 256, 64), wall_plane, 0, AddTexinfo(c.flags, 0));
        AddModel(0, 1);
        Build();
        EXPECT_EQ(num_patches, c.patches);
    }
}

TEST_F(PatchesTest, ChopBelowOneSplitsNothing) {
    AddLevelFace(Wall(0, 0, 256, 64), wall_plane, 0, AddTexinfo(0, 0));
    AddLevelFace(Wall(0, 0, 256, 64), wall_plane, 0, AddTexinfo(LIGHT, 10));
    AddModel(0, 2);
    verbose = true;
    // With chop at 0 the light face stays whole too, although choplight is still 64: the general
    // size switches off subdivision for all kinds, along with its line in the report.
    chop = 0;
    testing::internal::CaptureStdout();
    Build();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(num_patches, 2);
    EXPECT_EQ(out.find("patches after subdivision"), std::string::npos) << out;

    // A kind whose own size is 0 or less is not split.
    SetUp();
    AddLevelFace(Wall(0, 0, 256, 64), wall_plane, 0, AddTexinfo(0, 0));
    AddLevelFace(Wall(0, 0, 256, 64), wall_plane, 0, AddTexinfo(LIGHT, 10));
    AddModel(0, 2);
    // This must follow SetUp, which resets choplight to 64. The plain wall still splits into 4 and
    // the light wall stays as 1, hence 5 patches. The two walls cover 2 * 16384 = 32768 square
    // units, reported as 512 square feet, so 64 square units make one square foot.
    choplight = -4;
    verbose = true;
    testing::internal::CaptureStdout();
    Build();
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(num_patches, 5);
    EXPECT_NE(out.find("2 faces\n"), std::string::npos) << out;
    EXPECT_NE(out.find("5 patches after subdivision\n"), std::string::npos) << out;
    EXPECT_NE(out.find("512 square feet\n"), std::string::npos) << out;
}

TEST_F(PatchesTest, ChopSizeBelowOneStillSplits) {
    // -chop is at least 1, so the patches are cut; a light size of 0.5 cuts
    // the light face into cells until no axis spans two of them.
    const int face = AddLevelFace(Wall(0, 0, 16, 8), wall_plane, 0, AddTexinfo(LIGHT, 10));
    AddModel(0, 1);
    choplight = 0.5f;
    Build();
    const std::vector<const PatchRecord*> list = FacePatches(face);
    // The bound is loose on purpose. Because of the unit of slack at either end, a patch may stay
    // almost 2.5 units wide at size 0.5: from 0 to 2.4, lo = floor(1 / 0.5) = 2 and hi = floor(1.4
    // / 0.5) = 2. The count is therefore far from the 32 * 16 = 512 cells that the size alone
    // suggests.
    EXPECT_GT(list.size(), 16u);
    float area = 0;
    for (const PatchRecord* p : list) {
        Vector mins, maxs;
        WindingExtents(p->winding, mins, maxs);
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(i);
            EXPECT_LE(std::floor((maxs[i] - 1) / 0.5f), std::floor((mins[i] + 1) / 0.5f));
        }
        area += MeasureWindingArea(p->winding);
    }
    // The pieces must add up to the face again, which shows that no part was lost or kept twice
    // while cutting.
    EXPECT_NEAR(area, 16 * 8, 1e-3);
}

// The two light values differ in how often the colour enters. FaceEmitLight gives value times
// reflectivity, 300 * 0.25 = 75 in green. The patch multiplies by the colour scaled to a largest
// component of 1 as well, so green is 300 * 0.25 * (0.25 / 0.5) = 37.5. Red is 150 in both,
// because its scaled colour is 1.
TEST_F(PatchesTest, LightFaceBaseLight) {
    const int face = AddLevelFace(Wall(0, 0, 128, 64), wall_plane, 0,
                             AddTexinfo(LIGHT, 300, {0.5f, 0.25f, 0.25f}));
    AddLevelFace(Wall(0, 0, 64, 64), wall_plane, 0, AddTexinfo(0, 300));  // no light flag
    AddModel(0, 2);
    Build();
    ExpectVector(FaceEmitLight(face), 150, 75, 75);
    ASSERT_EQ(num_patches, 3);
    for (const PatchRecord* p : FacePatches(face)) {
        ExpectVector(p->baselight, 150, 37.5f, 37.5f);
        ExpectVector(p->totallight, 150, 37.5f, 37.5f);
        ExpectVector(p->reflectivity, 0.5f, 0.25f, 0.25f);
        EXPECT_EQ(p->style, 0);
        EXPECT_EQ(p->focus, 1);
        EXPECT_EQ(p->lightmin, 0);
    }
    // A texinfo value of 300 without the light flag emits nothing, yet the focus is still 1, the
    // same as on an emitting world face.
    ExpectVector(face_patches[1]->baselight, 0, 0, 0);
    EXPECT_EQ(face_patches[1]->focus, 1);
}

TEST_F(PatchesTest, EmitterColourIsDividedByItsLargestComponent) {
    // 0.07 / 0.3 and 0.07 * (1 / 0.3) differ in the last bit in single precision.
    const Vector r{0.3f, 0.07f, 0.07f};
    const int face = AddLevelFace(Wall(0, 0, 64, 64), wall_plane, 0, AddTexinfo(LIGHT, 300, r));
    SetEntities(
        "{\n\"classname\" \"worldspawn\"\n}\n"
        "{\n\"model\" \"*1\"\n\"_color\" \"0.3 0.07 0.07\"\n}\n");
    const int brush = AddLevelFace(Wall(0, 0, 64, 64), wall_plane, 0, AddTexinfo(LIGHT, 300, r));
    AddModel(0, 1);
    AddModel(1, 1);
    Build();
    const float color = r.y / r.x;
    // Guards the test itself: if both ways of dividing gave the same float, the exact comparisons
    // below could not tell them apart.
    ASSERT_NE(color, r.y * (1.0f / r.x));
    EXPECT_EQ(face_patches[face]->baselight.x, 300.0f * r.x);
    EXPECT_EQ(face_patches[face]->baselight.y, color * (r.y * 300.0f));
    // The entity's "_color" is divided the same way, then scaled by the old
    // largest component, 0.3.
    const Vector recoloured{r.x, color * r.x, color * r.x};
    EXPECT_EQ(face_patches[brush]->reflectivity.y, recoloured.y);
    EXPECT_EQ(face_patches[brush]->baselight.y, color * (recoloured.y * 300.0f));
}

// Side 1 selects the negated copy of the plane, so the origin is moved off the wall toward -y. The
// type stays 1, since it names the axis and not the direction.
TEST_F(PatchesTest, FlippedFaceUsesTheBackPlane) {
    const int face = AddLevelFace(Wall(0, 0, 64, 64), wall_plane, 1, AddTexinfo(0, 0));
    AddModel(0, 1);
    Build();
    ASSERT_EQ(num_patches, 1);
    EXPECT_EQ(patches[0].plane, &backplanes[wall_plane]);
    ExpectVector(backplanes[wall_plane].normal, 0, -1, 0);
    EXPECT_EQ(backplanes[wall_plane].dist, 0);
    EXPECT_EQ(backplanes[wall_plane].type, 1);
    ExpectVector(patches[0].origin, 32, -1, 32);
    EXPECT_EQ(patches[0].face, face);
}

// The face measures 10 * 0.05 = 0.5. The patch's own area is raised to 1, while total_area keeps
// the measured value, so the sum of patch areas can exceed the total.
TEST_F(PatchesTest, SliverGetsAreaOne) {
    AddLevelFace(Wall(0, 0, 10, 0.05f), wall_plane, 0, AddTexinfo(0, 0));
    AddModel(0, 1);
    Build();
    ASSERT_EQ(num_patches, 1);
    EXPECT_EQ(patches[0].area, 1);
    EXPECT_NEAR(total_area, 0.5f, 1e-4f);
}

TEST_F(PatchesTest, PatchWithoutClusterIsKeptAndReported) {
    // Leaf 0 is the open leaf that the patch's origin falls into.
    level_leafs[0].cluster = -1;
    AddLevelFace(Wall(0, 0, 64, 64), wall_plane, 0, AddTexinfo(0, 0));
    AddModel(0, 1);
    verbose = true;
    testing::internal::CaptureStdout();
    Build();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(num_patches, 1);
    EXPECT_EQ(patches[0].cluster, -1);
    EXPECT_NE(out.find("patch->cluster == -1\n"), std::string::npos) << out;
}

// The key has to match as a whole: "*30" comes first, so a comparison by prefix would return 1 for
// model 3. Of two entities with the same model the first is returned. A model nobody names, and
// model 0, give entity 0, the worldspawn.
TEST_F(PatchesTest, FindModelEntityMatchesTheModelKey) {
    SetEntities(
        "{\n\"classname\" \"worldspawn\"\n}\n"
        "{\n\"model\" \"*30\"\n}\n"
        "{\n\"model\" \"*3\"\n}\n"
        "{\n\"model\" \"*3\"\n}\n");
    EXPECT_EQ(FindModelEntity(3), 2);
    EXPECT_EQ(FindModelEntity(30), 1);
    EXPECT_EQ(FindModelEntity(4), 0);
    EXPECT_EQ(FindModelEntity(0), 0);
}

// A plane's new distance is the old one plus the normal dotted with the origin: 0 + 64 for the
// side plane, and 0 + 0 for the wall, whose normal is at right angles to the move. The wall still
// gets its own moved plane, so a face with an offset does not point into level_planes even when
// the numbers are equal.
TEST_F(PatchesTest, BrushEntityOriginMovesWindingsAndPlanes) {
    SetEntities(
        "{\n\"classname\" \"worldspawn\"\n}\n"
        "{\n\"classname\" \"func_door\"\n\"model\" \"*1\"\n\"origin\" \"64 0 0\"\n}\n");
    const int side_plane = AddPlanePair({1, 0, 0}, 0, 0);
    AddLevelFace(Wall(0, 0, 64, 64), wall_plane, 0, AddTexinfo(0, 0));  // world
    const int moved_wall = AddLevelFace(Wall(0, 0, 64, 64), wall_plane, 0, AddTexinfo(0, 0));
    const int moved_side =
        AddLevelFace({{0, 0, 0}, {0, 64, 0}, {0, 64, 64}, {0, 0, 64}}, side_plane, 0, AddTexinfo(0, 0));
    AddModel(0, 1);
    AddModel(1, 2);
    const int planes_before = num_level_planes;
    Build();
    ASSERT_EQ(num_patches, 3);
    EXPECT_EQ(num_level_planes, planes_before);  // moved planes are not level planes
    EXPECT_EQ(num_moved_planes, 2);
    EXPECT_EQ(face_entity[0], 0);
    EXPECT_EQ(face_entity[moved_wall], 1);
    ExpectVector(face_offset[0], 0, 0, 0);
    ExpectVector(face_offset[moved_wall], 64, 0, 0);

    const PatchRecord* wall = face_patches[moved_wall];
    ExpectVector(wall->origin, 96, 1, 32);
    EXPECT_EQ(wall->plane, &moved_planes[0]);
    EXPECT_EQ(wall->plane->dist, 0);  // the offset runs along this plane
    Vector mins, maxs;
    WindingExtents(wall->winding, mins, maxs);
    EXPECT_EQ(mins.x, 64);
    EXPECT_EQ(maxs.x, 128);

    const PatchRecord* side = face_patches[moved_side];
    EXPECT_EQ(side->plane, &moved_planes[1]);
    EXPECT_EQ(side->plane->dist, 64);
    ExpectVector(side->plane->normal, 1, 0, 0);
    // The side's centre is (0, 32, 32) before the move. The entity's origin adds 64 in x and the
    // step in front of the plane adds 1.
    ExpectVector(side->origin, 65, 32, 32);
    EXPECT_EQ(face_patches[0]->plane, &level_planes[wall_plane]);
}

// Model n belongs to the entity whose "model" is "*n", so face 0 is world, faces 1 and 2 are model
// 1, face 3 is model 2 and face 4 is model 3. Emitted light is the value times the reflectivity
// times the colour scaled to a largest component of 1. For model 2 green that is 50 * 0.5 * 0.5 =
// 12.5.
TEST_F(PatchesTest, BrushEntityLightKeys) {
    SetEntities(
        "{\n\"classname\" \"worldspawn\"\n}\n"
        "{\n\"model\" \"*1\"\n\"_color\" \"2 0 0\"\n\"light\" \"200\"\n\"_focus\" \"-2\"\n"
        "\"style\" \"33\"\n\"_lightmin\" \"5\"\n}\n"
        "{\n\"model\" \"*2\"\n\"_style\" \"34\"\n\"_light\" \"50\"\n\"_focus\" \"3\"\n}\n"
        "{\n\"model\" \"*3\"\n}\n");
    AddLevelFace(Wall(0, 0, 64, 64), wall_plane, 0, AddTexinfo(0, 0));
    const int coloured = AddLevelFace(Wall(0, 0, 64, 64), wall_plane, 0,
                                 AddTexinfo(LIGHT, 100, {0.5f, 0.5f, 0.25f}));
    const int coloured_dark = AddLevelFace(Wall(0, 0, 64, 64), wall_plane, 0,
                                      AddTexinfo(0, 0, {0.5f, 0.5f, 0.25f}));
    const int underscored = AddLevelFace(Wall(0, 0, 64, 64), wall_plane, 0,
                                    AddTexinfo(LIGHT, 100, {1, 0.5f, 0.5f}));
    const int plain = AddLevelFace(Wall(0, 0, 64, 64), wall_plane, 0,
                              AddTexinfo(LIGHT, 100, {1, 0.5f, 0.5f}));
    AddModel(0, 1);
    AddModel(1, 2);
    AddModel(3, 1);
    AddModel(4, 1);
    Build();

    // "_color" normalised to (1, 0, 0), scaled by the old largest component 0.5;
    // the entity's light replaces the texture's value.
    const PatchRecord* a = face_patches[coloured];
    ExpectVector(a->reflectivity, 0.5f, 0, 0);
    ExpectVector(a->baselight, 100, 0, 0);
    ExpectVector(a->totallight, 100, 0, 0);
    // A negative focus is raised to 0, whereas a missing one becomes 1.
    EXPECT_EQ(a->focus, 0);
    EXPECT_EQ(a->style, 33);
    EXPECT_EQ(a->lightmin, 5);
    // Recoloured but not emitting.
    const PatchRecord* b = face_patches[coloured_dark];
    ExpectVector(b->reflectivity, 0.5f, 0, 0);
    // The entity's "light" of 200 does not make a face emit. The texinfo needs the light flag for
    // that.
    ExpectVector(b->baselight, 0, 0, 0);
    // "_style" and "_light" stand in for missing "style" and "light".
    const PatchRecord* c = face_patches[underscored];
    EXPECT_EQ(c->style, 34);
    EXPECT_EQ(c->focus, 3);
    ExpectVector(c->baselight, 50, 12.5f, 12.5f);
    // No light key at all: the texture's light value.
    const PatchRecord* d = face_patches[plain];
    ExpectVector(d->baselight, 100, 25, 25);
    EXPECT_EQ(d->focus, 1);
    EXPECT_EQ(d->style, 0);
}

// With bmodlight off the brush face ignores both its texture's light and the entity's keys, style
// included. Its reflectivity stays, so it can still reflect. Its focus is 0 here, not the 1 that
// other faces without a "_focus" key get.
TEST_F(PatchesTest, NoBrushModelLightingLeavesBrushFacesDark) {
    SetEntities(
        "{\n\"classname\" \"worldspawn\"\n}\n"
        "{\n\"model\" \"*1\"\n\"light\" \"200\"\n\"style\" \"33\"\n}\n");
    const int world = AddLevelFace(Wall(0, 0, 64, 64), wall_plane, 0, AddTexinfo(LIGHT, 100));
    const int brush = AddLevelFace(Wall(0, 0, 64, 64), wall_plane, 0, AddTexinfo(LIGHT, 100));
    AddModel(0, 1);
    AddModel(1, 1);
    bmodlight = false;
    Build();
    ExpectVector(face_patches[world]->baselight, 50, 50, 50);
    const PatchRecord* p = face_patches[brush];
    ExpectVector(p->baselight, 0, 0, 0);
    ExpectVector(p->totallight, 0, 0, 0);
    ExpectVector(p->reflectivity, 0.5f, 0.5f, 0.5f);
    EXPECT_EQ(p->style, 0);
    EXPECT_EQ(p->focus, 0);
    EXPECT_EQ(p->lightmin, 0);
}

// The extra point is last in the list, between the last corner and the first, so the check has to
// wrap around the end. If the point stayed, the average of the five points would lie at z = 128 /
// 5 = 25.6 instead of 32.
TEST_F(PatchesTest, CollinearPointsAreDropped) {
    // A square with a midpoint on its bottom edge.
    AddLevelFace({{0, 0, 0}, {0, 0, 64}, {64, 0, 64}, {64, 0, 0}, {32, 0, 0}}, wall_plane, 0,
            AddTexinfo(0, 0));
    AddModel(0, 1);
    Build();
    ASSERT_EQ(num_patches, 1);
    EXPECT_EQ(patches[0].winding->numpoints, 4);
    ExpectVector(patches[0].origin, 32, 1, 32);
}

TEST_F(PatchesTest, SmoothedFacePatchesTakeTheSmoothedNormal) {
    // Two walls meeting at x = 64 at a right angle, one smoothing group.
    const int side_plane = AddPlanePair({1, 0, 0}, 64, 0);
    const int t = AddTexinfo(0, 9);
    AddLevelFace(Wall(0, 0, 64, 64), wall_plane, 0, t);
    AddLevelFace({{64, 0, 0}, {64, 0, 64}, {64, -64, 64}, {64, -64, 0}}, side_plane, 0, t);
    // Weld: the side wall's first two corners (vertices 4 and 5) become the
    // first wall's corners on x = 64 (vertices 3 and 2).
    level_edges[5] = {{3, 2}};
    level_edges[6].v[0] = 2;
    level_edges[8].v[1] = 3;
    AddModel(0, 2);
    BuildFlippedPlanes();
    BuildTraceTree();
    // The normals must exist before the patches are made, because the patches take their normals
    // from them.
    BuildVertexNormals();
    chopcurve = 16;
    BuildPatches();
    SplitAllPatches();
    // Each wall gives 4 * 4 = 16 patches at chopcurve 16. At the plain size of 64 it would be one
    // per wall, so the count also shows that both walls were treated as smoothed although their
    // texinfo flags are 0.
    EXPECT_EQ(num_patches, 32);
    // The wall's patch next to the corner leans toward +x, the far one hardly.
    const PatchRecord* near = nullptr;
    const PatchRecord* far = nullptr;
    for (const PatchRecord* p = face_patches[0]; p; p = p->next) {
        // Exact comparison works because the centres of 16 unit cells are small whole numbers: 56
        // is the middle of 48 to 64, and 8 the middle of 0 to 16.
        if (p->origin.x == 56 && p->origin.z == 8)
            near = p;
        if (p->origin.x == 8 && p->origin.z == 8)
            far = p;
    }
    ASSERT_NE(near, nullptr);
    ASSERT_NE(far, nullptr);
    EXPECT_GT(near->normal.x, far->normal.x);
    EXPECT_GT(near->normal.x, 0.1f);
    EXPECT_NEAR(VectorLength(near->normal), 1, 1e-5f);
}

TEST_F(PatchesDeathTest, LimitsStopTheRun) {
    AddLevelFace(Wall(0, 0, 64, 64), wall_plane, 0, AddTexinfo(0, 0));
    AddModel(0, 1);
    BuildFlippedPlanes();
    BuildTraceTree();
    // The statement runs in a child process, so the full patch count set inside it does not reach
    // the second check. The matcher reads the child's stderr, and dup2 sends stdout there as well
    // so that messages printed to stdout are seen.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            num_patches = MAX_PATCHES;
            StartFacePatch(0, FaceVertexWinding(0), 0);
        },
        testing::ExitedWithCode(1), "num_patches == MAX_PATCHES");
    // Moved planes share one limit with the level's own planes, so the count is set to exactly use
    // up the rest. The offset has to be nonzero, since a face that is not moved keeps its level
    // plane and asks for no new one.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            num_moved_planes = MAX_MAP_PLANES - num_level_planes;
            face_offset[0].x = 8;
            StartFacePatch(0, FaceVertexWinding(0), 0);
        },
        testing::ExitedWithCode(1), "numplanes \\+ fakeplanes >= MAX_MAP_PLANES");
}

// The single face starts as one patch, so the limit is reached during splitting and not in
// BuildPatches.
TEST_F(PatchesDeathTest, TooManySplitsStop) {
    // 4096 x 4096 at chop 8 would be 262144 patches.
    AddLevelFace(Wall(0, 0, 4096, 4096), wall_plane, 0, AddTexinfo(0, 0));
    AddModel(0, 1);
    chop = 8;
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Build();
        },
        testing::ExitedWithCode(1), "MAX_PATCHES");
}

TEST_F(PatchesDeathTest, DamagedFacesAndModelsStop) {
    AddLevelFace({{0, 0, 0}, {0, 0, 64}}, wall_plane, 0, AddTexinfo(0, 0));
    AddModel(0, 1);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Build();
        },
        testing::ExitedWithCode(1), "face 0 has 2 edges");
    // The face with two edges is still in place, but the model's range is reported now, so that
    // range is checked before the faces are walked.
    level_models[0].numfaces = 5;
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Build();
        },
        testing::ExitedWithCode(1), "model 0: faces 0 to 4 lie outside the 1 faces");
}

// A hostile level or entity origin must not carry NaN or huge points into the
// areas and light sums.
TEST_F(PatchesDeathTest, PointsOutsideTheWorldStop) {
    AddLevelFace(Wall(0, 0, 64, 64), wall_plane, 0, AddTexinfo(0, 0));
    AddModel(0, 1);
    // A second model over the same face gives it entity 1 and its origin. NaN compares false with
    // any bound, so a range check has to be written in a way that does not let it through.
    AddModel(0, 1);
    SetEntities("{\n\"classname\" \"worldspawn\"\n}\n{\n\"model\" \"*1\"\n\"origin\" \"nan 0 0\"\n}\n");
    BuildFlippedPlanes();
    BuildTraceTree();
    EXPECT_EXIT(
        {
            dup2(2, 1);
            BuildPatches();
        },
        testing::ExitedWithCode(1), "face 0: point \\(nan 0 0\\) lies outside the world");
    level_vertexes[0].point.x = 3e7f;
    // The child replaces the entities first, which removes the NaN origin. What fails now is the
    // vertex at 3e7 itself.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            SetEntities("{\n\"classname\" \"worldspawn\"\n}\n");
            BuildPatches();
        },
        testing::ExitedWithCode(1), "lies outside the world");
}
