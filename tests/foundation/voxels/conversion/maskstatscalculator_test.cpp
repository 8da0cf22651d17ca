// Per-label mask statistics: whole volumes and stored regions of projects
// built from numpy volumes against numpy's own figures, the CSV cases worked
// out by hand on tiny boxes, a stop from another thread, and failures that
// must not read as success.
#include "foundation/voxels/conversion/maskstatscalculator.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "masktesting.h"
#include "projectfileio/dbaccessor.h"
#include "projectfileio/testbackend.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;
using vxtest::MaskVolume;

// Reads in binary mode, so the comparisons are byte for byte and a line ending cannot be altered
// on the way. A file that cannot be opened reads as an empty string, which would equal another
// missing file; the tests therefore assert that each export succeeded before they compare its
// contents.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Stores region `id` of the experiment: its corners in the stored convention
// (voxels from the volume's centre) and its mask.
void StoreRegion(ProjectIO::Project& project, const std::string& experiment, int id, glm::vec3 min, glm::vec3 max,
                 const Raster& mask) {
  // The stored record is the id in 4 bytes followed by six 4-byte floats, minimum corner first: 4
  // + 6 * 4 = 28. It is packed by memcpy, so no struct padding can shift the corners.
  char record[28];
  const int32_t id32 = id;
  const float corners[6] = {min.x, min.y, min.z, max.x, max.y, max.z};
  std::memcpy(record, &id32, 4);
  std::memcpy(record + 4, corners, sizeof corners);
  ProjectIO::DBAccessor db = project.GetDBAccessor();
  // A failed ASSERT leaves only this helper, which must return void for that; the calling test
  // runs on with the failure recorded. The key joins the experiment and the id, so the same id has
  // to be given to Calculate later.
  ASSERT_TRUE(db.Put(ProjectIO::DBAccessor::MakeKey(experiment, "roiMeta::" + std::to_string(id)).c_str(), record,
                     sizeof record));
  ASSERT_TRUE(project.SetMaskRaster(mask, id, experiment));
}

class MaskStatsTest : public vxtest::TempHomeTest {};

// Each case runs twice over one project, first the whole volume, then a stored region. The
// calculator writes a .csv, the Python oracle writes a .ref from the same data, and the two must
// agree in every byte, so number formatting and row order are tested along with the figures.
TEST_F(MaskStatsTest, WholeVolumeAndStoredRegionEqualNumpy) {
  const struct {
    const char* dtype;
    int channels;
    glm::vec3 voxelSize;
    const char* unit;
    // Applies where a case names no block of its own. With these blocks the region below, x 5 to
    // 24, y 3 to 17 and z 2 to 10, crosses a block border on each axis (at 16, 12 and 8), so its
    // records have to be merged from several blocks.
    glm::ivec3 block = {16, 12, 8};
  } cases[] = {
      {"uint16", 1, {0.5f, 0.25f, 2.0f}, "\xCE\xBCm"},
      {"uint8", 2, {1.0f, 1.0f, 1.0f}, "??"},
      {"float32", 3, {0.3f, 0.3f, 1.1f}, "mm"},
      // One 8-bit channel is summed 16 voxels at a time: rows of 40 (two
      // steps and a tail) and the region's rows of 20.
      {"uint8", 1, {2.0f, 2.0f, 2.0f}, "mm", {40, 12, 8}},
  };
  for (const auto& c : cases) {
    // The channel count is part of the name because uint8 occurs twice; on the type alone, those
    // two cases would share their project and data folders.
    const std::string name = std::string(c.dtype) + "x" + std::to_string(c.channels);
    SCOPED_TRACE(name);
    MaskVolume v;
    v.dtype = c.dtype;
    v.channels = c.channels;
    v.block = c.block;
    const fs::path data = fs::path(Home()) / ("data-" + name);
    ProjectIO::Project project =
        vxtest::MakeMaskProject(fs::path(Home()) / ("projects-" + name), "brain", data, v);
    project.SetVoxelSize(c.voxelSize);
    project.SetVoxelUnit(c.unit);
    // std::to_string writes six decimals, so 0.3f reaches the oracle as 0.300000. A voxel size
    // that needs more digits would give numpy a different scale from the project's.
    const std::string vs[3] = {std::to_string(c.voxelSize.x), std::to_string(c.voxelSize.y),
                               std::to_string(c.voxelSize.z)};
    const glm::ivec3 dims = v.Dims();

    MaskStatsCalculator whole(project);
    // An empty experiment with true measures the whole volume; the region further down passes its
    // experiment, false and the region's id.
    ASSERT_TRUE(whole.Calculate("", true));
    EXPECT_EQ(whole.GetMaskStatisticsStatus(), MSS_FINISHED);
    // The cast on the first factor makes the whole product 64-bit. Voxels of label 0 count as
    // processed too, so the figure is the full volume.
    EXPECT_EQ(whole.GetNumVoxelsProcessed(), uint64_t(dims.x) * dims.y * dims.z);
    ASSERT_TRUE(whole.ExportResultsToCSV((data / "whole.csv").string()));
    ASSERT_ORACLE_OK(vxtest::RunOracle(
        "maskexport.py", {"stats", data.string(), (data / "whole.ref").string(), "0", "0", "0",
                          std::to_string(dims.x), std::to_string(dims.y), std::to_string(dims.z), vs[0], vs[1], vs[2],
                          c.unit}));
    EXPECT_EQ(ReadFile(data / "whole.csv"), ReadFile(data / "whole.ref"));

    // A region from (5, 3, 2) on, 20 x 15 x 9 voxels, with labels of its own;
    // numpy is given the mask as the project gives it back (it is kept at
    // the block size).
    const glm::ivec3 corner(5, 3, 2), size(20, 15, 9);
    // Labels are 0, 9 and 10 in a pattern that changes along each axis. On row y = 0, z = 0: x = 0
    // gives 0, x = 4 gives 1 % 3 = 1 and so 9 + 0 = 9, and x = 5 gives 9 + 1 = 10.
    Raster mask = Raster::ConstructEmpty(Raster::R16, size);
    for (int z = 0; z < size.z; ++z)
      for (int y = 0; y < size.y; ++y)
        for (int x = 0; x < size.x; ++x)
          reinterpret_cast<uint16_t*>(mask.GetScanLinePtr(y, z))[x] =
              uint16_t((x / 4 + y / 5 + z) % 3 == 0 ? 0 : 9 + (x + z) % 2);
    project.AddExperiment("exp");
    // Stored corners count from the volume's centre, so half the size is taken off. The maximum is
    // exclusive: on x the region runs from 5 - half to 25 - half, and its last voxel is 24.
    const glm::vec3 half = glm::vec3(dims) * 0.5f;
    StoreRegion(project, "exp", 4, glm::vec3(corner) - half, glm::vec3(corner + size) - half, mask);
    const Raster stored = project.GetMaskRaster("exp", size, 4);
    std::ofstream raw(data / "region.raw", std::ios::binary);
    for (int z = 0; z < size.z; ++z)
      for (int y = 0; y < size.y; ++y) raw.write(reinterpret_cast<const char*>(stored.GetScanLinePtr(y, z)), size.x * 2);
    // The stream lives until the end of the loop body, so without this close the oracle could read
    // a file whose last bytes are still in the buffer.
    raw.close();
    MaskStatsCalculator region(project);
    ASSERT_TRUE(region.Calculate("exp", false, 4));
    // All 20 * 15 * 9 = 2700 voxels of the box, whatever their label.
    EXPECT_EQ(region.GetTotalVoxelCount(), uint64_t(size.x) * size.y * size.z);
    ASSERT_TRUE(region.ExportResultsToCSV((data / "region.csv").string()));
    ASSERT_ORACLE_OK(vxtest::RunOracle(
        "maskexport.py",
        {"stats", data.string(), (data / "region.ref").string(), std::to_string(corner.x), std::to_string(corner.y),
         std::to_string(corner.z), std::to_string(size.x), std::to_string(size.y), std::to_string(size.z), vs[0],
         vs[1], vs[2], c.unit, (data / "region.raw").string()}));
    EXPECT_EQ(ReadFile(data / "region.csv"), ReadFile(data / "region.ref"));
  }
}

// A converted 50 x 40 x 30 source in a pyramid padded to 52 x 40 x 32, its
// mask painted over the padding too: the whole volume is the source's 60,000
// voxels, and every figure is numpy's over that box alone.
TEST_F(MaskStatsTest, WholeVolumeOfAConvertedSourceCountsItsVoxelsNotThePadding) {
  // 50 * 40 * 30 = 60,000 voxels, against 52 * 40 * 32 = 66,560 in the padded pyramid: counting
  // the padding would show as 6,560 voxels too many.
  const glm::ivec3 source(50, 40, 30);
  MaskVolume v;
  v.block = glm::ivec3(52, 40, 32);
  // Height 0 makes the pyramid a single block, so source and padding lie in the same block and the
  // calculator must cut inside it; leaving out whole blocks would not do.
  v.height = 0;
  v.painted = {{0, 0, 0}};
  const fs::path data = fs::path(Home()) / "data";
  ProjectIO::Project project = vxtest::ConvertMaskProject(fs::path(Home()) / "projects", "brain", data, v, source);
  ASSERT_EQ(project.GetStatus(), ProjectIO::PS_VALID);
  project.SetVoxelSize(glm::vec3(0.5f, 1.0f, 2.0f));
  project.SetVoxelUnit("mm");

  MaskStatsCalculator whole(project);
  ASSERT_TRUE(whole.Calculate("", true));
  EXPECT_EQ(whole.GetTotalVoxelCount(), 60000u);
  EXPECT_EQ(whole.GetNumVoxelsProcessed(), 60000u);
  ASSERT_TRUE(whole.ExportResultsToCSV((data / "whole.csv").string()));
  ASSERT_ORACLE_OK(vxtest::RunOracle(
      "maskexport.py", {"stats", data.string(), (data / "whole.ref").string(), "0", "0", "0",
                        std::to_string(source.x), std::to_string(source.y), std::to_string(source.z), "0.5", "1",
                        "2", "mm"}));
  EXPECT_EQ(ReadFile(data / "whole.csv"), ReadFile(data / "whole.ref"));
}

// A one-block in-memory project of 4 x 4 x 2 voxels whose data type is chosen.
struct MemoryBackend : vxtest::TestBackend {
  // The data type and channel count reported to the calculator come from the case; the test must
  // fill block 0 with a raster of the matching type.
  MemoryBackend(const fs::path& folder, ProjectIO::DataType t, int c)
      : vxtest::TestBackend(folder, "memory"), type(t), channels(c) {
    blockSize = glm::ivec3(4, 4, 2);
    height = 0;
    pollsBeforeArrival = 0;
  }
  ProjectIO::Channels GetChannelCount() override { return ProjectIO::Channels(channels); }
  ProjectIO::DataType GetDataType() override { return type; }
  ProjectIO::DataType type;
  int channels;
};

// Each case fills one block by hand, stores a 3 x 3 x 1 region and compares the CSV with text
// worked out beforehand. Rows are sorted by label, label 0 has a row like the others, and the last
// row has no newline after it.
TEST_F(MaskStatsTest, CsvOfHandWorkedBoxes) {
  // The escapes fix the exact bytes: B3 on its own is not valid UTF-8, so this file's encoding
  // must not decide it. A hex escape takes in every hex digit that follows, which is why the next
  // character matters; ")" ends it here.
  const std::string voxels = "Mask,Volume (voxels\xB3),Centroid X (voxels),Centroid Y (voxels),Centroid Z (voxels)";
  const std::string one = ",Min Intensity,Max Intensity,Sum Intensity,Mean Intensity,Standard Deviation Intensity";
  const std::string ch1 =
      ",Min Ch. 1 Intensity,Max Ch. 1 Intensity,Sum Ch. 1 Intensity,Mean Ch. 1 Intensity,Standard Deviation Ch. 1 "
      "Intensity";
  const std::string ch2 =
      ",Min Ch. 2 Intensity,Max Ch. 2 Intensity,Sum Ch. 2 Intensity,Mean Ch. 2 Intensity,Standard Deviation Ch. 2 "
      "Intensity";
  // The box is the 3 x 3 x 1 corner of the volume (centre (1, 1, 0)); labels
  // and values are given row by row (y, then x); a channel's value c adds c
  // x 1000 to the listed one.
  const struct {
    const char* what;
    ProjectIO::DataType type;
    int channels;
    const char* unit;
    // Scales volume and centroid. Label 7 of the second case covers x = 0 and 1 at y = 0: volume 2
    // * (2 * 0.5 * 1) = 2, centroid x (0.5 - 1) * 2 = -1, centroid y (0 - 1) * 0.5 = -0.5.
    glm::vec3 voxelSize;
    uint16_t labels[9];
    // The deviation divides by n - 1: 10 and 20 give sqrt(50 / 1) = 7.07107, and a single voxel
    // gives 0. In the first case label 5 has 0, 2, 6 and 8, so the mean is 4 and the deviation
    // sqrt(40 / 3) = 3.65148.
    uint16_t values[9];
    // Makes the region's two corners equal, so the box holds no voxels. Calculate still succeeds,
    // and the export writes not even a heading.
    bool empty;
    std::string csv;
  } cases[] = {
      {"label on the four corners: centroid 0", ProjectIO::UINT8, 1, "??", {1, 1, 1},
       {5, 0, 5, 0, 0, 0, 5, 0, 5}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, false,
       voxels + one + "\n0,5,0,0,0,1,7,20,4,2.23607\n5,4,0,0,0,0,8,16,4,3.65148"},
      {"10 and 20; one voxel; labels 7, 0, 3 sorted; micrometres", ProjectIO::UINT16, 1, "\xCE\xBCm",
       {2.0f, 0.5f, 1.0f}, {7, 7, 0, 0, 0, 0, 0, 0, 3}, {10, 20, 0, 0, 0, 0, 0, 0, 9}, false,
       "Mask,Volume (\xB5m\xB3),Centroid X (\xB5m),Centroid Y (\xB5m),Centroid Z (\xB5m)" + one +
           "\n0,6,0,0.0833333,0,0,0,0,0,0\n3,1,2,0.5,0,9,9,9,9,0\n7,2,-1,-0.5,0,10,20,30,15,7.07107"},
      {"two channels", ProjectIO::UINT16, 2, "", {1, 1, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0},
       {1, 1, 1, 1, 1, 1, 1, 1, 4}, false,
       voxels + ch1 + ch2 + "\n0,9,0,0,0,1,4,12,1.33333,1,1001,1004,9012,1001.33,1"},
      {"half floats: no intensities", ProjectIO::HALF_FLOAT, 1, "??", {1, 1, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 2}, {},
       false, voxels + "\n0,8,-0.125,-0.125,0\n2,1,1,1,0"},
      {"no records: an empty file", ProjectIO::UINT8, 1, "??", {1, 1, 1}, {}, {}, true, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = fs::path(Home()) / std::to_string(n++);
    fs::create_directories(folder);
    auto backend = std::make_shared<MemoryBackend>(folder, c.type, c.channels);
    // StoreRegion writes the region's record through the project's database, so it has to exist
    // first.
    ASSERT_TRUE(backend->CreateDB());
    const Raster::DataType type = ProjectIO::DataTypeAndChannelToRasterType(c.type, c.channels);
    Raster block = Raster::ConstructEmpty(type, backend->blockSize);
    // Bytes of one channel's value. Half floats take 2 bytes like UINT16, so the loop below has to
    // exclude them by type or it would store integers in them.
    const size_t sample = Raster::GetBytesPerVoxel(type) / size_t(c.channels);
    for (int i = 0; i < 9; ++i)
      for (int ch = 0; ch < c.channels && sample > 1 && c.type != ProjectIO::HALF_FLOAT; ++ch)
        reinterpret_cast<uint16_t*>(block.GetScanLinePtr(i / 3, 0))[(i % 3) * c.channels + ch] =
            uint16_t(c.values[i] + 1000 * ch);
    // Writes one byte per voxel with no channel step, so an 8-bit case is taken to have one
    // channel.
    for (int i = 0; i < 9 && sample == 1; ++i) block.GetScanLinePtr(i / 3, 0)[i % 3] = uint8_t(c.values[i]);
    backend->blocks[{0, 0}] = block;
    ProjectIO::Project project(backend);
    project.GetReserver().SetRAMLimit(uint64_t(1) << 30);
    project.SetVoxelUnit(c.unit);
    project.SetVoxelSize(c.voxelSize);
    project.AddExperiment("exp");
    Raster mask = Raster::ConstructEmpty(Raster::R16, glm::ivec3(3, 3, 1));
    for (int i = 0; i < 9; ++i) reinterpret_cast<uint16_t*>(mask.GetScanLinePtr(i / 3, 0))[i % 3] = c.labels[i];
    // The volume is 4 x 4 x 2, so its first voxel lies at (-2, -2, -1) from the centre; the
    // maximum (1, 1, 0) then closes the box after three voxels in x and y and one in z.
    const glm::vec3 lo(-2, -2, -1);
    StoreRegion(project, "exp", 0, lo, c.empty ? lo : glm::vec3(1, 1, 0), mask);
    MaskStatsCalculator calculator(project);
    EXPECT_TRUE(calculator.Calculate("exp", false, 0));
    const fs::path csv = folder / "stats.csv";
    // Old content shows that the export replaces a file whole, which matters most for the case
    // that must end empty. The temporary stream closes at the end of this statement, before the
    // export opens the file.
    std::ofstream(csv) << "an older file";
    ASSERT_TRUE(calculator.ExportResultsToCSV(csv.string()));
    EXPECT_EQ(ReadFile(csv), c.csv);
    // Copies and moves carry the status, the counters and the records.
    MaskStatsCalculator copy(calculator);
    // Has no results of its own, so what it reports below can only have come through the copy and
    // then the move.
    MaskStatsCalculator moved(project);
    moved = std::move(copy);
    EXPECT_EQ(moved.GetMaskStatisticsStatus(), MSS_FINISHED);
    EXPECT_EQ(moved.GetNumVoxelsProcessed(), calculator.GetNumVoxelsProcessed());
    ASSERT_TRUE(moved.ExportResultsToCSV((folder / "moved.csv").string()));
    EXPECT_EQ(ReadFile(folder / "moved.csv"), c.csv);
  }
}

// Holds the measuring thread in its second block read until the test lets go.
struct HoldingBackend : vxtest::TestBackend {
  explicit HoldingBackend(const fs::path& folder) : vxtest::TestBackend(folder, "held") {
    blockSize = glm::ivec3(8);
    height = 1;
    pollsBeforeArrival = 0;
    // One root and its eight children of 8 x 8 x 8 voxels, which make up a volume of 16 x 16 x 16.
    for (int id = 0; id < 9; ++id) blocks[{0, id}] = Raster::ConstructEmpty(Raster::R16, blockSize);
  }
  Raster GetBlockSynchronous(int frame, int blockId, MemoryReservation r, bool keep) override {
    std::unique_lock<std::mutex> lock(mutex);
    // The count is guarded by the mutex, and only the second read waits. Waiting gives the mutex
    // up, so the test can look at the count and set the release; the predicate covers a release
    // that comes before the wait.
    if (++reads == 2) {
      changed.notify_all();
      changed.wait(lock, [this] { return released; });
    }
    // The real read runs without the lock, which guards only the count and the release flag.
    lock.unlock();
    return vxtest::TestBackend::GetBlockSynchronous(frame, blockId, r, keep);
  }
  std::mutex mutex;
  std::condition_variable changed;
  int reads = 0;
  bool released = false;
};

TEST_F(MaskStatsTest, StopFromAnotherThreadKeepsConsistentRecordsAndASecondCalculateIsRefused) {
  auto backend = std::make_shared<HoldingBackend>(fs::path(Home()));
  ProjectIO::Project project(backend);
  project.GetReserver().SetRAMLimit(uint64_t(1) << 30);
  MaskStatsCalculator calculator(project);
  // Starts as true so that the false expected below must come from the thread. It is read only
  // after join, which orders the thread's write before the read.
  bool result = true;
  std::thread measuring([&] { result = calculator.Calculate("", true); });
  {
    std::unique_lock<std::mutex> lock(backend->mutex);
    // The second read has begun and is held, so the calculation is certain to be under way for the
    // checks that follow.
    backend->changed.wait(lock, [&] { return backend->reads >= 2; });
  }
  // These checks are EXPECT and not ASSERT: an early return would destroy a thread that is still
  // joinable, which ends the whole process.
  EXPECT_EQ(calculator.GetMaskStatisticsStatus(), MSS_CALCULATING);
  EXPECT_FALSE(calculator.Calculate("", true));  // while the first runs
  // Must come before the release. The other way round the thread could count further blocks before
  // it saw the stop, and the exact figure below would no longer hold.
  calculator.Stop();
  {
    std::lock_guard<std::mutex> lock(backend->mutex);
    backend->released = true;
    backend->changed.notify_all();
  }
  measuring.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(calculator.GetMaskStatisticsStatus(), MSS_STOPPED);
  EXPECT_EQ(calculator.GetTotalVoxelCount(), 16u * 16u * 16u);
  EXPECT_EQ(calculator.GetNumVoxelsProcessed(), 8u * 8u * 8u);  // the first block only
  // No mask was put into this project, so the voxels share one label and one record. Its count has
  // to match the progress counter, 512 of 4096, which shows that a stop leaves no block half
  // counted.
  const std::vector<MaskStat> records = calculator.GetResults();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].voxelCount, calculator.GetNumVoxelsProcessed());
  // A stop lasts: the same calculator refuses to start again and keeps its status.
  EXPECT_FALSE(calculator.Calculate("", true));
  EXPECT_EQ(calculator.GetMaskStatisticsStatus(), MSS_STOPPED);
}

TEST_F(MaskStatsTest, FailuresEndWithAStatusAndNeverAsSuccess) {
  auto missing = std::make_shared<vxtest::TestBackend>(fs::path(Home()), "missing");
  missing->blockSize = glm::ivec3(4);
  missing->height = 0;
  missing->pollsBeforeArrival = 0;  // and no blocks at all
  ProjectIO::Project(missing).GetReserver().SetRAMLimit(uint64_t(1) << 30);
  const struct {
    const char* what;
    ProjectIO::Project project;
    // Calls Stop before Calculate. That case uses the same unreadable blocks as the first one but
    // must end as stopped, so an earlier stop takes precedence over the failure.
    bool stopFirst;
    MaskStatsStatus status;
  } cases[] = {
      {"blocks that cannot be read", ProjectIO::Project(missing), false, MSS_FAILED},
      {"read-only back end", ProjectIO::Project::CreateMouselight(), false, MSS_FAILED},
      {"stopped before", ProjectIO::Project(missing), true, MSS_STOPPED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vxtest::LogCapture log;
    MaskStatsCalculator calculator(c.project);
    if (c.stopFirst) calculator.Stop();
    EXPECT_FALSE(calculator.Calculate("", true));
    EXPECT_EQ(calculator.GetMaskStatisticsStatus(), c.status);
  }
  // The braces are needed: with parentheses this line would declare a function that takes a
  // Project named missing.
  MaskStatsCalculator calculator{ProjectIO::Project(missing)};
  EXPECT_FALSE(calculator.ExportResultsToCSV(Home() + "/no/such/folder/stats.csv"));
}

}  // namespace
