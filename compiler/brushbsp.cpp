// compiler/brushbsp.cpp
#include "compiler/brushbsp.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "common/core.h"
#include "common/winding.h"
#include "compiler/brushes.h"
#include "compiler/planes.h"
#include "compiler/settings.h"

BspCounters bsp_counters;
int live_tree_nodes;
// Below this many brushes a plain scan is cheaper than sorting the bounds.
int split_index_min_brushes = 48;

namespace {

// A side or point closer than this to a plane is taken to lie on it for the
// split tests: the same tolerance the windings of one brush are clipped with.
constexpr float SIDE_ON_EPSILON = 0.001f;
// A brush must reach this far past a plane before it counts as being cut.
constexpr float SPLIT_EPSILON = 0.1f;

// The value no real candidate can score; a vetoed candidate gets it, so it
// never beats even the starting best.
constexpr int VALUE_NONE = -999999;

const MapPlane& PlaneOf(int planenum) { return map_planes[planenum]; }

void* AllocZeroed(size_t size, const char* what) {
    void* block = std::calloc(1, size);
    if (!block)
        FatalError("%s: out of memory", what);
    return block;
}

// Appends a copy of side s with winding w (owned by the brush from now on).
void AppendSide(BspBrush* b, const BrushSide& s, Winding* w) {
    BrushSide& out = b->sides[b->numsides++];
    out = s;
    out.winding = w;
    out.tested = false;
}

bool BoundsInRange(const BspBrush* b) {
    for (int axis = 0; axis < 3; axis++) {
        if (b->mins[axis] < min_bound || b->maxs[axis] > max_bound)
            return false;
    }
    return true;
}

// Farthest reach of the brush's windings in front of (positive) and behind
// (negative) the plane, 0 when it has no point on that side.
void BrushPlaneReach(const BspBrush* b, const MapPlane& plane, float* d_front, float* d_back) {
    *d_front = 0;
    *d_back = 0;
    for (int i = 0; i < b->numsides; i++) {
        const Winding* w = b->sides[i].winding;
        if (!w)
            continue;
        for (int j = 0; j < w->numpoints; j++) {
            float d = DotProduct(w->p[j], plane.normal) - plane.dist;
            if (d > 0 && d > *d_front)
                *d_front = d;
            if (d < 0 && d < *d_back)
                *d_back = d;
        }
    }
}

// Usable as a split candidate at all, whatever the pass.
bool SideIsCandidate(const BrushSide& s) {
    return !s.bevel && s.winding && s.texinfo != -1 && !s.tested && !(s.surf & SURF_SKIP);
}

void ClearTestedMarks(BspBrush* list) {
    for (BspBrush* b = list; b; b = b->next) {
        for (int i = 0; i < b->numsides; i++)
            b->sides[i].tested = false;
    }
}

// The winding walk of a brush whose bounds straddle the plane: counts the
// visible sides it would cut and notes whether the brush reaches less than a
// unit past the plane on either side (a sliver).
void CountStraddleSplits(const BspBrush* b, const MapPlane& plane, int* splits, bool* hintsplit,
                         bool* detailsplit, int* epsilonbrush) {
    float d_front = 0, d_back = 0;
    for (int i = 0; i < b->numsides; i++) {
        const BrushSide& side = b->sides[i];
        if (side.texinfo == -1 || !side.visible || !side.winding)
            continue;
        const Winding* w = side.winding;
        bool reaches_front = false, reaches_back = false;
        for (int j = 0; j < w->numpoints; j++) {
            float d = DotProduct(w->p[j], plane.normal) - plane.dist;
            if (d > d_front)
                d_front = d;
            if (d < d_back)
                d_back = d;
            if (d > SPLIT_EPSILON)
                reaches_front = true;
            if (d < -SPLIT_EPSILON)
                reaches_back = true;
        }
        if (reaches_front && reaches_back && !(side.surf & SURF_SKIP)) {
            (*splits)++;
            if (side.surf & SURF_HINT)
                *hintsplit = true;
            if (side.contents & CONTENTS_DETAIL)
                *detailsplit = true;
        }
    }
    if ((d_front > 0 && d_front < 1) || (d_back < 0 && d_back > -1))
        (*epsilonbrush)++;
}

// What one candidate plane does to the node's brush list.
struct SplitScore {
    int splits, facing, front, back, epsilonbrush;
    bool hintsplit;    // left by the last brush of the list
    bool detailsplit;  // some cut side is detail; starts clear for every candidate
};

int ValueOfScore(const SplitScore& score, const MapPlane& plane) {
    int value = 5 * score.facing - 5 * score.splits - std::abs(score.front - score.back);
    if (plane.type < 3)
        value += 5;
    value -= score.epsilonbrush * 1000;
    return value;
}

void MarkFacingSidesTested(BspBrush* b, int p) {
    for (int j = 0; j < b->numsides; j++) {
        if ((b->sides[j].planenum & ~1) == p)
            b->sides[j].tested = true;
    }
}

// Scores plane p by classifying every brush of the list in order; marks the
// sides of facing brushes that lie on p as tested.
void ScoreByScan(BspBrush* list, int p, SplitScore* score) {
    for (BspBrush* test = list; test; test = test->next) {
        int bsplits = 0;
        int s = ClassifyBrushAgainstPlane(test, p, &bsplits, &score->hintsplit, &score->detailsplit,
                                          &score->epsilonbrush);
        score->splits += bsplits;
        if (bsplits && (s & PSIDE_FACING))
            FatalError("PSIDE_FACING with splits");
        test->testside = s;
        if (s & PSIDE_FACING) {
            score->facing++;
            MarkFacingSidesTested(test, p);
        }
        if (s & PSIDE_FRONT)
            score->front++;
        if (s & PSIDE_BACK)
            score->back++;
    }
}

// A bounds tree over a node's brush list, so that a candidate is scored by
// counting whole groups of brushes and by visiting only the brushes that face
// or straddle it, instead of classifying the whole list. It gives exactly the
// scan's score: each group keeps the box of all its brushes and the box of
// the largest mins and smallest maxs, and the float expressions of
// BoundsPlaneSide never decrease as a corner moves outward, so the first box
// tells which side codes any brush may have and the second which every brush
// has.
struct SplitIndex {
    struct Group {
        Vector mins, maxs;              // union of the brushes' bounds
        Vector inner_mins, inner_maxs;  // largest mins, smallest maxs
        int begin, end;                 // range of order
        int children[2];                // -1 for a leaf group
    };
    static constexpr int LEAF_BRUSHES = 4;

    std::vector<BspBrush*> brushes;                // list order
    std::vector<int> order;                        // brush indices, grouped
    std::vector<Group> groups;                     // groups[0] holds every brush
    std::vector<std::pair<int, int>> plane_users;  // (plane pair, brush index), sorted
    std::vector<char> facing_mark;                 // scratch, per brush index
    std::vector<int> straddlers;                   // scratch of Score

    void Build(BspBrush* list) {
        for (BspBrush* b = list; b; b = b->next) {
            int index = static_cast<int>(brushes.size());
            brushes.push_back(b);
            for (int i = 0; i < b->numsides; i++) {
                int num = b->sides[i].planenum;
                if (num < 0 || num >= MAX_MAP_PLANES)
                    FatalError("bad planenum");
                plane_users.emplace_back(num >> 1, index);
            }
        }
        std::sort(plane_users.begin(), plane_users.end());
        plane_users.erase(std::unique(plane_users.begin(), plane_users.end()), plane_users.end());
        int count = static_cast<int>(brushes.size());
        facing_mark.assign(count, 0);
        order.resize(count);
        for (int i = 0; i < count; i++)
            order[i] = i;
        groups.reserve(2 * (count / LEAF_BRUSHES + 1));
        BuildGroup(0, count);
    }

    int BuildGroup(int begin, int end) {
        Group g{};
        ResetBounds(g.mins, g.maxs);
        ResetBounds(g.inner_maxs, g.inner_mins);  // inner_mins grows, inner_maxs shrinks
        for (int i = begin; i < end; i++) {
            const BspBrush* b = brushes[order[i]];
            for (int a = 0; a < 3; a++) {
                g.mins[a] = std::min(g.mins[a], b->mins[a]);
                g.maxs[a] = std::max(g.maxs[a], b->maxs[a]);
                g.inner_mins[a] = std::max(g.inner_mins[a], b->mins[a]);
                g.inner_maxs[a] = std::min(g.inner_maxs[a], b->maxs[a]);
            }
        }
        g.begin = begin;
        g.end = end;
        g.children[0] = g.children[1] = -1;
        int index = static_cast<int>(groups.size());
        groups.push_back(g);
        if (end - begin <= LEAF_BRUSHES)
            return index;
        // Halve along the longest side, by brush centre; ties by list order.
        int axis = 0;
        for (int a = 1; a < 3; a++) {
            if (g.maxs[a] - g.mins[a] > g.maxs[axis] - g.mins[axis])
                axis = a;
        }
        int mid = begin + (end - begin) / 2;
        std::nth_element(order.begin() + begin, order.begin() + mid, order.begin() + end,
                         [&](int x, int y) {
                             float cx = brushes[x]->mins[axis] + brushes[x]->maxs[axis];
                             float cy = brushes[y]->mins[axis] + brushes[y]->maxs[axis];
                             return cx < cy || (cx == cy && x < y);
                         });
        int left = BuildGroup(begin, mid);
        int right = BuildGroup(mid, end);
        groups[index].children[0] = left;
        groups[index].children[1] = right;
        return index;
    }

    // Adds the bounds side codes of the group's brushes to the counts and
    // collects the brushes whose bounds straddle the plane.
    void CountGroup(int gi, int p, SplitScore* score) {
        const Group& g = groups[gi];
        int possible = BoundsPlaneSide(g.mins, g.maxs, p);
        int certain = BoundsPlaneSide(g.inner_mins, g.inner_maxs, p);
        bool front_known = (certain & PSIDE_FRONT) || !(possible & PSIDE_FRONT);
        bool back_known = (certain & PSIDE_BACK) || !(possible & PSIDE_BACK);
        bool may_straddle = (possible & PSIDE_BOTH) == PSIDE_BOTH;
        if (front_known && back_known && !may_straddle) {
            int size = g.end - g.begin;
            if (certain & PSIDE_FRONT)
                score->front += size;
            if (certain & PSIDE_BACK)
                score->back += size;
            return;
        }
        if (g.children[0] == -1) {
            for (int i = g.begin; i < g.end; i++) {
                const BspBrush* b = brushes[order[i]];
                int s = BoundsPlaneSide(b->mins, b->maxs, p);
                if (s & PSIDE_FRONT)
                    score->front++;
                if (s & PSIDE_BACK)
                    score->back++;
                if (s == PSIDE_BOTH)
                    straddlers.push_back(order[i]);
            }
            return;
        }
        CountGroup(g.children[0], p, score);
        CountGroup(g.children[1], p, score);
    }

    // Stops walking straddlers once the value can no longer beat best_value:
    // they only add splits and slivers, so the candidate has lost already,
    // and its remaining flags cannot matter.
    void Score(int p, int best_value, SplitScore* score) {
        const MapPlane& plane = PlaneOf(p);
        int count = static_cast<int>(brushes.size());
        straddlers.clear();
        CountGroup(0, p, score);

        // Brushes with a side on the plane: their code comes from that side,
        // not from their bounds.
        auto first = std::lower_bound(plane_users.begin(), plane_users.end(),
                                      std::make_pair(p >> 1, -1));
        auto last = first;
        for (; last != plane_users.end() && last->first == (p >> 1); ++last) {
            BspBrush* b = brushes[last->second];
            facing_mark[last->second] = 1;
            int code = 0;
            for (int i = 0; i < b->numsides && !code; i++) {
                if (b->sides[i].planenum == p)
                    code = PSIDE_BACK | PSIDE_FACING;
                else if (b->sides[i].planenum == (p ^ 1))
                    code = PSIDE_FRONT | PSIDE_FACING;
            }
            int bounds = BoundsPlaneSide(b->mins, b->maxs, p);
            if (bounds & PSIDE_FRONT)
                score->front--;
            if (bounds & PSIDE_BACK)
                score->back--;
            if (code & PSIDE_FRONT)
                score->front++;
            if (code & PSIDE_BACK)
                score->back++;
            score->facing++;
            MarkFacingSidesTested(b, p);
        }

        // Brushes whose bounds straddle the plane get the winding walk.
        for (int index : straddlers) {
            if (facing_mark[index])
                continue;
            bool hint = false;
            CountStraddleSplits(brushes[index], plane, &score->splits, &hint, &score->detailsplit,
                                &score->epsilonbrush);
            if (index == count - 1)
                score->hintsplit = hint;
            if (ValueOfScore(*score, plane) <= best_value)
                break;
        }

        for (auto it = first; it != last; ++it)
            facing_mark[it->second] = 0;
    }
};

}  // namespace

// ---- Allocation ---------------------------------------------------------------

BspBrush* NewBspBrush(int numsides) {
    if (numsides < 0)
        FatalError("NewBspBrush: bad side count %i", numsides);
    size_t size = sizeof(BspBrush) + static_cast<size_t>(numsides) * sizeof(BrushSide);
    BspBrush* b = static_cast<BspBrush*>(AllocZeroed(size, "NewBspBrush"));
    b->sides = reinterpret_cast<BrushSide*>(b + 1);
    return b;
}

void FreeBspBrush(BspBrush* b) {
    if (!b)
        return;
    for (int i = 0; i < b->numsides; i++)
        FreeWinding(b->sides[i].winding);
    std::free(b);
}

void FreeBspBrushList(BspBrush* list) {
    while (list) {
        BspBrush* next = list->next;
        FreeBspBrush(list);
        list = next;
    }
}

BspBrush* DuplicateBspBrush(const BspBrush* b) {
    BspBrush* nb = NewBspBrush(b->numsides);
    BrushSide* sides = nb->sides;
    *nb = *b;
    nb->sides = sides;
    nb->next = nullptr;  // the copy belongs to no list yet
    for (int i = 0; i < b->numsides; i++) {
        nb->sides[i] = b->sides[i];
        if (b->sides[i].winding)
            nb->sides[i].winding = DuplicateWinding(b->sides[i].winding);
    }
    return nb;
}

int CountBspBrushes(const BspBrush* list) {
    int count = 0;
    for (; list; list = list->next)
        count++;
    return count;
}

TreeNode* NewTreeNode() {
    TreeNode* node = static_cast<TreeNode*>(AllocZeroed(sizeof(TreeNode), "NewTreeNode"));
    live_tree_nodes++;
    return node;
}

void FreeTreeNode(TreeNode* node) {
    if (!node)
        return;
    live_tree_nodes--;
    std::free(node);
}

BspTree* NewBspTree() {
    BspTree* tree = static_cast<BspTree*>(AllocZeroed(sizeof(BspTree), "NewBspTree"));
    ResetBounds(tree->mins, tree->maxs);
    return tree;
}

void FreeBspTree(BspTree* tree) { std::free(tree); }

// ---- Brush geometry -------------------------------------------------------------

void ComputeBrushBounds(BspBrush* b) {
    ResetBounds(b->mins, b->maxs);
    for (int i = 0; i < b->numsides; i++) {
        const Winding* w = b->sides[i].winding;
        if (!w)
            continue;
        for (int j = 0; j < w->numpoints; j++)
            ExtendBounds(w->p[j], b->mins, b->maxs);
    }
}

void BuildBrushWindings(BspBrush* b) {
    for (int i = 0; i < b->numsides; i++) {
        BrushSide& side = b->sides[i];
        FreeWinding(side.winding);
        const MapPlane& plane = PlaneOf(side.planenum);
        Winding* w = BaseWindingForPlane(plane.normal, plane.dist);
        for (int j = 0; j < b->numsides && w; j++) {
            if (j == i || b->sides[j].bevel)
                continue;
            const MapPlane& flip = PlaneOf(b->sides[j].planenum ^ 1);
            KeepWindingFront(&w, flip.normal, flip.dist, SIDE_ON_EPSILON);
        }
        side.winding = w;
    }
    ComputeBrushBounds(b);
}

BspBrush* BoxBrush(const Vector& mins, const Vector& maxs) {
    BspBrush* b = NewBspBrush(6);
    b->numsides = 6;
    for (int i = 0; i < 3; i++) {
        Vector normal{0, 0, 0};
        normal[i] = 1;
        b->sides[i].planenum = LookupPlane(normal, maxs[i]);
        normal[i] = -1;
        b->sides[3 + i].planenum = LookupPlane(normal, -mins[i]);
    }
    BuildBrushWindings(b);
    return b;
}

float MeasureBrushVolume(const BspBrush* b) {
    if (!b)
        return 0;
    int first = 0;
    while (first < b->numsides && !b->sides[first].winding)
        first++;
    if (first == b->numsides)
        return 0;
    Vector corner = b->sides[first].winding->p[0];
    float volume = 0;
    for (int i = first; i < b->numsides; i++) {
        const Winding* w = b->sides[i].winding;
        if (!w)
            continue;
        const MapPlane& plane = PlaneOf(b->sides[i].planenum);
        float height = -(DotProduct(corner, plane.normal) - plane.dist);
        volume += MeasureWindingArea(w) * height;
    }
    return volume / 3;
}

int DominantBrushSide(const BspBrush* b, int planenum) {
    const MapPlane& plane = PlaneOf(planenum);
    int side = PSIDE_FRONT;
    float max = 0;
    for (int i = 0; i < b->numsides; i++) {
        const Winding* w = b->sides[i].winding;
        if (!w)
            continue;
        for (int j = 0; j < w->numpoints; j++) {
            float d = DotProduct(w->p[j], plane.normal) - plane.dist;
            if (d > max) {
                max = d;
                side = PSIDE_FRONT;
            }
            if (-d > max) {
                max = -d;
                side = PSIDE_BACK;
            }
        }
    }
    return side;
}

void SplitBspBrush(const BspBrush* b, int planenum, BspBrush** front, BspBrush** back) {
    *front = nullptr;
    *back = nullptr;
    const MapPlane& plane = PlaneOf(planenum);

    // Wholly on one side: no cut, just a copy.
    float d_front, d_back;
    BrushPlaneReach(b, plane, &d_front, &d_back);
    if (d_front < SPLIT_EPSILON) {
        *back = DuplicateBspBrush(b);
        return;
    }
    if (d_back > -SPLIT_EPSILON) {
        *front = DuplicateBspBrush(b);
        return;
    }

    // The polygon of the plane inside the brush, which both halves will share.
    Winding* mid = BaseWindingForPlane(plane.normal, plane.dist);
    for (int i = 0; i < b->numsides && mid; i++) {
        const MapPlane& flip = PlaneOf(b->sides[i].planenum ^ 1);
        KeepWindingFront(&mid, flip.normal, flip.dist, SIDE_ON_EPSILON);
    }
    if (!mid || IsTinyWinding(mid)) {
        FreeWinding(mid);
        if (DominantBrushSide(b, planenum) == PSIDE_FRONT)
            *front = DuplicateBspBrush(b);
        else
            *back = DuplicateBspBrush(b);
        return;
    }
    if (IsHugeWinding(mid))
        VerbosePrint("WARNING: huge winding\n");

    BspBrush* parts[2];
    for (int k = 0; k < 2; k++) {
        parts[k] = NewBspBrush(b->numsides + 1);
        parts[k]->map_brush = b->map_brush;
    }
    for (int i = 0; i < b->numsides; i++) {
        const BrushSide& s = b->sides[i];
        if (!s.winding)
            continue;
        Winding* cw[2];
        ClipWinding(s.winding, plane.normal, plane.dist, 0, &cw[0], &cw[1]);
        for (int k = 0; k < 2; k++) {
            if (cw[k])
                AppendSide(parts[k], s, cw[k]);
        }
    }

    // Parts that lost their shape or ran out of the map are dropped whole.
    for (int k = 0; k < 2; k++) {
        ComputeBrushBounds(parts[k]);
        bool in_range = BoundsInRange(parts[k]);
        if (!in_range)
            VerbosePrint("bogus brush after clip\n");
        if (parts[k]->numsides < 3 || !in_range) {
            FreeBspBrush(parts[k]);
            parts[k] = nullptr;
        }
    }
    if (!parts[0] && !parts[1]) {
        FreeWinding(mid);
        VerbosePrint("split removed brush\n");
        return;
    }
    if (!parts[0] || !parts[1]) {
        FreeWinding(mid);
        VerbosePrint("split not on both sides\n");
        if (parts[0]) {
            FreeBspBrush(parts[0]);
            *front = DuplicateBspBrush(b);
        } else {
            FreeBspBrush(parts[1]);
            *back = DuplicateBspBrush(b);
        }
        return;
    }

    // Close both halves with the cut; it lies on a node plane from now on.
    for (int k = 0; k < 2; k++) {
        BrushSide cut{};
        cut.planenum = k == 0 ? planenum ^ 1 : planenum;
        cut.texinfo = -1;
        AppendSide(parts[k], cut, k == 0 ? DuplicateWinding(mid) : mid);
    }
    for (int k = 0; k < 2; k++) {
        if (MeasureBrushVolume(parts[k]) < microvolume) {
            FreeBspBrush(parts[k]);
            parts[k] = nullptr;
        }
    }
    *front = parts[0];
    *back = parts[1];
}

// ---- Block brush lists ----------------------------------------------------------

int BoundsPlaneSide(const Vector& mins, const Vector& maxs, int planenum) {
    const MapPlane& plane = PlaneOf(planenum);
    int side = 0;
    // The fast path is written for the positive plane of an axial pair (the
    // only kind the heuristic asks about); a flipped axial plane takes the
    // general corner test below, which gives it the right answer too.
    if (plane.type < 3 && plane.normal[plane.type] > 0) {
        int axis = plane.type;
        if (maxs[axis] > plane.dist + SIDE_ON_EPSILON)
            side |= PSIDE_FRONT;
        if (mins[axis] < plane.dist - SIDE_ON_EPSILON)
            side |= PSIDE_BACK;
        return side;
    }
    Vector corners[2];
    for (int i = 0; i < 3; i++) {
        if (plane.normal[i] < 0) {
            corners[0][i] = mins[i];
            corners[1][i] = maxs[i];
        } else {
            corners[0][i] = maxs[i];
            corners[1][i] = mins[i];
        }
    }
    float d_high = DotProduct(plane.normal, corners[0]) - plane.dist;
    float d_low = DotProduct(plane.normal, corners[1]) - plane.dist;
    if (d_high > SIDE_ON_EPSILON)
        side |= PSIDE_FRONT;
    if (d_low < -SIDE_ON_EPSILON)
        side |= PSIDE_BACK;
    return side;
}

BspBrush* TrimBrushToBlock(BspBrush* b, const int block_planes[4], const Vector& mins,
                           const Vector& maxs) {
    // block_planes: X max, X min, Y max, Y min, all with the positive normal.
    for (int axis = 0; axis < 2 && b; axis++) {
        BspBrush *front, *back;
        if (b->maxs[axis] > maxs[axis]) {
            SplitBspBrush(b, block_planes[2 * axis], &front, &back);
            FreeBspBrush(b);
            FreeBspBrush(front);
            b = back;
        }
        if (b && b->mins[axis] < mins[axis]) {
            SplitBspBrush(b, block_planes[2 * axis + 1], &front, &back);
            FreeBspBrush(b);
            FreeBspBrush(back);
            b = front;
        }
    }
    if (!b)
        return nullptr;
    // Sides on the block boundary face the next block, never the player.
    for (int i = 0; i < b->numsides; i++) {
        BrushSide& s = b->sides[i];
        for (int k = 0; k < 4; k++) {
            if ((s.planenum & ~1) == block_planes[k]) {
                s.texinfo = -1;
                s.visible = false;
            }
        }
    }
    return b;
}

BspBrush* BrushListForBounds(int first, int end, const Vector& mins, const Vector& maxs) {
    int block_planes[4];
    for (int axis = 0; axis < 2; axis++) {
        Vector normal{0, 0, 0};
        normal[axis] = 1;
        block_planes[2 * axis] = LookupPlane(normal, maxs[axis]);
        block_planes[2 * axis + 1] = LookupPlane(normal, mins[axis]);
    }

    BspBrush* list = nullptr;
    for (int i = first; i < end; i++) {
        MapBrush& mb = map_brushes[i];
        if (mb.numsides == 0)
            continue;
        bool apart = false;
        for (int axis = 0; axis < 3; axis++) {
            if (mb.mins[axis] >= maxs[axis] || mb.maxs[axis] <= mins[axis])
                apart = true;
        }
        if (apart)
            continue;

        BspBrush* b = NewBspBrush(mb.numsides);
        b->map_brush = &mb;
        b->numsides = mb.numsides;
        for (int j = 0; j < mb.numsides; j++) {
            BrushSide& s = b->sides[j];
            s = mb.sides[j];
            if (s.winding)
                s.winding = DuplicateWinding(s.winding);
            if (s.surf & SURF_HINT)
                s.visible = true;
        }
        b->mins = mb.mins;
        b->maxs = mb.maxs;

        b = TrimBrushToBlock(b, block_planes, mins, maxs);
        if (!b)
            continue;
        b->next = list;
        list = b;
    }
    return list;
}

// ---- The tree -------------------------------------------------------------------

int ClassifyBrushAgainstPlane(const BspBrush* b, int planenum, int* splits, bool* hintsplit,
                              bool* detailsplit, int* epsilonbrush) {
    *splits = 0;
    *hintsplit = false;

    // A side on the plane itself decides without any winding test.
    for (int i = 0; i < b->numsides; i++) {
        int num = b->sides[i].planenum;
        if (num < 0 || num >= MAX_MAP_PLANES)
            FatalError("bad planenum");
        if (num == planenum)
            return PSIDE_BACK | PSIDE_FACING;
        if (num == (planenum ^ 1))
            return PSIDE_FRONT | PSIDE_FACING;
    }

    int s = BoundsPlaneSide(b->mins, b->maxs, planenum);
    if (s != PSIDE_BOTH)
        return s;

    // The bounds straddle the plane: count the visible sides it would cut.
    CountStraddleSplits(b, PlaneOf(planenum), splits, hintsplit, detailsplit, epsilonbrush);
    return PSIDE_BOTH;
}

void AssertPlaneNotOnAncestor(int planenum, const TreeNode* node, const BspBrush* tried) {
    for (const TreeNode* p = node->parent; p; p = p->parent) {
        if (p->planenum == planenum) {
            FatalError("Tried parent\n  Brush Bounds: %g %g %g -> %g %g %g\n", tried->mins[0],
                       tried->mins[1], tried->mins[2], tried->maxs[0], tried->maxs[1],
                       tried->maxs[2]);
        }
    }
}

namespace {

// Whether SplitBspBrush would give two halves, found without making them: the
// heuristic asks this of the node's volume for every candidate plane, and the
// halves it made only to free them again were much of the tree's time. The
// same steps on the same points (the windings go into buffers on the stack)
// reach the same answer and print the same -v messages.
bool SplitKeepsBothHalves(const BspBrush* b, int planenum) {
    const MapPlane& plane = PlaneOf(planenum);
    float d_front, d_back;
    BrushPlaneReach(b, plane, &d_front, &d_back);
    if (d_front < SPLIT_EPSILON || d_back > -SPLIT_EPSILON)
        return false;

    WindingBuffer mid_buffer, spare_buffer;
    Winding* mid = mid_buffer.Init();
    Winding* spare = spare_buffer.Init();
    BaseWindingForPlaneInto(plane.normal, plane.dist, mid);
    for (int i = 0; i < b->numsides && mid->numpoints > 0; i++) {
        const MapPlane& flip = PlaneOf(b->sides[i].planenum ^ 1);
        KeepWindingFrontInto(mid, flip.normal, flip.dist, SIDE_ON_EPSILON, spare);
        std::swap(mid, spare);
    }
    if (mid->numpoints == 0 || IsTinyWinding(mid))
        return false;  // the whole brush goes to one side
    if (IsHugeWinding(mid))
        VerbosePrint("WARNING: huge winding\n");

    // Each half as SplitBspBrush builds it: the clipped side windings in side
    // order, then the cut; its volume summed in that order from the corner of
    // its first winding, as MeasureBrushVolume does.
    struct Half {
        int numsides = 0;
        Vector mins, maxs;
        Vector corner;
        float volume = 0;
    } halves[2];
    for (Half& h : halves)
        ResetBounds(h.mins, h.maxs);
    WindingBuffer piece_buffers[2];
    Winding* pieces[2] = {piece_buffers[0].Init(), piece_buffers[1].Init()};
    for (int i = 0; i < b->numsides; i++) {
        const BrushSide& s = b->sides[i];
        if (!s.winding)
            continue;
        ClipWindingInto(s.winding, plane.normal, plane.dist, 0, pieces[0], pieces[1]);
        const MapPlane& side_plane = PlaneOf(s.planenum);
        for (int k = 0; k < 2; k++) {
            const Winding* w = pieces[k];
            if (w->numpoints == 0)
                continue;
            Half& h = halves[k];
            if (h.numsides == 0)
                h.corner = w->p[0];
            h.numsides++;
            for (int j = 0; j < w->numpoints; j++)
                ExtendBounds(w->p[j], h.mins, h.maxs);
            float height = -(DotProduct(h.corner, side_plane.normal) - side_plane.dist);
            h.volume += MeasureWindingArea(w) * height;
        }
    }

    bool kept[2];
    for (int k = 0; k < 2; k++) {
        Half& h = halves[k];
        bool in_range = true;
        for (int axis = 0; axis < 3; axis++)
            if (h.mins[axis] < min_bound || h.maxs[axis] > max_bound)
                in_range = false;
        if (!in_range)
            VerbosePrint("bogus brush after clip\n");
        kept[k] = h.numsides >= 3 && in_range;
    }
    if (!kept[0] && !kept[1]) {
        VerbosePrint("split removed brush\n");
        return false;
    }
    if (!kept[0] || !kept[1]) {
        VerbosePrint("split not on both sides\n");
        return false;
    }

    const float mid_area = MeasureWindingArea(mid);
    for (int k = 0; k < 2; k++) {
        Half& h = halves[k];
        const MapPlane& cut = PlaneOf(k == 0 ? planenum ^ 1 : planenum);
        float height = -(DotProduct(h.corner, cut.normal) - cut.dist);
        h.volume += mid_area * height;
        if (h.volume / 3 < microvolume)
            return false;
    }
    return true;
}

}  // namespace

bool PlaneCutsVolume(int planenum, const TreeNode* node) {
    if (!node->volume)
        return false;
    // A volume wholly on one side splits into a copy alone; say so without
    // making the copy.
    float d_front, d_back;
    BrushPlaneReach(node->volume, PlaneOf(planenum), &d_front, &d_back);
    if (d_front < SPLIT_EPSILON || d_back > -SPLIT_EPSILON)
        return false;
    return SplitKeepsBothHalves(node->volume, planenum);
}

BrushSide* ChooseSplitSide(BspBrush* list, TreeNode* node) {
    int best_value = VALUE_NONE;
    BrushSide* best_side = nullptr;
    bool use_index = CountBspBrushes(list) >= split_index_min_brushes;
    SplitIndex index;
    bool index_built = false;

    // Structural before detail, visible before non-visible.
    for (int pass = 0; pass < 4; pass++) {
        bool want_detail = (pass & 1) != 0;
        bool want_visible = pass < 2;
        for (BspBrush* brush = list; brush; brush = brush->next) {
            bool is_detail = (brush->map_brush->contents & CONTENTS_DETAIL) != 0;
            if (is_detail != want_detail)
                continue;
            for (int i = 0; i < brush->numsides; i++) {
                BrushSide* side = &brush->sides[i];
                if (!SideIsCandidate(*side) || side->visible != want_visible)
                    continue;
                int p = side->planenum & ~1;
                AssertPlaneNotOnAncestor(p, node, brush);
                if (!PlaneCutsVolume(p, node))
                    continue;

                const MapPlane& plane = PlaneOf(p);
                SplitScore score{};
                if (use_index) {
                    if (!index_built) {
                        index.Build(list);
                        index_built = true;
                    }
                    index.Score(p, best_value, &score);
                } else {
                    ScoreByScan(list, p, &score);
                }
                int value = ValueOfScore(score, plane);
                // Only a hint side may cut a hint side, unless the cut also runs
                // through detail and the candidate is structural.
                if (score.hintsplit && !(side->surf & SURF_HINT)) {
                    if (!(score.detailsplit && !(side->contents & CONTENTS_DETAIL)))
                        value = VALUE_NONE;
                }
                if (value > best_value) {
                    best_value = value;
                    best_side = side;
                }
            }
        }
        if (best_side) {
            if (pass > 1)
                bsp_counters.nonvis_nodes++;
            if (pass > 0)
                node->detail_separator = true;
            break;
        }
    }
    ClearTestedMarks(list);

    // Classification is a pure function of brush and plane, so the codes of
    // the winner are those it had while it was being scored.
    if (best_side) {
        int p = best_side->planenum & ~1;
        for (BspBrush* b = list; b; b = b->next) {
            int splits = 0, epsilonbrush = 0;
            bool hintsplit = false, detailsplit = false;
            b->testside = ClassifyBrushAgainstPlane(b, p, &splits, &hintsplit, &detailsplit,
                                                    &epsilonbrush);
            b->side = b->testside;
        }
    }
    return best_side;
}

int ScoreSplitPlane(BspBrush* list, int planenum, bool sorted, bool* hintsplit, bool* detailsplit) {
    SplitScore score{};
    if (sorted) {
        SplitIndex index;
        index.Build(list);
        index.Score(planenum, INT_MIN, &score);
    } else {
        ScoreByScan(list, planenum, &score);
    }
    ClearTestedMarks(list);
    *hintsplit = score.hintsplit;
    *detailsplit = score.detailsplit;
    return ValueOfScore(score, PlaneOf(planenum));
}

void PartitionBrushList(BspBrush* list, const TreeNode* node, BspBrush** front, BspBrush** back) {
    *front = nullptr;
    *back = nullptr;
    for (BspBrush* b = list; b; b = b->next) {
        if (b->side == PSIDE_BOTH) {
            BspBrush *f, *bk;
            SplitBspBrush(b, node->planenum, &f, &bk);
            if (f) {
                f->next = *front;
                *front = f;
            }
            if (bk) {
                bk->next = *back;
                *back = bk;
            }
            continue;
        }
        BspBrush* copy = DuplicateBspBrush(b);
        if (b->side & PSIDE_FACING) {
            // Its side on the node plane is settled: no candidate, no face.
            for (int i = 0; i < copy->numsides; i++) {
                if ((copy->sides[i].planenum & ~1) == node->planenum)
                    copy->sides[i].texinfo = -1;
            }
        }
        if (b->side & PSIDE_FRONT) {
            copy->next = *front;
            *front = copy;
        } else if (b->side & PSIDE_BACK) {
            copy->next = *back;
            *back = copy;
        } else {
            // Flat within the tolerance on the plane itself: it bounds no volume.
            FreeBspBrush(copy);
        }
    }
}

void MakeLeaf(TreeNode* node, BspBrush* list) {
    node->planenum = -1;
    node->contents = 0;
    for (BspBrush* b = list; b; b = b->next) {
        int contents = b->map_brush->contents;
        if (contents & CONTENTS_SOLID) {
            bool all_on_nodes = true;
            for (int i = 0; i < b->numsides; i++) {
                if (b->sides[i].texinfo != -1) {
                    all_on_nodes = false;
                    break;
                }
            }
            // Every side on a node plane: the leaf is exactly this brush.
            if (all_on_nodes) {
                node->contents = CONTENTS_SOLID;
                break;
            }
        }
        node->contents |= contents;
    }
    node->brushlist = list;
}

void GrowTree(TreeNode* node, BspBrush* list) {
    bsp_counters.nodes++;
    BrushSide* side = ChooseSplitSide(list, node);
    if (!side) {
        MakeLeaf(node, list);
        return;
    }
    node->side = *side;
    node->side.winding = nullptr;  // stays with the brush, which is freed below
    node->planenum = side->planenum & ~1;

    BspBrush *front, *back;
    PartitionBrushList(list, node, &front, &back);
    FreeBspBrushList(list);

    for (int k = 0; k < 2; k++) {
        node->children[k] = NewTreeNode();
        node->children[k]->parent = node;
    }
    SplitBspBrush(node->volume, node->planenum, &node->children[0]->volume,
                  &node->children[1]->volume);
    GrowTree(node->children[0], front);
    GrowTree(node->children[1], back);
}

BspTree* BrushBSP(BspBrush* list, const Vector& mins, const Vector& maxs) {
    VerbosePrint("--- BrushBSP ---\n");
    BspTree* tree = NewBspTree();
    bsp_counters = {};

    for (BspBrush* b = list; b; b = b->next) {
        if (MeasureBrushVolume(b) < microvolume) {
            std::printf("WARNING: entity %i, brush %i: microbrush\n  Bounds: %g %g %g -> %g %g %g\n",
                        b->map_brush->entitynum, b->map_brush->brushnum, b->mins[0], b->mins[1],
                        b->mins[2], b->maxs[0], b->maxs[1], b->maxs[2]);
        }
        bsp_counters.brushes++;
        for (int i = 0; i < b->numsides; i++) {
            const BrushSide& s = b->sides[i];
            if (s.bevel || !s.winding || s.texinfo == -1)
                continue;
            if (s.visible)
                bsp_counters.visible_faces++;
            else
                bsp_counters.nonvisible_faces++;
        }
        ExtendBounds(b->mins, tree->mins, tree->maxs);
        ExtendBounds(b->maxs, tree->mins, tree->maxs);
    }
    VerbosePrint("%5i brushes\n", bsp_counters.brushes);
    VerbosePrint("%5i visible faces\n", bsp_counters.visible_faces);
    VerbosePrint("%5i nonvisible faces\n", bsp_counters.nonvisible_faces);

    bsp_counters.nodes = 0;
    bsp_counters.nonvis_nodes = 0;
    TreeNode* head = NewTreeNode();
    head->volume = BoxBrush(mins, maxs);
    tree->headnode = head;
    GrowTree(head, list);

    VerbosePrint("%5i visible nodes\n", bsp_counters.nodes / 2 - bsp_counters.nonvis_nodes);
    VerbosePrint("%5i nonvis nodes\n", bsp_counters.nonvis_nodes);
    VerbosePrint("%5i leafs\n", (bsp_counters.nodes + 1) / 2);
    return tree;
}
