/*
 * Writes finished BSP trees into the level's output arrays and frees the trees afterwards.
 * StartLevelOutput resets the counters once; then StartModel, WriteBSP and FinishModel run in turn
 * for a model, sharing the record at num_level_models, which only FinishModel moves on. WriteBSP
 * goes down the tree, writing a node's faces before its children, because leaves refer to faces by
 * their output numbers. Brush and plane lumps are filled once the models are done. The two
 * numbering functions at the end work on entities alone and run before compiling starts.
 */
#include "compiler/emit.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstring>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "compiler/brushbsp.h"
#include "compiler/brushes.h"
#include "compiler/compile.h"
#include "compiler/faces.h"
#include "compiler/planes.h"
#include "compiler/portals.h"

// Starts at 1 because edge 0 is reserved; StartModel moves it to the first edge the new model will
// add.
int first_model_edge = 1;
EmitCounters emit_counters;

namespace {

// Target names are kept this long; longer names compare on this much.
constexpr int SWITCHED_NAME_SIZE = 64;

// Bounds go to the 16-bit fields of nodes and leafs by truncation; values
// beyond the field's range are held at its ends instead of wrapping.
int16_t BoundToShort(float v) {
    double t = std::trunc(static_cast<double>(v));
    // The negated test also catches NaN, whose conversion to an integer would be undefined.
    // Ordinary values lose their fraction towards zero: -10.7 becomes -10, and 40000 is held at
    // 32767.
    if (!(t > -32768.0))
        return -32768;
    if (t > 32767.0)
        return 32767;
    return static_cast<int16_t>(t);
}

// Works from the bottom up: once two solid leaves have made their parent a solid leaf, that parent
// can in turn merge with its own sibling. A wholly solid subtree thus shrinks to a single leaf.
void PruneSubtree(TreeNode* node) {
    if (node->planenum == -1)
        return;
    PruneSubtree(node->children[0]);
    PruneSubtree(node->children[1]);
    TreeNode* c0 = node->children[0];
    TreeNode* c1 = node->children[1];
    if (!(c0->contents & CONTENTS_SOLID) || !(c1->contents & CONTENTS_SOLID))
        return;

    // A face needs open space on one side, so one found between two solid halves means the tree is
    // inconsistent.
    if (node->faces)
        FatalError("node->faces seperating CONTENTS_SOLID");
    if (c0->faces || c1->faces)
        FatalError("!node->faces with children");

    // With planenum -1 the writers treat the node as a leaf, while pruned tells the release
    // functions that its children still exist and must be visited.
    node->pruned = true;
    node->planenum = -1;
    node->contents = CONTENTS_SOLID;
    node->detail_separator = false;
    if (node->brushlist)
        FatalError("PruneNodes: node->brushlist");

    // Child 0's brushes go on the front one by one, so they end up reversed.
    BspBrush* list = c1->brushlist;
    for (BspBrush* b = c0->brushlist; b;) {
        BspBrush* next = b->next;
        b->next = list;
        list = b;
        b = next;
    }
    // With A, B in child 0 and C in child 1 the list is now B, A, C. OutputLeaf lists brushes in
    // this order.
    node->brushlist = list;
    // ReleaseTreeNodes still visits both children and frees their lists, so the moved brushes
    // would be freed twice if these pointers stayed.
    c0->brushlist = nullptr;
    c1->brushlist = nullptr;

    for (int i = 0; i < 2; i++) {
        TreeNode* c = node->children[i];
        if (c->volume) {
            FreeBspBrush(c->volume);
            c->volume = nullptr;
        }
    }
    emit_counters.pruned++;
}

// first is the leaf's first leaf face, kept in full: the record's 16-bit
// field would wrap once the table is full.
void AddLeafFace(int first, TreeFace* f) {
    // Resolves f to the faces that were really written: merge links are followed to their end,
    // then split pieces are searched the same way. Piece 0 recurses and piece 1 goes round the
    // loop, so a long chain of second pieces uses no extra stack. A face with pieces adds nothing
    // itself.
    for (;;) {
        while (f->mergedinto)
            f = f->mergedinto;
        if (!f->pieces[0] && !f->pieces[1])
            break;
        if (f->pieces[0])
            AddLeafFace(first, f->pieces[0]);
        if (!f->pieces[1])
            return;
        f = f->pieces[1];
    }
    // OutputFace leaves -1 on a face it did not write.
    if (f->outputface == -1)
        return;
    if (f->outputface < 0 || f->outputface >= num_level_faces)
        FatalError("Bad leafface");
    // Several portals of a leaf can lead to one merged face; the scan covers this leaf's entries
    // only, so another leaf may list the same face.
    for (int k = first; k < num_level_leaffaces; k++) {
        if (level_leaffaces[k] == f->outputface)
            return;
    }
    if (num_level_leaffaces == MAX_MAP_LEAFFACES)
        FatalError("MAX_MAP_LEAFFACES");
    level_leaffaces[num_level_leaffaces++] = static_cast<uint16_t>(f->outputface);
}

void OutputLeaf(TreeNode* node) {
    if (num_level_leafs == MAX_MAP_LEAFS)
        FatalError("MAX_MAP_LEAFS");
    LevelLeaf& leaf = level_leafs[num_level_leafs++];
    leaf = LevelLeaf{};
    leaf.contents = node->contents;
    leaf.cluster = static_cast<int16_t>(node->cluster);
    leaf.area = static_cast<int16_t>(node->area);
    for (int k = 0; k < 3; k++) {
        leaf.mins[k] = BoundToShort(node->mins[k]);
        leaf.maxs[k] = BoundToShort(node->maxs[k]);
    }

    int first = num_level_leafbrushes;
    leaf.firstleafbrush = static_cast<uint16_t>(first);
    int last_brush = 0;
    for (BspBrush* b = node->brushlist; b; b = b->next) {
        if (num_level_leafbrushes == MAX_MAP_LEAFBRUSHES)
            FatalError("MAX_MAP_LEAFBRUSHES");
        // A brush number is its position in map_brushes, which EmitBrushLumps keeps as the
        // position in the brush lump.
        int brushnum = static_cast<int>(b->map_brush - map_brushes);
        last_brush = brushnum;
        bool listed = false;
        // Splitting can leave several pieces of one map brush in a leaf. Pieces of brushes 7, 3, 7
        // give the entries 7, 3, while last_brush ends as 7.
        for (int k = first; k < num_level_leafbrushes && !listed; k++)
            listed = level_leafbrushes[k] == brushnum;
        if (!listed)
            level_leafbrushes[num_level_leafbrushes++] = static_cast<uint16_t>(brushnum);
    }
    leaf.numleafbrushes = static_cast<uint16_t>(num_level_leafbrushes - first);

    // Solid leaves keep an empty face range and a variant field of 0.
    if (leaf.contents & CONTENTS_SOLID)
        return;

    int firstface = num_level_leaffaces;
    leaf.firstleafface = static_cast<uint16_t>(firstface);
    for (Portal* p = node->portals; p;) {
        // A portal sits in the lists of two nodes; s is the side this node is on and selects both
        // the face on that side and the link that continues this node's list.
        int s = p->nodes[1] == node ? 1 : 0;
        if (p->faces[s])
            AddLeafFace(firstface, p->faces[s]);
        p = p->next[s];
    }
    leaf.numleaffaces = static_cast<uint16_t>(num_level_leaffaces - firstface);

    // A variant leaf records the brush at the end of its list, or 0 if the list is empty; other
    // non-solid leaves get -1.
    leaf.variant = (leaf.contents & CONTENTS_VARIANT) ? last_brush : -1;
}

void OutputFace(TreeFace* f) {
    // Set before the tests, so a face that is turned down stays marked as not written.
    f->outputface = -1;
    if (f->vertexcount < 3 || !FaceIsLive(f))
        return;
    if (num_level_faces == MAX_MAP_FACES)
        FatalError("numfaces == MAX_MAP_FACES");
    f->outputface = num_level_faces;
    LevelFace& face = level_faces[num_level_faces++];
    face = LevelFace{};
    // Planes come in pairs that differ in the lowest bit and face opposite ways. The even number
    // is stored and the bit becomes the side: planenum 13 gives plane 12, side 1.
    face.planenum = static_cast<uint16_t>(f->planenum & ~1);
    face.side = static_cast<int16_t>(f->planenum & 1);
    face.firstedge = num_level_surfedges;
    face.numedges = static_cast<int16_t>(f->vertexcount);
    face.texinfo = static_cast<int16_t>(f->texinfo);
    for (int i = 0; i < f->vertexcount; i++) {
        // The remainder closes the polygon: four vertices give the edges 0-1, 1-2, 2-3 and 3-0.
        int e = ShareOrAddEdge(f->vertices[i], f->vertices[(i + 1) % f->vertexcount], f);
        if (num_level_surfedges == MAX_MAP_SURFEDGES)
            FatalError("numsurfedges == MAX_MAP_SURFEDGES");
        level_surfedges[num_level_surfedges++] = e;
    }
}

// Writes the subtree with parents before children and returns its reference: a node's index, or
// -(leaf + 1) for a leaf, so that leaf 0 differs from node 0.
int WriteDrawNodes_r(TreeNode* node) {
    if (node->planenum == -1) {
        OutputLeaf(node);
        // OutputLeaf has already raised the count, so this equals -(leaf + 1): a tree of one leaf
        // stored as number 1 returns -2.
        return -num_level_leafs;
    }
    if (num_level_nodes == MAX_MAP_NODES)
        FatalError("MAX_MAP_NODES");
    // The reference is held across the recursion below, so level_nodes must not move while a tree
    // is written.
    LevelNode& out = level_nodes[num_level_nodes++];
    out = LevelNode{};
    for (int k = 0; k < 3; k++) {
        out.mins[k] = BoundToShort(node->mins[k]);
        out.maxs[k] = BoundToShort(node->maxs[k]);
    }
    if (node->planenum & 1)
        FatalError("WriteDrawNodes_r: odd planenum");
    out.planenum = node->planenum;

    int firstface = num_level_faces;
    out.firstface = static_cast<uint16_t>(firstface);
    if (node->faces)
        emit_counters.nodes_with_faces++;
    else
        emit_counters.nodes_without_faces++;
    // Faces get their outputface numbers here, before either child is visited, since OutputLeaf
    // looks them up. A leaf's faces therefore have to hang from nodes above it.
    for (TreeFace* f = node->faces; f; f = f->next)
        OutputFace(f);
    out.numfaces = static_cast<uint16_t>(num_level_faces - firstface);

    for (int i = 0; i < 2; i++) {
        TreeNode* child = node->children[i];
        if (child->planenum == -1) {
            // Worked out before the leaf is added, hence the + 1: with 5 leaves stored, the new
            // one is number 5 and the reference is -6.
            out.children[i] = -(num_level_leafs + 1);
            OutputLeaf(child);
        } else {
            // The recursive call takes the next free slot first, so the child's index is known in
            // advance.
            out.children[i] = num_level_nodes;
            WriteDrawNodes_r(child);
        }
    }
    return static_cast<int>(&out - level_nodes);
}

// Frees children before their parent, going down through pruned leaves too. The tree's portals
// must be gone by then, because they point at these nodes.
void ReleaseTreeNodes(TreeNode* node) {
    if (node->planenum != -1 || node->pruned) {
        ReleaseTreeNodes(node->children[0]);
        ReleaseTreeNodes(node->children[1]);
    }
    FreeBspBrushList(node->brushlist);
    node->brushlist = nullptr;
    for (TreeFace* f = node->faces; f;) {
        TreeFace* next = f->next;
        ReleaseFace(f);
        f = next;
    }
    node->faces = nullptr;
    if (node->volume)
        FreeBspBrush(node->volume);
    node->volume = nullptr;
    FreeTreeNode(node);
}

// The nodes whose portals ReleaseTreePortals frees: interior nodes and pruned
// leaves lead on to their children, children before the node itself. Scratch
// kept from call to call.
std::vector<TreeNode*> release_nodes;
std::vector<TreeNode*> release_sorted;   // the same, by address, for membership only
std::vector<TreeNode*> release_outside;  // nodes beyond the subtree that lose portals
std::vector<Portal*> release_portals;

void GatherReleaseNodes(TreeNode* node) {
    if (node->planenum != -1 || node->pruned) {
        GatherReleaseNodes(node->children[0]);
        GatherReleaseNodes(node->children[1]);
    }
    release_nodes.push_back(node);
}

bool InsideRelease(const TreeNode* node) {
    // std::less gives pointers to separate objects a total order, which a bare < does not promise;
    // the sort of release_sorted must use the same order.
    return std::binary_search(release_sorted.begin(), release_sorted.end(), node, std::less<const TreeNode*>());
}

}  // namespace

// ---- Level and model records -------------------------------------------------

void StartLevelOutput() {
    num_level_models = 0;
    num_level_faces = 0;
    num_level_nodes = 0;
    num_level_brushsides = 0;
    num_level_leaffaces = 0;
    num_level_leafbrushes = 0;
    num_level_surfedges = 0;
    // Number 0 of these three is never produced, so 0 can mean "none".
    num_level_edges = 1;
    num_level_vertexes = 1;
    num_level_leafs = 1;
    level_edges[0] = LevelEdge{};
    edge_owners[0] = EdgeOwners{};
    level_vertexes[0] = LevelVertex{};
    level_leafs[0] = LevelLeaf{};
    // Being solid, this reserved leaf does not pass WriteBSP's test for open space.
    level_leafs[0].contents = CONTENTS_SOLID;
    first_model_edge = num_level_edges;
    ResetEdgeIndex();
}

// Needs current_entity to be set, as the model's bounds come from that entity's brushes and not
// from the tree.
void StartModel() {
    if (num_level_models == MAX_MAP_MODELS)
        FatalError("MAX_MAP_MODELS");
    LevelModel& model = level_models[num_level_models];
    model = LevelModel{};
    first_model_edge = num_level_edges;
    ResetEdgeIndex();
    model.firstface = num_level_faces;
    ResetBounds(model.mins, model.maxs);
    const Entity& e = entities[current_entity];
    for (int b = e.first_brush; b < e.first_brush + e.num_brushes; b++) {
        // A brush without sides has no volume to add to the bounds.
        if (b < 0 || b >= nummapbrushes || map_brushes[b].numsides == 0)
            continue;
        ExtendBounds(map_brushes[b].mins, model.mins, model.maxs);
        ExtendBounds(map_brushes[b].maxs, model.mins, model.maxs);
    }
}

void FinishModel() {
    LevelModel& model = level_models[num_level_models];
    // The model's faces are those added since StartModel: a count of 120 then and 150 now gives
    // 30. They must not be mixed with another model's.
    model.numfaces = num_level_faces - model.firstface;
    num_level_models++;
}

// ---- Trees ------------------------------------------------------------------------

void PruneNodes(TreeNode* headnode) {
    VerbosePrint("--- PruneNodes ---\n");
    emit_counters.pruned = 0;
    PruneSubtree(headnode);
    VerbosePrint("%5i pruned nodes\n", emit_counters.pruned);
}

void WriteBSP(TreeNode* headnode) {
    emit_counters.nodes_with_faces = 0;
    emit_counters.nodes_without_faces = 0;
    VerbosePrint("--- WriteBSP ---\n");
    int oldfaces = num_level_faces;

    // Negative when the whole tree is one leaf.
    level_models[num_level_models].headnode = WriteDrawNodes_r(headnode);

    // Something must stand for open space, even in a level of solid leaves.
    bool have_empty = false;
    // Looks at the leaves of earlier models too, so an empty leaf is added at most once per level.
    // No node refers to the added leaf.
    for (int i = 0; i < num_level_leafs && !have_empty; i++)
        have_empty = level_leafs[i].contents == 0;
    if (!have_empty) {
        if (num_level_leafs == MAX_MAP_LEAFS)
            FatalError("MAX_MAP_LEAFS");
        level_leafs[num_level_leafs++] = LevelLeaf{};
    }

    BuildAreaLumps();

    emit_counters.faces_written = num_level_faces - oldfaces;
    VerbosePrint("%5i nodes with faces\n", emit_counters.nodes_with_faces);
    VerbosePrint("%5i nodes without faces\n", emit_counters.nodes_without_faces);
    VerbosePrint("%5i faces\n", emit_counters.faces_written);
}

// Unlinking each portal from its other node one at a time walks that node's
// list each time, which is quadratic for the big leaves and the outside node.
// The whole subtree goes at once instead: its own lists are simply emptied,
// and each node outside it loses, in one pass that keeps the order of the
// rest, every portal whose other node is inside; what remains is what the
// one-at-a-time removal leaves.
void ReleaseTreePortals(TreeNode* node) {
    release_nodes.clear();
    GatherReleaseNodes(node);
    release_sorted = release_nodes;
    std::sort(release_sorted.begin(), release_sorted.end(), std::less<const TreeNode*>());

    release_portals.clear();
    release_outside.clear();
    size_t outside_links = 0;
    for (TreeNode* n : release_nodes) {
        for (Portal* p = n->portals; p;) {
            // s is the side n is on; the link for that side is read before anything changes.
            int s = p->nodes[1] == n ? 1 : 0;
            Portal* next = p->next[s];
            TreeNode* other = p->nodes[!s];
            if (other && InsideRelease(other)) {
                if (s == 0)
                    release_portals.push_back(p);  // met again from nodes[1], taken once
            } else {
                release_portals.push_back(p);
                if (other) {
                    // Counts the links that the pass over outside nodes has to remove, one for a
                    // portal that leaves the subtree.
                    outside_links++;
                    release_outside.push_back(other);
                }
            }
            p = next;
        }
    }
    // An outside node is noted once per portal, so duplicates go first and its list is walked a
    // single time. Three portals to one outside node leave one entry here, but outside_links is 3.
    std::sort(release_outside.begin(), release_outside.end(), std::less<const TreeNode*>());
    release_outside.erase(std::unique(release_outside.begin(), release_outside.end()), release_outside.end());

    size_t unlinked = 0;
    for (TreeNode* n : release_outside) {
        // link points at the pointer that led to the current portal, so the first portal in a list
        // is unlinked the same way as a later one.
        Portal** link = &n->portals;
        while (Portal* t = *link) {
            int s = t->nodes[1] == n ? 1 : (t->nodes[0] == n ? 0 : -1);
            if (s < 0)
                FatalError("RemovePortalFromNode: portal not bounding leaf");
            TreeNode* other = t->nodes[!s];
            if (other && InsideRelease(other)) {
                *link = t->next[s];
                t->nodes[s] = nullptr;
                unlinked++;
            } else {
                link = &t->next[s];
            }
        }
    }
    // A difference means a portal was missing from its outer node's list, and freeing it would
    // hide a broken tree.
    if (unlinked != outside_links)
        FatalError("RemovePortalFromNode: portal not in leaf");

    // Portals are freed last, because the walks above run through the next links stored inside
    // them.
    for (TreeNode* n : release_nodes)
        n->portals = nullptr;
    for (Portal* p : release_portals)
        ReleasePortal(p);
}

void ReleaseTree(BspTree* tree) {
    // Portals go first: finding them walks the nodes, and nodes outside the tree may still list
    // them.
    ReleaseTreePortals(tree->headnode);
    ReleaseTreeNodes(tree->headnode);
    FreeBspTree(tree);
}

// ---- After all models ---------------------------------------------------------------

void EmitBrushLumps() {
    num_level_brushes = nummapbrushes;
    num_level_brushsides = 0;
    for (int bi = 0; bi < nummapbrushes; bi++) {
        const MapBrush& mb = map_brushes[bi];
        LevelBrush& db = level_brushes[bi];
        db.firstside = num_level_brushsides;
        db.numsides = mb.numsides;
        db.contents = mb.contents;
        for (int j = 0; j < mb.numsides; j++) {
            if (num_level_brushsides == MAX_MAP_BRUSHSIDES)
                FatalError("MAX_MAP_BRUSHSIDES");
            LevelBrushSide& side = level_brushsides[num_level_brushsides++];
            side.planenum = static_cast<uint16_t>(mb.sides[j].planenum);
            side.texinfo = static_cast<int16_t>(mb.sides[j].texinfo);
        }

        // The collision hull needs all six axial planes of the bounds.
        for (int axis = 0; axis < 3; axis++) {
            for (int dir = -1; dir <= 1; dir += 2) {
                Vector normal{0, 0, 0};
                normal[axis] = static_cast<float>(dir);
                // A plane holds points whose product with the normal is dist, so the low side
                // changes sign: mins -64 gives normal -1 with dist 64, maxs 128 gives normal 1
                // with dist 128.
                float dist = dir == -1 ? -mb.mins[axis] : mb.maxs[axis];
                int planenum = LookupPlane(normal, dist);
                bool present = false;
                for (int j = 0; j < mb.numsides && !present; j++)
                    present = mb.sides[j].planenum == planenum;
                if (present)
                    continue;
                if (num_level_brushsides == MAX_MAP_BRUSHSIDES)
                    FatalError("MAX_MAP_BRUSHSIDES");
                // A brush without sides of its own has no side before the
                // first bevel when it opens the lump; it gets no texinfo.
                int16_t texinfo = num_level_brushsides > 0
                                      ? level_brushsides[num_level_brushsides - 1].texinfo
                                      : static_cast<int16_t>(-1);
                LevelBrushSide& side = level_brushsides[num_level_brushsides++];
                side.planenum = static_cast<uint16_t>(planenum);
                side.texinfo = texinfo;
                // Extra sides directly follow the brush's own, so firstside and numsides still
                // describe one unbroken range.
                db.numsides++;
            }
        }
    }
}

// Faces, nodes and brush sides store map plane numbers unchanged, so these match the lump only if
// num_level_planes is 0 on entry. Planes added to map_planes after this call are not written.
void FillPlaneLump() {
    if (num_level_planes + num_map_planes > MAX_MAP_PLANES)
        FatalError("MAX_MAP_PLANES");
    for (int i = 0; i < num_map_planes; i++) {
        LevelPlane& out = level_planes[num_level_planes + i];
        out.normal = map_planes[i].normal;
        out.dist = map_planes[i].dist;
        out.type = map_planes[i].type;
    }
    num_level_planes += num_map_planes;
}

// ---- Before any model ---------------------------------------------------------------

void NumberSubmodels() {
    int model = 1;
    for (int e = 1; e < num_entities; e++) {
        if (entities[e].num_brushes <= 0)
            continue;
        char value[32];
        FormatBounded(value, sizeof(value), "*%i", model++);
        SetPairValue(&entities[e], "model", value);
    }
}

// Gives named lights a style number, the same one for lights that share a targetname. The first
// new name gets FIRST_SWITCHED_STYLE, the second the number after it; lights without a targetname
// are left alone.
void NumberLightStyles() {
    char names[MAX_SWITCHED_LIGHTS][SWITCHED_NAME_SIZE];
    int count = 0;
    for (int e = 1; e < num_entities; e++) {
        Entity* ent = &entities[e];
        // Only the first five letters are compared, so classnames such as light_spot count as
        // lights too.
        if (CompareNoCaseN(ValueOfKey(ent, "classname"), "light", 5) != 0)
            continue;
        const char* target = ValueOfKey(ent, "targetname");
        if (!target[0])
            continue;
        // Compared as stored, so two long names that agree on what is kept share a style.
        char name[SWITCHED_NAME_SIZE];
        CopyBounded(name, sizeof(name), target);
        int slot = 0;
        while (slot < count && std::strcmp(names[slot], name) != 0)
            slot++;
        if (slot == count) {
            // The limit is on different names, not lights: when the table is full, a light with a
            // known name still gets its style.
            if (count == MAX_SWITCHED_LIGHTS)
                FatalError("stylenum == MAX_SWITCHED_LIGHTS");
            std::memcpy(names[count++], name, sizeof(name));
        }
        char value[16];
        FormatBounded(value, sizeof(value), "%i", slot + FIRST_SWITCHED_STYLE);
        SetPairValue(ent, "style", value);
    }
}
