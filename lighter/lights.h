// lighter/lights.h
#pragma once
// Every source of direct light in one kind of record, filed per visibility
// cluster so the gathering visits only lights a sample can see: light entities
// (point and spot), emissive patches (surface lights) and emissive sky patches,
// which also carry up to four suns, a diffuse sky and a sky ambient. The lights
// live only for the direct pass; the suns and sky terms stay for the whole run.
#include <cstdint>

#include "common/bspfile.h"
#include "common/entities.h"
#include "common/mathlib.h"

constexpr int MAX_LIGHTSTYLES = 256;  // style numbers 0..255; 0 is always on
constexpr int MAX_SUNS = 4;
// Most directions a soft sun's light is shared over (-sunsamples).
constexpr int MAX_SUN_DIRECTIONS = 256;

// Kinds of light; anything else stops the gathering with "Bad l->type".
constexpr int LIGHT_SURFACE = 0;
constexpr int LIGHT_POINT = 1;
constexpr int LIGHT_SPOT = 2;
constexpr int LIGHT_SKY = 3;

// Falloff kinds of point and spot lights.
constexpr int FALLOFF_LINEAR = 0;
constexpr int FALLOFF_INVERSE = 1;
constexpr int FALLOFF_INVERSE_SQUARE = 2;

// One heap record per light, owned by its cluster list.
struct LightSource {
    LightSource* next;  // next light of the same cluster list
    int32_t type;       // LIGHT_SURFACE, LIGHT_POINT, LIGHT_SPOT or LIGHT_SKY
    float intensity;    // already multiplied by the entity or surface scale
    int32_t style;      // 0..255
    Vector origin;
    Vector color;       // largest component 1
    Vector normal;      // spot direction; emitting-face normal of surface and sky lights
    float stopdot;      // cosine of the cone angle (spot only)
    float fade;         // distance scale of linear falloff, never negative
    float angfade;      // blend weight of the receiving cosine, never negative
    float focus;        // blend weight of the emitter or cone cosine, never negative
    int32_t falloff;    // FALLOFF_LINEAR, FALLOFF_INVERSE or FALLOFF_INVERSE_SQUARE
    int32_t face;       // emitting face (surface and sky lights), -1 for entity lights
    int32_t bounce;     // 1: its style-0 light also feeds the bounced sums
    float cap;          // most one light adds at a sample; 0 for no limit
    int32_t occluded;   // 1; 0 for a light entity with "_occlusion" -1, which occlusion never darkens
};

struct SunSource {
    char target[MAX_VALUE];  // name of the target that aims the sun, "" for none
    Vector direction;        // in which the sunlight travels, unit length
    Vector color;            // unit length when set; zero: the sky surface's colour
    double light;            // direct sunlight
    double diffuse;          // diffuse sky, never above light
    double difwait;          // distance scale of the diffuse sky
    int32_t active;          // 1 once any key of this sun was given
    double spread;           // "_sun_spread": angular diameter in degrees, 0 for a hard sun
    int32_t numdirections;   // directions its light is shared over, 1 for a hard sun
    Vector directions[MAX_SUN_DIRECTIONS];  // [0] is direction itself for a hard sun
};

// The sky ambient and sky surface terms of worldspawn.
struct SkyTerm {
    float light;   // brightness, 0 for none
    Vector color;  // zero: the colour comes from the suns or the sky surface
};

// Sun 1 to sun 4 at indices 0 to 3; reset when worldspawn is read.
extern SunSource suns[MAX_SUNS];
extern SkyTerm SunAmbient;  // "_sun_ambient"
extern SkyTerm SunSurface;  // "_sun_surface"
// AmbientLevel (lighter/settings.h) is overridden here by worldspawn's ambient keys.

// List heads by the cluster of the leaf holding each light's origin. A light in
// a leaf without a cluster is in no list: it is counted but lights nothing.
extern LightSource* ClusterLights[MAX_MAP_CLUSTERS];
// One more than the highest cluster that has a light, 0 when none does; the
// gathering scans no cluster at or above it.
extern int num_light_clusters;
extern int num_lights;  // entity, surface and sky lights made
// Changes whenever a light is made or the lights are freed, so a worker can
// keep what it learnt from the lists until they change.
extern uint64_t lights_generation;

// Resets the count, builds entity then surface lights and prints both counts.
void BuildLights();
// All entities in file order: worldspawn's suns and sky keys, then every
// entity whose classname begins with "light".
void BuildEntityLights();
// Every patch with emitted light, in index order; the patch's emitted light
// (totallight) is moved into the light and zeroed on the patch.
void BuildSurfaceLights();
// The first entity in file order whose "targetname" equals name, or nullptr.
const Entity* EntityByTargetName(const char* name);
// Frees every light and empties every cluster list.
void ReleaseLights();
