// Fixtures of the image-sequence reader tests: PNG/JPEG stacks and DICOM
// series written once per test process by the oracles in tests/oracles/, and
// helpers that compare planes with the oracles' raw planes (<name>.raw).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/voxels/ireader.h"
#include "foundation/voxels/raster.h"
#include "support/python.h"
#include "support/temphome.h"

namespace vxtest {

inline const TempDir& MakeFixtures(const char* script, TempDir& dir, bool& made) {
  const ProcessResult result = RunOracle(script, {dir.Path()});
  EXPECT_ORACLE_OK(result);
  made = result.exitCode == 0;
  return dir;
}

inline const TempDir& StackFixtures() {
  static TempDir dir;
  static bool made = false;
  static const TempDir& ready = MakeFixtures("imagestack_fixtures.py", dir, made);
  if (!made) ADD_FAILURE() << "image stack fixtures are missing";
  return ready;
}

inline const TempDir& DicomFixtures() {
  static TempDir dir;
  static bool made = false;
  static const TempDir& ready = MakeFixtures("dicom_fixtures.py", dir, made);
  if (!made) ADD_FAILURE() << "DICOM fixtures are missing";
  return ready;
}

// The files of a fixture folder, sorted by name (only those ending in ext).
inline std::vector<std::string> FilesIn(const std::string& folder, const std::string& ext) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string p = e.path().string();
    if (p.size() >= ext.size() && p.compare(p.size() - ext.size(), ext.size(), ext) == 0) files.push_back(p);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The raster's voxel bytes without row padding.
inline std::string PlaneBytes(const Raster& raster) {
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

inline Raster ReadWholePlane(IReader& reader, int z) {
  const glm::ivec3 size = reader.GetSize();
  return reader.ReadBlock(glm::ivec3(0, 0, z), glm::ivec3(size.x, size.y, 1), 0);
}

// Every plane of the reader equals the oracle's raw planes in rawPath.
inline void ExpectPlanesEqualRaw(IReader& reader, const std::string& rawPath) {
  const std::string all = ReadFile(rawPath);
  const glm::ivec3 size = reader.GetSize();
  ASSERT_GT(size.z, 0);
  const size_t planeBytes = all.size() / static_cast<size_t>(size.z);
  ASSERT_EQ(planeBytes * static_cast<size_t>(size.z), all.size()) << rawPath;
  for (int z = 0; z < size.z; ++z) {
    const std::string plane = PlaneBytes(ReadWholePlane(reader, z));
    ASSERT_EQ(plane.size(), planeBytes) << rawPath << " plane " << z;
    EXPECT_TRUE(plane == all.substr(planeBytes * static_cast<size_t>(z), planeBytes))
        << rawPath << " plane " << z << " differs";
  }
}

}  // namespace vxtest
