#include "foundation/memorymanagement/largebuffer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(LargeMemory, MemoryGivenBackIsTakenAgainOnlyForItsSize) {
  const size_t bytes = kLargeMemoryMinimum + 12345;
  const size_t larger = bytes + (size_t(4) << 20);
  void* first = TakeLargeMemory(bytes);
  ASSERT_NE(first, nullptr);
  std::memset(first, 7, bytes);
  GiveLargeMemory(first, bytes);

  // A larger list does not get the kept memory: it would be given back with
  // its own size.
  void* other = TakeLargeMemory(larger);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, first);
  std::memset(other, 1, larger);

  void* again = TakeLargeMemory(bytes);
  EXPECT_EQ(again, first);
  EXPECT_EQ(static_cast<unsigned char*>(again)[bytes - 1], 7) << "kept, not cleared";
  GiveLargeMemory(again, bytes);
  GiveLargeMemory(other, larger);
  GiveLargeMemory(nullptr, bytes);
}

}  // namespace
