// A level image lit from end to end on one thread: everything fuzz_level runs,
// then the lights, direct sampling, one bounce over the transfer lists and the
// final lightmaps (LightWorld). The texture reflectivities keep their zero
// start, so no game files are read.
#include <cstdint>

#include "common/bspfile.h"
#include "common/entities.h"
#include "common/threads.h"
#include "common/tokenizer.h"
#include "fuzz/fuzz_support.h"
#include "lighter/driver.h"
#include "lighter/facesample.h"
#include "lighter/lights.h"
#include "lighter/settings.h"
#include "lighter/transfers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InstallFatalHook();
    // A lighting run per input; larger levels only repeat what small ones show.
    if (size > 16384)
        return 0;
    ResetTokenizer();
    ResetLevelTables();
    // A fatal error in a job throws back through the calling thread only.
    numthreads = 1;
    // Large patches and one bounce keep an input's run short; every stage still runs.
    chop = choplight = chopsky = chopwarp = chopcurve = 256;
    bounce = 1;
    extra = false;
    glview = dump = false;
    try {
        LoadBSPFileFromMemory("fuzz.bsp", data, (int)size);
        ParseAllEntities();
        if (level_visibility_size == 0)
            bounce = 0;
        LightWorld();
    } catch (const FatalStop&) {
    }
    ResetTokenizer();
    return 0;
}
