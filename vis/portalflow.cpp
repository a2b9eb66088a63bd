// vis/portalflow.cpp
#include "vis/portalflow.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "common/core.h"
#include "common/threads.h"

uint64_t* portal_vis;
int* portal_vis_count;
namespace {

// One step of a flow: the portal entered, what of it can be seen and what of
// the source portal can see it.
struct FlowFrame {
    const VisPortal* portal;
    const VisWinding* source;
    const VisWinding* pass;  // nullptr in the first frame: nothing passed yet
    VisWinding source_buffers[2];
    VisWinding pass_buffers[2];
    uint64_t* mightsee;  // portal_words
};

struct alignas(64) FlowScratch {
    // Frames by depth, made when a flow of this worker first goes that deep and
    // kept for every later job, so the flow allocates nothing per call.
    std::vector<FlowFrame*> frames;
    const VisPortal* base;
    uint64_t* vis;  // the base portal's row of the sets being made
    int position;   // of the base portal in the fixed order
};

FlowScratch flow_scratch[MAX_THREADS];

// The schedule: job j runs portal flow_order[j]; portal p is job flow_position[p].
std::vector<int> flow_order;
std::vector<int> flow_position;
std::unique_ptr<std::atomic<bool>[]> portal_done;
std::mutex done_mutex;
std::condition_variable portal_finished;

// Waits until portal p's set is complete; the earliest unfinished job never
// waits, since every job before it is done, so the flow always moves on.
void WaitForPortal(int p) {
    if (portal_done[size_t(p)].load(std::memory_order_acquire))
        return;
    std::unique_lock<std::mutex> lock(done_mutex);
    portal_finished.wait(lock, [&] { return portal_done[size_t(p)].load(std::memory_order_acquire); });
}

FlowFrame& FrameAt(FlowScratch& t, size_t depth) {
    while (t.frames.size() <= depth) {
        FlowFrame* f = new FlowFrame;
        f->mightsee = new uint64_t[size_t(portal_words) + 1];
        t.frames.push_back(f);
    }
    return *t.frames[depth];
}

void ReleaseFrames() {
    for (FlowScratch& t : flow_scratch) {
        for (FlowFrame* f : t.frames) {
            delete[] f->mightsee;
            delete f;
        }
        t.frames.clear();
    }
}

VisWinding* SpareBuffer(VisWinding* buffers, const VisWinding* current) {
    return current == &buffers[0] ? &buffers[1] : &buffers[0];
}

VisPlane Flipped(const VisPlane& p) { return VisPlane{VisPoint{-p.normal.x, -p.normal.y, -p.normal.z}, -p.dist}; }

// Clips target by every plane through an edge of source and a point of pass
// that has source wholly on one side and pass on the other, keeping the side
// of pass (of source, when flip is set). Lines from source through pass stay
// on pass's side of all of them. Each clip writes into whichever of the two
// buffers does not hold its input.
const VisWinding* ClipToSeparators(const VisWinding* source, const VisWinding* pass, const VisWinding* target,
                                   bool flip, VisWinding* buffers) {
    for (int i = 0; i < source->numpoints; i++) {
        int l = (i + 1) % source->numpoints;
        const VisPoint& a = source->points[i];
        const VisPoint& b = source->points[l];
        VisPoint v1{b.x - a.x, b.y - a.y, b.z - a.z};
        for (int j = 0; j < pass->numpoints; j++) {
            const VisPoint& c = pass->points[j];
            VisPoint v2{c.x - a.x, c.y - a.y, c.z - a.z};
            VisPlane plane;
            plane.normal = VisPoint{v1.y * v2.z - v1.z * v2.y, v1.z * v2.x - v1.x * v2.z, v1.x * v2.y - v1.y * v2.x};
            double length = std::sqrt(VisDot(plane.normal, plane.normal));
            if (length < VIS_ON_EPSILON)
                continue;
            plane.normal = VisPoint{plane.normal.x / length, plane.normal.y / length, plane.normal.z / length};
            plane.dist = VisDot(c, plane.normal);

            // Which side holds the source: the first of its other points off the plane tells.
            bool source_in_front = false;
            int k;
            for (k = 0; k < source->numpoints; k++) {
                if (k == i || k == l)
                    continue;
                double d = VisDot(source->points[k], plane.normal) - plane.dist;
                if (d < -VIS_ON_EPSILON)
                    break;
                if (d > VIS_ON_EPSILON) {
                    source_in_front = true;
                    break;
                }
            }
            if (k == source->numpoints)
                continue;  // the plane holds the whole source
            if (source_in_front)
                plane = Flipped(plane);

            // A separator has every point of pass on or in front of it, some in front.
            bool some_front = false;
            for (k = 0; k < pass->numpoints; k++) {
                if (k == j)
                    continue;
                double d = VisDot(pass->points[k], plane.normal) - plane.dist;
                if (d < -VIS_ON_EPSILON)
                    break;
                if (d > VIS_ON_EPSILON)
                    some_front = true;
            }
            if (k != pass->numpoints || !some_front)
                continue;
            if (flip)
                plane = Flipped(plane);

            target = ChopWindingInto(target, plane, SpareBuffer(buffers, target));
            if (!target)
                return nullptr;
            // One separator through this edge is enough: another would
            // mostly repeat it, and clipping by fewer only keeps more.
            break;
        }
    }
    return target;
}

void RecursiveClusterFlow(FlowScratch& t, int cluster, size_t depth) {
    const FlowFrame& prev = *t.frames[depth - 1];
    FlowFrame& stack = FrameAt(t, depth);
    const VisCluster& vc = vis_clusters[cluster];
    for (int n = 0; n < vc.numportals; n++) {
        int qi = cluster_portals[vc.firstportal + n];
        if (!TestPortalBit(prev.mightsee, qi))
            continue;
        const VisPortal& q = vis_portals[qi];

        // Narrow what might be seen beyond q by q's own finished set when it
        // comes far enough before the base portal, else by its base set.
        const uint64_t* test = portal_flood + size_t(qi) * size_t(portal_words);
        if (flow_position[size_t(qi)] + FLOW_WINDOW <= t.position) {
            WaitForPortal(qi);
            test = portal_vis + size_t(qi) * size_t(portal_words);
        }
        uint64_t more = 0;
        for (int w = 0; w < portal_words; w++) {
            stack.mightsee[w] = prev.mightsee[w] & test[w];
            more |= stack.mightsee[w] & ~t.vis[w];
        }
        if (!more && TestPortalBit(t.vis, qi))
            continue;  // nothing new can be seen through it

        stack.portal = &q;
        // What of q is beyond the base portal, and what of the source can look through q.
        stack.pass = ChopWindingInto(&q.winding, t.base->plane, &stack.pass_buffers[0]);
        if (!stack.pass)
            continue;
        stack.source = ChopWindingInto(prev.source, Flipped(q.plane), &stack.source_buffers[0]);
        if (!stack.source)
            continue;

        if (prev.pass) {
            // Only beyond the portal passed through, and only along lines from
            // the source through it, in both orientations.
            stack.pass = ChopWindingInto(stack.pass, prev.portal->plane, SpareBuffer(stack.pass_buffers, stack.pass));
            if (!stack.pass)
                continue;
            stack.pass = ClipToSeparators(stack.source, prev.pass, stack.pass, false, stack.pass_buffers);
            if (!stack.pass)
                continue;
            stack.pass = ClipToSeparators(prev.pass, stack.source, stack.pass, true, stack.pass_buffers);
            if (!stack.pass)
                continue;
            // And only the part of the source that can see what is left of q
            // through the portal passed through: a smaller source gives
            // tighter separators on every later step of this path.
            stack.source = ClipToSeparators(stack.pass, prev.pass, stack.source, false, stack.source_buffers);
            if (!stack.source)
                continue;
            stack.source = ClipToSeparators(prev.pass, stack.pass, stack.source, true, stack.source_buffers);
            if (!stack.source)
                continue;
        }

        SetPortalBit(t.vis, qi);
        RecursiveClusterFlow(t, q.cluster, depth + 1);
    }
}

void FlowPortal(int portal) {
    FlowScratch& t = flow_scratch[worker_index];
    const VisPortal& p = vis_portals[portal];
    t.base = &p;
    t.vis = portal_vis + size_t(portal) * size_t(portal_words);
    t.position = flow_position[size_t(portal)];
    FlowFrame& head = FrameAt(t, 0);
    head.portal = &p;
    head.source = &p.winding;
    head.pass = nullptr;
    std::copy(portal_flood + size_t(portal) * size_t(portal_words),
              portal_flood + size_t(portal + 1) * size_t(portal_words), head.mightsee);
    RecursiveClusterFlow(t, p.cluster, 1);
    int count = 0;
    for (int w = 0; w < portal_words; w++)
        count += std::popcount(t.vis[w]);
    portal_vis_count[portal] = count;
}

void FlowWorker(int /*thread_index*/) {
    for (;;) {
        int job = TakeNextJob();
        if (job == -1)
            break;
        int portal = flow_order[size_t(job)];
        FlowPortal(portal);
        {
            // Under the lock, so a waiter cannot miss the wake-up between its test and its wait.
            std::lock_guard<std::mutex> lock(done_mutex);
            portal_done[size_t(portal)].store(true, std::memory_order_release);
        }
        portal_finished.notify_all();
    }
}

// Lightest portals first: their flows are short, and the heavy ones that come
// later find their neighbours' sets finished and narrow by them.
void BuildSchedule() {
    flow_order.resize(size_t(num_vis_portals));
    for (int i = 0; i < num_vis_portals; i++)
        flow_order[size_t(i)] = i;
    std::stable_sort(flow_order.begin(), flow_order.end(),
                     [](int a, int b) { return portal_flood_count[a] < portal_flood_count[b]; });
    flow_position.assign(size_t(num_vis_portals), 0);
    for (int j = 0; j < num_vis_portals; j++)
        flow_position[size_t(flow_order[size_t(j)])] = j;
    portal_done.reset(new std::atomic<bool>[size_t(num_vis_portals) + 1]);
    for (int i = 0; i <= num_vis_portals; i++)
        portal_done[size_t(i)].store(false);
}

}  // namespace

const VisWinding* ChopWindingInto(const VisWinding* in, const VisPlane& plane, VisWinding* out) {
    double dists[MAX_VIS_WINDING_POINTS + 1];
    int sides[MAX_VIS_WINDING_POINTS + 1];
    int front = 0, back = 0;
    for (int i = 0; i < in->numpoints; i++) {
        double d = VisDot(in->points[i], plane.normal) - plane.dist;
        dists[i] = d;
        if (d > VIS_ON_EPSILON) {
            sides[i] = 1;
            front++;
        } else if (d < -VIS_ON_EPSILON) {
            sides[i] = -1;
            back++;
        } else {
            sides[i] = 0;
        }
    }
    if (!back)
        return in;
    if (!front)
        return nullptr;
    dists[in->numpoints] = dists[0];
    sides[in->numpoints] = sides[0];

    int n = 0;
    for (int i = 0; i < in->numpoints; i++) {
        const VisPoint& p1 = in->points[i];
        if (sides[i] >= 0) {
            if (n == MAX_VIS_WINDING_POINTS)
                return in;
            out->points[n++] = p1;
        }
        if (sides[i] == 0 || sides[i + 1] == 0 || sides[i + 1] == sides[i])
            continue;
        const VisPoint& p2 = in->points[(i + 1) % in->numpoints];
        double t = dists[i] / (dists[i] - dists[i + 1]);
        if (n == MAX_VIS_WINDING_POINTS)
            return in;
        out->points[n++] = VisPoint{p1.x + t * (p2.x - p1.x), p1.y + t * (p2.y - p1.y), p1.z + t * (p2.z - p1.z)};
    }
    out->numpoints = n;
    return out;
}

void ReleasePortalFlow() {
    delete[] portal_vis;
    delete[] portal_vis_count;
    portal_vis = nullptr;
    portal_vis_count = nullptr;
}

void PortalFlow() {
    ReleasePortalFlow();
    size_t words = size_t(num_vis_portals) * size_t(portal_words) + 1;
    portal_vis = new uint64_t[words]();
    portal_vis_count = new int[size_t(num_vis_portals) + 1]();
    if (numthreads == -1)
        ChooseThreadCount();
    BuildSchedule();
    RunThreads(num_vis_portals, true, FlowWorker);
    portal_done.reset();
    ReleaseFrames();
}
