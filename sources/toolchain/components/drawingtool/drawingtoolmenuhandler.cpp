/*
 * Keeps one hand's colour and brush choices in step between its panel and the project's
 * DrawingManager, which holds the real values. Loading the menu fills both radio groups from the
 * manager, a click writes the chosen index back, and the update polls the manager for changes made
 * elsewhere. The manager is looked up afresh on each call, so the panel follows a change of
 * current project.
 */
#include "toolchain/components/drawingtool/drawingtoolmenuhandler.h"

#include <string>
#include <system_error>

#include <glm/vec4.hpp>

#include "core/core.h"
#include "foundation/drawingmanager/drawingmanager.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/radiobutton.h"
#include "qxframework/qxgui/widget.h"
#include "toolchain/tool.h"

namespace {

// The first flag (low byte) is a choice made in the left hand's menu, the
// second (high byte) one made in the right hand's.
constexpr uint16_t kChosenLeft = 0x0001;
constexpr uint16_t kChosenRight = 0x0100;

}  // namespace

// Null when the tool, core, project or manager is absent. A non-null result therefore proves that
// GetTool() is non-null, which the event and update code rely on when they call IsRight()
// unchecked.
DrawingManager* DrawingToolMenuHandler::Drawings() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  return project ? project->GetDrawingManager() : nullptr;
}

// Also null before the menu is loaded, or when the named widget is not a RadioButton.
RadioButton* DrawingToolMenuHandler::Group(const char* name) const {
  return m_menuRoot ? dynamic_cast<RadioButton*>(m_menuRoot->GetChildByName(name)) : nullptr;
}

Widget* DrawingToolMenuHandler::LoadMenu() {
  m_menuRoot = GUILoader::GetInstance().LoadDOC(kLayout);
  if (!m_menuRoot) return nullptr;
  const DrawingManager* drawings = Drawings();
  const bool hand = GetTool() && GetTool()->IsRight();
  if (RadioButton* colors = Group(kColorGroup)) {
    colors->SetItemsColored({2, 4}, drawings ? drawings->GetColorIndex(hand) : 0, GetColorNames(), GetColors());
  } else {
    LOG_WITH_POSITION(LOG_ERROR, "%s has no radio group %s; the colour choice is not shown.", kLayout, kColorGroup);
  }
  if (RadioButton* brushes = Group(kBrushGroup)) {
    brushes->SetItems({2, 1}, drawings ? drawings->GetBrushMode(hand) : 0, {"Plane", "Cube"},
                      glm::vec4(0.298f, 0.616f, 0.741f, 1.0f));
  } else {
    LOG_WITH_POSITION(LOG_ERROR, "%s has no radio group %s; the brush choice is not shown.", kLayout, kBrushGroup);
  }
  return m_menuRoot;
}

void DrawingToolMenuHandler::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  DrawingManager* drawings = Drawings();
  if (!drawings) return;
  const bool hand = GetTool()->IsRight();
  const bool colour = action.action == "select_count_color";
  if (!colour && action.action != "select_brush_type") return;
  const std::optional<int> value = ParseWholeNumber(action.argument);
  if (!value) return;
  if (colour) {
    drawings->SetColorIndex(*value, hand);
    // The saved index is written too, because Update selects from it and the current index can be
    // the eraser while the grip is held.
    drawings->SetSavedColorIndex(*value, hand);
    drawings->SetRefreshFlags(hand ? kChosenRight : kChosenLeft);
  } else {
    drawings->SetBrushMode(*value, hand);
    // Noting the value here keeps the next Update from selecting the same item again; a brush mode
    // changed elsewhere still differs and is selected there.
    m_shownBrushType = *value;
  }
}

void DrawingToolMenuHandler::Update(float) {
  const DrawingManager* drawings = Drawings();
  if (!drawings) return;
  const bool hand = GetTool()->IsRight();
  const int32_t type = drawings->GetBrushMode(hand);
  if (type != m_shownBrushType) {
    m_shownBrushType = type;
    if (RadioButton* brushes = Group(kBrushGroup)) brushes->Select(type);
  }
  // The flags are never cleared: a choice in one hand's menu keeps the other
  // hand's menu on its saved colour until a colour is chosen there.
  const uint16_t flags = drawings->GetRefreshFlags();
  // Each menu reacts only to the opposite hand's flag: a choice on the right sets 0x0100, which
  // the left menu tests.
  if ((hand && (flags & kChosenLeft)) || (!hand && (flags & kChosenRight))) {
    if (RadioButton* colors = Group(kColorGroup)) colors->Select(drawings->GetSavedColorIndex(hand));
  }
}
