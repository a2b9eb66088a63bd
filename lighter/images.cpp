// lighter/images.cpp
#include "lighter/images.h"

#include <cstdlib>
#include <cstring>

#include "common/core.h"
#include "common/pak.h"

// Turns PCX pictures and packed IFF pictures into malloc buffers of one byte per pixel, plus
// 768-byte palettes. ReadImageFile picks a reader by extension; the reader loads the file, hands
// the bytes to the matching decoder and then releases the file image. The decoders empty the
// caller's out arguments first and end through FatalError on data they refuse. The IFF decoder
// walks a list of chunks, in which the size has to arrive before the pixels. That size stays in
// lbm_header, which the next IFF read clears, so a caller must fetch it before then.
LbmHeader lbm_header;

namespace {

constexpr int PCX_HEADER_BYTES = 128;
constexpr int PCX_MAX_WIDTH = 640;
constexpr int PCX_MAX_HEIGHT = 480;

constexpr int IFF_CHUNK_HEADER = 8;  // identifier and big-endian length
constexpr int BMHD_BYTES = 20;

// The picture being decoded, for the messages of the row decoder.
const char* decoding_name = "picture";

// A file image from the pak search (new[]) or the plain file (malloc); the two
// are released differently.
struct FileImage {
    // Owned by the holder of this record until ReleaseImageFile; plain decides between free and
    // delete[], so it must stay as it was at loading.
    char* data;
    int length;
    bool plain;
};

// length -1 when the pak search finds nothing.
FileImage LoadImageFile(const char* path, bool plain_file) {
    FileImage image{nullptr, -1, plain_file};
    if (plain_file) {
        image.length = LoadWholeFile(path, &image.data);
    } else {
        const int length = LoadPakFile(path, &image.data);
        // The returned length counts only when a buffer came back. Otherwise -1 stays, which the
        // readers take as "not found" and return without releasing anything.
        if (image.data)
            image.length = length;
    }
    return image;
}

void ReleaseImageFile(FileImage& image) {
    if (image.plain)
        free(image.data);
    else
        delete[] image.data;
    image.data = nullptr;
}

// Holds a picture buffer while it is being filled and hands it out at the end.
// A picture refused part-way stops the run through FatalError; where a caller
// turns that into an exception (a fuzzer decoding thousands of pictures in one
// process), the holder frees the buffer instead of losing it.
struct HeldBuffer {
    uint8_t* data = nullptr;
    HeldBuffer() = default;
    // Copying is forbidden because two holders of one pointer would both free it.
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() { free(data); }
    // Frees the old buffer before taking the new one; passing nullptr just empties the holder.
    void Replace(uint8_t* fresh) {
        free(data);
        data = fresh;
    }
    // Ownership moves to the caller. Clearing data keeps the destructor from freeing the buffer
    // that was just handed out.
    uint8_t* Release() {
        uint8_t* out = data;
        data = nullptr;
        return out;
    }
};

// A count of 0 still allocates one byte, so a null result can only mean that memory ran out. The
// caller frees the buffer.
uint8_t* AllocPixels(long long count) {
    // calloc: rows a picture does not fill (IFF compression other than 0 or 1)
    // stay zero rather than undefined.
    uint8_t* pixels = static_cast<uint8_t*>(calloc(count > 0 ? static_cast<size_t>(count) : 1, 1));
    if (!pixels)
        FatalError("Skin_Cache: couldn't allocate");
    return pixels;
}

uint8_t* AllocPalette() {
    uint8_t* palette = static_cast<uint8_t*>(calloc(PALETTE_BYTES, 1));
    if (!palette)
        FatalError("Skin_Cache: couldn't allocate");
    return palette;
}

// Runs before any loading or checking, so an early return leaves the caller with nullptr and 0
// instead of stale values. Arguments the caller left out are skipped.
void ClearOutputs(uint8_t** pixels, uint8_t** palette, int* width, int* height) {
    if (pixels)
        *pixels = nullptr;
    if (palette)
        *palette = nullptr;
    if (width)
        *width = 0;
    if (height)
        *height = 0;
}

// PCX stores its numbers low byte first: bytes 3F 01 give 0x013F = 319.
int Little16(const uint8_t* p) {
    return p[0] | (p[1] << 8);
}

int Big16(const uint8_t* p) {
    return (p[0] << 8) | p[1];
}

// The casts matter: a first byte of 128 or more, shifted by 24 as a plain int, would not fit the
// sign bit. IFF lengths therefore stay unsigned.
uint32_t Big32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Fills lbm_header from the fixed 20-byte layout after checking that all 20 bytes are there. Width
// and height are read as unsigned, 0 to 65535, while the position and page size are signed, so
// bytes FF FF give -1 there. Byte 11 is skipped.
void ReadBmhd(const char* name, const uint8_t* d, uint32_t length) {
    if (length < BMHD_BYTES)
        FatalError("%s: BMHD chunk of %u bytes is shorter than %i", name, length, BMHD_BYTES);
    lbm_header.width = Big16(d);
    lbm_header.height = Big16(d + 2);
    lbm_header.x = static_cast<int16_t>(Big16(d + 4));
    lbm_header.y = static_cast<int16_t>(Big16(d + 6));
    lbm_header.planes = d[8];
    lbm_header.masking = d[9];
    lbm_header.compression = d[10];
    lbm_header.transparent_color = Big16(d + 12);
    lbm_header.x_aspect = d[14];
    lbm_header.y_aspect = d[15];
    lbm_header.page_width = static_cast<int16_t>(Big16(d + 16));
    lbm_header.page_height = static_cast<int16_t>(Big16(d + 18));
}

// Decodes the rows using the size and compression left in lbm_header by ReadBmhd, hence the check
// for an earlier header. Returns a buffer of width x height bytes that the caller owns.
uint8_t* ReadBody(const char* name, const uint8_t* d, uint32_t length, bool have_header) {
    if (!have_header)
        FatalError("%s: BODY chunk comes before its BMHD chunk", name);
    const int width = lbm_header.width;
    const int height = lbm_header.height;
    // Computed in 64 bits because 65535 x 65535 would overflow an int before the size limit could
    // refuse it.
    const long long count = static_cast<long long>(width) * height;
    if (count > MAX_IMAGE_PIXELS)
        FatalError("%s: IFF picture of %i x %i pixels is larger than %i pixels", name, width,
                   height, MAX_IMAGE_PIXELS);
    HeldBuffer held;
    held.data = AllocPixels(count);
    uint8_t* pixels = held.data;
    const uint8_t* src = d;
    const uint8_t* end = d + length;
    for (int y = 0; y < height; y++) {
        uint8_t* row = pixels + static_cast<long long>(y) * width;
        if (lbm_header.compression == 1) {
            // Every row is unpacked on its own, and src moves on to where the next row's data
            // starts.
            src = UnpackByteRunRow(src, end, row, width);
        } else if (lbm_header.compression == 0) {
            // Only width bytes are required here, not the padded step. With a width of 5 the step
            // is 6, yet a last row of exactly 5 bytes is accepted.
            if (end - src < width)
                FatalError("%s: BODY chunk ends inside row %i", name, y);
            memcpy(row, src, width);
            // Rows are padded to an even length; the pad of the last row may be missing.
            const int step = width + (width & 1);
            src = end - src < step ? end : src + step;
        }
    }
    return held.Release();
}

}  // namespace

// Reads control bytes until the row holds exactly width bytes; a run may not cross into the next
// row. Both the source and the destination are checked before each copy. A width of 0 consumes
// nothing and returns source unchanged.
const uint8_t* UnpackByteRunRow(const uint8_t* source, const uint8_t* end, uint8_t* destination,
                                int width) {
    int produced = 0;
    while (produced < width) {
        if (source >= end)
            FatalError("%s: compressed row runs past the end of its data", decoding_name);
        // The control byte selects one of three cases. The value 128 matches neither branch below:
        // it is consumed, produces nothing, and the loop goes on.
        const int b = *source++;
        if (b > 128) {
            // Repeat run: 129 to 255 stand for 128 down to 2 copies of the next byte. For example,
            // 254 gives 257 - 254 = 3 copies.
            const int count = 257 - b;
            if (source >= end)
                FatalError("%s: compressed row runs past the end of its data", decoding_name);
            // Checked before writing, so a bad row never leaves its buffer.
            if (produced + count > width)
                FatalError("Decompression exceeded width!\n");
            memset(destination + produced, *source++, count);
            produced += count;
        } else if (b < 128) {
            // Literal run: 0 to 127 stand for 1 to 128 bytes copied as they are. For example, 4
            // copies the next 5 bytes.
            const int count = b + 1;
            if (end - source < count)
                FatalError("%s: compressed row runs past the end of its data", decoding_name);
            if (produced + count > width)
                FatalError("Decompression exceeded width!\n");
            memcpy(destination + produced, source, count);
            source += count;
            produced += count;
        }
    }
    return source;
}

// Checks the header, then copies the palette, then expands the rows. The palette and the size are
// delivered even when pixels is nullptr, in which case the pixel data is not looked at.
void DecodePcxImage(const char* name, const uint8_t* data, int length, uint8_t** pixels,
                    uint8_t** palette, int* width, int* height) {
    ClearOutputs(pixels, palette, width, height);
    if (length < PCX_HEADER_BYTES)
        FatalError("Bad pcx file %s", name);
    const int xmax = Little16(data + 8);
    const int ymax = Little16(data + 10);
    // Accepts only the PCX kind with signature 10, version 5, run-length encoding and 8 bits per
    // pixel. The limits also keep w x h at 640 x 480 or below, so the int row offsets cannot
    // overflow.
    if (data[0] != 10 || data[1] != 5 || data[2] != 1 || data[3] != 8 || xmax >= PCX_MAX_WIDTH ||
        ymax >= PCX_MAX_HEIGHT)
        FatalError("Bad pcx file %s", name);
    // The header stores the last column and row, not counts: an xmax of 319 means 320 pixels.
    const int w = xmax + 1;
    const int h = ymax + 1;

    if (palette) {
        // The palette is the file's last 768 bytes and must not overlap the header.
        if (length < PCX_HEADER_BYTES + PALETTE_BYTES)
            FatalError("PCX file %s was malformed", name);
        *palette = AllocPalette();
        memcpy(*palette, data + length - PALETTE_BYTES, PALETTE_BYTES);
    }
    if (width)
        *width = w;
    if (height)
        *height = h;
    if (!pixels)
        return;

    uint8_t* out = AllocPixels(static_cast<long long>(w) * h);
    int pos = PCX_HEADER_BYTES;
    for (int y = 0; y < h; y++) {
        uint8_t* row = out + y * w;
        int x = 0;
        while (x <= xmax) {
            if (pos >= length) {
                // Freed by hand because out is a bare pointer here, which would be lost if
                // FatalError leaves by an exception.
                free(out);
                FatalError("PCX file %s was malformed", name);
            }
            int b = data[pos++];
            int run = 1;
            // With both top bits set, the low six bits are a run length and the next byte is the
            // colour: C5 07 writes five pixels of 7. Any other byte is a single pixel, so colours
            // of C0 and above need a run even for one pixel.
            if ((b & 0xC0) == 0xC0) {
                run = b & 0x3F;
                if (pos >= length) {
                    free(out);
                    FatalError("PCX file %s was malformed", name);
                }
                b = data[pos++];
            }
            // A run past the row's end is clipped: the next row overwrites
            // whatever it would have spilled into, and the last row has
            // nothing after it to spill into.
            const int stop = x + run <= w ? x + run : w;
            for (int i = x; i < stop; i++)
                row[i] = static_cast<uint8_t>(b);
            // Advances by the full run, not the clipped one; x may pass w, which simply ends the
            // row. A run of 0 uses up two bytes and leaves x in place.
            x += run;
        }
    }
    *pixels = out;
}

// Walks the chunks of a FORM, keeping the size, palette and pixels as they turn up and skipping
// unknown chunks. The results reach the out arguments only after the whole walk, so a picture
// refused midway hands out no buffers. A form without a BODY or CMAP leaves that output nullptr.
void DecodeLbmImage(const char* name, const uint8_t* data, int length, uint8_t** pixels,
                    uint8_t** palette, int* width, int* height) {
    ClearOutputs(pixels, palette, width, height);
    lbm_header = {};
    decoding_name = name;
    if (length < 4 || memcmp(data, "FORM", 4) != 0)
        FatalError("No FORM ID at start of file!\n");
    if (length < 12)
        FatalError("%s: IFF file of %i bytes ends inside its FORM header", name, length);
    const char* type = reinterpret_cast<const char*>(data + 8);
    const bool packed = memcmp(type, "PBM ", 4) == 0;
    if (!packed && memcmp(type, "ILBM", 4) != 0)
        FatalError("Unrecognized form type: %c%c%c%c\n", type[0], type[1], type[2], type[3]);

    // The form ends after its length and pad byte, or at the end of the file.
    const uint32_t form_length = Big32(data + 4);
    // The length counts from byte 8, after the identifier and the length itself. A length of 101
    // gives 8 + 101 + 1 = 110. The sum is 64-bit so that a huge length cannot wrap before it is
    // cut to the file size.
    long long form_end = 8 + static_cast<long long>(form_length) + (form_length & 1);
    if (form_end > length)
        form_end = length;

    HeldBuffer body;
    HeldBuffer cmap;
    bool have_header = false;
    // The first chunk follows the 12 bytes of identifier, length and form type.
    long long pos = 12;
    while (pos < form_end) {
        if (form_end - pos < IFF_CHUNK_HEADER)
            FatalError("%s: IFF chunk header runs past the end of the file", name);
        const uint8_t* chunk = data + pos;
        const uint32_t chunk_length = Big32(chunk + 4);
        const long long data_start = pos + IFF_CHUNK_HEADER;
        // Compared against the bytes left rather than by adding to a position; after this check
        // the chunk handlers can rely on chunk_length bytes being present at d.
        if (static_cast<long long>(chunk_length) > form_end - data_start)
            FatalError("%s: IFF chunk %c%c%c%c of %u bytes runs past the end of the file", name,
                       chunk[0], chunk[1], chunk[2], chunk[3], chunk_length);
        const uint8_t* d = data + data_start;
        if (memcmp(chunk, "BMHD", 4) == 0) {
            ReadBmhd(name, d, chunk_length);
            have_header = true;
        } else if (memcmp(chunk, "CMAP", 4) == 0) {
            // A map longer than 256 colours is clipped to the palette's size.
            cmap.Replace(AllocPalette());
            memcpy(cmap.data, d, chunk_length < PALETTE_BYTES ? chunk_length : PALETTE_BYTES);
        } else if (memcmp(chunk, "BODY", 4) == 0) {
            if (!packed)
                FatalError("%s is an interlaced LBM, not packed", name);
            // A second body replaces the first.
            body.Replace(nullptr);
            // Assigned directly because the holder was emptied just above. ReadBody guards its own
            // buffer until it returns.
            body.data = ReadBody(name, d, chunk_length, have_header);
        }
        // Chunks start at even offsets, so an odd length is followed by one pad byte: 5 bytes of
        // data advance by 6. If the last pad is missing, pos ends beyond form_end and the loop
        // stops.
        pos = data_start + chunk_length + (chunk_length & 1);
    }

    if (pixels)
        *pixels = body.Release();
    if (palette)
        *palette = cmap.Release();
    if (width)
        *width = lbm_header.width;
    if (height)
        *height = lbm_header.height;
    // The name belongs to the caller, so the pointer is not kept after the decode.
    decoding_name = "picture";
}

void ReadPcxImage(const char* path, bool plain_file, uint8_t** pixels, uint8_t** palette,
                  int* width, int* height) {
    ClearOutputs(pixels, palette, width, height);
    FileImage image = LoadImageFile(path, plain_file);
    if (image.length < 0)
        return;
    DecodePcxImage(path, reinterpret_cast<const uint8_t*>(image.data), image.length, pixels,
                   palette, width, height);
    ReleaseImageFile(image);
}

void ReadLbmImage(const char* path, bool plain_file, uint8_t** pixels, uint8_t** palette) {
    ClearOutputs(pixels, palette, nullptr, nullptr);
    // Cleared here as well as in the decoder, so that a file that is not found leaves a size of 0
    // rather than that of the previous picture.
    lbm_header = {};
    FileImage image = LoadImageFile(path, plain_file);
    if (image.length < 0)
        return;
    DecodeLbmImage(path, reinterpret_cast<const uint8_t*>(image.data), image.length, pixels,
                   palette, nullptr, nullptr);
    ReleaseImageFile(image);
}

void ReadImageFile(const char* path, bool plain_file, uint8_t** pixels, uint8_t** palette,
                   int* width, int* height) {
    char extension[128];
    ExtensionOf(path, extension, sizeof(extension));
    if (CompareNoCase(extension, "lbm") == 0) {
        ReadLbmImage(path, plain_file, pixels, palette);
        // ReadLbmImage has no size arguments, so the size is taken from lbm_header, which is zero
        // when the file was not found.
        if (width)
            *width = lbm_header.width;
        if (height)
            *height = lbm_header.height;
    } else if (CompareNoCase(extension, "pcx") == 0) {
        ReadPcxImage(path, plain_file, pixels, palette, width, height);
    } else {
        FatalError("%s doesn't have a known image extension", path);
    }
}
