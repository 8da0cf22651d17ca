// VolumeLibrary: the user's list of projects, one entry per project, kept in
// the JSON index file "VoxentaProjectsLibrary.json" of the program-data
// folder and rewritten (atomically) after every saved change.
//
// This build keeps the entries, the hash map and the folder lists (read, not
// yet edited); the mandatory folder and the older index layouts are not read.
// Folder paths are library text with a backslash between levels, never file paths.
//
// Threads: one thread at a time (the frame thread inside the session); the
// mutex only serialises the index file's reading and writing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class VolumeLibrary {
 public:
  enum EntryType : int32_t { DENSE = 0, SPARSE = 1 };

  struct LibraryEntry {
    int32_t type = DENSE;
    std::string path;
    std::string displayPath;
    std::string notes;
    std::string name;
    std::string voxelSize;
    std::string thumbnail;  // Base64 text of a PNG picture
    std::string creationDate;
    std::string dataType;
    int32_t grade = 0;
    bool mandatory = false;
    bool local = true;

    // "dense", "sparse" or "" for any other type.
    std::string GetTypeString() const;
  };

  static constexpr const char* kIndexFile = "VoxentaProjectsLibrary.json";

  // An empty library; touches no file.
  VolumeLibrary() = default;

  // Rebuilds the library from the index file (made as "{}" when absent), then
  // saves it in the current layout. A file that is not JSON is logged and
  // leaves the library empty and the file untouched.
  void ReloadLibrary();
  // Writes the index file through a temporary file; false when it could not.
  bool SaveLibrary();
  // Absolute path of the index file.
  std::string GetFilePath() const;

  std::vector<LibraryEntry> GetLibraryEntries() const;
  // A default entry (empty path) when the name is unknown.
  LibraryEntry GetEntry(const std::string& name) const;
  // The first entry in name order whose path equals the text byte for byte.
  LibraryEntry GetEntryFromPath(const std::string& path) const;
  // The library folders, or the synced folders, in the file's order.
  std::vector<std::string> GetFolders(bool synced = false) const { return synced ? m_syncedFolders : m_folders; }
  bool HasEntry(const std::string& name) const { return m_entries.count(name) != 0; }
  bool HasProjectFile(const std::string& path) const;
  LibraryEntry GetProjectByHash(const std::string& hash) const;
  std::string GetHashByProject(const std::string& name) const;

  // Stores the entry under its name (an empty name is ignored), maps a
  // non-empty hash to it and, with save, saves and reloads the library.
  void PutEntry(const LibraryEntry& entry, const std::string& hash = "", bool save = true);

  // A project file was opened: its entry (when listed) takes the project's
  // creation date and data type and is saved; an entry of another machine
  // is announced to the front end.
  void NoteProjectOpened(const std::string& path, const std::string& creationDate, const std::string& dataType);

  // Notifies the front end that a project of another machine was opened.
  void SetRemoteProjectOpenedCallback(void (*callback)(const char* name)) { m_remoteProjectOpened = callback; }
  void TriggerRemoteProjectOpenedCallback(const std::string& name) const;

  // Expires with the library: work queued on the thread pool checks it
  // before its completion stores anything.
  std::weak_ptr<const void> GetLifetime() const { return m_lifetime; }

 private:
  void InitLibrary();

  std::map<std::string, LibraryEntry> m_entries;
  std::map<std::string, std::string> m_hashes;  // hash -> project name
  std::vector<std::string> m_folders;
  std::vector<std::string> m_syncedFolders;
  std::mutex m_mutex;
  void (*m_remoteProjectOpened)(const char* name) = nullptr;
  std::shared_ptr<const char> m_lifetime = std::make_shared<const char>('\0');
};
