// compiler/mapfile.cpp
#include "compiler/mapfile.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/core.h"
#include "common/tokenizer.h"
#include "compiler/brushes.h"
#include "compiler/planes.h"
#include "compiler/settings.h"
#include "compiler/texinfo.h"

int mapversion;
int num_map_areaportals;
Vector map_mins, map_maxs;

namespace {

// Brushes of a merged entity wait here while the ones in between move up.
MapBrush merge_scratch[MAX_MAP_BRUSHES];

// The standard conversion, held to the int range.
int IntegerOfText(const char* text) {
    long long v = strtoll(text, nullptr, 10);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

bool IsZero(const Vector& v) { return v.x == 0 && v.y == 0 && v.z == 0; }

// Shifts the brushes of an entity by its origin: planes move along their normals,
// texinfos are made again for the moved position, windings are rebuilt.
void MoveEntityBrushes(const Entity* e) {
    const Vector& origin = e->origin;
    for (int b = e->first_brush; b < e->first_brush + e->num_brushes; b++) {
        MapBrush& brush = map_brushes[b];
        for (int s = 0; s < brush.numsides; s++) {
            BrushSide& side = brush.sides[s];
            SideTexture& st = side_textures[&side - map_brush_sides];
            const MapPlane& plane = map_planes[side.planenum];
            side.planenum = LookupPlane(plane.normal, plane.dist - DotProduct(origin, plane.normal));
            // A clip brush's sides have no texinfo, moved or not.
            if (side.texinfo < 0)
                continue;
            if (mapversion > MAPVERSION_BRACKETED) {
                // A bevel shifts its brush's first texinfo with that side's record,
                // so the moved animation chain is the one of the face itself.
                side.texinfo = TexinfoShiftedByOrigin(side.texinfo, st, origin);
            } else {
                // A bevel has no texture parameters of its own: rebuilt from none,
                // it is a side that needs no texinfo and shares texinfo 0, instead
                // of projecting its brush's first texture onto the bevel plane.
                SideTexture none{};
                SideTexture& params = side.bevel ? none : st;
                side.texinfo = TexinfoFromShiftRotateScale(map_planes[side.planenum].normal, params, origin,
                                                           side.contents, false);
            }
        }
        MakeMapBrushWindings(brush);
    }
}

// Reads one entity of the map; false at the end of the map.
bool ParseEntity() {
    if (!NextToken(true))
        return false;
    if (strcmp(token_text, "{") != 0)
        FatalError("ParseEntity: { not found\n  Last brush: %s", last_brush_text);
    Entity* e = AllocEntity();
    e->first_brush = nummapbrushes;

    for (;;) {
        if (!NextToken(true))
            FatalError("ParseEntity: EOF without closing brace\n  Last brush: %s", last_brush_text);
        if (strcmp(token_text, "}") == 0)
            break;
        if (strcmp(token_text, "{") == 0) {
            ParseMapBrush(e);
            continue;
        }
        EntityPair* pair = ParseEpar();
        pair->next = e->pairs;
        e->pairs = pair;
        if (strcmp(pair->key, "mapversion") == 0) {
            mapversion = IntegerOfText(pair->value);
            DropFirstPair(e);
            printf("File has map format format %i.\n", mapversion);
        }
    }

    VectorOfKey(e, "origin", e->origin);
    if (!IsZero(e->origin))
        MoveEntityBrushes(e);

    const char* classname = ValueOfKey(e, "classname");
    if (strcmp(classname, "func_group") == 0) {
        MergeEntityIntoWorld(e);
        return true;
    }
    if (strcmp(classname, "func_areaportal") == 0) {
        if (e->num_brushes != 1)
            FatalError("Entity %i: func_areaportal can only be a single brush\n  Last Brush: %s",
                       static_cast<int>(e - entities), last_brush_text);
        e->areaportal_number = ++num_map_areaportals;
        map_brushes[e->first_brush].contents = CONTENTS_AREAPORTAL;
        char style[16];
        FormatBounded(style, sizeof style, "%i", e->areaportal_number);
        SetPairValue(e, "style", style);
        MergeEntityIntoWorld(e);
    }
    return true;
}

void MeasureWorldBounds() {
    ResetBounds(map_mins, map_maxs);
    if (num_entities == 0)
        return;
    for (int b = 0; b < entities[0].num_brushes; b++) {
        const MapBrush& brush = map_brushes[b];
        // A brush whose windings all vanished keeps empty bounds and is left out.
        if (brush.mins.x > max_bound)
            continue;
        ExtendBounds(brush.mins, map_mins, map_maxs);
        ExtendBounds(brush.maxs, map_mins, map_maxs);
    }
}

void PrintStatistics() {
    VerbosePrint("%5i brushes\n", nummapbrushes);
    VerbosePrint("%5i clipbrushes\n", c_clipbrushes);
    VerbosePrint("%5i total sides\n", num_map_brush_sides);
    VerbosePrint("%5i boxbevels\n", c_boxbevels);
    VerbosePrint("%5i edgebevels\n", c_edgebevels);
    VerbosePrint("%5i entities\n", num_entities);
    VerbosePrint("%5i planes\n", num_map_planes);
    VerbosePrint("%5i areaportals\n", num_map_areaportals);
    VerbosePrint("size: %5.0f,%5.0f,%5.0f to %5.0f,%5.0f,%5.0f\n", map_mins.x, map_mins.y, map_mins.z, map_maxs.x,
                 map_maxs.y, map_maxs.z);
}

// Everything after the script is open.
void ReadOpenedMap() {
    while (ParseEntity()) {
    }
    for (int i = 0; i < num_level_texinfo; i++)
        TextureCheckAnimationLoop(i);
    printf("scanned %i texinfo for infinite anim loops\n", num_level_texinfo);
    MeasureWorldBounds();
    PrintStatistics();
}

// The loader reads the map into empty brush and entity tables; the texinfo
// table may already hold a loaded level's texinfos, which sides may share.
void StartMapTables() {
    ResetMapBrushes();
    for (int i = 0; i < num_entities; i++)
        while (entities[i].pairs)
            DropFirstPair(&entities[i]);
    num_entities = 0;
    RebuildTexinfoIndex();
    num_map_areaportals = 0;
}

}  // namespace

void MergeEntityIntoWorld(Entity* e) {
    Entity* world = &entities[0];
    // The world already owns its own brushes.
    if (e == world)
        return;
    int n = e->num_brushes;
    int w = world->first_brush + world->num_brushes;
    int between = e->first_brush - w;
    memcpy(merge_scratch, &map_brushes[e->first_brush], sizeof(MapBrush) * n);
    memmove(&map_brushes[w + n], &map_brushes[w], sizeof(MapBrush) * between);
    memcpy(&map_brushes[w], merge_scratch, sizeof(MapBrush) * n);
    world->num_brushes += n;
    for (int i = 1; i < num_entities; i++)
        entities[i].first_brush += n;
    e->num_brushes = 0;
}

void LoadMapFile(const char* path) {
    VerbosePrint("--- LoadMapFile ---\n");
    OpenScriptFile(path);
    StartMapTables();
    ReadOpenedMap();
}

void LoadMapFileFromText(const char* name, const char* text, int length) {
    VerbosePrint("--- LoadMapFile ---\n");
    ScriptFromMemory(text, length, name);
    StartMapTables();
    ReadOpenedMap();
}
