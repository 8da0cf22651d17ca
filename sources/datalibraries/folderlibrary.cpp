/*
 * Keeps an ordered list of the files and folders below one library folder, with the order stored
 * in an index file because the disk has none. Entries are paths relative to Root() that begin with
 * the library folder, and each has a position among its siblings. Reload fills the lists and the
 * index map from the index file, scanning the tree first when that file is absent. The editing
 * methods check their paths, change the disk or the positions, bring map and lists into line, and
 * end in Changed, which saves and notifies. MoveFilePath only renumbers, so RenameFile has to run
 * before it.
 */
#include "datalibraries/folderlibrary.h"

#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <set>

#include "foundation/swcmanager/detail/filereplace.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/location.h"

namespace fs = std::filesystem;
using Path = FolderLibrary::Path;

namespace {

// Index files written elsewhere may hold backslashes.
Path EntryFromText(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return Path(text).lexically_normal();
}

bool IsRealFolder(const Path& absolute) {
  std::error_code error;
  // A link is listed, never followed: no scan or delete leaves the tree.
  return fs::is_directory(fs::symlink_status(absolute, error));
}

// Removes every copy of the value; the order of the others stays.
void EraseValue(std::vector<Path>& list, const Path& value) {
  list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

void AppendOnce(std::vector<Path>& list, const Path& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

FolderLibrary::FolderLibrary(FolderLibraryTraits traits) : m_traits(std::move(traits)) {}

Path FolderLibrary::Root() { return QX::Location::GetFolder(QX::Location::ProgramData); }

// An unknown entry also gives 0, the same as a first position; HasIndex tells the two apart.
int FolderLibrary::GetIndex(const Path& entry) const {
  const auto found = m_indexMap.find(entry);
  return found == m_indexMap.end() ? 0 : found->second;
}

void FolderLibrary::AddFile(const Path& entry) { AppendOnce(m_files, entry); }

void FolderLibrary::AddFolder(const Path& entry) { AppendOnce(m_folders, entry); }

// Turns an entry into an absolute path, or logs the reason and refuses. With the library folder
// "Lib", "Lib/a/b.txt" leaves the rest "a/b.txt" to be resolved inside Folder(), while
// "Other/b.txt" and "Lib" alone are refused. So no edit can rename or delete the library folder
// itself.
bool FolderLibrary::Resolve(const Path& entry, Path& absolute) const {
  auto part = entry.begin();
  std::string why = "\"" + entry.string() + "\" does not begin with the library folder";
  Path rest;
  if (part != entry.end() && *part == m_traits.folder) {
    for (++part; part != entry.end(); ++part) rest /= *part;
    if (rest.empty()) why = "\"" + entry.string() + "\" names the library folder itself";
    else if (QX::FileSystem::ResolveInside(Folder(), rest, absolute, &why)) return true;
  }
  LogMessage(LOG_WARNING, "The %s library refuses the path %s.", m_traits.kind.c_str(), why.c_str());
  return false;
}

// The reverse of Resolve. Both sides are made canonical, so links and ".." in either path do not
// spoil the relative path. The weak form also accepts a path whose end does not exist yet, which
// CreateFolder needs.
bool FolderLibrary::EntryOf(const Path& absolute, Path& entry) const {
  std::error_code error;
  const Path root = fs::weakly_canonical(Root(), error);
  const Path full = fs::weakly_canonical(absolute, error);
  const Path relative = full.lexically_relative(root);
  Path resolved;
  if (error || relative.empty() || !Resolve(relative, resolved)) return false;
  entry = relative;
  return true;
}

// The names directly inside a folder, in whatever order the file system yields them. A folder that
// cannot be read gives an empty or shortened list, not an exception.
std::vector<std::string> FolderLibrary::Listing(const Path& folderEntry) const {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(Root() / folderEntry, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

void FolderLibrary::Scan(const Path& absoluteFolder) {
  Path folderEntry;
  // EntryOf refuses the library folder itself, so the start of a scan needs its own case.
  if (absoluteFolder == Folder()) folderEntry = m_traits.folder;
  else if (!EntryOf(absoluteFolder, folderEntry)) return;
  const std::vector<std::string> names = Listing(folderEntry);
  for (size_t i = 0; i < names.size(); ++i) {
    const Path entry = folderEntry / names[i];
    // Positions start again at 0 in each folder and follow the listing order.
    m_indexMap[entry] = static_cast<int>(i);
    if (IsRealFolder(Root() / entry)) {
      m_folders.push_back(entry);
      Scan(Root() / entry);
    } else {
      m_files.push_back(entry);
    }
  }
}

// Walks like Scan but leaves the lists and the index map alone. A folder comes before its
// contents. RenameFile appends entries in the order found here, so the sorting choice shows in the
// lists afterwards.
void FolderLibrary::Collect(const Path& absoluteFolder, std::vector<Path>& folders, std::vector<Path>& files) const {
  Path folderEntry;
  if (!EntryOf(absoluteFolder, folderEntry)) return;
  std::vector<std::string> names = Listing(folderEntry);
  if (m_traits.collectSortedBackwards) {
    std::sort(names.begin(), names.end());
    std::reverse(names.begin(), names.end());
  }
  for (const std::string& name : names) {
    const Path entry = folderEntry / name;
    if (IsRealFolder(Root() / entry)) {
      folders.push_back(entry);
      Collect(Root() / entry, folders, files);
    } else {
      files.push_back(entry);
    }
  }
}

bool FolderLibrary::Save() {
  // The styled writer's layout, written straight from the map: building a
  // document of 10,000 small objects first would cost several times the write.
  std::string text;
  // An empty library is written as null, which Reload accepts and reads as no entries.
  if (m_indexMap.empty()) {
    text = "null\n";
  } else {
    text.reserve(m_indexMap.size() * 64);
    text += "[\n";
    for (auto it = m_indexMap.begin(); it != m_indexMap.end(); ++it) {
      text += "   {\n      \"index\" : ";
      text += std::to_string(it->second);
      text += ",\n      \"path\" : ";
      text += Json::valueToQuotedString(it->first.generic_string().c_str());
      text += std::next(it) == m_indexMap.end() ? "\n   }\n" : "\n   },\n";
    }
    text += "]\n";
  }
  QX::FileSystem::MkDirs(Root());
  if (SWCP::detail::ReplaceFileContent(IndexPath().string(), text) != SWCP::detail::WriteResult::Written) {
    LOG_WITH_POSITION(LOG_ERROR, "Could not save the %s library to %s", m_traits.kind.c_str(), IndexPath().c_str());
    return false;
  }
  return true;
}

bool FolderLibrary::Changed() {
  const bool saved = Save();
  // Runs even after a failed save, because the lists and positions in memory have changed by then.
  if (m_traits.afterChange) m_traits.afterChange();
  return saved;
}

bool FolderLibrary::Reload() {
  std::error_code error;
  if (!fs::is_regular_file(IndexPath(), error)) {
    m_files.clear();
    Scan(Folder());
    // The fresh scan is written out and read back below, so scanned and stored entries pass the
    // same checks.
    Save();
  }
  QX::FileHandle file = QX::FileSystem::OpenFile(IndexPath(), QX::IFile::FILE_READ, QX::Location::WorkingDir);
  const std::string text = file.Valid() ? file.ReadAll() : std::string();
  Json::Value root;
  Json::Reader reader;
  if (!reader.parse(text, root, false)) {
    LOG_WITH_POSITION(LOG_WARNING, ("Failed to parse " + m_traits.kind + " library: %s").c_str(),
                      reader.getFormattedErrorMessages().c_str());
    return false;
  }
  // Cleared only once the text has parsed: a damaged index file returns false above and leaves the
  // lists as they were.
  m_folders.clear();
  m_files.clear();
  if (!root.isArray() && !root.isObject()) return true;
  std::set<Path> seen;  // a path listed twice in the file is listed once
  for (const Json::Value& element : root) {
    if (!element.isObject() || !element["index"].isInt() || !element["path"].isString()) {
      LogMessage(LOG_WARNING, "The %s library skips an index element without an index and a path.",
                 m_traits.kind.c_str());
      continue;
    }
    const Path entry = EntryFromText(element["path"].asString());
    Path absolute;
    if (!Resolve(entry, absolute)) continue;
    // Set before the duplicate check, so the last element decides the position: a path listed with
    // index 2 and then 5 gets 5, but keeps its first place in the list.
    m_indexMap[entry] = element["index"].asInt();
    if (!seen.insert(entry).second) continue;
    // The index file does not record the kind, so the library's own rule decides it from the path,
    // without looking at the disk.
    if (m_traits.isFileEntry(entry)) m_files.push_back(entry);
    else m_folders.push_back(entry);
  }
  return true;
}

bool FolderLibrary::CreateFolder(const Path& absolute) {
  Path entry;
  if (!EntryOf(absolute, entry)) return false;
  std::error_code error;
  if (fs::exists(fs::symlink_status(Root() / entry, error))) {
    LogMessage(LOG_WARNING, "The %s folder %s exists already.", m_traits.kind.c_str(), entry.c_str());
    return false;
  }
  // Counted before the folder is made, so it goes last: beside three existing entries it gets
  // position 3.
  const int count = static_cast<int>(Listing(entry.parent_path()).size());
  if (!QX::FileSystem::MkDirs(Root() / entry)) return false;
  m_indexMap[entry] = count;
  AppendOnce(m_folders, entry);
  return Changed();
}

// Moves an entry within its folder and shifts the siblings between the two positions by one. With
// a0 b1 c2 d3, moving d from 3 to 1 gives b2 c3 d1; moving a from 0 to 2 gives b0 c1 a2. The
// caller supplies oldIndex; it is not checked against the map.
bool FolderLibrary::UpdateIndex(int newIndex, int oldIndex, const Path& entry) {
  Path absolute;
  if (newIndex == oldIndex || !Resolve(entry, absolute)) return false;
  m_indexMap[entry] = newIndex;
  for (const std::string& name : Listing(entry.parent_path())) {
    const Path sibling = entry.parent_path() / name;
    if (sibling == entry) continue;
    // A sibling without a position is added here with 0 and then shifted like the rest.
    int& u = m_indexMap[sibling];
    if (newIndex <= u && u < oldIndex) ++u;
    else if (oldIndex < u && u <= newIndex) --u;
  }
  return Changed();
}

bool FolderLibrary::MoveFilePath(const Path& from, const Path& to, int newIndex) {
  Path absolute;
  if (!Resolve(from, absolute) || !Resolve(to, absolute)) return false;
  if (!HasIndex(to)) {
    LogMessage(LOG_WARNING, "The %s entry %s has no position to move.", m_traits.kind.c_str(), to.c_str());
    return false;
  }
  // The position the entry had in its old folder, carried to the new path by RenameFile.
  const int current = m_indexMap[to];
  // Closes the gap left in the old folder. Within one folder, x0 y1 z2 w3 with y renamed and sent
  // to 2 first becomes x0 z1 w2; the next loop then moves w to 3, leaving 2 free.
  for (const std::string& name : Listing(from.parent_path())) {
    if (name == from.filename()) continue;
    int& v = m_indexMap[from.parent_path() / name];
    if (v > current) --v;
  }
  for (const std::string& name : Listing(to.parent_path())) {
    const auto sibling = m_indexMap.find(to.parent_path() / name);
    if (sibling != m_indexMap.end() && sibling->first != to && sibling->second >= newIndex) ++sibling->second;
  }
  m_indexMap[to] = newIndex;
  return Changed();
}

bool FolderLibrary::RenameFile(const Path& from, const Path& to) {
  Path source;
  Path target;
  if (!Resolve(from, source) || !Resolve(to, target)) return false;
  std::error_code error;
  // Needed because rename replaces an existing file on POSIX systems. The link itself is tested,
  // so a dangling link also counts as taken.
  if (fs::exists(fs::symlink_status(target, error))) {
    LogMessage(LOG_WARNING, "%s is not renamed: %s exists already.", from.c_str(), to.c_str());
    return false;
  }
  const bool folder = IsRealFolder(source);
  std::vector<Path> folders;
  std::vector<Path> files;
  // The contents must be gathered while the old path still exists; after the rename, Collect would
  // find nothing there.
  if (folder) Collect(source, folders, files);
  fs::create_directories(target.parent_path(), error);
  if (std::rename(source.c_str(), target.c_str()) != 0) {
    LogMessage(LOG_WARNING, "%s could not be renamed to %s.", from.c_str(), to.c_str());
    return false;
  }
  const auto moveEntry = [&](const Path& oldPath, const Path& newPath) {
    const auto found = m_indexMap.find(oldPath);
    if (found == m_indexMap.end()) return;
    // Copied out first, since erasing invalidates the iterator.
    const int index = found->second;
    m_indexMap.erase(found);
    m_indexMap[newPath] = index;
  };
  // Swaps the leading part of a path: renaming "Lib/a" to "Lib/b" turns "Lib/a/x/y" into
  // "Lib/b/x/y".
  const auto below = [&](const Path& inside) { return to / inside.lexically_relative(from); };
  for (const Path& sub : folders) {
    moveEntry(sub, below(sub));
    if (std::find(m_folders.begin(), m_folders.end(), sub) != m_folders.end()) {
      EraseValue(m_folders, sub);
      AppendOnce(m_folders, below(sub));
    }
  }
  for (const Path& file : files) {
    EraseValue(m_files, file);
    moveEntry(file, below(file));
    AppendOnce(m_files, below(file));
  }
  moveEntry(from, to);
  if (folder) {
    EraseValue(m_folders, from);
    AppendOnce(m_folders, to);
  } else {
    EraseValue(m_files, from);
    AppendOnce(m_files, to);
  }
  return Changed();
}

bool FolderLibrary::RemoveFile(const Path& entry) {
  Path absolute;
  if (!HasIndex(entry) || !Resolve(entry, absolute)) return false;
  const bool folder = IsRealFolder(absolute);
  std::vector<Path> folders;
  std::vector<Path> files;
  // Gathered before the delete, as the entries below the folder must leave the map and lists too.
  if (folder) Collect(absolute, folders, files);
  if (!QX::FileSystem::Delete(entry, QX::Location::ProgramData)) {
    LogMessage(LOG_WARNING, "The %s entry %s could not be deleted.", m_traits.kind.c_str(), entry.c_str());
    return false;
  }
  const int removed = m_indexMap[entry];
  m_indexMap.erase(entry);
  // Closes the gap: with a0 b1 c2, removing b moves c to 1.
  for (const std::string& name : Listing(entry.parent_path())) {
    const Path sibling = entry.parent_path() / name;
    if (sibling == entry) continue;
    int& v = m_indexMap[sibling];
    if (v > removed) --v;
  }
  EraseValue(m_folders, entry);
  EraseValue(m_files, entry);
  for (const Path& sub : folders) {
    EraseValue(m_folders, sub);
    m_indexMap.erase(sub);
  }
  for (const Path& file : files) {
    EraseValue(m_files, file);
    m_indexMap.erase(file);
  }
  return Changed();
}
