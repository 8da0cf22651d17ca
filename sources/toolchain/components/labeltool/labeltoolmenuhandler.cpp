/*
 * Runs the hold-to-clear countdown behind the panel's button. A press event merely arms it and
 * notes which pointer pressed; Update then checks the trigger each frame, adds up the time, moves
 * the bar and finally clears the labels. Each way out of the countdown goes through ResetClear, so
 * a new press starts from zero with an empty bar.
 */
#include "toolchain/components/labeltool/labeltoolmenuhandler.h"

#include <vector>

#include "core/core.h"
#include "foundation/labelmanager/labelmanager.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/widget.h"
#include "toolchain/defaulttooldevices.h"
#include "toolchain/tool.h"

const char* const LabelToolMenuHandler::kCountdownWidget = "clear_labels_countdown";

Widget* LabelToolMenuHandler::LoadMenu() {
  // A newly loaded layout may again lack the bar, so its warning is allowed once more.
  m_missingLogged = false;
  m_menuRoot = GUILoader::GetInstance().LoadDOC(kLayout);
  return m_menuRoot;
}

void LabelToolMenuHandler::EventReceiver_OnEvent(const QX::GUIPressEvent& press) {
  if (press.action != kClearAction) return;
  m_clearActive = true;
  m_clearPointer = press.pointer;
}

void LabelToolMenuHandler::SetBar(float percent) {
  Widget* bar = m_menuRoot ? m_menuRoot->GetChildByName(kCountdownWidget) : nullptr;
  if (bar) {
    bar->SetLayoutConstraint(LayoutConstraint::WIDTH, LayoutConstraint::REL, percent);
  } else if (m_menuRoot && !m_missingLogged) {
    m_missingLogged = true;
    LOG_WITH_POSITION(LOG_WARNING, "%s has no widget \"%s\": the clear countdown shows nothing.", kLayout,
                      kCountdownWidget);
  }
}

void LabelToolMenuHandler::ResetClear() {
  m_clearActive = false;
  m_clearSeconds = 0.0f;
  SetBar(0.0f);
}

void LabelToolMenuHandler::Update(float dt) {
  if (!m_clearActive) return;
  Tool* tool = GetTool();
  const Core* core = tool ? tool->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  LabelManager* labels = project ? project->GetLabelManager() : nullptr;
  const DefaultToolDevices* devices = tool ? tool->GetDevices() : nullptr;
  QX::VR::IControllerPtr controller;
  // Pointer 0 means the right controller, any other value the left.
  if (devices)
    controller = m_clearPointer == 0 ? devices->GetResolvedRightController() : devices->GetResolvedLeftController();
  bool held = false;
  if (controller) {
    const std::vector<int>& buttons = controller->GetButtons();
    // The size is tested first, since a controller may report fewer buttons than the trigger's
    // index needs.
    held = buttons.size() > QX::VR::IController::Trigger &&
           (buttons[QX::VR::IController::Trigger] & QX::VR::IController::kPressed) != 0;
  }
  if (!labels || !held) {
    ResetClear();
    return;
  }
  m_clearSeconds += dt;
  // Elapsed time counts, not frames: a single frame of 2.5 s clears at once.
  if (m_clearSeconds > kClearSeconds) {
    labels->ClearLabels();
    ResetClear();
    return;
  }
  // The factor is 100 percent over the two seconds of kClearSeconds and must change with it; 1.5 s
  // gives 75.
  SetBar(m_clearSeconds * 50.0f);
}
