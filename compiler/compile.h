// compiler/compile.h
#pragma once
// The compile order: the world in square blocks joined by axial planes, then
// portals, flood, faces and emission; each brush entity as a submodel.

struct TreeNode;

extern int current_entity;          // entity whose model is being compiled; 0 is the world
extern int brush_start, brush_end;  // its range of map brushes

// Slot (column + 5, row + 5) holds the head node of that block's tree.
extern TreeNode* block_nodes[10][10];

// Shrinks the block rectangle to the world's bounds, within columns and rows
// -4 to 3; stops when nothing of the world is left in it.
void FitBlocksToWorld();

void CompileAllModels();
void CompileWorld();
void CompileSubmodel();
void CompileBlock(int job);
TreeNode* JoinBlockTrees(int xl, int yl, int xh, int yh);
