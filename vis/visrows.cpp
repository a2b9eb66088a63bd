// vis/visrows.cpp
#include "vis/visrows.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/threads.h"
#include "vis/basevis.h"
#include "vis/portalfile.h"

int vis_row_bytes;
int vis_row_stride;
uint8_t* cluster_rows;
uint8_t* hear_rows;

namespace {

const uint64_t* row_sets;
std::vector<int> portal_cluster;               // where each portal leads, packed for the bit walks
std::vector<uint64_t> portal_union[MAX_THREADS];  // per worker: the sets of one cluster's portals

inline void SetClusterBit(uint8_t* row, int cluster) { row[cluster >> 3] |= uint8_t(1u << (cluster & 7)); }

void ClusterRowJob(int cluster) {
    uint8_t* row = cluster_rows + size_t(cluster) * size_t(vis_row_stride);
    std::memset(row, 0, size_t(vis_row_bytes));
    SetClusterBit(row, cluster);
    // The portals' sets are merged first, so each portal seen is looked up once.
    std::vector<uint64_t>& seen = portal_union[worker_index];
    std::fill(seen.begin(), seen.end(), 0);
    const VisCluster& vc = vis_clusters[cluster];
    for (int n = 0; n < vc.numportals; n++) {
        int p = cluster_portals[vc.firstportal + n];
        SetClusterBit(row, portal_cluster[size_t(p)]);
        const uint64_t* set = row_sets + size_t(p) * size_t(portal_words);
        for (int w = 0; w < portal_words; w++)
            seen[size_t(w)] |= set[w];
    }
    for (int w = 0; w < portal_words; w++)
        for (uint64_t bits = seen[size_t(w)]; bits; bits &= bits - 1)
            SetClusterBit(row, portal_cluster[size_t(w * 64 + std::countr_zero(bits))]);
}

void HearableRowJob(int cluster) {
    const uint8_t* seen = cluster_rows + size_t(cluster) * size_t(vis_row_stride);
    uint64_t* heard = reinterpret_cast<uint64_t*>(hear_rows + size_t(cluster) * size_t(vis_row_stride));
    const int words = vis_row_stride / 8;
    std::fill(heard, heard + words, 0);
    for (int c = 0; c < num_vis_clusters; c++) {
        if (!(seen[c >> 3] & (1u << (c & 7))))
            continue;
        const uint64_t* other = reinterpret_cast<const uint64_t*>(cluster_rows + size_t(c) * size_t(vis_row_stride));
        for (int w = 0; w < words; w++)
            heard[w] |= other[w];
    }
}

void AllocateRows() {
    ReleaseVisRows();
    vis_row_bytes = (num_vis_clusters + 7) / 8;
    vis_row_stride = (vis_row_bytes + 7) / 8 * 8;
    size_t words = size_t(num_vis_clusters) * size_t(vis_row_stride) / 8 + 1;
    cluster_rows = reinterpret_cast<uint8_t*>(new uint64_t[words]());
    hear_rows = reinterpret_cast<uint8_t*>(new uint64_t[words]());
}

}  // namespace

void ReleaseVisRows() {
    delete[] reinterpret_cast<uint64_t*>(cluster_rows);
    delete[] reinterpret_cast<uint64_t*>(hear_rows);
    cluster_rows = nullptr;
    hear_rows = nullptr;
}

void BuildClusterRows(const uint64_t* sets) {
    if (!cluster_rows || vis_row_bytes != (num_vis_clusters + 7) / 8)
        AllocateRows();
    row_sets = sets;
    portal_cluster.resize(size_t(num_vis_portals));
    for (int p = 0; p < num_vis_portals; p++)
        portal_cluster[size_t(p)] = vis_portals[p].cluster;
    for (std::vector<uint64_t>& seen : portal_union)
        seen.assign(size_t(portal_words), 0);
    RunJobs(num_vis_clusters, false, ClusterRowJob);
}

double AverageClustersVisible() {
    if (num_vis_clusters == 0)
        return 0;
    int64_t total = 0;
    for (size_t b = 0; b < size_t(num_vis_clusters) * size_t(vis_row_stride); b++)
        total += std::popcount(unsigned(cluster_rows[b]));
    return double(total) / double(num_vis_clusters);
}

void BuildHearableRows() { RunJobs(num_vis_clusters, false, HearableRowJob); }

int CompressVisRow(const uint8_t* row, int row_bytes, uint8_t* out) {
    int n = 0;
    for (int i = 0; i < row_bytes;) {
        if (row[i]) {
            out[n++] = row[i++];
            continue;
        }
        int run = 1;
        while (i + run < row_bytes && run < 255 && row[i + run] == 0)
            run++;
        out[n++] = 0;
        out[n++] = uint8_t(run);
        i += run;
    }
    return n;
}

namespace {

// Compressed lengths of each cluster's two rows, and where they go in the lump.
std::vector<int> row_lengths;
std::vector<int32_t> row_offsets;
std::vector<uint8_t> compress_scratch[MAX_THREADS];

const uint8_t* RowOf(int cluster, int kind) {
    return (kind == VIS_PVS ? cluster_rows : hear_rows) + size_t(cluster) * size_t(vis_row_stride);
}

void RowLengthJob(int cluster) {
    std::vector<uint8_t>& scratch = compress_scratch[worker_index];
    for (int kind = VIS_PVS; kind <= VIS_PHS; kind++)
        row_lengths[size_t(2 * cluster + kind)] = CompressVisRow(RowOf(cluster, kind), vis_row_bytes, scratch.data());
}

void RowWriteJob(int cluster) {
    for (int kind = VIS_PVS; kind <= VIS_PHS; kind++)
        CompressVisRow(RowOf(cluster, kind), vis_row_bytes, level_visibility + row_offsets[size_t(2 * cluster + kind)]);
}

}  // namespace

int64_t VisibilityLumpSize() {
    row_lengths.assign(size_t(2 * num_vis_clusters), 0);
    for (std::vector<uint8_t>& scratch : compress_scratch)
        scratch.resize(size_t(2 * vis_row_bytes + 2));
    RunJobs(num_vis_clusters, false, RowLengthJob);
    int64_t size = 4 + 8 * int64_t(num_vis_clusters);
    for (int length : row_lengths)
        size += length;
    return size;
}

void CheckVisibilityCapacity(const char* level_name, int64_t size) {
    if (size > MAX_MAP_VISIBILITY)
        FatalError("%s: the visibility lump would take %lld bytes, more than MAX_MAP_VISIBILITY (%d); the level "
                   "is left as it was",
                   level_name, (long long)size, MAX_MAP_VISIBILITY);
}

void WriteVisibilityLump(const char* level_name) {
    int64_t size = VisibilityLumpSize();
    CheckVisibilityCapacity(level_name, size);
    int32_t count = num_vis_clusters;
    std::memcpy(level_visibility, &count, 4);
    // Rows follow the offsets in cluster order, each visible row before its hearable one.
    row_offsets.assign(row_lengths.size(), 0);
    int32_t at = 4 + 8 * num_vis_clusters;
    for (size_t r = 0; r < row_lengths.size(); r++) {
        row_offsets[r] = at;
        std::memcpy(level_visibility + 4 + 4 * r, &at, 4);
        at += row_lengths[r];
    }
    RunJobs(num_vis_clusters, false, RowWriteJob);
    level_visibility_size = at;
}
