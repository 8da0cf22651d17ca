/*
 * Turns the bytes of an encoded picture into an OpenGL texture in steps: read the header, check
 * the claimed size, decode, upload. A failure before the upload logs a warning and returns null,
 * so the caller has to be ready for a missing texture. The decoded pixels live only until the
 * upload is done.
 */
#include "menustates/thumbnailtexture.h"

#include <epoxy/gl.h>
#include <stb_image.h>

#include <climits>

#include "qxframework/qxassert.h"
#include "qxframework/qxtexture/qxtexture.h"

std::shared_ptr<QX::Texture> MakeThumbnailTexture(const std::string& bytes, const std::string& owner) {
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  // The decoder takes an int length, so anything larger becomes 0 and is refused below.
  const int size = bytes.size() > size_t(INT_MAX) ? 0 : static_cast<int>(bytes.size());
  int width = 0, height = 0, channels = 0;
  // stbi_info first: the claimed size is checked before any pixel memory is taken.
  if (size <= 0 || !stbi_info_from_memory(data, size, &width, &height, &channels)) {
    LOG_WITH_POSITION(LOG_WARNING, "The thumbnail of %s is not a picture; the default one is shown.", owner.c_str());
    return nullptr;
  }
  if (width <= 0 || height <= 0 || width > kMaxThumbnailSide || height > kMaxThumbnailSide) {
    LOG_WITH_POSITION(LOG_WARNING, "The thumbnail of %s claims %d x %d pixels; the default one is shown.",
                      owner.c_str(), width, height);
    return nullptr;
  }
  // The final 4 asks for RGBA whatever the file holds, which is why the upload can always use
  // GL_RGBA; channels still reports the file's own count.
  stbi_uc* pixels = stbi_load_from_memory(data, size, &width, &height, &channels, 4);
  if (!pixels) {
    LOG_WITH_POSITION(LOG_WARNING, "The thumbnail of %s does not decode (%s); the default one is shown.",
                      owner.c_str(), stbi_failure_reason());
    return nullptr;
  }
  std::shared_ptr<QX::Texture> texture = QX::Texture::Create();
  texture->Bind(0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  // Back to 4, OpenGL's initial value, because this setting also applies to later uploads in the
  // context.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // The default minifying filter needs mipmaps; with only level 0 uploaded the texture would be
  // incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  stbi_image_free(pixels);
  texture->Unbind();
  return texture;
}
