// vis/visrows.h
#pragma once
// Cluster rows from the portal sets, the potentially-hearable rows, their
// compression and the visibility lump.
#include <cstdint>

// Uncompressed rows, vis_row_bytes each, one per cluster.
extern int vis_row_bytes;
extern uint8_t* cluster_rows;  // visible
extern uint8_t* hear_rows;     // hearable

// Each cluster's visible row from the sets of the portals leaving it (each
// set: the portal's own cluster and those of the portals in the set) plus the
// cluster itself. sets holds portal_words words per one-way portal.
void BuildClusterRows(const uint64_t* sets);
// The mean number of clusters in the visible rows.
double AverageClustersVisible();
// Each cluster's hearable row: the union of the visible rows of every cluster
// in its visible row. One job per cluster.
void BuildHearableRows();

// Compresses one row of row_bytes bytes into out (room for 2 * row_bytes):
// a nonzero byte stands for itself, a zero byte and a count 1 to 255 for that
// many zero bytes. Returns the compressed length.
int CompressVisRow(const uint8_t* row, int row_bytes, uint8_t* out);
// The size in bytes of the lump the rows would make.
int64_t VisibilityLumpSize();
// Stops the run, naming the level, when the lump would exceed MAX_MAP_VISIBILITY.
void CheckVisibilityCapacity(const char* level_name, int64_t size);
// Writes the lump into level_visibility: the cluster count, each cluster's
// offsets of its visible and hearable rows, then the compressed rows.
void WriteVisibilityLump(const char* level_name);
void ReleaseVisRows();
