#include "compiler/faces.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/winding.h"
#include "compiler/brushbsp.h"
#include "compiler/brushes.h"
#include "compiler/emit.h"
#include "compiler/planes.h"
#include "compiler/portals.h"
#include "compiler/settings.h"

FaceCounters face_counters;
EdgeOwners edge_owners[MAX_MAP_EDGES];
// Below this the corner index costs more than the scan it saves.
int merge_index_min_faces = 16;

namespace {

// Two windings meet where their points agree this closely on every axis.
constexpr float MERGE_EQUAL_EPSILON = 0.001f;
// A seam point bending the union by less than this is collinear and dropped.
constexpr float MERGE_CONVEX_EPSILON = 0.001f;
// Subdivision cuts fall this far short of the limit so pieces keep a margin.
constexpr float SUBDIVIDE_MARGIN = 16;
// A subdivision cut must leave a clear piece on both sides.
constexpr float SUBDIVIDE_ON_EPSILON = 0.1f;
// Coordinates this close to an integer are taken as that integer.
constexpr float INTEGRAL_EPSILON = 0.01f;
// Squared weld distance: corners closer than 0.04 become one vertex.
constexpr float WELD_DISTANCE_SQUARED = 0.0016f;
// A vertex this close to an edge lies on it and is inserted.
constexpr float TJUNCTION_DISTANCE = 0.04f;

// The weld hash: 256 x 256 cells of 128 units over X and Y.
constexpr int HASH_SIZE = 256;
constexpr int HASH_SHIFT = 7;

// The edge index: buckets keyed on an edge's two vertex numbers.
constexpr int EDGE_HASH_SIZE = 65536;

const char* const kCaulkNames[] = {"system/caulk", "common/caulk"};
const char* const kNodrawPrefixes[] = {"system/nodraw", "common/nodraw"};
constexpr int NODRAW_PREFIX_LENGTH = 13;

int hash_cells[HASH_SIZE * HASH_SIZE];  // newest vertex of each cell, 0 for none
int vertex_chain[MAX_MAP_VERTS];        // next older vertex in the same cell

// Scratch of the T-junction pass, process-wide and reused per face.
int outline[MAX_SUPERVERTS];
int outline_count;
int edge_start[MAX_SUPERVERTS];
int edge_count[MAX_SUPERVERTS];
int candidates[MAX_MAP_VERTS];
int candidate_count;
Vector edge_origin;
Vector edge_dir;

// Edges of one model by (first vertex, second vertex), oldest first so the
// first match is the one a scan from the model's first edge would find.
int edge_hash_head[EDGE_HASH_SIZE];
int edge_hash_tail[EDGE_HASH_SIZE];
int edge_hash_next[MAX_MAP_EDGES];
int edge_hash_first = -1;  // the model first edge the index was built for
int edge_hash_end = 0;     // edges below this are in the index

unsigned EdgeHashKey(int first, int second) {
    unsigned key = static_cast<unsigned>(first) * 40503u ^ static_cast<unsigned>(second) * 2654435761u;
    return (key ^ (key >> 16)) & (EDGE_HASH_SIZE - 1);
}

void IndexEdge(int e) {
    unsigned key = EdgeHashKey(level_edges[e].v[0], level_edges[e].v[1]);
    edge_hash_next[e] = 0;
    if (edge_hash_tail[key] == 0)
        edge_hash_head[key] = e;
    else
        edge_hash_next[edge_hash_tail[key]] = e;
    edge_hash_tail[key] = e;
}

// The index covers the current model's edges only. ResetEdgeIndex empties it
// when a model opens; a change of the model's first edge or a shrunken edge
// table (tables reset by hand) rebuilds it here as well.
void SyncEdgeIndex() {
    if (edge_hash_first != first_model_edge || edge_hash_end > num_level_edges)
        ResetEdgeIndex();
    while (edge_hash_end < num_level_edges)
        IndexEdge(edge_hash_end++);
}

bool PointsMatch(const Vector& a, const Vector& b) {
    for (int k = 0; k < 3; k++) {
        if (std::fabs(a[k] - b[k]) > MERGE_EQUAL_EPSILON)
            return false;
    }
    return true;
}

// The first i over w1, and within it the first j over w2, with
// w1[i] = w2[j + 1] and w1[i + 1] = w2[j].
bool FindSharedEdge(const Winding* w1, const Winding* w2, int& i, int& j) {
    int n1 = w1->numpoints;
    int n2 = w2->numpoints;
    for (i = 0; i < n1; i++) {
        for (j = 0; j < n2; j++) {
            if (PointsMatch(w1->p[i], w2->p[(j + 1) % n2]) && PointsMatch(w1->p[(i + 1) % n1], w2->p[j]))
                return true;
        }
    }
    return false;
}

bool SideHasNoFace(const BrushSide* side) {
    const char* name = side_textures[side - map_brush_sides].name;
    for (const char* caulk : kCaulkNames) {
        if (std::strcmp(name, caulk) == 0)
            return true;
    }
    for (const char* nodraw : kNodrawPrefixes) {
        if (std::strncmp(name, nodraw, NODRAW_PREFIX_LENGTH) == 0)
            return true;
    }
    return false;
}

void PushFace(TreeNode* node, TreeFace* f) {
    f->next = node->faces;
    node->faces = f;
}

void MakeFacesInTree(TreeNode* node) {
    if (node->planenum != -1) {
        MakeFacesInTree(node->children[0]);
        MakeFacesInTree(node->children[1]);
        if (!nomerge)
            MergeFacesOfNode(node);
        if (!nosubdiv)
            SubdivideFacesOfNode(node);
        return;
    }
    if (node->contents & CONTENTS_SOLID)
        return;
    for (Portal* p = node->portals; p;) {
        int s = p->nodes[1] == node ? 1 : 0;
        Portal* next = p->next[s];
        p->faces[s] = FaceForPortalSide(p, s);
        if (p->faces[s]) {
            face_counters.made++;
            PushFace(p->onnode, p->faces[s]);
        }
        p = next;
    }
}

// Cell column or row of one coordinate; outside 0..255 when off the grid.
int HashCoordinate(float c) {
    // Truncated in double, so a huge value is refused instead of overflowing.
    float shifted = c + 0.5f;
    double t = std::trunc(static_cast<double>(shifted));
    if (!(t > -1.0e9 && t < 1.0e9))
        return -1;
    return (static_cast<int>(t) + max_bound) >> HASH_SHIFT;
}

int ClampCell(int c) {
    return c < 0 ? 0 : (c >= HASH_SIZE ? HASH_SIZE - 1 : c);
}

int AppendOutputVertex(const Vector& point, const char* limit_message) {
    if (num_level_vertexes == MAX_MAP_VERTS)
        FatalError("%s", limit_message);
    int v = num_level_vertexes++;
    level_vertexes[v].point = point;
    return v;
}

void SnapTreeVertices(TreeNode* node) {
    if (node->planenum == -1)
        return;
    for (TreeFace* f = node->faces; f; f = f->next)
        SnapFaceVertices(node, f);
    SnapTreeVertices(node->children[0]);
    SnapTreeVertices(node->children[1]);
}

void CollectEdgeCandidates(int a, int b) {
    const Vector& pa = level_vertexes[a].point;
    const Vector& pb = level_vertexes[b].point;
    int col0 = ClampCell(HashCoordinate(pa.x));
    int col1 = ClampCell(HashCoordinate(pb.x));
    int row0 = ClampCell(HashCoordinate(pa.y));
    int row1 = ClampCell(HashCoordinate(pb.y));
    if (col0 > col1)
        std::swap(col0, col1);
    if (row0 > row1)
        std::swap(row0, row1);
    candidate_count = 0;
    for (int col = col0; col <= col1; col++) {
        for (int row = row0; row <= row1; row++) {
            for (int v = hash_cells[row * HASH_SIZE + col]; v; v = vertex_chain[v]) {
                // Each vertex sits in one cell, so the list never outgrows the vertices.
                if (candidate_count == MAX_MAP_VERTS)
                    FatalError("CollectEdgeCandidates: more candidates than vertices");
                candidates[candidate_count++] = v;
            }
        }
    }
}

// Appends a and the candidates lying strictly inside (start, end) on the
// edge towards b, sorted from a towards b; b itself is left to the next edge.
void SplitEdgeAtVertices(float start, float end, int a, int b, int k0) {
    if (a == b) {
        face_counters.degenerate_edges++;
        return;
    }
    for (int k = k0; k < candidate_count; k++) {
        int j = candidates[k];
        if (j == a || j == b)
            continue;
        const Vector& p = level_vertexes[j].point;
        float t = DotProduct(p - edge_origin, edge_dir);
        if (!(start < t && t < end))
            continue;
        Vector foot = VectorMA(edge_origin, t, edge_dir);
        if (VectorLength(p - foot) > TJUNCTION_DISTANCE)
            continue;
        face_counters.inserted_vertices++;
        SplitEdgeAtVertices(start, t, a, j, k + 1);
        a = j;
        start = t;
    }
    if (outline_count == MAX_SUPERVERTS)
        FatalError("MAX_SUPERVERTS");
    outline[outline_count++] = a;
}

void InsertTreeTJunctions(TreeNode* node) {
    if (node->planenum == -1)
        return;
    for (TreeFace* f = node->faces; f; f = f->next)
        InsertFaceTJunctions(node, f);
    InsertTreeTJunctions(node->children[0]);
    InsertTreeTJunctions(node->children[1]);
}

// ---- Merging through a corner index ------------------------------------------

// Corner cells of one unit; a corner is looked up in every cell its match
// tolerance touches, with room to spare, so no partner is ever missed.
constexpr double MERGE_CELL_REACH = 0.01;

struct CornerEntry {
    int cell[3];
    int ordinal;  // the face's place in the node's list
    int next;     // next entry of the same bucket, -1 at the end
};

std::vector<TreeFace*> merge_order;  // the node's faces in list order, merged ones appended
std::vector<CornerEntry> corner_entries;
std::vector<int> corner_buckets;
std::vector<int> merge_partners;

// Corners far out of the map, or not numbers at all, have no cell; such a
// node keeps the scan.
bool CornersIndexable(const TreeNode* node) {
    for (const TreeFace* f = node->faces; f; f = f->next) {
        if (!f->winding)
            continue;
        for (int k = 0; k < f->winding->numpoints; k++)
            for (int axis = 0; axis < 3; axis++) {
                const float c = f->winding->p[k][axis];
                if (!(c > -1.0e8f && c < 1.0e8f))
                    return false;
            }
    }
    return true;
}

unsigned CornerBucket(const int cell[3]) {
    unsigned key = static_cast<unsigned>(cell[0]) * 73856093u ^ static_cast<unsigned>(cell[1]) * 19349663u ^
                   static_cast<unsigned>(cell[2]) * 83492791u;
    return (key ^ (key >> 15)) & static_cast<unsigned>(corner_buckets.size() - 1);
}

void IndexFaceCorners(int ordinal) {
    const Winding* w = merge_order[ordinal]->winding;
    if (!w)
        return;
    for (int k = 0; k < w->numpoints; k++) {
        CornerEntry entry{};
        for (int axis = 0; axis < 3; axis++)
            entry.cell[axis] = static_cast<int>(std::floor(static_cast<double>(w->p[k][axis])));
        entry.ordinal = ordinal;
        unsigned bucket = CornerBucket(entry.cell);
        entry.next = corner_buckets[bucket];
        corner_buckets[bucket] = static_cast<int>(corner_entries.size());
        corner_entries.push_back(entry);
    }
}

// Every live face before the ordinal with a corner near a corner of its face,
// ascending and without repeats: the only faces a merge can pair it with, since
// a merge needs a shared edge.
void GatherMergePartners(int ordinal) {
    merge_partners.clear();
    const Winding* w = merge_order[ordinal]->winding;
    if (!w)
        return;
    for (int k = 0; k < w->numpoints; k++) {
        int low[3], high[3];
        for (int axis = 0; axis < 3; axis++) {
            const double c = w->p[k][axis];
            low[axis] = static_cast<int>(std::floor(c - MERGE_CELL_REACH));
            high[axis] = static_cast<int>(std::floor(c + MERGE_CELL_REACH));
        }
        int cell[3];
        for (cell[0] = low[0]; cell[0] <= high[0]; cell[0]++)
            for (cell[1] = low[1]; cell[1] <= high[1]; cell[1]++)
                for (cell[2] = low[2]; cell[2] <= high[2]; cell[2]++)
                    for (int e = corner_buckets[CornerBucket(cell)]; e >= 0; e = corner_entries[e].next) {
                        const CornerEntry& entry = corner_entries[e];
                        if (entry.ordinal < ordinal && entry.cell[0] == cell[0] && entry.cell[1] == cell[1] &&
                            entry.cell[2] == cell[2] && FaceIsLive(merge_order[entry.ordinal]))
                            merge_partners.push_back(entry.ordinal);
                    }
    }
    std::sort(merge_partners.begin(), merge_partners.end());
    merge_partners.erase(std::unique(merge_partners.begin(), merge_partners.end()), merge_partners.end());
}

// The same merges, in the same order, as trying every earlier live face from
// the head of the list: faces left out cannot merge, and the partners are
// tried in list order, so the first that merges is the one the scan finds.
void MergeFacesThroughCorners(TreeNode* node, TreeFace* tail) {
    merge_order.clear();
    corner_entries.clear();
    size_t corners = 0;
    for (TreeFace* f = node->faces; f; f = f->next) {
        merge_order.push_back(f);
        if (f->winding)
            corners += static_cast<size_t>(f->winding->numpoints);
    }
    size_t buckets = 64;
    while (buckets < 2 * corners)
        buckets *= 2;
    corner_buckets.assign(buckets, -1);
    for (int k = 0; k < static_cast<int>(merge_order.size()); k++)
        IndexFaceCorners(k);

    for (int k = 0; k < static_cast<int>(merge_order.size()); k++) {
        TreeFace* f1 = merge_order[k];
        if (!FaceIsLive(f1))
            continue;
        GatherMergePartners(k);
        const Vector& normal = map_planes[f1->planenum].normal;
        for (int partner : merge_partners) {
            TreeFace* merged = TryMergeFaces(f1, merge_order[partner], normal);
            if (!merged)
                continue;
            // At the end, so the merged face is met again as f1 and can grow further.
            merged->next = nullptr;
            tail->next = merged;
            tail = merged;
            merge_order.push_back(merged);
            IndexFaceCorners(static_cast<int>(merge_order.size()) - 1);
            break;
        }
    }
}

}  // namespace

// ---- Face records ---------------------------------------------------------------

TreeFace* NewFace() {
    face_counters.allocated++;
    return new TreeFace{};
}

TreeFace* CopyFace(const TreeFace* f) {
    TreeFace* copy = NewFace();
    *copy = *f;
    copy->mergedinto = nullptr;
    copy->pieces[0] = copy->pieces[1] = nullptr;
    copy->winding = nullptr;
    return copy;
}

void ReleaseFace(TreeFace* f) {
    if (f->winding)
        FreeWinding(f->winding);
    face_counters.allocated--;
    delete f;
}

// ---- Making, merging and subdividing --------------------------------------------

void MakeFaces(TreeNode* headnode) {
    VerbosePrint("--- MakeFaces ---\n");
    face_counters.made = 0;
    face_counters.merged = 0;
    face_counters.subdivided = 0;
    MakeFacesInTree(headnode);
    VerbosePrint("%5i makefaces\n", face_counters.made);
    VerbosePrint("%5i merged\n", face_counters.merged);
    VerbosePrint("%5i subdivided\n", face_counters.subdivided);
}

TreeFace* FaceForPortalSide(Portal* p, int s) {
    BrushSide* side = p->side;
    // The outside portals lie on no node, so no face list could take a face of theirs.
    if (!side || !p->onnode)
        return nullptr;
    if (SideHasNoFace(side))
        return nullptr;
    if ((p->nodes[s]->contents & CONTENTS_WINDOW) &&
        FirstVisibleContents(p->nodes[s]->contents ^ p->nodes[!s]->contents) == CONTENTS_WINDOW)
        return nullptr;

    TreeFace* f = NewFace();
    f->texinfo = side->texinfo;
    f->planenum = (side->planenum & ~1) | s;
    f->portal = p;
    if (s) {
        f->winding = FlipWindingOrder(p->winding);
        f->contents = p->nodes[1]->contents;
    } else {
        f->winding = DuplicateWinding(p->winding);
        f->contents = p->nodes[0]->contents;
    }
    return f;
}

void MergeFacesOfNode(TreeNode* node) {
    int count = 0;
    TreeFace* tail = node->faces;
    for (TreeFace* f = node->faces; f; f = f->next) {
        tail = f;
        count++;
    }
    if (count >= merge_index_min_faces && CornersIndexable(node)) {
        MergeFacesThroughCorners(node, tail);
        return;
    }
    for (TreeFace* f1 = node->faces; f1; f1 = f1->next) {
        if (!FaceIsLive(f1))
            continue;
        const Vector& normal = map_planes[f1->planenum].normal;
        for (TreeFace* f2 = node->faces; f2 != f1; f2 = f2->next) {
            if (!FaceIsLive(f2))
                continue;
            TreeFace* merged = TryMergeFaces(f1, f2, normal);
            if (!merged)
                continue;
            // At the end, so the merged face is met again as f1 and can grow further.
            merged->next = nullptr;
            tail->next = merged;
            tail = merged;
            break;
        }
    }
}

TreeFace* TryMergeFaces(TreeFace* f1, TreeFace* f2, const Vector& normal) {
    if (!f1->winding || !f2->winding)
        return nullptr;
    if (f1->texinfo != f2->texinfo || f1->planenum != f2->planenum || f1->contents != f2->contents)
        return nullptr;
    Winding* w = MergeWindings(f1->winding, f2->winding, normal);
    if (!w)
        return nullptr;
    face_counters.merged++;
    TreeFace* merged = CopyFace(f1);
    merged->winding = w;
    f1->mergedinto = merged;
    f2->mergedinto = merged;
    return merged;
}

Winding* MergeWindings(const Winding* w1, const Winding* w2, const Vector& normal) {
    int n1 = w1->numpoints;
    int n2 = w2->numpoints;
    if (n1 < 3 || n2 < 3)
        return nullptr;

    // The shared edge: w1 runs p1 -> p2 where w2 runs p2 -> p1.
    int i = 0, j = 0;
    if (!FindSharedEdge(w1, w2, i, j))
        return nullptr;

    const Vector& p1 = w1->p[i];
    const Vector& p2 = w1->p[(i + 1) % n1];

    Vector n;
    NormalizeVector(CrossProduct(normal, p1 - w1->p[(i + n1 - 1) % n1]), n);
    float d = DotProduct(w2->p[(j + 2) % n2] - p1, n);
    if (d > MERGE_CONVEX_EPSILON)
        return nullptr;
    bool keep1 = d < -MERGE_CONVEX_EPSILON;

    NormalizeVector(CrossProduct(normal, w1->p[(i + 2) % n1] - p2), n);
    d = DotProduct(w2->p[(j + n2 - 1) % n2] - p2, n);
    if (d > MERGE_CONVEX_EPSILON)
        return nullptr;
    bool keep2 = d < -MERGE_CONVEX_EPSILON;

    // Refused rather than fatal: the two faces simply stay apart, and every
    // later clip can rely on the winding limit.
    int count = (n1 - 1) + (n2 - 1) - (keep1 ? 0 : 1) - (keep2 ? 0 : 1);
    if (count > MAX_POINTS_ON_WINDING)
        return nullptr;

    Winding* w = NewWinding(count);
    for (int k = (i + 1) % n1; k != i; k = (k + 1) % n1) {
        if (k == (i + 1) % n1 && !keep2)
            continue;
        w->p[w->numpoints++] = w1->p[k];
    }
    for (int k = (j + 1) % n2; k != j; k = (k + 1) % n2) {
        if (k == (j + 1) % n2 && !keep1)
            continue;
        w->p[w->numpoints++] = w2->p[k];
    }
    return w;
}

void SubdivideFacesOfNode(TreeNode* node) {
    for (TreeFace* f = node->faces; f; f = f->next)
        SubdivideFace(node, f);
}

void SubdivideFace(TreeNode* node, TreeFace* f) {
    if (f->mergedinto || !f->winding)
        return;
    // A side without a texinfo of its own has no texture axes to cut along.
    if (f->texinfo < 0 || f->texinfo >= num_level_texinfo)
        return;
    const LevelTexinfo& tex = level_texinfo[f->texinfo];
    if (tex.flags & SURF_SKY)
        return;
    if (!variant_format && (tex.flags & SURF_WARP))
        return;
    float limit = (tex.flags & SURF_LIGHT) ? sublight_size : subdivide_size;

    for (int axis = 0; axis < 2; axis++) {
        Vector v{tex.vecs[axis][0], tex.vecs[axis][1], tex.vecs[axis][2]};
        float mins = EMPTY_BOUND, maxs = -EMPTY_BOUND;
        for (int k = 0; k < f->winding->numpoints; k++) {
            float d = DotProduct(f->winding->p[k], v);
            if (d < mins)
                mins = d;
            if (d > maxs)
                maxs = d;
        }
        if (!(maxs - mins > limit))
            continue;

        face_counters.subdivided++;
        float length = NormalizeVector(v, v);
        Winding* front = nullptr;
        Winding* back = nullptr;
        ClipWinding(f->winding, v, (mins + limit - SUBDIVIDE_MARGIN) / length, SUBDIVIDE_ON_EPSILON,
                    &front, &back);
        if (!front || !back)
            FatalError("SubdivideFace: didn't split the polygon\n  Node Bounds: %g %g %g -> %g %g %g\n",
                       node->mins.x, node->mins.y, node->mins.z, node->maxs.x, node->maxs.y,
                       node->maxs.z);
        for (int k = 0; k < 2; k++) {
            TreeFace* piece = CopyFace(f);
            piece->winding = k == 0 ? front : back;
            f->pieces[k] = piece;
            PushFace(node, piece);
        }
        SubdivideFace(node, f->pieces[0]);
        SubdivideFace(node, f->pieces[1]);
        return;
    }
}

// ---- Welding and T-junctions -------------------------------------------------

void ClearWeldHash() {
    std::memset(hash_cells, 0, sizeof(hash_cells));
}

void FixTJunctions(TreeNode* headnode) {
    VerbosePrint("---- snap verts ----\n");
    ClearWeldHash();
    face_counters.vertex_requests = 0;
    face_counters.unique_vertices = 0;
    face_counters.vertex_limit_cuts = 0;
    SnapTreeVertices(headnode);
    VerbosePrint("%i unique from %i\n", face_counters.unique_vertices, face_counters.vertex_requests);

    VerbosePrint("---- tjunc ----\n");
    face_counters.degenerate_edges = 0;
    face_counters.degenerate_faces = 0;
    face_counters.inserted_vertices = 0;
    face_counters.bad_starts = 0;
    if (!notjunc)
        InsertTreeTJunctions(headnode);
    VerbosePrint("%5i edges degenerated\n", face_counters.degenerate_edges);
    VerbosePrint("%5i faces degenerated\n", face_counters.degenerate_faces);
    VerbosePrint("%5i edges added by tjunctions\n", face_counters.inserted_vertices);
    VerbosePrint("%5i faces added by tjunctions\n", face_counters.vertex_limit_cuts);
    VerbosePrint("%5i bad start verts\n", face_counters.bad_starts);
}

int WeldVertex(const Vector& point) {
    face_counters.vertex_requests++;
    Vector snapped = point;
    for (int k = 0; k < 3; k++) {
        float r = std::floor(snapped[k] + 0.5f);
        if (std::fabs(snapped[k] - r) < INTEGRAL_EPSILON)
            snapped[k] = r;
    }
    int col = HashCoordinate(snapped.x);
    int row = HashCoordinate(snapped.y);
    if (col < 0 || col >= HASH_SIZE || row < 0 || row >= HASH_SIZE)
        FatalError("HashVec: point outside valid range");
    int cell = row * HASH_SIZE + col;
    for (int v = hash_cells[cell]; v; v = vertex_chain[v]) {
        Vector d = level_vertexes[v].point - snapped;
        if (DotProduct(d, d) < WELD_DISTANCE_SQUARED)
            return v;
    }
    int v = AppendOutputVertex(snapped, "numvertexes == MAX_MAP_VERTS");
    face_counters.unique_vertices++;
    vertex_chain[v] = hash_cells[cell];
    hash_cells[cell] = v;
    return v;
}

void SnapFaceVertices(TreeNode* node, TreeFace* f) {
    if (!FaceIsLive(f) || !f->winding)
        return;
    int numbers[MAX_POINTS_ON_WINDING];
    int count = 0;
    for (int k = 0; k < f->winding->numpoints && k < MAX_POINTS_ON_WINDING; k++) {
        if (noweld) {
            numbers[count++] = AppendOutputVertex(f->winding->p[k], "MAX_MAP_VERTS");
            face_counters.vertex_requests++;
            face_counters.unique_vertices++;
        } else {
            numbers[count++] = WeldVertex(f->winding->p[k]);
        }
    }
    CutFaceByVertexLimit(node, f, numbers, count, 0);
}

void InsertFaceTJunctions(TreeNode* node, TreeFace* f) {
    if (!FaceIsLive(f))
        return;
    int n = f->vertexcount;
    outline_count = 0;
    for (int i = 0; i < n; i++) {
        int a = f->vertices[i];
        int b = f->vertices[(i + 1) % n];
        CollectEdgeCandidates(a, b);
        edge_origin = level_vertexes[a].point;
        float length = NormalizeVector(level_vertexes[b].point - edge_origin, edge_dir);
        edge_start[i] = outline_count;
        SplitEdgeAtVertices(0, length, a, b, 0);
        edge_count[i] = outline_count - edge_start[i];
    }
    if (outline_count < 3) {
        f->vertexcount = 0;
        face_counters.degenerate_faces++;
        return;
    }

    // Start on a corner whose two edges gained nothing, so the first piece of a
    // vertex-limit cut does not fan from a point in the middle of an edge.
    int start = -1;
    for (int i = 0; i < n; i++) {
        if (edge_count[i] == 1 && edge_count[(i + n - 1) % n] == 1) {
            start = edge_start[i];
            break;
        }
    }
    if (start < 0) {
        f->badstart = true;
        face_counters.bad_starts++;
        start = 0;
    }
    CutFaceByVertexLimit(node, f, outline, outline_count, start);
}

void CutFaceByVertexLimit(TreeNode* node, TreeFace* f, const int* numbers, int count, int start) {
    int cycle[MAX_SUPERVERTS];
    if (count > MAX_SUPERVERTS)
        FatalError("MAX_SUPERVERTS");
    for (int k = 0; k < count; k++)
        cycle[k] = numbers[(start + k) % count];

    while (count > MAX_FACE_VERTICES) {
        face_counters.vertex_limit_cuts++;
        TreeFace* first = CopyFace(f);
        std::memcpy(first->vertices, cycle, sizeof(first->vertices));
        first->vertexcount = MAX_FACE_VERTICES;
        PushFace(node, first);
        TreeFace* rest = CopyFace(f);
        PushFace(node, rest);
        f->pieces[0] = first;
        f->pieces[1] = rest;
        f = rest;

        // Keep the 20th vertex onward, then the first: the two pieces share
        // the diagonal from the first to the 20th vertex.
        int kept = 0;
        int head = cycle[0];
        for (int k = MAX_FACE_VERTICES - 1; k < count; k++)
            cycle[kept++] = cycle[k];
        cycle[kept++] = head;
        count = kept;
    }
    std::memcpy(f->vertices, cycle, sizeof(int) * count);
    f->vertexcount = count;
}

// ---- Edges ----------------------------------------------------------------------

void ResetEdgeIndex() {
    std::memset(edge_hash_head, 0, sizeof(edge_hash_head));
    std::memset(edge_hash_tail, 0, sizeof(edge_hash_tail));
    edge_hash_first = first_model_edge;
    edge_hash_end = first_model_edge > 0 ? first_model_edge : 1;
}

int ShareOrAddEdge(int a, int b, TreeFace* f) {
    face_counters.edge_tries++;
    SyncEdgeIndex();
    if (!noshare) {
        for (int e = edge_hash_head[EdgeHashKey(b, a)]; e; e = edge_hash_next[e]) {
            if (level_edges[e].v[0] != b || level_edges[e].v[1] != a)
                continue;
            if (edge_owners[e].shared || !edge_owners[e].created ||
                edge_owners[e].created->contents != f->contents)
                continue;
            edge_owners[e].shared = f;
            return -e;
        }
    }
    if (num_level_edges == MAX_MAP_EDGES)
        FatalError("numedges == MAX_MAP_EDGES");
    int e = num_level_edges++;
    level_edges[e].v[0] = static_cast<uint16_t>(a);
    level_edges[e].v[1] = static_cast<uint16_t>(b);
    edge_owners[e].created = f;
    edge_owners[e].shared = nullptr;
    IndexEdge(e);
    edge_hash_end = num_level_edges;
    return e;
}
