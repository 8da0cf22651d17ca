/*
 * Reads a binary scene file and builds a tree of scene nodes from it. Load fills the loader's
 * tables in file order (strings, materials, bindings, geometries) and then takes the XML text that
 * ends the sequence. The tables have to be complete by then, because Builder walks the XML and
 * resolves geometry URLs and material symbols against them. Nodes that name the same geometry
 * share its meshes. Counts and sizes are compared with the bytes left before memory is allocated
 * for them, and LoadSceneModel turns exceptions from loading into a log entry and a null result.
 */
#include "qxframework/qxscene/qxsceneloader.h"

#include <cstring>
#include <exception>
#include <limits>

#include <glm/gtc/matrix_transform.hpp>
#include <pugixml.hpp>

#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "qxframework/qxscene/qxmesh.h"
#include "qxframework/qxscene/qxscenenode.h"

namespace QX {

namespace {

// The fewest bytes one entry of each table takes: a count larger than the
// rest of the file could hold is refused before anything is read for it.
constexpr size_t kStringPairBytes = 8;
// The channel's values, the length field of an empty texture name, and the kind: 28 bytes.
constexpr size_t kChannelBytes = 5 * 4 + 4 + 4;
// Name length, the channels and the trailing value; ten channels make 288 bytes.
constexpr size_t kMaterialEntryBytes = 4 + SceneMaterial::kChannelCount * kChannelBytes + 4;
constexpr size_t kGeometryEntryBytes = 8;
// The nine integers ReadPart starts with and the length of the material symbol, 40 bytes for a
// part without indices or vertices.
constexpr size_t kPartBytes = 9 * 4 + 4;
// The material body stores its channels in this order.
constexpr int kStoredChannelOrder[SceneMaterial::kChannelCount] = {1, 2, 0, 9, 5, 6, 4, 3, 8, 7};
// Above this many indices a part stores them in 32 bits.
constexpr int32_t kMaxShortIndexCount = 65535;

// A count or size that is negative or needs more than the bytes left.
void CheckFits(Serialiser& in, int64_t count, size_t bytesEach) {
  if (count < 0) ThrowIOError("ReadInt", 191);
  // Dividing the remaining bytes avoids a product that could overflow. With 100 bytes left and 28
  // per entry, 3 entries pass and 4 are refused. A bytesEach of 0 checks the sign alone.
  if (bytesEach != 0 && static_cast<uint64_t>(count) > in.Remaining() / bytesEach) ThrowIOError("Read", 159);
}

int32_t ReadCount(Serialiser& in, size_t bytesEach) {
  int32_t count = 0;
  in.Read(count);
  CheckFits(in, count, bytesEach);
  return count;
}

std::string ReadString(Serialiser& in) {
  int32_t length = 0;
  in.Read(length);
  // Checked before the string is allocated, so a damaged length cannot request more memory than
  // the file has bytes left.
  CheckFits(in, length, 1);
  std::string value(static_cast<size_t>(length), '\0');
  in.TransferBytes(value.data(), value.size());
  return value;
}

void ReadStringMap(Serialiser& in, std::map<std::string, std::string>& map) {
  const int32_t count = ReadCount(in, kStringPairBytes);
  for (int32_t i = 0; i < count; ++i) {
    // The key needs its own statement: an assignment evaluates its right side first, so reading
    // both in one expression would swap key and value. A repeated key keeps the last value.
    std::string key = ReadString(in);
    map[std::move(key)] = ReadString(in);
  }
}

SceneMaterial ReadMaterial(Serialiser& in) {
  SceneMaterial material;
  for (int channel : kStoredChannelOrder) {
    // The first channel in the file lands in channels[1], the second in channels[2] and the third
    // in channels[0].
    SceneMaterialChannel& stored = material.channels[channel];
    for (float& value : stored.values) in.Read(value);
    stored.texture = ReadString(in);
    in.Read(stored.kind);
  }
  in.Read(material.fileValue);
  return material;
}

std::shared_ptr<Mesh> ReadPart(Serialiser& in, std::string& symbol) {
  auto mesh = std::make_shared<Mesh>();
  // This is the order of the fields in the file, so it must not be rearranged to suit the class.
  for (int32_t* field : {&mesh->m_positionOffset, &mesh->m_alphaOffset, &mesh->m_colorOffset, &mesh->m_normalOffset,
                         &mesh->m_uvOffset, &mesh->m_uv2Offset, &mesh->m_verticesCount, &mesh->m_indexCount,
                         &mesh->m_vertexStride}) {
    in.Read(*field);
  }
  // The width follows from the index count, not the vertex count: 65535 indices take 2 bytes each,
  // 65536 take 4. A negative count selects 2 and is refused on the next line, before it is
  // converted to size_t.
  const size_t indexBytes = mesh->m_indexCount > kMaxShortIndexCount ? 4 : 2;
  CheckFits(in, mesh->m_indexCount, indexBytes);
  const size_t indexCount = static_cast<size_t>(mesh->m_indexCount);
  if (indexBytes == 4) {
    mesh->m_rawIntIndices.reset(new int32_t[indexCount]);
    in.TransferBytes(mesh->m_rawIntIndices.get(), indexCount * 4);
  } else if (indexCount > 0) {
    mesh->m_rawShortIndices.reset(new uint16_t[indexCount]);
    in.TransferBytes(mesh->m_rawShortIndices.get(), indexCount * 2);
  }
  // These two calls refuse negative numbers; the size itself is tested on the product. Both
  // factors are below 2^31, so the 64-bit product cannot overflow.
  CheckFits(in, mesh->m_vertexStride, 0);
  CheckFits(in, mesh->m_verticesCount, 0);
  const uint64_t vertexBytes = static_cast<uint64_t>(mesh->m_vertexStride) * static_cast<uint64_t>(mesh->m_verticesCount);
  if (vertexBytes > in.Remaining()) ThrowIOError("Read", 159);
  // An empty part keeps a null vertex pointer, as it does for its indices.
  if (vertexBytes > 0) {
    mesh->m_vertices.reset(new uint8_t[vertexBytes]);
    in.TransferBytes(mesh->m_vertices.get(), static_cast<size_t>(vertexBytes));
  }
  symbol = ReadString(in);
  return mesh;
}

// Reduces a reference such as "#body" to the bare id "body" used as a table key.
std::string WithoutLeadingHashes(const char* text) {
  while (*text == '#') ++text;
  return text;
}

const float kPowersOfTen[41] = {1e-20f, 1e-19f, 1e-18f, 1e-17f, 1e-16f, 1e-15f, 1e-14f, 1e-13f, 1e-12f, 1e-11f, 1e-10f,
                                1e-9f,  1e-8f,  1e-7f,  1e-6f,  1e-5f,  1e-4f,  1e-3f,  1e-2f,  1e-1f,  1e0f,   1e1f,
                                1e2f,   1e3f,   1e4f,   1e5f,   1e6f,   1e7f,   1e8f,   1e9f,   1e10f,  1e11f,  1e12f,
                                1e13f,  1e14f,  1e15f,  1e16f,  1e17f,  1e18f,  1e19f,  1e20f};

// Exponents outside -20..20 are clamped, so 25 gives 1e20; entry 20 of the table is 10 to the
// power 0.
float PowerOfTen(int exponent) {
  if (exponent < -20) exponent = -20;
  if (exponent > 20) exponent = 20;
  return kPowersOfTen[exponent + 20];
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Digits as an integer; more than nine are read past but not added, which
// keeps the accumulator in range.
int32_t ReadDigits(const char*& p, int& digits) {
  int32_t value = 0;
  digits = 0;
  for (; IsDigit(*p); ++p, ++digits) {
    if (digits < 9) value = value * 10 + (*p - '0');
  }
  return value;
}

// One number at p; p moves past what was read. A text that does not start a
// number gives 0 and is not consumed.
float ParseNumber(const char*& p) {
  while (IsBlank(*p)) ++p;
  // Reading goes through q, so p stays put when a sign turns out to have no digit after it.
  const char* q = p;
  float sign = 1.0f;
  if (*q == '+' || *q == '-') sign = *q++ == '-' ? -1.0f : 1.0f;
  // A digit must come before any decimal point. Since p does not move on this path, the remaining
  // values of a ParseNumbers list come out as 0 too.
  if (!IsDigit(*q)) return 0.0f;
  int digits = 0;
  const int32_t whole = ReadDigits(q, digits);
  // Makes up for digits read past but not added: 12345678901 gives whole = 123456789 and a scale
  // of 2.
  const int wholeScale = digits > 9 ? digits - 9 : 0;
  float value = static_cast<float>(whole) * PowerOfTen(wholeScale);
  if (*q == '.') {
    ++q;
    const int32_t fraction = ReadDigits(q, digits);
    // The digit count keeps leading zeros meaningful: "2.05" has fraction 5 with two digits, so 5
    // / 100 is added. Past nine digits the divisor stays at 1e9, matching what was accumulated.
    if (digits > 0) value += static_cast<float>(fraction) / PowerOfTen(digits < 9 ? digits : 9);
  }
  if (*q == 'e' || *q == 'E') {
    ++q;
    int exponentSign = 1;
    if (*q == '+' || *q == '-') exponentSign = *q++ == '-' ? -1 : 1;
    if (!IsDigit(*q)) {
      // Unlike a text with no number, a dangling exponent such as "3e" is consumed, so the next
      // value starts after it.
      p = q;
      return 0.0f;
    }
    const int32_t exponent = ReadDigits(q, digits);
    value *= PowerOfTen(exponentSign * (exponent > 99 ? 99 : exponent));
  }
  p = q;
  return sign * value;
}

glm::mat4 ReadTransform(const pugi::xml_node& element) {
  // A matrix element takes precedence; translate, rotate and scale are then not read.
  if (const pugi::xml_node matrixElement = element.child("matrix")) {
    float values[16];
    SceneLoader::ParseNumbers(matrixElement.child_value(), values, 16);
    glm::mat4 matrix(1.0f);
    // Stored row by row; glm is column-major.
    for (int i = 0; i < 16; ++i) matrix[i % 4][i / 4] = values[i];
    return matrix;
  }
  float translate[3] = {0.0f, 0.0f, 0.0f};
  float scale[3] = {1.0f, 1.0f, 1.0f};
  float rotate[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  if (const pugi::xml_node node = element.child("translate")) SceneLoader::ParseNumbers(node.child_value(), translate, 3);
  if (const pugi::xml_node node = element.child("scale")) SceneLoader::ParseNumbers(node.child_value(), scale, 3);
  if (const pugi::xml_node node = element.child("rotate")) SceneLoader::ParseNumbers(node.child_value(), rotate, 4);
  const glm::mat4 t = glm::translate(glm::mat4(1.0f), glm::vec3(translate[0], translate[1], translate[2]));
  const glm::mat4 s = glm::scale(glm::mat4(1.0f), glm::vec3(scale[0], scale[1], scale[2]));
  glm::mat4 r(1.0f);
  const glm::vec3 axis(rotate[0], rotate[1], rotate[2]);
  // The first three numbers are the axis and the fourth is degrees: 90 becomes about 1.5708
  // radians. glm::rotate normalises the axis, so one of zero length would produce NaNs and keeps
  // the identity instead.
  if (glm::length(axis) > 1.1920929e-7f) r = glm::rotate(glm::mat4(1.0f), rotate[3] * 0.0055555557f * 3.1415927f, axis);
  // Applied to a point from right to left: scale, then rotation, then translation.
  return t * r * s;
}

}  // namespace

void SceneLoader::ParseNumbers(const char* text, float* values, int count) {
  // A null text reads as empty and fills the values with 0, as do numbers missing at the end of a
  // short list.
  const char* p = text ? text : "";
  for (int i = 0; i < count; ++i) values[i] = ParseNumber(p);
}

namespace {

// Borrows the loader's tables by reference, so it must not outlive the loader; Load uses it as a
// local.
struct Builder {
  const std::map<std::string, std::vector<SceneLoader::GeometryPart>>& geometries;
  const std::map<std::string, SceneMaterial>& materials;
  const std::map<std::string, std::string>& bindings;
  IMaterialFactory* factory;

  void AddProxies(const pugi::xml_node& geometry, SceneNode& node) const {
    const auto found = geometries.find(WithoutLeadingHashes(geometry.attribute("url").as_string("")));
    // An unknown geometry leaves the node without proxies, but Build still sets its transform and
    // visits its children.
    if (found == geometries.end()) return;
    std::map<std::string, std::string> symbols;
    for (const pugi::xml_node binding :
         geometry.child("bind_material").child("technique_common").children("instance_material")) {
      symbols[binding.attribute("symbol").as_string("")] = WithoutLeadingHashes(binding.attribute("target").as_string(""));
    }
    for (const SceneLoader::GeometryPart& part : found->second) {
      RenderProxy proxy;
      proxy.SetMesh(part.mesh);
      const auto symbol = symbols.find(part.materialSymbol);
      // Without a binding for the symbol, or without a factory, the proxy keeps its mesh but has
      // no material, and RenderProxy::Draw skips it.
      if (symbol != symbols.end() && factory) {
        // An unknown target names the material "", an unknown name gives a default record.
        const auto binding = bindings.find(symbol->second);
        const auto stored = materials.find(binding != bindings.end() ? binding->second : std::string());
        // Works on a copy, so setting the node's flag does not alter the record other nodes look
        // up.
        SceneMaterial material = stored != materials.end() ? stored->second : SceneMaterial();
        material.nodeFlag = node.GetUploadFlag() ? 1 : 0;
        proxy.SetMaterial(factory->CreateMaterial(material, part.materialSymbol));
      }
      node.m_proxies.push_back(std::move(proxy));
    }
  }

  void Build(const pugi::xml_node& element, SceneNode& parent) const {
    const pugi::xml_attribute nameAttribute = element.attribute("name");
    // The count is taken before this node is added: an unnamed third child of "arm" becomes
    // "arm-2".
    const std::string name =
        nameAttribute ? nameAttribute.as_string("") : parent.GetName() + "-" + std::to_string(parent.GetChildCount());
    auto* node = new SceneNode(name.c_str(), parent.GetRoot());
    // Has to precede AddProxies, which copies this flag into the material records.
    node->SetUploadFlag(parent.GetUploadFlag());
    parent.AddChild(node);
    if (const pugi::xml_node geometry = element.child("instance_geometry")) AddProxies(geometry, *node);
    node->m_localMatrices[0] = ReadTransform(element);
    // The local matrix was written directly into the node, so the change is marked by hand.
    node->MarkDirty();
    for (const pugi::xml_node child : element.children("node")) Build(child, *node);
  }
};

}  // namespace

SceneNode* SceneLoader::Load(const char* path, bool uploadFlag) {
  const FileHandle file = FileSystem::OpenFile(path ? path : "", IFile::FILE_READ, Location::Resources);
  if (!file.Valid()) {
    LOG_WITH_POSITION(LOG_ERROR, "Missing file: %s", path ? path : "");
    return nullptr;
  }
  Serialiser in(file, false, true);
  ReadStringMap(in, m_strings);
  const int32_t materialCount = ReadCount(in, kMaterialEntryBytes);
  for (int32_t i = 0; i < materialCount; ++i) {
    std::string name = ReadString(in);
    // The name is already read, for the same reason as in ReadStringMap: the file stores it ahead
    // of the material.
    m_materials[std::move(name)] = ReadMaterial(in);
  }
  ReadStringMap(in, m_bindings);
  const int32_t geometryCount = ReadCount(in, kGeometryEntryBytes);
  for (int32_t i = 0; i < geometryCount; ++i) {
    std::string id = ReadString(in);
    const int32_t partCount = ReadCount(in, kPartBytes);
    std::vector<GeometryPart> parts;
    for (int32_t part = 0; part < partCount; ++part) {
      GeometryPart read;
      read.mesh = ReadPart(in, read.materialSymbol);
      parts.push_back(std::move(read));
    }
    m_geometries[std::move(id)] = std::move(parts);
  }
  const std::string text = ReadString(in);

  pugi::xml_document document;
  document.load_buffer(text.data(), text.size());

  // Returned as a raw pointer that the caller must own; LoadSceneModel puts it in a unique_ptr.
  auto* root = new SceneNode("root", uploadFlag);
  root->m_localMatrices[0] = glm::mat4(1.0f);
  root->SetUploadFlag(uploadFlag);

  const pugi::xml_node top = document.document_element();
  const std::string scene = WithoutLeadingHashes(top.child("scene").child("instance_visual_scene").attribute("url").as_string(""));
  // A document without a scene to build gives an empty tree, even when one
  // of its visual scenes lacks an id.
  if (scene.empty()) return root;
  const Builder builder{m_geometries, m_materials, m_bindings, m_factory};
  for (const pugi::xml_node visual : top.child("library_visual_scenes").children("visual_scene")) {
    // The loop does not stop at the first match, so visual scenes with the same id all add their
    // nodes under the root.
    if (scene != visual.attribute("id").as_string("")) continue;
    for (const pugi::xml_node child : visual.children("node")) builder.Build(child, *root);
  }
  return root;
}

std::unique_ptr<SceneNode> LoadSceneModel(const char* path, IMaterialFactory* factory, const char* consequence) {
  // The loader and its tables end with this function; the proxies keep their meshes alive through
  // shared pointers.
  SceneLoader loader;
  loader.SetMaterialFactory(factory);
  std::unique_ptr<SceneNode> model;
  try {
    model.reset(loader.Load(path, true));
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_ERROR, "Damaged scene model %s: %s", path, error.what());
    return nullptr;
  }
  // Load has already logged a file it could not open; this second entry adds what the absence
  // means for the caller.
  if (!model) {
    LOG_WITH_POSITION(LOG_ERROR, "No scene model %s: %s", path, consequence);
    return nullptr;
  }
  // Runs once the whole tree is built, so it starts from a root that has its descendants and their
  // transforms.
  model->UpdateProxies(true);
  return model;
}

}  // namespace QX
