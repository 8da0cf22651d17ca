/*
 * Keeps typed settings in memory and mirrors them to an XML file in the local application-data
 * folder; constants from the resources go to a second store. Loading parses the user's file, or
 * takes the defaults and writes them out when there is none, and then applies the settings for
 * archive limits, log and scrambler. Each SetVariable overload loads first if needed, changes the
 * store, rewrites the whole file and then runs the change callback. Integer overrides are held
 * apart from the store, win over it on reading and are not saved. One non-recursive mutex
 * serialises the file work.
 */
#include "configsettings/configmanager.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <cstring>
#include <ctime>
#include <pugixml.hpp>
#include <system_error>

#include "qxframework/qxassert.h"
#include "profiler/profiler.h"
#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/scrambler.h"
#include "qxframework/qxfilesystem/zipreader.h"
#include "qxframework/qxparameterreader.h"

// Defined ahead of s_resetInstalled below: objects of one source file are initialised in order of
// definition, so the store exists before the reset function that fills it is installed.
VariableConfigurations ConfigManager::m_variables;
VariableConfigurations ConfigManager::m_constants;
ConfigManager::VariableChangedCallback ConfigManager::m_variableChangedCallback;
std::mutex ConfigManager::m_callbackMutex;
// Guards m_loaded and the work on the settings files. The methods ending in "Locked" expect it
// held; calling one that takes it, such as SaveConfig, from there would deadlock.
std::mutex ConfigManager::m_fileMutex;
bool ConfigManager::m_loaded = false;
// Overrides by name, consulted by GetVariable<int> alone. SaveToText reads only the store it is
// given, so they do not reach "config.xml".
std::map<std::string, int> ConfigManager::m_transientInts;
std::mutex ConfigManager::m_transientMutex;

namespace {

using QX::FileHandle;
using QX::FileSystem;
using QX::IFile;
using QX::Location;

constexpr const char* kConfigFile = "config.xml";
constexpr const char* kConfigTempFile = "config.tmp";
constexpr const char* kTempCopyFile = "temp_config.xml";
constexpr const char* kDefaultsFile = "DefaultVarConfig.xml";
constexpr const char* kConstantsFile = "ConstantsConfig.xml";

// Missing settings are restored through the manager from the moment the
// library is loaded.
const bool s_resetInstalled = (VariableConfigurations::SetResetFunction(&ConfigManager::ResetVariable), true);

// NoFile and Damaged are kept apart because only a damaged file has bytes worth keeping;
// LoadConfigLocked merely logs the other case.
enum class ParseOutcome { NoFile, Parsed, Damaged };

// Parses a settings document. Damaged: not well-formed, or no "config" root;
// whatever part of it pugixml could read is still returned.
ParseOutcome ParseSettings(const FileHandle& file, pugi::xml_document& document,
                           std::string* bytes = nullptr) {
  if (!file.Valid()) return ParseOutcome::NoFile;
  std::string content = file.ReadAll();
  // load_buffer parses a copy of its own, which is why content may be moved out to the caller
  // afterwards while the document stays usable.
  const pugi::xml_parse_result result =
      document.load_buffer(content.data(), content.size(), pugi::parse_default, pugi::encoding_auto);
  if (bytes) *bytes = std::move(content);
  return result && document.child("config") ? ParseOutcome::Parsed : ParseOutcome::Damaged;
}

// The element's tag is the type and its attributes carry the name and value: an "int" element with
// name "zipMaxRatio" and value "100" becomes SetFromText("int", "zipMaxRatio", "100"). A missing
// attribute reads as an empty string in pugixml.
void LoadElement(VariableConfigurations& store, const pugi::xml_node& element) {
  store.SetFromText(element.name(), element.attribute("name").value(), element.attribute("value").value());
}

// Every setting of the document, in document order; a later element of the
// same name and type wins.
void LoadAll(VariableConfigurations& store, const pugi::xml_document& document) {
  // Without a "config" root, child() gives a null node whose children are an empty range, so a
  // document that was not read leaves the store as it was.
  for (const pugi::xml_node& element : document.child("config").children()) {
    if (element.type() == pugi::node_element) LoadElement(store, element);
  }
}

// The first element whose "name" is exactly name, whatever its type.
void LoadOne(VariableConfigurations& store, const pugi::xml_document& document, const char* name) {
  for (const pugi::xml_node& element : document.child("config").children()) {
    if (element.type() != pugi::node_element) continue;
    if (std::strcmp(element.attribute("name").value(), name) == 0) {
      LoadElement(store, element);
      return;
    }
  }
}

// pugixml hands over the output in chunks, so write has to append rather than assign.
struct StringWriter : pugi::xml_writer {
  std::string text;
  void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

// The inverse of LoadElement: the entry's type becomes the tag again. Changing the layout here
// without changing LoadElement would make saved settings unreadable on the next start.
std::string SaveToText(VariableConfigurations& store) {
  pugi::xml_document document;
  pugi::xml_node root = document.append_child("config");
  for (const VariableConfigurations::TextEntry& entry : store.GetTextEntries()) {
    pugi::xml_node element = root.append_child(entry.type.c_str());
    element.append_attribute("name").set_value(entry.name.c_str());
    element.append_attribute("value").set_value(entry.value.c_str());
  }
  StringWriter writer;
  document.save(writer, "\t", pugi::format_default, pugi::encoding_utf8);
  // The explicit move is needed: text is a member of a local object, and returning it plainly
  // would copy the string.
  return std::move(writer.text);
}

// The temporary file of this process: two programs saving at once each write
// their own and rename it into place, so "config.xml" is always one of them
// whole. (Threads of one process are serialised by m_fileMutex.)
std::string TempFileName() { return std::string(kConfigTempFile) + "." + std::to_string(::getpid()); }

// Removes temporary files that programs which ended without renaming them
// (a crash) left behind; those of running programs stay.
void RemoveStaleTempFiles() {
  const FileSystem::Path folder = FileSystem::GetAbsolutePath("", Location::LocalAppData);
  const std::string prefix = std::string(kConfigTempFile) + ".";
  std::error_code error;
  // With the error_code overload, a folder that cannot be opened gives an end iterator, and the
  // loop does not run.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // For "config.tmp.4321" the digits start after the 11-character prefix and give process 4321.
    // A name such as "config.tmp.12x" stops at the "x" and is left alone by the check below.
    const char* digits = name.c_str() + prefix.size();
    char* end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    if (end == digits || *end != '\0' || pid <= 0) continue;  // not one of ours
    // Signal 0 sends nothing and only tests whether the process exists. Only ESRCH proves that it
    // is gone; EPERM means it runs under another user, so its file stays.
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      std::filesystem::remove(entry.path(), ignored);
    }
  }
}

// Replaces a file of the local application-data folder by bytes: they go to
// this process's temporary file first, reach the disk, and one rename puts
// them in place, so a crash at any moment leaves either the old or the new
// complete file.
bool ReplaceLocalFile(const char* name, const std::string& bytes) {
  const std::string tempName = TempFileName();
  const FileSystem::Path tempPath = FileSystem::GetAbsolutePath(tempName, Location::LocalAppData);
  try {
    {
      FileHandle out = FileSystem::OpenFile(tempName, IFile::FILE_WRITE, Location::LocalAppData);
      if (!out.Valid()) {
        LOG_WITH_POSITION(LOG_ERROR, "Cannot write the settings file \"%s\"", tempPath.c_str());
        return false;
      }
      if (!out.Write(bytes.data(), bytes.size()) || !out.Sync()) {
        LOG_WITH_POSITION(LOG_ERROR, "Writing the settings file \"%s\" failed", tempPath.c_str());
        // Assigning an empty handle lets go of the file before it is deleted.
        out = FileHandle();
        FileSystem::Delete(tempName, Location::LocalAppData);
        return false;
      }
    }  // closes the file
    // The check has to come after the block above, whose end closes the stream. If file_size fails
    // it returns the largest uintmax_t value and sets error, so that case is caught too.
    std::error_code error;
    // A short size here means the stream's buffered tail was lost on close.
    if (std::filesystem::file_size(tempPath, error) != bytes.size() || error) {
      LOG_WITH_POSITION(LOG_ERROR, "Writing the settings file \"%s\" failed", tempPath.c_str());
      FileSystem::Delete(tempName, Location::LocalAppData);
      return false;
    }
    if (!FileSystem::Rename(tempName, name, Location::LocalAppData)) {
      LOG_WITH_POSITION(LOG_ERROR, "Cannot put \"%s\" in place of \"%s\"; the previous file stays",
                        tempName.c_str(), name);
      FileSystem::Delete(tempName, Location::LocalAppData);
      return false;
    }
    // Sync covered the file's contents; the rename is a change to the folder, which is synced here
    // so that the new name also survives a power loss.
    QX::SyncPathToDisk(tempPath.parent_path().string(), true);
    return true;
  } catch (const std::filesystem::filesystem_error& e) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot write the settings file \"%s\": %s", name, e.what());
    return false;
  }
}

// Keeps a damaged user file next to it under a dated name before anything
// may overwrite it.
void KeepDamagedCopy(const std::string& bytes) {
  // The pattern gives 19 characters for a four-digit year, which fit with the terminating null. It
  // uses no colons or spaces, and dated names sort by time.
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d_%H-%M-%S", &local);
  const std::string name = std::string("config-damaged-") + stamp + ".xml";
  const FileSystem::Path path = FileSystem::GetAbsolutePath(name, Location::LocalAppData);
  FileHandle out;
  try {
    out = FileSystem::OpenFile(name, IFile::FILE_WRITE, Location::LocalAppData);
  } catch (const std::filesystem::filesystem_error&) {
  }
  if (out.Valid() && out.Write(bytes.data(), bytes.size())) {
    LOG_WITH_POSITION(LOG_ERROR, "The settings file \"%s\" is damaged; it was kept as \"%s\"", kConfigFile,
                      path.c_str());
  } else {
    LOG_WITH_POSITION(LOG_ERROR, "The settings file \"%s\" is damaged and could not be kept as \"%s\"",
                      kConfigFile, path.c_str());
  }
}

// The store keeps names only for what it loaded; a setting first made by
// SetVariable would otherwise be saved without its name and lost on the next
// start. Loading the text form records the name; the exact value follows.
template <typename T>
void RecordName(VariableConfigurations& store, const char* name, const char* type, const T& value) {
  // The setters call this before SetBool, SetInt and the others; in the opposite order the value
  // read back from text would replace the exact one.
  store.SetFromText(type, name, QX::ParameterReader::ToString(value));
}

}  // namespace

// Only drops the change callback; settings already loaded stay, and none are loaded here.
void ConfigManager::Init() {
  std::lock_guard<std::mutex> lock(m_callbackMutex);
  m_variableChangedCallback = nullptr;
}

void ConfigManager::LoadConfig() {
  VariableConfigurations::SetResetFunction(&ConfigManager::ResetVariable);
  {
    // The lock ends before ApplyStartupSettings, because reading a missing setting there can lead
    // to ResetVariable, which takes m_fileMutex itself.
    std::lock_guard<std::mutex> lock(m_fileMutex);
    LoadConfigLocked();
  }
  ApplyStartupSettings();
}

void ConfigManager::ApplyStartupSettings() {
  // Archive limits: a value below 1 keeps the built-in one.
  QX::ZipReader::UnpackLimits limits;
  const int entries = GetVariable<int>("zipMaxEntries");
  const int mebibytes = GetVariable<int>("zipMaxExpandedMiB");
  const int ratio = GetVariable<int>("zipMaxRatio");
  if (entries > 0) limits.maxEntries = uint64_t(entries);
  // Widened to 64 bits before the shift: 4096 MiB becomes 4294967296 bytes, which a 32-bit int
  // could not hold.
  if (mebibytes > 0) limits.maxExpandedBytes = uint64_t(mebibytes) << 20;
  if (ratio > 0) limits.maxRatio = uint64_t(ratio);
  QX::ZipReader::SetUnpackLimits(limits);

  const std::string key = GetVariable<std::string>("logDumpKey");
  if (!key.empty()) SetLogDumpKey(key);
  const std::string seeds = GetVariable<std::string>("scrambleSeeds");
  if (seeds.empty()) return;  // no settings: the built-in seeds stay
  unsigned long long values[2] = {0, 0};
  const char* at = seeds.c_str();
  bool valid = true;
  // Reads two numbers one after the other, each starting where the last ended. Base 0 accepts
  // decimal, "0x" hexadecimal and octal with a leading 0, so "0x10 32" gives 16 and 32. With "5"
  // alone the second pass finds no digits and end stays at its start, which makes the setting
  // invalid.
  for (unsigned long long& value : values) {
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise reject a good number.
    errno = 0;
    value = std::strtoull(at, &end, 0);
    valid = valid && end != at && errno == 0;
    at = end;
  }
  while (*at == ' ' || *at == '\t') ++at;
  if (!valid || *at != '\0' || values[0] == values[1]) {
    LOG_WITH_POSITION(LOG_ERROR, "The setting \"scrambleSeeds\" (\"%s\") is not two different 64-bit numbers; "
                      "the built-in seeds stay.", seeds.c_str());
    return;
  }
  QX::SetScrambleSeeds({values[0], values[1]});
}

void ConfigManager::EnsureLoaded() {
  {
    // The scope releases the mutex before LoadConfig, which locks it again.
    std::lock_guard<std::mutex> lock(m_fileMutex);
    if (m_loaded) return;
  }
  LoadConfig();
}

void ConfigManager::LoadConfigLocked() {
  // Set before ApplyStartupSettings runs, so that a reset triggered there finds m_loaded true in
  // EnsureLoaded and does not start loading again. Other threads cannot see it early, as
  // EnsureLoaded reads it under the mutex held here.
  m_loaded = true;
  RemoveStaleTempFiles();
  if (FileSystem::IsFile(kConfigFile, Location::LocalAppData)) {
    pugi::xml_document document;
    std::string bytes;
    const FileHandle file = FileSystem::OpenFile(kConfigFile, IFile::FILE_READ, Location::LocalAppData);
    const ParseOutcome outcome = ParseSettings(file, document, &bytes);
    if (outcome == ParseOutcome::NoFile)
      LOG_WITH_POSITION(LOG_ERROR, "Cannot read the settings file \"%s\"", kConfigFile);
    // An empty file holds nothing to keep: its settings come back one by one
    // from the defaults as they are used.
    if (outcome == ParseOutcome::Damaged && !bytes.empty()) KeepDamagedCopy(bytes);
    // Runs for each outcome: a damaged document contributes the settings pugixml could still read,
    // and an unopened file contributes nothing.
    LoadAll(m_variables, document);
  } else {
    ResetConfigLocked();
  }
  pugi::xml_document constants;
  ParseSettings(FileSystem::OpenFile(kConstantsFile, IFile::FILE_READ, Location::Resources), constants);
  LoadAll(m_constants, constants);
}

void ConfigManager::SaveConfig() {
  // Loading first matters: saving a store that was never filled would replace the user's file with
  // an almost empty one.
  EnsureLoaded();
  std::lock_guard<std::mutex> lock(m_fileMutex);
  WriteConfigLocked();
}

void ConfigManager::WriteConfigLocked() {
  ReplaceLocalFile(kConfigFile, SaveToText(m_variables));
}

void ConfigManager::ResetConfigLocked() {
  pugi::xml_document defaults;
  ParseSettings(FileSystem::OpenFile(kDefaultsFile, IFile::FILE_READ, Location::Resources), defaults);
  // Loads over the store without clearing it, so settings that have no default keep their current
  // value and are written back with the rest.
  LoadAll(m_variables, defaults);
  WriteConfigLocked();
}

void ConfigManager::ResetConfig() {
  std::lock_guard<std::mutex> lock(m_fileMutex);
  ResetConfigLocked();
}

// Installed as the store's reset function. Takes the one setting from the defaults and rewrites
// the whole file; the change callback is not run.
void ConfigManager::ResetVariable(const char* name) {
  EnsureLoaded();
  std::lock_guard<std::mutex> lock(m_fileMutex);
  pugi::xml_document defaults;
  ParseSettings(FileSystem::OpenFile(kDefaultsFile, IFile::FILE_READ, Location::Resources), defaults);
  LoadOne(m_variables, defaults, name);
  WriteConfigLocked();
}

// Copies the file as last saved and returns the copy's absolute path, or an empty path on failure.
// Holding the mutex keeps other threads of this process from replacing the file during the copy.
std::filesystem::path ConfigManager::CreateTempConfig() {
  std::lock_guard<std::mutex> lock(m_fileMutex);
  bool copied = false;
  try {
    copied = FileSystem::Copy(kConfigFile, Location::LocalAppData, kTempCopyFile, Location::LocalAppData);
  } catch (const std::filesystem::filesystem_error&) {
  }
  if (!copied) {
    // An older copy must not pass for the current settings.
    FileSystem::Delete(kTempCopyFile, Location::LocalAppData);
    LOG_WITH_POSITION(LOG_ERROR, "Cannot copy \"%s\" to \"%s\"", kConfigFile, kTempCopyFile);
    return {};
  }
  return FileSystem::GetAbsolutePath(kTempCopyFile, Location::LocalAppData);
}

// Replaces only the file on disk. The store in memory keeps its values until LoadConfig is called,
// and a SaveConfig or SetVariable before that writes them over the restored file.
void ConfigManager::CopyTempToConfig() {
  std::lock_guard<std::mutex> lock(m_fileMutex);
  const FileHandle copy = FileSystem::OpenFile(kTempCopyFile, IFile::FILE_READ, Location::LocalAppData);
  if (!copy.Valid()) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot read \"%s\"; \"%s\" stays as it is", kTempCopyFile, kConfigFile);
    return;
  }
  std::string bytes(copy.GetSize(), '\0');
  copy.Seek(0);
  if (!copy.Read(bytes.data(), bytes.size())) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot read \"%s\"; \"%s\" stays as it is", kTempCopyFile, kConfigFile);
    return;
  }
  ReplaceLocalFile(kConfigFile, bytes);
}

void ConfigManager::SetVariableChangedCallback(const VariableChangedCallback& callback) {
  std::lock_guard<std::mutex> lock(m_callbackMutex);
  m_variableChangedCallback = callback;
}

void ConfigManager::NotifyVariableChanged() {
  VariableChangedCallback callback;
  {
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    // Copied under the lock and called outside it, so the callback may itself install another
    // callback without deadlocking. A callback that sets a variable is called again from within
    // that call.
    callback = m_variableChangedCallback;
  }
  if (callback) callback();
}

void ConfigManager::SetVariable(const char* name, bool value) {
  // Must come before the change: otherwise SaveConfig would trigger the first load, and the file's
  // old value would overwrite the new one. The other overloads keep the same order.
  EnsureLoaded();
  RecordName(m_variables, name, "bool", value);
  m_variables.SetBool(name, value);
  SaveConfig();
  NotifyVariableChanged();
}

void ConfigManager::SetVariable(const char* name, int value) {
  EnsureLoaded();
  RecordName(m_variables, name, "int", value);
  m_variables.SetInt(name, value);
  SaveConfig();
  NotifyVariableChanged();
}

void ConfigManager::SetVariable(const char* name, float value) {
  EnsureLoaded();
  RecordName(m_variables, name, "float", value);
  m_variables.SetFloat(name, value);
  SaveConfig();
  NotifyVariableChanged();
}

void ConfigManager::SetVariable(const char* name, const glm::vec2& value) {
  EnsureLoaded();
  RecordName(m_variables, name, "vec2", value);
  m_variables.SetVec2(name, value);
  SaveConfig();
  NotifyVariableChanged();
}

void ConfigManager::SetVariable(const char* name, const glm::vec3& value) {
  EnsureLoaded();
  RecordName(m_variables, name, "vec3", value);
  m_variables.SetVec3(name, value);
  SaveConfig();
  NotifyVariableChanged();
}

// Pass a std::string, not a literal: a character pointer converts to bool by a standard
// conversion, which overload resolution prefers, so the bool overload would be chosen.
void ConfigManager::SetVariable(const char* name, const std::string& value) {
  EnsureLoaded();
  RecordName(m_variables, name, "string", value);
  m_variables.SetString(name, value);
  SaveConfig();
  NotifyVariableChanged();
}

template <>
bool ConfigManager::GetVariable<bool>(const char* name) {
  return m_variables.GetBool(name);
}
template <>
int ConfigManager::GetVariable<int>(const char* name) {
  {
    std::lock_guard<std::mutex> lock(m_transientMutex);
    // The lookup builds a std::string from name, which is saved while no override exists. The lock
    // is released before the store is read, so it is not held if a missing setting is reset.
    if (!m_transientInts.empty()) {
      const auto found = m_transientInts.find(name);
      if (found != m_transientInts.end()) return found->second;
    }
  }
  return m_variables.GetInt(name);
}

// Hides the stored value without changing it: with 5 stored and 9 set here, reads give 9 until
// ClearTransientInt, then 5 again. A SetVariable in between is saved but stays hidden from reads
// as well.
void ConfigManager::SetTransientInt(const char* name, int value) {
  {
    std::lock_guard<std::mutex> lock(m_transientMutex);
    m_transientInts[name] = value;
  }
  NotifyVariableChanged();
}

// Clearing a name that has no override changes nothing, yet the callback still runs.
void ConfigManager::ClearTransientInt(const char* name) {
  {
    std::lock_guard<std::mutex> lock(m_transientMutex);
    m_transientInts.erase(name);
  }
  NotifyVariableChanged();
}
template <>
float ConfigManager::GetVariable<float>(const char* name) {
  return m_variables.GetFloat(name);
}
template <>
glm::vec2 ConfigManager::GetVariable<glm::vec2>(const char* name) {
  return m_variables.GetVec2(name);
}
template <>
glm::vec3 ConfigManager::GetVariable<glm::vec3>(const char* name) {
  return m_variables.GetVec3(name);
}
template <>
std::string ConfigManager::GetVariable<std::string>(const char* name) {
  return m_variables.GetString(name);
}

float ConfigManager::GetFloatVariable(const char* name) {
  return GetVariable<float>(name);
}
// Goes through GetVariable<int>, so transient overrides apply here too.
int ConfigManager::GetIntVariable(const char* name) {
  return GetVariable<int>(name);
}
std::string ConfigManager::GetStringVariable(const char* name) {
  return GetVariable<std::string>(name);
}
