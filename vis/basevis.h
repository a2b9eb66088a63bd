// vis/basevis.h
#pragma once
// Base visibility: for every one-way portal, the portals it might see. A
// quick, conservative bound that the portal flow then narrows.
#include <cstdint>
#include <vector>

#include "vis/portalfile.h"

// Points closer to a plane than this count as on it, in base visibility and
// in the flow alike.
constexpr double VIS_ON_EPSILON = 0.1;

// Portal sets, one bit per one-way portal, portal_words words per set.
extern int portal_words;
// Every portal's points back to back, made by BasePortalVis for it and the
// flow: portal i's are portal_first_point[i] to portal_first_point[i + 1] - 1.
extern std::vector<VisPoint> portal_points;
extern std::vector<int> portal_first_point;
// Row p: the portals base visibility lets portal p see.
extern uint64_t* portal_flood;
extern int* portal_flood_count;

inline bool TestPortalBit(const uint64_t* set, int portal) { return (set[portal >> 6] >> (portal & 63)) & 1; }
inline void SetPortalBit(uint64_t* set, int portal) { set[portal >> 6] |= uint64_t(1) << (portal & 63); }

// True when some point of the winding lies farther than VIS_ON_EPSILON in
// front of the plane (behind it, when front is false).
bool WindingReaches(const VisWinding& w, const VisPlane& plane, bool front);

// Fills portal_flood for every portal, in jobs of a few portals, with progress marks:
// the portals at least partly in front of it with it at least partly behind
// them, closed by a flood through the clusters restricted to those.
void BasePortalVis();
// Frees the sets of this step.
void ReleaseBaseVis();
