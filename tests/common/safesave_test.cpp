// tests/common/safesave_test.cpp
// A run that cannot finish writing its level (a full disk, here a file size
// limit) must leave the old level exactly as it was and stop with status 1 and
// a message naming the file. Both programs are run as they ship, in a child
// whose file size limit stops the new level part-way; the limit, unlike file
// permissions, also stops a run as root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/gamefiles.h"
#include "tests/support/maptext.h"
#include "tests/support/tempdir.h"

namespace {

// A sealed room with a light, and the light moved: the second map's level
// differs from the first's, so a kept old level cannot be mistaken for a new one.
std::string RoomMap(int light_z) {
    std::string map = "{\n\"classname\" \"worldspawn\"\n";
    const char* boxes[6] = {
        "-80 -80 -32 80 80 -16", "-80 -80 112 80 80 128", "-80 -80 -16 -64 80 112",
        "64 -80 -16 80 80 112",  "-80 -80 -16 80 -64 112", "-80 64 -16 80 80 112",
    };
    for (const char* box : boxes) {
        float x0, y0, z0, x1, y1, z1;
        sscanf(box, "%f %f %f %f %f %f", &x0, &y0, &z0, &x1, &y1, &z1);
        map += UnitPointBoxBrush(x0, y0, z0, x1, y1, z1, "floor/grey");
    }
    map += "}\n{\n\"classname\" \"light\"\n\"origin\" \"0 0 " + std::to_string(light_z) +
           "\"\n\"light\" \"300\"\n}\n";
    return map;
}

struct RunResult {
    int status;  // exit status, or 128 + signal
    std::string output;  // standard output and standard error together
};

// Runs the program in a child process, in the directory, with the file size
// limit (0: none) and SIGXFSZ ignored, so a write beyond the limit fails with
// EFBIG the way a write to a full disk fails with ENOSPC.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, long file_size_limit) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return {-1, "pipe failed"};
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], 1);
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        if (file_size_limit > 0) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit;
            limit.rlim_cur = limit.rlim_max = rlim_t(file_size_limit);
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    RunResult result{-1, ""};
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0)
        result.output.append(buffer, size_t(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    return result;
}

class SafeSave : public testing::Test {
protected:
    void SetUp() override {
        game = MakeGameDirectory(root);
        WriteColormap(game, MakePalette());
        map = game + "maps/room.map";
        level = game + "maps/room.bsp";
    }
    RunResult Compile(std::vector<std::string> extra, long limit) {
        std::vector<std::string> args = {"-gamedir", game};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(map);
        return RunProgram(std::string(HEWMAP_BINARY_DIR) + "/hewmap", args, root, limit);
    }
    RunResult Light(long limit) {
        return RunProgram(std::string(HEWMAP_BINARY_DIR) + "/glowbake",
                          {"-gamedir", game, "-threads", "2", "-bounce", "0", level}, root, limit);
    }

    // The failed run's promises: status 1, the error banner and a message that
    // names the level, the old level byte for byte, no temporary file left.
    void ExpectOldLevelKept(const RunResult& run, const FileBytes& old) {
        SCOPED_TRACE(run.output);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.output.find("************ ERROR ************"), std::string::npos);
        EXPECT_NE(run.output.find("File write failure: " + level), std::string::npos);
        EXPECT_EQ(ReadFileBytes(level), old);
        EXPECT_FALSE(FileIsPresent(level + ".tmp"));
    }

    ScopedTempDir temp{"hewmap_safesave"};
    std::string root = temp.dir;
    std::string game, map, level;
};

TEST_F(SafeSave, CompileThatCannotFinishKeepsTheOldLevel) {
    WriteFileText(map, RoomMap(48));
    RunResult first = Compile({}, 0);
    ASSERT_EQ(first.status, 0) << first.output;
    const FileBytes old = ReadFileBytes(level);
    ASSERT_GT(old.size(), 1000u);
    // The portal file comes first and must fit, so the level is what fails.
    const long limit = long(old.size() / 2);
    ASSERT_LT(long(ReadFileBytes(game + "maps/room.prt").size()), limit);

    WriteFileText(map, RoomMap(40));
    ExpectOldLevelKept(Compile({}, limit), old);
}

TEST_F(SafeSave, EntityOnlyRunThatCannotFinishKeepsTheOldLevel) {
    WriteFileText(map, RoomMap(48));
    RunResult first = Compile({}, 0);
    ASSERT_EQ(first.status, 0) << first.output;
    const FileBytes old = ReadFileBytes(level);

    WriteFileText(map, RoomMap(40));
    ExpectOldLevelKept(Compile({"-onlyents"}, long(old.size() / 2)), old);
}

TEST_F(SafeSave, LightingThatCannotFinishKeepsTheUnlitLevel) {
    WriteFileText(map, RoomMap(48));
    RunResult compiled = Compile({}, 0);
    ASSERT_EQ(compiled.status, 0) << compiled.output;
    const FileBytes old = ReadFileBytes(level);

    // The lit level adds a lighting lump, so it cannot fit in the old one's size.
    ExpectOldLevelKept(Light(long(old.size())), old);

    // Without the limit the same run lights the level in place.
    RunResult lit = Light(0);
    ASSERT_EQ(lit.status, 0) << lit.output;
    EXPECT_GT(ReadFileBytes(level).size(), old.size());
    EXPECT_FALSE(FileIsPresent(level + ".tmp"));
}

}  // namespace
