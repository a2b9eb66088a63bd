// compiler/brushes.h
#pragma once
#include "common/bspfile.h"  // MAX_MAP_BRUSHES, MAX_MAP_BRUSHSIDES
#include "common/entities.h"
#include "common/mathlib.h"
#include "compiler/brushbsp.h"  // BrushSide, CONTENTS_SOLID, CONTENTS_DETAIL, SURF_HINT, SURF_SKIP
#include "compiler/texinfo.h"

// The map brushes: read from the map text, given their contents, windings, bounds
// and the bevel sides the collision hull needs. Each brush's sides are consecutive
// in map_brush_sides; each entity's brushes are consecutive in map_brushes.

// Contents bits of map sides and brushes.
constexpr int CONTENTS_WINDOW = 2;
constexpr int CONTENTS_LIQUIDS = 0x438;          // 0x8, 0x10, 0x20 and the variant 0x400
constexpr int CONTENTS_VARIANT = 0x400;
constexpr int CONTENTS_AREAPORTAL = 0x8000;      // exactly this value marks an area portal
constexpr int CONTENTS_CLIPS = 0x30000;          // player and monster clip
constexpr int CONTENTS_ORIGIN = 0x1000000;
constexpr int CONTENTS_TRANSLUCENT = 0x10000000;
constexpr int CONTENTS_ANY = 0x307ff;            // a side without these bits is made solid

// Surface flag bits.
constexpr int SURF_LIGHT = 0x1;
constexpr int SURF_SKY = 0x4;
constexpr int SURF_WARP = 0x8;
constexpr int SURF_TRANSLUCENT = 0x30;           // the two translucency levels
constexpr int SURF_VARIANT_A = 0x2000000;
constexpr int SURF_NOLIGHTMAP = 0x4000000;       // the variant bit that means no lightmap

// Smoothed func_group sides get this plus their entity number as their value.
constexpr int SMOOTHING_GROUP_BASE = 777;

struct MapBrush {
    int entitynum;
    int brushnum;      // index within its entity
    int contents;
    Vector mins, maxs;
    int numsides;
    BrushSide* sides;  // the first of its consecutive sides in map_brush_sides
    int terrain;       // entity is a func_group with a "terrain" key
    int gensurf;       // entity is a func_group with a "gensurf" key
};

extern MapBrush map_brushes[MAX_MAP_BRUSHES];
extern int nummapbrushes;
extern BrushSide map_brush_sides[MAX_MAP_BRUSHSIDES];
extern SideTexture side_textures[MAX_MAP_BRUSHSIDES];  // parallel to map_brush_sides
extern int num_map_brush_sides;

// Statistics printed by the map loader.
extern int c_boxbevels;
extern int c_edgebevels;
extern int c_clipbrushes;

// Reads one brush of entity e; the brush's opening "{" has been read.
void ParseMapBrush(Entity* e);
int ContentsOfBrush(const MapBrush& brush);
void MakeMapBrushWindings(MapBrush& brush);
void AddBevelSides(MapBrush& brush);

// Empties the brush and side tables and the counters.
void ResetMapBrushes();
