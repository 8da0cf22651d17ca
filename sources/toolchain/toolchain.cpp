/*
 * Links the two hands' controllers to their active tools. Controller events go to the active
 * tool's components, and a short press of a quick-switch button brings back the hand's previous
 * tool. SetTool records active and previous tools per controller, tells the multiplayer client and
 * ends in OnControllersChanged, which may itself switch tools, so these calls nest and work on
 * copies. Update runs the components and sends the hand poses; Draw refills the render queue with
 * local tools, then with remote users' hands posed on one shared fake controller. Init must run
 * first, once a shared pointer owns the object.
 */
#include "toolchain/toolchain.h"

#include <cmath>
#include <exception>

#include <glm/gtc/matrix_transform.hpp>

#include "avatarmanager/avatarmanager.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/worldstate.h"
#include "toolchain/components/cutplane/cutplane.h"
#include "toolchain/components/transformationtool/transformationtool.h"
#include "toolchain/controllerlabels.h"
#include "toolchain/defaulttooldevices.h"
#include "toolchain/tool.h"
#include "toolchain/toolcomponent.h"
#include "toolchain/toolfactory/toolfactory.h"
#include "toolchain/toolscene.h"
#include "usagereporter/usagereporter.h"
#include "virtualdisplay/virtualdisplay.h"
#include "vrscene/flipmenu.h"
#include "vrscene/vrselector.h"
#include "vrscene/wristwatch.h"

namespace {

// The name getters return a reference, so a hand with no tool needs a string that outlives the
// call.
const std::string kNoTool;
// A fresh hand is switched to kPreviousDefaultTool and then to this one, so it ends up holding
// this tool with the other recorded as previous, ready for the first quick press.
constexpr char kDefaultTool[] = "transformTool";
constexpr char kPreviousDefaultTool[] = "CutplaneTool";
constexpr char kKeyFrameTool[] = "KeyFrame Tool";
// A remote user's hand this close to the local head, in front of that
// user's face, would cover the view.
constexpr float kNearHeadDistance = 0.4f;
constexpr int kMirrorSeats = 11;
constexpr uint8_t kUnsentHardwareType = 6;

std::string DisplayName(const Tool& tool) {
  std::string icon, displayName, description;
  tool.GetTexts(icon, displayName, description);
  return displayName;
}

bool IsFinite(const glm::mat4& m) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (!std::isfinite(m[c][r])) return false;
  return true;
}

// A tool-name list of the world state; a damaged section reads as empty.
void ReadToolNames(const StateSync::WorldState& world, int section, std::vector<std::string>& names) {
  names.clear();
  try {
    world.GetLargeRecordStore().ReadStringList(section, names);
  } catch (const std::exception&) {
    // The reader may have filled part of the list before it threw.
    names.clear();
  }
}

// A user id of -1, a list too short for the slot and an empty entry all read as having no name.
bool HasName(const std::vector<std::string>& names, int slot) {
  return slot >= 0 && static_cast<size_t>(slot) < names.size() && !names[static_cast<size_t>(slot)].empty();
}

}  // namespace

Toolchain::Toolchain(Core* core)
    : m_renderQueue(std::make_unique<QX::RenderQueue>()),
      m_factory(std::make_unique<ToolFactory>(core)),
      m_buttonLabels(std::make_unique<ControllerLabels>()),
      m_core(core) {}

// Stands here because deleting the unique_ptr members needs their complete types, which this file
// includes.
Toolchain::~Toolchain() = default;

void Toolchain::Init() {
  // Not possible in the constructor: shared_from_this needs a shared pointer that already owns the
  // object. The factory is given a weak one, so the tools do not keep their chain alive.
  const std::shared_ptr<Toolchain> self = shared_from_this();
  m_factory->LoadTools(std::weak_ptr<Toolchain>(self));
  // One controller stands in for each remote hand in turn; DrawRemoteHands gives it a new pose and
  // side before each use.
  m_multiplayerController = std::make_shared<QX::VR::FakeController>("multiplayerFakeController", -1);
  m_multiplayerController->m_isRight = false;
  for (const bool right : {true, false}) {
    if (const std::shared_ptr<Tool> tool = m_factory->GetRemoteTool(kDefaultTool, right))
      tool->SetController(m_multiplayerController);
  }
  m_buttonLabels->LoadConstants();
}

// Face counts on any device. Grip counts unless the selector is in state 2 or the hardware is
// WindowsMRFaceButtons; with no selector or no VR object it counts too.
bool Toolchain::IsQuickSwitchButton(int button) const {
  if (button == QX::VR::IController::Face) return true;
  if (button != QX::VR::IController::Grip) return false;
  const VRSelector* selector = m_core ? m_core->GetVRSelector() : nullptr;
  if (!selector) return true;
  if (selector->GetCurrentState() == 2) return false;
  const std::shared_ptr<QX::VR> vr = selector->GetVR();
  return !vr || vr->GetHardwareType() != QX::VR::WindowsMRFaceButtons;
}

void Toolchain::DispatchToActiveTool(ControllerEvent event, const QX::VR::IControllerPtr& controller,
                                     const QX::VR::IControllerPtr& other, int button) {
  // The tool is held for the dispatch: a component may switch the hand's tool.
  const std::shared_ptr<Tool> tool = GetActiveTool(controller);
  Tool::Dispatch(tool.get(), [&](const std::shared_ptr<ToolComponent>& component) {
    // The member pointer names a ToolComponent method; if that is virtual, the component's own
    // override runs. The answer only steers Tool::Dispatch and is not passed on to the caller.
    return ((*component).*event)(controller, other, button);
  });
}

bool Toolchain::OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) {
  if (!controller) return true;
  DispatchToActiveTool(&ToolComponent::OnPress, controller, other, button);
  if (IsQuickSwitchButton(button)) {
    // Each hand has its own timer, so a press on one does not disturb the other. Update adds the
    // frame time while the flag is set.
    if (controller->m_isRight) {
      m_rightHeld = true;
      m_rightHoldTime = 0.0f;
    } else {
      m_leftHeld = true;
      m_leftHoldTime = 0.0f;
    }
  }
  return true;
}

bool Toolchain::OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) {
  if (!controller) return true;
  DispatchToActiveTool(&ToolComponent::OnRelease, controller, other, button);
  if (!IsQuickSwitchButton(button)) return true;
  const bool right = controller->m_isRight;
  bool& held = right ? m_rightHeld : m_leftHeld;
  float& holdTime = right ? m_rightHoldTime : m_leftHoldTime;
  // A release without its press (the hand changed in between) is no quick press.
  const bool quick = held && holdTime <= kQuickPressSeconds;
  // Cleared before the returns below, so that neither demo mode nor a missing previous tool leaves
  // the timer running.
  held = false;
  holdTime = 0.0f;
  if (!quick || ConfigManager::GetVariable<bool>("demoMode")) return true;
  // Drops entries of controllers no longer in a hand, so a released old controller finds no
  // previous tool and switches nothing.
  PruneControllers();
  const auto previous = m_previousTools.find(controller);
  if (previous == m_previousTools.end() || !previous->second) return true;
  // Copies: the switch below rewrites both maps.
  const std::string name = previous->second->GetName();
  ClearIntroIfKeyFrameTool(GetActiveTool(controller));
  // Repeated quick presses toggle: with transformTool active and CutplaneTool previous, the first
  // brings CutplaneTool, SetTool records transformTool as previous, and the next press goes back.
  SwitchTool(right, name);
  controller->TriggerHaptic(0.2f, 0);
  return true;
}

bool Toolchain::OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) {
  if (!controller) return false;
  DispatchToActiveTool(&ToolComponent::OnTouch, controller, other, button);
  return true;
}

bool Toolchain::OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) {
  if (!controller) return false;
  DispatchToActiveTool(&ToolComponent::OnUntouch, controller, other, button);
  return true;
}

void Toolchain::OnControllersChanged(QX::VR::DeviceList& devices, QX::VR::IControllerPtr left,
                                     QX::VR::IControllerPtr right) {
  // SetTool passes m_devices itself, in which case there is nothing to copy.
  if (&devices != &m_devices) m_devices = devices;
  m_left = std::move(left);
  m_right = std::move(right);
  if (VirtualDisplay* display = m_core ? m_core->GetVirtualDisplay() : nullptr) display->SetControllers(m_right, m_left);

  // Each switch below ends in a nested call that completes what is missing;
  // the hands are read anew after each one.
  for (const bool handRight : {false, true}) {
    const QX::VR::IControllerPtr hand = handRight ? m_right : m_left;
    // This test ends the recursion: SetTool stores the active tool before it calls back here, so
    // the nested run finds this hand served and goes on to the other one.
    if (!hand || GetActiveTool(hand)) continue;
    SwitchTool(handRight, kPreviousDefaultTool);
    SwitchTool(handRight, kDefaultTool);
  }
  // The side follows the slot the controller was given, whatever it said before; OnPress and
  // OnRelease choose their timers by it.
  if (m_right) m_right->m_isRight = true;
  if (m_left) m_left->m_isRight = false;
  // Copies: a component may change the hands.
  const QX::VR::IControllerPtr leftHand = m_left;
  const QX::VR::IControllerPtr rightHand = m_right;
  for (const QX::VR::IControllerPtr& hand : {leftHand, rightHand}) {
    const std::shared_ptr<Tool> tool = GetActiveTool(hand);
    if (DefaultToolDevices* devicesComponent = tool ? tool->GetDevices() : nullptr)
      devicesComponent->SetControllers(m_devices, leftHand, rightHand);
  }
  PruneControllers();
}

// Keeps both maps to the controllers now in a hand, and points each tool left in them at the
// controller it is filed under. The maps hold shared pointers, so erasing an entry also gives up
// this reference to its tool.
void Toolchain::PruneControllers() {
  for (ToolMap* map : {&m_previousTools, &m_activeTools}) {
    for (auto it = map->begin(); it != map->end();) {
      if (it->first != m_left && it->first != m_right) {
        it = map->erase(it);
        continue;
      }
      if (it->second && it->second->GetController() != it->first) it->second->SetController(it->first);
      ++it;
    }
  }
}

void Toolchain::SwitchTool(bool right, const std::string& name) {
  // Only the name is passed on; the tool changes when the menu side calls back into this class.
  // Without a menu state machine nothing happens.
  if (MenuStateMachine* menus = m_core ? m_core->GetMenuStateMachine() : nullptr) menus->UpdateToolLabels(right, name);
}

void Toolchain::ResetToDefaultTools() {
  for (const bool right : {false, true}) {
    if (!(right ? m_right : m_left)) continue;
    // The order sets the history as well as the tool. A hand already holding CutplaneTool skips
    // the first switch in SetTool, yet ends the same way: transformTool active, CutplaneTool
    // previous.
    SwitchTool(right, kPreviousDefaultTool);
    SwitchTool(right, kDefaultTool);
  }
}

void Toolchain::ClearIntroIfKeyFrameTool(const std::shared_ptr<Tool>& tool) const {
  // Compares the display name, not the key that GetName returns, so a changed display text would
  // stop the match.
  if (!tool || DisplayName(*tool) != kKeyFrameTool) return;
  if (KeyFrameManager* keyFrames = m_core ? m_core->GetKeyFrameManager() : nullptr)
    keyFrames->SetPlayIntroSequence(false);
}

void Toolchain::SetRightTool(const std::shared_ptr<Tool>& tool) { SetTool(true, tool); }

void Toolchain::SetLeftTool(const std::shared_ptr<Tool>& tool) { SetTool(false, tool); }

void Toolchain::SetTool(bool right, const std::shared_ptr<Tool>& tool) {
  // A copy: the nested calls below may replace the hand's controller.
  const QX::VR::IControllerPtr controller = right ? m_right : m_left;
  if (!controller || !tool) return;
  const std::shared_ptr<Tool> active = GetActiveTool(controller);
  // Leaving here keeps the history intact: otherwise the tool would be recorded as its own
  // predecessor and a quick press would have nothing to go back to.
  if (active == tool) return;
  ClearIntroIfKeyFrameTool(active);
  tool->SetController(controller);
  tool->SetIsRight(right);
  // May store null, for the first tool of a hand; OnRelease tests for that before it switches.
  // Both maps must be written before the OnControllersChanged call below, which reads them.
  m_previousTools[controller] = active;
  m_activeTools[controller] = tool;

  if (MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr) {
    const std::string other = right ? GetLeftToolName() : GetRightToolName();
    // UpdateToolNames takes the left name first, so the new tool's name changes place with the
    // hand.
    if (right) {
      client->UpdateToolNames(other, tool->GetName());
    } else {
      client->UpdateToolNames(tool->GetName(), other);
    }
    const VRSelector* selector = m_core->GetVRSelector();
    const std::shared_ptr<QX::VR> vr = selector ? selector->GetVR() : nullptr;
    client->UpdateHardwareType(static_cast<uint8_t>(vr ? vr->GetHardwareType() : QX::VR::Unknown));
    if (tool->GetName() == kPreviousDefaultTool)
      client->UpdateCutplaneAngleOffset(ConfigManager::GetVariable<float>("cutplaneAngleOffset"));
  }
  // Hands the controllers to the new tool's devices component, and fills the other hand if it has
  // no tool yet.
  OnControllersChanged(m_devices, m_left, m_right);
}

std::shared_ptr<Tool> Toolchain::GetActiveTool(const QX::VR::IControllerPtr& controller) const {
  if (!controller) return nullptr;
  const auto found = m_activeTools.find(controller);
  return found == m_activeTools.end() ? nullptr : found->second;
}

std::shared_ptr<Tool> Toolchain::GetPreviousTool(bool right) const {
  const QX::VR::IControllerPtr& controller = right ? m_right : m_left;
  if (!controller) return nullptr;
  const auto found = m_previousTools.find(controller);
  return found == m_previousTools.end() ? nullptr : found->second;
}

const std::string& Toolchain::GetRightToolName() const {
  const auto found = m_right ? m_activeTools.find(m_right) : m_activeTools.end();
  return found != m_activeTools.end() && found->second ? found->second->GetName() : kNoTool;
}

const std::string& Toolchain::GetLeftToolName() const {
  const auto found = m_left ? m_activeTools.find(m_left) : m_activeTools.end();
  return found != m_activeTools.end() && found->second ? found->second->GetName() : kNoTool;
}

// Position and orientation are brought into world space separately and joined as rotation first,
// then translation. The controller must not be null.
glm::mat4 Toolchain::HandTransform(const QX::VR::IControllerPtr& controller) const {
  const QX::VRWorldTransform* world = m_core ? m_core->GetVRWorldTransform() : nullptr;
  const glm::vec3 position = world ? world->ToWorld(controller->m_position) : controller->m_position;
  const glm::mat4 rotation = world ? world->RotateMatrix(controller->m_orientation) : controller->m_orientation;
  return glm::translate(glm::mat4(1.0f), position) * rotation;
}

void Toolchain::UpdateWristwatch() {
  const bool onLeft = ConfigManager::GetVariable<bool>("isPrimaryWristHand");
  const QX::VR::IControllerPtr wrist = onLeft ? m_left : m_right;
  if (!wrist) return;
  glm::mat4 w = HandTransform(wrist);
  if (onLeft) {
    // Each glm::rotate turns about the axes left by the one before, so the order matters. Here it
    // is -90 degrees about X, then 20 about Y; on the right hand 240 about Y, -70 about X and -60
    // about Z.
    w = glm::rotate(w, -1.5707964f, glm::vec3(1.0f, 0.0f, 0.0f));
    w = glm::rotate(w, 0.34906584f, glm::vec3(0.0f, 1.0f, 0.0f));
  } else {
    w = glm::rotate(w, 4.1887903f, glm::vec3(0.0f, 1.0f, 0.0f));
    w = glm::rotate(w, -1.2217305f, glm::vec3(1.0f, 0.0f, 0.0f));
    w = glm::rotate(w, -1.0471976f, glm::vec3(0.0f, 0.0f, 1.0f));
  }
  Wristwatch* watch = m_core ? m_core->GetWristwatch() : nullptr;
  if (!watch) return;
  watch->SetTransform(w);
  // Takes the transform back from the watch, so it must come after SetTransform.
  if (FlipMenu* flip = m_core->GetFlipMenu()) flip->SetWristTransform(watch->GetTransform());
}

void Toolchain::Update(float dt) {
  // A hand without a controller is sent as the identity matrix, which DrawRemoteHands reads as "no
  // hand".
  glm::mat4 hands[2] = {glm::mat4(1.0f), glm::mat4(1.0f)};  // left, right
  for (const bool right : {true, false}) {
    const QX::VR::IControllerPtr controller = right ? m_right : m_left;
    if (!controller) continue;
    hands[right ? 1 : 0] = HandTransform(controller);
    const std::shared_ptr<Tool> tool = GetActiveTool(controller);
    if (!tool) continue;
    // A copy of the table: a component's update may switch tools.
    const std::vector<std::shared_ptr<ToolComponent>> components = tool->GetComponents();
    for (const std::shared_ptr<ToolComponent>& component : components)
      if (component) component->Update(dt);
    m_buttonLabels->Draw(controller, *tool);
  }

  if (m_usageReporter) {
    const std::string& rightName = GetRightToolName();
    const std::string& leftName = GetLeftToolName();
    // Gives one key for the pair, such as "CutplaneToolR_transformToolL", with "NoTool" for an
    // empty hand.
    const std::string key = (rightName.empty() ? std::string("NoTool") : rightName) + "R_" +
                            (leftName.empty() ? std::string("NoTool") : leftName) + "L";
    m_usageReporter->UpdateLogTime(key, dt);
  }

  MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  const StateSync::WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  if (client && client->IsActiveState()) {
    if (world && world->HasFixedBlock() && world->Read<uint8_t>(StateSync::WorldState::IS_MIRROR_MODE_ENABLED) != 0) {
      // In mirror mode poses are sent relative to the room's focus point. The zero in w leaves the
      // matrix's last element at its value.
      for (glm::mat4& hand : hands) hand[3] -= glm::vec4(GetRoomFocusPoint(), 0.0f);
    }
    client->UpdateHandleTransforms(hands[0], hands[1]);
  }

  m_renderQueue->UpdateTime();

  if (client && client->IsActiveState() && client->GetUserId() != -1 && world) {
    ReadToolNames(*world, StateSync::LargeRecordStore::RIGHT_TOOL_NAMES, m_remoteNames[1]);
    ReadToolNames(*world, StateSync::LargeRecordStore::LEFT_TOOL_NAMES, m_remoteNames[0]);
    const int me = client->GetUserId();
    // Sent again in each update until the world state shows both of this user's names, so a lost
    // or reset entry fills itself.
    if (!HasName(m_remoteNames[1], me) || !HasName(m_remoteNames[0], me))
      client->UpdateToolNames(GetLeftToolName(), GetRightToolName());
  }

  // Hold time is the sum of frame times, so a press and release between two updates counts as 0
  // and is quick.
  if (m_rightHeld) m_rightHoldTime += dt;
  if (m_leftHeld) m_leftHoldTime += dt;
}

void Toolchain::Draw(const QX::Camera& camera) {
  m_renderQueue->Clear();
  const NarrationPlayer* narration = m_core ? m_core->GetNarrationPlayer() : nullptr;
  const int narrationState = narration ? narration->GetState() : 0;
  const KeyFrameManager* keyFrames = m_core ? m_core->GetKeyFrameManager() : nullptr;
  const bool capturing = keyFrames && keyFrames->GetIsCapturing();
  // While a narration plays during a capture, the local tools are left out; remote hands are still
  // drawn.
  if (!(narrationState == NarrationPlayer::Playing && capturing)) {
    for (const bool right : {true, false}) {
      const std::shared_ptr<Tool> tool = GetActiveTool(right ? m_right : m_left);
      ToolScene* scene = tool ? tool->GetScene() : nullptr;
      if (scene && !scene->IsHidden()) scene->Render(*m_renderQueue, camera);
    }
  }
  DrawRemoteHands(camera);
}

void Toolchain::DrawRemoteHands(const QX::Camera& camera) {
  const MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  const StateSync::WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  const NarrationPlayer* narration = m_core ? m_core->GetNarrationPlayer() : nullptr;
  // The reads below go straight to offsets in the fixed block, so it has to be there first.
  if (!client || !world || !world->HasFixedBlock() || !m_multiplayerController) return;
  const int sessionState = client->GetState();
  const int narrationState = narration ? narration->GetState() : 0;
  const bool playback = narrationState == NarrationPlayer::Playing || narrationState == NarrationPlayer::Paused;
  if (!(sessionState == MultiplayerClient::Connected || sessionState == MultiplayerClient::Paused || playback)) return;

  const int me = client->GetUserId();
  const uint32_t slots = client->GetClientSlots();
  const bool mirror = world->Read<uint8_t>(StateSync::WorldState::IS_MIRROR_MODE_ENABLED) != 0;
  const QX::VRWorldTransform* transform = m_core->GetVRWorldTransform();
  const glm::vec3 localPoint = transform ? transform->GetWorldTrackedPoint() : glm::vec3(0.0f);
  ReadToolNames(*world, StateSync::LargeRecordStore::LEFT_TOOL_NAMES, m_remoteNames[0]);
  ReadToolNames(*world, StateSync::LargeRecordStore::RIGHT_TOOL_NAMES, m_remoteNames[1]);

  for (int i = 0; i < StateSync::WorldState::kUserSlots; ++i) {
    const bool playbackSlot = playback && i == 0;
    // Draws the occupied slots other than this user's own: a mask of binary 101 with own id 0
    // leaves slot 2. During playback slot 0 is drawn whatever the mask and the id say.
    if (!playbackSlot && !(i != me && (slots & (uint32_t(1) << i)) != 0)) continue;
    // Mirror mode has seats for slots 0 to 10 only. Slots rise, so nothing after this one could be
    // drawn either.
    if (i >= kMirrorSeats && mirror) return;
    const glm::mat4 head =
        world->Read<glm::mat4>(StateSync::WorldState::HEAD_TRANSFORM + 64 * static_cast<size_t>(i));
    const uint8_t kind = world->Read<uint8_t>(StateSync::WorldState::HARDWARE_TYPE + static_cast<size_t>(i));
    // 0-4 are the back ends' kinds and 6 the world state's mark of a user
    // who sent none yet; any other value is a damaged state.
    if (kind > QX::VR::Unknown && kind != kUnsentHardwareType) continue;
    for (const int j : {0, 1}) {
      const bool right = j == 1;
      glm::mat4 m = world->GetHandTransform(i, right);
      // Identity means the user has no controller in that hand. A matrix with NaN or infinity is
      // skipped before it can reach the shared controller.
      if (m == glm::mat4(1.0f) || !IsFinite(m)) continue;
      // Has to come before the matrix is split into position and orientation, so that both follow
      // the seat.
      if (mirror) TransformToSeat(m, i, me, m_core->GetRoom());
      const glm::vec3 translation(m[3]);
      // Controllers hold poses in local space, and drawing code brings them to world space with
      // this user's transform. The world pose received is therefore turned back first, or that
      // transform would be applied twice.
      m_multiplayerController->SetPosition(transform ? transform->ToLocal(translation) : translation);
      // Clears the translation, so that only the rotation goes into the orientation.
      m[3] = glm::vec4(0.0f, 0.0f, 0.0f, m[3][3]);
      m_multiplayerController->SetOrientation(transform ? transform->InverseRotateMatrix(m) : m);
      m_multiplayerController->m_isRight = right;

      const glm::vec3 headPosition(head[3]);
      const glm::vec3 headZ(head[2]);
      // Leaves out the hand only when the local point is on the positive Z side of that user's
      // head and closer than kNearHeadDistance. Playback and mirror mode draw it however near it
      // is.
      if (glm::dot(localPoint - headPosition, headZ) > 0.0f &&
          glm::distance(headPosition, localPoint) < kNearHeadDistance && !playbackSlot && !mirror)
        continue;

      const std::vector<std::string>& names = m_remoteNames[j];
      if (static_cast<size_t>(i) >= names.size()) continue;
      const std::string& name = names[static_cast<size_t>(i)];
      // The name comes from another user, so its length is bounded before the factory looks it up.
      // A name the factory has no tool for is skipped below.
      if (name.empty() || name.size() > kMaxRemoteToolName) continue;
      const std::shared_ptr<Tool> tool = m_factory->GetRemoteTool(name, right);
      if (!tool) continue;
      // The controller's pose for this hand is already set, and the next pass overwrites it, so
      // everything drawn for this hand has to happen within this pass.
      tool->SetController(m_multiplayerController);
      ToolScene* scene = tool->GetScene();
      if (scene && !scene->IsHidden()) {
        tool->SetIsRight(right);
        scene->Render(*m_renderQueue, camera);
      }
      if (name == kPreviousDefaultTool) {
        if (CutPlane* cut = tool->GetComponent<CutPlane>()) {
          const float angle =
              world->Read<float>(StateSync::WorldState::CUTPLANE_ANGLE_OFFSET + 4 * static_cast<size_t>(i));
          // For Oculus, and for a user whose kind has not arrived, the blades hang on the plain
          // controller pose; other kinds use the tip position and GetTransform.
          const bool pose = kind == QX::VR::Oculus || kind == kUnsentHardwareType;
          const glm::vec3 p = pose ? m_multiplayerController->m_position : m_multiplayerController->GetTipPosition();
          const glm::mat4 o = pose ? m_multiplayerController->m_orientation : m_multiplayerController->GetTransform();
          cut->DrawBlades(angle, o, p, m_multiplayerController->m_isRight);
        }
      }
      if (name == kDefaultTool) {
        if (TransformationTool* transform = tool->GetComponent<TransformationTool>()) transform->DrawPointer(i);
      }
    }
  }
}

void Toolchain::RebuildUnavailableToolList() {
  m_unavailableTools.clear();
  const VRSelector* selector = m_core ? m_core->GetVRSelector() : nullptr;
  // With a virtual display the mark is cleared instead of set, so LoadControllerModelIfNeeded
  // loads nothing for these tools.
  const bool reload = !(selector && selector->ShouldUseVirtualDisplay());
  for (const auto& [name, order] : m_factory->GetToolNames()) {
    // Looks only at the right hand's copy of each tool, so that a name does not enter the list
    // once per hand.
    const std::shared_ptr<Tool> tool = m_factory->GetRightTool(name);
    if (!tool) continue;
    tool->SetModelReloadPending(reload);
    for (const std::shared_ptr<ToolComponent>& component : tool->GetComponents()) {
      if (!component || !component->IsUnavailable()) continue;
      m_unavailableTools.push_back(DisplayName(*tool));
      // One unavailable component is enough; going on could list the tool twice.
      break;
    }
  }
}

void Toolchain::ReloadControllerModels() {
  // Only counts and marks. The loading waits for Tool::LoadControllerModelIfNeeded, which needs a
  // scene that is not hidden.
  ++m_modelReloads;
  for (const auto& [name, order] : m_factory->GetToolNames()) {
    for (const std::shared_ptr<Tool>& tool : {m_factory->GetRightTool(name), m_factory->GetLeftTool(name)})
      if (tool) tool->SetModelReloadPending(true);
  }
}
