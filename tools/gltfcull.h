// tools/gltfcull.h
#pragma once
// What a viewer needs to cull the world as the game does, carried in the
// glTF file: the world's node tree, every leaf's contents, cluster, area and
// face list, where each world face lies in the world mesh, and the level's
// visibility lump. Each table is a buffer view of the binary chunk; the
// scene's extras name them under "culling".
#include <map>
#include <string>
#include <vector>

namespace tinygltf {
class Model;
class Value;
}  // namespace tinygltf

// Adds the loaded level's culling tables to model's buffer 0 and names them
// in scene_extras as "culling"; a level without a tree gets none.
// texinfo_material is each texinfo's material: the world mesh has one
// primitive per material in increasing material order, the faces in face
// order within each. Stops with a message naming level on a tree, leaf or row
// that points outside its table.
void AddCullingData(const std::string& level, tinygltf::Model& model, const std::vector<int>& texinfo_material,
                    std::map<std::string, tinygltf::Value>& scene_extras);
