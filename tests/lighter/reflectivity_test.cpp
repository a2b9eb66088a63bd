// Texture reflectivity from texture pixels and surface colours, with textures
// lying loose in the game directory or inside a pak archive.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/pak.h"
#include "lighter/reflectivity.h"
#include "tests/support/gamefiles.h"
#include "tests/support/tempdir.h"

namespace {

// Palette entries the textures below are painted with.
constexpr uint8_t ORANGE = 1;  // 255, 128, 0
constexpr uint8_t DARK = 2;    // 51, 51, 51
// These two entries lie on either side of half brightness: 127 / 255 is about 0.498 and 128 / 255
// about 0.502. The first is doubled, the second is scaled up to 1.
constexpr uint8_t BELOW_HALF = 3;  // 127, 127, 127
constexpr uint8_t ABOVE_HALF = 4;  // 128, 128, 128
constexpr uint8_t CLEAR = 255;

// Starts from the general palette and overwrites the entries used here. A palette holds three
// bytes per index, so index i starts at byte 3 * i.
FileBytes TestPalette() {
    FileBytes p = MakePalette();
    auto set = [&](int i, uint8_t r, uint8_t g, uint8_t b) {
        p[3 * i] = r;
        p[3 * i + 1] = g;
        p[3 * i + 2] = b;
    };
    set(ORANGE, 255, 128, 0);
    set(DARK, 51, 51, 51);
    set(BELOW_HALF, 127, 127, 127);
    set(ABOVE_HALF, 128, 128, 128);
    return p;
}

WalTexture Solid(const char* name, uint8_t index, int size = 16) {
    WalTexture t;
    t.name = name;
    t.width = size;
    t.height = size;
    t.fill_index = index;
    return t;
}

// Adds an entry to the level table and keeps the surface colour at the same index, with both
// counts equal. A surface colour of zero means that the pixels decide. The name is copied with its
// case unchanged, which matters for the sharing test.
int AddTexinfo(const char* name, Vector surface_color = {0, 0, 0}) {
    const int n = num_level_texinfo++;
    level_texinfo[n] = {};
    CopyBounded(level_texinfo[n].texture, sizeof(level_texinfo[n].texture), name);
    level_texinfo[n].nexttexinfo = -1;
    level_surface_colors[n] = surface_color;
    num_level_surface_colors = num_level_texinfo;
    return n;
}

void ExpectColor(const Vector& v, float r, float g, float b) {
    EXPECT_NEAR(v.x, r, 1e-5f);
    EXPECT_NEAR(v.y, g, 1e-5f);
    EXPECT_NEAR(v.z, b, 1e-5f);
}

class ReflectivityTest : public ::testing::Test {
protected:
    // Gives each test an empty game directory holding just the palette. The second root names a
    // directory the fixture does not create, so files can be found in the first one alone.
    void SetUp() override {
        ResetLevelTables();
        game = MakeSubdirectory(dir, "game");
        SetGameRoots(game, dir + "nomod/");
        WriteColormap(game, TestPalette());
    }
    // The order of these members matters: dir is initialised from temp, and members are
    // initialised in the order they are declared.
    ScopedTempDir temp{"hewmap_reflectivity"};
    std::string dir = temp.dir;
    std::string game;
};

using ReflectivityDeathTest = ReflectivityTest;

}  // namespace

// The average is taken to the range 0 to 1, a component of zero becomes 0.1, and all three are
// divided by the largest. If the largest was below half, the result is also multiplied by twice
// that value, which amounts to doubling: 0.2 / 0.2 * 0.4 = 0.4.
TEST_F(ReflectivityTest, AveragesBecomeReflectivities) {
    WriteWal(game, Solid("orange", ORANGE));
    WriteWal(game, Solid("dark", DARK));
    WriteWal(game, Solid("below", BELOW_HALF));
    WriteWal(game, Solid("above", ABOVE_HALF));
    WriteWal(game, Solid("clear", CLEAR));
    // Averages are whole numbers: red is 8 * 255 / 16 = 127.5, cut to 127, and green is 8 * 128 /
    // 16 = 64. Doubled, they give the 254 and 128 expected below.
    WalTexture half = Solid("halfclear", ORANGE, 4);  // 8 orange, 8 clear pixels
    half.pixels = FileBytes(16, ORANGE);
    for (int i = 0; i < 8; i++)
        half.pixels[i] = CLEAR;
    WriteWal(game, half);
    AddTexinfo("orange");
    AddTexinfo("dark");
    AddTexinfo("below");
    AddTexinfo("above");
    AddTexinfo("clear");
    AddTexinfo("halfclear");
    ComputeTextureReflectivity();

    // Zero raised to 0.1, then divided by the largest component, 1.
    ExpectColor(TextureReflectivity[0], 1, 128.0f / 255, 0.1f);
    // 0.2 is below half: twice the average.
    ExpectColor(TextureReflectivity[1], 0.4f, 0.4f, 0.4f);
    ExpectColor(TextureReflectivity[2], 2 * 127.0f / 255, 2 * 127.0f / 255, 2 * 127.0f / 255);
    ExpectColor(TextureReflectivity[3], 1, 1, 1);
    // Nothing but index 255: 0.1 everywhere, divided by 0.1, doubled by 0.2.
    ExpectColor(TextureReflectivity[4], 0.2f, 0.2f, 0.2f);
    // Clear pixels count: averages (127, 64, 0), below half, so doubled.
    ExpectColor(TextureReflectivity[5], 254.0f / 255, 128.0f / 255, 0.2f);
}

// 127.5 / 255 is exactly 0.5, where dividing by the largest and doubling agree at 1, so there is
// no jump at the boundary. The zero components become 0.1 and then 0.1 / 0.5 = 0.2. This calls the
// function directly because averages of pixels are whole and cannot hit 127.5.
TEST_F(ReflectivityTest, HalfIsTheBoundaryOfDoubling) {
    const double half[3] = {127.5, 0, 0};
    ExpectColor(ReflectivityFromAverage(half), 1, 0.2f, 0.2f);
    const double dim[3] = {25.5, 0, 0};  // 0.1 in every component
    ExpectColor(ReflectivityFromAverage(dim), 0.2f, 0.2f, 0.2f);
}

TEST_F(ReflectivityTest, TexturesInsideAPakAreFound) {
    WritePak(game, 0, {{"textures/packed/orange.wal", MakeWal(Solid("packed/orange", ORANGE))},
                       {"textures/packed/dark.wal", MakeWal(Solid("packed/dark", DARK))}});
    AddTexinfo("packed/orange");
    AddTexinfo("packed/dark");
    ComputeTextureReflectivity();
    ExpectColor(TextureReflectivity[0], 1, 128.0f / 255, 0.1f);
    ExpectColor(TextureReflectivity[1], 0.4f, 0.4f, 0.4f);
}

TEST_F(ReflectivityTest, PaletteInsideAPakIsFound) {
    FileBytes palette = TestPalette();
    // Makes the two palettes distinguishable: the loose one from SetUp would give green 128 / 255,
    // the packed one gives the raised zero, 0.1.
    palette[3 * ORANGE + 1] = 0;  // the packed palette's orange has no green
    const std::string other = MakeSubdirectory(dir, "other");
    SetGameRoots(other, dir + "nomod/");
    FileBytes pixels(256);
    for (int i = 0; i < 256; i++)
        pixels[i] = static_cast<uint8_t>(i);
    WritePak(other, 2, {{"pics/colormap.pcx", MakePcx(16, 16, pixels, palette)},
                        {"textures/orange.wal", MakeWal(Solid("orange", ORANGE))}});
    AddTexinfo("orange");
    ComputeTextureReflectivity();
    ExpectColor(TextureReflectivity[0], 1, 0.1f, 0.1f);
}

// An entry without a surface colour takes over the result of an earlier entry with the same name,
// even when that one was coloured by its surface colour, so the order of the table matters. For
// the first entry, zero blue is raised to 0.1 and divided by 200 / 255, which gives 0.1275.
TEST_F(ReflectivityTest, SameNameSharesTheFirstComputation) {
    WriteWal(game, Solid("orange", ORANGE));
    AddTexinfo("orange", {200, 100, 0});  // coloured by its surface colour
    AddTexinfo("orange");                 // shares the coloured result
    AddTexinfo("ORANGE");                 // names compare case-sensitively: loaded, missing
    testing::internal::CaptureStdout();
    ComputeTextureReflectivity();
    const std::string out = testing::internal::GetCapturedStdout();
    ExpectColor(TextureReflectivity[0], 1, 0.5f, 0.1f * 255 / 200);
    ExpectColor(TextureReflectivity[1], 1, 0.5f, 0.1f * 255 / 200);
    ExpectColor(TextureReflectivity[2], 0.5f, 0.5f, 0.5f);
    EXPECT_NE(out.find("Couldn't load textures/ORANGE.wal\n"), std::string::npos) << out;
}

TEST_F(ReflectivityTest, SurfaceColourReplacesThePixels) {
    WriteWal(game, Solid("orange", ORANGE));
    AddTexinfo("orange", {200, 100, 0});
    // An entry with a surface colour of its own is computed anew despite the shared name. Cut to
    // whole numbers this one is black, so all components become 0.1 and are doubled to 0.2.
    // Sharing or reading the orange pixels would have given 1 in red.
    AddTexinfo("orange", {0.5f, 0, 0});  // below 1: the sums never leave 0
    AddTexinfo("orange", {128.9f, 0, -3});
    ComputeTextureReflectivity();
    ExpectColor(TextureReflectivity[0], 1, 0.5f, 0.1f * 255 / 200);
    ExpectColor(TextureReflectivity[1], 0.2f, 0.2f, 0.2f);
    // Truncated toward zero: 128 and -3.
    ExpectColor(TextureReflectivity[2], 1, 0.1f * 255 / 128, -3.0f / 128);
}

// Neither case ends the run, unlike a damaged file. A texture of width 0 has no pixels to average
// over, so it gets the same grey as a missing one, with a warning of its own.
TEST_F(ReflectivityTest, MissingAndEmptyTexturesReflectGrey) {
    WalTexture empty = Solid("empty", ORANGE);
    empty.width = 0;
    WriteWal(game, empty);
    AddTexinfo("nothere");
    AddTexinfo("empty");
    testing::internal::CaptureStdout();
    ComputeTextureReflectivity();
    const std::string out = testing::internal::GetCapturedStdout();
    ExpectColor(TextureReflectivity[0], 0.5f, 0.5f, 0.5f);
    ExpectColor(TextureReflectivity[1], 0.5f, 0.5f, 0.5f);
    EXPECT_NE(out.find("Couldn't load textures/nothere.wal\n"), std::string::npos) << out;
    EXPECT_NE(out.find("WARNING: textures/empty.wal has no pixels"), std::string::npos) << out;
}

TEST_F(ReflectivityDeathTest, MissingPaletteStops) {
    // Removes the palette that SetUp wrote, then puts an empty game directory back. The texture is
    // missing as well, but that alone would end in grey, so the exit comes from the palette.
    RemoveDirectoryTree(game);
    MakeSubdirectory(dir, "game");
    AddTexinfo("orange");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            ComputeTextureReflectivity();
        },
        testing::ExitedWithCode(1), "Couldn't load pics/colormap.pcx");
}

TEST_F(ReflectivityDeathTest, DamagedTexturesStop) {
    struct DamageCase {
        const char* name;
        FileBytes file;
        const char* message;
    };
    FileBytes cut = MakeWal(Solid("t", ORANGE));
    cut.resize(100 + 100);  // header and 100 of 256 pixels
    FileBytes negative = MakeWal(Solid("t", ORANGE));
    // The width is a little-endian 32-bit number at offset 32, so byte 35 holds its sign. The
    // width of 16 turns into 0xFF000010, which is -16777200.
    negative[32 + 3] = 0xFF;  // width becomes negative
    const DamageCase cases[] = {
        {"header cut short", FileBytes(40, 0), "textures/t.wal: file of 40 bytes is too short"},
        {"pixels cut short", cut, "textures/t.wal: pixel block of 256 bytes at offset 100"},
        {"negative size", negative, "textures/t.wal: texture size"},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(game + "textures/t.wal", c.file);
        // The same file name is used for each case, so the table is cleared to keep a single
        // entry.
        ResetLevelTables();
        AddTexinfo("t");
        EXPECT_EXIT(
            {
                dup2(2, 1);
                ComputeTextureReflectivity();
            },
            testing::ExitedWithCode(1), c.message);
    }
}

namespace {

// A type of its own lets EXPECT_THROW tell a refusal raised through the hook from any other
// runtime error.
struct RefusedTexture : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void ThrowRefusal(const char* message) {
    throw RefusedTexture(message);
}

// The C library counts blocks from its arenas and blocks mapped directly from the system
// separately, so both are added. Large allocations usually land in the second count.
size_t HeapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

}  // namespace

// A refused texture used to lose the palette, which a fuzzer turning fatal
// errors into exceptions then lost once per input. (Under the address
// sanitizer the heap is its own and this reads 0 either way.)
TEST_F(ReflectivityTest, RefusedTextureLeavesNoPaletteBehind) {
    WriteFileBytes(game + "textures/t.wal", FileBytes(40, 0));
    AddTexinfo("t");
    fatal_error_hook = ThrowRefusal;
    const size_t before = HeapInUse();
    for (int round = 0; round < 1000; round++) {
        EXPECT_THROW(ComputeTextureReflectivity(), RefusedTexture);
        // Released in each round, so that directories kept from looking up files do not count as
        // growth.
        ReleasePakDirectories();
    }
    const size_t after = HeapInUse();
    // The hook is global and would turn fatal errors in later tests into exceptions, so it is
    // cleared before the result is checked.
    fatal_error_hook = nullptr;
    // The palettes alone would be 768 KB.
    EXPECT_LT(after, before + 64 * 1024);
}
