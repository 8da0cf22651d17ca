// DataProvider: the copyable handle over a shared IReader.
//
// Copies share one reader, so state set through one copy (included channels,
// sample magnitude, whatever the reader keeps between reads) is seen through
// all of them. The provider's own included-channel list is never used.
//
// Every operation forwards to the reader, the resolution-layer read and the
// voxel size included, so a provider passed on as an IReader reference (to a
// filter, to conversion) still reports the source's voxel size and layers.
// A provider without a reader reports the misuse and answers neutral values.
// Thread safety: as the wrapped reader's; the reference count is atomic.
#pragma once

#include <memory>

#include "foundation/voxels/ireader.h"

class DataProvider : public IReader {
 public:
  DataProvider();
  explicit DataProvider(std::shared_ptr<IReader> reader);
  DataProvider(const DataProvider& other);
  DataProvider& operator=(const DataProvider& other);
  DataProvider(DataProvider&& other) noexcept;
  DataProvider& operator=(DataProvider&& other) noexcept;

  bool Valid() const { return static_cast<bool>(m_reader); }
  std::shared_ptr<IReader> GetReader() const { return m_reader; }

  Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame, int resolutionLayer) override;
  Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) override;
  glm::ivec3 GetSize() const override;
  int GetFrameCount() const override;
  glm::vec3 GetVoxelDimensions(std::string unit) override;
  glm::vec3 GetVoxelDimensions() override;
  ProjectIO::DataType GetDataType() const override;
  ProjectIO::Channels GetChannelsCount() const override;
  bool HasSupportOfArbitraryReads() const override;
  bool HasSupportOfRowBandReads() const override;
  size_t GetBytesPerVoxel() const override;
  size_t GetDataSizeForBlock(glm::ivec3 size) const override;
  int GetResolutionLayersCount() const override;
  float GetSampleMagnitude() const override;
  void SetSampleMagnitude(float magnitude) override;
  std::vector<std::string> GetChannelNames() override;
  std::vector<int> GetIncludedChannels() const override;
  void SetIncludedChannels(const std::vector<int>& channels) override;
  bool HasWindow() const override;
  std::string GetWindowString() const override;
  HDF5Reader* GetNativeHDF5Reader() override;
  ~DataProvider() override;

  // Reads a block of the given resolution layer (0 is full resolution).
  virtual Raster ReadBlockAtResolution(glm::ivec3 offset, glm::ivec3 size, int frame,
                                       int resolutionLayer);
  // The wrapped reader's voxel size.
  virtual glm::vec3 GetVoxelDimensions() const;

 private:
  // Reports a provider without a reader; true when a reader is held.
  bool CheckReader() const;

  std::shared_ptr<IReader> m_reader;
};
