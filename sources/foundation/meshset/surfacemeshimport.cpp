// SurfaceMesh: storing imported geometry, the OBJ (with MTL) and ngmesh
// readers, and the material images of a model. GLB, FBX and STEP have files
// of their own.
#include <lz4.h>
#include <stb_image.h>
#include <tiny_obj_loader.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <streambuf>
#include <unordered_map>

#include "foundation/meshset/detail/meshimport.h"
#include "foundation/meshset/surfacemesh.h"
#include "foundation/voxels/jpegreader.h"
#include "foundation/voxels/pngreader.h"
#include "foundation/voxels/raster.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace fs = std::filesystem;

namespace MeshImport {

// Only '/' separates folders here. "models/a.obj" gives "models", "/a.obj" gives "/", and a bare
// "a.obj" gives an empty string, which ResolveInside takes as the current folder.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Turns a name found in a model file into a path below folder. The tests on the text come first,
// then QX::FileSystem::ResolveInside has the last word. resolved is written only on success; on
// failure why quotes the name as it was given.
bool ResolveInside(const std::string& folder, const std::string& name, std::string& resolved,
                   std::string& why) {
  std::string relative = name;
  // Must run before the checks: where '\\' is not a separator, "..\\x.png" would be a single path
  // component and the ".." test would not see it.
  std::replace(relative.begin(), relative.end(), '\\', '/');
  while (!relative.empty() && (relative.back() == ' ' || relative.back() == '\t')) relative.pop_back();
  if (relative.empty()) {
    why = "an empty name";
    return false;
  }
  // The second test catches drive letters such as "C:/x.png" and also "C:x.png", which has no
  // leading slash, on platforms that do not treat them as roots.
  if (relative.front() == '/' || (relative.size() > 1 && relative[1] == ':')) {
    why = "\"" + name + "\" is an absolute path";
    return false;
  }
  // Whole components are compared, so "a/../b.png" is refused even though it would end up inside
  // the folder, while a file called "a..b.png" is accepted.
  for (const fs::path& part : fs::path(relative)) {
    if (part == "..") {
      why = "\"" + name + "\" leaves the model's folder";
      return false;
    }
  }
  fs::path full;
  if (!QX::FileSystem::ResolveInside(folder.empty() ? fs::path(".") : fs::path(folder), relative, full)) {
    why = "\"" + name + "\" leads out of the model's folder";
    return false;
  }
  resolved = full.string();
  return true;
}

// Reads all of a regular file or fails with a reason. An empty file succeeds with empty bytes, so
// callers that need content must check for it. The contents of bytes are meaningful only when the
// result is true.
bool ReadWholeFile(const std::string& path, std::string& bytes, std::string& why) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    why = "not a readable file";
    return false;
  }
  const uintmax_t size = fs::file_size(path, error);
  // The size is checked before the resize below, so an oversized file is turned down without its
  // memory being allocated. The error is tested first because size holds no real length when the
  // call fails.
  if (error || size > kMaxModelFileBytes) {
    why = error ? "its size cannot be read" : "larger than " + std::to_string(kMaxModelFileBytes) + " bytes";
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    why = "cannot be opened";
    return false;
  }
  bytes.resize(static_cast<size_t>(size));
  const size_t read = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  // Catches a file that became shorter after its size was taken, as well as read errors.
  if (read != bytes.size()) {
    why = "cannot be read whole";
    return false;
  }
  return true;
}

}  // namespace MeshImport

namespace {

// Up to this many vertices StoreImported uses 16-bit indices. With 65535 vertices the highest
// index is 65534, so 0xFFFF never occurs as an index; with 65536 vertices the 32-bit list is used.
constexpr int kMaxShortIndexVertices = 65535;

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Gives the extension with its dot, or an empty string if there is none: "maps/Wood.PNG " gives
// ".png". Searching only the file name keeps a dot in a folder name from counting.
std::string LowerExtension(const std::string& path) {
  std::string name = FileNameOf(path);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  const size_t dot = name.find_last_of('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  // The cast to unsigned char is required, since std::tolower is undefined for negative values
  // other than EOF and char may be signed.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// A read-only stream over bytes already in memory.
class MemoryBuffer : public std::streambuf {
 public:
  // Nothing is copied, so the bytes must outlive the stream. The const_cast is there because setg
  // takes plain char pointers; only the read area is set up, so the bytes are not written to.
  MemoryBuffer(const char* data, size_t size) {
    char* begin = const_cast<char*>(data);
    setg(begin, begin, begin + size);
  }
};

// MTL files named by "mtllib" are read only from inside the model's folder.
class ConfinedMaterialReader : public tinyobj::MaterialReader {
 public:
  explicit ConfinedMaterialReader(std::string folder) : m_folder(std::move(folder)) {}
  // Called by tinyobj for a library named in the OBJ. A name that leads outside the folder and a
  // file that cannot be read both return false, but only the first is recorded in m_refused: the
  // model is then rejected, whereas an unreadable library merely leaves it without those
  // materials.
  bool operator()(const std::string& matId, std::vector<tinyobj::material_t>* materials,
                  std::map<std::string, int>* matMap, std::string* warn, std::string* err) override {
    std::string resolved, why;
    if (!MeshImport::ResolveInside(m_folder, matId, resolved, why)) {
      // tinyobj carries on parsing after a material reader fails, so the refusal has to be
      // remembered here for ImportOBJ to find afterwards.
      m_refused = "material library " + why;
      if (err) *err += m_refused + "\n";
      return false;
    }
    std::string bytes;
    if (!MeshImport::ReadWholeFile(resolved, bytes, why)) {
      if (warn) *warn += "Material file " + matId + ": " + why + "\n";
      return false;
    }
    MemoryBuffer buffer(bytes.data(), bytes.size());
    std::istream in(&buffer);
    tinyobj::LoadMtl(matMap, materials, &in, warn, err);
    return true;
  }
  const std::string& Refused() const { return m_refused; }

 private:
  std::string m_folder;
  std::string m_refused;
};

// A vertex of the general OBJ road: position, texture coordinate, layer.
struct CornerKey {
  uint32_t position;
  uint32_t texCoord;
  uint32_t layer;
  bool operator==(const CornerKey&) const = default;
};
// Spreads the three numbers over the hash with 64-bit factors. Collisions are harmless to the
// result, because the map still compares the keys with operator==.
struct CornerKeyHash {
  size_t operator()(const CornerKey& k) const {
    return (k.position * 0x9E3779B97F4A7C15ull) ^ (k.texCoord * 0xC2B2AE3D27D4EB4Full) ^
           (k.layer * 0x165667B1ull);
  }
};

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// The colour bytes of every "v" line, in vertex order (white for a line
// without three colour values). Three values after z written without a '.'
// and taking more than five characters are 0-255 integers; otherwise they are
// reals 0-1, stored as the integer part of value x 255.
struct VertexColors {
  std::vector<uint8_t> bytes;
  bool any = false;
};

// Goes through the text a second time, apart from tinyobj. Each "v" line adds exactly three bytes,
// however malformed it is, so the entry for vertex n starts at byte 3 * n. ImportOBJ relies on
// that and compares the total with tinyobj's vertex count.
VertexColors ScanVertexColors(const std::string& text) {
  VertexColors out;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!lineEnd) lineEnd = end;
    const char* q = p;
    while (q < lineEnd && IsBlank(*q)) ++q;
    // The blank after 'v' keeps "vt", "vn" and "vp" lines out of the count.
    if (lineEnd - q >= 2 && q[0] == 'v' && IsBlank(q[1])) {
      q += 1;
      const char* last = lineEnd;
      // Leaves out the carriage return, so that lines ending in CRLF split into the same fields as
      // lines ending in LF.
      if (last > q && last[-1] == '\r') --last;
      // Steps over x, y and z without reading them. On a line with fewer fields q stops at the
      // end, no colour is found and the white default is used.
      for (int field = 0; field < 3; ++field) {
        while (q < last && IsBlank(*q)) ++q;
        while (q < last && !IsBlank(*q)) ++q;
      }
      uint8_t rgb[3] = {255, 255, 255};
      const std::string_view rest(q, static_cast<size_t>(last - q));
      double values[3];
      int found = 0;
      const char* r = q;
      while (found < 3) {
        while (r < last && IsBlank(*r)) ++r;
        if (r >= last) break;
        // from_chars does not depend on the locale, so '.' is the decimal sign everywhere. It
        // skips no leading space, which is why the blanks are passed over first.
        const auto [next, ec] = std::from_chars(r, last, values[found]);
        if (ec != std::errc()) break;
        r = next;
        ++found;
      }
      if (found == 3) {
        const bool integers = rest.size() > 5 && rest.find('.') == std::string_view::npos;
        for (int c = 0; c < 3; ++c) {
          const double v = integers ? values[c] : values[c] * 255.0;
          // Clamped before the cast, as an out-of-range conversion is undefined. A real value of
          // 0.5 becomes 127.5 and is stored as 127.
          rgb[c] = static_cast<uint8_t>(std::isfinite(v) ? std::clamp(v, 0.0, 255.0) : 0.0);
        }
        out.any = true;
      }
      out.bytes.insert(out.bytes.end(), rgb, rgb + 3);
    }
    p = lineEnd + 1;
  }
  return out;
}

// Bytes per component and components of the 8- and 16-bit integer types.
bool Layout(Raster::DataType type, int& channels, int& bytes) {
  switch (type) {
    case Raster::R8:
      channels = 1, bytes = 1;
      return true;
    case Raster::R16:
      channels = 1, bytes = 2;
      return true;
    case Raster::RG8:
      channels = 2, bytes = 1;
      return true;
    case Raster::RG16:
      channels = 2, bytes = 2;
      return true;
    case Raster::RGB8:
      channels = 3, bytes = 1;
      return true;
    case Raster::RGB16:
      channels = 3, bytes = 2;
      return true;
    case Raster::RGBA8:
      channels = 4, bytes = 1;
      return true;
    case Raster::RGBA16:
      channels = 4, bytes = 2;
      return true;
    // Other types, such as floating-point ones, have no layout here. channels and bytes are then
    // left unset, so callers must look at the result before using them.
    default:
      return false;
  }
}

}  // namespace

namespace MeshImport {

// Converts channel count and bit depth in one step, going through four values per pixel. Equal
// types are copied as they are, even types that Layout does not know. False means that one of the
// types has no layout, and out is then unchanged.
bool ConvertImage(const Raster& source, int32_t targetType, Raster& out) {
  const auto type = static_cast<Raster::DataType>(targetType);
  if (source.GetDataType() == type) {
    out = source;
    return true;
  }
  int fromChannels, fromBytes, toChannels, toBytes;
  if (!Layout(source.GetDataType(), fromChannels, fromBytes) || !Layout(type, toChannels, toBytes))
    return false;
  const glm::ivec3 size = source.GetSize();
  out = Raster::ConstructEmpty(type, size);
  const uint32_t fromMax = fromBytes == 1 ? 255u : 65535u;
  const uint32_t toMax = toBytes == 1 ? 255u : 65535u;
  for (int z = 0; z < size.z; ++z) {
    for (int y = 0; y < size.y; ++y) {
      const unsigned char* from = source.GetScanLinePtr(y, z);
      unsigned char* to = out.GetScanLinePtr(y, z);
      for (int x = 0; x < size.x; ++x) {
        // Alpha starts at full scale, so a source without alpha becomes opaque. Colour channels
        // the source lacks start at 0.
        uint32_t in[4] = {0, 0, 0, fromMax};
        for (int c = 0; c < fromChannels; ++c) {
          const unsigned char* v = from + (static_cast<size_t>(x) * fromChannels + c) * fromBytes;
          in[c] = fromBytes == 1 ? v[0] : static_cast<uint32_t>(v[0] | v[1] << 8);
        }
        // Grey is spread over red, green and blue. For two channels the second is alpha and has to
        // be moved to in[3] before in[1] is overwritten.
        if (fromChannels <= 2) {  // grey (and alpha)
          if (fromChannels == 2) in[3] = in[1];
          in[1] = in[2] = in[0];
        }
        for (int c = 0; c < toChannels; ++c) {
          // A two-channel target holds grey and alpha, so its second channel is taken from in[3].
          // One- and two-channel targets take red as their grey value; no weighted sum is formed.
          const int pick = toChannels == 2 && c == 1 ? 3 : c;
          // Rescales with rounding: 128 in 8 bits becomes 32896 in 16 bits, and 32768 in 16 bits
          // becomes 128 in 8. The largest sum, 65535 * 65535 + 32767 = 4294868992, still fits in
          // 32 bits.
          const uint32_t value = (in[pick] * toMax + fromMax / 2) / fromMax;
          unsigned char* v = to + (static_cast<size_t>(x) * toChannels + c) * toBytes;
          // 16-bit values are written low byte first, the same order in which they are read above.
          v[0] = static_cast<unsigned char>(value & 0xFF);
          if (toBytes == 2) v[1] = static_cast<unsigned char>(value >> 8);
        }
      }
    }
  }
  return true;
}

// Puts image i into layer i of one raster. Entries that are invalid or cannot be converted leave
// their layer empty instead of closing the gap, because vertices refer to layers by number. The
// first valid image decides the type of the whole stack.
bool MakeMaterialStack(const std::vector<Raster>& images, Raster& stack, std::string& why) {
  const auto first =
      std::find_if(images.begin(), images.end(), [](const Raster& image) { return image.Valid(); });
  if (first == images.end()) {
    why = "no image could be read";
    return false;
  }
  // A single image is passed on unchanged, without the width rounding and size limit that apply to
  // several layers.
  if (images.size() == 1) {
    stack = *first;
    return true;
  }
  glm::ivec2 largest(1, 1);
  for (const Raster& image : images)
    if (image.Valid()) largest = glm::max(largest, glm::ivec2(image.GetSize().x, image.GetSize().y));
  const Raster::DataType type = first->GetDataType();
  // The width is rounded up to a multiple of 4: 510 becomes 512, and 512 stays as it is. The
  // height is not rounded.
  const glm::ivec3 layer((largest.x + 3) / 4 * 4, largest.y, 1);
  const uint64_t bytes = static_cast<uint64_t>(layer.x) * static_cast<uint64_t>(layer.y) * images.size() *
                         Raster::GetBytesPerVoxel(type);
  // Keeps the stack within what LZ4 accepts as one input. At 4 bytes per pixel a 4096 x 4096 layer
  // takes 67108864 bytes, so 31 such layers fit and 32 do not. The product is formed in 64 bits so
  // it can be compared before anything is allocated.
  if (bytes > static_cast<uint64_t>(LZ4_MAX_INPUT_SIZE)) {
    why = "the layers would take " + std::to_string(bytes) + " bytes";
    return false;
  }
  stack = Raster::ConstructEmpty(type, glm::ivec3(layer.x, layer.y, static_cast<int>(images.size())));
  for (size_t i = 0; i < images.size(); ++i) {
    if (!images[i].Valid()) continue;
    Raster converted;
    if (!ConvertImage(images[i], type, converted)) {
      LOG_WITH_POSITION(LOG_WARNING,
                        "Material image %zu does not fit the first one's type; its layer stays empty", i);
      continue;
    }
    stack.PlaceResized(converted, glm::ivec3(0, 0, static_cast<int>(i)), layer);
  }
  LogMessage(LOG_INFO, "material texture images combined");
  return true;
}

// Decodes an image held in memory to 8 bits per channel. On false image is left as it was.
bool DecodeImage(const unsigned char* bytes, size_t size, Raster& image) {
  static constexpr Raster::DataType kTypes[] = {Raster::R8, Raster::RG8, Raster::RGB8, Raster::RGBA8};
  int width = 0, height = 0, channels = 0;
  // stbi_info reads only the header, so the dimensions are judged before the pixels are decoded.
  // The limit is 2^30 bytes at four per pixel: 16384 x 16384 is just accepted. The size test comes
  // first because stb takes the length as an int.
  if (size == 0 || size > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !stbi_info_from_memory(bytes, static_cast<int>(size), &width, &height, &channels) || width <= 0 ||
      height <= 0 || channels < 1 || channels > 4 ||
      static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4 > (uint64_t{1} << 30))
    return false;
  // The final 0 asks for the file's own channel count, which then picks the raster type. The
  // pointer's deleter is stbi_image_free, since stb allocated the pixels.
  std::unique_ptr<unsigned char, void (*)(void*)> pixels(
      stbi_load_from_memory(bytes, static_cast<int>(size), &width, &height, &channels, 0), &stbi_image_free);
  if (!pixels || channels < 1 || channels > 4) return false;
  image = Raster::ConstructEmpty(kTypes[channels - 1], glm::ivec3(width, height, 1));
  const size_t row = static_cast<size_t>(width) * static_cast<size_t>(channels);
  for (int y = 0; y < height; ++y) std::memcpy(image.GetScanLinePtr(y, 0), pixels.get() + row * y, row);
  return true;
}

}  // namespace MeshImport

// The common end of the importers: checks the geometry, moves its indices into the members and
// saves it. All checks come before the first member is changed, so a refused import leaves the
// mesh as it was. g is emptied on every return, so callers must copy whatever they need from it
// beforehand.
bool SurfaceMesh::StoreImported(ProjectIO::DBAccessor& db, ImportedGeometry& g) {
  auto refuse = [&](const char* why) {
    LOG_WITH_POSITION(LOG_WARNING, "Model %s not stored: %s", m_name.c_str(), why);
    g = ImportedGeometry();
    return false;
  };
  const size_t count = g.positions.size();
  if (count == 0 || g.indices.empty()) return refuse("it holds no triangles");
  // Keeps both counts within int32_t, to which they are cast below. The limits work out at
  // 76695844 vertices and 536870911 indices.
  if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 28) ||
      g.indices.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4))
    return refuse("it is too large");
  if (g.indices.size() % 3 != 0) return refuse("its index count is not a whole number of triangles");
  // Each attribute is either absent or has one entry for every vertex, with three bytes per vertex
  // for colours. Materials have no flag of their own; an empty list means there are none.
  if ((g.hasColors && g.colors.size() != count * 3) || (g.hasTexCoords && g.texCoords.size() != count) ||
      (!g.materials.empty() && g.materials.size() != count))
    return refuse("its vertex attributes do not match its vertex count");
  for (uint32_t index : g.indices)
    if (index >= count) return refuse("an index is past the vertices");
  for (const glm::vec3& p : g.positions)
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
      return refuse("a position is not finite");
  for (uint8_t& material : g.materials) material = MeshImport::MaterialLayer(material);

  FreeCpuCopy();
  m_vertexCount = static_cast<int32_t>(count);
  m_indexCount = static_cast<int32_t>(g.indices.size());
  if (m_vertexCount <= kMaxShortIndexVertices)
    m_indices16.assign(g.indices.begin(), g.indices.end());
  else
    m_indices32 = std::move(g.indices);
  // Releases the 32-bit list before saving. After the 16-bit copy it would otherwise stay
  // allocated beside it; after the move there is little left to free.
  std::vector<uint32_t>().swap(g.indices);
  m_hasColors = g.hasColors;
  m_hasTexCoords = g.hasTexCoords;
  // Neither the indices nor the flags are passed as arguments, so the members above must be set
  // before this call.
  const bool saved = SaveImportedGeometry(db, g.positions, g.colors, g.texCoords, g.materials);
  FreeCpuCopy();
  g = ImportedGeometry();
  return saved;
}

// Layout as read here: a 32-bit vertex count, three floats per vertex, then 32-bit indices up to
// the end of the file. A box with 8 vertices and 12 triangles takes 4 + 96 + 144 = 244 bytes.
bool SurfaceMesh::ImportNGMesh(const std::string& path, ProjectIO::DBAccessor& db) {
  std::string bytes, why;
  if (!MeshImport::ReadWholeFile(path, bytes, why)) {
    LOG_WITH_POSITION(LOG_WARNING, "Error reading ngmesh file: %s (%s)", m_name.c_str(), why.c_str());
    return false;
  }
  auto refuse = [&](const char* reason) {
    LOG_WITH_POSITION(LOG_WARNING, "Error reading ngmesh file: %s (%s)", m_name.c_str(), reason);
    return false;
  };
  if (bytes.size() < 4) return refuse("shorter than its vertex count");
  uint32_t n = 0;
  std::memcpy(&n, bytes.data(), 4);
  // Worked out in 64 bits: a count near 2^32 times 12 would wrap in 32 bits and could pass the
  // length test below.
  const uint64_t vertexBytes = uint64_t{12} * n;
  if (4 + vertexBytes > bytes.size()) return refuse("the vertex count is beyond the file");
  // No index count is stored; it follows from the bytes left over. 144 bytes make 36 indices, or
  // 12 triangles. Whether each index is below the vertex count is checked in StoreImported.
  const uint64_t rest = bytes.size() - 4 - vertexBytes;
  if (rest % 12 != 0) return refuse("the indices end within a triangle");

  ImportedGeometry g;
  g.positions.resize(n);
  const char* at = bytes.data() + 4;
  for (uint32_t i = 0; i < n; ++i, at += 12) {
    float xyz[3];
    std::memcpy(xyz, at, 12);
    // Coordinates are scaled by one eighth, so 8.0 in the file becomes 1.0 in the mesh.
    g.positions[i] = glm::vec3(xyz[0], xyz[1], xyz[2]) * 0.125f;
  }
  g.indices.resize(rest / 4);
  // The loop has left at just behind the last vertex, which is where the indices begin.
  if (!g.indices.empty()) std::memcpy(g.indices.data(), at, rest);
  return StoreImported(db, g);
}

// Parses the text with tinyobj, settles all texture paths, checks the corners, then builds the
// vertices by one of two roads and stores them. Images are read last, and their failure does not
// change the result, because the geometry is already stored by then.
bool SurfaceMesh::ImportOBJ(const std::string& path, ProjectIO::DBAccessor& db) {
  std::string bytes, why;
  if (!MeshImport::ReadWholeFile(path, bytes, why)) {
    LOG_WITH_POSITION(LOG_WARNING, "Error reading OBJ file: %s ; %s", m_name.c_str(), why.c_str());
    return false;
  }
  const std::string folder = MeshImport::FolderOf(path);
  tinyobj::attrib_t attrib;
  std::vector<tinyobj::shape_t> shapes;
  std::vector<tinyobj::material_t> materials;
  std::string warn, err;
  ConfinedMaterialReader materialReader(folder);
  bool parsed;
  {
    MemoryBuffer buffer(bytes.data(), bytes.size());
    std::istream in(&buffer);
    // The first flag makes tinyobj split faces into triangles, which the check on
    // num_face_vertices below relies on. The second turns off its default vertex colours; colours
    // come from ScanVertexColors instead.
    parsed = tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, &in, &materialReader, true, false);
  }
  // Tested before parsed, because a refused library does not by itself make the parse fail.
  if (!materialReader.Refused().empty()) {
    LOG_WITH_POSITION(LOG_WARNING, "Error reading OBJ file: %s ; %s", m_name.c_str(),
                      materialReader.Refused().c_str());
    return false;
  }
  if (!parsed) {
    LOG_WITH_POSITION(LOG_WARNING, "Error reading OBJ file: %s ; %s", m_name.c_str(), err.c_str());
    // After a parse error the import goes on with the shapes that were read, if there are any; the
    // checks below still apply to them.
    if (shapes.empty()) return false;
  }
  const VertexColors scanned = ScanVertexColors(bytes);
  std::string().swap(bytes);

  // The image of every material, checked before anything is stored.
  std::vector<std::string> images;
  LogMessage(LOG_INFO, "Has %d materials.", static_cast<int>(materials.size()));
  // Builds one entry per material, in order, so that material i and images[i] belong together. A
  // texture name outside the folder stops the whole import, while a missing file only leaves an
  // empty entry.
  for (const tinyobj::material_t& material : materials) {
    if (material.diffuse_texname.empty()) {
      images.emplace_back();
      continue;
    }
    std::string resolved;
    if (!MeshImport::ResolveInside(folder, material.diffuse_texname, resolved, why)) {
      LOG_WITH_POSITION(LOG_WARNING, "Error reading OBJ file: %s ; texture %s", m_name.c_str(), why.c_str());
      return false;
    }
    std::error_code error;
    if (fs::is_regular_file(resolved, error)) {
      LogMessage(LOG_INFO, "Image file %s found", material.diffuse_texname.c_str());
      images.push_back(resolved);
    } else {
      // The material keeps its (empty) layer, so later images keep theirs.
      LogMessage(LOG_INFO, "Image file %s not found", material.diffuse_texname.c_str());
      images.emplace_back();
    }
  }

  const size_t vertexCount = attrib.vertices.size() / 3;
  const size_t texCount = attrib.texcoords.size() / 2;
  const bool multiMaterial = materials.size() > 1;
  bool hasTex = texCount > 0;
  size_t cornerCount = 0;
  for (const tinyobj::shape_t& shape : shapes) {
    if (shape.mesh.indices.size() != shape.mesh.num_face_vertices.size() * 3) {
      LOG_WITH_POSITION(LOG_WARNING, "Error reading OBJ file: %s ; a face is not a triangle", m_name.c_str());
      return false;
    }
    for (const tinyobj::index_t& index : shape.mesh.indices) {
      // A texture index of -1 means the corner has none and passes here; a position index must be
      // present and within range.
      if (index.vertex_index < 0 || static_cast<size_t>(index.vertex_index) >= vertexCount ||
          index.texcoord_index >= static_cast<int>(texCount)) {
        LOG_WITH_POSITION(LOG_WARNING, "Error reading OBJ file: %s ; an index is past the vertices",
                          m_name.c_str());
        return false;
      }
      // One corner without a texture coordinate turns them off for the whole model, as there would
      // be no value to store for its vertex.
      if (index.texcoord_index < 0) hasTex = false;
    }
    cornerCount += shape.mesh.indices.size();
  }
  if (hasTex) LogMessage(LOG_INFO, "Texture mapping found.");
  // Colours are used only if the scan counted as many vertices as tinyobj did. With differing
  // counts the bytes would end up on the wrong vertices.
  const bool hasColors = scanned.any && scanned.bytes.size() == vertexCount * 3;

  ImportedGeometry g;
  g.hasColors = hasColors;
  g.hasTexCoords = hasTex;
  g.indices.reserve(cornerCount);
  auto position = [&](size_t v) {
    return glm::vec3(attrib.vertices[3 * v], attrib.vertices[3 * v + 1], attrib.vertices[3 * v + 2]);
  };
  if (!hasTex && !multiMaterial) {
    // Positions as the file lists them, indices as they stand.
    g.positions.resize(vertexCount);
    for (size_t v = 0; v < vertexCount; ++v) g.positions[v] = position(v);
    if (hasColors) g.colors = scanned.bytes;
    for (const tinyobj::shape_t& shape : shapes)
      for (const tinyobj::index_t& index : shape.mesh.indices)
        g.indices.push_back(static_cast<uint32_t>(index.vertex_index));
  } else {
    // One vertex per (position, texture coordinate, material) in use, so that
    // every triangle samples its own coordinates and material layer.
    std::unordered_map<CornerKey, uint32_t, CornerKeyHash> made;
    // Only a starting size, on the guess that a vertex is shared by about two corners; the map
    // grows if there are more.
    made.reserve(cornerCount / 2 + 1);
    if (multiMaterial) g.materials.reserve(cornerCount / 2 + 1);
    for (const tinyobj::shape_t& shape : shapes) {
      const std::vector<tinyobj::index_t>& indices = shape.mesh.indices;
      for (size_t corner = 0; corner < indices.size(); ++corner) {
        const tinyobj::index_t& index = indices[corner];
        // Every face has three corners by now, so corner 7 belongs to face 2.
        const size_t face = corner / 3;
        const int materialId = face < shape.mesh.material_ids.size() ? shape.mesh.material_ids[face] : -1;
        const uint8_t layer = materialId < 0 ? 0 : MeshImport::MaterialLayer(materialId);
        // Parts that are not in use are set to 0, so they cannot split a vertex. A position used
        // with three different texture coordinates becomes three vertices; the same position,
        // coordinate and layer met again gives the one already made.
        const CornerKey key{static_cast<uint32_t>(index.vertex_index),
                            hasTex ? static_cast<uint32_t>(index.texcoord_index) : 0u,
                            multiMaterial ? layer : 0u};
        // The next free vertex number is used only if the key is new. This holds as long as each
        // new key adds exactly one position, and one entry to every attribute list in use, before
        // the next lookup.
        auto [it, fresh] = made.try_emplace(key, static_cast<uint32_t>(g.positions.size()));
        if (fresh) {
          const size_t v = static_cast<size_t>(index.vertex_index);
          g.positions.push_back(position(v));
          if (hasColors) g.colors.insert(g.colors.end(), &scanned.bytes[3 * v], &scanned.bytes[3 * v] + 3);
          if (hasTex) {
            const size_t t = static_cast<size_t>(index.texcoord_index);
            g.texCoords.emplace_back(attrib.texcoords[2 * t], attrib.texcoords[2 * t + 1]);
          }
          if (multiMaterial) g.materials.push_back(layer);
        }
        g.indices.push_back(it->second);
      }
    }
  }
  if (!StoreImported(db, g)) return false;
  if (!materials.empty()) ImportTextureImages(images, db);
  return true;
}

// Opens all images first and decodes them afterwards, so an unsupported extension ends the call
// before any pixels are read. Positions in the list are layer numbers and are kept throughout: an
// empty name or a file that fails to open leaves an invalid raster at its place.
bool SurfaceMesh::ImportTextureImages(const std::vector<std::string>& images, ProjectIO::DBAccessor& db) {
  if (images.empty()) {
    LogMessage(LOG_INFO, "Image files not found, aborting");
    return false;
  }
  std::vector<std::unique_ptr<IReader>> readers(images.size());
  bool anyReader = false;
  std::string why;
  for (size_t i = 0; i < images.size(); ++i) {
    if (images[i].empty()) continue;
    const std::string ext = LowerExtension(images[i]);
    if (ext == ".png") {
      auto reader = std::make_unique<PNGReader>();
      if (reader->OpenFiles({images[i]})) readers[i] = std::move(reader);
    } else if (ext == ".jpg" || ext == ".jpeg") {
      auto reader = std::make_unique<JPEGReader>();
      if (reader->OpenFiles({images[i]})) readers[i] = std::move(reader);
    } else {
      return false;  // another kind of image: no material texture
    }
    if (!readers[i]) {
      LOG_WITH_POSITION(LOG_WARNING, "Image file %s cannot be decoded; its layer stays empty",
                        FileNameOf(images[i]).c_str());
      continue;
    }
    LogMessage(LOG_INFO, "Image file %s decoded", FileNameOf(images[i]).c_str());
    anyReader = true;
  }
  if (!anyReader) {
    LogMessage(LOG_INFO, "Image files not found, aborting");
    return false;
  }
  std::vector<Raster> decoded(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    if (readers[i]) decoded[i] = readers[i]->ReadBlock(glm::ivec3(0), readers[i]->GetSize(), 0);
  }
  // Closes the readers before the layers are combined, so their memory is not held while the stack
  // is allocated.
  readers.clear();
  Raster stack;
  if (!MeshImport::MakeMaterialStack(decoded, stack, why)) {
    LOG_WITH_POSITION(LOG_WARNING, "Material images of %s not stored: %s", m_name.c_str(), why.c_str());
    return false;
  }
  return SaveMaterialImages(stack, db);
}
