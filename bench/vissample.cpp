// vissample: the sampled check of a level's visibility rows (tests/support/
// vischeck.h) for levels too large for the test suite. Prints the rows that
// miss a cluster a straight segment shows to be visible, and how the rows
// compare with the sampled lower bound of the true visibility.
//
//   vissample [-threads n] [-seed n] [-points n] [-rays n] [-tries n] level.bsp
//   vissample -segment x y z x y z level.bsp    (the walk of one segment)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "tests/support/vischeck.h"

namespace {

// Enough failures to see a pattern; the count says how many there were.
constexpr int SHOWN_FAILURES = 20;
constexpr int SHOWN_WIDEST = 3;

int Usage() {
    std::printf("usage: vissample [-threads n] [-seed n] [-points n] [-rays n] [-tries n] level.bsp\n"
                "       vissample -segment x y z x y z level.bsp\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    VisCheckSettings settings;
    bool describe = false;
    Vector from{}, to{};
    if (argc == 9 && !std::strcmp(argv[1], "-segment")) {
        describe = true;
        from = {(float)std::atof(argv[2]), (float)std::atof(argv[3]), (float)std::atof(argv[4])};
        to = {(float)std::atof(argv[5]), (float)std::atof(argv[6]), (float)std::atof(argv[7])};
    }
    settings.threads = (int)std::thread::hardware_concurrency();
    int i;
    for (i = describe ? 8 : 1; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        const int value = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "-threads"))
            settings.threads = value;
        else if (!std::strcmp(argv[i], "-seed"))
            settings.seed = (uint32_t)value;
        else if (!std::strcmp(argv[i], "-points"))
            settings.points_per_cluster = value;
        else if (!std::strcmp(argv[i], "-rays"))
            settings.rays_per_point = value;
        else if (!std::strcmp(argv[i], "-tries"))
            settings.tries_per_pair = value;
        else
            return Usage();
    }
    if (i + 1 != argc)
        return Usage();

    char level[1024], prt[1100];
    CopyBounded(level, sizeof(level), argv[i]);
    RemoveExtension(level);
    std::snprintf(prt, sizeof(prt), "%s.prt", level);
    AddExtensionIfNone(level, sizeof(level), ".bsp");
    LoadBSPFile(level);
    CheckPortalFile portals;
    const std::string fault = ReadCheckPortalFile(prt, portals);
    if (!fault.empty())
        FatalError("vissample: %s", fault.c_str());
    if (describe) {
        std::printf("%s", DescribeSegment(portals, from, to).c_str());
        return 0;
    }

    const auto start = std::chrono::steady_clock::now();
    const VisCheckResult r = CheckVisibilityRows(portals, settings);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r.error.empty())
        FatalError("vissample: %s: %s", level, r.error.c_str());

    for (size_t k = 0; k < r.failures.size() && k < (size_t)SHOWN_FAILURES; k++) {
        const VisCheckFailure& f = r.failures[k];
        std::printf("not conservative: cluster %d does not list cluster %d, seen along (%.3f %.3f %.3f) to "
                    "(%.3f %.3f %.3f)\n",
                    f.from, f.to, f.from_point.x, f.from_point.y, f.from_point.z, f.to_point.x, f.to_point.y,
                    f.to_point.z);
    }
    // The rows farthest above the samples, where a looser flow shows first.
    const std::vector<std::vector<uint8_t>> rows = DecodeVisibleRows();
    std::vector<int> order((size_t)r.num_clusters);
    for (int c = 0; c < r.num_clusters; c++)
        order[(size_t)c] = c;
    auto excess = [&](int c) { return RowCount(rows[(size_t)c]) - RowCount(r.reached[(size_t)c]); };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return excess(a) > excess(b); });
    for (size_t k = 0; k < order.size() && k < (size_t)SHOWN_WIDEST; k++)
        std::printf("wide row: cluster %d lists %d clusters, the samples reach %d\n", order[k],
                    RowCount(rows[(size_t)order[k]]), RowCount(r.reached[(size_t)order[k]]));
    const double ratio = r.average_reached > 0 ? r.average_row / r.average_reached : 0;
    std::printf("vissample: %d clusters, %lld segments in %.1f s, %zu failures, lower bound %.1f clusters, "
                "rows %.1f clusters, ratio %.2f\n",
                r.num_clusters, r.segments, seconds, r.failures.size(), r.average_reached, r.average_row, ratio);
    return r.failures.empty() ? 0 : 2;
}
