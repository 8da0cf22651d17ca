/*
 * Builds the decorator panel and passes its actions on to the logic, the scene or the project's
 * decoration manager. Control also runs the other way: when the logic switches mode it calls
 * RefreshMenu, which moves the radio selections to match. The colour index is held both here and
 * in the scene, and RefreshMenu takes the scene's value as the valid one.
 */
#include "toolchain/components/decoratortool/decoratortoolmenuhandler.h"

#include <optional>
#include <string>

#include "core/core.h"
#include "foundation/decoratortoolmanager/decoratortoolmanager.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/radiobutton.h"
#include "qxframework/qxgui/widget.h"
#include "toolchain/components/decoratortool/decoratortoollogic.h"
#include "toolchain/components/decoratortool/decoratortoolscene.h"
#include "toolchain/tool.h"

namespace {

constexpr const char* kColourGroup = "decorator_color_radio_button";
constexpr const char* kModeGroup = "decorator_mode_radio_button";

RadioButton* FindGroup(Widget* root, const char* name) {
  return root ? dynamic_cast<RadioButton*>(root->GetChildByName(name)) : nullptr;
}

}  // namespace

DecoratorToolLogic* DecoratorToolMenuHandler::Logic() const {
  return GetTool() ? GetTool()->GetComponent<DecoratorToolLogic>() : nullptr;
}

DecoratorToolScene* DecoratorToolMenuHandler::Scene() const {
  return GetTool() ? dynamic_cast<DecoratorToolScene*>(GetTool()->GetScene()) : nullptr;
}

// Does nothing before the menu is loaded, when the group is absent or when the index is out of
// range, so callers can pass a stored index unchecked.
void DecoratorToolMenuHandler::SelectItem(const char* group, int index) const {
  RadioButton* radio = FindGroup(m_menuRoot, group);
  if (radio && index >= 0 && index < radio->GetCount()) radio->Select(index);
}

Widget* DecoratorToolMenuHandler::LoadMenu() {
  // Stored in the member first, because SelectItem searches from m_menuRoot. The groups then start
  // from the current colour and mode, so a reloaded panel keeps the user's choices.
  m_menuRoot = GUILoader::GetInstance().LoadDOC("DecoratorToolMenu.xml");
  if (!m_menuRoot) return nullptr;
  if (RadioButton* colours = FindGroup(m_menuRoot, kColourGroup)) {
    colours->SetItemsColored({2, 4}, m_colorIndex, GetColorNames(), GetColors());
  } else {
    LogMessage(LOG_WARNING, "DecoratorToolMenu.xml has no radio group \"%s\".", kColourGroup);
  }
  if (RadioButton* mode = FindGroup(m_menuRoot, kModeGroup)) {
    const DecoratorToolLogic* logic = Logic();
    mode->SetItems({2, 1}, logic && logic->IsBoxMode() ? 1 : 0, {"ARROW", "BOX"},
                   GUILoader::GetInstance().GetColorVariable("AccentSolid"));
  } else {
    LogMessage(LOG_WARNING, "DecoratorToolMenu.xml has no radio group \"%s\".", kModeGroup);
  }
  return m_menuRoot;
}

void DecoratorToolMenuHandler::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  const std::string& name = action.action;
  if (name == "select_decorator_mode") {
    const std::optional<int> v = ParseWholeNumber(action.argument);
    if (DecoratorToolLogic* logic = Logic(); logic && v) logic->SetBoxMode(*v != 0);
  } else if (name == "select_decorator_color") {
    const std::optional<int> v = ParseWholeNumber(action.argument);
    // An unchanged index is dropped here, so a colour action that repeats the selection made by
    // RefreshMenu goes no further.
    if (v && *v != m_colorIndex) {
      if (DecoratorToolScene* scene = Scene()) scene->SetColorIndex(*v);
      m_colorIndex = *v;
    }
  } else if (name == "arrows_clear" || name == "boxes_clear") {
    const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
    VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
    if (!project) return;
    if (name == "arrows_clear") {
      project->GetDecoratorToolManager()->ClearArrows();
    } else {
      project->GetDecoratorToolManager()->ClearBoxes();
    }
  } else if (name == "wrist_selection_action") {
    // Reset touches just the logic, so the scene's half-placed shape is cleared separately. The
    // radio item comes last: m_isBoxMode is already false by then, and a mode action for item 0
    // would find nothing to change.
    if (DecoratorToolLogic* logic = Logic()) logic->Reset();
    if (DecoratorToolScene* scene = Scene()) scene->ClearPlacement();
    SelectItem(kModeGroup, 0);
  }
}

void DecoratorToolMenuHandler::RefreshMenu(int32_t state) {
  if (const DecoratorToolScene* scene = Scene()) m_colorIndex = scene->GetColorIndex();
  SelectItem(kColourGroup, m_colorIndex);
  // States 2 and 3 are the box states: BoxStarted (3) selects item 1, ArrowStarted (1) item 0.
  SelectItem(kModeGroup, state >= 2 ? 1 : 0);
}
