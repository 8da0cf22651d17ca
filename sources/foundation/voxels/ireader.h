// IReader: the one interface through which volumes are read.
//
// A reader describes a volume (size, frames, component kind, channels, voxel
// size, resolution layers) and hands out any block of it as a new Raster that
// belongs to the caller. Readers are shared objects called from several
// threads at once; the interface itself holds no lock, so an implementation
// that keeps per-file state guards it itself. The included-channel list is
// kept here without a lock: it is set before reads begin.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "foundation/voxels/raster.h"
#include "projectfileio/datatypes.h"

class HDF5Reader;

class IReader {
 public:
  IReader() = default;
  IReader(const IReader&) = default;
  IReader& operator=(const IReader&) = default;

  // A reader with several layers replaces this one and makes the three-argument
  // form read layer 0; a one-layer reader replaces only the three-argument form.
  virtual Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame, int resolutionLayer);
  virtual Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) = 0;
  virtual glm::ivec3 GetSize() const = 0;
  virtual int GetFrameCount() const = 0;
  virtual glm::vec3 GetVoxelDimensions(std::string unit);
  virtual glm::vec3 GetVoxelDimensions();
  virtual ProjectIO::DataType GetDataType() const = 0;
  virtual ProjectIO::Channels GetChannelsCount() const = 0;
  // False: callers ask only for whole planes, offset (0, 0, z) and size (width, height, 1).
  virtual bool HasSupportOfArbitraryReads() const = 0;
  // True: a band of whole rows of a plane, offset (0, y, z) and size (width,
  // rows, 1), may be asked for too, and costs about its share of the plane.
  virtual bool HasSupportOfRowBandReads() const;
  virtual size_t GetBytesPerVoxel() const;
  // Width padded to a multiple of 4 voxels: an upper bound of the block's raster size.
  virtual size_t GetDataSizeForBlock(glm::ivec3 size) const;
  virtual int GetResolutionLayersCount() const;
  virtual float GetSampleMagnitude() const;
  virtual void SetSampleMagnitude(float magnitude);
  virtual std::vector<std::string> GetChannelNames();
  virtual std::vector<int> GetIncludedChannels() const;
  virtual void SetIncludedChannels(const std::vector<int>& channels);
  virtual bool HasWindow() const;
  virtual std::string GetWindowString() const;
  virtual HDF5Reader* GetNativeHDF5Reader();
  virtual ~IReader();

  // Why the last read on this thread failed (file and place), for a caller
  // that reports it: a reader whose ReadBlock returns an empty raster sets it
  // first. Take returns it and clears it.
  static void SetLastReadError(std::string error);
  static std::string TakeLastReadError();

 protected:
  // Source channel indices (0-based) in delivery order; empty unless set.
  std::vector<int> m_includedChannels;
};
