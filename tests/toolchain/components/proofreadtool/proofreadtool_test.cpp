// The proofread tool on a converted project with a small branched trace,
// driven by a scripted controller: the highlight of a node awaiting its
// check, trigger clicks marking nodes (the proofreading file read by
// Python's json), the teleport after an end node and after a short touchpad
// press, a long trigger hold, and undoing visits by holding the touchpad.
#include "toolchain/components/proofreadtool/proofreadtoollogic.h"
#include "toolchain/components/proofreadtool/proofreadtoolscene.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <pugixml.hpp>

#include "foundation/swcmanager/swcmanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/jsontext.h"
#include "support/python.h"
#include "support/scriptedcontroller.h"
#include "support/volumetool.h"
#include "toolchain/components/swctool/swcmanageraccess.h"
#include "toolchain/defaulttooldevices.h"
#include "toolchain/tool.h"

namespace {

constexpr int kTrigger = QX::VR::IController::Trigger;
constexpr int kTouchpad = QX::VR::IController::Touchpad;
constexpr int kPressed = QX::VR::IController::kTouched | QX::VR::IController::kPressed;
constexpr float kProjectScale = 0.05f;
constexpr float kNodeRadius = 0.3f;

// A root 0, the branch node 1 and the end nodes 2 and 3 beside it.
const glm::vec3 kAt[4] = {{2.0f, 5.0f, 5.0f}, {5.0f, 5.0f, 5.0f}, {8.0f, 5.0f, 5.0f}, {5.0f, 8.0f, 5.0f}};

class ProofreadTool : public vxtest::VolumeToolTest {
 protected:
  void SetUp() override {
    VolumeToolTest::SetUp();
    if (IsSkipped()) return;
    controller = std::make_shared<vxtest::ScriptedController>("right", 1, true);
    tool = std::make_unique<Tool>(m_core.get(), "ProofreadTool");
    tool->SetIsRight(true);
    tool->SetController(controller);
    tool->AddComponent<DefaultToolDevices>()->SetControllers({}, nullptr, controller);
    scene = tool->AddComponent<ProofreadToolScene>();
    scene->Initialise(pugi::xml_node());
    logic = tool->AddComponent<ProofreadToolLogic>();
    logic->Initialise(pugi::xml_node());

    project = OpenVolume("Proof", "um");
    ITransformation& placement = *project->GetTransformation();
    placement.SetPosition(kStart);
    placement.SetRotation(glm::mat4(1.0f));
    placement.SetScale(kProjectScale);
    placement.SetAxisCorrection(glm::vec3(1.0f));
    SWCManager& trace = Trace();
    trace.SetTransform(glm::mat4(1.0f));
    for (const glm::vec3& p : kAt) ids.push_back(trace.InsertPoint(p, kNodeRadius, 0));
    trace.InsertEdge(ids[1], ids[0]);
    trace.InsertEdge(ids[2], ids[1]);
    trace.InsertEdge(ids[3], ids[1]);
    // Not yet walked; the branch node awaits its check, the end nodes follow it.
    SWCManagerTracingTestAccess access(trace);
    for (SWCP::Vertex& v : access.Vertices()) v.visited = false;
    access.Contracted()[ids[1]] = {ids[0], -1, false, true};
    access.Contracted()[ids[2]] = {ids[1], ids[1], false, false};
    access.Contracted()[ids[3]] = {ids[1], ids[1], false, false};
  }
  void TearDown() override {
    tool.reset();
    VolumeToolTest::TearDown();
  }

  SWCManager& Trace() { return *project->GetSWCManager(); }
  GeometryRenderer& Geometry() { return *m_core->GetGeometryRenderer(); }
  glm::vec3 Placed() { return project->GetTransformation()->GetPosition(); }
  void ResetPlacement() {
    project->GetTransformation()->SetPosition(kStart);
    project->GetTransformation()->SetRotation(glm::mat4(1.0f));
  }

  void TipAt(const glm::vec3& local) {
    const glm::vec3 world = project->GetTransformation()->LocalToWorld(local);
    controller->SetOrientation(glm::mat4(1.0f));
    controller->SetPosition(m_core->GetVRWorldTransform()->ToLocal(world) + glm::vec3(0.0f, 0.0f, 0.07f));
  }
  void Frame(float dt = 0.05f) {
    Geometry().Clear(false);
    logic->Update(dt);
    scene->Update(dt);
  }
  // A press held for that long (in frames of 0.05 s), then released.
  bool Hold(int button, float seconds) {
    controller->SetButton(button, kPressed);
    EXPECT_TRUE(logic->OnPress(controller, nullptr, button));
    for (float t = 0.0f; t < seconds - 1e-4f; t += 0.05f) Frame();
    controller->SetButton(button, 0);
    return logic->OnRelease(controller, nullptr, button);
  }
  // The visited ids of the proofreading file, as Python's json reads them.
  std::vector<int64_t> FileIds() {
    const std::string path =
        QX::FileSystem::GetAbsolutePath(SWCManager::ProofreadFileName("Proof"), QX::Location::LocalAppData).string();
    const vxtest::ProcessResult read = vxtest::RunPython(
        "import sys, json\n"
        "nodes = json.load(open(sys.argv[1]))['visitedNodes'] or []\n"
        "print(json.dumps([n['id'] for n in nodes]))\n",
        {path});
    EXPECT_ORACLE_OK(read);
    std::vector<int64_t> out;
    for (const Json::Value& id : vxtest::ParseJson(read.output)) out.push_back(id.asInt64());
    return out;
  }
  // The highlight spheres of the last frame.
  size_t Spheres() { return Geometry().GetSWCSpheres().size(); }

  const glm::vec3 kStart{0.2f, 1.0f, -0.4f};
  std::shared_ptr<vxtest::ScriptedController> controller;
  std::unique_ptr<Tool> tool;
  ProofreadToolScene* scene = nullptr;
  ProofreadToolLogic* logic = nullptr;
  VoxelProject* project = nullptr;
  std::vector<int64_t> ids;
};

// Only a node awaiting its check is highlighted; a click on the inner node
// marks it and writes the file without teleporting; a click on an end node
// marks it, writes the file and teleports; checked nodes are no longer
// highlighted; a trigger hold of 1 s marks nothing.
TEST_F(ProofreadTool, ClicksMarkNodesAndAnEndNodeTeleports) {
  TipAt(kAt[2]);
  Frame();
  EXPECT_EQ(logic->GetHoveredNode(), -1) << "not ready yet";
  EXPECT_EQ(Spheres(), 0u);

  TipAt(kAt[1] + glm::vec3(kNodeRadius + 0.009f / kProjectScale, 0.0f, 0.0f));
  Frame();
  ASSERT_EQ(logic->GetHoveredNode(), ids[1]);
  ASSERT_EQ(Spheres(), 1u);
  const GeometryRenderer::Vertex& sphere = Geometry().GetVertices()[Geometry().GetSWCSpheres()[0]];
  const glm::vec3 expected(project->GetTransformation()->GetCorrectedTransform() * glm::vec4(kAt[1], 1.0f));
  EXPECT_LT(glm::distance(sphere.position, expected), 1e-4f);
  EXPECT_NEAR(sphere.size, kProjectScale * kNodeRadius * 2.5f, 1e-6f);
  EXPECT_EQ(std::vector<int>(sphere.color, sphere.color + 4), (std::vector<int>{90, 20, 255, 255}));

  EXPECT_TRUE(Hold(kTrigger, 0.1f));
  EXPECT_EQ(logic->GetSelectedNode(), ids[1]);
  EXPECT_EQ(FileIds(), (std::vector<int64_t>{ids[1]}));
  EXPECT_EQ(Placed(), kStart) << "an inner node does not teleport";
  Frame();
  EXPECT_EQ(logic->GetHoveredNode(), -1) << "checked";
  EXPECT_EQ(Spheres(), 0u);

  TipAt(kAt[3]);
  Frame();
  ASSERT_EQ(logic->GetHoveredNode(), ids[3]);
  EXPECT_TRUE(Hold(kTrigger, 1.0f));
  EXPECT_TRUE(Trace().IsReady(ids[3])) << "a long hold marks nothing";
  EXPECT_EQ(Trace().GetVisitedCount(), 1);

  TipAt(kAt[2]);
  Frame();
  ASSERT_EQ(logic->GetHoveredNode(), ids[2]);
  EXPECT_TRUE(Hold(kTrigger, 0.1f));
  EXPECT_EQ(FileIds(), (std::vector<int64_t>{ids[1], ids[2]}));
  EXPECT_NE(Placed(), kStart) << "an end node teleports";
}

// A short touchpad press teleports. Holding it 1.5 s undoes two visits with
// a 2.0 pulse each, and that release does not teleport; the node is
// highlighted again. Without a project the releases are not handled.
TEST_F(ProofreadTool, TheTouchpadTeleportsOrUndoesVisits) {
  for (const int64_t id : {ids[1], ids[2]}) {
    TipAt(kAt[size_t(id - ids[0])]);
    Frame();
    ASSERT_EQ(logic->GetHoveredNode(), id);
    ASSERT_TRUE(Hold(kTrigger, 0.1f));
  }
  ASSERT_EQ(Trace().GetVisitedCount(), 2);

  ResetPlacement();
  controller->ClearHaptics();
  EXPECT_TRUE(Hold(kTouchpad, 0.2f));
  EXPECT_NE(Placed(), kStart) << "a short press teleports";
  EXPECT_TRUE(controller->GetHaptics().empty());

  ResetPlacement();
  EXPECT_TRUE(Hold(kTouchpad, 1.5f));
  EXPECT_EQ(Placed(), kStart) << "the release after an undo does not teleport";
  std::vector<float> pulses;
  for (const vxtest::ScriptedController::Haptic& h : controller->GetHaptics()) pulses.push_back(h.value);
  EXPECT_EQ(pulses, (std::vector<float>{2.0f, 2.0f}));
  EXPECT_EQ(Trace().GetVisitedCount(), 0);
  EXPECT_EQ(FileIds(), std::vector<int64_t>{});
  TipAt(kAt[1]);
  Frame();
  EXPECT_EQ(logic->GetHoveredNode(), ids[1]) << "highlighted again";
  EXPECT_EQ(Spheres(), 1u);

  // Nothing left to undo: no pulse.
  controller->ClearHaptics();
  EXPECT_TRUE(Hold(kTouchpad, 0.8f));
  EXPECT_TRUE(controller->GetHaptics().empty());

  CloseProject();
  controller->SetButton(kTrigger, kPressed);
  EXPECT_TRUE(logic->OnPress(controller, nullptr, kTrigger));
  Frame();
  EXPECT_FALSE(logic->OnRelease(controller, nullptr, kTrigger));
  EXPECT_FALSE(logic->OnRelease(controller, nullptr, kTouchpad));
  EXPECT_FALSE(logic->OnPress(controller, nullptr, QX::VR::IController::Grip));
}

// The scene's dial starts on channel 0 and flips to channel 1 at detent 6
// (pi / 4), where it stays: this scene records no touching controller.
TEST_F(ProofreadTool, TheDialFlipsToItsRadiusChannelAndStays) {
  const DualTouchpadDial& dial = scene->GetDial();
  EXPECT_EQ(dial.m_detentCount[0], 4);
  EXPECT_EQ(dial.m_detentCount[1], 50);
  EXPECT_FALSE(dial.m_wrap);
  controller->SetButton(kTouchpad, QX::VR::IController::kTouched);
  scene->OnTouch(controller, nullptr, kTouchpad);
  controller->SetAxis(0, {0.0f, 0.9f});
  for (int i = 0; i < 30; ++i) {
    controller->SetAxis(0, 0.9f * glm::vec2(std::cos(0.2f * float(i)), std::sin(0.2f * float(i))));
    Frame(0.02f);
  }
  EXPECT_EQ(dial.m_activeChannel, 1);
  EXPECT_EQ(dial.m_detent[1], 6);
  EXPECT_FALSE(dial.m_touched);
}

}  // namespace
