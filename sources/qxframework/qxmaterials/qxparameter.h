// QX::Parameter: one uniform of a material's program and where its value sits
// in a value block (an instance's block, or the material library's global
// block when the global flag is set). Values are flat float arrays; integers
// and sampler units are stored as the bits of a 32-bit integer in their slot,
// matrices column after column.
//
// The typed setters write only into a parameter of the matching type and only
// inside the block; anything else is refused with a report and writes nothing.
//
// OpenGL thread only (Apply); the rest is plain data.
#pragma once

#include <cstdint>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace pugi {
class xml_node;
}

namespace QX {

class Parameter {
 public:
  static constexpr uint32_t kGlobalFlag = 0x80000000u;
  static constexpr uint32_t kOffsetMask = 0x7FFFFFFFu;

  Parameter() = default;
  Parameter(int32_t location, uint32_t type, int32_t size, uint32_t offset, bool global = false);

  // 32-bit slots a value of that GL type takes in a block (0 for types that
  // are never stored: cube samplers, booleans, other matrix shapes).
  static uint32_t SlotCount(uint32_t type);

  int32_t GetLocation() const { return m_location; }
  uint32_t GetType() const { return m_type; }
  int32_t GetSize() const { return m_size; }
  uint32_t GetOffset() const { return m_packed & kOffsetMask; }
  bool IsGlobal() const { return (m_packed & kGlobalFlag) != 0; }
  void SetOffset(uint32_t offset) { m_packed = (m_packed & kGlobalFlag) | (offset & kOffsetMask); }
  void SetGlobal(bool global) { m_packed = global ? (m_packed | kGlobalFlag) : (m_packed & kOffsetMask); }

  void SetInt(std::vector<float>& block, int32_t value) const;
  void SetFloat(std::vector<float>& block, float value) const;
  void SetVec2(std::vector<float>& block, const glm::vec2& value) const;
  void SetVec3(std::vector<float>& block, const glm::vec3& value) const;
  void SetVec4(std::vector<float>& block, const glm::vec4& value) const;
  void SetMat3(std::vector<float>& block, const glm::mat3& value) const;
  void SetMat4(std::vector<float>& block, const glm::mat4& value) const;

  // Sends the value (from the global block when the parameter is global) to
  // the current program. Types without a GL call, and a value that would lie
  // outside its block, send nothing.
  void Apply(const std::vector<float>& instanceValues, const std::vector<float>& globalValues) const;

  // Parses the element's "value" by its "type" text ("int", "sampler2D",
  // "sampler3D", "samplerCube", "float", "vec2".."vec4", "mat3", "mat4") and
  // stores it at the offset, never more slots than this parameter owns.
  void ReadValue(const pugi::xml_node& element, std::vector<float>& block) const;

 private:
  // Where the parameter's slots start when `count` slots fit in the block.
  float* Slots(std::vector<float>& block, uint32_t count) const;
  const float* Slots(const std::vector<float>& block, uint32_t count) const;
  void Store(std::vector<float>& block, const float* values, uint32_t count) const;

  int32_t m_location = -1;
  uint32_t m_type = 0;
  int32_t m_size = 0;
  uint32_t m_packed = 0;
};

}  // namespace QX
