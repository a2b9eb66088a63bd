// Hostile visibility lumps through the row decoder: the rows of the first
// clusters by their offsets, and rows started at any position of the lump.
#include <cstdint>
#include <cstring>

#include "common/bspfile.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InstallFatalHook();
    if (size > (size_t)MAX_MAP_VISIBILITY)
        return 0;
    std::memcpy(level_visibility, data, size);
    level_visibility_size = (int)size;
    static uint8_t row[MAX_VIS_ROW_BYTES];
    // Each decode may stop the input, so each runs on its own.
    for (int cluster = 0; cluster < 16; cluster++) {
        for (int kind = VIS_PVS; kind <= VIS_PHS; kind++) {
            try {
                DecompressVisCluster(cluster, kind, row);
            } catch (const FatalStop&) {
            }
        }
    }
    for (size_t start = 0; start <= size && start < 64; start += 7) {
        try {
            DecompressVis(level_visibility + start, row);
        } catch (const FatalStop&) {
        }
    }
    return 0;
}
