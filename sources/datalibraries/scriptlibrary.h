// ScriptLibrary: what the Python-script and the teleprompter-script libraries
// share. A folder in the program-data location holds the script files and
// one record file with the user's list in display order (int32 count, then
// per record its texts: name, path and, for teleprompter scripts, a
// reserved text kept as read).
//
// The first reload on a machine makes the empty folder; a reload that finds
// the folder but no record file lists the script files there by name and
// writes the record file, which is the list from then on.
//
// Every change writes the record file through a synced temporary file and
// changes the list in memory only after that write succeeded. A record
// file that cannot be read is reported and leaves the list as it was; it is
// set aside as "<name>.damaged" before the next save replaces it. Names that
// form file names ("<folder>/<name><extension>") must be one plain file name;
// other names are refused, or, read from the record file, never reach the
// disk.
//
// Threads: any; every public member holds the library's mutex.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

struct ScriptRecord {
  std::string path;
  std::string name;
  std::string reserved;  // empty in new records
};

class ScriptLibrary {
 public:
  ScriptLibrary(const ScriptLibrary&) = delete;
  ScriptLibrary& operator=(const ScriptLibrary&) = delete;

  // Reads the record file (or builds it from the folder, see above). False,
  // logged, when the record file could not be read: the list stays as it was.
  bool ReloadLibrary();
  bool HasScript(const std::string& name) const;
  // The names in list order; stored UTF-8 (bad bytes become U+FFFD).
  std::vector<std::wstring> GetScriptNames() const;
  // Swap the first script of the name with the next or previous one. False,
  // with nothing written, at either end, for an unknown name or when the
  // record file could not be written.
  bool IncreasePosition(const std::string& name);
  bool DecreasePosition(const std::string& name);
  // Removes the first script of the name from the list, then deletes its
  // script file. False for an unknown name or a failed write.
  bool RemoveScript(const std::string& name);
  bool GetIsDirty() const;
  void SetIsDirty(bool dirty);

  // The absolute library folder and record file.
  std::filesystem::path Folder() const;
  std::filesystem::path RecordFile() const;

 protected:
  struct Traits {
    const char* folder;      // "scripts"
    const char* recordFile;  // "ScriptRecords.bin", in the folder
    const char* extension;   // of the script files, ".txt"
    bool reserved;           // records hold the reserved text
  };
  explicit ScriptLibrary(const Traits& traits);
  ~ScriptLibrary() = default;

  // The following run with m_mutex held.
  int Find(const std::string& name) const;
  // The script file of a name relative to the program-data folder; empty
  // (logged) when the name is not one plain file name.
  std::filesystem::path ScriptFile(const std::string& name) const;
  // Writes records to the record file; false (logged) when it failed.
  bool Save(const std::vector<ScriptRecord>& records);
  // Save, then the list in memory and the dirty flag.
  bool Commit(std::vector<ScriptRecord> records);

  Traits m_traits;
  std::vector<ScriptRecord> m_records;  // guarded by m_mutex
  bool m_isDirty = false;
  // The record file on disk could not be read.
  bool m_unreadableFile = false;
  mutable std::mutex m_mutex;

 private:
  bool Move(const std::string& name, int step);
};
