#include "sphinxvoicecontroller/sphinxvoicecontroller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sphinxvoicecontroller/grammarrule.h"
#include "support/logcapture.h"
#include "support/spokencommands.h"
#include "support/temphome.h"
#include "support/wavcapture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A controller over a capture fed from a file (silence without one); the
// worker is stopped before the controller goes, as its owner does.
struct Recogniser {
  explicit Recogniser(const std::string& wav = "", const std::string& model = "") {
    auto source = std::make_unique<vxtest::WavCapture>(wav);
    capture = source.get();
    controller = std::make_unique<SphinxVoiceController>(model, std::move(source));
  }
  ~Recogniser() { controller->StopWorker(); }

  // Plays the file while listening and fetches once per 10 ms "frame" until
  // the file and the time to decode it are over. Waiting for phrases, it
  // goes on (up to 30 s more, for a loaded machine) until that many came.
  std::vector<std::string> Listen(size_t awaited = 0) {
    capture->Start();
    controller->StartListening();
    const auto audio = std::chrono::milliseconds(capture->FileSamples() / 16);
    const auto end = Clock::now() + audio + 1500ms;
    const auto latest = Clock::now() + audio + 30s;
    std::vector<std::string> phrases;
    std::string phrase;
    while (Clock::now() < end || (phrases.size() < awaited && Clock::now() < latest)) {
      controller->PopRecognizedPhrase(phrase);
      if (!phrase.empty()) phrases.push_back(phrase);
      std::this_thread::sleep_for(10ms);
    }
    return phrases;
  }

  // Reads the capture saw after a fetch, for a worker that must not read.
  int ReadsAfterFetch() {
    const int before = capture->Reads();
    std::this_thread::sleep_for(25ms);
    std::string phrase;
    controller->PopRecognizedPhrase(phrase);
    std::this_thread::sleep_for(60ms);
    return capture->Reads() - before;
  }

  // The same for a worker that must wake: waits for its read (the worker
  // may just have been made), then a little for any more.
  int ReadsAfterWakingFetch() {
    const int before = capture->Reads();
    std::this_thread::sleep_for(25ms);
    std::string phrase;
    controller->PopRecognizedPhrase(phrase);
    for (const auto end = Clock::now() + 10s; capture->Reads() == before && Clock::now() < end;)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(60ms);
    return capture->Reads() - before;
  }

  std::unique_ptr<SphinxVoiceController> controller;
  vxtest::WavCapture* capture = nullptr;
};

class SphinxVoiceControllerTest : public vxtest::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    vxtest::AddProgramDataToResources();
  }
  const vxtest::SpokenCommands& Spoken() {
    const vxtest::SpokenCommands* spoken = vxtest::SpokenCommands::Get();
    if (!spoken) ADD_FAILURE() << vxtest::SpokenCommands::Error();
    return *spoken;
  }
};

TEST_F(SphinxVoiceControllerTest, QueuesWhatWasSaidAsTheReferenceDecoderHearsIt) {
  const vxtest::SpokenCommands& spoken = Spoken();
  const std::string grammarFile = vxtest::ReadFile(std::string(VOXENTA_DATA_DIR) + "/speech/voicecommands.gram");
  auto root = vxtest::VolumeRoot();
  const VoiceCmd::NamedGrammarRule volumeRule("DenseVoxelViewer", root);
  struct Case {
    std::string words;
    int state;
    std::string grammar;
    std::string rule;
  } cases[] = {
      {"show confocal", VoiceCmd::MainMenuFilter, grammarFile, "voicecommands.MainMenuFilter"},
      {"annotation", VoiceCmd::DenseVoxelViewer, volumeRule.ToJsgfText("voicecommands"),
       "voicecommands.DenseVoxelViewer"},
  };
  for (const Case& c : cases) {
    Recogniser recogniser(spoken.Wav(c.words));
    SphinxVoiceController& controller = *recogniser.controller;
    ASSERT_TRUE(controller.IsInitialised());
    controller.StartWorker();
    if (c.state == VoiceCmd::DenseVoxelViewer) {
      ASSERT_TRUE(controller.SetGrammarRule(c.state, std::make_shared<VoiceCmd::NamedGrammarRule>(volumeRule)));
    }
    ASSERT_TRUE(controller.SwitchState(c.state));
    const std::vector<std::string> phrases = recogniser.Listen(1);
    EXPECT_EQ(phrases, std::vector<std::string>{c.words});
    EXPECT_EQ(phrases, spoken.Reference(spoken.Wav(c.words), c.grammar, c.rule)) << c.words;
  }
}

TEST_F(SphinxVoiceControllerTest, APhraseIsFetchedOnceAndDroppedWhenListeningEnded) {
  const vxtest::SpokenCommands& spoken = Spoken();
  {
    Recogniser recogniser(spoken.Wav("show confocal"));
    SphinxVoiceController& controller = *recogniser.controller;
    controller.StartWorker();
    ASSERT_TRUE(controller.SwitchState(VoiceCmd::MainMenuFilter));
    recogniser.capture->Start();
    controller.StartListening();
    std::string phrase;
    for (auto end = Clock::now() + 30s; phrase.empty() && Clock::now() < end; std::this_thread::sleep_for(10ms)) {
      controller.PopRecognizedPhrase(phrase);
    }
    EXPECT_EQ(phrase, "show confocal");
    controller.PopRecognizedPhrase(phrase);
    EXPECT_EQ(phrase, "");
  }
  // Fetches far apart, so that the phrase waits in the queue when the log
  // shows it; then listening ends before the next fetch. The phrase may come
  // between a look at the log and the next fetch: then that run is tried again.
  bool dropped = false;
  for (int attempt = 0; attempt < 3 && !dropped; ++attempt) {
    vxtest::LogCapture log;
    Recogniser recogniser(spoken.Wav("show confocal"));
    SphinxVoiceController& controller = *recogniser.controller;
    controller.StartWorker();
    ASSERT_TRUE(controller.SwitchState(VoiceCmd::MainMenuFilter));
    recogniser.capture->Start();
    controller.StartListening();
    std::string phrase;
    bool fetched = false;
    for (auto end = Clock::now() + 30s; Clock::now() < end;) {
      controller.PopRecognizedPhrase(phrase);
      if (!phrase.empty()) {
        EXPECT_NE(log.Text().find("Sphinx(ON): show confocal"), std::string::npos) << "fetched before the log showed it";
        fetched = true;
        break;
      }
      std::this_thread::sleep_for(300ms);
      if (log.Text().find("Sphinx(ON): show confocal") != std::string::npos) break;
    }
    if (fetched) continue;
    ASSERT_NE(log.Text().find("Sphinx(ON): show confocal"), std::string::npos);
    controller.StopListening();
    controller.PopRecognizedPhrase(phrase);
    EXPECT_EQ(phrase, "");
    dropped = true;
  }
  EXPECT_TRUE(dropped);
}

TEST_F(SphinxVoiceControllerTest, FetchesWakeTheWorkerAtMostEveryTwentyMilliseconds) {
  Recogniser recogniser;
  SphinxVoiceController& controller = *recogniser.controller;
  ASSERT_TRUE(controller.IsInitialised());
  controller.StartWorker();
  std::this_thread::sleep_for(30ms);
  // Two fetches within 20 ms wake the worker once. A pair that the machine
  // held further apart than that proves nothing: it is tried again.
  bool paired = false;
  for (int attempt = 0; attempt < 5 && !paired; ++attempt) {
    const int before = recogniser.capture->Reads();
    std::string phrase;
    const auto first = Clock::now();
    controller.PopRecognizedPhrase(phrase);
    controller.PopRecognizedPhrase(phrase);
    paired = Clock::now() - first < 15ms;
    for (const auto end = Clock::now() + 10s; recogniser.capture->Reads() == before && Clock::now() < end;)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    if (paired) {
      EXPECT_EQ(recogniser.capture->Reads() - before, 1);
    }
  }
  EXPECT_TRUE(paired);
  controller.StopWorker();
  EXPECT_EQ(recogniser.ReadsAfterFetch(), 0);
}

TEST_F(SphinxVoiceControllerTest, ChangesRestartARunningWorkerAndLeaveItStoppedOnFailure) {
  Recogniser recogniser;
  SphinxVoiceController& controller = *recogniser.controller;
  ASSERT_TRUE(controller.IsInitialised());
  controller.StartWorker();
  EXPECT_EQ(recogniser.ReadsAfterWakingFetch(), 1);

  EXPECT_TRUE(controller.SwitchState(VoiceCmd::MainMenuFilter));
  EXPECT_EQ(recogniser.ReadsAfterWakingFetch(), 1);
  auto root = vxtest::VolumeRoot();
  VoiceCmd::GrammarRegistry registry;
  registry.RegisterRule(VoiceCmd::DenseVoxelViewer, root);
  EXPECT_TRUE(controller.SetGrammarRule(VoiceCmd::DenseVoxelViewer, registry.BuildStateRule(VoiceCmd::DenseVoxelViewer)));
  EXPECT_EQ(recogniser.ReadsAfterWakingFetch(), 1);

  // A state whose search was never built: the switch fails and the worker
  // stays stopped, even across a later successful change.
  vxtest::LogCapture log;
  VoiceCmd::GrammarRegistry empty;
  EXPECT_FALSE(controller.SwitchState(7));
  Recogniser fresh;
  EXPECT_FALSE(fresh.controller->SwitchState(VoiceCmd::DenseVoxelViewer));
  EXPECT_NE(log.Text().find("@Sphinx.SwitchState: Failed to set search!"), std::string::npos);
  fresh.controller->StartWorker();
  EXPECT_FALSE(fresh.controller->SwitchState(VoiceCmd::DenseVoxelViewer));
  EXPECT_EQ(fresh.ReadsAfterFetch(), 0);
  EXPECT_TRUE(fresh.controller->SwitchState(VoiceCmd::MainMenuFilter));
  EXPECT_EQ(fresh.ReadsAfterFetch(), 0);
  // Its stop request stands until a change restores the flag of a running worker.
  fresh.controller->StartWorker();
  EXPECT_EQ(fresh.ReadsAfterFetch(), 0);
}

TEST_F(SphinxVoiceControllerTest, AFailedReadEndsTheWorkerAndARestartKeepsItsStopRequest) {
  vxtest::LogCapture log;
  Recogniser recogniser;
  SphinxVoiceController& controller = *recogniser.controller;
  controller.StartWorker();
  recogniser.capture->FailReads();
  EXPECT_EQ(recogniser.ReadsAfterWakingFetch(), 1);
  // The worker logs once its read has returned.
  for (const auto end = Clock::now() + 10s; !log.Contains("Failed to read audio.\n") && Clock::now() < end;)
    std::this_thread::sleep_for(1ms);
  EXPECT_NE(log.Text().find("Failed to read audio.\n"), std::string::npos);
  // The change restarts the worker with its stop request, so it ends at once
  // and fetches no longer wake anything.
  EXPECT_TRUE(controller.SwitchState(VoiceCmd::MainMenuFilter));
  EXPECT_EQ(recogniser.ReadsAfterFetch(), 0);
}

TEST_F(SphinxVoiceControllerTest, AMainMenuRuleInTheDefaultStateReplacesItsSearchOnly) {
  const vxtest::SpokenCommands& spoken = Spoken();
  Recogniser recogniser(spoken.Wav("annotation"));
  SphinxVoiceController& controller = *recogniser.controller;
  controller.StartWorker();
  ASSERT_TRUE(controller.SetGrammarRule(VoiceCmd::DefaultCommands,
                                        std::make_shared<VoiceCmd::NamedGrammarRule>("MainMenuFilter", vxtest::VolumeRoot())));
  // Still the default commands: "annotation" is none of them.
  for (const std::string& phrase : recogniser.Listen()) EXPECT_NE(phrase, "annotation");
  Recogniser again(spoken.Wav("annotation"));
  again.controller->StartWorker();
  ASSERT_TRUE(again.controller->SetGrammarRule(VoiceCmd::DefaultCommands,
                                               std::make_shared<VoiceCmd::NamedGrammarRule>("MainMenuFilter", vxtest::VolumeRoot())));
  ASSERT_TRUE(again.controller->SwitchState(VoiceCmd::MainMenuFilter));
  EXPECT_EQ(again.Listen(1), std::vector<std::string>{"annotation"});
}

TEST_F(SphinxVoiceControllerTest, RefusedGrammarsKeepTheOldSearch) {
  Recogniser recogniser;
  SphinxVoiceController& controller = *recogniser.controller;
  ASSERT_TRUE(controller.IsInitialised());
  vxtest::LogCapture log;
  auto named = [](std::shared_ptr<VoiceCmd::GrammarRule> rule) {
    return std::make_shared<VoiceCmd::NamedGrammarRule>("DenseVoxelViewer", rule);
  };
  auto phrase = [](const std::string& text) { return std::make_shared<VoiceCmd::GrammarPhrase>(text, false); };
  struct Case {
    const char* name;
    std::shared_ptr<VoiceCmd::NamedGrammarRule> rule;
    const char* warning;
  } refused[] = {
      {"empty", named(std::make_shared<VoiceCmd::GrammarGroup>(VoiceCmd::GrammarGroup::Sequence, false)),
       "@Sphinx.SetGrammarRule: Tried to set a empty grammar rule!"},
      {"null", nullptr, "@Sphinx.SetGrammarRule: Tried to set a empty grammar rule!"},
      {"unparsable", named(phrase("room <x")), "@Sphinx.SetGrammarRule: Failed to parse the grammar!"},
      {"unknown word", named(phrase("qzxvkw")), "@Sphinx.AddNewJsgfRule: Failed to set fsg!"},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(controller.SetGrammarRule(VoiceCmd::DenseVoxelViewer, c.rule)) << c.name;
    EXPECT_NE(log.Text().find(c.warning), std::string::npos) << c.name;
  }
  // No search was made of them...
  EXPECT_FALSE(controller.SwitchState(VoiceCmd::DenseVoxelViewer));
  // ...and a good one stays when a bad one follows.
  EXPECT_TRUE(controller.SetGrammarRule(VoiceCmd::DenseVoxelViewer, named(vxtest::VolumeRoot())));
  EXPECT_TRUE(controller.SwitchState(VoiceCmd::DenseVoxelViewer));
  EXPECT_FALSE(controller.SetGrammarRule(VoiceCmd::DenseVoxelViewer, named(phrase("qzxvkw"))));
  EXPECT_TRUE(controller.SwitchState(VoiceCmd::MainMenuFilter));
  EXPECT_TRUE(controller.SwitchState(VoiceCmd::DenseVoxelViewer));
}

TEST_F(SphinxVoiceControllerTest, AMissingModelLeavesItUninitialised) {
  vxtest::LogCapture log;
  Recogniser recogniser("", Home() + "/no-model");
  SphinxVoiceController& controller = *recogniser.controller;
  EXPECT_FALSE(controller.IsInitialised());
  EXPECT_NE(log.Text().find("W: Failed to init sphinx."), std::string::npos);
  EXPECT_NE(log.Text().find("line:"), std::string::npos);
  controller.StartWorker();
  EXPECT_EQ(recogniser.ReadsAfterFetch(), 0);
  EXPECT_FALSE(controller.SwitchState(VoiceCmd::DefaultCommands));
  EXPECT_NE(log.Text().find("@Sphinx.SwitchState: Sphinx had not been initialized!"), std::string::npos);
  // Listening and fetching still work on the empty queue.
  controller.StartListening();
  EXPECT_TRUE(controller.IsListening());
  std::string phrase = "stale";
  controller.PopRecognizedPhrase(phrase);
  EXPECT_EQ(phrase, "");
}

// Restarts race the worker's waits and fetches; under ThreadSanitizer this
// shows that no flag or wake-up is shared unguarded and no stop is lost.
TEST_F(SphinxVoiceControllerTest, ThreadsSurviveAThousandRestarts) {
  Recogniser recogniser;
  SphinxVoiceController& controller = *recogniser.controller;
  ASSERT_TRUE(controller.IsInitialised());
  recogniser.capture->Start();
  controller.StartWorker();
  std::string phrase;
  for (int i = 0; i < 1000; ++i) {
    if (i % 3 == 0) controller.StartListening();
    if (i % 5 == 0) controller.StopListening();
    ASSERT_TRUE(controller.SwitchState(i % 2));
    controller.PopRecognizedPhrase(phrase);
    if (i % 100 == 0) std::this_thread::sleep_for(25ms);
  }
  const auto start = Clock::now();
  controller.StopWorker();
  EXPECT_LT(Clock::now() - start, 10s);
}

}  // namespace
