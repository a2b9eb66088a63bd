// Merging through the corner index must give exactly the merges of the plain
// scan over every earlier face: same faces, same order, same points.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/bspfile.h"
#include "common/winding.h"
#include "compiler/brushbsp.h"
#include "compiler/faces.h"
#include "compiler/planes.h"

namespace {

// A rectangle in z = 0, wound clockwise seen from above.
std::vector<Vector> Rect(float x0, float y0, float x1, float y1) {
    return {{x0, y0, 0}, {x0, y1, 0}, {x1, y1, 0}, {x1, y0, 0}};
}

struct FacePiece {
    std::vector<Vector> points;
    int texinfo;
};

// A grid of floor tiles, some cut in two, with two texinfos, in shuffled
// order: many faces that can merge, in an order that matters.
std::vector<FacePiece> TileFloor(int seed) {
    std::mt19937 random(static_cast<unsigned>(seed));
    std::vector<FacePiece> pieces;
    const int tiles = 5 + seed % 4;
    for (int y = 0; y < tiles; y++)
        for (int x = 0; x < tiles; x++) {
            const float x0 = x * 32.0f, y0 = y * 32.0f;
            const int texinfo = random() % 5 == 0 ? 1 : 0;
            if (random() % 3 == 0) {
                pieces.push_back({Rect(x0, y0, x0 + 16, y0 + 32), texinfo});
                pieces.push_back({Rect(x0 + 16, y0, x0 + 32, y0 + 32), texinfo});
            } else {
                pieces.push_back({Rect(x0, y0, x0 + 32, y0 + 32), texinfo});
            }
        }
    std::shuffle(pieces.begin(), pieces.end(), random);
    return pieces;
}

void SetFaces(TreeNode& node, const std::vector<FacePiece>& pieces, int planenum) {
    node.faces = nullptr;
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        TreeFace* f = NewFace();
        f->winding = NewWinding(static_cast<int>(it->points.size()));
        for (const Vector& p : it->points)
            f->winding->p[f->winding->numpoints++] = p;
        f->texinfo = it->texinfo;
        f->planenum = planenum;
        f->next = node.faces;
        node.faces = f;
    }
}

// Every face of the list in order: whether live, and its points.
std::vector<std::vector<float>> Outcome(const TreeNode& node) {
    std::vector<std::vector<float>> out;
    for (const TreeFace* f = node.faces; f; f = f->next) {
        std::vector<float> row{FaceIsLive(f) ? 1.0f : 0.0f};
        for (int k = 0; k < f->winding->numpoints; k++) {
            row.push_back(f->winding->p[k].x);
            row.push_back(f->winding->p[k].y);
        }
        out.push_back(row);
    }
    return out;
}

void ReleaseFaces(TreeNode& node) {
    for (TreeFace* f = node.faces; f;) {
        TreeFace* next = f->next;
        ReleaseFace(f);
        f = next;
    }
    node.faces = nullptr;
}

}  // namespace

TEST(FaceMerge, CornerIndexGivesTheMergesOfTheScan) {
    ResetPlanes();
    const int floor_plane = LookupPlane(Vector{0, 0, 1}, 0);
    const int saved = merge_index_min_faces;
    for (int seed = 0; seed < 12; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::vector<FacePiece> pieces = TileFloor(seed);
        std::vector<std::vector<float>> outcome[2];
        int merged[2];
        for (int run = 0; run < 2; run++) {
            merge_index_min_faces = run == 0 ? 1 << 30 : 0;
            TreeNode node{};
            SetFaces(node, pieces, floor_plane);
            face_counters = {};
            MergeFacesOfNode(&node);
            merged[run] = face_counters.merged;
            outcome[run] = Outcome(node);
            ReleaseFaces(node);
        }
        EXPECT_GT(merged[0], 0);
        EXPECT_EQ(merged[1], merged[0]);
        EXPECT_EQ(outcome[1], outcome[0]);
    }
    merge_index_min_faces = saved;
}
