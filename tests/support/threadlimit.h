// For tests of code whose threads the system refuses: in a child process
// only (a death test's), limits the address space so that no new thread's
// stack fits any more while ordinary allocations still do.
#pragma once

namespace vxtest {

// False when the limit could not be set.
bool RefuseNewThreads();

}  // namespace vxtest
