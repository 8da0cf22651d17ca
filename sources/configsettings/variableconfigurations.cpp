/*
 * Keeps typed settings in one map per type, keyed by a hash of the setting's name, and converts
 * them to and from text. The public getters and setters only choose a map; the Get and Set
 * templates hash the name and take the mutex. A getter that finds nothing calls the process-wide
 * reset function with the mutex released, then looks once more. SetFromText is the one place that
 * records a setting's name, which GetTextEntries needs to list that setting again.
 */
#include "configsettings/variableconfigurations.h"

#include <xxhash.h>

#include <atomic>
#include <cstring>

#include "qxframework/qxassert.h"
#include "qxframework/qxparameterreader.h"

namespace {

// Part of every key. Changing it reorders the settings within each type in a saved file, but files
// hold names and not keys, so old ones still load.
constexpr XXH32_hash_t kKeySeed = 0x01234567;

// Shared by every store in the process, and atomic because getters on other threads may read it
// while it is being installed.
std::atomic<VariableConfigurations::ResetFunction> s_resetFunction{nullptr};

// Value-initialised first, so a bool or number is defined even if Read stores nothing.
template <typename T>
T ReadText(const std::string& text) {
  T value{};
  QX::ParameterReader(text).Read(value);
  return value;
}

}  // namespace

// Hashes the bytes up to the terminator, so upper and lower case give different keys. The name
// must not be null.
uint32_t VariableConfigurations::GetKey(const char* name) {
  return static_cast<uint32_t>(XXH32(name, std::strlen(name), kKeySeed));
}

void VariableConfigurations::SetResetFunction(ResetFunction function) {
  s_resetFunction.store(function);
}

VariableConfigurations::ResetFunction VariableConfigurations::GetResetFunction() {
  return s_resetFunction.load();
}

// A new typed map must be added here too; otherwise Get would take a setting held in it for a
// missing one and reset it.
bool VariableConfigurations::HasKeyLocked(uint32_t key) const {
  return m_bools.count(key) || m_ints.count(key) || m_floats.count(key) || m_vec2s.count(key) ||
         m_vec3s.count(key) || m_vec4s.count(key) || m_quats.count(key) || m_mat3s.count(key) ||
         m_mat4s.count(key) || m_strings.count(key);
}

// The member pointer lets one body serve every type. A name held only as an int and asked for as a
// float yields 0 and a warning, with no reset.
template <typename T>
T VariableConfigurations::Get(std::map<uint32_t, T> VariableConfigurations::*map, const char* name,
                              const char* typeName) {
  const uint32_t key = GetKey(name);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = (this->*map).find(key);
    // Copied while the lock is held, so a later Set cannot change what the caller received.
    if (found != (this->*map).end()) return found->second;
    // A setting stored with another type is not missing: restoring its default
    // would overwrite the user's value, so the caller only gets the zero value.
    if (HasKeyLocked(key)) {
      LOG_WITH_POSITION(LOG_WARNING, "Variable \"%s\" exists but is not of type %s. Using the zero value",
                        name, typeName);
      return T{};
    }
  }
  LOG_WITH_POSITION(LOG_WARNING, "Trying to get a variable \"%s\" that does not exist!!! Trying to reset it",
                    name);
  // Loaded into a local once, so the null test and the call use the same pointer.
  if (ResetFunction reset = GetResetFunction()) reset(name);
  {
    // Searches again instead of calling Get, so a name without a default ends below and cannot
    // loop.
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = (this->*map).find(key);
    if (found != (this->*map).end()) return found->second;
  }
  LOG_WITH_POSITION(LOG_WARNING, "Reset of settings didn't help. Stopping");
  return T{};
}

// Creates or overwrites the entry in this one map; the other maps and m_names stay as they are.
template <typename T>
void VariableConfigurations::Set(std::map<uint32_t, T> VariableConfigurations::*map, const char* name,
                                 const T& value) {
  const uint32_t key = GetKey(name);
  std::lock_guard<std::mutex> lock(m_mutex);
  (this->*map)[key] = value;
}

bool VariableConfigurations::GetBool(const char* name) {
  return Get(&VariableConfigurations::m_bools, name, "bool");
}
int VariableConfigurations::GetInt(const char* name) {
  return Get(&VariableConfigurations::m_ints, name, "int");
}
float VariableConfigurations::GetFloat(const char* name) {
  return Get(&VariableConfigurations::m_floats, name, "float");
}
glm::vec2 VariableConfigurations::GetVec2(const char* name) {
  return Get(&VariableConfigurations::m_vec2s, name, "vec2");
}
glm::vec3 VariableConfigurations::GetVec3(const char* name) {
  return Get(&VariableConfigurations::m_vec3s, name, "vec3");
}
std::string VariableConfigurations::GetString(const char* name) {
  return Get(&VariableConfigurations::m_strings, name, "string");
}

void VariableConfigurations::SetBool(const char* name, const bool& value) {
  Set(&VariableConfigurations::m_bools, name, value);
}
void VariableConfigurations::SetInt(const char* name, const int& value) {
  Set(&VariableConfigurations::m_ints, name, value);
}
void VariableConfigurations::SetFloat(const char* name, const float& value) {
  Set(&VariableConfigurations::m_floats, name, value);
}
void VariableConfigurations::SetVec2(const char* name, const glm::vec2& value) {
  Set(&VariableConfigurations::m_vec2s, name, value);
}
void VariableConfigurations::SetVec3(const char* name, const glm::vec3& value) {
  Set(&VariableConfigurations::m_vec3s, name, value);
}
void VariableConfigurations::SetVec4(const char* name, const glm::vec4& value) {
  Set(&VariableConfigurations::m_vec4s, name, value);
}
void VariableConfigurations::SetQuat(const char* name, const glm::quat& value) {
  Set(&VariableConfigurations::m_quats, name, value);
}
void VariableConfigurations::SetMat3(const char* name, const glm::mat3& value) {
  Set(&VariableConfigurations::m_mat3s, name, value);
}
void VariableConfigurations::SetMat4(const char* name, const glm::mat4& value) {
  Set(&VariableConfigurations::m_mat4s, name, value);
}
void VariableConfigurations::SetString(const char* name, const std::string& value) {
  Set(&VariableConfigurations::m_strings, name, value);
}

// Keywords must match exactly. The type "int" with the text "3" stores 3 in m_ints and then
// records the name; a string is stored as it stands, without the parser.
bool VariableConfigurations::SetFromText(const char* type, const char* name, const std::string& valueText) {
  const std::string keyword = type;
  if (keyword == "bool")
    SetBool(name, ReadText<bool>(valueText));
  else if (keyword == "int")
    SetInt(name, ReadText<int>(valueText));
  else if (keyword == "float")
    SetFloat(name, ReadText<float>(valueText));
  else if (keyword == "vec2")
    SetVec2(name, ReadText<glm::vec2>(valueText));
  else if (keyword == "vec3")
    SetVec3(name, ReadText<glm::vec3>(valueText));
  else if (keyword == "vec4")
    SetVec4(name, ReadText<glm::vec4>(valueText));
  else if (keyword == "quat")
    SetQuat(name, ReadText<glm::quat>(valueText));
  else if (keyword == "mat3")
    SetMat3(name, ReadText<glm::mat3>(valueText));
  else if (keyword == "mat4")
    SetMat4(name, ReadText<glm::mat4>(valueText));
  else if (keyword == "string")
    SetString(name, valueText);
  else
    return false;
  // Taken only now because the typed setters above lock the same mutex, which is not recursive.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_names[GetKey(name)] = name;
  return true;
}

// Not const, because m_names[key] inserts an empty name for a key that has none.
std::vector<VariableConfigurations::TextEntry> VariableConfigurations::GetTextEntries() {
  std::vector<TextEntry> entries;
  std::lock_guard<std::mutex> lock(m_mutex);
  auto append = [&](const char* type, const auto& map) {
    for (const auto& [key, value] : map)
      entries.push_back({type, m_names[key], QX::ParameterReader::ToString(value)});
  };
  // The order of these calls is the order of types in the saved file.
  append("bool", m_bools);
  append("int", m_ints);
  append("float", m_floats);
  append("vec2", m_vec2s);
  append("vec3", m_vec3s);
  append("vec4", m_vec4s);
  append("quat", m_quats);
  append("mat3", m_mat3s);
  append("mat4", m_mat4s);
  append("string", m_strings);
  return entries;
}

// Uses find, so asking for an unknown key adds nothing to m_names.
std::string VariableConfigurations::GetName(uint32_t key) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto found = m_names.find(key);
  return found == m_names.end() ? std::string() : found->second;
}
