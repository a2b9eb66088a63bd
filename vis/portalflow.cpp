// vis/portalflow.cpp
#include "vis/portalflow.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ctime>
#include <vector>

#include "common/core.h"
#include "common/threads.h"
#include "vis/visrows.h"

uint64_t* portal_vis;
int* portal_vis_count;
int64_t* portal_flow_paths;
FlowPass flow_passes[MAX_FLOW_PASSES];
int num_flow_passes;
int64_t flow_split_paths = FLOW_SPLIT_PATHS;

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
    // Words of mightsee that may be nonzero: lo to hi - 1. The words outside
    // are stale and never read, so narrowing a set touches only its span.
    int lo, hi;
    // The separators between source and pass both ways, made once: they
    // narrow mightsee, and clip the pass of every next portal that leaves
    // the source whole.
    VisPlane separators[2 * MAX_VIS_WINDING_POINTS];
    int numseparators;
};

struct alignas(64) FlowScratch {
    // Frames by depth, made when a flow of this worker first goes that deep and
    // kept for every later job, so the flow allocates nothing per call.
    std::vector<FlowFrame*> frames;
    const VisPortal* base;
    uint64_t* vis;  // the base portal's row of the sets being made
    int64_t paths;  // steps taken by this worker in the pass under way
    int64_t clips;  // windings clipped by it
    // The first state each portal was entered in by the flow under way, in a
    // table by portal number; a later state inside it adds nothing.
    struct State* states;
    uint64_t* state_sets;  // FLOW_STATES sets of portal_words
    int flow_serial;       // of the base portal's flow under way, to tell stale states
    int64_t dominated;     // states dropped for lying inside a kept one
    std::vector<uint64_t> own_vis;  // the set the job under way makes
    size_t job_depth;               // of the state the job under way started from
    int64_t job_paths;              // paths before it started
    int portal;                     // whose flow the job is part of
    bool handed_off;                // some of the job's states went to other jobs
};

FlowScratch flow_scratch[MAX_THREADS];

// Portals map onto this many state slots; a slot keeps the first portal that
// takes it during a flow. Enough that a flow's portals rarely share one.
constexpr int FLOW_STATES = 1024;

struct State {
    int portal;
    int serial;
    int lo, hi;  // span of its set
    VisWinding source;
    VisWinding pass;
};

// Whether every point of inner lies inside outer, both in one plane.
bool WindingInside(const VisWinding& inner, const VisWinding& outer, const VisPoint& normal) {
    constexpr double INSIDE_EPSILON = 0.01;  // well inside the flow's own tolerance
    for (int i = 0; i < outer.numpoints; i++) {
        const VisPoint& a = outer.points[i];
        const VisPoint& b = outer.points[(i + 1) % outer.numpoints];
        VisPoint e{b.x - a.x, b.y - a.y, b.z - a.z};
        VisPoint in{normal.y * e.z - normal.z * e.y, normal.z * e.x - normal.x * e.z, normal.x * e.y - normal.y * e.x};
        double length = std::sqrt(VisDot(in, in));
        if (length < 1e-9)
            continue;
        // Orient the edge's normal toward the rest of outer.
        const VisPoint& c = outer.points[(i + 2) % outer.numpoints];
        double side = (c.x - a.x) * in.x + (c.y - a.y) * in.y + (c.z - a.z) * in.z;
        double sign = side < 0 ? -1.0 : 1.0;
        for (int k = 0; k < inner.numpoints; k++) {
            const VisPoint& x = inner.points[k];
            double d = sign * ((x.x - a.x) * in.x + (x.y - a.y) * in.y + (x.z - a.z) * in.z) / length;
            if (d < -INSIDE_EPSILON)
                return false;
        }
    }
    return true;
}

// True when a state of this flow already entered portal q with as much of
// the source, as much of q and as much to see: it found all this one would.
// Otherwise keeps this one when its slot is free.
bool DominatedState(FlowScratch& t, int q, const FlowFrame& f) {
    const VisWinding* source = f.source;
    const VisWinding* pass = f.pass;
    int slot = q & (FLOW_STATES - 1);
    State& s = t.states[slot];
    uint64_t* set = t.state_sets + size_t(slot) * size_t(portal_words);
    if (s.serial != t.flow_serial) {
        s.serial = t.flow_serial;
        s.portal = q;
        s.source.numpoints = source->numpoints;
        std::copy(source->points, source->points + source->numpoints, s.source.points);
        s.pass.numpoints = pass->numpoints;
        std::copy(pass->points, pass->points + pass->numpoints, s.pass.points);
        s.lo = f.lo;
        s.hi = f.hi;
        std::copy(f.mightsee + f.lo, f.mightsee + f.hi, set + f.lo);
        return false;
    }
    if (s.portal != q)
        return false;
    for (int w = f.lo; w < f.hi; w++)
        if (f.mightsee[w] & ~(w >= s.lo && w < s.hi ? set[w] : 0))
            return false;
    if (!WindingInside(*pass, s.pass, vis_portals[q].plane.normal))
        return false;
    if (!WindingInside(*source, s.source, t.base->plane.normal))
        return false;
    t.dominated++;
    return true;
}

// Each portal's bounding sphere, packed: a capped flow tests thousands of
// portals against its separators where it stops.
struct PortalSphere {
    VisPoint origin;
    double radius;
};
std::vector<PortalSphere> flow_spheres;

// The pass under way. Every flow narrows by narrow_sets, which are final
// before the pass starts, so no flow waits for another and the answer does
// not depend on which thread finished first, nor on how many there are.
const uint64_t* narrow_sets;
uint64_t* pass_sets;
int pass_depth_cap;  // 0: flows run to their end
std::vector<int> flow_order;
bool split_flows;
int next_flow;  // in flow_order, under split_mutex
std::vector<int> flow_group;   // of each portal
std::vector<int> group_start;  // in flow_order, one past the last group too
int current_group;
// Paths each portal's flow walked in the pass under way, and in the one
// before: the best guess of what its flow in this pass will cost.
std::vector<int64_t> pass_paths;
std::vector<int64_t> last_pass_paths;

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
        delete[] t.states;
        delete[] t.state_sets;
        t.states = nullptr;
        t.state_sets = nullptr;
        std::vector<uint64_t>().swap(t.own_vis);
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

// The first plane through edge i of source and a point of pass that has
// source wholly on one side and pass on the other, facing pass (source, when
// flip is set). Lines from source through pass stay on pass's side of it.
bool SeparatorThroughEdge(const VisWinding* source, const VisWinding* pass, int i, bool flip, VisPlane& plane) {
    int l = i + 1 == source->numpoints ? 0 : i + 1;
    const VisPoint& a = source->points[i];
    const VisPoint& b = source->points[l];
    VisPoint v1{b.x - a.x, b.y - a.y, b.z - a.z};
    constexpr double EPSILON2 = VIS_ON_EPSILON * VIS_ON_EPSILON;
    for (int j = 0; j < pass->numpoints; j++) {
        const VisPoint& c = pass->points[j];
        VisPoint v2{c.x - a.x, c.y - a.y, c.z - a.z};
        // Tested unnormalized, against the tolerance scaled by the normal's
        // length, squared: only the plane that passes is normalized.
        VisPoint n{v1.y * v2.z - v1.z * v2.y, v1.z * v2.x - v1.x * v2.z, v1.x * v2.y - v1.y * v2.x};
        double length2 = VisDot(n, n);
        if (length2 < EPSILON2)
            continue;
        const double tolerance2 = EPSILON2 * length2;
        double dist = VisDot(c, n);

        // Which side holds the source: the first of its other points off the plane tells.
        bool source_in_front = false;
        int k;
        for (k = 0; k < source->numpoints; k++) {
            if (k == i || k == l)
                continue;
            double d = VisDot(source->points[k], n) - dist;
            if (d * d > tolerance2) {
                source_in_front = d > 0;
                break;
            }
        }
        if (k == source->numpoints)
            continue;  // the plane holds the whole source
        // A separator has every point of pass on or in front of it, some in
        // front: on the side away from the source.
        bool some_off = false;
        for (k = 0; k < pass->numpoints; k++) {
            if (k == j)
                continue;
            double d = VisDot(pass->points[k], n) - dist;
            if (d * d > tolerance2) {
                if ((d > 0) == source_in_front)
                    break;
                some_off = true;
            }
        }
        if (k != pass->numpoints || !some_off)
            continue;
        if (source_in_front) {
            n = VisPoint{-n.x, -n.y, -n.z};
            dist = -dist;
        }
        double length = std::sqrt(length2);
        plane.normal = VisPoint{n.x / length, n.y / length, n.z / length};
        plane.dist = dist / length;
        if (flip)
            plane = Flipped(plane);
        return true;
    }
    return false;
}

// Clips target by the separator through each edge of source (one is
// enough: another would mostly repeat it, and clipping by fewer only keeps
// more). Each clip writes into whichever of the two buffers does not hold
// its input.
const VisWinding* ClipToSeparators(const VisWinding* source, const VisWinding* pass, const VisWinding* target,
                                   bool flip, VisWinding* buffers, int64_t& clips) {
    VisPlane plane;
    for (int i = 0; i < source->numpoints; i++) {
        if (!SeparatorThroughEdge(source, pass, i, flip, plane))
            continue;
        clips++;
        target = ChopWindingInto(target, plane, SpareBuffer(buffers, target));
        if (!target)
            return nullptr;
    }
    return target;
}

// The separators between the frame's source and pass, the source's edges
// first, then the pass's.
void FindSeparators(FlowFrame& f) {
    int n = 0;
    for (int i = 0; i < f.source->numpoints; i++)
        if (SeparatorThroughEdge(f.source, f.pass, i, false, f.separators[n]))
            n++;
    for (int i = 0; i < f.pass->numpoints; i++)
        if (SeparatorThroughEdge(f.pass, f.source, i, true, f.separators[n]))
            n++;
    f.numseparators = n;
}

const VisWinding* ClipByPlanes(const VisPlane* planes, int n, const VisWinding* target, VisWinding* buffers,
                               int64_t& clips) {
    for (int k = 0; k < n && target; k++) {
        clips++;
        target = ChopWindingInto(target, planes[k], SpareBuffer(buffers, target));
    }
    return target;
}

// Whether all of portal r lies behind the plane: its sphere decides most
// portals, its points the rest, which matters for the long thin portals of
// doorways, whose spheres reach far past them.
bool PortalBehind(int r, const VisPlane& plane) {
    const PortalSphere& sphere = flow_spheres[size_t(r)];
    double d = VisDot(sphere.origin, plane.normal) - plane.dist;
    if (d - sphere.radius > -VIS_ON_EPSILON)
        return false;
    if (d + sphere.radius <= -VIS_ON_EPSILON)
        return true;
    for (int i = portal_first_point[size_t(r)]; i < portal_first_point[size_t(r) + 1]; i++)
        if (VisDot(portal_points[size_t(i)], plane.normal) - plane.dist > -VIS_ON_EPSILON)
            return false;
    return true;
}

// Keeps of the frame's mightsee the portals that reach into the space that
// lines from its source through its pass can reach, the pass side of every
// separator; returns whether any is left that vis lacks.
// Portals vis already holds are kept untested: they add nothing new, and
// testing them cost more than the paths they would save.
bool NarrowToSeparators(const FlowScratch& t, FlowFrame& f) {
    const VisPlane* planes = f.separators;
    const int n = f.numseparators;
    int last_out = 0;
    uint64_t more = 0;
    int lo = f.hi, hi = f.lo;
    for (int w = f.lo; w < f.hi; w++) {
        uint64_t keep = f.mightsee[w];
        for (uint64_t bits = keep & ~t.vis[w]; bits; bits &= bits - 1) {
            int r = w * 64 + std::countr_zero(bits);
            // Portals close in number lie close in space, so the separator
            // that dropped the last one is tried first.
            bool out = n && PortalBehind(r, planes[last_out]);
            for (int k = 0; k < n && !out; k++)
                if (k != last_out && PortalBehind(r, planes[k])) {
                    out = true;
                    last_out = k;
                }
            if (out)
                keep &= ~(bits & (~bits + 1));
        }
        f.mightsee[w] = keep;
        more |= keep & ~t.vis[w];
        if (keep) {
            lo = std::min(lo, w);
            hi = w + 1;
        }
    }
    f.lo = lo;
    f.hi = std::max(lo, hi);
    return more != 0;
}

struct SplitJob {
    int portal;
    size_t depth;
    const VisPortal* frame_portal;
    VisWinding source, pass;
    VisPlane separators[2 * MAX_VIS_WINDING_POINTS];
    int numseparators;
    std::vector<uint64_t> mightsee, vis;
    int lo, hi;  // span of mightsee
};

// Heavy flows hand states off to a shared stack that every worker of the
// group takes from; the group ends when the portals and the stack are done.
std::mutex split_mutex;
std::condition_variable split_ready;
std::vector<SplitJob*> split_queue;
std::vector<SplitJob*> split_free;  // recycled, so the flow allocates only while the stack grows
std::vector<std::unique_ptr<SplitJob>> split_jobs;
int split_outstanding;  // handed off and not finished
int group_end;          // in flow_order, of the group under way

void HandOff(FlowScratch& t, const FlowFrame& f, size_t depth) {
    SplitJob* job;
    {
        std::lock_guard<std::mutex> lock(split_mutex);
        if (split_free.empty()) {
            split_jobs.push_back(std::make_unique<SplitJob>());
            split_free.push_back(split_jobs.back().get());
        }
        job = split_free.back();
        split_free.pop_back();
    }
    job->portal = t.portal;
    job->depth = depth;
    job->frame_portal = f.portal;
    job->source.numpoints = f.source->numpoints;
    std::copy(f.source->points, f.source->points + f.source->numpoints, job->source.points);
    job->pass.numpoints = f.pass->numpoints;
    std::copy(f.pass->points, f.pass->points + f.pass->numpoints, job->pass.points);
    std::copy(f.separators, f.separators + f.numseparators, job->separators);
    job->numseparators = f.numseparators;
    job->mightsee.assign(f.mightsee, f.mightsee + portal_words);
    job->lo = f.lo;
    job->hi = f.hi;
    job->vis.assign(t.vis, t.vis + portal_words);
    t.handed_off = true;
    std::lock_guard<std::mutex> lock(split_mutex);
    split_queue.push_back(job);
    split_ready.notify_one();
}

void RecursiveClusterFlow(FlowScratch& t, int cluster, size_t depth) {
    const FlowFrame& prev = *t.frames[depth - 1];
    FlowFrame& stack = FrameAt(t, depth);
    const VisCluster& vc = vis_clusters[cluster];
    for (int n = 0; n < vc.numportals; n++) {
        int qi = cluster_portals[vc.firstportal + n];
        if ((qi >> 6) < prev.lo || (qi >> 6) >= prev.hi || !TestPortalBit(prev.mightsee, qi))
            continue;
        const VisPortal& q = vis_portals[qi];

        // Beyond q, only what q itself might see.
        const uint64_t* test = (flow_group[size_t(qi)] < current_group ? pass_sets : narrow_sets) +
                               size_t(qi) * size_t(portal_words);
        uint64_t more = 0;
        for (int w = prev.lo; w < prev.hi; w++) {
            uint64_t m = prev.mightsee[w] & test[w];
            stack.mightsee[w] = m;
            more |= m & ~t.vis[w];
        }
        int lo = prev.lo, hi = prev.hi;
        while (lo < hi && !stack.mightsee[lo])
            lo++;
        while (hi > lo && !stack.mightsee[hi - 1])
            hi--;
        stack.lo = lo;
        stack.hi = hi;
        if (!more && TestPortalBit(t.vis, qi))
            continue;  // nothing new can be seen through it

        stack.portal = &q;
        // What of q is beyond the base portal, and what of the source can look through q.
        t.clips += 2;
        stack.pass = ChopWindingInto(&q.winding, t.base->plane, &stack.pass_buffers[0]);
        if (!stack.pass)
            continue;
        stack.source = ChopWindingInto(prev.source, Flipped(q.plane), &stack.source_buffers[0]);
        if (!stack.source)
            continue;

        if (prev.pass) {
            // Only beyond the portal passed through, and only along lines from
            // the source through it, in both orientations: the separators
            // the previous frame found when the source is still its own.
            t.clips++;
            stack.pass = ChopWindingInto(stack.pass, prev.portal->plane, SpareBuffer(stack.pass_buffers, stack.pass));
            if (!stack.pass)
                continue;
            if (stack.source == prev.source) {
                stack.pass = ClipByPlanes(prev.separators, prev.numseparators, stack.pass, stack.pass_buffers, t.clips);
            } else {
                stack.pass = ClipToSeparators(stack.source, prev.pass, stack.pass, false, stack.pass_buffers, t.clips);
                if (!stack.pass)
                    continue;
                stack.pass = ClipToSeparators(prev.pass, stack.source, stack.pass, true, stack.pass_buffers, t.clips);
            }
            if (!stack.pass)
                continue;
            // And only the part of the source that can see what is left of q
            // through the portal passed through: a smaller source gives
            // tighter separators on every later step of this path. The
            // separators the other way round clipped it by a hair more, at a
            // twelfth of the flow's time.
            stack.source = ClipToSeparators(stack.pass, prev.pass, stack.source, false, stack.source_buffers, t.clips);
            if (!stack.source)
                continue;
        }

        SetPortalBit(t.vis, qi);
        t.paths++;
        // Beyond q, only what lines from the source through what is left of q can reach.
        FindSeparators(stack);
        if (!NarrowToSeparators(t, stack))
            continue;
        if (prev.pass && DominatedState(t, qi, stack))
            continue;
        if (pass_depth_cap && depth >= size_t(pass_depth_cap)) {
            // A capped flow takes all that might be seen beyond the last
            // portal it clipped as seen: a bound, not the answer.
            for (int w = stack.lo; w < stack.hi; w++)
                t.vis[w] |= stack.mightsee[w];
            continue;
        }
        if (split_flows && t.paths - t.job_paths > flow_split_paths) {
            HandOff(t, stack, depth);
            continue;
        }
        RecursiveClusterFlow(t, q.cluster, depth + 1);
    }
}

// Merges the set a job made into its portal's row: with atomics when other
// jobs of the same flow may be merging too. Either way the row ends the
// union of all, whatever the order.
void MergeJob(FlowScratch& t, bool shared) {
    uint64_t* row = pass_sets + size_t(t.portal) * size_t(portal_words);
    const int64_t paths = t.paths - t.job_paths;
    if (!shared) {
        std::copy(t.vis, t.vis + portal_words, row);
        portal_flow_paths[t.portal] += paths;
        pass_paths[size_t(t.portal)] += paths;
        return;
    }
    for (int w = 0; w < portal_words; w++)
        if (t.vis[w])
            std::atomic_ref<uint64_t>(row[w]).fetch_or(t.vis[w], std::memory_order_relaxed);
    std::atomic_ref<int64_t>(portal_flow_paths[t.portal]).fetch_add(paths, std::memory_order_relaxed);
    std::atomic_ref<int64_t>(pass_paths[size_t(t.portal)]).fetch_add(paths, std::memory_order_relaxed);
}

// The portal sees q only if q's reverse sees the portal's reverse: where
// q's reverse belongs to a finished group, its set decides.
void NarrowBySymmetry(int portal, uint64_t* mightsee) {
    const int reverse = portal ^ 1;
    for (int w = 0; w < portal_words; w++) {
        uint64_t keep = mightsee[w];
        for (uint64_t bits = keep; bits; bits &= bits - 1) {
            int r = (w * 64 + std::countr_zero(bits)) ^ 1;
            if (flow_group[size_t(r)] < current_group &&
                !TestPortalBit(pass_sets + size_t(r) * size_t(portal_words), reverse))
                keep &= ~(bits & (~bits + 1));
        }
        mightsee[w] = keep;
    }
}

void FlowPortal(FlowScratch& t, int portal) {
    const VisPortal& p = vis_portals[portal];
    t.base = &p;
    t.portal = portal;
    t.vis = t.own_vis.data();
    std::fill(t.vis, t.vis + portal_words, 0);
    t.flow_serial++;
    t.job_depth = 0;
    t.job_paths = t.paths;
    t.handed_off = false;
    FlowFrame& head = FrameAt(t, 0);
    head.portal = &p;
    head.source = &p.winding;
    head.pass = nullptr;
    const uint64_t* start = narrow_sets + size_t(portal) * size_t(portal_words);
    std::copy(start, start + portal_words, head.mightsee);
    if (current_group > 0)
        NarrowBySymmetry(portal, head.mightsee);
    head.lo = 0;
    head.hi = portal_words;
    RecursiveClusterFlow(t, p.cluster, 1);
    MergeJob(t, t.handed_off);
}

// A state handed off by a heavy flow: its frame, copied whole, and what the
// flow had seen when it handed it off.
void RunSplitJob(FlowScratch& t, SplitJob& job) {
    t.base = &vis_portals[job.portal];
    t.portal = job.portal;
    t.vis = t.own_vis.data();
    std::copy(job.vis.begin(), job.vis.begin() + portal_words, t.vis);
    t.flow_serial++;
    t.job_depth = job.depth;
    t.job_paths = t.paths;
    t.handed_off = false;
    FlowFrame& f = FrameAt(t, job.depth);
    f.portal = job.frame_portal;
    f.source_buffers[0] = job.source;
    f.pass_buffers[0] = job.pass;
    f.source = &f.source_buffers[0];
    f.pass = &f.pass_buffers[0];
    std::copy(job.mightsee.begin(), job.mightsee.begin() + portal_words, f.mightsee);
    f.lo = job.lo;
    f.hi = job.hi;
    std::copy(job.separators, job.separators + job.numseparators, f.separators);
    f.numseparators = job.numseparators;
    RecursiveClusterFlow(t, f.portal->cluster, job.depth + 1);
    MergeJob(t, true);
}

// Takes handed-off states first, so heavy flows finish early, then the
// group's portals in order; returns when both are gone and no job is under
// way that could hand off more.
void FlowWorker(int /*thread_index*/) {
    FlowScratch& t = flow_scratch[worker_index];
    if (!t.states) {
        // On the worker itself, so the pages are touched on every core at once;
        // only a slot's serial needs a value before its first use.
        t.states = new State[FLOW_STATES];
        for (int i = 0; i < FLOW_STATES; i++)
            t.states[i].serial = 0;
        t.state_sets = new uint64_t[size_t(FLOW_STATES) * size_t(portal_words) + 1];
        t.own_vis.resize(size_t(portal_words) + 1);
    }
    for (;;) {
        SplitJob* job = nullptr;
        int portal = -1;
        {
            std::unique_lock<std::mutex> lock(split_mutex);
            split_ready.wait(lock, [] {
                return !split_queue.empty() || next_flow < group_end || split_outstanding == 0;
            });
            if (!split_queue.empty()) {
                job = split_queue.back();
                split_queue.pop_back();
            } else if (next_flow < group_end) {
                portal = flow_order[size_t(next_flow++)];
            } else {
                return;
            }
            split_outstanding++;
        }
        if (job)
            RunSplitJob(t, *job);
        else
            FlowPortal(t, portal);
        std::lock_guard<std::mutex> lock(split_mutex);
        if (job)
            split_free.push_back(job);
        if (--split_outstanding == 0)
            split_ready.notify_all();
    }
}

int SetSize(const uint64_t* set) {
    int count = 0;
    for (int w = 0; w < portal_words; w++)
        count += std::popcount(set[w]);
    return count;
}

// Portals in groups, lightest first, by what each might see: a group's flows
// narrow by the sets the groups before it finished, which are final before
// the group starts. Inside a group the heaviest come first, so the long
// flows start early and the short ones fill the gaps at the end.
void BuildOrder(int groups) {
    std::vector<int> weight(static_cast<size_t>(num_vis_portals));
    for (int p = 0; p < num_vis_portals; p++)
        weight[size_t(p)] = SetSize(narrow_sets + size_t(p) * size_t(portal_words));
    flow_order.resize(size_t(num_vis_portals));
    for (int i = 0; i < num_vis_portals; i++)
        flow_order[size_t(i)] = i;
    std::stable_sort(flow_order.begin(), flow_order.end(),
                     [&](int a, int b) { return weight[size_t(a)] < weight[size_t(b)]; });
    group_start.assign(size_t(groups) + 1, num_vis_portals);
    flow_group.assign(size_t(num_vis_portals), 0);
    for (int g = 0; g < groups; g++) {
        int first = int(int64_t(num_vis_portals) * g / groups);
        int last = int(int64_t(num_vis_portals) * (g + 1) / groups);
        group_start[size_t(g)] = first;
        for (int j = first; j < last; j++)
            flow_group[size_t(flow_order[size_t(j)])] = g;
        std::stable_sort(flow_order.begin() + first, flow_order.begin() + last, [&](int a, int b) {
            return last_pass_paths[size_t(a)] != last_pass_paths[size_t(b)]
                       ? last_pass_paths[size_t(a)] > last_pass_paths[size_t(b)]
                       : weight[size_t(a)] > weight[size_t(b)];
        });
    }
}

// A line through p and then q runs back through q's reverse and then p's
// reverse, so p can see through q only if reverse(q) can see through
// reverse(p): pass_sets keeps of narrow_sets the bits both ways agree on.
void SymmetryJob(int p) {
    const uint64_t* row = narrow_sets + size_t(p) * size_t(portal_words);
    uint64_t* out = pass_sets + size_t(p) * size_t(portal_words);
    const int reverse = p ^ 1;
    int count = 0;
    for (int w = 0; w < portal_words; w++) {
        uint64_t keep = 0;
        for (uint64_t bits = row[w]; bits; bits &= bits - 1) {
            int q = w * 64 + std::countr_zero(bits);
            if (TestPortalBit(narrow_sets + size_t(q ^ 1) * size_t(portal_words), reverse))
                keep |= bits & (~bits + 1);
        }
        out[w] = keep;
        count += std::popcount(keep);
    }
    portal_vis_count[p] = count;
}

double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double ProcessorSeconds() { return double(std::clock()) / CLOCKS_PER_SEC; }

// The progress marks of the full pass, a tenth at a time as its groups end.
void PrintGroupMarks(int group, int groups) {
    for (int tenth = 10 * group / groups; tenth < 10 * (group + 1) / groups; tenth++)
        std::printf("%i...", tenth);
    std::fflush(stdout);
}

// One pass: every portal's flow from narrow into out, in groups each
// narrowed by the ones before, then the symmetry when asked; the figures of
// the pass go to flow_passes, and its progress marks out when asked.
void RunPass(const char* name, const uint64_t* narrow, uint64_t* out, int depth_cap, bool symmetric, int groups,
             bool marks) {
    double wall = WallSeconds(), processor = ProcessorSeconds();
    for (int i = 0; i < std::max(1, numthreads); i++) {
        FlowScratch& t = flow_scratch[i];
        t.paths = 0;
        t.clips = 0;
        t.dominated = 0;
    }
    narrow_sets = narrow;
    pass_sets = out;
    pass_depth_cap = depth_cap;
    split_flows = depth_cap == 0;
    std::fill(out, out + size_t(num_vis_portals) * size_t(portal_words), 0);
    last_pass_paths.swap(pass_paths);
    last_pass_paths.resize(size_t(num_vis_portals));
    pass_paths.assign(size_t(num_vis_portals), 0);
    BuildOrder(groups);
    for (current_group = 0; current_group < groups; current_group++) {
        next_flow = group_start[size_t(current_group)];
        group_end = group_start[size_t(current_group) + 1];
        split_outstanding = 0;
        RunThreads(numthreads, false, FlowWorker);
        if (marks && !verbose)
            PrintGroupMarks(current_group, groups);
    }
    if (marks && !verbose)
        std::printf(" (%i)\n", int(WallSeconds() - wall));
    for (int p = 0; p < num_vis_portals; p++)
        portal_vis_count[p] = SetSize(out + size_t(p) * size_t(portal_words));
    if (symmetric) {
        // Through a spare set: the flow's sets are read while the kept bits are written.
        size_t words = size_t(num_vis_portals) * size_t(portal_words);
        uint64_t* spare = new uint64_t[words + 1];
        narrow_sets = out;
        pass_sets = spare;
        RunJobs(num_vis_portals, false, SymmetryJob);
        std::copy(spare, spare + words, out);
        delete[] spare;
    }
    FlowPass& f = flow_passes[num_flow_passes++];
    f = FlowPass{};
    f.name = name;
    for (const FlowScratch& t : flow_scratch) {
        f.paths += t.paths;
        f.clips += t.clips;
        f.dominated += t.dominated;
    }
    f.seconds = WallSeconds() - wall;
    f.busy = (ProcessorSeconds() - processor) / (std::max(1, numthreads) * std::max(f.seconds, 1e-9));
    int64_t total = 0;
    for (int p = 0; p < num_vis_portals; p++)
        total += portal_vis_count[p];
    f.portals = num_vis_portals ? double(total) / num_vis_portals : 0;
    f.pairs = total;
    if (verbose) {
        BuildClusterRows(out);
        f.clusters = AverageClustersVisible();
        VerbosePrint("pass %i (%s): %.2f s, workers busy %.2f, average clusters visible %.2f, "
                     "average portal set %.1f, %lld paths, %lld clips, %lld dominated\n",
                     num_flow_passes, name, f.seconds, f.busy, f.clusters, f.portals, (long long)f.paths,
                     (long long)f.clips, (long long)f.dominated);
    }
}

}  // namespace

const VisWinding* ChopWindingInto(const VisWinding* in, const VisPlane& plane, VisWinding* out) {
    // Most chops cut nothing: the sides are told without a branch per point,
    // and worked out again only for the windings that are cut.
    double dists[MAX_VIS_WINDING_POINTS + 1];
    bool front = false, back = false;
    for (int i = 0; i < in->numpoints; i++) {
        double d = VisDot(in->points[i], plane.normal) - plane.dist;
        dists[i] = d;
        front |= d > VIS_ON_EPSILON;
        back |= d < -VIS_ON_EPSILON;
    }
    if (!back)
        return in;
    if (!front)
        return nullptr;
    dists[in->numpoints] = dists[0];
    auto side = [](double d) { return d > VIS_ON_EPSILON ? 1 : d < -VIS_ON_EPSILON ? -1 : 0; };

    int n = 0;
    int side1 = side(dists[0]);
    for (int i = 0; i < in->numpoints; i++) {
        const VisPoint& p1 = in->points[i];
        const int side2 = side(dists[i + 1]);
        if (side1 >= 0) {
            if (n == MAX_VIS_WINDING_POINTS)
                return in;
            out->points[n++] = p1;
        }
        if (side1 != 0 && side2 != 0 && side2 != side1) {
            const VisPoint& p2 = in->points[i + 1 == in->numpoints ? 0 : i + 1];
            double t = dists[i] / (dists[i] - dists[i + 1]);
            if (n == MAX_VIS_WINDING_POINTS)
                return in;
            out->points[n++] =
                VisPoint{p1.x + t * (p2.x - p1.x), p1.y + t * (p2.y - p1.y), p1.z + t * (p2.z - p1.z)};
        }
        side1 = side2;
    }
    out->numpoints = n;
    return out;
}

void ReleasePortalFlow() {
    delete[] portal_vis;
    delete[] portal_vis_count;
    delete[] portal_flow_paths;
    portal_vis = nullptr;
    portal_vis_count = nullptr;
    portal_flow_paths = nullptr;
}

void PortalFlow() {
    ReleasePortalFlow();
    size_t words = size_t(num_vis_portals) * size_t(portal_words) + 1;
    portal_vis = new uint64_t[words]();
    portal_vis_count = new int[size_t(num_vis_portals) + 1]();
    portal_flow_paths = new int64_t[size_t(num_vis_portals) + 1]();
    num_flow_passes = 0;
    pass_paths.assign(size_t(num_vis_portals), 0);
    flow_spheres.resize(size_t(num_vis_portals));
    for (int i = 0; i < num_vis_portals; i++)
        flow_spheres[size_t(i)] = PortalSphere{vis_portals[i].origin, vis_portals[i].radius};
    if (numthreads == -1)
        ChooseThreadCount();
    // The passes and groups are many short runs: the same threads serve them all.
    StartWorkerPool();
    // The first bound: short flows from the base sets, then longer ones from
    // those, each closed by the symmetry; then the full flow narrowed by it.
    uint64_t* bound = new uint64_t[words]();
    RunPass("bound", portal_flood, portal_vis, FLOW_BOUND_DEPTH, true, 1, false);
    RunPass("bound", portal_vis, bound, FLOW_LONG_BOUND_DEPTH, true, FLOW_GROUPS, false);
    RunPass("full", bound, portal_vis, 0, false, FLOW_GROUPS, true);
    delete[] bound;
    StopWorkerPool();
    ReleaseFrames();
    split_free.clear();
    split_jobs.clear();
}
