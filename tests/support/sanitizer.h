// Whether the tests run in a sanitizer build: timing bounds there allow for
// its several-fold slowdown.
#pragma once

#include <sys/wait.h>

namespace vxtest {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

// A death test's end by the signal the crash handler passes on. In a
// sanitizer build the sanitizer catches that signal itself and exits with
// its own status (after the handler's report), which counts too.
struct KilledBySignalOrSanitizer {
  int signal;
  bool operator()(int status) const {
    if (WIFSIGNALED(status)) return WTERMSIG(status) == signal;
    return kSanitizerBuild && WIFEXITED(status) && WEXITSTATUS(status) != 0;
  }
};

}  // namespace vxtest
