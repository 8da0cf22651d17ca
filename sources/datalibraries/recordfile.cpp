/*
 * Turns small record files into values and back, handling each file as one block of bytes.
 * ReadWholeFile loads the block and RecordReader decodes it; RecordWriter builds the same layout
 * and ReplaceFile puts it on disk. Bad input is reported by exceptions, a failed replacement by
 * false. A caller that wants to keep an unreadable file must call SetDamagedFileAside before
 * ReplaceFile.
 */
#include "datalibraries/detail/recordfile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/serialiser.h"

namespace fs = std::filesystem;

namespace datalibraries::detail {

namespace {

// No library keeps anywhere near this much; a larger file is not read into memory.
constexpr uint64_t kMaxRecordFileBytes = 256ull << 20;

// write may take fewer bytes than offered, so the loop goes on from the first unwritten byte; a
// call interrupted by a signal is repeated.
bool WriteAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int32_t RecordReader::Int() { return static_cast<int32_t>(UInt()); }

uint32_t RecordReader::UInt() {
  if (Left() < 4) QX::ThrowIOError("ReadInt", 191);
  const auto* p = reinterpret_cast<const unsigned char*>(m_bytes.data() + m_at);
  m_at += 4;
  // The lowest byte comes first whatever the machine's byte order: 2A 01 00 00 gives 42 + 256 =
  // 298.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string RecordReader::Text() {
  const int32_t length = Int();
  // Checked before the text is cut out, because substr would silently return a shorter text.
  if (length < 0 || static_cast<size_t>(length) > Left()) QX::ThrowIOError("Read", 159);
  std::string text = m_bytes.substr(m_at, static_cast<size_t>(length));
  m_at += static_cast<size_t>(length);
  return text;
}

size_t RecordReader::Count(size_t minBytes) {
  const int32_t count = Int();
  // minBytes is the smallest size of one record and must not be zero. With 20 bytes left and 8 per
  // record, a count above 2 throws before the caller starts its loop.
  if (count < 0 || static_cast<size_t>(count) > Left() / minBytes) QX::ThrowIOError("ReadInt", 191);
  return static_cast<size_t>(count);
}

void RecordWriter::Int(int32_t value) { UInt(static_cast<uint32_t>(value)); }

void RecordWriter::UInt(uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) m_bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void RecordWriter::Text(const std::string& value) {
  Count(value.size());
  m_bytes += value;
}

void RecordWriter::Count(size_t count) {
  if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max())) QX::ThrowIOError("WriteInt", 78);
  Int(static_cast<int32_t>(count));
}

bool ReadWholeFile(const fs::path& path, std::string& bytes) {
  std::error_code error;
  // False means only that nothing has this name; other failures throw, so callers can tell a first
  // start from an unreadable file.
  if (!fs::exists(fs::symlink_status(path, error))) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) QX::ThrowIOError("Open", __LINE__);
  struct stat info {};
  // Asks the open descriptor, so the check and the reads concern the same file even if the path is
  // replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || uint64_t(info.st_size) > kMaxRecordFileBytes) {
    ::close(fd);
    QX::ThrowIOError("Open", __LINE__);
  }
  bytes.assign(static_cast<size_t>(info.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank since fstat ends here, and the length check below then throws.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done != bytes.size()) QX::ThrowIOError("Read", 159);
  return true;
}

bool ReplaceFile(const fs::path& path, const std::string& bytes) {
  std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    LOG_WITH_POSITION(LOG_ERROR, "No temporary file beside %s could be made: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  // A replaced file keeps who may read it.
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) ::fchmod(fd, existing.st_mode & 0777);
  // Synced before the rename, so that after a crash the name does not lead to incomplete contents.
  const bool written = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    LOG_WITH_POSITION(LOG_ERROR, "%s could not be written: %s", path.c_str(), std::strerror(errno));
    ::unlink(temporary.c_str());
    return false;
  }
  QX::SyncPathToDisk(path.parent_path().string(), true);
  return true;
}

void SetDamagedFileAside(const fs::path& path) {
  for (int k = 1; k < 1000; ++k) {
    const fs::path aside = path.string() + (k == 1 ? ".damaged" : ".damaged" + std::to_string(k));
    // RENAME_NOREPLACE fails with EEXIST instead of overwriting a file kept earlier; the next try
    // then uses ".damaged2", ".damaged3" and so on.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      LogMessage(LOG_WARNING, "The unreadable %s was kept as %s.", path.c_str(), aside.c_str());
      return;
    }
    if (errno != EEXIST) return;
  }
}

}  // namespace datalibraries::detail
