// compiler/portals.cpp
#include "compiler/portals.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "common/winding.h"
#include "compiler/brushbsp.h"
#include "compiler/brushes.h"
#include "compiler/settings.h"

// NumberAreas raises this before each flood, so from zero the first area is 1, and 0 stays free to
// mean "no area" in a leaf's area and in an entity's touched_areas.
int area_count;

namespace {

// A new portal is cut with a coarse epsilon against the portals already around
// its node, so near-coplanar neighbours do not shave slivers off it; node planes
// (the node's own and its ancestors') cut with a fine one.
constexpr float PORTAL_CLIP_EPSILON = 0.1f;
constexpr float PORTAL_SPLIT_EPSILON = 0.001f;

// The outside portals lie this far beyond the tree's bounds, so no brush face
// coincides with them.
constexpr float OUTSIDE_MARGIN = 8.0f;

// An entity origin this close to zero on every axis counts as no origin at all.
constexpr float NO_ORIGIN_EPSILON = 0.001f;

// FirstVisibleContents stops after this bit, so contents that differ only in higher bits count as
// looking the same.
constexpr int LAST_VISIBLE_CONTENTS = 1024;

// The outside node also gets planenum -1, which lets the floods treat it as a leaf like those of
// the tree.
bool IsLeaf(const TreeNode* node) { return node->planenum == -1; }

// Which of p's nodes n is (0 or 1), or -1 when p does not bound n.
int PortalSideOf(const Portal* p, const TreeNode* n) {
    if (p->nodes[0] == n)
        return 0;
    if (p->nodes[1] == n)
        return 1;
    return -1;
}

// The caller must know that p bounds n: for a node on neither side this returns nodes[1] without
// complaint.
TreeNode* OtherNode(const Portal* p, const TreeNode* n) {
    return p->nodes[1] == n ? p->nodes[0] : p->nodes[1];
}

void PrintBounds(const char* warning, const Vector& mins, const Vector& maxs) {
    std::printf("%s  Bounds: %g %g %g -> %g %g %g\n", warning, mins.x, mins.y, mins.z, maxs.x,
                maxs.y, maxs.z);
}

// ---- Building portals -------------------------------------------------------

void NodeBoundsFromPortals(TreeNode* node) {
    // Starts from empty bounds, so a node whose portals have no windings left keeps maxs below
    // mins and is reported by CutNodePortals_r as having no volume.
    ResetBounds(node->mins, node->maxs);
    for (Portal* p = node->portals; p; p = NextPortalOf(p, node)) {
        const Winding* w = p->winding;
        if (!w)
            continue;
        for (int i = 0; i < w->numpoints; i++)
            ExtendBounds(w->p[i], node->mins, node->maxs);
    }
}

// The node's plane cut down to the region of the node: the side of every
// ancestor's plane the node lies on.
Winding* NodeBaseWinding(const TreeNode* node) {
    // Starts from an oversized winding on the node's plane and walks up to the root. At each
    // ancestor, from tells which child the path came through: children[0] keeps the front of the
    // plane, children[1] the front of the negated plane, which is the back. The result is null
    // once nothing remains.
    const MapPlane& plane = map_planes[node->planenum];
    Winding* w = BaseWindingForPlane(plane.normal, plane.dist);
    const TreeNode* from = node;
    for (const TreeNode* n = node->parent; n && w; from = n, n = n->parent) {
        const MapPlane& up = map_planes[n->planenum];
        if (n->children[0] == from)
            KeepWindingFront(&w, up.normal, up.dist, PORTAL_SPLIT_EPSILON);
        else
            KeepWindingFront(&w, -up.normal, -up.dist, PORTAL_SPLIT_EPSILON);
    }
    return w;
}

// Works from the top down, because a child's portals are the pieces of its parent's. The bounds
// must be taken first: DivideNodePortals leaves the node's own list empty.
void CutNodePortals_r(TreeNode* node) {
    NodeBoundsFromPortals(node);
    if (node->maxs.x <= node->mins.x)
        PrintBounds("WARNING: node without a volume\n", node->mins, node->maxs);
    for (int i = 0; i < 3; i++) {
        if (node->mins[i] < 2.0f * min_bound || node->maxs[i] > 2.0f * max_bound) {
            PrintBounds("WARNING: node with unbounded volume\n", node->mins, node->maxs);
            break;
        }
    }
    if (IsLeaf(node))
        return;
    // This has to precede DivideNodePortals, since the new portal is clipped against the portals
    // still linked to the node. Together the two calls give both children their complete lists
    // before the recursion reads them.
    CreateNodePortal(node);
    DivideNodePortals(node);
    CutNodePortals_r(node->children[0]);
    CutNodePortals_r(node->children[1]);
}

// ---- Flood fill -------------------------------------------------------------

// One step of a depth-first flood held on an explicit stack, so that a long
// chain of leaves cannot overflow the call stack; the visiting order is that of
// the plain recursion.
struct FloodFrame {
    TreeNode* node;
    Portal* next;  // the node's next portal still to look through
};

// Marks every leaf reachable through open portals with its depth on the flood path.
void FloodFromLeaf(TreeNode* leaf, int dist) {
    std::vector<FloodFrame> stack;
    // An occupied value of 0 means "not reached", so dist must be at least 1. When a second entity
    // stands in a room already flooded, its leaf gets dist again, but the neighbours are nonzero
    // and the flood ends there.
    leaf->occupied = dist;
    stack.push_back({leaf, leaf->portals});
    while (!stack.empty()) {
        FloodFrame& top = stack.back();
        Portal* p = top.next;
        if (!p) {
            stack.pop_back();
            continue;
        }
        TreeNode* from = top.node;
        // Advance the frame before anything is pushed: push_back may move the stack's storage, and
        // top would then dangle. The node is copied to from for the same reason.
        top.next = NextPortalOf(p, from);
        TreeNode* other = OtherNode(p, from);
        if (other->occupied == 0 && Portal_EntityFlood(p)) {
            // The start leaf holds 1, the next on the path 2, and so on. This is the length of the
            // path the depth-first walk took, not necessarily the shortest. The outside node can
            // be marked here too, which is how FloodEntities notices a leak.
            other->occupied = from->occupied + 1;
            stack.push_back({other, other->portals});
        }
    }
}

// Walks down to the leaf holding the point and floods from it. A point exactly on a node's plane
// goes to the front child. False means the point is in solid, and then nothing has been marked.
bool PlaceEntityInTree(TreeNode* head, const Vector& point, Entity* entity) {
    TreeNode* node = head;
    while (!IsLeaf(node)) {
        const MapPlane& plane = map_planes[node->planenum];
        float d = DotProduct(point, plane.normal) - plane.dist;
        node = d >= 0 ? node->children[0] : node->children[1];
    }
    if (node->contents & CONTENTS_SOLID)
        return false;
    // When several entities land in one leaf, the last one placed is remembered.
    node->occupant = entity;
    FloodFromLeaf(node, 1);
    return true;
}

// Leaf tallies of one FillOutside run; a leaf is counted in exactly one of the three.
struct FillCounts {
    int solid;
    int filled;
    int inside;
};

void FillOutside_r(TreeNode* node, FillCounts& counts) {
    if (!IsLeaf(node)) {
        FillOutside_r(node->children[0], counts);
        FillOutside_r(node->children[1], counts);
        return;
    }
    // Occupied leaves are left as they are. The flood never enters solid, so this test cannot hide
    // a solid leaf from the next count.
    if (node->occupied) {
        counts.inside++;
    } else if (node->contents == CONTENTS_SOLID) {
        counts.solid++;
    } else {
        // The whole value is replaced, so other contents bits of an unreached leaf are lost. Later
        // floods stop at it, because Portal_EntityFlood refuses solid.
        node->contents = CONTENTS_SOLID;
        counts.filled++;
    }
}

// ---- Areas --------------------------------------------------------------------

// The func_areaportal entity whose brush made this area portal leaf.
Entity* AreaPortalEntity(const TreeNode* leaf) {
    // Looks at the first brush of the leaf alone. MergeEntityIntoWorld moves the brush without
    // touching its entitynum, so the number still leads to the func_areaportal entity and not to
    // the world.
    const BspBrush* b = leaf->brushlist;
    if (!b || !b->map_brush)
        return nullptr;
    int e = b->map_brush->entitynum;
    if (e < 0 || e >= num_entities)
        return nullptr;
    return &entities[e];
}

void PrintAreaPortalWarning(const char* what, const Entity* e, const TreeNode* n) {
    std::printf("WARNING: areaportal entity %i %s\n  Node Bounds: %g %g %g -> %g %g %g\n",
                static_cast<int>(e - entities), what, n->mins.x, n->mins.y, n->mins.z, n->maxs.x,
                n->maxs.y, n->maxs.z);
}

// An area portal leaf is flooded into but never out of: it only records the
// areas that reach it on its entity.
void TouchAreaPortal(const TreeNode* leaf) {
    Entity* e = AreaPortalEntity(leaf);
    if (!e)
        return;
    // The same area may reach the leaf through several portals, or reach several leaves of one
    // brush; that counts as one touch.
    if (e->touched_areas[0] == area_count || e->touched_areas[1] == area_count)
        return;
    // Slot 0 is filled before slot 1, so a nonzero slot 1 means both are taken. With areas 3 and 5
    // recorded, a touch by area 7 prints the warning and leaves 3 and 5 in place.
    if (e->touched_areas[1]) {
        PrintAreaPortalWarning("touches > 2 areas", e, leaf);
        return;
    }
    if (e->touched_areas[0] == 0)
        e->touched_areas[0] = area_count;
    else
        e->touched_areas[1] = area_count;
}

// Gives the current area to n and to everything reachable from it through open
// portals, stopping at area portal leaves.
void FloodArea(TreeNode* start) {
    std::vector<FloodFrame> stack;
    // Area portal leaves are recorded but not pushed, so the flood cannot pass through them and
    // the rooms on either side get different numbers. Other leaves are numbered before they are
    // pushed, which keeps a leaf from being entered twice.
    auto enter = [&stack](TreeNode* n) {
        if (n->contents == CONTENTS_AREAPORTAL) {
            TouchAreaPortal(n);
            return;
        }
        if (n->area)
            return;
        n->area = area_count;
        stack.push_back({n, n->portals});
    };
    enter(start);
    while (!stack.empty()) {
        FloodFrame& top = stack.back();
        Portal* p = top.next;
        if (!p) {
            stack.pop_back();
            continue;
        }
        // Both the node and the advanced link are taken before enter runs, since its push may move
        // the stack's storage and leave top dangling.
        TreeNode* from = top.node;
        top.next = NextPortalOf(p, from);
        if (Portal_EntityFlood(p))
            enter(OtherNode(p, from));
    }
}

void NumberAreas(TreeNode* node) {
    if (!IsLeaf(node)) {
        NumberAreas(node->children[0]);
        NumberAreas(node->children[1]);
        return;
    }
    // A new area starts only in an open leaf that an entity can reach and that no earlier flood
    // has numbered. Area portal leaves wait for AssignAreaPortalAreas.
    if (node->area || (node->contents & CONTENTS_SOLID) || !node->occupied ||
        node->contents == CONTENTS_AREAPORTAL)
        return;
    // Raise the count first: FloodArea and TouchAreaPortal read the current area number from this
    // global.
    area_count++;
    FloodArea(node);
}

// Runs after NumberAreas has finished the whole tree, because touched_areas is complete only when
// the last flood is done.
void AssignAreaPortalAreas(TreeNode* node) {
    if (!IsLeaf(node)) {
        AssignAreaPortalAreas(node->children[0]);
        AssignAreaPortalAreas(node->children[1]);
        return;
    }
    if (node->contents != CONTENTS_AREAPORTAL || node->area)
        return;
    const Entity* e = AreaPortalEntity(node);
    if (!e)
        return;
    // The leaf joins the area that touched its entity first, or stays at 0 when none did. The
    // warning below covers both one touch and none.
    node->area = e->touched_areas[0];
    if (e->touched_areas[1] == 0)
        PrintAreaPortalWarning("doesn't touch two areas", e, node);
}

// Checked before writing, so a full lump ends the compile instead of running past the array.
void AppendAreaPortal(int portalnum, int otherarea) {
    if (num_level_areaportals == MAX_MAP_AREAPORTALS)
        FatalError("MAX_MAP_AREAPORTALS: the area portal lump holds %i records, record 0 included",
                   MAX_MAP_AREAPORTALS);
    level_areaportals[num_level_areaportals].portalnum = portalnum;
    level_areaportals[num_level_areaportals].otherarea = otherarea;
    num_level_areaportals++;
}

// ---- Visible sides ------------------------------------------------------------

// The side of a brush with the visible contents that lies on the portal's plane,
// else the one whose plane is closest in direction; a side on the plane itself
// ends the search at once.
BrushSide* FindPortalSide(const Portal* p, int visible) {
    // Side planes are reduced to the first plane of their pair, so sides facing either way match:
    // with node plane 6, sides on 6 and 7 both count. This relies on the node's own plane number
    // being even.
    int planenum = p->onnode->planenum;
    const Vector& normal = map_planes[planenum].normal;
    BrushSide* best = nullptr;
    // Starting at 0 rules out sides at right angles to the first plane of the portal's pair or
    // more than that away from it. If no side beats 0, the result is null.
    float bestdot = 0;
    for (int j = 0; j < 2; j++) {
        for (const BspBrush* b = p->nodes[j]->brushlist; b; b = b->next) {
            MapBrush* mb = b->map_brush;
            if (!(mb->contents & visible))
                continue;
            for (int i = 0; i < mb->numsides; i++) {
                BrushSide* side = &mb->sides[i];
                // Bevels and sides without a texinfo have nothing to draw, so they cannot stand
                // for the portal.
                if (side->bevel || side->texinfo == -1)
                    continue;
                if ((side->planenum & ~1) == planenum)
                    return side;
                float dot = DotProduct(normal, map_planes[side->planenum & ~1].normal);
                if (dot > bestdot) {
                    bestdot = dot;
                    best = side;
                }
            }
        }
    }
    return best;
}

void MarkVisibleSides_r(TreeNode* node) {
    if (!IsLeaf(node)) {
        MarkVisibleSides_r(node->children[0]);
        MarkVisibleSides_r(node->children[1]);
        return;
    }
    // A portal between an empty leaf and a filled one is met again from the filled leaf, and one
    // between two empty leaves shows nothing, so empty leaves need no visit.
    if (node->contents == 0)
        return;
    for (Portal* p = node->portals; p; p = NextPortalOf(p, node)) {
        // Portals from MakeOutsidePortals have no onnode. They lie on no brush plane, and
        // FindPortalSide would read through the null pointer.
        if (!p->onnode)
            continue;
        // A portal between two filled leaves is met twice; sidefound keeps the second visit from
        // repeating the search.
        if (!p->sidefound)
            ChoosePortalSide(p);
        if (p->side)
            p->side->visible = true;
    }
}

}  // namespace

// ---- Portal records and links ---------------------------------------------

Portal* NewPortal() { return new Portal{}; }

// Take the portal off both nodes' lists before calling this; the links are not touched here, and
// the lists would keep a dangling pointer.
void ReleasePortal(Portal* p) {
    FreeWinding(p->winding);
    delete p;
}

// Puts the portal at the head of both lists. The link next[s] belongs to the list of nodes[s], so
// anyone walking a list must first find which side of the portal the node is on.
void AddPortalToNode(Portal* p, TreeNode* front, TreeNode* back) {
    if (p->nodes[0] || p->nodes[1])
        FatalError("AddPortalToNode: already included");
    p->nodes[0] = front;
    p->next[0] = front->portals;
    front->portals = p;
    p->nodes[1] = back;
    p->next[1] = back->portals;
    back->portals = p;
}

// Unlinks one side only; the other node's list still holds the portal. The side is looked up
// afresh for each portal passed, since the node may be side 0 of one and side 1 of the next.
void RemovePortalFromNode(Portal* p, TreeNode* node) {
    Portal** link = &node->portals;
    for (;;) {
        Portal* t = *link;
        if (!t)
            FatalError("RemovePortalFromNode: portal not in leaf");
        int s = PortalSideOf(t, node);
        if (s < 0)
            FatalError("RemovePortalFromNode: portal not bounding leaf");
        if (t == p) {
            *link = p->next[s];
            // A cleared slot is what lets AddPortalToNode accept the portal again.
            p->nodes[s] = nullptr;
            return;
        }
        link = &t->next[s];
    }
}

// ---- Building portals -------------------------------------------------------

void BuildTreePortals(BspTree* tree) {
    // The outside portals come first: they enclose the head node, and the recursion cuts its
    // portals out of them.
    MakeOutsidePortals(tree);
    CutNodePortals_r(tree->headnode);
}

void MakeOutsidePortals(BspTree* tree) {
    Vector mins = tree->mins;
    Vector maxs = tree->maxs;
    // Widens the box on each axis: a tree from -64 to 64 gets outside planes at -72 and 72.
    for (int i = 0; i < 3; i++) {
        mins[i] -= OUTSIDE_MARGIN;
        maxs[i] += OUTSIDE_MARGIN;
    }

    TreeNode* outside = &tree->outside_node;
    outside->planenum = -1;
    outside->brushlist = nullptr;
    outside->portals = nullptr;
    // Empty contents leave the outside open to the flood, so a gap in the level lets it through to
    // this node.
    outside->contents = 0;

    // Every plane faces into the box, the head node in front of it.
    Portal* portals[6];
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 2; j++) {
            Portal* p = NewPortal();
            p->plane.normal = Vector{0, 0, 0};
            p->plane.type = i;
            if (j == 0) {
                p->plane.normal[i] = 1;
                p->plane.dist = mins[i];
            } else {
                // For an upper bound of 72 this gives normal -1 and distance -72, whose front is
                // the half below 72, that is, the inside of the box.
                p->plane.normal[i] = -1;
                p->plane.dist = -maxs[i];
            }
            p->winding = BaseWindingForPlane(p->plane.normal, p->plane.dist);
            AddPortalToNode(p, tree->headnode, outside);
            // Lower planes go to entries 0 to 2 and upper ones to 3 to 5.
            portals[j * 3 + i] = p;
        }
    }
    // The six base windings extend far past the box; clipping each by the other five leaves the
    // box's faces.
    for (int i = 0; i < 6; i++) {
        for (int j = 0; j < 6; j++) {
            if (j == i || !portals[i]->winding)
                continue;
            KeepWindingFront(&portals[i]->winding, portals[j]->plane.normal,
                             portals[j]->plane.dist, PORTAL_CLIP_EPSILON);
        }
    }
}

void CreateNodePortal(TreeNode* node) {
    Winding* w = NodeBaseWinding(node);
    for (Portal* p = node->portals; p && w;) {
        // The portal's plane faces nodes[0]. When this node is nodes[1], the plane is negated so
        // that the part kept is on the node's side either way.
        int s = PortalSideOf(p, node);
        if (s < 0)
            FatalError("CutNodePortals_r: mislinked portal");
        if (s == 0)
            KeepWindingFront(&w, p->plane.normal, p->plane.dist, PORTAL_CLIP_EPSILON);
        else
            KeepWindingFront(&w, -p->plane.normal, -p->plane.dist, PORTAL_CLIP_EPSILON);
        p = p->next[s];
    }
    // Without a usable winding the split stands, but no portal joins the two children across this
    // plane.
    if (!w)
        return;
    if (IsTinyWinding(w)) {
        FreeWinding(w);
        return;
    }
    Portal* np = NewPortal();
    np->plane = map_planes[node->planenum];
    // The copied link belongs to the plane table's hash chain and means nothing in a portal's own
    // plane.
    np->plane.hash_chain = nullptr;
    // Names the node whose plane carries the portal; the side search and IsVisPortal depend on it,
    // and null is left to mean an outside portal.
    np->onnode = node;
    np->winding = w;
    AddPortalToNode(np, node->children[0], node->children[1]);
}

void DivideNodePortals(TreeNode* node) {
    TreeNode* f = node->children[0];
    TreeNode* b = node->children[1];
    const MapPlane& plane = map_planes[node->planenum];
    Portal* next = nullptr;
    for (Portal* p = node->portals; p; p = next) {
        int side = PortalSideOf(p, node);
        if (side < 0)
            FatalError("CutNodePortals_r: mislinked portal");
        // Read the link and the far node now: relinking below overwrites next, and the removals
        // clear nodes.
        next = p->next[side];
        TreeNode* other = p->nodes[!side];
        RemovePortalFromNode(p, p->nodes[0]);
        RemovePortalFromNode(p, p->nodes[1]);

        Winding* front = nullptr;
        Winding* back = nullptr;
        if (p->winding)
            ClipWinding(p->winding, plane.normal, plane.dist, PORTAL_SPLIT_EPSILON, &front, &back);
        if (front && IsTinyWinding(front)) {
            FreeWinding(front);
            front = nullptr;
        }
        if (back && IsTinyWinding(back)) {
            FreeWinding(back);
            back = nullptr;
        }

        // Both pieces were missing or too small to keep, so the portal disappears from the far
        // node's list as well.
        if (!front && !back) {
            ReleasePortal(p);
            continue;
        }
        if (!front || !back) {
            // Wholly on one side: the portal keeps its winding and moves to that child.
            TreeNode* child = front ? f : b;
            // Only the clipped copy is freed. Keeping the original winding also keeps any sliver
            // that was just dropped from the other side.
            FreeWinding(front ? front : back);
            // The child takes the slot its parent had, so the portal's plane still faces nodes[0].
            if (side == 0)
                AddPortalToNode(p, child, other);
            else
                AddPortalToNode(p, other, child);
            continue;
        }

        Portal* np = NewPortal();
        *np = *p;
        // The copy gives np the same plane and onnode, but also the same winding pointer. It must
        // be replaced before the old winding is freed, as each portal owns its own.
        np->winding = back;
        FreeWinding(p->winding);
        p->winding = front;
        if (side == 0) {
            AddPortalToNode(p, f, other);
            AddPortalToNode(np, b, other);
        } else {
            AddPortalToNode(p, other, f);
            AddPortalToNode(np, other, b);
        }
    }
    node->portals = nullptr;
}

// ---- Flood fill -------------------------------------------------------------

bool Portal_EntityFlood(const Portal* p) {
    // Usable only once the tree is fully divided, when portals bound leaves. Anything but solid on
    // both sides lets the flood through, area portals included.
    if (!IsLeaf(p->nodes[0]) || !IsLeaf(p->nodes[1]))
        FatalError("Portal_EntityFlood: not a leaf");
    return !(p->nodes[0]->contents & CONTENTS_SOLID) && !(p->nodes[1]->contents & CONTENTS_SOLID);
}

bool FloodEntities(BspTree* tree) {
    VerbosePrint("--- FloodEntities ---\n");
    // MakeOutsidePortals does not clear this mark, and the leak test at the end reads it.
    tree->outside_node.occupied = 0;
    bool inside = false;
    // Entity 0 is the world, which has no place of its own in the tree.
    for (int i = 1; i < num_entities; i++) {
        Entity* e = &entities[i];
        Vector origin{};
        VectorOfKey(e, "origin", origin);
        if (std::fabs(origin.x) < NO_ORIGIN_EPSILON && std::fabs(origin.y) < NO_ORIGIN_EPSILON &&
            std::fabs(origin.z) < NO_ORIGIN_EPSILON)
            continue;
        // Just above the floor, so an origin exactly on a floor plane lands in the room.
        origin.z += 1;
        if (!std::strcmp(ValueOfKey(e, "classname"), "info_player_start")) {
            // A player start may stand partly in a wall; try the corners of its box.
            bool placed = false;
            // Tries offsets -16, 0 and 16 on both axes, nine points at most, and stops at the
            // first in the open. For an origin at 100, 200 the first trial is 84, 184.
            for (int x = -16; x <= 16 && !placed; x += 16) {
                for (int y = -16; y <= 16 && !placed; y += 16) {
                    Vector trial{origin.x + x, origin.y + y, origin.z};
                    placed = PlaceEntityInTree(tree->headnode, trial, e);
                }
            }
            if (placed)
                inside = true;
        } else if (PlaceEntityInTree(tree->headnode, origin, e)) {
            inside = true;
        }
    }
    // With no leaf occupied, FillOutside would turn the whole level solid, so the caller is told
    // not to fill.
    if (!inside) {
        VerbosePrint("no entities in open -- no filling\n");
        return false;
    }
    if (tree->outside_node.occupied) {
        VerbosePrint("entity reached from outside -- no filling\n");
        return false;
    }
    return true;
}

// Expects a FloodEntities run that returned true. The outside node is not part of the tree walked
// here and keeps its contents.
void FillOutside(TreeNode* head) {
    VerbosePrint("--- FillOutside ---\n");
    FillCounts counts{};
    FillOutside_r(head, counts);
    VerbosePrint("%5i solid leafs\n", counts.solid);
    VerbosePrint("%5i leafs filled\n", counts.filled);
    VerbosePrint("%5i inside leafs\n", counts.inside);
}

// ---- Areas --------------------------------------------------------------------

void FloodAreas(BspTree* tree) {
    VerbosePrint("--- FloodAreas ---\n");
    NumberAreas(tree->headnode);
    AssignAreaPortalAreas(tree->headnode);
    VerbosePrint("%5i areas\n", area_count);
}

void BuildAreaLumps() {
    // Area 0 is never used, so the lump's 256 records leave room for 255 areas.
    if (area_count >= MAX_MAP_AREAS)
        FatalError("MAX_MAP_AREAS");
    // Record 0 of both lumps stays blank, which is why both counts include it.
    level_areas[0] = LevelArea{};
    level_areaportals[0] = LevelAreaPortal{};
    num_level_areas = area_count + 1;
    num_level_areaportals = 1;
    for (int i = 1; i <= area_count; i++) {
        LevelArea& area = level_areas[i];
        // Records are appended area by area, so each area's portals form one unbroken run starting
        // here.
        area.firstareaportal = num_level_areaportals;
        for (int j = 0; j < num_entities; j++) {
            const Entity& e = entities[j];
            if (!e.areaportal_number)
                continue;
            // A portal is listed under both areas it joins. Portal 1 between areas 1 and 2 gives
            // the record 1, 2 under area 1 and 1, 1 under area 2. If it touched a single area, the
            // other area is written as 0.
            if (e.touched_areas[0] == i)
                AppendAreaPortal(e.areaportal_number, e.touched_areas[1]);
            else if (e.touched_areas[1] == i)
                AppendAreaPortal(e.areaportal_number, e.touched_areas[0]);
        }
        area.numareaportals = num_level_areaportals - area.firstareaportal;
    }
    VerbosePrint("%5i numareas\n", num_level_areas);
    VerbosePrint("%5i numareaportals\n", num_level_areaportals);
}

// ---- Visible sides ------------------------------------------------------------

void MarkVisibleSides(BspTree* tree, int first_brush, int end_brush) {
    VerbosePrint("--- MarkVisibleSides ---\n");
    // Clear the marks of the brushes from first_brush up to, but not including, end_brush before
    // the walk sets them again.
    for (int i = first_brush; i < end_brush; i++) {
        MapBrush& mb = map_brushes[i];
        for (int j = 0; j < mb.numsides; j++)
            mb.sides[j].visible = false;
    }
    MarkVisibleSides_r(tree->headnode);
}

void ChoosePortalSide(Portal* p) {
    // The exclusive or leaves the contents bits found on one side only, and the lowest visible one
    // decides which brushes are searched. If none differs, the portal shows no face, and side and
    // sidefound stay as they were.
    int visible = FirstVisibleContents(p->nodes[0]->contents ^ p->nodes[1]->contents);
    if (!visible)
        return;
    BrushSide* side = FindPortalSide(p, visible);
    if (!side)
        VerbosePrint("WARNING: side not found for portal\n");
    // Set even when no side was found, so the search and its warning happen once per portal.
    p->sidefound = true;
    p->side = side;
}

// ---- Predicates for the portal file -------------------------------------------

int FirstVisibleContents(int contents) {
    // Lower bits win: for 12 the tests of 1 and 2 fail and 4 is returned, though 8 is set too. A
    // value of 2048 gives 0.
    for (int bit = 1; bit <= LAST_VISIBLE_CONTENTS; bit <<= 1) {
        if (contents & bit)
            return bit;
    }
    return 0;
}

int SubtreeContents(const TreeNode* node) {
    if (IsLeaf(node))
        return node->contents;
    int c1 = SubtreeContents(node->children[0]);
    int c2 = SubtreeContents(node->children[1]);
    // If one half is solid and the other holds some other bit, the union has both, then the solid
    // bit is taken out again and the other bit remains.
    int c = c1 | c2;
    // Solid only when both halves are solid; otherwise the subtree still has room.
    if (!(c1 & c2 & CONTENTS_SOLID))
        c &= ~CONTENTS_SOLID;
    return c;
}

bool IsVisPortal(const Portal* p) {
    if (!p->onnode)
        return false;
    // Either side may be an inner node here, so the contents are gathered over its whole subtree.
    int c1 = SubtreeContents(p->nodes[0]);
    int c2 = SubtreeContents(p->nodes[1]);
    if (!FirstVisibleContents(c1 ^ c2))
        return true;
    // Translucent and detail contents do not block sight.
    if (c1 & (CONTENTS_TRANSLUCENT | CONTENTS_DETAIL))
        c1 = 0;
    // The whole value is zeroed, solid bit included, so a solid detail side facing an empty one
    // passes the test below.
    if (c2 & (CONTENTS_TRANSLUCENT | CONTENTS_DETAIL))
        c2 = 0;
    if ((c1 | c2) & CONTENTS_SOLID)
        return false;
    // What remains is not solid; sight still stops where the two sides differ in a visible bit.
    return c1 == c2 || !FirstVisibleContents(c1 ^ c2);
}
