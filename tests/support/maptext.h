// tests/support/maptext.h
#pragma once
// Pieces of map source text for tests: numbers and points as the classic side
// syntax writes them, axial box brushes, hollow rooms, the world entity.
#include <string>
#include <vector>

#include "common/mathlib.h"

// The value as "%g" prints it.
std::string MapNumber(float v);
// "( x y z ) ", each coordinate as MapNumber writes it.
std::string MapPoint(const Vector& p);

// The three points of the side of the box mins..maxs facing +axis (sign 1) or
// -axis (sign -1), 64 units apart and ordered so the side's normal points out
// of the box; each point as MapPoint writes it.
std::string AxialSidePoints(int axis, int sign, const Vector& mins, const Vector& maxs);

// One axial box brush, sides +x, -x, +y, -y, +z, -z. Each side line is the
// points c + u, c, c + v (u x v the outward normal, 16 units long) followed by
// side_tail, e.g. "test/wall 0 0 0 1 1".
std::string AxialBoxBrush(const Vector& mins, const Vector& maxs, const std::string& side_tail);

// One axial box brush from (x0, y0, z0) to (x1, y1, z1), sides -x, +x, -y,
// +y, -z, +z, each through points one unit apart on and beside its axis, e.g.
// "( x0 0 0 ) ( x0 1 0 ) ( x0 0 1 )", then the texture, "0 0 0 1 1" and extra
// (empty, or " " and the contents, flags and value).
std::string UnitPointBoxBrush(float x0, float y0, float z0, float x1, float y1, float z1, const char* texture,
                              const char* extra = "");

struct MapBox {
    Vector mins, maxs;
};

// The walls, 16 thick, of a hollow room around the open box lo..hi, in the
// order floor, ceiling, -x, +x, -y, +y; the wall numbered skip is left out.
std::vector<MapBox> RoomWalls(const Vector& lo, const Vector& hi, int skip = -1);
// Those walls as AxialBoxBrush brushes.
std::string RoomBrushes(const Vector& lo, const Vector& hi, int skip, const std::string& side_tail);

// The worldspawn entity with the given key lines, then the brushes.
std::string WorldText(const std::string& brushes, const std::string& keys = "");
