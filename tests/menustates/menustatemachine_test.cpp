// The menu stack: what a push and a pop do to the states, their panels,
// keys and GUI receivers, deferred deletion, the scene pass, the Control
// keys (in demo mode too), and what the session learns of the menus.
#include "menustates/menustatemachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "core/inputmanager.h"
#include "multiplayer/multiplayerclient.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/button.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxtextengine/textengine.h"
#include "statesync/worldstate.h"
#include "support/logcapture.h"
#include "support/menudriver.h"
#include "support/python.h"
#include "support/resources.h"
#include "taskmanager/taskmanager.h"
#include "virtualdisplay/virtualdisplay.h"

namespace {

using StateSync::WorldState;
using Log = std::vector<std::string>;

// A state that logs what the machine does to it. With a panel it shows one
// button "Pop" (action "probe_pop"), whose handler pops the state itself.
class Probe : public MenuState, public QX::EventReceiver<QX::BasicEvents::GUIAction> {
 public:
  // The flags are fixed answers for the machine: open is returned by IsMenuOpen, sceneDraw by
  // HasSceneDraw and id by GetId. By default a probe is an open menu with id 2 and no scene pass.
  Probe(MenuStateMachine* machine, std::string name, Log* log, bool panel = false, bool open = true,
        bool sceneDraw = false, uint8_t id = 2)
      : MenuState(machine), m_name(std::move(name)), m_log(log), m_panel(panel), m_open(open),
        m_sceneDraw(sceneDraw), m_id(id) {}
  // This writes through m_log during deletion, so the vector behind it must outlive the state,
  // even when the machine itself is being destroyed.
  ~Probe() override { Add("deleted"); }

  void Build() override {
    // The depth is read inside Build, so the log shows that the state already counts as part of
    // the stack by then: the first push logs depth 1, not 0.
    Add("build depth " + std::to_string(m_stateMachine->GetStateCount()));
    GetCore()->GetEventManager()->Subscribe<QX::BasicEvents::GUIAction>(this, 255);
    // All probes share code 40, so GetCallbackCount(40) tells how many of them still hold a
    // registration.
    RegisterKey(40, InputManager::Release, [this] { Add("key"); });
    if (!m_panel) return;
    m_root = new Widget();
    for (int edge : {LayoutConstraint::LEFT, LayoutConstraint::RIGHT, LayoutConstraint::TOP, LayoutConstraint::BOTTOM})
      m_root->AddLayoutConstraint(edge, LayoutConstraint::ABS, 0.0f);
    auto* button = new Button();
    button->SetName("Pop");
    button->SetAction("probe_pop");
    button->AddLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::REL, 40.0f);
    button->AddLayoutConstraint(LayoutConstraint::RIGHT, LayoutConstraint::REL, 40.0f);
    button->AddLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::REL, 40.0f);
    button->AddLayoutConstraint(LayoutConstraint::BOTTOM, LayoutConstraint::REL, 40.0f);
    m_root->AddChild(button);
    // The lambda pops the state that owns both the lambda and m_handlers, while Dispatch is still
    // running it. Deleting the state inside PopState would destroy the running handler and leave
    // this dangling for the log line below.
    m_handlers["probe_pop"] = [this](const QX::BasicEvents::GUIAction&) {
      m_stateMachine->PopState();
      // Still alive: the machine deletes popped states at its next Update.
      Add("after own pop");
    };
  }
  void Exit() override { Add("exit"); }
  void Pause() override {
    Add("pause");
    MenuState::Pause();
  }
  void Resume() override {
    Add("resume");
    MenuState::Resume();
  }
  // Closing is left to the state: the machine calls Close, and the pop in here leads to Exit and
  // to the Resume of the state below. That gives the log order close, exit, resume.
  void Close() override {
    Add("close");
    m_stateMachine->PopState();
  }
  void DrawScene(QX::Camera*) override { Add("scene"); }
  bool HasSceneDraw() const override { return m_sceneDraw; }
  bool IsMenuOpen() const override { return m_open; }
  uint8_t GetId() const override { return m_id; }
  // The action is logged before the lookup, so one without a handler still shows up in the log.
  // The file and line passed on here are what the unknown-action warning prints.
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override {
    Add("action " + action.action);
    Dispatch(m_handlers, action, __FILE__, __LINE__);
  }

 private:
  void Add(const std::string& text) { m_log->push_back(m_name + " " + text); }

  std::string m_name;
  // Not owned; it points at the fixture's m_log, which all probes of a test share, so their
  // entries interleave in call order.
  Log* m_log;
  bool m_panel;
  bool m_open;
  bool m_sceneDraw;
  uint8_t m_id;
  ActionHandlers m_handlers;
};

class MenuStateMachineTest : public vxtest::MenuSessionTest {
 protected:
  void SetUp() override {
    MenuSessionTest::SetUp();
    // A skip in the base SetUp does not end this function, so it has to return by itself before it
    // touches the menus.
    if (IsSkipped()) return;
    Menus().SetVRViewportSize(QX::ScreenBufferSizes{640, 480, 640, 480});
  }

  // The machine owns the returned probe. The pointer may be used until the Update after its pop,
  // or until ClearStates, which deletes at once.
  Probe* Push(const std::string& name, bool panel = false, bool open = true, bool sceneDraw = false, uint8_t id = 2) {
    return Menus().PushState<Probe>(name, &m_log, panel, open, sceneDraw, id);
  }
  MultiplayerClient& Client() { return *m_core->GetMultiplayerClient(); }
  // The queued records as (type, the payload's first bytes, up to four, as a
  // little-endian number) pairs.
  std::vector<std::pair<uint32_t, uint32_t>> Records() {
    std::vector<std::pair<uint32_t, uint32_t>> records;
    for (const std::string& record : Client().GetQueuedRecords()) {
      uint32_t type = 0;
      // Starts at zero because a payload may be shorter than four bytes: the two bytes 01 02 fill
      // just the low half and read as 0x0201, that is 2 x 256 + 1.
      uint32_t value = 0;
      std::memcpy(&type, record.data(), 4);
      // The payload starts after the four-byte type. A record must hold at least those four bytes,
      // or size() - 4 would wrap around to a huge number.
      std::memcpy(&value, record.data() + 4, std::min<size_t>(4, record.size() - 4));
      records.emplace_back(type, value);
    }
    return records;
  }

  Log m_log;
};

TEST_F(MenuStateMachineTest, PushPausesBuildsRegistersAndPopWithdrawsExitsAndResumes) {
  InputManager& input = *m_core->GetInputManager();
  Probe* bottom = Push("A", true);
  vxtest::MenuDriver driver(*m_core);
  driver.Layout();
  ASSERT_TRUE(driver.Click(bottom->GetRoot(), "Pop"));  // the panel is live with mask 1
  // No "A deleted" yet: the pop has run Exit, but the object lives on until the Step below.
  EXPECT_EQ(m_log, (Log{"A build depth 1", "A action probe_pop", "A exit", "A after own pop"}));
  driver.Step();
  EXPECT_EQ(m_log.back(), "A deleted");
  m_log.clear();

  Probe* a = Push("A", true);
  driver.Layout();
  Push("B");
  // The order matters: A is paused before B is built, and A gets no Exit, since it stays on the
  // stack.
  EXPECT_EQ(m_log, (Log{"A build depth 1", "A pause", "B build depth 2"}));
  // Pausing A leaves its key registered, so the count is 2 although just B's callback fires below.
  EXPECT_EQ(input.GetCallbackCount(40), 2u);
  m_log.clear();

  // A paused state gets neither actions nor keys.
  driver.Tap(40);
  m_core->GetEventManager()->SendEvent(QX::BasicEvents::GUIAction{"probe_other"}, 1);
  EXPECT_EQ(m_log, (Log{"B key", "B action probe_other"}));
  // True here does not mean that A acted. Had A's handler run, it would have popped B, and the
  // PopState below would then log "A exit" instead of "B exit".
  EXPECT_TRUE(driver.Click(a->GetRoot(), "Pop"));
  m_log.clear();

  Menus().PopState();
  EXPECT_EQ(m_log, (Log{"B exit", "A resume"}));
  EXPECT_EQ(input.GetCallbackCount(40), 1u);  // B's key went with it
  m_core->GetEventManager()->SendEvent(QX::BasicEvents::GUIAction{"probe_other"}, 1);
  driver.Tap(40);
  EXPECT_EQ(m_log, (Log{"B exit", "A resume", "A action probe_other", "A key"}));
  m_log.clear();
  // B was popped earlier, but its deletion waits for this frame's Update.
  driver.Step();
  EXPECT_EQ(m_log, (Log{"B deleted"}));
}

TEST_F(MenuStateMachineTest, ClearDeletesAtOnceTopFirstAndTheDestructorBottomFirst) {
  Push("A");
  Push("B");
  m_log.clear();
  Menus().ClearStates();
  // Exit and deletion alternate state by state, and A is not resumed in between although B above
  // it goes first.
  EXPECT_EQ(m_log, (Log{"B exit", "B deleted", "A exit", "A deleted"}));
  EXPECT_EQ(Menus().GetStateCount(), 0u);
  EXPECT_EQ(m_core->GetInputManager()->GetCallbackCount(40), 0u);

  Push("C");
  Push("D");
  m_log.clear();
  // Destroys the machine along with the core. The log belongs to the fixture and can still be
  // read, but m_core and Menus() must not be used after this.
  m_core.reset();
  EXPECT_EQ(m_log, (Log{"C exit", "C deleted", "D exit", "D deleted"}));
}

TEST_F(MenuStateMachineTest, SceneDrawAsksOnlyTheTopmostStateAboveTheBottom) {
  struct Case {
    std::vector<bool> sceneDraw;  // bottom first
    Log expected;
  };
  // The probes are named by their index, so "1 scene" means the second from the bottom. A bottom
  // state is not asked even if it has a scene pass, and with two candidates the upper one alone
  // draws.
  const Case cases[] = {
      {{true}, {}},
      {{true, false}, {}},
      {{false, true, false}, {"1 scene"}},
      {{false, true, true}, {"2 scene"}},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < c.sceneDraw.size(); ++i) Push(std::to_string(i), false, true, c.sceneDraw[i]);
    m_log.clear();
    Menus().DrawScene(m_core->GetCamera());
    EXPECT_EQ(m_log, c.expected) << c.sceneDraw.size() << " states";
    // Empties the stack at once, so that index 0 is the bottom again in the next case.
    Menus().ClearStates();
  }
}

TEST_F(MenuStateMachineTest, ControlReleaseClosesTheTopMenuInDemoModeToo) {
  ConfigManager::SetVariable("demoMode", true);
  int saves = 0;
  // Installed after demoMode was set, so that first change is not counted. The callback holds a
  // reference to a local and must be removed before the test returns.
  ConfigManager::SetVariableChangedCallback([&saves] { ++saves; });
  Push("A", false, false, false, 0);
  vxtest::MenuDriver driver(*m_core);
  for (int code : {MenuStateMachine::kLeftControl, MenuStateMachine::kRightControl}) {
    Push("B");
    m_log.clear();
    driver.FireInput(code, InputManager::Press);
    // The press alone does nothing; the menu closes on the release.
    EXPECT_TRUE(m_log.empty());
    driver.FireInput(code, InputManager::Release);
    EXPECT_EQ(m_log, (Log{"B close", "B exit", "A resume"})) << code;
    EXPECT_TRUE(ConfigManager::GetVariable<bool>("demoMode"));
  }
  // Two releases make four variable changes in all, and demoMode still reads true after each
  // release.
  EXPECT_EQ(saves, 4);
  // Done ahead of the ASSERT below, which may leave the test early while the callback would still
  // refer to saves.
  ConfigManager::SetVariableChangedCallback(nullptr);
  const std::string config = QX::FileSystem::GetAbsolutePath("config.xml", QX::Location::LocalAppData).string();
  // Reads the saved file with a separate XML parser, so the check covers what reached the disk and
  // not just the value in memory.
  const vxtest::ProcessResult read = vxtest::RunPython(
      "import sys, xml.etree.ElementTree as et\n"
      "root = et.parse(sys.argv[1]).getroot()\n"
      "print('demoMode=' + [b.get('value') for b in root.iter('bool') if b.get('name') == 'demoMode'][0])\n",
      {config});
  ASSERT_ORACLE_OK(read);
  const std::string value = vxtest::KeyValueLines(read.output)["demoMode"];
  EXPECT_TRUE(value == "true" || value == "True" || value == "1") << value;
  // ConfigManager is static, so the value would otherwise carry over to later tests in this
  // process.
  ConfigManager::SetVariable("demoMode", false);
}

TEST_F(MenuStateMachineTest, UnknownActionIsOneWarningWithFileAndLine) {
  // Pushed without a panel, so its handler map is empty and any action counts as unknown.
  Push("A");
  vxtest::LogCapture log;
  m_core->GetEventManager()->SendEvent(QX::BasicEvents::GUIAction{"no_such_action"}, 1);
  EXPECT_EQ(log.Count("Unknown event: no_such_action"), 1);
  EXPECT_TRUE(log.Contains("menustatemachine_test.cpp\nline:"));
}

// What a push or pop tells the session, by the client's state.
TEST_F(MenuStateMachineTest, SessionLearnsTheTopMenu) {
  constexpr uint32_t kAreMenusOpen = IStateProcessor::AreMenusOpen;
  constexpr uint32_t kMenuState = IStateProcessor::NarrationMenuState;
  WorldState& world = *m_core->GetWorldState();
  struct Case {
    MultiplayerClient::State state;
    int user;
    uint16_t sharedMenuState;  // presenter id x 256 + menu
    std::vector<std::pair<uint32_t, uint32_t>> expected;  // after popping to the main menu (id 1, open)
  };
  // The high byte of the shared menu state decides for a connected client: 2 x 256 + 6 names user
  // 2, who may send, while 5 x 256 + 6 names user 5, so user 2 stays silent.
  const Case cases[] = {
      // Recording: the id with high byte 0, then the mask built from 0 with the user's bit.
      {MultiplayerClient::Recording, 3, 0, {{kMenuState, 1}, {kAreMenusOpen, 1u << 3}}},
      // Recording alone (no slot): the mask stays 0.
      {MultiplayerClient::Recording, -1, 0, {{kMenuState, 1}, {kAreMenusOpen, 0}}},
      // Connected presenter: user x 256 + id.
      {MultiplayerClient::Connected, 2, 2 * 256 + 6, {{kMenuState, 2 * 256 + 1}}},
      // Connected, someone else presents: nothing.
      {MultiplayerClient::Connected, 2, 5 * 256 + 6, {}},
      {MultiplayerClient::Disconnected, 2, 2 * 256, {}},
  };
  for (const Case& c : cases) {
    Push("idle", false, false, false, 0);
    Push("main", false, true, false, 1);
    Push("help", false, true, false, 6);
    world.Write<uint16_t>(WorldState::NARRATION_MENU_STATE, c.sharedMenuState);
    Client().SetUserId(c.user);
    Client().SetState(c.state);
    // Drops whatever the setup queued, so that Records() holds the pop's records alone.
    Client().ClearQueuedRecords();
    Menus().PopState();
    EXPECT_EQ(Records(), c.expected) << "state " << c.state << " user " << c.user;
    // Disconnects first, so that clearing the stack happens outside the session.
    Client().SetState(MultiplayerClient::Disconnected);
    Menus().ClearStates();
  }
}

TEST_F(MenuStateMachineTest, UpdateSendsTheOpenMenusBitOnlyOnChange) {
  WorldState& world = *m_core->GetWorldState();
  Push("idle", false, false, false, 0);
  Client().SetUserId(4);
  Client().SetState(MultiplayerClient::Connected);
  vxtest::MenuDriver driver(*m_core);
  struct Case {
    bool pushOpenMenu;
    uint32_t sharedMask;
    std::vector<std::pair<uint32_t, uint32_t>> expected;
  };
  const uint32_t kRecord = IStateProcessor::AreMenusOpen;
  // The rows run in order on one stack. User 4 owns bit 1 << 4 = 0x10: opening turns 0x1 into
  // 0x11, and closing turns 0x11 back into 0x1, leaving user 0's bit alone.
  const Case cases[] = {
      {false, 0x1, {}},                            // closed, bit clear: nothing
      {true, 0x1, {{kRecord, 0x11}}},              // opened: the bit goes up
      {true, 0x11, {}},                            // unchanged
      {false, 0x11, {{kRecord, 0x1}}},             // closed again
  };
  for (const Case& c : cases) {
    if (c.pushOpenMenu && Menus().GetStateCount() == 1) Push("menu");
    if (!c.pushOpenMenu && Menus().GetStateCount() == 2) Menus().PopState();
    world.Write<uint32_t>(WorldState::ARE_MENUS_OPEN, c.sharedMask);
    // Comes after the push or pop, so records queued by those are dropped and what remains is from
    // the Step.
    Client().ClearQueuedRecords();
    driver.Step();
    EXPECT_EQ(Records(), c.expected) << std::hex << c.sharedMask;
  }
  // A user id that is no slot never picks a bit.
  Client().SetUserId(40);
  Client().ClearQueuedRecords();
  // The mask has 32 bits, so 40 has no bit in it, and shifting a 32-bit value by 40 would be
  // undefined.
  driver.Step();
  EXPECT_TRUE(Client().GetQueuedRecords().empty());
  Client().SetState(MultiplayerClient::Disconnected);
}

// The presenter's panel placement goes out each frame while a menu is open;
// CloseTopMenu tells the session whether one still is.
TEST_F(MenuStateMachineTest, OpenMenuSharesItsPlacementAndClosingItsState) {
  constexpr uint32_t kTransform = IStateProcessor::NarrationMenuTransform;
  constexpr uint32_t kAreMenusOpen = IStateProcessor::AreMenusOpen;
  Push("idle", false, false, false, 0);
  Push("menu");
  Client().SetUserId(1);
  Client().SetState(MultiplayerClient::Recording);
  Client().ClearQueuedRecords();
  Menus().PreDrawGUI();
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0].first, kTransform);

  Client().ClearQueuedRecords();
  Menus().CloseTopMenu();  // pops: the menu state, then the closed mask
  // A copy taken before the queue is cleared again. The check looks at the last record because the
  // pop queues others ahead of the mask.
  const auto records = Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), std::make_pair(kAreMenusOpen, 0u));
  Client().ClearQueuedRecords();
  // The idle state is on top now and reports no open menu, so no placement is sent.
  Menus().PreDrawGUI();
  EXPECT_TRUE(Records().empty());
  Client().SetState(MultiplayerClient::Disconnected);
}

}  // namespace
