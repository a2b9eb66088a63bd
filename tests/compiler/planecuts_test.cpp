// PlaneCutsVolume answers without making the halves; its answer must be
// exactly whether SplitBspBrush gives two, on boxes, cut boxes and slivers.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "common/bspfile.h"
#include "common/mathlib.h"
#include "compiler/brushbsp.h"
#include "compiler/planes.h"
#include "compiler/settings.h"

namespace {

// The normal is axial, level (z of 0) or free in all three axes, and the distance is taken from
// the brush's bounds. The result is a number in the shared plane table, so a request close to a
// stored plane may get that one back.
int RandomPlane(std::mt19937& random, const BspBrush* b) {
    std::uniform_real_distribution<float> unit(-1, 1);
    Vector normal{0, 0, 0};
    const int kind = static_cast<int>(random() % 3);
    if (kind == 0) {
        normal[random() % 3] = 1;
    } else {
        NormalizeVector(Vector{unit(random), unit(random), kind == 1 ? 0.0f : unit(random)}, normal);
    }
    // Through the brush, near a face, or just past its reach.
    Vector centre = (b->mins + b->maxs) * 0.5f;
    Vector half = (b->maxs - b->mins) * 0.5f;
    // This is how far the bounds extend from their centre along the normal. With half (10, 20, 30)
    // and normal (0.6, 0.8, 0) it is 6 + 16 = 22, so a factor of 1 just touches a corner of the
    // box.
    const float reach = std::fabs(half.x * normal.x) + std::fabs(half.y * normal.y) + std::fabs(half.z * normal.z);
    const float offsets[] = {0, 0.3f, 0.95f, 0.999f, 1.0f, 1.001f, -0.5f, -0.9999f};
    const float offset = offsets[random() % 8] * reach + unit(random) * 0.05f;
    return LookupPlane(normal, DotProduct(normal, centre) + offset);
}

}  // namespace

TEST(PlaneCuts, AnswerIsWhetherTheSplitGivesTwoHalves) {
    ResetPlanes();
    std::mt19937 random(7);
    std::uniform_real_distribution<float> place(-3000, 3000), size(0.05f, 400);
    int both = 0, one = 0;
    for (int trial = 0; trial < 600; trial++) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        Vector mins{place(random), place(random), place(random)};
        Vector maxs = mins + Vector{size(random), size(random), size(random)};
        BspBrush* b = BoxBrush(mins, maxs);
        // Some volumes get a slanted cut first, as node volumes do.
        if (trial % 2) {
            BspBrush *front, *back;
            SplitBspBrush(b, RandomPlane(random, b), &front, &back);
            BspBrush* keep = front ? front : back;
            // When only one half came back, this passes null. When both did, the back half is
            // dropped and the front is kept.
            FreeBspBrush(keep == front ? back : front);
            if (keep) {
                FreeBspBrush(b);
                b = keep;
            }
        }
        TreeNode node{};
        node.volume = b;
        for (int k = 0; k < 4; k++) {
            // Clearing the low bit takes the first plane of the pair, so 7 becomes 6.
            const int p = RandomPlane(random, b) & ~1;
            BspBrush *front, *back;
            SplitBspBrush(b, p, &front, &back);
            const bool two = front && back;
            EXPECT_EQ(PlaneCutsVolume(p, &node), two);
            (two ? both : one)++;
            FreeBspBrush(front);
            FreeBspBrush(back);
        }
        FreeBspBrush(b);
    }
    // These floors keep the test from passing on one kind of answer alone; 600 trials of 4 planes
    // give 2400 answers.
    EXPECT_GT(both, 100);
    EXPECT_GT(one, 100);
}
