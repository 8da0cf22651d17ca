/*
 * Stores data in a temporary file that has no name in the file system, so the kernel frees its
 * space once the descriptor is closed, even after a crash. Create opens the file, and WriteAt,
 * ReadAt and Discard then work on explicit offsets, leaving the descriptor's file position unused.
 */
#include "platform/scratchfile.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace Platform {
namespace {

std::string Describe(const char* what, int code) { return std::string(what) + ": " + std::strerror(code); }

}  // namespace

std::unique_ptr<ScratchFile> ScratchFile::Create(const std::string& folder, std::string* why) {
  const std::string dir = folder.empty() ? "." : folder;
  int fd = -1;
#ifdef O_TMPFILE
  // Takes the directory, not a file name; a failure leaves fd negative and leads to the named
  // fallback.
  fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
  if (fd < 0) {
    // File systems without unnamed files: a unique name, removed at once.
    std::string pattern = dir + "/.voxenta-scratch-XXXXXX";
    // mkostemp writes the chosen name over the X characters, so it needs a writable, terminated
    // copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd = ::mkostemp(name.data(), O_CLOEXEC);  // 0600, exclusive
    if (fd >= 0) ::unlink(name.data());
  }
  if (fd < 0) {
    if (why) *why = Describe(("cannot create a temporary file in " + dir).c_str(), errno);
    return nullptr;
  }
  return std::unique_ptr<ScratchFile>(new ScratchFile(fd));
}

ScratchFile::~ScratchFile() {
  if (m_fd >= 0) ::close(m_fd);
}

// Repeats until all bytes are written, since pwrite may stop short: if 6 of 10 bytes go to offset
// 100, the next round writes 4 at 106. After a failure, part of the data may already be in the
// file.
bool ScratchFile::WriteAt(uint64_t offset, const void* data, size_t bytes, std::string* why) {
  const char* from = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t n = ::pwrite(m_fd, from, bytes, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so it is reported as a full disk.
      if (why) *why = Describe("cannot write the temporary file", n < 0 ? errno : ENOSPC);
      return false;
    }
    from += n;
    offset += uint64_t(n);
    bytes -= size_t(n);
  }
  return true;
}

bool ScratchFile::ReadAt(uint64_t offset, void* data, size_t bytes, std::string* why) {
  char* to = static_cast<char*>(data);
  while (bytes > 0) {
    const ssize_t n = ::pread(m_fd, to, bytes, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the end of the file came before the requested bytes did.
    if (n <= 0) {
      if (why) *why = n < 0 ? Describe("cannot read the temporary file", errno) : "the temporary file is short";
      return false;
    }
    to += n;
    offset += uint64_t(n);
    bytes -= size_t(n);
  }
  return true;
}

void ScratchFile::Discard(uint64_t offset, uint64_t bytes) {
#if defined(FALLOC_FL_PUNCH_HOLE) && defined(FALLOC_FL_KEEP_SIZE)
  // The punched range reads back as zeros while the file keeps its length. The result is ignored:
  // where holes are unsupported, the space just stays in use.
  if (bytes > 0) ::fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(offset), off_t(bytes));
#else
  (void)offset;
  (void)bytes;
#endif
}

}  // namespace Platform
