#include "toolchain/toolchain.h"

#include "core/core.h"
#include "keyframemanager/keyframemanager.h"
#include "toolchain/tool.h"
#include "toolchain/toolcomponent.h"
#include "toolchain/toolfactory/toolfactory.h"

namespace {

const std::string kNoTool;

}  // namespace

Toolchain::Toolchain(Core* core) : m_core(core), m_factory(std::make_unique<ToolFactory>(core)) {}

Toolchain::~Toolchain() = default;

void Toolchain::Init() {
  const std::shared_ptr<Toolchain> self = shared_from_this();
  m_factory->LoadTools(self);
}

bool Toolchain::OnPress(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int) { return true; }

bool Toolchain::OnRelease(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int) { return true; }

bool Toolchain::OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int) {
  return controller != nullptr;
}

bool Toolchain::OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int) {
  return controller != nullptr;
}

void Toolchain::OnControllersChanged(QX::VR::DeviceList& devices, QX::VR::IControllerPtr left,
                                     QX::VR::IControllerPtr right) {
  if (&devices != &m_devices) m_devices = devices;
  if (left) left->m_isRight = false;
  if (right) right->m_isRight = true;
  m_left = std::move(left);
  m_right = std::move(right);
  // A hand's tools belong to its controller.
  if (!m_left) {
    m_activeLeft.reset();
    m_previousLeft.reset();
  }
  if (!m_right) {
    m_activeRight.reset();
    m_previousRight.reset();
  }
  if (m_activeLeft) m_activeLeft->SetController(m_left);
  if (m_activeRight) m_activeRight->SetController(m_right);
}

void Toolchain::SetRightTool(const std::shared_ptr<Tool>& tool) { SetTool(true, tool); }

void Toolchain::SetLeftTool(const std::shared_ptr<Tool>& tool) { SetTool(false, tool); }

void Toolchain::SetTool(bool right, const std::shared_ptr<Tool>& tool) {
  const QX::VR::IControllerPtr& controller = right ? m_right : m_left;
  std::shared_ptr<Tool>& active = right ? m_activeRight : m_activeLeft;
  if (!controller || !tool || active == tool) return;
  if (active) {
    std::string icon, displayName, description;
    active->GetTexts(icon, displayName, description);
    KeyFrameManager* keyFrames = m_core ? m_core->GetKeyFrameManager() : nullptr;
    if (displayName == "KeyFrame Tool" && keyFrames) keyFrames->SetPlayIntroSequence(false);
  }
  tool->SetController(controller);
  tool->SetIsRight(right);
  (right ? m_previousRight : m_previousLeft) = active;
  active = tool;
}

std::shared_ptr<Tool> Toolchain::GetRightTool() const { return m_right ? m_activeRight : nullptr; }

std::shared_ptr<Tool> Toolchain::GetLeftTool() const { return m_left ? m_activeLeft : nullptr; }

const std::string& Toolchain::GetRightToolName() const {
  return m_right && m_activeRight ? m_activeRight->GetName() : kNoTool;
}

const std::string& Toolchain::GetLeftToolName() const {
  return m_left && m_activeLeft ? m_activeLeft->GetName() : kNoTool;
}

void Toolchain::RebuildUnavailableToolList() {
  m_unavailableTools.clear();
  for (const auto& [name, order] : m_factory->GetToolNames()) {
    const std::shared_ptr<Tool> tool = m_factory->GetRightTool(name);
    if (!tool) continue;
    for (const std::shared_ptr<ToolComponent>& component : tool->GetComponents()) {
      if (!component || !component->IsUnavailable()) continue;
      std::string icon, displayName, description;
      tool->GetTexts(icon, displayName, description);
      m_unavailableTools.push_back(displayName);
      break;
    }
  }
}
