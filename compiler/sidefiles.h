// compiler/sidefiles.h
#pragma once

// The text files written beside the level: the portal file for the visibility
// stage, the leak trail for the editor and, on request, the GL polygon view.
// Each is written to a temporary file next to its target and renamed over the
// target only once it is complete, so a failed run never leaves half a file.

struct BspTree;

// Grey level of the GL view; 128 at program start, carried from view to view.
extern int glview_grey;

// Rebuilds the portals at cluster level, numbers the clusters, writes "%s.prt"
// and stores each world leaf's cluster in the leaf lump.
void WritePortalFile(BspTree* tree);
// Writes the trail "%s.lin" from the outside to the leaking entity, when the
// outside node was reached by the flood.
void LeakFile(BspTree* tree);
// Writes "%s%s.gl" (output prefix, source name): the polygons between empty and
// non-empty leaves.
void WriteGlviewFile(BspTree* tree, const char* source);
