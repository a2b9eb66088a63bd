// vis/driver.cpp
#include "vis/driver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/threads.h"
#include "vis/basevis.h"
#include "vis/portalfile.h"
#include "vis/portalflow.h"
#include "vis/visrows.h"

// Takes one run from the command line to the saved level. Options set globals that later steps
// read, and the level is loaded before its portal file because the portal reader checks itself
// against the level's tables. Base visibility then fills the portal sets from which the cluster
// rows are built. Unless the fast switch is on, the portal flow follows and the rows are built
// again from its narrower sets. Hearable rows, the lump and the save come last, so they work from
// whichever rows were built last.
bool fast;

namespace {

// Enough to name the few places that cost most.
constexpr int COSTLIEST_PORTALS = 10;

const char kFullUsage[] =
    "usage: hewvis [options] level\n\n"
    "    Reads level.bsp and the portal file level.prt that hewmap wrote beside it,\n"
    "    and writes the level's visibility lump back into level.bsp.\n\n"
    "    -fast                 base visibility only (quicker, still conservative)\n"
    "    -help                 this text\n"
    "    -threads #            work threads (default: one per processor)\n"
    "    -v                    verbose: each pass of the flow (time, average row,\n"
    "                          work done), the costliest portals and each portal's\n"
    "                          counts\n";

const char kShortUsage[] = "usage: hewvis [options] level\n\n    hewvis -help for full help\n";

void PrintBanner() {
    std::printf("----------- hewvis -----------\n");
    std::printf("Visibility stage for Vorlak II levels\n");
    std::printf("Base visibility and a portal flow through separating planes\n");
    std::printf("Visible and hearable rows from the portal file\n");
    std::printf("Written by the hewvis team\n");
    std::printf("Revision 1.0\n");
    std::printf("-----------------------------\n");
}

// An option value that is missing at the end of the arguments is a usage error.
const char* OptionValue(int argc, char** argv, int& i) {
    if (i + 1 >= argc)
        FatalError("%s", kShortUsage);
    // i is the caller's loop index, so stepping it here also keeps the value from being read as an
    // argument of its own. With argc 3 and -threads at index 2, the check above stops the run.
    return argv[++i];
}

// Needs BasePortalVis to have run. The full count is read only without -fast, since PortalFlow is
// skipped otherwise.
void PrintPortalCounts() {
    std::printf("--- portal counts ---\n");
    for (int p = 0; p < num_vis_portals; p++) {
        const VisPortal& portal = vis_portals[p];
        if (fast)
            std::printf("portal %5i (line %i, cluster %i into %i): %i base\n", p, portal.line, portal.owner,
                        portal.cluster, portal_flood_count[p]);
        else
            std::printf("portal %5i (line %i, cluster %i into %i): %i base, %i full\n", p, portal.line,
                        portal.owner, portal.cluster, portal_flood_count[p], portal_vis_count[p]);
    }
}

// The portals whose flows walked the most paths, with the clusters they
// join: where a structural brush split open space into many small clusters.
void PrintCostliestPortals() {
    std::vector<int> order(static_cast<size_t>(num_vis_portals));
    for (int p = 0; p < num_vis_portals; p++)
        order[size_t(p)] = p;
    // A level with fewer than ten portals lists them all, and one with none lists nothing, so the
    // sort's middle never passes the end.
    size_t shown = std::min(order.size(), size_t(COSTLIEST_PORTALS));
    std::partial_sort(order.begin(), order.begin() + shown, order.end(), [](int a, int b) {
        // Equal path counts fall back to the lower index, so the order does not depend on how the
        // sort treats ties.
        return portal_flow_paths[a] != portal_flow_paths[b] ? portal_flow_paths[a] > portal_flow_paths[b] : a < b;
    });
    int64_t total = 0;
    for (int p = 0; p < num_vis_portals; p++)
        total += portal_flow_paths[p];
    std::printf("--- costliest portals (%lld paths in all) ---\n", (long long)total);
    for (size_t k = 0; k < shown; k++) {
        const VisPortal& portal = vis_portals[order[k]];
        // 50 paths out of 200 print as 25.0%. A total of zero prints 0.0 rather than dividing by
        // it.
        std::printf("portal %5i (line %i, cluster %i into %i): %lld paths, %.1f%%\n", order[k], portal.line,
                    portal.owner, portal.cluster, (long long)portal_flow_paths[order[k]],
                    total ? 100.0 * double(portal_flow_paths[order[k]]) / double(total) : 0.0);
    }
}

// A steady clock does not jump when the system time is set. Its starting point is arbitrary, so
// only the difference of two calls means anything.
double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Both returns give 0: after -help and after a complete run. Bad arguments leave through
// FatalError instead.
int HewvisMain(int argc, char** argv) {
    PrintBanner();
    const char* level_argument = nullptr;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        // Acts as soon as it is met, before any file is read; arguments after it are not looked
        // at.
        if (!std::strcmp(arg, "-help")) {
            std::fputs(kFullUsage, stdout);
            std::fflush(stdout);
            return 0;
        } else if (!std::strcmp(arg, "-fast")) {
            fast = true;
            std::printf("fast = true\n");
        } else if (!std::strcmp(arg, "-v")) {
            verbose = true;
            std::printf("verbose = true\n");
        } else if (!std::strcmp(arg, "-threads")) {
            const char* value = OptionValue(argc, argv, i);
            char* stop = nullptr;
            long n = std::strtol(value, &stop, 10);
            // An empty value leaves strtol at the terminator and would pass the *stop test, so it
            // is caught first. "4x" fails on the x, and a number too big for long is clamped to a
            // limit that the range test rejects.
            if (!value[0] || *stop || n < 1 || n > MAX_THREADS)
                FatalError("-threads %s: the thread count must be a whole number from 1 to %i", value, MAX_THREADS);
            numthreads = int(n);
            std::printf("threads = %i\n", numthreads);
        } else if (arg[0] == '-') {
            FatalError("Unknown option \"%s\"\n%s", arg, kShortUsage);
        } else if (!level_argument) {
            // The first argument without a leading dash is the level, before or after the options;
            // a second one is a usage error.
            level_argument = arg;
        } else {
            FatalError("%s", kShortUsage);
        }
    }
    if (!level_argument)
        FatalError("%s", kShortUsage);

    double start = ClockSeconds();
    double wall_start = WallSeconds();
    // Must follow the option loop, so that a count given with -threads is already in numthreads.
    ChooseThreadCount();
    if (!verbose)  // verbose runs print it when the count is chosen
        std::printf("%i threads\n", numthreads);

    // The two file names have 76 bytes more than the base, room for the extension and terminator.
    char base_name[1024], level_name[1100], portal_name[1100];
    CopyBounded(base_name, sizeof(base_name), level_argument);
    RemoveExtension(base_name);
    std::snprintf(level_name, sizeof(level_name), "%s.bsp", base_name);
    std::snprintf(portal_name, sizeof(portal_name), "%s.prt", base_name);

    std::printf("reading %s\n", level_name);
    // Has to come before LoadPortalFile, which compares its cluster count with the level's leafs
    // and its points with the world model's bounds.
    LoadBSPFile(level_name);
    std::printf("reading %s\n", portal_name);
    LoadPortalFile(portal_name);
    std::printf("%5i clusters\n", num_vis_clusters);
    std::printf("%5i portals (%i one-way)\n", num_portal_file_portals, num_vis_portals);

    std::printf("--- BasePortalVis ---\n");
    BasePortalVis();
    // With -fast these rows are the final ones; otherwise they serve for the base average and are
    // built again below.
    BuildClusterRows(portal_flood);
    std::printf("average clusters visible (base): %.2f\n", AverageClustersVisible());

    if (!fast) {
        std::printf("--- PortalFlow ---\n");
        PortalFlow();
        BuildClusterRows(portal_vis);
        std::printf("average clusters visible (full): %.2f\n", AverageClustersVisible());
        if (verbose)
            PrintCostliestPortals();
    }
    if (verbose)
        PrintPortalCounts();

    BuildHearableRows();
    WriteVisibilityLump(level_name);
    std::printf("visibility lump: %i bytes\n", level_visibility_size);

    std::printf("writing %s\n", level_name);
    // Writes over the file read at the start. A run stopped by an earlier FatalError never gets
    // this far, so the level keeps its old contents.
    SaveBSPFile(level_name);

    std::printf("%5.0f seconds elapsed (%.2f s)\n", ClockSeconds() - start, WallSeconds() - wall_start);
    std::fflush(stdout);
    return 0;
}
