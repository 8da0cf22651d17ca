/*
 * Creates, drags, recolours and erases onion points in the current project with a controller, and
 * fills the radial menu with frame stepping and a show or hide choice. Update looks up the point
 * near the controller tip and keeps it in m_highlightedPoint; OnPress acts on that stored point,
 * and OnRelease ends a drag begun by Grab. m_triggerHeld and m_dragging are shared by all three
 * and decide whether Update searches for a point or moves the held one. The eraser is a colour of
 * the tool's scene, chosen with the grip button.
 */
#include "toolchain/components/oniontrackertool/oniontrackertoollogic.h"

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/core.h"
#include "foundation/oniontrackingmanager/oniontrackingmanager.h"
#include "interactiveobject/objectscene.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "toolchain/components/oniontrackertool/oniontrackertoolscene.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"

namespace {

using Button = QX::VR::IController::Button;

enum RadialSection : int { Up = 0, Down = 1, Left = 2, Right = 3, Centre = 4 };

// A missing controller or an index past the end of the list counts as not pressed. The index must
// not be negative, as only the upper bound is tested.
bool Pressed(const QX::VR::IControllerPtr& controller, int button) {
  if (!controller) return false;
  const std::vector<int>& buttons = controller->GetButtons();
  return button < static_cast<int>(buttons.size()) && (buttons[button] & QX::VR::IController::kPressed) != 0;
}

void Pulse(const QX::VR::IControllerPtr& controller, float strength) {
  if (controller) controller->TriggerHaptic(strength, 0);
}

// The project's scale, 1 where it is not a usable divisor.
float ScaleOf(const VoxelProject& project) {
  // The comparison is false for zero, negative and NaN scales, so each of them gives 1.
  const float s = project.GetTransformation()->GetScale();
  return s > 0.0f ? s : 1.0f;
}

}  // namespace

OnionTrackerToolLogic::~OnionTrackerToolLogic() = default;

std::size_t OnionTrackerToolLogic::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

// Returns a project only if it has both a tracking manager and a transformation, so callers use
// the two without testing them. A non-null result also proves that GetTool() is not null.
VoxelProject* OnionTrackerToolLogic::Project() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  return project && project->GetOnionTrackingManager() && project->GetTransformation() ? project : nullptr;
}

OnionTrackerToolScene* OnionTrackerToolLogic::Scene() const {
  return GetTool() ? dynamic_cast<OnionTrackerToolScene*>(GetTool()->GetScene()) : nullptr;
}

int OnionTrackerToolLogic::SceneColour() const {
  const OnionTrackerToolScene* scene = Scene();
  return scene ? scene->GetColour() : 0;
}

// With no project open this returns false; only a project of exactly one frame makes the tool
// unavailable.
bool OnionTrackerToolLogic::IsUnavailable() {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  const VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  return project && project->GetFrameCount() == 1;
}

void OnionTrackerToolLogic::Initialise(const pugi::xml_node&) {
  QX::TextureManager& textures = QX::TextureManager::GetInstance();
  // Loaded before the radial menu test because FillShowPointsButton uses the show and hide icons
  // later.
  m_showTexture = textures.GetTexture("show.pvr", true);
  m_hideTexture = textures.GetTexture("hide.pvr", true);
  m_nextTexture = textures.GetTexture("next_icon.pvr", true);
  m_previousTexture = textures.GetTexture("previous_icon.pvr", true);

  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  if (!radial) return;
  Core* core = GetTool()->GetCore();
  radial->SetButtonLabel(Centre, "Cancel");
  radial->SetButtonIcon(Right, m_nextTexture);
  radial->SetButtonLabel(Right, "Next Frame");
  // The callback holds the core, not a project, so it steps whichever project is current when the
  // button is chosen. The core must outlive the callback.
  radial->SetButtonCallback(Right, RadialMenuComponent::Select, [core] {
    if (VoxelProject* project = core ? core->GetCurrentProject() : nullptr) project->LoadNextFrame();
  });
  radial->SetButtonIcon(Left, m_previousTexture);
  radial->SetButtonLabel(Left, "Previous Frame");
  radial->SetButtonCallback(Left, RadialMenuComponent::Select, [core] {
    if (VoxelProject* project = core ? core->GetCurrentProject() : nullptr) project->LoadPreviousFrame();
  });
}

// Needs a non-null m_highlightedPoint. A point already marked as grabbed does not get onGrab a
// second time, but the drag still starts.
void OnionTrackerToolLogic::Grab(OnionTrackingManager& manager) {
  if (!m_highlightedPoint->grabbed) {
    if (m_highlightedPoint->onGrab) m_highlightedPoint->onGrab();
    m_highlightedPoint->grabbed = true;
  }
  m_dragging = true;
  // Pulses count movement from where the drag starts.
  m_lastDragPosition = m_highlightedPoint->position;
  manager.SetIsDragging(true, GetTool()->IsRight());
}

void OnionTrackerToolLogic::FillShowPointsButton(OnionTrackingManager& manager) {
  RadialMenuComponent* radial = GetTool()->GetRadialMenu();
  if (!radial) return;
  Core* core = GetTool()->GetCore();
  const bool shown = manager.GetShowPoints();
  radial->SetButtonIcon(Up, shown ? m_hideTexture : m_showTexture);
  radial->SetButtonLabel(Up, shown ? "Hide Points" : "Show Points");
  // The managers are looked up when the button is chosen: the project of
  // the press may be closed by then.
  radial->SetButtonCallback(Up, RadialMenuComponent::Select, [core, shown] {
    if (!core) return;
    if (core->HasBoundProject())
      if (const BaseProject* attached = core->GetAttachedProject())
        if (OnionTrackingManager* m = attached->GetOnionTrackingManager()) m->SetShowPoints(!shown);
    if (const VoxelProject* current = core->GetCurrentProject())
      if (OnionTrackingManager* m = current->GetOnionTrackingManager()) m->SetShowPoints(!shown);
  });
}

bool OnionTrackerToolLogic::OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  VoxelProject* project = Project();
  if (!project) return false;
  OnionTrackingManager& manager = *project->GetOnionTrackingManager();
  switch (button) {
    case Button::Trigger: {
      m_triggerHeld = true;
      const int frame = project->GetCurrentFrameId();
      const glm::vec3 p = GetControllerTipPositionInProject(controller);
      const int colour = SceneColour();
      const bool eraser = colour == OnionTrackerToolScene::kEraser;
      // Order matters: a point in reach is recoloured or grabbed unless the eraser is active, the
      // eraser never creates anything, and a new series needs empty space and a loaded frame.
      if (!m_dragging && m_highlightedPoint && !eraser) {
        if (m_colourSeriesMode) {
          manager.ChangeSeriesColor(GetOnionColorValue(colour), m_highlightedPoint);
        } else {
          Grab(manager);
          Pulse(controller, 1.0f);
        }
      } else if (eraser) {
        if (m_highlightedPoint) {
          manager.RemovePointFromSeries(frame, m_highlightedPoint);
          Pulse(controller, 1.0f);
        }
      } else if (frame < 0) {
        LOG_WITH_POSITION(LOG_WARNING, "No frame is loaded yet: no onion series is started");
      } else {
        manager.CreatePointSeries(frame, p, GetOnionColorValue(colour));
        const std::shared_ptr<ObjectScene> objects = manager.GetObjectScene();
        // The new point is found again by searching around the tip, then grabbed, so the same
        // trigger press goes on to drag it. If none is found, no drag starts.
        m_highlightedPoint = objects ? objects->FindClosestObject(p, kNewSeriesSearchRadius) : nullptr;
        if (m_highlightedPoint) Grab(manager);
        Pulse(controller, 1.0f);
      }
      return true;
    }
    case Button::Touchpad:
      // Refilled at each press so that the icon and label match the manager's present state.
      FillShowPointsButton(manager);
      return false;  // the radial menu handles the press itself
    case Button::Grip:
      if (OnionTrackerToolScene* scene = Scene();
          scene && scene->GetColour() != OnionTrackerToolScene::kEraser)
        scene->SetColour(OnionTrackerToolScene::kEraser);
      return false;
    default:
      return false;
  }
}

bool OnionTrackerToolLogic::OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  if (button == Button::Grip) {
    if (OnionTrackerToolScene* scene = Scene()) scene->SetColour(scene->GetPreviousColour());
    return false;
  }
  if (button != Button::Trigger) return false;
  m_triggerHeld = false;
  // A trigger release without a drag, as after erasing or recolouring, is still reported as
  // handled.
  if (!m_dragging) return true;
  m_dragging = false;
  if (m_highlightedPoint && m_highlightedPoint->grabbed) {
    if (m_highlightedPoint->onRelease) m_highlightedPoint->onRelease();
  }
  if (m_highlightedPoint) m_highlightedPoint->grabbed = false;
  // The drag flags are already cleared here, so the drag ends even if the project was closed
  // meanwhile.
  if (VoxelProject* project = Project()) {
    OnionTrackingManager& manager = *project->GetOnionTrackingManager();
    manager.UpdateWorldState();
    manager.SetIsDragging(false, GetTool()->IsRight());
  }
  Pulse(controller, 1.0f);
  return true;
}

void OnionTrackerToolLogic::Update(float) {
  const QX::VR::IControllerPtr controller = GetTool() ? GetTool()->GetController() : nullptr;
  // A grip release the tool did not see still ends the eraser.
  if (OnionTrackerToolScene* scene = Scene();
      scene && !Pressed(controller, Button::Grip) && scene->GetColour() == OnionTrackerToolScene::kEraser)
    scene->SetColour(scene->GetPreviousColour());

  VoxelProject* project = Project();
  if (!project) return;
  OnionTrackingManager& manager = *project->GetOnionTrackingManager();
  const glm::vec3 p = GetControllerTipPositionInProject(controller);
  const float s = ScaleOf(*project);

  if (m_dragging && m_highlightedPoint) {
    // The tick is divided by the scale to fit project space: at scale 2, half as many project
    // units cause a pulse. The point itself follows the tip on every update, not just on ticks.
    if (glm::distance(m_lastDragPosition, p) > kDragTick / s) {
      m_lastDragPosition = p;
      Pulse(controller, 0.5f);
    }
    m_highlightedPoint->SetPositionAndRotation(p, glm::mat4(1.0f));
  } else if (!m_dragging) {
    // The reach shrinks in project units as the scale grows: at scale 2 it is half that at scale
    // 1.
    const float r = GetOnionPointRadius() / s * kHoverRadiusFactor;
    const std::shared_ptr<ObjectScene> objects = manager.GetObjectScene();
    InteractiveObjectPtr closest = objects ? objects->FindClosestObject(p, r) : nullptr;
    // Pulses once on reaching a different point, not on leaving one, and stays silent while the
    // trigger is held.
    if (closest && closest != m_highlightedPoint && !m_triggerHeld) Pulse(controller, 1.0f);
    m_highlightedPoint = std::move(closest);
  }
  // While the trigger is held without a drag, the manager keeps its last highlight, although
  // m_highlightedPoint goes on changing. Otherwise it gets the current point, or null when none is
  // in reach.
  if (!(m_triggerHeld && !m_dragging)) manager.SetHighlightedPoint(m_highlightedPoint);
}
