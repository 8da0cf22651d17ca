#include "presentations/presentationmanager.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"

bool PresentationManager::PlayPresentation(const std::string& path, bool /*fromSession*/) {
  if (m_state == Playing) return false;
  std::error_code error;
  const bool found = !path.empty() && (std::filesystem::is_regular_file(path, error) ||
                                       QX::FileSystem::IsFile(path, QX::Location::Resources));
  if (!found) {
    LogMessage(LOG_WARNING, "The presentation %s was not found.", path.c_str());
    return false;
  }
  m_state = Playing;
  m_currentPath = path;
  m_currentPresentation = PresentationFile();
  const QX::FileHandle file = QX::FileSystem::OpenFile(
      path, QX::IFile::FILE_READ, std::filesystem::is_regular_file(path, error) ? QX::Location::WorkingDir : QX::Location::Resources);
  try {
    if (file.Valid()) LoadPresentationFile(file, m_currentPresentation);
  } catch (const std::exception& failure) {
    LogMessage(LOG_WARNING, "The presentation %s cannot be read: %s", path.c_str(), failure.what());
  }
  return true;
}

void PresentationManager::StopPlaying(bool /*resetIndexes*/) {
  m_state = Idle;
  m_currentPath.clear();
  m_currentPresentation = PresentationFile();
}

void PresentationManager::UpdatePresentationOverview() {
  if (m_overviewCallback) m_overviewCallback();
}
