// Smoothing groups and normals interpolated across faces, on faces built
// straight into the level tables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/bspfile.h"
#include "lighter/settings.h"
#include "lighter/smooth.h"
#include "tests/support/gamefiles.h"
#include "tests/support/levelbuilder.h"
#include "tests/support/tempdir.h"

namespace {

// A face over the given vertices in order, one new edge per side; odd sides are
// stored backwards and walked through a negative surfedge.
int AddFace(const std::vector<int>& vertices, int plane, int side, int texinfo) {
    LevelFace& f = level_faces[num_level_faces];
    f = {};
    f.planenum = static_cast<uint16_t>(plane);
    f.side = static_cast<int16_t>(side);
    f.firstedge = num_level_surfedges;
    f.numedges = static_cast<int16_t>(vertices.size());
    f.texinfo = static_cast<int16_t>(texinfo);
    for (size_t k = 0; k < vertices.size(); k++) {
        const int a = vertices[k];
        const int b = vertices[(k + 1) % vertices.size()];
        const int e = num_level_edges++;
        if (k % 2 == 0) {
            level_edges[e] = {{static_cast<uint16_t>(a), static_cast<uint16_t>(b)}};
            level_surfedges[num_level_surfedges++] = e;
        } else {
            level_edges[e] = {{static_cast<uint16_t>(b), static_cast<uint16_t>(a)}};
            level_surfedges[num_level_surfedges++] = -e;
        }
    }
    return num_level_faces++;
}

void ExpectVector(const Vector& v, float x, float y, float z) {
    EXPECT_NEAR(v.x, x, 1e-5f);
    EXPECT_NEAR(v.y, y, 1e-5f);
    EXPECT_NEAR(v.z, z, 1e-5f);
}

class SmoothTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLevelTables();
        num_level_edges = 1;  // edge 0 cannot be walked backwards
        nocurve = false;
        num_vertex_normals = 1;
        for (int v = 0; v < MAX_MAP_VERTS; v++)
            vertex_normal_heads[v] = 0;
    }

    // A 64 x 64 square in the plane z = 0 (corners 0 to 3 counter-clockwise
    // from the origin) and a second square hanging down from its x = 64 edge
    // in the plane x = 64, sharing corners 1 and 2.
    void Roof(int value_a, int value_b) {
        c[0] = AddVertex({0, 0, 0});
        c[1] = AddVertex({64, 0, 0});
        c[2] = AddVertex({64, 64, 0});
        c[3] = AddVertex({0, 64, 0});
        c[4] = AddVertex({64, 0, -64});
        c[5] = AddVertex({64, 64, -64});
        const int floor = AddPlane({0, 0, 1}, 0, 2);
        const int wall = AddPlane({1, 0, 0}, 64, 0);
        face_a = AddFace({c[0], c[1], c[2], c[3]}, floor, 0, AddLevelTexinfo(0, value_a));
        face_b = AddFace({c[1], c[4], c[5], c[2]}, wall, 0, AddLevelTexinfo(0, value_b));
    }

    // Only the square, smoothed, with the normals of its corners given by hand.
    void HandSquare(Vector left, Vector right) {
        Roof(5, 0);
        level_texinfo[level_faces[face_a].texinfo].flags |= SURF_SMOOTHED;
        SetNormal(c[0], 5, left);
        SetNormal(c[3], 5, left);
        SetNormal(c[1], 5, right);
        SetNormal(c[2], 5, right);
    }

    static void SetNormal(int vertex, int group, Vector n) {
        VertexNormal& r = vertex_normals[num_vertex_normals];
        r = {group, n, vertex_normal_heads[vertex]};
        vertex_normal_heads[vertex] = num_vertex_normals++;
    }

    int c[6] = {};
    int face_a = -1, face_b = -1;
};

using SmoothDeathTest = SmoothTest;

struct PointCase {
    const char* name;
    Vector point;
    Vector expected;
};

}  // namespace

TEST_F(SmoothTest, FacesOfOneGroupShareTheirVertexNormals) {
    Roof(5, 5);
    BuildVertexNormals();
    const float h = std::sqrt(0.5f);
    ExpectVector(VertexGroupNormal(c[1], 5), h, 0, h);
    ExpectVector(VertexGroupNormal(c[2], 5), h, 0, h);
    ExpectVector(VertexGroupNormal(c[0], 5), 0, 0, 1);
    ExpectVector(VertexGroupNormal(c[4], 5), 1, 0, 0);
    ExpectVector(VertexGroupNormal(c[0], 6), 0, 0, 0);  // no record for that group
    // Halfway across the square: halfway between straight up and 45 degrees.
    const float s = std::sin(0.3926990817f), co = std::cos(0.3926990817f);
    ExpectVector(SmoothNormalAt(face_a, {32, 32, 0}, {0, 0, 1}), s, 0, co);
    EXPECT_TRUE(level_texinfo[0].flags & SURF_SMOOTHED);
    EXPECT_TRUE(level_texinfo[1].flags & SURF_SMOOTHED);
}

TEST_F(SmoothTest, DifferentGroupsDoNotMeet) {
    Roof(5, 6);
    BuildVertexNormals();
    ExpectVector(VertexGroupNormal(c[1], 5), 0, 0, 1);
    ExpectVector(VertexGroupNormal(c[1], 6), 1, 0, 0);
    ExpectVector(SmoothNormalAt(face_a, {32, 32, 0}, {0, 0, 1}), 0, 0, 1);
}

TEST_F(SmoothTest, FlippedFaceAddsTheFlippedNormal) {
    Roof(5, 5);
    level_faces[face_b].side = 1;  // now looks toward -x
    BuildVertexNormals();
    const float h = std::sqrt(0.5f);
    ExpectVector(VertexGroupNormal(c[1], 5), -h, 0, h);
}

TEST_F(SmoothTest, WhichTexinfosAreSmoothed) {
    struct GroupCase {
        const char* name;
        int32_t flags;
        int32_t value;
        bool smoothed;
    };
    const GroupCase cases[] = {
        {"value 0, no mark", 0, 0, false},
        {"value 5", 0, 5, true},
        {"light flag with a value", 1, 300, false},
        {"light flag already marked", 1 | SURF_SMOOTHED, 300, true},
        {"no-lightmap flag with a value", 0x4000000, 5, false},
        {"marked with value 0", SURF_SMOOTHED, 0, true},
        {"other flags with a value", 4 | 8, 7, true},
    };
    for (const GroupCase& gc : cases) {
        SCOPED_TRACE(gc.name);
        SetUp();
        Roof(0, 0);
        level_texinfo[0].flags = gc.flags;
        level_texinfo[0].value = gc.value;
        BuildVertexNormals();
        EXPECT_EQ((level_texinfo[0].flags & SURF_SMOOTHED) != 0, gc.smoothed);
        EXPECT_EQ(level_texinfo[0].flags & ~SURF_SMOOTHED, gc.flags & ~SURF_SMOOTHED);
        EXPECT_EQ(VertexGroupNormal(c[0], gc.value).z, gc.smoothed ? 1.0f : 0.0f);
        // The flat face gets back exactly the normal it passes in.
        const Vector passed{0.1f, 0.2f, 0.3f};
        const Vector n = SmoothNormalAt(face_a, {32, 32, 0}, passed);
        if (!gc.smoothed) {
            EXPECT_EQ(n.x, passed.x);
            EXPECT_EQ(n.z, passed.z);
        } else {
            ExpectVector(n, 0, 0, 1);
        }
    }
}

TEST_F(SmoothTest, MarkedFaceBeforeAnyNormalsAreBuiltGetsZero) {
    // A mark loaded with the level, and no lists yet: every lookup finds
    // nothing, rather than walking uninitialised lists.
    Roof(5, 0);
    level_texinfo[0].flags |= SURF_SMOOTHED;
    num_vertex_normals = 0;
    ExpectVector(VertexGroupNormal(c[0], 5), 0, 0, 0);
    ExpectVector(SmoothNormalAt(face_a, {32, 32, 0}, {0, 0, 1}), 0, 0, 0);
}

TEST_F(SmoothTest, NocurveKeepsThePlaneNormal) {
    Roof(5, 5);
    BuildVertexNormals();
    nocurve = true;
    ExpectVector(SmoothNormalAt(face_a, {32, 32, 0}, {0, 0, 1}), 0, 0, 1);
}

TEST_F(SmoothTest, InterpolationAcrossTheSquare) {
    // Left corners straight up, right corners along +x.
    HandSquare({0, 0, 1}, {1, 0, 0});
    const float r10 = 1 / std::sqrt(10.0f), r26 = 1 / std::sqrt(26.0f);
    const PointCase cases[] = {
        {"a quarter across", {16, 32, 0}, {r10, 0, 3 * r10}},
        {"three quarters across", {48, 32, 0}, {3 * r10, 0, r10}},
        {"exactly on a corner", {64, 64, 0}, {1, 0, 0}},
        {"on the first corner", {0, 0, 0}, {0, 0, 1}},
        // Beyond both bounds: moved onto corner (64, 64), which it then equals.
        {"corner region", {80, 80, 0}, {1, 0, 0}},
        {"corner region below", {-10, -10, 0}, {0, 0, 1}},
        // Beyond x only: not moved; the vertical edges cross the scan line
        // and the normal is extrapolated past the right edge.
        {"outside on one axis", {80, 32, 0}, {5 * r26, 0, -r26}},
    };
    for (const PointCase& pc : cases) {
        SCOPED_TRACE(pc.name);
        const Vector n = SmoothNormalAt(face_a, pc.point, {0, 0, 1});
        ExpectVector(n, pc.expected.x, pc.expected.y, pc.expected.z);
    }
}

TEST_F(SmoothTest, ScanLineThroughAVertexTakesBothEdgesMeetingThere) {
    // A diamond; the scan line x = 32 passes through its bottom and top
    // corners, and the first two edges met both touch it there.
    const int bottom = AddVertex({32, 0, 0});
    const int right = AddVertex({64, 32, 0});
    const int top = AddVertex({32, 64, 0});
    const int left = AddVertex({0, 32, 0});
    const int plane = AddPlane({0, 0, 1}, 0, 2);
    const int face = AddFace({bottom, right, top, left}, plane, 0, AddLevelTexinfo(SURF_SMOOTHED, 3));
    SetNormal(bottom, 3, {0, 0, 1});
    SetNormal(top, 3, {0, 1, 0});
    SetNormal(right, 3, {1, 0, 0});
    SetNormal(left, 3, {-1, 0, 0});
    const float r10 = 1 / std::sqrt(10.0f);
    ExpectVector(SmoothNormalAt(face, {32, 16, 0}, {0, 0, 1}), 0, r10, 3 * r10);
}

TEST_F(SmoothTest, MarkIsSavedInTheTexinfoLump) {
    Roof(5, 0);
    level_models[num_level_models++] = {{0, 0, -64}, {64, 64, 0}, {0, 0, 0}, 0, 0, 2};
    BuildVertexNormals();
    const ScopedTempDir temp("hewmap_smooth");
    const std::string path = temp.dir + "marked.bsp";
    SaveBSPFile(path.c_str());
    ResetLevelTables();
    LoadBSPFile(path.c_str());
    ASSERT_EQ(num_level_texinfo, 2);
    EXPECT_EQ(level_texinfo[0].flags, SURF_SMOOTHED);
    EXPECT_EQ(level_texinfo[1].flags, 0);
}

TEST_F(SmoothDeathTest, DamagedFaceEdgesStop) {
    Roof(5, 5);
    level_surfedges[level_faces[face_a].firstedge + 1] = 9999;
    EXPECT_EXIT(
        {
            dup2(2, 1);
            BuildVertexNormals();
        },
        testing::ExitedWithCode(1), "face 0: surfedge 1 names edge 9999");
}
