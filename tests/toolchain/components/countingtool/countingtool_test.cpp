// The counting tool's controller input on a real project: trigger edits by
// colour, distance and touchpad, proofreading edits, the eraser on the grip,
// the records the edits leave in the project, the decisions after an
// automatic count, and the readout on the controller.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "countingtoolfixture.h"
#include "interactiveobject/interactiveobject.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "support/glscene.h"
#include "support/jsontext.h"
#include "vrscene/confirmationprompt.h"
#include "vrscene/hud.h"

namespace {

using vxtest::CountingToolTest;

// Drives the counting tool through presses and releases at chosen tip positions and checks the
// points, stored records, prompts and readout that result. The fixture scales the project so that
// the pick radius is a round number and records where a press really lands; the edit tests place
// their points relative to that. Button state and button events are set separately, because the
// tool's logic looks at both. Prompts and the readout move on with Update, so tests call it
// between an action and its check.
class CountingTool : public CountingToolTest {
 protected:
  void SetUp() override {
    CountingToolTest::SetUp();
    if (IsSkipped()) return;
    OpenVolume();
    // A pick radius of exactly 0.25 object units: a scale 4 x 0.02.
    Placement().SetScale(0.08f);
    // The scale is the radius times a power of two, so the float division is exact. The case with
    // a point at exactly the radius relies on this.
    ASSERT_EQ(CountingToolLogic::kPickRadius / Placement().GetScale(), 0.25f);
    TipAt(right, kPress);
    // Where the press lands, in the project's coordinates.
    right.scene->SetColor(CountingToolScene::kEraser);
    // With the eraser chosen a press adds no point, so the landing position is learnt without
    // leaving anything in the project.
    Press(right, kTrigger);
    m_press = right.logic->GetPressPosition();
    right.scene->SetColor(0);
    // The press passes through the placement's transforms and may differ from kPress by rounding,
    // so the tests measure from m_press. Being fatal, a miss here keeps the test body from
    // running.
    ASSERT_LT(glm::distance(m_press, kPress), 1e-3f);
  }

  // Gives the counted points as x offsets from the given point with their colours. Sorting makes
  // the result independent of the order in which the list holds them; y must match exactly, as the
  // cases move points along x alone.
  static std::vector<std::pair<float, int>> Counted(CountingPointManager& points, const glm::vec3& from) {
    std::vector<std::pair<float, int>> out;
    for (const CountingPointManager::ColorPoint& p : points.GetCountPointList()) {
      EXPECT_EQ(p.position.y, from.y);
      out.emplace_back(p.position.x - from.x, p.color);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The same for the temporary points, which are compared without a colour.
  static std::vector<float> Temporary(CountingPointManager& points, const glm::vec3& from) {
    std::vector<float> out;
    for (const glm::vec3& p : points.GetTempPoints()) out.push_back(p.x - from.x);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The application gives the text engine its program at start-up; the
  // fonts come from Debian's DejaVu package (the build packs them).
  void UseTextEngine() {
    TextEngine::GetInstance().SetShader(QX::ShaderManager::GetInstance().GetShader("textShader.fs", "textShader.vs"));
    // The link has to exist before the font styles are loaded below, and the search path must lead
    // to it. This call throws if it cannot make the link.
    std::filesystem::create_directory_symlink("/usr/share/fonts/truetype/dejavu", Home() + "/fonts");
    QX::FileSystem::AddResourcesSearchPath(QX::FileSystem::Path(Home()));
    m_core->LoadFontStyles();
  }

  const glm::vec3 kPress{1.5f, -0.5f, 0.75f};
  glm::vec3 m_press{0.0f};
};

// Points are placed and read as x offsets from the press (offsets that the
// press's x plus the offset keeps exactly).
TEST_F(CountingTool, TriggerEditsByColourDistanceAndTouchpad) {
  using Offsets = std::vector<std::pair<float, int>>;
  // State 0 is counting and 1 is proofreading. Counted points carry a colour, temporary ones are
  // the candidates that proofreading works on.
  struct Case {
    const char* name;
    int state;
    int colour;
    int touchpad;
    Offsets counted;
    std::vector<float> temporary;
    Offsets expectedCounted;
    std::vector<float> expectedTemporary;
  };
  const int touched = QX::VR::IController::kTouched;
  const int pressed = QX::VR::IController::kPressed;
  // With a radius of 0.25, offsets of 0.125 and 0.1875 are near, while 0.375 is not, and neither
  // is 0.25 itself, since the test is strict. So the eraser takes the point at 0.1875 and leaves
  // the one at 0.5. Recolouring keeps the point's place at 0.125, but a proofreading move brings
  // it to the press at 0.
  const Case cases[] = {
      {"nothing near adds", 0, 2, 0, {{0.375f, 2}}, {}, {{0.0f, 2}, {0.375f, 2}}, {}},
      {"near another colour recolours in place", 0, 3, 0, {{0.125f, 0}}, {}, {{0.125f, 3}}, {}},
      {"touched touchpad adds beside", 0, 3, touched, {{0.125f, 0}}, {}, {{0.0f, 3}, {0.125f, 0}}, {}},
      {"pressed touchpad adds beside", 0, 3, pressed, {{0.125f, 0}}, {}, {{0.0f, 3}, {0.125f, 0}}, {}},
      {"near the same colour adds", 0, 3, 0, {{0.125f, 3}}, {}, {{0.0f, 3}, {0.125f, 3}}, {}},
      {"eraser inside the radius", 0, 7, 0, {{0.1875f, 1}, {0.5f, 1}}, {}, {{0.5f, 1}}, {}},
      {"eraser at exactly the radius", 0, 7, 0, {{0.25f, 1}}, {}, {{0.25f, 1}}, {}},
      {"eraser with nothing near", 0, 7, 0, {}, {}, {}, {}},
      {"proofreading moves a candidate", 1, 0, 0, {}, {0.125f}, {}, {0.0f}},
      {"proofreading adds beside with the touchpad", 1, 0, touched, {}, {0.125f}, {}, {0.0f, 0.125f}},
      {"proofreading adds far from everything", 1, 0, 0, {}, {0.375f}, {}, {0.0f, 0.375f}},
      {"proofreading moves a counted point, keeping its colour", 1, 0, 0, {{0.125f, 4}}, {}, {{0.0f, 4}}, {}},
      {"proofreading erases a candidate", 1, 7, 0, {}, {0.125f, 0.25f}, {}, {0.25f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one project, so both lists are emptied and the state goes back to counting
    // before the next case fills them.
    Points().EraseAllPoints();
    Points().ClearTempPoints(false);
    Points().SetState(0);
    for (const auto& [dx, colour] : c.counted) Points().InsertPoint(m_press + glm::vec3(dx, 0, 0), colour);
    // Counted points went in while counting; the candidates follow once the case's own state is
    // set.
    Points().SetState(c.state);
    for (float dx : c.temporary) Points().AddTempPoint(m_press + glm::vec3(dx, 0, 0));
    right.scene->SetColor(c.colour);
    // Sets the held state without an event; a 0 also clears what the case before left.
    right.controller->SetButton(kTouchpad, c.touchpad);
    EXPECT_TRUE(Press(right, kTrigger));
    // The release must be taken too but must not edit again, which the comparison after it would
    // show as an extra or missing point.
    EXPECT_TRUE(Release(right, kTrigger));
    EXPECT_EQ(Counted(Points(), m_press), c.expectedCounted);
    EXPECT_EQ(Temporary(Points(), m_press), c.expectedTemporary);
  }
  Points().SetState(0);
}

TEST_F(CountingTool, APressNearTheOriginWithoutPointsAddsAtThePress) {
  // The nearest point of an empty list is a "none" at the origin.
  Points().EraseAllPoints();
  // The tip is 0.1 from the origin, inside the radius of 0.25, so taking the empty list's answer
  // for a real point would recolour or move it instead of adding one.
  TipAt(right, glm::vec3(0.1f, 0.0f, 0.0f));
  right.scene->SetColor(5);
  EXPECT_TRUE(Press(right, kTrigger));
  const std::vector<CountingPointManager::ColorPoint> points = Points().GetCountPointList();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].position, right.logic->GetPressPosition());
  // Rules out a point placed at the origin rather than at the press.
  EXPECT_GT(glm::length(points[0].position), 0.05f);
  EXPECT_EQ(points[0].color, 5);
}

TEST_F(CountingTool, NoProjectNoInput) {
  m_core->SetProject(nullptr);
  for (int button : {kGrip, kTouchpad, kTrigger}) {
    EXPECT_FALSE(Press(right, button)) << button;
    EXPECT_FALSE(Release(right, button)) << button;
  }
  // The grip was pressed as well, and without a project it must not switch to the eraser.
  EXPECT_EQ(right.scene->GetColor(), 0);
}

// The eraser can be started by the press event or by a frame that sees the grip held, and ended by
// either the release event or a frame that sees it up. Both orders must give back colour 4.
TEST_F(CountingTool, GripHoldsTheEraserAndGivesTheColourBack) {
  const auto readout = [&] {
    right.scene->Update(0.01f);
    return right.scene->GetReadout().GetLines().front().first;
  };
  right.scene->SetColor(4);
  EXPECT_EQ(readout(), "<c#a0a010ff>Color:</c> Cyan");

  // Pressed and released as events.
  right.controller->SetButton(kGrip, QX::VR::IController::kPressed);
  // The event reports false even though the grip changes the colour.
  EXPECT_FALSE(Press(right, kGrip));
  // The frame sees the grip still held after the event was handled. Starting the eraser a second
  // time would save the eraser itself as the colour to return to.
  right.logic->Update(0.01f);
  EXPECT_EQ(right.scene->GetColor(), CountingToolScene::kEraser);
  EXPECT_EQ(readout(), "<c#aa2222ff>ERASER MODE</c>");
  EXPECT_EQ(right.tool->GetLabelVariant(), 1);
  right.controller->SetButton(kGrip, 0);
  EXPECT_FALSE(Release(right, kGrip));
  // The colour is back on the release event itself, before another Update.
  EXPECT_EQ(right.scene->GetColor(), 4);

  // The frame sees the grip before its press event, and the release is missed.
  right.controller->SetButton(kGrip, QX::VR::IController::kPressed);
  right.logic->Update(0.01f);
  // The late press event finds the eraser already on and must leave the remembered colour 4 alone.
  Press(right, kGrip);
  EXPECT_EQ(right.scene->GetColor(), CountingToolScene::kEraser);
  right.controller->SetButton(kGrip, 0);
  // No release event is sent here, so this frame alone has to notice that the grip is up.
  right.logic->Update(0.01f);
  EXPECT_EQ(right.scene->GetColor(), 4);
  EXPECT_EQ(readout(), "<c#a0a010ff>Color:</c> Cyan");
  EXPECT_EQ(right.tool->GetLabelVariant(), 0);
}

TEST_F(CountingTool, TouchpadFillsTheRadialMenuByMode) {
  struct Case {
    int state;
    bool shown;
    bool outside;
    const char* labels[4];
  };
  // The rows run in order on one radial menu. Labels name what a press would do, so shown points
  // read as Hide Points. Counting mode does not write the last section, which is why the fourth
  // row still has Next Region from the third.
  const Case cases[] = {
      {0, true, false, {"Hide Points", "", "Show Points Outside ROI", ""}},
      {0, false, true, {"Show Points", "", "Hide Points Outside ROI", ""}},
      {1, true, true, {"", "", "Previous Region", "Next Region"}},
      {0, true, false, {"Hide Points", "", "Show Points Outside ROI", "Next Region"}},  // the right stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.state << c.shown << c.outside);
    Points().SetState(c.state);
    Points().SetShowCount(c.shown);
    Points().SetShowOutsideROI(c.outside);
    // The press fills the labels but reports false, leaving the touchpad to the radial menu.
    EXPECT_FALSE(Press(right, kTouchpad)) << "the radial menu handles it";
    for (int section = 0; section < 4; ++section) EXPECT_EQ(right.radial->GetButtonLabel(section), c.labels[section]);
  }
  Points().SetState(0);
}

TEST_F(CountingTool, RecordsReadByTheOracleAndNoneInDemoMode) {
  right.scene->SetColor(2);
  TipAt(right, glm::vec3(1.0f, 2.0f, -3.0f));
  Press(right, kTrigger);
  const glm::vec3 first = right.logic->GetPressPosition();
  right.scene->SetColor(6);
  TipAt(right, glm::vec3(-4.0f, 0.5f, 2.0f));
  Press(right, kTrigger);
  const glm::vec3 second = right.logic->GetPressPosition();
  // A copy of the list, so the IDs can still be used after the project is closed below.
  const std::vector<CountingPointManager::ColorPoint> points = Points().GetCountPointList();
  ASSERT_EQ(points.size(), 2u);
  const int next = Points().GetUniqueID();
  // LevelDB lets one process at a time open a database, so the project is closed before the Python
  // side reads it.
  m_core->SetProject(nullptr);

  const std::string closed = ClosedDatabase("closed");
  vxtest::ProcessResult dump = vxtest::RunOracle("annotation_records.py", {"dump", closed, "default"});
  ASSERT_EQ(dump.exitCode, 0) << dump.output;
  Json::Value records = vxtest::ParseJson(dump.output);
  ASSERT_EQ(records["points"].size(), 2u);
  const glm::vec3 expected[] = {first, second};
  const int colours[] = {2, 6};
  for (int i = 0; i < 2; ++i) {
    // Records are keyed by the point's ID as text and hold x, y, z and then the colour.
    const Json::Value& p = records["points"][std::to_string(points[size_t(i)].uniqueID)];
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(p[a].asFloat(), expected[i][a], 1e-5f) << i;
    EXPECT_EQ(p[3].asInt(), colours[i]);
  }
  // The stored counter must equal the next ID the manager would give out, otherwise a reopened
  // project could hand out an ID already in use.
  EXPECT_EQ(records["counters"]["countUniqueID"][1].asInt(), next);

  // Reopened in demo mode: the same points, and edits leave the store alone.
  const std::map<std::string, std::string> before = vxtest::DumpLevelDBWithPlyvel(closed);
  // Set before the project is opened again, so the whole demo session runs with it.
  ConfigManager::SetVariable("demoMode", true);
  OpenVolume();
  ASSERT_EQ(Points().GetTotalCount(), 2);
  Press(right, kTrigger);
  right.scene->SetColor(CountingToolScene::kEraser);
  TipAt(right, first);
  Press(right, kTrigger);
  EXPECT_EQ(Points().GetTotalCount(), 2);
  m_core->SetProject(nullptr);
  // Compares all keys and values, so a changed counter or record shows up as well as an added or
  // removed point.
  EXPECT_EQ(vxtest::DumpLevelDBWithPlyvel(ClosedDatabase("demo")), before);
}

TEST_F(CountingTool, AutomaticResultAsksForTheColourThenWhetherToSave) {
  ConfirmationPrompt& prompt = *m_core->GetConfirmationPrompt();
  HUD& hud = *m_core->GetHUD();
  ConfigManager::SetVariable("showLastCountResult", true);
  const glm::vec3 lo(-8.0f), hi(8.0f);
  // Stands in for a finished automatic count: the found points go in with the bounds of the
  // searched box, and showing them lets the next Update ask its question.
  const auto result = [&](std::vector<glm::vec3> found) {
    Points().InsertTempPoints(found, lo, hi);
    Points().SetDrawTempPoints(true);
  };
  // Answers by calling the button's own release handler. A missing handler ends this lambda alone,
  // not the test around it.
  const auto answer = [](const std::shared_ptr<FixedInteractivePoint>& button) {
    ASSERT_TRUE(button->onRelease);
    button->onRelease();
  };
  // The count started with violet chosen.
  Points().SetAutoCountColor(6);

  // A first result, without one before it: only the save question.
  result({{1, 1, 1}, {2, 2, 2}});
  right.logic->Update(0.01f);
  EXPECT_FALSE(right.logic->IsColorPromptOpen());
  ASSERT_TRUE(right.logic->IsSavePromptOpen());
  EXPECT_TRUE(prompt.IsActive());
  EXPECT_EQ(prompt.GetAcceptText(), "Save Points");
  EXPECT_EQ(prompt.GetRejectText(), "Discard Points");
  EXPECT_EQ(prompt.GetAcceptIcon(), prompt.GetDefaultAcceptIcon());
  // Presses wait for the answer, the grip too (the frame still switches).
  for (int button : {kTrigger, kTouchpad, kGrip}) EXPECT_FALSE(Press(right, button)) << button;
  // The trigger press above added nothing, and the grip left the colour at 0.
  EXPECT_EQ(Points().GetTotalCount(), 0);
  EXPECT_EQ(right.scene->GetColor(), 0);
  right.logic->Update(0.01f);
  EXPECT_EQ(hud.GetMessageText(), "Would you like to save these points?");
  answer(prompt.GetRejectButton());  // kept only as the last result
  // The answer takes effect in the state the next Update sees, so the closed prompt is checked
  // after it.
  right.logic->Update(0.01f);
  EXPECT_FALSE(right.logic->IsSavePromptOpen());
  EXPECT_EQ(Points().GetTotalCount(), 0);

  // A second result beside the first: which one, then whether to save.
  result({{3, 3, 3}, {4, 4, 4}, {5, 5, 5}});
  Points().SetDrawLastTempPoints(true);
  // The colour question needs both results on show, so the test stops if the last one is not.
  ASSERT_TRUE(Points().GetDrawLastTempPoints());
  right.logic->Update(0.01f);
  ASSERT_TRUE(right.logic->IsColorPromptOpen());
  EXPECT_FALSE(right.logic->IsSavePromptOpen());
  EXPECT_EQ(prompt.GetAcceptText(), "Magenta Points");
  EXPECT_EQ(prompt.GetRejectText(), "Cyan Points");
  EXPECT_NE(prompt.GetAcceptIcon(), prompt.GetDefaultAcceptIcon());
  // A second frame without an answer must keep the colour question open and not go on to saving.
  right.logic->Update(0.01f);
  EXPECT_EQ(hud.GetMessageText(), "Which color looks better?");
  EXPECT_FALSE(right.logic->IsSavePromptOpen());
  answer(prompt.GetAcceptButton());  // the new one
  // The first answer leads straight to the second question, on the same prompt with new texts.
  right.logic->Update(0.01f);
  EXPECT_FALSE(right.logic->IsColorPromptOpen());
  ASSERT_TRUE(right.logic->IsSavePromptOpen());
  EXPECT_EQ(prompt.GetAcceptText(), "Save Points");
  answer(prompt.GetAcceptButton());
  right.logic->Update(0.01f);
  EXPECT_FALSE(right.logic->IsSavePromptOpen());
  EXPECT_EQ(Points().GetTotalCount(), 3);
  // All three carry colour 6, the one set before the count, not the colour now chosen on the tool.
  EXPECT_EQ(Points().GetCountMap()[6], 3);

  // Nothing found: the save question still comes, with a hint for 3 s.
  result({});
  right.logic->Update(0.01f);
  EXPECT_TRUE(right.logic->IsSavePromptOpen());
  EXPECT_EQ(hud.GetMessageText(), "Please adjust shader settings and try again.");
  EXPECT_EQ(hud.GetMessageDuration(), 3000);
  EXPECT_TRUE(hud.IsMessageShown());
  // Proofreading asks nothing.
  Points().SetState(1);
  // Switching to proofreading takes down the open save question without an answer.
  right.logic->Update(0.01f);
  EXPECT_FALSE(right.logic->IsSavePromptOpen());
  Points().SetState(0);
}

TEST_F(CountingTool, ReadoutShowsColourAndCountOrTheEraser) {
  UseTextEngine();
  // Two points of colour 0 and one of colour 4, so the readouts differ in their count as well as
  // in their name.
  for (int i = 0; i < 2; ++i) Points().InsertPoint(glm::vec3(float(i), 0, 0), 0);
  Points().InsertPoint(glm::vec3(3, 0, 0), 4);
  // Reads the draw and read bindings separately, since a render to texture could restore one and
  // not the other.
  const auto bindings = [] {
    GLint draw = 0, read = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
    return std::make_pair(draw, read);
  };
  // Draws the readout for one colour, saves it for the script and returns the path. The bindings
  // are compared around Update alone, because reading the pixels back may change them; the
  // fixture's target is bound again at the end.
  const auto picture = [&](int colour, const std::string& name) {
    right.scene->SetColor(colour);
    const auto before = bindings();
    right.scene->Update(0.01f);
    EXPECT_EQ(bindings(), before) << "the frame's targets stay bound";
    int width = 0, height = 0;
    std::vector<glm::u8vec4> pixels = vxtest::ReadFramebufferTopDown(right.scene->GetReadout().GetFramebuffer(), width, height);
    EXPECT_EQ(width, 150);
    EXPECT_EQ(height, 75);
    const std::string path = vxtest::TestPicturePath(name);
    EXPECT_TRUE(vxtest::WritePng(path, width, height, &pixels[0].x));
    m_target.Bind();
    return path;
  };
  const std::string red = picture(0, "counting_readout_red_2");
  const std::string cyan = picture(4, "counting_readout_cyan_1");
  const std::string eraser = picture(CountingToolScene::kEraser, "counting_readout_eraser");
  // The last picture was the eraser's, which has no count line.
  EXPECT_EQ(right.scene->GetReadout().GetLines().size(), 1u);
  right.scene->SetColor(0);
  right.scene->Update(0.01f);
  EXPECT_EQ(right.scene->GetReadout().GetLines().back().first, "<c#a0a010ff>Count:</c> 2");

  // Text pixels by band: the first line's glyphs stand on row 30, the
  // second's on row 60; the label colour is yellow, the eraser's red.
  const vxtest::ProcessResult oracle = vxtest::RunPython(
      "import sys, json\n"
      "from PIL import Image\n"
      "out = []\n"
      "for path in sys.argv[1:]:\n"
      "    im = Image.open(path).convert('RGB')\n"
      "    w, h = im.size\n"
      "    px = im.load()\n"
      "    def band(a, b, test):\n"
      "        return sum(1 for y in range(a, b) for x in range(w) if test(px[x, y]))\n"
      "    lit = lambda p: max(p) > 80\n"
      "    yellow = lambda p: p[0] > 80 and p[1] > 80 and p[2] < p[0] / 2\n"
      "    red = lambda p: p[0] > 80 and p[1] < p[0] / 2 and p[2] < p[0] / 2\n"
      "    out.append({'size': [w, h], 'first': band(14, 32, lit), 'second': band(44, 62, lit),\n"
      "                'outside': band(0, 12, lit) + band(64, h, lit),\n"
      "                'yellow': band(14, 32, yellow), 'red': band(14, 32, red),\n"
      "                })\n"
      "print(json.dumps(out))\n",
      {red, cyan, eraser});
  ASSERT_EQ(oracle.exitCode, 0) << oracle.output;
  const Json::Value bands = vxtest::ParseJson(oracle.output);
  ASSERT_EQ(bands.size(), 3u);
  for (Json::ArrayIndex i = 0; i < 3; ++i) {
    EXPECT_EQ(bands[i]["size"][0].asInt(), 150);
    EXPECT_GT(bands[i]["first"].asInt(), 40) << i;
    EXPECT_EQ(bands[i]["outside"].asInt(), 0) << i;
  }
  // The colour pictures have two lines and a yellow label; the eraser's has one red line and
  // nothing in the second band.
  for (Json::ArrayIndex i : {0u, 1u}) {
    EXPECT_GT(bands[i]["second"].asInt(), 40) << i;
    EXPECT_GT(bands[i]["yellow"].asInt(), 20) << i;
    EXPECT_EQ(bands[i]["red"].asInt(), 0) << i;
  }
  EXPECT_EQ(bands[2]["second"].asInt(), 0);
  // The eraser's colour aa2222 is (170, 34, 34): green and blue are both under half of the red, so
  // it counts as red and not as yellow.
  EXPECT_GT(bands[2]["red"].asInt(), 40);
  EXPECT_EQ(bands[2]["yellow"].asInt(), 0);
}

TEST_F(CountingTool, TheControllerModelShowsTheReadoutOnItsScreen) {
  UseTextEngine();
  // Builds the tool's configuration by hand: a component with a handlePrimary holding the model
  // parameter. Initialise gets the component node, not the document.
  pugi::xml_document element;
  pugi::xml_node handle = element.append_child("component").append_child("handlePrimary");
  pugi::xml_node model = handle.append_child("parameter");
  model.append_attribute("name") = "viveModel";
  model.append_attribute("type") = "string";
  model.append_attribute("value") = "models/Controllers/Vive/ViveController.bdae";
  right.scene->Initialise(element.first_child());
  // Needs the model path that Initialise has just read; the root and its display node are looked
  // up after this.
  right.tool->LoadControllerModelIfNeeded();
  ASSERT_NE(right.scene->GetModelRoot(), nullptr);
  QX::SceneNode* display = right.scene->GetModelRoot()->FindNode("display");
  ASSERT_NE(display, nullptr);
  // With an identity pose the model stands upright at the origin, so the camera can be placed
  // along the world axes.
  right.controller->SetPose(glm::vec3(0.0f), glm::mat4(1.0f));
  right.scene->SetColor(CountingToolScene::kEraser);
  // Draws the eraser text into the readout before the model is rendered with it.
  right.scene->Update(0.01f);

  constexpr int kSize = 128;
  QX::RenderQueue queue;
  QX::Camera camera;
  vxtest::LookAtOrigin(camera);
  QX::FBO picture;
  vxtest::BindClearedTarget(picture, kSize);
  // The first render comes before the display's world matrix is read below. Its picture is not
  // kept.
  right.scene->Render(queue, camera);  // places the model
  // From above the screen, forward (-z) up in the picture.
  const glm::vec3 centre(display->GetWorldMatrix() * glm::vec4(0.0f, 0.0155f, 0.015f, 1.0f));
  // At a distance of 0.06 a view of 30 degrees covers about 0.032 in height, so the small screen
  // fills much of the picture.
  camera.SetPerspective(30.0f, 1.0f);
  camera.SetClipPlanes(0.001f, 1.0f);
  camera.SetPosition(centre + glm::vec3(0.0f, 0.06f, 0.0f));
  // The camera looks straight down, so the usual y up would be parallel to the view; -z is used
  // instead.
  camera.SetUpVector(glm::vec3(0.0f, 0.0f, -1.0f));
  camera.LookAt(centre);
  camera.UpdateProjection();
  camera.UpdateView();
  // Cleared again so that nothing of the placing render is counted.
  vxtest::BindClearedTarget(picture, kSize);
  right.scene->Render(queue, camera);
  EXPECT_FALSE(display->m_visible) << "drawn on its own only";
  int width = 0, height = 0;
  const std::vector<glm::u8vec4> pixels = vxtest::ReadFramebufferTopDown(picture, width, height);
  EXPECT_TRUE(vxtest::WritePng(vxtest::TestPicturePath("counting_controller_readout"), width, height, &pixels[0].x));
  m_target.Bind();

  // The red text reads left to right with its top forward: it lies left of
  // the middle and above it, as on the readout (from x 10 of 150, row 30 of 75).
  double sx = 0.0, sy = 0.0;
  int red = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const glm::u8vec4 p = pixels[size_t(y * width + x)];
      if (p.r > 80 && p.g * 2 < p.r && p.b * 2 < p.r) {
        ++red;
        sx += x;
        sy += y;
      }
    }
  }
  // Also keeps the divisions below from dividing by zero.
  ASSERT_GT(red, 20);
  // A mirrored or upside-down screen would move the centre of the text across the middle.
  EXPECT_LT(sx / red, 0.5 * width);
  EXPECT_LT(sy / red, 0.5 * height);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
