// The sampled visibility check (tests/support/vischeck.h): its walk on a
// level built by hand, the portal rule, a row damaged on purpose, and then
// hewvis's rows on the example and the tiny generated bench level, which
// must be conservative and close to the sampled lower bound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/mapgen.h"
#include "common/bspfile.h"
#include "tests/support/gamefiles.h"
#include "tests/support/levelbuilder.h"
#include "tests/support/runprogram.h"
#include "tests/support/tempdir.h"
#include "tests/support/vischeck.h"

namespace {

const std::string kHewmap = HEWMAP_BINARY_DIR "/hewmap";
const std::string kHewvis = HEWMAP_BINARY_DIR "/hewvis";
const std::string kFullvis = HEWMAP_BINARY_DIR "/tools/fullvis";
const std::string kMakegame = HEWMAP_BINARY_DIR "/tools/makegame";
const std::string kExampleMaps = HEWMAP_SOURCE_DIR "/examples/vorlak2/base/maps/";

// The figure the stage is held to: its rows hold, on average per cluster, at
// most this many times the clusters the samples show to be visible.
constexpr double MAX_ROWS_OVER_LOWER_BOUND = 1.5;

#define SKIP_WITHOUT_HEWVIS()                                                           \
    do {                                                                                \
        if (access(kHewvis.c_str(), X_OK) != 0)                                         \
            GTEST_SKIP() << "hewvis is not built (no " << kHewvis << ") to be checked"; \
    } while (0)

std::string FailureText(const VisCheckResult& r) {
    std::string text;
    for (size_t k = 0; k < r.failures.size() && k < 10; k++) {
        const VisCheckFailure& f = r.failures[k];
        char line[256];
        std::snprintf(line, sizeof line, "cluster %d lacks %d, seen from (%.3f %.3f %.3f) to (%.3f %.3f %.3f)\n",
                      f.from, f.to, f.from_point.x, f.from_point.y, f.from_point.z, f.to_point.x, f.to_point.y,
                      f.to_point.z);
        text += line;
    }
    return text + r.error;
}

// ---- A level built by hand ------------------------------------------------------------
// Three leaves along x: cluster 0 for x < 0, cluster 1 for 0 <= x < 64, solid
// beyond; between solid walls at y = -64 and y = 64.

constexpr int LEAF_A = 0, LEAF_B = 1, LEAF_SOLID = 2, LEAF_WALLS = 3;

void SetLeafBounds(int leaf, int x0, int x1) {
    LevelLeaf& l = level_leafs[leaf];
    l.mins[0] = (int16_t)x0;
    l.maxs[0] = (int16_t)x1;
    for (int k = 1; k < 3; k++) {
        l.mins[k] = -64;
        l.maxs[k] = 64;
    }
}

void BuildThreeLeafLevel() {
    ResetLevelTables();
    const int side = AddPlanePair({0, 1, 0}, 64, 1);
    const int other_side = AddPlanePair({0, 1, 0}, -64, 1);
    const int wall = AddPlanePair({1, 0, 0}, 0, 0);
    const int end = AddPlanePair({1, 0, 0}, 64, 0);
    AddLeaf(0, 0);
    AddLeaf(0, 1);
    AddLeaf(1, -1);
    AddLeaf(1, -1);
    SetLeafBounds(LEAF_A, -64, 0);
    SetLeafBounds(LEAF_B, 0, 64);
    SetLeafBounds(LEAF_SOLID, 64, 128);
    AddNode(side, LeafChild(LEAF_WALLS), 1);
    AddNode(other_side, 2, LeafChild(LEAF_WALLS));
    AddNode(wall, 3, LeafChild(LEAF_A));
    AddNode(end, LeafChild(LEAF_SOLID), LeafChild(LEAF_B));
    AddModel(0, 0);
    level_models[0].headnode = 0;
    level_models[0].mins = {-64, -64, -64};
    level_models[0].maxs = {128, 64, 64};
}

struct WalkCase {
    const char* name;
    Vector a, b;
    std::vector<SegmentPiece> pieces;
};

TEST(VisCheck, WalkCrossesTheLeavesOfAHandBuiltLevelInOrder) {
    BuildThreeLeafLevel();
    const WalkCase cases[] = {
        {"through all three", {-32, 0, 0}, {96, 0, 0}, {{LEAF_A, 0, 0.25f}, {LEAF_B, 0.25f, 0.75f}, {LEAF_SOLID, 0.75f, 1}}},
        {"backwards", {96, 0, 0}, {-32, 0, 0}, {{LEAF_SOLID, 0, 0.25f}, {LEAF_B, 0.25f, 0.75f}, {LEAF_A, 0.75f, 1}}},
        {"within one leaf", {-60, -50, 10}, {-4, 50, -10}, {{LEAF_A, 0, 1}}},
        {"from the wall plane forwards", {0, 0, 0}, {32, 0, 0}, {{LEAF_B, 0, 1}}},
        {"slanted across the wall", {-16, -8, 0}, {16, 8, 0}, {{LEAF_A, 0, 0.5f}, {LEAF_B, 0.5f, 1}}},
        {"into the side wall", {-32, 32, 0}, {-32, 96, 0}, {{LEAF_A, 0, 0.5f}, {LEAF_WALLS, 0.5f, 1}}},
    };
    std::vector<SegmentPiece> pieces;
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        WalkSegmentLeaves(c.a, c.b, pieces);
        ASSERT_EQ(pieces.size(), c.pieces.size());
        for (size_t k = 0; k < pieces.size(); k++) {
            EXPECT_EQ(pieces[k].leaf, c.pieces[k].leaf) << "piece " << k;
            EXPECT_NEAR(pieces[k].t_in, c.pieces[k].t_in, 1e-6) << "piece " << k;
            EXPECT_NEAR(pieces[k].t_out, c.pieces[k].t_out, 1e-6) << "piece " << k;
        }
    }
    EXPECT_EQ(CheckPointLeaf({0, 0, 0}), LEAF_B);  // on the wall: its front
    EXPECT_EQ(CheckPointLeaf({-0.5f, 0, 0}), LEAF_A);
    EXPECT_EQ(CheckPointLeaf({70, 0, 0}), LEAF_SOLID);
    EXPECT_EQ(CheckPointLeaf({-10, 70, 0}), LEAF_WALLS);
}

struct PortalCase {
    const char* name;
    const char* portal_line;  // the one portal between clusters 0 and 1
    uint8_t row0, row1;       // the visible rows of clusters 0 and 1
    bool reached;             // the samples join the two clusters
    int failures;             // all of them 0 lacking 1
};

TEST(VisCheck, JoinsClustersOnlyThroughPortalsAndReportsMissingBits) {
    const PortalCase cases[] = {
        {"doorway on the wall, full rows", "4 0 1 (0 -16 -16 ) (0 16 -16 ) (0 16 16 ) (0 -16 16 ) ", 3, 3, true, 0},
        {"doorway on the wall, 0 lacks 1", "4 0 1 (0 -16 -16 ) (0 16 -16 ) (0 16 16 ) (0 -16 16 ) ", 1, 3, true, 1},
        {"point order and cluster order reversed", "4 1 0 (0 -16 16 ) (0 16 16 ) (0 16 -16 ) (0 -16 -16 ) ", 1, 3,
         true, 1},
        {"doorway outside the leaves", "4 0 1 (0 200 -16 ) (0 232 -16 ) (0 232 16 ) (0 200 16 ) ", 1, 2, false, 0},
        {"doorway off the wall plane", "4 0 1 (8 -16 -16 ) (8 16 -16 ) (8 16 16 ) (8 -16 16 ) ", 1, 2, false, 0},
    };
    ScopedTempDir dir("vischeck");
    for (const PortalCase& c : cases) {
        SCOPED_TRACE(c.name);
        BuildThreeLeafLevel();
        WriteVisibilityRows({{c.row0}, {c.row1}});
        const std::string prt = dir.path + "/three.prt";
        WriteFileText(prt, std::string("PRT1\n2\n1\n") + c.portal_line + "\n");
        CheckPortalFile portals;
        ASSERT_EQ(ReadCheckPortalFile(prt, portals), "");
        const VisCheckResult r = CheckVisibilityRows(portals, VisCheckSettings{});
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.pairs_reached, c.reached ? 1 : 0);
        EXPECT_EQ(RowHas(r.reached[0], 1), c.reached);
        EXPECT_EQ(RowHas(r.reached[1], 0), c.reached);
        ASSERT_EQ((int)r.failures.size(), c.failures) << FailureText(r);
        for (const VisCheckFailure& f : r.failures) {
            EXPECT_EQ(f.from, 0);
            EXPECT_EQ(f.to, 1);
            EXPECT_EQ(CheckPointLeaf(f.from_point), LEAF_A);
            EXPECT_EQ(CheckPointLeaf(f.to_point), LEAF_B);
        }
        EXPECT_DOUBLE_EQ(r.average_reached, c.reached ? 2 : 1);
    }
}

struct PortalFileFaultCase {
    const char* name;
    const char* text;
    const char* fault;
};

TEST(VisCheck, PortalFileFaultsNameTheLine) {
    const PortalFileFaultCase cases[] = {
        {"other header", "PRT2\n2\n0\n", "line 1: no PRT1 header"},
        {"truncated", "PRT1\n2\n2\n3 0 1 (0 0 0 ) (0 1 0 ) (0 1 1 ) \n", "line 5: the file ends before portal 1"},
        {"cluster out of range", "PRT1\n2\n1\n3 0 2 (0 0 0 ) (0 1 0 ) (0 1 1 ) \n", "line 4: portal 0 names cluster 2"},
        {"short point", "PRT1\n2\n1\n3 0 1 (0 0 0 ) (0 1 ) (0 1 1 ) \n", "line 4: portal 0 point 1 cannot be read"},
    };
    ScopedTempDir dir("vischeck");
    for (const PortalFileFaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prt = dir.path + "/bad.prt";
        WriteFileText(prt, c.text);
        CheckPortalFile portals;
        EXPECT_EQ(ReadCheckPortalFile(prt, portals), prt + " " + c.fault);
    }
}

// ---- Compiled levels ------------------------------------------------------------------

// Compiles the map text in a game tree below dir; returns the level's path
// without its extension.
std::string CompileMapText(const std::string& dir, const std::string& name, const std::string& text) {
    const std::string maps = dir + "/vorlak2/base/maps/";
    WriteFileText(maps + name + ".map", text);
    const RunResult r = RunCommand("cd '" + maps + "' && '" + kHewmap + "' " + name + ".map");
    EXPECT_EQ(r.status, 0) << r.out;
    return maps + name;
}

std::string CompileBenchLevel(const std::string& dir, const char* size) {
    const GridLevelSize* s = GridLevelSizeNamed(size);
    EXPECT_NE(s, nullptr) << size;
    return s ? CompileMapText(dir, size, GenerateGridMap(*s, nullptr)) : "";
}

// The example level, compiled in a game tree made by makegame below dir.
std::string CompileExample(const std::string& dir) {
    const RunResult game = RunCommand("'" + kMakegame + "' '" + dir + "/' '" + kExampleMaps + "keep.map'");
    EXPECT_EQ(game.status, 0) << game.out;
    const std::string maps = dir + "/vorlak2/base/maps/";
    const RunResult r = RunCommand("cd '" + maps + "' && '" + kHewmap + "' keep.map");
    EXPECT_EQ(r.status, 0) << r.out;
    return maps + "keep";
}

void RunFullvis(const std::string& level) {
    const RunResult r = RunCommand("'" + kFullvis + "' '" + level + ".bsp'");
    ASSERT_EQ(r.status, 0) << r.out;
}

VisCheckResult CheckLevel(const std::string& level, int threads = 4) {
    ResetLevelTables();
    LoadBSPFile((level + ".bsp").c_str());
    CheckPortalFile portals;
    const std::string fault = ReadCheckPortalFile(level + ".prt", portals);
    EXPECT_EQ(fault, "");
    VisCheckSettings settings;
    settings.threads = threads;
    return CheckVisibilityRows(portals, settings);
}

TEST(VisCheck, FullVisibilityPassesAndADamagedRowIsCaughtOnTheTinyBenchLevel) {
    ScopedTempDir dir("vischeck");
    const std::string level = CompileBenchLevel(dir.path, "tiny");
    RunFullvis(level);
    const VisCheckResult full = CheckLevel(level);
    ASSERT_EQ(full.error, "");
    EXPECT_TRUE(full.failures.empty()) << FailureText(full);
    EXPECT_DOUBLE_EQ(full.average_row, full.num_clusters);
    // Every cluster reaches its neighbours at least; most reach far more.
    EXPECT_GT(full.average_reached, 10);
    EXPECT_LT(full.average_reached, full.num_clusters);

    // The same answer at any thread count.
    const VisCheckResult one = CheckLevel(level, 1);
    EXPECT_EQ(one.reached, full.reached);
    EXPECT_EQ(one.segments, full.segments);

    // Take from one row a cluster the samples showed it to see, and one they
    // did not: only the first is a fault.
    int a = -1, seen = -1, unseen = -1;
    while (++a < full.num_clusters) {
        seen = unseen = -1;
        for (int b = 0; b < full.num_clusters; b++) {
            if (b != a && RowHas(full.reached[(size_t)a], b) && seen < 0)
                seen = b;
            if (!RowHas(full.reached[(size_t)a], b) && unseen < 0)
                unseen = b;
        }
        if (seen >= 0 && unseen >= 0)
            break;
    }
    ASSERT_LT(a, full.num_clusters);
    std::vector<std::vector<uint8_t>> rows = DecodeVisibleRows();
    rows[(size_t)a][(size_t)seen >> 3] &= (uint8_t)~(1 << (seen & 7));
    rows[(size_t)a][(size_t)unseen >> 3] &= (uint8_t)~(1 << (unseen & 7));
    WriteVisibilityRows(rows);
    SaveBSPFile((level + ".bsp").c_str());
    const VisCheckResult damaged = CheckLevel(level);
    ASSERT_EQ(damaged.failures.size(), 1u) << FailureText(damaged);
    const VisCheckFailure& f = damaged.failures[0];
    EXPECT_EQ(f.from, a);
    EXPECT_EQ(f.to, seen);
    EXPECT_EQ(level_leafs[CheckPointLeaf(f.from_point)].cluster, a);
    EXPECT_EQ(level_leafs[CheckPointLeaf(f.to_point)].cluster, seen);
}

// hewvis's rows against the samples: no cluster a segment shows visible is
// missing, and the full rows are not far above what the samples reach. Base
// visibility (-fast) need only be conservative.
void ExpectConservativeAndTight(const std::string& level, const char* name) {
    for (const char* options : {"-fast", ""}) {
        SCOPED_TRACE(std::string(name) + " " + options);
        const RunResult run = RunCommand("'" + kHewvis + "' " + options + " '" + level + ".bsp'");
        ASSERT_EQ(run.status, 0) << run.out;
        const VisCheckResult r = CheckLevel(level);
        ASSERT_EQ(r.error, "");
        EXPECT_TRUE(r.failures.empty()) << r.failures.size() << " failures\n" << FailureText(r);
        const double ratio = r.average_row / r.average_reached;
        std::printf("%s %s: %d clusters, rows %.1f, sampled lower bound %.1f, ratio %.2f\n", name, options,
                    r.num_clusters, r.average_row, r.average_reached, ratio);
        if (*options)
            continue;
        EXPECT_LE(ratio, MAX_ROWS_OVER_LOWER_BOUND)
            << "rows hold " << r.average_row << " clusters on average, the samples reach " << r.average_reached
            << " of " << r.num_clusters;
    }
}

TEST(VisCheck, HewvisIsConservativeAndTightOnTheExample) {
    SKIP_WITHOUT_HEWVIS();
    ScopedTempDir dir("vischeck");
    ExpectConservativeAndTight(CompileExample(dir.path), "keep");
}

// The larger bench levels take hewvis too long for the suite; bench/vissample
// checks them in bench/run_table.sh.
TEST(VisCheck, HewvisIsConservativeAndTightOnTheTinyBenchLevel) {
    SKIP_WITHOUT_HEWVIS();
    ScopedTempDir dir("vischeck");
    ExpectConservativeAndTight(CompileBenchLevel(dir.path, "tiny"), "tiny");
}

}  // namespace
