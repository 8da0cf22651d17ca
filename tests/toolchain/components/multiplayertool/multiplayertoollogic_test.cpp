// The multiplayer tool's controller side, held in both hands from the shipped
// tool list: the buttons as one table of presses, releases and frames (the
// confetti cannon, the records a real session hears), the radial menu's
// labels, icons and clicks (party mode, mute), and the offer to launch the
// slide show's card files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "datalibraries/cardmanager.h"
#include "datalibraries/cardrecord.h"
#include "datalibraries/folderlibrary.h"
#include "datalibraries/supplementalfilemanager.h"
#include "datalibraries/supplementallibrary.h"
#include "interactiveobject/interactiveobject.h"
#include "multiplayertoolfixture.h"
#include "statesync/istateprocessor.h"
#include "support/records.h"
#include "virtualdisplay/virtualdisplay.h"
#include "vrscene/confettimanager.h"
#include "vrscene/confirmationprompt.h"
#include "vrscene/podium.h"

namespace {

namespace fs = std::filesystem;
using vxtest::Append;

constexpr float kDt = 1.0f / 60.0f;
constexpr float kTip = 0.07f;  // the tip lies this far along -z of an unturned controller
const glm::vec3 kHead(1.0f, 0.0f, 1.5f);
const glm::vec3 kCentre(0.0f, 0.0f, 1.0f);
// The radial menu's section points around kCentre, seen from kHead.
const glm::vec3 kSectionPoint[] = {
    {0.0f, 0.0f, 1.1f}, {0.0f, 0.0f, 0.9f}, {0.0f, -0.1f, 1.0f}, {0.0f, 0.1f, 1.0f}};

// A confetti stop as the session hears it: slot, time 0, the hand flag.
std::string ConfettiStop(int32_t slot, bool primary) {
  std::string payload;
  Append(payload, slot);
  Append(payload, 0.0);
  Append(payload, primary);
  return payload;
}

class MultiplayerTool : public vxtest::MultiplayerToolTest {
 protected:
  ConfettiManager& Confetti() { return *m_core->GetConfettiManager(); }
  ConfirmationPrompt& Prompt() { return *m_core->GetConfirmationPrompt(); }

  void MoveTipTo(const glm::vec3& tip) { m_right->SetPosition(tip + glm::vec3(0.0f, 0.0f, kTip)); }
  void RadialFrame() {
    Radial(true).Update(kDt);
    LogicOf(true).Update(kDt);
  }
  // A click on a section of the right hand's radial menu: open it at
  // kCentre, rest on the section, let the touchpad go.
  void Click(int section) {
    World().SetTrackedPoint(kHead);
    MoveTipTo(kCentre);
    Radial(true).OnPress(m_right, m_left, Button::Touchpad);
    ASSERT_TRUE(m_core->GetVirtualDisplay()->IsViewVisible(5));
    RadialFrame();
    MoveTipTo(kSectionPoint[section]);
    for (int frame = 0; frame < 3 && Radial(true).GetSection() != section; ++frame) RadialFrame();
    ASSERT_EQ(Radial(true).GetSection(), section);
    Radial(true).OnRelease(m_right, m_left, Button::Touchpad);
  }
};

TEST_F(MultiplayerTool, RadialMenuShowsPartyMuteAndSlidesWithTheirIcons) {
  for (bool right : {true, false}) {
    SCOPED_TRACE(right);
    LogicOf(right).Update(kDt);  // the first refresh fills buttons 0 and 1
    EXPECT_FALSE(LogicOf(right).IsRefreshPending());
    const char* const labels[] = {"Party Mode", "Mute", "Previous Slide", "Next Slide", "Cancel"};
    const char* const icons[] = {"confetti.pvr", "micOff.pvr", "previous_icon.pvr", "next_icon.pvr"};
    for (int s = 0; s < 5; ++s) EXPECT_EQ(Radial(right).GetButtonLabel(s), labels[s]) << s;
    for (int s = 0; s < 4; ++s) EXPECT_EQ(Icon(right, s), Texture(icons[s])) << s;
  }
  // The tool is greyed out outside a connected session.
  const struct {
    MultiplayerClient::State state;
    bool unavailable;
  } states[] = {{MultiplayerClient::Disconnected, true}, {MultiplayerClient::Initialised, true},
                {MultiplayerClient::Connected, false},   {MultiplayerClient::Recording, true},
                {MultiplayerClient::Paused, true}};
  for (const auto& c : states) {
    Client().SetState(c.state);
    EXPECT_EQ(LogicOf(true).IsUnavailable(), c.unavailable) << c.state;
  }
  Client().SetState(MultiplayerClient::Disconnected);
}

// Every row acts on one hand's logic and then checks what it answered, which
// cannon the confetti manager fires and the confetti records the session
// queued. The first rows run alone, the rest joined to a real server.
TEST_F(MultiplayerTool, ButtonsAsOneTableOfPressesReleasesAndFrames) {
  enum Kind { Press, Release, Frame };
  enum Cannon { None, RightCannon, LeftCannon };
  struct Row {
    const char* what;
    bool session;
    bool right;
    Kind kind;
    int button;
    bool held;  // the button's pressed bit on the controller during the event
    bool consumed;
    Cannon cannon;
    int stops;  // confetti stops queued by the row: 0, or 1 from right, 2 from left
  };
  const Row rows[] = {
      {"trigger fires", false, true, Press, Button::Trigger, true, true, RightCannon, 0},
      {"held trigger keeps firing", false, true, Frame, Button::Trigger, true, false, RightCannon, 0},
      {"trigger release stops, alone silently", false, true, Release, Button::Trigger, false, true, None, 0},
      {"trigger fires again", false, true, Press, Button::Trigger, true, true, RightCannon, 0},
      {"a frame without the trigger stops", false, true, Frame, Button::Trigger, false, false, None, 0},
      {"trigger fires once more", false, true, Press, Button::Trigger, true, true, RightCannon, 0},
      {"the grip stops, passed on", false, true, Press, Button::Grip, true, false, None, 0},
      {"menu button passed on", false, true, Press, Button::Menu, true, false, None, 0},
      {"face button passed on", false, true, Release, Button::Face, false, false, None, 0},
      {"session: trigger fires", true, true, Press, Button::Trigger, true, true, RightCannon, 0},
      {"session: the other hand's release sends but leaves the cannon", true, false, Release, Button::Trigger,
       false, true, RightCannon, 2},
      {"session: the grip stops and sends", true, true, Press, Button::Grip, true, false, None, 1},
      {"session: left trigger fires", true, false, Press, Button::Trigger, true, true, LeftCannon, 0},
      {"session: left release stops and sends", true, false, Release, Button::Trigger, false, true, None, 2},
      {"session: thumbstick taken", true, true, Press, Button::Touchpad, true, true, None, 0},
      {"session: thumbstick release taken", true, true, Release, Button::Touchpad, false, true, None, 0},
  };
  bool joined = false;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.session && !joined) {
      ASSERT_TRUE(StartServer());
      ASSERT_TRUE(JoinSelf());
      joined = true;
    }
    Client().ClearQueuedRecords();
    const std::shared_ptr<vxtest::ScriptedController>& hand = Hand(row.right);
    hand->SetButton(row.button, row.held ? kPressed : 0);
    Logic& logic = LogicOf(row.right);
    switch (row.kind) {
      case Press:
        EXPECT_EQ(logic.OnPress(hand, Hand(!row.right), row.button), row.consumed);
        break;
      case Release:
        EXPECT_EQ(logic.OnRelease(hand, Hand(!row.right), row.button), row.consumed);
        break;
      case Frame:
        logic.Update(kDt);
        break;
    }
    const std::shared_ptr<InteractiveObject> expected =
        row.cannon == RightCannon ? LogicOf(true).GetCannon()
                                  : row.cannon == LeftCannon ? LogicOf(false).GetCannon() : nullptr;
    EXPECT_EQ(Confetti().GetEmitter(), expected);
    std::vector<std::string> stops;
    if (row.stops != 0) stops.push_back(ConfettiStop(Client().GetUserId(), row.stops == 1));
    EXPECT_EQ(Queued(IStateProcessor::ConfettiBuffer), stops);
    hand->SetButton(row.button, 0);
  }
  ASSERT_TRUE(joined);
  EXPECT_FALSE(LogicOf(true).IsUnavailable());

  // The cannon sits on the firing controller's tip and points where it
  // points: the manager fires along minus its third axis.
  m_right->SetTip(glm::vec3(0.2f, 0.3f, 1.1f));
  m_right->PointAlong(glm::normalize(glm::vec3(0.0f, 1.0f, -0.5f)));
  m_right->SetButton(Button::Trigger, kPressed);
  ASSERT_TRUE(LogicOf(true).OnPress(m_right, m_left, Button::Trigger));
  LogicOf(true).Update(kDt);
  const InteractivePoint& cannon = *LogicOf(true).GetCannon();
  EXPECT_LT(glm::distance(cannon.position, m_right->GetTipPosition()), 1e-5f);
  EXPECT_LT(glm::distance(-glm::vec3(cannon.m_rotation[2]), glm::normalize(glm::vec3(0.0f, 1.0f, -0.5f))), 1e-4f);
}

TEST_F(MultiplayerTool, PartyModeBurstsAloneAndSharesTheSessionTimeInASession) {
  LogicOf(true).Update(kDt);
  const size_t before = Confetti().GetBurstCount();
  Click(Logic::PartyMode);
  EXPECT_EQ(Confetti().GetBurstCount(), before + size_t(ConfettiManager::kBorderBursts));
  EXPECT_TRUE(Queued(IStateProcessor::PartyMode).empty());

  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(JoinSelf());
  Client().ClearQueuedRecords();
  const size_t joined = Confetti().GetBurstCount();
  Click(Logic::PartyMode);
  std::string time;
  Append(time, Client().GetTime());
  EXPECT_EQ(Queued(IStateProcessor::PartyMode), std::vector<std::string>{time});
  EXPECT_EQ(Confetti().GetBurstCount(), joined) << "the shower comes back through the session";

  // Mute: the client's flag flips, both hands' panels are told, and the next
  // thumbstick release shows the other label and icon.
  for (int i = 0; i < 2; ++i) {
    const bool was = Client().GetIsMuted();
    Client().SetAreMenusDirty({false, false});
    Click(Logic::Mute);
    EXPECT_EQ(Client().GetIsMuted(), !was);
    EXPECT_EQ(Client().GetAreMenusDirty(), std::make_pair(true, true));
    EXPECT_TRUE(LogicOf(true).OnRelease(m_right, m_left, Button::Touchpad));
    EXPECT_EQ(Radial(true).GetButtonLabel(Logic::Mute), was ? "Mute" : "Unmute");
    EXPECT_EQ(Icon(true, Logic::Mute), Texture(was ? "micOff.pvr" : "micOn.pvr"));
  }
}

// A slide show of two card files: the thumbstick offers to launch the
// current one; declining keeps the normal menu for that file until the slide
// changes; accepting launches it once and leaves the offer.
TEST_F(MultiplayerTool, LaunchOfferComesOncePerSlideAndAcceptingLaunchesOnce) {
  const fs::path deck = SupplementalLibrary::Folder() / "deck";
  fs::create_directories(deck);
  CardRecord card;
  card.m_projectName = "first project";
  ASSERT_TRUE(CardManager::SaveCardToFile(card, (deck / "a.vxc").string()));
  card.m_projectName = "second project";
  ASSERT_TRUE(CardManager::SaveCardToFile(card, (deck / "b.vxc").string()));
  std::ofstream(deck / "c.png") << "a picture, not a card";
  SupplementalLibrary& library = *m_core->GetSupplementalLibrary();
  fs::remove(FolderLibrary::Root() / SupplementalLibrary::kIndexFile);
  library.ReloadLibrary();
  library.SetActiveFilesList("deck");
  const std::vector<SupplementalLibrary::Path> files = library.GetActiveFilesList();
  ASSERT_EQ(files.size(), 3u);
  auto indexOf = [&files](const char* name) {
    for (size_t i = 0; i < files.size(); ++i)
      if (files[i].filename() == name) return int32_t(i);
    ADD_FAILURE() << name;
    return int32_t(0);
  };
  SupplementalFileManager& slides = *m_core->GetSupplementalFileManager();
  slides.SetSlideIndex(indexOf("a.vxc"));
  ASSERT_EQ(slides.GetSlideIndex(), indexOf("a.vxc"));
  Logic& logic = LogicOf(true);

  logic.Update(kDt);
  EXPECT_FALSE(Prompt().IsActive()) << "the normal menu until the thumbstick asks";
  EXPECT_TRUE(logic.IsLaunchSettled());

  // Offered, declined; the thumbstick on the same file keeps the menu.
  EXPECT_TRUE(logic.OnPress(m_right, m_left, Button::Touchpad));
  EXPECT_FALSE(logic.IsLaunchSettled());
  EXPECT_FALSE(logic.OnRelease(m_right, m_left, Button::Touchpad)) << "an open offer leaves the release";
  logic.Update(kDt);
  ASSERT_TRUE(Prompt().IsActive());
  EXPECT_EQ(Prompt().GetAcceptText(), "Launch Data");
  EXPECT_EQ(Prompt().GetRejectText(), "Don't Launch Data");
  Prompt().GetRejectButton()->onRelease();
  EXPECT_FALSE(Prompt().IsActive());
  EXPECT_EQ(logic.GetDeclinedFile(), files[size_t(indexOf("a.vxc"))].string());
  EXPECT_TRUE(logic.OnPress(m_right, m_left, Button::Touchpad));
  logic.Update(kDt);
  EXPECT_FALSE(Prompt().IsActive());
  EXPECT_TRUE(logic.OnRelease(m_right, m_left, Button::Touchpad));
  EXPECT_EQ(Radial(true).GetButtonLabel(Logic::PartyMode), "Party Mode");

  // "Next Slide" (a click on the radial menu) presents, steps the slide
  // show to the next file and offers it.
  ASSERT_EQ(indexOf("b.vxc"), indexOf("a.vxc") + 1) << "the cards lie one after the other";
  m_core->GetPodium()->SetMode(Podium::Viewer);
  Click(Logic::NextSlide);
  EXPECT_EQ(m_core->GetPodium()->GetMode(), Podium::Recorder);
  EXPECT_EQ(slides.GetSlideIndex(), indexOf("b.vxc"));
  EXPECT_TRUE(logic.GetDeclinedFile().empty());
  logic.Update(kDt);
  ASSERT_TRUE(Prompt().IsActive());

  // Accepted: launched once (a connected session hears of the card's
  // project), and no new offer on the following frames.
  Client().SetState(MultiplayerClient::Connected);
  Client().ClearQueuedRecords();
  Prompt().GetAcceptButton()->onRelease();
  for (int frame = 0; frame < 3; ++frame) logic.Update(kDt);
  EXPECT_FALSE(Prompt().IsActive());
  std::string launched;
  Append(launched, int32_t(14));
  launched += "second project";
  EXPECT_EQ(Queued(IStateProcessor::OpenedProject), std::vector<std::string>{launched});
  EXPECT_TRUE(logic.IsLaunchSettled());
  Client().SetState(MultiplayerClient::Disconnected);

  // A picture is no card: the thumbstick never offers it.
  slides.SetSlideIndex(indexOf("c.png"));
  EXPECT_TRUE(logic.OnPress(m_right, m_left, Button::Touchpad));
  logic.Update(kDt);
  EXPECT_FALSE(Prompt().IsActive());
  EXPECT_TRUE(logic.IsLaunchSettled());
}

}  // namespace
