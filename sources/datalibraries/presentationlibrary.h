// PresentationLibrary: the session's presentation files, every ".vxp" file
// directly in the folder "presentation" of the program-data location. It
// keeps no index: the list is read again from the folder on every reload
// and otherwise changes only through the library's own operations.
//
// Listed paths are absolute. Members that take the path of a library file
// take a listed path or one relative to the program-data folder
// ("presentation/Tour.vxp"); anything that is not a file directly in the
// presentation folder is refused. New and imported files take a free name
// ("Tour2.vxp" beside "Tour.vxp") instead of replacing a file, and no path is
// listed twice. A new preview is written, with every other byte of the file
// as it was, to a synced temporary file that replaces the presentation.
//
// Threads: any (the front end and the frame thread both call it); the list
// is guarded by the library's mutex.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/voxels/raster.h"
#include "presentations/presentationfile.h"

class PresentationLibrary {
 public:
  static constexpr const char* kFolder = "presentation";
  static constexpr const char* kExtension = ".vxp";
  // GetFileFormat's codes.
  enum FileFormat : int { PNG = 0, JPG = 1, PDF = 2, VXC = 3, OtherFormat = 4 };

  // An empty list; touches no file.
  PresentationLibrary() = default;
  PresentationLibrary(const PresentationLibrary&) = delete;
  PresentationLibrary& operator=(const PresentationLibrary&) = delete;

  // Lists the ".vxp" files of the folder (exactly that extension), sorted by
  // name; a missing folder is made and gives an empty list.
  void ReloadLibrary();
  // Full paths of the listed files.
  std::vector<std::string> GetFiles() const;
  // True when a listed file has exactly that file name ("Tour.vxp").
  bool HasFile(const std::string& fileName) const;

  // Writes a new presentation created now under the title's file name, or
  // the first free numbered one, and lists it. Returns its path; empty
  // (logged) when nothing was written.
  std::string CreatePresentationFile(const std::string& title, const std::string& author,
                                     const std::string& description, int minBuildNumber,
                                     const std::vector<PresentationFile::NarrationProject>& projects,
                                     const std::vector<PresentationFile::SupplementaryFile>& files,
                                     const std::vector<int>& presentationOrder,
                                     const std::vector<PresentationFile::Narration>& narrations,
                                     const std::vector<LearningModule>& learningModules);
  // The record of the first listed file of that name without extension; an
  // empty record when none is listed (silently) or it cannot be read (logged).
  PresentationFile GetPresentationFile(const std::string& name) const;
  // The file's preview; an empty Raster when the file cannot be opened, has
  // none or is damaged (logged). The embedded narrations are passed over.
  Raster GetThumbnailImage(const std::string& path) const;
  // Replaces the file's preview. False when the file is refused, cannot be
  // opened, is damaged (logged) or cannot be rewritten; it then stays whole.
  bool SetThumbnailImage(const std::string& path, const Raster& image);
  // Copies an outside file into the folder under its own file name, or the
  // first free numbered one, and lists it. Returns its path; empty (logged)
  // when nothing was copied.
  std::string ImportFile(const std::string& source);
  // Unlists the file and deletes it, also when it was not listed; only a
  // ".vxp" file of the folder is deleted.
  bool RemoveFile(const std::string& path);
  // Copies a library file to an outside path.
  bool ExportPresentation(const std::string& path, const std::string& destination) const;
  // The kind of a presentation's file by its extension (see FileFormat).
  static int GetFileFormat(const std::string& path);

 private:
  // The first free file name for a stem and extension; m_mutex is held.
  std::string FreeName(const std::string& stem, const std::string& extension) const;

  std::vector<std::string> m_files;  // guarded by m_mutex
  mutable std::mutex m_mutex;
};
