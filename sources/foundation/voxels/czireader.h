// CZIReader: volumes in Zeiss CZI files (a container of typed segments).
//
// The file header names the metadata segment (XML: sizes, channels, pixel
// type, voxel size) and the sub-block directory. Each directory entry points
// at a sub-block: a box of voxels of one frame (dimension entry 3) and one
// channel (entry 4), entries 0-2 being X, Y, Z. A sub-block's pixel rows are
// stored row 0 of every slice, then row 1 of every slice, ..., bottom-up.
// Only uncompressed, full-resolution sub-blocks of 8-, 16- or 32-bit grey
// pixels are read; other kinds are refused with an error, never read as raw
// data.
//
// The directory is read and checked once, at open. Thread safety: OpenFile
// runs before the reader is shared; block reads lock m_mutex because they
// share the file's one position.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/voxels/ireader.h"
#include "qxframework/qxfilesystem/filehandle.h"

namespace pugi {
class xml_document;
}

enum class CZISegmentKind : int {
  ZISRAWFILE = 0,
  ZISRAWDIRECTORY = 1,
  ZISRAWSUBBLOCK = 2,
  ZISRAWMETADATA = 3,
  ZISRAWATTACH = 4,
  ZISRAWATTDIR = 5,
  DELETED = 6,
  UNKNOWN = 7,
};

// The kind of a segment identifier (16 bytes, NUL-padded; read up to the first NUL).
CZISegmentKind GetSegmentKind(const char* identifier);

// The metadata document of the ZISRAWMETADATA segment at `position`; null
// when the segment does not fit the file or its XML does not parse.
std::shared_ptr<pugi::xml_document> ReadMetadataSegment(const QX::FileHandle& file, uint64_t position);

class CZIReader : public IReader {
 public:
  CZIReader();
  ~CZIReader() override;
  CZIReader(const CZIReader&) = delete;
  CZIReader& operator=(const CZIReader&) = delete;

  // Opens and inspects the file; true when metadata and directory were read.
  bool OpenFile(const std::string& path);

  using IReader::ReadBlock;
  // The box [offset, offset + size) of the frame, one channel per included
  // channel (1 to 4; other counts give an empty Raster). Parts no sub-block
  // covers stay zero. An empty Raster, with the reason in the log, when a
  // touched sub-block cannot be read or is of a kind the reader refuses.
  Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) override;
  glm::ivec3 GetSize() const override { return m_size; }
  int GetFrameCount() const override { return m_frameCount; }
  glm::vec3 GetVoxelDimensions() override { return m_voxelDimensions; }
  using IReader::GetVoxelDimensions;
  ProjectIO::DataType GetDataType() const override { return m_dataType; }
  // The number of included channels, capped at 4.
  ProjectIO::Channels GetChannelsCount() const override;
  bool HasSupportOfArbitraryReads() const override { return false; }
  std::vector<std::string> GetChannelNames() override { return m_channelNames; }
  bool HasWindow() const override { return false; }

  bool IsTiled() const { return m_tiled; }

 private:
  struct Dimension {
    int32_t start = 0;
    int32_t size = 0;
    int32_t storedSize = 0;
  };
  struct Entry {
    int32_t pixelType = 0;
    int64_t filePosition = 0;
    int32_t compression = 0;
    uint8_t pyramidType = 0;
    std::vector<Dimension> dimensions;
  };

  bool ReadDirectory();
  // Copies the part of one sub-block inside the box into the channel raster.
  bool ReadSubBlock(const Entry& entry, glm::ivec3 offset, glm::ivec3 lo, glm::ivec3 hi, Raster& raster);

  std::vector<std::string> m_channelNames;
  int m_channelCount = 0;
  int m_frameCount = 0;
  glm::ivec3 m_size{0, 0, 0};
  glm::vec3 m_voxelDimensions{0.0f};
  ProjectIO::DataType m_dataType = ProjectIO::UINT8;
  bool m_tiled = false;
  std::array<unsigned char, 80> m_header{};
  QX::FileHandle m_file;
  std::vector<Entry> m_directory;
  std::mutex m_mutex;
};
