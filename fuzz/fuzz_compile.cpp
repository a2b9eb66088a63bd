// Map text from memory through the whole compile: the map loader, then every
// model through blocks, brush BSP, CSG, portals, flood fill or leak trail,
// areas, faces, T-junctions and emission, and the level written into a scratch
// directory. Textures are not found and take their defaults.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "common/threads.h"
#include "common/tokenizer.h"
#include "compiler/brushes.h"
#include "compiler/compile.h"
#include "compiler/driver.h"
#include "compiler/emit.h"
#include "compiler/mapfile.h"
#include "compiler/planes.h"
#include "compiler/settings.h"
#include "compiler/texinfo.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string ScratchDir() {
    static std::string dir;
    if (dir.empty()) {
        dir = MakeScratchDirectory("fuzz_compile");
    }
    return dir;
}

// The settings as hewmap leaves them without options; the block rectangle is
// fitted to each world, so it starts from the defaults every time.
void DefaultSettings() {
    block_xl = block_yl = -8;
    block_xh = block_yh = 7;
    block_size = 4096;
    max_bound = 16384;
    min_bound = -16384;
    noopt = leaktest = onlyents = glview = false;
    numthreads = 1;  // the compiler always runs its jobs on the calling thread
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InstallFatalHook();
    // Each input compiles a whole level; long texts only repeat what short ones show.
    if (size > 4096)
        return 0;
    ResetTokenizer();
    ResetLevelTables();
    ResetPlanes();
    ResetMapBrushes();
    ResetTextures();
    num_entities = 0;
    mapversion = 0;
    num_map_areaportals = 0;
    DefaultSettings();
    const std::string dir = ScratchDir();
    CopyBounded(source_name, sizeof(source_name), (dir + "fuzz").c_str());
    CopyBounded(map_path, sizeof(map_path), (dir + "fuzz.map").c_str());
    std::vector<char> text(data, data + size);
    text.push_back(0);
    try {
        LoadMapFileFromText("fuzz.map", text.data(), (int)size);
        NumberSubmodels();
        NumberLightStyles();
        CompileAllModels();
    } catch (const FatalStop&) {
    }
    ResetTokenizer();
    return 0;
}
