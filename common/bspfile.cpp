// common/bspfile.cpp
#include "common/bspfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/core.h"

// Keeps one level in fixed global tables and moves it between them and a BSP file. Loading
// validates the header, clears the tables, then copies each lump in after checking its bounds and
// record count. Saving streams the tables to a temporary file, goes back to fill in the lump
// directory, and renames the result over the target. The flag here is set by each load and picks
// which of the two file forms the next save writes. The visibility functions decode rows straight
// out of level_visibility. All of this state is global, so loads and saves must not overlap.
bool variant_format = false;

LevelModel level_models[MAX_MAP_MODELS];
int num_level_models;

LevelVertex level_vertexes[MAX_MAP_VERTS];
int num_level_vertexes;

LevelPlane level_planes[MAX_MAP_PLANES];
int num_level_planes;

LevelNode level_nodes[MAX_MAP_NODES];
int num_level_nodes;

LevelTexinfo level_texinfo[MAX_MAP_TEXINFO];
int num_level_texinfo;

LevelFace level_faces[MAX_MAP_FACES];
int num_level_faces;

LevelLeaf level_leafs[MAX_MAP_LEAFS];
int num_level_leafs;

uint16_t level_leaffaces[MAX_MAP_LEAFFACES];
int num_level_leaffaces;

uint16_t level_leafbrushes[MAX_MAP_LEAFBRUSHES];
int num_level_leafbrushes;

LevelEdge level_edges[MAX_MAP_EDGES];
int num_level_edges;

int32_t level_surfedges[MAX_MAP_SURFEDGES];
int num_level_surfedges;

LevelBrush level_brushes[MAX_MAP_BRUSHES];
int num_level_brushes;

LevelBrushSide level_brushsides[MAX_MAP_BRUSHSIDES];
int num_level_brushsides;

LevelArea level_areas[MAX_MAP_AREAS];
int num_level_areas;

LevelAreaPortal level_areaportals[MAX_MAP_AREAPORTALS];
int num_level_areaportals;

// A file without this lump still gets a count: loading sets it to the texinfo count and leaves
// every entry zero.
Vector level_surface_colors[MAX_MAP_TEXINFO];
int num_level_surface_colors;

uint8_t level_lighting[MAX_MAP_LIGHTING];
int level_lighting_size;

uint8_t level_visibility[MAX_MAP_VISIBILITY];
int level_visibility_size;

// One byte longer than the largest lump accepted, so the terminator written after loading always
// fits.
char level_entity_text[MAX_MAP_ENTSTRING + 1];
int level_entity_text_size;

uint8_t level_pop[MAX_MAP_POP];

// Owned here and allocated with new[]. Null means no stored lump was loaded, which makes a variant
// save build the lists from the faces.
uint8_t* level_planepolys;
int level_planepolys_size;

namespace {

// Version-38 leaves pass through here on their way in and out.
LevelLeaf38 staging_leafs38[MAX_MAP_LEAFS];

// ---- Loading --------------------------------------------------------------

struct LoadImage {
    const char* name;
    // Borrowed from the caller for the length of the load; the tables receive copies.
    const uint8_t* data;
    int length;
    // Sized for the larger directory. With the smaller one the extra entries stay zero and are not
    // read.
    LumpEntry lumps[HEADER_LUMPS_VARIANT];
};

// Goes through memcpy because p may have any alignment inside the file image.
int32_t ReadInt32(const uint8_t* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return LongFromLittle(v);
}

// A lump must lie inside the file and hold whole records. Checked before any
// byte is copied, so a hostile directory never reads out of bounds.
const LumpEntry& CheckLump(const LoadImage& image, int lump, int record_size) {
    const LumpEntry& entry = image.lumps[lump];
    // The sum is taken in 64 bits: offset 2147483647 plus length 1 would overflow an int and could
    // slip past the comparison.
    if (entry.offset < 0 || entry.length < 0 ||
        int64_t(entry.offset) + int64_t(entry.length) > int64_t(image.length))
        FatalError("LoadBSPFile: %s: lump %s lies outside the file (offset %d, length %d, file size %d)",
                   image.name, LumpName(lump), entry.offset, entry.length, image.length);
    // An empty lump passes, since zero is a multiple of every record size.
    if (entry.length % record_size)
        FatalError("LoadBSPFile: odd lump size for %s", LumpName(lump));
    return entry;
}

// Copies a lump into its table and returns its record count; a lump with more
// records than its table is refused rather than allowed to overflow it.
int ReadLump(const LoadImage& image, int lump, void* table, int record_size, int capacity,
             const char* capacity_name) {
    const LumpEntry& entry = CheckLump(image, lump, record_size);
    int count = entry.length / record_size;
    // Compared before the copy below, which trusts the lump's own length.
    if (count > capacity)
        FatalError("LoadBSPFile: %s: lump %s holds %d records, more than %s (%d)", image.name,
                   LumpName(lump), count, capacity_name, capacity);
    if (entry.length)
        memcpy(table, image.data + entry.offset, size_t(entry.length));
    return count;
}

// ---- Saving ---------------------------------------------------------------

// The file being written by SaveBSPFile; BuildPlanePolys appends to it.
FILE* save_file;
std::string save_path;
std::string save_temp_path;
// Bytes written so far, which is also the file offset the next lump will start at.
int64_t save_position;
// Filled in by WriteLump as each lump goes out, so the directory is complete only after the last
// one.
LumpEntry save_lumps[HEADER_LUMPS_VARIANT];

// The half-written file is removed so that only the old level remains.
[[noreturn]] void SaveFailure(const char* what, int err) {
    // Already null when the failure came from closing or renaming, so the stream is not closed
    // twice.
    if (save_file)
        fclose(save_file);
    save_file = nullptr;
    remove(save_temp_path.c_str());
    FatalError("%s: %s (%s)", what, save_path.c_str(), strerror(err));
}

void WriteChecked(const void* data, size_t length) {
    // An empty vector may hand over a null pointer, which must not reach fwrite.
    if (length == 0)
        return;
    if (fwrite(data, 1, length, save_file) != length)
        SaveFailure("File write failure", errno);
    // The second header write advances this too, which does no harm because no lump follows it.
    save_position += int64_t(length);
}

// Appends a lump at the current position and records where it went. Lumps may therefore be written
// in any order, but each at most once per save, as a second write would replace the directory
// entry.
void WriteLump(int lump, const void* data, int length) {
    // Offsets are stored as signed 32-bit values, so the end of the lump is checked in 64 bits
    // before the position is narrowed.
    if (save_position + length > INT32_MAX)
        SaveFailure("SaveBSPFile: level too large for its lump offsets", EFBIG);
    save_lumps[lump].offset = int32_t(save_position);
    save_lumps[lump].length = length;
    WriteChecked(data, size_t(length));
    static const uint8_t zeros[4] = {};
    // Pads to a multiple of four: length 5 gives (4 - 1) & 3 = 3 bytes, and length 8 gives 4 & 3 =
    // 0. The directory keeps the unpadded length.
    int padding = (4 - (length & 3)) & 3;
    WriteChecked(zeros, size_t(padding));
}

// Runs twice per save, first to reserve the space and then to store the real directory. Both calls
// must pass the same lump count, or the second would cover a different span than the first
// reserved.
void WriteHeader(int version, int num_lumps) {
    uint8_t header[BSP_HEADER_SIZE_VARIANT];
    memcpy(header, BSP_MAGIC, 4);
    int32_t v = version;
    memcpy(header + 4, &v, 4);
    memcpy(header + 8, save_lumps, size_t(8 * num_lumps));
    WriteChecked(header, size_t(8 + 8 * num_lumps));
}

// ---- Face lists per plane ---------------------------------------------------

// The plane a face is listed under: its own for side 0, the flipped twin for side 1.
int PlanePolyTarget(const LevelFace& face) {
    if (face.side == 0)
        return face.planenum;
    if (face.side == 1)
        return face.planenum + 1;
    // Any other side value puts the face in no list; both passes in BuildPlanePolys skip negative
    // targets.
    return -1;
}

// Prints the dots and digits of the progress line; a full line reads 0...1...9.
struct PlaneProgress {
    // Planes per dot. The full line has 27 dots, three before each digit from 1 to 9: with 270
    // planes a dot comes every 10 planes and a digit every 30.
    int step;
    int since_dot = 0;
    int dots = 0;
    int digit = 0;

    explicit PlaneProgress(int plane_count) : step(plane_count / 27) {
        printf("%d", 0);
    }
    void PlaneDone() {
        // The division rounds down, so planes can be left over once the line is full. With 280
        // planes the last 10 print nothing.
        if (digit == 9)
            return;
        // A step of 0 (fewer than 27 planes) puts a dot after every plane.
        if (++since_dot < step)
            return;
        since_dot = 0;
        printf(".");
        if (++dots % 3 == 0)
            printf("%d", ++digit);
    }
};

}  // namespace

// ---- Tables -------------------------------------------------------------------

void ResetLevelTables() {
    num_level_models = 0;
    num_level_vertexes = 0;
    num_level_planes = 0;
    num_level_nodes = 0;
    num_level_texinfo = 0;
    num_level_faces = 0;
    num_level_leafs = 0;
    num_level_leaffaces = 0;
    num_level_leafbrushes = 0;
    num_level_edges = 0;
    num_level_surfedges = 0;
    num_level_brushes = 0;
    num_level_brushsides = 0;
    num_level_areas = 0;
    num_level_areaportals = 0;
    num_level_surface_colors = 0;
    // Cleared in full because loading the smaller form sets the colour count without reading any
    // colours.
    memset(level_surface_colors, 0, sizeof(level_surface_colors));
    level_lighting_size = 0;
    level_visibility_size = 0;
    level_entity_text_size = 0;
    level_entity_text[0] = 0;
    // Cleared in full because a save writes the whole table, whatever length was loaded.
    memset(level_pop, 0, sizeof(level_pop));
    delete[] level_planepolys;
    level_planepolys = nullptr;
    level_planepolys_size = 0;
}

// The names are indexed by lump number, so their order must follow the lump constants. Numbers out
// of range get a fixed text, so error messages can pass any value.
const char* LumpName(int lump) {
    static const char* const names[HEADER_LUMPS_VARIANT] = {
        "LUMP_ENTITIES",    "LUMP_PLANES",      "LUMP_VERTEXES",       "LUMP_VISIBILITY",
        "LUMP_NODES",       "LUMP_TEXINFO",     "LUMP_FACES",          "LUMP_LIGHTING",
        "LUMP_LEAFS",       "LUMP_LEAFFACES",   "LUMP_LEAFBRUSHES",    "LUMP_EDGES",
        "LUMP_SURFEDGES",   "LUMP_MODELS",      "LUMP_BRUSHES",        "LUMP_BRUSHSIDES",
        "LUMP_POP",         "LUMP_AREAS",       "LUMP_AREAPORTALS",    "TK_LUMP_EXTSURFINFO",
        "TK_LUMP_PLANEPOLYS",
    };
    if (lump < 0 || lump >= HEADER_LUMPS_VARIANT)
        return "unknown lump";
    return names[lump];
}

// The fields both leaf forms have; only the variant field is the 41 form's own.
template <typename From, typename To>
void CopySharedLeafFields(const From& a, To& b) {
    b.contents = a.contents;
    b.cluster = a.cluster;
    b.area = a.area;
    for (int k = 0; k < 3; k++) {
        b.mins[k] = a.mins[k];
        b.maxs[k] = a.maxs[k];
    }
    b.firstleafface = a.firstleafface;
    b.numleaffaces = a.numleaffaces;
    b.firstleafbrush = a.firstleafbrush;
    b.numleafbrushes = a.numleafbrushes;
}

void LeafsFromVersion38(const LevelLeaf38* in, LevelLeaf* out, int count) {
    for (int i = 0; i < count; i++) {
        CopySharedLeafFields(in[i], out[i]);
        // The version 38 record has no such field, so every leaf gets -1 here.
        out[i].variant = -1;
    }
}

// The variant field is dropped, as the smaller record has no room for it.
void LeafsToVersion38(const LevelLeaf* in, LevelLeaf38* out, int count) {
    for (int i = 0; i < count; i++)
        CopySharedLeafFields(in[i], out[i]);
}

// ---- Loading -------------------------------------------------------------------

void LoadBSPFile(const char* path) {
    char* buffer = nullptr;
    int length = LoadWholeFile(path, &buffer);
    LoadBSPFileFromMemory(path, reinterpret_cast<const uint8_t*>(buffer), length);
    // Can be freed at once, since the load has copied everything it keeps into the tables.
    free(buffer);
}

void LoadBSPFileFromMemory(const char* name, const uint8_t* data, int length) {
    // Each length check comes before the read that needs it: 4 bytes for the magic, 8 for the
    // version, then the full directory.
    if (length < 4 || memcmp(data, BSP_MAGIC, 4) != 0)
        FatalError("%s is not a HWMP file", name);
    if (length < 8)
        FatalError("LoadBSPFile: %s: file ends inside the header (%d bytes)", name, length);
    int version = ReadInt32(data + 4);
    if (version != BSP_VERSION && version != BSP_VERSION_VARIANT)
        FatalError("%s is version %i, not %i or %i", name, version, BSP_VERSION, BSP_VERSION_VARIANT);
    bool variant = version == BSP_VERSION_VARIANT;
    int num_lumps = variant ? HEADER_LUMPS_VARIANT : HEADER_LUMPS;
    // Magic and version take 8 bytes and each directory entry another 8, so 21 lumps would need
    // 176 bytes.
    int header_size = 8 + 8 * num_lumps;
    if (length < header_size)
        FatalError("LoadBSPFile: %s: file ends inside the lump directory (%d bytes, %d needed)", name,
                   length, header_size);

    LoadImage image{};
    image.name = name;
    image.data = data;
    image.length = length;
    for (int i = 0; i < num_lumps; i++) {
        // Each entry is an offset followed by a length; entry 2 has them at bytes 24 and 28.
        image.lumps[i].offset = ReadInt32(data + 8 + 8 * i);
        image.lumps[i].length = ReadInt32(data + 12 + 8 * i);
    }

    // Must come before the first ReadLump: it would wipe counts already read, and short or absent
    // lumps rely on the zeros it leaves.
    ResetLevelTables();
    num_level_models =
        ReadLump(image, LUMP_MODELS, level_models, sizeof(LevelModel), MAX_MAP_MODELS, "MAX_MAP_MODELS");
    num_level_vertexes = ReadLump(image, LUMP_VERTEXES, level_vertexes, sizeof(LevelVertex),
                                  MAX_MAP_VERTS, "MAX_MAP_VERTS");
    num_level_planes =
        ReadLump(image, LUMP_PLANES, level_planes, sizeof(LevelPlane), MAX_MAP_PLANES, "MAX_MAP_PLANES");
    if (variant) {
        num_level_leafs =
            ReadLump(image, LUMP_LEAFS, level_leafs, sizeof(LevelLeaf), MAX_MAP_LEAFS, "MAX_MAP_LEAFS");
    } else {
        // The records differ in layout from LevelLeaf, so they are read into the staging table and
        // then widened one by one.
        num_level_leafs = ReadLump(image, LUMP_LEAFS, staging_leafs38, sizeof(LevelLeaf38),
                                   MAX_MAP_LEAFS, "MAX_MAP_LEAFS");
        LeafsFromVersion38(staging_leafs38, level_leafs, num_level_leafs);
    }
    num_level_nodes =
        ReadLump(image, LUMP_NODES, level_nodes, sizeof(LevelNode), MAX_MAP_NODES, "MAX_MAP_NODES");
    num_level_texinfo = ReadLump(image, LUMP_TEXINFO, level_texinfo, sizeof(LevelTexinfo),
                                 MAX_MAP_TEXINFO, "MAX_MAP_TEXINFO");
    num_level_faces =
        ReadLump(image, LUMP_FACES, level_faces, sizeof(LevelFace), MAX_MAP_FACES, "MAX_MAP_FACES");
    num_level_leaffaces = ReadLump(image, LUMP_LEAFFACES, level_leaffaces, sizeof(uint16_t),
                                   MAX_MAP_LEAFFACES, "MAX_MAP_LEAFFACES");
    num_level_leafbrushes = ReadLump(image, LUMP_LEAFBRUSHES, level_leafbrushes, sizeof(uint16_t),
                                     MAX_MAP_LEAFBRUSHES, "MAX_MAP_LEAFBRUSHES");
    num_level_surfedges = ReadLump(image, LUMP_SURFEDGES, level_surfedges, sizeof(int32_t),
                                   MAX_MAP_SURFEDGES, "MAX_MAP_SURFEDGES");
    num_level_edges =
        ReadLump(image, LUMP_EDGES, level_edges, sizeof(LevelEdge), MAX_MAP_EDGES, "MAX_MAP_EDGES");
    num_level_brushes = ReadLump(image, LUMP_BRUSHES, level_brushes, sizeof(LevelBrush),
                                 MAX_MAP_BRUSHES, "MAX_MAP_BRUSHES");
    num_level_brushsides = ReadLump(image, LUMP_BRUSHSIDES, level_brushsides, sizeof(LevelBrushSide),
                                    MAX_MAP_BRUSHSIDES, "MAX_MAP_BRUSHSIDES");
    num_level_areas =
        ReadLump(image, LUMP_AREAS, level_areas, sizeof(LevelArea), MAX_MAP_AREAS, "MAX_MAP_AREAS");
    num_level_areaportals = ReadLump(image, LUMP_AREAPORTALS, level_areaportals,
                                     sizeof(LevelAreaPortal), MAX_MAP_AREAPORTALS, "MAX_MAP_AREAPORTALS");
    // With a record size of 1, the count returned for this lump and the next two is a length in
    // bytes.
    level_visibility_size = ReadLump(image, LUMP_VISIBILITY, level_visibility, 1, MAX_MAP_VISIBILITY,
                                     "MAX_MAP_VISIBILITY");
    level_lighting_size =
        ReadLump(image, LUMP_LIGHTING, level_lighting, 1, MAX_MAP_LIGHTING, "MAX_MAP_LIGHTING");
    level_entity_text_size =
        ReadLump(image, LUMP_ENTITIES, level_entity_text, 1, MAX_MAP_ENTSTRING, "MAX_MAP_ENTSTRING");
    level_entity_text[level_entity_text_size] = 0;

    if (variant) {
        num_level_surface_colors = ReadLump(image, TK_LUMP_EXTSURFINFO, level_surface_colors,
                                            sizeof(Vector), MAX_MAP_TEXINFO, "MAX_MAP_TEXINFO");
        // Kept as read, whatever its contents: only saving uses it, to write it back.
        const LumpEntry& polys = CheckLump(image, TK_LUMP_PLANEPOLYS, 1);
        // Allocated even for an empty lump, so that a non-null pointer tells SaveBSPFile there was
        // one to write back.
        level_planepolys = new uint8_t[size_t(polys.length > 0 ? polys.length : 1)];
        if (polys.length)
            memcpy(level_planepolys, data + polys.offset, size_t(polys.length));
        level_planepolys_size = polys.length;
        variant_format = true;
    } else {
        // One zeroed colour per texinfo, so the colour table matches the texinfo table even though
        // the file had none.
        num_level_surface_colors = num_level_texinfo;
        variant_format = false;
    }
    // The returned count is not needed: a shorter lump leaves the rest of the table at the zeros
    // set by the reset.
    ReadLump(image, LUMP_POP, level_pop, 1, MAX_MAP_POP, "MAX_MAP_POP");
}

// ---- Saving ---------------------------------------------------------------------

void SaveBSPFile(const char* path) {
    bool variant = variant_format;
    int version = variant ? BSP_VERSION_VARIANT : BSP_VERSION;
    int num_lumps = variant ? HEADER_LUMPS_VARIANT : HEADER_LUMPS;
    if (!variant)
        LeafsToVersion38(level_leafs, staging_leafs38, num_level_leafs);

    save_path = path;
    // Sits beside the target, so the rename stays within one directory.
    save_temp_path = save_path + ".tmp";
    memset(save_lumps, 0, sizeof(save_lumps));
    save_position = 0;
    save_file = OpenForWriting(save_temp_path.c_str());
    // A placeholder with an all-zero directory; it moves the position past the header so the first
    // lump gets its true offset.
    WriteHeader(version, num_lumps);

    WriteLump(LUMP_PLANES, level_planes, num_level_planes * int(sizeof(LevelPlane)));
    if (variant)
        WriteLump(LUMP_LEAFS, level_leafs, num_level_leafs * int(sizeof(LevelLeaf)));
    else
        WriteLump(LUMP_LEAFS, staging_leafs38, num_level_leafs * int(sizeof(LevelLeaf38)));
    WriteLump(LUMP_VERTEXES, level_vertexes, num_level_vertexes * int(sizeof(LevelVertex)));
    WriteLump(LUMP_NODES, level_nodes, num_level_nodes * int(sizeof(LevelNode)));
    WriteLump(LUMP_TEXINFO, level_texinfo, num_level_texinfo * int(sizeof(LevelTexinfo)));
    WriteLump(LUMP_FACES, level_faces, num_level_faces * int(sizeof(LevelFace)));
    WriteLump(LUMP_BRUSHES, level_brushes, num_level_brushes * int(sizeof(LevelBrush)));
    WriteLump(LUMP_BRUSHSIDES, level_brushsides, num_level_brushsides * int(sizeof(LevelBrushSide)));
    WriteLump(LUMP_LEAFFACES, level_leaffaces, num_level_leaffaces * int(sizeof(uint16_t)));
    WriteLump(LUMP_LEAFBRUSHES, level_leafbrushes, num_level_leafbrushes * int(sizeof(uint16_t)));
    WriteLump(LUMP_SURFEDGES, level_surfedges, num_level_surfedges * int(sizeof(int32_t)));
    WriteLump(LUMP_EDGES, level_edges, num_level_edges * int(sizeof(LevelEdge)));
    WriteLump(LUMP_MODELS, level_models, num_level_models * int(sizeof(LevelModel)));
    WriteLump(LUMP_AREAS, level_areas, num_level_areas * int(sizeof(LevelArea)));
    WriteLump(LUMP_AREAPORTALS, level_areaportals, num_level_areaportals * int(sizeof(LevelAreaPortal)));
    WriteLump(LUMP_LIGHTING, level_lighting, level_lighting_size);
    WriteLump(LUMP_VISIBILITY, level_visibility, level_visibility_size);
    WriteLump(LUMP_ENTITIES, level_entity_text, level_entity_text_size);
    if (variant)
        WriteLump(TK_LUMP_EXTSURFINFO, level_surface_colors,
                  num_level_surface_colors * int(sizeof(Vector)));
    // Always written at full size, unlike the other lumps, which follow their counts.
    WriteLump(LUMP_POP, level_pop, MAX_MAP_POP);
    if (variant) {
        if (level_planepolys)
            WriteLump(TK_LUMP_PLANEPOLYS, level_planepolys, level_planepolys_size);
        else
            BuildPlanePolys(num_level_planes, num_level_faces, level_faces);
    }

    // The lump offsets are known only now, so the header is written again over the placeholder.
    if (fseek(save_file, 0, SEEK_SET) != 0)
        SaveFailure("File write failure", errno);
    WriteHeader(version, num_lumps);
    // Pushes buffered data out so that a full disk is reported here, before the old level is
    // replaced.
    if (fflush(save_file) != 0)
        SaveFailure("File write failure", errno);
    FILE* f = save_file;
    // Cleared before fclose, because the stream may not be used again even if closing it fails.
    save_file = nullptr;
    if (fclose(f) != 0)
        SaveFailure("File write failure", errno);
    if (rename(save_temp_path.c_str(), save_path.c_str()) != 0)
        SaveFailure("SaveBSPFile: cannot replace", errno);
}

// Writes, for each plane, a face count followed by that many face numbers. Three planes and side-0
// faces on planes 2, 0 and 2 give counts 1, 0, 2, starts 0, 1, 1, 3, and the records 1, 1, 0, 2,
// 0, 2. It appends to the open save file, so it works only during SaveBSPFile.
void BuildPlanePolys(int plane_count, int face_count, const LevelFace* faces) {
    if (!save_file)
        FatalError("BuildPlanePolys: called while no level file is being written");

    // Bucket the faces by the plane they are listed under; walking the faces in
    // order keeps every list in increasing face order.
    std::vector<int> counts(size_t(plane_count > 0 ? plane_count : 0), 0);
    for (int f = 0; f < face_count; f++) {
        int p = PlanePolyTarget(faces[f]);
        if (p >= 0 && p < plane_count)
            counts[size_t(p)]++;
    }
    // One entry more than there are planes, so that plane p's faces always span starts[p] to
    // starts[p + 1], the last plane included.
    std::vector<int> starts(counts.size() + 1, 0);
    for (size_t p = 0; p < counts.size(); p++)
        starts[p + 1] = starts[p] + counts[p];
    std::vector<int32_t> listed(size_t(starts.back()));
    // The next free slot for each plane. A copy is advanced so that starts still marks the list
    // bounds afterwards.
    std::vector<int> fill(starts.begin(), starts.end() - 1);
    for (int f = 0; f < face_count; f++) {
        // Must apply the same test as the counting pass, or a list would spill into its
        // neighbour's slots.
        int p = PlanePolyTarget(faces[f]);
        if (p >= 0 && p < plane_count)
            listed[size_t(fill[size_t(p)]++)] = f;
    }

    std::vector<int32_t> records;
    records.reserve(counts.size() + listed.size());
    PlaneProgress progress(plane_count);
    int min_faces = 0, max_faces = 0, used = 0;
    int64_t total = 0;
    for (int p = 0; p < plane_count; p++) {
        int n = counts[size_t(p)];
        records.push_back(n);
        records.insert(records.end(), listed.begin() + starts[size_t(p)],
                       listed.begin() + starts[size_t(p) + 1]);
        // Plane 0 seeds the minimum; the initial 0 would otherwise never be beaten.
        if (p == 0 || n < min_faces)
            min_faces = n;
        if (n > max_faces)
            max_faces = n;
        if (n > 0)
            used++;
        total += n;
        progress.PlaneDone();
    }

    // A level whose faces use no plane has no average; print 0 rather than divide by it.
    int average = used ? int(total / used) : 0;
    double percentage = plane_count ? double(used) / double(plane_count) * 100.0 : 0.0;
    printf("\n");
    printf("Min faces per plane: %d\n", min_faces);
    printf("Max faces per plane: %d\n", max_faces);
    printf("Avg faces per plane: %d\n", average);
    printf("Percentage of planes used: %.2f%%\n", percentage);
    fflush(stdout);

    WriteLump(TK_LUMP_PLANEPOLYS, records.data(), int(records.size() * sizeof(int32_t)));
}

// ---- Visibility rows ---------------------------------------------------------------

int VisClusterCount() {
    // Too short to hold even the cluster count, which is taken as a level without visibility data.
    if (level_visibility_size < 4)
        return 0;
    int count = ReadInt32(level_visibility);
    if (count < 0 || count > MAX_MAP_CLUSTERS)
        FatalError("DecompressVis: visibility lump claims %d clusters (at most %d)", count,
                   MAX_MAP_CLUSTERS);
    // The count takes 4 bytes and each cluster two 4-byte offsets, so 10 clusters need at least 84
    // bytes.
    if (4 + 8 * int64_t(count) > level_visibility_size)
        FatalError("DecompressVis: visibility lump of %d bytes is too short for the offsets of %d clusters",
                   level_visibility_size, count);
    return count;
}

int VisRowBytes() {
    // One bit per cluster, rounded up to whole bytes: 10 clusters take 2.
    return (VisClusterCount() + 7) / 8;
}

// Nonzero bytes are copied as they are; a zero byte is followed by the number of zero bytes it
// stands for. For a 5-byte row, 05 00 03 80 expands to 05 00 00 00 80. Decoding stops when the row
// is full, so out must hold row_bytes bytes and the input needs no end mark.
void DecompressVisRow(const uint8_t* in, const uint8_t* end, uint8_t* out, int row_bytes) {
    int produced = 0;
    while (produced < row_bytes) {
        if (in >= end)
            FatalError("DecompressVis: row runs past the end of the visibility lump");
        uint8_t b = *in++;
        if (b) {
            out[produced++] = b;
            continue;
        }
        if (in >= end)
            FatalError("DecompressVis: row runs past the end of the visibility lump");
        int run = *in++;
        if (run == 0)
            FatalError("DecompressVis: 0 repeat");
        // A run beyond the row's end would only describe bits that no cluster owns.
        if (run > row_bytes - produced)
            run = row_bytes - produced;
        memset(out + produced, 0, size_t(run));
        produced += run;
    }
}

// Takes a pointer into level_visibility itself, not into a copy, and out must hold VisRowBytes()
// bytes.
void DecompressVis(const uint8_t* in, uint8_t* out) {
    int row_bytes = VisRowBytes();
    uintptr_t start = reinterpret_cast<uintptr_t>(level_visibility);
    uintptr_t at = reinterpret_cast<uintptr_t>(in);
    // Compared as integers, because ordering pointers into different arrays has no defined result.
    // A pointer exactly at the end passes here, but DecompressVisRow refuses it as soon as it
    // needs a byte.
    if (at < start || at > start + uintptr_t(level_visibility_size))
        FatalError("DecompressVis: row does not start inside the visibility lump");
    DecompressVisRow(in, level_visibility + level_visibility_size, out, row_bytes);
}

void DecompressVisCluster(int cluster, int kind, uint8_t* out) {
    int count = VisClusterCount();
    if (cluster < 0 || cluster >= count)
        FatalError("DecompressVis: cluster %d outside the %d clusters of the visibility lump", cluster,
                   count);
    if (kind != VIS_PVS && kind != VIS_PHS)
        FatalError("DecompressVis: row kind %d is neither visible (0) nor hearable (1)", kind);
    // Each cluster has its visible offset first and its hearable one next: cluster 3, hearable, is
    // read at 4 + 24 + 4 = 32. Offsets count from the start of the lump.
    int offset = ReadInt32(level_visibility + 4 + 8 * cluster + 4 * kind);
    if (offset < 0 || offset >= level_visibility_size)
        FatalError("DecompressVis: row offset %d of cluster %d lies outside the visibility lump (%d bytes)",
                   offset, cluster, level_visibility_size);
    DecompressVisRow(level_visibility + offset, level_visibility + level_visibility_size, out,
                     (count + 7) / 8);
}
