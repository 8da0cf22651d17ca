// QX::TextureManager: the process-wide cache of PVR textures by file name,
// below one texture directory ("Textures/" in the application).
//
// The cache holds weak pointers: a texture stays cached while an owner holds
// it and is read again on the first request after the last owner let it go.
// The sRGB choice is not part of the key: the first request decides it.
// Cached textures belong to the GL context current when they were read: a
// request made in another context, and the end of the session (Clear, from
// vxApplication::Free), start the cache afresh; owners keep what they hold.
// OpenGL thread only; no lock.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "qxframework/qxtexture/qxtexture.h"

namespace QX {

class TextureManager {
 public:
  static TextureManager& GetInstance();

  void SetDirectory(const std::string& directory) { m_directory = directory; }
  const std::string& GetDirectory() const { return m_directory; }

  // The cached texture of that name, loaded when missing or expired.
  std::shared_ptr<Texture> GetTexture(const std::string& name, bool sRGB);
  // Always a new texture read from the file. A missing file raises the
  // framework assertion and gives a texture without image.
  std::shared_ptr<Texture> LoadTexture(const std::string& name, bool sRGB);
  // Forgets every cached texture; the next request reads the file again.
  void Clear();

 private:
  TextureManager() = default;

  std::map<std::string, std::weak_ptr<Texture>> m_cache;
  // The context the cached textures were read in; null before the first.
  void* m_context = nullptr;
  std::string m_directory;
};

}  // namespace QX
