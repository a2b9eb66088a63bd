// compiler/csg.h
#pragma once
// Cuts the overlapping brushes of one block or brush entity against each
// other before the brush BSP, so that where possible no two brushes share
// volume: solid brushes carve their neighbours, detail never carves
// structure, and a carve is taken only when it does not shatter both brushes.
#include "compiler/brushbsp.h"

// Statistics of the last ChopBrushes.
struct CsgCounters {
    int original_brushes;
    int output_brushes;
};
extern CsgCounters csg_counters;

// Consumes the list; the result's order decides ties in the split heuristic.
BspBrush* ChopBrushes(BspBrush* list);

// The pieces of a outside b; a itself when they do not really overlap; an
// empty list when a lies wholly inside b. Never changes a or b.
BspBrush* SubtractBspBrush(BspBrush* a, const BspBrush* b);
bool BrushesApart(const BspBrush* a, const BspBrush* b);
bool MayCarve(const BspBrush* b1, const BspBrush* b2);  // b1 may cut pieces out of b2
// Links each brush of list, in order, after tail; returns the new tail.
BspBrush* AppendBrushList(BspBrush* list, BspBrush* tail);
// Frees brush and returns the rest of the list in reverse order.
BspBrush* DropBrushFromList(BspBrush* list, BspBrush* brush);
