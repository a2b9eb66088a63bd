// The example level "The Keep" (examples/vorlak2/base/maps) through the whole
// chain, as examples/run.sh takes it: makegame writes the game data, hewmap
// compiles, fullvis fills the visibility, glowbake lights. The built programs
// are run as processes; their results are loaded back and checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "common/bspfile.h"
#include "common/entities.h"
#include "tests/support/gamefiles.h"
#include "tests/support/levelcheck.h"
#include "tests/support/runprogram.h"
#include "tests/support/tempdir.h"
#include "tools/render.h"

namespace {

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

const std::string kHewmap = HEWMAP_BINARY_DIR "/hewmap";
const std::string kGlowbake = HEWMAP_BINARY_DIR "/glowbake";
const std::string kFullvis = HEWMAP_BINARY_DIR "/tools/fullvis";
const std::string kMakegame = HEWMAP_BINARY_DIR "/tools/makegame";
const std::string kExampleMaps = HEWMAP_SOURCE_DIR "/examples/vorlak2/base/maps/";

bool GlowbakeBuilt() { return access(kGlowbake.c_str(), X_OK) == 0; }

// The lighter may not be linked yet while the tree is being built up; only
// then are the lighting checks skipped.
#define SKIP_WITHOUT_GLOWBAKE()                                                                           \
    do {                                                                                                  \
        if (!GlowbakeBuilt())                                                                             \
            GTEST_SKIP() << "glowbake is not built (no " << kGlowbake << "), so the example cannot be lit"; \
    } while (0)

// A fresh game directory with both example maps, removed with the test.
struct ExampleDirectory {
    ScopedTempDir temp{"hewmap_example"};
    std::string root = temp.dir, maps = root + "vorlak2/base/maps/";
    ExampleDirectory() {
        RunResult r = RunCommand("'" + kMakegame + "' '" + root + "' '" + kExampleMaps + "keep.map' '" +
                                 kExampleMaps + "keep220.map'");
        EXPECT_EQ(r.status, 0) << r.out;
    }
};

// Compiles one map of the example with the given options and fills its
// visibility; returns the level's path.
std::string CompileExample(const std::string& maps, const char* map, const char* options) {
    std::string base = std::string(map).substr(0, std::strlen(map) - 4);
    RunResult r = RunCommand("cd '" + maps + "' && '" + kHewmap + "' " + options + " " + map);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(Contains(r.out, "leaked")) << r.out;
    EXPECT_FALSE(Contains(r.out, "Couldn't load")) << r.out;
    RunResult v = RunCommand("'" + kFullvis + "' '" + maps + base + ".bsp'");
    EXPECT_EQ(v.status, 0) << v.out;
    return maps + base + ".bsp";
}

void LightLevel(const std::string& level, const char* options) {
    RunResult r = RunCommand("'" + kGlowbake + "' " + options + " '" + level + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(Contains(r.out, "Couldn't load")) << r.out;
}

void CopyLevel(const std::string& from, const std::string& to) { WriteFileBytes(to, ReadFileBytes(from)); }

void LoadLevel(const std::string& path) {
    ResetLevelTables();
    num_entities = 0;
    LoadBSPFile(path.c_str());
    ParseAllEntities();
}

// The lighter gives lightmaps to every face but sky faces, faces flagged
// 0x4000000 and, in the Vorlak II format, warping (liquid) faces.
bool FaceTakesLightmap(int f) {
    int flags = level_texinfo[level_faces[f].texinfo].flags;
    if (flags & (0x4 | 0x4000000))
        return false;
    return variant_format || !(flags & 0x8);
}

int StyleCount(const LevelFace& face) {
    int n = 0;
    while (n < 4 && face.styles[n] != 255)
        n++;
    return n;
}

Vector FaceVertexPoint(const LevelFace& face, int k) {
    int e = level_surfedges[face.firstedge + k];
    int v = e >= 0 ? level_edges[e].v[0] : level_edges[-e].v[1];
    return level_vertexes[v].point;
}

Vector FaceNormal(const LevelFace& face) {
    const Vector& n = level_planes[face.planenum].normal;
    return face.side ? -n : n;
}

// The world face that faces along normal (any way when normal is zero) and
// holds the point, or -1.
int WorldFaceAt(const Vector& point, const Vector& normal) {
    const LevelModel& world = level_models[0];
    bool any_normal = normal.x == 0 && normal.y == 0 && normal.z == 0;
    for (int f = world.firstface; f < world.firstface + world.numfaces; f++) {
        const LevelFace& face = level_faces[f];
        Vector n = FaceNormal(face);
        if (!any_normal && DotProduct(n, normal) < 0.99f)
            continue;
        if (std::fabs(DotProduct(point, n) - DotProduct(FaceVertexPoint(face, 0), n)) > 0.5f)
            continue;
        // Inside a convex outline the point is on the same side of every edge,
        // whichever way the outline turns.
        int left = 0, right = 0;
        for (int k = 0; k < face.numedges; k++) {
            Vector a = FaceVertexPoint(face, k), b = FaceVertexPoint(face, (k + 1) % face.numedges);
            float side = DotProduct(CrossProduct(b - a, point - a), n);
            left += side > 0;
            right += side < 0;
        }
        if (left == 0 || right == 0)
            return f;
    }
    return -1;
}

// Mean of red, green and blue of the given style slot at a world point.
float BrightnessAt(const Vector& point, const Vector& normal, int slot = 0) {
    int f = WorldFaceAt(point, normal);
    EXPECT_GE(f, 0) << "no face at " << point.x << " " << point.y << " " << point.z;
    if (f < 0)
        return 0;
    FaceLightmap lm = FaceLightmapOf(f, slot);
    EXPECT_TRUE(lm.lit) << "face " << f << " has no lightmap in slot " << slot;
    if (!lm.lit)
        return 0;
    Vector c = LightAt(lm, f, point);
    return (c.x + c.y + c.z) / 3;
}

// Every face that takes a lightmap has style 0 first and its bytes reserved
// inside the lump, no two faces share a byte, and the reservations fill the
// lump exactly.
void ExpectReservedLightmapBytes() {
    ASSERT_GT(level_lighting_size, 0);
    std::vector<std::pair<int, int>> ranges;  // offset, length
    for (int f = 0; f < num_level_faces; f++) {
        if (!FaceTakesLightmap(f))
            continue;
        SCOPED_TRACE("face " + std::to_string(f));
        const LevelFace& face = level_faces[f];
        EXPECT_EQ(face.styles[0], 0);
        FaceLightmap lm = FaceLightmapOf(f, 0);
        ASSERT_TRUE(lm.lit);
        int length = StyleCount(face) * lm.width * lm.height * 3;
        EXPECT_GE(face.lightofs, 0);
        EXPECT_LE((long long)face.lightofs + length, level_lighting_size);
        ranges.emplace_back(face.lightofs, length);
    }
    std::sort(ranges.begin(), ranges.end());
    int end = 0;
    for (const auto& [offset, length] : ranges) {
        EXPECT_EQ(offset, end) << "a gap or an overlap before offset " << offset;
        end = offset + length;
    }
    EXPECT_EQ(end, level_lighting_size);
}

// Bytes stay within the default maximum brightness, and the level is neither
// black nor flooded to the maximum.
void ExpectBrightnessWithinLimits() {
    const int max_light = 196;
    int highest = 0;
    long long sum = 0;
    for (int i = 0; i < level_lighting_size; i++) {
        highest = std::max(highest, (int)level_lighting[i]);
        sum += level_lighting[i];
    }
    EXPECT_LE(highest, max_light);
    double mean = (double)sum / level_lighting_size;
    EXPECT_GT(mean, 10.0);
    EXPECT_LT(mean, 0.9 * max_light);
}

const Vector kUp{0, 0, 1};
const Vector kAnyNormal{0, 0, 0};

// How much the light jumps across the edges between the sunlit sides of the
// twelve-sided column: the sum over three edges of the difference between
// points a tenth of a side away on either side of the edge.
float ColumnEdgeSteps() {
    // The shaft's corners from the map, counter-clockwise from the west side.
    const Vector kCorners[] = {{95, 327, 112}, {95, 313, 112}, {102, 302, 112}, {113, 295, 112}, {127, 295, 112}};
    float steps = 0;
    for (int k = 1; k <= 3; k++) {
        Vector corner = kCorners[k];
        Vector before = corner + 0.1f * (kCorners[k - 1] - corner);
        Vector after = corner + 0.1f * (kCorners[k + 1] - corner);
        steps += std::fabs(BrightnessAt(before, kAnyNormal) - BrightnessAt(after, kAnyNormal));
    }
    return steps;
}

}  // namespace

TEST(Example, BothSideSyntaxesCompileToTheSameLevel) {
    ExampleDirectory example;
    const std::string& maps = example.maps;
    std::string classic = CompileExample(maps, "keep.map", "");
    std::string bracketed = CompileExample(maps, "keep220.map", "");
    FileBytes a = ReadFileBytes(classic), b = ReadFileBytes(bracketed);
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a == b) << "keep.bsp and keep220.bsp differ";
    EXPECT_TRUE(ReadFileBytes(maps + "keep.prt") == ReadFileBytes(maps + "keep220.prt"));
    EXPECT_FALSE(FileIsPresent(maps + "keep.lin"));
}

TEST(Example, CompiledLevelHasItsModelsAreasAndSwitchableStyle) {
    ExampleDirectory example;
    LoadLevel(CompileExample(example.maps, "keep.map", ""));
    EXPECT_TRUE(CheckLevelTables().empty());
    // The world and the door; the column, the water and the area portal join the world.
    EXPECT_EQ(num_level_models, 2);
    // Area 0 is unused; the area portal in the chapel doorway splits the rest in two.
    EXPECT_EQ(num_level_areas, 3);
    bool door = false, lamp = false;
    for (int i = 0; i < num_entities; i++) {
        const char* classname = ValueOfKey(&entities[i], "classname");
        if (!std::strcmp(classname, "func_door")) {
            door = true;
            EXPECT_STREQ(ValueOfKey(&entities[i], "model"), "*1");
            // The origin brush's centre, truncated.
            EXPECT_STREQ(ValueOfKey(&entities[i], "origin"), "196 456 4");
        }
        if (!std::strcmp(ValueOfKey(&entities[i], "targetname"), "store_lamp")) {
            lamp = true;
            EXPECT_STREQ(ValueOfKey(&entities[i], "style"), "32");
        }
    }
    EXPECT_TRUE(door);
    EXPECT_TRUE(lamp);
}

TEST(Example, LitLevelPassesTheCheckerInBothFormats) {
    SKIP_WITHOUT_GLOWBAKE();
    struct FormatCase {
        const char* map;
        const char* options;
        bool variant;
    };
    const FormatCase kFormats[] = {
        {"keep.map", "", false},
        {"keep220.map", "-format_tk", true},
    };
    ExampleDirectory example;
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(std::string(c.map) + " " + c.options);
        std::string level = CompileExample(example.maps, c.map, c.options);
        LightLevel(level, "");
        LoadLevel(level);
        EXPECT_EQ(variant_format, c.variant);
        std::vector<std::string> problems = CheckLevelTables();
        for (const std::string& p : problems)
            ADD_FAILURE() << p;
        EXPECT_GT(level_visibility_size, 0);
        ExpectReservedLightmapBytes();
        ExpectBrightnessWithinLimits();
    }
}

TEST(Example, SunlitFloorIsBrighterThanShadedFloor) {
    SKIP_WITHOUT_GLOWBAKE();
    ExampleDirectory example;
    std::string level = CompileExample(example.maps, "keep.map", "");
    LightLevel(level, "-bounce 0");
    LoadLevel(level);
    // The sun shines from the south-west, 55 degrees high: the middle of the
    // courtyard is in sunlight, the strip along the south wall in its shadow.
    float sunlit = BrightnessAt({330, 250, 0}, kUp);
    float shaded = BrightnessAt({330, 40, 0}, kUp);
    EXPECT_GT(sunlit, shaded + 20) << "sunlit " << sunlit << ", shaded " << shaded;
}

TEST(Example, BouncedLightBrightensShadowedCorners) {
    SKIP_WITHOUT_GLOWBAKE();
    ExampleDirectory example;
    std::string bounced = CompileExample(example.maps, "keep.map", "");
    std::string direct = bounced.substr(0, bounced.size() - 4) + "_direct.bsp";
    CopyLevel(bounced, direct);
    LightLevel(bounced, "");
    LightLevel(direct, "-bounce 0");

    // Floor corners in shadow: the sun, the lamps and the point lights do not
    // reach them, or only faintly through the sky's diffuse light.
    struct Corner {
        const char* name;
        Vector point;
    };
    const Corner kCorners[] = {
        {"courtyard, south-west", {16, 16, 0}},
        {"courtyard, south-east", {432, 16, 0}},
        {"chapel, north-west", {16, 688, 0}},
        {"store, north-east (lit only through doorway D3)", {832, 688, 0}},
    };
    std::vector<float> lit;
    LoadLevel(bounced);
    for (const Corner& c : kCorners)
        lit.push_back(BrightnessAt(c.point, kUp));
    LoadLevel(direct);
    for (size_t i = 0; i < std::size(kCorners); i++) {
        SCOPED_TRACE(kCorners[i].name);
        float unlit = BrightnessAt(kCorners[i].point, kUp);
        EXPECT_GT(lit[i], unlit + 5) << "bounced " << lit[i] << ", -bounce 0 " << unlit;
    }
}

TEST(Example, SwitchableLampLightsItsOwnStyleOnly) {
    SKIP_WITHOUT_GLOWBAKE();
    ExampleDirectory example;
    std::string level = CompileExample(example.maps, "keep.map", "");
    LightLevel(level, "-bounce 0");
    LoadLevel(level);
    // The store floor under the lamp: style 0 is dark, the lamp's style 32 in
    // the second slot is bright.
    Vector under_lamp{560, 600, 0};
    int f = WorldFaceAt(under_lamp, kUp);
    ASSERT_GE(f, 0);
    EXPECT_EQ(level_faces[f].styles[0], 0);
    EXPECT_EQ(level_faces[f].styles[1], 32);
    float always_on = BrightnessAt(under_lamp, kUp, 0);
    float switched = BrightnessAt(under_lamp, kUp, 1);
    EXPECT_GT(switched, always_on + 40) << "style 32 " << switched << ", style 0 " << always_on;
}

TEST(Example, PhongShadingSmoothsTheColumn) {
    SKIP_WITHOUT_GLOWBAKE();
    ExampleDirectory example;
    std::string smooth = CompileExample(example.maps, "keep.map", "");
    std::string faceted = smooth.substr(0, smooth.size() - 4) + "_faceted.bsp";
    CopyLevel(smooth, faceted);
    LightLevel(smooth, "-bounce 0");
    LightLevel(faceted, "-bounce 0 -nocurve");
    LoadLevel(smooth);
    float smooth_steps = ColumnEdgeSteps();
    LoadLevel(faceted);
    float faceted_steps = ColumnEdgeSteps();
    EXPECT_LT(smooth_steps, 0.5f * faceted_steps) << "phong " << smooth_steps << ", -nocurve " << faceted_steps;
}

TEST(Example, LightingTwiceGivesTheSameBytes) {
    SKIP_WITHOUT_GLOWBAKE();
    ExampleDirectory example;
    std::string first = CompileExample(example.maps, "keep.map", "");
    std::string second = first.substr(0, first.size() - 4) + "_again.bsp";
    CopyLevel(first, second);
    LightLevel(first, "");
    LightLevel(second, "");
    FileBytes a = ReadFileBytes(first), b = ReadFileBytes(second);
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a == b);
}
