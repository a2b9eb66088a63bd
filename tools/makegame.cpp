// makegame: writes the game directory of the example level, the files that
// hewmap and glowbake look up below a game directory: .wal textures (some
// loose below textures/, some inside pak0.pak), the palette picture
// pics/colormap.pcx, and copies of the given maps below maps/.
//
// Every texture has a colour of its own, so light bleeding between surfaces
// shows in the lit level, and the special textures carry the flags, contents
// and values the level relies on: sky, emitted light, water, glass, origin.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/gamefiles.h"

namespace {

constexpr int TEXTURE_SIZE = 64;   // texels; the maps use scale 1, so 64 units per repeat
constexpr int SHADES = 4;          // palette entries per texture colour
constexpr int FIRST_COLOUR_ENTRY = 16;

// Surface flags and contents the example's textures use.
constexpr int SURF_LIGHT = 0x1;
constexpr int SURF_SKY = 0x4;
constexpr int SURF_WARP = 0x8;
constexpr int SURF_TRANS33 = 0x10;
constexpr int SURF_TRANS66 = 0x20;
constexpr int CONTENTS_WINDOW = 0x2;
constexpr int CONTENTS_WATER = 0x20;
constexpr int CONTENTS_ORIGIN = 0x1000000;

enum class Pattern { Blocks, Tiles, Planks, Speckle, Plain };

struct ExampleTexture {
    const char* name;
    uint8_t rgb[3];  // the colour the texture averages to
    Pattern pattern;
    int flags, contents, value;
    bool in_pak;  // inside pak0.pak rather than loose below textures/
};

// The lamp's value is its emitted brightness; the sky's value only makes its
// patches emit, so they become the sky lights that carry the sun.
const ExampleTexture kTextures[] = {
    {"keep/stone", {80, 76, 70}, Pattern::Blocks, 0, 0, 0, false},
    {"keep/flags", {72, 70, 66}, Pattern::Tiles, 0, 0, 0, false},
    {"keep/redwall", {96, 28, 22}, Pattern::Blocks, 0, 0, 0, false},
    {"keep/bluefloor", {30, 42, 96}, Pattern::Tiles, 0, 0, 0, false},
    {"keep/plaster", {88, 86, 82}, Pattern::Speckle, 0, 0, 0, false},
    {"keep/door", {72, 48, 28}, Pattern::Planks, 0, 0, 0, false},
    {"keep/marble", {90, 88, 86}, Pattern::Speckle, 0, 0, 0, false},
    {"keep/trim", {48, 46, 44}, Pattern::Blocks, 0, 0, 0, false},
    {"keep/sky", {112, 152, 224}, Pattern::Speckle, SURF_LIGHT | SURF_SKY, 0, 150, true},
    {"keep/lamp", {255, 246, 214}, Pattern::Plain, SURF_LIGHT, 0, 600, true},
    {"keep/water", {40, 92, 112}, Pattern::Speckle, SURF_WARP | SURF_TRANS33, CONTENTS_WATER, 0, true},
    {"keep/glass", {152, 192, 212}, Pattern::Plain, SURF_TRANS66, CONTENTS_WINDOW, 0, true},
    {"common/origin", {255, 128, 0}, Pattern::Plain, 0, CONTENTS_ORIGIN, 0, true},
    {"common/areaportal", {255, 0, 255}, Pattern::Plain, 0, 0, 0, true},
};
constexpr int NUM_TEXTURES = sizeof(kTextures) / sizeof(kTextures[0]);
static_assert(FIRST_COLOUR_ENTRY + NUM_TEXTURES * SHADES <= 255, "palette entry 255 stays unused");

// Entries below the texture colours are a grey ramp; entry 255 adds nothing to a
// texture's average, so no texture uses it.
FileBytes ExamplePalette() {
    FileBytes palette(768, 0);
    for (int i = 0; i < 256; i++)
        palette[i * 3] = palette[i * 3 + 1] = palette[i * 3 + 2] = (uint8_t)i;
    for (int t = 0; t < NUM_TEXTURES; t++)
        for (int s = 0; s < SHADES; s++) {
            // Shades -12, -4, +4, +12 around the colour: patterns that use them
            // evenly average to the colour itself.
            int delta = 8 * s - 12;
            for (int c = 0; c < 3; c++) {
                int v = kTextures[t].rgb[c] + delta;
                palette[(FIRST_COLOUR_ENTRY + t * SHADES + s) * 3 + c] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
    return palette;
}

// A fixed hash, so the pictures are the same on every run.
int Noise(int x, int y) {
    unsigned h = (unsigned)x * 374761393u + (unsigned)y * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return (int)((h ^ (h >> 16)) & 0xff);
}

int ShadeAt(Pattern pattern, int x, int y) {
    switch (pattern) {
    case Pattern::Blocks: {
        // Courses of 16 texels, each course's joints offset by half a block.
        int row = y / 16, shifted = x + (row % 2) * 16;
        if (y % 16 == 0 || shifted % 32 == 0)
            return 0;
        return 1 + (Noise(shifted / 32, row) + Noise(x, y)) % 3;
    }
    case Pattern::Tiles:
        if (x % 32 == 0 || y % 32 == 0)
            return 0;
        return ((x / 32 + y / 32) % 2) ? 2 : 1 + Noise(x, y) % 3;
    case Pattern::Planks:
        if (x % 16 == 0)
            return 0;
        return 1 + (x / 16 + Noise(x / 16, y / 4)) % 3;
    case Pattern::Speckle:
        return Noise(x, y) % SHADES;
    case Pattern::Plain:
        return 1 + (x + y) % 2;
    }
    return 0;
}

WalTexture MakeExampleTexture(int t) {
    const ExampleTexture& e = kTextures[t];
    WalTexture wal;
    wal.name = e.name;
    wal.width = wal.height = TEXTURE_SIZE;
    wal.flags = e.flags;
    wal.contents = e.contents;
    wal.value = e.value;
    for (int y = 0; y < TEXTURE_SIZE; y++)
        for (int x = 0; x < TEXTURE_SIZE; x++)
            wal.pixels.push_back((uint8_t)(FIRST_COLOUR_ENTRY + t * SHADES + ShadeAt(e.pattern, x, y)));
    return wal;
}

std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("usage: makegame root [mapfile ...]\n"
                    "  Writes the example's game directory root/vorlak2/base/: textures/*.wal,\n"
                    "  pak0.pak, pics/colormap.pcx, and copies each map file into maps/.\n");
        return 1;
    }
    std::string root = argv[1];
    if (root.back() != '/')
        root += '/';
    std::string game = MakeGameDirectory(root, "base");

    FileBytes palette = ExamplePalette();
    WriteColormap(game, palette);

    PakFileList pak;
    for (int t = 0; t < NUM_TEXTURES; t++) {
        WalTexture wal = MakeExampleTexture(t);
        if (kTextures[t].in_pak)
            pak.emplace_back("textures/" + wal.name + ".wal", MakeWal(wal));
        else
            WriteWal(game, wal);
        std::printf("%-18s %-7s flags %#x contents %#x value %d\n", kTextures[t].name,
                    kTextures[t].in_pak ? "pak0" : "loose", kTextures[t].flags, kTextures[t].contents,
                    kTextures[t].value);
    }
    WritePak(game, 0, pak);

    for (int i = 2; i < argc; i++) {
        FileBytes map = ReadFileBytes(argv[i]);
        if (map.empty()) {
            std::printf("makegame: cannot read map file %s\n", argv[i]);
            return 1;
        }
        WriteFileBytes(game + "maps/" + BaseName(argv[i]), map);
    }
    std::printf("game directory %s: %d textures (%d in pak0.pak), pics/colormap.pcx, %d maps\n", game.c_str(),
                NUM_TEXTURES, (int)pak.size(), argc - 2);
    return 0;
}
