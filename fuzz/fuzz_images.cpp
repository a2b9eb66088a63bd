// PCX and IFF pictures from memory; the first byte picks the reader.
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "lighter/images.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InstallFatalHook();
    if (size < 1)
        return 0;
    uint8_t* pixels = nullptr;
    uint8_t* palette = nullptr;
    int width = 0, height = 0;
    try {
        if (data[0] & 1)
            DecodePcxImage("fuzz.pcx", data + 1, (int)size - 1, &pixels, &palette, &width, &height);
        else
            DecodeLbmImage("fuzz.lbm", data + 1, (int)size - 1, &pixels, &palette, &width, &height);
    } catch (const FatalStop&) {
    }
    std::free(pixels);
    std::free(palette);
    return 0;
}
