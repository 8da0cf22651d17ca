// Helpers of the surface-extraction tests: the settings of a temporary home,
// masks as rasters, whole-raster walks, and meshes written for the oracles.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "foundation/voxels/marchingcubes/marchingcubes.h"
#include "foundation/voxels/raster.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "support/python.h"
#include "support/temphome.h"

namespace vxtest {

// A temporary home with the shipped default settings.
class MarchingCubesTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    static const bool added = [] {
      QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
      return true;
    }();
    (void)added;
    ConfigManager::Init();
    ConfigManager::LoadConfig();
  }
  void TearDown() override {
    ConfigManager::Init();
    TempHomeTest::TearDown();
  }

  std::string File(const std::string& name) const { return Home() + "/" + name; }

  // Has the oracle write mask `name` ("write" KIND name ARGS...), walks it
  // whole into the store and gives its size (zero when the oracle failed).
  glm::ivec3 WalkOracleMask(const std::string& kind, const std::string& name, const std::vector<std::string>& args,
                            MCResultStore& store) const;

  template <typename T>
  std::string Write(const std::string& name, const std::vector<T>& values) const {
    const std::string path = File(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
    return path;
  }
};

// An R8 raster of `size`: 1 where inside(x, y, z).
inline Raster MaskRaster(const glm::ivec3& size, const std::function<bool(int, int, int)>& inside) {
  Raster raster = Raster::ConstructEmpty(Raster::R8, size);
  for (int z = 0; z < size.z; ++z) {
    for (int y = 0; y < size.y; ++y) {
      unsigned char* row = raster.GetScanLinePtr(y, z);
      for (int x = 0; x < size.x; ++x) row[x] = inside(x, y, z) ? 1 : 0;
    }
  }
  return raster;
}

// An R8 raster of a uint8 mask file, x fastest, with `border` zero voxels
// before it on the lower faces and after it on the upper ones.
inline Raster ReadMask(const std::string& path, const glm::ivec3& size, int lowBorder, int highBorder) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Raster raster = Raster::ConstructEmpty(Raster::R8, size + lowBorder + highBorder);
  if (bytes.size() != static_cast<size_t>(size.x) * size.y * size.z) return raster;
  for (int z = 0; z < size.z; ++z) {
    for (int y = 0; y < size.y; ++y) {
      unsigned char* row = raster.GetScanLinePtr(y + lowBorder, z + lowBorder) + lowBorder;
      const char* from = &bytes[(static_cast<size_t>(z) * size.y + y) * size.x];
      for (int x = 0; x < size.x; ++x) row[x] = from[x] != 0;
    }
  }
  return raster;
}

// Every cell of the raster (the raster is its own border) as one block.
inline MarchingCubes::CellRegion WholeRaster(const Raster& raster) {
  const glm::ivec3 s = raster.GetSize();
  return {0, 0, 0, s.x - 1, s.y - 1, s.z - 1};
}

// The dimensions a "write" of the oracle printed ("X Y Z").
inline glm::ivec3 PrintedSize(const std::string& output) {
  std::istringstream in(output);
  glm::ivec3 size(0);
  in >> size.x >> size.y >> size.z;
  return size;
}

inline std::vector<float> Positions(const MCMesh& mesh) {
  std::vector<float> values;
  values.reserve(mesh.vertices.size() * 3);
  for (const MCVertex& v : mesh.vertices) values.insert(values.end(), {v.position.x, v.position.y, v.position.z});
  return values;
}

inline std::vector<int64_t> Indices(const MCMesh& mesh) {
  return std::vector<int64_t>(mesh.indices.begin(), mesh.indices.end());
}

// Triangles as sorted triples of their vertex positions, in sorted order:
// the same surface whatever order the blocks were stored in.
inline std::vector<std::array<float, 9>> TriangleSet(const MCMesh& mesh) {
  std::vector<std::array<float, 9>> triangles;
  for (size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
    std::array<float, 9> corners{};
    for (int k = 0; k < 3; ++k) {
      const glm::vec3 p = mesh.vertices[mesh.indices[t + k]].position;
      corners[3 * k] = p.x;
      corners[3 * k + 1] = p.y;
      corners[3 * k + 2] = p.z;
    }
    triangles.push_back(corners);
  }
  std::sort(triangles.begin(), triangles.end());
  return triangles;
}

inline bool SamePositions(const MCMesh& a, const MCMesh& b) {
  return a.vertices.size() == b.vertices.size() &&
         std::equal(a.vertices.begin(), a.vertices.end(), b.vertices.begin(),
                    [](const MCVertex& p, const MCVertex& q) { return p.position == q.position; });
}

inline glm::ivec3 MarchingCubesTest::WalkOracleMask(const std::string& kind, const std::string& name,
                                                   const std::vector<std::string>& args, MCResultStore& store) const {
  std::vector<std::string> command = {"write", kind, File(name)};
  command.insert(command.end(), args.begin(), args.end());
  const ProcessResult written = RunOracle("marchingcubes.py", command);
  EXPECT_ORACLE_OK(written);
  if (written.exitCode != 0) return glm::ivec3(0);
  const glm::ivec3 size = PrintedSize(written.output);
  const Raster raster = ReadMask(File(name), size, 0, 0);
  EXPECT_TRUE(MarchingCubes::ExtractBinary(raster, WholeRaster(raster), glm::ivec3(0), size, store, 0));
  return size;
}

}  // namespace vxtest
