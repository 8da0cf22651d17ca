/*
 * Edits trace points when the trigger is released and draws the tip marker on each update; the
 * scene's colour selects the mode in both places. With the eraser, OnRelease removes the nearest
 * point and DrawEraser puts a cross on it, both using the same query and radius. With another
 * colour, OnRelease inserts a point at the current frame and DrawPreview shows the colour with its
 * guides. Initialise fills the radial buttons that need no project, and a touchpad press fills the
 * upper one, whose text depends on whether the points are shown.
 */
#include "toolchain/components/pointtracertool/pointtracerlogic.h"

#include <glm/geometric.hpp>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/pointtracemanager/pointtracemanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/usergeometrysync.h"
#include "keyframemanager/keyframemanager.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "toolchain/components/pointtracertool/pointtracertoolscene.h"
#include "toolchain/crossmarker.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"

namespace {

using Button = QX::VR::IController::Button;

enum RadialSection : int { Up = 0, Down = 1, Left = 2, Right = 3, Centre = 4 };

const glm::ivec4 kEraserColour(255, 0, 0, 255);

// Turns a scale that is zero, negative or NaN into 1, so that dividing by the result stays
// meaningful. At scale 4 the erase radius of 0.01 world units becomes 0.0025 in project
// coordinates.
float ScaleOf(const VoxelProject& project) {
  const float s = project.GetTransformation()->GetScale();
  return s > 0.0f ? s : 1.0f;
}

// The trigger's analogue value (the second axis' first component), 0 without one.
float TriggerValue(const QX::VR::IControllerPtr& controller) {
  if (!controller) return 0.0f;
  const std::vector<glm::vec2>& axes = controller->GetAxes();
  return axes.size() > 1 ? axes[1].x : 0.0f;
}

}  // namespace

PointTracerLogic::~PointTracerLogic() = default;

// The id is drawn on the first call and kept for the rest of the run, so all instances share it.
std::size_t PointTracerLogic::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

// OnRelease, DrawEraser and DrawPreview dereference the manager and the placement without a test
// of their own; they rely on this check, which also implies that the tool and its core exist.
VoxelProject* PointTracerLogic::Project() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  return project && project->GetPointTraceManager() && project->GetTransformation() ? project : nullptr;
}

PointTracerToolScene* PointTracerLogic::Scene() const {
  return GetTool() ? dynamic_cast<PointTracerToolScene*>(GetTool()->GetScene()) : nullptr;
}

// Reads the current project directly instead of through Project(), so a single-frame project
// counts even without a trace manager. No project at all, or one with zero frames, leaves the tool
// available.
bool PointTracerLogic::IsUnavailable() {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  const VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  return project && project->GetFrameCount() == 1;
}

void PointTracerLogic::Initialise(const pugi::xml_node&) {
  QX::TextureManager& textures = QX::TextureManager::GetInstance();
  m_eraseTexture = textures.GetTexture("erase.pvr", true);
  m_newTexture = textures.GetTexture("new.pvr", true);
  m_showTexture = textures.GetTexture("show.pvr", true);
  m_hideTexture = textures.GetTexture("hide.pvr", true);
  m_nextTexture = textures.GetTexture("next_icon.pvr", true);
  m_previousTexture = textures.GetTexture("previous_icon.pvr", true);

  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  // The icons are already loaded at this point, as ToggleEraseMode and OnPress use them later.
  if (!radial) return;
  Core* core = GetTool()->GetCore();
  radial->SetButtonLabel(Centre, "Cancel");
  radial->SetButtonIcon(Down, m_eraseTexture);
  // This callback holds this object, so it must not run after the object is gone. The frame
  // buttons hold only the core and look the project up when chosen.
  radial->SetButtonCallback(Down, RadialMenuComponent::Select, [this] { ToggleEraseMode(); });
  radial->SetButtonLabel(Down, "Erase Mode");
  radial->SetButtonIcon(Right, m_nextTexture);
  radial->SetButtonCallback(Right, RadialMenuComponent::Select, [core] {
    if (VoxelProject* project = core ? core->GetCurrentProject() : nullptr) project->LoadNextFrame();
  });
  radial->SetButtonLabel(Right, "Next Frame");
  radial->SetButtonIcon(Left, m_previousTexture);
  radial->SetButtonCallback(Left, RadialMenuComponent::Select, [core] {
    if (VoxelProject* project = core ? core->GetCurrentProject() : nullptr) project->LoadPreviousFrame();
  });
  radial->SetButtonLabel(Left, "Previous Frame");
}

void PointTracerLogic::ToggleEraseMode() {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  PointTracerToolScene* scene = Scene();
  if (!core || !core->GetCurrentProject() || !scene) return;
  RadialMenuComponent* radial = GetTool()->GetRadialMenu();
  // The mode is tested by name here but by number elsewhere, so the scene must report "Eraser"
  // exactly when its colour is kEraser; otherwise the toggle would not leave erase mode.
  if (scene->GetColourName() == "Eraser") {
    scene->RestoreColour();
    if (radial) {
      radial->SetButtonIcon(Down, m_eraseTexture);
      radial->SetButtonLabel(Down, "Erase Mode");
    }
  } else {
    scene->SetColour(PointTracerToolScene::kEraser);
    if (radial) {
      radial->SetButtonIcon(Down, m_newTexture);
      radial->SetButtonLabel(Down, "Draw Mode");
    }
  }
}

bool PointTracerLogic::OnPress(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  if (button == Button::Trigger) return true;  // the release acts
  if (button != Button::Touchpad) return false;
  VoxelProject* project = Project();
  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  if (!project || !radial) return false;
  // Project() succeeded, so the core is not null, and the callback below uses it without a test.
  Core* core = GetTool()->GetCore();
  const bool shown = project->GetPointTraceManager()->GetShowPoints();
  radial->SetButtonIcon(Up, shown ? m_hideTexture : m_showTexture);
  radial->SetButtonLabel(Up, shown ? "Hide Points" : "Show Points");
  // The managers are looked up when the button is chosen: the project of
  // the press may be closed by then.
  radial->SetButtonCallback(Up, RadialMenuComponent::Select, [core, shown] {
    // Both projects get the opposite of the state seen at the press, not of their own state. If
    // the current project showed its points and the attached one did not, both end up hidden.
    if (core->HasBoundProject())
      if (const BaseProject* attached = core->GetAttachedProject())
        if (PointTraceManager* m = attached->GetPointTraceManager()) m->SetShowPoints(!shown);
    if (const VoxelProject* current = core->GetCurrentProject())
      if (PointTraceManager* m = current->GetPointTraceManager()) m->SetShowPoints(!shown);
  });
  return false;  // the radial menu handles the press itself
}

bool PointTracerLogic::OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  if (button != Button::Trigger) return false;
  VoxelProject* project = Project();
  if (!project) return false;
  PointTraceManager& manager = *project->GetPointTraceManager();
  // The tip is taken in project coordinates, the same ones the manager stores, so it can be
  // compared and inserted directly.
  const glm::vec3 p = GetControllerTipPositionInProject(controller);
  const int frame = project->GetCurrentFrameId();
  const PointTracerToolScene* scene = Scene();
  const int c = scene ? scene->GetColour() : 0;
  if (c == PointTracerToolScene::kEraser) {
    const PointTraceManager::NearestPoint n = manager.GetNearestPoint(p);
    // A negative frame means that no point was found, and it must be ruled out before the cast.
    // The point is erased at its own frame, which need not be the current one, so erasing also
    // works while no frame is loaded. A point exactly at the radius stays.
    if (n.frame >= 0 && glm::distance(n.position, p) < kEraseRadius / ScaleOf(*project))
      manager.ErasePoint(n.colorID, static_cast<PointTraceManager::Frame>(n.frame));
  } else if (frame < 0) {
    LOG_WITH_POSITION(LOG_WARNING, "No frame is loaded yet: no trace point is set");
  } else {
    manager.InsertPoint(c, static_cast<PointTraceManager::Frame>(frame), p);
    if (controller) controller->TriggerHaptic(1.0f, 0);
  }
  // With a project the release counts as handled even if nothing was erased or inserted.
  return true;
}

void PointTracerLogic::Update(float) {
  VoxelProject* project = Project();
  if (!project) return;
  // Without a scene the preview is drawn in colour 0, matching what OnRelease would insert.
  const PointTracerToolScene* scene = Scene();
  if (scene && scene->GetColour() == PointTracerToolScene::kEraser) {
    DrawEraser(*project);
  } else {
    DrawPreview(*project);
  }
}

// Expects a project that came from Project(), since neither the tool nor the core is tested again.
void PointTracerLogic::DrawEraser(VoxelProject& project) {
  Core* core = GetTool()->GetCore();
  GeometryRenderer* renderer = core->GetGeometryRenderer();
  UserGeometrySync* sync = core->GetUserGeometrySync();
  if (!renderer || !sync) return;
  const PointTraceManager& manager = *project.GetPointTraceManager();
  const float r = manager.GetDefaultPointRadius();
  const glm::vec3 tip = GetControllerTipPosition(GetTool()->GetController());
  renderer->AddVertex(tip, r, kEraserColour);
  sync->RecordPoints();
  renderer->CommitPoints();

  const ITransformation& placement = *project.GetTransformation();
  // The query runs in project coordinates, while drawing needs world coordinates; hence the tip is
  // converted on the way in and the found point on the way out.
  const glm::vec3 p = placement.WorldToLocal(tip);
  const PointTraceManager::NearestPoint n = manager.GetNearestPoint(p);
  // Must stay the exact opposite of the test in OnRelease, or the cross would mark a point that
  // the release does not erase.
  if (n.frame < 0 || !(glm::distance(n.position, p) < kEraseRadius / ScaleOf(project))) return;
  DrawCrossMarker(*renderer, *sync, placement.LocalToWorld(n.position), 5.0f * r, r, kEraserColour);
}

void PointTracerLogic::DrawPreview(VoxelProject& project) {
  Core* core = GetTool()->GetCore();
  // During a key frame capture neither the tip nor the guides are added or recorded.
  if (const KeyFrameManager* keyFrames = core->GetKeyFrameManager(); keyFrames && keyFrames->GetIsCapturing())
    return;
  GeometryRenderer* renderer = core->GetGeometryRenderer();
  UserGeometrySync* sync = core->GetUserGeometrySync();
  if (!renderer || !sync) return;
  const PointTraceManager& manager = *project.GetPointTraceManager();
  const float r = manager.GetDefaultPointRadius();
  const QX::VR::IControllerPtr controller = GetTool()->GetController();
  const glm::vec3 tip = GetControllerTipPosition(controller);
  const PointTracerToolScene* scene = Scene();
  const int c = scene ? scene->GetColour() : 0;
  const glm::ivec3 colour = PointTraceManager::GetColorByID(c);
  const int frame = project.GetCurrentFrameId();
  // The small threshold ignores a trigger at rest. A negative frame must not reach the cast to
  // Frame below.
  if (TriggerValue(controller) > 0.01f && frame >= 0) {
    const ITransformation& placement = *project.GetTransformation();
    const auto f = static_cast<PointTraceManager::Frame>(frame);
    // Each bound carries a flag telling whether such a point exists. For a trace with points at
    // frames 3 and 9, frame 5 gets two guides and frame 12 only the one back to 9; an empty trace
    // gets none.
    for (const std::pair<bool, glm::vec3>& bound :
         {manager.GetPositionLowerBoundAtFrame(c, f), manager.GetPositionUpperBoundAtFrame(c, f)}) {
      if (!bound.first) continue;
      const glm::vec3 to = placement.LocalToWorld(bound.second);
      // A dash needs two distinct ends.
      if (to != tip) renderer->AddDashedLine(sync, tip, to, kDashLength, 0.5f * r, glm::ivec4(colour, 100));
    }
  }
  // The radius multiplier enlarges only the tip; the guides keep their width of half the default
  // radius.
  renderer->AddVertex(tip, r * ConfigManager::GetVariable<float>("radiusMultiplier"),
                      glm::ivec4(colour, 255));
  sync->RecordPoints();
  renderer->CommitPoints();
}
