/*
 * Checks how finished BSP trees, map brushes and entities become the tables of a level file, first
 * on small hand-built trees and then on a whole compiled room. The tables, counters and plane list
 * are process-wide, so each fixture resets them before it builds or compiles anything. A tree test
 * calls StartModel, WriteBSP and, where totals matter, FinishModel, reads the level arrays and
 * then releases the tree. Errors that end the program run in death-test child processes. The room
 * tests call HewmapMain in this process, reload the written file and pass the tables to
 * CheckLevelTables.
 */
#include "compiler/emit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "common/winding.h"
#include "compiler/brushbsp.h"
#include "compiler/brushes.h"
#include "compiler/compile.h"
#include "compiler/driver.h"
#include "compiler/faces.h"
#include "compiler/planes.h"
#include "compiler/portals.h"
#include "compiler/settings.h"
#include "compiler/texinfo.h"
#include "tests/support/gamefiles.h"
#include "tests/support/levelcheck.h"
#include "tests/support/tempdir.h"
#include "tests/support/treebuilder.h"

namespace {

Vector V(float x, float y, float z) { return Vector{x, y, z}; }

// Gives each test an empty level, three axial planes through the origin and helpers for building
// trees. The death tests share it through an alias, which puts them in a suite whose name ends in
// DeathTest; Google Test runs such suites first.
class Emit : public testing::Test {
protected:
    void SetUp() override {
        // Everything is reset before the planes are looked up below, because clearing the plane
        // list afterwards would leave the stored plane numbers pointing at nothing.
        ResetLevelTables();
        ResetPlanes();
        ResetMapBrushes();
        ResetTextures();
        num_entities = 0;
        current_entity = 0;
        area_count = 0;
        noshare = false;
        variant_format = false;
        face_counters = FaceCounters{};
        // Comes after the general reset because it sets the counts that do not start at zero:
        // edges, vertexes and leafs begin at 1.
        StartLevelOutput();
        // These lookups return the even number of each plane pair. Tests rely on that when they
        // write planes[n] | 1 for the same plane seen from behind.
        planes[0] = LookupPlane(V(1, 0, 0), 0);
        planes[1] = LookupPlane(V(0, 1, 0), 0);
        planes[2] = LookupPlane(V(0, 0, 1), 0);
        // Taken before the test builds anything, so Release can compare against it and notice
        // nodes that were not freed.
        nodes_before = live_tree_nodes;
    }

    TreeNode* Leaf(int contents) { return MakeLeafNode(contents); }
    TreeNode* Node(int planenum, TreeNode* front, TreeNode* back) { return MakeSplitNode(planenum, front, back); }
    // A working brush cut from map brush number mapnum.
    BspBrush* Brush(int mapnum, BspBrush* next = nullptr) {
        // The brush has no sides of its own. These tests only follow its link to the map brush,
        // whose position in map_brushes is the brush number that ends up in the level.
        BspBrush* b = NewBspBrush(0);
        b->map_brush = &map_brushes[mapnum];
        b->next = next;
        return b;
    }
    // A face already welded and cut: its outline is three fresh vertices.
    TreeFace* WeldedFace(TreeNode* on, float x) {
        // Callers clear the weld hash before the first call, since WeldVertex looks points up in
        // it. They also keep the x values far apart, so that no two faces share a vertex.
        TreeFace* f = NewFace();
        f->planenum = planes[2];
        f->vertexcount = 3;
        f->vertices[0] = WeldVertex(V(x, 0, 0));
        f->vertices[1] = WeldVertex(V(x, 8, 0));
        f->vertices[2] = WeldVertex(V(x + 8, 0, 0));
        // New faces go to the front of the node's list, and the list is how releasing the tree
        // reaches them. With a null node the face is on no list.
        if (on) {
            f->next = on->faces;
            on->faces = f;
        }
        return f;
    }
    // The front leaf becomes side 0 of the portal, so a face stored in faces[0] is the one that
    // the front leaf lists.
    Portal* Link(TreeNode* onnode, TreeNode* front, TreeNode* back) {
        Portal* p = NewPortal();
        p->winding = NewWinding(4);
        p->onnode = onnode;
        AddPortalToNode(p, front, back);
        return p;
    }
    // Frees the tree; with check, nothing else may be left alive.
    void Release(TreeNode* head, bool check = true) {
        // ReleaseTree takes a whole tree, so the bare head is wrapped in one first. The head and
        // everything below it are gone afterwards.
        BspTree* tree = NewBspTree();
        tree->headnode = head;
        ReleaseTree(tree);
        if (!check)
            return;
        // Both counts cover the whole process, so they only match when no other tree is alive. A
        // test holding two trees passes check = false for the first and lets the last release
        // verify both.
        EXPECT_EQ(live_tree_nodes, nodes_before);
        EXPECT_EQ(face_counters.allocated, 0);
    }
    // A leaf refers to a run inside a shared table. Copying the run out lets a test compare order
    // and length in one step.
    std::vector<int> LeafFaces(int leaf) {
        const LevelLeaf& l = level_leafs[leaf];
        return std::vector<int>(level_leaffaces + l.firstleafface, level_leaffaces + l.firstleafface + l.numleaffaces);
    }
    std::vector<int> LeafBrushes(int leaf) {
        const LevelLeaf& l = level_leafs[leaf];
        return std::vector<int>(level_leafbrushes + l.firstleafbrush,
                                level_leafbrushes + l.firstleafbrush + l.numleafbrushes);
    }
    void AddWorld(int num_brushes) {
        // Must be the first entity added: it becomes entity 0, the one current_entity selects in
        // SetUp and the one treated as the world.
        Entity* world = AllocEntity();
        SetPairValue(world, "classname", "worldspawn");
        world->num_brushes = num_brushes;
    }

    int planes[3] = {};
    int nodes_before = 0;
};

using EmitDeathTest = Emit;

// ---- Level and model records ---------------------------------------------------

TEST_F(Emit, LevelOutputStartsAfterTheUnusedRecordZero) {
    // Stale counts are planted first, so that the zeros below prove a reset and not just an
    // untouched start.
    num_level_models = 5;
    num_level_faces = 7;
    StartLevelOutput();
    EXPECT_EQ(num_level_models, 0);
    EXPECT_EQ(num_level_faces, 0);
    EXPECT_EQ(num_level_nodes, 0);
    // Edge 0 has to stay unused because a surface edge stores its direction as the sign of the
    // edge number, and zero has no sign.
    EXPECT_EQ(num_level_edges, 1);
    EXPECT_EQ(num_level_vertexes, 1);
    EXPECT_EQ(num_level_leafs, 1);
    EXPECT_EQ(level_leafs[0].contents, CONTENTS_SOLID);
    EXPECT_EQ(first_model_edge, 1);
}

TEST_F(Emit, AModelSpansItsEntitysBrushesThatHaveSides) {
    AddWorld(3);
    map_brushes[0].numsides = 6;
    map_brushes[0].mins = V(0, 0, 0);
    map_brushes[0].maxs = V(64, 64, 64);
    map_brushes[1].numsides = 6;
    map_brushes[1].mins = V(-32, 10, 5);
    map_brushes[1].maxs = V(16, 100, 20);
    map_brushes[2].numsides = 0;  // no sides: left out
    map_brushes[2].mins = V(-999, -999, -999);
    map_brushes[2].maxs = V(999, 999, 999);
    nummapbrushes = 3;
    num_level_faces = 4;
    num_level_edges = 9;
    StartModel();
    EXPECT_EQ(first_model_edge, 9);
    EXPECT_EQ(level_models[0].firstface, 4);
    // Only brushes 0 and 1 count. On x the minimum is min(0, -32) = -32, on y the maximum is
    // max(64, 100) = 100; the values of 999 from the brush without sides must not show.
    EXPECT_TRUE(VectorEqual(level_models[0].mins, V(-32, 0, 0)));
    EXPECT_TRUE(VectorEqual(level_models[0].maxs, V(64, 100, 64)));
    // Stands in for six written faces. The face count is the difference to where the model
    // started: 10 - 4 = 6.
    num_level_faces = 10;
    FinishModel();
    EXPECT_EQ(num_level_models, 1);
    EXPECT_EQ(level_models[0].numfaces, 6);
}

TEST_F(Emit, AModelWithoutBrushSidesHasEmptyBounds) {
    AddWorld(0);
    StartModel();
    // The bounds start inverted, minimum above maximum, so that the first point added would
    // replace both. With no brush to add, they stay that way.
    EXPECT_TRUE(VectorEqual(level_models[0].mins, V(999999, 999999, 999999)));
    EXPECT_TRUE(VectorEqual(level_models[0].maxs, V(-999999, -999999, -999999)));
}

// ---- Pruning ----------------------------------------------------------------------------

TEST_F(Emit, TwoSolidChildrenCollapseIntoOneLeafCarryingTheirBrushes) {
    // The tree is top(head(inner(a, b), c), open). Everything below head is solid, so both inner
    // and head can collapse, while the open leaf keeps top a real node.
    TreeNode* a = Leaf(CONTENTS_SOLID);
    a->brushlist = Brush(1, Brush(2));
    a->volume = NewBspBrush(0);
    // The additional detail bit must not prevent the collapse: a leaf counts as solid when the
    // solid bit is set, whatever else is.
    TreeNode* b = Leaf(CONTENTS_SOLID | CONTENTS_DETAIL);
    b->brushlist = Brush(3);
    TreeNode* inner = Node(planes[1], a, b);
    inner->detail_separator = true;
    TreeNode* c = Leaf(CONTENTS_SOLID);
    c->brushlist = Brush(4);
    TreeNode* head = Node(planes[0], inner, c);
    TreeNode* open = Leaf(0);
    TreeNode* top = Node(planes[2], head, open);

    PruneNodes(top);
    // Children are handled before their parent. First inner becomes a solid leaf, and only then
    // does head have two solid children, which makes two prunings.
    EXPECT_EQ(emit_counters.pruned, 2);
    EXPECT_EQ(top->planenum, planes[2]);  // one child is open
    EXPECT_TRUE(head->pruned);
    // A plane number of -1 marks a leaf, so later passes stop here and do not descend to the old
    // children.
    EXPECT_EQ(head->planenum, -1);
    EXPECT_EQ(head->contents, CONTENTS_SOLID);
    EXPECT_FALSE(inner->detail_separator);
    EXPECT_EQ(a->volume, nullptr);
    // inner: 2, 1 (child 0 reversed), 3; head: that list reversed, then 4.
    std::vector<int> order;
    for (BspBrush* br = head->brushlist; br; br = br->next)
        order.push_back(static_cast<int>(br->map_brush - map_brushes));
    EXPECT_EQ(order, (std::vector<int>{3, 1, 2, 4}));
    // Brushes are moved up, not shared. If a child kept its list, releasing the tree would free
    // the same brushes twice.
    EXPECT_EQ(inner->brushlist, nullptr);
    EXPECT_EQ(c->brushlist, nullptr);
    Release(top);
}

TEST_F(EmitDeathTest, PruningStopsOnFacesOrBrushesWhereNoneCanBe) {
    struct Case {
        const char* message;
        int where;  // 0: the node has faces, 1: a child has faces, 2: the node has brushes
    };
    const Case cases[] = {
        {"node->faces seperating CONTENTS_SOLID", 0},
        {"!node->faces with children", 1},
        {"PruneNodes: node->brushlist", 2},
    };
    // Each case needs a fresh tree with exactly one thing wrong, because the first failed check
    // ends the program and would hide the others.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TreeNode* a = Leaf(CONTENTS_SOLID);
        TreeNode* head = Node(planes[0], a, Leaf(CONTENTS_SOLID));
        if (c.where == 0)
            head->faces = NewFace();
        if (c.where == 1)
            a->faces = NewFace();
        if (c.where == 2)
            head->brushlist = Brush(0);
        // Google Test matches the message against stderr only. The dup2 call makes stdout point
        // there too, so the text is found whichever stream it is printed on. The exit happens in a
        // child process and the parent's tree is unchanged.
        EXPECT_EXIT((dup2(2, 1), PruneNodes(head)), testing::ExitedWithCode(1), c.message);
    }
}

// ---- Writing the tree ----------------------------------------------------------------

TEST_F(Emit, NodesAreNumberedInPreorderAndLeafsAsTheyAreReached) {
    AddWorld(0);
    TreeNode* l1 = Leaf(0);
    TreeNode* l2 = Leaf(CONTENTS_SOLID);
    TreeNode* l3 = Leaf(8);
    // Chosen for the conversion to 16-bit integers: -1.7 becomes -1 and 2.9 becomes 2, where
    // rounding would give -2 and 3, and -40000 lies below the smallest storable value.
    l3->mins = V(-1.7f, 2.9f, -40000);
    l3->maxs = V(3.2f, 40000, 0);
    TreeNode* b = Node(planes[1], l1, l2);
    TreeNode* head = Node(planes[0], b, l3);
    head->mins = V(-16.9f, -8, 0);
    head->maxs = V(16.9f, 8, 4.5f);
    StartModel();
    WriteBSP(head);
    FinishModel();
    ASSERT_EQ(num_level_nodes, 2);
    EXPECT_EQ(level_models[0].headnode, 0);
    EXPECT_EQ(level_nodes[0].planenum, planes[0]);
    EXPECT_EQ(level_nodes[0].children[0], 1);
    // A negative child is a leaf, stored as -(leaf + 1): -4 means leaf 3. The offset is needed
    // because plain 0 already means node 0. Node 1 accordingly holds -2 and -3 for leafs 1 and 2.
    EXPECT_EQ(level_nodes[0].children[1], -4);
    EXPECT_EQ(level_nodes[1].children[0], -2);
    EXPECT_EQ(level_nodes[1].children[1], -3);
    // Three tree leaves plus the reserved record 0.
    EXPECT_EQ(num_level_leafs, 4);  // leaf 1 is open: no extra leaf
    EXPECT_EQ(level_leafs[1].contents, 0);
    EXPECT_EQ(level_leafs[2].contents, CONTENTS_SOLID);
    EXPECT_EQ(level_leafs[3].contents, 8);
    // Bounds truncate toward zero and hold at the ends of the 16-bit range.
    EXPECT_EQ(level_nodes[0].mins[0], -16);
    EXPECT_EQ(level_nodes[0].maxs[0], 16);
    EXPECT_EQ(level_nodes[0].maxs[2], 4);
    EXPECT_EQ(level_leafs[3].mins[0], -1);
    EXPECT_EQ(level_leafs[3].mins[1], 2);
    EXPECT_EQ(level_leafs[3].mins[2], -32768);
    EXPECT_EQ(level_leafs[3].maxs[1], 32767);
    EXPECT_EQ(num_level_areas, 1);  // the area lumps were rebuilt
    Release(head);
}

TEST_F(Emit, AModelThatIsOneLeafHeadsWithThatLeaf) {
    AddWorld(0);
    TreeNode* head = Leaf(0);
    StartModel();
    WriteBSP(head);
    // No node is written, so the head uses the leaf encoding: -(1 + 1) for leaf 1, the first after
    // the reserved record.
    EXPECT_EQ(level_models[0].headnode, -2);
    EXPECT_EQ(num_level_leafs, 2);
    Release(head);
}

TEST_F(Emit, ALevelWithoutAnOpenLeafGetsOneExtraEmptyLeaf) {
    AddWorld(0);
    TreeNode* head = Node(planes[0], Leaf(CONTENTS_SOLID), Leaf(CONTENTS_SOLID));
    StartModel();
    WriteBSP(head);
    // Record 0, the two solid leaves and the added empty one. The reserved record is solid, so it
    // cannot serve as the open leaf.
    ASSERT_EQ(num_level_leafs, 4);
    EXPECT_EQ(level_leafs[3].contents, 0);
    EXPECT_EQ(level_leafs[3].numleafbrushes, 0);
    EXPECT_EQ(level_leafs[3].variant, 0);
    FinishModel();
    // The next model finds it and adds no other.
    TreeNode* second = Leaf(CONTENTS_SOLID);
    StartModel();
    WriteBSP(second);
    // Only the second model's own leaf is added, 4 + 1. If the search missed the empty leaf left
    // by the first model, the count would be 6.
    EXPECT_EQ(num_level_leafs, 5);
    // The second tree is still alive at this point, so the counts cannot match yet; the release
    // after it checks for both.
    Release(head, false);
    Release(second);
}

TEST_F(EmitDeathTest, AnOddPlaneOnANodeStops) {
    AddWorld(0);
    // Nodes have to store the even plane of a pair, since the order of the children already says
    // which side is which. Setting the low bit picks the opposite plane.
    TreeNode* head = Node(planes[0] | 1, Leaf(0), Leaf(CONTENTS_SOLID));
    StartModel();
    EXPECT_EXIT((dup2(2, 1), WriteBSP(head)), testing::ExitedWithCode(1), "WriteDrawNodes_r: odd planenum");
}

TEST_F(Emit, LeafBrushesAreListedOnceAndTheVariantFieldNamesTheLastBrush) {
    AddWorld(0);
    // Makes brush numbers 0 to 5 exist, which covers the 3 and 5 used below.
    nummapbrushes = 6;
    struct Case {
        const char* name;
        int contents;
        int variant;
    };
    // The field depends on the contents: 0 for solid, a brush number for the variant liquid, and
    // -1 for other contents.
    const Case cases[] = {
        {"solid", CONTENTS_SOLID, 0},
        {"variant liquid", CONTENTS_VARIANT, 3},
        {"water", 8, -1},
    };
    StartModel();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TreeNode* leaf = Leaf(c.contents);
        // Brush 3 appears twice, as when a brush has been split and two pieces reach the same
        // leaf. It is listed once, yet its second piece is last in the list, so the variant field
        // names 3 and not 5.
        leaf->brushlist = Brush(3, Brush(5, Brush(3)));
        WriteBSP(leaf);
        // The last leaf is not always the one just written: the solid case comes first, when the
        // level has no open leaf yet, and gets an empty one added behind it.
        int n = num_level_leafs - 1;
        while (level_leafs[n].contents != c.contents)
            n--;  // skip the extra open leaf
        EXPECT_EQ(LeafBrushes(n), (std::vector<int>{3, 5}));
        EXPECT_EQ(level_leafs[n].variant, c.variant);
        EXPECT_EQ(level_leafs[n].numleaffaces, 0);
        Release(leaf);
    }
    TreeNode* empty_variant = Leaf(CONTENTS_VARIANT);
    WriteBSP(empty_variant);
    // Without brushes there is nothing to name, and the field keeps 0, not the -1 that other
    // contents receive.
    EXPECT_EQ(level_leafs[num_level_leafs - 1].variant, 0);
    Release(empty_variant);
}

// Two portals of the open leaf whose faces merged, one whose face was cut,
// and one whose face degenerated.
TEST_F(Emit, LeafFacesFollowMergesAndPiecesAndSkipUnwrittenFaces) {
    AddWorld(0);
    // Has to happen before the first WeldedFace, and also means that vertices of an earlier test
    // cannot be found again.
    ClearWeldHash();
    TreeNode* open = Leaf(0);
    TreeNode* solid = Leaf(CONTENTS_SOLID);
    TreeNode* head = Node(planes[2], open, solid);
    Portal* portals[4];
    for (Portal*& p : portals)
        p = Link(head, open, solid);

    TreeFace* merged = WeldedFace(head, 0);
    TreeFace* piece0 = WeldedFace(head, 100);
    TreeFace* piece1 = WeldedFace(head, 200);
    TreeFace* degenerate = WeldedFace(head, 300);
    // A face with no vertices left has no outline to write. It keeps an output number of -1, which
    // tells the leaf listing to pass over it.
    degenerate->vertexcount = 0;
    // Replaced faces stay on the node's list, as the face passes leave them.
    TreeFace* a = WeldedFace(head, 400);
    TreeFace* b = WeldedFace(head, 500);
    TreeFace* cut = WeldedFace(head, 600);
    // Both faces lead to the same survivor, so the leaf meets it twice but may list it only once.
    a->mergedinto = b->mergedinto = merged;
    cut->pieces[0] = piece0;
    cut->pieces[1] = piece1;
    portals[0]->faces[0] = a;
    portals[1]->faces[0] = b;
    portals[2]->faces[0] = cut;
    portals[3]->faces[0] = degenerate;

    StartModel();
    WriteBSP(head);
    // Seven faces hang on the node, but only merged and the two pieces are written. The two merged
    // faces, the cut one and the degenerate one are represented by others or dropped.
    EXPECT_EQ(num_level_faces, 3);
    EXPECT_EQ(level_nodes[0].numfaces, 3);
    EXPECT_EQ(degenerate->outputface, -1);
    EXPECT_EQ(a->outputface, -1);
    // Portals are listed newest first: degenerate, cut, b, a.
    std::vector<int> expected = {piece0->outputface, piece1->outputface, merged->outputface};
    EXPECT_EQ(LeafFaces(1), expected);
    // The same four portals touch this leaf too, but a solid leaf has no list of visible faces.
    EXPECT_EQ(level_leafs[2].numleaffaces, 0);  // solid
    const LevelFace& f = level_faces[merged->outputface];
    EXPECT_EQ(f.planenum, planes[2]);
    EXPECT_EQ(f.side, 0);
    EXPECT_EQ(f.numedges, 3);
    EXPECT_EQ(f.lightofs, 0);
    Release(head);
}

TEST_F(EmitDeathTest, ALeafFaceOutsideTheFaceTableStops) {
    AddWorld(0);
    TreeNode* open = Leaf(0);
    TreeNode* solid = Leaf(CONTENTS_SOLID);
    TreeNode* head = Node(planes[2], open, solid);
    Portal* p = Link(head, open, solid);
    TreeFace* stray = NewFace();  // never written, but not marked unwritten either
    // The face is not on the node's list, so no face is written and the table is empty. Number 7
    // is neither -1 nor a valid index, and the leaf listing must refuse it.
    stray->outputface = 7;
    p->faces[0] = stray;
    StartModel();
    EXPECT_EXIT((dup2(2, 1), WriteBSP(head)), testing::ExitedWithCode(1), "Bad leafface");
}

TEST_F(Emit, AFaceWithASideBitLooksAgainstItsPlane) {
    AddWorld(0);
    ClearWeldHash();
    TreeNode* head = Node(planes[2], Leaf(0), Leaf(CONTENTS_SOLID));
    TreeFace* f = WeldedFace(head, 0);
    // The level stores the even plane together with a side flag. The odd number is therefore
    // split: the low bit becomes side 1 and the rest stays the plane number.
    f->planenum = planes[2] | 1;
    f->texinfo = 3;
    StartModel();
    WriteBSP(head);
    ASSERT_EQ(num_level_faces, 1);
    EXPECT_EQ(level_faces[0].planenum, planes[2]);
    EXPECT_EQ(level_faces[0].side, 1);
    EXPECT_EQ(level_faces[0].texinfo, 3);
    // The face owns surface edges 0 to 2. Surface edges do start at 0, but the first one holds
    // edge 1, because edge 0 is reserved.
    EXPECT_EQ(level_faces[0].firstedge, 0);
    EXPECT_EQ(num_level_surfedges, 3);
    EXPECT_EQ(level_surfedges[0], 1);
    Release(head);
}

TEST_F(EmitDeathTest, FullTablesStopAtTheirLimit) {
    struct Case {
        const char* message;
        // Raises one count to its limit, so the next record asked of that table is one too many.
        std::function<void()> fill;
    };
    const Case cases[] = {
        {"MAX_MAP_MODELS", [] { num_level_models = MAX_MAP_MODELS; }},
        {"MAX_MAP_NODES", [] { num_level_nodes = MAX_MAP_NODES; }},
        {"MAX_MAP_LEAFS", [] { num_level_leafs = MAX_MAP_LEAFS; }},
        {"numfaces == MAX_MAP_FACES", [] { num_level_faces = MAX_MAP_FACES; }},
        {"numsurfedges == MAX_MAP_SURFEDGES", [] { num_level_surfedges = MAX_MAP_SURFEDGES; }},
        {"MAX_MAP_LEAFBRUSHES", [] { num_level_leafbrushes = MAX_MAP_LEAFBRUSHES; }},
        {"MAX_MAP_LEAFFACES", [] { num_level_leaffaces = MAX_MAP_LEAFFACES; }},
    };
    AddWorld(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The small tree needs at least one record from each table in the list, so every full
        // table is reached. All the building happens in the child process, and the raised counts
        // vanish with it. A run that gets through ends with status 0 and so fails the test.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                ClearWeldHash();
                TreeNode* open = Leaf(0);
                TreeNode* head = Node(planes[2], open, Leaf(CONTENTS_SOLID));
                Portal* p = Link(head, open, head->children[1]);
                p->faces[0] = WeldedFace(head, 0);
                open->brushlist = Brush(0);
                c.fill();
                StartModel();
                WriteBSP(head);
                std::exit(0);
            },
            testing::ExitedWithCode(1), c.message);
    }
}

TEST_F(Emit, ReleasingAPrunedTreeFreesEveryNodeFaceAndPortal) {
    TreeNode* open = Leaf(0);
    TreeNode* a = Leaf(CONTENTS_SOLID);
    TreeNode* b = Leaf(CONTENTS_SOLID);
    TreeNode* inner = Node(planes[1], a, b);
    TreeNode* head = Node(planes[0], open, inner);
    Link(inner, a, b);
    Link(head, open, a);
    Link(head, open, b);
    a->brushlist = Brush(0);
    a->volume = NewBspBrush(0);
    head->faces = NewFace();
    head->faces->winding = NewWinding(3);
    // Pruning turns inner into a leaf but leaves a and b attached, with portals still linked to
    // them. Releasing must go below the pruned node, or Release would report leftover nodes.
    PruneNodes(head);
    EXPECT_TRUE(inner->pruned);
    Release(head);
}

// ---- After all models -------------------------------------------------------------------

// Appends a map brush of the given sides (plane number, texinfo) and bounds.
void AddMapBrush(const std::vector<std::pair<int, int>>& sides, const Vector& mins, const Vector& maxs) {
    // Takes the next free slot and clears it first, because numsides is counted up from zero while
    // the sides are added.
    MapBrush& mb = map_brushes[nummapbrushes++];
    mb = MapBrush{};
    mb.contents = CONTENTS_SOLID;
    mb.mins = mins;
    mb.maxs = maxs;
    // All brushes share one side array and each owns a contiguous run of it. The start must be
    // taken before the loop moves the count on.
    mb.sides = &map_brush_sides[num_map_brush_sides];
    for (auto [planenum, texinfo] : sides) {
        BrushSide& s = map_brush_sides[num_map_brush_sides++];
        s = BrushSide{};
        s.planenum = planenum;
        s.texinfo = texinfo;
        mb.numsides++;
    }
}

TEST_F(Emit, BrushLumpsGetTheMissingAxialBevels) {
    Vector lo = V(0, 0, 0), hi = V(64, 64, 64);
    int nx = LookupPlane(V(-1, 0, 0), 0), px = LookupPlane(V(1, 0, 0), 64);
    int ny = LookupPlane(V(0, -1, 0), 0), py = LookupPlane(V(0, 1, 0), 64);
    int nz = LookupPlane(V(0, 0, -1), 0), pz = LookupPlane(V(0, 0, 1), 64);
    AddMapBrush({{nx, 0}, {px, 1}, {ny, 2}, {py, 3}, {nz, 4}, {pz, 5}}, lo, hi);
    float r = 1 / std::sqrt(2.0f);
    // The plane x + z = 64, scaled by r to give it a unit normal. It replaces the +x and +z sides
    // of the box, while the bounds still reach 64 on both axes at the ends of the slope.
    int slant = LookupPlane(V(r, 0, r), 64 * r);
    AddMapBrush({{nx, 11}, {ny, 12}, {py, 13}, {nz, 14}, {slant, 15}}, lo, hi);
    map_brushes[1].contents = 8;
    int planes_before = num_map_planes;

    EmitBrushLumps();
    EXPECT_EQ(num_map_planes, planes_before);  // every bevel plane existed already
    ASSERT_EQ(num_level_brushes, 2);
    EXPECT_EQ(level_brushes[0].firstside, 0);
    EXPECT_EQ(level_brushes[0].numsides, 6);
    EXPECT_EQ(level_brushes[1].firstside, 6);
    // Five own sides plus bevels for +x and +z, the two axial directions without a side. They fill
    // entries 6 to 12: own sides up to the slant at 10, then the bevels at 11 and 12.
    EXPECT_EQ(level_brushes[1].numsides, 7);
    EXPECT_EQ(level_brushes[1].contents, 8);
    ASSERT_EQ(num_level_brushsides, 13);
    EXPECT_EQ(level_brushsides[10].planenum, slant);
    EXPECT_EQ(level_brushsides[11].planenum, px);
    EXPECT_EQ(level_brushsides[11].texinfo, 15);  // the side written just before
    EXPECT_EQ(level_brushsides[12].planenum, pz);
    EXPECT_EQ(level_brushsides[12].texinfo, 15);

    // Has to follow the brush lumps, since bevels may still add planes to the list; filling it
    // earlier would leave brush sides pointing past its end.
    FillPlaneLump();
    ASSERT_EQ(num_level_planes, num_map_planes);
    for (int i = 0; i < num_map_planes; i++) {
        EXPECT_TRUE(VectorEqual(level_planes[i].normal, map_planes[i].normal));
        EXPECT_EQ(level_planes[i].dist, map_planes[i].dist);
        EXPECT_EQ(level_planes[i].type, map_planes[i].type);
    }
}

TEST_F(Emit, BevelsAddPlanesThatDoNotExistYet) {
    int nx = LookupPlane(V(-1, 0, 0), 0);
    AddMapBrush({{nx, 2}}, V(0, 0, 0), V(8, 16, 32));
    int before = num_map_planes;
    EmitBrushLumps();
    // One own side facing -x plus five bevels, one for each remaining axial direction. The last of
    // them is the top at z = 32.
    EXPECT_EQ(level_brushes[0].numsides, 6);
    // x = 8, y = 16 and z = 32 are new pairs; the planes through 0 exist already.
    EXPECT_EQ(num_map_planes, before + 6);
    EXPECT_EQ(level_brushsides[5].planenum, LookupPlane(V(0, 0, 1), 32));
}

TEST_F(EmitDeathTest, BrushSidesStopAtTheirLimit) {
    int nx = LookupPlane(V(-1, 0, 0), 0);
    AddMapBrush({{nx, 2}}, V(0, 0, 0), V(8, 16, 32));
    // Brush 0 comes first and writes its own side and five bevels, six entries. The big brush adds
    // MAX_MAP_BRUSHSIDES - 8, which leaves the two free entries.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            // Own sides fill the lump to two short of its end; the third bevel overflows.
            MapBrush& big = map_brushes[nummapbrushes++];
            big = map_brushes[0];
            big.numsides = MAX_MAP_BRUSHSIDES - 8;
            big.sides = map_brush_sides;
            EmitBrushLumps();
            std::exit(0);
        },
        testing::ExitedWithCode(1), "MAX_MAP_BRUSHSIDES");
}

// ---- Before any model -------------------------------------------------------------------

TEST_F(Emit, BrushEntitiesAfterTheWorldAreNumberedFromOne) {
    // The world has brushes as well, but it is model 0 and must not get a "model" key. The light
    // has none, so it neither gets a number nor uses one up: the door is *1 and the wall *2.
    AddWorld(4);
    Entity* light = AllocEntity();
    SetPairValue(light, "classname", "light");
    Entity* door = AllocEntity();
    door->num_brushes = 2;
    Entity* wall = AllocEntity();
    wall->num_brushes = 1;
    NumberSubmodels();
    EXPECT_STREQ(ValueOfKey(&entities[0], "model"), "");
    EXPECT_STREQ(ValueOfKey(light, "model"), "");
    EXPECT_STREQ(ValueOfKey(door, "model"), "*1");
    EXPECT_STREQ(ValueOfKey(wall, "model"), "*2");
}

TEST_F(Emit, SwitchableLightsShareAStylePerTargetName) {
    AddWorld(0);
    SetPairValue(&entities[0], "targetname", "a");  // the world never gets a style
    struct Light {
        const char* classname;
        const char* targetname;
        const char* style;
    };
    // The class is compared by its first five letters and without regard to case, so LIGHT and
    // lightning count but ligh does not. Target names do respect case: "A" is a new name and gets
    // 34, while the second "a" shares 32.
    const Light lights[] = {
        {"light", "a", "32"},     {"light_spot", "b", "33"}, {"LIGHT", "a", "32"},
        {"light", "", ""},        {"func_door", "c", ""},    {"lightning", "A", "34"},
        {"ligh", "d", ""},
    };
    for (const Light& l : lights) {
        Entity* e = AllocEntity();
        SetPairValue(e, "classname", l.classname);
        // An empty name in the table means the key is left out altogether.
        if (l.targetname[0])
            SetPairValue(e, "targetname", l.targetname);
    }
    NumberLightStyles();
    EXPECT_STREQ(ValueOfKey(&entities[0], "style"), "");
    // Entity 0 is the world, so light k is entity k + 1.
    for (int k = 0; k < static_cast<int>(std::size(lights)); k++) {
        SCOPED_TRACE(lights[k].classname + std::string(" ") + lights[k].targetname);
        EXPECT_STREQ(ValueOfKey(&entities[k + 1], "style"), lights[k].style);
    }
}

TEST_F(EmitDeathTest, TheThirtyThirdSwitchedTargetNameStops) {
    AddWorld(0);
    // Switchable styles run from 32 to 63, which is room for 32 different names, t0 to t31. The
    // name t32 is one too many.
    for (int k = 0; k < 33; k++) {
        Entity* e = AllocEntity();
        SetPairValue(e, "classname", "light");
        char name[16];
        std::snprintf(name, sizeof(name), "t%d", k);
        SetPairValue(e, "targetname", name);
    }
    EXPECT_EXIT((dup2(2, 1), NumberLightStyles()), testing::ExitedWithCode(1), "stylenum == MAX_SWITCHED_LIGHTS");
}

TEST_F(Emit, ThirtyTwoTargetNamesReachStyleSixtyThree) {
    AddWorld(0);
    for (int k = 0; k < 32; k++) {
        Entity* e = AllocEntity();
        SetPairValue(e, "classname", "light");
        char name[16];
        std::snprintf(name, sizeof(name), "t%d", k);
        SetPairValue(e, "targetname", name);
    }
    NumberLightStyles();
    // Entity 32 is the light named t31, as the world comes first: 32 + 31 = 63, the last style
    // available.
    EXPECT_STREQ(ValueOfKey(&entities[32], "style"), "63");
}

}  // namespace

// ---- Whole levels ------------------------------------------------------------------------

namespace {

// One side of a box brush: three points whose plane faces along u x v.
std::string BoxSide(const Vector& base, const Vector& u, const Vector& v, const std::string& tail) {
    // Holds nine short coordinates and the texture text. snprintf cuts anything longer, which
    // would lose the end of the line, so tails have to stay short.
    char text[256];
    Vector p0 = base + u, p2 = base + v;
    std::snprintf(text, sizeof(text), "( %g %g %g ) ( %g %g %g ) ( %g %g %g ) %s\n", p0.x, p0.y, p0.z, base.x,
                  base.y, base.z, p2.x, p2.y, p2.z, tail.c_str());
    return text;
}

// tail: texture name, shift, rotate and scale, and optionally contents, flags and value.
std::string BoxBrushText(const Vector& lo, const Vector& hi, const std::string& tail) {
    // Only the directions matter here: 64 is simply a distance that keeps the three points of a
    // side well apart, whatever the size of the box.
    const Vector X{64, 0, 0}, Y{0, 64, 0}, Z{0, 0, 64};
    std::string s = "{\n";
    // Each side starts from a corner lying on it, and the order of the two directions turns it
    // outwards: Y x Z points to +x, and Z x Y on the next line to -x. Swapping a pair would make
    // that side face into the box.
    s += BoxSide(V(hi.x, lo.y, lo.z), Y, Z, tail);
    s += BoxSide(lo, Z, Y, tail);
    s += BoxSide(V(lo.x, hi.y, lo.z), Z, X, tail);
    s += BoxSide(lo, X, Z, tail);
    s += BoxSide(V(lo.x, lo.y, hi.z), X, Y, tail);
    s += BoxSide(lo, Y, X, tail);
    return s + "}\n";
}

// A sealed room wider than one lightmap, with a pillar, a pool of water, a
// pool of the variant liquid, three switchable lights and a door model.
std::string RoomMap() {
    // The six slabs overlap or meet at their edges and enclose a space of 1280 by 512 by 256
    // units. A gap between them would let the outside leak in and the room would no longer be
    // sealed.
    const std::string wall = "test/wall 0 0 0 1 1";
    std::string m = "{\n\"classname\" \"worldspawn\"\n";
    m += BoxBrushText(V(-16, -16, -16), V(1296, 528, 0), wall);
    m += BoxBrushText(V(-16, -16, 256), V(1296, 528, 272), "test/sky 0 0 0 1 1 0 4 0");
    m += BoxBrushText(V(-16, -16, 0), V(0, 528, 256), wall);
    m += BoxBrushText(V(1280, -16, 0), V(1296, 528, 256), wall);
    m += BoxBrushText(V(0, -16, 0), V(1280, 0, 256), "test/lamp 0 0 0 1 1 0 1 300");
    m += BoxBrushText(V(0, 512, 0), V(1280, 528, 256), wall);
    m += BoxBrushText(V(200, 200, 0), V(264, 264, 128), "test/pillar 0 0 0 1 1");
    m += BoxBrushText(V(600, 100, 0), V(800, 300, 48), "test/water 0 0 0 1 1 8 0 0");
    m += BoxBrushText(V(900, 100, 0), V(1000, 200, 32), "test/slime 0 0 0 1 1 1024 0 0");
    m += BoxBrushText(V(400, 400, 0), V(432, 432, 32), "common/caulk 0 0 0 1 1");
    m += "}\n";
    // The target names come in the order a, b, a, so the lights should get styles 32, 33 and 32.
    // The style checks on the finished level depend on this order.
    m += "{\n\"classname\" \"light\"\n\"origin\" \"100 100 100\"\n\"targetname\" \"a\"\n}\n";
    m += "{\n\"classname\" \"light\"\n\"origin\" \"1100 100 100\"\n\"targetname\" \"b\"\n}\n";
    m += "{\n\"classname\" \"light\"\n\"origin\" \"600 400 200\"\n\"targetname\" \"a\"\n}\n";
    m += "{\n\"classname\" \"info_player_start\"\n\"origin\" \"1000 400 40\"\n}\n";
    // An entity with its own brushes, which makes it the second model of the level and gives it
    // the name *1.
    m += "{\n\"classname\" \"func_wall\"\n" + BoxBrushText(V(300, 100, 0), V(340, 140, 64), wall) + "}\n";
    return m;
}

// Writes the room into a fresh directory for each test and runs the complete compiler on it inside
// this process. The results can therefore be examined twice: in memory straight after Compile, and
// as read back from the file after Reload.
class CompiledLevel : public testing::Test {
protected:
    void SetUp() override {
        map = dir + "room.map";
        WriteFileText(map, RoomMap());
    }

    // Runs the whole compiler on the room; the process-wide state starts clean.
    void Compile(std::vector<std::string> options) {
        // A normal run starts with a new process, but here several compiles share one. Whatever an
        // earlier one left in the tables, brushes, entities or settings would otherwise enter this
        // level.
        ResetLevelTables();
        ResetPlanes();
        ResetMapBrushes();
        ResetTextures();
        num_entities = 0;
        area_count = 0;
        verbose = false;
        variant_format = false;
        // The block range can be narrowed by options, so it is put back to cover blocks -8 to 7 in
        // both directions.
        block_xl = block_yl = -8;
        block_xh = block_yh = 7;
        std::vector<std::string> args = {"hewmap", "-gamedir", dir};
        args.insert(args.end(), options.begin(), options.end());
        // The map goes last because the driver rejects any argument after it.
        args.push_back(map);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        ASSERT_EQ(HewmapMain(static_cast<int>(argv.size()), argv.data()), 0);
    }
    std::string Level() const { return dir + "room.bsp"; }
    // Clearing first makes sure that what the tests see comes from the file and is not left over
    // from the compile. It also undoes changes a test has made to the tables.
    void Reload() {
        ResetLevelTables();
        LoadBSPFile(Level().c_str());
    }

    // Declared before dir, which is initialised from it. Members are set up in this order and
    // destroyed in reverse.
    ScopedTempDir temp{"hewmap_emit"};
    std::string dir = temp.dir;
    std::string map;
};

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines)
        all += l + "\n";
    return all;
}

}  // namespace

TEST_F(CompiledLevel, ARoomIsConsistentAsEmittedAndAsWritten) {
    Compile({});
    std::vector<std::string> problems = CheckLevelTables();
    EXPECT_TRUE(problems.empty()) << Joined(problems);
    // The variant field exists in memory even when the file drops it.
    int variant_leafs = 0;
    // Starts at 1 because record 0 is reserved and belongs to no part of the room.
    for (int i = 1; i < num_level_leafs; i++) {
        const LevelLeaf& l = level_leafs[i];
        // Solid is tested before the variant bit: a leaf with both counts as solid and keeps 0.
        if (l.contents & CONTENTS_SOLID) {
            EXPECT_EQ(l.variant, 0) << "leaf " << i;
        } else if (l.contents & CONTENTS_VARIANT) {
            variant_leafs++;
            ASSERT_GE(l.variant, 0);
            EXPECT_TRUE(level_brushes[l.variant].contents & CONTENTS_VARIANT) << "leaf " << i;
        } else if (l.contents != 0 || l.numleaffaces) {
            // Leaves with neither contents nor faces are passed over, since the extra empty leaf
            // added to some levels has 0 here and not -1.
            EXPECT_EQ(l.variant, -1) << "leaf " << i;
        }
    }
    // Without this the loop could pass without ever having met the variant liquid.
    EXPECT_GT(variant_leafs, 0);

    Reload();
    // The default format was loaded, so reading the file must not switch the variant layout on.
    EXPECT_FALSE(variant_format);
    problems = CheckLevelTables();
    EXPECT_TRUE(problems.empty()) << Joined(problems);
    ASSERT_EQ(num_level_models, 2);
    EXPECT_GT(level_models[0].numfaces, 0);
    EXPECT_GT(level_models[1].numfaces, 0);
    std::string text(level_entity_text);
    EXPECT_NE(text.find("\"model\" \"*1\""), std::string::npos);
    EXPECT_EQ(text.find("\"model\" \"*2\""), std::string::npos);
    size_t first = text.find("\"style\" \"32\"");
    ASSERT_NE(first, std::string::npos);
    size_t second = text.find("\"style\" \"33\"");
    ASSERT_NE(second, std::string::npos);
    // A second "32" after the first shows that both lights named "a" share one style.
    EXPECT_NE(text.find("\"style\" \"32\"", first + 1), std::string::npos);
    EXPECT_LT(first, second);
    // The floor is 1280 units long: the default size of 1024 cuts it.
    int floor_pieces = 0;
    for (int f = 0; f < level_models[0].numfaces; f++) {
        const LevelFace& face = level_faces[f];
        const LevelPlane& plane = level_planes[face.planenum];
        // Selects the floor: an axial z plane at height 0, with side 0 for faces looking up.
        if (plane.type == 2 && plane.dist == 0 && face.side == 0)
            floor_pieces++;
    }
    EXPECT_GE(floor_pieces, 2);
}

TEST_F(CompiledLevel, TheTenkuraFormatWritesVersion41WithItsFaceListsPerPlane) {
    Compile({"-format_tk"});
    // Read as raw bytes, so the version check does not depend on the loader. The version is the
    // 32-bit number at offset 4, behind the file's four-byte identifier.
    FileBytes bytes = ReadFileBytes(Level());
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(PeekInt32(bytes, 4), 41);
    Reload();
    EXPECT_TRUE(variant_format);
    std::vector<std::string> problems = CheckLevelTables();
    EXPECT_TRUE(problems.empty()) << Joined(problems);
    ASSERT_NE(level_planepolys, nullptr);

    // Every plane lists exactly the faces that look along it, in face order.
    const uint8_t* at = level_planepolys;
    const uint8_t* end = level_planepolys + level_planepolys_size;
    // Reads one number and moves on. The copy goes through memcpy because the byte table need not
    // be aligned for integers. Past the end it reports a failure and returns 0, so a bad count
    // cannot make it read outside the table.
    auto read = [&at, end]() {
        int32_t v = 0;
        EXPECT_LE(at + 4, end);
        if (at + 4 <= end)
            std::memcpy(&v, at, 4);
        at += 4;
        return v;
    };
    for (int p = 0; p < num_level_planes; p++) {
        std::vector<int> expected, got;
        for (int f = 0; f < num_level_faces; f++) {
            const LevelFace& face = level_faces[f];
            // Faces store the even plane of a pair, and side 1 means they look along its partner.
            // A face with plane 6 and side 1 is therefore expected in the list of plane 7.
            if ((face.planenum == p && face.side == 0) || (face.planenum + 1 == p && face.side == 1))
                expected.push_back(f);
        }
        // Each plane has a count followed by that many face numbers. A plane without faces still
        // has its count of 0, so the lists stay in step with the plane numbers.
        int count = read();
        for (int k = 0; k < count; k++)
            got.push_back(read());
        EXPECT_EQ(got, expected) << "plane " << p;
    }
    // The lists must use up the table exactly; leftover bytes would mean that a count or the size
    // is wrong.
    EXPECT_EQ(at, end);

    int variant_leafs = 0;
    for (int i = 1; i < num_level_leafs; i++) {
        // Requires the variant bit set and the solid bit clear, because solid leaves do not name a
        // brush in this field.
        if ((level_leafs[i].contents & (CONTENTS_VARIANT | CONTENTS_SOLID)) == CONTENTS_VARIANT) {
            variant_leafs++;
            EXPECT_TRUE(level_brushes[level_leafs[i].variant].contents & CONTENTS_VARIANT);
        }
    }
    EXPECT_GT(variant_leafs, 0);
}

TEST_F(CompiledLevel, CompilingTwiceWritesTheSameBytes) {
    Compile({});
    FileBytes first = ReadFileBytes(Level());
    // Both compiles run in one process, so state carried over from the first, such as plane
    // numbers or counters, would show up as different bytes.
    Compile({});
    EXPECT_EQ(ReadFileBytes(Level()), first);
}

TEST_F(CompiledLevel, TheCheckerNamesEachKindOfFault) {
    Compile({});
    Reload();
    // The level has to pass before any damage is done, or a report found later might not come from
    // the planted fault.
    ASSERT_TRUE(CheckLevelTables().empty());

    // Geometry the faults below are made from.
    int quad = -1;  // a face of at least four vertices
    // Three corners always form a convex outline, so the fault that pulls a corner inside needs a
    // face with at least four.
    for (int f = 0; f < num_level_faces && quad < 0; f++) {
        if (level_faces[f].numedges >= 4)
            quad = f;
    }
    ASSERT_GE(quad, 0);
    // Zero can mean "none found" here because edge 0 is never used by a face.
    int shared_edge = 0;  // an edge walked by two faces
    for (int k = 0; k < num_level_surfedges && !shared_edge; k++) {
        // A negative entry is an edge walked backwards, which happens when a second face reuses an
        // edge that the first one walked forwards.
        if (level_surfedges[k] < 0)
            shared_edge = -level_surfedges[k];
    }
    ASSERT_GT(shared_edge, 0);
    int listing_leaf = -1;
    for (int i = 1; i < num_level_leafs && listing_leaf < 0; i++) {
        if (level_leafs[i].numleaffaces)
            listing_leaf = i;
    }
    ASSERT_GE(listing_leaf, 0);
    // A face whose bounds lie well away from that leaf's bounds.
    int far_face = -1;
    const LevelLeaf& leaf = level_leafs[listing_leaf];
    for (int f = 0; f < num_level_faces && far_face < 0; f++) {
        const LevelFace& face = level_faces[f];
        Vector lo{1e9f, 1e9f, 1e9f}, hi{-1e9f, -1e9f, -1e9f};
        for (int k = 0; k < face.numedges; k++) {
            int se = level_surfedges[face.firstedge + k];
            // Finds the starting point of the edge as this face walks it: v[0] going forwards,
            // v[1] going backwards. An entry of -5 gives v[1] of edge 5.
            const Vector& p = level_vertexes[level_edges[std::abs(se)].v[se < 0]].point;
            ExtendBounds(p, lo, hi);
        }
        // A gap on one axis is enough to prove the face and the leaf apart. The margin of 8 units
        // keeps out faces that merely come close.
        for (int a = 0; a < 3 && far_face < 0; a++) {
            if (lo[a] > leaf.maxs[a] + 8 || hi[a] < leaf.mins[a] - 8)
                far_face = f;
        }
    }
    ASSERT_GE(far_face, 0);

    // Each entry damages the loaded tables in one way and names a piece of text the checker must
    // then report. Indices are set just one past the end: -(num_level_leafs + 1) decodes to leaf
    // num_level_leafs, the first that does not exist.
    struct Fault {
        const char* name;
        std::function<void()> make;
        const char* report;
    };
    const Fault faults[] = {
        {"leaf face out of range", [] { level_leaffaces[0] = static_cast<uint16_t>(num_level_faces); },
         "out of range"},
        {"node child out of range", [] { level_nodes[0].children[1] = -(num_level_leafs + 1); }, "out of range"},
        {"vertex off its plane",
         [quad] {
             int se = level_surfedges[level_faces[quad].firstedge];
             Vector& p = level_vertexes[level_edges[std::abs(se)].v[se < 0]].point;
             const LevelPlane& plane = level_planes[level_faces[quad].planenum];
             p = VectorMA(p, 4, plane.normal);
         },
         "off its plane"},
        {"corner pulled inside",
         [quad] {
             const LevelFace& face = level_faces[quad];
             // The corner is mirrored through the centre at half its distance. In a square with
             // corners at 1 and -1 around the origin, (1, 1) moves to (-0.5, -0.5), which dents
             // the outline but leaves the plane check satisfied.
             Vector sum{0, 0, 0};
             std::vector<Vector*> corners;
             for (int k = 0; k < face.numedges; k++) {
                 int se = level_surfedges[face.firstedge + k];
                 corners.push_back(&level_vertexes[level_edges[std::abs(se)].v[se < 0]].point);
                 sum = sum + *corners.back();
             }
             // Past the centre, away from where it was: still in the plane,
             // but inside the outline of the other corners.
             Vector centre = sum * (1.0f / face.numedges);
             *corners[0] = VectorMA(centre, 0.5f, centre - *corners[0]);
         },
         "not convex"},
        {"plane pair broken", [] { level_planes[1].dist += 1; }, "not exact negations"},
        {"leaf lists a far face",
         [listing_leaf, far_face] { level_leaffaces[level_leafs[listing_leaf].firstleafface] = far_face; },
         "does not touch the leaf"},
        {"edge used thrice",
         [shared_edge, quad] {
             // Any surface edge of a face that walks neither way along the shared edge.
             for (int f = 0; f < num_level_faces; f++) {
                 const LevelFace& face = level_faces[f];
                 bool uses = false;
                 for (int k = 0; k < face.numedges; k++)
                     uses |= std::abs(level_surfedges[face.firstedge + k]) == shared_edge;
                 // The shared edge already has two users. Overwriting the first edge of an
                 // uninvolved face adds a third, and returning at once keeps the count at exactly
                 // 3.
                 if (!uses && f != quad) {
                     level_surfedges[face.firstedge] = shared_edge;
                     return;
                 }
             }
         },
         "used by 3 faces"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        // Brings back the intact level, so faults do not pile up and each report belongs to the
        // current entry.
        Reload();
        fault.make();
        std::string report = Joined(CheckLevelTables());
        EXPECT_NE(report.find(fault.report), std::string::npos) << report;
    }
}

TEST_F(CompiledLevel, EveryFaceOptionStillGivesAConsistentLevel) {
    const char* const options[] = {"-noweld", "-notjunc", "-noshare", "-nomerge", "-nosubdiv", "-noprune"};
    for (const char* option : options) {
        SCOPED_TRACE(option);
        // Compile does not reset these switches and an option can only turn one on. Without this
        // line each round would also run with the options of the rounds before it.
        noweld = notjunc = noshare = nomerge = nosubdiv = noprune = false;
        Compile({option});
        Reload();
        std::vector<std::string> problems = CheckLevelTables();
        EXPECT_TRUE(problems.empty()) << Joined(problems);
        EXPECT_EQ(num_level_models, 2);
    }
}
