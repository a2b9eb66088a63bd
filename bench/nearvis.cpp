// nearvis: a benchmark stand-in for the visibility stage. A cluster sees and
// hears the clusters whose bounds come within a reach of its own (default one
// room of the generated levels, 256 units). In a grid of rooms joined by
// doorways that is about what a real visibility stage leaves, so the lighter
// does the amount of work a real level asks of it, not the every-cluster-sees-
// every-cluster work of tools/fullvis.
//
//   nearvis level.bsp [reach]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "tests/support/vischeck.h"

namespace {

struct ClusterBounds {
    float mins[3] = {1e30f, 1e30f, 1e30f};
    float maxs[3] = {-1e30f, -1e30f, -1e30f};
};

int ReadClusterCount(const char* prt_path) {
    FILE* f = std::fopen(prt_path, "r");
    if (!f)
        FatalError("nearvis: cannot open portal file %s", prt_path);
    char magic[16] = "";
    int clusters = -1, portals = -1;
    int fields = std::fscanf(f, "%15s %d %d", magic, &clusters, &portals);
    std::fclose(f);
    if (fields != 3 || std::strcmp(magic, "PRT1") != 0)
        FatalError("nearvis: %s is not a portal file (no PRT1 header)", prt_path);
    if (clusters < 0 || clusters > MAX_MAP_CLUSTERS)
        FatalError("nearvis: %s: cluster count %d outside 0 to %d", prt_path, clusters, MAX_MAP_CLUSTERS);
    return clusters;
}

bool WithinReach(const ClusterBounds& a, const ClusterBounds& b, float reach) {
    for (int k = 0; k < 3; k++)
        if (a.mins[k] > b.maxs[k] + reach || b.mins[k] > a.maxs[k] + reach)
            return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::printf("usage: nearvis level.bsp [reach]\n");
        return 1;
    }
    const float reach = argc == 3 ? (float)std::atof(argv[2]) : 256.0f;
    char level[1024], prt[1100];
    CopyBounded(level, sizeof(level), argv[1]);
    RemoveExtension(level);
    std::snprintf(prt, sizeof(prt), "%s.prt", level);
    AddExtensionIfNone(level, sizeof(level), ".bsp");

    const int clusters = ReadClusterCount(prt);
    LoadBSPFile(level);

    std::vector<ClusterBounds> bounds((size_t)clusters);
    for (int i = 0; i < num_level_leafs; i++) {
        const LevelLeaf& leaf = level_leafs[i];
        if (leaf.cluster < 0 || leaf.cluster >= clusters)
            continue;
        ClusterBounds& b = bounds[(size_t)leaf.cluster];
        for (int k = 0; k < 3; k++) {
            if (leaf.mins[k] < b.mins[k])
                b.mins[k] = leaf.mins[k];
            if (leaf.maxs[k] > b.maxs[k])
                b.maxs[k] = leaf.maxs[k];
        }
    }

    const size_t row_bytes = ((size_t)clusters + 7) / 8;
    std::vector<std::vector<uint8_t>> rows((size_t)clusters, std::vector<uint8_t>(row_bytes, 0));
    long long seen = 0;
    for (int a = 0; a < clusters; a++)
        for (int b = 0; b < clusters; b++)
            if (WithinReach(bounds[(size_t)a], bounds[(size_t)b], reach)) {
                rows[(size_t)a][(size_t)b >> 3] |= (uint8_t)(1 << (b & 7));
                seen++;
            }
    // Heard is seen: the lighter reads only the seen rows.
    WriteVisibilityRows(rows);
    SaveBSPFile(level);
    std::printf("nearvis: %d clusters, %.1f seen each, %d visibility bytes written to %s\n", clusters,
                clusters ? (double)seen / clusters : 0.0, level_visibility_size, level);
    return 0;
}
