// fuzz_regressions TARGET [FILE_OR_FOLDER...]: runs saved inputs through one
// fuzz target, in a normal (or sanitizer) build. Without paths it runs
// every file of the target's folder under tests/fuzz/regressions/. An input
// that crashes ends the program; one that takes too long fails it. As in the
// fuzz build, one allocation of more than 2 GiB ends the program too, even
// one that asks for no exception: sizes from files are checked first.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzzing.h"

namespace fs = std::filesystem;

namespace {

// A sanitizer build runs several times slower, and a STEP input there also
// starts a sanitized helper whose crash report is symbolized.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double kSecondsPerInput = 30.0;
#else
constexpr double kSecondsPerInput = 10.0;
#endif
constexpr size_t kAllocationLimit = size_t{2048} << 20;

[[maybe_unused]] void* Allocate(size_t size) {
  if (size > kAllocationLimit) {
    std::fprintf(stderr, "==fuzz_regressions== one allocation of %zu bytes, above the limit of %zu\n", size,
                 kAllocationLimit);
    std::abort();
  }
  return std::malloc(size ? size : 1);
}

std::vector<fs::path> Inputs(const std::vector<fs::path>& roots) {
  std::vector<fs::path> files;
  for (const fs::path& root : roots) {
    if (fs::is_directory(root)) {
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) files.push_back(entry.path());
    } else {
      files.push_back(root);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

// The sanitizers bring their own allocator and its limit (max_allocation_size_mb).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
void* operator new(size_t size) {
  if (void* memory = Allocate(size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  if (void* memory = Allocate(size)) return memory;
  throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
#endif

int main(int argc, char** argv) {
  if (argc < 2 || !vxfuzz::Targets().count(argv[1])) {
    std::fprintf(stderr, "usage: fuzz_regressions TARGET [FILE_OR_FOLDER...]\ntargets:");
    for (const auto& [name, entry] : vxfuzz::Targets()) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  const std::string target = argv[1];
  std::vector<fs::path> roots;
  for (int i = 2; i < argc; ++i) roots.emplace_back(argv[i]);
  if (roots.empty()) roots.push_back(fs::path(VOXENTA_FUZZ_REGRESSIONS_DIR) / target);
  for (const fs::path& root : roots) {
    if (!fs::exists(root)) {
      std::fprintf(stderr, "%s: no such file or folder\n", root.c_str());
      return 2;
    }
  }
  vxfuzz::Setup();
  const vxfuzz::Target& entry = vxfuzz::Targets().at(target);
  if (entry.start) entry.start();
  const vxfuzz::TargetFunction function = entry.function;
  int slow = 0;
  const std::vector<fs::path> files = Inputs(roots);
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s: %s (%zu bytes)\n", target.c_str(), file.c_str(), bytes.size());
    const auto start = std::chrono::steady_clock::now();
    function(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds > kSecondsPerInput) {
      std::fprintf(stderr, "  took %.1f s (limit %.0f s)\n", seconds, kSecondsPerInput);
      ++slow;
    }
  }
  std::fprintf(stderr, "%s: %zu inputs, %d too slow\n", target.c_str(), files.size(), slow);
  return slow == 0 ? 0 : 1;
}
