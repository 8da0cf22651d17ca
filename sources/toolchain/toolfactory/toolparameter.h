// ToolParameter: one typed "parameter" element (attributes "name", "value",
// "type") of a component in "Toolchain.xml", read by ToolFactory. The type
// words are "int", "float", "string", "vec2", "vec3", "vec4", "quat", "mat3"
// and "mat4", matched exactly; the value text is read by QX::ParameterReader
// (numbers as atof and atoi read them, so words read as 0; missing numbers
// read as 0 and extra ones are ignored).
//
// Ownership: shared pointers in the map ToolFactory::ReadParameters returns;
// one shared empty parameter stands for every missing name.
// Threads: any; a parameter never changes once read.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

template <class T>
class ToolParameterValue;

class ToolParameter {
 public:
  ToolParameter() = default;
  ToolParameter(std::string name, std::string type) : m_name(std::move(name)), m_type(std::move(type)) {}
  virtual ~ToolParameter();
  ToolParameter(const ToolParameter&) = delete;
  ToolParameter& operator=(const ToolParameter&) = delete;

  const std::string& GetName() const { return m_name; }
  // The "type" word.
  const std::string& GetType() const { return m_type; }
  // True only for the shared empty parameter.
  virtual bool IsEmpty() const { return false; }

  // The value when the parameter is of T's type word, else null.
  template <class T>
  const T* GetValue() const;
  // The value, or fallback when the parameter is of another type.
  template <class T>
  T GetValueOr(const T& fallback) const {
    const T* value = GetValue<T>();
    return value ? *value : fallback;
  }

  // The type word of each value type.
  template <class T>
  static const char* TypeWord();

 private:
  std::string m_name;
  std::string m_type;
};

template <class T>
class ToolParameterValue : public ToolParameter {
 public:
  ToolParameterValue(std::string name, T value)
      : ToolParameter(std::move(name), TypeWord<T>()), m_value(std::move(value)) {}
  const T& GetValue() const { return m_value; }

 private:
  T m_value;
};

template <> inline const char* ToolParameter::TypeWord<int32_t>() { return "int"; }
template <> inline const char* ToolParameter::TypeWord<float>() { return "float"; }
template <> inline const char* ToolParameter::TypeWord<std::string>() { return "string"; }
template <> inline const char* ToolParameter::TypeWord<glm::vec2>() { return "vec2"; }
template <> inline const char* ToolParameter::TypeWord<glm::vec3>() { return "vec3"; }
template <> inline const char* ToolParameter::TypeWord<glm::vec4>() { return "vec4"; }
template <> inline const char* ToolParameter::TypeWord<glm::quat>() { return "quat"; }
template <> inline const char* ToolParameter::TypeWord<glm::mat3>() { return "mat3"; }
template <> inline const char* ToolParameter::TypeWord<glm::mat4>() { return "mat4"; }

template <class T>
const T* ToolParameter::GetValue() const {
  if (IsEmpty() || m_type != TypeWord<T>()) return nullptr;
  return &static_cast<const ToolParameterValue<T>*>(this)->GetValue();
}
