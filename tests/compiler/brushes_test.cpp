// tests/compiler/brushes_test.cpp
#include "compiler/brushes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/core.h"
#include "common/tokenizer.h"
#include "common/winding.h"
#include "compiler/mapfile.h"
#include "compiler/planes.h"
#include "compiler/settings.h"
#include "tests/support/maptext.h"

namespace {

// What follows a side's points: the texture, its parameters, then extra.
std::string SideTail(const std::string& texture, const std::string& params, const std::string& extra) {
    // Each part is joined with a single space. The fields of extra follow the five params in the
    // order contents, flags, value, so a later number can't be given without the earlier ones.
    std::string tail = texture + " " + params;
    // With no extra the line ends right after the scales, which is itself a tested input: a brush
    // whose sides give no contents.
    if (!extra.empty())
        tail += " " + extra;
    return tail + "\n";
}

// One classic side line; extra is what follows the scales.
std::string SideLine(const Vector& p0, const Vector& p1, const Vector& p2, const std::string& texture,
                     const std::string& params = "0 0 0 1 1", const std::string& extra = "") {
    return MapPoint(p0) + MapPoint(p1) + MapPoint(p2) + SideTail(texture, params, extra);
}

// The side of a box facing +axis (sign 1) or -axis (sign -1), its points ordered so
// the normal points out of the box.
std::string AxialSide(int axis, int sign, const Vector& mins, const Vector& maxs, const std::string& texture,
                      const std::string& extra = "", const std::string& params = "0 0 0 1 1") {
    return AxialSidePoints(axis, sign, mins, maxs) + SideTail(texture, params, extra);
}

// A box brush with its sides in the order +Z, -Z, +X, -X, +Y, -Y, each side's
// texture named after its direction.
std::string BoxText(const Vector& mins, const Vector& maxs, const std::string& extra = "",
                     const std::string& prefix = "box/") {
    std::string text = "{\n";
    // The sides are written in neither the axis nor the sign order of the loaded brush, so a
    // loader that kept file order would fail the cube test.
    text += AxialSide(2, 1, mins, maxs, prefix + "pz", extra);
    text += AxialSide(2, -1, mins, maxs, prefix + "nz", extra);
    text += AxialSide(0, 1, mins, maxs, prefix + "px", extra);
    text += AxialSide(0, -1, mins, maxs, prefix + "nx", extra);
    text += AxialSide(1, 1, mins, maxs, prefix + "py", extra);
    text += AxialSide(1, -1, mins, maxs, prefix + "ny", extra);
    return text + "}\n";
}

// The corner of the cube 0..64 cut off by x + y + z = 64.
std::string CornerWedge() {
    // The three faces through the origin look towards -X, -Y and -Z. The fourth runs through
    // (64,0,0), (0,64,0) and (0,0,64), which leaves +X, +Y and +Z without a side and forces
    // bevels.
    std::string text = "{\n";
    text += SideLine({0, 0, 64}, {0, 0, 0}, {0, 64, 0}, "wedge/nx");
    text += SideLine({64, 0, 0}, {0, 0, 0}, {0, 0, 64}, "wedge/ny");
    text += SideLine({0, 64, 0}, {0, 0, 0}, {64, 0, 0}, "wedge/nz");
    text += SideLine({0, 64, 0}, {64, 0, 0}, {0, 0, 64}, "wedge/slope");
    return text + "}\n";
}

std::string map_text;  // kept alive while the tokenizer reads it

// Loads text as a whole map. It doesn't clear the tables itself, so a test that loads twice calls
// SetUp in between.
void LoadMap(const std::string& text) {
    // Callers often pass a temporary string. The copy has to outlive this call's argument, because
    // the tokenizer works on the characters directly.
    map_text = text;
    LoadMapFileFromText("brushes.map", map_text.data(), static_cast<int>(map_text.size()));
}

// What loading prints apart from the loader's own summary line.
std::string LoadMapOutput(const std::string& text) {
    // Capturing has to start before the load and end after it. The output is taken even where a
    // test ignores it, which keeps expected warnings out of the test log.
    testing::internal::CaptureStdout();
    LoadMap(text);
    return testing::internal::GetCapturedStdout();
}

// Reads one brush for a fresh world entity, with the tables as the test left them.
void ParseOneBrush(const std::string& text) {
    map_text = text;
    ScriptFromMemory(map_text.data(), static_cast<int>(map_text.size()), "one.map");
    // Entity numbering restarts, but the brush and side counters are left alone, so a test can set
    // them near their limits first.
    num_entities = 0;
    Entity* world = AllocEntity();
    // Consumes the opening brace of the brush text, since ParseMapBrush expects to start right
    // behind it.
    NextToken(true);
    ParseMapBrush(world);
}

// Compares each component within 1e-5, enough to let a rounded constant such as 0.57735 stand for
// 1/sqrt(3).
bool NormalIs(int planenum, const Vector& n) {
    const Vector& p = map_planes[planenum].normal;
    return std::fabs(p.x - n.x) < 1e-5f && std::fabs(p.y - n.y) < 1e-5f && std::fabs(p.z - n.z) < 1e-5f;
}

// The compiler keeps its tables and settings in globals, so what one test loads or switches on
// would leak into the next without this fixture.
class Brushes : public testing::Test {
protected:
    // Tests also call this directly between cases. Settings for a case must be made after the
    // call, because it puts them back to their defaults.
    void SetUp() override {
        ResetPlanes();
        ResetTextures();
        ResetMapBrushes();
        ResetTokenizer();
        // A map can set this through its "mapversion" key, and the value decides how side lines
        // are read, so it must not survive into the next load.
        mapversion = 0;
        verbose = verbosebrushes = false;
        nodetail = nowater = fulldetail = false;
        origfix = true;
        // These limits are what the bounds test steps over, with a box reaching x = 16448.
        max_bound = 16384;
        min_bound = -16384;
        gamedir[0] = 0;
        qdir[0] = 0;
    }
};

// A box already has a side in each axial direction, so the loader has to sort its sides but add
// none.
TEST_F(Brushes, CubeSidesAreReorderedAxiallyWithoutBevels) {
    LoadMap(WorldText(BoxText({-16, -32, 0}, {48, 32, 64})));
    ASSERT_EQ(nummapbrushes, 1);
    const MapBrush& b = map_brushes[0];
    ASSERT_EQ(b.numsides, 6);
    EXPECT_EQ(c_boxbevels, 0);
    EXPECT_EQ(c_edgebevels, 0);
    // The sorted order is by axis, negative side first. The first side in the file, +Z, therefore
    // ends up at index 5.
    const char* names[6] = {"box/nx", "box/px", "box/ny", "box/py", "box/nz", "box/pz"};
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        Vector n{0, 0, 0};
        // i / 2 is the axis and an odd i is the positive side: i = 3 gives axis 1 and +1, so +Y.
        n[i / 2] = i % 2 ? 1.0f : -1.0f;
        EXPECT_TRUE(NormalIs(b.sides[i].planenum, n));
        EXPECT_FALSE(b.sides[i].bevel);
        EXPECT_TRUE(b.sides[i].visible);
        // An assertion rather than an expectation, because the next line reads through the
        // pointer.
        ASSERT_NE(b.sides[i].winding, nullptr);
        EXPECT_EQ(b.sides[i].winding->numpoints, 4);
        // The side textures travel with their sides.
        EXPECT_STREQ(side_textures[b.sides - map_brush_sides + i].name, names[i]);
        // Reaches the same name through the side's texinfo index, which shows that texinfos were
        // matched to sides after the sorting.
        EXPECT_STREQ(level_texinfo[b.sides[i].texinfo].texture, names[i]);
    }
    EXPECT_TRUE(VectorEqual(b.mins, Vector{-16, -32, 0}));
    EXPECT_TRUE(VectorEqual(b.maxs, Vector{48, 32, 64}));
    // The sides carry no contents numbers, and such a brush counts as solid.
    EXPECT_EQ(b.contents, CONTENTS_SOLID);
    EXPECT_EQ(entities[0].num_brushes, 1);
}

TEST_F(Brushes, CornerWedgeGetsAxialAndEdgeBevels) {
    LoadMap(WorldText(CornerWedge()));
    ASSERT_EQ(nummapbrushes, 1);
    const MapBrush& b = map_brushes[0];
    EXPECT_EQ(c_boxbevels, 3);
    EXPECT_EQ(c_edgebevels, 3);
    // Four sides from the file, three axial bevels and three edge bevels make 10. The loops below
    // index up to 9, so a wrong count stops the test here.
    ASSERT_EQ(b.numsides, 10);
    // The missing +X, +Y and +Z sides are bevels at the brush's maxs.
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        Vector n{0, 0, 0};
        n[i / 2] = i % 2 ? 1.0f : -1.0f;
        EXPECT_TRUE(NormalIs(b.sides[i].planenum, n));
        // The even slots, facing -X, -Y and -Z, come from the file, while the odd ones had to be
        // added.
        EXPECT_EQ(b.sides[i].bevel, i % 2 == 1);
        if (b.sides[i].bevel) {
            EXPECT_NEAR(map_planes[b.sides[i].planenum].dist, 64, 1e-3);
            // A bevel has no visible face and so no winding. Its texinfo and contents are taken
            // over from the first side.
            EXPECT_EQ(b.sides[i].winding, nullptr);
            EXPECT_EQ(b.sides[i].texinfo, b.sides[0].texinfo);
            EXPECT_EQ(b.sides[i].contents, b.sides[0].contents);
        }
    }
    // The first six slots belong to the axial directions, so the slope comes right after them at
    // index 6.
    EXPECT_TRUE(NormalIs(b.sides[6].planenum, {0.57735f, 0.57735f, 0.57735f}));
    // One edge bevel along each sloped edge, each leaning on the edge without cutting.
    float h = std::sqrt(0.5f);
    // The slope's edge from (64,0,0) to (0,64,0) gives the bevel (h, h, 0), at distance 64 * h,
    // about 45.25. The other two edges give the same with the axes exchanged.
    std::vector<Vector> expected = {{h, h, 0}, {h, 0, h}, {0, h, h}};
    for (const Vector& n : expected) {
        SCOPED_TRACE(testing::Message() << n.x << " " << n.y << " " << n.z);
        int found = 0;
        // Looks through all three slots, so the test doesn't depend on the order in which the
        // edges are visited.
        for (int i = 7; i < 10; i++)
            if (NormalIs(b.sides[i].planenum, n)) {
                found++;
                EXPECT_TRUE(b.sides[i].bevel);
                // The slope's winding points carry the clipping's rounding.
                EXPECT_NEAR(map_planes[b.sides[i].planenum].dist, 64 * h, 0.01);
            }
        // Exactly one match per normal: a count of 0 means an edge was missed, and 2 means the
        // same plane was added twice.
        EXPECT_EQ(found, 1);
    }
}

TEST_F(Brushes, ContentsRulesRunInOrder) {
    // The two contents values are separate because the brush's value is worked out further than
    // the side's. side_flags is the surface value after the rules have changed it.
    struct Case { const char* what; std::string extra; bool fulldetail; int side_contents; int side_flags;
                  int brush_contents; };
    // The last two rows differ in one flag: 134217728 (0x8000000) with flag 512 stays as it is,
    // but with flags 0 it gains the solid bit and becomes 0x8000001. In the translucent row the
    // side keeps that solid bit while the brush has 2 in its place.
    const Case kCases[] = {
        {"no contents is solid", "", false, 1, 0, 1},
        {"water given on the line", "8 0 0", false, 8, 0, 8},
        {"variant liquid loses its lightmap", "1024 0 0", false, 0x8000400, 0x4000000, 0x18000400},
        {"translucent surface is a detail window", "1 16 0", false, 0x8000001, 16, 0x18000002},
        {"fulldetail keeps it structural", "1 32 0", true, 1, 32, 0x10000002},
        {"clip is detail", "65536 0 0", false, 0x8010000, 0, 0x8010000},
        {"hint keeps only detail", "1 256 0", false, 0, 256, 0},
        {"skip keeps only detail", "134217728 512 0", false, 0x8000000, 512, 0x8000000},
        {"detail alone is made solid", "134217728 0 0", false, 0x8000001, 0, 0x8000001},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Has to follow SetUp, which clears it.
        fulldetail = c.fulldetail;
        LoadMapOutput(WorldText(BoxText({0, 0, 0}, {64, 64, 64}, c.extra)));
        ASSERT_EQ(nummapbrushes, 1);
        const MapBrush& b = map_brushes[0];
        // Checking one side is enough to tell the rule's result, as all six are written with the
        // same numbers.
        EXPECT_EQ(b.sides[0].contents, c.side_contents);
        EXPECT_EQ(b.sides[0].surf, c.side_flags);
        EXPECT_EQ(b.contents, c.brush_contents);
    }
}

// Clip brushes are counted and keep their sides, but each side's texinfo index becomes -1, which
// is no index into level_texinfo.
TEST_F(Brushes, ClipBrushesLoseTheirTexinfos) {
    LoadMapOutput(WorldText(BoxText({0, 0, 0}, {64, 64, 64}, "131072 0 0")));
    ASSERT_EQ(nummapbrushes, 1);
    EXPECT_EQ(c_clipbrushes, 1);
    for (int i = 0; i < map_brushes[0].numsides; i++)
        EXPECT_EQ(map_brushes[0].sides[i].texinfo, -1);
}

TEST_F(Brushes, SettingsDropDetailAndWaterBrushes) {
    // The first box isn't marked detail in its contents. Its surface flag 16 makes it detail, so
    // the setting must be applied after the contents rules have run.
    nodetail = true;
    LoadMapOutput(WorldText(BoxText({0, 0, 0}, {64, 64, 64}, "1 16 0") + BoxText({0, 0, 64}, {64, 64, 128})));
    EXPECT_EQ(nummapbrushes, 1);
    // The dropped brush uses up neither a table slot nor a number: the second box is brush 0,
    // recognised by its bottom at z = 64.
    EXPECT_EQ(map_brushes[0].brushnum, 0);
    EXPECT_EQ(map_brushes[0].mins.z, 64);
    // Clears the first half's brush and turns nodetail off again, so the water brush is tested
    // under nowater alone.
    SetUp();
    nowater = true;
    LoadMapOutput(WorldText(BoxText({0, 0, 0}, {64, 64, 64}, "16 0 0")));
    EXPECT_EQ(nummapbrushes, 0);
    // The entity's own count must stay in step with the table's.
    EXPECT_EQ(entities[0].num_brushes, 0);
}

TEST_F(Brushes, DuplicateAndMirroredPlanesAreDropped) {
    Vector mins{0, 0, 0}, maxs{64, 64, 64};
    std::string brush = BoxText(mins, maxs);
    // The top again, 0.004 higher: the same plane after snapping.
    std::string dup = SideLine({64, 0, 64.004f}, {0, 0, 64.004f}, {0, 64, 64.004f}, "box/again");
    // The top facing down.
    std::string mirror = SideLine({0, 64, 64}, {0, 0, 64}, {64, 0, 64}, "box/mirror");
    // The brush text ends in "}\n", so two characters before the end is just inside the closing
    // brace, and the extra sides become the seventh and eighth.
    brush.insert(brush.size() - 2, dup + mirror);
    std::string out = LoadMapOutput(WorldText(brush));
    EXPECT_NE(out.find("Entity 0, Brush 0: duplicate plane\n  Brush: Line 3, file brushes.map\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Entity 0, Brush 0: mirrored plane\n  Brush: Line 3, file brushes.map\n"), std::string::npos);
    ASSERT_EQ(nummapbrushes, 1);
    EXPECT_EQ(map_brushes[0].numsides, 6);
    // The global counter is checked too, since a dropped side left in the shared table would shift
    // the sides of later brushes.
    EXPECT_EQ(num_map_brush_sides, 6);
}

TEST_F(Brushes, MixedFaceContentsKeepTheFirstSides) {
    // Contents 8 goes on the first side in the file. The five others give none and come out solid,
    // which makes the mismatch.
    std::string brush = "{\n" + AxialSide(2, 1, {0, 0, 0}, {64, 64, 64}, "box/a", "8 0 0");
    for (int axis = 0; axis < 3; axis++)
        for (int sign = -1; sign <= 1; sign += 2)
            if (!(axis == 2 && sign == 1))
                brush += AxialSide(axis, sign, {0, 0, 0}, {64, 64, 64}, "box/b");
    std::string out = LoadMapOutput(WorldText(brush + "}\n"));
    EXPECT_NE(out.find("Entity 0, Brush 0: mixed face contents\n  Brush: Line 3, file brushes.map\n"),
              std::string::npos);
    // "First" means first in the file: +Z is the last side after sorting, yet its contents win.
    EXPECT_EQ(map_brushes[0].contents, 8);
}

TEST_F(Brushes, SmoothedGroupsGetAValuePerEntity) {
    struct Case { std::string keys; int value; bool terrain; };
    // Terrain, gensurf and phongshading each give a group the value 778, but terrain alone also
    // marks the brush. The last row shows that the key has no effect on a class other than
    // func_group.
    const Case kCases[] = {
        {"\"classname\" \"func_group\"\n\"terrain\" \"1\"\n", 778, true},
        {"\"classname\" \"func_group\"\n\"gensurf\" \"1\"\n", 778, false},
        {"\"classname\" \"func_group\"\n\"phongshading\" \"1\"\n", 778, false},
        {"\"classname\" \"func_group\"\n", 0, false},
        {"\"classname\" \"func_wall\"\n\"terrain\" \"1\"\n", 0, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.keys);
        // Starting afresh makes the group the second entity in each case, so the same value can be
        // expected throughout.
        SetUp();
        // The +X side brings its own value, 50, and the -X side is caulk. Neither may take the
        // group's value.
        std::string brush = "{\n" + AxialSide(0, 1, {0, 0, 0}, {64, 64, 64}, "ground/light", "1 1 50") +
                            AxialSide(0, -1, {0, 0, 0}, {64, 64, 64}, "common/caulk");
        for (int axis = 1; axis < 3; axis++)
            for (int sign = -1; sign <= 1; sign += 2)
                brush += AxialSide(axis, sign, {0, 0, 0}, {64, 64, 64}, "ground/grass");
        brush += "}\n";
        // An empty world comes first, so that the group isn't entity 0.
        LoadMapOutput(WorldText("") + "{\n" + c.keys + brush + "}\n");
        ASSERT_EQ(nummapbrushes, 1);
        const MapBrush& b = map_brushes[0];
        EXPECT_EQ(b.terrain, c.terrain ? 1 : 0);
        // Sides in axial order: -X caulk, +X light, then grass.
        EXPECT_EQ(side_textures[1].value, 50);
        EXPECT_EQ(side_textures[0].value, 0);
        for (int i = 2; i < 6; i++)
            EXPECT_EQ(level_texinfo[b.sides[i].texinfo].value, c.value);
        // Terrain walls are projected from above.
        const LevelTexinfo& wall = level_texinfo[b.sides[2].texinfo];
        // Side 2 is the -Y wall. Seen from above, its second texture axis runs along -Y; projected
        // as an ordinary wall, it runs down -Z.
        if (c.terrain) {
            EXPECT_EQ(wall.vecs[1][1], -1);
        } else {
            EXPECT_EQ(wall.vecs[1][2], -1);
        }
    }
}

TEST_F(Brushes, SurfaceColourComesFromTheGroupOrTheSide) {
    // The three numbers after contents, flags and value are the side's own colour, here 4 5 6.
    std::string brush = "{\n" + AxialSide(2, 1, {0, 0, 0}, {64, 64, 64}, "box/top", "1 0 0 4 5 6");
    for (int axis = 0; axis < 3; axis++)
        for (int sign = -1; sign <= 1; sign += 2)
            if (!(axis == 2 && sign == 1))
                brush += AxialSide(axis, sign, {0, 0, 0}, {64, 64, 64}, "box/side");
    brush += "}\n";
    struct Case { const char* colour; Vector expected; };
    // Components are clamped to 0..255, so 300 becomes 255 and -5 becomes 0. Components left out,
    // as after "17", are 0.
    const Case kCases[] = {{"300 -5 12", {255, 0, 12}}, {"17", {17, 0, 0}}, {"7", {0, 0, 0}}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.colour);
        SetUp();
        LoadMapOutput(WorldText("") + "{\n\"classname\" \"func_group\"\n\"surfcolor\" \"" + c.colour + "\"\n" + brush +
                      "}\n");
        const MapBrush& b = map_brushes[0];
        // Colours are stored per texinfo, not per side. Side 0 faces -X and has no colour of its
        // own, so it shows the group's.
        const Vector& side = level_surface_colors[b.sides[0].texinfo];
        EXPECT_TRUE(VectorEqual(side, c.expected)) << side.x << " " << side.y << " " << side.z;
        // Side 5 is the +Z side, whose own colour takes precedence over the group's.
        const Vector& top = level_surface_colors[b.sides[5].texinfo];
        EXPECT_TRUE(VectorEqual(top, Vector{4, 5, 6}));
    }
}

TEST_F(Brushes, BracketedSidesCarryTheirAxes) {
    std::string brush = "{\n";
    for (int axis = 0; axis < 3; axis++)
        for (int sign = -1; sign <= 1; sign += 2)
            brush += AxialSide(axis, sign, {0, 0, 0}, {64, 64, 64}, "box/b", "", "[ 1 0 0 16 ] [ 0 -1 0 8 ] 45 2 4");
    // The key selects the bracketed form of side lines, in which each side spells out its two
    // texture axes.
    LoadMapOutput(WorldText(brush + "}\n", "\"mapversion\" \"220\"\n"));
    ASSERT_EQ(nummapbrushes, 1);
    const LevelTexinfo& tx = level_texinfo[map_brushes[0].sides[0].texinfo];
    // Each axis is divided by its scale, 1 / 2 = 0.5 and -1 / 4 = -0.25, while the offsets 16 and
    // 8 stay undivided. The rotation of 45 leaves no trace, as the axes are already given.
    float expected[2][4] = {{0.5f, 0, 0, 16}, {0, -0.25f, 0, 8}};
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 4; j++)
            EXPECT_EQ(tx.vecs[i][j], expected[i][j]);
    // All six sides have the same texture and axes, so they share one entry instead of adding six.
    EXPECT_EQ(num_level_texinfo, 1);
}

TEST_F(Brushes, CommentsAfterASideDiffer) {
    // A ";" comment ends the line quietly.
    std::string brush = "{\n";
    for (int axis = 0; axis < 3; axis++)
        for (int sign = -1; sign <= 1; sign += 2)
            brush += AxialSide(axis, sign, {0, 0, 0}, {64, 64, 64}, "box/b", "; note");
    LoadMapOutput(WorldText(brush + "}\n"));
    // Reading resumes at the next side, unlike after a "//" comment in the same place, which is a
    // fatal error in the table of malformed brushes below.
    EXPECT_EQ(nummapbrushes, 1);
}

TEST_F(Brushes, BoundsMessagesNameTheBrush) {
    // The box starts inside the limit of 16384 and ends 64 units beyond it.
    std::string out = LoadMapOutput(WorldText(BoxText({16000, 0, 0}, {16448, 64, 64})));
    EXPECT_NE(out.find("entity 0, brush 0: bounds out of range\n  Brush: Line 3, file brushes.map\n"
                       "  Bounds: 16000 "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" -> 16448 64 64\n"), std::string::npos);
    // The message is a warning: the brush is still added.
    EXPECT_EQ(nummapbrushes, 1);

    // Two half-spaces that never meet leave no winding at all.
    SetUp();
    // The first side keeps what lies below z = 0 and the second what lies above z = 64, so
    // clipping each against the other leaves nothing.
    std::string empty = "{\n" + AxialSide(2, 1, {0, 0, 0}, {64, 64, 0}, "box/a") +
                        AxialSide(2, -1, {0, 0, 64}, {64, 64, 64}, "box/b") + "}\n";
    out = LoadMapOutput(WorldText(BoxText({0, 0, 0}, {64, 64, 64}) + empty));
    EXPECT_NE(out.find("entity 0, brush 1: no visible sides on brush\n  Brush: Line 11, file brushes.map\n"
                       "  Bounds: 999999 999999 999999 -> -999999 -999999 -999999\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(nummapbrushes, 2);
    // The world's bounds leave it out.
    EXPECT_TRUE(VectorEqual(map_mins, Vector{0, 0, 0}));
    // The inverted bounds would push the world out to 999999 in every direction if they were added
    // as they are. The normal box alone decides the result.
    EXPECT_TRUE(VectorEqual(map_maxs, Vector{64, 64, 64}));
}

TEST_F(Brushes, VerboseBrushesListsEveryBrush) {
    // Both boxes are sound, so their lines in the output come from this setting and not from a
    // warning.
    verbosebrushes = true;
    std::string out = LoadMapOutput(WorldText(BoxText({0, 0, 0}, {64, 64, 64}) + BoxText({0, 0, 64}, {64, 64, 128})));
    EXPECT_NE(out.find("enitity 0, brush  0\n"), std::string::npos);
    EXPECT_NE(out.find("enitity 0, brush  1\n"), std::string::npos);
}

using BrushesDeathTest = Brushes;

// message is a regular expression, which is why literal parentheses and brackets in the table are
// escaped. It needs to match only part of the output.
struct FatalCase { const char* what; std::string map; const char* message; };

TEST_F(BrushesDeathTest, MalformedBrushesStopWithTheirMessages) {
    Vector o{0, 0, 0}, m{64, 64, 64};
    // A box without its top. A case can add its own sixth side, so that the fault under test is
    // the last thing read.
    std::string five = AxialSide(0, -1, o, m, "a") + AxialSide(0, 1, o, m, "a") + AxialSide(1, -1, o, m, "a") +
                       AxialSide(1, 1, o, m, "a") + AxialSide(2, -1, o, m, "a");
    const FatalCase kCases[] = {
        {"collinear points", WorldText(BoxText(o, m) + "{\n" + five + "( 0 0 0 ) ( 1 1 1 ) ( 2 2 2 ) a 0 0 0 1 1\n}\n"),
         "FloatPlane: bad normal\n  Plane Points: \\( 0 0 0 \\) \\( 1 1 1 \\) \\(2 2 2 \\)\n"
         "  Brush: Line 11, file brushes.map\n"},
        {"missing parenthesis", WorldText("{\n( 0 0 0 ) ( 1 0 0 ( 0 1 0 ) a 0 0 0 1 1\n}\n"),
         "parsing brush\n  Brush: Line 3, file brushes.map"},
        {"missing open bracket", WorldText("{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) a 1 0 0 0 ] [ 0 1 0 0 ] 0 1 1\n}\n",
                                       "\"mapversion\" \"220\"\n"),
         "Missing '\\[' in textureDef"},
        {"missing close bracket", WorldText("{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) a [ 1 0 0 0 [ 0 1 0 0 ] 0 1 1\n}\n",
                                        "\"mapversion\" \"220\"\n"),
         "Missing '\\]' in textureDef"},
        {"line comment after the side", WorldText("{\n" + five + AxialSide(2, 1, o, m, "a", "// note") + "}\n"),
         "Line 8 is incomplete\n"},
        {"side line ends early", WorldText("{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) a 0 0\n}\n"), "Line 3 is incomplete\n"},
        {"origin brush in the world", WorldText(BoxText(o, m, "16777216 0 0")),
         "Entity 0, Brush 0: origin brushes not allowed in world\n  Brush: Line 3, file brushes.map"},
        {"brush without sides", WorldText(BoxText(o, m) + "{\n}\n"),
         "Entity 0, Brush 1: brush has no sides\n  Brush: Line 11, file brushes.map"},
    };
    for (const FatalCase& c : kCases) {
        SCOPED_TRACE(c.what);
        // A death test matches against stderr, so dup2 points stdout there first. The load runs in
        // a child process: its exit doesn't end the test, and the parent's tables stay untouched,
        // so the cases need no SetUp between them. The extra parentheses keep the comma expression
        // one macro argument.
        EXPECT_EXIT((dup2(2, 1), LoadMap(c.map)), testing::ExitedWithCode(1), c.message);
    }
}

TEST_F(BrushesDeathTest, BrushTableHasALimit) {
    // The counter is set directly instead of loading that many brushes. ParseOneBrush leaves it as
    // it is, so the next brush meets the full table.
    nummapbrushes = MAX_MAP_BRUSHES;
    EXPECT_EXIT((dup2(2, 1), ParseOneBrush(BoxText({0, 0, 0}, {64, 64, 64}))), testing::ExitedWithCode(1),
                "nummapbrushes == MAX_MAP_BRUSHES");
}

TEST_F(BrushesDeathTest, SideTableHasALimitForSidesAndBevels) {
    // Five slots are left for a box of six sides, so the limit is hit while the sides themselves
    // are being read.
    num_map_brush_sides = MAX_MAP_BRUSHSIDES - 5;
    EXPECT_EXIT((dup2(2, 1), ParseOneBrush(BoxText({0, 0, 0}, {64, 64, 64}))), testing::ExitedWithCode(1),
                "MAX_MAP_BRUSHSIDES");
    // The wedge's four sides fit; its first bevel does not.
    num_map_brush_sides = MAX_MAP_BRUSHSIDES - 4;
    // Defining the lambda runs nothing. The redirect and the parse happen inside EXPECT_EXIT, and
    // so in the child process.
    auto wedge = [] {
        dup2(2, 1);
        ParseOneBrush(CornerWedge());
    };
    EXPECT_EXIT(wedge(), testing::ExitedWithCode(1), "MAX_MAP_BRUSHSIDES");
}

}  // namespace
