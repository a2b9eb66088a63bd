// Face sampling on small levels built straight into the level tables: which
// faces are sampled, the grid in texture space, the nudge out of solid, the
// passes of -extra, styles, the patch sums and the size stops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "common/winding.h"
#include "lighter/facesample.h"
#include "lighter/lights.h"
#include "lighter/patches.h"
#include "lighter/reflectivity.h"
#include "lighter/settings.h"
#include "lighter/smooth.h"
#include "lighter/trace.h"
#include "tests/support/levelbuilder.h"
#include "tests/support/lighterrun.h"

namespace {

constexpr int32_t LIGHT = 1, SKY = 4, WARP = 8, NOLIGHTMAP = 0x4000000;

// Every texinfo gets a reflectivity, as the lighter's texture pass would give it.
int AddTexinfo(int32_t flags, int32_t value, Vector s, Vector t, float soffset = 0, float toffset = 0) {
    return AddTexinfoWithReflectivity(flags, value, {0.5f, 0.5f, 0.5f}, s, t, soffset, toffset);
}

// A floor texinfo: s along x, t along y.
int FloorTexinfo(int32_t flags = 0, int32_t value = 0) {
    return AddTexinfo(flags, value, {1, 0, 0}, {0, 1, 0});
}

// A face lit in style 0 only, as the compiler leaves it.
int AddFace(const std::vector<Vector>& points, int plane, int side, int texinfo) {
    const int face = AddLevelFace(points, plane, side, texinfo);
    LevelFace& f = level_faces[face];
    f.styles[0] = 0;
    f.styles[1] = f.styles[2] = f.styles[3] = 255;
    return face;
}

// A rectangle in the plane z = 0 from (x0, y0) to (x1, y1), seen from above.
std::vector<Vector> Floor(float x0, float y0, float x1, float y1) {
    return {{x0, y0, 0}, {x1, y0, 0}, {x1, y1, 0}, {x0, y1, 0}};
}

std::string PointLight(Vector at, int style = 0, float light = 300) {
    char buf[256];
    FormatBounded(buf, sizeof(buf), "{\n\"classname\" \"light\"\n\"origin\" \"%g %g %g\"\n\"light\" \"%g\"\n%s}\n",
                  at.x, at.y, at.z, light, style ? ("\"style\" \"" + std::to_string(style) + "\"\n").c_str() : "");
    return buf;
}

void ExpectVector(const Vector& v, float x, float y, float z, float tolerance = 1e-4f) {
    EXPECT_NEAR(v.x, x, tolerance);
    EXPECT_NEAR(v.y, y, tolerance);
    EXPECT_NEAR(v.z, z, tolerance);
}

// The value of a linear point light of intensity 300 at a point facing +z.
double LinearLight(Vector light, Vector point, double intensity = 300) {
    const double dx = light.x - point.x, dy = light.y - point.y, dz = light.z - point.z;
    const double dist = std::sqrt(dx * dx + dy * dy + dz * dz);
    return dz / dist * (intensity - dist);
}

class FaceSampleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLevelTables();
        ReleaseFaceSamples();
        ReleaseLights();
        num_level_edges = 1;  // edge 0 cannot be walked backwards
        num_entities = 0;
        verbose = false;
        variant_format = false;
        bounce = 0;
        extra = false;
        chop = choplight = chopsky = chopwarp = 64;
        chopcurve = 32;
        bmodlight = true;
        nocurve = false;
        // By default everything lies in one open leaf in front of x = -50000.
        floor_plane = AddPlanePair({0, 0, 1}, 0, 2);
        SetWall(-50000);
        SetEntities("{\n\"classname\" \"worldspawn\"\n}\n");
    }

    // One node: open space in front of the plane x = wall_x, solid behind.
    void SetWall(float wall_x) { SetOneNodeWorld(wall_x); }

    void AddWorldModel() { AddModel(0, num_level_faces); }

    // The world model over every face, then the lighting run up to sampling.
    void Sample() {
        AddWorldModel();
        RunUpToSampling();
    }

    int floor_plane = 0;
};

using FaceSampleDeathTest = FaceSampleTest;

// A grid on the heap, set up for one face the way the job sets it.
std::unique_ptr<FaceSampleGrid> GridFor(int face) {
    auto grid = std::make_unique<FaceSampleGrid>();
    const LevelFace& f = level_faces[face];
    const LevelPlane& p = level_planes[f.planenum];
    grid->facenum = face;
    grid->face = &f;
    grid->facenormal = f.side ? -p.normal : p.normal;
    grid->facedist = f.side ? -p.dist : p.dist;
    grid->modelorg = Vector{0, 0, 0};
    return grid;
}

}  // namespace

TEST_F(FaceSampleTest, SampledFacesFollowTheFormat) {
    struct FormatCase {
        const char* name;
        int32_t flags;
        bool variant;
        bool sampled;
    };
    const FormatCase cases[] = {
        {"plain", 0, false, true},          {"light", LIGHT, false, true},
        {"sky", SKY, false, false},         {"sky, variant", SKY, true, false},
        {"no lightmap", NOLIGHTMAP, true, false}, {"no lightmap, 38", NOLIGHTMAP, false, false},
        {"warp, 38", WARP, false, false},   {"warp, 41", WARP, true, true},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        variant_format = c.variant;
        AddFace(Floor(0, 0, 32, 32), floor_plane, 0, FloorTexinfo(c.flags));
        Sample();
        EXPECT_EQ(FaceIsSampled(0), c.sampled);
        EXPECT_EQ(face_samples[0].numsamples, c.sampled ? 9 : 0);
        EXPECT_EQ(face_samples[0].numstyles, c.sampled ? 1 : 0);
    }
}

TEST_F(FaceSampleTest, GridCoversTheTextureExtentsRowByRow) {
    struct GridCase {
        const char* name;
        float x0, y0, x1, y1;
        float soffset, toffset;
        int texmins[2], texsize[2];
        Vector first, second, next_row;  // samples 0, 1 and texsize[0] + 1
    };
    const GridCase cases[] = {
        {"on the grid", 0, 0, 64, 32, 0, 0, {0, 0}, {4, 2}, {0, 0, 1}, {16, 0, 1}, {0, 16, 1}},
        {"between grid lines", 4, 4, 60, 28, 0, 0, {0, 0}, {4, 2}, {0, 0, 1}, {16, 0, 1}, {0, 16, 1}},
        {"negative side", -32, -16, 0, 0, 0, 0, {-2, -1}, {2, 1}, {-32, -16, 1}, {-16, -16, 1}, {-32, 0, 1}},
        // The offset moves texture space, so the grid moves back by it in world space.
        {"texture offset 8", 0, 0, 64, 32, 8, 0, {0, 0}, {5, 2}, {-8, 0, 1}, {8, 0, 1}, {-8, 16, 1}},
    };
    for (const GridCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        AddFace(Floor(c.x0, c.y0, c.x1, c.y1), floor_plane, 0,
                AddTexinfo(0, 0, {1, 0, 0}, {0, 1, 0}, c.soffset, c.toffset));
        auto grid = GridFor(0);
        AddWorldModel();
        BuildTraceTree();
        BuildTextureFrame(*grid);
        MeasureFaceExtents(*grid);
        PlaceSamplePoints(*grid, 0, 0);
        EXPECT_EQ(grid->texmins[0], c.texmins[0]);
        EXPECT_EQ(grid->texmins[1], c.texmins[1]);
        EXPECT_EQ(grid->texsize[0], c.texsize[0]);
        EXPECT_EQ(grid->texsize[1], c.texsize[1]);
        EXPECT_EQ(grid->numsurfpt, (c.texsize[0] + 1) * (c.texsize[1] + 1));
        // Every point lies 1 unit in front of the face.
        ExpectVector(grid->surfpt[0], c.first.x, c.first.y, c.first.z);
        ExpectVector(grid->surfpt[1], c.second.x, c.second.y, c.second.z);
        ExpectVector(grid->surfpt[c.texsize[0] + 1], c.next_row.x, c.next_row.y, c.next_row.z);
    }
}

TEST_F(FaceSampleTest, TextureFrameDividesByTheSquaredAxisLength) {
    // Texture scale 0.8: axes of length 1.25, where 1.25 / 1.5625 and
    // 1.25 x (1 / 1.5625) differ in the last bit.
    const float a = 1.25f;
    AddFace(Floor(0, 0, 64, 64), floor_plane, 0, AddTexinfo(0, 0, {a, 0, 0}, {0, a, 0}));
    auto grid = GridFor(0);
    BuildTextureFrame(*grid);
    const float len2 = a * a;
    ASSERT_NE(a / len2, a * (1 / len2));
    EXPECT_EQ(grid->textoworld[0].x, a / len2);
    EXPECT_EQ(grid->textoworld[1].y, a / len2);
    EXPECT_EQ(grid->textoworld[0].y, 0);
}

TEST_F(FaceSampleTest, FlippedAndSlantedFacesSampleInFront) {
    // A ceiling at z = 64 looking down (side flag set on the +z plane).
    const int ceiling_plane = AddPlanePair({0, 0, 1}, 64, 2);
    AddFace({{0, 0, 64}, {0, 32, 64}, {32, 32, 64}, {32, 0, 64}}, ceiling_plane, 1, FloorTexinfo());
    // A slope rising along x at 45 degrees, textured straight down from above.
    const float r = std::sqrt(0.5f);
    const int slope_plane = AddPlanePair({-r, 0, r}, 0, 5);
    AddFace({{0, 0, 0}, {32, 0, 32}, {32, 32, 32}, {0, 32, 0}}, slope_plane, 0, FloorTexinfo());
    Sample();
    ASSERT_EQ(face_samples[0].numsamples, 9);
    ExpectVector(face_samples[0].origins[4], 16, 16, 63);
    // Texture coordinates project along z onto the slope, then move 1 unit up
    // the face normal along that same projection: sqrt(2) units in z.
    ASSERT_EQ(face_samples[1].numsamples, 9);
    ExpectVector(face_samples[1].origins[4], 16, 16, 16 + std::sqrt(2.0f), 1e-3f);
}

TEST_F(FaceSampleTest, FaceWithoutExtentGetsOneSample) {
    // Both texture axes along the face normal: every vertex maps to (0, 0), and
    // the axes are perpendicular to the face.
    AddFace(Floor(0, 0, 64, 64), floor_plane, 0, AddTexinfo(0, 0, {0, 0, 1}, {0, 0, 1}));
    verbose = true;
    testing::internal::CaptureStdout();
    Sample();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("WARNING: Texture axis perpendicular to face\n"), std::string::npos);
    EXPECT_EQ(face_samples[0].numsamples, 1);
}

TEST_F(FaceSampleTest, SamplesInSolidAreNudgedTowardTheMiddle) {
    SetWall(0);  // solid at x <= 0
    AddFace(Floor(0, 0, 64, 64), floor_plane, 0, FloorTexinfo());
    Sample();
    struct NudgeCase {
        int index;
        Vector at;
    };
    // 8 units at a time, t first, then s; never past the middle (32, 32).
    const NudgeCase cases[] = {
        {0, {8, 8, 1}},     // (0, 0): t to 8 is still solid, then s to 8
        {5, {8, 24, 1}},    // (0, 16)
        {10, {8, 32, 1}},   // (0, 32): t is already at the middle
        {20, {8, 56, 1}},   // (0, 64)
        {1, {16, 0, 1}},    // open: kept
        {24, {64, 64, 1}},  // open: kept
    };
    ASSERT_EQ(face_samples[0].numsamples, 25);
    for (const NudgeCase& c : cases) {
        SCOPED_TRACE(c.index);
        ExpectVector(face_samples[0].origins[c.index], c.at.x, c.at.y, c.at.z);
    }
}

TEST_F(FaceSampleTest, SampleThatStaysInSolidKeepsItsLastTry) {
    SetWall(40);  // solid at x <= 40, the face middle included
    AddFace(Floor(0, 0, 64, 64), floor_plane, 0, FloorTexinfo());
    Sample();
    // Every segment from the middle is blocked, so every sample walks five
    // times and keeps its sixth try: (0, 0) goes t 8, s 8, t 16, s 16, t 24.
    ExpectVector(face_samples[0].origins[0], 16, 24, 1);
    ExpectVector(face_samples[0].origins[4], 48, 24, 1);  // from (64, 0)
}

TEST_F(FaceSampleTest, DirectLightOfOnePointLight) {
    const Vector light{32, 32, 101};
    SetEntities("{\n\"classname\" \"worldspawn\"\n}\n" + PointLight(light));
    AddFace(Floor(0, 0, 64, 64), floor_plane, 0, FloorTexinfo());
    Sample();
    ASSERT_EQ(face_samples[0].numstyles, 1);
    EXPECT_EQ(face_samples[0].stylenums[0], 0);
    for (int j = 0; j < 25; j++) {
        SCOPED_TRACE(j);
        const double v = LinearLight(light, face_samples[0].origins[j]);
        ExpectVector(face_samples[0].samples[0][j], v, v, v, 1e-3f);
    }
    EXPECT_NEAR(face_samples[0].samples[0][12].x, 200, 1e-3);  // straight below, 100 units
}

TEST_F(FaceSampleTest, ExtraPassesAverageFiveOffsetGrids) {
    const Vector light{32, 32, 101};
    SetEntities("{\n\"classname\" \"worldspawn\"\n}\n" + PointLight(light));
    AddFace(Floor(0, 0, 64, 64), floor_plane, 0, FloorTexinfo());
    extra = true;
    Sample();
    // Pass 0's points are the origins; the other four sit a quarter step
    // (4 units) off diagonally, each pass adding a fifth of its light.
    ExpectVector(face_samples[0].origins[12], 32, 32, 1);
    const double corner = LinearLight(light, {28, 28, 1});
    const double expected = (200 + 4 * corner) / 5;
    EXPECT_NEAR(face_samples[0].samples[0][12].x, expected, 1e-3);
    const double first =
        (LinearLight(light, {0, 0, 1}) + LinearLight(light, {-4, -4, 1}) + LinearLight(light, {4, -4, 1}) +
         LinearLight(light, {4, 4, 1}) + LinearLight(light, {-4, 4, 1})) / 5;
    EXPECT_NEAR(face_samples[0].samples[0][0].x, first, 1e-3);
}

TEST_F(FaceSampleTest, StylesAreKeptInOrderUpTo32) {
    std::string text = "{\n\"classname\" \"worldspawn\"\n}\n";
    // Styles 40 down to 1 in file order, so the kept ones come out sorted.
    for (int style = 40; style >= 1; style--)
        text += PointLight({32, 32, 50}, style);
    SetEntities(text);
    AddFace(Floor(0, 0, 64, 64), floor_plane, 0, FloorTexinfo());
    Sample();
    ASSERT_EQ(face_samples[0].numstyles, MAX_SAMPLE_STYLES);
    for (int k = 0; k < MAX_SAMPLE_STYLES; k++)
        EXPECT_EQ(face_samples[0].stylenums[k], k);
    // Style 0 got no light but is always made; the others carry their light.
    ExpectVector(face_samples[0].samples[0][12], 0, 0, 0);
    EXPECT_NEAR(face_samples[0].samples[1][12].x, 251, 1e-3);
}

TEST_F(FaceSampleTest, StyleOfALightThatMissesTheFaceIsNotMade) {
    // The style-5 light sits below the floor, so it lights nothing on it.
    SetEntities("{\n\"classname\" \"worldspawn\"\n}\n" + PointLight({32, 32, 50}, 2) +
                PointLight({32, 32, -50}, 5));
    AddFace(Floor(0, 0, 64, 64), floor_plane, 0, FloorTexinfo());
    Sample();
    ASSERT_EQ(face_samples[0].numstyles, 2);
    EXPECT_EQ(face_samples[0].stylenums[0], 0);
    EXPECT_EQ(face_samples[0].stylenums[1], 2);
}

TEST_F(FaceSampleTest, LightFacesShowTheirOwnLight) {
    // Light value 300, reflectivity 0.5: baselight 150 in every channel.
    AddFace(Floor(0, 0, 32, 32), floor_plane, 0, FloorTexinfo(LIGHT, 300));
    Sample();
    ASSERT_EQ(face_samples[0].numstyles, 1);
    for (int j = 0; j < face_samples[0].numsamples; j++)
        ExpectVector(face_samples[0].samples[0][j], 150, 150, 150);
}

TEST_F(FaceSampleTest, BrushEntityLightFaceAddsItsMinimumInItsStyle) {
    SetEntities("{\n\"classname\" \"worldspawn\"\n}\n{\n\"classname\" \"func_wall\"\n\"model\" \"*1\"\n"
                "\"style\" \"33\"\n\"_lightmin\" \"10\"\n}\n");
    AddFace(Floor(0, 0, 32, 32), floor_plane, 0, FloorTexinfo(0));
    AddFace(Floor(100, 0, 132, 32), floor_plane, 0, FloorTexinfo(LIGHT, 300));
    level_models[0] = {};
    level_models[0].firstface = 0;
    level_models[0].numfaces = 1;
    level_models[1] = {};
    level_models[1].firstface = 1;
    level_models[1].numfaces = 1;
    num_level_models = 2;
    BuildFlippedPlanes();
    BuildTraceTree();
    BuildPatches();
    BuildLights();
    SampleFaceLight(1);
    // Style 0 is always made; the face's own light goes to its style 33: the
    // base light 150 plus 10 along its unit direction (10 / sqrt(3) each).
    ASSERT_EQ(face_samples[1].numstyles, 2);
    EXPECT_EQ(face_samples[1].stylenums[1], 33);
    const float d = 10 / std::sqrt(3.0f);
    ExpectVector(face_samples[1].samples[1][0], 150 + d, 150 + d, 150 + d);
    ExpectVector(face_samples[1].samples[0][0], 0, 0, 0);
}

TEST_F(FaceSampleTest, DepositFeedsEveryPatchNearThePoint) {
    AddFace(Floor(0, 0, 64, 64), floor_plane, 0, FloorTexinfo());
    chop = 32;
    AddWorldModel();
    BuildFlippedPlanes();
    BuildTraceTree();
    BuildPatches();
    SplitAllPatches();
    ASSERT_EQ(num_patches, 4);
    struct DepositCase {
        const char* name;
        int bounce_count;
        Vector point, light;
        int fed;  // patches fed
    };
    const DepositCase cases[] = {
        {"middle feeds all four", 1, {32, 32, 1}, {10, 10, 10}, 4},
        {"corner feeds one", 1, {0, 0, 1}, {10, 10, 10}, 1},
        {"16 past an edge still feeds", 1, {48, 0, 1}, {1, 1, 1}, 2},
        {"too dark", 1, {32, 32, 1}, {1, 1, 0.9f}, 0},
        {"no bounces", 0, {32, 32, 1}, {10, 10, 10}, 0},
    };
    for (const DepositCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < num_patches; i++) {
            patches[i].samples = 0;
            patches[i].samplelight = Vector{0, 0, 0};
        }
        bounce = c.bounce_count;
        DepositSampleLight(c.point, c.light, 0);
        int fed = 0;
        for (int i = 0; i < num_patches; i++) {
            if (patches[i].samples) {
                fed++;
                EXPECT_EQ(patches[i].samples, 1);
                ExpectVector(patches[i].samplelight, c.light.x, c.light.y, c.light.z);
            }
        }
        EXPECT_EQ(fed, c.fed);
    }
}

TEST_F(FaceSampleTest, PatchesGetTheMeanOfTheirSamples) {
    const Vector light{32, 32, 101};
    SetEntities("{\n\"classname\" \"worldspawn\"\n}\n" + PointLight(light));
    AddFace(Floor(0, 0, 64, 64), floor_plane, 0, FloorTexinfo());
    bounce = 1;
    Sample();
    ASSERT_EQ(num_patches, 1);
    // Every sample is bright enough and lies on the one patch.
    EXPECT_EQ(patches[0].samples, 25);
    double mean = 0;
    for (int j = 0; j < 25; j++)
        mean += face_samples[0].samples[0][j].x;
    mean /= 25;
    EXPECT_NEAR(patches[0].samplelight.x, mean, 1e-2);

    // Exactly: the sum in sample order divided by the count. With the light
    // at height 102 a product with 1 / 25 would differ in the last bit.
    SetUp();
    SetEntities("{\n\"classname\" \"worldspawn\"\n}\n" + PointLight({32, 32, 102}));
    AddFace(Floor(0, 0, 64, 64), floor_plane, 0, FloorTexinfo());
    bounce = 1;
    Sample();
    ASSERT_EQ(patches[0].samples, 25);
    float sum = 0;
    for (int j = 0; j < 25; j++)
        sum += face_samples[0].samples[0][j].x;
    ASSERT_NE(sum / 25, sum * (1.0f / 25));
    EXPECT_EQ(patches[0].samplelight.x, sum / 25);
}

TEST_F(FaceSampleTest, GridSizeLimits) {
    struct SizeCase {
        const char* name;
        std::vector<Vector> points;
        int texinfo_kind;  // 0: floor axes; 1: s along the normal
        int numsurfpt;
    };
    const float edge = 16 * 16383;
    const SizeCase cases[] = {
        {"64 x 64 steps", Floor(0, 0, 1024, 1024), 0, 65 * 65},
        {"no width, 16383 steps long", Floor(0, 0, 64, edge), 1, 16384},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const int tx = c.texinfo_kind == 0 ? FloorTexinfo() : AddTexinfo(0, 0, {0, 0, 1}, {0, 1, 0});
        AddFace(c.points, floor_plane, 0, tx);
        auto grid = GridFor(0);
        BuildTextureFrame(*grid);
        MeasureFaceExtents(*grid);
        EXPECT_EQ(grid->numsurfpt, c.numsurfpt);
    }
}

TEST_F(FaceSampleDeathTest, OversizedSurfacesStop) {
    struct StopCase {
        const char* name;
        std::vector<Vector> points;
        int texinfo_kind;
    };
    const StopCase cases[] = {
        {"65 x 65 steps", Floor(0, 0, 1040, 1040), 0},
        // 0 steps wide passes the area test, but 16385 points exceed the grid.
        {"no width, 16384 steps long", Floor(0, 0, 64, 16 * 16384), 1},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const int tx = c.texinfo_kind == 0 ? FloorTexinfo() : AddTexinfo(0, 0, {0, 0, 1}, {0, 1, 0});
        AddFace(c.points, floor_plane, 0, tx);
        auto grid = GridFor(0);
        BuildTextureFrame(*grid);
        EXPECT_EXIT(
            {
                dup2(2, 1);
                MeasureFaceExtents(*grid);
            },
            testing::ExitedWithCode(1), "Surface to large to map");
    }
}

TEST_F(FaceSampleDeathTest, ZeroTextureAxisStops) {
    AddFace(Floor(0, 0, 64, 64), floor_plane, 0, AddTexinfo(0, 0, {0, 0, 0}, {0, 1, 0}));
    auto grid = GridFor(0);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            BuildTextureFrame(*grid);
        },
        testing::ExitedWithCode(1), "face 0: texinfo 0: texture axis s has zero length");
}
