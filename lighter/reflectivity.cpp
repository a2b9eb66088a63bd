// lighter/reflectivity.cpp
#include "lighter/reflectivity.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/core.h"
#include "common/pak.h"
#include "lighter/images.h"

Vector TextureReflectivity[MAX_MAP_TEXINFO];

namespace {

constexpr int TEXTURE_NAME_BYTES = 32;

// The .wal fields read here: width, height and the full-size pixel block.
constexpr int WAL_WIDTH_OFFSET = 32;
constexpr int WAL_HEIGHT_OFFSET = 36;
constexpr int WAL_PIXELS_OFFSET = 40;
constexpr int WAL_HEADER_BYTES = 44;

// Palette index drawn as transparent; it adds no colour but still counts.
constexpr int TRANSPARENT_INDEX = 255;

// What a texture that cannot be read reflects.
constexpr float MISSING_TEXTURE_GREY = 0.5f;

int32_t ReadLittle32(const uint8_t* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return LongFromLittle(v);
}

bool HasSurfaceColor(int texinfo) {
    if (texinfo >= num_level_surface_colors)
        return false;
    const Vector& c = level_surface_colors[texinfo];
    return c.x > 0 || c.y > 0 || c.z > 0;
}

// The first earlier texinfo with the same texture name, or -1.
int SharedTexinfo(int texinfo) {
    const char* name = level_texinfo[texinfo].texture;
    for (int j = 0; j < texinfo; j++) {
        if (strncmp(level_texinfo[j].texture, name, TEXTURE_NAME_BYTES) == 0)
            return j;
    }
    return -1;
}

Vector Grey(float v) {
    return Vector{v, v, v};
}

// The reflectivity of one texinfo from its texture file. The file is read even
// when a surface colour stands in for its pixels, so a missing texture is
// reported the same way in both formats.
Vector TexinfoReflectivity(int texinfo, const uint8_t* palette) {
    char name[TEXTURE_NAME_BYTES + 1];
    memcpy(name, level_texinfo[texinfo].texture, TEXTURE_NAME_BYTES);
    name[TEXTURE_NAME_BYTES] = 0;
    char path[1024];
    FormatBounded(path, sizeof(path), "textures/%s.wal", name);

    char* file = nullptr;
    const int length = LoadPakFile(path, &file);
    if (!file) {
        printf("Couldn't load %s\n", path);
        return Grey(MISSING_TEXTURE_GREY);
    }
    const uint8_t* data = reinterpret_cast<const uint8_t*>(file);
    if (length < WAL_HEADER_BYTES) {
        delete[] file;
        FatalError("%s: file of %i bytes is too short for a texture header", path, length);
    }
    const int width = ReadLittle32(data + WAL_WIDTH_OFFSET);
    const int height = ReadLittle32(data + WAL_HEIGHT_OFFSET);
    const int offset = ReadLittle32(data + WAL_PIXELS_OFFSET);
    if (width < 0 || height < 0) {
        delete[] file;
        FatalError("%s: texture size %i x %i is negative", path, width, height);
    }
    const long long n = static_cast<long long>(width) * height;
    // No pixels, no average: such a texture reflects like a missing one.
    if (n == 0) {
        delete[] file;
        printf("WARNING: %s has no pixels (%i x %i), reflectivity %.1f\n", path, width, height,
               MISSING_TEXTURE_GREY);
        return Grey(MISSING_TEXTURE_GREY);
    }

    double average[3];
    if (HasSurfaceColor(texinfo)) {
        // Each pixel adds the colour to an integer sum, truncating toward zero,
        // so the sum is n times the truncated colour and its average the
        // truncated colour itself; computed directly, it cannot lose precision
        // in large textures.
        const Vector& c = level_surface_colors[texinfo];
        for (int k = 0; k < 3; k++)
            average[k] = std::trunc(static_cast<double>(c[k]));
    } else {
        if (offset < 0 || n > length - static_cast<long long>(offset)) {
            delete[] file;
            FatalError("%s: pixel block of %lld bytes at offset %i lies outside the file of %i "
                       "bytes",
                       path, n, offset, length);
        }
        long long sums[3] = {0, 0, 0};
        const uint8_t* pixels = data + offset;
        for (long long i = 0; i < n; i++) {
            const int index = pixels[i];
            if (index == TRANSPARENT_INDEX)
                continue;
            for (int k = 0; k < 3; k++)
                sums[k] += palette[index * 3 + k];
        }
        for (int k = 0; k < 3; k++)
            average[k] = static_cast<double>(sums[k] / n);
    }
    delete[] file;
    return ReflectivityFromAverage(average);
}

}  // namespace

Vector ReflectivityFromAverage(const double average[3]) {
    Vector value;
    for (int k = 0; k < 3; k++) {
        value[k] = static_cast<float>(average[k]) * (1.0f / 255.0f);
        // Nothing reflects no light at all in one colour.
        if (value[k] == 0)
            value[k] = 0.1f;
    }
    float m = value.x;
    if (value.y > m)
        m = value.y;
    if (value.z > m)
        m = value.z;
    for (int k = 0; k < 3; k++)
        value[k] = value[k] / m;
    if (m < 0.5f) {
        for (int k = 0; k < 3; k++)
            value[k] = value[k] * (2 * m);
    }
    return value;
}

void ComputeTextureReflectivity() {
    ReadPakDirectories();

    uint8_t* palette = nullptr;
    ReadImageFile(PALETTE_PICTURE, false, nullptr, &palette, nullptr, nullptr);
    if (!palette)
        FatalError("Couldn't load %s\n", PALETTE_PICTURE);
    // Freed however the pass ends: a caller that turns fatal errors into
    // exceptions (a fuzzer) must not lose it with every refused texture.
    std::unique_ptr<uint8_t, void (*)(void*)> held_palette(palette, free);

    for (int i = 0; i < num_level_texinfo; i++) {
        if (!HasSurfaceColor(i)) {
            const int j = SharedTexinfo(i);
            if (j >= 0) {
                TextureReflectivity[i] = TextureReflectivity[j];
                continue;
            }
        }
        TextureReflectivity[i] = TexinfoReflectivity(i, palette);
    }

    ReleasePakDirectories();
}
