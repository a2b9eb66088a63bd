// tests/compiler/portals_test.cpp
#include "compiler/portals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "common/winding.h"
#include "compiler/brushbsp.h"
#include "compiler/brushes.h"
#include "compiler/csg.h"
#include "compiler/emit.h"
#include "compiler/mapfile.h"
#include "compiler/planes.h"
#include "compiler/settings.h"
#include "compiler/texinfo.h"
#include "tests/support/maptext.h"
#include "tests/support/treebuilder.h"

namespace {

Vector V(float x, float y, float z) { return Vector{x, y, z}; }

// ---- Map text ---------------------------------------------------------------

// One axial box brush (see AxialBoxBrush); extra goes after the texture
// parameters (contents, flags and value).
std::string BoxText(const Vector& mins, const Vector& maxs, const char* extra = "") {
    return AxialBoxBrush(mins, maxs, std::string("test/wall 0 0 0 1 1 ") + extra);
}

// The six walls (16 thick) around the inner box; the wall numbered skip is left
// out (0 floor, 1 ceiling, 2 -x, 3 +x, 4 -y, 5 +y).
std::string RoomText(const Vector& lo, const Vector& hi, int skip = -1) {
    return RoomBrushes(lo, hi, skip, "test/wall 0 0 0 1 1 ");
}

std::string PointEntity(const char* classname, const char* origin) {
    return std::string("{\n\"classname\" \"") + classname + "\"\n\"origin\" \"" + origin + "\"\n}\n";
}

// With walls 16 thick the outer faces lie at 80 on each axis, which is where the visible side
// cases look for them.
const Vector kRoomLo = V(-64, -64, -64);
const Vector kRoomHi = V(64, 64, 64);

// ---- Trees ------------------------------------------------------------------

void LoadMap(const std::string& text) { LoadMapFileFromText("test.map", text.c_str(), static_cast<int>(text.size())); }

// The world's brushes through CSG and the brush BSP, with its portals, the way
// the driver builds a single block.
BspTree* BuildWorldTree() {
    // The block reaches far beyond the room, so there is open space outside the walls for a leak
    // to reach and for the fill to turn solid.
    const Vector mins = V(-1024, -1024, -1024);
    const Vector maxs = V(1024, 1024, 1024);
    const Entity& world = entities[0];
    BspBrush* list = BrushListForBounds(world.first_brush, world.first_brush + world.num_brushes, mins, maxs);
    // Chopping consumes the list and returns a new head, so the old pointer must be replaced.
    // Portals come last because they are cut down through the finished tree.
    list = ChopBrushes(list);
    BspTree* tree = BrushBSP(list, mins, maxs);
    BuildTreePortals(tree);
    return tree;
}

// A planenum of -1 marks a leaf. A point exactly on a plane goes to the front child, so a test
// that cares which side it gets should pick a point off the planes.
TreeNode* LeafOfPoint(TreeNode* node, const Vector& p) {
    while (node->planenum != -1) {
        const MapPlane& plane = map_planes[node->planenum];
        node = DotProduct(p, plane.normal) - plane.dist >= 0 ? node->children[0] : node->children[1];
    }
    return node;
}

// Leaves are gathered depth first, front child before back. The outside node hangs off the tree
// and not below its head, so it is not among them.
void CollectLeaves(TreeNode* node, std::vector<TreeNode*>& leaves) {
    if (node->planenum == -1) {
        leaves.push_back(node);
        return;
    }
    CollectLeaves(node->children[0], leaves);
    CollectLeaves(node->children[1], leaves);
}

std::vector<TreeNode*> Leaves(BspTree* tree) {
    std::vector<TreeNode*> leaves;
    CollectLeaves(tree->headnode, leaves);
    return leaves;
}

int PortalCount(const TreeNode* node) {
    int n = 0;
    // A portal sits in the lists of both its nodes, so the step to the next one has to be told
    // which node's chain to follow.
    for (const Portal* p = node->portals; p; p = NextPortalOf(p, node))
        n++;
    return n;
}

// The bounds are read from the leaf, so this is useful only once BuildTreePortals has set them.
// The 0.01 slack absorbs rounding on the faces.
bool InsideBox(const TreeNode* leaf, const Vector& lo, const Vector& hi) {
    for (int i = 0; i < 3; i++) {
        if (leaf->mins[i] < lo[i] - 0.01f || leaf->maxs[i] > hi[i] + 0.01f)
            return false;
    }
    return true;
}

// Every portal in a leaf's list has the leaf as one of its two nodes, both of
// which are leaves, and the leaf (convex) lies wholly on its own side of the
// plane of each of its portals.
void ExpectPortalsBoundLeaves(BspTree* tree) {
    std::vector<TreeNode*> nodes = Leaves(tree);
    nodes.push_back(&tree->outside_node);
    int checked = 0;
    for (TreeNode* leaf : nodes) {
        for (const Portal* p = leaf->portals; p; p = NextPortalOf(p, leaf)) {
            // In a helper, ASSERT leaves only the helper; the calling test carries on after the
            // failure.
            ASSERT_TRUE(p->nodes[0] == leaf || p->nodes[1] == leaf);
            ASSERT_EQ(p->nodes[0]->planenum, -1);
            ASSERT_EQ(p->nodes[1]->planenum, -1);
            ASSERT_NE(p->winding, nullptr);
            ASSERT_GE(p->winding->numpoints, 3);
            for (int i = 0; i < p->winding->numpoints; i++)
                EXPECT_NEAR(DotProduct(p->winding->p[i], p->plane.normal), p->plane.dist, 0.01f);
            // The outside node surrounds the whole box and is not convex, so its portals do not
            // lie on one side of each other's planes.
            if (leaf == &tree->outside_node)
                continue;
            // nodes[0] is on the front of the portal's plane and nodes[1] on the back. For a leaf
            // in nodes[1], a point at distance -5 is turned into +5, so one test serves both
            // sides.
            float sign = p->nodes[0] == leaf ? 1.0f : -1.0f;
            for (const Portal* q = leaf->portals; q; q = NextPortalOf(q, leaf)) {
                for (int i = 0; i < q->winding->numpoints; i++) {
                    float d = DotProduct(q->winding->p[i], p->plane.normal) - p->plane.dist;
                    // The loop also compares a portal with itself, which gives distances near 0,
                    // so the limit has to lie somewhat below 0.
                    EXPECT_GT(sign * d, -0.2f);
                }
            }
            checked++;
        }
    }
    // Without this, a tree whose leaves had no portals at all would pass.
    EXPECT_GT(checked, 0);
}

// While portals are built, an interior node's list is handed on to its children. A portal left on
// one would be lost to the leaf floods.
void ExpectInteriorNodesHaveNoPortals(const TreeNode* node) {
    if (node->planenum == -1)
        return;
    EXPECT_EQ(node->portals, nullptr);
    ExpectInteriorNodesHaveNoPortals(node->children[0]);
    ExpectInteriorNodesHaveNoPortals(node->children[1]);
}

// ---- Hand-made trees (see tests/support/treebuilder.h) ------------------------

Portal* PortalWithWinding() {
    // The winding lies on z = 0 whatever plane the test's node uses. It suits tests that depend on
    // links and contents, and not those that measure shape.
    Portal* p = NewPortal();
    p->winding = BaseWindingForPlane(V(0, 0, 1), 0);
    return p;
}

class PortalsTest : public testing::Test {
protected:
    // The compiler keeps its state in globals, so each test starts by emptying the tables and
    // restoring the settings that other tests change, such as verbose and the map bounds. One test
    // also calls this between its own rounds.
    void SetUp() override {
        ResetPlanes();
        ResetTextures();
        ResetLevelTables();
        ResetMapBrushes();
        num_entities = 0;
        area_count = 0;
        verbose = false;
        microvolume = 0.02f;
        min_bound = -16384;
        max_bound = 16384;
    }
};

// The separate class inherits the same setup, and its name makes GoogleTest run these tests ahead
// of the others.
class PortalsDeathTest : public PortalsTest {};

// ---- Portal links ---------------------------------------------------------------

TEST_F(PortalsTest, NewPortalsGoToTheFrontOfBothLists) {
    TreeNode* a = MakeLeafNode(0);
    TreeNode* b = MakeLeafNode(0);
    Portal* p1 = PortalWithWinding();
    Portal* p2 = PortalWithWinding();
    AddPortalToNode(p1, a, b);
    // The order of the nodes is swapped here: p2 gets b in nodes[0] and a in nodes[1]. The portal
    // still goes to the head of both lists.
    AddPortalToNode(p2, b, a);
    EXPECT_EQ(a->portals, p2);
    EXPECT_EQ(NextPortalOf(p2, a), p1);
    EXPECT_EQ(NextPortalOf(p1, a), nullptr);
    EXPECT_EQ(b->portals, p2);
    EXPECT_EQ(NextPortalOf(p2, b), p1);
    EXPECT_EQ(p1->nodes[0], a);
    EXPECT_EQ(p2->nodes[0], b);

    // Removing works on one side only. p1 was behind p2 in the list of a, so the link in p2 must
    // be mended, while p1 stays in the list of b.
    RemovePortalFromNode(p1, a);
    EXPECT_EQ(a->portals, p2);
    EXPECT_EQ(NextPortalOf(p2, a), nullptr);
    EXPECT_EQ(p1->nodes[0], nullptr);
    EXPECT_EQ(p1->nodes[1], b);
    // This time the portal is the head of its list, so the node's own pointer has to move on to
    // p1.
    RemovePortalFromNode(p2, b);
    EXPECT_EQ(b->portals, p1);
    EXPECT_EQ(p2->nodes[0], nullptr);
    EXPECT_EQ(p2->nodes[1], a);
    ReleasePortal(p1);
    ReleasePortal(p2);
}

// Each fault ends the program, so each case runs in a child process and is recognised by its exit
// code and message.
TEST_F(PortalsDeathTest, LinkFaultsStop) {
    struct Case {
        const char* name;
        void (*run)();
        const char* message;
    };
    const Case cases[] = {
        {"already included",
         [] {
             TreeNode* a = MakeLeafNode(0);
             TreeNode* b = MakeLeafNode(0);
             Portal* p = PortalWithWinding();
             AddPortalToNode(p, a, b);
             // p already has both nodes set. Adding it again would overwrite its links and break
             // the lists it is in.
             AddPortalToNode(p, b, a);
         },
         "AddPortalToNode: already included"},
        {"not in leaf",
         [] {
             TreeNode* a = MakeLeafNode(0);
             TreeNode* b = MakeLeafNode(0);
             Portal* p = PortalWithWinding();
             Portal* q = PortalWithWinding();
             AddPortalToNode(p, a, b);
             // q was not added to any node, so the walk along the list of a ends without meeting
             // it.
             RemovePortalFromNode(q, a);
         },
         "RemovePortalFromNode: portal not in leaf"},
        {"not bounding",
         [] {
             TreeNode* a = MakeLeafNode(0);
             TreeNode* b = MakeLeafNode(0);
             TreeNode* c = MakeLeafNode(0);
             Portal* p = PortalWithWinding();
             AddPortalToNode(p, a, b);
             c->portals = p;  // listed in c without bounding it
             RemovePortalFromNode(p, c);
         },
         "RemovePortalFromNode: portal not bounding leaf"},
        {"flood through a node",
         [] {
             ResetPlanes();
             TreeNode* a = MakeLeafNode(0);
             TreeNode* n = MakeSplitNode(LookupPlane(V(1, 0, 0), 0), MakeLeafNode(0), MakeLeafNode(0));
             Portal* p = PortalWithWinding();
             AddPortalToNode(p, a, n);
             // n is a split node, so its planenum is not -1. The flood looks at contents, which
             // only mean something on leaves.
             Portal_EntityFlood(p);
         },
         "Portal_EntityFlood: not a leaf"},
        {"mislinked",
         [] {
             ResetPlanes();
             TreeNode* n = MakeSplitNode(LookupPlane(V(1, 0, 0), 0), MakeLeafNode(0), MakeLeafNode(0));
             Portal* p = PortalWithWinding();
             AddPortalToNode(p, MakeLeafNode(0), MakeLeafNode(0));
             // n lists the portal, but the portal's two nodes are other leaves, so dividing n
             // cannot tell which side of the portal it is on.
             n->portals = p;
             DivideNodePortals(n);
         },
         "CutNodePortals_r: mislinked portal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Flushing first keeps output buffered earlier out of the matched text. The dup2 call then
        // sends the error printed on standard output to standard error, where the match is made.
        EXPECT_EXIT(
            {
                fflush(stdout);
                dup2(2, 1);
                c.run();
            },
            testing::ExitedWithCode(1), c.message);
    }
}

TEST_F(PortalsTest, EntityFloodStopsAtSolid) {
    struct Case {
        int front, back;
        bool open;
    };
    // Only the solid bit (1) on either side closes the portal. 9 is solid plus water and so is
    // closed, while water alone (8) and an area portal (0x8000) let the flood through.
    const Case cases[] = {{0, 0, true}, {8, 0, true}, {0x8000, 0, true}, {1, 0, false}, {0, 9, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.front << " | " << c.back);
        TreeNode* a = MakeLeafNode(c.front);
        TreeNode* b = MakeLeafNode(c.back);
        Portal* p = PortalWithWinding();
        AddPortalToNode(p, a, b);
        EXPECT_EQ(Portal_EntityFlood(p), c.open);
    }
}

// ---- Building portals -------------------------------------------------------------

TEST_F(PortalsTest, OutsidePortalsFaceIntoTheBoxInTheirOrder) {
    TreeNode* head = MakeLeafNode(0);
    BspTree* tree = MakeTree(head, V(0, 0, 0), V(16, 32, 48));
    // A value other than 0 is put in first, so the check below shows that the contents are really
    // cleared.
    tree->outside_node.contents = 5;
    MakeOutsidePortals(tree);

    EXPECT_EQ(tree->outside_node.planenum, -1);
    EXPECT_EQ(tree->outside_node.contents, 0);
    // Made as 0, 3, 1, 4, 2, 5 and each put in front: the list runs 5, 2, 4, 1, 3, 0.
    struct Expected {
        int axis;
        float sign, dist, area;
    };
    // The box is padded by 8 on each side, so x runs from -8 to 24. The normals point inwards: the
    // low face is +x at -8 and the high face is -x at -24. The x faces measure 32 + 16 by 48 + 16,
    // which is 48 * 64.
    const Expected order[6] = {
        {2, -1, -56, 32 * 48}, {2, 1, -8, 32 * 48}, {1, -1, -40, 32 * 64},
        {1, 1, -8, 32 * 64},   {0, -1, -24, 48 * 64}, {0, 1, -8, 48 * 64},
    };
    const Portal* p = head->portals;
    for (int i = 0; i < 6; i++, p = NextPortalOf(p, head)) {
        SCOPED_TRACE(i);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->nodes[0], head);
        EXPECT_EQ(p->nodes[1], &tree->outside_node);
        // These portals lie on no node's plane, and IsVisPortal depends on that to turn them away.
        EXPECT_EQ(p->onnode, nullptr);
        EXPECT_EQ(p->plane.normal[order[i].axis], order[i].sign);
        EXPECT_EQ(p->plane.dist, order[i].dist);
        EXPECT_EQ(p->plane.type, order[i].axis);
        ASSERT_NE(p->winding, nullptr);
        EXPECT_EQ(p->winding->numpoints, 4);
        EXPECT_FLOAT_EQ(MeasureWindingArea(p->winding), order[i].area);
    }
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(PortalCount(&tree->outside_node), 6);
}

TEST_F(PortalsTest, OneSplitGivesTwoLeavesWithSixPortalsEach) {
    TreeNode* front = MakeLeafNode(0);
    TreeNode* back = MakeLeafNode(0);
    TreeNode* head = MakeSplitNode(LookupPlane(V(1, 0, 0), 0), front, back);
    BspTree* tree = MakeTree(head, V(-16, -16, -16), V(16, 16, 16));
    BuildTreePortals(tree);

    EXPECT_EQ(head->portals, nullptr);
    EXPECT_EQ(PortalCount(front), 6);
    EXPECT_EQ(PortalCount(back), 6);
    // The split leaves the two x faces whole and cuts the other four in two: 2 + 8 = 10. Each leaf
    // gets one whole face, four half faces and the portal between them, which makes 6.
    EXPECT_EQ(PortalCount(&tree->outside_node), 10);
    // The leaves' bounds come from their portals: each half of the outside box.
    EXPECT_EQ(head->mins.x, -24);
    EXPECT_EQ(head->maxs.z, 24);
    EXPECT_EQ(front->mins.x, 0);
    EXPECT_EQ(front->maxs.x, 24);
    EXPECT_EQ(back->mins.x, -24);
    EXPECT_EQ(back->maxs.x, 0);
    EXPECT_EQ(back->mins.y, -24);
    // The one portal on the node lies between the two leaves, front first.
    int between = 0;
    for (const Portal* p = front->portals; p; p = NextPortalOf(p, front)) {
        if (p->onnode == head) {
            between++;
            EXPECT_EQ(p->nodes[0], front);
            EXPECT_EQ(p->nodes[1], back);
            // The box of 32 padded by 8 on both sides is 48 wide, and the dividing portal spans
            // all of it.
            EXPECT_FLOAT_EQ(MeasureWindingArea(p->winding), 48 * 48);
        }
    }
    EXPECT_EQ(between, 1);
    ExpectPortalsBoundLeaves(tree);
}

TEST_F(PortalsTest, NodeWithoutVolumeIsReported) {
    // Bounds turned inside out leave the outside portals empty.
    TreeNode* head = MakeLeafNode(0);
    // The padding of 8 is not enough to turn the bounds round again: the low side ends at 8 and
    // the high side at -8.
    BspTree* tree = MakeTree(head, V(16, 16, 16), V(-16, -16, -16));
    testing::internal::CaptureStdout();
    BuildTreePortals(tree);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("WARNING: node without a volume\n  Bounds: "), std::string::npos) << out;
}

TEST_F(PortalsTest, NodeBeyondTheMapBoundsIsReported) {
    min_bound = -16;
    max_bound = 16;
    TreeNode* head = MakeLeafNode(0);
    // Padding gives x from -72 to 16 and y and z from -16 to 16. Only -72 lies beyond the limits
    // set above, and the exact match requires a single warning.
    BspTree* tree = MakeTree(head, V(-64, -8, -8), V(8, 8, 8));
    testing::internal::CaptureStdout();
    BuildTreePortals(tree);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "WARNING: node with unbounded volume\n  Bounds: -72 -16 -16 -> 16 16 16\n");
}

// ---- Flood fill on real maps ---------------------------------------------------------

TEST_F(PortalsTest, SealedRoomFloodsAndFillsEveryOutsideLeaf) {
    LoadMap(WorldText(RoomText(kRoomLo, kRoomHi)) + PointEntity("light", "16 16 16"));
    BspTree* tree = BuildWorldTree();
    ExpectPortalsBoundLeaves(tree);
    ExpectInteriorNodesHaveNoPortals(tree->headnode);

    ASSERT_TRUE(FloodEntities(tree));
    EXPECT_EQ(tree->outside_node.occupied, 0);
    TreeNode* start = LeafOfPoint(tree->headnode, V(16, 16, 17));
    // The leaf that holds the entity is numbered 1 and leaves further along the flood get higher
    // numbers. 0 means the flood did not reach the leaf, as with the outside node above.
    EXPECT_EQ(start->occupied, 1);
    EXPECT_EQ(start->occupant, &entities[1]);

    verbose = true;
    testing::internal::CaptureStdout();
    // The fill goes by the occupied marks, so it must follow FloodEntities. It turns the unreached
    // leaves solid, including the empty space around the room.
    FillOutside(tree->headnode);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("leafs filled\n"), std::string::npos);

    int inside = 0, filled_outside = 0;
    for (TreeNode* leaf : Leaves(tree)) {
        // The room's faces are planes of the tree, so each leaf is wholly inside the room or
        // wholly out of it.
        if (InsideBox(leaf, kRoomLo, kRoomHi)) {
            EXPECT_GE(leaf->occupied, 1);
            EXPECT_EQ(leaf->contents, 0);
            inside++;
        } else {
            EXPECT_EQ(leaf->occupied, 0);
            EXPECT_EQ(leaf->contents, CONTENTS_SOLID);
            filled_outside++;
        }
    }
    EXPECT_GE(inside, 1);
    // The six walls were solid to begin with, so more than 6 leaves are needed to show that the
    // space around them is counted too.
    EXPECT_GT(filled_outside, 6);
    char line[64];
    // The count gathered here must agree with the one FillOutside printed, padded to the same five
    // places.
    std::snprintf(line, sizeof(line), "%5i inside leafs\n", inside);
    EXPECT_NE(out.find(line), std::string::npos) << out;
    ReleaseTree(tree);
}

TEST_F(PortalsTest, RoomWithAWallMissingLeaks) {
    // Skipping wall 3 opens the +x side, so the flood can run from the light to the outside node.
    LoadMap(WorldText(RoomText(kRoomLo, kRoomHi, 3)) + PointEntity("light", "16 16 16"));
    BspTree* tree = BuildWorldTree();
    ExpectPortalsBoundLeaves(tree);
    verbose = true;
    testing::internal::CaptureStdout();
    bool sealed = FloodEntities(tree);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(sealed);
    // The light's own leaf is 1, so the outside node, reached later through portals, must have a
    // higher number.
    EXPECT_GT(tree->outside_node.occupied, 1);
    EXPECT_EQ(out, "--- FloodEntities ---\nentity reached from outside -- no filling\n");
    ReleaseTree(tree);
}

TEST_F(PortalsTest, EntitiesOnlyInSolidOrWithoutOriginAreALeak) {
    // The light sits in the floor; the other two have origins within 0.001 of
    // zero and so count as having none, although the point lies in the room.
    LoadMap(WorldText(RoomText(kRoomLo, kRoomHi)) + PointEntity("light", "0 0 -72") +
            PointEntity("info_null", "0 0 0") + PointEntity("info_null", "0.0001 -0.0001 0"));
    BspTree* tree = BuildWorldTree();
    verbose = true;
    testing::internal::CaptureStdout();
    bool sealed = FloodEntities(tree);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(sealed);
    EXPECT_EQ(out, "--- FloodEntities ---\nno entities in open -- no filling\n");
    // No entity gave the flood a starting leaf, so no leaf may carry a mark.
    for (TreeNode* leaf : Leaves(tree))
        EXPECT_EQ(leaf->occupied, 0);
    ReleaseTree(tree);
}

TEST_F(PortalsTest, PlayerStartInAWallTakesTheFirstOpenTry) {
    // A wall from x = 0 to 16 parts the room in two; the start stands 8 units
    // inside it. x - 16 is tried before x + 16, so the -x room is flooded.
    std::string brushes = RoomText(kRoomLo, kRoomHi) + BoxText(V(0, -64, -64), V(16, 64, 64));
    LoadMap(WorldText(brushes) + PointEntity("info_player_start", "8 0 0"));
    BspTree* tree = BuildWorldTree();
    ASSERT_TRUE(FloodEntities(tree));
    // The first try lowers both x and y by 16: (8 - 16, 0 - 16) is (-8, -16), which is open. The
    // point asked for is one unit above the origin's height.
    TreeNode* start = LeafOfPoint(tree->headnode, V(-8, -16, 1));
    EXPECT_EQ(start->occupied, 1);
    EXPECT_EQ(start->occupant, &entities[1]);
    // The dividing wall is solid from side to side, so the +x room stays unmarked although it
    // holds open space.
    EXPECT_EQ(LeafOfPoint(tree->headnode, V(40, 0, 0))->occupied, 0);
    ReleaseTree(tree);
}

TEST_F(PortalsTest, PlayerStartTriesYInsideX) {
    // (-16, -16) lands in a block; (-16, 0) is tried next and lies in the -x
    // room. Were y the outer loop, (+16, -16) in the +x room would come first.
    std::string brushes = RoomText(kRoomLo, kRoomHi) + BoxText(V(0, -64, -64), V(16, 64, 64)) +
                          BoxText(V(-32, -32, -64), V(0, 0, 64));
    LoadMap(WorldText(brushes) + PointEntity("info_player_start", "8 8 0"));
    BspTree* tree = BuildWorldTree();
    ASSERT_TRUE(FloodEntities(tree));
    // The origin is (8, 8). The try at (-8, -8) falls in the extra block, and the next one, at
    // (-8, 8), is just past the block's y face at 0.
    TreeNode* start = LeafOfPoint(tree->headnode, V(-8, 8, 1));
    EXPECT_EQ(start->occupied, 1);
    EXPECT_EQ(start->occupant, &entities[1]);
    EXPECT_EQ(LeafOfPoint(tree->headnode, V(24, -8, 1))->occupied, 0);
    ReleaseTree(tree);
}

TEST_F(PortalsTest, OtherEntitiesTryOnlyTheirOrigin) {
    std::string brushes = RoomText(kRoomLo, kRoomHi) + BoxText(V(0, -64, -64), V(16, 64, 64));
    LoadMap(WorldText(brushes) + PointEntity("info_player_deathmatch", "8 0 0"));
    BspTree* tree = BuildWorldTree();
    // The same spot works for info_player_start. Without the shifted tries the entity is only in
    // solid, which counts as a leak.
    EXPECT_FALSE(FloodEntities(tree));
    ReleaseTree(tree);
}

TEST_F(PortalsTest, RandomBoxesInASealedRoomKeepThePortalsSound) {
    // Boxes stay clear of the light at the centre and inside the room, so the
    // room stays sealed whatever the seed.
    for (int seed = 0; seed < 8; seed++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        // Each seed loads a new map into the same global tables, so the previous round's planes,
        // brushes and entities must be cleared first.
        SetUp();
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> corner(-64, 48);
        std::uniform_int_distribution<int> size(4, 40);
        std::string brushes = RoomText(kRoomLo, kRoomHi);
        for (int i = 0; i < 5; i++) {
            Vector lo = V(corner(rng), corner(rng), corner(rng));
            // Clamping to 64 keeps a box from reaching into or past the wall: a corner at 48 with
            // size 40 would end at 88. The lowest corner is -64, so the other walls need no clamp.
            Vector hi = V(std::min(lo.x + size(rng), 64.0f), std::min(lo.y + size(rng), 64.0f),
                          std::min(lo.z + size(rng), 64.0f));
            // A box is dropped if it comes within 8 units of the centre on all three axes. Boxes
            // may overlap one another, which gives the chopping more to do.
            bool covers_light = lo.x < 8 && hi.x > -8 && lo.y < 8 && hi.y > -8 && lo.z < 8 && hi.z > -8;
            if (!covers_light)
                brushes += BoxText(lo, hi);
        }
        LoadMap(WorldText(brushes) + PointEntity("light", "0 0 -1"));
        BspTree* tree = BuildWorldTree();
        ExpectPortalsBoundLeaves(tree);
        ExpectInteriorNodesHaveNoPortals(tree->headnode);
        ASSERT_TRUE(FloodEntities(tree));
        FillOutside(tree->headnode);
        for (TreeNode* leaf : Leaves(tree)) {
            // Leaves inside the room are not checked, because they may be air, one of the boxes,
            // or a pocket that the boxes have cut off and the fill made solid.
            if (!InsideBox(leaf, kRoomLo, kRoomHi)) {
                EXPECT_EQ(leaf->contents, CONTENTS_SOLID);
            }
        }
        ReleaseTree(tree);
    }
}

// ---- Areas ---------------------------------------------------------------------------

std::string AreaPortalEntity(const Vector& mins, const Vector& maxs) {
    return "{\n\"classname\" \"func_areaportal\"\n" + BoxText(mins, maxs) + "}\n";
}

TEST_F(PortalsTest, AreaPortalJoinsTwoAreasListedFromBothSides) {
    LoadMap(WorldText(RoomText(kRoomLo, kRoomHi)) + AreaPortalEntity(V(0, -64, -64), V(16, 64, 64)) +
            PointEntity("light", "-32 0 0"));
    // Area portals are numbered from 1, so 0 can mean that an entity is not one.
    ASSERT_EQ(entities[1].areaportal_number, 1);
    // The tree is built from the world's brush range only. The portal leaves found below therefore
    // show that this entity's brush is counted among the world's.
    BspTree* tree = BuildWorldTree();
    ASSERT_TRUE(FloodEntities(tree));
    // Filling comes before the areas are flooded, so the space around the room is solid by then
    // and gets no area of its own.
    FillOutside(tree->headnode);
    ExpectPortalsBoundLeaves(tree);
    FloodAreas(tree);

    EXPECT_EQ(area_count, 2);
    EXPECT_EQ(entities[1].touched_areas[0], 1);
    EXPECT_EQ(entities[1].touched_areas[1], 2);
    // Areas go in leaf order; each room is one area and the portal leaf takes
    // the first area that reached it.
    int room_a = LeafOfPoint(tree->headnode, V(-32, 0, 0))->area;
    int room_b = LeafOfPoint(tree->headnode, V(40, 0, 0))->area;
    // Which room comes first depends on the order of the leaves, so the test accepts 1 and 2
    // either way round: their sum is 3 and they differ.
    EXPECT_EQ(room_a + room_b, 3);
    EXPECT_NE(room_a, room_b);
    int portal_leaves = 0, room_leaves = 0;
    for (TreeNode* leaf : Leaves(tree)) {
        if (leaf->contents == CONTENTS_AREAPORTAL) {
            // Both rooms touch the portal, but a leaf has a single area number, so it keeps that
            // of area 1, which was flooded first.
            EXPECT_EQ(leaf->area, 1);
            portal_leaves++;
        } else if (InsideBox(leaf, kRoomLo, V(0, 64, 64))) {
            EXPECT_EQ(leaf->area, room_a);
            room_leaves++;
        } else if (InsideBox(leaf, V(16, -64, -64), kRoomHi)) {
            EXPECT_EQ(leaf->area, room_b);
            room_leaves++;
        } else {
            // What is left is the walls and the filled outside, which belong to no area.
            EXPECT_EQ(leaf->area, 0);
        }
    }
    EXPECT_GE(portal_leaves, 1);
    EXPECT_GE(room_leaves, 2);

    BuildAreaLumps();
    // Record 0 is empty in both tables. The two areas make 3 area records, and the one portal,
    // listed once for each side, makes 3 area portal records.
    EXPECT_EQ(num_level_areas, 3);
    EXPECT_EQ(num_level_areaportals, 3);
    EXPECT_EQ(level_areas[0].numareaportals, 0);
    EXPECT_EQ(level_areas[1].numareaportals, 1);
    // An area's portals are a run in the shared table: area 1 has record 1 and area 2 has record
    // 2, each naming the other as otherarea.
    EXPECT_EQ(level_areas[1].firstareaportal, 1);
    EXPECT_EQ(level_areas[2].numareaportals, 1);
    EXPECT_EQ(level_areas[2].firstareaportal, 2);
    EXPECT_EQ(level_areaportals[1].portalnum, 1);
    EXPECT_EQ(level_areaportals[1].otherarea, 2);
    EXPECT_EQ(level_areaportals[2].portalnum, 1);
    EXPECT_EQ(level_areaportals[2].otherarea, 1);
    ReleaseTree(tree);
}

TEST_F(PortalsTest, AreaPortalWithOneAreaAroundItWarns) {
    // The portal is a column 16 units square in the middle of the room. Air passes round it, so it
    // meets the same area on all sides and the second slot of touched_areas stays 0.
    LoadMap(WorldText(RoomText(kRoomLo, kRoomHi)) + AreaPortalEntity(V(-8, -8, -64), V(8, 8, 64)) +
            PointEntity("light", "-32 0 0"));
    BspTree* tree = BuildWorldTree();
    ASSERT_TRUE(FloodEntities(tree));
    FillOutside(tree->headnode);
    testing::internal::CaptureStdout();
    FloodAreas(tree);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("WARNING: areaportal entity 1 doesn't touch two areas\n  Node Bounds: "), std::string::npos)
        << out;
    EXPECT_EQ(area_count, 1);
    EXPECT_EQ(entities[1].touched_areas[0], 1);
    EXPECT_EQ(entities[1].touched_areas[1], 0);
    int portal_leaves = 0;
    for (TreeNode* leaf : Leaves(tree)) {
        if (leaf->contents == CONTENTS_AREAPORTAL) {
            EXPECT_EQ(leaf->area, 1);
            portal_leaves++;
        }
    }
    EXPECT_GE(portal_leaves, 1);
    ReleaseTree(tree);
}

TEST_F(PortalsTest, AreaPortalTouchingThreeAreasWarns) {
    // The portal slab parts the room at x = -8..8; a solid wall parts the +x
    // side again at y = -8..8, so three areas meet the one portal.
    std::string brushes = RoomText(kRoomLo, kRoomHi) + BoxText(V(8, -8, -64), V(64, 8, 64));
    LoadMap(WorldText(brushes) + AreaPortalEntity(V(-8, -64, -64), V(8, 64, 64)) + PointEntity("light", "-32 0 0"));
    BspTree* tree = BuildWorldTree();
    ASSERT_TRUE(FloodEntities(tree));
    FillOutside(tree->headnode);
    testing::internal::CaptureStdout();
    FloodAreas(tree);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("WARNING: areaportal entity 1 touches > 2 areas\n  Node Bounds: "), std::string::npos)
        << out;
    // The areas are the -x part and the two +x parts. All three are still counted even though the
    // entity has room to record only two.
    EXPECT_EQ(area_count, 3);
    EXPECT_EQ(out.find("doesn't touch two areas"), std::string::npos);
    ReleaseTree(tree);
}

TEST_F(PortalsTest, AreaLumpsStartWithEmptyRecordZero) {
    area_count = 0;
    BuildAreaLumps();
    EXPECT_EQ(num_level_areas, 1);
    EXPECT_EQ(num_level_areaportals, 1);
    EXPECT_EQ(level_areas[0].numareaportals, 0);
    EXPECT_EQ(level_areaportals[0].portalnum, 0);
}

TEST_F(PortalsTest, MostAreasFitTheLump) {
    // With record 0 this fills the table to its last entry, so it must pass where one area more
    // must stop.
    area_count = MAX_MAP_AREAS - 1;
    BuildAreaLumps();
    EXPECT_EQ(num_level_areas, MAX_MAP_AREAS);
    // There are no area portal entities, so each run is empty and starts just behind record 0.
    EXPECT_EQ(level_areas[MAX_MAP_AREAS - 1].firstareaportal, 1);
}

TEST_F(PortalsDeathTest, TooManyAreasStop) {
    // Area 0 is never used, so 256 areas would need 257 records.
    for (int count : {MAX_MAP_AREAS, MAX_MAP_AREAS + 1}) {
        SCOPED_TRACE(count);
        area_count = count;
        EXPECT_EXIT(
            {
                fflush(stdout);
                dup2(2, 1);
                BuildAreaLumps();
            },
            testing::ExitedWithCode(1), "MAX_MAP_AREAS");
    }
}

TEST_F(PortalsDeathTest, FullAreaPortalTableStops) {
    // Each entity is listed from both of its areas: 600 of them need 1200 records.
    num_entities = 601;
    for (int i = 1; i <= 600; i++) {
        entities[i] = Entity{};
        entities[i].areaportal_number = i;
        entities[i].touched_areas[0] = 1;
        entities[i].touched_areas[1] = 2;
    }
    // Both area numbers used above must be within the count, or the lump would not list the
    // entities from both sides.
    area_count = 2;
    EXPECT_EXIT(
        {
            fflush(stdout);
            dup2(2, 1);
            BuildAreaLumps();
        },
        testing::ExitedWithCode(1), "MAX_MAP_AREAPORTALS");
}

// ---- Visible sides -------------------------------------------------------------------

// The side of map brush b whose plane has the given axis normal and distance.
const BrushSide* SideOnPlane(int b, const Vector& normal, float dist) {
    // The plane's values are compared, not its number, so callers need not know the order in which
    // planes were stored. Only the first match is returned, and null means that no side lies
    // there.
    const MapBrush& mb = map_brushes[b];
    for (int i = 0; i < mb.numsides; i++) {
        const MapPlane& plane = map_planes[mb.sides[i].planenum];
        if (VectorEqual(plane.normal, normal) && plane.dist == dist)
            return &mb.sides[i];
    }
    return nullptr;
}

TEST_F(PortalsTest, SidesFacingOpenSpaceAreVisible) {
    // Room brushes 0 floor, 1 ceiling, ...; brush 6 is water on the floor.
    std::string brushes = RoomText(kRoomLo, kRoomHi) + BoxText(V(-32, -32, -64), V(32, 32, -32), "8 0 0");
    LoadMap(WorldText(brushes) + PointEntity("light", "0 0 32"));
    ASSERT_EQ(map_brushes[6].contents, 8);
    BspTree* tree = BuildWorldTree();
    ASSERT_TRUE(FloodEntities(tree));
    FillOutside(tree->headnode);
    // All the floor's sides start out marked, so the underside can come out hidden only if
    // MarkVisibleSides clears old marks before it sets new ones.
    for (int i = 0; i < map_brushes[0].numsides; i++)
        map_brushes[0].sides[i].visible = true;
    MarkVisibleSides(tree, 0, nummapbrushes);

    struct Case {
        const char* name;
        int brush;
        Vector normal;
        float dist;
        bool visible;
    };
    // For a side facing down, the distance is the height with its sign turned: the floor's
    // underside at z = -80 is normal -z at 80, and the ceiling's at z = 64 is -z at -64.
    const Case cases[] = {
        {"water top", 6, V(0, 0, 1), -32, true},
        {"water side", 6, V(1, 0, 0), 32, true},
        {"water bottom on the floor", 6, V(0, 0, -1), 64, false},
        {"floor top", 0, V(0, 0, 1), -64, true},
        {"floor underside outside", 0, V(0, 0, -1), 80, false},
        {"ceiling underside", 1, V(0, 0, -1), -64, true},
        {"ceiling top outside", 1, V(0, 0, 1), 80, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BrushSide* side = SideOnPlane(c.brush, c.normal, c.dist);
        ASSERT_NE(side, nullptr);
        EXPECT_EQ(side->visible, c.visible);
    }
    ReleaseTree(tree);
}

// A side is sought for the contents that differ across the portal. With water on both sides
// nothing differs, so no search is made and sidefound stays false.
TEST_F(PortalsTest, PortalBetweenEqualContentsFindsNoSide) {
    TreeNode* head = MakeSplitNode(LookupPlane(V(1, 0, 0), 0), MakeLeafNode(8), MakeLeafNode(8));
    Portal* p = PortalWithWinding();
    p->onnode = head;
    AddPortalToNode(p, head->children[0], head->children[1]);
    ChoosePortalSide(p);
    EXPECT_FALSE(p->sidefound);
    EXPECT_EQ(p->side, nullptr);
}

TEST_F(PortalsTest, PortalSideFallsBackToTheClosestDirection) {
    // A water brush in the back leaf whose sides miss the node plane x = 0:
    // the +x side points the same way and wins; none found prints a warning.
    int water = 0;
    {
        // The brush is put together by hand from the shared tables. It gets index 0, as water
        // expects, because the setup has emptied them.
        MapBrush& mb = map_brushes[nummapbrushes++];
        mb = MapBrush{};
        mb.contents = 8;
        mb.sides = &map_brush_sides[num_map_brush_sides];
        mb.numsides = 3;
        // All three sides use distance -8, so the two x sides lie at x = -8 and x = 8 and neither
        // is on the node's plane. The y side is at right angles to it.
        const Vector normals[3] = {V(0, 1, 0), V(1, 0, 0), V(-1, 0, 0)};
        for (int i = 0; i < 3; i++) {
            BrushSide& s = map_brush_sides[num_map_brush_sides++];
            s = BrushSide{};
            s.planenum = LookupPlane(normals[i], -8);
        }
    }
    TreeNode* back = MakeLeafNode(8);
    back->brushlist = NewBspBrush(0);
    // The leaf's brush list and this link lead from the portal's leaf to the map brush whose sides
    // are searched.
    back->brushlist->map_brush = &map_brushes[water];
    TreeNode* head = MakeSplitNode(LookupPlane(V(1, 0, 0), 0), MakeLeafNode(0), back);
    Portal* p = PortalWithWinding();
    p->onnode = head;
    AddPortalToNode(p, head->children[0], back);
    ChoosePortalSide(p);
    EXPECT_TRUE(p->sidefound);
    EXPECT_EQ(p->side, &map_brushes[water].sides[1]);

    // A side facing the other way counts through its pair's first plane.
    map_brushes[water].sides[1].bevel = true;
    // The earlier call set this, so it is cleared to make the next checks depend on the new
    // search.
    p->sidefound = false;
    ChoosePortalSide(p);
    EXPECT_EQ(p->side, &map_brushes[water].sides[2]);

    // Bevels and sides without texinfo are never shown.
    map_brushes[water].sides[2].texinfo = -1;
    p->sidefound = false;
    verbose = true;
    testing::internal::CaptureStdout();
    ChoosePortalSide(p);
    std::string out = testing::internal::GetCapturedStdout();
    // sidefound says that the search was made, not that it succeeded; a null side is what shows
    // the failure. The y side is still usable but is at right angles to the node's plane, so it
    // does not count as close.
    EXPECT_TRUE(p->sidefound);
    EXPECT_EQ(p->side, nullptr);
    EXPECT_EQ(out, "WARNING: side not found for portal\n");
}

// ---- Predicates ------------------------------------------------------------------------

TEST_F(PortalsTest, FirstVisibleContentsIsTheLowestVisibleBit) {
    // 6 is 2 and 4 together, and the lower bit wins. The area portal bit, 2048 and 0x8000000 are
    // outside the visible range, so alone or beside another bit they add nothing.
    const int cases[][2] = {{0, 0}, {1, 1}, {6, 2}, {8 | 0x8000, 8}, {1024, 1024}, {2048, 0}, {0x8000000, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        EXPECT_EQ(FirstVisibleContents(c[0]), c[1]);
    }
}

TEST_F(PortalsTest, SubtreeIsSolidOnlyWhenBothHalvesAre) {
    int plane = LookupPlane(V(1, 0, 0), 0);
    EXPECT_EQ(SubtreeContents(MakeSplitNode(plane, MakeLeafNode(1), MakeLeafNode(1 | 8))), 9);
    // The contents of both halves are merged, 1 | 8 = 9, and then the solid bit is dropped because
    // one half is not solid. Keeping it would make a partly open subtree look closed.
    EXPECT_EQ(SubtreeContents(MakeSplitNode(plane, MakeLeafNode(1), MakeLeafNode(8))), 8);
    EXPECT_EQ(SubtreeContents(MakeSplitNode(plane, MakeLeafNode(1), MakeLeafNode(0))), 0);
    EXPECT_EQ(SubtreeContents(MakeLeafNode(0x8000)), 0x8000);
}

TEST_F(PortalsTest, VisPortalsSeparateWhatSightCrosses) {
    struct Case {
        const char* name;
        int front, back;
        bool vis;
    };
    // Translucent (0x10000000) and detail (0x8000000) contents do not block sight, even combined
    // with solid. Otherwise what counts is the visible contents that differ: water against water
    // has none, water against slime does.
    const Case cases[] = {
        {"empty to empty", 0, 0, true},
        {"empty to areaportal", 0, 0x8000, true},
        {"empty to solid", 0, 1, false},
        {"empty to water", 0, 8, false},
        {"water to water", 8, 8, true},
        {"empty to translucent water", 0, 8 | 0x10000000, true},
        {"empty to detail water", 0, 8 | 0x8000000, true},
        {"translucent solid", 0, 1 | 0x10000000, true},
        {"water to slime", 8, 16, false},
    };
    int plane = LookupPlane(V(1, 0, 0), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TreeNode* head = MakeSplitNode(plane, MakeLeafNode(c.front), MakeLeafNode(c.back));
        Portal* p = PortalWithWinding();
        p->onnode = head;
        AddPortalToNode(p, head->children[0], head->children[1]);
        EXPECT_EQ(IsVisPortal(p), c.vis);
        // Without a node the portal is one on the outside of the tree, and it is refused even
        // where the contents would let sight through.
        p->onnode = nullptr;
        EXPECT_FALSE(IsVisPortal(p));
    }
}

}  // namespace
