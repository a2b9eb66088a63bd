// lighter/direct.cpp
#include "lighter/direct.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "common/bspfile.h"
#include "common/core.h"
#include "lighter/lights.h"
#include "lighter/patches.h"
#include "lighter/settings.h"
#include "lighter/trace.h"

namespace {

constexpr int32_t SURF_SKY = 4;
constexpr int32_t SURF_WARP = 8;

// A surface lit at a grazing angle (or from behind) gets nothing.
constexpr double RECEIVE_CUT = 0.001;
// Emitter cosine limits: sky and warp surfaces light a little past their own
// plane, so light from a sky reaches the walls right below it; plain light
// surfaces light only their front.
constexpr float BACK_EMITTER_CUT = -0.1f;
constexpr float FRONT_EMITTER_CUT = 0.001f;
constexpr double SKY_EMITTER_CUT = -0.1;
// A sun shines through a sky patch when its ray meets the patch's plane within
// twice the sky chop size of the patch's centre.
constexpr double SUN_HIT_RADIUS_FACTOR = 0.5;
// The diffuse sky fades to nothing at this distance from a sky patch's centre.
constexpr float DIFFUSE_RANGE = 128;
constexpr float DIFFUSE_RANGE_SCALE = 0.0078125f;  // 1 / DIFFUSE_RANGE

// The single line test of one light and sample, shared by the direct light,
// the diffuse sky and the sky ambient.
struct LineOfSight {
    const Vector& point;
    const LightSource& light;
    int blocked;  // -1 until tested

    bool Clear() {
        if (blocked < 0)
            blocked = SegmentBlocked(point, light.origin);
        return blocked == 0;
    }
};

// What the sky lights showed of the suns at one sample; kept on the call's
// stack. Each sun has one ray per direction of its disc (one for a hard sun),
// rays first_ray[s] onwards; only the rays of active suns are cleared.
constexpr int MAX_SUN_RAYS = MAX_SUNS * MAX_SUN_DIRECTIONS;
constexpr uint8_t RAY_OPEN = 0;
constexpr uint8_t RAY_BLOCKED = 1;
constexpr uint8_t RAY_UNTESTED = 2;
struct SunHits {
    int first_ray[MAX_SUNS];
    int rays[MAX_SUNS];                       // 0 for an inactive sun
    int unlit[MAX_SUNS];                      // rays without a direct hit yet
    const LightSource* direct[MAX_SUN_RAYS];  // sky light the ray shines through, or nullptr
    float direct_value[MAX_SUN_RAYS];
    const LightSource* diffuse[MAX_SUN_RAYS];  // sky light of the best diffuse term, or nullptr
    float diffuse_value[MAX_SUN_RAYS];
    // Soft suns: the sky plane the ray toward the sun was last followed to
    // (SkyPlaneKey, -1 for none), where it meets that plane and whether the
    // way there is blocked (RAY_OPEN, RAY_BLOCKED, RAY_UNTESTED). Every sky
    // light of one plane meets the ray at the same point, so the meeting
    // point is found and the way there tested once per plane, not per light.
    int32_t plane[MAX_SUN_RAYS];
    uint8_t plane_state[MAX_SUN_RAYS];
    Vector plane_hit[MAX_SUN_RAYS];
    float sun_e[MAX_SUN_RAYS];  // soft suns: receiving cosine of each ray
    const LightSource* ambient;  // a visible sky light, or nullptr
};

int SunRayCount(const SunSource& sun) {
    return sun.numdirections > 1 ? sun.numdirections : 1;
}

// The direction of ray k of a sun: a hard sun's own.
const Vector& SunRayDirection(const SunSource& sun, int k) {
    return sun.numdirections > 1 ? sun.directions[k] : sun.direction;
}

void ClearSunHits(SunHits& hits, const Vector& normal) {
    int next = 0;
    for (int s = 0; s < MAX_SUNS; s++) {
        const int rays = suns[s].active ? SunRayCount(suns[s]) : 0;
        hits.first_ray[s] = next;
        hits.rays[s] = rays;
        hits.unlit[s] = rays;
        for (int r = next; r < next + rays; r++) {
            hits.direct[r] = nullptr;
            hits.direct_value[r] = 0;
            hits.diffuse[r] = nullptr;
            hits.diffuse_value[r] = 0;
            hits.plane[r] = -1;
            if (rays > 1)
                hits.sun_e[r] = -DotProduct(normal, SunRayDirection(suns[s], r - next));
        }
        next += rays;
    }
    hits.ambient = nullptr;
}

bool IsZero(const Vector& v) {
    return v.x == 0 && v.y == 0 && v.z == 0;
}

float MaxComponent(const Vector& v) {
    float m = v.x;
    if (v.y > m)
        m = v.y;
    if (v.z > m)
        m = v.z;
    return m;
}

void AddScaled(Vector& to, float c, const Vector& color) {
    to.x += c * color.x;
    to.y += c * color.y;
    to.z += c * color.z;
}

// The colour of the sky: the suns' colours weighted by their light, a sun
// without a colour taking the sky light's own. Zero when no sun is active.
Vector SunSkyColor(const Vector& light_color) {
    Vector sum{0, 0, 0};
    for (const SunSource& sun : suns) {
        if (!sun.active)
            continue;
        const Vector& color = IsZero(sun.color) ? light_color : sun.color;
        sum.x += static_cast<float>(color.x * sun.light);
        sum.y += static_cast<float>(color.y * sun.light);
        sum.z += static_cast<float>(color.z * sun.light);
    }
    const float m = MaxComponent(sum);
    if (m != 0)
        sum = Vector{sum.x / m, sum.y / m, sum.z / m};
    return sum;
}

// A light closer than the near size u counts as if it were at u, with both
// cosines raised toward 1 and 2, so a sample right beside a light is not
// blown out by the inverse square.
void ApplyNearRule(float u, float& dist, float& g, float& e) {
    if (dist < u) {
        g = (g * dist + (u - dist)) / u;
        e = (e * dist + 2 * (u - dist)) / u;
        dist = u;
    }
}

// Linear falloff reaches |I| / fade units; false when the point is beyond.
bool InLinearRange(const LightSource& l, float& dist) {
    if (l.falloff != FALLOFF_LINEAR)
        return true;
    if (l.fade != 1)
        dist = dist * l.fade;
    return !(std::fabs(l.intensity) < dist);
}

float FalloffValue(const LightSource& l, float dist, float gain) {
    const float i = l.intensity;
    switch (l.falloff) {
    case FALLOFF_INVERSE:
        return gain * i / dist;
    case FALLOFF_INVERSE_SQUARE:
        return gain * i / (dist * dist);
    default:
        // A negative light darkens, fading toward 0 with distance just the same.
        return gain * (i >= 0 ? i - dist : i + dist);
    }
}

float AngleFade(const LightSource& l, float g) {
    if (l.angfade != 1)
        g = g * l.angfade + (1 - l.angfade);
    return g;
}

float PointValue(const LightSource& l, float dist, float g) {
    if (!InLinearRange(l, dist))
        return 0;
    return FalloffValue(l, dist, AngleFade(l, g));
}

float SpotValue(const LightSource& l, const Vector& dir, float dist, float g) {
    if (!InLinearRange(l, dist))
        return 0;
    float e = -DotProduct(dir, l.normal);
    if (!(e > l.stopdot))
        return 0;
    if (l.focus != 1) {
        e = 1 - l.focus + e * l.focus;
        if (e < 0)
            return 0;
    }
    return FalloffValue(l, dist, AngleFade(l, g) * e);
}

int32_t EmitterFlags(const LightSource& l) {
    return level_texinfo[level_faces[l.face].texinfo].flags;
}

float SurfaceValue(const LightSource& l, const Vector& dir, float dist, float g) {
    float e = -DotProduct(dir, l.normal);
    const int32_t flags = EmitterFlags(l);
    float limit, u;
    if (flags & SURF_SKY) {
        limit = BACK_EMITTER_CUT;
        u = chopsky;
    } else if (flags & SURF_WARP) {
        limit = BACK_EMITTER_CUT;
        u = chopwarp;
    } else {
        limit = FRONT_EMITTER_CUT;
        u = splotchfix ? choplight : 0;
    }
    if (e < limit)
        return 0;
    ApplyNearRule(u, dist, g, e);
    if (l.focus != 1)
        e = e * l.focus + (1 - l.focus);
    return g * e * l.intensity / (dist * dist);
}

// The diffuse sky of one sun ray through a sky light whose plane the ray
// meets b units from the light's centre.
void RecordDiffuse(const SunSource& sun, double share, float sun_e, float b, const LightSource& l, int r,
                   SunHits& hits) {
    const float spread = sun.difwait != 1 ? static_cast<float>(b * sun.difwait) : b;
    if (spread < DIFFUSE_RANGE) {
        const float p = static_cast<float>((DIFFUSE_RANGE - spread) * DIFFUSE_RANGE_SCALE * sun_e * share);
        if (p > hits.diffuse_value[r]) {
            hits.diffuse_value[r] = p;
            hits.diffuse[r] = &l;
        }
    }
}

// One hard sun through one sky light.
void FindHardSunThroughSky(const SunSource& sun, int r, const LightSource& l, const Vector& point,
                           const Vector& normal, LineOfSight& sight, SunHits& hits) {
    const float sun_e = -DotProduct(normal, sun.direction);
    if (sun_e <= RECEIVE_CUT)
        return;
    const Vector toward_sun = -sun.direction;
    const float t = DotProduct(l.origin - point, l.normal) / DotProduct(toward_sun, l.normal);
    const Vector hit = point - sun.direction * t;
    const float b = VectorLength(l.origin - hit);
    if (b * SUN_HIT_RADIUS_FACTOR <= chopsky && !SegmentBlocked(point, hit) && !SegmentBlocked(l.origin, hit)) {
        hits.direct[r] = &l;
        hits.direct_value[r] = static_cast<float>(sun_e * sun.light);
        hits.unlit[&sun - suns]--;
    }
    if (sun.diffuse != 0 && !hits.direct[r] && sight.Clear())
        RecordDiffuse(sun, sun.diffuse, sun_e, b, l, r, hits);
}

// The plane of a sky light's face, or -1 for one on a moved brush model,
// whose faces share plane numbers with faces elsewhere.
int32_t SkyPlaneKey(const LightSource& l) {
    const Vector& offset = face_offset[l.face];
    if (offset.x != 0 || offset.y != 0 || offset.z != 0)
        return -1;
    return level_faces[l.face].planenum * 2 + (level_faces[l.face].side ? 1 : 0);
}

// The rays of a soft sun through one sky light, each with an even share of
// the sun's light and diffuse sky. The rays toward the sky share their start,
// so they are tested together.
void FindSoftSunThroughSky(const SunSource& sun, int s, const LightSource& l, const Vector& point,
                           LineOfSight& sight, SunHits& hits) {
    const int rays = hits.rays[s];
    const int first = hits.first_ray[s];
    const double light_share = sun.light / rays;
    const double diffuse_share = sun.diffuse / rays;
    const int32_t key = SkyPlaneKey(l);
    const float hit_radius = chopsky / static_cast<float>(SUN_HIT_RADIUS_FACTOR);
    const float hit_radius2 = hit_radius * hit_radius;
    float sun_e[MAX_SUN_DIRECTIONS], b[MAX_SUN_DIRECTIONS];
    // to_sky: rays whose way to the sky plane is still to be tested;
    // to_light: rays open as far as the plane, whose meeting point must
    // still be seen from the light's centre.
    int to_sky[MAX_SUN_DIRECTIONS], to_light[MAX_SUN_DIRECTIONS];
    int sky_count = 0, light_count = 0;
    for (int k = 0; k < rays; k++) {
        sun_e[k] = 0;
        const int r = first + k;
        if (hits.direct[r])
            continue;
        const bool known = key >= 0 && hits.plane[r] == key;
        // A blocked ray still brings diffuse sky from this light.
        if (known && hits.plane_state[r] == RAY_BLOCKED && sun.diffuse == 0)
            continue;
        sun_e[k] = hits.sun_e[r];
        if (sun_e[k] <= RECEIVE_CUT)
            continue;
        if (!known) {
            const Vector& dir = SunRayDirection(sun, k);
            const float t = DotProduct(l.origin - point, l.normal) / DotProduct(-dir, l.normal);
            hits.plane[r] = key;
            hits.plane_state[r] = RAY_UNTESTED;
            hits.plane_hit[r] = point - dir * t;
        }
        const Vector off = l.origin - hits.plane_hit[r];
        b[k] = DotProduct(off, off);  // squared until the diffuse sky needs the distance
        if (hits.plane_state[r] == RAY_BLOCKED || !(b[k] <= hit_radius2))
            continue;
        if (hits.plane_state[r] == RAY_OPEN)
            to_light[light_count++] = k;
        else
            to_sky[sky_count++] = k;
    }
    Vector starts[MAX_SUN_DIRECTIONS], ends[MAX_SUN_DIRECTIONS];
    uint8_t blocked[MAX_SUN_DIRECTIONS];
    if (sky_count > 0) {
        for (int c = 0; c < sky_count; c++) {
            starts[c] = point;
            ends[c] = hits.plane_hit[first + to_sky[c]];
        }
        SegmentsBlocked(sky_count, starts, ends, blocked);
        for (int c = 0; c < sky_count; c++) {
            const int k = to_sky[c];
            hits.plane_state[first + k] = blocked[c] ? RAY_BLOCKED : RAY_OPEN;
            if (!blocked[c])
                to_light[light_count++] = k;
        }
    }
    if (light_count > 0) {
        for (int c = 0; c < light_count; c++) {
            starts[c] = l.origin;
            ends[c] = hits.plane_hit[first + to_light[c]];
        }
        SegmentsBlocked(light_count, starts, ends, blocked);
        for (int c = 0; c < light_count; c++) {
            if (blocked[c])
                continue;
            const int k = to_light[c];
            hits.direct[first + k] = &l;
            hits.direct_value[first + k] = static_cast<float>(sun_e[k] * light_share);
            hits.unlit[s]--;
        }
    }
    if (sun.diffuse == 0)
        return;
    for (int k = 0; k < rays; k++) {
        if (hits.direct[first + k] || sun_e[k] <= RECEIVE_CUT || !sight.Clear())
            continue;
        RecordDiffuse(sun, diffuse_share, sun_e[k], std::sqrt(b[k]), l, first + k, hits);
    }
}

// Looks for the suns through one sky light: direct sunlight where the ray
// toward the sun meets the light's plane near its centre, diffuse skylight
// fading with the distance of that meeting point, and the sky ambient.
void FindSunsThroughSky(const LightSource& l, const Vector& point, const Vector& normal, LineOfSight& sight,
                        SunHits& hits) {
    for (int s = 0; s < MAX_SUNS; s++) {
        const SunSource& sun = suns[s];
        if (!sun.active || hits.unlit[s] == 0)
            continue;
        if (hits.rays[s] == 1)
            FindHardSunThroughSky(sun, hits.first_ray[s], l, point, normal, sight, hits);
        else
            FindSoftSunThroughSky(sun, s, l, point, sight, hits);
    }
    if (SunAmbient.light != 0 && !hits.ambient && sight.Clear())
        hits.ambient = &l;
}

float SkyValue(const LightSource& l, const Vector& point, const Vector& normal, const Vector& dir, float dist,
               float g, LineOfSight& sight, SunHits& hits) {
    float e = -DotProduct(dir, l.normal);
    if (e < SKY_EMITTER_CUT)
        return 0;
    float value = 0;
    const float s = SunSurface.light;
    if (s != 0) {
        ApplyNearRule(chopsky, dist, g, e);
        float i = l.intensity;
        if (s > 1) {
            // The sky's own light value normalises its brightness to S; a sky
            // lit by an entity's light key has value 0 and is taken as is.
            const int v = level_texinfo[level_faces[l.face].texinfo].value;
            i = v != 0 ? i * s / static_cast<float>(v) : i * s;
        }
        value = g * e * i / (dist * dist);
    }
    FindSunsThroughSky(l, point, normal, sight, hits);
    return value;
}

// c is the light at the sample; the accumulator takes it times the sample's
// occlusion (unless the light is exempt), the bounced sum takes it whole.
void AddLight(const LightSource& l, float c, float occlusion, Vector& acc, Vector& sum) {
    const float shown = l.occluded ? c * occlusion : c;
    if (l.type != LIGHT_SKY) {
        AddScaled(acc, shown, l.color);
        if (l.bounce && l.style == 0)
            AddScaled(sum, c, l.color);
        return;
    }
    Vector color = SunSurface.color;
    if (IsZero(color)) {
        color = SunSkyColor(l.color);
        // With no sun to take a colour from, the sky keeps its own, as the
        // sky ambient does; otherwise a sky surface brightness without suns
        // would put every sky out.
        if (IsZero(color))
            color = l.color;
    }
    AddScaled(acc, shown, color);
    AddScaled(sum, c, color);
}

void AddSunHits(const SunHits& hits, float weight, float occlusion, Vector& acc, Vector& sum) {
    for (int s = 0; s < MAX_SUNS; s++) {
        const SunSource& sun = suns[s];
        if (!sun.active)
            continue;
        for (int r = hits.first_ray[s]; r < hits.first_ray[s] + hits.rays[s]; r++) {
            const LightSource* l;
            float value;
            if (hits.direct[r]) {
                l = hits.direct[r];
                value = hits.direct_value[r];
            } else if (hits.diffuse[r]) {
                l = hits.diffuse[r];
                value = hits.diffuse_value[r];
            } else {
                continue;
            }
            const Vector& color = IsZero(sun.color) ? l->color : sun.color;
            const float c = weight * value;
            AddScaled(acc, c * occlusion, color);
            AddScaled(sum, c, color);
        }
    }
    if (!hits.ambient)
        return;
    const float c = weight * SunAmbient.light;
    Vector color = SunAmbient.color;
    if (IsZero(color)) {
        color = SunSkyColor(hits.ambient->color);
        if (IsZero(color))
            color = hits.ambient->color;
    }
    AddScaled(acc, c * occlusion, color);
    AddScaled(sum, c, color);
}

// Lights of one sample whose line tests wait to be made together. Only the
// tests are gathered: the light is added in list order once they are made.
constexpr int WAITING_LIGHTS = 64;
struct WaitingLights {
    const LightSource* light[WAITING_LIGHTS];
    float value[WAITING_LIGHTS];
    int8_t blocked[WAITING_LIGHTS];  // -1 until tested
    int count;
    Vector point;  // the sample's
};

void AddWaitingLights(WaitingLights& w, Vector** styletable, Vector* sums, int index, int size, float weight,
                      float occlusion) {
    Vector starts[WAITING_LIGHTS], ends[WAITING_LIGHTS];
    int tests = 0;
    for (int k = 0; k < w.count; k++) {
        if (w.blocked[k] < 0) {
            starts[tests] = w.point;
            ends[tests++] = w.light[k]->origin;
        }
    }
    uint8_t answers[WAITING_LIGHTS];
    SegmentsBlocked(tests, starts, ends, answers);
    tests = 0;
    for (int k = 0; k < w.count; k++) {
        const int blocked = w.blocked[k] < 0 ? answers[tests++] : w.blocked[k];
        if (blocked)
            continue;
        const LightSource& l = *w.light[k];
        float value = w.value[k];
        if (l.cap != 0 && l.cap < value)
            value = l.cap;
        Vector* acc = StyleAccumulator(styletable, l.style, size);
        AddLight(l, weight * value, occlusion, acc[index], sums[index]);
    }
    w.count = 0;
}

// Queues the light of one cluster's list at a sample.
void GatherClusterLights(const LightSource* first, const Vector& point, const Vector& normal, Vector** styletable,
                         Vector* sums, int index, int size, float weight, float occlusion, SunHits& hits,
                         WaitingLights& waiting) {
    for (const LightSource* lp = first; lp; lp = lp->next) {
        const LightSource& l = *lp;
        Vector dir;
        const float dist = NormalizeVector(l.origin - point, dir);
        const float g = DotProduct(dir, normal);
        if (g < RECEIVE_CUT)
            continue;

        LineOfSight sight{point, l, -1};
        float value;
        switch (l.type) {
        case LIGHT_POINT:
            value = PointValue(l, dist, g);
            break;
        case LIGHT_SPOT:
            value = SpotValue(l, dir, dist, g);
            break;
        case LIGHT_SURFACE:
            value = SurfaceValue(l, dir, dist, g);
            break;
        case LIGHT_SKY:
            value = SkyValue(l, point, normal, dir, dist, g, sight, hits);
            break;
        default:
            FatalError("Bad l->type");
        }
        if (value == 0)
            continue;
        const int k = waiting.count++;
        waiting.light[k] = &l;
        waiting.value[k] = value;
        waiting.blocked[k] = static_cast<int8_t>(sight.blocked);
        if (waiting.count == WAITING_LIGHTS)
            AddWaitingLights(waiting, styletable, sums, index, size, weight, occlusion);
    }
}

}  // namespace

Vector* StyleAccumulator(Vector** styletable, int style, int size) {
    if (style < 0 || style >= MAX_LIGHTSTYLES)
        FatalError("StyleAccumulator: style %i outside 0..%i", style, MAX_LIGHTSTYLES - 1);
    if (!styletable[style]) {
        if (size <= 0)
            FatalError("StyleAccumulator: accumulator size %i", size);
        styletable[style] = static_cast<Vector*>(std::calloc(static_cast<size_t>(size), 1));
        if (!styletable[style])
            FatalError("StyleAccumulator: out of memory for %i bytes of style %i", size, style);
    }
    return styletable[style];
}

void GatherDirectLight(const Vector& point, const Vector& normal, Vector** styletable, Vector* sums, int index,
                       int size, float weight) {
    GatherDirectLight(point, normal, styletable, sums, index, size, weight, 1.0f);
}

void GatherDirectLight(const Vector& point, const Vector& normal, Vector** styletable, Vector* sums, int index,
                       int size, float weight, float occlusion) {
    if (index < 0 || (static_cast<int64_t>(index) + 1) * static_cast<int64_t>(sizeof(Vector)) > size)
        FatalError("GatherDirectLight: sample %i outside accumulators of %i bytes", index, size);

    uint8_t row[MAX_VIS_ROW_BYTES];
    if (!PointVisibility(point, row))
        return;
    // Without visibility data every cluster counts as visible; then the lights'
    // own clusters bound the scan, and the row is not read at all.
    const bool see_all = level_visibility_size == 0;
    int cluster_count = num_light_clusters;
    if (!see_all) {
        const int vis_clusters = VisClusterCount();
        if (vis_clusters < cluster_count)
            cluster_count = vis_clusters;
    }

    SunHits hits;
    ClearSunHits(hits, normal);
    WaitingLights waiting;
    waiting.count = 0;
    waiting.point = point;
    auto gather = [&](int cluster) {
        GatherClusterLights(ClusterLights[cluster], point, normal, styletable, sums, index, size, weight, occlusion,
                            hits, waiting);
    };
    if (see_all) {
        for (int cluster = 0; cluster < cluster_count; cluster++)
            gather(cluster);
    } else {
        ForEachRowCluster(row, cluster_count, gather);
    }
    AddWaitingLights(waiting, styletable, sums, index, size, weight, occlusion);

    Vector* base = StyleAccumulator(styletable, 0, size);
    AddSunHits(hits, weight, occlusion, base[index], sums[index]);
}
