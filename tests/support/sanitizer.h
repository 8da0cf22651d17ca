// Whether the tests run in a sanitizer build: timing bounds there allow for
// its several-fold slowdown.
#pragma once

namespace vxtest {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

}  // namespace vxtest
