// A level image through the loader and the lighter's first steps: entities,
// the trace tree and the leaf lookups.
#include <cstdint>

#include "common/bspfile.h"
#include "common/entities.h"
#include "common/tokenizer.h"
#include "fuzz/fuzz_support.h"
#include "lighter/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InstallFatalHook();
    ResetTokenizer();
    ResetLevelTables();
    try {
        LoadBSPFileFromMemory("fuzz.bsp", data, (int)size);
        ParseAllEntities();
        if (num_level_nodes > 0) {
            BuildTraceTree();
            Vector a{0, 0, 0}, b{64, 32, 16};
            SegmentBlocked(a, b);
            FindPointLeaf(b);
            uint8_t row[MAX_VIS_ROW_BYTES];
            PointVisibility(a, row);
        }
    } catch (const FatalStop&) {
    }
    ResetTokenizer();
    return 0;
}
