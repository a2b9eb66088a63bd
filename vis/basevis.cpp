// vis/basevis.cpp
#include "vis/basevis.h"

#include <cstring>
#include <vector>

#include "common/core.h"
#include "common/threads.h"

// Finds, for every one-way portal, a generous set of portals it might see. BasePortalVis sizes the
// shared tables and the scratch, then runs one BasePortalJob per portal. A job first marks the
// portals that pass the plane tests, then floods from cluster to cluster through marked portals
// only. Jobs read common tables but write just their own row, count and worker's scratch, so they
// take no locks.
int portal_words;
uint64_t* portal_flood;
int* portal_flood_count;

namespace {

struct alignas(64) BaseScratch {
    std::vector<uint64_t> front;        // portal_words
    std::vector<uint8_t> cluster_seen;  // one per cluster
    std::vector<int> pending;           // clusters still to flood from
};

BaseScratch base_scratch[MAX_THREADS];

// The sphere around a portal decides most pairs without looking at points.
bool InFrontOf(const VisPortal& q, const VisPortal& p) {
    // The radius bounds how far a point can lie beyond the origin: with d = -5 and radius 4 the
    // best is -1, so the walk over the points is skipped.
    double d = VisDot(q.origin, p.plane.normal) - p.plane.dist;
    if (d + q.radius <= VIS_ON_EPSILON)
        return false;
    return WindingReaches(q.winding, p.plane, true);
}

bool BehindOf(const VisPortal& p, const VisPortal& q) {
    double d = VisDot(p.origin, q.plane.normal) - q.plane.dist;
    if (d - p.radius >= -VIS_ON_EPSILON)
        return false;
    return WindingReaches(p.winding, q.plane, false);
}

void BasePortalJob(int portal) {
    BaseScratch& s = base_scratch[worker_index];
    const VisPortal& p = vis_portals[portal];
    std::fill(s.front.begin(), s.front.end(), 0);
    for (int q = 0; q < num_vis_portals; q++)
        if (q != portal && InFrontOf(vis_portals[q], p) && BehindOf(p, vis_portals[q]))
            SetPortalBit(s.front.data(), q);

    uint64_t* flood = portal_flood + size_t(portal) * size_t(portal_words);
    int count = 0;
    std::fill(s.cluster_seen.begin(), s.cluster_seen.end(), 0);
    s.pending.clear();
    s.pending.push_back(p.cluster);
    s.cluster_seen[size_t(p.cluster)] = 1;
    while (!s.pending.empty()) {
        int c = s.pending.back();
        s.pending.pop_back();
        const VisCluster& vc = vis_clusters[c];
        for (int k = 0; k < vc.numportals; k++) {
            int q = cluster_portals[vc.firstportal + k];
            // The flood bit doubles as a visited mark: a portal met again is skipped, so count
            // equals the bits set in the row.
            if (!TestPortalBit(s.front.data(), q) || TestPortalBit(flood, q))
                continue;
            SetPortalBit(flood, q);
            count++;
            int next = vis_portals[q].cluster;
            // Pushing a cluster at most once ends the flood when clusters form a loop and keeps
            // pending within its reserve.
            if (!s.cluster_seen[size_t(next)]) {
                s.cluster_seen[size_t(next)] = 1;
                s.pending.push_back(next);
            }
        }
    }
    portal_flood_count[portal] = count;
}

}  // namespace

// A distance of exactly VIS_ON_EPSILON does not count as reaching, and a winding without points
// reaches neither side.
bool WindingReaches(const VisWinding& w, const VisPlane& plane, bool front) {
    for (int i = 0; i < w.numpoints; i++) {
        double d = VisDot(w.points[i], plane.normal) - plane.dist;
        if (front ? d > VIS_ON_EPSILON : d < -VIS_ON_EPSILON)
            return true;
    }
    return false;
}

// Nulling the pointers lets this run again, or before anything was allocated, as BasePortalVis
// does on its first call.
void ReleaseBaseVis() {
    delete[] portal_flood;
    delete[] portal_flood_count;
    portal_flood = nullptr;
    portal_flood_count = nullptr;
}

void BasePortalVis() {
    ReleaseBaseVis();
    // Rounds up: 64 portals fit in 1 word, 65 need 2.
    portal_words = (num_vis_portals + 63) / 64;
    portal_flood = new uint64_t[size_t(num_vis_portals) * size_t(portal_words) + 1]();
    portal_flood_count = new int[size_t(num_vis_portals) + 1]();
    // Jobs index the scratch without resizing it, so it must have its full size before RunJobs
    // starts.
    for (BaseScratch& s : base_scratch) {
        s.front.assign(size_t(portal_words), 0);
        s.cluster_seen.assign(size_t(num_vis_clusters), 0);
        s.pending.clear();
        s.pending.reserve(size_t(num_vis_clusters));
    }
    RunJobs(num_vis_portals, true, BasePortalJob);
}
