#include "foundation/voxels/hdf5probe.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "configsettings/configmanager.h"
#include "foundation/voxels/containerfixtures.h"
#include "foundation/voxels/readerfactories.h"
#include "platform/process.h"
#include "support/logcapture.h"
#include "support/temphome.h"

extern char** environ;

namespace {

// Runs each test with a fake check program whose runs are counted in a file.
class HDF5ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { HDF5Probe::ClearCache(); }
  void TearDown() override {
    HDF5Probe::SetProgram("");
    HDF5Probe::SetTimeoutMs(60000);
    HDF5Probe::ClearCache();
  }

  // A check program that records its run and then does `body`.
  void UseFakeProbe(const std::string& body) {
    const std::string script = m_dir.File("probe.sh");
    vxtest::WriteFile(script, "#!/bin/sh\necho \"$1\" >> " + Runs() + "\n" + body + "\n");
    ::chmod(script.c_str(), 0700);
    HDF5Probe::SetProgram(script);
  }
  std::string Runs() const { return m_dir.File("runs.txt"); }
  size_t RunCount() const {
    const std::string text = vxtest::ReadFile(Runs());
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  static std::string Volume() {
    return vxtest::MakeFixture("imaris_fixture.py", "probe_plain.h5", {"plain", "uint16"});
  }

  vxtest::TempDir m_dir;
};

TEST_F(HDF5ProbeTest, FilesWhoseCheckDiesOrHangsAreRefused) {
  struct Case {
    const char* body;
    const char* message;
    const char* why;
  };
  const char* damaged = "is refused: it is damaged or not readable by the HDF5 library";
  const Case cases[] = {
      {"kill -SEGV $$", "crashed (signal 11)", damaged},
      {"kill -ABRT $$", "crashed (signal 6)", damaged},
      {"exit 1", "ended with status 1", damaged},
      {"exec sleep 5", "did not finish within 0.3 s, the time limit)",
       "is refused: it may be damaged, or too large to check within the time limit"},
  };
  HDF5Probe::SetTimeoutMs(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HDF5Probe::ClearCache();
    UseFakeProbe(c.body);
    vxtest::LogCapture log;
    EXPECT_FALSE(OpenHDF5(Volume()).Valid());
    EXPECT_TRUE(log.Contains(c.why)) << log.Text();
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
  }
}

TEST_F(HDF5ProbeTest, CheckedFilesOpenAndEachVersionIsCheckedOnce) {
  UseFakeProbe("exit 0");
  const std::string copy = m_dir.File("volume.ims");
  std::filesystem::copy_file(Volume(), copy);
  EXPECT_TRUE(OpenHDF5(copy).Valid());
  EXPECT_TRUE(OpenHDF5(copy).Valid());
  EXPECT_EQ(RunCount(), 1u);

  // A changed file is checked again; so is the same path naming another file.
  std::filesystem::resize_file(copy, std::filesystem::file_size(copy) + 512);
  OpenHDF5(copy);
  EXPECT_EQ(RunCount(), 2u);
  std::filesystem::remove(copy);
  std::filesystem::copy_file(Volume(), copy);
  OpenHDF5(copy);
  EXPECT_EQ(RunCount(), 3u);

  // A refusal is kept too: the file is not checked again while unchanged.
  UseFakeProbe("kill -SEGV $$");
  const std::string damaged = m_dir.File("damaged.ims");
  std::filesystem::copy_file(Volume(), damaged);
  EXPECT_FALSE(OpenHDF5(damaged).Valid());
  vxtest::LogCapture log;
  EXPECT_FALSE(OpenHDF5(damaged).Valid());
  EXPECT_EQ(RunCount(), 4u);
  EXPECT_TRUE(log.Contains("is refused")) << log.Text();
}

TEST_F(HDF5ProbeTest, WithoutTheCheckProgramFilesOpenWithAWarning) {
  HDF5Probe::SetProgram(m_dir.File("no-such-program"));
  vxtest::LogCapture log;
  EXPECT_TRUE(OpenHDF5(Volume()).Valid());
  EXPECT_TRUE(log.Contains("HDF5 files open without a check")) << log.Text();
}

// A chunk that claims to be far wider than its dataset makes Debian's
// libhdf5 read outside its own buffers: the check dies, not the caller.
TEST_F(HDF5ProbeTest, AFileThatCrashesTheLibraryIsRefused) {
  const std::string file =
      std::string(VOXENTA_SOURCE_DIR) + "/tests/fuzz/regressions/hdf5/chunk-wider-than-the-dataset-crashes-the-library";
  vxtest::LogCapture log;
  EXPECT_FALSE(OpenHDF5(file).Valid());
  EXPECT_TRUE(log.Contains("crashed (signal 11)")) << log.Text();
}

// Imaris files with one chunk that makes libhdf5 itself die (it inflates the
// chunk into a buffer of the stored size and copies a whole chunk out of it):
// h5py dies reading that chunk in its own process, and wherever the chunk
// lies (the first dataset, the fifth channel of the last frame of a coarser
// level, a grid with a place never written, a few chunks in a large grid) the
// check reads it and the file is refused. The same files undamaged open.
TEST_F(HDF5ProbeTest, AChunkThatCrashesTheLibraryIsFoundWhereverItLies) {
  struct Case {
    const char* level;
    const char* frame;
    const char* channel;
    const char* grid;
  };
  const Case cases[] = {
      {"0", "0", "0", "dense"}, {"1", "1", "4", "partial"}, {"1", "0", "2", "sparse"}};
  for (const Case& c : cases) {
    const std::string where = std::string(c.level) + "-" + c.frame + "-" + c.channel + "-" + c.grid;
    SCOPED_TRACE(where);
    const std::string damaged = m_dir.File(where + "-damaged.ims");
    const std::string sound = m_dir.File(where + "-sound.ims");
    ASSERT_ORACLE_OK(vxtest::RunOracle("imaris_fixture.py",
                                       {"chunks", damaged, c.level, c.frame, c.channel, c.grid, "middle"}));
    ASSERT_ORACLE_OK(vxtest::RunOracle("imaris_fixture.py",
                                       {"chunks", sound, c.level, c.frame, c.channel, c.grid, "none"}));
    const vxtest::ProcessResult h5py = vxtest::RunOracle("imaris_fixture.py", {"readall", damaged});
    EXPECT_GE(h5py.exitCode, 128) << "h5py survived the damaged chunk: " << h5py.output;
    EXPECT_ORACLE_OK(vxtest::RunOracle("imaris_fixture.py", {"readall", sound}));

    std::string reason;
    EXPECT_FALSE(HDF5Probe::IsSafeToOpen(damaged, &reason));
    EXPECT_NE(reason.find("crashed (signal"), std::string::npos) << reason;
    EXPECT_FALSE(OpenHDF5(damaged).Valid());
    EXPECT_TRUE(HDF5Probe::IsSafeToOpen(sound, &reason)) << reason;
    EXPECT_TRUE(OpenHDF5(sound).Valid());
  }
}

// Chunks never written are not visited one by one: a file whose grid has
// about a billion places and no chunk is checked at once.
TEST_F(HDF5ProbeTest, ChunksNeverWrittenAreNotRead) {
  const std::string file = m_dir.File("unwritten.ims");
  ASSERT_ORACLE_OK(
      vxtest::RunOracle("imaris_fixture.py", {"layout", file, "100000", "100000", "100000", "1", "uint8"}));
  HDF5Probe::SetTimeoutMs(15000);
  std::string reason;
  EXPECT_TRUE(HDF5Probe::IsSafeToOpen(file, &reason)) << reason;
}

// 512 MiB of voxels: the real check stops at a short limit and names it; its
// peak memory stays far below the data, as it reads a piece at a time; a
// larger limit checks the file again, and it opens.
TEST_F(HDF5ProbeTest, LargeFilesAreCheckedInBoundedMemoryAndTime) {
  const std::string file = m_dir.File("large.ims");
  ASSERT_ORACLE_OK(vxtest::RunOracle("imaris_fixture.py", {"filled", file, "1024", "512", "512"}));
  HDF5Probe::SetTimeoutMs(100);
  std::string reason;
  EXPECT_FALSE(HDF5Probe::IsSafeToOpen(file, &reason));
  EXPECT_NE(reason.find("did not finish within 0.1 s, the time limit)"), std::string::npos) << reason;

  const std::string helper = Platform::GetOwnModuleFolder() + "/voxenta-hdf5probe";
  char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>(file.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  rusage usage{};
  ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(usage.ru_maxrss, 256 * 1024) << "peak KiB";

  HDF5Probe::SetTimeoutMs(20000);
  EXPECT_TRUE(HDF5Probe::IsSafeToOpen(file, &reason)) << reason;
  EXPECT_TRUE(OpenHDF5(file).Valid());
}

// The example host on a file whose chunk crashes the library: converting and
// drawing it end with the refusal and a failure status, not with a crash.
TEST_F(HDF5ProbeTest, TheHostRefusesAFileThatCrashesTheLibrary) {
  const std::string file = m_dir.File("damaged.ims");
  ASSERT_ORACLE_OK(vxtest::RunOracle("imaris_fixture.py", {"chunks", file, "0", "0", "0", "dense", "middle"}));
  const vxtest::ProcessResult converted =
      vxtest::RunProcess({VOXENTA_CONVERT_EXE, "convert", file, m_dir.File("out")});
  EXPECT_EQ(converted.exitCode, 1) << converted.output;
  EXPECT_NE(converted.output.find("is refused"), std::string::npos) << converted.output;
  EXPECT_NE(converted.output.find("crashed (signal"), std::string::npos) << converted.output;
  const std::string picture = m_dir.File("damaged.png");
  const vxtest::ProcessResult drawn =
      vxtest::RunProcess({VOXENTA_CONVERT_EXE, "draw", file, picture, "--size", "32"});
  EXPECT_EQ(drawn.exitCode, 1) << drawn.output;
  EXPECT_NE(drawn.output.find("is refused"), std::string::npos) << drawn.output;
  EXPECT_FALSE(std::filesystem::exists(picture));
}

// The real check program beside the library: it reads the volume with the
// reader and ends normally for good files and for files the reader refuses.
TEST_F(HDF5ProbeTest, TheCheckProgramOpensGoodAndRefusedFiles) {
  std::string reason;
  EXPECT_TRUE(HDF5Probe::IsSafeToOpen(Volume(), &reason)) << reason;
  EXPECT_TRUE(OpenHDF5(Volume()).Valid());
  vxtest::WriteFile(m_dir.File("text.ims"), "no HDF5 here");
  EXPECT_TRUE(HDF5Probe::IsSafeToOpen(m_dir.File("text.ims"), &reason)) << reason;
  EXPECT_EQ(HDF5Probe::RunProbe(m_dir.File("text.ims")), 3);
}

// Without a limit given by the program, the setting holds.
class HDF5ProbeSettingTest : public vxtest::SettingsHomeTest {
 protected:
  void TearDown() override {
    ConfigManager::ResetVariable("hdf5CheckTimeoutSeconds");
    HDF5Probe::SetProgram("");
    HDF5Probe::SetTimeoutMs(60000);
    HDF5Probe::ClearCache();
    SettingsHomeTest::TearDown();
  }
};

// The refusal names the setting; the verdict stands while the limit does,
// and a larger limit checks the file again.
TEST_F(HDF5ProbeSettingTest, AHangingCheckIsStoppedAtTheConfiguredLimit) {
  const std::string script = Home() + "/probe.sh";
  // Hangs on its first run only.
  const std::string ran = Home() + "/ran";
  vxtest::WriteFile(script, "#!/bin/sh\n[ -e " + ran + " ] && exit 0\n: > " + ran + "\nexec sleep 30\n");
  ::chmod(script.c_str(), 0700);
  HDF5Probe::SetProgram(script);
  HDF5Probe::SetTimeoutMs(0);
  HDF5Probe::ClearCache();
  ConfigManager::SetVariable("hdf5CheckTimeoutSeconds", 1);
  const std::string file = Home() + "/volume.h5";
  vxtest::WriteFile(file, "not really HDF5");
  std::string reason;
  EXPECT_FALSE(HDF5Probe::IsSafeToOpen(file, &reason));
  EXPECT_NE(reason.find("did not finish within 1.0 s, the time limit of the setting hdf5CheckTimeoutSeconds"),
            std::string::npos)
      << reason;
  reason.clear();
  EXPECT_FALSE(HDF5Probe::IsSafeToOpen(file, &reason));
  EXPECT_NE(reason.find("did not finish within 1.0 s"), std::string::npos) << reason;
  ConfigManager::SetVariable("hdf5CheckTimeoutSeconds", 2);
  EXPECT_TRUE(HDF5Probe::IsSafeToOpen(file, &reason)) << reason;
}

}  // namespace
