// Test main shared by every test executable. Started with "--vx-child NAME"
// it runs a crash-test child instead of the tests (support/crashharness.h).
#include <gtest/gtest.h>

#include "support/crashharness.h"
#include "support/glcontext.h"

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
  return RUN_ALL_TESTS();
}
