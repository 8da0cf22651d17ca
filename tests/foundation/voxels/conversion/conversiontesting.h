// Helpers of the conversion tests: a source that computes its voxels, block
// dumps for the numpy oracle, and small projects of a chosen geometry.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <glm/common.hpp>
#include <glm/vector_relational.hpp>

#include "foundation/voxels/dataprovider.h"
#include "foundation/voxels/ireader.h"
#include "foundation/voxels/raster.h"
#include "projectfileio/projectio.h"

namespace vxtest {

// A one-channel 8- or 16-bit volume held in memory, read in boxes; zeros
// beyond its edges (the conversion reads whole leaves of the padded pyramid).
class RasterReader : public IReader {
 public:
  explicit RasterReader(Raster volume) : m_volume(std::move(volume)) {}
  Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int) override {
    const glm::ivec3 lo = glm::max(offset, glm::ivec3(0));
    const glm::ivec3 hi = glm::min(offset + size, m_volume.GetSize());
    if (lo == offset && hi == offset + size) return m_volume.Crop(offset, size);
    Raster block = Raster::ConstructEmpty(m_volume.GetDataType(), size);
    if (glm::all(glm::greaterThan(hi, lo))) block.Place(m_volume.Crop(lo, hi - lo), lo - offset);
    return block;
  }
  glm::ivec3 GetSize() const override { return m_volume.GetSize(); }
  int GetFrameCount() const override { return 1; }
  ProjectIO::DataType GetDataType() const override {
    return m_volume.GetDataType() == Raster::R16 ? ProjectIO::UINT16 : ProjectIO::UINT8;
  }
  ProjectIO::Channels GetChannelsCount() const override { return ProjectIO::Channels(1); }
  bool HasSupportOfArbitraryReads() const override { return true; }

 private:
  Raster m_volume;
};

// 8-bit volume whose voxels follow a formula the oracle knows ("ramp",
// "classes"); reads boxes, or only planes (and bands of rows of them when
// rowBands is set).
class FormulaReader : public IReader {
 public:
  FormulaReader(std::string formula, glm::ivec3 size, bool arbitraryReads, int frames = 1)
      : m_formula(std::move(formula)), m_size(size), m_arbitrary(arbitraryReads), m_frames(frames) {}

  uint8_t Value(int x, int y, int z) const {
    if (m_formula == "ramp") return uint8_t((x * 7 + y * 13 + z * 3 + (x * y) % 11) % 251);
    return uint8_t(((x / 3 + y / 2 + z) % 5) * 40);
  }

  Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) override {
    ++reads;
    if (offset.y != 0 || size.y != m_size.y) ++bandReads;
    if (onRead) onRead(offset, frame);
    if (failAtZ >= 0 && offset.z <= failAtZ && failAtZ < offset.z + size.z) return Raster();
    Raster r = Raster::ConstructEmpty(Raster::R8, size);
    for (int z = 0; z < size.z; ++z)
      for (int y = 0; y < size.y; ++y) {
        unsigned char* row = r.GetScanLinePtr(y, z);
        for (int x = 0; x < size.x; ++x) {
          const glm::ivec3 p = offset + glm::ivec3(x, y, z);
          if (p.x < m_size.x && p.y < m_size.y && p.z < m_size.z) row[x] = Value(p.x, p.y, p.z);
        }
      }
    return r;
  }
  glm::ivec3 GetSize() const override { return m_size; }
  int GetFrameCount() const override { return m_frames; }
  ProjectIO::DataType GetDataType() const override { return ProjectIO::UINT8; }
  ProjectIO::Channels GetChannelsCount() const override { return ProjectIO::Channels(1); }
  bool HasSupportOfArbitraryReads() const override { return m_arbitrary; }
  bool HasSupportOfRowBandReads() const override { return rowBands; }

  std::function<void(glm::ivec3, int)> onRead;
  int failAtZ = -1;
  bool rowBands = false;
  std::atomic<int> reads{0};
  std::atomic<int> bandReads{0};

 private:
  std::string m_formula;
  glm::ivec3 m_size;
  bool m_arbitrary;
  int m_frames;
};

inline std::string ProjectFile(const std::filesystem::path& folder, const std::string& name) {
  return (folder / name / (name + ".vxg")).string();
}

// Every block of a frame of an opened project as "<dir>/b<id>.raw".
inline int DumpBlocks(ProjectIO::Project project, int frame, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const int h = project.GetPyramidHeight();
  int total = 0;
  for (int64_t p = 1, i = 0; i <= h; ++i, p *= 8) total += int(p);
  for (int id = 0; id < total; ++id) {
    Raster block = project.GetBlockSynchronous(frame, id, MemoryReservation(), false);
    if (!block.Valid()) return -1;
    std::ofstream out(dir / ("b" + std::to_string(id) + ".raw"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(block.GetScanLinePtr(0, 0)), std::streamsize(block.GetDataSize()));
  }
  return total;
}

// A finished project of the given geometry with one frame of zero blocks,
// reopened (so that it takes new time points and fragments).
inline ProjectIO::Project MakeZeroProject(const std::filesystem::path& folder, const std::string& name,
                                          glm::ivec3 blockSize, int height,
                                          ProjectIO::DataType type = ProjectIO::UINT8) {
  {
    ProjectIO::Project p = ProjectIO::CreateProject(folder, name);
    p.Init(type, ProjectIO::Channels(1), blockSize, 1, height);
    const Raster::DataType rt = ProjectIO::DataTypeAndChannelToRasterType(type, ProjectIO::Channels(1));
    int total = 0;
    for (int64_t q = 1, i = 0; i <= height; ++i, q *= 8) total += int(q);
    for (int id = 0; id < total; ++id) p.AddBlock(Raster::ConstructEmpty(rt, blockSize), 0, id, MemoryReservation(), false);
    p.FinilizeConversion();
    p.Close();
  }
  return ProjectIO::OpenProject(ProjectFile(folder, name));
}

}  // namespace vxtest
