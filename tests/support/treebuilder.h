// tests/support/treebuilder.h
#pragma once
// Compiler trees and working brushes put together by hand, for tests of the
// passes that cut brushes and walk trees. Defined here, inline, rather than in a source of the
// support library: they call the compiler's allocators, and only the compiler
// tests link the compiler library.
#include <vector>

#include "common/mathlib.h"
#include "compiler/brushbsp.h"
#include "compiler/brushes.h"

// A leaf of the given contents.
inline TreeNode* MakeLeafNode(int contents) {
    TreeNode* n = NewTreeNode();
    n->planenum = -1;
    n->contents = contents;
    return n;
}

// A node on the plane with the two children, which it becomes the parent of.
inline TreeNode* MakeSplitNode(int planenum, TreeNode* front, TreeNode* back) {
    TreeNode* n = NewTreeNode();
    n->planenum = planenum;
    n->children[0] = front;
    n->children[1] = back;
    front->parent = n;
    back->parent = n;
    return n;
}

inline BspTree* MakeTree(TreeNode* head, const Vector& mins, const Vector& maxs) {
    BspTree* tree = NewBspTree();
    tree->headnode = head;
    tree->mins = mins;
    tree->maxs = maxs;
    return tree;
}

// A box working brush of the given map brush, every side a visible face.
inline BspBrush* MakeBox(MapBrush* mb, const Vector& mins, const Vector& maxs) {
    BspBrush* b = BoxBrush(mins, maxs);
    b->map_brush = mb;
    for (int i = 0; i < b->numsides; i++) {
        b->sides[i].texinfo = 0;
        b->sides[i].visible = true;
        b->sides[i].contents = mb->contents;
    }
    return b;
}

// Pushes the brushes on a list so that the list runs in the order given.
inline BspBrush* ListOf(std::vector<BspBrush*> brushes) {
    BspBrush* list = nullptr;
    for (auto it = brushes.rbegin(); it != brushes.rend(); ++it) {
        (*it)->next = list;
        list = *it;
    }
    return list;
}
