// glowbake_phases: lights a level as glowbake does with default options (and
// -threads when given) and prints the time of each phase and the peak memory,
// one "phase key value" a line, for bench/run_table.sh. The level it writes is
// glowbake's level byte for byte; the script compares them.
//
//   glowbake_phases [-threads n] level.bsp
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "common/pak.h"
#include "common/threads.h"
#include "lighter/driver.h"
#include "lighter/facesample.h"
#include "lighter/lightmap.h"
#include "lighter/lights.h"
#include "lighter/patches.h"
#include "lighter/reflectivity.h"
#include "lighter/settings.h"
#include "lighter/smooth.h"
#include "lighter/trace.h"
#include "lighter/transfers.h"

namespace {

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The laps add to these fields, so the struct must start zeroed. Without bounces, transfers and
// bounces simply stay 0.
struct LightPhaseTimes {  // seconds
    double load, patches, direct, transfers, bounces, compose, save, total;
    // Processor time of all threads in the three parallel phases: against the
    // wall time it tells idle workers from workers that run slower.
    double direct_cpu, transfers_cpu, compose_cpu;
};

// User plus system time of the whole process, so it can grow faster than wall time: 2.30 s user
// and 0.15 s system give 2.45.
double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Makes the path ready for a file name to be appended directly: "_" becomes "_/". A path that
// already ends in either kind of slash is kept, and an empty one becomes "/".
void EndWithSeparator(char* path, int size) {
    int length = (int)std::strlen(path);
    if (length == 0 || (path[length - 1] != '\\' && path[length - 1] != '/'))
        AppendBounded(path, size, "/");
}

// The lighting order of LightWorld with a clock between the steps.
void TimedLightWorld(LightPhaseTimes& t) {
    if (num_level_nodes == 0 || num_level_faces == 0)
        FatalError("Empty map");
    double mark = Now();
    double cpu_mark = ProcessCpuSeconds();
    // Charges everything since the previous lap to one phase. If the last lap ended at 1.0 s and
    // this one is taken at 4.0 s, the phase grows by 3.0.
    auto lap = [&mark, &cpu_mark](double& phase, double* cpu = nullptr) {
        const double now = Now();
        const double cpu_now = ProcessCpuSeconds();
        phase += now - mark;
        if (cpu)
            *cpu += cpu_now - cpu_mark;
        // Both marks move even when no processor time was asked for; otherwise the work of the
        // patch phase would be counted in direct_cpu.
        mark = now;
        cpu_mark = cpu_now;
    };
    BuildFlippedPlanes();
    BuildTraceTree();
    if (!nocurve)
        BuildVertexNormals();
    BuildPatches();
    SplitAllPatches();
    PrepareComposition();
    BuildLights();
    lap(t.patches);

    // The pool stays up through all parallel phases. Starting it counts as direct light, while
    // stopping it comes after the last lap and shows only in the total.
    StartWorkerPool();
    RunJobs(num_level_faces, true, SampleFaceLight);
    ReleaseLights();
    lap(t.direct, &t.direct_cpu);

    // With bounce at 0, which main also sets for a level without visibility data, composition
    // follows the direct light at once.
    if (bounce > 0) {
        PrepareTransferBuild();
        BuildAllPatchTransfers();
        // Counts 8 bytes per transfer, so 1048576 transfers print as 8.0 megs.
        VerbosePrint("transfer lists: %5.1f megs\n", (double)total_transfers * 8 / 1048576);
        lap(t.transfers, &t.transfers_cpu);
        RunBounces();
        ReleaseTransferLists();
        ClampPatchLight();
        lap(t.bounces);
    }

    // Discards the size of any lighting the level was loaded with, and must come before the jobs
    // that compose the new lightmaps.
    level_lighting_size = 0;
    RunJobs(num_level_faces, true, ComposeFaceLightmap);
    lap(t.compose, &t.compose_cpu);
    StopWorkerPool();
}

}  // namespace

int main(int argc, char** argv) {
    int arg = 1;
    // The option is recognised only with exactly three arguments. Any other count except a lone
    // level name leaves arg short of the last argument and ends in the usage text.
    if (argc == 4 && std::strcmp(argv[1], "-threads") == 0) {
        numthreads = std::atoi(argv[2]);
        arg = 3;
    }
    if (arg != argc - 1) {
        std::fprintf(stderr, "usage: glowbake_phases [-threads n] level.bsp\n");
        return 1;
    }
    const char* level_argument = argv[arg];

    LightPhaseTimes t{};
    const double start = Now();
    AmbientLevel[0] = AmbientLevel[1] = AmbientLevel[2] = 0;
    gamedir[0] = 0;
    CopyBounded(moddir, sizeof(moddir), "_");
    ChooseThreadCount();
    AdjustSettings();
    const char* env = std::getenv("GAMEDIR");
    if (env)
        CopyBounded(gamedir, sizeof(gamedir), env);
    // An unset and an empty GAMEDIR both leave gamedir empty, and the directory is then derived
    // from the level's path. This test must come before the separator is added, since gamedir is
    // never empty afterwards.
    if (!gamedir[0])
        SetQdirFromPath(level_argument);
    EndWithSeparator(gamedir, sizeof(gamedir));
    EndWithSeparator(moddir, sizeof(moddir));
    CopyBounded(level_path, sizeof(level_path), AbsolutePath(level_argument));
    // Removing the extension first makes "a", "a.bsp" and "a.map" all name a.bsp.
    RemoveExtension(level_path);
    AddExtensionIfNone(level_path, sizeof(level_path), ".bsp");

    char name[1100];
    std::snprintf(name, sizeof(name), "%s%s", input_prefix, level_path);
    LoadBSPFile(name);
    ParseAllEntities();
    ComputeTextureReflectivity();
    if (level_visibility_size == 0)
        bounce = 0;
    t.load = Now() - start;

    TimedLightWorld(t);
    // Lies between two phases, so its time appears only in the total.
    ReleaseFaceSamples();

    const double save_start = Now();
    std::snprintf(name, sizeof(name), "%s%s", output_prefix, level_path);
    SaveBSPFile(name);
    t.save = Now() - save_start;
    t.total = Now() - start;

    rusage usage{};
    // Read after saving so that the peak covers the whole run. Linux reports ru_maxrss in
    // kilobytes, so 524288 prints as 512.0.
    getrusage(RUSAGE_SELF, &usage);
    // The leading newline keeps the first result on its own line, whatever progress text came
    // before it.
    std::printf("\nphase threads %d\n", numthreads);
    std::printf("phase faces %d\n", num_level_faces);
    std::printf("phase patches_count %d\n", num_patches);
    std::printf("phase transfers_count %lld\n", (long long)total_transfers);
    std::printf("phase load %.3f\n", t.load);
    std::printf("phase patches %.3f\n", t.patches);
    std::printf("phase direct %.3f\n", t.direct);
    std::printf("phase transfers %.3f\n", t.transfers);
    std::printf("phase bounces %.3f\n", t.bounces);
    std::printf("phase compose %.3f\n", t.compose);
    std::printf("phase direct_cpu %.3f\n", t.direct_cpu);
    std::printf("phase transfers_cpu %.3f\n", t.transfers_cpu);
    std::printf("phase compose_cpu %.3f\n", t.compose_cpu);
    std::printf("phase save %.3f\n", t.save);
    std::printf("phase total %.3f\n", t.total);
    std::printf("phase peak_mb %.1f\n", usage.ru_maxrss / 1024.0);
    return 0;
}
