#include "platform/filelock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

bool IsFileLockedByOtherProcess(const std::filesystem::path& path) {
  // O_NONBLOCK: never wait on a FIFO; O_NOFOLLOW is not used, a link to a
  // regular file is asked about its target like every other query.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  bool locked = false;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // Ask whether a write lock over the whole file would conflict. A process
    // conflicts with itself only through open-file-description locks, which
    // this process does not take, so the answer names other processes.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;
    locked = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  }
  ::close(fd);
  return locked;
}

}  // namespace Platform
