/*
 * Turns finger movement on the touchpad into single steps and draws a readout on the controller
 * model's screen. Touch and untouch events start and end the dial's hold on the finger; TurnDial
 * then advances the dial and reduces its change of detent to one step. Initialise must run first,
 * since it gives the dial its detent count.
 */
#include "toolchain/displaydialtoolscene.h"

#include "qxframework/qxscene/qxscenenode.h"
#include "toolchain/swipecontrolcomponent.h"
#include "toolchain/tool.h"

namespace {

constexpr int kTouchpad = QX::VR::IController::Touchpad;

}  // namespace

DisplayDialToolScene::~DisplayDialToolScene() = default;

void DisplayDialToolScene::Initialise(const pugi::xml_node& element) {
  ToolScene::Initialise(element);
  m_dial.m_detentCount = m_detents;
  m_dial.m_wrap = true;
  m_dial.m_inertia = false;
  m_dial.m_velocity = 0.0f;
  // The swipe control may be built after the scene: looked up at each step.
  m_dial.m_onDetentChanged = [this] {
    if (SwipeControlComponent* swipe = GetTool() ? GetTool()->GetSwipeControl() : nullptr)
      swipe->SuppressCurrentMode();
  };
  // Starts from the dial's present detent, so the first TurnDial reports no step for a detent the
  // dial already had.
  m_previousDetent = m_dial.m_detent;
  m_readout.Init();
}

bool DisplayDialToolScene::OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other,
                                   int button) {
  ToolScene::OnTouch(controller, other, button);
  if (button != kTouchpad) return false;
  m_dial.TouchStart(controller);
  return true;
}

bool DisplayDialToolScene::OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other,
                                     int button) {
  ToolScene::OnUntouch(controller, other, button);
  if (button != kTouchpad) return false;
  m_dial.TouchEnd();
  return true;
}

void DisplayDialToolScene::LoadControllerModel(bool isRight) {
  ToolScene::LoadControllerModel(isRight);
  QX::SceneNode* root = GetModel().root.get();
  m_displayNode = root ? root->FindNode("display") : nullptr;
  // Hidden here so that the base Render leaves the screen to the readout, which draws it
  // afterwards.
  if (m_displayNode) m_displayNode->m_visible = false;
}

void DisplayDialToolScene::Render(QX::RenderQueue& queue, const QX::Camera& camera) {
  ToolScene::Render(queue, camera);
  m_readout.Show(m_displayNode, queue, camera);
}

int DisplayDialToolScene::DialStep(int32_t prior, int32_t current, int32_t count) {
  if (prior == current) return 0;
  // The wraps are tested before the plain comparisons, which would read them the other way round.
  // With 8 detents, 0 to 7 gives 1, 7 to 0 gives -1, and 5 to 3 gives 1 although two detents
  // passed.
  if (prior == 0 && current == count - 1) return 1;
  if (prior == count - 1 && current == 0) return -1;
  if (current < prior) return 1;
  if (current > prior) return -1;
  return 0;
}

int DisplayDialToolScene::TurnDial(float dt) {
  m_dial.Update(GetTool() ? GetTool()->GetController() : nullptr, dt);
  const int32_t prior = m_previousDetent;
  m_previousDetent = m_dial.m_detent;
  return DialStep(prior, m_dial.m_detent, m_detents);
}
