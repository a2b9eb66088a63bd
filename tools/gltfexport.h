// tools/gltfexport.h
#pragma once
// The lit level as binary glTF 2.0: the world and every brush model as meshes
// with their textures and one lightmap atlas per style slot, the player start
// and the lights as nodes, so any glTF viewer or engine can show it lit.
#include <string>

#include "common/mathlib.h"

// One game unit is one inch.
constexpr float GLTF_METRES_PER_UNIT = 0.0254f;

// Lightmap atlases are at most this many pixels on a side, the texture size
// every WebGL 2 implementation must accept.
constexpr int MAX_GLTF_ATLAS_SIZE = 16384;

struct GltfExportOptions {
    int style_slot = 0;  // the slot whose atlas is every material's emissive texture
    bool baked = false;  // unlit materials of texture times that slot's light instead
};

struct GltfExportStats {
    int faces;     // faces exported (every face of every model)
    int materials;
    int missing_textures;
    int style_slots;  // slots used by some face
    int atlas_width, atlas_height;
    long long bytes;  // size of the written file
    int baked_atlases, baked_texel;  // baked atlases (atlas_* the largest), texture texels per texel
};

// A point in game units (x forward, y left, z up) as glTF metres (+Y up,
// right-handed); directions turn the same way without the scale.
Vector GltfPosition(const Vector& p);
Vector GltfDirection(const Vector& d);

// Converts the loaded level (tables and parsed entities) and writes it to
// path through a temporary file beside it; level_name is the scene's name.
// Textures are looked up below gamedir and moddir. Stops with a message naming
// level_path on a broken level, leaving no file behind.
GltfExportStats ExportLevelGltf(const std::string& level_path, const std::string& path,
                                const GltfExportOptions& options);
