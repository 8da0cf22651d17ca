/*
 * Reads and writes memory through the pointer, size and position that the streams share. Seek
 * accepts any position, so reads and writes compare it with the size before touching the buffer.
 * Release follows the allocation: delete[] for MemoryFile, free for MemoryFileAppenable, nothing
 * for MemoryFileNoCopy.
 */
#include "qxframework/qxfilesystem/memoryfile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace QX {

bool MemoryStreamBase::Read(char* buffer, size_t count, size_t* done) const {
  size_t n = 0;
  bool complete = false;
  if (m_position <= m_size) {
    // The test above keeps this subtraction from wrapping. With size 10, position 8 and count 5,
    // it delivers 2 bytes, moves to 10 and returns false.
    n = static_cast<size_t>(std::min<uint64_t>(count, m_size - m_position));
    if (n > 0) std::memcpy(buffer, m_data + m_position, n);
    m_position += n;
    complete = n == count;
  }
  if (done) *done = n;
  return complete;
}

bool MemoryStreamBase::WriteInside(const char* data, size_t count) {
  // Comparing count with the room left, instead of adding it to the position, avoids overflow.
  if (m_position > m_size || count > m_size - m_position) return false;
  if (count > 0) std::memcpy(m_data + m_position, data, count);
  m_position += count;
  return true;
}

MemoryFile::MemoryFile(const char* source, size_t size) {
  m_data = new (std::nothrow) char[size];
  if (!m_data) return;
  m_size = size;
  if (source && size > 0) std::memcpy(m_data, source, size);
}

MemoryFile::~MemoryFile() {
  delete[] m_data;
}

}  // namespace QX

namespace {

constexpr uint64_t kInitialCapacity = 50;

// The smallest power of two strictly greater than n (n below 2^63).
uint64_t NextPowerOfTwoAbove(uint64_t n) {
  // The shifts copy the highest set bit into every lower one: 50 becomes 63, and adding 1 gives
  // 64.
  n |= n >> 1;
  n |= n >> 2;
  n |= n >> 4;
  n |= n >> 8;
  n |= n >> 16;
  n |= n >> 32;
  return n + 1;
}

}  // namespace

MemoryFileAppenable::MemoryFileAppenable() {
  m_data = static_cast<char*>(std::malloc(kInitialCapacity));
  if (m_data) m_capacity = kInitialCapacity;
}

MemoryFileAppenable::MemoryFileAppenable(char* data, size_t size) {
  m_data = data;
  if (m_data) m_size = m_capacity = size;
}

MemoryFileAppenable::~MemoryFileAppenable() {
  std::free(m_data);
}

bool MemoryFileAppenable::Write(const char* data, size_t count) {
  if (!m_data) return false;
  // These bounds keep the sum below from wrapping.
  if (count > (uint64_t{1} << 62) || m_position > (uint64_t{1} << 62)) return false;
  const uint64_t end = m_position + count;
  if (end >= m_size) {
    // One byte always stays spare: with capacity 50, a write ending at 49 fits, while one ending
    // at 50 grows the buffer to 64.
    if (end + 1 > m_capacity) {
      const uint64_t capacity = NextPowerOfTwoAbove(end);
      char* grown = static_cast<char*>(std::realloc(m_data, capacity));
      // A failed realloc leaves the old block allocated, so m_data must not be overwritten before
      // this check.
      if (!grown) return false;
      m_data = grown;
      m_capacity = capacity;
    }
    // A write past the end leaves no stale heap bytes in the gap.
    if (m_position > m_size) std::memset(m_data + m_size, 0, m_position - m_size);
    m_size = end;
  }
  if (count > 0) std::memcpy(m_data + m_position, data, count);
  m_position = end;
  return true;
}

MemoryFileNoCopy::MemoryFileNoCopy(char* data, size_t size) : m_writable(true) {
  m_data = data;
  m_size = data ? size : 0;
}

MemoryFileNoCopy::MemoryFileNoCopy(const char* data, size_t size) : m_writable(false) {
  // Never written through: Write refuses on a read-only view.
  m_data = const_cast<char*>(data);
  m_size = data ? size : 0;
}
