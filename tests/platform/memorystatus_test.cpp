#include "platform/memorystatus.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/sanitizer.h"

namespace {

// The arenas the allocator reports (malloc_info lists one heap each).
int ArenaCount() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (!out) return -1;
  malloc_info(0, out);
  std::fclose(out);
  const std::string info(text, size);
  std::free(text);
  int count = 0;
  for (size_t at = info.find("<heap nr="); at != std::string::npos; at = info.find("<heap nr=", at + 1)) ++count;
  return count;
}

// Many threads allocating at once would each get an arena of their own;
// with the limit set at load they share four.
TEST(MallocArenas, ThreadsAllocatingAtOnceShareFourArenas) {
  if (vxtest::kSanitizerBuild) GTEST_SKIP() << "the sanitizer's allocator has no arenas";
  ASSERT_EQ(Platform::GetMallocArenaLimit(), 4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([] {
      std::vector<void*> blocks;
      for (int i = 0; i < 2000; ++i) blocks.push_back(std::malloc(64 + i % 512));
      for (void* block : blocks) std::free(block);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const int arenas = ArenaCount();
  EXPECT_GE(arenas, 1);
  EXPECT_LE(arenas, 4);
}

}  // namespace
