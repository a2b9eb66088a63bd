// The glTF export of the largest generated bench level, lightmapped and
// baked, beside that level's lighting: either export should take a small
// fraction of the lighting time.
// The level is made once per run below the build tree (genmap, hewmap,
// nearvis), then lit by glowbake as a designer runs it, on every core and
// on one, and exported in process.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "common/pak.h"
#include "tools/gltfexport.h"

namespace {

const std::string kBuild = HEWMAP_BINARY_DIR;
const std::string kWork = kBuild + "/levelgltf-bench/";
const std::string kGame = kWork + "vorlak2/base/";
const std::string kMaps = kGame + "maps/";

void Run(const std::string& command) {
    if (std::system((command + " > /dev/null").c_str()) != 0) {
        std::fprintf(stderr, "levelgltf_bench: failed: %s\n", command.c_str());
        std::exit(1);
    }
}

double Seconds(const std::string& command) {
    auto start = std::chrono::steady_clock::now();
    Run(command);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The unlit, compiled level with its visibility, made on first use.
const std::string& UnlitLevel() {
    static const std::string level = [] {
        Run("rm -rf '" + kWork + "' && mkdir -p '" + kMaps + "'");
        Run("'" + kBuild + "/bench/genmap' large '" + kMaps + "large.map' '" + kGame + "'");
        Run("cd '" + kMaps + "' && '" + kBuild + "/hewmap' large.map");
        Run("'" + kBuild + "/bench/nearvis' '" + kMaps + "large.bsp'");
        Run("cp '" + kMaps + "large.bsp' '" + kMaps + "unlit.bsp'");
        return kMaps + "unlit.bsp";
    }();
    return level;
}

double LightOnce(const char* threads) {
    Run("cp '" + UnlitLevel() + "' '" + kMaps + "lit.bsp'");
    return Seconds("'" + kBuild + "/glowbake' " + threads + " '" + kMaps + "lit.bsp'");
}

double lighting_all_cores = 0, lighting_one_core = 0;

void BM_LightLargeLevelAllCores(benchmark::State& state) {
    for (auto _ : state) {
        double s = LightOnce("");
        state.SetIterationTime(s);
        lighting_all_cores = s;
    }
}
BENCHMARK(BM_LightLargeLevelAllCores)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_LightLargeLevelOneCore(benchmark::State& state) {
    for (auto _ : state) {
        double s = LightOnce("-threads 1");
        state.SetIterationTime(s);
        lighting_one_core = s;
    }
}
BENCHMARK(BM_LightLargeLevelOneCore)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Loading the lit level, converting it and writing the .glb, on one core:
// the lightmapped export, and the baked one beside it.
void ExportLargeLevel(benchmark::State& state, bool baked) {
    if (lighting_all_cores == 0)
        LightOnce("");
    const std::string lit = kMaps + "lit.bsp", out = kMaps + (baked ? "large_baked.glb" : "large.glb");
    CopyBounded(gamedir, sizeof(gamedir), kGame.c_str());
    moddir[0] = 0;
    GltfExportOptions options;
    options.baked = baked;
    long long bytes = 0;
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        ResetLevelTables();
        num_entities = 0;
        LoadBSPFile(lit.c_str());
        ParseAllEntities();
        bytes = ExportLevelGltf(lit, out, options).bytes;
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    double mean = total / state.iterations();
    state.counters["glb_MB"] = bytes / 1e6;
    if (lighting_all_cores > 0)
        state.counters["of_lighting_all_cores"] = mean / lighting_all_cores;
    if (lighting_one_core > 0)
        state.counters["of_lighting_one_core"] = mean / lighting_one_core;
}

void BM_ExportLargeLevel(benchmark::State& state) { ExportLargeLevel(state, false); }
BENCHMARK(BM_ExportLargeLevel)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ExportLargeLevelBaked(benchmark::State& state) { ExportLargeLevel(state, true); }
BENCHMARK(BM_ExportLargeLevelBaked)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
