#include "support/threadlimit.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace vxtest {

bool RefuseNewThreads() {
  // New threads ask for 1 GiB stacks (larger than any cached one), and the
  // address space may grow by a quarter of that.
  constexpr size_t kStack = size_t(1) << 30;
  constexpr unsigned long long kRoom = 256ull << 20;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  const bool stackSet =
      pthread_attr_setstacksize(&attributes, kStack) == 0 && pthread_setattr_default_np(&attributes) == 0;
  pthread_attr_destroy(&attributes);
  if (!stackSet) return false;

  unsigned long long pages = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return false;
  const bool read = std::fscanf(statm, "%llu", &pages) == 1;
  std::fclose(statm);
  if (!read) return false;
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
  const unsigned long long wanted = pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)) + kRoom;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace vxtest
