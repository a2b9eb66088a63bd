// tests/support/vischeck.cpp
#include "tests/support/vischeck.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/bspfile.h"
#include "common/core.h"

namespace {

// Crossing points come from the walk's own plane splits and portal points
// were written with six decimals, so a real pass lands far inside this of
// the portal's plane.
constexpr float ON_PORTAL_EPSILON = 0.05f;
// A pass must keep this far from every edge of the portal's rim, measured
// from the segment's line to the edge's line: a line that grazes the solid
// the portal ends at is one a visibility stage's own tolerance may rightly
// cut off, and a slanted line grazes an edge far closer than its crossing
// point lies to it in the portal's plane.
constexpr float PORTAL_RIM_MARGIN = 0.25f;
// Centre points move off the half-unit lattice by up to this, so lines
// between them seldom run exactly through brush edges.
constexpr float CENTRE_JITTER = 0.25f;
// Sample points next to a portal stand this far off its plane, well inside
// the leaves on either side, yet close enough to see through it widely.
constexpr float PORTAL_NUDGE = 1.0f;
// Random points spread over each leaf's bounds and each portal, before the
// per-cluster cut to points_per_cluster.
constexpr int RANDOM_POINTS_PER_LEAF = 3;
constexpr int RANDOM_POINTS_PER_PORTAL = 3;

Vector Lerp(const Vector& a, const Vector& b, float t) { return a + (b - a) * t; }

// ---- Portal file ------------------------------------------------------------------

Vector WindingNormal(const std::vector<Vector>& points) {
    // Newell's sum: steady for any planar polygon, whatever its first corner.
    Vector n{0, 0, 0};
    for (size_t i = 0; i < points.size(); i++) {
        const Vector& a = points[i];
        const Vector& b = points[(i + 1) % points.size()];
        n.x += (a.y - b.y) * (a.z + b.z);
        n.y += (a.z - b.z) * (a.x + b.x);
        n.z += (a.x - b.x) * (a.y + b.y);
    }
    float len = std::sqrt(DotProduct(n, n));
    return len > 0 ? n * (1.0f / len) : Vector{0, 0, 0};
}

Vector Centroid(const std::vector<Vector>& points) {
    Vector c{0, 0, 0};
    for (const Vector& p : points)
        c = c + p;
    return points.empty() ? c : c * (1.0f / (float)points.size());
}

// ---- Random numbers ---------------------------------------------------------------

struct Random {
    uint64_t state;
    uint32_t Next() {
        // splitmix64: every seed, however close to another, starts a fresh sequence.
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return (uint32_t)((z ^ (z >> 31)) >> 32);
    }
    float Unit() { return (float)(Next() >> 8) * (1.0f / 16777216.0f); }
    int Below(int n) { return (int)(Next() % (uint32_t)n); }
};

Random RandomFor(uint32_t seed, uint32_t stream, uint32_t item) {
    return Random{((uint64_t)seed << 32) ^ ((uint64_t)stream << 24) ^ (uint64_t)item * 0x100000001b3ull};
}

// ---- Walk -------------------------------------------------------------------------------

int WorldHeadNode() { return num_level_models > 0 ? level_models[0].headnode : 0; }

// Visits the world leaves along a + t (b - a) for t in [t1, t2] in order;
// stops as soon as visit returns false, and then returns false itself.
template <typename Visit>
bool WalkNode(int node, const Vector& a, const Vector& b, float t1, float t2, Visit& visit) {
    while (node >= 0) {
        const LevelNode& n = level_nodes[node];
        const LevelPlane& plane = level_planes[n.planenum];
        const Vector p1 = Lerp(a, b, t1), p2 = Lerp(a, b, t2);
        const float d1 = DotProduct(p1, plane.normal) - plane.dist;
        const float d2 = DotProduct(p2, plane.normal) - plane.dist;
        if (d1 >= 0 && d2 >= 0) {
            node = n.children[0];
            continue;
        }
        if (d1 < 0 && d2 < 0) {
            node = n.children[1];
            continue;
        }
        const int near_side = d1 < 0 ? 1 : 0;
        const float tm = t1 + (t2 - t1) * (d1 / (d1 - d2));
        if (!WalkNode(n.children[near_side], a, b, t1, tm, visit))
            return false;
        return WalkNode(n.children[near_side ^ 1], a, b, tm, t2, visit);
    }
    return visit(-node - 1, t1, t2);
}

template <typename Visit>
void WalkSegment(const Vector& a, const Vector& b, Visit& visit) {
    if (num_level_nodes == 0)
        return;
    WalkNode(WorldHeadNode(), a, b, 0.0f, 1.0f, visit);
}

int LeafCluster(int leaf) { return leaf >= 0 && leaf < num_level_leafs ? level_leafs[leaf].cluster : -1; }

// ---- Prepared portals ---------------------------------------------------------------

struct PreparedPortal {
    Vector normal;
    float dist;
    std::vector<Vector> edge_normals;  // inward, in the winding's plane
    std::vector<float> edge_dists;
};

uint64_t PairKey(int a, int b) {
    if (a > b)
        std::swap(a, b);
    return ((uint64_t)(uint32_t)a << 32) | (uint32_t)b;
}

struct PortalIndex {
    std::vector<PreparedPortal> portals;
    std::unordered_map<uint64_t, std::vector<int>> by_pair;
};

PortalIndex PreparePortals(const CheckPortalFile& file) {
    PortalIndex index;
    index.portals.resize(file.portals.size());
    for (size_t i = 0; i < file.portals.size(); i++) {
        const CheckPortal& in = file.portals[i];
        PreparedPortal& out = index.portals[i];
        out.normal = in.normal;
        out.dist = in.dist;
        const Vector centre = Centroid(in.points);
        for (size_t k = 0; k < in.points.size(); k++) {
            const Vector& p = in.points[k];
            const Vector& q = in.points[(k + 1) % in.points.size()];
            Vector e = CrossProduct(in.normal, q - p);
            const float len = std::sqrt(DotProduct(e, e));
            if (len <= 0)
                continue;
            e = e * (1.0f / len);
            float d = DotProduct(e, p);
            if (DotProduct(e, centre) < d) {
                e = -e;
                d = -d;
            }
            out.edge_normals.push_back(e);
            out.edge_dists.push_back(d);
        }
        index.by_pair[PairKey(in.clusters[0], in.clusters[1])].push_back((int)i);
    }
    return index;
}

// How far the line through x along the unit direction d keeps from the
// portal's rim edges (negative: it crosses the plane outside). For an edge
// at in-plane distance c from x, the two lines lie c |d.n| / |(d.e, d.n)|
// apart, with n the portal's normal and e the edge's inward normal.
float RimClearance(const PreparedPortal& p, const Vector& x, const Vector& d) {
    const float across = std::fabs(DotProduct(d, p.normal));
    float clearance = 1e30f;
    for (size_t k = 0; k < p.edge_normals.size(); k++) {
        const float c = DotProduct(p.edge_normals[k], x) - p.edge_dists[k];
        const float along = DotProduct(d, p.edge_normals[k]);
        const float scale = across / std::sqrt(along * along + across * across + 1e-20f);
        clearance = std::min(clearance, c * scale);
    }
    return clearance;
}

// The portal between clusters a and b that the line through x along d
// passes clear of its rim, or -1.
int PortalBetween(const PortalIndex& index, int a, int b, const Vector& x, const Vector& d) {
    auto it = index.by_pair.find(PairKey(a, b));
    if (it == index.by_pair.end())
        return -1;
    for (int i : it->second) {
        const PreparedPortal& p = index.portals[(size_t)i];
        if (std::fabs(DotProduct(p.normal, x) - p.dist) > ON_PORTAL_EPSILON)
            continue;
        if (RimClearance(p, x, d) >= PORTAL_RIM_MARGIN)
            return i;
    }
    return -1;
}

bool OnPortalBetween(const PortalIndex& index, int a, int b, const Vector& x, const Vector& d) {
    return PortalBetween(index, a, b, x, d) >= 0;
}

Vector UnitDirection(const Vector& a, const Vector& b) {
    const Vector d = b - a;
    const float len = std::sqrt(DotProduct(d, d));
    return len > 0 ? d * (1.0f / len) : Vector{0, 0, 0};
}

// ---- Sample points ----------------------------------------------------------------------

void CollectWorldLeaves(int node, std::vector<int>& leaves) {
    if (node < 0) {
        leaves.push_back(-node - 1);
        return;
    }
    CollectWorldLeaves(level_nodes[node].children[0], leaves);
    CollectWorldLeaves(level_nodes[node].children[1], leaves);
}

struct ClusterPoints {
    std::vector<Vector> centres;  // of leaves and portals: the likeliest to line up
    std::vector<Vector> spread;   // random ones
};

void AddSample(std::vector<ClusterPoints>& clusters, Vector p, bool centre, Random& random) {
    if (centre)
        for (int k = 0; k < 3; k++)
            p[k] += (random.Unit() * 2 - 1) * CENTRE_JITTER;
    const int c = LeafCluster(CheckPointLeaf(p));
    if (c < 0 || c >= (int)clusters.size())
        return;
    (centre ? clusters[(size_t)c].centres : clusters[(size_t)c].spread).push_back(p);
}

Vector LeafBoundsPoint(const LevelLeaf& leaf, float u, float v, float w) {
    return Vector{leaf.mins[0] + u * (float)(leaf.maxs[0] - leaf.mins[0]),
                  leaf.mins[1] + v * (float)(leaf.maxs[1] - leaf.mins[1]),
                  leaf.mins[2] + w * (float)(leaf.maxs[2] - leaf.mins[2])};
}

// A random point of a convex winding: a random corner-weighted mix.
Vector PointOnWinding(const std::vector<Vector>& points, Random& random) {
    Vector p{0, 0, 0};
    float total = 0;
    for (const Vector& q : points) {
        const float w = random.Unit() + 0.01f;
        p = p + q * w;
        total += w;
    }
    return p * (1.0f / total);
}

// Points on the cluster's portals, where sight lines leave it.
void CollectExits(const CheckPortalFile& file, const VisCheckSettings& settings,
                  std::vector<std::vector<Vector>>& exits) {
    exits.assign((size_t)file.num_clusters, {});
    for (size_t i = 0; i < file.portals.size(); i++) {
        const CheckPortal& portal = file.portals[i];
        Random random = RandomFor(settings.seed, 6, (uint32_t)i);
        const Vector centre = Centroid(portal.points);
        for (int k = 0; k <= RANDOM_POINTS_PER_PORTAL; k++) {
            Vector p = k == 0 ? centre : PointOnWinding(portal.points, random);
            if (k == 0)
                for (int axis = 0; axis < 3; axis++)
                    p[axis] += (random.Unit() * 2 - 1) * CENTRE_JITTER;
            for (int c : portal.clusters)
                exits[(size_t)c].push_back(p);
        }
    }
    for (size_t c = 0; c < exits.size(); c++) {
        Random random = RandomFor(settings.seed, 7, (uint32_t)c);
        std::vector<Vector>& list = exits[c];
        for (size_t k = list.size(); k > 1; k--)
            std::swap(list[k - 1], list[(size_t)random.Below((int)k)]);
        if ((int)list.size() > settings.points_per_cluster)
            list.resize((size_t)settings.points_per_cluster);
    }
}

std::vector<std::vector<Vector>> SamplePoints(const CheckPortalFile& file, const VisCheckSettings& settings) {
    std::vector<ClusterPoints> clusters((size_t)file.num_clusters);
    std::vector<int> leaves;
    if (num_level_nodes > 0)
        CollectWorldLeaves(WorldHeadNode(), leaves);
    for (int l : leaves) {
        if (LeafCluster(l) < 0)
            continue;
        const LevelLeaf& leaf = level_leafs[l];
        Random random = RandomFor(settings.seed, 1, (uint32_t)l);
        AddSample(clusters, LeafBoundsPoint(leaf, 0.5f, 0.5f, 0.5f), true, random);
        for (int k = 0; k < RANDOM_POINTS_PER_LEAF; k++)
            AddSample(clusters, LeafBoundsPoint(leaf, random.Unit(), random.Unit(), random.Unit()), false, random);
    }
    for (size_t i = 0; i < file.portals.size(); i++) {
        const CheckPortal& portal = file.portals[i];
        const Vector off = portal.normal * PORTAL_NUDGE;
        const Vector centre = Centroid(portal.points);
        Random random = RandomFor(settings.seed, 2, (uint32_t)i);
        AddSample(clusters, centre + off, true, random);
        AddSample(clusters, centre - off, true, random);
        for (int k = 0; k < RANDOM_POINTS_PER_PORTAL; k++) {
            const Vector p = PointOnWinding(portal.points, random);
            AddSample(clusters, p + off, false, random);
            AddSample(clusters, p - off, false, random);
        }
    }
    // Centres first, then spread points, each group in a seeded shuffle, cut
    // to the limit.
    std::vector<std::vector<Vector>> out((size_t)file.num_clusters);
    for (size_t c = 0; c < clusters.size(); c++) {
        Random random = RandomFor(settings.seed, 3, (uint32_t)c);
        for (std::vector<Vector>* group : {&clusters[c].centres, &clusters[c].spread}) {
            for (size_t k = group->size(); k > 1; k--)
                std::swap((*group)[k - 1], (*group)[(size_t)random.Below((int)k)]);
            for (const Vector& p : *group)
                if ((int)out[c].size() < settings.points_per_cluster)
                    out[c].push_back(p);
        }
    }
    return out;
}

// ---- Segments -------------------------------------------------------------------------

// Two clusters a kept stretch of a segment joined, with a point of each.
struct PairFind {
    int a, b;
    Vector pa, pb;
};

struct Link {
    int cluster;
    Vector point;  // middle of the segment's first piece in that cluster
};

// What the jobs read and never write.
struct CheckState {
    const PortalIndex* index;
    const std::vector<std::vector<Vector>>* points;
    const std::vector<std::vector<Vector>>* exits;
    const std::vector<std::vector<uint8_t>>* reached;  // as before the current phase
    int num_clusters;
    float ray_length;
    const VisCheckSettings* settings;
};

bool Reached(const std::vector<std::vector<uint8_t>>& reached, int a, int b) {
    return RowHas(reached[(size_t)a], b);
}

// A worker's scratch, kept over its jobs.
struct JobScratch {
    std::vector<Link> run;
    std::unordered_set<uint64_t> found;  // pairs this job has reported
    std::vector<PairFind>* out = nullptr;
    long long segments = 0;
};

void ReportRun(const CheckState& state, JobScratch& scratch) {
    const std::vector<Link>& run = scratch.run;
    for (size_t i = 0; i < run.size(); i++)
        for (size_t j = i + 1; j < run.size(); j++) {
            const int a = run[i].cluster, b = run[j].cluster;
            if (Reached(*state.reached, a, b) || !scratch.found.insert(PairKey(a, b)).second)
                continue;
            scratch.out->push_back(PairFind{a, b, run[i].point, run[j].point});
        }
}

// Walks a to b and reports every pair of clusters joined by a kept stretch.
// With first_run_only the walk ends at the first break; returns whether the
// stretch from a reached cluster target.
bool WalkAndReport(const CheckState& state, JobScratch& scratch, const Vector& a, const Vector& b,
                   bool first_run_only, int target) {
    scratch.segments++;
    scratch.run.clear();
    const Vector direction = UnitDirection(a, b);
    int prev_cluster = -1;
    bool in_first_run = true, hit = false;
    auto flush = [&]() {
        if (scratch.run.size() > 1)
            ReportRun(state, scratch);
        scratch.run.clear();
        in_first_run = false;
    };
    auto visit = [&](int leaf, float t_in, float t_out) {
        const int c = LeafCluster(leaf);
        if (c < 0 || c >= state.num_clusters) {
            flush();
            prev_cluster = -1;
            return !first_run_only;
        }
        if (prev_cluster >= 0 && prev_cluster != c &&
            !OnPortalBetween(*state.index, prev_cluster, c, Lerp(a, b, t_in), direction)) {
            flush();
            if (first_run_only)
                return false;
        }
        prev_cluster = c;
        for (const Link& l : scratch.run)
            if (l.cluster == c)
                return true;
        scratch.run.push_back(Link{c, Lerp(a, b, (t_in + t_out) * 0.5f)});
        if (in_first_run && c == target)
            hit = true;
        return true;
    };
    WalkSegment(a, b, visit);
    flush();
    return hit;
}

Vector RandomDirection(Random& random) {
    for (;;) {
        Vector d{random.Unit() * 2 - 1, random.Unit() * 2 - 1, random.Unit() * 2 - 1};
        const float len2 = DotProduct(d, d);
        if (len2 > 0.01f && len2 <= 1)
            return d * (1.0f / std::sqrt(len2));
    }
}

// Long segments from every point of the cluster: through points of its own
// portals, where sight leaves it, and in random directions.
void RayJob(const CheckState& state, JobScratch& scratch, int cluster) {
    const std::vector<Vector>& points = (*state.points)[(size_t)cluster];
    const std::vector<Vector>& exits = (*state.exits)[(size_t)cluster];
    Random random = RandomFor(state.settings->seed, 4, (uint32_t)cluster);
    for (const Vector& p : points)
        for (int r = 0; r < state.settings->rays_per_point; r++) {
            Vector d = RandomDirection(random);
            if (r % 2 == 0 && !exits.empty()) {
                const Vector to = exits[(size_t)random.Below((int)exits.size())] - p;
                const float len = std::sqrt(DotProduct(to, to));
                if (len > 0)
                    d = to * (1.0f / len);
            }
            WalkAndReport(state, scratch, p, p + d * state.ray_length, false, -1);
        }
}

// Lines through a portal point of the cluster and one of each later cluster
// it is known to see, drawn out over the whole world both ways: a sight line
// between two clusters often runs on to clusters behind them.
void ExtendJob(const CheckState& state, JobScratch& scratch, int a) {
    const std::vector<Vector>& ea = (*state.exits)[(size_t)a];
    if (ea.empty())
        return;
    Random random = RandomFor(state.settings->seed, 8, (uint32_t)a);
    for (int b = a + 1; b < state.num_clusters; b++) {
        const std::vector<Vector>& eb = (*state.exits)[(size_t)b];
        if (eb.empty() || !Reached(*state.reached, a, b))
            continue;
        for (int k = 0; k < state.settings->rays_per_point; k++) {
            const Vector& p = ea[(size_t)random.Below((int)ea.size())];
            const Vector& q = eb[(size_t)random.Below((int)eb.size())];
            const Vector to = q - p;
            const float len = std::sqrt(DotProduct(to, to));
            if (len <= 0)
                continue;
            const Vector d = to * (state.ray_length / len);
            WalkAndReport(state, scratch, p - d, q + d, false, -1);
        }
    }
}

// Segments from the cluster to every later cluster no segment has joined it
// to yet, from random points of the one to random points of the other, until
// one gets through.
void PairJob(const CheckState& state, JobScratch& scratch, int a) {
    const std::vector<Vector>& pa = (*state.points)[(size_t)a];
    if (pa.empty())
        return;
    Random random = RandomFor(state.settings->seed, 5, (uint32_t)a);
    for (int b = a + 1; b < state.num_clusters; b++) {
        const std::vector<Vector>& pb = (*state.points)[(size_t)b];
        if (pb.empty() || Reached(*state.reached, a, b) || scratch.found.count(PairKey(a, b)))
            continue;
        for (int k = 0; k < state.settings->tries_per_pair; k++) {
            const Vector& p = pa[(size_t)random.Below((int)pa.size())];
            const Vector& q = pb[(size_t)random.Below((int)pb.size())];
            if (WalkAndReport(state, scratch, p, q, true, b))
                break;
        }
    }
}

// Runs job(cluster) for every cluster on the given number of threads; each
// job's finds land in its own list, so the merge in cluster order gives the
// same result at any thread count.
void RunClusterJobs(const CheckState& state, int threads, void (*job)(const CheckState&, JobScratch&, int),
                    std::vector<std::vector<PairFind>>& finds, long long& segments) {
    finds.assign((size_t)state.num_clusters, {});
    std::atomic<int> next{0};
    std::atomic<long long> walked{0};
    auto worker = [&]() {
        JobScratch scratch;
        for (;;) {
            const int c = next.fetch_add(1);
            if (c >= state.num_clusters)
                break;
            scratch.found.clear();
            scratch.out = &finds[(size_t)c];
            job(state, scratch, c);
        }
        walked += scratch.segments;
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; t++)
        pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool)
        t.join();
    segments += walked;
}

void MergeFinds(const std::vector<std::vector<PairFind>>& finds, const std::vector<std::vector<uint8_t>>& rows,
                VisCheckResult& result) {
    for (const std::vector<PairFind>& list : finds)
        for (const PairFind& f : list) {
            if (RowHas(result.reached[(size_t)f.a], f.b))
                continue;
            result.reached[(size_t)f.a][(size_t)f.b >> 3] |= (uint8_t)(1 << (f.b & 7));
            result.reached[(size_t)f.b][(size_t)f.a >> 3] |= (uint8_t)(1 << (f.a & 7));
            result.pairs_reached++;
            if (!RowHas(rows[(size_t)f.a], f.b))
                result.failures.push_back(VisCheckFailure{f.a, f.b, f.pa, f.pb});
            if (!RowHas(rows[(size_t)f.b], f.a))
                result.failures.push_back(VisCheckFailure{f.b, f.a, f.pb, f.pa});
        }
}

// Compressed as the level file does: nonzero bytes as they are, a run of
// zero bytes as 0 and its length.
void AppendCompressed(const std::vector<uint8_t>& row, std::vector<uint8_t>& out) {
    for (size_t i = 0; i < row.size();) {
        if (row[i]) {
            out.push_back(row[i++]);
            continue;
        }
        int run = 0;
        while (i < row.size() && row[i] == 0 && run < 255) {
            run++;
            i++;
        }
        out.push_back(0);
        out.push_back((uint8_t)run);
    }
}

}  // namespace

std::string ReadCheckPortalFile(const std::string& path, CheckPortalFile& out) {
    out = CheckPortalFile{};
    std::ifstream in(path);
    if (!in)
        return path + ": cannot open";
    std::string line;
    int line_number = 0;
    auto fault = [&](const std::string& what) { return path + " line " + std::to_string(line_number) + ": " + what; };
    auto next_line = [&]() {
        line_number++;
        return (bool)std::getline(in, line);
    };
    if (!next_line() || line.rfind("PRT1", 0) != 0)
        return fault("no PRT1 header");
    int portal_count = 0;
    if (!next_line() || std::sscanf(line.c_str(), "%d", &out.num_clusters) != 1 || out.num_clusters < 0)
        return fault("no cluster count");
    if (!next_line() || std::sscanf(line.c_str(), "%d", &portal_count) != 1 || portal_count < 0)
        return fault("no portal count");
    for (int i = 0; i < portal_count; i++) {
        if (!next_line())
            return fault("the file ends before portal " + std::to_string(i));
        CheckPortal p{};
        int count = 0, used = 0;
        const char* s = line.c_str();
        if (std::sscanf(s, "%d %d %d%n", &count, &p.clusters[0], &p.clusters[1], &used) != 3 || count < 3)
            return fault("portal " + std::to_string(i) + " has no point count of 3 or more and two clusters");
        for (int c : p.clusters)
            if (c < 0 || c >= out.num_clusters)
                return fault("portal " + std::to_string(i) + " names cluster " + std::to_string(c));
        s += used;
        for (int k = 0; k < count; k++) {
            Vector v{};
            if (std::sscanf(s, " (%f %f %f )%n", &v.x, &v.y, &v.z, &used) != 3)
                return fault("portal " + std::to_string(i) + " point " + std::to_string(k) + " cannot be read");
            s += used;
            p.points.push_back(v);
        }
        p.normal = WindingNormal(p.points);
        p.dist = DotProduct(p.normal, Centroid(p.points));
        out.portals.push_back(std::move(p));
    }
    return "";
}

int CheckPointLeaf(const Vector& p) {
    if (num_level_nodes == 0)
        return 0;
    int node = WorldHeadNode();
    while (node >= 0) {
        const LevelNode& n = level_nodes[node];
        const LevelPlane& plane = level_planes[n.planenum];
        node = n.children[DotProduct(p, plane.normal) - plane.dist >= 0 ? 0 : 1];
    }
    return -node - 1;
}

void WalkSegmentLeaves(const Vector& a, const Vector& b, std::vector<SegmentPiece>& pieces) {
    pieces.clear();
    auto visit = [&](int leaf, float t_in, float t_out) {
        pieces.push_back(SegmentPiece{leaf, t_in, t_out});
        return true;
    };
    WalkSegment(a, b, visit);
}

std::string DescribeSegment(const CheckPortalFile& portals, const Vector& a, const Vector& b) {
    const PortalIndex index = PreparePortals(portals);
    std::vector<SegmentPiece> pieces;
    WalkSegmentLeaves(a, b, pieces);
    const Vector direction = UnitDirection(a, b);
    std::string text;
    int prev_cluster = -1;
    for (const SegmentPiece& p : pieces) {
        const int c = LeafCluster(p.leaf);
        char line[256];
        if (prev_cluster >= 0 && c >= 0 && c != prev_cluster) {
            const Vector x = Lerp(a, b, p.t_in);
            // The portal the pass counts through, else the nearest miss.
            int portal = PortalBetween(index, prev_cluster, c, x, direction);
            const char* verdict = "clear";
            if (portal < 0) {
                verdict = "too close to its rim, or off it:";
                float best = -1e30f;
                auto it = index.by_pair.find(PairKey(prev_cluster, c));
                if (it != index.by_pair.end())
                    for (int i : it->second) {
                        const float clearance = RimClearance(index.portals[(size_t)i], x, direction);
                        if (clearance > best) {
                            best = clearance;
                            portal = i;
                        }
                    }
            }
            if (portal < 0)
                std::snprintf(line, sizeof line, "  cross at (%.3f %.3f %.3f): no portal joins these clusters\n",
                              x.x, x.y, x.z);
            else
                std::snprintf(line, sizeof line,
                              "  cross at (%.3f %.3f %.3f): portal %d (line %d of the file) %s %.3f off its plane, "
                              "%.3f from its rim\n",
                              x.x, x.y, x.z, portal, portal + 4, verdict,
                              DotProduct(index.portals[(size_t)portal].normal, x) - index.portals[(size_t)portal].dist,
                              RimClearance(index.portals[(size_t)portal], x, direction));
            text += line;
        }
        std::snprintf(line, sizeof line, "leaf %d contents %d cluster %d t %.6f to %.6f\n", p.leaf,
                      p.leaf < num_level_leafs ? level_leafs[p.leaf].contents : -1, c, p.t_in, p.t_out);
        text += line;
        prev_cluster = c;
    }
    // What the rows say of the two ends, when the lump has rows for them.
    const int first = pieces.empty() ? -1 : LeafCluster(pieces.front().leaf);
    const int last = pieces.empty() ? -1 : LeafCluster(pieces.back().leaf);
    if (first >= 0 && last >= 0 && first < VisClusterCount() && last < VisClusterCount()) {
        std::vector<uint8_t> row((size_t)VisRowBytes());
        for (int k = 0; k < 2; k++) {
            const int from = k ? last : first, to = k ? first : last;
            DecompressVisCluster(from, VIS_PVS, row.data());
            text += "row of cluster " + std::to_string(from) + (RowHas(row, to) ? " holds " : " lacks ") +
                    std::to_string(to) + "\n";
        }
    }
    return text;
}

std::vector<std::vector<uint8_t>> DecodeVisibleRows() {
    const int count = VisClusterCount();
    std::vector<std::vector<uint8_t>> rows((size_t)count, std::vector<uint8_t>((size_t)VisRowBytes()));
    for (int c = 0; c < count; c++)
        DecompressVisCluster(c, VIS_PVS, rows[(size_t)c].data());
    return rows;
}

void WriteVisibilityRows(const std::vector<std::vector<uint8_t>>& rows) {
    const int count = (int)rows.size();
    std::vector<uint8_t> lump(4 + 8 * (size_t)count);
    std::memcpy(lump.data(), &count, 4);
    for (int c = 0; c < count; c++) {
        const int32_t offset = (int32_t)lump.size();
        std::memcpy(lump.data() + 4 + 8 * c, &offset, 4);
        std::memcpy(lump.data() + 8 + 8 * c, &offset, 4);
        AppendCompressed(rows[(size_t)c], lump);
    }
    if (lump.size() > (size_t)MAX_MAP_VISIBILITY)
        FatalError("%d visibility rows need %zu bytes, more than %d", count, lump.size(), MAX_MAP_VISIBILITY);
    std::memcpy(level_visibility, lump.data(), lump.size());
    level_visibility_size = (int)lump.size();
}

int RowCount(const std::vector<uint8_t>& row) {
    int n = 0;
    for (uint8_t byte : row)
        n += __builtin_popcount(byte);
    return n;
}

VisCheckResult CheckVisibilityRows(const CheckPortalFile& portals, const VisCheckSettings& settings) {
    VisCheckResult result;
    const int n = portals.num_clusters;
    if (num_level_models == 0 || num_level_nodes == 0) {
        result.error = "the level has no world tree";
        return result;
    }
    if (VisClusterCount() != n) {
        result.error = "the visibility lump holds " + std::to_string(VisClusterCount()) +
                       " clusters, the portal file " + std::to_string(n);
        return result;
    }
    std::vector<int> leaves;
    CollectWorldLeaves(WorldHeadNode(), leaves);
    for (int l : leaves)
        if (l >= num_level_leafs || LeafCluster(l) >= n) {
            result.error = "world leaf " + std::to_string(l) + " is missing or has a cluster out of range";
            return result;
        }
    const std::vector<std::vector<uint8_t>> rows = DecodeVisibleRows();
    const PortalIndex index = PreparePortals(portals);
    const std::vector<std::vector<Vector>> points = SamplePoints(portals, settings);
    std::vector<std::vector<Vector>> exits;
    CollectExits(portals, settings, exits);

    result.num_clusters = n;
    result.reached.assign((size_t)n, std::vector<uint8_t>(((size_t)n + 7) / 8, 0));
    for (int c = 0; c < n; c++)
        result.reached[(size_t)c][(size_t)c >> 3] |= (uint8_t)(1 << (c & 7));

    const LevelModel& world = level_models[0];
    const Vector extent = world.maxs - world.mins;
    CheckState state{&index, &points, &exits, &result.reached, n, 2 * std::sqrt(DotProduct(extent, extent)) + 1,
                     &settings};
    const int threads = std::max(1, settings.threads);
    std::vector<std::vector<PairFind>> finds;
    // Each phase reads only what the phases before it found.
    for (auto job : {RayJob, ExtendJob, PairJob, ExtendJob}) {
        RunClusterJobs(state, threads, job, finds, result.segments);
        MergeFinds(finds, rows, result);
    }

    long long reached_total = 0, row_total = 0;
    for (int c = 0; c < n; c++) {
        reached_total += RowCount(result.reached[(size_t)c]);
        row_total += RowCount(rows[(size_t)c]);
    }
    result.average_reached = n ? (double)reached_total / n : 0;
    result.average_row = n ? (double)row_total / n : 0;
    return result;
}
