// lighter/images.h
#pragma once
// The two picture readers the lighter needs: PCX (the palette picture) and the
// packed IFF form "PBM ". Every reader has an entry taking a memory buffer, so
// hostile files can be fed to it directly; all of them stop through FatalError
// rather than read or write outside their buffers.
#include <cstdint>

// Header of an IFF picture ("BMHD"), held while a picture is read.
struct LbmHeader {
    int width, height;
    int x, y;
    int planes;
    int masking;
    int compression;  // 0 none, 1 ByteRun1; other values leave the rows unset (zero)
    int transparent_color;
    int x_aspect, y_aspect;
    int page_width, page_height;
};

extern LbmHeader lbm_header;

constexpr int PALETTE_BYTES = 768;  // 256 entries of red, green, blue

// Pictures larger than this are refused before any pixel buffer is made; the
// lighter's pictures are textures and one palette, far smaller.
constexpr int MAX_IMAGE_PIXELS = 4096 * 4096;

// Out arguments may be nullptr. Buffers come from malloc; the caller frees them.
// The file comes from the pak search (LoadPakFile), or straight from the path
// when plain_file is set. A file the pak search does not find leaves every out
// argument empty (nullptr, 0); the extension ("pcx" or "lbm") picks the reader.
void ReadImageFile(const char* path, bool plain_file, uint8_t** pixels, uint8_t** palette,
                   int* width, int* height);
void ReadPcxImage(const char* path, bool plain_file, uint8_t** pixels, uint8_t** palette,
                  int* width, int* height);
// The picture's size is left in lbm_header.
void ReadLbmImage(const char* path, bool plain_file, uint8_t** pixels, uint8_t** palette);

// The same readers on a file image in memory; name is used in messages.
void DecodePcxImage(const char* name, const uint8_t* data, int length, uint8_t** pixels,
                    uint8_t** palette, int* width, int* height);
void DecodeLbmImage(const char* name, const uint8_t* data, int length, uint8_t** pixels,
                    uint8_t** palette, int* width, int* height);

// Expands one ByteRun1 row of width bytes from source (which must not pass end)
// into destination and returns the position after the row's data.
const uint8_t* UnpackByteRunRow(const uint8_t* source, const uint8_t* end, uint8_t* destination,
                                int width);
