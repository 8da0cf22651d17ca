/*
 * Supplies what a reader inherits when its format has nothing special to offer: one resolution
 * layer, no row bands, no window, voxels of size 1. Block sizes are derived through the virtual
 * GetDataType and GetChannelsCount, so a concrete reader gets them by answering those two. The
 * read error is held per thread, so it must be taken on the thread that ran the read.
 */
#include "foundation/voxels/ireader.h"

#include "qxframework/qxassert.h"

IReader::~IReader() = default;

namespace {
thread_local std::string t_lastReadError;
}

void IReader::SetLastReadError(std::string error) { t_lastReadError = std::move(error); }

std::string IReader::TakeLastReadError() {
  std::string error;
  // Swapping with an empty string returns the text and clears it in one step, so a second call
  // gives an empty string.
  error.swap(t_lastReadError);
  return error;
}

Raster IReader::ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame, int /*resolutionLayer*/) {
  return ReadBlock(offset, size, frame);
}

glm::vec3 IReader::GetVoxelDimensions(std::string /*unit*/) { return glm::vec3(0.0f); }

glm::vec3 IReader::GetVoxelDimensions() { return glm::vec3(1.0f); }

size_t IReader::GetBytesPerVoxel() const {
  return Raster::GetBytesPerVoxel(
      ProjectIO::DataTypeAndChannelToRasterType(GetDataType(), GetChannelsCount()));
}

size_t IReader::GetDataSizeForBlock(glm::ivec3 size) const {
  if (size.x <= 0 || size.y <= 0 || size.z <= 0) return 0;
  // Rounds up to a multiple of 4: a width of 5 gives (5 + 3) / 4 * 4 = 8, and 8 stays 8. The cast
  // comes first so the arithmetic runs in size_t, not int.
  const size_t paddedWidth = (static_cast<size_t>(size.x) + 3) / 4 * 4;
  return GetBytesPerVoxel() * paddedWidth * static_cast<size_t>(size.y) * static_cast<size_t>(size.z);
}

bool IReader::HasSupportOfRowBandReads() const { return false; }

int IReader::GetResolutionLayersCount() const { return 1; }

float IReader::GetSampleMagnitude() const {
  VXASSERT(false, "Sampling not supported for this reader.");
  return 0.0f;
}

void IReader::SetSampleMagnitude(float /*magnitude*/) {
  VXASSERT(false, "Sampling not supported for this reader.");
}

std::vector<std::string> IReader::GetChannelNames() {
  std::vector<std::string> names;
  const int count = static_cast<int>(GetChannelsCount());
  for (int i = 1; i <= count; ++i) names.push_back("Channel " + std::to_string(i));
  return names;
}

std::vector<int> IReader::GetIncludedChannels() const { return m_includedChannels; }

void IReader::SetIncludedChannels(const std::vector<int>& channels) {
  if (&channels != &m_includedChannels) m_includedChannels = channels;
}

bool IReader::HasWindow() const { return false; }

std::string IReader::GetWindowString() const { return std::string(); }

HDF5Reader* IReader::GetNativeHDF5Reader() { return nullptr; }
