// tests/common/gamefiles_test.cpp
// The test writers must produce what the game's readers expect; each file is
// decoded here by hand, the way the readers are described.
#include "tests/support/gamefiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "common/bspfile.h"
#include "tests/support/tempdir.h"

namespace {

// Builds small WAL, PCX, LBM, PAK and level images with the test writers and takes them apart
// again at fixed offsets. TestPixels supplies one awkward picture for the three image formats; the
// PCX and LBM tests unpack it row by row and compare the result with the input. The level image
// goes to the real loader instead, which leaves its result in global level data. The tests of
// directories work on the real disk, each inside a ScopedTempDir of its own.
int32_t Little32(const FileBytes& b, size_t at) {
    return PeekInt32(b, at);
}

// The bytes promote to int before the shift, so the result lies in 0 to 65535 and is never
// negative. Both bytes must exist, as nothing here checks the range.
int Little16(const FileBytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8);
}

// The casts matter: an uncast byte promotes to signed int, and a top byte of 0x80 or more would
// not fit there after a shift by 24.
uint32_t Big32(const FileBytes& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// A picture whose rows hold runs, single values and values with the top bits set.
FileBytes TestPixels(int width, int height) {
    // Row 0 at width 13 starts with six bytes of 0xC0, a run. Then x = 6 gives 222, a single value
    // with both top bits set, which PCX can only store as a run of one. At x = 7 the product 259
    // wraps to 3.
    FileBytes pixels;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            pixels.push_back(x < width / 2 ? uint8_t(0xC0 + y) : uint8_t(x * 37 + y));
    return pixels;
}

}  // namespace

TEST(GameFiles, GameDirectoryLiesBelowTheGameName) {
    const ScopedTempDir temp("hewmap_gamefiles");
    const std::string root = temp.dir;
    std::string game = MakeGameDirectory(root);
    EXPECT_EQ(game, root + "vorlak2/base/");
    EXPECT_TRUE(FileIsPresent(game + "maps"));
    // Only the name is set, so the writer must manage with the default size and pixels. The slash
    // in the name becomes a subdirectory of textures.
    WalTexture floor;
    floor.name = "base/floor";
    WriteWal(game, floor);
    EXPECT_TRUE(FileIsPresent(game + "textures/base/floor.wal"));
    // Only the last directory of the path goes; its parent must survive, as the final check shows.
    RemoveDirectoryTree(game);
    EXPECT_FALSE(FileIsPresent(game));
    EXPECT_TRUE(FileIsPresent(root + "vorlak2"));
}

TEST(GameFiles, ScopedTempDirRemovesItsDirectoryWithEverythingInIt) {
    // Declared outside the block because the path is still needed once temp has been destroyed.
    std::string path;
    {
        const ScopedTempDir temp("hewmap_gamefiles");
        path = temp.path;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(path.rfind("/tmp/hewmap_gamefiles_", 0), 0u) << path;
        EXPECT_EQ(temp.dir, path + "/");
        WriteFileText(temp.dir + "a/b/c.txt", "deep");
        EXPECT_TRUE(FileIsPresent(temp.dir + "a/b/c.txt"));
    }
    EXPECT_FALSE(FileIsPresent(path));
}

// A "threadsafe" child runs the test again from its start, so it makes the
// test's directory anew, and then one more inside the statement; it dies there,
// before any destructor. Both must go when it exits.
TEST(GameFilesDeathTest, DirectoriesOfADeathTestChildGoWhenItExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ScopedTempDir parent("hewmap_gamefiles");
    // Named by the parent; the child inherits it and notes its directories there.
    const char* const kNote = "HEWMAP_TEST_CHILD_NOTE";
    // The child finds the variable already set and must not replace it, or it would write the note
    // into its own directory, which is gone by the time the parent reads it.
    if (!getenv(kNote))
        setenv(kNote, (parent.dir + "child.txt").c_str(), 1);
    EXPECT_EXIT(
        {
            const ScopedTempDir inside("hewmap_gamefiles");
            WriteFileText(getenv(kNote), parent.path + "\n" + inside.path + "\n");
            std::exit(1);
        },
        testing::ExitedWithCode(1), "");
    // Cleared so that a repeat of this test in the same process names its own new directory
    // instead of this one.
    unsetenv(kNote);
    const FileBytes bytes = ReadFileBytes(parent.dir + "child.txt");
    const std::string note(bytes.begin(), bytes.end());
    const size_t split = note.find('\n');
    ASSERT_NE(split, std::string::npos) << note;
    const std::string child_parent = note.substr(0, split);
    // Two characters are taken off: the newline at split and the one ending the note. For
    // "ab\ncd\n" the size is 6 and split is 2, so 2 characters from position 3 give "cd".
    const std::string child_inside = note.substr(split + 1, note.size() - split - 2);
    // Shows that the child made its own directory; with the parent's path here, the check for its
    // removal would fail, since the parent still holds it.
    EXPECT_NE(child_parent, parent.path);
    EXPECT_EQ(child_inside.rfind("/tmp/hewmap_gamefiles_", 0), 0u) << note;
    EXPECT_FALSE(FileIsPresent(child_parent));
    EXPECT_FALSE(FileIsPresent(child_inside));
}

TEST(GameFiles, WalHeaderFieldsSitAtTheirOffsets) {
    WalTexture t;
    t.name = "wall/brick";
    t.width = 8;
    t.height = 4;
    t.animname = "wall/brick2";
    t.flags = 0x10;
    t.contents = 1;
    t.value = 77;
    t.pixels = TestPixels(8, 4);
    FileBytes wal = MakeWal(t);
    EXPECT_STREQ(reinterpret_cast<const char*>(wal.data()), "wall/brick");
    EXPECT_EQ(Little32(wal, 32), 8);
    EXPECT_EQ(Little32(wal, 36), 4);
    // The four mip levels follow the 100-byte header, each half as wide and high: 8x4 takes 32
    // bytes, 4x2 takes 8 and 2x1 takes 2, giving starts at 100, 132, 140 and 142. The last level
    // is 1x0 and adds nothing.
    EXPECT_EQ(Little32(wal, 40), 100);
    EXPECT_EQ(Little32(wal, 44), 132);
    EXPECT_EQ(Little32(wal, 48), 140);
    EXPECT_EQ(Little32(wal, 52), 142);
    EXPECT_STREQ(reinterpret_cast<const char*>(wal.data() + 56), "wall/brick2");
    EXPECT_EQ(Little32(wal, 88), 0x10);
    EXPECT_EQ(Little32(wal, 92), 1);
    EXPECT_EQ(Little32(wal, 96), 77);
    // Must stop the test on failure, because the slice below would run outside a shorter file.
    ASSERT_EQ(wal.size(), size_t(100 + 32 + 8 + 2 + 0));
    EXPECT_EQ(FileBytes(wal.begin() + 100, wal.begin() + 132), t.pixels);
}

TEST(GameFiles, PcxDecodesToItsPixelsAndPalette) {
    const int width = 13, height = 5;
    FileBytes pixels = TestPixels(width, height);
    FileBytes palette = MakePalette();
    FileBytes pcx = MakePcx(width, height, pixels, palette);
    EXPECT_EQ(pcx[0], 10);
    EXPECT_EQ(pcx[1], 5);
    EXPECT_EQ(pcx[2], 1);
    EXPECT_EQ(pcx[3], 8);
    // PCX stores the last column and row, not the size, so a width of 13 appears as 12.
    EXPECT_EQ(Little16(pcx, 8), width - 1);
    EXPECT_EQ(Little16(pcx, 10), height - 1);
    EXPECT_EQ(FileBytes(pcx.end() - 768, pcx.end()), palette);

    FileBytes decoded(size_t(width * height), 0);
    size_t at = 128;
    for (int y = 0; y < height; y++) {
        // The loop header has no step because x advances in the copy loop below, by one for a
        // plain byte or by the whole run.
        for (int x = 0; x < width;) {
            int b = pcx[at++];
            int run = 1;
            // Both top bits mark a count in the low six bits, with the value in the next byte:
            // 0xC6 0xC0 stands for six pixels of 0xC0.
            if ((b & 0xC0) == 0xC0) {
                run = b & 63;
                b = pcx[at++];
            }
            // Also keeps the copy loop inside decoded when a run is too long on the last row.
            ASSERT_LE(x + run, width) << "a run crosses the row's end";
            for (int k = 0; k < run; k++)
                decoded[size_t(y * width + x++)] = uint8_t(b);
        }
    }
    EXPECT_EQ(decoded, pixels);
    EXPECT_EQ(at + 1 + 768, pcx.size());  // the 0x0C marker, then the palette
}

TEST(GameFiles, LbmDecodesInBothCompressions) {
    const int width = 7, height = 3;
    FileBytes pixels = TestPixels(width, height);
    FileBytes palette = MakePalette();
    for (int compression : {0, 1}) {
        SCOPED_TRACE(compression);
        FileBytes lbm = MakeLbm(width, height, pixels, palette, compression);
        ASSERT_EQ(std::string(lbm.begin(), lbm.begin() + 4), "FORM");
        // The FORM length leaves out the 8 bytes of its own id and length.
        EXPECT_EQ(Big32(lbm, 4), lbm.size() - 8);
        EXPECT_EQ(std::string(lbm.begin() + 8, lbm.begin() + 12), "PBM ");
        FileBytes decoded;
        bool saw_header = false, saw_palette = false;
        for (size_t at = 12; at < lbm.size();) {
            std::string id(lbm.begin() + long(at), lbm.begin() + long(at) + 4);
            uint32_t length = Big32(lbm, at + 4);
            size_t data = at + 8;
            if (id == "BMHD") {
                saw_header = true;
                EXPECT_EQ((lbm[data] << 8) | lbm[data + 1], width);
                EXPECT_EQ((lbm[data + 2] << 8) | lbm[data + 3], height);
                EXPECT_EQ(lbm[data + 10], compression);
            } else if (id == "CMAP") {
                saw_palette = true;
                EXPECT_EQ(FileBytes(lbm.begin() + long(data), lbm.begin() + long(data + length)), palette);
            } else if (id == "BODY") {
                size_t p = data;
                for (int y = 0; y < height; y++) {
                    FileBytes row;
                    if (compression == 0) {
                        row.assign(lbm.begin() + long(p), lbm.begin() + long(p) + width);
                        // Uncompressed rows are padded to an even length, so a row of 7 pixels
                        // takes 8 bytes.
                        p += size_t(width + (width & 1));
                    }
                    while (compression == 1 && int(row.size()) < width) {
                        int b = lbm[p++];
                        // Above 128 the next byte is repeated 257 - b times, so 254 means three
                        // copies. Below 128, b + 1 literal bytes follow. Exactly 128 does nothing.
                        if (b > 128) {
                            row.insert(row.end(), size_t(257 - b), lbm[p++]);
                        } else if (b < 128) {
                            row.insert(row.end(), lbm.begin() + long(p), lbm.begin() + long(p) + b + 1);
                            p += size_t(b + 1);
                        }
                    }
                    // A run that spills into the next row makes this row too long and is caught
                    // here.
                    ASSERT_EQ(int(row.size()), width);
                    decoded.insert(decoded.end(), row.begin(), row.end());
                }
            }
            // An odd chunk is followed by a pad byte that its length does not count.
            at = data + length + (length & 1);
        }
        // The checks inside the branches never run for an absent chunk, so its presence is tested
        // separately.
        EXPECT_TRUE(saw_header);
        EXPECT_TRUE(saw_palette);
        EXPECT_EQ(decoded, pixels);
    }
}

TEST(GameFiles, PakDirectoryPointsAtEachFile) {
    FileBytes pak = MakePak({{"a.txt", {'x', 'y'}}, {"dir/b.txt", {'z'}}});
    int32_t dir = Little32(pak, 4);
    // Directory entries are 64 bytes each: the name first, the offset at 56 and the length at 60.
    // Two files make 128.
    ASSERT_EQ(Little32(pak, 8), 128);
    ASSERT_EQ(size_t(dir + 128), pak.size());
    EXPECT_STREQ(reinterpret_cast<const char*>(pak.data() + dir + 64), "dir/b.txt");
    int32_t offset = Little32(pak, size_t(dir + 64 + 56));
    EXPECT_EQ(Little32(pak, size_t(dir + 64 + 60)), 1);
    EXPECT_EQ(pak[size_t(offset)], 'z');
}

TEST(GameFiles, LevelImageLoads) {
    std::vector<FileBytes> lumps(HEADER_LUMPS);
    lumps[LUMP_ENTITIES] = {'{', '}', 0};
    // An edge is two 16-bit vertex numbers, so these 8 bytes hold the edges (1, 2) and (3, 4).
    lumps[LUMP_EDGES] = {1, 0, 2, 0, 3, 0, 4, 0};
    FileBytes image = MakeLevelImage(38, lumps);
    EXPECT_EQ(LumpOffsetOfImage(image, LUMP_ENTITIES), 160);
    EXPECT_EQ(LumpOfImage(image, LUMP_EDGES), lumps[LUMP_EDGES]);
    LoadBSPFileFromMemory("image.bsp", image.data(), int(image.size()));
    EXPECT_EQ(num_level_edges, 2);
    EXPECT_EQ(level_edges[1].v[0], 3);
    EXPECT_EQ(level_entity_text_size, 3);
}
