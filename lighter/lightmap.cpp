// lighter/lightmap.cpp
#include "lighter/lightmap.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "common/core.h"
#include "common/entities.h"
#include "common/threads.h"
#include "lighter/facesample.h"
#include "lighter/settings.h"
#include "lighter/smooth.h"

namespace {

// The minlight dither adds 0 to 47 so the floor of a dark brush model shows
// no flat band.
constexpr int MINLIGHT_DITHER = 48;
// _minlight is given in units of 128 brightness, like the -minlight option.
constexpr float MINLIGHT_UNIT = 128;
// A triangle thinner than this gives no usable weights; its first corner's
// light is taken instead.
constexpr float THIN_TRIANGLE = 0.1f;

PatchTriangulation* triangulation_slots[MAX_THREADS];
thread_local PatchTriangulation* triangulation_scratch;  // set once per worker

// The layout of the lighting lump: every face's offset in face order, planned
// once per composition under the work lock, so the bytes of the lump do not
// depend on which thread reaches a face first.
int32_t planned_offsets[MAX_MAP_FACES];
bool plan_valid = false;
int plan_generation = -1;
int plan_end = 0;
std::atomic<uint64_t> plan_checked_run{0};  // the run whose plan was last checked; 0: none

// The faces that may lend a face their patches, found through two indexes
// instead of a pass over every face of the level for every face composed
// (which made composition quadratic in the face count): faces by plane, and
// faces by the first vertex of each of their edges, the vertices that
// FacesShareVertex compares. Built with the lump plan, under the work lock,
// and only read by the jobs. A face whose edges cannot be read is kept as a
// candidate of every face, so it meets the same checks as before.
struct NeighbourIndex {
    bool usable = false;
    int faces = -1;                 // num_level_faces it was built for
    int planes = -1, vertexes = -1; // and the plane and vertex counts
    uint64_t build = 0;             // counts the builds, so worker scratch knows when to resize
    std::vector<int> plane_start;   // per plane, start of its faces in plane_faces
    std::vector<int> plane_faces;
    std::vector<int> vertex_start;  // per vertex, start of its faces in vertex_faces
    std::vector<int> vertex_faces;
    std::vector<int> unreadable;    // faces with an edge outside the tables, ascending
};
NeighbourIndex neighbour_index;
bool neighbour_index_prepared = false;  // built by PrepareComposition for the next plan

// One worker's candidates and the marks that keep each face in them once;
// sized by the worker's first job after each index build (in parallel, not
// while every other worker waits for the plan), so later jobs allocate nothing.
struct alignas(64) NeighbourScratch {
    std::vector<int> faces;
    std::vector<uint32_t> seen;  // per face: the stamp of the job that listed it
    uint32_t stamp = 0;
    uint64_t sized_for = 0;  // the index build it was sized for
};
NeighbourScratch neighbour_scratch[MAX_THREADS];
int neighbour_workers = 0;  // scratch slots sized for the index

// The edge's first vertex as FaceEdgeVertices gives it, or -1 where that
// would stop the run.
int FirstVertexOfEdge(const LevelFace& f, int k) {
    const long long se_index = static_cast<long long>(f.firstedge) + k;
    if (f.firstedge < 0 || se_index >= num_level_surfedges)
        return -1;
    const int32_t se = level_surfedges[se_index];
    if (se == INT32_MIN || (se < 0 ? -se : se) >= num_level_edges)
        return -1;
    const LevelEdge& edge = level_edges[se < 0 ? -se : se];
    if (edge.v[0] >= num_level_vertexes || edge.v[1] >= num_level_vertexes)
        return -1;
    return se < 0 ? edge.v[1] : edge.v[0];
}

// Counting sort of (key, face) pairs into start/list form; faces stay ascending per key.
void FillBuckets(const std::vector<std::pair<int, int>>& pairs, int keys, std::vector<int>& start,
                 std::vector<int>& list) {
    start.assign(static_cast<size_t>(keys) + 1, 0);
    for (const auto& kf : pairs)
        start[static_cast<size_t>(kf.first) + 1]++;
    for (int k = 0; k < keys; k++)
        start[static_cast<size_t>(k) + 1] += start[static_cast<size_t>(k)];
    list.assign(pairs.size(), 0);
    std::vector<int> fill(start.begin(), start.end() - 1);
    for (const auto& kf : pairs)
        list[static_cast<size_t>(fill[static_cast<size_t>(kf.first)]++)] = kf.second;
}

void BuildNeighbourIndex() {
    NeighbourIndex& x = neighbour_index;
    x.usable = false;
    x.faces = num_level_faces;
    x.planes = num_level_planes;
    x.vertexes = num_level_vertexes;
    x.unreadable.clear();
    std::vector<std::pair<int, int>> by_plane, by_vertex;
    by_plane.reserve(static_cast<size_t>(num_level_faces));
    for (int face = 0; face < num_level_faces; face++) {
        const LevelFace& f = level_faces[face];
        // An unreadable plane or texinfo anywhere: keep the plain scan, which
        // stops at it exactly where it always did.
        if (f.planenum >= num_level_planes || f.texinfo < 0 || f.texinfo >= num_level_texinfo)
            return;
        by_plane.emplace_back(f.planenum, face);
        bool readable = f.numedges >= 0;
        for (int k = 0; k < f.numedges && readable; k++)
            readable = FirstVertexOfEdge(f, k) >= 0;
        if (!readable) {
            x.unreadable.push_back(face);
            continue;
        }
        for (int k = 0; k < f.numedges; k++)
            by_vertex.emplace_back(FirstVertexOfEdge(f, k), face);
    }
    FillBuckets(by_plane, num_level_planes, x.plane_start, x.plane_faces);
    FillBuckets(by_vertex, num_level_vertexes, x.vertex_start, x.vertex_faces);
    neighbour_workers = numthreads < 1 ? 1 : (numthreads > MAX_THREADS ? MAX_THREADS : numthreads);
    x.build++;
    x.usable = true;
}

// Every face that FaceTakesPart could accept for the face, ascending and
// without repeats, into the worker's scratch; false when the index cannot be
// used and every face has to be tried. With stopbleed every accepted face
// shares a vertex with it (the face itself always counts); without, so does
// every accepted face off its plane, and the faces of its plane come too.
bool GatherNeighbourFaces(int face, NeighbourScratch& scratch) {
    const NeighbourIndex& x = neighbour_index;
    if (!x.usable || x.faces != num_level_faces)
        return false;
    if (scratch.sized_for != x.build) {
        scratch.faces.clear();
        scratch.faces.reserve(static_cast<size_t>(num_level_faces));
        scratch.seen.assign(static_cast<size_t>(num_level_faces), 0u);
        scratch.stamp = 0;
        scratch.sized_for = x.build;
    }
    const LevelFace& f = level_faces[face];
    std::vector<int>& out = scratch.faces;
    out.clear();
    if (++scratch.stamp == 0) {  // wrapped: old marks could match again
        std::fill(scratch.seen.begin(), scratch.seen.end(), 0u);
        scratch.stamp = 1;
    }
    auto add = [&](int other) {
        if (scratch.seen[static_cast<size_t>(other)] != scratch.stamp) {
            scratch.seen[static_cast<size_t>(other)] = scratch.stamp;
            out.push_back(other);
        }
    };
    add(face);
    if (!stopbleed) {
        const size_t plane = f.planenum;
        for (int k = x.plane_start[plane]; k < x.plane_start[plane + 1]; k++)
            add(x.plane_faces[static_cast<size_t>(k)]);
    }
    for (int e = 0; e < f.numedges; e++) {
        const int v = FirstVertexOfEdge(f, e);
        if (v < 0)
            return false;
        for (int k = x.vertex_start[static_cast<size_t>(v)]; k < x.vertex_start[static_cast<size_t>(v) + 1]; k++)
            add(x.vertex_faces[static_cast<size_t>(k)]);
    }
    for (int other : x.unreadable)
        add(other);
    std::sort(out.begin(), out.end());
    return true;
}

const LevelTexinfo& FaceTexinfo(int face) {
    const int t = level_faces[face].texinfo;
    if (t < 0 || t >= num_level_texinfo)
        FatalError("face %i has texinfo %i of %i", face, t, num_level_texinfo);
    return level_texinfo[t];
}

bool IsSmoothed(int face) {
    return (FaceTexinfo(face).flags & SURF_SMOOTHED) != 0;
}

PatchTriangulation& WorkerTriangulation() {
    if (!triangulation_scratch) {
        const int w = worker_index;
        if (w < 0 || w >= MAX_THREADS)
            FatalError("ComposeFaceLightmap: worker index %i outside 0..%i", w, MAX_THREADS - 1);
        if (!triangulation_slots[w])
            triangulation_slots[w] = NewTriangulation();
        triangulation_scratch = triangulation_slots[w];
    }
    return *triangulation_scratch;
}

int64_t FaceLightBytes(int face) {
    const FaceSamples& fs = face_samples[face];
    return static_cast<int64_t>(fs.numstyles) * fs.numsamples * 3;
}

void PlanLightingLump() {
    int64_t end = level_lighting_size;
    for (int f = 0; f < num_level_faces; f++) {
        planned_offsets[f] = static_cast<int32_t>(end);
        end += FaceLightBytes(f);
        if (end > MAX_MAP_LIGHTING)
            FatalError("MAX_MAP_LIGHTING");
    }
    plan_end = static_cast<int>(end);
    level_lighting_size = plan_end;
    // A prepared index serves one plan, and only the level it was made for.
    const NeighbourIndex& x = neighbour_index;
    if (!neighbour_index_prepared || x.faces != num_level_faces || x.planes != num_level_planes ||
        x.vertexes != num_level_vertexes)
        BuildNeighbourIndex();
    neighbour_index_prepared = false;
    plan_generation = FaceSamplingGeneration();
    plan_valid = true;
}

// Returns the face's offset in the lump; the first face of a composition plans
// them all. Within a run the plan cannot go stale, so once it is checked the
// run's other jobs read it without the lock, which every job taking it had
// made the busiest point of the composition.
int32_t ReserveFaceLight(int face) {
    const uint64_t run = CurrentRunSerial();
    if (run == 0 || plan_checked_run.load(std::memory_order_acquire) != run) {
        ThreadLock();
        if (!plan_valid || plan_generation != FaceSamplingGeneration() || level_lighting_size != plan_end)
            PlanLightingLump();
        plan_checked_run.store(run, std::memory_order_release);
        ThreadUnlock();
    }
    return planned_offsets[face];
}

float LargestComponent(const Vector& v) {
    float m = v.x;
    if (v.y > m)
        m = v.y;
    if (v.z > m)
        m = v.z;
    return m;
}

bool FaceTakesPart(int face, int other) {
    const LevelFace& a = level_faces[face];
    const LevelFace& b = level_faces[other];
    if (a.side != b.side)
        return false;
    if (a.planenum == b.planenum)
        return !stopbleed || FacesShareVertex(face, other);
    return !nocurve && IsSmoothed(face) && FaceTexinfo(other).value == FaceTexinfo(face).value &&
           FacesShareVertex(face, other);
}

// The patches around the face whose light may be interpolated onto it.
void CollectFacePatches(PatchTriangulation& trian, int face) {
    Vector mins, maxs;
    ResetBounds(mins, maxs);
    const int numedges = level_faces[face].numedges;
    for (int k = 0; k < numedges; k++) {
        int first, second;
        FaceEdgeVertices(face, k, first, second);
        ExtendBounds(level_vertexes[first].point, mins, maxs);
    }
    // Patches and samples of a brush model lie at the model's origin; its
    // vertices do not.
    mins = mins + face_offset[face];
    maxs = maxs + face_offset[face];

    // The same faces in the same order as a pass over all of them: the ones
    // left out are those FaceTakesPart refuses.
    const int w = worker_index;
    const bool indexed = w >= 0 && w < neighbour_workers && GatherNeighbourFaces(face, neighbour_scratch[w]);
    const std::vector<int>& neighbours = neighbour_scratch[indexed ? w : 0].faces;
    const int candidates = indexed ? static_cast<int>(neighbours.size()) : num_level_faces;
    for (int c = 0; c < candidates; c++) {
        const int other = indexed ? neighbours[static_cast<size_t>(c)] : c;
        if (!FaceTakesPart(face, other))
            continue;
        // Every patch of a face has that face's margin; reading it once spares
        // a load from each patch record, most of which are not in this core's cache.
        const float margin = ChopSizeForFlags(FaceTexinfo(other).flags);
        for (const PatchRecord* p = face_patches[other]; p; p = p->next) {
            bool near = true;
            for (int i = 0; i < 3; i++)
                if (0.5f * (mins[i] - p->origin[i]) > margin || 0.5f * (p->origin[i] - maxs[i]) > margin)
                    near = false;
            if (near)
                AddTriangulationPoint(trian, p);
        }
    }
}

// The brush entity's own ambient and minimum brightness; zero for the world.
void EntityAmbient(int face, Vector& ambient, float& minlight) {
    ambient = Vector{0, 0, 0};
    minlight = 0;
    const int e = face_entity[face];
    if (e <= 0 || e >= num_entities)
        return;
    const Entity* ent = &entities[e];
    float a[3] = {0, 0, 0};
    const int read = std::sscanf(ValueOfKey(ent, "_ambient"), "%f %f %f", &a[0], &a[1], &a[2]);
    if (read < 3)
        a[1] = a[2] = a[0];
    ambient = Vector{a[0], a[1], a[2]};
    minlight = FloatOfKey(ent, "_minlighta");
    if (minlight == 0)
        minlight = FloatOfKey(ent, "_minlight") * MINLIGHT_UNIT;
}

uint8_t LightByte(double v) {
    // A negative -maxlight or a scale that overflows must not wrap around.
    if (!(v > 0))
        return 0;
    if (v >= 255)
        return 255;
    return static_cast<uint8_t>(v);
}

}  // namespace

PatchTriangulation* NewTriangulation() {
    void* p = std::aligned_alloc(64, sizeof(PatchTriangulation));
    if (!p)
        FatalError("out of memory for a patch triangulation (%zu bytes)", sizeof(PatchTriangulation));
    // Only the counts need a value; the matrix is cleared per face where used.
    auto* trian = static_cast<PatchTriangulation*>(p);
    trian->numpoints = trian->numedges = trian->numtris = 0;
    trian->plane = nullptr;
    return trian;
}

void FreeTriangulation(PatchTriangulation* trian) {
    std::free(trian);
}

void ResetTriangulation(PatchTriangulation& trian, const LevelPlane* plane) {
    trian.numpoints = trian.numedges = trian.numtris = 0;
    trian.plane = plane;
}

void AddTriangulationPoint(PatchTriangulation& trian, const PatchRecord* patch) {
    if (trian.numpoints == MAX_TRI_POINTS)
        FatalError("trian->numpoints == MAX_TRI_POINTS");
    trian.points[trian.numpoints++] = patch;
}

TriEdge* FindTriEdge(PatchTriangulation& trian, int p0, int p1) {
    const size_t n = static_cast<size_t>(trian.numpoints);
    uint16_t& forward = trian.edgematrix[static_cast<size_t>(p0) * n + static_cast<size_t>(p1)];
    uint16_t& backward = trian.edgematrix[static_cast<size_t>(p1) * n + static_cast<size_t>(p0)];
    if (const uint16_t e = forward)
        return &trian.edges[e - 1];
    if (trian.numedges > MAX_TRI_EDGES - 2)
        FatalError("trian->numedges > MAX_TRI_EDGES-2");
    const Vector& o0 = trian.points[p0]->origin;
    const Vector& o1 = trian.points[p1]->origin;
    Vector dir;
    NormalizeVector(o1 - o0, dir);

    TriEdge& e = trian.edges[trian.numedges];
    e.p0 = p0;
    e.p1 = p1;
    e.normal = CrossProduct(dir, trian.plane->normal);
    e.dist = DotProduct(e.normal, o0);
    e.tri = nullptr;
    forward = static_cast<uint16_t>(trian.numedges + 1);

    TriEdge& back = trian.edges[trian.numedges + 1];
    back.p0 = p1;
    back.p1 = p0;
    back.normal = -e.normal;
    back.dist = -e.dist;
    back.tri = nullptr;
    backward = static_cast<uint16_t>(trian.numedges + 2);

    trian.numedges += 2;
    return &e;
}

void GrowTriangles(PatchTriangulation& trian, TriEdge* e) {
    while (!e->tri) {
        const Vector& o0 = trian.points[e->p0]->origin;
        const Vector& o1 = trian.points[e->p1]->origin;
        int best = -1;
        float bestcos = 1.1f;
        for (int i = 0; i < trian.numpoints; i++) {
            const Vector& o = trian.points[i]->origin;
            if (DotProduct(e->normal, o) - e->dist < 0)
                continue;
            Vector v0, v1;
            if (NormalizeVector(o0 - o, v0) == 0 || NormalizeVector(o1 - o, v1) == 0)
                continue;
            const float c = DotProduct(v0, v1);
            if (c < bestcos) {
                bestcos = c;
                best = i;
            }
        }
        if (best < 0 || !(bestcos < 1))
            return;
        if (trian.numtris >= MAX_TRI_TRIS)
            FatalError("trian->numtris >= MAX_TRI_TRIS");
        TriTriangle& tri = trian.tris[trian.numtris++];
        tri.edges[0] = e;
        tri.edges[1] = FindTriEdge(trian, e->p1, best);
        tri.edges[2] = FindTriEdge(trian, best, e->p0);
        for (TriEdge* edge : tri.edges)
            edge->tri = &tri;
        GrowTriangles(trian, FindTriEdge(trian, best, e->p1));
        e = FindTriEdge(trian, e->p0, best);
    }
}

void TriangulatePatches(PatchTriangulation& trian) {
    const size_t n = static_cast<size_t>(trian.numpoints);
    std::memset(trian.edgematrix, 0, sizeof(uint16_t) * n * n);
    if (trian.numpoints < 2)
        return;
    int bi = -1, bj = -1;
    float bestd = 0;
    for (int i = 0; i < trian.numpoints; i++) {
        for (int j = i + 1; j < trian.numpoints; j++) {
            const float d = VectorLength(trian.points[j]->origin - trian.points[i]->origin);
            if (bi < 0 || d < bestd) {
                bestd = d;
                bi = i;
                bj = j;
            }
        }
    }
    TriEdge* e = FindTriEdge(trian, bi, bj);
    TriEdge* back = FindTriEdge(trian, bj, bi);
    GrowTriangles(trian, e);
    GrowTriangles(trian, back);
}

bool TriangleContainsPoint(const Vector& point, const TriTriangle& tri, bool strict) {
    for (const TriEdge* e : tri.edges) {
        const float x = DotProduct(e->normal, point) - e->dist;
        if (x < 0 || (x == 0 && strict))
            return false;
    }
    return true;
}

Vector InterpolateInTriangle(const PatchTriangulation& trian, const TriTriangle& tri, const Vector& point) {
    const PatchRecord* q0 = trian.points[tri.edges[0]->p0];
    const PatchRecord* q1 = trian.points[tri.edges[1]->p0];
    const PatchRecord* q2 = trian.points[tri.edges[2]->p0];
    const TriEdge& e0 = *tri.edges[0];
    const TriEdge& e2 = *tri.edges[2];
    const float d1 = DotProduct(e2.normal, q1->origin) - e2.dist;
    const float d2 = DotProduct(e0.normal, q2->origin) - e0.dist;
    if (std::fabs(d1) < THIN_TRIANGLE || std::fabs(d2) < THIN_TRIANGLE)
        return q0->totallight;
    const float w2 = (DotProduct(e0.normal, point) - e0.dist) / d2;
    const float w1 = (DotProduct(e2.normal, point) - e2.dist) / d1;
    Vector light;
    for (int i = 0; i < 3; i++)
        light[i] = q0->totallight[i] + w2 * (q2->totallight[i] - q0->totallight[i]) +
                   w1 * (q1->totallight[i] - q0->totallight[i]);
    return light;
}

Vector SampleTriangulation(const Vector& point, const PatchTriangulation& trian, bool strict) {
    if (trian.numpoints == 0)
        return Vector{0, 0, 0};
    if (trian.numpoints == 1)
        return trian.points[0]->totallight;

    for (int t = 0; t < trian.numtris; t++)
        if (TriangleContainsPoint(point, trian.tris[t], strict))
            return InterpolateInTriangle(trian, trian.tris[t], point);

    for (int k = 0; k < trian.numedges; k++) {
        const TriEdge& e = trian.edges[k];
        if (e.tri)
            continue;
        if (DotProduct(e.normal, point) - e.dist < 0)
            continue;
        const PatchRecord* a = trian.points[e.p0];
        const PatchRecord* b = trian.points[e.p1];
        Vector dir;
        const float len = NormalizeVector(b->origin - a->origin, dir);
        const float t = DotProduct(point - a->origin, dir) / len;
        if (t >= 0 && t <= 1)
            return a->totallight + (b->totallight - a->totallight) * t;
    }

    const PatchRecord* nearest = nullptr;
    float bestd = 0;
    for (int i = 0; i < trian.numpoints; i++) {
        const float d = VectorLength(trian.points[i]->origin - point);
        if (!nearest || d < bestd) {
            bestd = d;
            nearest = trian.points[i];
        }
    }
    if (!nearest)
        FatalError("SampleTriangulation: no points");
    return nearest->totallight;
}

bool FacesShareVertex(int a, int b) {
    if (a == b)
        return true;
    const int na = level_faces[a].numedges;
    const int nb = level_faces[b].numedges;
    for (int i = 0; i < na; i++) {
        int va, unused;
        FaceEdgeVertices(a, i, va, unused);
        for (int j = 0; j < nb; j++) {
            int vb;
            FaceEdgeVertices(b, j, vb, unused);
            if (va == vb)
                return true;
        }
    }
    return false;
}

void PrepareComposition() {
    BuildNeighbourIndex();
    neighbour_index_prepared = true;
}

void ComposeFaceLightmap(int face) {
    LevelFace& f = level_faces[face];
    // A face without a lightmap keeps the offset and styles it was loaded
    // with: the game never reads them, and the saved face records then differ
    // from the loaded ones only where lightmaps were made.
    if (!FaceIsSampled(face))
        return;
    const FaceSamples& fs = face_samples[face];
    const int32_t offset = ReserveFaceLight(face);
    f.lightofs = offset;
    f.styles[0] = 0;
    for (int k = 1; k < MAX_FACE_STYLE_SLOTS; k++)
        f.styles[k] = UNUSED_STYLE_SLOT;

    PatchTriangulation* trian = nullptr;
    if (bounce > 0) {
        trian = &WorkerTriangulation();
        ResetTriangulation(*trian, &level_planes[f.planenum]);
        CollectFacePatches(*trian, face);
        TriangulatePatches(*trian);
    }

    Vector entity_ambient;
    float minlight;
    EntityAmbient(face, entity_ambient, minlight);

    int kept = fs.numstyles;
    if (kept > MAX_FACE_STYLE_SLOTS) {
        kept = MAX_FACE_STYLE_SLOTS;
        const PatchRecord* first = face_patches[face];
        const Vector at = first ? first->origin : Vector{0, 0, 0};
        std::printf("face with too many lightstyles: (%f %f %f)\n", at.x, at.y, at.z);
    }

    const bool strict = IsSmoothed(face);
    // Seeded by the face, so the dither is the same for any thread count.
    std::minstd_rand dither(static_cast<uint32_t>(face) + 1);
    uint8_t* out = level_lighting + offset;
    const int n = fs.numsamples;
    for (int k = 0; k < kept; k++) {
        f.styles[k] = static_cast<uint8_t>(fs.stylenums[k]);
        const Vector* light = fs.samples[k];
        for (int j = 0; j < n; j++) {
            Vector c = light[j];
            if (k == 0) {
                if (trian) {
                    const Vector b = SampleTriangulation(fs.origins[j], *trian, strict);
                    c = onlybounce ? b : c + b;
                }
                if (fs.occlusion) {
                    // Occlusion darkens the ambient as it did the direct light,
                    // and the floor of the minimum limit with it.
                    const float a = fs.occlusion[j];
                    for (int i = 0; i < 3; i++) {
                        const float floor = AmbientLevel[i] * a;
                        c[i] = c[i] + floor + entity_ambient[i] * a;
                        if (minlimit && c[i] < floor)
                            c[i] = floor;
                    }
                } else {
                    for (int i = 0; i < 3; i++) {
                        c[i] = c[i] + AmbientLevel[i] + entity_ambient[i];
                        if (minlimit && c[i] < AmbientLevel[i])
                            c[i] = AmbientLevel[i];
                    }
                }
            }
            if (nocolor == 1) {
                const float grey = 0.299f * c.x + 0.588f * c.y + 0.113f * c.z;
                c = Vector{grey, grey, grey};
            } else if (nocolor == 2) {
                const float grey = (c.x + c.y + c.z) * 0.33333334f;
                c = Vector{grey, grey, grey};
            }
            c = c * scale;
            for (int i = 0; i < 3; i++)
                if (c[i] < 1)
                    c[i] = 1;
            const float m = LargestComponent(c);
            float target = m;
            if (k == 0 && target < minlight)
                target = minlight + static_cast<float>(dither() % MINLIGHT_DITHER);
            if (target > maxlight)
                target = maxlight;
            // component x target is exact in double, so the largest component
            // lands on the target itself rather than a hair below it.
            for (int i = 0; i < 3; i++)
                *out++ = LightByte(static_cast<double>(c[i]) * target / m);
        }
    }
    // Bytes reserved for the dropped styles stay zero rather than old contents.
    const int64_t unused = static_cast<int64_t>(fs.numstyles - kept) * n * 3;
    if (unused > 0)
        std::memset(out, 0, static_cast<size_t>(unused));
}
