/*
 * Checks the level tables in memory against each other and returns one line of text for each
 * problem found, so an empty list means that no check failed. CheckLevelTables tests index ranges
 * first, then plane pairs, face outlines and edge use, and at last walks the tree of each model to
 * see whether the faces listed in a leaf reach it. The checks append to one shared Problems list
 * and carry on after a bad entry; later checks test the indexes they follow again and skip what
 * they cannot use. The face check has to run before the tree walk, which clips the outlines it
 * leaves behind.
 */
#include "tests/support/levelcheck.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "common/bspfile.h"

namespace {

// Welding moves a corner by up to 0.04 and integer snapping by 0.01 per axis,
// so a written vertex may stand this far from where its face was cut.
constexpr float PLANE_TOLERANCE = 0.1f;
// Same slack for the convexity of an outline and for touching a leaf.
constexpr float CONVEX_TOLERANCE = 0.1f;
// Edges shorter than this give no usable direction for the convexity test.
constexpr float SHORT_EDGE = 0.001f;

// Messages stay in the order the checks found them; one longer than 511 characters is cut.
struct Problems {
    std::vector<std::string> lines;
    // The format attribute counts the hidden this pointer as argument 1, so fmt is 2 and the
    // values start at 3.
    void Add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        char text[512];
        va_list args;
        va_start(args, fmt);
        std::vsnprintf(text, sizeof(text), fmt, args);
        va_end(args);
        lines.emplace_back(text);
    }
};

// Undoes the leaf numbering of child links: -1 is leaf 0 and -5 is leaf 4. A child of 0 or more
// gives a negative leaf and fails.
bool LeafInRange(int child) {
    int leaf = -child - 1;
    return leaf >= 0 && leaf < num_level_leafs;
}

// A link of 0 or more is a node, a negative one a leaf. Model head nodes are tested the same way,
// so a model may consist of a single leaf.
bool ChildInRange(int child) {
    return child >= 0 ? child < num_level_nodes : LeafInRange(child);
}

// An empty range passes even at the very end: with size 10, 10+0 is inside while 8+3 is not.
bool RangeInside(int first, int count, int size) {
    return first >= 0 && count >= 0 && first + count <= size;
}

// Follows each stored reference once without using what it points at, so a bad number is reported
// here before the later checks meet it. Those skip such entries mostly in silence, relying on the
// message from here.
void CheckIndexes(Problems& out) {
    for (int i = 0; i < num_level_models; i++) {
        const LevelModel& m = level_models[i];
        if (!ChildInRange(m.headnode))
            out.Add("model %d: head node %d out of range", i, m.headnode);
        if (!RangeInside(m.firstface, m.numfaces, num_level_faces))
            out.Add("model %d: faces %d+%d out of range", i, m.firstface, m.numfaces);
    }
    for (int i = 0; i < num_level_nodes; i++) {
        const LevelNode& n = level_nodes[i];
        if (n.planenum < 0 || n.planenum >= num_level_planes)
            out.Add("node %d: plane %d out of range", i, n.planenum);
        for (int k = 0; k < 2; k++) {
            if (!ChildInRange(n.children[k]))
                out.Add("node %d: child %d (%d) out of range", i, k, n.children[k]);
        }
        if (!RangeInside(n.firstface, n.numfaces, num_level_faces))
            out.Add("node %d: faces %d+%d out of range", i, n.firstface, n.numfaces);
    }
    for (int i = 0; i < num_level_leafs; i++) {
        const LevelLeaf& l = level_leafs[i];
        if (!RangeInside(l.firstleafface, l.numleaffaces, num_level_leaffaces))
            out.Add("leaf %d: leaf faces %d+%d out of range", i, l.firstleafface, l.numleaffaces);
        if (!RangeInside(l.firstleafbrush, l.numleafbrushes, num_level_leafbrushes))
            out.Add("leaf %d: leaf brushes %d+%d out of range", i, l.firstleafbrush, l.numleafbrushes);
        // Area 0 passes even when the level has no areas at all; any higher number must exist.
        if (l.area < 0 || (l.area > 0 && l.area >= num_level_areas))
            out.Add("leaf %d: area %d out of range", i, l.area);
        // -1 stands for no variant brush, and 0 is accepted even with an empty brush table.
        if (l.variant < -1 || (l.variant > 0 && l.variant >= num_level_brushes))
            out.Add("leaf %d: variant brush %d out of range", i, l.variant);
    }
    for (int i = 0; i < num_level_leaffaces; i++) {
        if (level_leaffaces[i] >= num_level_faces)
            out.Add("leaf face %d: face %d out of range", i, level_leaffaces[i]);
    }
    for (int i = 0; i < num_level_leafbrushes; i++) {
        if (level_leafbrushes[i] >= num_level_brushes)
            out.Add("leaf brush %d: brush %d out of range", i, level_leafbrushes[i]);
    }
    for (int i = 0; i < num_level_faces; i++) {
        const LevelFace& f = level_faces[i];
        if (f.planenum >= num_level_planes)
            out.Add("face %d: plane %d out of range", i, f.planenum);
        if (f.side != 0 && f.side != 1)
            out.Add("face %d: side %d is neither 0 nor 1", i, f.side);
        if (f.numedges < 3)
            out.Add("face %d: only %d edges", i, f.numedges);
        if (!RangeInside(f.firstedge, f.numedges, num_level_surfedges))
            out.Add("face %d: surface edges %d+%d out of range", i, f.firstedge, f.numedges);
        if (f.texinfo < 0 || f.texinfo >= num_level_texinfo)
            out.Add("face %d: texinfo %d out of range", i, f.texinfo);
    }
    for (int i = 0; i < num_level_surfedges; i++) {
        // The sign of a surface edge gives the walking direction. Zero has no sign, so edge 0
        // could not be walked backwards and counts as out of range.
        int e = std::abs(level_surfedges[i]);
        if (e == 0 || e >= num_level_edges)
            out.Add("surface edge %d: edge %d out of range", i, level_surfedges[i]);
    }
    for (int i = 0; i < num_level_edges; i++) {
        for (int k = 0; k < 2; k++) {
            if (level_edges[i].v[k] >= num_level_vertexes)
                out.Add("edge %d: vertex %d out of range", i, level_edges[i].v[k]);
        }
    }
    for (int i = 0; i < num_level_brushes; i++) {
        const LevelBrush& b = level_brushes[i];
        if (!RangeInside(b.firstside, b.numsides, num_level_brushsides))
            out.Add("brush %d: sides %d+%d out of range", i, b.firstside, b.numsides);
    }
    for (int i = 0; i < num_level_brushsides; i++) {
        const LevelBrushSide& s = level_brushsides[i];
        if (s.planenum >= num_level_planes)
            out.Add("brush side %d: plane %d out of range", i, s.planenum);
        // A brush side may have no texinfo (-1), which a face may not.
        if (s.texinfo < -1 || s.texinfo >= num_level_texinfo)
            out.Add("brush side %d: texinfo %d out of range", i, s.texinfo);
    }
    for (int i = 0; i < num_level_texinfo; i++) {
        int next = level_texinfo[i].nexttexinfo;
        // -1 ends the chain. Only the range is tested, so a chain that loops back on itself
        // passes.
        if (next < -1 || next >= num_level_texinfo)
            out.Add("texinfo %d: next texinfo %d out of range", i, next);
    }
    for (int i = 0; i < num_level_areas; i++) {
        const LevelArea& a = level_areas[i];
        if (!RangeInside(a.firstareaportal, a.numareaportals, num_level_areaportals))
            out.Add("area %d: area portals %d+%d out of range", i, a.firstareaportal, a.numareaportals);
    }
    for (int i = 0; i < num_level_areaportals; i++) {
        int other = level_areaportals[i].otherarea;
        if (other < 0 || other >= num_level_areas)
            out.Add("area portal %d: area %d out of range", i, other);
    }
}

void CheckPlanePairs(Problems& out) {
    if (num_level_planes % 2)
        out.Add("plane count %d is odd", num_level_planes);
    // With an odd count the last plane has no partner and is left out: of 5 planes, 0/1 and 2/3
    // are compared.
    for (int i = 0; i + 1 < num_level_planes; i += 2) {
        const LevelPlane& a = level_planes[i];
        const LevelPlane& b = level_planes[i + 1];
        // The comparison is exact, with no tolerance, because a flipped plane differs only in
        // sign. Zero and negative zero compare equal, so axial planes pass.
        if (b.normal.x != -a.normal.x || b.normal.y != -a.normal.y || b.normal.z != -a.normal.z ||
            b.dist != -a.dist)
            out.Add("planes %d and %d are not exact negations", i, i + 1);
        if (a.type != b.type)
            out.Add("planes %d and %d differ in type", i, i + 1);
    }
}

// Vertex numbers of a face's outline, or false when its edges do not chain.
bool FaceOutline(int f, std::vector<int>& verts, Problems& out) {
    const LevelFace& face = level_faces[f];
    verts.clear();
    // This and the other range failures below return without a message, since CheckIndexes has
    // already reported them; only a broken chain is news.
    if (!RangeInside(face.firstedge, face.numedges, num_level_surfedges) || face.numedges < 3)
        return false;
    std::vector<int> ends;
    for (int k = 0; k < face.numedges; k++) {
        int se = level_surfedges[face.firstedge + k];
        int e = std::abs(se);
        if (e == 0 || e >= num_level_edges)
            return false;
        const LevelEdge& edge = level_edges[e];
        // A negative number walks the edge from its second vertex to its first: with edge 7 stored
        // as (3, 9), -7 goes from 9 to 3.
        int from = se > 0 ? edge.v[0] : edge.v[1];
        int to = se > 0 ? edge.v[1] : edge.v[0];
        if (from >= num_level_vertexes || to >= num_level_vertexes)
            return false;
        verts.push_back(from);
        ends.push_back(to);
    }
    for (int k = 0; k < face.numedges; k++) {
        // The modulo compares the end of the last edge with the start of the first, so the outline
        // must also close.
        if (ends[k] != verts[(k + 1) % face.numedges]) {
            out.Add("face %d: edge %d ends at vertex %d, the next starts at %d", f, k, ends[k],
                    verts[(k + 1) % face.numedges]);
            verts.clear();
            return false;
        }
    }
    return true;
}

// The plane a face looks along: its plane, flipped for side 1.
void FacePlane(const LevelFace& face, Vector& normal, float& dist) {
    // The caller must have checked planenum, which is used here as it stands.
    const LevelPlane& p = level_planes[face.planenum];
    normal = p.normal;
    dist = p.dist;
    if (face.side) {
        normal = -normal;
        dist = -dist;
    }
}

// Leaves one outline per face, indexed by face number. An empty one marks a face whose plane or
// edges were unusable, and CheckLeafFaces passes over it; a face that is merely bent or not convex
// keeps its outline.
void CheckFaceShapes(Problems& out, std::vector<std::vector<int>>& outlines) {
    outlines.assign(num_level_faces, {});
    std::vector<int> verts;
    for (int f = 0; f < num_level_faces; f++) {
        const LevelFace& face = level_faces[f];
        if (face.planenum >= num_level_planes || !FaceOutline(f, verts, out))
            continue;
        outlines[f] = verts;
        Vector normal;
        float dist;
        FacePlane(face, normal, dist);
        int n = static_cast<int>(verts.size());
        for (int k = 0; k < n; k++) {
            const Vector& p = level_vertexes[verts[k]].point;
            float d = DotProduct(p, normal) - dist;
            if (std::fabs(d) > PLANE_TOLERANCE)
                out.Add("face %d: vertex %d (%d) is %g off its plane", f, k, verts[k], d);
        }
        // Points run clockwise seen from the front, so cross(normal, edge)
        // points out of the face: no point may lie beyond any edge.
        bool convex = true;
        // For normal (0, 0, 1) and the square (0,0), (0,8), (8,8), (8,0), the first edge is (0, 8,
        // 0) and its outward direction is -x. The corner (8,8) then lies at -8, well inside. The
        // first violation ends both loops, so a face gets at most one such message.
        for (int k = 0; k < n && convex; k++) {
            const Vector& a = level_vertexes[verts[k]].point;
            const Vector& b = level_vertexes[verts[(k + 1) % n]].point;
            Vector edge = b - a;
            if (VectorLength(edge) < SHORT_EDGE)
                continue;
            Vector outward;
            // Unit length makes d a distance in map units, comparable with the tolerance whatever
            // the length of the edge.
            NormalizeVector(CrossProduct(normal, edge), outward);
            for (int m = 0; m < n && convex; m++) {
                float d = DotProduct(level_vertexes[verts[m]].point - a, outward);
                if (d > CONVEX_TOLERANCE) {
                    out.Add("face %d: not convex, vertex %d lies %g beyond edge %d", f, m, d, k);
                    convex = false;
                }
            }
        }
    }
}

// Two neighbouring faces that both run clockwise seen from their fronts walk their common edge in
// opposite directions. Counting the directions separately therefore catches a neighbour that is
// turned the wrong way, besides edges with too many users.
void CheckEdgeUse(Problems& out) {
    std::vector<int> forward(num_level_edges, 0), backward(num_level_edges, 0);
    for (int f = 0; f < num_level_faces; f++) {
        const LevelFace& face = level_faces[f];
        if (!RangeInside(face.firstedge, face.numedges, num_level_surfedges))
            continue;
        for (int k = 0; k < face.numedges; k++) {
            int se = level_surfedges[face.firstedge + k];
            int e = std::abs(se);
            if (e == 0 || e >= num_level_edges)
                continue;
            (se > 0 ? forward : backward)[e]++;
        }
    }
    for (int e = 1; e < num_level_edges; e++) {
        // The total is tested first, so an edge walked twice forwards and once backwards gets only
        // this message.
        if (forward[e] + backward[e] > 2)
            out.Add("edge %d: used by %d faces", e, forward[e] + backward[e]);
        else if (forward[e] > 1 || backward[e] > 1)
            out.Add("edge %d: walked the same way by two faces", e);
    }
}

// One side of a tree node's plane. The list of these from the head node down to a leaf bounds the
// space of that leaf.
struct PathPlane {
    Vector normal;  // facing into the leaf's side
    float dist;
};

// Keeps the part of a polygon on the front of the plane, points within the
// tolerance counting as on it.
void ClipPolygon(std::vector<Vector>& poly, const PathPlane& plane) {
    // The result may have fewer than three points: a face that only meets the plane along an edge
    // or at a corner keeps just those points. The caller cares only whether anything is left.
    std::vector<Vector> kept;
    int n = static_cast<int>(poly.size());
    for (int k = 0; k < n; k++) {
        const Vector& a = poly[k];
        const Vector& b = poly[(k + 1) % n];
        float da = DotProduct(a, plane.normal) - plane.dist;
        float db = DotProduct(b, plane.normal) - plane.dist;
        if (da >= -CONVEX_TOLERANCE)
            kept.push_back(a);
        // A new point is needed only when the ends lie clearly on opposite sides; an end within
        // the tolerance has been kept itself. Distances 6 and -2 give t = 6 / 8, three quarters of
        // the way from a to b. The opposite signs also keep the divisor from being zero.
        if ((da > CONVEX_TOLERANCE && db < -CONVEX_TOLERANCE) ||
            (da < -CONVEX_TOLERANCE && db > CONVEX_TOLERANCE)) {
            float t = da / (da - db);
            kept.push_back(VectorMA(a, t, b - a));
        }
    }
    poly.swap(kept);
}

// A merged face that is later subdivided leaves all its pieces in every leaf
// the merged face touched, so a piece may lie beyond the leaf; it is accepted
// when a piece of the same surface (plane, side, texinfo) in the list touches.
void CheckLeafFaces(int leaf, const std::vector<PathPlane>& path,
                    const std::vector<std::vector<int>>& outlines, Problems& out) {
    const LevelLeaf& l = level_leafs[leaf];
    if (!RangeInside(l.firstleafface, l.numleaffaces, num_level_leaffaces))
        return;
    std::vector<int> listed, apart;
    std::vector<char> touches;
    for (int k = 0; k < l.numleaffaces; k++) {
        int f = level_leaffaces[l.firstleafface + k];
        // A face without an outline has nothing to clip, and its fault is reported elsewhere.
        if (f >= num_level_faces || outlines[f].empty())
            continue;
        std::vector<Vector> poly;
        for (int v : outlines[f])
            poly.push_back(level_vertexes[v].point);
        // Clipping the face by each plane on the way down leaves its part inside the leaf; once
        // nothing remains, further planes cannot bring it back.
        for (const PathPlane& plane : path) {
            ClipPolygon(poly, plane);
            if (poly.empty())
                break;
        }
        listed.push_back(f);
        touches.push_back(!poly.empty());
    }
    auto same_surface = [](int a, int b) {
        const LevelFace &fa = level_faces[a], &fb = level_faces[b];
        return fa.planenum == fb.planenum && fa.side == fb.side && fa.texinfo == fb.texinfo;
    };
    for (size_t i = 0; i < listed.size(); i++) {
        if (touches[i])
            continue;
        bool sibling = false;
        // Only a piece that touches the leaf can excuse another. Two pieces of one surface that
        // both lie outside are both reported.
        for (size_t j = 0; j < listed.size() && !sibling; j++)
            sibling = touches[j] && same_surface(listed[i], listed[j]);
        if (!sibling)
            out.Add("leaf %d: lists face %d, which does not touch the leaf", leaf, listed[i]);
    }
}

// Goes down the tree with path holding the planes passed so far, each turned towards the side
// taken. Each call must leave path as it found it, because the caller goes on using it for its
// other child.
void WalkModel(int child, std::vector<PathPlane>& path, std::vector<char>& seen,
               const std::vector<std::vector<int>>& outlines, Problems& out) {
    if (child < 0) {
        if (LeafInRange(child))
            CheckLeafFaces(-child - 1, path, outlines, out);
        return;
    }
    if (child >= num_level_nodes)
        return;
    // The marks are shared by all models, so a node belonging to two trees is reported too.
    // Stopping here also ends the recursion if child links form a loop.
    if (seen[child]) {
        out.Add("node %d: reached twice from the model heads", child);
        return;
    }
    seen[child] = 1;
    const LevelNode& n = level_nodes[child];
    if (n.planenum < 0 || n.planenum >= num_level_planes)
        return;
    const LevelPlane& p = level_planes[n.planenum];
    path.push_back(PathPlane{p.normal, p.dist});
    WalkModel(n.children[0], path, seen, outlines, out);
    // The back side is the front of the flipped plane. For x = 64 this gives normal (-1, 0, 0) and
    // distance -64, so a point at x = 10 lies 54 in front and is kept.
    path.back() = PathPlane{-p.normal, -p.dist};
    WalkModel(n.children[1], path, seen, outlines, out);
    path.pop_back();
}

}  // namespace

std::vector<std::string> CheckLevelTables() {
    Problems out;
    CheckIndexes(out);
    CheckPlanePairs(out);
    std::vector<std::vector<int>> outlines;
    CheckFaceShapes(out, outlines);
    CheckEdgeUse(out);
    // Created once for the whole run, not per model, so that nodes shared between models show up.
    std::vector<char> seen(num_level_nodes, 0);
    std::vector<PathPlane> path;
    for (int m = 0; m < num_level_models; m++)
        WalkModel(level_models[m].headnode, path, seen, outlines, out);
    return out.lines;
}
