/*
 * Checks the logging and assertion functions through their replaceable hooks: the log sink, the
 * dump hook and the message box handler. AssertTest puts BoxScript behind the message box, so a
 * test first scripts the button answers, then triggers an assertion, a question or a message, and
 * finally compares the recorded boxes, log calls and dump count. The script and the records are
 * static, so SetUp clears them before a test starts. Ignore flags belong to the assertion site and
 * outlast a test, which is why the reusable sites sit in small functions of their own and why the
 * answer given to a site matters to later tests.
 */
#include "qxframework/qxassert.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/messagebox.h"
#include "profiler/profiler.h"
#include "support/logcapture.h"

namespace vxtest {
// Found by argument-dependent lookup from the vector comparisons and gtest's printer.
inline bool operator==(const LogCapture::Call& a, const LogCapture::Call& b) {
  // Both the format and the formatted text count, so a message that was formatted too early and
  // handed on as plain text would not compare equal.
  return a.format == b.format && a.text == b.text;
}
inline void PrintTo(const LogCapture::Call& call, std::ostream* out) {
  *out << "{" << testing::PrintToString(call.format) << ", " << testing::PrintToString(call.text) << "}";
}
}  // namespace vxtest

namespace {

using Calls = std::vector<vxtest::LogCapture::Call>;

// Answers message boxes from a script and records what each box showed.
struct BoxScript {
  static std::mutex mutex;
  static std::vector<Platform::MessageBoxRequest> shown;
  static std::deque<int> answers;  // IDNONE once empty

  static int Answer(const Platform::MessageBoxRequest& request) {
    // ConcurrentBoxesKeepTheirOwnLabels gets here from eight threads at once; the lock keeps the
    // record and the queue whole. The tests read shown without it, after the threads have been
    // joined.
    std::lock_guard<std::mutex> lock(mutex);
    shown.push_back(request);
    // An unscripted box counts as unanswered. AssertMessage maps that to ASSERT_CONTINUE and Ask
    // to -1, so a test that doesn't care about the answer need not script one.
    if (answers.empty()) return Platform::IDNONE;
    const int answer = answers.front();
    answers.pop_front();
    return answer;
  }
};
std::mutex BoxScript::mutex;
std::vector<Platform::MessageBoxRequest> BoxScript::shown;
std::deque<int> BoxScript::answers;

int s_dumpCount = 0;
void CountDump() { ++s_dumpCount; }

class AssertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BoxScript::shown.clear();
    BoxScript::answers.clear();
    // The previous handler is kept so that TearDown can put it back, even when the test itself has
    // installed another one, such as null.
    m_previousHandler = Platform::SetMessageBoxHandler(&BoxScript::Answer);
    s_dumpCount = 0;
    DumpLog = &CountDump;
  }
  void TearDown() override {
    DumpLog = nullptr;
    Platform::SetMessageBoxHandler(m_previousHandler);
  }
  // Replaces answers left over from an earlier call instead of adding to them. It takes no lock,
  // so call it while no other thread can show a box.
  void Answer(std::initializer_list<int> answers) { BoxScript::answers.assign(answers); }
  const std::vector<Platform::MessageBoxRequest>& Shown() const { return BoxScript::shown; }

 private:
  Platform::MessageBoxHandler m_previousHandler = nullptr;
};

constexpr unsigned kAssertStyle = Platform::MB_SYSTEMMODAL | Platform::MB_ICONWARNING | Platform::MB_YESNOCANCEL;

// One assertion site; counts how often its condition is evaluated.
const int kSiteALine = __LINE__ + 2;
void SiteA(int* evaluations, int value) {
  // The failure reports the line this macro stands on, so it must stay two lines below kSiteALine.
  // Counting up from zero gives 1, 2 and so on, so the condition fails whenever it is evaluated.
  VXASSERT(++*evaluations < 0, "value %d", value);
}

// Used only by the Ignore test: its flag stays set for the rest of the process.
void SiteIgnored(int* evaluations) {
  VXASSERT(++*evaluations < 0, "site ignored");
}

// Several tests share this site, so none may answer its box with IDNO: that would silence it for
// the tests that run later, and their counts would no longer hold.
void SiteB(int* evaluations) {
  VXASSERT(++*evaluations < 0, "site b");
}

}  // namespace

TEST(LogMessage, EachLevelReachesTheSinkAsPrefixMessageAndLineEnd) {
  const struct {
    int level;
    const char* prefix;  // null: none
  } cases[] = {{LOG_INFO, "I: "}, {LOG_WARNING, "W: "}, {LOG_ERROR, "E: "}, {LOG_GL, "GL: "}, {5, nullptr}, {-1, nullptr}};
  // Levels 5 and -1 lie outside the four named ones. They get no prefix, but the message and the
  // line end still go out, so two sink calls are expected instead of three.
  for (const auto& c : cases) {
    vxtest::LogCapture capture;
    LogMessage(c.level, "open %s", "a.tif");
    Calls expected;
    if (c.prefix) expected.push_back({c.prefix, c.prefix});
    expected.push_back({"open %s", "open a.tif"});
    expected.push_back({"\n", "\n"});
    EXPECT_EQ(capture.Calls(), expected) << "level " << c.level;
  }
}

TEST(LogMessage, PrintFuncPassesFormatAndArgumentsThrough) {
  vxtest::LogCapture capture;
  PrintFunc("%d-%s", 4, "x");
  EXPECT_EQ(capture.Calls(), (Calls{{"%d-%s", "4-x"}}));
}

TEST(LogMessage, NullSinkWritesAndFormatsNothing) {
  // Drops what earlier tests left in the profiler log, so the empty text checked below speaks for
  // this test alone.
  ClearProfilerLog();
  vxtest::LogCapture capture;
  // Saved once the capture exists and put back before it goes out of scope, so the null sink
  // covers just the three calls in between.
  const LoggingFuncType sink = LoggingFunc;
  LoggingFunc = nullptr;
  LogMessage(LOG_ERROR, "open %s", "a.tif");
  PrintFunc("%d", 1);
  LOG_WITH_POSITION(LOG_WARNING, "bad");
  LoggingFunc = sink;
  EXPECT_TRUE(capture.Calls().empty());
  EXPECT_EQ(ProfilerLog::GetInstance().GetText(), "");
}

TEST_F(AssertTest, LogWithPositionLogsTheLineAndPositionWithoutBoxOrDump) {
  vxtest::LogCapture capture;
  // The macro must stay on the very next line, or the expected position is off.
  const int line = __LINE__ + 1;
  LOG_WITH_POSITION(LOG_ERROR, "bad %d", 3);
  const std::string position = "File:" + std::string(__FILE__) + "\nline:" + std::to_string(line) + "\n";
  EXPECT_EQ(capture.Calls(),
            (Calls{{"E: ", "E: "}, {"bad %d", "bad 3"}, {"\n", "\n"}, {"File:%s\nline:%d\n", position}}));
  EXPECT_TRUE(Shown().empty());
  EXPECT_EQ(s_dumpCount, 0);
}

TEST_F(AssertTest, HoldingConditionDoesNothing) {
  vxtest::LogCapture capture;
  int evaluations = 0;
  // The counter goes from 0 to 1, so the condition holds; a macro that evaluated its condition
  // twice would leave 2 behind.
  VXASSERT(++evaluations > 0, "never shown");
  EXPECT_EQ(evaluations, 1);
  EXPECT_TRUE(capture.Calls().empty());
  EXPECT_TRUE(Shown().empty());
  EXPECT_EQ(s_dumpCount, 0);
}

TEST_F(AssertTest, FailureLogsDumpsAndAsksInThatOrder) {
  // Cancel means Continue, which leaves SiteA reporting when the tests are repeated in the same
  // process.
  Answer({Platform::IDCANCEL});
  vxtest::LogCapture capture;
  int evaluations = 0;
  testing::internal::CaptureStdout();
  SiteA(&evaluations, 7);
  const std::string printed = testing::internal::GetCapturedStdout();

  const std::string file = __FILE__;
  const std::string position = "File:" + file + "\nline:" + std::to_string(kSiteALine) + "\n";
  const std::string condition = "++*evaluations < 0";
  // One failure makes two groups of four sink calls: first the site with the text of its
  // condition, then the formatted message. Both groups end with the same position, and both use
  // the warning prefix.
  EXPECT_EQ(capture.Calls(), (Calls{{"W: ", "W: "},
                                    {"%s(%d): %s", file + "(" + std::to_string(kSiteALine) + "): " + condition},
                                    {"\n", "\n"},
                                    {"File:%s\nline:%d\n", position},
                                    {"W: ", "W: "},
                                    {"value %d", "value 7"},
                                    {"\n", "\n"},
                                    {"File:%s\nline:%d\n", position}}));
  EXPECT_EQ(s_dumpCount, 1);

  ASSERT_EQ(Shown().size(), 1u);
  const Platform::MessageBoxRequest& box = Shown()[0];
  const std::string caption = "VXASSERT failed at: " + file + "(" + std::to_string(kSiteALine) + ")";
  EXPECT_EQ(box.caption, caption);
  EXPECT_EQ(box.text, "value 7\n" + condition + " - is false\n");
  EXPECT_EQ(box.style, kAssertStyle);
  // The labels stand in button order: IDYES is Debug, IDNO is Ignore and IDCANCEL is Continue.
  EXPECT_EQ(box.labels, (std::vector<std::string>{"Debug", "Ignore", "Continue"}));
  // The box text already ends with a line end, so the printed copy closes with two.
  EXPECT_EQ(printed, caption + "\n" + box.text + "\n");
}

TEST_F(AssertTest, IgnoreSilencesOnlyItsOwnSiteAndStopsEvaluatingTheCondition) {
  // When the tests are repeated in one process, the site is still silent on the second pass and
  // the first expectation below would fail, so that pass is skipped.
  static bool ran = false;
  if (ran) GTEST_SKIP() << "the site's ignore flag lasts for the whole process";
  ran = true;
  int a = 0, b = 0;
  Answer({Platform::IDNO});
  SiteIgnored(&a);
  EXPECT_EQ(a, 1);
  ASSERT_EQ(Shown().size(), 1u);

  // Created after the first failure, so it holds nothing from it and must stay empty through the
  // two silenced calls.
  vxtest::LogCapture capture;
  SiteIgnored(&a);
  SiteIgnored(&a);
  EXPECT_EQ(a, 1);  // not evaluated again
  EXPECT_TRUE(capture.Calls().empty());
  EXPECT_EQ(Shown().size(), 1u);
  EXPECT_EQ(s_dumpCount, 1);

  // Another site still reports; Continue (and Escape, which answers Cancel) does not silence it.
  Answer({Platform::IDCANCEL, Platform::IDCANCEL});
  SiteB(&b);
  SiteB(&b);
  EXPECT_EQ(b, 2);
  // One box from SiteIgnored plus two from SiteB.
  EXPECT_EQ(Shown().size(), 3u);
  EXPECT_TRUE(capture.Contains("site b"));
}

TEST_F(AssertTest, AssertMessageMapsTheAnswers) {
  const struct {
    int boxResult;
    int expected;
  } cases[] = {{Platform::IDYES, ASSERT_DEBUG},     {Platform::IDNO, ASSERT_IGNORE},
               {Platform::IDCANCEL, ASSERT_CONTINUE}, {Platform::IDNONE, ASSERT_CONTINUE},
               {Platform::IDOK, ASSERT_DEBUG}};
  // An unanswered box continues rather than ignores, so a failure nobody saw does not silence its
  // site. IDOK counts as Debug, like IDYES.
  for (const auto& c : cases) {
    Answer({c.boxResult});
    EXPECT_EQ(AssertMessage("f.cpp", 3, "x", "m"), c.expected) << "box result " << c.boxResult;
  }
}

TEST_F(AssertTest, DebugWithoutDebuggerCarriesOnAndKeepsReporting) {
  // The expectations cover just the case without a debugger, so the test stops here if one is
  // attached.
  ASSERT_FALSE(Platform::IsDebuggerAttached());
  int b = 0;
  Answer({Platform::IDYES, Platform::IDCANCEL});
  SiteB(&b);
  SiteB(&b);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(Shown().size(), 2u);
}

TEST_F(AssertTest, AskShowsTheLabelsAndReturnsTheChosenIndex) {
  const std::vector<std::string> two = {"Keep", "Discard"};
  const std::vector<std::string> three = {"Save", "Drop", "Back"};
  // Two options use Yes and No, three add Cancel; the result is the position of the pressed button
  // in the list, or -1 when there was no answer. The entries point to the vectors above, which
  // must outlive the loop.
  const struct {
    const std::vector<std::string>* options;
    int boxResult;
    int expected;
    unsigned buttons;
  } cases[] = {
      {&two, Platform::IDYES, 0, Platform::MB_YESNO},        {&two, Platform::IDNO, 1, Platform::MB_YESNO},
      {&three, Platform::IDYES, 0, Platform::MB_YESNOCANCEL}, {&three, Platform::IDNO, 1, Platform::MB_YESNOCANCEL},
      {&three, Platform::IDCANCEL, 2, Platform::MB_YESNOCANCEL},  // Escape
      {&two, Platform::IDNONE, -1, Platform::MB_YESNO},
  };
  for (const auto& c : cases) {
    // Without this the records would pile up over the rounds, and Shown()[0] would remain the box
    // of the first one.
    BoxScript::shown.clear();
    Answer({c.boxResult});
    EXPECT_EQ(Ask(*c.options, "Save %d changes?", 4), c.expected);
    ASSERT_EQ(Shown().size(), 1u);
    const Platform::MessageBoxRequest& box = Shown()[0];
    EXPECT_EQ(box.caption, "Question");
    EXPECT_EQ(box.text, "Save 4 changes?\n");
    EXPECT_EQ(box.style, c.buttons | Platform::MB_ICONQUESTION | Platform::MB_SYSTEMMODAL);
    EXPECT_EQ(box.labels, *c.options);
  }
  EXPECT_EQ(s_dumpCount, 0);
}

TEST_F(AssertTest, AskWithFourOptionsAssertsThenShowsAnOkBoxAndReturnsMinusOne) {
  vxtest::LogCapture capture;
  const std::vector<std::string> four = {"a", "b", "c", "d"};
  // The first answer goes to the assertion about the number of options, the second to the question
  // itself, which still appears with an OK button. Pressing OK chooses no option, hence -1.
  Answer({Platform::IDCANCEL, Platform::IDOK});
  EXPECT_EQ(Ask(four, "pick"), -1);
  ASSERT_EQ(Shown().size(), 2u);
  EXPECT_EQ(Shown()[0].text, "Should be 2 or 3\noptions.size() > 1 && options.size() < 4 - is false\n");
  EXPECT_EQ(Shown()[1].style, Platform::MB_OK | Platform::MB_ICONQUESTION | Platform::MB_SYSTEMMODAL);
  EXPECT_EQ(Shown()[1].labels, four);
  EXPECT_EQ(s_dumpCount, 1);
  const Calls calls = capture.Calls();
  // Two groups of four calls again: index 1 is the line with the condition, index 5 the message.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_NE(calls[1].text.find("options.size() > 1 && options.size() < 4"), std::string::npos);
  EXPECT_EQ(calls[5].text, "Should be 2 or 3");
}

TEST_F(AssertTest, WithoutHandlerAssertionsContinueAndAskAnswersMinusOne) {
  Platform::SetMessageBoxHandler(nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(AssertMessage("f.cpp", 3, "x", "m"), ASSERT_CONTINUE);
  EXPECT_EQ(Ask({"Yes", "No"}, "sure?"), -1);
  ErrorMessage("failed");
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("VXASSERT failed at: f.cpp(3)"), std::string::npos);
  EXPECT_NE(errors.find("sure?"), std::string::npos);
  EXPECT_NE(errors.find("failed"), std::string::npos);
}

TEST_F(AssertTest, LongTextsAreCut) {
  const std::string longText(3000, 'x');
  // A formatted text keeps 2047 characters, and the line end is added after the cut.
  const std::string cut = std::string(2047, 'x') + "\n";
  testing::internal::CaptureStdout();
  ErrorMessage("%s", longText.c_str());
  NotificationMessage("%s", longText.c_str());
  Ask({"a", "b"}, "%s", longText.c_str());
  AssertMessage(longText.c_str(), 1, "e", "%s", longText.c_str());
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(Shown().size(), 4u);
  EXPECT_EQ(Shown()[0].caption, "Error");
  EXPECT_EQ(Shown()[0].text, cut);
  EXPECT_EQ(Shown()[0].style, Platform::MB_OK | Platform::MB_ICONEXCLAMATION | Platform::MB_SYSTEMMODAL);
  EXPECT_EQ(Shown()[1].caption, "Notification");
  EXPECT_EQ(Shown()[1].text, cut);
  EXPECT_EQ(Shown()[2].text, cut);
  // The message is cut before the condition is appended, so the condition stays readable however
  // long the message is.
  EXPECT_EQ(Shown()[3].text, cut + "e - is false\n");
  // The caption keeps 255 characters: 20 for the leading words and 235 of the file name, so the
  // line number is lost here.
  EXPECT_EQ(Shown()[3].caption, ("VXASSERT failed at: " + longText).substr(0, 255));
}

TEST_F(AssertTest, ConcurrentBoxesKeepTheirOwnLabels) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string label = "L" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) Ask({label, "other"}, "%s", label.c_str());
    });
  }
  // Joining first makes it valid to read the records without the lock.
  for (std::thread& thread : threads) thread.join();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(Shown().size(), size_t(kThreads * kRounds));
  for (const Platform::MessageBoxRequest& box : Shown()) {
    ASSERT_EQ(box.labels.size(), 2u);
    // Thread 3 shows the text "L3" with the first label "L3". If labels were shared between
    // threads, a box could pair that text with the label of another thread.
    EXPECT_EQ(box.labels[0] + "\n", box.text);
  }
}
