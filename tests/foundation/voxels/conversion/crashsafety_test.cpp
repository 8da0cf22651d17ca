// What a crash leaves of a conversion and of blocks appended to an opened
// project: a child process converting or appending is killed with SIGKILL at
// random moments, and the project must then open with what was committed
// before, whole (every frame one known pyramid, voxel for voxel), or, for a
// conversion, not at all. The host program's refusals for a folder in the way
// and for a TIFF cut short are here too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/voxels/conversion/conversiondriver.h"
#include "foundation/voxels/conversion/conversiontesting.h"
#include "projectfileio/projectimplstandard.h"
#include "projectfileio/storetestsupport.h"
#include "qxframework/qxcommon/utilities.h"
#include "support/crashharness.h"
#include "support/polling.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;
using ProjectIO::Project;

const glm::ivec3 kVolume(32, 32, 32);
const glm::ivec3 kBlock(16, 16, 16);  // height 1: nine blocks per frame
constexpr int kBlocksPerFrame = 9;
constexpr int kPatterns = 4;          // 0 is the zero frame the project starts with

// An 8-bit volume whose voxels depend on a pattern number and the frame.
class PatternReader : public IReader {
 public:
  PatternReader(int pattern, glm::ivec3 size, int frames = 1) : m_pattern(pattern), m_size(size), m_frames(frames) {}
  static uint8_t Value(int pattern, int frame, int x, int y, int z) {
    return pattern + frame == 0 ? 0 : uint8_t((x * 7 + y * 13 + z * 3 + (pattern + frame) * 50) % 251);
  }
  Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) override {
    Raster r = Raster::ConstructEmpty(Raster::R8, size);
    for (int z = 0; z < size.z; ++z)
      for (int y = 0; y < size.y; ++y)
        for (int x = 0; x < size.x; ++x)
          r.GetScanLinePtr(y, z)[x] = Value(m_pattern, frame, offset.x + x, offset.y + y, offset.z + z);
    return r;
  }
  glm::ivec3 GetSize() const override { return m_size; }
  int GetFrameCount() const override { return m_frames; }
  ProjectIO::DataType GetDataType() const override { return ProjectIO::UINT8; }
  ProjectIO::Channels GetChannelsCount() const override { return ProjectIO::Channels(1); }
  bool HasSupportOfArbitraryReads() const override { return true; }

 private:
  int m_pattern;
  glm::ivec3 m_size;
  int m_frames;
};

using vxtest::Report;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Appends to an opened project: time points, whole-volume fragments into an
// earlier frame and dummy time points, each announced before it starts and
// confirmed once it is committed.
int AppendChild(const std::vector<std::string>& args) {
  Project project = ProjectIO::OpenProject(args.at(0));
  auto* standard = dynamic_cast<ProjectIO::ProjectImplStandard*>(project.GetImpl());
  if (project.GetStatus() != ProjectIO::PS_VALID || !standard) return 3;
  std::mt19937 random(uint32_t(std::stoul(args.at(1))));
  const int operations = std::stoi(args.at(2));
  const int64_t start = Now();
  Report("ready");
  for (int i = 0; i < operations; ++i) {
    const int frames = project.GetFrameCount();
    const int pattern = 1 + int(random() % (kPatterns - 1));
    const int kind = int(random() % 6);
    ConversionDriver driver;
    driver.SetOutput(project);
    if (kind == 4 && frames > 1) {
      const int frame = 1 + int(random() % uint32_t(frames - 1));
      Raster volume = PatternReader(pattern, kVolume).ReadBlock(glm::ivec3(0), kVolume, 0);
      Report("begin fragment %d %d", frame, pattern);
      driver.AddImageFragment(volume, glm::mat4(1.0f), frame);
    } else if (kind == 5) {
      Report("begin dummy %d", frames);
      if (!standard->AddDummyTimepoint(frames)) return 4;
    } else {
      Report("begin add %d %d", frames, pattern);
      driver.SetInput(DataProvider(std::make_shared<PatternReader>(pattern, kVolume)));
      driver.AddTimepoint();
    }
    if (driver.HasFailed()) {
      Report("failed: %s", driver.GetLastError().c_str());
      return 4;
    }
    Report("done");
  }
  project.Close();
  Report("closed %lld", static_cast<long long>(Now() - start));
  return 0;
}

// Converts a few frames into a new project (replacing what a killed run left).
int ConvertChild(const std::vector<std::string>& args) {
  const int64_t start = Now();
  Report("ready");
  Project project = ProjectIO::CreateProject(args.at(0), args.at(1));
  if (project.GetPathToVxgFile().empty()) return 5;
  ConversionDriver driver;
  driver.SetInput(DataProvider(std::make_shared<PatternReader>(1, glm::ivec3(32), std::stoi(args.at(2)))));
  driver.SetOutput(project);
  driver.Start();
  if (driver.HasFailed()) {
    Report("failed: %s", driver.GetLastError().c_str());
    return 6;
  }
  project.SetVoxelSize(glm::vec3(0.5f));
  project.Close();
  Report("closed %lld", static_cast<long long>(Now() - start));
  return 0;
}

const bool s_registered =
    vxtest::RegisterChild("append", &AppendChild) && vxtest::RegisterChild("convert", &ConvertChild);

// The duration a child reported in its "closed" line (20 ms at least).
std::chrono::microseconds ReportedSpan(const vxtest::ChildRun& run) {
  return std::chrono::milliseconds(std::max<int64_t>(run.LastNumber("closed ", 0), 20));
}

class CrashSafetyTest : public vxtest::TempHomeTest {
 protected:
  fs::path Folder() const { return fs::path(Home()) / "projects"; }
};

// The blocks of every frame of a project, read back.
std::vector<std::vector<Raster>> ReadFrames(Project& project) {
  std::vector<std::vector<Raster>> frames(size_t(std::max(project.GetFrameCount(), 0)));
  for (size_t f = 0; f < frames.size(); ++f)
    for (int id = 0; id < kBlocksPerFrame; ++id)
      frames[f].push_back(project.GetBlockSynchronous(int(f), id, MemoryReservation(), false));
  return frames;
}

struct Operation {
  std::string kind;  // "add", "fragment", "dummy" or empty
  int frame = -1;
  int pattern = -1;
};

// The frames the child confirmed, applied to state; the one it had begun
// and not confirmed comes back.
Operation ApplyConfirmed(const vxtest::ChildRun& run, std::vector<int>& state) {
  Operation pending;
  for (const std::string& line : run.Lines()) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "begin") {
      pending = Operation();
      words >> pending.kind >> pending.frame >> pending.pattern;
      if (pending.kind == "dummy") pending.pattern = state.at(size_t(pending.frame - 1));
    } else if (word == "done") {
      if (pending.kind == "fragment") {
        state.at(size_t(pending.frame)) = pending.pattern;
      } else {
        state.push_back(pending.pattern);
      }
      pending = Operation();
    }
  }
  return pending;
}

// lane(0) .. lane(count - 1) on threads of their own, side by side.
template <typename Lane>
void RunLanes(int count, const Lane& lane) {
  std::vector<std::thread> threads;
  for (int l = 0; l < count; ++l) threads.emplace_back(lane, l);
  for (std::thread& t : threads) t.join();
}

// The project opens and every frame holds one of the patterns it may hold,
// whole: the committed one, or for the operation the kill interrupted, the
// one that operation was writing. state becomes the patterns found.
void ExpectWholeFrames(const std::string& file, std::vector<int>& state, const Operation& pending,
                       const vxtest::ChildRun& run, const std::vector<std::vector<Raster>>& reference) {
  Project project = ProjectIO::OpenProject(file);
  ASSERT_EQ(project.GetStatus(), ProjectIO::PS_VALID) << run.output;
  const int frames = project.GetFrameCount();
  const int committed = int(state.size());
  const bool grows = pending.kind == "add" || pending.kind == "dummy";
  ASSERT_TRUE(frames == committed || (grows && frames == committed + 1))
      << frames << " frames, " << committed << " committed\n" << run.output;
  const std::vector<std::vector<Raster>> read = ReadFrames(project);
  std::vector<int> found(size_t(frames), -1);
  for (int f = 0; f < frames; ++f) {
    std::vector<int> allowed;
    if (f < committed) allowed.push_back(state[size_t(f)]);
    if (!pending.kind.empty() && pending.frame == f) allowed.push_back(pending.pattern);
    for (int pattern : allowed) {
      bool whole = true;
      for (int id = 0; id < kBlocksPerFrame && whole; ++id)
        whole = vxtest::SameVoxels(read[size_t(f)][size_t(id)], reference[size_t(pattern)][size_t(id)]);
      if (whole) found[size_t(f)] = pattern;
    }
    ASSERT_GE(found[size_t(f)], 0) << "frame " << f << " is no whole committed state\n" << run.output;
  }
  state = found;
}

// The block file as a kill left it, kept with the hashes its frames must
// hold, for the independent reader to check once all runs are done.
void KeepForOracle(const fs::path& file, const fs::path& kept, int run, const std::vector<int>& state,
                   const std::vector<std::vector<Raster>>& reference, int blocksPerFrame) {
  fs::create_directories(kept);
  const fs::path copy = kept / (std::to_string(run) + ".vxg");
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
  std::ofstream out(kept / (std::to_string(run) + ".json"));
  out << "{";
  for (size_t f = 0; f < state.size(); ++f)
    for (int id = 0; id < blocksPerFrame; ++id) {
      Raster block = reference[size_t(state[f])][size_t(id)];
      out << (f || id ? ", " : "") << "\"" << f * 16 + size_t(id) << "\": \""
          << sha256(block.GetScanLinePtr(0, 0), unsigned(block.GetDataSize())) << "\"";
    }
  out << "}";
}

// Python's reading of every kept file (tests/oracles/blockfile.py) agrees:
// every indexed block of every frame decodes to the expected bytes.
void ExpectOracleAgrees(const fs::path& kept, size_t files) {
  static const char* code = R"(
import json, os, struct, sys
sys.path.insert(0, sys.argv[1])
import blockfile
checked = 0
for name in sorted(os.listdir(sys.argv[2])):
    if not name.endswith('.vxg'):
        continue
    path = os.path.join(sys.argv[2], name)
    info = blockfile.read(path)
    want = json.load(open(path[:-4] + '.json'))
    blob = open(path, 'rb').read()
    at = info['trailer']['indexOffset']
    slots, per_frame, n = struct.unpack_from('<iii', blob, at)
    offsets = struct.unpack_from('<%dQ' % n, blob, at + 12)
    sha = {r['offset']: r['sha256'] for r in info['records']}
    frames = info['mainHeader']['frameCount']
    assert frames * per_frame == len(want), (name, frames, per_frame, len(want))
    for frame in range(frames):
        for block in range(per_frame):
            slot = frame * 16 + block
            assert offsets[frame * per_frame + block] != 0, (name, 'missing', frame, block)
            assert sha[offsets[frame * per_frame + block]] == want[str(slot)], (name, 'differs', frame, block)
    checked += 1
print('files', checked)
)";
  const vxtest::ProcessResult run = vxtest::RunPython(code, {VOXENTA_ORACLES_DIR, kept.string()});
  ASSERT_ORACLE_OK(run);
  EXPECT_NE(run.output.find("files " + std::to_string(files) + "\n"), std::string::npos) << run.output;
}

TEST_F(CrashSafetyTest, AppendsKilledAtRandomMomentsKeepEveryCommittedFrame) {
  std::string file = vxtest::ProjectFile(Folder(), "live");
  vxtest::MakeZeroProject(Folder(), "live", kBlock, 1).Close();

  // The pyramid of each pattern, as a time point builds it; a fragment over
  // the whole volume must build the very same one.
  std::vector<std::vector<Raster>> reference;
  {
    Project ref = vxtest::MakeZeroProject(Folder(), "reference", kBlock, 1);
    for (int pattern = 1; pattern < kPatterns; ++pattern) {
      ConversionDriver driver;
      driver.SetInput(DataProvider(std::make_shared<PatternReader>(pattern, kVolume)));
      driver.SetOutput(ref);
      driver.AddTimepoint();
      ASSERT_FALSE(driver.HasFailed()) << driver.GetLastError();
    }
    reference = ReadFrames(ref);
    ASSERT_EQ(reference.size(), size_t(kPatterns));
    ConversionDriver driver;
    driver.SetOutput(ref);
    driver.AddImageFragment(PatternReader(2, kVolume).ReadBlock(glm::ivec3(0), kVolume, 0), glm::mat4(1.0f), 1);
    ASSERT_FALSE(driver.HasFailed()) << driver.GetLastError();
    for (int id = 0; id < kBlocksPerFrame; ++id)
      ASSERT_TRUE(vxtest::SameVoxels(ref.GetBlockSynchronous(1, id, MemoryReservation(), false), reference[2][id]))
          << id;
  }

  // One whole run: its length is the span the kills are spread over.
  std::vector<int> firstState = {0};
  const vxtest::ChildRun first = vxtest::RunChild("append", {file, "0", "3"});
  ASSERT_EQ(first.exitCode, 0) << first.output;
  const Operation none = ApplyConfirmed(first, firstState);
  ExpectWholeFrames(file, firstState, none, first, reference);
  ASSERT_FALSE(HasFatalFailure());
  const std::chrono::microseconds span = ReportedSpan(first);

  // Runs go in lanes side by side, each on projects of its own: a run mostly
  // waits for its syncs. Every check reads every frame, so a lane starts a
  // fresh project now and then to keep the frames few.
  constexpr int kKills = 50;
  constexpr int kLanes = 3;
  std::atomic<int> next{0}, killed{0};
  std::atomic<size_t> mostFrames{firstState.size()};  // of any project: the appends did land
  const fs::path kept = fs::path(Home()) / "kept";
  fs::create_directories(kept);
  const auto times = vxtest::SpreadKillTimes(kKills, span, 20);
  auto lane = [&](int l) {
    std::string laneFile = file;
    std::vector<int> state = firstState;
    for (int runs = 0;; ++runs) {
      const int k = next++;
      if (!vxtest::WantsAnotherRun(k, kKills, killed) || HasFatalFailure()) return;
      if ((l > 0 && runs == 0) || runs % 12 == 11) {
        const std::string name = "live" + std::to_string(l) + "-" + std::to_string(runs);
        laneFile = vxtest::ProjectFile(Folder(), name);
        vxtest::MakeZeroProject(Folder(), name, kBlock, 1).Close();
        state = {0};
      }
      const vxtest::ChildRun run =
          vxtest::RunAndKill("append", {laneFile, std::to_string(k + 1), "3"}, vxtest::KillTimeOfRun(times, k));
      ASSERT_TRUE(run.killed || run.exitCode == 0) << run.output;
      killed += run.killed;
      const Operation pending = ApplyConfirmed(run, state);
      ExpectWholeFrames(laneFile, state, pending, run, reference);
      if (HasFatalFailure()) return;
      if (run.killed) KeepForOracle(laneFile, kept, k, state, reference, kBlocksPerFrame);
      size_t most = mostFrames;
      while (most < state.size() && !mostFrames.compare_exchange_weak(most, state.size())) {
      }
    }
  };
  RunLanes(kLanes, lane);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_GE(killed, kKills);
  EXPECT_GE(mostFrames, 3u);
  ExpectOracleAgrees(kept, size_t(killed));
}

// A converted project holds every frame of the reference, voxel for voxel.
void ExpectSameAsReference(Project& project, const std::vector<std::vector<Raster>>& reference,
                           const vxtest::ChildRun& run) {
  ASSERT_EQ(project.GetFrameCount(), int(reference.size())) << run.output;
  for (int f = 0; f < int(reference.size()); ++f)
    ASSERT_TRUE(vxtest::SameVoxels(project.GetBlockSynchronous(f, 0, MemoryReservation(), false),
                                   reference[size_t(f)][0]))
        << "frame " << f << "\n" << run.output;
}

TEST_F(CrashSafetyTest, ConversionKilledAtRandomMomentsNeverOpensWithWrongData) {
  constexpr int kFrames = 6;
  std::vector<std::vector<Raster>> reference;
  {
    ConversionDriver driver;
    driver.SetInput(DataProvider(std::make_shared<PatternReader>(1, glm::ivec3(32), kFrames)));
    Project ref = ProjectIO::CreateProject(Folder(), "reference");
    driver.SetOutput(ref);
    driver.Start();
    ASSERT_FALSE(driver.HasFailed()) << driver.GetLastError();
  }
  {
    Project ref = ProjectIO::OpenProject(vxtest::ProjectFile(Folder(), "reference"));
    for (int f = 0; f < kFrames; ++f)
      reference.push_back({ref.GetBlockSynchronous(f, 0, MemoryReservation(), false)});
  }
  const std::vector<std::string> args = {Folder().string(), "scan", std::to_string(kFrames)};
  const vxtest::ChildRun first = vxtest::RunChild("convert", args);
  ASSERT_EQ(first.exitCode, 0) << first.output;
  const std::chrono::microseconds span = ReportedSpan(first);

  constexpr int kKills = 50;
  constexpr int kLanes = 3;
  std::atomic<int> next{0}, killed{0}, opened{0};
  const fs::path kept = fs::path(Home()) / "kept";
  fs::create_directories(kept);
  std::vector<int> frames(static_cast<size_t>(kFrames));
  for (int f = 0; f < kFrames; ++f) frames[size_t(f)] = f;
  // A loaded machine runs slower than the first run: some kills land past its end.
  const auto times = vxtest::SpreadKillTimes(kKills, span * 5 / 4, 7);
  // Runs go in lanes side by side, each converting into a folder of its own.
  auto lane = [&](int l) {
    const fs::path folder = l == 0 ? Folder() : Folder() / ("lane" + std::to_string(l));
    fs::create_directories(folder);
    const std::vector<std::string> laneArgs = {folder.string(), "scan", std::to_string(kFrames)};
    for (;;) {
      const int k = next++;
      if (!vxtest::WantsAnotherRun(k, kKills, killed) || HasFatalFailure()) return;
      const vxtest::ChildRun run = vxtest::RunAndKill("convert", laneArgs, vxtest::KillTimeOfRun(times, k));
      // Every run replaces what the one before left: a crashed project's own files.
      ASSERT_TRUE(run.killed || run.exitCode == 0) << run.output;
      killed += run.killed;
      Project project = ProjectIO::OpenProject(vxtest::ProjectFile(folder, "scan"));
      if (project.GetStatus() != ProjectIO::PS_VALID) continue;  // not a project: fine
      ExpectSameAsReference(project, reference, run);
      project.Close();
      if (!run.killed) continue;
      KeepForOracle(vxtest::ProjectFile(folder, "scan"), kept, k, frames, reference, 1);
      ++opened;
    }
  };
  RunLanes(kLanes, lane);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_GE(killed, kKills);
  if (opened > 0) ExpectOracleAgrees(kept, size_t(opened));
  // After all the crashes a run left alone still converts the whole scan.
  const vxtest::ChildRun last = vxtest::RunChild("convert", args);
  ASSERT_EQ(last.exitCode, 0) << last.output;
  Project project = ProjectIO::OpenProject(vxtest::ProjectFile(Folder(), "scan"));
  ASSERT_EQ(project.GetStatus(), ProjectIO::PS_VALID) << last.output;
  ExpectSameAsReference(project, reference, last);
}

// Writes an 8-plane 16-bit TIFF (tifffile), the same cut in half, a folder
// of one-plane files whose fourth is cut short, and a 32 x 32 x 16 float32
// blob from 0 to 1000.
const char* kTiffFixtures = R"(
import os, sys
import numpy as np, tifffile
out = sys.argv[1]
a = (np.arange(8 * 64 * 64) % 4093).astype(np.uint16).reshape(8, 64, 64)
tifffile.imwrite(os.path.join(out, 'scan.tif'), a, photometric='minisblack')
data = open(os.path.join(out, 'scan.tif'), 'rb').read()
open(os.path.join(out, 'cut.tif'), 'wb').write(data[:len(data) // 2])
os.makedirs(os.path.join(out, 'stack'))
for z in range(6):
    tifffile.imwrite(os.path.join(out, 'stack', 's%d.tif' % z), a[z], photometric='minisblack')
plane = os.path.join(out, 'stack', 's3.tif')
open(plane, 'r+b').truncate(os.path.getsize(plane) - 4000)
z, y, x = np.mgrid[0:16, 0:32, 0:32]
blob = np.exp(-((x - 16) ** 2 + (y - 16) ** 2 + (z - 8) ** 2) / 20.0)
tifffile.imwrite(os.path.join(out, 'blob.tif'), (1000 * blob).astype(np.float32))
)";

class HostTest : public vxtest::TempHomeTest {
 protected:
  void SetUp() override {
    vxtest::TempHomeTest::SetUp();
    data = fs::path(Home()) / "data";
    fs::create_directories(data);
    ASSERT_ORACLE_OK(vxtest::RunPython(kTiffFixtures, {data.string()}));
  }
  vxtest::ProcessResult Convert(const fs::path& source) {
    return vxtest::RunProcess({VOXENTA_CONVERT_EXE, "convert", source.string(), (data / "out").string()});
  }
  void ConvertBlob() { ASSERT_EQ(Convert(data / "blob.tif").exitCode, 0); }
  fs::path data;
};

// A project is never created over a folder that holds other files: the
// refusal names the folder and every file stays.
TEST_F(HostTest, ConvertLeavesAFolderOfUnrelatedFilesAlone) {
  fs::create_directories(data / "scan");
  std::ofstream(data / "scan" / "notes.txt") << "my notes";
  const auto run = vxtest::RunProcess({VOXENTA_CONVERT_EXE, "convert", (data / "scan.tif").string(), data.string()});
  EXPECT_NE(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find((data / "scan").string()), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("nothing was deleted"), std::string::npos) << run.output;
  std::ifstream in(data / "scan" / "notes.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "my notes");
  EXPECT_EQ(std::distance(fs::directory_iterator(data / "scan"), fs::directory_iterator()), 1);
}

// A source cut short never converts as if whole: the failure names the file
// and the first plane that cannot be read, the progress does not end at 100 %,
// and no project is left.
TEST_F(HostTest, ConvertFailsOnASourceCutShort) {
  struct Case {
    fs::path source;
    std::string file, plane;
  };
  const std::vector<Case> cases = {{data / "cut.tif", (data / "cut.tif").string(), "plane 1 "},
                                   {data / "stack", (data / "stack" / "s3.tif").string(), "plane 3:"}};
  for (const Case& c : cases) {
    const auto run = Convert(c.source);
    EXPECT_NE(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find(c.file), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.plane), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("100%"), std::string::npos) << run.output;  // the progress says it stopped
    EXPECT_FALSE(ProjectIO::IsAProjectFile(data / "out" / c.source.stem())) << c.source;
  }
  EXPECT_EQ(Convert(data / "scan.tif").exitCode, 0);  // the whole file converts
}

// A source that is not there is named as missing, and nothing is made.
TEST_F(HostTest, ConvertNamesAMissingSource) {
  const auto run = Convert(data / "absent.tif");
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find((data / "absent.tif").string() + " does not exist"), std::string::npos) << run.output;
  EXPECT_FALSE(fs::exists(data / "out")) << run.output;
}

// An output folder that cannot be made is named with the system's reason.
TEST_F(HostTest, ConvertNamesAnOutputFolderItCannotMake) {
  const fs::path below = data / "scan.tif" / "out";  // under a file
  const auto run =
      vxtest::RunProcess({VOXENTA_CONVERT_EXE, "convert", (data / "scan.tif").string(), below.string()});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find("cannot create the folder " + below.string() + ": Not a directory"),
            std::string::npos)
      << run.output;
}

// A folder of planes numbered without leading zeros stacks them in the
// numbers' order (p2 before p10), not in the order of the names as text.
TEST_F(HostTest, ConvertStacksAFolderInTheOrderOfItsNumbers) {
  const fs::path folder = data / "numbered";
  fs::create_directories(folder);
  ASSERT_ORACLE_OK(vxtest::RunPython(R"(
import os, sys
import numpy as np, tifffile
for k in range(1, 13):
    tifffile.imwrite(os.path.join(sys.argv[1], 'p%d.tif' % k), np.full((8, 12), 10 * k, np.uint16))
)",
                                     {folder.string()}));
  ASSERT_EQ(Convert(folder).exitCode, 0);
  ProjectIO::Project project = ProjectIO::OpenProject(data / "out" / "numbered");
  ASSERT_EQ(project.GetStatus(), ProjectIO::PS_VALID);
  Raster block;
  ASSERT_TRUE(vxtest::PollUntil([&] { return (block = project.GetBlock(0, 0, true)).Valid(); }));
  ASSERT_GE(block.GetSize().z, 12);
  for (int z = 0; z < 12; ++z) {
    uint16_t value = 0;
    std::memcpy(&value, block.GetScanLinePtr(0, z), sizeof(value));
    EXPECT_EQ(value, 10 * (z + 1)) << "plane " << z;
  }
}

// A flight through a project starts a session whose labels find their fonts
// (the build packs them into the data archive) and whose menus find their
// layouts: none is refused, no file is missing.
TEST_F(HostTest, FlightSessionLabelsFindTheirFonts) {
  ASSERT_EQ(Convert(data / "scan.tif").exitCode, 0);
  const auto run = vxtest::RunProcess({VOXENTA_CONVERT_EXE, "fly", (data / "out" / "scan").string(), "--frames", "3",
                                       "--size", "64", "48"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("flight        3 frames"), std::string::npos) << run.output;
  // The wait after the stop splits into the blocks' arrival and one draw.
  double settle = -1, inPlace = -1;
  const size_t stop = run.output.find("after stop");
  ASSERT_NE(stop, std::string::npos) << run.output;
  ASSERT_EQ(std::sscanf(run.output.c_str() + stop,
                        "after stop complete after %lf s, %*d frame(s); every block in place after %lf s",
                        &settle, &inPlace),
            2)
      << run.output;
  EXPECT_GE(inPlace, 0.0);
  EXPECT_LE(inPlace, settle);
  EXPECT_EQ(run.output.find("not made"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Missing file"), std::string::npos) << run.output;
}

// The render's thresholds span from 0 to 65535 for 16-bit data and from 0 to
// 1 for floating-point data as stored. A mesh threshold beyond is refused by
// name (before the application starts), not cut to the span's end (which
// would mesh other voxels) nor reported as reached by no voxel; one within
// the span meshes.
TEST_F(HostTest, ValuesBeyondTheRendersSpanAreNamed) {
  ASSERT_NO_FATAL_FAILURE(ConvertBlob());
  ASSERT_EQ(Convert(data / "scan.tif").exitCode, 0);
  struct Case {
    std::string project;
    std::vector<std::string> threshold;
    int exitCode;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"blob", {"--threshold", "500"}, 2, "lies outside the values a mesh of float32 data starts from, 0 to 1"},
      {"blob", {}, 1, "(it is the middle of the volume's range): give --threshold"},
      {"scan", {"--threshold", "70000"}, 2, "0 to 65535"},
      {"scan", {"--threshold", "-1"}, 2, "the threshold -1 lies outside"},
      {"blob", {"--threshold", "0.5"}, 0, "triangles: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {VOXENTA_CONVERT_EXE, "mesh", (data / "out" / c.project).string()};
    args.insert(args.end(), c.threshold.begin(), c.threshold.end());
    const auto run = vxtest::RunProcess(args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.project << " " << run.output;
    EXPECT_NE(run.output.find(c.text), std::string::npos) << c.project << " " << run.output;
  }
}

// A drawing of floating-point values beyond the render's span says that
// they stay hidden.
TEST_F(HostTest, DrawingFloatValuesBeyondTheSpanSaysTheyStayHidden) {
  ASSERT_NO_FATAL_FAILURE(ConvertBlob());
  const auto drawn = vxtest::RunProcess({VOXENTA_CONVERT_EXE, "draw", (data / "out" / "blob").string(),
                                         (data / "blob.png").string(), "--size", "32"});
  EXPECT_EQ(drawn.exitCode, 0) << drawn.output;
  EXPECT_NE(drawn.output.find("to 1000; only those from 0 to 1 can be shown"), std::string::npos)
      << drawn.output;
}

// A metadata record too short for its type never ends the host: the
// summary, the drawing and the mesh go on with the record's default and name
// every damaged record.
TEST_F(HostTest, DamagedMetadataRecordsAreNamedAndTheProjectOpens) {
  ASSERT_EQ(Convert(data / "scan.tif").exitCode, 0);
  const fs::path project = data / "out" / "scan";
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"voxelSize", std::string("\0\0\x80?", 4)},          {"voxelUnit", std::string("\x01", 1)},
      {"currentExp", std::string("\xff\xff\xff\x7f", 4)},  {"citation", std::string()},
      {"liveDirectory", std::string("\x09\0\0\0/tmp", 8)}, {"creationTimestamp", std::string("\x02\0", 2)},
      {"default::meshTransform", std::string(60, '\0')},   {"default::mvdName", std::string("\x01\0\0", 3)},
  };
  {
    Project store = ProjectIO::OpenProject(project);
    ASSERT_EQ(store.GetStatus(), ProjectIO::PS_VALID);
    ProjectIO::DBAccessor db = store.GetDBAccessor();
    for (const auto& [key, bytes] : damaged) ASSERT_TRUE(db.Put(key.c_str(), bytes)) << key;
  }
  struct Run {
    std::vector<std::string> args;
    std::vector<std::string> named;  // the records this command reads
  };
  // (An opening stores the experiment it chose: "currentExp" is whole again
  // after the first.)
  const std::vector<Run> runs = {
      {{VOXENTA_CONVERT_EXE, "info", project.string()}, {"voxelSize", "voxelUnit", "currentExp"}},
      {{VOXENTA_CONVERT_EXE, "draw", project.string(), (data / "scan.png").string(), "--size", "32"},
       {"voxelSize", "citation", "liveDirectory", "creationTimestamp", "default::meshTransform",
        "default::mvdName"}},
      {{VOXENTA_CONVERT_EXE, "mesh", project.string(), "--threshold", "100"}, {"voxelSize"}},
  };
  for (const Run& run : runs) {
    const auto result = vxtest::RunProcess(run.args);
    EXPECT_EQ(result.exitCode, 0) << run.args[1] << "\n" << result.output;
    for (const std::string& key : run.named)
      EXPECT_NE(result.output.find("The project record " + key + " is damaged"), std::string::npos)
          << run.args[1] << " " << key << "\n"
          << result.output;
  }
  EXPECT_TRUE(fs::exists(data / "scan.png"));
}

// A drawing or a mesh of a project with a damaged block counts the block it
// leaves out, at once: the damaged block is not waited for as if it were
// still loading.
TEST_F(HostTest, DrawingAndMeshingCountDamagedBlocks) {
  ASSERT_EQ(Convert(data / "scan.tif").exitCode, 0);
  const std::string project = (data / "out" / "scan").string(), picture = (data / "scan.png").string();
  auto drawArgs = [&](const char* driver) {
    std::vector<std::string> args = {VOXENTA_CONVERT_EXE, "draw", project, picture, "--size", "32"};
    if (*driver) args.push_back(driver);
    return args;
  };
  using Clock = std::chrono::steady_clock;
  // What a drawing of the sound project takes here (slow under sanitizers):
  // the damaged one may take a little longer, never the 30 s block wait.
  Clock::duration sound{};
  for (const char* driver : {"", "--driver"}) {
    const auto start = Clock::now();
    ASSERT_EQ(vxtest::RunProcess(drawArgs(driver)).exitCode, 0) << driver;
    sound = std::max(sound, Clock::now() - start);
  }
  const auto bound = sound + std::chrono::seconds(20);
  {
    // The first record's LZ4 stream (after its 20-byte record head and the
    // two sizes) then starts with a match at distance 0, which no stream has.
    std::fstream file(data / "out" / "scan" / "scan.vxg", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(36 + 20 + 8);
    const std::string garbage(16, '\0');
    file.write(garbage.data(), std::streamsize(garbage.size()));
    ASSERT_TRUE(file.good());
  }
  for (const char* driver : {"", "--driver"}) {
    const auto start = Clock::now();
    const auto run = vxtest::RunProcess(drawArgs(driver));
    EXPECT_LT(Clock::now() - start, bound) << driver;
    EXPECT_EQ(run.exitCode, 0) << driver << run.output;
    EXPECT_NE(run.output.find("note: 1 block(s) of the project file cannot be read"), std::string::npos)
        << driver << run.output;
  }
  const auto start = Clock::now();
  const auto meshed = vxtest::RunProcess({VOXENTA_CONVERT_EXE, "mesh", project, "--threshold", "100"});
  EXPECT_LT(Clock::now() - start, bound);
  EXPECT_EQ(meshed.exitCode, 1) << meshed.output;
  EXPECT_NE(meshed.output.find("cannot be read (damaged or never stored); the mesh leaves them out"),
            std::string::npos)
      << meshed.output;
  EXPECT_NE(meshed.output.find("no voxel of the blocks that can be read reaches 100"), std::string::npos)
      << meshed.output;
}

}  // namespace
