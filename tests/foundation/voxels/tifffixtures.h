// TIFF fixtures of the reader tests, written once per test process by
// tests/oracles/tiff_fixtures.py with tifffile, and helpers that compare
// rasters with the planes tifffile read (<name>.raw).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "foundation/voxels/dataprovider.h"
#include "foundation/voxels/raster.h"
#include "foundation/voxels/tiffreader.h"
#include "support/python.h"
#include "support/temphome.h"

namespace vxtest {

// The folder of the fixtures; empty Path() when the oracle failed (the test fails).
inline const TempDir& TiffFixtures() {
  static TempDir dir;
  static const bool made = [] {
    const ProcessResult result = RunOracle("tiff_fixtures.py", {dir.Path()});
    EXPECT_ORACLE_OK(result);
    return result.exitCode == 0;
  }();
  if (!made) ADD_FAILURE() << "TIFF fixtures are missing";
  return dir;
}

inline std::string Fixture(const std::string& name) { return TiffFixtures().File(name); }

inline std::string SequenceFile(int i) {
  char name[32];
  std::snprintf(name, sizeof(name), "seq/img_%03d.tif", i);
  return Fixture(name);
}

// The raster's voxel bytes without the row padding.
inline std::string Unpadded(const Raster& raster) {
  std::string bytes;
  const glm::ivec3 size = raster.GetSize();
  if (!raster.Valid()) return bytes;
  for (int z = 0; z < size.z; ++z) {
    for (int y = 0; y < size.y; ++y) {
      const unsigned char* row = raster.GetScanLinePtr(y, z);
      bytes.append(reinterpret_cast<const char*>(row), raster.GetScanLineSize());
    }
  }
  return bytes;
}

// Plane z of <name>.raw, planes of planeBytes each.
inline std::string ExpectedPlane(const std::string& name, int z, size_t planeBytes) {
  const std::string all = ReadFile(Fixture(name + ".raw"));
  if (all.size() < (z + 1) * planeBytes) {
    ADD_FAILURE() << name << ".raw holds " << all.size() << " bytes, plane " << z << " needs more";
    return std::string();
  }
  return all.substr(z * planeBytes, planeBytes);
}

inline std::shared_ptr<TIFFReader> OpenTiff(const std::string& path) {
  auto reader = std::make_shared<TIFFReader>();
  reader->OpenFile(path);
  return reader;
}

inline Raster ReadPlane(IReader& reader, int z, int frame = 0) {
  const glm::ivec3 size = reader.GetSize();
  return reader.ReadBlock(glm::ivec3(0, 0, z), glm::ivec3(size.x, size.y, 1), frame);
}

// Every plane of every frame equals <name>.raw, and so do bands of rows of
// them (the first row, the middle, the last rows) where the reader reads bands.
inline void ExpectPlanesEqual(IReader& reader, const std::string& name) {
  const glm::ivec3 size = reader.GetSize();
  const int frames = reader.GetFrameCount();
  const size_t planeBytes = reader.GetBytesPerVoxel() * size.x * size.y;
  for (int f = 0; f < frames; ++f) {
    for (int z = 0; z < size.z; ++z) {
      const Raster plane = ReadPlane(reader, z, f);
      ASSERT_TRUE(plane.Valid()) << name << " plane " << z << " frame " << f;
      ASSERT_EQ(plane.GetSize(), glm::ivec3(size.x, size.y, 1));
      const std::string actual = Unpadded(plane);
      const std::string expected = ExpectedPlane(name, f * size.z + z, planeBytes);
      ASSERT_EQ(actual.size(), expected.size()) << name << " plane " << z << " frame " << f;
      const auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin());
      EXPECT_TRUE(diff.first == actual.end())
          << name << " plane " << z << " frame " << f << " differs first at byte "
          << (diff.first - actual.begin());
      if (!reader.HasSupportOfRowBandReads()) continue;
      const size_t rowBytes = planeBytes / size_t(size.y);
      const std::pair<int, int> bands[] = {{0, 1}, {1, size.y - 2}, {size.y / 2, size.y - size.y / 2}, {size.y - 1, 1}};
      for (const auto& [y, rows] : bands) {
        if (rows < 1) continue;
        const Raster band = reader.ReadBlock(glm::ivec3(0, y, z), glm::ivec3(size.x, rows, 1), f);
        ASSERT_TRUE(band.Valid()) << name << " plane " << z << " rows " << y << " + " << rows;
        EXPECT_TRUE(Unpadded(band) == expected.substr(size_t(y) * rowBytes, size_t(rows) * rowBytes))
            << name << " plane " << z << " frame " << f << " rows " << y << " + " << rows;
      }
    }
  }
}

}  // namespace vxtest
