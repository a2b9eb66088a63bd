// The compiler's phases on the generated grid levels (bench/mapgen.h): the
// world compile per brush on a level of about 2000 brushes, and the whole
// compile of every size with the share of each phase. The level tables are
// process-wide and fill once per run, so each iteration compiles in a forked
// child that reports its clocks back; the fork itself is not timed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/compile_phases.h"
#include "bench/mapgen.h"
#include "tests/support/gamefiles.h"

namespace {

// The run's directory under /tmp, removed when the run ends; a compiling child
// that stops with a fatal error exits too, but must leave it to the parent.
struct RunDirectory {
    std::string root = MakeTempDirectory("compiler_bench");
    pid_t owner = getpid();
    ~RunDirectory() {
        if (getpid() == owner)
            RemoveDirectoryTree(root);
    }
};

// One game tree for the whole run, one map per size, written when first needed.
std::string MapPathForSize(int size_index) {
    static RunDirectory run;
    static std::string gamedir;
    static std::string paths[NUM_GRID_LEVEL_SIZES];
    if (gamedir.empty())
        gamedir = MakeGameDirectory(run.root);
    std::string& path = paths[size_index];
    if (path.empty()) {
        const GridLevelSize& size = grid_level_sizes[size_index];
        path = gamedir + "maps/" + size.name + ".map";
        WriteFileText(path, GenerateGridMap(size, nullptr));
    }
    return path;
}

bool CompileInChild(const std::string& map, CompilePhaseTimes* times) {
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        close(fds[0]);
        // The compiler's progress lines would bury the benchmark table.
        const int quiet = open("/dev/null", O_WRONLY);
        if (quiet >= 0)
            dup2(quiet, 1);
        CompilePhaseTimes t;
        TimedCompile(map.c_str(), &t);
        std::fflush(stdout);
        const bool sent = write(fds[1], &t, sizeof t) == (ssize_t)sizeof t;
        _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    size_t got = 0;
    char* bytes = reinterpret_cast<char*>(times);
    while (got < sizeof *times) {
        const ssize_t n = read(fds[0], bytes + got, sizeof *times - got);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got == sizeof *times && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Time per brush of the world model: block jobs to WriteBSP.
void BM_WorldCompile(benchmark::State& state) {
    const std::string map = MapPathForSize((int)state.range(0));
    double world = 0;
    int brushes = 0;
    for (auto _ : state) {
        CompilePhaseTimes t;
        if (!CompileInChild(map, &t)) {
            state.SkipWithError("compile failed");
            return;
        }
        state.SetIterationTime(t.world);
        world += t.world;
        brushes = t.brushes;
    }
    state.counters["brushes"] = brushes;
    state.counters["us_per_brush"] = world / (double)state.iterations() / brushes * 1e6;
    state.SetLabel(grid_level_sizes[state.range(0)].name);
}

// The whole run with each phase's share of it.
void BM_WholeCompile(benchmark::State& state) {
    const std::string map = MapPathForSize((int)state.range(0));
    CompilePhaseTimes sum{};
    int brushes = 0;
    for (auto _ : state) {
        CompilePhaseTimes t;
        if (!CompileInChild(map, &t)) {
            state.SkipWithError("compile failed");
            return;
        }
        state.SetIterationTime(t.total);
        sum.load += t.load;
        sum.csg += t.csg;
        sum.bsp += t.bsp;
        sum.portals_flood += t.portals_flood;
        sum.faces_tjunc += t.faces_tjunc;
        sum.emission += t.emission;
        sum.total += t.total;
        brushes = t.brushes;
    }
    state.counters["brushes"] = brushes;
    state.counters["load"] = sum.load / sum.total;
    state.counters["bsp_csg"] = (sum.bsp + sum.csg) / sum.total;
    state.counters["portals_flood"] = sum.portals_flood / sum.total;
    state.counters["faces_tjunc"] = sum.faces_tjunc / sum.total;
    state.counters["emission"] = sum.emission / sum.total;
    state.SetLabel(grid_level_sizes[state.range(0)].name);
}

}  // namespace

BENCHMARK(BM_WorldCompile)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WholeCompile)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WholeCompile)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
