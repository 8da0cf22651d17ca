#include "statesync/largerecordstore.h"

#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"

namespace StateSync {

namespace {

constexpr int kUserSlots = 32;

void PutInt(std::string& bytes, int32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF));
}

// The serialised form of a value, through the serialiser itself.
template <typename T>
std::string Serialise(const T& value) {
  auto* file = new MemoryFileAppenable();
  QX::FileHandle handle(file, std::string());
  QX::Serialiser serialiser(handle, true, false);
  serialiser.Write(value);
  return std::string(file->GetPointerConst(), file->GetSize());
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
    m_offsets[static_cast<size_t>(section)] = m_stream.size();
    m_stream += DefaultBytes(section);
  }
}

bool LargeRecordStore::ValidSection(int section) {
  VXASSERT(section >= 0 && section < kSectionCount, "Large-record section %d does not exist.", section);
  return section >= 0 && section < kSectionCount;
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
  const size_t old = GetSectionSize(section);
  m_stream.replace(start, old, bytes);
  for (int later = section + 1; later < kSectionCount; ++later) {
    m_offsets[static_cast<size_t>(later)] = m_offsets[static_cast<size_t>(later)] - old + bytes.size();
  }
}

void LargeRecordStore::Write(int section, const std::string& value) { WriteBytes(section, Serialise(value)); }

void LargeRecordStore::Write(int section, const std::vector<std::string>& value) {
  WriteBytes(section, Serialise(value));
}

template <typename T>
static void ReadSection(const std::string& stream, size_t start, size_t size, T& value) {
  QX::FileHandle handle(new MemoryFileNoCopy(stream.data() + start, size), std::string());
  QX::Serialiser serialiser(handle, false, true);
  serialiser.Read(value);
}

void LargeRecordStore::Read(int section, std::string& value) const {
  const size_t size = GetSectionSize(section);
  if (size == 0) return;
  ReadSection(m_stream, m_offsets[static_cast<size_t>(section)], size, value);
}

void LargeRecordStore::ReadStringList(int section, std::vector<std::string>& value) const {
  const size_t size = GetSectionSize(section);
  if (size == 0) return;
  ReadSection(m_stream, m_offsets[static_cast<size_t>(section)], size, value);
}

void LargeRecordStore::Write(int section, const std::map<std::string, float>& value) {
  WriteBytes(section, Serialise(value));
}

void LargeRecordStore::Write(int section, const std::map<std::string, glm::mat4>& value) {
  WriteBytes(section, Serialise(value));
}

void LargeRecordStore::Read(int section, std::map<std::string, float>& value) const {
  const size_t size = GetSectionSize(section);
  if (size == 0) return;
  std::map<std::string, float> read;
  ReadSection(m_stream, m_offsets[static_cast<size_t>(section)], size, read);
  value = std::move(read);
}

void LargeRecordStore::Read(int section, std::map<std::string, glm::mat4>& value) const {
  const size_t size = GetSectionSize(section);
  if (size == 0) return;
  std::map<std::string, glm::mat4> read;
  ReadSection(m_stream, m_offsets[static_cast<size_t>(section)], size, read);
  value = std::move(read);
}

}  // namespace StateSync
