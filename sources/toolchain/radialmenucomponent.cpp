/*
 * Runs a tool's radial menu of four sections around a centre, opened with the touchpad. OnPress
 * opens and places it, Update finds the section under the hand or finger and runs the Leave, Enter
 * and Hold callbacks, and OnRelease runs Select and closes it. Sections 0 to 3 are up, down, left
 * and right, 4 is the centre and 5 means none chosen yet. Visibility lives in the virtual
 * display's view for each hand, so every method asks the display whether the menu is open.
 */
#include "toolchain/radialmenucomponent.h"

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "interactiveobject/interactiveobject.h"
#include "interactiveobject/objectscene.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxmaterials/qxmateriallibrary.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvrworldtransform.h"
#include "toolchain/animateddashedline.h"
#include "toolchain/swipecontrolcomponent.h"
#include "toolchain/tool.h"
#include "virtualdisplay/virtualdisplay.h"

namespace {

constexpr int kRightRadialView = 5;
constexpr int kLeftRadialView = 4;
constexpr int kTouchpad = 3;
constexpr int kTrigger = 4;
constexpr int kGrip = 2;
// The section points have radius 0.075, so at this distance the menu's centre lies 0.025 outside
// each of them and remains a place where no section is chosen.
constexpr float kSectionDistance = 0.1f;
constexpr float kCloseDistance = 0.5f;

bool IsRightHand(const QX::VR::IControllerPtr& controller) { return controller && controller->m_isRight; }

}  // namespace

RadialMenuComponent::RadialMenuComponent(Tool* tool) : ToolComponent(tool), m_scene(std::make_unique<ObjectScene>()) {
  if (MenuStateMachine* menus = Menus()) m_panel = menus->CloneRadialTemplate();
  for (auto& point : m_sectionPoints) {
    point = std::make_shared<InteractivePoint>();
    point->SetRadius(0.075f);
    // Points stay disabled until Update finds the menu open and their section has a callback.
    point->enabled = false;
    m_scene->AddObject(point, "Default");
  }
  m_blankIcon = QX::TextureManager::GetInstance().GetTexture("blank.pvr", false);
  // Blank icons only: a tool being built does not take its hand's radial
  // view; the hand takes it when it takes the tool.
  for (int section = 0; section < 4; ++section) ApplyIcon(section, nullptr);
}

RadialMenuComponent::~RadialMenuComponent() {
  // The menu state machine has to drop its pointer to the panel before the panel is deleted; this
  // component owns the clone.
  if (MenuStateMachine* menus = Menus()) menus->ForgetRadialMenuRoot(m_panel);
  delete m_panel;
}

std::size_t RadialMenuComponent::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

MenuStateMachine* RadialMenuComponent::Menus() const {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  return core ? core->GetMenuStateMachine() : nullptr;
}

void RadialMenuComponent::RegisterPanel(bool isRight) {
  // Both hands' tools have their own panel, so this makes the given hand's view show this one. It
  // is repeated on touchpad presses and releases and on section or icon changes.
  if (MenuStateMachine* menus = Menus(); menus && m_panel) menus->SetRadialMenuRoot(m_panel, isRight);
}

bool RadialMenuComponent::IsOpen(bool isRight) const {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VirtualDisplay* display = core ? core->GetVirtualDisplay() : nullptr;
  return display && display->IsViewVisible(isRight ? kRightRadialView : kLeftRadialView);
}

void RadialMenuComponent::SetOpen(bool isRight, bool open) {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VirtualDisplay* display = core ? core->GetVirtualDisplay() : nullptr;
  if (display) display->SetViewVisible(isRight ? kRightRadialView : kLeftRadialView, open);
}

bool RadialMenuComponent::TouchpadMode(bool isRight) const {
  return ConfigManager::GetVariable<bool>(isRight ? "primaryRadialMenuTouchpadMode"
                                                  : "secondaryRadialMenuTouchpadMode");
}

void RadialMenuComponent::SuppressSwipe() {
  if (auto* swipe = GetTool()->GetComponent<SwipeControlComponent>()) swipe->SuppressCurrentMode();
}

// Through a copy, so a callback that replaces or erases its own entry runs safely.
void RadialMenuComponent::Call(ButtonEvent kind, int section) {
  const auto& map = m_callbacks[static_cast<size_t>(kind)];
  auto it = map.find(section);
  // A section without a callback is ignored, so callers may pass the centre or 5 without checking.
  if (it == map.end()) return;
  std::function<void()> callback = it->second;
  callback();
}

void RadialMenuComponent::SetButtonCallback(int section, ButtonEvent kind, std::function<void()> callback) {
  // The kind indexes the array of callback maps, so values outside 0 to 3 are dropped.
  if (kind < 0 || kind > 3) return;
  auto& map = m_callbacks[static_cast<size_t>(kind)];
  if (callback) {
    map[section] = std::move(callback);
  } else {
    // An empty function removes the entry instead of storing it, because UpdateActiveSections
    // counts a section as active as soon as an entry exists.
    map.erase(section);
  }
}

void RadialMenuComponent::SetButtonIcon(int section, std::shared_ptr<QX::Texture> icon) {
  ApplyIcon(section, std::move(icon));
  RegisterPanel(GetTool() && GetTool()->IsRight());
}

void RadialMenuComponent::ApplyIcon(int section, std::shared_ptr<QX::Texture> icon) {
  if (!icon) icon = m_blankIcon;
  if (m_panel && section >= 0 && static_cast<size_t>(section) < m_panel->GetChildren().size()) {
    // Materials are cached per section and texture, so switching back to an earlier icon creates
    // nothing new. The cached instance holds a share of the texture, which keeps the address in
    // the key from being reused by another texture.
    auto key = std::make_pair(section, static_cast<const QX::Texture*>(icon.get()));
    std::shared_ptr<QX::MaterialInstance>& instance = m_iconMaterials[key];
    if (!instance) {
      QX::Shader* shader =
          QX::ShaderManager::GetInstance().GetShader("SpriteTexturedUndoGamma.fs", "SpriteTexturedUndoGamma.vs", "");
      std::shared_ptr<QX::Material> material =
          QX::MaterialLibrary::GetInstance().NewMaterial("Radial Icon Material", shader);
      instance = material->NewInstance("Radial Icon Material");
      if (instance && icon) instance->GetTextures().push_back(icon);
    }
    // The icon goes on the section's children; the section widget itself carries the highlight
    // colour set by SetSelectedSection.
    for (Widget* child : m_panel->GetChildren()[static_cast<size_t>(section)]->GetChildren()) {
      child->GetProxy().SetMaterial(instance);
    }
  }
}

void RadialMenuComponent::SetButtonLabel(int section, std::string text) { m_labels[section] = std::move(text); }

std::string RadialMenuComponent::GetButtonLabel(int section) const {
  auto it = m_labels.find(section);
  return it == m_labels.end() ? std::string() : it->second;
}

int RadialMenuComponent::GetButtonForSuffix(const std::string& suffix) {
  static const std::map<std::string, int> kSuffixes = {
      {"_up", 0}, {"_down", 1}, {"_left", 2}, {"_right", 3}, {"_center", 4}};
  auto it = kSuffixes.find(suffix);
  // Unknown suffixes give 5, which is also the value m_section has when nothing is chosen.
  return it == kSuffixes.end() ? 5 : it->second;
}

bool RadialMenuComponent::UpdateActiveSections() {
  uint32_t mask = 0;
  for (const auto& map : m_callbacks) {
    for (const auto& entry : map) {
      // One bit per section, joined over all four callback kinds: callbacks on up (0) and right
      // (3) give 1 + 8 = 9. Callbacks on the centre do not count, so they alone cannot open the
      // menu.
      if (entry.first >= 0 && entry.first < 4) mask |= 1u << entry.first;
    }
  }
  const bool isRight = IsRightHand(GetTool()->GetController());
  (isRight ? m_activeSectionsRight : m_activeSectionsLeft) = mask;
  if (VirtualDisplay* display = GetTool()->GetCore()->GetVirtualDisplay()) {
    display->SetActiveRadialSections(isRight, static_cast<int>(mask));
  }
  return mask != 0;
}

void RadialMenuComponent::SetSelectedSection(int section, bool isRight) {
  if (VirtualDisplay* display = GetTool()->GetCore()->GetVirtualDisplay()) display->SetSelectedRadial(section, isRight);
  if (!m_panel) return;
  const glm::vec4 accent = GUILoader::GetInstance().GetColorVariable("AccentSolid");
  const glm::vec4 grey(40.0f / 255.0f, 40.0f / 255.0f, 40.0f / 255.0f, 1.0f);
  int index = 0;
  for (Widget* child : m_panel->GetChildren()) {
    // Children that do not match turn grey, so passing 4 clears the highlight from the four
    // directions.
    child->GetProxy().SetColor(index == section ? accent : grey);
    ++index;
  }
}

void RadialMenuComponent::PlaceAtPointer(const QX::VR::IControllerPtr& controller) {
  // Keeps the pose from before this call, so Update sees a difference and moves the section points
  // to the new place.
  m_pointPlacement = m_placement;
  m_pointCentre = m_centre;
  m_centre = GetControllerTipPosition(controller);
  Core* core = GetTool()->GetCore();
  const glm::vec3 head = core->GetVRWorldTransform()->GetWorldTrackedPoint();
  const glm::vec3 toHead = head - m_centre;
  const float flat = std::hypot(toHead.x, toHead.y);
  // With the head straight above (or at) the tip there is no horizontal
  // direction; the last axes stay.
  if (flat > 1e-6f && std::isfinite(flat)) {
    // Only the horizontal direction to the head counts, so the menu stands upright whatever the
    // head's height. With the head 3 along x and 4 along y from the tip, flat is 5, f is (0.6,
    // 0.8, 0) and r is (-0.8, 0.6, 0).
    const glm::vec3 f(toHead.x / flat, toHead.y / flat, 0.0f);
    const glm::vec3 r(-f.y, f.x, 0.0f);
    const glm::vec3 u(0.0f, 0.0f, 1.0f);
    m_placement =
        glm::mat4(glm::vec4(r, 0.0f), glm::vec4(u, 0.0f), glm::vec4(f, 0.0f), glm::vec4(0, 0, 0, 1));
  }
  glm::mat4 transform = m_placement;
  transform[3] = glm::vec4(m_centre, 1.0f);
  if (VirtualDisplay* display = core->GetVirtualDisplay())
    display->SetRadialTransform(transform, IsRightHand(controller));
}

void RadialMenuComponent::PlaceOnController(const QX::VR::IControllerPtr& controller) {
  QX::VRWorldTransform* world = GetTool()->GetCore()->GetVRWorldTransform();
  const glm::vec3 tip = world->ToWorld(controller->GetTipPosition());
  glm::mat4 m = world->RotateMatrix(controller->GetTransform());
  // Clears the translation so that the scaling and tilt below act on orientation alone; the tip is
  // added back at the end.
  m[3] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  for (int i = 0; i < 3; ++i) m[i] *= 0.5f;
  m = glm::rotate(m, -1.0471976f, glm::vec3(1.0f, 0.0f, 0.0f));
  // The offsets run along axes already halved and tilted by 60 degrees. For unit axes before the
  // scaling, 0.2 and 0.14 therefore move the menu by 0.1 and 0.07.
  m[3] = glm::vec4(glm::vec3(m[3]) + tip + 0.2f * glm::vec3(m[1]) + 0.14f * glm::vec3(m[2]), 1.0f);
  if (VirtualDisplay* display = GetTool()->GetCore()->GetVirtualDisplay())
    display->SetRadialTransform(m, IsRightHand(controller));
}

bool RadialMenuComponent::OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  if (!controller || ConfigManager::GetVariable<bool>("demoMode")) return false;
  const bool isRight = IsRightHand(controller);
  if (button == kTouchpad) {
    RegisterPanel(isRight);
    if (IsOpen(isRight)) {
      // A press on an open menu only leaves a mark; the matching release does the selecting.
      m_touchpadPressedWhileOpen = true;
      return false;
    }
    if (!UpdateActiveSections()) return false;
    const std::vector<int>& buttons = controller->GetButtons();
    const bool grip = buttons.size() > static_cast<size_t>(kGrip) &&
                      (buttons[static_cast<size_t>(kGrip)] & QX::VR::IController::kPressed) != 0;
    const bool teleport =
        ConfigManager::GetVariable<bool>(GetTool()->IsRight() ? "primaryTeleport" : "secondaryTeleport");
    auto* swipe = GetTool()->GetComponent<SwipeControlComponent>();
    // Grip together with the touchpad is left to teleporting when that is on, unless the swipe
    // control is in joystick mode.
    if (grip && teleport && !(swipe && swipe->IsJoystickMode())) return false;
    // In touchpad mode Update places the menu on the controller every frame, so no placement is
    // needed here.
    if (!TouchpadMode(isRight)) PlaceAtPointer(controller);
    SetOpen(isRight, !IsOpen(isRight));
    if (VirtualDisplay* display = GetTool()->GetCore()->GetVirtualDisplay())
      display->StartScaleTimer(isRight);
    Call(Leave, m_section);
    // With both at 5, whichever of the sections 0 to 4 Update finds next counts as a change and
    // gets its haptic pulse and Enter call.
    m_section = m_previousSection = 5;
    SuppressSwipe();
    return false;
  }
  if (button == kTrigger) {
    if (!IsOpen(isRight)) return false;
    // OnRelease selects only after this mark, so a trigger already held when the menu opened does
    // not choose anything on release.
    m_triggerPressedWhileOpen = true;
    return true;
  }
  return false;
}

bool RadialMenuComponent::OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  if (!controller) return false;
  const bool isRight = IsRightHand(controller);
  if (button == kTrigger) {
    if (!TouchpadMode(isRight)) PlaceAtPointer(controller);
    if (!IsOpen(isRight) || !m_triggerPressedWhileOpen) return false;
    controller->TriggerHaptic(1.0f, 0);
    // Select must run before m_section is reset to 5, and it runs while the menu is still open.
    Call(Select, m_section);
    SetSelectedSection(4, isRight);
    m_section = 5;
    SetOpen(isRight, false);
    m_triggerPressedWhileOpen = false;
    return true;
  }
  if (button == kTouchpad) {
    RegisterPanel(isRight);
    // Allows two ways of choosing. Holding the opening press, moving to section 2 and releasing
    // selects 2 at once; releasing over the centre leaves the menu open, and a second press and
    // release then selects.
    if (IsOpen(isRight) && (m_touchpadPressedWhileOpen || m_section != 4)) {
      controller->TriggerHaptic(1.0f, 0);
      Call(Select, m_section);
      SetSelectedSection(4, isRight);
      m_section = 5;
      m_triggerPressedWhileOpen = false;
      SetOpen(isRight, false);
      m_touchpadPressedWhileOpen = false;
    }
    return true;
  }
  return false;
}

bool RadialMenuComponent::OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  if (button == kTouchpad && IsOpen(IsRightHand(controller))) Call(Leave, m_section);
  return false;
}

void RadialMenuComponent::Update(float dt) {
  const QX::VR::IControllerPtr controller = GetTool()->GetController();
  const bool isRight = IsRightHand(controller);
  const bool open = controller && IsOpen(isRight);
  if (open) {
    UpdateActiveSections();
    const bool touchpadMode = TouchpadMode(isRight);
    glm::vec3 tip(0.0f);
    if (touchpadMode) {
      PlaceOnController(controller);
    } else {
      // The points are moved only after a new placement, not on every frame.
      if (m_centre != m_pointCentre || m_placement != m_pointPlacement) {
        const glm::vec3 right(m_placement[0]);
        const glm::vec3 up(m_placement[1]);
        const glm::vec3 offsets[4] = {up, -up, -right, right};
        for (size_t i = 0; i < 4; ++i) {
          m_sectionPoints[i]->SetPositionAndRotation(m_centre + kSectionDistance * offsets[i], glm::mat4(1.0f));
        }
        m_pointPlacement = m_placement;
        m_pointCentre = m_centre;
      }
      tip = GetControllerTipPosition(controller);
      // Moving the hand too far away cancels the menu without Select or Leave. The early return
      // also skips ShareState, so the closed state is shared by the next Update.
      if (glm::length(tip - m_centre) > kCloseDistance) {
        SetOpen(isRight, false);
        m_touchpadPressedWhileOpen = m_triggerPressedWhileOpen = false;
        return;
      }
    }
    const uint32_t mask = isRight ? m_activeSectionsRight : m_activeSectionsLeft;
    if (touchpadMode) {
      auto* swipe = GetTool()->GetComponent<SwipeControlComponent>();
      const int d = swipe ? swipe->GetDirection() : 0;
      // Swipe directions 1 to 4 map to sections 0 to 3, so direction 3 gives section 2. Anything
      // else, or a tool without a swipe control, gives the centre.
      m_section = (d >= 1 && d <= 4) ? d - 1 : 4;
    } else {
      std::shared_ptr<InteractiveObject> picked = m_scene->FindClosestObject(tip, 0.0f);
      if (!picked || !picked->enabled) {
        m_section = 4;
      } else if (picked != m_lastPicked) {
        static constexpr int kSectionOfPoint[4] = {0, 1, 2, 3};
        for (size_t i = 0; i < 4; ++i) {
          if (picked == m_sectionPoints[i]) m_section = kSectionOfPoint[i];
        }
      }
      m_lastPicked = picked;
      if (GeometryRenderer* renderer = GetTool()->GetCore()->GetGeometryRenderer()) {
        const glm::ivec4 colour(120, 120, 120, 120);
        if (mask != 0) DrawAnimatedDashedLine(renderer, tip, m_centre, 0.0015f, colour, dt, false);
        const glm::vec3 right(m_placement[0]);
        const glm::vec3 up(m_placement[1]);
        const glm::vec3 spokes[4] = {up, -up, -right, right};
        for (size_t i = 0; i < 4; ++i) {
          if (mask & (1u << i)) {
            DrawAnimatedDashedLine(renderer, m_centre, m_centre + 0.05f * spokes[i], 0.0015f, colour, dt, false);
          }
        }
      }
    }
    if (m_section != m_previousSection) {
      controller->TriggerHaptic(1.0f, 0);
      // The old section is left before the new one is entered, and m_previousSection is already up
      // to date when the Enter callback runs.
      Call(Leave, m_previousSection);
      SetSelectedSection(m_section, isRight);
      m_previousSection = m_section;
      RegisterPanel(isRight);
      Call(Enter, m_section);
    }
    // Hold runs on every update while the menu is open, including the one that has just called
    // Enter.
    Call(Hold, m_section);
    // Set after the picking above, so a newly enabled point can be chosen from the next update on.
    for (size_t i = 0; i < 4; ++i) m_sectionPoints[i]->enabled = (mask & (1u << i)) != 0;
  } else {
    for (auto& point : m_sectionPoints) point->enabled = false;
  }
  ShareState(isRight, open);
  // Comes after the swipe direction has been read for this update, and keeps the swipe control
  // from acting on the same finger while the menu is open.
  if (open) SuppressSwipe();
}

// Other users see each hand's menu; a narration being recorded keeps it too.
void RadialMenuComponent::ShareState(bool isRight, bool open) {
  Core* core = GetTool()->GetCore();
  MultiplayerClient* client = core->GetMultiplayerClient();
  NarrationPlayer* narration = core->GetNarrationPlayer();
  const bool recording = narration && narration->GetState() == NarrationPlayer::Recording;
  // State is sent in an active session or while recording, and in both cases it goes through the
  // multiplayer client; without a client nothing is shared.
  if (!client || !(client->IsActiveState() || recording)) return;
  const uint8_t section = static_cast<uint8_t>(m_section & 0xFF);
  if (isRight) {
    client->UpdateAreRightRadialMenusOpen(open);
    client->UpdateRightRadialSelection(section);
  } else {
    client->UpdateAreLeftRadialMenusOpen(open);
    client->UpdateLeftRadialSelection(section);
  }
}
