// hewmap_phases: compiles a map as hewmap does with default options and
// prints the time of each phase and the peak memory, one "key value" a line,
// for bench/run_table.sh.
#include <sys/resource.h>

#include <cstdio>

#include "bench/compile_phases.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: hewmap_phases <mapfile>\n");
        return 1;
    }
    CompilePhaseTimes t;
    TimedCompile(argv[1], &t);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("phase brushes %d\n", t.brushes);
    std::printf("phase load %.3f\n", t.load);
    std::printf("phase csg %.3f\n", t.csg);
    std::printf("phase bsp %.3f\n", t.bsp);
    std::printf("phase portals_flood %.3f\n", t.portals_flood);
    std::printf("phase faces_tjunc %.3f\n", t.faces_tjunc);
    std::printf("phase emission %.3f\n", t.emission);
    std::printf("phase world %.3f\n", t.world);
    std::printf("phase total %.3f\n", t.total);
    std::printf("phase peak_mb %.1f\n", usage.ru_maxrss / 1024.0);
    return 0;
}
