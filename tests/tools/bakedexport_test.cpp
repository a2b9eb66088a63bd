// The baked glTF export (levelgltf -baked): a hand-made level for the exact
// texels, and the example level "The Keep" as Blender's own importer and
// renderer and a plain three.js page show it, held against the level
// viewer's lit frame of the lightmapped export from the same player start.
#include "tools/gltfbake.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "tests/support/gamefiles.h"
#include "tests/support/levelbuilder.h"
#include "tests/support/runprogram.h"
#include "tests/support/tempdir.h"
#include "tests/tools/glbread.h"
#include "tools/gltfexport.h"
#include "tools/render.h"

namespace {

const std::string kBin = HEWMAP_BINARY_DIR;
const std::string kSource = HEWMAP_SOURCE_DIR;

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// ---- Pictures ---------------------------------------------------------------------

using glbread::DecodePng;
using glbread::Picture;

// The size at which pictures of two renderers are compared, as the viewer's
// own test compares its frame with lightshot's: one-pixel differences of
// rasterisers and the sampling noise of a path tracer average away.
constexpr int kGreyWidth = 160, kGreyHeight = 90;

// Mean Rec. 601 luma of each cell of a 160 x 90 grid.
std::vector<double> Greys(const Picture& p) {
    std::vector<double> cells(kGreyWidth * kGreyHeight, 0);
    if (!p.width || p.width % kGreyWidth || p.height % kGreyHeight) {
        ADD_FAILURE() << "a picture of " << p.width << " x " << p.height << ", not a multiple of 160 x 90";
        return cells;
    }
    const int bx = p.width / kGreyWidth, by = p.height / kGreyHeight;
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width; x++) {
            const unsigned char* c = p.At(x, y);
            cells[(y / by) * kGreyWidth + x / bx] += (0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2]) / (bx * by);
        }
    return cells;
}

// Mean absolute difference of the two pictures' greys, in grey levels 0 to 255.
double GreyDifference(const std::string& a, const std::string& b) {
    std::vector<double> ga = Greys(DecodePng(a, nullptr, 0)), gb = Greys(DecodePng(b, nullptr, 0));
    double sum = 0;
    for (size_t i = 0; i < ga.size(); i++)
        sum += std::fabs(ga[i] - gb[i]);
    return sum / ga.size();
}

// ---- The file read back ---------------------------------------------------------------

using glbread::ReadGlb;

const float* Floats(const tinygltf::Model& model, int accessor) {
    return glbread::AccessorData<float>(model, accessor);
}

const tinygltf::Primitive* PrimitiveOf(const tinygltf::Model& model, const std::string& material) {
    for (const tinygltf::Mesh& mesh : model.meshes)
        for (const tinygltf::Primitive& p : mesh.primitives)
            if (model.materials[p.material].name == material)
                return &p;
    ADD_FAILURE() << "no primitive of material " << material;
    return nullptr;
}

// ---- A hand-made level -------------------------------------------------------------

// Three faces, each 64 units on a side at scale 1 so their lightmaps have
// 5 x 5 samples: a floor of texture "grid" with style slots 0 (red rising
// with s, green with t, so bilinear light is exact on paper) and 1 (blue
// 200), a sky ceiling, and "glass" at 66% whose texture is missing, with
// slot 0 only (grey 80).
void MakeRoomLevel() {
    ResetLevelTables();
    num_entities = 0;
    const int up = AddPlanePair({0, 0, 1}, 0, 2);
    const int down = AddPlanePair({0, 0, 1}, 64, 2) + 1;
    const int glass_plane = AddPlanePair({0, 0, 1}, 32, 2);
    const int grid = AddLevelTexinfo(0, 0, {1, 0, 0}, {0, 1, 0});
    std::strcpy(level_texinfo[grid].texture, "grid");
    const int sky = AddLevelTexinfo(4, 0, {1, 0, 0}, {0, 1, 0});
    std::strcpy(level_texinfo[sky].texture, "sky");
    const int glass = AddLevelTexinfo(0x20, 0, {1, 0, 0}, {0, 1, 0});
    std::strcpy(level_texinfo[glass].texture, "glass");
    int floor = AddLevelFace({{0, 0, 0}, {64, 0, 0}, {64, 64, 0}, {0, 64, 0}}, up, 0, grid);
    int ceiling = AddLevelFace({{0, 0, 64}, {0, 64, 64}, {64, 64, 64}, {64, 0, 64}}, down, 0, sky);
    int pane = AddLevelFace({{0, 0, 32}, {64, 0, 32}, {64, 64, 32}, {0, 64, 32}}, glass_plane, 0, glass);
    const uint8_t styles[3][4] = {{0, 32, 255, 255}, {255, 255, 255, 255}, {0, 255, 255, 255}};
    for (int f : {floor, ceiling, pane})
        std::memcpy(level_faces[f].styles, styles[f], 4);
    level_faces[floor].lightofs = 0;
    level_faces[ceiling].lightofs = -1;
    level_faces[pane].lightofs = 150;
    for (int t = 0; t < 5; t++)
        for (int s = 0; s < 5; s++) {
            uint8_t* slot0 = &level_lighting[(t * 5 + s) * 3];
            uint8_t* slot1 = slot0 + 75;
            uint8_t* pane0 = slot0 + 150;
            const uint8_t sample0[3] = {(uint8_t)(10 + 40 * s), (uint8_t)(20 + 30 * t), 5};
            const uint8_t sample1[3] = {0, 0, 200};
            std::memcpy(slot0, sample0, 3);
            std::memcpy(slot1, sample1, 3);
            std::memset(pane0, 80, 3);
        }
    level_lighting_size = 225;
    AddModel(0, 3);
    level_models[0].maxs = Vector{64, 64, 64};
    SetEntities(
        "{\n\"classname\" \"worldspawn\"\n}\n"
        "{\n\"classname\" \"info_player_start\"\n\"origin\" \"32 16 8\"\n\"angle\" \"90\"\n}\n");
}

// "grid" is 16 x 16, texel (x, y) palette index x + 16 y; "sky" is one colour.
void WriteRoomGame(const std::string& root) {
    WalTexture grid;
    grid.name = "grid";
    for (int i = 0; i < 256; i++)
        grid.pixels.push_back((uint8_t)i);
    WriteWal(root, grid);
    WalTexture sky;
    sky.name = "sky";
    sky.fill_index = 200;
    WriteWal(root, sky);
    WriteColormap(root, MakePalette());
    SetGameRoots(root, root);
}

// Palette entry i of MakePalette.
Vector PaletteColour(int i) { return Vector{(float)i, (float)(255 - i), (float)(i / 2)}; }

// The mean of the grid's texels that the baked texel at (s, t) covers, 2 x 2
// from there, the texture repeating.
Vector GridMean(int s, int t) {
    Vector sum{0, 0, 0};
    for (int dy = 0; dy < 2; dy++)
        for (int dx = 0; dx < 2; dx++)
            sum = sum + PaletteColour(((s + dx) & 15) + 16 * ((t + dy) & 15));
    return sum * 0.25f;
}

}  // namespace

// Every face's texels are its texture's texels times its light, byte times
// byte, at two texture texels each way (its border too, which bilinear and
// the first mipmap read); sky is the texture as it is, a missing texture
// grey, a face without the chosen slot black, and translucency stays.
TEST(BakedExport, TexelsAreTextureTimesLight) {
    for (int slot : {0, 1}) {
        SCOPED_TRACE("style slot " + std::to_string(slot));
        ScopedTempDir dir("bakedexport");
        MakeRoomLevel();
        WriteRoomGame(dir.dir);
        GltfExportOptions options;
        options.baked = true;
        options.style_slot = slot;
        GltfExportStats stats = ExportLevelGltf("room.bsp", dir.dir + "room.glb", options);
        // The faces are filled on every core; the file must not tell.
        ExportLevelGltf("room.bsp", dir.dir + "again.glb", options);
        EXPECT_TRUE(ReadFileBytes(dir.dir + "room.glb") == ReadFileBytes(dir.dir + "again.glb"));
        EXPECT_EQ(stats.baked_texel, 2);
        EXPECT_EQ(stats.baked_atlases, 1);
        EXPECT_EQ(stats.missing_textures, 1);
        tinygltf::Model model = ReadGlb(dir.dir + "room.glb");

        // Unlit materials of the one atlas on the first texture coordinates,
        // and nothing of the lightmapped export's.
        ASSERT_EQ(model.images.size(), 1u);
        const tinygltf::Image& atlas = model.images[0];
        EXPECT_EQ(atlas.width & (atlas.width - 1), 0);
        EXPECT_EQ(atlas.height & (atlas.height - 1), 0);
        EXPECT_EQ(model.extensionsUsed, (std::vector<std::string>{"KHR_materials_unlit"}));
        EXPECT_FALSE(model.scenes[0].extras.Has("styles"));
        ASSERT_EQ(model.materials.size(), 3u);
        for (const tinygltf::Material& m : model.materials) {
            SCOPED_TRACE(m.name);
            EXPECT_TRUE(m.extensions.count("KHR_materials_unlit"));
            EXPECT_EQ(model.textures[m.pbrMetallicRoughness.baseColorTexture.index].source, 0);
            EXPECT_EQ(m.pbrMetallicRoughness.baseColorTexture.texCoord, 0);
            EXPECT_EQ(m.emissiveTexture.index, -1);
            EXPECT_EQ(m.emissiveFactor, (std::vector<double>{0, 0, 0}));
            const bool glass = m.name == "glass 66%";
            EXPECT_EQ(m.alphaMode, glass ? "BLEND" : "OPAQUE");
            EXPECT_EQ(m.pbrMetallicRoughness.baseColorFactor, (std::vector<double>{1, 1, 1, glass ? 0.66 : 1}));
        }
        const tinygltf::Sampler& sampler = model.samplers[model.textures[0].sampler];
        EXPECT_EQ(sampler.wrapS, TINYGLTF_TEXTURE_WRAP_CLAMP_TO_EDGE);

        const struct {
            const char* material;
            Vector (*expected)(int slot, int s, int t);  // 0..255, at the texel from (s, t)
        } kFaces[] = {
            {"grid",
             [](int slot, int s, int t) {
                 float fs = std::clamp((s + 1) / 16.f, 0.f, 4.f), ft = std::clamp((t + 1) / 16.f, 0.f, 4.f);
                 Vector light = slot == 0 ? Vector{10 + 40 * fs, 20 + 30 * ft, 5} : Vector{0, 0, 200};
                 Vector texture = GridMean(s, t);
                 return Vector{texture.x * light.x, texture.y * light.y, texture.z * light.z} * (1 / 255.f);
             }},
            {"sky", [](int, int, int) { return PaletteColour(200); }},
            {"glass 66%", [](int slot, int, int) { return Vector{1, 1, 1} * (slot == 0 ? 127.5f * 80 / 255 : 0); }},
        };
        for (const auto& face : kFaces) {
            SCOPED_TRACE(face.material);
            const tinygltf::Primitive* prim = PrimitiveOf(model, face.material);
            ASSERT_TRUE(prim);
            EXPECT_FALSE(prim->attributes.count("TEXCOORD_1"));
            const float* pos = Floats(model, prim->attributes.at("POSITION"));
            const float* uv = Floats(model, prim->attributes.at("TEXCOORD_0"));
            // Texture coordinates (s, t) are the corner's game x and y: each
            // corner sits at pixel (x0 + s / 2, y0 + t / 2) for one (x0, y0).
            auto game_xy = [&](int k, int axis) { return axis == 0 ? pos[k * 3] : -pos[k * 3 + 2]; };
            float origin[2];
            const float size[2] = {(float)atlas.width, (float)atlas.height};
            for (int a = 0; a < 2; a++) {
                origin[a] = uv[a] * size[a] - game_xy(0, a) / GLTF_METRES_PER_UNIT / 2;
                EXPECT_NEAR(origin[a], std::round(origin[a]), 1e-3);
                for (int k = 1; k < 4; k++)
                    EXPECT_NEAR(uv[k * 2 + a] * size[a] - origin[a], game_xy(k, a) / GLTF_METRES_PER_UNIT / 2, 1e-3)
                        << "corner " << k;
            }
            int mismatches = 0;
            for (int j = -1; j <= 32; j++)
                for (int i = -1; i <= 32; i++) {
                    const unsigned char* texel = &atlas.image[((size_t)(std::lround(origin[1]) + j) * atlas.width +
                                                               std::lround(origin[0]) + i) * 3];
                    Vector want = face.expected(slot, 2 * i, 2 * j);
                    const float wants[3] = {want.x, want.y, want.z};
                    for (int c = 0; c < 3; c++)
                        if (std::fabs(texel[c] - wants[c]) > 0.51f && mismatches++ < 5)
                            ADD_FAILURE() << "texel " << i << " " << j << " channel " << c << ": " << (int)texel[c]
                                          << ", not " << wants[c];
                }
            EXPECT_EQ(mismatches, 0);
        }
    }
}

namespace {

// Square faces of side units in a row along x, each of its own texture
// (missing: plain grey) and without a lightmap.
void MakeRowOfFaces(float side, int faces) {
    ResetLevelTables();
    num_entities = 0;
    const int up = AddPlanePair({0, 0, 1}, 0, 2);
    for (int m = 0; m < faces; m++) {
        int tex = AddLevelTexinfo(0, 0, {1, 0, 0}, {0, 1, 0});
        std::snprintf(level_texinfo[tex].texture, sizeof(level_texinfo[tex].texture), "t%i", m);
        float x = m * side;
        int f = AddLevelFace({{x, 0, 0}, {x + side, 0, 0}, {x + side, side, 0}, {x, side, 0}}, up, 0, tex);
        std::memset(level_faces[f].styles, 255, 4);
        level_faces[f].lightofs = -1;
    }
    level_lighting_size = 3;  // lit, though these faces have no light of their own
    AddModel(0, faces);
    SetEntities("{\n\"classname\" \"worldspawn\"\n}\n");
}

}  // namespace

// Faces too large for the finest texels take a few atlases, then coarser
// texels, never more than the cap.
TEST(BakedExport, AtlasesStayWithinTheirCap) {
    const struct {
        const char* name;
        float side;  // of each square face, units
        int faces;   // each of its own material
        int texel, atlases;
    } kCases[] = {
        {"one face wider than an atlas at two texels", 9000, 1, 4, 1},
        {"nine faces of four to an atlas", 3000, 9, 2, 3},
        {"seventeen such faces take coarser texels", 3000, 17, 4, 1},
        {"many small materials share one atlas", 100, 40, 2, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir("bakedexport");
        MakeRowOfFaces(c.side, c.faces);
        WriteColormap(dir.dir, MakePalette());
        SetGameRoots(dir.dir, dir.dir);
        GltfExportOptions options;
        options.baked = true;
        testing::internal::CaptureStdout();  // the missing textures' warnings
        GltfExportStats stats = ExportLevelGltf("row.bsp", dir.dir + "row.glb", options);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(stats.baked_texel, c.texel);
        EXPECT_EQ(stats.baked_atlases, c.atlases);
        EXPECT_LE(std::max(stats.atlas_width, stats.atlas_height), MAX_BAKED_ATLAS_SIZE);
        tinygltf::Model model = ReadGlb(dir.dir + "row.glb");
        EXPECT_EQ(model.images.size(), (size_t)c.atlases);
        for (const tinygltf::Image& image : model.images)
            EXPECT_LE(std::max(image.width, image.height), MAX_BAKED_ATLAS_SIZE) << image.name;
    }
}

TEST(BakedExportDeathTest, FacePastTheCoarsestTexelsIsRefusedAndNothingIsWritten) {
    ScopedTempDir dir("bakedexport");
    const std::string out = dir.dir + "huge.glb";
    EXPECT_EXIT(
        {
            dup2(2, 1);
            MakeRowOfFaces(300000, 1);
            WriteColormap(dir.dir, MakePalette());
            SetGameRoots(dir.dir, dir.dir);
            GltfExportOptions options;
            options.baked = true;
            ExportLevelGltf("maps/huge.bsp", out, options);
        },
        testing::ExitedWithCode(1), "maps/huge.bsp: the baked faces do not fit in 4 atlases of 4096 x 4096");
    EXPECT_FALSE(FileIsPresent(out));
    EXPECT_FALSE(FileIsPresent(out + ".tmp"));
}

// ---- The example in Blender and a plain three.js page ----------------------------------

namespace {

// A program named by an environment variable, else found on PATH.
std::string Program(const char* variable, const char* name) {
    const char* named = std::getenv(variable);
    return named && *named ? named : name;
}

bool Found(const std::string& program) { return RunCommand("command -v " + Quoted(program)).status == 0; }

void RunStep(const std::string& command) {
    RunResult r = RunCommand(command);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.out;
}

// The example lit as examples/run.sh lights it, its exports and the pictures
// of them, all below one directory that goes with the test; every program's
// temporary and settings files go there too.
struct ExampleViews {
    ScopedTempDir dir{"bakedexport-keep"};
    std::string game = dir.path + "/vorlak2/base";
    std::string level = game + "/maps/keep.bsp";
    std::string temporary = dir.path + "/tmp";

    void Light() {
        RunStep("mkdir -p " + Quoted(temporary));
        const std::string kChain[] = {
            Quoted(kBin + "/tools/makegame") + " " + Quoted(dir.path) + " " +
                Quoted(kSource + "/examples/vorlak2/base/maps/keep.map"),
            "cd " + Quoted(game + "/maps") + " && " + Quoted(kBin + "/hewmap") + " keep.map",
            Quoted(kBin + "/tools/fullvis") + " " + Quoted(level),
            Quoted(kBin + "/glowbake") + " -threads 4 " + Quoted(level),
        };
        for (const std::string& step : kChain)
            ASSERT_NO_FATAL_FAILURE(RunStep(step));
    }
    // Through the program, as a designer runs it; returns the file.
    std::string Export(const std::string& name, const std::string& options) {
        std::string out = dir.path + "/" + name + ".glb";
        RunStep(Quoted(kBin + "/tools/levelgltf") + " " + options + " " + Quoted(level) + " " + Quoted(out));
        return out;
    }
    // A wrong bake, made in this process on purpose.
    std::string ExportWrong(const std::string& name, BakeFault fault) {
        ResetLevelTables();
        num_entities = 0;
        LoadBSPFile(level.c_str());
        ParseAllEntities();
        SetGameRoots(game + "/", game + "/");
        GltfExportOptions options;
        options.baked = true;
        bake_fault = fault;
        std::string out = dir.path + "/" + name + ".glb";
        ExportLevelGltf(level, out, options);
        bake_fault = BakeFault::none;
        return out;
    }
    // The level viewer's lit frame (texture times lightmap) from the player start.
    std::string ViewerFrame(const std::string& glb) {
        const std::string shots = dir.path + "/viewer";
        RunStep("TMPDIR=" + Quoted(temporary) + " " + Quoted(Program("NODE", "node")) + " " +
                Quoted(kSource + "/tools/viewershot.mjs") + " " + Quoted(glb) + " " + Quoted(shots));
        return shots + "/lit.png";
    }
    // Blender's render from the player start: no display, its settings and
    // temporary files here, four threads beside the rest of the suite.
    std::string Blender(const std::string& glb) {
        const std::string png = glb.substr(0, glb.size() - 4) + "_blender.png", home = dir.path + "/blender";
        RunStep("env -u DISPLAY HOME=" + Quoted(home) + " TMPDIR=" + Quoted(temporary) +
                " BLENDER_USER_CONFIG=" + Quoted(home + "/config") + " BLENDER_USER_SCRIPTS=" +
                Quoted(home + "/scripts") + " BLENDER_USER_DATAFILES=" + Quoted(home + "/datafiles") +
                " PYTHONDONTWRITEBYTECODE=1 " + Quoted(Program("BLENDER", "blender")) +
                " -b --factory-startup -noaudio -t 4 --python-exit-code 1 -P " +
                Quoted(kSource + "/tools/blender-render.py") + " -- " + Quoted(glb) + " " + Quoted(png) +
                " 640 360 16");
        return png;
    }
    // The plain three.js page's frame from the player start.
    std::string Generic(const std::string& glb) {
        const std::string png = glb.substr(0, glb.size() - 4) + "_generic.png";
        RunStep("TMPDIR=" + Quoted(temporary) + " " + Quoted(Program("NODE", "node")) + " " +
                Quoted(kSource + "/tools/genericview/shot.mjs") + " " + Quoted(glb) + " " + Quoted(png));
        return png;
    }
};

// A client's picture of the baked example from the player start matches the
// viewer's lit frame of the lightmapped export; its picture of the
// lightmapped export itself, and of two wrong bakes, does not. Threshold in
// grey levels: the one the viewer's own test holds its lightmap against
// lightshot's light with. Measured here: Blender 1.5 (its path tracing noise
// at 16 samples, and the translucent window, whose far side Cycles draws too),
// three.js 0.2; the lightmapped export 74 in Blender, 166 in three.js (its
// textures lit by the file's lights, the lightmap added on top); the light
// not multiplied 55, the base colour read on TEXCOORD_1 18, in both.
void MatchesTheViewerOnlyWhenBaked(const char* client, std::string (ExampleViews::*picture)(const std::string&)) {
    const double kMatch = 5;
    if (access((kBin + "/glowbake").c_str(), X_OK) != 0)
        GTEST_SKIP() << "glowbake is not built, so the example cannot be lit";
    ExampleViews v;
    ASSERT_NO_FATAL_FAILURE(v.Light());
    const std::string lightmapped = v.Export("keep", "");
    const std::string viewer = v.ViewerFrame(lightmapped);
    const struct {
        const char* name;
        std::string glb;
        bool matches;
    } kCases[] = {
        {"the baked export", v.Export("baked", "-baked"), true},
        {"the lightmapped export", lightmapped, false},
        {"a bake without the light", v.ExportWrong("unlit", BakeFault::light_not_multiplied), false},
        {"a bake drawn on TEXCOORD_1", v.ExportWrong("texcoord1", BakeFault::base_on_texcoord1), false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        double difference = GreyDifference((v.*picture)(c.glb), viewer);
        std::printf("%s, %s: %.2f grey levels from the viewer's frame\n", client, c.name, difference);
        if (c.matches)
            EXPECT_LT(difference, kMatch);
        else
            EXPECT_GT(difference, kMatch);
    }
}

}  // namespace

TEST(BakedExport, BlenderRenderOfTheExampleMatchesTheViewer) {
    ASSERT_TRUE(Found(Program("BLENDER", "blender"))) << "blender is not installed (tools/install-deps.sh)";
    ASSERT_TRUE(Found(Program("NODE", "node"))) << "node is not installed (tools/install-deps.sh)";
    MatchesTheViewerOnlyWhenBaked("Blender", &ExampleViews::Blender);
}

TEST(BakedExport, GenericThreeJsFrameOfTheExampleMatchesTheViewer) {
    ASSERT_TRUE(Found(Program("NODE", "node"))) << "node is not installed (tools/install-deps.sh)";
    MatchesTheViewerOnlyWhenBaked("three.js", &ExampleViews::Generic);
}
