// compiler/planes.cpp
#include "compiler/planes.h"

#include <cmath>

#include "common/core.h"
#include "common/tokenizer.h"
#include "compiler/settings.h"

MapPlane map_planes[MAX_MAP_PLANES];
int num_map_planes;

namespace {

MapPlane* plane_hash[PLANE_HASHES];

// The points of the last PlaneThroughPoints call, quoted when a normal is bad.
Vector last_plane_points[3];
bool have_plane_points;

// Snapping tolerances: a normal this close to an axis is that axis, a distance
// this close to an integer is that integer, so planes typed by hand meet exactly.
constexpr float NORMAL_EPSILON = 0.00001f;
constexpr float DIST_EPSILON = 0.01f;

int PlaneHashBucket(float dist) {
    // Distances far beyond any map (or not a number) share bucket 0 rather than
    // overflow the integer conversion.
    double a = std::fabs(static_cast<double>(dist));
    long long truncated = a < 1e18 ? static_cast<long long>(a) : 0;
    return static_cast<int>((truncated / 8) % PLANE_HASHES);
}

// Written as "not good" so that a normal of infinities or not-a-numbers, whose
// comparisons are all false, is bad as well.
bool NormalIsBad(const Vector& normal) {
    float len = VectorLength(normal);
    if (!badnormal_check)
        return !(len >= 0.5f);
    return !(len + badnormal >= 1) || !(len - badnormal >= -1);
}

}  // namespace

void ResetPlanes() {
    num_map_planes = 0;
    for (MapPlane*& head : plane_hash)
        head = nullptr;
    have_plane_points = false;
}

void SnapNormal(Vector& normal) {
    for (int axis = 0; axis < 3; axis++) {
        if (std::fabs(normal[axis] - 1) < NORMAL_EPSILON) {
            normal = Vector{0, 0, 0};
            normal[axis] = 1;
            return;
        }
        if (std::fabs(normal[axis] + 1) < NORMAL_EPSILON) {
            normal = Vector{0, 0, 0};
            normal[axis] = -1;
            return;
        }
    }
}

void CleanPlane(Vector& normal, float& dist) {
    SnapNormal(normal);
    float rounded = std::floor(dist + 0.5f);
    if (std::fabs(dist - rounded) < DIST_EPSILON)
        dist = rounded;
}

bool PlanesMatch(const MapPlane& plane, const Vector& normal, float dist) {
    return std::fabs(plane.normal.x - normal.x) < NORMAL_EPSILON &&
           std::fabs(plane.normal.y - normal.y) < NORMAL_EPSILON &&
           std::fabs(plane.normal.z - normal.z) < NORMAL_EPSILON &&
           std::fabs(plane.dist - dist) < DIST_EPSILON;
}

int AxialTypeOfNormal(const Vector& normal) {
    for (int axis = 0; axis < 3; axis++)
        if (normal[axis] >= 1 || normal[axis] <= -1)
            return axis;
    float ax = std::fabs(normal.x), ay = std::fabs(normal.y), az = std::fabs(normal.z);
    if (ax >= ay && ax >= az)
        return 3;
    if (ay >= ax && ay >= az)
        return 4;
    return 5;
}

void HashPlane(MapPlane* plane) {
    int bucket = PlaneHashBucket(plane->dist);
    plane->hash_chain = plane_hash[bucket];
    plane_hash[bucket] = plane;
}

int FloatPlane(const Vector& normal, float dist) {
    if (NormalIsBad(normal)) {
        if (have_plane_points) {
            const Vector* p = last_plane_points;
            FatalError("FloatPlane: bad normal\n  Plane Points: ( %g %g %g ) ( %g %g %g ) (%g %g %g )\n"
                       "  Brush: %s\n",
                       p[0].x, p[0].y, p[0].z, p[1].x, p[1].y, p[1].z, p[2].x, p[2].y, p[2].z,
                       last_brush_text);
        }
        FatalError("FloatPlane: bad normal");
    }
    if (num_map_planes > MAX_MAP_PLANES - 2)
        FatalError("MAX_MAP_PLANES");

    int k = num_map_planes;
    int type = AxialTypeOfNormal(normal);
    map_planes[k] = MapPlane{normal, dist, type, nullptr};
    // Adding 0 turns the negated zeros into plain zeros, so no "-0" reaches
    // windings, messages or the level file.
    Vector flip{-normal.x + 0.0f, -normal.y + 0.0f, -normal.z + 0.0f};
    map_planes[k + 1] = MapPlane{flip, -dist + 0.0f, type, nullptr};
    num_map_planes += 2;

    // An axial pair keeps its positive normal first, so the even plane of every
    // axial pair faces up its axis.
    int result = k;
    if (type < 3 && (normal.x < 0 || normal.y < 0 || normal.z < 0)) {
        MapPlane swap = map_planes[k];
        map_planes[k] = map_planes[k + 1];
        map_planes[k + 1] = swap;
        result = k + 1;
    }
    HashPlane(&map_planes[k]);
    HashPlane(&map_planes[k + 1]);
    return result;
}

int LookupPlane(Vector normal, float dist) {
    CleanPlane(normal, dist);
    int bucket = PlaneHashBucket(dist);
    // Neighbouring buckets too: a match within DIST_EPSILON may sit across a
    // bucket boundary.
    for (int i = -1; i <= 1; i++) {
        int b = (bucket + i + PLANE_HASHES) % PLANE_HASHES;
        for (MapPlane* p = plane_hash[b]; p; p = p->hash_chain)
            if (PlanesMatch(*p, normal, dist))
                return static_cast<int>(p - map_planes);
    }
    return FloatPlane(normal, dist);
}

int PlaneThroughPoints(const Vector& p0, const Vector& p1, const Vector& p2) {
    Vector normal = CrossProduct(p0 - p1, p2 - p1);
    NormalizeVector(normal, normal);
    float dist = DotProduct(p0, normal);
    last_plane_points[0] = p0;
    last_plane_points[1] = p1;
    last_plane_points[2] = p2;
    have_plane_points = true;
    return LookupPlane(normal, dist);
}
