// compiler/mapfile.h
#pragma once
#include "common/entities.h"
#include "common/mathlib.h"

// Reading the whole map: entities with their pairs and brushes, func_group and
// func_areaportal folded into the world, entity origins applied to their brushes,
// animation chains checked and the world's bounds measured.

// Above this, sides use the bracketed texture syntax.
constexpr int MAPVERSION_BRACKETED = 219;

extern int mapversion;          // from a "mapversion" key; never reset by the loader
extern int num_map_areaportals; // func_areaportal entities numbered so far
extern Vector map_mins, map_maxs;  // bounds of the world's brushes

void LoadMapFile(const char* path);
// The same on map text in memory; name is what the messages call it.
void LoadMapFileFromText(const char* name, const char* text, int length);
// Moves e's brushes to the end of the world's brushes.
void MergeEntityIntoWorld(Entity* e);
