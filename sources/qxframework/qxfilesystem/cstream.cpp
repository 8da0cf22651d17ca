/*
 * Serves C-style file callbacks from FileHandle objects. Opening translates the mode text, moves
 * the resulting handle to the heap and enters it in one registry under its own address, which
 * becomes the opaque stream pointer. Closing looks that address up before touching it. Reading and
 * seeking cast the pointer straight back without a lookup, so they need a stream that has not been
 * closed.
 */
#include "qxframework/qxfilesystem/cstream.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace QX {

namespace {

struct Registry {
  std::mutex mutex;
  // The key is the address its own unique_ptr holds, so a lookup compares addresses and never
  // dereferences an unknown pointer.
  std::map<FileHandle*, std::unique_ptr<FileHandle>> streams;  // guarded by mutex
};

Registry& Streams() {
  static Registry registry;
  return registry;
}

IFile::MODE ModeFromC(const char* mode) {
  if (!mode) return IFile::FILE_READ;
  if (std::strcmp(mode, "w") == 0) return IFile::FILE_WRITE;
  if (std::strcmp(mode, "w+") == 0) return IFile::FILE_WRITE_UPDATE;
  if (std::strcmp(mode, "a") == 0) return IFile::FILE_APPEND;
  if (std::strcmp(mode, "a+") == 0) return IFile::FILE_APPEND_UPDATE;
  if (std::strcmp(mode, "r+") == 0) return IFile::FILE_READ_UPDATE;
  return IFile::FILE_READ;
}

}  // namespace

void* OpenFileStream(const char* name, const char* mode) {
  if (!name) return nullptr;
  FileHandle handle = FileSystem::OpenFileAuto(FileSystem::Path(name), ModeFromC(mode));
  if (!handle.Valid()) return nullptr;
  auto owned = std::make_unique<FileHandle>(std::move(handle));
  FileHandle* stream = owned.get();
  Registry& registry = Streams();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.streams.emplace(stream, std::move(owned));
  return stream;
}

int CloseFileStream(void* stream) {
  std::unique_ptr<FileHandle> closing;
  {
    Registry& registry = Streams();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.streams.find(static_cast<FileHandle*>(stream));
    // A pointer the registry does not hold is no stream of ours: never hand
    // it to fclose.
    if (found == registry.streams.end()) return EOF;
    closing = std::move(found->second);
    registry.streams.erase(found);
  }
  closing.reset();  // closes the file outside the lock
  return 0;
}

size_t ReadFileStream(void* buffer, size_t size, size_t count, void* stream) {
  if (!stream || size == 0 || count == 0) return 0;
  // Refuses a product that would wrap: with a 64-bit size_t, size 2 and count 2^63 would multiply
  // to 0.
  if (count > SIZE_MAX / size) return 0;
  size_t done = 0;
  static_cast<FileHandle*>(stream)->Read(static_cast<char*>(buffer), size * count, &done);
  return done;
}

int SeekFileStream(void* stream, int32_t offset, int origin) {
  if (!stream) return 1;
  const FileHandle& file = *static_cast<FileHandle*>(stream);
  int64_t base;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = static_cast<int64_t>(file.Tell()); break;
    case 2: base = static_cast<int64_t>(file.GetSize()); break;
    default: return 1;
  }
  // On a 100-byte file, origin 2 with offset -10 gives 90. Offset -101 gives -1, refused here
  // because the cast to size_t would make it a huge position.
  const int64_t target = base + offset;
  if (target < 0) return 1;
  file.Seek(static_cast<size_t>(target));
  return 0;
}

}  // namespace QX
