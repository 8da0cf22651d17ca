/*
 * Passes reader calls on to the shared reader it holds, and replaces the result by a fixed value
 * when there is none. Each forwarding method goes through CheckReader first, which reports the
 * misuse. The block reads also clear the pending read error before anything else. Both ways of
 * asking for a resolution layer meet in ReadBlockAtResolution.
 */
#include "foundation/voxels/dataprovider.h"

#include <utility>

#include "qxframework/qxassert.h"

DataProvider::DataProvider() = default;
DataProvider::DataProvider(std::shared_ptr<IReader> reader) : m_reader(std::move(reader)) {}
// Copies the IReader part as well, while the assignments and the move constructor transfer just
// the reader pointer.
DataProvider::DataProvider(const DataProvider& other) : IReader(other), m_reader(other.m_reader) {}
DataProvider& DataProvider::operator=(const DataProvider& other) {
  m_reader = other.m_reader;
  return *this;
}
// The source is left without a reader, so its Valid() turns false and its later calls give the
// neutral values.
DataProvider::DataProvider(DataProvider&& other) noexcept : m_reader(std::move(other.m_reader)) {}
DataProvider& DataProvider::operator=(DataProvider&& other) noexcept {
  m_reader = std::move(other.m_reader);
  return *this;
}
DataProvider::~DataProvider() = default;

// The result is returned in addition to the assertion, so callers can still choose their fallback
// where execution continues after it.
bool DataProvider::CheckReader() const {
  VXASSERT(m_reader, "DataProvider used without a reader");
  return static_cast<bool>(m_reader);
}

Raster DataProvider::ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame, int resolutionLayer) {
  // Goes through the virtual method, so a derived class that overrides ReadBlockAtResolution also
  // changes this call.
  return ReadBlockAtResolution(offset, size, frame, resolutionLayer);
}

Raster DataProvider::ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) {
  IReader::TakeLastReadError();  // a reason left from an earlier read is not this one's
  return CheckReader() ? m_reader->ReadBlock(offset, size, frame) : Raster();
}

Raster DataProvider::ReadBlockAtResolution(glm::ivec3 offset, glm::ivec3 size, int frame,
                                           int resolutionLayer) {
  // Cleared before the reader is checked, so a stale reason is gone even when no reader is held.
  IReader::TakeLastReadError();
  return CheckReader() ? m_reader->ReadBlock(offset, size, frame, resolutionLayer) : Raster();
}

glm::ivec3 DataProvider::GetSize() const {
  return CheckReader() ? m_reader->GetSize() : glm::ivec3(0);
}

int DataProvider::GetFrameCount() const { return CheckReader() ? m_reader->GetFrameCount() : 0; }

// Without a reader this overload answers 0, while the two without a unit answer 1.
glm::vec3 DataProvider::GetVoxelDimensions(std::string unit) {
  return CheckReader() ? m_reader->GetVoxelDimensions(std::move(unit)) : glm::vec3(0.0f);
}

glm::vec3 DataProvider::GetVoxelDimensions() {
  return CheckReader() ? m_reader->GetVoxelDimensions() : glm::vec3(1.0f);
}

// A const shared_ptr does not make the reader const, so the reader's non-const method can be
// called from here.
glm::vec3 DataProvider::GetVoxelDimensions() const {
  return CheckReader() ? m_reader->GetVoxelDimensions() : glm::vec3(1.0f);
}

ProjectIO::DataType DataProvider::GetDataType() const {
  return CheckReader() ? m_reader->GetDataType() : ProjectIO::UINT8;
}

ProjectIO::Channels DataProvider::GetChannelsCount() const {
  // The cast gives a channel count of zero, so nothing is expected per voxel from a provider
  // without a reader.
  return CheckReader() ? m_reader->GetChannelsCount() : static_cast<ProjectIO::Channels>(0);
}

bool DataProvider::HasSupportOfArbitraryReads() const {
  return CheckReader() ? m_reader->HasSupportOfArbitraryReads() : false;
}

bool DataProvider::HasSupportOfRowBandReads() const {
  return CheckReader() ? m_reader->HasSupportOfRowBandReads() : false;
}

size_t DataProvider::GetBytesPerVoxel() const {
  return CheckReader() ? m_reader->GetBytesPerVoxel() : 0;
}

size_t DataProvider::GetDataSizeForBlock(glm::ivec3 size) const {
  // The size comes from the reader, so a block size calculated there matches the data its
  // ReadBlock delivers rather than this object's own state.
  return CheckReader() ? m_reader->GetDataSizeForBlock(size) : 0;
}

int DataProvider::GetResolutionLayersCount() const {
  return CheckReader() ? m_reader->GetResolutionLayersCount() : 0;
}

float DataProvider::GetSampleMagnitude() const {
  return CheckReader() ? m_reader->GetSampleMagnitude() : 0.0f;
}

void DataProvider::SetSampleMagnitude(float magnitude) {
  if (CheckReader()) m_reader->SetSampleMagnitude(magnitude);
}

std::vector<std::string> DataProvider::GetChannelNames() {
  return CheckReader() ? m_reader->GetChannelNames() : std::vector<std::string>();
}

std::vector<int> DataProvider::GetIncludedChannels() const {
  return CheckReader() ? m_reader->GetIncludedChannels() : std::vector<int>();
}

void DataProvider::SetIncludedChannels(const std::vector<int>& channels) {
  if (CheckReader()) m_reader->SetIncludedChannels(channels);
}

bool DataProvider::HasWindow() const { return CheckReader() ? m_reader->HasWindow() : false; }

std::string DataProvider::GetWindowString() const {
  return CheckReader() ? m_reader->GetWindowString() : std::string();
}

HDF5Reader* DataProvider::GetNativeHDF5Reader() {
  return CheckReader() ? m_reader->GetNativeHDF5Reader() : nullptr;
}
