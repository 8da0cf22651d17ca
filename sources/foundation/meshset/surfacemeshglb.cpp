// SurfaceMesh::ImportGLB: binary glTF. Every triangle primitive of every mesh
// is read (non-indexed ones get their indices), accessors honour byteStride
// and are checked against their buffers, and no file besides the GLB itself
// is opened: a URI to another file makes the file refused.
#include <tiny_gltf.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/meshset/detail/gltfread.h"
#include "foundation/meshset/detail/meshimport.h"
#include "foundation/meshset/surfacemesh.h"
#include "foundation/voxels/raster.h"
#include "qxframework/qxassert.h"

namespace {

// One accessor's elements, checked to lie inside its buffer.
struct ElementView {
  // Points into the model's own buffer data, so a view is usable only while the tinygltf::Model it
  // was made from is alive and its buffers are left alone.
  const unsigned char* data = nullptr;
  // Bytes from the start of one element to the start of the next. In an interleaved buffer this
  // exceeds the element itself: positions of 12 bytes stored beside normals and texture
  // coordinates can have a stride of 32.
  size_t stride = 0;
  size_t count = 0;
  int componentType = 0;
  int components = 0;
  bool normalized = false;
};

// Follows the chain from accessor to buffer view to buffer, checking each index before using it.
// The view is filled only after the last check, so on false it is untouched and why holds the
// reason. An index of -1, which Attribute returns for a missing attribute, fails the first check;
// a required attribute can therefore be passed on without a test of its own.
bool ViewOf(const tinygltf::Model& model, int index, ElementView& view, std::string& why) {
  if (index < 0 || static_cast<size_t>(index) >= model.accessors.size()) {
    why = "an accessor index is out of range";
    return false;
  }
  const tinygltf::Accessor& accessor = model.accessors[static_cast<size_t>(index)];
  // Sparse accessors patch single elements from a second list. FloatAt and IndexAt read straight
  // from one strided block and would miss those patches, so such accessors are turned down here.
  if (accessor.sparse.isSparse || accessor.bufferView < 0 ||
      static_cast<size_t>(accessor.bufferView) >= model.bufferViews.size()) {
    why = "an accessor has no plain buffer view";
    return false;
  }
  const tinygltf::BufferView& bufferView = model.bufferViews[static_cast<size_t>(accessor.bufferView)];
  if (bufferView.buffer < 0 || static_cast<size_t>(bufferView.buffer) >= model.buffers.size()) {
    why = "a buffer view names no buffer";
    return false;
  }
  const std::vector<unsigned char>& buffer = model.buffers[static_cast<size_t>(bufferView.buffer)].data;
  const int componentSize = tinygltf::GetComponentSizeInBytes(static_cast<uint32_t>(accessor.componentType));
  const int components = tinygltf::GetNumComponentsInType(static_cast<uint32_t>(accessor.type));
  const int stride = accessor.ByteStride(bufferView);
  // tinygltf reports unknown types with negative sizes, so this test has to come before the casts
  // to unsigned below, where -1 would turn into a huge number.
  if (componentSize <= 0 || components <= 0 || stride < componentSize * components) {
    why = "an accessor has no valid element layout";
    return false;
  }
  const uint64_t elementSize = static_cast<uint64_t>(componentSize) * static_cast<uint64_t>(components);
  const uint64_t viewEnd = static_cast<uint64_t>(bufferView.byteOffset) + bufferView.byteLength;
  // The last element needs only its own bytes, not a whole stride. Ten three-float positions at
  // offset 12 with stride 32 need 12 + 9 * 32 + 12 = 312 bytes. A count of 0 is handled apart
  // because count - 1 would wrap around.
  const uint64_t needed = accessor.count == 0
                              ? 0
                              : static_cast<uint64_t>(accessor.byteOffset) +
                                    (static_cast<uint64_t>(accessor.count) - 1) * stride + elementSize;
  // Two separate limits: the view must end inside the buffer, and the accessor must end inside the
  // view. Both are needed before the data pointer below may be formed.
  if (viewEnd > buffer.size() || needed > bufferView.byteLength) {
    why = "an accessor reaches outside its buffer";
    return false;
  }
  view.data = buffer.data() + bufferView.byteOffset + accessor.byteOffset;
  view.stride = static_cast<size_t>(stride);
  view.count = accessor.count;
  view.componentType = accessor.componentType;
  view.components = components;
  view.normalized = accessor.normalized;
  return true;
}

// Component c of element i as a float (normalised integers scaled to 0-1).
float FloatAt(const ElementView& view, size_t i, int c) {
  const unsigned char* at = view.data + i * view.stride;
  switch (view.componentType) {
    case TINYGLTF_COMPONENT_TYPE_FLOAT: {
      float value;
      // Copied rather than read through a cast pointer, since offsets and strides taken from the
      // file need not give an address aligned for a float.
      std::memcpy(&value, at + 4 * c, 4);
      return value;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
      return at[c] / 255.0f;
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
      uint16_t value;
      std::memcpy(&value, at + 2 * c, 2);
      return value / 65535.0f;
    }
    // Other component types read as 0 without an error, so a caller that depends on the values has
    // to check the type first, as ImportGLB does for positions.
    default:
      return 0.0f;
  }
}

// Checks neither i nor the type: i must be below view.count, and ImportGLB admits only
// single-component unsigned integers as indices before calling this.
uint32_t IndexAt(const ElementView& view, size_t i) {
  return MeshImport::GltfIndexAt(view.data + i * view.stride, view.componentType);
}

// A mode of -1 means that none was set, and glTF's default is a triangle list. Strips and fans
// answer false, because their corners cannot be read three at a time.
bool IsTriangles(const tinygltf::Primitive& primitive) {
  return primitive.mode == TINYGLTF_MODE_TRIANGLES || primitive.mode == -1;
}

int Attribute(const tinygltf::Primitive& primitive, const char* name) {
  const auto it = primitive.attributes.find(name);
  return it == primitive.attributes.end() ? -1 : it->second;
}

// The layer of a primitive's base-colour image; -1 when it has none.
int BaseColorImage(const tinygltf::Model& model, const tinygltf::Primitive& primitive) {
  // Material, texture and image are each optional in glTF, with -1 for "not set", so every step of
  // the chain can end the search. The image number itself is returned as the texture gives it.
  if (primitive.material < 0 || static_cast<size_t>(primitive.material) >= model.materials.size()) return -1;
  const int texture =
      model.materials[static_cast<size_t>(primitive.material)].pbrMetallicRoughness.baseColorTexture.index;
  if (texture < 0 || static_cast<size_t>(texture) >= model.textures.size()) return -1;
  return model.textures[static_cast<size_t>(texture)].source;
}

// A decoded glTF image as a raster of its own type; false for a layout the
// material texture cannot hold or pixel bytes that do not cover the image.
bool RasterOf(const tinygltf::Image& image, Raster& out) {
  // Both tables are indexed by component count minus one: three components of 8 bits pick k8[2],
  // which is RGB8. The range check below keeps that index within 0-3.
  static constexpr Raster::DataType k8[] = {Raster::R8, Raster::RG8, Raster::RGB8, Raster::RGBA8};
  static constexpr Raster::DataType k16[] = {Raster::R16, Raster::RG16, Raster::RGB16, Raster::RGBA16};
  if (image.width <= 0 || image.height <= 0 || image.component < 1 || image.component > 4 ||
      (image.bits != 8 && image.bits != 16))
    return false;
  const size_t row =
      static_cast<size_t>(image.width) * static_cast<size_t>(image.component) * (image.bits / 8);
  // Rows in the decoded image follow each other without padding. An image 100 pixels wide with 3
  // components of 16 bits has rows of 100 * 3 * 2 = 600 bytes, and the source must hold height
  // such rows before the copy starts.
  if (image.image.size() < row * static_cast<size_t>(image.height)) return false;
  const Raster::DataType type = image.bits == 8 ? k8[image.component - 1] : k16[image.component - 1];
  out = Raster::ConstructEmpty(type, glm::ivec3(image.width, image.height, 1));
  for (int y = 0; y < image.height; ++y)
    std::memcpy(out.GetScanLinePtr(y, 0), image.image.data() + row * static_cast<size_t>(y), row);
  return true;
}

}  // namespace

// Works in two passes over the primitives. The first checks the views and adds up the totals, the
// second fills arrays of exactly those sizes. Geometry is stored before the material texture is
// built, so a failure up to and including StoreImported gives false, while image trouble after it
// only costs the texture and still gives true.
bool SurfaceMesh::ImportGLB(const std::string& path, ProjectIO::DBAccessor& db) {
  std::string bytes, why;
  if (!MeshImport::ReadWholeFile(path, bytes, why)) {
    LOG_WITH_POSITION(LOG_WARNING, "Failed reading GLB file: %s ; %s", m_name.c_str(), why.c_str());
    return false;
  }
  tinygltf::TinyGLTF loader;
  loader.SetFsCallbacks(MeshImport::SelfContainedGltfCallbacks());
  tinygltf::Model model;
  std::string warn;
  std::string error;
  const bool loaded =
      loader.LoadBinaryFromMemory(&model, &error, &warn, reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<unsigned int>(bytes.size()), "");
  // Frees the file's bytes at once; from here on the data is read from the model's own buffers.
  // Assigning an empty string could keep the capacity allocated.
  std::string().swap(bytes);
  if (!loaded) {
    LOG_WITH_POSITION(LOG_WARNING, "Failed reading GLB file: %s ; %s", m_name.c_str(), error.c_str());
    return false;
  }
  if (!warn.empty()) LogMessage(LOG_INFO, "Warn: %s\n", warn.c_str());
  auto refuse = [&](const std::string& reason) {
    LOG_WITH_POSITION(LOG_WARNING, "Failed reading GLB file: %s ; %s", m_name.c_str(), reason.c_str());
    return false;
  };
  for (const tinygltf::Image& image : model.images) {
    // rfind with position 0 is a starts-with test. Images held in a buffer view or in a data URI
    // belong to the GLB itself and pass.
    if (image.bufferView < 0 && !image.uri.empty() && image.uri.rfind("data:", 0) != 0)
      return refuse("an image names another file (" + image.uri + ")");
  }

  // Counting pass: every triangle primitive, its views checked once.
  struct Part {
    ElementView positions, indices, texCoords, colors;
    bool indexed = false, hasTexCoords = false, hasColors = false;
    int image = -1;
  };
  std::vector<Part> parts;
  size_t vertexTotal = 0, indexTotal = 0;
  // Colours and material layers are all-or-nothing: one primitive without them clears the flag for
  // the whole model, because the stored arrays have one entry for every vertex.
  bool allColored = true, allTextured = true;
  for (const tinygltf::Mesh& mesh : model.meshes) {
    for (const tinygltf::Primitive& primitive : mesh.primitives) {
      if (!IsTriangles(primitive)) {
        LogMessage(LOG_INFO, "GLB %s: a primitive of mesh %s is not a triangle list; it is skipped",
                   m_name.c_str(), mesh.name.c_str());
        continue;
      }
      Part part;
      if (!ViewOf(model, Attribute(primitive, "POSITION"), part.positions, why)) return refuse(why);
      if (part.positions.componentType != TINYGLTF_COMPONENT_TYPE_FLOAT || part.positions.components != 3)
        return refuse("positions are not three floats");
      part.indexed = primitive.indices >= 0;
      if (part.indexed) {
        if (!ViewOf(model, primitive.indices, part.indices, why)) return refuse(why);
        const int type = part.indices.componentType;
        if (part.indices.components != 1 ||
            (type != TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE &&
             type != TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT && type != TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT))
          return refuse("indices are not unsigned integers");
      }
      // Without an index list the vertices themselves are the corners, taken in order. Seven
      // corners would leave one over after two triangles, so the file is refused.
      const size_t corners = part.indexed ? part.indices.count : part.positions.count;
      if (corners % 3 != 0) return refuse("a primitive's corners are not whole triangles");
      const int uv = Attribute(primitive, "TEXCOORD_0");
      if (uv >= 0) {
        if (!ViewOf(model, uv, part.texCoords, why)) return refuse(why);
        // An attribute of the wrong width or length is ignored here instead of refusing the file.
        // The equal counts are what allow the filling pass to read it with the position's index.
        part.hasTexCoords = part.texCoords.components == 2 && part.texCoords.count == part.positions.count;
      }
      const int color = Attribute(primitive, "COLOR_0");
      if (color >= 0) {
        if (!ViewOf(model, color, part.colors, why)) return refuse(why);
        part.hasColors = (part.colors.components == 3 || part.colors.components == 4) &&
                         part.colors.count == part.positions.count;
      }
      part.image = BaseColorImage(model, primitive);
      allColored = allColored && part.hasColors;
      allTextured = allTextured && part.image >= 0;
      vertexTotal += part.positions.count;
      indexTotal += corners;
      parts.push_back(part);
    }
  }
  if (parts.empty() || vertexTotal == 0 || indexTotal == 0) return refuse("it holds no triangles");

  ImportedGeometry g;
  g.hasColors = allColored;
  // Texture coordinates are kept only if the file has a texture at all. Primitives lacking them
  // keep the (0, 0) assigned below, so the array still matches the vertex count.
  g.hasTexCoords = !model.textures.empty();
  g.positions.resize(vertexTotal);
  g.indices.resize(indexTotal);
  if (g.hasColors) g.colors.assign(vertexTotal * 3, 255);
  if (g.hasTexCoords) g.texCoords.assign(vertexTotal, glm::vec2(0.0f));
  if (allTextured) g.materials.assign(vertexTotal, 0);
  size_t vertexBase = 0, indexBase = 0;
  for (const Part& part : parts) {
    const size_t count = part.positions.count;
    for (size_t i = 0; i < count; ++i) {
      g.positions[vertexBase + i] = glm::vec3(FloatAt(part.positions, i, 0), FloatAt(part.positions, i, 1),
                                              FloatAt(part.positions, i, 2));
    }
    const size_t corners = part.indexed ? part.indices.count : count;
    for (size_t i = 0; i < corners; ++i) {
      const uint32_t index = part.indexed ? IndexAt(part.indices, i) : static_cast<uint32_t>(i);
      // The index is compared with its own primitive's vertex count before the base is added.
      // Otherwise an index of 5 in a primitive of 4 vertices would silently pick a vertex of the
      // next one.
      if (index >= count) return refuse("an index is past its primitive's vertices");
      // Indices count from 0 in each primitive, so they are shifted by the vertices already
      // placed: index 2 in a primitive that follows 100 vertices becomes 102.
      g.indices[indexBase + i] = static_cast<uint32_t>(vertexBase + index);
    }
    if (allTextured) {
      std::fill_n(g.materials.begin() + static_cast<std::ptrdiff_t>(vertexBase), count,
                  MeshImport::MaterialLayer(part.image));
    }
    // V is flipped because glTF puts the origin of an image at its upper left corner: 0.25 in the
    // file is stored as 0.75.
    if (g.hasTexCoords && part.hasTexCoords) {
      for (size_t i = 0; i < count; ++i)
        g.texCoords[vertexBase + i] =
            glm::vec2(FloatAt(part.texCoords, i, 0), 1.0f - FloatAt(part.texCoords, i, 1));
    }
    if (g.hasColors) {
      for (size_t i = 0; i < count; ++i) {
        // Only red, green and blue are taken; a fourth component is dropped.
        for (int c = 0; c < 3; ++c) {
          uint8_t& out = g.colors[(vertexBase + i) * 3 + static_cast<size_t>(c)];
          const unsigned char* at = part.colors.data + i * part.colors.stride;
          if (part.colors.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE) {
            out = at[c];
          } else if (part.colors.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT) {
            uint16_t value;
            std::memcpy(&value, at + 2 * c, 2);
            // Keeps the high byte, so 65535 gives 255 and 32768 gives 128.
            out = static_cast<uint8_t>(value >> 8);
          } else {
            const float value = FloatAt(part.colors, i, c) * 255.0f;
            // Clamping comes before the cast, since converting an out-of-range float to uint8_t is
            // undefined. Infinite and NaN values become 0; 0.5 gives 127.5 and is cut to 127.
            out = static_cast<uint8_t>(std::isfinite(value) ? std::clamp(value, 0.0f, 255.0f) : 0.0f);
          }
        }
      }
    }
    vertexBase += count;
    indexBase += corners;
  }
  // Saved now because StoreImported empties g, whether it succeeds or not.
  const bool hasTexCoords = g.hasTexCoords;
  if (!StoreImported(db, g)) return false;
  if (!hasTexCoords) return true;

  // The material texture: the first texture's image, or when every primitive
  // has one, a layer per image (the layer its vertices name).
  const int first = model.textures.front().source;
  Raster reference;
  if (first < 0 || static_cast<size_t>(first) >= model.images.size() ||
      !RasterOf(model.images[static_cast<size_t>(first)], reference)) {
    LOG_WITH_POSITION(LOG_WARNING, "GLB %s: the first texture has no usable image; no material texture",
                      m_name.c_str());
    return true;
  }
  std::vector<Raster> layers;
  if (allTextured) {
    // One layer per image in the model's order, including images no primitive uses, so that layer
    // numbers taken from image numbers still fit. An image that fails leaves an invalid raster,
    // which MakeMaterialStack skips without moving the others.
    layers.resize(model.images.size());
    for (size_t i = 0; i < model.images.size(); ++i) {
      if (static_cast<int>(i) == first)
        layers[i] = reference;
      else if (!RasterOf(model.images[i], layers[i]))
        LOG_WITH_POSITION(LOG_WARNING, "GLB %s: image %zu cannot be used; its layer stays empty",
                          m_name.c_str(), i);
    }
  } else {
    layers.push_back(reference);
  }
  Raster stack;
  if (!MeshImport::MakeMaterialStack(layers, stack, why)) {
    LOG_WITH_POSITION(LOG_WARNING, "GLB %s: no material texture: %s", m_name.c_str(), why.c_str());
    return true;
  }
  SaveMaterialImages(stack, db);
  return true;
}
