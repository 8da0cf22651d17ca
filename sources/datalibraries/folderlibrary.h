// FolderLibrary: files in a folder tree below the program-data folder, with a
// display position ("index") for every file and subfolder among the entries
// of its own folder, kept in a JSON index file beside the library folder.
//
// A library class (narrations, supplemental pictures) holds one and describes
// how it differs through FolderLibraryTraits. Entry paths are relative to the
// program-data folder and begin with the library folder's name
// ("narration/trips/Talk.vxn"). Positions are shifted, never renumbered, so
// the positions of one folder need not be contiguous.
//
// Every path taken from the index file or a caller must lie below the library
// folder; anything else is refused with a log line. Disk changes come first:
// a rename or delete that fails leaves the lists as they were. The index is
// replaced through a synced temporary file, so a failed save keeps the old one.
//
// Threads: none of its own; the owning library serialises every call.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct FolderLibraryTraits {
  std::string folder;     // the library folder, one name ("narration")
  std::string indexFile;  // the index file in the program-data folder
  std::string kind;       // for messages ("narration")
  // Whether an entry of the index file is a file (else a folder).
  std::function<bool(const std::filesystem::path&)> isFileEntry;
  // Folder contents are collected from the name-sorted listing backwards
  // (else in the unsorted listing order).
  bool collectSortedBackwards = false;
  // Called after each change has been saved.
  std::function<void()> afterChange;
};

class FolderLibrary {
 public:
  using Path = std::filesystem::path;

  explicit FolderLibrary(FolderLibraryTraits traits);

  const FolderLibraryTraits& GetTraits() const { return m_traits; }
  // The program-data folder, and the library folder below it.
  static Path Root();
  Path Folder() const { return Root() / m_traits.folder; }
  Path IndexPath() const { return Root() / m_traits.indexFile; }

  // Scans the library folder when the index file is missing (every entry at
  // its position in its folder's listing) and saves; then loads the index
  // file. An index file that does not parse leaves everything as it was;
  // elements that are not objects with an integer "index" and a "path" below
  // the library folder are skipped. Index entries the file lacks are kept.
  // False when the index file did not parse.
  bool Reload();
  // Writes the index file; false, logged, when it could not be replaced.
  bool Save();

  const std::vector<Path>& Files() const { return m_files; }
  const std::vector<Path>& Folders() const { return m_folders; }
  const std::map<Path, int>& IndexMap() const { return m_indexMap; }
  // 0 for a path without an entry (none is made).
  int GetIndex(const Path& entry) const;
  bool HasIndex(const Path& entry) const { return m_indexMap.count(entry) != 0; }
  void SetIndex(const Path& entry, int index) { m_indexMap[entry] = index; }
  // Lists the file once.
  void AddFile(const Path& entry);
  // Lists the folder once (nothing is made on disk).
  void AddFolder(const Path& entry);

  // The absolute path of an entry below the library folder; false, with a
  // log line, for anything else (absolute, "..", the folder itself, a link
  // leading out).
  bool Resolve(const Path& entry, Path& absolute) const;
  // The entry path of an absolute path below the library folder.
  bool EntryOf(const Path& absolute, Path& entry) const;
  // Names in the listing of the entry's folder (the library folder for "narration").
  std::vector<std::string> Listing(const Path& folderEntry) const;
  // The entry paths of the folders and files below an absolute folder of the
  // library, depth first, in the order the traits ask for; links are listed,
  // never followed.
  void Collect(const Path& absoluteFolder, std::vector<Path>& folders, std::vector<Path>& files) const;

  // The operations below save after a change and return false, changing
  // nothing, when a path is refused or the disk step fails.
  // A new folder at the position after its parent's existing entries.
  bool CreateFolder(const Path& absolute);
  // Moves the entry from position oldIndex to newIndex, shifting the siblings
  // between; equal positions change and save nothing.
  bool UpdateIndex(int newIndex, int oldIndex, const Path& entry);
  // Gives to (which holds its current position, as after RenameFile) the
  // position newIndex and closes the gap left in from's folder.
  bool MoveFilePath(const Path& from, const Path& to, int newIndex);
  // Renames on disk (never over an existing path), then carries every
  // position below it over.
  bool RenameFile(const Path& from, const Path& to);
  // Deletes the entry (a folder with its tree) and its positions, closing
  // the gap; false when it has no entry.
  bool RemoveFile(const Path& entry);

 private:
  void Scan(const Path& absoluteFolder);
  bool Changed();

  FolderLibraryTraits m_traits;
  std::vector<Path> m_files;
  std::vector<Path> m_folders;
  std::map<Path, int> m_indexMap;
};
