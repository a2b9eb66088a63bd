// lighter/trace.cpp
#include "lighter/trace.h"

#include <cstring>
#include <vector>

#include "common/core.h"

TraceNode trace_nodes[MAX_MAP_NODES];
int num_trace_nodes;

namespace {

// Only solid leaves stop light; windows, water and the rest are open space.
constexpr int32_t TRACE_SOLID_CONTENTS = 1;

// A segment within this distance of a plane counts as lying on its side, so a
// ray grazing a wall is not stopped by it. Compared in double precision with
// the single-precision distances, as the lighting has always done.
constexpr double ON_PLANE_EPSILON = 0.1;

uint32_t LeafMarker(int leaf) {
    return TRACE_LEAF | ((level_leafs[leaf].contents & TRACE_SOLID_CONTENTS) ? 1u : 0u);
}

void CheckWorldChild(int node, int side) {
    const int c = level_nodes[node].children[side];
    if (c >= 0) {
        if (c >= num_level_nodes)
            FatalError("BuildTraceTree: node %i has child node %i of %i", node, c, num_level_nodes);
    } else if (-1 - c >= num_level_leafs) {
        FatalError("BuildTraceTree: node %i has child leaf %i of %i", node, -1 - c,
                   num_level_leafs);
    }
}

// A world node waiting for its record, with the parent slot that will point at it.
struct PendingNode {
    int world;
    int depth;   // nodes on the path from the root, this one included
    int parent;  // trace node index, -1 for the root
    int side;
};

// A far half of a segment still to be tested.
struct PendingSegment {
    uint32_t ref;
    Vector start, end;
};

// A pending far half of both walks: the forward walk's segment and the
// backward walk's, the latter kept in forward order (the backward walk tests
// it from back_end to back_start).
struct PendingPair {
    uint32_t ref;
    Vector start, end;
    Vector back_start, back_end;
};

float PlaneDistance(const TraceNode& node, const Vector& p) {
    if (static_cast<uint32_t>(node.type) < 3)
        return p[node.type] - node.dist;
    return DotProduct(node.normal, p) - node.dist;
}

// 0: front child alone, 1: back child alone, 2: the segment is split. The
// same for either order of the two distances.
int SegmentSide(float ds, float de) {
    if (ds >= -ON_PLANE_EPSILON && de >= -ON_PLANE_EPSILON)
        return 0;
    if (ds < ON_PLANE_EPSILON && de < ON_PLANE_EPSILON)
        return 1;
    return 2;
}

Vector SplitPoint(const Vector& s, const Vector& e, float ds, float de) {
    const float f = ds / (ds - de);
    Vector mid;
    mid.x = s.x + f * (e.x - s.x);
    mid.y = s.y + f * (e.y - s.y);
    mid.z = s.z + f * (e.z - s.z);
    return mid;
}

}  // namespace

void BuildTraceTree() {
    if (num_level_nodes < 1)
        FatalError("BuildTraceTree: the level has no nodes");
    num_trace_nodes = 0;

    // An explicit stack instead of recursion, so a deep tree cannot exhaust the
    // thread's stack. Popping the front child before the back child takes the
    // records in the recursive walk's pre-order.
    std::vector<char> taken(num_level_nodes, 0);
    std::vector<PendingNode> stack;
    stack.push_back({0, 1, -1, 0});
    while (!stack.empty()) {
        const PendingNode pending = stack.back();
        stack.pop_back();
        const int n = pending.world;
        // A node met twice would be copied twice and overrun the array; a cycle
        // would never end.
        if (taken[n])
            FatalError("BuildTraceTree: node %i is reached twice; the node tree is damaged", n);
        taken[n] = 1;
        if (pending.depth > MAX_TRACE_DEPTH)
            FatalError("BuildTraceTree: node tree deeper than %i levels", MAX_TRACE_DEPTH);

        const LevelNode& node = level_nodes[n];
        if (node.planenum < 0 || node.planenum >= num_level_planes)
            FatalError("BuildTraceTree: node %i has plane %i of %i", n, node.planenum,
                       num_level_planes);
        CheckWorldChild(n, 0);
        CheckWorldChild(n, 1);

        const int index = num_trace_nodes++;
        if (pending.parent >= 0)
            trace_nodes[pending.parent].children[pending.side] = static_cast<uint32_t>(index);

        const LevelPlane& plane = level_planes[node.planenum];
        TraceNode& t = trace_nodes[index];
        t = {};
        t.type = plane.type;
        t.normal = plane.normal;
        t.dist = plane.dist;
        for (int side = 1; side >= 0; side--) {
            const int c = node.children[side];
            if (c < 0)
                t.children[side] = LeafMarker(-1 - c);
            else
                stack.push_back({c, pending.depth + 1, index, side});
        }
    }
}

int SegmentBlocked(const Vector& start, const Vector& end) {
    // Unbuilt, the zeroed node 0 would point at itself forever.
    if (num_trace_nodes == 0)
        FatalError("SegmentBlocked: the trace tree is not built");

    // Every pending far half belongs to an ancestor of the current node, so the
    // tree's depth, checked when it was built, bounds the stack.
    PendingSegment stack[MAX_TRACE_DEPTH];
    int pending = 0;
    uint32_t ref = 0;
    Vector s = start;
    Vector e = end;
    for (;;) {
        if (ref & TRACE_LEAF) {
            if (ref & 1u)
                return 1;
            if (pending == 0)
                return 0;
            pending--;
            ref = stack[pending].ref;
            s = stack[pending].start;
            e = stack[pending].end;
            continue;
        }

        const TraceNode& node = trace_nodes[ref];
        float ds, de;
        if (static_cast<uint32_t>(node.type) < 3) {
            ds = s[node.type] - node.dist;
            de = e[node.type] - node.dist;
        } else {
            ds = DotProduct(node.normal, s) - node.dist;
            de = DotProduct(node.normal, e) - node.dist;
        }

        // Front first: a segment within the epsilon of the plane at both ends
        // goes to the front child alone.
        if (ds >= -ON_PLANE_EPSILON && de >= -ON_PLANE_EPSILON) {
            ref = node.children[0];
            continue;
        }
        if (ds < ON_PLANE_EPSILON && de < ON_PLANE_EPSILON) {
            ref = node.children[1];
            continue;
        }

        // The answer is whether any leaf the halves reach is solid, so a half
        // that ends in a leaf at once is settled here: a solid far half blocks
        // whatever the near half holds, and an open half is never tested. A
        // split at a wall often has solid beyond it; this skips the near half's
        // descent, and its mispredicted branches, in that case.
        const int near_side = ds >= 0 ? 0 : 1;
        const uint32_t near_ref = node.children[near_side];
        const uint32_t far_ref = node.children[near_side ^ 1];
        if (far_ref == (TRACE_LEAF | 1u))
            return 1;
        const float f = ds / (ds - de);
        Vector mid;
        mid.x = s.x + f * (e.x - s.x);
        mid.y = s.y + f * (e.y - s.y);
        mid.z = s.z + f * (e.z - s.z);
        if (near_ref == TRACE_LEAF) {
            ref = far_ref;
            s = mid;
            continue;
        }
        if (far_ref != TRACE_LEAF)
            stack[pending++] = {far_ref, mid, e};
        ref = near_ref;
        e = mid;
    }
}

int SegmentBlockedBothWays(const Vector& start, const Vector& end, int& reverse) {
    if (num_trace_nodes == 0)
        FatalError("SegmentBlocked: the trace tree is not built");

    // The answer of either direction is whether any leaf its walk reaches is
    // solid, and the leaves reached follow from the decisions alone. Both walks
    // meet the same nodes with the same segments but for the rounding of their
    // split points, so while every decision agrees they reach the same leaves.
    // The backward walk's points are carried beside the forward ones to check
    // that; the forward answer is exactly SegmentBlocked's in every case.
    PendingPair stack[MAX_TRACE_DEPTH];
    int pending = 0;
    bool agree = true;
    uint32_t ref = 0;
    Vector s = start;
    Vector e = end;
    Vector bs = start;
    Vector be = end;
    for (;;) {
        if (ref & TRACE_LEAF) {
            if (ref & 1u) {
                reverse = agree ? 1 : -1;
                return 1;
            }
            if (pending == 0) {
                reverse = agree ? 0 : -1;
                return 0;
            }
            pending--;
            ref = stack[pending].ref;
            s = stack[pending].start;
            e = stack[pending].end;
            bs = stack[pending].back_start;
            be = stack[pending].back_end;
            continue;
        }

        const TraceNode& node = trace_nodes[ref];
        const float ds = PlaneDistance(node, s);
        const float de = PlaneDistance(node, e);
        const int side = SegmentSide(ds, de);
        // The backward walk starts from back_end.
        float bds = 0, bde = 0;
        if (agree) {
            bds = PlaneDistance(node, be);
            bde = PlaneDistance(node, bs);
            if (SegmentSide(bds, bde) != side || (side == 2 && (ds >= 0) != (bde >= 0)))
                agree = false;
        }
        if (side < 2) {
            ref = node.children[side];
            continue;
        }

        // A solid child is reached by both walks once the split agrees.
        const int near_side = ds >= 0 ? 0 : 1;
        const uint32_t near_ref = node.children[near_side];
        const uint32_t far_ref = node.children[near_side ^ 1];
        if (far_ref == (TRACE_LEAF | 1u)) {
            reverse = agree ? 1 : -1;
            return 1;
        }
        const Vector mid = SplitPoint(s, e, ds, de);
        const Vector bmid = agree ? SplitPoint(be, bs, bds, bde) : mid;
        if (near_ref == TRACE_LEAF) {
            ref = far_ref;
            s = mid;
            bs = bmid;
            continue;
        }
        if (far_ref != TRACE_LEAF)
            stack[pending++] = {far_ref, mid, e, bmid, be};
        ref = near_ref;
        e = mid;
        be = bmid;
    }
}

int FindPointLeaf(const Vector& point) {
    if (num_level_nodes < 1)
        FatalError("FindPointLeaf: the level has no nodes");
    int n = 0;
    int steps = 0;
    while (n >= 0) {
        // A damaged tree could send the walk round in a circle or off the table.
        if (n >= num_level_nodes || ++steps > num_level_nodes)
            FatalError("FindPointLeaf: the node tree is damaged at node %i", n);
        const LevelNode& node = level_nodes[n];
        if (node.planenum < 0 || node.planenum >= num_level_planes)
            FatalError("FindPointLeaf: node %i has plane %i of %i", n, node.planenum,
                       num_level_planes);
        const LevelPlane& plane = level_planes[node.planenum];
        const float d = DotProduct(plane.normal, point) - plane.dist;
        n = node.children[d > 0 ? 0 : 1];
    }
    const int leaf = -1 - n;
    if (leaf >= num_level_leafs)
        FatalError("FindPointLeaf: leaf %i of %i", leaf, num_level_leafs);
    return leaf;
}

const LevelLeaf* LeafForPoint(const Vector& point) {
    return &level_leafs[FindPointLeaf(point)];
}

bool PointVisibility(const Vector& point, uint8_t* row) {
    if (level_visibility_size == 0) {
        std::memset(row, 0xFF, (num_level_leafs + 7) / 8);
        return true;
    }
    const int cluster = LeafForPoint(point)->cluster;
    // -1 marks a leaf without a cluster; other negative values are no better.
    if (cluster < 0)
        return false;
    DecompressVisCluster(cluster, VIS_PVS, row);
    return true;
}
