// Scratch-file mappings: a read/write view of a private file that lives only as
// long as the view. Used for voxel buffers too large to keep in RAM.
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

}  // namespace Platform
