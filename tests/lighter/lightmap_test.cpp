// Final lightmap composition: bytes of hand-made samples, styles and their
// slots, the lump layout, the triangulation of patches, and whole lighting
// runs over a box room whose floor bytes are worked out by hand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "common/threads.h"
#include "common/winding.h"
#include "lighter/driver.h"
#include "lighter/facesample.h"
#include "lighter/lightmap.h"
#include "lighter/lights.h"
#include "lighter/patches.h"
#include "lighter/reflectivity.h"
#include "lighter/settings.h"
#include "lighter/smooth.h"
#include "lighter/trace.h"
#include "tests/support/levelbuilder.h"
#include "tests/support/lighterrun.h"

namespace {

constexpr int32_t SKY = 4;

// Every texinfo gets a reflectivity, as the lighter's texture pass would give it.
int AddTexinfo(int32_t flags, int32_t value, Vector s, Vector t, float soffset = 0, float toffset = 0) {
    return AddTexinfoWithReflectivity(flags, value, {0.5f, 0.5f, 0.5f}, s, t, soffset, toffset);
}

int FloorTexinfo(int32_t flags = 0, int32_t value = 0) {
    return AddTexinfo(flags, value, {1, 0, 0}, {0, 1, 0});
}

// Styles and offset as if left over from an earlier run.
int LeftOver(int face) {
    LevelFace& f = level_faces[face];
    f.styles[0] = 7;
    f.styles[1] = f.styles[2] = f.styles[3] = 9;
    f.lightofs = 12345;
    return face;
}

// A face over existing vertices, in the given order.
int AddFaceOnVertices(const std::vector<int>& verts, int plane, int side, int texinfo) {
    return LeftOver(AddLevelFaceOnVertices(verts, plane, side, texinfo));
}

int AddFace(const std::vector<Vector>& points, int plane, int side, int texinfo) {
    return LeftOver(AddLevelFace(points, plane, side, texinfo));
}

std::vector<Vector> Floor(float x0, float y0, float x1, float y1, float z = 0) {
    return {{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}};
}

const std::string kWorldspawn = "{\n\"classname\" \"worldspawn\"\n}\n";

std::string Light(Vector at, const std::string& extra_keys = "") {
    char buf[256];
    FormatBounded(buf, sizeof(buf), "{\n\"classname\" \"light\"\n\"origin\" \"%g %g %g\"\n%s}\n", at.x, at.y,
                  at.z, extra_keys.c_str());
    return buf;
}

// The bytes of one style of a face.
std::vector<int> StyleBytes(int face, int slot) {
    const int n = face_samples[face].numsamples;
    std::vector<int> bytes;
    const uint8_t* p = level_lighting + level_faces[face].lightofs + slot * n * 3;
    for (int i = 0; i < n * 3; i++)
        bytes.push_back(p[i]);
    return bytes;
}

// The three bytes of a face's first sample in one style slot.
std::vector<int> FirstSample(int face, int slot) {
    const std::vector<int> bytes = StyleBytes(face, slot);
    return std::vector<int>(bytes.begin(), bytes.begin() + 3);
}

std::vector<int> Grey(const std::vector<int>& values) {
    std::vector<int> bytes;
    for (int v : values)
        bytes.insert(bytes.end(), {v, v, v});
    return bytes;
}

// Every sampled face owns numstyles x numsamples x 3 bytes inside the lump,
// the reservations tile the lump exactly, and skipped faces keep the offset
// they were loaded with and get no bytes.
void ExpectLumpHoldsTheReservedBytes() {
    std::vector<std::pair<int, int>> ranges;
    int64_t total = 0;
    for (int f = 0; f < num_level_faces; f++) {
        SCOPED_TRACE(f);
        const FaceSamples& fs = face_samples[f];
        const int bytes = fs.numstyles * fs.numsamples * 3;
        if (!FaceIsSampled(f)) {
            EXPECT_EQ(level_faces[f].lightofs, 12345);
            EXPECT_EQ(bytes, 0);
            continue;
        }
        EXPECT_GE(level_faces[f].lightofs, 0);
        EXPECT_LE(static_cast<int64_t>(level_faces[f].lightofs) + bytes, level_lighting_size);
        ranges.push_back({level_faces[f].lightofs, bytes});
        total += bytes;
    }
    EXPECT_EQ(total, level_lighting_size);
    std::sort(ranges.begin(), ranges.end());
    int at = 0;
    for (const auto& r : ranges) {
        EXPECT_EQ(r.first, at);
        at = r.first + r.second;
    }
}

// Settings and tables as a fresh run of the lighter has them.
void ResetLighter() {
    ResetLevelTables();
    ReleaseFaceSamples();
    ReleaseLights();
    num_level_edges = 1;  // edge 0 cannot be walked backwards
    num_entities = 0;
    verbose = false;
    variant_format = false;
    bounce = 0;
    extra = false;
    chop = choplight = chopsky = chopwarp = 64;
    chopcurve = 32;
    scale = 1;
    maxlight = 196;
    AmbientLevel[0] = AmbientLevel[1] = AmbientLevel[2] = 0;
    minlimit = true;
    bmodlight = true;
    stopbleed = true;
    nocurve = false;
    onlybounce = false;
    nocolor = 0;
    nopvs = false;
    dump = false;
    glview = false;
    numthreads = 1;
}

// One node: open space in front of x = -50000, solid behind.
void OpenWorld() {
    SetOneNodeWorld(-50000);
}

// A closed room 80 x 80 x 128 with its corner at the origin, every wall a
// face looking in, and a 64 x 64 floor tile from (8, 8) to (72, 72) whose
// samples all lie in the open room (the tile's texture grid starts at 8).
struct BoxRoom {
    int tile;
    int ceiling;
};

BoxRoom MakeBoxRoom(int32_t ceiling_flags = 0) {
    const float X = 80, Y = 80, Z = 128;
    const int px = AddPlanePair({1, 0, 0}, 0, 0);
    const int pX = AddPlanePair({1, 0, 0}, X, 0);
    const int py = AddPlanePair({0, 1, 0}, 0, 1);
    const int pY = AddPlanePair({0, 1, 0}, Y, 1);
    const int pz = AddPlanePair({0, 0, 1}, 0, 2);
    const int pZ = AddPlanePair({0, 0, 1}, Z, 2);
    // A chain of nodes, each wall's inside in front and solid behind.
    const int node_planes[6] = {px, pX + 1, py, pY + 1, pz, pZ + 1};
    level_leafs[0] = {};
    level_leafs[0].cluster = 0;
    level_leafs[1] = {};
    level_leafs[1].contents = 1;
    level_leafs[1].cluster = -1;
    num_level_leafs = 2;
    for (int i = 0; i < 6; i++) {
        level_nodes[i] = {};
        level_nodes[i].planenum = node_planes[i];
        level_nodes[i].children[0] = i < 5 ? i + 1 : -1;
        level_nodes[i].children[1] = -2;
    }
    num_level_nodes = 6;

    // Corners: bit 0 x, bit 1 y, bit 2 z.
    int c[8];
    for (int i = 0; i < 8; i++)
        c[i] = AddVertex({i & 1 ? X : 0, i & 2 ? Y : 0, i & 4 ? Z : 0});
    const int floor_tx = FloorTexinfo();
    const int ceiling_tx = FloorTexinfo(ceiling_flags);
    const int xwall_tx = AddTexinfo(0, 0, {0, 1, 0}, {0, 0, 1});
    const int ywall_tx = AddTexinfo(0, 0, {1, 0, 0}, {0, 0, 1});
    const int tile_tx = AddTexinfo(0, 0, {1, 0, 0}, {0, 1, 0}, -8, -8);
    BoxRoom room{};
    AddFaceOnVertices({c[0], c[1], c[3], c[2]}, pz, 0, floor_tx);  // floor around the tile (whole)
    room.ceiling = AddFaceOnVertices({c[4], c[6], c[7], c[5]}, pZ, 1, ceiling_tx);
    AddFaceOnVertices({c[0], c[2], c[6], c[4]}, px, 0, xwall_tx);
    AddFaceOnVertices({c[1], c[5], c[7], c[3]}, pX, 1, xwall_tx);
    AddFaceOnVertices({c[0], c[4], c[5], c[1]}, py, 0, ywall_tx);
    AddFaceOnVertices({c[2], c[3], c[7], c[6]}, pY, 1, ywall_tx);
    // The tile lies a unit above the floor so its samples clear the floor's.
    const int tile_plane = AddPlanePair({0, 0, 1}, 0.5f, 2);
    room.tile = AddFace(Floor(8, 8, 72, 72, 0.5f), tile_plane, 0, tile_tx);
    return room;
}

// Floor-tile bytes of a white linear light of 300 at (40, 40, 121.5): a
// sample 1 unit above the tile at (x, y) sees it at dist = sqrt(dx^2 + dy^2 +
// 120^2) with cosine 120 / dist, so its light is 120 / dist x (300 - dist),
// truncated. Rows are y = 8, 24, 40, 56, 72; columns x likewise.
const std::vector<int> kTileByHand = {
    160, 167, 169, 167, 160,  //
    167, 174, 177, 174, 167,  //
    169, 177, 180, 177, 169,  //
    167, 174, 177, 174, 167,  //
    160, 167, 169, 167, 160,
};
const Vector kTileLight = {40, 40, 121.5f};

class LightmapTest : public ::testing::Test {
protected:
    void SetUp() override { ResetLighter(); }
};

using LightmapDeathTest = LightmapTest;

// A level of one open leaf with plain floor faces, sampled without lights, so
// a test can write the samples it wants before composing.
class ComposeTest : public LightmapTest {
protected:
    void SetUp() override {
        ResetLighter();
        OpenWorld();
        floor_plane = AddPlanePair({0, 0, 1}, 0, 2);
        SetEntities(kWorldspawn);
    }

    void SampleAll() {
        if (num_level_models == 0)
            AddModel(0, num_level_faces);
        RunUpToSampling();
    }

    void SetSamples(int face, int slot, const std::vector<Vector>& values) {
        ASSERT_EQ(static_cast<int>(values.size()), face_samples[face].numsamples);
        for (size_t j = 0; j < values.size(); j++)
            face_samples[face].samples[slot][j] = values[j];
    }

    void Compose() {
        level_lighting_size = 0;
        for (int f = 0; f < num_level_faces; f++)
            ComposeFaceLightmap(f);
    }

    int floor_plane = 0;
};

using ComposeDeathTest = ComposeTest;

}  // namespace

// ---- Bytes of one sample ------------------------------------------------------

TEST_F(ComposeTest, SampleBytesFollowColourScaleAndLimits) {
    struct ByteCase {
        const char* name;
        Vector light;
        int nocolor_mode;
        float scale_value, max_value;
        Vector ambient;
        bool min_limit;
        std::vector<int> bytes;
    };
    const ByteCase cases[] = {
        {"plain", {100, 50, 20}, 0, 1, 196, {0, 0, 0}, true, {100, 50, 20}},
        {"black becomes 1", {0, 0, 0}, 0, 1, 196, {0, 0, 0}, true, {1, 1, 1}},
        {"maximum keeps the hue", {300, 150, 30}, 0, 1, 196, {0, 0, 0}, true, {196, 98, 19}},
        {"grey weighted", {100, 50, 0}, 1, 1, 196, {0, 0, 0}, true, {59, 59, 59}},  // 59.3
        {"grey unweighted", {90, 60, 0}, 2, 1, 196, {0, 0, 0}, true, {50, 50, 50}},
        {"scale", {50, 25, 10}, 0, 2, 196, {0, 0, 0}, true, {100, 50, 20}},
        {"ambient adds", {10, 10, 10}, 0, 1, 196, {5, 10, 20}, true, {15, 20, 30}},
        // Ambient is added first: (-45, 5, 5), then raised to the ambient.
        {"negative light stops at ambient", {-50, 0, 0}, 0, 1, 196, {5, 5, 5}, true, {5, 5, 5}},
        {"without the limit it goes darker", {-50, 0, 0}, 0, 1, 196, {5, 5, 5}, false, {1, 5, 5}},
        {"maximum 255", {400, 400, 400}, 0, 1, 255, {0, 0, 0}, true, {255, 255, 255}},
    };
    AddFace(Floor(0, 0, 16, 16), floor_plane, 0, FloorTexinfo());
    SampleAll();
    ASSERT_EQ(face_samples[0].numsamples, 4);
    for (const ByteCase& c : cases) {
        SCOPED_TRACE(c.name);
        nocolor = c.nocolor_mode;
        scale = c.scale_value;
        maxlight = c.max_value;
        for (int i = 0; i < 3; i++)
            AmbientLevel[i] = c.ambient[i];
        minlimit = c.min_limit;
        SetSamples(0, 0, {c.light, c.light, c.light, c.light});
        Compose();
        EXPECT_EQ(FirstSample(0, 0), c.bytes);
    }
}

TEST_F(ComposeTest, OneStyleOfFourSamplesReservesTwelveBytes) {
    AddFace(Floor(0, 0, 16, 16), floor_plane, 0, FloorTexinfo());
    SampleAll();
    Compose();
    EXPECT_EQ(level_lighting_size, 12);
    EXPECT_EQ(level_faces[0].lightofs, 0);
    const uint8_t slots[4] = {0, 255, 255, 255};
    EXPECT_EQ(std::memcmp(level_faces[0].styles, slots, 4), 0);
    ExpectLumpHoldsTheReservedBytes();
}

TEST_F(ComposeTest, OtherStylesGetNoAmbientAndNoBounce) {
    SetEntities(kWorldspawn + Light({8, 8, 50}, "\"style\" \"40\"\n"));
    AddFace(Floor(0, 0, 16, 16), floor_plane, 0, FloorTexinfo());
    SampleAll();
    ASSERT_EQ(face_samples[0].numstyles, 2);
    SetSamples(0, 1, {{0, 0, 0}, {0, 0, 0}, {20, 20, 20}, {0, 0, 0}});
    AmbientLevel[0] = AmbientLevel[1] = AmbientLevel[2] = 10;
    Compose();
    EXPECT_EQ(level_faces[0].styles[1], 40);
    EXPECT_EQ(StyleBytes(0, 0), Grey({10, 10, 10, 10}));
    EXPECT_EQ(StyleBytes(0, 1), Grey({1, 1, 20, 1}));
}

TEST_F(ComposeTest, BrushEntityAmbientAndMinlight) {
    struct EntityCase {
        const char* name;
        const char* keys;
        Vector light;
        int lo, hi;      // each byte within [lo, hi]
        bool dithered;   // bytes vary with the random dither
    };
    const EntityCase cases[] = {
        {"grey ambient from one number", "\"_ambient\" \"10\"\n", {5, 5, 5}, 15, 15, false},
        {"minlight 0.5 is 64 plus 0 to 47", "\"_minlight\" \"0.5\"\n", {0, 0, 0}, 64, 111, true},
        {"minlighta wins", "\"_minlighta\" \"70\"\n\"_minlight\" \"0.5\"\n", {0, 0, 0}, 70, 117, true},
        {"bright samples keep their light", "\"_minlight\" \"0.5\"\n", {100, 100, 100}, 100, 100, false},
    };
    for (const EntityCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        SetEntities(kWorldspawn + "{\n\"classname\" \"func_wall\"\n\"model\" \"*1\"\n" + c.keys + "}\n");
        AddFace(Floor(0, 0, 16, 16), floor_plane, 0, FloorTexinfo());
        AddFace(Floor(0, 0, 256, 256), floor_plane, 0, FloorTexinfo());  // 17 x 17 samples
        AddModel(0, 1);
        AddModel(1, 1);
        SampleAll();
        const int n = face_samples[1].numsamples;
        ASSERT_EQ(n, 289);
        SetSamples(1, 0, std::vector<Vector>(n, c.light));
        // The same light on the world face: no entity terms.
        SetSamples(0, 0, std::vector<Vector>(4, c.light));
        Compose();
        const std::vector<int> bytes = StyleBytes(1, 0);
        bool varies = false;
        for (int j = 0; j < n; j++) {
            EXPECT_GE(bytes[3 * j], c.lo);
            EXPECT_LE(bytes[3 * j], c.hi);
            // The dither moves the target, so all three channels stay equal.
            EXPECT_EQ(bytes[3 * j], bytes[3 * j + 1]);
            EXPECT_EQ(bytes[3 * j], bytes[3 * j + 2]);
            varies |= bytes[3 * j] != bytes[0];
        }
        EXPECT_EQ(varies, c.dithered);
        const int world = static_cast<int>(c.light.x < 1 ? 1 : c.light.x);
        EXPECT_EQ(StyleBytes(0, 0), Grey({world, world, world, world}));
        // Seeded by the face: composing again gives the same bytes.
        Compose();
        EXPECT_EQ(StyleBytes(1, 0), bytes);
    }
}

TEST_F(ComposeTest, SkippedFacesGetNoBytes) {
    variant_format = false;
    const int sky = AddFace(Floor(0, 0, 16, 16), floor_plane, 0, FloorTexinfo(SKY));
    const int warp = AddFace(Floor(0, 0, 16, 16), floor_plane, 0, FloorTexinfo(8));
    const int plain = AddFace(Floor(0, 0, 16, 16), floor_plane, 0, FloorTexinfo());
    SampleAll();
    Compose();
    // Their offsets and style slots are left as they were loaded.
    EXPECT_EQ(level_faces[sky].lightofs, 12345);
    EXPECT_EQ(level_faces[warp].lightofs, 12345);
    EXPECT_EQ(level_faces[sky].styles[0], 7);
    EXPECT_EQ(level_faces[warp].styles[3], 9);
    EXPECT_EQ(level_faces[plain].lightofs, 0);
    EXPECT_EQ(level_lighting_size, 12);
    ExpectLumpHoldsTheReservedBytes();
}

TEST_F(ComposeTest, LumpIsLaidOutInFaceOrderWhateverTheJobOrder) {
    for (int i = 0; i < 4; i++)
        AddFace(Floor(0, 0, 16.0f * (i + 1), 16), floor_plane, 0, FloorTexinfo());
    SampleAll();
    level_lighting_size = 0;
    for (int f = num_level_faces - 1; f >= 0; f--)
        ComposeFaceLightmap(f);
    const int offsets[4] = {0, 12, 30, 54};  // 4, 6, 8 and 10 samples
    for (int f = 0; f < 4; f++)
        EXPECT_EQ(level_faces[f].lightofs, offsets[f]);
    EXPECT_EQ(level_lighting_size, 84);
    ExpectLumpHoldsTheReservedBytes();
}

TEST_F(ComposeDeathTest, LightingLumpLimitStops) {
    AddFace(Floor(0, 0, 16, 16), floor_plane, 0, FloorTexinfo());
    SampleAll();
    // 22 faces of 16384 samples in 32 styles need more than 0x2000000 bytes.
    for (int f = 1; f <= 22; f++) {
        level_faces[f] = level_faces[0];
        face_samples[f] = {};
        face_samples[f].numsamples = MAX_FACE_SAMPLES;
        face_samples[f].numstyles = MAX_SAMPLE_STYLES;
    }
    num_level_faces = 23;
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Compose();
        },
        testing::ExitedWithCode(1), "MAX_MAP_LIGHTING");
}

// ---- Bounced light through the triangulation -----------------------------------

namespace {

// A triangulation over patches placed by hand on the plane z = 1.
class TriangulationTest : public LightmapTest {
protected:
    void SetUp() override {
        ResetLighter();
        trian = NewTriangulation();
        ResetTriangulation(*trian, &plane);
    }
    void TearDown() override { FreeTriangulation(trian); }

    const PatchRecord* Point(float x, float y, float light) {
        PatchRecord& p = patches[used++];
        p = {};
        p.origin = Vector{x, y, 1};
        p.totallight = Vector{light, light, light};
        AddTriangulationPoint(*trian, &p);
        return &p;
    }

    // The square (0, 0) to (64, 64) lit with x + 2y.
    void Square() {
        Point(0, 0, 0);
        Point(64, 0, 64);
        Point(0, 64, 128);
        Point(64, 64, 192);
        TriangulatePatches(*trian);
    }

    LevelPlane plane{{0, 0, 1}, 0, 2};
    PatchTriangulation* trian = nullptr;
    int used = 0;
};

using TriangulationDeathTest = TriangulationTest;

}  // namespace

TEST_F(TriangulationTest, SquareBecomesTwoTriangles) {
    Square();
    EXPECT_EQ(trian->numtris, 2);
    EXPECT_EQ(trian->numedges, 10);  // five sides, both directions
    int outer = 0;
    for (int k = 0; k < trian->numedges; k++)
        outer += trian->edges[k].tri == nullptr;
    EXPECT_EQ(outer, 4);
}

TEST_F(TriangulationTest, LightIsInterpolatedInsideAlongEdgesAndNearestOutside) {
    Square();
    struct SampleCase {
        const char* name;
        Vector point;
        float light;
    };
    const SampleCase cases[] = {
        {"inside, one triangle", {16, 8, 1}, 32},
        {"inside, the other", {56, 48, 1}, 152},
        {"middle", {32, 32, 1}, 96},
        {"a corner", {64, 64, 1}, 192},
        {"beyond the bottom edge", {32, -10, 1}, 32},
        {"beyond the right edge", {80, 16, 1}, 96},
        {"beyond a corner: the nearest point", {-10, -20, 1}, 0},
        {"far beyond the top right", {100, 90, 1}, 192},
    };
    for (const SampleCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(SampleTriangulation(c.point, *trian, false).x, c.light, 1e-3f);
    }
}

TEST_F(TriangulationTest, NoPointsGiveDarkOnePointGivesItsLight) {
    EXPECT_FLOAT_EQ(SampleTriangulation({5, 5, 1}, *trian, false).x, 0);
    Point(0, 0, 42);
    TriangulatePatches(*trian);
    EXPECT_FLOAT_EQ(SampleTriangulation({500, 5, 1}, *trian, false).x, 42);
}

TEST_F(TriangulationTest, TwoPointsInterpolateAlongTheirEdge) {
    Point(0, 0, 10);
    Point(64, 0, 30);
    TriangulatePatches(*trian);
    EXPECT_EQ(trian->numtris, 0);
    EXPECT_NEAR(SampleTriangulation({16, 20, 1}, *trian, false).x, 15, 1e-4f);
    EXPECT_NEAR(SampleTriangulation({16, -20, 1}, *trian, false).x, 15, 1e-4f);
    EXPECT_NEAR(SampleTriangulation({70, 0, 1}, *trian, false).x, 30, 1e-4f);
}

TEST_F(TriangulationTest, PointOnAnEdgeIsInsideUnlessStrict) {
    Point(0, 0, 0);
    Point(64, 0, 0);
    Point(0, 64, 0);
    TriangulatePatches(*trian);
    ASSERT_EQ(trian->numtris, 1);
    const TriTriangle& tri = trian->tris[0];
    EXPECT_TRUE(TriangleContainsPoint({32, 0, 1}, tri, false));
    EXPECT_FALSE(TriangleContainsPoint({32, 0, 1}, tri, true));
    EXPECT_TRUE(TriangleContainsPoint({8, 8, 1}, tri, true));
    EXPECT_FALSE(TriangleContainsPoint({-1, 8, 1}, tri, false));
}

TEST_F(TriangulationTest, ThinTriangleTakesItsFirstCorner) {
    Point(0, 0, 0);
    Point(64, 0, 64);
    Point(32, 0.05f, 100);
    TriangulatePatches(*trian);
    ASSERT_EQ(trian->numtris, 1);
    const TriTriangle& tri = trian->tris[0];
    const float first = trian->points[tri.edges[0]->p0]->totallight.x;
    EXPECT_FLOAT_EQ(InterpolateInTriangle(*trian, tri, {32, 0.01f, 1}).x, first);
}

TEST_F(TriangulationDeathTest, LimitsStop) {
    EXPECT_EXIT(
        {
            dup2(2, 1);
            for (int i = 0; i <= MAX_TRI_POINTS; i++)
                Point(static_cast<float>(i), 0, 0);
        },
        testing::ExitedWithCode(1), "trian->numpoints == MAX_TRI_POINTS");
    Point(0, 0, 0);
    Point(64, 0, 0);
    Point(0, 64, 0);
    TriangulatePatches(*trian);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            trian->numedges = MAX_TRI_EDGES - 1;
            FindTriEdge(*trian, 1, 1);
        },
        testing::ExitedWithCode(1), "trian->numedges > MAX_TRI_EDGES-2");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            ResetTriangulation(*trian, trian->plane);
            Point(0, 0, 0);
            Point(64, 0, 0);
            Point(0, 64, 0);
            trian->numtris = MAX_TRI_TRIS;
            TriangulatePatches(*trian);  // its first edge needs a triangle
        },
        testing::ExitedWithCode(1), "trian->numtris >= MAX_TRI_TRIS");
}

TEST_F(ComposeTest, FacesShareVertexByIndex) {
    const int a = AddVertex({0, 0, 0}), b = AddVertex({16, 0, 0}), c = AddVertex({16, 16, 0});
    const int d = AddVertex({0, 16, 0}), e = AddVertex({32, 0, 0}), f = AddVertex({32, 16, 0});
    const int left = AddFaceOnVertices({a, b, c, d}, floor_plane, 0, FloorTexinfo());
    const int right = AddFaceOnVertices({b, e, f, c}, floor_plane, 0, FloorTexinfo());
    // The same square as right, on vertices of its own.
    const int copy = AddFace(Floor(16, 0, 32, 16), floor_plane, 0, FloorTexinfo());
    EXPECT_TRUE(FacesShareVertex(left, left));
    EXPECT_TRUE(FacesShareVertex(left, right));
    EXPECT_TRUE(FacesShareVertex(right, left));
    EXPECT_FALSE(FacesShareVertex(left, copy));
}

TEST_F(ComposeTest, BouncedLightIsAddedToStyleZero) {
    AddFace(Floor(0, 0, 64, 64), floor_plane, 0, FloorTexinfo());
    SampleAll();
    ASSERT_EQ(num_patches, 1);
    patches[0].totallight = Vector{40, 20, 10};
    SetSamples(0, 0, std::vector<Vector>(25, Vector{10, 10, 10}));
    bounce = 1;
    Compose();
    EXPECT_EQ(FirstSample(0, 0), (std::vector<int>{50, 30, 20}));
    onlybounce = true;
    Compose();
    EXPECT_EQ(FirstSample(0, 0), (std::vector<int>{40, 20, 10}));
    // Without bounces nothing is interpolated.
    bounce = 0;
    Compose();
    EXPECT_EQ(FirstSample(0, 0), (std::vector<int>{10, 10, 10}));
}

TEST_F(ComposeTest, OnlyBounceKeepsTheOtherStyles) {
    SetEntities(kWorldspawn + Light({32, 32, 50}, "\"style\" \"40\"\n"));
    AddFace(Floor(0, 0, 64, 64), floor_plane, 0, FloorTexinfo());
    SampleAll();
    ASSERT_EQ(face_samples[0].numstyles, 2);
    patches[0].totallight = Vector{40, 40, 40};
    SetSamples(0, 0, std::vector<Vector>(25, Vector{10, 10, 10}));
    SetSamples(0, 1, std::vector<Vector>(25, Vector{70, 70, 70}));
    bounce = 1;
    onlybounce = true;
    Compose();
    EXPECT_EQ(StyleBytes(0, 0), Grey(std::vector<int>(25, 40)));
    EXPECT_EQ(StyleBytes(0, 1), Grey(std::vector<int>(25, 70)));
}

TEST_F(ComposeTest, NeighboursOnThePlaneBleedOnlyWhenTheyShareAVertex) {
    // Face 0 with a dark patch; to its right, a bright face on the same plane
    // that shares no vertex; the sample at x = 48 lies a quarter of the way
    // from the dark patch centre (32) to the bright one (96).
    AddFace(Floor(0, 0, 64, 64), floor_plane, 0, FloorTexinfo());
    AddFace(Floor(64, 0, 128, 64), floor_plane, 0, FloorTexinfo());
    SampleAll();
    ASSERT_EQ(num_patches, 2);
    face_patches[0]->totallight = Vector{0, 0, 0};
    face_patches[1]->totallight = Vector{100, 100, 100};
    bounce = 1;
    const int sample = 2 * 5 + 3;  // (48, 32)
    struct BleedCase {
        const char* name;
        bool stop_bleed;
        int byte;
    };
    const BleedCase cases[] = {{"bleed correction on", true, 1}, {"-nostopbleed", false, 25}};
    for (const BleedCase& c : cases) {
        // The index made beforehand with the geometry gives the same neighbours.
        for (bool prepared : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (prepared ? ", prepared index" : ""));
            stopbleed = c.stop_bleed;
            if (prepared)
                PrepareComposition();
            Compose();
            EXPECT_EQ(StyleBytes(0, 0)[3 * sample], c.byte);
        }
    }
}

TEST_F(ComposeTest, CurvedNeighboursCountOnlyOnSmoothedFacesOfTheirGroup) {
    // A floor and a wall standing on its edge x = 64, sharing two vertices.
    const int a = AddVertex({0, 0, 0}), b = AddVertex({64, 0, 0}), c = AddVertex({64, 64, 0});
    const int d = AddVertex({0, 64, 0}), e = AddVertex({64, 0, 64}), f = AddVertex({64, 64, 64});
    const int wall_plane = AddPlanePair({1, 0, 0}, 64, 0);
    chopcurve = 64;  // one patch per face, smoothed or not
    struct CurveCase {
        const char* name;
        int32_t floor_value, wall_value;
        bool no_curve;
        bool bleeds;
    };
    const CurveCase cases[] = {
        {"same group", 5, 5, false, true},
        {"other group", 5, 6, false, false},
        {"not smoothed", 0, 0, false, false},
        {"-nocurve", 5, 5, true, false},
    };
    for (const CurveCase& cc : cases) {
        SCOPED_TRACE(cc.name);
        num_level_faces = 0;
        num_level_texinfo = 0;
        num_level_models = 0;
        num_level_surfedges = 0;
        num_level_edges = 1;
        nocurve = cc.no_curve;
        AddFaceOnVertices({a, b, c, d}, floor_plane, 0, FloorTexinfo(0, cc.floor_value));
        // Looking toward -x on the flipped plane: side flags must match.
        AddFaceOnVertices({b, e, f, c}, wall_plane + 1, 0, AddTexinfo(0, cc.wall_value, {0, 1, 0}, {0, 0, 1}));
        SampleAll();
        ASSERT_EQ(num_patches, 2);
        face_patches[0]->totallight = Vector{0, 0, 0};
        face_patches[1]->totallight = Vector{100, 100, 100};
        bounce = 1;
        Compose();
        // The wall's patch centre (63, 32, 32) pulls the floor's light up
        // toward its edge.
        const int edge_sample = 2 * 5 + 4;  // (64, 32)
        EXPECT_EQ(StyleBytes(0, 0)[3 * edge_sample] > 1, cc.bleeds);
    }
}

// ---- Whole lighting runs ---------------------------------------------------------

TEST_F(LightmapTest, BoxRoomTileMatchesHandComputedBytes) {
    const BoxRoom room = MakeBoxRoom();
    AddModel(0, num_level_faces);
    SetEntities(kWorldspawn + Light(kTileLight, "\"light\" \"300\"\n"));
    LightWorld();
    ASSERT_EQ(face_samples[room.tile].numsamples, 25);
    ASSERT_EQ(face_samples[room.tile].numstyles, 1);
    EXPECT_EQ(level_faces[room.tile].styles[0], 0);
    EXPECT_EQ(level_faces[room.tile].styles[1], 255);
    EXPECT_EQ(StyleBytes(room.tile, 0), Grey(kTileByHand));
    ExpectLumpHoldsTheReservedBytes();
}

TEST_F(LightmapTest, SwitchableLightLightsItsOwnStyleSlot) {
    const BoxRoom room = MakeBoxRoom();
    AddModel(0, num_level_faces);
    // The compiler gives a light with a targetname a style from 32 up.
    SetEntities(kWorldspawn + Light(kTileLight, "\"targetname\" \"lamp\"\n\"style\" \"32\"\n"));
    LightWorld();
    const uint8_t slots[4] = {0, 32, 255, 255};
    EXPECT_EQ(std::memcmp(level_faces[room.tile].styles, slots, 4), 0);
    EXPECT_EQ(StyleBytes(room.tile, 0), Grey(std::vector<int>(25, 1)));  // nothing always on
    EXPECT_EQ(StyleBytes(room.tile, 1), Grey(kTileByHand));
    ExpectLumpHoldsTheReservedBytes();
}

TEST_F(LightmapTest, SixStylesKeepFourAndPrintTheNotice) {
    const BoxRoom room = MakeBoxRoom();
    AddModel(0, num_level_faces);
    std::string text = kWorldspawn;
    for (int style = 32; style <= 36; style++)
        text += Light(kTileLight, "\"targetname\" \"t" + std::to_string(style) + "\"\n\"style\" \"" +
                                      std::to_string(style) + "\"\n");
    SetEntities(text);
    testing::internal::CaptureStdout();
    LightWorld();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(face_samples[room.tile].numstyles, 6);
    const uint8_t slots[4] = {0, 32, 33, 34};
    EXPECT_EQ(std::memcmp(level_faces[room.tile].styles, slots, 4), 0);
    for (int k = 1; k < 4; k++)
        EXPECT_EQ(StyleBytes(room.tile, k), Grey(kTileByHand));
    // Room is reserved for all six; the two dropped styles stay zero.
    EXPECT_EQ(StyleBytes(room.tile, 4), std::vector<int>(75, 0));
    EXPECT_EQ(StyleBytes(room.tile, 5), std::vector<int>(75, 0));
    const Vector at = face_patches[room.tile]->origin;
    char notice[128];
    FormatBounded(notice, sizeof(notice), "face with too many lightstyles: (%f %f %f)\n", at.x, at.y, at.z);
    EXPECT_NE(out.find(notice), std::string::npos) << out;
    ExpectLumpHoldsTheReservedBytes();
}

TEST_F(LightmapTest, ThreadCountDoesNotChangeAnyFaceBytes) {
    struct RunCase {
        const char* name;
        int bounces;
        bool extra_passes;
    };
    const RunCase cases[] = {{"direct only", 0, false}, {"bounced, extra", 2, true}};
    for (const RunCase& rc : cases) {
        SCOPED_TRACE(rc.name);
        ResetLighter();
        const BoxRoom room = MakeBoxRoom(SKY);  // a sky ceiling is skipped
        AddModel(0, num_level_faces - 1);
        // The tile as a brush model with a minimum light, so the dither runs.
        AddModel(num_level_faces - 1, 1);
        SetEntities(kWorldspawn + Light({20, 30, 100}, "\"_color\" \"255 128 0\"\n") +
                    Light({60, 50, 40}, "\"light\" \"150\"\n\"style\" \"33\"\n\"targetname\" \"a\"\n") +
                    Light({10, 70, 20}, "\"light\" \"-80\"\n") +
                    "{\n\"classname\" \"func_wall\"\n\"model\" \"*1\"\n\"_minlighta\" \"150\"\n}\n");
        std::vector<std::vector<int>> runs[2];
        std::vector<uint8_t> lumps[2];
        const int counts[2] = {1, static_cast<int>(std::thread::hardware_concurrency()) < 4
                                      ? 4
                                      : static_cast<int>(std::thread::hardware_concurrency())};
        for (int r = 0; r < 2; r++) {
            bounce = rc.bounces;
            extra = rc.extra_passes;
            numthreads = counts[r];
            LightWorld();
            ExpectLumpHoldsTheReservedBytes();
            for (int f = 0; f < num_level_faces; f++) {
                std::vector<int> bytes;
                for (int k = 0; k < face_samples[f].numstyles; k++) {
                    const std::vector<int> style = StyleBytes(f, k);
                    bytes.insert(bytes.end(), style.begin(), style.end());
                }
                runs[r].push_back(bytes);
            }
            lumps[r].assign(level_lighting, level_lighting + level_lighting_size);
        }
        EXPECT_EQ(level_faces[room.ceiling].lightofs, 12345);
        ASSERT_EQ(runs[0].size(), runs[1].size());
        for (size_t f = 0; f < runs[0].size(); f++) {
            SCOPED_TRACE(f);
            EXPECT_FALSE(runs[0][f].empty() && FaceIsSampled(static_cast<int>(f)));
            EXPECT_EQ(runs[0][f], runs[1][f]);
        }
        // The layout is planned in face order, so the whole lump matches too.
        EXPECT_EQ(lumps[0], lumps[1]);
    }
}

TEST_F(LightmapTest, BouncedLightBrightensTheRoom) {
    const BoxRoom room = MakeBoxRoom();
    AddModel(0, num_level_faces);
    SetEntities(kWorldspawn + Light(kTileLight, "\"light\" \"300\"\n"));
    LightWorld();
    const std::vector<int> direct = StyleBytes(room.tile, 0);
    ASSERT_EQ(direct, Grey(kTileByHand));
    bounce = 2;
    LightWorld();
    const std::vector<int> bounced = StyleBytes(room.tile, 0);
    ASSERT_EQ(bounced.size(), direct.size());
    int brighter = 0;
    for (size_t i = 0; i < direct.size(); i++) {
        EXPECT_GE(bounced[i], direct[i]);
        brighter += bounced[i] > direct[i];
    }
    EXPECT_GT(brighter, 0);
    ExpectLumpHoldsTheReservedBytes();
}
