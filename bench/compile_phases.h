// bench/compile_phases.h
#pragma once
// A whole hewmap run with default options, step for step as the program does
// it, with a clock around each phase. The level it writes is the program's
// level byte for byte (bench/run_table.sh compares them), so the phase times
// are those of the real compile.

struct CompilePhaseTimes {  // seconds
    double load;           // pak directories, map text, brushes, numbering
    double csg;            // ChopBrushes of every block, both passes
    double bsp;            // brush lists, BrushBSP and the block join, both passes
    double portals_flood;  // portals, flood, fill, visible sides, areas
    double faces_tjunc;    // MakeFaces and FixTJunctions
    double emission;       // pruning, WriteBSP, portal file, brush and plane lumps, saving
    double world;          // the world model alone, block jobs to WriteBSP
    double total;
    int brushes;           // map brushes loaded
};

// Compiles map_path (a .map inside a "vorlak2/<game>/" tree) to its .bsp and .prt.
void TimedCompile(const char* map_path, CompilePhaseTimes* times);
