/*
 * Steers one controller's ray to the tablet or the virtual display and turns its buttons and axes
 * into cursor and scroll events. OnPress, OnRelease and Update each call Intersect afresh and let
 * Hits pick the nearer surface, so no hit is carried from one call to the next. Update also draws
 * the ray and the tutorial hints, then scrolls. The one state kept is m_stepArmed, which limits
 * horizontal scrolling to single steps.
 */
#include "toolchain/defaulttoolmenuaction.h"

#include <cmath>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/menustatemachine.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxvrworldtransform.h"
#include "toolchain/linepointercomponent.h"
#include "toolchain/swipecontrolcomponent.h"
#include "toolchain/tool.h"
#include "tutorial/tutorial.h"
#include "virtualdisplay/virtualdisplay.h"
#include "vrscene/tablet.h"

namespace {

using Button = QX::VR::IController::Button;

// A distance of zero or less is a miss, so every choice between surfaces has to ask this before
// comparing distances.
bool Counts(const MenuViewIntersection& hit) { return hit.distance > 0.0f; }

MenuViewIntersection Miss() { return MenuViewIntersection(); }

struct Hint {
  const char* variable;
  const char* text;
  glm::vec3 offset;
};
// A hint shows while the running tutorial's step variable of that name is set; its offset is in
// controller space.
const Hint kHints[] = {{"TriggerButton", "Trigger button", {0.0f, -0.045f, 0.05f}},
                       {"MenuButton", "Menu button", {0.0f, 0.01f, 0.015f}},
                       {"GripButton", "Grip button", {0.025f, -0.02f, 0.09f}}};

}  // namespace

// Both comparisons are strict. Tablet 0.4 and panel 0.6 let the tablet win, but at 0.5 each
// neither wins: a press or release then falls through to the panel, while Update moves no cursor.
struct DefaultToolMenuAction::Hits {
  MenuViewIntersection tablet;
  MenuViewIntersection panel;
  bool TabletWins() const { return Counts(tablet) && (!Counts(panel) || panel.distance > tablet.distance); }
  bool PanelWins() const { return Counts(panel) && (!Counts(tablet) || tablet.distance > panel.distance); }
};

DefaultToolMenuAction::~DefaultToolMenuAction() = default;

std::size_t DefaultToolMenuAction::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

// Without a core or a controller both hits stay default-constructed, the same value Miss returns.
DefaultToolMenuAction::Hits DefaultToolMenuAction::Intersect() const {
  Hits hits;
  const Tool* tool = GetTool();
  const Core* core = tool ? tool->GetCore() : nullptr;
  const QX::VR::IControllerPtr controller = tool ? tool->GetController() : nullptr;
  if (!core || !controller) return hits;
  const Tablet* tablet = core->GetTablet();
  hits.tablet = tablet && tablet->GetIsShown() ? tablet->GetIntersection(controller) : Miss();
  VirtualDisplay* display = core->GetVirtualDisplay();
  const MenuStateMachine* menus = core->GetMenuStateMachine();
  if (display) hits.panel = display->GetIntersection(controller, menus && menus->IsTopMenuOpen());
  return hits;
}

bool DefaultToolMenuAction::OnPress(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  if (button == Button::Menu) return true;  // the release acts
  if (button != Button::Trigger) return false;
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VirtualDisplay* display = core ? core->GetVirtualDisplay() : nullptr;
  // The display is needed even for a tablet hit, because its cursor for the same pointer id is
  // hidden first.
  if (!display) return false;
  const Hits hits = Intersect();
  if (hits.TabletWins()) {
    display->HideCursor(hits.tablet.id);
    core->GetTablet()->CursorDown(hits.tablet);
    return true;
  }
  // Reached when the panel is nearer, alone or level with the tablet, so a plain hit test is
  // enough here.
  if (Counts(hits.panel)) {
    display->CursorDown(hits.panel);
    return true;
  }
  return false;
}

bool DefaultToolMenuAction::OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  if (button == Button::Menu) {
    if (MenuStateMachine* menus = core ? core->GetMenuStateMachine() : nullptr) menus->CloseTopMenu();
    // The menu button counts as handled even when there is no state machine to close a menu,
    // matching OnPress.
    return true;
  }
  if (button != Button::Trigger) return false;
  VirtualDisplay* display = core ? core->GetVirtualDisplay() : nullptr;
  if (!display) return false;
  const Hits hits = Intersect();
  if (hits.TabletWins()) {
    if (controller) controller->TriggerHaptic(2.0f, 0);
    display->HideCursor(hits.tablet.id);
    core->GetTablet()->CursorUp(hits.tablet);
    return true;
  }
  if (Counts(hits.panel)) {
    if (controller) controller->TriggerHaptic(2.0f, 0);
    display->CursorUp(hits.panel);
    return true;
  }
  return false;
}

// Tool and core are not checked here; Update has already done so before calling. The mask limits
// the event to the view under the pointer.
void DefaultToolMenuAction::Scroll(const MenuViewIntersection& pointer, float amount, int state) const {
  Core* core = GetTool()->GetCore();
  QX::EventManager* events = core->GetEventManager();
  if (!events) return;
  QX::BasicEvents::OnScrollEvent scroll;
  scroll.delta = amount;
  scroll.fromPointer = state != 0;
  scroll.pointer = pointer.id;
  events->SendEvent(scroll, VirtualDisplay::GetMask(pointer.view));
}

void DefaultToolMenuAction::Update(float) {
  Tool* tool = GetTool();
  Core* core = tool ? tool->GetCore() : nullptr;
  const QX::VR::IControllerPtr controller = tool ? tool->GetController() : nullptr;
  VirtualDisplay* display = core ? core->GetVirtualDisplay() : nullptr;
  if (!controller || !display) return;

  const Hits hits = Intersect();
  MenuViewIntersection pointer = Miss();
  if (hits.TabletWins()) {
    // The display must let go of this pointer id, otherwise the panel would keep a cursor while
    // the ray is on the tablet.
    display->HideCursor(hits.tablet.id);
    display->ReleaseCursor(hits.tablet.id);
    core->GetTablet()->CursorMove(hits.tablet);
    pointer = hits.tablet;
  } else if (hits.PanelWins()) {
    display->CursorMove(hits.panel);
    pointer = hits.panel;
  } else if (display->GetPrevIntersection(hits.panel.id) != -1) {
    // Neither surface won; the release is sent only if the display still remembers an earlier
    // intersection for this id (-1 means none).
    display->ReleaseCursor(hits.panel.id);
  }

  const KeyFrameManager* keyFrames = core->GetKeyFrameManager();
  const bool capturing = keyFrames && keyFrames->GetIsCapturing();
  if (LinePointerComponent* line = tool->GetLinePointer(); line && Counts(pointer) && !capturing) {
    // Colour variables are fractions, scaled here to 0-255; the integer conversion truncates, so
    // 0.5 becomes 127.
    const glm::vec4 accent = GUILoader::GetInstance().GetColorVariable("Accent") * 255.0f;
    line->DrawPointer(controller, pointer.distance, 0.001f, glm::ivec3(accent), false);
  }

  const Tutorial& tutorial = Tutorial::GetInstance();
  if (tutorial.IsRunning()) {
    for (const Hint& hint : kHints)
      if (tutorial.GetStepVariable(hint.variable))
        DrawButtonHint(core, controller, hint.offset, glm::ivec2(350, 70), hint.text, glm::ivec4(80, 80, 80, 255));
  }

  SwipeControlComponent* swipe = tool->GetSwipeControl();
  if (!swipe || !swipe->IsJoystickMode()) return;
  const std::vector<int>& buttons = controller->GetButtons();
  const std::vector<glm::vec2>& axes = controller->GetAxes();
  // Controllers may report fewer buttons or axes than expected; a missing touchpad reads as
  // untouched and a missing stick as centred.
  const int s = buttons.size() > Button::Touchpad ? buttons[Button::Touchpad] : 0;
  const glm::vec2 a = axes.empty() ? glm::vec2(0.0f) : axes[0];
  // The state must equal kTouched exactly, so a pad that is also pressed does not scroll. Vertical
  // scrolling repeats every frame: a deflection of 0.8 sends 0.2 * 0.8 = 0.16 each time.
  if (Counts(pointer) && s == QX::VR::IController::kTouched && std::fabs(a.y) > kDeflection) {
    Scroll(pointer, kScrollFactor * a.y, s);
    swipe->SuppressCurrentMode();  // the same deflection is not also locomotion
  }
  // Horizontal scrolling is one step per push. A push to 0.9 sends 0.9 once and disarms; the whole
  // deflection, vertical part included, must drop below 0.2 before the next. As the flag starts
  // false, a stick already held aside does nothing until it is centred.
  if (glm::length(a) < kRearmRadius) m_stepArmed = true;
  if (Counts(pointer) && m_stepArmed && s == QX::VR::IController::kTouched && std::fabs(a.x) > kDeflection) {
    Scroll(pointer, a.x, s);
    swipe->SuppressCurrentMode();
    m_stepArmed = false;
  }
}

void DefaultToolMenuAction::DrawButtonHint(Core* core, const QX::VR::IControllerPtr& controller,
                                           const glm::vec3& offset, const glm::ivec2& size, const std::string& text,
                                           const glm::ivec4& colour) {
  const QX::VRWorldTransform* world = core ? core->GetVRWorldTransform() : nullptr;
  GeometryRenderer* renderer = core ? core->GetGeometryRenderer() : nullptr;
  if (!world || !renderer || !controller) return;
  const glm::vec3 p = world->ToWorld(controller->m_position);
  const glm::mat4 r = world->RotateMatrix(controller->m_orientation);
  // The offset is turned by the controller's orientation before the move to its position, so the
  // anchor stays on the same button however the hand is held.
  const glm::vec3 anchor(glm::translate(glm::mat4(1.0f), p) * r * glm::vec4(offset, 1.0f));
  const glm::vec3 toHead = world->GetWorldTrackedPoint() - p;
  const float distance = glm::length(toHead);
  // A head exactly at the controller would divide by zero; the zero vector used instead also
  // selects the fixed side below.
  const glm::vec3 d = distance > 0.0f ? toHead / distance : glm::vec3(0.0f);
  const float n = glm::length(glm::vec2(d));
  // The side is horizontal and across the view; with the head straight
  // above or below there is no such direction, so a fixed one serves.
  const glm::vec2 side = n > 1e-6f ? glm::vec2(-d.y, d.x) / n : glm::vec2(1.0f, 0.0f);
  // The label sits a little towards the head, to one side and raised. With the head along +y, d is
  // (0, 1, 0) and side is (-1, 0), which puts it at anchor + (-0.07, 0.05, 0.05).
  const glm::vec3 label = anchor + glm::vec3(0.05f * d.x + 0.07f * side.x, 0.05f * d.y + 0.07f * side.y,
                                             0.05f + 0.05f * d.z);
  renderer->AddVertex(anchor, 0.003f, colour);
  renderer->AddVertex(label, 0.003f, colour);
  renderer->CommitLineStripWithPoints();
  LabelTextureFactory* factory = core->GetLabelTextureFactory();
  const std::shared_ptr<QX::Texture> texture =
      factory ? factory->GetTexture(text, glm::vec4(255.0f), glm::vec4(colour) / 255.0f, 1, size, true) : nullptr;
  renderer->SetTexture(texture, size, glm::ivec2(0));
  // One vertex is enough for a billboard; the texture and size set just before apply to it.
  renderer->AddVertex(label, 0.0005f, colour);
  renderer->CommitBillboards();
}
