#include "tools/gltfexport.h"

// The file is made by tinygltf; pictures go in as PNG bytes of our own, so
// its image readers and writers (stb) stay out.
#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#define TINYGLTF_IMPLEMENTATION
#include <tiny_gltf.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "common/pak.h"
#include "lighter/images.h"
#include "lighter/reflectivity.h"
#include "lighter/smooth.h"
#include "tools/gltfbake.h"
#include "tools/gltfcull.h"
#include "tools/render.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Texture size assumed for texture coordinates when the picture is missing;
// the size of most of the game's wall textures.
constexpr int kFallbackTextureSize = 64;
// Pictures larger than this are taken for broken headers.
constexpr int kMaxTextureSide = 4096;
// One texel of repeated edge around each face keeps bilinear filtering in it.
constexpr int kAtlasBorder = 1;
// Rows of white below the lightmaps, for faces the game draws at full
// brightness; three, so a bilinear read at the middle row sees only white.
constexpr int kFullBrightRows = 3;
// Smallest atlas width tried; the width doubles until the atlas is no taller
// than it is wide.
constexpr int kMinAtlasWidth = 256;
// Light entity brightness to candela for engines that relight: a rough match
// of the game's linear falloff at mid range, not a physical unit.
constexpr double kCandelaPerLight = 0.1;
// Cone half-angle of a spotlight without one, degrees, as the lighter takes it.
constexpr double kDefaultSpotCone = 10;

constexpr int32_t kSurfTrans33 = 0x10;
constexpr int32_t kSurfTrans66 = 0x20;

const uint8_t kFullBright[3] = {255, 255, 255};
const uint8_t kNoLight[3] = {0, 0, 0};

constexpr int kGlFloat = 5126, kGlUnsignedInt = 5125;
constexpr int kGlArrayBuffer = 34962, kGlElementArrayBuffer = 34963;
constexpr int kGlLinear = 9729, kGlLinearMipmapLinear = 9987, kGlRepeat = 10497, kGlClampToEdge = 33071;

// The pieces of the file as they are gathered; tinygltf lays them out.
struct Export {
    std::string level;  // the level file's path, for messages
    tinygltf::Model model;
    std::vector<unsigned char>& bytes() { return model.buffers[0].data; }
};

int AddBufferView(Export& out, const void* data, size_t length, int target) {
    std::vector<unsigned char>& bytes = out.bytes();
    while (bytes.size() % 4)
        bytes.push_back(0);
    tinygltf::BufferView view;
    view.buffer = 0;
    view.byteOffset = bytes.size();
    view.byteLength = length;
    view.target = target;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    bytes.insert(bytes.end(), p, p + length);
    out.model.bufferViews.push_back(view);
    return (int)out.model.bufferViews.size() - 1;
}

// An accessor of floats with components per element (1 to 4).
int AddFloatAccessor(Export& out, const std::vector<float>& values, int components, bool bounds) {
    tinygltf::Accessor a;
    a.bufferView = AddBufferView(out, values.data(), values.size() * sizeof(float), kGlArrayBuffer);
    a.componentType = kGlFloat;
    a.count = values.size() / components;
    a.type = components == 2 ? TINYGLTF_TYPE_VEC2 : TINYGLTF_TYPE_VEC3;
    if (bounds) {
        a.minValues.assign(components, 1e30);
        a.maxValues.assign(components, -1e30);
        for (size_t i = 0; i < values.size(); i++) {
            int c = int(i % components);
            a.minValues[c] = std::min(a.minValues[c], (double)values[i]);
            a.maxValues[c] = std::max(a.maxValues[c], (double)values[i]);
        }
    }
    out.model.accessors.push_back(a);
    return (int)out.model.accessors.size() - 1;
}

int AddIndexAccessor(Export& out, const std::vector<uint32_t>& indices) {
    tinygltf::Accessor a;
    a.bufferView = AddBufferView(out, indices.data(), indices.size() * sizeof(uint32_t), kGlElementArrayBuffer);
    a.componentType = kGlUnsignedInt;
    a.count = indices.size();
    a.type = TINYGLTF_TYPE_SCALAR;
    out.model.accessors.push_back(a);
    return (int)out.model.accessors.size() - 1;
}

int AddSampler(Export& out, int min_filter, int wrap) {
    tinygltf::Sampler s;
    s.magFilter = kGlLinear;
    s.minFilter = min_filter;
    s.wrapS = s.wrapT = wrap;
    out.model.samplers.push_back(s);
    return (int)out.model.samplers.size() - 1;
}

// A PNG picture in the binary chunk and a texture drawing it; returns the
// texture, the image is the last one.
int AddPicture(Export& out, const Image& picture, const std::string& name, int sampler) {
    std::vector<uint8_t> png = EncodePng(picture, out.level + ": " + name, true);
    tinygltf::Image image;
    image.name = name;
    image.mimeType = "image/png";
    image.bufferView = AddBufferView(out, png.data(), png.size(), 0);
    image.width = picture.width;
    image.height = picture.height;
    out.model.images.push_back(image);
    tinygltf::Texture texture;
    texture.name = name;
    texture.sampler = sampler;
    texture.source = (int)out.model.images.size() - 1;
    out.model.textures.push_back(texture);
    return (int)out.model.textures.size() - 1;
}

// ---- Textures -------------------------------------------------------------------

struct TexturePicture {
    bool found;
    int width, height;
    Image image;
};

int32_t Little32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return LongFromLittle(v);
}

std::string TextureName(const LevelTexinfo& tex) {
    char name[sizeof(tex.texture) + 1];
    std::memcpy(name, tex.texture, sizeof(tex.texture));
    name[sizeof(tex.texture)] = 0;
    return name;
}

// The texture's full-size picture through the game and mod directory lookup;
// a missing or broken one is reported and left out (grey).
TexturePicture LoadTexturePicture(const std::string& name, const uint8_t* palette) {
    TexturePicture picture{false, kFallbackTextureSize, kFallbackTextureSize, {}};
    char path[1024];
    FormatBounded(path, sizeof(path), "textures/%s.wal", name.c_str());
    char* file = nullptr;
    int length = LoadPakFile(path, &file);
    if (!file) {
        std::printf("WARNING: Couldn't load %s: its surfaces are plain grey\n", path);
        return picture;
    }
    const uint8_t* data = reinterpret_cast<const uint8_t*>(file);
    int width = length >= 44 ? Little32(data + 32) : 0, height = length >= 44 ? Little32(data + 36) : 0;
    int offset = length >= 44 ? Little32(data + 40) : -1;
    if (width < 1 || height < 1 || width > kMaxTextureSide || height > kMaxTextureSide || offset < 0 ||
        (long long)width * height > length - (long long)offset) {
        std::printf("WARNING: %s is not a texture of %i bytes this program can read (%i x %i pixels at %i): "
                    "its surfaces are plain grey\n",
                    path, length, width, height, offset);
        delete[] file;
        return picture;
    }
    picture.found = true;
    picture.width = width;
    picture.height = height;
    picture.image.width = width;
    picture.image.height = height;
    picture.image.rgb.resize(size_t(width) * height * 3);
    for (size_t i = 0; i < size_t(width) * height; i++)
        std::memcpy(&picture.image.rgb[i * 3], palette + data[offset + i] * 3, 3);
    delete[] file;
    return picture;
}

// ---- Faces ----------------------------------------------------------------------

float TexCoord(const LevelTexinfo& tex, int axis, const Vector& p) {
    const float* v = tex.vecs[axis];
    return p.x * v[0] + p.y * v[1] + p.z * v[2] + v[3];
}

int StyleCount(const LevelFace& face) {
    int n = 0;
    while (n < 4 && face.styles[n] != 255)
        n++;
    return n;
}

// Every face that should carry a lightmap must have all its style slots'
// bytes inside the lighting lump; a level that does not is refused.
void CheckLightmaps(const std::string& level) {
    bool any_lightable = false;
    for (int f = 0; f < num_level_faces; f++) {
        FaceLightmap lm = FaceLightmapOf(f, 0);
        if (lm.no_lightmap)
            continue;
        any_lightable = true;
        const LevelFace& face = level_faces[f];
        int styles = StyleCount(face);
        if (styles == 0 || face.lightofs < 0 || level_lighting_size == 0)
            continue;
        long long need = (long long)styles * lm.width * lm.height * 3;
        if (lm.width < 1 || lm.height < 1 || face.lightofs + need > level_lighting_size)
            FatalError("%s: face %i: lightmap of %lld bytes at offset %i runs past the lighting lump (%i bytes)",
                       level.c_str(), f, need, face.lightofs, level_lighting_size);
    }
    if (any_lightable && level_lighting_size == 0)
        FatalError("%s has no lighting data: light it with glowbake first", level.c_str());
}

bool LevelIsSmoothed() {
    for (int i = 0; i < num_level_texinfo; i++)
        if (level_texinfo[i].flags & SURF_SMOOTHED)
            return true;
    return false;
}

// The narrowest atlas width (a power of two) at which the lightmaps fit in a
// picture no taller than wide.
AtlasLayout ChooseAtlasLayout(const std::string& level) {
    for (int width = kMinAtlasWidth;; width *= 2) {
        AtlasLayout layout = LayoutAtlas(width, 1, kAtlasBorder, 0);
        if (layout.height + kFullBrightRows <= width)
            return layout;
        if (width == MAX_GLTF_ATLAS_SIZE)
            FatalError("%s: the lightmaps do not fit in an atlas of %i x %i", level.c_str(), MAX_GLTF_ATLAS_SIZE,
                       MAX_GLTF_ATLAS_SIZE);
    }
}

Image AtlasOfSlot(const AtlasLayout& layout, int slot) {
    Image atlas = FillAtlas(layout, slot, kNoLight, layout.height);
    atlas.height = layout.height + kFullBrightRows;
    atlas.rgb.resize(size_t(atlas.width) * atlas.height * 3, 255);
    return atlas;
}

// Vertex streams of one primitive: the faces of one model drawn with one material.
struct Primitive {
    std::vector<float> positions, normals, uv0, uv1;
    std::vector<uint32_t> indices;
};

struct FaceContext {
    const AtlasLayout* layout;
    int atlas_height;
    bool smoothed;
    const LevelBake* bake;  // the baked atlases, or null for the lightmapped export
};

// points is scratch, kept from face to face.
void AppendFace(Primitive& prim, int f, const TexturePicture& texture, const FaceContext& ctx,
                std::vector<Vector>& points) {
    const LevelFace& face = level_faces[f];
    const LevelTexinfo& tex = level_texinfo[face.texinfo];
    FaceLightmap lm = FaceLightmapOf(f, 0);
    int rect = ctx.layout->face_rect[f];
    Vector plane_normal = level_planes[face.planenum].normal;
    if (face.side)
        plane_normal = -plane_normal;

    points.resize(face.numedges);
    for (int k = 0; k < face.numedges; k++) {
        int first, second;
        FaceEdgeVertices(f, k, first, second);
        points[k] = level_vertexes[first].point;
    }
    // Fans wind counter-clockwise around the face's normal, as glTF's front
    // faces do; the rotation to glTF axes keeps the sense.
    Vector newell{0, 0, 0};
    for (int k = 0; k < face.numedges; k++)
        newell = newell + CrossProduct(points[k], points[(k + 1) % face.numedges]);
    bool reverse = DotProduct(newell, plane_normal) < 0;

    const uint32_t base = (uint32_t)(prim.positions.size() / 3);
    const float W = (float)ctx.layout->width, H = (float)ctx.atlas_height;
    for (const Vector& p : points) {
        Vector g = GltfPosition(p);
        prim.positions.insert(prim.positions.end(), {g.x, g.y, g.z});
        Vector n = ctx.smoothed ? SmoothNormalAt(f, p, plane_normal) : plane_normal;
        Vector unit;
        if (NormalizeVector(GltfDirection(n), unit) == 0)
            NormalizeVector(GltfDirection(plane_normal), unit);
        prim.normals.insert(prim.normals.end(), {unit.x, unit.y, unit.z});
        prim.uv0.push_back(TexCoord(tex, 0, p) / texture.width);
        prim.uv0.push_back(TexCoord(tex, 1, p) / texture.height);
        if (ctx.bake)
            BakedTexCoord(*ctx.bake, f, TexCoord(tex, 0, p), TexCoord(tex, 1, p), &prim.uv0[prim.uv0.size() - 2]);
        float u, v;
        if (rect >= 0) {
            const AtlasRect& r = ctx.layout->rects[rect];
            // Sample s of the face lies at texture coordinate 16 (texmins + s),
            // the centre of texel s of its rectangle.
            float fs = std::clamp(TexCoord(tex, 0, p) / 16 - lm.texmins[0], 0.f, (float)(r.width - 1));
            float ft = std::clamp(TexCoord(tex, 1, p) / 16 - lm.texmins[1], 0.f, (float)(r.height - 1));
            u = (r.x + fs + 0.5f) / W;
            v = (r.y + ft + 0.5f) / H;
        } else {
            u = 1.5f / W;
            v = (H - kFullBrightRows * 0.5f) / H;
        }
        if (!ctx.bake || BakeKeepsTexCoord1())
            prim.uv1.insert(prim.uv1.end(), {u, v});
    }
    for (uint32_t k = 1; k + 1 < (uint32_t)face.numedges; k++) {
        prim.indices.push_back(base);
        prim.indices.push_back(base + (reverse ? k + 1 : k));
        prim.indices.push_back(base + (reverse ? k : k + 1));
    }
}

// ---- Entities -------------------------------------------------------------------

std::string EntityNodeName(const Entity* e) {
    std::string name = ValueOfKey(e, "classname");
    const char* target = ValueOfKey(e, "targetname");
    if (target[0])
        name += std::string(" ") + target;
    return name;
}

int EntityOfModel(int model) {
    char name[16];
    std::snprintf(name, sizeof(name), "*%i", model);
    for (int i = 0; i < num_entities; i++)
        if (!std::strcmp(ValueOfKey(&entities[i], "model"), name))
            return i;
    return -1;
}

std::vector<double> Triple(const Vector& v) { return {v.x, v.y, v.z}; }

// The rotation (x, y, z, w) that turns the unit vector from onto the unit vector to.
std::vector<double> RotationBetween(const Vector& from, const Vector& to) {
    double d = DotProduct(from, to);
    if (d < -0.999999) {
        // Opposite: half a turn about any axis square to from.
        Vector axis = std::fabs(from.x) < 0.9f ? CrossProduct(from, Vector{1, 0, 0}) : CrossProduct(from, Vector{0, 1, 0});
        NormalizeVector(axis, axis);
        return {axis.x, axis.y, axis.z, 0};
    }
    Vector c = CrossProduct(from, to);
    double q[4] = {c.x, c.y, c.z, 1 + d};
    double length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    return {q[0] / length, q[1] / length, q[2] / length, q[3] / length};
}

// Yaw in degrees about the game's up axis, which is glTF's +Y.
std::vector<double> YawRotation(double yaw) {
    double half = yaw * kPi / 360;
    return {0, std::sin(half), 0, std::cos(half)};
}

// The direction a light entity's spot points, in game axes; false for a point light.
bool SpotDirection(const Entity* e, const Vector& origin, Vector& direction) {
    bool spot = !std::strcmp(ValueOfKey(e, "classname"), "light_spot") || ValueOfKey(e, "target")[0] ||
                FloatOfKey(e, "cone") != 0 || FloatOfKey(e, "_cone") != 0;
    if (!spot)
        return false;
    const char* target = ValueOfKey(e, "target");
    if (target[0]) {
        for (int i = 0; i < num_entities; i++)
            if (!std::strcmp(ValueOfKey(&entities[i], "targetname"), target)) {
                Vector to;
                VectorOfKey(&entities[i], "origin", to);
                if (NormalizeVector(to - origin, direction) > 0)
                    return true;
            }
        direction = Vector{1, 0, 0};
        return true;
    }
    float angle = FloatOfKey(e, "angle");
    if (angle == -1)
        direction = Vector{0, 0, 1};
    else if (angle == -2)
        direction = Vector{0, 0, -1};
    else
        direction = Vector{(float)std::cos(angle * kPi / 180), (float)std::sin(angle * kPi / 180), 0};
    return true;
}

void AddLightNode(Export& out, const Entity* e) {
    Vector origin;
    VectorOfKey(e, "origin", origin);
    tinygltf::Light light;
    light.name = EntityNodeName(e);
    float value = FloatOfKey(e, "light");
    if (value == 0)
        value = FloatOfKey(e, "_light");
    if (value == 0)
        value = 300;
    Vector color{1, 1, 1};
    if (std::strlen(ValueOfKey(e, "_color")) >= 2) {
        VectorOfKey(e, "_color", color);
        float m = std::max({color.x, color.y, color.z});
        color = m > 0 ? color * (1 / m) : Vector{1, 1, 1};
        color = Vector{std::max(color.x, 0.f), std::max(color.y, 0.f), std::max(color.z, 0.f)};
    }
    light.color = Triple(color);
    light.intensity = std::fabs(value) * kCandelaPerLight;
    light.range = std::fabs(value) * GLTF_METRES_PER_UNIT;
    if (light.range <= 0)
        light.range = 300 * GLTF_METRES_PER_UNIT;
    tinygltf::Node node;
    node.name = light.name;
    node.translation = Triple(GltfPosition(origin));
    Vector direction;
    if (SpotDirection(e, origin, direction)) {
        light.type = "spot";
        double cone = FloatOfKey(e, "cone");
        if (cone == 0)
            cone = FloatOfKey(e, "_cone");
        if (cone == 0)
            cone = kDefaultSpotCone;
        light.spot.outerConeAngle = std::clamp(std::fabs(cone) * kPi / 180, 0.01, kPi / 2);
        light.spot.innerConeAngle = 0;
        // A glTF spot shines along its node's -Z.
        node.rotation = RotationBetween(Vector{0, 0, -1}, GltfDirection(direction));
    } else {
        light.type = "point";
    }
    out.model.lights.push_back(light);
    tinygltf::Value::Object ext;
    ext["light"] = tinygltf::Value((int)out.model.lights.size() - 1);
    node.extensions["KHR_lights_punctual"] = tinygltf::Value(ext);
    out.model.nodes.push_back(node);
}

void AddPlayerStartNode(Export& out) {
    Camera camera = DefaultCamera();
    tinygltf::Node node;
    node.name = "info_player_start";
    Vector origin = camera.eye;
    for (int i = 0; i < num_entities; i++)
        if (!std::strcmp(ValueOfKey(&entities[i], "classname"), "info_player_start")) {
            VectorOfKey(&entities[i], "origin", origin);
            break;
        }
    node.translation = Triple(GltfPosition(origin));
    // Turns the node's +X, the game's forward at yaw 0, to the player's facing.
    node.rotation = YawRotation(camera.yaw);
    tinygltf::Value::Object extras;
    Vector eye = GltfPosition(camera.eye);
    extras["eye"] = tinygltf::Value(tinygltf::Value::Array{tinygltf::Value((double)eye.x), tinygltf::Value((double)eye.y),
                                                           tinygltf::Value((double)eye.z)});
    extras["yaw"] = tinygltf::Value((double)camera.yaw);
    node.extras = tinygltf::Value(extras);
    out.model.nodes.push_back(node);
}

std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = base.rfind('.');
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

void WriteWhole(const std::string& level, const std::string& path, const std::string& bytes) {
    std::string temp = path + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f)
        FatalError("%s: cannot write %s: %s", level.c_str(), temp.c_str(), std::strerror(errno));
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !written) {
        std::remove(temp.c_str());
        FatalError("File write failure: %s", temp.c_str());
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        FatalError("cannot replace %s: %s", path.c_str(), std::strerror(errno));
    }
}

// The atlas of every style slot any face uses, and of the chosen one; returns
// the texture of each, slot by slot, and lists the used slots' images in styles.
std::vector<int> AddLightmapAtlases(Export& out, const AtlasLayout& layout, int style_slot, GltfExportStats& stats,
                                    tinygltf::Value::Array& styles) {
    int slots_used = 0;
    for (int f = 0; f < num_level_faces; f++)
        if (layout.face_rect[f] >= 0)
            slots_used = std::max(slots_used, StyleCount(level_faces[f]));
    stats.style_slots = slots_used;
    const int sampler = AddSampler(out, kGlLinear, kGlClampToEdge);
    std::vector<int> slot_texture;
    for (int slot = 0; slot < std::max(slots_used, style_slot + 1); slot++) {
        Image atlas = AtlasOfSlot(layout, slot);
        stats.atlas_width = atlas.width;
        stats.atlas_height = atlas.height;
        slot_texture.push_back(AddPicture(out, atlas, "lightmap style slot " + std::to_string(slot), sampler));
        if (slot < slots_used)
            styles.push_back(tinygltf::Value((int)out.model.images.size() - 1));
    }
    return slot_texture;
}

// A material's translucency in percent, from the texinfo flags.
int TranslucencyOf(const LevelTexinfo& tex) {
    return (tex.flags & kSurfTrans33) ? 33 : (tex.flags & kSurfTrans66) ? 66 : 100;
}

tinygltf::Material MakeMaterial(const std::string& name, int translucency, int picture_texture, int emissive) {
    tinygltf::Material material;
    material.name = translucency == 100 ? name : name + " " + std::to_string(translucency) + "%";
    double alpha = translucency / 100.0;
    if (picture_texture >= 0) {
        material.pbrMetallicRoughness.baseColorFactor = {1, 1, 1, alpha};
        material.pbrMetallicRoughness.baseColorTexture.index = picture_texture;
        material.pbrMetallicRoughness.baseColorTexture.texCoord = 0;
    } else {
        material.pbrMetallicRoughness.baseColorFactor = {0.5, 0.5, 0.5, alpha};
    }
    material.pbrMetallicRoughness.metallicFactor = 0;
    material.pbrMetallicRoughness.roughnessFactor = 1;
    material.emissiveTexture.index = emissive;
    material.emissiveTexture.texCoord = 1;
    material.emissiveFactor = {1, 1, 1};
    if (translucency < 100)
        material.alphaMode = "BLEND";
    return material;
}

// One material per texture and translucency among the texinfos faces use,
// each texture's picture read once; fills the material of each texinfo.
void AddMaterials(Export& out, int emissive, std::map<std::string, TexturePicture>& pictures,
                  std::vector<int>& texinfo_material, GltfExportStats& stats) {
    ReadPakDirectories();
    uint8_t* palette = nullptr;
    ReadImageFile(PALETTE_PICTURE, false, nullptr, &palette, nullptr, nullptr);
    if (!palette)
        FatalError("Couldn't load %s (game directory \"%s\", mod directory \"%s\")", PALETTE_PICTURE, gamedir,
                   moddir);
    const int sampler = AddSampler(out, kGlLinearMipmapLinear, kGlRepeat);
    std::map<std::string, int> picture_texture;
    std::map<std::pair<std::string, int>, int> material_of;
    texinfo_material.assign(num_level_texinfo, -1);
    std::vector<bool> drawn(num_level_texinfo, false);
    for (int f = 0; f < num_level_faces; f++)
        drawn[level_faces[f].texinfo] = true;  // in range: checked with the lightmaps
    for (int i = 0; i < num_level_texinfo; i++) {
        if (!drawn[i])
            continue;
        std::string name = TextureName(level_texinfo[i]);
        auto key = std::make_pair(name, TranslucencyOf(level_texinfo[i]));
        if (material_of.count(key)) {
            texinfo_material[i] = material_of[key];
            continue;
        }
        if (!pictures.count(name)) {
            pictures[name] = LoadTexturePicture(name, palette);
            if (pictures[name].found)
                picture_texture[name] = AddPicture(out, pictures[name].image, name, sampler);
            else
                stats.missing_textures++;
        }
        int texture = pictures[name].found ? picture_texture[name] : -1;
        out.model.materials.push_back(MakeMaterial(name, key.second, texture, emissive));
        material_of[key] = texinfo_material[i] = (int)out.model.materials.size() - 1;
    }
    std::free(palette);
    ReleasePakDirectories();
    stats.materials = (int)out.model.materials.size();
}

void AddPrimitive(Export& out, tinygltf::Mesh& mesh, int material, const Primitive& prim) {
    tinygltf::Primitive p;
    p.material = material;
    p.mode = TINYGLTF_MODE_TRIANGLES;
    p.attributes["POSITION"] = AddFloatAccessor(out, prim.positions, 3, true);
    p.attributes["NORMAL"] = AddFloatAccessor(out, prim.normals, 3, false);
    p.attributes["TEXCOORD_0"] = AddFloatAccessor(out, prim.uv0, 2, false);
    if (!prim.uv1.empty())
        p.attributes["TEXCOORD_1"] = AddFloatAccessor(out, prim.uv1, 2, false);
    p.indices = AddIndexAccessor(out, prim.indices);
    mesh.primitives.push_back(p);
}

// Model m's node: the world as "worldspawn", a brush model named by its
// entity and placed at its origin; its mesh has one primitive per material.
void AddModelNode(Export& out, int m, const std::vector<int>& texinfo_material,
                  std::map<std::string, TexturePicture>& pictures, const FaceContext& ctx, GltfExportStats& stats) {
    const LevelModel& lm = level_models[m];
    std::map<int, Primitive> prims;
    std::vector<Vector> points;
    for (int f = lm.firstface; f < lm.firstface + lm.numfaces; f++) {
        const LevelFace& face = level_faces[f];
        AppendFace(prims[texinfo_material[face.texinfo]], f, pictures[TextureName(level_texinfo[face.texinfo])], ctx,
                   points);
        stats.faces++;
    }
    tinygltf::Node node;
    int entity = EntityOfModel(m);
    if (m == 0)
        node.name = "worldspawn";
    else if (entity >= 0)
        node.name = EntityNodeName(&entities[entity]);
    else
        node.name = "model " + std::to_string(m);
    if (m > 0 && entity >= 0) {
        Vector origin;
        VectorOfKey(&entities[entity], "origin", origin);
        node.translation = Triple(GltfPosition(origin));
    }
    if (!prims.empty()) {
        tinygltf::Mesh mesh;
        mesh.name = node.name;
        for (const auto& [material, prim] : prims)
            AddPrimitive(out, mesh, material, prim);
        out.model.meshes.push_back(mesh);
        node.mesh = (int)out.model.meshes.size() - 1;
    }
    out.model.nodes.push_back(node);
}

// The scratch file's materials drawing the baked atlases, each texinfo's
// faces in its material's atlas.
LevelBake AddBakedMaterials(Export& out, std::vector<tinygltf::Material>& materials, int style_slot,
                            std::map<std::string, TexturePicture>& pictures, const std::vector<int>& texinfo_material,
                            GltfExportStats& stats) {
    LevelBake bake = BakeLevel(out.level, style_slot, texinfo_material, [&](int texinfo) {
        const TexturePicture& picture = pictures[TextureName(level_texinfo[texinfo])];
        return picture.found ? &picture.image : nullptr;
    });
    const int sampler = AddSampler(out, kGlLinearMipmapLinear, kGlClampToEdge);
    std::vector<int> atlas_texture;
    for (size_t a = 0; a < bake.atlases.size(); a++)
        atlas_texture.push_back(AddPicture(out, bake.atlases[a], "baked atlas " + std::to_string(a), sampler));
    for (size_t m = 0; m < materials.size(); m++)
        MakeBakedMaterial(materials[m], atlas_texture[std::max(bake.group_atlas[m], 0)]);
    out.model.materials = materials;
    out.model.extensionsUsed.push_back("KHR_materials_unlit");
    for (const Image& atlas : bake.atlases) {
        stats.atlas_width = std::max(stats.atlas_width, atlas.width);
        stats.atlas_height = std::max(stats.atlas_height, atlas.height);
    }
    stats.baked_atlases = (int)bake.atlases.size();
    stats.baked_texel = bake.step;
    return bake;
}

void CheckModels(const std::string& level) {
    for (int m = 0; m < num_level_models; m++) {
        const LevelModel& model = level_models[m];
        if (model.firstface < 0 || model.numfaces < 0 || model.firstface + model.numfaces > num_level_faces)
            FatalError("%s: model %i names faces %i to %i outside the face table (%i)", level.c_str(), m,
                       model.firstface, model.firstface + model.numfaces, num_level_faces);
    }
}

}  // namespace

Vector GltfPosition(const Vector& p) { return GltfDirection(p) * GLTF_METRES_PER_UNIT; }

// 0 - y rather than -y, so a zero stays +0 in the file.
Vector GltfDirection(const Vector& d) { return Vector{d.x, d.z, 0.f - d.y}; }

GltfExportStats ExportLevelGltf(const std::string& level_path, const std::string& path,
                                const GltfExportOptions& options) {
    GltfExportStats stats{};
    if (options.style_slot < 0 || options.style_slot > 3)
        FatalError("levelgltf: style slot %i outside 0 to 3", options.style_slot);
    // Every face's indices and lightmap are checked before anything is made.
    CheckModels(level_path);
    CheckLightmaps(level_path);
    const bool smoothed = LevelIsSmoothed();
    if (smoothed)
        BuildVertexNormals();

    Export out;
    out.level = level_path;
    out.model.buffers.resize(1);
    out.model.asset.version = "2.0";
    out.model.asset.generator = "levelgltf";

    AtlasLayout layout = ChooseAtlasLayout(level_path);
    tinygltf::Value::Array styles;
    std::vector<int> slot_texture = options.baked ? std::vector<int>(options.style_slot + 1, -1)
                                                  : AddLightmapAtlases(out, layout, options.style_slot, stats, styles);
    // The baked export draws no plain textures either: its materials are
    // made in a scratch file, then given the baked atlases.
    Export scratch{level_path, {}};
    scratch.model.buffers.resize(1);
    std::map<std::string, TexturePicture> pictures;
    std::vector<int> texinfo_material;
    AddMaterials(options.baked ? scratch : out, slot_texture[options.style_slot], pictures, texinfo_material, stats);
    LevelBake bake;
    if (options.baked)
        bake = AddBakedMaterials(out, scratch.model.materials, options.style_slot, pictures, texinfo_material, stats);

    FaceContext ctx{&layout, layout.height + kFullBrightRows, smoothed, options.baked ? &bake : nullptr};
    for (int m = 0; m < num_level_models; m++)
        AddModelNode(out, m, texinfo_material, pictures, ctx, stats);
    AddPlayerStartNode(out);
    for (int i = 0; i < num_entities; i++)
        if (!std::strncmp(ValueOfKey(&entities[i], "classname"), "light", 5))
            AddLightNode(out, &entities[i]);

    tinygltf::Scene scene;
    scene.name = BaseName(level_path);
    for (int n = 0; n < (int)out.model.nodes.size(); n++)
        scene.nodes.push_back(n);
    tinygltf::Value::Object extras;
    extras["level"] = tinygltf::Value(scene.name);
    extras["faces"] = tinygltf::Value(stats.faces);
    if (!options.baked)
        extras["styles"] = tinygltf::Value(styles);
    AddCullingData(level_path, out.model, texinfo_material, extras);
    scene.extras = tinygltf::Value(extras);
    out.model.scenes.push_back(scene);
    out.model.defaultScene = 0;

    tinygltf::TinyGLTF writer;
    std::ostringstream stream;
    if (!writer.WriteGltfSceneToStream(&out.model, stream, false, true))
        FatalError("%s: tinygltf could not write %s", level_path.c_str(), path.c_str());
    std::string bytes = stream.str();
    WriteWhole(level_path, path, bytes);
    stats.bytes = (long long)bytes.size();
    return stats;
}
