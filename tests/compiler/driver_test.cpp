// Runs the hewmap program itself: options, usage texts, configuration files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/runprogram.h"
#include "tests/support/tempdir.h"

namespace {

// Runs hewmap in dir with the given argument text; stdout and stderr together.
RunResult RunHewmap(const std::string& dir, const std::string& args) {
    // The shell enters dir first, so configuration files and relative map names are looked up
    // there. The paths are quoted against spaces, but args is not, so the shell splits it: "-chop
    // 100" reaches the program as two arguments.
    return RunCommand("cd '" + dir + "' && '" HEWMAP_BINARY_DIR "/hewmap' " + args);
}

void WriteFile(const std::string& path, const std::string& text) {
    // Binary mode keeps each "\n" as given. The stream closes when f goes out of scope, so the
    // file is complete before the next run reads it.
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// A plain substring test says nothing about order. Where order matters, the tests put neighbouring
// lines into one expected string.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The full help starts with the same usage line, so the second paragraph is what tells the short
// text from the long one.
const char kShortUsage[] = "usage: hewmap [options] mapfile\n\n    hewmap -help for full help\n";

// The message is searched for in the whole output and may span several lines: "-chop 100" must
// print both the clamp notice and the resulting 240.
struct OptionCase {
    const char* args;
    const char* message;
};

// Each option is given before a missing map file, so the run ends in the short
// usage after printing the option's message.
const OptionCase kOptionCases[] = {
    {"-threads 8", " -threads is disabled\n"},
    {"-noorigfix", "origfix = false\n"},
    {"-badnormal 0.5", "badnormal = 0.5\n"},
    {"-glview", "glview = true\n"},
    {"-gamedir /x/y", "-gamedir set to /x/y (game pak dir)\n"},
    {"-moddir /m", "-moddir set to /m (mod pak dir)\n"},
    {"-v", "verbose = true\n"},
    {"-noweld", "noweld = true\n"},
    {"-nocsg", "nocsg = true\n"},
    {"-noshare", "noshare = true\n"},
    {"-notjunc", "notjunc = true\n"},
    {"-nowater", "nowater = true\n"},
    {"-noopt", "noopt = true\n"},
    {"-noprune", "noprune = true\n"},
    {"-nofill", "nofill = true\n"},
    {"-nomerge", "nomerge = true\n"},
    {"-nosubdiv", "nosubdiv = true\n"},
    {"-nodetail", "nodetail = true\n"},
    {"-fulldetail", "fulldetail = true\n"},
    {"-onlyents", "onlyents = true\n"},
    {"-micro 0.5", "microvolume = 0.500000\n"},
    {"-leaktest", "leaktest = true\n"},
    {"-verboseentities", "verboseentities = true\n"},
    {"-ve", "verboseentities = true\n"},
    {"-verbosebrushes", "verbosebrushes = true (every entity/brush will be listed)\n"},
    {"-vb", "verbosebrushes = true (every entity/brush will be listed)\n"},
    {"-chop 100", "subdivide_size clamped to min of 240\nsubdivide_size = 240.000000\n"},
    {"-chop 2000", "subdivide_size clamped to max of 1024\nsubdivide_size = 1024.000000\n"},
    {"-chop 240", "subdivide_size = 240.000000\nsublight_size = 1024.000000\n"},
    {"-choplight 16", "sublight_size clamped to min of 32\nsublight_size = 32.000000\n"},
    {"-oldbounds", "using old max bound coords of 4096, -4096 and block size of 1024\n"},
    {"-ob", "using old max bound coords of 4096, -4096 and block size of 1024\n"},
    {"-oldentlimit", "using entity limit of 2048\n"},
    {"-format_tk", "using Tenkura BSP format (41)\n"},
    {"-block 1 2", "block: 1,2\n"},
    {"-blocks -1 -2 3 1", "blocks: -1,-2 to 3,1\n"},
};

}  // namespace

TEST(HewmapDriver, EveryOptionPrintsItsMessage) {
    const ScopedTempDir temp("hewmap_driver");
    const std::string dir = temp.path;
    // Each case is a process of its own, so an option set by one case cannot affect the next.
    for (const OptionCase& c : kOptionCases) {
        SCOPED_TRACE(c.args);
        RunResult r = RunHewmap(dir, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(Contains(r.out, c.message)) << r.out;
        EXPECT_TRUE(Contains(r.out, kShortUsage)) << r.out;
    }
}

TEST(HewmapDriver, NoArgumentsPrintsSizesFormatAndShortUsage) {
    const ScopedTempDir temp("hewmap_driver");
    RunResult r = RunHewmap(temp.path, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.out, "----------- hewmap -----------\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Revision 1.14\n-----------------------------\n")) << r.out;
    // A single literal runs from the two sizes through the format to the error banner, which pins
    // their order and leaves no room for other output between them.
    EXPECT_TRUE(Contains(r.out,
                         "subdivide_size = 1024.000000\nsublight_size = 1024.000000\n"
                         "using Vorlak2 BSP format (38)\n\n************ ERROR ************\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, kShortUsage)) << r.out;
}

TEST(HewmapDriver, HelpPrintsTheFullUsage) {
    const ScopedTempDir temp("hewmap_driver");
    RunResult r = RunHewmap(temp.path, "-help");
    // Asking for help also ends with status 1. What separates it from a usage error is the absence
    // of the ERROR banner, checked last.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.out, "usage: hewmap [options] mapfile\n\n    -badnormal #          -micro #\t\t"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "    -leaktest             -notjunc              \n")) << r.out;
    EXPECT_FALSE(Contains(r.out, "ERROR")) << r.out;
}

TEST(HewmapDriver, UsageErrors) {
    const ScopedTempDir temp("hewmap_driver");
    const std::string dir = temp.path;
    struct Case {
        const char* args;
        const char* expect;
    } cases[] = {
        {"a.map -v", kShortUsage},                 // an argument after the map file
        {"-bogus", "Unknown option \"-bogus\""},  // unknown option
        {"-chop", kShortUsage},                    // missing option value
        {"-blocks 1 2 3", kShortUsage},            // too few option values
    };
    // Two kinds of failure are told apart by text alone, since the exit status is 1 for both: an
    // unknown option is named, while a misplaced or incomplete one gives the short usage.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        RunResult r = RunHewmap(dir, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(Contains(r.out, c.expect)) << r.out;
    }
}

TEST(HewmapDriver, ConfigurationFileRules) {
    const ScopedTempDir temp("hewmap_driver");
    const std::string dir = temp.path;
    // Each line is one argument: "-chop 64" on one line matches no option.
    WriteFile(dir + "/hewmap.cfg", "; a comment line\n\n-chop 64\n");
    // The default file is picked up without being named on the command line. The quoted text in
    // the message shows that the line was not split at its space.
    RunResult r = RunHewmap(dir, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.out, "Unknown option \"-chop 64\"")) << r.out;

    // Value on its own line, ";" lines skipped, the default file comes first.
    WriteFile(dir + "/hewmap.cfg", "; skip me\n-chop\n300\n");
    // The size line must come directly before the noweld line, which proves that the file's
    // arguments are handled ahead of those on the command line.
    r = RunHewmap(dir, "-noweld");
    EXPECT_TRUE(Contains(r.out, "subdivide_size = 300.000000\nnoweld = true\n")) << r.out;

    // "+name" inserts that file's lines right behind it.
    std::remove((dir + "/hewmap.cfg").c_str());
    WriteFile(dir + "/extra.cfg", "-nocsg\n-nomerge\n");
    // The default file was removed so that only these arguments count. Expected order: noweld,
    // then the two lines of extra.cfg, then noprune; appending the file at the end would put
    // noprune second.
    r = RunHewmap(dir, "-noweld +extra -noprune");
    EXPECT_TRUE(Contains(r.out, "noweld = true\nnocsg = true\nnomerge = true\nnoprune = true\n")) << r.out;

    // A missing "+name" file complains on stderr and the run goes on.
    r = RunHewmap(dir, "+missing -noprune");
    // The name was given as "missing", so the message also shows that ".cfg" is added to it.
    EXPECT_TRUE(Contains(r.out, "Could not find configuration file missing.cfg.\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "noprune = true\n")) << r.out;
}

TEST(HewmapDriver, SelfIncludingConfigurationFileStops) {
    const ScopedTempDir temp("hewmap_driver");
    const std::string dir = temp.path;
    // The second line pulls in the same file again, so expansion would never end without a limit
    // on the number of files read.
    WriteFile(dir + "/loop.cfg", "-noweld\n+loop\n");
    RunResult r = RunHewmap(dir, "+loop");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.out, "configuration files read; does loop.cfg include itself?")) << r.out;
}

TEST(HewmapDriver, MapPathWithoutGameDirectoryStops) {
    const ScopedTempDir temp("hewmap_driver");
    const std::string dir = temp.path;
    // No map is created and no -gamedir is given, so the run depends on finding the game directory
    // in the map's path and stops there.
    RunResult r = RunHewmap(dir, "room.map");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.out, "SetQdirFromPath: no 'vorlak2' in")) << r.out;
}
