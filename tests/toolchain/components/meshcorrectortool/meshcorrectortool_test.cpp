// The mesh corrector on an opened project with stored meshes, driven by a
// scripted controller through its tool's dispatch: splitting, merging,
// deleting and brushing with accept and discard (records read back with
// plyvel), the mode entries of the radial buttons, the refusals while work
// is pending, the brush dial and the panel's actions.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pugixml.hpp>

#include <glm/gtc/constants.hpp>
#include <glm/matrix.hpp>

#include "foundation/meshset/meshprojectfixture.h"
#include "foundation/voxels/raster.h"
#include "interactiveobject/interactiveobject.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/scriptedcontroller.h"
#include "toolchain/components/meshcorrectortool/meshcorrectortoollogic.h"
#include "toolchain/components/meshcorrectortool/meshcorrectortoolmenuhandler.h"
#include "toolchain/components/meshcorrectortool/meshcorrectortoolscene.h"
#include "toolchain/linepointercomponent.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"
#include "vrscene/confirmationprompt.h"

namespace {

using Button = QX::VR::IController::Button;
using Logic = MeshCorrectorToolLogic;
constexpr int kPressed = QX::VR::IController::kTouched | QX::VR::IController::kPressed;
constexpr float kTip = 0.07f;  // the tip lies this far along -z of an unturned controller

// A cube of 6 words per vertex (texture coordinates from x and y).
std::shared_ptr<SurfaceMesh> TexturedCube(const std::string& name, const glm::vec3& centre, float half) {
  // Starts from the fixture's cube, whose vertices take 4 words, copies those words and appends
  // two. With the centre at x = 4 and a half size of 1, a vertex at x = 5 gets 1 as its first
  // coordinate and one at x = 3 gets 0.
  const std::shared_ptr<SurfaceMesh> plain = vxtest::Cube(name, centre, half);
  std::vector<float> vertices;
  const std::vector<float>& source = plain->GetVertices();
  for (size_t v = 0; v < source.size() / 4; ++v) {
    vertices.insert(vertices.end(), source.begin() + 4 * v, source.begin() + 4 * v + 4);
    vertices.push_back(source[4 * v] > centre.x ? 1.0f : 0.0f);
    vertices.push_back(source[4 * v + 1] > centre.y ? 1.0f : 0.0f);
  }
  auto mesh = std::make_shared<SurfaceMesh>(name);
  mesh->SetVertices(vertices, 6);
  mesh->SetIndices16(plain->GetIndices16());
  // The new mesh is filled from raw arrays, so its bounds and its texture flag are set by hand to
  // match them.
  mesh->SetBounds(centre - glm::vec3(half), centre + glm::vec3(half));
  mesh->SetHasTexCoords(true);
  return mesh;
}

// A 2 x 2 x 1 image of three 16-bit channels takes 2 * 2 * 1 * 6 = 24 bytes, which is the length
// given in the second header word and the size of the body behind the 8 header bytes.
MeshMaterialRecord SmallMaterial() {
  MeshMaterialRecord record;
  record.m_rasterType = Raster::RGB16;
  record.m_imageSize[0] = record.m_imageSize[1] = 2;
  record.m_imageSize[2] = 1;
  const int32_t header[2] = {-1, 24};
  // The fill covers all 32 bytes; the copy below then overwrites the first 8 with the header, so
  // it has to come second.
  record.m_payload.resize(8 + 24, 0x40);
  std::memcpy(record.m_payload.data(), header, 8);
  return record;
}

// Fixture for the whole cycle: Store writes into the closed project, OpenWithTool opens it and
// builds the tool, the input helpers drive the tool, and after Close the script helpers read the
// archive. Calls must keep that order, as Store and the script both work on a project that is not
// open. A test may go round the cycle again; OpenWithTool then replaces the pointers of the round
// before.
class MeshCorrector : public vxtest::MeshProjectTest {
 protected:
  // The tool was built on m_core, so it and the panel go before the base class takes its own state
  // down.
  void TearDown() override {
    tool.reset();
    panel.reset();
    MeshProjectTest::TearDown();
  }

  // Stores meshes into the closed project.
  void Store(const std::vector<std::shared_ptr<SurfaceMesh>>& meshes) {
    WithClosedDB([&](ProjectIO::DBAccessor& db) {
      // A failed ASSERT leaves only this lambda: the remaining meshes are skipped, but the calling
      // test runs on.
      for (const auto& mesh : meshes) ASSERT_TRUE(mesh->SaveToProject(db, glm::vec3(100.0f), glm::mat4(1.0f)));
    });
  }

  // Opens the project, loads its meshes and builds the right hand's tool.
  void OpenWithTool() {
    project = Open();
    ASSERT_TRUE(LoadAll(project));
    set = project->GetMeshSetPtr();
    manager = project->GetMeshManager();
    // With the world neither moved nor turned, the axes of an unturned controller can be compared
    // with those of the mesh set. The split test counts on this when it takes the controller's +y
    // as up in the mesh.
    m_core->GetVRWorldTransform()->SetPosition(glm::vec3(0.0f));
    m_core->GetVRWorldTransform()->SetRotation(0.0f);
    tool = std::make_unique<Tool>(m_core.get(), "MeshCorrectorTool");
    tool->SetIsRight(true);
    controller = std::make_shared<vxtest::ScriptedController>();
    controller->m_isRight = true;
    controller->SetAxis(0, glm::vec2(0.0f));
    tool->SetController(controller);
    radial = tool->AddComponent<RadialMenuComponent>();
    radial->SetInputMode(ToolComponent::Queue);
    radial->SetPriority(10);
    tool->AddComponent<LinePointerComponent>()->SetInputMode(ToolComponent::Always);
    scene = tool->AddComponent<MeshCorrectorToolScene>();
    scene->SetInputMode(ToolComponent::Always);
    // The empty node carries no settings, so the scene and the logic run on their defaults.
    scene->Initialise(pugi::xml_node());
    logic = tool->AddComponent<Logic>();
    logic->SetPriority(5);
    // This call also writes the first set of radial button labels, so the radial menu has to be in
    // the tool by now.
    logic->Initialise(pugi::xml_node());
    menu = tool->AddComponent<MeshCorrectorToolMenuHandler>();
    menu->SetInputMode(ToolComponent::Always);
    // Sorted after the last component and priority are in place, so that the order covers all of
    // them before the first event is dispatched.
    tool->SortComponents();
    // The first update with a project moves the brush dial from detent 0 to detent 25, so tests
    // start with a brush radius of 0.0208.
    Frame();
  }

  // Stands in for the application's loop: finished mesh work is taken up on this thread, so a mode
  // waiting for a task does not move on unless frames run. The logic goes last and sees the scene
  // as updated in the same frame.
  void Frame(float dt = 1.0f / 60.0f) {
    project->Update(dt);
    scene->Update(dt);
    logic->Update(dt);
  }
  // Frames until the mode is reached with no mesh work pending; false after 20 s.
  bool Settle(int32_t mode) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Both conditions are needed. After a reset during a cut the mode is already SplitPick while
    // the task still runs, and there only the pending count keeps the loop going.
    while (logic->GetMode() != mode || manager->HasPendingTasks()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The scene updates before the logic, so one more frame lets it see a mode that was reached
    // late in the last one.
    Frame();
    return true;
  }

  // The button state is cleared before the event goes out, so a component that reads the
  // controller while handling it finds the button up. The result is that of the dispatch, which
  // tests read as whether a component took the event.
  bool Release(int button) {
    controller->SetButton(button, 0);
    return tool->Dispatch([&](const std::shared_ptr<ToolComponent>& c) { return c->OnRelease(controller, nullptr, button); });
  }
  bool Press(int button) {
    controller->SetButton(button, kPressed);
    return tool->Dispatch([&](const std::shared_ptr<ToolComponent>& c) { return c->OnPress(controller, nullptr, button); });
  }
  glm::vec3 World(const glm::vec3& meshPoint) const {
    return glm::vec3(set->GetWorldTransform() * glm::vec4(meshPoint, 1.0f));
  }
  // Points the ray at a point of the mesh set from 5 units in front of it
  // (outside the volume), and lets the tool see the hovered mesh.
  void PointAt(const glm::vec3& meshPoint) {
    // Both ends go through the set's transform, so the ray runs along the mesh's -z whatever the
    // placement. For the centre at z = 4 the tip sits at z = 9, in front of a cube whose near face
    // is at z = 5.
    const glm::vec3 target = World(meshPoint);
    const glm::vec3 tip = World(meshPoint + glm::vec3(0.0f, 0.0f, 5.0f));
    controller->SetTip(tip);
    controller->PointAlong(glm::normalize(target - tip));
    Frame();
  }
  void Pick(const glm::vec3& meshPoint) {
    // The frame inside PointAt must come before the release, because the release acts on the mesh
    // hovered at that time.
    PointAt(meshPoint);
    Release(Button::Trigger);
  }
  // The disc: the controller held unturned at a point of the mesh set.
  void HoldDiscAt(const glm::vec3& meshPoint) { controller->SetPose(World(meshPoint), glm::mat4(1.0f)); }
  // No frame runs between pose and release: the cut takes the pose as it is at the release, and
  // tests can check the new mode straight after this call.
  void Cut(const glm::vec3& meshPoint) {
    HoldDiscAt(meshPoint);
    Release(Button::Trigger);
  }
  ConfirmationPrompt& Prompt() { return *m_core->GetConfirmationPrompt(); }
  // Releases the prompt's accept or reject button as the tool chain does.
  void AnswerPrompt(bool accept) {
    ASSERT_TRUE(Prompt().IsActive());
    Prompt().Update(0.016f);
    FixedInteractivePoint& button = accept ? *Prompt().GetAcceptButton() : *Prompt().GetRejectButton();
    ASSERT_TRUE(button.enabled && button.onRelease);
    // The handler runs within this call. A rejected split is therefore back in SplitPick on
    // return, while an accepted one still has to store its meshes and needs Settle.
    button.onRelease();
  }
  // Reaches a mode with "cube.obj" at the centre and "other.obj" above it.
  void Reach(int32_t mode);

  std::map<std::string, std::string> Summary() {
    const vxtest::ProcessResult result = vxtest::RunOracle("meshrecord.py", {"summary", m_archive});
    EXPECT_ORACLE_OK(result);
    return vxtest::KeyValueLines(result.output);
  }
  // Gives the kinds of record stored under a mesh name, joined by commas. A name without records
  // gives an empty string, which is how tests prove that a mesh was removed completely.
  std::string Kinds(const std::string& name) {
    const vxtest::ProcessResult result = vxtest::RunOracle("meshrecord.py", {"keys", m_archive, name});
    EXPECT_ORACLE_OK(result);
    return vxtest::KeyValueLines(result.output)["present"];
  }
  // Keeps the order of the set, so comparisons with this list check the order of the meshes as
  // well as their names.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& mesh : set->GetMeshes()) names.push_back(mesh->GetName());
    return names;
  }

  VoxelProject* project = nullptr;
  std::shared_ptr<MeshSet> set;
  MeshManager* manager = nullptr;
  std::unique_ptr<Tool> tool;
  std::shared_ptr<vxtest::ScriptedController> controller;
  // This pointer and the three below it point at components owned by the tool; they end with
  // tool.reset() and are valid again after the next OpenWithTool.
  RadialMenuComponent* radial = nullptr;
  MeshCorrectorToolScene* scene = nullptr;
  Logic* logic = nullptr;
  MeshCorrectorToolMenuHandler* menu = nullptr;
  std::unique_ptr<Widget> panel;
};

const glm::vec3 kCentre(4.0f);  // the volume's centre in mesh-set coordinates
// A mesh of half size 0.5 here spans y = 6 to 7, clear of the unit cube at the centre with y = 3
// to 5, so a ray at one does not touch the other.
const glm::vec3 kAbove = kCentre + glm::vec3(0.0f, 2.5f, 0.0f);

TEST_F(MeshCorrector, AcceptedSplitStoresBothPiecesWithTheMaterialAndDropsTheCube) {
  Store({TexturedCube("cube.obj", kCentre, 1.0f)});
  WithClosedDB([](ProjectIO::DBAccessor& db) {
    // SaveToProject does not write these three kinds, so they are added by hand; the split has to
    // deal with them too.
    db.PutMeshMaterialRecord(db.ExperimentKey("meshMaterials::cube.obj"), SmallMaterial());
    db.PutStringList(db.ExperimentKey("meshSpecificTags::cube.obj"), {"soma"});
    db.PutMat4(db.ExperimentKey("meshTransform::cube.obj"), glm::mat4(1.0f));
  });
  // Shows that all seven kinds exist beforehand; without this the empty result after the split
  // would prove nothing.
  ASSERT_EQ(Kinds("cube.obj"), "meshes,meshBoundingBoxes,meshMeta,meshColors,meshSpecificTags,meshMaterials,meshTransform");
  OpenWithTool();
  ASSERT_EQ(Names(), std::vector<std::string>{"cube.obj"});

  Pick(kCentre);
  ASSERT_EQ(logic->GetMode(), SplitCut);
  controller->ClearHaptics();
  // The cut lies at y = 4.25, while the cube's own vertices are at y = 3 and y = 5. A vertex found
  // at 4.25 must therefore have been made by the cut.
  Cut(kCentre + glm::vec3(0.0f, 0.25f, 0.0f));
  EXPECT_EQ(controller->GetHaptics().size(), 1u);
  ASSERT_TRUE(Settle(SplitReview));
  EXPECT_EQ(Names(), (std::vector<std::string>{"cube.obj", "cube_p.obj", "cube_n.obj"}));
  // During the review the source is only hidden and the two pieces count as temporary, so a
  // rejection can still bring the cube back.
  EXPECT_FALSE(set->GetMesh("cube.obj")->IsVisible());
  EXPECT_EQ(set->GetTemporaryCount(), 2);
  // The positive side is above the disc (+y of an unturned controller).
  for (const auto& [name, sign] : {std::pair{"cube_p.obj", 1.0f}, std::pair{"cube_n.obj", -1.0f}}) {
    const std::shared_ptr<SurfaceMesh> piece = set->GetMesh(name);
    const std::vector<float>& v = piece->GetVertices();
    const int words = piece->GetCpuFloatsPerVertex();
    ASSERT_GT(words, 0);
    float nearest = 10.0f;
    // Starting at word 1 and stepping by the vertex size visits the y values. The sign folds both
    // sides into one test: for cube_n a vertex at y = 3 gives -1 * (3 - 4.25) = 1.25, which
    // passes.
    for (size_t i = 1; i < v.size(); i += words) {
      EXPECT_GE(sign * (v[i] - 4.25f), -1e-5f) << name;
      nearest = std::min(nearest, std::abs(v[i] - 4.25f));
    }
    EXPECT_LT(nearest, 1e-5f) << name << " has no vertex on the cut";
  }

  AnswerPrompt(true);
  ASSERT_TRUE(Settle(SplitPick));
  EXPECT_EQ(Names(), (std::vector<std::string>{"cube_p.obj", "cube_n.obj"}));
  EXPECT_EQ(set->GetTemporaryCount(), 0);
  // The script reads the archive itself, so the project is closed first.
  Close();

  const std::map<std::string, std::string> summary = Summary();
  EXPECT_EQ(summary.count("meta:cube_p.obj"), 1u);
  EXPECT_EQ(summary.count("meta:cube_n.obj"), 1u);
  EXPECT_EQ(Kinds("cube.obj"), "");
  for (const char* piece : {"cube_p.obj", "cube_n.obj"}) {
    EXPECT_NE(Kinds(piece).find("meshMaterials"), std::string::npos) << piece;
    const std::string out = Home() + "/" + piece;
    const vxtest::ProcessResult material = vxtest::RunOracle("meshrecord.py", {"material", m_archive, piece, out});
    ASSERT_ORACLE_OK(material);
    // The size of SmallMaterial read back under the piece's own name shows that both pieces carry
    // the material, not just one of them.
    EXPECT_EQ(vxtest::KeyValueLines(material.output)["size"], "2,2,1") << piece;
  }

  // Loading again shows that the stored pieces can be read as meshes, which the presence of their
  // keys alone does not.
  project = Open();
  ASSERT_TRUE(LoadAll(project));
  set = project->GetMeshSetPtr();
  EXPECT_EQ(set->GetMeshes().size(), 2u);
  EXPECT_TRUE(set->GetMesh("cube_p.obj") && set->GetMesh("cube_n.obj"));
}

TEST_F(MeshCorrector, DiscardMissedPlaneAndMalformedPosesStoreNothing) {
  Store({vxtest::Cube("cube.obj", kCentre, 1.0f)});
  OpenWithTool();
  vxtest::LogCapture log;

  // Broken controller poses cut nothing and start no task.
  Pick(kCentre);
  ASSERT_EQ(logic->GetMode(), SplitCut);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Here the position is good and the orientation is not: one matrix holds NaN, the other is all
  // zero and leaves the disc's normal without length. The case after the loop turns this round,
  // with a NaN position and a good orientation.
  for (const glm::mat4& pose : {glm::mat4(nan), glm::mat4(0.0f)}) {
    controller->SetPose(World(kCentre), pose);
    Release(Button::Trigger);
    EXPECT_EQ(logic->GetMode(), SplitCut);
    EXPECT_FALSE(manager->HasPendingTasks());
  }
  controller->SetPose(glm::vec3(nan), glm::mat4(1.0f));
  Release(Button::Trigger);
  EXPECT_EQ(logic->GetMode(), SplitCut);
  // Two broken orientations and one broken position give one message per refused release.
  EXPECT_EQ(log.Count("The cutting disc gives no plane; nothing is cut."), 3);

  // A plane above the cube leaves one side empty: back to cutting, nothing added.
  Cut(kCentre + glm::vec3(0.0f, 3.0f, 0.0f));
  EXPECT_EQ(logic->GetMode(), Working);
  ASSERT_TRUE(Settle(SplitCut));
  EXPECT_EQ(Names(), std::vector<std::string>{"cube.obj"});
  EXPECT_TRUE(set->GetMesh("cube.obj")->IsVisible());
  EXPECT_FALSE(Prompt().IsActive());
  EXPECT_TRUE(log.Contains("mesh splitting tasks done."));

  // Discard: the pieces go, the cube shows again.
  Cut(kCentre);
  ASSERT_TRUE(Settle(SplitReview));
  AnswerPrompt(false);
  EXPECT_EQ(logic->GetMode(), SplitPick);
  EXPECT_EQ(Names(), std::vector<std::string>{"cube.obj"});
  EXPECT_TRUE(set->GetMesh("cube.obj")->IsVisible());
  EXPECT_FALSE(logic->HoldsSplitPieces());
  Close();
  EXPECT_EQ(Summary().size(), 2u);  // meta and box of the cube alone
  EXPECT_EQ(Kinds("cube_p.obj"), "");
}

TEST_F(MeshCorrector, MergeStoresTheJoinedMeshUnderAFreeNameThenDeleteRemovesIt) {
  // The cubes span x = 1.5 to 3.5 and x = 4.5 to 6.5, so they do not touch and a ray at one centre
  // hits that cube only.
  const glm::vec3 a = kCentre - glm::vec3(1.5f, 0.0f, 0.0f), b = kCentre + glm::vec3(1.5f, 0.0f, 0.0f);
  // The third mesh already holds the name a_m.obj that merging a.obj would give, which forces the
  // joined mesh to a_m_2.obj.
  Store({vxtest::Cube("a.obj", a, 1.0f), vxtest::Cube("b.obj", b, 1.0f),
         vxtest::Cube("a_m.obj", kAbove, 0.5f)});
  OpenWithTool();
  logic->EnterMergeMode();
  Pick(a);
  ASSERT_EQ(logic->GetMode(), MergePickSecond);
  // A merge needs two different meshes, so a second pick of the first one must neither start a
  // task nor leave the mode.
  Pick(a);  // the same mesh again
  EXPECT_EQ(logic->GetMode(), MergePickSecond);
  EXPECT_FALSE(manager->HasPendingTasks());
  Pick(b);
  ASSERT_TRUE(Settle(MergeReview));
  ASSERT_TRUE(set->GetMesh("a_m_2.obj"));
  EXPECT_EQ(set->GetMesh("a_m_2.obj")->GetVertexCount(), 16);
  AnswerPrompt(true);
  ASSERT_TRUE(Settle(MergePick));
  EXPECT_EQ(Names(), (std::vector<std::string>{"a_m.obj", "a_m_2.obj"}));

  // Delete, confirmed in the prompt.
  logic->EnterDeleteMode();
  Pick(kAbove);
  ASSERT_EQ(logic->GetMode(), DeleteConfirm);
  AnswerPrompt(true);
  ASSERT_TRUE(Settle(DeletePick));
  EXPECT_EQ(Names(), std::vector<std::string>{"a_m_2.obj"});
  Close();

  EXPECT_EQ(Kinds("a.obj"), "");
  EXPECT_EQ(Kinds("b.obj"), "");
  EXPECT_EQ(Kinds("a_m.obj"), "");
  // Two cubes of 8 vertices and 12 triangles each give 16 vertices and 24 triangles.
  EXPECT_EQ(Summary()["meta:a_m_2.obj"], "16,24");
}

// The sources may be dropped only once the joined mesh is stored. Closing between the two steps
// must therefore leave both sources complete and loadable.
TEST_F(MeshCorrector, ConcurrentCloseOfAnAcceptedMergeLosesNoSource) {
  const glm::vec3 a = kCentre - glm::vec3(1.5f, 0.0f, 0.0f), b = kCentre + glm::vec3(1.5f, 0.0f, 0.0f);
  Store({vxtest::Cube("a.obj", a, 1.0f), vxtest::Cube("b.obj", b, 1.0f)});
  OpenWithTool();
  logic->EnterMergeMode();
  Pick(a);
  Pick(b);
  ASSERT_TRUE(Settle(MergeReview));
  // No frame runs between this call and Close, so the end of the save is not handled here before
  // the project starts to close.
  logic->Accept();
  EXPECT_EQ(logic->GetMode(), Working);
  tool.reset();
  Close();  // the save is still queued

  const std::string a_kinds = Kinds("a.obj"), b_kinds = Kinds("b.obj");
  EXPECT_NE(a_kinds.find("meshes"), std::string::npos);
  EXPECT_NE(b_kinds.find("meshes"), std::string::npos);
  project = Open();
  ASSERT_TRUE(LoadAll(project));
  EXPECT_TRUE(project->GetMeshSetPtr()->GetMesh("a.obj") && project->GetMeshSetPtr()->GetMesh("b.obj"));
}

TEST_F(MeshCorrector, ConcurrentWorkRefusesSteps) {
  Store({vxtest::Cube("cube.obj", kCentre, 1.0f)});
  OpenWithTool();
  vxtest::LogCapture log;
  Pick(kCentre);
  Cut(kCentre);
  ASSERT_EQ(logic->GetMode(), Working);

  // The wrist menu's cancel waits for nothing while the task's end needs this thread.
  auto cancel = std::async(std::launch::async, [this] {
    menu->EventReceiver_OnEvent(QX::BasicEvents::GUIAction{"wrist_selection_action", ""});
  });
  // This thread runs no frames while it waits, so a cancel that waited for the task would still be
  // blocked when the ten seconds are over.
  ASSERT_EQ(cancel.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the cancel never returned";
  EXPECT_TRUE(log.Contains("wait for the task"));
  EXPECT_EQ(logic->GetMode(), Working);
  // None of these four may act while a task runs, as its result still has to be matched to the
  // current selection and mode.
  logic->EnterSplitMode();
  logic->EnterMergeMode();
  logic->Accept();
  logic->Reset();
  EXPECT_EQ(logic->GetMode(), Working);
  ASSERT_TRUE(Settle(SplitReview));

  // With other mesh work pending, review steps are refused.
  manager->AddPendingTasks(1);
  for (auto step : {&Logic::Accept, &Logic::Reset, &Logic::EnterMergeMode, &Logic::EnterBrushMode}) {
    (logic->*step)();
    EXPECT_EQ(logic->GetMode(), SplitReview);
  }
  menu->EventReceiver_OnEvent(QX::BasicEvents::GUIAction{"wrist_selection_action", ""});
  EXPECT_EQ(logic->GetMode(), SplitReview);
  // The cube and its two pieces: the refused steps discarded nothing.
  EXPECT_EQ(set->GetMeshes().size(), 3u);
  manager->AddPendingTasks(-1);

  // A reset while a cut runs drops its result once it ends.
  logic->Reset();
  ASSERT_EQ(logic->GetMode(), SplitPick);
  Pick(kCentre);
  Cut(kCentre);
  ASSERT_EQ(logic->GetMode(), Working);
  // Reset is refused while Working, but ResetTool leaves at once although the task goes on. The
  // Settle below waits for that task, and the set must then hold the cube alone.
  logic->ResetTool();
  EXPECT_EQ(logic->GetMode(), SplitPick);
  EXPECT_TRUE(logic->GetSelection().empty());
  ASSERT_TRUE(Settle(SplitPick));
  EXPECT_EQ(Names(), std::vector<std::string>{"cube.obj"});
  EXPECT_FALSE(logic->HoldsSplitPieces());
}

// The scene shows the tool busy in every frame in which mesh work is pending.
TEST_F(MeshCorrector, PendingMeshWorkShowsTheSceneBusy) {
  Store({vxtest::Cube("cube.obj", kCentre, 1.0f)});
  OpenWithTool();
  EXPECT_FALSE(scene->IsBusy());
  // Only the count changes and no task exists, so no frame can end the work before the count is
  // lowered by hand.
  manager->AddPendingTasks(1);
  Frame();
  EXPECT_TRUE(scene->IsBusy());
  manager->AddPendingTasks(-1);
  Frame();
  EXPECT_FALSE(scene->IsBusy());
}

// Tries the four mode entries from each of the 11 modes, 44 cases in all, and compares mode,
// label, selection and meshes with the table.
TEST_F(MeshCorrector, ModeEntryTable) {
  Store({vxtest::Cube("cube.obj", kCentre, 1.0f), vxtest::Cube("other.obj", kAbove, 0.5f)});
  OpenWithTool();
  enum Op { S, M, D, B };
  // Stays keeps the mode but still writes the label; Plain moves to the operation's pick mode;
  // Clear also empties the selection; Discard removes the meshes under review as well; Nothing
  // leaves even the label alone.
  enum Kind { Stays, Plain, Clear, Discard, Nothing };
  struct Row {
    int32_t mode;
    Kind kind[4];
  };
  // Columns are split, merge, delete and brush. The Working row is the odd one: split and merge do
  // nothing there, while delete and brush keep the mode yet relabel button 3.
  const Row rows[] = {
      {SplitPick, {Stays, Plain, Plain, Plain}},          {SplitCut, {Stays, Clear, Clear, Clear}},
      {SplitReview, {Stays, Discard, Discard, Discard}}, {Working, {Nothing, Nothing, Stays, Stays}},
      {MergePick, {Plain, Stays, Plain, Plain}},          {MergePickSecond, {Clear, Stays, Clear, Clear}},
      {MergeReview, {Discard, Stays, Discard, Discard}},  {DeletePick, {Plain, Plain, Stays, Plain}},
      {DeleteConfirm, {Clear, Clear, Stays, Clear}},      {BrushPick, {Plain, Plain, Plain, Stays}},
      {BrushPaint, {Clear, Clear, Clear, Stays}},
  };
  const int32_t picks[4] = {SplitPick, MergePick, DeletePick, BrushPick};
  const char* const button3[4] = {"Merge Mode", "Delete Mode", "Split Mode", "Split Mode"};
  void (Logic::*const ops[4])() = {&Logic::EnterSplitMode, &Logic::EnterMergeMode, &Logic::EnterDeleteMode,
                                   &Logic::EnterBrushMode};
  for (const Row& row : rows) {
    for (int op = 0; op < 4; ++op) {
      SCOPED_TRACE(testing::Message() << "mode " << row.mode << ", operation " << op);
      Reach(row.mode);
      ASSERT_EQ(logic->GetMode(), row.mode);
      const size_t selected = logic->GetSelection().size();
      // A label that no layout uses shows whether the entry wrote the button. Without it, entering
      // split from SplitPick would look the same written or not.
      radial->SetButtonLabel(3, "x");
      (logic->*ops[op])();
      const Kind kind = row.kind[op];
      EXPECT_EQ(logic->GetMode(), kind == Stays || kind == Nothing ? row.mode : picks[op]);
      EXPECT_EQ(radial->GetButtonLabel(3), kind == Nothing ? "x" : button3[op]);
      EXPECT_EQ(logic->GetSelection().size(), kind == Clear || kind == Discard ? 0u : selected);
      if (kind == Discard) {
        // The two stored meshes remain; a split review held four and a merge review three.
        EXPECT_EQ(set->GetMeshes().size(), 2u);
      }
      if (kind == Clear || kind == Discard) {
        EXPECT_TRUE(set->GetMesh("cube.obj")->IsVisible());
      }
      // In the Working row the cut is still under way, so it is run through to its review.
      // Otherwise its result could arrive in the middle of the next case.
      ASSERT_TRUE(Settle(row.mode == Working ? SplitReview : logic->GetMode()));
    }
  }
}

void MeshCorrector::Reach(int32_t mode) {
  // From a clean split pick.
  MeshCorrector& t = *this;
  // ResetTool comes first because it works from every mode, Working included; the steps after it
  // clear what an earlier case left in the set, such as hidden or selected meshes.
  t.logic->ResetTool();
  t.set->RemoveTemporaryMeshes();
  for (const auto& mesh : t.set->GetMeshes()) {
    mesh->SetVisible(true);
    mesh->SetSelected(false);
  }
  t.logic->EnterSplitMode();
  switch (mode) {
    case SplitCut:
    case SplitReview:
    case Working:
      t.Pick(kCentre);
      if (mode == SplitCut) return;
      // For Working the function returns without running a frame, so the task has not been taken
      // up and the mode holds until the caller moves on.
      t.Cut(kCentre);
      if (mode == SplitReview) {
        ASSERT_TRUE(t.Settle(SplitReview));
      }
      return;
    case MergePick:
    case MergePickSecond:
    case MergeReview:
      t.logic->EnterMergeMode();
      if (mode == MergePick) return;
      t.Pick(kCentre);
      if (mode == MergePickSecond) return;
      t.Pick(kAbove);
      // A failure here ends only this function, which is why the caller checks the mode again.
      ASSERT_TRUE(t.Settle(MergeReview));
      return;
    case DeletePick:
    case DeleteConfirm:
      t.logic->EnterDeleteMode();
      if (mode == DeleteConfirm) t.Pick(kCentre);
      return;
    case BrushPick:
    case BrushPaint:
      t.logic->EnterBrushMode();
      if (mode == BrushPaint) t.Pick(kCentre);
      return;
    default:
      return;
  }
}

TEST_F(MeshCorrector, BrushSavesTheVerticesOutsideTheSphere) {
  OpenWithTool();  // sizes the brush against the project's placement
  EXPECT_TRUE(logic->IsUnavailable()) << "no mesh to correct";
  const glm::mat4 toMesh = glm::inverse(set->GetWorldTransform());
  // The length of the inverse's first column gives mesh units per world unit, which holds for the
  // other axes as long as the scale is uniform.
  const float perWorld = glm::length(glm::vec3(toMesh[0]));
  const float brush = scene->GetBrushRadius() * perWorld;  // in mesh coordinates
  tool.reset();
  Close();
  // The ball is sized by the brush. At 1.5 brush radii the default brush cannot cover it, but the
  // largest can, being 0.04 / 0.0208 = 1.92 times the default.
  const float radius = 1.5f * brush;
  const glm::vec3 c = kCentre;
  ASSERT_ORACLE_OK(vxtest::RunOracle("meshrecord.py", {"sphere", m_archive, "ball", std::to_string(c.x),
                                                        std::to_string(c.y), std::to_string(c.z),
                                                        std::to_string(radius)}));
  OpenWithTool();
  vxtest::LogCapture log;
  logic->EnterBrushMode();
  const std::shared_ptr<SurfaceMesh> ball = set->GetMesh("ball");
  ASSERT_TRUE(ball);

  // Nothing painted: back to picking, no task.
  Pick(c);
  ASSERT_EQ(logic->GetMode(), BrushPaint);
  logic->Accept();
  EXPECT_EQ(logic->GetMode(), BrushPick);
  EXPECT_FALSE(manager->HasPendingTasks());

  // A stroke whose centre is not a number marks nothing.
  Pick(c);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  controller->SetPose(glm::vec3(nan), glm::mat4(1.0f));
  Press(Button::Trigger);
  // Painting happens in the updates while the trigger is held, so frames run between press and
  // release.
  Frame();
  Frame();
  Release(Button::Trigger);
  EXPECT_EQ(ball->GetPaintedVertexCount(), 0u);

  // The whole ball painted: the paint is reset, nothing stored.
  const glm::vec3 all = World(c);
  // The dial has 50 detents to a turn, and the extra half puts the angle in the middle of detent
  // 49, away from the borders where rounding could pick a neighbour.
  scene->GetDial().m_angle[1] = 49.5f * glm::two_pi<float>() / 50.0f;  // the largest brush
  Frame();
  // The controller is held back along z by the tip's offset, which brings the tip itself to the
  // ball's centre.
  controller->SetPose(all + glm::vec3(0.0f, 0.0f, kTip), glm::mat4(1.0f));
  Press(Button::Trigger);
  Frame();
  Frame();
  Release(Button::Trigger);
  ASSERT_EQ(ball->GetPaintedVertexCount(), static_cast<uint32_t>(ball->GetVertexCount()));
  // Saving now would leave no vertex, so accepting clears the paint and returns to picking without
  // a task.
  logic->Accept();
  EXPECT_EQ(logic->GetMode(), BrushPick);
  EXPECT_EQ(ball->GetPaintedVertexCount(), 0u);
  EXPECT_FALSE(manager->HasPendingTasks());

  // A stroke over the +x cap, then "Save Changes".
  scene->GetDial().m_angle[1] = 25.5f * glm::two_pi<float>() / 50.0f;
  Frame();
  const glm::vec3 centre = c + glm::vec3(radius, 0.0f, 0.0f);
  Pick(c);
  controller->SetPose(World(centre) + glm::vec3(0.0f, 0.0f, kTip), glm::mat4(1.0f));
  Press(Button::Trigger);
  Frame();
  Frame();
  Release(Button::Trigger);
  EXPECT_GT(ball->GetPaintedVertexCount(), 0u);
  EXPECT_LT(ball->GetPaintedVertexCount(), static_cast<uint32_t>(ball->GetVertexCount()));
  logic->Accept();
  ASSERT_TRUE(Settle(BrushPick));
  tool.reset();
  Close();
  const vxtest::ProcessResult result = vxtest::RunOracle(
      "meshrecord.py", {"brushed", m_archive, "ball", std::to_string(c.x), std::to_string(c.y), std::to_string(c.z),
                        std::to_string(radius), std::to_string(centre.x), std::to_string(centre.y),
                        std::to_string(centre.z), std::to_string(brush)});
  ASSERT_ORACLE_OK(result);
  std::map<std::string, std::string> lines = vxtest::KeyValueLines(result.output);
  // A vertex almost exactly on the brush surface could fall to either side by rounding, and the
  // comparison with the script would then mean nothing.
  EXPECT_GT(std::stod(lines["margin"]), 1e-4 * radius) << "a vertex lies on the brush surface";
  EXPECT_NE(lines["removed"], "0");
}

TEST(MeshCorrectorNames, DerivedNames) {
  // The folder part is dropped and the suffix goes before the last extension, so a.b.obj becomes
  // a.b_n.obj. A leading dot starts no extension: .hidden and .. just get the suffix at the end.
  const struct {
    const char* name;
    const char* suffix;
    const char* expected;
  } cases[] = {
      {"cell_3.obj", "_p", "cell_3_p.obj"}, {"cell_3.obj", "_n", "cell_3_n.obj"}, {"cell", "_p", "cell_p"},
      {"a.obj", "_m", "a_m.obj"},           {"dir/sub/a.obj", "_m", "a_m.obj"},   {"a.b.obj", "_n", "a.b_n.obj"},
      {".hidden", "_p", ".hidden_p"},       {"..", "_m", ".._m"},
  };
  for (const auto& c : cases) EXPECT_EQ(Logic::DerivedName(c.name, c.suffix), c.expected) << c.name;
}

TEST_F(MeshCorrector, BrushDialLayoutsAndPanelActions) {
  Store({vxtest::Cube("cube.obj", kCentre, 1.0f)});
  OpenWithTool();
  EXPECT_FLOAT_EQ(scene->GetBrushRadius(), 0.0208f);
  {
    // A fresh scene: detent 0 until its first update with a project, which
    // snaps the size channel to detent 25 with a pulse.
    Tool fresh(m_core.get(), "MeshCorrectorTool");
    auto hand = std::make_shared<vxtest::ScriptedController>();
    hand->SetAxis(0, glm::vec2(0.0f));
    fresh.SetController(hand);
    MeshCorrectorToolScene* dial = fresh.AddComponent<MeshCorrectorToolScene>();
    dial->Initialise(pugi::xml_node());
    EXPECT_FLOAT_EQ(dial->GetBrushRadius(), 0.0008f);
    dial->Update(1.0f / 60.0f);
    EXPECT_FLOAT_EQ(dial->GetBrushRadius(), 0.0208f);
    EXPECT_FALSE(hand->GetHaptics().empty());
  }
  // The radius is 0.0008 * (detent + 1): detent 0 gives 0.0008, detent 25 gives 0.0208 and detent
  // 49 gives 0.04.
  for (const auto& [detent, radius] : {std::pair{0, 0.0008f}, std::pair{49, 0.04f}}) {
    scene->GetDial().m_angle[1] = (detent + 0.5f) * glm::two_pi<float>() / 50.0f;
    Frame();
    EXPECT_FLOAT_EQ(scene->GetBrushRadius(), radius) << detent;
  }
  // A touch shorter than 0.3 s turns nothing.
  const int before = scene->GetDial().m_detent[1];
  controller->SetAxis(0, glm::vec2(1.0f, 0.0f));
  scene->OnTouch(controller, nullptr, Button::Touchpad);
  // Ten frames of 0.025 s make 0.25 s, just under the limit. The finger meanwhile moves 2.7 rad,
  // some 21 detents, so a dial that did follow it would show.
  for (int i = 0; i < 10; ++i) {
    controller->SetAxis(0, glm::vec2(std::cos(0.3f * i), std::sin(0.3f * i)));
    Frame(0.025f);
  }
  scene->OnUntouch(controller, nullptr, Button::Touchpad);
  Frame();
  EXPECT_EQ(scene->GetDial().m_detent[1], before);

  // Labels of every layout; "-" leaves a button as it was.
  const struct {
    void (Logic::*enter)();
    const char* labels[5];
  } layouts[] = {
      {&Logic::EnterDeleteMode, {"-", "Brush Mode", "Merge Mode", "Split Mode", "Cancel"}},
      {&Logic::EnterSplitMode, {"Reset", "Brush Mode", "Delete Mode", "Merge Mode", "Cancel"}},
      {&Logic::EnterDeleteMode, {"Reset", "Brush Mode", "Merge Mode", "Split Mode", "Cancel"}},
      {&Logic::EnterMergeMode, {"Reset", "Brush Mode", "Split Mode", "Delete Mode", "Cancel"}},
      {&Logic::EnterBrushMode, {"Reset", "Save Changes", "Merge Mode", "Split Mode", "Cancel"}},
  };
  // The first layout, as Initialise set it.
  EXPECT_EQ(radial->GetButtonLabel(1), "Erase Mode");
  EXPECT_EQ(radial->GetButtonLabel(2), "Delete Mode");
  EXPECT_EQ(radial->GetButtonLabel(3), "Merge Mode");
  EXPECT_EQ(radial->GetButtonLabel(4), "Cancel");
  // A mark that shows whether a layout writes button 0: delete mode keeps it, split mode replaces
  // it with Reset, and the second delete entry then keeps Reset.
  radial->SetButtonLabel(0, "-");
  // The layouts are entered one after the other from the mode before, so their order is part of
  // the test. The last leaves the tool in BrushPick, which the panel checks below start from.
  for (const auto& layout : layouts) {
    (logic->*layout.enter)();
    for (int b = 0; b < 5; ++b) EXPECT_EQ(radial->GetButtonLabel(b), layout.labels[b]) << b;
  }

  // Panel actions.
  vxtest::LogCapture log;
  // Owned here as the menu state machine owns it in a session.
  panel.reset(menu->LoadMenu());
  ASSERT_NE(panel, nullptr);
  menu->EventReceiver_OnEvent(QX::BasicEvents::GUIAction{"mesh_bounded_slice", ""});
  menu->EventReceiver_OnEvent(QX::BasicEvents::GUIAction{"slice_all", ""});
  EXPECT_TRUE(log.Contains("Unexpected event slice_all"));
  // The first action is known and passes without a message, while slice_all is reported; neither
  // moves the mode.
  EXPECT_FALSE(log.Contains("Unexpected event mesh_bounded_slice"));
  EXPECT_EQ(logic->GetMode(), BrushPick);
  logic->EnterBrushMode();
  Pick(kCentre);
  ASSERT_EQ(logic->GetMode(), BrushPaint);
  // Holding the grip unmarks; its release stops painting with a second pulse.
  EXPECT_TRUE(Press(Button::Grip));
  EXPECT_FALSE(logic->IsBrushMarking());
  EXPECT_TRUE(Press(Button::Trigger));
  EXPECT_TRUE(logic->IsBrushActive());
  controller->ClearHaptics();
  EXPECT_TRUE(Release(Button::Grip));
  // One pulse comes with the release itself and the second because it ended a stroke that was
  // under way.
  EXPECT_EQ(controller->GetHaptics().size(), 2u);
  EXPECT_TRUE(logic->IsBrushMarking());
  EXPECT_FALSE(logic->IsBrushActive());
  controller->ClearHaptics();
  // No component takes this button, so the dispatch gives false, yet the pulse for the release
  // still comes.
  EXPECT_FALSE(Release(Button::Menu));
  EXPECT_EQ(controller->GetHaptics().size(), 1u) << "every release pulses";
  menu->EventReceiver_OnEvent(QX::BasicEvents::GUIAction{"wrist_selection_action", ""});
  EXPECT_EQ(logic->GetMode(), BrushPick);
  // Opening a project returns the tool to its first mode, and it stays available because the set
  // still holds the cube.
  menu->OnProjectOpened();
  EXPECT_EQ(logic->GetMode(), SplitPick);
  EXPECT_FALSE(logic->IsUnavailable());
}

}  // namespace
