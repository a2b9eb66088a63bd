// Map text from memory through the whole map loader: entities, brushes,
// planes, texinfos and bevels. No game directory is set, so textures are not
// found and take their defaults.
#include <cstdint>
#include <vector>

#include "common/bspfile.h"
#include "common/entities.h"
#include "common/tokenizer.h"
#include "compiler/brushes.h"
#include "compiler/mapfile.h"
#include "compiler/planes.h"
#include "compiler/texinfo.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InstallFatalHook();
    ResetTokenizer();
    ResetLevelTables();
    ResetPlanes();
    ResetMapBrushes();
    ResetTextures();
    num_entities = 0;
    // The loader keeps these across maps; one input must not steer the next.
    mapversion = 0;
    num_map_areaportals = 0;
    std::vector<char> text(data, data + size);
    text.push_back(0);
    try {
        LoadMapFileFromText("fuzz.map", text.data(), (int)size);
    } catch (const FatalStop&) {
    }
    ResetTokenizer();
    return 0;
}
