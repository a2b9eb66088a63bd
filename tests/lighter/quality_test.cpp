// The opt-in qualities of glowbake on small compiled rooms: soft sun,
// ambient occlusion and supersampling. Each level is compiled by hewmap and
// lit by glowbake as processes, then loaded back and read luxel by luxel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/bspfile.h"
#include "lighter/smooth.h"
#include "tests/support/gamefiles.h"
#include "tests/support/maptext.h"
#include "tests/support/runprogram.h"
#include "tests/support/tempdir.h"

namespace {

const std::string kHewmap = HEWMAP_BINARY_DIR "/hewmap";
const std::string kGlowbake = HEWMAP_BINARY_DIR "/glowbake";
const std::string kWall = "test/wall 0 0 0 1 1";
// Light and sky flags with a light value: its patches become the sky lights
// the sun shines through.
const std::string kSky = "test/sky 0 0 0 1 1 0 5 150";

// A game directory with the palette; textures are missing, so every surface
// reflects grey.
struct Game {
    ScopedTempDir temp{"hewmap_quality"};
    std::string maps;
    Game() {
        const std::string game = MakeGameDirectory(temp.dir);
        WriteColormap(game, MakePalette());
        maps = game + "maps/";
    }

    // Writes and compiles name.map; returns the level's path.
    std::string Compile(const std::string& name, const std::string& text) const {
        WriteFileText(maps + name + ".map", text);
        const RunResult r = RunCommand("cd '" + maps + "' && '" + kHewmap + "' " + name + ".map");
        EXPECT_EQ(r.status, 0) << r.out;
        return maps + name + ".bsp";
    }

    // Lights a copy of the level under a new name; returns the copy's path.
    std::string Light(const std::string& level, const std::string& copy, const std::string& options) const {
        const std::string path = maps + copy + ".bsp";
        WriteFileBytes(path, ReadFileBytes(level));
        const RunResult r = RunCommand("'" + kGlowbake + "' " + options + " '" + path + "'");
        EXPECT_EQ(r.status, 0) << r.out;
        return path;
    }
};

std::string PointEntity(const char* classname, const Vector& at, const std::string& keys = "") {
    char origin[96];
    std::snprintf(origin, sizeof origin, "\"origin\" \"%g %g %g\"\n", at.x, at.y, at.z);
    return std::string("{\n\"classname\" \"") + classname + "\"\n" + origin + keys + "}\n";
}

// A room lo..hi whose ceiling is sky, with the given boxes inside.
std::string SkyRoom(const Vector& lo, const Vector& hi, const std::vector<MapBox>& boxes) {
    std::string brushes = RoomBrushes(lo, hi, 1, kWall);
    brushes += AxialBoxBrush(RoomWalls(lo, hi)[1].mins, RoomWalls(lo, hi)[1].maxs, kSky);
    for (const MapBox& b : boxes)
        brushes += AxialBoxBrush(b.mins, b.maxs, kWall);
    return brushes;
}

// The lightmap of a lit level, read face by face once it is loaded.
struct LoadedLevel {
    explicit LoadedLevel(const std::string& path) {
        ResetLevelTables();
        LoadBSPFile(path.c_str());
    }

    // Texture-space extents of a face as the lighter measures them.
    static void Extents(int f, int mins[2], int size[2]) {
        const LevelTexinfo& tx = level_texinfo[level_faces[f].texinfo];
        float lo[2] = {1e9f, 1e9f}, hi[2] = {-1e9f, -1e9f};
        for (int k = 0; k < level_faces[f].numedges; k++) {
            int a, b;
            FaceEdgeVertices(f, k, a, b);
            const Vector& v = level_vertexes[a].point;
            for (int i = 0; i < 2; i++) {
                const float s = v.x * tx.vecs[i][0] + v.y * tx.vecs[i][1] + v.z * tx.vecs[i][2] + tx.vecs[i][3];
                lo[i] = std::fmin(lo[i], s);
                hi[i] = std::fmax(hi[i], s);
            }
        }
        for (int i = 0; i < 2; i++) {
            mins[i] = (int)std::floor(lo[i] / 16);
            size[i] = (int)std::ceil(hi[i] / 16) - mins[i];
        }
    }

    // Every lit face's bytes of all its styles, by face number.
    static std::map<int, std::vector<uint8_t>> FaceBytes() {
        std::map<int, std::vector<uint8_t>> bytes;
        for (int f = 0; f < num_level_faces; f++) {
            const LevelFace& face = level_faces[f];
            if (face.lightofs < 0 || face.styles[0] == 255)
                continue;
            int mins[2], size[2];
            Extents(f, mins, size);
            int styles = 0;
            while (styles < 4 && face.styles[styles] != 255)
                styles++;
            const int length = styles * (size[0] + 1) * (size[1] + 1) * 3;
            bytes[f].assign(level_lighting + face.lightofs, level_lighting + face.lightofs + length);
        }
        return bytes;
    }

    // Mean of red, green and blue of the floor luxel nearest (x, y), or -1
    // when no floor face holds the point.
    static float FloorLight(float x, float y) {
        for (int f = 0; f < num_level_faces; f++) {
            const LevelFace& face = level_faces[f];
            const LevelPlane& plane = level_planes[face.planenum];
            const float nz = face.side ? -plane.normal.z : plane.normal.z;
            const float dist = face.side ? -plane.dist : plane.dist;
            if (nz < 0.99f || std::fabs(dist) > 0.01f || face.lightofs < 0)
                continue;
            int left = 0, right = 0;
            for (int k = 0; k < face.numedges; k++) {
                int a, b;
                FaceEdgeVertices(f, k, a, b);
                const Vector& p = level_vertexes[a].point;
                const Vector& q = level_vertexes[b].point;
                const float side = (q.x - p.x) * (y - p.y) - (q.y - p.y) * (x - p.x);
                left += side > 0;
                right += side < 0;
            }
            if (left && right)
                continue;
            int mins[2], size[2];
            Extents(f, mins, size);
            const LevelTexinfo& tx = level_texinfo[face.texinfo];
            int at[2];
            for (int i = 0; i < 2; i++) {
                const float s = x * tx.vecs[i][0] + y * tx.vecs[i][1] + tx.vecs[i][3];
                at[i] = (int)std::lround(s / 16) - mins[i];
                if (at[i] < 0)
                    at[i] = 0;
                if (at[i] > size[i])
                    at[i] = size[i];
            }
            const uint8_t* rgb = level_lighting + face.lightofs + (at[1] * (size[0] + 1) + at[0]) * 3;
            return (rgb[0] + rgb[1] + rgb[2]) / 3.0f;
        }
        return -1;
    }
};

// The floor luxels of a rectangle, on the 16-unit grid.
std::vector<float> FloorLights(const std::string& level, float x0, float y0, float x1, float y1) {
    LoadedLevel loaded(level);
    std::vector<float> lights;
    for (float y = y0; y <= y1; y += 16)
        for (float x = x0; x <= x1; x += 16)
            lights.push_back(LoadedLevel::FloorLight(x, y));
    return lights;
}

std::map<int, std::vector<uint8_t>> FaceBytesOf(const std::string& level) {
    LoadedLevel loaded(level);
    return LoadedLevel::FaceBytes();
}

// ---- Soft sun ----------------------------------------------------------------

// A sky-lit hall with a short (64) and a tall (192) thin pillar; the sun falls
// at 60 degrees along +x, so each pillar's shadow runs +x from its foot.
const Vector kHallLo{0, 0, 0}, kHallHi{768, 512, 320};
const MapBox kShortPillar{{256, 120, 0}, {272, 136, 64}};
const MapBox kTallPillar{{256, 376, 0}, {272, 392, 192}};

std::string SunHall(const std::string& sun_keys) {
    return WorldText(SkyRoom(kHallLo, kHallHi, {kShortPillar, kTallPillar}),
                     "\"_sun_light\" \"200\"\n" + sun_keys) +
           PointEntity("info_player_start", {600, 256, 64});
}

// Luxels strictly between the shadow's level and the lit level, in the strip
// beside and beyond one pillar (clear of the wall's own shadow near x = 0).
int PenumbraLuxels(const std::string& level, const MapBox& pillar, float lit, float shadow) {
    const float y = (pillar.mins.y + pillar.maxs.y) / 2;
    int count = 0;
    for (float v : FloorLights(level, 240, y - 80, 480, y + 80))
        count += v > shadow + 4 && v < lit - 4;
    return count;
}

TEST(SoftSun, PenumbraWidensWithSpreadAndPillarHeightAndOpenFloorKeepsItsLight) {
    Game game;
    const std::string hard = game.Light(game.Compile("hard", SunHall("\"_sun_mangle\" \"0 -60\"\n")), "hard_lit", "");
    const std::string zero = game.Light(
        game.Compile("zero", SunHall("\"_sun_mangle\" \"0 -60\"\n\"_sun_spread\" \"0\"\n")), "zero_lit", "");
    // A spread of 0 is the hard sun, byte for byte.
    EXPECT_EQ(FaceBytesOf(hard), FaceBytesOf(zero));

    const float lit = FloorLights(hard, 600, 256, 600, 256)[0];
    const float shadow = FloorLights(hard, 288, 384, 288, 384)[0];
    ASSERT_GT(lit, 100);
    ASSERT_LT(shadow, 10);

    int last_short = -1, last_tall = -1;
    for (const char* spread : {"0", "4", "12"}) {
        SCOPED_TRACE(spread);
        const std::string keys = std::string("\"_sun_mangle\" \"0 -60\"\n\"_sun_spread\" \"") + spread + "\"\n";
        const std::string level = game.Light(game.Compile("soft", SunHall(keys)), "soft_lit", "");
        const int short_width = PenumbraLuxels(level, kShortPillar, lit, shadow);
        const int tall_width = PenumbraLuxels(level, kTallPillar, lit, shadow);
        if (last_tall < 0) {
            EXPECT_EQ(tall_width, 0);
            EXPECT_EQ(short_width, 0);
        } else {
            EXPECT_GT(tall_width, last_tall);
            EXPECT_GE(short_width, last_short);
            EXPECT_GT(tall_width, short_width);
        }
        last_short = short_width;
        last_tall = tall_width;
        // Unshadowed floor gets what the hard sun gives it.
        for (const Vector& at : {Vector{600, 256, 0}, Vector{720, 64, 0}, Vector{450, 256, 0}}) {
            const float soft = FloorLights(level, at.x, at.y, at.x, at.y)[0];
            const float sharp = FloorLights(hard, at.x, at.y, at.x, at.y)[0];
            EXPECT_NEAR(soft, sharp, 0.01f * sharp) << at.x << " " << at.y;
        }
    }
    EXPECT_GT(last_short, 0);
}

TEST(SoftSun, SameLightAtEveryThreadCount) {
    Game game;
    const std::string level =
        game.Compile("hall", SunHall("\"_sun_mangle\" \"20 -55\"\n\"_sun_spread\" \"9\"\n"));
    const std::string one = game.Light(level, "one", "-threads 1 -sunsamples 12 -occlusion -samples 2");
    const std::string four = game.Light(level, "four", "-threads 4 -sunsamples 12 -occlusion -samples 2");
    EXPECT_EQ(FaceBytesOf(one), FaceBytesOf(four));
}

// ---- Ambient occlusion ---------------------------------------------------------

// A closed room 512 square and 256 high, lit by one light high in the middle;
// the middle of the floor is farther than 128 from every wall and the ceiling.
std::string OcclusionRoom(const std::string& world_keys, const std::string& light_keys) {
    const Vector lo{0, 0, 0}, hi{512, 512, 256};
    return WorldText(RoomBrushes(lo, hi, -1, kWall), world_keys) +
           PointEntity("light", {256, 256, 200}, "\"light\" \"600\"\n" + light_keys);
}

TEST(Occlusion, DarkensCornersOnlyAndNeverBrightens) {
    Game game;
    const std::string room = game.Compile("room", OcclusionRoom("", ""));
    const std::string plain = game.Light(room, "plain", "-ambienta 20");
    const std::string occluded = game.Light(room, "occluded", "-ambienta 20 -occlusion");

    const auto before = FaceBytesOf(plain), after = FaceBytesOf(occluded);
    ASSERT_EQ(before.size(), after.size());
    for (const auto& [face, bytes] : before) {
        ASSERT_EQ(bytes.size(), after.at(face).size());
        for (size_t k = 0; k < bytes.size(); k++)
            ASSERT_LE(after.at(face)[k], bytes[k]) << "face " << face << " byte " << k;
    }

    // Along the foot of the -x wall, away from the room's corners.
    const std::vector<float> foot_before = FloorLights(plain, 0, 96, 0, 416);
    const std::vector<float> foot_after = FloorLights(occluded, 0, 96, 0, 416);
    for (size_t k = 0; k < foot_before.size(); k++) {
        ASSERT_GT(foot_before[k], 20);
        EXPECT_LE(foot_after[k], 0.8f * foot_before[k]) << "luxel " << k;
    }
    // The open middle of the floor loses nothing.
    EXPECT_EQ(FloorLights(plain, 144, 144, 368, 368), FloorLights(occluded, 144, 144, 368, 368));
}

TEST(Occlusion, KeysThatLeaveTheLevelAsItIs) {
    struct Case {
        const char* name;
        std::string world_keys, light_keys, options;
        std::string reference_options;  // the run it must equal
    };
    const Case cases[] = {
        {"exempt light", "", "\"_occlusion\" \"-1\"\n", "-occlusion", ""},
        {"depth 0", "\"_occlusion_depth\" \"0\"\n", "", "-ambienta 20 -occlusion", "-ambienta 20"},
        {"gain 0", "\"_occlusion_gain\" \"0\"\n", "", "-occlusion", ""},
        {"worldspawn turns it on", "\"_occlusion\" \"1\"\n", "", "-ambienta 20", "-ambienta 20 -occlusion"},
    };
    Game game;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string room = game.Compile("room", OcclusionRoom(c.world_keys, c.light_keys));
        const std::string reference = game.Light(room, "reference", c.reference_options);
        const std::string lit = game.Light(room, "lit", c.options);
        EXPECT_EQ(FaceBytesOf(reference), FaceBytesOf(lit));
    }
    // A deeper reach and a stronger gain darken more.
    const std::string room = game.Compile("room", OcclusionRoom("", ""));
    const std::string room_deep =
        game.Compile("deep", OcclusionRoom("\"_occlusion_depth\" \"256\"\n\"_occlusion_gain\" \"2\"\n", ""));
    const std::vector<float> normal = FloorLights(game.Light(room, "a", "-occlusion"), 32, 32, 480, 480);
    const std::vector<float> deep = FloorLights(game.Light(room_deep, "b", "-occlusion"), 32, 32, 480, 480);
    double sum_normal = 0, sum_deep = 0;
    for (size_t k = 0; k < normal.size(); k++) {
        sum_normal += normal[k];
        sum_deep += deep[k];
    }
    EXPECT_LT(sum_deep, 0.9 * sum_normal);
}

TEST(Occlusion, ALowSkyIsNoCoverButALowCeilingIs) {
    // Rooms 512 square and 64 high: every ray straight up meets the ceiling.
    const Vector lo{0, 0, 0}, hi{512, 512, 64};
    const std::string light = PointEntity("light", {256, 256, 48}, "\"light\" \"300\"\n");
    Game game;
    const std::string sky = game.Compile("sky", WorldText(SkyRoom(lo, hi, {})) + light);
    const std::string roof = game.Compile("roof", WorldText(RoomBrushes(lo, hi, -1, kWall)) + light);
    // Scaled down so no luxel is held at the maximum, where a loss would not show.
    const std::vector<float> sky_plain = FloorLights(game.Light(sky, "sky_plain", "-scale 0.3"), 192, 192, 320, 320);
    EXPECT_LT(*std::max_element(sky_plain.begin(), sky_plain.end()), 150);
    EXPECT_EQ(sky_plain, FloorLights(game.Light(sky, "sky_occluded", "-scale 0.3 -occlusion"), 192, 192, 320, 320));
    const std::vector<float> open = FloorLights(game.Light(roof, "roof_plain", ""), 192, 192, 320, 320);
    const std::vector<float> covered = FloorLights(game.Light(roof, "roof_occluded", "-occlusion"), 192, 192, 320, 320);
    for (size_t k = 0; k < open.size(); k++)
        EXPECT_LT(covered[k], 0.9f * open[k]) << "luxel " << k;
}

// ---- Supersampling -------------------------------------------------------------

TEST(Supersampling, FourByFourIsCloserToTheReferenceThanOnePoint) {
    Game game;
    // A hard sun at an angle to the grid over odd-sized pillars: shadow edges
    // cross the luxels everywhere.
    const std::string level = game.Compile(
        "edges", WorldText(SkyRoom(kHallLo, kHallHi,
                                   {{{203, 117, 0}, {227, 141, 150}}, {{397, 301, 0}, {409, 333, 96}},
                                    {{541, 77, 0}, {551, 89, 200}}}),
                           "\"_sun_light\" \"200\"\n\"_sun_mangle\" \"33 -50\"\n") +
                     PointEntity("info_player_start", {600, 400, 64}));
    const std::vector<float> reference = FloorLights(game.Light(level, "s8", "-samples 8"), 0, 0, 768, 512);
    double error[2] = {0, 0};
    const char* options[2] = {"-samples 1", "-samples 4"};
    for (int k = 0; k < 2; k++) {
        const std::vector<float> lights = FloorLights(game.Light(level, "s", options[k]), 0, 0, 768, 512);
        ASSERT_EQ(lights.size(), reference.size());
        for (size_t j = 0; j < lights.size(); j++)
            error[k] += std::fabs(lights[j] - reference[j]);
    }
    EXPECT_GT(error[0], 0);
    EXPECT_LT(error[1], 0.5 * error[0]) << error[0] << " " << error[1];
}

TEST(Supersampling, WithExtraTheyMultiplyAndOneSampleIsTheDefault) {
    Game game;
    const std::string level = game.Compile(
        "hall", WorldText(SkyRoom(kHallLo, kHallHi, {kTallPillar}), "\"_sun_light\" \"200\"\n\"_sun_mangle\" \"33 -50\"\n") +
                    PointEntity("info_player_start", {600, 400, 64}));
    EXPECT_EQ(FaceBytesOf(game.Light(level, "a", "-samples 1 -extra")), FaceBytesOf(game.Light(level, "b", "-extra")));
    // Both together still light open floor as one point does.
    const float open = FloorLights(game.Light(level, "c", "-samples 2 -extra"), 600, 160, 600, 160)[0];
    const float one = FloorLights(game.Light(level, "d", ""), 600, 160, 600, 160)[0];
    EXPECT_NEAR(open, one, 1.5f);
}

}  // namespace
