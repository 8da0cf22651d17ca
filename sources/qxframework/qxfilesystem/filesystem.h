// QX::FileSystem: turns a relative path and a QX::Location into an open file,
// a folder listing or a file operation.
//
// Resources come first from the mounted archives (in mounting order), then
// from the resource search folders (in the order they were added); user files
// live below the product folder of the known folders; WorkingDir takes paths
// unchanged. Paths are UTF-8.
//
// Paths given with Resources or a known-folder location are relative to their
// base: an absolute path, or one whose ".." climbs above the base, is refused
// (empty handle, false, empty path, nothing done). Files and folders this class
// creates are private to the user (0600 / 0700). Opening a file creates the
// missing folders above it only when the mode may create the file.
//
// Threads: the archive and search-folder lists are filled at start-up on one
// thread and only read afterwards, from any thread, without a lock. Errors of
// std::filesystem (a folder that cannot be made, a tree that cannot be
// removed) leave as std::filesystem::filesystem_error, except from IsFile and
// Rename, which answer false.
#pragma once

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/ifile.h"
#include "qxframework/qxfilesystem/location.h"

namespace QX {

class ZipReader;
using ZipReaderPtr = std::shared_ptr<ZipReader>;

class FileSystem {
 public:
  using Path = std::filesystem::path;

  // An empty handle when nothing was found; with WorkingDir or a known folder
  // the handle is returned even when the open failed (its Valid is then false).
  static FileHandle OpenFile(const Path& path, IFile::MODE mode = IFile::FILE_READ,
                             Location::Type location = Location::Resources);
  static FileHandle OpenFile(const std::string& path, IFile::MODE mode = IFile::FILE_READ,
                             Location::Type location = Location::Resources);
  static FileHandle OpenFile(const char* path, IFile::MODE mode = IFile::FILE_READ,
                             Location::Type location = Location::Resources);
  // Resources, then WorkingDir, then LocalAppData.
  static FileHandle OpenFileAuto(const Path& path, IFile::MODE mode = IFile::FILE_READ);

  static void AddArchive(ZipReaderPtr archive);
  static void AddResourcesSearchPath(const Path& folder);
  // Forgets every mounted archive and search folder (a host starting over,
  // tests). Not while other threads look resources up.
  static void ResetResources();

  // An absolute path unchanged; Resources: the path itself when an archive
  // holds it, else search folder / path; WorkingDir: the existing path made
  // absolute; other locations: product folder / path. Empty when not found.
  static Path GetAbsolutePath(const Path& path, Location::Type location);
  static bool IsFile(const Path& path, Location::Type location = Location::Resources);
  static bool IsDirectory(const Path& path, Location::Type location = Location::Resources);
  // True when the file's content is on this machine: every file that exists.
  static bool IsLocal(const Path& path, Location::Type location = Location::Resources);

  // Appends the names matching the last component of pattern ("folder/*.tif")
  // from a disk folder, else an archive folder, else a search folder. Files
  // another process holds locked are left out of disk listings. sorted: the
  // whole list by creation time, oldest first. False when no folder was found.
  static bool GetFileList(const std::string& pattern, std::vector<std::string>& out, bool sorted = false);

  // Copies a file, or a folder with everything below it. False when anything
  // could not be read or written; a destination file is opened only after the
  // whole source was read.
  static bool Copy(const Path& source, Location::Type sourceLocation, const Path& destination,
                   Location::Type destinationLocation = Location::WorkingDir);
  // Removes a file, or a folder with everything below it. Refused (false,
  // logged, nothing removed) for Resources, for "" or "." and for a path that
  // resolves to the location's folder or, through ".." or a symbolic link,
  // outside it; with WorkingDir for the root, the current and the home folder
  // and the folders above them. False, logged, when something below could
  // not be removed (what could be is gone); a missing path is true.
  static bool Delete(const Path& path, Location::Type location);
  // Moves a file or folder, replacing an existing destination file, across
  // file systems too. Both paths are checked as for Delete. False when a path
  // is refused, the source is missing or the move failed.
  static bool Rename(const Path& source, const Path& destination, Location::Type location);
  // Creates the last folder of path when its parent exists; false when the
  // parent is missing or the folder exists already.
  static bool MkDir(const Path& path);
  // Creates the folder and its missing parents (0700 each); true when the
  // folder exists afterwards.
  static bool MkDirs(const Path& path);

  // The last-write time of what the path names (the archive file for an
  // archive entry) into all three outputs; unchanged when nothing exists.
  static void GetTimes(const Path& path, time_t& creation, time_t& access, time_t& write);

  // True when name can only ever be one file name inside a folder: not
  // empty, not "." or "..", no '/', '\\' or zero byte, valid UTF-8. For
  // names that come from data (database keys, peers) before they form a path.
  static bool IsPlainName(const std::string& name);
  // folder / relative when relative stays inside folder (empty: the folder
  // itself): not absolute, no ".." part, not leading out through a symbolic
  // link. The resolved path is canonical; why holds the reason for a refusal.
  // For paths from files, peers and front ends before they are used.
  static bool ResolveInside(const Path& folder, const Path& relative, Path& resolved, std::string* why = nullptr);

  static Path GetInstallationPath();
  static std::string GetNativePathString(const Path& path);
  // The parent path followed by "/"; "./" when the path has no parent.
  static std::string GetNativeParentPathString(const Path& path);
  static Path GetPathFromBytes(const char* utf8);
  // Local time as "2024-03-05_09-07-03".
  static std::string GenDateTimeSecStr();
  // Logs the base folder of each location.
  static void DumpSystemPaths();
  // Lets the file's group read and write it (files 0664, folders 0775);
  // never makes anything world-writable.
  static void GrantAllUsersFilePermission(const Path& path);
};

}  // namespace QX
