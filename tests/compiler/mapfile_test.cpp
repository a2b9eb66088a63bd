// tests/compiler/mapfile_test.cpp
#include "compiler/mapfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "common/core.h"
#include "common/pak.h"
#include "common/tokenizer.h"
#include "compiler/brushes.h"
#include "compiler/planes.h"
#include "compiler/settings.h"
#include "tests/support/gamefiles.h"
#include "tests/support/maptext.h"
#include "tests/support/tempdir.h"

namespace {

// The side of a box facing +axis (sign 1) or -axis (sign -1), its points ordered so
// the normal points out of the box; params follow the texture name.
std::string AxialSide(int axis, int sign, const Vector& mins, const Vector& maxs, const std::string& texture,
                      const std::string& params) {
    return AxialSidePoints(axis, sign, mins, maxs) + texture + " " + params + "\n";
}

// Sides in the order -X, +X, -Y, +Y, -Z, +Z, which the loader keeps.
std::string Box(const Vector& mins, const Vector& maxs, const std::string& texture = "base/wall",
                const std::string& params = "0 0 0 1 1") {
    std::string text = "{\n";
    // Side i of the result is 2 * axis, plus 1 for the positive direction, so the tests can index
    // sides directly: sides[1] faces +X and sides[5] (axis 2, sign 1) faces +Z. Each box takes
    // eight lines of text, which matters where a test expects a line number.
    for (int axis = 0; axis < 3; axis++)
        for (int sign = -1; sign <= 1; sign += 2)
            text += AxialSide(axis, sign, mins, maxs, texture, params);
    return text + "}\n";
}

// Keys and brushes are pasted in as they are, so each piece must end with its own newline. The
// name hides the global Entity type inside this namespace, which is why a test further down has to
// write ::Entity.
std::string Entity(const std::string& keys, const std::string& brushes = "") {
    return "{\n" + keys + brushes + "}\n";
}

std::string Classname(const std::string& name) { return "\"classname\" \"" + name + "\"\n"; }

std::string map_text;  // kept alive while the tokenizer reads it

// Returns what the loader printed to stdout. The text is copied to map_text first because the
// loader gets a bare pointer and length, and a later call replaces that text. It suits loads that
// return; one that ends the process would take the captured output with it.
std::string Load(const std::string& text) {
    map_text = text;
    testing::internal::CaptureStdout();
    LoadMapFileFromText("mapfile.map", map_text.data(), static_cast<int>(map_text.size()));
    return testing::internal::GetCapturedStdout();
}

// For death tests, whose output must reach the matcher.
void LoadUncaptured(const std::string& text) {
    map_text = text;
    LoadMapFileFromText("mapfile.map", map_text.data(), static_cast<int>(map_text.size()));
}

// A literal search, unlike the death tests below, whose expected messages are regular expressions.
bool Has(const std::string& out, const std::string& piece) { return out.find(piece) != std::string::npos; }

// The loader works on global tables and settings, so each test starts by putting them back to a
// known state. Tests may then change a limit or a switch before loading without affecting the next
// test of this fixture.
class MapFile : public testing::Test {
protected:
    void SetUp() override {
        ResetPlanes();
        ResetTextures();
        ResetMapBrushes();
        ResetTokenizer();
        mapversion = 0;
        verbose = verbosebrushes = false;
        nodetail = nowater = fulldetail = false;
        origfix = true;
        // Some tests lower this limit and the coordinate bounds below, so they have to be restored
        // here and not just set once.
        MAX_MAP_ENTITIES = ENTITY_CAPACITY;
        max_bound = 16384;
        min_bound = -16384;
        gamedir[0] = 0;
        qdir[0] = 0;
    }
};

TEST_F(MapFile, MapversionChoosesTheBracketedSyntaxAndIsNotKept) {
    std::string out = Load(Entity(Classname("worldspawn") + "\"mapversion\" \"220\"\n",
                                  Box({0, 0, 0}, {64, 64, 64}, "base/wall", "[ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1")));
    EXPECT_TRUE(Has(out, "File has map format format 220.\n"));
    EXPECT_EQ(mapversion, 220);
    EXPECT_EQ(nummapbrushes, 1);
    // The key is used up by the load. The entity text rebuilt from the entities must therefore
    // hold the classname alone.
    EXPECT_STREQ(ValueOfKey(&entities[0], "mapversion"), "");
    EntitiesToText();
    EXPECT_EQ(std::string(level_entity_text), "{\n\"classname\" \"worldspawn\"\n}\n");
}

// The merge has to insert brushes in the middle of the array. The file order is world, door, three
// group brushes, wall; afterwards the world owns brushes 0 to 3, the door's brush has moved from 1
// to 4, and the wall's is 5.
TEST_F(MapFile, FuncGroupBrushesJoinTheWorld) {
    std::string text = Entity(Classname("worldspawn"), Box({0, 0, 0}, {64, 64, 64})) +
                       Entity(Classname("func_door"), Box({100, 0, 0}, {164, 64, 64})) +
                       Entity(Classname("func_group"), Box({0, 0, 100}, {64, 64, 164}) +
                                                           Box({0, 0, 200}, {64, 64, 264}) +
                                                           Box({0, 0, 300}, {64, 64, 364})) +
                       Entity(Classname("func_wall"), Box({200, 0, 0}, {264, 64, 64}));
    Load(text);
    // The counts are asserted because the checks below index both arrays by fixed numbers.
    ASSERT_EQ(num_entities, 4);
    ASSERT_EQ(nummapbrushes, 6);
    EXPECT_EQ(entities[0].first_brush, 0);
    EXPECT_EQ(entities[0].num_brushes, 4);
    EXPECT_EQ(entities[1].first_brush, 4);
    EXPECT_EQ(entities[1].num_brushes, 1);
    // The emptied group stays in the entity list, so the entities after it keep their numbers.
    EXPECT_EQ(entities[2].num_brushes, 0);
    EXPECT_STREQ(ValueOfKey(&entities[2], "classname"), "func_group");
    EXPECT_EQ(entities[3].first_brush, 5);
    EXPECT_EQ(entities[3].num_brushes, 1);
    // The group's brushes keep their own entity and brush numbers.
    for (int i = 1; i <= 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(map_brushes[i].entitynum, 2);
        // Brush numbers count from 0 within the entity, so the group's second box, at index 2 with
        // its floor at z 200, is still brush 1 of entity 2.
        EXPECT_EQ(map_brushes[i].brushnum, i - 1);
        EXPECT_EQ(map_brushes[i].mins.z, 100 * i);
    }
    EXPECT_EQ(map_brushes[4].entitynum, 1);
    EXPECT_EQ(map_brushes[4].mins.x, 100);
    EXPECT_EQ(map_brushes[5].entitynum, 3);
    // The world's bounds include the merged brushes.
    EXPECT_TRUE(VectorEqual(map_mins, Vector{0, 0, 0}));
    // The top at 364 comes from the third group box. The door and wall reach x 164 and 264 but
    // belong to other entities, so x stops at 64.
    EXPECT_TRUE(VectorEqual(map_maxs, Vector{64, 64, 364}));
}

TEST_F(MapFile, AreaPortalsAreNumberedAndMergedIntoTheWorld) {
    std::string text = Entity(Classname("worldspawn"), Box({0, 0, 0}, {64, 64, 64})) +
                       Entity(Classname("func_areaportal"), Box({64, 0, 0}, {72, 64, 64})) +
                       Entity(Classname("func_areaportal"), Box({128, 0, 0}, {136, 64, 64}));
    Load(text);
    EXPECT_EQ(num_map_areaportals, 2);
    EXPECT_EQ(entities[0].num_brushes, 3);
    // The box was written with an ordinary wall texture, so these contents come from the entity's
    // classname and not from the side.
    EXPECT_EQ(map_brushes[1].contents, CONTENTS_AREAPORTAL);
    EXPECT_EQ(map_brushes[2].contents, CONTENTS_AREAPORTAL);
    // Numbers start at 1 in file order and are also written to the style key as text, so the
    // number survives in the entity's keys after its brush has gone to the world.
    EXPECT_EQ(entities[1].areaportal_number, 1);
    EXPECT_STREQ(ValueOfKey(&entities[1], "style"), "1");
    EXPECT_STREQ(ValueOfKey(&entities[2], "style"), "2");
    EXPECT_EQ(entities[1].num_brushes, 0);
}

TEST_F(MapFile, OriginBrushSetsTheOriginAndMovesTheClassicSides) {
    std::string path = std::string(HEWMAP_SOURCE_DIR) + "/tests/compiler/data/front_door.map";
    testing::internal::CaptureStdout();
    LoadMapFile(path.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Has(out, "entering " + path + "\n"));
    ASSERT_EQ(num_entities, 2);
    const ::Entity& door = entities[1];
    // The origin brush is turned into an origin key, in the same text form a mapper would have
    // typed.
    EXPECT_STREQ(ValueOfKey(&door, "origin"), "8 -8 32");
    EXPECT_TRUE(VectorEqual(door.origin, Vector{8, -8, 32}));
    // The origin brush is not a brush.
    ASSERT_EQ(door.num_brushes, 1);
    ASSERT_EQ(nummapbrushes, 2);
    const MapBrush& b = map_brushes[door.first_brush];
    // Bounds are relative to the origin: adding (8, -8, 32) back gives the door's place in the
    // map, (64, 0, 0) to (128, 64, 64).
    EXPECT_TRUE(VectorEqual(b.mins, Vector{56, 8, -32}));
    EXPECT_TRUE(VectorEqual(b.maxs, Vector{120, 72, 32}));
    // +X side: plane 128 - 8, texture axes s = (0, 1, 0), t = (0, 0, -1), so the
    // origin shifts the offsets by (-8, -32).
    const BrushSide& east = b.sides[1];
    EXPECT_EQ(map_planes[east.planenum].dist, 120);
    const LevelTexinfo& tx = level_texinfo[east.texinfo];
    EXPECT_EQ(tx.vecs[0][3], -8);
    EXPECT_EQ(tx.vecs[1][3], -32);
    EXPECT_STREQ(tx.texture, "door/a");
}

// Moving a brush lowers each plane's distance by the dot product of its normal and the origin. For
// the -X side the normal is (-1, 0, 0), so the distance goes from -64 to -64 + 64 = 0, while sides
// at right angles to the origin vector stay put.
TEST_F(MapFile, OriginKeyMovesPlanesAlongTheirNormals) {
    Load(Entity(Classname("worldspawn"), Box({0, 0, 0}, {64, 64, 64})) +
         Entity(Classname("func_rotating") + "\"origin\" \"64 0 0\"\n", Box({64, 0, 0}, {128, 64, 64})) +
         Entity(Classname("func_wall") + "\"origin\" \"0 0 0\"\n", Box({64, 0, 100}, {128, 64, 164})) +
         Entity(Classname("light") + "\"origin\" \"5 5 5\"\n"));
    const MapBrush& moved = map_brushes[1];
    EXPECT_EQ(map_planes[moved.sides[0].planenum].dist, 0);   // -X: -64 + 64
    EXPECT_EQ(map_planes[moved.sides[1].planenum].dist, 64);  // +X: 128 - 64
    EXPECT_EQ(map_planes[moved.sides[5].planenum].dist, 64);  // +Z: no x component
    EXPECT_TRUE(VectorEqual(moved.mins, Vector{0, 0, 0}));
    // An origin key of all zeros leaves the brush where it was drawn.
    const MapBrush& kept = map_brushes[2];
    EXPECT_TRUE(VectorEqual(kept.mins, Vector{64, 0, 100}));
    // The origin is also parsed for entities that have no brushes to move.
    EXPECT_TRUE(VectorEqual(entities[3].origin, Vector{5, 5, 5}));
    EXPECT_EQ(entities[3].num_brushes, 0);
}

// The map version is given on the worldspawn alone, yet the door after it is read in the bracketed
// syntax too.
TEST_F(MapFile, OriginMovesBracketedTexinfosAlongTheirAxes) {
    Load(Entity(Classname("worldspawn") + "\"mapversion\" \"220\"\n", Box({0, 0, 0}, {64, 64, 64}, "base/a",
                                                                          "[ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1")) +
         Entity(Classname("func_door") + "\"origin\" \"0 0 32\"\n",
                Box({64, 0, 0}, {128, 64, 64}, "door/b", "[ 1 0 0.5 3 ] [ 0 0 -1 4 ] 0 1 1")));
    const MapBrush& door = map_brushes[1];
    const LevelTexinfo& tx = level_texinfo[door.sides[0].texinfo];
    // Each offset grows by the dot product of the origin and its texture axis. With origin (0, 0,
    // 32), s gives 3 + 16 = 19 and t gives 4 - 32 = -28; the axes themselves must not change.
    EXPECT_EQ(tx.vecs[0][3], 3 + 32 * 0.5f);
    EXPECT_EQ(tx.vecs[1][3], 4 - 32);
    EXPECT_EQ(tx.vecs[0][2], 0.5f);
    EXPECT_EQ(map_planes[door.sides[5].planenum].dist, 32);
}

TEST_F(MapFile, WorldBoundsLeaveOutBrushesBeyondTheCoordinateRange) {
    max_bound = 4096;
    min_bound = -4096;
    Load(Entity(Classname("worldspawn"), Box({-64, 0, 0}, {0, 64, 64}) + Box({5000, 0, 0}, {5064, 64, 64})));
    // The brush is still loaded; being out of range affects the world bounds alone.
    EXPECT_EQ(nummapbrushes, 2);
    EXPECT_TRUE(VectorEqual(map_mins, Vector{-64, 0, 0}));
    // The far brush lies wholly beyond max_bound: its mins.x is above it.
    EXPECT_TRUE(VectorEqual(map_maxs, Vector{0, 64, 64}));
}

TEST_F(MapFile, EmptyMapHasNoEntities) {
    std::string out = Load("// nothing here\n");
    EXPECT_EQ(num_entities, 0);
    EXPECT_EQ(nummapbrushes, 0);
    // The whole output is compared, so with verbose off the loader may print nothing but this
    // line.
    EXPECT_EQ(out, "scanned 0 texinfo for infinite anim loops\n");
    // With no brush to widen them, the bounds keep their starting value, an inverted box.
    EXPECT_EQ(map_mins.x, 999999);
}

TEST_F(MapFile, VerbosePrintsTheStatistics) {
    verbose = true;
    // A corner piece with sides at x = 0, y = 0 and z = 0 and a slope through x + y + z = 64. It
    // lacks +X, +Y and +Z sides, which gives the three box bevels, and the slope's three edges
    // give the edge bevels.
    std::string wedge = "{\n( 0 0 64 ) ( 0 0 0 ) ( 0 64 0 ) base/wall 0 0 0 1 1\n"
                        "( 64 0 0 ) ( 0 0 0 ) ( 0 0 64 ) base/wall 0 0 0 1 1\n"
                        "( 0 64 0 ) ( 0 0 0 ) ( 64 0 0 ) base/wall 0 0 0 1 1\n"
                        "( 0 64 0 ) ( 64 0 0 ) ( 0 0 64 ) base/wall 0 0 0 1 1\n}\n";
    std::string out = Load(Entity(Classname("worldspawn"), Box({0, 0, 0}, {64, 64, 64}) + wedge +
                                                               Box({0, 0, 64}, {64, 64, 128}, "common/clip",
                                                                   "0 0 0 1 1 65536 0 0")) +
                           Entity(Classname("info_player_start") + "\"origin\" \"32 32 32\"\n"));
    // Searching backwards from position 0 can match at the very start only, so this checks that
    // the output begins with the heading.
    EXPECT_EQ(out.rfind("--- LoadMapFile ---\n", 0), 0u) << out;
    // The sides add up as 6 for the box, 4 + 3 + 3 for the wedge and its bevels, and 6 for the
    // clip box, making 22. The clip box is counted among the 3 brushes and again as a clip brush,
    // and it raises the top of the size to 128.
    const char* expected =
        "    3 brushes\n"
        "    1 clipbrushes\n"
        "   22 total sides\n"
        "    3 boxbevels\n"
        "    3 edgebevels\n"
        "    2 entities\n"
        "   22 planes\n"
        "    0 areaportals\n"
        "size:     0,    0,    0 to    64,   64,  128\n";
    EXPECT_TRUE(Has(out, std::string("for infinite anim loops\n") + expected)) << out;
    verbose = false;
}

// Nothing is reset between the two loads, so the loader itself must clear its tables; leftovers
// would show up as larger counts.
TEST_F(MapFile, MapLoadsTheSameTwice) {
    std::string text = Entity(Classname("worldspawn"), Box({0, 0, 0}, {64, 64, 64}) + Box({0, 0, 64}, {64, 64, 96}));
    Load(text);
    int planes = num_map_planes, sides = num_map_brush_sides, texinfos = num_level_texinfo;
    Load(text);
    EXPECT_EQ(num_map_planes, planes);
    EXPECT_EQ(num_map_brush_sides, sides);
    EXPECT_EQ(num_level_texinfo, texinfos);
    EXPECT_EQ(nummapbrushes, 2);
}

TEST_F(MapFile, MovedClipBrushesKeepNoTexinfo) {
    Load(Entity(Classname("worldspawn"), Box({0, 0, 0}, {64, 64, 64})) +
         Entity(Classname("func_door") + "\"origin\" \"8 0 0\"\n",
                Box({64, 0, 0}, {128, 64, 64}, "common/clip", "0 0 0 1 1 65536 0 0")));
    const MapBrush& clip = map_brushes[1];
    EXPECT_EQ(clip.mins.x, 56);
    // Moving a brush works out new texture data for its sides. Clip sides must be passed over
    // there and keep -1, unlike the bevels of a textured brush, which end up with 0.
    for (int i = 0; i < clip.numsides; i++)
        EXPECT_EQ(clip.sides[i].texinfo, -1);
}

// Animated textures inside a pak: f1 -> f2 -> f3 -> f2.
class MapFileAnimation : public MapFile {
protected:
    void SetUp() override {
        // The base runs first because it blanks the directory settings, and the roots are set
        // after that. The pak must then be on disk before its directory is read.
        MapFile::SetUp();
        PakFileList files;
        const char* chain[3][2] = {{"anim/f1", "anim/f2"}, {"anim/f2", "anim/f3"}, {"anim/f3", "anim/f2"}};
        for (auto& frame : chain) {
            WalTexture t;
            t.name = frame[0];
            t.animname = frame[1];
            files.push_back({"textures/" + t.name + ".wal", MakeWal(t)});
        }
        WritePak(root_, 0, files);
        SetGameRoots(root_, root_ + "nomod/");
        ReadPakDirectories();
    }
    void TearDown() override {
        // This runs before the members are destroyed, so the pak directories are released while
        // the temporary directory still exists.
        ReleasePakDirectories();
    }
    // Must stay above root_, which is initialised from it; members are built in declaration order.
    ScopedTempDir temp_{"hewmap_mapfile"};
    std::string root_ = temp_.dir;
};

TEST_F(MapFileAnimation, ChecksPassForChainsThatComeBack) {
    std::string out = Load(Entity(Classname("worldspawn"), Box({0, 0, 0}, {64, 64, 64}, "anim/f2")));
    // Three axis rows (x, y and z facing), each with its f2 and f3 frames.
    EXPECT_TRUE(Has(out, "scanned 6 texinfo for infinite anim loops\n")) << out;
    // Starting at f2 the chain runs f2, f3, f2 and closes. Since f1 is not reached, two textures
    // are loaded.
    EXPECT_EQ(num_map_textures, 2);
}

using MapFileAnimationDeathTest = MapFileAnimation;

// From f1 the chain goes f2, f3, f2, f3 and so on without coming back to f1, so a check that waits
// for the first frame would not end.
TEST_F(MapFileAnimationDeathTest, LoopMissingTheFirstFrameStopsTheLoad) {
    // The death test matches stderr while the loader reports on stdout, so dup2 joins stdout to
    // stderr first. The whole expression runs in a child process, which leaves the parent's tables
    // untouched.
    EXPECT_EXIT((dup2(2, 1), LoadUncaptured(Entity(Classname("worldspawn"), Box({0, 0, 0}, {64, 64, 64}, "anim/f1")))),
                testing::ExitedWithCode(1),
                "ERROR: infinite texture animation loop.\nCheck your .wal anim linkages for the chain starting with "
                "anim/f1!");
}

using MapFileDeathTest = MapFile;

TEST_F(MapFileDeathTest, MalformedMapsStopWithTheirMessages) {
    struct Case { const char* what; std::string map; const char* message; };
    const Case kCases[] = {
        {"no opening brace", "\"classname\" \"worldspawn\"\n",
         "ParseEntity: \\{ not found\n  Last brush: Line 1, file mapfile.map"},
        {"stray token after a brush", Entity(Classname("worldspawn"), Box({0, 0, 0}, {64, 64, 64})) + "oops\n",
         "ParseEntity: \\{ not found\n  Last brush: Line 3, file mapfile.map"},
        {"no closing brace", "{\n" + Classname("worldspawn") + Box({0, 0, 0}, {64, 64, 64}),
         "ParseEntity: EOF without closing brace\n  Last brush: Line 3, file mapfile.map"},
        {"area portal of two brushes",
         Entity(Classname("worldspawn")) +
             Entity(Classname("func_areaportal"), Box({0, 0, 0}, {8, 64, 64}) + Box({0, 0, 64}, {8, 64, 128})),
         "Entity 1: func_areaportal can only be a single brush\n  Last Brush: Line 14, file mapfile.map"},
        {"area portal without brush", Entity(Classname("worldspawn")) + Entity(Classname("func_areaportal")),
         "Entity 1: func_areaportal can only be a single brush"},
        {"key without value", "{\n\"classname\"\n}\n", "Line 1 is incomplete"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT((dup2(2, 1), LoadUncaptured(c.map)), testing::ExitedWithCode(1), c.message);
    }
}

TEST_F(MapFileDeathTest, EntityTableHasALimit) {
    // World and first light fill the table, so the second light is the one that fails. Lowering
    // the limit avoids building a huge map text.
    MAX_MAP_ENTITIES = 2;
    std::string text = Entity(Classname("worldspawn")) + Entity(Classname("light")) + Entity(Classname("light"));
    EXPECT_EXIT((dup2(2, 1), LoadUncaptured(text)), testing::ExitedWithCode(1), "num_entities == MAX_MAP_ENTITIES");
}

TEST_F(MapFile, MovedClassicBevelsHaveNoTexinfoOfTheirOwn) {
    // A wedge without +Y and +Z sides gets two axial bevels; after the move its
    // faces keep their texture while the bevels, which have no texture
    // parameters, take texinfo 0 like every side that needs none.
    const std::string wedge =
        "{\n"
        "( 64 0 0 ) ( 64 1 0 ) ( 64 0 1 ) door/a 0 0 0 1 1\n"
        "( 128 0 0 ) ( 128 0 1 ) ( 128 1 0 ) door/a 0 0 0 1 1\n"
        "( 0 0 0 ) ( 0 0 1 ) ( 1 0 0 ) door/a 0 0 0 1 1\n"
        "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) door/a 0 0 0 1 1\n"
        "( 64 64 0 ) ( 128 64 0 ) ( 64 0 64 ) door/a 0 0 0 1 1\n"
        "}\n";
    Load(Entity(Classname("worldspawn"), Box({0, 0, 0}, {64, 64, 64})) +
         Entity(Classname("func_door") + "\"origin\" \"8 0 0\"\n", wedge));
    const MapBrush& door = map_brushes[1];
    // Five written sides plus the two bevels. The slope runs along x, so its edges need no further
    // bevels.
    ASSERT_EQ(door.numsides, 7);
    int bevels = 0;
    for (int i = 0; i < door.numsides; i++) {
        SCOPED_TRACE(i);
        const BrushSide& side = door.sides[i];
        if (side.bevel) {
            bevels++;
            EXPECT_EQ(side.texinfo, 0);
        } else {
            EXPECT_STREQ(level_texinfo[side.texinfo].texture, "door/a");
        }
    }
    EXPECT_EQ(bevels, 2);
    // The world's three rows, the door's three and the two rows the move shifts.
    EXPECT_EQ(num_level_texinfo, 8);
}

}  // namespace
