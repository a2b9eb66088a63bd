// tests/compiler/texinfo_test.cpp
#include "compiler/texinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/pak.h"
#include "compiler/settings.h"
#include "tests/support/gamefiles.h"
#include "tests/support/tempdir.h"

namespace {

// Called with just a name, it describes a texture with no next frame and with zero flags, contents
// and value, so a case spells out only what it tests.
WalTexture Wal(const std::string& name, const std::string& anim = "", int flags = 0, int contents = 0,
               int value = 0) {
    WalTexture t;
    t.name = name;
    t.animname = anim;
    t.flags = flags;
    t.contents = contents;
    t.value = value;
    return t;
}

// The defaults describe an unturned, unshifted side at scale 1. Flags, value and the extended
// values in surface stay zero, so two sides built from equal arguments compare equal and may share
// a texinfo.
SideTexture Side(const char* name, float shift_s = 0, float shift_t = 0, float rotate = 0, float scale_s = 1,
                 float scale_t = 1) {
    SideTexture st = {};
    st.shift[0] = shift_s;
    st.shift[1] = shift_t;
    st.rotate = rotate;
    st.scale[0] = scale_s;
    st.scale[1] = scale_t;
    // At most one byte less than the array is copied, so the last byte keeps the zero set above
    // and the name stays terminated even when it is cut.
    strncpy(st.name, name, sizeof st.name - 1);
    return st;
}

// Row 0 holds the s vector and row 1 the t vector, with the offset in column 3. The small
// tolerance absorbs float rounding; tests that need exact zeros compare the fields themselves.
void ExpectVecs(int index, const float (&expected)[2][4]) {
    SCOPED_TRACE(index);
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 4; j++)
            EXPECT_NEAR(level_texinfo[index].vecs[i][j], expected[i][j], 1e-6) << "vecs[" << i << "][" << j << "]";
}

const Vector kUp{0, 0, 1};
const Vector kZero{0, 0, 0};

// A game directory whose textures sit in pak0.pak: a plain wall, a light, a
// self-animating texture, the chain f1 -> f2 -> f3 -> f2 and the cycle c1 -> c2 -> c1.
class Texinfo : public testing::Test {
protected:
    // Tests compare indices with plain numbers such as 0 and 1, so the tables must start empty.
    // The pak has to be written and the roots set before the directories are read, or lookups
    // would find no textures.
    void SetUp() override {
        ResetTextures();
        // Restored for each test because OriginFoldsIntoTheOffsets switches this global off and
        // leaves it so.
        origfix = true;
        PakFileList files;
        for (const WalTexture& t : {Wal("base/wall", "", 0, 0, 0), Wal("base/light", "", 1, 0, 300),
                                    Wal("base/water", "", 8, 32, 0), Wal("anim/self", "anim/self"),
                                    Wal("anim/f1", "anim/f2"), Wal("anim/f2", "anim/f3"), Wal("anim/f3", "anim/f2"),
                                    Wal("anim/c1", "anim/c2"), Wal("anim/c2", "anim/c1")})
            files.push_back({"textures/" + t.name + ".wal", MakeWal(t)});
        WritePak(root_, 0, files);
        // The fixture puts nothing under the second root, so pak0.pak is the one source of
        // textures it provides.
        SetGameRoots(root_, root_ + "nomod/");
        ReadPakDirectories();
    }
    // Runs before the members are destroyed, so the pak directories are given up while temp_ still
    // exists.
    void TearDown() override {
        ReleasePakDirectories();
    }
    // Must stay above root_, which is initialised from temp_.dir; members are initialised in the
    // order of their declaration.
    ScopedTempDir temp_{"hewmap_texinfo"};
    std::string root_ = temp_.dir;
};

TEST_F(Texinfo, TextureDefaultsComeFromTheWalInsideThePak) {
    // Indices are handed out in the order of first lookup: water gets 0, light gets 1, and asking
    // for water again returns 0 without adding a record, which leaves the count at 2.
    int i = TextureIndexForName("base/water");
    EXPECT_EQ(i, 0);
    EXPECT_STREQ(map_textures[i].name, "base/water");
    EXPECT_EQ(map_textures[i].flags, 8);
    EXPECT_EQ(map_textures[i].contents, 32);
    EXPECT_EQ(map_textures[i].value, 0);
    EXPECT_EQ(TextureIndexForName("base/light"), 1);
    EXPECT_EQ(map_textures[1].value, 300);
    EXPECT_EQ(TextureIndexForName("base/water"), 0);
    EXPECT_EQ(num_map_textures, 2);
}

TEST_F(Texinfo, LookingUpAFrameLoadsTheWholeChain) {
    EXPECT_EQ(TextureIndexForName("anim/f1"), 0);
    // Loading f1 pulls in f2 and then f3. The next name of f3 is f2, which is already in the
    // table, so loading ends at three records instead of going round the loop.
    ASSERT_EQ(num_map_textures, 3);
    EXPECT_STREQ(map_textures[1].name, "anim/f2");
    EXPECT_STREQ(map_textures[2].name, "anim/f3");
    EXPECT_STREQ(map_textures[2].animname, "anim/f2");
}

TEST_F(Texinfo, MissingTextureIsReportedAndKeepsZeroDefaults) {
    testing::internal::CaptureStdout();
    // A failed load still takes a record under that name. The second lookup below finds it, so the
    // message is not printed again.
    int i = TextureIndexForName("base/none");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Couldn't load textures/base/none.wal\n");
    EXPECT_EQ(map_textures[i].flags, 0);
    EXPECT_EQ(map_textures[i].contents, 0);
    EXPECT_EQ(map_textures[i].animname[0], 0);
    // Read once per name.
    testing::internal::CaptureStdout();
    EXPECT_EQ(TextureIndexForName("base/none"), i);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Texinfo, BaseAxisRowFollowsTheNormal) {
    // The largest component of the normal by size picks the row. (0.8, 0, 0.6) leans more toward
    // x, so a plain side gets the wall row with s along y, while terrain with the same normal gets
    // the floor row.
    struct Case { Vector normal; bool terrain; Vector s, t; };
    const Case kCases[] = {
        {{0, 0, 1}, false, {1, 0, 0}, {0, -1, 0}},
        {{0, 0, -1}, false, {1, 0, 0}, {0, -1, 0}},
        {{1, 0, 0}, false, {0, 1, 0}, {0, 0, -1}},
        {{-1, 0, 0}, false, {0, 1, 0}, {0, 0, -1}},
        {{0, 1, 0}, false, {1, 0, 0}, {0, 0, -1}},
        {{0, -1, 0}, false, {1, 0, 0}, {0, 0, -1}},
        // A tie between floor and wall keeps the earlier row.
        {{0.7071068f, 0, 0.7071068f}, false, {1, 0, 0}, {0, -1, 0}},
        {{0.8f, 0, 0.6f}, false, {0, 1, 0}, {0, 0, -1}},
        // Terrain always projects from above or below; a vertical side gets row 0.
        {{0.8f, 0, 0.6f}, true, {1, 0, 0}, {0, -1, 0}},
        {{0, 0, -1}, true, {1, 0, 0}, {0, -1, 0}},
        {{1, 0, 0}, true, {1, 0, 0}, {0, -1, 0}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.normal.x << " " << c.normal.y << " " << c.normal.z << " terrain "
                                        << c.terrain);
        Vector s, t;
        ChooseTextureAxes(c.normal, c.terrain, s, t);
        EXPECT_TRUE(VectorEqual(s, c.s));
        EXPECT_TRUE(VectorEqual(t, c.t));
    }
}

TEST_F(Texinfo, ShiftRotateScaleBuildsTheVectors) {
    struct Case { const char* what; SideTexture side; Vector normal; float vecs[2][4]; };
    // Scales divide the axes: 2 turns s = 1 into 0.5, and 0.5 turns t = -1 into -2. A quarter turn
    // maps (a, b) to (-b, a), so s (1, 0) becomes (0, 1) and t (0, -1) becomes (1, 0).
    const Case kCases[] = {
        {"floor shifted", Side("base/wall", 16, 8), kUp, {{1, 0, 0, 16}, {0, -1, 0, 8}}},
        {"floor scaled", Side("base/wall", 0, 0, 0, 2, 0.5f), kUp, {{0.5f, 0, 0, 0}, {0, -2, 0, 0}}},
        {"floor turned 90", Side("base/wall", 0, 0, 90), kUp, {{0, 1, 0, 0}, {1, 0, 0, 0}}},
        {"floor turned 180", Side("base/wall", 0, 0, 180), kUp, {{-1, 0, 0, 0}, {0, 1, 0, 0}}},
        {"floor turned 270", Side("base/wall", 0, 0, 270), kUp, {{0, -1, 0, 0}, {-1, 0, 0, 0}}},
        {"east wall", Side("base/wall", 4, 0), {1, 0, 0}, {{0, 1, 0, 4}, {0, 0, -1, 0}}},
        // y and z are rotated on a wall facing x.
        {"east wall turned 90", Side("base/wall", 0, 0, 90), {1, 0, 0}, {{0, 0, 1, 0}, {0, 1, 0, 0}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Without this, cases would pile up records in one table and the texture would keep its
        // index from the case before.
        ResetTextures();
        // The function takes the side by reference and may write to it, as it does for a zero
        // scale, so the const case is copied first.
        SideTexture side = c.side;
        int i = TexinfoFromShiftRotateScale(c.normal, side, kZero, 1, false);
        ExpectVecs(i, c.vecs);
        EXPECT_EQ(level_texinfo[i].nexttexinfo, -1);
        EXPECT_STREQ(level_texinfo[i].texture, "base/wall");
    }
}

TEST_F(Texinfo, RotationOffTheQuarterTurnsUsesTrigonometry) {
    SideTexture side = Side("base/wall", 0, 0, 90.5f);
    int i = TexinfoFromShiftRotateScale(kUp, side, kZero, 1, false);
    // The angle is computed in double and narrowed to float at the end, because the comparisons
    // below are exact. At 90.5 degrees the cosine is about -0.0087, so snapping to the nearest
    // quarter turn would be caught.
    double a = 90.5 / 180.0 * 3.141592653589793;
    float c = static_cast<float>(std::cos(a)), s = static_cast<float>(std::sin(a));
    EXPECT_EQ(level_texinfo[i].vecs[0][0], c);
    EXPECT_EQ(level_texinfo[i].vecs[0][1], s);
    EXPECT_NE(level_texinfo[i].vecs[0][0], 0.0f);
    // Exactly 90 gives exact zeros and ones.
    SideTexture exact = Side("base/wall", 0, 0, 90);
    // In double, the cosine of half pi comes out near 6e-17 rather than 0, so an exact zero shows
    // that quarter turns do not go through the trigonometry.
    int j = TexinfoFromShiftRotateScale(kUp, exact, kZero, 1, false);
    EXPECT_EQ(level_texinfo[j].vecs[0][0], 0.0f);
    EXPECT_EQ(level_texinfo[j].vecs[0][1], 1.0f);
}

TEST_F(Texinfo, ZeroScaleBecomesOneInTheSide) {
    SideTexture side = Side("base/wall", 0, 0, 0, 0, 0);
    int i = TexinfoFromShiftRotateScale(kUp, side, kZero, 1, false);
    // The correction is made in the caller's side as well as in the result, which keeps a later
    // division by the same side's scale from meeting zero.
    EXPECT_EQ(side.scale[0], 1);
    EXPECT_EQ(side.scale[1], 1);
    ExpectVecs(i, {{1, 0, 0, 0}, {0, -1, 0, 0}});
}

TEST_F(Texinfo, OriginFoldsIntoTheOffsets) {
    // Floor, scale 2, turned 90, origin (64, 0, 0): d = (64 / 2, 0), turned to (0, 32).
    SideTexture side = Side("base/wall", 1, 2, 90, 2, 2);
    int i = TexinfoFromShiftRotateScale(kUp, side, {64, 0, 0}, 1, false);
    // Each offset is the shift plus the turned origin part: 1 + 0 = 1 for s and 2 + 32 = 34 for t.
    ExpectVecs(i, {{0, 0.5f, 0, 1}, {0.5f, 0, 0, 34}});
    // Without origfix: d = (64, 0), not divided and not turned.
    origfix = false;
    SideTexture plain = Side("base/wall", 1, 2, 90, 2, 2);
    int j = TexinfoFromShiftRotateScale(kUp, plain, {64, 0, 0}, 1, false);
    // Here the offsets are 1 + 64 = 65 and 2 + 0 = 2, while the axes are the same as with origfix.
    ExpectVecs(j, {{0, 0.5f, 0, 65}, {0.5f, 0, 0, 2}});
}

TEST_F(Texinfo, EqualSidesShareATexinfo) {
    SideTexture a = Side("base/wall", 16, 0);
    SideTexture b = Side("base/wall", 16, 0);
    int i = TexinfoFromShiftRotateScale(kUp, a, kZero, 1, false);
    // Floor and ceiling use the same axes, so they share.
    EXPECT_EQ(TexinfoFromShiftRotateScale({0, 0, -1}, b, kZero, 1, false), i);
    EXPECT_EQ(num_level_texinfo, 1);

    // Captureless lambdas convert to plain function pointers, so each row of the table can carry
    // its own edit of the side.
    struct Change { const char* what; void (*apply)(SideTexture&); };
    const Change kChanges[] = {
        {"extended values", [](SideTexture& s) { s.surface[1] = 7; }},
        {"flags", [](SideTexture& s) { s.flags = 4; }},
        {"value", [](SideTexture& s) { s.value = 9; }},
        {"shift", [](SideTexture& s) { s.shift[1] = 1; }},
        {"name", [](SideTexture& s) { strcpy(s.name, "base/light"); }},
    };
    for (const Change& c : kChanges) {
        SCOPED_TRACE(c.what);
        SideTexture s = Side("base/wall", 16, 0);
        c.apply(s);
        int n = num_level_texinfo;
        int j = TexinfoFromShiftRotateScale(kUp, s, kZero, 1, false);
        // Every change differs from the first side and from the other changes, so each call must
        // append one record, whose index is the old count.
        EXPECT_EQ(j, n);
        EXPECT_EQ(num_level_texinfo, n + 1);
    }
    // Record 0 belongs to the unchanged side, so the first change, the extended values, is record
    // 1. The colour table runs parallel to the texinfo table with one entry per record.
    EXPECT_EQ(level_surface_colors[1].y, 7);
    EXPECT_EQ(num_level_surface_colors, num_level_texinfo);
}

TEST_F(Texinfo, SidesThatNeedNoTexinfoGetTexinfoZero) {
    SideTexture first = Side("base/wall");
    // Record 0 must be taken by a real side first. A side that does need a texinfo then differs
    // from it in shift or name and gets an index above 0, so a returned 0 can be told apart.
    ASSERT_EQ(TexinfoFromShiftRotateScale(kUp, first, kZero, 1, false), 0);
    struct Case { const char* name; int contents; bool zero; };
    // Caulk is matched as a whole name, since "common/caulkish" still gets a texinfo, while nodraw
    // may be followed by more text. Contents 0x8000 alone needs none, but 0x8001, with bit 0
    // added, does.
    const Case kCases[] = {
        {"", 1, true},
        {"common/caulk", 1, true},
        {"system/caulk", 1, true},
        {"common/caulkish", 1, false},
        {"common/nodraw", 1, true},
        {"system/nodrawsky", 1, true},
        {"base/wall", 0x1000000, true},
        {"base/wall", 0x10000, true},
        {"base/wall", 0x20001, true},
        {"base/wall", 0x8000, true},
        {"base/wall", 0x8001, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "'" << c.name << "' contents " << c.contents);
        SideTexture side = Side(c.name, 3, 5);
        int n = num_level_texinfo;
        int i = TexinfoFromShiftRotateScale(kUp, side, kZero, c.contents, false);
        // The second function gets a fresh side, so nothing the first call may have written can
        // affect it.
        SideTexture axes = Side(c.name, 3, 5);
        int j = TexinfoFromExplicitAxes({1, 0, 0}, {0, 1, 0}, axes, c.contents, false);
        if (c.zero) {
            EXPECT_EQ(i, 0);
            EXPECT_EQ(j, 0);
            EXPECT_EQ(num_level_texinfo, n);
        } else {
            EXPECT_GT(i, 0);
            EXPECT_GT(j, 0);
        }
    }
}

TEST_F(Texinfo, ExplicitAxesIgnoreTheRotation) {
    SideTexture side = Side("base/wall", 5, 6, 45, 2, 4);
    int i = TexinfoFromExplicitAxes({0, 1, 0}, {0, 0, -1}, side, 1, false);
    // The axes are divided by the scales, 1 / 2 = 0.5 and -1 / 4 = -0.25, and the shifts 5 and 6
    // go in undivided. The 45 degrees leave no trace.
    ExpectVecs(i, {{0, 0.5f, 0, 5}, {0, 0, -0.25f, 6}});
}

TEST_F(Texinfo, AnimationFramesChainWithTheFirstFramesParameters) {
    SideTexture side = Side("anim/c1", 8, 0);
    // Both textures have zero flags and value in the pak, so finding 1 and 200 on the second frame
    // shows that they were taken from the side.
    side.flags = 1;
    side.value = 200;
    int i = TexinfoFromShiftRotateScale(kUp, side, kZero, 1, false);
    ASSERT_EQ(num_level_texinfo, 2);
    int next = level_texinfo[i].nexttexinfo;
    EXPECT_EQ(next, 1);
    EXPECT_STREQ(level_texinfo[next].texture, "anim/c2");
    EXPECT_EQ(level_texinfo[next].flags, 1);
    EXPECT_EQ(level_texinfo[next].value, 200);
    EXPECT_EQ(level_texinfo[next].vecs[0][3], 8);
    // The chain closes back onto the first frame.
    EXPECT_EQ(level_texinfo[next].nexttexinfo, i);
    // Starting from either frame, the walk comes back to where it began. A failed check would end
    // the process, so returning is the pass.
    TextureCheckAnimationLoop(0);
    TextureCheckAnimationLoop(1);
}

TEST_F(Texinfo, SelfAnimationIsAOneFrameCycle) {
    SideTexture side = Side("anim/self");
    int i = TexinfoFromExplicitAxes({1, 0, 0}, {0, 1, 0}, side, 1, false);
    EXPECT_EQ(level_texinfo[i].nexttexinfo, i);
    EXPECT_EQ(num_level_texinfo, 1);
    TextureCheckAnimationLoop(i);
}

TEST_F(Texinfo, ChainThatEndsOrLeavesTheTablePasses) {
    SideTexture side = Side("base/wall");
    int i = TexinfoFromShiftRotateScale(kUp, side, kZero, 1, false);
    TextureCheckAnimationLoop(i);
    // The different shift stops this side from sharing the first record, which gives two records
    // to link by hand.
    SideTexture a = Side("base/wall", 1);
    int j = TexinfoFromShiftRotateScale(kUp, a, kZero, 1, false);
    level_texinfo[i].nexttexinfo = j;
    level_texinfo[j].nexttexinfo = 500;  // outside the table
    TextureCheckAnimationLoop(i);
}

TEST_F(Texinfo, OriginMovesExplicitAxisTexinfosAndTheirChain) {
    SideTexture side = Side("anim/c1", 3, 4, 0, 2, 2);
    int i = TexinfoFromExplicitAxes({0.5f, 0, 1}, {0, 1, 0.25f}, side, 1, false);
    ASSERT_EQ(num_level_texinfo, 2);
    // Unmoved: vecs = axis / 2.
    int moved = TexinfoShiftedByOrigin(i, side, {0, 0, 32});
    // Records 0 and 1 keep the unmoved chain, and the moved copies of c1 and c2 go behind them as
    // 2 and 3. The copied chain closes on record 2, not on the original.
    EXPECT_EQ(moved, 2);
    ASSERT_EQ(num_level_texinfo, 4);
    // The origin adds its dot product with the scaled axes: 32 x 0.5 = 16 gives 19 for s, and 32 x
    // 0.125 = 4 gives 8 for t.
    ExpectVecs(moved, {{0.25f, 0, 0.5f, 3 + 32 * 0.5f}, {0, 0.5f, 0.125f, 4 + 32 * 0.125f}});
    int next = level_texinfo[moved].nexttexinfo;
    EXPECT_EQ(next, 3);
    EXPECT_STREQ(level_texinfo[next].texture, "anim/c2");
    EXPECT_EQ(level_texinfo[next].vecs[0][3], 3 + 32 * 0.5f);
    EXPECT_EQ(level_texinfo[next].nexttexinfo, moved);
    // The zero origin and a missing texinfo move nothing.
    EXPECT_EQ(TexinfoShiftedByOrigin(i, side, kZero), i);
    EXPECT_EQ(TexinfoShiftedByOrigin(-1, side, {0, 0, 32}), -1);
    // Moving again by the same origin shares.
    EXPECT_EQ(TexinfoShiftedByOrigin(i, side, {0, 0, 32}), moved);
}

TEST_F(Texinfo, CountWarnsOnceAtTheOriginalLimit) {
    testing::internal::CaptureStdout();
    for (int k = 0; k < 8200; k++) {
        // A new shift on each pass prevents sharing, so the 8200 calls make 8200 records, 8 past
        // the limit, yet the warning must appear once.
        SideTexture side = Side("base/wall", static_cast<float>(k));
        TexinfoFromExplicitAxes({1, 0, 0}, {0, 1, 0}, side, 1, false);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(num_level_texinfo, 8200);
    EXPECT_EQ(out, "WARNING: texinfo count exceeds original V2 limit (8192).\n");
}

using TexinfoDeathTest = Texinfo;

TEST_F(TexinfoDeathTest, FrameLoopThatSkipsTheFirstFrameStopsTheCompile) {
    SideTexture side = Side("anim/f1");
    int f1 = TexinfoFromShiftRotateScale(kUp, side, kZero, 1, false);
    ASSERT_EQ(num_level_texinfo, 3);
    int f2 = level_texinfo[f1].nexttexinfo;
    int f3 = level_texinfo[f2].nexttexinfo;
    EXPECT_STREQ(level_texinfo[f2].texture, "anim/f2");
    EXPECT_STREQ(level_texinfo[f3].texture, "anim/f3");
    EXPECT_EQ(level_texinfo[f3].nexttexinfo, f2);
    // f2 and f3 lie on the loop and return to themselves, so both pass. From f1 the walk enters
    // that loop and cannot come back to f1, which is the case that stops.
    TextureCheckAnimationLoop(f2);
    TextureCheckAnimationLoop(f3);
    // The matcher reads standard error, so the child process points stdout there first. The
    // parent's own stdout is unaffected.
    EXPECT_EXIT((dup2(2, 1), TextureCheckAnimationLoop(f1)), testing::ExitedWithCode(1),
                "ERROR: infinite texture animation loop.\nCheck your .wal anim linkages for the chain starting "
                "with anim/f1!");
}

// A level loaded for -onlyents may carry names that fill all 32 bytes; the
// message must end with the name, not run on into the record's next field.
TEST_F(TexinfoDeathTest, LoopMessageStopsAtTheEndOfAFullName) {
    ResetTextures();
    num_level_texinfo = 3;
    num_level_surface_colors = 3;
    for (int k = 0; k < 3; k++)
        level_texinfo[k] = LevelTexinfo{};
    // All 32 bytes are filled, which leaves no terminating zero; the pattern below wants exactly
    // 32 letters and then the exclamation mark.
    memset(level_texinfo[2].texture, 'A', sizeof level_texinfo[2].texture);
    level_texinfo[2].nexttexinfo = 1;  // into the cycle 0 -> 1 -> 0, which never returns to 2
    level_texinfo[1].nexttexinfo = 0;
    level_texinfo[0].nexttexinfo = 1;
    EXPECT_EXIT((dup2(2, 1), TextureCheckAnimationLoop(2)), testing::ExitedWithCode(1),
                "chain starting with A{32}!\n");
}

TEST_F(TexinfoDeathTest, CheckRefusesIndicesOutsideTheTable) {
    SideTexture side = Side("base/wall");
    // One record makes 0 the last valid index. Index 1 lies inside the array but past the count,
    // while -1 and 16384 lie outside the array itself, hence the two messages.
    TexinfoFromShiftRotateScale(kUp, side, kZero, 1, false);
    EXPECT_EXIT((dup2(2, 1), TextureCheckAnimationLoop(-1)), testing::ExitedWithCode(1),
                "TextureCheckAnimationLoop: invalid texnum \\(-1\\)");
    EXPECT_EXIT((dup2(2, 1), TextureCheckAnimationLoop(16384)), testing::ExitedWithCode(1),
                "TextureCheckAnimationLoop: invalid texnum \\(16384\\)");
    EXPECT_EXIT((dup2(2, 1), TextureCheckAnimationLoop(1)), testing::ExitedWithCode(1),
                "TextureCheckAnimationLoop: texnum \\(1\\) exceeds texinfo count");
}

TEST_F(TexinfoDeathTest, TheLimitStopsTheCompileAtItsLastRecord) {
    auto fill = [] {
        dup2(2, 1);
        // The loop has no end of its own: the compile error leaves the process. The line printed
        // at 16383 records shows that this many were accepted before the next call failed.
        for (int k = 0;; k++) {
            if (num_level_texinfo == MAX_MAP_TEXINFO - 1)
                fprintf(stderr, "kept %d\n", num_level_texinfo);
            SideTexture side = Side("base/wall", static_cast<float>(k));
            TexinfoFromExplicitAxes({1, 0, 0}, {0, 1, 0}, side, 1, false);
        }
    };
    EXPECT_EXIT(fill(), testing::ExitedWithCode(1), "kept 16383\n.*ERROR: texino count exceeds HEWMAPX limit \\(16384\\)\\.");
}

TEST_F(TexinfoDeathTest, TextureTableHasALimit) {
    auto fill = [] {
        dup2(2, 1);
        char name[32];
        // One name more than the table holds is looked up. None of them is in the pak, but a
        // missing texture takes a record too, so the limit is still reached.
        for (int k = 0; k <= MAX_MAP_TEXTURES; k++) {
            snprintf(name, sizeof name, "none/%d", k);
            TextureIndexForName(name);
        }
    };
    EXPECT_EXIT(fill(), testing::ExitedWithCode(1), "MAX_MAP_TEXTURES");
}

}  // namespace
