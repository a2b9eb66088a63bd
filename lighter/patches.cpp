// lighter/patches.cpp
#include "lighter/patches.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/core.h"
#include "common/entities.h"
#include "lighter/reflectivity.h"
#include "lighter/settings.h"
#include "lighter/smooth.h"
#include "lighter/trace.h"

PatchRecord patches[MAX_PATCHES];
int num_patches;

PatchRecord* face_patches[MAX_MAP_FACES];
Vector face_offset[MAX_MAP_FACES];
int face_entity[MAX_MAP_FACES];

LevelPlane backplanes[MAX_MAP_PLANES];

LevelPlane moved_planes[MAX_MAP_PLANES];
int num_moved_planes;

float total_area;

namespace {

constexpr int32_t SURF_LIGHT = 1;
constexpr int32_t SURF_SKY = 4;
constexpr int32_t SURF_WARP = 8;

// Split points within this distance of the cut count as on it, so a corner
// lying on a cell boundary is not cut off as a sliver.
constexpr float SPLIT_EPSILON = 0.1f;

// Total area is reported in square feet of 8 x 8 units.
constexpr float SQUARE_FEET_PER_UNIT = 0.015625f;
// Far beyond any level the compiler can write, yet small enough that areas and
// distances computed from such points stay finite.
constexpr float MAX_FACE_COORDINATE = 1000000;

// Patches waiting to be split, the front half of a split on top; one entry per
// patch at most, since every entry is a different patch.
int split_stack[MAX_PATCHES + 1];

PatchRecord* AllocPatch(const char* limit_message) {
    if (num_patches == MAX_PATCHES)
        FatalError("%s", limit_message);
    PatchRecord* p = &patches[num_patches++];
    *p = {};
    return p;
}

const LevelPlane* AllocMovedPlane(const LevelPlane& plane, const Vector& offset) {
    if (num_level_planes + num_moved_planes >= MAX_MAP_PLANES)
        FatalError("numplanes + fakeplanes >= MAX_MAP_PLANES");
    LevelPlane& moved = moved_planes[num_moved_planes++];
    moved = plane;
    moved.dist = plane.dist + DotProduct(plane.normal, offset);
    return &moved;
}

const LevelTexinfo& FaceTexinfo(int face) {
    const int t = level_faces[face].texinfo;
    if (t < 0 || t >= num_level_texinfo)
        FatalError("face %i has texinfo %i of %i", face, t, num_level_texinfo);
    return level_texinfo[t];
}

float LargestComponent(const Vector& v) {
    float m = v.x;
    if (v.y > m)
        m = v.y;
    if (v.z > m)
        m = v.z;
    return m;
}

// The colour of an emitter: v scaled so its largest component is 1, unchanged
// when that component is 0. Each component is divided by m: a product with the
// rounded reciprocal can differ in the last bit, and emitted light must come
// out the same as it always has.
Vector NormalizedColor(const Vector& v) {
    const float m = LargestComponent(v);
    return m != 0 ? Vector{v.x / m, v.y / m, v.z / m} : v;
}

// Key values are the map author's text; a number beyond int must not be
// undefined behaviour.
int TruncateToInt(float v) {
    if (!(v > static_cast<float>(INT_MIN) && v < static_cast<float>(INT_MAX)))
        return 0;
    return static_cast<int>(v);
}

bool IsWorldFace(int face) {
    return num_level_models > 0 && face < level_models[0].numfaces;
}

void SetPatchPosition(PatchRecord* p) {
    p->area = MeasureWindingArea(p->winding);
    if (p->area < 1)
        p->area = 1;
    AverageWindingPoint(p->winding, p->origin);
    p->origin = p->origin + p->plane->normal;
    p->cluster = LeafForPoint(p->origin)->cluster;
    if (p->cluster == -1)
        VerbosePrint("patch->cluster == -1\n");
    p->normal = SmoothNormalAt(p->face, p->origin, p->plane->normal);
}

// Light keys of the entity owning a brush-model face: its colour recolours the
// reflectivity, its light replaces the texture's light value.
void SetBrushEntityLight(PatchRecord* p, const LevelTexinfo& tx, const Entity* ent,
                         Vector& color) {
    const char* color_text = ValueOfKey(ent, "_color");
    if (strlen(color_text) >= 2) {
        float c[3] = {0, 0, 0};
        sscanf(color_text, "%f %f %f", &c[0], &c[1], &c[2]);
        color = NormalizedColor(Vector{c[0], c[1], c[2]});
        const Vector& r = p->reflectivity;
        float strength = std::fabs(r.x);
        if (std::fabs(r.y) > strength)
            strength = std::fabs(r.y);
        if (std::fabs(r.z) > strength)
            strength = std::fabs(r.z);
        p->reflectivity = color * strength;
    } else {
        color = NormalizedColor(p->reflectivity);
    }

    p->focus = ValueOfKey(ent, "_focus")[0] ? FloatOfKey(ent, "_focus") : 1.0f;
    if (p->focus < 0)
        p->focus = 0;
    p->style = TruncateToInt(FloatOfKey(ent, "style"));
    if (p->style == 0)
        p->style = TruncateToInt(FloatOfKey(ent, "_style"));
    float light = FloatOfKey(ent, "light");
    if (light == 0)
        light = FloatOfKey(ent, "_light");
    if (tx.flags & SURF_LIGHT) {
        if (light == 0)
            light = static_cast<float>(tx.value);
        p->baselight = p->reflectivity * light;
    }
    p->lightmin = FloatOfKey(ent, "_lightmin");
}

// Cuts p once along the first axis it spans more than one chop cell of;
// returns the index of the back half, or -1 when p already fits.
int SplitPatchOnce(PatchRecord* p) {
    const float s = ChopSizeForFlags(FaceTexinfo(p->face).flags);
    // A size of 0 or less (or not a number) has no cells to cut along: that
    // kind of surface is not subdivided. Small positive sizes are honoured;
    // the one-unit trim of the cell test stops the cutting at about two units.
    if (!(s > 0))
        return -1;
    Vector mins, maxs;
    WindingExtents(p->winding, mins, maxs);
    int axis = -1;
    float lo = 0;
    for (int i = 0; i < 3; i++) {
        lo = std::floor((mins[i] + 1) / s);
        const float hi = std::floor((maxs[i] - 1) / s);
        if (hi > lo) {
            axis = i;
            break;
        }
    }
    if (axis < 0)
        return -1;

    Vector normal{0, 0, 0};
    normal[axis] = 1;
    const float dist = (lo + 1) * s;
    Winding* front = nullptr;
    Winding* back = nullptr;
    ClipWinding(p->winding, normal, dist, SPLIT_EPSILON, &front, &back);
    // Only a winding with non-finite points can fail to reach both sides.
    if (!front || !back) {
        FreeWinding(front);
        FreeWinding(back);
        return -1;
    }

    PatchRecord* q = AllocPatch("MAX_PATCHES");
    q->next = p->next;
    p->next = q;
    FreeWinding(p->winding);
    p->winding = front;
    q->winding = back;
    FinishSplitPatches(p, q);
    return static_cast<int>(q - patches);
}

}  // namespace

float ChopSizeForFlags(int32_t flags) {
    if (flags & SURF_LIGHT) {
        if (flags & SURF_SKY)
            return chopsky;
        if (flags & SURF_WARP)
            return chopwarp;
        return choplight;
    }
    if (flags & SURF_SMOOTHED)
        return chopcurve;
    return chop;
}

void BuildFlippedPlanes() {
    for (int i = 0; i < num_level_planes; i++) {
        backplanes[i].normal = -level_planes[i].normal;
        backplanes[i].dist = -level_planes[i].dist;
        backplanes[i].type = level_planes[i].type;
    }
}

int FindModelEntity(int model) {
    char name[32];
    FormatBounded(name, sizeof(name), "*%i", model);
    for (int e = 0; e < num_entities; e++) {
        if (strcmp(ValueOfKey(&entities[e], "model"), name) == 0)
            return e;
    }
    return 0;
}

Winding* FaceVertexWinding(int face) {
    const LevelFace& f = level_faces[face];
    if (f.numedges < 3 || f.numedges > MAX_POINTS_ON_WINDING)
        FatalError("face %i has %i edges; a face needs 3 to %i", face, f.numedges,
                   MAX_POINTS_ON_WINDING);
    Winding* w = NewWinding(f.numedges);
    for (int k = 0; k < f.numedges; k++) {
        int first, second;
        FaceEdgeVertices(face, k, first, second);
        w->p[k] = level_vertexes[first].point;
    }
    w->numpoints = f.numedges;
    DropCollinearPoints(w);
    return w;
}

Vector FaceEmitLight(int face) {
    const LevelTexinfo& tx = FaceTexinfo(face);
    if ((tx.flags & SURF_LIGHT) && tx.value != 0)
        return TextureReflectivity[level_faces[face].texinfo] * static_cast<float>(tx.value);
    return Vector{0, 0, 0};
}

void StartFacePatch(int face, Winding* w, int entity) {
    const float area = MeasureWindingArea(w);
    total_area += area;

    PatchRecord* p = AllocPatch("num_patches == MAX_PATCHES");
    p->next = face_patches[face];
    face_patches[face] = p;
    p->winding = w;
    p->face = face;

    const LevelFace& f = level_faces[face];
    if (f.planenum >= num_level_planes)
        FatalError("face %i has plane %i of %i", face, f.planenum, num_level_planes);
    p->plane = f.side ? &backplanes[f.planenum] : &level_planes[f.planenum];
    const Vector& offset = face_offset[face];
    if (offset.x != 0 || offset.y != 0 || offset.z != 0)
        p->plane = AllocMovedPlane(*p->plane, offset);

    SetPatchPosition(p);
    p->area = area < 1 ? 1 : area;

    const LevelTexinfo& tx = FaceTexinfo(face);
    p->reflectivity = TextureReflectivity[f.texinfo];

    // With -nobmodlight the faces of brush entities emit nothing and keep
    // zero style, focus and light minimum.
    if (!bmodlight && !IsWorldFace(face))
        return;
    p->baselight = FaceEmitLight(face);
    Vector color;
    if (IsWorldFace(face)) {
        color = NormalizedColor(p->reflectivity);
        p->style = 0;
        p->focus = 1;
        p->lightmin = 0;
    } else {
        SetBrushEntityLight(p, tx, &entities[entity], color);
    }
    p->baselight.x = std::fabs(color.x) * p->baselight.x;
    p->baselight.y = std::fabs(color.y) * p->baselight.y;
    p->baselight.z = std::fabs(color.z) * p->baselight.z;
    p->totallight = p->baselight;
}

void BuildPatches() {
    VerbosePrint("%i faces\n", num_level_faces);

    // A second build starts from nothing.
    for (int i = 0; i < num_patches; i++)
        FreeWinding(patches[i].winding);
    num_patches = 0;
    num_moved_planes = 0;
    total_area = 0;
    for (int f = 0; f < MAX_MAP_FACES; f++) {
        face_patches[f] = nullptr;
        face_offset[f] = Vector{0, 0, 0};
        face_entity[f] = 0;
    }

    for (int m = 0; m < num_level_models; m++) {
        const LevelModel& model = level_models[m];
        if (model.firstface < 0 || model.numfaces < 0 ||
            static_cast<long long>(model.firstface) + model.numfaces > num_level_faces)
            FatalError("model %i: faces %i to %lld lie outside the %i faces of the level", m,
                       model.firstface, static_cast<long long>(model.firstface) + model.numfaces - 1,
                       num_level_faces);
        const int entity = FindModelEntity(m);
        Vector origin;
        VectorOfKey(&entities[entity], "origin", origin);
        for (int face = model.firstface; face < model.firstface + model.numfaces; face++) {
            face_offset[face] = origin;
            face_entity[face] = entity;
            Winding* w = FaceVertexWinding(face);
            for (int k = 0; k < w->numpoints; k++) {
                w->p[k] = w->p[k] + origin;
                for (int a = 0; a < 3; a++)
                    if (!(std::fabs(w->p[k][a]) <= MAX_FACE_COORDINATE))
                        FatalError("face %i: point (%g %g %g) lies outside the world (at most %g from "
                                   "the origin, entity origin included)",
                                   face, w->p[k].x, w->p[k].y, w->p[k].z, MAX_FACE_COORDINATE);
            }
            StartFacePatch(face, w, entity);
        }
    }

    // Held to the int range: a level of huge faces must not overflow the count.
    const double feet = static_cast<double>(total_area) * SQUARE_FEET_PER_UNIT;
    VerbosePrint("%i square feet\n", feet < INT_MAX ? static_cast<int>(feet) : INT_MAX);
}

void FinishSplitPatches(PatchRecord* old_patch, PatchRecord* new_patch) {
    new_patch->baselight = old_patch->baselight;
    new_patch->totallight = old_patch->totallight;
    new_patch->reflectivity = old_patch->reflectivity;
    new_patch->plane = old_patch->plane;
    new_patch->focus = old_patch->focus;
    new_patch->style = old_patch->style;
    new_patch->lightmin = old_patch->lightmin;
    new_patch->face = old_patch->face;
    SetPatchPosition(old_patch);
    SetPatchPosition(new_patch);
}

void SplitPatchToSize(PatchRecord* p) {
    // The order of a recursive split (a patch's front half fully before its
    // back half) on an explicit stack, so a long strip of cells cannot exhaust
    // the main thread's stack.
    int pending = 0;
    split_stack[pending++] = static_cast<int>(p - patches);
    while (pending > 0) {
        const int i = split_stack[--pending];
        const int back = SplitPatchOnce(&patches[i]);
        if (back < 0)
            continue;
        split_stack[pending++] = back;
        split_stack[pending++] = i;
    }
}

void SplitAllPatches() {
    if (chop < 1)
        return;
    const int count = num_patches;
    for (int i = 0; i < count; i++)
        SplitPatchToSize(&patches[i]);
    VerbosePrint("%i patches after subdivision\n", num_patches);
}
