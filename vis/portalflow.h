// vis/portalflow.h
#pragma once
// Full visibility: for every one-way portal, a flow through the clusters it
// might see, clipping each next portal by the separating planes between the
// portal's own winding and the portal passed through (cell-and-portal
// visibility), stopping where nothing of a portal is left.
#include <cstdint>

#include "vis/basevis.h"

// Portals run in one order fixed in advance, lightest first. A portal's flow
// narrows what it might see by the finished set of a portal at least this
// many places before it in that order (waiting for it when it is not done yet,
// which at this distance is rare), and by the base set of any other: so the
// answer never depends on which thread finished first, nor on how many there
// are.
constexpr int FLOW_WINDOW = 256;

// Row p: the portals that portal p sees.
extern uint64_t* portal_vis;
extern int* portal_vis_count;

// Fills portal_vis from portal_flood (BasePortalVis first), one job per
// portal on every thread, with progress marks.
void PortalFlow();
void ReleasePortalFlow();

// The part of the winding in front of the plane, into out (which must not be
// in). Returns in itself when nothing of it is behind, nullptr when nothing
// is in front, and in as well when the clipped part would not fit a winding,
// which only keeps more of it.
const VisWinding* ChopWindingInto(const VisWinding* in, const VisPlane& plane, VisWinding* out);
