// tests/common/mathlib_test.cpp
#include "common/mathlib.h"

#include <gtest/gtest.h>

namespace {

// Checks the vector and bounds helpers against small values worked out by hand. ExpectVector
// compares floats exactly, so it is given cases whose results are whole numbers; fractions are
// compared with a tolerance instead.
void ExpectVector(const Vector& v, float x, float y, float z) {
    EXPECT_EQ(v.x, x);
    EXPECT_EQ(v.y, y);
    EXPECT_EQ(v.z, z);
}

TEST(Mathlib, IndexingReachesTheNamedComponents) {
    Vector v{1, 2, 3};
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 2);
    EXPECT_EQ(v[2], 3);
    v[2] = 7;
    EXPECT_EQ(v.z, 7);
    // Reading through a const reference needs the const form of the index operator.
    const Vector& c = v;
    EXPECT_EQ(c[1], 2);
}

TEST(Mathlib, CrossProductIsRightHanded) {
    ExpectVector(CrossProduct(Vector{1, 0, 0}, Vector{0, 1, 0}), 0, 0, 1);
    ExpectVector(CrossProduct(Vector{0, 1, 0}, Vector{0, 0, 1}), 1, 0, 0);
    ExpectVector(CrossProduct(Vector{0, 0, 1}, Vector{1, 0, 0}), 0, 1, 0);
    // By hand: 2*6 - 3*5 = -3, 3*4 - 1*6 = 6 and 1*5 - 2*4 = -3. Swapping the operands would flip
    // each sign.
    ExpectVector(CrossProduct(Vector{1, 2, 3}, Vector{4, 5, 6}), -3, 6, -3);
}

TEST(Mathlib, PlainArithmetic) {
    Vector a{1, 2, 3}, b{4, 5, 6};
    EXPECT_EQ(DotProduct(a, b), 32);
    ExpectVector(VectorAdd(a, b), 5, 7, 9);
    ExpectVector(VectorSubtract(b, a), 3, 3, 3);
    ExpectVector(VectorScale(a, 2), 2, 4, 6);
    // The second vector is the one scaled: 1 + 2*4 = 9.
    ExpectVector(VectorMA(a, 2, b), 9, 12, 15);
    ExpectVector(a + b, 5, 7, 9);
    ExpectVector(b - a, 3, 3, 3);
    ExpectVector(-a, -1, -2, -3);
    ExpectVector(a * 3, 3, 6, 9);
    ExpectVector(3 * a, 3, 6, 9);
    EXPECT_EQ(VectorLength(Vector{3, 4, 12}), 13);
    EXPECT_TRUE(VectorEqual(a, Vector{1, 2, 3}));
    EXPECT_FALSE(VectorEqual(a, b));
}

TEST(Mathlib, NormalizeVectorReturnsTheLengthAndTheUnitVector) {
    Vector out{9, 9, 9};
    EXPECT_EQ(NormalizeVector(Vector{0, 3, 4}, out), 5);
    EXPECT_FLOAT_EQ(out.x, 0);
    // 3/5 has no exact float form, hence the tolerance.
    EXPECT_FLOAT_EQ(out.y, 0.6f);
    EXPECT_FLOAT_EQ(out.z, 0.8f);

    // Input and output may be the same vector.
    Vector v{0, 0, -2};
    // The length must be taken before the components are overwritten.
    EXPECT_EQ(NormalizeVector(v, v), 2);
    ExpectVector(v, 0, 0, -1);
}

TEST(Mathlib, NormalizeVectorOfZeroGivesZero) {
    // Starting at 9 shows that the zeros are really written.
    Vector out{9, 9, 9};
    EXPECT_EQ(NormalizeVector(Vector{0, 0, 0}, out), 0);
    ExpectVector(out, 0, 0, 0);
}

TEST(Mathlib, ResetBoundsIsTheEmptyState) {
    Vector mins{}, maxs{};
    ResetBounds(mins, maxs);
    // Minimum above maximum marks bounds that hold no point, so the first point replaces both.
    ExpectVector(mins, 999999, 999999, 999999);
    ExpectVector(maxs, -999999, -999999, -999999);
}

TEST(Mathlib, FirstPointAfterResetSetsBothBounds) {
    Vector mins, maxs;
    // The vectors hold no set values until this call, so it must come before the first
    // ExtendBounds.
    ResetBounds(mins, maxs);
    ExtendBounds(Vector{1, -2, 3}, mins, maxs);
    ExpectVector(mins, 1, -2, 3);
    ExpectVector(maxs, 1, -2, 3);
    ExtendBounds(Vector{-5, 4, 3}, mins, maxs);
    ExtendBounds(Vector{0, 0, 10}, mins, maxs);
    ExpectVector(mins, -5, -2, 3);
    ExpectVector(maxs, 1, 4, 10);
}

}  // namespace
