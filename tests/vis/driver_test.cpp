// tests/vis/driver_test.cpp
// The hewvis program on levels compiled by hewmap: what it decides where the
// geometry decides, the rows it writes, the thread counts, the options and the
// bad input it refuses.
#include "vis/driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "tests/support/gamefiles.h"
#include "tests/vis/gridlevels.h"

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void LoadLevel(const std::string& base) {
    ResetLevelTables();
    LoadBSPFile((base + ".bsp").c_str());
}

// A 2 x 2 grid of rooms parted by solid walls, with openings A-B and B-D;
// C, with a light of its own, has none.
const std::vector<std::string> kRoomGridRows = {
    "#########",
    "#ALA#BLB#",
    "#AAA.BBB#",
    "#AAA#BBB#",
    "#####.###",
    "#CCC#DDD#",
    "#CLC#DLD#",
    "#CCC#DDD#",
    "#########",
};

}  // namespace

TEST(Hewvis, SBendRoomsDoNotSeeEachOther) {
    GridLevelDirectory dir;
    std::string level = dir.Compile("sbend", GridMapText(kSBendRows));
    RunResult r = dir.Vis("", level);
    ASSERT_EQ(r.status, 0) << r.out;
    LoadLevel(level);
    EXPECT_FALSE(CellsSee(SBEND_A_COLUMN, SBEND_A_ROW, SBEND_B_COLUMN, SBEND_B_ROW));
    EXPECT_FALSE(CellsSee(SBEND_B_COLUMN, SBEND_B_ROW, SBEND_A_COLUMN, SBEND_A_ROW));
    // Along the corridor each leg sees the next.
    EXPECT_TRUE(CellsSee(SBEND_A_COLUMN, SBEND_A_ROW, 6, 2));
    EXPECT_TRUE(CellsSee(7, 2, 7, 5));
    EXPECT_TRUE(CellsSee(8, 5, 10, 8));
    EXPECT_TRUE(CellsSee(SBEND_B_COLUMN, SBEND_B_ROW, 11, 8));

    // Base visibility alone cannot tell: it lets A see B.
    r = dir.Vis("-fast", level);
    ASSERT_EQ(r.status, 0) << r.out;
    LoadLevel(level);
    EXPECT_TRUE(CellsSee(SBEND_A_COLUMN, SBEND_A_ROW, SBEND_B_COLUMN, SBEND_B_ROW));
}

TEST(Hewvis, GridRoomsSeeOnlyThroughTheirOpenings) {
    GridLevelDirectory dir;
    std::string level = dir.Compile("grid", GridMapText(kRoomGridRows));
    RunResult r = dir.Vis("", level);
    ASSERT_EQ(r.status, 0) << r.out;
    LoadLevel(level);
    EXPECT_TRUE(CellsSee(2, 2, 6, 2));  // A-B through their opening
    EXPECT_TRUE(CellsSee(6, 2, 2, 2));
    EXPECT_TRUE(CellsSee(5, 3, 5, 5));  // B-D
    EXPECT_TRUE(CellsSee(5, 5, 5, 3));
    const int rooms[4][2] = {{2, 2}, {6, 2}, {6, 6}, {2, 6}};  // A, B, D, C
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        EXPECT_FALSE(CellsSee(rooms[k][0], rooms[k][1], 2, 6));  // nothing sees the sealed room C
        EXPECT_FALSE(CellsSee(2, 6, rooms[k][0], rooms[k][1]));
    }
}
