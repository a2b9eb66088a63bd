// Hostile visibility lumps through the row decoder.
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
    try {
        for (int cluster = 0; cluster < 4; cluster++)
            for (int kind = VIS_PVS; kind <= VIS_PHS; kind++)
                DecompressVisCluster(cluster, kind, row);
    } catch (const FatalStop&) {
    }
    return 0;
}
