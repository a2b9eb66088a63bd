// compiler/csg.cpp
#include "compiler/csg.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/core.h"
#include "common/mathlib.h"
#include "compiler/brushes.h"

CsgCounters csg_counters;

namespace {

// Fragment count of a carve that was not tried; larger than any real count,
// so the other brush's carve wins and two untried carves never pass the
// shatter test.
constexpr int COUNT_NOT_TRIED = 999999;

bool BoundsOverlap(const BspBrush* a, const BspBrush* b) {
    for (int axis = 0; axis < 3; axis++) {
        if (a->mins[axis] >= b->maxs[axis] || a->maxs[axis] <= b->mins[axis])
            return false;
    }
    return true;
}

// What the rules make of one pair: nothing, one brush dropped because it lies
// inside the other, or one brush replaced by its pieces.
enum class Carve { None, DropFirst, DropSecond, CarveFirst, CarveSecond };

// Decides one pair; *pieces receives the pieces of a carve (the other
// subtraction is freed here). Changes neither brush.
Carve DecidePair(BspBrush* b1, BspBrush* b2, BspBrush** pieces) {
    BspBrush* sub = nullptr;
    BspBrush* sub2 = nullptr;
    int c1 = COUNT_NOT_TRIED;
    int c2 = COUNT_NOT_TRIED;
    *pieces = nullptr;

    if (MayCarve(b2, b1)) {
        sub = SubtractBspBrush(b1, b2);
        if (sub == b1)
            return Carve::None;
        if (!sub)
            return Carve::DropFirst;
        c1 = CountBspBrushes(sub);
    }
    if (MayCarve(b1, b2)) {
        sub2 = SubtractBspBrush(b2, b1);
        if (sub2 == b2) {
            FreeBspBrushList(sub);
            return Carve::None;
        }
        if (!sub2) {
            FreeBspBrushList(sub);
            return Carve::DropSecond;
        }
        c2 = CountBspBrushes(sub2);
    }
    if (!sub && !sub2)
        return Carve::None;
    if (c1 > 1 && c2 > 1) {
        // Both would shatter: leave them overlapping.
        FreeBspBrushList(sub);
        FreeBspBrushList(sub2);
        return Carve::None;
    }
    // The fewer pieces win; on a tie b2 is carved.
    if (c1 < c2) {
        FreeBspBrushList(sub2);
        *pieces = sub;
        return Carve::CarveFirst;
    }
    FreeBspBrushList(sub);
    *pieces = sub2;
    return Carve::CarveSecond;
}

// The working list of ChopBrushes, kept so that no step of the scan costs a
// walk of the whole list. Every carve or drop turns the list round (the
// remaining brushes in reverse order, the pieces at the old tail becoming the
// new head); here that is one flag over a chain ordered by labels, so the
// list order is rising labels while forward, falling ones otherwise.
//
// Only pairs whose bounds overlap can do anything, so each brush keeps its
// overlapping neighbours, and a b1 looks at those alone, in list order:
// exactly the pairs the full scan would not skip. Brushes never change once
// made, so a pair once left untouched stays so and is not tried again
// (except in verbose mode, where every try prints its messages as the full
// scan would).
struct ChopState {
    std::vector<BspBrush*> brush_of;          // by id; none once dropped or kept
    std::vector<std::vector<int>> neighbors;  // by id: ids whose bounds overlap
    std::vector<long long> label;
    std::vector<int> lower, higher;           // chain neighbours by label, -1 past the ends
    int low_end = -1, high_end = -1;
    bool forward = true;
    std::set<std::pair<int, int>> untouched;  // (b1 id, b2 id) in those roles

    int Head() const { return forward ? low_end : high_end; }
    int Next(int id) const { return forward ? higher[id] : lower[id]; }
    bool Before(int x, int y) const { return forward ? label[x] < label[y] : label[x] > label[y]; }

    // Registers b at the tail of the working list.
    int AppendAtTail(BspBrush* b) {
        int id = static_cast<int>(brush_of.size());
        brush_of.push_back(b);
        neighbors.emplace_back();
        lower.push_back(-1);
        higher.push_back(-1);
        if (high_end == -1) {
            label.push_back(0);
            low_end = high_end = id;
        } else if (forward) {
            label.push_back(label[high_end] + 1);
            lower[id] = high_end;
            higher[high_end] = id;
            high_end = id;
        } else {
            label.push_back(label[low_end] - 1);
            higher[id] = low_end;
            lower[low_end] = id;
            low_end = id;
        }
        return id;
    }

    // Takes the brush out of the working list (to the keep list or freed).
    void Unlink(int id) {
        if (lower[id] != -1)
            higher[lower[id]] = higher[id];
        else
            low_end = higher[id];
        if (higher[id] != -1)
            lower[higher[id]] = lower[id];
        else
            high_end = lower[id];
        brush_of[id] = nullptr;
    }

    void Link(int a, int b) {
        neighbors[a].push_back(b);
        neighbors[b].push_back(a);
    }

    // Sweep along the longest side of the list's bounds: only brushes that
    // overlap along it can overlap at all.
    void RegisterList(BspBrush* list) {
        Vector mins, maxs;
        ResetBounds(mins, maxs);
        for (BspBrush* b = list; b; b = b->next) {
            AppendAtTail(b);
            ExtendBounds(b->mins, mins, maxs);
            ExtendBounds(b->maxs, mins, maxs);
        }
        int axis = 0;
        for (int a = 1; a < 3; a++) {
            if (maxs[a] - mins[a] > maxs[axis] - mins[axis])
                axis = a;
        }
        std::vector<int> sweep(brush_of.size());
        for (size_t i = 0; i < sweep.size(); i++)
            sweep[i] = static_cast<int>(i);
        std::sort(sweep.begin(), sweep.end(), [&](int x, int y) {
            float mx = brush_of[x]->mins[axis], my = brush_of[y]->mins[axis];
            return mx < my || (mx == my && x < y);
        });
        for (size_t i = 0; i < sweep.size(); i++) {
            const BspBrush* a = brush_of[sweep[i]];
            for (size_t j = i + 1;
                 j < sweep.size() && brush_of[sweep[j]]->mins[axis] < a->maxs[axis]; j++) {
                if (BoundsOverlap(a, brush_of[sweep[j]]))
                    Link(sweep[i], sweep[j]);
            }
        }
    }

    // Pieces go after the tail in their list order and are compared with
    // every brush still in the working list.
    void AppendPieces(BspBrush* pieces) {
        while (pieces) {
            BspBrush* next = pieces->next;
            pieces->next = nullptr;
            int id = AppendAtTail(pieces);
            for (int other = 0; other < id; other++) {
                if (brush_of[other] && BoundsOverlap(pieces, brush_of[other]))
                    Link(id, other);
            }
            pieces = next;
        }
    }

    // Takes a brush out and turns the rest of the list round.
    void DropAndTurn(int id) {
        FreeBspBrush(brush_of[id]);
        Unlink(id);
        forward = !forward;
    }

    // The brushes still in the working list whose bounds overlap b1's, in
    // list order. All of them lie after b1: it is the head of the list.
    void Candidates(int id1, std::vector<int>* out) {
        out->clear();
        std::vector<int>& list = neighbors[id1];
        size_t live = 0;
        for (size_t i = 0; i < list.size(); i++) {
            if (brush_of[list[i]]) {
                list[live++] = list[i];
                out->push_back(list[i]);
            }
        }
        list.resize(live);
        std::sort(out->begin(), out->end(), [&](int x, int y) { return Before(x, y); });
    }
};

}  // namespace

bool BrushesApart(const BspBrush* a, const BspBrush* b) {
    for (int axis = 0; axis < 3; axis++) {
        if (a->mins[axis] >= b->maxs[axis] || a->maxs[axis] <= b->mins[axis])
            return true;
    }
    // A shared plane facing opposite ways: they meet at most in that plane.
    for (int i = 0; i < a->numsides; i++) {
        for (int j = 0; j < b->numsides; j++) {
            if (a->sides[i].planenum == (b->sides[j].planenum ^ 1))
                return true;
        }
    }
    return false;
}

bool MayCarve(const BspBrush* b1, const BspBrush* b2) {
    int c1 = b1->map_brush->contents;
    int c2 = b2->map_brush->contents;
    if ((c1 & CONTENTS_DETAIL) && !(c2 & CONTENTS_DETAIL))
        return false;
    return (c1 & CONTENTS_SOLID) != 0;
}

BspBrush* SubtractBspBrush(BspBrush* a, const BspBrush* b) {
    BspBrush* inside = a;
    BspBrush* outside = nullptr;
    for (int i = 0; i < b->numsides && inside; i++) {
        BspBrush *front, *back;
        SplitBspBrush(inside, b->sides[i].planenum, &front, &back);
        if (inside != a)
            FreeBspBrush(inside);
        if (front) {
            front->next = outside;
            outside = front;
        }
        inside = back;
    }
    if (!inside) {
        // Some side of b left nothing of a behind it: no real overlap.
        FreeBspBrushList(outside);
        return a;
    }
    if (inside != a)
        FreeBspBrush(inside);
    return outside;
}

BspBrush* AppendBrushList(BspBrush* list, BspBrush* tail) {
    while (list) {
        BspBrush* next = list->next;
        tail->next = list;
        list->next = nullptr;
        tail = list;
        list = next;
    }
    return tail;
}

BspBrush* DropBrushFromList(BspBrush* list, BspBrush* brush) {
    BspBrush* out = nullptr;
    while (list) {
        BspBrush* next = list->next;
        if (list == brush) {
            FreeBspBrush(list);
        } else {
            list->next = out;
            out = list;
        }
        list = next;
    }
    return out;
}

BspBrush* ChopBrushes(BspBrush* list) {
    VerbosePrint("---- ChopBrushes ----\n");
    csg_counters = {};
    csg_counters.original_brushes = CountBspBrushes(list);
    VerbosePrint("original brushes: %i\n", csg_counters.original_brushes);
    if (!list)
        return nullptr;

    ChopState state;
    state.RegisterList(list);
    std::vector<int> candidates;
    BspBrush* keep = nullptr;

    // Each b1 is the head of the working list: the brushes before it have
    // all been moved to keep. Every carve starts the scan again at the head.
restart:
    for (int id1 = state.Head(); id1 != -1; id1 = state.Head()) {
        BspBrush* b1 = state.brush_of[id1];
        state.Candidates(id1, &candidates);
        for (int id2 : candidates) {
            if (state.untouched.count({id1, id2}))
                continue;
            BspBrush* b2 = state.brush_of[id2];
            BspBrush* pieces = nullptr;
            Carve carve = BrushesApart(b1, b2) ? Carve::None : DecidePair(b1, b2, &pieces);
            if (carve == Carve::None) {
                if (!verbose)
                    state.untouched.insert({id1, id2});
                continue;
            }
            state.AppendPieces(pieces);
            bool first = carve == Carve::DropFirst || carve == Carve::CarveFirst;
            state.DropAndTurn(first ? id1 : id2);
            goto restart;
        }
        state.Unlink(id1);
        b1->next = keep;
        keep = b1;
    }
    csg_counters.output_brushes = CountBspBrushes(keep);
    VerbosePrint("output brushes: %i\n", csg_counters.output_brushes);
    return keep;
}
