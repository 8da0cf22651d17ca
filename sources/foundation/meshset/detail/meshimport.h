// What the model-file readers of SurfaceMesh share: the geometry one file
// turns into, and the checks every outside name and count passes first.
#pragma once

#include <cstdint>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <string>
#include <vector>

// The geometry of one model file before it is stored. Indices are global;
// colours are 3 bytes per vertex (only when hasColors), materials one byte
// per vertex (or empty: layer 0 everywhere).
class Raster;

struct ImportedGeometry {
  std::vector<glm::vec3> positions;
  std::vector<uint32_t> indices;
  std::vector<uint8_t> colors;
  std::vector<glm::vec2> texCoords;
  std::vector<uint8_t> materials;
  bool hasColors = false;
  bool hasTexCoords = false;
};

namespace MeshImport {

// Material layers hold 7 bits: bit 7 of the material byte is the paint mark.
inline constexpr int kMaxMaterialLayer = 127;
inline uint8_t MaterialLayer(int64_t layer) {
  return static_cast<uint8_t>(layer < 0 ? 0 : layer > kMaxMaterialLayer ? kMaxMaterialLayer : layer);
}

// Model files are read whole; nothing larger is taken.
inline constexpr uint64_t kMaxModelFileBytes = (uint64_t{1} << 31) - 1;

// The folder of a file path ("" for a bare name), without the last '/'.
std::string FolderOf(const std::string& path);
// `name` (from a model file; '\\' read as '/') as a path inside `folder`:
// relative, with no ".." part, and not leaving the folder through a symbolic
// link. False, with the reason, otherwise.
bool ResolveInside(const std::string& folder, const std::string& name, std::string& resolved,
                   std::string& why);
// The image in another 8- or 16-bit integer type (a Raster::DataType): grey
// widens to colour, a missing alpha is opaque, 8 and 16 bits scale. False for
// other types.
bool ConvertImage(const Raster& source, int32_t type, Raster& out);
// The material texture of a model's images, one per material (an invalid
// raster for a material without image): the first usable image alone when
// there is one entry, else a stack of layers of the largest width (rounded up
// to 4) and height, each image converted to the first's type and resized into
// its layer. False, with the reason, when no image is usable or the stack is
// too large.
bool MakeMaterialStack(const std::vector<Raster>& images, Raster& stack, std::string& why);
// An image file's bytes decoded in memory (8 bits per sample); false when
// they are not an image or the image is too large.
bool DecodeImage(const unsigned char* bytes, size_t size, Raster& image);
// The whole file, at most kMaxModelFileBytes; false with the reason.
bool ReadWholeFile(const std::string& path, std::string& bytes, std::string& why);

}  // namespace MeshImport
