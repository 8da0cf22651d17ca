#include "platform/filemapping.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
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

}  // namespace Platform
