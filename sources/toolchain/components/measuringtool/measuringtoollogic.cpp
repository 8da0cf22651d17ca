/*
 * Collects distance and angle measurements from trigger clicks, lets existing points be dragged or
 * deleted, and moves the scale bar. A press decides whether the trigger grabs the bar or starts an
 * edit; the release finishes that action or, if there was none, adds a point at the tip. Between
 * the two, Update selects the nearest point, carries the drag along and draws the unfinished
 * measurement. Unfinished points are held here in project coordinates and go to the project's
 * manager when complete. While an edit runs the manager must not follow the shared state, so each
 * edit has to end through EndEdit.
 */
#include "toolchain/components/measuringtool/measuringtoollogic.h"

#include <glm/geometric.hpp>
#include <glm/vec4.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/measuringtoolmanager/measuringtoolmanager.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/usergeometrysync.h"
#include "keyframemanager/keyframemanager.h"
#include "platform/glcontext.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "toolchain/components/measuringtool/measuringtoolmenuhandler.h"
#include "toolchain/components/measuringtool/measuringtoolscene.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"

namespace {

constexpr int kUp = 0;
constexpr int kLeft = 2;
constexpr int kRight = 3;
constexpr int kCentre = 4;
const glm::ivec4 kColour(0, 240, 15, 255);
const glm::ivec4 kDeleteColour(255, 0, 0, 255);
constexpr float kDeleteArm = 0.01f;
constexpr float kBillboardSize = 0.0012f;
const glm::ivec2 kAngleLabelSize(49, 15);

// A missing controller, or one that reports too few buttons, counts as grip not pressed.
bool GripPressed(const QX::VR::IControllerPtr& controller) {
  if (!controller) return false;
  const std::vector<int>& buttons = controller->GetButtons();
  return buttons.size() > QX::VR::IController::Grip &&
         (buttons[QX::VR::IController::Grip] & QX::VR::IController::kPressed) != 0;
}

// A cut plane (n, d) keeps the points with (p + d n) . n >= 0; a plane with
// a zero normal keeps everything.
bool InsideCutPlanes(const std::vector<glm::vec4>& planes, const glm::vec3& p) {
  for (const glm::vec4& plane : planes) {
    const glm::vec3 n(plane);
    // With the normal (0, 1, 0) and d = -2, a point at height 5 gives 5 - 2 = 3 and is kept, while
    // one at height 1 gives -1 and is outside. One failing plane is enough to refuse the point.
    if (glm::dot(p + plane.w * n, n) < 0.0f) return false;
  }
  return true;
}

// An arm of length 0 has no direction: its angle would be meaningless.
bool IsArm(const glm::vec3& from, const glm::vec3& to) {
  const glm::vec3 arm = to - from;
  return glm::dot(arm, arm) > 0.0f;
}

}  // namespace

MeasuringToolLogic::MeasuringToolLogic(Tool* tool) : ToolComponent(tool) {}

MeasuringToolLogic::~MeasuringToolLogic() = default;

std::size_t MeasuringToolLogic::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

VoxelProject* MeasuringToolLogic::Project() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  return core ? core->GetCurrentProject() : nullptr;
}

MeasuringToolManager* MeasuringToolLogic::Manager() const {
  VoxelProject* project = Project();
  return project ? project->GetMeasuringToolManager() : nullptr;
}

MeasuringToolScene* MeasuringToolLogic::Scene() const {
  return GetTool() ? dynamic_cast<MeasuringToolScene*>(GetTool()->GetScene()) : nullptr;
}

uint8_t MeasuringToolLogic::Hand() const { return GetTool() && GetTool()->IsRight() ? 1 : 0; }

void MeasuringToolLogic::Pulse(const QX::VR::IControllerPtr& controller) {
  if (controller) controller->TriggerHaptic(2.0f, 0);
}

// The count, the two lists and the total describe the same points and are cleared together; the
// drawing code indexes the list by the count.
void MeasuringToolLogic::ResetDistance() {
  m_pointCount = 0;
  m_totalLength = 0.0f;
  m_points.clear();
  m_segmentLengths.clear();
}

void MeasuringToolLogic::StoreDistance(MeasuringToolManager& manager) {
  // A single point is no distance and is not stored. This test also guarantees the two entries
  // that the next line reads.
  if (m_pointCount <= 1) return;
  // The label sits halfway along the last segment, not at the middle of the whole path.
  const glm::vec3 middle = (m_points[m_points.size() - 2] + m_points.back()) * 0.5f;
  manager.AddMeasurement(m_points, m_segmentLengths);
  manager.AddMeasurementLabel(middle);
}

void MeasuringToolLogic::Initialise(const pugi::xml_node&) {
  ResetDistance();
  m_angleClickCount = 0;
  QX::TextureManager& textures = QX::TextureManager::GetInstance();
  // Textures are loaded just when a GL context is current. Without one the icons stay null, and
  // the buttons still get their callbacks and labels.
  if (Platform::HasCurrentGLContext()) {
    m_showIcon = textures.GetTexture("show.pvr", true);
    m_hideIcon = textures.GetTexture("hide.pvr", true);
    m_distanceIcon = textures.GetTexture("Measure_Ruler.pvr", true);
    m_angleIcon = textures.GetTexture("Measure_Angle.pvr", true);
    m_finishIcon = textures.GetTexture("checkMark.pvr", true);
  }
  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  if (!radial) return;
  radial->SetButtonLabel(kCentre, "Cancel");
  radial->SetButtonIcon(kUp, m_hideIcon);
  radial->SetButtonCallback(kUp, RadialMenuComponent::Select, [this] { ToggleShowMeasurements(); });
  radial->SetButtonLabel(kUp, "Hide Measurements");
  // The callback is kept as a member because AddDistancePoint runs the same one when a measurement
  // completes by itself.
  m_finishMeasurement = [this] { FinishMeasurement(); };
  radial->SetButtonIcon(kRight, m_finishIcon);
  radial->SetButtonCallback(kRight, RadialMenuComponent::Select, m_finishMeasurement);
  radial->SetButtonLabel(kRight, "Finish Measurement");
  radial->SetButtonIcon(kLeft, m_angleIcon);
  radial->SetButtonCallback(kLeft, RadialMenuComponent::Select, [this] { ToggleAngleMode(); });
  radial->SetButtonLabel(kLeft, "Angle Mode");
}

bool MeasuringToolLogic::OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  if (button != QX::VR::IController::Trigger) return false;
  MeasuringToolManager* manager = Manager();
  if (!manager) return false;
  // A new press lifts the block that an ended edit or a finished measurement put on adding points,
  // so the release of this press may add one again.
  m_editJustEnded = false;
  m_isTriggerHeld = true;
  manager->SetShowMeasurements(true);
  // The highlight was worked out by Update in an earlier frame. The bar takes precedence over a
  // selected point.
  if (manager->GetIsScaleBarHighlighted()) {
    m_isGrabbingScaleBar = true;
    Pulse(controller);
    return true;
  }
  const MeasuringToolManager::MeasurementSelection& selection = manager->GetSelection(Hand());
  // With nothing valid selected the press does no more, and its release will add a new point. The
  // check must come before the selection's indices are used below, since the lists may have
  // changed since they were set.
  if (!manager->IsSelectionCurrent(selection)) return true;
  // Starting an edit discards an unfinished distance or angle.
  ResetDistance();
  m_angleClickCount = 0;
  m_isEditingAnchor = true;
  // A shared state arriving now would replace the lists under the drag.
  manager->SetFollowSharedState(false);
  Pulse(controller);
  if (MeasuringToolScene* scene = Scene()) {
    // Kind 1 is an anchor of a distance measurement; the other kind handled here is an angle. The
    // scene is switched to match what is being dragged, whatever mode the tool is in, and
    // OnRelease switches it back.
    if (selection.kind == 1) {
      const MeasuringToolManager::Anchor& anchor =
          manager->GetMeasurements()[static_cast<size_t>(selection.measurement)][static_cast<size_t>(selection.anchor)];
      scene->SetIsAngleMode(false);
      scene->SetLocalLength(anchor.segmentLength);
      scene->SetTotalLength(anchor.cumulativeLength);
    } else {
      scene->SetIsAngleMode(true);
      scene->SetAngle(manager->GetAngles()[static_cast<size_t>(selection.angle)].angle);
    }
  }
  return true;
}

// Undoes what OnPress set up for a drag. The flag it leaves makes OnRelease stop before adding a
// point, which also covers an edit that FollowEdit broke off while the trigger was still down.
void MeasuringToolLogic::EndEdit(MeasuringToolManager& manager) {
  m_isEditingAnchor = false;
  manager.SetFollowSharedState(true);
  m_editJustEnded = true;
}

bool MeasuringToolLogic::OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  MeasuringToolManager* manager = Manager();
  if (!manager) return false;
  if (button == QX::VR::IController::Grip) {
    // Letting go of the grip drops this hand's selection; the event is then reported as not
    // handled.
    manager->ClearSelection(Hand());
    return false;
  }
  if (button != QX::VR::IController::Trigger) return false;
  m_isTriggerHeld = false;
  // A drag of the scale bar ends with its release, also when the tip outran
  // the bar in the last frame or the grip is held: the bar would otherwise
  // stay on the tip with the trigger up.
  const bool wasGrabbing = m_isGrabbingScaleBar;
  m_isGrabbingScaleBar = false;

  // With the grip held, the trigger deletes the selection. This comes before the check for an
  // edit, so a drag during which the grip was pressed ends in a deletion and not in a save.
  if (GripPressed(controller)) {
    manager->DeleteSelected(Hand());
    manager->ClearSelection(Hand());
    ResetDistance();
    EndEdit(*manager);
    return true;
  }
  if (m_isEditingAnchor) {
    // The drag has already moved the point in the manager frame by frame; the release has it
    // saved.
    manager->SaveAllMeasurements();
    ResetDistance();
    m_angleClickCount = 0;
    EndEdit(*manager);
    if (MeasuringToolScene* scene = Scene()) {
      // The scene may still show the kind of measurement that was edited, so it goes back to the
      // tool's own mode with its values at zero.
      const bool angleMode = manager->GetIsAngleMode();
      scene->SetIsAngleMode(angleMode);
      if (angleMode) {
        scene->SetAngle(0.0f);
      } else {
        scene->SetLocalLength(0.0f);
        scene->SetTotalLength(0.0f);
      }
    }
  }
  // The release that ends an edit must not also leave a new point at the tip.
  if (m_editJustEnded) return true;
  if (wasGrabbing || manager->GetIsScaleBarHighlighted()) return true;
  // The project cannot be null here, because the manager above was reached through it.
  VoxelProject* project = Project();
  const glm::vec3 p = GetControllerTipPositionInProject(controller);
  // A refused point is told by the same pulse as an added one.
  if (manager->GetIsAngleMode()) {
    AddAngleClick(*manager, p);
  } else {
    AddDistancePoint(*project, p);
  }
  Pulse(controller);
  return true;
}

// Takes three clicks: the end of the first arm, the vertex, then the end of the second arm. The
// third hands the angle to the manager and sets the count back to 0. A refused click leaves the
// count as it was, so the same step can be tried again.
bool MeasuringToolLogic::AddAngleClick(MeasuringToolManager& manager, const glm::vec3& p) {
  // A click on the vertex would leave an arm without direction.
  if (m_angleClickCount == 1 && !IsArm(m_anglePoint, p)) return false;
  if (m_angleClickCount == 2 && !IsArm(m_angleVertex, p)) return false;
  ++m_angleClickCount;
  if (m_angleClickCount == 1) {
    m_anglePoint = p;
  } else if (m_angleClickCount == 2) {
    m_angleVertex = p;
  } else {
    manager.AddAngle(m_anglePoint, m_angleVertex, p);
    m_angleClickCount = 0;
  }
  return true;
}

bool MeasuringToolLogic::AddDistancePoint(VoxelProject& project, const glm::vec3& p) {
  // The octree is asked for its planes just when the setting is on. A refused point changes none
  // of the lists.
  if (ConfigManager::GetVariable<bool>("measureWithinCutplanes") &&
      !InsideCutPlanes(project.GetOctree()->GetCutPlaneList(), p)) {
    return false;
  }
  if (m_points.empty()) {
    // The first point gets a length of 0, so both lists keep the same size. Points at (0,0,0),
    // (3,0,0) and (3,4,0) give the lengths 0, 3, 4 and a total of 7.
    m_segmentLengths.push_back(0.0f);
  } else {
    const float segment = glm::distance(p, m_points.back());
    m_segmentLengths.push_back(segment);
    m_totalLength += segment;
  }
  m_points.push_back(p);
  ++m_pointCount;
  if (MeasuringToolScene* scene = Scene()) scene->SetTotalLength(m_totalLength);
  // With this setting a measurement is one segment: the second point stores it and clears the
  // lists, and the next click starts a new one.
  if (m_pointCount == 2 && ConfigManager::GetVariable<bool>("measureLineSegments")) {
    // Initialise sets this callback after it has found a radial menu; without a menu the method is
    // called directly.
    if (m_finishMeasurement) {
      m_finishMeasurement();
    } else {
      FinishMeasurement();
    }
  }
  return true;
}

void MeasuringToolLogic::FinishMeasurement() {
  MeasuringToolManager* manager = Manager();
  if (!manager) return;
  // The points must be stored before the reset empties the lists. Fewer than two points are simply
  // dropped.
  StoreDistance(*manager);
  ResetDistance();
  Pulse(GetTool() ? GetTool()->GetController() : nullptr);
  // Blocks point adding until the next trigger press, so a trigger release still to come from this
  // action adds nothing.
  m_editJustEnded = true;
}

void MeasuringToolLogic::ToggleShowMeasurements() {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  // This goes through the core's general project, not the current voxel project that Manager()
  // uses.
  BaseProject* any = core ? core->GetProject() : nullptr;
  MeasuringToolManager* manager = any ? any->GetMeasuringToolManager() : nullptr;
  if (!manager) return;
  const bool shown = manager->GetShowMeasurements();
  manager->SetShowMeasurements(!shown);
  // Switching visibility ends the measurement in progress: an unfinished angle is dropped, while a
  // distance with at least two points is stored as it stands.
  if (manager->GetIsAngleMode()) {
    m_angleClickCount = 0;
  } else {
    StoreDistance(*manager);
    ResetDistance();
  }
  if (RadialMenuComponent* radial = GetTool()->GetRadialMenu()) {
    // The button offers the opposite of the new state; measurements that were shown are now
    // hidden, so it gets the show icon.
    radial->SetButtonIcon(kUp, shown ? m_showIcon : m_hideIcon);
    radial->SetButtonLabel(kUp, shown ? "Show Measurements" : "Hide Measurements");
  }
}

void MeasuringToolLogic::ToggleAngleMode() {
  MeasuringToolManager* manager = Manager();
  if (!manager) return;
  const bool angleMode = !manager->GetIsAngleMode();
  // Changing the mode leaves the points collected so far in place. Distance points are not drawn
  // in angle mode and appear again after switching back.
  manager->SetIsAngleMode(angleMode);
  if (auto* menu = dynamic_cast<MeasuringToolMenuHandler*>(GetTool()->GetMenuHandler())) menu->RefreshAngleMode();
  if (RadialMenuComponent* radial = GetTool()->GetRadialMenu()) {
    radial->SetButtonIcon(kLeft, angleMode ? m_distanceIcon : m_angleIcon);
    radial->SetButtonLabel(kLeft, angleMode ? "Distance Mode" : "Angle Mode");
  }
}

void MeasuringToolLogic::FollowEdit(MeasuringToolManager& manager, const glm::vec3& p) {
  const uint8_t hand = Hand();
  // The lists changed under the drag (deleted, undone, cleared, replaced):
  // the edit ends with nothing written.
  if (!manager.MoveSelectedPoint(hand, p)) {
    manager.ClearSelection(hand);
    EndEdit(manager);
    return;
  }
  // Read after the move, so the scene gets the lengths or the angle that belong to the new
  // position.
  const MeasuringToolManager::MeasurementSelection& s = manager.GetSelection(hand);
  MeasuringToolScene* scene = Scene();
  if (!scene) return;
  if (s.kind == 1) {
    const MeasuringToolManager::Anchor& anchor =
        manager.GetMeasurements()[static_cast<size_t>(s.measurement)][static_cast<size_t>(s.anchor)];
    scene->SetTotalLength(anchor.cumulativeLength);
    scene->SetLocalLength(anchor.segmentLength);
  } else {
    scene->SetAngle(manager.GetAngles()[static_cast<size_t>(s.angle)].angle);
  }
}

// The order matters: the drawing and the selection use the highlight of the previous frame, and
// the new highlight is set at the end for the next press and the next frame.
void MeasuringToolLogic::Update(float) {
  VoxelProject* project = Project();
  MeasuringToolManager* manager = project ? project->GetMeasuringToolManager() : nullptr;
  const ITransformation* transformation = project ? project->GetTransformation() : nullptr;
  // The unfinished points mean nothing without the project whose coordinates they are in, so they
  // are dropped with it.
  if (!manager || !transformation) {
    ResetDistance();
    m_angleClickCount = 0;
    return;
  }
  Core* core = GetTool()->GetCore();
  const QX::VR::IControllerPtr controller = GetTool()->GetController();
  const glm::vec3 p = GetControllerTipPositionInProject(controller);
  const glm::vec3 w = transformation->LocalToWorld(p);
  const bool grip = GripPressed(controller);
  const KeyFrameManager* keyFrames = core->GetKeyFrameManager();
  const bool capturing = keyFrames && keyFrames->GetIsCapturing();
  const bool scaleBar = manager->GetIsScaleBarHighlighted();
  GeometryRenderer* renderer = core->GetGeometryRenderer();

  if (renderer && controller) {
    if (grip) {
      DrawDeleteCursor(GetControllerTipPosition(controller));
    } else if (!scaleBar && !capturing && !m_isEditingAnchor) {
      renderer->AddVertex(w, kPointSize, kColour);
      if (UserGeometrySync* sync = core->GetUserGeometrySync()) sync->RecordPoints();
      renderer->CommitPoints();
    }
  }
  // The selection is frozen during a drag, otherwise it could jump to another point that the tip
  // passes. A held grip does not stop it, since the trigger needs a selection to delete.
  if (!scaleBar && !capturing && !m_isEditingAnchor && controller) manager->SelectNearestPoint(w, project, Hand());
  // Pressing the grip halts the drag, as the next trigger release will then delete the point.
  if (m_isEditingAnchor && !grip) FollowEdit(*manager, p);
  if (renderer) DrawPreview(*project, p, w);

  // The reach grows with the bar's length and is compared in project coordinates. A drag passing
  // over the bar does not highlight it.
  const bool hovered = glm::distance(p, manager->GetScaleBarPosition()) <
                           kScaleBarReach * manager->GetScaleBarLength() &&
                       !m_isEditingAnchor;
  manager->SetIsScaleBarHighlighted(hovered);
  // This follows the grab and not the highlight, so a quick movement that leaves the reach does
  // not drop the bar.
  if (m_isGrabbingScaleBar) manager->SetScaleBarPosition(p);
}

// Relies on Update having checked the manager, the transformation and the renderer, all of which
// are dereferenced here without a test.
void MeasuringToolLogic::DrawPreview(VoxelProject& project, const glm::vec3& p, const glm::vec3& w) {
  MeasuringToolManager& manager = *project.GetMeasuringToolManager();
  const ITransformation& transformation = *project.GetTransformation();
  Core* core = GetTool()->GetCore();
  GeometryRenderer& renderer = *core->GetGeometryRenderer();
  MeasuringToolScene* scene = Scene();
  // The dashed lines are given this local object in place of the core's sync, which the cursor
  // drawing uses.
  UserGeometrySync notShared;
  const auto point = [&](const glm::vec3& at) {
    renderer.AddVertex(at, kPointSize, kColour);
    renderer.CommitPoints();
  };
  if (m_isEditingAnchor) return;
  if (!manager.GetIsAngleMode()) {
    if (m_pointCount <= 0) return;
    const glm::vec3 last = transformation.LocalToWorld(m_points.back());
    renderer.AddDashedLine(&notShared, last, w, kDashLength, kLineSize, kColour);
    point(last);
    // Goes from the newest point back to the first. With three points the dashed line from the tip
    // ends at point 2, then i = 1 draws 1 to 2 and i = 0 draws 0 to 1.
    for (int i = m_pointCount - 2; i >= 0; --i) {
      const glm::vec3 a = transformation.LocalToWorld(m_points[static_cast<size_t>(i)]);
      const glm::vec3 b = transformation.LocalToWorld(m_points[static_cast<size_t>(i) + 1]);
      renderer.AddDashedLine(&notShared, a, b, kDashLength, kLineSize, kColour);
      point(a);
    }
    if (scene) {
      const float local = glm::distance(p, m_points.back());
      scene->SetLocalLength(local);
      // The open segment to the tip is added for display alone; m_totalLength grows when the point
      // is really set.
      scene->SetTotalLength(local + m_totalLength);
    }
    return;
  }
  if (m_angleClickCount <= 0) return;
  // After one click the line to the tip starts at the first point, after two at the vertex.
  const glm::vec3 from = transformation.LocalToWorld(m_angleClickCount == 1 ? m_anglePoint : m_angleVertex);
  renderer.AddDashedLine(&notShared, from, w, kDashLength, kLineSize, kColour);
  // The count is 1 or 2 here, because the third click sets it back to 0. An angle needs both the
  // first point and the vertex.
  if (m_angleClickCount != 2) return;
  const glm::vec3 vertex = transformation.LocalToWorld(m_angleVertex);
  renderer.AddDashedLine(&notShared, transformation.LocalToWorld(m_anglePoint), vertex, kDashLength, kLineSize,
                         kColour);
  // The tip stands in for the third click, so the scene and the label show the angle a click would
  // store now.
  const float angle = MeasuringToolManager::ComputeAngle(m_anglePoint, m_angleVertex, p);
  if (scene) scene->SetAngle(angle);
  LabelTextureFactory* labels = core->GetLabelTextureFactory();
  if (!labels || !Platform::HasCurrentGLContext()) return;
  auto texture = labels->GetTexture(MeasuringToolManager::AngleText(angle), glm::vec4(255.0f),
                                    glm::vec4(0.0f, 0.0f, 0.0f, 1.0f),
                                    TextEngine::GetInstance().GetStyleIndex("ScaleBar"), kAngleLabelSize, true);
  renderer.AddVertex(vertex - glm::vec3(0.0f, 0.0f, 0.01f), kBillboardSize, glm::ivec4(0, 0, 0, 255));
  renderer.SetTexture(std::move(texture), kAngleLabelSize, kAngleLabelSize / 2);
  renderer.CommitBillboards();
}

void MeasuringToolLogic::DrawDeleteCursor(const glm::vec3& worldTip) {
  Core* core = GetTool()->GetCore();
  GeometryRenderer* renderer = core->GetGeometryRenderer();
  if (!renderer) return;
  UserGeometrySync* sync = core->GetUserGeometrySync();
  // Draws one line along each axis, 0.02 long with the tip at its centre. Each is committed on its
  // own, since a single strip would join the end of one arm to the start of the next.
  for (int axis = 0; axis < 3; ++axis) {
    glm::vec3 arm(0.0f);
    arm[axis] = kDeleteArm;
    renderer->AddVertex(worldTip - arm, kLineSize, kDeleteColour);
    renderer->AddVertex(worldTip + arm, kLineSize, kDeleteColour);
    if (sync) sync->RecordLines();
    renderer->CommitLineStrip();
  }
}
