// HDF5Reader: volumes in HDF5 files of the Imaris layout.
//
// Layout read: "DataSet"/"ResolutionLevel L"/"TimePoint T"/"Channel C"/"Data"
// (3-D, z y x) per level, frame and channel; "DataSetInfo"/"Image" attributes
// X, Y, Z, ExtMin0..2, ExtMax0..2, Unit and "DataSetInfo"/"TimeInfo"
// FileTimePoints, all stored as text (arrays of one-character strings);
// optional histograms, counting points and filament graphs for the hosts.
//
// Thread safety: OpenFile runs once, before the reader is shared. Block reads
// may come from any number of threads: each level of opened objects (level,
// frame, channel, dataset) has its own lock, held only while objects are
// opened or released; the voxel read relies on the HDF5 library's own lock.
// The extras (histogram usage, counts, graphs) take no lock of ours.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "foundation/swcmanager/swcgraph.h"
#include "foundation/voxels/ireader.h"

class HDF5Reader : public IReader {
 public:
  // HDF5's object identifier (hid_t); -1 when nothing is open.
  using Id = int64_t;

  HDF5Reader();
  ~HDF5Reader() override;
  HDF5Reader(const HDF5Reader&) = delete;
  HDF5Reader& operator=(const HDF5Reader&) = delete;

  // Opens the file and reads its description. False, with the reason in the
  // log, when the file does not open or is no volume this reader can serve.
  bool OpenFile(std::string path);

  Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame, int resolutionLayer) override;
  Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) override;
  glm::ivec3 GetSize() const override;
  int GetFrameCount() const override;
  glm::vec3 GetVoxelDimensions() override;
  using IReader::GetVoxelDimensions;
  ProjectIO::DataType GetDataType() const override;
  // The channel count, at most 4.
  ProjectIO::Channels GetChannelsCount() const override;
  bool HasSupportOfArbitraryReads() const override { return true; }
  int GetResolutionLayersCount() const override;
  // "Channel k: <name>" for k = 1 .. channel count.
  std::vector<std::string> GetChannelNames() override;
  // Reads the listed channels in list order; the channel count becomes the list's length.
  void SetIncludedChannels(const std::vector<int>& channels) override;
  bool HasWindow() const override { return false; }
  std::string GetWindowString() const override { return std::string(); }
  HDF5Reader* GetNativeHDF5Reader() override { return this; }

  // One channel of a block; an empty Raster when the read fails.
  Raster ReadBlockOfChannel(glm::ivec3 offset, glm::ivec3 size, int frame, int channel,
                            int resolutionLayer);

  // A box of voxels (x, y, z) of one dataset.
  struct Box {
    glm::ivec3 offset{0};
    glm::ivec3 size{0};
  };
  // Boxes that together cover every stored chunk of one dataset once: runs of
  // whole chunks along x of at most maxBytes each (a larger chunk is cut into
  // slabs). Chunks never written hold no bytes and are left out. Empty when
  // the dataset is absent. For the HDF5 check, which reads them all.
  std::vector<Box> GetStoredBoxes(int frame, int channel, int resolutionLayer, size_t maxBytes);

  // Highest non-empty histogram bin of level 0 over all frames and channels, / 255.
  float GetDataRangeUsage() const;
  // Counting-point sets, shifted by the origin offset.
  std::vector<std::vector<glm::vec3>> GetCounts();
  // Filament graphs, shifted by the origin offset.
  SWCP::Graph GetSWCGraph();
  // The length unit as UTF-8 ("µm" for the "um" files store).
  std::string GetUnits() const { return m_units; }

  glm::vec3 GetOriginOffset() const { return m_originOffset; }

 private:
  enum ObjectLevel { LEVEL = 0, TIME_POINT = 1, CHANNEL = 2, DATASET = 3 };

  // Opens a child object under the level's lock and counts its use; -1 when absent.
  Id Acquire(ObjectLevel level, Id parent, const std::string& name);
  void Release(ObjectLevel level, Id id);
  void Close();

  Id m_fileId = -1;
  Id m_dataSetId = -1;
  Id m_dataSetInfoId = -1;
  Id m_scratchId = -1;

  int m_sizeX = 0;
  int m_sizeY = 0;
  int m_sizeZ = 0;
  glm::vec3 m_sizeFloat{0.0f};
  glm::vec3 m_voxelSize{0.0f};
  glm::vec3 m_originOffset{0.0f};
  int m_frameCount = 0;
  int m_resolutionLayers = 0;
  std::string m_units;
  ProjectIO::DataType m_dataType = ProjectIO::UINT8;
  int m_channelCount = 0;

  std::array<std::mutex, 4> m_locks;
  std::array<std::map<Id, int>, 4> m_useCounts;  // each guarded by m_locks[level]
};
