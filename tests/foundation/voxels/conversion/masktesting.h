// Helpers of the mask export and statistics tests: a standard project built
// or converted from a numpy volume and its ".vxk" (tests/oracles/maskexport.py
// make), and pumping the main-thread tasks until an export ends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "conversiontesting.h"
#include "foundation/voxels/conversion/conversiondriver.h"
#include "foundation/voxels/conversion/maskoctreerasterextractor.h"
#include "projectfileio/datatypes.h"
#include "projectfileio/maskoctreereader.h"
#include "projectfileio/projectio.h"
#include "support/python.h"
#include "taskmanager/taskmanager.h"

namespace vxtest {

struct MaskVolume {
  glm::ivec3 block{16, 12, 8};
  int height = 1;
  std::string dtype = "uint16";
  int channels = 1;
  std::vector<int> labels{0, 3, 7, 40000};
  std::vector<glm::ivec3> painted{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 1, 1}};
  int seed = 1;

  glm::ivec3 Dims() const { return block * (1 << height); }
  ProjectIO::DataType Type() const {
    return dtype == "uint8" ? ProjectIO::UINT8 : dtype == "uint16" ? ProjectIO::UINT16 : ProjectIO::FLOAT;
  }
};

inline std::string Json(glm::ivec3 v) {
  return "[" + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z) + "]";
}

// The numpy volume of v (into data: volume.raw, mask.raw, mask.vxk); its
// voxels, channels interleaved, x fastest.
inline std::vector<char> MakeMaskData(const std::filesystem::path& data, const MaskVolume& v) {
  namespace fs = std::filesystem;
  fs::create_directories(data);
  std::string painted, labels;
  for (glm::ivec3 p : v.painted) painted += (painted.empty() ? "" : ", ") + Json(p);
  for (int l : v.labels) labels += (labels.empty() ? "" : ", ") + std::to_string(l);
  const fs::path spec = data / "make.json";
  std::ofstream(spec) << "{\"dims\": " << Json(v.Dims()) << ", \"block\": " << Json(v.block)
                      << ", \"height\": " << v.height << ", \"dtype\": \"" << v.dtype << "\", \"channels\": "
                      << v.channels << ", \"seed\": " << v.seed << ", \"labels\": [" << labels
                      << "], \"painted\": [" << painted << "], \"vxk\": \"" << (data / "mask.vxk").string()
                      << "\"}";
  const ProcessResult made = RunOracle("maskexport.py", {"make", data.string(), spec.string()});
  EXPECT_EQ(made.exitCode, 0) << made.output;

  std::ifstream in(data / "volume.raw", std::ios::binary);
  std::vector<char> volume((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Raster::DataType type = ProjectIO::DataTypeAndChannelToRasterType(v.Type(), v.channels);
  const glm::ivec3 dims = v.Dims();
  EXPECT_EQ(volume.size(), Raster::GetBytesPerVoxel(type) * size_t(dims.x) * dims.y * dims.z);
  return volume;
}

// Project `name` in folder made of the numpy volume of v (written to data),
// with the mask octree file beside it unless withMask is false; reopened.
inline ProjectIO::Project MakeMaskProject(const std::filesystem::path& folder, const std::string& name,
                                          const std::filesystem::path& data, const MaskVolume& v,
                                          bool withMask = true) {
  namespace fs = std::filesystem;
  const fs::path vxk = folder / name / (name + ".vxk");
  const std::vector<char> volume = MakeMaskData(data, v);
  const Raster::DataType type = ProjectIO::DataTypeAndChannelToRasterType(v.Type(), v.channels);
  const size_t voxelBytes = Raster::GetBytesPerVoxel(type);
  const glm::ivec3 dims = v.Dims();
  if (volume.size() != voxelBytes * size_t(dims.x) * dims.y * dims.z) return ProjectIO::Project();
  {
    ProjectIO::Project p = ProjectIO::CreateProject(folder, name);
    p.Init(v.Type(), ProjectIO::Channels(v.channels), v.block, 1, v.height);
    const int leaves = 1 << (3 * v.height);
    const int first = (leaves - 1) / 7;
    for (int id = 0; id < first; ++id)
      p.AddBlock(Raster::ConstructEmpty(type, v.block), 0, id, MemoryReservation(), false);
    for (int g = 0; g < leaves; ++g) {
      const glm::ivec3 o(MaskOctreeReader::BlockOffset(8, v.height, g, v.block));
      Raster block = Raster::ConstructEmpty(type, v.block);
      for (int z = 0; z < v.block.z; ++z)
        for (int y = 0; y < v.block.y; ++y)
          std::memcpy(block.GetScanLinePtr(y, z),
                      volume.data() + ((size_t(o.z + z) * dims.y + (o.y + y)) * dims.x + o.x) * voxelBytes,
                      voxelBytes * v.block.x);
      p.AddBlock(block, 0, first + g, MemoryReservation(), false);
    }
    p.FinilizeConversion();
    p.Close();
  }
  if (withMask) fs::copy_file(data / "mask.vxk", vxk, fs::copy_options::overwrite_existing);
  return ProjectIO::OpenProject(folder / name);
}

// Project `name` in folder converted from the box [0, source) of the numpy
// volume of v (one channel of 8 or 16 bits), with the mask octree file of v
// beside it; reopened. v's dims must be the padded pyramid the conversion
// makes of the source, so that the mask's blocks are the project's.
inline ProjectIO::Project ConvertMaskProject(const std::filesystem::path& folder, const std::string& name,
                                             const std::filesystem::path& data, const MaskVolume& v,
                                             glm::ivec3 source) {
  namespace fs = std::filesystem;
  const std::vector<char> volume = MakeMaskData(data, v);
  const Raster::DataType type = ProjectIO::DataTypeAndChannelToRasterType(v.Type(), 1);
  const size_t voxelBytes = Raster::GetBytesPerVoxel(type);
  const glm::ivec3 dims = v.Dims();
  if (v.channels != 1 || volume.size() != voxelBytes * size_t(dims.x) * dims.y * dims.z) {
    ADD_FAILURE() << "the numpy volume is not one of one channel";
    return ProjectIO::Project();
  }
  Raster raster = Raster::ConstructEmpty(type, source);
  for (int z = 0; z < source.z; ++z)
    for (int y = 0; y < source.y; ++y)
      std::memcpy(raster.GetScanLinePtr(y, z), volume.data() + ((size_t(z) * dims.y + y) * dims.x) * voxelBytes,
                  voxelBytes * source.x);
  {
    ConversionDriver driver;
    driver.SetInput(DataProvider(std::make_shared<RasterReader>(raster)));
    driver.SetOutput(ProjectIO::CreateProject(folder, name));
    driver.Start();
    EXPECT_FALSE(driver.HasFailed()) << driver.GetLastError();
  }
  fs::copy_file(data / "mask.vxk", folder / name / (name + ".vxk"), fs::copy_options::overwrite_existing);
  ProjectIO::Project project = ProjectIO::OpenProject(folder / name);
  EXPECT_EQ(project.GetBlockSize(), v.block);
  EXPECT_EQ(project.GetPyramidHeight(), v.height);
  return project;
}

// Runs main-thread tasks until the export has ended and its last posts ran.
inline void PumpUntilDone(MaskOctreeRasterExtractor& extractor) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (extractor.IsExporting() && std::chrono::steady_clock::now() < deadline) {
    TaskManager::GetInstance()->Update();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  TaskManager::GetInstance()->Update();
  EXPECT_FALSE(extractor.IsExporting());
}

}  // namespace vxtest
