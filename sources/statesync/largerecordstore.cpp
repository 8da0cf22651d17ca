/*
 * Keeps the large records as one run of bytes, section after section, with the start of each
 * section in m_offsets. A section ends where the next one starts, the last at the end of m_stream,
 * so sizes are not stored. Writing a section changes its bytes in place and moves the starts of
 * the later sections; reading decodes straight from the run. A write can move the whole buffer, so
 * pointers and views taken from it must not be used after the next write.
 */
#include "statesync/largerecordstore.h"

#include "foundation/annotationrecords/annotationrecords.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"

namespace StateSync {

namespace {

constexpr int kUserSlots = 32;

// Lowest byte first whatever the host's byte order: 32 becomes 20 00 00 00 in hex.
void PutInt(std::string& bytes, int32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF));
}

// The default bytes of each section: empty strings, lists and maps, 32 empty
// strings for the per-user lists, 32 zeroed drawing points, an empty raster.
std::string DefaultBytes(int section) {
  std::string bytes;
  switch (section) {
    case 4: case 5: case 6: case 11: case 12: case 26:
      PutInt(bytes, kUserSlots);
      for (int i = 0; i < kUserSlots; ++i) PutInt(bytes, 0);
      break;
    case 27: {
      constexpr size_t kDrawingPointBytes = 50;
      PutInt(bytes, kUserSlots);
      bytes.append(kUserSlots * kDrawingPointBytes, '\0');
      break;
    }
    case 22: case 23:
      bytes.append(16, '\0');
      break;
    default:
      PutInt(bytes, 0);
      break;
  }
  return bytes;
}

}  // namespace

LargeRecordStore::LargeRecordStore() {
  for (int section = 0; section < kSectionCount; ++section) {
    // Taken before the defaults are appended, so it is the section's start; the sections therefore
    // lie in number order without gaps.
    m_offsets[static_cast<size_t>(section)] = m_stream.size();
    m_stream += DefaultBytes(section);
  }
}

bool LargeRecordStore::ValidSection(int section) {
  VXASSERT(section >= 0 && section < kSectionCount, "Large-record section %d does not exist.", section);
  return section >= 0 && section < kSectionCount;
}

// Equal neighbours are allowed and mean an empty section. A start below the one before it would
// make the subtraction in GetSectionSize wrap to a huge size.
bool LargeRecordStore::ValidOffsets(const Offsets& offsets, uint64_t size) {
  uint64_t previous = 0;
  for (uint64_t offset : offsets) {
    if (offset < previous || offset > size) return false;
    previous = offset;
  }
  return true;
}

// Replaces offsets and bytes together or not at all, since either one is meaningless without the
// other.
void LargeRecordStore::Adopt(const Offsets& offsets, std::string bytes) {
  const bool valid = ValidOffsets(offsets, bytes.size());
  VXASSERT(valid, "Large-record offsets do not fit a stream of %zu bytes.", bytes.size());
  if (!valid) return;
  m_offsets = offsets;
  m_stream = std::move(bytes);
}

size_t LargeRecordStore::GetSectionSize(int section) const {
  if (!ValidSection(section)) return 0;
  const size_t start = m_offsets[static_cast<size_t>(section)];
  const size_t end = section + 1 < kSectionCount ? m_offsets[static_cast<size_t>(section) + 1] : m_stream.size();
  return end - start;
}

void LargeRecordStore::WriteBytes(int section, const std::string& bytes) {
  if (!ValidSection(section)) return;
  const size_t start = m_offsets[static_cast<size_t>(section)];
  // Measured before the replace: the last section's size comes from the length of m_stream, which
  // the replace changes.
  const size_t old = GetSectionSize(section);
  m_stream.replace(start, old, bytes);
  for (int later = section + 1; later < kSectionCount; ++later) {
    // The old size comes off first, and a later start is at least that large, so the unsigned
    // value does not wrap. Growing a section from 4 to 10 bytes moves a start at 20 to 26.
    m_offsets[static_cast<size_t>(later)] = m_offsets[static_cast<size_t>(later)] - old + bytes.size();
  }
}

void LargeRecordStore::Write(int section, const std::string& value) { WriteBytes(section, Serialise(value)); }


void LargeRecordStore::Write(int section, const std::vector<std::string>& value) {
  WriteBytes(section, Serialise(value));
}

QX::FileHandle LargeRecordStore::NewStream() { return QX::FileHandle(new MemoryFileAppenable(), std::string()); }

QX::FileHandle LargeRecordStore::SectionView(int section, size_t size) const {
  return QX::FileHandle(new MemoryFileNoCopy(m_stream.data() + m_offsets[static_cast<size_t>(section)], size),
                        std::string());
}

// data must not point into this store, because the resize can move the buffer before the copy.
void LargeRecordStore::WritePackedBytes(int section, const void* data, size_t count, size_t elementSize) {
  char* out = ResizePacked(section, count, elementSize);
  if (out && count) std::memcpy(out, data, count * elementSize);
}

char* LargeRecordStore::ResizePacked(int section, size_t count, size_t elementSize) {
  if (!ValidSection(section)) return nullptr;
  const size_t start = m_offsets[static_cast<size_t>(section)];
  const size_t old = GetSectionSize(section);
  const size_t size = 4 + count * elementSize;
  // Resized in place; the caller fills it, so the list is copied once.
  if (size > old) {
    m_stream.insert(start + old, size - old, '\0');
  } else if (size < old) {
    m_stream.erase(start + size, old - size);
  }
  for (int later = section + 1; later < kSectionCount; ++later) {
    m_offsets[static_cast<size_t>(later)] = m_offsets[static_cast<size_t>(later)] - old + size;
  }
  const int32_t n = static_cast<int32_t>(count);
  std::memcpy(m_stream.data() + start, &n, 4);
  return m_stream.data() + start + 4;
}

size_t LargeRecordStore::PackedCount(int section, size_t elementSize, const char*& data) const {
  data = nullptr;
  const size_t size = GetSectionSize(section);
  if (size == 0) return 0;
  const char* start = m_stream.data() + m_offsets[static_cast<size_t>(section)];
  int32_t count = 0;
  if (size < 4) QX::ThrowIOError("ReadInt", __LINE__);
  std::memcpy(&count, start, 4);
  // Dividing the space avoids an overflow that multiplying the count could cause. For 1604 bytes
  // of 50-byte elements the limit is 1600 / 50 = 32, so a count of 33 throws.
  if (count < 0 || static_cast<size_t>(count) > (size - 4) / elementSize) QX::ThrowIOError("ReadInt", __LINE__);
  data = start + 4;
  return static_cast<size_t>(count);
}

template <typename T>
static void ReadSection(const std::string& stream, size_t start, size_t size, T& value) {
  QX::FileHandle handle(new MemoryFileNoCopy(stream.data() + start, size), std::string());
  QX::Serialiser serialiser(handle, false, true);
  serialiser.Read(value);
}

void LargeRecordStore::Read(int section, std::string& value) const {
  const size_t size = GetSectionSize(section);
  // An empty section leaves value as the caller passed it.
  if (size == 0) return;
  ReadSection(m_stream, m_offsets[static_cast<size_t>(section)], size, value);
}

void LargeRecordStore::ReadStringList(int section, std::vector<std::string>& value) const {
  const size_t size = GetSectionSize(section);
  if (size == 0) return;
  ReadSection(m_stream, m_offsets[static_cast<size_t>(section)], size, value);
}

void LargeRecordStore::ReadOnionSeriesMap(int section, std::map<int, Annotation::OnionPointSeries>& series) const {
  // Decoded into a map of its own, so an error while reading leaves series untouched; entries
  // whose key is not in the section stay too.
  std::map<int, Annotation::OnionPointSeries> read;
  Read(section, read);
  // Each series read has no handle and is dirty; assigning keeps the entry.
  for (auto& [key, value] : read) series[key] = std::move(value);
}

}  // namespace StateSync
