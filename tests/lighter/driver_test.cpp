// Runs the glowbake program itself: options, their announcements, usage.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lighter/driver.h"
#include "lighter/settings.h"

namespace {

struct RunResult {
    std::string out;
    int status;
};

RunResult RunGlowbake(const std::string& args) {
    std::string command = "cd /tmp && env -u GAMEDIR '" HEWMAP_BINARY_DIR "/glowbake' " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    RunResult result{"", -1};
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        result.out.append(buffer, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct OptionCase {
    const char* args;
    const char* message;
};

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
};

}  // namespace

TEST(GlowbakeDriver, EveryOptionAnnouncesItself) {
    for (const OptionCase& c : kOptionCases) {
        SCOPED_TRACE(c.args);
        // No level name follows, so the run ends in the usage text.
        RunResult r = RunGlowbake(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(Contains(r.out, c.message)) << r.out;
        EXPECT_TRUE(Contains(r.out, "----- Usage -----\n")) << r.out;
    }
}

TEST(GlowbakeDriver, UsagePaths) {
    RunResult r = RunGlowbake("");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.out, "----- Settings -----\n\n************ ERROR ************\n----- Usage -----\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, " [-nominlimit] [-gamedir path] [-moddir path]  BSPFILE.BSP\n")) << r.out;

    r = RunGlowbake("-help");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Contains(r.out, "GLOWBAKE.EXE  [-?|help] [-v] [-dump]")) << r.out;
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

TEST(GlowbakeDriver, MissingGameDirectoryStops) {
    RunResult r = RunGlowbake("/nowhere/level.bsp");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.out, "SetQdirFromPath: no 'vorlak2' in")) << r.out;
}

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
