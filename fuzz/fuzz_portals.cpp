// Hostile portal files through the reader, checked against a fixed level of
// four clusters inside -1024..1024; a file the reader accepts goes on through
// base visibility, the flow, the rows and the lump, as hewvis takes it.
#include <cstdint>
#include <cstring>

#include "common/bspfile.h"
#include "common/threads.h"
#include "fuzz/fuzz_support.h"
#include "vis/basevis.h"
#include "vis/portalfile.h"
#include "vis/portalflow.h"
#include "vis/visrows.h"

namespace {

constexpr int FUZZ_CLUSTERS = 4;
// The flow's work grows quickly with the portals; small files find the faults.
constexpr int FUZZ_FLOW_PORTALS = 48;

void FixedLevel() {
    ResetLevelTables();
    level_leafs[0] = LevelLeaf{1, -1, 0, {}, {}, 0, 0, 0, 0, -1};
    for (int c = 0; c < FUZZ_CLUSTERS; c++)
        level_leafs[c + 1] = LevelLeaf{0, int16_t(c), 0, {}, {}, 0, 0, 0, 0, -1};
    num_level_leafs = FUZZ_CLUSTERS + 1;
    level_models[0] = LevelModel{{-1024, -1024, -1024}, {1024, 1024, 1024}, {0, 0, 0}, 0, 0, 0};
    num_level_models = 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InstallFatalHook();
    numthreads = 1;
    if (size > 1 << 16)
        return 0;
    FixedLevel();
    try {
        LoadPortalText("fuzz.prt", reinterpret_cast<const char*>(data), int(size));
        if (num_vis_portals <= FUZZ_FLOW_PORTALS) {
            BasePortalVis();
            PortalFlow();
            BuildClusterRows(portal_vis);
            BuildHearableRows();
            WriteVisibilityLump("fuzz.bsp");
        }
    } catch (const FatalStop&) {
    }
    return 0;
}
