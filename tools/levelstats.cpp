// levelstats: the key numbers of a level file in one line each, so scripts
// can report a compile or a lighting run without reading the programs' logs.
#include <cstdio>

#include "common/bspfile.h"
#include "common/core.h"

namespace {

// The lighter gives lightmaps to every face but sky faces, faces flagged
// 0x4000000 and, in the Vorlak II format, warping (liquid) faces.
bool FaceTakesLightmap(int f) {
    int flags = level_texinfo[level_faces[f].texinfo].flags;
    if (flags & (0x4 | 0x4000000))
        return false;
    return variant_format || !(flags & 0x8);
}

int CountLightmapFaces() {
    int count = 0;
    for (int f = 0; f < num_level_faces; f++)
        if (FaceTakesLightmap(f))
            count++;
    return count;
}

// Switchable lights have styles 32 to 63; the compiler leaves every slot 0 and
// the lighter marks unused slots 255.
int CountSwitchableStyleFaces() {
    int count = 0;
    for (int f = 0; f < num_level_faces; f++)
        for (int slot = 1; slot < 4; slot++)
            if (level_faces[f].styles[slot] != 255 && level_faces[f].styles[slot] != 0) {
                count++;
                break;
            }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::printf("usage: levelstats level.bsp\n"
                    "  Prints the format, models, faces, leafs, clusters and lighting of a level.\n");
        return 1;
    }
    LoadBSPFile(argv[1]);
    std::printf("level          %s\n", argv[1]);
    std::printf("format         %d (%s)\n", variant_format ? BSP_VERSION_VARIANT : BSP_VERSION,
                variant_format ? "Tenkura" : "Vorlak II");
    std::printf("models         %d\n", num_level_models);
    std::printf("faces          %d (world %d)\n", num_level_faces, num_level_models > 0 ? level_models[0].numfaces : 0);
    std::printf("leafs          %d\n", num_level_leafs);
    std::printf("areas          %d\n", num_level_areas);
    std::printf("clusters       %d (visibility %d bytes)\n", VisClusterCount(), level_visibility_size);
    if (level_lighting_size > 0)
        std::printf("lit faces      %d (%d with a switchable style)\n", CountLightmapFaces(),
                    CountSwitchableStyleFaces());
    else
        std::printf("lit faces      none: the level has not been lit (%d faces take lightmaps)\n",
                    CountLightmapFaces());
    std::printf("lightmap bytes %d\n", level_lighting_size);
    return 0;
}
