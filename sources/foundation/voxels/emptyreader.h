// EmptyReader: a volume with a shape but no content; every block is zero-filled.
//
// Any block is served, inside the volume or not, of any frame. The fields
// change only by construction or assignment, so any number of threads may
// read through one reader at once.
#pragma once

#include "foundation/voxels/dataprovider.h"
#include "foundation/voxels/ireader.h"

class EmptyReader : public IReader {
 public:
  EmptyReader();
  EmptyReader(const glm::ivec3& size, ProjectIO::Channels channels, ProjectIO::DataType type,
              int frameCount);
  EmptyReader(const EmptyReader&) = default;
  EmptyReader& operator=(const EmptyReader&) = default;
  ~EmptyReader() override;

  using IReader::ReadBlock;
  Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) override;
  glm::ivec3 GetSize() const override { return m_size; }
  int GetFrameCount() const override { return m_frameCount; }
  ProjectIO::DataType GetDataType() const override { return m_dataType; }
  ProjectIO::Channels GetChannelsCount() const override { return m_channels; }
  bool HasSupportOfArbitraryReads() const override { return true; }

 private:
  glm::ivec3 m_size{0, 0, 0};
  ProjectIO::Channels m_channels = ProjectIO::SingleChannel;
  ProjectIO::DataType m_dataType = ProjectIO::UINT8;
  int m_frameCount = 1;
};

DataProvider OpenEmptyReader(const glm::ivec3& size, ProjectIO::Channels channels,
                             ProjectIO::DataType type, int frameCount);
DataProvider OpenEmptyReader();
