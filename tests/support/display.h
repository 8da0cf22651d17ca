// The X display of the window tests. Under ctest the "xvfb" fixture starts
// one virtual X server for all of them (VX_XVFB_DISPLAY_FILE names the file
// with its display number); a test executable run by hand starts its own on
// first use and stops it when the process ends.
#pragma once

#include <string>

namespace vxtest {

// Points DISPLAY at the virtual server and leaves the calling thread without
// the shared headless context. False, with the reason, when there is none to
// be had (the caller skips).
bool UseVirtualDisplay(std::string* why = nullptr);

}  // namespace vxtest

// Skips the test when no virtual display can be had.
#define VX_REQUIRE_DISPLAY()                                                      \
  do {                                                                           \
    std::string vxWhy_;                                                          \
    if (!vxtest::UseVirtualDisplay(&vxWhy_)) GTEST_SKIP() << "no X display: " << vxWhy_; \
  } while (false)
