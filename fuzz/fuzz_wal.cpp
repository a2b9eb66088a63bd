// Texture headers (.wal) through the compiler's texture loading: the input is
// up to four texture files, found loose or inside a pak archive, whose
// animation names may chain them; a side's texinfo follows the chain and the
// loop check walks it.
//
// Input: one mode byte (bit 0: inside pak0.pak rather than loose), then the
// files f0 to f3 separated by the four bytes "WAL|".
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/pak.h"
#include "compiler/texinfo.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/gamefiles.h"

namespace {

constexpr int WAL_FILES = 4;
constexpr char SEPARATOR[] = "WAL|";

std::string ScratchGameDir() {
    static std::string dir;
    if (dir.empty()) {
        dir = MakeScratchDirectory("fuzz_wal");
        MakeSubdirectory(dir, "textures");
    }
    return dir;
}

std::vector<FileBytes> SplitFiles(const uint8_t* data, size_t size) {
    std::vector<FileBytes> files;
    size_t start = 0;
    const size_t sep = sizeof(SEPARATOR) - 1;
    for (size_t i = 0; files.size() + 1 < WAL_FILES && i + sep <= size; i++) {
        if (memcmp(data + i, SEPARATOR, sep) == 0) {
            files.emplace_back(data + start, data + i);
            start = i + sep;
            i = start - 1;
        }
    }
    files.emplace_back(data + start, data + size);
    files.resize(WAL_FILES);
    return files;
}

std::string WalName(int k) {
    return "textures/f" + std::to_string(k) + ".wal";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InstallFatalHook();
    if (size < 1)
        return 0;
    const std::string dir = ScratchGameDir();
    const bool in_pak = data[0] & 1;
    std::vector<FileBytes> files = SplitFiles(data + 1, size - 1);

    PakFileList pak;
    for (int k = 0; k < WAL_FILES; k++) {
        const std::string loose = dir + WalName(k);
        std::remove(loose.c_str());
        if (in_pak)
            pak.emplace_back(WalName(k), files[size_t(k)]);
        else if (!files[size_t(k)].empty())
            WriteFileBytes(loose, files[size_t(k)]);
    }
    std::remove((dir + "pak0.pak").c_str());
    if (in_pak)
        WritePak(dir, 0, pak);

    CopyBounded(gamedir, sizeof(gamedir), dir.c_str());
    moddir[0] = 0;
    ResetLevelTables();
    ResetTextures();
    try {
        ReadPakDirectories();
        TextureIndexForName("f0");
        SideTexture side{};
        side.scale[0] = side.scale[1] = 1;
        CopyBounded(side.name, sizeof(side.name), "f1");
        Vector up{0, 0, 1}, origin{0, 0, 0};
        TexinfoFromShiftRotateScale(up, side, origin, 1, false);
        for (int i = 0; i < num_level_texinfo; i++)
            TextureCheckAnimationLoop(i);
    } catch (const FatalStop&) {
    }
    ReleasePakDirectories();
    return 0;
}
