/*
 * Connects the mesh corrector's panel to the tool's logic: the wrist menu's selection action and a
 * newly opened project are both passed on to MeshCorrectorToolLogic. The component is looked up at
 * each call, and without it either event does nothing.
 */
#include "toolchain/components/meshcorrectortool/meshcorrectortoolmenuhandler.h"

#include "qxframework/qxassert.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "toolchain/components/meshcorrectortool/meshcorrectortoollogic.h"
#include "toolchain/tool.h"

MeshCorrectorToolLogic* MeshCorrectorToolMenuHandler::Logic() const {
  return GetTool() ? GetTool()->GetComponent<MeshCorrectorToolLogic>() : nullptr;
}

Widget* MeshCorrectorToolMenuHandler::LoadMenu() {
  m_menuRoot = GUILoader::GetInstance().LoadDOC("MeshCorrectorToolMenu.xml");
  return m_menuRoot;
}

void MeshCorrectorToolMenuHandler::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  // Swallowed on purpose of the early return, so it does not reach the log line for unexpected
  // events.
  if (action.action == "mesh_bounded_slice") return;
  if (action.action == "wrist_selection_action") {
    if (MeshCorrectorToolLogic* logic = Logic()) logic->CancelSelection();
    return;
  }
  LogMessage(LOG_INFO, "Unexpected event %s", action.action.c_str());
}

void MeshCorrectorToolMenuHandler::OnProjectOpened() {
  if (MeshCorrectorToolLogic* logic = Logic()) logic->ResetTool();
}
