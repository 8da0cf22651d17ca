// The mesh selector tool on a project with three stored cubes (cell:0 at the
// origin, cell:1 and cell:2 three and six units along x, none with stored
// bounds, as in projects older than bounding boxes) and, where a test needs
// it, an attached project holding the same cubes: pointing and selecting
// with a scripted controller, the selection label (corners by a numpy
// oracle), hiding and showing, the tag list and its sliders (stored values
// read back with plyvel), the opacity precedence (config.xml read back with
// Python) and the mask made from a cube (numpy voxelisation).
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "foundation/meshset/meshprojectfixture.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "geometryrenderer/geometryrenderer.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/itransformation.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/radiobutton.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/logcapture.h"
#include "support/menudriver.h"
#include "support/python.h"
#include "support/scriptedcontroller.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/components/meshselectortool/meshselectortoollogic.h"
#include "toolchain/components/meshselectortool/meshselectortoolmenuhandler.h"
#include "toolchain/defaulttooldevices.h"
#include "toolchain/linepointercomponent.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"
#include "toolchain/toolfactory/toolfactory.h"
#include "toolchain/toolscene.h"
#include "virtualdisplay/virtualdisplay.h"

namespace {

using Logic = MeshSelectorToolLogic;
using Menu = MeshSelectorToolMenuHandler;
constexpr int kTrigger = QX::VR::IController::Trigger;

// Nine significant digits bring a float back unchanged, so the oracle works on the same numbers as
// the tool.
std::string Arg(float v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", double(v));
  return text;
}

// The tool is assembled by hand so that each component can be reached, while panel actions travel
// through the core's event manager as in a session. Frames update the logic alone; a test that
// needs the project's or a manager's update calls it itself.
class MeshSelectorTool : public vxtest::MeshProjectTest {
 protected:
  void SetUp() override {
    MeshProjectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_ORACLE_OK(vxtest::RunOracle("meshrecord.py", {"cubes", m_archive, "3"}));
    WithClosedDB([](ProjectIO::DBAccessor& db) {
      db.PutStringList(Key("meshTags"), {"a", "b"});
      // Cell:0 carries both tags, stored as "b" then "a", while the other two cubes have none. The
      // label test relies on this order, and the opacity tests on one cube with two tags and one
      // without any.
      db.PutStringList(Key("meshSpecificTags::cell:0"), {"b", "a"});
    });
    m_project = Open();
    ASSERT_TRUE(LoadAll(m_project));
    ASSERT_EQ(Set().GetMeshes().size(), 3u);
    vxtest::UseSystemFonts(*m_core, Home());
    TextEngine::GetInstance().SetShader(QX::ShaderManager::GetInstance().GetShader("textShader.fs", "textShader.vs"));

    tool = std::make_unique<Tool>(m_core.get(), "MeshSelectorTool");
    tool->SetIsRight(true);
    controller = std::make_shared<vxtest::ScriptedController>();
    tool->SetController(controller);
    tool->AddComponent<DefaultToolDevices>();
    radial = tool->AddComponent<RadialMenuComponent>();
    tool->AddComponent<LinePointerComponent>();
    scene = tool->AddComponent<ToolScene>();
    logic = tool->AddComponent<Logic>();
    logic->Initialise(pugi::xml_node());
    menu = tool->AddComponent<Menu>();
    // The right hand's panel actions (8) and the wrist menu's (32).
    menu->Subscribe(*m_core->GetEventManager(), 8 | 32);
  }
  void TearDown() override {
    // The tool goes before the panel because its menu handler points at the panel's widgets. The
    // other way round it would be left for a moment with a root that no longer exists.
    tool.reset();
    panel.reset();
    ConfigManager::SetVariableChangedCallback(nullptr);
    // The core is null when SetUp ended early, and TearDown runs even then.
    if (m_core) Close();
    TextEngine::GetInstance().SetShader(nullptr);
    TextEngine::GetInstance().Free();
    MeshProjectTest::TearDown();
  }

  // The hand's panel, owned here as the menu state machine owns it in a session.
  Widget* LoadPanel() {
    panel.reset(menu->LoadMenu());
    return panel.get();
  }
  // A null project stands for the main one, so tests without an attached project need not name
  // any.
  MeshSet& Set(VoxelProject* p = nullptr) { return *(p ? p : m_project)->GetMeshSetPtr(); }
  MeshManager& Meshes(VoxelProject* p = nullptr) { return *(p ? p : m_project)->GetMeshManager(); }
  std::shared_ptr<SurfaceMesh> Mesh(const std::string& name, VoxelProject* p = nullptr) { return Set(p).GetMesh(name); }
  GeometryRenderer& Geometry() { return *m_core->GetGeometryRenderer(); }

  // A second project with the same three cubes, attached.
  VoxelProject* Attach() {
    const std::filesystem::path root = std::filesystem::path(Home()) / "projects";
    {
      // The inner scope ends the writer's life before the oracle changes the archive, so that the
      // two do not have it open together.
      ProjectIO::Project p = ProjectIO::CreateProject(root, "Other");
      p.Init(ProjectIO::UINT16, ProjectIO::SingleChannel, glm::ivec3(8), 1, 0);
      EXPECT_TRUE(p.AddBlock(vxtest::MakeStoreBlock(2, glm::ivec3(8)), 0, 0, MemoryReservation(), false));
      p.FinilizeConversion();
    }
    std::string archive;
    // The archive is searched for by its extension because its name is not known here. If none is
    // found the path stays empty and the oracle's failure reports it.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "Other"))
      if (entry.path().extension() == ".vxm") archive = entry.path().string();
    EXPECT_ORACLE_OK(vxtest::RunOracle("meshrecord.py", {"cubes", archive, "3"}));
    auto* attached = new VoxelProject(m_core.get(), true);
    attached->Init();
    // The raw pointer is handed to the core and not deleted by the fixture; tests use it only to
    // look inside.
    m_core->SetAttachedProject(attached);
    EXPECT_TRUE(attached->OpenProjectFile((root / "Other").string().c_str(), false));
    EXPECT_TRUE(LoadAll(attached));
    // Placed where the main project is, so one ray meets both.
    attached->GetTransformation()->SetTransform(m_project->GetTransformation()->GetTransform());
    // The update lets the project take over the new transform before a ray is sent at its meshes.
    attached->Update(0.016f);
    return attached;
  }

  void Frame(float dt = 0.016f) {
    Geometry().Clear(true);
    logic->Update(dt);
  }
  // The laser from a world point along a world direction.
  void LaserFrom(const glm::vec3& origin, const glm::vec3& direction) {
    const QX::VRWorldTransform& vr = *m_core->GetVRWorldTransform();
    controller->SetTip(vr.ToLocal(origin));
    controller->PointAlong(direction);
  }
  // A world point on the axis through the cubes' centres, x in mesh units.
  glm::vec3 OnCubeAxis(float x) { return glm::vec3(Set().GetWorldTransform() * glm::vec4(x, 0.0f, 0.0f, 1.0f)); }
  // Points from outside the cubes at the one at x (or past all of them).
  void PointAt(float x) {
    const glm::vec3 target = OnCubeAxis(x);
    // The laser starts five world units out along +z and looks back along -z, so it meets the one
    // cube at x and not its neighbours, which lie three mesh units away.
    const glm::vec3 from = target + glm::vec3(0.0f, 0.0f, 5.0f);
    LaserFrom(from, glm::normalize(target - from));
    // The frame fills the hover slots. A release acts on what was hovered in the last frame, so it
    // would otherwise select by the laser's old direction.
    Frame();
  }
  bool Release() {
    // No press is sent before it: the tool selects on the release alone.
    controller->SetButton(kTrigger, 0);
    return logic->OnRelease(controller, nullptr, kTrigger);
  }
  void Send(const std::string& action, const std::string& argument = {}, float x = 0.0f, bool flag = false) {
    QX::BasicEvents::GUIAction event;
    event.action = action;
    event.argument = argument;
    event.x = x;
    event.flag = flag;
    // The two channel numbers are the ones the menu subscribed to in SetUp. An event sent on any
    // other would not reach it.
    m_core->GetEventManager()->SendEvent(event, action == "wrist_selection_action" ? 32 : 8);
  }
  Widget* List() { return menu->GetMenuRoot()->FindByName("mesh_tags_scrollwindow"); }
  // A rebuild of the list replaces its rows, so pointers kept from an earlier call must not be
  // used after one.
  std::vector<Widget*> Rows() { return List()->GetChildren(); }
  static std::string Text(Widget* row, const std::string& name) {
    const auto* label = dynamic_cast<Label*>(row->FindByName(name));
    // The odd text makes a missing label differ from a label that is there but empty, as the
    // number of the "All Surfaces" row is.
    return label ? label->GetText() : "<none>";
  }
  // The "top" constraint of a row in points, NaN without one.
  static float Top(Widget* row) {
    for (const LayoutConstraint& c : row->GetLayoutConstraints())
      if (c.kind == LayoutConstraint::TOP && c.unit == LayoutConstraint::PT) return c.value;
    // NaN equals nothing, itself included, so a row without the constraint fails any comparison
    // with an expected position.
    return std::numeric_limits<float>::quiet_NaN();
  }

  VoxelProject* m_project = nullptr;
  std::unique_ptr<Tool> tool;
  std::shared_ptr<vxtest::ScriptedController> controller;
  RadialMenuComponent* radial = nullptr;
  ToolScene* scene = nullptr;
  Logic* logic = nullptr;
  Menu* menu = nullptr;
  std::unique_ptr<Widget> panel;
};

TEST_F(MeshSelectorTool, TheRayHoversTheNearestMeshAndReleasesSelectOrClear) {
  EXPECT_EQ(radial->GetButtonLabel(2), "Reset Meshes");
  EXPECT_EQ(radial->GetButtonLabel(0), "Hide Selection");
  EXPECT_EQ(radial->GetButtonLabel(3), "Clear Selection");
  EXPECT_EQ(radial->GetButtonLabel(1), "Create Mask");
  EXPECT_EQ(radial->GetButtonLabel(4), "Cancel");

  // Along the axis from past cell:2 the ray meets cell:2 first, then cell:1.
  LaserFrom(OnCubeAxis(10.0f), glm::normalize(OnCubeAxis(0.0f) - OnCubeAxis(10.0f)));
  Frame();
  // The ray passes through more than one cube, so this shows that the nearest is chosen and not
  // the first in the list.
  EXPECT_EQ(Meshes().GetHoveredMesh(true), Mesh("cell:2"));
  EXPECT_EQ(Meshes().GetHoveredMesh(false), nullptr) << "the other hand's slot";

  const struct {
    const char* what;
    float x;  // NaN: pointing at nothing
    const char* selected;
  } steps[] = {
      {"click on cell:1", 3.0f, "cell:1"},
      {"click on the selection clears it", 3.0f, ""},
      {"click on cell:0", 0.0f, "cell:0"},
      {"click on another mesh moves the selection", 6.0f, "cell:2"},
      {"click on nothing clears it", std::nanf(""), ""},
      {"click on nothing again", std::nanf(""), ""},
  };
  // The selection carries over from one row to the next: cell:1 is selected, cleared by a second
  // click, and so on. The rows cannot be reordered on their own.
  for (const auto& s : steps) {
    if (std::isnan(s.x)) {
      // The laser starts far out along +z and points further away, so the cubes lie behind it and
      // a ray test that ran backwards would be found out.
      LaserFrom(OnCubeAxis(0.0f) + glm::vec3(0.0f, 0.0f, 50.0f), glm::vec3(0.0f, 0.0f, 1.0f));
      Frame();
    } else {
      PointAt(s.x);
    }
    // The pulses are cleared so that the one counted next belongs to this release. It comes even
    // when the click changes nothing, as in the last row.
    controller->ClearHaptics();
    EXPECT_TRUE(Release()) << s.what;
    ASSERT_EQ(controller->GetHaptics().size(), 1u) << s.what;
    const std::shared_ptr<SurfaceMesh> selected = Meshes().GetSelectedMesh();
    EXPECT_EQ(selected ? selected->GetName() : "", s.selected) << s.what;
    if (selected) {
      EXPECT_TRUE(selected->IsSelected()) << s.what << ": drawn highlighted";
    }
  }
  // Other buttons are not the tool's, yet still pulse.
  controller->ClearHaptics();
  EXPECT_FALSE(logic->OnRelease(controller, nullptr, QX::VR::IController::Grip));
  EXPECT_EQ(controller->GetHaptics().size(), 1u);
}

TEST_F(MeshSelectorTool, WithAnAttachedProjectBothProjectsHoverSelectHideAndClear) {
  VoxelProject* attached = Attach();
  ASSERT_NE(attached, nullptr);
  PointAt(3.0f);
  EXPECT_EQ(Meshes().GetHoveredMesh(true), Mesh("cell:1"));
  // The attached project was placed on the main one's transform, so the same ray meets the same
  // cube in both. Each project keeps its own hover slot and its own mesh.
  EXPECT_EQ(Meshes(attached).GetHoveredMesh(true), Mesh("cell:1", attached));
  ASSERT_TRUE(Release());
  EXPECT_EQ(Meshes().GetSelectedMesh(), Mesh("cell:1"));
  EXPECT_EQ(Meshes(attached).GetSelectedMesh(), Mesh("cell:1", attached));

  // Hiding also gives up the selection, and touches no other mesh: cell:0 stays visible in both
  // projects.
  logic->HideSelection();
  for (VoxelProject* p : {m_project, attached}) {
    EXPECT_EQ(Meshes(p).GetSelectedMesh(), nullptr);
    EXPECT_FALSE(Mesh("cell:1", p)->IsVisible());
    EXPECT_TRUE(Mesh("cell:0", p)->IsVisible());
  }
  // A hidden mesh is not picked.
  PointAt(3.0f);
  EXPECT_EQ(Meshes().GetHoveredMesh(true), nullptr);
  EXPECT_EQ(Meshes(attached).GetHoveredMesh(true), nullptr);
  PointAt(0.0f);
  ASSERT_TRUE(Release());
  ASSERT_EQ(Meshes(attached).GetSelectedMesh(), Mesh("cell:0", attached));
  // Clearing differs from hiding in that the mesh just let go stays visible.
  logic->ClearSelection();
  for (VoxelProject* p : {m_project, attached}) {
    EXPECT_EQ(Meshes(p).GetSelectedMesh(), nullptr);
    EXPECT_TRUE(Mesh("cell:0", p)->IsVisible());
  }

  // Reset Meshes: the next drawing of the current project's set shows every mesh.
  VoxelProject* current = m_core->GetCurrentProject();
  // The reset is only noted here and carried out by the set's next drawing, which is why a camera
  // and a framebuffer are needed to see it happen.
  logic->ResetMeshes();
  EXPECT_FALSE(Mesh("cell:1", current)->IsVisible()) << "not before the drawing";
  // The probe is never added to the set. It merely serves to ask for the model matrix, from which
  // the camera is placed.
  const glm::mat4 w = Set(current).GetMeshModelMatrix(std::make_shared<SurfaceMesh>("probe"));
  const glm::vec3 target(w * glm::vec4(3.0f, 0.0f, 0.0f, 1.0f)), eye(w * glm::vec4(3.0f, 0.0f, 20.0f, 1.0f));
  QX::Camera camera;
  camera.SetPerspective(40.0f, 1.0f);
  // The planes follow the viewing distance, from a twentieth of it to four times it, so the cube
  // stays between them whatever the project's scale.
  camera.SetClipPlanes(glm::distance(target, eye) * 0.05f, glm::distance(target, eye) * 4.0f);
  camera.SetPosition(eye);
  // The up vector is a direction, so its fourth component is 0 and the translation drops out.
  // Normalising takes the scale out as well.
  camera.SetUpVector(glm::normalize(glm::vec3(w * glm::vec4(0.0f, 1.0f, 0.0f, 0.0f))));
  camera.LookAt(target);
  camera.UpdateProjection();
  camera.UpdateView();
  QX::FBO frame;  // there is no window framebuffer to draw into
  ASSERT_EQ(frame.Init(64, 64, true, false, true, false), 0);
  frame.Bind();
  // The set takes the eye in its own mesh units, while the camera above was given the same point
  // in the world.
  Set(current).Update(Geometry(), glm::vec3(3.0f, 0.0f, 20.0f), 0.0f);
  Set(current).Draw(&camera);
  QX::FBO::BindDefault();
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  EXPECT_TRUE(Mesh("cell:1", current)->IsVisible());
}

TEST_F(MeshSelectorTool, TheLabelNamesTheMeshAndItsTagsBesideTheController) {
  const struct {
    std::string name;
    std::vector<std::string> tags;
    std::string text;
  } labels[] = {
      {"cell7", {"soma", "axon"}, "<b>cell7</b><n>soma<n>axon"},
      {"cell7", {}, "<b>cell7</b>"},
      {"%s%n", {"%d"}, "<b>%s%n</b><n>%d"},
  };
  // Names and tags are joined as plain text. The percent signs in the last row have to come out as
  // they went in, which they would not if a name were used as a format string.
  for (const auto& l : labels) EXPECT_EQ(Logic::LabelText(l.name, l.tags), l.text);

  // The selection's label: its size from the text engine's "Large" measure.
  Meshes().SetHoveredMesh(Mesh("cell:0"), true);
  // Selecting works on the hover slot, here filled by hand instead of by a ray.
  logic->SelectHovered(false);
  ASSERT_EQ(Meshes().GetSelectedMesh(), Mesh("cell:0"));
  TextEngine& engine = TextEngine::GetInstance();
  // The expected text lists "b" before "a", the stored order of the tags. The label is the
  // measured text plus 50 in both directions.
  const glm::ivec2 size = engine.MeasureText("<b>cell:0</b><n>b<n>a", glm::ivec4(255), engine.GetStyleIndex("Large")) +
                          glm::ivec2(50);
  EXPECT_EQ(Meshes().GetSelectionInfoSize(), size);

  // The rotation is about a slanted axis, so all three of the controller's axes enter the result
  // and a mixed-up one would move the corners.
  controller->SetPose(glm::vec3(0.3f, 1.2f, -0.4f),
                      glm::rotate(glm::mat4(1.0f), 0.7f, glm::normalize(glm::vec3(1.0f, 2.0f, 0.5f))));
  Frame();
  std::vector<glm::vec3> corners;
  for (const GeometryRenderer::Vertex& v : Geometry().GetVertices())
    if (v.size == 0.0003f) corners.push_back(v.position);
  ASSERT_EQ(corners.size(), 6u);
  const QX::VRWorldTransform& vr = *m_core->GetVRWorldTransform();
  const glm::vec3 p = vr.ToWorld(controller->m_position);
  const glm::mat4 r = vr.RotateMatrix(controller->GetTransform());
  // The oracle gets the controller's position and its three axes in the world, then the label's
  // width and height, and works out the corners by itself.
  std::vector<std::string> args{"label"};
  for (const glm::vec3& v : {p, glm::vec3(r[0]), glm::vec3(r[1]), glm::vec3(r[2])})
    for (int i = 0; i < 3; ++i) args.push_back(Arg(v[i]));
  args.push_back(Arg(float(size.x)));
  args.push_back(Arg(float(size.y)));
  const vxtest::ProcessResult expected = vxtest::RunOracle("mesh_selector.py", args);
  ASSERT_ORACLE_OK(expected);
  std::istringstream in(expected.output);
  // Corners are compared in the order they were drawn, so the order of the two triangles' vertices
  // is part of what is tested.
  for (const glm::vec3& corner : corners) {
    glm::vec3 e;
    in >> e.x >> e.y >> e.z;
    EXPECT_LT(glm::distance(corner, e), 1e-5f) << corner.x << " " << corner.y << " " << corner.z;
  }
}

TEST_F(MeshSelectorTool, TheTagListHasTheAllSurfacesRowFirstAndNumberedTags) {
  // Set before the panel is loaded, so the row has to read 50% from the stored opacity and not
  // from an event.
  Meshes().SetTagOpacity("a", 0.5f, false);
  ASSERT_NE(LoadPanel(), nullptr);
  const auto* radio = dynamic_cast<RadioButton*>(menu->GetMenuRoot()->FindByName("mesh_opacity_radio_button"));
  ASSERT_NE(radio, nullptr);
  const std::vector<Widget*> rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  const struct {
    const char* name;
    const char* number;
    float top;
    const char* value;
  } expected[] = {
      {"<b>All Surfaces</b>", "", 0.0f, "100%"},
      {"a", "(1/3)", 165.0f, "50%"},
      {"b", "(2/3)", 330.0f, "100%"},
  };
  // Rows lie 165 points apart, so row i starts at i * 165: 0, 165 and 330.
  for (size_t i = 0; i < 3; ++i) {
    const auto& e = expected[i];
    Widget* row = rows[i];
    EXPECT_EQ(row->GetName(), "item_root");
    EXPECT_EQ(Text(row, "tag_name"), e.name);
    EXPECT_EQ(Text(row, "tag_number"), e.number) << e.name;
    // The label's name contains the tag, which lets the handler find the value of one tag among
    // all rows.
    EXPECT_EQ(Text(row, std::string("opacity_value_") + e.name), e.value) << e.name;
    EXPECT_EQ(Top(row), e.top) << e.name;
    const auto* slider = dynamic_cast<Slider*>(row->FindByName("mesh_tag_opacity_slider"));
    ASSERT_NE(slider, nullptr);
    // The slider sends this argument with its events, so it must be the tag's exact name, or the
    // "All Surfaces" text for the first row.
    EXPECT_EQ(slider->GetArgument(), e.name);
  }
  auto* scroll = dynamic_cast<ScrollWindow*>(List());
  ASSERT_NE(scroll, nullptr);
  // Three rows of 165 points make 495.
  EXPECT_EQ(scroll->GetContentLength(), 495.0f);

  // A rebuild replaces the rows; without a project they only go, once.
  Send("wrist_selection_action");
  // Three and not six rows show that the old ones were removed before the new ones were added.
  EXPECT_EQ(Rows().size(), 3u);
  Close();
  menu->Update(0.016f);
  EXPECT_TRUE(Rows().empty());
}

TEST_F(MeshSelectorTool, ADragShowsOnlyItsRowAndTheFinalValueIsStoredAndShared) {
  ASSERT_NE(LoadPanel(), nullptr);
  VirtualDisplay& display = *m_core->GetVirtualDisplay();
  // The visibility before the drag is kept, because the end of a drag must bring back what was
  // there and not simply show both views.
  const bool shown[] = {display.IsViewVisible(0), display.IsViewVisible(1)};
  MultiplayerClient* client = m_core->GetMultiplayerClient();
  // The client is put in the connected state so that the shared value is queued as a record that
  // can be looked at.
  client->SetState(MultiplayerClient::Connected);
  Meshes().SetAreMenusDirty({false, false});

  for (const float x : {30.0f, 25.0f}) {
    Send("mesh_tag_opacity", "a", x, true);
    // The slider works in percent. The comparison may be exact because the expected value comes
    // from the same float multiplication.
    EXPECT_EQ(Meshes().GetTagOpacities()["a"], x * 0.01f);
    for (Widget* row : Rows()) EXPECT_EQ(row->IsVisible(), Text(row, "tag_name") == "a") << Text(row, "tag_name");
    EXPECT_FALSE(display.IsViewVisible(0));
    EXPECT_FALSE(display.IsViewVisible(1));
  }
  EXPECT_EQ(Meshes().GetAreMenusDirty(), BoolPair(false, false)) << "nothing marked while dragging";
  const size_t queued = client->GetQueuedRecords().size();
  // The cleared flag marks the end of the drag. The value is the same as the last one dragged, so
  // storing and sharing must not depend on a change.
  Send("mesh_tag_opacity", "a", 25.0f, false);
  for (Widget* row : Rows()) EXPECT_TRUE(row->IsVisible());
  EXPECT_EQ(display.IsViewVisible(0), shown[0]);
  EXPECT_EQ(display.IsViewVisible(1), shown[1]);
  EXPECT_EQ(Text(Rows()[1], "opacity_value_a"), "25%");
  // The first of the pair is the right hand's and the second the left's. This tool is on the right
  // and has already brought its own list up to date, so only the other hand is told.
  EXPECT_EQ(Meshes().GetAreMenusDirty(), BoolPair(false, true)) << "the left hand's list rebuilds";
  const std::vector<std::string> records = client->GetQueuedRecords();
  ASSERT_GT(records.size(), queued);
  uint32_t kind = 0;
  // A record starts with its kind in four bytes. They are copied out because the string's data
  // need not be aligned for an integer.
  std::memcpy(&kind, records.back().data(), 4);
  EXPECT_EQ(kind, IStateProcessor::SurfaceTagOpacities);

  // The "All Surfaces" row moves the global opacity and stores nothing.
  Send("mesh_tag_opacity", Menu::kAllSurfaces, 40.0f, false);
  EXPECT_FLOAT_EQ(Meshes().GetSurfaceGlobalOpacity(), 0.4f);
  // Cell:1 has no tags, so its opacity is the global one alone.
  EXPECT_FLOAT_EQ(Meshes().GetMeshOpacity(Mesh("cell:1")), 0.4f);

  // Bad values change nothing.
  {
    vxtest::LogCapture log;
    // Neither value is a usable opacity. Both must be logged and leave "b" at its default of 1,
    // and the stored values below show that nothing was written for it.
    for (const float bad : {std::nanf(""), std::numeric_limits<float>::infinity()})
      Send("mesh_tag_opacity", "b", bad, false);
    EXPECT_EQ(log.Count("not finite"), 2) << log.Text();
    EXPECT_EQ(Meshes().GetTagOpacities()["b"], 1.0f);
  }

  // The other hand's menu finds its flag and rebuilds, clearing only its own.
  tool->SetIsRight(false);
  menu->Update(0.016f);
  EXPECT_EQ(Meshes().GetAreMenusDirty(), BoolPair(false, false));

  client->SetState(MultiplayerClient::Disconnected);
  Close();
  // The archive is a zip file around a LevelDB database. The script unpacks it into a folder of
  // its own and reads the opacity as a little-endian float from the last four bytes of each value.
  const vxtest::ProcessResult stored = vxtest::RunPython(R"(
import struct, sys, tempfile, zipfile
import plyvel
folder = tempfile.mkdtemp()
zipfile.ZipFile(sys.argv[1]).extractall(folder)
db = plyvel.DB(folder)
for key, value in db.iterator(prefix=b"default::tagOpacities::"):
    print(key.decode(), "%g" % struct.unpack("<f", value[-4:])[0])
)",
                                                         {m_archive});
  ASSERT_ORACLE_OK(stored);
  // One key is expected. Neither the "All Surfaces" row nor the refused values for "b" may have
  // left one.
  EXPECT_EQ(stored.output, "default::tagOpacities::a 0.25\n");
}

TEST_F(MeshSelectorTool, HostileTagNamesOnlyLabelRowsAndNameKeys) {
  // The names hold format signs, a byte that is not valid UTF-8 followed by a control character
  // and markup, and a text of 5002 characters, longer than a fixed buffer is likely to be.
  const std::string hostile[] = {"%s%n%x", "\xff\x01<b>", std::string(5000, 'q') + "%n"};
  for (const std::string& tag : hostile) Meshes().SetTagOpacity(tag, 0.5f, false);
  ASSERT_NE(LoadPanel(), nullptr);
  // The "All Surfaces" row, the stored tags "a" and "b", and the three hostile names.
  ASSERT_EQ(Rows().size(), 6u);
  for (const std::string& tag : hostile) {
    Send("mesh_tag_opacity", tag, 12.0f, false);
    EXPECT_FLOAT_EQ(Meshes().GetTagOpacities()[tag], 0.12f);
    // The label is looked up by its full name, so a name cut short or changed on the way would not
    // be found.
    EXPECT_EQ(Text(menu->GetMenuRoot(), "opacity_value_" + tag), "12%");
  }
  Close();
  const vxtest::ProcessResult stored = vxtest::RunPython(R"(
import sys, tempfile, zipfile
import plyvel
folder = tempfile.mkdtemp()
zipfile.ZipFile(sys.argv[1]).extractall(folder)
for key, _ in plyvel.DB(folder).iterator(prefix=b"default::tagOpacities::"):
    print(len(key) - len(b"default::tagOpacities::"), key[23:33].hex())
)",
                                                         {m_archive});
  ASSERT_ORACLE_OK(stored);
  // Each line gives the tag's length in bytes and its first ten bytes in hex; the prefix before it
  // is 23 bytes long. The keys come in byte order, 25 before 71 before ff, and not in the order
  // they were set.
  EXPECT_EQ(stored.output, "6 2573256e2578\n5002 71717171717171717171\n5 ff013c623e\n");
}

TEST_F(MeshSelectorTool, OpacityPrecedenceIsSavedToTheSettingsFile) {
  ConfigManager::SetVariable("useHighestMeshTagOpacity", false);
  // The global value lies between the two tags' values. Cell:0 must show 0.6 or 0.2, so a result
  // of 0.4 would mean that its tags were not used.
  Meshes().SetSurfaceGlobalOpacity(0.4f);
  Meshes().SetTagOpacity("a", 0.2f, false);
  Meshes().SetTagOpacity("b", 0.6f, false);
  const std::string file = QX::FileSystem::GetAbsolutePath("config.xml", QX::Location::LocalAppData).string();
  // The file is read again after each action, so the choice has to be saved at once and not when
  // the program ends.
  auto stored = [&] {
    const vxtest::ProcessResult r = vxtest::RunPython(R"(
import sys, xml.etree.ElementTree as ET
for e in ET.parse(sys.argv[1]).iter():
    if e.get("name") == "useHighestMeshTagOpacity":
        print(e.get("value"), end="")
)",
                                                      {file});
    EXPECT_ORACLE_OK(r);
    return r.output;
  };
  const struct {
    const char* text;
    bool highest;
    const char* file;
    float opacity;  // of cell:0, tagged a and b
    int logged;
  } cases[] = {
      {"1", true, "True", 0.6f, 0}, {"0", false, "False", 0.2f, 0}, {"3", true, "True", 0.6f, 0},
      {"x", true, "True", 0.6f, 1}, {"", true, "True", 0.6f, 1},   {"1.5", true, "True", 0.6f, 1},
  };
  // Any whole number but zero turns the setting on, as "3" shows after "0" has turned it off. The
  // last three texts are no whole numbers: each is logged once and leaves the setting as "3" made
  // it.
  for (const auto& c : cases) {
    vxtest::LogCapture log;
    Send("opacity_precedence", c.text);
    EXPECT_EQ(ConfigManager::GetVariable<bool>("useHighestMeshTagOpacity"), c.highest) << c.text;
    EXPECT_EQ(stored(), c.file) << c.text;
    EXPECT_FLOAT_EQ(Meshes().GetMeshOpacity(Mesh("cell:0")), c.opacity) << c.text;
    EXPECT_EQ(log.Count("no number"), c.logged) << c.text;
  }
}

TEST_F(MeshSelectorTool, CreateMaskFillsTheCubeOnTheGridOfItsOwnBounds) {
  // 1 << 20 KiB is 1 GiB, the amount of free video memory the mask may count on in this test.
  ConfigManager::SetVariable("freeVideoMemoryKiB", 1 << 20);
  const std::shared_ptr<DenseVoxelRenderer> dvr = m_project->GetDVR().lock();
  ASSERT_NE(dvr, nullptr);
  // Three different sizes, so that swapped axes give a wrong mask. The grid has 20 * 16 * 12 =
  // 3840 voxels.
  const glm::ivec3 dims(20, 16, 12);
  dvr->SetMaskDimensions(dims);
  ROIManager& roi = *m_project->GetROIManager();
  EXPECT_TRUE(Set().GetQueuedMeshBounds().empty()) << "the cubes have no stored bounds";

  // Nothing selected: nothing happens.
  logic->CreateMask();
  EXPECT_FALSE(roi.GetHasRunningTasks());

  // Turned and scaled, so the grid's box is wider than the cube.
  Set().SetTransform(glm::rotate(glm::scale(glm::mat4(1.0f), glm::vec3(0.2f)), 0.5f, glm::vec3(0.3f, 0.4f, 1.0f)));
  Meshes().SetSelectedMesh(Mesh("cell:0"));
  logic->CreateMask();
  // The mask is made on a worker. The pool is waited for first, and then the manager's update
  // takes in the finished result; without that update the task would still count as running.
  roi.GetTaskPool().WaitUntilIdle();
  roi.Update(nullptr, m_project);
  Frame();
  EXPECT_FALSE(roi.GetHasRunningTasks());

  // Read from right to left: the base transform comes first, then the mesh's own, then the set's.
  // The oracle needs the cube exactly where the tool voxelised it.
  const glm::mat4 m = Set().GetTransform() * Mesh("cell:0")->GetTransform() * Set().GetBaseTransform();
  const ITransformation::Box box = m_project->GetTransformation()->GetBoundingBox();
  std::vector<std::string> args{"voxelise"};
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) args.push_back(Arg(m[c][r]));
  for (const float v : {0.0f, 0.0f, 0.0f, 1.0f, box.min.x, box.min.y, box.min.z, box.max.x, box.max.y, box.max.z,
                        float(dims.x), float(dims.y), float(dims.z)})
    args.push_back(Arg(v));
  const vxtest::ProcessResult oracle = vxtest::RunOracle("mesh_selector.py", args);
  ASSERT_ORACLE_OK(oracle);
  std::istringstream lines(oracle.output);
  std::string insideHex, edgeHex;
  lines >> insideHex >> edgeHex;
  const size_t n = size_t(dims.x) * size_t(dims.y) * size_t(dims.z);
  // The oracle writes two hex digits for each voxel, so voxel i is found at 2 * i in both strings.
  ASSERT_EQ(insideHex.size(), 2 * n);
  const std::shared_ptr<Raster> mask = dvr->GetMaskRaster();
  ASSERT_NE(mask, nullptr);
  // The mask holds 16-bit voxels, two bytes each, which is what allows the cast below.
  ASSERT_EQ(mask->GetDataSize(), 2 * n);
  const auto* voxels = reinterpret_cast<const uint16_t*>(mask->GetScanLinePtr(0, 0));
  size_t filled = 0, wrong = 0;
  for (size_t i = 0; i < n; ++i) {
    // Voxels the oracle marks as lying at the cube's surface are left out, since rounding may put
    // them on either side.
    if (edgeHex.compare(2 * i, 2, "01") == 0) continue;
    const bool inside = insideHex.compare(2 * i, 2, "01") == 0;
    filled += inside;
    wrong += (voxels[i] != 0) != inside;
  }
  // With 3840 voxels the filled ones must number more than 384 and fewer than 3456. An oracle that
  // found everything or nothing inside would otherwise agree with an equally useless mask.
  EXPECT_GT(filled, n / 10) << "the cube fills a good part of its box";
  EXPECT_LT(filled, n * 9 / 10) << "and leaves the turned box's corners empty";
  EXPECT_EQ(wrong, 0u);
}

TEST_F(MeshSelectorTool, CreateMaskRefusesABoxOfNoExtent) {
  const std::shared_ptr<DenseVoxelRenderer> dvr = m_project->GetDVR().lock();
  ASSERT_NE(dvr, nullptr);
  dvr->SetMaskDimensions(glm::ivec3(8));
  // Flattened to a plane, the mesh spans no volume.
  Set().SetTransform(glm::scale(glm::mat4(1.0f), glm::vec3(0.2f, 0.2f, 0.0f)));
  Meshes().SetSelectedMesh(Mesh("cell:0"));
  vxtest::LogCapture log;
  logic->CreateMask();
  EXPECT_EQ(log.Count("spans no volume"), 1) << log.Text();
  EXPECT_FALSE(m_project->GetROIManager()->GetHasRunningTasks());
}

TEST_F(MeshSelectorTool, TheShippedToolShowsItselfBusyWhileAMaskIsMade) {
  ToolFactory factory(m_core.get());
  factory.LoadTools({});
  const std::shared_ptr<Tool> shipped = factory.GetRightTool("MeshSelectorTool");
  ASSERT_NE(shipped, nullptr);
  auto* shippedLogic = shipped->GetComponent<Logic>();
  ASSERT_NE(shippedLogic, nullptr);
  ASSERT_NE(shipped->GetLinePointer(), nullptr);
  auto* shippedMenu = dynamic_cast<Menu*>(shipped->GetMenuHandler());
  ASSERT_NE(shippedMenu, nullptr);
  EXPECT_TRUE(shippedMenu->WantsWristMenuActions());
  ASSERT_NE(shipped->GetRadialMenu(), nullptr);
  EXPECT_EQ(shipped->GetRadialMenu()->GetButtonLabel(1), "Create Mask");
  ToolScene* shippedScene = shipped->GetScene();
  ASSERT_NE(shippedScene, nullptr);
  // The same scripted controller serves this second tool as well; it is shared, not handed over.
  shipped->SetController(controller);

  ConfigManager::SetVariable("freeVideoMemoryKiB", 1 << 20);
  m_project->GetDVR().lock()->SetMaskDimensions(glm::ivec3(8));
  ROIManager& roi = *m_project->GetROIManager();
  TaskManager& pool = roi.GetTaskPool();
  // With a single worker the blocked task below holds up everything after it. The mask's task
  // therefore cannot finish before the busy state is looked at.
  pool.SetWorkerCount(1);
  std::promise<void> open;
  // The task captures the future by value, and a shared future can be copied where a plain one
  // cannot.
  std::shared_future<void> gate = open.get_future().share();
  pool.AddTask(new TaskManager::Task([gate](std::function<void()>&) { gate.wait(); }));
  Meshes().SetSelectedMesh(Mesh("cell:0"));
  shippedLogic->CreateMask();
  // The scene learns of the running task through the logic's update, so one is needed after the
  // start and another after the end.
  shippedLogic->Update(0.016f);
  EXPECT_TRUE(shippedScene->IsBusy());
  // The gate must be opened before the pool is waited for, or the wait would never return.
  open.set_value();
  pool.WaitUntilIdle();
  // The worker being done is not enough: the manager has to take in the result before the logic
  // sees that no task is running.
  roi.Update(nullptr, m_project);
  shippedLogic->Update(0.016f);
  EXPECT_FALSE(shippedScene->IsBusy());

  // Unavailable only for a project without meshes, loading or made.
  EXPECT_FALSE(shippedLogic->IsUnavailable());
  for (const auto& mesh : Set().GetMeshes()) Set().RemoveMesh(mesh->GetName());
  // The load queue is empty here, so removing the last mesh is enough to make the tool
  // unavailable.
  EXPECT_TRUE(shippedLogic->IsUnavailable());
}

}  // namespace
