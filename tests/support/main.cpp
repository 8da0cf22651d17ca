// Test main shared by every test executable. Started with "--vx-child NAME"
// it runs a crash-test child instead of the tests (support/crashharness.h).
#include <gtest/gtest.h>

#include "support/crashharness.h"

int main(int argc, char** argv) {
  int exitCode = 0;
  if (vxtest::RunChildIfAsked(argc, argv, exitCode)) return exitCode;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
