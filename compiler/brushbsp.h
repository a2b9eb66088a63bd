// compiler/brushbsp.h
#pragma once
// The brush BSP: working copies of map brushes cut to a block, the operations
// that cut brushes by planes, the split-plane heuristic and the recursive tree
// builder. Trees, nodes and working brushes are heap objects owned by the tree
// of the model being compiled.
#include "common/mathlib.h"

struct Winding;
struct MapBrush;
struct Entity;
struct Portal;
struct TreeFace;

constexpr int CONTENTS_SOLID = 1;
constexpr int CONTENTS_DETAIL = 0x8000000;
constexpr int SURF_HINT = 0x100;
constexpr int SURF_SKIP = 0x200;

// Side codes of a brush against a plane; FACING is or-ed in when the brush has
// a side on the plane itself (5 = front and facing, 6 = back and facing).
constexpr int PSIDE_FRONT = 1;
constexpr int PSIDE_BACK = 2;
constexpr int PSIDE_BOTH = 3;
constexpr int PSIDE_FACING = 4;

// The side record of map brushes and of BspBrush.
struct BrushSide {
    int planenum;      // index into map_planes; ^ 1 is the flip, & ~1 the pair's first plane
    int texinfo;       // -1: lies on a node plane, neither split candidate nor face any more
    Winding* winding;  // owned by the side, or none
    int contents;
    int surf;          // surface flags
    bool visible;      // set by MarkVisibleSides, and on hint sides by BrushListForBounds
    bool tested;       // scratch of ChooseSplitSide
    bool bevel;        // never clips windings, never becomes a split plane
};

struct BspBrush {
    BspBrush* next;       // next brush of the one list this brush is in
    Vector mins, maxs;
    int side;             // side code against its node's chosen plane
    int testside;         // scratch of the split heuristic
    MapBrush* map_brush;  // the map brush it was cut from: contents, entity and brush number
    int numsides;
    BrushSide* sides;     // numsides entries, in the same allocation, right after the record
};

struct TreeNode {
    bool pruned;            // made a leaf by pruning while its children still exist
    int planenum;           // even plane of a pair; -1 for a leaf
    TreeNode* parent;
    Vector mins, maxs;      // from the node's portals
    BspBrush* volume;       // the convex region of the node, owned by the node
    bool detail_separator;  // split came from a detail or non-visible side
    // Copy of the side whose plane split the node. A copy, because the brush it
    // came from is freed right after the split; its winding is not kept (null).
    BrushSide side;
    TreeNode* children[2];  // 0 in front of the plane, 1 behind it
    TreeFace* faces;
    BspBrush* brushlist;    // leaves only: the brush fragments in the leaf, owned by the leaf
    int contents;           // leaves only
    int occupied;           // flood distance, 0 = never flooded
    Entity* occupant;       // the entity whose flood reached the leaf
    int cluster;
    int area;               // 0 = none
    Portal* portals;
};

struct BspTree {
    TreeNode* headnode;
    TreeNode outside_node;  // the leaf standing for everything outside the bounds
    Vector mins, maxs;
};

// Statistics of the last BrushBSP. Plain integers: the compiler builds trees
// on one thread, so the counts are exact.
struct BspCounters {
    int nodes;             // every node grown, leaves included
    int nonvis_nodes;      // split by a non-visible side
    int brushes;
    int visible_faces;
    int nonvisible_faces;
};
extern BspCounters bsp_counters;
extern int live_tree_nodes;  // NewTreeNode minus FreeTreeNode
// Node brush lists at least this long score candidates through a bounds tree
// instead of a scan of the whole list; both give the same choice.
extern int split_index_min_brushes;

// Allocation. All records come zeroed; FreeBspBrush frees the side windings too.
BspBrush* NewBspBrush(int numsides);  // room for numsides sides; the count starts at 0
void FreeBspBrush(BspBrush* b);
void FreeBspBrushList(BspBrush* list);
BspBrush* DuplicateBspBrush(const BspBrush* b);
int CountBspBrushes(const BspBrush* list);
TreeNode* NewTreeNode();
void FreeTreeNode(TreeNode* node);  // the record alone; its lists belong to the caller
BspTree* NewBspTree();              // bounds start empty
void FreeBspTree(BspTree* tree);    // the record alone; the nodes stay

// Brush geometry.
void ComputeBrushBounds(BspBrush* b);
void BuildBrushWindings(BspBrush* b);
BspBrush* BoxBrush(const Vector& mins, const Vector& maxs);
float MeasureBrushVolume(const BspBrush* b);
// Two new brushes, or none on either side; the input is not changed.
void SplitBspBrush(const BspBrush* b, int planenum, BspBrush** front, BspBrush** back);

// Copies of the map brushes first..end-1 that strictly overlap the bounds,
// clipped to the X and Y planes of the bounds; last map brush first.
BspBrush* BrushListForBounds(int first, int end, const Vector& mins, const Vector& maxs);
// Consumes the list: the brushes end up in the leaves.
BspTree* BrushBSP(BspBrush* list, const Vector& mins, const Vector& maxs);

// Steps of the above, exposed for tests. block_planes: X max, X min, Y max,
// Y min, all with the positive normal; the brush is consumed.
BspBrush* TrimBrushToBlock(BspBrush* b, const int block_planes[4], const Vector& mins,
                           const Vector& maxs);
int BoundsPlaneSide(const Vector& mins, const Vector& maxs, int planenum);
int ClassifyBrushAgainstPlane(const BspBrush* b, int planenum, int* splits, bool* hintsplit,
                              bool* detailsplit, int* epsilonbrush);
int DominantBrushSide(const BspBrush* b, int planenum);
bool PlaneCutsVolume(int planenum, const TreeNode* node);
void AssertPlaneNotOnAncestor(int planenum, const TreeNode* node, const BspBrush* tried);
BrushSide* ChooseSplitSide(BspBrush* list, TreeNode* node);
// The value ChooseSplitSide gives the (even) plane over the list before the
// hint rule, with the flags that rule reads; sorted picks the bounds tree
// instead of the scan. Leaves no tested marks.
int ScoreSplitPlane(BspBrush* list, int planenum, bool sorted, bool* hintsplit, bool* detailsplit);
void PartitionBrushList(BspBrush* list, const TreeNode* node, BspBrush** front, BspBrush** back);
void MakeLeaf(TreeNode* node, BspBrush* list);
void GrowTree(TreeNode* node, BspBrush* list);
