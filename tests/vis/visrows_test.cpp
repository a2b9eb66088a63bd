// tests/vis/visrows_test.cpp
#include "vis/visrows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "common/bspfile.h"
#include "vis/basevis.h"
#include "vis/portalfile.h"
#include "tests/vis/gridlevels.h"

namespace {

// Checks the row compressor against hand-worked bytes and the decoder, then the lump's size limit,
// then the path from per-portal sets to the finished lump. That last test fills the global level
// and portal tables by hand and builds cluster rows, hearing rows and the lump in that order,
// since each stage works from what the earlier ones left in the globals. It releases them at the
// end.
std::vector<uint8_t> Compressed(const std::vector<uint8_t>& row) {
    // Lone zeros are the worst case, each growing to two bytes; the extra two keep the buffer
    // non-empty for an empty row.
    std::vector<uint8_t> out(2 * row.size() + 2);
    out.resize(size_t(CompressVisRow(row.data(), int(row.size()), out.data())));
    return out;
}

}  // namespace

TEST(VisRows, CompressionWritesRunsOfZerosAsZeroAndCount) {
    struct Case {
        std::vector<uint8_t> row, compressed;
    };
    // A count is one byte, so 300 zeros split into runs of 255 and 45.
    std::vector<uint8_t> long_zeros(300, 0), long_compressed = {0, 255, 0, 45};
    const Case cases[] = {
        {{}, {}},
        {{0x01}, {0x01}},
        {{0x00}, {0x00, 0x01}},
        {{0x00, 0x00, 0x05, 0x00}, {0x00, 0x02, 0x05, 0x00, 0x01}},
        {{0xff, 0x80, 0x00, 0x00, 0x00, 0x01}, {0xff, 0x80, 0x00, 0x03, 0x01}},
        {long_zeros, long_compressed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row.size());
        std::vector<uint8_t> out = Compressed(c.row);
        EXPECT_EQ(out, c.compressed);
        // The level's own decoder gives the row back, to the byte.
        std::vector<uint8_t> back(c.row.size() + 1, 0xee);
        DecompressVisRow(out.data(), out.data() + out.size(), back.data(), int(c.row.size()));
        back.pop_back();
        EXPECT_EQ(back, c.row);
    }
}

using VisRowsDeathTest = testing::Test;

TEST(VisRowsDeathTest, ALumpOverTheCapacityIsRefusedNamingTheLevel) {
    CheckVisibilityCapacity("maps/e1.bsp", MAX_MAP_VISIBILITY);  // exactly full is fine
    // The exit happens in a child process whose stderr is matched, so stdout is pointed there
    // first.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            CheckVisibilityCapacity("maps/e1.bsp", int64_t(MAX_MAP_VISIBILITY) + 1);
        },
        testing::ExitedWithCode(1), LiteralPattern("maps/e1.bsp: the visibility lump would take 16777217 bytes, "
                                                       "more than MAX_MAP_VISIBILITY (16777216)"));
}

// Three clusters in a line, 0 - 1 - 2, with hand-set portal sets: 0 sees
// through into 1 only, 1 sees both, 2 sees 1. Hearing from 0 reaches 2 through 1.
TEST(VisRows, RowsAreTheUnionOfTheLeavingPortalsSetsAndHearingTheUnionOfRows) {
    ResetLevelTables();
    ReleasePortals();
    num_vis_clusters = 3;
    num_vis_portals = 4;
    vis_portals = new VisPortal[4]();
    vis_clusters = new VisCluster[3]();
    cluster_portals = new int[4];
    // 0: 0 -> 1, 1: 1 -> 0, 2: 1 -> 2, 3: 2 -> 1
    const int owner[4] = {0, 1, 1, 2}, into[4] = {1, 0, 2, 1};
    for (int i = 0; i < 4; i++) {
        vis_portals[i].owner = owner[i];
        vis_portals[i].cluster = into[i];
        cluster_portals[i] = i;
    }
    // First index into cluster_portals, then count: cluster 1 owns entries 1 and 2.
    vis_clusters[0] = {0, 1};
    vis_clusters[1] = {1, 2};
    vis_clusters[2] = {3, 1};
    // Four portal bits fit in one 64-bit word, so sets needs one word per portal.
    portal_words = 1;
    std::vector<uint64_t> sets(4, 0);
    // 2 -> 1 sees on through portal 1 into 0; the rest see nothing beyond their neighbour.
    sets[3] = uint64_t(1) << 1;
    BuildClusterRows(sets.data());
    EXPECT_EQ(vis_row_bytes, 1);
    EXPECT_EQ(cluster_rows[0], 0b011);
    EXPECT_EQ(cluster_rows[1], 0b111);
    // Bit 2 is the cluster itself, bit 1 comes from portal 3 and bit 0 from portal 1 in that
    // portal's set.
    EXPECT_EQ(cluster_rows[2], 0b111);
    EXPECT_NEAR(AverageClustersVisible(), 8.0 / 3.0, 1e-12);
    BuildHearableRows();
    // Cluster 0 sees 0 and 1, and 0b011 | 0b111 adds cluster 2.
    EXPECT_EQ(hear_rows[0], 0b111);
    EXPECT_EQ(hear_rows[1], 0b111);
    EXPECT_EQ(hear_rows[2], 0b111);

    WriteVisibilityLump("test.bsp");
    // Little-endian count, then a seen and a heard offset per cluster; rows start at 4 + 3 * 8 =
    // 28. Equal rows are still stored separately.
    const std::vector<uint8_t> expected = {3, 0, 0, 0, 28, 0, 0, 0, 29, 0, 0, 0, 30, 0, 0, 0,
                                           31, 0, 0, 0, 32, 0, 0, 0, 33, 0, 0, 0, 3, 7, 7, 7, 7, 7};
    EXPECT_EQ(std::vector<uint8_t>(level_visibility, level_visibility + level_visibility_size), expected);
    EXPECT_EQ(VisibilityLumpSize(), int64_t(expected.size()));
    ReleaseVisRows();
    ReleasePortals();
}
