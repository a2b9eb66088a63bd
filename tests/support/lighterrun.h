// tests/support/lighterrun.h
#pragma once
// Steps of a lighting run for tests over hand-built levels. Defined here,
// inline, rather than in a source of the support library: they call the
// lighter, and only the lighter tests link the lighter library.
#include <cstdint>

#include "common/mathlib.h"
#include "lighter/facesample.h"
#include "lighter/lights.h"
#include "lighter/patches.h"
#include "lighter/reflectivity.h"
#include "lighter/settings.h"
#include "lighter/smooth.h"
#include "lighter/trace.h"
#include "tests/support/levelbuilder.h"

// AddLevelTexinfo, with the reflectivity the texture pass would have found.
inline int AddTexinfoWithReflectivity(int32_t flags, int32_t value, Vector reflectivity, Vector s = {0, 0, 0},
                                      Vector t = {0, 0, 0}, float soffset = 0, float toffset = 0) {
    const int n = AddLevelTexinfo(flags, value, s, t, soffset, toffset);
    TextureReflectivity[n] = reflectivity;
    return n;
}

// The lighting run up to and including the sampling jobs, the faces sampled
// one after another on this thread.
inline void RunUpToSampling() {
    BuildFlippedPlanes();
    BuildTraceTree();
    if (!nocurve)
        BuildVertexNormals();
    BuildPatches();
    SplitAllPatches();
    BuildLights();
    for (int f = 0; f < num_level_faces; f++)
        SampleFaceLight(f);
}
