// compiler/planes.h
#pragma once
#include "common/bspfile.h"  // MAX_MAP_PLANES, the capacity of the level's plane lump
#include "common/mathlib.h"

// Every plane of the compile lives here, stored in pairs: plane n ^ 1 is plane n
// flipped, and n & ~1 is the pair's first plane. For an axial pair the first plane
// has the positive normal. The table is never pruned and goes to the level file as
// it is.

// Buckets of 8 units of |distance|, so nearly equal planes meet in neighbouring ones.
constexpr int PLANE_HASHES = 1024;

// The first five fields are the level file's plane record.
struct MapPlane {
    Vector normal;
    float dist;
    int type;               // 0..2 axial X/Y/Z, 3..5 the dominant axis otherwise
    MapPlane* hash_chain;   // next plane in the same bucket, newest first
};

extern MapPlane map_planes[MAX_MAP_PLANES];
extern int num_map_planes;

// Snaps the normal to an axis and the distance to an integer when they are close.
void SnapNormal(Vector& normal);
void CleanPlane(Vector& normal, float& dist);
bool PlanesMatch(const MapPlane& plane, const Vector& normal, float dist);
int AxialTypeOfNormal(const Vector& normal);
void HashPlane(MapPlane* plane);
// Appends a new pair and returns the plane with the requested normal. Only
// LookupPlane calls it.
int FloatPlane(const Vector& normal, float dist);
// The only way to a plane number: an existing plane that matches after snapping,
// else a new pair.
int LookupPlane(Vector normal, float dist);
// Remembers the points for the bad-normal message.
int PlaneThroughPoints(const Vector& p0, const Vector& p1, const Vector& p2);

// Empties the table and the hash (a run starts empty; tests start over).
void ResetPlanes();
