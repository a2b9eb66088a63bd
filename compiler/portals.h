// compiler/portals.h
#pragma once
#include "compiler/planes.h"

// Portals are the convex polygons through which neighbouring leaves of a model's
// tree touch. Over them the entities flood the inside of the level, the outside is
// filled, areas are numbered and the visible map brush sides are found.

struct Winding;
struct TreeNode;
struct BspTree;
struct BrushSide;
struct TreeFace;

struct Portal {
    MapPlane plane;      // copy of the plane the portal lies in
    TreeNode* onnode;    // node whose plane the portal lies on; null for the six outside portals
    TreeNode* nodes[2];  // nodes[0] in front of the plane, nodes[1] behind it
    Portal* next[2];     // next portal in nodes[0]'s list and in nodes[1]'s list
    Winding* winding;    // owned by the portal
    bool sidefound;      // ChoosePortalSide has run
    BrushSide* side;     // the map brush side the portal shows, or null
    TreeFace* faces[2];  // one face per side, set by face building
};

// Areas numbered so far over the whole run (0 at start); areas count from 1.
extern int area_count;

// ---- Portal records and links ---------------------------------------------

Portal* NewPortal();
void ReleasePortal(Portal* p);  // frees the winding, then the portal
void AddPortalToNode(Portal* p, TreeNode* front, TreeNode* back);
void RemovePortalFromNode(Portal* p, TreeNode* node);

// The portal after p in node's list: p->next[1] when node is p's node 1, else p->next[0].
inline Portal* NextPortalOf(const Portal* p, const TreeNode* node) {
    return p->nodes[1] == node ? p->next[1] : p->next[0];
}

// ---- Building portals -------------------------------------------------------

void BuildTreePortals(BspTree* tree);
void MakeOutsidePortals(BspTree* tree);
void CreateNodePortal(TreeNode* node);
void DivideNodePortals(TreeNode* node);

// ---- Flood fill -------------------------------------------------------------

bool Portal_EntityFlood(const Portal* p);
// True when some entity stands in an open leaf and the flood never reached the outside.
bool FloodEntities(BspTree* tree);
void FillOutside(TreeNode* head);

// ---- Areas --------------------------------------------------------------------

void FloodAreas(BspTree* tree);
// Rebuilds the area and area portal lumps; run by the emission of every model.
void BuildAreaLumps();

// ---- Visible sides ------------------------------------------------------------

void MarkVisibleSides(BspTree* tree, int first_brush, int end_brush);
void ChoosePortalSide(Portal* p);

// ---- Predicates for the portal file -------------------------------------------

int FirstVisibleContents(int contents);  // lowest of the bits 1..1024 set, or 0
int SubtreeContents(const TreeNode* node);
bool IsVisPortal(const Portal* p);
