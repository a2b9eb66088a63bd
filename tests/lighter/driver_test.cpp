// Runs the glowbake program itself: options, their announcements, usage.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "lighter/driver.h"
#include "lighter/settings.h"
#include "tests/support/gamefiles.h"
#include "tests/support/runprogram.h"
#include "tests/support/tempdir.h"

namespace {

// env: extra "NAME=value" words for env, e.g. to set GAMEDIR.
RunResult RunGlowbake(const std::string& args, const std::string& env = "") {
    // The shell splits args into words, so a path with special characters needs its own quotes. An
    // inherited GAMEDIR is dropped first and env is placed after that, so a GAMEDIR passed there
    // still takes effect and the caller's shell can't change a result.
    return RunCommand("cd /tmp && env -u GAMEDIR " + env + " '" HEWMAP_BINARY_DIR "/glowbake' " + args);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// True when every part occurs in the text, each after the one before.
bool ContainsInOrder(const std::string& text, const std::vector<std::string>& parts) {
    // Holds where the next search starts, so an empty list of parts gives true.
    size_t at = 0;
    for (const std::string& part : parts) {
        at = text.find(part, at);
        if (at == std::string::npos)
            return false;
        // Steps past the whole match, so one stretch of text can't serve two parts: in "ab" the
        // parts "ab" and "b" fail, because the second search starts at 2.
        at += part.size();
    }
    return true;
}

std::string ReadText(const std::string& path) {
    FileBytes bytes = ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// A game tree with the palette picture and the sample level (a lit floor in a
// one-node tree) at maps/room.bsp; returns the maps directory.
std::string WriteRoomLevel(const std::string& root, bool variant, bool with_vis) {
    // The returned path is joined directly to "maps/room.bsp", so it has to end in a slash.
    std::string game = MakeGameDirectory(root);
    WriteColormap(game, MakePalette());
    FillSampleLevel(variant);
    // Has to come between the fill and the write: WriteLevelFile takes the level from the global
    // tables, and a size of 0 there is what makes a level without visibility data.
    if (!with_vis)
        level_visibility_size = 0;
    WriteLevelFile(game + "maps/room.bsp", variant);
    return game + "maps/";
}

// One command line and a text its output must contain, either an announcement or an error message.
struct OptionCase {
    const char* args;
    const char* message;
};

// The values are those announced while the options are read, so -chop 300 shows 300 although
// AdjustSettings later lowers it to 256. -direct multiplies the current value: 0.4 x 2 = 0.8, and
// given twice 0.4 x 2 x 2 = 1.6. -ambient, -minlight and -maxlight scale by 128 (0.5 becomes 64, 3
// becomes 384), while the forms ending in "a" take the number as it is.
const OptionCase kOptionCases[] = {
    {"-dump", " -dump enabled  (patch info dump)\n"},
    {"-bounce 3", " -bounce set to 3  (radiosity bounces)\n"},
    {"-v", " -verbose enabled  (more detailed output)\n"},
    {"-extra", " -extra enabled  (extra quality light sampling)\n"},
    {"-threads 4", " -threads set to 4  (multiple CPU processes)\n"},
    {"-chop 300", " -chop set to 300.0  (surface patch size)\n"},
    {"-chopsky 32", " -chopsky set to 32.0  (sky patch size)\n"},
    {"-chopwarp 16", " -chopwarp set to 16.0  (warping patch size)\n"},
    {"-choplight 8", " -choplight set to 8.0  (normal light patch size)\n"},
    {"-chopcurve 4", " -chopcurve set to 4.0  (curve surface patch size)\n"},
    {"-scale 2", " -scale set to 2.0000  (lighting brightness scale)\n"},
    {"-direct 2", " -direct set to 0.8000  (surface lighting brightness scale)\n"},
    {"-direct 2 -direct 2", " -direct set to 1.6000  (surface lighting brightness scale)\n"},
    {"-entity 3", " -entity set to 3.0000  (entity lighting brightness scale)\n"},
    {"-glview", " -glview enabled  (?)\n"},
    {"-nopvs", " -nopvs enabled  (stop pvs checking)\n"},
    {"-nocolor", " -nocolor enabled  (lighting converted to greyscale, RGB weighted)\n"},
    {"-nocoloru", " -nocoloru enabled  (lighting converted to greyscale, unweighted)\n"},
    {"-ambient 0.5", " -ambienta set to 64.0  (global ambient brightness)\n"},
    {"-minlight 0.5", " -ambienta set to 64.0  (global ambient brightness)\n"},
    {"-ambienta 0.5", " -ambienta set to 0.5  (global ambient brightness)\n"},
    {"-minlighta 7", " -ambienta set to 7.0  (global ambient brightness)\n"},
    {"-maxlight 3", " -maxlighta set to 384.0  (maximum lighting brightness)\n"},
    {"-maxlighta 100", " -maxlighta set to 100.0  (maximum lighting brightness)\n"},
    {"-radmin 0.25", " -radmin set to 0.2500  (radiosity minimum cutoff)\n"},
    {"-nominlimit", " -nominlimit enabled  (antilights go darker than minlight)\n"},
    {"-nobmodlight", " -nobmodlight enabled  (brush model lighting disabled)\n"},
    {"-nostopbleed", " -nostopbleed enabled  (bleeding light correction disabled)\n"},
    {"-nocurve", " -nocurve enabled  (phong shading disabled)\n"},
    {"-nosplotchfix", " -nosplotchfix enabled  (anti-splotch fix disabled for plain face lights)\n"},
    {"-gamedir /g", " -gamedir set to /g  (game pak dir)\n"},
    {"-moddir /m", " -moddir set to /m  (mod pak dir)\n"},
    {"-onlybounce", " -onlybounce enabled  (only bounced light saved)\n"},
    {"-sunsamples 24", " -sunsamples set to 24  (directions over a soft sun)\n"},
    {"-occlusion", " -occlusion enabled  (ambient occlusion)\n"},
    {"-occlusionrays 64", " -occlusionrays set to 64  (ambient occlusion rays)\n"},
    {"-samples 3", " -samples set to 3  (points per luxel side)\n"},
};

}  // namespace

TEST(GlowbakeDriver, EveryOptionAnnouncesItself) {
    for (const OptionCase& c : kOptionCases) {
        SCOPED_TRACE(c.args);
        // No level name follows, so the run ends in the usage text.
        RunResult r = RunGlowbake(c.args);
        // The run stops before a level is needed, so this test builds no game tree.
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(Contains(r.out, c.message)) << r.out;
        EXPECT_TRUE(Contains(r.out, "----- Usage -----\n")) << r.out;
    }
}

// Status 0 marks usage that was asked for, status 1 usage shown because the command line was
// wrong.
TEST(GlowbakeDriver, UsagePaths) {
    RunResult r = RunGlowbake("");
    EXPECT_EQ(r.status, 1);
    // Matched as one string, so it also shows that nothing is announced between the settings
    // heading and the error when no option is given.
    EXPECT_TRUE(Contains(r.out, "----- Settings -----\n\n************ ERROR ************\n----- Usage -----\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, " [-nominlimit] [-gamedir path] [-moddir path]  BSPFILE.BSP\n")) << r.out;

    r = RunGlowbake("-help");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Contains(r.out, "GLOWBAKE.EXE  [-?|help] [-v] [-dump]")) << r.out;
    // Help prints the option list without the error banner that the empty command line gets.
    EXPECT_FALSE(Contains(r.out, "ERROR")) << r.out;

    r = RunGlowbake("-?");
    EXPECT_EQ(r.status, 0);

    r = RunGlowbake("-glow");
    EXPECT_EQ(r.status, 0);

    // An unknown word ends the options, so the level name is no longer last.
    r = RunGlowbake("-bogus level.bsp");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.out, "----- Usage -----\n")) << r.out;

    // A value missing at the end is a usage error, not the value 0.
    r = RunGlowbake("-bounce");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.out, "----- Usage -----\n")) << r.out;
}

// The numbers lie just outside the limits (0 and 9 for 1 to 8, 257 for 1 to 256), and "two" covers
// a word that is no number. A level name follows each value, so a missing name can't be the reason
// for the stop.
TEST(GlowbakeDriver, QualityCountsOutsideTheirRangeStop) {
    const OptionCase cases[] = {
        {"-samples 9 x.bsp", "-samples 9: give a whole number from 1 to 8"},
        {"-samples 0 x.bsp", "-samples 0: give a whole number from 1 to 8"},
        {"-sunsamples 257 x.bsp", "-sunsamples 257: give a whole number from 1 to 256"},
        {"-occlusionrays two x.bsp", "-occlusionrays two: give a whole number from 1 to 256"},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.args);
        RunResult r = RunGlowbake(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(Contains(r.out, c.message)) << r.out;
    }
}

// Depends on RunGlowbake removing GAMEDIR: with it set, the game directory would not have to be
// found in the level's path.
TEST(GlowbakeDriver, MissingGameDirectoryStops) {
    RunResult r = RunGlowbake("/nowhere/level.bsp");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.out, "SetQdirFromPath: no 'vorlak2' in")) << r.out;
}

// Calls AdjustSettings in the test process on the global settings. Row 1 checks the caps: chop 300
// becomes 256 and maxlight 384 becomes 255. A chopcurve of 0 is filled in as 32 there but as 16 in
// row 2, where chop is 16; the 8 given in row 3 is kept.
TEST(GlowbakeSettings, AdjustmentsAfterTheOptions) {
    struct Case {
        float chop, chopcurve, maxlight;
        float want_chop, want_light, want_curve, want_max;
    } cases[] = {
        {300, 0, 384, 256, 256, 32, 255},
        {16, 0, 196, 16, 16, 16, 196},
        {64, 8, 255, 64, 64, 8, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chop);
        chop = c.chop;
        chopcurve = c.chopcurve;
        maxlight = c.maxlight;
        // Zero stands for "not given". These three are then filled from chop after its cap, so row
        // 1 expects 256 and not 300. They are cleared for each row because the previous call left
        // them set.
        choplight = chopsky = chopwarp = 0;
        AdjustSettings();
        EXPECT_EQ(chop, c.want_chop);
        EXPECT_EQ(choplight, c.want_light);
        EXPECT_EQ(chopsky, c.want_light);
        EXPECT_EQ(chopwarp, c.want_light);
        EXPECT_EQ(chopcurve, c.want_curve);
        EXPECT_EQ(maxlight, c.want_max);
    }
}

TEST(GlowbakeDriver, LightsALevelInOrderAndSavesItUnderTheBspName) {
    const ScopedTempDir temp("hewmap_glowbake");
    const std::string root = temp.dir;
    std::string maps = WriteRoomLevel(root, false, true);
    // Another extension names the same level: it is read and written as .bsp.
    RunResult r = RunGlowbake("-v -threads 2 -glview -l " + maps + "room.lvl");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(ContainsInOrder(r.out, {"----- Settings -----\n", " -glview enabled  (?)\n",
                                        "----- Load BSP File -----\n", "reading " + maps + "room.bsp\n",
                                        "File has Vorlak2 BSP format (38)\n", "----- Light World -----\n",
                                        "transfer lists:   0.0 megs\n", "----- Save BSP File -----\n",
                                        "writing " + maps + "room.bsp\n", "----- Time -----\n",
                                        " seconds elapsed\n"}))
        << r.out;
    // The .lvl name must not appear as an output file either.
    EXPECT_FALSE(FileIsPresent(maps + "room.lvl"));
    // The log file is named after the argument and stays empty.
    EXPECT_TRUE(FileIsPresent(maps + "room.rlg"));
    EXPECT_EQ(ReadText(maps + "room.rlg"), "");

    // The patch view: the floor's four 64-unit patches, each a point count,
    // its points with the light / 128, and an empty line.
    std::string view = ReadText(maps + "room.glr");
    // Checked before fmemopen, which may refuse a buffer of size 0. The stream reads the string's
    // own memory, so view has to stay unchanged until fclose.
    ASSERT_FALSE(view.empty());
    FILE* f = fmemopen(view.data(), view.size(), "r");
    ASSERT_NE(f, nullptr);
    char line[256];
    int patches = 0;
    while (fgets(line, sizeof(line), f)) {
        int count = 0;
        ASSERT_EQ(sscanf(line, "%d", &count), 1) << line;
        EXPECT_EQ(count, 4);
        // Start values beyond any coordinate of this level, so the first point replaces all four.
        float min_x = 1e9f, max_x = -1e9f, min_y = 1e9f, max_y = -1e9f;
        for (int k = 0; k < count; k++) {
            ASSERT_TRUE(fgets(line, sizeof(line), f));
            float v[6];
            ASSERT_EQ(sscanf(line, "%f %f %f %f %f %f", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 6) << line;
            char again[256];
            // Printing the parsed numbers again and comparing the text checks the exact widths and
            // decimals, which sscanf alone would let pass.
            snprintf(again, sizeof(again), "%5.2f %5.2f %5.2f %5.3f %5.3f %5.3f\n", v[0], v[1], v[2], v[3], v[4],
                     v[5]);
            EXPECT_STREQ(line, again);
            min_x = std::min(min_x, v[0]);
            max_x = std::max(max_x, v[0]);
            min_y = std::min(min_y, v[1]);
            max_y = std::max(max_y, v[1]);
            EXPECT_EQ(v[2], 0);
        }
        // The 128-unit floor is cut once along x and once along y, which gives 2 x 2 patches of 64
        // by 64.
        EXPECT_EQ(max_x - min_x, 64);
        EXPECT_EQ(max_y - min_y, 64);
        // The floor runs from -64 to 64 on both axes, so a minimum of 0 on each places the first
        // patch in the quarter from 0 to 64.
        if (patches == 0) {
            // The first patch keeps the front halves of both cuts.
            EXPECT_EQ(min_x, 0);
            EXPECT_EQ(min_y, 0);
        }
        ASSERT_TRUE(fgets(line, sizeof(line), f));
        EXPECT_STREQ(line, "\n");
        patches++;
    }
    fclose(f);
    EXPECT_EQ(patches, 4);

    // The run is deterministic: the same level lit again gives the same bytes.
    FileBytes first = ReadFileBytes(maps + "room.bsp");
    // The first run saved its result over room.bsp, so the unlit level has to be written again.
    // The second run uses 4 threads instead of 2, so equal bytes also show that the thread count
    // doesn't affect the result.
    WriteRoomLevel(root, false, true);
    r = RunGlowbake("-threads 4 " + maps + "room.bsp");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFileBytes(maps + "room.bsp"), first);
}

TEST(GlowbakeDriver, LevelWithoutVisibilityGetsDirectLightOnly) {
    const ScopedTempDir temp("hewmap_glowbake");
    const std::string root = temp.dir;
    std::string maps = WriteRoomLevel(root, false, false);
    RunResult r = RunGlowbake("-v " + maps + "room.bsp");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(ContainsInOrder(r.out, {"File has Vorlak2 BSP format (38)\n",
                                        "no vis information, direct lighting only\n",
                                        "----- Light World -----\n", "----- Save BSP File -----\n"}))
        << r.out;
    // The run with visibility data prints this line under the same -v, so its absence here shows
    // that the bounce stage was skipped.
    EXPECT_FALSE(Contains(r.out, "transfer lists")) << r.out;
    EXPECT_FALSE(Contains(r.out, "bounce:")) << r.out;
}

TEST(GlowbakeDriver, TenkuraLevelIsSavedInItsOwnFormat) {
    const ScopedTempDir temp("hewmap_glowbake");
    const std::string root = temp.dir;
    std::string maps = WriteRoomLevel(root, true, true);
    RunResult r = RunGlowbake(maps + "room.bsp");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "File has Tenkura BSP format (41)\n")) << r.out;
    FileBytes saved = ReadFileBytes(maps + "room.bsp");
    // The version is the 32-bit number at byte 4, so the file needs at least 8 bytes before it can
    // be read.
    ASSERT_GE(saved.size(), 8u);
    EXPECT_EQ(PeekInt32(saved, 4), 41);
}

TEST(GlowbakeDriver, GamedirFromTheEnvironmentLetsTheLevelLieAnywhere) {
    const ScopedTempDir temp("hewmap_glowbake");
    const std::string root = temp.dir;
    std::string maps = WriteRoomLevel(root, false, true);
    // A level outside any game tree; the palette comes from GAMEDIR.
    const ScopedTempDir loose("hewmap_glowbake_loose");
    const std::string elsewhere = loose.dir;
    // Writes the same sample level again from the global tables, which WriteRoomLevel left filled.
    WriteLevelFile(elsewhere + "room.bsp", false);
    RunResult r = RunGlowbake(elsewhere + "room.bsp", "GAMEDIR=" + root + "vorlak2/base");
    EXPECT_EQ(r.status, 0) << r.out;
    // GAMEDIR supplies the game files but doesn't redirect the output: the level is saved where it
    // was read.
    EXPECT_TRUE(Contains(r.out, "writing " + elsewhere + "room.bsp\n")) << r.out;
}

TEST(GlowbakeDriverDeathTest, EmptyMapAndUnwritablePatchViewStop) {
    ResetLevelTables();
    // The death test matches its pattern against stderr, so the child points stdout there.
    // Flushing first keeps text still buffered from earlier out of the captured output.
    EXPECT_EXIT((fflush(stdout), dup2(2, 1), LightWorld()), testing::ExitedWithCode(1), "Empty map");
    // The patch view's name comes from level_path with the extension changed to .glr, so a
    // directory that doesn't exist makes the open fail.
    CopyBounded(level_path, sizeof(level_path), "/nonexistent-dir/room.bsp");
    EXPECT_EXIT((fflush(stdout), dup2(2, 1), WritePatchView()), testing::ExitedWithCode(1),
                "Couldn't open /nonexistent-dir/room.glr");
}

TEST(GlowbakeDriver, LevelKeepsItsVersionThroughLoadAndSave) {
    for (bool variant : {false, true}) {
        SCOPED_TRACE(variant ? "version 41" : "version 38");
        const ScopedTempDir temp("hewmap_glowbake");
        const std::string root = temp.dir;
        std::string game = MakeGameDirectory(root);
        WriteColormap(game, MakePalette());
        // Refilled on each pass, since the version decides how the tables are built as well as how
        // they are written.
        FillSampleLevel(variant);
        level_visibility_size = 0;  // direct light only: the sample level has no real clusters
        std::string level = game + "maps/sample.bsp";
        WriteLevelFile(level, variant);
        // An extension other than .bsp is read and written under the .bsp name.
        RunResult r = RunGlowbake("-threads 2 '" + game + "maps/sample.xyz'");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(Contains(r.out, variant ? "File has Tenkura BSP format (41)\n"
                                            : "File has Vorlak2 BSP format (38)\n"))
            << r.out;
        EXPECT_TRUE(Contains(r.out, "no vis information, direct lighting only\n")) << r.out;
        FileBytes bytes = ReadFileBytes(level);
        ASSERT_GE(bytes.size(), 8u);
        EXPECT_EQ(PeekInt32(bytes, 4), variant ? 41 : 38);
    }
}

TEST(GlowbakeDriver, LitFloorHasTheHandComputedBytes) {
    // The sample level: a 128-unit floor with 9 x 9 samples 1 unit above it
    // and a light of 300 at (0, 0, 32). Without bounces and with -scale 0.5:
    // the middle sample is 31 units below the light, g = 1, value 300 - 31 =
    // 269, half of it 134.5; a corner sample lies sqrt(64^2 + 64^2 + 31^2) =
    // 95.67 away with g = 31 / 95.67, value 66.21, half of it 33.1.
    const ScopedTempDir temp("hewmap_glowbake");
    const std::string root = temp.dir;
    std::string maps = WriteRoomLevel(root, false, true);
    // The level has visibility data, so bounces must be turned off here or reflected light would
    // raise the hand-computed values.
    RunResult r = RunGlowbake("-bounce 0 -scale 0.5 -threads 3 " + maps + "room.bsp");
    ASSERT_EQ(r.status, 0) << r.out;
    // This process still holds the unlit level it built, so the tables are cleared before the
    // saved file is loaded; the checks below then see what the program wrote.
    ResetLevelTables();
    LoadBSPFile((maps + "room.bsp").c_str());
    ASSERT_EQ(num_level_faces, 1);
    const LevelFace& f = level_faces[0];
    EXPECT_EQ(f.lightofs, 0);
    EXPECT_EQ(f.styles[0], 0);
    // 255 marks an unused style slot, so the face carries one light map, for style 0.
    EXPECT_EQ(f.styles[1], 255);
    EXPECT_EQ(f.styles[3], 255);
    ASSERT_EQ(level_lighting_size, 9 * 9 * 3);
    // Row 4, column 4 of the 9 x 9 grid is sample 40, and at 3 bytes per sample it starts at byte
    // 120.
    const int middle = (4 * 9 + 4) * 3;
    for (int c = 0; c < 3; c++) {
        SCOPED_TRACE(c);
        // The fraction is dropped when the value becomes a byte: 134.5 is stored as 134, and 33.1
        // at the corners as 33.
        EXPECT_EQ(level_lighting[middle + c], 134);
        // Corner samples by row and column: 0 and 8 end the first row, 72 = 8 x 9 starts the last,
        // and 80 ends it.
        for (int corner : {0, 8, 72, 80})
            EXPECT_EQ(level_lighting[corner * 3 + c], 33) << corner;
    }
}
