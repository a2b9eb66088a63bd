// tests/support/maptext.cpp
#include "tests/support/maptext.h"

#include <cstdio>

// Builds map source text from the bottom up, keeping no state between calls. Coordinates are
// printed with %g, which holds six significant digits, so 1234567 comes out as 1.23457e+06. A room
// is worked out as a list of boxes first, then written brush by brush, and the joined text can be
// wrapped as the world entity.
std::string MapNumber(float v) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%g", v);
    return buffer;
}

std::string MapPoint(const Vector& p) {
    return "( " + MapNumber(p.x) + " " + MapNumber(p.y) + " " + MapNumber(p.z) + " ) ";
}

std::string AxialSidePoints(int axis, int sign, const Vector& mins, const Vector& maxs) {
    Vector p1 = mins;
    p1[axis] = sign > 0 ? maxs[axis] : mins[axis];
    Vector u = p1, v = p1;
    // u and v step along the next two axes in cyclic order, so u cross v points along +axis, and
    // swapping them for sign -1 turns the normal round. For axis 1, u steps in z and v in x,
    // giving +y.
    u[(axis + 1) % 3] += 64;
    v[(axis + 2) % 3] += 64;
    const Vector& p0 = sign > 0 ? u : v;
    const Vector& p2 = sign > 0 ? v : u;
    return MapPoint(p0) + MapPoint(p1) + MapPoint(p2);
}

std::string AxialBoxBrush(const Vector& mins, const Vector& maxs, const std::string& side_tail) {
    struct Face {
        Vector c, u, v;
    };
    const Face faces[6] = {
        {{maxs.x, mins.y, mins.z}, {0, 16, 0}, {0, 0, 16}},  // +x
        {{mins.x, mins.y, mins.z}, {0, 0, 16}, {0, 16, 0}},  // -x
        {{mins.x, maxs.y, mins.z}, {0, 0, 16}, {16, 0, 0}},  // +y
        {{mins.x, mins.y, mins.z}, {16, 0, 0}, {0, 0, 16}},  // -y
        {{mins.x, mins.y, maxs.z}, {16, 0, 0}, {0, 16, 0}},  // +z
        {{mins.x, mins.y, mins.z}, {0, 16, 0}, {16, 0, 0}},  // -z
    };
    std::string text = "{\n";
    for (const Face& f : faces)
        text += MapPoint(f.c + f.u) + MapPoint(f.c) + MapPoint(f.c + f.v) + side_tail + "\n";
    return text + "}\n";
}

std::string UnitPointBoxBrush(float x0, float y0, float z0, float x1, float y1, float z1, const char* texture,
                              const char* extra) {
    // The texture and extra go in six times each, and snprintf cuts the text at 2047 characters,
    // so both must stay short.
    char text[2048];
    std::snprintf(text, sizeof(text),
                  "{\n"
                  "( %g 0 0 ) ( %g 1 0 ) ( %g 0 1 ) %s 0 0 0 1 1%s\n"
                  "( %g 0 0 ) ( %g 0 1 ) ( %g 1 0 ) %s 0 0 0 1 1%s\n"
                  "( 0 %g 0 ) ( 0 %g 1 ) ( 1 %g 0 ) %s 0 0 0 1 1%s\n"
                  "( 0 %g 0 ) ( 1 %g 0 ) ( 0 %g 1 ) %s 0 0 0 1 1%s\n"
                  "( 0 0 %g ) ( 1 0 %g ) ( 0 1 %g ) %s 0 0 0 1 1%s\n"
                  "( 0 0 %g ) ( 0 1 %g ) ( 1 0 %g ) %s 0 0 0 1 1%s\n"
                  "}\n",
                  x0, x0, x0, texture, extra, x1, x1, x1, texture, extra, y0, y0, y0, texture, extra, y1, y1, y1,
                  texture, extra, z0, z0, z0, texture, extra, z1, z1, z1, texture, extra);
    return text;
}

std::vector<MapBox> RoomWalls(const Vector& lo, const Vector& hi, int skip) {
    const float t = 16;
    // Floor and ceiling reach 16 past the room in x and y, the x walls only in y, the y walls in
    // neither, so the walls meet without overlapping.
    const MapBox walls[6] = {
        {{lo.x - t, lo.y - t, lo.z - t}, {hi.x + t, hi.y + t, lo.z}},
        {{lo.x - t, lo.y - t, hi.z}, {hi.x + t, hi.y + t, hi.z + t}},
        {{lo.x - t, lo.y - t, lo.z}, {lo.x, hi.y + t, hi.z}},
        {{hi.x, lo.y - t, lo.z}, {hi.x + t, hi.y + t, hi.z}},
        {{lo.x, lo.y - t, lo.z}, {hi.x, lo.y, hi.z}},
        {{lo.x, hi.y, lo.z}, {hi.x, hi.y + t, hi.z}},
    };
    std::vector<MapBox> list;
    for (int i = 0; i < 6; i++) {
        // A skip of -1 matches no index and keeps all six.
        if (i != skip)
            list.push_back(walls[i]);
    }
    return list;
}

std::string RoomBrushes(const Vector& lo, const Vector& hi, int skip, const std::string& side_tail) {
    std::string text;
    for (const MapBox& wall : RoomWalls(lo, hi, skip))
        text += AxialBoxBrush(wall.mins, wall.maxs, side_tail);
    return text;
}

std::string WorldText(const std::string& brushes, const std::string& keys) {
    // The keys go in as they stand, so they must bring their own line ends.
    return "{\n\"classname\" \"worldspawn\"\n" + keys + brushes + "}\n";
}
