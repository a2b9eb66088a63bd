// common/bspfile.h
#pragma once
// The level file (.bsp): its lumps, records and the process-wide level tables
// that hold them in memory, with loading and saving for versions 38 and 41.
#include <cstdint>

#include "common/mathlib.h"

// ---- File layout ----------------------------------------------------------

constexpr char BSP_MAGIC[4] = {'H', 'W', 'M', 'P'};
constexpr int BSP_VERSION = 38;          // Vorlak II
constexpr int BSP_VERSION_VARIANT = 41;  // Tenkura

constexpr int LUMP_ENTITIES = 0;
constexpr int LUMP_PLANES = 1;
constexpr int LUMP_VERTEXES = 2;
constexpr int LUMP_VISIBILITY = 3;
constexpr int LUMP_NODES = 4;
constexpr int LUMP_TEXINFO = 5;
constexpr int LUMP_FACES = 6;
constexpr int LUMP_LIGHTING = 7;
constexpr int LUMP_LEAFS = 8;
constexpr int LUMP_LEAFFACES = 9;
constexpr int LUMP_LEAFBRUSHES = 10;
constexpr int LUMP_EDGES = 11;
constexpr int LUMP_SURFEDGES = 12;
constexpr int LUMP_MODELS = 13;
constexpr int LUMP_BRUSHES = 14;
constexpr int LUMP_BRUSHSIDES = 15;
constexpr int LUMP_POP = 16;
constexpr int LUMP_AREAS = 17;
constexpr int LUMP_AREAPORTALS = 18;
constexpr int TK_LUMP_EXTSURFINFO = 19;  // version 41 only
constexpr int TK_LUMP_PLANEPOLYS = 20;   // version 41 only

constexpr int HEADER_LUMPS = 19;          // version 38
constexpr int HEADER_LUMPS_VARIANT = 21;  // version 41
constexpr int BSP_HEADER_SIZE = 8 + 8 * HEADER_LUMPS;                  // 160
constexpr int BSP_HEADER_SIZE_VARIANT = 8 + 8 * HEADER_LUMPS_VARIANT;  // 176

// ---- Limits ---------------------------------------------------------------

constexpr int MAX_MAP_MODELS = 1024;
constexpr int MAX_MAP_BRUSHES = 16384;
constexpr int MAX_MAP_ENTSTRING = 1048576;  // "Entity text too long"
constexpr int MAX_MAP_TEXINFO = 16384;      // also the surface colours, one per texinfo
constexpr int MAX_MAP_AREAS = 256;
constexpr int MAX_MAP_AREAPORTALS = 1024;
constexpr int MAX_MAP_PLANES = 65536;
constexpr int MAX_MAP_NODES = 65536;
constexpr int MAX_MAP_BRUSHSIDES = 65536;
constexpr int MAX_MAP_LEAFS = 65536;
constexpr int MAX_MAP_VERTS = 65536;
constexpr int MAX_MAP_FACES = 65536;
constexpr int MAX_MAP_LEAFFACES = 65536;
constexpr int MAX_MAP_LEAFBRUSHES = 65536;
constexpr int MAX_MAP_EDGES = 128000;
constexpr int MAX_MAP_SURFEDGES = 256000;
constexpr int MAX_MAP_LIGHTING = 0x2000000;
// Room for every cluster of a large level to carry two poorly compressing rows;
// the visibility stage never comes near it.
constexpr int MAX_MAP_VISIBILITY = 0x1000000;
constexpr int MAX_MAP_POP = 256;  // carried unchanged, always written as 256 bytes

// A cluster is a group of leaves, so a row never needs more bits than leaves.
constexpr int MAX_MAP_CLUSTERS = MAX_MAP_LEAFS;
constexpr int MAX_VIS_ROW_BYTES = (MAX_MAP_CLUSTERS + 7) / 8;

constexpr int VIS_PVS = 0;  // potentially visible row of a cluster
constexpr int VIS_PHS = 1;  // potentially hearable row of a cluster

// ---- Records (byte-for-byte the file's layout) -----------------------------

struct LumpEntry {
    int32_t offset;  // from the start of the file
    int32_t length;  // in bytes, without padding
};

struct LevelModel {
    Vector mins, maxs;
    Vector origin;
    int32_t headnode;
    int32_t firstface, numfaces;
};

struct LevelVertex {
    Vector point;
};

struct LevelPlane {
    Vector normal;
    float dist;
    int32_t type;  // 0-2 axial X, Y, Z; 3-5 nearest to X, Y, Z
};

struct LevelNode {
    int32_t planenum;
    int32_t children[2];  // node index, or -(leaf index + 1)
    int16_t mins[3];
    int16_t maxs[3];
    uint16_t firstface;
    uint16_t numfaces;
};

struct LevelTexinfo {
    float vecs[2][4];  // s and t: x, y, z, offset
    int32_t flags;
    int32_t value;
    char texture[32];     // NUL-terminated
    int32_t nexttexinfo;  // next frame of the animation, -1 for none
};

struct LevelFace {
    uint16_t planenum;
    int16_t side;  // 1 when the face looks against its plane
    int32_t firstedge;
    int16_t numedges;
    int16_t texinfo;
    uint8_t styles[4];  // 255 marks an unused slot
    int32_t lightofs;   // byte offset into the lighting lump
};

// The in-memory leaf, always in the version-41 form.
struct LevelLeaf {
    int32_t contents;
    int16_t cluster;
    int16_t area;
    int16_t mins[3];
    int16_t maxs[3];
    uint16_t firstleafface;
    uint16_t numleaffaces;
    uint16_t firstleafbrush;
    uint16_t numleafbrushes;
    int32_t variant;  // brush number for contents with bit 0x400, else -1
};

// The version-38 leaf, as stored in the file.
struct LevelLeaf38 {
    int32_t contents;
    int16_t cluster;
    int16_t area;
    int16_t mins[3];
    int16_t maxs[3];
    uint16_t firstleafface;
    uint16_t numleaffaces;
    uint16_t firstleafbrush;
    uint16_t numleafbrushes;
};

struct LevelEdge {
    uint16_t v[2];  // first and second vertex
};

struct LevelBrush {
    int32_t firstside;
    int32_t numsides;
    int32_t contents;
};

struct LevelBrushSide {
    uint16_t planenum;
    int16_t texinfo;
};

struct LevelArea {
    int32_t numareaportals;
    int32_t firstareaportal;
};

struct LevelAreaPortal {
    int32_t portalnum;
    int32_t otherarea;
};

static_assert(sizeof(LevelModel) == 48);
static_assert(sizeof(LevelVertex) == 12);
static_assert(sizeof(LevelPlane) == 20);
static_assert(sizeof(LevelNode) == 28);
static_assert(sizeof(LevelTexinfo) == 76);
static_assert(sizeof(LevelFace) == 20);
static_assert(sizeof(LevelLeaf) == 32);
static_assert(sizeof(LevelLeaf38) == 28);
static_assert(sizeof(LevelEdge) == 4);
static_assert(sizeof(LevelBrush) == 12);
static_assert(sizeof(LevelBrushSide) == 4);
static_assert(sizeof(LevelArea) == 8);
static_assert(sizeof(LevelAreaPortal) == 8);
static_assert(sizeof(Vector) == 12);

// ---- Level tables -----------------------------------------------------------
// Other modules read them; the emitting modules append with their own limit checks.

extern bool variant_format;  // -format_tk; saving writes version 41 when on

extern LevelModel level_models[MAX_MAP_MODELS];
extern int num_level_models;

extern LevelVertex level_vertexes[MAX_MAP_VERTS];
extern int num_level_vertexes;

extern LevelPlane level_planes[MAX_MAP_PLANES];
extern int num_level_planes;

extern LevelNode level_nodes[MAX_MAP_NODES];
extern int num_level_nodes;

extern LevelTexinfo level_texinfo[MAX_MAP_TEXINFO];
extern int num_level_texinfo;

extern LevelFace level_faces[MAX_MAP_FACES];
extern int num_level_faces;

extern LevelLeaf level_leafs[MAX_MAP_LEAFS];
extern int num_level_leafs;

extern uint16_t level_leaffaces[MAX_MAP_LEAFFACES];
extern int num_level_leaffaces;

extern uint16_t level_leafbrushes[MAX_MAP_LEAFBRUSHES];
extern int num_level_leafbrushes;

extern LevelEdge level_edges[MAX_MAP_EDGES];
extern int num_level_edges;

extern int32_t level_surfedges[MAX_MAP_SURFEDGES];  // -e walks edge e backwards
extern int num_level_surfedges;

extern LevelBrush level_brushes[MAX_MAP_BRUSHES];
extern int num_level_brushes;

extern LevelBrushSide level_brushsides[MAX_MAP_BRUSHSIDES];
extern int num_level_brushsides;

extern LevelArea level_areas[MAX_MAP_AREAS];
extern int num_level_areas;

extern LevelAreaPortal level_areaportals[MAX_MAP_AREAPORTALS];
extern int num_level_areaportals;

// One colour per texinfo, in texinfo order (TK_LUMP_EXTSURFINFO); all zero
// after a version-38 file was loaded.
extern Vector level_surface_colors[MAX_MAP_TEXINFO];
extern int num_level_surface_colors;

extern uint8_t level_lighting[MAX_MAP_LIGHTING];
extern int level_lighting_size;

extern uint8_t level_visibility[MAX_MAP_VISIBILITY];
extern int level_visibility_size;

// NUL-terminated entity text; the size counts the NUL. One spare byte past the
// capacity keeps even a loaded text without its NUL terminated.
extern char level_entity_text[MAX_MAP_ENTSTRING + 1];
extern int level_entity_text_size;

extern uint8_t level_pop[MAX_MAP_POP];

// The face lists per plane of a loaded version-41 file (nullptr otherwise),
// written back unchanged by SaveBSPFile.
extern uint8_t* level_planepolys;
extern int level_planepolys_size;

// ---- Operations -------------------------------------------------------------

// Sets every count to 0, clears the byte buffers' sizes, the pop bytes and the
// surface colours, and frees the loaded face lists per plane.
void ResetLevelTables();

const char* LumpName(int lump);

void LeafsFromVersion38(const LevelLeaf38* in, LevelLeaf* out, int count);
void LeafsToVersion38(const LevelLeaf* in, LevelLeaf38* out, int count);

// Reads a level file into the level tables and sets variant_format from its
// version. A lump outside the file or larger than its table stops the run.
void LoadBSPFile(const char* path);
// The same from a file image already in memory; name is used in messages.
void LoadBSPFileFromMemory(const char* name, const uint8_t* data, int length);

// Writes the level tables as version 41 when variant_format is on, else 38.
// The file is written beside the target and renamed over it only when complete.
void SaveBSPFile(const char* path);

// Computes the face lists per plane and writes them as TK_LUMP_PLANEPOLYS,
// printing a progress line and statistics. Only SaveBSPFile calls it.
void BuildPlanePolys(int plane_count, int face_count, const LevelFace* faces);

// Visibility rows. The cluster count is the lump's first integer (0 when the
// lump is shorter); a row is (count + 7) / 8 bytes.
int VisClusterCount();
int VisRowBytes();
// Expands the row that starts at in, which must point into level_visibility;
// out receives VisRowBytes() bytes. Runs are clipped at the row's end; a row
// that runs past the lump stops the run.
void DecompressVis(const uint8_t* in, uint8_t* out);
// Expands the row of the given kind (VIS_PVS or VIS_PHS) of a cluster, checking
// the cluster and its offset against the lump.
void DecompressVisCluster(int cluster, int kind, uint8_t* out);
// The decoder itself, bounded on both sides.
void DecompressVisRow(const uint8_t* in, const uint8_t* end, uint8_t* out, int row_bytes);
