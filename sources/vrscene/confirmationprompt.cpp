/*
 * Runs a head-following row of two or three touch buttons whose answers call stored functions. The
 * setters and Open only change state; Update then enables the buttons and, while the prompt is
 * active, places and draws them each frame, so nothing appears or becomes touchable before the
 * next Update. Functions and texts stay set after an answer, so a caller must replace those it
 * does not want in the next prompt. The third icon doubles as the request for a third button and
 * must be set before Open.
 */
#include "vrscene/confirmationprompt.h"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat4x4.hpp>

#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/primativemeshrenderer.h"
#include "interactiveobject/interactiveobject.h"
#include "interactiveobject/objectscene.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvrworldtransform.h"

const glm::vec4 ConfirmationPrompt::kIdle(0.235f, 0.235f, 0.235f, 0.275f);
const glm::vec4 ConfirmationPrompt::kAcceptHovered(0.0f, 1.0f, 0.0f, 0.275f);
const glm::vec4 ConfirmationPrompt::kRejectHovered(1.0f, 0.0f, 0.0f, 0.275f);
const glm::vec4 ConfirmationPrompt::kThirdHovered(0.87f, 0.7f, 0.34f, 0.275f);

namespace {

constexpr float kIconHalf = 0.03f;
constexpr float kLabelDrop = 0.1f;
constexpr float kLabelTexel = 0.0005f;

// The button is made even without a core or scene, so the rest of the class can use its three
// pointers unchecked. It starts disabled and Update switches it on.
std::shared_ptr<FixedInteractivePoint> MakeButton(Core* core) {
  auto button = std::make_shared<FixedInteractivePoint>();
  button->SetRadius(ConfirmationPrompt::kButtonRadius);
  button->enabled = false;
  if (ObjectScene* scene = core ? core->GetObjectScene() : nullptr) scene->AddObject(button, "Default");
  return button;
}

}  // namespace

// Members are initialised in declaration order, so each default icon has to be declared before the
// current icon that copies it.
ConfirmationPrompt::ConfirmationPrompt(Core* core)
    : m_core(core),
      m_acceptButton(MakeButton(core)),
      m_rejectButton(MakeButton(core)),
      m_thirdButton(MakeButton(core)),
      m_defaultAcceptIcon(QX::TextureManager::GetInstance().GetTexture("checkMark.pvr", true)),
      m_acceptIcon(m_defaultAcceptIcon),
      m_defaultRejectIcon(QX::TextureManager::GetInstance().GetTexture("x.pvr", true)),
      m_rejectIcon(m_defaultRejectIcon) {}

ConfirmationPrompt::~ConfirmationPrompt() {
  *m_alive = false;
  // The scene was handed these same shared pointers, so the buttons can outlive the prompt. Their
  // functions capture this and are therefore removed here.
  for (const auto& button : {m_acceptButton, m_rejectButton, m_thirdButton}) {
    button->enabled = false;
    button->SetOnRelease(nullptr);
  }
}

void ConfirmationPrompt::Install(FixedInteractivePoint& button, const std::function<void()>& callback) {
  // An empty function is no function: the button does nothing and the prompt stays open.
  if (!callback) {
    button.SetOnRelease(nullptr);
    return;
  }
  // The lambda holds the flag weakly so that, once the callback returns, it can tell whether the
  // prompt still exists before changing its members.
  std::weak_ptr<bool> alive = m_alive;
  button.SetOnRelease([this, alive, callback]() {
    callback();
    // The answer closes the prompt, also one opened again by the callback.
    const std::shared_ptr<bool> still = alive.lock();
    if (!still || !*still) return;
    m_active = false;
    // Open derives the button count from this icon, so clearing it brings the next prompt back to
    // two buttons.
    m_thirdIcon.reset();
  });
}

void ConfirmationPrompt::SetAcceptCallback(const std::function<void()>& callback) { Install(*m_acceptButton, callback); }
void ConfirmationPrompt::SetRejectCallback(const std::function<void()>& callback) { Install(*m_rejectButton, callback); }
void ConfirmationPrompt::SetThirdCallback(const std::function<void()>& callback) { Install(*m_thirdButton, callback); }

void ConfirmationPrompt::BuildLabel(Label& label, const std::string& text) {
  label.text = text;
  TextEngine& engine = TextEngine::GetInstance();
  const glm::ivec2 dpi = engine.GetDPI();
  const int style = engine.GetStyleIndex("Medium");
  // The engine is shared, so its DPI is switched to 72 only while measuring and building, then
  // restored. This keeps the label size independent of the DPI another user has set.
  engine.SetDPI(72, 72);
  label.size = engine.MeasureText(text, glm::ivec4(0), style);
  LabelTextureFactory* factory = m_core ? m_core->GetLabelTextureFactory() : nullptr;
  label.texture = factory && !text.empty()
                      ? factory->GetTexture(text, glm::vec4(255.0f), glm::vec4(0.0f), style, label.size, true)
                      : nullptr;
  engine.SetDPI(dpi.x, dpi.y);
}

void ConfirmationPrompt::SetAcceptText(const std::string& text) { BuildLabel(m_accept, text); }
void ConfirmationPrompt::SetRejectText(const std::string& text) { BuildLabel(m_reject, text); }
void ConfirmationPrompt::SetThirdText(const std::string& text) { BuildLabel(m_third, text); }

void ConfirmationPrompt::Open(bool keepIcons) {
  m_active = true;
  // The count is fixed here: a third icon set while the prompt is open adds no button until the
  // next Open.
  m_hasThirdButton = m_thirdIcon != nullptr;
  // Custom accept and reject icons set before Open survive only with keepIcons; without it they
  // have to be set afterwards.
  if (!keepIcons) {
    m_acceptIcon = m_defaultAcceptIcon;
    m_rejectIcon = m_defaultRejectIcon;
  }
}

void ConfirmationPrompt::DrawButton(FixedInteractivePoint& button, const glm::vec3& position,
                                    const glm::vec4& hovered, const std::shared_ptr<QX::Texture>& icon,
                                    const Label& label) {
  // Either hand counts as touching. Only the drawn sphere grows; the touch radius stays at
  // kButtonRadius.
  const bool touched = button.hoveredFirst || button.hoveredSecond;
  const float scale = touched ? kHoverScale : 1.0f;
  if (PrimativeMeshRenderer* spheres = m_core->GetInstancedMeshRenderer()) {
    spheres->AddInstance(glm::scale(glm::translate(glm::mat4(1.0f), position), glm::vec3(scale)),
                         touched ? hovered : kIdle);
  }
  // Repeated each frame so that the touch volume follows the head together with the drawn sphere.
  button.SetPositionAndRotation(position, glm::mat4(1.0f));

  GeometryRenderer* renderer = m_core->GetGeometryRenderer();
  const QX::VRWorldTransform* world = m_core->GetVRWorldTransform();
  const glm::mat4 pose = world->GetWorldPoseMatrix();
  const glm::vec3 R(pose[0]), U(pose[1]);
  renderer->SetTexture(icon, glm::ivec2(256, 256), glm::ivec2(128, 128));
  const glm::ivec3 white(255);
  // Three corners are passed: top left, top right and bottom left, each 0.03 from the centre along
  // the pose's right and up axes.
  renderer->AddOpaqueVertex(position - kIconHalf * R + kIconHalf * U, 0.0f, white);
  renderer->AddOpaqueVertex(position + kIconHalf * R + kIconHalf * U, 0.0f, white);
  renderer->AddOpaqueVertex(position - kIconHalf * R - kIconHalf * U, 0.0f, white);
  renderer->CommitAlphaTriangles(true);
  if (!label.text.empty()) {
    renderer->AddVertex(position - kLabelDrop * U, kLabelTexel, glm::ivec4(255));
    renderer->SetTexture(label.texture, label.size, label.size / 2);
    renderer->CommitBillboards();
  }
}

void ConfirmationPrompt::Update(float /*dt*/) {
  // Written before the early return, so a closed prompt also disables its buttons.
  m_acceptButton->enabled = m_active;
  m_rejectButton->enabled = m_active;
  m_thirdButton->enabled = m_active && m_hasThirdButton;
  // DrawButton uses the core, world transform and geometry renderer unchecked and relies on this
  // test.
  if (!m_active || !m_core || !m_core->GetVRWorldTransform() || !m_core->GetGeometryRenderer()) return;

  const QX::VRWorldTransform* world = m_core->GetVRWorldTransform();
  const glm::vec3 head = world->GetWorldTrackedPoint();
  const glm::mat4 pose = world->GetWorldPoseMatrix();
  const glm::vec3 R(pose[0]), U(pose[1]), B(pose[2]);
  // With the head at (0, 1.6, 0) and an identity pose, the centre is (0, 1.475, -0.4), as minus B
  // points forward.
  const glm::vec3 centre = head - kHeadDistance * glm::normalize(B) - kDrop * U;
  // With three buttons the neighbours are one spacing apart. Touch spheres of radius 0.05 would
  // just meet at 0.1, while 0.12 leaves a gap of 0.02.
  const float spacing = m_hasThirdButton ? kSpacingThree : kSpacing;

  DrawButton(*m_rejectButton, centre - spacing * R, kRejectHovered, m_rejectIcon, m_reject);
  DrawButton(*m_acceptButton, centre + spacing * R, kAcceptHovered, m_acceptIcon, m_accept);
  if (m_hasThirdButton) DrawButton(*m_thirdButton, centre, kThirdHovered, m_thirdIcon, m_third);
}
