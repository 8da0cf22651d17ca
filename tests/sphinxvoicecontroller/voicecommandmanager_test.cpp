/*
 * Drives VoiceCommandManager with a fake recogniser and reads back what the manager asked of it.
 * Session wires the two together, and a test then feeds key events, frame times, menu states or
 * phrases to the manager and compares the fake's records. Time passes through the argument of
 * Update, so no test waits on a clock. Recognised phrases leave as VoiceCommandEvent, which
 * Receiver collects from an event manager. The last test uses the real SphinxVoiceController with
 * a model path that leads nowhere.
 */
#include "sphinxvoicecontroller/voicecommandmanager.h"

#include <gtest/gtest.h>

#include "core/inputmanager.h"
#include "qxframework/qxevents.h"
#include "sphinxvoicecontroller/grammarrule.h"
#include "sphinxvoicecontroller/sphinxvoicecontroller.h"
#include "sphinxvoicecontroller/voicecommandevent.h"
#include "support/logcapture.h"
#include "support/temphome.h"
#include "support/wavcapture.h"

namespace VoiceCmd {
namespace {

// A recogniser that records what the manager asks of it.
class RecordingController : public IVoiceController {
 public:
  // Hands the phrase over once: after the swap to empty, the next call returns "" until a test
  // sets waiting again.
  void PopRecognizedPhrase(std::string& out) override {
    out = waiting;
    waiting.clear();
  }
  void StartListening() override { listening = true; }
  void StopListening() override { listening = false; }
  bool IsListening() override { return listening; }
  void StartWorker() override { ++workerStarts; }
  void StopWorker() override {}
  // Keeps the whole history and not just the latest state, so a missing, repeated or misplaced
  // switch shows up in the comparison.
  bool SwitchState(int state) override {
    switches.push_back(state);
    return true;
  }
  // Stores the rule as JSGF text, which lets a test compare one string. A null rule is recorded as
  // "", and a later call overwrites an earlier one.
  bool SetGrammarRule(int state, std::shared_ptr<NamedGrammarRule> rule) override {
    lastRule = rule ? rule->ToJsgfRule(true) : "";
    return true;
  }

  bool listening = false;
  int workerStarts = 0;
  std::vector<int> switches;
  std::string waiting;
  std::string lastRule;
};

// A manager that already has its recogniser. The manager owns the fake, and controller is a
// borrowed pointer that must not be used after the manager is gone.
struct Session {
  Session() {
    auto owned = std::make_unique<RecordingController>();
    // Taken before the move, because owned is null once the manager has it.
    controller = owned.get();
    manager.InitVoiceController(std::move(owned));
  }
  VoiceCommandManager manager;
  RecordingController* controller = nullptr;
};

// Copies each event, since the reference is only known to be good during the call.
struct Receiver : QX::EventReceiver<VoiceCommandEvent> {
  void EventReceiver_OnEvent(const VoiceCommandEvent& event) override { events.push_back(event); }
  std::vector<VoiceCommandEvent> events;
};

TEST(VoiceCommandManager, InitStartsTheWorkerAndSelectsTheDefaultState) {
  Session s;
  EXPECT_EQ(s.controller->workerStarts, 1);
  // Exactly one switch, to state 0: start-up neither repeats the selection nor passes through
  // another state.
  EXPECT_EQ(s.controller->switches, std::vector<int>{0});
  // The opened volume's state has the manager's own "close" from the start.
  EXPECT_EQ(s.controller->lastRule, "public <DenseVoxelViewer> = (close)");
  // A second call keeps the recogniser it has.
  s.manager.InitVoiceController(std::make_unique<RecordingController>());
  // Comparing addresses shows that the second fake was not installed in place of the first.
  EXPECT_EQ(s.manager.GetController(), s.controller);
}

// Frames of 0.1 s; "P" presses the key, "R" releases it, "." is a frame.
TEST(VoiceCommandManager, PushToTalkListensOnlyAfterHalfASecond) {
  // The scripts and the expected strings differ in length: listening has one digit for each ".",
  // none for "P" or "R". "P......R.." has eight frames and gives "00000100": five frames make 500
  // ms, which is not yet past the limit, the sixth makes 600 ms and turns listening on, and the
  // first frame after the release turns it off. The two short presses hold the key for six frames
  // in all, so they would also reach 600 ms if the first press's time were carried over.
  struct Case {
    const char* name;
    const char* script;
    const char* listening;  // after each frame: 1 listening, 0 not
  } cases[] = {
      {"held 0.4 s", "P....R..", "000000"},
      // listening from the first frame past 500 ms to the first after release
      {"held 0.6 s", "P......R..", "00000100"},
      {"two short presses", "P...R..P...R..", "0000000000"},
  };
  for (const Case& c : cases) {
    Session s;
    // Declared after the session, so it is destroyed before it at the end of each case.
    InputManager input;
    s.manager.RegisterInput(&input);
    std::string seen;
    for (const char* step = c.script; *step; ++step) {
      QX::BasicEvents::OnKeyEvent key;
      key.key = VoiceCommandManager::kPushToTalkKey;
      // Key steps go through the input manager, as real key events would, and take no time. Their
      // effect is sampled at the next frame.
      if (*step == 'P' || *step == 'R') {
        key.action = *step == 'P' ? InputManager::Press : InputManager::Release;
        input.EventReceiver_OnEvent(key);
        continue;
      }
      s.manager.Update(0.1f);
      seen += s.controller->listening ? '1' : '0';
    }
    EXPECT_EQ(seen, c.listening) << c.name;
    EXPECT_FALSE(s.controller->listening) << c.name;
    // Undoes RegisterInput while the manager and the input are both still alive.
    input.RemoveCallbacks(&s.manager);
  }
  // Listening ends with the held time back at zero.
  Session s;
  // Calls the handlers directly, without an InputManager. Six frames of 0.1 s are 600 ms, one
  // frame past the limit.
  s.manager.OnPushToTalkPressed();
  for (int i = 0; i < 6; ++i) s.manager.Update(0.1f);
  EXPECT_TRUE(s.controller->listening);
  s.manager.OnPushToTalkReleased();
  s.manager.Update(0.1f);
  EXPECT_FALSE(s.controller->listening);
  // Update takes seconds while this counter is in milliseconds.
  EXPECT_EQ(s.manager.GetPushToTalkMs(), 0.0f);
}

TEST(VoiceCommandManager, StatesFollowTheMenusAndTheOutermostStays) {
  Session s;
  // Popping with one state left is accepted and does nothing: the stack stays {0}, and the switch
  // list below has no entry for it.
  s.manager.PopState();
  EXPECT_EQ(s.manager.GetStateStack(), std::vector<int>{0});
  s.manager.PushState(MainMenuFilter);
  s.manager.PushState(DenseVoxelViewer);
  s.manager.PopState();
  EXPECT_EQ(s.manager.GetStateStack(), (std::vector<int>{0, 1}));
  // In order: 0 from the start-up, 1 and 2 from the two pushes, and 1 again because a pop selects
  // the state it uncovers.
  EXPECT_EQ(s.controller->switches, (std::vector<int>{0, 1, 2, 1}));
  s.manager.ResetStates();
  EXPECT_EQ(s.manager.GetStateStack(), std::vector<int>{0});
  // The reset adds a single 0. It goes straight to the outermost state and does not step down
  // through the ones between.
  EXPECT_EQ(s.controller->switches, (std::vector<int>{0, 1, 2, 1, 0}));
}

TEST(VoiceCommandManager, GrammarOfAStateComesFromItsRegisteredRoots) {
  Session s;
  auto root = std::make_shared<GrammarGroup>(GrammarGroup::Sequence, false);
  root->AddPhrase("room");
  s.manager.GetGrammarRegistry()->RegisterRule(DenseVoxelViewer, root);
  EXPECT_TRUE(s.manager.UpdateGrammarRule(DenseVoxelViewer));
  // The registered root joins the manager's own "close" as a further alternative and does not
  // replace it.
  EXPECT_EQ(s.controller->lastRule, "public <DenseVoxelViewer> = (close|room)");
}

// Roots registered before the recogniser exists reach it when it is made,
// each state's before the innermost state is selected.
TEST(VoiceCommandManager, RootsRegisteredEarlierReachANewRecogniser) {
  // A bare manager and not a Session, which would already have made its recogniser.
  VoiceCommandManager manager;
  auto tools = std::make_shared<GrammarGroup>(GrammarGroup::Sequence, false);
  tools->AddPhrase("camera");
  manager.GetGrammarRegistry()->RegisterRule(DefaultCommands, tools);
  manager.PushState(DenseVoxelViewer);
  EXPECT_FALSE(manager.UpdateGrammarRule(DefaultCommands));  // no recogniser yet

  // Puts both kinds of call into one list, because the base class records them separately and
  // would lose their order relative to each other.
  struct Log : RecordingController {
    bool SetGrammarRule(int state, std::shared_ptr<NamedGrammarRule> rule) override {
      events.push_back("rule " + std::to_string(state) + ": " + rule->ToJsgfRule(true));
      return true;
    }
    bool SwitchState(int state) override {
      events.push_back("switch " + std::to_string(state));
      return true;
    }
    std::vector<std::string> events;
  };
  auto owned = std::make_unique<Log>();
  Log* log = owned.get();
  manager.InitVoiceController(std::move(owned));
  // State 1 has no root and gets no rule. The single switch goes to 2, the innermost state,
  // although 0 lies below it on the stack, and it comes last so that the state's grammar is in
  // place when it is selected.
  EXPECT_EQ(log->events, (std::vector<std::string>{"rule 0: public <DefaultCommands> = (camera)",
                                                   "rule 2: public <DenseVoxelViewer> = (close)", "switch 2"}));
}

TEST(VoiceCommandManager, PhrasesGoOutUnderTheLowestWholeMatch) {
  Session s;
  QX::EventManager events;
  Receiver receiver;
  events.Subscribe<VoiceCommandEvent>(&receiver);
  // groups[0] is the whole match and the captures follow, so "camera" appears twice: its one
  // capture spans the entire phrase. The two rejected phrases show that the match must cover
  // everything: "show confocal please" has a word too many, and "show" is just the start of a
  // command.
  struct Case {
    std::string phrase;
    int id;  // -1: nothing sent
    std::vector<std::string> groups;
  } cases[] = {
      {"show confocal", 1, {"show confocal", "show", "confocal"}},
      {"camera", 0, {"camera", "camera"}},
      {"green", 2, {"green", "green"}},
      {"close", 3, {"close", "close"}},
      {"show confocal please", -1, {}},
      {"show", -1, {}},
  };
  for (const Case& c : cases) {
    // Events of the previous phrase must go, or the count of one below would fail.
    receiver.events.clear();
    // The return value has to agree with whether an event was sent.
    EXPECT_EQ(s.manager.SendCommand(c.phrase, events), c.id >= 0) << c.phrase;
    if (c.id < 0) {
      EXPECT_TRUE(receiver.events.empty()) << c.phrase;
      continue;
    }
    // ASSERT and not EXPECT, since the lines below index the first event.
    ASSERT_EQ(receiver.events.size(), 1u) << c.phrase;
    EXPECT_EQ(receiver.events[0].m_commandId, c.id) << c.phrase;
    EXPECT_EQ(receiver.events[0].m_groups, c.groups) << c.phrase;
  }
  // A replaced pattern, and one that is no regular expression.
  s.manager.SetCommandRegex(0, "(annotation|room)");
  receiver.events.clear();
  // "camera" went out as command 0 in the table above, so its rejection here shows that the new
  // pattern took the place of the old one.
  EXPECT_FALSE(s.manager.SendCommand("camera", events));
  EXPECT_TRUE(s.manager.SendCommand("room", events));
  ASSERT_EQ(receiver.events.size(), 1u);
  EXPECT_EQ(receiver.events[0].m_commandId, 0);
  // The unclosed parenthesis is reported when the pattern is set, not when a phrase is first
  // matched against it.
  EXPECT_THROW(s.manager.SetCommandRegex(5, "(room"), std::regex_error);
}

TEST(VoiceCommandManager, AnUpdateFetchesOnePhrasePerFrame) {
  Session s;
  s.controller->waiting = "show confocal";
  s.manager.Update(0.016f);
  EXPECT_EQ(s.manager.GetLastPhrase(), "show confocal");
  // The fake has nothing left, so this frame fetches "". GetLastPhrase therefore tells what the
  // latest frame brought, not the last phrase that had any words.
  s.manager.Update(0.016f);
  EXPECT_EQ(s.manager.GetLastPhrase(), "");
}

// A suite name of its own, because googletest does not allow TEST and TEST_F to share one suite.
class VoiceCommandManagerSession : public vxtest::TempHomeTest {};

// Without a usable model the recogniser stays, uninitialised: push-to-talk
// still counts and toggles listening, and no phrase ever comes.
TEST_F(VoiceCommandManagerSession, AnUninitialisedRecogniserStillTogglesListening) {
  vxtest::AddProgramDataToResources();
  VoiceCommandManager manager;
  manager.InitVoiceController(
      std::make_unique<SphinxVoiceController>(Home() + "/no-model", std::make_unique<vxtest::WavCapture>()));
  // Same timing as with the fake: six frames pass the 500 ms limit, and one frame after the
  // release ends listening.
  manager.OnPushToTalkPressed();
  for (int i = 0; i < 6; ++i) manager.Update(0.1f);
  EXPECT_TRUE(manager.GetController()->IsListening());
  EXPECT_EQ(manager.GetLastPhrase(), "");
  manager.OnPushToTalkReleased();
  manager.Update(0.1f);
  EXPECT_FALSE(manager.GetController()->IsListening());
  // False although a recogniser exists, so callers cannot take this result to mean that none was
  // made.
  EXPECT_FALSE(manager.UpdateGrammarRule(DenseVoxelViewer));
}

}  // namespace
}  // namespace VoiceCmd
