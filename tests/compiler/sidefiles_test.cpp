// tests/compiler/sidefiles_test.cpp
#include "compiler/sidefiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "common/winding.h"
#include "compiler/brushbsp.h"
#include "compiler/brushes.h"
#include "compiler/compile.h"
#include "compiler/driver.h"
#include "compiler/mapfile.h"
#include "compiler/planes.h"
#include "compiler/portals.h"
#include "compiler/settings.h"
#include "compiler/texinfo.h"
#include "tests/support/maptext.h"
#include "tests/support/tempdir.h"
#include "tests/support/treebuilder.h"

namespace {

Vector V(float x, float y, float z) { return Vector{x, y, z}; }

// Binary mode hands back the exact bytes, so a comparison also covers line endings. A file that
// cannot be opened gives an empty string just as an empty file does, which is why tests of absence
// call Exists instead.
std::string ReadText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The newline that ends the text adds no empty last element, so "PRT1\n1\n0\n" gives exactly 3
// lines. The tests rely on this when they match the line count against the header.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line))
        lines.push_back(line);
    return lines;
}

// ---- Hand-made trees (see tests/support/treebuilder.h) and entities ------------

Entity* AddPointEntity(const char* classname, const char* origin) {
    Entity* e = AllocEntity();
    SetPairValue(e, "classname", classname);
    SetPairValue(e, "origin", origin);
    return e;
}

// ---- Map text (classic side syntax) ------------------------------------------------

std::string BoxText(const Vector& mins, const Vector& maxs) { return AxialBoxBrush(mins, maxs, "test/wall 0 0 0 1 1"); }

// Walls 16 thick around the inner box; wall skip (0 floor .. 5 +y) is left out.
std::string RoomText(const Vector& lo, const Vector& hi, int skip = -1) {
    return RoomBrushes(lo, hi, skip, "test/wall 0 0 0 1 1");
}

// The worldspawn block comes first and encloses the brush text; the light follows as a second
// entity with no brushes. The origin is pasted in as written, so "-32 0 0" becomes the line
// "origin" "-32 0 0".
std::string MapText(const std::string& brushes, const char* light_origin) {
    return "{\n\"classname\" \"worldspawn\"\n" + brushes + "}\n{\n\"classname\" \"light\"\n\"origin\" \"" +
           light_origin + "\"\n}\n";
}

void LoadMap(const std::string& text) { LoadMapFileFromText("test.map", text.c_str(), static_cast<int>(text.size())); }

class SideFilesTest : public testing::Test {
protected:
    // The compiler keeps its state in globals, so each test has to start from emptied tables and
    // known settings. The starting grey of 128 matters most to the GL view test, whose expected
    // shades are counted from it. The block settings are not reset here, so a test that changes
    // them must put them back itself.
    void SetUp() override {
        ResetPlanes();
        ResetTextures();
        ResetLevelTables();
        ResetMapBrushes();
        num_entities = 0;
        area_count = 0;
        glview_grey = 128;
        verbose = false;
        output_prefix[0] = 0;
        SetSource("level");
    }

    // The writers add their own extension to source_name, so "level" leads to level.prt, level.lin
    // and level.gl inside the temporary directory. The name is joined straight onto dir with no
    // separator in between.
    void SetSource(const std::string& name) {
        CopyBounded(source_name, sizeof(source_name), (dir + name).c_str());
    }

    // Must stay declared before dir: members are initialised in declaration order, and dir copies
    // its path from this one.
    ScopedTempDir temp{"hewmap_sidefiles"};
    std::string dir = temp.dir;
};

// GoogleTest runs suites whose names end in DeathTest ahead of the others, so these tests get a
// suite name of their own while sharing the same fixture.
class SideFilesDeathTest : public SideFilesTest {};

// ---- Portal file ---------------------------------------------------------------------

TEST_F(SideFilesTest, OneClusterWorldHasNoPortalLines) {
    // Empty in front of x = 16, solid behind: one cluster, and the only portal
    // between two clusters would end in solid.
    TreeNode* empty = MakeLeafNode(0);
    TreeNode* solid = MakeLeafNode(CONTENTS_SOLID);
    TreeNode* head = MakeSplitNode(LookupPlane(V(1, 0, 0), 16), empty, solid);
    BspTree* tree = MakeTree(head, V(0, 0, 0), V(32, 32, 32));
    // Leaf records are used from index 1, so two leaves need a count of 3. A lower count makes the
    // portal writer stop, as LeafWithoutARecordStops shows.
    num_level_leafs = 3;

    testing::internal::CaptureStdout();
    WritePortalFile(tree);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "writing " + dir + "level.prt\n");
    // The three lines are the format tag, the number of clusters and the number of portals; the
    // portal lines would follow.
    EXPECT_EQ(ReadText(dir + "level.prt"), "PRT1\n1\n0\n");
    EXPECT_FALSE(Exists(dir + "level.prt.tmp"));
    // The split node lies above the clusters and holds -99 instead of a cluster number, which
    // keeps it distinct from the -1 of a solid leaf.
    EXPECT_EQ(head->cluster, -99);
    EXPECT_EQ(empty->cluster, 0);
    EXPECT_EQ(solid->cluster, -1);
    EXPECT_EQ(level_leafs[1].cluster, 0);
    EXPECT_EQ(level_leafs[2].cluster, -1);
}

TEST_F(SideFilesTest, PortalCoordinatesAreIntegersWhenClose) {
    // The cluster portal lies at x = 12.5; the bounds' y of 0.0004 puts the
    // outside face at y = -7.9996, written as -8.
    TreeNode* front = MakeLeafNode(0);
    TreeNode* back = MakeLeafNode(0);
    TreeNode* head = MakeSplitNode(LookupPlane(V(1, 0, 0), 12.5f), front, back);
    BspTree* tree = MakeTree(head, V(0, 0.0004f, 0), V(32, 32, 32));
    num_level_leafs = 3;
    testing::internal::CaptureStdout();
    WritePortalFile(tree);
    testing::internal::GetCapturedStdout();

    std::vector<std::string> lines = Lines(ReadText(dir + "level.prt"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "PRT1");
    EXPECT_EQ(lines[1], "2");
    EXPECT_EQ(lines[2], "1");
    const std::string& line = lines[3];
    // A portal line opens with its point count and the two clusters it joins: 4 points between
    // cluster 0, the front child, and cluster 1, the back child.
    EXPECT_EQ(line.substr(0, 6), "4 0 1 ");
    EXPECT_EQ(line.substr(line.size() - 2), ") ");
    // Four corners, each "(12.500000 y z ) " with y in {-8, 40} and z in {-8, 40}.
    std::set<std::string> corners;
    // Skipping the 6 characters of "4 0 1 " leaves the points. Each splits at blanks into four
    // tokens, such as "(12.500000", "-8", "40" and ")", so the opening bracket stays attached to x
    // while the closing one stands alone.
    std::stringstream s(line.substr(6));
    for (int i = 0; i < 4; i++) {
        std::string x, y, z, close;
        s >> x >> y >> z >> close;
        EXPECT_EQ(x, "(12.500000");
        EXPECT_EQ(close, ")");
        EXPECT_TRUE(y == "-8" || y == "40") << y;
        EXPECT_TRUE(z == "-8" || z == "40") << z;
        corners.insert(y + " " + z);
    }
    // The set drops repeats, so a size of 4 proves that the corners are the four different y and z
    // pairs and not one corner written twice.
    EXPECT_EQ(corners.size(), 4u);
    EXPECT_EQ(level_leafs[1].cluster, 0);
    EXPECT_EQ(level_leafs[2].cluster, 1);
}

TEST_F(SideFilesTest, DetailSeparatorMakesOneCluster) {
    // Below the detail separator (plane y = 0) both leaves share cluster 0.
    TreeNode* d0 = MakeLeafNode(0);
    TreeNode* d1 = MakeLeafNode(0);
    TreeNode* detail = MakeSplitNode(LookupPlane(V(0, 1, 0), 0), d0, d1);
    detail->detail_separator = true;
    TreeNode* other = MakeLeafNode(0);
    TreeNode* head = MakeSplitNode(LookupPlane(V(1, 0, 0), 0), detail, other);
    BspTree* tree = MakeTree(head, V(-16, -16, -16), V(16, 16, 16));
    num_level_leafs = 4;
    // A stale value in the record, which the writer has to replace with the real cluster; the
    // check further down expects 0.
    level_leafs[1].cluster = 77;
    testing::internal::CaptureStdout();
    WritePortalFile(tree);
    testing::internal::GetCapturedStdout();

    std::vector<std::string> lines = Lines(ReadText(dir + "level.prt"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "2");
    // Only the x = 0 plane parts two clusters. The y = 0 plane inside the detail subtree adds no
    // portal, nor does it cut the x = 0 portal in two, so a single four-point line is written.
    EXPECT_EQ(lines[2], "1");
    EXPECT_EQ(lines[3].substr(0, 6), "4 0 1 ");
    EXPECT_EQ(head->cluster, -99);
    EXPECT_EQ(detail->cluster, 0);
    EXPECT_EQ(d0->cluster, 0);
    EXPECT_EQ(d1->cluster, 0);
    EXPECT_EQ(other->cluster, 1);
    // Leaf records follow the depth-first order, child 0 first.
    EXPECT_EQ(level_leafs[1].cluster, 0);
    EXPECT_EQ(level_leafs[2].cluster, 0);
    EXPECT_EQ(level_leafs[3].cluster, 1);
    // Leaves below a cluster root get no portals of their own.
    EXPECT_EQ(d0->portals, nullptr);
    EXPECT_NE(detail->portals, nullptr);
}

TEST_F(SideFilesTest, CompiledWorldClustersMatchThePortalFile) {
    // Two rooms joined by a doorway, compiled the whole way; the portal file
    // and the leaf lump must tell the same clusters.
    const std::string brushes = RoomText(V(-64, -64, -64), V(64, 64, 64)) + BoxText(V(0, -64, -64), V(16, -16, 64)) +
                                BoxText(V(0, 16, -64), V(16, 64, 64));
    LoadMap(MapText(brushes, "-32 0 0"));
    // The compile fits the block settings to the world; give them back afterwards.
    const int saved_blocks[4] = {block_xl, block_yl, block_xh, block_yh};
    testing::internal::CaptureStdout();
    CompileAllModels();
    testing::internal::GetCapturedStdout();
    block_xl = saved_blocks[0];
    block_yl = saved_blocks[1];
    block_xh = saved_blocks[2];
    block_yh = saved_blocks[3];

    std::vector<std::string> lines = Lines(ReadText(dir + "level.prt"));
    // Fatal, because the header lines are indexed right after it and a short file would be read
    // out of bounds.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "PRT1");
    int clusters = std::atoi(lines[1].c_str());
    int portals = std::atoi(lines[2].c_str());
    EXPECT_GE(clusters, 2);
    EXPECT_GE(portals, 1);
    // The portal count in the header must account for every line after the first three, so neither
    // missing nor surplus lines pass.
    ASSERT_EQ(static_cast<int>(lines.size()), 3 + portals);
    for (int i = 3; i < static_cast<int>(lines.size()); i++) {
        SCOPED_TRACE(lines[i]);
        std::stringstream s(lines[i]);
        int points = 0, c0 = -1, c1 = -1;
        s >> points >> c0 >> c1;
        EXPECT_GE(points, 3);
        EXPECT_GE(c0, 0);
        EXPECT_LT(c0, clusters);
        EXPECT_GE(c1, 0);
        EXPECT_LT(c1, clusters);
        EXPECT_NE(c0, c1);
        // Each point ends in a ")" token of its own, so counting those tokens gives the number of
        // points really written, to be compared with the count at the start of the line.
        int groups = 0;
        std::string token;
        while (s >> token)
            groups += token == ")";
        EXPECT_EQ(groups, points);
    }
    // Record 0 is skipped because the world's leaves start at 1. A leaf that is not solid may
    // still have a negative cluster and is then ignored. The set must end up as large as the
    // header's cluster count, so each cluster number is held by at least one leaf.
    std::set<int> seen;
    for (int i = 1; i < num_level_leafs; i++) {
        const LevelLeaf& leaf = level_leafs[i];
        if (leaf.contents & CONTENTS_SOLID) {
            EXPECT_EQ(leaf.cluster, -1);
        } else if (leaf.cluster >= 0) {
            EXPECT_LT(leaf.cluster, clusters);
            seen.insert(leaf.cluster);
        }
    }
    EXPECT_EQ(static_cast<int>(seen.size()), clusters);
    // A sealed map must not leave a leak trail behind.
    EXPECT_FALSE(Exists(dir + "level.lin"));
}

// ---- Leak trail ------------------------------------------------------------------------

TEST_F(SideFilesTest, LeakOnePortalFromOutsideWritesTwoPoints) {
    // A tree of one empty leaf: the entity's leaf touches the outside directly.
    // The outside's first portal is the top one, centred at (16, 16, 40).
    TreeNode* head = MakeLeafNode(0);
    BspTree* tree = MakeTree(head, V(0, 0, 0), V(32, 32, 32));
    // This blank entity takes slot 0, the place worldspawn has in a loaded map, so that the light
    // becomes entity 1.
    AllocEntity();
    AddPointEntity("light", "8 8 8");
    BuildTreePortals(tree);
    ASSERT_FALSE(FloodEntities(tree));
    // The flood counts 1 at the light's leaf and one more for each portal crossed, so the outside,
    // one portal away, gets 2. LeakFile follows these numbers, so FloodEntities has to run first.
    ASSERT_EQ(tree->outside_node.occupied, 2);

    verbose = true;
    testing::internal::CaptureStdout();
    LeakFile(tree);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "--- LeakFile ---\n    2 point linefile\n");
    // The tree's box is 8 larger than its bounds on each side, so the top portal lies at z = 32 +
    // 8 = 40 and spans -8 to 40 in x and y, with its centre at 16. The light's origin closes the
    // trail.
    EXPECT_EQ(ReadText(dir + "level.lin"), "16.000000 16.000000 40.000000\n8.000000 8.000000 8.000000\n");
    EXPECT_FALSE(Exists(dir + "level.lin.tmp"));
}

TEST_F(SideFilesTest, LeakTrailRunsFromOutsideToTheEntity) {
    // Wall 3 is left out, which opens the room to the outside and lets the flood from the light
    // get there.
    LoadMap(MapText(RoomText(V(-64, -64, -64), V(64, 64, 64), 3), "16 8 4"));
    const Vector mins = V(-1024, -1024, -1024);
    const Vector maxs = V(1024, 1024, 1024);
    BspBrush* list = BrushListForBounds(0, nummapbrushes, mins, maxs);
    BspTree* tree = BrushBSP(list, mins, maxs);
    BuildTreePortals(tree);
    ASSERT_FALSE(FloodEntities(tree));
    LeakFile(tree);

    std::vector<std::string> lines = Lines(ReadText(dir + "level.lin"));
    // One point per portal crossed, each step to a smaller flood distance, then
    // the origin.
    ASSERT_GE(lines.size(), 2u);
    // From the outside the flood number falls by at least 1 per portal until it reaches 1 at the
    // entity's leaf. That allows at most occupied - 1 portal points, and the origin adds one more.
    EXPECT_LE(static_cast<int>(lines.size()), tree->outside_node.occupied);
    EXPECT_EQ(lines.back(), "16.000000 8.000000 4.000000");
    // The first point is the centre of a portal of the outside box.
    float x, y, z;
    ASSERT_EQ(std::sscanf(lines[0].c_str(), "%f %f %f", &x, &y, &z), 3);
    // The walls' outer faces lie at 64 + 16 = 80 and the outside box is 8 further out, at 88. A
    // point on a face of that box has at least one coordinate of 88 or -88.
    const float box = 80 + 8;
    auto on_box = [box](float v) { return std::fabs(std::fabs(v) - box) < 0.01f; };
    EXPECT_TRUE(on_box(x) || on_box(y) || on_box(z)) << lines[0];
}

// No entity is placed and no flood is run, so the outside was never reached and LeakFile has
// nothing to trace.
TEST_F(SideFilesTest, NoLeakWritesNoTrail) {
    TreeNode* head = MakeLeafNode(0);
    BspTree* tree = MakeTree(head, V(0, 0, 0), V(32, 32, 32));
    LeakFile(tree);
    EXPECT_FALSE(Exists(dir + "level.lin"));
}

// ---- GL view ------------------------------------------------------------------------------

// Leaves L0..L5 along x, parted at x = 4, 8, ..., 20, alternately empty and
// water; node k has L(k) behind it and the rest of the chain in front.
BspTree* MakeChainTree() {
    TreeNode* front = MakeLeafNode(8);  // L5
    // The chain is built from the far end inwards: k = 4 splits at x = 20 with L4 behind and L5 in
    // front, and k = 0 comes last at x = 4 and becomes the root. Odd leaves hold water and even
    // ones are empty, so contents differ across all five planes and each yields a face.
    for (int k = 4; k >= 0; k--) {
        TreeNode* back = MakeLeafNode(k % 2 ? 8 : 0);
        front = MakeSplitNode(LookupPlane(V(1, 0, 0), 4.0f * (k + 1)), front, back);
    }
    BspTree* tree = MakeTree(front, V(0, 0, 0), V(24, 16, 16));
    BuildTreePortals(tree);
    return tree;
}

struct GlPolygon {
    std::vector<Vector> points;
    std::vector<float> grey;
};

// Reads polygons until no further count can be read; the blank lines between them are skipped as
// white space. The grey is written as three equal colour channels, so one is kept and the other
// two are checked against it.
std::vector<GlPolygon> ParseGlview(const std::string& text) {
    std::vector<GlPolygon> polygons;
    std::stringstream s(text);
    int count;
    while (s >> count) {
        GlPolygon p;
        for (int i = 0; i < count; i++) {
            Vector v;
            float r, g, b;
            s >> v.x >> v.y >> v.z >> r >> g >> b;
            p.points.push_back(v);
            p.grey.push_back(g);
            EXPECT_EQ(r, g);
            EXPECT_EQ(b, g);
        }
        polygons.push_back(p);
    }
    return polygons;
}

TEST_F(SideFilesTest, GlviewStepsTheGreyAndFacesTheEmptySide) {
    BspTree* tree = MakeChainTree();
    testing::internal::CaptureStdout();
    WriteGlviewFile(tree, source_name);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Writing " + dir + "level.gl\n    5 c_glfaces\n");

    std::string text = ReadText(dir + "level.gl");
    ASSERT_EQ(text.substr(0, 2), "4\n");
    EXPECT_NE(text.find("\n\n4\n"), std::string::npos);
    std::vector<GlPolygon> polygons = ParseGlview(text);
    ASSERT_EQ(polygons.size(), 5u);
    // Leaves are walked L5, L4, ..., each writing the portal it is in front of.
    const float planes[5] = {20, 16, 12, 8, 4};
    // The sign of the normal's x, pointing to the empty leaf. At x = 20 the empty leaf L4 is on
    // the low side, giving -1; at x = 16 the same L4 is on the high side, giving 1.
    const float facing[5] = {-1, 1, -1, 1, -1};
    // The level goes up by 28 before each polygon and wraps at 256: from 128 it runs 156, 184,
    // 212, 240, then 268 - 256 = 12. Divided by 255 these give 0.612, 0.722, 0.831, 0.941 and
    // 0.047.
    const char* greys[5] = {"0.612", "0.722", "0.831", "0.941", "0.047"};
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        const GlPolygon& p = polygons[i];
        ASSERT_EQ(p.points.size(), 4u);
        for (const Vector& v : p.points)
            EXPECT_EQ(v.x, planes[i]);
        char grey[16];
        std::snprintf(grey, sizeof(grey), "%.3f", p.grey[0]);
        EXPECT_STREQ(grey, greys[i]);
        // The points are put back into a winding so that its plane can be computed. The normal
        // follows from the order of the points, so this checks the order in which they were
        // written, not just their positions.
        Winding* w = NewWinding(4);
        w->numpoints = 4;
        for (int j = 0; j < 4; j++)
            w->p[j] = p.points[j];
        Vector normal;
        float dist;
        PlaneOfWinding(w, normal, dist);
        EXPECT_EQ(normal.x, facing[i]);
        FreeWinding(w);
    }
    EXPECT_EQ(glview_grey, 12);

    // The grey level carries on into the next view.
    WriteGlviewFile(tree, source_name);
    std::vector<GlPolygon> again = ParseGlview(ReadText(dir + "level.gl"));
    ASSERT_EQ(again.size(), 5u);
    // The next level is 12 + 28 = 40. The file holds three decimals, so the expected value is
    // rounded the same way, to 0.157.
    EXPECT_FLOAT_EQ(again[0].grey[0], std::round(40.0f / 255.0f * 1000) / 1000);
}

TEST_F(SideFilesTest, GlviewPathTakesTheOutputPrefix) {
    std::string sub = dir + "tmp/";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    CopyBounded(output_prefix, sizeof(output_prefix), "tmp/");
    // The prefix and the name "view" are both relative, so the file lands under the working
    // directory, which therefore has to be the temporary one.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    BspTree* tree = MakeChainTree();
    testing::internal::CaptureStdout();
    WriteGlviewFile(tree, "view");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Writing tmp/view.gl\n"), 0u) << out;
    EXPECT_TRUE(Exists(sub + "view.gl"));
    // The working directory belongs to the whole process, so it is moved out of this test's
    // temporary directory before the next test runs.
    EXPECT_EQ(chdir("/tmp"), 0);
}

// ---- Safe writing ---------------------------------------------------------------------------

TEST_F(SideFilesTest, NewFileReplacesTheOldOneWhole) {
    // The old text is longer than the 9 bytes that replace it, so writing over it in place would
    // leave a tail that the comparison catches. The unnamed stream closes at the end of the
    // statement, before the writer runs.
    std::ofstream(dir + "level.prt") << "old contents that are longer than the new ones\n";
    TreeNode* head = MakeSplitNode(LookupPlane(V(1, 0, 0), 16), MakeLeafNode(0), MakeLeafNode(CONTENTS_SOLID));
    BspTree* tree = MakeTree(head, V(0, 0, 0), V(32, 32, 32));
    num_level_leafs = 3;
    testing::internal::CaptureStdout();
    WritePortalFile(tree);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadText(dir + "level.prt"), "PRT1\n1\n0\n");
    EXPECT_FALSE(Exists(dir + "level.prt.tmp"));
}

TEST_F(SideFilesDeathTest, UnwritableFilesStopNamingTheFile) {
    // Each run is a lambda without captures, as a plain function pointer requires, so it can reach
    // only globals such as source_name and the helper functions.
    struct Case {
        const char* name;
        void (*run)();
        const char* message;
    };
    const Case cases[] = {
        {"portal file",
         [] {
             TreeNode* head = MakeSplitNode(LookupPlane(V(1, 0, 0), 16), MakeLeafNode(0), MakeLeafNode(0));
             // Both leaves need a record here; otherwise the run could stop over a missing record
             // instead of the file that cannot be opened.
             num_level_leafs = 3;
             WritePortalFile(MakeTree(head, V(0, 0, 0), V(32, 32, 32)));
         },
         "Error opening /nonexistent-dir/level.prt"},
        {"leak trail",
         [] {
             // The leak must be real for a file to be opened at all: without an entity flooding to
             // the outside, LeakFile returns without writing.
             BspTree* tree = MakeTree(MakeLeafNode(0), V(0, 0, 0), V(32, 32, 32));
             AllocEntity();
             AddPointEntity("light", "8 8 8");
             BuildTreePortals(tree);
             FloodEntities(tree);
             LeakFile(tree);
         },
         "Couldn't open /nonexistent-dir/level.lin"},
        {"gl view",
         [] { WriteGlviewFile(MakeChainTree(), source_name); },
         "Couldn't open /nonexistent-dir/level.gl"},
    };
    CopyBounded(source_name, sizeof(source_name), "/nonexistent-dir/level");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The body runs in a child process, so the globals it changes do not carry over to the
        // next case. EXPECT_EXIT matches the message against stderr only, so stdout is pointed
        // there; flushing first keeps text already buffered out of the matched output.
        EXPECT_EXIT(
            {
                fflush(stdout);
                dup2(2, 1);
                c.run();
            },
            testing::ExitedWithCode(1), c.message);
    }
}

TEST_F(SideFilesDeathTest, FailedRenameStopsAndLeavesNoTemporary) {
    // The target is a directory, so the finished file cannot be renamed over it.
    ASSERT_EQ(mkdir((dir + "level.prt").c_str(), 0755), 0);
    // The pattern leaves the directory open with ".*" because the temporary path differs from run
    // to run.
    EXPECT_EXIT(
        {
            fflush(stdout);
            dup2(2, 1);
            TreeNode* head = MakeSplitNode(LookupPlane(V(1, 0, 0), 16), MakeLeafNode(0), MakeLeafNode(1));
            num_level_leafs = 3;
            WritePortalFile(MakeTree(head, V(0, 0, 0), V(32, 32, 32)));
        },
        testing::ExitedWithCode(1), "Error writing .*level.prt");
    // The files outlive the child process, so the parent can check that the temporary was removed
    // before the exit.
    EXPECT_FALSE(Exists(dir + "level.prt.tmp"));
}

TEST_F(SideFilesDeathTest, LeafWithoutARecordStops) {
    TreeNode* head = MakeSplitNode(LookupPlane(V(1, 0, 0), 16), MakeLeafNode(0), MakeLeafNode(0));
    // Record 0 is not used for a leaf, so a count of 2 covers only leaf 1. The walk then reaches
    // leaf 2 and stops with its number in the message.
    num_level_leafs = 2;
    EXPECT_EXIT(
        {
            fflush(stdout);
            dup2(2, 1);
            WritePortalFile(MakeTree(head, V(0, 0, 0), V(32, 32, 32)));
        },
        testing::ExitedWithCode(1), "StoreLeafClusters: world leaf 2 has no leaf record");
}

}  // namespace
