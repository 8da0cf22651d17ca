/*
 * Keeps a tree of picture, card and other files on disk in step with an index of display
 * positions, flattens one chosen folder into a play list, and packs or unpacks folders as ZIP
 * archives. FolderLibrary holds the index; the code here adds locking, picture conversion and the
 * play list. Changes made through Change() reach RebuildActiveFiles() by the afterChange callback,
 * which queues the setting in m_pendingSetting; FlushSetting() writes it once the lock is
 * released. FreeName, MatchingPath, RebuildActiveFiles and CollectActiveFiles take no lock and
 * expect m_mutex to be held.
 */
#include "datalibraries/supplementallibrary.h"

#include <fcntl.h>
#include <json/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>

#include "capture/capturemanager.h"
#include "configsettings/configmanager.h"
#include "datalibraries/narrationlibrary.h"
#include "foundation/voxels/pngreader.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/zipreader.h"
#include "qxframework/qxfilesystem/zipwriter.h"

namespace fs = std::filesystem;
using Path = SupplementalLibrary::Path;

namespace {

// "indices.json" is read whole: a larger one is not an archive of ours.
constexpr uintmax_t kMaxIndicesBytes = 64u << 20;

// The dot stays in the result: "a.png" gives ".PNG", while "deck" gives an empty string.
std::string UpperExtension(const Path& path) {
  std::string extension = path.extension().string();
  // toupper is undefined for negative values other than EOF, and a signed char is negative for
  // bytes above 127; hence the cast.
  for (char& c : extension) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return extension;
}

// symlink_status looks at the link itself, so a symbolic link to a folder gives false, as does a
// missing path.
bool IsRealFolder(const Path& absolute) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(absolute, error));
}

// A dangling symbolic link counts as existing: its name is taken even though its target is gone.
bool Exists(const Path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// A path from a setting or an archive written elsewhere: "\" read as "/",
// empty and "." parts dropped ("..", kept, is refused where it is used).
Path CleanRelative(std::string text) {
  // "\deck\.\a.png" becomes "/deck/./a.png" here and "deck/a.png" after the loop; the root part is
  // dropped, so the result is relative.
  std::replace(text.begin(), text.end(), '\\', '/');
  Path clean;
  for (const Path& part : Path(text)) {
    if (!part.empty() && part != "." && part != "/") clean /= part;
  }
  return clean;
}

// Why an archive entry name could leave the folder it is unpacked into;
// empty when it stays inside.
std::string WhyNotPlain(std::string name) {
  if (name.find('\0') != std::string::npos) return "holds a NUL";
  // One trailing "/" marks a folder entry and is allowed: "deck/" is checked as "deck", whereas
  // "deck//" still ends in an empty part and is refused.
  if (!name.empty() && name.back() == '/') name.pop_back();
  if (name.empty() || name.front() == '/') return "is absolute or empty";
  if (name.size() >= 2 && name[1] == ':') return "names a drive";
  // Walks the parts between slashes: "a/../b" yields "a" and then "..", which is refused. Reaching
  // the last part without an objection returns the empty reason.
  for (size_t start = 0;;) {
    const size_t end = name.find('/', start);
    const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") return "leaves its folder";
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

size_t CountTreeFiles(const QX::ZipReader::Directory& node) {
  size_t count = node.m_files.size();
  for (const auto& [name, child] : node.m_subdirectories) count += CountTreeFiles(child);
  return count;
}

// Removes a temporary folder of an import that did not finish.
struct TemporaryFolder {
  // Empty means there is nothing to remove; ImportSlideShow clears it once the folder has moved
  // into the library.
  Path path;
  ~TemporaryFolder() {
    std::error_code error;
    if (!path.empty()) fs::remove_all(path, error);
  }
};

// fsync acts on the file, not on the descriptor that wrote it, so a fresh read-only descriptor is
// enough.
bool SyncFile(const Path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  // close stands first so that the descriptor is released even when fsync failed; a failure of
  // either gives false.
  return ::close(fd) == 0 && synced;
}

}  // namespace

SupplementalLibrary::SupplementalLibrary()
    : m_library([this] {
        FolderLibraryTraits traits;
        traits.folder = kFolder;
        traits.indexFile = kIndexFile;
        traits.kind = "supplemental";
        // The extension alone decides whether an entry is a file; the disk is not consulted.
        traits.isFileEntry = [](const fs::path& entry) { return GetFileFormat(entry) != kNoExtension; };
        // Runs while Change() holds m_mutex, which is not recursive, so RebuildActiveFiles must
        // not lock it. The captured pointer is also a reason the class cannot be copied: a copy
        // would call back into the original.
        traits.afterChange = [this] { RebuildActiveFiles(); };
        return traits;
      }()) {}

Path SupplementalLibrary::Folder() { return FolderLibrary::Root() / kFolder; }

int SupplementalLibrary::GetFileFormat(const Path& path) {
  const std::string extension = UpperExtension(path);
  if (extension == ".PNG") return kPng;
  if (extension == ".VXC") return kCard;
  if (extension.empty()) return kNoExtension;
  return kOther;
}

void SupplementalLibrary::FlushSetting() {
  std::optional<std::string> value;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Swapping leaves the member empty, so of two threads flushing at once one writes the value
    // and the other finds nothing. Several rebuilds before a flush leave just the last path.
    value.swap(m_pendingSetting);
  }
  // Saves the configuration and calls its callback, which may call us.
  if (value) ConfigManager::SetVariable(kActiveSetting, *value);
}

void SupplementalLibrary::ReloadLibrary() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // On failure the method leaves early and does not touch the active path or read the setting.
    if (!m_library.Reload()) return;
    // Must come before the rebuild, which queues m_activePath to be written back; rebuilding first
    // would queue the old path over the stored one.
    m_activePath = CleanRelative(ConfigManager::GetVariable<std::string>(kActiveSetting));
    RebuildActiveFiles();
  }
  FlushSetting();
}

std::map<int, std::vector<Path>> SupplementalLibrary::GetFiles() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::map<int, std::vector<Path>> files;
  // Files keep their library order within a format, and a format without files has no key in the
  // map.
  for (const Path& file : m_library.Files()) files[GetFileFormat(file)].push_back(file);
  return files;
}

std::vector<Path> SupplementalLibrary::GetFolders() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_library.Folders();
}

int SupplementalLibrary::GetIndexByPath(const Path& path) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_library.GetIndex(path);
}

std::map<Path, int> SupplementalLibrary::GetIndexMap() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_library.IndexMap();
}

// The operation passed in must not call a locking member of this class, because m_mutex is held
// while it runs.
bool SupplementalLibrary::Change(const std::function<bool(FolderLibrary&)>& change) {
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A change rebuilds the active-files list through the traits.
    done = change(m_library);
  }
  // If no rebuild took place and no older value is waiting, this does nothing, so a refused change
  // needs no branch of its own.
  FlushSetting();
  return done;
}

bool SupplementalLibrary::AddFolder(const Path& absolute) {
  return Change([&](FolderLibrary& library) { return library.CreateFolder(absolute); });
}

bool SupplementalLibrary::UpdateIndex(int newIndex, int oldIndex, const Path& path) {
  return Change([&](FolderLibrary& library) { return library.UpdateIndex(newIndex, oldIndex, path); });
}

bool SupplementalLibrary::MoveFilePath(const Path& from, const Path& to, int newIndex) {
  return Change([&](FolderLibrary& library) { return library.MoveFilePath(from, to, newIndex); });
}

bool SupplementalLibrary::RenameFile(const Path& from, const Path& to) {
  return Change([&](FolderLibrary& library) { return library.RenameFile(from, to); });
}

bool SupplementalLibrary::RemoveFile(const Path& path) {
  return Change([&](FolderLibrary& library) { return library.RemoveFile(path); });
}

std::string SupplementalLibrary::FreeName(const Path& folderEntry, const std::string& fileName) const {
  const Path plain(fileName);
  const std::string stem = plain.stem().string();
  const std::string extension = plain.extension().string();
  // A name is taken if it has a position, if it is listed, or if something sits at its place on
  // disk. Testing all three keeps a new entry from inheriting a leftover position or covering an
  // unlisted file.
  const auto listed = [&](const Path& entry) {
    const std::vector<Path>& files = m_library.Files();
    const std::vector<Path>& folders = m_library.Folders();
    return m_library.HasIndex(entry) || std::find(files.begin(), files.end(), entry) != files.end() ||
           std::find(folders.begin(), folders.end(), entry) != folders.end();
  };
  for (int n = 0; n < 10000; ++n) {
    // "slide.png" is tried first, then "slide_1.png" up to "slide_9999.png"; after that the empty
    // result tells the caller that no name was found.
    const std::string name = n == 0 ? fileName : stem + "_" + std::to_string(n) + extension;
    const Path entry = folderEntry / name;
    if (!listed(entry) && !Exists(FolderLibrary::Root() / entry)) return name;
  }
  return {};
}

std::string SupplementalLibrary::AddFile(const Path& source, const std::string& prefix) {
  std::string added;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::error_code error;
    // Prefix and file name are joined before the cleaning, so the prefix goes through it as well.
    const std::string wanted = NarrationLibrary::SafeName(prefix + source.filename().string());
    const std::string name = wanted.empty() ? std::string() : FreeName(kFolder, wanted);
    if (!fs::is_regular_file(source, error) || name.empty()) {
      LOG_WITH_POSITION(LOG_WARNING, "%s is not added to the supplemental library: %s.", source.c_str(),
                        name.empty() ? "no usable free name" : "not a file");
      return {};
    }
    // Counted before the new file is listed, which makes it the zero-based position after the last
    // entry: with entries at 0, 1 and 2 the new one gets 3.
    const int count = static_cast<int>(m_library.Listing(kFolder).size());
    Path entry = Path(kFolder) / name;
    if (GetFileFormat(name) == kPng) {
      PNGReader reader;
      if (!reader.OpenFiles({source.string()})) return {};
      const glm::ivec3 size = reader.GetSize();
      // Widened before multiplying, since 65536 x 65536 would overflow an int. The limit is
      // 268435456 pixels, so 16384 x 16384 still passes.
      if (static_cast<long long>(size.x) * size.y > kMaxSourcePixels) {
        LOG_WITH_POSITION(LOG_WARNING, "%s is not added: %d x %d pixels are more than a picture may have.",
                          source.c_str(), size.x, size.y);
        return {};
      }
      Raster image = reader.ReadBlock(glm::ivec3(0), glm::ivec3(size.x, size.y, 1), 0);
      // The picture writer takes 8-bit samples.
      if (image.Valid() && reader.GetDataType() != ProjectIO::UINT8) image = image.ConvertTo8Bit();
      if (!image.Valid()) {
        LOG_WITH_POSITION(LOG_WARNING, "%s is not added: its picture cannot be read.", source.c_str());
        return {};
      }
      // The writer turns captures' bottom-up rows upright: hand it the rows that way.
      image = image.MirrorY();
      if (size.x > kLongSide || size.y > kLongSide) {
        // Exact integer steps: the longer side becomes kLongSide, the other
        // is truncated and never 0.
        const long long longer = std::max(size.x, size.y);
        // 4000 x 3000 gives 1080 x 810, and 1080 x 1920 gives 607 x 1080, the width truncated from
        // 607.5. A 5000 x 2 strip would get height 0, which max raises to 1.
        const int w = std::max(1, static_cast<int>(static_cast<long long>(size.x) * kLongSide / longer));
        const int h = std::max(1, static_cast<int>(static_cast<long long>(size.y) * kLongSide / longer));
        image = image.Resize(glm::ivec3(w, h, 1), true);
      }
      std::string written;
      // The stored path comes back through the callback. The test below relies on the callback
      // having run before this call returns, and takes a path still empty as failure.
      WritePngFile(image, entry.string(), QX::Location::ProgramData, false,
                   [&written](const std::string& path) { written = path; });
      // EntryOf overwrites entry with the entry of the path that was really written, so the index
      // describes that file and not merely the name asked for.
      if (written.empty() || !m_library.EntryOf(written, entry)) {
        LOG_WITH_POSITION(LOG_WARNING, "%s is not added: the picture could not be stored.", source.c_str());
        return {};
      }
    } else {
      QX::FileSystem::MkDirs(Folder());
      if (!QX::FileSystem::Copy(source, QX::Location::WorkingDir, FolderLibrary::Root() / entry,
                                QX::Location::WorkingDir)) {
        LOG_WITH_POSITION(LOG_WARNING, "%s could not be copied into the supplemental library.", source.c_str());
        // A copy that broke off may have left part of a file; removing it frees the name for
        // another try.
        fs::remove(FolderLibrary::Root() / entry, error);
        return {};
      }
    }
    m_library.AddFile(entry);
    m_library.SetIndex(entry, count);
    m_library.Save();
    // Called directly because this method does not go through Change(). The rebuild reads the
    // listing and the positions, so both have to be set by now.
    RebuildActiveFiles();
    added = entry.generic_string();
  }
  FlushSetting();
  return added;
}

bool SupplementalLibrary::AddPath(const Path& path) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Path absolute;
    // Resolve serves as a gate here: a path it refuses is not listed, and the absolute path it
    // yields is not used further.
    if (!m_library.Resolve(path, absolute)) return false;
    m_library.AddFile(path);
    m_library.SetIndex(path, static_cast<int>(m_library.Listing(kFolder).size()) - 1);
    m_library.Save();
    RebuildActiveFiles();
  }
  FlushSetting();
  return true;
}

std::string SupplementalLibrary::MatchingPath(const std::string& fileName) const {
  const Path wanted(fileName);
  const std::string stem = wanted.stem().string();
  const std::string extension = UpperExtension(wanted);
  for (const Path& file : m_library.Files()) {
    // Folders are ignored on both sides, so asking for "slide.PNG" finds
    // "supplemental/deck/slide.png". With several matches the first in library order wins.
    if (file.stem() == stem && UpperExtension(file) == extension) return file.generic_string();
  }
  return {};
}

std::string SupplementalLibrary::GetPath(const std::string& fileName) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return MatchingPath(fileName);
}

bool SupplementalLibrary::HasFile(const std::string& fileName) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return !MatchingPath(fileName).empty();
}

void SupplementalLibrary::SetActiveFilesList(const Path& directory) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_activePath = CleanRelative(directory.string());
    RebuildActiveFiles();
  }
  FlushSetting();
}

void SupplementalLibrary::RebuildActiveFiles() {
  m_activeFilesList.clear();
  const Path folder = Path(kFolder) / m_activePath;
  Path absolute;
  // An empty path stands for "supplemental" itself and skips the check. If Resolve refuses the
  // folder the list stays empty, yet the path is still kept, queued for the setting and flagged
  // dirty.
  if (m_activePath.empty() || m_library.Resolve(folder, absolute)) CollectActiveFiles(folder);
  // Queued, not written: the lock is held here, and writing the setting may call back into this
  // class. Each locking caller therefore has to run FlushSetting() after unlocking.
  m_pendingSetting = m_activePath.generic_string();
  m_isActiveDirectoryDirty = true;
}

void SupplementalLibrary::CollectActiveFiles(const Path& folderEntry) {
  // Of two entries at one position the later in the listing is shown.
  std::map<int, Path> byPosition;
  for (const std::string& name : m_library.Listing(folderEntry)) {
    const Path entry = folderEntry / name;
    byPosition[m_library.GetIndex(entry)] = entry;
  }
  // Goes by ascending position and expands a folder where it stands: with a.png at 0, deck at 1
  // holding x.png and y.png, and b.png at 2, the list becomes a, x, y, b.
  for (const auto& [position, entry] : byPosition) {
    // An entry without an extension is taken for a folder, and is skipped when the disk shows no
    // real folder there.
    if (GetFileFormat(entry) != kNoExtension) {
      m_activeFilesList.push_back(entry);
    } else if (IsRealFolder(FolderLibrary::Root() / entry)) {
      // Links are not followed: the list stays inside the library.
      CollectActiveFiles(entry);
    }
  }
}

std::vector<Path> SupplementalLibrary::GetActiveFilesList() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Returned as a copy, so the caller can step through it after the lock is gone while another
  // thread rebuilds the member.
  return m_activeFilesList;
}

Path SupplementalLibrary::GetActivePath() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_activePath;
}

bool SupplementalLibrary::GetIsActiveDirectoryDirty() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_isActiveDirectoryDirty;
}

void SupplementalLibrary::SetIsActiveDirectoryDirty(bool dirty) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_isActiveDirectoryDirty = dirty;
}

bool SupplementalLibrary::ExportSlideShow(const Path& path, const Path& destination) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Path absolute;
  Path folderEntry;
  // EntryOf turns the resolved path back into an entry path, the base from which the names inside
  // the archive are made relative.
  if (!m_library.Resolve(path, absolute) || !m_library.EntryOf(absolute, folderEntry)) return false;
  if (!Exists(absolute)) {
    LOG_WITH_POSITION(LOG_WARNING, "The supplemental entry %s does not exist: nothing exported.", path.c_str());
    return false;
  }
  if (!IsRealFolder(absolute)) {
    if (Exists(destination)) {
      LOG_WITH_POSITION(LOG_WARNING, "%s exists already: %s is not exported over it.", destination.c_str(),
                        path.c_str());
      return false;
    }
    return QX::FileSystem::Copy(absolute, QX::Location::WorkingDir, destination, QX::Location::WorkingDir);
  }

  std::vector<Path> folders;
  std::vector<Path> files;
  m_library.Collect(absolute, folders, files);
  // The archive's own "indices.json" takes the top-level name.
  const auto reserved = [&](const Path& file) { return file.lexically_relative(folderEntry) == kIndicesName; };
  // The null value turns into an array at the first append. A folder with nothing to list thus
  // writes "null", which ImportSlideShow accepts as an empty list.
  Json::Value indices(Json::nullValue);
  for (const std::vector<Path>* group : {&files, &folders}) {
    for (const Path& entry : *group) {
      if (group == &files && reserved(entry)) {
        LOG_WITH_POSITION(LOG_WARNING, "%s is left out of the slide show: the archive's index takes its name.",
                          entry.c_str());
        continue;
      }
      Json::Value element;
      element["index"] = m_library.GetIndex(entry);
      // "supplemental/deck/a.png" exported from "supplemental/deck" is written as "a.png", so the
      // archive does not depend on the folder's name here.
      element["path"] = entry.lexically_relative(folderEntry).generic_string();
      indices.append(element);
    }
  }
  const std::string text = Json::StyledWriter().write(indices);

  const std::string archive = destination.string() + kArchiveExtension;
  if (Exists(archive)) {
    LOG_WITH_POSITION(LOG_WARNING, "%s exists already: the slide show is not exported over it.", archive.c_str());
    return false;
  }
  // Created beside the archive so that the final rename stays within one file system. mkstemp
  // replaces the six X in place, so the string holds the real name afterwards.
  std::string temporary = archive + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    LOG_WITH_POSITION(LOG_ERROR, "Can not create zip file! %s: %s", archive.c_str(), std::strerror(errno));
    return false;
  }
  ::close(fd);
  bool ok = true;
  {
    // The enclosing block ends the life of the writer and its file handle before the file is
    // synced and renamed.
    QX::FileHandle out = QX::FileSystem::OpenFile(Path(temporary), QX::IFile::FILE_WRITE, QX::Location::WorkingDir);
    ok = out.Valid();
    if (!ok) LOG_WITH_POSITION(LOG_ERROR, "Can not create zip file! %s", archive.c_str());
    QX::ZipWriter zip(out, "");
    // Folder entries are needed because the import refuses files that have no place in the folder
    // tree. The trailing "/" marks the entry as a folder.
    for (size_t i = 0; ok && i < folders.size(); ++i) {
      ok = zip.AddDirectory((folders[i].lexically_relative(folderEntry).generic_string() + "/").c_str());
    }
    for (size_t i = 0; ok && i < files.size(); ++i) {
      // Must match the skip in the index loop above, or the index and the contents would disagree.
      if (reserved(files[i])) continue;
      const QX::FileHandle file =
          QX::FileSystem::OpenFile(FolderLibrary::Root() / files[i], QX::IFile::FILE_READ, QX::Location::WorkingDir);
      if (!file.Valid()) {
        LOG_WITH_POSITION(LOG_ERROR, "Can not create zip file!. %s cannot be read.", files[i].c_str());
        ok = false;
        break;
      }
      ok = zip.AddFile(files[i].lexically_relative(folderEntry), file, QX::ZipWriter::STORED);
    }
    if (ok) {
      QX::FileHandle index(new MemoryFileAppenable());
      ok = index.Write(text.data(), text.size());
      // Writing left the position at the end; rewinding lets the entry be read from its start.
      index.Seek(0);
      ok = ok && zip.AddFile(kIndicesName, index, QX::ZipWriter::STORED);
    }
    // Close stands left of the && so that it runs even after an earlier failure; its own failure
    // spoils the result too.
    ok = zip.Close() && ok;
  }
  // In place only when whole, and never over a file that appeared meanwhile.
  if (ok && (!SyncFile(temporary) ||
             ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, archive.c_str(), RENAME_NOREPLACE) != 0)) {
    LOG_WITH_POSITION(LOG_ERROR, "The slide show %s could not be put in place: %s", archive.c_str(),
                      std::strerror(errno));
    ok = false;
  }
  // The steps after mkstemp record a failure in ok instead of returning, so that this removal is
  // reached.
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

std::vector<Path> SupplementalLibrary::ImportSlideShow(const Path& archive) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Until the rename further down the library's index is untouched, so a refusal has nothing to
  // undo except the temporary folder.
  const auto refuse = [&](const std::string& why) {
    LOG_WITH_POSITION(LOG_WARNING, "The slide show %s is not imported: %s.", archive.c_str(), why.c_str());
    return std::vector<Path>();
  };
  const QX::FileHandle file = QX::FileSystem::OpenFile(archive, QX::IFile::FILE_READ, QX::Location::WorkingDir);
  if (!file.Valid()) return refuse("it cannot be opened");
  // Archives made on Windows separate folders with "\".
  QX::ZipReader reader(file, "", true);
  if (!reader.IsValid()) return refuse("it is not a readable ZIP archive");
  for (const QX::ZipReader::EntryName& entry : reader.GetEntryNames()) {
    if (entry.symbolicLink) return refuse("\"" + entry.name + "\" is a symbolic link");
    if (entry.cutAtNul) return refuse("\"" + entry.name + "\" is named with a NUL");
    const std::string why = WhyNotPlain(entry.name);
    if (!why.empty()) return refuse("the entry name \"" + entry.name + "\" " + why);
  }
  // Two entries of one name share a single place in the tree, so the tree then counts fewer files
  // than the archive has. Comparing the totals catches this before anything is unpacked.
  if (CountTreeFiles(*reader.GetDirectory("")) != reader.GetEntryCount()) {
    return refuse("some of its files have no place (no folder entry, or a name given twice)");
  }
  const std::string stem = NarrationLibrary::SafeName(archive.stem().string());
  if (stem.empty()) return refuse("its name gives no folder name");

  // Unpacked beside the library folder, moved in only once everything checked.
  if (!QX::FileSystem::MkDirs(Folder())) return refuse("the library folder cannot be made");
  std::string pattern = (FolderLibrary::Root() / ".slides-import-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return refuse(std::string("no temporary folder: ") + std::strerror(errno));
  // From here on an early return removes the folder through the destructor.
  TemporaryFolder unpacked{pattern};
  if (!reader.UnzipTo(unpacked.path.string())) return refuse("it could not be unpacked whole");

  struct Listed {
    Path path;
    int index;
  };
  std::vector<Listed> listed;
  const Path indicesPath = unpacked.path / kIndicesName;
  std::error_code error;
  if (fs::is_regular_file(fs::symlink_status(indicesPath, error))) {
    // file_size returns the largest uintmax_t on error, so a size that cannot be read is refused
    // here as well.
    if (fs::file_size(indicesPath, error) > kMaxIndicesBytes) return refuse("its indices.json is too large");
    const QX::FileHandle indicesFile = QX::FileSystem::OpenFile(indicesPath, QX::IFile::FILE_READ,
                                                                QX::Location::WorkingDir);
    const std::string text = indicesFile.Valid() ? indicesFile.ReadAll() : std::string();
    Json::Value root;
    // Blank text is let through and leaves root null, which counts as a list without entries.
    if (text.find_first_not_of(" \t\r\n") != std::string::npos && !Json::Reader().parse(text, root, false)) {
      return refuse("its indices.json is not JSON");
    }
    if (!root.isNull() && !root.isArray()) return refuse("its indices.json is not a list");
    for (const Json::Value& element : root) {
      // isObject has to come first, because JsonCpp does not allow a key lookup on a number or
      // string. A missing key reads as null and fails the type tests.
      if (!element.isObject() || !element["index"].isInt() || !element["path"].isString()) {
        return refuse("its indices.json holds an element without an index and a path");
      }
      std::string text = element["path"].asString();
      std::replace(text.begin(), text.end(), '\\', '/');
      std::string why = WhyNotPlain(text);
      Path inside;
      // The name is first judged as text, then resolved against the unpacked tree, so a bad path
      // is refused before the folder is moved.
      if (why.empty() && !QX::FileSystem::ResolveInside(unpacked.path, text, inside, &why)) why = "leads out";
      if (!why.empty()) return refuse("its indices.json names \"" + text + "\", which " + why);
      listed.push_back({CleanRelative(text), element["index"].asInt()});
    }
    // Removed before the move, so the archive's index does not turn up as a file in the library.
    fs::remove(indicesPath, error);
  }

  // A taken name is never merged into: the folder gets a free one.
  Path folderEntry;
  for (int attempt = 0; attempt < 100 && folderEntry.empty(); ++attempt) {
    const std::string name = FreeName(kFolder, stem);
    if (name.empty()) break;
    const Path target = Folder() / name;
    // EEXIST means the name was taken after FreeName looked; the next round sees the newcomer and
    // tries another name. Other errors would not go away by retrying and end the import.
    if (::renameat2(AT_FDCWD, unpacked.path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      folderEntry = Path(kFolder) / name;
    } else if (errno != EEXIST) {
      return refuse(std::string("it cannot be moved into the library: ") + std::strerror(errno));
    }
  }
  if (folderEntry.empty()) return refuse("no free folder name");
  // The folder now belongs to the library. With the path cleared, the destructor does not remove
  // whatever might bear the old name later.
  unpacked.path.clear();

  std::vector<Path> result{folderEntry};
  for (const Listed& entry : listed) {
    // Paths in the list are relative to the archive: "a.png" from an archive unpacked as "deck"
    // becomes "supplemental/deck/a.png".
    const Path path = folderEntry / entry.path;
    m_library.SetIndex(path, entry.index);
    if (GetFileFormat(path) == kNoExtension) m_library.AddFolder(path);
    else m_library.AddFile(path);
    result.push_back(path);
  }
  m_library.AddFolder(folderEntry);
  // The folder is listed by now, hence the minus one: with three earlier entries the size is 4 and
  // the position 3. AddFile counts before listing and needs no subtraction.
  m_library.SetIndex(folderEntry, static_cast<int>(m_library.Listing(kFolder).size()) - 1);
  m_library.Save();
  return result;
}
