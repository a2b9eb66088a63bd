/*
 * Draws the loaded level in software, as a perspective view, a view from above or an atlas of its
 * lightmaps, and encodes such images as PNG. Both views pass through DrawAllFaces, which checks
 * each face, lets a callback project its corners and cuts the result into triangles; ShadePixel
 * then keeps the nearest surface and looks up its light. The atlas is made in two steps, first the
 * layout and then the samples, so one layout can be filled for several style slots. All of it
 * reads the global level tables, which must be loaded first, and the views also need the parsed
 * entities for model positions.
 */
#include "tools/render.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"

namespace {

constexpr float kPi = 3.14159265358979f;
// Eye height above an info_player_start origin, about a player's.
constexpr float kEyeHeight = 40;
// Nothing nearer the eye than this is drawn; keeps the projection finite.
constexpr float kNearPlane = 1;

const uint8_t kSkyColor[3] = {110, 150, 220};
// Shown where a face has no samples in the chosen style slot, so it can be told apart from a face
// that is lit but black.
const uint8_t kUnlitColor[3] = {60, 40, 60};
const uint8_t kBackground[3] = {16, 16, 24};

float DegreesToRadians(float d) { return d * kPi / 180; }

// Returns the vertex number of the face's corner k. Each index is checked against its table before
// the next lookup uses it, so a broken level stops with a message.
int FaceVertex(const LevelFace& face, int k) {
    int e = face.firstedge + k;
    if (e < 0 || e >= num_level_surfedges)
        FatalError("face edge %i outside the surfedge table (%i)", e, num_level_surfedges);
    int se = level_surfedges[e];
    int edge = se >= 0 ? se : -se;
    if (edge >= num_level_edges)
        FatalError("surfedge %i names edge %i outside the edge table (%i)", e, edge, num_level_edges);
    // The sign of a surfedge gives the direction in which the face walks the shared edge. If edge
    // 7 joins vertices 3 and 9, surfedge 7 starts at 3 and surfedge -7 starts at 9.
    int v = se >= 0 ? level_edges[edge].v[0] : level_edges[edge].v[1];
    if (v >= num_level_vertexes)
        FatalError("edge %i names vertex %i outside the vertex table (%i)", edge, v, num_level_vertexes);
    return v;
}

// Callers may index the texinfo and plane tables with the returned face without further tests. The
// number f itself isn't checked and must already lie inside the face table; edges are left to
// FaceVertex.
const LevelFace& CheckedFace(int f) {
    const LevelFace& face = level_faces[f];
    if (face.texinfo < 0 || face.texinfo >= num_level_texinfo)
        FatalError("face %i: texinfo %i outside the texinfo table (%i)", f, face.texinfo, num_level_texinfo);
    if (face.planenum >= num_level_planes)
        FatalError("face %i: plane %i outside the plane table (%i)", f, face.planenum, num_level_planes);
    if (face.numedges < 3)
        FatalError("face %i has %i edges", f, face.numedges);
    return face;
}

Vector FaceNormal(const LevelFace& face) {
    Vector n = level_planes[face.planenum].normal;
    // Faces on both sides of a plane can share its entry; side marks those that look against the
    // stored normal.
    return face.side ? -n : n;
}

// Texture coordinate in texels along axis 0 or 1: the point projected on the axis, plus a shift.
// With the row {1, 0, 0, 8} a point at x = 40 gives 48.
float TexCoord(const LevelTexinfo& tex, int axis, const Vector& p) {
    const float* v = tex.vecs[axis];
    return p.x * v[0] + p.y * v[1] + p.z * v[2] + v[3];
}

// Model 0 is the world and stays in place. Another model, say 3, is placed by the first entity
// whose "model" key is "*3"; with no such entity it is drawn unmoved.
Vector ModelOffset(int model) {
    if (model == 0)
        return Vector{0, 0, 0};
    char name[16];
    std::snprintf(name, sizeof(name), "*%i", model);
    for (int i = 0; i < num_entities; i++)
        if (!std::strcmp(ValueOfKey(&entities[i], "model"), name)) {
            Vector origin{0, 0, 0};
            VectorOfKey(&entities[i], "origin", origin);
            return origin;
        }
    return Vector{0, 0, 0};
}

struct DepthImage {
    Image image;
    std::vector<float> depth;  // larger is nearer
};

DepthImage NewDepthImage(int width, int height) {
    if (width < 1 || height < 1 || width > 16384 || height > 16384)
        FatalError("image size %ix%i outside 1x1 to 16384x16384", width, height);
    DepthImage d;
    d.image.width = width;
    d.image.height = height;
    d.image.rgb.resize(size_t(width) * height * 3);
    for (size_t i = 0; i < d.image.rgb.size(); i += 3)
        std::memcpy(&d.image.rgb[i], kBackground, 3);
    // One depth per pixel, in the same row order as the image. The start value lies behind any
    // real depth, so the first surface to reach a pixel is drawn.
    d.depth.assign(size_t(width) * height, -1e30f);
    return d;
}

// One projected corner: screen position, the perspective weight q (1/z, or 1
// for a parallel view), a depth key that grows toward the viewer, and the
// world point, so each pixel can find its lightmap sample.
struct ScreenVertex {
    float x, y, q, depth;
    Vector world;
};

// What stays constant over one face while its pixels are shaded. The samples in lm are not copied;
// they point into the level's lighting data.
struct FaceShading {
    int face;
    FaceLightmap lm;
    Vector tint;  // 0..1 per channel
};

void ShadePixel(DepthImage& target, int x, int y, float depth, const Vector& world, const FaceShading& s) {
    float& z = target.depth[size_t(y) * target.image.width + x];
    // On equal depth the surface drawn first stays, so the result depends on face order there but
    // not on chance.
    if (depth <= z)
        return;
    z = depth;
    uint8_t* out = target.image.Pixel(x, y);
    if (s.lm.sky) {
        std::memcpy(out, kSkyColor, 3);
        return;
    }
    if (!s.lm.lit) {
        std::memcpy(out, kUnlitColor, 3);
        return;
    }
    Vector light = LightAt(s.lm, s.face, world);
    // Light is 0 to 255 and the tint scales it; adding a half rounds to nearest. The clamp comes
    // before the cast because converting a float outside the byte's range is undefined.
    out[0] = (uint8_t)std::clamp(light.x * s.tint.x + 0.5f, 0.f, 255.f);
    out[1] = (uint8_t)std::clamp(light.y * s.tint.y + 0.5f, 0.f, 255.f);
    out[2] = (uint8_t)std::clamp(light.z * s.tint.z + 0.5f, 0.f, 255.f);
}

// Twice the signed area of the triangle a, b, p. The sign tells on which side of the line from a
// to b the point lies.
float EdgeFunction(const ScreenVertex& a, const ScreenVertex& b, float px, float py) {
    return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
}

void RasterTriangle(DepthImage& target, const ScreenVertex& v0, const ScreenVertex& v1, const ScreenVertex& v2,
                    const FaceShading& s) {
    float area = EdgeFunction(v0, v1, v2.x, v2.y);
    // A triangle seen edge-on covers no pixels, and the weights below are divided by this area.
    if (std::fabs(area) < 1e-8f)
        return;
    const int w = target.image.width, h = target.image.height;
    // The bounding box is cut to the image, so ShadePixel can index its pixel without a range
    // test.
    int x0 = std::max(0, (int)std::floor(std::min({v0.x, v1.x, v2.x})));
    int x1 = std::min(w - 1, (int)std::ceil(std::max({v0.x, v1.x, v2.x})));
    int y0 = std::max(0, (int)std::floor(std::min({v0.y, v1.y, v2.y})));
    int y1 = std::min(h - 1, (int)std::ceil(std::max({v0.y, v1.y, v2.y})));
    for (int y = y0; y <= y1; y++) {
        float py = y + 0.5f;
        for (int x = x0; x <= x1; x++) {
            float px = x + 0.5f;
            // Dividing by the signed area makes all three weights positive inside the triangle for
            // either winding. They add up to 1, each belonging to the corner opposite its edge.
            float b0 = EdgeFunction(v1, v2, px, py) / area;
            float b1 = EdgeFunction(v2, v0, px, py) / area;
            float b2 = EdgeFunction(v0, v1, px, py) / area;
            if (b0 < 0 || b1 < 0 || b2 < 0)
                continue;
            float q = b0 * v0.q + b1 * v1.q + b2 * v2.q;
            float depth = b0 * v0.depth + b1 * v1.depth + b2 * v2.depth;
            // World points don't vary evenly across a perspective image, but point times 1/z does,
            // so it is blended and then divided by the blended q. Halfway between corners at z = 1
            // and z = 3, q is 2/3 and the nearer corner weighs 0.5 / (2/3) = 0.75.
            Vector world = (v0.world * (b0 * v0.q) + v1.world * (b1 * v1.q) + v2.world * (b2 * v2.q)) * (1 / q);
            ShadePixel(target, x, y, depth, world, s);
        }
    }
}

Vector TintOf(const RenderOptions& options, int texinfo) {
    // The colours are indexed by texinfo; a table that is too short leaves the light untinted.
    if (options.texture_colors && texinfo < (int)options.texture_color.size())
        return options.texture_color[texinfo];
    return Vector{1, 1, 1};
}

struct ViewBasis {
    Vector eye, forward, right, up;
    float focal;
    int width, height;
};

// Yaw turns from +x toward +y and a positive pitch looks up. At yaw 0 and pitch 0, forward is +x,
// right is -y and up is +z.
ViewBasis BasisOf(const Camera& c, int width, int height) {
    float yaw = DegreesToRadians(c.yaw), pitch = DegreesToRadians(c.pitch);
    ViewBasis b;
    b.eye = c.eye;
    b.forward = Vector{std::cos(yaw) * std::cos(pitch), std::sin(yaw) * std::cos(pitch), std::sin(pitch)};
    b.right = Vector{std::sin(yaw), -std::cos(yaw), 0};
    b.up = CrossProduct(b.right, b.forward);
    float fov = std::clamp(c.fov, 1.f, 179.f);
    // The clamp above keeps the tangent away from zero and infinity. An image 640 wide with a 90
    // degree view gets 320 / tan(45) = 320, used for both axes so that pixels are square.
    b.focal = (width * 0.5f) / std::tan(DegreesToRadians(fov) * 0.5f);
    b.width = width;
    b.height = height;
    return b;
}

// Clips the polygon (camera space: x right, y up, z forward) to z >= near.
std::vector<Vector> ClipNear(const std::vector<Vector>& cam, std::vector<Vector>& world_io) {
    // Each world point is clipped along with its camera point, so both lists stay equal in length
    // and order. A polygon wholly in front of the near plane comes back unchanged, one wholly
    // behind it empty.
    std::vector<Vector> out, out_world;
    const size_t n = cam.size();
    for (size_t i = 0; i < n; i++) {
        const Vector &a = cam[i], &b = cam[(i + 1) % n];
        const Vector &wa = world_io[i], &wb = world_io[(i + 1) % n];
        bool ina = a.z >= kNearPlane, inb = b.z >= kNearPlane;
        if (ina) {
            out.push_back(a);
            out_world.push_back(wa);
        }
        if (ina != inb) {
            // Share of the way from a to b where the edge meets the plane: from z = -1 to z = 3
            // with the plane at 1, t = 2 / 4 = 0.5. The divisor can't be zero, since the ends lie
            // on different sides.
            float t = (kNearPlane - a.z) / (b.z - a.z);
            out.push_back(a + (b - a) * t);
            out_world.push_back(wa + (wb - wa) * t);
        }
    }
    world_io.swap(out_world);
    return out;
}

// The callback gets the face's placed corners, its normal and the model offset. It fills the
// screen list and returns true, or returns false to skip the face; it may change the corner list,
// which is rebuilt for each face.
template <typename Project>
void DrawAllFaces(DepthImage& target, const RenderOptions& options, bool world_only, Project project) {
    std::vector<Vector> world;
    std::vector<ScreenVertex> screen;
    int models = world_only ? std::min(1, num_level_models) : num_level_models;
    for (int m = 0; m < models; m++) {
        const LevelModel& model = level_models[m];
        // CheckedFace relies on this test, as it doesn't check the face number itself.
        if (model.firstface < 0 || model.numfaces < 0 || model.firstface + model.numfaces > num_level_faces)
            FatalError("model %i names faces %i to %i outside the face table (%i)", m, model.firstface,
                       model.firstface + model.numfaces, num_level_faces);
        Vector offset = ModelOffset(m);
        for (int f = model.firstface; f < model.firstface + model.numfaces; f++) {
            const LevelFace& face = CheckedFace(f);
            world.clear();
            for (int k = 0; k < face.numedges; k++)
                world.push_back(level_vertexes[FaceVertex(face, k)].point + offset);
            FaceShading shading{f, FaceLightmapOf(f, options.style_slot), TintOf(options, face.texinfo)};
            if (!project(world, FaceNormal(face), offset, screen))
                continue;
            // A fan from corner 0 turns n corners into n - 2 triangles, which fits because level
            // faces are convex and clipping keeps them so. Fewer than three corners draw nothing.
            for (size_t k = 1; k + 1 < screen.size(); k++)
                RasterTriangle(target, screen[0], screen[k], screen[k + 1], shading);
        }
    }
}

// Screen points keep the world point without the model offset, since the
// lightmap is addressed in the model's own coordinates.
void StripOffset(std::vector<ScreenVertex>& screen, const Vector& offset) {
    for (ScreenVertex& s : screen)
        s.world = s.world - offset;
}

}  // namespace

// Describes where one face's samples for one style slot lie. The level stores no lightmap size, so
// it is worked out from the corners' texture coordinates. Without usable samples lit stays false
// and data null, but the size and texmins are still filled in.
FaceLightmap FaceLightmapOf(int f, int style_slot) {
    const LevelFace& face = CheckedFace(f);
    const LevelTexinfo& tex = level_texinfo[face.texinfo];
    FaceLightmap lm{};
    lm.sky = (tex.flags & 4) != 0;
    lm.no_lightmap = (tex.flags & (4 | 0x4000000)) || (!variant_format && (tex.flags & 8));
    float mins[2] = {999999, 999999}, maxs[2] = {-999999, -999999};
    for (int k = 0; k < face.numedges; k++) {
        const Vector& p = level_vertexes[FaceVertex(face, k)].point;
        for (int a = 0; a < 2; a++) {
            float v = TexCoord(tex, a, p);
            mins[a] = std::min(mins[a], v);
            maxs[a] = std::max(maxs[a], v);
        }
    }
    for (int a = 0; a < 2; a++)
        lm.texmins[a] = (int)std::floor(mins[a] / 16);
    // One sample stands at every 16 texels, with both ends included. For coordinates from 10 to 70
    // the first is floor(0.625) = 0 and the last ceil(4.375) = 5, so the width is 6.
    lm.width = (int)std::ceil(maxs[0] / 16) - lm.texmins[0] + 1;
    lm.height = (int)std::ceil(maxs[1] / 16) - lm.texmins[1] + 1;
    // Such faces keep whatever offset and styles the compiler gave them.
    if (style_slot < 0 || style_slot > 3 || face.styles[style_slot] == 255 || face.lightofs < 0 || lm.no_lightmap)
        return lm;
    // The slots of a face follow one another, three bytes to a sample. A 6 x 4 lightmap takes 72
    // bytes, so slot 2 starts 144 bytes after lightofs. The sums are 64 bits wide, so a large
    // offset can't wrap past the size test below.
    long long per_style = (long long)lm.width * lm.height * 3;
    long long start = face.lightofs + per_style * style_slot;
    if (lm.width < 1 || lm.height < 1 || start + per_style > level_lighting_size)
        return lm;
    lm.lit = true;
    // Borrowed memory, valid only while the level's lighting stays loaded.
    lm.data = level_lighting + start;
    return lm;
}

// The point must be in the model's own coordinates, without its entity's offset, and lm must be
// the lit lightmap of this same face.
Vector LightAt(const FaceLightmap& lm, int f, const Vector& point) {
    const LevelTexinfo& tex = level_texinfo[level_faces[f].texinfo];
    return LightAtTexCoord(lm, TexCoord(tex, 0, point), TexCoord(tex, 1, point));
}

// Blends the four samples around a texture coordinate. Call it only when lm.lit is set, since it
// reads data untested. With texmins 2, s = 56 gives fs = 1.5, an even mix of columns 1 and 2.
Vector LightAtTexCoord(const FaceLightmap& lm, float s, float t) {
    float fs = s / 16 - lm.texmins[0];
    float ft = t / 16 - lm.texmins[1];
    // Points slightly outside the lightmap, as rounding can produce, take the light of its edge.
    fs = std::clamp(fs, 0.f, (float)(lm.width - 1));
    ft = std::clamp(ft, 0.f, (float)(lm.height - 1));
    int s0 = (int)fs, t0 = (int)ft;
    // In the last column or row both samples are the same one, so nothing past the end is read.
    int s1 = std::min(s0 + 1, lm.width - 1), t1 = std::min(t0 + 1, lm.height - 1);
    float ds = fs - s0, dt = ft - t0;
    auto sample = [&](int s, int t) {
        const uint8_t* p = lm.data + (size_t(t) * lm.width + s) * 3;
        return Vector{(float)p[0], (float)p[1], (float)p[2]};
    };
    Vector top = sample(s0, t0) * (1 - ds) + sample(s1, t0) * ds;
    Vector bottom = sample(s0, t1) * (1 - ds) + sample(s1, t1) * ds;
    return top * (1 - dt) + bottom * dt;
}

// Looks from the first info_player_start along its angle, or from the middle of the world's bounds
// when there is none. The empty braces leave pitch, and in the second case yaw, at zero.
Camera DefaultCamera() {
    for (int i = 0; i < num_entities; i++) {
        // strcmp returns nonzero for a different name, so this skips every other class.
        if (std::strcmp(ValueOfKey(&entities[i], "classname"), "info_player_start"))
            continue;
        Camera c{};
        VectorOfKey(&entities[i], "origin", c.eye);
        c.eye.z += kEyeHeight;
        c.yaw = FloatOfKey(&entities[i], "angle");
        c.fov = 90;
        return c;
    }
    Camera c{};
    if (num_level_models > 0)
        c.eye = (level_models[0].mins + level_models[0].maxs) * 0.5f;
    c.fov = 90;
    return c;
}

Image RenderPerspective(const Camera& camera, int width, int height, const RenderOptions& options) {
    DepthImage target = NewDepthImage(width, height);
    ViewBasis b = BasisOf(camera, width, height);
    std::vector<Vector> cam;
    DrawAllFaces(target, options, false,
                 [&](std::vector<Vector>& world, const Vector& normal, const Vector& offset,
                     std::vector<ScreenVertex>& screen) {
                     // Faces seen from behind are the outsides of walls.
                     if (DotProduct(normal, world[0] - b.eye) >= 0)
                         return false;
                     cam.clear();
                     for (const Vector& p : world) {
                         Vector d = p - b.eye;
                         cam.push_back(Vector{DotProduct(d, b.right), DotProduct(d, b.up), DotProduct(d, b.forward)});
                     }
                     // After this call world holds the clipped points too, so world[i] below still
                     // belongs to cam[i].
                     cam = ClipNear(cam, world);
                     if (cam.size() < 3)
                         return false;
                     screen.clear();
                     for (size_t i = 0; i < cam.size(); i++) {
                         // 1/z changes evenly across the screen and grows toward the eye, so it
                         // serves as both weight and depth. With width 640 and focal 320, a point
                         // 100 ahead and 50 to the right lands at x = 320 + 50 / 100 * 320 = 480.
                         float q = 1 / cam[i].z;
                         screen.push_back(ScreenVertex{b.width * 0.5f + cam[i].x * q * b.focal,
                                                       b.height * 0.5f - cam[i].y * q * b.focal, q, q, world[i]});
                     }
                     // Has to come last: culling and projection need the points where the model
                     // stands, the light lookup needs them without the offset.
                     StripOffset(screen, offset);
                     return true;
                 });
    return target.image;
}

Image RenderTopDown(int width, int height, const RenderOptions& options) {
    DepthImage target = NewDepthImage(width, height);
    if (num_level_models == 0)
        return target.image;
    const LevelModel& world = level_models[0];
    // A floor of 1 keeps the divisions below finite for a world with no extent.
    float span_x = std::max(1.f, world.maxs.x - world.mins.x);
    float span_y = std::max(1.f, world.maxs.y - world.mins.y);
    // The smaller of the two scales fits the whole world and leaves a pixel free on each side. A
    // world of 1000 x 500 in 800 x 600 gets min(0.798, 1.196) = 0.798.
    float scale = std::min((width - 2) / span_x, (height - 2) / span_y);
    float cx = (world.mins.x + world.maxs.x) * 0.5f, cy = (world.mins.y + world.maxs.y) * 0.5f;
    // Only the world model is drawn, and its offset is zero, so the points need no StripOffset. A
    // weight of 1 at each corner makes the blend in RasterTriangle plain, and height as depth lets
    // the highest floor win.
    DrawAllFaces(target, options, true,
                 [&](std::vector<Vector>& points, const Vector& normal, const Vector&,
                     std::vector<ScreenVertex>& screen) {
                     // Looking down, only faces that look up are seen: ceilings
                     // face down and drop away, so the floors show.
                     if (normal.z <= 0)
                         return false;
                     screen.clear();
                     for (const Vector& p : points)
                         screen.push_back(ScreenVertex{width * 0.5f + (p.x - cx) * scale,
                                                       height * 0.5f - (p.y - cy) * scale, 1, p.z, p});
                     return true;
                 });
    return target.image;
}

AtlasLayout LayoutAtlas(int width, int scale, int border, int style_slot) {
    if (scale < 1 || scale > 64)
        FatalError("atlas scale %i outside 1 to 64", scale);
    if (width < 1 || width > 16384)
        FatalError("atlas width %i outside 1 to 16384", width);
    AtlasLayout layout;
    layout.width = width;
    layout.scale = scale;
    layout.border = border;
    // Faces without light in this slot keep -1; the others get their index into rects.
    layout.face_rect.assign(num_level_faces, -1);
    // Shelf packing in face order: a face goes on the current row while it
    // fits, the next row starts below the tallest face of this one.
    int x = 1, y = 1, row_height = 0;
    for (int f = 0; f < num_level_faces; f++) {
        FaceLightmap lm = FaceLightmapOf(f, style_slot);
        if (!lm.lit)
            continue;
        int w = lm.width * scale + 2 * border, h = lm.height * scale + 2 * border;
        // The test for x > 1 keeps a face wider than the atlas on its empty row instead of
        // starting rows without end; FillAtlas cuts off what sticks out. In a width of 64, faces
        // 30 wide start at 1 and 32, and a third would start at 63, so it opens a new row.
        if (x + w + 1 > width && x > 1) {
            x = 1;
            y += row_height + 1;
            row_height = 0;
        }
        layout.face_rect[f] = (int)layout.rects.size();
        // The position is that of the first sample, inside the border, and the size is in samples,
        // not pixels.
        layout.rects.push_back(AtlasRect{f, x + border, y + border, lm.width, lm.height});
        x += w + 1;
        row_height = std::max(row_height, h);
    }
    layout.height = y + row_height + 1;
    return layout;
}

// Paints one slot's samples into a layout that may have been made for another slot. Rows below
// height_limit are dropped.
Image FillAtlas(const AtlasLayout& layout, int style_slot, const uint8_t fill[3], int height_limit) {
    Image image;
    image.width = layout.width;
    image.height = std::min(height_limit, layout.height);
    image.rgb.assign(size_t(image.width) * image.height * 3, 0);
    for (size_t i = 0; i < image.rgb.size(); i += 3)
        std::memcpy(&image.rgb[i], kBackground, 3);
    const int scale = layout.scale, border = layout.border;
    for (const AtlasRect& r : layout.rects) {
        FaceLightmap lm = FaceLightmapOf(r.face, style_slot);
        // A face lit in the layout's slot may have no samples in this one; its rectangle then
        // takes the fill colour.
        bool has_slot = lm.lit && lm.width == r.width && lm.height == r.height;
        for (int j = -border; j < r.height * scale + border; j++)
            for (int i = -border; i < r.width * scale + border; i++) {
                int px = r.x + i, py = r.y + j;
                if (px < 0 || py < 0 || px >= image.width || py >= image.height)
                    continue;
                // Border pixels repeat the nearest edge sample, so filtering at a face's rim finds
                // its own light. With width 3 and scale 2, i = 6 is clamped to 5 and reads sample
                // 2, and i = -1 reads sample 0.
                int s = std::clamp(i, 0, r.width * scale - 1) / scale;
                int t = std::clamp(j, 0, r.height * scale - 1) / scale;
                const uint8_t* from = has_slot ? lm.data + (size_t(t) * lm.width + s) * 3 : fill;
                std::memcpy(image.Pixel(px, py), from, 3);
            }
    }
    return image;
}

Image RenderAtlas(int width, int scale, const RenderOptions& options) {
    // Layout and filling use the same slot, so every placed face has samples here.
    AtlasLayout layout = LayoutAtlas(width, scale, 0, options.style_slot);
    return FillAtlas(layout, options.style_slot, kBackground, 16384);
}

namespace {

// libpng hands over the file in pieces, and each one is added to the end of the vector given to
// png_set_write_fn.
void AppendPngBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

}  // namespace

std::vector<uint8_t> EncodePng(const Image& image, const std::string& name, bool fast) {
    std::vector<uint8_t> bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info)
        FatalError("%s: libpng could not start", name.c_str());
    // libpng reports an error by jumping back here, so this must be set before the calls that
    // write.
    if (setjmp(png_jmpbuf(png)))
        FatalError("%s: libpng failed while writing", name.c_str());
    png_set_write_fn(png, &bytes, AppendPngBytes, nullptr);
    if (fast) {
        // One filter and the quickest deflate: lightmaps are smooth, so the
        // file grows little, and the time drops to a fraction.
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
        png_set_compression_level(png, 1);
    }
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows lie one after another in rgb without padding, top row first.
    for (int y = 0; y < image.height; y++)
        png_write_row(png, const_cast<png_bytep>(&image.rgb[size_t(y) * image.width * 3]));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

// The bytes go to a temporary file beside the target, which is renamed only when complete, so a
// failed write doesn't touch a picture already at path.
void WritePng(const std::string& path, const Image& image) {
    std::vector<uint8_t> bytes = EncodePng(image, path, false);
    std::string temp = path + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f)
        FatalError("Error opening %s: %s", temp.c_str(), std::strerror(errno));
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Closing flushes the last buffered bytes and can fail on a full disk, so its result counts
    // too. It stands first in the test so that the file is closed even after a short write.
    if (std::fclose(f) != 0 || !written)
        FatalError("File write failure: %s", temp.c_str());
    if (std::rename(temp.c_str(), path.c_str()) != 0)
        FatalError("cannot replace %s: %s", path.c_str(), std::strerror(errno));
}
