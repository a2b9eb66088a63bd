// A pak archive written into a scratch game directory, its directory read and
// a few of its files loaded.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/core.h"
#include "common/pak.h"
#include "fuzz/fuzz_support.h"

namespace {
std::string ScratchGameDir() {
    // The function-local static creates the directory on the first input and hands back the same
    // path for later ones, so pak0.pak is rewritten in one place.
    static std::string dir;
    if (dir.empty()) {
        dir = MakeScratchDirectory("fuzz_pak");
    }
    return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InstallFatalHook();
    std::string dir = ScratchGameDir();
    CopyBounded(gamedir, sizeof(gamedir), dir.c_str());
    moddir[0] = 0;
    FILE* f = std::fopen((dir + "pak0.pak").c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    // Closing flushes the buffered bytes, so ReadPakDirectories sees the whole input on disk.
    std::fclose(f);
    try {
        ReadPakDirectories();
        // The names of the three entries in the archive PakSeeds writes.
        const char* names[] = {"textures/a.wal", "pics/colormap.pcx", "x"};
        for (const char* name : names) {
            char* buffer = nullptr;
            int length = LoadPakFile(name, &buffer);
            if (length > 0)
                delete[] buffer;
        }
    } catch (const FatalStop&) {
    }
    // Placed after the catch, so a refused archive is released too and does not carry into the
    // next input.
    ReleasePakDirectories();
    return 0;
}
