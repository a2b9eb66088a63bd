// Transfer lists and bounces over patches placed by hand in small levels built
// straight into the level tables: form factors and shares, the visibility and
// facing tests, closed rooms, colour bleeding, thread counts and the dumps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/threads.h"
#include "common/winding.h"
#include "lighter/patches.h"
#include "lighter/settings.h"
#include "lighter/trace.h"
#include "lighter/transfers.h"
#include "tests/support/gamefiles.h"
#include "tests/support/levelbuilder.h"
#include "tests/support/tempdir.h"

namespace {

constexpr int32_t OPEN = 0;
constexpr int32_t SOLID = 1;
constexpr int32_t SKY = 4;

// A visibility lump of the given clusters; sees[a][b] says whether a sees b.
// Nonzero row bytes stand for themselves; an empty byte becomes a zero run of one.
void SetVisibility(const std::vector<std::vector<bool>>& sees) {
    const int count = static_cast<int>(sees.size());
    const int row_bytes = (count + 7) / 8;
    std::vector<uint8_t> lump(4 + 8 * count);
    auto put = [&](size_t at, int32_t v) {
        for (int k = 0; k < 4; k++)
            lump[at + k] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * k));
    };
    put(0, count);
    for (int a = 0; a < count; a++) {
        const int offset = static_cast<int>(lump.size());
        put(4 + 8 * a, offset);
        put(8 + 8 * a, offset);
        for (int byte = 0; byte < row_bytes; byte++) {
            uint8_t bits = 0;
            for (int bit = 0; bit < 8; bit++) {
                const int b = byte * 8 + bit;
                if (b < count && sees[a][b])
                    bits = static_cast<uint8_t>(bits | (1 << bit));
            }
            if (bits) {
                lump.push_back(bits);
            } else {
                lump.push_back(0);
                lump.push_back(1);
            }
        }
    }
    std::memcpy(level_visibility, lump.data(), lump.size());
    level_visibility_size = static_cast<int>(lump.size());
}

void SetEveryClusterSeesEvery(int count) {
    SetVisibility(std::vector<std::vector<bool>>(count, std::vector<bool>(count, true)));
}

// Open space in front of one far-away floor plane, cluster 0, seeing itself.
void OpenLevel() {
    const int floor = AddPlane({0, 0, 1}, -1000, 2);
    const int open = AddLeaf(OPEN, 0);
    const int solid = AddLeaf(SOLID, -1);
    AddNode(floor, LeafChild(open), LeafChild(solid));
    SetEveryClusterSeesEvery(1);
    BuildTraceTree();
}

// Faces 0 (plain) and 1 (sky) for patches to belong to.
void AddFaces() {
    level_texinfo[0] = {};
    level_texinfo[0].nexttexinfo = -1;
    level_texinfo[1] = level_texinfo[0];
    level_texinfo[1].flags = SKY;
    num_level_texinfo = 2;
    level_faces[0] = {};
    level_faces[0].texinfo = 0;
    level_faces[1] = level_faces[0];
    level_faces[1].texinfo = 1;
    num_level_faces = 2;
}

constexpr int PLAIN_FACE = 0;
constexpr int SKY_FACE = 1;

// A square patch of the given area lying 1 unit behind its origin, facing
// along the normal, with its cluster taken from the leaf like a real one.
int AddPatch(Vector origin, Vector normal, float area, int face = PLAIN_FACE,
             Vector reflectivity = {0.5f, 0.5f, 0.5f}, Vector samplelight = {0, 0, 0}) {
    const int n = num_patches++;
    PatchRecord& p = patches[n];
    p = {};
    p.origin = origin;
    p.normal = normal;
    p.area = area;
    p.face = face;
    p.reflectivity = reflectivity;
    p.samplelight = samplelight;
    p.cluster = LeafForPoint(origin)->cluster;

    // Two axes across the normal, for the corners.
    const Vector helper = std::fabs(normal.z) < 0.9f ? Vector{0, 0, 1} : Vector{1, 0, 0};
    Vector u = CrossProduct(normal, helper);
    NormalizeVector(u, u);
    const Vector v = CrossProduct(normal, u);
    const float h = std::sqrt(area) * 0.5f;
    const Vector centre = origin - normal;
    Winding* w = NewWinding(4);
    w->numpoints = 4;
    w->p[0] = centre - u * h - v * h;
    w->p[1] = centre + u * h - v * h;
    w->p[2] = centre + u * h + v * h;
    w->p[3] = centre - u * h + v * h;
    p.winding = w;
    return n;
}

// A closed cube room from 0 to size on every axis: walls are the outside of
// six axial planes, the inside one leaf of cluster 0. Each wall is cut into
// cells x cells patches facing inward.
struct RoomWall {
    Vector reflectivity;
    Vector samplelight;
    int face;
};

struct RoomPatches {
    int first[6];  // first patch of each wall; wall order -x, +x, -y, +y, -z, +z
    int cells;
};

RoomPatches BuildRoom(float size, int cells, const RoomWall (&walls)[6]) {
    const int open = AddLeaf(OPEN, 0);
    const int solid = AddLeaf(SOLID, -1);
    for (int wall = 0; wall < 6; wall++) {
        const int axis = wall / 2;
        Vector normal{0, 0, 0};
        normal[axis] = 1;
        const bool high = (wall & 1) != 0;
        const int plane = AddPlane(normal, high ? size : 0, axis);
        // Node n is wall n. The inside lies in front of a low wall and behind
        // a high one, and leads on to the next wall, after the last to the room.
        const int inside = wall < 5 ? wall + 1 : LeafChild(open);
        if (high)
            AddNode(plane, LeafChild(solid), inside);
        else
            AddNode(plane, inside, LeafChild(solid));
    }
    SetEveryClusterSeesEvery(1);
    BuildTraceTree();

    RoomPatches room{};
    room.cells = cells;
    const float cell = size / cells;
    for (int wall = 0; wall < 6; wall++) {
        room.first[wall] = num_patches;
        const int axis = wall / 2;
        const bool high = (wall & 1) != 0;
        const int u = (axis + 1) % 3;
        const int v = (axis + 2) % 3;
        for (int a = 0; a < cells; a++) {
            for (int b = 0; b < cells; b++) {
                Vector normal{0, 0, 0};
                normal[axis] = high ? -1.0f : 1.0f;
                Vector origin{0, 0, 0};
                origin[axis] = (high ? size : 0) + normal[axis];
                origin[u] = (a + 0.5f) * cell;
                origin[v] = (b + 0.5f) * cell;
                AddPatch(origin, normal, cell * cell, walls[wall].face, walls[wall].reflectivity,
                         walls[wall].samplelight);
            }
        }
    }
    return room;
}

void BuildAllTransfers() {
    RunJobs(num_patches, false, BuildPatchTransfers);
}

uint64_t ShareSum(int patch) {
    uint64_t sum = 0;
    for (int k = 0; k < patches[patch].numtransfers; k++)
        sum += patches[patch].transfers[k].transfer;
    return sum;
}

// The "added" value of each pass from the verbose output of RunBounces.
std::vector<double> RunBouncesCollectingAdded() {
    verbose = true;
    testing::internal::CaptureStdout();
    RunBounces();
    const std::string out = testing::internal::GetCapturedStdout();
    verbose = false;
    std::vector<double> added;
    size_t at = 0;
    while ((at = out.find("bounce:", at)) != std::string::npos) {
        int pass = -1;
        double value = 0;
        if (std::sscanf(out.c_str() + at, "bounce:%i added:%lf", &pass, &value) == 2 &&
            pass == static_cast<int>(added.size()))
            added.push_back(value);
        at++;
    }
    return added;
}

// Frees what the patches of the last case own, so table rows start clean.
void ReleasePatches() {
    ReleaseTransferLists();
    for (int i = 0; i < num_patches; i++) {
        FreeWinding(patches[i].winding);
        patches[i].winding = nullptr;
    }
    num_patches = 0;
}

class TransfersTest : public ::testing::Test {
protected:
    void TearDown() override { ReleasePatches(); }
    void SetUp() override {
        ReleasePatches();
        ResetLevelTables();
        num_trace_nodes = 0;
        total_transfers = 0;
        numthreads = 1;
        bounce = 8;
        radmin = 0;
        nopvs = false;
        dump = false;
        verbose = false;
        AddFaces();
    }
};

using TransfersDeathTest = TransfersTest;

}  // namespace

TEST_F(TransfersTest, TwoFacingPatchesEachGetTheWholeShare) {
    OpenLevel();
    AddPatch({0, 0, 0}, {1, 0, 0}, 64);
    AddPatch({100, 0, 0}, {-1, 0, 0}, 64);
    BuildAllTransfers();
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(patches[i].numtransfers, 1);
        EXPECT_EQ(patches[i].transfers[0].patch, 1 - i);
        EXPECT_EQ(patches[i].transfers[0].transfer, 131072u);
    }
    EXPECT_EQ(total_transfers.load(), 2);
    // What the driver prints: two 8-byte records.
    EXPECT_EQ(static_cast<double>(total_transfers) * 8 / 1048576, 16.0 / 1048576);
}

TEST_F(TransfersTest, FormFactorOfFacingPatchesIsAreaOverDistanceSquared) {
    // f = 64 / 100^2 each way: kept at exactly that -radmin, dropped just above it.
    const float f = 64.0f / (100.0f * 100.0f);
    struct Case {
        const char* name;
        float radmin;
        int transfers;
    };
    const Case cases[] = {{"radmin at f", f, 1}, {"radmin just above f", std::nextafter(f, 1.0f), 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        radmin = c.radmin;
        OpenLevel();
        AddPatch({0, 0, 0}, {1, 0, 0}, 64);
        AddPatch({100, 0, 0}, {-1, 0, 0}, 64);
        BuildAllTransfers();
        EXPECT_EQ(patches[0].numtransfers, c.transfers);
        EXPECT_EQ(patches[1].numtransfers, c.transfers);
    }
}

TEST_F(TransfersTest, SharesFollowTheFormFactorsInIndexOrder) {
    // Partners at 100 and 200 units: form factors 64/10000 and 64/40000, so
    // shares of 0.8 and 0.2 of 131072, truncated.
    OpenLevel();
    AddPatch({0, 0, 0}, {1, 0, 0}, 64);
    AddPatch({100, 0, 0}, {-1, 0, 0}, 64);
    AddPatch({200, 0, 0}, {-1, 0, 0}, 64);
    BuildPatchTransfers(0);
    ASSERT_EQ(patches[0].numtransfers, 2);
    EXPECT_EQ(patches[0].transfers[0].patch, 1);
    EXPECT_EQ(patches[0].transfers[0].transfer, 104857u);
    EXPECT_EQ(patches[0].transfers[1].patch, 2);
    EXPECT_EQ(patches[0].transfers[1].transfer, 26214u);
}

TEST_F(TransfersTest, RadminDropsSmallFormFactorsAndTheRestStillAddUpToTheWhole) {
    // Partners with form factors 0.0064, 0.0016 and 0.0005 (half of -radmin).
    OpenLevel();
    AddPatch({0, 0, 0}, {1, 0, 0}, 64);
    AddPatch({100, 0, 0}, {-1, 0, 0}, 64);
    AddPatch({200, 0, 0}, {-1, 0, 0}, 64);
    AddPatch({0, 0, 0}, {1, 0, 0}, 64);  // the same origin: distance 0, never a partner
    AddPatch({200, 0, 0}, {-1, 0, 0}, 20);
    // The shooter's list with and without -radmin 0.001.
    struct Case {
        const char* name;
        float radmin;
        int transfers;
    };
    const Case cases[] = {{"radmin 0", 0, 3}, {"radmin 0.001", 0.001f, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        radmin = c.radmin;
        BuildPatchTransfers(0);
        ASSERT_EQ(patches[0].numtransfers, c.transfers);
        for (int k = 0; k < c.transfers; k++)
            EXPECT_NE(patches[0].transfers[k].patch, 3);
        const uint64_t sum = ShareSum(0);
        EXPECT_LE(sum, 131072u);
        EXPECT_GE(sum, 131072u - static_cast<uint64_t>(c.transfers));
    }
    EXPECT_EQ(patches[0].transfers[1].patch, 2);
}

TEST_F(TransfersTest, OnlyPatchesInFrontOfEachOtherArePartners) {
    struct Case {
        const char* name;
        Vector origin, normal;
        bool partner;
    };
    const Case cases[] = {
        {"facing", {100, 0, 0}, {-1, 0, 0}, true},
        {"facing at an angle", {100, 50, 0}, {-1, 0, 0}, true},
        {"behind the shooter", {-100, 0, 0}, {1, 0, 0}, false},
        {"back to back", {-100, 0, 0}, {-1, 0, 0}, false},
        {"turned away", {100, 0, 0}, {1, 0, 0}, false},
        {"side by side in one plane", {0, 100, 0}, {1, 0, 0}, false},
        {"at the shooter's origin", {0, 0, 0}, {-1, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        OpenLevel();
        AddPatch({0, 0, 0}, {1, 0, 0}, 64);
        AddPatch(c.origin, c.normal, 64);
        BuildPatchTransfers(0);
        EXPECT_EQ(patches[0].numtransfers, c.partner ? 1 : 0);
        EXPECT_EQ(patches[0].transfers != nullptr, c.partner);
    }
}

TEST_F(TransfersTest, SolidBetweenPatchesBlocksTheTransfer) {
    // A solid slab from x = 40 to x = 60 between open space on both sides.
    const int near_plane = AddPlane({1, 0, 0}, 40, 0);
    const int far_plane = AddPlane({1, 0, 0}, 60, 0);
    const int left = AddLeaf(OPEN, 0);
    const int slab = AddLeaf(SOLID, -1);
    const int right = AddLeaf(OPEN, 0);
    const int far_node = 1;
    AddNode(near_plane, far_node, LeafChild(left));
    AddNode(far_plane, LeafChild(right), LeafChild(slab));
    SetEveryClusterSeesEvery(1);
    BuildTraceTree();
    AddPatch({0, 0, 0}, {1, 0, 0}, 64);
    AddPatch({100, 0, 0}, {-1, 0, 0}, 64);
    AddPatch({30, 0, 0}, {-1, 0, 0}, 64);  // on the near side: seen
    BuildAllTransfers();
    ASSERT_EQ(patches[0].numtransfers, 1);
    EXPECT_EQ(patches[0].transfers[0].patch, 2);
    EXPECT_EQ(patches[1].numtransfers, 0);
}

TEST_F(TransfersTest, PatchWithoutClusterIsReachedOnlyWithNopvs) {
    // Open on both sides of x = 50; the far side's leaf has no cluster.
    const int plane = AddPlane({1, 0, 0}, 50, 0);
    const int far_leaf = AddLeaf(OPEN, -1);
    const int near_leaf = AddLeaf(OPEN, 0);
    AddNode(plane, LeafChild(far_leaf), LeafChild(near_leaf));
    SetEveryClusterSeesEvery(1);
    BuildTraceTree();
    AddPatch({0, 0, 0}, {1, 0, 0}, 64);
    AddPatch({100, 0, 0}, {-1, 0, 0}, 64);
    ASSERT_EQ(patches[1].cluster, -1);

    struct Case {
        const char* name;
        bool nopvs;
        int near_transfers;
    };
    const Case cases[] = {{"with visibility", false, 0}, {"with -nopvs", true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nopvs = c.nopvs;
        total_transfers = 0;
        BuildAllTransfers();
        EXPECT_EQ(patches[0].numtransfers, c.near_transfers);
        // Its own row cannot be found, so it never makes a list.
        EXPECT_EQ(patches[1].numtransfers, 0);
        EXPECT_EQ(patches[1].transfers, nullptr);
        EXPECT_EQ(total_transfers.load(), c.near_transfers);
    }
}

TEST_F(TransfersTest, ClusterOutsideTheRowIsNotAPartner) {
    // Clusters 0 and 1 on either side of x = 50; 0 sees 1 but 1 does not see 0.
    const int plane = AddPlane({1, 0, 0}, 50, 0);
    const int far_leaf = AddLeaf(OPEN, 1);
    const int near_leaf = AddLeaf(OPEN, 0);
    AddNode(plane, LeafChild(far_leaf), LeafChild(near_leaf));
    SetVisibility({{true, true}, {false, true}});
    BuildTraceTree();
    AddPatch({0, 0, 0}, {1, 0, 0}, 64);
    AddPatch({100, 0, 0}, {-1, 0, 0}, 64);
    BuildAllTransfers();
    EXPECT_EQ(patches[0].numtransfers, 1);
    EXPECT_EQ(patches[1].numtransfers, 0);
    nopvs = true;
    BuildAllTransfers();
    EXPECT_EQ(patches[1].numtransfers, 1);
}

TEST_F(TransfersTest, FacingPatchesPassLightBackAndForthButSkySwallowsIt) {
    // A lit patch (10 x 64 x 0.5 = 320 emitted) faces a second patch; two
    // passes. A plain receiver gains 320 / 64 = 5 and reflects 160 back, which
    // adds 160 / 64 = 2.5 to the first. Sky takes the light and keeps its own
    // totallight, and sends nothing back.
    struct Case {
        const char* name;
        float light;
        int receiver_face;
        float first_total, second_total;
    };
    const Case cases[] = {
        {"plain receiver", 10, PLAIN_FACE, 2.5f, 5},
        {"sky receiver", 10, SKY_FACE, 0, 0},
        {"negative light travels too", -10, PLAIN_FACE, -2.5f, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        bounce = 2;
        OpenLevel();
        AddPatch({0, 0, 0}, {1, 0, 0}, 64, PLAIN_FACE, {0.5f, 0.5f, 0.5f}, {c.light, c.light, c.light});
        AddPatch({100, 0, 0}, {-1, 0, 0}, 64, c.receiver_face);
        BuildAllTransfers();
        RunBounces();
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(patches[0].totallight[k], c.first_total);
            EXPECT_EQ(patches[1].totallight[k], c.second_total);
        }
        EXPECT_EQ(emit_light[1].x, 0);  // after pass 1 nothing came back to it
    }
}

TEST_F(TransfersTest, PatchThatSeesNothingKeepsAnEmptyListAndShootsNothing) {
    bounce = 3;
    OpenLevel();
    AddPatch({0, 0, 0}, {1, 0, 0}, 64, PLAIN_FACE, {0.5f, 0.5f, 0.5f}, {100, 100, 100});
    AddPatch({-100, 0, 0}, {-1, 0, 0}, 64);  // behind it, looking away
    BuildAllTransfers();
    EXPECT_EQ(patches[0].numtransfers, 0);
    EXPECT_EQ(patches[0].transfers, nullptr);
    RunBounces();
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(patches[0].totallight[k], 0);
        EXPECT_EQ(patches[1].totallight[k], 0);
    }
}

TEST_F(TransfersTest, ClosedRoomLosesAFactorOfTheReflectivityPerPass) {
    // Every share list of a closed room adds up to the whole, so each pass
    // passes on all it received times the reflectivity.
    const float rho = 0.5f;
    RoomWall walls[6];
    for (RoomWall& w : walls)
        w = {{rho, rho, rho}, {0, 0, 0}, PLAIN_FACE};
    walls[5].samplelight = {100, 100, 100};  // a lit ceiling
    BuildRoom(256, 4, walls);
    BuildAllTransfers();
    for (int i = 0; i < num_patches; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(patches[i].numtransfers, 80);  // 16 on each of the other five walls
        EXPECT_GE(ShareSum(i), 131072u - 80u);
    }
    EXPECT_EQ(total_transfers.load(), 96 * 80);

    bounce = 5;
    const std::vector<double> added = RunBouncesCollectingAdded();
    ASSERT_EQ(added.size(), 5u);
    // Pass 0 reflects rho of the rho reflected from 16 lit 64 x 64 patches.
    EXPECT_NEAR(added[0], 16 * 64 * 64 * 100 * 3 * rho * rho, 0.001 * added[0]);
    for (size_t b = 1; b < added.size(); b++) {
        SCOPED_TRACE(b);
        EXPECT_NEAR(added[b] / added[b - 1], rho, 0.001);
    }
}

TEST_F(TransfersTest, StrongColourOfAWallBleedsOntoTheWhiteFloorNextToIt) {
    RoomWall walls[6];
    for (RoomWall& w : walls)
        w = {{0.8f, 0.8f, 0.8f}, {0, 0, 0}, PLAIN_FACE};
    walls[0].reflectivity = {0.9f, 0.05f, 0.05f};  // the red wall at x = 0
    walls[5].samplelight = {100, 100, 100};         // white light from the ceiling
    const RoomPatches room = BuildRoom(256, 4, walls);
    BuildAllTransfers();
    RunBounces();
    // Floor patches (z = 0) run along y with a for x cells: the first column
    // touches the red wall, the last lies by the opposite wall.
    // Floor patches run along y within each x column (first index x, second
    // y): column 0 touches the red wall, the last lies by the opposite wall.
    const int floor = room.first[4];
    const int cells = room.cells;
    const PatchRecord& beside = patches[floor + 0 * cells + 1];
    const PatchRecord& across = patches[floor + (cells - 1) * cells + 1];
    ASSERT_LT(beside.origin.x, 64);
    ASSERT_GT(across.origin.x, 192);
    EXPECT_GT(beside.totallight.x, 1.5f * beside.totallight.y);
    EXPECT_FLOAT_EQ(beside.totallight.y, beside.totallight.z);
    const float beside_tint = beside.totallight.x / beside.totallight.y;
    const float across_tint = across.totallight.x / across.totallight.y;
    EXPECT_GT(beside_tint, 1.2f * across_tint);
    EXPECT_GT(across_tint, 1.0f);
}

TEST_F(TransfersTest, OneThreadAndAllCoresGiveTheSameLight) {
    // The receivers' sums are exact, so the answer does not depend on which
    // worker shot which patch.
    const int cores = AutomaticThreadCount(static_cast<int>(std::thread::hardware_concurrency()));
    std::vector<Vector> light[2];
    std::vector<std::vector<uint64_t>> shares[2];
    int64_t counts[2] = {};
    const int thread_counts[2] = {1, cores < 4 ? 4 : cores};
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(thread_counts[run]);
        SetUp();
        numthreads = thread_counts[run];
        RoomWall walls[6];
        const Vector colours[6] = {{0.9f, 0.1f, 0.1f}, {0.1f, 0.9f, 0.1f}, {0.1f, 0.1f, 0.9f},
                                   {0.7f, 0.6f, 0.5f}, {0.8f, 0.8f, 0.8f}, {0.3f, 0.4f, 0.5f}};
        for (int w = 0; w < 6; w++)
            walls[w] = {colours[w], {0, 0, 0}, PLAIN_FACE};
        walls[5].samplelight = {120, 90, 60};
        walls[1].samplelight = {3.25f, 7.5f, 1.125f};
        BuildRoom(256, 6, walls);
        BuildAllTransfers();
        counts[run] = total_transfers.load();
        for (int i = 0; i < num_patches; i++) {
            std::vector<uint64_t> list;
            for (int k = 0; k < patches[i].numtransfers; k++)
                list.push_back(static_cast<uint64_t>(patches[i].transfers[k].patch) << 32 |
                               patches[i].transfers[k].transfer);
            shares[run].push_back(list);
        }
        RunBounces();
        for (int i = 0; i < num_patches; i++)
            light[run].push_back(patches[i].totallight);
    }
    EXPECT_EQ(counts[0], counts[1]);
    EXPECT_EQ(counts[0], 216 * 180);
    EXPECT_EQ(shares[0], shares[1]);
    ASSERT_EQ(light[0].size(), light[1].size());
    for (size_t i = 0; i < light[0].size(); i++) {
        SCOPED_TRACE(i);
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(light[0][i][k], light[1][i][k]);
    }
}

TEST_F(TransfersTest, DumpsAreWrittenAfterTheFirstAndTheLastPass) {
    struct Case {
        int passes;
        std::vector<std::string> written, absent;
    };
    const Case cases[] = {
        {1, {"bounce0.txt"}, {"bounce1.txt"}},
        {3, {"bounce0.txt", "bounce2.txt"}, {"bounce1.txt", "bounce3.txt"}},
    };
    char old_dir[4096];
    ASSERT_NE(getcwd(old_dir, sizeof(old_dir)), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.passes);
        SetUp();
        const ScopedTempDir temp("hewmap_bounce");
        const std::string dir = temp.dir;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        dump = true;
        bounce = c.passes;
        OpenLevel();
        AddPatch({0, 0, 0}, {1, 0, 0}, 64, PLAIN_FACE, {0.5f, 0.5f, 0.5f}, {10, 10, 10});
        AddPatch({100, 0, 0}, {-1, 0, 0}, 64);
        BuildAllTransfers();
        RunBounces();
        for (const std::string& name : c.written)
            EXPECT_TRUE(FileIsPresent(dir + name)) << name;
        for (const std::string& name : c.absent)
            EXPECT_FALSE(FileIsPresent(dir + name)) << name;
        ASSERT_EQ(chdir(old_dir), 0);
    }
}

TEST_F(TransfersTest, DumpListsEveryPatchWindingWithItsLight) {
    OpenLevel();
    AddPatch({1, 4, 4}, {1, 0, 0}, 64);
    patches[0].totallight = {1.5f, 0.25f, 100};
    AddPatch({100, 0, 0}, {-1, 0, 0}, 64);
    patches[1].winding->numpoints = 3;
    patches[1].winding->p[0] = {1, 2, 3};
    patches[1].winding->p[1] = {-4, 5.5f, 6};
    patches[1].winding->p[2] = {7, 8, 9.125f};
    const ScopedTempDir temp("hewmap_bounce");
    const std::string name = temp.dir + "dump.txt";
    WriteBounceDump(name.c_str());
    const FileBytes bytes = ReadFileBytes(name);
    const std::string text(bytes.begin(), bytes.end());
    // Patch 0 is the square of side 8 around (0, 4, 4) in the x = 0 plane.
    std::string expected = "4\n";
    char line[128];
    for (int k = 0; k < 4; k++) {
        const Vector& p = patches[0].winding->p[k];
        std::snprintf(line, sizeof(line), "%5.2f %5.2f %5.2f 1.500 0.250 100.000\n", p.x, p.y, p.z);
        expected += line;
    }
    expected += "\n3\n"
                " 1.00  2.00  3.00 0.000 0.000 0.000\n"
                "-4.00  5.50  6.00 0.000 0.000 0.000\n"
                " 7.00  8.00  9.12 0.000 0.000 0.000\n"
                "\n";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(patches[0].winding->p[0].x, 0.0f);
}

TEST_F(TransfersTest, ReleaseFreesEveryListAndClampRaisesNegativeLightToZero) {
    OpenLevel();
    AddPatch({0, 0, 0}, {1, 0, 0}, 64);
    AddPatch({100, 0, 0}, {-1, 0, 0}, 64);
    BuildAllTransfers();
    ASSERT_EQ(patches[0].numtransfers, 1);
    ReleaseTransferLists();
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(patches[i].numtransfers, 0);
        EXPECT_EQ(patches[i].transfers, nullptr);
    }
    patches[0].totallight = {-1, 0, 2};
    patches[1].totallight = {3, -0.5f, -100};
    ClampPatchLight();
    EXPECT_EQ(patches[0].totallight.x, 0);
    EXPECT_EQ(patches[0].totallight.y, 0);
    EXPECT_EQ(patches[0].totallight.z, 2);
    EXPECT_EQ(patches[1].totallight.x, 3);
    EXPECT_EQ(patches[1].totallight.y, 0);
    EXPECT_EQ(patches[1].totallight.z, 0);
}

TEST_F(TransfersDeathTest, DumpThatCannotBeCreatedStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OpenLevel();
    AddPatch({0, 0, 0}, {1, 0, 0}, 64);
    EXPECT_EXIT(
        {
            fflush(stdout);
            dup2(2, 1);
            WriteBounceDump("/nonexistent-dir/bounce0.txt");
        },
        testing::ExitedWithCode(1), "Couldn't open /nonexistent-dir/bounce0.txt");
}

TEST_F(TransfersDeathTest, ShootingOutsideABounceRunStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OpenLevel();
    AddPatch({0, 0, 0}, {1, 0, 0}, 64);
    EXPECT_EXIT(
        {
            fflush(stdout);
            dup2(2, 1);
            ShootPatchLight(0);
        },
        testing::ExitedWithCode(1),
                "ShootPatchLight: patch 0 shot outside a bounce pass");
}

TEST_F(TransfersDeathTest, PatchOfAMissingFaceStopsTheBounces) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    bounce = 1;
    OpenLevel();
    AddPatch({0, 0, 0}, {1, 0, 0}, 64);
    patches[0].face = 7;
    EXPECT_EXIT(
        {
            fflush(stdout);
            dup2(2, 1);
            RunBounces();
        },
        testing::ExitedWithCode(1),
                "patch 0: face 7 is not one of the level's 2 faces");
}

// Clusters 0 (x < 50) and 1 (x > 50, y < 80) with a solid block at x > 50,
// y > 80; 0 sees both, 1 sees only itself.
void TwoClustersAndABlock() {
    const int split_x = AddPlane({1, 0, 0}, 50, 0);
    const int split_y = AddPlane({0, 1, 0}, 80, 1);
    const int west = AddLeaf(OPEN, 0);
    const int east = AddLeaf(OPEN, 1);
    const int block = AddLeaf(SOLID, -1);
    AddNode(split_x, 1, LeafChild(west));
    AddNode(split_y, LeafChild(block), LeafChild(east));
    SetVisibility({{true, true}, {false, true}});
    BuildTraceTree();
}

// Lists of every patch, to compare two builds.
std::vector<std::vector<std::pair<int, uint32_t>>> AllLists() {
    std::vector<std::vector<std::pair<int, uint32_t>>> lists(num_patches);
    for (int i = 0; i < num_patches; i++)
        for (int k = 0; k < patches[i].numtransfers; k++)
            lists[i].push_back({patches[i].transfers[k].patch, patches[i].transfers[k].transfer});
    return lists;
}

TEST_F(TransfersTest, PreparedTableGivesTheSameListsAsThePatchRecords) {
    // 0 sees both clusters, 1 sees only itself. Some patches have no cluster.
    TwoClustersAndABlock();
    uint32_t seed = 99;
    auto next = [&seed](int range) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 8) % static_cast<uint32_t>(range));
    };
    const Vector normals[4] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}};
    for (int n = 0; n < 80; n++) {
        const Vector origin{static_cast<float>(next(100)), static_cast<float>(next(78)),
                            static_cast<float>(next(20))};
        const int patch = AddPatch(origin, normals[next(4)], static_cast<float>(16 + next(64)));
        if (n % 13 == 5)
            patches[patch].cluster = -1;
    }
    // Several workers, so each job's marks must be its own worker's.
    numthreads = 4;
    for (const bool without_pvs : {false, true}) {
        SCOPED_TRACE(without_pvs ? "-nopvs" : "with the rows");
        nopvs = without_pvs;
        BuildAllTransfers();
        const auto from_records = AllLists();
        const int64_t records_total = total_transfers.exchange(0);
        PrepareTransferBuild();
        BuildAllTransfers();
        EXPECT_EQ(AllLists(), from_records);
        EXPECT_EQ(total_transfers.load(), records_total);
        EXPECT_GT(records_total, 0);
        ReleaseTransferLists();
        total_transfers = 0;
    }
}

TEST_F(TransfersTest, PairedBuildGivesTheSameListsAsOneJobPerPatch) {
    // The rows are one-sided, 0 seeing 1 but not 1 seeing 0, so a pair may
    // belong in one list alone; patches inside the block have no cluster.
    TwoClustersAndABlock();
    uint32_t seed = 7;
    auto next = [&seed](int range) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 8) % static_cast<uint32_t>(range));
    };
    const Vector normals[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0.6f, 0.8f, 0}, {-0.8f, 0, 0.6f}};
    // More patches than one block of the second pass takes.
    for (int n = 0; n < 1100; n++) {
        const Vector origin{static_cast<float>(next(100)), static_cast<float>(next(95)),
                            static_cast<float>(next(20))};
        AddPatch(origin, normals[next(6)], static_cast<float>(16 + next(64)));
    }
    numthreads = 4;
    struct Case {
        const char* name;
        bool without_pvs;
        float smallest;
    };
    const Case cases[] = {{"with the rows", false, 0}, {"-nopvs", true, 0}, {"-radmin", false, 0.004f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nopvs = c.without_pvs;
        radmin = c.smallest;
        PrepareTransferBuild();
        BuildAllTransfers();
        const auto per_patch = AllLists();
        const int64_t per_patch_total = total_transfers.exchange(0);
        ReleaseTransferLists();
        BuildAllPatchTransfers();
        EXPECT_EQ(AllLists(), per_patch);
        EXPECT_EQ(total_transfers.load(), per_patch_total);
        EXPECT_GT(per_patch_total, 0);
        ReleaseTransferLists();
        total_transfers = 0;
    }
    radmin = 0;
}

TEST_F(TransfersTest, PairedBuildStandsDownForPatchesOutsideTheirOriginsCluster) {
    OpenLevel();
    AddPatch({0, 0, 0}, {1, 0, 0}, 64);
    AddPatch({100, 0, 0}, {-1, 0, 0}, 64);
    AddPatch({50, 50, 0}, {0, -1, 0}, 64);
    BuildAllTransfers();
    const auto per_patch = AllLists();
    ReleaseTransferLists();
    // A cluster the origin's row does not come from: each list is its own row's.
    patches[2].cluster = -1;
    BuildAllTransfers();
    const auto moved = AllLists();
    ReleaseTransferLists();
    BuildAllPatchTransfers();
    EXPECT_EQ(AllLists(), moved);
    EXPECT_NE(moved, per_patch);
}

TEST_F(TransfersTest, ReleasingTheListsDropsThePreparedTable) {
    OpenLevel();
    AddPatch({0, 0, 0}, {1, 0, 0}, 64);
    AddPatch({100, 0, 0}, {-1, 0, 0}, 64);
    PrepareTransferBuild();
    BuildAllTransfers();
    EXPECT_EQ(patches[0].numtransfers, 1);
    ReleaseTransferLists();
    // Turned away after the table was dropped: the records decide again.
    patches[1].normal = {1, 0, 0};
    BuildAllTransfers();
    EXPECT_EQ(patches[0].numtransfers, 0);
}
