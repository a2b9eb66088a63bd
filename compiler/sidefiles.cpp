// compiler/sidefiles.cpp
#include "compiler/sidefiles.h"

#include "compiler/emit.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "common/winding.h"
#include "compiler/brushbsp.h"
#include "compiler/driver.h"
#include "compiler/portals.h"
#include "compiler/settings.h"

int glview_grey = 128;

namespace {

// Interior nodes above the cluster roots carry this cluster number.
constexpr int CLUSTER_ABOVE_ROOTS = -99;

// A portal whose winding turns away from its plane by more than this is written
// with its clusters swapped, so the visibility stage sees it from the right side.
constexpr float PORTAL_FACING_DOT = 0.99f;

// Coordinates this close to an integer are written as that integer.
constexpr double INTEGER_COORDINATE_EPSILON = 0.001;

// Neighbouring GL polygons step the grey level by this, so they differ in shade.
constexpr int GLVIEW_GREY_STEP = 28;

bool IsLeaf(const TreeNode* node) { return node->planenum == -1; }

bool IsClusterRoot(const TreeNode* node) { return IsLeaf(node) || node->detail_separator; }

TreeNode* OtherNode(const Portal* p, const TreeNode* n) {
    return p->nodes[1] == n ? p->nodes[0] : p->nodes[1];
}

// ---- Safe side files ----------------------------------------------------------

// A side file is written under a temporary name beside its target and renamed
// over the target only once it is complete and closed, so an old file is never
// replaced by half a new one.
struct SideFile {
    FILE* f;
    std::string target;
    std::string temp;
};

bool OpenSideFile(SideFile& file, const std::string& target) {
    file.target = target;
    file.temp = target + ".tmp";
    file.f = std::fopen(file.temp.c_str(), "w");
    return file.f != nullptr;
}

void CloseSideFile(SideFile& file) {
    bool failed = std::fflush(file.f) != 0 || std::ferror(file.f);
    if (std::fclose(file.f) != 0)
        failed = true;
    file.f = nullptr;
    if (failed) {
        std::remove(file.temp.c_str());
        FatalError("Error writing %s", file.target.c_str());
    }
    if (std::rename(file.temp.c_str(), file.target.c_str()) != 0) {
        std::remove(file.temp.c_str());
        FatalError("Error writing %s: cannot rename %s over it", file.target.c_str(),
                   file.temp.c_str());
    }
}

// ---- Portal file ------------------------------------------------------------

struct PortalFileCounts {
    int clusters;
    int visportals;
};

// Frees every portal of the tree, those to the outside node included, so the
// tree can be portalled again at cluster level.
// Cluster roots are not entered, so the portals made separate clusters, not leaves.
void BuildClusterPortals_r(TreeNode* node) {
    if (IsClusterRoot(node))
        return;
    CreateNodePortal(node);
    DivideNodePortals(node);
    BuildClusterPortals_r(node->children[0]);
    BuildClusterPortals_r(node->children[1]);
}

void BuildClusterPortals(BspTree* tree) {
    MakeOutsidePortals(tree);
    BuildClusterPortals_r(tree->headnode);
}

void SetSubtreeCluster(TreeNode* node, int cluster) {
    if (IsLeaf(node)) {
        node->cluster = (node->contents & CONTENTS_SOLID) ? -1 : cluster;
        return;
    }
    node->cluster = cluster;
    SetSubtreeCluster(node->children[0], cluster);
    SetSubtreeCluster(node->children[1], cluster);
}

void NumberClusters(TreeNode* node, PortalFileCounts& counts) {
    if (!IsClusterRoot(node)) {
        node->cluster = CLUSTER_ABOVE_ROOTS;
        NumberClusters(node->children[0], counts);
        NumberClusters(node->children[1], counts);
        return;
    }
    if (node->contents & CONTENTS_SOLID) {
        node->cluster = -1;
        return;
    }
    SetSubtreeCluster(node, counts.clusters);
    counts.clusters++;
    for (const Portal* p = node->portals; p; p = NextPortalOf(p, node)) {
        if (p->nodes[0] == node && IsVisPortal(p))
            counts.visportals++;
    }
}

void WritePortalCoordinate(FILE* f, float value) {
    double r = std::floor(value + 0.5);
    if (std::fabs(value - r) < INTEGER_COORDINATE_EPSILON)
        std::fprintf(f, "%i ", static_cast<int>(r));
    else
        std::fprintf(f, "%f ", value);
}

void WritePortalLines(FILE* f, const TreeNode* node) {
    if (!IsClusterRoot(node)) {
        WritePortalLines(f, node->children[0]);
        WritePortalLines(f, node->children[1]);
        return;
    }
    if (node->contents & CONTENTS_SOLID)
        return;
    for (const Portal* p = node->portals; p; p = NextPortalOf(p, node)) {
        const Winding* w = p->winding;
        if (!w || p->nodes[0] != node || !IsVisPortal(p))
            continue;
        Vector normal;
        float dist;
        PlaneOfWinding(w, normal, dist);
        if (DotProduct(p->plane.normal, normal) < PORTAL_FACING_DOT)
            std::fprintf(f, "%i %i %i ", w->numpoints, p->nodes[1]->cluster, p->nodes[0]->cluster);
        else
            std::fprintf(f, "%i %i %i ", w->numpoints, p->nodes[0]->cluster, p->nodes[1]->cluster);
        for (int i = 0; i < w->numpoints; i++) {
            std::fprintf(f, "(");
            WritePortalCoordinate(f, w->p[i].x);
            WritePortalCoordinate(f, w->p[i].y);
            WritePortalCoordinate(f, w->p[i].z);
            std::fprintf(f, ") ");
        }
        std::fprintf(f, "\n");
    }
}

// The world's leaves were numbered from leaf record 1 in this same walk.
void StoreLeafClusters_r(const TreeNode* node, int& leafnum) {
    if (!IsLeaf(node)) {
        StoreLeafClusters_r(node->children[0], leafnum);
        StoreLeafClusters_r(node->children[1], leafnum);
        return;
    }
    if (leafnum >= num_level_leafs)
        FatalError("StoreLeafClusters: world leaf %i has no leaf record (%i records)", leafnum,
                   num_level_leafs);
    // The leaf record keeps clusters in 16 bits; a larger number would be cut.
    if (node->cluster > INT16_MAX)
        FatalError("StoreLeafClusters: cluster %i of world leaf %i does not fit the leaf lump",
                   node->cluster, leafnum);
    level_leafs[leafnum].cluster = static_cast<int16_t>(node->cluster);
    leafnum++;
}

void StoreLeafClusters(const TreeNode* head) {
    int leafnum = 1;
    StoreLeafClusters_r(head, leafnum);
}

// ---- GL view --------------------------------------------------------------------

// 1 when the portal's front is the empty side, 2 when its back is, 0 when the
// portal does not separate empty space from something else.
int PortalOpenSide(const Portal* p) {
    if (!p->onnode)
        return 0;
    int c0 = p->nodes[0]->contents;
    int c1 = p->nodes[1]->contents;
    if (c0 == c1)
        return 0;
    if (c0 == 0)
        return 1;
    if (c1 == 0)
        return 2;
    return 0;
}

void WriteGlviewWinding(FILE* f, const Winding* w) {
    std::fprintf(f, "%i\n", w->numpoints);
    // Kept below 256: only the level modulo 256 is ever shown.
    glview_grey = (glview_grey + GLVIEW_GREY_STEP) % 256;
    float g = static_cast<float>(glview_grey) / 255.0f;
    for (int i = 0; i < w->numpoints; i++)
        std::fprintf(f, "%6.3f %6.3f %6.3f %6.3f %6.3f %6.3f\n", w->p[i].x, w->p[i].y, w->p[i].z,
                     g, g, g);
    std::fprintf(f, "\n");
}

void WriteGlviewPortal(FILE* f, const Portal* p, int& polygons) {
    int side = PortalOpenSide(p);
    if (side == 0 || !p->winding)
        return;
    polygons++;
    // The polygon is written facing the empty side.
    if (side == 1) {
        WriteGlviewWinding(f, p->winding);
    } else {
        Winding* flipped = FlipWindingOrder(p->winding);
        WriteGlviewWinding(f, flipped);
        FreeWinding(flipped);
    }
}

void WriteGlviewTree(FILE* f, const TreeNode* node, int& polygons) {
    if (!IsLeaf(node)) {
        WriteGlviewTree(f, node->children[0], polygons);
        WriteGlviewTree(f, node->children[1], polygons);
        return;
    }
    for (const Portal* p = node->portals; p; p = NextPortalOf(p, node)) {
        if (p->nodes[0] == node)
            WriteGlviewPortal(f, p, polygons);
    }
}

}  // namespace

void WritePortalFile(BspTree* tree) {
    VerbosePrint("--- WritePortalFile ---\n");
    PortalFileCounts counts{};
    ReleaseTreePortals(tree->headnode);
    BuildClusterPortals(tree);
    NumberClusters(tree->headnode, counts);

    std::string name = std::string(source_name) + ".prt";
    std::printf("writing %s\n", name.c_str());
    SideFile file{};
    if (!OpenSideFile(file, name))
        FatalError("Error opening %s", name.c_str());
    std::fprintf(file.f, "%s\n", "PRT1");
    std::fprintf(file.f, "%i\n", counts.clusters);
    std::fprintf(file.f, "%i\n", counts.visportals);
    VerbosePrint("%5i visclusters\n", counts.clusters);
    VerbosePrint("%5i visportals\n", counts.visportals);
    WritePortalLines(file.f, tree->headnode);
    CloseSideFile(file);

    StoreLeafClusters(tree->headnode);
}

void LeakFile(BspTree* tree) {
    const TreeNode* node = &tree->outside_node;
    if (!node->occupied)
        return;
    VerbosePrint("--- LeakFile ---\n");
    std::string name = std::string(source_name) + ".lin";
    SideFile file{};
    if (!OpenSideFile(file, name))
        FatalError("Couldn't open %s\n", name.c_str());

    // Step back along the flood, always to the neighbour nearest the start.
    int points = 0;
    while (node->occupied > 1) {
        int best = node->occupied;
        const Portal* bestportal = nullptr;
        const TreeNode* bestnode = nullptr;
        for (const Portal* p = node->portals; p; p = NextPortalOf(p, node)) {
            const TreeNode* other = OtherNode(p, node);
            if (p->winding && other->occupied && other->occupied < best) {
                best = other->occupied;
                bestportal = p;
                bestnode = other;
            }
        }
        if (!bestportal)
            FatalError("LeakFile: no way back from a leaf at flood distance %i", node->occupied);
        Vector mid;
        AverageWindingPoint(bestportal->winding, mid);
        std::fprintf(file.f, "%f %f %f\n", mid.x, mid.y, mid.z);
        points++;
        node = bestnode;
    }
    Vector origin{};
    if (node->occupant)
        VectorOfKey(node->occupant, "origin", origin);
    std::fprintf(file.f, "%f %f %f\n", origin.x, origin.y, origin.z);
    points++;
    VerbosePrint("%5i point linefile\n", points);
    CloseSideFile(file);
}

void WriteGlviewFile(BspTree* tree, const char* source) {
    int polygons = 0;
    std::string name = std::string(output_prefix) + source + ".gl";
    std::printf("Writing %s\n", name.c_str());
    SideFile file{};
    if (!OpenSideFile(file, name))
        FatalError("Couldn't open %s", name.c_str());
    WriteGlviewTree(file.f, tree->headnode, polygons);
    CloseSideFile(file);
    std::printf("%5i c_glfaces\n", polygons);
}
