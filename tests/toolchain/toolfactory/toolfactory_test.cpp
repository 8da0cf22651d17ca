/*
 * Tests how tool definitions in XML become parameters, components and tools. The parameter tests
 * feed small snippets straight to the static readers of the factory. The fixture tests register
 * probe classes, start a tool chain on a list written to the test's resource folder, and compare
 * the resulting tools with what a separate Python script reads from the same file. The last two
 * tests turn to the shipped list, checking its syntax, its models and the input priority of its
 * tools.
 */
#include "toolchain/toolfactory/toolfactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <pugixml.hpp>

#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxscene/qxsceneloader.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/resources.h"
#include "toolchain/toolfactory/toollisttest.h"
#include "toolchain/tool.h"
#include "toolchain/toolchain.h"
#include "toolchain/toolchainclassregistry.h"
#include "toolchain/toolscene.h"

namespace {

// Uses EXPECT because the ASSERT macros return without a value and so cannot be used in a function
// that returns a document. After a failed parse the caller still gets whatever tree was built.
pugi::xml_document Parse(const std::string& xml) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(xml.c_str())) << xml;
  return doc;
}

// Runs each text through ReadParameter and reads it back by type. The numeric fallbacks such as -1
// or vec3(9) differ from the expected result, so a check passes only if a value was really stored,
// even for unreadable text.
TEST(ToolParameters, ReadByTypeAndText) {
  struct Case {
    const char* type;
    const char* value;  // null: no "value" attribute
    std::function<bool(const ToolParameter&)> check;
  };
  // Expected for "1e999", which is beyond the range of a float and reads as infinity. The integer
  // case differs, as 99999999999 stops at INT32_MAX.
  const float inf = INFINITY;
  const std::vector<Case> cases = {
      {"quat", "1 0 0 0", [](const ToolParameter& p) { return p.GetValueOr(glm::quat()) == glm::quat(1, 0, 0, 0); }},
      {"mat4", "1 0 0 0 0 1 0 0 0 0 1 0 5 6 7 1",
       [](const ToolParameter& p) {
         // The sixteen numbers fill the matrix column by column, so 5 6 7 in places 13 to 15 land
         // in the fourth column and form a translation.
         return p.GetValueOr(glm::mat4(0.0f)) == glm::translate(glm::mat4(1.0f), glm::vec3(5, 6, 7));
       }},
      {"mat3", "1 2 3 4 5 6 7 8 9",
       [](const ToolParameter& p) { return p.GetValueOr(glm::mat3(0.0f))[1] == glm::vec3(4, 5, 6); }},
      {"float", "abc", [](const ToolParameter& p) { return p.GetValueOr(-1.0f) == 0.0f; }},
      {"float", "2.5e1x", [](const ToolParameter& p) { return p.GetValueOr(-1.0f) == 25.0f; }},
      {"float", "1e999", [=](const ToolParameter& p) { return p.GetValueOr(-1.0f) == inf; }},
      {"float", "", [](const ToolParameter& p) { return p.GetValueOr(-1.0f) == 0.0f; }},
      {"float", nullptr, [](const ToolParameter& p) { return p.GetValueOr(-1.0f) == 0.0f; }},
      {"int", "42 7", [](const ToolParameter& p) { return p.GetValueOr<int32_t>(-1) == 42; }},
      {"int", "seven", [](const ToolParameter& p) { return p.GetValueOr<int32_t>(-1) == 0; }},
      {"int", "99999999999", [](const ToolParameter& p) { return p.GetValueOr<int32_t>(-1) == INT32_MAX; }},
      {"string", "  two words ",
       [](const ToolParameter& p) { return p.GetValueOr(std::string()) == "  two words "; }},
      // Too few numbers: the rest read as 0; too many: the extra are ignored.
      {"vec3", "1 2", [](const ToolParameter& p) { return p.GetValueOr(glm::vec3(9)) == glm::vec3(1, 2, 0); }},
      {"vec2", "1 2 3 4", [](const ToolParameter& p) { return p.GetValueOr(glm::vec2(9)) == glm::vec2(1, 2); }},
      {"vec4", "1 x 3 4", [](const ToolParameter& p) { return p.GetValueOr(glm::vec4(9)) == glm::vec4(1, 0, 3, 4); }},
      {"mat4", "", [](const ToolParameter& p) { return p.GetValueOr(glm::mat4(1.0f)) == glm::mat4(0.0f); }},
  };
  for (const Case& c : cases) {
    std::string xml = std::string("<parameter name=\"p\" type=\"") + c.type + "\"";
    // A null value leaves the attribute out altogether, which is a different input from value=""
    // even though both are expected to read as 0 for a float.
    if (c.value) xml += std::string(" value=\"") + c.value + "\"";
    xml += "/>";
    const pugi::xml_document doc = Parse(xml);
    const std::shared_ptr<ToolParameter> parameter = ToolFactory::ReadParameter(doc.first_child());
    ASSERT_NE(parameter, nullptr) << xml;
    EXPECT_EQ(parameter->GetName(), "p") << xml;
    EXPECT_EQ(parameter->GetType(), c.type) << xml;
    // Holds for unreadable and absent values as well: a known type is enough to make a parameter
    // that counts as filled.
    EXPECT_FALSE(parameter->IsEmpty()) << xml;
    EXPECT_TRUE(c.check(*parameter)) << xml;
  }
}

TEST(ToolParameters, ReadsTheChildrenOfAnElementIntoAMap) {
  const pugi::xml_document doc = Parse(
      "<component class=\"X\">"
      "  <parameter name=\"size\" value=\"1\" type=\"float\"/>"
      "  <parameter name=\"size\" value=\"2\" type=\"float\"/>"
      "  <parameter name=\"odd\" value=\"1 2 3\" type=\"Vec3\"/>"
      "  <parameter value=\"3\" type=\"int\"/>"
      "  <parameter name=\"typeless\" value=\"3\"/>"
      "  <other name=\"skipped\" value=\"1\" type=\"int\"/>"
      "  <handlePrimary><parameter name=\"nested\" value=\"1\" type=\"int\"/></handlePrimary>"
      "</component>");
  const ToolFactory::ParameterMap map = ToolFactory::ReadParameters(doc.first_child());
  // Five parameter elements give four keys: "size" appears twice, and "odd", "typeless" and the
  // empty name make up the rest.
  EXPECT_EQ(map.size(), 4u);
  // A duplicate name keeps the later one.
  EXPECT_EQ(ToolFactory::FindParameter(map, "size")->GetValueOr(0.0f), 2.0f);
  // Unknown type words (case matters, an absent type) map their name to an empty pointer.
  ASSERT_TRUE(map.count("odd"));
  // Looks into the map directly because FindParameter would hide the empty pointer behind the
  // shared empty parameter.
  EXPECT_EQ(map.at("odd"), nullptr);
  ASSERT_TRUE(map.count("typeless"));
  EXPECT_EQ(map.at("typeless"), nullptr);
  // A parameter without a name is kept under the empty name.
  EXPECT_EQ(ToolFactory::FindParameter(map, "")->GetValueOr<int32_t>(0), 3);
  // Only direct children called "parameter" are taken, so neither another element name nor a
  // deeper level adds a key.
  EXPECT_FALSE(ToolFactory::HasParameter(map, "skipped"));
  EXPECT_FALSE(ToolFactory::HasParameter(map, "nested"));
  // The nested element is read on its own when a component asks for it.
  const ToolFactory::ParameterMap nested = ToolFactory::ReadParameters(doc.first_child().child("handlePrimary"));
  EXPECT_EQ(ToolFactory::FindParameter(nested, "nested")->GetValueOr<int32_t>(0), 1);
}

// Covers the two ways a lookup can come up empty, an unknown name and a name stored with an empty
// pointer. Both give the same non-null object, so callers can chain GetValueOr without a null
// check, while HasParameter still tells the two apart.
TEST(ToolParameters, AMissingNameGivesTheSharedEmptyParameter) {
  const pugi::xml_document doc = Parse(
      "<component><parameter name=\"a\" value=\"1\" type=\"int\"/>"
      "<parameter name=\"odd\" value=\"1\" type=\"Int\"/></component>");
  const ToolFactory::ParameterMap map = ToolFactory::ReadParameters(doc.first_child());
  const std::shared_ptr<ToolParameter>& missing = ToolFactory::FindParameter(map, "b");
  ASSERT_NE(missing, nullptr);
  EXPECT_TRUE(missing->IsEmpty());
  EXPECT_EQ(missing->GetName(), "");
  EXPECT_EQ(missing->GetType(), "");
  EXPECT_EQ(missing->GetValue<int32_t>(), nullptr);
  // Compares addresses and not contents, since two separate empty parameters would look equal
  // otherwise.
  EXPECT_EQ(missing.get(), ToolFactory::FindParameter(map, "c").get()) << "one shared empty parameter";
  EXPECT_FALSE(ToolFactory::HasParameter(map, "b"));
  EXPECT_EQ(map.size(), 2u) << "the map is not changed";
  // A name held with an empty pointer is there, but reads as the empty parameter.
  EXPECT_TRUE(ToolFactory::HasParameter(map, "odd"));
  EXPECT_EQ(ToolFactory::FindParameter(map, "odd").get(), missing.get());
  // A value of another type than asked for is not read.
  EXPECT_EQ(ToolFactory::FindParameter(map, "a")->GetValue<float>(), nullptr);
}

}  // namespace

// The factory over "Toolchain.xml": the four maps against an xml.etree
// reading of the same file, lazy model loading, and damaged or missing files.
namespace {

// Plain component that lets a test recognise which class the factory created. The family id is
// drawn on the first call and kept in a function-local static, so later calls return the same
// number.
struct FactoryProbe : ToolComponent {
  using ToolComponent::ToolComponent;
  static std::size_t GetFamilyId() {
    static const std::size_t id = ToolComponent::DrawFamilyId();
    return id;
  }
};

// Second component type with a static id of its own, so a tool can hold two different probes side
// by side.
struct FactoryProbeB : ToolComponent {
  using ToolComponent::ToolComponent;
  static std::size_t GetFamilyId() {
    static const std::size_t id = ToolComponent::DrawFamilyId();
    return id;
  }
};

// A scene that counts its model loads instead of loading.
struct FactoryProbeScene : ToolScene {
  using ToolScene::ToolScene;
  // Counts calls for either value of the flag and touches no model file, which lets the loading
  // tests run without a GL context.
  void LoadControllerModel(bool) override { ++loads; }
  int loads = 0;
};

// Handed to the oracle as the known classes. The names have to match those registered in SetUp and
// those returned by ClassOf, or the compared lines drift apart.
const char* const kProbeClasses[] = {"FactoryProbe", "FactoryProbeB", "FactoryProbeScene"};

// The order of the casts does not matter, because none of the three probes derives from another.
// An unexpected class gives "?", which then shows up as a mismatch with the oracle's line.
std::string ClassOf(ToolComponent& component) {
  if (dynamic_cast<FactoryProbeScene*>(&component)) return "FactoryProbeScene";
  if (dynamic_cast<FactoryProbeB*>(&component)) return "FactoryProbeB";
  if (dynamic_cast<FactoryProbe*>(&component)) return "FactoryProbe";
  return "?";
}

// The oracle's line of a tool.
std::string Describe(const Tool& tool) {
  // Empty component pointers are skipped and the rest sorted, so the order of components inside a
  // tool plays no part. A tool "t" of order 2 with one FactoryProbe in mode 1 at priority 5
  // becomes "tool|t|2|FactoryProbe:1:5".
  std::vector<std::string> parts;
  for (const std::shared_ptr<ToolComponent>& component : tool.GetComponents())
    if (component)
      parts.push_back(ClassOf(*component) + ":" + std::to_string(component->GetInputMode()) + ":" +
                      std::to_string(component->GetPriority()));
  std::sort(parts.begin(), parts.end());
  std::string line = "tool|" + tool.GetName() + "|" + std::to_string(tool.GetOrder()) + "|";
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? "," : "") + parts[i];
  return line;
}

// Returns -1 when there is no tool or no probe scene in it, which keeps that case apart from 0, a
// scene that is present but not yet loaded.
int Loads(const std::shared_ptr<Tool>& tool) {
  auto* scene = tool ? tool->GetScene<FactoryProbeScene>() : nullptr;
  return scene ? scene->loads : -1;
}

// Packs the awkward inputs into one list: a repeated tool name, a tool without a name, an
// unregistered class, a component without a class, input modes in odd spelling, and numbers that
// are hexadecimal, too large or followed by text. "beta" carries the probe scene that the loading
// test counts on.
const char* const kFixture = R"(<?xml version="1.0"?>
<tools>
  <tool name="alpha" order="3" icon="a.pvr" displayName="Alpha" voiceCmd="alpha"><description text="A"/>
    <component class="FactoryProbe" inputmode="queue" priority="5"/>
    <component class="FactoryProbeB" inputmode="Queue" priority="0x10"/>
    <component class="Unregistered" inputmode="queue" priority="7"/>
    <component inputmode="queue"/>
  </tool>
  <premium_tool name="beta" order="0x10">
    <component class="FactoryProbeScene" inputmode="" priority="99999999999"/>
    <component class="FactoryProbe"/>
  </premium_tool>
  <tool name="alpha" order="1">
    <component class="FactoryProbeB" inputmode="always" priority="-3"/>
    <component class="FactoryProbeScene" inputmode="queue"/>
  </tool>
  <tool order="2"><component class="FactoryProbe" inputmode="queue" priority="-99999999999"/></tool>
  <tool name="ToolSelector" order="-1"><component class="FactoryProbeScene"/></tool>
  <tool name="gamma" order="99999999999"/>
  <tool name="delta" order="+4 and more"><component class="FactoryProbeB" priority=" 12abc"/></tool>
  <other name="epsilon"/>
</tools>
)";

class ToolFactoryTest : public vxtest::ToolListTest {
 protected:
  void SetUp() override {
    ToolListTest::SetUp();
    // SetUp runs before each test, but the registry is reached through static calls and outlives
    // the fixture. The static initialiser therefore registers the probes just once per process,
    // and before any Load needs them.
    static const bool registered = [] {
      ToolchainClassRegistry::Register<FactoryProbe>("FactoryProbe");
      ToolchainClassRegistry::Register<FactoryProbeB>("FactoryProbeB");
      ToolchainClassRegistry::Register<FactoryProbeScene>("FactoryProbeScene");
      return true;
    }();
    (void)registered;
  }
  // The oracle's lines for the resource file.
  std::vector<std::string> OracleTools() {
    // Reads the file that Load wrote, so Load has to be called first.
    std::vector<std::string> args = {"tools", Resources() + "/Toolchain.xml"};
    args.insert(args.end(), std::begin(kProbeClasses), std::end(kProbeClasses));
    const vxtest::ProcessResult result = vxtest::RunOracle("toolchainxml.py", args);
    // A failed run is recorded but does not stop this function, which returns a value. The size
    // check in the calling test ends that test if lines are lacking.
    EXPECT_ORACLE_OK(result);
    std::vector<std::string> lines;
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("tool|", 0) == 0) lines.push_back(line);
    return lines;
  }
};

// Takes each tool line of the oracle, looks the name up in the right, left and two remote maps,
// and expects the same description from all four. It then compares the public name list with the
// names gathered on the way.
TEST_F(ToolFactoryTest, AllFourMapsHoldWhatTheOracleReads) {
  const std::shared_ptr<Toolchain> chain = Load(kFixture);
  const ToolFactory& factory = chain->GetToolFactory();
  const std::vector<std::string> expected = OracleTools();
  // The fixture has seven tool elements, but the two called "alpha" share one entry. The tool
  // without a name counts under the empty name.
  ASSERT_EQ(expected.size(), 6u);
  std::set<std::string> listed;
  for (const std::string& line : expected) {
    // The prefix "tool|" is five characters long. In "tool|beta|..." the next bar is at index 9,
    // so 9 - 5 = 4 characters are taken, giving "beta".
    const std::string name = line.substr(5, line.find('|', 5) - 5);
    // Right and left alternate, so an even index means the right hand. The IsRight check below
    // relies on this order.
    const std::shared_ptr<Tool> tools[] = {factory.FindRightTool(name), factory.FindLeftTool(name),
                                           factory.GetRemoteTool(name, true), factory.GetRemoteTool(name, false)};
    for (int i = 0; i < 4; ++i) {
      ASSERT_NE(tools[i], nullptr) << name << " map " << i;
      EXPECT_EQ(Describe(*tools[i]), line) << "map " << i;
      EXPECT_EQ(tools[i]->IsRight(), i % 2 == 0) << name << " map " << i;
      // Each map must own a separate instance, otherwise state such as a loaded model would leak
      // from one hand or user to another.
      for (int j = 0; j < i; ++j) EXPECT_NE(tools[i], tools[j]) << name;
    }
    if (name != "ToolSelector") listed.insert(name);
  }
  // One name sits in an element that is not a tool, one differs from "alpha" only in case, and one
  // is an element name. None of them may be found.
  for (const char* absent : {"epsilon", "Alpha", "other"}) {
    EXPECT_EQ(factory.FindRightTool(absent), nullptr) << absent;
    EXPECT_EQ(factory.GetRemoteTool(absent, false), nullptr) << absent;
  }

  // The tool list: every right hand tool but "ToolSelector", by order.
  const std::vector<std::pair<std::string, int32_t>> names = factory.GetToolNames();
  std::set<std::string> seen;
  for (std::size_t i = 0; i < names.size(); ++i) {
    seen.insert(names[i].first);
    EXPECT_EQ(names[i].second, factory.FindRightTool(names[i].first)->GetOrder());
    // Equal orders are allowed, so the list only has to be non-decreasing.
    if (i > 0) {
      EXPECT_LE(names[i - 1].second, names[i].second);
    }
  }
  EXPECT_EQ(seen, listed);
  // The set comparison above would not notice a name listed twice, but the size does.
  EXPECT_EQ(names.size(), listed.size());
}

// The order of the calls is the point of this test. The Find methods look without loading, while
// GetRightTool and GetLeftTool trigger the pending load, so the zero counts and the pending flag
// have to be checked before the first Get for that hand.
TEST_F(ToolFactoryTest, RemoteToolsLoadTheirModelsAtOnceHandToolsAtFirstUse) {
  const std::shared_ptr<Toolchain> chain = Load(kFixture);
  ToolFactory& factory = chain->GetToolFactory();
  EXPECT_EQ(Loads(factory.GetRemoteTool("beta", true)), 1);
  EXPECT_EQ(Loads(factory.GetRemoteTool("beta", false)), 1);
  EXPECT_EQ(Loads(factory.FindRightTool("beta")), 0);
  EXPECT_EQ(Loads(factory.FindLeftTool("beta")), 0);
  EXPECT_TRUE(factory.FindRightTool("beta")->IsModelReloadPending());
  EXPECT_EQ(Loads(factory.GetRightTool("beta")), 1);
  EXPECT_EQ(Loads(factory.GetRightTool("beta")), 1) << "once";
  EXPECT_EQ(Loads(factory.FindLeftTool("beta")), 0) << "the other hand's copy is its own";
  EXPECT_EQ(Loads(factory.GetLeftTool("beta")), 1);
  EXPECT_EQ(factory.GetRightTool("no such tool"), nullptr);
}

// Loads broken lists and expects one error message plus the tools read up to the break. The
// expected message is built from pugixml's own result for the same bytes, so it does not depend on
// wording or offsets written into the test.
TEST_F(ToolFactoryTest, DamagedFileIsReportedAndKeepsWhatParsed) {
  const std::string whole = kFixture;
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> kept;
  };
  // The first case ends right before the second "alpha", leaving the root element open. The parser
  // reports an error there, yet both complete tools before the cut remain in the tree.
  const Case cases[] = {
      {"cut after beta", whole.substr(0, whole.find("<tool name=\"alpha\" order=\"1\">")), {"alpha", "beta"}},
      {"not XML", "this is not a tool list", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    // Has to exist before Load, as the report is written while the chain starts.
    vxtest::LogCapture log;
    const std::shared_ptr<Toolchain> chain = Load(c.bytes);
    pugi::xml_document reference;
    const pugi::xml_parse_result parsed = reference.load_buffer(c.bytes.data(), c.bytes.size());
    // Makes sure the input really is broken for the parser; otherwise the expected report would
    // describe a success.
    ASSERT_FALSE(parsed) << c.what;
    const std::string report = std::string("Toolchain.xml: ") + parsed.description() + " at offset " +
                               std::to_string(parsed.offset);
    EXPECT_EQ(log.Count(report), 1) << c.what << "\n" << log.Text();
    EXPECT_TRUE(log.Contains("E: " + report)) << c.what << "\n" << log.Text();
    std::vector<std::string> kept;
    for (const auto& [name, order] : chain->GetToolFactory().GetToolNames()) kept.push_back(name);
    // GetToolNames sorts by tool order, so the names are put in alphabetical order to match the
    // expected lists.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept) << c.what;
    for (const std::string& name : c.kept) EXPECT_NE(chain->GetToolFactory().GetRemoteTool(name, true), nullptr);
  }
}

TEST_F(ToolFactoryTest, AMissingFileIsReportedOnceWithItsTrace) {
  vxtest::LogCapture log;
  // Builds the chain by hand because Load would write the file whose absence is being tested.
  auto chain = std::make_shared<Toolchain>(nullptr);
  chain->Init();
  EXPECT_TRUE(chain->GetToolFactory().GetToolNames().empty());
  EXPECT_EQ(log.Count("Missing file"), 1) << log.Text();
  EXPECT_TRUE(log.Contains("E: Missing file: Toolchain.xml\nFile:")) << log.Text();
}

// The shipped list: well-formed for xmllint, and every controller model it
// names loads with the nodes the tools use.
TEST(ToolFactoryShipped, ListIsWellFormedAndItsModelsLoad) {
  const std::string list = std::string(VOXENTA_DATA_DIR) + "/Toolchain.xml";
  // With --noout, xmllint prints just its complaints, so the output is useful as the failure
  // message.
  const vxtest::ProcessResult lint = vxtest::RunProcess({"xmllint", "--noout", list});
  EXPECT_EQ(lint.exitCode, 0) << lint.output;
  const vxtest::ProcessResult models = vxtest::RunOracle("toolchainxml.py", {"models", list});
  ASSERT_ORACLE_OK(models);
  std::string why;
  // Comes after the syntax check and the oracle run, so those two still count on a machine without
  // OpenGL.
  if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
  vxtest::UseShippedDataFolder();
  std::istringstream in(models.output);
  int count = 0;
  // The counter is raised in the loop header, so the indicator, which leaves the body early
  // through continue, is counted too.
  for (std::string path; std::getline(in, path); ++count) {
    vxtest::LogCapture log;
    std::unique_ptr<QX::SceneNode> model = QX::LoadSceneModel(path.c_str(), nullptr, "test");
    ASSERT_NE(model, nullptr) << path << "\n" << log.Text();
    // The indicator only has to load; the nodes listed below are required of the controllers.
    if (path.find("Indicator") != std::string::npos) continue;
    for (const char* node : {"body_highlight", "track_pip_group1", "display", "trackpad", "arrow", "trigger"})
      EXPECT_NE(model->FindNode(node), nullptr) << path << ": " << node;
    // Controller models may name this node in either of two ways, and one of them is enough.
    EXPECT_TRUE(model->FindNode("Plane001") || model->FindNode("cutplane_group1")) << path;
    model->Clear();
  }
  EXPECT_EQ(count, 8) << "seven controllers and the indicator";
  QX::FileSystem::ResetResources();
}

// Every shipped tool takes a trigger press on a menu or a grabbable object
// before its own logic sees it, so menus and panels work whatever the hand holds.
TEST(ToolFactoryShipped, EveryToolPointsAtMenusAndGrabsBeforeItsOwnLogic) {
  // Reads the shipped XML directly, without a factory or registered classes, and rebuilds the
  // order in which queued components come up by priority.
  pugi::xml_document list;
  ASSERT_TRUE(list.load_file((std::string(VOXENTA_DATA_DIR) + "/Toolchain.xml").c_str()));
  int tools = 0;
  for (const pugi::xml_node tool : list.child("tools").children()) {
    if (std::string(tool.name()) != "tool" && std::string(tool.name()) != "premium_tool") continue;
    ++tools;
    std::vector<std::pair<int, std::string>> queue;
    for (const pugi::xml_node component : tool.children("component")) {
      // Compares the exact word, so components with another mode or none stay out of the queue.
      if (std::string(component.attribute("inputmode").as_string()) == "queue")
        queue.emplace_back(component.attribute("priority").as_int(), component.attribute("class").as_string());
    }
    // Highest priority first, with equal ones kept in file order. Priorities 5, 9, 5 become 9,
    // then the first 5, then the second.
    std::stable_sort(queue.begin(), queue.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const std::string name = tool.attribute("name").as_string();
    // Stops the test before the two index accesses below could run past the end of a short queue.
    ASSERT_GE(queue.size(), 2u) << name;
    EXPECT_EQ(queue[0].second, "DefaultToolMenuAction") << name;
    EXPECT_EQ(queue[1].second, "DefaultToolObjectMover") << name;
  }
  // Without a lower bound, a list with no tools would pass, since the loop would check nothing.
  EXPECT_GE(tools, 14);
}

}  // namespace
