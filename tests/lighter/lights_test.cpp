// Light entities, suns, sky keys and surface lights, built from small entity
// texts and hand-made patches over a level of two open clusters and a solid
// floor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "lighter/lights.h"
#include "lighter/patches.h"
#include "lighter/settings.h"
#include "lighter/trace.h"
#include "tests/support/levelbuilder.h"

namespace {

// Texinfo flag bits that AddEmitter hands to AddLevelTexinfo. They can be combined, and the sky
// test passes LIGHT | SKY for a face that both emits and is sky.
constexpr int32_t LIGHT = 1, SKY = 4;

// Below z = -1000 is solid and has no cluster; above it, x <= 0 is cluster 0
// and x > 0 cluster 1.
void TwoClusterLevel() {
    // Planes come in pairs that face opposite ways, each with the normal and distance of its
    // partner negated. Planes 0 and 1 are the floor at z = -1000, planes 2 and 3 the wall at x =
    // 0. Nodes use the even plane of a pair, while AddEmitter borrows plane 1 because its normal
    // points toward -z.
    level_planes[0] = {{0, 0, 1}, -1000, 2};
    level_planes[1] = {{0, 0, -1}, 1000, 2};
    level_planes[2] = {{1, 0, 0}, 0, 0};
    level_planes[3] = {{-1, 0, 0}, 0, 0};
    num_level_planes = 4;
    level_leafs[0] = {};
    level_leafs[0].contents = 1;
    level_leafs[0].cluster = -1;
    level_leafs[1] = {};
    level_leafs[1].cluster = 0;
    level_leafs[2] = {};
    level_leafs[2].cluster = 1;
    num_level_leafs = 3;
    level_nodes[0] = {};
    level_nodes[0].planenum = 0;
    // A child of zero or more is a node index; a negative child n is leaf -1 - n, so -1 is leaf 0,
    // -2 leaf 1 and -3 leaf 2. Child 0 is the front side. The point (-16, 0, 0) is in front of the
    // floor plane, goes to node 1, falls behind x = 0 and ends in leaf 1, which is cluster 0.
    level_nodes[0].children[0] = 1;
    level_nodes[0].children[1] = -1;
    level_nodes[1] = {};
    level_nodes[1].planenum = 2;
    level_nodes[1].children[0] = -3;
    level_nodes[1].children[1] = -2;
    num_level_nodes = 2;
}

// Worldspawn with the given pairs, then the other entities.
void BuildFrom(const std::string& world_pairs, const std::string& others = "") {
    // The pairs go inside the worldspawn braces, so each must end with its own newline. Worldspawn
    // is entity 0 and the first entity in others is entity 1, the number the death tests expect in
    // their messages.
    SetEntities("{\n\"classname\" \"worldspawn\"\n" + world_pairs + "}\n" + others);
    // Patches, scales and AmbientLevel must be set before this call, because the lights are built
    // from them here.
    BuildLights();
}

// Collects the lights by walking the cluster lists, cluster 0 first and from the head of each
// list. A light in solid space is in no list and so is absent here, although num_lights counts it.
std::vector<const LightSource*> AllLights() {
    std::vector<const LightSource*> list;
    for (int c = 0; c < num_light_clusters; c++)
        for (const LightSource* l = ClusterLights[c]; l; l = l->next)
            list.push_back(l);
    return list;
}

// The one light of a level with one light entity at the origin (cluster 0).
const LightSource* OnlyLight() {
    // Checking both the counter and the lists catches a light that was counted but not filed.
    // These are EXPECT checks, as ASSERT can't be used in a function that returns a value, so a
    // failure still returns and callers test the pointer for null.
    const std::vector<const LightSource*> list = AllLights();
    EXPECT_EQ(num_lights, 1);
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? nullptr : list[0];
}

// The tolerance is absolute and applies to each component on its own. The default suits colours
// and unit vectors as well as the small origins used here.
void ExpectVector(const Vector& v, float x, float y, float z, float tolerance = 1e-5f) {
    EXPECT_NEAR(v.x, x, tolerance);
    EXPECT_NEAR(v.y, y, tolerance);
    EXPECT_NEAR(v.z, z, tolerance);
}

// A patch of a face of its own, emitting toward -z from just below z = 100.
PatchRecord* AddEmitter(int32_t flags, Vector emitted, Vector origin = {-10, 0, 99}) {
    // A new face for each patch lets a test tell from a light's face number which patch it came
    // from.
    const int face = num_level_faces++;
    level_faces[face] = {};
    level_faces[face].planenum = 1;
    level_faces[face].texinfo = static_cast<int16_t>(AddLevelTexinfo(flags, 100));
    PatchRecord* p = &patches[num_patches++];
    *p = {};
    // The tests read the light's normal back from this plane. Its distance belongs to the floor at
    // z = -1000 and doesn't match the patch origin.
    p->face = face;
    p->plane = &level_planes[1];
    p->origin = origin;
    p->area = 16;
    p->focus = 1;
    // Both start with the same value so a test can see that building a light empties totallight
    // and leaves baselight alone.
    p->totallight = emitted;
    p->baselight = emitted;
    return p;
}

// The level, entities, patches, options and light lists are globals shared by the whole test
// program, so the fixture puts them into a known state before each test and frees the lights after
// it.
class LightsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ReleaseLights();
        // Order matters here: the tables are cleared, then filled with the two-cluster level, and
        // the trace tree is built from the filled tables.
        ResetLevelTables();
        TwoClusterLevel();
        BuildTraceTree();
        num_entities = 0;
        num_patches = 0;
        verbose = false;
        // A scale of 1 keeps a light entity's intensity equal to its key. The direct scale of 0.4
        // shows up in surface lights, where a patch emitting 300 over an area of 16 gives 300 * 16
        // * 0.4 = 1920.
        entity_scale = 1;
        direct_scale = 0.4f;
        AmbientLevel[0] = AmbientLevel[1] = AmbientLevel[2] = 0;
    }
    void TearDown() override { ReleaseLights(); }
};

// The text is left without its closing brace so that Light can append more pairs. The x of -16
// keeps the light clear of the x = 0 wall and inside cluster 0.
const char* const kLightAtOrigin = "{\n\"classname\" \"light\"\n\"origin\" \"-16 0 0\"\n";

std::string Light(const std::string& pairs) {
    return std::string(kLightAtOrigin) + pairs + "}\n";
}

// The spotlight test compares this value with exact equality, so the mix of float and double steps
// and the short value of pi matter to the last bit. For 10 degrees the float product is about
// 0.05556, the angle about 0.1745 radians and the result about 0.9848.
float ConeStopdot(float degrees) {
    return static_cast<float>(std::cos(static_cast<double>(degrees * 0.0055555557f) * 3.14159));
}

}  // namespace

TEST_F(LightsTest, BareLightIsWhitePointLightOf300) {
    // With no keys beyond classname and origin, each value checked below is a default. The face of
    // -1 marks a light that belongs to no face.
    BuildFrom("", Light(""));
    const LightSource* l = OnlyLight();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->type, LIGHT_POINT);
    EXPECT_EQ(l->intensity, 300.0f);
    EXPECT_EQ(l->style, 0);
    ExpectVector(l->origin, -16, 0, 0);
    ExpectVector(l->color, 1, 1, 1);
    EXPECT_EQ(l->falloff, FALLOFF_LINEAR);
    EXPECT_EQ(l->fade, 1.0f);
    EXPECT_EQ(l->angfade, 1.0f);
    EXPECT_EQ(l->focus, 1.0f);
    EXPECT_EQ(l->cap, 0.0f);
    EXPECT_EQ(l->bounce, 1);
    EXPECT_EQ(l->face, -1);
}

TEST_F(LightsTest, EntityScaleMultipliesTheBrightness) {
    entity_scale = 2;
    BuildFrom("", Light("\"light\" \"150\"\n"));
    EXPECT_EQ(OnlyLight()->intensity, 300.0f);
}

TEST_F(LightsTest, BrightnessColourStyleAndFalloffKeys) {
    struct KeyCase {
        const char* name;
        const char* pairs;
        float intensity;
        Vector color;
        int style;
        float fade, angfade, focus;
        int falloff;
        float cap;
    };
    // Rows list only the keys under test; other columns hold the defaults. For light and style a
    // zero first key falls through to the second, but a fade given as 0 still beats wait. The
    // falloff key sets the fade, while _falloff picks the formula from 0 to 2. The value
    // 4294967298 is 2^32 + 2, so cutting it to 32 bits would wrongly give 2. Style 33.9 loses its
    // fraction, and styles outside 0 to 255 become 0.
    const KeyCase cases[] = {
        {"light", "\"light\" \"200\"\n", 200, {1, 1, 1}, 0, 1, 1, 1, 0, 0},
        {"_light when light is 0", "\"light\" \"0\"\n\"_light\" \"150\"\n", 150, {1, 1, 1}, 0, 1, 1, 1, 0, 0},
        {"negative light", "\"light\" \"-300\"\n", -300, {1, 1, 1}, 0, 1, 1, 1, 0, 0},
        {"colour by largest", "\"_color\" \"255 128 0\"\n", 300, {1, 128.0f / 255, 0}, 0, 1, 1, 1, 0, 0},
        {"one-character colour is white", "\"_color\" \"5\"\n", 300, {1, 1, 1}, 0, 1, 1, 1, 0, 0},
        {"black colour stays black", "\"_color\" \"0 0 0\"\n", 300, {0, 0, 0}, 0, 1, 1, 1, 0, 0},
        {"_style", "\"_style\" \"5\"\n\"style\" \"7\"\n", 300, {1, 1, 1}, 5, 1, 1, 1, 0, 0},
        {"style when _style is 0", "\"style\" \"33.9\"\n", 300, {1, 1, 1}, 33, 1, 1, 1, 0, 0},
        {"style 255", "\"style\" \"255\"\n", 300, {1, 1, 1}, 255, 1, 1, 1, 0, 0},
        {"style 300 becomes 0", "\"style\" \"300\"\n", 300, {1, 1, 1}, 0, 1, 1, 1, 0, 0},
        {"style -1 becomes 0", "\"_style\" \"-1\"\n", 300, {1, 1, 1}, 0, 1, 1, 1, 0, 0},
        {"falloff key is the fade", "\"falloff\" \"2\"\n\"_fade\" \"3\"\n", 300, {1, 1, 1}, 0, 2, 1, 1, 0, 0},
        {"_fade", "\"_fade\" \"3\"\n\"wait\" \"4\"\n", 300, {1, 1, 1}, 0, 3, 1, 1, 0, 0},
        {"wait", "\"wait\" \"4\"\n", 300, {1, 1, 1}, 0, 4, 1, 1, 0, 0},
        {"_wait", "\"_wait\" \"0.5\"\n", 300, {1, 1, 1}, 0, 0.5f, 1, 1, 0, 0},
        {"given fade of 0 is kept", "\"_fade\" \"0\"\n\"wait\" \"4\"\n", 300, {1, 1, 1}, 0, 0, 1, 1, 0, 0},
        {"negative fade becomes 0", "\"wait\" \"-2\"\n", 300, {1, 1, 1}, 0, 0, 1, 1, 0, 0},
        {"_angfade", "\"_angfade\" \"0.25\"\n\"_angwait\" \"3\"\n", 300, {1, 1, 1}, 0, 1, 0.25f, 1, 0, 0},
        {"_angwait", "\"_angwait\" \"3\"\n", 300, {1, 1, 1}, 0, 1, 3, 1, 0, 0},
        {"negative angfade becomes 0", "\"_angfade\" \"-1\"\n", 300, {1, 1, 1}, 0, 1, 0, 1, 0, 0},
        {"_focus", "\"_focus\" \"0.5\"\n", 300, {1, 1, 1}, 0, 1, 1, 0.5f, 0, 0},
        {"negative focus becomes 0", "\"_focus\" \"-3\"\n", 300, {1, 1, 1}, 0, 1, 1, 0, 0, 0},
        {"inverse falloff", "\"_falloff\" \"1\"\n", 300, {1, 1, 1}, 0, 1, 1, 1, 1, 0},
        {"inverse square falloff", "\"_falloff\" \"2\"\n", 300, {1, 1, 1}, 0, 1, 1, 1, 2, 0},
        {"falloff 3 becomes linear", "\"_falloff\" \"3\"\n", 300, {1, 1, 1}, 0, 1, 1, 1, 0, 0},
        {"falloff -1 becomes linear", "\"_falloff\" \"-1\"\n", 300, {1, 1, 1}, 0, 1, 1, 1, 0, 0},
        {"falloff beyond int becomes linear", "\"_falloff\" \"4294967298\"\n", 300, {1, 1, 1}, 0, 1, 1, 1, 0, 0},
        {"cap", "\"cap\" \"50\"\n", 300, {1, 1, 1}, 0, 1, 1, 1, 0, 50},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the lists left by the previous row, since OnlyLight expects exactly one light in
        // them.
        ReleaseLights();
        BuildFrom("", Light(c.pairs));
        const LightSource* l = OnlyLight();
        ASSERT_TRUE(l);
        EXPECT_EQ(l->type, LIGHT_POINT);
        EXPECT_FLOAT_EQ(l->intensity, c.intensity);
        ExpectVector(l->color, c.color.x, c.color.y, c.color.z);
        EXPECT_EQ(l->style, c.style);
        EXPECT_FLOAT_EQ(l->fade, c.fade);
        EXPECT_FLOAT_EQ(l->angfade, c.angfade);
        EXPECT_FLOAT_EQ(l->focus, c.focus);
        EXPECT_EQ(l->falloff, c.falloff);
        EXPECT_FLOAT_EQ(l->cap, c.cap);
    }
}

TEST_F(LightsTest, OnlyClassnamesBeginningWithLightMakeLights) {
    // The match is a case-sensitive prefix: "lightning" and "light_flame" count, "Light" and
    // "info_null" don't, which gives two.
    BuildFrom("", "{\n\"classname\" \"lightning\"\n}\n{\n\"classname\" \"info_null\"\n}\n"
                  "{\n\"classname\" \"Light\"\n}\n{\n\"classname\" \"light_flame\"\n}\n");
    EXPECT_EQ(num_lights, 2);
}

TEST_F(LightsTest, SpotlightDirections) {
    // Each nonzero component of a unit vector at 45 degrees between two axes, about 0.7071.
    const float r = std::sqrt(0.5f);
    struct SpotCase {
        const char* name;
        const char* entity;
        Vector normal;
        float cone;
    };
    // A cone or any direction key turns a plain light into a spot; without a direction it points
    // along +x, and without a cone it gets 10 degrees. Angle pairs are yaw, then pitch: "90 -45"
    // turns to +y and dips to (0, r, -r). A spot point is taken relative to the light, so (-16,
    // 10, 10) minus (-16, 0, 0) is (0, 10, 10), which becomes (0, r, r). The last two rows fix the
    // order of precedence: angle, vector, point.
    const SpotCase cases[] = {
        {"light_spot alone points along +x", "\"classname\" \"light_spot\"\n", {1, 0, 0}, 10},
        {"angle -1 is straight up", "\"classname\" \"light_spot\"\n\"angle\" \"-1\"\n", {0, 0, 1}, 10},
        {"angle -2 is straight down", "\"classname\" \"light_spot\"\n\"angle\" \"-2\"\n", {0, 0, -1}, 10},
        {"angle 90", "\"classname\" \"light_spot\"\n\"angle\" \"90\"\n", {0, 1, 0}, 10},
        {"cone makes a spot", "\"classname\" \"light\"\n\"cone\" \"30\"\n", {1, 0, 0}, 30},
        {"_cone when cone is 0", "\"classname\" \"light\"\n\"_cone\" \"20\"\n", {1, 0, 0}, 20},
        {"_spotvector", "\"classname\" \"light\"\n\"_spotvector\" \"0 0 -5\"\n", {0, 0, -1}, 10},
        {"_spotpoint", "\"classname\" \"light\"\n\"_spotpoint\" \"-16 10 10\"\n", {0, r, r}, 10},
        {"_spotangle yaw and pitch", "\"classname\" \"light\"\n\"_spotangle\" \"90 -45\"\n", {0, r, -r}, 10},
        {"_mangle", "\"classname\" \"light\"\n\"_mangle\" \"180 0\"\n", {-1, 0, 0}, 10},
        {"_spotangle before _spotvector",
         "\"classname\" \"light\"\n\"_spotangle\" \"0 90\"\n\"_spotvector\" \"1 0 0\"\n", {0, 0, 1}, 10},
        {"_spotvector before _spotpoint",
         "\"classname\" \"light\"\n\"_spotvector\" \"0 1 0\"\n\"_spotpoint\" \"0 0 0\"\n", {0, 1, 0}, 10},
    };
    for (const SpotCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseLights();
        // The origin is written here and the classname comes from the row, because some rows need
        // light_spot instead of light.
        BuildFrom("", std::string("{\n\"origin\" \"-16 0 0\"\n") + c.entity + "}\n");
        const LightSource* l = OnlyLight();
        ASSERT_TRUE(l);
        EXPECT_EQ(l->type, LIGHT_SPOT);
        ExpectVector(l->normal, c.normal.x, c.normal.y, c.normal.z, 1e-5f);
        EXPECT_EQ(l->stopdot, ConeStopdot(c.cone));
    }
}

TEST_F(LightsTest, TargetAimsTheSpotAndItsSuns) {
    // Sun keys without a number belong to suns[0], and _sun2 and _sun3 to suns[1] and suns[2]. The
    // light and the first sun share the target name "aim". Two entities carry that name, and the
    // first in the text must win.
    BuildFrom("\"_sun\" \"aim\"\n\"_sun2_target\" \"other\"\n\"_sun3_light\" \"50\"\n",
              "{\n\"classname\" \"light\"\n\"origin\" \"-16 0 100\"\n\"target\" \"aim\"\n}\n"
              "{\n\"classname\" \"info_null\"\n\"targetname\" \"aim\"\n\"origin\" \"-16 100 0\"\n}\n"
              "{\n\"classname\" \"info_null\"\n\"targetname\" \"aim\"\n\"origin\" \"500 0 0\"\n}\n");
    const float r = std::sqrt(0.5f);
    const LightSource* l = OnlyLight();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->type, LIGHT_SPOT);
    // From (-16, 0, 100) to (-16, 100, 0) is (0, 100, -100), or (0, r, -r) at unit length. Aiming
    // at the second "aim" would give an x of 516 before scaling instead.
    ExpectVector(l->normal, 0, r, -r);
    EXPECT_EQ(suns[0].active, 1);
    EXPECT_STREQ(suns[0].target, "aim");
    // The sun takes the direction from the light to the target, so it needs a light with the same
    // target name. A sun target alone makes the sun active but doesn't turn it.
    ExpectVector(suns[0].direction, 0, r, -r);
    // A sun aimed at another name, and one without a target, keep straight down.
    EXPECT_EQ(suns[1].active, 1);
    ExpectVector(suns[1].direction, 0, 0, -1);
    EXPECT_EQ(suns[2].active, 1);
    ExpectVector(suns[2].direction, 0, 0, -1);
}

TEST_F(LightsTest, MissingTargetWarnsAndPointsAlongX) {
    testing::internal::CaptureStdout();
    // The fractions show how the warning prints an origin: -10.7 and -20.7 are cut toward zero to
    // -10 and -20, where rounding down would print -11 and -21.
    BuildFrom("", "{\n\"classname\" \"light\"\n\"origin\" \"-10.7 -20.7 30\"\n\"target\" \"nowhere\"\n}\n");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("WARNING: light at (-10 -20 30) has missing target\n"), std::string::npos) << out;
    const LightSource* l = OnlyLight();
    ASSERT_TRUE(l);
    // A failed lookup doesn't drop the light or turn it into a point light; it stays a spot with
    // the default direction.
    EXPECT_EQ(l->type, LIGHT_SPOT);
    ExpectVector(l->normal, 1, 0, 0);
}

TEST_F(LightsTest, EntityByTargetNameFindsTheFirstInFileOrder) {
    // Only the entity table is needed here, so no lights are built. Worldspawn takes entity 0,
    // which makes the first entity named "a" entities[1].
    SetEntities("{\n\"classname\" \"worldspawn\"\n}\n{\n\"targetname\" \"a\"\n\"origin\" \"1 0 0\"\n}\n"
                "{\n\"targetname\" \"a\"\n\"origin\" \"2 0 0\"\n}\n");
    EXPECT_EQ(EntityByTargetName("a"), &entities[1]);
    EXPECT_EQ(EntityByTargetName("b"), nullptr);
}

TEST_F(LightsTest, SunsWithoutKeysKeepTheirDefaults) {
    BuildFrom("");
    for (const SunSource& sun : suns) {
        EXPECT_EQ(sun.active, 0);
        // An inactive sun still holds a brightness of 200, so code that wants to know whether a
        // sun exists must look at active and not at light.
        EXPECT_EQ(sun.light, 200.0);
        EXPECT_EQ(sun.diffuse, 0.0);
        EXPECT_EQ(sun.difwait, 1.0);
        ExpectVector(sun.direction, 0, 0, -1);
        ExpectVector(sun.color, 0, 0, 0);
        EXPECT_STREQ(sun.target, "");
    }
    EXPECT_EQ(SunAmbient.light, 0.0f);
    EXPECT_EQ(SunSurface.light, 0.0f);
}

TEST_F(LightsTest, SunKeys) {
    const float r = std::sqrt(0.5f);
    struct SunCase {
        const char* name;
        const char* pairs;
        int sun;  // 0 to 3
        int active;
        double light, diffuse, difwait;
        Vector direction, color;
    };
    // Diffuse is limited by the sun's light, so 500 against 300 gives 300. Sun colours and vectors
    // are scaled to unit length, unlike light entity colours, which are divided by their largest
    // component: "0 3 4" has length 5 and becomes (0, 0.6, 0.8). The difwait and diffade keys set
    // a value without making the sun active. A zero vector has no direction, so it is ignored and
    // the sun stays off, pointing down.
    const SunCase cases[] = {
        {"light", "\"_sun_light\" \"300\"\n", 0, 1, 300, 0, 1, {0, 0, -1}, {0, 0, 0}},
        {"diffuse cut to the light", "\"_sun_light\" \"300\"\n\"_sun_diffuse\" \"500\"\n", 0, 1, 300, 300, 1,
         {0, 0, -1}, {0, 0, 0}},
        {"diffuse below the default light", "\"_sun_diffuse\" \"50\"\n", 0, 1, 200, 50, 1, {0, 0, -1}, {0, 0, 0}},
        {"difwait", "\"_sun_difwait\" \"2\"\n\"_sun_diffade\" \"3\"\n", 0, 0, 200, 0, 2, {0, 0, -1}, {0, 0, 0}},
        {"diffade", "\"_sun_diffade\" \"3\"\n", 0, 0, 200, 0, 3, {0, 0, -1}, {0, 0, 0}},
        {"colour to unit length", "\"_sun_color\" \"0 3 4\"\n", 0, 1, 200, 0, 1, {0, 0, -1}, {0, 0.6f, 0.8f}},
        {"mangle", "\"_sun_mangle\" \"90 -45\"\n", 0, 1, 200, 0, 1, {0, r, -r}, {0, 0, 0}},
        {"angle", "\"_sun_angle\" \"180 0\"\n", 0, 1, 200, 0, 1, {-1, 0, 0}, {0, 0, 0}},
        {"mangle before angle", "\"_sun_mangle\" \"0 -90\"\n\"_sun_angle\" \"180 0\"\n", 0, 1, 200, 0, 1,
         {0, 0, -1}, {0, 0, 0}},
        {"vector", "\"_sun_vector\" \"3 0 -4\"\n", 0, 1, 200, 0, 1, {0.6f, 0, -0.8f}, {0, 0, 0}},
        {"zero vector leaves the sun off", "\"_sun_vector\" \"0 0 0\"\n", 0, 0, 200, 0, 1, {0, 0, -1}, {0, 0, 0}},
        {"sun 2 reads numbered keys", "\"_sun2_light\" \"80\"\n\"_sun2_vector\" \"1 0 0\"\n", 1, 1, 80, 0, 1,
         {1, 0, 0}, {0, 0, 0}},
        {"sun 2 ignores sun 1's keys", "\"_sun_light\" \"80\"\n", 1, 0, 200, 0, 1, {0, 0, -1}, {0, 0, 0}},
        {"sun 1 ignores numbered keys", "\"_sun1_light\" \"80\"\n", 0, 0, 200, 0, 1, {0, 0, -1}, {0, 0, 0}},
        {"sun 4", "\"_sun4_color\" \"1 0 0\"\n\"_sun4_diffuse\" \"20\"\n", 3, 1, 200, 20, 1, {0, 0, -1},
         {1, 0, 0}},
        {"target makes active", "\"_sun3\" \"x\"\n", 2, 1, 200, 0, 1, {0, 0, -1}, {0, 0, 0}},
    };
    for (const SunCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing resets the suns between rows, so BuildLights has to start them from their
        // defaults itself. The difwait row, for example, expects a diffuse of 0 right after a row
        // that set it to 50.
        BuildFrom(c.pairs);
        const SunSource& sun = suns[c.sun];
        EXPECT_EQ(sun.active, c.active);
        EXPECT_DOUBLE_EQ(sun.light, c.light);
        EXPECT_DOUBLE_EQ(sun.diffuse, c.diffuse);
        EXPECT_DOUBLE_EQ(sun.difwait, c.difwait);
        ExpectVector(sun.direction, c.direction.x, c.direction.y, c.direction.z);
        ExpectVector(sun.color, c.color.x, c.color.y, c.color.z);
    }
}

TEST_F(LightsTest, SkyAmbientAndSkySurfaceKeys) {
    struct TermCase {
        const char* name;
        const char* value;
        float light;
        Vector color;
    };
    // With three numbers the largest is the brightness and the colour is divided by it: "1 2 4"
    // gives 4 and (0.25, 0.5, 1). With fewer, the first number is the brightness and the colour
    // stays black. Three zeros must give zeros and not the result of dividing by zero.
    const TermCase cases[] = {
        {"three numbers", "1 2 4", 4, {0.25f, 0.5f, 1}},
        {"one number sets only the brightness", "50", 50, {0, 0, 0}},
        {"two numbers set only the brightness", "30 60", 30, {0, 0, 0}},
        {"three zeros", "0 0 0", 0, {0, 0, 0}},
        {"missing", "", 0, {0, 0, 0}},
    };
    for (const TermCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The same value goes to both keys, since the two terms are parsed by the same rules.
        const std::string v = std::string("\"") + c.value + "\"\n";
        BuildFrom("\"_sun_ambient\" " + v + "\"_sun_surface\" " + v);
        EXPECT_FLOAT_EQ(SunAmbient.light, c.light);
        ExpectVector(SunAmbient.color, c.color.x, c.color.y, c.color.z);
        EXPECT_FLOAT_EQ(SunSurface.light, c.light);
        ExpectVector(SunSurface.color, c.color.x, c.color.y, c.color.z);
    }
}

TEST_F(LightsTest, WorldspawnAmbientKeys) {
    struct AmbientCase {
        const char* name;
        const char* pairs;
        Vector ambient;
    };
    // The three rows with two keys set the order of precedence: ambient, light, _minlight,
    // _ambient. The first key present wins whole; values aren't merged or added.
    const AmbientCase cases[] = {
        {"none keeps the option's value", "", {7, 8, 9}},
        {"one number is grey", "\"ambient\" \"10\"\n", {10, 10, 10}},
        {"three numbers", "\"_ambient\" \"1 2 3\"\n", {1, 2, 3}},
        {"ambient first", "\"ambient\" \"5\"\n\"light\" \"6\"\n", {5, 5, 5}},
        {"light before _minlight", "\"light\" \"6\"\n\"_minlight\" \"1 2 3\"\n", {6, 6, 6}},
        {"_minlight before _ambient", "\"_minlight\" \"4 5 6\"\n\"_ambient\" \"1\"\n", {4, 5, 6}},
    };
    for (const AmbientCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each row, with three different numbers, so that leftovers from the
        // previous row or swapped components can't pass as correct.
        AmbientLevel[0] = 7;
        AmbientLevel[1] = 8;
        AmbientLevel[2] = 9;
        BuildFrom(c.pairs);
        EXPECT_FLOAT_EQ(AmbientLevel[0], c.ambient.x);
        EXPECT_FLOAT_EQ(AmbientLevel[1], c.ambient.y);
        EXPECT_FLOAT_EQ(AmbientLevel[2], c.ambient.z);
    }
}

TEST_F(LightsTest, LightsAreFiledAtTheHeadOfTheirClusterList) {
    // The light counts are printed in verbose mode, and the output is captured from before the
    // build so the text can be checked.
    verbose = true;
    testing::internal::CaptureStdout();
    // The light values 1 to 4 serve as labels. Lights 1 and 3 fall in cluster 0, light 2 in
    // cluster 1, and light 4 lies below the floor.
    BuildFrom("", "{\n\"classname\" \"light\"\n\"origin\" \"-5 0 0\"\n\"light\" \"1\"\n}\n"
                  "{\n\"classname\" \"light\"\n\"origin\" \"5 0 0\"\n\"light\" \"2\"\n}\n"
                  "{\n\"classname\" \"light\"\n\"origin\" \"-5 0 0\"\n\"light\" \"3\"\n}\n"
                  "{\n\"classname\" \"light\"\n\"origin\" \"0 0 -2000\"\n\"light\" \"4\"\n}\n");
    const std::string out = testing::internal::GetCapturedStdout();
    // The light in solid space is counted but in no list.
    EXPECT_EQ(num_lights, 4);
    EXPECT_NE(out.find("4 direct lights - with bounce\n0 direct lights - no bounce\n"), std::string::npos) << out;
    EXPECT_EQ(num_light_clusters, 2);
    ASSERT_TRUE(ClusterLights[0]);
    // Each new light is put in front of the earlier ones, so cluster 0 reads 3, then 1, the
    // reverse of the entity order.
    EXPECT_EQ(ClusterLights[0]->intensity, 3.0f);
    ASSERT_TRUE(ClusterLights[0]->next);
    EXPECT_EQ(ClusterLights[0]->next->intensity, 1.0f);
    EXPECT_EQ(ClusterLights[0]->next->next, nullptr);
    ASSERT_TRUE(ClusterLights[1]);
    EXPECT_EQ(ClusterLights[1]->intensity, 2.0f);
    EXPECT_EQ(ClusterLights[1]->next, nullptr);

    // Releasing must clear the list heads as well as free the lights, because TearDown and the
    // next SetUp call ReleaseLights again and would otherwise walk freed memory.
    ReleaseLights();
    EXPECT_EQ(ClusterLights[0], nullptr);
    EXPECT_EQ(ClusterLights[1], nullptr);
    EXPECT_EQ(num_light_clusters, 0);
}

TEST_F(LightsTest, EmittingPatchesBecomeSurfaceLights) {
    PatchRecord* bright = AddEmitter(LIGHT, {300, 150, 0});
    // The largest component is 0.9, below the threshold of one unit, so this patch makes no light.
    PatchRecord* faint = AddEmitter(LIGHT, {0.9f, 0.5f, 0});
    bright->focus = 0.5f;
    bright->style = 40;
    BuildFrom("");
    ASSERT_EQ(num_lights, 1);
    const LightSource* l = ClusterLights[0];
    ASSERT_TRUE(l);
    EXPECT_EQ(l->type, LIGHT_SURFACE);
    ExpectVector(l->origin, -10, 0, 99);
    ExpectVector(l->normal, 0, 0, -1);
    // The emitted (300, 150, 0) is split into a colour, divided by the largest component, and an
    // intensity of 300 * 16 * 0.4 = 1920 from that component, the patch area and direct_scale.
    ExpectVector(l->color, 1, 0.5f, 0);
    EXPECT_FLOAT_EQ(l->intensity, 300 * 16 * 0.4f);
    EXPECT_EQ(l->face, bright->face);
    EXPECT_EQ(l->focus, 0.5f);
    EXPECT_EQ(l->style, 40);
    EXPECT_EQ(l->bounce, 1);
    EXPECT_EQ(l->cap, 0.0f);
    // The light now carries the emitted light; the face keeps its base light.
    ExpectVector(bright->totallight, 0, 0, 0);
    ExpectVector(bright->baselight, 300, 150, 0);
    // A patch too faint to become a light keeps its totallight, so its emission isn't lost.
    ExpectVector(faint->totallight, 0.9f, 0.5f, 0);
}

TEST_F(LightsTest, NegativeEmissionOfOneUnitStillMakesALight) {
    // The largest signed component is 0, so the threshold has to look at magnitude. A magnitude of
    // exactly 1 is enough.
    AddEmitter(LIGHT, {0, -1, 0});
    BuildFrom("");
    EXPECT_EQ(num_lights, 1);
}

TEST_F(LightsTest, PatchStyleOutsideTheTableBecomesZero) {
    // One style above the range and one below it, matching the rule for light entities, where a
    // style outside 0 to 255 becomes 0.
    AddEmitter(LIGHT, {100, 100, 100})->style = 300;
    AddEmitter(LIGHT, {100, 100, 100})->style = -2;
    BuildFrom("");
    for (const LightSource* l : AllLights())
        EXPECT_EQ(l->style, 0);
}

TEST_F(LightsTest, SkyPatchIsASkyLightOnlyWithSunsOrSkyTerms) {
    struct SkyCase {
        const char* name;
        const char* pairs;
        int type;
    };
    // A sky face is an ordinary surface light until some sun is active or a sky term has
    // brightness. The last row also shows that sun state from earlier rows doesn't carry over, as
    // it must return to a surface light.
    const SkyCase cases[] = {
        {"no sun", "", LIGHT_SURFACE},
        {"sun light", "\"_sun_light\" \"100\"\n", LIGHT_SKY},
        {"sun 3 vector", "\"_sun3_vector\" \"0 0 -1\"\n", LIGHT_SKY},
        {"sky ambient", "\"_sun_ambient\" \"5\"\n", LIGHT_SKY},
        {"sky surface", "\"_sun_surface\" \"2\"\n", LIGHT_SKY},
        {"difwait alone does not make a sun", "\"_sun_difwait\" \"2\"\n", LIGHT_SURFACE},
    };
    for (const SkyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseLights();
        // AddEmitter appends, so without this the patches of earlier rows would make more than the
        // two lights expected.
        num_patches = 0;
        AddEmitter(LIGHT | SKY, {50, 50, 100});
        // A plain emitter at x = 10 goes to cluster 1 and acts as the control: it must stay a
        // surface light whatever the sun keys say. Having one light per cluster lets the checks
        // use the list heads directly.
        AddEmitter(LIGHT, {50, 50, 100}, {10, 0, 99});
        BuildFrom(c.pairs);
        ASSERT_EQ(num_lights, 2);
        ASSERT_TRUE(ClusterLights[0] && ClusterLights[1]);
        EXPECT_EQ(ClusterLights[0]->type, c.type);
        EXPECT_EQ(ClusterLights[1]->type, LIGHT_SURFACE);
        ExpectVector(ClusterLights[0]->color, 0.5f, 0.5f, 1);
    }
}

using LightsDeathTest = LightsTest;

TEST_F(LightsDeathTest, InfiniteLightKeysStop) {
    // 1e999 is beyond the range of a double and reads as infinity. The rows cover a plain number,
    // one component of a colour, a fade and a negative infinity.
    const char* const pairs[] = {"\"light\" \"1e999\"\n", "\"_color\" \"1e999 1 1\"\n", "\"wait\" \"1e999\"\n",
                                 "\"cap\" \"-1e999\"\n"};
    // EXPECT_EXIT runs its block in a child process and matches the message against stderr alone.
    // The block therefore flushes stdout and points it at stderr before building, so that a
    // message printed to stdout is seen. The parent's lists stay untouched, and no release is
    // needed between rows.
    for (const char* p : pairs) {
        SCOPED_TRACE(p);
        EXPECT_EXIT(
            {
                fflush(stdout);
                dup2(2, 1);
                BuildFrom("", Light(p));
            },
            testing::ExitedWithCode(1),
            "entity 1 \\(light at \\(-16 0 0\\)\\): a light key holds a number that is not finite");
    }
}

TEST_F(LightsDeathTest, InfiniteWorldspawnKeysStop) {
    // Includes a numbered sun, a sky term and an ambient triple in which just the middle number is
    // infinite, so each component has to be checked.
    const char* const pairs[] = {"\"_sun_light\" \"1e999\"\n", "\"_sun3_difwait\" \"-1e999\"\n",
                                 "\"_sun_ambient\" \"1e999\"\n", "\"ambient\" \"1 1e999 1\"\n"};
    for (const char* p : pairs) {
        SCOPED_TRACE(p);
        EXPECT_EXIT(
            {
                fflush(stdout);
                dup2(2, 1);
                BuildFrom(p);
            },
            testing::ExitedWithCode(1),
            "entity 0 \\(worldspawn\\): a sun or ambient key holds a number that is not finite");
    }
}
