/*
 * Packs the loaded level's node tree, leaves, visibility and world face ranges into the glTF
 * buffer as raw arrays, and records in the scene's extras which buffer view holds each.
 * AddCullingData first has CheckTree and CheckRows stop the run on bad data, then flattens the
 * level's global arrays and hands each to AddTable. The face ranges are not read back from the
 * mesh but worked out again from the exporter's material numbers and fan rule, so the two must
 * change together.
 */
#include "tools/gltfcull.h"

#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#include <tiny_gltf.h>

#include <cstdint>
#include <cstring>
#include <map>

#include "common/bspfile.h"
#include "common/core.h"

namespace {

// A table of the binary chunk, four-byte aligned so a viewer can read it as
// 32-bit integers or floats in place. No target: no accessor draws from it.
// glTF allows no empty buffer view: an empty table is left out.
void AddTable(tinygltf::Model& model, tinygltf::Value::Object& culling, const char* key, const void* data,
              size_t length) {
    if (length == 0)
        return;
    std::vector<unsigned char>& bytes = model.buffers[0].data;
    // With 13 bytes in the buffer, three zeros go in and the table starts at 16; the padding stays
    // outside the view's length.
    while (bytes.size() % 4)
        bytes.push_back(0);
    tinygltf::BufferView view;
    view.name = std::string("culling ") + key;
    view.buffer = 0;
    view.byteOffset = bytes.size();
    view.byteLength = length;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    bytes.insert(bytes.end(), p, p + length);
    model.bufferViews.push_back(view);
    culling[key] = tinygltf::Value((int)model.bufferViews.size() - 1);
}

// A child reference is a node index or -(leaf + 1).
bool ChildInRange(int32_t child) {
    // Child -1 is leaf 0 and -5 is leaf 4. Subtracting from -1 cannot overflow, even for the
    // lowest 32-bit value.
    return child >= 0 ? child < num_level_nodes : -1 - child < num_level_leafs;
}

void CheckTree(const std::string& level) {
    for (int n = 0; n < num_level_nodes; n++) {
        const LevelNode& node = level_nodes[n];
        if (node.planenum < 0 || node.planenum >= num_level_planes)
            FatalError("%s: node %i has plane %i of %i", level.c_str(), n, node.planenum, num_level_planes);
        for (int side = 0; side < 2; side++)
            if (!ChildInRange(node.children[side]))
                FatalError("%s: node %i has child %i outside the %i nodes and %i leaves", level.c_str(), n,
                           node.children[side], num_level_nodes, num_level_leafs);
    }
    const int clusters = VisClusterCount();
    for (int l = 0; l < num_level_leafs; l++) {
        const LevelLeaf& leaf = level_leafs[l];
        if (leaf.firstleafface + leaf.numleaffaces > num_level_leaffaces)
            FatalError("%s: leaf %i lists faces %i to %i of %i leaf faces", level.c_str(), l, leaf.firstleafface,
                       leaf.firstleafface + leaf.numleaffaces, num_level_leaffaces);
        // A negative cluster passes, and without a visibility lump the number is not checked at
        // all.
        if (level_visibility_size > 0 && leaf.cluster >= clusters)
            FatalError("%s: leaf %i is in cluster %i of %i", level.c_str(), l, leaf.cluster, clusters);
    }
    for (int i = 0; i < num_level_leaffaces; i++)
        if (level_leaffaces[i] >= num_level_faces)
            FatalError("%s: leaf face %i names face %i of %i", level.c_str(), i, level_leaffaces[i],
                       num_level_faces);
}

// Every visible row must decode within the lump, so the viewer never meets
// a row it cannot read; the decoder stops the run on one that does not.
void CheckRows(const std::string& level) {
    if (level_visibility_size == 0)
        return;
    const int clusters = VisClusterCount();
    // The lump needs four bytes for the count and eight per cluster: 100 clusters take 804. This
    // must pass before any row is decoded.
    if (level_visibility_size < 4 || clusters < 0 || clusters > MAX_MAP_CLUSTERS ||
        4 + 8LL * clusters > level_visibility_size)
        FatalError("%s: visibility lump of %i bytes cannot hold the offsets of %i clusters", level.c_str(),
                   level_visibility_size, clusters);
    std::vector<uint8_t> row(VisRowBytes());
    // The decoded row is thrown away; getting through the decoder is the check.
    for (int c = 0; c < clusters; c++)
        DecompressVisCluster(c, VIS_PVS, row.data());
}

}  // namespace

void AddCullingData(const std::string& level, tinygltf::Model& model, const std::vector<int>& texinfo_material,
                    std::map<std::string, tinygltf::Value>& scene_extras) {
    if (num_level_nodes == 0 || num_level_models == 0)
        return;
    CheckTree(level);
    CheckRows(level);

    std::vector<float> planes;
    planes.reserve(size_t(num_level_planes) * 4);
    for (int p = 0; p < num_level_planes; p++) {
        const LevelPlane& plane = level_planes[p];
        // Planes stay in the game's axes and units, unlike the mesh, which goes through
        // GltfPosition; a viewer has to bring its eye point back before testing sides.
        planes.insert(planes.end(), {plane.normal.x, plane.normal.y, plane.normal.z, plane.dist});
    }
    std::vector<int32_t> nodes;
    nodes.reserve(size_t(num_level_nodes) * 3);
    for (int n = 0; n < num_level_nodes; n++)
        nodes.insert(nodes.end(), {level_nodes[n].planenum, level_nodes[n].children[0], level_nodes[n].children[1]});
    std::vector<int32_t> leaves;
    leaves.reserve(size_t(num_level_leafs) * 5);
    for (int l = 0; l < num_level_leafs; l++) {
        const LevelLeaf& leaf = level_leafs[l];
        leaves.insert(leaves.end(), {leaf.contents, leaf.cluster, leaf.area, leaf.firstleafface, leaf.numleaffaces});
    }
    std::vector<uint32_t> leaf_faces(level_leaffaces, level_leaffaces + num_level_leaffaces);

    // Where each world face's triangles lie: the world mesh's primitives in
    // material order, each face's fan appended in face order.
    const LevelModel& world = level_models[0];
    std::map<int, int> primitive_of;
    for (int f = world.firstface; f < world.firstface + world.numfaces; f++)
        primitive_of[texinfo_material[level_faces[f].texinfo]] = 0;
    std::vector<uint32_t> next_index;
    // A std::map walks its keys in increasing order, so materials 7, 2, 7 become primitive 0 for 2
    // and primitive 1 for 7, the order AddModelNode emits them in.
    for (auto& [material, primitive] : primitive_of) {
        primitive = (int)next_index.size();
        next_index.push_back(0);
    }
    std::vector<int32_t> spans;
    spans.reserve(size_t(world.numfaces) * 3);
    for (int f = world.firstface; f < world.firstface + world.numfaces; f++) {
        const LevelFace& face = level_faces[f];
        const int primitive = primitive_of[texinfo_material[face.texinfo]];
        // A fan of five edges makes three triangles, nine indices. Below three edges the count is
        // zero, as in AppendFace, rather than a negative number wrapped to a huge one.
        const uint32_t count = face.numedges >= 3 ? 3u * (face.numedges - 2) : 0u;
        // The start counts indices within the primitive, not bytes. Faces without triangles get an
        // entry too, so entry i is always face firstface + i.
        spans.insert(spans.end(), {primitive, (int32_t)next_index[primitive], (int32_t)count});
        next_index[primitive] += count;
    }

    tinygltf::Value::Object culling;
    AddTable(model, culling, "planes", planes.data(), planes.size() * 4);
    AddTable(model, culling, "nodes", nodes.data(), nodes.size() * 4);
    AddTable(model, culling, "leaves", leaves.data(), leaves.size() * 4);
    AddTable(model, culling, "leafFaces", leaf_faces.data(), leaf_faces.size() * 4);
    AddTable(model, culling, "faceSpans", spans.data(), spans.size() * 4);
    AddTable(model, culling, "visibility", level_visibility, level_visibility_size);
    culling["worldFaces"] =
        tinygltf::Value(tinygltf::Value::Array{tinygltf::Value(world.firstface), tinygltf::Value(world.numfaces)});
    // Zero goes with an absent "visibility" key, since AddTable skips the empty lump.
    culling["clusters"] = tinygltf::Value(level_visibility_size > 0 ? VisClusterCount() : 0);
    scene_extras["culling"] = tinygltf::Value(culling);
}
