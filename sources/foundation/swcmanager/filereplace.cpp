/*
 * Writes a string to a path with plain POSIX calls. ReplaceFileContent chooses the route by file
 * type, WriteAll and SyncAndClose do the transfer on both routes, and SyncFolderOf makes a
 * finished rename durable.
 */
#include "foundation/swcmanager/detail/filereplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace SWCP::detail {

namespace {

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered, so the loop goes on from `done`; an interrupted
    // call is repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int SyncAndClose(int fd, bool sync) {
  int result = 0;
  if (sync) {
    do {
      result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
  }
  // The descriptor is closed even after a failed sync, and either failure is reported.
  return ::close(fd) == 0 ? result : -1;
}

void SyncFolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) SyncAndClose(fd, true);
}

}  // namespace

WriteResult ReplaceFileContent(const std::string& path, const std::string& content) {
  struct stat existing {};
  // lstat does not follow a link, so a link is seen as such and not replaced by the rename.
  const bool exists = ::lstat(path.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return WriteResult::CannotOpen;
    const bool written = WriteAll(fd, content);
    return SyncAndClose(fd, false) == 0 && written ? WriteResult::Written : WriteResult::CannotWrite;
  }
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return WriteResult::CannotOpen;
  // mkostemp creates the file as 0600; the old permissions are carried over.
  if (exists) ::fchmod(fd, existing.st_mode & 07777);
  const bool written = WriteAll(fd, content);
  // SyncAndClose stands first so that the descriptor is closed even when the write failed.
  if (SyncAndClose(fd, true) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return WriteResult::CannotWrite;
  }
  SyncFolderOf(path);
  return WriteResult::Written;
}

}  // namespace SWCP::detail
