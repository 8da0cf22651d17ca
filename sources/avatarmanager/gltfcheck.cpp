/*
 * Decides whether a binary glTF file can be used as an avatar, so that later code can index the
 * model's tables directly. LoadFile checks size and header, parses the mapped file and ends in
 * CheckModel, which works from the bottom up: buffer views, accessors, images, textures,
 * materials, primitives, nodes. That order matters, because later checks read through views and
 * accessors that earlier ones have proved. Refusals return false with a reason in why.
 * ForEachSparseElement and ApplySparse rely on a model that has passed and do no range checks on
 * its tables themselves.
 */
#include "avatarmanager/gltfcheck.h"

#include <tiny_gltf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "foundation/meshset/detail/gltfread.h"
#include "foundation/meshset/detail/meshimport.h"
#include "platform/filemapping.h"

namespace AvatarGltf {

using MeshImport::GltfIndexAt;

namespace {

// A negative index counts as out of range, so callers for which a missing index is fine test the
// sign first.
bool InRange(int index, size_t size) { return index >= 0 && static_cast<size_t>(index) < size; }

// Bytes of one element, for example 4 * 3 = 12 for a vector of three floats. An unknown component
// or element type gives 0, which CheckAccessor refuses.
uint64_t ElementSize(const tinygltf::Accessor& accessor) {
  const int size = tinygltf::GetComponentSizeInBytes(static_cast<uint32_t>(accessor.componentType));
  const int count = tinygltf::GetNumComponentsInType(static_cast<uint32_t>(accessor.type));
  return size > 0 && count > 0 ? static_cast<uint64_t>(size) * static_cast<uint64_t>(count) : 0;
}

// Bytes between elements: the view's stride, or tight packing.
uint64_t Stride(const tinygltf::Accessor& accessor, const tinygltf::BufferView& view) {
  return view.byteStride != 0 ? view.byteStride : ElementSize(accessor);
}

// Shared by primitive indices and sparse indices; it keeps signed and floating-point types away
// from GltfIndexAt.
bool IsIndexType(int componentType) {
  return componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE ||
         componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT ||
         componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT;
}

// The view's bytes inside its buffer.
const unsigned char* ViewBytes(const tinygltf::Model& model, int view) {
  // Nothing is checked here: the view, its buffer index and its offset must have passed the first
  // loop of CheckModel.
  const tinygltf::BufferView& v = model.bufferViews[static_cast<size_t>(view)];
  return model.buffers[static_cast<size_t>(v.buffer)].data.data() + v.byteOffset;
}

// Needs the buffer views checked beforehand, since the sparse part reads index bytes through them.
bool CheckAccessor(const tinygltf::Model& model, const tinygltf::Accessor& accessor, std::string& why) {
  const uint64_t element = ElementSize(accessor);
  if (element == 0) {
    why = "an accessor has an unknown component or element type";
    return false;
  }
  // A sparse accessor without a base view is refused here too; ForEachSparseElement takes its
  // stride from that view.
  if (!InRange(accessor.bufferView, model.bufferViews.size())) {
    why = "an accessor's buffer view is out of range";
    return false;
  }
  const tinygltf::BufferView& view = model.bufferViews[static_cast<size_t>(accessor.bufferView)];
  const uint64_t stride = Stride(accessor, view);
  // A shorter stride would make neighbouring elements overlap. A stride of 0 has already been
  // replaced by the element size.
  if (stride < element) {
    why = "an accessor's stride is shorter than its elements";
    return false;
  }
  // The last element needs only its own bytes, not a whole stride: offset 4, three elements of 12
  // bytes and stride 16 end at 4 + 2 * 16 + 12 = 48. An empty accessor reads nothing and gives 0.
  const uint64_t end = accessor.count == 0 ? 0
                                           : static_cast<uint64_t>(accessor.byteOffset) +
                                                 (static_cast<uint64_t>(accessor.count) - 1) * stride + element;
  if (end > view.byteLength) {
    why = "an accessor reaches outside its buffer view";
    return false;
  }
  if (!accessor.sparse.isSparse) return true;
  const auto& sparse = accessor.sparse;
  // The sign tests come before the casts to unsigned below, where a negative count or offset would
  // turn into a huge number.
  if (sparse.count < 0 || static_cast<uint64_t>(sparse.count) > accessor.count ||
      !InRange(sparse.indices.bufferView, model.bufferViews.size()) ||
      !InRange(sparse.values.bufferView, model.bufferViews.size()) || !IsIndexType(sparse.indices.componentType) ||
      sparse.indices.byteOffset < 0 || sparse.values.byteOffset < 0) {
    why = "a sparse accessor names no valid index or value view";
    return false;
  }
  const uint64_t indexSize =
      static_cast<uint64_t>(tinygltf::GetComponentSizeInBytes(static_cast<uint32_t>(sparse.indices.componentType)));
  const tinygltf::BufferView& indexView = model.bufferViews[static_cast<size_t>(sparse.indices.bufferView)];
  const tinygltf::BufferView& valueView = model.bufferViews[static_cast<size_t>(sparse.values.bufferView)];
  // Sparse indices and values are read tightly packed, whatever stride their views state: five
  // 16-bit indices take 10 bytes, and five 12-byte values take 60.
  if (static_cast<uint64_t>(sparse.indices.byteOffset) + indexSize * static_cast<uint64_t>(sparse.count) >
          indexView.byteLength ||
      static_cast<uint64_t>(sparse.values.byteOffset) + element * static_cast<uint64_t>(sparse.count) >
          valueView.byteLength) {
    why = "a sparse accessor reaches outside its views";
    return false;
  }
  const unsigned char* indices = ViewBytes(model, sparse.indices.bufferView) + sparse.indices.byteOffset;
  for (int j = 0; j < sparse.count; ++j) {
    // An index below the accessor's count keeps the patched element inside the range proved above,
    // which ApplySparse depends on when it writes.
    if (GltfIndexAt(indices + indexSize * static_cast<uint64_t>(j), sparse.indices.componentType) >= accessor.count) {
      why = "a sparse index is out of range";
      return false;
    }
  }
  return true;
}

bool CheckImage(const tinygltf::Image& image, std::string& why) {
  if (image.width <= 0 || image.height <= 0 || image.component < 1 || image.component > 4 ||
      (image.bits != 8 && image.bits != 16)) {
    why = "an image has no pixels";
    return false;
  }
  // Widened to 64 bits before multiplying, so large dimensions do not overflow int. A 4 x 4 image
  // with 4 components needs 64 bytes at 8 bits and 128 at 16 bits; surplus bytes are accepted.
  const uint64_t bytes = static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height) *
                         static_cast<uint64_t>(image.component) * static_cast<uint64_t>(image.bits / 8);
  if (image.image.size() < bytes) {
    why = "an image has fewer pixels than its size";
    return false;
  }
  return true;
}

// Largest index an indexed primitive draws (its accessor already checked).
uint32_t MaxIndex(const tinygltf::Model& model, const tinygltf::Accessor& accessor) {
  const tinygltf::BufferView& view = model.bufferViews[static_cast<size_t>(accessor.bufferView)];
  const uint64_t stride = Stride(accessor, view);
  const unsigned char* at = ViewBytes(model, accessor.bufferView) + accessor.byteOffset;
  uint32_t most = 0;
  for (size_t i = 0; i < accessor.count; ++i)
    most = std::max(most, GltfIndexAt(at + i * stride, accessor.componentType));
  // An empty accessor also gives 0, the same as one whose only index is 0, so the caller tests the
  // count first.
  return most;
}

// Runs after all accessors have been checked, because it follows their buffer views and reads the
// index bytes without testing them again.
bool CheckPrimitive(const tinygltf::Model& model, const tinygltf::Primitive& primitive, std::string& why) {
  // Becomes the smallest count among the attributes and morph target positions, as one index
  // fetches from all of them. With 100 positions and 80 normals, index 79 passes and 80 is
  // refused. SIZE_MAX remains when there are none.
  size_t vertices = SIZE_MAX;
  for (const auto& attribute : primitive.attributes) {
    if (!InRange(attribute.second, model.accessors.size())) {
      why = "a vertex attribute's accessor is out of range";
      return false;
    }
    vertices = std::min(vertices, model.accessors[static_cast<size_t>(attribute.second)].count);
  }
  for (const auto& target : primitive.targets) {
    for (const auto& attribute : target) {
      if (!InRange(attribute.second, model.accessors.size())) {
        why = "a morph target's accessor is out of range";
        return false;
      }
      if (attribute.first == "POSITION")
        vertices = std::min(vertices, model.accessors[static_cast<size_t>(attribute.second)].count);
    }
  }
  if (primitive.material >= 0 && !InRange(primitive.material, model.materials.size())) {
    why = "a primitive's material is out of range";
    return false;
  }
  // Negative means the primitive is drawn without indices, so there is none to compare with the
  // vertex count.
  if (primitive.indices < 0) return true;
  if (!InRange(primitive.indices, model.accessors.size())) {
    why = "a primitive's index accessor is out of range";
    return false;
  }
  const tinygltf::Accessor& indices = model.accessors[static_cast<size_t>(primitive.indices)];
  // MaxIndex reads only the bytes in the view, so sparse patches would escape it. A stride is
  // refused because GL reads element indices tightly packed.
  if (!IsIndexType(indices.componentType) || indices.type != TINYGLTF_TYPE_SCALAR || indices.sparse.isSparse ||
      model.bufferViews[static_cast<size_t>(indices.bufferView)].byteStride != 0) {
    why = "a primitive's indices are not plain unsigned integers";
    return false;
  }
  // With no attribute at all every index is refused; the SIZE_MAX test is needed because any
  // 32-bit index could lie below that value. Empty index lists pass without a scan.
  if (indices.count > 0 && (vertices == SIZE_MAX || MaxIndex(model, indices) >= vertices)) {
    why = "a primitive's index names no vertex";
    return false;
  }
  return true;
}

// Every node reached once from the scenes: a node met again is a cycle or a
// shared subtree, neither of which an avatar has.
bool CheckNodes(const tinygltf::Model& model, std::string& why) {
  std::vector<char> seen(model.nodes.size(), 0);
  // An explicit stack instead of recursion, so a very deep node chain from a file cannot exhaust
  // the call stack.
  std::vector<int> stack;
  for (const tinygltf::Scene& scene : model.scenes) {
    // Cleared for each scene, so two scenes may share a node while one scene may not reach it
    // twice. The stack is already empty here.
    std::fill(seen.begin(), seen.end(), 0);
    for (int root : scene.nodes) stack.push_back(root);
    while (!stack.empty()) {
      const int index = stack.back();
      stack.pop_back();
      // Tested when popped, so that scene roots and children pass through the same check before
      // the node is read.
      if (!InRange(index, model.nodes.size())) {
        why = "a node index is out of range";
        return false;
      }
      if (seen[static_cast<size_t>(index)]) {
        why = "the node tree has a cycle";
        return false;
      }
      seen[static_cast<size_t>(index)] = 1;
      const tinygltf::Node& node = model.nodes[static_cast<size_t>(index)];
      if (node.mesh >= 0 && !InRange(node.mesh, model.meshes.size())) {
        why = "a node's mesh is out of range";
        return false;
      }
      for (int child : node.children) stack.push_back(child);
    }
  }
  return true;
}

}  // namespace

namespace {

// The 12-byte header holds the magic, the version and the total length. The stated length may be
// below the size, so 100 in a 120-byte file passes, but 100 in an 80-byte file is a truncated one
// and fails.
bool LooksLikeGlb(const char* bytes, uint64_t size) {
  if (size < 12 || std::memcmp(bytes, "glTF", 4) != 0) return false;
  uint32_t version = 0, length = 0;
  std::memcpy(&version, bytes + 4, 4);
  std::memcpy(&length, bytes + 8, 4);
  return version == 2 && length >= 12 && length <= size;
}

}  // namespace

// For bytes already held in memory; applies the same header test that LoadFile runs on its
// mapping.
bool LooksLikeGlb(const std::string& bytes) { return LooksLikeGlb(bytes.data(), bytes.size()); }

// Use model only when this returns true: after a failed parse or check it may already hold part or
// all of the file's content.
bool LoadFile(const std::string& path, uint64_t maxBytes, tinygltf::Model& model, std::string& why,
              std::string& warn) {
  std::error_code error;
  // The overload with an error code reports a missing file through why instead of throwing.
  const uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > maxBytes) {
    why = error ? error.message() : "the file is too large for an avatar";
    return false;
  }
  if (size < 12) {  // an empty file cannot be mapped, and no header fits
    why = "not a binary glTF file";
    return false;
  }
  // Parsed from a view of the file: a copy of it in fresh memory cost more
  // than the whole parse (the model's buffer is the one copy kept).
  const Platform::ReadOnlyMapping file = Platform::MapFileReadOnly(path);
  if (!file.data) {
    why = "cannot be read: " + Platform::SystemErrorText(file.errorCode);
    return false;
  }
  // The file may have changed since its size was asked for, so the limit is applied again to the
  // size actually mapped, which is the one the parser gets.
  if (file.size > maxBytes) {
    why = "the file is too large for an avatar";
    return false;
  }
  if (!LooksLikeGlb(file.data.get(), file.size)) {
    why = "not a binary glTF file";
    return false;
  }
  tinygltf::TinyGLTF loader;
  // Set before the load, because the loader then uses these callbacks in place of its own file
  // access.
  loader.SetFsCallbacks(MeshImport::SelfContainedGltfCallbacks());
  if (!loader.LoadBinaryFromMemory(&model, &why, &warn, reinterpret_cast<const unsigned char*>(file.data.get()),
                                   static_cast<unsigned int>(file.size), ""))
    return false;
  return CheckModel(model, why);
}

// These are glTF primitive modes, numbered as in GL: points, lines, line loop, triangles, triangle
// strip and triangle fan. Line strips (3) and any other value give false. CheckModel does not ask
// this, so a model with such a primitive can still pass.
bool IsDrawnMode(int mode) { return mode == 0 || mode == 1 || mode == 2 || mode == 4 || mode == 5 || mode == 6; }

bool CheckModel(const tinygltf::Model& model, std::string& why) {
  for (const tinygltf::BufferView& view : model.bufferViews) {
    if (!InRange(view.buffer, model.buffers.size()) ||
        static_cast<uint64_t>(view.byteOffset) + view.byteLength >
            model.buffers[static_cast<size_t>(view.buffer)].data.size()) {
      why = "a buffer view reaches outside its buffer";
      return false;
    }
  }
  for (const tinygltf::Accessor& accessor : model.accessors) {
    if (!CheckAccessor(model, accessor, why)) return false;
  }
  for (const tinygltf::Image& image : model.images) {
    if (!CheckImage(image, why)) return false;
  }
  for (const tinygltf::Texture& texture : model.textures) {
    // A texture without a source is refused as well, since a negative index fails InRange.
    if (!InRange(texture.source, model.images.size())) {
      why = "a texture names no image";
      return false;
    }
  }
  for (const tinygltf::Material& material : model.materials) {
    const int base = material.pbrMetallicRoughness.baseColorTexture.index;
    const int normal = material.normalTexture.index;
    // A negative index means the material has no such texture, which is accepted.
    if ((base >= 0 && !InRange(base, model.textures.size())) ||
        (normal >= 0 && !InRange(normal, model.textures.size()))) {
      why = "a material names no texture";
      return false;
    }
  }
  for (const tinygltf::Mesh& mesh : model.meshes) {
    for (const tinygltf::Primitive& primitive : mesh.primitives) {
      if (!CheckPrimitive(model, primitive, why)) return false;
    }
  }
  // A negative value means the file names no default scene; CheckNodes walks all scenes either
  // way.
  if (model.defaultScene >= 0 && !InRange(model.defaultScene, model.scenes.size())) {
    why = "the default scene is out of range";
    return false;
  }
  return CheckNodes(model, why);
}

// Calls visit with the element's byte offset from the start of the view, its replacement bytes and
// their size. With accessor offset 24 and stride 12, sparse index 5 gives 24 + 5 * 12 = 84. The
// accessor must be sparse and its model checked; the value pointer leads into the model's own
// buffer.
void ForEachSparseElement(const tinygltf::Model& model, const tinygltf::Accessor& accessor,
                          const std::function<void(uint64_t, const unsigned char*, uint64_t)>& visit) {
  const auto& sparse = accessor.sparse;
  const uint64_t element = ElementSize(accessor);
  const uint64_t stride = Stride(accessor, model.bufferViews[static_cast<size_t>(accessor.bufferView)]);
  const uint64_t indexSize =
      static_cast<uint64_t>(tinygltf::GetComponentSizeInBytes(static_cast<uint32_t>(sparse.indices.componentType)));
  const unsigned char* indices = ViewBytes(model, sparse.indices.bufferView) + sparse.indices.byteOffset;
  const unsigned char* values = ViewBytes(model, sparse.values.bufferView) + sparse.values.byteOffset;
  for (int j = 0; j < sparse.count; ++j) {
    const uint64_t k = GltfIndexAt(indices + indexSize * static_cast<uint64_t>(j), sparse.indices.componentType);
    visit(accessor.byteOffset + k * stride, values + element * static_cast<uint64_t>(j), element);
  }
}

// Here view is a writable copy of the accessor's whole buffer view, not of the accessor's part,
// because the offsets already include its byteOffset. The model itself stays unchanged.
void ApplySparse(const tinygltf::Model& model, const tinygltf::Accessor& accessor, unsigned char* view,
                 uint64_t viewBytes) {
  ForEachSparseElement(model, accessor, [&](uint64_t at, const unsigned char* value, uint64_t size) {
    // Checked before: every index is below the count, so the element lies inside the view.
    if (at + size <= viewBytes) std::memcpy(view + at, value, size);
  });
}

}  // namespace AvatarGltf
