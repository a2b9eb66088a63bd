#include "tools/render.h"

#include <gtest/gtest.h>

#include "common/bspfile.h"
#include "common/entities.h"

namespace {

// One 64 x 64 floor at z = 0 facing up, texture axes along X and Y, so its
// lightmap is 5 x 5 samples 16 units apart.
void MakeFloorLevel(const uint8_t* (*sample)(int s, int t)) {
    ResetLevelTables();
    num_entities = 0;
    level_planes[0] = LevelPlane{{0, 0, 1}, 0, 2};
    level_planes[1] = LevelPlane{{0, 0, -1}, 0, 2};
    num_level_planes = 2;
    const Vector corners[4] = {{0, 0, 0}, {64, 0, 0}, {64, 64, 0}, {0, 64, 0}};
    for (int i = 0; i < 4; i++) {
        level_vertexes[i].point = corners[i];
        level_edges[i + 1].v[0] = (uint16_t)i;
        level_edges[i + 1].v[1] = (uint16_t)((i + 1) % 4);
        level_surfedges[i] = i + 1;
    }
    num_level_vertexes = 4;
    num_level_edges = 5;
    num_level_surfedges = 4;
    LevelTexinfo tex{};
    tex.vecs[0][0] = 1;
    tex.vecs[1][1] = 1;
    tex.nexttexinfo = -1;
    level_texinfo[0] = tex;
    num_level_texinfo = 1;
    LevelFace face{};
    face.planenum = 0;
    face.firstedge = 0;
    face.numedges = 4;
    face.texinfo = 0;
    face.styles[0] = 0;
    face.styles[1] = face.styles[2] = face.styles[3] = 255;
    face.lightofs = 0;
    level_faces[0] = face;
    num_level_faces = 1;
    for (int t = 0; t < 5; t++)
        for (int s = 0; s < 5; s++)
            for (int c = 0; c < 3; c++)
                level_lighting[(t * 5 + s) * 3 + c] = sample(s, t)[c];
    level_lighting_size = 75;
    LevelModel model{};
    model.maxs = Vector{64, 64, 0};
    model.numfaces = 1;
    level_models[0] = model;
    num_level_models = 1;
}

const uint8_t* Flat200(int, int) {
    static const uint8_t v[3] = {200, 200, 200};
    return v;
}

// Brightest at s = 0, as under a light standing over the floor's -X edge.
const uint8_t* FallingAlongX(int s, int) {
    static uint8_t v[5][3];
    uint8_t level = (uint8_t)(220 - 50 * s);
    v[s][0] = v[s][1] = v[s][2] = level;
    return v[s];
}

}  // namespace

TEST(Render, FlatLightmapRendersItsOwnValue) {
    MakeFloorLevel(Flat200);
    Image top = RenderTopDown(64, 64, RenderOptions{});
    for (int y = 4; y < 60; y += 8)
        for (int x = 4; x < 60; x += 8) {
            SCOPED_TRACE(x * 100 + y);
            EXPECT_EQ(top.Pixel(x, y)[0], 200);
            EXPECT_EQ(top.Pixel(x, y)[2], 200);
        }
}

TEST(Render, BrighterNearTheLightInBothViews) {
    MakeFloorLevel(FallingAlongX);
    Image top = RenderTopDown(66, 66, RenderOptions{});
    // X grows to the right in the overview.
    EXPECT_GT(top.Pixel(5, 33)[0], top.Pixel(33, 33)[0]);
    EXPECT_GT(top.Pixel(33, 33)[0], top.Pixel(60, 33)[0]);
    // Bilinear: halfway between samples 0 (220) and 1 (170) reads about 195.
    FaceLightmap lm = FaceLightmapOf(0, 0);
    ASSERT_TRUE(lm.lit);
    EXPECT_EQ(lm.width, 5);
    EXPECT_NEAR(LightAt(lm, 0, Vector{8, 30, 0}).x, 195, 0.01);

    // Standing 40 units up just behind the -X edge, looking 45 degrees down
    // along +X: row 48 sees the floor near x = 5, row 22 near x = 50.
    Camera camera{{-10, 32, 40}, 0, -45, 90};
    Image view = RenderPerspective(camera, 80, 60, RenderOptions{});
    int near_px = view.Pixel(40, 48)[0], far_px = view.Pixel(40, 22)[0];
    EXPECT_GT(far_px, 20);  // both rows see the floor, not the background
    EXPECT_GT(near_px, far_px);
}

TEST(Render, AtlasLaysOutEveryLitFace) {
    MakeFloorLevel(Flat200);
    Image atlas = RenderAtlas(64, 2, RenderOptions{});
    EXPECT_EQ(atlas.Pixel(1, 1)[0], 200);
    EXPECT_EQ(atlas.Pixel(10, 10)[1], 200);
    EXPECT_NE(atlas.Pixel(0, 0)[0], 200);  // the border is background
}

TEST(Render, FaceWithoutStyleIsUnlit) {
    MakeFloorLevel(Flat200);
    level_faces[0].styles[0] = 255;
    EXPECT_FALSE(FaceLightmapOf(0, 0).lit);
    level_faces[0].styles[0] = 0;
    level_lighting_size = 74;  // one byte short of the face's samples
    EXPECT_FALSE(FaceLightmapOf(0, 0).lit);
}

// The lighter leaves these faces the offset and styles the compiler wrote
// (0 and style 0), so their "samples" would be other faces' bytes.
TEST(Render, FacesTheLighterSkipsAreUnlit) {
    const struct {
        int flags;
        bool variant;
        bool lit;
    } kCases[] = {
        {0x4000000, false, false}, {0x4, false, false}, {0x8, false, false}, {0x8, true, true}, {0, false, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE("flags " + std::to_string(c.flags) + (c.variant ? " version 41" : " version 38"));
        MakeFloorLevel(Flat200);
        level_texinfo[0].flags = c.flags;
        variant_format = c.variant;
        FaceLightmap lm = FaceLightmapOf(0, 0);
        EXPECT_EQ(lm.lit, c.lit);
        EXPECT_EQ(lm.no_lightmap, !c.lit);
        EXPECT_EQ((int)LayoutAtlas(64, 1, 0, 0).rects.size(), c.lit ? 1 : 0);
    }
    variant_format = false;
}

TEST(Render, AtlasBorderRepeatsTheEdgeSamples) {
    MakeFloorLevel(FallingAlongX);
    AtlasLayout layout = LayoutAtlas(64, 2, 1, 0);
    ASSERT_EQ(layout.rects.size(), 1u);
    const AtlasRect& r = layout.rects[0];
    EXPECT_EQ(r.x, 2);  // one background pixel, then the border
    EXPECT_EQ(r.y, 2);
    EXPECT_EQ(layout.height, 1 + 5 * 2 + 2 + 1);
    const uint8_t fill[3] = {1, 2, 3};
    Image atlas = FillAtlas(layout, 0, fill, 16384);
    EXPECT_EQ(atlas.Pixel(r.x - 1, r.y + 3)[0], 220);           // left border: sample 0
    EXPECT_EQ(atlas.Pixel(r.x + 5 * 2, r.y + 3)[0], 220 - 200);  // right border: sample 4
    EXPECT_EQ(atlas.Pixel(r.x + 2, r.y - 1)[0], 170);            // top border: sample 1 of row 0
    EXPECT_EQ(atlas.Pixel(0, 0)[0], 16);                         // background around it
    // A slot the face does not have is filled.
    Image other = FillAtlas(layout, 1, fill, 16384);
    EXPECT_EQ(other.Pixel(r.x, r.y)[2], 3);
}
