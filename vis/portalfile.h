// vis/portalfile.h
#pragma once
// The portal file (.prt) as the visibility stage reads it: the clusters and
// the one-way portals between them, checked against the level they belong to.
#include <cstdint>

#include "common/winding.h"

// Each line of the file gives two one-way portals, one per direction.
constexpr int MAX_PORTAL_FILE_PORTALS = 65536;
constexpr int MAX_VIS_PORTALS = 2 * MAX_PORTAL_FILE_PORTALS;

// Clipping a convex polygon by a plane adds at most one point; the flow keeps a
// winding unclipped rather than grow it past this, which only sees more.
constexpr int MAX_VIS_WINDING_POINTS = MAX_POINTS_ON_WINDING + 16;

// Farther than this from their own plane, a portal's points are not one polygon.
constexpr double PORTAL_PLANAR_EPSILON = 0.1;

// Points are written with six decimals, so a portal on the world's outer
// brushes may stand a hair outside the world's bounds; farther is a fault.
constexpr double PORTAL_BOUNDS_MARGIN = 1.0;

// Double precision throughout the flow: separating planes through long,
// thin portals lose too much in single precision.
struct VisPoint {
    double x, y, z;
};

struct VisPlane {
    VisPoint normal;
    double dist;
};

struct VisWinding {
    int numpoints;
    VisPoint points[MAX_VIS_WINDING_POINTS];
};

struct VisPortal {
    VisPlane plane;   // normal points into the cluster the portal leads to
    int cluster;      // the cluster it leads to
    int owner;        // the cluster it leaves
    int line;         // of the portal file, for messages
    VisPoint origin;  // mean of the points
    double radius;    // from the origin to the farthest point
    VisWinding winding;
};

// Portals leaving one cluster: cluster_portals[first .. first + count - 1].
struct VisCluster {
    int firstportal;
    int numportals;
};

extern int num_vis_clusters;
extern int num_portal_file_portals;  // lines of the file; one-way portals are twice as many
extern int num_vis_portals;
extern VisPortal* vis_portals;        // portal 2k leaves the file line's first cluster, 2k + 1 its second
extern VisCluster* vis_clusters;
extern int* cluster_portals;

// The clusters the level's leaf lump holds: one more than the highest cluster number.
int LevelClusterCount();

// Reads the portal file of the loaded level, checking every line against it.
// A missing file, a bad header, counts that disagree with the level, a
// truncated file or a bad portal stop the run naming the file and the line.
void LoadPortalFile(const char* path);
// The same from text in memory (need not end in NUL); name is used in messages.
void LoadPortalText(const char* name, const char* text, int length);
// Frees the portal tables.
void ReleasePortals();

// Inline: the flow takes most of its time in these.
inline double VisDot(const VisPoint& a, const VisPoint& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
