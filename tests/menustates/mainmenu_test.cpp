// The main menu on a library written by Python: folders, a synced folder,
// projects (one whose file is missing), a presentation; opening one project
// or a pair into the viewer state, and the viewer's keys.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <glm/gtc/type_precision.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "core/inputmanager.h"
#include "core/screensaver.h"
#include "datalibraries/presentationlibrary.h"
#include "datalibraries/volumelibrary.h"
#include "menustates/densevoxelactionmenustate.h"
#include "menustates/densevoxelviewerstate.h"
#include "menustates/mainmenustate.h"
#include "menustates/menuvolume.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "platform/filedialog.h"
#include "projects/itransformation.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/location.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxscreenbuffersizes.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/menudriver.h"
#include "support/python.h"
#include "support/records.h"
#include "support/spokencommands.h"
#include "taskmanager/taskmanager.h"
#include "virtualdisplay/virtualdisplay.h"

namespace {

namespace fs = std::filesystem;
using QX::BasicEvents::GUIAction;

// Writes the library's index file: folders "Alpha", "Alpha\Inner", "zeta",
// the synced folder "Shared", and the projects given as name=path|displayPath|notes|thumbnailPNG.
constexpr char kWriteLibrary[] = R"(
import base64, io, json, sys
from PIL import Image
out, projects = sys.argv[1], {}
def png(spec):
    if not spec: return ''
    if spec == 'garbage': return base64.b64encode(b'not a picture at all').decode()
    w, h = (int(v) for v in spec.split('x'))
    buf = io.BytesIO(); Image.new('RGB', (w, h), (255, 0, 0)).save(buf, 'PNG')
    return base64.b64encode(buf.getvalue()).decode()
for arg in sys.argv[2:]:
    name, rest = arg.split('=', 1)
    path, display, notes, thumb = rest.split('|')
    projects[name] = {'name': name, 'path': path, 'displayPath': display, 'type': 'dense', 'notes': notes,
                      'thumbnail': png(thumb)}
json.dump({'Folders': ['Alpha', 'Alpha\\Inner', 'zeta'], 'SyncedFolders': ['Shared'], 'Projects': projects,
           'Version': '1.2'}, open(out, 'w'))
)";

class MainMenuTest : public vxtest::VolumeMenuSessionTest {
 protected:
  void SetUp() override {
    vxtest::VolumeMenuSessionTest::SetUp();
    if (IsSkipped()) return;
    Menus().SetVRViewportSize(QX::ScreenBufferSizes{1300, 900, 1300, 900});
    // The volumes' files; the session holds no project afterwards.
    OpenVolume(2);
    OpenVolume(1);
    m_core->SetProject(nullptr);
    m_two = Home() + "/projects/volume2/volume2.vxg";
    m_one = Home() + "/projects/volume1/volume1.vxg";
    ASSERT_TRUE(fs::is_regular_file(m_two));
    m_programData = QX::Location::GetFolder(QX::Location::ProgramData).string();
    fs::create_directories(m_programData);
    // Present, but never listed.
    std::ofstream(m_programData + "/MouseLight.vxg") << "x";
  }
  void TearDown() override {
    Platform::SetFileDialogHandler(nullptr);
    ConfigManager::SetVariable("useProjectGridView", false);
    ConfigManager::SetVariable("showPresentationsInMainMenu", false);
    ConfigManager::SetVariable("exhibitModeKeywords", std::string());
    ConfigManager::SetVariable("demoMode", false);
    if (m_core) m_core->GetMultiplayerClient()->SetState(MultiplayerClient::Disconnected);
    vxtest::VolumeMenuSessionTest::TearDown();
  }

  // The standard library: apple (two channels), Banana (one), 7up, a name
  // that looks like a path, a non-ASCII name, ghost (missing file), the
  // program-data MouseLight file and inner (in Alpha).
  void WriteLibrary(std::vector<std::string> projects = {}, const std::string& appleThumbnail = "") {
    if (projects.empty())
      projects = {"apple=" + m_two + "||heart scan|" + appleThumbnail,
                  "Banana=" + m_one + "||lung|",
                  "7up=" + m_one + "||scan|",
                  "../x\\y=" + m_one + "|||",
                  "\xC3\x9C" "ber=" + m_one + "|||",
                  "ghost=" + Home() + "/missing.vxg|||",
                  "MouseLight=" + m_programData + "/MouseLight.vxg|||",
                  "inner=" + m_one + "|Alpha|scan|"};
    std::vector<std::string> args = {Library().GetFilePath()};
    args.insert(args.end(), projects.begin(), projects.end());
    ASSERT_ORACLE_OK(vxtest::RunPython(kWriteLibrary, args));
    Library().ReloadLibrary();
  }

  VolumeLibrary& Library() { return *m_core->GetVolumeLibrary(); }
  vxtest::MenuDriver Driver() { return vxtest::MenuDriver(*m_core); }
  MultiplayerClient& Client() { return *m_core->GetMultiplayerClient(); }

  // The main menu over the idle state, its list built.
  MainMenuState* Open() {
    Menus().CloseTopMenu();
    auto* menu = dynamic_cast<MainMenuState*>(Menus().GetTopState());
    EXPECT_NE(menu, nullptr);
    Driver().Layout();
    Driver().Step();
    return menu;
  }
  void Send(const std::string& name, const std::string& argument = {}) {
    vxtest::SendGUIAction(*m_core->GetEventManager(), name, argument);
  }
  ScrollWindow* List(MainMenuState* menu) {
    return dynamic_cast<ScrollWindow*>(menu->GetRoot()->FindByName("ScrollList"));
  }
  // The names of the listed items, in list order.
  std::vector<std::string> Names(MainMenuState* menu) {
    std::vector<std::string> names;
    // The item's button carries its name.
    for (Widget* item : List(menu)->GetChildren())
      names.push_back(item->GetChildren().empty() ? "?" : item->GetChildren()[0]->GetName());
    return names;
  }
  std::vector<int> StackIds() {
    std::vector<int> ids;
    for (size_t i = 0; i < Menus().GetStateCount(); ++i) ids.push_back(Menus().GetState(i)->GetId());
    return ids;
  }
  std::shared_ptr<QX::Texture> ThumbnailOf(MainMenuState* menu, const std::string& name) {
    Widget* item = menu->GetRoot()->FindByName(name);
    Widget* thumbnail = item ? item->FindByName("thumbnail") : nullptr;
    if (!thumbnail || !thumbnail->GetProxy().GetMaterial()) return nullptr;
    const auto& textures = thumbnail->GetProxy().GetMaterial()->GetTextures();
    return textures.empty() ? nullptr : textures[0];
  }
  void FinishThumbnails() {
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
  }

  std::string m_one;
  std::string m_two;
  std::string m_programData;
};

// Control on the idle state opens the main menu, and a recording session
// learns menu 1; called directly in demo mode, the idle state's Close does nothing.
TEST_F(MainMenuTest, ControlOnTheIdleStateOpensTheMainMenu) {
  WriteLibrary();
  ConfigManager::SetVariable("demoMode", true);
  Menus().GetTopState()->Close();
  EXPECT_EQ(StackIds(), std::vector<int>{0});

  Client().SetState(MultiplayerClient::Recording);
  Client().ClearQueuedRecords();
  Driver().Tap(MenuStateMachine::kLeftControl);
  EXPECT_EQ(StackIds(), (std::vector<int>{0, 1}));
  bool sawMenuOne = false;
  for (const std::string& record : Client().GetQueuedRecords()) {
    uint32_t type = 0;
    uint16_t value = 0;
    std::memcpy(&type, record.data(), 4);
    if (record.size() >= 6) std::memcpy(&value, record.data() + 4, 2);
    sawMenuOne |= type == IStateProcessor::NarrationMenuState && value == 1;
  }
  EXPECT_TRUE(sawMenuOne);
}

// Folders first in both directions; missing and program-data projects are
// not listed; names that look like paths are plain labels.
TEST_F(MainMenuTest, ListsFoldersFirstAndOnlyProjectsWhoseFilesExist) {
  WriteLibrary();
  MainMenuState* menu = Open();
  std::vector<std::string> names = Names(menu);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"Alpha", "Shared", "zeta"}));
  EXPECT_EQ(std::vector<std::string>(names.begin() + 3, names.end()),
            (std::vector<std::string>{"../x\\y", "7up", "apple", "Banana", "\xC3\x9C" "ber"}));
  EXPECT_EQ(dynamic_cast<InputWidget*>(menu->GetRoot()->FindByName("Shared"))->GetAction(), "folder_action");

  Send("sort_name");
  Driver().Step();
  names = Names(menu);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"zeta", "Shared", "Alpha"}));
  EXPECT_EQ(std::vector<std::string>(names.begin() + 3, names.end()),
            (std::vector<std::string>{"\xC3\x9C" "ber", "Banana", "apple", "7up", "../x\\y"}));

  // Into Alpha: its entry and its subfolder; back at the root nothing more happens.
  Send("folder_action", "Alpha");
  Driver().Step();
  EXPECT_EQ(Names(menu), (std::vector<std::string>{"Inner", "inner"}));
  EXPECT_EQ(dynamic_cast<Label*>(menu->GetRoot()->FindByName("CurrentDirLabel"))->GetText(), "Alpha");
  EXPECT_TRUE(menu->GetRoot()->FindByName("BackButton")->IsVisible());
  Send("previous_dir");
  Driver().Step();
  Send("previous_dir");
  EXPECT_EQ(menu->GetCurrentFolder(), "");
  EXPECT_FALSE(menu->IsListDirty());
  EXPECT_FALSE(menu->GetRoot()->FindByName("BackButton")->IsVisible());
}

// A project may be named like a part of its own row: the row keeps its
// button shown and its label, in the list and in the grid.
TEST_F(MainMenuTest, ProjectsNamedLikeTheirRowsPartsShowAsOthers) {
  const std::vector<std::string> names = {"ButtonLabel", "Gray", "Number", "thumbnailContainer"};
  std::vector<std::string> projects;
  for (const std::string& name : names) projects.push_back(name + "=" + m_one + "|||");
  WriteLibrary(projects);
  // The texts of a row's labels.
  std::function<void(Widget*, std::vector<std::string>&)> texts = [&](Widget* w, std::vector<std::string>& out) {
    if (auto* label = dynamic_cast<Label*>(w)) out.push_back(label->GetText());
    for (Widget* child : w->GetChildren()) texts(child, out);
  };
  for (const bool grid : {false, true}) {
    ConfigManager::SetVariable("useProjectGridView", grid);
    Menus().ClearStates();
    Menus().PushState<IdleMenuState>();
    MainMenuState* menu = Open();
    ASSERT_NE(menu, nullptr);
    const std::vector<std::string> listed = Names(menu);
    ASSERT_EQ(std::vector<std::string>(listed.end() - 4, listed.end()), names) << grid;
    const std::vector<Widget*>& rows = List(menu)->GetChildren();
    for (size_t i = rows.size() - 4; i < rows.size(); ++i) {
      const std::string& name = rows[i]->GetChildren()[0]->GetName();
      EXPECT_TRUE(rows[i]->GetChildren()[0]->IsVisible()) << name << " grid " << grid;
      std::vector<std::string> shown;
      texts(rows[i], shown);
      EXPECT_NE(std::find(shown.begin(), shown.end(), name), shown.end()) << name << " grid " << grid;
    }
  }
}

TEST_F(MainMenuTest, LetterKeysAndExhibitKeywords) {
  WriteLibrary();
  MainMenuState* menu = Open();
  // ".", "#", "A", "B" and the top; none for the non-ASCII name.
  const auto& offsets = menu->GetLetterOffsets();
  EXPECT_EQ(offsets.size(), 5u);
  EXPECT_EQ(offsets.at("#"), 4 * MainMenuState::kListPitch);
  EXPECT_EQ(offsets.at("B"), 6 * MainMenuState::kListPitch);
  EXPECT_EQ(offsets.count("\xC3"), 0u);

  struct Case {
    const char* keywords;
    std::vector<std::string> projects;
  };
  const Case cases[] = {
      {"", {"../x\\y", "7up", "apple", "Banana", "\xC3\x9C" "ber"}},
      {"heart,,lung", {"apple", "Banana"}},
      {"scan", {"7up", "apple"}},
  };
  m_core->GetScreenSaver()->SetIsExhibitMode(true);
  for (const Case& c : cases) {
    ConfigManager::SetVariable("exhibitModeKeywords", std::string(c.keywords));
    Send("mm_refresh_scroll_items");
    Driver().Step();
    const std::vector<std::string> names = Names(menu);
    EXPECT_EQ(std::vector<std::string>(names.begin() + 3, names.end()), c.projects) << c.keywords;
  }
  m_core->GetScreenSaver()->SetIsExhibitMode(false);
}

TEST_F(MainMenuTest, GridPlacesFiveColumnsAndOneColumnHasAFinitePitch) {
  struct Case {
    float width;
    int columns;
    float pitch;
  };
  const Case cases[] = {{1300.0f, 5, 210.0f}, {400.0f, 1, 200.0f}, {100.0f, 1, 200.0f}, {500.0f, 2, 200.0f}};
  for (const Case& c : cases) {
    const MainMenuState::Grid grid = MainMenuState::GridFor(c.width);
    EXPECT_EQ(grid.columns, c.columns) << c.width;
    EXPECT_FLOAT_EQ(grid.pitch, c.pitch) << c.width;
  }

  WriteLibrary();
  ConfigManager::SetVariable("useProjectGridView", true);
  MainMenuState* menu = Open();
  const std::vector<Widget*>& items = List(menu)->GetChildren();
  ASSERT_EQ(items.size(), 8u);
  const auto top = [](Widget* item) { return item->GetLayoutConstraints()[1].value; };
  const auto left = [](Widget* item) {
    for (const LayoutConstraint& c : item->GetChildren()[0]->GetLayoutConstraints())
      if (c.kind == LayoutConstraint::LEFT) return c.value;
    return -1.0f;
  };
  EXPECT_EQ(top(items[4]), MainMenuState::kGridTop);
  EXPECT_FLOAT_EQ(left(items[4]), 4 * 210.0f);
  EXPECT_FLOAT_EQ(top(items[5]), MainMenuState::kGridTop + 210.0f);
  EXPECT_EQ(left(items[5]), 0.0f);
}

// A stored PNG shows in its grid cell of the drawn panel; stale completions,
// even 256 rebuilds later, change nothing; damaged pictures keep the default icon.
TEST_F(MainMenuTest, ThumbnailsShowAndStaleOrDamagedOnesAreDropped) {
  WriteLibrary({}, "16x16");
  ConfigManager::SetVariable("useProjectGridView", true);
  MainMenuState* menu = Open();
  const auto icon = QX::TextureManager::GetInstance().GetTexture("defaultProjectThumbnail.pvr", true);
  EXPECT_EQ(ThumbnailOf(menu, "apple"), icon);
  FinishThumbnails();
  ASSERT_NE(ThumbnailOf(menu, "apple"), icon);
  // The rows' thumbnails are their own: the others keep the default.
  EXPECT_EQ(ThumbnailOf(menu, "Banana"), icon);
  EXPECT_EQ(ThumbnailOf(menu, "7up"), icon);
  Driver().Step();

  int width = 0, height = 0;
  const std::vector<glm::u8vec4> pixels =
      vxtest::ReadFramebufferTopDown(*m_core->GetVirtualDisplay()->GetFrameBuffer(0), width, height);
  ASSERT_GT(width, 0);
  EXPECT_TRUE(vxtest::WritePng(vxtest::TestPicturePath("main_menu_grid"), width, height, &pixels[0].r));
  // Red within a tolerance, in one cell of about 171 points (72 dpi: pixels).
  int count = 0, minX = width, maxX = -1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const glm::u8vec4 p = pixels[static_cast<size_t>(y) * width + x];
      if (p.r > 200 && p.g < 60 && p.b < 60) {
        ++count;
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
      }
    }
  EXPECT_GT(count, 150 * 150);
  EXPECT_NEAR(maxX - minX + 1, 171, 6);

  // Queued, then the list is rebuilt 256 times without a thumbnail: the old
  // completion must not reach the new widgets.
  Send("mm_refresh_scroll_items");
  Driver().Step();
  VolumeLibrary::LibraryEntry apple = Library().GetEntry("apple");
  apple.thumbnail.clear();
  Library().PutEntry(apple, "", false);
  for (int i = 0; i < 256; ++i) menu->RebuildList();
  FinishThumbnails();
  EXPECT_EQ(ThumbnailOf(menu, "apple"), icon);

  for (const char* bad : {"garbage", "5000x2"}) {
    WriteLibrary({"apple=" + m_two + "|||" + bad});
    vxtest::LogCapture log;
    menu->RebuildList();
    FinishThumbnails();
    EXPECT_EQ(ThumbnailOf(menu, "apple"), icon) << bad;
    EXPECT_TRUE(log.Contains("the default one is shown")) << bad;
  }
}

// A presentation's preview, set through the library, shows in its grid cell.
TEST_F(MainMenuTest, APresentationsThumbnailShowsInItsCell) {
  WriteLibrary();
  PresentationLibrary& presentations = *m_core->GetPresentationLibrary();
  const std::string path = presentations.CreatePresentationFile("Tour", "", "", 0, {}, {}, {}, {}, {});
  ASSERT_FALSE(path.empty());
  Raster green = Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(16, 16, 1));
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) green.GetScanLinePtr(y, 0)[3 * x + 1] = 255;
  ASSERT_TRUE(presentations.SetThumbnailImage(path, green));
  ConfigManager::SetVariable("useProjectGridView", true);
  ConfigManager::SetVariable("showPresentationsInMainMenu", true);
  MainMenuState* menu = Open();
  const auto icon = ThumbnailOf(menu, "Tour");
  ASSERT_NE(icon, nullptr);
  FinishThumbnails();
  ASSERT_NE(ThumbnailOf(menu, "Tour"), icon);
  Driver().Step();

  int width = 0, height = 0;
  const std::vector<glm::u8vec4> pixels =
      vxtest::ReadFramebufferTopDown(*m_core->GetVirtualDisplay()->GetFrameBuffer(0), width, height);
  ASSERT_GT(width, 0);
  EXPECT_TRUE(vxtest::WritePng(vxtest::TestPicturePath("main_menu_presentation"), width, height, &pixels[0].r));
  int count = 0;
  for (const glm::u8vec4& p : pixels) count += p.g > 200 && p.r < 60 && p.b < 60;
  EXPECT_GT(count, 150 * 150);
}

// A click opens the project into the viewer; a connected session only
// publishes it, a recording one publishes and opens it.
TEST_F(MainMenuTest, ClickingAProjectOpensItInTheViewer) {
  WriteLibrary();
  struct Case {
    MultiplayerClient::State state;
    std::vector<int> stack;
    bool published;
  };
  const Case cases[] = {
      {MultiplayerClient::Disconnected, {0, 1, 7}, false},
      {MultiplayerClient::Connected, {0, 1}, true},
      {MultiplayerClient::Recording, {0, 1, 7}, true},
  };
  for (const Case& c : cases) {
    Menus().ClearStates();
    Menus().PushState<IdleMenuState>();
    MainMenuState* menu = Open();
    Client().SetState(c.state);
    Client().ClearQueuedRecords();
    ASSERT_TRUE(Driver().Click(menu->GetRoot(), "apple"));
    EXPECT_EQ(StackIds(), c.stack) << c.state;
    const auto types = vxtest::QueuedRecordTypes(Client());
    const bool published =
        std::find(types.begin(), types.end(), IStateProcessor::OpenedProject) != types.end();
    EXPECT_EQ(published, c.published) << c.state;
    if (c.state == MultiplayerClient::Connected) {
      EXPECT_EQ(types, std::vector<uint32_t>{IStateProcessor::OpenedProject});
    }
    if (c.stack.size() == 3) {
      ASSERT_NE(m_core->GetCurrentProject(), nullptr);
      EXPECT_EQ(m_core->GetCurrentProject()->GetProjectName(), "apple");
      EXPECT_EQ(m_core->GetCurrentProject()->GetChannelCount(), 2);
      EXPECT_NE(Menus().GetWristMenu(), nullptr);
    }
    Client().SetState(MultiplayerClient::Disconnected);
  }
  // Leaving the viewer closes the project and removes the wrist menu.
  Menus().PopState();
  Driver().Step();
  EXPECT_EQ(m_core->GetProject(), nullptr);
  EXPECT_EQ(Menus().GetWristMenu(), nullptr);
}

// Opening turns the world back to the user, unless a narration records,
// plays or restores its recorded scene, or the screen saver runs.
TEST_F(MainMenuTest, OpeningTurnsTheWorldToTheUserUnlessANarrationHoldsIt) {
  WriteLibrary();
  struct Case {
    const char* name;
    int narrationState;
    bool restoring;
    bool reset;
  };
  const Case cases[] = {
      {"alone", NarrationPlayer::Idle, false, true},
      {"playing", NarrationPlayer::Playing, false, false},
      {"restoring", NarrationPlayer::Idle, true, false},
  };
  for (const Case& c : cases) {
    Menus().ClearStates();
    Menus().PushState<IdleMenuState>();
    MainMenuState* menu = Open();
    m_core->GetNarrationPlayer()->SetState(c.narrationState);
    m_core->GetNarrationPlayer()->SetIsRestoringState(c.restoring);
    m_core->GetVRWorldTransform()->SetRotation(1.0f);
    ASSERT_TRUE(Driver().Click(menu->GetRoot(), "apple")) << c.name;
    EXPECT_FLOAT_EQ(m_core->GetVRWorldTransform()->GetRotation(), c.reset ? 0.0f : 1.0f) << c.name;
    m_core->GetNarrationPlayer()->SetState(NarrationPlayer::Idle);
    m_core->GetNarrationPlayer()->SetIsRestoringState(false);
    Menus().PopState();
    Driver().Step();
  }
}

// Number pad 4 held half a second turns the volume 0.5 rad about its own X
// axis (numpy's matrix); 4 with 6 cancels; the frame keys act on release.
TEST_F(MainMenuTest, ViewerKeysTurnTheVolume) {
  WriteLibrary();
  MainMenuState* menu = Open();
  Send("dense_voxel_action", "apple");
  ASSERT_TRUE(Menus().IsState7AtDepth3());
  ITransformation& transformation = *m_core->GetProject()->GetTransformation();
  const glm::mat4 start = transformation.GetTransform();
  vxtest::MenuDriver driver = Driver();
  driver.FireInput(DenseVoxelViewerState::kPad4, InputManager::Press);
  driver.Step(30, 1.0f / 60.0f);
  driver.FireInput(DenseVoxelViewerState::kPad4, InputManager::Release);
  driver.Step(5, 1.0f / 60.0f);
  const glm::mat4 turned = transformation.GetTransform();
  std::vector<std::string> args;
  for (const glm::mat4* m : {&start, &turned})
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) args.push_back(std::to_string((*m)[c][r]));
  const vxtest::ProcessResult oracle = vxtest::RunPython(
      "import sys, numpy as np\n"
      "v = np.array([float(a) for a in sys.argv[1:]])\n"
      "a, b = v[:16].reshape(4, 4).T, v[16:].reshape(4, 4).T\n"
      "t = -0.5; r = np.eye(4); r[1:3, 1:3] = [[np.cos(t), -np.sin(t)], [np.sin(t), np.cos(t)]]\n"
      "print('error=%g' % np.abs(a @ r - b).max())\n",
      args);
  ASSERT_ORACLE_OK(oracle);
  EXPECT_LT(std::stod(vxtest::KeyValueLines(oracle.output)["error"]), 1e-4) << oracle.output;

  driver.FireInput(DenseVoxelViewerState::kPad4, InputManager::Press);
  driver.FireInput(DenseVoxelViewerState::kPad6, InputManager::Press);
  driver.Step(30, 1.0f / 60.0f);
  driver.FireInput(DenseVoxelViewerState::kPad4, InputManager::Release);
  driver.FireInput(DenseVoxelViewerState::kPad6, InputManager::Release);
  const glm::mat4 still = transformation.GetTransform();
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(still[c][r], turned[c][r], 1e-5f);

  // Under the volume action menu the keys do nothing.
  Menus().CloseTopMenu();
  ASSERT_EQ(Menus().GetTopState()->GetId(), 3);
  driver.FireInput(DenseVoxelViewerState::kPad8, InputManager::Press);
  driver.Step(10, 1.0f / 60.0f);
  EXPECT_EQ(dynamic_cast<DenseVoxelViewerState*>(Menus().GetState(2))->GetRotateY(), 0);
  driver.FireInput(DenseVoxelViewerState::kPad8, InputManager::Release);
  (void)menu;
}

// The frame keys step a three-frame volume on release, once per key press.
TEST_F(MainMenuTest, ViewerFrameKeysActOnRelease) {
  const fs::path root = fs::path(Home()) / "projects";
  {
    ProjectIO::Project p = ProjectIO::CreateProject(root, "frames");
    p.Init(ProjectIO::UINT16, static_cast<ProjectIO::Channels>(1), glm::ivec3(8), 3, 0);
    for (int frame = 0; frame < 3; ++frame)
      ASSERT_TRUE(p.AddBlock(vxtest::MakeStoreBlock(2 + frame, glm::ivec3(8)), frame, 0, MemoryReservation(), false));
    p.FinilizeConversion();
  }
  WriteLibrary({"frames=" + (root / "frames" / "frames.vxg").string() + "|||"});
  Open();
  Send("dense_voxel_action", "frames");
  ASSERT_TRUE(Menus().IsState7AtDepth3());
  VoxelProject& project = *m_core->GetCurrentProject();
  ASSERT_EQ(project.GetFrameCount(), 3);
  const struct {
    int key;
    int afterPress;
    int afterRelease;
  } steps[] = {{DenseVoxelViewerState::kPeriod, 0, 1},
               {DenseVoxelViewerState::kPeriod, 1, 2},
               {DenseVoxelViewerState::kComma, 2, 1}};
  vxtest::MenuDriver driver = Driver();
  for (const auto& step : steps) {
    driver.FireInput(step.key, InputManager::Press);
    EXPECT_EQ(project.GetCurrentFrameId(), step.afterPress) << step.key;
    driver.FireInput(step.key, InputManager::Release);
    EXPECT_EQ(project.GetCurrentFrameId(), step.afterRelease) << step.key;
  }
}

TEST_F(MainMenuTest, AlphabetBarKeepsTwentyEightKeysAndJumps) {
  const std::string one = m_one;
  WriteLibrary({"apple=" + one + "|||", "banana=" + one + "|||", "date=" + one + "|||"});
  MainMenuState* menu = Open();
  Widget* content = menu->GetRoot()->FindByName("Content");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(content->GetChildren().size(), size_t(MainMenuState::kLetterKeys));
    Send("sort_name");
    Driver().Step();
  }
  // Back to ascending after an even number of toggles.
  Send("sort_name");
  Driver().Step();
  ASSERT_EQ(menu->GetSortDescending(), 0);
  ScrollWindow* list = List(menu);
  const float pointsPerUnit = 900.0f / 2.0f;  // 72 dpi: a panel of 900 pixels is 2 units
  const struct {
    const char* key;
    float points;
  } jumps[] = {// The three folders come first.
               {"C", 5 * MainMenuState::kListPitch},
               {"B", 4 * MainMenuState::kListPitch},
               {"^", 0.0f},
               {"#", 0.0f}};
  for (const auto& jump : jumps) {
    list->SetScrollPosition(0.3f);
    Send("letter", jump.key);
    EXPECT_NEAR(list->GetScrollPosition() * pointsPerUnit, jump.points, 0.01f) << jump.key;
  }
}

// The pick rule of the two slots, then confirming opens a main and an attached project.
TEST_F(MainMenuTest, PairSelectionFillsSlotsAndOpensBoth) {
  WriteLibrary();
  struct Case {
    std::vector<std::string> steps;  // project names, or "first" / "second"
    std::string first;
    std::string second;
  };
  const Case cases[] = {
      {{"apple", "Banana"}, "apple", "Banana"},
      {{"apple", "Banana", "7up"}, "7up", "Banana"},
      {{"apple", "Banana", "7up", "apple"}, "7up", "apple"},
      // The second slot's project picked for the first slot swaps them.
      {{"apple", "Banana", "first", "Banana"}, "Banana", "apple"},
      // The project already in the target slot: unchanged, the next goes to the other slot.
      {{"apple", "Banana", "second", "Banana", "7up"}, "7up", "Banana"},
  };
  for (const Case& c : cases) {
    Menus().ClearStates();
    Menus().PushState<IdleMenuState>();
    MainMenuState* menu = Open();
    Send("select_multiple");
    Driver().Step();
    EXPECT_TRUE(menu->GetRoot()->FindByName("ConfirmButton")->IsVisible());
    for (const std::string& step : c.steps) {
      if (step == "first" || step == "second")
        Send(step + "_project");
      else
        Send("dense_voxel_action", step);
    }
    EXPECT_EQ(menu->GetFirstProject(), c.first);
    EXPECT_EQ(menu->GetSecondProject(), c.second);
    auto* number = dynamic_cast<Label*>(menu->GetRoot()->FindByName(c.first)->FindByName("Number"));
    EXPECT_EQ(number->GetText(), "1");
    EXPECT_TRUE(number->IsVisible());
  }
  // One slot empty: nothing opens.
  Menus().ClearStates();
  Menus().PushState<IdleMenuState>();
  MainMenuState* menu = Open();
  Send("select_multiple");
  Send("dense_voxel_action", "apple");
  Send("confirm_selection");
  EXPECT_EQ(StackIds(), (std::vector<int>{0, 1}));
  Send("dense_voxel_action", "Banana");
  Send("confirm_selection");
  EXPECT_EQ(StackIds(), (std::vector<int>{0, 1, 7}));
  ASSERT_NE(m_core->GetProject(), nullptr);
  ASSERT_NE(m_core->GetAttachedProject(), nullptr);
  EXPECT_EQ(m_core->GetProject()->GetProjectName(), "apple");
  EXPECT_EQ(m_core->GetAttachedProject()->GetProjectName(), "Banana");
  (void)menu;
}

Platform::FileDialogRequest g_request;
bool AnswerPath(const Platform::FileDialogRequest& request, std::string* path) {
  g_request = request;
  *path = "/data/moved/project.json";
  return true;
}
bool Cancel(const Platform::FileDialogRequest&, std::string*) { return false; }

// A moved project's new place goes into the index file; a cancelled dialog
// changes nothing; the working directory stays.
TEST_F(MainMenuTest, LocatingAMovedProjectStoresThePath) {
  WriteLibrary();
  MainMenuState* menu = Open();
  const std::string before = vxtest::ReadFile(Library().GetFilePath());
  const fs::path cwd = fs::current_path();
  Platform::SetFileDialogHandler(&Cancel);
  Send("bad_dense_voxel_path", "ghost");
  EXPECT_EQ(vxtest::ReadFile(Library().GetFilePath()), before);
  EXPECT_FALSE(menu->IsListDirty());

  Platform::SetFileDialogHandler(&AnswerPath);
  Send("bad_dense_voxel_path", "nobody");
  EXPECT_EQ(vxtest::ReadFile(Library().GetFilePath()), before);
  Send("bad_dense_voxel_path", "ghost");
  EXPECT_EQ(g_request.filters.at(0).second, "*.json");
  EXPECT_TRUE(menu->IsListDirty());
  EXPECT_EQ(fs::current_path(), cwd);
  const vxtest::ProcessResult read = vxtest::RunPython(
      "import json, sys\nprint('path=' + json.load(open(sys.argv[1]))['Projects']['ghost']['path'])\n",
      {Library().GetFilePath()});
  ASSERT_ORACLE_OK(read);
  EXPECT_EQ(vxtest::KeyValueLines(read.output)["path"], "/data/moved/project.json");
}

// A malformed index file gives an empty list and a log line; presentations
// are listed from their folder.
TEST_F(MainMenuTest, MalformedLibraryGivesAnEmptyListAndPresentationsList) {
  vxtest::WriteFile(Library().GetFilePath(), "{ \"Projects\": [ not json");
  vxtest::LogCapture log;
  Library().ReloadLibrary();
  MainMenuState* menu = Open();
  EXPECT_TRUE(Names(menu).empty());
  EXPECT_EQ(List(menu)->GetContentLength(), 0.0f);
  EXPECT_TRUE(log.Contains("Failed to parse volume library"));

  fs::create_directories(m_programData + "/presentation");
  std::ofstream(m_programData + "/presentation/Tour.vxp") << "x";
  std::ofstream(m_programData + "/presentation/notes.txt") << "x";
  m_core->GetPresentationLibrary()->ReloadLibrary();
  Send("projects_presentations_switch");
  Driver().Step();
  EXPECT_EQ(Names(menu), std::vector<std::string>{"Tour"});
  EXPECT_EQ(dynamic_cast<InputWidget*>(menu->GetRoot()->FindByName("Tour"))->GetAction(), "presentation_action");
}

// Opening a listed project refreshes its entry (creation date, data type);
// over an index that did not load whole that refresh is not saved, and the
// user's file stays as it was.
TEST_F(MainMenuTest, OpeningAProjectOverADamagedIndexLeavesTheIndexAsItWas) {
  WriteLibrary();
  ASSERT_ORACLE_OK(vxtest::RunPython("import json, sys\nd = json.load(open(sys.argv[1]))\n"
                                     "d['Projects']['apple']['grade'] = 'high'\njson.dump(d, open(sys.argv[1], 'w'))\n",
                                     {Library().GetFilePath()}));
  vxtest::LogCapture log;
  Library().ReloadLibrary();
  const std::string before = vxtest::ReadFile(Library().GetFilePath());
  Open();
  Send("dense_voxel_action", "Banana");
  ASSERT_TRUE(Menus().IsState7AtDepth3());
  ASSERT_NE(m_core->GetProject(), nullptr);
  EXPECT_EQ(Library().GetEntryFromPath(m_one).dataType, "16-Bit");
  EXPECT_EQ(vxtest::ReadFile(Library().GetFilePath()), before);
  EXPECT_TRUE(log.Contains("The volume library was not saved")) << log.Text();
}

// The viewer undoes only what its Build did: pushed anywhere but third it
// leaves the open project alone; in exhibit mode Close leaves the volume
// and the projects close at the next update.
TEST_F(MainMenuTest, ViewerClosesOnlyProjectsItOpened) {
  VoxelProject* project = OpenVolume(1);
  Menus().PushState<DenseVoxelViewerState>();  // second state: builds nothing
  Menus().PopState();
  Driver().Step();
  EXPECT_EQ(m_core->GetProject(), project);
  m_core->SetProject(nullptr);

  WriteLibrary();
  Open();
  Send("dense_voxel_action", "Banana");
  ASSERT_TRUE(Menus().IsState7AtDepth3());
  m_core->GetScreenSaver()->SetIsExhibitMode(true);
  Menus().CloseTopMenu();
  m_core->GetScreenSaver()->SetIsExhibitMode(false);
  EXPECT_EQ(StackIds(), (std::vector<int>{0, 1}));
  EXPECT_NE(m_core->GetProject(), nullptr);
  Driver().Step();
  EXPECT_EQ(m_core->GetProject(), nullptr);
}

// Spoken "hide" and "show" with a modality: projects whose notes name it
// (its name in any case, hyphens for blanks, or its abbreviation in
// capitals) leave the list and come back; "other" stands for notes that
// name none. Folders stay.
TEST_F(MainMenuTest, ModalityCommandsHideAndShowProjectsByTheirNotes) {
  WriteLibrary({"apple=" + m_two + "||Confocal stack of a heart|", "Banana=" + m_one + "||two-photon and CT|",
                "7up=" + m_one + "||Light Sheet|", "kiwi=" + m_one + "||cts and confocality are no modality|",
                "plum=" + m_one + "||EM grid|"});
  MainMenuState* menu = Open();
  VoiceCmd::VoiceCommandManager& voice = *m_core->GetVoiceCommandManager();
  struct Case {
    const char* phrase;
    std::vector<std::string> projects;
  };
  const Case cases[] = {
      {"hide confocal", {"7up", "Banana", "kiwi", "plum"}},
      {"hide CT", {"7up", "kiwi", "plum"}},
      {"hide other", {"7up", "plum"}},
      {"hide electron microscopy", {"7up"}},
      {"show computed tomography", {"7up", "Banana"}},
      {"hide two photon", {"7up"}},
      {"show light sheet", {"7up"}},  // never hidden
      {"show two photon", {"7up", "Banana"}},
      {"show confocal", {"7up", "apple", "Banana"}},
      {"show other", {"7up", "apple", "Banana", "kiwi"}},
      {"show EM", {"7up", "apple", "Banana", "kiwi", "plum"}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(voice.SendCommand(c.phrase, *m_core->GetEventManager())) << c.phrase;
    Driver().Step();
    const std::vector<std::string> names = Names(menu);
    ASSERT_GE(names.size(), 3u) << c.phrase;
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
              (std::vector<std::string>{"Alpha", "Shared", "zeta"}));
    EXPECT_EQ(std::vector<std::string>(names.begin() + 3, names.end()), c.projects) << c.phrase;
  }
  EXPECT_TRUE(menu->GetHiddenModalities().empty());
  // A menu above the main menu pauses it: the command waits for nobody.
  Send("mm_config");
  ASSERT_NE(Menus().GetTopState(), menu);
  voice.SendCommand("hide confocal", *m_core->GetEventManager());
  EXPECT_TRUE(menu->GetHiddenModalities().empty());
}

// Said aloud in the main menu: the recogniser searches the main menu's
// filter grammar and the list loses the confocal project.
TEST_F(MainMenuTest, ASpokenModalityFiltersTheList) {
  const vxtest::SpokenCommands* spoken = vxtest::SpokenCommands::Get();
  ASSERT_NE(spoken, nullptr) << vxtest::SpokenCommands::Error();
  WriteLibrary({"apple=" + m_two + "||confocal|", "Banana=" + m_one + "||CT|"});
  MainMenuState* menu = Open();
  VoiceCmd::VoiceCommandManager& voice = *m_core->GetVoiceCommandManager();
  EXPECT_EQ(voice.GetStateStack(), (std::vector<int>{VoiceCmd::DefaultCommands, VoiceCmd::MainMenuFilter}));
  EXPECT_TRUE(vxtest::SpeakTo(voice, spoken->Wav("hide confocal"),
                              [&] { return menu->GetHiddenModalities().count("confocal") == 1; }))
      << "last phrase: " << voice.GetLastPhrase();
  Driver().Step();
  const std::vector<std::string> names = Names(menu);
  EXPECT_EQ(std::vector<std::string>(names.begin() + 3, names.end()), std::vector<std::string>{"Banana"});
}

// Said aloud over an opened volume: "close" closes the volume's menu and
// leaves the viewer.
TEST_F(MainMenuTest, ASpokenCloseClosesTheVolumeMenu) {
  const vxtest::SpokenCommands* spoken = vxtest::SpokenCommands::Get();
  ASSERT_NE(spoken, nullptr) << vxtest::SpokenCommands::Error();
  WriteLibrary();
  Open();
  Send("dense_voxel_action", "Banana");
  ASSERT_TRUE(Menus().IsState7AtDepth3());
  Driver().Tap(MenuStateMachine::kLeftControl);
  ASSERT_EQ(StackIds(), (std::vector<int>{0, 1, 7, DenseVoxelActionMenuState::kId}));
  VoiceCmd::VoiceCommandManager& voice = *m_core->GetVoiceCommandManager();
  EXPECT_EQ(voice.GetStateStack().back(), VoiceCmd::DenseVoxelViewer);
  EXPECT_TRUE(vxtest::SpeakTo(voice, spoken->Wav("close"), [&] { return StackIds().size() == 3; }))
      << "last phrase: " << voice.GetLastPhrase();
  EXPECT_EQ(StackIds(), (std::vector<int>{0, 1, 7}));
  EXPECT_NE(m_core->GetProject(), nullptr);
}

}  // namespace
