// Exhibit mode: which library entries the show picks, the walk to the next
// one, and the show itself driven by a scripted headset in a session.
#include "core/screensaver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "datalibraries/cardmanager.h"
#include "datalibraries/cardrecord.h"
#include "datalibraries/volumelibrary.h"
#include "keyframemanager/keyframemanager.h"
#include "projectfileio/projectio.h"
#include "projectfileio/storetestsupport.h"
#include "projects/baseproject.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxvr/qxvr.h"
#include "qxframework/qxvr/vivevr/fakeopenvr.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/logcapture.h"
#include "support/scriptedcontroller.h"
#include "support/temphome.h"
#include "taskmanager/taskmanager.h"
#include "vrscene/dronecamera.h"
#include "vrscene/vrselector.h"
#include "vrscene/vrsession.h"

namespace {

namespace fs = std::filesystem;
using Entry = VolumeLibrary::LibraryEntry;

Entry MakeEntry(const std::string& name, const std::string& notes, const std::string& path = std::string()) {
  Entry entry;
  entry.name = name;
  entry.notes = notes;
  entry.path = path;
  return entry;
}

TEST(ScreenSaverSelection, KeywordsSelectInTheirOrderAndMatchCaseSensitively) {
  const std::vector<Entry> entries = {MakeEntry("a", "heart valve"), MakeEntry("b", "brain scan"),
                                      MakeEntry("c", "Brain and heart"), MakeEntry("d", "liver"),
                                      MakeEntry("e", "brain, heart")};
  const std::vector<std::string> all = {"a", "b", "c", "d", "e"};
  const struct {
    std::string keywords;
    std::vector<std::string> names;
  } cases[] = {
      {"brain, heart", {"b", "e", "a", "c"}},
      {" heart ,brain", {"a", "c", "e", "b"}},
      {"Brain", {"c"}},
      {"brain,brain", {"b", "e"}},
      {"spleen", {}},
      {"", all},
      // An empty piece is in every text.
      {",,,", all},
      {" \t ", all},
      {"spleen,", all},
      {std::string(10000, ','), all},
      {std::string(10000, 'x'), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScreenSaver::SelectEntries(entries, c.keywords), c.names)
        << "\"" << c.keywords.substr(0, 20) << "\"";
  }
  EXPECT_TRUE(ScreenSaver::SelectEntries({}, "brain").empty());
}

class ScreenSaverWalk : public vxtest::TempHomeTest {};

TEST_F(ScreenSaverWalk, TheNextSelectedProjectFileAfterTheOpenEntryIsChosen) {
  const fs::path root = fs::path(Home()) / "projects";
  const std::string text = Home() + "/notes.txt";
  std::ofstream(text) << "not a project";
  const std::vector<Entry> entries = {MakeEntry("a", "", vxtest::MakeSmallProject(root, "a")),
                                      MakeEntry("b", "", vxtest::MakeSmallProject(root, "b")),
                                      MakeEntry("c", "", vxtest::MakeSmallProject(root, "c")),
                                      MakeEntry("gone", "", Home() + "/gone/gone.vxg"),
                                      MakeEntry("text", "", text),
                                      MakeEntry("empty", "")};
  const struct {
    std::vector<std::string> selection;
    std::string open;
    std::string next;
  } cases[] = {
      {{"c", "b"}, "", "b"},  // nothing open: the first selected in library order
      {{"a", "b", "c"}, "b", "c"},
      {{"a", "b", "c"}, "c", "a"},  // round past the end
      {{"gone", "text", "empty", "c"}, "a", "c"},
      {{"b"}, "b", ""},  // only the open one: nothing new
      {{"gone", "text", "empty"}, "a", ""},
      {{"gone", "text", "empty"}, "", ""},
      {{}, "a", ""},
      {{"a", "b"}, "not in the library", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScreenSaver::ChooseNextEntry(entries, c.selection, c.open), c.next)
        << "open \"" << c.open << "\"";
  }
  EXPECT_EQ(ScreenSaver::ChooseNextEntry({}, {"a"}, "a"), "");
}

// A session with its tool chain and started selector (the headset tests'
// own), the scripted headset and an OpenVR runtime to switch into a headset
// state with.
class ScreenSaverSession : public vxtest::VRSession {
 protected:
  void SetUp() override {
    VRSession::SetUp();
    if (IsSkipped()) return;
    ConfigManager::SetVariable("exhibitModeKeywords", std::string());
  }

  // The scripted headset live, in a headset display mode or on the desktop.
  void UseHeadset(bool headsetMode) {
    if (headsetMode) { ASSERT_TRUE(m_core->GetVRSelector()->TrySetState(VRSelector::Vive)); }
    m_core->GetVRSelector()->SetVR(m_headset);
    ASSERT_EQ(m_core->GetVRSelector()->ShouldUseVirtualDisplay(), headsetMode);
  }
  // Updates for that many seconds in half-second frames, then runs the
  // opening a frame would run.
  void Run(float seconds) {
    for (float t = 0.0f; t < seconds; t += 0.5f) Saver().Update(0.5f);
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
  }
  void AddEntry(const std::string& name, const std::string& notes, const std::string& path) {
    Entry entry = MakeEntry(name, notes, path);
    m_core->GetVolumeLibrary()->PutEntry(entry, "", true);
  }
  std::string AddProject(const std::string& name, const std::string& notes) {
    const std::string path = vxtest::MakeSmallProject(fs::path(Home()) / "projects", name);
    AddEntry(name, notes, path);
    return path;
  }
  void Open(const std::string& name) {
    CardRecord card;
    card.m_projectName = name;
    m_core->GetCardManager()->RestoreState(card, false, false);
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
    ASSERT_EQ(OpenName(), name);
  }
  std::string OpenName() const {
    return m_core->GetProject() ? m_core->GetProject()->GetProjectName() : "(none)";
  }
  ScreenSaver& Saver() { return *m_core->GetScreenSaver(); }
  bool Intro() const { return m_core->GetKeyFrameManager()->GetPlayIntroSequence(); }
  VoxelProject& Volume() const { return *BaseProject::ToVoxelProject(m_core->GetProject()); }
  bool Foveated() const { return Volume().GetIsFoveatedEnabled(); }
  // Whether the open volume's next update clips at the head.
  bool HeadClipping() {
    Volume().Update(0.016f);
    return Volume().GetOctree()->GetUseHeadClipping();
  }

  vxtest::FakeOpenVR m_openvr;
  std::shared_ptr<vxtest::ScriptedHeadset> m_headset = std::make_shared<vxtest::ScriptedHeadset>();
};

TEST_F(ScreenSaverSession, AStillHeadStartsTheShowAndAMoveEndsIt) {
  AddProject("a", "");
  Open("a");
  UseHeadset(true);
  // Exhibit mode before any tool chain: the flag only.
  Saver().SetIsExhibitMode(true);
  EXPECT_TRUE(Saver().GetIsExhibitMode());

  DroneCamera& drone = *m_core->GetDroneCamera();
  drone.SetDroneEnabled(true);
  Run(14.5f);
  EXPECT_FALSE(Saver().GetIsScreenSaverOn());
  Run(0.5f);
  ASSERT_TRUE(Saver().GetIsScreenSaverOn());
  EXPECT_FALSE(drone.GetIsDroneEnabled());
  EXPECT_TRUE(Intro());
  EXPECT_FALSE(Foveated());
  EXPECT_FALSE(HeadClipping());

  m_headset->head = glm::vec3(0.04f, 0.0f, 0.0f);
  Run(1.0f);
  EXPECT_TRUE(Saver().GetIsScreenSaverOn()) << "a small move is no visitor";
  m_headset->head = glm::vec3(0.0f, 0.06f, 0.0f);
  Run(0.5f);
  EXPECT_FALSE(Saver().GetIsScreenSaverOn());
  EXPECT_FALSE(Intro());
  EXPECT_TRUE(Foveated());
  EXPECT_TRUE(HeadClipping());
  EXPECT_EQ(OpenName(), "a");
}

TEST_F(ScreenSaverSession, ADriftPastTheStillThresholdRestartsTheCount) {
  UseHeadset(true);
  m_headset->head = glm::vec3(0.004f, 0.0f, 0.0f);
  Run(10.0f);
  // 0.006 from where the count began, though only 0.002 from the last frame.
  // The count restarts in the first of these frames.
  m_headset->head = glm::vec3(0.006f, 0.0f, 0.0f);
  Run(15.0f);
  EXPECT_FALSE(Saver().GetIsScreenSaverOn());
  Run(0.5f);
  EXPECT_TRUE(Saver().GetIsScreenSaverOn());
}

TEST_F(ScreenSaverSession, OnTheDesktopTheShowNeverStarts) {
  UseHeadset(false);
  Run(120.0f);
  EXPECT_FALSE(Saver().GetIsScreenSaverOn());
  EXPECT_FALSE(Intro());
}

TEST_F(ScreenSaverSession, EveryShowTimeTheNextSelectedProjectOpens) {
  ConfigManager::SetVariable("exhibitModeKeywords", std::string("brain, heart"));
  AddProject("a", "brain");
  AddProject("b", "heart");
  AddEntry("c", "brain", Home() + "/vanished/c.vxg");
  std::ofstream(Home() + "/notes.txt") << "not a project";
  AddEntry("d", "heart", Home() + "/notes.txt");
  AddProject("e", "liver");
  Open("a");
  UseHeadset(true);
  Run(15.0f);
  ASSERT_TRUE(Saver().GetIsScreenSaverOn());

  Run(37.5f);
  EXPECT_EQ(OpenName(), "a");
  Run(0.5f);
  EXPECT_EQ(OpenName(), "b");
  EXPECT_TRUE(Intro());
  // From b past the vanished entry, the file that is no project and the
  // unselected entry, round to a.
  Run(38.0f);
  EXPECT_EQ(OpenName(), "a");
  EXPECT_TRUE(Saver().GetIsScreenSaverOn());
}

TEST_F(ScreenSaverSession, WithNothingElseToShowTheOpenVolumeStays) {
  ConfigManager::SetVariable("exhibitModeKeywords", std::string("heart"));
  AddProject("a", "brain");
  AddProject("b", "heart");
  AddEntry("d", "heart", Home() + "/vanished/d.vxg");
  Open("b");
  const BaseProject* shown = m_core->GetProject();
  UseHeadset(true);
  Run(15.0f + 38.0f * 3);
  EXPECT_EQ(m_core->GetProject(), shown);
  EXPECT_TRUE(Saver().GetIsScreenSaverOn());
}

// An entry whose project file does not open leaves no project: the show
// tries it once per show time, not in every frame until a project is open.
TEST_F(ScreenSaverSession, AnEntryThatFailsToOpenIsTriedOncePerShowTime) {
  const std::string path = AddProject("broken", "");
  fs::resize_file(path, 4);  // the file's magic number only
  ASSERT_TRUE(ProjectIO::IsAProjectFile(path));
  UseHeadset(true);
  Run(15.0f);
  ASSERT_TRUE(Saver().GetIsScreenSaverOn());
  vxtest::LogCapture log;
  // Frames of half a second, each opening what the one before handed over.
  for (int frame = 0; frame < 74; ++frame) Run(0.5f);
  EXPECT_EQ(log.Count("could not be read."), 1) << log.Text();
  for (int frame = 0; frame < 4; ++frame) Run(0.5f);
  EXPECT_EQ(log.Count("could not be read."), 2);
  EXPECT_EQ(m_core->GetProject(), nullptr);
  EXPECT_TRUE(Saver().GetIsScreenSaverOn());
}

TEST_F(ScreenSaverSession, AnEmptyLibraryShowsNothingAndKeepsRunning) {
  UseHeadset(true);
  Run(15.0f + 80.0f);
  EXPECT_TRUE(Saver().GetIsScreenSaverOn());
  EXPECT_EQ(m_core->GetProject(), nullptr);
}

TEST_F(ScreenSaverSession, PuttingTheHeadsetOnTurnsTheWorldToTheWearerOnce) {
  UseHeadset(true);
  QX::VRWorldTransform& world = *m_core->GetVRWorldTransform();
  Run(15.0f);
  ASSERT_TRUE(Saver().GetIsScreenSaverOn());

  const glm::vec3 away(5.0f, 5.0f, 5.0f);
  world.SetPosition(away);
  m_headset->worn = true;
  Run(0.5f);
  EXPECT_NE(world.GetPosition(), away) << "no reset on putting the headset on";
  world.SetPosition(away);
  Run(2.0f);
  EXPECT_EQ(world.GetPosition(), away) << "reset again while worn";

  m_headset->worn = false;
  Run(2.0f);
  EXPECT_EQ(world.GetPosition(), away);
  EXPECT_TRUE(Saver().GetIsScreenSaverOn()) << "taking the headset off ended the show";
}

}  // namespace
