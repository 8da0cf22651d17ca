/*
 * Builds resource paths and opens them for reading at the file system's resource location.
 */
#include "qxframework/qxshader/resourcefiles.h"

#include "qxframework/qxfilesystem/filesystem.h"

namespace QX {

std::string JoinResourcePath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  const char last = directory.back();
  // Either slash counts as a separator: "shaders/" and "a.vs" give "shaders/a.vs".
  if (last == '/' || last == '\\') return directory + name;
  return directory + "/" + name;
}

FileHandle OpenResourceFile(const std::string& path) {
  return FileSystem::OpenFile(path, IFile::FILE_READ, Location::Resources);
}

}  // namespace QX
