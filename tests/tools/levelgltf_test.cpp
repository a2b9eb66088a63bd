// The glTF export read back with tinygltf: a small hand-made level for the
// exact numbers, and the example level "The Keep", compiled, lit and exported
// by the built programs, for a whole level's faces, models and lights.
#include "tools/gltfexport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "lighter/smooth.h"
#include "tests/support/gamefiles.h"
#include "tests/support/runprogram.h"
#include "tests/support/tempdir.h"
#include "tests/tools/glbread.h"
#include "tools/render.h"

namespace {

// ---- Reading the file back --------------------------------------------------------

using glbread::AccessorData;
using glbread::ReadGlb;

// Pixels are packed as three bytes each with no row padding, which is what DecodeImage stores in a
// loaded picture. There is no range check, so x and y must lie inside the image.
const uint8_t* Texel(const tinygltf::Image& image, int x, int y) {
    return &image.image[(size_t(y) * image.width + x) * 3];
}

// The texel a bilinear read at (u, v) takes most from.
const uint8_t* TexelAt(const tinygltf::Image& image, float u, float v) {
    // Texel k covers k to k + 1 with its centre at k + 0.5, so flooring picks it: u = 2.5 / 256 on
    // a picture 256 wide gives 2.5 and so column 2. A coordinate of exactly 1 would land one past
    // the last column or row, so u and v must stay below 1.
    return Texel(image, (int)std::floor(u * image.width), (int)std::floor(v * image.height));
}

// Gives the first match only, or -1 when no node has the name. Nodes that share a name can't be
// told apart this way, so tests that need a total compare counts as well.
int NodeNamed(const tinygltf::Model& model, const std::string& name) {
    for (size_t i = 0; i < model.nodes.size(); i++)
        if (model.nodes[i].name == name)
            return (int)i;
    return -1;
}

// The atlas picture of a style slot, through the scene's "styles" list.
const tinygltf::Image& StyleAtlas(const tinygltf::Model& model, int slot) {
    // The slot is a position in a face's styles array, not a style number: for the floor level
    // slot 1 stands for style 32. The list entry is an index into model.images, not into
    // model.textures.
    return model.images[model.scenes[0].extras.Get("styles").Get(slot).GetNumberAsInt()];
}

// The result is in texels, with axis 0 for s and axis 1 for t. Divided by the picture's size it
// becomes a texture coordinate, and divided by 16 a lightmap sample position.
float TexCoord(const LevelTexinfo& tex, int axis, const Vector& p) {
    const float* v = tex.vecs[axis];
    return p.x * v[0] + p.y * v[1] + p.z * v[2] + v[3];
}

// Corner k is the first end of the face's edge k, so running k from 0 to numedges - 1 walks the
// outline once.
Vector FacePoint(int f, int k) {
    int first, second;
    FaceEdgeVertices(f, k, first, second);
    return level_vertexes[first].point;
}

// ---- A hand-made level --------------------------------------------------------------

// Entity text goes in through the level's lump, as LoadBSPFile leaves it.
void SetEntityText(const char* text) {
    // The size counts the closing zero, and the copy takes that zero along, so the text in the
    // lump stays terminated.
    level_entity_text_size = (int)std::strlen(text) + 1;
    std::memcpy(level_entity_text, text, level_entity_text_size);
    ParseAllEntities();
}

// A 64 x 64 floor at z = 0 facing up with two style slots (style 0 and a
// switchable 32), texture axes along X and Y, so its lightmap is 5 x 5
// samples; above it a sky ceiling facing down. The floor's texture "floor"
// is 32 x 32, the sky's "sky" 16 x 16.
void MakeFloorLevel() {
    // The tables are globals shared by the tests in this process. Both they and the entity count
    // are cleared first, so that nothing from an earlier level or an earlier loop pass stays
    // behind.
    ResetLevelTables();
    num_entities = 0;
    // The planes come in opposite pairs. The floor uses plane 0; the ceiling uses plane 3, whose
    // distance is negative because a point at z = 64 times a normal of -1 gives -64. Both faces
    // can therefore leave their side at 0.
    level_planes[0] = LevelPlane{{0, 0, 1}, 0, 2};
    level_planes[1] = LevelPlane{{0, 0, -1}, 0, 2};
    level_planes[2] = LevelPlane{{0, 0, 1}, 64, 2};
    level_planes[3] = LevelPlane{{0, 0, -1}, -64, 2};
    num_level_planes = 4;
    // Corners 0 to 3 go round the floor counter-clockwise seen from above, and corner i + 4 lies
    // straight above corner i. The edge formulas below depend on this numbering.
    const Vector corners[8] = {{0, 0, 0}, {64, 0, 0}, {64, 64, 0}, {0, 64, 0},
                               {0, 0, 64}, {64, 0, 64}, {64, 64, 64}, {0, 64, 64}};
    for (int i = 0; i < 8; i++)
        level_vertexes[i].point = corners[i];
    num_level_vertexes = 8;
    // Edge 0 stays unused, because the sign of a surfedge tells the direction and zero has no
    // sign. The floor's edges 1 to 4 run 0-1, 1-2, 2-3 and 3-0, the modulo closing the square.
    for (int i = 0; i < 4; i++) {
        level_edges[i + 1].v[0] = (uint16_t)i;
        level_edges[i + 1].v[1] = (uint16_t)((i + 1) % 4);
        level_surfedges[i] = i + 1;
        // The ceiling walks its square the other way round.
        level_edges[i + 5].v[0] = (uint16_t)(4 + (4 - i) % 4);
        // With the line before, this gives 4-7, 7-6, 6-5 and 5-4 for i = 0 to 3. The end of one
        // edge is the start of the next, and seen from below the ceiling turns the same way as the
        // floor does seen from above.
        level_edges[i + 5].v[1] = (uint16_t)(4 + (3 - i));
        level_surfedges[4 + i] = i + 5;
    }
    // Nine counts the unused edge 0 along with the eight real ones; the surfedges have no such
    // gap, so there are eight.
    num_level_edges = 9;
    num_level_surfedges = 8;
    LevelTexinfo tex{};
    // With one unit along each axis and no offset, s equals x and t equals y. The floor spans 0 to
    // 64, and at 16 units a sample that makes 64 / 16 + 1 = 5 samples each way.
    tex.vecs[0][0] = 1;
    tex.vecs[1][1] = 1;
    // -1 means that no further texinfo follows in an animation chain; the zero left by the
    // initialiser would name entry 0.
    tex.nexttexinfo = -1;
    std::strcpy(tex.texture, "floor");
    // The table takes a copy, so the same variable can be renamed and flagged for the sky entry
    // while keeping the axes.
    level_texinfo[0] = tex;
    std::strcpy(tex.texture, "sky");
    // This is the sky flag, which leaves the ceiling without a lightmap.
    tex.flags = 4;
    level_texinfo[1] = tex;
    num_level_texinfo = 2;
    // Zero initialisation supplies plane 0, side 0, first edge 0, texinfo 0 and lightofs 0, which
    // are the values the floor needs.
    LevelFace face{};
    face.numedges = 4;
    face.styles[0] = 0;
    face.styles[1] = 32;
    // 255 ends the list of styles, so the floor has two slots and its lighting takes two blocks of
    // samples in a row.
    face.styles[2] = face.styles[3] = 255;
    level_faces[0] = face;
    // The floor's record is reused for the ceiling, so whatever differs has to be overwritten,
    // including the second style, which goes back to 255. The lightmap offset stays 0 and has no
    // meaning for a sky face.
    face.planenum = 3;
    face.firstedge = 4;
    face.texinfo = 1;
    face.styles[1] = 255;
    level_faces[1] = face;
    num_level_faces = 2;
    // Style slot 0: red rises with s, green with t; slot 1: blue only.
    for (int t = 0; t < 5; t++)
        for (int s = 0; s < 5; s++) {
            // The samples lie row by row, t outside and s inside, three bytes each. Red and green
            // make every sample of this slot different, so a lightmap with s and t swapped or
            // shifted can't pass for the right one.
            uint8_t* p = &level_lighting[(t * 5 + s) * 3];
            p[0] = (uint8_t)(10 + 40 * s);
            p[1] = (uint8_t)(20 + 30 * t);
            p[2] = 5;
            // One slot takes 5 x 5 x 3 = 75 bytes, so the same sample of the second slot lies 75
            // bytes further on.
            uint8_t* q = p + 75;
            q[0] = q[1] = 0;
            // Blue runs from 100 to 108 and doesn't tell s from t: samples (1, 2) and (2, 1) both
            // hold 103. The first slot is the one that proves the orientation.
            q[2] = (uint8_t)(100 + s + t);
        }
    // Two slots of 75 bytes fill the lump exactly; the cases with a broken lump start from this
    // size.
    level_lighting_size = 150;
    LevelModel model{};
    model.maxs = Vector{64, 64, 64};
    model.numfaces = 2;
    level_models[0] = model;
    num_level_models = 1;
    SetEntityText(
        "{\n\"classname\" \"worldspawn\"\n}\n"
        "{\n\"classname\" \"info_player_start\"\n\"origin\" \"32 16 8\"\n\"angle\" \"90\"\n}\n"
        "{\n\"classname\" \"light\"\n\"origin\" \"32 32 48\"\n\"light\" \"200\"\n\"_color\" \"255 128 0\"\n}\n");
}

// A game directory with the palette and the given textures of the floor level.
void WriteFloorGame(const std::string& root, bool with_floor_texture) {
    // Without this file the floor's texture is the only one missing, since the sky's is written
    // either way. That is why the missing texture test can expect a count of exactly 1.
    if (with_floor_texture) {
        WalTexture floor;
        floor.name = "floor";
        floor.width = floor.height = 32;
        // The texture test looks up palette entry 7 for the floor's picture, so this index and
        // that check must change together.
        floor.fill_index = 7;
        WriteWal(root, floor);
    }
    WalTexture sky;
    sky.name = "sky";
    sky.fill_index = 9;
    WriteWal(root, sky);
    WriteColormap(root, MakePalette());
    // The roots are global too, so a test has to call this with its own directory before it
    // exports; otherwise textures would be looked up in a directory that an earlier test has
    // removed.
    SetGameRoots(root, root);
}

const float kMetre = GLTF_METRES_PER_UNIT;

struct FloorExport {
    tinygltf::Model model;
    std::string out;
};

}  // namespace

// The level lives in the global tables only: no floor.bsp is written, and the path just gives the
// exporter a name. The tables and the game directory must both be ready before the export call.
TEST(LevelGltf, FloorComesOutInMetresWithItsTextureAndLightmapCoordinates) {
    ScopedTempDir dir("levelgltf");
    MakeFloorLevel();
    WriteFloorGame(dir.path + "/", true);
    std::string out = dir.path + "/floor.glb";
    GltfExportStats stats = ExportLevelGltf(dir.path + "/floor.bsp", out, GltfExportOptions{});
    // The floor and the sky use different texinfos, hence two materials. The slot count is that of
    // the floor, the face with the most styles.
    EXPECT_EQ(stats.faces, 2);
    EXPECT_EQ(stats.materials, 2);
    EXPECT_EQ(stats.missing_textures, 0);
    EXPECT_EQ(stats.style_slots, 2);
    EXPECT_FALSE(FileIsPresent(out + ".tmp"));
    tinygltf::Model model = ReadGlb(out);

    // The world's mesh: one primitive per material, floor first.
    ASSERT_EQ(model.nodes[0].name, "worldspawn");
    const tinygltf::Mesh& mesh = model.meshes[model.nodes[0].mesh];
    ASSERT_EQ(mesh.primitives.size(), 2u);
    const tinygltf::Primitive& floor = mesh.primitives[0];
    EXPECT_EQ(model.materials[floor.material].name, "floor");
    // The data is read through bare pointers, which know no length, so the count is asserted
    // before four vertices are read from them.
    ASSERT_EQ(model.accessors[floor.attributes.at("POSITION")].count, 4u);
    const float* pos = AccessorData<float>(model, floor.attributes.at("POSITION"));
    const float* normal = AccessorData<float>(model, floor.attributes.at("NORMAL"));
    const float* uv0 = AccessorData<float>(model, floor.attributes.at("TEXCOORD_0"));
    const float* uv1 = AccessorData<float>(model, floor.attributes.at("TEXCOORD_1"));
    // Game (x, y, z) is glTF (x, z, -y); one unit is an inch.
    const float expected_pos[4][3] = {{0, 0, 0}, {64 * kMetre, 0, 0}, {64 * kMetre, 0, -64 * kMetre}, {0, 0, -64 * kMetre}};
    // The texture is 32 texels wide: one repeat per 32 units.
    const float expected_uv0[4][2] = {{0, 0}, {2, 0}, {2, 2}, {0, 2}};
    // The atlas is 256 wide and 9 + 3 rows high; the floor's 5 x 5 samples
    // start at (2, 2) inside a border, and sample centres are texel centres.
    const float expected_uv1[4][2] = {{2.5f / 256, 2.5f / 12}, {6.5f / 256, 2.5f / 12}, {6.5f / 256, 6.5f / 12}, {2.5f / 256, 6.5f / 12}};
    // The corner at game (64, 64, 0) shows all the mappings: its position becomes (64, 0, -64) in
    // units before scaling, its texture coordinate 64 / 32 = 2, and its lightmap sample 64 / 16 =
    // 4, whose centre is at 2 + 4 + 0.5 = 6.5 in the atlas.
    for (int k = 0; k < 4; k++) {
        SCOPED_TRACE("vertex " + std::to_string(k));
        for (int c = 0; c < 3; c++)
            EXPECT_FLOAT_EQ(pos[k * 3 + c], expected_pos[k][c]);
        EXPECT_FLOAT_EQ(normal[k * 3 + 0], 0);
        EXPECT_FLOAT_EQ(normal[k * 3 + 1], 1);  // up
        EXPECT_FLOAT_EQ(normal[k * 3 + 2], 0);
        for (int c = 0; c < 2; c++) {
            EXPECT_FLOAT_EQ(uv0[k * 2 + c], expected_uv0[k][c]);
            EXPECT_FLOAT_EQ(uv1[k * 2 + c], expected_uv1[k][c]);
        }
    }
    // Triangles wind counter-clockwise seen from above (+Y).
    const uint32_t* index = AccessorData<uint32_t>(model, floor.indices);
    // A four-sided face splits into two triangles, so six indices; the loop below would read past
    // the data if there were fewer.
    ASSERT_EQ(model.accessors[floor.indices].count, 6u);
    for (int tri = 0; tri < 2; tri++) {
        const float* a = pos + index[tri * 3] * 3;
        const float* b = pos + index[tri * 3 + 1] * 3;
        const float* c = pos + index[tri * 3 + 2] * 3;
        // This is the Y part of (b - a) x (c - a), positive when the triangle turns
        // counter-clockwise seen from above. For corners 0, 1 and 2, in units, it is 64 * 0 - 64 *
        // -64 = 4096.
        float cross_y = (c[0] - a[0]) * (b[2] - a[2]) - (b[0] - a[0]) * (c[2] - a[2]);
        EXPECT_GT(cross_y, 0) << "triangle " << tri;
    }

    // Both style slots' atlases carry the lighter's bytes, with the edge
    // samples repeated in the border.
    const tinygltf::Image& slot0 = StyleAtlas(model, 0);
    const tinygltf::Image& slot1 = StyleAtlas(model, 1);
    ASSERT_EQ(slot0.width, 256);
    // The floor's 5 rows with a border of two on both sides make 9, and the white rows add 3. The
    // exact size matters, since the expected lightmap coordinates were divided by 256 and 12.
    ASSERT_EQ(slot0.height, 12);
    for (int t = -1; t <= 5; t++)
        for (int s = -1; s <= 5; s++) {
            SCOPED_TRACE("sample " + std::to_string(s) + " " + std::to_string(t));
            // Positions -1 and 5 are in the border's inner ring and must repeat the nearest edge
            // sample: -1 clamps to 0 and 5 to 4. Without that copy, filtering at the face's rim
            // would mix in foreign texels.
            int cs = std::clamp(s, 0, 4), ct = std::clamp(t, 0, 4);
            EXPECT_EQ(0, std::memcmp(Texel(slot0, 2 + s, 2 + t), &level_lighting[(ct * 5 + cs) * 3], 3));
            EXPECT_EQ(0, std::memcmp(Texel(slot1, 2 + s, 2 + t), &level_lighting[75 + (ct * 5 + cs) * 3], 3));
        }

    // The sky has no lightmap: it reads the white rows, at full brightness.
    const tinygltf::Primitive& sky = mesh.primitives[1];
    EXPECT_EQ(model.materials[sky.material].name, "sky");
    const float* sky_uv1 = AccessorData<float>(model, sky.attributes.at("TEXCOORD_1"));
    for (int k = 0; k < 4; k++) {
        // The lookup uses the same rule as a viewer's nearest read. The sum below reaches 765 only
        // when all three channels are 255, so one comparison is enough.
        const uint8_t* white = TexelAt(slot0, sky_uv1[k * 2], sky_uv1[k * 2 + 1]);
        EXPECT_EQ(white[0] + white[1] + white[2], 3 * 255);
    }

    // Every material: its picture on the first UV set, the emissive lightmap
    // on the second.
    for (const tinygltf::Material& m : model.materials) {
        SCOPED_TRACE(m.name);
        EXPECT_GE(m.pbrMetallicRoughness.baseColorTexture.index, 0);
        EXPECT_EQ(m.pbrMetallicRoughness.baseColorTexture.texCoord, 0);
        EXPECT_EQ(m.emissiveTexture.texCoord, 1);
        // With default options the glow comes from style slot 0. A material names a texture and
        // the texture names an image, while the styles list names images directly, so the source
        // is what has to be compared.
        EXPECT_EQ(model.textures[m.emissiveTexture.index].source,
                  model.scenes[0].extras.Get("styles").Get(0).GetNumberAsInt());
        // A factor of 1 in all channels leaves the lightmap's bytes unscaled.
        EXPECT_EQ(m.emissiveFactor, (std::vector<double>{1, 1, 1}));
        EXPECT_EQ(m.alphaMode, "OPAQUE");
    }
    const tinygltf::Image& floor_picture =
        model.images[model.textures[model.materials[floor.material].pbrMetallicRoughness.baseColorTexture.index].source];
    EXPECT_EQ(floor_picture.width, 32);
    FileBytes palette = MakePalette();
    // Palette entries are three bytes, so entry 7 starts at byte 21. The position (5, 7) has no
    // special meaning.
    EXPECT_EQ(0, std::memcmp(Texel(floor_picture, 5, 7), &palette[7 * 3], 3));
}

// Checks what the scene holds besides geometry: the extras of the scene, the player start and the
// lights. The level's name must come out as "floor", without the folder and the extension of the
// path passed in.
TEST(LevelGltf, SceneCarriesTheViewersContract) {
    ScopedTempDir dir("levelgltf");
    MakeFloorLevel();
    WriteFloorGame(dir.path + "/", true);
    std::string out = dir.path + "/floor.glb";
    ExportLevelGltf("maps/floor.bsp", out, GltfExportOptions{});
    tinygltf::Model model = ReadGlb(out);
    const tinygltf::Value& extras = model.scenes[0].extras;
    EXPECT_EQ(extras.Get("level").Get<std::string>(), "floor");
    EXPECT_EQ(extras.Get("faces").GetNumberAsInt(), 2);
    ASSERT_EQ(extras.Get("styles").ArrayLen(), 2u);

    int start = NodeNamed(model, "info_player_start");
    ASSERT_GE(start, 0);
    const tinygltf::Node& node = model.nodes[start];
    // The origin 32 16 8 becomes (32, 8, -16) before scaling. These are powers of two, so the
    // scaling adds no rounding and the values can be compared exactly.
    EXPECT_EQ(node.translation, (std::vector<double>{32 * kMetre, 8 * kMetre, -16 * kMetre}));
    // Yaw 90 turns +X (the game's forward) to -Z (the game's +Y).
    ASSERT_EQ(node.rotation.size(), 4u);
    // glTF stores rotations as x, y, z, w. A turn by 90 degrees about Y has sin 45 as its y and
    // cos 45 as its w, and both are the square root of 0.5.
    EXPECT_NEAR(node.rotation[1], std::sqrt(0.5), 1e-6);
    EXPECT_NEAR(node.rotation[3], std::sqrt(0.5), 1e-6);
    const tinygltf::Value& eye = node.extras.Get("eye");
    EXPECT_NEAR(eye.Get(0).GetNumberAsDouble(), 32 * kMetre, 1e-6);
    EXPECT_NEAR(eye.Get(1).GetNumberAsDouble(), 48 * kMetre, 1e-6);  // 40 units above the origin
    EXPECT_NEAR(eye.Get(2).GetNumberAsDouble(), -16 * kMetre, 1e-6);
    // The yaw in the extras stays in the game's degrees, unlike the rotation, which is a
    // quaternion.
    EXPECT_EQ(node.extras.Get("yaw").GetNumberAsDouble(), 90);

    int light = NodeNamed(model, "light");
    ASSERT_GE(light, 0);
    ASSERT_EQ(model.lights.size(), 1u);
    // The node refers to its light by index into the model's list of lights, and the only light
    // has index 0.
    EXPECT_EQ(model.nodes[light].extensions.at("KHR_lights_punctual").Get("light").GetNumberAsInt(), 0);
    EXPECT_EQ(model.lights[0].type, "point");
    // The middle channel of "255 128 0" comes to about 0.502. As the largest channel is 255,
    // dividing by 255 and scaling the largest channel to 1 give the same result here.
    EXPECT_NEAR(model.lights[0].color[1], 128.0 / 255, 1e-6);
    EXPECT_EQ(model.extensionsUsed, (std::vector<std::string>{"KHR_lights_punctual"}));
}

TEST(LevelGltf, StyleOptionPicksTheEmissiveSlot) {
    ScopedTempDir dir("levelgltf");
    MakeFloorLevel();
    WriteFloorGame(dir.path + "/", true);
    std::string out = dir.path + "/floor.glb";
    GltfExportOptions options;
    // This picks a slot, not a style number: 1 is the floor's second slot, which holds style 32.
    options.style_slot = 1;
    ExportLevelGltf("floor.bsp", out, options);
    tinygltf::Model model = ReadGlb(out);
    int slot1 = model.scenes[0].extras.Get("styles").Get(1).GetNumberAsInt();
    // The ceiling has just one style but must follow the choice too, because the emissive picture
    // is chosen for the whole file and not by face.
    for (const tinygltf::Material& m : model.materials)
        EXPECT_EQ(model.textures[m.emissiveTexture.index].source, slot1) << m.name;
}

// Either translucency flag must give a material of its own name, blended, with the opacity in the
// fourth part of the base colour. MaterialNameOf further down builds the same names from the same
// flags.
TEST(LevelGltf, TranslucentFacesBlend) {
    const struct {
        int flags;
        double alpha;
        const char* name;
    } kCases[] = {{0x10, 0.33, "floor 33%"}, {0x20, 0.66, "floor 66%"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir("levelgltf");
        MakeFloorLevel();
        // The flag has to be set after MakeFloorLevel, which rebuilds the texinfo table, and
        // before the export. The rebuilding also keeps one case's flag out of the next.
        level_texinfo[0].flags = c.flags;
        WriteFloorGame(dir.path + "/", true);
        std::string out = dir.path + "/floor.glb";
        ExportLevelGltf("floor.bsp", out, GltfExportOptions{});
        tinygltf::Model model = ReadGlb(out);
        // Material 0 is the floor's because its face comes first in the model.
        const tinygltf::Material& m = model.materials[0];
        EXPECT_EQ(m.name, c.name);
        EXPECT_EQ(m.alphaMode, "BLEND");
        EXPECT_DOUBLE_EQ(m.pbrMetallicRoughness.baseColorFactor[3], c.alpha);
    }
}

TEST(LevelGltf, MissingTextureGivesAGreyMaterialAndAWarning) {
    ScopedTempDir dir("levelgltf");
    MakeFloorLevel();
    WriteFloorGame(dir.path + "/", false);
    std::string out = dir.path + "/floor.glb";
    // The exporter runs inside this process and prints its warning to standard output, so the
    // output is captured around the call alone. It is taken back before the checks, so that their
    // own messages are not swallowed.
    testing::internal::CaptureStdout();
    GltfExportStats stats = ExportLevelGltf("floor.bsp", out, GltfExportOptions{});
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("WARNING: Couldn't load textures/floor.wal"), std::string::npos) << printed;
    EXPECT_EQ(stats.missing_textures, 1);
    tinygltf::Model model = ReadGlb(out);
    const tinygltf::Material& m = model.materials[0];
    EXPECT_EQ(m.name, "floor");
    // tinygltf uses -1 for a texture that isn't there. The grey factor then gives the colour by
    // itself, while the lightmap stays in place.
    EXPECT_EQ(m.pbrMetallicRoughness.baseColorTexture.index, -1);
    EXPECT_EQ(m.pbrMetallicRoughness.baseColorFactor, (std::vector<double>{0.5, 0.5, 0.5, 1}));
    EXPECT_GE(m.emissiveTexture.index, 0);
}

TEST(LevelGltfDeathTest, LightmapPastTheLumpIsRefusedAndNothingIsWritten) {
    // The floor needs 2 x 75 = 150 bytes. From offset 100 they would end at 250, and with a lump
    // of 149 the last byte is missing. The messages are regular expressions, so literal brackets
    // are escaped.
    const struct {
        const char* name;
        int lightofs, lighting_size;
        const char* message;
    } kCases[] = {
        {"offset past the end", 100, 150, "floor.bsp: face 0: lightmap of 150 bytes at offset 100 runs past the lighting lump \\(150 bytes\\)"},
        {"second slot cut short", 0, 149, "floor.bsp: face 0: lightmap of 150 bytes at offset 0 runs past"},
        {"no lighting at all", 0, 0, "floor.bsp has no lighting data"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir("levelgltf");
        std::string out = dir.path + "/floor.glb";
        // The statement runs in a child process, because the refusal ends the program with status
        // 1. Only the child's standard error is matched, so it first points standard output there.
        // The changes to the level tables stay in the child.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                MakeFloorLevel();
                WriteFloorGame(dir.path + "/", true);
                level_faces[0].lightofs = c.lightofs;
                level_lighting_size = c.lighting_size;
                ExportLevelGltf("maps/floor.bsp", out, GltfExportOptions{});
            },
            testing::ExitedWithCode(1), c.message);
        // The child wrote into the same file system, so the parent can check here that neither the
        // file nor its temporary was left.
        EXPECT_FALSE(FileIsPresent(out));
        EXPECT_FALSE(FileIsPresent(out + ".tmp"));
    }
}

// ---- The example level through the built programs ------------------------------

namespace {

const std::string kLevelGltf = HEWMAP_BINARY_DIR "/tools/levelgltf";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A failure is recorded together with the command and its output but doesn't stop the caller, so
// later steps still run and may fail as a consequence.
void RunOrFail(const std::string& command) {
    RunResult r = RunCommand(command);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.out;
}

// The Keep compiled, with full visibility, lit with bounces; returns the
// level's path. Its game directory is root + "vorlak2/base/".
std::string LightExample(const std::string& root) {
    // The root is joined without a separator, so it must end in a slash.
    const std::string maps = root + "vorlak2/base/maps/";
    RunOrFail("'" HEWMAP_BINARY_DIR "/tools/makegame' '" + root + "' '" HEWMAP_SOURCE_DIR
              "/examples/vorlak2/base/maps/keep.map'");
    // The compiler gets a bare file name and so has to run inside the maps directory. The steps
    // can't be swapped: the level must exist before visibility is filled in, and both come before
    // the lighting.
    RunOrFail("cd '" + maps + "' && '" HEWMAP_BINARY_DIR "/hewmap' keep.map");
    RunOrFail("'" HEWMAP_BINARY_DIR "/tools/fullvis' '" + maps + "keep.bsp'");
    RunOrFail("'" HEWMAP_BINARY_DIR "/glowbake' '" + maps + "keep.bsp'");
    return maps + "keep.bsp";
}

// Reading the file again also throws away edits made to the tables in memory, which
// ExampleBadInput depends on between its broken levels.
void LoadLevel(const std::string& path) {
    ResetLevelTables();
    num_entities = 0;
    LoadBSPFile(path.c_str());
    ParseAllEntities();
}

// Gives the material name the exporter should use for a texinfo, so that faces can be matched to
// primitives by name.
std::string MaterialNameOf(int texinfo) {
    const LevelTexinfo& tex = level_texinfo[texinfo];
    // A name that fills the whole field may have no closing zero, so the length is limited to the
    // field's size.
    std::string name(tex.texture, strnlen(tex.texture, sizeof(tex.texture)));
    // A texinfo with both translucency flags counts as 33%, because this one is tested first.
    if (tex.flags & 0x10)
        return name + " 33%";
    if (tex.flags & 0x20)
        return name + " 66%";
    return name;
}

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in
// the test's body; from a helper function it would leave only the helper.
#define SKIP_WITHOUT_GLOWBAKE()                                                    \
    do {                                                                           \
        if (access(HEWMAP_BINARY_DIR "/glowbake", X_OK) != 0)                      \
            GTEST_SKIP() << "glowbake is not built, so the example cannot be lit"; \
    } while (0)

}  // namespace

// Every face of every model is in the file: its corners where the level has
// them (moved by its model's node), its texture coordinates from the texture
// axes, its lightmap coordinates inside its own atlas rectangle, its normals
// the lighter's, and under its centre the lighter's own sample.
TEST(LevelGltf, ExampleFacesMatchTheLevel) {
    // The exporter runs as a program of its own and the test then loads the same level, so the
    // file is compared with the level tables and not with anything the exporter kept in memory.
    SKIP_WITHOUT_GLOWBAKE();
    ScopedTempDir dir("levelgltf");
    std::string level = LightExample(dir.path + "/");
    std::string out = dir.path + "/keep.glb";
    RunResult r = RunCommand("'" + kLevelGltf + "' '" + level + "' '" + out + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(Contains(r.out, "WARNING")) << r.out;
    tinygltf::Model model = ReadGlb(out);
    LoadLevel(level);
    // Without a smoothed face the normal checks below would compare flat normals only, so the
    // example must contain at least one.
    bool smoothed = false;
    for (int i = 0; i < num_level_texinfo; i++)
        smoothed |= (level_texinfo[i].flags & SURF_SMOOTHED) != 0;
    EXPECT_TRUE(smoothed) << "the example's column is smoothed";
    // The normals are built from the loaded tables, so this comes after LoadLevel and before the
    // first SmoothNormalAt.
    BuildVertexNormals();
    // The atlas layout is worked out again at the width found in the file. The checks rely on the
    // same level and width giving the same rectangles as in the export.
    AtlasLayout layout = LayoutAtlas(StyleAtlas(model, 0).width, 1, 1, 0);
    ASSERT_EQ(model.scenes[0].extras.Get("faces").GetNumberAsInt(), num_level_faces);
    ASSERT_EQ(model.scenes[0].extras.Get("styles").ArrayLen(), 2u) << "style 0 and the switchable lamp";
    const tinygltf::Image& atlas = StyleAtlas(model, 0);
    const float W = (float)atlas.width, H = (float)atlas.height;

    // These totals catch a loop that passes because it skipped faces or compared nothing.
    int faces_seen = 0, centres_checked = 0, smoothed_faces = 0;
    for (int m = 0; m < num_level_models; m++) {
        SCOPED_TRACE("model " + std::to_string(m));
        const LevelModel& lm = level_models[m];
        const tinygltf::Node& node = model.nodes[m];
        // tinygltf leaves the translation empty when a node has none, and the offset is then zero.
        Vector offset{0, 0, 0};
        if (node.translation.size() == 3)
            offset = Vector{(float)node.translation[0], (float)node.translation[1], (float)node.translation[2]};
        ASSERT_GE(node.mesh, 0);
        for (const tinygltf::Primitive& prim : model.meshes[node.mesh].primitives) {
            const std::string& material = model.materials[prim.material].name;
            const float* pos = AccessorData<float>(model, prim.attributes.at("POSITION"));
            const float* normal = AccessorData<float>(model, prim.attributes.at("NORMAL"));
            const float* uv0 = AccessorData<float>(model, prim.attributes.at("TEXCOORD_0"));
            const float* uv1 = AccessorData<float>(model, prim.attributes.at("TEXCOORD_1"));
            const tinygltf::Image* picture = nullptr;
            int base_texture = model.materials[prim.material].pbrMetallicRoughness.baseColorTexture.index;
            // A material without a picture would have index -1, which must not reach the lookup in
            // the next lines.
            ASSERT_GE(base_texture, 0) << material;
            picture = &model.images[model.textures[base_texture].source];
            // Counts on through all the faces of the primitive, as their corners lie one after
            // another in the same arrays. Faces of another material are skipped without moving it.
            size_t vertex = 0;
            // The faces of a primitive are the model's faces of its material, in order.
            for (int f = lm.firstface; f < lm.firstface + lm.numfaces; f++) {
                const LevelFace& face = level_faces[f];
                if (MaterialNameOf(face.texinfo) != material)
                    continue;
                SCOPED_TRACE("face " + std::to_string(f));
                faces_seen++;
                const LevelTexinfo& tex = level_texinfo[face.texinfo];
                FaceLightmap flm = FaceLightmapOf(f, 0);
                // A negative entry marks a face without a rectangle in the atlas; such faces are
                // expected to read the white rows.
                int rect = layout.face_rect[f];
                Vector plane = level_planes[face.planenum].normal;
                // A face on the back of its plane looks the other way, and the lighter's normal is
                // asked for with the direction the face really has.
                if (face.side)
                    plane = -plane;
                smoothed_faces += (tex.flags & SURF_SMOOTHED) != 0;
                float centre_uv1[2] = {0, 0};
                for (int k = 0; k < face.numedges; k++, vertex++) {
                    Vector p = FacePoint(f, k);
                    Vector g = GltfPosition(p) + offset;
                    Vector got{pos[vertex * 3], pos[vertex * 3 + 1], pos[vertex * 3 + 2]};
                    EXPECT_NEAR(VectorLength(got + offset - g), 0, 1e-5) << "corner " << k;
                    Vector n = GltfDirection(SmoothNormalAt(f, p, plane));
                    // Normals in the file have length 1, so the expected one is brought to length
                    // 1 before the difference is measured.
                    NormalizeVector(n, n);
                    Vector got_n{normal[vertex * 3], normal[vertex * 3 + 1], normal[vertex * 3 + 2]};
                    EXPECT_NEAR(VectorLength(got_n - n), 0, 1e-5) << "normal " << k;
                    // Multiplying by the picture's size turns the coordinate back into texels, so
                    // the tolerance is a thousandth of a texel whatever the size.
                    EXPECT_NEAR(uv0[vertex * 2] * picture->width, TexCoord(tex, 0, p), 1e-3);
                    EXPECT_NEAR(uv0[vertex * 2 + 1] * picture->height, TexCoord(tex, 1, p), 1e-3);
                    float u = uv1[vertex * 2] * W, v = uv1[vertex * 2 + 1] * H;
                    if (rect >= 0) {
                        const AtlasRect& rr = layout.rects[rect];
                        // Corners must stay between the centres of the first and last samples. For
                        // the floor level's rectangle at 2 with 5 samples that is 2.5 to 6.5;
                        // further out, the neighbouring border texels would start to weigh in.
                        EXPECT_GE(u, rr.x + 0.5f - 1e-3f);
                        EXPECT_LE(u, rr.x + rr.width - 0.5f + 1e-3f);
                        EXPECT_GE(v, rr.y + 0.5f - 1e-3f);
                        EXPECT_LE(v, rr.y + rr.height - 0.5f + 1e-3f);
                    } else {
                        EXPECT_GE(v, H - 3);  // the white rows
                    }
                    // Lightmap coordinates depend linearly on position, so the mean of the
                    // corners' coordinates is the coordinate of the mean corner, which is the
                    // centre worked out below.
                    centre_uv1[0] += uv1[vertex * 2] / face.numedges;
                    centre_uv1[1] += uv1[vertex * 2 + 1] / face.numedges;
                }
                if (rect < 0) {
                    // The layout and the lighter's own description must agree on which faces have
                    // no lightmap.
                    EXPECT_TRUE(flm.no_lightmap);
                    continue;
                }
                // The texel under the face's centre is the lighter's sample
                // nearest the centre (either on a tie), in every style slot
                // the face has.
                Vector centre{0, 0, 0};
                for (int k = 0; k < face.numedges; k++)
                    centre = centre + FacePoint(f, k) * (1.0f / face.numedges);
                const AtlasRect& rr = layout.rects[rect];
                // Subtracting the rectangle's corner turns the atlas texel into a sample index of
                // the face. In the floor level the centre would be at 4.5, so texel 4 and sample 4
                // - 2 = 2.
                int s = (int)std::floor(centre_uv1[0] * W) - rr.x, t = (int)std::floor(centre_uv1[1] * H) - rr.y;
                // The right side is the sample position with its fraction, 32 / 16 - 0 = 2 for
                // that floor. Rounding to the nearest sample moves it by at most 0.5, and the
                // extra 0.001 allows for float error.
                EXPECT_NEAR(s, TexCoord(tex, 0, centre) / 16 - flm.texmins[0], 0.501);
                EXPECT_NEAR(t, TexCoord(tex, 1, centre) / 16 - flm.texmins[1], 0.501);
                // A face has at most four styles, and 255 ends the list earlier. A slot's atlas
                // uses the same rectangles, so one coordinate serves all slots.
                for (int slot = 0; slot < 4 && face.styles[slot] != 255; slot++) {
                    FaceLightmap slm = FaceLightmapOf(f, slot);
                    ASSERT_TRUE(slm.lit);
                    const uint8_t* texel = TexelAt(StyleAtlas(model, slot), centre_uv1[0], centre_uv1[1]);
                    const uint8_t* sample = slm.data + (size_t(t) * slm.width + s) * 3;
                    EXPECT_EQ(0, std::memcmp(texel, sample, 3)) << "slot " << slot << " sample " << s << " " << t;
                }
                centres_checked++;
            }
            // The vertices must be used up exactly; any left over would belong to no face of this
            // material.
            EXPECT_EQ(vertex, model.accessors[prim.attributes.at("POSITION")].count) << material;
        }
    }
    EXPECT_EQ(faces_seen, num_level_faces);
    EXPECT_GT(centres_checked, num_level_faces / 2);
    EXPECT_GT(smoothed_faces, 0);
}

TEST(LevelGltf, ExampleNodesNameTheModelsPlayerStartAndLights) {
    SKIP_WITHOUT_GLOWBAKE();
    ScopedTempDir dir("levelgltf");
    std::string level = LightExample(dir.path + "/");
    std::string out = dir.path + "/keep.glb";
    RunOrFail("'" + kLevelGltf + "' -style 1 '" + level + "' '" + out + "'");
    tinygltf::Model model = ReadGlb(out);
    LoadLevel(level);
    EXPECT_EQ(model.scenes[0].extras.Get("level").Get<std::string>(), "keep");
    // The nodes start with one for each model in the level's order, which is why model numbers can
    // serve as node indices below.
    ASSERT_GE(model.nodes.size(), (size_t)num_level_models);
    EXPECT_EQ(model.nodes[0].name, "worldspawn");
    int lights = 0;
    for (int i = 0; i < num_entities; i++) {
        const Entity* e = &entities[i];
        std::string name = ValueOfKey(e, "classname");
        // An entity with a targetname is named by both keys with a space between them, which helps
        // to tell entities of one class apart.
        if (ValueOfKey(e, "targetname")[0])
            name += std::string(" ") + ValueOfKey(e, "targetname");
        const char* model_key = ValueOfKey(e, "model");
        if (model_key[0] == '*') {
            // A key of "*1" means model 1, so the number is read after the star.
            int m = std::atoi(model_key + 1);
            ASSERT_LT(m, num_level_models);
            EXPECT_EQ(model.nodes[m].name, name);
        }
        // Comparing five characters accepts any class name that begins with "light", not just
        // "light" itself.
        if (!std::strncmp(ValueOfKey(e, "classname"), "light", 5)) {
            int n = NodeNamed(model, name);
            ASSERT_GE(n, 0) << name;
            EXPECT_TRUE(model.nodes[n].extensions.count("KHR_lights_punctual")) << name;
            lights++;
        }
    }
    EXPECT_GT(lights, 0);
    // NodeNamed finds only the first of several lights with one name, so the loop alone could miss
    // a lost one; the totals would then differ.
    EXPECT_EQ(model.lights.size(), (size_t)lights);
    EXPECT_GE(NodeNamed(model, "info_player_start"), 0);
    // The same level gives the same bytes.
    RunOrFail("'" + kLevelGltf + "' -style 1 '" + level + "' '" + out + ".again'");
    // The second run writes under another name, so the bytes also show that the output's name does
    // not get into the file.
    EXPECT_TRUE(ReadFileBytes(out) == ReadFileBytes(out + ".again"));
    // -style 1: every material glows with the second slot.
    int slot1 = model.scenes[0].extras.Get("styles").Get(1).GetNumberAsInt();
    for (const tinygltf::Material& m : model.materials)
        EXPECT_EQ(model.textures[m.emissiveTexture.index].source, slot1) << m.name;
}

// Broken levels stop the program with the file and the fault named, and no
// .glb (nor its temporary) is left; a missing texture only warns.
// The culling tables named by the scene's extras: a table of the binary chunk
// as 32-bit values, empty when the view is absent.
template <typename T>
std::vector<T> CullingTable(const tinygltf::Model& model, const char* key) {
    const tinygltf::Value& culling = model.scenes[0].extras.Get("culling");
    // An absent table comes back empty, so callers check the size before they index the result.
    if (!culling.Has(key))
        return {};
    const tinygltf::BufferView& view = model.bufferViews[culling.Get(key).GetNumberAsInt()];
    // The bytes are read through a pointer to T, which for 32-bit values needs an offset that is a
    // multiple of four.
    EXPECT_EQ(view.byteOffset % 4, 0u) << key;
    const T* data = reinterpret_cast<const T*>(model.buffers[view.buffer].data.data() + view.byteOffset);
    // The view's length is in bytes, so it is divided by the element size. The values are copied
    // and don't depend on the model afterwards.
    return std::vector<T>(data, data + view.byteLength / sizeof(T));
}

// A viewer walks the same tree to the same leaves, reads the same face lists
// and rows, and finds each world face's own triangles where its span says.
TEST(LevelGltf, ExampleCarriesTheTreeLeavesAndRows) {
    SKIP_WITHOUT_GLOWBAKE();
    ScopedTempDir dir("levelgltf");
    std::string level = LightExample(dir.path + "/");
    std::string out = dir.path + "/keep.glb";
    RunOrFail("'" + kLevelGltf + "' '" + level + "' '" + out + "'");
    tinygltf::Model model = ReadGlb(out);
    LoadLevel(level);
    const tinygltf::Value& culling = model.scenes[0].extras.Get("culling");
    ASSERT_TRUE(culling.IsObject());
    EXPECT_EQ(culling.Get("clusters").GetNumberAsInt(), VisClusterCount());
    EXPECT_EQ(culling.Get("worldFaces").Get(0).GetNumberAsInt(), level_models[0].firstface);
    EXPECT_EQ(culling.Get("worldFaces").Get(1).GetNumberAsInt(), level_models[0].numfaces);

    std::vector<float> planes = CullingTable<float>(model, "planes");
    // Four floats a plane: the normal's x, y and z, then the distance. They are the level's own
    // values in game axes and units, not turned or scaled like the vertex positions.
    ASSERT_EQ(planes.size(), size_t(num_level_planes) * 4);
    for (int p = 0; p < num_level_planes; p++) {
        EXPECT_EQ(planes[p * 4 + 2], level_planes[p].normal.z) << p;
        EXPECT_EQ(planes[p * 4 + 3], level_planes[p].dist) << p;
    }
    std::vector<int32_t> nodes = CullingTable<int32_t>(model, "nodes");
    // Three values a node: the plane and the two children. A negative child c names leaf -1 - c,
    // so -1 is leaf 0.
    ASSERT_EQ(nodes.size(), size_t(num_level_nodes) * 3);
    for (int n = 0; n < num_level_nodes; n++) {
        EXPECT_EQ(nodes[n * 3], level_nodes[n].planenum) << n;
        EXPECT_EQ(nodes[n * 3 + 1], level_nodes[n].children[0]) << n;
        EXPECT_EQ(nodes[n * 3 + 2], level_nodes[n].children[1]) << n;
    }
    std::vector<int32_t> leaves = CullingTable<int32_t>(model, "leaves");
    ASSERT_EQ(leaves.size(), size_t(num_level_leafs) * 5);
    for (int l = 0; l < num_level_leafs; l++) {
        const LevelLeaf& leaf = level_leafs[l];
        const int32_t expected[5] = {leaf.contents, leaf.cluster, leaf.area, leaf.firstleafface, leaf.numleaffaces};
        for (int k = 0; k < 5; k++)
            EXPECT_EQ(leaves[l * 5 + k], expected[k]) << "leaf " << l << " field " << k;
    }
    std::vector<uint32_t> leaf_faces = CullingTable<uint32_t>(model, "leafFaces");
    // The level stores these face numbers in 16 bits and the file in 32, so the expected list is
    // widened before comparing.
    EXPECT_EQ(leaf_faces, std::vector<uint32_t>(level_leaffaces, level_leaffaces + num_level_leaffaces));
    std::vector<uint8_t> rows = CullingTable<uint8_t>(model, "visibility");
    // Two empty lists would compare equal, so the level must be shown to have visibility data
    // first.
    ASSERT_GT(level_visibility_size, 0);
    EXPECT_EQ(rows, std::vector<uint8_t>(level_visibility, level_visibility + level_visibility_size));

    // Span of face f: primitive, first index and index count in the world mesh.
    std::vector<int32_t> spans = CullingTable<int32_t>(model, "faceSpans");
    // The table covers the world's faces only and starts at its first face, so it is indexed by i
    // and not by the face number f.
    ASSERT_EQ(spans.size(), size_t(level_models[0].numfaces) * 3);
    const tinygltf::Mesh& world = model.meshes[model.nodes[NodeNamed(model, "worldspawn")].mesh];
    for (int i = 0; i < level_models[0].numfaces; i++) {
        const int f = level_models[0].firstface + i;
        SCOPED_TRACE("face " + std::to_string(f));
        ASSERT_LT(spans[i * 3], (int)world.primitives.size());
        const tinygltf::Primitive& prim = world.primitives[spans[i * 3]];
        EXPECT_EQ(model.materials[prim.material].name, MaterialNameOf(level_faces[f].texinfo));
        const int count = spans[i * 3 + 2];
        // A face with n edges is cut into n - 2 triangles, so a square has 6 indices. The next
        // check makes sure they all lie inside the primitive before they are read.
        ASSERT_EQ(count, 3 * (level_faces[f].numedges - 2));
        ASSERT_LE(size_t(spans[i * 3 + 1] + count), model.accessors[prim.indices].count);
        const uint32_t* indices = AccessorData<uint32_t>(model, prim.indices) + spans[i * 3 + 1];
        const float* positions = AccessorData<float>(model, prim.attributes.at("POSITION"));
        // The fan's corners are the face's own, each at least once.
        std::vector<bool> met(level_faces[f].numedges, false);
        for (int k = 0; k < count; k++) {
            const float* q = positions + indices[k] * 3;
            bool found = false;
            for (int c = 0; c < level_faces[f].numedges; c++) {
                // World positions are compared bit for bit, without a tolerance, so the exporter
                // has to convert a point in the same way as GltfPosition.
                Vector g = GltfPosition(FacePoint(f, c));
                if (g.x == q[0] && g.y == q[1] && g.z == q[2])
                    met[c] = found = true;
            }
            EXPECT_TRUE(found) << "index " << k;
        }
        // All indices could hit corners of the face and still leave one out; this shows that the
        // triangles reach the whole outline.
        EXPECT_EQ(std::count(met.begin(), met.end(), false), 0);
    }
}

TEST(LevelGltf, ExampleBadInput) {
    SKIP_WITHOUT_GLOWBAKE();
    ScopedTempDir dir("levelgltf");
    std::string level = LightExample(dir.path + "/");
    FileBytes bytes = ReadFileBytes(level);
    ASSERT_FALSE(bytes.empty());

    const std::string maps = dir.path + "/vorlak2/base/maps/";
    std::string truncated = maps + "truncated.bsp";
    // Half the file keeps the header but cuts off data that the header's lump table still points
    // to.
    WriteFileBytes(truncated, FileBytes(bytes.begin(), bytes.begin() + bytes.size() / 2));
    LoadLevel(level);
    // Only three bytes are left from this offset, enough for a single sample, so a larger lightmap
    // runs past the end. The level is loaded again before each further edit, so that a file
    // carries one fault only.
    level_faces[3].lightofs = level_lighting_size - 3;
    std::string past = maps + "past.bsp";
    WriteLevelFile(past, false);
    LoadLevel(level);
    // Valid indices end one below the count, so the count itself is the smallest one outside the
    // table.
    level_faces[5].texinfo = (int16_t)num_level_texinfo;
    std::string texinfo = maps + "texinfo.bsp";
    WriteLevelFile(texinfo, false);
    LoadLevel(level);
    // Read as a leaf this is number num_level_leafs, one past the last: with 10 leaves, -11 would
    // name leaf 10.
    level_nodes[2].children[1] = -1 - num_level_leafs;
    std::string child = maps + "child.bsp";
    WriteLevelFile(child, false);
    LoadLevel(level);
    level_leaffaces[7] = (uint16_t)num_level_faces;
    std::string leafface = maps + "leafface.bsp";
    WriteLevelFile(leafface, false);
    LoadLevel(level);
    // Cluster 1's visible row starts at the lump's last byte, a run of zeros
    // whose count lies past the end.
    int32_t last = level_visibility_size - 1;
    // The lump starts with a 4-byte cluster count, then come 8 bytes for each cluster: the offsets
    // of its visible and its audible row. So 4 + 8 is where cluster 1's visible offset lies.
    std::memcpy(level_visibility + 4 + 8, &last, 4);
    level_visibility[last] = 0;
    std::string row = maps + "row.bsp";
    WriteLevelFile(row, false);

    const struct {
        const char* name;
        std::string level;
        std::string message;
    } kCases[] = {
        {"truncated", truncated, "truncated.bsp: lump"},
        {"lightmap offset past the lump", past, "past.bsp: face 3: lightmap of"},
        {"texinfo outside the table", texinfo, "face 5: texinfo"},
        {"child outside the leaves", child, "child.bsp: node 2 has child"},
        {"leaf face outside the faces", leafface, "leafface.bsp: leaf face 7 names face"},
        {"row past the lump", row, "DecompressVis: row runs past the end"},
    };
    // The cases can share one output name because none of them may leave a file behind.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string out = dir.path + "/out.glb";
        RunResult r = RunCommand("'" + kLevelGltf + "' '" + c.level + "' '" + out + "'");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(Contains(r.out, c.message)) << r.out;
        // Two messages are expected: the fault itself and a closing line that names the level as
        // it was given on the command line.
        EXPECT_TRUE(Contains(r.out, "levelgltf: cannot export " + c.level)) << r.out;
        EXPECT_FALSE(FileIsPresent(out));
        EXPECT_FALSE(FileIsPresent(out + ".tmp"));
    }

    // A game directory with the palette only: every texture is missing.
    std::string bare = dir.path + "/bare/";
    WriteFileBytes(bare + "pics/colormap.pcx", ReadFileBytes(dir.path + "/vorlak2/base/pics/colormap.pcx"));
    std::string out = dir.path + "/grey.glb";
    // Both directories are named outright, because the level itself lies in a game directory that
    // has all its textures.
    RunResult r = RunCommand("'" + kLevelGltf + "' -gamedir '" + bare + "' -moddir '" + bare + "' '" + level +
                             "' '" + out + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "WARNING: Couldn't load textures/")) << r.out;
    tinygltf::Model model = ReadGlb(out);
    for (const tinygltf::Material& m : model.materials) {
        // The run succeeds and the materials fall back to plain grey, as in the floor level's
        // missing texture test.
        EXPECT_EQ(m.pbrMetallicRoughness.baseColorTexture.index, -1) << m.name;
        EXPECT_EQ(m.pbrMetallicRoughness.baseColorFactor[0], 0.5) << m.name;
    }
}
