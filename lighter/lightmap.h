// lighter/lightmap.h
#pragma once
// Final lightmap composition: each face's sampled light, plus for the
// always-on style the bounced light interpolated from a triangulation of the
// patch centres around the face, plus ambient, turned into three bytes per
// sample and style in the level's lighting lump.
#include <cstdint>

#include "common/bspfile.h"
#include "common/mathlib.h"
#include "lighter/patches.h"

constexpr int MAX_TRI_POINTS = 2048;
constexpr int MAX_TRI_EDGES = 12288;
constexpr int MAX_TRI_TRIS = 4096;
constexpr int MAX_FACE_STYLE_SLOTS = 4;  // style slots of a face record
constexpr int UNUSED_STYLE_SLOT = 255;

struct TriTriangle;

// A directed edge between two taken points; its reverse is made with it.
struct TriEdge {
    int p0, p1;         // point indices
    Vector normal;      // points to the left of p0 -> p1 in the face plane
    float dist;
    TriTriangle* tri;   // the triangle on its left, nullptr for an outer edge
};

struct TriTriangle {
    TriEdge* edges[3];
};

// One per worker, reset for every face. The edge matrix holds edge index + 1
// (0 for none) for points p0, p1 at p0 * numpoints + p1: packed by the point
// count, the part a face uses is one short run of pages, not one page per row.
// Only that part is cleared, when the points are triangulated.
struct alignas(64) PatchTriangulation {
    int numpoints, numedges, numtris;
    const LevelPlane* plane;  // of the face being composed
    const PatchRecord* points[MAX_TRI_POINTS];
    TriEdge edges[MAX_TRI_EDGES];
    TriTriangle tris[MAX_TRI_TRIS];
    uint16_t edgematrix[MAX_TRI_POINTS * MAX_TRI_POINTS];
};
static_assert(MAX_TRI_EDGES < 65535, "edge matrix entries hold edge index + 1 in 16 bits");

// The job of one face: reserves its bytes in the lighting lump, fills its
// style slots and lighting offset and writes its lightmap.
void ComposeFaceLightmap(int face);

// Indexes the faces that may lend each other patches, from the level's
// geometry alone, for the next composition; without it that composition's
// first job builds the index while every other worker waits.
void PrepareComposition();

// Heap triangulation for callers outside the jobs (tests, tools).
PatchTriangulation* NewTriangulation();
void FreeTriangulation(PatchTriangulation* trian);
// Empties it for a face on the given plane.
void ResetTriangulation(PatchTriangulation& trian, const LevelPlane* plane);
// "trian->numpoints == MAX_TRI_POINTS" when full.
void AddTriangulationPoint(PatchTriangulation& trian, const PatchRecord* patch);
// Clears the edge matrix of the taken points and triangulates them.
void TriangulatePatches(PatchTriangulation& trian);
void GrowTriangles(PatchTriangulation& trian, TriEdge* edge);
TriEdge* FindTriEdge(PatchTriangulation& trian, int p0, int p1);

// The bounced light at point: inside a triangle, interpolated; beyond an outer
// edge, along that edge; else the nearest point's. strict: a point on an edge
// is outside.
Vector SampleTriangulation(const Vector& point, const PatchTriangulation& trian, bool strict);
bool TriangleContainsPoint(const Vector& point, const TriTriangle& tri, bool strict);
Vector InterpolateInTriangle(const PatchTriangulation& trian, const TriTriangle& tri, const Vector& point);

// True when a and b are the same face or share a vertex index.
bool FacesShareVertex(int a, int b);
