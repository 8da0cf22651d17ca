#include "qxframework/qxtexture/qxtexturemanager.h"

#include "qxframework/qxassert.h"
#include "qxframework/qxshader/resourcefiles.h"
#include "qxframework/qxtexture/qxpvrreader.h"

namespace QX {

TextureManager& TextureManager::GetInstance() {
  static TextureManager instance;
  return instance;
}

std::shared_ptr<Texture> TextureManager::GetTexture(const std::string& name, bool sRGB) {
  std::weak_ptr<Texture>& entry = m_cache[name];
  if (std::shared_ptr<Texture> texture = entry.lock()) return texture;
  std::shared_ptr<Texture> texture = LoadTexture(name, sRGB);
  entry = texture;
  return texture;
}

std::shared_ptr<Texture> TextureManager::LoadTexture(const std::string& name, bool sRGB) {
  std::shared_ptr<Texture> texture = Texture::Create();
  const FileHandle file = OpenResourceFile(JoinResourcePath(m_directory, name));
  VXASSERT(file.Valid(), "Texture '%s' can not be found.", name.c_str());
  ReadPVRTexture(*texture, file, sRGB);
  return texture;
}

}  // namespace QX
