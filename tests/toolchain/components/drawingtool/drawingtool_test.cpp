// The drawing tool on a converted project: strokes recorded from a scripted
// controller, shared point by point and stored (read back with plyvel and
// struct), the size dial, the eraser, the radial menu's actions, the brush
// cursor against numpy, and the tool panel.
#include "toolchain/components/drawingtool/drawingtoollogic.h"
#include "toolchain/components/drawingtool/drawingtoolmenuhandler.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <pugixml.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/drawingmanager/drawingmanager.h"
#include "foundation/voxels/conversion/conversiondriver.h"
#include "foundation/voxels/readerfactories.h"
#include "geometryrenderer/geometryrenderer.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "projectfileio/projectio.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/radiobutton.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxscene/qxrenderproxy.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/jsontext.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/scriptedcontroller.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"
#include "toolchain/toolfactory/toolfactory.h"
#include "virtualdisplay/virtualdisplay.h"

namespace fs = std::filesystem;

namespace {

using Node = DrawingManager::DrawingNode;
using Stroke = DrawingManager::Stroke;

constexpr int kGrip = QX::VR::IController::Grip;
constexpr int kTouchpad = QX::VR::IController::Touchpad;
constexpr int kTrigger = QX::VR::IController::Trigger;
constexpr int kHeld = QX::VR::IController::kTouched | QX::VR::IController::kPressed;
constexpr float kTip = 0.07f;    // the tip lies this far along -z of an unturned controller
constexpr float kScale = 0.0625f;  // world units per voxel: the tool's object unit
constexpr float kDt = 0.011f;

const char* const kVolumeScript =
    "import sys, numpy as np, tifffile\n"
    "tifffile.imwrite(sys.argv[1], np.random.default_rng(3).integers(0, 255, (16, 16, 16)).astype(np.uint8))\n";

class DrawingTool : public vxtest::ShippedSessionTest {
 protected:
  void SetUp() override {
    ShippedSessionTest::SetUp();
    if (IsSkipped()) return;
    ConfigManager::SetVariable("demoMode", false);
    ConfigManager::SetVariable("primaryRadialMenuTouchpadMode", false);
    m_core = std::make_unique<Core>(glm::ivec2(72, 72));
    // Opening a project binds the window's framebuffer, which this context
    // lacks: an offscreen one stands in.
    m_target.Init(72, 72, true, false, true, false);
    m_target.Bind();
    OpenProject();

    m_controller = std::make_shared<vxtest::ScriptedController>();
    m_controller->m_isRight = true;
    m_core->GetVirtualDisplay()->SetControllers(m_controller, nullptr);
    m_core->GetVRWorldTransform()->SetTrackedPoint({1.0f, 0.0f, 1.5f});
    m_tool = MakeTool(true, m_controller);
    m_logic = m_tool->GetComponent<DrawingToolLogic>();
    m_menu = m_tool->GetMenuHandler<DrawingToolMenuHandler>();
    m_radial = m_tool->GetRadialMenu();
  }
  void TearDown() override {
    for (const char* name : {"demoMode", "primaryRadialMenuTouchpadMode"}) ConfigManager::ResetVariable(name);
    m_tool.reset();
    if (m_core) m_core->SetProject(nullptr);
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
    m_core.reset();
    QX::FBO::BindDefault();
    TextEngine::GetInstance().Free();
    ShippedSessionTest::TearDown();
  }

  // A 16^3 volume converted into a project in the temporary home, opened as
  // the current project and placed so that one voxel is kScale world units.
  void OpenProject() {
    const fs::path home(Home());
    const std::string tiff = (home / "volume.tif").string();
    ASSERT_ORACLE_OK(vxtest::RunPython(kVolumeScript, {tiff}));
    const fs::path root = home / "projects";
    fs::create_directories(root);
    {
      ProjectIO::Project store = ProjectIO::CreateProject(root, "Drawn");
      ConversionDriver driver(false);
      driver.SetInput(OpenTIFF(tiff));
      driver.SetOutput(store);
      driver.Start();
      ASSERT_FALSE(driver.HasFailed()) << driver.GetLastError();
      store.Close();
    }
    m_projectPath = (root / "Drawn").string();
    auto* project = new VoxelProject(m_core.get());
    project->Init();
    m_core->SetProject(project);
    ASSERT_TRUE(project->OpenProjectFile(m_projectPath.c_str(), false));
    m_target.Bind();
    ITransformation& placement = *project->GetTransformation();
    placement.SetRotation(glm::mat4(1.0f));
    placement.SetPosition(glm::vec3(0.0f));
    placement.SetScale(kScale);
    placement.SetAxisCorrection(glm::vec3(1.0f));
  }

  // The tool as the factory builds it: radial menu, logic, panel.
  std::unique_ptr<Tool> MakeTool(bool right, const QX::VR::IControllerPtr& controller) {
    auto tool = std::make_unique<Tool>(m_core.get(), "DrawingTool");
    tool->SetIsRight(right);
    tool->SetController(controller);
    tool->AddComponent<RadialMenuComponent>()->SetPriority(10);
    auto* logic = tool->AddComponent<DrawingToolLogic>();
    logic->Initialise(pugi::xml_node());
    logic->SetPriority(5);
    tool->AddComponent<DrawingToolMenuHandler>()->SetInputMode(ToolComponent::Always);
    tool->SortComponents();
    return tool;
  }

  DrawingManager& Drawings() { return *m_core->GetCurrentProject()->GetDrawingManager(); }
  MultiplayerClient& Client() { return *m_core->GetMultiplayerClient(); }

  // Puts the tip at a world point (unturned controller).
  void TipAt(const glm::vec3& tip) { m_controller->SetPosition(tip + glm::vec3(0.0f, 0.0f, kTip)); }
  // The tip in the project's voxels, as the tool sees it.
  glm::vec3 TipInProject() const { return m_logic->GetControllerTipPositionInProject(m_controller); }

  bool Press(int button) {
    m_controller->SetButton(button, kHeld);
    return m_tool->Dispatch([&](const std::shared_ptr<ToolComponent>& c) { return c->OnPress(m_controller, nullptr, button); });
  }
  bool Release(int button) {
    m_controller->SetButton(button, 0);
    return m_tool->Dispatch([&](const std::shared_ptr<ToolComponent>& c) { return c->OnRelease(m_controller, nullptr, button); });
  }
  bool Touch(const glm::vec2& finger) {
    m_controller->SetAxis(0, finger);
    return m_tool->Dispatch([&](const std::shared_ptr<ToolComponent>& c) { return c->OnTouch(m_controller, nullptr, kTouchpad); });
  }
  bool Untouch() {
    return m_tool->Dispatch([&](const std::shared_ptr<ToolComponent>& c) { return c->OnUntouch(m_controller, nullptr, kTouchpad); });
  }
  void Update(float dt = kDt) {
    for (const auto& component : m_tool->GetDispatchList()) component->Update(dt);
  }

  // Chooses a radial section the way a user does: the touchpad opens the
  // menu at the tip, the tip goes to the section, the trigger chooses.
  void Choose(int section) {
    static const glm::vec3 kOffsets[] = {{0, 0, 0.1f}, {0, 0, -0.1f}, {0, -0.1f, 0}, {0, 0.1f, 0}};
    const glm::vec3 centre(0.0f, 0.0f, 1.0f);
    TipAt(centre);
    Press(kTouchpad);
    ASSERT_TRUE(m_core->GetVirtualDisplay()->IsViewVisible(5)) << "the radial menu did not open";
    m_radial->Update(kDt);
    TipAt(centre + kOffsets[section]);
    m_radial->Update(kDt);
    ASSERT_EQ(m_radial->GetSection(), section);
    Press(kTrigger);
    Release(kTrigger);
    Release(kTouchpad);
  }

  // The queued drawing records (the radial menu queues its own in a session).
  std::vector<std::string> DrawingRecords() {
    std::vector<std::string> found;
    for (const std::string& record : Client().GetQueuedRecords()) {
      uint32_t type = 0;
      std::memcpy(&type, record.data(), 4);
      if (type == IStateProcessor::DrawingPoints) found.push_back(record);
    }
    return found;
  }
  // Those records as the oracle decodes them.
  Json::Value DecodeQueued() {
    std::vector<std::string> args = {"decode-all"};
    for (const std::string& record : DrawingRecords()) args.push_back(vxtest::Hex(record.substr(4)));
    const vxtest::ProcessResult result = vxtest::RunOracle("drawing_records.py", args);
    EXPECT_ORACLE_OK(result);
    return vxtest::ParseJson(result.output);
  }

  // A stroke of points at the given positions (voxels).
  static Stroke MakeStroke(const std::vector<glm::vec3>& points, uint16_t id) {
    Stroke stroke;
    for (const glm::vec3& p : points) {
      Node n;
      n.position = p;
      n.width = 0.5f;
      n.strokeId = id;
      n.action = 1;
      stroke.push_back(n);
    }
    return stroke;
  }
  // A radio group of a loaded panel, or null.
  static RadioButton* Group(const DrawingToolMenuHandler* menu, const char* name) {
    return dynamic_cast<RadioButton*>(menu->GetMenuRoot()->GetChildByName(name));
  }
  static std::vector<int> Ids(const DrawingManager::StrokeList& strokes) {
    std::vector<int> ids;
    for (const Stroke& s : strokes) ids.push_back(s.front().strokeId);
    return ids;
  }

  std::unique_ptr<Core> m_core;
  QX::FBO m_target;
  std::string m_projectPath;
  std::shared_ptr<vxtest::ScriptedController> m_controller;
  std::unique_ptr<Tool> m_tool;
  DrawingToolLogic* m_logic = nullptr;
  DrawingToolMenuHandler* m_menu = nullptr;
  RadialMenuComponent* m_radial = nullptr;
};

TEST_F(DrawingTool, TheShippedToolFindsItsRadialMenuWhenItStarts) {
  ToolFactory factory(m_core.get());
  factory.LoadTools(std::weak_ptr<Toolchain>());
  for (const bool right : {true, false}) {
    const std::shared_ptr<Tool> tool = right ? factory.FindRightTool("DrawingTool") : factory.FindLeftTool("DrawingTool");
    ASSERT_NE(tool, nullptr);
    EXPECT_NE(tool->GetComponent<DrawingToolLogic>(), nullptr);
    EXPECT_NE(tool->GetMenuHandler<DrawingToolMenuHandler>(), nullptr);
    const RadialMenuComponent* radial = tool->GetRadialMenu();
    ASSERT_NE(radial, nullptr);
    const std::vector<std::string> labels = {radial->GetButtonLabel(0), radial->GetButtonLabel(1),
                                             radial->GetButtonLabel(2), radial->GetButtonLabel(3)};
    EXPECT_EQ(labels, (std::vector<std::string>{"Swap Brush", "Clear", "Undo", "Redo"})) << right;
  }
}

TEST_F(DrawingTool, APointPerVoxelGoesToTheSessionAsItIsDrawn) {
  Client().SetState(MultiplayerClient::Connected);
  Client().SetUserId(3);
  Client().ClearQueuedRecords();
  // Steps of 0.4 voxel: points at steps 0 (far from the origin), 3, 6 and 9.
  const glm::vec3 start(0.5f, 0.25f, 0.75f);
  std::vector<glm::vec3> expected;
  EXPECT_TRUE(Press(kTrigger));
  for (int step = 0; step < 11; ++step) {
    TipAt(start + glm::vec3(0.4f * kScale * float(step), 0.0f, 0.0f));
    if (step % 3 == 0) expected.push_back(TipInProject());
    Update();
    EXPECT_EQ(m_logic->GetPoints().size(), expected.size()) << step;
    EXPECT_EQ(DrawingRecords().size(), expected.size()) << step;
  }
  const Json::Value records = DecodeQueued();
  ASSERT_EQ(records.size(), 4u);
  for (Json::ArrayIndex i = 0; i < records.size(); ++i) {
    const Json::Value& node = records[i]["node"];
    EXPECT_EQ(records[i]["slot"].asInt(), 3);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(node[k].asDouble(), expected[i][k], 1e-4) << i;
    // An unturned controller's z axis, in voxels: 1 / kScale long.
    EXPECT_NEAR(node[5].asDouble(), 1.0 / kScale, 1e-3);
    // Colour 0 of the palette, the start size in voxels, stroke 0, a point, the cube brush.
    const double rest[] = {255, 0, 15, 0.02 / kScale, 0, 1, 1};
    for (int k = 0; k < 7; ++k) EXPECT_NEAR(node[6 + k].asDouble(), rest[k], 1e-4) << i << " " << k;
  }

  // The release commits the stroke to the user's own list.
  EXPECT_TRUE(Release(kTrigger));
  ASSERT_EQ(Drawings().GetStrokes().size(), 1u);
  EXPECT_EQ(Drawings().GetStrokes()[0].size(), 4u);
  EXPECT_EQ(m_logic->GetStrokeId(), 1);
  Client().SetState(MultiplayerClient::Disconnected);
  Client().SetUserId(-1);
}

TEST_F(DrawingTool, CommittedStrokesAreFoundAfterClosingAndEmptyOnesNever) {
  // The first stroke: one point, far from the origin where the last point starts.
  TipAt(glm::vec3(0.5f, 0.25f, 0.75f));
  Press(kTrigger);
  Update();
  ASSERT_EQ(m_logic->GetPoints().size(), 1u);
  Release(kTrigger);
  // A stroke within a voxel of that point records nothing and is not committed.
  Press(kTrigger);
  TipAt(glm::vec3(0.5f + 0.5f * kScale, 0.25f, 0.75f));
  Update();
  EXPECT_TRUE(Release(kTrigger));
  EXPECT_EQ(m_logic->GetStrokeId(), 1);
  // Two points in the second stroke.
  Press(kTrigger);
  std::vector<glm::vec3> second;
  for (float x : {3.0f, 5.0f}) {
    TipAt(glm::vec3(x * kScale, 0.25f, 0.75f));
    second.push_back(TipInProject());
    Update();
  }
  Release(kTrigger);
  EXPECT_EQ(Drawings().GetStrokes().size(), 2u);
  EXPECT_EQ(m_logic->GetStrokeId(), 2);

  // Closed, the database is packed into the project's metadata archive.
  m_tool.reset();
  m_core->SetProject(nullptr);
  std::string archive;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(m_projectPath)) {
    if (entry.path().extension() == ".vxm") archive = entry.path().string();
  }
  ASSERT_FALSE(archive.empty());
  const std::string unpacked = Home() + "/unpacked";
  ASSERT_ORACLE_OK(vxtest::RunPython("import sys, zipfile\nzipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])\n",
                                     {archive, unpacked}));
  const vxtest::ProcessResult result = vxtest::RunOracle("drawing_records.py", {"dump", unpacked, "default"});
  ASSERT_ORACLE_OK(result);
  const Json::Value strokes = vxtest::ParseJson(result.output);
  ASSERT_EQ(strokes.size(), 2u);
  EXPECT_EQ(strokes[0].size(), 1u);
  ASSERT_EQ(strokes[1].size(), 2u);
  for (Json::ArrayIndex i = 0; i < 2; ++i) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(strokes[1][i][k].asDouble(), second[i][k], 1e-4);
    EXPECT_EQ(strokes[1][i][10].asInt(), 1);  // the second stroke's id
  }
}

TEST_F(DrawingTool, TheStrokeIdWrapsAtSixteenBits) {
  // In a session the strokes are not stored, which keeps 65,536 of them quick.
  Client().SetState(MultiplayerClient::Connected);
  for (int stroke = 0; stroke < 65536; ++stroke) {
    Press(kTrigger);
    TipAt(glm::vec3(stroke % 2 ? 0.25f : 0.5f, 0.0f, 1.0f));
    m_logic->Update(kDt);
    Release(kTrigger);
    if (stroke % 4096 == 0) {
      Client().ClearQueuedRecords();
      Drawings().ClearGeometry();
      m_core->GetGeometryRenderer()->Clear(false);
    }
  }
  EXPECT_EQ(m_logic->GetStrokeId(), 0);
  ASSERT_EQ(Drawings().GetStrokes().size(), 65536u);
  EXPECT_EQ(Drawings().GetStrokes().back().front().strokeId, 65535);
  Client().SetState(MultiplayerClient::Disconnected);
}

TEST_F(DrawingTool, TheDialSetsTheSizeOnlyWhenTurnedIntoAnotherDetent) {
  const float step = 6.2831853f / 20.0f;
  auto finger = [](float angle) { return glm::vec2(std::cos(angle), std::sin(angle)); };
  EXPECT_TRUE(Touch(finger(0.0f)));
  // Turning within detent 0 keeps the start size, that of detent 3.
  m_controller->SetAxis(0, finger(0.5f * step));
  Update();
  EXPECT_EQ(m_logic->GetDial().m_detent, 0);
  EXPECT_FLOAT_EQ(m_logic->GetBrushSize(), 0.02f);
  m_controller->SetAxis(0, finger(1.2f * step));
  Update();
  EXPECT_EQ(m_logic->GetDial().m_detent, 1);
  EXPECT_FLOAT_EQ(m_logic->GetBrushSize(), 0.01f);
  EXPECT_FLOAT_EQ(m_logic->GetCursorSize(), 0.01f);
  EXPECT_TRUE(Untouch());

  // Let go, the dial drifts on by itself (a long frame) into detent 3: no
  // finger turned it, so the size stays.
  Update(0.35f);
  Update(0.001f);
  ASSERT_EQ(m_logic->GetDial().m_detent, 3);
  EXPECT_FLOAT_EQ(m_logic->GetBrushSize(), 0.01f);
  // A touch forgets the last detent: a turn within detent 3 sets its size.
  const float angle = m_logic->GetDial().m_angle;
  Touch(finger(angle));
  m_controller->SetAxis(0, finger(angle + 0.02f));
  Update();
  ASSERT_EQ(m_logic->GetDial().m_detent, 3);
  EXPECT_FLOAT_EQ(m_logic->GetBrushSize(), 0.02f);
  EXPECT_FALSE(m_logic->OnTouch(m_controller, nullptr, kTrigger));
}

TEST_F(DrawingTool, TheEraserTakesWholeStrokesStrictlyInsideItsRadius) {
  Drawings().SetColorIndex(4, true);
  EXPECT_TRUE(Press(kGrip));
  EXPECT_EQ(Drawings().GetColorIndex(true), DrawingManager::kEraserColorIndex);
  EXPECT_EQ(Drawings().GetSavedColorIndex(true), 4);

  // The tip at y = 0, where a point r above it lies at exactly r.
  TipAt(glm::vec3(0.5f, 0.0f, 0.75f));
  const glm::vec3 p = TipInProject();
  const float r = m_logic->GetBrushSize() / kScale;
  const glm::vec3 atR = p + glm::vec3(0.0f, r, 0.0f);
  ASSERT_EQ(atR - p, glm::vec3(0.0f, r, 0.0f)) << "the fixture needs a point at exactly r";
  const glm::vec3 inside = p + glm::vec3(0.0f, 0.0f, -0.9f * r);
  const glm::vec3 far = p + glm::vec3(5.0f * r, 0.0f, 0.0f);
  // Strokes 2, 4 and 5 have a point inside; 4 and 5 are neighbours.
  const std::vector<std::vector<glm::vec3>> strokes = {
      {far}, {far, inside, far}, {atR}, {p - glm::vec3(0.5f * r, 0.0f, 0.0f)}, {inside}, {far, far}};
  for (size_t s = 0; s < strokes.size(); ++s) Drawings().AddStroke(MakeStroke(strokes[s], uint16_t(s + 1)));

  Update();  // the trigger is not held: nothing goes
  EXPECT_EQ(Drawings().GetStrokes().size(), 6u);
  Press(kTrigger);
  Update();
  EXPECT_EQ(Ids(Drawings().GetStrokes()), (std::vector<int>{1, 3, 6}));
  EXPECT_TRUE(m_logic->GetPoints().empty());

  Release(kTrigger);
  EXPECT_TRUE(Release(kGrip));
  EXPECT_EQ(Drawings().GetColorIndex(true), 4);
}

TEST_F(DrawingTool, InASessionEraseRecordsGoOutOnceTheTipMovedOnAHundredth) {
  Client().SetState(MultiplayerClient::Connected);
  Client().SetUserId(2);
  Press(kGrip);
  Press(kTrigger);
  Client().ClearQueuedRecords();
  // World steps of 0.004: records at steps 0, 3 and 6.
  std::vector<glm::vec3> expected;
  for (int step = 0; step < 8; ++step) {
    TipAt(glm::vec3(0.5f + 0.004f * float(step), 0.25f, 0.75f));
    if (step % 3 == 0) expected.push_back(TipInProject());
    Update();
  }
  const Json::Value records = DecodeQueued();
  ASSERT_EQ(records.size(), expected.size());
  for (Json::ArrayIndex i = 0; i < records.size(); ++i) {
    const Json::Value& node = records[i]["node"];
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(node[k].asDouble(), expected[i][k], 1e-4) << i;
    const double rest[] = {255, 255, 255, 0.02 / kScale, 65535, 2, 1};  // white, r, id -1, erase, cube
    for (int k = 0; k < 7; ++k) EXPECT_NEAR(node[6 + k].asDouble(), rest[k], 1e-4) << i << " " << k;
  }

  // Outside a session no erase record goes out.
  Client().SetState(MultiplayerClient::Initialised);
  Client().ClearQueuedRecords();
  TipAt(glm::vec3(0.7f, 0.25f, 0.75f));
  Update();
  EXPECT_TRUE(DrawingRecords().empty());
  Client().SetState(MultiplayerClient::Disconnected);
  Client().SetUserId(-1);
}

TEST_F(DrawingTool, TheGripMidStrokePausesTheStrokeWithoutEndingIt) {
  auto moveOn = [this](float x) {
    TipAt(glm::vec3(x * kScale, 0.25f, 0.75f));
    Update();
  };
  Press(kTrigger);
  moveOn(4.0f);
  moveOn(6.0f);
  ASSERT_EQ(m_logic->GetPoints().size(), 2u);
  Drawings().ClearGeometry();

  // Erasing: neither extended nor previewed.
  Press(kGrip);
  moveOn(8.0f);
  EXPECT_EQ(m_logic->GetPoints().size(), 2u);
  EXPECT_TRUE(Drawings().GetBrushModes().empty());
  // Grip released with the trigger held: the same stroke goes on.
  Release(kGrip);
  moveOn(10.0f);
  EXPECT_EQ(m_logic->GetPoints().size(), 3u);
  EXPECT_TRUE(Drawings().GetStrokes().empty());

  // The trigger comes up while erasing: the stroke waits for the grip.
  Press(kGrip);
  Release(kTrigger);
  Update();
  EXPECT_TRUE(Drawings().GetStrokes().empty());
  Release(kGrip);
  EXPECT_TRUE(Drawings().GetStrokes().empty());
  Update();
  ASSERT_EQ(Drawings().GetStrokes().size(), 1u);
  EXPECT_EQ(Drawings().GetStrokes()[0].size(), 3u);
  EXPECT_TRUE(m_logic->GetPoints().empty());
}

TEST_F(DrawingTool, ButtonsHeldWithTheirTouchBitStillCountAsPressed) {
  // Controllers report a held trigger as touched and pressed (3).
  Press(kTrigger);
  ASSERT_EQ(m_controller->GetButtons()[kTrigger], 3);
  for (float x : {4.0f, 6.0f, 8.0f}) {
    TipAt(glm::vec3(x * kScale, 0.25f, 0.75f));
    Update();
  }
  EXPECT_EQ(m_logic->GetPoints().size(), 3u);
  EXPECT_TRUE(Drawings().GetStrokes().empty());
  Release(kTrigger);
  Press(kGrip);
  Update();
  EXPECT_EQ(Drawings().GetColorIndex(true), DrawingManager::kEraserColorIndex);
}

TEST_F(DrawingTool, TheRadialMenuFollowsSharedModeAndRunsTheActions) {
  struct Case {
    MultiplayerClient::State client;
    int narration;
    const char* left;
    const char* right;
  };
  const Case cases[] = {{MultiplayerClient::Disconnected, NarrationPlayer::Idle, "Undo", "Redo"},
                        {MultiplayerClient::Recording, NarrationPlayer::Idle, "Undo", "Redo"},
                        {MultiplayerClient::Connected, NarrationPlayer::Idle, "Prev Color", "Next Color"},
                        {MultiplayerClient::Disconnected, NarrationPlayer::Recording, "Prev Color", "Next Color"}};
  for (const Case& c : cases) {
    Client().SetState(c.client);
    m_core->GetNarrationPlayer()->SetState(c.narration);
    Update();
    EXPECT_EQ(m_radial->GetButtonLabel(2), c.left) << c.client << " " << c.narration;
    EXPECT_EQ(m_radial->GetButtonLabel(3), c.right) << c.client << " " << c.narration;
  }
  EXPECT_EQ(m_radial->GetButtonLabel(0), "Swap Brush");
  EXPECT_EQ(m_radial->GetButtonLabel(1), "Clear");

  // Shared: the colour steps; the eraser's index is not kept without the grip.
  struct Step {
    int from;
    int section;
    int chosen;
    int after;  // after the next update
  };
  const Step steps[] = {{6, 3, 7, 1}, {0, 2, 7, 1}, {2, 3, 3, 3}};
  for (const Step& s : steps) {
    Drawings().SetColorIndex(s.from, true);
    Drawings().SetSavedColorIndex(1, true);
    Choose(s.section);
    EXPECT_EQ(Drawings().GetColorIndex(true), s.chosen) << s.from;
    Update();
    EXPECT_EQ(Drawings().GetColorIndex(true), s.after) << s.from;
    EXPECT_EQ(Drawings().GetSavedColorIndex(true), 1);
  }
  m_core->GetNarrationPlayer()->SetState(NarrationPlayer::Idle);
  Client().SetState(MultiplayerClient::Disconnected);
  Update();

  // Swap Brush from the cube gives the plane, whose icon the up button shows.
  const auto upIcon = [this] {
    return m_radial->GetPanel()->GetChildren()[0]->GetChildren().at(0)->GetProxy().GetMaterial()->GetTextures().at(0);
  };
  auto& textures = QX::TextureManager::GetInstance();
  ASSERT_EQ(Drawings().GetBrushMode(true), 1);
  EXPECT_EQ(upIcon(), textures.GetTexture("singleVolume.pvr", true));
  Choose(0);
  EXPECT_EQ(Drawings().GetBrushMode(true), 0);
  Update();
  EXPECT_EQ(upIcon(), textures.GetTexture("stopIcon.pvr", true));
  Choose(0);
  EXPECT_EQ(Drawings().GetBrushMode(true), 1);

  // Clear, then Undo brings the strokes back; Redo clears again.
  Drawings().AddStroke(MakeStroke({{1, 1, 1}}, 1));
  Drawings().AddStroke(MakeStroke({{2, 2, 2}}, 2));
  Choose(1);
  EXPECT_TRUE(Drawings().GetStrokes().empty());
  Choose(2);
  EXPECT_EQ(Ids(Drawings().GetStrokes()), (std::vector<int>{1, 2}));
  Choose(3);
  EXPECT_EQ(Ids(Drawings().GetStrokes()), (std::vector<int>{1, 2}));  // nothing undone is left
}

TEST_F(DrawingTool, TheCursorMatchesNumpyAndThePreviewIsTheStrokeInTheWorld) {
  const float angle = 0.7f;
  const glm::vec3 position(0.3f, -0.2f, 1.1f);
  const glm::vec3 user(0.2f, -0.1f, 0.05f);
  const float turn = 0.3f;
  m_controller->SetOrientation(glm::rotate(glm::mat4(1.0f), angle, glm::normalize(glm::vec3(1.0f, 2.0f, 0.5f))));
  m_controller->SetPosition(position);
  m_core->GetVRWorldTransform()->SetRotation(turn);
  m_core->GetVRWorldTransform()->SetPosition(user);
  GeometryRenderer& renderer = *m_core->GetGeometryRenderer();

  const char* const kCursor =
      "import sys, json, numpy as np\n"
      "a, px, py, pz, ux, uy, uz, t, s = map(float, sys.argv[1:])\n"
      "k = np.array([1, 2, 0.5]) / np.linalg.norm([1, 2, 0.5])\n"
      "K = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])\n"
      "C = np.eye(3) + np.sin(a) * K + (1 - np.cos(a)) * K @ K\n"
      "Z = np.array([[np.cos(t), -np.sin(t), 0], [np.sin(t), np.cos(t), 0], [0, 0, 1]])\n"
      "R = Z @ C\n"
      "q = Z @ (np.array([px, py, pz]) - 0.07 * C[:, 2]) + [ux, uy, uz]\n"
      "corners = [q + R @ c for c in ([-s, s / 2, 0], [s, s / 2, 0], [-s, -s / 2, 0])]\n"
      "box = np.eye(4)\n"
      "box[:3, :3] = R * 0.57735056 * s\n"
      "box[:3, 3] = q\n"
      "print(json.dumps({'corners': [list(c) for c in corners], 'box': box.T.ravel().tolist()}))\n";
  auto arg = [](float v) { return std::to_string(double(v)); };
  const float s = m_logic->GetCursorSize();
  const vxtest::ProcessResult oracle =
      vxtest::RunPython(kCursor, {arg(angle), arg(position.x), arg(position.y), arg(position.z), arg(user.x),
                                  arg(user.y), arg(user.z), arg(turn), arg(s)});
  ASSERT_ORACLE_OK(oracle);
  const Json::Value expected = vxtest::ParseJson(oracle.output);

  // The plane brush: three corners of size s in red, with the colour's texture.
  Drawings().SetBrushMode(0, true);
  Drawings().SetColorIndex(3, true);
  renderer.Clear(false);
  Update();
  ASSERT_EQ(renderer.GetVertices().size(), 3u);
  for (Json::ArrayIndex i = 0; i < 3; ++i) {
    const GeometryRenderer::Vertex& v = renderer.GetVertices()[i];
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(v.position[k], expected["corners"][i][k].asDouble(), 1e-5) << i;
    EXPECT_FLOAT_EQ(v.size, s);
    EXPECT_EQ(v.color[0], 255);
    EXPECT_EQ(v.color[1], 0);
  }
  ASSERT_EQ(renderer.GetPlanes().size(), 3u);
  EXPECT_EQ(renderer.GetPlanes()[0].texture, Drawings().GetColorTexture(true));

  // The cube brush in the hand's colour.
  Drawings().SetBrushMode(1, true);
  renderer.Clear(false);
  Update();
  ASSERT_EQ(renderer.GetBoxes().size(), 1u);
  const GeometryRenderer::Box& box = renderer.GetBoxes()[0];
  for (int i = 0; i < 16; ++i) EXPECT_NEAR((&box.transform[0][0])[i], expected["box"][i].asDouble(), 1e-6) << i;
  EXPECT_EQ(box.color[0], 0);
  EXPECT_EQ(box.color[1], 240);
  EXPECT_EQ(box.color[2], 15);
  EXPECT_EQ(renderer.GetBoxIndices().size(), 1u);

  // Another brush mode draws no cursor.
  Drawings().SetBrushMode(5, true);
  renderer.Clear(false);
  Update();
  EXPECT_TRUE(renderer.GetVertices().empty());
  EXPECT_TRUE(renderer.GetBoxes().empty());

  // The stroke in progress is previewed in world space, one list per update.
  Drawings().SetBrushMode(0, true);
  m_controller->SetOrientation(glm::mat4(1.0f));
  m_core->GetVRWorldTransform()->SetRotation(0.0f);
  Press(kTrigger);
  for (float x : {2.0f, 4.0f, 6.0f}) {
    Drawings().ClearGeometry();
    TipAt(glm::vec3(x * kScale, 0.25f, 0.75f));
    Update();
  }
  ASSERT_EQ(Drawings().GetVertexLists().size(), 1u);
  const std::vector<DrawingManager::BrushVertex>& preview = Drawings().GetVertexLists()[0];
  const Stroke& points = m_logic->GetPoints();
  ASSERT_EQ(preview.size(), points.size());
  const ITransformation& placement = *m_core->GetCurrentProject()->GetTransformation();
  for (size_t i = 0; i < preview.size(); ++i) {
    const glm::vec3 world = placement.LocalToWorld(points[i].position);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(preview[i].position[k], world[k], 1e-6) << i;
    EXPECT_FLOAT_EQ(preview[i].width, 0.02f);
    EXPECT_EQ(preview[i].color[1], 240);
  }
  EXPECT_EQ(Drawings().GetIndexLists()[0], (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(Drawings().GetBrushModes(), (std::vector<int32_t>{0}));
}

TEST_F(DrawingTool, ThePanelChoosesColourAndBrushAndTheOtherHandFollowsItsSavedColour) {
  auto leftController = std::make_shared<vxtest::ScriptedController>("left", 2, false);
  std::unique_ptr<Tool> left = MakeTool(false, leftController);
  auto* leftMenu = left->GetMenuHandler<DrawingToolMenuHandler>();
  Drawings().SetColorIndex(2, true);
  Drawings().SetSavedColorIndex(5, false);

  ASSERT_NE(m_menu->LoadMenu(), nullptr);
  RadioButton* colors = Group(m_menu, DrawingToolMenuHandler::kColorGroup);
  RadioButton* brushes = Group(m_menu, DrawingToolMenuHandler::kBrushGroup);
  ASSERT_TRUE(colors && brushes);
  EXPECT_EQ(colors->GetCount(), 7);
  EXPECT_EQ(colors->GetColumns(), 4);
  EXPECT_EQ(colors->GetSelected(), 2);
  EXPECT_EQ(brushes->GetCount(), 2);
  EXPECT_EQ(brushes->GetSelected(), 1);
  ASSERT_NE(leftMenu->LoadMenu(), nullptr);
  RadioButton* leftColors = Group(leftMenu, DrawingToolMenuHandler::kColorGroup);
  ASSERT_NE(leftColors, nullptr);

  auto act = [](DrawingToolMenuHandler* menu, const char* action, const char* argument) {
    QX::BasicEvents::GUIAction event;
    event.action = action;
    event.argument = argument;
    menu->EventReceiver_OnEvent(event);
  };
  // A colour beyond the palette wraps; the saved colour keeps what was sent.
  act(m_menu, "select_count_color", "8");
  EXPECT_EQ(Drawings().GetColorIndex(true), 0);
  EXPECT_EQ(Drawings().GetSavedColorIndex(true), 8);
  act(m_menu, "select_count_color", "4");
  EXPECT_EQ(Drawings().GetColorIndex(true), 4);
  EXPECT_EQ(Drawings().GetSavedColorIndex(true), 4);
  EXPECT_EQ(Drawings().GetRefreshFlags(), 0x0100);  // (false, true)

  // The left menu shows its saved colour in every update, whatever is picked
  // there without an action; the right menu is not touched.
  for (int round = 0; round < 2; ++round) {
    leftColors->Select(1);
    colors->Select(6);
    leftMenu->Update(kDt);
    m_menu->Update(kDt);
    EXPECT_EQ(leftColors->GetSelected(), 5);
    EXPECT_EQ(colors->GetSelected(), 6);
  }

  // The brush: the action sets the hand's mode; a change elsewhere is shown.
  act(m_menu, "select_brush_type", "0");
  EXPECT_EQ(Drawings().GetBrushMode(true), 0);
  EXPECT_EQ(m_menu->GetShownBrushType(), 0);
  Drawings().SetBrushMode(1, true);
  brushes->Select(0);
  m_menu->Update(kDt);
  EXPECT_EQ(brushes->GetSelected(), 1);

  // Arguments that are not decimal integers change nothing.
  for (const char* bad : {"", "x", "2x", " 3", "1.5", "+2", "99999999999"}) {
    act(m_menu, "select_count_color", bad);
    act(m_menu, "select_brush_type", bad);
    EXPECT_EQ(Drawings().GetColorIndex(true), 4) << '"' << bad << '"';
    EXPECT_EQ(Drawings().GetBrushMode(true), 1) << '"' << bad << '"';
  }
  act(m_menu, "no_such_action", "3");
  EXPECT_EQ(Drawings().GetColorIndex(true), 4);
}

TEST_F(DrawingTool, ALayoutWithoutAGroupLeavesThatControlInert) {
  const vxtest::TempDir resources;
  fs::create_directories(resources.File("Menus"));
  vxtest::WriteFile(resources.File("Menus/DrawingToolMenu.xml"),
                    "<?xml version=\"1.0\"?><layout><body name=\"DrawingToolMenu\" class=\"Static\">"
                    "<element name=\"count_color_radio_button\" class=\"RadioButton\" action=\"select_count_color\"/>"
                    "</body></layout>");
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(resources.Path());
  QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
  vxtest::LogCapture log;
  ASSERT_NE(m_menu->LoadMenu(), nullptr);
  EXPECT_TRUE(log.Contains("brush_radio_button")) << log.Text();
  EXPECT_FALSE(log.Contains("count_color_radio_button")) << log.Text();
  Drawings().SetBrushMode(0, true);
  m_menu->Update(kDt);
  EXPECT_EQ(m_menu->GetShownBrushType(), 0);
  vxtest::UseShippedDataFolder();
}

TEST_F(DrawingTool, WithoutAProjectOnlyTheTriggerStateChanges) {
  m_tool.reset();
  m_core->SetProject(nullptr);
  m_tool = MakeTool(true, m_controller);
  m_logic = m_tool->GetComponent<DrawingToolLogic>();
  m_menu = m_tool->GetMenuHandler<DrawingToolMenuHandler>();
  m_radial = m_tool->GetRadialMenu();
  EXPECT_TRUE(Press(kTrigger));
  EXPECT_TRUE(m_logic->IsDrawing());
  EXPECT_TRUE(Press(kGrip));
  for (float x : {4.0f, 8.0f}) {
    TipAt(glm::vec3(x * kScale, 0.25f, 0.75f));
    Update();
  }
  EXPECT_TRUE(m_logic->GetPoints().empty());
  EXPECT_TRUE(Release(kGrip));
  EXPECT_TRUE(Release(kTrigger));
  EXPECT_FALSE(m_logic->IsDrawing());
  EXPECT_EQ(m_core->GetGeometryRenderer()->GetVertices().size(), 0u);
  Choose(1);  // Clear without a project: nothing
  ASSERT_NE(m_menu->LoadMenu(), nullptr);
  RadioButton* colors = Group(m_menu, DrawingToolMenuHandler::kColorGroup);
  RadioButton* brushes = Group(m_menu, DrawingToolMenuHandler::kBrushGroup);
  ASSERT_TRUE(colors && brushes);
  EXPECT_EQ(colors->GetSelected(), 0);
  EXPECT_EQ(brushes->GetSelected(), 0);
}

}  // namespace
