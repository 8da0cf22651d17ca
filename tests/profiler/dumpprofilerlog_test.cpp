/*
 * Checks the scrambled dump of the profiler log. The first test fills the shared log, dumps it
 * through a file handle and has a separate Python script unscramble the result, which must match
 * the log text byte for byte. The second passes a handle with no file.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "profiler/profiler.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/scrambler.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

TEST(DumpProfilerLog, WritesTheLogScrambledWithTheDumpKey) {
  EXPECT_EQ(std::strlen(kLogDumpKey), 64u);
  for (const char* c = kLogDumpKey; *c; ++c)
    EXPECT_TRUE(*c > ' ' && *c < 127) << "not printable: " << int(*c);

  vxtest::TempDir dir;
  ClearProfilerLog();
  LogMessage(LOG_INFO, "volume opened");
  LogMessage(LOG_ERROR, "block %d is broken", 17);
  const std::string log = ProfilerLog::GetInstance().GetText();

  // A longer file than the log: the dump starts at 0 whatever was there.
  vxtest::WriteFile(dir.File("dump.txt"), std::string(3, '#'));
  QX::FileHandle file =
      QX::FileSystem::OpenFile(dir.File("dump.txt"), QX::IFile::FILE_READ_UPDATE, QX::Location::WorkingDir);
  ASSERT_TRUE(file.Valid());
  // Moves off the start on purpose: a dump begun at 2 would make the file two bytes longer than
  // the log and fail the size check below.
  file.Seek(2);
  DumpProfilerLog(file);
  // Gives up the handle before the path is read back.
  file = QX::FileHandle();
  // Scrambling must not touch the log's own text.
  EXPECT_EQ(ProfilerLog::GetInstance().GetText(), log);

  const std::string dumped = vxtest::ReadFile(dir.File("dump.txt"));
  ASSERT_EQ(dumped.size(), log.size());
  EXPECT_EQ(dumped.find("volume opened"), std::string::npos);

  const auto result = vxtest::RunOracle(
      "scrambler.py", {"key", Hex(QX::kDefaultScrambleSeeds.first), Hex(QX::kDefaultScrambleSeeds.second),
                       kLogDumpKey, dir.File("dump.txt"), dir.File("plain.txt")});
  ASSERT_ORACLE_OK(result);
  EXPECT_EQ(vxtest::ReadFile(dir.File("plain.txt")), log);
  ClearProfilerLog();
}

TEST(DumpProfilerLog, AnEmptyHandleIsIgnored) {
  DumpProfilerLog(QX::FileHandle());
}

}  // namespace
