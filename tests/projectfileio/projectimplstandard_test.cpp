// The standard back end: writing blocks from many threads, opening block
// files in every state, the block cache, appending to a finished project and
// the failures it must survive. Files are checked with the Python reader.
#include "projectfileio/projectimplstandard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

#include "projectfileio/projectio.h"
#include "projectfileio/spillstore.h"
#include "projectfileio/storetestsupport.h"
#include "qxframework/qxfilesystem/diskfile.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using namespace ProjectIO;
namespace fs = std::filesystem;

const glm::ivec3 kBlock(32, 32, 16);

class StoreTest : public vxtest::TempHomeTest {
 protected:
  void SetUp() override {
    vxtest::TempHomeTest::SetUp();
    folder = fs::path(Home()) / "projects";
    expected = fs::path(Home()) / "expected";
    fs::create_directories(folder);
  }

  static uint32_t Seed(int frame, int id) { return uint32_t(frame * 1000 + id); }

  // Adds every block of the given frames (and remembers its voxels).
  void AddFrames(Project& p, int firstFrame, int lastFrame, int nodes) {
    for (int f = firstFrame; f <= lastFrame; ++f)
      for (int id = 0; id < nodes; ++id) {
        Raster block = vxtest::MakeStoreBlock(Seed(f, id), kBlock);
        vxtest::WriteExpectedBlock(expected, f, id, block);
        ASSERT_TRUE(p.AddBlock(block, f, id, MemoryReservation(), false));
      }
  }

  // A finished project "Brain" of `frames` frames and the given height.
  fs::path MakeProject(int frames, int height) {
    Project p = CreateProject(folder, "Brain");
    p.Init(UINT16, SingleChannel, kBlock, frames, height);
    EXPECT_EQ(p.GetStatus(), PS_CONVERTING);
    AddFrames(p, 0, frames - 1, GetNodesPerFrame(8, height));
    p.FinilizeConversion();
    EXPECT_EQ(p.GetStatus(), PS_CONVERSION_DONE);
    return folder / "Brain" / "Brain.vxg";
  }

  static Raster ReadSync(Project& p, int frame, int id, bool keep = true) {
    return p.GetBlockSynchronous(frame, id, MemoryReservation(), keep);
  }

  // Polls until the block is cached (or a few seconds passed).
  static Raster WaitForBlock(Project& p, int frame, int id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Raster r = p.GetBlock(frame, id, true);
    while (!r.Valid() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      r = p.GetBlock(frame, id, false);
    }
    return r;
  }

  fs::path folder, expected;
};

TEST_F(StoreTest, ParallelAddBlockThenPythonReadsEveryVoxel) {
  Project p = CreateProject(folder, "Brain");
  p.Init(UINT16, SingleChannel, kBlock, 2, 2);
  ASSERT_EQ(p.GetStatus(), PS_CONVERTING);
  const int nodes = GetNodesPerFrame(8, 2), total = 2 * nodes;
  for (int i = 0; i < total; ++i)
    vxtest::WriteExpectedBlock(expected, i / nodes, i % nodes, vxtest::MakeStoreBlock(Seed(i / nodes, i % nodes), kBlock));
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      Project mine = p;  // each thread its own handle, as the converter's tasks
      for (int i = t; i < total; i += 8) {
        const int frame = i / nodes, id = i % nodes;
        Raster block = vxtest::MakeStoreBlock(Seed(frame, id), kBlock);
        MemoryReservation r = mine.GetReserver().MakeReservation(block.GetDataSize() * 2);
        if (!mine.AddBlock(block, frame, id, r, i % 3 == 0)) ++refused;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused, 0);
  p.FinilizeConversion();
  EXPECT_EQ(p.GetStatus(), PS_CONVERSION_DONE);
  const fs::path file = p.GetPathToVxgFile();
  p.Close();
  EXPECT_TRUE(fs::exists(folder / "Brain" / "log.txt"));
  ASSERT_ORACLE_OK(vxtest::PythonReadsExpectedBlocks(file, expected, total));
}

TEST_F(StoreTest, OpenStatusOfCompleteTruncatedNewerAndDamagedFiles) {
  const fs::path good = MakeProject(1, 1);
  const std::string bytes = [&] {
    std::ifstream in(good, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  uint64_t indexOffset = 0, rootOffset = 0;
  std::memcpy(&indexOffset, bytes.data() + bytes.size() - 12, 8);
  std::memcpy(&rootOffset, bytes.data() + indexOffset + 12, 8);
  struct Case {
    std::string name;
    std::string content;
    ProjectStatus status;
  };
  std::string newer = bytes;
  newer[4] = 3;
  std::string damaged = bytes;
  damaged[rootOffset] = 'X';
  const std::vector<Case> cases = {
      {"Complete", bytes, PS_VALID},
      {"Truncated", bytes.substr(0, indexOffset + 100), PS_CONVERSION_WAS_INTERRUPTED},
      {"Newer", newer, PS_INVALID},
      {"DamagedRoot", damaged, PS_INVALID},
  };
  for (const Case& c : cases) {
    fs::create_directories(folder / c.name);
    std::ofstream(folder / c.name / (c.name + ".vxg"), std::ios::binary) << c.content;
    Project p = OpenProject(folder / c.name);
    EXPECT_EQ(p.GetStatus(), c.status) << c.name;
    if (c.status == PS_VALID) {
      EXPECT_EQ(p.GetFrameCount(), 1);
      EXPECT_TRUE(vxtest::SameVoxels(ReadSync(p, 0, 5), vxtest::MakeStoreBlock(Seed(0, 5), kBlock)));
    } else {
      EXPECT_FALSE(p.GetBlock(0, 0, true).Valid()) << c.name;
    }
  }
  // Nothing was written into the files that could not be opened.
  std::ifstream in(folder / "Truncated" / "Truncated.vxg", std::ios::binary | std::ios::ate);
  EXPECT_EQ(uint64_t(in.tellg()), indexOffset + 100);
}

TEST_F(StoreTest, ConcurrentGetBlockLoadsEachBlockOnce) {
  const fs::path file = MakeProject(1, 1);
  Project p = OpenProject(file);
  ASSERT_EQ(p.GetStatus(), PS_VALID);
  std::atomic<int> loads[9] = {};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      Project mine = p;
      for (int id = 0; id < 9; ++id) {
        Raster r;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!r.Valid() && std::chrono::steady_clock::now() < deadline)
          r = mine.GetBlock(0, id, true, [&loads, id] { ++loads[id]; return true; });
        if (!vxtest::SameVoxels(r, vxtest::MakeStoreBlock(Seed(0, id), kBlock))) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  for (int id = 0; id < 9; ++id) EXPECT_EQ(loads[id], 1) << id;
}

TEST_F(StoreTest, UnwantedLoadUnpendsTheBlock) {
  Project p = OpenProject(MakeProject(1, 1));
  std::atomic<int> asked{0};
  EXPECT_FALSE(p.GetBlock(0, 3, true, [&] { ++asked; return false; }).Valid());
  p.Wait();
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(p.GetBlock(0, 3, false).Valid());
  // Not pending any more: the next request queues a new read.
  p.GetBlock(0, 3, true, [&] { ++asked; return true; });
  p.Wait();
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(vxtest::SameVoxels(p.GetBlock(0, 3, false), vxtest::MakeStoreBlock(Seed(0, 3), kBlock)));
}

TEST_F(StoreTest, RamLimitOfTwoBlocksEvictsTheOldestStamp) {
  Project p = OpenProject(MakeProject(1, 1));
  // Odd ids are noise: a read reserves the block plus twice its raw payload.
  const uint64_t d = vxtest::MakeStoreBlock(1, kBlock).GetDataSize();
  p.GetReserver().SetRAMLimit(4 * d + d / 2);
  auto cached = [&](int id) { return p.GetBlock(0, id, false).Valid(); };

  ReadSync(p, 0, 1);
  ReadSync(p, 0, 3);
  ReadSync(p, 0, 5);  // does not fit with two others: the first goes
  EXPECT_FALSE(cached(1));
  EXPECT_TRUE(cached(3));
  EXPECT_TRUE(cached(5));

  ReadSync(p, 0, 3);  // a synchronous hit renews the stamp of 3
  ReadSync(p, 0, 7);
  EXPECT_TRUE(cached(3));
  EXPECT_FALSE(cached(5));
  EXPECT_TRUE(cached(7));

  // A GetBlock hit does not renew: 3 is now the oldest.
  EXPECT_TRUE(p.GetBlock(0, 3, false).Valid());
  ReadSync(p, 0, 1);
  EXPECT_FALSE(cached(3));
  EXPECT_TRUE(cached(7));
  EXPECT_LE(p.GetReserver().GetRAMUsed(), 4 * d + d / 2);
}

TEST_F(StoreTest, SynchronousReadsWithAndWithoutKeepingTheBlock) {
  Project p = OpenProject(MakeProject(1, 1));
  const Raster kept = ReadSync(p, 0, 2, true);
  const Raster passing = ReadSync(p, 0, 4, false);
  EXPECT_TRUE(vxtest::SameVoxels(kept, vxtest::MakeStoreBlock(Seed(0, 2), kBlock)));
  EXPECT_TRUE(vxtest::SameVoxels(passing, vxtest::MakeStoreBlock(Seed(0, 4), kBlock)));
  EXPECT_TRUE(p.GetBlock(0, 2, false).Valid());
  EXPECT_FALSE(p.GetBlock(0, 4, false).Valid());
}

TEST_F(StoreTest, AppendingAFrameToAnOpenedProject) {
  const fs::path file = MakeProject(3, 1);
  {
    Project p = OpenProject(file);
    ASSERT_EQ(p.GetStatus(), PS_VALID);
    ASSERT_EQ(p.GetFrameCount(), 3);
    AddFrames(p, 3, 3, 9);
    p.Wait();
    EXPECT_EQ(p.GetFrameCount(), 4);
    p.Close();
  }
  Project p = OpenProject(file);
  ASSERT_EQ(p.GetStatus(), PS_VALID);
  EXPECT_EQ(p.GetFrameCount(), 4);
  for (int f = 0; f < 4; ++f)
    for (int id = 0; id < 9; ++id)
      EXPECT_TRUE(vxtest::SameVoxels(ReadSync(p, f, id, false), vxtest::MakeStoreBlock(Seed(f, id), kBlock)))
          << f << " " << id;
  p.Close();
  ASSERT_ORACLE_OK(vxtest::PythonReadsExpectedBlocks(file, expected, 36));
}

TEST_F(StoreTest, CloseWritesEveryQueuedBlock) {
  {
    Project p = CreateProject(folder, "Brain");
    p.Init(UINT16, SingleChannel, kBlock, 1, 2);
    AddFrames(p, 0, 0, 73);
    p.Close();  // no Wait, no FinilizeConversion
  }
  Project p = OpenProject(folder / "Brain");
  ASSERT_EQ(p.GetStatus(), PS_VALID);
  p.Close();
  ASSERT_ORACLE_OK(vxtest::PythonReadsExpectedBlocks(folder / "Brain" / "Brain.vxg", expected, 73));
}

TEST_F(StoreTest, RewrittenBlockReplacesItsIndexEntry) {
  const fs::path file = MakeProject(1, 1);
  {
    Project p = OpenProject(file);
    Raster replacement = vxtest::MakeStoreBlock(77, kBlock);
    vxtest::WriteExpectedBlock(expected, 0, 6, replacement);
    ASSERT_TRUE(p.AddBlock(replacement, 0, 6, MemoryReservation(), false));
    p.Wait();
    EXPECT_TRUE(vxtest::SameVoxels(ReadSync(p, 0, 6, false), replacement));
  }
  Project p = OpenProject(file);
  EXPECT_TRUE(vxtest::SameVoxels(ReadSync(p, 0, 6), vxtest::MakeStoreBlock(77, kBlock)));
  p.Close();
  ASSERT_ORACLE_OK(vxtest::PythonReadsExpectedBlocks(file, expected, 9));
}

TEST_F(StoreTest, DamagedRecordUnpendsItsSlot) {
  const fs::path file = MakeProject(1, 1);
  uint64_t offset = 0;
  {
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(-12, std::ios::end);
    uint64_t indexOffset = 0;
    f.read(reinterpret_cast<char*>(&indexOffset), 8);
    f.seekg(std::streamoff(indexOffset + 12 + 8 * 4));
    f.read(reinterpret_cast<char*>(&offset), 8);
    f.seekp(std::streamoff(offset));
    f.write("XXXX", 4);
  }
  Project p = OpenProject(file);
  ASSERT_EQ(p.GetStatus(), PS_VALID);
  std::atomic<int> asked{0};
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_FALSE(p.GetBlock(0, 4, true, [&] { ++asked; return true; }).Valid());
    p.Wait();
  }
  // The failed read did not leave the block pending; the damaged record is
  // remembered, not read again, and the block reported absent.
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(p.DoesBlockExist(0, 4));
  EXPECT_FALSE(ReadSync(p, 0, 4).Valid());
  EXPECT_TRUE(ReadSync(p, 0, 5).Valid());
}

TEST_F(StoreTest, HostileBlockNumbersAreRefused) {
  Project p = CreateProject(folder, "Brain");
  p.Init(UINT16, SingleChannel, kBlock, 1, 1);
  Raster block = vxtest::MakeStoreBlock(0, kBlock);
  for (auto [frame, id] : std::vector<std::pair<int, int>>{{0, 9}, {0, -1}, {1, 0}, {-1, 0}, {0, 1 << 30}})
    EXPECT_FALSE(p.AddBlock(block, frame, id, MemoryReservation(), true)) << frame << " " << id;
  EXPECT_FALSE(p.AddBlock(vxtest::MakeStoreBlock(0, glm::ivec3(8)), 0, 1, MemoryReservation(), false));
  EXPECT_FALSE(p.AddBlock(Raster(), 0, 1, MemoryReservation(), false));
  EXPECT_FALSE(p.GetBlock(0, 100, true).Valid());
  EXPECT_FALSE(ReadSync(p, 7, 0).Valid());
  ASSERT_TRUE(p.AddBlock(block, 0, 0, MemoryReservation(), false));
  p.FinilizeConversion();
  EXPECT_EQ(p.GetStatus(), PS_CONVERSION_DONE);
  p.Close();
  vxtest::WriteExpectedBlock(expected, 0, 0, block);
  ASSERT_ORACLE_OK(vxtest::PythonReadsExpectedBlocks(folder / "Brain" / "Brain.vxg", expected, 1));
}

TEST_F(StoreTest, ProjectInAFolderThatCannotBeWritten) {
  std::ofstream(folder / "plainfile") << "x";
  Project p = CreateProject(folder / "plainfile", "Brain");
  EXPECT_EQ(p.GetStatus(), PS_INVALID);
  p.Init(UINT16, SingleChannel, kBlock, 1, 1);
  EXPECT_EQ(p.GetStatus(), PS_INVALID);
  EXPECT_FALSE(p.AddBlock(vxtest::MakeStoreBlock(0, kBlock), 0, 0, MemoryReservation(), false));
  p.Close();
  // A name that would reach outside the folder deletes nothing.
  fs::create_directories(folder / "keep");
  Project q = CreateProject(folder / "sub", "../keep");
  EXPECT_EQ(q.GetStatus(), PS_INVALID);
  EXPECT_TRUE(fs::exists(folder / "keep"));
}

TEST_F(StoreTest, DiskFullWriteKeepsEarlierBlocks) {
  Project p = CreateProject(folder, "Brain");
  p.Init(UINT16, SingleChannel, kBlock, 1, 1);
  AddFrames(p, 0, 0, 4);
  p.Wait();
  const uint64_t size = fs::file_size(p.GetPathToVxgFile());
  // The file may not grow by a noise block: its write fails like on a full disk.
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limited = saved;
  limited.rlim_cur = size + 4096;
  setrlimit(RLIMIT_FSIZE, &limited);
  ASSERT_TRUE(p.AddBlock(vxtest::MakeStoreBlock(5, kBlock), 0, 5, MemoryReservation(), false));
  p.Wait();
  setrlimit(RLIMIT_FSIZE, &saved);
  auto* impl = static_cast<ProjectImplStandard*>(p.GetImpl());
  EXPECT_TRUE(impl->HasWriteFailed());
  AddFrames(p, 0, 0, 0);
  Raster later = vxtest::MakeStoreBlock(Seed(0, 6), kBlock);
  vxtest::WriteExpectedBlock(expected, 0, 6, later);
  ASSERT_TRUE(p.AddBlock(later, 0, 6, MemoryReservation(), false));
  p.FinilizeConversion();
  // Not every block arrived: the conversion is not reported as done.
  EXPECT_EQ(p.GetStatus(), PS_CONVERSION_WAS_INTERRUPTED);
  p.Close();
  fs::remove(expected / "f0_b5.raw");
  ASSERT_ORACLE_OK(vxtest::PythonReadsExpectedBlocks(folder / "Brain" / "Brain.vxg", expected, 5));
  Project reopened = OpenProject(folder / "Brain");
  EXPECT_EQ(reopened.GetStatus(), PS_VALID);
  EXPECT_FALSE(ReadSync(reopened, 0, 5).Valid());
  EXPECT_TRUE(vxtest::SameVoxels(ReadSync(reopened, 0, 3), vxtest::MakeStoreBlock(Seed(0, 3), kBlock)));
}

// A crash while an opened project receives blocks leaves the file cut
// anywhere after its last commit: it opens with every committed frame, and
// the first close writes a whole index again.
TEST_F(StoreTest, CrashedAppendOpensWithItsCommittedFrames) {
  const fs::path file = MakeProject(1, 1);
  Project p = OpenProject(file);
  ASSERT_EQ(p.GetStatus(), PS_VALID);
  auto* impl = static_cast<ProjectImplStandard*>(p.GetImpl());
  AddFrames(p, 1, 1, 9);
  ASSERT_TRUE(impl->CommitBlocks());
  const uint64_t committed = fs::file_size(file);
  AddFrames(p, 2, 2, 9);  // written, never committed
  p.Wait();
  const std::string bytes = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  ASSERT_GT(bytes.size(), committed + 1000);
  struct Cut {
    uint64_t size;
    int frames;
  };
  // Inside the committed table the commit did not happen: the frame before it stays.
  const std::vector<Cut> cuts = {{committed - 5, 1}, {committed, 2}, {committed + 30, 2},
                                 {(committed + bytes.size()) / 2, 2}, {bytes.size(), 2}};
  for (const Cut& cut : cuts) {
    const std::string name = "Crash" + std::to_string(cut.size);
    fs::create_directories(folder / name);
    const fs::path copy = folder / name / (name + ".vxg");
    std::ofstream(copy, std::ios::binary) << bytes.substr(0, cut.size);
    {
      Project crashed = OpenProject(copy);
      ASSERT_EQ(crashed.GetStatus(), PS_VALID) << cut.size;
      EXPECT_EQ(crashed.GetFrameCount(), cut.frames) << cut.size;
      for (int f = 0; f < cut.frames; ++f)
        for (int id = 0; id < 9; ++id)
          EXPECT_TRUE(vxtest::SameVoxels(ReadSync(crashed, f, id, false), vxtest::MakeStoreBlock(Seed(f, id), kBlock)))
              << cut.size << " " << f << " " << id;
      crashed.Close();
    }
    ASSERT_ORACLE_OK(vxtest::PythonReadsExpectedBlocks(copy, expected, 9 * cut.frames)) << cut.size;
  }
}

// Closing one copy of a handle leaves every other copy working on the real
// back end; the last one to close writes everything.
TEST_F(StoreTest, ClosingOneCopyLeavesTheOtherFullyWorking) {
  const fs::path file = MakeProject(1, 1);
  Project first = OpenProject(file);
  Project second = first;
  first.Close();
  EXPECT_TRUE(vxtest::SameVoxels(WaitForBlock(second, 0, 4), vxtest::MakeStoreBlock(Seed(0, 4), kBlock)));
  AddFrames(second, 1, 1, 9);
  second.Close();
  Project reopened = OpenProject(file);
  ASSERT_EQ(reopened.GetStatus(), PS_VALID);
  EXPECT_EQ(reopened.GetFrameCount(), 2);
  EXPECT_TRUE(vxtest::SameVoxels(ReadSync(reopened, 1, 8), vxtest::MakeStoreBlock(Seed(1, 8), kBlock)));
}

// The kind of a block's record in a block file: its LZ4 size, or -1 for raw
// data; 0 when the file holds no record of it.
int32_t StoredSize(const fs::path& path, int frame, int id) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int32_t found = 0;
  for (size_t at = bytes.find("fvgu"); at != std::string::npos && at + 28 <= bytes.size();
       at = bytes.find("fvgu", at + 1)) {
    int32_t recordFrame = -1, recordId = -1;
    std::memcpy(&recordFrame, &bytes[at + 8], 4);
    std::memcpy(&recordId, &bytes[at + 12], 4);
    if (recordFrame == frame && recordId == id) std::memcpy(&found, &bytes[at + 20], 4);
  }
  return found;
}

// A block streamed while its pieces are compressed (in any order) reaches
// the file before its last piece and reads back as its voxels, also for the
// Python reader; a stream abandoned halfway leaves no record, and the next
// block goes over what it wrote; a block the pieces cannot shrink (whose
// literals wait for their run's end) is stored raw.
TEST_F(StoreTest, StreamedBlocksReachTheFileWhileTheirPiecesComeAndReadBackWhole) {
  const glm::ivec3 size(256, 128, 64);
  const size_t pieceBytes = size_t(256) << 10;
  Project p = CreateProject(folder, "Brain");
  p.Init(UINT16, SingleChannel, size, 1, 1);
  ASSERT_EQ(p.GetStatus(), PS_CONVERTING);
  auto* impl = static_cast<ProjectImplStandard*>(p.GetImpl());
  auto spill = SpillStore::Create(folder, uint64_t(64) << 20);
  const fs::path file = p.GetPathToVxgFile();
  auto stream = [&](int id, uint32_t seed, bool abandon) {
    const bool noise = seed % 2 == 1;
    const Raster block = vxtest::MakeStoreBlock(seed, size);
    if (!abandon) vxtest::WriteExpectedBlock(expected, 0, id, block);
    auto pieced = impl->BeginPiecedBlock(Raster::R16, size, pieceBytes, spill);
    ASSERT_TRUE(pieced);
    p.Wait();
    const uint64_t before = fs::file_size(file);
    ASSERT_TRUE(impl->StreamPiecedBlock(pieced, 0, id));
    const size_t count = block.GetDataSize() / pieceBytes;
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end() - 1, std::mt19937(seed));
    auto piece = [&](size_t i) {
      std::shared_ptr<unsigned char> copy(new unsigned char[pieceBytes], std::default_delete<unsigned char[]>());
      std::memcpy(copy.get(), block.GetScanLinePtr(0, 0) + i * pieceBytes, pieceBytes);
      impl->CompressBlockPiece(pieced, i, copy);
    };
    for (size_t k = 0; k + 1 < count; ++k) piece(order[k]);
    // All but the last piece: they are on their way to the file, more than
    // the record's head.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!noise && fs::file_size(file) < before + 28 + 4096 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!noise) {
      EXPECT_GE(fs::file_size(file), before + 28 + 4096);
    }
    if (abandon) {
      impl->AbandonPiecedBlock(pieced);
      return;
    }
    piece(order.back());
    EXPECT_TRUE(impl->AddPiecedBlock(pieced, 0, id, MemoryReservation(), false));
  };
  stream(1, 2, false);  // smooth: compressed
  stream(3, 4, true);
  stream(2, 3, false);  // noise: raw
  p.Wait();
  for (int id : {4, 0}) {
    Raster after = vxtest::MakeStoreBlock(uint32_t(6 + id), size);
    vxtest::WriteExpectedBlock(expected, 0, id, after);
    ASSERT_TRUE(p.AddBlock(after, 0, id, MemoryReservation(), false));
  }
  p.FinilizeConversion();
  EXPECT_EQ(p.GetStatus(), PS_CONVERSION_DONE);
  p.Close();
  EXPECT_GT(StoredSize(file, 0, 1), 0);
  EXPECT_EQ(StoredSize(file, 0, 2), -1);
  EXPECT_EQ(StoredSize(file, 0, 3), 0);
  ASSERT_ORACLE_OK(vxtest::PythonReadsExpectedBlocks(file, expected, 4));
  Project reopened = OpenProject(folder / "Brain");
  ASSERT_EQ(reopened.GetStatus(), PS_VALID);
  EXPECT_TRUE(vxtest::SameVoxels(ReadSync(reopened, 0, 1), vxtest::MakeStoreBlock(2, size)));
  EXPECT_TRUE(vxtest::SameVoxels(ReadSync(reopened, 0, 2), vxtest::MakeStoreBlock(3, size)));
  EXPECT_FALSE(ReadSync(reopened, 0, 3).Valid());
}

// A block file that notes what it is asked to hand to the disk.
class NotingFile : public QX::StdioFile {
 public:
  using QX::StdioFile::StdioFile;
  void WriteBehind(size_t begin, size_t end) override {
    handed.emplace_back(begin, end);
    QX::StdioFile::WriteBehind(begin, end);
  }
  std::vector<std::pair<size_t, size_t>> handed;
};

// Long records go to the disk behind the writer in stretches of 32 MiB, each
// handed on once: every stretch starts where the one before ended, also
// within a record written from many pieces.
TEST_F(StoreTest, LongRecordsAreHandedToTheDiskOnceInStretches) {
  const glm::ivec3 size(512, 512, 192);
  // Half noise, half zeros in every 256 bytes: about half of 96 MiB stays.
  auto make = [&](uint32_t seed) {
    Raster block = Raster::ConstructEmpty(Raster::R16, size);
    unsigned char* bytes = block.GetScanLinePtr(0, 0);
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < block.GetDataSize(); ++i) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      bytes[i] = i % 256 < 128 ? static_cast<unsigned char>(state) : 0;
    }
    return block;
  };
  Project p = CreateProject(folder, "Brain");
  auto* impl = static_cast<ProjectImplStandard*>(p.GetImpl());
  auto* noting = new NotingFile(p.GetPathToVxgFile().string(), QX::IFile::FILE_READ_UPDATE);
  impl->SetFile(QX::FileHandle(noting));
  p.Init(UINT16, SingleChannel, size, 1, 0);
  ASSERT_EQ(p.GetStatus(), PS_CONVERTING);
  Raster block = make(7);
  vxtest::WriteExpectedBlock(expected, 0, 0, block);
  ASSERT_TRUE(p.AddBlock(block, 0, 0, MemoryReservation(), false));
  p.Wait();
  const std::vector<std::pair<size_t, size_t>> handed = noting->handed;
  const uint64_t written = fs::file_size(p.GetPathToVxgFile());
  ASSERT_GT(written, uint64_t(40) << 20);
  p.FinilizeConversion();
  EXPECT_EQ(p.GetStatus(), PS_CONVERSION_DONE);
  ASSERT_FALSE(handed.empty());
  EXPECT_LE(handed.size(), written / (uint64_t(32) << 20));
  for (size_t i = 0; i < handed.size(); ++i) {
    EXPECT_GE(handed[i].second - handed[i].first, size_t(32) << 20) << i;
    if (i > 0) {
      EXPECT_EQ(handed[i].first, handed[i - 1].second) << i;
    }
  }
  const fs::path file = p.GetPathToVxgFile();
  p.Close();
  ASSERT_ORACLE_OK(vxtest::PythonReadsExpectedBlocks(file, expected, 1));
}

}  // namespace
