// tools/gltfbake.h
#pragma once
// The baked export's pictures: every face's texture texels times the light
// the game gives them, packed into a few atlases and drawn unlit on the first
// texture coordinates, so a glTF client that knows nothing of lightmaps
// (Blender, model viewers, engines) shows the level as the game draws it.
#include <functional>
#include <string>
#include <vector>

#include "tools/render.h"

namespace tinygltf {
struct Material;
}

// Atlases are at most this many pixels on a side, a size every WebGL
// implementation, Blender and phone GPUs take, and at most this many of them;
// past that the baked texels grow.
constexpr int MAX_BAKED_ATLAS_SIZE = 4096;
constexpr int MAX_BAKED_ATLASES = 4;
// A baked texel covers this many texture texels each way at best (two units
// at the usual texture scale: eight baked texels per lightmap sample), and
// doubles up to the coarsest while the level does not fit.
constexpr int BAKED_TEXEL_FINEST = 2;
constexpr int BAKED_TEXEL_COARSEST = 64;

// Wrong bakes made on purpose, so tests show that a comparison catches them.
enum class BakeFault {
    none,
    light_not_multiplied,  // the atlases hold the texture texels alone
    base_on_texcoord1,     // the base colour reads the lightmap's coordinates
};
extern BakeFault bake_fault;

// Where a face's texels lie: the texel of texture coordinates from
// (s0 + step * i, t0 + step * j) on is pixel (x + i, y + j) of its atlas.
struct BakedPlace {
    int atlas;
    int x, y;
    int s0, t0;         // multiples of the step
    int width, height;  // texels, without the border around them
};

struct LevelBake {
    int step = BAKED_TEXEL_FINEST;   // texture texels per baked texel, each way
    std::vector<Image> atlases;      // power-of-two sides
    std::vector<BakedPlace> places;  // per level face
    std::vector<int> group_atlas;    // per group, the atlas of all its faces
};

// A texinfo's texture picture, or null where it is missing (plain grey).
using TexinfoPicture = std::function<const Image*(int texinfo)>;

// Bakes every face in the light of the style slot (a face without that slot
// is dark; sky and faces without a lightmap are at full brightness). The
// faces of one group (texinfo_group[texinfo], 0 and up) share an atlas, so
// one material draws them. Stops naming level when they do not fit.
LevelBake BakeLevel(const std::string& level, int style_slot, const std::vector<int>& texinfo_group,
                    const TexinfoPicture& picture);

// Writes the atlas coordinates of texture coordinates (s, t) of face f to uv[0], uv[1].
void BakedTexCoord(const LevelBake& bake, int f, float s, float t, float* uv);

// Turns the export's material into an unlit one drawing the texture on the
// first texture coordinates; its translucency stays.
void MakeBakedMaterial(tinygltf::Material& material, int texture);
// Whether the file keeps the lightmap's texture coordinates as TEXCOORD_1.
bool BakeKeepsTexCoord1();
