// Raster files: five little-endian int32 header fields (type, width, height,
// depth, data size n) followed by one compressed block of the n voxel bytes
// (int32 stored size c or -1, then c LZ4 bytes or the n raw bytes).
#include <cstdio>

#include "foundation/voxels/raster.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/filehandle.h"

namespace {

// The limit of one compressed block.
constexpr uint64_t kMaxRasterFileBytes = 0x7E000000;

// Raster files are named by plain paths, relative ones against the working folder.
QX::FileHandle OpenRasterFile(const std::string& path, QX::IFile::MODE mode) {
  return QX::FileHandle(new QX::StdioFile(path, mode), path);
}

}  // namespace

void Raster::Export(std::string path) const {
  if (m_dataSize >= kMaxRasterFileBytes || (m_dataSize != 0 && !m_data)) {
    LOG_WITH_POSITION(LOG_ERROR, "Can not export raster to %s: %llu bytes can not be written", path.c_str(),
                      static_cast<unsigned long long>(m_dataSize));
    return;
  }
  const std::string temp = path + ".tmp";
  bool ok = false;
  {
    QX::FileHandle file = OpenRasterFile(temp, QX::IFile::FILE_WRITE);
    if (!file.Valid()) {
      LOG_WITH_POSITION(LOG_ERROR, "Can not create raster file %s", temp.c_str());
      return;
    }
    ok = file.WriteInt(static_cast<int32_t>(m_dataType)) && file.WriteInt(m_size.x) && file.WriteInt(m_size.y) &&
         file.WriteInt(m_size.z) && file.WriteUInt(static_cast<uint32_t>(m_dataSize)) &&
         file.WriteCompressed(reinterpret_cast<const char*>(m_data.get()), static_cast<size_t>(m_dataSize));
    file.Flush();
  }  // the last handle closes the file
  // rename replaces an existing file atomically, so readers see the old or the new raster.
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    LOG_WITH_POSITION(LOG_ERROR, "Can not write raster file %s", path.c_str());
    std::remove(temp.c_str());
  }
}

bool Raster::ReadFileHeader(const QX::FileHandle& file, const std::string& path, DataType& dataType, glm::ivec3& size,
                            uint32_t& dataSize) {
  int32_t type = 0;
  if (!file.ReadInt(type) || !file.ReadInt(size.x) || !file.ReadInt(size.y) || !file.ReadInt(size.z) ||
      !file.ReadUInt(dataSize)) {
    LOG_WITH_POSITION(LOG_ERROR, "Raster file %s is too short", path.c_str());
    return false;
  }
  dataType = static_cast<DataType>(type);
  const bool consistent = GetBytesPerVoxel(dataType) != 0 && size.x >= 0 && size.y >= 0 && size.z >= 0 &&
                          dataSize < kMaxRasterFileBytes && LayoutSize(dataType, size) == dataSize;
  if (!consistent) {
    LOG_WITH_POSITION(LOG_ERROR, "Raster file %s has a broken header (type %d, size %d x %d x %d, %u bytes)",
                      path.c_str(), type, size.x, size.y, size.z, dataSize);
    return false;
  }
  return true;
}

bool Raster::ReadFileHeader(const std::string& path, DataType& type, glm::ivec3& size) {
  QX::FileHandle file = OpenRasterFile(path, QX::IFile::FILE_READ);
  if (!file.Valid()) return false;
  uint32_t dataSize = 0;
  return ReadFileHeader(file, path, type, size, dataSize);
}

void Raster::Import(std::string path) {
  QX::FileHandle file = OpenRasterFile(path, QX::IFile::FILE_READ);
  if (!file.Valid()) {
    LOG_WITH_POSITION(LOG_WARNING, "Can not open raster file %s", path.c_str());
    return;
  }
  DataType dataType = R8;
  glm::ivec3 size(0);
  uint32_t dataSize = 0;
  if (!ReadFileHeader(file, path, dataType, size, dataSize)) return;
  // Read into a new buffer so that a broken file leaves this raster as it was.
  Raster read = MakeHeap(dataType, size, true);
  if (!file.ReadCompressed(reinterpret_cast<char*>(read.m_data.get()), dataSize)) {
    LOG_WITH_POSITION(LOG_ERROR, "Raster file %s is damaged or too short", path.c_str());
    return;
  }
  m_data = std::move(read.m_data);
  m_dataSize = dataSize;
  m_size = size;
  m_dataType = dataType;
}
