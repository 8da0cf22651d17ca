#include "qxframework/qxfilesystem/filehandle.h"

#include <lz4.h>
#include <lz4hc.h>

#include <mutex>
#include <new>

#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/stringencoding.h"

namespace QX {

namespace {

constexpr int kCompressionLevel = 9;
constexpr int32_t kStoredRaw = -1;

std::string PathFromWide(const std::wstring& path) {
  std::string utf8;
  TryWStringToUTF8(path, utf8);
  return utf8;
}

// Working memory of the block operations. Fresh pages of a large allocation
// cost more to fault in than LZ4 takes to decode them, so one buffer of up to
// kKeptScratchBytes is kept for the process and reused by whichever thread
// finds it free; others (and larger blocks) get a buffer of their own.
constexpr size_t kKeptScratchBytes = size_t{80} << 20;

class Scratch {
 public:
  explicit Scratch(size_t size) : m_lock(Mutex(), std::try_to_lock) {
    if (m_lock.owns_lock() && size <= kKeptScratchBytes) {
      Kept& kept = GetKept();
      if (kept.size < size) {
        kept.data.reset();
        kept.data.reset(new (std::nothrow) char[size]);
        kept.size = kept.data ? size : 0;
      }
      if (kept.data) {
        m_data = kept.data.get();
        return;
      }
    }
    if (m_lock.owns_lock()) m_lock.unlock();
    m_own.reset(new (std::nothrow) char[size]);
    m_data = m_own.get();
  }
  // Null when no memory could be had.
  char* Data() const { return m_data; }

 private:
  struct Kept {
    std::unique_ptr<char[]> data;
    size_t size = 0;
  };
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static Kept& GetKept() {  // guarded by Mutex()
    static Kept kept;
    return kept;
  }

  std::unique_lock<std::mutex> m_lock;
  std::unique_ptr<char[]> m_own;
  char* m_data = nullptr;
};

}  // namespace

// Every forwarding member needs a stream behind the handle.
#define VX_REQUIRE_STREAM(result)                      \
  do {                                                 \
    if (!m_file) {                                     \
      VXASSERT(m_file, "FileHandle used while empty"); \
      return result;                                   \
    }                                                  \
  } while (false)

FileHandle::FileHandle(IFile* file, const std::string& path) : m_file(file), m_path(path) {}

FileHandle::FileHandle(IFile* file, const std::wstring& path) : m_file(file), m_path(PathFromWide(path)) {}

const char* FileHandle::GetPointerConst() const {
  VX_REQUIRE_STREAM(nullptr);
  return m_file->GetPointerConst();
}

char* FileHandle::GetPointer() {
  VX_REQUIRE_STREAM(nullptr);
  return m_file->GetPointer();
}

bool FileHandle::Open(const std::string& path, IFile::MODE mode) {
  VX_REQUIRE_STREAM(false);
  return m_file->Open(path, mode);
}

bool FileHandle::Open(const std::wstring& path, IFile::MODE mode) {
  VX_REQUIRE_STREAM(false);
  return m_file->Open(path, mode);
}

void FileHandle::Seek(size_t position) const {
  VX_REQUIRE_STREAM();
  m_file->Seek(position);
}

size_t FileHandle::Tell() const {
  VX_REQUIRE_STREAM(0);
  return m_file->Tell();
}

size_t FileHandle::GetSize() const {
  VX_REQUIRE_STREAM(0);
  return m_file->GetSize();
}

bool FileHandle::Read(char* buffer, size_t count, size_t* done) const {
  if (!m_file && done) *done = 0;
  VX_REQUIRE_STREAM(false);
  return m_file->Read(buffer, count, done);
}

bool FileHandle::Write(const char* data, size_t count) {
  VX_REQUIRE_STREAM(false);
  return m_file->Write(data, count);
}

bool FileHandle::Write(const wchar_t* data, size_t count) {
  VX_REQUIRE_STREAM(false);
  return m_file->Write(data, count);
}

void FileHandle::Flush() {
  VX_REQUIRE_STREAM();
  m_file->Flush();
}

bool FileHandle::Sync() { return m_file && m_file->Sync(); }

void FileHandle::WriteBehind(size_t begin, size_t end) {
  if (m_file) m_file->WriteBehind(begin, end);
}

size_t FileHandle::Remaining() const {
  const size_t size = GetSize();
  const size_t position = Tell();
  return position < size ? size - position : 0;
}

bool FileHandle::ReadBool(bool& value) const {
  uint8_t byte = 0;
  if (!ReadValue(byte)) return false;
  value = byte != 0;
  return true;
}

bool FileHandle::ReadString(std::string& value) const {
  int32_t length = 0;
  if (!ReadInt(length)) return false;
  if (length < 0 || static_cast<size_t>(length) > Remaining()) return false;
  value.resize(static_cast<size_t>(length));
  return Read(value.data(), value.size());
}

bool FileHandle::WriteString(const std::string& value) {
  return Write(value.data(), value.size());
}

bool FileHandle::WriteCompressed(const char* data, size_t size) {
  if (size >= kMaxBlockSize) {
    VXASSERT(size < kMaxBlockSize, "Block of %zu bytes is too large to compress", size);
    return false;
  }
  const int input = static_cast<int>(size);
  const int capacity = LZ4_compressBound(input) + 4;
  Scratch scratch(static_cast<size_t>(capacity));
  if (!scratch.Data()) return false;
  const int stored = LZ4_compress_HC(data, scratch.Data(), input, capacity, kCompressionLevel);
  if (stored > 0 && stored < input) {
    if (!WriteInt(stored)) return false;
    return Write(scratch.Data(), static_cast<size_t>(stored));
  }
  // Did not shrink: store the bytes as they are.
  if (!WriteInt(kStoredRaw)) return false;
  return Write(data, size);
}

bool FileHandle::ReadCompressed(char* destination, size_t size, size_t* done) const {
  if (done) *done = 0;
  if (size >= kMaxBlockSize) {
    VXASSERT(size < kMaxBlockSize, "Block of %zu bytes is too large to decompress", size);
    return false;
  }
  int32_t stored = 0;
  if (!ReadInt(stored)) return false;
  if (stored <= 0) return Read(destination, size, done);

  // A block that decodes to size bytes is never longer than LZ4's bound for
  // size; a longer count, or one past the data, is a broken file.
  const int expected = static_cast<int>(size);
  if (stored > LZ4_compressBound(expected) || static_cast<size_t>(stored) > Remaining()) return false;
  // The safe decoder reads exactly the stored bytes and writes at most size.
  int decoded;
  if (const char* memory = GetPointerConst()) {
    // In-memory stream: decode in place, no copy.
    const size_t position = Tell();
    decoded = LZ4_decompress_safe(memory + position, destination, stored, expected);
    Seek(position + static_cast<size_t>(stored));
  } else {
    Scratch buffer(static_cast<size_t>(stored));
    if (!buffer.Data()) return false;
    if (!Read(buffer.Data(), static_cast<size_t>(stored))) return false;
    decoded = LZ4_decompress_safe(buffer.Data(), destination, stored, expected);
  }
  if (decoded != expected) return false;
  if (done) *done = size;
  return true;
}

std::string FileHandle::ReadAll() const {
  VX_REQUIRE_STREAM(std::string());
  const size_t position = Tell();
  std::string content(GetSize(), '\0');
  Seek(0);
  size_t done = 0;
  Read(content.data(), content.size(), &done);
  content.resize(done);
  Seek(position);
  return content;
}

}  // namespace QX
