// vis/portalflow.h
#pragma once
// Full visibility: for every one-way portal, a flow through the clusters it
// might see, clipping each next portal by the separating planes between the
// portal's own winding and the portal passed through (cell-and-portal
// visibility), stopping where nothing of a portal is left.
#include <cstdint>

#include "vis/basevis.h"

// Portals run in this many waves, lightest first. A portal's flow narrows what
// it might see by the finished sets of portals of earlier waves only, so the
// answer never depends on which thread finished first.
constexpr int FLOW_WAVES = 8;

// Paths of the bounding passes end after this many portals, taking all they
// might still see; each pass narrows by the bounds of the one before, and the
// full pass starts from the last of them.
constexpr int FLOW_BOUND_DEPTH = 4;
constexpr int FLOW_BOUND_PASSES = 3;
// The full pass too takes all a path might still see once it is this deep:
// on grids of aligned doorways the paths past it multiply beyond any budget
// while what they might see has narrowed to little more than they do see.
constexpr int FLOW_DEPTH_LIMIT = 8;

// Row p: the first pass's bound on what portal p sees.
extern uint64_t* portal_bound;
extern int* portal_bound_count;
// Row p: the portals that portal p sees.
extern uint64_t* portal_vis;
extern int* portal_vis_count;

// Fills portal_bound and then portal_vis from portal_flood (BasePortalVis
// first), each pass one job per portal on every thread, with progress marks.
// Every pass runs in the same fixed waves, so the sets never depend on timing.
void PortalFlow();
void ReleasePortalFlow();

// The part of the winding in front of the plane, into out (which must not be
// in). Returns in itself when nothing of it is behind, nullptr when nothing
// is in front, and in as well when the clipped part would not fit a winding,
// which only keeps more of it.
const VisWinding* ChopWindingInto(const VisWinding* in, const VisPlane& plane, VisWinding* out);
