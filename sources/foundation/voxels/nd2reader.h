// Nd2Reader: Nikon ND2 files through the IReader interface.
//
// The reader parses nothing itself: it asks the ND2 library layer
// (platform/nd2/nd2sdk.h) for the file's attributes and metadata (JSON text),
// its loop dimensions and whole image planes, and copies the requested part of
// each plane into a Raster. On Linux the platform layer has no runtime, so
// every open fails with a message saying so.
//
// Threads: ReadBlock calls are serialised by m_mutex; OpenFile and the getters
// take no lock and must not overlap reads.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/voxels/ireader.h"
#include "platform/nd2/nd2sdk.h"

class Nd2Reader : public IReader {
 public:
  // Uses the platform's library layer.
  Nd2Reader();
  explicit Nd2Reader(std::shared_ptr<Nd2::Sdk> sdk);
  ~Nd2Reader() override;
  Nd2Reader(const Nd2Reader&) = delete;
  Nd2Reader& operator=(const Nd2Reader&) = delete;

  // Replaces any open file. A failure is logged; LastOpenFileSucceeded tells.
  void OpenFile(std::string path);
  bool LastOpenFileSucceeded() const { return m_file != 0; }

  using IReader::ReadBlock;
  // Any box inside the planes of one frame. A box outside the volume, or a
  // plane the library cannot deliver, gives an empty raster and a log line.
  Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) override;
  glm::ivec3 GetSize() const override;
  int GetFrameCount() const override { return m_frameCount; }
  glm::vec3 GetVoxelDimensions() override { return m_voxelSize; }
  using IReader::GetVoxelDimensions;
  ProjectIO::DataType GetDataType() const override;
  ProjectIO::Channels GetChannelsCount() const override;
  bool HasSupportOfArbitraryReads() const override { return false; }
  int GetResolutionLayersCount() const override { return 1; }
  bool HasWindow() const override { return false; }
  std::string GetWindowString() const override { return std::string(); }
  HDF5Reader* GetNativeHDF5Reader() override { return nullptr; }

  // Sequence index of plane z of a frame in the file's plane order.
  uint32_t SequenceIndex(int z, int frame) const;

 private:
  void Close();
  int Attribute(const char* key) const;

  std::shared_ptr<Nd2::Sdk> m_sdk;
  Nd2::FileHandle m_file = 0;
  Json::Value m_attributes;
  Json::Value m_metadata;
  Json::Value m_unused;
  glm::vec3 m_voxelSize{1.0f, 1.0f, 1.0f};
  int32_t m_width = 0;
  int32_t m_height = 0;
  int32_t m_zCount = 0;
  int32_t m_frameCount = 1;
  bool m_timeOuter = true;
  std::mutex m_mutex;
};
