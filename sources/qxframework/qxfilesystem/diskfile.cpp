#include "qxframework/qxfilesystem/diskfile.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/thread.h"

namespace QX {

namespace {

struct ModeFlags {
  int openFlags;
  const char* stdioMode;
};

// open(2) flags matching each stdio mode, so a created file gets mode 0600.
bool FlagsForMode(IFile::MODE mode, ModeFlags& flags) {
  switch (mode) {
    case IFile::FILE_READ:
      flags = {O_RDONLY, "rb"};
      return true;
    case IFile::FILE_WRITE:
      flags = {O_WRONLY | O_CREAT | O_TRUNC, "wb"};
      return true;
    case IFile::FILE_APPEND:
      flags = {O_WRONLY | O_CREAT | O_APPEND, "ab"};
      return true;
    case IFile::FILE_APPEND_PLUS:
      flags = {O_RDWR | O_CREAT | O_APPEND, "a+b"};
      return true;
    case IFile::FILE_READ_UPDATE:
      flags = {O_RDWR, "r+b"};
      return true;
    case IFile::FILE_WRITE_UPDATE:
      flags = {O_RDWR | O_CREAT | O_TRUNC, "w+b"};
      return true;
    // Appending update: must never empty an existing file.
    case IFile::FILE_APPEND_UPDATE:
      flags = {O_RDWR | O_CREAT | O_APPEND, "a+b"};
      return true;
  }
  return false;
}

int SyncData(int fd) {
  int result;
  do {
    result = ::fdatasync(fd);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

// fdatasync on a thread of its own, so that appending never waits for the
// disk. sync_file_range would not do: starting writeback that way stalls the
// writer on some disks (virtual ones among them), and only a real sync lets
// the device's own cache drain while the work goes on.
class StdioFile::Flusher {
 public:
  // Without its thread (refused, logged) nothing is synced behind: the
  // closing Sync does all of it.
  explicit Flusher(int fd) : m_fd(fd), m_thread(Platform::StartThread("vx-flush", [this] { Run(); })) {}
  ~Flusher() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

  void Post(size_t begin, size_t end) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_begin = m_end > m_begin ? std::min(m_begin, begin) : begin;
      m_end = std::max(m_end, end);
    }
    m_wake.notify_all();
  }

  // Waits for a sync under way and drops the ones not started (the caller
  // syncs itself). True when no sync of this thread failed: a write error
  // is reported to one sync of a file only, and may have been this one's.
  bool Settle() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_begin = m_end = 0;
    m_wake.wait(lock, [this] { return !m_busy; });
    return !m_failed;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [this] { return m_stop || m_end > m_begin; });
      if (m_stop) return;
      const size_t begin = m_begin, end = m_end;
      m_begin = m_end = 0;
      m_busy = true;
      lock.unlock();
      const bool synced = SyncData(m_fd) == 0;
      // On the disk now: the range may leave the cache.
      if (synced) ::posix_fadvise(m_fd, off_t(begin), off_t(end - begin), POSIX_FADV_DONTNEED);
      lock.lock();
      m_busy = false;
      m_failed = m_failed || !synced;
      m_wake.notify_all();
    }
  }

  const int m_fd;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  size_t m_begin = 0, m_end = 0;  // not yet synced
  bool m_busy = false, m_failed = false, m_stop = false;
  std::thread m_thread;  // last: starts once the rest is set
};

StdioFile::StdioFile() = default;

StdioFile::StdioFile(const std::string& path, MODE mode) {
  Open(path, mode);
}

StdioFile::StdioFile(const std::wstring& path, MODE mode) {
  Open(path, mode);
}

StdioFile::~StdioFile() {
  Close();
}

void StdioFile::Close() {
  m_flusher.reset();
  if (m_file) std::fclose(m_file);
  m_file = nullptr;
  m_lastOp = LastOp::None;
}

bool StdioFile::Open(const std::string& path, MODE mode) {
  Close();
  ModeFlags flags;
  if (!FlagsForMode(mode, flags)) return false;
  int fd;
  do {
    fd = ::open(path.c_str(), flags.openFlags | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  m_file = ::fdopen(fd, flags.stdioMode);
  if (!m_file) {
    ::close(fd);
    return false;
  }
  return true;
}

void StdioFile::SwitchTo(LastOp op) const {
  if (m_lastOp != LastOp::None && m_lastOp != op) ::fseeko(m_file, 0, SEEK_CUR);
  m_lastOp = op;
}

void StdioFile::Seek(size_t position) const {
  if (!m_file) return;
  ::fseeko(m_file, static_cast<off_t>(position), SEEK_SET);
  m_lastOp = LastOp::None;
}

size_t StdioFile::Tell() const {
  if (!m_file) return 0;
  const off_t position = ::ftello(m_file);
  return position < 0 ? 0 : static_cast<size_t>(position);
}

size_t StdioFile::GetSize() const {
  if (!m_file) return 0;
  const off_t position = ::ftello(m_file);
  if (position < 0 || ::fseeko(m_file, 0, SEEK_END) != 0) return 0;
  const off_t end = ::ftello(m_file);
  ::fseeko(m_file, position, SEEK_SET);
  m_lastOp = LastOp::None;
  return end < 0 ? 0 : static_cast<size_t>(end);
}

bool StdioFile::Read(char* buffer, size_t count, size_t* done) const {
  size_t n = 0;
  if (m_file && count > 0) {
    SwitchTo(LastOp::Read);
    n = std::fread(buffer, 1, count, m_file);
  }
  if (done) *done = n;
  return m_file && n == count;
}

bool StdioFile::Write(const wchar_t* data, size_t count) {
  return Write(reinterpret_cast<const char*>(data), count);
}

bool StdioFile::Write(const char* data, size_t count) {
  if (!m_file) return false;
  if (count == 0) return true;
  SwitchTo(LastOp::Write);
  return std::fwrite(data, 1, count, m_file) == count;
}

void StdioFile::Flush() {
  if (m_file) std::fflush(m_file);
}

bool StdioFile::Sync() {
  if (!m_file || std::fflush(m_file) != 0) return false;
  const bool flushed = !m_flusher || m_flusher->Settle();
  return SyncData(::fileno(m_file)) == 0 && flushed;
}

void StdioFile::WriteBehind(size_t begin, size_t end) {
  // A failure here shows in the closing Sync.
  if (!m_file || end <= begin || std::fflush(m_file) != 0) return;
  if (!m_flusher) m_flusher = std::make_unique<Flusher>(::fileno(m_file));
  m_flusher->Post(begin, end);
}

bool SyncPathToDisk(const std::string& path, bool folder) {
  const int fd = ::open(path.c_str(), (folder ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  ::close(fd);
  return result == 0;
}

bool CopyFileBytes(int from, uint64_t offset, uint64_t count, int to) {
  off_t position = static_cast<off_t>(offset);
  while (count > 0) {
    const ssize_t n =
        ::sendfile(to, from, &position, static_cast<size_t>(std::min<uint64_t>(count, 1u << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    count -= static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace QX
