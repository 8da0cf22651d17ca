// Closing and replacing the open projects on a started application: every
// road that closes or replaces them brings the menus back to the idle state,
// and nothing that showed the old project is used after it went. The
// sanitizer run (suites named *Hardening*) checks the memory side.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "core/inputmanager.h"
#include "core/screensaver.h"
#include "datalibraries/cardmanager.h"
#include "datalibraries/cardrecord.h"
#include "datalibraries/volumelibrary.h"
#include "ipc/remotecommand.h"
#include "menustates/densevoxelactionmenustate.h"
#include "menustates/mainmenustate.h"
#include "menustates/menustatemachine.h"
#include "projectfileio/storetestsupport.h"
#include "projects/baseproject.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvr/vivevr/fakeopenvr.h"
#include "support/glcontext.h"
#include "support/menudriver.h"
#include "support/resources.h"
#include "support/scriptedcontroller.h"
#include "vrscene/vrselector.h"
#include "vxapplication/vxapplication.h"

namespace {

namespace fs = std::filesystem;

// The menu id of the idle state.
constexpr int kIdle = 0;

// A started application in <home>/session (the render schemes left out of
// its archive: their programs take long to compile) with two small volumes
// in its library, "first" and "second".
class ProjectCloseHardening : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    fs::create_directories(Home() + "/session");
    ASSERT_ORACLE_OK(
        vxtest::CopyArchiveWithout(VOXENTA_DATA_ARCHIVE, Home() + "/session/data.qx", "shaders/RenderSchemes.xml"));
    m_working = std::make_unique<vxtest::WorkingDirectory>(Home() + "/session");
    ConfigManager::Init();
    std::string why;
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    m_app = std::make_unique<vxApplication>();
    m_app->SetupFileSystem();
    m_app->SetDPI(96, 96);
    m_app->SetHasGlfw(true);
    ASSERT_EQ(m_app->Init(), 0);
    for (const char* name : {"first", "second"}) {
      VolumeLibrary::LibraryEntry entry;
      entry.name = name;
      entry.path = vxtest::MakeSmallProject(fs::path(Home()) / "projects", name);
      Core().GetVolumeLibrary()->PutEntry(entry, "", true);
    }
  }
  void TearDown() override {
    if (m_app) m_app->Free();
    m_app.reset();
    m_working.reset();
    ConfigManager::Init();
    TextEngine::GetInstance().Free();
    ResourceTest::TearDown();
  }

  ::Core& Core() { return m_app->GetCore(); }
  MenuStateMachine& Menus() { return *Core().GetMenuStateMachine(); }
  void Frames(int count, float dt = 0.016f) {
    for (int i = 0; i < count; ++i) m_app->Update(dt);
  }
  std::string OpenName() { return Core().GetProject() ? Core().GetProject()->GetProjectName() : "(none)"; }
  // The ids of the menu states, bottom first.
  std::vector<int> Stack() {
    std::vector<int> ids;
    for (size_t i = 0; i < Menus().GetStateCount(); ++i) ids.push_back(Menus().GetState(i)->GetId());
    return ids;
  }

  // As a user does: Control opens the main menu over the idle state, the
  // volume's entry opens it, Control again opens the volume menu over it.
  void OpenFirstWithVolumeMenuOnTop() { OpenWithVolumeMenuOnTop("first"); }
  void OpenSecondWithVolumeMenuOnTop() { OpenWithVolumeMenuOnTop("second"); }
  void OpenWithVolumeMenuOnTop(const std::string& name) {
    vxtest::MenuDriver driver(Core());
    driver.FireInput(MenuStateMachine::kLeftControl, InputManager::Release);
    ASSERT_TRUE(Menus().IsTopState(MainMenuState::kId)) << ::testing::PrintToString(Stack());
    vxtest::SendGUIAction(*Core().GetEventManager(), "dense_voxel_action", name);
    ASSERT_EQ(OpenName(), name);
    driver.FireInput(MenuStateMachine::kLeftControl, InputManager::Release);
    ASSERT_TRUE(Menus().IsVolumeActionMenuAtDepth4()) << ::testing::PrintToString(Stack());
    Frames(2);
  }

  std::unique_ptr<vxtest::WorkingDirectory> m_working;
  std::unique_ptr<vxApplication> m_app;
};

TEST_F(ProjectCloseHardening, EveryRoadThatClosesOrReplacesTheProjectLeavesOnlyTheIdleMenu) {
  // The screen saver shows library volumes only in a headset mode.
  vxtest::FakeOpenVR runtime;
  ASSERT_TRUE(Core().GetVRSelector()->TrySetState(VRSelector::Vive));
  auto headset = std::make_shared<vxtest::ScriptedHeadset>();
  Core().GetVRSelector()->SetVR(headset);
  ConfigManager::SetVariable("exhibitModeKeywords", std::string());
  ASSERT_EQ(Stack(), std::vector<int>{kIdle});

  const struct {
    const char* road;
    std::function<void()> run;
    std::string opened;  // the main project afterwards
  } roads[] = {
      {"CloseOpenedProject", [&] { m_app->CloseOpenedProject(); }, "(none)"},
      {"local command OpenProject",
       [&] {
         const char payload[] = "second";
         CreateRemoteCommand(0, &Core())->Execute(payload, sizeof(payload));
       },
       "second"},
      {"LabVIEW OpenProject",
       [&] {
         // What LabViewFacade_OpenProject does with its own session.
         Core().GetCardManager()->SetIsRestoringSharedCard(true);
         m_app->OpenProjectByPath(Core().GetVolumeLibrary()->GetEntry("second").path, "", false);
       },
       "second"},
      {"card restore",
       [&] {
         CardRecord card;
         card.m_projectName = "second";
         Core().GetCardManager()->RestoreState(card, false, false);
       },
       "second"},
      {"screen saver's next volume",
       [&] {
         ScreenSaver& saver = *Core().GetScreenSaver();
         saver.SetIsExhibitMode(true);
         Frames(1, 16.0f);  // the head lay still long enough: the show starts
         ASSERT_TRUE(saver.GetIsScreenSaverOn());
         Frames(1, ScreenSaver::kShowTime);
         saver.SetIsExhibitMode(false);
       },
       "second"},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.road);
    OpenFirstWithVolumeMenuOnTop();
    if (HasFatalFailure()) return;
    road.run();
    Frames(2);
    EXPECT_EQ(Stack(), std::vector<int>{kIdle});
    EXPECT_EQ(OpenName(), road.opened);
  }
}

TEST_F(ProjectCloseHardening, OpenProjectListClosesTheProjectAndShowsTheMainMenu) {
  OpenFirstWithVolumeMenuOnTop();
  m_app->OpenProjectList();
  Frames(2);
  EXPECT_EQ(Core().GetProject(), nullptr);
  EXPECT_EQ(Stack(), (std::vector<int>{kIdle, MainMenuState::kId}));
  // Without a project it only shows the list, from whatever menu was open.
  m_app->OpenProjectList();
  Frames(1);
  EXPECT_EQ(Stack(), (std::vector<int>{kIdle, MainMenuState::kId}));
}

// Bad input on the same roads: two local OpenProject commands in one frame
// (the later one stays open), a project whose folder is deleted while it is
// open and then closed (nothing is written back in its place), and a card
// restored between the volume menu's own close and the next frame (the
// viewer that goes then leaves the new project alone).
TEST_F(ProjectCloseHardening, HostileOrderingsAndAVanishedProjectCloseCleanly) {
  OpenFirstWithVolumeMenuOnTop();
  for (const char* name : {"second", "first"}) {
    const std::string payload = std::string(name) + '\0';
    CreateRemoteCommand(0, &Core())->Execute(payload.data(), payload.size());
  }
  Frames(3);
  EXPECT_EQ(Stack(), std::vector<int>{kIdle});
  EXPECT_EQ(OpenName(), "first");

  OpenFirstWithVolumeMenuOnTop();
  const fs::path folder = fs::path(Core().GetVolumeLibrary()->GetEntry("first").path).parent_path();
  fs::remove_all(folder);
  Frames(2);
  m_app->CloseOpenedProject();
  Frames(2);
  EXPECT_EQ(Stack(), std::vector<int>{kIdle});
  EXPECT_EQ(Core().GetProject(), nullptr);
  EXPECT_FALSE(fs::exists(folder));

  OpenSecondWithVolumeMenuOnTop();
  vxtest::SendGUIAction(*Core().GetEventManager(), "volaction_close");
  CardRecord card;
  card.m_projectName = "second";
  Core().GetCardManager()->RestoreState(card, false, false);
  Frames(3);
  EXPECT_EQ(OpenName(), "second");
  EXPECT_EQ(Stack(), std::vector<int>{kIdle});
}

}  // namespace
