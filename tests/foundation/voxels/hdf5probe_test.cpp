#include "foundation/voxels/hdf5probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "configsettings/configmanager.h"
#include "foundation/voxels/containerfixtures.h"
#include "foundation/voxels/readerfactories.h"
#include "support/logcapture.h"
#include "support/temphome.h"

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
  };
  const Case cases[] = {
      {"kill -SEGV $$", "crashed (signal 11)"},
      {"kill -ABRT $$", "crashed (signal 6)"},
      {"exit 1", "ended with status 1"},
      {"exec sleep 5", "did not finish within 0.3 s"},
  };
  HDF5Probe::SetTimeoutMs(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HDF5Probe::ClearCache();
    UseFakeProbe(c.body);
    vxtest::LogCapture log;
    EXPECT_FALSE(OpenHDF5(Volume()).Valid());
    EXPECT_TRUE(log.Contains("is refused: it is damaged or not readable by the HDF5 library")) << log.Text();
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

TEST_F(HDF5ProbeSettingTest, AHangingCheckIsStoppedAtTheConfiguredLimit) {
  const std::string script = Home() + "/probe.sh";
  vxtest::WriteFile(script, "#!/bin/sh\nexec sleep 30\n");
  ::chmod(script.c_str(), 0700);
  HDF5Probe::SetProgram(script);
  HDF5Probe::SetTimeoutMs(0);
  HDF5Probe::ClearCache();
  ConfigManager::SetVariable("hdf5CheckTimeoutSeconds", 1);
  const std::string file = Home() + "/volume.h5";
  vxtest::WriteFile(file, "not really HDF5");
  std::string reason;
  EXPECT_FALSE(HDF5Probe::IsSafeToOpen(file, &reason));
  EXPECT_NE(reason.find("did not finish within 1.0 s"), std::string::npos) << reason;
}

}  // namespace
