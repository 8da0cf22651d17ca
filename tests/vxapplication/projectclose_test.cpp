// Closing and replacing the open projects on a started application: every
// road that closes or replaces them brings the menus back to the idle state,
// and nothing that showed the old project is used after it went. The
// sanitizer run (suites named *Hardening*) checks the memory side.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "core/inputmanager.h"
#include "core/screensaver.h"
#include "datalibraries/cardmanager.h"
#include "datalibraries/cardrecord.h"
#include "datalibraries/volumelibrary.h"
#include "foundation/voxels/conversion/conversiondriver.h"
#include "foundation/voxels/conversion/conversiontesting.h"
#include "ipc/remotecommand.h"
#include "menustates/densevoxelactionmenustate.h"
#include "menustates/mainmenustate.h"
#include "menustates/menustatemachine.h"
#include "projectfileio/storetestsupport.h"
#include "projectfileio/projectio.h"
#include "projects/baseproject.h"
#include "projects/voxelproject/voxelproject.h"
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
// The stack of a restored card: idle, main menu, viewer.
const std::vector<int> kViewer{kIdle, 1, 7};

// Lets a source's reads from plane 16 on wait until Open: a conversion
// then stands half-way through its planes for as long as a test needs.
class ReadGate {
 public:
  ~ReadGate() { Open(); }
  void Hold(glm::ivec3 offset) {
    if (offset.z < 16) return;
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_held;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_open; });
  }
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_held > 0; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_held = 0;
  bool m_open = false;
};

// What the application's project creation does: a new project <folder>/<name>
// converted on the driver's own thread from a 64 x 64 x 32 source read plane
// by plane, held half-way by the gate. failAtPlane makes that plane unreadable.
struct HeldConversion {
  static constexpr glm::ivec3 kSize{64, 64, 32};
  HeldConversion(const fs::path& folder, const std::string& name, int failAtPlane = -1) {
    source->failAtZ = failAtPlane;
    source->onRead = [this](glm::ivec3 offset, int) { gate.Hold(offset); };
    fs::create_directories(folder);
    driver.SetInput(DataProvider(source));
    driver.SetOutput(ProjectIO::CreateProject(folder, name, false));
    driver.StartAsynchronous();
  }
  // The gate opens before the driver waits for its thread.
  ~HeldConversion() { gate.Open(); }

  ReadGate gate;
  std::shared_ptr<vxtest::FormulaReader> source = std::make_shared<vxtest::FormulaReader>("ramp", kSize, false);
  ConversionDriver driver;
};

// A started application in <home>/session (the render schemes left out of
// its archive: their programs take long to compile) with two small volumes
// in its library, "first" and "second".
class ProjectCloseHardening : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    m_working = vxtest::EnterSessionFolder(Home(), VOXENTA_DATA_ARCHIVE);
    ASSERT_NE(m_working, nullptr);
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
    // A restored card leaves its viewer over the main menu: closed first.
    if (Stack() != std::vector<int>{kIdle}) {
      m_app->CloseOpenedProject();
      if (Stack() != std::vector<int>{kIdle}) Menus().ResetToIdle();
      Frames(2);
    }
    vxtest::MenuDriver driver(Core());
    driver.FireInput(MenuStateMachine::kLeftControl, InputManager::Release);
    ASSERT_TRUE(Menus().IsTopState(MainMenuState::kId)) << ::testing::PrintToString(Stack());
    vxtest::SendGUIAction(*Core().GetEventManager(), "dense_voxel_action", name);
    ASSERT_EQ(OpenName(), name);
    driver.FireInput(MenuStateMachine::kLeftControl, InputManager::Release);
    ASSERT_TRUE(Menus().IsVolumeActionMenuAtDepth4()) << ::testing::PrintToString(Stack());
    Frames(2);
  }

  // The local OpenProject command for a library name; its last reply.
  std::string OpenByCommand(const std::string& name) {
    const std::string payload = name + '\0';
    std::shared_ptr<RemoteCommand> command = CreateRemoteCommand(0, &Core());
    command->Execute(payload.data(), payload.size());
    Frames(3);
    std::string last;
    while (command->HasReply()) last = command->PopReply();
    return last;
  }
  // Frames run until the conversion reports its end (10 s at most).
  bool FramesUntilDone(const ConversionDriver& driver) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (driver.GetPercentage() < 100.0f) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Frames(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Frames(1);
    return true;
  }

  std::unique_ptr<vxtest::WorkingDirectory> m_working;
  std::unique_ptr<vxApplication> m_app;
};

TEST_F(ProjectCloseHardening, EveryRoadThatClosesOrReplacesTheProjectLeavesTheIdleMenuOrTheNewViewer) {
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
    // A replaced project shows in a fresh viewer over the main menu.
    EXPECT_EQ(Stack(), road.opened == "(none)" ? std::vector<int>{kIdle} : kViewer);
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
  EXPECT_EQ(Stack(), kViewer);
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
  EXPECT_EQ(Stack(), kViewer);
}

// A project is opened by its path and by name while a conversion still makes
// it, then the user closes and replaces projects: the half-made project never
// opens, the conversion goes on undisturbed and its project opens whole.
TEST_F(ProjectCloseHardening, ProjectOpenedAndClosedWhileBeingConvertedOpensWholeOnceConverted) {
  const fs::path projects = fs::path(Home()) / "projects";
  const std::string file = vxtest::ProjectFile(projects, "made");
  auto conversion = std::make_unique<HeldConversion>(projects, "made");
  ASSERT_TRUE(conversion->gate.WaitUntilHeld());
  OpenFirstWithVolumeMenuOnTop();

  // Its block file already starts as a project's: the path road takes it.
  Core().GetCardManager()->SetIsRestoringSharedCard(true);  // as LabVIEW's OpenProject
  EXPECT_TRUE(m_app->OpenProjectByPath(file, "", false));
  Frames(3);
  EXPECT_NE(OpenName(), "made");
  // The half-made project does not open: the main menu stays.
  EXPECT_EQ(Stack(), (std::vector<int>{kIdle, MainMenuState::kId}));
  // Opening by path listed it: the name road reaches the same half project.
  ASSERT_TRUE(Core().GetVolumeLibrary()->HasEntry("made"));
  EXPECT_EQ(OpenByCommand("made"), "Could not open project made.");
  EXPECT_NE(OpenName(), "made");
  EXPECT_EQ(OpenByCommand("second"), "Opened project second.");
  m_app->CloseOpenedProject();
  Frames(2);
  m_app->OpenProjectList();
  Frames(2);
  EXPECT_EQ(Stack(), (std::vector<int>{kIdle, MainMenuState::kId}));

  EXPECT_FALSE(conversion->driver.HasFailed()) << conversion->driver.GetLastError();
  EXPECT_LT(conversion->driver.GetPercentage(), 100.0f);
  conversion->gate.Open();
  ASSERT_TRUE(FramesUntilDone(conversion->driver));
  EXPECT_FALSE(conversion->driver.HasFailed()) << conversion->driver.GetLastError();
  vxtest::FormulaReader expected("ramp", HeldConversion::kSize, true);
  conversion.reset();

  EXPECT_EQ(OpenByCommand("made"), "Opened project made.");
  ASSERT_EQ(OpenName(), "made");
  VoxelProject* opened = Core().GetCurrentProject();
  ASSERT_NE(opened, nullptr);
  ProjectIO::Project store = opened->GetProjectFile();
  ASSERT_EQ(store.GetStatus(), ProjectIO::PS_VALID);
  EXPECT_TRUE(vxtest::SameVoxels(store.GetBlockSynchronous(0, 0, MemoryReservation(), false),
                                 expected.ReadBlock(glm::ivec3(0), HeldConversion::kSize, 0)));
  m_app->CloseOpenedProject();
  Frames(2);
  EXPECT_EQ(Stack(), std::vector<int>{kIdle});
}

// The same with a source that cannot be read past the gate: the conversion
// fails with its reason and nothing of the project opens, by path or by name.
TEST_F(ProjectCloseHardening, ProjectOpenedAndClosedWhileItsConversionFailsNeverOpens) {
  const fs::path projects = fs::path(Home()) / "projects";
  const std::string file = vxtest::ProjectFile(projects, "broken");
  auto conversion = std::make_unique<HeldConversion>(projects, "broken", 20);
  ASSERT_TRUE(conversion->gate.WaitUntilHeld());
  OpenFirstWithVolumeMenuOnTop();

  Core().GetCardManager()->SetIsRestoringSharedCard(true);
  EXPECT_TRUE(m_app->OpenProjectByPath(file, "", false));
  Frames(3);
  EXPECT_NE(OpenName(), "broken");
  CardRecord card;
  card.m_projectName = "second";
  Core().GetCardManager()->RestoreState(card, false, false);
  Frames(2);
  EXPECT_EQ(OpenName(), "second");

  conversion->gate.Open();
  ASSERT_TRUE(FramesUntilDone(conversion->driver));
  EXPECT_TRUE(conversion->driver.HasFailed());
  EXPECT_NE(conversion->driver.GetLastError().find("could not be read"), std::string::npos)
      << conversion->driver.GetLastError();
  conversion.reset();

  EXPECT_FALSE(ProjectIO::IsAProjectFile(file));
  EXPECT_FALSE(m_app->OpenProjectByPath(file, "", false));
  EXPECT_EQ(OpenByCommand("broken"), "Could not open project broken.");
  EXPECT_NE(OpenName(), "broken");
  EXPECT_EQ(Stack(), (std::vector<int>{kIdle, MainMenuState::kId}));
}

}  // namespace
