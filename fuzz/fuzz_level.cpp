// A level image through the loader and the lighter's first steps: entities,
// the texture reflectivities (from a scratch game directory holding a palette
// and one texture), the flipped planes, the trace tree with the leaf and
// visibility lookups, the smoothed normals and the patches, as LightWorld
// begins.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "common/pak.h"
#include "common/tokenizer.h"
#include "fuzz/fuzz_support.h"
#include "lighter/patches.h"
#include "lighter/reflectivity.h"
#include "lighter/settings.h"
#include "lighter/smooth.h"
#include "lighter/trace.h"
#include "tests/support/gamefiles.h"

namespace {

std::string ScratchGameDir() {
    static std::string dir;
    if (dir.empty()) {
        dir = MakeScratchDirectory("fuzz_level");
        WriteColormap(dir, MakePalette());
        WalTexture floor;
        floor.name = "floor/grey";
        floor.fill_index = 7;
        WriteWal(dir, floor);
    }
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InstallFatalHook();
    ResetTokenizer();
    ResetLevelTables();
    // Larger patches than the default 64 units: the splitting is the same, and
    // a hostile level of huge faces costs a sixteenth of the time per input.
    chop = choplight = chopsky = chopwarp = chopcurve = 256;
    nocurve = false;
    const std::string dir = ScratchGameDir();
    CopyBounded(gamedir, sizeof(gamedir), dir.c_str());
    CopyBounded(moddir, sizeof(moddir), (dir + "nomod/").c_str());
    bmodlight = true;
    try {
        LoadBSPFileFromMemory("fuzz.bsp", data, (int)size);
        ParseAllEntities();
        ComputeTextureReflectivity();
        if (num_level_nodes > 0 && num_level_faces > 0) {
            BuildFlippedPlanes();
            BuildTraceTree();
            Vector a{0, 0, 0}, b{64, 32, 16};
            SegmentBlocked(a, b);
            FindPointLeaf(b);
            static uint8_t row[MAX_VIS_ROW_BYTES];
            PointVisibility(a, row);
            BuildVertexNormals();
            BuildPatches();
            SplitAllPatches();
        }
    } catch (const FatalStop&) {
    }
    ReleasePakDirectories();
    ResetTokenizer();
    return 0;
}
