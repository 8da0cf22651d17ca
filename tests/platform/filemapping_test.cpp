// Read-only mappings of existing files: the bytes of the file followed by a
// zero byte of the mapping's own, whatever the size; the step and the
// system's error for files that cannot be mapped.
#include "platform/filemapping.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "support/temphome.h"

namespace {

TEST(ReadOnlyMappingHardening, EveryFileSizeEndsWithAZeroByteOfTheMapping) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  vxtest::TempDir dir;
  for (size_t size : {size_t(1), page - 1, page, page + 1, 2 * page, 3 * page - 7}) {
    std::string bytes(size, 'x');
    for (size_t i = 0; i < size; i += 97) bytes[i] = static_cast<char>('a' + i % 26);
    const std::string path = dir.File("file" + std::to_string(size));
    vxtest::WriteFile(path, bytes);
    const Platform::ReadOnlyMapping mapping = Platform::MapFileReadOnly(path);
    ASSERT_EQ(mapping.failure, Platform::ReadOnlyMapping::None) << size;
    ASSERT_TRUE(mapping.data);
    EXPECT_EQ(mapping.size, size);
    EXPECT_EQ(std::string(mapping.data.get(), size), bytes);
    EXPECT_EQ(mapping.data.get()[size], '\0') << size;
  }
  // The file is only read.
  EXPECT_EQ(vxtest::ReadFile(dir.File("file1")), "a");
}

TEST(ReadOnlyMapping, FilesThatCannotBeMappedNameTheStepAndTheSystemError) {
  vxtest::TempDir dir;
  vxtest::WriteFile(dir.File("empty"), "");
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    Platform::ReadOnlyMapping::Failure failure;
    int error;
  };
  const Case cases[] = {
      {dir.File("missing"), Platform::ReadOnlyMapping::Open, ENOENT},
      {dir.Path(), Platform::ReadOnlyMapping::Open, EISDIR},
      {dir.File("empty"), Platform::ReadOnlyMapping::CreateMapping, EINVAL},
      {dir.File("fifo"), Platform::ReadOnlyMapping::CreateMapping, ENODEV},  // opened without waiting for a writer
  };
  for (const Case& c : cases) {
    const Platform::ReadOnlyMapping mapping = Platform::MapFileReadOnly(c.path);
    EXPECT_FALSE(mapping.data) << c.path;
    EXPECT_EQ(mapping.failure, c.failure) << c.path;
    EXPECT_EQ(mapping.errorCode, c.error) << c.path;
  }
  EXPECT_EQ(Platform::SystemErrorText(ENOENT), "No such file or directory");
}

}  // namespace
