// Direct light at single sample points, checked against values worked out by
// hand from the light formulas, over a level with a solid floor at z = 0 and a
// solid wall between x = 1000 and x = 1010 that parts two clusters; then the
// whole lighting run over a box room, byte by byte on its floor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "common/threads.h"
#include "lighter/direct.h"
#include "lighter/driver.h"
#include "lighter/lights.h"
#include "lighter/patches.h"
#include "lighter/reflectivity.h"
#include "lighter/settings.h"
#include "lighter/trace.h"
#include "tests/support/levelbuilder.h"
#include "tests/support/lighterrun.h"

namespace {

// Bits of a texinfo's flags. Emitters of sky and warp are built with LIGHT | SKY and LIGHT | WARP.
constexpr int32_t LIGHT = 1, SKY = 4, WARP = 8;

// The sample point used unless a case says otherwise: on the floor, facing up.
const Vector kPoint{0, 0, 1};
const Vector kUp{0, 0, 1};

// Emitter planes after the tree's; only their normals matter to a light.
constexpr int FACING_DOWN_PLANE = 6;
constexpr int FACING_UP_PLANE = 7;
constexpr int TILTED_PLANE = 8;  // its light reaches a point straight below at cosine -0.05

// Planes come in opposite pairs, the even one facing along its axis. The three nodes split first
// at z = 0, then at x = 1000, then at x = 1010, which leaves four leafs: floor solid, cluster 0,
// wall solid and cluster 1.
void FloorAndWallLevel() {
    level_planes[0] = {{0, 0, 1}, 0, 2};
    level_planes[1] = {{0, 0, -1}, 0, 2};
    level_planes[2] = {{1, 0, 0}, 1000, 0};
    level_planes[3] = {{-1, 0, 0}, -1000, 0};
    level_planes[4] = {{1, 0, 0}, 1010, 0};
    level_planes[5] = {{-1, 0, 0}, -1010, 0};
    level_planes[FACING_DOWN_PLANE] = {{0, 0, -1}, -255, 2};
    level_planes[FACING_UP_PLANE] = {{0, 0, 1}, 255, 2};
    // The x part makes the normal unit length. A point straight below lies in direction (0, 0,
    // -1), so its cosine with this normal is -0.05, just behind the plane.
    level_planes[TILTED_PLANE] = {{std::sqrt(1 - 0.05f * 0.05f), 0, 0.05f}, 0, 3};
    num_level_planes = 9;
    // One entry per leaf. -1 marks a leaf outside the clusters, and the loop gives exactly those
    // leafs the solid contents.
    const int clusters[] = {-1, 0, -1, 1};
    for (int i = 0; i < 4; i++) {
        level_leafs[i] = {};
        level_leafs[i].contents = clusters[i] < 0 ? 1 : 0;
        level_leafs[i].cluster = static_cast<int16_t>(clusters[i]);
        level_leafs[i].variant = -1;
    }
    num_level_leafs = 4;
    const int node_plane[] = {0, 2, 4};
    // A child of zero or more is a node, and a negative child c is leaf -1 - c. So -1 is the solid
    // floor, -2 the space of cluster 0, -4 that of cluster 1 and -3 the wall between them.
    const int node_children[][2] = {{1, -1}, {2, -2}, {-4, -3}};
    for (int n = 0; n < 3; n++) {
        level_nodes[n] = {};
        level_nodes[n].planenum = node_plane[n];
        level_nodes[n].children[0] = node_children[n][0];
        level_nodes[n].children[1] = node_children[n][1];
    }
    num_level_nodes = 3;
}

// The compressed visibility rows of cluster 0 and cluster 1 (one byte per
// row uncompressed: bit c for cluster c; a zero byte starts a run of zeros).
void SetVisibility(const std::vector<uint8_t>& row0, const std::vector<uint8_t>& row1) {
    // The header of five 4-byte integers fills the first 20 bytes, so the first row starts there.
    // With rows {0x00, 0x01} and {0x02}, the second starts at 22 and the size is 23.
    const int32_t offset0 = 20;
    const int32_t offset1 = offset0 + static_cast<int32_t>(row0.size());
    // The cluster count comes first, then two offsets per cluster. Both offsets of a cluster point
    // at the same row.
    const int32_t header[5] = {2, offset0, offset0, offset1, offset1};
    std::memcpy(level_visibility, header, sizeof(header));
    std::memcpy(level_visibility + offset0, row0.data(), row0.size());
    std::memcpy(level_visibility + offset1, row1.data(), row1.size());
    level_visibility_size = offset1 + static_cast<int>(row1.size());
}

// Worldspawn with the given pairs, then the other entities; builds the lights.
void BuildFrom(const std::string& world_pairs, const std::string& others = "") {
    SetEntities("{\n\"classname\" \"worldspawn\"\n" + world_pairs + "}\n" + others);
    // Patches become lights here too, so emitters and their settings must be in place before this
    // helper is called.
    BuildLights();
}

// With no extra pairs the light has intensity 300 and linear falloff, which the expected values
// rely on. Pairs must end in a newline. They are joined as a string, so the fixed buffer has to
// hold just the head.
std::string LightAt(Vector origin, const std::string& pairs = "", const char* classname = "light") {
    char text[256];
    std::snprintf(text, sizeof(text), "{\n\"classname\" \"%s\"\n\"origin\" \"%g %g %g\"\n", classname,
                  origin.x, origin.y, origin.z);
    return text + pairs + "}\n";
}

// An emitting patch on a face of its own. Emitted (100, 100, 100) over 10000
// units at -direct 0.4 is a light of intensity 400000.
PatchRecord* AddEmitter(int32_t flags, Vector origin, int plane = FACING_DOWN_PLANE,
                        Vector emitted = {100, 100, 100}, float area = 10000, int32_t value = 100) {
    // Each emitter gets its own texinfo and face, because the kind of light and its value are
    // reached from the patch through them.
    const int texinfo = AddLevelTexinfo(flags, value);
    const int face = num_level_faces++;
    level_faces[face] = {};
    level_faces[face].planenum = static_cast<uint16_t>(plane);
    level_faces[face].texinfo = static_cast<int16_t>(texinfo);
    PatchRecord* p = &patches[num_patches++];
    *p = {};
    p->face = face;
    p->plane = &level_planes[plane];
    p->origin = origin;
    p->area = area;
    // At focus 1 the emitter's cosine counts unchanged. Tests that want another focus set it on
    // the returned patch before the lights are built.
    p->focus = 1;
    p->totallight = emitted;
    p->baselight = emitted;
    return p;
}

// The caller's side of a gathering: a style table and sums for a few samples.
struct Accumulators {
    static constexpr int kSamples = 4;
    // Starts with null entries. The gathering allocates the accumulators of a style when a light
    // of that style first reaches a sample, and they belong to this object from then on.
    Vector* table[MAX_LIGHTSTYLES] = {};
    Vector sums[kSamples] = {};

    Accumulators() = default;
    // Copying is off because the destructor frees the table's pointers, and a copy would free them
    // a second time.
    Accumulators(const Accumulators&) = delete;
    Accumulators& operator=(const Accumulators&) = delete;
    ~Accumulators() {
        for (Vector* v : table)
            std::free(v);
    }
    // The size is passed in bytes: 4 samples of 12 bytes make 48. The index picks the sample, and
    // the weight scales the light added to it.
    void Gather(const Vector& point, const Vector& normal, float weight = 1, int index = 0) {
        GatherDirectLight(point, normal, table, sums, index, kSamples * static_cast<int>(sizeof(Vector)), weight);
    }
    // A style without accumulators reads as black, so a dark case can be checked the same way
    // whether or not the gathering allocated them.
    Vector Style(int style, int index = 0) const {
        return table[style] ? table[style][index] : Vector{0, 0, 0};
    }
};

// The tolerance grows with the largest expected component but not below a scale of 1. An expected
// 200 allows 0.2 and an expected 0 allows 0.001, so bright results are not failed for float
// rounding.
void ExpectNear(const Vector& v, const Vector& expected, float tolerance = 1e-3f) {
    const float scale = std::fmax(1.0f, std::fmax(std::fabs(expected.x), std::fmax(std::fabs(expected.y),
                                                                                  std::fabs(expected.z))));
    EXPECT_NEAR(v.x, expected.x, tolerance * scale);
    EXPECT_NEAR(v.y, expected.y, tolerance * scale);
    EXPECT_NEAR(v.z, expected.z, tolerance * scale);
}

Vector Grey(float v) {
    return Vector{v, v, v};
}

class DirectTest : public ::testing::Test {
protected:
    // The level must be filled before the trace tree is built from it. The settings are globals
    // that some tests change, chopsky and splotchfix among them, so they are put back here for
    // every test.
    void SetUp() override {
        ReleaseLights();
        ResetLevelTables();
        FloorAndWallLevel();
        BuildTraceTree();
        num_entities = 0;
        num_patches = 0;
        verbose = false;
        entity_scale = 1;
        direct_scale = 0.4f;
        // 64 is the near size of surface lights and also governs how far a sky patch may lie from
        // a sun's ray, so many expected values below depend on it.
        chop = choplight = chopsky = chopwarp = 64;
        splotchfix = true;
    }
    void TearDown() override { ReleaseLights(); }
};

using DirectDeathTest = DirectTest;

struct ValueCase {
    const char* name;
    Vector origin;
    const char* pairs;
    float value;  // expected, white light, at kPoint facing up
};

// Each case gets fresh lights and fresh accumulators, so nothing adds up across cases. The light
// has style 0, which goes into the style table and the sums alike, hence the two checks.
void RunValueCases(const ValueCase* cases, size_t count, const char* classname = "light") {
    for (size_t i = 0; i < count; i++) {
        const ValueCase& c = cases[i];
        SCOPED_TRACE(c.name);
        ReleaseLights();
        BuildFrom("", LightAt(c.origin, c.pairs, classname));
        Accumulators acc;
        acc.Gather(kPoint, kUp);
        ExpectNear(acc.Style(0), Grey(c.value));
        ExpectNear(acc.sums[0], Grey(c.value));
    }
}

}  // namespace

// Straight above: g = 1, dist = 100. Slanted, at (-60, 0, 81): dist = 100, g = 0.8.
TEST_F(DirectTest, PointLightValues) {
    // Without pairs the intensity is 300. Fade multiplies the distance: 300 - 2 x 100 = 100 and
    // 300 - 0.5 x 100 = 250. Angfade f turns g into g x f + 1 - f, so 0.8 becomes 0.9 at f = 0.5.
    // A negative light 350 units away would turn positive by 50, and is cut to 0 instead.
    const ValueCase cases[] = {
        {"linear: g x (300 - 100)", {0, 0, 101}, "", 200},
        {"linear slanted: 0.8 x 200", {-60, 0, 81}, "", 160},
        {"linear at 299", {0, 0, 300}, "", 1},
        {"linear at 300 is dark", {0, 0, 301}, "", 0},
        {"linear beyond range", {0, 0, 401}, "", 0},
        {"fade 2 doubles the distance", {0, 0, 101}, "\"wait\" \"2\"\n", 100},
        {"fade 2 reaches 150 units", {0, 0, 151}, "\"wait\" \"2\"\n", 0},
        {"fade 0.5 halves the distance", {0, 0, 101}, "\"_fade\" \"0.5\"\n", 250},
        {"inverse: 3000 / 100", {0, 0, 101}, "\"light\" \"3000\"\n\"_falloff\" \"1\"\n", 30},
        {"inverse slanted", {-60, 0, 81}, "\"light\" \"3000\"\n\"_falloff\" \"1\"\n", 24},
        {"inverse ignores fade", {0, 0, 101}, "\"light\" \"3000\"\n\"_falloff\" \"1\"\n\"wait\" \"2\"\n", 30},
        {"inverse reaches past the intensity", {0, 0, 601}, "\"light\" \"300\"\n\"_falloff\" \"1\"\n", 0.5f},
        {"inverse square: 100000 / 100^2", {0, 0, 101}, "\"light\" \"100000\"\n\"_falloff\" \"2\"\n", 10},
        {"inverse square slanted", {-60, 0, 81}, "\"light\" \"100000\"\n\"_falloff\" \"2\"\n", 8},
        {"negative: g x (-300 + 100)", {0, 0, 101}, "\"light\" \"-300\"\n", -200},
        {"negative slanted", {-60, 0, 81}, "\"light\" \"-300\"\n", -160},
        {"negative beyond range", {0, 0, 351}, "\"light\" \"-300\"\n", 0},
        {"angfade 0.5: g = 0.8 x 0.5 + 0.5", {-60, 0, 81}, "\"_angfade\" \"0.5\"\n", 180},
        {"angfade 0 ignores the cosine", {-60, 0, 81}, "\"_angfade\" \"0\"\n", 200},
        {"cap 50", {0, 0, 101}, "\"cap\" \"50\"\n", 50},
        {"cap above the value", {0, 0, 101}, "\"cap\" \"500\"\n", 200},
        {"cap does not lift a negative light", {0, 0, 101}, "\"light\" \"-300\"\n\"cap\" \"50\"\n", -200},
        {"grazing light is dark", {50, 0, 1}, "", 0},
        {"light below the surface is dark", {0, 0, 0.5f}, "", 0},
        {"light at the point is dark", {0, 0, 1}, "", 0},
    };
    RunValueCases(cases, sizeof(cases) / sizeof(cases[0]));
}

// The spot at (-60, 0, 81) aims straight down: g = 0.8 and cone cosine e = 0.8.
TEST_F(DirectTest, SpotlightValues) {
    // Angle -2 aims down and -1 up. The base case is 0.8 x 0.8 x 200 = 128. Focus f turns e into e
    // x f + 1 - f: 0.9 at 0.5, 0.6 at 2 and -1 at 10, where the light is dropped rather than made
    // negative.
    const ValueCase cases[] = {
        {"straight below the spot", {0, 0, 101}, "\"angle\" \"-2\"\n", 200},
        {"g x e x (I - dist)", {-60, 0, 81}, "\"angle\" \"-2\"\n\"cone\" \"60\"\n", 128},
        {"outside the default 10 degree cone", {-60, 0, 81}, "\"angle\" \"-2\"\n", 0},
        {"focus 0.5: e = 0.5 + 0.8 x 0.5", {-60, 0, 81}, "\"angle\" \"-2\"\n\"cone\" \"60\"\n\"_focus\" \"0.5\"\n",
         144},
        {"focus 2: e = -1 + 1.6", {-60, 0, 81}, "\"angle\" \"-2\"\n\"cone\" \"60\"\n\"_focus\" \"2\"\n", 96},
        {"focus 10 drives e below 0", {-60, 0, 81}, "\"angle\" \"-2\"\n\"cone\" \"60\"\n\"_focus\" \"10\"\n", 0},
        {"angfade 0.5", {-60, 0, 81}, "\"angle\" \"-2\"\n\"cone\" \"60\"\n\"_angfade\" \"0.5\"\n", 144},
        {"inverse", {-60, 0, 81}, "\"angle\" \"-2\"\n\"cone\" \"60\"\n\"light\" \"3000\"\n\"_falloff\" \"1\"\n",
         19.2f},
        {"inverse square",
         {-60, 0, 81},
         "\"angle\" \"-2\"\n\"cone\" \"60\"\n\"light\" \"100000\"\n\"_falloff\" \"2\"\n",
         6.4f},
        {"negative", {-60, 0, 81}, "\"angle\" \"-2\"\n\"cone\" \"60\"\n\"light\" \"-300\"\n", -128},
        {"fade 2 halves the reach", {0, 0, 101}, "\"angle\" \"-2\"\n\"wait\" \"2\"\n", 100},
        {"aimed away", {0, 0, 101}, "\"angle\" \"-1\"\n", 0},
        {"cap", {0, 0, 101}, "\"angle\" \"-2\"\n\"cap\" \"20\"\n", 20},
    };
    RunValueCases(cases, sizeof(cases) / sizeof(cases[0]), "light_spot");
}

TEST_F(DirectTest, SpotlightIsDarkExactlyAtItsConeEdge) {
    BuildFrom("", LightAt({-60, 0, 81}, "\"angle\" \"-2\"\n\"cone\" \"60\"\n", "light_spot"));
    LightSource* spot = ClusterLights[0];
    ASSERT_TRUE(spot);
    Vector dir;
    NormalizeVector(spot->origin - kPoint, dir);
    // Worked out from the light's own vectors so that it can equal, to the last bit, the cosine
    // that the gathering compares with stopdot.
    const float e = -DotProduct(dir, spot->normal);

    // With the limit equal to the cosine the sample must be dark, so the comparison has to be
    // strict.
    spot->stopdot = e;
    Accumulators at_edge;
    at_edge.Gather(kPoint, kUp);
    ExpectNear(at_edge.Style(0), Grey(0));

    // The next float below e is the smallest possible step into the cone, and it already gives the
    // full 0.8 x 0.8 x 200 = 128.
    spot->stopdot = std::nextafter(e, -1.0f);
    Accumulators inside;
    inside.Gather(kPoint, kUp);
    ExpectNear(inside.Style(0), Grey(128));
}

TEST_F(DirectTest, DefaultConeIsTenDegrees) {
    const double to_radians = 3.14159265358979 / 180;
    struct ConeCase {
        double degrees;
        bool lit;
    };
    const ConeCase cases[] = {{9, true}, {11, false}};
    for (const ConeCase& c : cases) {
        SCOPED_TRACE(c.degrees);
        ReleaseLights();
        // The light hangs 100 units above the point and is moved sideways until the point lies the
        // given angle off its axis: about 15.8 units for 9 degrees and 19.4 for 11. The 10 degrees
        // are thus measured from the axis to the edge.
        const float x = static_cast<float>(-100 * std::tan(c.degrees * to_radians));
        BuildFrom("", LightAt({x, 0, 101}, "\"angle\" \"-2\"\n", "light_spot"));
        Accumulators acc;
        acc.Gather(kPoint, kUp);
        EXPECT_EQ(acc.Style(0).x > 0, c.lit);
    }
}

TEST_F(DirectTest, ColourWeightStyleAndBounce) {
    // The colour is scaled so that its largest part is 1, so "4 2 1" becomes (1, 0.5, 0.25). Times
    // 200 and the weight 0.25 this gives 50, 25 and 12.5. The second light gives (200 - 100) x
    // 0.25 = 25 in style 5.
    BuildFrom("", LightAt({0, 0, 101}, "\"_color\" \"4 2 1\"\n") +
                      LightAt({0, 0, 101}, "\"style\" \"5\"\n\"light\" \"200\"\n"));
    Accumulators acc;
    acc.Gather(kPoint, kUp, 0.25f, 2);
    ExpectNear(acc.Style(0, 2), Vector{50, 25, 12.5f});
    ExpectNear(acc.Style(5, 2), Grey(25));
    // Only the always-on style bounces.
    ExpectNear(acc.sums[2], Vector{50, 25, 12.5f});
    // Other samples are untouched; styles without light get no accumulator.
    ExpectNear(acc.Style(0, 1), Grey(0));
    ExpectNear(acc.sums[1], Grey(0));
    EXPECT_EQ(acc.table[1], nullptr);
    EXPECT_EQ(acc.table[6], nullptr);
}

TEST_F(DirectTest, AccumulatorsAreMadeOnceAndAddedTo) {
    BuildFrom("", LightAt({0, 0, 101}));
    Accumulators acc;
    // Two gatherings at half weight must add up to the full 200. If the second one replaced the
    // accumulators, 100 would be left and the pointer could change.
    acc.Gather(kPoint, kUp, 0.5f);
    Vector* first = acc.table[0];
    acc.Gather(kPoint, kUp, 0.5f);
    EXPECT_EQ(acc.table[0], first);
    ExpectNear(acc.Style(0), Grey(200));
    ExpectNear(acc.sums[0], Grey(200));
}

TEST_F(DirectTest, WallBlocksTheLight) {
    BuildFrom("", LightAt({1100, 0, 50}));
    Accumulators blocked;
    blocked.Gather(kPoint, kUp);
    ExpectNear(blocked.Style(0), Grey(0));

    const Vector point{1050, 0, 1};
    Accumulators lit;
    lit.Gather(point, kUp);
    const double dist = std::sqrt(50.0 * 50 + 49.0 * 49);
    // The point and the light both lie beyond the wall, 50 apart in x and 49 in z. The distance is
    // about 70, the cosine about 0.7, and the light about 0.7 x 230 = 161.
    ExpectNear(lit.Style(0), Grey(static_cast<float>(49 / dist * (300 - dist))));
}

TEST_F(DirectTest, PointWithoutClusterGetsNothing) {
    // Without visibility data every point counts as seeing everything.
    SetVisibility({0x03}, {0x03});
    BuildFrom("", LightAt({0, 0, 101}));
    Accumulators acc;
    // x = 1005 lies inside the wall, in a leaf with cluster -1. The null table entry shows that
    // the gathering ended before any accumulators were made.
    acc.Gather({1005, 0, 50}, kUp);
    EXPECT_EQ(acc.table[0], nullptr);
    ExpectNear(acc.sums[0], Grey(0));
}

TEST_F(DirectTest, LightInSolidLightsNothing) {
    BuildFrom("", LightAt({0, 0, -5}) + LightAt({1005, 0, 50}));
    // Both entities still become lights and are counted, although neither adds anything to the
    // sample.
    EXPECT_EQ(num_lights, 2);
    Accumulators acc;
    acc.Gather(kPoint, kUp);
    ExpectNear(acc.Style(0), Grey(0));
}

TEST_F(DirectTest, OnlyVisibleClustersAreVisited) {
    // Bit 0 stands for cluster 0 and bit 1 for cluster 1. When row0 is {0x02}, cluster 0 does not
    // see itself, so near_value is 0 although the near light hangs 100 units above the point.
    struct VisCase {
        const char* name;
        std::vector<uint8_t> row0, row1;
        float near_value, far_value;
    };
    // The near light sits in cluster 0 above the first point, the far one in
    // cluster 1 above the second.
    const VisCase cases[] = {
        {"each cluster sees itself", {0x01}, {0x02}, 200, 200},
        {"cluster 0 sees nothing (a run of zeros)", {0x00, 0x01}, {0x02}, 0, 200},
        {"cluster 0 sees only cluster 1 (walled off)", {0x02}, {0x02}, 0, 200},
        {"cluster 1 sees only cluster 0", {0x01}, {0x01}, 200, 0},
    };
    for (const VisCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseLights();
        SetVisibility(c.row0, c.row1);
        BuildFrom("", LightAt({0, 0, 101}) + LightAt({1100, 0, 101}));
        Accumulators near, far;
        near.Gather(kPoint, kUp);
        far.Gather({1100, 0, 1}, kUp);
        ExpectNear(near.Style(0), Grey(c.near_value));
        ExpectNear(far.Style(0), Grey(c.far_value));
    }
}

// A surface light of intensity 400000 facing down, 100 units above: e = 1.
TEST_F(DirectTest, SurfaceLightValues) {
    struct SurfaceCase {
        const char* name;
        int32_t flags;
        Vector origin;
        int plane;
        float focus;
        float value;
    };
    // The plain value is 400000 / 100^2 = 40. At a distance d below the near size s, g becomes (g
    // x d + s - d) / s, e becomes (e x d + 2 x (s - d)) / s, and the light counts as s away. At d
    // = s these give back g and e, so the brightness has no step there.
    const SurfaceCase cases[] = {
        {"g x e x I / dist^2", LIGHT, {0, 0, 101}, FACING_DOWN_PLANE, 1, 40},
        {"slanted: 0.8 x 0.8 x 40", LIGHT, {-60, 0, 81}, FACING_DOWN_PLANE, 1, 25.6f},
        {"focus 0.5: e = 0.8 x 0.5 + 0.5", LIGHT, {-60, 0, 81}, FACING_DOWN_PLANE, 0.5f, 28.8f},
        // dist 32 < 64: g = (32 + 32) / 64, e = (32 + 64) / 64, dist = 64.
        {"near the light", LIGHT, {0, 0, 33}, FACING_DOWN_PLANE, 1, 1.5f * 400000 / 4096},
        // dist 30, g = e = 0.8: g = (24 + 34) / 64, e = (24 + 68) / 64.
        {"near and slanted", LIGHT, {-18, 0, 25}, FACING_DOWN_PLANE, 1, (58.0f / 64) * (92.0f / 64) * 400000 / 4096},
        {"behind the emitter", LIGHT, {0, 0, 101}, FACING_UP_PLANE, 1, 0},
        {"plain light just behind its plane", LIGHT, {0, 0, 101}, TILTED_PLANE, 1, 0},
        {"sky lights a little behind its plane", LIGHT | SKY, {0, 0, 101}, TILTED_PLANE, 1, -0.05f * 40},
        {"warp lights a little behind its plane", LIGHT | WARP, {0, 0, 101}, TILTED_PLANE, 1, -0.05f * 40},
    };
    for (const SurfaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseLights();
        num_patches = 0;
        // The focus is set on the patch before BuildFrom turns it into a light.
        AddEmitter(c.flags, c.origin, c.plane)->focus = c.focus;
        BuildFrom("");
        ASSERT_EQ(num_lights, 1);
        EXPECT_EQ(ClusterLights[0]->type, LIGHT_SURFACE);
        Accumulators acc;
        acc.Gather(kPoint, kUp);
        ExpectNear(acc.Style(0), Grey(c.value));
        ExpectNear(acc.sums[0], Grey(c.value));
    }
}

// With a near size of 200, a light 100 units away counts as 200 away with
// g = (100 + 100) / 200 = 1 and e = (100 + 200) / 200 = 1.5.
TEST_F(DirectTest, NearSizeFollowsTheEmitterKind) {
    struct NearCase {
        const char* name;
        int32_t flags;
        float choplight, chopsky, chopwarp;
        bool fix;
        float value;
    };
    // The near value is 1.5 x 400000 / 200^2 = 15, against 40 when the 100 units count as they
    // are.
    const float near = 1.5f * 400000 / 40000;
    // Each row raises one chop setting to 200, which puts the light within that kind's near size,
    // and leaves the others at 64, which does not. Switching off the splotch fix changes the plain
    // light but not the sky.
    const NearCase cases[] = {
        {"plain light: -choplight", LIGHT, 200, 64, 64, true, near},
        {"plain light without the splotch fix", LIGHT, 200, 64, 64, false, 40},
        {"sky: -chopsky", LIGHT | SKY, 64, 200, 64, true, near},
        {"sky without the splotch fix", LIGHT | SKY, 64, 200, 64, false, near},
        {"warp: -chopwarp", LIGHT | WARP, 64, 64, 200, true, near},
        {"sky ignores -choplight", LIGHT | SKY, 200, 64, 64, true, 40},
    };
    for (const NearCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseLights();
        num_patches = 0;
        choplight = c.choplight;
        chopsky = c.chopsky;
        chopwarp = c.chopwarp;
        splotchfix = c.fix;
        AddEmitter(c.flags, {0, 0, 101});
        BuildFrom("");
        Accumulators acc;
        acc.Gather(kPoint, kUp);
        ExpectNear(acc.Style(0), Grey(c.value));
    }
}

TEST_F(DirectTest, SurfaceLightWithoutSplotchFixUsesTheTrueDistance) {
    splotchfix = false;
    AddEmitter(LIGHT, {0, 0, 33});
    BuildFrom("");
    Accumulators acc;
    acc.Gather(kPoint, kUp);
    // At 32 units with g = e = 1 this is about 390.6. The near rule would have held it to about
    // 146.5.
    ExpectNear(acc.Style(0), Grey(400000.0f / 1024));
}

// A sky patch 254 units above the point with the colour (0.5, 0.5, 1); its
// intensity 100 x 16129 x 0.4 over 254^2 is 10.
struct SkyCase {
    // Goes first into SCOPED_TRACE, so a failure names its row.
    const char* name;
    const char* world;
    Vector patch;  // origin of the sky patch
    Vector point;
    Vector normal;
    Vector light;  // expected, style 0 and sums
};

const Vector kSkyColor{0.5f, 0.5f, 1};

// The tables of patches, faces and texinfos are emptied for each case, so one sky patch is the
// only emitter. The value goes into its texinfo, where the sky surface cases need it as a divisor.
void RunSkyCases(const SkyCase* cases, size_t count, int32_t value = 100) {
    for (size_t i = 0; i < count; i++) {
        const SkyCase& c = cases[i];
        SCOPED_TRACE(c.name);
        ReleaseLights();
        num_patches = 0;
        num_level_faces = 0;
        num_level_texinfo = 0;
        AddEmitter(LIGHT | SKY, c.patch, FACING_DOWN_PLANE, {50, 50, 100}, 16129, value);
        BuildFrom(c.world);
        // Sun keys in worldspawn make this emitter a sky light. SurfaceLightValues builds the same
        // flags without such keys and gets LIGHT_SURFACE. A patch beyond x = 1000 is listed under
        // cluster 1.
        ASSERT_EQ(ClusterLights[c.patch.x > 1000 ? 1 : 0]->type, LIGHT_SKY);
        Accumulators acc;
        acc.Gather(c.point, c.normal);
        ExpectNear(acc.Style(0), c.light);
        ExpectNear(acc.sums[0], c.light);
    }
}

// The slanted sun travels along (-0.6, 0, -0.8): from the point the ray toward
// it meets the sky plane 190.5 units along x, with E = 0.8.
TEST_F(DirectTest, SunlightThroughSkyPatches) {
    const char* straight = "\"_sun_light\" \"300\"\n\"_sun_vector\" \"0 0 -1\"\n";
    // The vector is normalised from (-3, 0, -4) to (-0.6, 0, -0.8). Going back along it, the ray
    // climbs 254 units while moving 254 x 0.75 = 190.5 along x.
    const char* slanted = "\"_sun_light\" \"300\"\n\"_sun_vector\" \"-3 0 -4\"\n";
    // A patch counts as hit within 128 units of the ray's meeting point, twice chopsky: 60 passes
    // and 130 does not. The slanted ray misses the patch at 190 by 0.5 and gives 0.8 x 300 = 240.
    // From x = 1050 the mirrored ray aims at 859.5 and meets the wall on its way; from 950 it aims
    // at 759.5 through open space.
    const SkyCase cases[] = {
        {"straight down through the patch above", straight, {0, 0, 255}, kPoint, kUp, kSkyColor * 300},
        {"sun colour", "\"_sun_light\" \"300\"\n\"_sun_vector\" \"0 0 -1\"\n\"_sun_color\" \"2 0 0\"\n",
         {0, 0, 255}, kPoint, kUp, {300, 0, 0}},
        {"within the hit radius", "\"_sun_light\" \"300\"\n\"_sun_vector\" \"0 0 -1\"\n", {60, 0, 255}, kPoint, kUp,
         kSkyColor * 300},
        {"beyond the hit radius", straight, {130, 0, 255}, kPoint, kUp, {0, 0, 0}},
        {"slanted: E x light", slanted, {190, 0, 255}, kPoint, kUp, kSkyColor * 240},
        {"slanted, patch straight above", slanted, {0, 0, 255}, kPoint, kUp, {0, 0, 0}},
        {"sun parallel to the surface", "\"_sun_light\" \"300\"\n\"_sun_vector\" \"1 0 0\"\n", {0, 0, 255}, kPoint,
         kUp, {0, 0, 0}},
        {"sun from below the surface", "\"_sun_light\" \"300\"\n\"_sun_vector\" \"0 0 1\"\n", {0, 0, 255}, kPoint,
         kUp, {0, 0, 0}},
        {"default sun light is 200", "\"_sun_vector\" \"0 0 -1\"\n", {0, 0, 255}, kPoint, kUp, kSkyColor * 200},
        {"wall between point and sky", "\"_sun_light\" \"300\"\n\"_sun_vector\" \"3 0 -4\"\n", {860, 0, 255},
         {1050, 0, 1}, kUp, {0, 0, 0}},
        {"same sun, open sky", "\"_sun_light\" \"300\"\n\"_sun_vector\" \"3 0 -4\"\n", {760, 0, 255}, {950, 0, 1},
         kUp, kSkyColor * 240},
        {"sky patch not in front of the surface", "\"_sun_light\" \"300\"\n\"_sun_vector\" \"-1 0 -1\"\n",
         {0, 0, 255}, kPoint, {1, 0, 0}, {0, 0, 0}},
    };
    RunSkyCases(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST_F(DirectTest, TwoSunsAddUp) {
    // The first sun has no colour key and takes the sky's, giving (150, 150, 300). The second
    // brings its own green and adds 100 to that channel alone, for (150, 250, 300).
    const SkyCase cases[] = {
        {"sun 1 and sun 2",
         "\"_sun_light\" \"300\"\n\"_sun_vector\" \"0 0 -1\"\n\"_sun2_light\" \"100\"\n\"_sun2_vector\" \"0 0 -1\"\n"
         "\"_sun2_color\" \"0 1 0\"\n",
         {0, 0, 255}, kPoint, kUp, kSkyColor * 300 + Vector{0, 100, 0}},
    };
    RunSkyCases(cases, 1);
}

// Diffuse: P = (128 - B') x 0.0078125 x E x diffuse, B' = B x difwait.
TEST_F(DirectTest, DiffuseSkylight) {
    const char* sun = "\"_sun_light\" \"300\"\n\"_sun_vector\" \"-3 0 -4\"\n\"_sun_diffuse\" \"100\"\n";
    // Halving the 190.5 units to the patch gives 95.25, which falls inside the diffuse range of
    // 128, while the unscaled distance lies outside it.
    const std::string half = std::string(sun) + "\"_sun_difwait\" \"0.5\"\n";
    // This is 32.75 / 128 x 0.8 x 100, about 20.5. The factor 0.0078125 is 1 / 128, so the term
    // falls from full strength at distance 0 to nothing at 128.
    const float p_half = (128 - 95.25f) * 0.0078125f * 0.8f * 100;
    // In the third row the patch is nearly on the ray, so diffuse light would be strong as well.
    // The expected 240 holds the direct part alone, since the two are not added.
    const SkyCase cases[] = {
        {"hit too far for the diffuse range", sun, {0, 0, 255}, kPoint, kUp, {0, 0, 0}},
        {"difwait 0.5 brings it in range", half.c_str(), {0, 0, 255}, kPoint, kUp, kSkyColor * p_half},
        {"direct hit wins over diffuse", sun, {190, 0, 255}, kPoint, kUp, kSkyColor * 240},
        {"parallel sun has no diffuse either",
         "\"_sun_light\" \"300\"\n\"_sun_vector\" \"1 0 0\"\n\"_sun_diffuse\" \"100\"\n", {0, 0, 255}, kPoint, kUp,
         {0, 0, 0}},
    };
    RunSkyCases(cases, sizeof(cases) / sizeof(cases[0]));
}

// With -chopsky 32 a sun shines only through a patch within 64 units of the
// ray's meeting point, so a patch 90.5 units away gives diffuse light alone.
TEST_F(DirectTest, DiffuseSkylightWithinRangeWithoutDifwait) {
    chopsky = 32;
    // The factor is 37.5 / 128 x 0.8 x 100, about 23.4. The smaller chopsky narrows the hit radius
    // but leaves the diffuse range at 128.
    const SkyCase cases[] = {
        {"within range without difwait",
         "\"_sun_light\" \"300\"\n\"_sun_vector\" \"-3 0 -4\"\n\"_sun_diffuse\" \"100\"\n", {100, 0, 255}, kPoint,
         kUp, kSkyColor * ((128 - 90.5f) * 0.0078125f * 0.8f * 100)},
    };
    RunSkyCases(cases, 1);
}

TEST_F(DirectTest, BestDiffuseTermComesFromOneSkyLight) {
    // With the hit radius down to 64, the patch 90.5 units from the ray's meeting point gives no
    // direct light, which would otherwise replace the diffuse term under test.
    chopsky = 32;
    AddEmitter(LIGHT | SKY, {0, 0, 255}, FACING_DOWN_PLANE, {50, 50, 100}, 16129);
    AddEmitter(LIGHT | SKY, {100, 0, 255}, FACING_DOWN_PLANE, {100, 0, 0}, 16129);
    AddEmitter(LIGHT | SKY, {-100, 0, 255}, FACING_DOWN_PLANE, {0, 100, 0}, 16129);
    BuildFrom("\"_sun_light\" \"300\"\n\"_sun_vector\" \"-3 0 -4\"\n\"_sun_diffuse\" \"100\"\n"
              "\"_sun_difwait\" \"0.5\"\n");
    // The scaled distances are 95.25, 45.25 and 145.25. The third is out of range. The first is
    // within it but loses to the second, and its light is dropped instead of added, leaving about
    // 51.7 in red.
    ASSERT_EQ(num_lights, 3);
    Accumulators acc;
    acc.Gather(kPoint, kUp);
    // B' = 0.5 x |100 - 190.5| beats 0.5 x 190.5 and 0.5 x 290.5; that light is red.
    ExpectNear(acc.Style(0), Vector{(128 - 45.25f) * 0.0078125f * 0.8f * 100, 0, 0});
}

TEST_F(DirectTest, SkyAmbient) {
    // A sun parallel to the floor gives neither direct nor diffuse light there, so what the cases
    // measure is the ambient part.
    const char* parallel = "\"_sun_vector\" \"1 0 0\"\n";
    // The texts are kept in named strings because the cases hold bare pointers into them, which
    // must stay valid while RunSkyCases runs.
    const std::string grey = std::string(parallel) + "\"_sun_ambient\" \"20\"\n";
    const std::string coloured = std::string(parallel) + "\"_sun_ambient\" \"10 20 40\"\n";
    const std::string red_sun = std::string(parallel) + "\"_sun_color\" \"1 0 0\"\n\"_sun_ambient\" \"20\"\n";
    const std::string two_suns = grey + "\"_sun2_vector\" \"1 0 0\"\n";
    // A single number is multiplied by the sun's colour, or by the sky's when the sun has none: 20
    // x (0.5, 0.5, 1) = (10, 10, 20). Three numbers are used as they stand.
    const SkyCase cases[] = {
        {"colour from the sun and sky", grey.c_str(), {0, 0, 255}, kPoint, kUp, kSkyColor * 20},
        {"own colour", coloured.c_str(), {0, 0, 255}, kPoint, kUp, {10, 20, 40}},
        {"colour of a coloured sun", red_sun.c_str(), {0, 0, 255}, kPoint, kUp, {20, 0, 0}},
        {"no sun: the sky's colour", "\"_sun_ambient\" \"20\"\n", {0, 0, 255}, kPoint, kUp, kSkyColor * 20},
        {"ambient only once for two suns", two_suns.c_str(), {0, 0, 255}, kPoint, kUp, kSkyColor * 20},
        {"no ambient through a wall", "\"_sun_ambient\" \"20\"\n", {1100, 0, 255}, kPoint, kUp, {0, 0, 0}},
    };
    RunSkyCases(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST_F(DirectTest, SkyAmbientComesFromOneSkyLight) {
    // Both patches see the point. Adding their ambient parts would give (10, 30, 20), so the
    // expected (0, 20, 0) shows that the first light in the list supplies it alone.
    AddEmitter(LIGHT | SKY, {0, 0, 255}, FACING_DOWN_PLANE, {50, 50, 100}, 16129);
    AddEmitter(LIGHT | SKY, {-100, 0, 255}, FACING_DOWN_PLANE, {0, 100, 0}, 16129);
    BuildFrom("\"_sun_ambient\" \"20\"\n");
    Accumulators acc;
    acc.Gather(kPoint, kUp);
    // Both share cluster 0; the list holds the later patch first.
    ExpectNear(acc.Style(0), Vector{0, 20, 0});
}

// S = 1: value g x e x I / dist^2 = 10. S > 1: I x S / v, with v = 100.
TEST_F(DirectTest, SkySurfaceBrightness) {
    // The sun runs parallel to the floor, so it adds no light of its own and just lends its colour
    // to the sky surface.
    const char* red_sun = "\"_sun_vector\" \"1 0 0\"\n\"_sun_color\" \"1 0 0\"\n";
    const std::string s1 = std::string(red_sun) + "\"_sun_surface\" \"1\"\n";
    const std::string s4 = std::string(red_sun) + "\"_sun_surface\" \"4\"\n";
    const std::string own = std::string(red_sun) + "\"_sun_surface\" \"0 0 2\"\n";
    // With S = 1 the patch acts as a surface light: 645160 / 254^2 = 10. Above 1 the result is
    // divided by the sky's value: 10 x 4 / 100 = 0.4 and 10 x 2 / 100 = 0.2. At 32 units the near
    // rule gives 1.5 x 645160 / 64^2, about 236.
    const SkyCase cases[] = {
        {"S = 1 with the sun's colour", s1.c_str(), {0, 0, 255}, kPoint, kUp, {10, 0, 0}},
        {"S = 4 scaled by the sky value", s4.c_str(), {0, 0, 255}, kPoint, kUp, {0.4f, 0, 0}},
        {"own colour, S = 2", own.c_str(), {0, 0, 255}, kPoint, kUp, {0, 0, 0.2f}},
        {"no sun: the sky's own colour", "\"_sun_surface\" \"1\"\n", {0, 0, 255}, kPoint, kUp, kSkyColor * 10},
        {"near rule with -chopsky", s1.c_str(), {0, 0, 33}, kPoint, kUp, {1.5f * 645160 / 4096, 0, 0}},
        {"sky ambient alone adds no surface light", "\"_sun_ambient\" \"1\"\n\"_sun_vector\" \"1 0 0\"\n",
         {0, 0, 255}, kPoint, kUp, kSkyColor},
    };
    RunSkyCases(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST_F(DirectTest, SkySurfaceWithoutLightValueIsNotDivided) {
    // A sky value of 0 cannot serve as the divisor, so the division is left out and 10 x 4 = 40
    // remains.
    const SkyCase cases[] = {
        {"value 0: I x S", "\"_sun_surface\" \"4\"\n\"_sun_vector\" \"1 0 0\"\n\"_sun_color\" \"1 0 0\"\n",
         {0, 0, 255}, kPoint, kUp, {40, 0, 0}},
    };
    RunSkyCases(cases, 1, 0);
}

TEST_F(DirectTest, GatheringOnManyThreadsMatchesOneThread) {
    // The five lights cover the kinds met in this file: sky, surface, point and spot, with one
    // point light in a style of its own. A difference between threads can thus show in any of
    // these paths.
    AddEmitter(LIGHT | SKY, {190, 0, 255}, FACING_DOWN_PLANE, {50, 50, 100}, 16129);
    AddEmitter(LIGHT, {-50, 20, 200});
    BuildFrom("\"_sun_light\" \"300\"\n\"_sun_vector\" \"-3 0 -4\"\n\"_sun_diffuse\" \"100\"\n",
              LightAt({0, 0, 101}, "\"_color\" \"1 0.5 0\"\n") + LightAt({300, 40, 60}, "\"style\" \"3\"\n") +
                  LightAt({-200, 0, 30}, "\"angle\" \"-2\"\n\"cone\" \"45\"\n\"light\" \"500\"\n", "light_spot"));
    ASSERT_EQ(num_lights, 5);

    constexpr int kPoints = 64;
    // The points run from x = -300 to 330 in steps of 10, with y going through 0 to 6, so that
    // they lie at different distances from the lights.
    auto point_of = [](int i) { return Vector{-300.0f + 10 * i, static_cast<float>(i % 7), 1}; };
    Accumulators serial[kPoints];
    for (int i = 0; i < kPoints; i++)
        serial[i].Gather(point_of(i), kUp);

    Accumulators parallel[kPoints];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // Thread t takes points t, t + 4, t + 8 and so on, so no accumulator is touched by two
        // threads and what they share is the lights and the level. t is captured by value because
        // the loop goes on changing it.
        threads.emplace_back([&, t] {
            for (int i = t; i < kPoints; i += 4)
                parallel[i].Gather(point_of(i), kUp);
        });
    }
    for (std::thread& th : threads)
        th.join();
    int lit = 0;
    for (int i = 0; i < kPoints; i++) {
        SCOPED_TRACE(i);
        // Styles 0 and 3 are the ones the lights use. The comparison is exact because a point's
        // lights are added in the same order on whichever thread it runs.
        for (int s : {0, 3}) {
            const Vector a = serial[i].Style(s), b = parallel[i].Style(s);
            EXPECT_TRUE(a.x == b.x && a.y == b.y && a.z == b.z);
        }
        EXPECT_TRUE(VectorEqual(serial[i].sums[0], parallel[i].sums[0]));
        lit += serial[i].Style(0).x > 0;
    }
    // Guards against an empty success: if the points were dark, both runs would agree without
    // testing anything.
    EXPECT_GT(lit, kPoints / 2);
}

// The line tests of a sample's lights are made together, so their light must
// still be added in list order: each light's part alone, added up in that
// order, is the whole to the last bit. Enough lights to need several batches,
// some behind the wall, some too far to give anything.
TEST_F(DirectTest, ManyLightsAddUpInListOrder) {
    std::string lights;
    for (int i = 0; i < 150; i++) {
        // Every third light, 50 of the 150, goes beyond the wall at x = 1020 + i. The others
        // spread over x = -138 to 158 at varied heights, so their parts differ in size and the
        // order of adding can show in the last bits.
        const Vector origin{static_cast<float>(i % 3 == 0 ? 1020 + i : -140 + 2 * i), static_cast<float>(i % 11 * 7),
                            static_cast<float>(20 + i % 13 * 9)};
        lights += LightAt(origin, i % 5 == 0 ? "\"light\" \"700\"\n" : "");
    }
    BuildFrom("", lights);
    ASSERT_EQ(num_lights, 150);
    Accumulators all;
    all.Gather(kPoint, kUp);

    // The list heads are saved because the loop below empties the cluster lists to leave one light
    // at a time in them.
    std::vector<LightSource*> heads(ClusterLights, ClusterLights + num_light_clusters);
    Vector sum{0, 0, 0};
    int lit = 0, dark = 0;
    for (int c = 0; c < num_light_clusters; c++) {
        for (LightSource* l = heads[c]; l; l = l->next) {
            std::fill(ClusterLights, ClusterLights + num_light_clusters, nullptr);
            // Cutting the link isolates this light. It is restored after the gathering, before the
            // loop steps on through l->next; otherwise the walk would end after one light.
            LightSource* next = l->next;
            l->next = nullptr;
            ClusterLights[c] = l;
            Accumulators one;
            one.Gather(kPoint, kUp);
            l->next = next;
            const Vector part = one.Style(0);
            // Added in float and in list order on purpose. Float addition rounds at each step, so
            // another order or a wider type could differ in the last bit from the gathering's
            // result.
            sum.x += part.x;
            sum.y += part.y;
            sum.z += part.z;
            (part.x > 0 ? lit : dark)++;
        }
    }
    // The heads go back so that the lists are whole again when TearDown releases the lights.
    std::copy(heads.begin(), heads.end(), ClusterLights);
    EXPECT_TRUE(VectorEqual(all.Style(0), sum));
    EXPECT_GT(lit, 64);
    EXPECT_GT(dark, 20);
}

TEST_F(DirectDeathTest, UnknownLightTypeStops) {
    BuildFrom("", LightAt({0, 0, 101}));
    // Changed after the build, so the gathering meets a type it has no case for, and it must end
    // the run with a message instead of skipping the light.
    ClusterLights[0]->type = 7;
    // Text still waiting in the buffer is flushed before stdout is pointed at stderr, so it does
    // not end up in the output that is matched.
    EXPECT_EXIT(
        {
            fflush(stdout);
            dup2(2, 1);
            Accumulators acc;
            acc.Gather(kPoint, kUp);
        },
        testing::ExitedWithCode(1), "Bad l->type");
}

TEST_F(DirectDeathTest, SampleOutsideTheAccumulatorsStops) {
    BuildFrom("", LightAt({0, 0, 101}));
    // Valid samples are 0 to 3. Sample 4 would start at byte 4 x 12 = 48, exactly the size given,
    // so this is the smallest index that must be refused.
    EXPECT_EXIT(
        {
            fflush(stdout);
            dup2(2, 1);
            Accumulators acc;
            acc.Gather(kPoint, kUp, 1, Accumulators::kSamples);
        },
        testing::ExitedWithCode(1), "GatherDirectLight: sample 4 outside accumulators of 48 bytes");
}

// ---- The whole lighting run over a box room ----------------------------------
//
// A room from (-64, -64, 0) to (192, 192, 256), solid outside, with a 128 x 128
// floor face from (0, 0) to (128, 128) and, above it, a face of the same size
// in the ceiling. The floor's texture axes are x and y with no offsets, so its
// 9 x 9 samples lie at (16 j, 16 i, 1), and with bouncing off each lightmap
// byte is the direct light at its sample, raised to 1 and cut to -maxlight 196.

namespace {

// No flag bits, so the face gives off no light. The floor is built with it in every room.
constexpr int32_t CEILING_FLAGS_NONE = 0;

// The face spans 128 units and samples lie 16 apart, which gives 128 / 16 + 1 = 9 samples along
// each axis.
int AddSquareFace(float z, int plane, int side, int32_t flags, int32_t value, Vector reflectivity) {
    const int texinfo = AddTexinfoWithReflectivity(flags, value, reflectivity, {1, 0, 0}, {0, 1, 0});
    const int face = AddLevelFace({{0, 0, z}, {0, 128, z}, {128, 128, z}, {128, 0, z}}, plane, side, texinfo);
    level_faces[face].styles[0] = 0;
    // 255 marks a style slot as empty, so the face starts with style 0 alone.
    level_faces[face].styles[1] = level_faces[face].styles[2] = level_faces[face].styles[3] = 255;
    return face;
}

// Floor is face 0, the ceiling face 1 with the given texinfo flags.
void BoxRoomLevel(int32_t ceiling_flags) {
    ResetLevelTables();
    num_level_edges = 1;  // edge 0 cannot be walked backwards
    // The node table further down needs the plane numbers, so the pairs are added first and their
    // indices kept.
    const int floor = AddPlanePair({0, 0, 1}, 0, 2);
    const int top = AddPlanePair({0, 0, 1}, 256, 2);
    const int west = AddPlanePair({1, 0, 0}, -64, 0);
    const int east = AddPlanePair({1, 0, 0}, 192, 0);
    const int south = AddPlanePair({0, 1, 0}, -64, 1);
    const int north = AddPlanePair({0, 1, 0}, 192, 1);
    level_leafs[0] = {};
    level_leafs[0].contents = 1;
    level_leafs[0].cluster = -1;
    level_leafs[1] = {};
    level_leafs[1].cluster = 0;
    num_level_leafs = 2;
    // Each node keeps the inside on one side and the solid leaf on the other.
    const struct {
        int plane;
        int front, back;
    } nodes[] = {{floor, 1, -1}, {top, -1, 2}, {west, 3, -1}, {east, -1, 4}, {south, 5, -1}, {north, -1, -2}};
    // The children name other nodes by number, so the nodes must be added in table order. A point
    // inside passes nodes 0 to 5 in turn and ends at -2, which is leaf 1; falling on the wrong
    // side of a plane leads to -1, the solid leaf 0.
    for (const auto& n : nodes)
        AddNode(n.plane, n.front, n.back);
    // The floor has to be added first, since the check reads level_faces[0].
    AddSquareFace(0, floor, 0, CEILING_FLAGS_NONE, 0, {0.5f, 0.5f, 0.5f});
    // The ceiling looks down, against its plane.
    AddSquareFace(256, top, 1, ceiling_flags, 100, {1, 1, 1});
    AddModel(0, 2);
}

// The byte the composition writes for a grey direct light value.
int FinalByte(double value) {
    if (value < 1)
        value = 1;
    if (value > 196)
        value = 196;
    // The fraction is cut off, not rounded: 122.4 and 122.9 both give 122. A value of 0 becomes 1
    // and one of 200 becomes 196.
    return static_cast<int>(value);
}

// True when the bytes match, or differ by one where the exact value lies
// within a rounding of an integer.
bool ByteMatches(int byte, double value) {
    // The lighting works in float, so a value of exactly 100 may come out as 99.9999 and be cut to
    // 99. That is accepted, whereas 99 for a value of 100.4 is not.
    const int expected = FinalByte(value);
    if (byte == expected)
        return true;
    const double v = value < 1 ? 1 : (value > 196 ? 196 : value);
    return std::fabs(v - std::round(v)) < 1e-3 && std::abs(byte - expected) <= 1;
}

// Builds on the settings of DirectTest but replaces its level: LightAndCheckFloor lays the room
// over it and then runs the lighting as a whole.
class BoxRoomTest : public DirectTest {
protected:
    void SetUp() override {
        // Comes first because it sets the shared defaults, such as the scales and chop sizes, that
        // the formulas in these tests count on.
        DirectTest::SetUp();
        // With no bounces and the ambient levels at 0, nothing but direct light reaches the
        // lightmap, which is what lets a formula predict its bytes.
        bounce = 0;
        extra = false;
        nocurve = true;
        scale = 1;
        // Must agree with the 196 written into FinalByte and ByteMatches.
        maxlight = 196;
        minlimit = true;
        nocolor = 0;
        numthreads = 2;
        AmbientLevel[0] = AmbientLevel[1] = AmbientLevel[2] = 0;
    }

    // Lights the room and checks every floor byte against the value the
    // formula gives at its sample (x, y, 1).
    template <typename Formula>
    void LightAndCheckFloor(int32_t ceiling_flags, const std::string& world, const std::string& lights,
                            Formula value_at) {
        // The room and the entity text have to be in place before LightWorld, which reads both.
        BoxRoomLevel(ceiling_flags);
        SetEntities("{\n\"classname\" \"worldspawn\"\n" + world + "}\n" + lights);
        LightWorld();
        const LevelFace& f = level_faces[0];
        // Style 0 followed by an empty slot means that the face carries a single lightmap of 81
        // samples. The size check then has to pass before the bytes are read.
        ASSERT_EQ(f.styles[0], 0);
        ASSERT_EQ(f.styles[1], 255);
        ASSERT_LE(f.lightofs + 81 * 3, level_lighting_size);
        const uint8_t* bytes = level_lighting + f.lightofs;
        for (int i = 0; i <= 8; i++) {
            for (int j = 0; j <= 8; j++) {
                const double v = value_at(16.0 * j, 16.0 * i);
                for (int k = 0; k < 3; k++) {
                    // Rows run along y and columns along x, three bytes to a sample. Sample (8, 8)
                    // starts at (8 x 9 + 8) x 3 = 240, so the last byte read is 242.
                    const int byte = bytes[(i * 9 + j) * 3 + k];
                    EXPECT_TRUE(ByteMatches(byte, v))
                        << "sample (" << j << ", " << i << ") channel " << k << ": byte " << byte << ", value " << v;
                }
            }
        }
    }
};

// Distance and receiving cosine from the sample (x, y, 1) to a light at (64, 64, 101).
double CentreDistance(double x, double y) {
    // The height difference is 101 - 1 = 100, so dividing 100 by this distance gives the receiving
    // cosine. It is 100 at the centre sample and about 134.9 at the corners.
    return std::sqrt((x - 64) * (x - 64) + (y - 64) * (y - 64) + 100.0 * 100);
}

}  // namespace

TEST_F(BoxRoomTest, PointLightOf300LinearFalloff) {
    // The centre sample works out at 200 and is cut to 196, while a corner gets 100 / 134.9 x
    // 165.1, about 122.4, and is written as 122.
    LightAndCheckFloor(CEILING_FLAGS_NONE, "", LightAt({64, 64, 101}), [](double x, double y) {
        const double d = CentreDistance(x, y);
        return d > 300 ? 0 : 100 / d * (300 - d);
    });
}

TEST_F(BoxRoomTest, PointLightInverseFalloff) {
    // The intensity keeps the brightest sample under the cap of 196: the centre gets 15000 / 100 =
    // 150 and a corner about 82.
    LightAndCheckFloor(CEILING_FLAGS_NONE, "", LightAt({64, 64, 101}, "\"light\" \"15000\"\n\"_falloff\" \"1\"\n"),
                       [](double x, double y) {
                           const double d = CentreDistance(x, y);
                           return 100 / d * 15000 / d;
                       });
}

TEST_F(BoxRoomTest, PointLightInverseSquareFalloff) {
    // Again the centre comes to 150, from 1500000 / 100^2, but a corner falls to about 61 where
    // the inverse falloff leaves 82.
    LightAndCheckFloor(CEILING_FLAGS_NONE, "",
                       LightAt({64, 64, 101}, "\"light\" \"1500000\"\n\"_falloff\" \"2\"\n"),
                       [](double x, double y) {
                           const double d = CentreDistance(x, y);
                           return 100 / d * 1500000 / (d * d);
                       });
}

// A cone of 40 degrees: samples 80 units from the centre are inside (cosine
// 0.781), those 86.2 units away outside (0.758).
TEST_F(BoxRoomTest, SpotlightAndItsConeEdge) {
    // The factor is 1 / 180 as a float, so this is the cosine of 40 degrees, about 0.766. The
    // corner samples, 90.5 units from the centre, have cosine 0.741 and stay dark.
    const double stopdot = std::cos(static_cast<double>(40 * 0.0055555557f) * 3.14159);
    LightAndCheckFloor(CEILING_FLAGS_NONE, "",
                       LightAt({64, 64, 101}, "\"angle\" \"-2\"\n\"cone\" \"40\"\n", "light_spot"),
                       [stopdot](double x, double y) {
                           const double d = CentreDistance(x, y);
                           // The light aims straight down at a floor that faces straight up, so
                           // the cone cosine and the receiving cosine are the same number, and the
                           // formula below multiplies by it twice.
                           const double e = 100 / d;
                           return e > stopdot ? e * e * (300 - d) : 0;
                       });
}

// A negative light takes light away from a positive one at the same place,
// and the composition never writes below 1.
TEST_F(BoxRoomTest, NegativeLight) {
    // Under the negative light, at sample (0, 0), the sum is about 122.4 - 150 = -27.6 and the
    // byte is 1. At the opposite corner the negative part has shrunk to about -20.9, leaving 101.
    LightAndCheckFloor(CEILING_FLAGS_NONE, "",
                       LightAt({64, 64, 101}) + LightAt({0, 0, 101}, "\"light\" \"-250\"\n"),
                       [](double x, double y) {
                           const double d = CentreDistance(x, y);
                           const double dn = std::sqrt(x * x + y * y + 100.0 * 100);
                           const double positive = d > 300 ? 0 : 100 / d * (300 - d);
                           const double negative = dn > 250 ? 0 : 100 / dn * (-250 + dn);
                           return positive + negative;
                       });
}

TEST_F(BoxRoomTest, SunThroughSkyFaceLightsTheFloor) {
    // The sun meets the floor head on, so each sample gets 1 x 100. The sky face adds no surface
    // light of its own, because worldspawn has no "_sun_surface" key.
    LightAndCheckFloor(LIGHT | SKY, "\"_sun_light\" \"100\"\n\"_sun_vector\" \"0 0 -1\"\n", "",
                       [](double, double) { return 100.0; });
}

TEST_F(BoxRoomTest, SunParallelToTheFloorDoesNot) {
    // The formula gives 0, which the composition raises to 1, so the floor bytes are expected to
    // be 1.
    LightAndCheckFloor(LIGHT | SKY, "\"_sun_light\" \"100\"\n\"_sun_vector\" \"1 0 0\"\n", "",
                       [](double, double) { return 0.0; });
}
