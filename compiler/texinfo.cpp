// compiler/texinfo.cpp
#include "compiler/texinfo.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/core.h"
#include "common/pak.h"
#include "compiler/settings.h"

TextureEntry map_textures[MAX_MAP_TEXTURES];
int num_map_textures;

namespace {

// Hash indexes over both tables. Each bucket chains its entries in index order,
// so the first match met in a bucket is the first match of the whole table, as a
// linear scan would find it.
constexpr int TEXTURE_BUCKETS = 1024;
constexpr int TEXINFO_BUCKETS = 4096;

int texture_bucket_head[TEXTURE_BUCKETS];
int texture_bucket_tail[TEXTURE_BUCKETS];
int texture_chain[MAX_MAP_TEXTURES];

int texinfo_bucket_head[TEXINFO_BUCKETS];
int texinfo_bucket_tail[TEXINFO_BUCKETS];
int texinfo_chain[MAX_MAP_TEXINFO];
// Texinfos below this count are in the index. The level loader may fill the table
// (the -onlyents mode appends to a loaded level), so the index catches up lazily.
int texinfo_indexed;

// Base texture axes: plane normal, s axis, t axis; a side takes the row whose
// normal lies closest to its own.
const Vector kBaseAxes[6][3] = {
    {{0, 0, 1}, {1, 0, 0}, {0, -1, 0}},
    {{0, 0, -1}, {1, 0, 0}, {0, -1, 0}},
    {{1, 0, 0}, {0, 1, 0}, {0, 0, -1}},
    {{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}},
    {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}},
    {{0, -1, 0}, {1, 0, 0}, {0, 0, -1}},
};

unsigned HashBytes(unsigned h, const void* data, size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

// Texture names are 32-byte fields; one loaded from a level file may fill its
// field without a NUL.
unsigned HashName(unsigned h, const char (&name)[32]) {
    return HashBytes(h, name, strnlen(name, sizeof name));
}

// Equal floats must hash alike: -0 and +0 compare equal, so both hash as +0.
unsigned HashFloat(unsigned h, float f) {
    if (f == 0)
        f = 0;
    return HashBytes(h, &f, sizeof f);
}

int TextureBucket(const char* name) {
    return static_cast<int>(HashBytes(2166136261u, name, strlen(name)) % TEXTURE_BUCKETS);
}

// Only the fields that sharing compares go into the key.
int TexinfoBucket(const LevelTexinfo& tx, const float surface[3]) {
    unsigned h = 2166136261u;
    h = HashBytes(h, &tx.flags, sizeof tx.flags);
    h = HashBytes(h, &tx.value, sizeof tx.value);
    h = HashName(h, tx.texture);
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 4; j++)
            h = HashFloat(h, tx.vecs[i][j]);
    for (int i = 0; i < 3; i++)
        h = HashFloat(h, surface[i]);
    return static_cast<int>(h % TEXINFO_BUCKETS);
}

void LinkIntoBucket(int* head, int* tail, int* chain, int bucket, int index) {
    chain[index] = -1;
    if (head[bucket] < 0)
        head[bucket] = index;
    else
        chain[tail[bucket]] = index;
    tail[bucket] = index;
}

void ClearBuckets(int* head, int* tail, int count) {
    for (int i = 0; i < count; i++)
        head[i] = tail[i] = -1;
}

bool index_ready;

void PrepareIndexes() {
    if (index_ready)
        return;
    ClearBuckets(texture_bucket_head, texture_bucket_tail, TEXTURE_BUCKETS);
    for (int i = 0; i < num_map_textures; i++)
        LinkIntoBucket(texture_bucket_head, texture_bucket_tail, texture_chain,
                       TextureBucket(map_textures[i].name), i);
    ClearBuckets(texinfo_bucket_head, texinfo_bucket_tail, TEXINFO_BUCKETS);
    texinfo_indexed = 0;
    index_ready = true;
}

void SurfaceValuesOf(const SideTexture& side, float out[3]) {
    for (int i = 0; i < 3; i++)
        out[i] = static_cast<float>(side.surface[i]);
}

void CatchUpTexinfoIndex() {
    PrepareIndexes();
    if (num_level_texinfo < texinfo_indexed) {
        // The table was emptied behind our back: index it again from the start.
        ClearBuckets(texinfo_bucket_head, texinfo_bucket_tail, TEXINFO_BUCKETS);
        texinfo_indexed = 0;
    }
    for (; texinfo_indexed < num_level_texinfo; texinfo_indexed++) {
        const Vector& c = level_surface_colors[texinfo_indexed];
        float surface[3] = {c.x, c.y, c.z};
        LinkIntoBucket(texinfo_bucket_head, texinfo_bucket_tail, texinfo_chain,
                       TexinfoBucket(level_texinfo[texinfo_indexed], surface), texinfo_indexed);
    }
}

// The first texinfo, in index order, that the candidate may share; -1 when none.
int FindSharedTexinfo(const LevelTexinfo& candidate, const SideTexture& side) {
    CatchUpTexinfoIndex();
    float surface[3];
    SurfaceValuesOf(side, surface);
    for (int i = texinfo_bucket_head[TexinfoBucket(candidate, surface)]; i >= 0; i = texinfo_chain[i])
        if (TexinfoMatches(i, candidate, side))
            return i;
    return -1;
}

int AppendTexinfo(const LevelTexinfo& tx, const SideTexture& side) {
    CatchUpTexinfoIndex();
    // CheckTexinfoCount stops the run as the count reaches the capacity, so an
    // append always has room; the check here guards a table filled elsewhere.
    if (num_level_texinfo >= MAX_MAP_TEXINFO)
        FatalError("ERROR: texino count exceeds HEWMAPX limit (%i).", MAX_MAP_TEXINFO);
    int index = num_level_texinfo;
    level_texinfo[index] = tx;
    level_surface_colors[index] =
        Vector{static_cast<float>(side.surface[0]), static_cast<float>(side.surface[1]),
               static_cast<float>(side.surface[2])};
    num_level_texinfo++;
    num_level_surface_colors = num_level_texinfo;
    float surface[3];
    SurfaceValuesOf(side, surface);
    LinkIntoBucket(texinfo_bucket_head, texinfo_bucket_tail, texinfo_chain,
                   TexinfoBucket(tx, surface), index);
    texinfo_indexed = num_level_texinfo;
    CheckTexinfoCount();
    return index;
}

// Sides that need no texinfo of their own share texinfo 0: nothing is drawn of
// them, or their brush's sides lose their texinfos anyway.
bool UsesTexinfoZero(const SideTexture& side, int contents) {
    const char* name = side.name;
    if (!name[0])
        return true;
    if (strcmp(name, "system/caulk") == 0 || strcmp(name, "common/caulk") == 0)
        return true;
    if (strncmp(name, "system/nodraw", 13) == 0 || strncmp(name, "common/nodraw", 13) == 0)
        return true;
    if (contents & (0x1000000 | 0x10000 | 0x20000))
        return true;
    return contents == 0x8000;
}

// The side copy that names the next frame, or false when the texture has none.
bool NextFrameSide(const SideTexture& side, SideTexture& next) {
    const TextureEntry& entry = map_textures[TextureIndexForName(side.name)];
    if (!entry.animname[0])
        return false;
    next = side;
    CopyBounded(next.name, sizeof next.name, entry.animname);
    return true;
}

int32_t ReadInt32(const unsigned char* p) {
    int32_t v;
    memcpy(&v, p, sizeof v);
    return LongFromLittle(v);
}

// Reads the header fields of a loaded .wal into the entry. A file shorter than
// the fields is read as far as it goes; the rest stays zero.
void ReadWalHeader(TextureEntry& entry, const unsigned char* data, int length) {
    unsigned char header[WAL_HEADER_READ] = {};
    memcpy(header, data, length < WAL_HEADER_READ ? length : WAL_HEADER_READ);
    entry.flags = ReadInt32(header + WAL_FLAGS_OFFSET);
    entry.value = ReadInt32(header + WAL_VALUE_OFFSET);
    entry.contents = ReadInt32(header + WAL_CONTENTS_OFFSET);
    // The field is 32 bytes; a file that fills it without a NUL still ends there.
    char anim[33] = {};
    memcpy(anim, header + WAL_ANIMNAME_OFFSET, 32);
    CopyBounded(entry.animname, sizeof entry.animname, anim);
}

int FindTexture(const char* name) {
    PrepareIndexes();
    for (int i = texture_bucket_head[TextureBucket(name)]; i >= 0; i = texture_chain[i])
        if (strcmp(map_textures[i].name, name) == 0)
            return i;
    return -1;
}

// Adds and loads one texture; returns its index.
int LoadTexture(const char* name) {
    if (num_map_textures == MAX_MAP_TEXTURES)
        FatalError("MAX_MAP_TEXTURES");
    int index = num_map_textures;
    TextureEntry& entry = map_textures[index];
    entry = {};
    CopyBounded(entry.name, sizeof entry.name, name);

    char path[1024];
    FormatBounded(path, sizeof path, "textures/%s.wal", name);
    char* data = nullptr;
    int length = LoadPakFile(path, &data);
    if (data) {
        ReadWalHeader(entry, reinterpret_cast<const unsigned char*>(data), length);
        delete[] data;
    } else {
        printf("Couldn't load %s\n", path);
    }
    num_map_textures++;
    LinkIntoBucket(texture_bucket_head, texture_bucket_tail, texture_chain, TextureBucket(entry.name),
                   index);
    return index;
}

}  // namespace

void RebuildTexinfoIndex() {
    PrepareIndexes();
    ClearBuckets(texinfo_bucket_head, texinfo_bucket_tail, TEXINFO_BUCKETS);
    texinfo_indexed = 0;
}

void ResetTextures() {
    for (int i = 0; i < num_map_textures; i++)
        map_textures[i] = {};
    num_map_textures = 0;
    num_level_texinfo = 0;
    num_level_surface_colors = 0;
    index_ready = false;
}

int TextureIndexForName(const char* name) {
    // Stored names hold at most 63 characters; look up what would be stored.
    char key[sizeof map_textures[0].name];
    CopyBounded(key, sizeof key, name);
    int found = FindTexture(key);
    if (found >= 0)
        return found;
    int index = LoadTexture(key);
    // Load the rest of the animation chain now, up to the first frame already known.
    // A loop rather than recursion: a chain may be as long as the table.
    char next[sizeof map_textures[0].animname];
    CopyBounded(next, sizeof next, map_textures[index].animname);
    while (next[0] && FindTexture(next) < 0) {
        int frame = LoadTexture(next);
        CopyBounded(next, sizeof next, map_textures[frame].animname);
    }
    return index;
}

void ChooseTextureAxes(const Vector& normal, bool terrain, Vector& s_axis, Vector& t_axis) {
    // Terrain is always projected from above or below.
    int rows = terrain ? 2 : 6;
    int best_row = 0;
    float best = 0;
    for (int row = 0; row < rows; row++) {
        float dot = DotProduct(kBaseAxes[row][0], normal);
        if (dot > best) {
            best = dot;
            best_row = row;
        }
    }
    s_axis = kBaseAxes[best_row][1];
    t_axis = kBaseAxes[best_row][2];
}

bool TexinfoMatches(int stored, const LevelTexinfo& candidate, const SideTexture& side) {
    const LevelTexinfo& tx = level_texinfo[stored];
    if (tx.flags != candidate.flags || tx.value != candidate.value)
        return false;
    if (strncmp(tx.texture, candidate.texture, sizeof tx.texture) != 0)
        return false;
    const Vector& colour = level_surface_colors[stored];
    if (colour.x != side.surface[0] || colour.y != side.surface[1] || colour.z != side.surface[2])
        return false;
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 4; j++)
            if (tx.vecs[i][j] != candidate.vecs[i][j])
                return false;
    return true;
}

void CheckTexinfoCount() {
    if (num_level_texinfo == ORIGINAL_TEXINFO_LIMIT)
        printf("WARNING: texinfo count exceeds original V2 limit (%i).\n", ORIGINAL_TEXINFO_LIMIT);
    if (num_level_texinfo >= MAX_MAP_TEXINFO)
        FatalError("ERROR: texino count exceeds HEWMAPX limit (%i).", MAX_MAP_TEXINFO);
}

namespace {

// The common end of both texinfo forms: an equal texinfo already in the table
// is shared, otherwise tx is appended and its next animation frame, made by
// make_next, chained to it. The new texinfo is stored before the recursion,
// so a chain that comes back here shares it and closes into a cycle.
template <typename MakeNext>
int ShareOrAppendTexinfo(LevelTexinfo& tx, SideTexture& side, MakeNext make_next) {
    tx.flags = side.flags;
    tx.value = side.value;
    int shared = FindSharedTexinfo(tx, side);
    if (shared >= 0)
        return shared;
    tx.nexttexinfo = -1;
    int index = AppendTexinfo(tx, side);
    SideTexture next;
    if (NextFrameSide(side, next))
        level_texinfo[index].nexttexinfo = make_next(next);
    return index;
}

}  // namespace

int TexinfoFromShiftRotateScale(const Vector& normal, SideTexture& side, const Vector& origin,
                                int contents, bool terrain) {
    if (UsesTexinfoZero(side, contents))
        return 0;
    LevelTexinfo tx = {};
    CopyBounded(tx.texture, sizeof tx.texture, side.name);

    Vector axis[2];
    ChooseTextureAxes(normal, terrain, axis[0], axis[1]);
    for (int i = 0; i < 2; i++)
        if (side.scale[i] == 0)
            side.scale[i] = 1;

    // The origin's offsets come from the unrotated base axes.
    float d[2];
    for (int i = 0; i < 2; i++)
        d[i] = origfix ? DotProduct(axis[i], origin) / side.scale[i] : DotProduct(origin, axis[i]);

    float sinv, cosv;
    if (side.rotate == 0) {
        sinv = 0;
        cosv = 1;
    } else if (side.rotate == 90) {
        sinv = 1;
        cosv = 0;
    } else if (side.rotate == 180) {
        sinv = 0;
        cosv = -1;
    } else if (side.rotate == 270) {
        sinv = -1;
        cosv = 0;
    } else {
        double angle = side.rotate / 180.0 * 3.141592653589793;
        sinv = static_cast<float>(std::sin(angle));
        cosv = static_cast<float>(std::cos(angle));
    }
    if (origfix) {
        float ds = cosv * d[0] - sinv * d[1];
        float dt = sinv * d[0] + cosv * d[1];
        d[0] = ds;
        d[1] = dt;
    }

    int sv = axis[0].x != 0 ? 0 : axis[0].y != 0 ? 1 : 2;
    int tv = axis[1].x != 0 ? 0 : axis[1].y != 0 ? 1 : 2;
    for (Vector& a : axis) {
        float ns = cosv * a[sv] - sinv * a[tv];
        float nt = sinv * a[sv] + cosv * a[tv];
        a[sv] = ns;
        a[tv] = nt;
    }

    for (int i = 0; i < 2; i++) {
        for (int j = 0; j < 3; j++)
            tx.vecs[i][j] = axis[i][j] / side.scale[i];
        tx.vecs[i][3] = side.shift[i] + d[i];
    }
    return ShareOrAppendTexinfo(tx, side, [&](SideTexture& next) {
        return TexinfoFromShiftRotateScale(normal, next, origin, contents, terrain);
    });
}

int TexinfoFromExplicitAxes(const Vector& s_axis, const Vector& t_axis, SideTexture& side,
                            int contents, bool terrain) {
    if (UsesTexinfoZero(side, contents))
        return 0;
    LevelTexinfo tx = {};
    CopyBounded(tx.texture, sizeof tx.texture, side.name);
    for (int i = 0; i < 2; i++)
        if (side.scale[i] == 0)
            side.scale[i] = 1;
    const Vector* axis[2] = {&s_axis, &t_axis};
    for (int i = 0; i < 2; i++) {
        for (int j = 0; j < 3; j++)
            tx.vecs[i][j] = (*axis[i])[j] / side.scale[i];
        tx.vecs[i][3] = side.shift[i];
    }
    return ShareOrAppendTexinfo(tx, side, [&](SideTexture& next) {
        return TexinfoFromExplicitAxes(s_axis, t_axis, next, contents, terrain);
    });
}

int TexinfoShiftedByOrigin(int texinfo_index, const SideTexture& side, const Vector& origin) {
    if (texinfo_index < 0 || (origin.x == 0 && origin.y == 0 && origin.z == 0))
        return texinfo_index;
    // Texinfo 0 handed out before any texinfo existed has nothing to move.
    if (texinfo_index >= num_level_texinfo)
        return texinfo_index;
    LevelTexinfo tx = level_texinfo[texinfo_index];
    for (int i = 0; i < 2; i++) {
        Vector v{tx.vecs[i][0], tx.vecs[i][1], tx.vecs[i][2]};
        tx.vecs[i][3] += DotProduct(origin, v);
    }
    int shared = FindSharedTexinfo(tx, side);
    if (shared >= 0)
        return shared;
    int unmoved_next = tx.nexttexinfo;
    tx.nexttexinfo = -1;
    int index = AppendTexinfo(tx, side);
    SideTexture next;
    if (NextFrameSide(side, next))
        level_texinfo[index].nexttexinfo = TexinfoShiftedByOrigin(unmoved_next, next, origin);
    return index;
}

void TextureCheckAnimationLoop(int texinfo_index) {
    int i = texinfo_index;
    if (i < 0 || i >= MAX_MAP_TEXINFO)
        FatalError("TextureCheckAnimationLoop: invalid texnum (%i)", i);
    if (i >= num_level_texinfo)
        FatalError("TextureCheckAnimationLoop: texnum (%i) exceeds texinfo count", i);
    int n = level_texinfo[i].nexttexinfo;
    if (n < 0 || n >= num_level_texinfo)
        return;
    int cur = n;
    int steps = 0;
    while (level_texinfo[cur].nexttexinfo >= 0) {
        int link = level_texinfo[cur].nexttexinfo;
        if (link >= num_level_texinfo || cur == i)
            return;
        // A texinfo loaded from a level (-onlyents) may fill its name without a NUL.
        if (++steps == MAX_ANIMATION_STEPS)
            FatalError("ERROR: infinite texture animation loop.\nCheck your .wal anim linkages for the "
                       "chain starting with %.*s!",
                       static_cast<int>(sizeof level_texinfo[i].texture), level_texinfo[i].texture);
        cur = link;
    }
}
