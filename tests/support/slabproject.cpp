/*
 * Builds voxel projects on disk for tests by way of the program's own TIFF conversion. The slab
 * path has Python write one random volume as both a TIFF and a .npy copy, converts the TIFF and
 * then reopens the project to store its settings. Problems are recorded as test expectations, so
 * the functions still run on and return their paths after one.
 */
#include "support/slabproject.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/voxels/conversion/conversiondriver.h"
#include "foundation/voxels/readerfactories.h"
#include "projectfileio/dbaccessor.h"
#include "projectfileio/projectio.h"
#include "support/python.h"

namespace vxtest {

namespace {

// The fixed seed makes every run produce the same volume for a given type. The upper bound of
// integers() is exclusive, so uint8 voxels start as 1..255 and others as 1..59999; zeros inside
// the slab come only from the 0.2 mask.
const char* const kSlabScript =
    "import sys, numpy as np, tifffile\n"
    "dtype = np.dtype(sys.argv[3])\n"
    "rng = np.random.default_rng(7)\n"
    "v = np.zeros((64, 64, 64), dtype)\n"
    "high = 256 if dtype == np.uint8 else 60000\n"
    "slab = rng.integers(1, high, (64, 16, 64)).astype(dtype)\n"
    "slab[rng.random(slab.shape) < 0.2] = 0\n"
    "v[:, 24:40, :] = slab\n"
    "tifffile.imwrite(sys.argv[1], v)\n"
    "np.save(sys.argv[2], v)\n";

}  // namespace

std::string ConvertTiffToProject(const std::string& tiff, const std::string& folder, const std::string& name) {
  const std::filesystem::path root(folder);
  std::filesystem::create_directories(root);
  ProjectIO::Project store = ProjectIO::CreateProject(root, name);
  ConversionDriver driver(false);
  driver.SetInput(OpenTIFF(tiff));
  driver.SetOutput(store);
  driver.Start();
  EXPECT_FALSE(driver.HasFailed()) << driver.GetLastError();
  store.Close();
  return (root / name).string();
}

SlabProject MakeSlabProject(const std::string& folder, const std::string& name, const std::string& dtype,
                            const std::string& unit, uint16_t median) {
  namespace fs = std::filesystem;
  const fs::path root(folder);
  fs::create_directories(root);
  const std::string tiff = (root / (name + ".tif")).string();
  // The project folder is folder/name, while the TIFF and the .npy lie beside it with their
  // suffixes, so the three paths never collide.
  SlabProject slab{(root / name).string(), (root / (name + ".npy")).string()};
  EXPECT_ORACLE_OK(RunPython(kSlabScript, {tiff, slab.npy, dtype}));
  ConvertTiffToProject(tiff, folder, name);
  ProjectIO::Project store = ProjectIO::OpenProject(slab.path);
  EXPECT_EQ(store.GetStatus(), ProjectIO::PS_VALID);
  store.SetVoxelUnit(unit);
  store.SetVoxelSize(glm::vec3(1.0f));
  if (median != 0) store.SetMedianFilterSize(median);
  store.SetSampleWeight(2.0f);
  store.GetDBAccessor().PutValue("estimatedGrayLevelCh1", uint64_t(5000000));
  return slab;
}

}  // namespace vxtest
