// fullvis: a stand-in for the separate visibility stage. It reads the portal
// file only for its cluster count and writes a visibility lump in which every
// cluster sees and hears every cluster, so the lighter can bounce light. It
// computes no visibility: a real vis stage gives far smaller rows.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"

namespace {

int ReadClusterCount(const char* prt_path) {
    FILE* f = std::fopen(prt_path, "r");
    if (!f)
        FatalError("fullvis: cannot open portal file %s", prt_path);
    char magic[16] = "";
    int clusters = -1, portals = -1;
    int fields = std::fscanf(f, "%15s %d %d", magic, &clusters, &portals);
    std::fclose(f);
    if (fields != 3 || std::strcmp(magic, "PRT1") != 0)
        FatalError("fullvis: %s is not a portal file (no PRT1 header)", prt_path);
    if (clusters < 0 || clusters > MAX_MAP_CLUSTERS)
        FatalError("fullvis: %s: cluster count %d outside 0 to %d", prt_path, clusters, MAX_MAP_CLUSTERS);
    return clusters;
}

// One compressed row with every cluster bit set; nonzero bytes stand for
// themselves, so the row is its own compressed form.
std::vector<uint8_t> AllVisibleRow(int clusters) {
    std::vector<uint8_t> row((clusters + 7) / 8, 0xff);
    if (clusters % 8)
        row.back() = (uint8_t)((1u << (clusters % 8)) - 1);
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::printf("usage: fullvis level.bsp\n"
                    "  Stand-in for the visibility stage: reads level.prt beside the level and\n"
                    "  writes a visibility lump in which every cluster sees every cluster.\n");
        return 1;
    }
    std::printf("fullvis: stand-in visibility, every cluster sees and hears every cluster\n");
    char level[1024], prt[1100];
    CopyBounded(level, sizeof(level), argv[1]);
    RemoveExtension(level);
    std::snprintf(prt, sizeof(prt), "%s.prt", level);
    AddExtensionIfNone(level, sizeof(level), ".bsp");

    int clusters = ReadClusterCount(prt);
    LoadBSPFile(level);

    std::vector<uint8_t> row = AllVisibleRow(clusters);
    long long size = 4 + 8LL * clusters + (long long)row.size();
    if (size > MAX_MAP_VISIBILITY)
        FatalError("fullvis: %d clusters need %lld visibility bytes, more than %d", clusters, size,
                   MAX_MAP_VISIBILITY);
    uint8_t* out = level_visibility;
    int32_t count = clusters;
    std::memcpy(out, &count, 4);
    // Every cluster's seen and heard rows are the one shared row.
    int32_t row_offset = 4 + 8 * clusters;
    for (int c = 0; c < clusters; c++) {
        std::memcpy(out + 4 + 8 * c, &row_offset, 4);
        std::memcpy(out + 8 + 8 * c, &row_offset, 4);
    }
    if (!row.empty())
        std::memcpy(out + row_offset, row.data(), row.size());
    level_visibility_size = (int)size;

    SaveBSPFile(level);
    std::printf("fullvis: %d clusters, %d visibility bytes written to %s\n", clusters, level_visibility_size,
                level);
    return 0;
}
