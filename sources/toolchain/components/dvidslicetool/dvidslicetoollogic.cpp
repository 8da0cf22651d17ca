/*
 * Turns trigger, touchpad and controller motion into requests to the main project's DVIDGrabber.
 * OnPress and OnRelease mostly keep the held state, and Update acts on it each frame: first the
 * hold timer, then the source check, then following the controller, and last the placing. An
 * active grabber is a locked slice, which Update does not move; PlaceSlice locks the slice it
 * places. The controller tip and the unfinished part of a voxel step are carried from one frame to
 * the next.
 */
#include "toolchain/components/dvidslicetool/dvidslicetoollogic.h"

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/voxels/dvidgrabber.h"
#include "geometryrenderer/geometryrenderer.h"
#include "projects/baseproject.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvrworldtransform.h"
#include "toolchain/tool.h"
#include "vrscene/vrselector.h"

namespace {

using Button = QX::VR::IController::Button;

// Measured along the controller's own negative z axis, before the change to world coordinates.
constexpr float kOculusTip = 0.07f;
constexpr float kHoldToHide = 1.0f;  // seconds
constexpr const char* kNoSourceMessage = "Set DVID address to use this tool";
// Travel beyond this in one frame is a tracking jump, not a motion to follow
// (and would not fit the step count).
constexpr float kMaxTravel = 1.0e6f;

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

DVIDGrabber* GrabberOf(BaseProject* project) { return project ? project->GetDVIDGrabber() : nullptr; }

// The controller's orientation in the world (its columns are its axes).
glm::mat3 WorldOrientation(const Core* core, const QX::VR::IController& controller) {
  const QX::VRWorldTransform* world = core ? core->GetVRWorldTransform() : nullptr;
  // Widened to 4x4 without any translation for RotateMatrix; only the 3x3 part is handed back.
  const glm::mat4 o(glm::mat3(controller.m_orientation));
  return glm::mat3(world ? world->RotateMatrix(o) : o);
}

}  // namespace

DVIDSliceToolLogic::DVIDSliceToolLogic(Tool* tool) : ToolComponent(tool) {}

std::size_t DVIDSliceToolLogic::GetFamilyId() {
  // Drawn once, at the first call; later calls return the same id.
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

std::string DVIDSliceToolLogic::HandKey(const char* base, bool right) {
  return std::string(base) + (right ? "R" : "L");
}

bool DVIDSliceToolLogic::IsRightHand(const Tool& tool) {
  const QX::VR::IControllerPtr& controller = tool.GetController();
  return controller ? controller->m_isRight : tool.IsRight();
}

BaseProject* DVIDSliceToolLogic::MainProject(const Tool* tool) {
  const Core* core = tool ? tool->GetCore() : nullptr;
  return core ? core->GetProject() : nullptr;
}

bool DVIDSliceToolLogic::OnPress(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  if (button == Button::Trigger) {
    // The press only sets the flag. The slice is placed by Update while the trigger is held, and
    // once more on release.
    m_placing = true;
    return true;
  }
  if (button == Button::Touchpad) {
    m_touchpadHeld = true;
    m_holdTime = 0.0f;
    return true;
  }
  return false;
}

bool DVIDSliceToolLogic::OnRelease(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  if (button == Button::Trigger) {
    // Cleared before the project check, so placing ends even if the project has gone in the
    // meantime.
    m_placing = false;
    if (!MainProject(GetTool())) return false;
    // Places at the pose of the release, so a click too short for an Update in between still
    // places a slice.
    PlaceSlice();
    return true;
  }
  if (button == Button::Touchpad) {
    m_touchpadHeld = false;
    if (DVIDGrabber* grabber = GrabberOf(MainProject(GetTool()))) {
      grabber->SetActive(!grabber->IsActive());
      // Drops the carried fraction, so an unlocked slice starts to move from zero.
      m_pendingTravel = 0.0f;
    }
  }
  return false;
}

bool DVIDSliceToolLogic::IsUnavailable() {
  BaseProject* project = MainProject(GetTool());
  // No project at all does not count as unavailable; only a project without a configured source
  // does.
  if (!project) return false;
  const DVIDGrabber* grabber = project->GetDVIDGrabber();
  return !grabber || !grabber->IsConfigured();
}

bool DVIDSliceToolLogic::PlaceSlice() {
  Tool* tool = GetTool();
  BaseProject* project = MainProject(tool);
  const QX::VR::IControllerPtr& controller = tool ? tool->GetController() : nullptr;
  const ITransformation* placement = project ? project->GetTransformation() : nullptr;
  DVIDGrabber* grabber = GrabberOf(project);
  if (!controller || !placement || !grabber) return false;
  // Needs no null check: the project was reached through this tool and its core.
  Core* core = tool->GetCore();

  const bool right = controller->m_isRight;
  const int size = ConfigManager::GetVariable<int>(HandKey("sliceSize", right).c_str());
  const int distance = ConfigManager::GetVariable<int>(HandKey("sliceDist", right).c_str());
  if (size <= 0 || size > kMaxSliceSize) {
    LogMessage(LOG_WARNING, "DVID slice tool: the slice size %d is not between 1 and %d; no slice placed.", size,
               kMaxSliceSize);
    return false;
  }

  const glm::mat3 o(controller->m_orientation);
  glm::vec3 anchor = controller->m_position;
  const VRSelector* selector = core->GetVRSelector();
  // The offset is rotated into the controller's direction and added while still in tracking space,
  // so ToWorld below converts it together with the position.
  if (selector && selector->GetCurrentState() == VRSelector::Oculus) anchor += o * glm::vec3(0.0f, 0.0f, -kOculusTip);
  const QX::VRWorldTransform* world = core->GetVRWorldTransform();
  const glm::mat3 w = WorldOrientation(core, *controller);
  const glm::vec3 p = world ? world->ToWorld(anchor) : anchor;

  const glm::mat4 toVolume = placement->GetInverseCorrectedTransform();
  // This part may also hold the placement's scale, so each direction is normalised after the
  // multiplication. A collapsed axis then gives a value that is not finite and is caught below.
  const glm::mat3 r(toVolume);
  DVIDSliceRequest request;
  request.firstDirection = glm::normalize(r * -w[0]);
  request.secondDirection = glm::normalize(r * -w[2]);
  request.normal = glm::normalize(r * w[1]);
  const float half = static_cast<float>(size) / 2.0f;
  // Moving half the size along both directions puts the slice's corner, not its middle, at the
  // controller. A size of 256 moves the centre 128 voxels along each.
  request.centre = glm::vec3(toVolume * glm::vec4(p, 1.0f)) + half * request.firstDirection +
                   half * request.secondDirection;
  request.width = size;
  request.height = size;

  // Hundredths of a world unit become voxels: a distance of 50 at scale 0.005 gives 0.5 / 0.005 =
  // 100 voxels. A scale of zero gives no finite number and is refused below.
  const float k = static_cast<float>(distance) * 0.01f / placement->GetScale();
  const glm::vec3 q = request.centre + k * request.normal;
  // The plane's value is zero at q and positive on the slice's side when the distance is positive.
  // With normal (0, 1, 0) and q at y = 110 it is (0, -1, 0, 110), so a centre at y = 100 gives 10.
  const glm::vec4 plane(-request.normal, glm::dot(request.normal, q));
  // Tested before anything is changed, so a refused placement leaves the previous slice and cut
  // plane as they were.
  if (!std::isfinite(k) || !Finite(request.centre) || !Finite(request.firstDirection) ||
      !Finite(request.secondDirection) || !Finite(request.normal) || !std::isfinite(plane.w)) {
    LogMessage(LOG_WARNING, "DVID slice tool: the controller or the volume placement gives no slice (scale %g).",
               static_cast<double>(placement->GetScale()));
    return false;
  }

  // A project that is no volume gets no cut plane, but its slice is still requested.
  if (VoxelProject* volume = BaseProject::ToVoxelProject(project)) volume->SetCutPlaneObject(plane, false);
  grabber->RequestSlice(request);
  grabber->SetActive(true);
  grabber->SetVisible(true);
  m_pendingTravel = 0.0f;
  return true;
}

void DVIDSliceToolLogic::Update(float dt) {
  Tool* tool = GetTool();
  DVIDGrabber* grabber = GrabberOf(MainProject(tool));
  if (!grabber) return;
  const QX::VR::IControllerPtr& controller = tool->GetController();

  // Time counts only while the slice is visible, so holding on after it was hidden does not start
  // a second countdown.
  if (m_touchpadHeld && grabber->IsVisible()) m_holdTime += dt;
  if (m_holdTime > kHoldToHide && grabber->IsVisible()) {
    m_holdTime = 0.0f;
    if (controller) controller->TriggerHaptic(0.5f, 0);
    grabber->SetVisible(false);
  }

  if (!grabber->IsConfigured()) {
    DrawSourceMessage();
    return;
  }
  const glm::vec3 tip = GetControllerTipPositionInProject(controller);
  if (!grabber->IsActive()) {
    // Whole voxels only; the rest waits for the next frame, so slow motion
    // moves the slice too. A step of nothing asks the server for nothing.
    float travel = m_pendingTravel + glm::dot(tip - m_lastControllerPosition, grabber->GetSliceNormal());
    if (!std::isfinite(travel) || std::fabs(travel) > kMaxTravel) travel = 0.0f;
    // Truncation works alike in both directions: 1.2 steps 1 and keeps 0.2, -1.5 steps -1 and
    // keeps -0.5.
    const float steps = std::trunc(travel);
    m_pendingTravel = travel - steps;
    if (steps != 0.0f) grabber->StepSlice(static_cast<int>(steps));
  } else {
    m_pendingTravel = 0.0f;
  }
  // Stored while locked too, so that unlocking measures from the last frame and the slice does not
  // jump by all the motion made meanwhile.
  m_lastControllerPosition = tip;
  // Comes after the following, so a held trigger has the last word on where the slice lies this
  // frame.
  if (m_placing) PlaceSlice();
}

void DVIDSliceToolLogic::DrawSourceMessage() {
  const Tool* tool = GetTool();
  // The tool is used unchecked: Update calls this only after finding a grabber through it.
  const QX::VR::IControllerPtr& controller = tool->GetController();
  Core* core = tool->GetCore();
  GeometryRenderer* renderer = core ? core->GetGeometryRenderer() : nullptr;
  LabelTextureFactory* labels = core ? core->GetLabelTextureFactory() : nullptr;
  if (!controller || !renderer || !labels) return;
  const glm::vec3 position =
      GetControllerTipPosition(controller) + WorldOrientation(core, *controller) * glm::vec3(0.0f, 0.01f, 0.0f);
  const glm::ivec2 size(200, 20);
  const std::shared_ptr<QX::Texture> texture =
      labels->GetTexture(kNoSourceMessage, glm::vec4(255.0f), glm::vec4(0.0f, 0.0f, 0.0f, 1.0f),
                         TextEngine::GetInstance().GetStyleIndex("ScaleBar"), size, true);
  renderer->AddVertex(position, 0.0012f, glm::ivec4(255, 0, 0, 255));
  renderer->SetTexture(texture, size, size / 2);
  renderer->CommitBillboards();
}
