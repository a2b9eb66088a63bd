// The lighter's picture and texture readers. The low two bits of the first
// byte pick the reader: 0 an IFF picture and 1 a PCX picture, both from
// memory; 2 and 3 a texture file (.wal) through the texture reflectivity pass,
// with a sound palette picture beside it (bit 2 gives the first texinfo a
// surface colour, bit 3 makes the level a Tenkura one).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/pak.h"
#include "fuzz/fuzz_support.h"
#include "lighter/images.h"
#include "lighter/reflectivity.h"
#include "tests/support/gamefiles.h"

namespace {

std::string ScratchGameDir() {
    static std::string dir;
    if (dir.empty()) {
        dir = MakeScratchDirectory("fuzz_images");
        WriteColormap(dir, MakePalette());
    }
    return dir;
}

void ReflectTexture(uint8_t mode, const uint8_t* data, size_t size) {
    const std::string dir = ScratchGameDir();
    WriteFileBytes(dir + "textures/a.wal", FileBytes(data, data + size));
    CopyBounded(gamedir, sizeof(gamedir), dir.c_str());
    CopyBounded(moddir, sizeof(moddir), (dir + "nomod/").c_str());
    ResetLevelTables();
    // Two texinfos of one texture: the second shares the first's result unless coloured.
    num_level_texinfo = 2;
    num_level_surface_colors = 2;
    for (int i = 0; i < 2; i++) {
        level_texinfo[i] = LevelTexinfo{};
        CopyBounded(level_texinfo[i].texture, sizeof(level_texinfo[i].texture), "a");
    }
    if (mode & 4)
        level_surface_colors[0] = Vector{200, 100, 0};
    variant_format = (mode & 8) != 0;
    ComputeTextureReflectivity();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InstallFatalHook();
    if (size < 1)
        return 0;
    uint8_t* pixels = nullptr;
    uint8_t* palette = nullptr;
    int width = 0, height = 0;
    try {
        switch (data[0] & 3) {
        case 0:
            DecodeLbmImage("fuzz.lbm", data + 1, (int)size - 1, &pixels, &palette, &width, &height);
            break;
        case 1:
            DecodePcxImage("fuzz.pcx", data + 1, (int)size - 1, &pixels, &palette, &width, &height);
            break;
        default:
            ReflectTexture(data[0], data + 1, size - 1);
            break;
        }
    } catch (const FatalStop&) {
    }
    ReleasePakDirectories();
    std::free(pixels);
    std::free(palette);
    return 0;
}
