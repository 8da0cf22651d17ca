#include "datalibraries/presentationlibrary.h"

#include <algorithm>
#include <filesystem>

#include "qxframework/qxfilesystem/location.h"

void PresentationLibrary::ReloadLibrary() {
  m_files.clear();
  const std::filesystem::path folder = QX::Location::GetFolder(QX::Location::ProgramData) / kFolder;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == kExtension && it->is_regular_file(error)) m_files.push_back(it->path().string());
  }
  std::sort(m_files.begin(), m_files.end());
}

Raster PresentationLibrary::GetThumbnailImage(const std::string& /*path*/) const { return Raster(); }
