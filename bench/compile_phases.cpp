/*
 * Compiles one map in process and adds the wall time of each step to the matching sum in
 * CompilePhaseTimes. TimedCompile loads the map, then walks the entities in order: entity 0 goes
 * to TimedWorld, which builds its tree from a grid of TimedBlock jobs, and later entities with
 * brushes go to TimedSubmodel. Once every model is written, the lumps they share are filled and
 * the level is saved. The steps hand their work on through the compiler's globals and the sums
 * through the timing pointer, so only one compile can run at a time.
 */
#include "bench/compile_phases.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "common/pak.h"
#include "common/threads.h"
#include "compiler/brushbsp.h"
#include "compiler/brushes.h"
#include "compiler/compile.h"
#include "compiler/csg.h"
#include "compiler/driver.h"
#include "compiler/emit.h"
#include "compiler/faces.h"
#include "compiler/mapfile.h"
#include "compiler/planes.h"
#include "compiler/portals.h"
#include "compiler/settings.h"
#include "compiler/sidefiles.h"

namespace {

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Adds the time since it was made to one phase when it goes out of scope.
struct PhaseClock {
    double& sum;
    double start = Now();
    explicit PhaseClock(double& phase) : sum(phase) {}
    ~PhaseClock() { sum += Now() - start; }
};

CompilePhaseTimes* timing;

TreeNode* NewLeafNode(int contents) {
    TreeNode* node = NewTreeNode();
    node->planenum = -1;
    node->contents = contents;
    return node;
}

void TimedBlock(int job) {
    // Jobs number the blocks row by row. With block_xl = -2 and block_xh = 1 there are 4 columns,
    // so job 6 is x = 0 in the second row.
    const int columns = block_xh - block_xl + 1;
    const int x = block_xl + job % columns;
    const int y = block_yl + job / columns;
    const float bs = (float)block_size;
    Vector mins = {x * bs, y * bs, (float)min_bound};
    Vector maxs = {(x + 1) * bs, (y + 1) * bs, (float)max_bound};

    BspBrush* list;
    {
        PhaseClock clock(timing->bsp);
        list = BrushListForBounds(brush_start, brush_end, mins, maxs);
    }
    if (!list) {
        // A block that no brush touches becomes one solid leaf. The + 5 turns negative block
        // numbers into array indices: block -4 uses slot 1.
        block_nodes[x + 5][y + 5] = NewLeafNode(CONTENTS_SOLID);
        return;
    }
    if (!nocsg) {
        PhaseClock clock(timing->csg);
        list = ChopBrushes(list);
    }
    PhaseClock clock(timing->bsp);
    BspTree* tree = BrushBSP(list, mins, maxs);
    // The head node is handed to block_nodes before its tree record is freed, because the join in
    // TimedWorld still needs it.
    block_nodes[x + 5][y + 5] = tree->headnode;
    FreeBspTree(tree);
}

void TimedWorld() {
    const double start = Now();
    const Entity& world = entities[0];
    brush_start = world.first_brush;
    brush_end = world.first_brush + world.num_brushes;
    FitBlocksToWorld();

    const float bs = (float)block_size;
    BspTree* tree = nullptr;
    bool leaked = false;
    // The first tree is thrown away: the second pass rebuilds it from the same brushes after
    // MarkVisibleSides has run on them. With noopt or a leak the first tree is the final one.
    for (int pass = 0; pass < 2; pass++) {
        // The slots still point at nodes of the tree released after the previous pass, so they
        // must be cleared before the jobs and the join.
        for (auto& column : block_nodes)
            for (TreeNode*& slot : column)
                slot = nullptr;
        RunJobs((block_xh - block_xl + 1) * (block_yh - block_yl + 1), false, TimedBlock);
        {
            PhaseClock clock(timing->bsp);
            tree = NewBspTree();
            // The range is one block wider on each side than the one the jobs fill.
            tree->headnode = JoinBlockTrees(block_xl - 1, block_yl - 1, block_xh + 1, block_yh + 1);
            // block_xh is inclusive, hence the + 1: blocks -2 to 1 of size 1024 span -2048 to
            // 2048. Height comes from the map bounds with a margin of 8.
            tree->mins = Vector{block_xl * bs, block_yl * bs, map_mins.z - 8};
            tree->maxs = Vector{(block_xh + 1) * bs, (block_yh + 1) * bs, map_maxs.z + 8};
        }
        {
            PhaseClock clock(timing->portals_flood);
            BuildTreePortals(tree);
            // Only a sealed level has its outside filled. A leak writes the leak file instead and
            // later skips both the second pass and the portal file.
            if (FloodEntities(tree)) {
                FillOutside(tree->headnode);
            } else {
                std::printf("**** leaked ****\n");
                LeakFile(tree);
                leaked = true;
            }
            MarkVisibleSides(tree, brush_start, brush_end);
        }
        if (noopt || leaked || pass == 1)
            break;
        PhaseClock clock(timing->bsp);
        ReleaseTree(tree);
    }
    {
        PhaseClock clock(timing->portals_flood);
        FloodAreas(tree);
    }
    {
        PhaseClock clock(timing->faces_tjunc);
        MakeFaces(tree->headnode);
        FixTJunctions(tree->headnode);
    }
    {
        PhaseClock clock(timing->emission);
        if (!noprune)
            PruneNodes(tree->headnode);
        WriteBSP(tree->headnode);
    }
    // The world time stops here, so the portal file and the tree release count as emission but not
    // as world.
    timing->world = Now() - start;
    PhaseClock clock(timing->emission);
    if (!leaked)
        WritePortalFile(tree);
    ReleaseTree(tree);
}

// A submodel gets one tree over the full bounds in a single pass, without blocks, entity flood,
// outside fill or portal file.
void TimedSubmodel() {
    Vector mins = {(float)min_bound, (float)min_bound, (float)min_bound};
    Vector maxs = {(float)max_bound, (float)max_bound, (float)max_bound};
    const Entity& e = entities[current_entity];
    brush_start = e.first_brush;
    brush_end = e.first_brush + e.num_brushes;
    BspBrush* list;
    BspTree* tree;
    {
        PhaseClock clock(timing->bsp);
        list = BrushListForBounds(brush_start, brush_end, mins, maxs);
    }
    if (!nocsg) {
        PhaseClock clock(timing->csg);
        list = ChopBrushes(list);
    }
    {
        PhaseClock clock(timing->bsp);
        tree = BrushBSP(list, mins, maxs);
    }
    {
        PhaseClock clock(timing->portals_flood);
        BuildTreePortals(tree);
        MarkVisibleSides(tree, brush_start, brush_end);
    }
    {
        PhaseClock clock(timing->faces_tjunc);
        MakeFaces(tree->headnode);
        FixTJunctions(tree->headnode);
    }
    PhaseClock clock(timing->emission);
    WriteBSP(tree->headnode);
    ReleaseTree(tree);
}

}  // namespace

void TimedCompile(const char* map_argument, CompilePhaseTimes* times) {
    *times = {};
    timing = times;
    const double start = Now();
    verbose = false;
    ChooseThreadCount();
    // Overrides the count just chosen. TimedBlock adds to plain doubles through timing, which
    // parallel jobs would corrupt.
    numthreads = 1;
    {
        PhaseClock clock(times->load);
        SetQdirFromPath(map_argument);
        CopyBounded(source_name, sizeof(source_name), AbsolutePath(map_argument));
        RemoveExtension(source_name);
        char name[1100];
        // A leaked compile writes no portal file and a sealed one no leak file, so results of an
        // earlier run would otherwise stay beside the new level.
        std::snprintf(name, sizeof(name), "%s.prt", source_name);
        std::remove(name);
        std::snprintf(name, sizeof(name), "%s.lin", source_name);
        std::remove(name);
        CopyBounded(map_path, sizeof(map_path), AbsolutePath(map_argument));
        AddExtensionIfNone(map_path, sizeof(map_path), ".map");
        ReadPakDirectories();
        LoadMapFile(map_path);
        ReleasePakDirectories();
        NumberSubmodels();
        NumberLightStyles();
    }
    times->brushes = nummapbrushes;

    StartLevelOutput();
    // The loop variable is the compiler's global, which TimedSubmodel reads to find its entity.
    for (current_entity = 0; current_entity < num_entities; current_entity++) {
        if (entities[current_entity].num_brushes == 0)
            continue;
        StartModel();
        if (current_entity == 0)
            TimedWorld();
        else
            TimedSubmodel();
        FinishModel();
    }
    {
        PhaseClock clock(times->emission);
        EmitBrushLumps();
        FillPlaneLump();
        EntitiesToText();
        char name[1100];
        std::snprintf(name, sizeof(name), "%s.bsp", source_name);
        SaveBSPFile(name);
    }
    // Model setup and finishing run under no phase clock, so the phases add up to slightly less
    // than the total.
    times->total = Now() - start;
}
