// tests/support/levelbuilder.h
#pragma once
// Small levels written straight into the level tables by hand, for tests of
// the passes that read a compiled level: planes, texinfo, faces, models,
// leaves and nodes, entity text. Nothing is checked against the capacities;
// the levels stay far below them.
#include <cstdint>
#include <string>
#include <vector>

#include "common/mathlib.h"

int AddVertex(Vector p);

// One plane, at the next index.
int AddPlane(Vector normal, float dist, int type);
// Planes in a pair, the flip at the next index, as in a compiled level;
// returns the first.
int AddPlanePair(Vector normal, float dist, int type);

// A texinfo with the given texture axes and offsets (s along vecs[0], t along
// vecs[1]; zero axes by default) that ends no animation (nexttexinfo -1).
int AddLevelTexinfo(int32_t flags, int32_t value, Vector s = {0, 0, 0}, Vector t = {0, 0, 0}, float soffset = 0,
                    float toffset = 0);

// A face over existing vertices in the given order, one new edge per side,
// each walked forwards; every other field is zero.
int AddLevelFaceOnVertices(const std::vector<int>& verts, int plane, int side, int texinfo);
// The same over new vertices at the points.
int AddLevelFace(const std::vector<Vector>& points, int plane, int side, int texinfo);

void AddModel(int firstface, int numfaces);

// Stores the text as the entity lump and parses it into the entities.
void SetEntities(const std::string& text);

// A leaf at the next index; variant -1 (no variant brush).
int AddLeaf(int32_t contents, int cluster = 0);
// The child number that stands for a leaf.
int LeafChild(int leaf);
int AddNode(int plane, int front, int back);

// A tree of one node on a new plane pair along x at wall_x: leaf 0 open
// (cluster 0) in front, leaf 1 solid with no cluster behind. Replaces any
// leaves and nodes there were; returns the plane.
int SetOneNodeWorld(float wall_x);
