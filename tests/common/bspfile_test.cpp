// tests/common/bspfile_test.cpp
#include "common/bspfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/gamefiles.h"
#include "tests/support/tempdir.h"

namespace {

// Lumps in the order SaveBSPFile writes them, so their offsets increase in it.
const int kWriteOrder38[] = {LUMP_PLANES,     LUMP_LEAFS,      LUMP_VERTEXES,   LUMP_NODES,
                             LUMP_TEXINFO,    LUMP_FACES,      LUMP_BRUSHES,    LUMP_BRUSHSIDES,
                             LUMP_LEAFFACES,  LUMP_LEAFBRUSHES, LUMP_SURFEDGES, LUMP_EDGES,
                             LUMP_MODELS,     LUMP_AREAS,      LUMP_AREAPORTALS, LUMP_LIGHTING,
                             LUMP_VISIBILITY, LUMP_ENTITIES,   LUMP_POP};
// Not simply the version 38 order with two lumps appended: the surface colours go between the
// entities and LUMP_POP, and the plane polys end the file.
const int kWriteOrder41[] = {LUMP_PLANES,     LUMP_LEAFS,      LUMP_VERTEXES,   LUMP_NODES,
                             LUMP_TEXINFO,    LUMP_FACES,      LUMP_BRUSHES,    LUMP_BRUSHSIDES,
                             LUMP_LEAFFACES,  LUMP_LEAFBRUSHES, LUMP_SURFEDGES, LUMP_EDGES,
                             LUMP_MODELS,     LUMP_AREAS,      LUMP_AREAPORTALS, LUMP_LIGHTING,
                             LUMP_VISIBILITY, LUMP_ENTITIES,   TK_LUMP_EXTSURFINFO, LUMP_POP,
                             TK_LUMP_PLANEPOLYS};

// The bytes are the values as they lie in memory, four per value, so Int32s({1, 12, 12}) is twelve
// bytes long. The visibility tests count on that length for their row offsets.
FileBytes Int32s(std::initializer_list<int32_t> values) {
    FileBytes out;
    for (int32_t v : values) {
        uint8_t b[4];
        memcpy(b, &v, 4);
        out.insert(out.end(), b, b + 4);
    }
    return out;
}

// A raw memory copy of count records, so T has to have the same layout in memory as in the file.
// That is why version 38 leaves are converted before they come here. A count of 0 gives an empty
// lump.
template <typename T>
FileBytes RecordBytes(const T* records, int count) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(records);
    return FileBytes(p, p + sizeof(T) * size_t(count));
}

// The level tables and variant_format are globals that outlive a test, so the tables are reset on
// both sides of it. A test that saves version 41 straight from the tables has to set
// variant_format itself, as it starts out false.
class BspFile : public testing::Test {
protected:
    void SetUp() override {
        ResetLevelTables();
        variant_format = false;
    }
    void TearDown() override { ResetLevelTables(); }
    // Has to be declared before dir, which is initialised from it: members are constructed in
    // declaration order. The tests append file names to dir without adding a separator.
    ScopedTempDir temp{"hewmap_bspfile"};
    std::string dir = temp.dir;
};

using BspFileDeathTest = BspFile;

// Lump bytes of every lump of a version, as a list for comparison.
std::vector<FileBytes> AllLumps(const FileBytes& image, int num_lumps) {
    std::vector<FileBytes> lumps;
    // Goes by lump index and not by file offset, so two images with the same contents in a
    // different layout give equal lists.
    for (int i = 0; i < num_lumps; i++)
        lumps.push_back(LumpOfImage(image, i));
    return lumps;
}

}  // namespace

TEST(BspFileNames, LumpNamesFollowTheDirectory) {
    EXPECT_STREQ(LumpName(LUMP_ENTITIES), "LUMP_ENTITIES");
    EXPECT_STREQ(LumpName(LUMP_LEAFS), "LUMP_LEAFS");
    EXPECT_STREQ(LumpName(LUMP_AREAPORTALS), "LUMP_AREAPORTALS");
    EXPECT_STREQ(LumpName(TK_LUMP_EXTSURFINFO), "TK_LUMP_EXTSURFINFO");
    EXPECT_STREQ(LumpName(TK_LUMP_PLANEPOLYS), "TK_LUMP_PLANEPOLYS");
    // The version 41 directory has 21 lumps, so 20 is the last valid index and 21 the first one
    // past it.
    EXPECT_STREQ(LumpName(21), "unknown lump");
    EXPECT_STREQ(LumpName(-1), "unknown lump");
}

// Saves the sample level, loads it and saves it again. Since the second file is made from what the
// load left in the tables, a field lost or changed on the way shows up as a difference between the
// files.
TEST_F(BspFile, EachVersionSurvivesLoadAndSaveByteForByte) {
    for (bool variant : {false, true}) {
        SCOPED_TRACE(variant ? "version 41" : "version 38");
        std::string first = dir + (variant ? "a41.bsp" : "a38.bsp");
        std::string second = dir + (variant ? "b41.bsp" : "b38.bsp");
        FillSampleLevel(variant);
        testing::internal::CaptureStdout();  // BuildPlanePolys reports on the first version-41 save
        WriteLevelFile(first, variant);
        testing::internal::GetCapturedStdout();

        // Set to the wrong format on purpose: the check after the load then passes only if
        // LoadBSPFile took the format from the file.
        variant_format = !variant;
        LoadBSPFile(first.c_str());
        EXPECT_EQ(variant_format, variant);
        SaveBSPFile(second.c_str());

        FileBytes a = ReadFileBytes(first);
        FileBytes b = ReadFileBytes(second);
        int num_lumps = variant ? HEADER_LUMPS_VARIANT : HEADER_LUMPS;
        ASSERT_EQ(PeekInt32(a, 4), variant ? 41 : 38);
        for (int i = 0; i < num_lumps; i++) {
            SCOPED_TRACE(LumpName(i));
            // Two empty lumps would compare equal without proving anything, so the sample level
            // must put something in each lump.
            EXPECT_FALSE(LumpOfImage(a, i).empty());
            EXPECT_EQ(LumpOfImage(a, i), LumpOfImage(b, i));
        }
        // The lump comparisons name the lump that differs; this one also covers what lies outside
        // them, the header, the offsets and the padding.
        EXPECT_EQ(a, b);
        EXPECT_FALSE(FileIsPresent(second + ".tmp"));
    }
}

TEST_F(BspFile, ForeignLumpOrderKeepsEveryLumpAndTakesTheWritingOrder) {
    // Lumps stored in index order, unlike our writer, with odd sizes in between.
    for (int version : {38, 41}) {
        SCOPED_TRACE(version);
        int num_lumps = version == 41 ? HEADER_LUMPS_VARIANT : HEADER_LUMPS;
        // Indexed by lump number. The same list is the input of MakeLevelImage and the expected
        // result after the save, so it must hold the exact bytes the writer should produce.
        std::vector<FileBytes> lumps(static_cast<size_t>(num_lumps));
        FillSampleLevel(version == 41);
        lumps[LUMP_ENTITIES] = FileBytes(level_entity_text, level_entity_text + level_entity_text_size);
        lumps[LUMP_PLANES] = RecordBytes(level_planes, num_level_planes);
        lumps[LUMP_VERTEXES] = RecordBytes(level_vertexes, num_level_vertexes);
        lumps[LUMP_VISIBILITY] = FileBytes(level_visibility, level_visibility + level_visibility_size);
        lumps[LUMP_NODES] = RecordBytes(level_nodes, num_level_nodes);
        lumps[LUMP_TEXINFO] = RecordBytes(level_texinfo, num_level_texinfo);
        lumps[LUMP_FACES] = RecordBytes(level_faces, num_level_faces);
        // Five bytes, so the writer has to add three bytes of padding while the directory still
        // says 5.
        lumps[LUMP_LIGHTING] = FileBytes(level_lighting, level_lighting + 5);
        if (version == 41) {
            lumps[LUMP_LEAFS] = RecordBytes(level_leafs, num_level_leafs);
        } else {
            // The leaves in memory carry the variant field, which version 38 has no room for, so
            // copying them raw would give records of the wrong size.
            std::vector<LevelLeaf38> leafs(static_cast<size_t>(num_level_leafs));
            LeafsToVersion38(level_leafs, leafs.data(), num_level_leafs);
            lumps[LUMP_LEAFS] = RecordBytes(leafs.data(), num_level_leafs);
        }
        lumps[LUMP_LEAFFACES] = FileBytes{0, 0, 1, 0, 2, 0};  // three entries, not a multiple of 4
        lumps[LUMP_LEAFBRUSHES] = RecordBytes(level_leafbrushes, num_level_leafbrushes);
        lumps[LUMP_EDGES] = RecordBytes(level_edges, num_level_edges);
        lumps[LUMP_SURFEDGES] = RecordBytes(level_surfedges, num_level_surfedges);
        lumps[LUMP_MODELS] = RecordBytes(level_models, num_level_models);
        lumps[LUMP_BRUSHES] = RecordBytes(level_brushes, num_level_brushes);
        lumps[LUMP_BRUSHSIDES] = RecordBytes(level_brushsides, num_level_brushsides);
        lumps[LUMP_POP] = FileBytes(level_pop, level_pop + MAX_MAP_POP);
        lumps[LUMP_AREAS] = RecordBytes(level_areas, num_level_areas);
        lumps[LUMP_AREAPORTALS] = RecordBytes(level_areaportals, num_level_areaportals);
        if (version == 41) {
            lumps[TK_LUMP_EXTSURFINFO] = RecordBytes(level_surface_colors, num_level_texinfo);
            // Must come back as it is: a plane polys lump that was loaded is written out again,
            // not rebuilt from the faces.
            lumps[TK_LUMP_PLANEPOLYS] = Int32s({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        }
        FileBytes image = MakeLevelImage(version, lumps);
        std::string in = dir + "in.bsp", out = dir + "out.bsp";
        WriteFileBytes(in, image);

        // Without the reset the tables would still hold the sample level, and a lump the loader
        // skipped would look as if it had been read.
        ResetLevelTables();
        LoadBSPFile(in.c_str());
        // Six bytes of two-byte entries make three; rounding the lump up to a 4-byte boundary
        // would give four.
        EXPECT_EQ(num_level_leaffaces, 3);
        EXPECT_EQ(level_lighting_size, 5);
        SaveBSPFile(out.c_str());

        FileBytes saved = ReadFileBytes(out);
        EXPECT_EQ(AllLumps(saved, num_lumps), lumps);
        // The header's size, then each lump at a 4-byte boundary after the one before.
        int32_t expected = version == 41 ? BSP_HEADER_SIZE_VARIANT : BSP_HEADER_SIZE;
        const int* order = version == 41 ? kWriteOrder41 : kWriteOrder38;
        for (int k = 0; k < num_lumps; k++) {
            SCOPED_TRACE(LumpName(order[k]));
            EXPECT_EQ(LumpOffsetOfImage(saved, order[k]), expected);
            int32_t length = LumpLengthOfImage(saved, order[k]);
            // Walks from the end of the lump to the next multiple of 4. For a length of 5 it
            // checks the bytes at 5, 6 and 7; for a length of 8 it checks none.
            for (int32_t pad = length; pad % 4; pad++)
                EXPECT_EQ(saved[size_t(expected + pad)], 0);
            // Rounds the length up to a multiple of 4: 5 becomes 8, 6 becomes 8, and 8 stays 8.
            expected += (length + 3) & ~3;
        }
        // The last lump is padded like the others, so the file ends on a 4-byte boundary too.
        EXPECT_EQ(int32_t(saved.size()), expected);
    }
}

TEST_F(BspFile, Version38LeavesGetNoVariantFieldAndStayVersion38) {
    FillSampleLevel(false);
    level_leafs[1].variant = 7;  // only in memory; version 38 has no room for it
    std::string path = dir + "v38.bsp";
    WriteLevelFile(path, false);
    FileBytes image = ReadFileBytes(path);
    // Two leaves of 28 bytes each, the size without the variant field.
    EXPECT_EQ(LumpLengthOfImage(image, LUMP_LEAFS), 2 * 28);

    LoadBSPFile(path.c_str());
    EXPECT_FALSE(variant_format);
    ASSERT_EQ(num_level_leafs, 2);
    // The loader fills in -1 for the field the file lacks. For leaf 1 this also shows that the 7
    // set above did not survive in memory.
    EXPECT_EQ(level_leafs[0].variant, -1);
    EXPECT_EQ(level_leafs[1].variant, -1);
    // The other leaf fields have to land in the right place although the file's records are
    // shorter than those in memory.
    EXPECT_EQ(level_leafs[1].contents, 1);
    EXPECT_EQ(level_leafs[1].mins[2], -16);
    EXPECT_EQ(level_leafs[1].numleafbrushes, 1);
    // No surface colours in the file: one zero colour per texinfo.
    EXPECT_EQ(num_level_surface_colors, num_level_texinfo);
    EXPECT_EQ(level_surface_colors[1].x, 0.0f);
}

// The brushes lie between the faces and the brush sides in writing order, so with no brushes all
// that separates those two neighbours is an empty lump.
TEST_F(BspFile, EmptyLumpIsWrittenWhereItWouldHaveStarted) {
    FillSampleLevel(false);
    num_level_brushes = 0;
    std::string path = dir + "empty.bsp";
    WriteLevelFile(path, false);
    FileBytes image = ReadFileBytes(path);
    EXPECT_EQ(LumpLengthOfImage(image, LUMP_BRUSHES), 0);
    // The sum has no rounding, so it holds only while the length of the faces lump is a multiple
    // of 4.
    EXPECT_EQ(LumpOffsetOfImage(image, LUMP_BRUSHES),
              LumpOffsetOfImage(image, LUMP_FACES) + LumpLengthOfImage(image, LUMP_FACES));
    EXPECT_EQ(LumpOffsetOfImage(image, LUMP_BRUSHSIDES), LumpOffsetOfImage(image, LUMP_BRUSHES));
    LoadBSPFile(path.c_str());
    EXPECT_EQ(num_level_brushes, 0);
    // The lump that shares its offset with the empty one must still load in full.
    EXPECT_EQ(num_level_brushsides, 6);
}

TEST_F(BspFile, EntityTextStaysTerminatedWithoutItsNul) {
    std::vector<FileBytes> lumps(HEADER_LUMPS);
    // Two bytes and no terminator. The size stays 2, while the loader has to see to it that the
    // text in memory can be read as a C string.
    lumps[LUMP_ENTITIES] = FileBytes{'{', '}'};
    FileBytes image = MakeLevelImage(38, lumps);
    LoadBSPFileFromMemory("memory.bsp", image.data(), int(image.size()));
    EXPECT_EQ(level_entity_text_size, 2);
    EXPECT_STREQ(level_entity_text, "{}");
}

TEST_F(BspFile, LoadedPlanePolysAreWrittenBackAndVersion38DropsThem) {
    std::vector<FileBytes> lumps(HEADER_LUMPS_VARIANT);
    lumps[TK_LUMP_PLANEPOLYS] = FileBytes{9, 8, 7};  // carried as it is, never parsed
    FileBytes image = MakeLevelImage(41, lumps);
    LoadBSPFileFromMemory("polys.bsp", image.data(), int(image.size()));
    ASSERT_NE(level_planepolys, nullptr);
    EXPECT_EQ(level_planepolys_size, 3);
    std::string path = dir + "polys.bsp";
    SaveBSPFile(path.c_str());
    EXPECT_EQ(LumpOfImage(ReadFileBytes(path), TK_LUMP_PLANEPOLYS), (FileBytes{9, 8, 7}));

    // Loaded on top of the version 41 level without a reset, so it is the load itself that must
    // drop the old plane polys, both pointer and size.
    std::vector<FileBytes> lumps38(HEADER_LUMPS);
    image = MakeLevelImage(38, lumps38);
    LoadBSPFileFromMemory("plain.bsp", image.data(), int(image.size()));
    EXPECT_EQ(level_planepolys, nullptr);
    EXPECT_EQ(level_planepolys_size, 0);
}

// Checks the lump that a version 41 save builds when none was loaded. Planes come in pairs, here 6
// and 7, and a face with side 1 belongs to the other plane of its pair.
TEST_F(BspFile, PlanePolysListFacesUnderTheirPlaneOrItsFlip) {
    variant_format = true;
    num_level_planes = 8;
    num_level_faces = 4;
    level_faces[0].planenum = 6;
    level_faces[0].side = 1;  // looks against plane 6: listed under 7
    level_faces[1].planenum = 6;
    level_faces[1].side = 0;
    level_faces[2].planenum = 0;
    level_faces[2].side = 0;
    level_faces[3].planenum = 6;
    level_faces[3].side = 0;
    std::string path = dir + "polys.bsp";
    testing::internal::CaptureStdout();
    SaveBSPFile(path.c_str());
    std::string printed = testing::internal::GetCapturedStdout();
    // For each plane the lump holds a face count, then the face numbers. Plane 0 gives 1, 2;
    // planes 1 to 5 give a 0 each; plane 6 gives 2, 1, 3; and plane 7 gives 1, 0. Three planes of
    // eight are used, hence the 37.50% below.
    EXPECT_EQ(LumpOfImage(ReadFileBytes(path), TK_LUMP_PLANEPOLYS),
              Int32s({1, 2, 0, 0, 0, 0, 0, 2, 1, 3, 1, 0}));
    // Eight planes give a step of 0: a dot per plane.
    EXPECT_EQ(printed,
              "0...1...2..\n"
              "Min faces per plane: 0\n"
              "Max faces per plane: 2\n"
              "Avg faces per plane: 1\n"
              "Percentage of planes used: 37.50%\n");
}

TEST_F(BspFile, PlanePolyProgressLineStopsAtNine) {
    struct ProgressCase {
        int planes;
        const char* line;
    };
    // The full line has 27 dots, three after each digit from 0 to 8. So 27 planes fill it with one
    // plane per dot and 54 with two, while 30 planes leave three over that print nothing. Four
    // planes give three dots, the digit 1 and one more dot.
    const ProgressCase cases[] = {
        {0, "0\n"},
        {27, "0...1...2...3...4...5...6...7...8...9\n"},
        {30, "0...1...2...3...4...5...6...7...8...9\n"},
        {54, "0...1...2...3...4...5...6...7...8...9\n"},
        {80, "0...1...2...3...4...5...6...7...8...9\n"},  // step 2: the last 26 planes print nothing
        {4, "0...1.\n"},
    };
    for (const ProgressCase& c : cases) {
        SCOPED_TRACE(c.planes);
        // Plane polys already in the tables would be written back instead of built, so each case
        // starts from empty ones.
        ResetLevelTables();
        variant_format = true;
        num_level_planes = c.planes;
        testing::internal::CaptureStdout();
        SaveBSPFile((dir + "progress.bsp").c_str());
        std::string printed = testing::internal::GetCapturedStdout();
        // Compares the text up to and including the first newline, as the statistics that follow
        // differ from case to case.
        EXPECT_EQ(printed.substr(0, printed.find('\n') + 1), c.line);
        // With no planes there is nothing to divide by, yet the statistics must still print as
        // plain zeros.
        if (c.planes == 0) {
            EXPECT_NE(printed.find("Avg faces per plane: 0\nPercentage of planes used: 0.00%\n"),
                      std::string::npos);
        }
        // No level has faces here, so each plane adds just a count of 0, four bytes. With no
        // planes the lump is empty.
        FileBytes lump = LumpOfImage(ReadFileBytes(dir + "progress.bsp"), TK_LUMP_PLANEPOLYS);
        EXPECT_EQ(lump, FileBytes(size_t(4 * c.planes), 0));
    }
}

TEST_F(BspFile, VisibilityRowsDecode) {
    // Nine clusters need two bytes a row; the bytes 0, 2 stand for two zeros.
    level_visibility_size = 4 + 9 * 8 + 4;
    memset(level_visibility, 0, size_t(level_visibility_size));
    // Setting the low byte is enough for a whole little-endian number, because the lump was zeroed
    // first and the values stay below 256. The offsets below are stored in the same way.
    level_visibility[0] = 9;
    const uint8_t rows[] = {0, 2, 0xff, 0x01};
    memcpy(level_visibility + 76, rows, sizeof(rows));
    for (int c = 0; c < 9; c++) {
        level_visibility[4 + 8 * c] = 76;      // visible row
        // The visible row at 76 takes two bytes, so the hearable row starts at 78.
        level_visibility[4 + 8 * c + 4] = 78;  // hearable row
    }
    EXPECT_EQ(VisClusterCount(), 9);
    EXPECT_EQ(VisRowBytes(), 2);
    // One byte more than a row needs; its 7 must survive both decodes.
    uint8_t out[3] = {7, 7, 7};
    DecompressVis(level_visibility + 76, out);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 7);  // nothing past the row
    DecompressVisCluster(8, VIS_PHS, out);
    EXPECT_EQ(out[0], 0xff);
    EXPECT_EQ(out[1], 0x01);
    EXPECT_EQ(out[2], 7);
}

TEST_F(BspFile, SampleLevelVisibilityDecodes) {
    FillSampleLevel(false);
    uint8_t row[1];
    // Indexed by cluster, then by kind, with bit n standing for cluster n. Cluster 0 sees and
    // hears both clusters; cluster 1 sees none and hears only itself.
    const uint8_t expected[2][2] = {{0x03, 0x03}, {0x00, 0x02}};
    for (int c = 0; c < 2; c++)
        for (int kind : {VIS_PVS, VIS_PHS}) {
            DecompressVisCluster(c, kind, row);
            EXPECT_EQ(row[0], expected[c][kind]) << "cluster " << c << " kind " << kind;
        }
}

TEST_F(BspFile, VisibilityRunIsClippedAtTheRowEnd) {
    // The 5 is copied, then the run asks for 200 zeros where a three-byte row has room for two.
    // The row is full after those, so the 9 is never used and out[3] keeps its 7.
    const uint8_t in[] = {0x05, 0x00, 200, 0x09};
    uint8_t out[4] = {7, 7, 7, 7};
    DecompressVisRow(in, in + sizeof(in), out, 3);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 7);
}

TEST_F(BspFileDeathTest, HostileVisibilityStops) {
    struct VisCase {
        const char* name;
        FileBytes lump;
        int cluster;
        const char* message;
    };
    // Puts row bytes straight after the count and offsets. For one cluster those take 12 bytes,
    // which is why the heads below give 12 as the row's offset.
    auto with_row = [](FileBytes head, FileBytes row) {
        head.insert(head.end(), row.begin(), row.end());
        return head;
    };
    // A head is the cluster count, then a visible and a hearable offset per cluster. A lone 0 is a
    // run without its length. Five clusters would need 4 + 40 = 44 bytes, but that lump has 12.
    // Cluster 1 is the first one outside a lump of one cluster.
    const VisCase cases[] = {
        {"zero run", with_row(Int32s({1, 12, 12}), {0, 0}), 0, "DecompressVis: 0 repeat"},
        {"row past the lump", with_row(Int32s({1, 12, 12}), {0}), 0,
         "runs past the end of the visibility lump"},
        {"offset outside", with_row(Int32s({1, 400, 12}), {1}), 0, "row offset 400 of cluster 0 lies outside"},
        {"negative count", Int32s({-3}), 0, "claims -3 clusters"},
        {"offsets missing", Int32s({5, 20, 20}), 0, "too short for the offsets of 5 clusters"},
        {"cluster outside", with_row(Int32s({1, 12, 12}), {1}), 1, "cluster 1 outside the 1 clusters"},
    };
    for (const VisCase& c : cases) {
        SCOPED_TRACE(c.name);
        const FileBytes& lump = c.lump;
        // The statement runs in a child process, so the overwritten tables do not reach the next
        // case. Death tests match the message against stderr alone, hence the dup2 that sends
        // stdout there.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                memcpy(level_visibility, lump.data(), lump.size());
                level_visibility_size = int(lump.size());
                uint8_t out[MAX_VIS_ROW_BYTES];
                DecompressVisCluster(c.cluster, VIS_PVS, out);
            },
            testing::ExitedWithCode(1), c.message);
    }
}

TEST_F(BspFileDeathTest, BadHeadersStop) {
    struct HeaderCase {
        const char* name;
        FileBytes image;
        const char* message;
    };
    FileBytes v38 = MakeLevelImage(38, {});
    FileBytes v39 = v38;
    // The version is the second 4-byte number of the header, right after the magic.
    PokeInt32(v39, 4, 39);
    FileBytes magic = v38;
    magic[3] = 'Q';
    // The cases fail at successive stages: magic, version, directory. Six bytes end halfway
    // through the version. The version 38 directory needs 8 + 19 * 8 = 160 bytes, so 100 end
    // inside it. The messages are regular expressions, which is why the parentheses are escaped.
    const HeaderCase cases[] = {
        {"empty", {}, "bad.bsp is not a HWMP file"},
        {"wrong magic", magic, "bad.bsp is not a HWMP file"},
        {"wrong version", v39, "bad.bsp is version 39, not 38 or 41"},
        {"no version", FileBytes(v38.begin(), v38.begin() + 6), "bad.bsp: file ends inside the header"},
        {"short directory", FileBytes(v38.begin(), v38.begin() + 100),
         "bad.bsp: file ends inside the lump directory \\(100 bytes, 160 needed\\)"},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "bad.bsp";
        WriteFileBytes(path, c.image);
        EXPECT_EXIT(
            {
                dup2(2, 1);
                LoadBSPFile(path.c_str());
            },
            testing::ExitedWithCode(1), c.message);
    }
}

TEST_F(BspFileDeathTest, HostileLumpsAreRefusedBeforeReading) {
    struct LumpCase {
        const char* name;
        int lump;
        // Because -1 is taken as a marker, the case for a negative offset uses -8.
        int32_t offset;  // -1: the spare bytes after the last lump
        int32_t length;
        const char* message;
    };
    // The wrapping case adds up to 0xffffffe0, which is -32 in 32 bits and would pass a plain
    // check of the end against the file size. The model cases use records of 48 bytes: 2000 of
    // them do not fit in the spare room, while 1025 fit and so reach the check of the table limit.
    const LumpCase cases[] = {
        {"odd size", LUMP_PLANES, -1, 21, "LoadBSPFile: odd lump size for LUMP_PLANES"},
        {"past the end", LUMP_MODELS, -1, 48 * 2000, "x.bsp: lump LUMP_MODELS lies outside the file"},
        {"negative offset", LUMP_EDGES, -8, 4, "x.bsp: lump LUMP_EDGES lies outside the file"},
        {"negative length", LUMP_ENTITIES, -1, -4, "x.bsp: lump LUMP_ENTITIES lies outside the file"},
        {"wrapping sum", LUMP_LIGHTING, 0x7ffffff0, 0x7ffffff0, "lump LUMP_LIGHTING lies outside the file"},
        {"too many records", LUMP_MODELS, -1, 48 * 1025,
         "x.bsp: lump LUMP_MODELS holds 1025 records, more than MAX_MAP_MODELS \\(1024\\)"},
        {"too many areas", LUMP_AREAS, -1, 8 * 257, "lump LUMP_AREAS holds 257 records, more than MAX_MAP_AREAS"},
        {"pop too long", LUMP_POP, -1, 260, "lump LUMP_POP holds 260 records, more than MAX_MAP_POP"},
        {"variant lump outside", TK_LUMP_PLANEPOLYS, 1 << 20, 4, "lump TK_LUMP_PLANEPOLYS lies outside the file"},
    };
    for (const LumpCase& c : cases) {
        SCOPED_TRACE(c.name);
        // With the other lumps empty, the entry changed below is the one the loader has to stop
        // at.
        FileBytes image = MakeLevelImage(41, std::vector<FileBytes>(HEADER_LUMPS_VARIANT));
        // Taken before the image grows, so it is the offset where the added bytes begin.
        int32_t spare = int32_t(image.size());
        // Without these bytes the cases with too many records would stop earlier, as lumps outside
        // the file.
        image.resize(image.size() + 48 * 1025, 0);  // room for the oversized cases
        // A directory entry is 8 bytes, offset then length, and the directory starts at byte 8.
        // Lump 2, for example, has its offset at 24 and its length at 28.
        PokeInt32(image, size_t(8 + 8 * c.lump), c.offset == -1 ? spare : c.offset);
        PokeInt32(image, size_t(12 + 8 * c.lump), c.length);
        EXPECT_EXIT(
            {
                dup2(2, 1);
                LoadBSPFileFromMemory("x.bsp", image.data(), int(image.size()));
            },
            testing::ExitedWithCode(1), c.message);
    }
}

TEST_F(BspFileDeathTest, TruncatedLevelStopsWithAClearMessage) {
    FillSampleLevel(true);
    std::string path = dir + "whole.bsp";
    testing::internal::CaptureStdout();
    WriteLevelFile(path, true);
    testing::internal::GetCapturedStdout();
    FileBytes whole = ReadFileBytes(path);
    // Every cut inside the last lump leaves that lump outside the file.
    for (size_t keep : {size_t(3), size_t(7), size_t(170), size_t(400), whole.size() - 1}) {
        SCOPED_TRACE(keep);
        FileBytes cut(whole.begin(), whole.begin() + long(keep));
        WriteFileBytes(path, cut);
        EXPECT_EXIT(
            {
                dup2(2, 1);
                LoadBSPFile(path.c_str());
            },
            testing::ExitedWithCode(1), "whole.bsp");
    }
}

TEST_F(BspFileDeathTest, CorruptedLevelsNeverCrash) {
    FillSampleLevel(true);
    std::string path = dir + "fuzz.bsp";
    testing::internal::CaptureStdout();
    WriteLevelFile(path, true);
    testing::internal::GetCapturedStdout();
    FileBytes whole = ReadFileBytes(path);
    // Each seed flips a few bytes of the header; the load either succeeds
    // silently or stops with the error banner (a sanitizer report has neither),
    // and what it loaded can be saved again.
    for (unsigned seed = 1; seed <= 24; seed++) {
        SCOPED_TRACE(seed);
        FileBytes image = whole;
        // A fixed generator makes a failing seed repeatable. Unsigned arithmetic wraps by
        // definition, so the overflow here is harmless.
        unsigned state = seed * 2654435761u;
        for (int k = 0; k < 3; k++) {
            state = state * 1103515245u + 12345u;
            // The low bits of such a generator repeat after a short period, so they are shifted
            // out before the position is taken. The remainder keeps the position inside the
            // header.
            size_t at = (state >> 8) % BSP_HEADER_SIZE_VARIANT;
            state = state * 1103515245u + 12345u;
            image[at] = uint8_t(state >> 16);
        }
        // A child killed by a signal fails the WIFEXITED test, so a crash cannot pass for a
        // refused level.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                LoadBSPFileFromMemory("fuzz.bsp", image.data(), int(image.size()));
                SaveBSPFile((dir + "fuzz-out.bsp").c_str());
                exit(0);
            },
            [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) <= 1; },
            "^$|\\* ERROR \\*");
    }
}

TEST_F(BspFileDeathTest, OpenFailureNamesTheFile) {
    FillSampleLevel(false);
    // The directory does not exist. A save fails on the temporary file it opens first, a load on
    // the level file itself, so the first message ends in .tmp.
    std::string path = dir + "missing/level.bsp";
    EXPECT_EXIT(
        {
            dup2(2, 1);
            SaveBSPFile(path.c_str());
        },
        testing::ExitedWithCode(1), "Error opening .*missing/level.bsp.tmp");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            LoadBSPFile(path.c_str());
        },
        testing::ExitedWithCode(1), "Error opening .*missing/level.bsp");
}

TEST_F(BspFileDeathTest, FailedSaveLeavesTheOldLevel) {
    FillSampleLevel(false);
    std::string path = dir + "keep.bsp";
    WriteLevelFile(path, false);
    FileBytes old = ReadFileBytes(path);

    // A file size limit makes the writes fail part way.
    level_lighting_size = 1 << 20;
    // SIGXFSZ has to be ignored, or going over the limit would kill the process instead of making
    // the write return an error. The limit and the signal setting end with the child, so the
    // checks afterwards are not affected.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit;
            limit.rlim_cur = limit.rlim_max = 4096;
            setrlimit(RLIMIT_FSIZE, &limit);
            SaveBSPFile(path.c_str());
        },
        testing::ExitedWithCode(1), "File write failure: .*keep.bsp");
    // The save writes to a .tmp file and replaces the level only at the end, so a failure before
    // that leaves the old bytes alone. The unfinished .tmp must be gone as well.
    EXPECT_EQ(ReadFileBytes(path), old);
    EXPECT_FALSE(FileIsPresent(path + ".tmp"));

    // A directory in the way of the rename.
    std::string blocked = MakeSubdirectory(dir, "blocked.bsp");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            SaveBSPFile((dir + "blocked.bsp").c_str());
        },
        testing::ExitedWithCode(1), "SaveBSPFile: cannot replace: .*blocked.bsp");
    EXPECT_FALSE(FileIsPresent(dir + "blocked.bsp.tmp"));
}
