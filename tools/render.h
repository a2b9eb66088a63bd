// tools/render.h
#pragma once
// Pictures of a lit level: a perspective view, a top-down overview and an
// atlas of every lightmap, drawn from the level tables with a depth buffer.
#include <cstdint>
#include <string>
#include <vector>

#include "common/mathlib.h"

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3, rows top to bottom
    uint8_t* Pixel(int x, int y) { return &rgb[(size_t(y) * width + x) * 3]; }
};

struct Camera {
    Vector eye;
    float yaw;    // degrees, 0 looks along +X, 90 along +Y
    float pitch;  // degrees, positive looks up
    float fov;    // horizontal field of view, degrees
};

// Where a face's lightmap lies in the lighting lump, and how to address it.
struct FaceLightmap {
    bool lit;         // has bytes for the chosen style inside the lump
    bool sky;
    bool no_lightmap;  // the lighter gives the face none: sky, flag 0x4000000, warp in Vorlak II
    int texmins[2];
    int width, height;  // samples per row and rows: texsize + 1
    const uint8_t* data;  // the chosen style's samples, rows of width RGB triples
};

struct RenderOptions {
    int style_slot = 0;      // which of the face's four style slots to show
    bool texture_colors = false;  // tint by texture_color of each texinfo
    std::vector<Vector> texture_color;  // per texinfo, 0..1, when texture_colors
};

// The lightmap of face f for the given style slot; validates every index the
// face names and stops with a clear message on a broken level.
FaceLightmap FaceLightmapOf(int f, int style_slot);
// Where the lightmaps lie in an atlas: shelf packing in face order, one
// rectangle per face lit in the layout's style slot, each face's samples
// scale x scale pixels, surrounded by border pixels that repeat its edge so
// bilinear filtering stays inside the face, and one background pixel between
// rectangles and around the atlas.
struct AtlasRect {
    int face;
    int x, y;           // top left of the face's first sample, pixels
    int width, height;  // in samples, as FaceLightmap
};

struct AtlasLayout {
    int width = 0;
    int height = 0;  // every rectangle fits; may pass 16384
    int scale = 1, border = 0;
    std::vector<AtlasRect> rects;  // in face order
    std::vector<int> face_rect;    // per face, its index in rects or -1
};

AtlasLayout LayoutAtlas(int width, int scale, int border, int style_slot);
// The atlas picture of one style slot on a layout; faces without that slot
// are filled with fill (RGB). Rows below height_limit are cut off.
Image FillAtlas(const AtlasLayout& layout, int style_slot, const uint8_t fill[3], int height_limit);

// Light at a world point of the face, bilinear between its samples, 0..255.
Vector LightAt(const FaceLightmap& lm, int f, const Vector& point);
// The same at the face's texture coordinates (s, t), in texels.
Vector LightAtTexCoord(const FaceLightmap& lm, float s, float t);

// The first info_player_start's origin, raised to eye height, and its angle;
// the world's centre when there is none.
Camera DefaultCamera();

Image RenderPerspective(const Camera& camera, int width, int height, const RenderOptions& options);
Image RenderTopDown(int width, int height, const RenderOptions& options);
Image RenderAtlas(int width, int scale, const RenderOptions& options);

// An 8-bit RGB PNG of the image in memory; name is used in messages. fast
// trades a somewhat larger file for far less time.
std::vector<uint8_t> EncodePng(const Image& image, const std::string& name, bool fast);
// Writes an 8-bit RGB PNG; stops with a clear message when it cannot.
void WritePng(const std::string& path, const Image& image);
