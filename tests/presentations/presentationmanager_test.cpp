// Playing presentations written by the presentation oracle: the order of
// their items, jumping between them, refusals, the host's callbacks, the
// exercise results read back with Python's csv module, and filming a
// playback (checked with ffprobe).
#include "presentations/presentationmanager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture/capturemanager.h"
#include "capture/keyframecapturereceiver.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "datalibraries/presentationlibrary.h"
#include "foundation/voxels/raster.h"
#include "keyframemanager/keyframemanager.h"
#include "narration/narrationplayer.h"
#include "presentations/exercises.h"
#include "presentations/learningmodule.h"
#include "presentations/learningmodulestate.h"
#include "qxframework/qxcommon/csharpcallback.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "vrscene/hud.h"
#include "vrscene/vrsession.h"

namespace {

namespace fs = std::filesystem;

// Binary mode reads the bytes unchanged, so results can be compared exactly. A file that cannot be
// opened gives an empty string, not an error.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The manager is handed the address of a counter, so a counter has to be taken out of the manager
// again before it goes out of scope.
struct Counter : CSharpCallback {
  void PerformVoidCallback() override { ++count; }
  int count = 0;
};

// Fixture for playing presentations in a VR session. Its helpers reach the manager, the narration
// player and the learning modules through the session's core. Stopping the manager and stopping
// the player are separate steps, which is why the tests and TearDown do both.
class PresentationManagerTest : public vxtest::VRSession {
 protected:
  void SetUp() override {
    VRSession::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be asked for here
    // before the library folder is touched.
    if (IsSkipped()) return;
    fs::create_directories(Folder());
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when there may be no core to clean up.
    if (m_core) {
      Manager().StopPlaying();
      if (Player().GetState() == NarrationPlayer::Playing) Player().StopPlaying();
      // Takes away the receiver a filming test may have left, so that it does not stay with the
      // capture manager past the test.
      if (m_core->GetCaptureManager()) m_core->GetCaptureManager()->SetReciever(nullptr);
    }
    VRSession::TearDown();
  }

  static fs::path Folder() { return QX::Location::GetFolder(QX::Location::ProgramData) / PresentationLibrary::kFolder; }
  PresentationManager& Manager() { return *m_core->GetPresentationManager(); }
  NarrationPlayer& Player() { return *m_core->GetNarrationPlayer(); }
  LearningModuleState& Learning() { return *m_core->GetLearningModuleState(); }
  HUD& Hud() { return *m_core->GetHUD(); }

  // The oracle writes "<name>.vxp" into the library from the description.
  void Write(const std::string& name, const std::string& spec) {
    const vxtest::ProcessResult made =
        vxtest::RunOracle("presentation.py", {"build", spec, (Folder() / (name + ".vxp")).string()});
    ASSERT_ORACLE_OK(made);
    // The file was written behind the library's back. PlayPresentation looks names up in the
    // library, so without the reload a new name would not be found.
    m_core->GetPresentationLibrary()->ReloadLibrary();
  }

  // What plays now: the narration's name or "module <name>"; "" when nothing.
  std::string Playing() {
    // The order of the checks matters: the manager's state comes first, then the player's, and a
    // module is assumed when the manager plays but no narration does.
    if (Manager().GetState() != PresentationManager::Playing) return "";
    if (Player().GetState() == NarrationPlayer::Playing) return Player().GetPlayingName();
    return "module " + Learning().GetCurrentLearningModule().GetName();
  }
  // One frame: the narration player and the learning modules, then the manager.
  void Frame() {
    // The player and the modules go first so that the manager, updated last, sees an item that
    // ended in this same frame and starts the next one at once. With the manager first, the change
    // would come a frame later.
    Player().Update(0.016f);
    Learning().Update(0.016f);
    Manager().Update();
  }
  // Every item in turn until the presentation ends (at most 20 frames).
  std::vector<std::string> PlayThrough() {
    std::vector<std::string> seen;
    // The limit keeps a presentation that does not end from hanging the test; a caller can then
    // see that the manager is still not Idle.
    for (int i = 0; i < 20 && Manager().GetState() == PresentationManager::Playing; ++i) {
      const std::string now = Playing();
      // A name is noted when it differs from the one before, so an item lasting several frames
      // counts once. Two neighbouring items of the same name would also be merged into one, so
      // specs need distinct names there.
      if (seen.empty() || seen.back() != now) seen.push_back(now);
      Frame();
    }
    return seen;
  }
};

// An entry of "order" is a kind, not an index: 0 takes the next narration and 1 the next module.
// [0, 1, 0] therefore plays A, Quiz, B. The narrations last 4 + 6 = 10 seconds.
constexpr const char* kTwoNarrationsAndAModule = R"({"version": 3, "title": "Mixed",
  "narrations": [{"name": "A", "seconds": 4}, {"name": "B", "seconds": 6}],
  "modules": [{"name": "Quiz"}], "order": [0, 1, 0]})";

TEST_F(PresentationManagerTest, ItemsPlayInListOrderOrInPresentationOrder) {
  // The two lists are used up separately, each from its own start. With [1, 0, 0] the module M
  // comes first, then A and B in list order. Version 2 has no order entries, so its narrations
  // simply follow their list.
  const struct {
    const char* title;
    const char* spec;
    std::vector<std::string> items;
  } cases[] = {
      {"version 2: the narrations in list order",
       R"({"version": 2, "narrations": [{"name": "C"}, {"name": "A"}, {"name": "B"}]})", {"C", "A", "B"}},
      {"version 3: presentationOrder", kTwoNarrationsAndAModule, {"A", "module Quiz", "B"}},
      {"version 3: narrations in the order's turn",
       R"({"version": 3, "narrations": [{"name": "A"}, {"name": "B"}], "modules": [{"name": "M"}],
           "order": [1, 0, 0]})",
       {"module M", "A", "B"}},
      {"modules only", R"({"version": 3, "modules": [{"name": "M1"}, {"name": "M2"}], "order": [1, 1]})",
       {"module M1", "module M2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The cases share one file name, so each overwrites the file of the case before and relies on
    // the reload in Write.
    Write("talk", c.spec);
    ASSERT_TRUE(Manager().PlayPresentation("talk"));
    EXPECT_EQ(PlayThrough(), c.items);
    // Idle shows that PlayThrough stopped because the presentation ended and not because it ran
    // out of frames.
    EXPECT_EQ(Manager().GetState(), PresentationManager::Idle);
    EXPECT_TRUE(Manager().GetCurrentPresentation().narrations.empty()) << "the record is reset at the end";
    // The path outlives the record: it still names the presentation that has just ended.
    EXPECT_EQ(Manager().GetCurrentPresentationFilePath(), Folder() / "talk.vxp");
  }
}

TEST_F(PresentationManagerTest, ListIndexesFollowTheOrderEntries) {
  Write("mixed", kTwoNarrationsAndAModule);
  ASSERT_TRUE(Manager().PlayPresentation("mixed"));
  // The expected narration and module are the numbers of such entries before the index. For index
  // 2, entries 0 and 1 are one narration and one module, giving 1 and 1. For index 1 only a
  // narration lies before it, giving 1 and 0. Indexes 3, 7 and -1 are outside the three entries
  // and set all three values to 0.
  const struct {
    int index;
    int order, narration, module;
  } cases[] = {
      {2, 2, 1, 1}, {1, 1, 1, 0}, {0, 0, 0, 0}, {3, 0, 0, 0}, {7, 0, 0, 0}, {-1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("MoveIndexesForward(" + std::to_string(c.index) + ")");
    // Despite the name, the cases run from 2 down to 0, so the indexes must be able to go back as
    // well. The return value is the number of items, whatever index was asked for.
    EXPECT_EQ(Manager().MoveIndexesForward(c.index), 3);
    EXPECT_EQ(Manager().GetPresentationIndex(), c.order);
    EXPECT_EQ(Manager().GetNarrationIndex(), c.narration);
    EXPECT_EQ(Manager().GetLearningModuleIndex(), c.module);
  }
  EXPECT_EQ(Manager().GetCurrentPresentationNumberOfItems(), 3);
  // Only the narrations count, 4 + 6 seconds; the module between them adds nothing.
  EXPECT_EQ(Manager().GetCurrentPlayingPresentationDuration(), 10);
  // The elapsed time is what lies before the named narration: A's 4 seconds for B, and nothing for
  // A itself.
  EXPECT_FLOAT_EQ(Manager().GetElapsedPresentationTime("B"), 4.0f);
  EXPECT_FLOAT_EQ(Manager().GetElapsedPresentationTime("A"), 0.0f);
  EXPECT_FLOAT_EQ(Manager().GetElapsedPresentationTime("nowhere"), 10.0f) << "a name not there: the whole";
  EXPECT_EQ(Manager().GetPresentationDuration("mixed"), 10);
  // A path in place of a library name gives a duration of 0.
  EXPECT_EQ(Manager().GetPresentationDuration("../presentation/mixed"), 0);

  // A start index inside the order starts there; outside it, at the first item.
  Manager().StopPlaying();
  // Stopping the manager does not take the place of stopping the player, so both are stopped
  // before the next start.
  Player().StopPlaying();
  // Index 2 is the third order entry, the second narration. It starts directly, without playing A
  // or the module first.
  ASSERT_TRUE(Manager().PlayPresentation("mixed", 2));
  EXPECT_EQ(Playing(), "B");
  Manager().StopPlaying();
  Player().StopPlaying();
  ASSERT_TRUE(Manager().PlayPresentation("mixed", 9));
  EXPECT_EQ(Playing(), "A");
}

TEST_F(PresentationManagerTest, NextOnTheLastItemEndsAndPreviousOnTheFirstRestarts) {
  // The stepping rules must be the same with and without order entries, so both versions go
  // through the same steps.
  for (const char* spec : {R"({"version": 2, "narrations": [{"name": "A"}, {"name": "B"}]})",
                           R"({"version": 3, "narrations": [{"name": "A"}, {"name": "B"}], "order": [0, 0]})"}) {
    SCOPED_TRACE(spec);
    Write("two", spec);
    ASSERT_TRUE(Manager().PlayPresentation("two"));
    EXPECT_EQ(Playing(), "A");
    // At index 0 there is nothing before the item, so A starts again and the index stays 0 instead
    // of becoming -1.
    Manager().PlayPreviousPresentationItem();
    EXPECT_EQ(Playing(), "A");
    EXPECT_EQ(Manager().GetPresentationIndex(), 0);
    Manager().PlayNextPresentationItem();
    EXPECT_EQ(Playing(), "B");
    EXPECT_EQ(Manager().GetPresentationIndex(), 1);
    // Next on the last item stops the narration but leaves the manager Playing. Its Update then
    // finds nothing left to play and goes Idle, so code that checks the state straight after Next
    // still sees Playing.
    Manager().PlayNextPresentationItem();
    EXPECT_EQ(Player().GetState(), NarrationPlayer::Idle) << "the last item stops";
    EXPECT_EQ(Manager().GetState(), PresentationManager::Playing) << "until the next update";
    Manager().Update();
    EXPECT_EQ(Manager().GetState(), PresentationManager::Idle);

    ASSERT_TRUE(Manager().PlayPresentation("two"));
    // Setting the index also starts the item there: B plays without a frame in between.
    Manager().SetPresentationIndex(1);
    EXPECT_EQ(Playing(), "B");
    Manager().StopPlaying();
    Player().StopPlaying();
  }
}

TEST_F(PresentationManagerTest, RefusedPresentationsLeaveNothingPlaying) {
  Write("empty", R"({"version": 3, "title": "Empty"})");
  Write("future", R"({"version": 3, "minBuild": 5000, "narrations": [{"name": "A"}], "order": [0]})");
  // The length is given because the bytes contain zeros, at the first of which a plain C string
  // would end. The temporary stream closes at the end of the statement, so the file is complete
  // before the library reads it.
  std::ofstream(Folder() / "broken.vxp", std::ios::binary) << std::string("\x03\x00\x00\x00", 4);
  // A narration count far past the bytes there are.
  std::ofstream(Folder() / "counts.vxp", std::ios::binary)
      << std::string("\x02\x00\x00\x00\x00\x00", 6) << std::string(16, '\0') << std::string("\0\0\0\0", 4)
      << std::string(8, '\0') << std::string(8, '\0') << std::string("\xff\xff\xff\x7f", 4);
  // These two files did not go through Write, which would have reloaded the library.
  m_core->GetPresentationLibrary()->ReloadLibrary();
  // The warning must match the HUD text exactly, while the log entry need only be contained in the
  // captured log. A name with path parts is refused as unknown and shows nothing on the HUD, even
  // where a presentation of that last name exists.
  const struct {
    const char* name;
    int build;
    const char* warning;  // "" when the HUD shows nothing new
    const char* log;
  } cases[] = {
      {"empty", 100, "Invalid or Corrupt Presentation File", ""},
      {"broken", 100, "Invalid or Corrupt Presentation File", "because its file is corrupt"},
      {"counts", 100, "Invalid or Corrupt Presentation File", "because its file is corrupt"},
      {"future", 4999, "Update Required", ""},
      {"../presentation/empty", 100, "", "No presentation named"},
      {"nowhere/../future", 100, "", "No presentation named"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Build 4999 is one short of the 5000 that "future" asks for, which tests the edge of the
    // check.
    m_core->SetBuildNumber(c.build);
    // Clears the warning of the case before, which could otherwise pass for this one's or spoil a
    // case that expects none.
    Hud().ShowMessage("", 0);
    vxtest::LogCapture log;
    EXPECT_FALSE(Manager().PlayPresentation(c.name));
    EXPECT_EQ(Manager().GetState(), PresentationManager::Idle);
    EXPECT_EQ(Player().GetState(), NarrationPlayer::Idle);
    EXPECT_EQ(Hud().GetMessageText(), c.warning);
    EXPECT_TRUE(log.Contains(c.log)) << log.Text();
  }
  // A build new enough, and build 0 (a developer's), play it.
  for (const int build : {5000, 0}) {
    m_core->SetBuildNumber(build);
    ASSERT_TRUE(Manager().PlayPresentation("future")) << build;
    Manager().StopPlaying();
    Player().StopPlaying();
  }
  // Playing while one plays is refused and changes nothing.
  ASSERT_TRUE(Manager().PlayPresentation("future"));
  EXPECT_FALSE(Manager().PlayPresentation("empty"));
  // The refused call must not have replaced the path of the presentation that is playing.
  EXPECT_EQ(Manager().GetCurrentPresentationFilePath(), Folder() / "future.vxp");
}

TEST_F(PresentationManagerTest, CheckProjectsNamesWhatTheVolumeLibraryLacks) {
  Write("projects", R"({"version": 3, "narrations": [{"name": "A"}], "order": [0],
                        "projects": [["brain", "ab12", ""], ["heart", "cd34", ""]]})");
  Write("none", R"({"version": 3, "narrations": [{"name": "A"}], "order": [0]})");
  // The names come back in the file's order, taken from the first string of each project entry.
  EXPECT_EQ(Manager().CheckProjects("projects"), (std::vector<std::string>{"brain", "heart"}));
  EXPECT_EQ(Hud().GetMessageText(), "You are missing projects \nshown in this presentation");
  // Emptied so that the last check can tell that neither a presentation without projects nor an
  // unknown name brings up the message.
  Hud().ShowMessage("", 0);
  EXPECT_TRUE(Manager().CheckProjects("none").empty());
  EXPECT_TRUE(Manager().CheckProjects("unknown").empty());
  EXPECT_EQ(Hud().GetMessageText(), "");
}

TEST_F(PresentationManagerTest, TheHostsCallbacksFireWhenTheyShould) {
  // These live on the stack while the manager holds pointers to them. The loop at the end removes
  // them, because TearDown stops the manager after this function's locals are gone.
  Counter play, stop, highlight, overview;
  Manager().SetPlayPresentationCallback(&play);
  Manager().SetStopPresentationCallback(&stop);
  Manager().SetUpdateHighlightedNarrationCallback(&highlight);
  Manager().SetUpdatePresentationOverviewCallback(&overview);
  Write("two", R"({"version": 2, "narrations": [{"name": "A"}, {"name": "B"}]})");
  Write("future", R"({"version": 2, "minBuild": 9000, "narrations": [{"name": "A"}]})");
  m_core->SetBuildNumber(100);

  // Captures by reference, so each call reads the present counts, in the order play, stop,
  // highlight, overview.
  const auto counts = [&] { return std::vector<int>{play.count, stop.count, highlight.count, overview.count}; };
  // The stop callback belongs to a change of state, not to the call: with nothing playing it stays
  // silent.
  Manager().StopPlaying();
  EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 0})) << "stopping while stopped";
  EXPECT_FALSE(Manager().PlayPresentation("future"));
  EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 0})) << "a failed check";
  ASSERT_TRUE(Manager().PlayPresentation("two"));
  EXPECT_EQ(counts(), (std::vector<int>{1, 0, 0, 0}));
  // The player was not updated, so A is still running and the manager has no reason to move on.
  Manager().Update();
  EXPECT_EQ(counts(), (std::vector<int>{1, 0, 0, 0})) << "an update while the narration plays does nothing";
  Frame();  // A ends, B starts
  EXPECT_EQ(counts(), (std::vector<int>{1, 0, 1, 0}));
  Manager().UpdatePresentationOverview();
  EXPECT_EQ(counts(), (std::vector<int>{1, 0, 1, 1}));
  Player().StopPlaying();
  // The argument marks a play as pending, and the next successful PlayPresentation clears the
  // mark. The stop callback fires here as for a plain stop. Unlike reaching the end, which resets
  // the record, a stop leaves both narrations in it.
  Manager().StopPlaying(true);
  EXPECT_TRUE(Manager().GetIsPendingPlay());
  EXPECT_EQ(counts(), (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(Manager().GetCurrentPresentation().narrations.size(), 2u) << "a stop keeps the record";
  EXPECT_TRUE(Manager().PlayPresentation(fs::path(Folder() / "two.vxp")));
  EXPECT_FALSE(Manager().GetIsPendingPlay());
  EXPECT_EQ(counts(), (std::vector<int>{2, 1, 1, 1}));
  Manager().SetElapsedSeconds(12.5f);
  EXPECT_FLOAT_EQ(Manager().GetElapsedSeconds(), 12.5f);
  // The counters go with this test.
  for (auto set : {&PresentationManager::SetPlayPresentationCallback, &PresentationManager::SetStopPresentationCallback,
                   &PresentationManager::SetUpdateHighlightedNarrationCallback,
                   &PresentationManager::SetUpdatePresentationOverviewCallback})
    (Manager().*set)(nullptr);
}

// A test exercise whose results are set from outside.
class FixedExercise : public IExercise {
 public:
  // The base is given no core, since the exercise is only formatted and not played. The results
  // are set in the body, after the base constructor has run, so they replace whatever it set.
  FixedExercise(const Results& results, bool completed) : IExercise(nullptr, "prompt", "", 1) {
    m_results = results;
    m_completed = completed;
  }
  void Init(Core*) override {}
  bool GetIsFailable() const override { return false; }
};

TEST_F(PresentationManagerTest, ResultsAreQuotedSoCsvReadersGetThemBack) {
  // Times round to whole seconds: 65.4 gives 00:01:05 and 3599.5 carries over to 01:00:00. Hours
  // may pass two digits, as 360000 seconds are 100:00:00. Texts starting with =, +, - or @ get an
  // apostrophe in front, so a spreadsheet does not take them for formulas, while the number -1
  // stays as it is.
  const struct {
    IExercise::Results results;
    bool completed;
    const char* row;  // as Python's csv module reads it back, fields joined by "|"
  } cases[] = {
      {{"plain", 65.4f, 3, 5, "heart", "lung"}, true, "plain|Yes|00:01:05|heart|lung|3|5"},
      {{"a, b", 3599.5f, 0, 1, "say \"hi\"", "two\nlines"}, false, "a, b|No|01:00:00|say \"hi\"|two\nlines|0|1"},
      {{"=HYPERLINK(\"x\")", 0.4f, 1, 1, "+1", "@me"}, true, "'=HYPERLINK(\"x\")|Yes|00:00:00|'+1|'@me|1|1"},
      {{"-2", 360000.0f, -1, 2, "", "\r\n"}, true, "'-2|Yes|100:00:00||\r\n|-1|2"},
  };
  LearningModule module("Quiz");
  // The cases share one module, so the file has the header and four rows, and a badly quoted field
  // could also upset the rows after it.
  for (const auto& c : cases) {
    LearningModule::ExerciseInfo info;
    info.type = LearningModule::PromptExerciseType;
    info.exercise = std::make_shared<FixedExercise>(c.results, c.completed);
    module.AddExercise(info);
  }
  const fs::path csv = fs::path(Home()) / "results.csv";
  // Binary mode, and newline="" on the Python side, keep the line breaks inside fields as they
  // were written.
  std::ofstream(csv, std::ios::binary) << PresentationManager::FormatResults(module);
  std::vector<std::string> args = {
      csv.string(),
      "Explanation|Completed|Time (hrs:mins:secs)|Chosen Answer|Correct Answer|Points Earned|Possible Points"};
  for (const auto& c : cases) args.push_back(c.row);
  const vxtest::ProcessResult compare = vxtest::RunPython(R"(
import csv, sys
with open(sys.argv[1], newline="") as f:
    rows = ["|".join(r) for r in csv.reader(f)]
want = sys.argv[2:]
for i, (got, exp) in enumerate(zip(rows, want)):
    if got != exp:
        print("row %d: got %r, want %r" % (i, got, exp))
if len(rows) != len(want):
    print("rows: got %d, want %d" % (len(rows), len(want)))
)",
                                                          args);
  ASSERT_ORACLE_OK(compare);
  // The script reports differences by printing them and still exits normally, so the empty output
  // is the real check. It compares the row counts separately, because zip stops at the shorter
  // list.
  EXPECT_EQ(compare.output, "");
}

TEST_F(PresentationManagerTest, ResultsFileIsReplacedOnlyWhenAModuleRan) {
  const fs::path results = QX::Location::GetFolder(QX::Location::Documents) / PresentationManager::kResultsFile;
  fs::create_directories(results.parent_path());
  // Stands for the results of a former run; the text is easy to tell from real results.
  std::ofstream(results) << "earlier results";
  Write("narration", R"({"version": 3, "narrations": [{"name": "A"}], "order": [0]})");
  ASSERT_TRUE(Manager().PlayPresentation("narration"));
  PlayThrough();
  EXPECT_EQ(ReadAll(results), "earlier results") << "a narration-only presentation keeps them";

  // One prompt exercise completed after 65.4 seconds.
  Write("quiz", R"({"version": 3, "modules": [{"name": "Quiz", "exercises": [
      {"version": 1, "type": 3, "cv": 1, "prompt": "Read", "explanation": "Done, \"really\"", "points": 2}]}],
      "order": [1]})");
  ASSERT_TRUE(Manager().PlayPresentation("quiz"));
  // PlayPresentation has already started the module, so the exercise is there before the first
  // frame.
  ASSERT_NE(Learning().GetCurrentExercise(), nullptr);
  // Time and completion are set by hand. PlayThrough then runs to the end of the presentation,
  // after which the results are expected in the file.
  Learning().GetCurrentExercise()->ElapseTime(65.4f);
  Learning().GetCurrentExercise()->Complete();
  PlayThrough();
  // Comparing the whole file shows that the earlier text is replaced, not added to. The
  // explanation has a comma and quotes, so it is put in quotes and its own are doubled. A prompt
  // has no answers, hence N/A twice, and completing it earns its 2 points.
  EXPECT_EQ(ReadAll(results), std::string(PresentationManager::kResultsHeader) +
                                  "\n\"Done, \"\"really\"\"\",Yes,00:01:05,N/A,N/A,2,2");
}

TEST_F(PresentationManagerTest, RecordVideoFilmsNextToEarlierFilmsUntilTheEnd) {
  ConfigManager::SetVariable("videoCaptureResolution", 48);
  ConfigManager::SetVariable("videoCaptureMode", std::string("Mono"));
  ConfigManager::SetVariable("captureFrameRate", 30);
  Write("Tour", R"({"version": 3, "title": "Tour", "narrations": [{"name": "A"}], "order": [0]})");
  const fs::path videos = QX::Location::GetFolder(QX::Location::UserVideos);
  fs::create_directories(videos);
  // Each file holds its own name, so the test can see later that neither was overwritten. With
  // Tour and Tour2 taken, the next free name is Tour3.
  for (const char* earlier : {"Tour.mp4", "Tour2.mp4"}) std::ofstream(videos / earlier) << earlier;
  ASSERT_TRUE(Manager().PlayPresentation("Tour"));
  Manager().RecordVideo("");
  // The path has no extension yet; the finished film is found as Tour3.mp4.
  EXPECT_EQ(fs::path(Manager().GetVideoPath()), videos / "Tour3");
  EXPECT_TRUE(m_core->GetKeyFrameManager()->GetShouldStartCapture());
  std::shared_ptr<CaptureReciever> receiver = m_core->GetCaptureManager()->GetCaptureReceiver();
  ASSERT_NE(receiver, nullptr);
  // 48 x 16 / 9 is 85.33, which comes down to the even number 84.
  EXPECT_EQ(receiver->GetSize(), glm::ivec2(84, 48)) << "16:9 of 48, even";
  // The test pushes the frames itself, at the size the receiver reported. The first byte of the
  // rows goes from 0 to 180, so the frames differ and the value still fits a byte.
  for (int n = 0; n < 10; ++n) {
    Raster frame = Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(84, 48, 1));
    for (int y = 0; y < 48; ++y) frame.GetScanLinePtr(y, 0)[0] = static_cast<unsigned char>(n * 20);
    receiver->PushFrame(frame);
  }
  // The film has to count as running before the presentation ends, since that end is what should
  // finish it.
  m_core->GetKeyFrameManager()->SetIsCapturing(true);
  EXPECT_FALSE(receiver->IsDone());
  PlayThrough();
  EXPECT_TRUE(receiver->IsDone()) << "the end of the presentation ends the film";
  m_core->GetKeyFrameManager()->SetIsCapturing(false);
  m_core->GetCaptureManager()->SetReciever(nullptr);
  // The capture manager's reference and this one are both dropped before the film is probed, so
  // the test does not keep the receiver alive.
  receiver.reset();
  for (const char* earlier : {"Tour.mp4", "Tour2.mp4"}) EXPECT_EQ(ReadAll(videos / earlier), earlier);
  const vxtest::ProcessResult probe = vxtest::RunProcess(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", (videos / "Tour3.mp4").string()});
  EXPECT_EQ(probe.exitCode, 0) << probe.output;
  EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;

  // A hostile name stays one file of the Videos folder.
  Manager().RecordVideo("../../escape");
  EXPECT_EQ(fs::path(Manager().GetVideoPath()).parent_path(), videos);
  m_core->GetCaptureManager()->SetReciever(nullptr);
}

}  // namespace
