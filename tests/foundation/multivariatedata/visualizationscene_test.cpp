// A multivariate view in a session: its point handles in the object scene
// driven as the tools drive them, the axis index stored with a project, the
// session records it shares and follows, and the geometry it draws each
// frame, read back from the renderer's lists.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <leveldb/options.h>

#include "core/core.h"
#include "foundation/multivariatedata/visualization.h"
#include "geometryrenderer/geometryrenderer.h"
#include "interactiveobject/interactiveobject.h"
#include "interactiveobject/objectscene.h"
#include "multiplayer/multiplayerclient.h"
#include "projectfileio/dbaccessor.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "statesync/istateprocessor.h"
#include "statesync/stateprocessorregister.h"
#include "statesync/worldstate.h"
#include "support/glcontext.h"
#include "support/jsontext.h"
#include "support/glscene.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/temphome.h"

namespace {

using MVD::Visualization;
using MVD::VisualizationPoint;

// A table of float columns named by `names`; row r holds rows[r].
MVD::DataTable FloatTable(const std::vector<std::string>& names, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::shared_ptr<MVD::Column>> columns;
  for (const std::string& name : names) columns.push_back(std::make_shared<MVD::FloatColumn>(name));
  MVD::DataTable table("t", columns);
  for (size_t r = 0; r < rows.size(); ++r) table.AddRow("r" + std::to_string(r), rows[r]);
  return table;
}

class MultivariateViewScene : public vxtest::ShippedSessionTest {
 protected:
  void SetUp() override {
    vxtest::ShippedSessionTest::SetUp();
    if (IsSkipped()) return;
    core = std::make_unique<Core>(glm::ivec2(72, 72));
    // The shipped font files come with the packed data; the system's are the same.
    std::filesystem::create_directory_symlink("/usr/share/fonts/truetype/dejavu", fonts.File("fonts"));
    QX::FileSystem::AddResourcesSearchPath(fonts.Path());
    core->LoadFontStyles();
  }
  void TearDown() override {
    vxtest::EndCoreSession(core);
    vxtest::SettingsHomeTest::TearDown();
  }

  GeometryRenderer& Renderer() { return *core->GetGeometryRenderer(); }
  StateSync::WorldState& World() { return *core->GetWorldState(); }

  // One frame of the view, drawn into an emptied renderer.
  void Frame(Visualization& view) {
    Renderer().Clear(false);
    view.Update();
  }
  // The spheres drawn, as (radius, colour) in drawing order.
  std::vector<std::pair<float, glm::ivec4>> Spheres() {
    std::vector<std::pair<float, glm::ivec4>> out;
    for (uint32_t i : Renderer().GetSWCSpheres()) {
      const GeometryRenderer::Vertex& v = Renderer().GetVertices()[i];
      out.emplace_back(v.size, glm::ivec4(v.color[0], v.color[1], v.color[2], v.color[3]));
    }
    return out;
  }
  // The object the scene finds at the world position of a point.
  InteractiveObjectPtr Found(const Visualization& view, const VisualizationPoint& point) {
    const glm::vec3 at(view.GetInteractiveBox()->GetTransform() * glm::vec4(point.m_position, 1.0f));
    return core->GetObjectScene()->FindClosestObject(at, 0.0001f);
  }

  vxtest::TempDir fonts;
  std::unique_ptr<Core> core;
};

// Hover, click, click elsewhere and the box's hover end, as the tools send
// them to the handles the scene finds; each step's selection, previous
// state and callbacks.
TEST_F(MultivariateViewScene, SelectionFollowsTheHandlesEventsInTheScene) {
  Visualization view(core.get(), FloatTable({"x", "y"}, {{"0", "0"}, {"1", "1"}}));
  view.Build();
  Frame(view);  // places the handles
  const InteractiveObjectPtr a = Found(view, view.GetPoints()[0]);
  const InteractiveObjectPtr b = Found(view, view.GetPoints()[1]);
  ASSERT_TRUE(a && b);
  ASSERT_NE(a, b);
  EXPECT_EQ(a, view.GetPoints()[0].m_handle);
  EXPECT_EQ(a->priority, 1);
  EXPECT_TRUE(a->hapticOnHover);

  std::vector<std::string> selected, hovered;
  std::string hoveredLabel;
  view.SetPointSelectedCallback([&](const VisualizationPoint& p) { selected.push_back(p.m_key); });
  view.SetPointHoveredCallback([&](const VisualizationPoint& p) {
    hovered.push_back(p.m_key);
    if (p.m_valid) hoveredLabel = p.m_label;
  });

  enum Event { HoverA, HoverB, ClickA, ElsewhereA };
  struct Step {
    Event event;
    const char* selection;  // key of the selection after the step
    const char* callbacks;  // selected-callback keys so far, joined by ','
  };
  const Step steps[] = {
      {HoverA, "", ""},           // fills the first hand's slot
      {ClickA, "r0", "r0"},       // a hovered point is selected
      {HoverB, "r0", "r0"},       // ignored while selected
      {ClickA, "", "r0,"},        // deselects and remembers A
      {ClickA, "r0", "r0,,r0"},   // the remembered point selects again
      {ElsewhereA, "", "r0,,r0,"},  // deselects and forgets
      {ClickA, "", "r0,,r0,,"},   // nothing hovered or remembered: stays empty
  };
  for (const Step& step : steps) {
    switch (step.event) {
      case HoverA: a->onHoverBegin(true); break;
      case HoverB: b->onHoverBegin(false); break;
      case ClickA: a->onRelease(); break;
      case ElsewhereA: a->onDeselect(); break;
    }
    std::string joined;
    for (size_t i = 0; i < selected.size(); ++i) joined += (i ? "," : "") + selected[i];
    EXPECT_EQ(view.GetSelected().m_key, step.selection) << int(step.event);
    EXPECT_EQ(joined, step.callbacks) << int(step.event);
  }
  EXPECT_EQ(hovered, (std::vector<std::string>{"r0"}));
  EXPECT_EQ(hoveredLabel, "<c#FFFF00FF>*x: </c>0\n<c#FFFF00FF>*y: </c>0\n");

  // The box's hover end ends each marked handle's hovering for that hand,
  // then empties both slots.
  a->onHoverBegin(true);
  a->hoveredFirst = true;
  b->onHoverBegin(false);
  b->hoveredSecond = true;
  ASSERT_EQ(view.GetHovered(false).m_key, "r1");
  hovered.clear();
  view.GetInteractiveBox()->onHoverEnd(true);
  EXPECT_FALSE(a->hoveredFirst);
  EXPECT_TRUE(b->hoveredSecond);
  EXPECT_EQ(hovered, (std::vector<std::string>{""}));
  EXPECT_FALSE(view.GetHovered(true).m_valid);
  EXPECT_FALSE(view.GetHovered(false).m_valid);

  // A rebuild empties the group: the old handles are no longer found and no
  // longer reach the view.
  view.Build();
  Frame(view);
  EXPECT_NE(Found(view, view.GetPoints()[0]), a);
  EXPECT_FALSE(a->onRelease || a->onHoverBegin || a->onDeselect || a->onHoverEnd);
}

TEST_F(MultivariateViewScene, AxisIndexLoadsFromTheProjectAndLabelsMarkTheMappedColumns) {
  vxtest::TempDir dir;
  ProjectIO::DBAccessor db;
  db.SetPath(dir.File("db"));
  leveldb::Options options;
  options.create_if_missing = true;
  std::string error;
  ASSERT_TRUE(db.Open(options, &error)) << error;

  Visualization view(core.get(), FloatTable({"a", "b", "c", "d", "e"}, {{"1.5", "2", "1234567", "0.1", "-3"}}));
  struct Case {
    glm::ivec4 stored;
    int columns;  // of the view's table: 4 or 5
    glm::ivec4 loaded;
  };
  const Case cases[] = {
      {{7, 1, 2, 0}, 4, {0, 1, 2, 0}},       // a column the table lacks takes the default
      {{0, 0, 0, 0}, 4, {0, 1, 2, 3}},       // nothing stored: defaults kept
      {{4, 4, 4, 4}, 4, {0, 1, 2, 3}},
      {{4, -1, 3, 2}, 5, {4, -1, 3, 2}},
  };
  for (const Case& c : cases) {
    std::vector<std::shared_ptr<MVD::Column>> columns(view.GetTable().GetColumns());
    if (c.columns == 4 && columns.size() == 5) columns.pop_back();
    if (c.columns == 5 && columns.size() == 4) columns.push_back(std::make_shared<MVD::FloatColumn>("e"));
    view.SetTable(MVD::DataTable("t", columns));
    const int32_t raw[4] = {c.stored.x, c.stored.y, c.stored.z, c.stored.w};
    db.Put(db.ExperimentKey("mvdAxisIndex").c_str(), reinterpret_cast<const char*>(raw), sizeof raw);
    view.LoadAxisIndex(db);
    EXPECT_EQ(view.GetAxisIndex(), c.loaded) << c.stored.x << c.stored.y << c.stored.z << c.stored.w;
  }
  // A damaged value keeps the index.
  db.Put(db.ExperimentKey("mvdAxisIndex").c_str(), "\1\0\0\0", 4);
  view.LoadAxisIndex(db);
  EXPECT_EQ(view.GetAxisIndex(), glm::ivec4(4, -1, 3, 2));

  // Mapped columns are starred in yellow; floats in a stream's default form;
  // a column without the row prints nothing.
  view.SetTable(FloatTable({"a", "b", "c"}, {{"1.5", "2", "1234567"}}));
  view.SetAxis(-1, 1);
  auto ints = std::make_shared<MVD::IntColumn>("n");
  auto texts = std::make_shared<MVD::StringColumn>("s");
  ints->AddValue("r0", "-7");
  texts->AddValue("r0", "beta");
  texts->AddValue("other", "alpha");
  std::vector<std::shared_ptr<MVD::Column>> columns(view.GetTable().GetColumns());
  columns.push_back(ints);
  columns.push_back(texts);
  columns.push_back(std::make_shared<MVD::FloatColumn>("empty"));
  view.GetTable() = MVD::DataTable("t", columns);
  VisualizationPoint point;
  point.m_key = "r0";
  point.m_valid = true;
  EXPECT_EQ(view.BuildLabel(point),
            "<c#FFFF00FF>*a: </c>1.5\n"
            "b: 2\n"
            "<c#FFFF00FF>*c: </c>1.23457e+06\n"
            "n: -7\n"
            "s: beta\n"
            "empty: \n");
}

// The axis index and the moved box go out as records; applied to another
// world state they bring a second view to the same axes and placement.
TEST_F(MultivariateViewScene, ASecondViewFollowsTheSharedAxesAndBox) {
  const MVD::DataTable table = FloatTable({"a", "b", "c", "d"}, {{"1", "2", "3", "4"}, {"2", "3", "4", "5"}});
  Visualization first(core.get(), table);
  first.Build();
  MultiplayerClient& client = *core->GetMultiplayerClient();
  client.SetState(MultiplayerClient::Connected);
  client.ClearQueuedRecords();

  first.SetAxis(3, 0);
  const std::shared_ptr<InteractiveBox>& box = first.GetInteractiveBox();
  const glm::mat4 moved = glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 2.0f, 3.0f)), glm::vec3(2.0f));
  box->grabbed = true;
  box->onGrab();
  box->SetTransform(moved);
  first.Update();
  box->grabbed = false;
  std::vector<uint32_t> types;
  StateSync::WorldState second;
  second.Reset();
  for (const std::string& record : client.GetQueuedRecords()) {
    uint32_t type = 0;
    std::memcpy(&type, record.data(), 4);
    types.push_back(type);
    QX::FileHandle file(new QX::MemoryFile(record.data(), record.size()));
    EXPECT_TRUE(StateProcessorRegister::ProcessState(&second, file, false)) << type;
  }
  EXPECT_EQ(types, (std::vector<uint32_t>{IStateProcessor::MVDAxisIndex, IStateProcessor::MVDTransformation}));
  client.SetState(MultiplayerClient::Disconnected);

  // The session's world state now holds what the records made.
  std::memcpy(World().GetFixedBlock(), second.GetFixedBlock(), StateSync::WorldState::kFixedBlockSize);
  Visualization other(core.get(), table);
  other.Build();
  ASSERT_EQ(other.GetAxisIndex(), glm::ivec4(0, 1, 2, 3));
  other.Update();
  EXPECT_EQ(other.GetAxisIndex(), glm::ivec4(3, 1, 2, 3));
  EXPECT_EQ(other.GetPoints()[0].m_position.x, 0.0f);  // rebuilt on column d
  const glm::mat4 taken = other.GetInteractiveBox()->GetTransform();
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(taken[c][r], moved[c][r], 1e-5f);

  // An all-zero shared index is "unset" and never replaces the view's.
  World().Write<glm::ivec4>(StateSync::WorldState::MVD_AXIS_INDEX, glm::ivec4(0));
  other.Update();
  EXPECT_EQ(other.GetAxisIndex(), glm::ivec4(3, 1, 2, 3));
}

TEST_F(MultivariateViewScene, DrawsLatticeAxesLegendAndPointsAtTheirRadii) {
  auto count = [&](const std::vector<uint32_t>& list, float size) {
    size_t n = 0;
    for (size_t i = 0; i + 1 < list.size(); i += 2)
      n += Renderer().GetVertices()[list[i]].size == size && Renderer().GetVertices()[list[i + 1]].size == size;
    return n;
  };
  // One point: r = 0.025, R = 0.0275; a thousand: 0.002 and 0.008.
  struct Radii {
    size_t n;
    float r, large;
  };
  for (const Radii& c : {Radii{1, 0.025f, 0.0275f}, Radii{1000, 0.002f, 0.008f}}) {
    EXPECT_FLOAT_EQ(Visualization::BaseRadius(c.n), c.r);
    EXPECT_FLOAT_EQ(Visualization::LargeRadius(c.n), c.large);
  }

  // Colour from -2 to 7.5 on a float column, then the same on an int column.
  const MVD::DataTable floats = FloatTable({"x", "y", "z", "c"}, {{"0", "0", "0", "-2"}, {"1", "1", "1", "7.5"},
                                                                  {"0.5", "0.5", "0.5", "3"}});
  Visualization view(core.get(), floats);
  Frame(view);  // the table is new: built in the frame
  ASSERT_EQ(view.GetPoints().size(), 3u);
  EXPECT_EQ(count(Renderer().GetGlowCylinders(), 0.001f), 75u);
  EXPECT_EQ(count(Renderer().GetGlowCylinders(), 0.005f), 5u + 2u);  // the axis strip and the legend bar
  const float r = Visualization::BaseRadius(3);
  EXPECT_EQ(Spheres(), (std::vector<std::pair<float, glm::ivec4>>{{r, glm::ivec4(255, 0, 0, 255)},
                                                                  {r, glm::ivec4(0, 255, 0, 255)},
                                                                  {r, view.GetPoints()[2].m_color}}));
  std::vector<std::string> legend;
  for (const auto& label : view.GetLegendLabels()) legend.push_back(label.text);
  EXPECT_EQ(legend, (std::vector<std::string>{"c", "7.500", "-2.000"}));
  // Three axes of name and max, three legend labels: each a billboard.
  EXPECT_EQ(Renderer().GetBillboards().size(), 9u);

  // A hovered point at R in its colour, the others grey at r / 4; a selected
  // one alone. Its label billboard is added.
  const float large = Visualization::LargeRadius(3);
  const glm::ivec4 grey(100, 100, 100, 100);
  view.GetPoints()[1].m_handle->onHoverBegin(true);
  Frame(view);
  EXPECT_EQ(Spheres(), (std::vector<std::pair<float, glm::ivec4>>{
                           {r / 4, grey}, {large, glm::ivec4(0, 255, 0, 255)}, {r / 4, grey}}));
  EXPECT_EQ(Renderer().GetBillboards().size(), 10u);
  view.GetPoints()[1].m_handle->onRelease();
  Frame(view);
  EXPECT_EQ(Spheres(), (std::vector<std::pair<float, glm::ivec4>>{{large, glm::ivec4(0, 255, 0, 255)}}));
  EXPECT_EQ(view.GetPoints()[1].m_handle->radius, large);

  auto ints = std::make_shared<MVD::IntColumn>("k");
  const char* values[] = {"-2", "7", "3"};
  for (int i = 0; i < 3; ++i) ints->AddValue("r" + std::to_string(i), values[i]);
  std::vector<std::shared_ptr<MVD::Column>> columns(floats.GetColumns());
  columns[3] = ints;
  view.SetTable(MVD::DataTable("t", columns));
  view.Build();
  legend.clear();
  for (const auto& label : view.GetLegendLabels()) legend.push_back(label.text);
  EXPECT_EQ(legend, (std::vector<std::string>{"k", "7", "-2"}));
  // Colours of the owner's own: no legend.
  view.SetCustomizeColorsCallback([](const std::string&, std::vector<VisualizationPoint>&) { return true; });
  view.Build();
  EXPECT_TRUE(view.GetLegendLabels().empty());
  Frame(view);
  EXPECT_EQ(count(Renderer().GetGlowCylinders(), 0.005f), 5u);

  // A text axis with a single category labels the origin.
  auto text = std::make_shared<MVD::StringColumn>("kind");
  text->AddValue("r0", "only");
  Visualization single(core.get(), MVD::DataTable("t", {text}));
  single.Build();
  const auto labels = single.GetAxisLabels();
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].text, "only");
  EXPECT_EQ(labels[0].position, glm::vec3(0.0f, -0.01f, -0.01f));
}

// A missing value on a mapped axis or the colour hides the point instead
// of throwing it far outside the box; the others are placed as before.
TEST_F(MultivariateViewScene, PointsWithMissingValuesAreHidden) {
  auto x = std::make_shared<MVD::FloatColumn>("x");
  auto y = std::make_shared<MVD::IntColumn>("y");
  auto c = std::make_shared<MVD::FloatColumn>("c");
  MVD::DataTable table("t", {x, y, c, c});
  const std::vector<std::vector<std::string>> rows = {
      {"0", "0", "0"}, {"n/a", "1", "1"}, {"1", "?", "1"}, {"1", "1", "x"}, {"0.5", "1", "0.5"}};
  for (size_t r = 0; r < rows.size(); ++r)
    table.AddRow("r" + std::to_string(r), {rows[r][0], rows[r][1], rows[r][2], rows[r][2]});
  Visualization view(core.get(), table);
  Frame(view);
  ASSERT_EQ(view.GetPoints().size(), 5u);
  const bool shown[] = {true, false, false, false, true};
  for (size_t i = 0; i < 5; ++i) {
    const VisualizationPoint& p = view.GetPoints()[i];
    EXPECT_EQ(p.m_handle->enabled, shown[i]) << i;
    for (int k = 0; k < 3; ++k) {
      EXPECT_TRUE(std::isfinite(p.m_position[k])) << i;
      EXPECT_GE(p.m_position[k], 0.0f) << i;
      EXPECT_LE(p.m_position[k], 1.0f) << i;
    }
  }
  EXPECT_EQ(Spheres().size(), 2u);
  for (const GeometryRenderer::Vertex& v : Renderer().GetVertices())
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(std::isfinite(v.position[k]));
}

// The plot drawn on the headless context and read back: the legend bar is
// green at its top and red at its bottom, and every point shows its colour
// where numpy projects it.
constexpr char kProjectedColours[] = R"(
import json, sys
import numpy as np
from PIL import Image
image = np.asarray(Image.open(sys.argv[1]).convert("RGB")).astype(int)
size = image.shape[0]
eye = np.array([0.0, 0.0, 2.2])
f = -eye / np.linalg.norm(eye)
s = np.cross(f, [0.0, 1.0, 0.0]); s /= np.linalg.norm(s)
u = np.cross(s, f)
view = np.identity(4)
view[0, :3], view[1, :3], view[2, :3] = s, u, -f
view[:3, 3] = -view[:3, :3] @ eye
t = 1.0 / np.tan(np.radians(60.0) / 2)
near, far = 0.1, 100.0
proj = np.zeros((4, 4))
proj[0, 0] = proj[1, 1] = t
proj[2, 2] = -(far + near) / (far - near); proj[2, 3] = -2 * far * near / (far - near); proj[3, 2] = -1
out = []
for world in json.loads(sys.argv[2]):
    c = proj @ view @ np.array(world + [1.0])
    x, y = (c[0] / c[3] + 1) / 2 * size, (1 - c[1] / c[3]) / 2 * size
    col, row = int(x), int(y)
    window = image[max(row - 3, 0):row + 4, max(col - 3, 0):col + 4].reshape(-1, 3)
    brightest = window[np.argmax(window.sum(axis=1))]
    out.append(["rgb"[int(np.argmax(brightest))], [col, row]])
print(json.dumps(out))
)";

TEST_F(MultivariateViewScene, APlotDrawnHeadlessShowsTheLegendAndPointsWhereTheyProject) {
  constexpr int kSize = 512;
  const MVD::DataTable table =
      FloatTable({"x", "y", "z", "c"},
                 {{"0.2", "0.5", "0.2", "0"}, {"0.5", "0.5", "0.5", "5"}, {"0.8", "0.5", "0.8", "10"}});
  Visualization view(core.get(), table);
  // Box z up the screen, box y away from the eye.
  glm::mat4 placement(1.0f);
  placement[1] = glm::vec4(0.0f, 0.0f, -1.0f, 0.0f);
  placement[2] = glm::vec4(0.0f, 1.0f, 0.0f, 0.0f);
  placement[3] = glm::vec4(-0.5f, -0.5f, 0.5f, 1.0f);
  view.GetInteractiveBox()->SetTransform(placement);
  GeometryRenderer& renderer = Renderer();
  if (!renderer.GetProgram(GeometryRenderer::TRACE_SPHERE)) renderer.LoadShaders();
  ASSERT_NE(renderer.GetProgram(GeometryRenderer::TRACE_SPHERE), nullptr);
  Frame(view);

  QX::Camera camera;
  vxtest::LookAtOrigin(camera, glm::vec3(0.0f, 0.0f, 2.2f));
  QX::FBO target;
  vxtest::BindClearedTarget(target, kSize);
  renderer.Draw(&camera);
  int width = 0, height = 0;
  const std::vector<glm::u8vec4> pixels = vxtest::ReadFramebufferTopDown(target, width, height);
  ASSERT_EQ(width, kSize);
  const std::string picture = vxtest::TestPicturePath("mvd_scatter_plot");
  ASSERT_TRUE(vxtest::WritePng(picture, width, height, &pixels[0].x));

  std::string worlds = "[";
  std::vector<std::string> expected;
  auto add = [&](const glm::vec3& box, const std::string& colour) {
    const glm::vec3 w(placement * glm::vec4(box, 1.0f));
    worlds += (worlds.size() > 1 ? "," : "") + ("[" + std::to_string(w.x) + "," + std::to_string(w.y) + "," +
                                                 std::to_string(w.z) + "]");
    expected.push_back(colour);
  };
  add(glm::vec3(1.0f, 1.0f, 0.85f), "g");  // legend top
  add(glm::vec3(1.0f, 1.0f, 0.15f), "r");  // legend bottom
  for (size_t i = 0; i < 3; ++i) add(view.GetPoints()[i].m_position, std::string(1, "rbg"[i]));
  worlds += "]";
  const vxtest::ProcessResult result = vxtest::RunPython(kProjectedColours, {picture, worlds});
  ASSERT_ORACLE_OK(result);
  const Json::Value found = vxtest::ParseJson(result.output);
  ASSERT_EQ(found.size(), expected.size()) << result.output;
  for (Json::ArrayIndex i = 0; i < found.size(); ++i)
    EXPECT_EQ(found[i][0].asString(), expected[i]) << i << " at " << found[i][1] << " in " << picture;
}

}  // namespace
