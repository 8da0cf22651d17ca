// NarrationLibrary: the session's recorded narrations, the ".vxn" files in the
// folder tree below "narration" in the program-data folder, each file and
// subfolder at its display position among the entries of its folder
// (FolderLibrary, index file "narrationLibrary.json").
//
// New narrations are named by their caller (a script, a project, a time): the
// name is reduced to one plain file name, and a name taken by a listed file in
// any folder, or by a file on disk, gets a number ("Talk", "Talk2", "Talk3").
// A new narration is written through a temporary file and takes the first
// position of the "narration" folder. Rewrites (an edited narration, a new
// preview) also go through a temporary file renamed into place, so a failed
// write keeps the narration as it was.
//
// Threads: any; every public member holds the library's mutex. The front
// end's callbacks are called on the caller's thread after the lock is gone.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "datalibraries/folderlibrary.h"
#include "foundation/voxels/raster.h"
#include "qxframework/qxfilesystem/filehandle.h"

class CSharpCallback;
struct NarrationFile;

class NarrationLibrary {
 public:
  using Path = std::filesystem::path;
  static constexpr const char* kFolder = "narration";
  static constexpr const char* kExtension = ".vxn";
  static constexpr const char* kIndexFile = "narrationLibrary.json";

  // An empty library; touches no file.
  NarrationLibrary();
  NarrationLibrary(const NarrationLibrary&) = delete;
  NarrationLibrary& operator=(const NarrationLibrary&) = delete;

  // The absolute folder the narrations live in.
  static Path Folder();
  // The name as one file name of the folder (without extension): path
  // separators, drive colons and control characters become "_", leading
  // dots and trailing spaces go; empty when nothing usable is left.
  static std::string SafeName(const std::string& name);

  // Creates the index file when missing (from a scan of the folder), then
  // loads it.
  void ReloadLibrary();
  // Entry paths ("narration/Talk.vxn"), in library order.
  std::vector<Path> GetFiles() const;
  std::vector<Path> GetFolders() const;
  // The entry's position in its folder; 0 for a path without one.
  int GetIndexByPath(const Path& path) const;
  // The folder operations (see FolderLibrary); false when refused or failed.
  bool CreateFolder(const Path& absolute);
  bool UpdateIndex(int newIndex, int oldIndex, const Path& path);
  bool MoveFilePath(const Path& from, const Path& to, int newIndex);
  bool RenameFile(const Path& from, const Path& to);
  // True when the path had an entry and is gone.
  bool RemoveFile(const Path& path);

  // Writes a new narration under a free name, first in the "narration"
  // folder, and tells the string callback its entry path. Returns the entry
  // path; empty (logged) when nothing was written.
  std::string CreateNarrationFile(int minBuildNumber, const std::string& name, QX::FileHandle recording,
                                  int durationSeconds, std::vector<std::string> projectNames,
                                  std::vector<std::string> supplementaryFilePaths, QX::FileHandle preview);
  // Replaces "narration/<name>.vxn" with the record; the narration keeps its
  // position (a new one is placed last in the folder).
  bool UpdateNarrationFile(const NarrationFile& record, const std::string& name);
  // Copies an outside file into the "narration" folder as prefix + its file
  // name, under a free name; last in the folder. Returns the entry path;
  // empty when nothing was copied.
  std::string ImportFile(const Path& source, const std::string& prefix);
  // Copies a library file to an outside path.
  bool ExportNarration(const Path& libraryPath, const Path& destination) const;

  // File names without extension, in library order.
  std::vector<std::string> GetFileNames() const;
  // The first entry whose file name is the given one (with extension); empty
  // when none.
  Path GetPathFromFilename(const std::string& fileName) const;
  bool HasFile(const std::string& fileName) const;
  bool HasCollision(const std::string& fileName) const;

  // The narration's preview; an invalid Raster when the file cannot be opened
  // or has none. Only the preview is read. Throws the serialiser's error for
  // a broken file.
  Raster GetThumbnailImage(const std::string& path) const;
  // Replaces the preview, keeping every other byte of the file. False when
  // the file cannot be opened or rewritten; throws for a broken file.
  bool SetThumbnailImage(const std::string& path, const Raster& image);

  // Callback objects of the front end, not owned; null: none.
  void SetNarrationSavedCallback(CSharpCallback* callback);
  void SetNarrationStrSavedCallback(CSharpCallback* callback);
  void SetNarrationVRDeleteCallback(CSharpCallback* callback);
  void NarrationDeletedFromVR();

 private:
  // The first free name for a stem and extension; the lock is held.
  std::string FreeName(const std::string& stem, const std::string& extension) const;
  bool IsListedName(const std::string& fileName) const;

  FolderLibrary m_library;  // guarded by m_mutex
  CSharpCallback* m_narrationSavedCallback = nullptr;
  CSharpCallback* m_narrationStrSavedCallback = nullptr;
  CSharpCallback* m_narrationVRDeleteCallback = nullptr;
  mutable std::mutex m_mutex;
};
