// The lighter's hot paths on a generated level: a closed hall with a grid of
// solid pillars, written straight into the level tables. Measures the line
// test on random segments of 64 to 1024 units, and the transfer build and the
// bounces on the hall's patches, each on one thread and on all cores.
//
// The line test can run on a compiled level instead, for instance one that
// bench/genmap, hewmap and tools/fullvis made:
//
//   HEWMAP_BENCH_LEVEL=grid.bsp lighter_bench
#include <benchmark/benchmark.h>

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
#include "common/threads.h"
#include "lighter/patches.h"
#include "lighter/settings.h"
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

// ---- The line test -----------------------------------------------------------

// The line test may run on a loaded level while the transfers run on the hall,
// so each keeps a copy of its trace tree and installs it before it runs.
std::vector<TraceNode> line_test_tree;
std::vector<TraceNode> hall_tree;

std::vector<TraceNode> CopyTraceTree() {
    return std::vector<TraceNode>(trace_nodes, trace_nodes + num_trace_nodes);
}

void InstallTraceTree(const std::vector<TraceNode>& tree) {
    std::memcpy(trace_nodes, tree.data(), tree.size() * sizeof(TraceNode));
    num_trace_nodes = static_cast<int>(tree.size());
}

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

// Runs first, on the tree main installed; the transfer benchmarks after it
// put the hall's tree in place (each is one framework thread, so no query can
// see a tree half copied).
void BM_SegmentBlocked(benchmark::State& state) {
    size_t k = static_cast<size_t>(state.thread_index()) * 7919;
    int64_t blocked = 0;
    for (auto _ : state) {
        const Segment& s = segments[k++ & (SEGMENTS - 1)];
        blocked += SegmentBlocked(s.start, s.end);
    }
    benchmark::DoNotOptimize(blocked);
    state.counters["queries_per_core"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreadsRate);
    state.counters["blocked_fraction"] = benchmark::Counter(
        static_cast<double>(blocked) / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
}

// ---- Transfers and bounces ------------------------------------------------------

double single_thread_build_seconds = 0;
double single_thread_bounce_seconds = 0;

double SecondsOf(void (*work)()) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BuildAll() {
    total_transfers = 0;
    RunJobs(num_patches, false, BuildPatchTransfers);
}

void ReportEfficiency(benchmark::State& state, int threads, double seconds, double& single) {
    if (threads == 1)
        single = seconds;
    if (single > 0)
        state.counters["parallel_efficiency"] = single / (threads * seconds);
}

void BM_TransferBuild(benchmark::State& state) {
    InstallTraceTree(hall_tree);
    const int threads = static_cast<int>(state.range(0));
    const double pairs = static_cast<double>(num_patches) * (num_patches - 1);
    double seconds = 0;
    for (auto _ : state) {
        numthreads = threads;
        const double s = SecondsOf(BuildAll);
        state.SetIterationTime(s);
        seconds += s;
        state.counters["transfer_megs"] = static_cast<double>(total_transfers.load()) * 8 / 1048576;
        ReleaseTransferLists();
    }
    seconds /= static_cast<double>(state.iterations());
    state.counters["patches"] = num_patches;
    state.counters["ns_per_pair"] = seconds * 1e9 / pairs;
    state.counters["ns_per_pair_per_core"] = seconds * 1e9 * threads / pairs;
    ReportEfficiency(state, threads, seconds, single_thread_build_seconds);
}

void BM_Bounces(benchmark::State& state) {
    InstallTraceTree(hall_tree);
    const int threads = static_cast<int>(state.range(0));
    numthreads = AutomaticThreadCount(static_cast<int>(std::thread::hardware_concurrency()));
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
    ReportEfficiency(state, threads, seconds, single_thread_bounce_seconds);
    ReleaseTransferLists();
}

}  // namespace

int main(int argc, char** argv) {
    // A compiled level, when one is named, serves the line test instead of
    // the hall; the transfers always run on the hall's patches.
    const char* level = std::getenv("HEWMAP_BENCH_LEVEL");
    if (level && level[0]) {
        LoadBSPFile(level);
        BuildTraceTree();
        MakeSegments(level_models[0].mins, level_models[0].maxs);
        line_test_tree = CopyTraceTree();
        std::printf("line test on %s: %i nodes\n", level, num_level_nodes);
    }
    BuildHallLevel();
    if (!level || !level[0]) {
        MakeSegments({0, 0, 0}, {HALL_SIZE, HALL_SIZE, HALL_HEIGHT});
        line_test_tree = CopyTraceTree();
    }
    BuildHallPatches();
    hall_tree = CopyTraceTree();
    InstallTraceTree(line_test_tree);
    std::printf("hall: %i nodes, %i patches\n", num_level_nodes, num_patches);

    const int cores = AutomaticThreadCount(static_cast<int>(std::thread::hardware_concurrency()));
    benchmark::RegisterBenchmark("SegmentBlocked", BM_SegmentBlocked)->Threads(1)->Threads(cores)->UseRealTime();
    // One run of the whole build or of eight bounces takes seconds; the single
    // thread run goes first so the all-cores run can report its efficiency.
    benchmark::RegisterBenchmark("TransferBuild", BM_TransferBuild)
        ->Arg(1)
        ->Arg(cores)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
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
    return 0;
}
