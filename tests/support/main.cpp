// Test main shared by every test executable. Started with "--vx-child NAME"
// it runs a crash-test child instead of the tests (support/crashharness.h).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include <filesystem>

#include "support/crashharness.h"
#include "support/glcontext.h"
#include "support/homefolders.h"
#include "support/temphome.h"

namespace {

// Every test starts as it would in a process of its own: no GL context left
// current by the test before, nothing of that test's in the GL caches.
class SharedGLSessionEnd : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { vxtest::EndSharedGLSession(); }
};

}  // namespace

int main(int argc, char** argv) {
  int exitCode = 0;
  if (vxtest::RunChildIfAsked(argc, argv, exitCode)) return exitCode;
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new SharedGLSessionEnd);
  vxtest::StartForkServer();
  // Settings, session folders and project metadata that a test (or a host it
  // starts) writes without a home of its own stay out of the user's home and
  // out of the other test processes' way.
  // A death test's child runs this main again: it keeps its parent's home.
  if (const char* inherited = std::getenv("VX_TEST_HOME"); inherited && *inherited) return RUN_ALL_TESTS();
  vxtest::TempDir home;
  setenv("VX_TEST_HOME", home.Path().c_str(), 1);
  for (const auto& [name, value] : vxtest::HomeVariables(home.Path())) {
    std::error_code ec;
    std::filesystem::create_directories(value, ec);
    setenv(name, value.c_str(), 1);
  }
  std::filesystem::permissions(home.Path() + "/run", std::filesystem::perms::owner_all);
  return RUN_ALL_TESTS();
}
