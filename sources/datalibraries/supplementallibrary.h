// SupplementalLibrary: the pictures, card files and other files that
// narrations and presentations show beside a volume, in the folder tree below
// "supplemental" in the program-data folder, each file and subfolder at its
// display position among the entries of its folder (FolderLibrary, index file
// "supplementalLibrary.json").
//
// Files are sorted by a format code taken from the extension. Added PNG
// pictures are stored re-encoded at most 1080 pixels on their longer side;
// everything else is copied as it is. A new file takes a free name
// ("<stem>_<n>") and the position after the last entry of "supplemental".
//
// One folder of the library is the active directory: its files in display
// order, the files of its subfolders expanded in place, form the active-files
// list that the slide show steps through. The active directory is kept in the
// setting "activeSupplementalDirectory"; every rebuild of the list writes the
// setting and raises the dirty flag, which only SetIsActiveDirectoryDirty
// clears.
//
// A library folder travels to another installation as a slide-show archive
// (".vxSlides", docs/slide_show_archive_format.md): every entry stored, "/"
// between folders, "indices.json" with the positions last. An import unpacks
// into a fresh temporary folder, checks every name, and then moves the tree
// into "supplemental" under a free name; a refused archive changes nothing.
//
// Threads: any; every public member holds the library's mutex. The setting is
// written (and the variable-changed callback called) after the lock is gone,
// so the callback may call the library.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "datalibraries/folderlibrary.h"

class SupplementalLibrary {
 public:
  using Path = std::filesystem::path;
  static constexpr const char* kFolder = "supplemental";
  static constexpr const char* kIndexFile = "supplementalLibrary.json";
  static constexpr const char* kActiveSetting = "activeSupplementalDirectory";
  static constexpr const char* kArchiveExtension = ".vxSlides";
  static constexpr const char* kIndicesName = "indices.json";
  // Stored pictures are at most this many pixels on their longer side.
  static constexpr int kLongSide = 1080;
  // Pictures of more pixels than this are refused before they are decoded.
  static constexpr long long kMaxSourcePixels = 1ll << 28;

  // Format codes of GetFileFormat.
  enum Format : int { kOther = 0, kPng = 1, kCard = 2, kNoExtension = 3 };

  // One entry as the front end shows it; the library does not use it.
  struct SupplementalFileEntry {
    int index = 0;
    Path path;
  };

  // An empty library; touches no file.
  SupplementalLibrary();
  SupplementalLibrary(const SupplementalLibrary&) = delete;
  SupplementalLibrary& operator=(const SupplementalLibrary&) = delete;

  // The absolute folder the files live in.
  static Path Folder();
  // From the extension, upper-cased: ".PNG" 1, ".VXC" 2, none 3 (a folder),
  // anything else 0.
  static int GetFileFormat(const Path& path);

  // Creates the index file when missing (from a scan of the folder), loads
  // it, then restores the active directory from the setting.
  void ReloadLibrary();
  // Entry paths ("supplemental/deck/a.png") by format code, in library order.
  std::map<int, std::vector<std::filesystem::path>> GetFiles() const;
  std::vector<Path> GetFolders() const;
  // The entry's position in its folder; 0 for a path without one.
  int GetIndexByPath(const Path& path) const;
  std::map<std::filesystem::path, int> GetIndexMap() const;
  // The folder operations (see FolderLibrary), each followed by a rebuild of
  // the active-files list; false when refused or failed.
  bool AddFolder(const Path& absolute);
  bool UpdateIndex(int newIndex, int oldIndex, const Path& path);
  bool MoveFilePath(const Path& from, const Path& to, int newIndex);
  bool RenameFile(const Path& from, const Path& to);
  bool RemoveFile(const Path& path);

  // Adds an outside file to "supplemental" as prefix + its file name (one
  // plain name; a taken one gets "_<n>"). A PNG picture is stored upright,
  // scaled down to kLongSide on its longer side when larger. Returns the
  // entry path; empty (logged) when nothing was added.
  std::string AddFile(const Path& source, const std::string& prefix);
  // Lists a file that is already in place below "supplemental".
  bool AddPath(const Path& path);

  // The first listed file whose name matches: the same stem, byte for byte,
  // and the same extension, ignoring case ("slide.PNG" matches "slide.png").
  // GetPath gives its entry path ("" when none); HasFile whether there is one.
  std::string GetPath(const std::string& fileName) const;
  bool HasFile(const std::string& fileName) const;

  // Makes the folder (relative to "supplemental"; empty: "supplemental"
  // itself) the active directory and rebuilds the active-files list.
  void SetActiveFilesList(const Path& directory);
  std::vector<Path> GetActiveFilesList() const;
  Path GetActivePath() const;
  bool GetIsActiveDirectoryDirty() const;
  void SetIsActiveDirectoryDirty(bool dirty);

  // A library folder (entry path) as the archive destination + ".vxSlides";
  // a library file is copied to destination as it is. Never replaces an
  // existing file; a failed export leaves nothing behind.
  bool ExportSlideShow(const Path& path, const Path& destination);
  // Unpacks an archive into a new folder of "supplemental" named after it
  // (a taken name gets "_<n>") and lists its entries at their positions; the
  // folder takes the last position. Returns the new folder, then the entries
  // of "indices.json"; empty (logged) when the archive was refused.
  std::vector<Path> ImportSlideShow(const Path& archive);

 private:
  void RebuildActiveFiles();
  void CollectActiveFiles(const Path& folderEntry);
  // The first free "<stem>_<n><extension>" in the folder entry; empty when none.
  std::string FreeName(const Path& folderEntry, const std::string& fileName) const;
  std::string MatchingPath(const std::string& fileName) const;
  // Writes the pending setting after the lock is gone.
  void FlushSetting();
  // Runs a folder operation under the lock, then writes the setting.
  bool Change(const std::function<bool(FolderLibrary&)>& change);

  FolderLibrary m_library;  // guarded by m_mutex
  std::vector<Path> m_activeFilesList;
  Path m_activePath;
  bool m_isActiveDirectoryDirty = false;
  std::optional<std::string> m_pendingSetting;
  mutable std::mutex m_mutex;
};
