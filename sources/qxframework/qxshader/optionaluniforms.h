// Uniform uploads to the current program that skip a uniform the program does
// not have (location -1): one program variant may lack what another uses.
#pragma once

#include <epoxy/gl.h>

#include <cstdint>

#include <glm/gtc/type_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "qxframework/qxshader/qxshader.h"

namespace QX::OptionalUniform {

// Looks the name up in the table the shader filled after linking, without asking GL. The setters
// below write to whatever program is current, so the program passed here must be in use before
// they are called; otherwise its location is applied to another program.
inline GLint Location(const Shader& program, const char* name) { return program.GetUniform(name).location; }

// Also the call for sampler uniforms, which take the texture unit as an int.
inline void SetInt(const Shader& program, const char* name, int value) {
  if (const GLint location = Location(program, name); location != -1) glUniform1i(location, value);
}
// GL does not convert between int and uint uniforms, so an unsigned one needs this call rather
// than SetInt.
inline void SetUint(const Shader& program, const char* name, uint32_t value) {
  if (const GLint location = Location(program, name); location != -1) glUniform1ui(location, value);
}
inline void SetFloat(const Shader& program, const char* name, float value) {
  if (const GLint location = Location(program, name); location != -1) glUniform1f(location, value);
}
inline void SetVec2(const Shader& program, const char* name, const glm::vec2& value) {
  if (const GLint location = Location(program, name); location != -1) glUniform2fv(location, 1, glm::value_ptr(value));
}
inline void SetVec3(const Shader& program, const char* name, const glm::vec3& value) {
  if (const GLint location = Location(program, name); location != -1) glUniform3fv(location, 1, glm::value_ptr(value));
}
inline void SetVec4(const Shader& program, const char* name, const glm::vec4& value) {
  if (const GLint location = Location(program, name); location != -1) glUniform4fv(location, 1, glm::value_ptr(value));
}
inline void SetMat4(const Shader& program, const char* name, const glm::mat4& value) {
  // GLM stores matrices column by column, as GL expects, hence no transposition.
  if (const GLint location = Location(program, name); location != -1)
    glUniformMatrix4fv(location, 1, GL_FALSE, glm::value_ptr(value));
}

}  // namespace QX::OptionalUniform
