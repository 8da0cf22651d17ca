// The multivariate-data tool on a volume project whose data set has twelve
// columns, with two scripted hands: the source buttons, the axis check
// boxes and the records they share (decoded with struct), the variable list
// and its refresh in the other hand, the radial show/hide button and the
// tool's availability; shared values that cannot be taken.
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <pugixml.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/multivariatedata/mvdloader.h"
#include "foundation/multivariatedata/visualization.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/raster.h"
#include "interactiveobject/interactiveobject.h"
#include "interactiveobject/objectscene.h"
#include "multiplayer/multiplayerclient.h"
#include "projectfileio/projectio.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/worldstate.h"
#include "support/jsontext.h"
#include "support/logcapture.h"
#include "support/menudriver.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/scriptedcontroller.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/components/multivariatedatatool/multivariatedatatoollogic.h"
#include "toolchain/components/multivariatedatatool/multivariatedatatoolmenuhandler.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"
#include "toolchain/toolfactory/toolfactory.h"
#include "virtualdisplay/virtualdisplay.h"

namespace fs = std::filesystem;

namespace {

using Handler = MultivariateDataToolMenuHandler;
using Logic = MultivariateDataToolLogic;

constexpr int kTouchpad = QX::VR::IController::Touchpad;
constexpr int kTrigger = QX::VR::IController::Trigger;
constexpr int kHeld = QX::VR::IController::kTouched | QX::VR::IController::kPressed;
constexpr float kTip = 0.07f;  // the tip lies this far along -z of an unturned controller
constexpr int kColumns = 12;
constexpr int kRows = 5;
const char* const kAxes[] = {"x", "y", "z", "color"};

// The change records' payloads as struct reads them: a byte, four int32 or
// sixteen float32 by record type.
const char* const kDecode =
    "import json, struct, sys\n"
    "formats = {258: '<B', 238: '<4i', 237: '<16f'}\n"
    "out = []\n"
    "for arg in sys.argv[1:]:\n"
    "    kind, payload = arg.split(':')\n"
    "    data = bytes.fromhex(payload)\n"
    "    fmt = formats[int(kind)]\n"
    "    assert struct.calcsize(fmt) == len(data), (kind, len(data))\n"
    "    out.append([int(kind), list(struct.unpack(fmt, data))])\n"
    "print(json.dumps(out))\n";

class MultivariateDataTool : public vxtest::ShippedSessionTest {
 protected:
  struct Hand {
    std::unique_ptr<Tool> tool;
    std::shared_ptr<vxtest::ScriptedController> controller;
    RadialMenuComponent* radial = nullptr;
    Logic* logic = nullptr;
    Handler* menu = nullptr;
    std::unique_ptr<Widget> panel;

    Widget* List() const { return panel->FindByName(Handler::kList); }
    std::string SourceText() const {
      const auto* label = dynamic_cast<Label*>(panel->FindByName(Handler::kSourceLabel));
      return label ? label->GetText() : "<missing>";
    }
    // The ticked boxes of a variable's item, as "x", "y", "z", "color".
    std::vector<std::string> Ticks(const std::string& variable) const {
      std::vector<std::string> ticks;
      Widget* item = nullptr;
      for (Widget* child : List()->GetChildren())
        if (child->GetName() == variable) item = child;
      if (!item) return {"<no item>"};
      for (const char* axis : kAxes) {
        const auto* box = dynamic_cast<CheckBox*>(item->FindByName(std::string(axis) + "_checkbox"));
        if (box && box->IsChecked()) ticks.push_back(axis);
      }
      return ticks;
    }
  };

  void SetUp() override {
    vxtest::ShippedSessionTest::SetUp();
    if (IsSkipped()) return;
    ConfigManager::SetVariable("demoMode", false);
    ConfigManager::SetVariable("primaryRadialMenuTouchpadMode", false);
    core = std::make_unique<Core>(glm::ivec2(72, 72));
    target.Init(72, 72, true, false, true, false);
    target.Bind();
    MakeHand(right, true);
    MakeHand(left, false);
    core->GetVirtualDisplay()->SetControllers(right.controller, left.controller);
    core->GetVRWorldTransform()->SetTrackedPoint({1.0f, 0.0f, 1.5f});
    project = Open(MakeProject(true));
  }
  void TearDown() override {
    if (!IsSkipped()) QX::FBO::BindDefault();
    for (Hand* hand : {&right, &left}) {
      hand->panel.reset();
      hand->tool.reset();
    }
    for (const char* name : {"demoMode", "primaryRadialMenuTouchpadMode"}) ConfigManager::ResetVariable(name);
    vxtest::EndCoreSession(core);
    vxtest::SettingsHomeTest::TearDown();
  }

  void MakeHand(Hand& hand, bool isRight) {
    hand.tool = std::make_unique<Tool>(core.get(), "MultivariateDataTool");
    hand.tool->SetIsRight(isRight);
    hand.controller = std::make_shared<vxtest::ScriptedController>("scripted", isRight ? 1 : 2, isRight);
    hand.controller->m_isRight = isRight;
    hand.tool->SetController(hand.controller);
    hand.radial = hand.tool->AddComponent<RadialMenuComponent>();
    hand.radial->SetPriority(10);
    hand.logic = hand.tool->AddComponent<Logic>();
    hand.logic->SetPriority(5);
    hand.logic->Initialise(pugi::xml_node());
    hand.menu = hand.tool->AddComponent<Handler>();
    hand.menu->SetInputMode(ToolComponent::Always);
    hand.tool->SortComponents();
    hand.menu->Subscribe(*core->GetEventManager(), isRight ? 8 : 16);
  }

  // An empty 8^3 volume; with a data set, a table of twelve float columns
  // "v1".."v12" over five rows, imported as the project's data set.
  std::string MakeProject(bool withData) {
    const fs::path root = fs::path(Home()) / "projects";
    fs::create_directories(root);
    const std::string name = withData ? "Cells" : "Plain";
    {
      ProjectIO::Project store = ProjectIO::CreateProject(root, name);
      store.Init(ProjectIO::UINT8, ProjectIO::SingleChannel, glm::ivec3(4, 4, 4), 1, 1);
      for (int id = 0; id < 9; ++id) {
        Raster block = Raster::ConstructEmpty(Raster::R8, glm::ivec3(4, 4, 4));
        EXPECT_TRUE(store.AddBlock(block, 0, id, MemoryReservation(), false));
      }
      store.FinilizeConversion();
      if (withData) {
        const fs::path csv = fs::path(Home()) / "cells.csv";
        std::ofstream out(csv);
        for (int c = 1; c <= kColumns; ++c) out << (c > 1 ? "," : "") << "v" << c;
        out << "\n";
        for (int r = 0; r < kRows; ++r) {
          for (int c = 1; c <= kColumns; ++c) out << (c > 1 ? "," : "") << r * c;
          out << "\n";
        }
        out.close();
        ProjectIO::DBAccessor db = store.GetDBAccessor();
        EXPECT_TRUE(MVD::Loader(db).IngestFromCSV(csv, true));
        db.PutExperimentString("mvdName", "cells");
      }
    }
    return (root / name).string();
  }

  VoxelProject* Open(const std::string& path) {
    auto* opened = new VoxelProject(core.get());
    opened->Init();
    core->SetProject(opened);
    EXPECT_TRUE(opened->OpenProjectFile(path.c_str(), false));
    target.Bind();
    return opened;
  }

  void LoadPanels() {
    for (Hand* hand : {&right, &left}) {
      hand->panel.reset(hand->menu->LoadMenu());
      ASSERT_NE(hand->panel, nullptr);
    }
  }

  void Send(const Hand& hand, const std::string& name, const std::string& argument = {}, int value = 0) {
    vxtest::SendGUIAction(*core->GetEventManager(), name, argument, 0.0f, 0.0f, false, value,
                          hand.tool->IsRight() ? 8 : 16);
  }

  MultiplayerClient& Client() { return *core->GetMultiplayerClient(); }
  StateSync::WorldState& World() { return *core->GetWorldState(); }
  int Source() { return World().Read<uint8_t>(StateSync::WorldState::MVD_SOURCE); }
  void SetSource(int source) { World().Write<uint8_t>(StateSync::WorldState::MVD_SOURCE, uint8_t(source)); }
  std::shared_ptr<MVD::Visualization> View(int source) {
    const auto found = project->GetMultivariateDataMap().find(static_cast<MVD::DataSource>(source));
    return found != project->GetMultivariateDataMap().end() ? found->second : nullptr;
  }
  // Whether the box is in the scene's "Default" group, once (it stays there).
  bool InDefaultGroup(const std::shared_ptr<InteractiveBox>& box) {
    ObjectScene& scene = *core->GetObjectScene();
    if (!scene.RemoveObject(box, "Default")) return false;
    const bool twice = scene.RemoveObject(box, "Default");
    scene.AddObject(box, "Default");
    return !twice;
  }

  // The queued scatter-plot records, decoded.
  Json::Value Records() {
    std::vector<std::string> args;
    for (const std::string& record : Client().GetQueuedRecords()) {
      uint32_t type = 0;
      std::memcpy(&type, record.data(), 4);
      if (type == IStateProcessor::MVDSource || type == IStateProcessor::MVDAxisIndex ||
          type == IStateProcessor::MVDTransformation)
        args.push_back(std::to_string(type) + ":" + vxtest::Hex(record.substr(4)));
    }
    if (args.empty()) return Json::Value(Json::arrayValue);
    const vxtest::ProcessResult result = vxtest::RunPython(kDecode, args);
    EXPECT_ORACLE_OK(result);
    return vxtest::ParseJson(result.output);
  }
  static std::vector<int> Types(const Json::Value& records) {
    std::vector<int> types;
    for (const Json::Value& r : records) types.push_back(r[0].asInt());
    return types;
  }
  static glm::ivec4 Axes(const Json::Value& record) {
    return {record[1][0].asInt(), record[1][1].asInt(), record[1][2].asInt(), record[1][3].asInt()};
  }

  void Connect() {
    Client().SetState(MultiplayerClient::Connected);
    Client().ClearQueuedRecords();
  }

  // Chooses radial section 0 as a user does: the touchpad opens the menu at
  // the tip, the tip goes up, the trigger chooses.
  void ChooseSectionZero(Hand& hand) {
    const glm::vec3 centre(0.0f, 0.0f, 1.0f);
    auto tipAt = [&](const glm::vec3& tip) { hand.controller->SetPosition(tip + glm::vec3(0.0f, 0.0f, kTip)); };
    auto dispatch = [&](int button, bool press) {
      hand.controller->SetButton(button, press ? kHeld : 0);
      return hand.tool->Dispatch([&](const std::shared_ptr<ToolComponent>& c) {
        return press ? c->OnPress(hand.controller, nullptr, button) : c->OnRelease(hand.controller, nullptr, button);
      });
    };
    tipAt(centre);
    dispatch(kTouchpad, true);
    hand.radial->Update(0.01f);
    tipAt(centre + glm::vec3(0.0f, 0.0f, 0.1f));
    hand.radial->Update(0.01f);
    ASSERT_EQ(hand.radial->GetSection(), 0);
    dispatch(kTrigger, true);
    dispatch(kTrigger, false);
    dispatch(kTouchpad, false);
  }
  // The texture the radial button 0 shows.
  static const QX::Texture* ButtonIcon(const Hand& hand) {
    Widget* icon = hand.radial->GetPanel()->GetChildren().at(0)->GetChildren().at(0);
    const auto& textures = icon->GetProxy().GetMaterial()->GetTextures();
    return textures.empty() ? nullptr : textures[0].get();
  }

  std::unique_ptr<Core> core;
  QX::FBO target;
  Hand right;
  Hand left;
  VoxelProject* project = nullptr;
};

TEST_F(MultivariateDataTool, TheShippedToolOffersToHideThePlot) {
  ToolFactory factory(core.get());
  factory.LoadTools(std::weak_ptr<Toolchain>());
  for (const bool isRight : {true, false}) {
    const std::shared_ptr<Tool> tool =
        isRight ? factory.FindRightTool("MultivariateDataTool") : factory.FindLeftTool("MultivariateDataTool");
    ASSERT_NE(tool, nullptr);
    EXPECT_NE(tool->GetComponent<Logic>(), nullptr);
    EXPECT_NE(tool->GetMenuHandler<Handler>(), nullptr);
    ASSERT_NE(tool->GetRadialMenu(), nullptr);
    EXPECT_EQ(tool->GetRadialMenu()->GetButtonLabel(0), "Hide Scatter Plot") << isRight;
  }
}

TEST_F(MultivariateDataTool, TheProjectShowsItsDataSetAsTwoSourcesBesideTheMaskStatistics) {
  for (int source : {1, 3}) {
    ASSERT_NE(View(source), nullptr) << source;
    EXPECT_EQ(View(source)->GetTable().GetColumns().size(), size_t(kColumns));
    EXPECT_EQ(View(source)->GetAxisIndex(), glm::ivec4(0, 1, 2, 3));
  }
  EXPECT_EQ(View(0), nullptr);
  ASSERT_NE(View(2), nullptr);
  EXPECT_EQ(View(2)->GetTable().GetColumns()[0]->GetName(), "Mask ID");
  EXPECT_EQ(View(1)->GetInteractiveBox()->GetTransform(),
            glm::translate(glm::mat4(1.0f), glm::vec3(-2.5f, 0.0f, 0.5f)));
  EXPECT_FALSE(right.logic->IsUnavailable());
}

// Opening reads the stored axes (as the project saved them), builds the
// imported plot, tells the session its source, placement and axes, and puts
// its box in "Default" (the closed project's box leaves it); a project
// without a data set tells source 0.
TEST_F(MultivariateDataTool, OpeningLoadsTheSavedAxesAndSharesTheImportedPlot) {
  const glm::ivec4 axes(3, 0, 11, 5);
  for (int slot = 0; slot < 4; ++slot) View(1)->SetAxis(axes[slot], slot);
  project->SaveAnnotationMVDAxisIndex();
  const std::shared_ptr<InteractiveBox> closedBox = View(1)->GetInteractiveBox();
  ASSERT_TRUE(InDefaultGroup(closedBox));
  Connect();
  project = Open((fs::path(Home()) / "projects" / "Cells").string());
  EXPECT_FALSE(InDefaultGroup(closedBox));  // left the scene with its project
  const std::shared_ptr<MVD::Visualization> view = View(1);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->GetAxisIndex(), axes);
  ASSERT_EQ(view->GetPoints().size(), size_t(kRows));
  EXPECT_NE(view->GetPoints()[0].m_handle, nullptr);
  EXPECT_EQ(View(3)->GetPoints().size(), size_t(kRows));
  const Json::Value records = Records();
  EXPECT_EQ(Types(records), (std::vector<int>{IStateProcessor::MVDSource, IStateProcessor::MVDTransformation,
                                              IStateProcessor::MVDAxisIndex}));
  if (records.size() == 3) { EXPECT_EQ(Axes(records[2]), axes); }
  EXPECT_TRUE(InDefaultGroup(view->GetInteractiveBox()));

  Client().ClearQueuedRecords();
  project = Open(MakeProject(false));
  EXPECT_EQ(Types(Records()), (std::vector<int>{IStateProcessor::MVDSource}));
  EXPECT_EQ(View(1), nullptr);
}

// Each switch steps the source around 0..3, names it, clears the old plot,
// publishes and builds the new one and moves its box into "Default"; the
// mask tables turn the octree's voxel counting on.
TEST_F(MultivariateDataTool, SourceButtonsStepAroundTheSources) {
  LoadPanels();
  const struct {
    int from;
    const char* action;
    int to;
    const char* text;
  } cases[] = {{3, "next_source", 0, "None"},          {0, "previous_source", 3, "Mask Annotation"},
               {0, "next_source", 1, "Annotation"},    {1, "next_source", 2, "Mask Statistics"},
               {2, "previous_source", 1, "Annotation"}, {2, "next_source", 3, "Mask Annotation"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " from " + std::to_string(c.from));
    SetSource(c.from);
    project->GetOctree()->SetCountVolume(false);
    const std::shared_ptr<MVD::Visualization> old = View(c.from);
    if (old) {
      core->GetObjectScene()->RemoveObject(old->GetInteractiveBox(), "Default");
      core->GetObjectScene()->AddObject(old->GetInteractiveBox(), "Default");
      old->OnPointHoverStart(MVD::VisualizationPoint{{}, {}, nullptr, "", "row", true}, true);
    }
    Send(right, c.action);
    EXPECT_EQ(Source(), c.to) << "alone, the world state takes the source";
    EXPECT_EQ(right.SourceText(), c.text);
    EXPECT_EQ(project->GetOctree()->GetCountVolume(), c.to >= 2);
    if (old) {
      EXPECT_FALSE(old->GetHovered(true).m_valid) << "the old plot is cleared";
      EXPECT_FALSE(InDefaultGroup(old->GetInteractiveBox()));
    }
    if (const std::shared_ptr<MVD::Visualization> now = View(c.to)) {
      EXPECT_TRUE(InDefaultGroup(now->GetInteractiveBox()));
      EXPECT_EQ(now->GetPoints().size(), c.to == 2 ? 0u : size_t(kRows));
      EXPECT_EQ(now->GetMenuFlags(), std::make_pair(true, true));
    }
  }

  // Reloaded on source 3 the label reads differently; an out-of-range
  // source shows "None".
  SetSource(3);
  LoadPanels();
  EXPECT_EQ(right.SourceText(), "Masks Annotations");
  SetSource(9);
  LoadPanels();
  EXPECT_EQ(right.SourceText(), "None");

  // In a session the switch goes out as records; the world state waits for the server.
  Connect();
  SetSource(0);
  Send(right, "next_source");
  EXPECT_EQ(Source(), 0);
  const Json::Value records = Records();
  ASSERT_EQ(Types(records), (std::vector<int>{258, 237, 238}));
  EXPECT_EQ(records[0][1][0].asInt(), 1);
  const glm::mat4 box = View(1)->GetInteractiveBox()->GetTransform();
  for (int k = 0; k < 16; ++k) EXPECT_FLOAT_EQ(records[1][1][k].asFloat(), box[k / 4][k % 4]) << k;
  EXPECT_EQ(Axes(records[2]), glm::ivec4(0, 1, 2, 3));

  // While a narration plays the session's source stays.
  Client().SetState(MultiplayerClient::Disconnected);
  Client().SetIsNarrationPlaying(true);
  Send(right, "next_source");
  EXPECT_EQ(Source(), 0);
  Client().SetIsNarrationPlaying(false);
}

// A variable takes one axis at a time and an axis one variable.
TEST_F(MultivariateDataTool, CheckBoxesMoveVariablesBetweenAxes) {
  SetSource(1);
  LoadPanels();
  const std::shared_ptr<MVD::Visualization> view = View(1);
  Connect();

  // "v1" holds x; checking its y box frees x and takes y from "v2".
  Send(right, "var_y", "v1", 1);
  EXPECT_EQ(view->GetAxisIndex(), glm::ivec4(-1, 0, 2, 3));
  EXPECT_EQ(right.Ticks("v1"), std::vector<std::string>{"y"});
  EXPECT_EQ(right.Ticks("v2"), std::vector<std::string>{});
  Json::Value records = Records();
  ASSERT_EQ(Types(records), (std::vector<int>{238, 238, 237, 238}));
  EXPECT_EQ(Axes(records[0]), glm::ivec4(-1, 1, 2, 3));
  EXPECT_EQ(Axes(records[1]), glm::ivec4(-1, 0, 2, 3));
  EXPECT_EQ(Axes(records[3]), glm::ivec4(-1, 0, 2, 3));
  EXPECT_FLOAT_EQ(records[2][1][12].asFloat(), -2.5f) << "the box's place";
  EXPECT_EQ(view->GetPoints().size(), size_t(kRows)) << "rebuilt";

  // Unticking the colour box empties the colour axis.
  Client().ClearQueuedRecords();
  Send(right, "var_color", "v4", 0);
  EXPECT_EQ(view->GetAxisIndex(), glm::ivec4(-1, 0, 2, -1));
  records = Records();
  ASSERT_EQ(Types(records), (std::vector<int>{238, 237, 238}));
  EXPECT_EQ(Axes(records[2]), glm::ivec4(-1, 0, 2, -1));

  // No column of that name, an axis of another name, another hand's mask: nothing.
  Client().ClearQueuedRecords();
  const struct {
    const char* action;
    const char* variable;
    int value;
  } ignored[] = {{"var_y", "v13", 1}, {"var_y", "", 0}, {"var_w", "v5", 1}, {"var_w", "v3", 0}, {"var", "v5", 1}};
  for (const auto& c : ignored) Send(right, c.action, c.variable, c.value);
  EXPECT_EQ(view->GetAxisIndex(), glm::ivec4(-1, 0, 2, -1));
  EXPECT_TRUE(Client().GetQueuedRecords().empty());
  EXPECT_EQ(right.Ticks("v5"), std::vector<std::string>{});
}

// Twelve items, 1/12 to 12/12, 175 points apart; the other hand's list
// re-ticks on its next update, and a source switch rebuilds it.
TEST_F(MultivariateDataTool, TheListFollowsTheTableAndTheOtherHand) {
  SetSource(1);
  LoadPanels();
  auto* list = dynamic_cast<ScrollWindow*>(right.List());
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->GetChildren().size(), size_t(kColumns));
  EXPECT_FLOAT_EQ(list->GetContentLength(), 2100.0f);
  EXPECT_FLOAT_EQ(list->GetSnapInterval(), 175.0f);
  for (int v = 0; v < kColumns; ++v) {
    Widget* item = list->GetChildren()[size_t(v)];
    const std::string name = "v" + std::to_string(v + 1);
    EXPECT_EQ(item->GetName(), name);
    EXPECT_EQ(dynamic_cast<Label*>(item->FindByName("var_name"))->GetText(), name);
    EXPECT_EQ(dynamic_cast<Label*>(item->FindByName("var_number"))->GetText(),
              std::to_string(v + 1) + "/" + std::to_string(kColumns));
    Widget* root = item->GetChildren().at(0);
    EXPECT_EQ(root->GetName(), name);
    ASSERT_FALSE(root->GetLayoutConstraints().empty());
    bool placed = false;
    for (const LayoutConstraint& c : root->GetLayoutConstraints())
      if (c.kind == LayoutConstraint::TOP)
        placed = c.unit == LayoutConstraint::PT && c.value == 175.0f * float(v);
    EXPECT_TRUE(placed) << name;
    EXPECT_EQ(right.Ticks(name), v < 4 ? std::vector<std::string>{kAxes[v]} : std::vector<std::string>{});
    EXPECT_EQ(item->FindByName("y_checkbox")->GetInputMask(), 8) << "the right hand's panel group";
    EXPECT_EQ(left.List()->GetChildren()[size_t(v)]->FindByName("y_checkbox")->GetInputMask(), 16);
  }

  // A change in the right hand's panel; the left hand's list catches up on
  // its own update, whichever menu updates first.
  Send(right, "var_x", "v7", 1);
  right.menu->Update(0.01f);
  EXPECT_EQ(View(1)->GetMenuFlags(), std::make_pair(false, true));
  EXPECT_EQ(left.Ticks("v1"), std::vector<std::string>{"x"}) << "not yet";
  left.menu->Update(0.01f);
  EXPECT_EQ(left.Ticks("v1"), std::vector<std::string>{});
  EXPECT_EQ(left.Ticks("v7"), std::vector<std::string>{"x"});
  EXPECT_EQ(View(1)->GetMenuFlags(), std::make_pair(false, false));
  EXPECT_EQ(left.List()->GetChildren().size(), size_t(kColumns)) << "re-ticked, not rebuilt";

  // A switch to the mask statistics: both lists are rebuilt with its columns.
  Send(left, "next_source");
  for (Hand* hand : {&right, &left}) {
    hand->menu->Update(0.01f);
    ASSERT_EQ(hand->List()->GetChildren().size(), View(2)->GetTable().GetColumns().size());
    EXPECT_EQ(hand->List()->GetChildren()[0]->GetName(), "Mask ID");
    EXPECT_EQ(hand->menu->GetShownSource(), 2);
  }
}

TEST_F(MultivariateDataTool, RadialButtonZeroShowsOrHidesThePlotOfThatPress) {
  const QX::Texture* show = QX::TextureManager::GetInstance().GetTexture("show.pvr", true).get();
  const QX::Texture* hide = QX::TextureManager::GetInstance().GetTexture("hide.pvr", true).get();
  EXPECT_EQ(right.radial->GetButtonLabel(0), "Hide Scatter Plot");
  EXPECT_EQ(ButtonIcon(right), hide);

  SetSource(1);
  const std::shared_ptr<MVD::Visualization> view = View(1);
  view->SetVisible(false);
  EXPECT_FALSE(view->GetInteractiveBox()->enabled);
  EXPECT_FALSE(right.logic->OnPress(right.controller, nullptr, kTouchpad)) << "the radial menu gets it too";
  EXPECT_EQ(right.radial->GetButtonLabel(0), "Show Scatter Plot");
  EXPECT_EQ(ButtonIcon(right), show);

  ChooseSectionZero(right);
  EXPECT_TRUE(view->IsVisible());
  EXPECT_TRUE(view->GetInteractiveBox()->enabled);
  EXPECT_EQ(right.radial->GetButtonLabel(0), "Show Scatter Plot") << "until the next press";
  ChooseSectionZero(right);
  EXPECT_FALSE(view->IsVisible()) << "the press set the button to hide";

  // Other buttons pass and change nothing; a source without a plot blanks the button.
  EXPECT_FALSE(right.logic->OnPress(right.controller, nullptr, kTrigger));
  EXPECT_EQ(right.radial->GetButtonLabel(0), "Hide Scatter Plot");
  for (int source : {0, 9}) {
    SetSource(source);
    EXPECT_FALSE(right.logic->OnPress(right.controller, nullptr, kTouchpad));
    EXPECT_EQ(right.radial->GetButtonLabel(0), "") << source;
    EXPECT_NE(ButtonIcon(right), show);
    EXPECT_NE(ButtonIcon(right), hide);
  }
}

// A source byte beyond the table from the session: no button, no list, and
// no change from the panel's boxes.
TEST_F(MultivariateDataTool, AMalformedSharedSourceChangesNothing) {
  SetSource(9);
  LoadPanels();
  EXPECT_TRUE(right.List()->GetChildren().empty());
  const glm::ivec4 before = View(1)->GetAxisIndex();
  Send(right, "var_y", "v1", 1);
  right.menu->Update(0.01f);
  EXPECT_EQ(View(1)->GetAxisIndex(), before);
  EXPECT_TRUE(right.List()->GetChildren().empty());
  EXPECT_EQ(Source(), 9);
}

// Shared axes and placements are taken when they fit the table and are
// finite; others are refused with one log line each.
TEST_F(MultivariateDataTool, MalformedSharedAxesAndPlacementsAreRefused) {
  SetSource(1);
  const std::shared_ptr<MVD::Visualization> view = View(1);
  const glm::mat4 placed = view->GetInteractiveBox()->GetTransform();
  const float nan = std::nanf("");
  const struct {
    glm::ivec4 axes;
    bool taken;
  } axes[] = {{{11, -1, 0, 5}, true}, {{12, 0, 1, 2}, false}, {{0, -2, 1, 2}, false}, {{0, 0, 0, 0}, false}};
  for (const auto& c : axes) {
    const glm::ivec4 before = view->GetAxisIndex();
    World().Write<glm::ivec4>(StateSync::WorldState::MVD_AXIS_INDEX, c.axes);
    vxtest::LogCapture log;
    view->Update();
    view->Update();
    EXPECT_EQ(view->GetAxisIndex(), c.taken ? c.axes : before) << c.axes.x << " " << c.axes.y;
    const bool zero = c.axes == glm::ivec4(0);
    EXPECT_EQ(log.Count("refused"), c.taken || zero ? 0 : 1) << log.Text();
  }

  const glm::mat4 moved = glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 2.0f, 3.0f));
  glm::mat4 broken = moved;
  broken[3][1] = nan;
  glm::mat4 flat(0.0f);  // no axes: no scale to take
  flat[3] = glm::vec4(1.0f);
  const struct {
    glm::mat4 shared;
    bool taken;
  } placements[] = {{moved, true}, {broken, false}, {flat, false}};
  glm::mat4 now = placed;
  for (const auto& c : placements) {
    World().Write<glm::mat4>(StateSync::WorldState::MVD_TRANSFORMATION, c.shared);
    vxtest::LogCapture log;
    view->Update();
    view->Update();
    if (c.taken) now = c.shared;
    EXPECT_EQ(view->GetInteractiveBox()->GetTransform(), now);
    EXPECT_EQ(log.Count("refused"), c.taken ? 0 : 1) << log.Text();
  }

  // A hand moving the box sends it each frame and is not overruled.
  Connect();
  const std::shared_ptr<InteractiveBox> box = view->GetInteractiveBox();
  box->grabbed = true;
  box->onGrab();
  box->SetTransform(glm::translate(glm::mat4(1.0f), glm::vec3(0.5f)));
  view->Update();
  box->grabbed = false;
  view->Update();
  EXPECT_EQ(Types(Records()), (std::vector<int>{237, 237}));
  EXPECT_EQ(box->GetTransform(), glm::translate(glm::mat4(1.0f), glm::vec3(0.5f)));
  // A hidden plot follows nothing.
  view->SetVisible(false);
  World().Write<glm::ivec4>(StateSync::WorldState::MVD_AXIS_INDEX, glm::ivec4(1, 2, 3, 4));
  view->Update();
  EXPECT_NE(view->GetAxisIndex(), glm::ivec4(1, 2, 3, 4));
  // Shown again, the project's frame brings it up to date.
  view->SetVisible(true);
  project->Update(0.01f);
  EXPECT_EQ(view->GetAxisIndex(), glm::ivec4(1, 2, 3, 4));
}

TEST_F(MultivariateDataTool, UnavailableWithoutAVolumeProjectOrAnyColumns) {
  LoadPanels();
  for (const auto& [source, view] : project->GetMultivariateDataMap())
    view->SetTable(MVD::DataTable());
  EXPECT_TRUE(right.logic->IsUnavailable());
  project->GetMultivariateDataMap()[MVD::DataSource::AnnotatedMasks] = nullptr;
  EXPECT_TRUE(right.logic->IsUnavailable());

  core->SetProject(nullptr);
  project = nullptr;
  EXPECT_TRUE(right.logic->IsUnavailable());
  EXPECT_FALSE(right.logic->OnPress(right.controller, nullptr, kTouchpad));
  EXPECT_EQ(right.radial->GetButtonLabel(0), "Hide Scatter Plot") << "unchanged";
  right.menu->Update(0.01f);
  EXPECT_EQ(right.SourceText(), "");
  EXPECT_TRUE(right.List()->GetChildren().empty());
  Send(right, "next_source");  // nothing to switch
  right.panel.reset(right.menu->LoadMenu());
  EXPECT_EQ(right.SourceText(), "");

  // A project without a data set still has the mask statistics to plot.
  project = Open(MakeProject(false));
  EXPECT_EQ(View(1), nullptr);
  EXPECT_FALSE(right.logic->IsUnavailable());
}

}  // namespace
