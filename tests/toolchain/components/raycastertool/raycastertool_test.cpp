// The ray-caster tool on a converted slab volume: the box that hangs from a
// scripted controller (size, reach from the radial menu, lock modes), casting
// and saving by session state, the panel, and a cast through the drawn blocks.
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <pugixml.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/raster.h"
#include "multiplayer/multiplayerclient.h"
#include "projectfileio/projectio.h"
#include "projects/itransformation.h"
#include "projects/raycaster.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/histogram.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/radiobutton.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvr/qxvr.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/jsontext.h"
#include "support/logcapture.h"
#include "support/menudriver.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/scriptedcontroller.h"
#include "support/slabproject.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/components/raycastertool/raycastertoollogic.h"
#include "toolchain/components/raycastertool/raycastertoolmenuhandler.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"
#include "virtualdisplay/virtualdisplay.h"
#include "vrscene/vrselector.h"

namespace fs = std::filesystem;

namespace {

constexpr int kTouchpad = 3;
constexpr int kTrigger = 4;
constexpr float kTip = 0.07f;  // the tip lies this far along -z of an unturned controller

std::string List(const glm::mat4& m) {
  std::string text;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) text += (text.empty() ? "" : ",") + std::to_string(m[c][r]);
  return text;
}

std::string List(const glm::vec3& v) {
  return std::to_string(v.x) + "," + std::to_string(v.y) + "," + std::to_string(v.z);
}

// The type of a queued change record and, for a flag, its value.
struct Record {
  uint32_t type;
  std::string payload;
};

// The box of a transform record.
glm::mat4 Matrix(const std::string& payload) {
  float m[16] = {};
  if (payload.size() == sizeof m) std::memcpy(m, payload.data(), sizeof m);
  return glm::make_mat4(m);
}

std::vector<Record> Records(const MultiplayerClient& client) {
  std::vector<Record> records;
  for (const std::string& raw : client.GetQueuedRecords()) {
    Record record{0, raw.substr(4)};
    std::memcpy(&record.type, raw.data(), 4);
    records.push_back(record);
  }
  return records;
}

class RayCasterTool : public vxtest::ShippedSessionTest {
 protected:
  struct Hand {
    std::unique_ptr<Tool> tool;
    std::shared_ptr<vxtest::ScriptedController> controller;
    RadialMenuComponent* radial = nullptr;
    RayCasterToolLogic* logic = nullptr;
    RayCasterToolMenuHandler* menu = nullptr;
    std::unique_ptr<Widget> panel;

    template <class W>
    W* Find(const char* name) const {
      return dynamic_cast<W*>(panel->FindByName(name));
    }
    std::string Text(const char* name) const {
      const Label* label = Find<Label>(name);
      return label ? label->GetText() : "<missing>";
    }
  };

  void SetUp() override {
    vxtest::ShippedSessionTest::SetUp();
    if (IsSkipped()) return;
    vxtest::UseShippedRenderSchemes();
    ConfigManager::SetVariable("demoMode", false);
    ConfigManager::SetVariable("primaryRadialMenuTouchpadMode", false);
    core = std::make_unique<Core>(glm::ivec2(72, 72));
    // Rays are cast by drawing into whatever is bound: an offscreen target
    // stands in for the window.
    target.Init(72, 72, true, false, true, false);
    target.Bind();
    MakeHand(right, true);
    MakeHand(left, false);
    core->GetVirtualDisplay()->SetControllers(right.controller, left.controller);
  }
  void TearDown() override {
    if (!IsSkipped()) {
      EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
      QX::FBO::BindDefault();
    }
    for (Hand* hand : {&right, &left}) {
      hand->panel.reset();
      hand->tool.reset();
    }
    vxtest::EndCoreSession(core);
    vxtest::SettingsHomeTest::TearDown();
  }

  void MakeHand(Hand& hand, bool isRight) {
    hand.tool = std::make_unique<Tool>(core.get(), "RayCasterTool");
    hand.tool->SetIsRight(isRight);
    hand.controller = std::make_shared<vxtest::ScriptedController>("scripted", isRight ? 1 : 2, isRight);
    hand.controller->m_isRight = isRight;
    hand.tool->SetController(hand.controller);
    hand.radial = hand.tool->AddComponent<RadialMenuComponent>();
    hand.logic = hand.tool->AddComponent<RayCasterToolLogic>();
    hand.menu = hand.tool->AddComponent<RayCasterToolMenuHandler>();
    hand.logic->Initialise(pugi::xml_node());
    hand.menu->Subscribe(*core->GetEventManager(), PanelMask(hand));
  }

  // The slab volume (rows y 24..39 of 64) as a project with that unit.
  std::string MakeSlab(const std::string& unit = "\xCE\xBCm") {
    const std::string name = "Slab" + std::to_string(++m_slabs);
    return vxtest::MakeSlabProject((fs::path(Home()) / "projects").string(), name, "uint8", unit).path;
  }

  // An empty volume of 200 x 8 x 8 voxels of that size (two levels of
  // 100 x 4 x 4 blocks): one voxel is 0.005 of its x extent.
  std::string MakeWide(float voxelSize) {
    const fs::path root = fs::path(Home()) / "projects";
    fs::create_directories(root);
    {
      ProjectIO::Project store = ProjectIO::CreateProject(root, "Wide");
      store.Init(ProjectIO::UINT8, ProjectIO::SingleChannel, glm::ivec3(100, 4, 4), 1, 1);
      for (int id = 0; id < 9; ++id) {
        Raster block = Raster::ConstructEmpty(Raster::R8, glm::ivec3(100, 4, 4));
        EXPECT_TRUE(store.AddBlock(block, 0, id, MemoryReservation(), false));
      }
      store.FinilizeConversion();
      store.SetVoxelSize(glm::vec3(voxelSize));
      store.SetVoxelUnit("mm");
    }
    return (root / "Wide").string();
  }

  VoxelProject* Open(const std::string& path) {
    auto* project = new VoxelProject(core.get());
    project->Init();
    core->SetProject(project);
    EXPECT_TRUE(project->OpenProjectFile(path.c_str(), false));
    target.Bind();
    return project;
  }

  void LoadPanels() {
    for (Hand* hand : {&right, &left}) {
      hand->panel.reset(hand->menu->LoadMenu());
      ASSERT_NE(hand->panel, nullptr);
    }
  }

  // An action of the hand's panel, through the session's events.
  void Send(Hand& hand, const std::string& name, const std::string& argument = {}, float x = 0.0f, float y = 0.0f,
            int value = 0) {
    vxtest::SendGUIAction(*core->GetEventManager(), name, argument, x, y, false, value, PanelMask(hand));
  }
  static uint8_t PanelMask(const Hand& hand) { return hand.tool->IsRight() ? 8 : 16; }

  // Measures a flat slab in a box of 41 x 64 x 41 voxels (surfaces at
  // samples 24 and 39 of 64), as a cast would.
  static void Measure(RayCaster& caster) {
    const int rays = 16 * 16;
    std::vector<std::vector<float>> values(rays, std::vector<float>(64, 0.0f));
    for (auto& ray : values)
      for (int k = 24; k <= 39; ++k) ray[size_t(k)] = 200.0f;
    caster.SetTransform(glm::scale(glm::mat4(1.0f), glm::vec3(20.5f, 32.0f, 20.5f)));
    caster.SetHasMeasurement(true);
    caster.SetRayResults(values, {}, std::vector<std::vector<float>>(rays, std::vector<float>(64, 1.0f)));
    caster.FindSurfaces();
  }

  std::unique_ptr<Core> core;
  QX::FBO target;
  Hand right;
  Hand left;
  int m_slabs = 0;
};

// Widths snap to the voxel step (1 / 200 = 0.005), halves up, at least one
// step; the frame's update snaps a width set otherwise; nothing without a project.
TEST_F(RayCasterTool, BoxWidthSnapsToTheVoxelStep) {
  right.logic->SetBoxScale(0.0123f);
  EXPECT_FLOAT_EQ(right.logic->GetBoxWidth(), 0.015f) << "no project: unchanged";
  VoxelProject* project = Open(MakeWide(0.32f));
  ASSERT_EQ(project->GetStackSize(), glm::vec3(200.0f, 8.0f, 8.0f) * 0.32f);
  ASSERT_NEAR(RayCasterToolLogic::VoxelStep(*project), 0.005f, 1e-9f);
  const struct {
    float width, snapped;
  } cases[] = {{0.0123f, 0.01f}, {0.013f, 0.015f}, {0.003f, 0.005f}, {0.0125f, 0.015f}, {0.02f, 0.02f}};
  for (const auto& c : cases) {
    right.logic->SetBoxScale(c.width);
    EXPECT_NEAR(right.logic->GetBoxSize().x, c.snapped, 1e-7f) << c.width;
    EXPECT_NEAR(right.logic->GetBoxSize().z, c.snapped, 1e-7f) << c.width;
    EXPECT_FLOAT_EQ(right.logic->GetBoxSize().y, 0.08f);
    right.logic->SetBoxSize(glm::vec3(c.width, 0.08f, 0.5f));
    right.logic->Update(0.016f);
    EXPECT_NEAR(right.logic->GetBoxSize().x, c.snapped, 1e-7f) << c.width;
    EXPECT_NEAR(right.logic->GetBoxSize().z, c.snapped, 1e-7f) << c.width;
  }
  // A volume without extent has no step: the width stays.
  EXPECT_FLOAT_EQ(RayCasterToolLogic::SnapToStep(0.0123f, 0.0f), 0.0123f);
  EXPECT_FLOAT_EQ(RayCasterToolLogic::SnapToStep(0.0123f, std::nanf("")), 0.0123f);
}

// Resting on "Increase Max Distance" grows the reach one step a frame from
// 0.08 to the clamp 0.5 in 168 frames at any frame time; leaving the section
// stops it; "Decrease" stops at 0.0025; choosing the section stops it too.
TEST_F(RayCasterTool, ReachFollowsTheRadialSectionPerFrame) {
  Open(MakeSlab());
  Hand& hand = right;
  EXPECT_EQ(hand.radial->GetButtonLabel(0), "Increase Max Distance");
  EXPECT_EQ(hand.radial->GetButtonLabel(4), "Cancel");
  core->GetVRWorldTransform()->SetTrackedPoint({1.0f, 0.0f, 1.5f});
  auto tipAt = [&](const glm::vec3& tip) { hand.controller->SetPosition(tip + glm::vec3(0.0f, 0.0f, kTip)); };
  auto frames = [&](int n, float dt) {
    for (int i = 0; i < n; ++i) {
      hand.radial->Update(dt);
      hand.logic->Update(dt);
    }
  };
  for (const float dt : {0.001f, 0.1f}) {
    SCOPED_TRACE(dt);
    hand.logic->SetBoxSize(glm::vec3(0.015f, 0.08f, 0.015f));
    tipAt({0.0f, 0.0f, 1.0f});
    hand.radial->OnPress(hand.controller, nullptr, kTouchpad);
    frames(1, dt);
    tipAt({0.0f, 0.0f, 1.03f});  // the up section
    hand.radial->Update(dt);
    ASSERT_TRUE(hand.logic->IsIncreasing());
    frames(167, dt);
    EXPECT_LT(hand.logic->GetBoxSize().y, 0.5f - 0.001f);
    frames(1, dt);
    EXPECT_NEAR(hand.logic->GetBoxSize().y, 0.5f, 1e-5f);
    frames(10, dt);
    EXPECT_NEAR(hand.logic->GetBoxSize().y, 0.5f, 1e-5f);
    tipAt({0.0f, 0.0f, 1.0f});  // back to the centre: leaving stops it
    frames(1, dt);
    EXPECT_FALSE(hand.logic->IsIncreasing());
    hand.logic->SetBoxSize(glm::vec3(0.015f, 0.3f, 0.015f));
    frames(5, dt);
    EXPECT_FLOAT_EQ(hand.logic->GetBoxSize().y, 0.3f);

    tipAt({0.0f, 0.0f, 0.97f});  // the down section
    frames(1, dt);
    ASSERT_TRUE(hand.logic->IsDecreasing());
    frames(200, dt);
    EXPECT_NEAR(hand.logic->GetBoxSize().y, 0.0025f, 1e-6f);
    // Choosing the section stops the change and closes the menu.
    EXPECT_TRUE(hand.radial->OnPress(hand.controller, nullptr, kTrigger));
    EXPECT_TRUE(hand.radial->OnRelease(hand.controller, nullptr, kTrigger));
    EXPECT_FALSE(hand.logic->IsDecreasing());
    hand.logic->SetBoxSize(glm::vec3(0.015f, 0.2f, 0.015f));
    frames(3, dt);
    EXPECT_FLOAT_EQ(hand.logic->GetBoxSize().y, 0.2f);
  }
}

// Every lock mode's box against numpy's evaluation of the placement, with a
// turned and scaled volume, a turned user and two controller poses; in the
// locked modes the box always reaches the way the controller's down axis points.
TEST_F(RayCasterTool, BoxPlacementPerLockModeMatchesNumpy) {
  VoxelProject* project = Open(MakeSlab());
  ITransformation& t = *project->GetTransformation();
  t.SetRotation(glm::rotate(glm::mat4(1.0f), 0.4f, glm::normalize(glm::vec3(1.0f, 2.0f, 0.5f))));
  t.SetScale(0.02f);
  t.SetPosition(glm::vec3(0.1f, -0.2f, 1.1f));
  QX::VRWorldTransform& world = *core->GetVRWorldTransform();
  world.SetRotation(0.7f);
  world.SetPosition(glm::vec3(0.3f, 0.2f, 0.0f));
  const glm::vec3 size(0.02f, 0.1f, 0.02f);
  const glm::vec3 position(0.05f, 0.1f, 1.3f);
  // Down axis (controller -y) towards the volume's +z, then its -z (both
  // slanted): the controller's orientation takes -y there.
  const glm::mat4 combined = t.GetRotation();
  // Slanted off every volume axis, so no flip test sits on its edge.
  const glm::mat4 volume = t.GetTransform();
  const glm::vec3 volumeZ = glm::normalize(glm::normalize(glm::vec3(volume[2])) +
                                           0.3f * glm::normalize(glm::vec3(volume[0])) +
                                           0.2f * glm::normalize(glm::vec3(volume[1])));
  auto pointingDown = [&](const glm::vec3& worldDown) {
    const glm::vec3 down = glm::vec3(world.InverseRotateMatrix(glm::mat4(1.0f)) * glm::vec4(worldDown, 0.0f));
    const glm::vec3 y = -glm::normalize(down);
    const glm::vec3 x = glm::normalize(glm::cross(y, glm::vec3(0.3f, 0.4f, 0.8f)));
    return glm::mat4(glm::vec4(x, 0), glm::vec4(y, 0), glm::vec4(glm::cross(x, y), 0), glm::vec4(0, 0, 0, 1));
  };
  const glm::mat4 poses[] = {pointingDown(volumeZ), pointingDown(-volumeZ)};

  Json::Value got(Json::arrayValue);
  for (int mode = 0; mode < 4; ++mode) {
    for (const glm::mat4& pose : poses) {
      right.logic->SetLockMode(mode);
      right.logic->SetBoxSize(size);
      right.controller->SetPose(position, pose);
      right.logic->Update(0.016f);
      Json::Value c;
      c["mode"] = mode;
      c["pose"] = List(pose);
      c["box"] = List(right.logic->GetBoxTransform());
      got.append(c);
      if (mode == RayCasterToolLogic::Axial) {
        const glm::vec3 reach = glm::normalize(glm::vec3(right.logic->GetBoxTransform() * glm::vec4(0, -1, 0, 0)));
        const float along = &pose == &poses[0] ? 1.0f : -1.0f;
        EXPECT_NEAR(reach.z, along, 1e-4f) << "the box reaches along the volume's " << along << " z";
      }
    }
  }
  const glm::vec3 snapped = right.logic->GetBoxSize();
  const vxtest::ProcessResult oracle = vxtest::RunPython(
      "import sys, json, numpy as np\n"
      "f = lambda s: np.array([float(a) for a in s.split(',')])\n"
      "M = lambda s: f(s).reshape(4, 4).T\n"
      "w2o, comb, place = M(sys.argv[1]), M(sys.argv[2]), M(sys.argv[3])\n"
      "angle, wpos, pos, size = float(sys.argv[4]), f(sys.argv[5]), f(sys.argv[6]), f(sys.argv[7])\n"
      "s = float(sys.argv[8]) / float(sys.argv[9])\n"
      "c, n = np.cos(angle), np.sin(angle)\n"
      "Rz = np.array([[c, -n, 0, 0], [n, c, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]])\n"
      "p = w2o @ np.append(Rz[:3, :3] @ pos + wpos, 1)\n"
      "L = np.diag(np.append(s * size, 1)) @ np.array([[1, 0, 0, 0], [0, 1, 0, -1], [0, 0, 1, -1], [0, 0, 0, 1.]])\n"
      "turn = {1: np.array([[1, 0, 0], [0, 0, -1], [0, 1, 0]]), 2: np.array([[0, -1, 0], [1, 0, 0], [0, 0, 1]]),\n"
      "        3: np.eye(3)}\n"
      "axis = {1: -place[:3, 2], 2: place[:3, 0], 3: -place[:3, 1]}\n"
      "err, bad = 0, []\n"
      "for case in json.loads(sys.argv[10]):\n"
      "    mode, Rw = case['mode'], Rz @ M(case['pose'])\n"
      "    if mode == 0:\n"
      "        A = w2o @ Rw\n"
      "    else:\n"
      "        R = np.eye(4); R[:3, :3] = turn[mode]\n"
      "        A = R @ w2o @ comb\n"
      "    A[:, 3] = p\n"
      "    if mode and axis[mode] @ (Rw @ [0, -1, 0, 0])[:3] < 0:\n"
      "        A = A @ np.diag([1, -1, -1, 1.])\n"
      "    want, box = A @ L, M(case['box'])\n"
      "    e = float(np.abs(want - box).max() / (1 + np.abs(want).max()))\n"
      "    if e > 1e-4: bad.append((mode, want.round(3).tolist(), box.round(3).tolist()))\n"
      "    err = max(err, e)\n"
      "print(err)\n"
      "for b in bad: print(*b)\n",
      {List(t.GetInverseCorrectedTransform()), List(combined), List(t.GetTransform()), std::to_string(0.7f),
       List(glm::vec3(0.3f, 0.2f, 0.0f)), List(position), List(snapped), std::to_string(t.GetScale()),
       std::to_string(t.GetFitScale()), Json::writeString(Json::StreamWriterBuilder(), got)});
  ASSERT_ORACLE_OK(oracle);
  EXPECT_LT(std::stod(oracle.output), 1e-4) << oracle.output;
  EXPECT_EQ(got.size(), 8u);
}

// The trigger's release by session state: disconnected casts locally,
// connected only queues the saved flag and the box, recording queues and
// casts; with skip-preview the box size becomes the saved one.
TEST_F(RayCasterTool, ReleaseCastsOrSharesBySessionState) {
  VoxelProject* project = Open(MakeSlab());
  RayCaster& caster = *project->GetRayCaster();
  OctreeDriver& octree = *project->GetOctree();
  MultiplayerClient& client = *core->GetMultiplayerClient();
  right.controller->SetPose(glm::vec3(0.0f, 0.5f, 1.3f), glm::mat4(1.0f));
  right.logic->Update(0.016f);
  const glm::mat4 box = right.logic->GetBoxTransform();
  ASSERT_NE(box, glm::mat4(1.0f));
  EXPECT_FALSE(right.logic->OnRelease(right.controller, nullptr, 3)) << "only the trigger casts";

  const struct {
    MultiplayerClient::State state;
    bool local;
    std::vector<uint32_t> records;  // 256 saved flag, 255 box
  } cases[] = {{MultiplayerClient::Disconnected, true, {}},
               {MultiplayerClient::Connected, false, {256, 255, 256}},
               {MultiplayerClient::Recording, true, {256, 255}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.state));
    caster.Reset();
    caster.SetHasMeasurement(false);
    caster.SetRefreshFlags({0, 0});
    octree.SetGetIntenVsDis(false);
    client.SetState(c.state);
    client.ClearQueuedRecords();
    right.logic->SetBoxSize(glm::vec3(0.02f, 0.2f, 0.02f));
    EXPECT_TRUE(right.logic->OnRelease(right.controller, nullptr, kTrigger));
    const std::vector<Record> records = Records(client);
    ASSERT_EQ(records.size(), c.records.size());
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].type, c.records[i]) << i;
    if (!records.empty()) {
      EXPECT_EQ(records[0].payload, std::string(1, '\0'));
      ASSERT_EQ(records[1].payload.size(), 64u);
      EXPECT_EQ(Matrix(records[1].payload), box);
    }
    EXPECT_EQ(caster.GetTransform(), c.local ? box : glm::mat4(0.0f));
    EXPECT_EQ(caster.HasMeasurement(), c.local);
    EXPECT_EQ(octree.GetGetIntenVsDis(), c.local);
    EXPECT_EQ(caster.GetRefreshFlags(), (std::array<uint8_t, 2>{uint8_t(c.local), uint8_t(c.local)}));
    EXPECT_EQ(right.logic->GetSavedBoxSize(), glm::vec3(0.02f, 0.2f, 0.02f)) << "skip-preview saves the size";
  }
  client.SetState(MultiplayerClient::Disconnected);
  caster.SetSkipPreview(false);
  right.logic->SetBoxSize(glm::vec3(0.03f, 0.3f, 0.03f));
  EXPECT_TRUE(right.logic->OnRelease(right.controller, nullptr, kTrigger));
  EXPECT_EQ(right.logic->GetSavedBoxSize(), glm::vec3(0.02f, 0.2f, 0.02f));

  // An active cast, a tool without controller, no project: nothing.
  Measure(caster);
  ASSERT_TRUE(caster.HasResults());
  EXPECT_FALSE(right.logic->OnRelease(right.controller, nullptr, kTrigger));
  caster.Reset();
  right.tool->SetController(nullptr);
  EXPECT_FALSE(right.logic->OnRelease(right.controller, nullptr, kTrigger));
  right.tool->SetController(right.controller);
  core->SetProject(nullptr);
  EXPECT_FALSE(right.logic->OnRelease(right.controller, nullptr, kTrigger));
}

// "Save Active Site" saves, reports and clears only with a result (in a
// connected session it only sends the saved flag); "Reset Ray Caster" pulses
// and restores the saved size, with or without a project.
TEST_F(RayCasterTool, SaveAndResetFromTheRadialMenu) {
  EXPECT_EQ(right.radial->GetButtonLabel(2), "Reset Ray Caster");
  EXPECT_EQ(right.radial->GetButtonLabel(3), "Save Active Site");
  right.logic->SetBoxSize(glm::vec3(0.05f, 0.4f, 0.05f));
  right.logic->SaveActiveSite();
  EXPECT_EQ(right.logic->GetSavedBoxSize(), glm::vec3(0.015f, 0.08f, 0.015f)) << "no project";
  right.logic->ResetRayCaster();
  EXPECT_EQ(right.logic->GetBoxSize(), glm::vec3(0.015f, 0.08f, 0.015f));
  ASSERT_EQ(right.controller->GetHaptics().size(), 1u);
  EXPECT_EQ(right.controller->GetHaptics()[0].value, 2.0f);
  EXPECT_EQ(right.controller->GetHaptics()[0].axis, 0);

  VoxelProject* project = Open(MakeSlab());
  RayCaster& caster = *project->GetRayCaster();
  MultiplayerClient& client = *core->GetMultiplayerClient();
  right.logic->SetBoxSize(glm::vec3(0.05f, 0.4f, 0.05f));
  right.logic->SaveActiveSite();
  EXPECT_TRUE(caster.GetSavedSites().empty()) << "no result yet";
  EXPECT_EQ(right.logic->GetSavedBoxSize(), glm::vec3(0.015f, 0.08f, 0.015f));

  Measure(caster);
  ASSERT_TRUE(caster.HasMeasurement());
  client.SetState(MultiplayerClient::Connected);
  client.ClearQueuedRecords();
  right.logic->SaveActiveSite();
  ASSERT_EQ(Records(client).size(), 1u);
  EXPECT_EQ(Records(client)[0].type, 256u);
  EXPECT_EQ(Records(client)[0].payload, std::string(1, '\1'));
  EXPECT_TRUE(caster.GetSavedSites().empty());
  EXPECT_EQ(right.logic->GetSavedBoxSize(), glm::vec3(0.05f, 0.4f, 0.05f));

  client.SetState(MultiplayerClient::Disconnected);
  right.logic->SetBoxSize(glm::vec3(0.04f, 0.3f, 0.04f));
  caster.SetRefreshFlags({0, 0});
  right.logic->SaveActiveSite();
  EXPECT_EQ(caster.GetSavedSites().size(), 1u);
  EXPECT_EQ(caster.GetReportLabels().size(), 1u);
  EXPECT_FALSE(caster.HasResults());
  EXPECT_FALSE(caster.HasMeasurement());
  EXPECT_EQ(caster.GetRefreshFlags(), (std::array<uint8_t, 2>{1, 1}));
  EXPECT_EQ(right.logic->GetSavedBoxSize(), glm::vec3(0.04f, 0.3f, 0.04f));

  // Reset: connected sends the identity box and keeps the cast; otherwise
  // the cast goes.
  Measure(caster);
  client.SetState(MultiplayerClient::Connected);
  client.ClearQueuedRecords();
  right.logic->SetBoxSize(glm::vec3(0.09f, 0.09f, 0.09f));
  right.logic->ResetRayCaster();
  ASSERT_EQ(Records(client).size(), 1u);
  EXPECT_EQ(Records(client)[0].type, 255u);
  EXPECT_EQ(Matrix(Records(client)[0].payload), glm::mat4(1.0f));
  EXPECT_TRUE(caster.HasResults());
  EXPECT_EQ(right.logic->GetBoxSize(), glm::vec3(0.04f, 0.3f, 0.04f));
  client.SetState(MultiplayerClient::Disconnected);
  caster.SetRefreshFlags({0, 0});
  right.logic->ResetRayCaster();
  EXPECT_FALSE(caster.HasResults());
  EXPECT_EQ(caster.GetRefreshFlags(), (std::array<uint8_t, 2>{1, 1}));
  EXPECT_EQ(right.controller->GetHaptics().size(), 3u);
  // The dropped result is not saved afterwards.
  right.logic->SaveActiveSite();
  EXPECT_EQ(caster.GetSavedSites().size(), 1u);
}

// The panel: texts with the project's unit (or "units"), the area label, the
// other hand's panel refreshed once, the switches, export and deletion.
TEST_F(RayCasterTool, PanelShowsAndChangesTheRayCaster) {
  EXPECT_EQ(RayCasterToolMenuHandler::AreaText(0.02f, 512.0f, "mm"), "419.43 mm2");
  EXPECT_EQ(RayCasterToolMenuHandler::AreaText(0.02f, 512.0f, "units"), "419.43 units2");

  VoxelProject* project = Open(MakeSlab());
  RayCaster& caster = *project->GetRayCaster();
  caster.SetTransform(glm::scale(glm::mat4(1.0f), glm::vec3(20.5f, 32.0f, 10.0f)));  // edges 41, 64, 20
  caster.SetThresholds(0.25f, 0.75f);
  LoadPanels();
  // (0.75 - 0.25) x 64 = 32; x 41 x 20.
  EXPECT_EQ(right.Text("ThicknessText"), "Thickness: 32.00 \xCE\xBCm");
  EXPECT_EQ(right.Text("VolumeText"), "Volume: 26240.00 cubic \xCE\xBCm");
  // The area of the default half-width: 4 x 0.015^2 x 64^2.
  EXPECT_EQ(right.Text("boxScaleValue"), "3.69 \xCE\xBCm2");
  EXPECT_EQ(right.Find<Label>("boxScaleValue")->GetStyleIndex(), 4);
  ASSERT_NE(right.Find<RadioButton>("ray_lock_radio_button"), nullptr);
  EXPECT_EQ(right.Find<RadioButton>("ray_lock_radio_button")->GetCount(), 4);
  EXPECT_EQ(right.Find<RadioButton>("ray_lock_radio_button")->GetSelected(), 0);
  EXPECT_TRUE(right.Find<CheckBox>("skip_preview_checkbox")->IsChecked());
  EXPECT_EQ(right.Find<DoubleSlider>("RayThresholdsSlider")->GetLowValue(), 0.25f);
  EXPECT_FLOAT_EQ(right.Find<Slider>("boxScaleSlider")->GetValue(), 0.015f);

  // The box size from its slider: the area of the width as given, the width snapped.
  Send(right, "boxScale", {}, 0.02f);
  EXPECT_EQ(right.Text("boxScaleValue"), "6.55 \xCE\xBCm2");
  EXPECT_FLOAT_EQ(right.logic->GetBoxWidth(), 0.015625f);

  // The thresholds from the right panel: its texts and histogram now, the
  // left panel at its next frame, once.
  caster.SetRefreshFlags({0, 0});
  Send(right, "ray_distance_thresholds", {}, 0.2f, 0.6f);
  EXPECT_EQ(caster.GetThresholds(), glm::vec2(0.2f, 0.6f));
  EXPECT_EQ(caster.GetRefreshFlags(), (std::array<uint8_t, 2>{0, 1}));
  EXPECT_EQ(right.Text("ThicknessText"), "Thickness: 25.60 \xCE\xBCm");
  right.menu->Update(0.016f);
  left.menu->Update(0.016f);
  EXPECT_EQ(left.Find<DoubleSlider>("RayThresholdsSlider")->GetLowValue(), 0.2f);
  EXPECT_EQ(left.Find<DoubleSlider>("RayThresholdsSlider")->GetHighValue(), 0.6f);
  EXPECT_EQ(left.Text("ThicknessText"), "Thickness: 25.60 \xCE\xBCm");
  EXPECT_EQ(caster.GetRefreshFlags(), (std::array<uint8_t, 2>{0, 0}));
  left.Find<DoubleSlider>("RayThresholdsSlider")->SetLowValue(0.0f);
  left.menu->Update(0.016f);
  EXPECT_EQ(left.Find<DoubleSlider>("RayThresholdsSlider")->GetLowValue(), 0.0f) << "refreshed once";
  // From the left panel the right one is marked.
  Send(left, "show_rays", {}, 0.0f, 0.0f, 0);
  EXPECT_FALSE(caster.GetShowRays());
  EXPECT_EQ(caster.GetRefreshFlags(), (std::array<uint8_t, 2>{1, 0}));
  right.menu->Update(0.016f);
  EXPECT_FALSE(right.Find<CheckBox>("show_ray_checkbox")->IsChecked());
  Send(right, "skip_preview", {}, 0.0f, 0.0f, 0);
  EXPECT_FALSE(caster.GetSkipPreview());

  // Cast on launch: set and saved; every frame's update shows the setting.
  Send(right, "cast_ray_on_launching", {}, 0.0f, 0.0f, 1);
  EXPECT_TRUE(ConfigManager::GetVariable<bool>("rayCastOnLaunch"));
  ConfigManager::SetVariable("rayCastOnLaunch", false);
  right.Find<CheckBox>("auto_ray_cast_checkbox")->SetChecked(true);
  right.menu->Update(0.016f);
  EXPECT_FALSE(right.Find<CheckBox>("auto_ray_cast_checkbox")->IsChecked());

  // Delete and export.
  Measure(caster);
  Send(right, "ray_distance_thresholds", {}, 0.2f, 0.6f);
  EXPECT_EQ(right.Find<Histogram>("IntensityVsDisHistogram")->GetValues(), caster.GetHistogram());
  caster.SaveSite();
  caster.ReportSite(caster.GetTransform());
  ASSERT_EQ(caster.GetSavedSites().size(), 1u);
  Send(right, "export");
  EXPECT_TRUE(caster.IsExporting());
  caster.Update(0.016f);
  EXPECT_TRUE(fs::exists(caster.GetLastCsvPath())) << caster.GetLastCsvPath();
  Send(right, "deleteSavedSites");
  EXPECT_TRUE(caster.GetSavedSites().empty());
  EXPECT_TRUE(caster.GetReportLabels().empty());
}

// Without a unit the texts say "units"; without a project the project
// actions do nothing.
TEST_F(RayCasterTool, PanelWithoutUnitOrProject) {
  LoadPanels();
  Send(right, "ray_distance_thresholds", {}, 0.2f, 0.6f);
  Send(right, "boxScale", {}, 0.05f);
  EXPECT_EQ(right.Text("ThicknessText"), "");
  EXPECT_FLOAT_EQ(right.logic->GetBoxWidth(), 0.015f);
  right.menu->Update(0.016f);

  VoxelProject* project = Open(MakeSlab(""));
  project->GetRayCaster()->SetTransform(glm::scale(glm::mat4(1.0f), glm::vec3(1.0f, 2.0f, 3.0f)));
  Send(right, "ray_distance_thresholds", {}, 0.0f, 1.0f);
  EXPECT_EQ(right.Text("ThicknessText"), "Thickness: 4.00 units");
  EXPECT_EQ(right.Text("VolumeText"), "Volume: 48.00 cubic units");
  Send(right, "boxScale", {}, 0.015625f);
  EXPECT_EQ(right.Text("boxScaleValue"), "4.00 units2");
}

// Lock and map modes that are not decimal integers, or a lock mode outside
// 0-3, change nothing and are logged; a layout lacking a widget leaves that
// control inert and the others working.
TEST_F(RayCasterTool, MalformedModesAndMissingWidgets) {
  VoxelProject* project = Open(MakeSlab());
  RayCaster& caster = *project->GetRayCaster();
  LoadPanels();
  Send(right, "select_ray_lock_mode", "2");
  EXPECT_EQ(right.logic->GetLockMode(), 2);
  for (const char* bad : {"", "x", "1.5", " 1", "1 ", "0x1", "4", "-1", "99999999999"}) {
    vxtest::LogCapture log;
    Send(right, "select_ray_lock_mode", bad);
    EXPECT_EQ(right.logic->GetLockMode(), 2) << '"' << bad << '"';
    EXPECT_EQ(log.Count("W: "), 1) << '"' << bad << '"' << log.Text();
  }
  right.logic->SetLockMode(7);
  EXPECT_EQ(right.logic->GetLockMode(), 2);
  // The radio button shows the mode.
  right.panel.reset(right.menu->LoadMenu());
  EXPECT_EQ(right.Find<RadioButton>("ray_lock_radio_button")->GetSelected(), 2);

  caster.SetRefreshFlags({0, 0});
  for (const char* bad : {"", "map", "2.0"}) {
    vxtest::LogCapture log;
    Send(right, "select_ray_map_mode", bad);
    EXPECT_EQ(caster.GetRefreshFlags(), (std::array<uint8_t, 2>{0, 0})) << '"' << bad << '"';
    EXPECT_EQ(log.Count("W: "), 1) << '"' << bad << '"' << log.Text();
  }
  Send(right, "select_ray_map_mode", "1");
  EXPECT_EQ(caster.GetRefreshFlags(), (std::array<uint8_t, 2>{0, 1}));

  // Widgets taken out of the layout: their controls do nothing, the rest work.
  for (const char* name : {"ThicknessText", "IntensityVsDisHistogram", "RayThresholdsSlider", "ray_lock_radio_button",
                           "boxScaleValue", "auto_ray_cast_checkbox", "show_ray_checkbox"}) {
    delete right.panel->RemoveChildByName(name);
  }
  caster.SetRefreshFlags({1, 1});
  caster.SetTransform(glm::scale(glm::mat4(1.0f), glm::vec3(1.0f, 2.0f, 3.0f)));
  Send(right, "ray_distance_thresholds", {}, 0.1f, 0.9f);
  Send(right, "boxScale", {}, 0.03f);
  right.menu->Update(0.016f);
  EXPECT_EQ(caster.GetThresholds(), glm::vec2(0.1f, 0.9f));
  EXPECT_EQ(right.Text("VolumeText"), "Volume: 38.40 cubic \xCE\xBCm");
  EXPECT_FLOAT_EQ(right.logic->GetBoxWidth(), 0.03125f);
}

// The ray colour map is chosen on the panel: both hands' radio buttons show
// the ray caster's mode; a click on an item sets the mode, and the other
// hand's panel follows at its next frame.
TEST_F(RayCasterTool, TheMapModeIsChosenOnThePanel) {
  VoxelProject* project = Open(MakeSlab());
  RayCaster& caster = *project->GetRayCaster();
  caster.SetMapMode(3);
  LoadPanels();
  for (Hand* hand : {&right, &left}) {
    const auto* radio = hand->Find<RadioButton>("ray_map_mode_radio_button");
    ASSERT_NE(radio, nullptr);
    EXPECT_EQ(radio->GetCount(), 4);
    EXPECT_EQ(radio->GetSelected(), 3);
  }

  // The pointer moves onto the right panel's second item and clicks.
  QX::EventManager& events = *core->GetEventManager();
  right.panel->Update(GUIScreenInfo::ForPixels(600, 900, glm::ivec2(72)), 0.0f, true);
  right.panel->RegisterInput(&events, PanelMask(right));
  const CheckBox* item = right.Find<RadioButton>("ray_map_mode_radio_button")->GetItemCheckBox(1);
  ASSERT_NE(item, nullptr);
  caster.SetRefreshFlags({0, 0});
  QX::GUIPointerMoveEvent move;
  move.x = item->GetCentre().x;
  move.y = item->GetCentre().y;
  events.SendEvent(move, PanelMask(right));
  for (const bool pressed : {true, false}) {
    QX::GUIPointerButtonEvent button;
    button.pressed = pressed;
    events.SendEvent(button, PanelMask(right));
  }
  right.panel->UnregisterInput();
  EXPECT_EQ(caster.GetMapMode(), 1);
  EXPECT_EQ(right.Find<RadioButton>("ray_map_mode_radio_button")->GetSelected(), 1);
  EXPECT_EQ(caster.GetRefreshFlags(), (std::array<uint8_t, 2>{0, 1}));
  left.menu->Update(0.016f);
  EXPECT_EQ(left.Find<RadioButton>("ray_map_mode_radio_button")->GetSelected(), 1);

  // A mode no item stands for leaves the buttons as they were.
  Send(left, "select_ray_map_mode", "7");
  EXPECT_EQ(caster.GetMapMode(), 7);
  right.menu->Update(0.016f);
  EXPECT_EQ(right.Find<RadioButton>("ray_map_mode_radio_button")->GetSelected(), 1);
}

// End to end: the box placed by the controller over the slab (rows 24-39 of
// 64), the trigger released, the rays cast through the drawn blocks: the site
// saved at once has the slab's thickness, 16 rows less a quarter voxel of
// sampling at its faces.
TEST_F(RayCasterTool, CastOnTheSlabMeasuresItsThickness) {
  VoxelProject* project = Open(MakeSlab());
  RayCaster& caster = *project->GetRayCaster();
  OctreeDriver& octree = *project->GetOctree();
  const ITransformation& t = *project->GetTransformation();
  // Coronal: the box reaches down the volume's y from the controller; its
  // half-width 19 voxels and depth 38 (from the controller to -z), reach 64.
  right.logic->SetLockMode(RayCasterToolLogic::Coronal);
  right.logic->SetBoxSize(glm::vec3(0.3f, 0.5f, 0.3f));
  const glm::vec3 top = t.LocalToWorld(glm::vec3(0.0f, 32.25f, 19.0f));
  right.controller->SetPose(top, glm::mat4(1.0f));
  right.logic->Update(0.016f);
  const glm::mat4 box = right.logic->GetBoxTransform();
  const glm::vec3 low(box * glm::vec4(-1, -1, -1, 1)), high(box * glm::vec4(1, 1, 1, 1));
  EXPECT_NEAR(low.y, -31.75f, 1e-3f);
  EXPECT_NEAR(high.y, 32.25f, 1e-3f);
  EXPECT_NEAR(low.z, -19.0f, 1e-3f);
  EXPECT_NEAR(high.x, 19.0f, 1e-3f);

  ASSERT_TRUE(right.logic->OnRelease(right.controller, nullptr, kTrigger));
  ASSERT_TRUE(octree.GetGetIntenVsDis());
  const std::shared_ptr<QX::VR> vr = core->GetVRSelector()->GetVR();
  ASSERT_TRUE(vr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (octree.GetGetIntenVsDis() && std::chrono::steady_clock::now() < deadline) {
    octree.Update();
    octree.Draw(int(vr->GetEyeDepthTexture(0)), vr->IsMultisampled(), core->GetCamera());
  }
  target.Bind();
  ASSERT_FALSE(octree.GetGetIntenVsDis()) << "no rays within a minute";
  ASSERT_TRUE(caster.HasResults());
  caster.Update(0.016f);  // measured and, with skip-preview, saved at once
  ASSERT_EQ(caster.GetSavedSites().size(), 1u);
  const RayCaster::SavedSite& site = caster.GetSavedSites().begin()->second;
  EXPECT_EQ(site.box, box);
  std::vector<float> thickness;
  for (const glm::vec3& s : caster.GetSites())
    if (s.z > 0.0f) thickness.push_back(s.y);
  ASSERT_GT(thickness.size(), caster.GetSites().size() / 2);
  std::nth_element(thickness.begin(), thickness.begin() + long(thickness.size() / 2), thickness.end());
  EXPECT_NEAR(thickness[thickness.size() / 2], 15.75f, 1e-3f);
  EXPECT_GT(site.thickness, 12.0f);
  EXPECT_LE(site.thickness, 15.75f + 1e-3f);
}

}  // namespace
