// Small GL helpers shared by the compute stages of automatic counting: a
// scratch 3-D texture owned for one pass, image binding, dispatch over
// 4 x 4 x 4 work groups and reading a texture back. GL thread only.
#pragma once

#include <epoxy/gl.h>

#include <cstddef>

#include <glm/common.hpp>
#include <glm/vec3.hpp>

namespace autocount {

constexpr int kInputUnit = 6;

// A zero-filled texture with one level, deleted with the object.
class ScratchTexture {
 public:
  ScratchTexture(GLenum internalFormat, glm::ivec3 size) : m_format(internalFormat) {
    glCreateTextures(GL_TEXTURE_3D, 1, &m_name);
    glTextureStorage3D(m_name, 1, internalFormat, size.x, size.y, size.z);
    glTextureParameteri(m_name, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTextureParameteri(m_name, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glClearTexImage(m_name, 0, internalFormat == GL_RGBA16 ? GL_RGBA : internalFormat == GL_RGBA8 ? GL_RGBA : GL_RED,
                    internalFormat == GL_RGBA16 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_BYTE, nullptr);
  }
  ~ScratchTexture() { glDeleteTextures(1, &m_name); }
  ScratchTexture(const ScratchTexture&) = delete;
  ScratchTexture& operator=(const ScratchTexture&) = delete;
  GLuint Name() const { return m_name; }
  GLenum Format() const { return m_format; }

 private:
  GLuint m_name = 0;
  GLenum m_format;
};

inline void BindImage(GLuint unit, GLuint texture, GLenum access, GLenum format) {
  glBindImageTexture(unit, texture, 0, GL_TRUE, 0, access, format);
}

inline void BindInput(GLuint texture) {
  glActiveTexture(GL_TEXTURE0 + kInputUnit);
  glBindTexture(GL_TEXTURE_3D, texture);
}

inline void UnbindInput() {
  glActiveTexture(GL_TEXTURE0 + kInputUnit);
  glBindTexture(GL_TEXTURE_3D, 0);
  glActiveTexture(GL_TEXTURE0);
}

// The next pass may sample what this one stored, so texture fetches wait too.
inline void Barrier() {
  glMemoryBarrier(GL_TEXTURE_UPDATE_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT);
}

// Work groups of 4 x 4 x 4 invocations over `size`.
inline void DispatchOver(glm::ivec3 size) {
  const glm::ivec3 groups = (glm::max(size, glm::ivec3(0)) + 3) / 4;
  if (groups.x > 0 && groups.y > 0 && groups.z > 0)
    glDispatchCompute(static_cast<GLuint>(groups.x), static_cast<GLuint>(groups.y), static_cast<GLuint>(groups.z));
  Barrier();
}

// Level 0 of a texture into `bytes` (rows packed to 4 bytes, as Raster).
inline void ReadBack(GLuint texture, GLenum format, GLenum type, void* bytes, size_t byteCount) {
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glGetTextureImage(texture, 0, format, type, static_cast<GLsizei>(byteCount), bytes);
}

}  // namespace autocount
