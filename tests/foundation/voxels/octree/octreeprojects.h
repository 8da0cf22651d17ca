// Small real projects for the octree driver tests: finest-level blocks hold
// voxels given by a formula of their global position, coarser ones zeros; and
// a way to damage one block's record on disk.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include <glm/gtc/packing.hpp>

#include "projectfileio/datatypes.h"
#include "projectfileio/index.h"
#include "projectfileio/projectio.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "support/polling.h"

namespace vxtest {

using VoxelFormula = std::function<double(glm::ivec3 global, int channel)>;

inline int NodesOfTree(int height) {
  int total = 0;
  for (int level = 0, count = 1; level <= height; ++level, count *= 8) total += count;
  return total;
}

// A finished standard project folder/name, closed; returns the ".vxg" path.
// Blocks in `skip` are not written.
inline std::filesystem::path WriteOctreeProject(const std::filesystem::path& folder, const std::string& name,
                                                ProjectIO::DataType type, int channels, glm::ivec3 blockSize,
                                                int height, const VoxelFormula& formula,
                                                const std::set<int>& skip = {}) {
  const Raster::DataType rasterType = ProjectIO::DataTypeAndChannelToRasterType(type, channels);
  const size_t component = Raster::GetBytesPerVoxel(rasterType) / size_t(channels);
  const int firstFinest = ProjectIO::GetFirstIdOfLevel(8, height);
  {
    ProjectIO::Project project = ProjectIO::CreateProject(folder, name);
    project.Init(type, ProjectIO::Channels(channels), blockSize, 1, height);
    for (int id = 0; id < NodesOfTree(height); ++id) {
      if (skip.count(id)) continue;
      Raster block = Raster::ConstructEmpty(rasterType, blockSize);
      if (id >= firstFinest && formula) {
        const glm::ivec3 origin = ProjectIO::GetBlockCoordinates(8, id) * blockSize;
        for (int z = 0; z < blockSize.z; ++z)
          for (int y = 0; y < blockSize.y; ++y) {
            unsigned char* row = block.GetScanLinePtr(y, z);
            for (int x = 0; x < blockSize.x; ++x)
              for (int c = 0; c < channels; ++c) {
                const double v = formula(origin + glm::ivec3(x, y, z), c);
                unsigned char* at = row + (size_t(x) * size_t(channels) + size_t(c)) * component;
                switch (type) {
                  case ProjectIO::UINT8: *at = uint8_t(v); break;
                  case ProjectIO::UINT16: { const uint16_t s = uint16_t(v); std::memcpy(at, &s, 2); break; }
                  case ProjectIO::UINT32: { const uint32_t s = uint32_t(v); std::memcpy(at, &s, 4); break; }
                  case ProjectIO::HALF_FLOAT: { const uint16_t s = glm::packHalf1x16(float(v)); std::memcpy(at, &s, 2); break; }
                  case ProjectIO::FLOAT: { const float s = float(v); std::memcpy(at, &s, 4); break; }
                }
              }
          }
      }
      EXPECT_TRUE(project.AddBlock(block, 0, id, MemoryReservation(), false));
    }
    project.FinilizeConversion();
    project.Close();
  }
  return folder / name / (name + ".vxg");
}

// Overwrites 16 bytes in the middle of the payload of one block's record
// with 0xFF (an LZ4 stream then asks for far more literals than it holds).
inline void DamageBlockRecord(const std::filesystem::path& vxg, int frame, int id) {
  uint64_t offset = 0;
  {
    QX::FileHandle file = QX::FileSystem::OpenFile(vxg.string(), QX::IFile::FILE_READ, QX::Location::WorkingDir);
    ProjectIO::BlockFileInfo info;
    ASSERT_TRUE(ProjectIO::ReadBlockFileInfo(file, info));
    offset = info.index.GetOffset(frame, id);
  }
  ASSERT_NE(offset, 0u);
  std::fstream out(vxg, std::ios::in | std::ios::out | std::ios::binary);
  int32_t payload = 0;
  out.seekg(std::streamoff(offset + 4));
  out.read(reinterpret_cast<char*>(&payload), 4);
  ASSERT_GT(payload, 40);
  const std::string junk(16, '\xFF');
  out.seekp(std::streamoff(offset + 20 + uint64_t(payload) / 2 - 8));
  out.write(junk.data(), std::streamsize(junk.size()));
  ASSERT_TRUE(out.good());
}

// A voxel pattern that LZ4 compresses (so damage shows) and that differs
// from block to block.
inline double Pattern(glm::ivec3 p, int channel) {
  return double(((p.x / 2) * 3 + p.y * 5 + p.z * 7 + channel * 11) % 200);
}

}  // namespace vxtest
