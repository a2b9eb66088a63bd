// lighter/reflectivity.h
#pragma once
// How much light of each colour every texinfo's surface reflects, from the
// average palette colour of its texture or, in the Tenkura format, from the
// texinfo's own surface colour.
#include "common/bspfile.h"
#include "common/mathlib.h"

// Name of the palette picture below the game directories.
constexpr const char* PALETTE_PICTURE = "pics/colormap.pcx";

extern Vector TextureReflectivity[MAX_MAP_TEXINFO];  // by texinfo number

// Reads the pak directories, the palette and every texture, fills
// TextureReflectivity and releases the pak directories again.
void ComputeTextureReflectivity();

// The reflectivity of an average colour (0 to 255 per component): a zero
// component counts as 0.1 / 255 of full; then the colour is normalised to a
// largest component of 1, and darker colours (largest below 0.5) are doubled
// instead: twice their average.
Vector ReflectivityFromAverage(const double average[3]);
