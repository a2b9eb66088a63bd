// compiler/texinfo.h
#pragma once
#include <cstdint>

#include "common/bspfile.h"  // the level's texinfo table and its surface colours
#include "common/mathlib.h"

// The compiler's texture table (one entry per texture name, filled from the .wal
// header) and the builders that turn a side's texture parameters into shared
// texinfos of the level's texinfo table, with their animation chains.

constexpr int MAX_MAP_TEXTURES = 4096;
// The texinfos are level_texinfo with level_surface_colors beside them; reaching
// MAX_MAP_TEXINFO records is fatal. The original game's limit only warns.
constexpr int ORIGINAL_TEXINFO_LIMIT = 8192;
// A chain that runs this many links without ending or returning is a runaway loop.
constexpr int MAX_ANIMATION_STEPS = 256;

// .wal header fields the compiler reads (byte offsets).
constexpr int WAL_ANIMNAME_OFFSET = 56;
constexpr int WAL_FLAGS_OFFSET = 88;
constexpr int WAL_CONTENTS_OFFSET = 92;
constexpr int WAL_VALUE_OFFSET = 96;
constexpr int WAL_HEADER_READ = 100;  // a shorter file lacks the fields read here

struct TextureEntry {
    char name[64];      // as the map names it (lower case)
    int flags;          // defaults a side starts from
    int value;
    int contents;
    char animname[64];  // next frame's texture, empty when none
};

extern TextureEntry map_textures[MAX_MAP_TEXTURES];  // zero-filled, only appended
extern int num_map_textures;

// A side's texture parameters as the brush parser read them.
struct SideTexture {
    float shift[2];       // texels
    float rotate;         // degrees
    float scale[2];       // an exact 0 is written back as 1 by the classic builder
    char name[32];
    int flags;
    int value;
    int16_t surface[3];   // extended surface values ("surfcolor" or the side's line)
};

int TextureIndexForName(const char* name);
void ChooseTextureAxes(const Vector& normal, bool terrain, Vector& s_axis, Vector& t_axis);
bool TexinfoMatches(int stored, const LevelTexinfo& candidate, const SideTexture& side);
void CheckTexinfoCount();
// Classic syntax: shift, rotate and scale over the base axis of the plane's normal.
int TexinfoFromShiftRotateScale(const Vector& normal, SideTexture& side, const Vector& origin,
                                int contents, bool terrain);
// Bracketed syntax (mapversion above 219): the texture axes are given.
int TexinfoFromExplicitAxes(const Vector& s_axis, const Vector& t_axis, SideTexture& side,
                            int contents, bool terrain);
// The texinfo of a bracketed side of a brush entity moved by its origin.
int TexinfoShiftedByOrigin(int texinfo_index, const SideTexture& side, const Vector& origin);
void TextureCheckAnimationLoop(int texinfo_index);

// Indexes the level's texinfo table anew; for when it was filled or emptied
// elsewhere (a loaded level, a test).
void RebuildTexinfoIndex();
// Empties the texture table and the texinfo table (with its surface colours).
void ResetTextures();
