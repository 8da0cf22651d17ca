// The tool factory's two sets from "Toolchain.xml" and the tool chain's
// hands: which elements become tools, their texts and components, the tool
// list, a missing file, and switching a hand's tool.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qxframework/qxvr/qxvr.h"
#include "support/logcapture.h"
#include "support/resources.h"
#include "toolchain/toolfactory/toollisttest.h"
#include "toolchain/tool.h"
#include "toolchain/toolchain.h"
#include "toolchain/toolchainclassregistry.h"
#include "toolchain/toolcomponent.h"
#include "toolchain/toolfactory/toolfactory.h"

namespace {

// A component that remembers the order of its creation.
struct SetProbe : ToolComponent {
  using ToolComponent::ToolComponent;
  // The function-local static draws the id on the first call and keeps it, so later lookups of
  // this class see the same number.
  static std::size_t GetFamilyId() {
    static const std::size_t id = ToolComponent::DrawFamilyId();
    return id;
  }
  // Notes the input mode in force while Initialise runs, which lets a test tell whether the
  // element's own mode was set before or after it.
  void Initialise(const pugi::xml_node&) override { initialisedMode = GetInputMode(); }
  int32_t initialisedMode = -1;
};

struct SetProbeOther : SetProbe {
  using SetProbe::SetProbe;
  // Redeclared because the inherited function would answer with SetProbe's id, and the two classes
  // would share one family.
  static std::size_t GetFamilyId() {
    static const std::size_t id = ToolComponent::DrawFamilyId();
    return id;
  }
  // Makes a tool that carries this component show up when the chain rebuilds its list of
  // unavailable tools.
  bool IsUnavailable() override { return true; }
};

class ToolSetTest : public vxtest::ToolListTest {
 protected:
  void SetUp() override {
    ToolListTest::SetUp();
    // SetUp runs for each test, but the static initialiser runs once per process, so both class
    // names are registered a single time and before a test loads its XML.
    static const bool registered = [] {
      ToolchainClassRegistry::Register<SetProbe>("SetProbe");
      ToolchainClassRegistry::Register<SetProbeOther>("SetProbeOther");
      return true;
    }();
    (void)registered;
  }
};

TEST_F(ToolSetTest, BuildsEveryToolOncePerHandAndSet) {
  // b mixes two good components with an unknown class and one without a class; a comes from a
  // premium_tool element; c sits in an element that makes no tool; d appears twice with different
  // orders and names.
  const std::shared_ptr<Toolchain> chain = Load(
      "<tools>"
      "<tool name='b' icon='b.pvr' displayName='Bee' voiceCmd='bee' order='2'><description text='About b'/>"
      "  <component class='SetProbe' inputmode='queue' priority='7'/>"
      "  <component class='NoSuchClass'/><component/>"
      "  <component class='SetProbeOther' inputmode='Queue'/></tool>"
      "<premium_tool name='a' displayName='Ay' order='-1'/>"
      "<other name='c'/>"
      "<tool name='ToolSelector' order='0'/>"
      "<tool displayName='nameless' order='5'/>"
      "<tool name='d' displayName='first d' order='1'/><tool name='d' displayName='second d' order='3'/>"
      "</tools>");
  ToolFactory& factory = chain->GetToolFactory();
  // The list runs by ascending order value, not by document order. The second d replaces the
  // first, hence 3 and not 1, the nameless tool is kept under the empty string, and ToolSelector
  // is left out although its element is a tool.
  EXPECT_EQ(factory.GetToolNames(), (std::vector<std::pair<std::string, int32_t>>{
                                        {"a", -1}, {"b", 2}, {"d", 3}, {"", 5}}));
  // Four separate objects per element.
  const std::shared_ptr<Tool> right = factory.GetRightTool("b");
  const std::shared_ptr<Tool> left = factory.GetLeftTool("b");
  ASSERT_NE(right, nullptr);
  ASSERT_NE(left, nullptr);
  for (const std::shared_ptr<Tool>& tool : {left, factory.GetRemoteTool("b", true), factory.GetRemoteTool("b", false)})
    EXPECT_NE(tool, right);
  EXPECT_TRUE(right->IsRight());
  EXPECT_FALSE(left->IsRight());
  EXPECT_EQ(right->GetToolchain(), chain);
  std::string icon, displayName, description;
  right->GetTexts(icon, displayName, description);
  EXPECT_EQ(icon, "b.pvr");
  EXPECT_EQ(displayName, "Bee");
  EXPECT_EQ(description, "About b");
  EXPECT_EQ(right->GetVoiceCommand(), "bee");
  // Index 1 of the text list is the display name, and it too comes from the later d.
  EXPECT_EQ(factory.GetRightTool("d")->GetTextList()[1], "second d");
  EXPECT_EQ(factory.GetRightTool("c"), nullptr);

  // Unknown and nameless classes are skipped; input mode and priority come
  // after Initialise; only exactly "queue" queues.
  ASSERT_EQ(right->GetDispatchList().size(), 2u);
  auto* probe = right->GetComponent<SetProbe>();
  auto* other = right->GetComponent<SetProbeOther>();
  ASSERT_NE(probe, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(probe->GetInputMode(), ToolComponent::Queue);
  EXPECT_EQ(probe->GetPriority(), 7);
  EXPECT_EQ(probe->initialisedMode, ToolComponent::Queue) << "the default before the element's mode";
  // The probe above recorded Queue as the mode before the element's value was applied, so ending
  // at Always shows that another spelling sets Always and does not just leave the default.
  EXPECT_EQ(other->GetInputMode(), ToolComponent::Always);

  chain->RebuildUnavailableToolList();
  // The list holds display names: the tool is named b but is reported as Bee.
  EXPECT_EQ(chain->GetUnavailableToolNames(), std::vector<std::string>{"Bee"});
}

// A tool that names a class this build lacks is built from the rest but
// not offered; a nameless component is no missing class, and a later
// element of the same name decides.
TEST_F(ToolSetTest, AToolNamingAMissingClassIsBuiltButNotOffered) {
  vxtest::LogCapture log;
  // The two double entries mirror each other: fixed is first broken and then whole, spoilt is
  // first whole and then broken.
  const std::shared_ptr<Toolchain> chain = Load(
      "<tools>"
      "<tool name='whole' order='1'><component class='SetProbe'/><component/></tool>"
      "<tool name='part' order='2'><component class='SetProbe'/><component class='NoSuchClass'/></tool>"
      "<tool name='fixed' order='3'><component class='NoSuchClass'/></tool>"
      "<tool name='fixed' order='3'><component class='SetProbe'/></tool>"
      "<tool name='spoilt' order='4'><component class='SetProbe'/></tool>"
      "<tool name='spoilt' order='4'><component class='Gone'/></tool>"
      "</tools>");
  const ToolFactory& factory = chain->GetToolFactory();
  using Names = std::vector<std::pair<std::string, int32_t>>;
  EXPECT_EQ(factory.GetToolNames(), (Names{{"whole", 1}, {"part", 2}, {"fixed", 3}, {"spoilt", 4}}));
  EXPECT_EQ(factory.GetOfferedToolNames(), (Names{{"whole", 1}, {"fixed", 3}}));
  for (const bool right : {true, false}) {
    const std::shared_ptr<Tool> part = right ? factory.FindRightTool("part") : factory.FindLeftTool("part");
    ASSERT_NE(part, nullptr);
    EXPECT_NE(part->GetComponent<SetProbe>(), nullptr) << "the classes that exist are built";
  }
  // The tool is built for both hands, yet the message must come once per tool and not once per
  // object built.
  EXPECT_EQ(log.Count("Tool part is not offered: its component class NoSuchClass is not built."), 1) << log.Text();
  EXPECT_EQ(log.Count("Tool spoilt is not offered: its component class Gone is not built."), 1) << log.Text();
}

TEST_F(ToolSetTest, WithoutTheFileThereAreNoTools) {
  vxtest::LogCapture log;
  auto chain = std::make_shared<Toolchain>(nullptr);
  chain->Init();
  EXPECT_TRUE(chain->GetToolFactory().GetToolNames().empty());
  EXPECT_EQ(log.Count("Missing file: Toolchain.xml"), 1) << log.Text();
  EXPECT_EQ(log.Count("Reading tools list: Toolchain.xml"), 1) << log.Text();
  // Init needs the tool chain to be held by a shared pointer.
  Toolchain loose(nullptr);
  // An object on the stack has no owning shared pointer, so asking for one throws.
  EXPECT_THROW(loose.Init(), std::bad_weak_ptr);
}

TEST_F(ToolSetTest, AHandTakesAToolOnlyWithItsController) {
  const std::shared_ptr<Toolchain> chain = Load("<tools><tool name='a'/><tool name='b'/></tools>");
  ToolFactory& factory = chain->GetToolFactory();
  // No controller is known yet, so the call must change nothing.
  chain->SetLeftTool(factory.GetLeftTool("a"));
  EXPECT_EQ(chain->GetLeftToolName(), "");

  auto left = std::make_shared<QX::VR::FakeController>("left", 0, false);
  QX::VR::DeviceList devices;
  chain->OnControllersChanged(devices, left, nullptr);
  chain->SetLeftTool(factory.GetLeftTool("a"));
  chain->SetLeftTool(factory.GetLeftTool("b"));
  // Repeating the tool in hand or passing null must not count as a switch. If the repeat did, the
  // previous tool would become b and the check for a below would fail.
  chain->SetLeftTool(factory.GetLeftTool("b"));
  chain->SetLeftTool(nullptr);
  // Only the left hand was given a controller, so this call is ignored as well.
  chain->SetRightTool(factory.GetRightTool("a"));
  EXPECT_EQ(chain->GetLeftToolName(), "b");
  EXPECT_EQ(chain->GetPreviousTool(false)->GetName(), "a");
  EXPECT_EQ(chain->GetLeftTool()->GetController(), left);
  EXPECT_EQ(chain->GetRightToolName(), "");

  // The hand's controller goes: so do its tools.
  chain->OnControllersChanged(devices, nullptr, nullptr);
  EXPECT_EQ(chain->GetLeftTool(), nullptr);
  EXPECT_EQ(chain->GetPreviousTool(false), nullptr);
}

}  // namespace
