// The compiler's -onlyents mode: an existing level image (which may be
// hostile) loaded, a map's entities read over it, the texinfos its sides need
// appended to the level's own, the entity text rebuilt and the level saved
// into a scratch directory.
//
// Input: the level image, the four bytes "MAP|", then the map text.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "common/tokenizer.h"
#include "compiler/brushes.h"
#include "compiler/emit.h"
#include "compiler/mapfile.h"
#include "compiler/planes.h"
#include "compiler/texinfo.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr char SEPARATOR[] = "MAP|";

std::string ScratchDir() {
    static std::string dir;
    if (dir.empty()) {
        dir = MakeScratchDirectory("fuzz_onlyents");
    }
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InstallFatalHook();
    const size_t sep = sizeof(SEPARATOR) - 1;
    size_t split = size;
    for (size_t i = 0; i + sep <= size; i++) {
        if (memcmp(data + i, SEPARATOR, sep) == 0) {
            split = i;
            break;
        }
    }
    const size_t map_start = split + sep < size ? split + sep : size;
    std::vector<char> text(data + map_start, data + size);
    text.push_back(0);

    ResetTokenizer();
    ResetLevelTables();
    ResetPlanes();
    ResetMapBrushes();
    ResetTextures();
    mapversion = 0;
    num_map_areaportals = 0;
    const std::string level = ScratchDir() + "fuzz.bsp";
    try {
        LoadBSPFileFromMemory("fuzz.bsp", data, (int)split);
        num_entities = 0;
        LoadMapFileFromText("fuzz.map", text.data(), (int)text.size() - 1);
        NumberSubmodels();
        NumberLightStyles();
        EntitiesToText();
        SaveBSPFile(level.c_str());
    } catch (const FatalStop&) {
    }
    ResetTokenizer();
    return 0;
}
