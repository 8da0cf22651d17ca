// For tests of code whose threads the system refuses: in a child process
// only (a death test's), limits the address space so that no new thread's
// stack fits any more while ordinary allocations still do.
#pragma once

#include <cstdio>
#include <cstdlib>

// A check inside such a child: a failure is printed and ends the child with
// status 1 (the parent expects 0).
#define VX_CHILD_CHECK(condition)                                  \
  do {                                                             \
    if (!(condition)) {                                            \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      std::_Exit(1);                                               \
    }                                                              \
  } while (false)

namespace vxtest {

// False when the limit could not be set.
bool RefuseNewThreads();

}  // namespace vxtest
