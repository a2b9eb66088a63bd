// Core services: messages, bounded strings, files, paths, game directory, log file.
#include "common/core.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tempdir.h"

namespace {

// A fresh directory under /tmp, removed with everything in it when the test ends.
struct TempDir : ScopedTempDir {
    // The prefix shows up again in the pattern "/tmp/hewmap_core_.*" of the too-long directory
    // test, so the two must change together.
    TempDir() : ScopedTempDir("hewmap_core") {}
};

// Binary mode keeps NULs and line ends exactly as given. A failed assertion here returns from this
// helper only; the calling test runs on.
void WriteFile(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

std::string Cwd() {
    return std::filesystem::current_path().string();
}

// Restores the working directory a test moved away from.
struct CwdGuard {
    // Taken when the guard is built, so a test must create the guard before it changes directory.
    std::string saved = Cwd();
    ~CwdGuard() { std::filesystem::current_path(saved); }
};

}  // namespace

// ---- Messages ---------------------------------------------------------------

TEST(CoreDeathTest, FatalErrorPrintsBannerMessageAndExitsWithOne) {
    // Death tests match stderr only, so the child points stdout at stderr with dup2. Flushing
    // first keeps text that was already buffered out of the match. The pattern is anchored at both
    // ends: nothing may come before the banner or after the message.
    EXPECT_EXIT(
        {
            fflush(stdout);
            dup2(2, 1);
            FatalError("boom %d in %s", 7, "e1.map");
        },
        testing::ExitedWithCode(1), "^\n\\*{12} ERROR \\*{12}\nboom 7 in e1.map\n$");
}

// "progress" has no newline and may still sit in the stdout buffer, so FatalError has to get it
// out before its own text. The newline that opens the banner is what ends the progress line.
TEST(CoreDeathTest, FatalErrorKeepsEarlierOutputBeforeTheBanner) {
    EXPECT_EXIT(
        {
            fflush(stdout);
            dup2(2, 1);
            printf("progress");
            FatalError("late");
        },
        testing::ExitedWithCode(1), "^progress\n\\*{12} ERROR \\*{12}\nlate\n$");
}

// Which worker gets through first is open, so the pattern takes any digit from 0 to 7. The anchors
// reject a second banner or a second message, which threads racing into FatalError could otherwise
// print.
TEST(CoreDeathTest, FatalErrorFromSeveralThreadsReportsOnce) {
    EXPECT_EXIT(
        {
            fflush(stdout);
            dup2(2, 1);
            std::vector<std::thread> workers;
            for (int i = 0; i < 8; i++)
                workers.emplace_back([i] { FatalError("worker %d failed", i); });
            for (std::thread& t : workers)
                t.join();
        },
        testing::ExitedWithCode(1), "^\n\\*{12} ERROR \\*{12}\nworker [0-7] failed\n$");
}

TEST(Core, VerbosePrintOnlyWhenVerbose) {
    verbose = false;
    testing::internal::CaptureStdout();
    VerbosePrint("hidden %d\n", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    verbose = true;
    testing::internal::CaptureStdout();
    VerbosePrint("shown %d\n", 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "shown 2\n");
    // The flag is global and outlives the test, so it goes back to false for tests run later in
    // the same process.
    verbose = false;
}

TEST(Core, ClockSecondsIsWholeSecondsSinceTheEpoch) {
    double before = static_cast<double>(time(nullptr));
    double now = ClockSeconds();
    // The cast to an integer drops any fraction, so equality proves there was none.
    EXPECT_EQ(now, static_cast<double>(static_cast<long long>(now)));
    EXPECT_GE(now, before);
    // The clock can tick over between the two readings, so an exact match with the first one would
    // fail now and then.
    EXPECT_LE(now, before + 2);
}

// ---- Bounded strings --------------------------------------------------------

TEST(Core, CopyBoundedCutsAndPadsWithNul) {
    char dest[8];
    memset(dest, 'x', sizeof(dest));
    // Size counts the NUL: 4 leaves room for "abc" and the terminator at index 3, and index 4
    // keeps its filler.
    CopyBounded(dest, 4, "abcdef");
    EXPECT_STREQ(dest, "abc");
    EXPECT_EQ(dest[4], 'x');  // nothing written past size

    memset(dest, 'x', sizeof(dest));
    CopyBounded(dest, 8, "ab");
    // The whole rest of the field is zeroed, not just the byte after "ab", so no old bytes remain
    // in a fixed-size field.
    for (int i = 2; i < 8; i++)
        EXPECT_EQ(dest[i], 0) << i;

    // A zero size, a null source and a null destination each make the call do nothing. The filler
    // at index 0 would be gone if either of the first two had written even a terminator.
    memset(dest, 'x', sizeof(dest));
    CopyBounded(dest, 0, "ab");
    CopyBounded(dest, 8, nullptr);
    CopyBounded(nullptr, 8, "ab");
    EXPECT_EQ(dest[0], 'x');
}

TEST(Core, FormatBoundedCutsToSize) {
    char dest[16];
    FormatBounded(dest, sizeof(dest), "%s-%d", "ab", 42);
    EXPECT_STREQ(dest, "ab-42");
    // Three digits and the NUL fill the four bytes, so 123456 becomes "123".
    FormatBounded(dest, 4, "%d", 123456);
    EXPECT_STREQ(dest, "123");
    memset(dest, 'x', sizeof(dest));
    // With size 1 there is room for the terminator alone, and the next byte must stay as it was.
    FormatBounded(dest, 1, "%s", "anything");
    EXPECT_STREQ(dest, "");
    EXPECT_EQ(dest[1], 'x');
}

TEST(Core, FormatBoundedCutsAtTheScratchSize) {
    // The text of 100000 characters would fit the 200000-byte destination, so a shorter result can
    // only come from the scratch limit. One byte of that limit goes to the NUL.
    std::string big(100000, 'q');
    std::vector<char> dest(200000, 'x');
    FormatBounded(dest.data(), static_cast<int>(dest.size()), "%s", big.c_str());
    EXPECT_EQ(strlen(dest.data()), static_cast<size_t>(FORMAT_SCRATCH_SIZE - 1));
}

// Appending stops at size - 2 characters in total, where CopyBounded would fill size - 1. With
// size 8, "ab" plus "cdefgh" gives the six characters "abcdef". Callers that size a buffer exactly
// must allow for the extra byte.
TEST(Core, AppendBoundedKeepsOneLessThanCopy) {
    struct Case {
        const char* start;
        int size;
        const char* source;
        const char* expected;
    };
    const Case cases[] = {
        {"", 8, "abcdefghij", "abcdef"},
        {"ab", 8, "cdefgh", "abcdef"},
        {"abcdef", 8, "xyz", "abcdef"},  // size - 2 characters already: room for nothing
        {"", 2, "abc", ""},
        {"", 1, "abc", ""},
        {"x", 16, "", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " + " + c.source);
        // The real array is larger than any size in the table, so the limit under test is the size
        // passed in, not the end of the array.
        char dest[32] = {};
        strcpy(dest, c.start);
        char* stop = AppendBounded(dest, c.size, c.source);
        EXPECT_STREQ(dest, c.expected);
        // The returned pointer stands on the terminator, which is where a following append would
        // go on.
        EXPECT_EQ(stop, dest + strlen(c.expected));
    }
}

TEST(Core, AppendBoundedToAFullDestinationWritesNoTerminator) {
    char dest[8] = {'a', 'b', 'c', 0, 'z', 'z', 'z', 'z'};
    char* stop = AppendBounded(dest, 4, "xyz");  // holds size - 1 characters
    EXPECT_EQ(stop, dest + 3);
    // memcmp looks beyond the NUL at index 3, where a string comparison would stop, and so proves
    // that no byte changed.
    EXPECT_EQ(memcmp(dest, "abc\0zzzz", 8), 0);
    // An unterminated destination is never walked past size - 1.
    char raw[4] = {'a', 'b', 'c', 'd'};
    // No NUL exists in these four bytes, so the walk has to end by count: size 4 stops it at index
    // 3.
    EXPECT_EQ(AppendBounded(raw, 4, "x"), raw + 3);
    EXPECT_EQ(memcmp(raw, "abcd", 4), 0);
    EXPECT_EQ(AppendBounded(nullptr, 4, "x"), nullptr);
}

TEST(Core, CompareNoCaseNEqualOrNot) {
    struct Case {
        const char* a;
        const char* b;
        int n;
        int expected;
    };
    // The characters "[" and "{" are 0x5b and 0x7b, which is 0x20 apart just like "A" and "a". A
    // fold that merely ignored that bit would call them equal; the two bytes in the last row are
    // 0x20 apart as well.
    const Case cases[] = {
        {"Light_spot", "LIGHT", 5, 0},
        {"ab", "abc", 5, -1},
        {"abc", "ab", 5, -1},  // never ordered: -1 either way round
        {"abc", "ABC", 3, 0},
        {"abc", "abd", 2, 0},
        {"", "", 5, 0},
        {"a", "b", 0, 0},
        {"[", "{", 1, -1},  // only a-z fold, not their neighbours
        {"\xe9", "\xc9", 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(CompareNoCaseN(c.a, c.b, c.n), c.expected);
    }
    EXPECT_EQ(CompareNoCase("WorldSpawn", "worldspawn"), 0);
    // Without a count the comparison runs to the end of both strings, so a matching prefix is not
    // enough.
    EXPECT_EQ(CompareNoCase("worldspawn", "worldspawn2"), -1);
}

TEST(Core, DuplicateStringMakesAnOwnedCopy) {
    char source[] = "func_group";
    char* copy = DuplicateString(source);
    // Changing the source after the call shows that the copy does not share its memory. The caller
    // owns the copy and releases it with free.
    source[0] = 'X';
    EXPECT_STREQ(copy, "func_group");
    free(copy);
}

// ---- Files ------------------------------------------------------------------

TEST(Core, LoadWholeFileReadsEveryByteAndAddsANul) {
    TempDir temp_dir;
    std::string dir = temp_dir.path;
    std::string path = dir + "/data.bin";
    // The explicit length is needed because the bytes contain a NUL, at which the plain string
    // constructor would stop after "ab".
    const std::string bytes("ab\0cd\n", 6);
    WriteFile(path, bytes);
    char* buffer = nullptr;
    // The returned length leaves out the added NUL: six bytes are read, and index 6 holds the
    // terminator. The buffer belongs to the caller, who frees it.
    int length = LoadWholeFile(path.c_str(), &buffer);
    ASSERT_EQ(length, 6);
    EXPECT_EQ(memcmp(buffer, bytes.data(), 6), 0);
    EXPECT_EQ(buffer[6], 0);
    free(buffer);

    // A file of no bytes still yields a real buffer holding just the NUL, so callers can read it
    // as text and must free it too.
    WriteFile(path, "");
    length = LoadWholeFile(path.c_str(), &buffer);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(buffer[0], 0);
    free(buffer);
}

TEST(Core, FileLengthRestoresThePosition) {
    TempDir temp_dir;
    std::string dir = temp_dir.path;
    std::string path = dir + "/ten.bin";
    WriteFile(path, "0123456789");
    FILE* f = OpenForReading(path.c_str());
    char two[2];
    // Moves the position off the start, so that a FileLength which simply rewound the file would
    // be caught by the ftell check.
    ReadOrFail(f, two, 2);
    EXPECT_EQ(FileLength(f), 10);
    EXPECT_EQ(ftell(f), 2);
    fclose(f);
}

TEST(Core, WriteThenReadRoundTrips) {
    TempDir temp_dir;
    std::string dir = temp_dir.path;
    std::string path = dir + "/out.bin";
    FILE* f = OpenForWriting(path.c_str());
    WriteOrFail(f, "HWMP", 4);
    // Closing flushes the buffered bytes to disk; opened for reading before that, the file could
    // still look empty.
    fclose(f);
    f = OpenForReading(path.c_str());
    char magic[4];
    ReadOrFail(f, magic, 4);
    fclose(f);
    EXPECT_EQ(memcmp(magic, "HWMP", 4), 0);
}

TEST(Core, FileExistsOnlyForReadableFiles) {
    TempDir temp_dir;
    std::string dir = temp_dir.path;
    std::string path = dir + "/here.txt";
    WriteFile(path, "x");
    EXPECT_TRUE(FileExists(path.c_str()));
    EXPECT_FALSE(FileExists((dir + "/missing.txt").c_str()));
    // On Linux fopen succeeds on a directory in read mode, so a successful open alone does not
    // prove that there is a file.
    EXPECT_FALSE(FileExists(dir.c_str()));  // a directory is no file
}

TEST(CoreDeathTest, OpenFailuresNameThePathAndTheReason) {
    EXPECT_EXIT(
        {
            dup2(2, 1);
            OpenForReading("/nonexistent_dir_core/e1.map");
        },
        testing::ExitedWithCode(1), "Error opening /nonexistent_dir_core/e1.map: No such file or directory\n");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            OpenForWriting("/nonexistent_dir_core/e1.bsp");
        },
        testing::ExitedWithCode(1), "Error opening /nonexistent_dir_core/e1.bsp: No such file or directory\n");
    // Opening a directory for reading does not fail by itself on Linux, so OpenForReading has to
    // detect this case and supply the reason.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            OpenForReading("/tmp");
        },
        testing::ExitedWithCode(1), "Error opening /tmp: Is a directory\n");
    // Loading a missing file must end in the same kind of message as a direct open, with the path
    // in it.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            char* buffer;
            LoadWholeFile("/nonexistent_dir_core/x.txt", &buffer);
        },
        testing::ExitedWithCode(1), "Error opening /nonexistent_dir_core/x.txt: ");
}

TEST(CoreDeathTest, ShortReadsAndWritesStop) {
    TempDir temp_dir;
    std::string dir = temp_dir.path;
    std::string path = dir + "/short.bin";
    WriteFile(path, "abc");
    // The file holds three bytes and four are asked for, so a partial read counts as a failure
    // rather than a shorter result. The child's exit does not destroy the parent's TempDir, so the
    // file is still there for the next check.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            FILE* f = OpenForReading(path.c_str());
            char buffer[8];
            ReadOrFail(f, buffer, 4);
        },
        testing::ExitedWithCode(1), "\nFile read failure\n$");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            FILE* f = OpenForReading(path.c_str());  // opened for reading: writes fail
            WriteOrFail(f, "abcdef", 6);
        },
        testing::ExitedWithCode(1), "\nFile write failure\n$");
}

// ---- Paths ------------------------------------------------------------------

TEST(Core, CurrentDirectoryEndsWithASeparator) {
    char buffer[1024];
    CurrentDirectory(buffer, sizeof(buffer));
    // The separator is part of the result, so callers can append a relative name directly.
    EXPECT_EQ(std::string(buffer), Cwd() + "/");
}

// The system is asked for the whole directory, not only 255 characters.
TEST(Core, CurrentDirectoryLongerThan255IsTakenWhole) {
    TempDir temp_dir;
    CwdGuard guard;  // restores the directory before the temporary one goes
    std::string dir = temp_dir.path;
    // Three names of 120 characters with their slashes add 363 characters. Each name alone stays
    // below the usual limit of 255 for one path component, so the directories can be created.
    for (int i = 0; i < 3; i++)
        dir += "/" + std::string(120, static_cast<char>('a' + i));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    // Checks that the set-up really passes 255 characters; otherwise the test would prove nothing.
    ASSERT_GT(Cwd().size(), 255u);
    char buffer[1024];
    CurrentDirectory(buffer, sizeof(buffer));
    EXPECT_EQ(std::string(buffer), Cwd() + "/");
    EXPECT_EQ(std::string(AbsolutePath("e1.map")), Cwd() + "/e1.map");
}

// A directory that does not fit is refused rather than cut into a wrong path.
TEST(CoreDeathTest, CurrentDirectoryTooLongForTheBufferStops) {
    TempDir temp_dir;
    CwdGuard guard;  // restores the directory before the temporary one goes
    std::string dir = temp_dir.path;
    // Five names of 220 characters and their slashes come to 1105, past a 1024-byte buffer, while
    // each single name is still legal.
    for (int i = 0; i < 5; i++)
        dir += "/" + std::string(220, static_cast<char>('a' + i));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    ASSERT_GT(Cwd().size(), 1024u);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            AbsolutePath("e1.map");
        },
        testing::ExitedWithCode(1), "CurrentDirectory: current directory /tmp/hewmap_core_.* is longer than 1021 characters");
    // The longest directory accepted is the buffer size minus 3: 16 gives 13 here, just as 1024
    // gives the 1021 in the message above.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            char small[16];
            CurrentDirectory(small, sizeof(small));
        },
        testing::ExitedWithCode(1), "is longer than 13 characters");
}

TEST(Core, AbsolutePathKeepsAbsoluteAndPrefixesRelative) {
    struct Case {
        const char* path;
        bool absolute;
    };
    // A leading "/", a leading backslash or a drive letter with a colon marks a path as absolute,
    // even on a system that uses "/" alone. Such paths come back unchanged, with their separators
    // not converted.
    const Case cases[] = {
        {"/maps/e1.map", true},
        {"\\maps\\e1.map", true},
        {"D:maps\\e1.map", true},  // a drive letter without a separator
        {"C:\\games\\e1.map", true},
        {"maps/e1.map", false},
        {"e1.map", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string expected = c.absolute ? std::string(c.path) : Cwd() + "/" + c.path;
        EXPECT_EQ(std::string(AbsolutePath(c.path)), expected);
    }
}

TEST(Core, AbsolutePathReusesItsBuffer) {
    const char* first = AbsolutePath("/a");
    const char* second = AbsolutePath("/b");
    // Both calls return the same storage, so a second call overwrites the first result. A caller
    // that needs the earlier path must copy it first.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "/b");
}

TEST(Core, QdirPathPrefixesOnlyRelativeNames) {
    // The value ends in a separator because QdirPath joins the two texts without adding one.
    strcpy(qdir, "/games/vorlak2/");
    const char* absolute = "/elsewhere/x.wal";
    EXPECT_EQ(QdirPath(absolute), absolute);  // the very same text
    EXPECT_STREQ(QdirPath("basedir/maps/e1.map"), "/games/vorlak2/basedir/maps/e1.map");
    // With no game directory set, a relative name comes back as it is. This also clears the global
    // for the tests that follow.
    qdir[0] = 0;
    EXPECT_STREQ(QdirPath("maps/e1.map"), "maps/e1.map");
}

TEST(Core, AddExtensionIfNoneLooksOnlyAtTheLastName) {
    struct Case {
        const char* path;
        const char* expected;
    };
    // The search runs backwards from the end until it meets "/". A dot found before that counts as
    // an extension even with nothing after it, so "maps/e1." stays unchanged.
    const Case cases[] = {
        {"maps/e1", "maps/e1.map"},
        {"maps.old/e1", "maps.old/e1.map"},  // the walk stops at "/"
        {"maps.old\\e1", "maps.old\\e1"},   // a backslash is an ordinary character
        {"maps/e1.map", "maps/e1.map"},
        {"maps/e1.", "maps/e1."},
        {".e1", ".e1.map"},  // the first character is not examined
        {"", ".map"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char path[64];
        strcpy(path, c.path);
        AddExtensionIfNone(path, sizeof(path), ".map");
        EXPECT_STREQ(path, c.expected);
    }
    // Six bytes allow four characters under the append rule of size - 2, so "e1" takes only ".m"
    // of the extension.
    char tight[6] = "e1";
    AddExtensionIfNone(tight, sizeof(tight), ".map");
    EXPECT_STREQ(tight, "e1.m");  // bounded like AppendBounded
}

TEST(Core, RemoveExtensionCutsTheLastDotOfTheLastName) {
    struct Case {
        const char* path;
        const char* expected;
    };
    // The cut happens at the last dot after the last "/", so "name.tar.gz" loses only ".gz". In
    // "dir.x\\name" the backslash does not end the search, and everything from the dot at index 3
    // goes.
    const Case cases[] = {
        {"dir.x/name", "dir.x/name"},
        {"name.tar.gz", "name.tar"},
        {"maps/e1.map", "maps/e1"},
        {".hidden", ".hidden"},  // a dot at index 0 is never cut
        {"a", "a"},
        {"", ""},
        {"dir.x\\name", "dir"},  // only "/" is a separator
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char path[64];
        // The path is changed in place, so each literal is first copied into a writable array.
        strcpy(path, c.path);
        RemoveExtension(path);
        EXPECT_STREQ(path, c.expected);
    }
}

TEST(Core, ExtensionOfIsTheTextAfterTheLastDot) {
    struct Case {
        const char* path;
        const char* expected;
    };
    // Unlike RemoveExtension, this search does not stop at "/", so a dot in a directory name
    // yields the rest of the path. Use it on paths whose last name has a dot.
    const Case cases[] = {
        {"maps/e1.map", "map"},
        {"name.tar.gz", "gz"},
        {"dir.x/name", "x/name"},  // separators do not stop the walk
        {"noext", ""},
        {"end.", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char buffer[32];
        // The filler makes sure that an empty result is really written and not just left over from
        // a zeroed buffer.
        memset(buffer, 'x', sizeof(buffer));
        ExtensionOf(c.path, buffer, sizeof(buffer));
        EXPECT_STREQ(buffer, c.expected);
    }
    // Three bytes hold two characters and the NUL, so this follows the copy rule of size - 1, not
    // the append rule.
    char small[3];
    ExtensionOf("a.wal", small, sizeof(small));
    EXPECT_STREQ(small, "wa");
}

// ---- Game directory ---------------------------------------------------------

TEST(Core, SetQdirFromPathSplitsAtTheGameName) {
    struct Case {
        const char* path;
        const char* qdir;
        const char* gamedir;
    };
    // The qdir ends one character after the game name, whatever that character is; the gamedir
    // runs on through the next separator of either kind. In the row with "vorlak2xy" the extra
    // character is "x", so the qdir ends in "vorlak2x" and the gamedir in "vorlak2xy/".
    const Case cases[] = {
        {"C:\\games\\vorlak2\\basedir\\maps\\e1.map", "C:\\games\\vorlak2\\", "C:\\games\\vorlak2\\basedir\\"},
        {"/games/vorlak2/basedir/maps/e1.map", "/games/vorlak2/", "/games/vorlak2/basedir/"},
        {"/games/VORLAK2/basedir/e1.map", "/games/VORLAK2/", "/games/VORLAK2/basedir/"},
        // The last occurrence wins and need not be a whole directory name.
        {"/a/vorlak2/b/vorlak2xy/c/d.map", "/a/vorlak2/b/vorlak2x", "/a/vorlak2/b/vorlak2xy/"},
        {"/games/vorlak2/mod\\maps/e1.map", "/games/vorlak2/", "/games/vorlak2/mod\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Both globals are cleared so that a row cannot pass on the values left by the row before
        // it.
        qdir[0] = gamedir[0] = 0;
        SetQdirFromPath(c.path);
        EXPECT_STREQ(qdir, c.qdir);
        EXPECT_STREQ(gamedir, c.gamedir);
    }
}

TEST(Core, SetQdirFromPathPrefixesARelativePathWithTheCurrentDirectory) {
    TempDir temp_dir;
    CwdGuard guard;  // restores the directory before the temporary one goes
    std::string dir = temp_dir.path;
    std::filesystem::create_directories(dir + "/vorlak2/basedir/maps");
    // The game name comes from the current directory alone, since "maps/e1.map" does not contain
    // it. The map file is never created: the path is handled as text.
    std::filesystem::current_path(dir + "/vorlak2/basedir");
    verbose = true;
    testing::internal::CaptureStdout();
    SetQdirFromPath("maps/e1.map");
    std::string printed = testing::internal::GetCapturedStdout();
    verbose = false;
    EXPECT_EQ(std::string(qdir), dir + "/vorlak2/");
    EXPECT_EQ(std::string(gamedir), dir + "/vorlak2/basedir/");
    EXPECT_EQ(printed, "qdir: " + dir + "/vorlak2/\ngamedir: " + dir + "/vorlak2/basedir/\n");
}

TEST(CoreDeathTest, SetQdirFromPathStopsWithoutGameNameOrGamedir) {
    struct Case {
        const char* path;
        const char* message;
    };
    // A gamedir needs a separator after the name that follows the game name.
    // "/games/vorlak2/e1.map" has only a file name there, so it fails although the game name was
    // found. The paths with just "vorlak" fail earlier, on the game name itself.
    const Case cases[] = {
        {"/games/other/basedir/e1.map", "SetQdirFromPath: no 'vorlak2' in /games/other/basedir/e1.map"},
        {"/games/vorlak/vorlak2", "No gamedir in /games/vorlak/vorlak2\n"},
        {"/games/vorlak/basedir/e1.map", "SetQdirFromPath: no 'vorlak2' in /games/vorlak/basedir"},
        {"/games/vorlak2/", "No gamedir in /games/vorlak2/\n"},
        {"/games/vorlak2", "No gamedir in /games/vorlak2\n"},
        {"/games/vorlak2/e1.map", "No gamedir in /games/vorlak2/e1.map\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EXIT(
            {
                dup2(2, 1);
                SetQdirFromPath(c.path);
            },
            testing::ExitedWithCode(1), c.message);
    }
}

// The qdir is settled and shown before a missing gamedir stops the run, also
// when the path ends right at the game name.
TEST(CoreDeathTest, SetQdirFromPathShowsQdirBeforeNoGamedir) {
    struct Case {
        const char* path;
        const char* output;
    };
    const Case cases[] = {
        {"/games/vorlak2", "qdir: /games/vorlak2\n\n\\*+ ERROR \\*+\nNo gamedir in /games/vorlak2\n"},
        {"/games/vorlak2/", "qdir: /games/vorlak2/\n\n\\*+ ERROR \\*+\nNo gamedir in /games/vorlak2/\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // verbose is switched on inside the child process, so the parent's flag stays as it was
        // and needs no reset.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                verbose = true;
                SetQdirFromPath(c.path);
            },
            testing::ExitedWithCode(1), c.output);
    }
}

// ---- Byte order and log file --------------------------------------------------

TEST(Core, ByteOrderConversions) {
    // The expected values assume a little-endian host: the little-endian conversions change
    // nothing and the big-endian ones reverse the bytes, 0x1234 becoming 0x3412.
    EXPECT_EQ(ShortFromLittle(0x1234), 0x1234);
    EXPECT_EQ(LongFromLittle(0x12345678), 0x12345678);
    EXPECT_EQ(FloatFromLittle(1.5f), 1.5f);
    EXPECT_EQ(ShortFromBig(0x1234), 0x3412);
    // The swapped value has its top bit set and is negative as a 16-bit number, so the expected
    // side needs the same cast to compare equal.
    EXPECT_EQ(ShortFromBig(static_cast<int16_t>(0x00ff)), static_cast<int16_t>(0xff00));
    EXPECT_EQ(LongFromBig(0x12345678), 0x78563412);
    EXPECT_EQ(LongFromBig(static_cast<int32_t>(0x000000ff)), static_cast<int32_t>(0xff000000));
}

TEST(Core, OpenLogFileCreatesAnEmptyFile) {
    TempDir temp_dir;
    std::string dir = temp_dir.path;
    std::string path = dir + "/e1.rlg";
    logging = true;
    OpenLogFile(path.c_str());
    EXPECT_TRUE(logging);
    CloseLogFile();
    EXPECT_TRUE(std::filesystem::exists(path));
    // Opening the log writes no header, so the file is empty until something is logged.
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    CloseLogFile();  // a second close is harmless
}

TEST(Core, OpenLogFileFailureDisablesLogging) {
    logging = true;
    testing::internal::CaptureStdout();
    OpenLogFile("/nonexistent_dir_core/e1.rlg");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not open log file - logging disabled.\n");
    // A log that cannot be opened does not stop the run: the flag is cleared, and the close below
    // must cope with no file being open.
    EXPECT_FALSE(logging);
    CloseLogFile();
}
