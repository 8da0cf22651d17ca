/*
 * Creates, binds and deletes OpenGL texture names. Create generates the name before it hands out
 * the pointer, so a holder can bind at once. Each bind records its unit in m_unit, and the
 * matching unbind clears its target on that unit alone, so after binds on units 0 and 3 an unbind
 * leaves unit 0 occupied.
 */
#include "platform/glcontext.h"
#include "qxframework/qxtexture/qxtexture.h"

#include <epoxy/gl.h>


namespace QX {

std::shared_ptr<Texture> Texture::Create() {
  std::shared_ptr<Texture> texture(new Texture());
  texture->GenerateName();
  return texture;
}

void Texture::GenerateName() {
  GLuint name = 0;
  glGenTextures(1, &name);
  m_name = name;
}

Texture::~Texture() {
  if (m_name == kNoName || !Platform::HasCurrentGLContext()) return;
  // Also a name never bound (a file refused before its upload): the driver
  // holds a texture object for every generated name until it is deleted.
  const GLuint name = m_name;
  glDeleteTextures(1, &name);
  m_name = kNoName;
}

void Texture::Bind(int unit) {
  m_unit = unit;
  glActiveTexture(GL_TEXTURE0 + unit);
  // OpenGL fixes a name's target at its first bind, so m_cubeMap has to be settled before then.
  glBindTexture(m_cubeMap ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_2D, m_name);
}

void Texture::Unbind() {
  glActiveTexture(GL_TEXTURE0 + m_unit);
  glBindTexture(m_cubeMap ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_2D, 0);
}

void Texture::BindMultisample(int unit) {
  m_unit = unit;
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, m_name);
}

void Texture::UnbindMultisample() {
  glActiveTexture(GL_TEXTURE0 + m_unit);
  glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, 0);
}

std::shared_ptr<Texture3D> Texture3D::Create() {
  std::shared_ptr<Texture3D> texture(new Texture3D());
  texture->GenerateName();
  return texture;
}

void Texture3D::Bind(int unit) {
  m_unit = unit;
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_3D, GetName());
}

void Texture3D::Unbind() {
  glActiveTexture(GL_TEXTURE0 + m_unit);
  glBindTexture(GL_TEXTURE_3D, 0);
}

}  // namespace QX
