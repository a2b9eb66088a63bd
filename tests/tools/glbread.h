// tests/tools/glbread.h
#pragma once
// The tools' tests read their .glb files back with tinygltf, its pictures
// decoded by libpng (tinygltf's own image code is switched off, as in the
// export).
#include <gtest/gtest.h>
#include <png.h>

#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#include <tiny_gltf.h>

#include <string>
#include <vector>

namespace glbread {

// RGB rows top to bottom; width 0 when the picture could not be read.
struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    const unsigned char* At(int x, int y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

// From a file (bytes null) or from memory.
inline Picture DecodePng(const std::string& name, const unsigned char* bytes, size_t size) {
    Picture p;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    bool begun = bytes ? png_image_begin_read_from_memory(&image, bytes, size)
                       : png_image_begin_read_from_file(&image, name.c_str());
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> rgb(begun ? PNG_IMAGE_SIZE(image) : 0);
    if (!begun || !png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
        ADD_FAILURE() << "cannot read " << name << ": " << image.message;
        return p;
    }
    p.width = (int)image.width;
    p.height = (int)image.height;
    p.rgb = std::move(rgb);
    return p;
}

inline bool DecodeImage(tinygltf::Image* image, const int, std::string* err, std::string*, int, int,
                        const unsigned char* bytes, int size, void*) {
    Picture p = DecodePng(image->name, bytes, size_t(size));
    if (!p.width) {
        *err += "not a PNG picture";
        return false;
    }
    image->width = p.width;
    image->height = p.height;
    image->component = 3;
    image->bits = 8;
    image->pixel_type = TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE;
    image->image = std::move(p.rgb);
    return true;
}

// The .glb with its pictures decoded; the test fails when it does not load
// or tinygltf warns.
inline tinygltf::Model ReadGlb(const std::string& path) {
    tinygltf::TinyGLTF reader;
    reader.SetImageLoader(DecodeImage, nullptr);
    tinygltf::Model model;
    std::string err, warn;
    bool ok = reader.LoadBinaryFromFile(&model, &err, &warn, path);
    EXPECT_TRUE(ok) << err;
    EXPECT_EQ(warn, "");
    return model;
}

template <typename T>
const T* AccessorData(const tinygltf::Model& model, int accessor) {
    const tinygltf::Accessor& a = model.accessors[accessor];
    const tinygltf::BufferView& view = model.bufferViews[a.bufferView];
    return reinterpret_cast<const T*>(model.buffers[view.buffer].data.data() + view.byteOffset + a.byteOffset);
}

}  // namespace glbread
