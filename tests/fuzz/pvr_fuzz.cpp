// PVR textures (the built-in colour maps, the interface's textures), read
// and uploaded into a texture of a headless GL context.
#include <memory>

#include "fuzzing.h"
#include "gl.h"
#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxtexture/qxpvrreader.h"
#include "qxframework/qxtexture/qxtexture.h"

VX_FUZZ_TARGET_STARTED(pvr, &vxfuzz::RequireGL) {
  for (const bool sRGB : {false, true}) {
    std::shared_ptr<QX::Texture> texture = QX::Texture::Create();
    QX::FileHandle file(new QX::MemoryFile(reinterpret_cast<const char*>(data), size), "texture.pvr");
    QX::ReadPVRTexture(*texture, file, sRGB);
  }
  vxfuzz::CheckGLErrors();
  return 0;
}
