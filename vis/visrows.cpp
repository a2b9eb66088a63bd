// vis/visrows.cpp
#include "vis/visrows.h"

#include <bit>
#include <cstring>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/threads.h"
#include "vis/basevis.h"
#include "vis/portalfile.h"

// One bit per cluster, rounded up to whole bytes: 9 clusters take 2.
int vis_row_bytes;
uint8_t* cluster_rows;
uint8_t* hear_rows;

namespace {

// Set by BuildClusterRows before the jobs start, since a job receives only its cluster number. The
// memory is not freed here.
const uint64_t* row_sets;

// Cluster 10 is bit 2 of byte 1.
inline void SetClusterBit(uint8_t* row, int cluster) { row[cluster >> 3] |= uint8_t(1u << (cluster & 7)); }

// Writes no row but its own. A cluster sees itself, the clusters its portals lead to, and the
// clusters behind every portal in those portals' sets.
void ClusterRowJob(int cluster) {
    uint8_t* row = cluster_rows + size_t(cluster) * size_t(vis_row_bytes);
    std::memset(row, 0, size_t(vis_row_bytes));
    SetClusterBit(row, cluster);
    const VisCluster& vc = vis_clusters[cluster];
    for (int n = 0; n < vc.numportals; n++) {
        int p = cluster_portals[vc.firstportal + n];
        SetClusterBit(row, vis_portals[p].cluster);
        const uint64_t* set = row_sets + size_t(p) * size_t(portal_words);
        // Clearing the lowest set bit each turn visits just the bits that are set: bits 0 and 2 of
        // word 1 stand for portals 64 and 66.
        for (int w = 0; w < portal_words; w++)
            for (uint64_t bits = set[w]; bits; bits &= bits - 1)
                SetClusterBit(row, vis_portals[w * 64 + std::countr_zero(bits)].cluster);
    }
}

// Joins the rows of all the clusters this one sees, so if 0 sees 1 and 1 sees 2, then 0 hears 2.
// It reads other clusters' rows, so all of cluster_rows must be finished first.
void HearableRowJob(int cluster) {
    const uint8_t* seen = cluster_rows + size_t(cluster) * size_t(vis_row_bytes);
    uint8_t* heard = hear_rows + size_t(cluster) * size_t(vis_row_bytes);
    std::memset(heard, 0, size_t(vis_row_bytes));
    for (int c = 0; c < num_vis_clusters; c++) {
        if (!(seen[c >> 3] & (1u << (c & 7))))
            continue;
        const uint8_t* other = cluster_rows + size_t(c) * size_t(vis_row_bytes);
        for (int b = 0; b < vis_row_bytes; b++)
            heard[b] |= other[b];
    }
}

void AllocateRows() {
    ReleaseVisRows();
    vis_row_bytes = (num_vis_clusters + 7) / 8;
    // The extra byte keeps the size above zero when there are no clusters.
    size_t bytes = size_t(num_vis_clusters) * size_t(vis_row_bytes) + 1;
    cluster_rows = new uint8_t[bytes]();
    hear_rows = new uint8_t[bytes]();
}

}  // namespace

void ReleaseVisRows() {
    delete[] cluster_rows;
    delete[] hear_rows;
    cluster_rows = nullptr;
    hear_rows = nullptr;
}

void BuildClusterRows(const uint64_t* sets) {
    if (!cluster_rows || vis_row_bytes != (num_vis_clusters + 7) / 8)
        AllocateRows();
    row_sets = sets;
    RunJobs(num_vis_clusters, false, ClusterRowJob);
}

double AverageClustersVisible() {
    if (num_vis_clusters == 0)
        return 0;
    // The total can approach the square of the cluster count, hence 64 bits. Each cluster counts
    // itself as visible.
    int64_t total = 0;
    for (size_t b = 0; b < size_t(num_vis_clusters) * size_t(vis_row_bytes); b++)
        total += std::popcount(unsigned(cluster_rows[b]));
    return double(total) / double(num_vis_clusters);
}

void BuildHearableRows() { RunJobs(num_vis_clusters, false, HearableRowJob); }

// Nonzero bytes are copied and a run of zeros becomes a 0 and its length: 5 0 0 0 7 gives 5 0 3 7.
// Lone zeros double in size, so out needs room for up to 2 * row_bytes.
int CompressVisRow(const uint8_t* row, int row_bytes, uint8_t* out) {
    int n = 0;
    for (int i = 0; i < row_bytes;) {
        if (row[i]) {
            out[n++] = row[i++];
            continue;
        }
        // The length must fit one byte, so 300 zeros are written as 0 255 0 45.
        int run = 1;
        while (i + run < row_bytes && run < 255 && row[i + run] == 0)
            run++;
        out[n++] = 0;
        out[n++] = uint8_t(run);
        i += run;
    }
    return n;
}

int64_t VisibilityLumpSize() {
    std::vector<uint8_t> scratch(size_t(2 * vis_row_bytes + 2));
    // A 4-byte count, then two 4-byte offsets per cluster. The rows are compressed here just to
    // measure them.
    int64_t size = 4 + 8 * int64_t(num_vis_clusters);
    for (int c = 0; c < num_vis_clusters; c++) {
        size += CompressVisRow(cluster_rows + size_t(c) * size_t(vis_row_bytes), vis_row_bytes, scratch.data());
        size += CompressVisRow(hear_rows + size_t(c) * size_t(vis_row_bytes), vis_row_bytes, scratch.data());
    }
    return size;
}

void CheckVisibilityCapacity(const char* level_name, int64_t size) {
    if (size > MAX_MAP_VISIBILITY)
        FatalError("%s: the visibility lump would take %lld bytes, more than MAX_MAP_VISIBILITY (%d); the level "
                   "is left as it was",
                   level_name, (long long)size, MAX_MAP_VISIBILITY);
}

void WriteVisibilityLump(const char* level_name) {
    // Comes before the first write, so a lump that is too large leaves the level's data untouched.
    CheckVisibilityCapacity(level_name, VisibilityLumpSize());
    uint8_t* lump = level_visibility;
    int32_t count = num_vis_clusters;
    std::memcpy(lump, &count, 4);
    // The first row follows the offset table: at byte 28 for 3 clusters. Offsets count from the
    // start of the lump.
    int32_t at = 4 + 8 * num_vis_clusters;
    for (int c = 0; c < num_vis_clusters; c++) {
        for (int kind = VIS_PVS; kind <= VIS_PHS; kind++) {
            const uint8_t* rows = kind == VIS_PVS ? cluster_rows : hear_rows;
            std::memcpy(lump + 4 + 8 * c + 4 * kind, &at, 4);
            at += CompressVisRow(rows + size_t(c) * size_t(vis_row_bytes), vis_row_bytes, lump + at);
        }
    }
    level_visibility_size = at;
}
