// The lighter's hot paths side by side with their plain forms, in one run on
// one level: the line test against a plain recursive line test, the transfer
// build against a plain transfer build, and the bounces. Every answer of the
// line test and every transfer list is checked against its plain form first;
// the run stops at the first difference.
//
// Without a level it runs on a generated hall with a grid of solid pillars
// written straight into the level tables. The largest generated level is made
// with the bench and tool programs (nearvis lets each cluster see its own room,
// as bench/run_table.sh does); its patches are the ones glowbake makes:
//
//   mkdir -p game/base/maps && genmap large game/base/maps/large.map game/base/
//   (cd game/base/maps && hewmap large.map && nearvis large.bsp)
//   HEWMAP_BENCH_LEVEL=game/base/maps/large.bsp lighter_bench
//
// With --compare it runs 2 M of the transfer build's own segments through the
// plain line test, SegmentBlocked and, when Embree 3 was found at build time,
// Embree's rtcOccluded1, rtcOccluded8 and 256-ray stream over the level's
// faces as triangles, on one core and on all, and stops.
#include <benchmark/benchmark.h>
#if HEWMAP_HAVE_EMBREE
#include <embree3/rtcore.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "common/pak.h"
#include "common/threads.h"
#include "lighter/driver.h"
#include "lighter/patches.h"
#include "lighter/reflectivity.h"
#include "lighter/settings.h"
#include "lighter/smooth.h"
#include "lighter/trace.h"
#include "lighter/transfers.h"

namespace {


// Hall 2560 x 2560 x 256 with 8 x 8 pillars of 128 x 128 x 192 on a 320 pitch;
// 32-unit patches give about 21500 of them, tens of thousands as in a real level.
constexpr float HALL_SIZE = 2560;
constexpr float HALL_HEIGHT = 256;
constexpr int PILLARS = 8;
constexpr float PILLAR_PITCH = 320;
constexpr float PILLAR_SIZE = 128;
constexpr float PILLAR_HEIGHT = 192;
constexpr float PATCH_SIZE = 32;

struct Box {
    Vector mins, maxs;
};

std::vector<Box> pillars;
int open_leaf = 0;
int solid_leaf = 0;

int AddPlane(int axis, float dist) {
    const int n = num_level_planes++;
    level_planes[n] = {};
    level_planes[n].normal[axis] = 1;
    level_planes[n].dist = dist;
    level_planes[n].type = axis;
    return n;
}

int AddLeaf(int32_t contents, int cluster) {
    const int n = num_level_leafs++;
    level_leafs[n] = {};
    level_leafs[n].contents = contents;
    level_leafs[n].cluster = static_cast<int16_t>(cluster);
    level_leafs[n].variant = -1;
    return n;
}

int ReserveNode(int axis, float dist) {
    const int n = num_level_nodes++;
    level_nodes[n] = {};
    level_nodes[n].planenum = AddPlane(axis, dist);
    return n;
}

bool Overlaps(const Box& b, const Vector& mins, const Vector& maxs) {
    for (int a = 0; a < 3; a++)
        if (b.mins[a] >= maxs[a] || b.maxs[a] <= mins[a])
            return false;
    return true;
}

bool Contains(const Box& b, const Vector& mins, const Vector& maxs) {
    for (int a = 0; a < 3; a++)
        if (mins[a] < b.mins[a] || maxs[a] > b.maxs[a])
            return false;
    return true;
}

// A k-d tree over the pillars: each node splits on the pillar side nearest the
// middle of the region's longest axis, so the tree stays shallow. Returns a
// child reference.
int BuildRegion(Vector mins, Vector maxs, const std::vector<int>& candidates) {
    std::vector<int> inside;
    for (int b : candidates) {
        if (!Overlaps(pillars[b], mins, maxs))
            continue;
        if (Contains(pillars[b], mins, maxs))
            return -1 - solid_leaf;
        inside.push_back(b);
    }
    if (inside.empty())
        return -1 - open_leaf;

    int best_axis = -1;
    float best_dist = 0;
    float best_score = 0;
    for (int b : inside) {
        for (int a = 0; a < 3; a++) {
            for (float d : {pillars[b].mins[a], pillars[b].maxs[a]}) {
                if (d <= mins[a] || d >= maxs[a])
                    continue;
                const float extent = maxs[a] - mins[a];
                const float score = extent - 2 * std::fabs(d - 0.5f * (mins[a] + maxs[a]));
                if (best_axis == -1 || score > best_score) {
                    best_axis = a;
                    best_dist = d;
                    best_score = score;
                }
            }
        }
    }
    const int node = ReserveNode(best_axis, best_dist);
    Vector front_mins = mins;
    Vector back_maxs = maxs;
    front_mins[best_axis] = best_dist;
    back_maxs[best_axis] = best_dist;
    const int front = BuildRegion(front_mins, maxs, inside);
    const int back = BuildRegion(mins, back_maxs, inside);
    level_nodes[node].children[0] = front;
    level_nodes[node].children[1] = back;
    return node;
}

void SetSingleClusterVisibility() {
    // One cluster that sees itself: count, PVS and PHS offsets, one row byte.
    const int32_t header[3] = {1, 12, 12};
    std::memcpy(level_visibility, header, sizeof(header));
    level_visibility[12] = 0x01;
    level_visibility_size = 13;
}

void BuildHallLevel() {
    ResetLevelTables();
    pillars.clear();
    for (int i = 0; i < PILLARS; i++) {
        for (int j = 0; j < PILLARS; j++) {
            const float x = (PILLAR_PITCH - PILLAR_SIZE) * 0.5f + i * PILLAR_PITCH;
            const float y = (PILLAR_PITCH - PILLAR_SIZE) * 0.5f + j * PILLAR_PITCH;
            pillars.push_back({{x, y, 0}, {x + PILLAR_SIZE, y + PILLAR_SIZE, PILLAR_HEIGHT}});
        }
    }
    open_leaf = AddLeaf(0, 0);
    solid_leaf = AddLeaf(1, -1);

    // The six walls first, so node 0 is the root and outside is solid.
    const float hall_max[3] = {HALL_SIZE, HALL_SIZE, HALL_HEIGHT};
    int previous = -1;
    int previous_side = 0;
    for (int a = 0; a < 3; a++) {
        for (int high = 0; high < 2; high++) {
            const int node = ReserveNode(a, high ? hall_max[a] : 0);
            // The inside lies in front of the low wall and behind the high one.
            const int inside_side = high ? 1 : 0;
            level_nodes[node].children[inside_side ^ 1] = -1 - solid_leaf;
            if (previous >= 0)
                level_nodes[previous].children[previous_side] = node;
            previous = node;
            previous_side = inside_side;
        }
    }
    std::vector<int> all(pillars.size());
    for (size_t b = 0; b < pillars.size(); b++)
        all[b] = static_cast<int>(b);
    level_nodes[previous].children[previous_side] =
        BuildRegion({0, 0, 0}, {HALL_SIZE, HALL_SIZE, HALL_HEIGHT}, all);

    SetSingleClusterVisibility();
    BuildTraceTree();
}

bool InsidePillar(const Vector& p) {
    for (const Box& b : pillars)
        if (p.x > b.mins.x && p.x < b.maxs.x && p.y > b.mins.y && p.y < b.maxs.y && p.z > b.mins.z &&
            p.z < b.maxs.z)
            return true;
    return false;
}

// Cuts one axial rectangle into PATCH_SIZE cells facing along normal_sign on
// the axis; cells buried in a pillar are left out.
void AddRectanglePatches(int axis, float at, float normal_sign, Vector mins, Vector maxs,
                         std::mt19937& random) {
    const int u = (axis + 1) % 3;
    const int v = (axis + 2) % 3;
    std::uniform_real_distribution<float> light(0, 200);
    for (float a = mins[u]; a < maxs[u]; a += PATCH_SIZE) {
        for (float b = mins[v]; b < maxs[v]; b += PATCH_SIZE) {
            Vector centre{0, 0, 0};
            centre[axis] = at;
            centre[u] = a + PATCH_SIZE * 0.5f;
            centre[v] = b + PATCH_SIZE * 0.5f;
            Vector probe = centre;
            probe[axis] += normal_sign;
            if (InsidePillar(probe))
                continue;
            if (num_patches == MAX_PATCHES)
                return;
            PatchRecord& p = patches[num_patches++];
            p = {};
            p.normal[axis] = normal_sign;
            p.origin = probe;
            p.area = PATCH_SIZE * PATCH_SIZE;
            p.reflectivity = {0.5f, 0.45f, 0.4f};
            const float s = light(random);
            p.samplelight = {s, s, s};
            p.cluster = LeafForPoint(p.origin)->cluster;
            p.face = 0;
        }
    }
}

void BuildHallPatches() {
    level_texinfo[0] = {};
    level_texinfo[0].nexttexinfo = -1;
    num_level_texinfo = 1;
    level_faces[0] = {};
    num_level_faces = 1;
    num_patches = 0;
    std::mt19937 random(7);

    const Vector hall_max{HALL_SIZE, HALL_SIZE, HALL_HEIGHT};
    for (int a = 0; a < 3; a++) {
        AddRectanglePatches(a, 0, 1, {0, 0, 0}, hall_max, random);
        AddRectanglePatches(a, hall_max[a], -1, {0, 0, 0}, hall_max, random);
    }
    for (const Box& b : pillars) {
        for (int a = 0; a < 3; a++) {
            AddRectanglePatches(a, b.maxs[a], 1, b.mins, b.maxs, random);
            if (a < 2)
                AddRectanglePatches(a, b.mins[a], -1, b.mins, b.maxs, random);
        }
    }
}


// ---- A compiled level ------------------------------------------------------------

void EndWithSeparator(char* path, int size) {
    const int length = static_cast<int>(std::strlen(path));
    if (length == 0 || (path[length - 1] != '\\' && path[length - 1] != '/'))
        AppendBounded(path, size, "/");
}

// Loads the level and makes its patches as glowbake's lighting run does.
void LoadLevelPatches(const char* level) {
    AmbientLevel[0] = AmbientLevel[1] = AmbientLevel[2] = 0;
    gamedir[0] = 0;
    CopyBounded(moddir, sizeof(moddir), "_");
    AdjustSettings();
    const char* env = std::getenv("GAMEDIR");
    if (env)
        CopyBounded(gamedir, sizeof(gamedir), env);
    if (!gamedir[0])
        SetQdirFromPath(level);
    EndWithSeparator(gamedir, sizeof(gamedir));
    EndWithSeparator(moddir, sizeof(moddir));
    LoadBSPFile(level);
    ParseAllEntities();
    ComputeTextureReflectivity();
    BuildFlippedPlanes();
    BuildTraceTree();
    if (!nocurve)
        BuildVertexNormals();
    BuildPatches();
    SplitAllPatches();
}

// ---- The plain forms -------------------------------------------------------------

// The line test as plainly as it can be written: recursive, a branch per
// decision, the near half first.
int PlainSegmentBlockedOn(uint32_t ref, const Vector& start, const Vector& end) {
    if (ref & TRACE_LEAF)
        return static_cast<int>(ref & ~TRACE_LEAF);
    const TraceNode& node = trace_nodes[ref];
    float ds, de;
    if (node.type >= 0 && node.type < 3) {
        ds = start[node.type] - node.dist;
        de = end[node.type] - node.dist;
    } else {
        ds = DotProduct(node.normal, start) - node.dist;
        de = DotProduct(node.normal, end) - node.dist;
    }
    if (ds >= -0.1 && de >= -0.1)
        return PlainSegmentBlockedOn(node.children[0], start, end);
    if (ds < 0.1 && de < 0.1)
        return PlainSegmentBlockedOn(node.children[1], start, end);
    const float f = ds / (ds - de);
    Vector mid;
    for (int a = 0; a < 3; a++)
        mid[a] = start[a] + f * (end[a] - start[a]);
    const int near_side = ds >= 0 ? 0 : 1;
    const int r = PlainSegmentBlockedOn(node.children[near_side], start, mid);
    if (r)
        return r;
    return PlainSegmentBlockedOn(node.children[near_side ^ 1], mid, end);
}

int PlainSegmentBlocked(const Vector& start, const Vector& end) {
    return PlainSegmentBlockedOn(0, start, end);
}

// Pairs that reached each stage of the plain transfer build, per worker, so
// the report can say what a pair costs.
struct alignas(64) PairCounts {
    int64_t visible, line_tests;
};
PairCounts pair_counts[MAX_THREADS];

struct alignas(64) PlainScratch {
    int32_t partners[MAX_PATCHES];
    float factors[MAX_PATCHES];
    uint8_t row[MAX_VIS_ROW_BYTES];
};
PlainScratch plain_scratch[MAX_THREADS];

// The transfer job written straight from its rules, one pair at a time, with
// the plain line test. Its lists must equal BuildPatchTransfers' lists.
void PlainBuildPatchTransfers(int patch) {
    PatchRecord& p = patches[patch];
    std::free(p.transfers);
    p.transfers = nullptr;
    p.numtransfers = 0;
    PlainScratch& scratch = plain_scratch[worker_index];
    PairCounts& counts = pair_counts[worker_index];
    if (!PointVisibility(p.origin, scratch.row))
        return;
    int cluster_limit = level_visibility_size == 0 ? (num_level_leafs + 7) / 8 * 8 : VisClusterCount();
    if (cluster_limit > MAX_VIS_ROW_BYTES * 8)
        cluster_limit = MAX_VIS_ROW_BYTES * 8;

    int count = 0;
    float total = 0;
    for (int j = 0; j < num_patches; j++) {
        if (j == patch)
            continue;
        const PatchRecord& q = patches[j];
        if (!nopvs) {
            if (q.cluster < 0 || q.cluster >= cluster_limit)
                continue;
            if (!(scratch.row[q.cluster >> 3] & (1 << (q.cluster & 7))))
                continue;
        }
        counts.visible++;
        const Vector d = q.origin - p.origin;
        const float dist = VectorLength(d);
        if (dist == 0)
            continue;
        const Vector dir{d.x / dist, d.y / dist, d.z / dist};
        const float front_i = DotProduct(dir, p.normal);
        const float front_j = DotProduct(dir, q.normal);
        if (!(front_i > 0 && front_j < 0))
            continue;
        const float c = -front_i * front_j;
        const float f = c * q.area / (dist * dist);
        if (f < radmin)
            continue;
        counts.line_tests++;
        if (PlainSegmentBlocked(p.origin, q.origin))
            continue;
        if (f > 0) {
            scratch.partners[count] = j;
            scratch.factors[count] = f;
            count++;
            total += f;
        }
    }
    if (count == 0)
        return;
    TransferRecord* list =
        static_cast<TransferRecord*>(std::malloc(static_cast<size_t>(count) * sizeof(TransferRecord)));
    if (!list)
        FatalError("Memory allocation failure");
    for (int k = 0; k < count; k++) {
        list[k].patch = scratch.partners[k];
        const float share = scratch.factors[k] / total * TRANSFER_SCALE;
        list[k].transfer = share >= TRANSFER_SCALE ? static_cast<uint32_t>(TRANSFER_SCALE)
                           : share > 0             ? static_cast<uint32_t>(share)
                                                   : 0u;
    }
    p.transfers = list;
    p.numtransfers = count;
    total_transfers.fetch_add(count);
}

// ---- The line test -----------------------------------------------------------

struct Segment {
    Vector start, end;
};

constexpr int SEGMENTS = 1 << 16;
std::vector<Segment> segments;

// Segments start in open space, as the lighter's own segments do, anywhere in
// the given bounds.
void MakeSegments(const Vector& mins, const Vector& maxs) {
    std::mt19937 random(1);
    std::uniform_real_distribution<float> spread[3] = {
        std::uniform_real_distribution<float>(mins.x, maxs.x),
        std::uniform_real_distribution<float>(mins.y, maxs.y),
        std::uniform_real_distribution<float>(mins.z, maxs.z)};
    std::uniform_real_distribution<float> length(64, 1024);
    std::normal_distribution<float> axis(0, 1);
    segments.resize(SEGMENTS);
    for (Segment& s : segments) {
        // A level with hardly any open space would loop for ever.
        for (int tries = 0; tries < 1000; tries++) {
            s.start = {spread[0](random), spread[1](random), spread[2](random)};
            if (!(LeafForPoint(s.start)->contents & 1))
                break;
        }
        Vector dir{0, 0, 0};
        while (VectorLength(dir) < 0.01f)
            dir = {axis(random), axis(random), axis(random)};
        NormalizeVector(dir, dir);
        s.end = s.start + dir * length(random);
    }
}

// Both line tests must give the same answer on every benchmark segment, in
// both directions.
void CheckLineTestsAgree() {
    int64_t blocked = 0;
    for (size_t k = 0; k < segments.size(); k++) {
        const Segment& s = segments[k];
        for (int reverse = 0; reverse < 2; reverse++) {
            const Vector& a = reverse ? s.end : s.start;
            const Vector& b = reverse ? s.start : s.end;
            const int plain = PlainSegmentBlocked(a, b);
            const int fast = SegmentBlocked(a, b);
            if (plain != fast) {
                std::printf("line tests differ on segment %zu%s: plain %i, SegmentBlocked %i\n", k,
                            reverse ? " reversed" : "", plain, fast);
                std::exit(1);
            }
            blocked += plain;
        }
    }
    std::printf("line tests agree on %zu segments both ways, %.1f%% blocked\n", segments.size(),
                100.0 * static_cast<double>(blocked) / (2.0 * static_cast<double>(segments.size())));
}

// Queries per second per thread, by line test and thread count, for the table
// printed at the end.
double line_test_rate[2][2];  // [plain, fast][one thread, all]

template <int (*Test)(const Vector&, const Vector&), int Kind>
void BM_LineTest(benchmark::State& state) {
    size_t k = static_cast<size_t>(state.thread_index()) * 7919;
    int64_t blocked = 0;
    // The clock starts at the first query: the threads start one by one.
    auto start = std::chrono::steady_clock::now();
    bool first = true;
    for (auto _ : state) {
        if (first) {
            start = std::chrono::steady_clock::now();
            first = false;
        }
        const Segment& s = segments[k++ & (SEGMENTS - 1)];
        blocked += Test(s.start, s.end);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(blocked);
    state.counters["queries_per_core"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreadsRate);
    if (state.thread_index() == 0)
        line_test_rate[Kind][state.threads() > 1 ? 1 : 0] = static_cast<double>(state.iterations()) / seconds;
}

// ---- Against a general ray kernel ------------------------------------------------

// The segments the transfer build tests, from patch origin to patch origin, for
// every pair in a row that faces each other: every fifth patch's segments first,
// all of one patch's together, as the lighter issues them.
constexpr size_t LIGHTER_SEGMENTS = 2000000;
std::vector<Segment> lighter_segments;

void MakeLighterSegments() {
    lighter_segments.clear();
    lighter_segments.reserve(LIGHTER_SEGMENTS);
    constexpr int STRIDE = 5;
    static uint8_t row[MAX_VIS_ROW_BYTES];
    const int limit = level_visibility_size == 0 ? (num_level_leafs + 7) / 8 * 8 : VisClusterCount();
    for (int offset = 0; offset < STRIDE; offset++) {
        for (int i = offset; i < num_patches; i += STRIDE) {
            const PatchRecord& p = patches[i];
            if (!PointVisibility(p.origin, row))
                continue;
            for (int j = 0; j < num_patches; j++) {
                const PatchRecord& q = patches[j];
                if (j == i || q.cluster < 0 || q.cluster >= limit || !(row[q.cluster >> 3] & (1 << (q.cluster & 7))))
                    continue;
                const Vector d = q.origin - p.origin;
                if (!(DotProduct(d, p.normal) > 0 && DotProduct(d, q.normal) < 0))
                    continue;
                lighter_segments.push_back({p.origin, q.origin});
                if (lighter_segments.size() == LIGHTER_SEGMENTS)
                    return;
            }
        }
    }
}

#if HEWMAP_HAVE_EMBREE

RTCDevice embree_device = nullptr;
RTCScene embree_scene = nullptr;
size_t embree_triangles = 0;

// The world model's faces as triangle fans. Warped and translucent surfaces
// are left out: the line test lets light through them too.
void BuildEmbreeScene() {
    embree_device = rtcNewDevice(nullptr);
    embree_scene = rtcNewScene(embree_device);
    rtcSetSceneBuildQuality(embree_scene, RTC_BUILD_QUALITY_HIGH);
    std::vector<float> points;
    std::vector<unsigned> corners;
    const LevelModel& world = level_models[0];
    for (int f = world.firstface; f < world.firstface + world.numfaces; f++) {
        const LevelFace& face = level_faces[f];
        if (level_texinfo[face.texinfo].flags & (0x8 | 0x10 | 0x20))
            continue;
        const unsigned first = static_cast<unsigned>(points.size() / 3);
        for (int e = 0; e < face.numedges; e++) {
            const int se = level_surfedges[face.firstedge + e];
            const int v = se >= 0 ? level_edges[se].v[0] : level_edges[-se].v[1];
            const Vector& pt = level_vertexes[v].point;
            points.insert(points.end(), {pt.x, pt.y, pt.z});
        }
        for (int k = 2; k < face.numedges; k++)
            corners.insert(corners.end(), {first, first + k - 1, first + k});
    }
    embree_triangles = corners.size() / 3;
    RTCGeometry geometry = rtcNewGeometry(embree_device, RTC_GEOMETRY_TYPE_TRIANGLE);
    float* vb = static_cast<float*>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                            3 * sizeof(float), points.size() / 3));
    std::memcpy(vb, points.data(), points.size() * sizeof(float));
    unsigned* ib = static_cast<unsigned*>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0,
                                                                  RTC_FORMAT_UINT3, 3 * sizeof(unsigned),
                                                                  embree_triangles));
    std::memcpy(ib, corners.data(), corners.size() * sizeof(unsigned));
    rtcCommitGeometry(geometry);
    rtcAttachGeometry(embree_scene, geometry);
    rtcReleaseGeometry(geometry);
    rtcCommitScene(embree_scene);
}

void SetRay(RTCRay& ray, const Segment& s) {
    ray.org_x = s.start.x;
    ray.org_y = s.start.y;
    ray.org_z = s.start.z;
    ray.dir_x = s.end.x - s.start.x;
    ray.dir_y = s.end.y - s.start.y;
    ray.dir_z = s.end.z - s.start.z;
    ray.tnear = 0;
    ray.tfar = 1;
    ray.time = 0;
    ray.mask = 0xFFFFFFFFu;
    ray.id = 0;
    ray.flags = 0;
}

// Each answers segments [first, last) into answers.
void EmbreeOne(size_t first, size_t last, uint8_t* answers) {
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    for (size_t k = first; k < last; k++) {
        RTCRay ray;
        SetRay(ray, lighter_segments[k]);
        rtcOccluded1(embree_scene, &context, &ray);
        answers[k] = ray.tfar < 0;
    }
}

void EmbreeEight(size_t first, size_t last, uint8_t* answers) {
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    for (size_t k = first; k < last; k += 8) {
        alignas(32) RTCRay8 rays;
        alignas(32) int valid[8];
        for (int l = 0; l < 8; l++) {
            const size_t n = k + l;
            valid[l] = n < last ? -1 : 0;
            const Segment& s = lighter_segments[n < last ? n : k];
            rays.org_x[l] = s.start.x;
            rays.org_y[l] = s.start.y;
            rays.org_z[l] = s.start.z;
            rays.dir_x[l] = s.end.x - s.start.x;
            rays.dir_y[l] = s.end.y - s.start.y;
            rays.dir_z[l] = s.end.z - s.start.z;
            rays.tnear[l] = 0;
            rays.tfar[l] = 1;
            rays.time[l] = 0;
            rays.mask[l] = 0xFFFFFFFFu;
            rays.id[l] = 0;
            rays.flags[l] = 0;
        }
        rtcOccluded8(valid, embree_scene, &context, &rays);
        for (int l = 0; l < 8 && k + l < last; l++)
            answers[k + l] = rays.tfar[l] < 0;
    }
}

void EmbreeStream(size_t first, size_t last, uint8_t* answers) {
    constexpr size_t STREAM = 256;
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    context.flags = RTC_INTERSECT_CONTEXT_FLAG_INCOHERENT;
    RTCRay rays[STREAM];
    for (size_t k = first; k < last; k += STREAM) {
        const size_t count = std::min(STREAM, last - k);
        for (size_t l = 0; l < count; l++)
            SetRay(rays[l], lighter_segments[k + l]);
        rtcOccluded1M(embree_scene, &context, rays, static_cast<unsigned>(count), sizeof(RTCRay));
        for (size_t l = 0; l < count; l++)
            answers[k + l] = rays[l].tfar < 0;
    }
}

#endif

template <int (*Test)(const Vector&, const Vector&)>
void OursOver(size_t first, size_t last, uint8_t* answers) {
    for (size_t k = first; k < last; k++)
        answers[k] = static_cast<uint8_t>(Test(lighter_segments[k].start, lighter_segments[k].end));
}

// SegmentsBlocked as a caller gives it segments: one patch's at a time, in
// its own arrays.
void PacketsOver(size_t first, size_t last, uint8_t* answers) {
    constexpr size_t BATCH = 64;
    Vector starts[BATCH], ends[BATCH];
    for (size_t k = first; k < last; k += BATCH) {
        const size_t count = std::min(BATCH, last - k);
        for (size_t l = 0; l < count; l++) {
            starts[l] = lighter_segments[k + l].start;
            ends[l] = lighter_segments[k + l].end;
        }
        SegmentsBlocked(static_cast<int>(count), starts, ends, answers + k);
    }
}

// Seconds for the segments split into threads contiguous slices, the best of
// three rounds.
double TimeOver(void (*answer)(size_t, size_t, uint8_t*), int threads, uint8_t* answers) {
    double best = 0;
    const size_t n = lighter_segments.size();
    for (int round = 0; round < 3; round++) {
        const auto start = std::chrono::steady_clock::now();
        if (threads == 1) {
            answer(0, n, answers);
        } else {
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; t++) {
                // Slices of whole packs of 8, so the 8-wide form packs as on one thread.
                const size_t first = n * t / threads / 8 * 8;
                const size_t last = t + 1 == threads ? n : n * (t + 1) / threads / 8 * 8;
                pool.emplace_back(answer, first, last, answers);
            }
            for (std::thread& th : pool)
                th.join();
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (round == 0 || s < best)
            best = s;
    }
    return best;
}

// The lighter's segments through the plain line test (the answer key),
// SegmentBlocked and Embree's occlusion queries over the level's faces, on
// one core and on all: rates, ratios and disagreements with the key.
void CompareWithEmbree(int cores) {
    MakeLighterSegments();
    const size_t n = lighter_segments.size();
    if (n == 0) {
        std::printf("no lighter segments to compare\n");
        return;
    }
    std::vector<uint8_t> key(n), answers(n);
    struct Form {
        const char* name;
        void (*answer)(size_t, size_t, uint8_t*);
    };
    std::vector<Form> forms = {{"SegmentsBlocked, packets", PacketsOver},
                               {"SegmentBlocked", OursOver<SegmentBlocked>},
                               {"plain recursive", OursOver<PlainSegmentBlocked>}};
#if HEWMAP_HAVE_EMBREE
    BuildEmbreeScene();
    forms.push_back({"Embree rtcOccluded1", EmbreeOne});
    forms.push_back({"Embree rtcOccluded8", EmbreeEight});
    forms.push_back({"Embree rtcOccluded1M x256", EmbreeStream});
    std::printf("Embree scene: %zu triangles\n", embree_triangles);
#else
    std::printf("Embree was not found when this was built: our line tests only\n");
#endif
    OursOver<PlainSegmentBlocked>(0, n, key.data());
    int64_t blocked = 0;
    for (uint8_t k : key)
        blocked += k;
    std::printf("%zu lighter segments, %.1f%% blocked by the plain line test\n", n,
                100.0 * static_cast<double>(blocked) / static_cast<double>(n));
    std::printf("%-28s %12s %12s %10s %10s %14s\n", "", "M/s 1 core", "M/s all", "ours/it 1", "ours/it all",
                "disagreements");
    double ours[2] = {0, 0};
    for (size_t f = 0; f < forms.size(); f++) {
        double rate[2];
        for (int t = 0; t < 2; t++)
            rate[t] = static_cast<double>(n) / TimeOver(forms[f].answer, t ? cores : 1, answers.data());
        int64_t differ = 0;
        for (size_t k = 0; k < n; k++)
            differ += answers[k] != key[k];
        if (f == 0) {
            ours[0] = rate[0];
            ours[1] = rate[1];
        }
        if (f <= 1 && differ != 0) {
            std::printf("%s differs from the plain line test on %lld segments\n", forms[f].name,
                        static_cast<long long>(differ));
            std::exit(1);
        }
        std::printf("%-28s %12.2f %12.2f %10.2f %10.2f %14lld\n", forms[f].name, rate[0] / 1e6, rate[1] / 1e6,
                    ours[0] / rate[0], ours[1] / rate[1],
                    static_cast<long long>(differ));
    }
#if HEWMAP_HAVE_EMBREE
    rtcReleaseScene(embree_scene);
    rtcReleaseDevice(embree_device);
#endif
}

// ---- Transfers and bounces ------------------------------------------------------

double SecondsOf(void (*work)()) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void (*transfer_job)(int) = BuildPatchTransfers;
bool prepare_table = true;

// The optimised build includes making the table its jobs read; without it the
// jobs read the patch records, as they do when nothing prepared the table.
void BuildAll() {
    total_transfers = 0;
    if (transfer_job == nullptr) {
        PrepareTransferBuild();
        BuildAllPatchTransfers();
        return;
    }
    if (transfer_job == BuildPatchTransfers && prepare_table)
        PrepareTransferBuild();
    RunJobs(num_patches, false, transfer_job);
}

// The plain build's lists, which every other build must match.
std::vector<std::vector<TransferRecord>> reference_lists;

void KeepOrCompareLists(const char* name) {
    const bool keep = reference_lists.empty();
    if (keep)
        reference_lists.resize(num_patches);
    for (int i = 0; i < num_patches; i++) {
        const PatchRecord& p = patches[i];
        std::vector<TransferRecord>& ref = reference_lists[i];
        if (keep) {
            ref.assign(p.transfers, p.transfers + p.numtransfers);
            continue;
        }
        bool same = static_cast<size_t>(p.numtransfers) == ref.size();
        for (int k = 0; same && k < p.numtransfers; k++)
            same = p.transfers[k].patch == ref[k].patch && p.transfers[k].transfer == ref[k].transfer;
        if (!same) {
            std::printf("%s: the list of patch %i differs from the plain build's (%i against %zu)\n", name,
                        i, p.numtransfers, ref.size());
            std::exit(1);
        }
    }
}

// [plain, one job per patch, the same without the table, the paired build][one thread, all]
double build_seconds[4][2];
int64_t visible_pairs = 0;
int64_t line_test_pairs = 0;

template <int Kind>
void BM_TransferBuild(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    transfer_job = Kind == 0 ? PlainBuildPatchTransfers : Kind == 3 ? nullptr : BuildPatchTransfers;
    prepare_table = Kind != 2;
    std::memset(pair_counts, 0, sizeof(pair_counts));
    const double pairs = static_cast<double>(num_patches) * (num_patches - 1);
    double seconds = 0;
    for (auto _ : state) {
        numthreads = threads;
        const double s = SecondsOf(BuildAll);
        state.SetIterationTime(s);
        seconds += s;
        state.counters["transfer_megs"] = static_cast<double>(total_transfers.load()) * 8 / 1048576;
        KeepOrCompareLists(Kind == 0 ? "plain transfer build" : Kind == 3 ? "BuildAllPatchTransfers" : "BuildPatchTransfers");
        ReleaseTransferLists();
    }
    seconds /= static_cast<double>(state.iterations());
    if (Kind == 0 && visible_pairs == 0) {
        for (const PairCounts& c : pair_counts) {
            visible_pairs += c.visible;
            line_test_pairs += c.line_tests;
        }
        visible_pairs /= static_cast<int64_t>(state.iterations());
        line_test_pairs /= static_cast<int64_t>(state.iterations());
    }
    state.counters["patches"] = num_patches;
    state.counters["pairs_per_core"] = pairs / (seconds * threads);
    build_seconds[Kind][threads > 1 ? 1 : 0] = seconds;
}

double bounce_seconds[2];

void BM_Bounces(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    numthreads = AutomaticThreadCount(static_cast<int>(std::thread::hardware_concurrency()));
    transfer_job = nullptr;
    BuildAll();
    bounce = 8;
    double seconds = 0;
    for (auto _ : state) {
        numthreads = threads;
        const double s = SecondsOf(RunBounces);
        state.SetIterationTime(s);
        seconds += s;
    }
    seconds /= static_cast<double>(state.iterations());
    const double shots = static_cast<double>(total_transfers.load()) * bounce;
    state.counters["transfers"] = static_cast<double>(total_transfers.load());
    state.counters["ns_per_transfer_shot"] = seconds * 1e9 / shots;
    bounce_seconds[threads > 1 ? 1 : 0] = seconds;
    ReleaseTransferLists();
}

void PrintSummary(int cores) {
    const double pairs = static_cast<double>(num_patches) * (num_patches - 1);
    std::printf("\n%-34s %14s %14s %8s\n", "", "plain", "optimised", "ratio");
    for (int t = 0; t < 2; t++) {
        const double plain = line_test_rate[0][t];
        const double fast = line_test_rate[1][t];
        char name[64];
        // With all threads, thread 0's own rate; queries_per_core above is the mean.
        std::snprintf(name, sizeof(name), "line test, M queries/s/core, %i t", t ? cores : 1);
        std::printf("%-34s %14.3f %14.3f %8.2f\n", name, plain / 1e6, fast / 1e6, plain > 0 ? fast / plain : 0);
    }
    for (int t = 0; t < 2; t++) {
        const int threads = t ? cores : 1;
        const double plain = build_seconds[0][t];
        const double fast = build_seconds[1][t];
        char name[64];
        const double unprepared = build_seconds[2][t];
        std::snprintf(name, sizeof(name), "transfers, M pairs/s/core, %i t", threads);
        std::printf("%-34s %14.2f %14.2f %8.2f\n", name, plain > 0 ? pairs / plain / threads / 1e6 : 0,
                    fast > 0 ? pairs / fast / threads / 1e6 : 0, fast > 0 ? plain / fast : 0);
        std::snprintf(name, sizeof(name), "  without the table, %i t", threads);
        std::printf("%-34s %14s %14.2f %8.2f\n", name, "", unprepared > 0 ? pairs / unprepared / threads / 1e6 : 0,
                    unprepared > 0 ? plain / unprepared : 0);
        const double paired = build_seconds[3][t];
        std::snprintf(name, sizeof(name), "  each pair once (lighting run), %i t", threads);
        std::printf("%-34s %14s %14.2f %8.2f\n", name, "", paired > 0 ? pairs / paired / threads / 1e6 : 0,
                    paired > 0 ? plain / paired : 0);
        std::snprintf(name, sizeof(name), "  visible pairs, M/s/core, %i t", threads);
        std::printf("%-34s %14.2f %14.2f\n", name, plain > 0 ? visible_pairs / plain / threads / 1e6 : 0,
                    fast > 0 ? visible_pairs / fast / threads / 1e6 : 0);
    }
    auto efficiency = [cores](double one, double all) { return all > 0 ? one / (cores * all) : 0; };
    std::printf("%-34s %14.2f %14.2f\n", "line test efficiency, thread 0",
                line_test_rate[0][0] > 0 ? line_test_rate[0][1] / line_test_rate[0][0] : 0,
                line_test_rate[1][0] > 0 ? line_test_rate[1][1] / line_test_rate[1][0] : 0);
    std::printf("%-34s %14.2f %14.2f\n", "transfer build parallel efficiency",
                efficiency(build_seconds[0][0], build_seconds[0][1]),
                efficiency(build_seconds[1][0], build_seconds[1][1]));
    std::printf("%-34s %14s %14.2f\n", "bounces parallel efficiency", "",
                efficiency(bounce_seconds[0], bounce_seconds[1]));
    std::printf("patches %i, pairs %.0f, visible %lld, line tested %lld\n", num_patches, pairs,
                static_cast<long long>(visible_pairs), static_cast<long long>(line_test_pairs));
}

}  // namespace

int main(int argc, char** argv) {
    const char* level = std::getenv("HEWMAP_BENCH_LEVEL");
    if (level && level[0]) {
        LoadLevelPatches(level);
        MakeSegments(level_models[0].mins, level_models[0].maxs);
        std::printf("%s: %i nodes, %i patches\n", level, num_trace_nodes, num_patches);
    } else {
        BuildHallLevel();
        BuildHallPatches();
        MakeSegments({0, 0, 0}, {HALL_SIZE, HALL_SIZE, HALL_HEIGHT});
        std::printf("hall: %i nodes, %i patches\n", num_trace_nodes, num_patches);
    }
    CheckLineTestsAgree();

    const int cores = AutomaticThreadCount(static_cast<int>(std::thread::hardware_concurrency()));
    // --compare only: the lighter's segments against Embree, then stop.
    if (argc > 1 && std::strcmp(argv[1], "--compare") == 0) {
        CompareWithEmbree(cores);
        return 0;
    }
    benchmark::RegisterBenchmark("LineTest/plain", BM_LineTest<PlainSegmentBlocked, 0>)
        ->Threads(1)
        ->Threads(cores)
        ->UseRealTime();
    benchmark::RegisterBenchmark("LineTest/SegmentBlocked", BM_LineTest<SegmentBlocked, 1>)
        ->Threads(1)
        ->Threads(cores)
        ->UseRealTime();
    // One build takes seconds. The plain build goes first: its lists are the
    // reference the other builds are checked against.
    const char* const build_names[4] = {"TransferBuild/plain", "TransferBuild/BuildPatchTransfers",
                                         "TransferBuild/BuildPatchTransfers_unprepared",
                                         "TransferBuild/BuildAllPatchTransfers"};
    void (*const builds[4])(benchmark::State&) = {BM_TransferBuild<0>, BM_TransferBuild<1>,
                                                  BM_TransferBuild<2>, BM_TransferBuild<3>};
    for (int kind = 0; kind < 4; kind++) {
        benchmark::RegisterBenchmark(build_names[kind], builds[kind])
            ->Arg(1)
            ->Arg(cores)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
    }
    benchmark::RegisterBenchmark("Bounces", BM_Bounces)
        ->Arg(1)
        ->Arg(cores)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary(cores);
    return 0;
}
