// vis/basevis.cpp
#include "vis/basevis.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/core.h"
#include "common/threads.h"

int portal_words;
std::vector<VisPoint> portal_points;
std::vector<int> portal_first_point;
uint64_t* portal_flood;
int* portal_flood_count;

namespace {

// Portals are tested in blocks against every other portal, so each portal's
// sphere is read from memory once per block rather than once per portal.
constexpr int BASE_BLOCK = 16;

struct alignas(64) BaseScratch {
    std::vector<uint64_t> front;        // BASE_BLOCK sets of portal_words
    std::vector<uint8_t> cluster_seen;  // one per cluster
    std::vector<int> pending;           // clusters still to flood from
};

BaseScratch base_scratch[MAX_THREADS];

// Plane and bounding sphere of every portal, packed into one cache line each:
// the portal records hold room for a clipped winding each, and reading them
// for every pair left the test waiting on memory.
struct alignas(64) PortalSphere {
    VisPoint normal;
    double dist;
    VisPoint origin;
    double radius;
};

std::vector<PortalSphere> portal_spheres;

bool PointsReach(int portal, const VisPoint& normal, double dist, bool front) {
    for (int k = portal_first_point[size_t(portal)]; k < portal_first_point[size_t(portal) + 1]; k++) {
        double d = VisDot(portal_points[size_t(k)], normal) - dist;
        if (front ? d > VIS_ON_EPSILON : d < -VIS_ON_EPSILON)
            return true;
    }
    return false;
}

// The sphere decides most pairs without looking at points: q must reach in
// front of p, and p behind q.
bool MightSee(int p, int q) {
    const PortalSphere& sp = portal_spheres[size_t(p)];
    const PortalSphere& sq = portal_spheres[size_t(q)];
    double d = VisDot(sq.origin, sp.normal) - sp.dist;
    if (d + sq.radius <= VIS_ON_EPSILON)
        return false;
    double e = VisDot(sp.origin, sq.normal) - sq.dist;
    if (e - sp.radius >= -VIS_ON_EPSILON)
        return false;
    return PointsReach(q, sp.normal, sp.dist, true) && PointsReach(p, sq.normal, sq.dist, false);
}

// The portals leaving the clusters reachable from the portal's own cluster
// through portals of its front set.
void FloodPortal(BaseScratch& s, int portal, const uint64_t* front) {
    uint64_t* flood = portal_flood + size_t(portal) * size_t(portal_words);
    int count = 0;
    std::fill(s.cluster_seen.begin(), s.cluster_seen.end(), 0);
    s.pending.clear();
    int start = vis_portals[portal].cluster;
    s.pending.push_back(start);
    s.cluster_seen[size_t(start)] = 1;
    while (!s.pending.empty()) {
        int c = s.pending.back();
        s.pending.pop_back();
        const VisCluster& vc = vis_clusters[c];
        for (int k = 0; k < vc.numportals; k++) {
            int q = cluster_portals[vc.firstportal + k];
            if (!TestPortalBit(front, q) || TestPortalBit(flood, q))
                continue;
            SetPortalBit(flood, q);
            count++;
            int next = vis_portals[q].cluster;
            if (!s.cluster_seen[size_t(next)]) {
                s.cluster_seen[size_t(next)] = 1;
                s.pending.push_back(next);
            }
        }
    }
    portal_flood_count[portal] = count;
}

void BaseBlockJob(int block) {
    BaseScratch& s = base_scratch[worker_index];
    int first = block * BASE_BLOCK;
    int last = std::min(first + BASE_BLOCK, num_vis_portals);
    std::fill(s.front.begin(), s.front.end(), 0);
    for (int q = 0; q < num_vis_portals; q++)
        for (int p = first; p < last; p++)
            if (q != p && MightSee(p, q))
                SetPortalBit(s.front.data() + size_t(p - first) * size_t(portal_words), q);
    for (int p = first; p < last; p++)
        FloodPortal(s, p, s.front.data() + size_t(p - first) * size_t(portal_words));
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
    portal_words = (num_vis_portals + 63) / 64;
    portal_flood = new uint64_t[size_t(num_vis_portals) * size_t(portal_words) + 1]();
    portal_flood_count = new int[size_t(num_vis_portals) + 1]();
    for (BaseScratch& s : base_scratch) {
        s.front.assign(size_t(BASE_BLOCK) * size_t(portal_words), 0);
        s.cluster_seen.assign(size_t(num_vis_clusters), 0);
        s.pending.clear();
        s.pending.reserve(size_t(num_vis_clusters));
    }
    portal_spheres.resize(size_t(num_vis_portals));
    portal_points.clear();
    portal_first_point.assign(size_t(num_vis_portals) + 1, 0);
    for (int i = 0; i < num_vis_portals; i++) {
        const VisPortal& p = vis_portals[i];
        portal_spheres[size_t(i)] = PortalSphere{p.plane.normal, p.plane.dist, p.origin, p.radius};
        portal_points.insert(portal_points.end(), p.winding.points, p.winding.points + p.winding.numpoints);
        portal_first_point[size_t(i) + 1] = int(portal_points.size());
    }
    RunJobs((num_vis_portals + BASE_BLOCK - 1) / BASE_BLOCK, true, BaseBlockJob);
}
