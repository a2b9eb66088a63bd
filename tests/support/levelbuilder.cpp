// tests/support/levelbuilder.cpp
#include "tests/support/levelbuilder.h"

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"

int AddVertex(Vector p) {
    level_vertexes[num_level_vertexes] = {p};
    return num_level_vertexes++;
}

int AddPlane(Vector normal, float dist, int type) {
    const int n = num_level_planes++;
    level_planes[n] = {normal, dist, type};
    return n;
}

// Negating both normal and distance describes the same plane facing the other way. CheckPlanePairs
// matches planes 0 with 1, 2 with 3 and so on, so a single AddPlane before this call shifts the
// pair off that grid.
int AddPlanePair(Vector normal, float dist, int type) {
    level_planes[num_level_planes] = {normal, dist, type};
    level_planes[num_level_planes + 1] = {-normal, -dist, type};
    num_level_planes += 2;
    return num_level_planes - 2;
}

int AddLevelTexinfo(int32_t flags, int32_t value, Vector s, Vector t, float soffset, float toffset) {
    const int n = num_level_texinfo++;
    level_texinfo[n] = {};
    level_texinfo[n].vecs[0][0] = s.x;
    level_texinfo[n].vecs[0][1] = s.y;
    level_texinfo[n].vecs[0][2] = s.z;
    level_texinfo[n].vecs[0][3] = soffset;
    level_texinfo[n].vecs[1][0] = t.x;
    level_texinfo[n].vecs[1][1] = t.y;
    level_texinfo[n].vecs[1][2] = t.z;
    level_texinfo[n].vecs[1][3] = toffset;
    level_texinfo[n].flags = flags;
    level_texinfo[n].value = value;
    level_texinfo[n].nexttexinfo = -1;
    return n;
}

int AddLevelFaceOnVertices(const std::vector<int>& verts, int plane, int side, int texinfo) {
    LevelFace& f = level_faces[num_level_faces];
    f = {};
    f.planenum = static_cast<uint16_t>(plane);
    f.side = static_cast<int16_t>(side);
    f.firstedge = num_level_surfedges;
    f.numedges = static_cast<int16_t>(verts.size());
    f.texinfo = static_cast<int16_t>(texinfo);
    // Side k runs from corner k to the next, and the modulo closes the outline: verts {4, 5, 6}
    // give edges 4-5, 5-6 and 6-4. Edges are not shared between faces.
    for (size_t k = 0; k < verts.size(); k++) {
        const int e = num_level_edges++;
        level_edges[e] = {{static_cast<uint16_t>(verts[k]), static_cast<uint16_t>(verts[(k + 1) % verts.size()])}};
        level_surfedges[num_level_surfedges++] = e;
    }
    return num_level_faces++;
}

// Corners get new vertex numbers even where another face already has a vertex at the same point.
int AddLevelFace(const std::vector<Vector>& points, int plane, int side, int texinfo) {
    std::vector<int> verts;
    for (const Vector& p : points)
        verts.push_back(AddVertex(p));
    return AddLevelFaceOnVertices(verts, plane, side, texinfo);
}

// The head node stays 0, so the model's tree starts at node 0, whichever model it is.
void AddModel(int firstface, int numfaces) {
    LevelModel& m = level_models[num_level_models++];
    m = {};
    m.firstface = firstface;
    m.numfaces = numfaces;
}

void SetEntities(const std::string& text) {
    CopyBounded(level_entity_text, MAX_MAP_ENTSTRING, text.c_str());
    // The size counts the closing zero: "abc" is stored as 4. It comes from the string, so the
    // text must fit the table.
    level_entity_text_size = static_cast<int>(text.size()) + 1;
    ParseAllEntities();
}

int AddLeaf(int32_t contents, int cluster) {
    const int n = num_level_leafs++;
    level_leafs[n] = {};
    level_leafs[n].contents = contents;
    level_leafs[n].cluster = static_cast<int16_t>(cluster);
    level_leafs[n].variant = -1;
    return n;
}

// Leaf 0 becomes -1 and leaf 1 becomes -2, which keeps leaves apart from node numbers, 0 and up.
int LeafChild(int leaf) {
    return -1 - leaf;
}

int AddNode(int plane, int front, int back) {
    const int n = num_level_nodes++;
    level_nodes[n] = {};
    level_nodes[n].planenum = plane;
    level_nodes[n].children[0] = front;
    level_nodes[n].children[1] = back;
    return n;
}

int SetOneNodeWorld(float wall_x) {
    const int plane = AddPlanePair({1, 0, 0}, wall_x, 0);
    level_leafs[0] = {};
    level_leafs[0].cluster = 0;
    level_leafs[1] = {};
    level_leafs[1].contents = 1;
    level_leafs[1].cluster = -1;
    num_level_leafs = 2;
    level_nodes[0] = {};
    level_nodes[0].planenum = plane;
    // -1 is leaf 0, for points with x above wall_x, and -2 is leaf 1 for the rest.
    level_nodes[0].children[0] = -1;
    level_nodes[0].children[1] = -2;
    num_level_nodes = 1;
    return plane;
}
