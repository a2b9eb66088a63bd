/*
 * Turns every entity that has brushes into a BSP model and writes the finished level file.
 * CompileAllModels selects the entity, and current_entity, brush_start and brush_end carry that
 * choice to the steps below it. The world is built block by block: CompileBlock leaves one tree
 * per block in block_nodes, and JoinBlockTrees ties them together under nodes on the block
 * borders. Other models get a single tree over the full map range. In both cases portals come
 * before side visibility, faces follow, and the tree is released only after it has been written.
 */
#include "compiler/compile.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "common/threads.h"
#include "compiler/brushbsp.h"
#include "compiler/csg.h"
#include "compiler/driver.h"
#include "compiler/emit.h"
#include "compiler/faces.h"
#include "compiler/mapfile.h"
#include "compiler/planes.h"
#include "compiler/portals.h"
#include "compiler/settings.h"
#include "compiler/sidefiles.h"

int current_entity;
int brush_start, brush_end;
TreeNode* block_nodes[10][10];

namespace {

int models_finished;

TreeNode* NewLeafNode(int contents) {
    TreeNode* node = NewTreeNode();
    node->planenum = -1;
    node->contents = contents;
    return node;
}

// Only columns and rows -5 to 4 have a slot; the fitted rectangle with its
// ring of empty blocks never leaves them.
TreeNode*& BlockSlot(int x, int y) {
    // The offset of 5 maps -5 to index 0 and 4 to index 9.
    if (x < -5 || x > 4 || y < -5 || y > 4)
        FatalError("block %i,%i is outside the block table", x, y);
    return block_nodes[x + 5][y + 5];
}

// Must run before any brush list is made for the entity. brush_end is one past the last brush.
void RangeOfEntity(int entity_number) {
    const Entity& e = entities[entity_number];
    brush_start = e.first_brush;
    brush_end = e.first_brush + e.num_brushes;
}

int BlockJobCount() { return (block_xh - block_xl + 1) * (block_yh - block_yl + 1); }

}  // namespace

void FitBlocksToWorld() {
    const double bs = block_size;
    // The limits only ever shrink. With blocks of 1024 and a world from -1500 to 1500, the high
    // limit becomes 1 and the low one -2; floor is needed because a plain cast would turn -1.46
    // into -1 and lose the part below -1024.
    if (map_maxs.x < bs * block_xh)
        block_xh = (int)std::floor(map_maxs.x / bs);
    if (map_mins.x > bs * (block_xl + 1))
        block_xl = (int)std::floor(map_mins.x / bs);
    if (map_maxs.y < bs * block_yh)
        block_yh = (int)std::floor(map_maxs.y / bs);
    if (map_mins.y > bs * (block_yl + 1))
        block_yl = (int)std::floor(map_mins.y / bs);
    // Held to -4..3 so that the ring CompileWorld adds around the rectangle still fits the table.
    if (block_xl < -4)
        block_xl = -4;
    if (block_yl < -4)
        block_yl = -4;
    if (block_xh > 3)
        block_xh = 3;
    if (block_yh > 3)
        block_yh = 3;
    // -block can name a corner beyond the world; there is then nothing to build.
    if (block_xh < block_xl || block_yh < block_yl)
        FatalError("blocks %i,%i to %i,%i hold no part of the world", block_xl, block_yl, block_xh,
                   block_yh);
}

void CompileBlock(int job) {
    const int columns = block_xh - block_xl + 1;
    // Jobs run along X first: with 3 columns, job 4 is the second column of the second row.
    const int x = block_xl + job % columns;
    const int y = block_yl + job / columns;
    VerbosePrint("############### block %2i,%2i ###############\n", x, y);

    const float bs = (float)block_size;
    Vector mins = {x * bs, y * bs, (float)min_bound};
    Vector maxs = {(x + 1) * bs, (y + 1) * bs, (float)max_bound};

    BspBrush* list = BrushListForBounds(brush_start, brush_end, mins, maxs);
    if (!list) {
        // A leaf is stored even without brushes, because JoinBlockTrees reads an empty slot as a
        // block of the outer ring and gives it contents 0.
        BlockSlot(x, y) = NewLeafNode(CONTENTS_SOLID);
        return;
    }
    if (!nocsg)
        list = ChopBrushes(list);
    BspTree* tree = BrushBSP(list, mins, maxs);
    BlockSlot(x, y) = tree->headnode;
    // Frees the record alone; the nodes live on through the slot.
    FreeBspTree(tree);
}

TreeNode* JoinBlockTrees(int xl, int yl, int xh, int yh) {
    if (xl == xh && yl == yh) {
        TreeNode* node = BlockSlot(xl, yl);
        return node ? node : NewLeafNode(0);
    }
    TreeNode* node = NewTreeNode();
    const float bs = (float)block_size;
    if (xh - xl > yh - yl) {
        // Halving the difference rounds towards xl even for negative blocks. For -3 and -2 it
        // gives -3, one block on each side, whereas (xl + xh) / 2 would give -2 and leave the
        // front half empty. The plane lies on the far border of block m.
        const int m = xl + (xh - xl) / 2;
        node->planenum = LookupPlane(Vector{1, 0, 0}, (m + 1) * bs);
        node->children[0] = JoinBlockTrees(m + 1, yl, xh, yh);
        node->children[1] = JoinBlockTrees(xl, yl, m, yh);
    } else {
        const int m = yl + (yh - yl) / 2;
        node->planenum = LookupPlane(Vector{0, 1, 0}, (m + 1) * bs);
        node->children[0] = JoinBlockTrees(xl, m + 1, xh, yh);
        node->children[1] = JoinBlockTrees(xl, yl, xh, m);
    }
    node->children[0]->parent = node;
    node->children[1]->parent = node;
    return node;
}

void CompileWorld() {
    RangeOfEntity(0);
    FitBlocksToWorld();

    const float bs = (float)block_size;
    BspTree* tree = nullptr;
    bool leaked = false;
    // The first pass finds the visible sides, and the second rebuilds the trees from brushes that
    // carry those marks. A leak or noopt settles for the first tree.
    for (int pass = 0; pass < 2; pass++) {
        VerbosePrint("--------------------------------------------\n");
        // The old nodes went with the released tree, and the ring slots have to be null for the
        // join.
        for (auto& column : block_nodes)
            for (TreeNode*& slot : column)
                slot = nullptr;
        RunJobs(BlockJobCount(), !verbose, CompileBlock);
        VerbosePrint("--------------------------------------------\n");

        tree = NewBspTree();
        // One block wider on each side than what was compiled, so the world is surrounded by empty
        // leaves. The tree's bounds below leave the ring out.
        tree->headnode = JoinBlockTrees(block_xl - 1, block_yl - 1, block_xh + 1, block_yh + 1);
        tree->mins = Vector{block_xl * bs, block_yl * bs, map_mins.z - 8};
        tree->maxs = Vector{(block_xh + 1) * bs, (block_yh + 1) * bs, map_maxs.z + 8};

        BuildTreePortals(tree);
        if (FloodEntities(tree)) {
            FillOutside(tree->headnode);
        } else {
            std::printf("**** leaked ****\n");
            LeakFile(tree);
            leaked = true;
            if (leaktest) {
                std::printf("--- MAP LEAKED ---\n");
                std::fflush(stdout);
                std::exit(0);
            }
        }
        MarkVisibleSides(tree, brush_start, brush_end);
        if (noopt || leaked || pass == 1)
            break;
        // Reached only when another pass follows; the tree of the last pass is kept for the steps
        // after the loop.
        ReleaseTree(tree);
    }

    FloodAreas(tree);
    if (glview)
        WriteGlviewFile(tree, source_name);
    MakeFaces(tree->headnode);
    FixTJunctions(tree->headnode);
    if (!noprune)
        PruneNodes(tree->headnode);
    WriteBSP(tree->headnode);
    if (!leaked)
        WritePortalFile(tree);
    ReleaseTree(tree);
}

// Unlike the world, a submodel is neither flooded nor filled from outside and writes no portal
// file. Its portals are still needed by MarkVisibleSides.
void CompileSubmodel() {
    Vector mins = {(float)min_bound, (float)min_bound, (float)min_bound};
    Vector maxs = {(float)max_bound, (float)max_bound, (float)max_bound};
    RangeOfEntity(current_entity);

    BspBrush* list = BrushListForBounds(brush_start, brush_end, mins, maxs);
    if (!nocsg)
        list = ChopBrushes(list);
    BspTree* tree = BrushBSP(list, mins, maxs);
    BuildTreePortals(tree);
    MarkVisibleSides(tree, brush_start, brush_end);
    MakeFaces(tree->headnode);
    FixTJunctions(tree->headnode);
    WriteBSP(tree->headnode);
    ReleaseTree(tree);
}

void CompileAllModels() {
    // Model 0 is the world and brush entities are numbered "*1" upwards: without
    // world brushes the first brush entity would take model 0, its "model" key
    // would name a model that does not exist, and the level would have no world.
    if (num_entities == 0 || entities[0].num_brushes == 0)
        FatalError("%s: the world entity has no brushes, so there is no level to build",
                   map_path[0] ? map_path : "the map");
    StartLevelOutput();
    models_finished = 0;
    for (current_entity = 0; current_entity < num_entities; current_entity++) {
        if (entities[current_entity].num_brushes == 0)
            continue;
        VerbosePrint("############### model %i ###############\n", models_finished);
        StartModel();
        if (current_entity == 0)
            CompileWorld();
        else
            CompileSubmodel();
        FinishModel();
        models_finished++;
        // Ends the detailed output after the first model, which is the world.
        if (!verboseentities)
            verbose = false;
    }

    EmitBrushLumps();
    // Done after the last model, since planes are still looked up while trees are being joined.
    FillPlaneLump();
    EntitiesToText();
    char name[1100];
    std::snprintf(name, sizeof(name), "%s.bsp", source_name);
    std::printf("Writing %s\n", name);
    SaveBSPFile(name);
}
