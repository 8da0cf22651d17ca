/*
 * Takes one scratch file through writes out of order, reads, a discarded range and a read that
 * must fail, all inside a temporary home folder. The steps build on each other: the later reads
 * rely on the two blocks written first.
 */
#include "platform/scratchfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temphome.h"

namespace fs = std::filesystem;

namespace {

class ScratchFileTest : public vxtest::TempHomeTest {};

TEST_F(ScratchFileTest, PositionalWritesReadBackLeaveNoNameAndDiscardedRangesReadAsZeros) {
  const fs::path folder = fs::path(Home()) / "scratch";
  fs::create_directories(folder);
  std::unique_ptr<Platform::ScratchFile> file = Platform::ScratchFile::Create(folder.string());
  ASSERT_TRUE(file);
  EXPECT_TRUE(fs::is_empty(folder));  // nothing to clean up after a crash

  std::vector<unsigned char> a(300000, 7), b(5000, 9);
  ASSERT_TRUE(file->WriteAt(1 << 20, b.data(), b.size()));  // past the end: a hole before it
  ASSERT_TRUE(file->WriteAt(0, a.data(), a.size()));
  std::vector<unsigned char> back(a.size());
  ASSERT_TRUE(file->ReadAt(0, back.data(), back.size()));
  EXPECT_EQ(back, a);
  std::vector<unsigned char> backB(b.size());
  ASSERT_TRUE(file->ReadAt(1 << 20, backB.data(), backB.size()));
  EXPECT_EQ(backB, b);

  // Discards 256 KiB, less than the 300000 bytes of sevens written there, so the zeros read next
  // cannot come from a range that was never filled.
  file->Discard(0, 262144);
  ASSERT_TRUE(file->ReadAt(0, back.data(), 262144));
  EXPECT_EQ(std::vector<unsigned char>(back.begin(), back.begin() + 262144), std::vector<unsigned char>(262144, 0));

  std::string why;
  // The file ends 5000 bytes after the 1 MiB mark. From 4000 only 1000 bytes are left, so a
  // partial read counts as a failure.
  EXPECT_FALSE(file->ReadAt((1 << 20) + 4000, backB.data(), backB.size(), &why));  // past the end
  EXPECT_FALSE(why.empty());

  why.clear();
  // A missing folder is not created, and the message has to name it.
  EXPECT_FALSE(Platform::ScratchFile::Create((folder / "missing").string(), &why));
  EXPECT_NE(why.find("missing"), std::string::npos) << why;
}

}  // namespace
