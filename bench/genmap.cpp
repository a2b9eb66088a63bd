// genmap: writes one of the generated benchmark levels as a .map file and,
// when a game directory is named, the textures and palette it needs there.
//
//   genmap <tiny|small|medium|large>[-detail] <output.map> [gamedir/]
#include <cstdio>
#include <string>

#include "bench/mapgen.h"
#include "tests/support/gamefiles.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: genmap <");
    for (int i = 0; i < NUM_GRID_LEVEL_SIZES; i++)
        std::fprintf(stderr, "%s%s", i ? "|" : "", grid_level_sizes[i].name);
    std::fprintf(stderr, ">[-detail] <output.map> [gamedir/]\n");
    return 1;
}

// Plain single-index textures: the lighter's reflectivity then differs per
// texture, and every file is read once per distinct name as in a real level.
void WriteGameFiles(const std::string& gamedir) {
    static const unsigned char kFill[NUM_GRID_TEXTURES] = {96, 160, 128, 200};
    for (int i = 0; i < NUM_GRID_TEXTURES; i++) {
        WalTexture texture;
        texture.name = grid_texture_names[i];
        texture.width = 64;
        texture.height = 64;
        texture.fill_index = kFill[i];
        WriteWal(gamedir, texture);
    }
    WriteColormap(gamedir, MakePalette());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4)
        return Usage();
    const GridLevelSize* size = GridLevelSizeNamed(argv[1]);
    if (!size)
        return Usage();

    int brushes = 0;
    const std::string text = GenerateGridMap(*size, &brushes);
    FILE* f = std::fopen(argv[2], "wb");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "genmap: cannot write %s\n", argv[2]);
        return 1;
    }
    if (argc == 4) {
        std::string gamedir = argv[3];
        if (gamedir.empty() || gamedir.back() != '/')
            gamedir += '/';
        WriteGameFiles(gamedir);
    }
    std::printf("%s: %d brushes, %d rooms\n", argv[2], brushes, size->rooms_x * size->rooms_y);
    return 0;
}
