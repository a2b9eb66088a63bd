/*
 * Turns a loaded level into lightmaps by running the lighting stages in a fixed order. Patches and
 * lights are prepared first; worker threads then sample direct light per face, light is optionally
 * bounced between patches, and the lightmaps are composed. Patch records carry light between
 * stages, and the optional view file dumps them just before composition.
 */
#include <cstdio>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/threads.h"
#include "common/winding.h"
#include "lighter/driver.h"
#include "lighter/facesample.h"
#include "lighter/lightmap.h"
#include "lighter/lights.h"
#include "lighter/patches.h"
#include "lighter/settings.h"
#include "lighter/smooth.h"
#include "lighter/trace.h"
#include "lighter/transfers.h"

void LightWorld() {
    if (num_level_nodes == 0 || num_level_faces == 0)
        FatalError("Empty map");

    // Patches may point into the flipped planes and query smooth normals, so both come before
    // BuildPatches.
    BuildFlippedPlanes();
    BuildTraceTree();
    if (!nocurve)
        BuildVertexNormals();
    BuildPatches();
    SplitAllPatches();
    PrepareComposition();
    // Splitting copies emitted light to both halves, so it must finish before this call moves that
    // light off the patches.
    BuildLights();

    // The bounces alone make two runs per pass.
    StartWorkerPool();
    RunJobs(num_level_faces, true, SampleFaceLight);
    ReleaseLights();

    if (bounce > 0) {
        PrepareTransferBuild();
        BuildAllPatchTransfers();
        VerbosePrint("transfer lists: %5.1f megs\n", (double)total_transfers * 8 / 1048576);
        RunBounces();
        ReleaseTransferLists();
        ClampPatchLight();
    }

    if (glview)
        WritePatchView();

    level_lighting_size = 0;
    RunJobs(num_level_faces, true, ComposeFaceLightmap);
    StopWorkerPool();
}

void WritePatchView() {
    char name[1100];
    CopyBounded(name, 1024, level_path);
    RemoveExtension(name);
    AppendBounded(name, sizeof(name), ".glr");
    // Written beside the target and renamed when complete, so a failed run
    // never leaves half a view behind.
    char temp[1200];
    std::snprintf(temp, sizeof(temp), "%s.tmp", name);
    FILE* f = std::fopen(temp, "w");
    if (!f)
        FatalError("Couldn't open %s", name);
    for (int i = 0; i < num_patches; i++) {
        const PatchRecord& p = patches[i];
        const Winding* w = p.winding;
        std::fprintf(f, "%i\n", w->numpoints);
        // A light component of 128 is written as 1.000.
        for (int j = 0; j < w->numpoints; j++)
            std::fprintf(f, "%5.2f %5.2f %5.2f %5.3f %5.3f %5.3f\n", w->p[j].x, w->p[j].y, w->p[j].z,
                         p.totallight.x / 128, p.totallight.y / 128, p.totallight.z / 128);
        std::fprintf(f, "\n");
    }
    bool failed = std::ferror(f) != 0;
    // Closing flushes buffered output and can fail too; testing it first closes the file even
    // after an earlier error.
    failed = std::fclose(f) != 0 || failed;
    if (failed || std::rename(temp, name) != 0) {
        std::remove(temp);
        FatalError("Couldn't write %s", name);
    }
}
