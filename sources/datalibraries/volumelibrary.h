// VolumeLibrary: the user's list of projects, one entry per project, kept in
// the JSON index file "VoxentaProjectsLibrary.json" of the program-data
// folder (private to the user) and replaced atomically after every saved
// change. Entries are arranged in library folders; a second list holds the
// synced folders. Folder paths are library text with a backslash between
// levels, never file paths.
//
// An older release's index ("VoxentaLibrary.json", or the oldest layout
// "ProjectLibrary.json") is copied once and converted by the first load; the
// older file stays as it was. Projects in the "mandatory" folder beside the
// index are added at every load.
//
// An index that does not load (not JSON, an unknown version, members of the
// wrong type) is kept as it is: the library shows what could be read, and
// nothing is saved over the file until a load succeeds again. A file that is
// not JSON is also copied aside to "<index>.corrupt".
//
// Threads: one thread at a time (the frame thread inside the session); the
// mutex only serialises the index file's reading and writing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CSharpCallback;

class VolumeLibrary {
 public:
  enum EntryType : int32_t { DENSE = 0, SPARSE = 1 };

  struct LibraryEntry {
    int32_t type = DENSE;
    std::string path;
    std::string displayPath;  // library folder; "" is the top level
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
  static constexpr const char* kOlderIndexFile = "VoxentaLibrary.json";
  static constexpr const char* kOldestIndexFile = "ProjectLibrary.json";
  static constexpr const char* kMandatoryFolder = "mandatory";

  // An empty library; touches no file.
  VolumeLibrary() = default;

  // Rebuilds the library from the index file (taken over from an older
  // index, or made as "{}", when absent), adds the mandatory projects and
  // saves the library in the current layout when that changes the file.
  // Never throws; a failed load is logged.
  void ReloadLibrary();
  // Writes the index file; false (logged) when it could not, or when the
  // library has not loaded its index (the file is then left as it is).
  bool SaveLibrary();
  // Absolute path of the index file (made first, as for a reload).
  std::string GetFilePath();

  std::vector<LibraryEntry> GetLibraryEntries() const;
  // Each entry in name order, read in place: a list of thousands is built
  // without copying every entry and its thumbnail text.
  void ForEachEntry(const std::function<void(const LibraryEntry&)>& visit) const;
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

  // Folders of the chosen list (synced: the synced folders). A folder
  // contains every folder and entry whose path begins with it and "\".
  // AddFolder puts the folder at the end of the list (once).
  void AddFolder(const std::string& folder, bool synced = false, bool save = true);
  // Removes the folder and the folders inside it; with removeEntries also the
  // entries shown there, but a mandatory entry of the library folders moves
  // to the top level instead.
  void DeleteFolder(const std::string& folder, bool removeEntries = true, bool synced = false, bool save = true);
  // Renames the folder, its inner folders and where its entries are shown;
  // nothing happens when the new folder exists or the old one does not.
  void UpdateFolder(const std::string& oldFolder, const std::string& newFolder, bool synced = false);
  // A new entry (not stored) for the project file, shown in folder; a folder
  // not yet in the chosen list is added to it.
  LibraryEntry CreateEntryFromPath(const std::string& path, const std::string& name, const std::string& folder = "",
                                   bool synced = false);

  // Stores the entry under its name (an empty name is ignored), maps a
  // non-empty hash to it and, with save, saves and reloads the library.
  void PutEntry(const LibraryEntry& entry, const std::string& hash = "", bool save = true);
  // Removes the entry and its hash and saves; an unknown name is reported as
  // a failed assertion. The project's files stay.
  void DeleteEntry(const std::string& name);
  // Renames the project's files "<stem>.vxg" and "<stem>.vxm" beside them to
  // newName (one plain file name) and the entry with them, and saves. Returns
  // the new block file path; "" and nothing changed when the path is not
  // listed, the name is not plain or taken, or a file cannot be renamed.
  std::string RenameEntry(const std::string& newName, const std::string& projectPath);

  // A project file was opened: its entry (when listed) takes the project's
  // creation date and data type and is saved; an entry of another machine
  // is announced to the front end.
  void NoteProjectOpened(const std::string& path, const std::string& creationDate, const std::string& dataType);

  // The front end's object told when a project of another machine opens;
  // not owned; null clears it.
  void SetRemoteProjectOpenedCallback(CSharpCallback* callback) { m_remoteProjectOpenedCallback = callback; }
  void TriggerRemoteProjectOpenedCallback(const std::string& name) const;

  // Expires with the library: work queued on the thread pool checks it
  // before its completion stores anything.
  std::weak_ptr<const void> GetLifetime() const { return m_lifetime; }

 private:
  void InitLibrary();
  // The reload that follows this object's own save: while the file holds
  // the text just written the maps mirror it already, and only mandatory
  // projects are looked for; a file changed since is read again.
  void ReloadAfterSave();
  // Adds the projects of the mandatory folder that have no entry yet; true
  // when it added one.
  bool AddMandatoryProjects();
  std::vector<std::string>& Folders(bool synced) { return synced ? m_syncedFolders : m_folders; }

  bool m_convertOldLayout = false;
  std::map<std::string, LibraryEntry> m_entries;
  std::map<std::string, std::string> m_hashes;  // hash -> project name
  std::vector<std::string> m_folders;
  std::vector<std::string> m_syncedFolders;
  // Citations of entries whose project could not take them yet: written back
  // into the index until a reload stores them in the project.
  std::map<std::string, std::string> m_pendingCitations;
  // False until the index loads; saves are refused while false.
  bool m_loaded = false;
  // Hash of the text this object last wrote: a reload of that same text
  // needs no save.
  uint64_t m_savedTextHash = 0;
  std::mutex m_mutex;
  CSharpCallback* m_remoteProjectOpenedCallback = nullptr;
  std::shared_ptr<const char> m_lifetime = std::make_shared<const char>('\0');
};
