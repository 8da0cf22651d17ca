/*
 * Keeps the check boxes of both hands' panels in step with the configuration. A change is written
 * to ConfigManager and marks the other hand's flag in the capture manager; that hand's Update sees
 * the flag, reads the settings again and clears it. Without a capture manager each panel still
 * works, but changes do not cross over.
 */
#include "toolchain/components/cameratool/cameratoolmenuhandler.h"

#include <utility>

#include "capture/capturemanager.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/widget.h"
#include "toolchain/tool.h"

namespace {

CaptureManager* Capture(const Tool* tool) {
  Core* core = tool ? tool->GetCore() : nullptr;
  return core ? core->GetCaptureManager() : nullptr;
}

}  // namespace

Widget* CameraToolMenuHandler::LoadMenu() {
  m_menuRoot = GUILoader::GetInstance().LoadDOC(kLayout);
  RefreshCheckBoxes();
  return m_menuRoot;
}

void CameraToolMenuHandler::Update(float) {
  if (IsMenuDirty(GetTool()->IsRight())) RefreshCheckBoxes();
}

// On the right hand this sets the pair's second element, which the left panel's Update tests. An
// unknown action saves nothing but still marks the other panel.
void CameraToolMenuHandler::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  const char* key = action.action == "skip_save_confirmation"    ? "cameraToolSkipConfirmation"
                    : action.action == "high_res_camera_capture" ? "highResCameraCapture"
                                                                 : nullptr;
  // Saves the configuration and tells the host, as every menu setting does.
  if (key) ConfigManager::SetVariable(key, action.value != 0);
  SetMenuDirty(!GetTool()->IsRight(), true);
}

void CameraToolMenuHandler::RefreshCheckBoxes() {
  if (m_menuRoot) {
    const std::pair<const char*, const char*> boxes[] = {
        {"skip_save_confirmation_checkbox", "cameraToolSkipConfirmation"},
        {"high_res_camera_capture_checkbox", "highResCameraCapture"}};
    for (const auto& [name, key] : boxes) {
      // A widget that is missing or is no check box is skipped.
      if (auto* box = dynamic_cast<CheckBox*>(m_menuRoot->GetChildByName(name)))
        box->SetChecked(ConfigManager::GetVariable<bool>(key));
    }
  }
  SetMenuDirty(GetTool()->IsRight(), false);
}

void CameraToolMenuHandler::SetMenuDirty(bool right, bool dirty) {
  CaptureManager* capture = Capture(GetTool());
  if (!capture) return;
  // The pair is read, changed in one element and written back, so the other hand's pending refresh
  // survives.
  std::pair<bool, bool> flags = capture->GetAreMenusDirty();
  (right ? flags.first : flags.second) = dirty;
  capture->SetAreMenusDirty(flags);
}

bool CameraToolMenuHandler::IsMenuDirty(bool right) const {
  const CaptureManager* capture = Capture(GetTool());
  if (!capture) return false;
  const std::pair<bool, bool> flags = capture->GetAreMenusDirty();
  return right ? flags.first : flags.second;
}
