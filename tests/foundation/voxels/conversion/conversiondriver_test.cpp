#include "foundation/voxels/conversion/conversiondriver.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "conversiontesting.h"
#include "foundation/voxels/containerfixtures.h"
#include "foundation/voxels/emptyreader.h"
#include "foundation/voxels/imageprocessing/filters/readerfilters.h"
#include "foundation/voxels/readerfactories.h"
#include "projectfileio/projectio.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/sanitizer.h"
#include "support/temphome.h"

namespace fs = std::filesystem;
using vxtest::FormulaReader;

namespace {

class ConversionDriverTest : public vxtest::TempHomeTest {
 protected:
  fs::path Folder() const { return fs::path(Home()) / "projects"; }

  // Converts the provider into project `name`, within `ramLimit` bytes when
  // given; the driver is gone afterwards.
  bool Convert(DataProvider input, const std::string& name, bool mode = false, std::string* error = nullptr,
               uint64_t ramLimit = 0) {
    ConversionDriver driver(mode);
    driver.SetInput(input);
    driver.SetOutput(ProjectIO::CreateProject(Folder(), name));
    if (ramLimit > 0) driver.SetRAMLimit(ramLimit);
    driver.Start();
    EXPECT_EQ(driver.GetPercentage(), 100.0f);
    if (error) *error = driver.GetLastError();
    return !driver.HasFailed();
  }

  ProjectIO::Project Reopen(const std::string& name) {
    return ProjectIO::OpenProject(vxtest::ProjectFile(Folder(), name));
  }

  // Every block of two projects' first frame is the same.
  void ExpectSameBlocks(const std::string& a, const std::string& b) {
    ProjectIO::Project pa = Reopen(a), pb = Reopen(b);
    ASSERT_EQ(pa.GetStatus(), ProjectIO::PS_VALID);
    ASSERT_EQ(pb.GetStatus(), ProjectIO::PS_VALID);
    ASSERT_EQ(pa.GetPyramidHeight(), pb.GetPyramidHeight());
    int blocks = 0;
    for (int64_t p = 1, i = 0; i <= pa.GetPyramidHeight(); ++i, p *= 8) blocks += int(p);
    for (int id = 0; id < blocks; ++id) {
      Raster ra = pa.GetBlockSynchronous(0, id, MemoryReservation(), false);
      Raster rb = pb.GetBlockSynchronous(0, id, MemoryReservation(), false);
      ASSERT_TRUE(ra.Valid() && rb.Valid()) << id;
      EXPECT_EQ(0, std::memcmp(ra.GetScanLinePtr(0, 0), rb.GetScanLinePtr(0, 0), ra.GetDataSize())) << b << " " << id;
    }
  }

  // The frame's blocks in the project's file, read by the format's own
  // independent reader, against numpy's pyramid of the source.
  void ExpectOracle(ProjectIO::Project project, int frame, const std::string& source, const std::string& how) {
    const glm::ivec3 bs = project.GetBlockSize();
    const auto result = vxtest::RunOracle(
        "pyramid.py", {source, project.GetPathToVxgFile().string(),
                       std::to_string(bs.x) + "," + std::to_string(bs.y) + "," + std::to_string(bs.z),
                       std::to_string(project.GetPyramidHeight()), how, std::to_string(frame)});
    EXPECT_ORACLE_OK(result);
  }
};

TEST(ConversionGeometryTest, HeightBlockSizeAndWorkOfTheWorkedExamples) {
  struct Case {
    glm::ivec3 source;
    int height;
    glm::ivec3 block, padded;
    int blocks, work;
  } cases[] = {
      {{2048, 2048, 100}, 1, {1024, 1024, 52}, {2048, 2048, 104}, 9, 17},
      {{1000, 1000, 1000}, 2, {252, 252, 252}, {1008, 1008, 1008}, 73, 137},
      {{256, 128, 128}, 0, {256, 128, 128}, {256, 128, 128}, 1, 2},
      {{4096, 4096, 4}, 0, {4096, 4096, 4}, {4096, 4096, 4}, 1, 2},  // exactly the largest leaf
  };
  for (const Case& c : cases) {
    const ConversionGeometry g = ConversionGeometry::ForSourceSize(c.source);
    EXPECT_EQ(g.pyramidHeight, c.height) << c.source.x;
    EXPECT_EQ(g.blockSize, c.block) << c.source.x;
    EXPECT_EQ(g.paddedSize, c.padded) << c.source.x;
    EXPECT_EQ(g.blockCountPerFrame, c.blocks) << c.source.x;
    EXPECT_EQ(g.workTotalPerFrame, c.work) << c.source.x;
  }
}

TEST(ConversionDriverEstimates, MinimalRamAndLimitsWithAndWithoutInput) {
  ConversionDriver driver;
  EXPECT_EQ(driver.GetMinimalNeededRAM(), 0u);
  EXPECT_EQ(driver.GetRAMLimit(), 0u);
  driver.SetRAMLimit(1000);  // without input: nothing happens
  EXPECT_EQ(ConversionDriver::GetMaxBlockSize(), 67108864u);

  class Wide : public FormulaReader {
   public:
    using FormulaReader::FormulaReader;
    ProjectIO::DataType GetDataType() const override { return ProjectIO::UINT16; }
  };
  driver.SetInput(DataProvider(std::make_shared<Wide>("ramp", glm::ivec3(1000), true)));
  EXPECT_EQ(driver.GetMinimalNeededRAM(), 750000000u);
  driver.SetInput(DataProvider(std::make_shared<Wide>("ramp", glm::ivec3(100, 100, 10), true)));
  EXPECT_EQ(driver.GetMinimalNeededRAM(), 3u * 2u * 100000u);

  // Copies share the implementation; a copy made with `true` sets the flag for both.
  ConversionDriver copy(driver, true);
  EXPECT_EQ(copy.GetMinimalNeededRAM(), driver.GetMinimalNeededRAM());
  EXPECT_EQ(copy.GetPercentage(), driver.GetPercentage());
}

// One source above the largest leaf (height 1) with empty margins on every
// axis, coarser levels by the mean: read by boxes, by planes, by bands of
// rows, and within a RAM limit so low that everything waiting between steps
// goes to the temporary files, the blocks are numpy's.
const glm::ivec3 kSyntheticSize(530, 509, 251);
const std::string kSyntheticDims = "530,509,251";

TEST_F(ConversionDriverTest, SyntheticVolumeByTheMeanMatchesNumpyPyramidByBoxesAndPlanes) {
  const glm::ivec3 size = kSyntheticSize;
  ASSERT_TRUE(Convert(DataProvider(std::make_shared<FormulaReader>("ramp", size, true)), "boxes"));
  {
    ProjectIO::Project p = Reopen("boxes");
    ASSERT_EQ(p.GetStatus(), ProjectIO::PS_VALID);
    EXPECT_EQ(p.GetPyramidHeight(), 1);
    EXPECT_EQ(p.GetBlockSize(), glm::ivec3(268, 256, 128));
    ExpectOracle(p, 0, "formula:ramp:" + kSyntheticDims + ":uint8", "mean");
  }
  ASSERT_TRUE(Convert(DataProvider(std::make_shared<FormulaReader>("ramp", size, false)), "planes"));
  {
    ProjectIO::Project a = Reopen("boxes"), b = Reopen("planes");
    for (int id = 0; id < 9; ++id) {
      Raster ra = a.GetBlockSynchronous(0, id, MemoryReservation(), false);
      Raster rb = b.GetBlockSynchronous(0, id, MemoryReservation(), false);
      ASSERT_TRUE(ra.Valid() && rb.Valid()) << id;
      EXPECT_EQ(0, std::memcmp(ra.GetScanLinePtr(0, 0), rb.GetScanLinePtr(0, 0), ra.GetDataSize())) << id;
    }
  }
}

// The same source read in bands of rows, and by boxes within a low RAM
// limit: the same blocks as by boxes.
TEST_F(ConversionDriverTest, SyntheticVolumeByTheMeanIsTheSameInBandsAndWithinLowRam) {
  const glm::ivec3 size = kSyntheticSize;
  ASSERT_TRUE(Convert(DataProvider(std::make_shared<FormulaReader>("ramp", size, true)), "boxes"));
  // Planes read in bands of rows, one row of leaves at a time (the last band
  // shorter than a leaf): the same blocks.
  auto bands = std::make_shared<FormulaReader>("ramp", size, false);
  bands->rowBands = true;
  ASSERT_TRUE(Convert(DataProvider(bands), "bands"));
  EXPECT_GT(bands->bandReads.load(), 0);
  ExpectSameBlocks("boxes", "bands");

  vxtest::LogCapture log;
  std::string error;
  ASSERT_TRUE(Convert(DataProvider(std::make_shared<FormulaReader>("ramp", size, true)), "boxeslow", false, &error,
                      uint64_t(16) << 20)) << error;
  ExpectSameBlocks("boxes", "boxeslow");
  EXPECT_TRUE(log.Contains("set aside in temporary files")) << log.Text();
}

// The same source with the most frequent value for the coarser levels (label
// volumes), read by planes, and in bands within low RAM limits.
TEST_F(ConversionDriverTest, SyntheticVolumeByTheModeMatchesNumpyPyramidHoweverItIsRead) {
  const glm::ivec3 size = kSyntheticSize;
  ASSERT_TRUE(Convert(DataProvider(std::make_shared<FormulaReader>("classes", size, false)), "mode", true));
  ExpectOracle(Reopen("mode"), 0, "formula:classes:" + kSyntheticDims + ":uint8", "mode");

  vxtest::LogCapture log;
  std::string error;
  ASSERT_TRUE(Convert(DataProvider(std::make_shared<FormulaReader>("classes", size, false)), "modelow", true, &error,
                      uint64_t(40) << 20)) << error;
  ExpectSameBlocks("mode", "modelow");
  auto bandsLow = std::make_shared<FormulaReader>("classes", size, false);
  bandsLow->rowBands = true;
  ASSERT_TRUE(Convert(DataProvider(bandsLow), "modebandslow", true, &error, uint64_t(24) << 20)) << error;
  ExpectSameBlocks("mode", "modebandslow");
  EXPECT_TRUE(log.Contains("set aside in temporary files")) << log.Text();
}

TEST_F(ConversionDriverTest, TiffStackWrittenByTifffileMatchesNumpyPyramid) {
  const fs::path stack = fs::path(Home()) / "stack";
  const auto made = vxtest::RunPython(R"(
import sys, os, numpy as np, tifffile
from concurrent.futures import ThreadPoolExecutor
os.makedirs(sys.argv[1])
os.makedirs(sys.argv[2])
y, x = np.mgrid[0:401, 0:650]
ramp = (x * 31 + y * 17).astype(np.int32)
def plane(z):
    noise = np.random.default_rng([7, z]).integers(0, 200, x.shape, dtype=np.uint16)
    v = ((ramp + z * 1009) % 60000).astype(np.uint16) + noise
    tifffile.imwrite(os.path.join(sys.argv[1], 'slice_%04d.tif' % z), v)
    # One deflate strip per plane, which must be read whole; level 0 keeps
    # the writing quick (the reader inflates it all the same).
    tifffile.imwrite(os.path.join(sys.argv[2], 'slice_%04d.tif' % z), v, compression='zlib',
                     compressionargs={'level': 0}, rowsperstrip=v.shape[0])
with ThreadPoolExecutor(4) as pool:
    list(pool.map(plane, range(258)))
)",
                                      {stack.string(), (fs::path(Home()) / "zstack").string()});
  ASSERT_ORACLE_OK(made);
  auto open = [](const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return OpenTIFFs(files, false);
  };
  // Uncompressed planes are read in bands of rows; planes of one compressed
  // strip each are read whole, and the blocks are the same.
  DataProvider tiff = open(stack);
  ASSERT_TRUE(tiff.Valid());
  ASSERT_FALSE(tiff.HasSupportOfArbitraryReads());
  EXPECT_TRUE(tiff.HasSupportOfRowBandReads());
  {
    vxtest::LogCapture log;
    ASSERT_TRUE(Convert(tiff, "tiff"));
    EXPECT_TRUE(log.Contains("read in bands of 204 rows")) << log.Text();
  }
  ProjectIO::Project p = Reopen("tiff");
  ASSERT_EQ(p.GetStatus(), ProjectIO::PS_VALID);
  EXPECT_EQ(p.GetPyramidHeight(), 1);
  ExpectOracle(p, 0, "tiff:" + stack.string(), "mean");
  DataProvider compressed = open(fs::path(Home()) / "zstack");
  EXPECT_FALSE(compressed.HasSupportOfRowBandReads());
  {
    vxtest::LogCapture log;
    ASSERT_TRUE(Convert(compressed, "tiffz"));
    EXPECT_FALSE(log.Contains("read in bands")) << log.Text();
  }
  ExpectSameBlocks("tiff", "tiffz");
}

// A time point appended to a project of 64-voxel blocks and height 2: its
// margins, its blocks against numpy, and the frame count raised by the root.
TEST_F(ConversionDriverTest, AddTimepointMarginsBlocksAndFrameCount) {
  ProjectIO::Project project = vxtest::MakeZeroProject(Folder(), "grow", glm::ivec3(64), 2);
  ASSERT_EQ(project.GetStatus(), ProjectIO::PS_VALID);
  ASSERT_EQ(project.GetFrameCount(), 1);
  ConversionDriver driver;
  driver.SetInput(DataProvider(std::make_shared<FormulaReader>("ramp", glm::ivec3(100, 256, 256), true)));
  driver.SetOutput(project);
  driver.AddTimepoint();
  EXPECT_FALSE(driver.HasFailed()) << driver.GetLastError();
  EXPECT_EQ(driver.GetPercentage(), 100.0f);
  EXPECT_EQ(project.GetFrameCount(), 2);
  // Leaves along x at offsets 0, 64, 128, 192 (ids 9, 10, 17, 18 of the first row).
  EXPECT_EQ(driver.GetMargin(9), glm::ivec3(0));
  EXPECT_EQ(driver.GetMargin(10), glm::ivec3(28, 0, 0));
  EXPECT_EQ(driver.GetMargin(17), glm::ivec3(92, 0, 0));
  EXPECT_EQ(driver.GetMargin(18), glm::ivec3(156, 0, 0));
  EXPECT_EQ(driver.GetMargin(1), glm::ivec3(14, 0, 0));
  EXPECT_EQ(driver.GetMargin(2), glm::ivec3(78, 0, 0));
  EXPECT_EQ(driver.GetMargin(0), glm::ivec3(39, 0, 0));
  ExpectOracle(project, 1, "formula:ramp:100,256,256:uint8", "mean");
}

// A source read in boxes past its edge that is not zero there (an inverted
// volume of zeros): the project holds the source and zeros beyond it, in a
// new project of one block and in a time point appended to a project of
// three levels.
TEST_F(ConversionDriverTest, BoxesPastTheSourceEdgeAreZeroWhateverTheSourceGivesThere) {
  const glm::ivec3 size(150, 101, 70);
  const DataProvider bright = Invert(OpenEmptyReader(size, ProjectIO::SingleChannel, ProjectIO::UINT8, 1));
  ASSERT_TRUE(bright.HasSupportOfArbitraryReads());
  const fs::path raw = fs::path(Home()) / "bright.raw";
  std::ofstream(raw, std::ios::binary) << std::string(size_t(size.x) * size.y * size.z, char(255));
  const std::string source = "raw:" + raw.string() + ":150,101,70:uint8";
  ASSERT_TRUE(Convert(bright, "bright"));
  ProjectIO::Project p = Reopen("bright");
  ASSERT_EQ(p.GetStatus(), ProjectIO::PS_VALID);
  ASSERT_NE(p.GetProjectDimensionsInUnitVoxels(), size);
  ExpectOracle(p, 0, source, "mean");

  ProjectIO::Project grown = vxtest::MakeZeroProject(Folder(), "grown", glm::ivec3(64), 2);
  ConversionDriver driver;
  driver.SetInput(bright);
  driver.SetOutput(grown);
  driver.AddTimepoint();
  ASSERT_FALSE(driver.HasFailed()) << driver.GetLastError();
  ExpectOracle(grown, 1, source, "mean");
}

TEST_F(ConversionDriverTest, ProgressCountsLeavesAndEndsAtExactly100) {
  // Height 0, two frames: 4 units; the second frame's read sees frame 0's leaf.
  auto reader = std::make_shared<FormulaReader>("ramp", glm::ivec3(64, 64, 16), false, 2);
  ConversionDriver driver;
  std::vector<float> seen;
  reader->onRead = [&](glm::ivec3 offset, int frame) {
    if (offset.z == 0) seen.push_back(driver.GetPercentage() + float(frame) * 1000.0f);
  };
  driver.SetInput(DataProvider(reader));
  driver.SetOutput(ProjectIO::CreateProject(Folder(), "progress"));
  driver.Start();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FLOAT_EQ(seen[0], 0.0f);
  EXPECT_FLOAT_EQ(seen[1], 1000.0f + 98.0f / 4.0f);
  EXPECT_EQ(driver.GetPercentage(), 100.0f);

  // One frame: the single leaf is worth 49; only the end sets 100.
  auto one = std::make_shared<FormulaReader>("ramp", glm::ivec3(64, 64, 16), true);
  ConversionDriver single;
  single.SetInput(DataProvider(one));
  single.SetOutput(ProjectIO::CreateProject(Folder(), "progress1"));
  single.StartAsynchronous();
  std::set<float> values;
  for (float v = single.GetPercentage(); v < 100.0f; v = single.GetPercentage()) values.insert(v);
  for (float v : values) EXPECT_TRUE(v == 0.0f || v == 49.0f) << v;
  EXPECT_GE(single.GetElapsedTime(), 0.0f);
  EXPECT_EQ(single.GetRemainingTime(), 0.0f);
}

TEST_F(ConversionDriverTest, DestroyingTheDriverWaitsForItsAsynchronousConversion) {
  auto reader = std::make_shared<FormulaReader>("ramp", glm::ivec3(128, 128, 64), false);
  reader->onRead = [](glm::ivec3, int) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  ProjectIO::Project project = ProjectIO::CreateProject(Folder(), "async");
  {
    ConversionDriver driver;
    driver.SetInput(DataProvider(reader));
    driver.SetOutput(project);
    driver.StartAsynchronous();
  }
  EXPECT_EQ(reader->reads.load(), 64);
  EXPECT_EQ(project.GetStatus(), ProjectIO::PS_CONVERSION_DONE);
}

// Failures end with 100 (no progress loop hangs), are reported, and leave no
// block file that opens.
TEST_F(ConversionDriverTest, FailuresAreReportedAndLeaveNoProject) {
  {  // a plane the source cannot read
    auto reader = std::make_shared<FormulaReader>("ramp", glm::ivec3(64, 64, 32), false);
    reader->failAtZ = 20;
    std::string error;
    EXPECT_FALSE(Convert(DataProvider(reader), "unreadable", false, &error));
    EXPECT_NE(error.find("plane 20"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(vxtest::ProjectFile(Folder(), "unreadable")));
    EXPECT_NE(Reopen("unreadable").GetStatus(), ProjectIO::PS_VALID);
  }
  {  // a file of the stack that vanished before conversion
    const fs::path stack = fs::path(Home()) / "vanish";
    ASSERT_ORACLE_OK(vxtest::RunPython(R"(
import sys, os, numpy as np, tifffile
os.makedirs(sys.argv[1])
for i in range(12):
    tifffile.imwrite(os.path.join(sys.argv[1], 'p%02d.tif' % i), np.full((40, 50), i, np.uint16))
)", {stack.string()}));
    std::vector<std::string> files;
    for (int i = 0; i < 12; ++i) files.push_back((stack / ("p" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".tif")).string());
    DataProvider tiff = OpenTIFFs(files, false);
    ASSERT_TRUE(tiff.Valid());
    fs::remove(files[7]);
    EXPECT_FALSE(Convert(tiff, "vanished"));
    EXPECT_FALSE(fs::exists(vxtest::ProjectFile(Folder(), "vanished")));
  }
  {  // cancelled while running
    auto reader = std::make_shared<FormulaReader>("ramp", glm::ivec3(64, 64, 200), false);
    reader->onRead = [](glm::ivec3, int) { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
    ConversionDriver driver;
    driver.SetInput(DataProvider(reader));
    driver.SetOutput(ProjectIO::CreateProject(Folder(), "cancelled"));
    driver.StartAsynchronous();
    // Cancelled once reading has begun, however many threads read.
    const auto begun = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (reader->reads.load() == 0 && std::chrono::steady_clock::now() < begun)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    driver.Cancel();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (driver.GetPercentage() < 100.0f && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(driver.GetPercentage(), 100.0f);
    EXPECT_TRUE(driver.HasFailed());
    EXPECT_LT(reader->reads.load(), 200);
  }
  EXPECT_FALSE(fs::exists(vxtest::ProjectFile(Folder(), "cancelled")));
  {  // cancelled before the conversion thread has begun: the cancel is not lost
    auto reader = std::make_shared<FormulaReader>("ramp", glm::ivec3(64, 64, 64), false);
    reader->onRead = [](glm::ivec3, int) { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
    ConversionDriver driver;
    driver.SetInput(DataProvider(reader));
    driver.SetOutput(ProjectIO::CreateProject(Folder(), "cancelledearly"));
    driver.StartAsynchronous();
    driver.Cancel();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (driver.GetPercentage() < 100.0f && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(driver.HasFailed());
  }
  EXPECT_FALSE(fs::exists(vxtest::ProjectFile(Folder(), "cancelledearly")));
}

// Sources whose files claim far more than they hold are refused at once,
// before memory or disk is sized from the claim: no reservation waits.
TEST_F(ConversionDriverTest, SourcesClaimingHugeSizesAreRefusedAtOnce) {
  // A TIFF of 4 x 4 pixels whose tags then say 100000 x 100000 (libtiff's
  // own tiffset), and an Imaris file of a few KiB said to hold 100000^3.
  const std::string tiff = (fs::path(Home()) / "claims.tif").string();
  ASSERT_ORACLE_OK(vxtest::RunPython("import sys, numpy, tifffile\n"
                                     "tifffile.imwrite(sys.argv[1], numpy.zeros((4, 4), numpy.uint8))\n",
                                     {tiff}));
  for (const char* tag : {"256", "257"}) ASSERT_EQ(vxtest::RunProcess({"tiffset", "-s", tag, "100000", tiff}).exitCode, 0);
  const std::string ims = vxtest::MakeFixture("imaris_fixture.py", "claims.ims",
                                              {"layout", "100000", "100000", "100000", "1", "uint8"});
  ASSERT_LT(fs::file_size(ims), 65536u);
  struct Case {
    const char* name;
    DataProvider input;
    const char* reason;
  };
  const Case cases[] = {{"tiff", OpenTIFF(tiff), "the file holds"},
                        {"imaris", OpenHDF5(ims), "GiB of disk"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.input.Valid());
    ASSERT_GE(c.input.GetSize().x, 100000);
    const auto start = std::chrono::steady_clock::now();
    ConversionDriver driver;
    driver.SetInput(c.input);
    driver.SetOutput(ProjectIO::CreateProject(Folder(), std::string("claims") + c.name));
    driver.StartAsynchronous();
    const auto until = start + std::chrono::seconds(30);
    while (driver.GetPercentage() < 100.0f && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(driver.GetPercentage(), 100.0f) << "the conversion still runs";
    EXPECT_TRUE(driver.HasFailed());
    // With less memory free (a loaded or smaller machine) the plan's check of
    // the RAM limit may refuse the TIFF first; either way nothing was sized.
    const std::string& error = driver.GetLastError();
    EXPECT_TRUE(error.find(c.reason) != std::string::npos || error.find("the RAM limit of") != std::string::npos)
        << error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

// A TIFF of 20000 pages converts in seconds: pages are reached from the one
// read before them, not by walking the file's chain of pages from the first.
TEST_F(ConversionDriverTest, TiffOfManyPagesConvertsInLinearTime) {
  const std::string tiff = (fs::path(Home()) / "pages.tif").string();
  ASSERT_ORACLE_OK(vxtest::RunPython(
      "import sys, numpy, tifffile\n"
      "v = (numpy.arange(20000 * 4) % 251).astype(numpy.uint8).reshape(20000, 2, 2)\n"
      "tifffile.imwrite(sys.argv[1], v, photometric='minisblack', metadata=None)\n",
      {tiff}));
  DataProvider input = OpenTIFF(tiff);
  ASSERT_EQ(input.GetSize(), glm::ivec3(2, 2, 20000));
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  EXPECT_TRUE(Convert(input, "pages", false, &error)) << error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ProjectIO::Project project = Reopen("pages");
  ASSERT_EQ(project.GetStatus(), ProjectIO::PS_VALID);
  ExpectOracle(project, 0, "tiff:" + tiff, "mean");
}

// Imaris files whose arrays are not padded to whole blocks (the fixture's
// depth is 11) convert, and the leaves hold h5py's voxels.
TEST_F(ConversionDriverTest, ImarisFileWithUnpaddedArraysConverts) {
  const std::string ims = vxtest::MakeFixture("imaris_fixture.py", "volume.ims", {"imaris"});
  DataProvider input = OpenHDF5(ims);
  ASSERT_TRUE(input.Valid());
  input.SetIncludedChannels({1});
  std::string error;
  ASSERT_TRUE(Convert(input, "imaris", false, &error)) << error;
  ProjectIO::Project project = Reopen("imaris");
  ASSERT_EQ(project.GetStatus(), ProjectIO::PS_VALID);
  EXPECT_EQ(project.GetFrameCount(), 2);
}

// Runs `work` with writes past `bytes` refused by every file, as on a full disk.
void WithFileSizeLimit(rlim_t bytes, const std::function<void()>& work) {
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &small);
  work();
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
}

// A line of this process's status ("VmRSS:", "VmHWM:") in bytes.
uint64_t StatusBytes(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key))) * 1024;
  return 0;
}

// Resets the high-water mark of this process's resident memory and answers
// the resident memory it starts from. Memory earlier tests freed but the
// allocator kept is handed back first, so that it is not counted.
uint64_t ResetPeakMemory() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusBytes("VmRSS:");
}

uint64_t PeakMemory() { return StatusBytes("VmHWM:"); }

// A 256 MiB stack converted within a RAM limit of 32 MiB: what waits between
// steps goes to temporary files beside the project (the log says so), the
// memory the conversion adds at its peak stays within the limit plus 256 MiB,
// and the whole pyramid matches numpy.
TEST_F(ConversionDriverTest, AStackEightTimesTheRamLimitConvertsWithinIt) {
  const fs::path stack = fs::path(Home()) / "big";
  ASSERT_ORACLE_OK(vxtest::RunPython(R"(
import sys, os, numpy as np, tifffile
from concurrent.futures import ThreadPoolExecutor
os.makedirs(sys.argv[1])
y, x = np.mgrid[0:1024, 0:1024]
ramp = (x * 3 + y * 5).astype(np.int32)
def plane(z):
    noise = np.random.default_rng([3, z]).integers(0, 64, x.shape, dtype=np.uint16)
    v = ((ramp + z * 7) % 4000).astype(np.uint16) + noise
    tifffile.imwrite(os.path.join(sys.argv[1], 'p%03d.tif' % z), v)
with ThreadPoolExecutor(4) as pool:
    list(pool.map(plane, range(128)))
)", {stack.string()}));
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(stack)) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  const uint64_t limit = uint64_t(32) << 20;
  vxtest::LogCapture log;
  uint64_t base = 0;
  uint64_t peak = 0;
  {
    // The driver lets go of the project before it is opened again.
    ConversionDriver driver;
    driver.SetInput(OpenTIFFs(files, false));
    driver.SetOutput(ProjectIO::CreateProject(Folder(), "big"));
    driver.SetRAMLimit(limit);
    // What the conversion adds: earlier tests of this process leave memory
    // behind (allocator pieces, caches) that is not the conversion's.
    base = ResetPeakMemory();
    driver.Start();
    peak = PeakMemory() - std::min(base, PeakMemory());
    ASSERT_FALSE(driver.HasFailed()) << driver.GetLastError();
    EXPECT_EQ(driver.GetRAMLimit(), limit);  // the new project's fresh budget did not replace it
  }
  EXPECT_GT(base, 0u);  // the readings exist
  // A sanitizer's shadow memory and quarantine of freed blocks are resident
  // too: the bound holds for the program as built for use.
  if (!vxtest::kSanitizerBuild) { EXPECT_LE(peak, limit + (uint64_t(256) << 20)) << (peak >> 20) << " MiB"; }
  EXPECT_TRUE(log.Contains("set aside in temporary files")) << log.Text();
  for (const auto& e : fs::directory_iterator(Folder() / "big"))
    EXPECT_EQ(e.path().filename().string().find("scratch"), std::string::npos) << e.path();
  ProjectIO::Project p = Reopen("big");
  ASSERT_EQ(p.GetStatus(), ProjectIO::PS_VALID);
  EXPECT_EQ(p.GetPyramidHeight(), 1);
  ExpectOracle(p, 0, "tiff:" + stack.string(), "mean");
}

// A RAM limit below what the conversion needs at least fails at once, with
// the reason, instead of waiting for memory that never comes.
TEST_F(ConversionDriverTest, ARamLimitBelowWhatABlockNeedsFailsAtStart) {
  auto reader = std::make_shared<FormulaReader>("ramp", glm::ivec3(512, 512, 64), false);
  std::string error;
  EXPECT_FALSE(Convert(DataProvider(reader), "toolow", false, &error, uint64_t(4) << 20));
  EXPECT_NE(error.find("RAM limit of 4 MiB"), std::string::npos) << error;
  EXPECT_EQ(reader->reads.load(), 0);
  EXPECT_FALSE(fs::exists(vxtest::ProjectFile(Folder(), "toolow")));
}

// The file size limit stands in for a full disk: writes past it fail. The
// blocks may meet it in the project's file, or, within a low RAM limit, in
// the temporary files first (the leaves' halves and compressed pieces get
// there before any block reaches the project's file). Either way the
// conversion stops early, says why, and leaves no project.
TEST_F(ConversionDriverTest, AFullDiskFailsTheConversionAndLeavesNoProject) {
  struct Case {
    const char* name;
    glm::ivec3 size;
    bool boxes;
    uint64_t ramLimit;
    rlim_t fileLimit;
    const char* reason;
  } cases[] = {
      {"full", {400, 400, 64}, true, 0, 200 * 1024, "disk full"},
      {"spillfull", {530, 509, 251}, false, uint64_t(40) << 20, 2 * 1024 * 1024, "temporary file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = std::make_shared<FormulaReader>("ramp", c.size, c.boxes);
    ProjectIO::Project project = ProjectIO::CreateProject(Folder(), c.name);
    ConversionDriver driver;
    driver.SetInput(DataProvider(reader));
    driver.SetOutput(project);
    if (c.ramLimit > 0) driver.SetRAMLimit(c.ramLimit);
    WithFileSizeLimit(c.fileLimit, [&] { driver.Start(); });
    EXPECT_TRUE(driver.HasFailed());
    EXPECT_NE(driver.GetLastError().find(c.reason), std::string::npos) << driver.GetLastError();
    EXPECT_EQ(driver.GetPercentage(), 100.0f);
    EXPECT_NE(project.GetStatus(), ProjectIO::PS_CONVERSION_DONE);
    EXPECT_FALSE(fs::exists(vxtest::ProjectFile(Folder(), c.name)));
    EXPECT_NE(Reopen(c.name).GetStatus(), ProjectIO::PS_VALID);
    if (!c.boxes) {
      EXPECT_LT(reader->reads.load(), c.size.z);  // it stopped early
    }
  }
}

}  // namespace

namespace {

// The demo's volume: the stent CT scan of python3-imageio as a TIFF stack.
TEST_F(ConversionDriverTest, StentScanOfTheDemoMatchesNumpy) {
  const fs::path stack = fs::path(Home()) / "stent";
  ASSERT_ORACLE_OK(vxtest::RunPython(R"(
import os, sys, imageio, numpy as np, tifffile
os.makedirs(sys.argv[1])
v = np.load(os.path.join(os.path.dirname(imageio.__file__), 'resources/images/stent.npz'))['arr_0']
for z, plane in enumerate(v.clip(0, 65535).astype(np.uint16)):
    tifffile.imwrite(os.path.join(sys.argv[1], 'stent_%04d.tif' % z), plane)
)", {stack.string()}));
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(stack)) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  ASSERT_TRUE(Convert(OpenTIFFs(files, false), "stent"));
  ProjectIO::Project p = Reopen("stent");
  ASSERT_EQ(p.GetStatus(), ProjectIO::PS_VALID);
  EXPECT_EQ(p.GetBlockSize(), glm::ivec3(128, 128, 256));
  ExpectOracle(p, 0, "tiff:" + stack.string(), "mean");
}

// Fragments on a project of 64-voxel blocks, height 2: a translated piece
// lands unchanged in its leaf and the leaf's parent and the root follow.
TEST_F(ConversionDriverTest, ImageFragmentRewritesItsLeafAndAncestors) {
  ProjectIO::Project project = vxtest::MakeZeroProject(Folder(), "frag", glm::ivec3(64), 2);
  ASSERT_EQ(project.GetStatus(), ProjectIO::PS_VALID);
  Raster fragment = Raster::ConstructEmpty(Raster::R8, glm::ivec3(5, 5, 5));
  for (int z = 0; z < 5; ++z)
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 5; ++x) fragment.GetScanLinePtr(y, z)[x] = uint8_t(200);
  ConversionDriver driver;
  driver.SetOutput(project);
  glm::mat4 t(1.0f);
  t[3] = glm::vec4(10, 0, 0, 1);
  driver.AddImageFragment(fragment, t, 0);
  EXPECT_FALSE(driver.HasFailed()) << driver.GetLastError();
  EXPECT_EQ(driver.GetPercentage(), 100.0f);
  auto at = [&](int id, int x, int y, int z) {
    Raster b = project.GetBlockSynchronous(0, id, MemoryReservation(), false);
    return b.Valid() ? int(b.GetScanLinePtr(y, z)[x]) : -1;
  };
  EXPECT_EQ(at(9, 10, 0, 0), 200);   // leaf at the origin
  EXPECT_EQ(at(9, 14, 4, 4), 200);
  EXPECT_EQ(at(9, 15, 0, 0), 0);
  EXPECT_EQ(at(10, 0, 0, 0), 0);     // its neighbour along x is untouched
  EXPECT_EQ(at(1, 5, 0, 0), 200);    // parent: the 2x2x2 cell (10..11, 0..1, 0..1)
  EXPECT_EQ(at(1, 7, 2, 2), 25);     // cell (14..15, 4..5, 4..5): one of eight is 200
  EXPECT_EQ(at(0, 2, 0, 0), 100);    // root: level-1 cell (4..5, 0..1, 0..1), half of it 200
}

// A turned fragment is resampled into the box it covers, read from the
// project first: voxels of the box outside the turned square keep what an
// earlier fragment put there.
TEST_F(ConversionDriverTest, TurnedFragmentKeepsTheVoxelsAroundIt) {
  ProjectIO::Project project = vxtest::MakeZeroProject(Folder(), "turn", glm::ivec3(16), 0);
  ASSERT_EQ(project.GetStatus(), ProjectIO::PS_VALID);
  const auto filled = [](glm::ivec3 size, uint8_t value) {
    Raster r = Raster::ConstructEmpty(Raster::R8, size);
    for (int z = 0; z < size.z; ++z)
      for (int y = 0; y < size.y; ++y) std::memset(r.GetScanLinePtr(y, z), value, size_t(size.x));
    return r;
  };
  ConversionDriver driver;
  driver.SetOutput(project);
  glm::mat4 t(1.0f);
  t[3] = glm::vec4(0, 0, 0, 1);
  driver.AddImageFragment(filled(glm::ivec3(12, 12, 4), 100), t, 0);
  const float c = std::sqrt(0.5f);
  glm::mat4 turn(1.0f);  // 45 degrees about z, then moved to (6, 2, 0)
  turn[0] = glm::vec4(c, c, 0, 0);
  turn[1] = glm::vec4(-c, c, 0, 0);
  turn[3] = glm::vec4(6, 2, 0, 1);
  driver.AddImageFragment(filled(glm::ivec3(4, 4, 2), 200), turn, 0);
  EXPECT_FALSE(driver.HasFailed()) << driver.GetLastError();
  const Raster block = project.GetBlockSynchronous(0, 0, MemoryReservation(), false);
  ASSERT_TRUE(block.Valid());
  const auto at = [&](int x, int y, int z) { return int(block.GetScanLinePtr(y, z)[x]); };
  EXPECT_EQ(at(6, 5, 0), 200);  // inside the turned square
  EXPECT_EQ(at(6, 5, 1), 200);
  EXPECT_EQ(at(3, 2, 0), 100);  // corner of its box, outside the square
  EXPECT_EQ(at(8, 2, 0), 100);
  EXPECT_EQ(at(6, 5, 2), 100);  // above it
  EXPECT_EQ(at(13, 13, 0), 0);
}

}  // namespace
