// Writes the seed corpora of the fuzz targets, one directory per target below
// the given directory (normally fuzz/corpus/), from the test-support writers:
// sound files of every kind each target reads, small enough to keep in the
// repository. Usage: make_seeds <corpus directory>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "common/threads.h"
#include "common/tokenizer.h"
#include "compiler/brushes.h"
#include "compiler/compile.h"
#include "compiler/driver.h"
#include "compiler/emit.h"
#include "compiler/mapfile.h"
#include "compiler/planes.h"
#include "compiler/texinfo.h"
#include "tests/support/gamefiles.h"

namespace {

// Set by main, with a closing slash, before the first seed is written; Seed joins its path parts
// without adding a slash here.
std::string corpus_root;

void Seed(const char* target, const char* name, const FileBytes& bytes) {
    WriteFileBytes(corpus_root + target + "/" + name, bytes);
}

void SeedText(const char* target, const char* name, const std::string& text) {
    Seed(target, name, FileBytes(text.begin(), text.end()));
}

// Braces, not parentheses, build the one-byte start: FileBytes out(mode) would give mode zero
// bytes instead. The targets with a mode byte take it from the front, so the file proper starts at
// offset 1.
FileBytes Prefixed(uint8_t mode, const FileBytes& bytes) {
    FileBytes out{mode};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// A sealed room of six brushes with a light entity and lit tops, in the
// classic side syntax.
std::string RoomMap(bool sealed = true) {
    std::string map = "// sealed room, one light\n{\n\"classname\" \"worldspawn\"\n";
    // Each box is its low corner, then its high corner. Floor, ceiling and four walls, 16 units
    // thick, enclose the space -64..64 in x and y and -16..112 in z. The ceiling must stay at
    // index 1, since the leaking variant skips that entry by comparing pointers.
    const char* boxes[6] = {
        "-80 -80 -32 80 80 -16", "-80 -80 112 80 80 128", "-80 -80 -16 -64 80 112",
        "64 -80 -16 80 80 112",  "-80 -80 -16 80 -64 112", "-80 64 -16 80 80 112",
    };
    for (const char* box : boxes) {
        // Without its ceiling the room leaks.
        if (!sealed && box == boxes[1])
            continue;
        float x0, y0, z0, x1, y1, z1;
        std::sscanf(box, "%f %f %f %f %f %f", &x0, &y0, &z0, &x1, &y1, &z1);
        char b[1024];
        // A side is three points on its plane. The second and third points trade places between
        // the low and the high side of an axis, which turns the normal round: x0 faces -x and x1
        // faces +x, so the six planes bound a solid. Each coordinate is therefore passed three
        // times, eighteen arguments in all, in the order the sides are written.
        std::snprintf(b, sizeof(b),
                      "{\n"
                      "( %g 0 0 ) ( %g 1 0 ) ( %g 0 1 ) floor/grey 0 0 0 1 1\n"
                      "( %g 0 0 ) ( %g 0 1 ) ( %g 1 0 ) floor/grey 0 0 0 1 1\n"
                      "( 0 %g 0 ) ( 0 %g 1 ) ( 1 %g 0 ) floor/grey 0 0 0 1 1\n"
                      "( 0 %g 0 ) ( 1 %g 0 ) ( 0 %g 1 ) floor/grey 0 0 0 1 1\n"
                      "( 0 0 %g ) ( 1 0 %g ) ( 0 1 %g ) floor/grey 0 0 0 1 1\n"
                      "( 0 0 %g ) ( 0 1 %g ) ( 1 0 %g ) light/red 0 0 0 1 1 0 1 300\n"
                      "}\n",
                      x0, x0, x0, x1, x1, x1, y0, y0, y0, y1, y1, y1, z0, z0, z0, z1, z1, z1);
        map += b;
    }
    // The first brace closes worldspawn, opened before the loop, so the brushes belong to it. The
    // light stands at the middle of the room: z 48 is halfway between -16 and 112.
    map += "}\n{\n\"classname\" \"light\"\n\"origin\" \"0 0 48\"\n\"light\" \"300\"\n}\n";
    return map;
}

// The bracketed syntax, a terrain group with a surface colour, an area portal
// and a door whose origin brush sets its origin.
std::string FeatureMap() {
    // The terrain brush is a wedge on top of the 16-unit slab. Its upper plane rises from z 16 at
    // x 0 to z 48 at x 64 over a flat bottom at z 16, so its thickness at x 0 is zero and the side
    // there is left without area. The door has no brush but the origin one, a cube from 0 to 8
    // with its centre at 4 4 4, while its "origin" key says 64 0 0, so the two sources disagree.
    return "{\n"
           "\"classname\" \"worldspawn\"\n"
           "\"mapversion\" \"220\"\n"
           "{\n"
           "( 0 0 0 ) ( 0 1 0 ) ( 0 0 1 ) a/b [ 0 1 0 0 ] [ 0 0 -1 0 ] 0 1 1\n"
           "( 64 0 0 ) ( 64 0 1 ) ( 64 1 0 ) a/b [ 0 1 0 0 ] [ 0 0 -1 0 ] 0 1 1\n"
           "( 0 0 0 ) ( 0 0 1 ) ( 1 0 0 ) a/b [ 1 0 0 0 ] [ 0 0 -1 0 ] 0 1 1\n"
           "( 0 64 0 ) ( 1 64 0 ) ( 0 64 1 ) a/b [ 1 0 0 0 ] [ 0 0 -1 0 ] 0 1 1 8 0 0 1 2 3\n"
           "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) a/b [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n"
           "( 0 0 16 ) ( 0 1 16 ) ( 1 0 16 ) a/b [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n"
           "}\n"
           "}\n"
           "{\n\"classname\" \"func_group\"\n\"terrain\" \"1\"\n\"surfcolor\" \"200 100 0\"\n"
           "{\n"
           "( 0 0 16 ) ( 0 1 16 ) ( 64 0 48 ) t/g [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n"
           "( 0 0 16 ) ( 1 0 16 ) ( 0 1 16 ) t/g [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n"
           "( 0 0 0 ) ( 0 1 0 ) ( 0 0 1 ) t/g [ 0 1 0 0 ] [ 0 0 -1 0 ] 0 1 1\n"
           "( 64 0 0 ) ( 64 0 1 ) ( 64 1 0 ) t/g [ 0 1 0 0 ] [ 0 0 -1 0 ] 0 1 1\n"
           "( 0 0 0 ) ( 0 0 1 ) ( 1 0 0 ) t/g [ 1 0 0 0 ] [ 0 0 -1 0 ] 0 1 1\n"
           "( 0 64 0 ) ( 1 64 0 ) ( 0 64 1 ) t/g [ 1 0 0 0 ] [ 0 0 -1 0 ] 0 1 1\n"
           "}\n"
           "}\n"
           "{\n\"classname\" \"func_areaportal\"\n"
           "{\n"
           "( 0 0 0 ) ( 0 1 0 ) ( 0 0 1 ) common/areaportal [ 0 1 0 0 ] [ 0 0 -1 0 ] 0 1 1\n"
           "( 8 0 0 ) ( 8 0 1 ) ( 8 1 0 ) common/areaportal [ 0 1 0 0 ] [ 0 0 -1 0 ] 0 1 1\n"
           "( 0 0 0 ) ( 0 0 1 ) ( 1 0 0 ) common/areaportal [ 1 0 0 0 ] [ 0 0 -1 0 ] 0 1 1\n"
           "( 0 64 0 ) ( 1 64 0 ) ( 0 64 1 ) common/areaportal [ 1 0 0 0 ] [ 0 0 -1 0 ] 0 1 1\n"
           "( 0 0 16 ) ( 1 0 16 ) ( 0 1 16 ) common/areaportal [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n"
           "( 0 0 64 ) ( 0 1 64 ) ( 1 0 64 ) common/areaportal [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n"
           "}\n"
           "}\n"
           "{\n\"classname\" \"func_door\"\n\"origin\" \"64 0 0\"\n"
           "{\n"
           "( 0 0 0 ) ( 0 1 0 ) ( 0 0 1 ) common/origin [ 0 1 0 0 ] [ 0 0 -1 0 ] 0 1 1 16777216 0 0\n"
           "( 8 0 0 ) ( 8 0 1 ) ( 8 1 0 ) common/origin [ 0 1 0 0 ] [ 0 0 -1 0 ] 0 1 1 16777216 0 0\n"
           "( 0 0 0 ) ( 0 0 1 ) ( 1 0 0 ) common/origin [ 1 0 0 0 ] [ 0 0 -1 0 ] 0 1 1 16777216 0 0\n"
           "( 0 8 0 ) ( 1 8 0 ) ( 0 8 1 ) common/origin [ 1 0 0 0 ] [ 0 0 -1 0 ] 0 1 1 16777216 0 0\n"
           "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) common/origin [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1 16777216 0 0\n"
           "( 0 0 8 ) ( 0 1 8 ) ( 1 0 8 ) common/origin [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1 16777216 0 0\n"
           "}\n"
           "}\n";
}

void TokenizerSeeds() {
    SeedText("tokenizer", "room.map", RoomMap());
    // The block comment holds a star and a slash parted by a space, a near miss of its closing
    // mark, and ends on the following line. The rest puts comment marks inside words, a separator
    // and a line feed inside quotes, and an empty quoted string.
    SeedText("tokenizer", "comments.txt",
             "a;b\n# hash\n// slashes\n/* block * / with\n stars */ c \"quoted ; token\n"
             "with line feed\" d#e f//g \"\" h\n");
    SeedText("tokenizer", "config.cfg", "-chop\n64\n; comment\n+other\n-v\n");
    SeedText("tokenizer", "include.map", "x $include missing.map y\n");
}

void MapSeeds() {
    // Both targets take plain map text, so they share the four maps. The empty one leaves the map
    // target with just the NUL it appends.
    for (const char* target : {"map", "compile"}) {
        SeedText(target, "room.map", RoomMap());
        SeedText(target, "leaking_room.map", RoomMap(false));
        SeedText(target, "features.map", FeatureMap());
        SeedText(target, "empty.map", "");
    }
}

// Builds a sample level in the global level tables, lets change alter it, and returns the bytes of
// the file written from them. The change has to come between filling and writing to show in the
// result; nullptr keeps the sample as it is. Whatever the tables held before is lost.
FileBytes SavedLevel(bool variant, void (*change)()) {
    FillSampleLevel(variant);
    if (change)
        change();
    const std::string dir = MakeTempDirectory("seeds");
    WriteLevelFile(dir + "level.bsp", variant);
    FileBytes bytes = ReadFileBytes(dir + "level.bsp");
    RemoveDirectoryTree(dir);
    return bytes;
}

// The floor in a smoothing group and a lit brush model holding it.
void SmoothedModel() {
    level_texinfo[0].value = 800;
    // Model 1 is a copy of model 0 and so refers to the same faces; the door's "*1" below names it
    // by its index.
    level_models[1] = level_models[0];
    num_level_models = 2;
    const char text[] =
        "{\n\"classname\" \"worldspawn\"\n}\n"
        "{\n\"classname\" \"func_door\"\n\"model\" \"*1\"\n\"origin\" \"8 0 0\"\n\"_color\" \"1 0.5 0\"\n}\n"
        "{\n\"classname\" \"light\"\n\"origin\" \"0 0 32\"\n\"style\" \"33\"\n}\n";
    // sizeof counts the closing NUL, so both the copy and the stored size include it.
    memcpy(level_entity_text, text, sizeof(text));
    level_entity_text_size = int(sizeof(text));
}

// The room map compiled as hewmap compiles it, with every cluster seeing every
// other as the visibility stand-in gives it, so the lighter's seeds include a
// level with real trees, leaves, clusters and lights.
FileBytes CompiledRoom() {
    const std::string dir = MakeTempDirectory("seeds");
    const std::string map = RoomMap();
    // The loader and compiler work on global tables, so anything left by an earlier level must go
    // before the map is read.
    ResetLevelTables();
    ResetPlanes();
    ResetMapBrushes();
    ResetTextures();
    num_entities = 0;
    numthreads = 1;
    // Both paths lie in the temporary directory, so the compiler's output lands there and goes
    // with it; the level is read back below as room.bsp.
    CopyBounded(source_name, sizeof(source_name), (dir + "room").c_str());
    CopyBounded(map_path, sizeof(map_path), (dir + "room.map").c_str());
    LoadMapFileFromText("room.map", map.c_str(), int(map.size()));
    NumberSubmodels();
    NumberLightStyles();
    CompileAllModels();
    ResetTokenizer();

    const std::string level = dir + "room.bsp";
    LoadBSPFile(level.c_str());
    // Clusters are numbered from 0, so the count is the highest number plus one. Leaves with
    // cluster -1 add nothing.
    int clusters = 0;
    for (int i = 0; i < num_level_leafs; i++)
        if (level_leafs[i].cluster + 1 > clusters)
            clusters = level_leafs[i].cluster + 1;
    FileBytes vis;
    // Writes the low byte first whatever the host's byte order: 300 becomes 44, 1, 0, 0.
    auto put32 = [&](int32_t v) {
        for (int k = 0; k < 4; k++)
            vis.push_back(uint8_t(uint32_t(v) >> (8 * k)));
    };
    put32(clusters);
    // The lump is a count, two offsets per cluster (PVS and PHS), then the rows. All offsets point
    // at one shared row: with 5 clusters it starts at 4 + 8 * 5 = 44.
    const int32_t row_offset = 4 + 8 * clusters;
    for (int c = 0; c < 2 * clusters; c++)
        put32(row_offset);
    // One bit per cluster, rounded up to bytes, with the unused high bits of the last byte clear:
    // 5 clusters give 0x1f, 9 give 0xff 0x01, 8 give 0xff. No byte is zero, so the row needs no
    // zero runs and is already in its compressed form.
    for (int b = 0; b < (clusters + 7) / 8; b++)
        vis.push_back(uint8_t(b == (clusters - 1) / 8 && clusters % 8 ? (1u << (clusters % 8)) - 1 : 0xff));
    memcpy(level_visibility, vis.data(), vis.size());
    level_visibility_size = int(vis.size());
    // Saved over the compiled file, so the bytes read next carry the new visibility lump.
    SaveBSPFile(level.c_str());
    FileBytes bytes = ReadFileBytes(level);
    RemoveDirectoryTree(dir);
    return bytes;
}

// The onlyents target splits at the first "MAP|" it finds, so a level that held those four bytes
// itself would be cut there.
FileBytes LevelAndMap(const FileBytes& level, const std::string& map) {
    FileBytes out = level;
    out.insert(out.end(), {'M', 'A', 'P', '|'});
    out.insert(out.end(), map.begin(), map.end());
    return out;
}

// Texinfo 2 fills its name without a NUL and links into the loop 0 -> 1 -> 0,
// which never returns to it: the loop check's message once ran on past the
// name into the record's next field.
void FullNameLoop() {
    // Record 2 is copied before the links are set. From it the walk goes 2, 1, 0, 1, 0 and so on.
    level_texinfo[2] = level_texinfo[0];
    memset(level_texinfo[2].texture, 'A', sizeof(level_texinfo[2].texture));
    level_texinfo[2].nexttexinfo = 1;
    level_texinfo[1].nexttexinfo = 0;
    level_texinfo[0].nexttexinfo = 1;
    num_level_texinfo = 3;
    num_level_surface_colors = 3;
}

void LevelSeeds() {
    // Kept as bytes because the SavedLevel calls below overwrite the level tables it was built in.
    const FileBytes room = CompiledRoom();
    Seed("onlyents", "room_over_room", LevelAndMap(room, RoomMap()));
    Seed("onlyents", "features_over_sample41", LevelAndMap(SavedLevel(true, nullptr), FeatureMap()));
    Seed("onlyents", "full_name_loop", LevelAndMap(SavedLevel(false, FullNameLoop), RoomMap()));
    for (const char* target : {"level", "light"}) {
        Seed(target, "compiled_room.bsp", room);
        Seed(target, "sample38.bsp", SavedLevel(false, nullptr));
        Seed(target, "sample41.bsp", SavedLevel(true, nullptr));
        Seed(target, "smoothed38.bsp", SavedLevel(false, SmoothedModel));
    }
}

void VisSeeds() {
    // Refills the tables, which would otherwise still hold the level built last.
    FillSampleLevel(false);
    Seed("vis", "two_clusters", FileBytes(level_visibility, level_visibility + level_visibility_size));
    // Nine clusters: rows of two bytes, runs of zeros and a full row.
    const FileBytes nine = {9, 0, 0, 0,  76, 0, 0, 0, 78, 0, 0, 0, 80, 0, 0, 0, 78, 0, 0, 0,
                            80, 0, 0, 0, 76, 0, 0, 0, 78, 0, 0, 0, 80, 0, 0, 0, 76, 0, 0, 0,
                            78, 0, 0, 0, 80, 0, 0, 0, 76, 0, 0, 0, 78, 0, 0, 0, 80, 0, 0, 0,
                            76, 0, 0, 0, 78, 0, 0, 0, 80, 0, 0, 0, 76, 0, 0, 0,
                            0x00, 0x02, 0xff, 0x01, 0x01, 0x00, 0x01};
    // The rows follow the count and eighteen offsets, at 4 + 9 * 8 = 76. At 76, 00 02 is a run of
    // two zero bytes, so nothing is seen; at 78, ff 01 sees all nine; at 80, 01 00 01 sees cluster
    // 0 and then has one zero byte.
    Seed("vis", "nine_clusters", nine);
}

// Portal files for the fuzz level of four clusters inside -1024..1024: a
// chain of doorways, an S of them that the flow must clip, one-cluster files
// and a portal with coordinates written with decimals.
void PortalSeeds() {
    // After the tag come the cluster and portal counts, then a line per portal: its number of
    // points, the two clusters it joins and the points. The cluster count is 4 to agree with the
    // portals target's fixed level.
    SeedText("portals", "chain",
             "PRT1\n4\n3\n"
             "4 0 1 (0 0 0 ) (0 64 0 ) (0 64 64 ) (0 0 64 ) \n"
             "4 1 2 (128 0 0 ) (128 64 0 ) (128 64 64 ) (128 0 64 ) \n"
             "4 2 3 (256 0 0 ) (256 64 0 ) (256 64 64 ) (256 0 64 ) \n");
    // The doorways lie in the planes x 0, y 128 and x 256. A line from (0, 64) to (256, 256)
    // crosses y 128 near x 85, inside the middle doorway's 64..128, while one from (0, 0) to (256,
    // 192) crosses near x 171 and misses it, so the last doorway is seen only in part.
    SeedText("portals", "bend",
             "PRT1\n4\n3\n"
             "4 0 1 (0 0 0 ) (0 64 0 ) (0 64 64 ) (0 0 64 ) \n"
             "4 1 2 (64 128 0 ) (128 128 0 ) (128 128 64 ) (64 128 64 ) \n"
             "4 2 3 (256 192 0 ) (256 256 0 ) (256 256 64 ) (256 192 64 ) \n");
    SeedText("portals", "none", "PRT1\n4\n0\n");
    // A triangle, the fewest points a portal can have, joining clusters 3 and 0.
    SeedText("portals", "decimals",
             "PRT1\n4\n1\n"
             "3 3 0 (12.500000 0 0 ) (12.500000 64.250000 0 ) (12.500000 0 64 ) \n");
}

// The 64 pixels match the fixed 8 by 8 size. Their values step by 5 and wrap at 256: pixel 52 is
// 260 - 256 = 4.
WalTexture Texture(const char* name, const char* animname, int flags, int contents, int value) {
    WalTexture t;
    t.name = name;
    t.width = 8;
    t.height = 8;
    t.animname = animname;
    t.flags = flags;
    t.contents = contents;
    t.value = value;
    for (int i = 0; i < 64; i++)
        t.pixels.push_back(uint8_t(i * 5));
    return t;
}

// Big-endian IFF pieces for pictures the writers would never make.
void PutBig32(FileBytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

// The id must have four characters. The stored length leaves out the padding byte that keeps the
// next chunk on an even offset: 9 bytes of data are recorded as 9 but take up 10.
void PutChunk(FileBytes& out, const char* id, const FileBytes& data) {
    out.insert(out.end(), id, id + 4);
    PutBig32(out, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() & 1)
        out.push_back(0);
}

// A header claiming the largest picture accepted, over a body of ten bytes:
// refused part-way, it once left its 16 MB pixel buffer behind.
FileBytes RefusedLargeLbm() {
    FileBytes bmhd(20, 0);
    bmhd[0] = 0x10;  // width 4096
    bmhd[2] = 0x10;  // height 4096
    // Eight bit planes, one byte per pixel. The other header bytes stay zero, which marks the body
    // as uncompressed.
    bmhd[8] = 8;
    FileBytes chunks;
    PutChunk(chunks, "BMHD", bmhd);
    PutChunk(chunks, "CMAP", MakePalette());
    PutChunk(chunks, "BODY", FileBytes(10, 1));
    FileBytes out = {'F', 'O', 'R', 'M'};
    // The FORM length counts the four-byte type that follows it and the chunks, but not the tag
    // and length themselves.
    PutBig32(out, uint32_t(4 + chunks.size()));
    out.insert(out.end(), {'P', 'B', 'M', ' '});
    out.insert(out.end(), chunks.begin(), chunks.end());
    return out;
}

void PakSeeds() {
    // The names must match those the pak target asks for, or its loads would find nothing in this
    // archive.
    const FileBytes pak = MakePak({
        {"textures/a.wal", MakeWal(Texture("a", "", 0, 0, 0))},
        {"pics/colormap.pcx", MakePcx(4, 4, FileBytes(16, 7), MakePalette())},
        {"x", FileBytes{'x'}},
    });
    Seed("pak", "three_files.pak", pak);
    Seed("pak", "empty.pak", MakePak({}));
    // Refused, it once kept its file open: a process reading many ran out of descriptors.
    SeedText("pak", "short_header.pak", "short");
}

void ImageSeeds() {
    FileBytes pixels;
    // Sixty pixels, enough for 12 by 5. Every seventh is 0xc5, whose two top bits mark a run in
    // PCX data, so such a pixel cannot be stored there as a plain byte.
    for (int i = 0; i < 12 * 5; i++)
        pixels.push_back(uint8_t(i % 7 == 0 ? 0xc5 : i));
    // Thirty bytes are ten colours of three bytes, far short of a full 256.
    FileBytes small_palette(30, 9);
    Seed("images", "plain.lbm", Prefixed(0, MakeLbm(12, 5, pixels, small_palette, 0)));
    // The odd width of 11 takes 55 of the pixels and brings in the padding of rows to an even
    // length.
    Seed("images", "packed.lbm", Prefixed(0, MakeLbm(11, 5, pixels, MakePalette(), 1)));
    Seed("images", "interlaced.lbm", Prefixed(0, MakeLbm(4, 2, pixels, {}, 0, "ILBM")));
    Seed("images", "refused_large.lbm", Prefixed(0, RefusedLargeLbm()));
    Seed("images", "picture.pcx", Prefixed(1, MakePcx(12, 5, pixels, MakePalette())));
    const FileBytes wal = MakeWal(Texture("a", "", 0, 0, 0));
    Seed("images", "texture.wal", Prefixed(2, wal));
    // The leading byte is 0 for LBM, 1 for PCX and 2 for WAL; here 4 and 8 are added, making 14.
    Seed("images", "coloured.wal", Prefixed(2 | 4 | 8, wal));
}

// The reverse of the wal target's SplitFiles: the separator goes between files, not before the
// first or after the last, so four files take three of them.
FileBytes Joined(const std::vector<FileBytes>& files) {
    FileBytes out;
    for (size_t i = 0; i < files.size(); i++) {
        if (i)
            out.insert(out.end(), {'W', 'A', 'L', '|'});
        out.insert(out.end(), files[i].begin(), files[i].end());
    }
    return out;
}

void WalSeeds() {
    // The animation names lead f0 to f1, f1 to f2 and f2 back to f1, a loop that f0 enters but is
    // not part of. f3 names itself, the shortest loop.
    const FileBytes f0 = MakeWal(Texture("f0", "f1", 1, 8, 300));
    const FileBytes f1 = MakeWal(Texture("f1", "f2", 0, 0, 0));
    const FileBytes f2 = MakeWal(Texture("f2", "f1", 0x10, 0, 0));
    const FileBytes f3 = MakeWal(Texture("f3", "f3", 0, 0x8000, 0));
    Seed("wal", "loose_chain", Prefixed(0, Joined({f0, f1, f2, f3})));
    Seed("wal", "pak_chain", Prefixed(1, Joined({f0, f1, f2, f3})));
    // Sixty bytes end inside the 100-byte header, four bytes into the animation name. The target
    // fills the other three slots with empty files, which it does not write when they are loose.
    Seed("wal", "short_header", Prefixed(0, FileBytes(f0.begin(), f0.begin() + 60)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds <corpus directory>\n");
        return 1;
    }
    corpus_root = argv[1];
    if (corpus_root.back() != '/')
        corpus_root += "/";
    TokenizerSeeds();
    MapSeeds();
    LevelSeeds();
    VisSeeds();
    PortalSeeds();
    PakSeeds();
    ImageSeeds();
    WalSeeds();
    return 0;
}
