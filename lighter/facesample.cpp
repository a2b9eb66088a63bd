// lighter/facesample.cpp
#include "lighter/facesample.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/core.h"
#include "common/threads.h"
#include "common/winding.h"
#include "lighter/direct.h"
#include "lighter/lights.h"
#include "lighter/occlusion.h"
#include "lighter/patches.h"
#include "lighter/settings.h"
#include "lighter/smooth.h"
#include "lighter/trace.h"

FaceSamples face_samples[MAX_MAP_FACES];

namespace {

constexpr int32_t SURF_LIGHT = 0x1;
constexpr int32_t SURF_SKY = 0x4;
constexpr int32_t SURF_WARP = 0x8;
constexpr int32_t SURF_NOLIGHTMAP = 0x4000000;
constexpr int32_t CONTENTS_SOLID = 1;

// A sample point that lands in solid or behind a wall is pulled this far
// toward the face middle per try: half a sample step, so it stays within the
// sample's own cell after the first try on each axis.
constexpr float NUDGE_STEP = 8;
constexpr int NUDGE_TRIES = 6;

// Samples whose bounced part is darker than this feed no patch: they would
// only thin out the patch's mean.
constexpr float DEPOSIT_MIN_LIGHT = 3;
// A sample feeds every patch whose bounds, widened by one sample step, hold it,
// so patch borders between samples still get light.
constexpr float DEPOSIT_MARGIN = 16;

const float kPassOffsets[MAX_SAMPLE_PASSES][2] = {
    {0, 0}, {-0.25f, -0.25f}, {0.25f, -0.25f}, {0.25f, 0.25f}, {-0.25f, 0.25f},
};

// One patch of the face being sampled, with its bounds and the light the job
// has deposited on it so far.
struct PatchDeposit {
    PatchRecord* patch;
    Vector mins, maxs;
    Vector light;
    int samples;
};

// Scratch of one worker: the grid of the sample origins and the grid of the
// pass being gathered, the bounced sums, the occlusion of each sample and room
// for the style accumulators, made once and reused by every job of the worker.
struct alignas(64) SampleScratch {
    FaceSampleGrid origins;  // the points of the first pass without offsets
    FaceSampleGrid pass;     // the points of any other pass
    Vector sums[MAX_FACE_SAMPLES];
    float occlusion[MAX_FACE_SAMPLES];
    Vector* styletable[SAMPLE_STYLE_NUMBERS];  // handed to GatherDirectLight
    bool from_pool[SAMPLE_STYLE_NUMBERS];      // styletable entry lies in accumulator_pool
    bool style_used[SAMPLE_STYLE_NUMBERS];     // some light has this style, or the job's first patch
    bool light_styles[SAMPLE_STYLE_NUMBERS];   // some light has this style
    uint64_t light_styles_generation;          // lights_generation they were read at; 0: never
    Vector* accumulator_pool;  // SAMPLE_STYLE_NUMBERS x MAX_FACE_SAMPLES triples
    PatchDeposit* deposits;    // the face's patches; grows to the most any face had
    int deposit_capacity;
};

SampleScratch* sample_scratch_slots[MAX_THREADS];
thread_local SampleScratch* sample_scratch;  // set once per worker, before its first job

// Output storage of the FaceSamples records: per worker a list of large
// blocks filled front to back, so a job allocates only when its block is full.
struct SampleBlock {
    SampleBlock* next;
    size_t used, capacity;  // in Vectors
    Vector* data;
};

// The largest face keeps MAX_SAMPLE_STYLES styles plus its origins.
constexpr size_t SAMPLE_BLOCK_VECTORS =
    static_cast<size_t>(MAX_FACE_SAMPLES) * (MAX_SAMPLE_STYLES + 1);

SampleBlock* sample_blocks[MAX_THREADS];

std::atomic<int> sampling_generation{0};

void* AllocAligned(size_t bytes, const char* what) {
    // aligned_alloc wants a multiple of the alignment.
    const size_t rounded = (bytes + 63) / 64 * 64;
    void* p = std::aligned_alloc(64, rounded);
    if (!p)
        FatalError("out of memory for %s (%zu bytes)", what, rounded);
    return p;
}

int WorkerSlot() {
    const int w = worker_index;
    if (w < 0 || w >= MAX_THREADS)
        FatalError("SampleFaceLight: worker index %i outside 0..%i", w, MAX_THREADS - 1);
    return w;
}

SampleScratch& WorkerSampleScratch() {
    if (!sample_scratch) {
        const int w = WorkerSlot();
        if (!sample_scratch_slots[w]) {
            auto* s = static_cast<SampleScratch*>(AllocAligned(sizeof(SampleScratch), "sample scratch"));
            std::memset(static_cast<void*>(s), 0, sizeof(SampleScratch));
            // Pages of the pool are touched only for styles that lights use.
            s->accumulator_pool = static_cast<Vector*>(AllocAligned(
                sizeof(Vector) * static_cast<size_t>(SAMPLE_STYLE_NUMBERS) * MAX_FACE_SAMPLES,
                "style accumulators"));
            sample_scratch_slots[w] = s;
        }
        sample_scratch = sample_scratch_slots[w];
    }
    return *sample_scratch;
}

Vector* TakeSampleStorage(size_t count) {
    const int w = WorkerSlot();
    SampleBlock* b = sample_blocks[w];
    if (!b || b->capacity - b->used < count) {
        b = static_cast<SampleBlock*>(AllocAligned(sizeof(SampleBlock), "face samples"));
        b->capacity = count > SAMPLE_BLOCK_VECTORS ? count : SAMPLE_BLOCK_VECTORS;
        b->data = static_cast<Vector*>(AllocAligned(sizeof(Vector) * b->capacity, "face samples"));
        b->used = 0;
        b->next = sample_blocks[w];
        sample_blocks[w] = b;
    }
    Vector* p = b->data + b->used;
    b->used += count;
    return p;
}

const LevelTexinfo& FaceTexinfo(int face) {
    const int t = level_faces[face].texinfo;
    if (t < 0 || t >= num_level_texinfo)
        FatalError("face %i has texinfo %i of %i", face, t, num_level_texinfo);
    return level_texinfo[t];
}

// Accumulators start as negative zeros: any light added turns a component into
// +0 or a non-zero value, so a style that received light is told apart from
// one that did not without a per-job allocation.
bool IsNegativeZero(float v) {
    return v == 0 && std::signbit(v);
}

bool AccumulatorWasTouched(const Vector* acc, int n) {
    for (int j = 0; j < n; j++)
        if (!IsNegativeZero(acc[j].x) || !IsNegativeZero(acc[j].y) || !IsNegativeZero(acc[j].z))
            return true;
    return false;
}

// Marks the styles any light can bring, so only those get pool room.
void MarkLightStyles(bool used[SAMPLE_STYLE_NUMBERS]) {
    std::memset(used, 0, SAMPLE_STYLE_NUMBERS);
    used[0] = true;
    for (int c = 0; c < num_light_clusters; c++)
        for (const LightSource* l = ClusterLights[c]; l; l = l->next)
            if (l->style >= 0 && l->style < SAMPLE_STYLE_NUMBERS)
                used[l->style] = true;
}

// The style of a face's emitting patch, held to the style numbers like the
// lights made from it.
int PatchStyle(const PatchRecord* p) {
    return p->style >= 0 && p->style < SAMPLE_STYLE_NUMBERS ? p->style : 0;
}

void SetGridFace(FaceSampleGrid& grid, int face) {
    const LevelFace& f = level_faces[face];
    if (f.planenum >= num_level_planes)
        FatalError("face %i has plane %i of %i", face, f.planenum, num_level_planes);
    const LevelPlane& plane = level_planes[f.planenum];
    grid.facenum = face;
    grid.face = &f;
    if (f.side) {
        grid.facenormal = -plane.normal;
        grid.facedist = -plane.dist;
    } else {
        grid.facenormal = plane.normal;
        grid.facedist = plane.dist;
    }
    grid.modelorg = face_offset[face];
    grid.numsurfpt = 0;
}

float MoveToward(float value, float target) {
    if (value < target) {
        value += NUDGE_STEP;
        return value > target ? target : value;
    }
    if (value > target) {
        value -= NUDGE_STEP;
        return value < target ? target : value;
    }
    return value;
}

// Step 10: a light-emitting face also shows its own emitted light (and the
// _lightmin floor of its entity) in the style of its first patch.
void AddFaceOwnLight(int face, SampleScratch& s, int n) {
    const PatchRecord* first = face_patches[face];
    if (!first || n < 1 || !(FaceTexinfo(face).flags & SURF_LIGHT))
        return;
    const Vector c = first->baselight;
    Vector d;
    NormalizeVector(c, d);
    d = d * first->lightmin;
    const bool add_min = VectorLength(d) > 0;
    Vector* acc = s.styletable[PatchStyle(first)];
    for (int j = 0; j < n; j++) {
        acc[j] = acc[j] + c;
        if (add_min)
            acc[j] = acc[j] + d;
    }
}

bool FeedsPatches(const Vector& light) {
    return !(light.x + light.y + light.z < DEPOSIT_MIN_LIGHT);
}

bool NearPatchBounds(const Vector& point, const Vector& mins, const Vector& maxs) {
    for (int i = 0; i < 3; i++)
        if (point[i] < mins[i] - DEPOSIT_MARGIN || point[i] > maxs[i] + DEPOSIT_MARGIN)
            return false;
    return true;
}

}  // namespace

bool FaceIsSampled(int face) {
    const int32_t flags = FaceTexinfo(face).flags;
    if (flags & (SURF_SKY | SURF_NOLIGHTMAP))
        return false;
    if (!variant_format && (flags & SURF_WARP))
        return false;
    return true;
}

void BuildTextureFrame(FaceSampleGrid& grid) {
    const LevelTexinfo& tx = FaceTexinfo(grid.facenum);
    for (int i = 0; i < 2; i++)
        grid.worldtotex[i] = Vector{tx.vecs[i][0], tx.vecs[i][1], tx.vecs[i][2]};

    Vector texnormal;
    NormalizeVector(CrossProduct(grid.worldtotex[1], grid.worldtotex[0]), texnormal);
    float distscale = DotProduct(texnormal, grid.facenormal);
    if (distscale == 0) {
        VerbosePrint("WARNING: Texture axis perpendicular to face\n");
        distscale = 1;
    }
    if (distscale < 0) {
        distscale = -distscale;
        texnormal = -texnormal;
    }
    distscale = 1 / distscale;

    for (int i = 0; i < 2; i++) {
        const float len2 = DotProduct(grid.worldtotex[i], grid.worldtotex[i]);
        // Would give infinite sample positions.
        if (len2 == 0 || !std::isfinite(len2))
            FatalError("face %i: texinfo %i: texture axis %s has zero length", grid.facenum,
                       grid.face->texinfo, i == 0 ? "s" : "t");
        const float dist = DotProduct(grid.worldtotex[i], grid.facenormal) * distscale;
        // Divided, not multiplied by 1 / len2: for a texture scale such as 0.8
        // the rounded reciprocal would move every sample point a little.
        const Vector in_plane = grid.worldtotex[i] - texnormal * dist;
        grid.textoworld[i] = Vector{in_plane.x / len2, in_plane.y / len2, in_plane.z / len2};
    }

    Vector org = grid.textoworld[0] * -tx.vecs[0][3];
    org = org - grid.textoworld[1] * tx.vecs[1][3];
    const float d = DotProduct(org, grid.facenormal) - grid.facedist - 1;
    org = org - texnormal * (d * distscale);
    grid.texorg = org + grid.modelorg;
}

void MeasureFaceExtents(FaceSampleGrid& grid) {
    const LevelTexinfo& tx = FaceTexinfo(grid.facenum);
    grid.exactmins[0] = grid.exactmins[1] = EMPTY_BOUND;
    grid.exactmaxs[0] = grid.exactmaxs[1] = -EMPTY_BOUND;
    const int numedges = grid.face->numedges;
    for (int k = 0; k < numedges; k++) {
        int first, second;
        FaceEdgeVertices(grid.facenum, k, first, second);
        const Vector& v = level_vertexes[first].point;
        for (int i = 0; i < 2; i++) {
            const float val = v.x * tx.vecs[i][0] + v.y * tx.vecs[i][1] + v.z * tx.vecs[i][2] + tx.vecs[i][3];
            if (val < grid.exactmins[i])
                grid.exactmins[i] = val;
            if (val > grid.exactmaxs[i])
                grid.exactmaxs[i] = val;
        }
    }
    double size[2];
    for (int i = 0; i < 2; i++) {
        const double lo = std::floor(grid.exactmins[i] / LIGHTMAP_STEP);
        const double hi = std::ceil(grid.exactmaxs[i] / LIGHTMAP_STEP);
        // No vertices, or coordinates no int can hold.
        if (!(hi - lo >= 0) || !(std::fabs(lo) < 1e8) || !(std::fabs(hi) < 1e8))
            FatalError("face %i: texture extents %g to %g cannot be mapped", grid.facenum,
                       static_cast<double>(grid.exactmins[i]), static_cast<double>(grid.exactmaxs[i]));
        size[i] = hi - lo;
        grid.texmins[i] = static_cast<int>(lo);
        grid.texsize[i] = static_cast<int>(hi) - grid.texmins[i];
    }
    // A face one step wide passes the area test whatever its length, so the
    // grid's own capacity is checked as well.
    if (size[0] * size[1] > MAX_SURFACE_STEPS || (size[0] + 1) * (size[1] + 1) > MAX_FACE_SAMPLES)
        FatalError("Surface to large to map");
    grid.numsurfpt = (grid.texsize[0] + 1) * (grid.texsize[1] + 1);
}

void PlaceSamplePoints(FaceSampleGrid& grid, float soffset, float toffset) {
    const float mids = (grid.exactmins[0] + grid.exactmaxs[0]) * 0.5f;
    const float midt = (grid.exactmins[1] + grid.exactmaxs[1]) * 0.5f;
    const Vector facemid = grid.texorg + grid.textoworld[0] * mids + grid.textoworld[1] * midt;

    int n = 0;
    for (int i = 0; i <= grid.texsize[1]; i++) {
        for (int j = 0; j <= grid.texsize[0]; j++) {
            float us = LIGHTMAP_STEP * grid.texmins[0] + LIGHTMAP_STEP * (j + soffset);
            float ut = LIGHTMAP_STEP * grid.texmins[1] + LIGHTMAP_STEP * (i + toffset);
            Vector point{};
            for (int k = 0; k < NUDGE_TRIES; k++) {
                point = grid.texorg + grid.textoworld[0] * us + grid.textoworld[1] * ut;
                if (LeafForPoint(point)->contents != CONTENTS_SOLID && !SegmentBlocked(facemid, point))
                    break;
                // t first, then s, so a point in a corner walks in diagonally.
                if (k % 2 == 0)
                    ut = MoveToward(ut, midt);
                else
                    us = MoveToward(us, mids);
            }
            grid.surfpt[n++] = point;
        }
    }
}

void DepositSampleLight(const Vector& point, const Vector& light, int face) {
    if (bounce <= 0 || !FeedsPatches(light))
        return;
    for (PatchRecord* p = face_patches[face]; p; p = p->next) {
        Vector mins, maxs;
        WindingExtents(p->winding, mins, maxs);
        if (!NearPatchBounds(point, mins, maxs))
            continue;
        p->samples++;
        p->samplelight = p->samplelight + light;
    }
}

namespace {

// The face's patches into the worker's deposit list. The sums are kept there
// for the whole job and written back once: patch records of neighbouring
// faces share cache lines, and those faces are being sampled on other cores.
int GatherPatchDeposits(SampleScratch& s, int face) {
    int count = 0;
    for (PatchRecord* p = face_patches[face]; p; p = p->next) {
        if (count == s.deposit_capacity) {
            const int grown = s.deposit_capacity < 64 ? 64 : s.deposit_capacity * 2;
            auto* d = static_cast<PatchDeposit*>(std::realloc(s.deposits, sizeof(PatchDeposit) * grown));
            if (!d)
                FatalError("out of memory for the patches of face %i", face);
            s.deposits = d;
            s.deposit_capacity = grown;
        }
        PatchDeposit& d = s.deposits[count++];
        d.patch = p;
        WindingExtents(p->winding, d.mins, d.maxs);
        d.light = p->samplelight;
        d.samples = p->samples;
    }
    return count;
}

// DepositSampleLight on the deposit list.
void DepositOnList(const Vector& point, const Vector& light, PatchDeposit* deposits, int count) {
    if (!FeedsPatches(light))
        return;
    for (int k = 0; k < count; k++) {
        PatchDeposit& d = deposits[k];
        if (!NearPatchBounds(point, d.mins, d.maxs))
            continue;
        d.samples++;
        d.light = d.light + light;
    }
}

// The offset of supersample a of count along one axis, in sample steps: the
// centres of count equal strips across the luxel.
float SupersampleOffset(int a, int count) {
    return (a + 0.5f) / static_cast<float>(count) - 0.5f;
}

// The direct light of every sample of the face into the style accumulators
// and bounced sums: each pass of -extra, and within each the -samples x
// -samples points over the luxel, with an even weight. The passes are gathered
// one after another, each sample's light added in pass order.
void GatherFaceLight(int face, SampleScratch& s) {
    const FaceSampleGrid& grid0 = s.origins;
    const int n = grid0.numsurfpt;
    const int size = n * static_cast<int>(sizeof(Vector));
    const int passes = extra ? MAX_SAMPLE_PASSES : 1;
    const int side = samples < 1 ? 1 : samples > MAX_SUPERSAMPLES ? MAX_SUPERSAMPLES : samples;
    const float weight = 1.0f / static_cast<float>(passes * side * side);
    const bool occluded = OcclusionActive();
    if (occluded)
        for (int j = 0; j < n; j++)
            s.occlusion[j] = 0;
    // The frame and extents are the face's own: made once, the points of each
    // offset placed in them.
    FaceSampleGrid& g = s.pass;
    if (passes > 1 || side != 1) {
        SetGridFace(g, face);
        BuildTextureFrame(g);
        MeasureFaceExtents(g);
    }
    int pass_number = 0;
    for (int p = 0; p < passes; p++) {
        for (int a = 0; a < side * side; a++, pass_number++) {
            const FaceSampleGrid* grid = &grid0;
            if (p != 0 || side != 1) {
                float so = kPassOffsets[p][0], to = kPassOffsets[p][1];
                if (side != 1) {
                    so += SupersampleOffset(a % side, side);
                    to += SupersampleOffset(a / side, side);
                }
                PlaceSamplePoints(g, so, to);
                grid = &g;
            }
            for (int j = 0; j < n; j++) {
                const Vector& point = grid->surfpt[j];
                const Vector normal = SmoothNormalAt(face, point, grid0.facenormal);
                if (!occluded) {
                    GatherDirectLight(point, normal, s.styletable, s.sums, j, size, weight);
                    continue;
                }
                const float f = OcclusionAt(point, grid0.facenormal, OcclusionSeed(face, j, pass_number));
                s.occlusion[j] += f * weight;
                GatherDirectLight(point, normal, s.styletable, s.sums, j, size, weight, f);
            }
        }
    }
}

}  // namespace

void SampleFaceLight(int face) {
    sampling_generation.fetch_add(1, std::memory_order_relaxed);
    FaceSamples& out = face_samples[face];
    out = {};
    if (!FaceIsSampled(face))
        return;

    SampleScratch& s = WorkerSampleScratch();
    FaceSampleGrid& grid0 = s.origins;
    SetGridFace(grid0, face);
    BuildTextureFrame(grid0);
    MeasureFaceExtents(grid0);
    PlaceSamplePoints(grid0, kPassOffsets[0][0], kPassOffsets[0][1]);
    const int n = grid0.numsurfpt;

    // Room for every style some light has, and for the first patch's style.
    const PatchRecord* first = face_patches[face];
    // The light lists are long and the same for every face of a run: walk them
    // once per worker, not once per face.
    if (s.light_styles_generation != lights_generation) {
        MarkLightStyles(s.light_styles);
        s.light_styles_generation = lights_generation;
    }
    std::memcpy(s.style_used, s.light_styles, sizeof s.style_used);
    if (first)
        s.style_used[PatchStyle(first)] = true;
    Vector* pool = s.accumulator_pool;
    for (int st = 0; st < SAMPLE_STYLE_NUMBERS; st++) {
        s.styletable[st] = nullptr;
        s.from_pool[st] = false;
        if (!s.style_used[st])
            continue;
        s.styletable[st] = pool;
        s.from_pool[st] = true;
        for (int j = 0; j < n; j++)
            pool[j] = Vector{-0.0f, -0.0f, -0.0f};
        pool += n;
    }
    for (int j = 0; j < n; j++)
        s.sums[j] = Vector{0, 0, 0};

    const int deposits = bounce > 0 ? GatherPatchDeposits(s, face) : 0;
    GatherFaceLight(face, s);
    for (int j = 0; j < n; j++)
        DepositOnList(grid0.surfpt[j], s.sums[j], s.deposits, deposits);
    for (int k = 0; k < deposits; k++) {
        s.deposits[k].patch->samplelight = s.deposits[k].light;
        s.deposits[k].patch->samples = s.deposits[k].samples;
    }

    // A true division: the product with a rounded reciprocal can differ in
    // the last bit, and the mean feeds every bounce.
    for (PatchRecord* p = face_patches[face]; p; p = p->next) {
        if (p->samples != 0) {
            const float n = static_cast<float>(p->samples);
            p->samplelight = Vector{p->samplelight.x / n, p->samplelight.y / n, p->samplelight.z / n};
        }
    }

    // Which styles were made: style 0 and the first patch's always; the others
    // when some light reached them (or when the gathering made them itself).
    bool made[SAMPLE_STYLE_NUMBERS];
    for (int st = 0; st < SAMPLE_STYLE_NUMBERS; st++) {
        made[st] = s.styletable[st] && (!s.from_pool[st] || AccumulatorWasTouched(s.styletable[st], n));
    }
    made[0] = true;
    if (first)
        made[PatchStyle(first)] = true;

    AddFaceOwnLight(face, s, n);

    int kept = 0;
    for (int st = 0; st < SAMPLE_STYLE_NUMBERS; st++)
        if (made[st] && kept < MAX_SAMPLE_STYLES)
            kept++;
    const bool occluded = OcclusionActive();
    // The occlusion factors ride in the same block, three to a Vector.
    const size_t occlusion_vectors = occluded ? (static_cast<size_t>(n) + 2) / 3 : 0;
    Vector* storage = TakeSampleStorage(static_cast<size_t>(n) * (kept + 1) + occlusion_vectors);
    if (occluded) {
        out.occlusion = reinterpret_cast<float*>(storage + static_cast<size_t>(n) * (kept + 1));
        for (int j = 0; j < n; j++)
            out.occlusion[j] = s.occlusion[j] > 1 ? 1 : s.occlusion[j];
    }
    out.numsamples = n;
    out.origins = storage;
    std::memcpy(storage, grid0.surfpt, sizeof(Vector) * n);
    storage += n;
    for (int st = 0; st < SAMPLE_STYLE_NUMBERS; st++) {
        if (!made[st])
            continue;
        Vector* acc = s.styletable[st];
        if (out.numstyles < MAX_SAMPLE_STYLES) {
            out.stylenums[out.numstyles] = st;
            out.samples[out.numstyles] = storage;
            // Adding +0 turns the negative zeros of unlit samples into plain zeros.
            for (int j = 0; j < n; j++)
                storage[j] = Vector{acc[j].x + 0.0f, acc[j].y + 0.0f, acc[j].z + 0.0f};
            storage += n;
            out.numstyles++;
        }
        if (!s.from_pool[st])
            std::free(acc);
        s.styletable[st] = nullptr;
    }
}

void ReleaseFaceSamples() {
    for (int f = 0; f < MAX_MAP_FACES; f++)
        face_samples[f] = {};
    for (SampleBlock*& head : sample_blocks) {
        while (head) {
            SampleBlock* next = head->next;
            std::free(head->data);
            std::free(head);
            head = next;
        }
    }
    sampling_generation.fetch_add(1, std::memory_order_relaxed);
}

int FaceSamplingGeneration() {
    return sampling_generation.load(std::memory_order_relaxed);
}
