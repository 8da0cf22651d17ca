#include "profiler/profiler.h"

#include <gtest/gtest.h>

#include "qxframework/qxassert.h"

TEST(ProfilerLog, DefaultSinkCollectsLinesAndTheirEnds) {
  ASSERT_EQ(LoggingFunc, &AppendProfilerLog);
  ClearProfilerLog();
  LogMessage(LOG_ERROR, "open %s", "a.tif");
  LogMessage(LOG_INFO, "two\nlines");
  EXPECT_EQ(ProfilerLog::GetInstance().GetText(), "E: open a.tif\nI: two\nlines\n");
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
  profiler->RegisterThreads("pool", {2, 3});
  EXPECT_EQ(profiler->GetThreadPools().at("pool"), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(profiler->GetThreadState(2), Profiler::Waiting);
  EXPECT_EQ(profiler->GetThreadState(99), Profiler::Waiting);  // unknown ids read as Waiting
}
