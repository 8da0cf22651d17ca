#include "platform/filemapping.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {
namespace {

// O_EXCL | O_NOFOLLOW: never open (and later delete) a file or link someone else made.
int CreateExclusive(const std::string& path, std::string& created) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    created = path;
    return fd;
  }
  if (errno != EEXIST) return -1;
  std::string pattern = path + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd = ::mkostemp(name.data(), O_CLOEXEC);  // 0600, exclusive
  if (fd >= 0) created = name.data();
  return fd;
}

}  // namespace

ScratchMapping CreateScratchMapping(const std::string& path, uint64_t bytes) {
  ScratchMapping result;
  std::string created;
  const int fd = CreateExclusive(path, created);
  if (fd < 0) {
    result.failure = ScratchMapping::CreateMapping;
    result.errorCode = errno;
    return result;
  }
  auto fail = [&](ScratchMapping::Failure failure, int code) {
    ::close(fd);
    ::unlink(created.c_str());
    result.failure = failure;
    result.errorCode = code;
    return result;
  };
  if (bytes == 0 || bytes > static_cast<uint64_t>(SIZE_MAX)) return fail(ScratchMapping::CreateMapping, EINVAL);
  if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) return fail(ScratchMapping::CreateMapping, errno);
  void* view = ::mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return fail(ScratchMapping::MapView, errno);

  const size_t length = static_cast<size_t>(bytes);
  result.filePath = created;
  result.data = std::shared_ptr<unsigned char>(static_cast<unsigned char*>(view),
                                               [fd, length, created](unsigned char* p) {
                                                 ::munmap(p, length);
                                                 ::close(fd);
                                                 ::unlink(created.c_str());
                                               });
  return result;
}

void ReleaseFromWorkingSet(const void* data, size_t bytes) {
  if (!data || bytes == 0) return;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(data) + bytes;
  // MADV_PAGEOUT never discards data: shared file pages are written back to
  // their file and anonymous pages go to swap. (MADV_DONTNEED would zero heap
  // buffers, which rasters made from a file-mapped model have.) Without it the
  // pages simply stay resident.
#ifdef MADV_PAGEOUT
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_PAGEOUT);
#endif
}

ReadOnlyMapping MapFileReadOnly(const std::string& path) {
  ReadOnlyMapping result;
  auto fail = [&result](ReadOnlyMapping::Failure failure, int code) {
    result.failure = failure;
    result.errorCode = code;
    return result;
  };
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(ReadOnlyMapping::Open, errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(ReadOnlyMapping::GetSize, code);
  }
  // Only regular files have a size to map; a folder cannot be read as a file.
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return S_ISDIR(info.st_mode) ? fail(ReadOnlyMapping::Open, EISDIR) : fail(ReadOnlyMapping::CreateMapping, ENODEV);
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  if (size == 0 || size > static_cast<uint64_t>(SIZE_MAX) - 2 * page) {
    ::close(fd);
    return fail(ReadOnlyMapping::CreateMapping, size == 0 ? EINVAL : EFBIG);
  }
  // The file's pages, then one more page of zeros: past a size that is not a
  // whole number of pages the last file page reads as zeros anyway, and the
  // extra page gives a terminator to a file that fills its last page.
  const size_t filePages = static_cast<size_t>((size + page - 1) / page * page);
  const size_t total = filePages + static_cast<size_t>(page);
  void* base = ::mmap(nullptr, total, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) {
    const int code = errno;
    ::close(fd);
    return fail(ReadOnlyMapping::CreateMapping, code);
  }
  // Populated at once: the whole file is read in one pass, and one call
  // fills the page tables faster than a fault per page would.
  void* view = ::mmap(base, filePages, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd, 0);
  const int code = errno;
  ::close(fd);  // the mapping keeps the file
  if (view == MAP_FAILED) {
    ::munmap(base, total);
    return fail(ReadOnlyMapping::MapView, code);
  }
  result.size = size;
  result.data = std::shared_ptr<const char>(static_cast<const char*>(base),
                                            [total](const char* p) { ::munmap(const_cast<char*>(p), total); });
  return result;
}

std::string SystemErrorText(int code) {
  char buffer[256];
  return ::strerror_r(code, buffer, sizeof(buffer));  // GNU: returns the text
}

}  // namespace Platform
