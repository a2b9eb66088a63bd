// levelgltf: the lit level as one binary glTF 2.0 file (.glb), so it can be
// walked through in a browser, Blender or a game engine.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "common/pak.h"
#include "tools/gltfexport.h"

namespace {

// Exits with status 1, so a call in the option loop never falls through to parse a half-read
// command line.
[[noreturn]] void Usage() {
    std::printf(
        "usage: levelgltf [options] level.bsp out.glb\n"
        "  -gamedir DIR   game directory of the textures and the palette (default: the\n"
        "                 environment variable GAMEDIR, else found from the level's path)\n"
        "  -moddir DIR    mod directory searched before it (default \"_\", as glowbake)\n"
        "  -style N       style slot 0 to 3 drawn as the emissive lightmap (default 0)\n"
        "  -baked         unlit materials of texture times light (of the -style slot) for\n"
        "                 Blender and other glTF viewers, instead of a separate lightmap\n");
    std::exit(1);
}

// The directory options may end in either separator; "/" is added otherwise.
void EndWithSeparator(char* path, int size) {
    int length = (int)std::strlen(path);
    if (length == 0 || (path[length - 1] != '\\' && path[length - 1] != '/'))
        AppendBounded(path, size, "/");
}

// The fatal hook's own parameter goes unused, so the level's name reaches it through this pointer,
// which main sets before any loading starts.
const char* exported_level = "";

// Every stop names the level, also those raised by the shared table checks,
// whose messages name only the face or the table.
void NameTheLevel(const char*) { std::printf("levelgltf: cannot export %s\n", exported_level); }

}  // namespace

int main(int argc, char** argv) {
    GltfExportOptions options;
    // An empty gamedir means not set yet; the three sources further down are tried in turn only
    // while it stays empty.
    gamedir[0] = 0;
    CopyBounded(moddir, sizeof(moddir), "_");
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        // Two file names must follow the options, so an option standing last is wrong even if it
        // takes no value. This also keeps the argv[++i] reads inside the array.
        if (i + 1 >= argc)
            Usage();
        if (!std::strcmp(argv[i], "-gamedir")) {
            CopyBounded(gamedir, sizeof(gamedir), argv[++i]);
        } else if (!std::strcmp(argv[i], "-moddir")) {
            CopyBounded(moddir, sizeof(moddir), argv[++i]);
        } else if (!std::strcmp(argv[i], "-baked")) {
            options.baked = true;
        } else if (!std::strcmp(argv[i], "-style")) {
            char* end = nullptr;
            long slot = std::strtol(argv[++i], &end, 10);
            // strtol stops at the first character it can't use, so "2x" leaves end at the x and is
            // refused instead of being read as 2.
            if (!end || *end || slot < 0 || slot > 3)
                FatalError("levelgltf: -style takes a slot from 0 to 3, not \"%s\"", argv[i]);
            options.style_slot = (int)slot;
        } else {
            Usage();
        }
    }
    // Exactly the level and the output must remain: with "-style 1 a.bsp b.glb" argc is 5 and i
    // stops at 3.
    if (i != argc - 2)
        Usage();
    const char* level = argv[i];
    const char* out = argv[i + 1];
    exported_level = level;
    fatal_error_hook = NameTheLevel;

    if (!gamedir[0]) {
        const char* env = std::getenv("GAMEDIR");
        if (env)
            CopyBounded(gamedir, sizeof(gamedir), env);
    }
    if (!gamedir[0])
        SetQdirFromPath(level);
    if (!gamedir[0])
        FatalError("Could not get gamedir: set environment var GAMEDIR, or use -gamedir");
    // This must follow the tests for an empty gamedir, because an empty string would become "/"
    // here and look like a given directory.
    EndWithSeparator(gamedir, sizeof(gamedir));
    EndWithSeparator(moddir, sizeof(moddir));

    LoadBSPFile(level);
    // The entities come from the level just loaded, and the export needs both the tables and the
    // parsed entities, so the order of these three calls is fixed.
    ParseAllEntities();
    GltfExportStats stats = ExportLevelGltf(level, out, options);
    if (options.baked)
        std::printf("%i faces, %i materials (%i textures missing), %i baked atlas%s of %s%i x %i, "
                    "one texel per %i x %i texture texels\n",
                    stats.faces, stats.materials, stats.missing_textures, stats.baked_atlases,
                    stats.baked_atlases == 1 ? "" : "es", stats.baked_atlases == 1 ? "" : "up to ",
                    stats.atlas_width, stats.atlas_height, stats.baked_texel, stats.baked_texel);
    else
        std::printf("%i faces, %i materials (%i textures missing), %i style slots, lightmap atlas %i x %i\n",
                    stats.faces, stats.materials, stats.missing_textures, stats.style_slots, stats.atlas_width,
                    stats.atlas_height);
    std::printf("wrote %s (%lld bytes)\n", out, stats.bytes);
    return 0;
}
