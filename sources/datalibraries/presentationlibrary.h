// PresentationLibrary: the session's presentation files, every ".vxp" file
// directly in the folder "presentation" of the program-data location. It
// keeps no index: the list is read again from the folder on every reload.
//
// This build lists the files; the presentation records and their previews
// come with the presentation file format, so no file has a thumbnail yet.
//
// Threads: the frame thread.
#pragma once

#include <string>
#include <vector>

#include "foundation/voxels/raster.h"

class PresentationLibrary {
 public:
  static constexpr const char* kFolder = "presentation";
  static constexpr const char* kExtension = ".vxp";

  // An empty list; touches no file.
  PresentationLibrary() = default;

  // Lists the ".vxp" files of the folder, sorted by name; a missing folder
  // gives an empty list.
  void ReloadLibrary();
  // Full paths of the listed files.
  std::vector<std::string> GetFiles() const { return m_files; }
  // The presentation's preview as an RGB raster; invalid when it has none.
  Raster GetThumbnailImage(const std::string& path) const;

 private:
  std::vector<std::string> m_files;
};
