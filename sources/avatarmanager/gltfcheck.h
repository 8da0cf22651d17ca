// Checks of a parsed avatar model before anything of it is copied or
// uploaded: every index names an entry of its table, every accessor and
// sparse patch lies inside its buffer view, every view inside its buffer,
// every drawn index inside its vertex attributes, every texture has an image
// with pixels, and the node tree has no cycle. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tinygltf {
class Model;
struct Accessor;
}  // namespace tinygltf

namespace AvatarGltf {

// A binary glTF 2.0 header whose length fits the bytes.
bool LooksLikeGlb(const std::string& bytes);
// Reads a self-contained GLB file of at most maxBytes, parses it and checks
// it; false with the reason. The loader's warnings go to warn.
bool LoadFile(const std::string& path, uint64_t maxBytes, tinygltf::Model& model, std::string& why,
              std::string& warn);
// True when the model can be uploaded and drawn; else false with the reason.
bool CheckModel(const tinygltf::Model& model, std::string& why);
// Calls visit(byte offset in the view, value bytes, element size) for each
// sparse element of a (checked) accessor, in file order.
void ForEachSparseElement(const tinygltf::Model& model, const tinygltf::Accessor& accessor,
                          const std::function<void(uint64_t, const unsigned char*, uint64_t)>& visit);
// Copies the sparse values of a (checked) accessor over the elements they
// name in a copy of its buffer view's bytes (viewBytes long).
void ApplySparse(const tinygltf::Model& model, const tinygltf::Accessor& accessor, unsigned char* view,
                 uint64_t viewBytes);
// Points, lines, line loop, triangles, triangle strip or fan.
bool IsDrawnMode(int mode);

}  // namespace AvatarGltf
