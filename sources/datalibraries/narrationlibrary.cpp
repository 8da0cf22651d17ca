#include "datalibraries/narrationlibrary.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/location.h"

namespace {

// Writes the body to a fresh temporary file beside the target, syncs it and
// links it in under the target's name; an existing file is never replaced.
bool WriteNewFile(const std::filesystem::path& target, const std::string& body) {
  std::string temp = (target.parent_path() / ".narration-XXXXXX").string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  size_t written = 0;
  while (written < body.size()) {
    const ssize_t n = ::write(fd, body.data() + written, body.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const bool ok = written == body.size() && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  // link fails when the name is taken meanwhile: nothing of another's is lost.
  const bool linked = ok && ::link(temp.c_str(), target.c_str()) == 0;
  ::unlink(temp.c_str());
  return linked;
}

}  // namespace

std::filesystem::path NarrationLibrary::Folder() {
  return QX::Location::GetFolder(QX::Location::ProgramData) / kFolder;
}

std::string NarrationLibrary::SafeName(const std::string& name) {
  std::string safe;
  safe.reserve(name.size());
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    safe.push_back(c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F ? '_' : c);
  }
  const size_t first = safe.find_first_not_of(". ");
  if (first == std::string::npos) return {};
  safe.erase(0, first);
  while (!safe.empty() && (safe.back() == ' ' || safe.back() == '.')) safe.pop_back();
  // Room for the extension and a counter within the usual 255-byte limit.
  if (safe.size() > 200) {
    // Cut before a character's continuation bytes, so that the name stays UTF-8.
    size_t end = 200;
    while (end > 0 && (static_cast<unsigned char>(safe[end]) & 0xC0) == 0x80) --end;
    safe.resize(end);
  }
  return safe;
}

void NarrationLibrary::ReloadLibrary() {
  std::vector<std::string> files;
  std::error_code error;
  for (std::filesystem::directory_iterator it(Folder(), error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == kExtension && it->is_regular_file(error)) files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  std::lock_guard<std::mutex> lock(m_mutex);
  m_files = std::move(files);
}

std::vector<std::string> NarrationLibrary::GetFiles() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_files;
}

std::vector<std::string> NarrationLibrary::GetFileNames() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> names;
  names.reserve(m_files.size());
  for (const std::string& file : m_files) names.push_back(std::filesystem::path(file).filename().string());
  return names;
}

bool NarrationLibrary::HasFile(const std::string& fileName) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return std::any_of(m_files.begin(), m_files.end(), [&](const std::string& file) {
    return std::filesystem::path(file).filename() == fileName;
  });
}

std::string NarrationLibrary::CreateNarrationFile(const std::string& name, const std::string& body) {
  const std::string safe = SafeName(name);
  if (safe.empty()) {
    LOG_WITH_POSITION(LOG_WARNING, "A narration needs a name of its own: not saved.");
    return {};
  }
  const std::filesystem::path folder = Folder();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  for (int n = 1; n < 1000; ++n) {
    const std::string stem = n == 1 ? safe : safe + " (" + std::to_string(n) + ")";
    const std::filesystem::path target = folder / (stem + kExtension);
    if (std::filesystem::exists(target, error)) continue;
    if (!WriteNewFile(target, body)) {
      if (std::filesystem::exists(target, error)) continue;
      LOG_WITH_POSITION(LOG_ERROR, "The narration %s could not be written.", target.string().c_str());
      return {};
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files.insert(m_files.begin(), target.string());
    return target.string();
  }
  LOG_WITH_POSITION(LOG_ERROR, "No free file name for the narration %s.", safe.c_str());
  return {};
}
