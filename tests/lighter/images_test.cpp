// The PCX and IFF readers, from memory and through the game file search, on
// pictures made by the test writers or patched by hand.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/core.h"
#include "common/pak.h"
#include "lighter/images.h"
#include "tests/support/gamefiles.h"
#include "tests/support/tempdir.h"

namespace {

// 37 shares no factor with 256, so any 256 bytes in a row are all different: 0, 37, 74 and so on,
// with byte 7 wrapping from 259 to 3. A lost, doubled or shifted pixel therefore changes the
// comparison.
FileBytes Pattern(int count) {
    FileBytes p;
    for (int i = 0; i < count; i++)
        p.push_back(static_cast<uint8_t>((i * 37) % 256));
    return p;
}

// The two flags record whether the decoder handed out a buffer at all, which an empty vector alone
// could not tell from a buffer without content.
struct Decoded {
    FileBytes pixels;
    FileBytes palette;
    int width = -1, height = -1;
    bool have_pixels = false, have_palette = false;
};

// Takes over the decoder's malloc buffers: copies them into vectors, then frees them, so callers
// must not touch the pointers afterwards. Either pointer may be null, since free accepts null. The
// size must be the one returned with the pixels, because width * height bytes are read.
Decoded Take(uint8_t* pixels, uint8_t* palette, int width, int height) {
    Decoded d;
    d.width = width;
    d.height = height;
    d.have_pixels = pixels != nullptr;
    d.have_palette = palette != nullptr;
    if (pixels)
        d.pixels.assign(pixels, pixels + width * height);
    if (palette)
        d.palette.assign(palette, palette + PALETTE_BYTES);
    free(pixels);
    free(palette);
    return d;
}

// The name given here turns up in the fatal messages that the death tests match. If decoding
// fails, control does not come back to reach Take.
Decoded DecodePcx(const FileBytes& file) {
    uint8_t* pixels = nullptr;
    uint8_t* palette = nullptr;
    int w = 0, h = 0;
    DecodePcxImage("test.pcx", file.data(), static_cast<int>(file.size()), &pixels, &palette, &w, &h);
    return Take(pixels, palette, w, h);
}

Decoded DecodeLbm(const FileBytes& file) {
    uint8_t* pixels = nullptr;
    uint8_t* palette = nullptr;
    int w = 0, h = 0;
    DecodeLbmImage("test.lbm", file.data(), static_cast<int>(file.size()), &pixels, &palette, &w, &h);
    return Take(pixels, palette, w, h);
}

// A PCX header of the given size followed by raw run-length data and a palette.
FileBytes RawPcx(int width, int height, const FileBytes& data) {
    // The header comes from a complete picture of zeros made by the normal writer, so it is valid
    // for this size. Only its first 128 bytes are used; the caller's data replaces the encoded
    // pixels and may be wrong on purpose.
    const FileBytes header = MakePcx(width, height, FileBytes(width * height, 0), MakePalette());
    const FileBytes palette = MakePalette();
    FileBytes out(128 + data.size() + 1 + palette.size());
    size_t at = 0;
    for (size_t i = 0; i < 128; i++)
        out[at++] = header[i];
    for (uint8_t b : data)
        out[at++] = b;
    // A 256-colour PCX palette is introduced by this marker byte, placed directly before the
    // palette at the end of the file.
    out[at++] = 0x0C;
    for (uint8_t b : palette)
        out[at++] = b;
    return out;
}

// IFF numbers are stored high byte first, unlike those of PCX: 200 becomes 0, 0, 0, 200.
void PutBig32(FileBytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// The id must have at least four characters, as exactly four are copied without a length check.
void PutChunk(FileBytes& out, const char* id, const FileBytes& data) {
    out.insert(out.end(), id, id + 4);
    PutBig32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    // IFF chunks start at even offsets. The pad byte is not counted in the length: three data
    // bytes store length 3 but take up four.
    if (data.size() & 1)
        out.push_back(0);
}

// Sizes are 16-bit, high byte first, so a width of 300 is stored as 1, 44 and 65535 is the largest
// that fits. Byte 8 is the number of bit planes and byte 10 the compression; the rest stays zero.
FileBytes Bmhd(int width, int height, int compression) {
    FileBytes b(20, 0);
    b[0] = static_cast<uint8_t>(width >> 8);
    b[1] = static_cast<uint8_t>(width);
    b[2] = static_cast<uint8_t>(height >> 8);
    b[3] = static_cast<uint8_t>(height);
    b[8] = 8;
    b[10] = static_cast<uint8_t>(compression);
    return b;
}

// A FORM of the given type around the chunks, with its correct length.
FileBytes Form(const char* type, const FileBytes& chunks) {
    FileBytes out = {'F', 'O', 'R', 'M'};
    // The length counts the four type bytes and the chunks, but not the eight bytes of the FORM id
    // and the length itself.
    PutBig32(out, static_cast<uint32_t>(4 + chunks.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), chunks.begin(), chunks.end());
    return out;
}

class ImagesTest : public ::testing::Test {
protected:
    // Must stay declared before dir, which is initialised from it. Each test gets its own fixture
    // object and so its own directory.
    ScopedTempDir temp{"hewmap_images"};
    std::string dir = temp.dir;
};

using ImagesDeathTest = ImagesTest;

}  // namespace

TEST_F(ImagesTest, PcxRoundTripsPixelsPaletteAndSize) {
    const FileBytes pixels = Pattern(13 * 7);
    const FileBytes palette = MakePalette();
    const Decoded d = DecodePcx(MakePcx(13, 7, pixels, palette));
    EXPECT_EQ(d.width, 13);
    EXPECT_EQ(d.height, 7);
    EXPECT_EQ(d.pixels, pixels);
    EXPECT_EQ(d.palette, palette);
}

// The accepted end of the size limit; BadPcxHeadersAreRefused checks that 641 columns or 481 rows
// are refused.
TEST_F(ImagesTest, PcxOfTheLargestSizeIsAccepted) {
    const FileBytes pixels = Pattern(640 * 480);
    const Decoded d = DecodePcx(MakePcx(640, 480, pixels, MakePalette()));
    EXPECT_EQ(d.width, 640);
    EXPECT_EQ(d.height, 480);
    EXPECT_EQ(d.pixels, pixels);
}

// Null outputs are left out, so the palette is the only buffer to free here.
TEST_F(ImagesTest, PcxAsksOnlyForWhatIsWanted) {
    const FileBytes file = MakePcx(4, 4, Pattern(16), MakePalette());
    uint8_t* palette = nullptr;
    DecodePcxImage("p.pcx", file.data(), static_cast<int>(file.size()), nullptr, &palette, nullptr,
                   nullptr);
    ASSERT_NE(palette, nullptr);
    EXPECT_EQ(palette[3 * 200], 200);
    free(palette);
}

TEST_F(ImagesTest, PcxRunPastTheRowIsClippedToTheRow) {
    // 2 x 2: row 0 is a run of 3 sevens (one too many), row 1 a run of 5 nines
    // (three past the end of the picture).
    const Decoded d = DecodePcx(RawPcx(2, 2, {0xC3, 7, 0xC5, 9}));
    // The top two bits of a code mark a run and the low six hold its length: 0xC3 is 3 and 0xC5 is
    // 5. Each row keeps two pixels of its run.
    EXPECT_EQ(d.pixels, (FileBytes{7, 7, 9, 9}));
    // The spilled pixels never reach the next row: each row reads its own data.
    const Decoded e = DecodePcx(RawPcx(3, 2, {0xC4, 1, 2, 0xC3, 5}));
    // Row 0 keeps three of four ones. Row 1 then starts at the plain byte 2, which is below 0xC0
    // and so a pixel itself, and keeps two of three fives.
    EXPECT_EQ(e.pixels, (FileBytes{1, 1, 1, 2, 5, 5}));
}

TEST_F(ImagesTest, ReadImageFileFindsPicturesLooseAndInPaks) {
    const std::string game = MakeSubdirectory(dir, "game");
    // The second root is a directory this test never creates, so the pictures can come only from
    // the first.
    SetGameRoots(game, dir + "nomod/");
    const FileBytes pixels = Pattern(8 * 8);
    const FileBytes loose = MakePcx(8, 8, pixels, MakePalette());
    WriteFileBytes(game + "pics/loose.pcx", loose);
    FileBytes other_palette = MakePalette();
    // The loose and the packed PCX have equal pixels, so this byte is what shows which of them was
    // read.
    other_palette[0] = 77;
    WritePak(game, 0, {{"pics/packed.PCX", MakePcx(8, 8, pixels, other_palette)},
                       {"pics/packed.lbm", MakeLbm(5, 3, Pattern(15), MakePalette(), 1)}});
    // Has to follow WritePak, or the lookups below would not know the pak's entries.
    ReadPakDirectories();

    uint8_t* px = nullptr;
    uint8_t* pal = nullptr;
    int w = 0, h = 0;
    ReadImageFile("pics/loose.pcx", false, &px, &pal, &w, &h);
    Decoded a = Take(px, pal, w, h);
    EXPECT_EQ(a.pixels, pixels);
    EXPECT_EQ(a.palette[0], 0);

    // The pak entry is spelled packed.PCX, so this lookup also shows that case is ignored. Both
    // pointers still hold the addresses Take freed, and the reader has to overwrite them.
    ReadImageFile("pics/packed.pcx", false, &px, &pal, &w, &h);
    Decoded b = Take(px, pal, w, h);
    EXPECT_EQ(b.pixels, pixels);
    EXPECT_EQ(b.palette[0], 77);

    ReadImageFile("pics/packed.lbm", false, &px, &pal, &w, &h);
    Decoded c = Take(px, pal, w, h);
    EXPECT_EQ(c.width, 5);
    EXPECT_EQ(c.height, 3);
    EXPECT_EQ(c.pixels, Pattern(15));

    // Not found anywhere: every output empty.
    px = pal = reinterpret_cast<uint8_t*>(1);
    // Junk in every output shows that the reader clears them itself. Take is not used for this
    // case, since it would free the pointer value 1 if it were left in place.
    w = h = 9;
    ReadImageFile("pics/missing.pcx", false, &px, &pal, &w, &h);
    EXPECT_EQ(px, nullptr);
    EXPECT_EQ(pal, nullptr);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    ReleasePakDirectories();

    // The plain-file flag reads the path itself.
    const std::string plain = game + "pics/loose.pcx";
    // Works after the pak directories are released, as no search is involved.
    ReadImageFile(plain.c_str(), true, &px, nullptr, &w, &h);
    Decoded d = Take(px, nullptr, w, h);
    EXPECT_EQ(d.pixels, pixels);
}

TEST_F(ImagesTest, LbmPackedPicturesInBothCompressions) {
    const FileBytes palette = MakePalette();
    for (int compression : {0, 1}) {
        // 300 is more than the 128 bytes one ByteRun code can cover, so a packed row of that width
        // needs several codes.
        for (int width : {7, 8, 300}) {
            // The trace number holds both values: 1007 means compression 1 and width 7.
            SCOPED_TRACE(compression * 1000 + width);
            const FileBytes pixels = Pattern(width * 5);
            const Decoded d = DecodeLbm(MakeLbm(width, 5, pixels, palette, compression));
            EXPECT_EQ(d.width, width);
            EXPECT_EQ(d.height, 5);
            // lbm_header is shared by all decodes, so it has to be checked before the next picture
            // is read.
            EXPECT_EQ(lbm_header.compression, compression);
            EXPECT_EQ(d.pixels, pixels);
            EXPECT_EQ(d.palette, palette);
        }
    }
}

TEST_F(ImagesTest, LbmWithoutColourMapHandsOutNoPalette) {
    const Decoded d = DecodeLbm(MakeLbm(4, 2, Pattern(8), FileBytes(), 0));
    EXPECT_TRUE(d.have_pixels);
    EXPECT_FALSE(d.have_palette);
}

TEST_F(ImagesTest, LbmColourMapLongerThanThePaletteIsClipped) {
    FileBytes cmap = MakePalette();
    // 900 bytes are 132 more than the 768 of a full palette. The filler 0xEE would show if any of
    // it replaced palette bytes.
    cmap.resize(900, 0xEE);
    FileBytes chunks;
    PutChunk(chunks, "BMHD", Bmhd(2, 1, 0));
    PutChunk(chunks, "CMAP", cmap);
    PutChunk(chunks, "BODY", {3, 4});
    const Decoded d = DecodeLbm(Form("PBM ", chunks));
    EXPECT_EQ(d.palette, MakePalette());
    EXPECT_EQ(d.pixels, (FileBytes{3, 4}));
}

TEST_F(ImagesTest, LbmShortColourMapIsZeroFilled) {
    FileBytes chunks;
    PutChunk(chunks, "BMHD", Bmhd(1, 1, 0));
    // One colour fills bytes 0 to 2, and the other 765 must read zero. The odd length also adds a
    // pad byte that the reader has to step over to reach BODY.
    PutChunk(chunks, "CMAP", {10, 20, 30});
    PutChunk(chunks, "BODY", {0});
    const Decoded d = DecodeLbm(Form("PBM ", chunks));
    EXPECT_EQ(d.palette[0], 10);
    EXPECT_EQ(d.palette[2], 30);
    EXPECT_EQ(d.palette[3], 0);
    EXPECT_EQ(d.palette[767], 0);
}

TEST_F(ImagesTest, LbmRowsOfAnUnknownCompressionStayZero) {
    FileBytes chunks;
    PutChunk(chunks, "BMHD", Bmhd(3, 2, 2));
    // Six bytes would exactly fill the 3 x 2 picture if copied plainly, so zeros show that they
    // were not.
    PutChunk(chunks, "BODY", {9, 9, 9, 9, 9, 9});
    const Decoded d = DecodeLbm(Form("PBM ", chunks));
    EXPECT_EQ(d.pixels, FileBytes(6, 0));
}

TEST_F(ImagesTest, LbmIgnoresOtherChunksAndIlbmWithoutBody) {
    FileBytes chunks;
    PutChunk(chunks, "BMHD", Bmhd(4, 4, 0));
    PutChunk(chunks, "CMAP", MakePalette());
    PutChunk(chunks, "ANNO", {'h', 'i', '!'});
    // An ILBM is refused once it has a BODY, as the interlaced case below shows. Without one, the
    // size and palette are still handed out and the pixels stay null.
    const Decoded d = DecodeLbm(Form("ILBM", chunks));
    EXPECT_FALSE(d.have_pixels);
    EXPECT_TRUE(d.have_palette);
    EXPECT_EQ(d.width, 4);
}

TEST_F(ImagesTest, ByteRunRowsRepeatCopyAndSkip) {
    // 128 does nothing; 254 repeats the next byte 3 times; 1 copies 2 bytes.
    const uint8_t row[] = {128, 254, 6, 1, 8, 9, 0xAA};
    uint8_t out[5] = {};
    const uint8_t* next = UnpackByteRunRow(row, row + sizeof(row), out, 5);
    // The codes use 1 + 2 + 3 = 6 bytes and fill all 5 pixels. Unpacking stops there, leaving 0xAA
    // unread, and the returned pointer is where the next row would start.
    EXPECT_EQ(next, row + 6);
    EXPECT_EQ(FileBytes(out, out + 5), (FileBytes{6, 6, 6, 8, 9}));
}

TEST_F(ImagesDeathTest, BadPcxHeadersAreRefused) {
    struct HeaderCase {
        const char* name;
        size_t offset;
        uint8_t value;
    };
    const HeaderCase cases[] = {
        {"manufacturer", 0, 11}, {"version", 1, 3},       {"encoding", 2, 0},
        {"bits", 3, 4},          {"width 641", 8, 0x80},  {"height 481", 10, 0xE0},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        FileBytes file = MakePcx(4, 4, Pattern(16), MakePalette());
        // PCX stores the last column, low byte first, and the width is one more than that: 0x0280
        // is 640, giving 641. Both bytes have to be set, which the single table value cannot do.
        if (c.offset == 8) {  // xmax 640
            file[8] = 0x80;
            file[9] = 0x02;
        } else if (c.offset == 10) {  // ymax 480
            file[10] = 0xE0;
            file[11] = 0x01;
        } else {
            file[c.offset] = c.value;
        }
        // The statement runs in a child process, so its exit does not end the test run. googletest
        // matches only stderr, hence the dup2 that sends stdout there too.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                DecodePcx(file);
            },
            testing::ExitedWithCode(1), "Bad pcx file test.pcx");
    }
    // 100 bytes are fewer than the 128 of a PCX header.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            DecodePcx(FileBytes(100, 0));
        },
        testing::ExitedWithCode(1), "Bad pcx file test.pcx");
}

TEST_F(ImagesDeathTest, TruncatedPcxIsMalformed) {
    // Pixel data that ends early.
    const FileBytes file = MakePcx(64, 64, Pattern(64 * 64), MakePalette());
    // Leaves 72 bytes after the header. A two-byte run makes at most 63 pixels, so they yield no
    // more than 36 x 63 = 2268 of the 4096 needed.
    const FileBytes cut(file.begin(), file.begin() + 200);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            uint8_t* px = nullptr;
            DecodePcxImage("cut.pcx", cut.data(), static_cast<int>(cut.size()), &px, nullptr,
                           nullptr, nullptr);
        },
        testing::ExitedWithCode(1), "PCX file cut.pcx was malformed");
    // A palette asked of a file too short to hold one.
    const FileBytes small(file.begin(), file.begin() + 600);
    // No pixels are asked for, so the refusal comes from the palette: 600 bytes cannot hold its
    // 768.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            uint8_t* pal = nullptr;
            DecodePcxImage("small.pcx", small.data(), static_cast<int>(small.size()), nullptr,
                           &pal, nullptr, nullptr);
        },
        testing::ExitedWithCode(1), "PCX file small.pcx was malformed");
}

// The test makes no such picture, so the name alone leads to this message.
TEST_F(ImagesDeathTest, UnknownExtensionIsRefused) {
    EXPECT_EXIT(
        {
            dup2(2, 1);
            ReadImageFile("pics/colormap.tga", false, nullptr, nullptr, nullptr, nullptr);
        },
        testing::ExitedWithCode(1), "pics/colormap.tga doesn't have a known image extension");
}

TEST_F(ImagesDeathTest, MalformedLbmFilesAreRefused) {
    struct LbmCase {
        const char* name;
        FileBytes file;
        const char* message;
    };
    // A valid 4 x 4 header chunk of 28 bytes, copied as the start of several cases so that each
    // breaks in one place only.
    FileBytes bmhd_only;
    PutChunk(bmhd_only, "BMHD", Bmhd(4, 4, 0));

    FileBytes interlaced = bmhd_only;
    PutChunk(interlaced, "BODY", FileBytes(16, 1));

    FileBytes body_first;
    PutChunk(body_first, "BODY", FileBytes(16, 1));

    FileBytes wide_run = bmhd_only;  // 4 wide, a run of 5
    wide_run[18] = 1;                // compression 1: offset 10 of the chunk data
    // A code above 128 repeats the next byte 257 minus the code times, so 252 asks for five
    // sevens.
    PutChunk(wide_run, "BODY", {252, 7});

    FileBytes short_body = bmhd_only;
    // Ten of the 16 bytes: rows 0 and 1 take eight, and row 2 finds only two of its four.
    PutChunk(short_body, "BODY", FileBytes(10, 1));

    FileBytes short_packed = bmhd_only;
    short_packed[18] = 1;
    // Code 3 copies four bytes and completes row 0. Code 255 then asks for a repeat, but the data
    // ends before the byte to repeat.
    PutChunk(short_packed, "BODY", {3, 1, 2, 3, 4, 255});

    FileBytes long_chunk;
    PutChunk(long_chunk, "BMHD", Bmhd(4, 4, 0));
    FileBytes long_form = Form("PBM ", long_chunk);
    // The FORM header takes 12 bytes, and the lowest length byte of the first chunk is 7 further
    // on. The FORM's own length stays correct, so only the chunk is at fault.
    long_form[12 + 7] = 200;  // the BMHD claims 200 bytes

    FileBytes short_bmhd;
    PutChunk(short_bmhd, "BMHD", FileBytes(10, 0));

    FileBytes huge;
    // 65535 x 65535 is 4294836225, more than a signed 32-bit int can hold.
    PutChunk(huge, "BMHD", Bmhd(65535, 65535, 0));
    PutChunk(huge, "BODY", {0});

    const LbmCase cases[] = {
        {"no FORM", {'F', 'O', 'R', 'X', 0, 0, 0, 4, 'P', 'B', 'M', ' '},
         "No FORM ID at start of file!"},
        {"empty", {}, "No FORM ID at start of file!"},
        {"unknown type", Form("ABCD", bmhd_only), "Unrecognized form type: ABCD"},
        {"interlaced", Form("ILBM", interlaced), "test.lbm is an interlaced LBM, not packed"},
        {"body before header", Form("PBM ", body_first), "BODY chunk comes before its BMHD"},
        {"run wider than the row", Form("PBM ", wide_run), "Decompression exceeded width!"},
        {"plain body too short", Form("PBM ", short_body), "BODY chunk ends inside row 2"},
        {"packed body too short", Form("PBM ", short_packed),
         "test.lbm: compressed row runs past the end of its data"},
        {"chunk past the end", long_form, "IFF chunk BMHD of 200 bytes runs past the end"},
        {"short header chunk", Form("PBM ", short_bmhd), "BMHD chunk of 10 bytes is shorter"},
        {"huge picture", Form("PBM ", huge), "IFF picture of 65535 x 65535 pixels is larger"},
    };
    // Each message is searched for as a regular expression, so it may be just a part of the full
    // text.
    for (const LbmCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                dup2(2, 1);
                DecodeLbm(c.file);
            },
            testing::ExitedWithCode(1), c.message);
    }
}

namespace {

// A fatal error that a caller turns into an exception, the way the fuzzers
// decode thousands of pictures in one process.
struct RefusedPicture : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Installed as fatal_error_hook, it leaves by throwing, so the process lives on. The exception
// keeps its own copy of the message.
void ThrowRefusal(const char* message) {
    throw RefusedPicture(message);
}

// glibc counts large blocks, which it maps separately, in hblkhd rather than uordblks. Without
// that term, a 16 MB pixel buffer would not show.
size_t HeapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

}  // namespace

// Found by fuzzing: a refused picture lost its pixel buffer (16 MB for a
// large header) and colour map, so a fuzzer ran out of memory. (Under the
// address sanitizer the heap is its own and this reads 0 either way.)
TEST_F(ImagesTest, RefusedPictureLeavesNoBufferBehind) {
    // The three pictures fail at different stages: in plain rows, in a packed row with a colour
    // map already read, and at a BODY without a BMHD after a colour map.
    FileBytes truncated_plain, truncated_packed, bad_header_after_map;
    PutChunk(truncated_plain, "BMHD", Bmhd(4096, 4096, 0));
    PutChunk(truncated_plain, "BODY", FileBytes(10, 1));
    PutChunk(truncated_packed, "BMHD", Bmhd(4096, 4096, 1));
    PutChunk(truncated_packed, "CMAP", MakePalette());
    // 0x7f asks for 128 plain bytes where only one follows.
    PutChunk(truncated_packed, "BODY", {0x7f, 1});
    PutChunk(bad_header_after_map, "CMAP", MakePalette());
    PutChunk(bad_header_after_map, "BODY", FileBytes(4, 0));
    const FileBytes files[] = {Form("PBM ", truncated_plain), Form("PBM ", truncated_packed),
                               Form("PBM ", bad_header_after_map)};

    fatal_error_hook = ThrowRefusal;
    // Measured after the files are built, so their own memory is part of both readings.
    const size_t before = HeapInUse();
    // Two of the files ask for 16 MB each, so losing those buffers over four rounds would add 128
    // MB, far above the 1 MB allowed below.
    for (int round = 0; round < 4; round++) {
        for (const FileBytes& file : files)
            EXPECT_THROW(DecodeLbm(file), RefusedPicture);
    }
    const size_t after = HeapInUse();
    // The hook is global; left in place, it would make later fatal errors throw instead of exiting
    // as the death tests expect.
    fatal_error_hook = nullptr;
    // The allowance is added to before, not tested on a difference, since the heap may also have
    // shrunk and an unsigned subtraction would wrap.
    EXPECT_LT(after, before + 1024 * 1024);
}
