/*
 * Serves textures by name, reading a file only when no live texture of that name is cached.
 * GetTexture checks the context, then the cache, then calls LoadTexture, which itself leaves the
 * cache alone.
 */
#include "qxframework/qxtexture/qxtexturemanager.h"

#include "platform/glcontext.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxshader/resourcefiles.h"
#include "qxframework/qxtexture/qxpvrreader.h"

namespace QX {

TextureManager& TextureManager::GetInstance() {
  static TextureManager instance;
  return instance;
}

void TextureManager::Clear() {
  m_cache.clear();
  m_context = nullptr;
}

std::shared_ptr<Texture> TextureManager::GetTexture(const std::string& name, bool sRGB) {
  // Names of another context's textures mean nothing in this one.
  if (void* context = Platform::CurrentGLContext(); context && context != m_context) {
    m_cache.clear();
    m_context = context;
  }
  // The reference stays good across LoadTexture because std::map keeps its elements in place; an
  // absent name gets an empty entry, which fails to lock like an expired one.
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
