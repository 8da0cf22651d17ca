/*
 * Keeps recorded narrations as files in one folder tree, adding a lock, name choice and the
 * narration file format to a FolderLibrary. Calls that touch the library's state take m_mutex
 * first, and many then pass straight on to m_library, which does no locking itself. New and
 * imported files get their name from SafeName and FreeName, are written to disk and only then
 * listed, positioned and saved, so a failed write leaves the lists alone. Callback pointers are
 * copied under the lock and called after its release.
 */
#include "datalibraries/narrationlibrary.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "narration/narrationfile.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/csharpcallback.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"

namespace fs = std::filesystem;
using Path = NarrationLibrary::Path;

namespace {

FolderLibraryTraits NarrationTraits() {
  FolderLibraryTraits traits;
  traits.folder = NarrationLibrary::kFolder;
  traits.indexFile = NarrationLibrary::kIndexFile;
  traits.kind = "narration";
  // Ignores case, so "Talk.VXN" and "talk.vxn" are both files, while "narration/trips" counts as a
  // folder. The test looks at the name alone, not at the disk, so it also works for an entry whose
  // file is gone.
  traits.isFileEntry = [](const fs::path& entry) {
    std::string extension = entry.extension().string();
    for (char& c : extension) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return extension == ".VXN";
  };
  traits.collectSortedBackwards = true;
  return traits;
}

}  // namespace

NarrationLibrary::NarrationLibrary() : m_library(NarrationTraits()) {}

Path NarrationLibrary::Folder() { return FolderLibrary::Root() / kFolder; }

// Replaces, trims, then shortens. "../Talk: 1." first becomes ".._Talk_ 1.", then loses its
// leading dots and its final dot to give "_Talk_ 1". A name of dots and spaces alone comes back
// empty, which callers treat as a refusal.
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
    // With a three-byte character at bytes 199 to 201, byte 200 is a continuation byte, so end
    // steps back to 199 and the whole character is dropped.
    safe.resize(end);
  }
  return safe;
}

void NarrationLibrary::ReloadLibrary() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_library.Reload();
}

// Returns a copy made under the lock, so the caller can walk it while other threads change the
// library.
std::vector<Path> NarrationLibrary::GetFiles() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_library.Files();
}

std::vector<Path> NarrationLibrary::GetFolders() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_library.Folders();
}

int NarrationLibrary::GetIndexByPath(const Path& path) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_library.GetIndex(path);
}

bool NarrationLibrary::CreateFolder(const Path& absolute) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_library.CreateFolder(absolute);
}

bool NarrationLibrary::UpdateIndex(int newIndex, int oldIndex, const Path& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_library.UpdateIndex(newIndex, oldIndex, path);
}

bool NarrationLibrary::MoveFilePath(const Path& from, const Path& to, int newIndex) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_library.MoveFilePath(from, to, newIndex);
}

bool NarrationLibrary::RenameFile(const Path& from, const Path& to) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_library.RenameFile(from, to);
}

bool NarrationLibrary::RemoveFile(const Path& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_library.RemoveFile(path);
}

// Compares the file name only, so a narration in a subfolder counts too. The caller must hold
// m_mutex; locking it again here would deadlock, as std::mutex is not recursive.
bool NarrationLibrary::IsListedName(const std::string& fileName) const {
  const std::vector<Path>& files = m_library.Files();
  return std::any_of(files.begin(), files.end(), [&](const Path& file) { return file.filename() == fileName; });
}

// Avoids names listed in any folder, not just the top one, because GetPathFromFilename searches by
// file name alone and returns the first match.
std::string NarrationLibrary::FreeName(const std::string& stem, const std::string& extension) const {
  const Path folder = Folder();
  std::error_code error;
  // A listed file can rule out at most one candidate, so at least 10000 are left to try against
  // the disk before giving up with an empty name.
  const size_t limit = m_library.Files().size() + 10000;
  for (size_t k = 1; k <= limit; ++k) {
    const std::string name = k == 1 ? stem + extension : stem + std::to_string(k) + extension;
    // symlink_status does not follow links, so a dangling link also counts as a taken name.
    if (IsListedName(name) || fs::exists(fs::symlink_status(folder / name, error))) continue;
    return name;
  }
  return {};
}

// Choosing the name, writing the file and listing it happen under one lock, so no other call can
// take the name in between. Both early returns leave the lists unchanged and call no callback.
std::string NarrationLibrary::CreateNarrationFile(int minBuildNumber, const std::string& name,
                                                  QX::FileHandle recording, int durationSeconds,
                                                  std::vector<std::string> projectNames,
                                                  std::vector<std::string> supplementaryFilePaths,
                                                  QX::FileHandle preview) {
  const std::string safe = SafeName(name);
  std::string entryText;
  CSharpCallback* callback = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string fileName = safe.empty() ? std::string() : FreeName(safe, kExtension);
    if (fileName.empty()) {
      LOG_WITH_POSITION(LOG_WARNING, "The narration \"%s\" has no usable free name: not saved.", name.c_str());
      return {};
    }
    const std::string stem = fileName.substr(0, fileName.size() - std::strlen(kExtension));
    if (!WriteNarrationFile(minBuildNumber, stem, std::move(recording), durationSeconds, std::move(projectNames),
                            std::move(supplementaryFilePaths), std::move(preview))) {
      return {};
    }
    const Path entry = Path(kFolder) / fileName;
    m_library.AddFile(entry);
    // The new file is already on disk and counted. With two older narrations at 0 and 1 the count
    // is 3, a position past both; moving the entry from 3 to 0 then shifts them to 1 and 2.
    const int count = static_cast<int>(m_library.Listing(kFolder).size());
    m_library.SetIndex(entry, count);
    m_library.UpdateIndex(0, count, entry);
    m_library.Reload();
    // Reload loads from the index file, so the entry is listed once more to be sure of it; AddFile
    // does not double one that is already there.
    m_library.AddFile(entry);
    m_library.Save();
    entryText = entry.string();
    callback = m_narrationStrSavedCallback;
  }
  // Runs outside the lock's scope: a callback that came back into the library on this thread would
  // deadlock on m_mutex.
  if (callback) callback->PerformVoidCallbackStringArg(entryText);
  return entryText;
}

// Unlike for a new narration, the name is not adjusted: it has to mean one exact file, so
// "trips/Talk" is refused. The lists change only after the file has been written.
bool NarrationLibrary::UpdateNarrationFile(const NarrationFile& record, const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::string fileName = name + kExtension;
  if (!QX::FileSystem::IsPlainName(fileName)) {
    LOG_WITH_POSITION(LOG_WARNING, "A narration is named by one plain file name, not \"%s\".", name.c_str());
    return false;
  }
  const Path entry = Path(kFolder) / fileName;
  if (!SaveNarrationFile(record, entry)) return false;
  m_library.AddFile(entry);
  if (!m_library.HasIndex(entry)) {
    // The listing already counts the file just written: with three others it has 4 names, and 4 -
    // 1 = 3 follows positions 0 to 2.
    m_library.SetIndex(entry, static_cast<int>(m_library.Listing(kFolder).size()) - 1);
  }
  return m_library.Save();
}

std::string NarrationLibrary::ImportFile(const Path& source, const std::string& prefix) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The extension is split off again for FreeName, so that a number lands before it: a second
  // "Talk.vxn" becomes "Talk2.vxn".
  const Path wanted(SafeName(prefix + source.filename().string()));
  const std::string fileName = wanted.empty() ? std::string()
                                              : FreeName(wanted.stem().string(), wanted.extension().string());
  if (fileName.empty()) {
    LOG_WITH_POSITION(LOG_WARNING, "%s cannot be imported under a name of its own.", source.c_str());
    return {};
  }
  const Path entry = Path(kFolder) / fileName;
  // Counted before the copy, so three existing entries give position 3 without the correction
  // UpdateNarrationFile needs.
  const int count = static_cast<int>(m_library.Listing(kFolder).size());
  QX::FileSystem::MkDirs(Folder());
  if (!QX::FileSystem::Copy(source, QX::Location::WorkingDir, entry, QX::Location::ProgramData)) {
    LOG_WITH_POSITION(LOG_WARNING, "%s could not be imported.", source.c_str());
    // Clears what a failed copy may have left behind; FreeName picked a name that was not in use.
    QX::FileSystem::Delete(entry, QX::Location::ProgramData);
    return {};
  }
  m_library.AddFile(entry);
  m_library.SetIndex(entry, count);
  m_library.Save();
  return entry.string();
}

bool NarrationLibrary::ExportNarration(const Path& libraryPath, const Path& destination) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  Path absolute;
  if (!m_library.Resolve(libraryPath, absolute)) return false;
  return QX::FileSystem::Copy(absolute, QX::Location::WorkingDir, destination, QX::Location::WorkingDir);
}

std::vector<std::string> NarrationLibrary::GetFileNames() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> names;
  for (const Path& file : m_library.Files()) names.push_back(file.stem().string());
  return names;
}

Path NarrationLibrary::GetPathFromFilename(const std::string& fileName) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const Path& file : m_library.Files()) {
    if (file.filename() == fileName) return file;
  }
  return {};
}

bool NarrationLibrary::HasFile(const std::string& fileName) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return IsListedName(fileName);
}

bool NarrationLibrary::HasCollision(const std::string& fileName) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::vector<Path>& files = m_library.Files();
  return std::any_of(files.begin(), files.end(),
                     [&](const Path& file) { return file.filename().string() == fileName; });
}

// The lock is held for the whole read, so a rename or removal through this library cannot take the
// file away after Resolve.
Raster NarrationLibrary::GetThumbnailImage(const std::string& path) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  Path absolute;
  if (!m_library.Resolve(path, absolute)) return Raster();
  const QX::FileHandle file = QX::FileSystem::OpenFile(absolute, QX::IFile::FILE_READ, QX::Location::WorkingDir);
  if (!file.Valid()) return Raster();
  return ReadNarrationPreview(file);
}

bool NarrationLibrary::SetThumbnailImage(const std::string& path, const Raster& image) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Path absolute;
  if (!m_library.Resolve(path, absolute)) return false;
  const QX::FileHandle source = QX::FileSystem::OpenFile(absolute, QX::IFile::FILE_READ, QX::Location::WorkingDir);
  if (!source.Valid()) return false;
  const uint64_t keep = FindNarrationPreviewOffset(source);
  // The old preview must be whole too: a broken file is reported, not rewritten.
  uint64_t oldPreview = 0;
  // The stored length must cover exactly the rest of the file. If the length field starts at 700
  // in a file of 1000 bytes, Tell gives 708 after the read and the value has to be 292.
  if (!source.ReadUInt64(oldPreview) || oldPreview != source.GetSize() - source.Tell()) {
    QX::ThrowIOError("Read", 159);
  }
  QX::FileHandle preview(new MemoryFileAppenable());
  QX::Serialise(preview, image);
  return ReplaceNarrationFile(absolute, [&](const QX::FileHandle& target) {
    // Everything before the preview is copied as it stands.
    std::vector<char> buffer(std::min<uint64_t>(keep, 1 << 20) + 1);
    source.Seek(0);
    QX::FileHandle out = target;
    for (uint64_t copied = 0; copied < keep;) {
      // The buffer holds up to 1 MiB plus one byte, and that extra byte keeps it from being empty
      // when keep is 0. A keep of 3000000 is copied as 1048577, 1048577 and 902846 bytes.
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), keep - copied));
      if (!source.Read(buffer.data(), chunk) || !out.Write(buffer.data(), chunk)) QX::ThrowIOError("Read", 159);
      copied += chunk;
    }
    QX::Serialise(out, preview);
  });
}

void NarrationLibrary::SetNarrationSavedCallback(CSharpCallback* callback) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_narrationSavedCallback = callback;
}

void NarrationLibrary::SetNarrationStrSavedCallback(CSharpCallback* callback) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_narrationStrSavedCallback = callback;
}

void NarrationLibrary::SetNarrationVRDeleteCallback(CSharpCallback* callback) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_narrationVRDeleteCallback = callback;
}

// Calls the callback without the lock, for the same reason as CreateNarrationFile.
void NarrationLibrary::NarrationDeletedFromVR() {
  CSharpCallback* callback = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    callback = m_narrationVRDeleteCallback;
  }
  if (callback) callback->PerformVoidCallback();
}
