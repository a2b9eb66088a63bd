// common/winding.h
#pragma once
#include "common/mathlib.h"

// No winding made here holds more points; the clip operations size their work
// arrays by it and rely on it for their input.
constexpr int MAX_POINTS_ON_WINDING = 64;

// A clip result may gain a few split points over its input before the limit check.
constexpr int CLIP_WORK_POINTS = MAX_POINTS_ON_WINDING + 4;

// FreeWinding writes this into the count, so a second free of the same block stops.
constexpr int FREED_WINDING_MARK = static_cast<int>(0xDEADDEADu);

// A convex polygon. One heap block holds the record and its points; copy
// windings only with DuplicateWinding, never by assigning the record.
struct Winding {
    int numpoints;
    int maxpoints;  // capacity the block was made with
    Vector* p;      // maxpoints entries, in order around the polygon, right after the record
};

Winding* NewWinding(int capacity);  // zero-filled, count 0
void FreeWinding(Winding* w);       // nullptr is ignored
Winding* DuplicateWinding(const Winding* w);  // capacity = count
Winding* FlipWindingOrder(const Winding* w);  // new winding, points reversed

float MeasureWindingArea(const Winding* w);
void AverageWindingPoint(const Winding* w, Vector& center);
void WindingExtents(const Winding* w, Vector& mins, Vector& maxs);
void PlaneOfWinding(const Winding* w, Vector& normal, float& dist);

// A square of half-width 32768 around the plane point nearest the origin.
Winding* BaseWindingForPlane(const Vector& normal, float dist);

// Both results are new (either may be nullptr); the input is left untouched.
void ClipWinding(const Winding* in, const Vector& normal, float dist, float epsilon,
                 Winding** front, Winding** back);
// Replaces *w by its front part: the same block when nothing is behind,
// nullptr when nothing is in front (the input is then freed); nullptr stays nullptr.
void KeepWindingFront(Winding** w, const Vector& normal, float dist, float epsilon);

// A winding in the caller's storage, for loops that must not allocate: room
// for any clip result. Init points the record at its own points.
struct WindingBuffer {
    Winding w;
    Vector points[CLIP_WORK_POINTS];
    Winding* Init() {
        w.numpoints = 0;
        w.maxpoints = CLIP_WORK_POINTS;
        w.p = points;
        return &w;
    }
};

// The same points as BaseWindingForPlane, ClipWinding and KeepWindingFront,
// written into caller-owned windings (WindingBuffer) instead of new blocks; a
// result of no points stands for none. The input must not be an output.
void BaseWindingForPlaneInto(const Vector& normal, float dist, Winding* out);
void ClipWindingInto(const Winding* in, const Vector& normal, float dist, float epsilon, Winding* front,
                     Winding* back);
void KeepWindingFrontInto(const Winding* in, const Vector& normal, float dist, float epsilon, Winding* out);

bool IsTinyWinding(const Winding* w);  // fewer than three edges longer than 0.2
// Any coordinate beyond twice the compiler's map bounds (min_bound, max_bound).
bool IsHugeWinding(const Winding* w);
void DropCollinearPoints(Winding* w);  // in place, the block is kept
