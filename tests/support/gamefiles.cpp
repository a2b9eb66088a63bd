// tests/support/gamefiles.cpp
#include "tests/support/gamefiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/pak.h"

namespace {

// Builds game data for tests, in memory and on disk: textures, pictures, pak archives and a small
// level. The Make functions for file formats return a whole file image as bytes, and the Write
// functions send such images through WriteFileBytes, which creates missing parent directories and
// aborts on a write error. Directory strings end in a slash, because paths are made by plain
// concatenation. The level works differently: FillSampleLevel fills shared global tables, and
// WriteLevelFile then saves from that state, so the fill has to come first. MakeLevelImage
// bypasses those tables and builds a level file from raw lumps, which the Peek, Poke and
// LumpOfImage helpers can inspect or alter.
void PutInt32(FileBytes& out, int32_t v) {
    uint32_t u = uint32_t(v);
    for (int i = 0; i < 4; i++)
        out.push_back(uint8_t(u >> (8 * i)));
}

// Most significant byte first, as IFF files need; the other formats here use PutInt32, with the
// lowest byte first.
void PutBigInt32(FileBytes& out, uint32_t v) {
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void PutBigInt16(FileBytes& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// A fixed-size NUL-padded text field; a text of the full size keeps no NUL.
void PutName(FileBytes& out, const std::string& text, size_t size) {
    for (size_t i = 0; i < size; i++)
        out.push_back(i < text.size() ? uint8_t(text[i]) : 0);
}

// Tests may give just the first few pixels, or none: the rest of the picture takes the fill value.
// A list longer than width * height is cut, so callers can index every row and column.
FileBytes FullPixels(int width, int height, const FileBytes& pixels, uint8_t fill) {
    FileBytes full = pixels;
    full.resize(size_t(width) * size_t(height), fill);
    return full;
}

// One row of ByteRun1: repeats of 3 or more become runs, the rest literals.
void PackByteRunRow(const uint8_t* row, int width, FileBytes& out) {
    int i = 0;
    while (i < width) {
        int run = 1;
        // A run stops at 128 repeats, the longest that one header byte can express; a longer
        // stretch goes out as several runs.
        while (i + run < width && run < 128 && row[i + run] == row[i])
            run++;
        if (run >= 3) {
            // The header is 1 - run as a signed byte, stored as 257 - run: 3 repeats give 254 and
            // 128 give 129. The row 5 5 5 7 8 packs to 254 5 for the run, then 1 7 8 for the two
            // literals.
            out.push_back(uint8_t(257 - run));
            out.push_back(row[i]);
            i += run;
            continue;
        }
        int start = i;
        int literal = 0;
        // Literals end where three equal bytes begin, so that the outer loop can pack those as a
        // run. At least one byte is taken on each pass, since a run of 3 at the start was already
        // handled above; without that the outer loop would not advance.
        while (i < width && literal < 128) {
            if (i + 2 < width && row[i] == row[i + 1] && row[i] == row[i + 2])
                break;
            i++;
            literal++;
        }
        // The header holds the count less one, so 0 means one literal and 127 means 128.
        out.push_back(uint8_t(literal - 1));
        out.insert(out.end(), row + start, row + start + literal);
    }
}

// Overwrites the table from its first record and leaves the count equal to the list length.
// Nothing checks the capacity, so the list must fit. T is deduced from both the table and the
// list, which is why callers write elements such as uint16_t(0) where a bare 0 would deduce int.
template <typename T>
void SetTable(T* table, int* count, std::initializer_list<T> records) {
    *count = 0;
    for (const T& r : records)
        table[(*count)++] = r;
}

}  // namespace

// ---- Files and directories ---------------------------------------------------

std::string MakeTempDirectory(const char* tag) {
    std::string pattern = std::string("/tmp/") + tag + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy of
    // the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (!mkdtemp(buffer.data())) {
        fprintf(stderr, "MakeTempDirectory: cannot create %s\n", pattern.c_str());
        abort();
    }
    // The log gets the path without the trailing slash that the caller receives.
    NoteTemporaryDirectory(buffer.data());
    return std::string(buffer.data()) + "/";
}

// Appends the path to the list file named by HEWMAP_TEMP_LOG, and does nothing when that variable
// is unset or empty. A list that cannot be opened is ignored and a short write is just reported,
// so logging never stops a test.
void NoteTemporaryDirectory(const std::string& path) {
    const char* list = getenv("HEWMAP_TEMP_LOG");
    if (!list || !*list)
        return;
    // One write per line in append mode: the tests of a parallel run share the list.
    const int fd = open(list, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0)
        return;
    const std::string line = path + "\n";
    if (write(fd, line.data(), line.size()) != ssize_t(line.size()))
        fprintf(stderr, "NoteTemporaryDirectory: cannot add %s to %s\n", path.c_str(), list);
    close(fd);
}

// The directory must already end in a slash, as the name is appended directly. Existing
// directories are accepted; a failure to create one throws.
std::string MakeSubdirectory(const std::string& dir, const std::string& name) {
    std::string path = dir + name + "/";
    std::filesystem::create_directories(path);
    return path;
}

// Returns the game directory itself, not the maps directory made inside it.
std::string MakeGameDirectory(const std::string& root, const std::string& game) {
    std::string dir = MakeSubdirectory(root, "vorlak2/" + game);
    MakeSubdirectory(dir, "maps");
    return dir;
}

void RemoveDirectoryTree(const std::string& dir) {
    // The overload with an error code keeps a failed cleanup from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

void WriteFileBytes(const std::string& path, const FileBytes& bytes) {
    std::filesystem::path p(path);
    // A bare file name has no parent, and create_directories would fail on an empty path.
    if (p.has_parent_path())
        std::filesystem::create_directories(p.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) {
        fprintf(stderr, "WriteFileBytes: cannot write %s\n", path.c_str());
        abort();
    }
}

void WriteFileText(const std::string& path, const std::string& text) {
    WriteFileBytes(path, FileBytes(text.begin(), text.end()));
}

// A file that cannot be opened gives the same empty result as an empty file; FileIsPresent tells a
// missing file from an empty one.
FileBytes ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    return FileBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileIsPresent(const std::string& path) {
    return std::filesystem::exists(path);
}

// Replaces both shared roots, so the setting stays in force for later code until the next call.
void SetGameRoots(const std::string& game_root, const std::string& mod_root) {
    CopyBounded(gamedir, sizeof(gamedir), game_root.c_str());
    CopyBounded(moddir, sizeof(moddir), mod_root.c_str());
}

// ---- Textures -----------------------------------------------------------------

FileBytes MakeWal(const WalTexture& texture) {
    // The fields written below add up to this: 32 for the name, 8 for the size, 16 for four
    // offsets, 32 for the animation name and 12 for three numbers. Adding a field means changing
    // it, or the offsets will miss the pixels.
    const int header_size = 100;
    FileBytes full = FullPixels(texture.width, texture.height, texture.pixels, texture.fill_index);
    FileBytes out;
    PutName(out, texture.name, 32);
    PutInt32(out, texture.width);
    PutInt32(out, texture.height);
    int offset = header_size;
    // Each offset is the previous one plus the size of the previous block. A 64 x 32 texture gives
    // 100, 2148, 2660 and 2788, and the file ends at 2820.
    for (int mip = 0; mip < 4; mip++) {
        PutInt32(out, offset);
        offset += (texture.width >> mip) * (texture.height >> mip);
    }
    PutName(out, texture.animname, 32);
    PutInt32(out, texture.flags);
    PutInt32(out, texture.contents);
    PutInt32(out, texture.value);
    // Each smaller block takes the top-left pixel of every square of the full one.
    for (int mip = 0; mip < 4; mip++) {
        // These sizes must match the ones used for the offsets above. A side under 8 shifts down
        // to 0 by the last block, which is then empty: a 4 x 4 texture has its fourth offset at
        // 121, the end of the file.
        int w = texture.width >> mip, h = texture.height >> mip;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                out.push_back(full[size_t(y << mip) * size_t(texture.width) + size_t(x << mip)]);
    }
    return out;
}

// A name with a slash, such as floor/grey, lands in a subdirectory that WriteFileBytes creates.
void WriteWal(const std::string& root, const WalTexture& texture) {
    WriteFileBytes(root + "textures/" + texture.name + ".wal", MakeWal(texture));
}

// ---- Pictures -------------------------------------------------------------------

FileBytes MakePalette() {
    FileBytes palette;
    // Red equals the index, so no two entries are alike and a colour can be traced back to its
    // index: entry 10 is 10, 245, 5.
    for (int i = 0; i < 256; i++) {
        palette.push_back(uint8_t(i));
        palette.push_back(uint8_t(255 - i));
        palette.push_back(uint8_t(i / 2));
    }
    return palette;
}

FileBytes MakePcx(int width, int height, const FileBytes& pixels, const FileBytes& palette) {
    FileBytes full = FullPixels(width, height, pixels, 0);
    FileBytes out(128, 0);
    out[0] = 10;  // manufacturer
    out[1] = 5;   // version
    out[2] = 1;   // run-length encoding
    out[3] = 8;   // bits per pixel
    auto put16 = [&](size_t at, int v) {
        out[at] = uint8_t(v);
        out[at + 1] = uint8_t(v >> 8);
    };
    // PCX stores the last column and row, not the size; the first ones stay 0 from the zeroed
    // header.
    put16(8, width - 1);
    put16(10, height - 1);
    put16(12, 72);
    put16(14, 72);
    out[65] = 1;  // colour planes
    put16(66, width);
    put16(68, 1);
    for (int y = 0; y < height; y++) {
        const uint8_t* row = full.data() + size_t(y) * size_t(width);
        int x = 0;
        while (x < width) {
            int run = 1;
            // The count has six bits, hence the limit of 63. Scanning restarts on each row, so no
            // run crosses into the next: three 7s become C3 07, and a single C5 becomes C1 C5.
            while (x + run < width && run < 63 && row[x + run] == row[x])
                run++;
            // A value with both top bits set would read as a run count, so it
            // always goes out as a run, even of one.
            if (run > 1 || (row[x] & 0xC0) == 0xC0)
                out.push_back(uint8_t(0xC0 | run));
            out.push_back(row[x]);
            x += run;
        }
    }
    // This marker precedes the 256 colours, so a reader finds it 769 bytes before the end. The
    // palette is padded or cut to 768 bytes to keep that distance.
    out.push_back(0x0C);
    FileBytes pal = palette;
    pal.resize(768, 0);
    out.insert(out.end(), pal.begin(), pal.end());
    return out;
}

void WriteColormap(const std::string& root, const FileBytes& palette) {
    FileBytes pixels;
    // 256 pixels hold each palette index once.
    for (int i = 0; i < 16 * 16; i++)
        pixels.push_back(uint8_t(i));
    WriteFileBytes(root + "pics/colormap.pcx", MakePcx(16, 16, pixels, palette));
}

FileBytes MakeLbm(int width, int height, const FileBytes& pixels, const FileBytes& palette,
                  int compression, const char* form_type) {
    FileBytes full = FullPixels(width, height, pixels, 0);
    FileBytes body;
    for (int y = 0; y < height; y++) {
        const uint8_t* row = full.data() + size_t(y) * size_t(width);
        // Compression 1 packs each row on its own. Any other value stores the rows raw, padded to
        // an even length.
        if (compression == 1) {
            PackByteRunRow(row, width, body);
        } else {
            body.insert(body.end(), row, row + width);
            if (width & 1)
                body.push_back(0);
        }
    }

    FileBytes chunks;
    auto put_chunk = [&](const char* id, const FileBytes& data) {
        chunks.insert(chunks.end(), id, id + 4);
        // The length leaves out the pad byte: a chunk of 5 data bytes records 5 but takes up 6, so
        // the next chunk starts at an even offset.
        PutBigInt32(chunks, uint32_t(data.size()));
        chunks.insert(chunks.end(), data.begin(), data.end());
        if (data.size() & 1)
            chunks.push_back(0);
    };
    FileBytes bmhd;
    PutBigInt16(bmhd, uint16_t(width));
    PutBigInt16(bmhd, uint16_t(height));
    PutBigInt16(bmhd, 0);  // x
    PutBigInt16(bmhd, 0);  // y
    bmhd.push_back(8);     // planes
    bmhd.push_back(0);     // masking
    bmhd.push_back(uint8_t(compression));
    bmhd.push_back(0);     // pad
    PutBigInt16(bmhd, 0);  // transparent colour
    bmhd.push_back(1);     // aspect x
    bmhd.push_back(1);     // aspect y
    PutBigInt16(bmhd, uint16_t(width));
    PutBigInt16(bmhd, uint16_t(height));
    put_chunk("BMHD", bmhd);
    if (!palette.empty())
        put_chunk("CMAP", palette);
    put_chunk("BODY", body);

    FileBytes out = {'F', 'O', 'R', 'M'};
    // The FORM length counts the four-byte type and the chunks with their padding, but not the
    // FORM id or the length field itself.
    PutBigInt32(out, uint32_t(4 + chunks.size()));
    out.insert(out.end(), form_type, form_type + 4);
    out.insert(out.end(), chunks.begin(), chunks.end());
    return out;
}

// ---- Pak archives -----------------------------------------------------------------

FileBytes MakePak(const PakFileList& files) {
    FileBytes data;
    FileBytes directory;
    // File data starts after the 12-byte header. Files of 5 and 7 bytes get offsets 12 and 17, and
    // the loop ends with 24, which is where the directory goes. Each directory entry takes 64
    // bytes.
    int offset = 12;
    for (const auto& [name, bytes] : files) {
        PutName(directory, name, 56);
        PutInt32(directory, offset);
        PutInt32(directory, int32_t(bytes.size()));
        data.insert(data.end(), bytes.begin(), bytes.end());
        offset += int(bytes.size());
    }
    FileBytes out = {'P', 'A', 'C', 'K'};
    PutInt32(out, offset);
    PutInt32(out, int32_t(directory.size()));
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), directory.begin(), directory.end());
    return out;
}

void WritePak(const std::string& root, int number, const PakFileList& files) {
    WriteFileBytes(root + "pak" + std::to_string(number) + ".pak", MakePak(files));
}

// ---- Level files -------------------------------------------------------------------

void FillSampleLevel(bool variant) {
    // Clear the tables first: the code below sets just the records it needs.
    ResetLevelTables();
    variant_format = variant;

    // A 128-unit floor slab from z = -16 to 0; planes in pairs, positive normal first.
    SetTable(level_planes, &num_level_planes,
             {
                 LevelPlane{{0, 0, 1}, 0, 2},    LevelPlane{{0, 0, -1}, 0, 2},
                 LevelPlane{{1, 0, 0}, 64, 0},   LevelPlane{{-1, 0, 0}, -64, 0},
                 LevelPlane{{1, 0, 0}, -64, 0},  LevelPlane{{-1, 0, 0}, 64, 0},
                 LevelPlane{{0, 1, 0}, 64, 1},   LevelPlane{{0, -1, 0}, -64, 1},
                 LevelPlane{{0, 1, 0}, -64, 1},  LevelPlane{{0, -1, 0}, 64, 1},
                 LevelPlane{{0, 0, 1}, -16, 2},  LevelPlane{{0, 0, -1}, 16, 2},
             });
    SetTable(level_vertexes, &num_level_vertexes,
             {
                 LevelVertex{{-64, -64, 0}},
                 LevelVertex{{64, -64, 0}},
                 LevelVertex{{64, 64, 0}},
                 LevelVertex{{-64, 64, 0}},
             });
    // Edge 0 stays unused: a surface edge of -0 could not walk it backwards.
    SetTable(level_edges, &num_level_edges,
             {LevelEdge{{0, 0}}, LevelEdge{{0, 1}}, LevelEdge{{1, 2}}, LevelEdge{{2, 3}}, LevelEdge{{3, 0}}});
    // Positive numbers walk each edge from its first vertex to its second, so the face visits
    // vertices 0, 1, 2, 3 and closes back at 0.
    SetTable(level_surfedges, &num_level_surfedges, {int32_t(1), int32_t(2), int32_t(3), int32_t(4)});

    LevelTexinfo floor{};
    floor.vecs[0][0] = 1;
    floor.vecs[1][1] = -1;
    CopyBounded(floor.texture, sizeof(floor.texture), "floor/grey");
    floor.nexttexinfo = -1;
    // Copied once the floor is complete, so the lamp shares its texture axes and its -1 for no
    // next frame.
    LevelTexinfo lamp = floor;
    lamp.flags = 1;
    lamp.value = 300;
    CopyBounded(lamp.texture, sizeof(lamp.texture), "light/red");
    SetTable(level_texinfo, &num_level_texinfo, {floor, lamp});

    // A 128 x 128 face on a 16-unit grid has 9 x 9 samples of three bytes.
    LevelFace face{};
    face.planenum = 0;
    face.side = 0;
    face.firstedge = 0;
    face.numedges = 4;
    face.texinfo = 0;
    face.styles[0] = 0;
    // 255 marks an unused style slot, so the face has one set of light samples.
    face.styles[1] = face.styles[2] = face.styles[3] = 255;
    face.lightofs = 0;
    SetTable(level_faces, &num_level_faces, {face});
    level_lighting_size = 9 * 9 * 3;
    // Multiplying by 7 modulo 256 repeats only after 256 steps, so all 243 bytes differ and a
    // shifted or swapped sample shows up.
    for (int i = 0; i < level_lighting_size; i++)
        level_lighting[i] = uint8_t(i * 7);

    LevelNode node{};
    node.planenum = 0;
    // A negative child c names leaf -1 - c, which is why leaf 0 can be told from node 0.
    node.children[0] = -1;  // leaf 0, above the floor
    node.children[1] = -2;  // leaf 1, the slab
    node.mins[0] = node.mins[1] = -64;
    node.mins[2] = -16;
    node.maxs[0] = node.maxs[1] = node.maxs[2] = 64;
    node.firstface = 0;
    node.numfaces = 1;
    SetTable(level_nodes, &num_level_nodes, {node});

    LevelLeaf open{};
    open.contents = 0;
    open.cluster = 0;
    open.area = 1;
    open.mins[0] = open.mins[1] = -64;
    open.maxs[0] = open.maxs[1] = open.maxs[2] = 64;
    open.firstleafface = 0;
    open.numleaffaces = 1;
    open.variant = -1;
    LevelLeaf slab{};
    slab.contents = 1;
    // Solid space belongs to no cluster, so the visibility rows do not cover it.
    slab.cluster = -1;
    slab.area = 0;
    slab.mins[0] = slab.mins[1] = -64;
    slab.mins[2] = -16;
    slab.maxs[0] = slab.maxs[1] = 64;
    slab.firstleafbrush = 0;
    slab.numleafbrushes = 1;
    slab.variant = -1;
    SetTable(level_leafs, &num_level_leafs, {open, slab});
    SetTable(level_leaffaces, &num_level_leaffaces, {uint16_t(0)});
    SetTable(level_leafbrushes, &num_level_leafbrushes, {uint16_t(0)});

    SetTable(level_brushes, &num_level_brushes, {LevelBrush{0, 6, 1}});
    // The sides pick from each plane pair the one facing out of the slab: 2 and 5 for x = 64 and
    // -64, 6 and 9 for y, 0 for the top and 11 for the bottom at z = -16.
    SetTable(level_brushsides, &num_level_brushsides,
             {LevelBrushSide{2, 0}, LevelBrushSide{5, 0}, LevelBrushSide{6, 0}, LevelBrushSide{9, 0},
              LevelBrushSide{0, 0}, LevelBrushSide{11, 0}});

    SetTable(level_models, &num_level_models,
             {LevelModel{{-64, -64, -16}, {64, 64, 64}, {0, 0, 0}, 0, 0, 1}});
    SetTable(level_areas, &num_level_areas, {LevelArea{0, 0}, LevelArea{1, 1}});
    SetTable(level_areaportals, &num_level_areaportals, {LevelAreaPortal{0, 0}, LevelAreaPortal{1, 0}});

    // Two clusters, one byte per row: offsets of the four rows, then the rows;
    // cluster 1's visible row uses a run of one zero byte. 25 bytes, so the
    // lump needs padding.
    const uint8_t vis[] = {2, 0, 0, 0, 20, 0, 0, 0, 21, 0, 0, 0, 22, 0, 0, 0, 24, 0, 0, 0,
                           0x03, 0x03, 0x00, 0x01, 0x02};
    // Offsets count from the start of this block: the cluster count and four offsets take 20
    // bytes, so the first row is at 20. The third row takes two bytes, 0x00 0x01, which moves the
    // fourth to 24.
    memcpy(level_visibility, vis, sizeof(vis));
    level_visibility_size = int(sizeof(vis));

    const char text[] =
        "{\n\"classname\" \"worldspawn\"\n}\n"
        "{\n\"classname\" \"light\"\n\"origin\" \"0 0 32\"\n}\n";
    memcpy(level_entity_text, text, sizeof(text));
    level_entity_text_size = int(sizeof(text));  // counts the NUL

    for (int i = 0; i < MAX_MAP_POP; i++)
        level_pop[i] = uint8_t(i);

    // One colour per texinfo, so index 1 below belongs to the light/red record.
    num_level_surface_colors = num_level_texinfo;
    if (variant)
        level_surface_colors[1] = Vector{200, 100, 0};
}

// SaveBSPFile receives just the path; the level comes from the shared tables. The format flag is
// set again here, so this argument overrides the one given to FillSampleLevel.
void WriteLevelFile(const std::string& path, bool variant) {
    variant_format = variant;
    SaveBSPFile(path.c_str());
}

// Every version other than the variant one gets the standard lump count, so images with unknown
// versions can be made too. Lumps past that count are dropped, and those not given are written
// with length 0.
FileBytes MakeLevelImage(int version, const std::vector<FileBytes>& lumps) {
    int num_lumps = version == BSP_VERSION_VARIANT ? HEADER_LUMPS_VARIANT : HEADER_LUMPS;
    FileBytes out = {'H', 'W', 'M', 'P'};
    PutInt32(out, version);
    // Reserves the whole lump table before any data, so that out.size() below is a true file
    // offset.
    out.resize(size_t(8 + 8 * num_lumps), 0);
    for (int i = 0; i < num_lumps; i++) {
        FileBytes lump = i < int(lumps.size()) ? lumps[size_t(i)] : FileBytes{};
        PokeInt32(out, size_t(8 + 8 * i), int32_t(out.size()));
        // The length is recorded before padding. With 5 bytes in the first lump, the table says 5
        // and the second lump starts 8 bytes after the first.
        PokeInt32(out, size_t(12 + 8 * i), int32_t(lump.size()));
        out.insert(out.end(), lump.begin(), lump.end());
        while (out.size() % 4)
            out.push_back(0);
    }
    return out;
}

// Gives 0 when the four bytes do not all lie inside the image. Like PokeInt32 it copies in the
// machine's byte order, which agrees with PutInt32 on little-endian machines.
int32_t PeekInt32(const FileBytes& image, size_t offset) {
    int32_t v = 0;
    if (offset + 4 <= image.size())
        memcpy(&v, image.data() + offset, 4);
    return v;
}

// Writing past the end grows the image with zeros instead of failing.
void PokeInt32(FileBytes& image, size_t offset, int32_t value) {
    if (offset + 4 > image.size())
        image.resize(offset + 4, 0);
    memcpy(image.data() + offset, &value, 4);
}

// Table entries are 8 bytes each after an 8-byte header: lump 3 has its offset at byte 32 and its
// length at 36.
int32_t LumpOffsetOfImage(const FileBytes& image, int lump) {
    return PeekInt32(image, size_t(8 + 8 * lump));
}

int32_t LumpLengthOfImage(const FileBytes& image, int lump) {
    return PeekInt32(image, size_t(12 + 8 * lump));
}

FileBytes LumpOfImage(const FileBytes& image, int lump) {
    // Widened to 64 bits so that the sum of two large values from the table cannot overflow in the
    // range check. A range outside the image gives an empty result, the same as a lump of length
    // 0.
    int64_t offset = LumpOffsetOfImage(image, lump);
    int64_t length = LumpLengthOfImage(image, lump);
    if (offset < 0 || length < 0 || offset + length > int64_t(image.size()))
        return {};
    return FileBytes(image.begin() + offset, image.begin() + offset + length);
}
