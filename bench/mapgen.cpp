#include "bench/mapgen.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

const GridLevelSize grid_level_sizes[NUM_GRID_LEVEL_SIZES] = {
    {"tiny", 2, 4, 12, false},
    {"small", 5, 6, 12, false},
    {"medium", 6, 10, 12, false},
    {"large", 10, 12, 12, false},
};

const GridLevelSize grid_detail_level_sizes[NUM_GRID_LEVEL_SIZES] = {
    {"tiny-detail", 2, 4, 12, true},
    {"small-detail", 5, 6, 12, true},
    {"medium-detail", 6, 10, 12, true},
    {"large-detail", 10, 12, 12, true},
};

const char* const grid_texture_names[NUM_GRID_TEXTURES] = {"bench/floor", "bench/wall", "bench/crate",
                                                          "bench/lamp"};

namespace {

// A room is a 256-unit cell, 128 high: small enough that the largest grid
// stays inside the map brush table, large enough for a few patches per wall.
constexpr int CELL = 256;
constexpr int HEIGHT = 128;
constexpr int WALL = 16;   // wall and slab thickness
constexpr int DOOR = 64;   // doorway width; its height is DOOR_TOP
constexpr int DOOR_TOP = 96;
constexpr int PILLARS = 2; // of a room's crates, the first ones are pillars

struct Box {
    int mins[3], maxs[3];
};

struct MapText {
    std::string text;
    int brushes = 0;
};

// A fixed linear congruential sequence: the same level on every machine.
struct Sequence {
    uint32_t state;
    int Next(int range) {
        state = state * 1664525u + 1013904223u;
        return (int)((state >> 8) % (uint32_t)range);
    }
};

void AppendPoint(std::string& out, int x, int y, int z) {
    char piece[64];
    std::snprintf(piece, sizeof piece, "( %d %d %d ) ", x, y, z);
    out += piece;
}

// One side of an axial box: three points whose (p0 - p1) x (p2 - p1) is the
// outward normal of the face (axis, positive or negative).
void AppendSide(std::string& out, const Box& b, int axis, bool positive, const char* texture,
                const char* extra) {
    const int u = (axis + 1) % 3, v = (axis + 2) % 3;  // u x v is the positive axis
    int p1[3];
    p1[axis] = positive ? b.maxs[axis] : b.mins[axis];
    p1[u] = b.mins[u];
    p1[v] = b.mins[v];
    int p0[3] = {p1[0], p1[1], p1[2]};
    int p2[3] = {p1[0], p1[1], p1[2]};
    // Positive: p0 along u, p2 along v; negative: swapped, which flips the normal.
    const int first = positive ? u : v, second = positive ? v : u;
    p0[first] += 64;
    p2[second] += 64;
    AppendPoint(out, p0[0], p0[1], p0[2]);
    AppendPoint(out, p1[0], p1[1], p1[2]);
    AppendPoint(out, p2[0], p2[1], p2[2]);
    out += texture;
    out += " 0 0 0 1 1";
    if (extra) {
        out += ' ';
        out += extra;
    }
    out += '\n';
}

// lamp_bottom puts the light-emitting texture on the downward face only;
// detail gives every side the detail contents bit.
void AppendBox(MapText& map, const Box& b, const char* texture, bool lamp_bottom = false, bool detail = false) {
    map.text += "{\n";
    for (int axis = 0; axis < 3; axis++)
        for (int positive = 0; positive < 2; positive++) {
            const bool lit = lamp_bottom && axis == 2 && !positive;
            AppendSide(map.text, b, axis, positive != 0, lit ? "bench/lamp" : texture,
                       lit ? "0 1 300" : detail ? "134217728 0 0" : nullptr);
        }
    map.text += "}\n";
    map.brushes++;
}

Box MakeBox(int x0, int y0, int z0, int x1, int y1, int z1) { return Box{{x0, y0, z0}, {x1, y1, z1}}; }

// The wall on one grid line of a room: along x when along_x, at the given
// coordinate of the other axis, from start to start + CELL; a doorway in the
// middle when it is an inner wall. Walls reach through floor and ceiling so
// the level is sealed even where slabs meet.
void AppendWall(MapText& map, bool along_x, int line, int start, bool doorway) {
    const int lo = line - WALL / 2, hi = line + WALL / 2;
    const int z0 = -WALL, z1 = HEIGHT + WALL;
    auto piece = [&](int a0, int a1, int za, int zb) {
        if (along_x)
            AppendBox(map, MakeBox(a0, lo, za, a1, hi, zb), "bench/wall");
        else
            AppendBox(map, MakeBox(lo, a0, za, hi, a1, zb), "bench/wall");
    };
    if (!doorway) {
        piece(start, start + CELL, z0, z1);
        return;
    }
    const int middle = start + CELL / 2;
    piece(start, middle - DOOR / 2, z0, z1);
    piece(middle + DOOR / 2, start + CELL, z0, z1);
    piece(middle - DOOR / 2, middle + DOOR / 2, DOOR_TOP, z1);
}

// A tiled floor: many brushes that share their corners, as hand-laid floors
// do, so the brush count grows faster than the vertex count (the level holds
// at most 65536 vertices).
void AppendFloorTiles(MapText& map, int x0, int y0) {
    constexpr int TILE = CELL / 8;
    for (int ty = 0; ty < 8; ty++)
        for (int tx = 0; tx < 8; tx++)
            AppendBox(map, MakeBox(x0 + tx * TILE, y0 + ty * TILE, -WALL, x0 + (tx + 1) * TILE, y0 + (ty + 1) * TILE, 0),
                      "bench/floor");
}

// Crates rest on the floor or on the crate before them; pillars run floor to ceiling.
void AppendCrates(MapText& map, int x0, int y0, int count, bool detail, Sequence& seq) {
    static const int kSizes[] = {16, 24, 32, 48};
    int last_top = 0;
    Box last{};
    for (int c = 0; c < count; c++) {
        if (c < PILLARS) {
            // Kept to the low corner quarter, clear of the light and the start.
            const int px = x0 + 40 + seq.Next(60), py = y0 + 40 + seq.Next(60);
            AppendBox(map, MakeBox(px, py, 0, px + 16, py + 16, HEIGHT), "bench/crate", false, detail);
            continue;
        }
        const int s = kSizes[seq.Next(4)];
        int cx, cy, cz;
        if (c > PILLARS && seq.Next(10) < 3 && last_top + s < HEIGHT - 16) {
            cx = last.mins[0];
            cy = last.mins[1];
            cz = last_top;
        } else {
            cx = x0 + WALL + seq.Next(CELL - 2 * WALL - s);
            cy = y0 + WALL + seq.Next(CELL - 2 * WALL - s);
            cz = 0;
        }
        last = MakeBox(cx, cy, cz, cx + s, cy + s, cz + s);
        last_top = cz + s;
        AppendBox(map, last, "bench/crate", false, detail);
    }
}

void AppendEntity(std::string& out, const char* classname, int x, int y, int z, const char* extra) {
    char piece[256];
    std::snprintf(piece, sizeof piece, "{\n\"classname\" \"%s\"\n\"origin\" \"%d %d %d\"\n%s}\n", classname, x, y, z,
                  extra);
    out += piece;
}

}  // namespace

const GridLevelSize* GridLevelSizeNamed(const char* name) {
    for (const GridLevelSize& s : grid_level_sizes)
        if (std::strcmp(s.name, name) == 0)
            return &s;
    for (const GridLevelSize& s : grid_detail_level_sizes)
        if (std::strcmp(s.name, name) == 0)
            return &s;
    return nullptr;
}

std::string GenerateGridMap(const GridLevelSize& size, int* brush_count) {
    MapText map;
    map.text.reserve((size_t)size.rooms_x * size.rooms_y * (size.crates + 9) * 400);
    char header[256];
    std::snprintf(header, sizeof header,
                  "// Benchmark level \"%s\": %d x %d sealed rooms with doorways, %d crates each%s.\n{\n"
                  "\"classname\" \"worldspawn\"\n",
                  size.name, size.rooms_x, size.rooms_y, size.crates, size.detail ? " (detail)" : "");
    map.text += header;

    // Centred on the origin so the grid spreads over the middle blocks.
    const int ox = -size.rooms_x * CELL / 2, oy = -size.rooms_y * CELL / 2;
    for (int j = 0; j < size.rooms_y; j++)
        for (int i = 0; i < size.rooms_x; i++) {
            const int x0 = ox + i * CELL, y0 = oy + j * CELL;
            Sequence seq{(uint32_t)(j * size.rooms_x + i) * 2654435761u + 12345u};
            AppendFloorTiles(map, x0, y0);
            AppendBox(map, MakeBox(x0, y0, HEIGHT, x0 + CELL, y0 + CELL, HEIGHT + WALL), "bench/wall");
            AppendWall(map, false, x0, y0, i > 0);
            AppendWall(map, true, y0, x0, j > 0);
            if (i == size.rooms_x - 1)
                AppendWall(map, false, x0 + CELL, y0, false);
            if (j == size.rooms_y - 1)
                AppendWall(map, true, y0 + CELL, x0, false);
            const int cx = x0 + CELL / 2, cy = y0 + CELL / 2;
            AppendBox(map, MakeBox(cx - 16, cy - 16, HEIGHT - 4, cx + 16, cy + 16, HEIGHT), "bench/wall", true);
            AppendCrates(map, x0, y0, size.crates, size.detail, seq);
        }
    map.text += "}\n";

    for (int j = 0; j < size.rooms_y; j++)
        for (int i = 0; i < size.rooms_x; i++) {
            const int cx = ox + i * CELL + CELL / 2 + 40, cy = oy + j * CELL + CELL / 2 + 40;
            AppendEntity(map.text, "light", cx, cy, HEIGHT - 10, "\"light\" \"200\"\n");
        }
    // Above every crate, below the lamp: never inside a brush.
    AppendEntity(map.text, "info_player_start", ox + CELL / 2, oy + CELL / 2, HEIGHT - 10, "");
    if (brush_count)
        *brush_count = map.brushes;
    return map.text;
}
