// NarrationLibrary: the session's recorded narrations, the ".vxn" files
// directly in the folder "narration" of the program-data location. So far a
// flat list: newest saves first, the files found at a reload after them in
// name order; the index file and the subfolders come with the library's
// editing operations.
//
// A new narration is named by its caller (a script, a project, a time): the
// name is reduced to one plain file name inside the folder whatever it
// holds, and a name in use gets " (n)" appended.
//
// Threads: any; the lists are guarded by the library's own mutex.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

class NarrationLibrary {
 public:
  static constexpr const char* kFolder = "narration";
  static constexpr const char* kExtension = ".vxn";

  // An empty library; touches no file.
  NarrationLibrary() = default;
  NarrationLibrary(const NarrationLibrary&) = delete;
  NarrationLibrary& operator=(const NarrationLibrary&) = delete;

  // The folder the files live in.
  static std::filesystem::path Folder();
  // The name as one file name of the folder (without extension): path
  // separators, drive colons and control characters become "_", leading
  // dots and trailing spaces go; empty when nothing usable is left.
  static std::string SafeName(const std::string& name);

  // Lists the folder again; a missing folder gives an empty library.
  void ReloadLibrary();
  // Full paths, in library order.
  std::vector<std::string> GetFiles() const;
  // File names with extension, in library order.
  std::vector<std::string> GetFileNames() const;
  // True when some entry's file name is the given one.
  bool HasFile(const std::string& fileName) const;

  // Writes a new narration file with the body (through a temporary file that
  // replaces nothing) and lists it first; returns its path, empty (logged)
  // when it could not be written.
  std::string CreateNarrationFile(const std::string& name, const std::string& body);

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_files;
};
