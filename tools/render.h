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
// Light at a world point of the face, bilinear between its samples, 0..255.
Vector LightAt(const FaceLightmap& lm, int f, const Vector& point);

// The first info_player_start's origin, raised to eye height, and its angle;
// the world's centre when there is none.
Camera DefaultCamera();

Image RenderPerspective(const Camera& camera, int width, int height, const RenderOptions& options);
Image RenderTopDown(int width, int height, const RenderOptions& options);
Image RenderAtlas(int width, int scale, const RenderOptions& options);

// Writes an 8-bit RGB PNG; stops with a clear message when it cannot.
void WritePng(const std::string& path, const Image& image);
