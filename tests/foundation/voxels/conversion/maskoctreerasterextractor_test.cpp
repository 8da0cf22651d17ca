// The mask and image slice export against tifffile and numpy, the room
// progress bar of a full session, cancelling, overlapping exports, mask boxes
// read back, and what bad input does.
#include "foundation/voxels/conversion/maskoctreerasterextractor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/core.h"
#include "masktesting.h"
#include "projectfileio/testbackend.h"
#include "qxframework/qxcommon/csharpcallback.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/temphome.h"
#include "vrscene/roommanager.h"

namespace {

namespace fs = std::filesystem;
using vxtest::MaskVolume;

// Queues one blocking task per worker of the global pool: the pool runs its
// queue in order, so a task queued after them cannot start until Release
// (whether or not every worker has reached its blocking task yet).
class PoolHold {
 public:
  PoolHold() {
    const size_t workers = TaskManager::GetInstance()->GetWorkerThreadIds().size();
    for (size_t i = 0; i < workers; ++i)
      TaskManager::GetInstance()->AddTask(new TaskManager::Task([this](std::function<void()>&) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_released; });
        ++m_done;
        m_changed.notify_all();
      }));
    m_workers = workers;
  }
  // Lets the tasks end and waits for them (they use this object).
  ~PoolHold() {
    Release();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_done == m_workers; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  size_t m_workers = 0;
  size_t m_done = 0;
  bool m_released = false;
};

size_t CountFiles(const fs::path& folder) {
  if (!fs::is_directory(folder)) return 0;
  return size_t(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

class MaskExportTest : public vxtest::TempHomeTest {
 protected:
  // Each volume in folders of its own tag: a finished export's job may still
  // hold the project of the one before for a moment.
  fs::path Projects() const { return fs::path(Home()) / ("projects-" + tag); }
  fs::path Data() const { return fs::path(Home()) / ("data-" + tag); }
  ProjectIO::Project Make(const MaskVolume& v, bool withMask = true) {
    return vxtest::MakeMaskProject(Projects(), "brain", Data(), v, withMask);
  }
  vxtest::ProcessResult Slices(const std::string& folder, bool masks) {
    return vxtest::RunOracle("maskexport.py", {"slices", Data().string(), folder, "brain", masks ? "1" : "0"});
  }
  std::string tag = "a";
};

TEST_F(MaskExportTest, SlicesEqualNumpyForEachTypeAndFolderForm) {
  const struct {
    const char* dtype;
    int channels;
    bool masks;
    const char* folder;  // below the home; without a separator the names run on
  } cases[] = {
      {"uint16", 1, true, "out/"},
      {"uint8", 3, false, "plain"},
      {"float32", 2, true, "f/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dtype);
    tag = c.dtype;
    MaskVolume v;
    v.dtype = c.dtype;
    v.channels = c.channels;
    ProjectIO::Project project = Make(v);
    ASSERT_EQ(project.GetStatus(), ProjectIO::PS_VALID);
    const std::string folder = Home() + "/" + c.folder;
    MaskOctreeRasterExtractor extractor(nullptr);
    ASSERT_TRUE(extractor.ExportTiffFile(project, folder, c.masks));
    vxtest::PumpUntilDone(extractor);
    EXPECT_EQ(extractor.GetExportStatus(), MaskOctreeRasterExtractor::Finished) << extractor.GetLastError();
    const vxtest::ProcessResult slices = Slices(folder, c.masks);
    EXPECT_EQ(slices.output, "ok\n");
    EXPECT_EQ(CountFiles(folder + "Image"), size_t(v.Dims().z));
    EXPECT_EQ(fs::exists(folder + "Mask"), c.masks);
  }
  // "plain" without a separator: plainImage, and no folder "plain" at all.
  EXPECT_TRUE(fs::is_directory(Home() + "/plainImage"));
  EXPECT_FALSE(fs::exists(Home() + "/plain"));
  // The names and the sample layout as libtiff's own tool reports them.
  for (const auto& [file, bits, samples] :
       {std::tuple{"out/Mask/brain_C-0_Z-00007.tiff", "Bits/Sample: 16", "Samples/Pixel: 1"},
        std::tuple{"f/Image/brain_C-1_Z-00007.tiff", "Bits/Sample: 32", "Samples/Pixel: 2"}}) {
    const vxtest::ProcessResult info = vxtest::RunProcess({"/usr/bin/tiffinfo", Home() + "/" + file});
    EXPECT_NE(info.output.find(bits), std::string::npos) << info.output;
    EXPECT_NE(info.output.find(samples), std::string::npos) << info.output;
  }
}

// A converted 50 x 40 x 30 source sits in a pyramid padded to 52 x 40 x 32,
// whose mask is painted over the padding too: the export holds the source's
// 30 slices of 50 x 40, image and mask, and nothing of the padding.
TEST_F(MaskExportTest, ConvertedSourceExportsItsOwnSizeNotThePaddedPyramid) {
  const glm::ivec3 source(50, 40, 30);
  MaskVolume v;
  v.block = glm::ivec3(52, 40, 32);
  v.height = 0;
  v.painted = {{0, 0, 0}};
  ProjectIO::Project project = vxtest::ConvertMaskProject(Projects(), "brain", Data(), v, source);
  ASSERT_EQ(project.GetStatus(), ProjectIO::PS_VALID);
  EXPECT_EQ(project.GetProjectDimensionsInUnitVoxels(), v.Dims());
  EXPECT_EQ(project.GetSourceDimensionsInUnitVoxels(), source);

  const std::string folder = Home() + "/out/";
  MaskOctreeRasterExtractor extractor(nullptr);
  ASSERT_TRUE(extractor.ExportTiffFile(project, folder, true));
  vxtest::PumpUntilDone(extractor);
  EXPECT_EQ(extractor.GetExportStatus(), MaskOctreeRasterExtractor::Finished) << extractor.GetLastError();
  EXPECT_EQ(CountFiles(folder + "Image"), size_t(source.z));
  EXPECT_EQ(CountFiles(folder + "Mask"), size_t(source.z));
  const vxtest::ProcessResult slices = vxtest::RunOracle(
      "maskexport.py", {"slices", Data().string(), folder, "brain", "1", std::to_string(source.x),
                        std::to_string(source.y), std::to_string(source.z)});
  EXPECT_EQ(slices.output, "ok\n");
}

TEST_F(MaskExportTest, MaskBoxAcrossFourBlocksEqualsNumpyBeforeAnyExport) {
  ProjectIO::Project project = Make(MaskVolume());
  MaskOctreeRasterExtractor extractor(nullptr);
  // Starts inside block (0, 0, 0) and ends inside (1, 1, 0); one block of the
  // four, (1, 1, 0), is painted on top of (1, 1, 1) too.
  const glm::ivec3 offset(9, 5, 2), size(14, 11, 3);
  const Raster box = extractor.GetCustomBlock(project, 0, 1, glm::vec3(offset), glm::vec3(size));
  ASSERT_EQ(box.GetSize(), size);
  ASSERT_EQ(box.GetDataType(), Raster::R16);
  const fs::path raw = Data() / "box.raw";
  {
    std::ofstream out(raw, std::ios::binary);
    for (int z = 0; z < size.z; ++z)
      for (int y = 0; y < size.y; ++y) out.write(reinterpret_cast<const char*>(box.GetScanLinePtr(y, z)), size.x * 2);
  }
  const vxtest::ProcessResult same = vxtest::RunOracle(
      "maskexport.py", {"box", Data().string(), raw.string(), std::to_string(offset.x), std::to_string(offset.y),
                        std::to_string(offset.z), std::to_string(size.x), std::to_string(size.y),
                        std::to_string(size.z)});
  EXPECT_EQ(same.output, "ok\n");
}

TEST_F(MaskExportTest, ConcurrentExportIsRefusedAndTheFirstFinishes) {
  ProjectIO::Project project = Make(MaskVolume());
  MaskOctreeRasterExtractor extractor(nullptr);
  {
    PoolHold hold;
    ASSERT_TRUE(extractor.ExportTiffFile(project, Home() + "/a/"));
    vxtest::LogCapture log;
    EXPECT_FALSE(extractor.ExportTiffFile(project, Home() + "/b/"));
    EXPECT_TRUE(log.Contains("still running"));
    EXPECT_EQ(extractor.GetExportStatus(), MaskOctreeRasterExtractor::Exporting);
  }
  vxtest::PumpUntilDone(extractor);
  EXPECT_EQ(extractor.GetExportStatus(), MaskOctreeRasterExtractor::Finished);
  EXPECT_EQ(Slices(Home() + "/a/", true).output, "ok\n");
  EXPECT_FALSE(fs::exists(Home() + "/b/"));
}

// An export into a folder of an earlier one replaces its slices whole: a
// slice name that is a link to a user's file replaces the link and leaves
// the file as it was, and no temporary file stays behind.
TEST_F(MaskExportTest, ExportOverAnEarlierOneReplacesSlicesWithoutWritingThroughLinks) {
  ProjectIO::Project project = Make(MaskVolume());
  const std::string folder = Home() + "/again/";
  const fs::path user = fs::path(Home()) / "notes.txt";
  std::ofstream(user) << "the user's own notes";
  fs::create_directories(folder + "Image");
  fs::create_directories(folder + "Mask");
  fs::create_symlink(user, folder + "Image/brain_C-1_Z-00002.tiff");
  fs::create_hard_link(user, folder + "Mask/brain_C-0_Z-00005.tiff");
  for (int round = 0; round < 2; ++round) {
    MaskOctreeRasterExtractor extractor(nullptr);
    ASSERT_TRUE(extractor.ExportTiffFile(project, folder));
    vxtest::PumpUntilDone(extractor);
    ASSERT_EQ(extractor.GetExportStatus(), MaskOctreeRasterExtractor::Finished) << extractor.GetLastError();
    EXPECT_EQ(Slices(folder, true).output, "ok\n") << round;
  }
  EXPECT_EQ(vxtest::ReadFile(user.string()), "the user's own notes");
  EXPECT_FALSE(fs::is_symlink(folder + "Image/brain_C-1_Z-00002.tiff"));
  const size_t slices = size_t(MaskVolume().Dims().z);
  EXPECT_EQ(CountFiles(folder + "Image"), slices);  // no temporary file left
  EXPECT_EQ(CountFiles(folder + "Mask"), slices);
}

TEST_F(MaskExportTest, BadInputEndsWithAClearErrorNeverAsSuccess) {
  // A mask file that is missing or broken leaves the masks zero, with the
  // reader's report; the export itself succeeds.
  for (const char* vxk : {"missing", "broken"}) {
    SCOPED_TRACE(vxk);
    tag = vxk;
    MaskVolume v;
    v.painted.clear();  // numpy's masks are then all zero
    ProjectIO::Project project = Make(v, false);
    if (std::string(vxk) == "broken") std::ofstream(Projects() / "brain" / "brain.vxk") << "not a mask octree";
    vxtest::LogCapture log;
    MaskOctreeRasterExtractor extractor(nullptr);
    ASSERT_TRUE(extractor.ExportTiffFile(project, Home() + "/" + vxk + "/"));
    vxtest::PumpUntilDone(extractor);
    EXPECT_EQ(extractor.GetExportStatus(), MaskOctreeRasterExtractor::Finished);
    EXPECT_EQ(Slices(Home() + "/" + vxk + "/", true).output, "ok\n");
    if (std::string(vxk) == "broken") { EXPECT_TRUE(log.Contains("Vxk file is broken")); }
  }

  tag = "good";
  ProjectIO::Project project = Make(MaskVolume());
  std::ofstream(Home() + "/file") << "x";
  // A slice that cannot be written: its name is taken by a folder.
  fs::create_directories(Home() + "/slice/Image/brain_C-1_Z-00003.tiff");
  const struct {
    const char* what;
    ProjectIO::Project project;
    std::string folder;
    bool queued;
  } cases[] = {
      {"folder under a file", project, Home() + "/file/out/", false},
      {"slice write fails", project, Home() + "/slice/", true},
      {"read-only back end", ProjectIO::Project::CreateMouselight(), Home() + "/ml/", false},
      {"no project", ProjectIO::Project(), Home() + "/none/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vxtest::LogCapture log;
    MaskOctreeRasterExtractor extractor(nullptr);
    EXPECT_EQ(extractor.ExportTiffFile(c.project, c.folder), c.queued);
    vxtest::PumpUntilDone(extractor);
    EXPECT_EQ(extractor.GetExportStatus(), MaskOctreeRasterExtractor::Failed);
    EXPECT_FALSE(extractor.GetLastError().empty());
    EXPECT_TRUE(log.Contains("Export failed"));
  }
  // The failed slice stopped the export: nothing after it was written.
  EXPECT_EQ(CountFiles(Home() + "/slice/Image"), 4u);
}

// In-memory projects of 8 x 8 x 8 voxels in blocks of 4^3 whose voxels hold
// their block's number + 1: a quadtree (z never divided) or an octree with
// one leaf that cannot be read.
struct TreeBackend : vxtest::TestBackend {
  TreeBackend(const fs::path& folder, int k, int missing) : vxtest::TestBackend(folder, "tree"), treeK(k) {
    blockSize = glm::ivec3(4);
    height = 1;
    pollsBeforeArrival = 0;
    for (int id = 0; id <= k; ++id) {
      Raster block = Raster::ConstructEmpty(Raster::R16, blockSize);
      for (int z = 0; z < 4; ++z)
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 4; ++x) reinterpret_cast<uint16_t*>(block.GetScanLinePtr(y, z))[x] = uint16_t(id + 1);
      if (id != missing) blocks[{0, id}] = block;
    }
  }
  int GetTreeK() override { return treeK; }
  int treeK;
};

TEST_F(MaskExportTest, QuadtreesSkipDepthPastTheFirstBlockAndUnreadableBlocksFail) {
  const struct {
    int k, missing;
    MaskOctreeRasterExtractor::ExportStatus status;
    const char* slices;  // the values of each image slice, as numpy sees them
  } cases[] = {
      {4, -1, MaskOctreeRasterExtractor::Finished,
       "[2, 3, 4, 5]\n[2, 3, 4, 5]\n[2, 3, 4, 5]\n[2, 3, 4, 5]\n[0]\n[0]\n[0]\n[0]\n"},
      {8, 5, MaskOctreeRasterExtractor::Failed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    const fs::path folder = fs::path(Home()) / ("tree" + std::to_string(c.k));
    fs::create_directories(folder);
    auto backend = std::make_shared<TreeBackend>(folder, c.k, c.missing);
    ProjectIO::Project project(backend);
    project.GetReserver().SetRAMLimit(uint64_t(1) << 30);
    MaskOctreeRasterExtractor extractor(nullptr);
    ASSERT_TRUE(extractor.ExportTiffFile(project, folder.string() + "/"));
    vxtest::PumpUntilDone(extractor);
    EXPECT_EQ(extractor.GetExportStatus(), c.status) << extractor.GetLastError();
    if (c.status != MaskOctreeRasterExtractor::Finished) continue;
    const vxtest::ProcessResult values = vxtest::RunPython(
        "import sys, numpy, tifffile\n"
        "for z in range(8):\n"
        "    print(sorted(int(v) for v in numpy.unique(tifffile.imread(sys.argv[1] % z))))\n",
        {folder.string() + "/Image/tree_C-1_Z-%05d.tiff"});
    EXPECT_EQ(values.output, c.slices);
    EXPECT_EQ(CountFiles(folder.string() + "/Mask"), 8u);  // no mask file: zero masks
  }
}

// The progress bar of a full session's meeting room, as the host sees it.
class RecordingBar : public CSharpCallback {
 public:
  void PerformVoidCallback() override { Record("close"); }
  void PerformVoidCallbackStringArg(std::string text) override { Record("open " + text); }
  void PerformVoidCallbackFloatArg(float value) override {
    std::lock_guard<std::mutex> lock(mutex);
    progress.push_back(value);
    threads.push_back(std::this_thread::get_id());
  }
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
    threads.push_back(std::this_thread::get_id());
  }
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<float> progress;
  std::vector<std::thread::id> threads;
};

class MaskExportSessionTest : public vxtest::ShippedSessionTest {
 protected:
  void SetUp() override {
    ShippedSessionTest::SetUp();
    if (IsSkipped()) return;
    core = std::make_unique<Core>(glm::ivec2(96, 96));
    RoomManager* room = core->GetRoom();
    room->SetProgressBarCallback(&bar);
    room->SetUpdateProgressBarCallback(&bar);
    room->SetCloseProgressBarCallback(&bar);
    project = vxtest::MakeMaskProject(fs::path(Home()) / "projects", "brain", fs::path(Home()) / "data",
                                      MaskVolume());
  }
  void TearDown() override {
    core.reset();
    TaskManager::GetInstance()->Update();
    ShippedSessionTest::TearDown();
  }

  RecordingBar bar;
  std::unique_ptr<Core> core;
  ProjectIO::Project project;
};

TEST_F(MaskExportSessionTest, TheBarOpensAndClosesOnceOnTheMainThread) {
  MaskOctreeRasterExtractor& extractor = *core->GetMaskOctreeExtractor();
  const int d = MaskVolume().Dims().z;
  for (bool masks : {true, false}) {
    SCOPED_TRACE(masks);
    bar.calls.clear();
    bar.progress.clear();
    bar.threads.clear();
    ASSERT_TRUE(extractor.ExportTiffFile(project, Home() + (masks ? "/m/" : "/i/"), masks));
    vxtest::PumpUntilDone(extractor);
    EXPECT_EQ(bar.calls, (std::vector<std::string>{
                             masks ? "open Exporting Image and Mask Data" : "open Exporting Image Data", "close"}));
    ASSERT_EQ(bar.progress.size(), size_t(masks ? 2 * d : d));
    for (float p : bar.progress) EXPECT_LT(p, 100.0f);
    EXPECT_FLOAT_EQ(bar.progress.back(), masks ? 100.0f * (float(d - 1) / float(d) + 1.0f) * 0.5f
                                               : 100.0f * float(d - 1) / float(d));
    for (std::thread::id t : bar.threads) EXPECT_EQ(t, std::this_thread::get_id());
  }
}

TEST_F(MaskExportSessionTest, CancelAndFailureCloseTheBarOnceAndTheNextExportStartsClear) {
  MaskOctreeRasterExtractor& extractor = *core->GetMaskOctreeExtractor();
  {
    PoolHold hold;
    ASSERT_TRUE(extractor.ExportTiffFile(project, Home() + "/c/"));
    extractor.SetShouldCancel(true);
  }
  vxtest::PumpUntilDone(extractor);
  EXPECT_EQ(extractor.GetExportStatus(), MaskOctreeRasterExtractor::Cancelled);
  EXPECT_FALSE(extractor.GetShouldCancel());
  EXPECT_EQ(CountFiles(Home() + "/c/Image"), 0u);
  EXPECT_EQ(bar.calls, (std::vector<std::string>{"open Exporting Image and Mask Data", "close"}));

  ASSERT_TRUE(extractor.ExportTiffFile(project, Home() + "/c/"));
  vxtest::PumpUntilDone(extractor);
  EXPECT_EQ(extractor.GetExportStatus(), MaskOctreeRasterExtractor::Finished);
  EXPECT_EQ(vxtest::RunOracle("maskexport.py", {"slices", Home() + "/data", Home() + "/c/", "brain", "1"}).output,
            "ok\n");

  // A failed write closes the bar as well.
  bar.calls.clear();
  fs::create_directories(Home() + "/w/Image/brain_C-1_Z-00000.tiff");
  ASSERT_TRUE(extractor.ExportTiffFile(project, Home() + "/w/", false));
  vxtest::PumpUntilDone(extractor);
  EXPECT_EQ(extractor.GetExportStatus(), MaskOctreeRasterExtractor::Failed);
  EXPECT_EQ(bar.calls, (std::vector<std::string>{"open Exporting Image Data", "close"}));
}

}  // namespace
