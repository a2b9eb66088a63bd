// lighter/smooth.cpp
#include "lighter/smooth.h"

#include <cmath>

#include <climits>

#include "common/core.h"
#include "lighter/settings.h"

VertexNormal vertex_normals[MAX_VERTEX_NORMALS];
int num_vertex_normals;
int32_t vertex_normal_heads[MAX_MAP_VERTS];

namespace {

constexpr int32_t SURF_LIGHT = 1;
constexpr int32_t SURF_NO_LIGHTMAP = 0x4000000;  // Tenkura: the face gets no lightmap

// When both crossings of the scan line coincide the blend weight would divide
// by zero; scaling instead sends any point off the crossing firmly to one side.
constexpr float COINCIDENT_CROSSING_SCALE = 1000000.0f;

// Indices start at 1 because BuildVertexNormals sets the count to 1 first; an index of 0 would
// read as the end of a list.
int AllocVertexNormal() {
    if (num_vertex_normals == MAX_VERTEX_NORMALS)
        FatalError("MAX_VERTEX_NORMALS");
    return num_vertex_normals++;
}

const LevelFace& CheckedFace(int face) {
    if (face < 0 || face >= num_level_faces)
        FatalError("face %i of %i does not exist", face, num_level_faces);
    return level_faces[face];
}

LevelTexinfo& FaceTexinfo(int face, const LevelFace& f) {
    if (f.texinfo < 0 || f.texinfo >= num_level_texinfo)
        FatalError("face %i has texinfo %i of %i", face, f.texinfo, num_level_texinfo);
    return level_texinfo[f.texinfo];
}

const LevelPlane& FacePlane(int face, const LevelFace& f) {
    if (f.planenum >= num_level_planes)
        FatalError("face %i has plane %i of %i", face, f.planenum, num_level_planes);
    return level_planes[f.planenum];
}

// A texinfo already marked passes at once, whatever its value. Otherwise the value counts as a
// smoothing group only on surfaces that neither emit light nor lack a lightmap: value 5 with flags
// 0 takes part, value 300 with SURF_LIGHT does not.
bool TakesPartInSmoothing(int32_t flags, int32_t value) {
    if (flags & SURF_SMOOTHED)
        return true;
    return value != 0 && !(flags & (SURF_LIGHT | SURF_NO_LIGHTMAP));
}

// Keeps one record per vertex and group, summing face normals without weighting by area. Faces of
// one group with normals (1, 0, 0) and (0, 1, 0) leave (1, 1, 0), which the last loop of
// BuildVertexNormals scales to about (0.707, 0.707, 0).
void AddVertexNormal(int vertex, int group, const Vector& normal) {
    int r = vertex_normal_heads[vertex];
    while (r != 0 && vertex_normals[r].group != group)
        r = vertex_normals[r].next;
    if (r == 0) {
        r = AllocVertexNormal();
        // A repeated build reuses the pool, so an old sum must be cleared before the first normal
        // is added.
        vertex_normals[r] = {};
        vertex_normals[r].group = group;
        vertex_normals[r].next = vertex_normal_heads[vertex];
        vertex_normal_heads[vertex] = r;
    }
    vertex_normals[r].normal = vertex_normals[r].normal + normal;
}

// One end of a scan-line crossing: where it meets the edge and the normal there.
struct Crossing {
    float position;  // on the other axis
    Vector normal;
};

// Finds where the edge meets the line on which axis w keeps p's value, and blends the normals of
// the edge's ends there. With s[w] = 0, e[w] = 64 and p[w] = 16, t is 0.25: three quarters of the
// start normal and one quarter of the end normal.
Crossing EdgeCrossing(int edge_face, int k, int group, const Vector& p, int w, int u) {
    int sv, ev;
    FaceEdgeVertices(edge_face, k, sv, ev);
    const Vector& s = level_vertexes[sv].point;
    const Vector& e = level_vertexes[ev].point;
    const Vector ns = VertexGroupNormal(sv, group);
    const Vector ne = VertexGroupNormal(ev, group);
    float t;
    // An edge with no extent along w would divide by zero, so its fraction is measured along u.
    if (s[w] != e[w])
        t = (s[w] - p[w]) / (s[w] - e[w]);
    else
        t = (s[u] - p[u]) / (s[u] - e[u]);
    Crossing c;
    c.normal.x = (1 - t) * ns.x + t * ne.x;
    c.normal.y = (1 - t) * ns.y + t * ne.y;
    c.normal.z = (1 - t) * ns.z + t * ne.z;
    // A blend of two unit normals is shorter than 1; restoring the length keeps this crossing from
    // counting for less in the caller's second blend.
    NormalizeVector(c.normal, c.normal);
    c.position = (1 - t) * s[u] + t * e[u];
    return c;
}

}  // namespace

// The face number is not checked here, so callers must pass a valid one; BuildVertexNormals stays
// within the table and InterpolatedNormalAt goes through CheckedFace first.
void FaceEdgeVertices(int face, int k, int& first, int& second) {
    const LevelFace& f = level_faces[face];
    // Added in 64 bits, so a huge firstedge cannot overflow before the range test.
    const long long se_index = static_cast<long long>(f.firstedge) + k;
    if (f.firstedge < 0 || k < 0 || k >= f.numedges || se_index >= num_level_surfedges)
        FatalError("face %i: edge %i lies outside the surfedge table", face, k);
    const int32_t se = level_surfedges[se_index];
    // INT32_MIN has no positive counterpart, so it is refused before the negation.
    if (se == INT32_MIN || (se < 0 ? -se : se) >= num_level_edges)
        FatalError("face %i: surfedge %i names edge %i of %i", face, static_cast<int>(se_index),
                   se, num_level_edges);
    const LevelEdge& edge = level_edges[se < 0 ? -se : se];
    first = se < 0 ? edge.v[1] : edge.v[0];
    second = se < 0 ? edge.v[0] : edge.v[1];
    if (first >= num_level_vertexes || second >= num_level_vertexes)
        FatalError("face %i: edge %i names a vertex beyond %i", face, se < 0 ? -se : se,
                   num_level_vertexes);
}

void BuildVertexNormals() {
    num_vertex_normals = 1;
    vertex_normals[0] = {};
    for (int v = 0; v < MAX_MAP_VERTS; v++)
        vertex_normal_heads[v] = 0;

    for (int i = 0; i < num_level_faces; i++) {
        const LevelFace& f = level_faces[i];
        LevelTexinfo& tx = FaceTexinfo(i, f);
        if (!TakesPartInSmoothing(tx.flags, tx.value))
            continue;
        tx.flags |= SURF_SMOOTHED;

        Vector normal = FacePlane(i, f).normal;
        // Faces on opposite sides of a plane share its record; the side flag turns the normal to
        // the face's own direction.
        if (f.side)
            normal = -normal;
        for (int k = 0; k < f.numedges; k++) {
            int first, second;
            FaceEdgeVertices(i, k, first, second);
            // Only the first vertex is used, since each vertex of the loop starts one edge. Adding
            // the second too would count every normal twice.
            AddVertexNormal(first, tx.value, normal);
        }
    }

    // Scaling waits until every face has added its normal, or later faces would weigh more than
    // earlier ones.
    for (int r = 1; r < num_vertex_normals; r++)
        NormalizeVector(vertex_normals[r].normal, vertex_normals[r].normal);
}

Vector VertexGroupNormal(int vertex, int group) {
    if (vertex < 0 || vertex >= MAX_MAP_VERTS)
        return Vector{0, 0, 0};
    for (int r = vertex_normal_heads[vertex]; r != 0; r = vertex_normals[r].next) {
        if (vertex_normals[r].group == group)
            return vertex_normals[r].normal;
    }
    return Vector{0, 0, 0};
}

namespace {
Vector InterpolatedNormalAt(int face, const Vector& point, const Vector& plane_normal) {
    if (nocurve)
        return plane_normal;
    const LevelFace& f = CheckedFace(face);
    const LevelTexinfo& tx = FaceTexinfo(face, f);
    if (!(tx.flags & SURF_SMOOTHED))
        return plane_normal;
    const int group = tx.value;

    // Project on the two axes the plane faces least.
    int a, b;
    // Types 0 and 3 face mainly along x, 1 and 4 along y, the rest along z. Dropping that axis
    // keeps the projected face from collapsing to a line.
    switch (FacePlane(face, f).type) {
    case 0:
    case 3:
        a = 1;
        b = 2;
        break;
    case 1:
    case 4:
        a = 0;
        b = 2;
        break;
    default:
        a = 0;
        b = 1;
        break;
    }

    float mina = EMPTY_BOUND, minb = EMPTY_BOUND;
    float maxa = -EMPTY_BOUND, maxb = -EMPTY_BOUND;
    for (int k = 0; k < f.numedges; k++) {
        int first, second;
        FaceEdgeVertices(face, k, first, second);
        const Vector& v = level_vertexes[first].point;
        if (v[a] < mina)
            mina = v[a];
        if (v[a] > maxa)
            maxa = v[a];
        if (v[b] < minb)
            minb = v[b];
        if (v[b] > maxb)
            maxb = v[b];
    }

    // A point in a corner region outside the face has no scan line through
    // the face on either axis; the nearest corner stands in for it.
    Vector p = point;
    // With bounds 0 to 64 on both axes, (80, -10) moves to (64, 0), but (80, 20) stays, because
    // the line b = 20 still crosses the face.
    const bool outside_b = p[b] < minb || p[b] > maxb;
    if (p[a] > maxa && outside_b) {
        p[a] = maxa;
        p[b] = p[b] > maxb ? maxb : minb;
    } else if (p[a] < mina && outside_b) {
        p[a] = mina;
        p[b] = p[b] > maxb ? maxb : minb;
    }

    const int axes[2] = {a, b};
    int crossings[2][2];
    int num_crossings[2] = {0, 0};
    int scan = -1;  // index into axes once an axis has two crossings
    for (int k = 0; k < f.numedges && scan < 0; k++) {
        int sv, ev;
        FaceEdgeVertices(face, k, sv, ev);
        const Vector& s = level_vertexes[sv].point;
        const Vector& e = level_vertexes[ev].point;
        if (VectorEqual(p, s))
            return VertexGroupNormal(sv, group);
        for (int i = 0; i < 2; i++) {
            const int axis = axes[i];
            // An edge lying along the scan line has no single crossing; its neighbours supply the
            // crossings instead.
            if (p[axis] == s[axis] && p[axis] == e[axis])
                continue;
            const float lo = s[axis] < e[axis] ? s[axis] : e[axis];
            const float hi = s[axis] < e[axis] ? e[axis] : s[axis];
            // Both ends count, so a scan line through a corner can record the two edges meeting
            // there, and their crossings then coincide.
            if (p[axis] < lo || p[axis] > hi)
                continue;
            crossings[i][num_crossings[i]++] = k;
            if (num_crossings[i] == 2) {
                scan = i;
                break;
            }
        }
    }
    if (scan < 0)
        return plane_normal;

    const int w = axes[scan];
    const int u = axes[scan ^ 1];
    const Crossing c0 = EdgeCrossing(face, crossings[scan][0], group, p, w, u);
    const Crossing c1 = EdgeCrossing(face, crossings[scan][1], group, p, w, u);
    float g;
    // Crossings at 0 and 64 with p[u] = 48 give g = 0.75. A point beyond them extrapolates: p[u] =
    // 80 gives 1.25, hence weights of -0.25 and 1.25.
    if (c0.position != c1.position)
        g = (c0.position - p[u]) / (c0.position - c1.position);
    else
        g = (c0.position - p[u]) * COINCIDENT_CROSSING_SCALE;
    Vector n;
    n.x = (1 - g) * c0.normal.x + g * c1.normal.x;
    n.y = (1 - g) * c0.normal.y + g * c1.normal.y;
    n.z = (1 - g) * c0.normal.z + g * c1.normal.z;
    NormalizeVector(n, n);
    return n;
}
}  // namespace

// Degenerate faces (huge coordinates, coincident crossings) can interpolate to
// a normal that is not finite; it would poison every light sum it touches.
Vector SmoothNormalAt(int face, const Vector& point, const Vector& plane_normal) {
    // The fallback returns plane_normal as given, so the caller must already have turned it to the
    // face's side.
    const Vector n = InterpolatedNormalAt(face, point, plane_normal);
    if (!std::isfinite(n.x) || !std::isfinite(n.y) || !std::isfinite(n.z))
        return plane_normal;
    return n;
}
