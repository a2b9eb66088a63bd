// lighter/trace.h
#pragma once
// Line of sight, point-in-leaf and visibility queries on the world model. The
// line test runs on a compact copy of the world's node tree; the other two read
// the level tables. Built once on the main thread, read-only afterwards, so any
// number of workers may query at once.
#include <bit>
#include <cstdint>
#include <cstring>

#include "common/bspfile.h"
#include "common/mathlib.h"

// The line test keeps its pending far halves on a fixed stack, one per level
// of the tree; compiled levels stay far below this, so deeper trees are refused
// when the trace tree is built.
constexpr int MAX_TRACE_DEPTH = 1024;

// A child reference with this bit set is a leaf marker; its low bit is 1 for a
// solid leaf.
constexpr uint32_t TRACE_LEAF = 0x80000000u;

// One world node with its plane held by value, filling one 32-byte slot so no
// node straddles a cache line.
struct alignas(32) TraceNode {
    int32_t type;          // 0, 1, 2: axial X, Y, Z; anything else: general plane
    Vector normal;
    float dist;
    uint32_t children[2];  // front, back: trace node index or TRACE_LEAF | solid
    int32_t spare;         // the world node it copies; the line test never reads it
};
static_assert(sizeof(TraceNode) == 32);

// In depth-first pre-order from world node 0, front subtree first, so every
// child index is greater than its parent's.
extern TraceNode trace_nodes[MAX_MAP_NODES];
extern int num_trace_nodes;

// Copies the world tree (head node 0) into trace_nodes, checking that it is a
// proper tree over valid planes, nodes and leaves.
void BuildTraceTree();

// 1 when some part of the segment lies in a solid leaf, 0 otherwise. Windows,
// water and every other non-solid leaf are open space. Allocates nothing.
int SegmentBlocked(const Vector& start, const Vector& end);

// blocked[k] = SegmentBlocked(starts[k], ends[k]) for k below count. Where the
// processor has 8-wide vector arithmetic, eight segments walk the tree
// together, each with its own split points computed exactly as alone; segments
// from one start point share most of their path, so this is the faster form
// for them. Elsewhere it tests them one by one.
void SegmentsBlocked(int count, const Vector* starts, const Vector* ends, uint8_t* blocked);

// SegmentsBlocked with the answers of the other direction as
// SegmentBlockedBothWays gives them: reverse[k] is SegmentBlocked(ends[k],
// starts[k]) or -1 when the walk could not tell.
void SegmentsBlockedBothWays(int count, const Vector* starts, const Vector* ends, uint8_t* blocked,
                             int8_t* reverse);

// The line test of start to end and of end to start in one walk of the tree.
// Returns SegmentBlocked(start, end); sets reverse to SegmentBlocked(end,
// start) when every decision the walk made came out the same for the other
// direction's split points, which round differently, and to -1 otherwise.
int SegmentBlockedBothWays(const Vector& start, const Vector& end, int& reverse);

// Where the segment first goes into solid, walking as SegmentBlocked does
// but nearest the start first: the trace node whose plane it crosses there,
// with the crossing point in at; -1 when it starts in solid or meets none.
int FirstSolidEntry(const Vector& start, const Vector& end, Vector& at);

// The leaf index that holds the point; a point on a plane goes to the back.
int FindPointLeaf(const Vector& point);
const LevelLeaf* LeafForPoint(const Vector& point);

// Fills row (at least MAX_VIS_ROW_BYTES bytes) with the potentially visible
// clusters of the point's cluster and returns true; false, row untouched, for a
// point whose leaf has no cluster. Without visibility data every bit is set.
bool PointVisibility(const Vector& point, uint8_t* row);

// Calls visit(cluster) for every cluster below limit whose bit is set in row,
// in increasing order. Rows are mostly empty, so whole words are skipped at a
// time; only the first (limit + 7) / 8 bytes of the row are read.
template <typename Visit>
inline void ForEachRowCluster(const uint8_t* row, int limit, Visit&& visit) {
    int c = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; c + 64 <= limit; c += 64) {
            uint64_t bits;
            std::memcpy(&bits, row + (c >> 3), sizeof bits);
            while (bits) {
                visit(c + std::countr_zero(bits));
                bits &= bits - 1;
            }
        }
    }
    for (; c < limit; c++)
        if (row[c >> 3] & (1 << (c & 7)))
            visit(c);
}
