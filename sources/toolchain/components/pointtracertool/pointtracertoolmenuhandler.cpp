/*
 * Fills the panel's colour buttons from the scene when the menu loads and passes the user's choice
 * back to the scene. SelectColour lets other code move the selection on the panel without writing
 * to the scene itself. Without a scene the panel starts at colour 0 and a choice has no effect.
 */
#include "toolchain/components/pointtracertool/pointtracertoolmenuhandler.h"

#include <optional>
#include <string>

#include "qxframework/qxassert.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/radiobutton.h"
#include "qxframework/qxgui/widget.h"
#include "toolchain/components/pointtracertool/pointtracertoolscene.h"
#include "toolchain/tool.h"

PointTracerToolMenuHandler::~PointTracerToolMenuHandler() = default;

PointTracerToolScene* PointTracerToolMenuHandler::Scene() const {
  return GetTool() ? dynamic_cast<PointTracerToolScene*>(GetTool()->GetScene()) : nullptr;
}

Widget* PointTracerToolMenuHandler::LoadMenu() {
  m_menuRoot = GUILoader::GetInstance().LoadDOC(kLayout);
  if (!m_menuRoot) return nullptr;
  // The cast gives null for a missing widget as well as for one of another type, so one warning
  // covers both, and the panel is still returned.
  if (auto* colours = dynamic_cast<RadioButton*>(m_menuRoot->FindByName(kColourWidget))) {
    const PointTracerToolScene* scene = Scene();
    colours->SetItemsColored({2, 4}, scene ? scene->GetColour() : 0, GetColorNames(), GetColors());
  } else {
    LOG_WITH_POSITION(LOG_WARNING, "%s has no usable widget \"%s\": the colours cannot be chosen.", kLayout,
                      kColourWidget);
  }
  return m_menuRoot;
}

void PointTracerToolMenuHandler::SelectColour(int index) {
  // Does nothing before a menu has been loaded.
  auto* colours = dynamic_cast<RadioButton*>(m_menuRoot ? m_menuRoot->FindByName(kColourWidget) : nullptr);
  if (colours) colours->Select(index);
}

void PointTracerToolMenuHandler::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& event) {
  if (event.action != "select_tracer_color") return;
  const std::optional<int> index = ParseWholeNumber(event.argument);
  if (!index) {
    LOG_WITH_POSITION(LOG_WARNING, "The trace colour \"%s\" is no whole number; the colour stays",
                      event.argument.c_str());
    return;
  }
  // Only the parse is checked here; the number goes to the scene as it is.
  if (PointTracerToolScene* scene = Scene()) scene->SetColour(*index);
}
