// compiler/emit.h
#pragma once
// Turns each compiled model's tree into level-table records and frees the
// tree; after all models, the brush and plane lumps. Also the numbering of
// submodels and switchable light styles that precedes the compile.

struct TreeNode;
struct BspTree;

constexpr int MAX_SWITCHED_LIGHTS = 32;  // styles 32..63
constexpr int FIRST_SWITCHED_STYLE = 32;

extern int first_model_edge;  // edge count when the current model opened

// Statistics of the last PruneNodes / WriteBSP.
struct EmitCounters {
    int pruned;
    int nodes_with_faces;
    int nodes_without_faces;
    int faces_written;
};
extern EmitCounters emit_counters;

// Once per level: counts to 0, edges, vertices and leafs to 1 (record 0 of
// each is never produced; leaf 0 is solid).
void StartLevelOutput();
// Opens the model record of current_entity, with the bounds of its brushes.
void StartModel();
void FinishModel();

// World only: collapses every subtree of solid leaves into one solid leaf.
void PruneNodes(TreeNode* headnode);
// Nodes in preorder, leafs as reached, faces, edges, leaf faces and leaf brushes.
void WriteBSP(TreeNode* headnode);

// After all models: brushes with the missing axial bevels, then the planes.
void EmitBrushLumps();
void FillPlaneLump();

// Before any model: "model" "*N" on brush entities, "style" 32..63 on
// switchable lights, one style per target name.
void NumberSubmodels();
void NumberLightStyles();

// Frees the tree's portals, nodes, brushes and faces, then the tree record.
// Frees every portal of the subtree, unlinking each from both its nodes.
void ReleaseTreePortals(TreeNode* node);
void ReleaseTree(BspTree* tree);
