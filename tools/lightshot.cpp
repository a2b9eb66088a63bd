// lightshot: pictures of a lit level, so the lighting can be judged without
// the game: a view from the player start, a top-down overview of the world
// and an atlas of every lightmap at sample resolution.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "common/pak.h"
#include "lighter/reflectivity.h"
#include "tools/render.h"

namespace {

[[noreturn]] void Usage() {
    std::printf(
        "usage: lightshot [options] level.bsp\n"
        "  -size W H          picture size (default 1280 720)\n"
        "  -camera X Y Z YAW PITCH FOV\n"
        "                     view position and angles in degrees (default: the first\n"
        "                     info_player_start at eye height, its angle, pitch 0, fov 90)\n"
        "  -style N           style slot 0 to 3 to show (default 0)\n"
        "  -atlasscale N      pixels per lightmap sample in the atlas (default 4)\n"
        "  -gamedir DIR       tint each surface by its texture's colour, read from the\n"
        "                     game directory DIR (textures loose or in paks, and the palette)\n"
        "  -out PREFIX        writes PREFIX_view.png, PREFIX_top.png, PREFIX_atlas.png\n"
        "                     (default: the level name without its extension)\n");
    std::exit(1);
}

// Reads the value after the option at argv[i] and moves i onto it, so repeated calls take
// successive arguments and the caller's loop then steps to the next option. A missing value ends
// in the usage text. The whole argument must parse: "90x" stops at the x and is refused.
double NumberArgument(int& i, int argc, char** argv) {
    if (i + 1 >= argc)
        Usage();
    char* end = nullptr;
    double v = std::strtod(argv[++i], &end);
    if (!end || *end)
        FatalError("lightshot: \"%s\" is not a number", argv[i]);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    int width = 1280, height = 720, atlas_scale = 4;
    bool camera_given = false;
    Camera camera{};
    RenderOptions options;
    std::string prefix;
    int i = 1;
    // Options come before the level: the loop stops at the first argument that doesn't begin with
    // a dash. Negative coordinates still work, as in "-camera 0 -64 40 ...", because
    // NumberArgument consumes them before this test sees them.
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (!std::strcmp(argv[i], "-size")) {
            width = (int)NumberArgument(i, argc, argv);
            height = (int)NumberArgument(i, argc, argv);
        } else if (!std::strcmp(argv[i], "-camera")) {
            camera.eye.x = (float)NumberArgument(i, argc, argv);
            camera.eye.y = (float)NumberArgument(i, argc, argv);
            camera.eye.z = (float)NumberArgument(i, argc, argv);
            camera.yaw = (float)NumberArgument(i, argc, argv);
            camera.pitch = (float)NumberArgument(i, argc, argv);
            camera.fov = (float)NumberArgument(i, argc, argv);
            camera_given = true;
        } else if (!std::strcmp(argv[i], "-style")) {
            // The cast drops the fraction before the range check, so 3.9 is taken as slot 3.
            options.style_slot = (int)NumberArgument(i, argc, argv);
            if (options.style_slot < 0 || options.style_slot > 3)
                FatalError("lightshot: -style takes a slot from 0 to 3");
        } else if (!std::strcmp(argv[i], "-atlasscale")) {
            atlas_scale = (int)NumberArgument(i, argc, argv);
        } else if (!std::strcmp(argv[i], "-gamedir")) {
            if (i + 1 >= argc)
                Usage();
            CopyBounded(gamedir, sizeof(gamedir), argv[++i]);
            int length = (int)std::strlen(gamedir);
            if (length && gamedir[length - 1] != '/' && gamedir[length - 1] != '\\')
                AppendBounded(gamedir, sizeof(gamedir), "/");
            options.texture_colors = true;
        } else if (!std::strcmp(argv[i], "-out")) {
            if (i + 1 >= argc)
                Usage();
            prefix = argv[++i];
        } else {
            Usage();
        }
    }
    // Exactly one argument must be left, the level, so an option placed after it also ends in the
    // usage text.
    if (i != argc - 1)
        Usage();
    const char* level = argv[i];
    // Without -out the pictures land beside the level: maps/keep.bsp gives maps/keep_view.png and
    // its two siblings.
    if (prefix.empty()) {
        char base[1024];
        CopyBounded(base, sizeof(base), level);
        RemoveExtension(base);
        prefix = base;
    }

    // The tables and entities are global state that the steps below read, so both calls must come
    // before the reflectivity, the default camera and the pictures.
    LoadBSPFile(level);
    ParseAllEntities();
    if (options.texture_colors) {
        moddir[0] = 0;
        ComputeTextureReflectivity();
        // The copy keeps the order of the texinfo table, because the renderer looks a tint up by a
        // face's texinfo number.
        options.texture_color.assign(TextureReflectivity, TextureReflectivity + num_level_texinfo);
    }
    // DefaultCamera searches the parsed entities, so it can't run while the options are being
    // read.
    if (!camera_given)
        camera = DefaultCamera();

    std::string view = prefix + "_view.png", top = prefix + "_top.png", atlas = prefix + "_atlas.png";
    // All three pictures show the same style slot. The atlas takes just the width, since its
    // height follows from how many rows the lightmaps fill, and it shows the stored light without
    // the texture tint.
    WritePng(view, RenderPerspective(camera, width, height, options));
    WritePng(top, RenderTopDown(width, height, options));
    WritePng(atlas, RenderAtlas(width, atlas_scale, options));
    std::printf("camera %.0f %.0f %.0f yaw %.0f pitch %.0f fov %.0f\n", camera.eye.x, camera.eye.y,
                camera.eye.z, camera.yaw, camera.pitch, camera.fov);
    std::printf("wrote %s\nwrote %s\nwrote %s\n", view.c_str(), top.c_str(), atlas.c_str());
    return 0;
}
