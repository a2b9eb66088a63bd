// bench/mapgen.h
#pragma once
// Generated benchmark levels: a sealed grid of rooms joined by doorways, each
// room with a tiled floor, a light, a ceiling lamp panel and a scatter of
// crates and pillars, structural or (the "-detail" sizes) detail brushes as
// designers make furniture, which then blocks no visibility.
// The same size always gives the same text, so timings compare run to run.
#include <string>

struct GridLevelSize {
    const char* name;
    int rooms_x, rooms_y;
    int crates;  // crates and pillars per room
    bool detail;  // crates and pillars are detail brushes
};

// Four sizes, about 680, 2530, 5060 and 10100 brushes. Every box brush takes
// six of the 65536 brush sides, so no box level holds more than 10922.
constexpr int NUM_GRID_LEVEL_SIZES = 4;
extern const GridLevelSize grid_level_sizes[NUM_GRID_LEVEL_SIZES];
// The same four with detail furniture, named "tiny-detail" and so on.
extern const GridLevelSize grid_detail_level_sizes[NUM_GRID_LEVEL_SIZES];

// The size of that name, or null.
const GridLevelSize* GridLevelSizeNamed(const char* name);

// The map text, and the number of brushes it holds.
std::string GenerateGridMap(const GridLevelSize& size, int* brush_count);

// Texture names the map uses, so a game directory can be given their files.
constexpr int NUM_GRID_TEXTURES = 4;
extern const char* const grid_texture_names[NUM_GRID_TEXTURES];
