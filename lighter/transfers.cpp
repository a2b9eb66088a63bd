// lighter/transfers.cpp
#include "lighter/transfers.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/threads.h"
#include "common/winding.h"
#include "lighter/settings.h"
#include "lighter/trace.h"

std::atomic<int64_t> total_transfers{0};
Vector emit_light[MAX_PATCHES];
Vector gathered_light[MAX_PATCHES];

namespace {

constexpr int SURF_SKY = 4;

// Working storage of one transfer job: the partners found so far with their
// form factors, and the visibility row of the shooter. One per worker, sized by
// the patch limit, so a job allocates nothing but the finished list.
struct alignas(64) TransferScratch {
    int32_t partners[MAX_PATCHES];
    float factors[MAX_PATCHES];
    int32_t visible[MAX_PATCHES];  // the patches in the shooter's row, in index order
    uint64_t seen[MAX_PATCHES / 64];  // marks of the patches in the row; all clear between jobs
    uint8_t row[MAX_VIS_ROW_BYTES];
};
TransferScratch transfer_scratch[MAX_THREADS];

constexpr int PAIR_BLOCK_PATCHES_MAX = 512;

// A partner found by the paired build, with the form factor seen from the
// patch whose list it joins.
struct TransferCandidate {
    int32_t patch;
    float factor;
};

// The paired build's working storage of one job: the shooter's partners above
// it, and the patches above it that take the shooter as a partner.
struct alignas(64) PairScratch {
    TransferCandidate ahead[MAX_PATCHES];
    TransferCandidate given[MAX_PATCHES];
    // The second pass: where each source's run into the block begins, and
    // the block's partners below per patch.
    int32_t run_start[MAX_PATCHES];
    int64_t below_first[PAIR_BLOCK_PATCHES_MAX + 1];
    int64_t below_next[PAIR_BLOCK_PATCHES_MAX];
};
PairScratch pair_scratch[MAX_THREADS];

// What the first pass of the paired build leaves per patch: its partners above
// it (ahead), and the pairs in which it is the partner of a patch above it
// (given, each with that patch's index and form factor, in index order). The
// second pass turns the given lists round into each patch's partners below it.
struct PairedPatch {
    TransferCandidate* ahead;
    TransferCandidate* given;
    int ahead_count;
    int given_count;
};
PairedPatch paired[MAX_PATCHES];

// Each cluster's row, and its column: the clusters whose rows hold it. Made
// for the paired build from the clusters that hold patches.
std::vector<uint8_t> cluster_rows;
std::vector<uint8_t> cluster_columns;
int cluster_row_bytes = 0;
int cluster_limit = 0;

// Shooting adds into per-worker partial sums held as 64-bit fixed point.
// Integer addition gives the same total in any order, so the bounced light is
// bit-identical whatever the thread count and however jobs fall to workers;
// the scale keeps every sum below 2^61 and its quantum near 2^-61 of all the
// light shot in the pass, far finer than a float's rounding.
int64_t* bounce_sums = nullptr;  // bounce_workers slices of bounce_slice values
int bounce_workers = 0;
int64_t bounce_slice = 0;  // 3 per patch, rounded up to whole 64-byte lines
int bounce_shift = 0;      // a sum s stands for s x 2^-bounce_shift
// Receiver sums are folded into gathered_light only once per pass.
bool bounce_sums_pending = false;

// The number of cluster bits a row carries: beyond it a cluster is damaged and
// counts as unseen instead of reading bits no row ever wrote.
int RowClusterLimit() {
    int limit = level_visibility_size == 0 ? (num_level_leafs + 7) / 8 * 8 : VisClusterCount();
    if (limit > MAX_VIS_ROW_BYTES * 8)
        limit = MAX_VIS_ROW_BYTES * 8;
    return limit;
}

bool ClusterInRow(int cluster, const uint8_t* row, int limit) {
    if (cluster < 0 || cluster >= limit)
        return false;
    return (row[cluster >> 3] & (1 << (cluster & 7))) != 0;
}

// The patch fields the pair tests read, packed in half a cache line. A job
// reads them for every patch in the shooter's row; a whole patch record per
// partner would stream the patch table through the cache, and separate arrays
// per field cost one cache miss per field.
struct alignas(32) TransferPatch {
    Vector origin;
    float area;
    Vector normal;
    float spare;
};
static_assert(sizeof(TransferPatch) == 32);

struct TransferTable {
    // The patches of cluster c, in index order, are members[first[c]] up to
    // members[first[c + 1]]; patches without a row cluster are in none.
    alignas(64) int32_t first[MAX_VIS_ROW_BYTES * 8 + 1];
    alignas(64) int32_t members[MAX_PATCHES];
    alignas(64) TransferPatch patch[MAX_PATCHES];
};
constexpr int TABLE_CLUSTERS = MAX_VIS_ROW_BYTES * 8;
TransferTable transfer_table;
int transfer_table_patches = -1;  // the patch count it was made for; -1: not made
int32_t transfer_table_cursor[TABLE_CLUSTERS];  // the counting sort's fill positions

// The form factor f of partner j seen from patch i, false when j fails one of
// the tests before the line test: same origin, facing, -radmin.
bool PairFormFactor(const Vector& oi, const Vector& ni, const Vector& oj, const Vector& nj, float aj,
                    float& f) {
    const Vector d = oj - oi;
    const float dist = VectorLength(d);
    if (dist == 0)
        return false;
    const Vector dir{d.x / dist, d.y / dist, d.z / dist};
    // Each must lie in front of the other. The product alone would also
    // pass two patches back to back, which then trade light through a
    // window or water surface between them.
    const float front_i = DotProduct(dir, ni);
    const float front_j = DotProduct(dir, nj);
    if (!(front_i > 0 && front_j < 0))
        return false;
    const float c = -front_i * front_j;
    f = c * aj / (dist * dist);
    return !(f < radmin);
}

void AddPartner(TransferScratch& scratch, int j, float f, int& count, float& total) {
    scratch.partners[count] = j;
    scratch.factors[count] = f;
    count++;
    total += f;
}

// Finds the partners of patch i from the patch records, one pair at a time.
int GatherPartnersFromRecords(int patch, TransferScratch& scratch, float& total) {
    const int cluster_limit = RowClusterLimit();
    const Vector oi = patches[patch].origin;
    const Vector ni = patches[patch].normal;
    int count = 0;
    total = 0;
    for (int j = 0; j < num_patches; j++) {
        if (j == patch)
            continue;
        const PatchRecord& q = patches[j];
        if (!nopvs && !ClusterInRow(q.cluster, scratch.row, cluster_limit))
            continue;
        float f = 0;
        if (!PairFormFactor(oi, ni, q.origin, q.normal, q.area, f))
            continue;
        if (SegmentBlocked(oi, q.origin))
            continue;
        if (f > 0)
            AddPartner(scratch, j, f, count, total);
    }
    return count;
}

void MarkClusterMembers(TransferScratch& scratch, int cluster) {
    const TransferTable& t = transfer_table;
    for (int m = t.first[cluster]; m < t.first[cluster + 1]; m++) {
        const int j = t.members[m];
        scratch.seen[j >> 6] |= uint64_t{1} << (j & 63);
    }
}

// Lists the marked patches from lowest up, but for skip, in index order into
// visible and clears every mark; returns how many it listed.
int TakeMarkedPatches(TransferScratch& scratch, int lowest, int skip) {
    int visible = 0;
    const int words = (num_patches + 63) / 64;
    for (int w = 0; w < words; w++) {
        uint64_t bits = scratch.seen[w];
        scratch.seen[w] = 0;
        while (bits) {
            const int j = w * 64 + std::countr_zero(bits);
            bits &= bits - 1;
            scratch.visible[visible] = j;
            visible += j >= lowest && j != skip;
        }
    }
    return visible;
}

// The same search on the table: first the patches in the row, found through
// the row's clusters since most patches are not in it, then the pair tests on
// those alone. A pair whose form factor is not above 0 is never counted, so it
// skips the line test too.
int GatherPartnersFromTable(int patch, TransferScratch& scratch, float& total) {
    const TransferTable& t = transfer_table;
    int visible = 0;
    if (nopvs) {
        for (int j = 0; j < num_patches; j++)
            if (j != patch)
                scratch.visible[visible++] = j;
    } else {
        // Mark the members of every cluster in the row, then read the marks
        // in index order, clearing them for the next job.
        ForEachRowCluster(scratch.row, RowClusterLimit(), [&](int c) { MarkClusterMembers(scratch, c); });
        visible = TakeMarkedPatches(scratch, 0, patch);
    }

    const Vector oi = patches[patch].origin;
    const Vector ni = patches[patch].normal;
    int count = 0;
    total = 0;
    for (int k = 0; k < visible; k++) {
        const int j = scratch.visible[k];
        const TransferPatch& q = t.patch[j];
        float f = 0;
        if (!PairFormFactor(oi, ni, q.origin, q.normal, q.area, f) || !(f > 0))
            continue;
        if (SegmentBlocked(oi, q.origin))
            continue;
        AddPartner(scratch, j, f, count, total);
    }
    return count;
}

bool PatchIsSky(int index) {
    const PatchRecord& p = patches[index];
    if (p.face < 0 || p.face >= num_level_faces)
        FatalError("patch %i: face %i is not one of the level's %i faces", index, p.face,
                   num_level_faces);
    const int texinfo = level_faces[p.face].texinfo;
    if (texinfo < 0 || texinfo >= num_level_texinfo)
        FatalError("patch %i: face %i has texinfo %i of %i", index, p.face, texinfo,
                   num_level_texinfo);
    return (level_texinfo[texinfo].flags & SURF_SKY) != 0;
}

void MakeBounceSums() {
    if (numthreads < 1 || numthreads > MAX_THREADS)
        ChooseThreadCount();
    bounce_workers = numthreads;
    // Whole cache lines per worker keep the workers off each other's lines.
    bounce_slice = (static_cast<int64_t>(num_patches) * 3 + 7) / 8 * 8;
    if (bounce_slice == 0)
        bounce_slice = 8;
    const size_t bytes = static_cast<size_t>(bounce_workers) * static_cast<size_t>(bounce_slice) *
                         sizeof(int64_t);
    bounce_sums = static_cast<int64_t*>(std::aligned_alloc(64, bytes));
    if (!bounce_sums)
        FatalError("Memory allocation failure");
    std::memset(bounce_sums, 0, bytes);
    bounce_sums_pending = false;
}

void FreeBounceSums() {
    std::free(bounce_sums);
    bounce_sums = nullptr;
    bounce_workers = 0;
    bounce_slice = 0;
    bounce_sums_pending = false;
}

// Picks the fixed-point scale of the coming pass. No receiver, and no
// worker's part of it, can get more than the sum of every shooter's largest
// component, since each share is at most one and each shooter lists a
// receiver once. One bit below 2^62 is kept spare for the rounding of that sum.
void ChooseShootScale(int pass) {
    double total = 0;
    for (int i = 0; i < num_patches; i++) {
        double largest = 0;
        for (int c = 0; c < 3; c++) {
            const double v = std::fabs(static_cast<double>(emit_light[i][c]));
            // A NaN would slip past the comparisons below and the total check.
            if (!std::isfinite(v))
                FatalError("bounce %i: patch %i sheds light that is not a finite number", pass, i);
            if (v > largest)
                largest = v;
        }
        total += largest;
    }
    if (!std::isfinite(total))
        FatalError("bounce %i: the light to shoot is not a finite number", pass);
    int exponent = 0;
    if (total > 0)
        std::frexp(total, &exponent);  // total < 2^exponent
    bounce_shift = 61 - exponent;
}

// Patches per job of the fold.
constexpr int FOLD_BLOCK_PATCHES = 256;

// Adds every worker's partial sums of one block of patches, in worker order,
// into gathered_light and clears them for the next pass. Blocks touch
// disjoint patches, so they may be folded at once; integer sums make the
// result the same as one pass in any order.
void FoldBounceBlock(int block) {
    const int first = block * FOLD_BLOCK_PATCHES;
    const int last = first + FOLD_BLOCK_PATCHES < num_patches ? first + FOLD_BLOCK_PATCHES : num_patches;
    for (int j = first; j < last; j++) {
        for (int c = 0; c < 3; c++) {
            int64_t total = 0;
            for (int w = 0; w < bounce_workers; w++) {
                int64_t& part = bounce_sums[static_cast<int64_t>(w) * bounce_slice + 3 * j + c];
                total += part;
                part = 0;
            }
            gathered_light[j][c] += static_cast<float>(std::ldexp(static_cast<double>(total), -bounce_shift));
        }
    }
}

// Every worker's slice is read once per pass: on many cores that is more
// memory than the shooting itself touches, so the fold runs on all of them.
void FoldBounceSums() {
    if (!bounce_sums || !bounce_sums_pending)
        return;
    RunJobs((num_patches + FOLD_BLOCK_PATCHES - 1) / FOLD_BLOCK_PATCHES, false, FoldBounceBlock);
    bounce_sums_pending = false;
}

// Makes a patch's list from its partners in index order and their form
// factors, whose sum in that order is total.
void StoreTransferList(PatchRecord& p, const int32_t* partners, const float* factors, int count,
                       float total) {
    if (count == 0)
        return;
    if (count < 0 || count > TRANSFER_SCALE)
        FatalError("Weird numtransfers");
    TransferRecord* list =
        static_cast<TransferRecord*>(std::malloc(static_cast<size_t>(count) * sizeof(TransferRecord)));
    if (!list)
        FatalError("Memory allocation failure");
    for (int k = 0; k < count; k++) {
        list[k].patch = partners[k];
        // Only a total overflowed to infinity leaves the range (as 0 or NaN);
        // the clamp keeps the conversion defined even then.
        const float share = factors[k] / total * TRANSFER_SCALE;
        list[k].transfer = share >= TRANSFER_SCALE ? static_cast<uint32_t>(TRANSFER_SCALE)
                           : share > 0             ? static_cast<uint32_t>(share)
                                                   : 0u;
    }
    p.transfers = list;
    p.numtransfers = count;
    total_transfers.fetch_add(count);
}

}  // namespace

void BuildPatchTransfers(int patch) {
    if (patch < 0 || patch >= num_patches)
        FatalError("BuildPatchTransfers: patch %i of %i", patch, num_patches);
    PatchRecord& p = patches[patch];
    std::free(p.transfers);
    p.transfers = nullptr;
    p.numtransfers = 0;

    TransferScratch& scratch = transfer_scratch[worker_index];
    if (!PointVisibility(p.origin, scratch.row))
        return;
    float total = 0;
    const int count = transfer_table_patches == num_patches
                          ? GatherPartnersFromTable(patch, scratch, total)
                          : GatherPartnersFromRecords(patch, scratch, total);

    StoreTransferList(p, scratch.partners, scratch.factors, count, total);
}

namespace {

bool ClusterHasRow(int cluster) {
    return cluster >= 0 && cluster < cluster_limit;
}

const uint8_t* ClusterRow(int cluster) {
    return cluster_rows.data() + static_cast<size_t>(cluster) * cluster_row_bytes;
}

// Makes every cluster's row and column for the paired build. False when a
// patch's cluster is not the one its origin's row comes from, or the level
// has no visibility rows: the paired build then stands down.
// Patches per job of the paired build's set-up and second pass.
constexpr int PAIR_BLOCK_PATCHES = PAIR_BLOCK_PATCHES_MAX;

std::vector<char> cluster_used;       // clusters that hold patches
std::vector<char> block_mismatched;   // per block of patches: a cluster not its origin's

void CheckClusterBlock(int block) {
    const int first = block * PAIR_BLOCK_PATCHES;
    const int last = std::min(first + PAIR_BLOCK_PATCHES, num_patches);
    for (int j = first; j < last; j++)
        if (LeafForPoint(patches[j].origin)->cluster != patches[j].cluster)
            block_mismatched[block] = 1;
}

void DecompressClusterRow(int c) {
    if (cluster_used[c])
        DecompressVisCluster(c, VIS_PVS, cluster_rows.data() + static_cast<size_t>(c) * cluster_row_bytes);
}

// Columns 64w to 64w + 63 from every row: each job writes its own columns.
void FillClusterColumns(int w) {
    for (int c = 0; c < cluster_limit; c++) {
        if (!cluster_used[c])
            continue;
        const uint8_t* row = ClusterRow(c);
        for (int a = w * 64; a < std::min(w * 64 + 64, cluster_limit); a++)
            if (row[a >> 3] & (1 << (a & 7)))
                cluster_columns[static_cast<size_t>(a) * cluster_row_bytes + (c >> 3)] |=
                    static_cast<uint8_t>(1 << (c & 7));
    }
}

// Makes every cluster's row and column for the paired build. False when a
// patch's cluster is not the one its origin's row comes from, or lies outside
// the rows, or the level has no visibility rows: the paired build then stands
// down.
bool PrepareClusterRows() {
    if (level_visibility_size == 0)
        return false;
    cluster_limit = RowClusterLimit();
    cluster_row_bytes = (cluster_limit + 7) / 8;
    cluster_used.assign(static_cast<size_t>(cluster_limit), 0);
    for (int j = 0; j < num_patches; j++) {
        const int c = patches[j].cluster;
        if (c >= cluster_limit)
            return false;
        if (c >= 0)
            cluster_used[c] = 1;
    }
    const int blocks = (num_patches + PAIR_BLOCK_PATCHES - 1) / PAIR_BLOCK_PATCHES;
    block_mismatched.assign(static_cast<size_t>(blocks), 0);
    RunJobs(blocks, false, CheckClusterBlock);
    for (char m : block_mismatched)
        if (m)
            return false;
    // Whole rows of VisRowBytes bytes each, however the lump's rows run.
    const size_t bytes = static_cast<size_t>(cluster_limit) * cluster_row_bytes;
    cluster_rows.assign(bytes, 0);
    cluster_columns.assign(bytes, 0);
    RunJobs(cluster_limit, false, DecompressClusterRow);
    RunJobs((cluster_limit + 63) / 64, false, FillClusterColumns);
    return true;
}

TransferCandidate* CopyCandidates(const TransferCandidate* from, int count) {
    if (count == 0)
        return nullptr;
    auto* list = static_cast<TransferCandidate*>(std::malloc(static_cast<size_t>(count) * sizeof(TransferCandidate)));
    if (!list)
        FatalError("Memory allocation failure");
    std::memcpy(list, from, static_cast<size_t>(count) * sizeof(TransferCandidate));
    return list;
}

// Pairs of one shooter waiting for their line tests, taken a batch at a time
// so that the segments from the shooter walk the tree together.
constexpr int PAIR_BATCH = 64;
struct WaitingPair {
    int32_t j;
    float fij, fji;  // the form factor seen from the shooter i and from j
    bool need_i, need_j;  // whether i's list, j's list could take the pair
};
struct PairBatch {
    WaitingPair pairs[PAIR_BATCH];
    int count;
};

// Tests the batch's segments from oi, both ways at once where both lists could
// take the pair, then adds the open pairs to the lists and empties the batch.
void TestPairBatch(PairBatch& batch, const Vector& oi, PairScratch& out, int& ahead, int& given) {
    const TransferTable& t = transfer_table;
    Vector both_starts[PAIR_BATCH], both_ends[PAIR_BATCH], one_starts[PAIR_BATCH], one_ends[PAIR_BATCH];
    uint8_t both_forward[PAIR_BATCH], one_blocked[PAIR_BATCH];
    int8_t both_reverse[PAIR_BATCH];
    int both = 0, one = 0;
    for (int k = 0; k < batch.count; k++) {
        const WaitingPair& w = batch.pairs[k];
        const Vector& oj = t.patch[w.j].origin;
        if (w.need_i && w.need_j) {
            both_starts[both] = oi;
            both_ends[both++] = oj;
        } else {
            one_starts[one] = w.need_i ? oi : oj;
            one_ends[one++] = w.need_i ? oj : oi;
        }
    }
    SegmentsBlockedBothWays(both, both_starts, both_ends, both_forward, both_reverse);
    SegmentsBlocked(one, one_starts, one_ends, one_blocked);
    both = 0;
    one = 0;
    for (int k = 0; k < batch.count; k++) {
        const WaitingPair& w = batch.pairs[k];
        int blocked_ij = 1, blocked_ji = 1;
        if (w.need_i && w.need_j) {
            blocked_ij = both_forward[both];
            blocked_ji = both_reverse[both];
            if (blocked_ji < 0)
                blocked_ji = SegmentBlocked(both_ends[both], oi);
            both++;
        } else if (w.need_i) {
            blocked_ij = one_blocked[one++];
        } else {
            blocked_ji = one_blocked[one++];
        }
        if (w.need_i && !blocked_ij)
            out.ahead[ahead++] = {w.j, w.fij};
        if (w.need_j && !blocked_ji)
            out.given[given++] = {w.j, w.fji};
    }
    batch.count = 0;
}

// The first pass of the paired build, for patch i and every patch j above it
// that either list could take: the pair tests from both ends, then one line
// test for both directions where its answer holds for both.
void PairPatchTransfers(int i) {
    if (i < 0 || i >= num_patches)
        FatalError("BuildPatchTransfers: patch %i of %i", i, num_patches);
    const TransferTable& t = transfer_table;
    TransferScratch& scratch = transfer_scratch[worker_index];
    PairScratch& out = pair_scratch[worker_index];
    const int ci = patches[i].cluster;
    const bool i_has_row = ci >= 0;

    int visible = 0;
    if (nopvs) {
        for (int j = i + 1; j < num_patches; j++)
            scratch.visible[visible++] = j;
    } else if (ClusterHasRow(ci)) {
        // The patches that i sees and those that see i.
        auto mark = [&](int c) { MarkClusterMembers(scratch, c); };
        ForEachRowCluster(ClusterRow(ci), cluster_limit, mark);
        ForEachRowCluster(cluster_columns.data() + static_cast<size_t>(ci) * cluster_row_bytes,
                          cluster_limit, mark);
        visible = TakeMarkedPatches(scratch, i + 1, -1);
    }

    const Vector oi = t.patch[i].origin;
    const Vector ni = t.patch[i].normal;
    const float ai = t.patch[i].area;
    PairBatch batch;
    batch.count = 0;
    int ahead = 0, given = 0;
    for (int k = 0; k < visible; k++) {
        const int j = scratch.visible[k];
        const TransferPatch& q = t.patch[j];
        const int cj = patches[j].cluster;
        const bool i_sees = i_has_row && (nopvs || ClusterInRow(cj, ClusterRow(ci), cluster_limit));
        const bool j_sees = cj >= 0 && (nopvs || ClusterInRow(ci, ClusterRow(cj), cluster_limit));
        float fij = 0, fji = 0;
        const bool need_i = i_sees && PairFormFactor(oi, ni, q.origin, q.normal, q.area, fij) && fij > 0;
        const bool need_j = j_sees && PairFormFactor(q.origin, q.normal, oi, ni, ai, fji) && fji > 0;
        if (!need_i && !need_j)
            continue;
        batch.pairs[batch.count++] = {j, fij, fji, need_i, need_j};
        if (batch.count == PAIR_BATCH)
            TestPairBatch(batch, oi, out, ahead, given);
    }
    TestPairBatch(batch, oi, out, ahead, given);
    paired[i] = {CopyCandidates(out.ahead, ahead), CopyCandidates(out.given, given), ahead, given};
}

// The second pass for one block of patches: gathers, from the given lists of
// every patch below the block's last, the pairs whose partner lies in the
// block (each given list is in partner order, so they form one run found by
// halving), in source order; then makes each patch's list from its partners
// below and above it.
void FinishTransferBlock(int block) {
    const int first = block * PAIR_BLOCK_PATCHES;
    const int last = std::min(first + PAIR_BLOCK_PATCHES, num_patches);
    const int worker = worker_index;
    PairScratch& scratch = pair_scratch[worker];
    TransferScratch& lists = transfer_scratch[worker];
    int64_t* count = scratch.below_first;  // entries per patch of the block, then their starts
    std::fill(count, count + (last - first) + 1, 0);
    for (int i = 0; i < last; i++) {
        const PairedPatch& q = paired[i];
        const TransferCandidate* g = q.given;
        const int n = q.given_count;
        int lo = 0, hi = n;
        while (lo < hi) {
            const int mid = (lo + hi) / 2;
            if (g[mid].patch < first)
                lo = mid + 1;
            else
                hi = mid;
        }
        scratch.run_start[i] = lo;
        for (int k = lo; k < n && g[k].patch < last; k++)
            count[g[k].patch - first + 1]++;
    }
    for (int j = 0; j < last - first; j++)
        count[j + 1] += count[j];
    const int64_t total = count[last - first];
    TransferCandidate* below = static_cast<TransferCandidate*>(
        std::malloc(static_cast<size_t>(total > 0 ? total : 1) * sizeof(TransferCandidate)));
    if (!below)
        FatalError("Memory allocation failure");
    int64_t* next = scratch.below_next;
    std::copy(count, count + (last - first), next);
    for (int i = 0; i < last; i++) {
        const PairedPatch& q = paired[i];
        for (int k = scratch.run_start[i]; k < q.given_count && q.given[k].patch < last; k++)
            below[next[q.given[k].patch - first]++] = {i, q.given[k].factor};
    }

    for (int j = first; j < last; j++) {
        PatchRecord& p = patches[j];
        std::free(p.transfers);
        p.transfers = nullptr;
        p.numtransfers = 0;
        int partners = 0;
        float sum = 0;
        for (int64_t k = count[j - first]; k < count[j - first + 1]; k++)
            AddPartner(lists, below[k].patch, below[k].factor, partners, sum);
        for (int k = 0; k < paired[j].ahead_count; k++)
            AddPartner(lists, paired[j].ahead[k].patch, paired[j].ahead[k].factor, partners, sum);
        StoreTransferList(p, lists.partners, lists.factors, partners, sum);
    }
    std::free(below);
}

// Frees one block's first-pass lists, once every block is finished.
void FreePairedBlock(int block) {
    const int first = block * PAIR_BLOCK_PATCHES;
    const int last = std::min(first + PAIR_BLOCK_PATCHES, num_patches);
    for (int i = first; i < last; i++) {
        std::free(paired[i].ahead);
        std::free(paired[i].given);
        paired[i] = {};
    }
}

}  // namespace

void BuildAllPatchTransfers() {
    if (transfer_table_patches != num_patches)
        PrepareTransferBuild();
    if (!PrepareClusterRows()) {
        RunJobs(num_patches, true, BuildPatchTransfers);
        return;
    }
    RunJobs(num_patches, true, PairPatchTransfers);
    const int blocks = (num_patches + PAIR_BLOCK_PATCHES - 1) / PAIR_BLOCK_PATCHES;
    RunJobs(blocks, false, FinishTransferBlock);
    RunJobs(blocks, false, FreePairedBlock);
}


void RunBounces() {
    for (int i = 0; i < num_patches; i++) {
        const PatchRecord& p = patches[i];
        for (int c = 0; c < 3; c++)
            emit_light[i][c] = p.samplelight[c] * p.area * p.reflectivity[c];
        gathered_light[i] = {0, 0, 0};
    }

    MakeBounceSums();
    for (int b = 0; b < bounce; b++) {
        ChooseShootScale(b);
        bounce_sums_pending = true;
        RunJobs(num_patches, false, ShootPatchLight);
        const float added = CollectBounceLight();
        VerbosePrint("bounce:%i added:%f\n", b, added);
        // The first pass and the last, once when they are the same.
        if (dump && (b == 0 || b == bounce - 1)) {
            char name[64];
            std::snprintf(name, sizeof(name), "bounce%i.txt", b);
            WriteBounceDump(name);
        }
    }
    FreeBounceSums();
}

void ShootPatchLight(int patch) {
    if (!bounce_sums)
        FatalError("ShootPatchLight: patch %i shot outside a bounce pass", patch);
    if (patch < 0 || patch >= num_patches)
        FatalError("ShootPatchLight: patch %i of %i", patch, num_patches);
    if (worker_index >= bounce_workers)
        FatalError("ShootPatchLight: worker %i of %i", worker_index, bounce_workers);
    int64_t* sums = bounce_sums + static_cast<int64_t>(worker_index) * bounce_slice;

    // emit x 2^shift / 131072: a power-of-two scaling, so exact, and each
    // product with a 17-bit share stays exact in a double.
    const Vector& e = emit_light[patch];
    const double er = std::ldexp(static_cast<double>(e.x), bounce_shift - 17);
    const double eg = std::ldexp(static_cast<double>(e.y), bounce_shift - 17);
    const double eb = std::ldexp(static_cast<double>(e.z), bounce_shift - 17);
    const PatchRecord& p = patches[patch];
    const TransferRecord* t = p.transfers;
    for (int k = 0; k < p.numtransfers; k++) {
        const double share = static_cast<double>(t[k].transfer);
        int64_t* s = sums + 3 * static_cast<int64_t>(t[k].patch);
        s[0] += static_cast<int64_t>(er * share);
        s[1] += static_cast<int64_t>(eg * share);
        s[2] += static_cast<int64_t>(eb * share);
    }
}

float CollectBounceLight() {
    FoldBounceSums();
    float added = 0;
    for (int i = 0; i < num_patches; i++) {
        PatchRecord& p = patches[i];
        Vector& g = gathered_light[i];
        Vector& e = emit_light[i];
        if (PatchIsSky(i)) {
            // Sky swallows what reaches it: it neither brightens nor reflects.
            e = {0, 0, 0};
        } else {
            for (int c = 0; c < 3; c++) {
                p.totallight[c] += g[c] / p.area;
                e[c] = g[c] * p.reflectivity[c];
            }
            added += e.x + e.y + e.z;
        }
        g = {0, 0, 0};
    }
    return added;
}

void WriteBounceDump(const char* name) {
    FILE* f = std::fopen(name, "w");
    if (!f)
        FatalError("Couldn't open %s", name);
    for (int i = 0; i < num_patches; i++) {
        const PatchRecord& p = patches[i];
        const Winding* w = p.winding;
        const int points = w ? w->numpoints : 0;
        std::fprintf(f, "%i\n", points);
        for (int k = 0; k < points; k++)
            std::fprintf(f, "%5.2f %5.2f %5.2f %5.3f %5.3f %5.3f\n", w->p[k].x, w->p[k].y, w->p[k].z,
                         p.totallight.x, p.totallight.y, p.totallight.z);
        std::fprintf(f, "\n");
    }
    // A full disk must not pass for a written dump.
    if (std::ferror(f) != 0) {
        std::fclose(f);
        FatalError("Couldn't write %s", name);
    }
    if (std::fclose(f) != 0)
        FatalError("Couldn't write %s", name);
}

void PrepareTransferBuild() {
    TransferTable& t = transfer_table;
    // Members grouped by cluster with a counting sort, which keeps index order
    // within each cluster.
    std::memset(t.first, 0, sizeof(t.first));
    for (int j = 0; j < num_patches; j++) {
        const int c = patches[j].cluster;
        if (c >= 0 && c < TABLE_CLUSTERS)
            t.first[c + 1]++;
    }
    for (int c = 0; c < TABLE_CLUSTERS; c++)
        t.first[c + 1] += t.first[c];
    int32_t* next = transfer_table_cursor;
    std::memcpy(next, t.first, sizeof(int32_t) * TABLE_CLUSTERS);
    for (int j = 0; j < num_patches; j++) {
        const PatchRecord& q = patches[j];
        if (q.cluster >= 0 && q.cluster < TABLE_CLUSTERS)
            t.members[next[q.cluster]++] = j;
        t.patch[j] = {q.origin, q.area, q.normal, 0};
    }
    transfer_table_patches = num_patches;
}

void ReleaseTransferLists() {
    transfer_table_patches = -1;
    for (int i = 0; i < num_patches; i++) {
        std::free(patches[i].transfers);
        patches[i].transfers = nullptr;
        patches[i].numtransfers = 0;
    }
}

void ClampPatchLight() {
    for (int i = 0; i < num_patches; i++)
        for (int c = 0; c < 3; c++)
            if (patches[i].totallight[c] < 0)
                patches[i].totallight[c] = 0;
}
