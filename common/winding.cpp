// common/winding.cpp
#include "common/winding.h"

#include <cstdlib>
#include <cstring>

#include "common/core.h"

// The compiler's map coordinate limits. The compiler's settings define them;
// these weak fallbacks keep the library whole in builds without the compiler
// (the lighter, the library's own tests), where the compiler's defaults apply.
__attribute__((weak)) int max_bound = 16384;
__attribute__((weak)) int min_bound = -16384;

namespace {

enum PointSide { SIDE_FRONT = 0, SIDE_BACK = 1, SIDE_ON = 2 };

// Per-point distances and classes of one clip, on the caller's stack so that
// threads may clip different windings at once. Entry count repeats entry 0, so
// edge i always runs from point i to point i + 1.
struct PointClasses {
    float dists[CLIP_WORK_POINTS];
    int sides[CLIP_WORK_POINTS];
    int counts[3];
};

// Longer edges than this make a winding worth keeping.
constexpr double TINY_EDGE_LENGTH = 0.2;

// Turns sharper than this keep their point.
constexpr double COLLINEAR_DOT = 0.999;

// Half-width of the base winding: reaches past every coordinate a map may use.
constexpr float BASE_WINDING_HALF_WIDTH = 32768;

// Starting best magnitude of the axis search: any real component beats it, a
// not-a-number never does.
constexpr float NO_AXIS_BEST = -32768;

void ClassifyPoints(const Winding* in, const Vector& normal, float dist, float epsilon,
                    PointClasses& c) {
    int n = in->numpoints;
    if (n > MAX_POINTS_ON_WINDING)
        FatalError("ClipWinding: MAX_POINTS_ON_WINDING");
    if (n < 0)
        FatalError("ClipWinding: winding with a point count of %i (freed?)", n);
    c.counts[SIDE_FRONT] = c.counts[SIDE_BACK] = c.counts[SIDE_ON] = 0;
    for (int i = 0; i < n; i++) {
        float d = DotProduct(in->p[i], normal) - dist;
        int side;
        if (d > epsilon)
            side = SIDE_FRONT;
        else if (d < -epsilon)
            side = SIDE_BACK;
        else
            side = SIDE_ON;
        c.dists[i] = d;
        c.sides[i] = side;
        c.counts[side]++;
    }
    c.dists[n] = n > 0 ? c.dists[0] : 0;
    c.sides[n] = n > 0 ? c.sides[0] : SIDE_ON;
}

// The capacity is checked before each write, so a result that outgrows its
// estimate stops the run instead of running past the block.
void AppendClipPoint(Winding* w, const Vector& point) {
    if (w->numpoints >= w->maxpoints)
        FatalError("ClipWinding: points exceeded estimate");
    w->p[w->numpoints++] = point;
}

void CheckClipResult(const Winding* w) {
    if (w->numpoints > MAX_POINTS_ON_WINDING)
        FatalError("ClipWinding: MAX_POINTS_ON_WINDING");
}

}  // namespace

Winding* NewWinding(int capacity) {
    if (capacity < 0)
        FatalError("NewWinding: bad capacity %i", capacity);
    // The points follow the record in the same block; the record's size is a
    // multiple of its pointer alignment, which covers the floats' alignment.
    size_t bytes = sizeof(Winding) + static_cast<size_t>(capacity) * sizeof(Vector);
    void* block = std::calloc(1, bytes);
    if (!block)
        FatalError("NewWinding: out of memory for %i points", capacity);
    Winding* w = static_cast<Winding*>(block);
    w->numpoints = 0;
    w->maxpoints = capacity;
    w->p = reinterpret_cast<Vector*>(static_cast<char*>(block) + sizeof(Winding));
    return w;
}

void FreeWinding(Winding* w) {
    if (!w)
        return;
    if (w->numpoints == FREED_WINDING_MARK)
        FatalError("FreeWinding: freed a freed winding");
    w->numpoints = FREED_WINDING_MARK;
    std::free(w);
}

Winding* DuplicateWinding(const Winding* w) {
    Winding* copy = NewWinding(w->numpoints);
    copy->numpoints = w->numpoints;
    if (w->numpoints > 0)
        std::memcpy(copy->p, w->p, static_cast<size_t>(w->numpoints) * sizeof(Vector));
    return copy;
}

Winding* FlipWindingOrder(const Winding* w) {
    int n = w->numpoints;
    Winding* flipped = NewWinding(n);
    for (int i = 0; i < n; i++)
        flipped->p[i] = w->p[n - 1 - i];
    flipped->numpoints = n;
    return flipped;
}

float MeasureWindingArea(const Winding* w) {
    float total = 0;
    // A fan from the first point; fewer than three points leave the loop empty.
    for (int i = 2; i < w->numpoints; i++) {
        Vector d1 = VectorSubtract(w->p[i - 1], w->p[0]);
        Vector d2 = VectorSubtract(w->p[i], w->p[0]);
        total += 0.5f * VectorLength(CrossProduct(d1, d2));
    }
    return total;
}

void AverageWindingPoint(const Winding* w, Vector& center) {
    Vector sum{0, 0, 0};
    for (int i = 0; i < w->numpoints; i++)
        sum = VectorAdd(sum, w->p[i]);
    // An empty winding has no mean; the origin keeps NaN out of the callers.
    if (w->numpoints <= 0) {
        center = Vector{0, 0, 0};
        return;
    }
    float scale = 1.0f / static_cast<float>(w->numpoints);
    center = VectorScale(sum, scale);
}

void WindingExtents(const Winding* w, Vector& mins, Vector& maxs) {
    ResetBounds(mins, maxs);
    for (int i = 0; i < w->numpoints; i++)
        ExtendBounds(w->p[i], mins, maxs);
}

void PlaneOfWinding(const Winding* w, Vector& normal, float& dist) {
    if (w->numpoints < 3)
        FatalError("PlaneOfWinding: winding has %i points, needs 3", w->numpoints);
    Vector v1 = VectorSubtract(w->p[1], w->p[0]);
    Vector v2 = VectorSubtract(w->p[2], w->p[0]);
    NormalizeVector(CrossProduct(v2, v1), normal);
    dist = DotProduct(w->p[0], normal);
}

namespace {

// The square's corners, shared by the allocating and the buffer form.
void FillBaseWinding(const Vector& normal, float dist, Winding* w) {
    int axis = -1;
    float best = NO_AXIS_BEST;
    for (int i = 0; i < 3; i++) {
        float v = std::fabs(normal[i]);
        if (v > best) {
            best = v;
            axis = i;
        }
    }
    if (axis == -1)
        FatalError("BaseWindingForPlane: no axis found");

    Vector up = axis == 2 ? Vector{1, 0, 0} : Vector{0, 0, 1};
    float v = DotProduct(up, normal);
    up = VectorMA(up, -v, normal);
    NormalizeVector(up, up);

    Vector origin = VectorScale(normal, dist);
    Vector right = CrossProduct(up, normal);
    up = VectorScale(up, BASE_WINDING_HALF_WIDTH);
    right = VectorScale(right, BASE_WINDING_HALF_WIDTH);

    w->p[0] = VectorAdd(VectorSubtract(origin, right), up);
    w->p[1] = VectorAdd(VectorAdd(origin, right), up);
    w->p[2] = VectorSubtract(VectorAdd(origin, right), up);
    w->p[3] = VectorSubtract(VectorSubtract(origin, right), up);
    w->numpoints = 4;
}

}  // namespace

Winding* BaseWindingForPlane(const Vector& normal, float dist) {
    Winding* w = NewWinding(4);
    FillBaseWinding(normal, dist, w);
    return w;
}

void BaseWindingForPlaneInto(const Vector& normal, float dist, Winding* out) {
    out->numpoints = 0;
    FillBaseWinding(normal, dist, out);
}

namespace {

// Both parts of a classified winding that has points on both sides, into
// f and b (each with room for count + 4 points).
void FillClipParts(const Winding* in, const PointClasses& c, const Vector& normal, float dist, Winding* f,
                          Winding* b) {
    int n = in->numpoints;
    for (int i = 0; i < n; i++) {
        const Vector& p1 = in->p[i];
        if (c.sides[i] == SIDE_ON) {
            AppendClipPoint(f, p1);
            AppendClipPoint(b, p1);
            continue;
        }
        if (c.sides[i] == SIDE_FRONT)
            AppendClipPoint(f, p1);
        else
            AppendClipPoint(b, p1);
        if (c.sides[i + 1] == SIDE_ON || c.sides[i + 1] == c.sides[i])
            continue;

        const Vector& p2 = in->p[i + 1 == n ? 0 : i + 1];
        float t = c.dists[i] / (c.dists[i] - c.dists[i + 1]);
        Vector mid;
        for (int j = 0; j < 3; j++) {
            // Axial cuts land exactly on the plane.
            if (normal[j] == 1)
                mid[j] = dist;
            else if (normal[j] == -1)
                mid[j] = -dist;
            else
                mid[j] = p1[j] + t * (p2[j] - p1[j]);
        }
        AppendClipPoint(f, mid);
        AppendClipPoint(b, mid);
    }
    CheckClipResult(f);
    CheckClipResult(b);
}

// The front part of a classified winding that has points on both sides.
void FillFrontPart(const Winding* in, const PointClasses& c, const Vector& normal, float dist, Winding* f) {
    int n = in->numpoints;
    for (int i = 0; i < n; i++) {
        const Vector& p1 = in->p[i];
        if (c.sides[i] == SIDE_ON) {
            AppendClipPoint(f, p1);
            continue;
        }
        if (c.sides[i] == SIDE_FRONT)
            AppendClipPoint(f, p1);
        if (c.sides[i + 1] == SIDE_ON || c.sides[i + 1] == c.sides[i])
            continue;

        const Vector& p2 = in->p[i + 1 == n ? 0 : i + 1];
        float t = c.dists[i] / (c.dists[i] - c.dists[i + 1]);
        Vector mid;
        for (int j = 0; j < 3; j++) {
            if (normal[j] >= 1)
                mid[j] = dist;
            else if (normal[j] <= -1)
                mid[j] = -dist;
            else
                mid[j] = p1[j] + t * (p2[j] - p1[j]);
        }
        AppendClipPoint(f, mid);
    }
    CheckClipResult(f);
}

// A buffer result with the capacity the allocating form would have given it,
// so an outgrown estimate stops the run the same way.
void StartBufferResult(Winding* w, int capacity) {
    if (capacity > CLIP_WORK_POINTS)
        FatalError("ClipWinding: MAX_POINTS_ON_WINDING");
    w->numpoints = 0;
    w->maxpoints = capacity;
}

void CopyIntoBuffer(const Winding* in, Winding* out) {
    StartBufferResult(out, in->numpoints);
    if (in->numpoints > 0)
        std::memcpy(out->p, in->p, static_cast<size_t>(in->numpoints) * sizeof(Vector));
    out->numpoints = in->numpoints;
}

}  // namespace

void ClipWinding(const Winding* in, const Vector& normal, float dist, float epsilon,
                 Winding** front, Winding** back) {
    PointClasses c;
    ClassifyPoints(in, normal, dist, epsilon, c);
    *front = nullptr;
    *back = nullptr;
    // Wholly on the plane counts as behind it.
    if (c.counts[SIDE_FRONT] == 0) {
        *back = DuplicateWinding(in);
        return;
    }
    if (c.counts[SIDE_BACK] == 0) {
        *front = DuplicateWinding(in);
        return;
    }

    int n = in->numpoints;
    Winding* f = NewWinding(n + 4);
    Winding* b = NewWinding(n + 4);
    FillClipParts(in, c, normal, dist, f, b);
    *front = f;
    *back = b;
}

void ClipWindingInto(const Winding* in, const Vector& normal, float dist, float epsilon, Winding* front,
                     Winding* back) {
    PointClasses c;
    ClassifyPoints(in, normal, dist, epsilon, c);
    front->numpoints = 0;
    back->numpoints = 0;
    if (c.counts[SIDE_FRONT] == 0) {
        CopyIntoBuffer(in, back);
        return;
    }
    if (c.counts[SIDE_BACK] == 0) {
        CopyIntoBuffer(in, front);
        return;
    }
    StartBufferResult(front, in->numpoints + 4);
    StartBufferResult(back, in->numpoints + 4);
    FillClipParts(in, c, normal, dist, front, back);
}

void KeepWindingFrontInto(const Winding* in, const Vector& normal, float dist, float epsilon, Winding* out) {
    PointClasses c;
    ClassifyPoints(in, normal, dist, epsilon, c);
    out->numpoints = 0;
    if (c.counts[SIDE_FRONT] == 0)
        return;
    if (c.counts[SIDE_BACK] == 0) {
        CopyIntoBuffer(in, out);
        return;
    }
    StartBufferResult(out, in->numpoints + 4);
    FillFrontPart(in, c, normal, dist, out);
}

void KeepWindingFront(Winding** w, const Vector& normal, float dist, float epsilon) {
    Winding* in = *w;
    // Nothing left stays nothing, so callers may keep cutting without a test.
    if (!in)
        return;
    PointClasses c;
    ClassifyPoints(in, normal, dist, epsilon, c);
    if (c.counts[SIDE_FRONT] == 0) {
        FreeWinding(in);
        *w = nullptr;
        return;
    }
    if (c.counts[SIDE_BACK] == 0)
        return;

    int n = in->numpoints;
    Winding* f = NewWinding(n + 4);
    FillFrontPart(in, c, normal, dist, f);
    FreeWinding(in);
    *w = f;
}

bool IsTinyWinding(const Winding* w) {
    int edges = 0;
    for (int i = 0; i < w->numpoints; i++) {
        int j = i + 1 == w->numpoints ? 0 : i + 1;
        float length = VectorLength(VectorSubtract(w->p[j], w->p[i]));
        if (length > TINY_EDGE_LENGTH) {
            if (++edges == 3)
                return false;
        }
    }
    return true;
}

bool IsHugeWinding(const Winding* w) {
    float low = static_cast<float>(2 * min_bound);
    float high = static_cast<float>(2 * max_bound);
    for (int i = 0; i < w->numpoints; i++) {
        for (int j = 0; j < 3; j++) {
            if (w->p[i][j] < low || w->p[i][j] > high)
                return true;
        }
    }
    return false;
}

void DropCollinearPoints(Winding* w) {
    int n = w->numpoints;
    if (n > MAX_POINTS_ON_WINDING)
        FatalError("DropCollinearPoints: MAX_POINTS_ON_WINDING");
    Vector kept[MAX_POINTS_ON_WINDING];
    int numkept = 0;
    for (int i = 0; i < n; i++) {
        int next = i + 1 == n ? 0 : i + 1;
        int prev = i == 0 ? n - 1 : i - 1;
        Vector a, b;
        NormalizeVector(VectorSubtract(w->p[next], w->p[i]), a);
        NormalizeVector(VectorSubtract(w->p[i], w->p[prev]), b);
        if (DotProduct(a, b) < COLLINEAR_DOT)
            kept[numkept++] = w->p[i];
    }
    if (numkept == n)
        return;
    for (int i = 0; i < numkept; i++)
        w->p[i] = kept[i];
    w->numpoints = numkept;
}
