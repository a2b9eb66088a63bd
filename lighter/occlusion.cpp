#include "lighter/occlusion.h"

#include <cmath>
#include <cstdlib>

#include "common/bspfile.h"
#include "common/core.h"
#include "lighter/settings.h"
#include "lighter/smooth.h"
#include "lighter/trace.h"

bool occlusion_world;
float occlusion_depth = DEFAULT_OCCLUSION_DEPTH;
float occlusion_gain = DEFAULT_OCCLUSION_GAIN;

namespace {

// The golden angle spreads the rays of a spiral evenly over the disc.
constexpr double GOLDEN_ANGLE = 2.399963229728653;
constexpr double TWO_PI = 6.283185307179586;

// Two unit vectors that make an orthonormal frame with n (Duff et al.).
void FrameAround(const Vector& n, Vector& u, Vector& v) {
    const float sign = n.z >= 0 ? 1.0f : -1.0f;
    const float a = -1.0f / (sign + n.z);
    const float b = n.x * n.y * a;
    u = Vector{1.0f + sign * n.x * n.x * a, sign * b, -sign * n.x};
    v = Vector{b, sign + n.y * n.y * a, -n.y};
}

constexpr int32_t SURF_SKY = 4;
// How far outside a sky face's outline a ray may enter it and still count
// as gone through the sky; the entry point carries the split's rounding.
constexpr float SKY_EDGE_TOLERANCE = 0.5f;

// Per trace node: a sky face lies on its plane; any_sky: on some node's.
uint8_t node_has_sky[MAX_MAP_NODES];
bool any_sky;

// The rays of the unturned pattern, x and y in the disc and z along the normal.
float occlusion_pattern[MAX_OCCLUSION_RAYS][3];
int occlusion_ray_count;

uint32_t Mix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x7feb352dU;
    h ^= h >> 15;
    h *= 0x846ca68bU;
    h ^= h >> 16;
    return h;
}

bool FaceHoldsPoint(int f, const Vector& p, const Vector& normal) {
    const int n = level_faces[f].numedges;
    // Inside lies on one side of every edge, whichever way the outline turns.
    bool left = false, right = false;
    for (int k = 0; k < n; k++) {
        int a, b;
        FaceEdgeVertices(f, k, a, b);
        const Vector& va = level_vertexes[a].point;
        const Vector edge = level_vertexes[b].point - va;
        const float len = VectorLength(edge);
        if (len == 0)
            continue;
        const float side = DotProduct(CrossProduct(edge, p - va), normal) / len;
        left = left || side > SKY_EDGE_TOLERANCE;
        right = right || side < -SKY_EDGE_TOLERANCE;
    }
    return !(left && right);
}

// Whether the ray entering solid at p through the plane of trace node t,
// travelling along dir, enters through a sky face of that plane.
bool EntersThroughSky(int t, const Vector& p, const Vector& dir) {
    if (!node_has_sky[t])
        return false;
    const LevelNode& node = level_nodes[trace_nodes[t].spare];
    for (int f = node.firstface; f < node.firstface + node.numfaces && f < num_level_faces; f++) {
        const LevelFace& face = level_faces[f];
        if (!(level_texinfo[face.texinfo].flags & SURF_SKY))
            continue;
        const LevelPlane& plane = level_planes[face.planenum];
        const Vector normal = face.side ? -plane.normal : plane.normal;
        // The ray must meet the sky's visible side.
        if (DotProduct(normal, dir) >= 0)
            continue;
        if (FaceHoldsPoint(f, p, normal))
            return true;
    }
    return false;
}

// The sky is open, so a ray that goes into solid through a sky face is not
// occluded, though the sky brush is solid.
bool RayLeavesThroughSky(const Vector& start, const Vector& end) {
    Vector at;
    const int t = FirstSolidEntry(start, end, at);
    return t >= 0 && EntersThroughSky(t, at, end - start);
}

}  // namespace

void ResetOcclusionKeys() {
    occlusion_world = false;
    occlusion_depth = DEFAULT_OCCLUSION_DEPTH;
    occlusion_gain = DEFAULT_OCCLUSION_GAIN;
}

void ReadOcclusionKeys(const Entity* world, int entity) {
    ResetOcclusionKeys();
    occlusion_world = FloatOfKey(world, "_occlusion") == 1;
    if (ValueOfKey(world, "_occlusion_depth")[0])
        occlusion_depth = FloatOfKey(world, "_occlusion_depth");
    if (ValueOfKey(world, "_occlusion_gain")[0])
        occlusion_gain = FloatOfKey(world, "_occlusion_gain");
    if (!std::isfinite(occlusion_depth) || !std::isfinite(occlusion_gain))
        FatalError("entity %i (worldspawn): _occlusion_depth or _occlusion_gain is not a finite number", entity);
    // A negative depth or gain would brighten; both mean "none" instead.
    if (occlusion_depth < 0)
        occlusion_depth = 0;
    if (occlusion_gain < 0)
        occlusion_gain = 0;
}

bool OcclusionActive() {
    return (occlusion || occlusion_world) && occlusion_depth > 0 && occlusion_gain > 0;
}

uint32_t OcclusionSeed(int face, int sample, int pass) {
    return Mix(static_cast<uint32_t>(face) * 0x9e3779b1U ^ Mix(static_cast<uint32_t>(sample) * 0x85ebca6bU +
                                                                static_cast<uint32_t>(pass)));
}

void PrepareOcclusion() {
    any_sky = false;
    for (int t = 0; t < num_trace_nodes; t++) {
        node_has_sky[t] = 0;
        const LevelNode& node = level_nodes[trace_nodes[t].spare];
        for (int f = node.firstface; f < node.firstface + node.numfaces && f < num_level_faces; f++) {
            const int texinfo = level_faces[f].texinfo;
            if (texinfo < 0 || texinfo >= num_level_texinfo)
                FatalError("face %i has texinfo %i of %i", f, texinfo, num_level_texinfo);
            if (level_texinfo[texinfo].flags & SURF_SKY)
                node_has_sky[t] = 1;
        }
        any_sky = any_sky || node_has_sky[t];
    }
    occlusion_ray_count = occlusionrays < MAX_OCCLUSION_RAYS ? occlusionrays : MAX_OCCLUSION_RAYS;
    if (occlusion_ray_count < 1)
        occlusion_ray_count = 1;
    const int count = occlusion_ray_count;
    for (int k = 0; k < count; k++) {
        // A spiral of equal-area rings over the unit disc, lifted onto the
        // hemisphere, is cosine-weighted and stratified at once.
        const double r2 = (k + 0.5) / count;
        const double r = std::sqrt(r2);
        const double a = k * GOLDEN_ANGLE;
        occlusion_pattern[k][0] = static_cast<float>(r * std::cos(a));
        occlusion_pattern[k][1] = static_cast<float>(r * std::sin(a));
        occlusion_pattern[k][2] = static_cast<float>(std::sqrt(1 - r2));
    }
}

float OcclusionAt(const Vector& point, const Vector& normal, uint32_t seed) {
    Vector u, v;
    FrameAround(normal, u, v);
    const int count = occlusion_ray_count;
    if (count < 1 || count > MAX_OCCLUSION_RAYS)
        FatalError("OcclusionAt: the ray pattern is not prepared");
    const double turn = (seed >> 8) * (TWO_PI / 16777216.0);
    const float c = static_cast<float>(std::cos(turn)), s = static_cast<float>(std::sin(turn));
    Vector starts[MAX_OCCLUSION_RAYS], ends[MAX_OCCLUSION_RAYS];
    for (int k = 0; k < count; k++) {
        const float* p = occlusion_pattern[k];
        const float x = p[0] * c - p[1] * s;
        const float y = p[0] * s + p[1] * c;
        const Vector dir = u * x + v * y + normal * p[2];
        starts[k] = point;
        ends[k] = point + dir * occlusion_depth;
    }
    uint8_t blocked[MAX_OCCLUSION_RAYS];
    SegmentsBlocked(count, starts, ends, blocked);
    int hits = 0;
    for (int k = 0; k < count; k++)
        hits += blocked[k] && !(any_sky && RayLeavesThroughSky(starts[k], ends[k]));
    const float f = 1.0f - occlusion_gain * static_cast<float>(hits) / static_cast<float>(count);
    return f < 0 ? 0 : f;
}
