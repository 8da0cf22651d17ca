/*
 * Moves typed values in and out of flat float blocks: a parameter holds no value itself, only its
 * type, its location and an offset into whichever block the caller passes. The setters and
 * ReadValue write through Store, and Apply reads the same slots back and sends them to GL.
 * SlotCount ties both sides together, since it fixes how the blocks are packed and how much may be
 * read or written. Apply needs the parameter's program to be current.
 */
#include "qxframework/qxmaterials/qxparameter.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <glm/gtc/type_ptr.hpp>
#include <pugixml.hpp>

#include "qxframework/qxassert.h"
#include "qxframework/qxparameterreader.h"
#include "qxframework/qxshader/qxshader.h"

namespace QX {

namespace {

// Copies the bits instead of converting the number, so large integers such as 16777217, which a
// float cannot represent, survive. Apply reverses this with the same kind of copy.
float IntBits(int32_t value) {
  float slot;
  std::memcpy(&slot, &value, sizeof(slot));
  return slot;
}

}  // namespace

// Offset and global flag share one word; offset bits outside the mask are dropped.
Parameter::Parameter(int32_t location, uint32_t type, int32_t size, uint32_t offset, bool global)
    : m_location(location), m_type(type), m_size(size), m_packed((offset & kOffsetMask) | (global ? kGlobalFlag : 0u)) {}

uint32_t Parameter::SlotCount(uint32_t type) {
  switch (type) {
    case Shader::QX_INT:
    case Shader::QX_FLOAT:
    case Shader::QX_SAMPLER_2D:
    case Shader::QX_SAMPLER_3D:
      return 1;
    case Shader::QX_FLOAT_VEC2:
    case GL_INT_VEC2:
      return 2;
    case Shader::QX_FLOAT_VEC3:
    case GL_INT_VEC3:
      return 3;
    case Shader::QX_FLOAT_VEC4:
    case GL_INT_VEC4:
      return 4;
    case Shader::QX_FLOAT_MAT3:
      return 9;
    case Shader::QX_FLOAT_MAT4:
      return 16;
    // An unlisted type takes no slots, so the next parameter gets the same offset; Apply and
    // ReadValue both stop at a count of 0.
    default:
      return 0;
  }
}

float* Parameter::Slots(std::vector<float>& block, uint32_t count) const {
  const size_t offset = GetOffset();
  // The whole range must fit: 3 slots at offset 4 need a block of at least 7.
  if (offset + count > block.size()) return nullptr;
  return block.data() + offset;
}

const float* Parameter::Slots(const std::vector<float>& block, uint32_t count) const {
  const size_t offset = GetOffset();
  if (offset + count > block.size()) return nullptr;
  return block.data() + offset;
}

void Parameter::Store(std::vector<float>& block, const float* values, uint32_t count) const {
  float* slots = Slots(block, count);
  if (!slots) {
    LOG_WITH_POSITION(LOG_ERROR, "Parameter value at offset %u (%u slots) lies outside its block of %zu",
                      GetOffset(), count, block.size());
    return;
  }
  std::copy(values, values + count, slots);
}

// For a sampler the integer is the texture unit, which matches the texture's index in the
// instance's list. The type is tested again after the assertion so that a mismatch writes nothing
// if execution goes on.
void Parameter::SetInt(std::vector<float>& block, int32_t value) const {
  VXASSERT(GetType() == Shader::QX_INT || GetType() == Shader::QX_SAMPLER_2D || GetType() == Shader::QX_SAMPLER_3D,
           "Parameter type 0x%x set as an integer", GetType());
  if (GetType() != Shader::QX_INT && GetType() != Shader::QX_SAMPLER_2D && GetType() != Shader::QX_SAMPLER_3D) return;
  const float slot = IntBits(value);
  Store(block, &slot, 1);
}

void Parameter::SetMat4(std::vector<float>& block, const glm::mat4& value) const {
  VXASSERT(GetType() == Shader::QX_FLOAT_MAT4, "Parameter type 0x%x set as a mat4", GetType());
  if (GetType() != Shader::QX_FLOAT_MAT4) return;
  // glm keeps the 16 floats contiguous and column by column, the order GL expects, which is why
  // Apply passes GL_FALSE for transpose.
  Store(block, glm::value_ptr(value), 16);
}

void Parameter::SetMat3(std::vector<float>& block, const glm::mat3& value) const {
  VXASSERT(GetType() == Shader::QX_FLOAT_MAT3, "Parameter type 0x%x set as a mat3", GetType());
  if (GetType() != Shader::QX_FLOAT_MAT3) return;
  Store(block, glm::value_ptr(value), 9);
}

void Parameter::SetVec4(std::vector<float>& block, const glm::vec4& value) const {
  VXASSERT(GetType() == Shader::QX_FLOAT_VEC4, "Parameter type 0x%x set as a vec4", GetType());
  if (GetType() != Shader::QX_FLOAT_VEC4) return;
  Store(block, glm::value_ptr(value), 4);
}

void Parameter::SetVec3(std::vector<float>& block, const glm::vec3& value) const {
  VXASSERT(GetType() == Shader::QX_FLOAT_VEC3, "Parameter type 0x%x set as a vec3", GetType());
  if (GetType() != Shader::QX_FLOAT_VEC3) return;
  Store(block, glm::value_ptr(value), 3);
}

void Parameter::SetVec2(std::vector<float>& block, const glm::vec2& value) const {
  VXASSERT(GetType() == Shader::QX_FLOAT_VEC2, "Parameter type 0x%x set as a vec2", GetType());
  if (GetType() != Shader::QX_FLOAT_VEC2) return;
  Store(block, glm::value_ptr(value), 2);
}

void Parameter::SetFloat(std::vector<float>& block, float value) const {
  VXASSERT(GetType() == Shader::QX_FLOAT, "Parameter type 0x%x set as a float", GetType());
  if (GetType() != Shader::QX_FLOAT) return;
  Store(block, &value, 1);
}

void Parameter::Apply(const std::vector<float>& instanceValues, const std::vector<float>& globalValues) const {
  const uint32_t count = SlotCount(m_type);
  if (count == 0) return;
  // The same offset means a different place depending on the flag, so the block has to be chosen
  // before the slots are looked up. A range outside the block sends nothing, leaving the uniform
  // as it was.
  const float* value = Slots(IsGlobal() ? globalValues : instanceValues, count);
  if (!value) return;
  switch (m_type) {
    case Shader::QX_INT:
    case Shader::QX_SAMPLER_2D:
    case Shader::QX_SAMPLER_3D: {
      int32_t integer;
      // The slot holds integer bits, so it is copied back and not cast; a cast would turn the
      // stored bits of 1 into 0.
      std::memcpy(&integer, value, sizeof(integer));
      glUniform1iv(m_location, 1, &integer);
      break;
    }
    case Shader::QX_FLOAT: glUniform1fv(m_location, 1, value); break;
    case Shader::QX_FLOAT_VEC2: glUniform2fv(m_location, 1, value); break;
    case Shader::QX_FLOAT_VEC3: glUniform3fv(m_location, 1, value); break;
    case Shader::QX_FLOAT_VEC4: glUniform4fv(m_location, 1, value); break;
    case Shader::QX_FLOAT_MAT3: glUniformMatrix3fv(m_location, 1, GL_FALSE, value); break;
    case Shader::QX_FLOAT_MAT4: glUniformMatrix4fv(m_location, 1, GL_FALSE, value); break;
    default: break;  // integer vectors keep their slots but are not sent
  }
}

// The element's type attribute decides how the text is parsed, while the parameter's own type only
// limits how many slots are written. A vec4 given for a vec3 parameter stores its first 3 numbers;
// a vec2 given for a vec4 sets 2 slots and leaves the other 2 unchanged.
void Parameter::ReadValue(const pugi::xml_node& element, std::vector<float>& block) const {
  const ParameterReader reader(element.attribute("value").as_string(""));
  const std::string type = element.attribute("type").as_string("");
  // Sixteen floats hold the largest type, a mat4.
  float parsed[16] = {};
  uint32_t count = 0;
  if (type == "int" || type == "sampler2D" || type == "sampler3D" || type == "samplerCube") {
    int32_t value = 0;
    reader.Read(value);
    parsed[0] = IntBits(value);
    count = 1;
  } else if (type == "float") {
    reader.Read(parsed[0]);
    count = 1;
  } else if (type == "vec2") {
    glm::vec2 value;
    reader.Read(value);
    std::memcpy(parsed, glm::value_ptr(value), sizeof(value));
    count = 2;
  } else if (type == "vec3") {
    glm::vec3 value;
    reader.Read(value);
    std::memcpy(parsed, glm::value_ptr(value), sizeof(value));
    count = 3;
  } else if (type == "vec4") {
    glm::vec4 value;
    reader.Read(value);
    std::memcpy(parsed, glm::value_ptr(value), sizeof(value));
    count = 4;
  } else if (type == "mat3") {
    glm::mat3 value;
    reader.Read(value);
    std::memcpy(parsed, glm::value_ptr(value), sizeof(value));
    count = 9;
  } else if (type == "mat4") {
    glm::mat4 value;
    reader.Read(value);
    std::memcpy(parsed, glm::value_ptr(value), sizeof(value));
    count = 16;
  }
  // A value wider than the parameter would spill into the next one.
  count = std::min(count, SlotCount(m_type));
  // Reached with 0 for an unknown type name or a parameter type without slots; the block then
  // stays as it was.
  if (count == 0) return;
  Store(block, parsed, count);
}

}  // namespace QX
