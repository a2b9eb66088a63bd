// tests/common/pak_test.cpp
#include "common/pak.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/core.h"
#include "tests/support/gamefiles.h"
#include "tests/support/tempdir.h"

namespace {

// Writes archives and loose files into a temporary game and mod directory, reads the archive
// directories into global tables, and loads files by name to see which copy wins. The Pak fixture
// sets the two roots before each test and empties the tables afterwards. Archives have to be
// written before ReadPakDirectories, which the tests call before Load. Damaged archives are tried
// in two ways: in child processes that exit, and in this process with a hook that turns the fatal
// error into an exception.
FileBytes Text(const std::string& s) {
    return FileBytes(s.begin(), s.end());
}

// Loads a game file and returns its text, "" when not found.
std::string Load(const char* name) {
    // Starts as null so that a load without a result can be checked to leave no buffer behind.
    char* buffer = nullptr;
    int length = LoadPakFile(name, &buffer);
    if (length == 0) {
        EXPECT_EQ(buffer, nullptr) << name;
        return "";
    }
    EXPECT_NE(buffer, nullptr) << name;
    std::string text(buffer, size_t(length));
    // The loader adds a zero byte that the returned length does not count, so text "abc" has
    // length 3 and a zero at index 3.
    EXPECT_EQ(buffer[length], 0) << "terminated past its end";
    // The caller owns the buffer, which was allocated as an array.
    delete[] buffer;
    return text;
}

class Pak : public testing::Test {
protected:
    void SetUp() override {
        game = MakeSubdirectory(root, "game");
        mod = MakeSubdirectory(root, "mod");
        SetGameRoots(game, mod);
    }
    void TearDown() override {
        // The tables and roots are global, so leaving them filled would let one test's archives
        // answer another test's lookups.
        ReleasePakDirectories();
        SetGameRoots("", "");
    }
    // Must stay above root: members are initialised in the order they are declared, and root reads
    // temp.dir.
    ScopedTempDir temp{"hewmap_pak"};
    std::string root = temp.dir;
    std::string game, mod;
};

using PakDeathTest = Pak;

}  // namespace

TEST_F(Pak, HigherArchiveNumberWins) {
    WritePak(game, 0, {{"textures/a.wal", Text("zero")}, {"only0", Text("o")}});
    WritePak(game, 3, {{"textures/a.wal", Text("three")}});
    ReadPakDirectories();
    EXPECT_EQ(Load("textures/a.wal"), "three");
    // An archive that loses one name is still searched for the names only it holds.
    EXPECT_EQ(Load("only0"), "o");
}

TEST_F(Pak, SearchOrderAcrossRoots) {
    struct OrderCase {
        const char* name;
        bool mod_loose, mod_pak, game_loose, game_pak;
        const char* expected;
    };
    const OrderCase cases[] = {
        {"mod archive beats game loose", false, true, true, true, "mod pak"},
        {"mod loose beats mod archive", true, true, true, true, "mod loose"},
        {"game loose beats game archive", false, false, true, true, "game loose"},
        {"game archive last", false, false, false, true, "game pak"},
        {"nowhere", false, false, false, false, ""},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both directories are emptied for each case, or files from the case before would take
        // part in the search.
        RemoveDirectoryTree(game);
        RemoveDirectoryTree(mod);
        MakeSubdirectory(root, "game");
        MakeSubdirectory(root, "mod");
        if (c.mod_loose)
            WriteFileText(mod + "pics/x.pcx", "mod loose");
        // The mod archive has the lower number, 5 against 9, so its win shows that the root is
        // decided before the archive number.
        if (c.mod_pak)
            WritePak(mod, 5, {{"pics/x.pcx", Text("mod pak")}});
        if (c.game_loose)
            WriteFileText(game + "pics/x.pcx", "game loose");
        if (c.game_pak)
            WritePak(game, 9, {{"pics/x.pcx", Text("game pak")}});
        ReadPakDirectories();
        EXPECT_EQ(Load("pics/x.pcx"), c.expected);
        ReleasePakDirectories();
    }
}

TEST_F(Pak, NamesFoldOnlyLetterCase) {
    WritePak(game, 0, {{"textures/wall/brick.wal", Text("brick")}});
    ReadPakDirectories();
    EXPECT_EQ(Load("TEXTURES/Wall/BRICK.WAL"), "brick");
    // A backslash is not taken for a slash, and the shortened name below shows that a matching
    // beginning is not enough.
    EXPECT_EQ(Load("textures\\wall\\brick.wal"), "");
    EXPECT_EQ(Load("textures/wall/brick.wa"), "");
}

TEST_F(Pak, GapInNumberingStillSearchesLaterArchives) {
    WritePak(game, 0, {{"a", Text("a0")}});
    WritePak(game, 2, {{"b", Text("b2")}});
    ReadPakDirectories();
    EXPECT_EQ(pak_entry_counts[PAK_ROOT_GAME][0], 1);
    // The archive number is the table index, so the missing pak1 leaves an empty slot instead of
    // moving pak2 down.
    EXPECT_EQ(pak_entry_counts[PAK_ROOT_GAME][1], 0);
    EXPECT_EQ(pak_directories[PAK_ROOT_GAME][1], nullptr);
    EXPECT_EQ(pak_entry_counts[PAK_ROOT_GAME][2], 1);
    EXPECT_EQ(Load("a"), "a0");
    EXPECT_EQ(Load("b"), "b2");
}

TEST_F(Pak, PartialLastDirectoryEntryIsIgnored) {
    FileBytes pak = MakePak({{"first", Text("1")}, {"second", Text("2")}});
    // Claim 100 more bytes of directory than two entries; the file holds them.
    pak.resize(pak.size() + 100, 0);
    // The length becomes 164, which is two 64-byte entries and 36 bytes over. The directory ends
    // the archive, so the appended zeros cover that remainder and it still lies inside the file.
    PokeInt32(pak, 8, 128 + 36);
    WriteFileBytes(game + "pak0.pak", pak);
    ReadPakDirectories();
    EXPECT_EQ(pak_entry_counts[PAK_ROOT_GAME][0], 2);
    EXPECT_EQ(Load("second"), "2");
}

TEST_F(Pak, EmptyModdirMeansTheCurrentDirectory) {
    std::string cwd = MakeSubdirectory(root, "cwd");
    // The current directory belongs to the whole process, so it is kept here and put back at the
    // end, before the temporary directory is removed.
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(cwd);
    SetGameRoots(game, "");
    WriteFileText(game + "loose.txt", "game");
    WriteFileText(cwd + "loose.txt", "current");
    WritePak(game, 0, {{"packed.txt", Text("game")}});
    WritePak(cwd, 0, {{"packed.txt", Text("current")}});
    ReadPakDirectories();
    EXPECT_EQ(Load("loose.txt"), "current");
    EXPECT_EQ(Load("packed.txt"), "current");
    std::filesystem::current_path(previous);
}

TEST_F(Pak, ReleaseEmptiesEveryDirectory) {
    WritePak(game, 4, {{"a", Text("a")}});
    WritePak(mod, 7, {{"b", Text("b")}});
    ReadPakDirectories();
    ReadPakDirectories();  // reading again replaces, it does not add
    EXPECT_EQ(pak_entry_counts[PAK_ROOT_GAME][4], 1);
    EXPECT_EQ(pak_entry_counts[PAK_ROOT_MOD][7], 1);
    ReleasePakDirectories();
    for (int root_index = 0; root_index < PAK_ROOTS; root_index++)
        for (int n = 0; n < MAX_PAK_ARCHIVES; n++) {
            EXPECT_EQ(pak_directories[root_index][n], nullptr);
            EXPECT_EQ(pak_entry_counts[root_index][n], 0);
        }
}

TEST_F(Pak, EmptyFileCountsAsNotLoaded) {
    // Covers both kinds of empty file: one packed, and one loose in front of a packed file of the
    // same name.
    WritePak(game, 0, {{"empty", FileBytes{}}});
    WriteFileBytes(mod + "hollow", FileBytes{});
    WritePak(mod, 0, {{"hollow", Text("packed")}});
    ReadPakDirectories();
    EXPECT_EQ(Load("empty"), "");
    // The loose file ends the search even though it is empty.
    EXPECT_EQ(Load("hollow"), "");
}

TEST_F(Pak, ArchiveCutShortAfterReadingFailsWithoutFallingBack) {
    // The game root holds loose files under both names, so an empty result shows that the search
    // ended at the damaged mod archive.
    WritePak(mod, 1, {{"big", FileBytes(1000, 'x')}, {"far", Text("far")}});
    WriteFileText(game + "big", "game copy");
    WriteFileText(game + "far", "game copy");
    ReadPakDirectories();
    // The archive shrinks between reading its directory and reading a file.
    std::filesystem::resize_file(mod + "pak1.pak", 500);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Load("big"), "");
    EXPECT_EQ(Load("far"), "");
    std::string printed = testing::internal::GetCapturedStdout();
    // The comparison is exact, so it also fails if a load prints anything more.
    EXPECT_EQ(printed, "LoadPakFile: Error reading " + mod + "pak1.pak from pak\n" +
                           "LoadPakFile: Unexpected EOF in pak\n");
}

TEST_F(PakDeathTest, CorruptedArchivesStopNamingTheArchive) {
    struct CorruptCase {
        const char* name;
        // Since -1 means keep, a negative directory length has to be tried with another value,
        // here -64. An entry value may be -1, because entry_field decides whether it is used.
        int32_t dir_offset;  // -1: keep
        int32_t dir_length;  // -1: keep
        int entry_field;     // 0: none, 56: entry offset, 60: entry length
        int32_t entry_value;
        size_t cut;  // 0: keep the whole archive
        const char* message;
    };
    // The messages are regular expressions, so literal parentheses are escaped and ".*" skips
    // numbers that the case does not fix. In the 40-byte case the header is whole, but the single
    // 64-byte entry cannot fit.
    const CorruptCase cases[] = {
        {"short header", -1, -1, 0, 0, 7, "pak3.pak is too short for a pak header \\(7 bytes\\)"},
        {"directory past the end", 1000, -1, 0, 0, 0, "pak3.pak: directory \\(offset 1000, length 64\\) lies outside"},
        {"negative directory length", -1, -64, 0, 0, 0, "pak3.pak: directory .* lies outside the archive"},
        {"directory cut off", -1, -1, 0, 0, 40, "pak3.pak: directory .* lies outside the archive \\(40 bytes\\)"},
        {"entry past the end", -1, -1, 60, 5000, 0, "pak3.pak: entry 0 \\(pics/a.pcx\\) lies outside the archive"},
        {"negative entry offset", -1, -1, 56, -1, 0, "entry 0 \\(pics/a.pcx\\) lies outside"},
        {"negative entry length", -1, -1, 60, -9, 0, "entry 0 \\(pics/a.pcx\\) lies outside"},
    };
    for (const CorruptCase& c : cases) {
        SCOPED_TRACE(c.name);
        FileBytes pak = MakePak({{"pics/a.pcx", Text("abcd")}});
        // Read before the header is changed, because the entry fields are patched at the
        // directory's real place.
        int32_t dir = PeekInt32(pak, 4);
        if (c.dir_offset != -1)
            PokeInt32(pak, 4, c.dir_offset);
        if (c.dir_length != -1)
            PokeInt32(pak, 8, c.dir_length);
        if (c.entry_field)
            PokeInt32(pak, size_t(dir + c.entry_field), c.entry_value);
        // Cutting comes last, while the patches above still have all their bytes to write to.
        if (c.cut)
            pak.resize(c.cut);
        WriteFileBytes(mod + "pak3.pak", pak);
        // The death test matches standard error only, so the child first sends its standard output
        // there. The parent's output is untouched.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                ReadPakDirectories();
            },
            testing::ExitedWithCode(1), c.message);
    }
}

namespace {

// A type of its own lets EXPECT_THROW tell a refusal from other runtime errors, such as one from
// the file system.
struct RefusedArchive : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throwing leaves the fatal error path before the process ends, so one test can go through many
// refusals.
void ThrowRefusal(const char* message) {
    throw RefusedArchive(message);
}

int OpenDescriptors() {
    int count = 0;
    // Listing the directory opens a descriptor that is itself counted. Both counts include it, so
    // it cancels out in the comparison.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        count++;
    }
    return count;
}

}  // namespace

// Found by fuzzing: a refused archive kept its file open and its entries
// allocated, so a process reading many archives (a fuzzer turning fatal errors
// into exceptions) ran out of file descriptors.
TEST_F(Pak, RefusedArchiveIsClosed) {
    FileBytes cut_entries = MakePak({{"pics/a.pcx", Text("abcd")}});
    // The length field of the first entry, at 60, claims 5000 bytes. This archive is therefore
    // refused only once its entries are read, whereas "short" already fails at the header.
    PokeInt32(cut_entries, size_t(PeekInt32(cut_entries, 4) + 60), 5000);
    const FileBytes archives[] = {Text("short"), cut_entries};
    fatal_error_hook = ThrowRefusal;
    const int before = OpenDescriptors();
    for (const FileBytes& archive : archives) {
        WriteFileBytes(game + "pak0.pak", archive);
        // With 50 rounds for each of two archives, one descriptor kept per refusal would raise the
        // count by 100.
        for (int round = 0; round < 50; round++)
            EXPECT_THROW(ReadPakDirectories(), RefusedArchive);
    }
    const int after = OpenDescriptors();
    // The hook is global and has to be cleared, or a later fatal error in this process would throw
    // instead of exiting.
    fatal_error_hook = nullptr;
    EXPECT_EQ(after, before);
}
