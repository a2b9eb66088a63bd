// vis/portalflow.h
#pragma once
// Full visibility: for every one-way portal, a flow through the clusters it
// might see, clipping each next portal by the separating planes between the
// portal's own winding and the portal passed through (cell-and-portal
// visibility), stopping where nothing of a portal is left.
#include <cstdint>

#include "vis/basevis.h"

// The first bound's flows stop this many portals past their own, then this
// many in a second pass narrowed by the first, and take all that might be
// seen beyond, within the last separators, as seen. The second pass runs in
// groups like the full one, so its later flows narrow by its earlier sets.
// The full flow's own groups narrow it about as well from a looser bound, so
// shallow bounds cost least: 1 and 4 take small 13% less than 2 and 6 and
// medium 10% less, large the same.
constexpr int FLOW_BOUND_DEPTH = 1;
constexpr int FLOW_LONG_BOUND_DEPTH = 4;
// The full flow and the second bound pass run in this many groups of
// portals, lightest first, each narrowed by the sets of the groups before
// it: more groups narrow better but leave cores idle at each group's end.
constexpr int FLOW_GROUPS = 16;
// A job of the full pass (a portal's flow, or a state it handed off) that
// has walked this many paths hands every further state it reaches to any
// idle worker, with what it has seen so far: a rule of the job alone, so the
// sets stay the same at any thread count.
constexpr int64_t FLOW_SPLIT_PATHS = 100000;
constexpr int MAX_FLOW_PASSES = 8;

// What one pass of the flow did, for -v.
struct FlowPass {
    const char* name;
    double seconds;   // wall
    double busy;      // processor time / (threads x wall)
    double portals;   // mean portals per set
    double clusters;  // mean clusters per row, measured only with -v
    int64_t pairs;    // portal pairs in all the sets
    int64_t paths;    // steps into a next portal that survived its clips
    int64_t clips;    // windings clipped by a plane
    int64_t dominated;  // states dropped for lying inside one already walked
};

// Row p: the portals that portal p sees.
extern uint64_t* portal_vis;
extern int* portal_vis_count;
// Steps each portal's flows took over all passes: where the time went.
extern int64_t* portal_flow_paths;
extern FlowPass flow_passes[MAX_FLOW_PASSES];
extern int num_flow_passes;
// FLOW_SPLIT_PATHS unless a test lowers it to split even small flows.
extern int64_t flow_split_paths;

// Fills portal_vis from portal_flood (BasePortalVis first) in passes: a
// first bound by capped flows and the symmetry, then the full flow narrowed
// by it. Each pass, and each group of the full one, reads only sets finished
// before it began, and takes its portals heaviest first on every thread, so
// no flow waits for another and the sets do not depend on the thread count.
void PortalFlow();
void ReleasePortalFlow();

// The part of the winding in front of the plane, into out (which must not be
// in). Returns in itself when nothing of it is behind, nullptr when nothing
// is in front, and in as well when the clipped part would not fit a winding,
// which only keeps more of it.
const VisWinding* ChopWindingInto(const VisWinding* in, const VisPlane& plane, VisWinding* out);
