/*
 * Loads the panel through GUILoader and keeps its root in m_menuRoot.
 */
#include "toolchain/components/coordinatetool/coordinatetoolmenuhandler.h"

#include "qxframework/qxgui/qxguiloader.h"

Widget* CoordinateToolMenuHandler::LoadMenu() {
  m_menuRoot = GUILoader::GetInstance().LoadDOC(kLayout);
  return m_menuRoot;
}
