// Runs the hewmap program over small maps and checks the compile order it
// drives: the block rectangle, the passes, leaks, -leaktest, -onlyents and
// which models print their details.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/bspfile.h"
#include "tests/support/gamefiles.h"
#include "tests/support/levelcheck.h"
#include "tests/support/maptext.h"
#include "tests/support/runprogram.h"
#include "tests/support/tempdir.h"

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts matches that do not overlap, since each search resumes behind the last match. part must
// not be empty: the search moves on by its length.
int CountOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        count++;
    return count;
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Replaces what the file held before. Binary mode keeps the line ends exactly as given.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// A file that cannot be opened reads as an empty string, so callers that need content check the
// size or the run's status first.
std::string ReadBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// One axial box brush; each side's three points give the outward normal.
std::string Box(float x0, float y0, float z0, float x1, float y1, float z1, const char* texture = "wall",
                const char* extra = "") {
    return UnitPointBoxBrush(x0, y0, z0, x1, y1, z1, texture, extra);
}

// A hollow room with 16-unit walls around the open box; one wall may be left out.
std::string Room(float x0, float y0, float z0, float x1, float y1, float z1, int missing_wall = -1) {
    // With the default of -1 no wall is left out and the room is sealed. The walls lie outside the
    // given box, so a room from -128 to 128 reaches from -144 to 144.
    std::string text;
    for (const MapBox& wall : RoomWalls({x0, y0, z0}, {x1, y1, z1}, missing_wall))
        text += Box(wall.mins.x, wall.mins.y, wall.mins.z, wall.maxs.x, wall.maxs.y, wall.maxs.z);
    return text;
}

// A point entity without brushes. The value is passed as text so that a test can rewrite the map
// with another one and change nothing else.
std::string Light(const char* origin, const char* value = "300") {
    return std::string("{\n\"classname\" \"light\"\n\"origin\" \"") + origin + "\"\n\"light\" \"" + value + "\"\n}\n";
}

// The second brush marks the door's origin. Its centre is ((32+40)/2, (-64-56)/2, (0+96)/2) = (36,
// -60, 48), the origin key that the -onlyents test looks for. Moving this brush means changing
// that text too.
std::string Door() {
    return "{\n\"classname\" \"func_door\"\n" + Box(32, -64, 0, 40, 0, 96, "door") +
           Box(32, -64, 0, 40, -56, 96, "common/origin", " 16777216 0 0") + "}\n";
}

// A fresh game directory holding the maps; the programs run in its maps folder.
struct MapDirectory {
    // Must stay the first member: members are set up in the order of declaration, and root and
    // maps are built from temp.dir.
    ScopedTempDir temp{"hewmap_compile"};
    std::string root = temp.dir, maps = root + "vorlak2/base/maps/";
    // A constructor cannot hold a fatal ASSERT, because that returns from the function, so a
    // failed mkdir is only recorded here.
    MapDirectory() { EXPECT_EQ(std::system(("mkdir -p '" + maps + "'").c_str()), 0); }

    void Write(const char* name, const std::string& text) const { WriteText(maps + name + ".map", text); }

    // Changing into the maps folder first lets the tests pass a bare map name such as "room". If
    // the cd fails, && keeps the program from starting. args goes to the shell unquoted, so it may
    // hold several options.
    RunResult Run(const std::string& args) const {
        return RunCommand("cd '" + maps + "' && '" HEWMAP_BINARY_DIR "/hewmap' " + args);
    }
};

// The block banners of a verbose run, in order.
std::vector<std::string> BlockBanners(const std::string& out) {
    // Each entry is the five characters behind the mark: two numbers padded to two places with a
    // comma between them, such as " 0, 0" or "-4,-1". Expected lists must keep that padding.
    std::vector<std::string> banners;
    const std::string mark = "############### block ";
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1))
        banners.push_back(out.substr(at + mark.size(), 5));
    return banners;
}

}  // namespace

TEST(Compile, SealedWorldRunsTwoPassesUnlessNoopt) {
    MapDirectory dir;
    // The floor's top is at z = 0 and the ceiling starts at 128, so the light at height 64 stands
    // in the open middle of the room.
    dir.Write("room", WorldText(Room(-128, -128, 0, 128, 128, 128)) + Light("0 0 64"));
    RunResult r = dir.Run("-v room");
    ASSERT_EQ(r.status, 0) << r.out;
    // The heading is printed once per pass, so its count is the number of passes: two here and one
    // with -noopt.
    EXPECT_EQ(CountOf(r.out, "--- FloodEntities ---\n"), 2) << r.out;
    EXPECT_FALSE(Contains(r.out, "leaked")) << r.out;
    EXPECT_TRUE(FileExists(dir.maps + "room.prt"));
    // The .lin file is the trail to a leak, so a sealed map must not have one.
    EXPECT_FALSE(FileExists(dir.maps + "room.lin"));

    r = dir.Run("-v -noopt room");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(CountOf(r.out, "--- FloodEntities ---\n"), 1) << r.out;
    EXPECT_TRUE(FileExists(dir.maps + "room.prt"));
}

TEST(Compile, LeakingWorldIsBuiltFromTheFirstPassWithATrailAndNoPortalFile) {
    MapDirectory dir;
    // Leaving out wall 3 opens one side of the room, so the light can reach the outside.
    dir.Write("leak", WorldText(Room(-128, -128, 0, 128, 128, 128, 3)) + Light("0 0 64"));
    // Plants a portal file from an imagined earlier run, so that the last check can tell a deleted
    // file from one that was never there.
    WriteText(dir.maps + "leak.prt", "old\n");
    RunResult r = dir.Run("-v leak");
    // A leak is no error for the exit status; the program still ends with 0 and writes the level.
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(CountOf(r.out, "**** leaked ****\n"), 1) << r.out;
    EXPECT_EQ(CountOf(r.out, "--- FloodEntities ---\n"), 1) << r.out;
    EXPECT_TRUE(FileExists(dir.maps + "leak.bsp"));
    EXPECT_TRUE(FileExists(dir.maps + "leak.lin"));
    EXPECT_FALSE(FileExists(dir.maps + "leak.prt"));  // the old one was deleted at start-up
}

TEST(Compile, LeaktestStopsALeakBeforeAnyLevelIsWritten) {
    MapDirectory dir;
    dir.Write("leak", WorldText(Room(-128, -128, 0, 128, 128, 128, 3)) + Light("0 0 64"));
    WriteText(dir.maps + "leak.prt", "old\n");
    RunResult r = dir.Run("-leaktest leak");
    // Even the stopped run returns 0. A script has to look at the output or the absent .bsp to
    // learn that the map leaked.
    EXPECT_EQ(r.status, 0) << r.out;
    // Searching for both lines as one string also proves that the stop follows the leak message
    // directly, with nothing printed between them.
    EXPECT_TRUE(Contains(r.out, "**** leaked ****\n--- MAP LEAKED ---\n")) << r.out;
    EXPECT_FALSE(Contains(r.out, "Writing")) << r.out;
    EXPECT_FALSE(FileExists(dir.maps + "leak.bsp"));
    EXPECT_FALSE(FileExists(dir.maps + "leak.prt"));
    // The trail is written before the stop, so the mapper can still find the hole.
    EXPECT_TRUE(FileExists(dir.maps + "leak.lin"));

    // A sealed map passes the test and is compiled in full.
    dir.Write("room", WorldText(Room(-128, -128, 0, 128, 128, 128)) + Light("0 0 64"));
    r = dir.Run("-leaktest room");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(Contains(r.out, "MAP LEAKED")) << r.out;
    EXPECT_TRUE(FileExists(dir.maps + "room.bsp"));
}

TEST(Compile, AWorldWithoutAnEntityInTheOpenIsALeak) {
    MapDirectory dir;
    // Only the world, and a light sunk in the floor.
    dir.Write("empty", WorldText(Room(-128, -128, 0, 128, 128, 128)));
    // The floor slab is 16 units thick, from z = -16 to 0, so a light at -8 is inside solid matter
    // and does not count as an entity in the open.
    dir.Write("buried", WorldText(Room(-128, -128, 0, 128, 128, 128)) + Light("0 0 -8"));
    for (const char* map : {"empty", "buried"}) {
        SCOPED_TRACE(map);
        RunResult r = dir.Run(std::string("-v ") + map);
        ASSERT_EQ(r.status, 0) << r.out;
        // Both maps are sealed rooms, yet they are reported as leaked: with no entity to start
        // from, the fill cannot tell inside from outside.
        EXPECT_TRUE(Contains(r.out, "no entities in open -- no filling\n**** leaked ****\n")) << r.out;
        // Nothing reached the outside, so there is no trail to write.
        EXPECT_FALSE(FileExists(dir.maps + map + ".lin"));
        EXPECT_FALSE(FileExists(dir.maps + map + ".prt"));
    }
}

TEST(Compile, TheBlockRectangleFitsTheWorldWithinItsClamps) {
    MapDirectory dir;
    // With its walls this room runs from 16 to 240 in x and y, so it does not touch a neighbouring
    // block.
    dir.Write("inblock", WorldText(Room(32, 32, 16, 224, 224, 128)) + Light("128 128 64"));
    // The walls end at 12016 in x and y. The last block there is 2, not the clamp at 3, so a
    // default block is between 4006 and 6008 units wide.
    dir.Write("wide", WorldText(Room(-128, -128, 0, 12000, 12000, 128)) + Light("0 0 64"));
    // Reaches 20016 units to each side in x, past the bounds. In y it spans -144 to 144, which
    // crosses 0 and gives the two rows -1 and 0: eight columns by two rows are 16 banners.
    dir.Write("huge", WorldText(Room(-20000, -128, 0, 20000, 128, 128)) + Light("0 0 64"));
    struct Case {
        const char* args;
        // The first number runs fastest: a whole row of x blocks is listed before y goes up by
        // one.
        std::vector<std::string> banners;  // one pass
    } cases[] = {
        // A world inside block (0, 0) is that block alone.
        {"-v inblock", {" 0, 0"}},
        // -block sets the lower corner only; the upper one still follows the world.
        {"-v -block 1 2 wide", {" 1, 2", " 2, 2"}},
        {"-v -blocks -1 -1 0 0 wide", {"-1,-1", " 0,-1", "-1, 0", " 0, 0"}},
        // Beyond the bounds the columns stop at -4 and 3, with either block size.
        {"-v huge",
         {"-4,-1", "-3,-1", "-2,-1", "-1,-1", " 0,-1", " 1,-1", " 2,-1", " 3,-1", "-4, 0", "-3, 0", "-2, 0", "-1, 0",
          " 0, 0", " 1, 0", " 2, 0", " 3, 0"}},
        {"-v -oldbounds huge",
         {"-4,-1", "-3,-1", "-2,-1", "-1,-1", " 0,-1", " 1,-1", " 2,-1", " 3,-1", "-4, 0", "-3, 0", "-2, 0", "-1, 0",
          " 0, 0", " 1, 0", " 2, 0", " 3, 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        RunResult r = dir.Run(c.args);
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<std::string> banners = BlockBanners(r.out);
        // A sealed world prints every block twice, once per pass.
        int passes = Contains(r.out, "leaked") ? 1 : 2;
        // This has to be fatal and come before the loop, so that a missing or extra banner is
        // reported once as a wrong count and not as a run of shifted entries.
        ASSERT_EQ(banners.size(), c.banners.size() * passes) << r.out;
        // The modulo holds every pass against the same list. With four banners and two passes,
        // entry 5 is compared with expected entry 1.
        for (size_t i = 0; i < banners.size(); i++)
            EXPECT_EQ(banners[i], c.banners[i % c.banners.size()]) << i;
    }
}

TEST(Compile, OnlyDetailsOfTheFirstModelAreShownUnlessVerboseEntities) {
    MapDirectory dir;
    dir.Write("door", WorldText(Room(-128, -128, 0, 128, 128, 128)) + Light("0 0 64") + Door());
    struct Case {
        const char* args;
        // The world spans -144 to 144 in x and y and so touches the four blocks around the origin.
        // Two passes make 4 * 2 = 8, and the door brings it to 9.
        int brushbsp;  // world: four blocks in two passes; the door: one more
        bool second_banner;
    } cases[] = {
        {"-v door", 8, false},
        {"-v -verboseentities door", 9, true},
        {"-verboseentities door", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        RunResult r = dir.Run(c.args);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(CountOf(r.out, "--- BrushBSP ---\n"), c.brushbsp) << r.out;
        // Without -v even the world's banner is absent: -verboseentities widens what -v prints but
        // does not switch it on.
        EXPECT_EQ(Contains(r.out, "############### model 0 ###############\n"), c.brushbsp > 0) << r.out;
        EXPECT_EQ(Contains(r.out, "############### model 1 ###############\n"), c.second_banner) << r.out;
    }
}

TEST(Compile, SmallMapsGiveConsistentLevelsInBothFormats) {
    MapDirectory dir;
    const std::string room = Room(-256, -128, 0, 256, 128, 128);
    // Two halves joined through a doorway closed by an area portal.
    const std::string wall =
        Box(-8, -128, 0, 8, -32, 128) + Box(-8, 32, 0, 8, 128, 128) + Box(-8, -32, 96, 8, 32, 128);
    // The dividing wall leaves a doorway from y = -32 to 32 and up to z = 96. The area portal
    // brush fills that opening exactly; a gap would join the two halves into one area.
    dir.Write("portal", WorldText(room + wall) + Light("-128 0 64") + Light("128 0 64") +
                            "{\n\"classname\" \"func_areaportal\"\n" +
                            Box(-4, -32, 0, 4, 32, 96, "common/areaportal", " 32768 0 0") + "}\n" + Door());
    // Water stands 48 units deep over the whole floor and covers the crate, which is 24 high. The
    // light at z = 96 is above both.
    dir.Write("water", WorldText(room + Box(-256, -128, 0, 256, 0, 48, "water", " 32 0 0") +
                             Box(-32, 32, 0, 32, 96, 24, "crate", " 134217729 0 0")) +
                           Light("0 64 96"));
    // The trailing space separates the option from the map name appended to it.
    for (const char* format : {"", "-format_tk "}) {
        for (const char* map : {"portal", "water"}) {
            SCOPED_TRACE(std::string(format) + map);
            RunResult r = dir.Run(std::string(format) + map);
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_FALSE(Contains(r.out, "leaked")) << r.out;
            // Loading fills the global level tables that the checks below read, so it must follow
            // the run it belongs to and precede every check.
            LoadBSPFile((dir.maps + map + ".bsp").c_str());
            EXPECT_EQ(variant_format, format[0] != 0);
            // Returns one text per inconsistency, and an empty list when the tables agree. Each is
            // reported as its own failure.
            std::vector<std::string> problems = CheckLevelTables();
            for (const std::string& p : problems)
                ADD_FAILURE() << p;
            if (!std::strcmp(map, "portal")) {
                // Areas 1 and 2, each listing the one area portal towards the other.
                ASSERT_EQ(num_level_areas, 3);
                // Entries 1 and 2 are the two sides of the same portal, one seen from each area;
                // entry 0 makes the third.
                ASSERT_EQ(num_level_areaportals, 3);
                EXPECT_EQ(level_areas[1].numareaportals, 1);
                EXPECT_EQ(level_areas[2].numareaportals, 1);
                EXPECT_EQ(level_areaportals[1].portalnum, 1);
                EXPECT_EQ(level_areaportals[1].otherarea, 2);
                EXPECT_EQ(level_areaportals[2].otherarea, 1);
                // The world and the door. The area portal entity also has a brush but gets no
                // model of its own.
                EXPECT_EQ(num_level_models, 2);
            }
        }
    }
}

TEST(Compile, OnlyentsReplacesTheEntityTextAndKeepsEverythingElse) {
    MapDirectory dir;
    std::string world = WorldText(Room(-128, -128, 0, 128, 128, 128));
    dir.Write("room", world + Light("0 0 64") + Door());
    ASSERT_EQ(dir.Run("room").status, 0);
    const std::string before = ReadBytes(dir.maps + "room.bsp");
    LoadBSPFile((dir.maps + "room.bsp").c_str());
    // Copied out of the global tables, as are the faces below, because the second load overwrites
    // them.
    const int planes = num_level_planes, faces = num_level_faces, leafs = num_level_leafs;
    std::vector<LevelFace> old_faces(level_faces, level_faces + faces);

    // New light value; -format_tk does not change the version of an existing level.
    dir.Write("room", world + Light("0 0 64", "500") + Door());
    // Only the light value differs between the two map texts, so any other change in the level
    // would come from this run.
    RunResult r = dir.Run("-onlyents -format_tk room");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string after = ReadBytes(dir.maps + "room.bsp");
    ASSERT_GE(after.size(), 8u);
    EXPECT_EQ(after.substr(0, 8), before.substr(0, 8));  // magic and version 38

    LoadBSPFile((dir.maps + "room.bsp").c_str());
    EXPECT_FALSE(variant_format);
    EXPECT_EQ(num_level_planes, planes);
    EXPECT_EQ(num_level_leafs, leafs);
    // Fatal, because the byte comparison below reads this many faces from both arrays.
    ASSERT_EQ(num_level_faces, faces);
    EXPECT_EQ(std::memcmp(old_faces.data(), level_faces, sizeof(LevelFace) * faces), 0);
    std::string text(level_entity_text, level_entity_text_size);
    EXPECT_TRUE(Contains(text, "\"light\" \"500\"")) << text;
    // The map gives the door neither a model nor an origin key. The run has to number the brush
    // models and work out the origin again, although it does not rebuild the geometry.
    EXPECT_TRUE(Contains(text, "{\n\"model\" \"*1\"\n\"origin\" \"36 -60 48\"\n\"classname\" \"func_door\"\n}\n"))
        << text;
    for (const std::string& p : CheckLevelTables())
        ADD_FAILURE() << p;
}

TEST(Compile, AWorldWithoutBrushesStopsInsteadOfWritingALevelWithoutAWorld) {
    MapDirectory dir;
    // Without this stop the func_wall would become model 0 while its key says "*1".
    dir.Write("wallonly", WorldText("") + Light("0 0 64") + "{\n\"classname\" \"func_wall\"\n" + Box(0, 0, 0, 8, 8, 8) +
                              "}\n");
    dir.Write("nothing", "");
    for (const char* map : {"wallonly", "nothing"}) {
        SCOPED_TRACE(map);
        RunResult r = dir.Run(map);
        // Unlike a leak, this is an error with exit status 1, and the message names the map file.
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(Contains(r.out, std::string(map) + ".map: the world entity has no brushes, so there is no level "
                                                        "to build"))
            << r.out;
        EXPECT_FALSE(FileExists(dir.maps + map + ".bsp"));
    }
}

TEST(Compile, OptionsWithoutEffectLeaveTheLevelAsItIs) {
    MapDirectory dir;
    dir.Write("room", WorldText(Room(-128, -128, 0, 128, 128, 128)) + Light("0 0 64"));
    ASSERT_EQ(dir.Run("room").status, 0);
    const std::string plain = ReadBytes(dir.maps + "room.bsp");
    // -help only matters for a usage error; -nofill and -draw change nothing.
    for (const char* args : {"-help room", "-nofill -draw room", "-threads 8 room"}) {
        SCOPED_TRACE(args);
        RunResult r = dir.Run(args);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_FALSE(Contains(r.out, "usage:")) << r.out;
        // Comparing whole files also demands that the output does not depend on the thread count
        // or vary from run to run.
        EXPECT_EQ(ReadBytes(dir.maps + "room.bsp"), plain);
    }
}
