/*
 * Turns a finger's circling on the touchpad into frame steps and keeps the trace colour that is
 * shown beside the target frame. The touch handlers set m_touched and the starting direction;
 * Update then turns the dial, converts the gathered angle into a new m_targetFrame and hands that
 * frame to the project on a slower clock. m_pending links the two halves: a step raises it, and a
 * load or an abandoned scrub lowers it. UpdateModel poses the trackpad from the same angle, and
 * Render shows the readout that Update last filled.
 */
#include "toolchain/components/pointtracertool/pointtracertoolscene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <vector>

#include "core/core.h"
#include "foundation/pointtracemanager/pointtracemanager.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "toolchain/components/pointtracertool/pointtracertoolmenuhandler.h"
#include "toolchain/swipecontrolcomponent.h"
#include "toolchain/tool.h"
#include "toolchain/touchpaddial.h"

namespace {

constexpr float kTurningRadius = 0.3f;
constexpr float kDeadCentre = 0.01f;
constexpr float kFourOverPi = 1.2732395f;

glm::vec2 FirstAxis(const QX::VR::IControllerPtr& controller) {
  if (!controller) return glm::vec2(0.0f);
  const std::vector<glm::vec2>& axes = controller->GetAxes();
  return axes.empty() ? glm::vec2(0.0f) : axes[0];
}

}  // namespace

PointTracerToolScene::~PointTracerToolScene() = default;

VoxelProject* PointTracerToolScene::Project() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  return core ? core->GetCurrentProject() : nullptr;
}

void PointTracerToolScene::Initialise(const pugi::xml_node& element) {
  ToolScene::Initialise(element);
  m_readout.Init();
  m_touched = false;
  m_colour = m_previousColour = 0;
  m_angle = m_stepAngle = m_velocity = 0.0f;
  m_targetFrame = 0;
  m_elapsedMs = 0;
  m_pending = false;
}

int PointTracerToolScene::GetColour() const {
  return m_colour % 8;
}

std::string PointTracerToolScene::GetColourName() const {
  return PointTraceManager::GetColorNameByID(GetColour());
}

void PointTracerToolScene::SelectMenuColour() {
  if (auto* menu =
          dynamic_cast<PointTracerToolMenuHandler*>(GetTool() ? GetTool()->GetMenuHandler() : nullptr))
    menu->SelectColour(m_colour);
}

void PointTracerToolScene::SetColour(int index) {
  if (index < 0 || index > kEraser) {
    LOG_WITH_POSITION(LOG_WARNING, "The trace colour %d is none of 0 to 7; the colour stays", index);
    return;
  }
  // The eraser is not remembered, so choosing it twice still leaves a colour to return to: 3, then
  // 7, then 7 again keeps m_previousColour at 3.
  if (m_colour != kEraser) m_previousColour = m_colour;
  m_colour = index;
  SelectMenuColour();
}

void PointTracerToolScene::RestoreColour() {
  m_colour = m_previousColour;
  SelectMenuColour();
}

bool PointTracerToolScene::OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other,
                                   int button) {
  ToolScene::OnTouch(controller, other, button);
  m_touched = true;
  if (controller) m_lastDirection = DialTouchDirection(controller);
  return true;
}

bool PointTracerToolScene::OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other,
                                     int button) {
  ToolScene::OnUntouch(controller, other, button);
  m_touched = false;
  return true;
}

void PointTracerToolScene::LoadControllerModel(bool isRight) {
  ToolScene::LoadControllerModel(isRight);
  QX::SceneNode* root = GetModel().root.get();
  // Borrowed from the model's node tree, so looked up again after each load; null when the model
  // has no such node.
  m_trackpadNode = root ? root->FindNode("trackpad") : nullptr;
  m_displayNode = root ? root->FindNode("display") : nullptr;
  m_arrowNode = root ? root->FindNode("arrow") : nullptr;
  // The screen is drawn on its own, with the readout on it.
  if (m_displayNode) m_displayNode->m_visible = false;
}

void PointTracerToolScene::UpdateModel(ControllerModel& model, QX::RenderQueue& queue,
                                       QX::VR::IControllerPtr controller) {
  if (m_trackpadNode) {
    m_trackpadNode->m_localMatrices[0] = glm::rotate(glm::mat4(1.0f), m_angle, glm::vec3(0.0f, 0.0f, 1.0f));
    m_trackpadNode->MarkDirty();
  }
  if (m_arrowNode) {
    m_arrowNode->m_localMatrices[0] = glm::mat4(1.0f);
    m_arrowNode->MarkDirty();
  }
  ToolScene::UpdateModel(model, queue, std::move(controller));
}

int PointTracerToolScene::WrappedTarget(int target, int rate, bool forward, int count) {
  if (count <= 0) return target;
  const int64_t n = count;
  const int64_t t = int64_t(target) + (forward ? int64_t(rate) : -int64_t(rate));
  // A C++ remainder takes the sign of the dividend, hence the added count: target 2 going back 5
  // in 10 frames gives -3, then 7. The 64-bit sum cannot overflow.
  return static_cast<int>(((t % n) + n) % n);
}

void PointTracerToolScene::Update(float dt) {
  // Written as a negation so that NaN is caught along with zero and negative times; dt is a
  // divisor in the velocity below.
  if (!(dt > 0.0f) || !std::isfinite(dt)) {
    if (!m_badDtLogged)
      LOG_WITH_POSITION(LOG_WARNING, "A frame time of %g s is ignored by the frame scrub", double(dt));
    m_badDtLogged = true;
    return;
  }
  m_badDtLogged = false;
  // The cap keeps the integer conversion in range. Fractions of a millisecond are dropped, so
  // 0.0166 s counts as 16.
  m_elapsedMs += static_cast<int64_t>(std::min(dt, 1.0e6f) * 1000.0f);

  // The finger turns the dial.
  float angle = 0.0f;
  bool turning = false;
  const QX::VR::IControllerPtr controller = GetTool() ? GetTool()->GetController() : nullptr;
  if (m_touched) {
    const glm::vec2 d = FirstAxis(controller);
    const float e = glm::length(d);
    // Near the centre a small slip swings the direction widely, so at 0.3 or less nothing turns.
    // Down to 0.01 the direction is still followed, so that moving out again starts without a
    // jump.
    if (e > kTurningRadius) {
      const glm::vec2 u = d / e;
      // The cross product of two unit vectors is the sine of the turn between them, positive
      // anticlockwise: (1, 0) to (0.8, 0.6) gives 0.6, about 0.64 rad. The clamp stops rounding
      // from taking asin out of its domain, which would give NaN.
      angle = std::asin(std::clamp(u.y * m_lastDirection.x - u.x * m_lastDirection.y, -1.0f, 1.0f));
      m_lastDirection = u;
      turning = true;
    } else if (e > kDeadCentre) {
      m_lastDirection = d / e;
    }
  }
  m_angle += angle;
  m_stepAngle += angle;
  // Smoothed speed in rad/s, kept for coasting after release: 0.02 rad in 0.01 s with an old speed
  // of 1 gives 0.6 + 0.7 = 1.3.
  if (turning) m_velocity = angle * 0.3f / dt + m_velocity * 0.7f;

  // Let go, it springs back towards the last step and coasts.
  if (!m_touched) {
    // The spring moves the shown angle and the step remainder together at 2 rad/s, and rests
    // within a hundredth of a step of zero.
    float a = m_stepAngle;
    const float g = 2.0f * dt;
    if (a * kFourOverPi < -0.01f) {
      m_angle += g;
      a += g;
    } else if (a * kFourOverPi > 0.01f) {
      m_angle -= g;
      a -= g;
    }
    m_velocity *= 0.97f;
    m_angle += m_velocity * dt;
    m_stepAngle = a + m_velocity * dt;
    if (std::fabs(m_velocity) < 0.2f) m_velocity = 0.0f;
  }

  VoxelProject* project = Project();
  if (!project) {
    m_targetFrame = 0;
    return;
  }

  const int count = project->GetFrameCount();
  float hz = std::max(project->GetFrameHzValue(), 1.0f);
  // A rate above the frame count falls back to single frames: 20 Hz with 10 frames steps by 1.
  if (hz > float(count)) hz = 1.0f;
  if (m_stepAngle > kStepAngle || m_stepAngle < -kStepAngle) {
    if (controller) controller->TriggerHaptic(0.5f, 0);
    m_pending = true;
    // Anticlockwise goes back, clockwise forward. One step is taken off and the rest carried over:
    // 0.9 leaves about 0.115.
    const bool back = m_stepAngle > kStepAngle;
    m_stepAngle += back ? -kStepAngle : kStepAngle;
    if (SwipeControlComponent* swipe = GetTool()->GetSwipeControl()) swipe->SuppressCurrentMode();
    if (count > 0) {
      m_noFramesLogged = false;
      m_targetFrame = WrappedTarget(m_targetFrame, static_cast<int>(hz), !back, count);
    } else if (!m_noFramesLogged) {
      // No frame yet: nothing to wrap around.
      LOG_WITH_POSITION(LOG_WARNING, "The project has no frame loaded yet; the scrub waits");
      m_noFramesLogged = true;
    }
  }

  if (m_elapsedMs > kLoadIntervalMs) {
    m_elapsedMs = 0;
    const int current = project->GetCurrentFrameId();
    // The order of the cases matters. Playback overrides the scrub and pulls the target along,
    // while a busy project leaves m_pending set for a later try. With nothing pending the target
    // follows the project's frame, so the next scrub starts from the frame in use.
    if (project->GetType() != BaseProject::kVoxelProject || m_targetFrame == current) {
      m_pending = false;
    } else if (project->IsPlaying()) {
      m_targetFrame = current;
      m_pending = false;
    } else if (project->IsBusy()) {
      // Tried again after the next interval.
    } else if (m_pending) {
      project->LoadFrame(m_targetFrame, true);
      m_pending = false;
    } else {
      m_targetFrame = current;
    }
  }
  DrawReadout();
}

void PointTracerToolScene::DrawReadout() {
  char frame[64];
  std::snprintf(frame, sizeof frame, "Frame: <c#a0a010ff>%d</c>", m_targetFrame);
  std::string second = GetColour() == kEraser ? std::string("<c#aa2222ff>ERASER MODE</c>")
                                              : "Color: <c#a0a010ff>" + GetColourName() + "</c>";
  m_readout.SetLines({{frame, {10.0f, 30.0f}}, {second, {10.0f, 60.0f}}});
}

void PointTracerToolScene::Render(QX::RenderQueue& queue, const QX::Camera& camera) {
  ToolScene::Render(queue, camera);
  m_readout.Show(m_displayNode, queue, camera);
}
