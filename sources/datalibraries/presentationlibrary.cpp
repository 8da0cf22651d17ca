/*
 * Keeps a list of presentation files in step with one folder and reads, writes, copies and deletes
 * the files in it. A path from a caller goes through LibraryFile before its file is used, unless
 * the thumbnail reader finds it in the list. Operations that change the list or a file hold the
 * mutex from start to end, while readers hold it just for the list lookup and then work on the
 * file unlocked. A changed preview is built in a temporary file that is renamed over the
 * presentation, so a failure leaves the old file. The list is empty until ReloadLibrary has run.
 */
#include "datalibraries/presentationlibrary.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>

#include "datalibraries/narrationlibrary.h"
#include "presentations/detail/presentationwrite.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/location.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"

namespace fs = std::filesystem;

namespace {

fs::path Folder() { return QX::Location::GetFolder(QX::Location::ProgramData) / PresentationLibrary::kFolder; }

// The file a caller names: a listed (absolute) path or one relative to the
// program-data folder, directly in the presentation folder and no symbolic
// link. Empty (logged) for anything else. The check is lexical plus one
// lstat: listing every preview resolves many paths.
fs::path LibraryFile(const std::string& path) {
  const fs::path given(path);
  // Normalising first folds "..", so "presentation/../other/a.vxp" is judged as "other/a.vxp" and
  // refused. "presentation/sub/a.vxp" is refused too, because its parent is not the folder itself.
  const fs::path file =
      (given.is_absolute() ? given : QX::Location::GetFolder(QX::Location::ProgramData) / given).lexically_normal();
  std::error_code error;
  // A name with no file behind it passes, since a missing file is no symbolic link; the caller's
  // open, copy or delete then deals with its absence.
  if (path.empty() || file.parent_path() != Folder().lexically_normal() ||
      !QX::FileSystem::IsPlainName(file.filename().string()) || fs::is_symlink(fs::symlink_status(file, error))) {
    LOG_WITH_POSITION(LOG_WARNING, "\"%s\" is not a file of the presentation folder.", path.c_str());
    return {};
  }
  return file;
}

QX::FileHandle OpenForReading(const fs::path& file) {
  // LibraryFile's refusal arrives here as an empty path and leaves as an empty handle, so callers
  // cover a refused and an unopened file with one Valid() test.
  if (file.empty()) return {};
  return QX::FileSystem::OpenFile(file, QX::IFile::FILE_READ, QX::Location::WorkingDir);
}

// Copies bytes [begin, end) of source to target.
void CopyRange(const QX::FileHandle& source, uint64_t begin, uint64_t end, const QX::FileHandle& target) {
  // The buffer holds 1 byte to 1 MiB: a 300-byte range gets 300 bytes, a 3 MiB range gets 1 MiB
  // and takes three rounds. The lower bound of 1 keeps the buffer from being empty when begin
  // equals end.
  std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(end - begin, 1), 1 << 20)));
  source.Seek(static_cast<size_t>(begin));
  QX::FileHandle out = target;
  for (uint64_t at = begin; at < end;) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), end - at));
    // The exception ends up in ReplaceThroughTemporary, which then drops the half-written
    // temporary file instead of renaming it.
    if (!source.Read(buffer.data(), chunk) || !out.Write(buffer.data(), chunk)) QX::ThrowIOError("Read", 159);
    at += chunk;
  }
}

// Writes through write into a synced temporary file beside target and
// renames it over target; false (logged) when anything failed, target whole.
bool ReplaceThroughTemporary(const fs::path& target, const std::function<void(const QX::FileHandle&)>& write) {
  // The temporary file lies in the target's own folder because rename cannot cross file systems.
  // For "Tour.vxp" the name is like ".Tour.vxp.a1B2c3"; its extension is not ".vxp", so a reload
  // does not list one left behind by a crash. mkostemp fills in the six X in place, hence the
  // mutable string.
  std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    LOG_WITH_POSITION(LOG_ERROR, "No temporary file beside %s could be made.", target.c_str());
    return false;
  }
  struct stat existing {};
  // mkostemp creates the file for its owner alone, so without this step a rewritten presentation
  // would lose the read rights it had for others.
  if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) ::fchmod(fd, existing.st_mode & 0777);
  ::close(fd);
  // Stays false when the file cannot be opened, when write throws or when the sync fails; each of
  // these leads to the cleanup below.
  bool written = false;
  try {
    QX::FileHandle file(new QX::StdioFile(temporary, QX::IFile::FILE_READ_UPDATE), temporary);
    if (file.Valid()) {
      write(file);
      // The data must be on disk before the rename; otherwise a power loss could leave the
      // target's name on a file with missing contents.
      written = file.Sync();
    }
  } catch (const std::exception& e) {
    LOG_WITH_POSITION(LOG_ERROR, "Writing %s failed: %s", target.c_str(), e.what());
  }
  // The rename is tried only after a complete write, and it swaps the file in one step, so a
  // reader opening the target finds either the old or the new file.
  if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    LOG_WITH_POSITION(LOG_ERROR, "The presentation %s could not be rewritten.", target.c_str());
    return false;
  }
  // The rename is an entry in the folder, not part of the file synced above, so the folder needs
  // its own sync.
  QX::SyncPathToDisk(target.parent_path().string(), true);
  return true;
}

}  // namespace

void PresentationLibrary::ReloadLibrary() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_files.clear();
  const fs::path folder = Folder();
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    if (!QX::FileSystem::MkDirs(folder)) LOG_WITH_POSITION(LOG_ERROR, "The folder %s could not be made.", folder.c_str());
    return;
  }
  // An error while walking the folder ends the loop and keeps the files found up to then.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // Links are left out: a listed path is read without another check.
    if (it->path().extension() == kExtension && fs::is_regular_file(it->symlink_status(error)))
      m_files.push_back(it->path().string());
  }
  // The folder is walked in no particular order. Sorting also settles which file
  // GetPresentationFile meets first; files created or imported later go to the end until the next
  // reload.
  std::sort(m_files.begin(), m_files.end());
}

std::vector<std::string> PresentationLibrary::GetFiles() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Callers get a copy, so they can walk it without the lock while other threads change the list.
  return m_files;
}

bool PresentationLibrary::HasFile(const std::string& fileName) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return std::any_of(m_files.begin(), m_files.end(),
                     [&](const std::string& file) { return fs::path(file).filename() == fileName; });
}

std::string PresentationLibrary::FreeName(const std::string& stem, const std::string& extension) const {
  const fs::path folder = Folder();
  std::error_code error;
  // Listed files can use up at most m_files.size() candidates, which leaves 10000 tries for names
  // taken on disk but not listed. When all are taken the result is empty, and callers treat that
  // as a failure.
  const size_t limit = m_files.size() + 10000;
  for (size_t k = 1; k <= limit; ++k) {
    // The first candidate has no number and the second gets 2: with "Tour.vxp" and "Tour2.vxp"
    // taken, the result is "Tour3.vxp".
    const std::string name = k == 1 ? stem + extension : stem + std::to_string(k) + extension;
    const bool listed = std::any_of(m_files.begin(), m_files.end(),
                                    [&](const std::string& file) { return fs::path(file).filename() == name; });
    // Both places count, since a listed file may be gone from disk and a file on disk may be
    // unlisted. symlink_status does not follow links, so a link that points nowhere still takes
    // its name.
    if (listed || fs::exists(fs::symlink_status(folder / name, error))) continue;
    return name;
  }
  return {};
}

std::string PresentationLibrary::CreatePresentationFile(
    const std::string& title, const std::string& author, const std::string& description, int minBuildNumber,
    const std::vector<PresentationFile::NarrationProject>& projects,
    const std::vector<PresentationFile::SupplementaryFile>& files, const std::vector<int>& presentationOrder,
    const std::vector<PresentationFile::Narration>& narrations, const std::vector<LearningModule>& learningModules) {
  // Held from the choice of the name until the file is listed, so two calls with the same title
  // cannot pick the same name.
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::string stem = NarrationLibrary::SafeName(title);
  const std::string fileName = stem.empty() ? std::string() : FreeName(stem, kExtension);
  if (fileName.empty()) {
    LOG_WITH_POSITION(LOG_ERROR, "The presentation title \"%s\" gives no free file name; nothing was written.",
                      title.c_str());
    return {};
  }
  const PresentationFile presentation =
      MakePresentationFile(title, author, description, static_cast<uint32_t>(minBuildNumber), projects, files,
                           presentationOrder, narrations, learningModules);
  const fs::path path = Folder() / fileName;
  try {
    if (!QX::FileSystem::MkDirs(path.parent_path())) QX::ThrowIOError("Open", __LINE__);
    // The callback opens the temporary name it is given; the final path is never opened here.
    presentations::detail::ReplacePresentationFile(path, presentation, [](const std::string& temporary) {
      return QX::FileHandle(new QX::StdioFile(temporary, QX::IFile::FILE_READ_UPDATE), temporary);
    });
  } catch (const std::exception& e) {
    LOG_WITH_POSITION(LOG_ERROR, "The presentation \"%s\" could not be written: %s", title.c_str(), e.what());
    return {};
  }
  // Reached only when the write did not throw, so a failed creation leaves the list as it was.
  m_files.push_back(path.string());
  return path.string();
}

PresentationFile PresentationLibrary::GetPresentationFile(const std::string& name) const {
  PresentationFile presentation;
  fs::path file;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = std::find_if(m_files.begin(), m_files.end(),
                                    [&](const std::string& path) { return fs::path(path).stem() == name; });
    if (found == m_files.end()) return presentation;
    // The path is copied out so that loading runs without the lock. If the file is removed in
    // between, the open below fails and an empty record is returned.
    file = *found;
  }
  const QX::FileHandle handle = OpenForReading(file);
  if (!handle.Valid()) {
    LOG_WITH_POSITION(LOG_ERROR, "Failed to open selected vxp file");
    return presentation;
  }
  try {
    LoadPresentationFile(handle, presentation);
  } catch (const std::exception& e) {
    LOG_WITH_POSITION(LOG_ERROR, "Failed to open the presentation \"%s\" because its file is corrupt: %s",
                      file.filename().c_str(), e.what());
  }
  return presentation;
}

Raster PresentationLibrary::GetThumbnailImage(const std::string& path) const {
  // A path the library listed from its folder needs no check on disk: the
  // main menu asks for every listed file's preview.
  bool listed = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    listed = std::find(m_files.begin(), m_files.end(), path) != m_files.end();
  }
  // The lookup compares exact strings, so a relative path such as "presentation/Tour.vxp" is not
  // found in the list and takes the checked way.
  const fs::path file = listed ? fs::path(path) : LibraryFile(path);
  if (file.empty()) return Raster();
  const QX::FileHandle handle(new QX::StdioFile(file.string(), QX::IFile::FILE_READ), file.string());
  if (!handle.Valid()) return Raster();
  Raster image;
  try {
    const PresentationPreviewSpan span = FindPresentationPreview(handle);
    // The raster starts 8 bytes into the span, so a span of 8 bytes or less holds none. A span
    // from 100 to 108 gives an empty raster; one from 100 to 500 is read from 108 and must end at
    // 500.
    if (span.end - span.begin <= 8) return Raster();
    // Read straight from the file into the raster, which must end with its section.
    handle.Seek(static_cast<size_t>(span.begin + 8));
    QXSerialisation::ReadRaster(handle, image);
    if (handle.Tell() != span.end) QX::ThrowIOError("Read", 159);
  } catch (const std::exception& e) {
    LOG_WITH_POSITION(LOG_ERROR, "Ignoring the thumbnail for presentation \"%s\" because its file is corrupt: %s",
                      file.filename().c_str(), e.what());
    return Raster();
  }
  return image;
}

bool PresentationLibrary::SetThumbnailImage(const std::string& path, const Raster& image) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const fs::path file = LibraryFile(path);
  // This handle stays open across the rename and keeps reading the old file's contents, which both
  // copied ranges need.
  const QX::FileHandle source = OpenForReading(file);
  if (!source.Valid()) return false;
  PresentationPreviewSpan span;
  try {
    span = FindPresentationPreview(source);
  } catch (const std::exception& e) {
    LOG_WITH_POSITION(LOG_ERROR,
                      "Unable to set the thumbnail for presentation \"%s\" because the presentation file is corrupt: %s",
                      file.filename().c_str(), e.what());
    return false;
  }
  // The raster is first serialised in memory and then placed in the new file as one block.
  QX::FileHandle preview(new MemoryFileAppenable());
  QXSerialisation::WriteRaster(preview, image);
  const uint64_t size = source.GetSize();
  // The sections around the preview are copied as they stand.
  return ReplaceThroughTemporary(file, [&](const QX::FileHandle& target) {
    // In a file of 1000 bytes with its preview at 200 to 300, bytes 0 to 199 are copied, the new
    // preview follows, and then come bytes 300 to 999. The new preview may differ in size, as the
    // tail is simply appended.
    CopyRange(source, 0, span.begin, target);
    QX::Serialise(target, preview);
    CopyRange(source, span.end, size, target);
  });
}

std::string PresentationLibrary::ImportFile(const std::string& source) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Only the last part of the source path counts. Stem and extension go to FreeName separately so
  // that a number lands before the extension.
  const fs::path wanted(NarrationLibrary::SafeName(fs::path(source).filename().string()));
  const std::string fileName =
      wanted.empty() ? std::string() : FreeName(wanted.stem().string(), wanted.extension().string());
  std::error_code error;
  // This test follows links, so a link to a regular file can be imported, while a folder or a
  // missing source is refused.
  if (fileName.empty() || !fs::is_regular_file(source, error)) {
    LOG_WITH_POSITION(LOG_WARNING, "%s cannot be imported as a presentation.", source.c_str());
    return {};
  }
  const fs::path target = Folder() / fileName;
  QX::FileSystem::MkDirs(Folder());
  // A failed copy can leave part of a file, which is unlinked. FreeName found nothing under that
  // name, so the unlink does not hit an earlier presentation.
  if (!QX::FileSystem::Copy(source, QX::Location::WorkingDir, target, QX::Location::WorkingDir)) {
    LOG_WITH_POSITION(LOG_WARNING, "%s could not be imported.", source.c_str());
    ::unlink(target.c_str());
    return {};
  }
  m_files.push_back(target.string());
  return target.string();
}

bool PresentationLibrary::RemoveFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const fs::path file = LibraryFile(path);
  if (file.empty() || file.extension() != kExtension) return false;
  // Entries are normalised before comparing because LibraryFile returns a normalised path; a
  // relative argument thus still finds its absolute entry.
  const auto listed = std::find_if(m_files.begin(), m_files.end(),
                                   [&](const std::string& entry) { return fs::path(entry).lexically_normal() == file; });
  if (listed != m_files.end()) m_files.erase(listed);
  return QX::FileSystem::Delete(file, QX::Location::WorkingDir);
}

// Takes no lock, as it does not touch m_files. Only the source is held to the presentation folder;
// the destination is passed on as given.
bool PresentationLibrary::ExportPresentation(const std::string& path, const std::string& destination) const {
  const fs::path file = LibraryFile(path);
  if (file.empty()) return false;
  return QX::FileSystem::Copy(file, QX::Location::WorkingDir, destination, QX::Location::WorkingDir);
}

int PresentationLibrary::GetFileFormat(const std::string& path) {
  std::string extension = fs::path(path).extension().string();
  // The extension counts its dot, so ".png" has the 4 characters needed, while ".jpeg" has 5 and
  // gives OtherFormat.
  if (extension.size() != 4) return OtherFormat;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 127 can be.
  for (char& c : extension) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (extension == ".PNG") return PNG;
  if (extension == ".JPG") return JPG;
  if (extension == ".PDF") return PDF;
  if (extension == ".VXC") return VXC;
  return OtherFormat;
}
