// LIFReader: image stacks in Leica LIF containers.
//
// Container: a header (test value 112, length, UTF-16 XML description) and
// memory blocks one after another (see docs of MapImageBlocks in the .cpp).
// Frame f is read from the f-th memory block that holds data. Within a
// frame's block the planes are stored slice by slice, and the channels of one
// slice one after another: plane (z, c) starts (z x C + c) x W x H x B bytes in.
//
// Whole XY planes only (HasSupportOfArbitraryReads is false).
// Thread safety: OpenFile runs before the reader is shared; block reads lock
// m_mutex because they share the file's one position.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "foundation/voxels/ireader.h"
#include "qxframework/qxfilesystem/filehandle.h"

class LIFReader : public IReader {
 public:
  LIFReader();
  ~LIFReader() override;
  LIFReader(const LIFReader&) = delete;
  LIFReader& operator=(const LIFReader&) = delete;

  // Opens and inspects the file. False, with the reason in the log, when it is
  // no LIF container the reader can serve (the reader then has zero size).
  bool OpenFile(const std::string& path);

  using IReader::ReadBlock;
  // One whole XY plane of the frame, all channels (at most four). An empty
  // Raster, with the reason in the log, for other requests or missing data.
  Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) override;
  glm::ivec3 GetSize() const override { return m_size; }
  int GetFrameCount() const override { return m_frameCount; }
  glm::vec3 GetVoxelDimensions() override { return m_voxelDimensions; }
  using IReader::GetVoxelDimensions;
  ProjectIO::DataType GetDataType() const override { return m_dataType; }
  // The channel count, capped at 4.
  ProjectIO::Channels GetChannelsCount() const override;
  bool HasSupportOfArbitraryReads() const override { return false; }
  bool HasWindow() const override { return false; }

 private:
  struct MemoryBlock {
    uint64_t offset = 0;  // of the block's data
    uint64_t size = 0;
  };

  // Walks the memory blocks from the current file position; false when a
  // block head is damaged or a block reaches past the end of the file.
  bool MapImageBlocks();
  void Reset();

  ProjectIO::DataType m_dataType = ProjectIO::UINT8;
  int m_channelCount = 0;        // as described in the file; planes are laid out by it
  int m_frameCount = 0;
  glm::ivec3 m_size{0, 0, 0};
  glm::vec3 m_voxelDimensions{0.0f};
  QX::FileHandle m_file;
  int m_headerVersion = 0;
  std::map<int, MemoryBlock> m_blocks;  // by ordinal of the blocks that hold data
  std::mutex m_mutex;
};
