// compiler/faces.h
#pragma once
// Drawable faces of one model's tree: made from the visible portal sides,
// merged and subdivided per node (MakeFaces), then welded into shared output
// vertices with their T-junctions filled (FixTJunctions). Also the edge
// sharing through which emission turns face outlines into edges.
#include "common/mathlib.h"

struct Winding;
struct TreeNode;
struct Portal;

constexpr int MAX_FACE_VERTICES = 20;  // a face outline after the vertex-limit cut
constexpr int MAX_SUPERVERTS = 512;    // one face outline while T-junctions are inserted

struct TreeFace {
    TreeFace* next;        // next face in the owning node's faces list
    TreeFace* mergedinto;  // the face that replaced this one by merging
    TreeFace* pieces[2];   // the two faces that replaced this one by a cut
    Portal* portal;        // the portal the face was made from
    int texinfo;
    int planenum;          // the side's plane with bit 0 = the portal side
    int contents;          // contents of the leaf on the face's own side
    int outputface;        // index in the face lump, -1 when not written
    Winding* winding;      // owned by the face
    int vertexcount;       // entries of vertices; 0 marks a degenerate face
    bool badstart;         // no start vertex without inserted neighbours
    int vertices[MAX_FACE_VERTICES];  // output vertex numbers, winding order
};

// Statistics of the last MakeFaces / FixTJunctions, and of the edge sharing.
struct FaceCounters {
    int allocated;       // face records alive
    int made;            // faces made from portal sides
    int merged;
    int subdivided;
    int vertex_requests;
    int unique_vertices;
    int vertex_limit_cuts;
    int degenerate_edges;
    int degenerate_faces;
    int inserted_vertices;
    int bad_starts;
    int edge_tries;
};
extern FaceCounters face_counters;

// A node with at least this many faces finds merge partners through an index
// of their corners instead of trying every earlier face (the node of a large
// floor holds thousands, and the scan made merging quadratic in the level);
// both give the same merges.
extern int merge_index_min_faces;

// Per edge of the edge lump: the face that created it and the one that shared it.
struct EdgeOwners {
    TreeFace* created;
    TreeFace* shared;
};
extern EdgeOwners edge_owners[];  // MAX_MAP_EDGES entries, parallel to the edge lump

// A face is live when nothing replaced it; only live faces are emitted.
inline bool FaceIsLive(const TreeFace* f) {
    return f->mergedinto == nullptr && f->pieces[0] == nullptr && f->pieces[1] == nullptr;
}

// Face records. CopyFace copies every field, then clears mergedinto, pieces
// and winding; ReleaseFace frees the winding too.
TreeFace* NewFace();
TreeFace* CopyFace(const TreeFace* f);
void ReleaseFace(TreeFace* f);

// Builds, merges and subdivides the faces of every node of the tree.
void MakeFaces(TreeNode* headnode);
// Welds all face corners, inserts T-junction vertices and fills vertices and
// vertexcount of every live face.
void FixTJunctions(TreeNode* headnode);

// Steps of the above, exposed for tests.
// None for portals without a brush side, caulk and nodraw sides, and the
// window side of a window facing other visible contents.
TreeFace* FaceForPortalSide(Portal* p, int s);
void MergeFacesOfNode(TreeNode* node);
TreeFace* TryMergeFaces(TreeFace* f1, TreeFace* f2, const Vector& normal);
// Null when the two windings share no edge or their union is not convex;
// also null when the union would hold more than MAX_POINTS_ON_WINDING points.
Winding* MergeWindings(const Winding* w1, const Winding* w2, const Vector& normal);
void SubdivideFacesOfNode(TreeNode* node);
void SubdivideFace(TreeNode* node, TreeFace* f);

// An output vertex for the point, snapped to integers where close, shared
// with a vertex of the same weld cell within 0.04.
int WeldVertex(const Vector& point);
void ClearWeldHash();  // FixTJunctions does this first: vertices weld within one model
void SnapFaceVertices(TreeNode* node, TreeFace* f);
void InsertFaceTJunctions(TreeNode* node, TreeFace* f);
// Gives the face the outline rotated to begin at entry start, cutting off
// pieces of MAX_FACE_VERTICES while it is longer.
void CutFaceByVertexLimit(TreeNode* node, TreeFace* f, const int* outline, int count, int start);

// Empties the edge index; StartModel calls it, since edges are shared only
// within one model.
void ResetEdgeIndex();
// Signed edge number for the face's edge a -> b: -e when edge e runs b -> a
// in a face of equal contents and is not yet shared, else a new edge.
int ShareOrAddEdge(int a, int b, TreeFace* f);
