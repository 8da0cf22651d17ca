/*
 * Resolves a path against a location and opens, lists, copies, moves or deletes what it names.
 * Opening from Resources asks the registered archives first and then the search folders, and the
 * first match wins. WorkingDir takes the path as given, while the other locations join it to their
 * own folder after a purely lexical check. Delete and Rename also follow symbolic links in
 * MayModify before they act. The archive and folder lists are shared by the whole process without
 * a lock, so changing them must not overlap with lookups on other threads.
 */
#include "qxframework/qxfilesystem/filesystem.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include <utf8.h>

#include "platform/filelock.h"
#include "platform/knownfolders.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/zipreader.h"

namespace QX {

namespace fs = std::filesystem;
using Path = FileSystem::Path;

namespace {

// Process-wide lists, filled at start-up and kept until the process ends.
std::vector<ZipReaderPtr>& Archives() {
  // Allocated once and never freed, so no destructor at process exit can pull the list away from
  // code that still runs.
  static auto* archives = new std::vector<ZipReaderPtr>();
  return *archives;
}

std::vector<Path>& SearchFolders() {
  static auto* folders = new std::vector<Path>();
  return *folders;
}

// A path that names something below its base: relative, and no ".." that
// climbs above where it starts.
bool StaysBelowBase(const Path& path) {
  if (path.has_root_path()) return false;
  // Depth below the base so far: "a/../b" runs 1, 0, 1 and passes, "a/../../b" runs 1, 0, -1 and
  // fails. An empty path passes too and then stands for the base itself.
  int depth = 0;
  for (const Path& part : path) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return true;
}

// Product folder / path for a known-folder location; false when the path
// would leave the product folder.
bool InLocation(const Path& path, Location::Type location, Path& full) {
  // A location without a folder is refused before GetFolder is asked for one, and full is left
  // untouched on failure.
  if (!Location::HasFolder(location) || !StaysBelowBase(path)) return false;
  full = Location::GetFolder(location) / path;
  return true;
}

// Whether `inner` is `outer` or lies below it (both lexically normal).
bool IsWithin(const Path& inner, const Path& outer) {
  // Compares whole path elements, not characters: "/a/b/c" is within "/a/b", but "/a/bc" is not,
  // because "bc" differs from "b".
  auto mismatch = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  if (mismatch.first == outer.end()) return true;
  // "a/b/" against "a/b": a trailing empty element is no difference.
  return std::next(mismatch.first) == outer.end() && mismatch.first->empty() && mismatch.second == inner.end();
}

Path Resolved(const Path& path) {
  std::error_code ignored;
  // weakly_canonical follows links in the part of the path that exists and normalizes the rest as
  // text, so the destination of a rename can be checked before it is there.
  Path resolved = fs::weakly_canonical(fs::absolute(path, ignored), ignored);
  // When resolving fails, the absolute path normalized as text stands in, so that the checks still
  // have something to compare.
  if (resolved.empty()) resolved = fs::absolute(path, ignored).lexically_normal();
  // Drops a trailing separator, "/a/b/" becoming "/a/b", so that equal folders compare equal. The
  // root is its own parent and stays as it is.
  if (!resolved.empty() && resolved.filename().empty()) resolved = resolved.parent_path();
  return resolved;
}

// Where a delete or a move may act: strictly below the location's folder,
// also once symbolic links on the way (the last one included) are followed.
// WorkingDir has no folder of its own: there the root, the home folder, the
// current folder and the folders above them are refused. False (logged)
// with the reason when the path is refused; full receives the path to act on.
bool MayModify(const Path& path, Location::Type location, Path& full, const char* operation) {
  const char* why = nullptr;
  // Used for the emptiness test alone: "a/.." normalizes to ".", which would mean the location's
  // folder itself.
  const Path normal = path.lexically_normal();
  if (path.empty() || normal.empty() || normal == ".") {
    why = "it names no file or folder below the location";
  } else if (location == Location::WorkingDir) {
    // full keeps the path as given while the checks below use the resolved one, since remove_all
    // and rename act on a final symbolic link itself and not on its target.
    full = path;
    const Path target = Resolved(path);
    std::error_code ignored;
    const char* home = std::getenv("HOME");
    // An unset or empty HOME stays an empty path, which the loop skips.
    const Path protectedFolders[] = {fs::current_path(ignored), home && *home ? Resolved(home) : Path()};
    if (target == target.root_path()) why = "it is the root folder";
    // The target is the outer path here. With /home/u/work as the current folder, the targets
    // /home/u/work, /home/u and /home are refused, while /home/u/work/tmp passes.
    for (const Path& folder : protectedFolders)
      if (!why && !folder.empty() && IsWithin(Resolved(folder), target))
        why = "it is the current or the home folder, or holds one of them";
  } else if (!InLocation(path, location, full)) {
    why = "it leaves the location's folder";
  } else {
    const Path base = Resolved(Location::GetFolder(location));
    const Path target = Resolved(full);
    // The parent needs a check of its own. If base/out links to /other and /other/x links back to
    // base/y, then "out/x" resolves to a target inside the base, yet the entry that would be
    // removed lies in /other.
    const Path parent = Resolved(full.parent_path());
    if (target == base || !IsWithin(target, base) || !IsWithin(parent, base))
      why = "it leads out of the location's folder (through \"..\" or a symbolic link)";
  }
  if (why) LOG_WITH_POSITION(LOG_ERROR, "%s of \"%s\" refused: %s.", operation, path.c_str(), why);
  return why == nullptr;
}

bool Exists(const Path& path) {
  // With the error code a path that cannot be queried counts as absent instead of raising an
  // exception.
  std::error_code error;
  return fs::exists(path, error);
}

// Matches the flags StdioFile opens with: these two modes lack O_CREAT, so making parent folders
// for them would only leave empty folders behind.
bool ModeMayCreate(IFile::MODE mode) { return mode != IFile::FILE_READ && mode != IFile::FILE_READ_UPDATE; }

// Creates one folder private to the user. False when a folder of that name is
// there already; anything else that stops it raises filesystem_error.
bool MakePrivateFolder(const Path& path) {
  // The mode is given at creation, so the folder is at no moment open to others; the umask can
  // only take bits away.
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  // Saved at once, because the is_directory call below may overwrite errno.
  const int error = errno;
  std::error_code ignored;
  // EEXIST also comes up when a plain file has the name; that case goes on to the throw.
  if (error == EEXIST && fs::is_directory(path, ignored)) return false;
  throw fs::filesystem_error("cannot create folder", path, std::error_code(error, std::generic_category()));
}

void MakePrivateFolders(const Path& path) {
  if (path.empty()) return;
  std::error_code ignored;
  // Ends the recursion at the nearest folder that exists; the missing ones below it are then
  // created from the top down.
  if (fs::is_directory(path, ignored)) return;
  const Path parent = path.parent_path();
  // The root is its own parent, so without this test the recursion would not end there.
  if (parent != path) MakePrivateFolders(parent);
  // The result is ignored on purpose: false means the folder is there already, made by another
  // process meanwhile or, for "a/b/", by the recursive call for "a/b".
  MakePrivateFolder(path);
}

// A handle over a disk file. A folder never opens as a file.
FileHandle OpenDisk(const Path& path, IFile::MODE mode) {
  std::error_code ignored;
  // open(2) succeeds on a folder when reading, so the test has to come first. The caller gets a
  // handle that has a path but is not Valid.
  if (fs::is_directory(path, ignored)) return FileHandle(new StdioFile(), path.string());
  return FileHandle(new StdioFile(path.string(), mode), path.string());
}

bool ArchiveHasFile(const ZipReader& archive, const Path& path) { return archive.FileExists(path.generic_string()); }
bool ArchiveHasFolder(const ZipReader& archive, const Path& path) { return archive.DirExists(path.generic_string()); }

bool MatchesWildcard(const std::string& name, const std::string& wildcard) {
  return WildCmp(name.c_str(), wildcard.c_str());
}

int64_t CreationTime(const Path& path) {
  int64_t time = 0;
  Platform::GetCreationTime(path, time);
  return time;
}

bool LastWriteTime(const Path& path, time_t& time) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  time = info.st_mtime;
  return true;
}

// Moves a file or folder; across file systems by copying, then removing the source.
bool Move(const Path& source, const Path& destination) {
  std::error_code error;
  fs::rename(source, destination, error);
  if (!error) return true;
  // Only a move between file systems falls back to copying. Other failures, such as a missing
  // permission or a destination folder that is not empty, are final.
  if (error != std::errc::cross_device_link) return false;
  if (fs::is_directory(source, error)) {
    fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::overwrite_existing |
                                      fs::copy_options::copy_symlinks, error);
  } else {
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing, error);
  }
  // The source is removed only after the copy has succeeded, so a failure up to here leaves it
  // whole.
  if (error) return false;
  fs::remove_all(source, error);
  return !error;
}

}  // namespace

FileHandle FileSystem::OpenFile(const Path& path, IFile::MODE mode, Location::Type location) {
  if (location == Location::WorkingDir) return OpenDisk(path, mode);

  if (location == Location::Resources) {
    // The check comes before both lookups, so a path that climbs out can reach neither an archive
    // entry nor a file beside a search folder.
    if (!StaysBelowBase(path)) return FileHandle();
    // Archive entries arrive as memory copies whatever the mode; writes to
    // them are stored nowhere.
    for (const ZipReaderPtr& archive : Archives()) {
      FileHandle handle = archive->OpenFile(path.generic_string());
      if (handle.Valid()) return handle;
    }
    for (const Path& folder : SearchFolders()) {
      const Path full = folder / path;
      // The first folder that has the path decides, even if opening it there fails. As the path
      // must exist already, a write mode never creates a new file in a search folder.
      if (Exists(full)) return OpenDisk(full, mode);
    }
    return FileHandle();
  }

  Path full;
  if (!InLocation(path, location, full)) return FileHandle();
  // Modes that cannot create a file leave no folders behind. This step can raise filesystem_error,
  // for instance when a plain file stands where a parent folder is needed.
  if (ModeMayCreate(mode)) MakePrivateFolders(full.parent_path());
  return OpenDisk(full, mode);
}

FileHandle FileSystem::OpenFile(const std::string& path, IFile::MODE mode, Location::Type location) {
  return OpenFile(Path(path), mode, location);
}

FileHandle FileSystem::OpenFile(const char* path, IFile::MODE mode, Location::Type location) {
  // Null becomes the empty path, because a Path cannot be built from a null pointer.
  return OpenFile(Path(path ? path : ""), mode, location);
}

FileHandle FileSystem::OpenFileAuto(const Path& path, IFile::MODE mode) {
  FileHandle handle = OpenFile(path, mode, Location::Resources);
  if (handle.Valid()) return handle;
  // With a creating mode this step makes the file whenever the working folder allows it, so
  // LocalAppData is reached only after that has failed.
  handle = OpenFile(path, mode, Location::WorkingDir);
  if (handle.Valid()) return handle;
  return OpenFile(path, mode, Location::LocalAppData);
}

void FileSystem::AddArchive(ZipReaderPtr archive) {
  // A null archive is dropped here because the lookups dereference the list's entries without
  // testing them.
  if (archive) Archives().push_back(std::move(archive));
}

void FileSystem::AddResourcesSearchPath(const Path& folder) { SearchFolders().push_back(folder); }

void FileSystem::ResetResources() {
  Archives().clear();
  SearchFolders().clear();
}

Path FileSystem::GetAbsolutePath(const Path& path, Location::Type location) {
  // An absolute path comes back unchanged, whatever the location and whether or not it exists.
  if (path.is_absolute()) return path;
  if (location == Location::Resources) {
    if (!StaysBelowBase(path)) return {};
    for (const ZipReaderPtr& archive : Archives()) {
      // An archive entry has no disk path, so the relative path itself is returned as the sign
      // that it was found.
      if (ArchiveHasFile(*archive, path) || ArchiveHasFolder(*archive, path)) return path;
    }
    for (const Path& folder : SearchFolders()) {
      if (Exists(folder / path)) return folder / path;
    }
    return {};
  }
  // Here a missing path gives an empty result, whereas the known-folder locations below return the
  // joined path without testing that it exists.
  if (location == Location::WorkingDir) return Exists(path) ? fs::absolute(path) : Path();
  Path full;
  return InLocation(path, location, full) ? full : Path();
}

bool FileSystem::IsPlainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the zero byte among the refused characters; without it the set
  // would end after the backslash.
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos && utf8::is_valid(name.begin(), name.end());
}

// Writes resolved only on success and why only on refusal, so a caller can keep earlier values in
// both.
bool FileSystem::ResolveInside(const Path& folder, const Path& relative, Path& resolved, std::string* why) {
  const auto refuse = [&](const char* reason) {
    if (why) *why = "\"" + relative.string() + "\" " + reason;
    return false;
  };
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
    return refuse("is an absolute path");
  }
  for (const Path& part : relative) {
    // Stricter than StaysBelowBase: even "a/../b" is refused, since ".." behind a symbolic link
    // leads to the parent of the link's target, which the text of the path does not show.
    if (part == "..") return refuse("leaves its folder");
  }
  std::error_code error;
  // An empty folder means the current one. Both sides of the later comparison have to be resolved,
  // or a link in the folder's own path would make them differ.
  const Path base = fs::weakly_canonical(folder.empty() ? Path(".") : folder, error);
  if (error) return refuse("cannot be resolved");
  // The file need not exist yet. Links on the existing part are followed, so one that points
  // elsewhere shows up in the comparison below.
  const Path full = fs::weakly_canonical(base / relative, error);
  if (error) return refuse("cannot be resolved");
  const auto mismatch = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
  // All elements of base must be matched: for base /data/m, /data/m/x passes and /data/mx is
  // refused. The folder itself passes as well.
  if (mismatch.first != base.end()) return refuse("leads out of its folder");
  resolved = full;
  return true;
}

bool FileSystem::IsFile(const Path& path, Location::Type location) {
  std::error_code ignored;
  if (location == Location::WorkingDir) return fs::is_regular_file(path, ignored);
  if (location == Location::Resources) {
    if (!StaysBelowBase(path)) return false;
    for (const ZipReaderPtr& archive : Archives()) {
      if (ArchiveHasFile(*archive, path)) return true;
    }
    for (const Path& folder : SearchFolders()) {
      if (fs::is_regular_file(folder / path, ignored)) return true;
    }
    return false;
  }
  Path full;
  return InLocation(path, location, full) && fs::is_regular_file(full, ignored);
}

bool FileSystem::IsDirectory(const Path& path, Location::Type location) {
  // This overload has no error code: an absent path gives false, but one that cannot be queried
  // raises filesystem_error.
  if (location == Location::WorkingDir) return fs::is_directory(path);
  if (location == Location::Resources) {
    if (!StaysBelowBase(path)) return false;
    for (const ZipReaderPtr& archive : Archives()) {
      if (ArchiveHasFolder(*archive, path)) return true;
    }
    for (const Path& folder : SearchFolders()) {
      if (fs::is_directory(folder / path)) return true;
    }
    return false;
  }
  Path full;
  return InLocation(path, location, full) && fs::is_directory(full);
}

bool FileSystem::IsLocal(const Path& path, Location::Type location) {
  // Every file on this platform holds its content locally; what cannot be
  // queried is not.
  const Path full = GetAbsolutePath(path, location);
  struct stat info {};
  return !full.empty() && ::stat(full.c_str(), &info) == 0;
}

bool FileSystem::GetFileList(const std::string& pattern, std::vector<std::string>& out, bool sorted) {
  std::string folder;
  std::string wildcard = "*";
  if (!pattern.empty()) {
    const size_t split = pattern.find_last_of("/\\");
    if (split == std::string::npos) {
      wildcard = pattern;
    } else {
      folder = pattern.substr(0, split);
      wildcard = pattern.substr(split + 1);
    }
  }

  Path listed;  // the disk folder the names are in; empty for an archive
  std::error_code ignored;
  // Unlike in OpenFile, a folder on disk comes before the archives, and it is taken as given,
  // absolute or relative to the current folder. An empty folder goes on to the archives.
  if (!folder.empty() && fs::is_directory(folder, ignored)) {
    listed = folder;
    // Subfolders are listed along with files, which Copy relies on to descend into them.
    for (const fs::directory_entry& entry : fs::directory_iterator(listed)) {
      std::string name = entry.path().filename().string();
      std::replace(name.begin(), name.end(), '\\', '/');
      if (!MatchesWildcard(name, wildcard)) continue;
      // A file another process still writes (and holds locked) is not ready.
      if (Platform::IsFileLockedByOtherProcess(entry.path())) continue;
      out.push_back(name);
    }
  } else {
    bool found = false;
    for (const ZipReaderPtr& archive : Archives()) {
      const auto* node = archive->GetDirectory(folder);
      if (!node) continue;
      for (const auto& [name, id] : node->m_files) {
        if (MatchesWildcard(name, wildcard)) out.push_back(name);
      }
      found = true;
      // The first archive with the folder ends the search even when no name matched; listings of
      // several archives are not merged.
      break;
    }
    if (!found) {
      // Checked only now because the folder is about to be joined to the search folders; the disk
      // branch above accepts any path.
      if (!StaysBelowBase(folder)) return false;
      for (const Path& search : SearchFolders()) {
        const Path candidate = search / folder;
        if (!fs::is_directory(candidate, ignored)) continue;
        listed = candidate;
        for (const fs::directory_entry& entry : fs::directory_iterator(listed)) {
          const std::string name = entry.path().filename().string();
          if (MatchesWildcard(name, wildcard)) out.push_back(name);
        }
        found = true;
        break;
      }
      if (!found) return false;
    }
  }

  // Archive entries have no creation time; their listing keeps its order.
  if (sorted && !listed.empty()) {
    // Pairs sort by time first and by name on a tie: (20, b), (10, c), (10, a) come out as a, c,
    // b. Names already in out on entry are sorted along with the new ones.
    std::vector<std::pair<int64_t, std::string>> timed;
    timed.reserve(out.size());
    for (std::string& name : out) timed.emplace_back(CreationTime(listed / name), std::move(name));
    std::sort(timed.begin(), timed.end());
    out.clear();
    for (auto& entry : timed) out.push_back(std::move(entry.second));
  }
  return true;
}

bool FileSystem::Copy(const Path& source, Location::Type sourceLocation, const Path& destination,
                      Location::Type destinationLocation) {
  if (IsFile(source, sourceLocation)) {
    FileHandle in = OpenFile(source, IFile::FILE_READ, sourceLocation);
    if (!in.Valid()) return false;
    // Read everything first: a failed read must not leave the destination emptied.
    std::string bytes(in.GetSize(), '\0');
    in.Seek(0);
    if (!in.Read(bytes.data(), bytes.size())) return false;
    FileHandle out = OpenFile(destination, IFile::FILE_WRITE, destinationLocation);
    if (!out.Valid()) return false;
    const bool written = out.Write(bytes.data(), bytes.size());
    out.Flush();
    return written;
  }
  if (IsDirectory(source, sourceLocation)) {
    Path target;
    if (destinationLocation == Location::WorkingDir) {
      target = destination;
    } else if (!InLocation(destination, destinationLocation, target)) {
      return false;
    }
    const Path parent = fs::absolute(target).parent_path();
    // An existing target is no error: MakePrivateFolder returns false and the copy merges into
    // that folder.
    if (Exists(parent)) MakePrivateFolder(target);
    std::vector<std::string> names;
    // For an archive folder this stays the relative path, which GetFileList then looks up again;
    // otherwise it is a path on disk.
    const Path from = GetAbsolutePath(source, sourceLocation);
    if (!GetFileList((from / "*").string(), names)) return false;
    bool copied = true;
    for (const std::string& name : names) {
      // Copy stands before && so that it runs for every name: one failed entry makes the result
      // false but does not stop the others.
      copied = Copy(source / name, sourceLocation, destination / name, destinationLocation) && copied;
    }
    return copied;
  }
  return false;
}

bool FileSystem::Delete(const Path& path, Location::Type location) {
  Path full;
  if (location == Location::Resources || !MayModify(path, location, full, "Delete")) return false;
  // The error_code form: a subfolder that cannot be listed or emptied is a
  // failed delete, not an exception through the caller's frame.
  std::error_code error;
  // remove_all reports no error for a path that does not exist, so deleting something already gone
  // returns true.
  fs::remove_all(full, error);
  if (error) {
    LOG_WITH_POSITION(LOG_WARNING, "Delete of \"%s\" failed: %s", full.c_str(), error.message().c_str());
    return false;
  }
  return true;
}

bool FileSystem::Rename(const Path& source, const Path& destination, Location::Type location) {
  if (location == Location::Resources) return false;
  Path from, to;
  // Both ends are checked, since a move could otherwise carry something out of the location or
  // overwrite a file outside it.
  if (!MayModify(source, location, from, "Rename") || !MayModify(destination, location, to, "Rename")) return false;
  std::error_code ignored;
  // symlink_status looks at the link itself, so a link whose target is missing can still be
  // renamed.
  if (!fs::exists(fs::symlink_status(from, ignored))) return false;
  return Move(from, to);
}

bool FileSystem::MkDir(const Path& path) {
  // Strips trailing separators: the parent of "a/b/" is "a/b", so the test below would look for
  // the new folder instead of the one above it.
  Path folder = path;
  while (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
  if (!Exists(fs::absolute(folder).parent_path())) return false;
  // Returns false if the folder is there already, unlike MkDirs, which counts that as success.
  return MakePrivateFolder(folder);
}

bool FileSystem::MkDirs(const Path& path) {
  if (path.empty()) return false;
  try {
    // MakePrivateFolders raises on failure. The exception ends in the log here, and the final
    // is_directory test alone decides the result.
    MakePrivateFolders(fs::absolute(path));
  } catch (const fs::filesystem_error& error) {
    LOG_WITH_POSITION(LOG_WARNING, "%s", error.what());
  }
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

void FileSystem::GetTimes(const Path& path, time_t& creation, time_t& access, time_t& write) {
  time_t time = 0;
  bool found = false;
  for (const ZipReaderPtr& archive : Archives()) {
    if (ArchiveHasFile(*archive, path) || ArchiveHasFolder(*archive, path)) {
      // An entry takes the time of the archive file that holds it. If that file cannot be queried,
      // found stays false and the search goes on below.
      found = LastWriteTime(Path(archive->GetFilePath()), time);
      break;
    }
  }
  if (!found && StaysBelowBase(path)) {
    for (const Path& folder : SearchFolders()) {
      if (Exists(folder / path)) {
        found = LastWriteTime(folder / path, time);
        break;
      }
    }
  }
  // Last resort: the path as given, relative to the current folder or absolute.
  if (!found) found = LastWriteTime(path, time);
  if (!found) return;
  // All three outputs get the last write time. When nothing was found they keep the caller's
  // values, so they should be set beforehand.
  creation = access = write = time;
}

Path FileSystem::GetInstallationPath() {
  Path folder = Platform::GetKnownFolder(Platform::KnownFolder::ProgramFiles);
  if (folder.empty()) folder = ".";
  return folder / Location::kProductFolder;
}

std::string FileSystem::GetNativePathString(const Path& path) { return path.string(); }

std::string FileSystem::GetNativeParentPathString(const Path& path) {
  const Path parent = path.parent_path();
  // The result ends in a separator so that a name can be appended: "a/b.txt" gives "a/", and
  // "b.txt" gives "./".
  return parent.empty() ? std::string("./") : parent.string() + "/";
}

Path FileSystem::GetPathFromBytes(const char* utf8) {
  if (!utf8) return {};
  // The char8_t string tells Path that the bytes are UTF-8, so the conversion does not depend on
  // the locale.
  return Path(std::u8string(reinterpret_cast<const char8_t*>(utf8)));
}

std::string FileSystem::GenDateTimeSecStr() {
  const time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as 2025-01. Zero padding with
  // the largest unit first makes the text order follow the local clock.
  std::snprintf(text, sizeof(text), "%04u-%02u-%02u_%02u-%02u-%02u", unsigned(local.tm_year + 1900),
                unsigned(local.tm_mon + 1), unsigned(local.tm_mday), unsigned(local.tm_hour),
                unsigned(local.tm_min), unsigned(local.tm_sec));
  return text;
}

void FileSystem::DumpSystemPaths() {
  const std::string dashes(74, '-');
  LogMessage(LOG_INFO, "%s", dashes.c_str());
  const std::pair<const char*, Location::Type> lines[] = {
      {"RoamingAppData: %s", Location::RoamingAppData}, {"LocalAppData: %s", Location::LocalAppData},
      {"UserPictures: %s", Location::UserPictures},     {"UserVideos: %s", Location::UserVideos},
      {"ProgramData: %s", Location::ProgramData},       {"ProgramFiles: %s", Location::ProgramFiles},
      {"Temp: %s", Location::Temp},
  };
  // The format is a variable here, so the compiler cannot check it against the argument: every
  // entry above must hold exactly one %s.
  for (const auto& [format, location] : lines) {
    const std::string folder = Location::GetBaseFolder(location).string();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    LogMessage(LOG_INFO, format, folder.c_str());
#pragma GCC diagnostic pop
  }
  LogMessage(LOG_INFO, "%s", dashes.c_str());
}

void FileSystem::GrantAllUsersFilePermission(const Path& path) {
  std::error_code error;
  const fs::perms shared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::group_write | fs::perms::others_read;
  const fs::perms execute = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  // Replaces the permission bits instead of adding to them: files end up as 0664 and folders as
  // 0775, because a folder needs the execute bit to be entered. Errors are not reported to the
  // caller.
  fs::permissions(path, fs::is_directory(path, error) ? shared | execute : shared, fs::perm_options::replace,
                  error);
}

}  // namespace QX
