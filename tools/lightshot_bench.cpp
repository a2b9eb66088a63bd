// Rendering speed of the pictures on a generated level of many lit faces.
#include <benchmark/benchmark.h>

#include <cstring>

#include "common/bspfile.h"
#include "common/entities.h"
#include "tools/render.h"

namespace {

// A grid of n x n floor tiles, each 64 units square with its own lightmap.
void MakeTileLevel(int n) {
    // The level tables are global, so a build starts by clearing them and then appends through the
    // table counters. The renderer reads the same tables, which is why no level is passed to it.
    ResetLevelTables();
    num_entities = 0;
    level_planes[0] = LevelPlane{{0, 0, 1}, 0, 2};
    level_planes[1] = LevelPlane{{0, 0, -1}, 0, 2};
    num_level_planes = 2;
    LevelTexinfo tex{};
    // With these axes s is x and t is y, one texel per unit. A 64 unit tile then spans 64 / 16 + 1
    // = 5 samples each way, and 5 * 5 * 3 gives the 75 bytes stored per face below.
    tex.vecs[0][0] = 1;
    tex.vecs[1][1] = 1;
    tex.nexttexinfo = -1;
    level_texinfo[0] = tex;
    num_level_texinfo = 1;
    // Edge 0 stays unused: a surfedge tells direction by its sign, and zero has none.
    num_level_edges = 1;
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            int f = num_level_faces++;
            const Vector c[4] = {{x * 64.f, y * 64.f, 0}, {x * 64.f + 64, y * 64.f, 0},
                                 {x * 64.f + 64, y * 64.f + 64, 0}, {x * 64.f, y * 64.f + 64, 0}};
            LevelFace& face = level_faces[f];
            face = LevelFace{};
            face.firstedge = num_level_surfedges;
            face.numedges = 4;
            // 255 marks a slot as unused; slot 0 keeps style 0 from the cleared face, so the tiles
            // are lit there.
            face.styles[1] = face.styles[2] = face.styles[3] = 255;
            face.lightofs = level_lighting_size;
            for (int i = 0; i < 4; i++) {
                level_vertexes[num_level_vertexes + i].point = c[i];
                // Edges hold 16 bit vertex numbers. At four vertices per tile, n = 60 needs 14400,
                // and n must not exceed 128.
                level_edges[num_level_edges].v[0] = (uint16_t)(num_level_vertexes + i);
                level_edges[num_level_edges].v[1] = (uint16_t)(num_level_vertexes + (i + 1) % 4);
                level_surfedges[num_level_surfedges++] = num_level_edges++;
            }
            num_level_vertexes += 4;
            std::memset(level_lighting + level_lighting_size, (x * 7 + y * 13) % 200 + 20, 75);
            level_lighting_size += 75;
        }
    LevelModel model{};
    // RenderTopDown fits its scale to these bounds; the mins stay zero.
    model.maxs = Vector{n * 64.f, n * 64.f, 0};
    model.numfaces = num_level_faces;
    level_models[0] = model;
    num_level_models = 1;
}

void BM_RenderPerspective1080p(benchmark::State& state) {
    // The 3600 faces are built outside the timed loop, so only the rendering is measured.
    MakeTileLevel(60);
    // The eye stands 100 units before the grid's edge, halfway along it (60 * 64 / 2 = 1920), and
    // looks along +x and 20 degrees down, so tiles run from near to far.
    Camera camera{{-100, 1920, 300}, 0, -20, 90};
    for (auto _ : state)
        benchmark::DoNotOptimize(RenderPerspective(camera, 1920, 1080, RenderOptions{}));
}
BENCHMARK(BM_RenderPerspective1080p)->Unit(benchmark::kMillisecond);

void BM_RenderTopDown1080p(benchmark::State& state) {
    MakeTileLevel(60);
    for (auto _ : state)
        benchmark::DoNotOptimize(RenderTopDown(1920, 1080, RenderOptions{}));
}
BENCHMARK(BM_RenderTopDown1080p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
