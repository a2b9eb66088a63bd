// lighter/patches.h
#pragma once
// Patches: pieces of faces small enough to carry one light value each. One
// patch per face is made, then cut along axis-aligned planes to the chop size
// of its kind of surface.
#include <cstdint>

#include "common/bspfile.h"
#include "common/mathlib.h"
#include "common/winding.h"

constexpr int MAX_PATCHES = 0x20000;

struct TransferRecord;  // lighter/transfers.h

struct PatchRecord {
    Winding* winding;            // world space (brush-entity faces moved by the entity origin)
    PatchRecord* next;           // next patch of the same face
    int numtransfers;
    TransferRecord* transfers;   // owned by the transfer module while it lives
    int cluster;                 // of the leaf holding origin, -1 when none
    Vector origin;               // winding centre plus the plane normal: 1 unit in front
    const LevelPlane* plane;     // level plane, back plane or moved plane
    Vector totallight;           // emitted light at creation, later the bounced light
    float area;                  // at least 1
    Vector reflectivity;
    Vector baselight;            // emitted light of the face
    Vector samplelight;          // mean direct light of the face samples on the patch
    int samples;
    float focus;                 // emitter focus, never negative
    float lightmin;
    int style;
    Vector normal;               // smoothed normal at origin
    int face;
};

// Filled in order; a face's patches are linked from face_patches.
extern PatchRecord patches[MAX_PATCHES];
extern int num_patches;

// Per face.
extern PatchRecord* face_patches[MAX_MAP_FACES];  // head of the face's patch list
extern Vector face_offset[MAX_MAP_FACES];         // origin of the entity owning the face's model
extern int face_entity[MAX_MAP_FACES];            // index into entities

// backplanes[n] is level plane n flipped.
extern LevelPlane backplanes[MAX_MAP_PLANES];

// Planes of faces moved by their entity's origin; not part of the level, never
// saved. Level planes plus moved planes stay below MAX_MAP_PLANES.
extern LevelPlane moved_planes[MAX_MAP_PLANES];
extern int num_moved_planes;

extern float total_area;  // of the face windings, before the minimum of 1

void BuildFlippedPlanes();
void BuildPatches();
void SplitAllPatches();

// Chop size of a patch by its face's texinfo flags: -chopsky, -chopwarp or
// -choplight for light-emitting faces, -chopcurve for smoothed ones, else -chop.
float ChopSizeForFlags(int32_t flags);

// The entity index of a brush model: the first entity whose "model" is "*m",
// else 0 (worldspawn).
int FindModelEntity(int model);
// The face's vertices in edge order, collinear points dropped. A new winding.
Winding* FaceVertexWinding(int face);
void StartFacePatch(int face, Winding* w, int entity);
Vector FaceEmitLight(int face);
void SplitPatchToSize(PatchRecord* p);
void FinishSplitPatches(PatchRecord* old_patch, PatchRecord* new_patch);
