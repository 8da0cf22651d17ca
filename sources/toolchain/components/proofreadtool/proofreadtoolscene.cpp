#include "toolchain/components/proofreadtool/proofreadtoolscene.h"

#include <utility>

#include "toolchain/swipecontrolcomponent.h"
#include "toolchain/tool.h"

namespace {

constexpr float kStartAngle = 0.7853982f;  // pi / 4: channel 1's detent 6

}  // namespace

void ProofreadToolScene::Initialise(const pugi::xml_node& element) {
  ToolScene::Initialise(element);
  m_dial.m_detentCount[0] = 4;
  m_dial.m_detentCount[1] = kRadiusDetents;
  m_dial.m_angle[1] = kStartAngle;
  m_dial.m_inertia[0] = true;
  m_dial.m_inertia[1] = false;
  m_dial.m_wrap = false;
  m_dial.m_velocity[0] = m_dial.m_velocity[1] = 0.0f;
  m_dial.m_targetChannel = (m_dial.m_activeChannel + 1) % 2;
  // A dial step must not also move or turn the user. The swipe control may
  // be built after the scene, so it is looked up at each step.
  Tool* tool = GetTool();
  m_dial.m_onDetentChanged = [tool] {
    if (SwipeControlComponent* swipe = tool ? tool->GetSwipeControl() : nullptr) swipe->SuppressCurrentMode();
  };
}

void ProofreadToolScene::Update(float dt) {
  m_touch.Step(m_dial, dt);
  m_dial.Update(GetTool() ? GetTool()->GetController() : nullptr, dt);
}

void ProofreadToolScene::LoadControllerModel(bool isRight) {
  ToolScene::LoadControllerModel(isRight);
  m_dialNodes.Find(GetModelRoot().get());
}

void ProofreadToolScene::UpdateModel(ControllerModel& model, QX::RenderQueue& queue,
                                     QX::VR::IControllerPtr controller) {
  m_dialNodes.Apply(m_dial);
  ToolScene::UpdateModel(model, queue, std::move(controller));
}
