// ShaderSettingLibrary: named looks of a volume in display order. A look is
// the render settings a project keeps under its current experiment E:
// E::activeRenderer, E::palette, every E::renders:: value and the
// E::colorSwitch:: list. The list lives in
// "shaderSettings/ShaderSettingRecords.bin" of the program-data folder:
// int32 count, then per record uint32 version, texts name and active
// renderer, int32 palette, int32 count of (key, text) pairs, and from
// version 2 on an int32 count of colour-switch int32s.
//
// Every change writes the record file through a synced temporary file and
// changes the list in memory only after that write succeeded. A record file
// that cannot be read (a version other than 1 or 2 included) is reported
// and leaves the list as it was; it is set aside as "<name>.damaged" before
// the next save replaces it. Loading a look checks the whole record first
// and writes all of its keys in one database write, or none.
//
// Threads: any; every public member holds the library's mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ProjectIO {
class Project;
}

// The layout version of new records.
constexpr uint32_t k_shaderSettingLibraryVersion = 2;

struct ShaderSettingRecord {
  uint32_t version = k_shaderSettingLibraryVersion;
  std::string name;
  std::string activeRenderer;
  int32_t palette = 0;
  // Full keys, experiment included, with their texts.
  std::vector<std::pair<std::string, std::string>> renders;
  std::vector<int32_t> colorSwitch;  // stored from version 2 on
};

class ShaderSettingLibrary {
 public:
  static constexpr const char* kFolder = "shaderSettings";
  static constexpr const char* kRecordFile = "ShaderSettingRecords.bin";

  // An empty list; touches no file.
  ShaderSettingLibrary() = default;
  ShaderSettingLibrary(const ShaderSettingLibrary&) = delete;
  ShaderSettingLibrary& operator=(const ShaderSettingLibrary&) = delete;

  static std::filesystem::path Folder();
  static std::filesystem::path RecordFile();

  // Makes the folder when missing, else reads the record file when there is
  // one. False, logged, when it could not be read: the list stays as it was.
  bool ReloadLibrary();
  // Takes the project's look as the last setting, also when the name is
  // listed already. False (logged, nothing written) when the project has no
  // metadata, a value of the look is damaged, or the write failed.
  bool AddShaderSetting(const std::string& name, ProjectIO::Project& project);
  // Writes the first setting of the name into the project's current
  // experiment; keys the setting does not hold stay. False, with nothing
  // written, for an unknown name, a stored key that does not hold "renders",
  // or a failed database write.
  bool LoadShaderSetting(const std::string& name, ProjectIO::Project& project);
  bool RemoveShaderSetting(const std::string& name);
  bool HasShaderSetting(const std::string& name) const;
  std::vector<std::string> GetShaderSettingNames() const;
  // Swap the first setting of the name with the next or previous one; false,
  // with nothing written, at either end or for an unknown name.
  bool IncreasePosition(const std::string& name);
  bool DecreasePosition(const std::string& name);

 private:
  int Find(const std::string& name) const;
  bool Commit(std::vector<ShaderSettingRecord> records);
  bool Move(const std::string& name, int step);

  std::vector<ShaderSettingRecord> m_records;  // guarded by m_mutex
  bool m_unreadableFile = false;
  mutable std::mutex m_mutex;
};
