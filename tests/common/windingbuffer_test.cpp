// The clip operations into caller-owned buffers give the points of the
// allocating ones, bit for bit, with "none" as a winding of no points.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "common/winding.h"

namespace {

// A convex polygon of n points on a circle in a tilted plane through centre.
Winding* Polygon(std::mt19937& random, int n) {
    std::uniform_real_distribution<float> any(-200, 200);
    const Vector centre{any(random), any(random), any(random)};
    Vector u{1, 0, 0}, v{0, 0.6f, 0.8f};
    if (random() % 2)
        v = Vector{0, 1, 0};
    const float radius = 10 + std::fabs(any(random));
    Winding* w = NewWinding(n);
    for (int k = 0; k < n; k++) {
        const float a = 6.2831853f * k / n;
        const float c = std::cos(a) * radius, s = std::sin(a) * radius;
        w->p[w->numpoints++] = Vector{centre.x + c * u.x + s * v.x, centre.y + c * u.y + s * v.y,
                                      centre.z + c * u.z + s * v.z};
    }
    return w;
}

// A plane near a point of the polygon, axial (exact cuts) or not; one time
// in four far enough off to leave the polygon on one side.
void CuttingPlane(std::mt19937& random, const Winding* w, Vector& normal, float& dist) {
    std::uniform_real_distribution<float> any(-1, 1);
    const int axis = static_cast<int>(random() % 4);
    if (axis < 3) {
        normal = Vector{0, 0, 0};
        normal[axis] = random() % 2 ? 1.0f : -1.0f;
    } else {
        NormalizeVector(Vector{any(random), any(random), any(random)}, normal);
    }
    const Vector& p = w->p[random() % static_cast<unsigned>(w->numpoints)];
    dist = DotProduct(normal, p) + any(random) * (random() % 4 == 0 ? 500 : 5);
}

void ExpectSame(const Winding* made, const Winding* buffer) {
    if (!made) {
        EXPECT_EQ(buffer->numpoints, 0);
        return;
    }
    ASSERT_EQ(buffer->numpoints, made->numpoints);
    EXPECT_EQ(std::memcmp(buffer->p, made->p, sizeof(Vector) * static_cast<size_t>(made->numpoints)), 0);
}

}  // namespace

TEST(WindingBuffer, ClipsIntoBuffersGiveTheAllocatedPoints) {
    for (int seed = 0; seed < 400; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(static_cast<unsigned>(seed));
        Winding* w = Polygon(random, 3 + seed % 20);
        Vector normal;
        float dist;
        CuttingPlane(random, w, normal, dist);
        const float epsilon = seed % 3 == 0 ? 0.0f : 0.1f;

        Winding *front = nullptr, *back = nullptr;
        ClipWinding(w, normal, dist, epsilon, &front, &back);
        WindingBuffer fb, bb;
        ClipWindingInto(w, normal, dist, epsilon, fb.Init(), bb.Init());
        ExpectSame(front, &fb.w);
        ExpectSame(back, &bb.w);

        WindingBuffer kb;
        KeepWindingFrontInto(w, normal, dist, epsilon, kb.Init());
        Winding* kept = w;
        KeepWindingFront(&kept, normal, dist, epsilon);
        ExpectSame(kept, &kb.w);

        FreeWinding(front);
        FreeWinding(back);
        FreeWinding(kept);
    }
}

TEST(WindingBuffer, BaseWindingIntoABufferIsTheBaseWinding) {
    const Vector normals[] = {{1, 0, 0}, {0, -1, 0}, {0, 0, 1}, {0.6f, 0.8f, 0}, {0.48f, 0.6f, 0.64f}};
    for (const Vector& n : normals) {
        SCOPED_TRACE(std::to_string(n.x) + " " + std::to_string(n.y) + " " + std::to_string(n.z));
        Winding* made = BaseWindingForPlane(n, 37.5f);
        WindingBuffer b;
        BaseWindingForPlaneInto(n, 37.5f, b.Init());
        ExpectSame(made, &b.w);
        FreeWinding(made);
    }
}
