/*
 * Turns a model material into a material instance in two stages: LoadMaterials fills a map of
 * named materials from an XML list, and CreateMaterial later picks one name by fixed rules, makes
 * an instance of it and attaches the model's textures. LoadMaterials has to run first with an
 * OpenGL context current, since otherwise the map stays empty and CreateMaterial returns null.
 * Texture names from the model pass through TextureFileName, which refuses paths that could point
 * outside the texture folder.
 */
#include "materialmanager/materialfactory.h"

#include <vector>

#include <pugixml.hpp>

#include "platform/glcontext.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxmaterials/qxmateriallibrary.h"
#include "qxframework/qxtexture/qxtexturemanager.h"

namespace {

const char* const kMaterialList = "Materials.xml";
constexpr int kTextureKind = 2;

struct Choice {
  const char* material;
  const char* instance;
  std::vector<int> textureChannels;  // bound on units 0, 1, ... in this order
};

// The order of the tests matters. The glass test wins even over textured materials, and once the
// channel 2 test has passed, the later lines can rely on channel 2 having a texture. A material
// with textures on channels 2, 1 and 0 becomes UnlitTexture, and its channel 0 is not used.
Choice Choose(const QX::SceneMaterial& description) {
  const QX::SceneMaterialChannel* channels = description.channels;
  if (channels[8].kind == 1 && channels[8].values[4] > 0.8f)
    return {"GlassDisplay", "MaterialFactoryGlassDisplay", {}};
  if (channels[2].kind != kTextureKind) return {"LitColor", "MaterialFactoryLitColor", {}};
  if (channels[1].kind == kTextureKind) return {"UnlitTexture", "MaterialFactoryUnlitTexture", {1}};
  if (channels[0].kind == kTextureKind)
    return {"LitTextureLightmap", "MaterialFactoryLitTextureLightmap", {2, 0}};
  return {"LitTexture", "MaterialFactoryLitTexture", {2}};
}

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

void MaterialFactory::LoadMaterials() {
  LogMessage(LOG_INFO, "Reading material list: %s", kMaterialList);
  const QX::FileHandle file = QX::FileSystem::OpenFile(kMaterialList, QX::IFile::FILE_READ, QX::Location::Resources);
  if (!file.Valid()) {
    LogMessage(LOG_ERROR, "Missing file: %s", kMaterialList);
    PrintFunc("File:%s\nline:%d\n", "sources/materialmanager/materialfactory", 24);
    return;
  }
  // The materials are programs: without a context none can be built.
  if (!Platform::HasCurrentGLContext()) {
    LOG_WITH_POSITION(LOG_WARNING, "No OpenGL context is current: the material list is not built.");
    return;
  }
  const std::string text = file.ReadAll();
  pugi::xml_document document;
  // A list that does not parse gives no materials, not the part read before the fault.
  if (!document.load_buffer(text.data(), text.size())) return;
  QX::MaterialLibrary& library = QX::MaterialLibrary::GetInstance();
  // In pugixml a missing "materials" root gives an empty node, so the loop then simply runs zero
  // times.
  for (const pugi::xml_node element : document.child("materials").children("material")) {
    m_materials[element.attribute("name").as_string("")] = library.LoadMaterial(element);
  }
}

std::shared_ptr<QX::MaterialInstance> MaterialFactory::CreateMaterial(const QX::SceneMaterial& description,
                                                                      std::string /*symbol*/) {
  const Choice choice = Choose(description);
  const auto found = m_materials.find(choice.material);
  // The entry itself is tested too, because the map stores whatever the library returned, without
  // a check at load time.
  if (found == m_materials.end() || !found->second) {
    LOG_WITH_POSITION(LOG_ERROR, "The material list has no material %s: the model part goes without material.",
                      choice.material);
    return nullptr;
  }
  std::shared_ptr<QX::MaterialInstance> instance = found->second->NewInstance(choice.instance);
  if (!instance) return nullptr;
  for (int channel : choice.textureChannels) {
    const std::string file = TextureFileName(description.channels[channel].texture);
    // A refused name keeps its unit empty so the next texture stays on its unit.
    instance->GetTextures().push_back(file.empty() ? nullptr : QX::TextureManager::GetInstance().GetTexture(file, true));
  }
  return instance;
}

std::string MaterialFactory::TextureFileName(const std::string& name) {
  // Model files written on Windows may separate folders with backslashes.
  std::string path = name;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  const bool absolute = !path.empty() && path[0] == '/';
  const bool drive = path.size() >= 2 && IsLetter(path[0]) && path[1] == ':';
  std::string normalised;
  bool leaves = false;
  size_t start = 0;
  // Running up to and including path.size() handles the last segment, which no slash ends; start
  // then becomes size + 1 and the loop stops.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    // Only a whole ".." segment counts: "a..b.png" passes, while "a/../b.png" is refused even
    // though it would end inside the folder.
    if (segment == "..") leaves = true;
    if (!segment.empty() && segment != ".") {
      if (!normalised.empty()) normalised += '/';
      normalised += segment;
    }
    start = end + 1;
  }
  if (absolute || drive || leaves) {
    LOG_WITH_POSITION(LOG_WARNING, "Texture name refused, it leaves the texture folder: %s", name.c_str());
    return std::string();
  }
  if (normalised.size() < 3) return normalised + "pvr";
  // The dot is kept, as only three characters go: "maps\.\wall.png" is normalised to
  // "maps/wall.png" and gives "maps/wall.pvr".
  return normalised.substr(0, normalised.size() - 3) + "pvr";
}
