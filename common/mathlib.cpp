// common/mathlib.cpp
#include "common/mathlib.h"

float NormalizeVector(const Vector& in, Vector& out) {
    float length = VectorLength(in);
    if (length == 0) {
        out = Vector{0, 0, 0};
        return 0;
    }
    // One reciprocal and three products, so all axes see the same scale.
    float ilength = 1.0f / length;
    out = Vector{in.x * ilength, in.y * ilength, in.z * ilength};
    return length;
}

void ResetBounds(Vector& mins, Vector& maxs) {
    mins = Vector{EMPTY_BOUND, EMPTY_BOUND, EMPTY_BOUND};
    maxs = Vector{-EMPTY_BOUND, -EMPTY_BOUND, -EMPTY_BOUND};
}

void ExtendBounds(const Vector& point, Vector& mins, Vector& maxs) {
    for (int i = 0; i < 3; i++) {
        // Two separate tests, so the first point after a reset sets both.
        if (point[i] < mins[i])
            mins[i] = point[i];
        if (point[i] > maxs[i])
            maxs[i] = point[i];
    }
}
