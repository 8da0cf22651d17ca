// File mappings: scratch mappings (a read/write view of a private file that
// lives only as long as the view, for voxel buffers too large to keep in RAM)
// and read-only views of existing files (text parsed in place).
// Thread-safe: every call works on its own file and mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Platform {

struct ScratchMapping {
  // The view; its deleter unmaps it, closes the file and deletes it. Null on failure.
  std::shared_ptr<unsigned char> data;
  // The file actually created (path itself, or a unique sibling when path existed).
  std::string filePath;
  // On failure: which step failed and the system error code.
  enum Failure { None, CreateMapping, MapView } failure = None;
  int errorCode = 0;
};

// Creates a new file at `path`, exclusively and readable by the owner only, or
// a unique file "<path>.XXXXXX" beside it when `path` exists already; sizes it
// to `bytes` (reads as zeros) and maps all of it read/write. An existing file
// is never opened, changed or deleted.
ScratchMapping CreateScratchMapping(const std::string& path, uint64_t bytes);

// Drops the pages of [data, data + bytes) from the process's resident set; the
// contents stay in the backing file and are paged in again on the next access.
void ReleaseFromWorkingSet(const void* data, size_t bytes);

// A read-only view of a whole existing file, for parsers that scan text in
// place. The view is followed by at least one zero byte that belongs to the
// mapping, not to the file (when the size is a whole number of pages, an
// anonymous zero page is mapped right after the file), so a scanner that
// stops at zero never reads past the view.
struct ReadOnlyMapping {
  // data[0 .. size) is the file, data[size] is 0. Null on failure (and for
  // an empty file, which cannot be mapped).
  std::shared_ptr<const char> data;
  uint64_t size = 0;
  // On failure: which step failed and the system error code (errno).
  enum Failure { None, Open, GetSize, CreateMapping, MapView } failure = None;
  int errorCode = 0;
};

// Opens the existing file at `path` (UTF-8) for reading and maps all of it.
// The file is never changed. An empty file fails at CreateMapping (EINVAL).
ReadOnlyMapping MapFileReadOnly(const std::string& path);

// The system's text for an errno value ("No such file or directory").
std::string SystemErrorText(int code);

}  // namespace Platform
