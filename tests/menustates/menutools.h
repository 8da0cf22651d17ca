// A tool chain for the menu tests: a "Toolchain.xml" of 12 tools and
// "ToolSelector" in a fixture folder searched before the shipped data, with
// probe components (a menu handler that records what reaches it, a component
// that makes its tool unavailable), voice phrases for some tools and two
// hands held by fake controllers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/core.h"
#include "menustates/idlemenustate.h"
#include "menustates/menustatemachine.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxvr/qxvr.h"
#include "support/menudriver.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"
#include "toolchain/toolchain.h"
#include "toolchain/toolchainclassregistry.h"
#include "toolchain/toolcomponent.h"
#include "toolchain/toolmenuhandler.h"
#include "virtualdisplay/virtualdisplay.h"

namespace vxtest {

// What the probe handlers saw, across all of them.
struct ProbeLog {
  struct Action {
    std::string tool;
    bool right;
    std::string action;
  };
  std::vector<Action> actions;
  std::vector<std::string> projectOpened;  // "<tool> R" or "<tool> L"
  int menusLoaded = 0;
  int panelsDeleted = 0;
  static ProbeLog& Get() {
    static ProbeLog log;
    return log;
  }
};

// The root of a probe panel; counts its deletion.
struct ProbePanel : Widget {
  ~ProbePanel() override { ++ProbeLog::Get().panelsDeleted; }
};

// A menu handler that shows "ProbeToolMenu.xml" and records its actions. The
// "RoiTool" one also asks for the wrist menu's actions.
class ProbeMenuHandler : public ToolMenuHandler {
 public:
  using ToolMenuHandler::ToolMenuHandler;
  Widget* LoadMenu() override {
    auto* panel = new ProbePanel();
    panel->SetName("ProbePanel");
    panel->AddLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::ABS, 0.0f);
    panel->AddLayoutConstraint(LayoutConstraint::RIGHT, LayoutConstraint::ABS, 0.0f);
    panel->AddLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::ABS, 0.0f);
    panel->AddLayoutConstraint(LayoutConstraint::BOTTOM, LayoutConstraint::ABS, 0.0f);
    panel->AddChild(GUILoader::GetInstance().LoadDOC("ProbeToolMenu.xml"));
    m_menuRoot = panel;
    ++ProbeLog::Get().menusLoaded;
    return panel;
  }
  void OnProjectOpened() override {
    ProbeLog::Get().projectOpened.push_back(GetTool()->GetName() + (GetTool()->IsRight() ? " R" : " L"));
  }
  bool WantsWristMenuActions() const override { return GetTool()->GetName() == "RoiTool"; }
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override {
    ProbeLog::Get().actions.push_back({GetTool()->GetName(), GetTool()->IsRight(), action.action});
  }
};

struct UnavailableProbe : ToolComponent {
  using ToolComponent::ToolComponent;
  static std::size_t GetFamilyId() {
    static const std::size_t id = ToolComponent::DrawFamilyId();
    return id;
  }
  bool IsUnavailable() override { return true; }
};

// The fixture's tools (name, order; shown as "<name> shown"); "ToolSelector" sits
// among them and stays out of the tool bar.
inline const std::vector<std::pair<std::string, int>>& ProbeTools() {
  static const std::vector<std::pair<std::string, int>> tools = {
      {"transformTool", 0}, {"CutplaneTool", 1}, {"CountingTool", 2}, {"ToolSelector", 3},
      {"RoiTool", 4},       {"SWCTool", 5},      {"MeshCorrectorTool", 6}, {"LabelTool", 7},
      {"CameraTool", 8},    {"DrawingTool", 9},  {"DecoratorTool", 10},    {"MeasuringTool", 11},
      {"NarratorTool", 12},
  };
  return tools;
}

// The voice phrases of some fixture tools: two that are no words, and one
// that a later tool repeats.
inline std::string ProbeVoiceCommand(const std::string& tool) {
  static const std::map<std::string, std::string> phrases = {
      {"CutplaneTool", "cut plane"}, {"SWCTool", "trace"},         {"LabelTool", "label"},
      {"CameraTool", "camera"},      {"DrawingTool", "draw (fast)"}, {"DecoratorTool", "camera"},
      {"MeasuringTool", "Measure"},
  };
  const auto found = phrases.find(tool);
  return found == phrases.end() ? std::string() : found->second;
}

inline std::string ProbeToolchainXml() {
  std::string xml = "<tools>\n";
  for (const auto& [name, order] : ProbeTools()) {
    const bool handler = name == "transformTool" || name == "CountingTool" || name == "RoiTool" || name == "SWCTool" ||
                         name == "MeshCorrectorTool";
    const std::string voice = ProbeVoiceCommand(name);
    xml += "  <tool name='" + name + "' icon='toolIcon.pvr' displayName='" + name + " shown' order='" +
           std::to_string(order) + "'" + (voice.empty() ? "" : " voiceCmd='" + voice + "'") +
           ">\n    <description text='What " + name + " does'/>\n";
    if (handler) xml += "    <component class='ProbeMenuHandler' inputmode='always'/>\n";
    if (name == "CountingTool" || name == "RoiTool")
      xml += "    <component class='RadialMenuComponent' inputmode='queue' priority='10'/>\n";
    if (name == "MeasuringTool") xml += "    <component class='UnavailableProbe'/>\n";
    xml += "  </tool>\n";
  }
  return xml + "</tools>\n";
}

class ToolMenuSessionTest : public MenuSessionTest {
 protected:
  void SetUp() override {
    MenuSessionTest::SetUp();
    if (IsSkipped()) return;
    static const bool registered = [] {
      ToolchainClassRegistry::Register<ProbeMenuHandler>("ProbeMenuHandler");
      ToolchainClassRegistry::Register<UnavailableProbe>("UnavailableProbe");
      return true;
    }();
    (void)registered;
    ProbeLog::Get() = ProbeLog();
    const std::filesystem::path fixture = std::filesystem::path(Home()) / "toolfixture";
    std::filesystem::create_directories(fixture / "Menus");
    std::ofstream(fixture / "Toolchain.xml") << ProbeToolchainXml();
    std::ofstream(fixture / "Menus" / "ProbeToolMenu.xml")
        << "<layout><body name='ProbeMenu' class='Static'>"
           "<position left.abs='0' right.abs='0' top.abs='0' bottom.abs='0'/>"
           "<element name='ProbeButton' class='Button' action='probe_action'>"
           "<proxy shader='Sprite' color='$PanelLight'/>"
           "<position left.pt='10' top.pt='10' width.pt='120' height.pt='40'/></element>"
           "</body></layout>";
    QX::FileSystem::ResetResources();
    QX::FileSystem::AddResourcesSearchPath(fixture);
    QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);

    Menus().SetVRViewportSize(QX::ScreenBufferSizes{700, 1100, 700, 1100});
    // In a headset, so that the tool bar and tool menu show.
    m_core->GetVirtualDisplay()->SetMode(0);
    m_core->GetVirtualDisplay()->SetControllers(m_right, m_left);
    Menus().PushState<IdleMenuState>();
    m_toolchain = std::make_shared<Toolchain>(m_core.get());
    m_toolchain->Init();
    QX::VR::DeviceList devices;
    m_toolchain->OnControllersChanged(devices, m_left, m_right);
    Menus().SetToolchain(m_toolchain);
  }
  void TearDown() override {
    m_toolchain.reset();
    MenuSessionTest::TearDown();
  }

  Toolchain& Tools() { return *m_toolchain; }
  // The tool bar's button of that tool.
  Widget* Button(const std::string& tool) { return Menus().GetToolList()->FindByName(tool + " shown"); }

  std::shared_ptr<Toolchain> m_toolchain;
  std::shared_ptr<QX::VR::FakeController> m_left = std::make_shared<QX::VR::FakeController>("left", 0, false);
  std::shared_ptr<QX::VR::FakeController> m_right = std::make_shared<QX::VR::FakeController>("right", 1, true);
};

}  // namespace vxtest
