// lighter/smooth.h
#pragma once
// Smoothed (phong) normals: faces whose texinfo carries a smoothing group (its
// light value) average their plane normals at shared vertices, and a point on
// such a face gets a normal interpolated along a scan line between two edges.
#include <cstdint>

#include "common/bspfile.h"
#include "common/mathlib.h"

// Texinfo flag of smoothed surfaces; set by BuildVertexNormals and saved with
// the level.
constexpr int32_t SURF_SMOOTHED = static_cast<int32_t>(0x80000000u);

// Each face edge adds at most one record, so the surfedge limit bounds the
// pool; record 0 is never used, so 0 can end a list and zeroed tables are
// empty lists.
constexpr int MAX_VERTEX_NORMALS = MAX_MAP_SURFEDGES + 1;

struct VertexNormal {
    int32_t group;  // texinfo light value of the faces that made it
    Vector normal;  // sum of face normals, unit length once built
    int32_t next;   // next record of the same vertex, 0 ends; new records go in front
};

extern VertexNormal vertex_normals[MAX_VERTEX_NORMALS];
extern int num_vertex_normals;  // records in use, counting the unused record 0
extern int32_t vertex_normal_heads[MAX_MAP_VERTS];  // 0 for a vertex without records

// The vertices of edge k of a face in the face's winding order (a negative
// surfedge walks its edge backwards), checked against the level tables.
void FaceEdgeVertices(int face, int k, int& first, int& second);

// Clears and builds the lists, marking every smoothed texinfo. Not called with -nocurve.
void BuildVertexNormals();

// The vertex's normal for the group, or (0, 0, 0) when it has none.
Vector VertexGroupNormal(int vertex, int group);

// The interpolated normal at point on the face; plane_normal itself with
// -nocurve or when the face's texinfo is not smoothed. Read-only, thread-safe.
Vector SmoothNormalAt(int face, const Vector& point, const Vector& plane_normal);
