#include "toolchain/components/meshcorrectortool/meshcorrectortoolscene.h"

#include <utility>

#include <glm/gtc/matrix_transform.hpp>

#include "core/core.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "toolchain/swipecontrolcomponent.h"
#include "toolchain/tool.h"

namespace {

// The centre of channel 1's detent 25: (25 + 0.5) * 2 pi / 50.
constexpr float kStartAngle = 160.22124f / 50.0f;

}  // namespace

bool MeshCorrectorToolScene::OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  m_touch.OnTouch(controller, button);
  return false;
}

bool MeshCorrectorToolScene::OnUntouch(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  m_touch.OnUntouch(m_dial, button);
  return false;
}

void MeshCorrectorToolScene::Initialise(const pugi::xml_node& element) {
  ToolScene::Initialise(element);
  m_dial.m_detentCount[0] = 4;
  m_dial.m_detentCount[1] = kRadiusDetents;
  m_dial.m_angle[0] = 0.0f;
  m_dial.m_angle[1] = kStartAngle;
  m_dial.m_inertia[0] = true;
  m_dial.m_inertia[1] = false;
  m_dial.m_velocity[0] = m_dial.m_velocity[1] = 0.0f;
  m_dial.m_wrap = true;
  m_dial.m_targetChannel = (m_dial.m_activeChannel + 1) % 2;
  // Turning the dial must not also move the user; the swipe control may be
  // built after the scene, so it is looked up at each detent.
  Tool* tool = GetTool();
  m_dial.m_onDetentChanged = [tool] {
    if (SwipeControlComponent* swipe = tool ? tool->GetSwipeControl() : nullptr) swipe->SuppressCurrentMode();
  };
}

float MeshCorrectorToolScene::GetBrushRadius() const {
  return static_cast<float>(m_dial.m_detent[1] + 1) * kRadiusStep;
}

void MeshCorrectorToolScene::Update(float dt) {
  Tool* tool = GetTool();
  const Core* core = tool ? tool->GetCore() : nullptr;
  if (!core || !core->GetCurrentProject()) return;
  m_touch.Step(m_dial, dt);
  const QX::VR::IControllerPtr& controller = tool->GetController();
  if (controller) {
    const std::vector<int>& buttons = controller->GetButtons();
    const size_t pad = QX::VR::IController::Touchpad;
    if (buttons.size() > pad && (buttons[pad] & QX::VR::IController::kPressed)) return;
  }
  m_dial.Update(controller, dt);
}

void MeshCorrectorToolScene::LoadControllerModel(bool isRight) {
  ToolScene::LoadControllerModel(isRight);
  const std::shared_ptr<QX::SceneNode> root = GetModelRoot();
  m_trackpadNode = root ? root->FindNode("trackpad") : nullptr;
  m_arrowNode = root ? root->FindNode("arrow") : nullptr;
  m_trackpadRest = m_trackpadNode ? m_trackpadNode->m_localMatrices[0] : glm::mat4(1.0f);
  m_arrowRest = m_arrowNode ? m_arrowNode->m_localMatrices[0] : glm::mat4(1.0f);
}

void MeshCorrectorToolScene::UpdateModel(ControllerModel& model, QX::RenderQueue& queue,
                                         QX::VR::IControllerPtr controller) {
  const glm::mat4 flip = glm::rotate(glm::mat4(1.0f), m_dial.m_flipAngle, glm::vec3(1.0f, 0.0f, 0.0f));
  const int active = m_dial.m_activeChannel & 1;
  const float angle = active ? -m_dial.m_angle[active] : m_dial.m_angle[active];
  const glm::mat4 turn = glm::rotate(glm::mat4(1.0f), angle, glm::vec3(0.0f, 0.0f, 1.0f));
  if (m_trackpadNode) {
    m_trackpadNode->m_localMatrices[0] = m_trackpadRest * flip * turn;
    m_trackpadNode->MarkDirty();
  }
  if (m_arrowNode) {
    m_arrowNode->m_localMatrices[0] = m_arrowRest * flip;
    m_arrowNode->MarkDirty();
  }
  ToolScene::UpdateModel(model, queue, std::move(controller));
}
