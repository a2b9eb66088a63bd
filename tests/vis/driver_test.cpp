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
#include "common/winding.h"
#include "tests/support/gamefiles.h"
#include "tests/vis/gridlevels.h"

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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

// The S-bend's two end rooms are joined only by a corridor that turns, so the portal walk has to
// rule the pair out even though a path through open space joins them. CellsSee takes a column and
// a row, first for the cell that looks and then for the cell looked at. Both directions are asked
// because every cluster has a row of its own.
TEST(Hewvis, SBendRoomsDoNotSeeEachOther) {
    GridLevelDirectory dir;
    std::string level = dir.Compile("sbend", GridMapText(kSBendRows));
    RunResult r = dir.Vis("", level);
    ASSERT_EQ(r.status, 0) << r.out;
    // The program rewrites the .bsp on disk, so the level is loaded only after the run; tables
    // loaded earlier would not hold the new rows.
    LoadCompiledLevel(level, false);
    EXPECT_FALSE(CellsSee(SBEND_A_COLUMN, SBEND_A_ROW, SBEND_B_COLUMN, SBEND_B_ROW));
    EXPECT_FALSE(CellsSee(SBEND_B_COLUMN, SBEND_B_ROW, SBEND_A_COLUMN, SBEND_A_ROW));
    // Along the corridor each leg sees the next.
    EXPECT_TRUE(CellsSee(SBEND_A_COLUMN, SBEND_A_ROW, 6, 2));
    EXPECT_TRUE(CellsSee(7, 2, 7, 5));
    EXPECT_TRUE(CellsSee(8, 5, 10, 8));
    EXPECT_TRUE(CellsSee(SBEND_B_COLUMN, SBEND_B_ROW, 11, 8));

    // Base visibility alone cannot tell: it lets A see B.
    r = dir.Vis("-fast", level);
    // This run starts from the file the first run wrote, so the expectation below also fails if
    // the old, tighter rows are kept instead of being replaced.
    ASSERT_EQ(r.status, 0) << r.out;
    LoadCompiledLevel(level, false);
    EXPECT_TRUE(CellsSee(SBEND_A_COLUMN, SBEND_A_ROW, SBEND_B_COLUMN, SBEND_B_ROW));
}

// Cells are counted from 0 within kRoomGridRows, column first: (2, 2) is in A, (6, 2) in B, with
// the opening between them at (4, 2). The pair (5, 3) and (5, 5) lies directly on either side of
// the opening at (5, 4), so B and D have a straight line of sight there.
TEST(Hewvis, GridRoomsSeeOnlyThroughTheirOpenings) {
    GridLevelDirectory dir;
    std::string level = dir.Compile("grid", GridMapText(kRoomGridRows));
    RunResult r = dir.Vis("", level);
    ASSERT_EQ(r.status, 0) << r.out;
    LoadCompiledLevel(level, false);
    EXPECT_TRUE(CellsSee(2, 2, 6, 2));  // A-B through their opening
    EXPECT_TRUE(CellsSee(6, 2, 2, 2));
    EXPECT_TRUE(CellsSee(5, 3, 5, 5));  // B-D
    EXPECT_TRUE(CellsSee(5, 5, 5, 3));
    // C stands last so that the loop can stop at 3 and compare just A, B and D with it.
    const int rooms[4][2] = {{2, 2}, {6, 2}, {6, 6}, {2, 6}};  // A, B, D, C
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        EXPECT_FALSE(CellsSee(rooms[k][0], rooms[k][1], 2, 6));  // nothing sees the sealed room C
        EXPECT_FALSE(CellsSee(2, 6, rooms[k][0], rooms[k][1]));
    }
}

namespace {

// The lump of a level file by its directory, as bytes.
std::vector<uint8_t> LumpBytes(const FileBytes& file, int lump) {
    // The directory starts at byte 8, after two 4-byte fields, and holds an offset and a length of
    // 4 bytes each per lump. For lump 3 the offset is at byte 32 and the length at byte 36. The
    // offset counts from the start of the file. The numbers are copied with memcpy because the
    // buffer is plain bytes.
    int32_t offset, length;
    std::memcpy(&offset, file.data() + 8 + 8 * lump, 4);
    std::memcpy(&length, file.data() + 12 + 8 * lump, 4);
    return std::vector<uint8_t>(file.begin() + offset, file.begin() + offset + length);
}

int32_t FileVersion(const FileBytes& file) {
    int32_t version;
    // The version is the second 4-byte field, just ahead of the directory that LumpBytes reads.
    std::memcpy(&version, file.data() + 4, 4);
    return version;
}

// Decodes one row strictly: every run must end inside the row. Returns the
// number of compressed bytes it took.
int StrictRowLength(const std::vector<uint8_t>& lump, int offset, int row_bytes, std::vector<uint8_t>& row) {
    // The row starts out all zero, so a run of zeros below only has to move `produced` forward.
    // With row_bytes 4, the bytes 5 0 2 9 decode to 5 0 0 9 and the result is 4, the compressed
    // bytes used.
    row.assign(size_t(row_bytes), 0);
    int at = offset, produced = 0;
    while (produced < row_bytes) {
        EXPECT_LT(at, int(lump.size()));
        // An EXPECT does not leave the function, so this return keeps the read inside the lump.
        // The caller takes -1 as the sign to stop.
        if (at >= int(lump.size()))
            return -1;
        uint8_t b = lump[size_t(at++)];
        if (b) {
            row[size_t(produced++)] = b;
            continue;
        }
        // A zero byte is followed by the length of its run. A length of 0 would stand for nothing,
        // and a run may not carry on into the next row, so a writer has to cut it at the row's
        // end.
        int run = lump[size_t(at++)];
        EXPECT_GE(run, 1);
        EXPECT_LE(produced + run, row_bytes) << "a run of zeros past the row's end";
        produced += run;
    }
    return at - offset;
}

// A level with many clusters: the S-bend beside a room full of pillars.
std::string PillarHallText() {
    // The hall is closed by its own walls on all four sides, so it is a space apart from the
    // S-bend above it. The rows are copied first because kSBendRows is shared with other tests.
    std::vector<std::string> rows = kSBendRows;
    rows.insert(rows.end(), {
                                "##################",
                                "#L...............#",
                                "#.#..#..#..#..#..#",
                                "#................#",
                                "#..#..#..#..#..#.#",
                                "#................#",
                                "##################",
                            });
    return GridMapText(rows);
}

}  // namespace

// The visibility lump is a cluster count, then two offsets per cluster (seen, then heard), then
// the packed rows. The test first walks all the rows in file order, decoding each one, and then
// builds every heard row again from the seen rows and compares the two.
TEST(Hewvis, RowsDecodeToTheirLengthAndHearingIsTheUnionOfSeenRows) {
    GridLevelDirectory dir;
    std::string level = dir.Compile("hall", PillarHallText());
    RunResult r = dir.Vis("", level);
    ASSERT_EQ(r.status, 0) << r.out;
    FileBytes file = ReadFileBytes(level + ".bsp");
    std::vector<uint8_t> lump = LumpBytes(file, LUMP_VISIBILITY);
    ASSERT_GE(lump.size(), 4u);
    int32_t clusters;
    std::memcpy(&clusters, lump.data(), 4);
    // More than 10 clusters means rows of at least two bytes, so the byte and bit arithmetic is
    // tried beyond the first byte.
    ASSERT_GT(clusters, 10);
    // One bit per cluster, rounded up to whole bytes: 11 clusters take 2 bytes.
    int row_bytes = (clusters + 7) / 8;
    std::vector<std::vector<uint8_t>> seen(static_cast<size_t>(clusters)), heard(static_cast<size_t>(clusters));
    // The first row follows the count and the offset pairs directly: with 11 clusters that is byte
    // 4 + 88 = 92. Offsets count from the start of the lump.
    int expected_offset = 4 + 8 * clusters;
    for (int c = 0; c < clusters; c++) {
        for (int kind = 0; kind < 2; kind++) {
            int32_t offset;
            std::memcpy(&offset, lump.data() + 4 + 8 * c + 4 * kind, 4);
            // Rows follow each other without gaps, so each ends where the next begins.
            EXPECT_EQ(offset, expected_offset);
            int length = StrictRowLength(lump, offset, row_bytes, kind ? heard[size_t(c)] : seen[size_t(c)]);
            // This must end the test, since a length of -1 would put every later expected offset
            // out of step.
            ASSERT_GT(length, 0);
            expected_offset = offset + length;
        }
        // Bit c & 7 of byte c >> 3 stands for cluster c, lowest bit first: cluster 10 is bit 2 of
        // byte 1.
        EXPECT_TRUE((seen[size_t(c)][size_t(c >> 3)] >> (c & 7)) & 1) << "cluster " << c << " sees itself";
    }
    // The last row has to end exactly at the lump's end, with no bytes left over.
    EXPECT_EQ(expected_offset, int(lump.size()));
    for (int c = 0; c < clusters; c++) {
        // This needs a second loop because c may see a cluster with a higher number, whose row has
        // to be decoded first. A cluster sees itself, so its own seen row is part of the union.
        std::vector<uint8_t> expect(size_t(row_bytes), 0);
        for (int d = 0; d < clusters; d++)
            if ((seen[size_t(c)][size_t(d >> 3)] >> (d & 7)) & 1)
                for (int b = 0; b < row_bytes; b++)
                    expect[size_t(b)] |= seen[size_t(d)][size_t(b)];
        EXPECT_EQ(heard[size_t(c)], expect) << "cluster " << c;
        // No bit past the last cluster.
        if (clusters % 8) {
            // With 11 clusters the last byte uses its 3 low bits, so shifting by 3 must leave 0.
            // With a multiple of 8 the whole byte is in use and there is nothing to check, hence
            // the condition.
            EXPECT_EQ(seen[size_t(c)].back() >> (clusters % 8), 0);
        }
    }
}

TEST(Hewvis, OneClusterLevelSeesItself) {
    GridLevelDirectory dir;
    std::string level = dir.Compile("box", GridMapText({"#####", "#.L.#", "#####"}));
    RunResult r = dir.Vis("", level);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "    1 clusters\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "    0 portals")) << r.out;
    std::vector<uint8_t> lump = LumpBytes(ReadFileBytes(level + ".bsp"), LUMP_VISIBILITY);
    // Count 1, both offsets 12, one row of one byte holding the cluster itself, shared by nothing.
    const std::vector<uint8_t> expected = {1, 0, 0, 0, 12, 0, 0, 0, 13, 0, 0, 0, 1, 1};
    // The two rows follow the 12 bytes of count and offsets: the seen row at byte 12 and the heard
    // row at byte 13, each a single byte with bit 0 set.
    EXPECT_EQ(lump, expected);
}

TEST(Hewvis, EveryThreadCountWritesTheSameFile) {
    GridLevelDirectory dir;
    std::string level = dir.Compile("hall", PillarHallText());
    // Every run must start from these bytes. Without putting them back, the second and third runs
    // would read a file that already has visibility in it.
    FileBytes compiled = ReadFileBytes(level + ".bsp");
    FileBytes first;
    // The empty string leaves the number of threads to the program.
    for (const char* threads : {"-threads 1", "-threads 3", ""}) {
        SCOPED_TRACE(threads);
        WriteFileBytes(level + ".bsp", compiled);
        RunResult r = dir.Vis(threads, level);
        ASSERT_EQ(r.status, 0) << r.out;
        FileBytes out = ReadFileBytes(level + ".bsp");
        if (first.empty())
            first = out;
        // The first run is compared with itself; the check bites from the second run on.
        EXPECT_TRUE(out == first);
    }
}

TEST(Hewvis, KeepsTheVersionAndEveryOtherLump) {
    GridLevelDirectory dir;
    for (const char* options : {"", "-format_tk"}) {
        SCOPED_TRACE(options);
        // Each round compiles again under the same name, which replaces the file the previous
        // round left.
        std::string level = dir.Compile("sbend", GridMapText(kSBendRows), options);
        FileBytes before = ReadFileBytes(level + ".bsp");
        RunResult r = dir.Vis("", level);
        ASSERT_EQ(r.status, 0) << r.out;
        FileBytes after = ReadFileBytes(level + ".bsp");
        // The number of lumps to compare is taken from the version, so a changed version has to
        // stop the test before the directory is read by the wrong count.
        ASSERT_EQ(FileVersion(after), FileVersion(before));
        int lumps = FileVersion(before) == BSP_VERSION_VARIANT ? HEADER_LUMPS_VARIANT : HEADER_LUMPS;
        for (int lump = 0; lump < lumps; lump++) {
            SCOPED_TRACE(LumpName(lump));
            // Lumps are compared by content and not by offset, so they may move within the file
            // when the visibility lump grows.
            if (lump == LUMP_VISIBILITY)
                EXPECT_GT(LumpBytes(after, lump).size(), LumpBytes(before, lump).size());
            else
                EXPECT_TRUE(LumpBytes(after, lump) == LumpBytes(before, lump));
        }
    }
}

TEST(Hewvis, BannerCountsAndUsage) {
    GridLevelDirectory dir;
    std::string level = dir.Compile("sbend", GridMapText(kSBendRows));
    // The level is named with its extension here and without it in the other tests; both forms
    // have to work.
    RunResult r = dir.Vis("-v -threads 2", level + ".bsp");
    ASSERT_EQ(r.status, 0) << r.out;
    // The pieces stop short of counts, averages and times, which depend on the level and the
    // machine.
    for (const char* part : {"----------- hewvis -----------\n", " clusters\n", " portals (", "--- BasePortalVis ---\n",
                             "0...1...2...3...4...5...6...7...8...9...", "average clusters visible (base): ",
                             "--- PortalFlow ---\n", "average clusters visible (full): ", "visibility lump: ",
                             " seconds elapsed", "portal     0 (line 4, cluster "})
        EXPECT_TRUE(Contains(r.out, part)) << part << "\n" << r.out;

    r = dir.Vis("-fast", level);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(Contains(r.out, "--- PortalFlow ---")) << r.out;

    r = dir.Vis("-help", "");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "usage: hewvis [options] level\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "-threads #")) << r.out;

    for (const char* bad : {"", "-threads", "-threads 0", "-bogus"}) {
        SCOPED_TRACE(bad);
        // The program is called directly so that the command line holds nothing but the bad
        // arguments; the empty string stands for no arguments at all.
        r = RunCommand("'" + kHewvisProgram + "' " + bad);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(Contains(r.out, "************ ERROR ************")) << r.out;
    }
}

namespace {

// A newline ends a line and does not start another, so "a\n\nb\n" gives "a", "" and "b". A last
// line without a newline is kept too.
std::vector<std::string> TextLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Puts a newline after every line, which undoes TextLines for text that ends in one. No lines give
// an empty text, which the empty file case relies on.
std::string JoinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// The count in front matches the points that follow, so a refusal is about the number itself and
// not about a mismatch. For 2 the line is "2 0 1 (64 -128 0 ) (64 -128 0 ) ".
std::string RepeatedPoints(int count) {
    std::string text = std::to_string(count) + " 0 1 ";
    for (int i = 0; i < count; i++)
        text += "(64 -128 0 ) ";
    return text;
}

struct BadPortalCase {
    const char* name;
    // A positive value is the line to replace, counted from 1. Otherwise -1 drops the last line,
    // -2 repeats it, and -3 empties the file; text is not used for these.
    int line;               // 0: replace nothing but what change does
    const char* text;       // the line's new text, when line is set
    const char* message;    // a piece of the fault's wording
};

}  // namespace

TEST(Hewvis, BadPortalFilesAreRefusedAndTheLevelIsLeftAlone) {
    GridLevelDirectory dir;
    std::string level = dir.Compile("sbend", GridMapText(kSBendRows));
    const std::string portal_path = level + ".prt";
    const FileBytes good_bytes = ReadFileBytes(portal_path);
    const std::string good(good_bytes.begin(), good_bytes.end());
    const std::vector<std::string> lines = TextLines(good);
    ASSERT_GT(lines.size(), 5u);
    const FileBytes compiled = ReadFileBytes(level + ".bsp");
    // Kept in a variable because the table below stores only a pointer to its characters, which
    // must stay valid through the loop.
    const std::string too_many = RepeatedPoints(MAX_POINTS_ON_WINDING + 1);

    const BadPortalCase cases[] = {
        {"header", 1, "PRT2", "line 1: the header is not \"PRT1\""},
        {"cluster count", 2, "99", "line 2: 99 clusters, but the level's leaf lump holds"},
        {"too few points", 4, "2 0 1 (64 -128 0 ) (256 -128 0 ) ", "line 4: portal 0 has 2 points, fewer than 3"},
        {"too many points", 4, too_many.c_str(), "more than MAX_POINTS_ON_WINDING (64)"},
        {"not finite", 4, "4 0 1 (64 -128 nan ) (256 -128 0 ) (256 -128 128 ) (64 -128 128 ) ",
         "line 4: point 0 has a coordinate \"nan\" that is not finite"},
        {"infinite", 4, "4 0 1 (64 -128 0 ) (inf -128 0 ) (256 -128 128 ) (64 -128 128 ) ", "that is not finite"},
        {"outside the world", 4, "4 0 1 (64 -128 0 ) (99999 -128 0 ) (99999 -128 128 ) (64 -128 128 ) ",
         "line 4: point 1 (99999 -128 0) lies outside the world's bounds"},
        {"cluster out of range", 4, "4 0 99 (64 -128 0 ) (256 -128 0 ) (256 -128 128 ) (64 -128 128 ) ",
         "line 4: the second cluster 99 is outside the level's"},
        {"negative cluster", 4, "4 -1 1 (64 -128 0 ) (256 -128 0 ) (256 -128 128 ) (64 -128 128 ) ",
         "line 4: the first cluster -1 is outside"},
        {"not planar", 4, "4 0 1 (64 -128 0 ) (256 -128 0 ) (256 -100 128 ) (64 -128 128 ) ", "off the portal's plane"},
        {"short line", 4, "4 0 1 (64 -128 0 ) (256 -128 0 ) ", "line 4: the portal line ends after 2 of its 4 points"},
        {"a point too many", 4, "3 0 1 (64 -128 0 ) (256 -128 0 ) (256 -128 128 ) (64 -128 128 ) ",
         "line 4: portal 0 has more than its 3 points"},
        {"truncated file", -1, nullptr, "the file ends after"},
        {"extra portal", -2, nullptr, "more portal lines than the"},
        {"empty file", -3, nullptr, "line 1: the file is empty"},
    };
    for (const BadPortalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a fresh copy, so every file has just the one fault its message is
        // about.
        std::vector<std::string> changed = lines;
        if (c.line > 0)
            changed[size_t(c.line - 1)] = c.text;
        else if (c.line == -1)
            changed.pop_back();
        else if (c.line == -2)
            changed.push_back(lines.back());
        else
            changed.clear();
        WriteFileText(portal_path, JoinLines(changed));
        RunResult r = dir.Vis("", level);
        EXPECT_EQ(r.status, 1) << r.out;
        // The path has to follow the banner directly, so the user learns first which file is at
        // fault.
        EXPECT_TRUE(Contains(r.out, "************ ERROR ************\n" + portal_path)) << r.out;
        EXPECT_TRUE(Contains(r.out, c.message)) << r.out;
        // The level must be byte for byte as compiled after each refusal, which also gives the
        // next case the same input.
        EXPECT_TRUE(ReadFileBytes(level + ".bsp") == compiled);
    }

    // A leaking map gets no portal file; the message says why.
    std::remove(portal_path.c_str());
    // The last case left an empty portal file behind; with it removed, this run meets a missing
    // file, which has a message of its own.
    RunResult r = dir.Vis("", level);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, portal_path + ": no portal file")) << r.out;
    EXPECT_TRUE(Contains(r.out, "leaks")) << r.out;
    EXPECT_TRUE(ReadFileBytes(level + ".bsp") == compiled);
}
