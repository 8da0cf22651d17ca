/*
 * Serves volumes that have a shape but no stored data: a block read looks only at the requested
 * size and the voxel type, and the open functions hand a new reader to a DataProvider.
 */
#include "foundation/voxels/emptyreader.h"

#include <memory>

EmptyReader::EmptyReader() = default;

EmptyReader::EmptyReader(const glm::ivec3& size, ProjectIO::Channels channels,
                         ProjectIO::DataType type, int frameCount)
    : m_size(size), m_channels(channels), m_dataType(type), m_frameCount(frameCount) {}

EmptyReader::~EmptyReader() = default;

Raster EmptyReader::ReadBlock(glm::ivec3 /*offset*/, glm::ivec3 size, int /*frame*/) {
  // An invalid kind/channel pair maps to type -1, which gives an invalid raster.
  return Raster::ConstructEmpty(ProjectIO::DataTypeAndChannelToRasterType(m_dataType, m_channels),
                                size);
}

DataProvider OpenEmptyReader(const glm::ivec3& size, ProjectIO::Channels channels,
                             ProjectIO::DataType type, int frameCount) {
  return DataProvider(std::make_shared<EmptyReader>(size, channels, type, frameCount));
}

// The member defaults make this a 0 x 0 x 0 volume with one UINT8 channel and one frame.
DataProvider OpenEmptyReader() { return DataProvider(std::make_shared<EmptyReader>()); }
