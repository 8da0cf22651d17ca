// The application's settings for the whole process.
//
// m_variables holds the user's settings: loaded from "config.xml" in the
// program's local application-data folder, with their defaults in the shipped
// "DefaultVarConfig.xml"; m_constants holds "ConstantsConfig.xml". Every
// subsystem reads settings with GetVariable and changes them with SetVariable,
// which saves "config.xml" at once and then calls the variable-changed callback.
//
// File format of all three files: root element "config"; each child is one
// setting, named by its type keyword (bool, int, float, vec2, vec3, vec4, quat,
// mat3, mat4, string), with the attributes "name" and "value" (the text form
// of QX::ParameterReader). Saved files list the types in that order and each
// type by ascending key of the name.
//
// Every write of "config.xml" (save, resets, copying the temporary copy back)
// goes through "config.tmp" and one rename under m_fileMutex, so the file is
// always either the old or the new complete document. A "config.xml" that does
// not parse is copied aside and reported before anything overwrites it.
//
// A change made before the settings were loaded (a host or a script that
// never called LoadConfig) loads them first, so the save keeps the user's
// other settings.
//
// Threads: GetVariable and SetVariable from any thread; the callback runs on
// the thread that changed the setting, after the save, with no lock held.
// Lock order: m_fileMutex, then the store's own mutex.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "configsettings/variableconfigurations.h"

class ConfigManager {
 public:
  using VariableChangedCallback = std::function<void()>;

  // Empties the variable-changed callback.
  static void Init();

  // Loads "config.xml" (or, without one, the defaults, which are then saved)
  // and the constants.
  static void LoadConfig();
  // Writes the variables to "config.tmp" and puts it in place of "config.xml".
  static void SaveConfig();
  // Loads every default over the variables and saves them.
  static void ResetConfig();
  // Loads the default of one setting into the variables and saves them.
  static void ResetVariable(const char* name);

  // Copies "config.xml" to "temp_config.xml" and returns the copy's absolute
  // path; an empty path when the copy could not be made.
  static std::filesystem::path CreateTempConfig();
  // Copies "temp_config.xml" back over "config.xml"; the variables in memory
  // stay as they are. Nothing changes when the copy is missing.
  static void CopyTempToConfig();

  static void SetVariableChangedCallback(const VariableChangedCallback& callback);

  // Sets the value, saves "config.xml", then calls the callback.
  static void SetVariable(const char* name, bool value);
  static void SetVariable(const char* name, int value);
  static void SetVariable(const char* name, float value);
  static void SetVariable(const char* name, const glm::vec2& value);
  static void SetVariable(const char* name, const glm::vec3& value);
  static void SetVariable(const char* name, const std::string& value);
  // Keeps a text literal from being taken as a bool.
  static void SetVariable(const char* name, const char* value) { SetVariable(name, std::string(value)); }

  // One of bool, int, float, glm::vec2, glm::vec3, std::string. A missing
  // setting is restored from the defaults; one stored with another type reads
  // as zero and stays as it is.
  template <typename T>
  static T GetVariable(const char* name);

  // An int that GetVariable answers in place of the stored one until it is
  // lifted: a temporary limit that a crash must not leave in "config.xml".
  // Both call the variable-changed callback; neither saves.
  static void SetTransientInt(const char* name, int value);
  static void ClearTransientInt(const char* name);

  // The same for the host.
  static void SetFloatVariable(const char* name, float value) { SetVariable(name, value); }
  static void SetIntVariable(const char* name, int value) { SetVariable(name, value); }
  static void SetStringVariable(const char* name, const std::string& value) { SetVariable(name, value); }
  static float GetFloatVariable(const char* name);
  static int GetIntVariable(const char* name);
  static std::string GetStringVariable(const char* name);

 private:
  // The bodies of the public operations; the caller holds m_fileMutex.
  static void LoadConfigLocked();
  static void EnsureLoaded();
  // Settings of the layers below that read none themselves: the archive
  // unpack limits ("zipMaxEntries", "zipMaxExpandedMiB", "zipMaxRatio"), the
  // log-dump key ("logDumpKey") and the scrambling seeds ("scrambleSeeds",
  // two numbers); their defaults are the built-in values.
  static void ApplyStartupSettings();
  static void ResetConfigLocked();
  static void WriteConfigLocked();
  static void NotifyVariableChanged();

  static VariableConfigurations m_variables;
  static VariableConfigurations m_constants;
  static VariableChangedCallback m_variableChangedCallback;  // guarded by m_callbackMutex
  static std::mutex m_callbackMutex;
  static std::mutex m_fileMutex;  // serialises every reader and writer of the files
  static bool m_loaded;           // guarded by m_fileMutex
  static std::map<std::string, int> m_transientInts;  // guarded by m_transientMutex
  static std::mutex m_transientMutex;
};

template <>
bool ConfigManager::GetVariable<bool>(const char* name);
template <>
int ConfigManager::GetVariable<int>(const char* name);
template <>
float ConfigManager::GetVariable<float>(const char* name);
template <>
glm::vec2 ConfigManager::GetVariable<glm::vec2>(const char* name);
template <>
glm::vec3 ConfigManager::GetVariable<glm::vec3>(const char* name);
template <>
std::string ConfigManager::GetVariable<std::string>(const char* name);
