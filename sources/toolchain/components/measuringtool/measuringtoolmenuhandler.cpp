/*
 * Connects the measuring tool's panel to the current project's manager, the stored settings and
 * the tool's scene. LoadMenu fills the check boxes once, EventReceiver_OnEvent turns each named
 * panel action into a manager call or a setting change, and Update picks up changes made on the
 * other hand's panel. The manager is looked up afresh on each call, so without a project the
 * events and updates do nothing.
 */
#include "toolchain/components/measuringtool/measuringtoolmenuhandler.h"

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/measuringtoolmanager/measuringtoolmanager.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/widget.h"
#include "toolchain/components/measuringtool/measuringtoolscene.h"
#include "toolchain/tool.h"

namespace {

constexpr const char* kLineSegmentsBox = "measure_line_segments_checkbox";
constexpr const char* kWithinCutPlanesBox = "measure_within_cutplanes_checkbox";
constexpr const char* kAngleBox = "angle_tool_checkbox";

MeasuringToolManager* CurrentManager(const Tool* tool) {
  const Core* core = tool ? tool->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  return project ? project->GetMeasuringToolManager() : nullptr;
}

}  // namespace

MeasuringToolMenuHandler::~MeasuringToolMenuHandler() = default;

// A missing panel, a missing widget and a widget of another type all end here without effect, so
// callers need no checks of their own.
void MeasuringToolMenuHandler::SetCheckBox(const char* name, bool checked) const {
  if (!m_menuRoot) return;
  if (auto* box = dynamic_cast<CheckBox*>(m_menuRoot->GetChildByName(name))) box->SetChecked(checked);
}

void MeasuringToolMenuHandler::RefreshSettings() const {
  SetCheckBox(kLineSegmentsBox, ConfigManager::GetVariable<bool>("measureLineSegments"));
  SetCheckBox(kWithinCutPlanesBox, ConfigManager::GetVariable<bool>("measureWithinCutplanes"));
}

Widget* MeasuringToolMenuHandler::LoadMenu() {
  m_menuRoot = GUILoader::GetInstance().LoadDOC("MeasuringToolMenu.xml");
  if (!m_menuRoot) return nullptr;
  for (const char* name : {kLineSegmentsBox, kWithinCutPlanesBox, kAngleBox}) {
    if (!dynamic_cast<CheckBox*>(m_menuRoot->GetChildByName(name)))
      LOG_WITH_POSITION(LOG_WARNING, "MeasuringToolMenu.xml has no check box %s; that control does nothing", name);
  }
  RefreshSettings();
  RefreshAngleMode();
  return m_menuRoot;
}

// Takes the mode from the manager and writes it to both the check box and the scene. The readout
// values are zeroed because they belong to the measurement shown before.
void MeasuringToolMenuHandler::RefreshAngleMode() {
  MeasuringToolManager* manager = CurrentManager(GetTool());
  if (!m_menuRoot || !manager) return;
  manager->SetShowMeasurements(true);
  const bool angleMode = manager->GetIsAngleMode();
  SetCheckBox(kAngleBox, angleMode);
  if (auto* scene = dynamic_cast<MeasuringToolScene*>(GetTool()->GetScene())) {
    scene->SetIsAngleMode(angleMode);
    scene->SetAngle(0.0f);
    scene->SetLocalLength(0.0f);
    scene->SetTotalLength(0.0f);
  }
}

// The lengths are reset only after undoing or clearing distances; the angle actions leave the
// readout as it is.
void MeasuringToolMenuHandler::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& event) {
  MeasuringToolManager* manager = CurrentManager(GetTool());
  if (!manager) return;
  auto* scene = dynamic_cast<MeasuringToolScene*>(GetTool()->GetScene());
  const auto resetLengths = [scene] {
    if (!scene) return;
    scene->SetTotalLength(0.0f);
    scene->SetLocalLength(0.0f);
  };
  const auto changeSetting = [&](const char* name) {
    ConfigManager::SetVariable(name, event.value != 0);
    // Low byte: the right hand's panel refreshes; high byte: the left's.
    const bool isRight = GetTool()->IsRight();
    // A change on the right hand's panel writes 0x0100 and one on the left's writes 0x0001, so the
    // panel that made the change is not asked to refresh.
    manager->SetAreMenusDirty(static_cast<uint16_t>((isRight ? 0 : 1) | (isRight ? 1 : 0) << 8));
  };
  const std::string& action = event.action;
  if (action == "measuring_undo") {
    manager->UndoLastMeasurement();
    resetLengths();
  } else if (action == "measuring_clear") {
    manager->ClearMeasurements();
    resetLengths();
  } else if (action == "angle_clear") {
    manager->ClearAngles();
  } else if (action == "angle_undo") {
    manager->UndoLastAngle();
  } else if (action == "angle_tool") {
    // Flips the manager's own mode and does not read the event's value; the scene then gets the
    // mode read back from the manager.
    manager->SetIsAngleMode(!manager->GetIsAngleMode());
    if (scene) scene->SetIsAngleMode(manager->GetIsAngleMode());
  } else if (action == "wrist_selection_action") {
    RefreshAngleMode();
  } else if (action == "measure_within_cutplanes") {
    changeSetting("measureWithinCutplanes");
  } else if (action == "measure_line_segments") {
    changeSetting("measureLineSegments");
  }
}

// Each hand's handler answers only its own flag. With 0x0100 pending, the right hand writes the
// pair back unchanged, while the left refreshes its boxes and clears both flags.
void MeasuringToolMenuHandler::Update(float) {
  MeasuringToolManager* manager = CurrentManager(GetTool());
  if (!manager) return;
  auto [first, second] = manager->GetAreMenusDirty();
  const bool isRight = GetTool()->IsRight();
  if ((first && isRight) || (second && !isRight)) {
    RefreshSettings();
    first = second = false;
  }
  manager->SetAreMenusDirty(static_cast<uint16_t>((first ? 1 : 0) | (second ? 1 : 0) << 8));
}
