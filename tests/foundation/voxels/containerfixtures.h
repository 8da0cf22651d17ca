// Shared helpers of the container reader tests (HDF5/Imaris, LIF, CZI): one
// fixture folder per test process, written by the Python generators in
// tests/oracles/, and raster-to-bytes helpers for comparing with numpy.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/voxels/raster.h"
#include "support/python.h"
#include "support/temphome.h"

namespace vxtest {

inline const TempDir& ContainerFixtureDir() {
  static TempDir dir;
  return dir;
}

// Runs a generator once per (script, arguments); the file it writes is `name`
// in the fixture folder. Fails the test when the generator fails.
inline std::string MakeFixture(const std::string& script, const std::string& name,
                               std::vector<std::string> args) {
  const std::string path = ContainerFixtureDir().File(name);
  static std::vector<std::string> made;
  for (const auto& m : made) {
    if (m == path) return path;
  }
  args.insert(args.begin() + (args.empty() ? 0 : 1), path);
  const ProcessResult result = RunOracle(script, args);
  EXPECT_ORACLE_OK(result);
  if (result.exitCode == 0) made.push_back(path);
  return path;
}

// The voxel bytes of a raster without the row padding (z, y, x order).
inline std::string PackedBytes(const Raster& raster) {
  std::string bytes;
  if (!raster.Valid()) return bytes;
  const glm::ivec3 size = raster.GetSize();
  for (int z = 0; z < size.z; ++z) {
    for (int y = 0; y < size.y; ++y) {
      bytes.append(reinterpret_cast<const char*>(raster.GetScanLinePtr(y, z)), raster.GetScanLineSize());
    }
  }
  return bytes;
}

// The box [offset, offset + size) of a packed (z, y, x) array of `full` voxels.
inline std::string PackedBox(const std::string& packed, glm::ivec3 full, glm::ivec3 offset, glm::ivec3 size,
                             size_t bytesPerVoxel) {
  std::string out;
  for (int z = 0; z < size.z; ++z) {
    for (int y = 0; y < size.y; ++y) {
      const size_t start = ((static_cast<size_t>(offset.z + z) * full.y + (offset.y + y)) * full.x + offset.x) *
                           bytesPerVoxel;
      out.append(packed, start, size.x * bytesPerVoxel);
    }
  }
  return out;
}

}  // namespace vxtest
