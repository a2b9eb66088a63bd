// tests/vis/gridlevels.h
#pragma once
// Levels for the visibility tests, drawn as rows of characters: "#" a solid
// cell, anything else open, an "L" open with a light in it. Each cell is a
// CELL-unit square of a storey between a floor and a ceiling slab; row 0 is
// the highest y. hewmap compiles them in a scratch game directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "vis/portalfile.h"
#include "tests/support/maptext.h"
#include "tests/support/runprogram.h"
#include "tests/support/tempdir.h"

// The text as a death-test pattern that matches it literally.
inline std::string LiteralPattern(const std::string& text) {
    std::string out;
    for (char ch : text) {
        if (std::string("\\^$.|?*+()[]{}").find(ch) != std::string::npos)
            out += '\\';
        out += ch;
    }
    return out;
}

constexpr float GRID_CELL = 64;
constexpr float GRID_HEIGHT = 128;

inline const std::string kHewmapProgram = HEWMAP_BINARY_DIR "/hewmap";
inline const std::string kHewvisProgram = HEWMAP_BINARY_DIR "/hewvis";

// The centre of a cell at mid-height.
inline Vector GridCellCentre(int column, int row) {
    return Vector{(column + 0.5f) * GRID_CELL, -(row + 0.5f) * GRID_CELL, GRID_HEIGHT / 2};
}

// The map text: runs of solid cells of a row as one box each, a floor and a
// ceiling slab over the whole grid, and a light in every "L" cell.
inline std::string GridMapText(const std::vector<std::string>& rows) {
    const std::string tail = "e1/wall 0 0 0 1 1";
    int width = 0;
    for (const std::string& r : rows)
        width = std::max(width, int(r.size()));
    float x1 = width * GRID_CELL, y0 = -float(rows.size()) * GRID_CELL;
    std::string brushes = AxialBoxBrush({0, y0, -16}, {x1, 0, 0}, tail) +
                          AxialBoxBrush({0, y0, GRID_HEIGHT}, {x1, 0, GRID_HEIGHT + 16}, tail);
    std::string lights;
    for (int r = 0; r < int(rows.size()); r++) {
        for (int c = 0; c < width;) {
            bool solid = c >= int(rows[r].size()) || rows[r][c] == '#';
            if (!solid) {
                if (rows[r][c] == 'L') {
                    Vector o = GridCellCentre(c, r);
                    lights += "{\n\"classname\" \"light\"\n\"origin\" \"" + MapNumber(o.x) + " " + MapNumber(o.y) +
                              " " + MapNumber(o.z) + "\"\n}\n";
                }
                c++;
                continue;
            }
            int end = c;
            while (end < width && (end >= int(rows[r].size()) || rows[r][end] == '#'))
                end++;
            brushes += AxialBoxBrush({c * GRID_CELL, -(r + 1) * GRID_CELL, 0}, {end * GRID_CELL, -r * GRID_CELL, GRID_HEIGHT},
                                     tail);
            c = end;
        }
    }
    return WorldText(brushes) + lights;
}

// A scratch game directory for one test's levels.
struct GridLevelDirectory {
    ScopedTempDir root{"hewvis_levels"};
    std::string maps = root.path + "/vorlak2/base/maps/";
    GridLevelDirectory() { EXPECT_EQ(RunCommand("mkdir -p '" + maps + "'").status, 0); }

    // Compiles the map with hewmap (extra options first); returns the level's
    // path without extension.
    std::string Compile(const char* name, const std::string& text, const std::string& options = "") const {
        std::string path = maps + name;
        FILE* f = std::fopen((path + ".map").c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        RunResult r = RunCommand("cd '" + maps + "' && '" + kHewmapProgram + "' " + options + " " + name + ".map");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("leaked"), std::string::npos) << r.out;
        return path;
    }

    RunResult Vis(const std::string& options, const std::string& level) const {
        return RunCommand("'" + kHewvisProgram + "' " + options + " '" + level + "'");
    }
};

// Loads a compiled level, and its portal file when with_portals is set.
inline void LoadCompiledLevel(const std::string& level, bool with_portals = true) {
    ResetLevelTables();
    LoadBSPFile((level + ".bsp").c_str());
    if (with_portals)
        LoadPortalFile((level + ".prt").c_str());
}

// The cluster of the leaf holding the point, walking the world's node tree.
inline int PointCluster(const Vector& point) {
    int node = level_models[0].headnode;
    while (node >= 0) {
        const LevelNode& n = level_nodes[node];
        const LevelPlane& plane = level_planes[n.planenum];
        node = n.children[DotProduct(point, plane.normal) - plane.dist >= 0 ? 0 : 1];
    }
    return level_leafs[-1 - node].cluster;
}

// Whether the loaded level's visible (or hearable) row of cluster a holds b.
inline bool RowHolds(int a, int b, int kind = VIS_PVS) {
    std::vector<uint8_t> row(size_t(VisRowBytes()) + 1);
    DecompressVisCluster(a, kind, row.data());
    return (row[size_t(b >> 3)] >> (b & 7)) & 1;
}

// Whether the loaded level lets the cell at (c1, r1) see the one at (c2, r2).
inline bool CellsSee(int c1, int r1, int c2, int r2) {
    int a = PointCluster(GridCellCentre(c1, r1)), b = PointCluster(GridCellCentre(c2, r2));
    EXPECT_GE(a, 0);
    EXPECT_GE(b, 0);
    return a >= 0 && b >= 0 && RowHolds(a, b);
}

// Two rooms joined by an S-bend corridor one cell wide: east from A, south,
// east, south, east into B. A line from the first leg to the last would have
// to fall steeply between the two downward legs and gently within them, so
// none exists, however the compiler groups the cells into clusters.
inline const std::vector<std::string> kSBendRows = {
    "##################",
    "#AAA##############",
    "#ALA....##########",
    "#AAA###.##########",
    "#######.##########",
    "#######....#######",
    "##########.#######",
    "##########.###BBB#",
    "##########....BLB#",
    "##############BBB#",
    "##################",
};
// The cells at the centres of the two rooms.
constexpr int SBEND_A_COLUMN = 2, SBEND_A_ROW = 2, SBEND_B_COLUMN = 15, SBEND_B_ROW = 8;
