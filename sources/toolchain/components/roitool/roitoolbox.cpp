// Box editing of RoiToolLogic: drawing a new region box, highlighting and
// dragging its corners and edges, the data-size label.
#include <cstdio>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_inverse.hpp>
#include <string>
#include <utility>

#include "core/core.h"
#include "foundation/roimanager/roimanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/usergeometrysync.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvrworldtransform.h"
#include "toolchain/components/roitool/roitoollogic.h"
#include "toolchain/defaulttooldevices.h"
#include "toolchain/tool.h"

namespace {

// Red, green, blue and alpha from 0 to 255. HighlightColour blends from the near to the far
// colour, and switches to the grab colour once a press would take hold of the handle.
const glm::ivec4 kRoiNearColour(255, 15, 15, 235);
const glm::ivec4 kRoiFarColour(15, 15, 255, 235);
const glm::ivec4 kRoiGrabColour(25, 235, 15, 255);
const glm::ivec4 kRoiTipMarkerColour(255, 0, 0, 127);
constexpr float kRoiLabelSize = 0.0008f;

}  // namespace

// Compares squared distances, which gives the same order as true distances without the square
// root. The first point is taken unconditionally, so best needs no large starting value. On a tie
// the lower index wins, and an empty list gives -1, which callers must test before indexing.
int RoiToolLogic::FindNearestPoint(const glm::vec3& position, const std::vector<glm::vec3>& points) {
  int nearest = -1;
  float best = 0.0f;
  for (size_t i = 0; i < points.size(); ++i) {
    const glm::vec3 d = points[i] - position;
    const float squared = glm::dot(d, d);
    if (nearest < 0 || squared < best) {
      nearest = static_cast<int>(i);
      best = squared;
    }
  }
  return nearest;
}

glm::ivec4 RoiToolLogic::HighlightColour(float distance) {
  if (distance < kGrabRange) return kRoiGrabColour;
  // At the grab range t is 0 and the colour is the near one. At t = 0.5 the result is (135, 15,
  // 135, 235), halfway between red and blue. t is not clamped; Highlight asks for a colour only
  // below kHighlightRange.
  const float t = (distance - kGrabRange) * kColourScale;
  // Channels are truncated toward zero.
  return glm::ivec4(glm::vec4(kRoiNearColour) + glm::vec4(kRoiFarColour - kRoiNearColour) * t);
}

// Decides what the held trigger will do until release: drag the highlighted corner, else drag the
// highlighted edge, else start a new box if the region is unlocked and none is drawn yet.
// Highlight has set those indices in an earlier frame. The press counts as handled even when
// nothing starts. The caller must have checked that the project has an ROI manager.
bool RoiToolLogic::PressBox(const QX::VR::IControllerPtr& controller, const QX::VR::IControllerPtr& other) {
  // Two hands never edit the box at once.
  if (const RoiToolLogic* hand = OtherHand(other))
    if (hand->IsEditingBox()) return true;
  ROIManager* roi = Roi();
  m_dragStart = GetControllerTipPositionInProject(controller);
  if (roi->GetHighlightedCornerIndex() >= 0) {
    m_draggingCorner = true;
    Pulse(controller, 2.0f);
  } else if (roi->GetHighlightedEdgeIndex() >= 0) {
    m_draggingEdge = true;
    Pulse(controller, 2.0f);
  } else if (!roi->GetLocked() && !roi->GetIsRoiDrawn()) {
    m_drawingBox = true;
    m_boxChanged = false;
    // The new box starts with both corners at the tip and so has no size; UpdateBox then moves the
    // second corner with the hand.
    roi->SetRoiBB(m_dragStart, m_dragStart, true);
  }
  return true;
}

// Ends whichever edit is running. The result is true only when a newly drawn box was finished; the
// end of a corner or edge drag returns false.
bool RoiToolLogic::ReleaseBox(const QX::VR::IControllerPtr& controller) {
  ROIManager* roi = Roi();
  m_draggingCorner = false;
  m_draggingEdge = false;
  if (roi->GetLocked() && roi->GetEnableResizingForMaskOctree()) RefreshMaskCount(true, false);
  if (!m_drawingBox) return false;
  m_drawingBox = false;
  // Tells the next UpdateBox to copy the finished box to the bound project, since by then no drag
  // flag is set that would cause the copy.
  m_boxChanged = true;
  roi->SetIsRoiDrawn(true);
  roi->SetPerformRoi(true);
  m_dragEnd = GetControllerTipPositionInProject(controller);
  roi->SetRoiBB(m_dragStart, m_dragEnd, true);
  return true;
}

// One frame of box editing. Update calls it only after finding a project with an ROI manager, so
// neither is tested here. The steps are: end a lost press, find the tip in project space, stretch
// a new box or look for a handle, draw the marker and label, apply a drag, and copy the result to
// the bound project.
void RoiToolLogic::UpdateBox() {
  Tool* tool = GetTool();
  Core* core = tool->GetCore();
  VoxelProject* project = Project();
  ROIManager* roi = project->GetROIManager();
  const QX::VR::IControllerPtr& controller = tool->GetController();
  DefaultToolDevices* devices = tool->GetDevices();

  // A release that never arrived ends the drag or the new box now.
  if (controller && m_triggerHeld &&
      !QX::VR::IController::IsPressed(controller, QX::VR::IController::Trigger)) {
    const QX::VR::IControllerPtr other = devices ? devices->GetOtherController(controller) : nullptr;
    OnRelease(controller, other, QX::VR::IController::Trigger);
    // The release may have ended the project's editing state.
    if (Project() != project) return;
  }

  const ITransformation* transformation = project->GetTransformation();
  const glm::vec3 worldTip = GetControllerTipPosition(controller);
  // One placement matrix for the frame: the local tip and the handles'
  // world positions both come from it.
  const glm::mat4 toWorld = transformation ? transformation->GetCorrectedTransform() : glm::mat4(1.0f);
  // affineInverse is enough because a placement has no perspective part. Without a transformation
  // the tip falls back to the origin, and highlighting is skipped below.
  const glm::vec3 localTip =
      transformation ? glm::vec3(glm::affineInverse(toWorld) * glm::vec4(worldTip, 1.0f)) : glm::vec3(0.0f);
  if (m_drawingBox) {
    roi->SetRoiBB(m_dragStart, localTip, true);
    roi->SetPerformRoi(true);
  } else if (!m_draggingCorner && !m_draggingEdge && transformation) {
    Highlight(localTip, worldTip, toWorld);
  }

  GeometryRenderer* geometry = core->GetGeometryRenderer();
  if (geometry) {
    geometry->AddVertex(worldTip, kTipMarkerSize, kRoiTipMarkerColour);
    if (UserGeometrySync* sync = core->GetUserGeometrySync()) sync->RecordSpheres();
    geometry->CommitSWCSpheres();
  }
  // The main project's ROI manager decides whether the label is shown, but the size in it is that
  // of the current project, which may be a different one.
  const BaseProject* main = core->GetProject();
  if (main && main->GetROIManager() && main->GetROIManager()->GetShowDataSize())
    DrawDataSizeLabel(core->GetLabelTextureFactory(), geometry, project);

  glm::vec3 target = localTip;
  if (m_draggingCorner) {
    m_dragStart = localTip;
    roi->DragCorner(target);
    roi->SetPerformRoi(true);
  } else if (m_draggingEdge) {
    m_dragStart = localTip;
    roi->DragEdge(target);
    roi->SetPerformRoi(true);
  }

  // Drags are copied to the bound project on every frame. A box being drawn is not: it reaches the
  // bound project once, after release, through m_boxChanged. The comparison with project avoids
  // copying the box onto itself when the attached project is the current one.
  if (m_boxChanged || m_draggingCorner || m_draggingEdge) {
    if (VoxelProject* bound = BoundProject(); bound && bound != project && bound->GetROIManager()) {
      bound->GetROIManager()->SetRoiBB(roi->GetMin(), roi->GetMax(), true);
      bound->GetROIManager()->SetPerformRoi(true);
    }
  }
  if (m_boxChanged) {
    roi->SetPerformRoi(true);
    m_boxChanged = false;
  }
}

// Finds the nearest corner and the nearest edge in project space but measures both distances in
// world space, so the reach of the hand stays the same however far the volume is scaled. The
// indices it leaves in the ROI manager are what PressBox acts on.
void RoiToolLogic::Highlight(const glm::vec3& localTip, const glm::vec3& worldTip, const glm::mat4& toWorld) {
  ROIManager* roi = Roi();
  const std::vector<glm::vec3>& corners = roi->RoiCorners();
  if (corners.empty()) return;
  Tool* tool = GetTool();
  if (DefaultToolDevices* devices = tool->GetDevices()) {
    if (const RoiToolLogic* hand = OtherHand(devices->GetOtherController(tool->GetController())))
      if (hand->IsEditingBox()) return;
  }
  // Kept between frames: the step allocates nothing once it has run.
  std::vector<glm::vec3>& midpoints = m_midpoints;
  midpoints.clear();
  // An edge is represented by its midpoint, so it is picked up near its middle, away from the
  // corners at its ends.
  for (const ROIManager::Edge& edge : roi->RoiEdges()) midpoints.push_back(0.5f * (edge.first + edge.second));

  const auto world = [&](const glm::vec3& p) { return glm::vec3(toWorld * glm::vec4(p, 1.0f)); };
  const int i = FindNearestPoint(localTip, corners);
  const glm::vec3 cornerWorld = world(corners[static_cast<size_t>(i)]);
  const float dc = glm::distance(cornerWorld, worldTip);
  const int j = FindNearestPoint(localTip, midpoints);
  const glm::vec3 edgeWorld = j >= 0 ? world(midpoints[static_cast<size_t>(j)]) : glm::vec3(0.0f);
  // Without edges the distance is set to kHighlightRange, which fails the "closer than" tests
  // below, so an edge is never chosen and j = -1 is never used as an index.
  const float de = j >= 0 ? glm::distance(edgeWorld, worldTip) : kHighlightRange;
  const bool editable = !roi->GetLocked() || roi->GetEnableResizingForMaskOctree();
  GeometryRenderer* geometry = tool->GetCore()->GetGeometryRenderer();

  // On equal distances the corner wins. Within kHighlightRange a coloured sphere appears, but the
  // index is stored only within kGrabRange; between the two the user sees the handle and a press
  // does not take it. The other kind of handle is cleared so that corner and edge are not
  // highlighted together.
  if (dc < kHighlightRange && dc <= de && editable) {
    roi->HighlightCorner(dc < kGrabRange ? i : -1);
    m_highlighting = true;
    roi->HighlightEdge(-1);
    if (geometry) {
      geometry->AddVertex(cornerWorld, kHighlightSize, HighlightColour(dc));
      geometry->CommitSWCSpheres();
    }
  } else if (de >= kHighlightRange || !editable) {
    roi->HighlightCorner(-1);
    roi->HighlightEdge(-1);
    m_highlighting = false;
  } else {
    roi->HighlightEdge(de < kGrabRange ? j : -1);
    m_highlighting = true;
    roi->HighlightCorner(-1);
    if (geometry) {
      geometry->AddVertex(edgeWorld, kHighlightSize, HighlightColour(de));
      geometry->CommitSWCSpheres();
    }
  }
}

void RoiToolLogic::DrawDataSizeLabel(LabelTextureFactory* factory, GeometryRenderer* renderer,
                                     VoxelProject* project) {
  if (!factory || !renderer || !project || !project->GetROIManager()) return;
  const QX::VR::IControllerPtr controller = GetTool()->GetController();
  const Core* core = GetTool()->GetCore();
  if (!controller || !core) return;
  const ROIManager* roi = project->GetROIManager();
  const std::string text = ROIManager::ConvertROIDataSizeToString(
      roi->GetROIDataSize(roi->GetSelectedRoiID(), project->GetChannelCount()));
  const glm::mat4& pose = controller->m_orientation;
  // The offsets run along the controller's own axes, 0.07 along negative z and 0.09 along positive
  // x, so the label turns with the hand.
  const glm::vec3 local = controller->m_position + glm::vec3(pose * glm::vec4(0.0f, 0.0f, -0.07f, 1.0f)) +
                          glm::vec3(pose * glm::vec4(0.09f, 0.0f, 0.0f, 1.0f));
  const QX::VRWorldTransform* world = core->GetVRWorldTransform();
  const glm::vec3 position = world ? world->ToWorld(local) : local;
  TextEngine& engine = TextEngine::GetInstance();
  // The text engine is one shared instance, so the resolution is set before measuring and does not
  // depend on what an earlier user left there.
  engine.SetDPI(72, 72);
  const int style = engine.GetStyleIndex("Large");
  // Measured with the same style the texture is made with, and the size is then used for both
  // texture and billboard; a different style here would make the text and its frame disagree.
  const glm::ivec2 size = engine.MeasureText(text, glm::ivec4(255), style);
  const std::shared_ptr<QX::Texture> texture =
      factory->GetTexture(text, glm::vec4(255.0f), glm::vec4(0.01f), style, size, true);
  if (!texture) return;
  renderer->SetTexture(texture, size, size / 2);
  renderer->AddVertex(position, kRoiLabelSize, glm::ivec4(255));
  renderer->CommitBillboards();
}
