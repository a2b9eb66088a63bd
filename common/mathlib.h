// common/mathlib.h
#pragma once
#include <cmath>

// Empty bounds hold this in mins and its negation in maxs, so the first point
// extended into them sets both.
constexpr float EMPTY_BOUND = 999999.0f;

struct Vector {
    float x, y, z;
    float& operator[](int i) { return (&x)[i]; }
    const float& operator[](int i) const { return (&x)[i]; }
};

// Plain arithmetic, written out component by component so the operation order
// (and therefore every rounding) is the same wherever it is used.
inline float DotProduct(const Vector& a, const Vector& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// Right-handed.
inline Vector CrossProduct(const Vector& a, const Vector& b) {
    return Vector{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

inline Vector VectorAdd(const Vector& a, const Vector& b) {
    return Vector{a.x + b.x, a.y + b.y, a.z + b.z};
}

inline Vector VectorSubtract(const Vector& a, const Vector& b) {
    return Vector{a.x - b.x, a.y - b.y, a.z - b.z};
}

inline Vector VectorScale(const Vector& v, float s) {
    return Vector{v.x * s, v.y * s, v.z * s};
}

// a + s * b
inline Vector VectorMA(const Vector& a, float s, const Vector& b) {
    return Vector{a.x + s * b.x, a.y + s * b.y, a.z + s * b.z};
}

inline float VectorLength(const Vector& v) {
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

inline bool VectorEqual(const Vector& a, const Vector& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

inline Vector operator+(const Vector& a, const Vector& b) { return VectorAdd(a, b); }
inline Vector operator-(const Vector& a, const Vector& b) { return VectorSubtract(a, b); }
inline Vector operator-(const Vector& v) { return Vector{-v.x, -v.y, -v.z}; }
inline Vector operator*(const Vector& v, float s) { return VectorScale(v, s); }
inline Vector operator*(float s, const Vector& v) { return VectorScale(v, s); }

// Returns the input's length; out (which may be in) becomes the unit vector, or
// (0, 0, 0) when the length is exactly 0.
float NormalizeVector(const Vector& in, Vector& out);

void ResetBounds(Vector& mins, Vector& maxs);
void ExtendBounds(const Vector& point, Vector& mins, Vector& maxs);
