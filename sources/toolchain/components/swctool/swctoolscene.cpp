/*
 * Drives the radius dial on the controller's touchpad and shows the radius it stands for on the
 * controller's screen. Touch events go to m_touch, which Update steps before anything else; the
 * dial then turns only while the touchpad is touched and the hand's lock is off. The dial's
 * channel 1 detent is the one source of the radius: GetRadiusStep reads it, SetRadiusStep writes
 * it and RenderReadout converts it to the project's units. Update prepares the screen's text and
 * m_readoutShown, and Render only draws what the last Update left.
 */
#include "toolchain/components/swctool/swctoolscene.h"

#include <algorithm>
#include <cstdio>

#include <glm/geometric.hpp>
#include <glm/vec4.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/swcmanager/swcmanager.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "toolchain/swipecontrolcomponent.h"
#include "toolchain/tool.h"

namespace {

constexpr float kTwoPi = 6.28318530718f;
constexpr int kTouchpad = QX::VR::IController::Touchpad;
constexpr size_t kMaxUnitBytes = 12;

// The unit as plain text: a mark-up opener in it becomes U+2039, and it is
// cut (at a character) to what the row has room for.
std::string ShownUnit(const std::string& unit) {
  std::string shown;
  for (const char c : unit) shown += c == '<' ? std::string("\xE2\x80\xB9") : std::string(1, c);
  if (shown.size() > kMaxUnitBytes) {
    // shown[end] is the first byte to be dropped, so end moves back while that byte continues a
    // character. With "abcdefghijk<" the text is 14 bytes long, byte 12 is a continuation, byte 11
    // starts U+2039, and 11 bytes stay.
    size_t end = kMaxUnitBytes;
    while (end > 0 && (static_cast<unsigned char>(shown[end]) & 0xC0) == 0x80) --end;
    shown.resize(end);
  }
  return shown;
}

}  // namespace

bool SWCToolScene::IsRadiusLocked() const {
  const Tool* tool = GetTool();
  return ConfigManager::GetVariable<bool>(tool && tool->IsRight() ? "lockRadiusR" : "lockRadiusL");
}

bool SWCToolScene::OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) {
  ToolScene::OnTouch(controller, other, button);
  if (button == kTouchpad && !IsRadiusLocked()) m_touch.OnTouch(controller, button);
  return false;
}

bool SWCToolScene::OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) {
  ToolScene::OnUntouch(controller, other, button);
  // Not tied to the lock, so a touch that began before the radius was locked still ends.
  m_touch.OnUntouch(m_dial, button);
  return false;
}

void SWCToolScene::Initialise(const pugi::xml_node& element) {
  ProofreadToolScene::Initialise(element);
  m_readout.Init();
  m_readout.SetStyle("Medium");
}

void SWCToolScene::LoadControllerModel(bool isRight) {
  ProofreadToolScene::LoadControllerModel(isRight);
  const std::shared_ptr<QX::SceneNode> root = GetModelRoot();
  m_displayNode = root ? root->FindNode("display") : nullptr;
  // The display shows the screen only, never its own material.
  if (m_displayNode) m_displayNode->m_visible = false;
}

void SWCToolScene::SetRadiusStep(int a) {
  a = std::clamp(a, 1, kRadiusDetents);
  // Half a detent in from the boundary: with 50 detents, a = 1 gives 0.01 of a turn and a = 50
  // gives 0.99.
  m_dial.m_angle[1] = kTwoPi / float(kRadiusDetents) * (float(a - 1) + 0.5f);
  m_dial.m_detent[1] = a - 1;
  Tool* tool = GetTool();
  if (SwipeControlComponent* swipe = tool ? tool->GetSwipeControl() : nullptr) swipe->SuppressCurrentMode();
}

std::vector<std::string> SWCToolScene::ReadoutRows(float radius, const std::string& unit) {
  char text[96];
  // The buffer holds the longest case: 43 characters for the widest float, 8 of mark-up, a space
  // counted among them, and at most 12 bytes of unit.
  std::snprintf(text, sizeof text, "%.2f <b>%s</b>", double(radius), ShownUnit(unit).c_str());
  return {"<c#555555ff><b>Radius:</b></c>", text};
}

void SWCToolScene::Update(float dt) {
  m_touch.Step(m_dial, dt);
  // Runs before the controller check, so the screen is also brought up to date without a
  // controller. It shows the detent as it was before this frame's turn.
  RenderReadout();
  Tool* tool = GetTool();
  const QX::VR::IControllerPtr controller = tool ? tool->GetController() : nullptr;
  if (!controller) return;
  const std::vector<int>& buttons = controller->GetButtons();
  const bool touched = size_t(kTouchpad) < buttons.size() && (buttons[size_t(kTouchpad)] & QX::VR::IController::kTouched);
  if (touched && !IsRadiusLocked()) m_dial.Update(controller, dt);
}

void SWCToolScene::RenderReadout() {
  // Cleared first, so each early return below leaves the screen hidden.
  m_readoutShown = false;
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  if (!m_touch.m_touchController || !project || !project->GetTransformation()) return;
  const float projectScale = project->GetTransformation()->GetScale();
  float traceScale = 1.0f;
  if (const SWCManager* manager = project->GetSWCManager()) {
    // The components of a unit vector along the diagonal (1 / sqrt 3). With w = 0 the translation
    // drops out, so a uniform scale of 2 gives a length of 2.
    const float c = 0.57735026f;
    traceScale = glm::length(glm::vec3(manager->GetTransform() * glm::vec4(c, c, c, 0.0f)));
  }
  // Step 10 is 0.03 in the world; with a project scale of 0.01 and a trace scale of 1 the screen
  // reads 3.00.
  const float radius = float(GetRadiusStep()) * kRadiusStep / projectScale / traceScale;
  const std::vector<std::string> rows = ReadoutRows(radius, project->GetProjectUnit());
  // Text, not code-page bytes: the unit may hold any UTF-8.
  m_readout.SetLines({{rows[0], {8.0f, 28.0f}}, {rows[1], {8.0f, 62.0f}}}, {false, false});
  m_readoutShown = true;
}

void SWCToolScene::Render(QX::RenderQueue& queue, const QX::Camera& camera) {
  ToolScene::Render(queue, camera);
  if (m_readoutShown) m_readout.Show(m_displayNode, queue, camera);
}
