/*
 * Exercises the process-wide log and thread registry. Messages go in through LogMessage or
 * straight through AddLog, and the tests compare the collected text with the recorded positions of
 * its line breaks. Both objects outlive a test, so the log tests clear the log before and after
 * use.
 */
#include "profiler/profiler.h"

#include <gtest/gtest.h>

#include "qxframework/qxassert.h"

TEST(ProfilerLog, DefaultSinkCollectsLinesAndTheirEnds) {
  ASSERT_EQ(LoggingFunc, &AppendProfilerLog);
  ClearProfilerLog();
  LogMessage(LOG_ERROR, "open %s", "a.tif");
  LogMessage(LOG_INFO, "two\nlines");
  EXPECT_EQ(ProfilerLog::GetInstance().GetText(), "E: open a.tif\nI: two\nlines\n");
  // An end is the offset of a line break, not of a message: "E: open a.tif" fills 0 to 12, so its
  // break is at 13, and the two-line message adds 20 and 26.
  EXPECT_EQ(ProfilerLog::GetInstance().GetLineEnds(), (std::vector<uint32_t>{13, 20, 26}));
  ClearProfilerLog();
  EXPECT_EQ(ProfilerLog::GetInstance().GetText(), "");
  EXPECT_TRUE(ProfilerLog::GetInstance().GetLineEnds().empty());
}

TEST(ProfilerLog, LongLinesAreNotCut) {
  ClearProfilerLog();
  const std::string longText(5000, 'x');
  LogMessage(LOG_INFO, "%s", longText.c_str());
  EXPECT_EQ(ProfilerLog::GetInstance().GetText(), "I: " + longText + "\n");
  ClearProfilerLog();
}

TEST(Profiler, RegisteringAPoolAgainReplacesItsListAndResetsStates) {
  Profiler* profiler = Profiler::GetInstance();
  profiler->RegisterThreads("pool", {1, 2});
  profiler->SetThreadState(2, Profiler::Working);
  EXPECT_EQ(profiler->GetThreadState(2), Profiler::Working);
  // Thread 2 is in both lists, so its Working state would survive if registering only swapped the
  // list.
  profiler->RegisterThreads("pool", {2, 3});
  EXPECT_EQ(profiler->GetThreadPools().at("pool"), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(profiler->GetThreadState(2), Profiler::Waiting);
  EXPECT_EQ(profiler->GetThreadState(99), Profiler::Waiting);  // unknown ids read as Waiting
}

// A flood of messages keeps only the newest whole lines, within the limit,
// and the line ends still point at the line breaks.
TEST(ProfilerLog, AFloodKeepsTheNewestLinesWithinTheLimit) {
  ProfilerLog& log = ProfilerLog::GetInstance();
  const size_t limit = log.GetLimit();
  log.SetLimit(4096);
  ClearProfilerLog();
  for (int i = 0; i < 2000; ++i) log.AddLog("line %d\n", i);
  // Takes 3000 of the 4096 bytes, leaving at most 1096 for the newest lines.
  log.AddLog("%s", std::string(3000, 'y').c_str());  // one piece near the limit, no line break
  const std::string text = log.GetText();
  const std::vector<uint32_t> ends = log.GetLineEnds();
  log.SetLimit(limit);
  ClearProfilerLog();

  EXPECT_LE(text.size(), 4096u);
  EXPECT_EQ(text.compare(text.size() - 3000, 3000, std::string(3000, 'y')), 0);
  ASSERT_FALSE(ends.empty());
  // The last numbered line has ten bytes with its break, so it starts nine before that break.
  EXPECT_EQ(text.rfind("line 1999\n", ends.back() - 9), static_cast<size_t>(ends.back() - 9));
  EXPECT_EQ(text.rfind("line ", 0), 0u) << "the text starts at a line start";
  size_t breaks = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    ASSERT_LT(breaks, ends.size());
    EXPECT_EQ(ends[breaks++], i);
  }
  EXPECT_EQ(breaks, ends.size());
}
