#include "tools/gltfbake.h"

#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#include <tiny_gltf.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/threads.h"
#include "lighter/smooth.h"

BakeFault bake_fault = BakeFault::none;

namespace {

// Texels of the face's own light around each rectangle: enough for bilinear
// reads and the first mipmap level to stay within the face.
constexpr int kBakeBorder = 2;
// Smallest atlas side tried for a level that fits in one atlas.
constexpr int kMinBakedAtlasSide = 256;
// Grey of a missing texture, as the lightmapped export's plain material.
constexpr float kMissingGrey = 127.5f;
const uint8_t kBakeBackground[3] = {16, 16, 24};

float TexCoord(const LevelTexinfo& tex, int axis, const Vector& p) {
    const float* v = tex.vecs[axis];
    return p.x * v[0] + p.y * v[1] + p.z * v[2] + v[3];
}

int FloorToStep(float v, int step) { return (int)std::floor(v / step) * step; }

// The face's texels at this step, or false when its extent does not fit an atlas.
bool SizeFace(int f, int step, BakedPlace& place) {
    const LevelFace& face = level_faces[f];
    const LevelTexinfo& tex = level_texinfo[face.texinfo];
    float mins[2] = {1e30f, 1e30f}, maxs[2] = {-1e30f, -1e30f};
    for (int k = 0; k < face.numedges; k++) {
        int first, second;
        FaceEdgeVertices(f, k, first, second);
        for (int a = 0; a < 2; a++) {
            float v = TexCoord(tex, a, level_vertexes[first].point);
            mins[a] = std::min(mins[a], v);
            maxs[a] = std::max(maxs[a], v);
        }
    }
    const double limit = (double)MAX_BAKED_ATLAS_SIZE * step;
    for (int a = 0; a < 2; a++)
        if (!std::isfinite(mins[a]) || !std::isfinite(maxs[a]) || std::fabs(mins[a]) > 1e9f ||
            maxs[a] - mins[a] > limit)
            return false;
    place.s0 = FloorToStep(mins[0], step);
    place.t0 = FloorToStep(mins[1], step);
    place.width = std::max(1, (int)std::ceil((maxs[0] - place.s0) / step));
    place.height = std::max(1, (int)std::ceil((maxs[1] - place.t0) / step));
    return place.width + 2 * kBakeBorder <= MAX_BAKED_ATLAS_SIZE &&
           place.height + 2 * kBakeBorder <= MAX_BAKED_ATLAS_SIZE;
}

// Shelf packing into atlases of side by side pixels, group by group in
// order, the tallest faces of a group first; a group that does not fit in
// what is left of an atlas starts the next one. Fills atlas, x and y of the
// places and the groups' atlases; the heights used go to used_height.
bool PackFaces(int side, const std::vector<std::vector<int>>& group_faces, LevelBake& bake,
               std::vector<int>& used_height) {
    used_height.assign(1, 0);
    int atlas = 0, x = 0, y = 0, row = 0;
    for (size_t g = 0; g < group_faces.size(); g++) {
        if (group_faces[g].empty())
            continue;
        for (int attempt = 0;; attempt++) {
            int gx = x, gy = y, grow = row;
            bool fits = true;
            for (int f : group_faces[g]) {
                BakedPlace& p = bake.places[f];
                int w = p.width + 2 * kBakeBorder, h = p.height + 2 * kBakeBorder;
                if (w > side) {
                    fits = false;
                    break;
                }
                if (gx + w > side) {
                    gx = 0;
                    gy += grow;
                    grow = 0;
                }
                if (gy + h > side) {
                    fits = false;
                    break;
                }
                p.atlas = atlas;
                p.x = gx + kBakeBorder;
                p.y = gy + kBakeBorder;
                gx += w;
                grow = std::max(grow, h);
            }
            if (fits) {
                x = gx;
                y = gy;
                row = grow;
                bake.group_atlas[g] = atlas;
                used_height[atlas] = std::max(used_height[atlas], y + row);
                break;
            }
            // Already alone in a fresh atlas, the group cannot fit at all.
            if (attempt > 0 || (x == 0 && y == 0 && row == 0) ||
                atlas + 1 == MAX_BAKED_ATLASES)
                return false;
            atlas++;
            used_height.push_back(0);
            x = y = row = 0;
        }
    }
    return true;
}

int PowerOfTwoAtLeast(int n) {
    int p = 1;
    while (p < n)
        p *= 2;
    return p;
}

// The light a face's texel gets: the style slot's bilinear light, none where
// the face lacks that slot, full where the game draws it without a lightmap.
struct FaceLight {
    enum { kFull, kDark, kLightmap } kind;
    FaceLightmap lm;
};

FaceLight LightOf(int f, int style_slot) {
    if (!FaceLightmapOf(f, 0).lit)
        return {FaceLight::kFull, {}};
    FaceLightmap lm = FaceLightmapOf(f, style_slot);
    return {lm.lit ? FaceLight::kLightmap : FaceLight::kDark, lm};
}

// The bake being filled, for its jobs: one per face, each writing only its
// own rectangle of its atlas.
struct FillRun {
    LevelBake* bake;
    int style_slot;
    std::vector<const Image*> texinfo_picture;  // null for a missing texture
};
FillRun fill_run;

// Per worker: the texture column of every texture texel a face's row of
// baked texels covers, kept from face to face.
thread_local std::vector<int> fill_columns;

// Each texel is the mean of the texture texels it covers, times the light at
// its centre, byte times byte as the game modulates them.
void FillFace(int f) {
    const LevelBake& bake = *fill_run.bake;
    const BakedPlace& p = bake.places[f];
    const int step = bake.step;
    const FaceLight light = LightOf(f, fill_run.style_slot);
    const Image* picture = fill_run.texinfo_picture[level_faces[f].texinfo];
    Image& atlas = fill_run.bake->atlases[p.atlas];
    const int texels = p.width + 2 * kBakeBorder;
    const float per_texel = 1.f / (step * step);
    std::vector<int>& columns = fill_columns;
    if (picture) {
        columns.resize(size_t(texels) * step);
        for (int k = 0; k < texels * step; k++)
            columns[k] = ((p.s0 - kBakeBorder * step + k) % picture->width + picture->width) % picture->width * 3;
    }
    for (int j = -kBakeBorder; j < p.height + kBakeBorder; j++) {
        const int t = p.t0 + j * step;
        uint8_t* out = atlas.Pixel(p.x - kBakeBorder, p.y + j);
        for (int i = 0; i < texels; i++, out += 3) {
            const int s = p.s0 + (i - kBakeBorder) * step;
            float colour[3] = {kMissingGrey, kMissingGrey, kMissingGrey};
            if (picture) {
                colour[0] = colour[1] = colour[2] = 0;
                for (int dy = 0; dy < step; dy++) {
                    int ty = ((t + dy) % picture->height + picture->height) % picture->height;
                    const uint8_t* row = &picture->rgb[size_t(ty) * picture->width * 3];
                    for (int dx = 0; dx < step; dx++) {
                        const uint8_t* texel = row + columns[i * step + dx];
                        colour[0] += texel[0];
                        colour[1] += texel[1];
                        colour[2] += texel[2];
                    }
                }
                for (float& c : colour)
                    c *= per_texel;
            }
            Vector l{255, 255, 255};
            if (light.kind == FaceLight::kDark)
                l = Vector{0, 0, 0};
            else if (light.kind == FaceLight::kLightmap)
                l = LightAtTexCoord(light.lm, s + step * 0.5f, t + step * 0.5f);
            if (bake_fault == BakeFault::light_not_multiplied)
                l = Vector{255, 255, 255};
            const float lc[3] = {l.x, l.y, l.z};
            for (int c = 0; c < 3; c++)
                out[c] = (uint8_t)std::clamp(colour[c] * lc[c] / 255 + 0.5f, 0.f, 255.f);
        }
    }
}

}  // namespace

LevelBake BakeLevel(const std::string& level, int style_slot, const std::vector<int>& texinfo_group,
                    const TexinfoPicture& picture) {
    LevelBake bake;
    int groups = 0;
    for (int f = 0; f < num_level_faces; f++)
        groups = std::max(groups, texinfo_group[level_faces[f].texinfo] + 1);
    std::vector<int> used_height;
    int side = 0;
    for (bake.step = BAKED_TEXEL_FINEST; bake.step <= BAKED_TEXEL_COARSEST && !side; bake.step *= 2) {
        bake.places.assign(num_level_faces, BakedPlace{});
        bool sized = true;
        for (int f = 0; f < num_level_faces && sized; f++)
            sized = SizeFace(f, bake.step, bake.places[f]);
        if (!sized)
            continue;
        std::vector<std::vector<int>> group_faces(groups);
        for (int f = 0; f < num_level_faces; f++)
            group_faces[texinfo_group[level_faces[f].texinfo]].push_back(f);
        for (std::vector<int>& faces : group_faces)
            std::stable_sort(faces.begin(), faces.end(), [&](int a, int b) {
                return bake.places[a].height > bake.places[b].height;
            });
        bake.group_atlas.assign(groups, -1);
        // The narrowest single atlas that holds everything, else a few of the largest.
        for (int s = kMinBakedAtlasSide; s <= MAX_BAKED_ATLAS_SIZE && !side; s *= 2)
            if (PackFaces(s, group_faces, bake, used_height) && (used_height.size() == 1 || s == MAX_BAKED_ATLAS_SIZE))
                side = s;
        if (side)
            break;
    }
    if (!side)
        FatalError("%s: the baked faces do not fit in %i atlases of %i x %i, even at one texel per %i x %i "
                   "texture texels",
                   level.c_str(), MAX_BAKED_ATLASES, MAX_BAKED_ATLAS_SIZE, MAX_BAKED_ATLAS_SIZE,
                   BAKED_TEXEL_COARSEST, BAKED_TEXEL_COARSEST);

    for (int used : used_height) {
        Image atlas;
        atlas.width = side;
        atlas.height = PowerOfTwoAtLeast(std::max(used, 1));
        atlas.rgb.resize(size_t(atlas.width) * atlas.height * 3);
        for (size_t i = 0; i < atlas.rgb.size(); i += 3)
            std::memcpy(&atlas.rgb[i], kBakeBackground, 3);
        bake.atlases.push_back(std::move(atlas));
    }
    // The pictures are looked up here, once, so the jobs only read.
    fill_run = FillRun{&bake, style_slot, std::vector<const Image*>(num_level_texinfo, nullptr)};
    for (int f = 0; f < num_level_faces; f++) {
        const Image*& texture = fill_run.texinfo_picture[level_faces[f].texinfo];
        texture = picture(level_faces[f].texinfo);
        if (texture && (texture->width < 1 || texture->height < 1))
            texture = nullptr;
    }
    RunJobs(num_level_faces, false, FillFace);
    fill_run = FillRun{};
    return bake;
}

void BakedTexCoord(const LevelBake& bake, int f, float s, float t, float* uv) {
    const BakedPlace& p = bake.places[f];
    const Image& atlas = bake.atlases[p.atlas];
    uv[0] = (p.x + (s - p.s0) / bake.step) / atlas.width;
    uv[1] = (p.y + (t - p.t0) / bake.step) / atlas.height;
}

void MakeBakedMaterial(tinygltf::Material& material, int texture) {
    const double alpha = material.pbrMetallicRoughness.baseColorFactor[3];
    material.pbrMetallicRoughness.baseColorFactor = {1, 1, 1, alpha};
    material.pbrMetallicRoughness.baseColorTexture.index = texture;
    material.pbrMetallicRoughness.baseColorTexture.texCoord = BakeKeepsTexCoord1() ? 1 : 0;
    material.emissiveTexture = tinygltf::TextureInfo();
    material.emissiveFactor = {0, 0, 0};
    material.extensions["KHR_materials_unlit"] = tinygltf::Value(tinygltf::Value::Object());
}

bool BakeKeepsTexCoord1() { return bake_fault == BakeFault::base_on_texcoord1; }
