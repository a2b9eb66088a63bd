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
// The same comparisons in single precision, without converting each distance:
// 0.1f lies above 0.1, closer than the float spacing there, so no float lies
// between them, and d >= -0.1 is d > -0.1f, d < 0.1 is d < 0.1f.
constexpr float ON_PLANE_FLOAT = 0.1f;
static_assert(static_cast<double>(ON_PLANE_FLOAT) > ON_PLANE_EPSILON);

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
    if (ds > -ON_PLANE_FLOAT && de > -ON_PLANE_FLOAT)
        return 0;
    if (ds < ON_PLANE_FLOAT && de < ON_PLANE_FLOAT)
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
        t.spare = n;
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
        const float ds = PlaneDistance(node, s);
        const float de = PlaneDistance(node, e);

        // Front first: a segment within the epsilon of the plane at both ends
        // goes to the front child alone.
        const int side = SegmentSide(ds, de);
        if (side < 2) {
            ref = node.children[side];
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
        const Vector mid = SplitPoint(s, e, ds, de);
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

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define TRACE_PACKETS 1
#else
#define TRACE_PACKETS 0
#endif

#if TRACE_PACKETS
namespace {

// Eight lanes of single-precision floats and of 32-bit masks (all bits set
// for true), in the compiler's vector types.
typedef float Lanes8 __attribute__((vector_size(32)));
typedef int32_t Masks8 __attribute__((vector_size(32)));

__attribute__((target("avx2"))) inline Lanes8 Select(Masks8 m, Lanes8 a, Lanes8 b) {
    return __builtin_bit_cast(Lanes8, (m & __builtin_bit_cast(Masks8, a)) | (~m & __builtin_bit_cast(Masks8, b)));
}

__attribute__((target("avx2"))) inline uint32_t MaskBits(Masks8 m) {
    return static_cast<uint32_t>(__builtin_ia32_movmskps256(__builtin_bit_cast(Lanes8, m)));
}

__attribute__((target("avx2"))) inline Masks8 BitMasks(uint32_t bits) {
    const Masks8 lane_bit = {1, 2, 4, 8, 16, 32, 64, 128};
    return ((Masks8{} + static_cast<int32_t>(bits)) & lane_bit) != 0;
}

// Up to eight segments, one lane each. Axes 0 to 5: start x, y, z and end x,
// y, z of the forward walk; 6 to 11, when present: the backward walk's, in
// forward order.
template <int Axes>
struct SegmentPacket {
    Lanes8 axis[Axes];
};

__attribute__((target("avx2"))) inline Lanes8 PlaneDistances(const TraceNode& node, const Lanes8* point) {
    if (static_cast<uint32_t>(node.type) < 3)
        return point[node.type] - node.dist;
    return node.normal.x * point[0] + node.normal.y * point[1] + node.normal.z * point[2] - node.dist;
}

// Splits the crossing lanes of the walk held in axes first to first + 5 at
// their own points, from the walk's start at start_axis towards end_axis, as
// SplitPoint does: the near halves go to the near child's packet and the far
// halves to the other's; other lanes keep their segments.
template <int Axes>
__attribute__((target("avx2"))) inline void SplitLanes(const SegmentPacket<Axes>& p, SegmentPacket<Axes>& front_half,
                                                       SegmentPacket<Axes>& back_half, Masks8 near_front,
                                                       Masks8 near_back, int first, Lanes8 from, Lanes8 to,
                                                       int start_axis, int end_axis) {
    const Lanes8 f = from / (from - to);
    for (int a = 0; a < 3; a++) {
        const Lanes8 s = p.axis[start_axis + a];
        const Lanes8 e = p.axis[end_axis + a];
        const Lanes8 mid = s + f * (e - s);
        front_half.axis[first + a] = Select(near_back, mid, p.axis[first + a]);
        front_half.axis[first + 3 + a] = Select(near_front, mid, p.axis[first + 3 + a]);
        back_half.axis[first + a] = Select(near_front, mid, p.axis[first + a]);
        back_half.axis[first + 3 + a] = Select(near_back, mid, p.axis[first + 3 + a]);
    }
}

// The walk of SegmentBlocked for up to eight segments at once. At each node
// every lane takes the branch it would take alone: a lane that stays on one
// side goes to that child with its segment, a lane that crosses sends its
// near half to one child and its far half to the other, both split at its
// own point. The order in which children are walked cannot change an answer,
// which only asks whether any leaf reached is solid. Returns the blocked lanes.
//
// BothWays also carries each lane's backward walk as SegmentBlockedBothWays
// does, and clears a lane's bit in agree at its first decision that the
// backward walk would make differently.
template <bool BothWays>
__attribute__((target("avx2"))) uint32_t PacketBlocked(const Vector* starts, const Vector* ends, int count,
                                                       uint32_t& agree) {
    constexpr int AXES = BothWays ? 12 : 6;
    using Packet = SegmentPacket<AXES>;
    struct Pending {
        uint32_t ref;
        uint32_t mask;
        Packet segments;
    };
    Pending stack[MAX_TRACE_DEPTH];
    int pending = 0;
    Packet p;
    for (int l = 0; l < 8; l++) {
        // Spare lanes repeat the first segment and are masked out.
        const int k = l < count ? l : 0;
        for (int copy = 0; copy < AXES; copy += 6) {
            p.axis[copy + 0][l] = starts[k].x;
            p.axis[copy + 1][l] = starts[k].y;
            p.axis[copy + 2][l] = starts[k].z;
            p.axis[copy + 3][l] = ends[k].x;
            p.axis[copy + 4][l] = ends[k].y;
            p.axis[copy + 5][l] = ends[k].z;
        }
    }
    const uint32_t all = (1u << count) - 1;
    agree = all;
    uint32_t mask = all;
    uint32_t blocked = 0;
    uint32_t ref = 0;
    const Lanes8 zero = {};
    const Lanes8 below = zero - ON_PLANE_FLOAT;
    const Lanes8 above = zero + ON_PLANE_FLOAT;
    for (;;) {
        mask &= ~blocked;
        if ((ref & TRACE_LEAF) || mask == 0) {
            if ((ref & TRACE_LEAF) && (ref & 1u)) {
                blocked |= mask;
                if (blocked == all)
                    return blocked;
            }
            // Halves whose lanes are all settled are dropped.
            do {
                if (pending == 0)
                    return blocked;
                pending--;
            } while ((stack[pending].mask & ~blocked) == 0);
            ref = stack[pending].ref;
            mask = stack[pending].mask & ~blocked;
            p = stack[pending].segments;
            continue;
        }

        const TraceNode& node = trace_nodes[ref];
        const Lanes8 ds = PlaneDistances(node, p.axis);
        const Lanes8 de = PlaneDistances(node, p.axis + 3);
        const Masks8 active = BitMasks(mask);
        const Masks8 front = (ds > below) & (de > below);
        const Masks8 back = ~front & (ds < above) & (de < above);
        const Masks8 cross = ~front & ~back & active;
        const uint32_t cross_bits = MaskBits(cross);
        const uint32_t to_front = MaskBits(front & active) | cross_bits;
        const uint32_t to_back = MaskBits(back & active) | cross_bits;
        const uint32_t front_ref = node.children[0];
        const uint32_t back_ref = node.children[1];

        Lanes8 bds = zero, bde = zero;
        if constexpr (BothWays) {
            // The backward walk starts from the backward end.
            bds = PlaneDistances(node, p.axis + 9);
            bde = PlaneDistances(node, p.axis + 6);
            const Masks8 bfront = (bds > below) & (bde > below);
            const Masks8 bback = ~bfront & (bds < above) & (bde < above);
            const Masks8 same = ~(front ^ bfront) & ~(back ^ bback) & ~(cross & ((ds >= zero) ^ (bde >= zero)));
            agree &= ~(mask & ~MaskBits(same));
        }

        // A leaf child is settled at once; a node child waits on the stack.
        if (!cross_bits) {
            // Every lane keeps its segment: only the masks part.
            if (to_back && to_front) {
                if (back_ref & TRACE_LEAF) {
                    if (back_ref & 1u)
                        blocked |= to_back;
                } else {
                    stack[pending++] = {back_ref, to_back, p};
                }
            }
            ref = to_front ? front_ref : back_ref;
            mask = to_front ? to_front : to_back;
            continue;
        }
        Packet front_half = p;
        Packet back_half = p;
        const Masks8 near_front = cross & (ds >= zero);
        const Masks8 near_back = cross & ~(ds >= zero);
        SplitLanes(p, front_half, back_half, near_front, near_back, 0, ds, de, 0, 3);
        // The backward walk splits from its own start, the backward end.
        if constexpr (BothWays)
            SplitLanes(p, front_half, back_half, near_front, near_back, 6, bds, bde, 9, 6);
        if (back_ref & TRACE_LEAF) {
            if (back_ref & 1u)
                blocked |= to_back;
        } else {
            stack[pending++] = {back_ref, to_back, back_half};
        }
        ref = front_ref;
        mask = to_front;
        p = front_half;
    }
}

bool ProcessorHasPackets() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

}  // namespace
#endif

namespace {

// The answers of SegmentsBlocked, and of the other direction too when reverse
// is given.
void AnswerSegments(int count, const Vector* starts, const Vector* ends, uint8_t* blocked, int8_t* reverse) {
    if (num_trace_nodes == 0)
        FatalError("SegmentBlocked: the trace tree is not built");
#if TRACE_PACKETS
    static const bool packets = ProcessorHasPackets();
    if (packets) {
        for (int k = 0; k < count; k += 8) {
            const int lanes = count - k < 8 ? count - k : 8;
            uint32_t agree = 0;
            const uint32_t bits = reverse ? PacketBlocked<true>(starts + k, ends + k, lanes, agree)
                                          : PacketBlocked<false>(starts + k, ends + k, lanes, agree);
            for (int l = 0; l < lanes; l++) {
                blocked[k + l] = static_cast<uint8_t>((bits >> l) & 1u);
                if (reverse)
                    reverse[k + l] = (agree >> l) & 1u ? static_cast<int8_t>(blocked[k + l]) : int8_t{-1};
            }
        }
        return;
    }
#endif
    for (int k = 0; k < count; k++) {
        int back = -1;
        blocked[k] = static_cast<uint8_t>(reverse ? SegmentBlockedBothWays(starts[k], ends[k], back)
                                                  : SegmentBlocked(starts[k], ends[k]));
        if (reverse)
            reverse[k] = static_cast<int8_t>(back);
    }
}

}  // namespace

void SegmentsBlocked(int count, const Vector* starts, const Vector* ends, uint8_t* blocked) {
    AnswerSegments(count, starts, ends, blocked, nullptr);
}

void SegmentsBlockedBothWays(int count, const Vector* starts, const Vector* ends, uint8_t* blocked,
                             int8_t* reverse) {
    AnswerSegments(count, starts, ends, blocked, reverse);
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

int FirstSolidEntry(const Vector& start, const Vector& end, Vector& at) {
    if (num_trace_nodes == 0)
        FatalError("SegmentBlocked: the trace tree is not built");
    struct Pending {
        uint32_t ref;
        int entry;  // the trace node whose plane the half starts on, -1 for none
        Vector start, end;
    };
    Pending stack[MAX_TRACE_DEPTH];
    int pending = 0;
    uint32_t ref = 0;
    int entry = -1;
    Vector s = start;
    Vector e = end;
    for (;;) {
        if (ref & TRACE_LEAF) {
            if (ref & 1u) {
                at = s;
                return entry;
            }
            if (pending == 0)
                return -1;
            pending--;
            ref = stack[pending].ref;
            entry = stack[pending].entry;
            s = stack[pending].start;
            e = stack[pending].end;
            continue;
        }
        const TraceNode& node = trace_nodes[ref];
        const float ds = PlaneDistance(node, s);
        const float de = PlaneDistance(node, e);
        const int side = SegmentSide(ds, de);
        if (side < 2) {
            ref = node.children[side];
            continue;
        }
        // Near half first, with no shortcut to a solid far half, so the
        // first solid leaf met is the one nearest the start.
        const int near_side = ds >= 0 ? 0 : 1;
        const Vector mid = SplitPoint(s, e, ds, de);
        stack[pending++] = {node.children[near_side ^ 1], static_cast<int>(ref), mid, e};
        ref = node.children[near_side];
        e = mid;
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
