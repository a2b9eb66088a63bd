// lighter/lights.cpp
#include "lighter/lights.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/core.h"
#include "lighter/occlusion.h"
#include "lighter/patches.h"
#include "lighter/settings.h"
#include "lighter/trace.h"

SunSource suns[MAX_SUNS];
SkyTerm SunAmbient;
SkyTerm SunSurface;

LightSource* ClusterLights[MAX_MAP_CLUSTERS];
int num_light_clusters;
int num_lights;
uint64_t lights_generation = 1;

namespace {

constexpr int32_t SURF_SKY = 4;

// Brightness of a light entity that gives none.
constexpr float DEFAULT_LIGHT = 300;
// Cone angle, in degrees, of a spotlight that gives none.
constexpr float DEFAULT_CONE = 10;
// Emitted light below this in every channel is too faint to be worth a light.
constexpr float MIN_EMITTED_LIGHT = 1;

// Angles are turned to radians the way map authors' tools always have: yaw and
// pitch keys with the double constant, cone and "angle" with a single-precision
// 1/180 times 3.14159, so lights aim exactly where they always did.
constexpr double DEGREES_TO_RADIANS = 0.017453292519943295;
constexpr float ONE_OVER_180 = 0.0055555557f;
constexpr double ROUGH_PI = 3.14159;

// Lights whose origin is in a leaf without a cluster: in no cluster list, but
// still owned here so ReleaseLights frees them.
LightSource* unfiled_lights;

// Key values are the map author's text; a number beyond int must not be
// undefined behaviour.
int TruncateToInt(float v) {
    if (!(v > static_cast<float>(INT_MIN) && v < static_cast<float>(INT_MAX)))
        return 0;
    return static_cast<int>(v);
}

bool HasValue(const Entity* ent, const char* key) {
    return ValueOfKey(ent, key)[0] != 0;
}

// The value of the first of the keys that is not empty, or "".
const char* FirstValue(const Entity* ent, const char* a, const char* b) {
    const char* v = ValueOfKey(ent, a);
    return v[0] ? v : ValueOfKey(ent, b);
}

float MaxComponent(const Vector& v) {
    float m = v.x;
    if (v.y > m)
        m = v.y;
    if (v.z > m)
        m = v.z;
    return m;
}

Vector UnitVector(const Vector& v) {
    Vector out;
    NormalizeVector(v, out);
    return out;
}

// "yaw pitch" in degrees as a unit direction.
Vector DirectionFromAngles(const char* text) {
    float yaw = 0, pitch = 0;
    std::sscanf(text, "%f %f", &yaw, &pitch);
    const double y = yaw * DEGREES_TO_RADIANS;
    const double p = pitch * DEGREES_TO_RADIANS;
    Vector d{static_cast<float>(std::cos(y) * std::cos(p)), static_cast<float>(std::sin(y) * std::cos(p)),
             static_cast<float>(std::sin(p))};
    return UnitVector(d);
}

// Sun 1 uses "_sun" + suffix, suns 2 to 4 "_sun<j>" + suffix.
const char* SunValue(const Entity* ent, int j, const char* suffix) {
    char key[MAX_KEY + 16];
    if (j == 1)
        FormatBounded(key, sizeof(key), "_sun%s", suffix);
    else
        FormatBounded(key, sizeof(key), "_sun%u%s", static_cast<unsigned>(j), suffix);
    return ValueOfKey(ent, key);
}

double SunNumber(const Entity* ent, int j, const char* suffix) {
    return std::atof(SunValue(ent, j, suffix));
}

void ResetSun(SunSource& sun) {
    sun = {};
    sun.direction = Vector{0, 0, -1};
    sun.light = 200;
    sun.difwait = 1;
}

void ReadSun(const Entity* ent, int j, SunSource& sun) {
    ResetSun(sun);
    sun.spread = SunNumber(ent, j, "_spread");
    const double light = SunNumber(ent, j, "_light");
    if (light != 0) {
        sun.light = light;
        sun.active = 1;
    }
    const double diffuse = SunNumber(ent, j, "_diffuse");
    if (diffuse != 0) {
        sun.diffuse = diffuse < sun.light ? diffuse : sun.light;
        sun.active = 1;
    }
    const double difwait = SunNumber(ent, j, "_difwait");
    const double diffade = SunNumber(ent, j, "_diffade");
    if (difwait != 0)
        sun.difwait = difwait;
    else if (diffade != 0)
        sun.difwait = diffade;

    double c[3] = {0, 0, 0};
    std::sscanf(SunValue(ent, j, "_color"), "%lf %lf %lf", &c[0], &c[1], &c[2]);
    const Vector color{static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])};
    if (color.x != 0 || color.y != 0 || color.z != 0) {
        sun.color = UnitVector(color);
        sun.active = 1;
    }

    const char* target = SunValue(ent, j, "");
    if (!target[0])
        target = SunValue(ent, j, "_target");
    if (target[0]) {
        // Aimed later, by the light entity whose target has this name.
        CopyBounded(sun.target, sizeof(sun.target), target);
        sun.active = 1;
        return;
    }
    const char* angles = SunValue(ent, j, "_mangle");
    if (!angles[0])
        angles = SunValue(ent, j, "_angle");
    if (angles[0]) {
        sun.direction = DirectionFromAngles(angles);
        sun.active = 1;
        return;
    }
    double v[3] = {0, 0, 0};
    std::sscanf(SunValue(ent, j, "_vector"), "%lf %lf %lf", &v[0], &v[1], &v[2]);
    const Vector vec{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
    if (vec.x == 0 && vec.y == 0 && vec.z == 0)
        return;
    sun.direction = UnitVector(vec);
    sun.active = 1;
}

// Three numbers give a colour scaled to a largest component of 1 and that
// component as the brightness; fewer give only a brightness.
void ReadSkyTerm(const Entity* ent, const char* key, SkyTerm& term) {
    term = {};
    float n[3] = {0, 0, 0};
    const int count = std::sscanf(ValueOfKey(ent, key), "%f %f %f", &n[0], &n[1], &n[2]);
    if (count == 3) {
        const float m = MaxComponent(Vector{n[0], n[1], n[2]});
        if (m != 0) {
            term.color = Vector{n[0] / m, n[1] / m, n[2] / m};
            term.light = m;
        }
    } else {
        term.light = n[0];
    }
}

void ReadWorldAmbient(const Entity* ent) {
    static const char* const kKeys[] = {"ambient", "light", "_minlight", "_ambient"};
    for (const char* key : kKeys) {
        const char* value = ValueOfKey(ent, key);
        if (!value[0])
            continue;
        float n[3] = {0, 0, 0};
        if (std::sscanf(value, "%f %f %f", &n[0], &n[1], &n[2]) < 3)
            n[1] = n[2] = n[0];
        AmbientLevel[0] = n[0];
        AmbientLevel[1] = n[1];
        AmbientLevel[2] = n[2];
        return;
    }
}

bool IsFinite(const Vector& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// A key such as "_sun_light" "1e999" reads as infinity; one infinite term would
// turn every sample it reaches into NaN.
void CheckWorldNumbers(int entity) {
    bool finite = std::isfinite(SunAmbient.light) && IsFinite(SunAmbient.color) &&
                  std::isfinite(SunSurface.light) && IsFinite(SunSurface.color) && std::isfinite(AmbientLevel[0]) &&
                  std::isfinite(AmbientLevel[1]) && std::isfinite(AmbientLevel[2]);
    for (const SunSource& sun : suns) {
        if (!(sun.spread >= 0 && sun.spread <= 180))
            FatalError("entity %i (worldspawn): a sun's spread is %g degrees; give 0 to 180", entity, sun.spread);
    }
    for (const SunSource& sun : suns)
        finite = finite && std::isfinite(sun.light) && std::isfinite(sun.diffuse) && std::isfinite(sun.difwait) &&
                 IsFinite(sun.direction) && IsFinite(sun.color);
    if (!finite)
        FatalError("entity %i (worldspawn): a sun or ambient key holds a number that is not finite", entity);
}

void ReadWorldspawn(int entity) {
    const Entity* ent = &entities[entity];
    for (int j = 1; j <= MAX_SUNS; j++)
        ReadSun(ent, j, suns[j - 1]);
    ReadSkyTerm(ent, "_sun_ambient", SunAmbient);
    ReadSkyTerm(ent, "_sun_surface", SunSurface);
    ReadWorldAmbient(ent);
    CheckWorldNumbers(entity);
    ReadOcclusionKeys(ent, entity);
}

// Makes a light, counts it and files it at the head of the list of the
// cluster that holds origin.
LightSource* NewLight(const Vector& origin) {
    LightSource* l = new LightSource{};
    num_lights++;
    lights_generation++;
    l->origin = origin;
    l->face = -1;
    l->fade = 1;
    l->angfade = 1;
    l->focus = 1;
    l->bounce = 1;
    l->occluded = 1;
    const int cluster = LeafForPoint(origin)->cluster;
    if (cluster < 0) {
        l->next = unfiled_lights;
        unfiled_lights = l;
        return l;
    }
    l->next = ClusterLights[cluster];
    ClusterLights[cluster] = l;
    if (cluster + 1 > num_light_clusters)
        num_light_clusters = cluster + 1;
    return l;
}

float NonNegative(float v) {
    return v < 0 ? 0 : v;
}

// The blend weights and the falloff kind; missing keys leave the defaults of 1
// and linear.
void ReadFalloffKeys(const Entity* ent, LightSource* l) {
    static const char* const kFadeKeys[] = {"falloff", "_fade", "wait", "_wait"};
    l->fade = 1;
    for (const char* key : kFadeKeys) {
        const char* value = ValueOfKey(ent, key);
        if (value[0]) {
            l->fade = static_cast<float>(std::atof(value));
            break;
        }
    }
    l->fade = NonNegative(l->fade);
    const char* angfade = FirstValue(ent, "_angfade", "_angwait");
    l->angfade = angfade[0] ? NonNegative(static_cast<float>(std::atof(angfade))) : 1;
    l->focus = HasValue(ent, "_focus") ? NonNegative(FloatOfKey(ent, "_focus")) : 1;
    const char* falloff = ValueOfKey(ent, "_falloff");
    // strtol, unlike atoi, stays defined for numbers beyond int.
    const long kind = falloff[0] ? std::strtol(falloff, nullptr, 10) : FALLOFF_LINEAR;
    l->falloff = kind >= FALLOFF_LINEAR && kind <= FALLOFF_INVERSE_SQUARE ? static_cast<int32_t>(kind)
                                                                          : FALLOFF_LINEAR;
}

Vector EntityColor(const Entity* ent) {
    const char* value = ValueOfKey(ent, "_color");
    if (std::strlen(value) < 2)
        return Vector{1, 1, 1};
    float c[3] = {0, 0, 0};
    std::sscanf(value, "%f %f %f", &c[0], &c[1], &c[2]);
    Vector color{c[0], c[1], c[2]};
    const float m = MaxComponent(color);
    if (m != 0)
        color = Vector{color.x / m, color.y / m, color.z / m};
    return color;
}

float ConeOfEntity(const Entity* ent) {
    const float cone = FloatOfKey(ent, "cone");
    return cone != 0 ? cone : FloatOfKey(ent, "_cone");
}

bool IsSpotlight(const Entity* ent) {
    return std::strcmp(ValueOfKey(ent, "classname"), "light_spot") == 0 || HasValue(ent, "target") ||
           HasValue(ent, "_spotvector") || FirstValue(ent, "_spotangle", "_mangle")[0] != 0 ||
           HasValue(ent, "_spotpoint") || ConeOfEntity(ent) != 0;
}

// A target names both the spot's aim and, for suns with the same target, the
// direction of the sunlight.
Vector AimAtTarget(const Entity* ent, const LightSource* l) {
    const char* target = ValueOfKey(ent, "target");
    const Entity* aim = EntityByTargetName(target);
    if (!aim) {
        std::printf("WARNING: light at (%i %i %i) has missing target\n", TruncateToInt(l->origin.x),
                    TruncateToInt(l->origin.y), TruncateToInt(l->origin.z));
        return Vector{1, 0, 0};
    }
    Vector aim_origin;
    VectorOfKey(aim, "origin", aim_origin);
    const Vector normal = UnitVector(aim_origin - l->origin);
    for (SunSource& sun : suns) {
        if (sun.active && std::strcmp(sun.target, target) == 0)
            sun.direction = normal;
    }
    return normal;
}

Vector SpotDirection(const Entity* ent, const LightSource* l) {
    if (HasValue(ent, "target"))
        return AimAtTarget(ent, l);
    const char* angles = FirstValue(ent, "_spotangle", "_mangle");
    if (angles[0])
        return DirectionFromAngles(angles);
    if (HasValue(ent, "_spotvector")) {
        Vector v;
        VectorOfKey(ent, "_spotvector", v);
        return UnitVector(v);
    }
    if (HasValue(ent, "_spotpoint")) {
        Vector point;
        VectorOfKey(ent, "_spotpoint", point);
        return UnitVector(point - l->origin);
    }
    const float angle = FloatOfKey(ent, "angle");
    if (angle == -1)
        return Vector{0, 0, 1};
    if (angle == -2)
        return Vector{0, 0, -1};
    const double a = static_cast<double>(angle * ONE_OVER_180) * ROUGH_PI;
    return Vector{static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)), 0};
}

// A key such as "light" "1e999" reads as infinity, and one infinite or NaN
// light would turn every sample it reaches, and every bounce after, into NaN.
void CheckLightNumbers(int entity, const LightSource* l) {
    if (IsFinite(l->origin) && IsFinite(l->color) && IsFinite(l->normal) && std::isfinite(l->intensity) &&
        std::isfinite(l->stopdot) && std::isfinite(l->fade) && std::isfinite(l->angfade) &&
        std::isfinite(l->focus) && std::isfinite(l->cap))
        return;
    FatalError("entity %i (%s at (%i %i %i)): a light key holds a number that is not finite", entity,
               ValueOfKey(&entities[entity], "classname"), TruncateToInt(l->origin.x), TruncateToInt(l->origin.y),
               TruncateToInt(l->origin.z));
}

void BuildEntityLight(int entity) {
    const Entity* ent = &entities[entity];
    Vector origin;
    VectorOfKey(ent, "origin", origin);
    LightSource* l = NewLight(origin);
    l->cap = FloatOfKey(ent, "cap");
    if (FloatOfKey(ent, "_occlusion") == -1)
        l->occluded = 0;

    l->style = TruncateToInt(FloatOfKey(ent, "_style"));
    if (l->style == 0)
        l->style = TruncateToInt(FloatOfKey(ent, "style"));
    if (l->style < 0 || l->style >= MAX_LIGHTSTYLES)
        l->style = 0;

    float brightness = FloatOfKey(ent, "light");
    if (brightness == 0)
        brightness = FloatOfKey(ent, "_light");
    if (brightness == 0)
        brightness = DEFAULT_LIGHT;
    l->color = EntityColor(ent);
    l->type = LIGHT_POINT;
    l->intensity = entity_scale * brightness;
    ReadFalloffKeys(ent, l);

    if (IsSpotlight(ent)) {
        l->type = LIGHT_SPOT;
        float cone = ConeOfEntity(ent);
        if (cone == 0)
            cone = DEFAULT_CONE;
        l->stopdot = static_cast<float>(std::cos(static_cast<double>(cone * ONE_OVER_180) * ROUGH_PI));
        l->normal = SpotDirection(ent, l);
    }
    CheckLightNumbers(entity, l);
}

bool AnySunActive() {
    for (const SunSource& sun : suns) {
        if (sun.active)
            return true;
    }
    return false;
}

// The light of a soft sun comes from a fixed spiral of directions over its
// disc, each at an even share of the disc's area, so the pattern is the same
// for every sample and thread.
void SpreadSunDirections(SunSource& sun) {
    if (sun.spread == 0) {
        sun.numdirections = 1;
        sun.directions[0] = sun.direction;
        return;
    }
    const int count = sunsamples < 1 ? 1 : sunsamples > MAX_SUN_DIRECTIONS ? MAX_SUN_DIRECTIONS : sunsamples;
    const Vector& d = sun.direction;
    // Any unit vector across the direction, then the third of the frame.
    const Vector across = std::fabs(d.z) < 0.9f ? Vector{0, 0, 1} : Vector{1, 0, 0};
    const Vector u = UnitVector(CrossProduct(d, across));
    const Vector v = CrossProduct(d, u);
    const double radius = sun.spread * 0.5 * DEGREES_TO_RADIANS;
    constexpr double GOLDEN_ANGLE = 2.399963229728653;
    for (int k = 0; k < count; k++) {
        const double off = radius * std::sqrt((k + 0.5) / count);
        const double around = k * GOLDEN_ANGLE;
        const float side = static_cast<float>(std::sin(off));
        const Vector dir = d * static_cast<float>(std::cos(off)) +
                           u * static_cast<float>(side * std::cos(around)) +
                           v * static_cast<float>(side * std::sin(around));
        sun.directions[k] = UnitVector(dir);
    }
    sun.numdirections = count;
}

void FreeList(LightSource*& head) {
    while (head) {
        LightSource* next = head->next;
        delete head;
        head = next;
    }
}

}  // namespace

void BuildLights() {
    // A second build must not leave the first one's lights behind.
    ReleaseLights();
    num_lights = 0;
    BuildEntityLights();
    BuildSurfaceLights();
    PrepareOcclusion();
    VerbosePrint("%i direct lights - with bounce\n", num_lights);
    // Every light bounces.
    VerbosePrint("%i direct lights - no bounce\n", 0);
}

void BuildEntityLights() {
    // Without a worldspawn no sun shines, whatever an earlier level set.
    for (SunSource& sun : suns)
        ResetSun(sun);
    SunAmbient = {};
    SunSurface = {};
    ResetOcclusionKeys();
    for (int i = 0; i < num_entities; i++) {
        const Entity* ent = &entities[i];
        const char* classname = ValueOfKey(ent, "classname");
        if (std::strcmp(classname, "worldspawn") == 0)
            ReadWorldspawn(i);
        else if (std::strncmp(classname, "light", 5) == 0)
            BuildEntityLight(i);
    }
    // Targets aim the suns as the lights are read; the disc follows the aim.
    for (SunSource& sun : suns)
        SpreadSunDirections(sun);
}

void BuildSurfaceLights() {
    const bool sky_has_light = AnySunActive() || SunAmbient.light != 0 || SunSurface.light != 0;
    for (int i = 0; i < num_patches; i++) {
        PatchRecord* p = &patches[i];
        const Vector emitted = p->totallight;
        if (!(std::fabs(emitted.x) >= MIN_EMITTED_LIGHT || std::fabs(emitted.y) >= MIN_EMITTED_LIGHT ||
              std::fabs(emitted.z) >= MIN_EMITTED_LIGHT))
            continue;
        // The gathering reads the emitter's texinfo for every sample; check it once here.
        if (p->face < 0 || p->face >= num_level_faces)
            FatalError("BuildSurfaceLights: patch %i has face %i of %i", i, p->face, num_level_faces);
        const int texinfo = level_faces[p->face].texinfo;
        if (texinfo < 0 || texinfo >= num_level_texinfo)
            FatalError("BuildSurfaceLights: face %i has texinfo %i of %i", p->face, texinfo,
                       num_level_texinfo);

        LightSource* l = NewLight(p->origin);
        l->type = (level_texinfo[texinfo].flags & SURF_SKY) && sky_has_light ? LIGHT_SKY : LIGHT_SURFACE;
        l->normal = p->plane->normal;
        l->face = p->face;
        l->focus = p->focus;
        // A brush entity's style key is not range-checked on the patch; a style
        // outside the table would index past the caller's accumulators.
        l->style = p->style >= 0 && p->style < MAX_LIGHTSTYLES ? p->style : 0;
        l->bounce = 1;
        l->cap = 0;
        const float m = MaxComponent(emitted);
        l->color = emitted;
        if (m != 0)
            l->color = Vector{emitted.x / m, emitted.y / m, emitted.z / m};
        l->intensity = m * p->area * direct_scale;
        // The light carries it now; bouncing it again would count it twice.
        p->totallight = Vector{0, 0, 0};
    }
}

const Entity* EntityByTargetName(const char* name) {
    for (int i = 0; i < num_entities; i++) {
        if (std::strcmp(ValueOfKey(&entities[i], "targetname"), name) == 0)
            return &entities[i];
    }
    return nullptr;
}

void ReleaseLights() {
    for (int c = 0; c < num_light_clusters; c++)
        FreeList(ClusterLights[c]);
    FreeList(unfiled_lights);
    num_light_clusters = 0;
    lights_generation++;
}
