// Binary delta patches from a peer: an old string, the part separator, then
// a patch (without a separator, the whole input is the patch to an empty
// old string). Each part is copied into a buffer of its own size, so that a
// read past it is seen. A patch that applies is diffed back from its result
// and must patch again to the same bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "fuzzing.h"
#include "multiplayer/bdelta.h"

namespace {

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "bdelta: %s\n", what);
  std::abort();
}

// The search of the round trip stays small, so that each input is quick.
constexpr size_t kRoundTripBudget = size_t{64} << 10;

}  // namespace

VX_FUZZ_TARGET(bdelta) {
  const std::vector<std::string_view> parts = vxfuzz::SplitParts(data, size, 2);
  const std::string_view oldPart = parts.size() == 2 ? parts[0] : std::string_view();
  const std::string_view patchPart = parts.back();
  std::vector<uint8_t> old(oldPart.begin(), oldPart.end());
  std::vector<uint8_t> patch(patchPart.begin(), patchPart.end());
  old.shrink_to_fit();
  patch.shrink_to_fit();

  uint8_t* result = nullptr;
  size_t length = 0;
  const int status = BDeltaPatch(old.data(), old.size(), patch.data(), patch.size(), &result, &length);
  Require(status == BDELTA_OK || status == BDELTA_OUT_OF_MEMORY || status == BDELTA_INVALID_PATCH ||
              status == BDELTA_PATCH_DOES_NOT_FIT,
          "unknown result");
  if (status != BDELTA_OK) {
    Require(result == nullptr && length == 0, "a failed patch hands out a buffer");
    return 0;
  }
  Require(result != nullptr && result[length] == 0, "no terminated buffer");
  Require(length <= old.size() + patch.size(), "output longer than old and patch together");

  uint8_t* again = nullptr;
  size_t againLength = 0;
  Require(BDeltaDiffChecked(old.data(), old.size(), result, length, &again, &againLength, kRoundTripBudget) ==
              BDELTA_OK,
          "checked diff failed");
  Require(againLength <= length + 1, "patch longer than the new string + 1");
  uint8_t* back = nullptr;
  size_t backLength = 0;
  Require(BDeltaPatch(old.data(), old.size(), again, againLength, &back, &backLength) == BDELTA_OK &&
              backLength == length && (length == 0 || std::memcmp(back, result, length) == 0),
          "round trip differs");
  std::free(back);
  std::free(again);
  std::free(result);
  return 0;
}
