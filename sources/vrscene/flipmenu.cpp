/*
 * Runs a ring of toggle buttons around the wrist, each pairing a grabbable point with a model, a
 * label and a tinted sphere. The FlipMenu constructor binds each point's grab callback to a toggle
 * method, which changes a setting, the podium or the multiplayer client and then brings the button
 * into line. Update must run before Draw: it derives the menu's axes from the wrist transform,
 * decides whether the menu is open and places the buttons, while Draw only renders that result.
 * The callbacks hold a raw pointer to the menu, so each button unhooks its point when destroyed.
 */
#include "vrscene/flipmenu.h"

#include <algorithm>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/primativemeshrenderer.h"
#include "interactiveobject/interactiveobject.h"
#include "interactiveobject/objectscene.h"
#include "multiplayer/multiplayerclient.h"
#include "platform/glcontext.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxscene/qxsceneloader.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/worldstate.h"
#include "vrscene/podium.h"
#include "vrscene/vrselector.h"

namespace {

constexpr float kHitRadius = 0.045f;
constexpr float kSphereAlpha = 0.275f;

// Does nothing for a null model or an unknown node name, so callers need not check whether a model
// was loaded.
void SetVisible(QX::SceneNode* model, const char* name, bool visible) {
  if (QX::SceneNode* node = model ? model->FindNode(name) : nullptr) node->m_visible = visible;
}

}  // namespace

FlipMenuButton::FlipMenuButton(Core* core, const char* modelPath)
    : m_core(core), m_point(std::make_shared<FixedInteractivePoint>()) {
  if (Platform::HasCurrentGLContext()) {
    m_model = QX::LoadSceneModel(modelPath, core ? core->GetMaterialFactory() : nullptr,
                                 "the flip menu's button has no model.");
  }
  m_point->SetRadius(kHitRadius);
  // Pressable only while the menu is open, which it is not yet.
  m_point->enabled = false;
  if (ObjectScene* scene = core ? core->GetObjectScene() : nullptr) scene->AddObject(m_point, "Default");
}

FlipMenuButton::~FlipMenuButton() {
  // The object scene may outlive the menu: the point must not call back into it.
  m_point->enabled = false;
  m_point->onGrab = nullptr;
  if (m_model) m_model->Clear();
}

// Also resets the colour, so the mute button's red has to be assigned after this call, as
// ToggleMute and Update do.
void FlipMenuButton::SetState(bool state) {
  m_state = state;
  m_colour = state ? kOnColor : kOffColor;
}

void FlipMenuButton::SetLabel(const std::string& text) {
  m_labelText = text;
  LabelTextureFactory* factory = m_core ? m_core->GetLabelTextureFactory() : nullptr;
  m_label = factory ? factory->GetWhiteLabel(text, "ControllerLabel", m_labelSize) : nullptr;
}

void FlipMenuButton::UpdateTransform(float u) {
  // m_frame is a pure rotation, its translation having been cleared by FlipMenu::Update, so the
  // wrist position enters only through m_centre.
  const glm::vec3 q = glm::vec3(m_frame * glm::vec4(m_offset, 1.0f)) + m_centre;
  m_point->SetPositionAndRotation(q, m_frame);
  // The scale rises from 0 at u = 0.8 through 0.5 at u = 0.85 to 1 at u = 0.9 and stays there.
  // Below 0.8 it is negative, but the menu is then closed and Draw is not reached.
  const float s = std::min(10.0f * (u - FlipMenu::kOpenCosine), 1.0f);
  glm::mat4 placed = m_frame;
  placed[3] = glm::vec4(q, 1.0f);
  // glm::scale multiplies on the right, so the button grows about its own centre and the
  // translation column stays q, which Draw reads back.
  m_modelMatrix = glm::scale(placed, glm::vec3(s));
}

void FlipMenuButton::Draw(QX::RenderQueue& queue) {
  const glm::vec3 q(m_modelMatrix[3]);
  if (!m_labelText.empty()) {
    if (GeometryRenderer* geometry = m_core ? m_core->GetGeometryRenderer() : nullptr) {
      // The label floats 0.04 along the menu's normal from the button. This offset does not shrink
      // with the button while the menu opens.
      geometry->AddVertex(q + 0.04f * glm::vec3(m_frame[1]) - 0.02f * glm::vec3(m_frame[2]), 0.0005f,
                          glm::ivec4(255));
      geometry->SetTexture(m_label, m_labelSize, m_labelSize / 2);
      geometry->CommitBillboards();
    }
  }
  QX::Camera* camera = m_core ? m_core->GetCamera() : nullptr;
  if (m_model && camera) {
    m_model->MarkDirty();
    m_model->m_localMatrices[0] = m_modelMatrix;
    m_model->m_visible = true;
    for (int c = 0; c < m_model->GetChildCount(); ++c) {
      for (QX::RenderProxy& proxy : m_model->GetChild(c)->m_proxies) proxy.SetColor(glm::vec4(0.5f, 0.5f, 0.5f, 1.0f));
    }
    queue.AddNode(*m_model);
    queue.Draw(*camera);
  }
  if (PrimativeMeshRenderer* spheres = m_core ? m_core->GetInstancedMeshRenderer() : nullptr) {
    // Hovering by either pointer brightens the sphere by half, so the off grey goes from 0.235 to
    // 0.3525. Its alpha is unchanged.
    const bool touched = m_point->hoveredFirst || m_point->hoveredSecond;
    const glm::vec3 rgb = touched ? m_colour * 1.5f : m_colour;
    spheres->AddInstance(m_modelMatrix, glm::vec4(rgb, kSphereAlpha));
  }
}

FlipMenu::FlipMenu(Core* core) : m_core(core) {
  struct Spec {
    const char* name;
    const char* model;
    glm::vec3 offset;
    const char* label;
    void (FlipMenu::*action)();
  };
  // The offsets lie in the plane across the menu's normal, 0.1 from the centre. Neighbours are
  // about 0.141 apart, more than two hit radii (0.09), so their grab spheres do not overlap.
  static const Spec kSpecs[] = {
      {"GrabMove", "models/FlipMenu/Hand.bdae", {0.0f, 0.0f, -0.1f}, "Grab-To-Move", &FlipMenu::ToggleGrabMove},
      {"Podium", "models/FlipMenu/Podium.bdae", {0.0f, 0.0f, 0.1f}, "Podium", &FlipMenu::TogglePodium},
      {"CutSurfaces", "models/FlipMenu/Cut.bdae", {0.1f, 0.0f, 0.0f}, "Cut Surfaces", &FlipMenu::ToggleCutSurfaces},
      {"Mute", "models/Microphone/Microphone.bdae", {-0.1f, 0.0f, 0.0f}, "Mute/Unmute", &FlipMenu::ToggleMute},
  };
  const Podium* podium = core ? core->GetPodium() : nullptr;
  const MultiplayerClient* client = core ? core->GetMultiplayerClient() : nullptr;
  // Matched to kSpecs by index, so both lists must keep the same order and length.
  const bool initial[] = {ConfigManager::GetVariable<bool>("grabMove") && !MirrorModeOn(),
                          podium && podium->GetIsShown(), ConfigManager::GetVariable<bool>("cutMesh"),
                          client && client->GetIsMuted()};
  for (size_t i = 0; i < std::size(kSpecs); ++i) {
    const Spec& spec = kSpecs[i];
    auto button = std::make_unique<FlipMenuButton>(core, spec.model);
    button->m_offset = spec.offset;
    button->SetState(initial[i]);
    button->SetLabel(spec.label);
    // The action is copied into the callback, while the menu is captured by pointer and must
    // outlive any grab.
    button->GetPoint()->SetOnGrab([this, action = spec.action]() { (this->*action)(); });
    m_buttons.emplace(spec.name, std::move(button));
  }
}

FlipMenu::~FlipMenu() = default;

FlipMenuButton* FlipMenu::GetButton(const std::string& name) const {
  const auto found = m_buttons.find(name);
  return found == m_buttons.end() ? nullptr : found->second.get();
}

bool FlipMenu::MirrorModeOn() const {
  const StateSync::WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  return world && world->Read<uint8_t>(StateSync::WorldState::IS_MIRROR_MODE_ENABLED) != 0;
}

// Uses the button without a null check, relying on the constructor having created "GrabMove". The
// same holds for the other lookups by fixed name.
void FlipMenu::ShowHand(bool closed) {
  FlipMenuButton* hand = GetButton("GrabMove");
  SetVisible(hand->GetModel(), "Open", !closed);
  SetVisible(hand->GetModel(), "Closed", closed);
}

void FlipMenu::SyncGrabMove() {
  const bool on = ConfigManager::GetVariable<bool>("grabMove") && !MirrorModeOn();
  GetButton("GrabMove")->SetState(on);
  ShowHand(on);
}

void FlipMenu::SetButtonState(const std::string& name, bool state) {
  if (FlipMenuButton* button = GetButton(name)) button->SetState(state);
}

// Ignored in mirror mode, which forces the button off. The setting keeps its value, so
// SyncGrabMove can restore the button once the mode ends.
void FlipMenu::ToggleGrabMove() {
  if (MirrorModeOn()) return;
  const bool on = !ConfigManager::GetVariable<bool>("grabMove");
  ConfigManager::SetVariable("grabMove", on);
  GetButton("GrabMove")->SetState(on);
  ShowHand(on);
}

void FlipMenu::TogglePodium() {
  Podium* podium = m_core ? m_core->GetPodium() : nullptr;
  if (!podium) return;
  podium->SetIsShown(!podium->GetIsShown());
  // The state is read back from the podium rather than assumed, so the button shows what the
  // podium actually did.
  GetButton("Podium")->SetState(podium->GetIsShown());
}

void FlipMenu::ToggleCutSurfaces() {
  const bool cut = !ConfigManager::GetVariable<bool>("cutMesh");
  ConfigManager::SetVariable("cutMesh", cut);
  if (MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr) client->UpdateCutMeshes(cut);
  GetButton("CutSurfaces")->SetState(ConfigManager::GetVariable<bool>("cutMesh"));
}

void FlipMenu::ToggleMute() {
  if (ConfigManager::GetVariable<bool>("demoMode")) return;
  MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  if (!client) return;
  client->SetIsMuted(!client->GetIsMuted());
  FlipMenuButton* mute = GetButton("Mute");
  mute->SetState(client->GetIsMuted());
  mute->m_colour = client->GetIsMuted() ? FlipMenuButton::kMutedColor : FlipMenuButton::kOffColor;
}

void FlipMenu::Update(float /*dt*/) {
  const MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  const bool muted = client && client->GetIsMuted();
  GetButton("Mute")->m_colour = muted ? FlipMenuButton::kMutedColor : FlipMenuButton::kOffColor;
  // Follows the setting every frame, so a change of "cutMesh" made elsewhere reaches the button
  // too.
  GetButton("CutSurfaces")->SetState(ConfigManager::GetVariable<bool>("cutMesh"));
  // Last frame's openness: a button can be pressed from the frame after the menu opens.
  for (const auto& [name, button] : m_buttons) button->GetPoint()->enabled = m_flipped && m_enabled;

  const VRSelector* selector = m_core ? m_core->GetVRSelector() : nullptr;
  const QX::VRWorldTransform* world = m_core ? m_core->GetVRWorldTransform() : nullptr;
  // Closing here leaves the buttons where they were. Their points are switched off by the loop
  // above on the next Update.
  if (!selector || !selector->ShouldUseVirtualDisplay() || !world) {
    m_flipped = false;
    return;
  }
  const glm::vec3 wrist(m_wristTransform[3]);
  glm::mat4 frame = m_wristTransform;
  frame[3] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  // Both turns are about the frame's own axes. For an unrotated wrist they leave the columns at
  // (0, -1, 0), (-1, 0, 0) and (0, 0, -1), so the menu's normal is the wrist's negative x axis.
  frame = glm::rotate(frame, glm::radians(90.0f), glm::vec3(0.0f, 0.0f, 1.0f));
  frame = glm::rotate(frame, glm::radians(180.0f), glm::vec3(0.0f, 1.0f, 0.0f));
  const glm::vec3 normal = glm::normalize(glm::vec3(frame[1]));
  const glm::vec3 back = glm::normalize(glm::vec3(world->GetWorldPoseMatrix()[2]));
  // Both vectors have unit length, so u is the cosine of the angle between them: the menu opens
  // within about 37 degrees and reaches full size within about 26.
  const float u = glm::dot(back, normal);
  m_flipped = u > kOpenCosine;
  const glm::vec3 centre = wrist + 0.031f * normal;
  // The buttons are placed even while the menu is closed, so they already follow the wrist when it
  // opens.
  for (const auto& [name, button] : m_buttons) {
    button->m_centre = centre;
    button->m_frame = frame;
    button->UpdateTransform(u);
  }
}

void FlipMenu::Draw(QX::RenderQueue& queue) {
  if (!m_flipped || !m_enabled) return;
  const MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  // The sign is set on each draw from the client itself, so it is right whichever way the mute was
  // changed; without a client it is hidden.
  SetVisible(GetButton("Mute")->GetModel(), "MicSign", client && client->GetIsMuted());
  for (const auto& [name, button] : m_buttons) button->Draw(queue);
}
