// In-memory table of named, typed settings.
//
// Each setting lives in one of ten typed maps under the 32-bit hash of its
// name (GetKey); the maps are ordered by key, which is the order a saved file
// lists the settings of one type. Names are kept apart in m_names, only for
// writing files back.
//
// Thread safety: every Get and Set may be called from any thread; m_mutex
// makes each one atomic. The mutex is never held while the reset function
// runs, because the reset sets values through a store again.
#pragma once

#include <cstdint>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class VariableConfigurations {
 public:
  // Restores one missing setting from the defaults (the configuration manager
  // installs its ResetVariable here). Null: missing settings stay missing.
  using ResetFunction = void (*)(const char* name);

  // One setting as a saved file lists it: type keyword, name, value text.
  struct TextEntry {
    std::string type;
    std::string name;
    std::string value;
  };

  VariableConfigurations() = default;
  VariableConfigurations(const VariableConfigurations&) = delete;
  VariableConfigurations& operator=(const VariableConfigurations&) = delete;

  // XXH32 of the name's bytes with the store's fixed seed.
  static uint32_t GetKey(const char* name);

  static void SetResetFunction(ResetFunction function);
  static ResetFunction GetResetFunction();

  // A missing name is restored through the reset function once; when that does
  // not help, or the name exists only with another type, the zero value.
  bool GetBool(const char* name);
  int GetInt(const char* name);
  float GetFloat(const char* name);
  glm::vec2 GetVec2(const char* name);
  glm::vec3 GetVec3(const char* name);
  std::string GetString(const char* name);

  void SetBool(const char* name, const bool& value);
  void SetInt(const char* name, const int& value);
  void SetFloat(const char* name, const float& value);
  void SetVec2(const char* name, const glm::vec2& value);
  void SetVec3(const char* name, const glm::vec3& value);
  void SetVec4(const char* name, const glm::vec4& value);
  void SetQuat(const char* name, const glm::quat& value);
  void SetMat3(const char* name, const glm::mat3& value);
  void SetMat4(const char* name, const glm::mat4& value);
  void SetString(const char* name, const std::string& value);

  // Reads one setting from its text form as a file holds it: records the name
  // and sets the value converted by QX::ParameterReader. False (and nothing
  // changed) for an unknown type keyword.
  bool SetFromText(const char* type, const char* name, const std::string& valueText);
  // Every setting in file order (types bool .. string, then ascending key), with
  // values in their text form. A key without a recorded name gets an empty one.
  std::vector<TextEntry> GetTextEntries();

  // The recorded name of a key; empty when none was recorded.
  std::string GetName(uint32_t key) const;

 private:
  template <typename T>
  T Get(std::map<uint32_t, T> VariableConfigurations::*map, const char* name, const char* typeName);
  template <typename T>
  void Set(std::map<uint32_t, T> VariableConfigurations::*map, const char* name, const T& value);
  // True when any typed map holds the key. Caller holds m_mutex.
  bool HasKeyLocked(uint32_t key) const;

  std::map<uint32_t, bool> m_bools;
  std::map<uint32_t, int> m_ints;
  std::map<uint32_t, float> m_floats;
  std::map<uint32_t, glm::vec2> m_vec2s;
  std::map<uint32_t, glm::vec3> m_vec3s;
  std::map<uint32_t, glm::vec4> m_vec4s;
  std::map<uint32_t, glm::quat> m_quats;
  std::map<uint32_t, glm::mat3> m_mat3s;
  std::map<uint32_t, glm::mat4> m_mat4s;
  std::map<uint32_t, std::string> m_strings;
  std::map<uint32_t, std::string> m_names;  // guarded by m_mutex too
  mutable std::mutex m_mutex;               // guards all maps above
};
