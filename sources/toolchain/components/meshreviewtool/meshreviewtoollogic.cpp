/*
 * Lets the user grade mesh tags from a radial menu and place or erase coloured markers on them,
 * with the controller tip or a laser. A trigger press opens a stroke, Update adds spaced markers
 * while it lasts, and the release closes the batch and, with the eraser colour, removes the
 * nearest marker. Markers are kept in the mesh set's own space, called review space here, while
 * controller tips and drawing are in world space, so the set's world transform and its inverse
 * link the two. An m_laserTarget of exactly zero means that the laser points at nothing.
 */
#include "toolchain/components/meshreviewtool/meshreviewtoollogic.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>
#include <glm/matrix.hpp>
#include <glm/vec4.hpp>

#include "core/core.h"
#include "foundation/meshreviewpointmanager/meshreviewpointmanager.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/meshset.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/usergeometrysync.h"
#include "menustates/menustatemachine.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvrworldtransform.h"
#include "toolchain/components/meshreviewtool/meshreviewtoolscene.h"
#include "toolchain/crossmarker.h"
#include "toolchain/defaulttooldevices.h"
#include "toolchain/linepointercomponent.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"
#include "virtualdisplay/virtualdisplay.h"
#include "vrscene/vrselector.h"

namespace {

constexpr int kTrigger = QX::VR::IController::Trigger;
constexpr float kLaserReach = 100.0f;
constexpr float kLaserWidth = 0.002f;
constexpr float kCrossHalfLength = 0.01f;
constexpr float kCrossSize = 0.001f;
const glm::ivec4 kCrossColour(255, 0, 0, 255);
const glm::ivec2 kMessageSize(250, 20);

// Transforms a position: the 1 in w lets the translation act. Directions must not pass through
// here; UpdateLaser uses the 3x3 part for them.
glm::vec3 Apply(const glm::mat4& m, const glm::vec3& p) { return glm::vec3(m * glm::vec4(p, 1.0f)); }

}  // namespace

MeshReviewToolLogic::MeshReviewToolLogic(Tool* tool) : ToolComponent(tool) {}

MeshReviewToolLogic::~MeshReviewToolLogic() = default;

std::size_t MeshReviewToolLogic::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

// The gate for review work: null without a tool, core, project or mesh set, and also while review
// mode is off. A non-null result therefore proves that GetTool() and GetCore() are non-null too,
// which Undo and OnRelease rely on when they chain those calls unchecked.
VoxelProject* MeshReviewToolLogic::ReviewProject() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  const std::shared_ptr<MeshSet> set = project ? project->GetMeshSetPtr() : nullptr;
  return set && set->GetReviewMode() ? project : nullptr;
}

MeshSet* MeshReviewToolLogic::ReviewSet() const {
  VoxelProject* project = ReviewProject();
  return project ? project->GetMeshSetPtr().get() : nullptr;
}

MeshReviewPointManager* MeshReviewToolLogic::Markers() const {
  VoxelProject* project = ReviewProject();
  return project ? project->GetMeshReviewPointManager() : nullptr;
}

int MeshReviewToolLogic::ColorIndex() const {
  const MeshReviewToolScene* scene = GetTool() ? dynamic_cast<MeshReviewToolScene*>(GetTool()->GetScene()) : nullptr;
  return scene ? scene->GetColorIndex() : 0;
}

void MeshReviewToolLogic::Initialise(const pugi::xml_node& /*element*/) {
  m_laserMode = false;
  QX::TextureManager& textures = QX::TextureManager::GetInstance();
  m_goodIcon = textures.GetTexture("checkMark.pvr", true);
  m_badIcon = textures.GetTexture("x.pvr", true);
  m_skipIcon = textures.GetTexture("skip.pvr", true);
  m_undoIcon = textures.GetTexture("Transformation_ResetMesh.pvr", true);
  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  if (!radial) return;
  using Radial = RadialMenuComponent;
  // Button 4 gets just a label here; the other four also get an icon and a Select callback. The
  // callbacks capture this, so they must not run after the component is gone.
  radial->SetButtonLabel(4, "Cancel");
  radial->SetButtonIcon(3, m_goodIcon);
  radial->SetButtonLabel(3, "Good");
  radial->SetButtonCallback(3, Radial::Select, [this] { Grade(1); });
  radial->SetButtonIcon(2, m_badIcon);
  radial->SetButtonLabel(2, "Bad");
  radial->SetButtonCallback(2, Radial::Select, [this] { Grade(2); });
  radial->SetButtonIcon(0, m_skipIcon);
  radial->SetButtonLabel(0, "Skip");
  radial->SetButtonCallback(0, Radial::Select, [this] { Skip(); });
  radial->SetButtonIcon(1, m_undoIcon);
  radial->SetButtonLabel(1, "Undo");
  radial->SetButtonCallback(1, Radial::Select, [this] { Undo(); });
}

// Asks the project directly instead of ReviewSet, so switching review mode off does not make the
// tool unavailable; Update then shows a hint instead. Without a project or mesh set the answer is
// false. It is true when nothing is loaded, queued or pending.
bool MeshReviewToolLogic::IsUnavailable() {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  const std::shared_ptr<MeshSet> set = project ? project->GetMeshSetPtr() : nullptr;
  if (!set) return false;
  MeshManager* meshes = project->GetMeshManager();
  return set->IsLoadQueueEmpty() && set->GetMeshes().empty() && !(meshes && meshes->HasPendingTasks());
}

void MeshReviewToolLogic::Grade(int grade) {
  MeshSet* set = ReviewSet();
  if (!set) return;
  // The grade goes to the current tag, so it must be set before SelectNextTag moves on; in the
  // other order the next tag would be graded.
  set->SetCurrentTagReviewState(grade);
  set->SelectNextTag();
  NotifyReviewChanged();
  if (MeshReviewPointManager* markers = Markers()) markers->SetDirty(true);
}

void MeshReviewToolLogic::Skip() {
  MeshSet* set = ReviewSet();
  if (!set) return;
  set->SelectNextTag();
  NotifyReviewChanged();
  if (MeshReviewPointManager* markers = Markers()) markers->SetDirty(true);
}

void MeshReviewToolLogic::Undo() {
  MeshSet* set = ReviewSet();
  MeshReviewPointManager* markers = Markers();
  if (!set || !markers) return;
  markers->UndoLastBatch(set->GetCurrentTag(), GetTool()->GetCore()->GetProject());
}

void MeshReviewToolLogic::NotifyReviewChanged() {
  QX::EventManager* events = GetTool() && GetTool()->GetCore() ? GetTool()->GetCore()->GetEventManager() : nullptr;
  if (!events) return;
  QX::BasicEvents::GUIAction action;
  action.action = "meshReview_update";
  action.value = 0;
  action.flag = true;
  events->SendEvent(action, 6);
}

bool MeshReviewToolLogic::OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  if (!ReviewProject() || button != kTrigger) return false;
  // The press position is in volume coordinates while markers are in review
  // space; the first marker of a stroke is spaced from it all the same.
  m_lastMarkerPosition = GetControllerTipPositionInProject(controller);
  m_painting = true;
  return true;
}

bool MeshReviewToolLogic::OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  MeshSet* set = ReviewSet();
  if (!set || button != kTrigger) return false;
  MeshReviewPointManager* markers = Markers();
  const std::shared_ptr<MeshTag> tag = set->GetCurrentTag();
  const glm::mat4 w = set->GetWorldTransform();
  // q is the tip in world space and p the same point in review space; the laser branch below
  // replaces both, so they keep naming one point.
  glm::vec3 q = GetControllerTipPosition(controller);
  glm::vec3 p = Apply(glm::inverse(w), q);
  // Cleared before the markers check, so the stroke ends even when there is no marker manager.
  m_painting = false;
  // A laser that meets no mesh points at nothing to erase.
  bool aimed = true;
  if (m_laserMode) {
    p = m_laserTarget;
    q = Apply(w, m_laserTarget);
    aimed = m_laserTarget != glm::vec3(0.0f);
  }
  if (!markers) return true;
  markers->CloseBatch(tag);
  if (ColorIndex() == kEraser && aimed) {
    BaseProject* main = GetTool()->GetCore()->GetProject();
    const MeshReviewPointManager::PointMarker m = markers->FindNearestMarker(p, main);
    // An id of -1 means that no marker was found. The distance is taken between world positions,
    // so the erase radius stays the same to the user however the mesh set is scaled.
    if (m.id != -1 && glm::distance(Apply(w, m.position), q) < kEraseRadius) {
      markers->RemoveMarker(m, main);
      markers->RemoveMarkerFromMesh(m, tag);
    }
  }
  return true;
}

void MeshReviewToolLogic::Update(float /*dt*/) {
  Tool* tool = GetTool();
  Core* core = tool ? tool->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  if (!project) return;
  MeshSet* set = ReviewSet();
  if (!set) {
    ShowMessage();
    return;
  }
  const int k = ColorIndex();
  const std::shared_ptr<MeshTag> tag = set->GetCurrentTag();
  if (!tag) return;
  const QX::VR::IControllerPtr& controller = tool->GetController();
  const DefaultToolDevices* devices = tool->GetDevices();
  const QX::VR::IControllerPtr other = devices ? devices->GetOtherController(controller) : nullptr;

  // Reset each frame, so that with the laser off no direction from an earlier frame gets into a
  // marker.
  m_reviewDirection = glm::vec3(0.0f);
  // Must come before the painting step, which reads the target and direction set here.
  if (m_laserMode) UpdateLaser(*set, k);

  bool erasing = false;
  if (m_painting && controller) {
    const MeshReviewToolScene* scene = dynamic_cast<MeshReviewToolScene*>(tool->GetScene());
    if (!scene || scene->GetActionIndex() == 0) {
      const glm::mat4 w = set->GetWorldTransform();
      const glm::vec3 p = m_laserMode ? m_laserTarget : Apply(glm::inverse(w), GetControllerTipPosition(controller));
      if (k == kEraser) {
        DrawEraserCursor();
        erasing = true;
      } else {
        // Positions are compared in review space, so the spacing is divided by the project's
        // scale: at scale 2 markers may sit half as far apart in review units.
        const float s = project->GetTransformation() ? project->GetTransformation()->GetScale() : 1.0f;
        // Without this test a laser that misses would leave a marker at the origin of review
        // space.
        const bool noTarget = m_laserMode && m_laserTarget == glm::vec3(0.0f);
        MeshReviewPointManager* markers = project->GetMeshReviewPointManager();
        if (markers && !noTarget && glm::distance(p, m_lastMarkerPosition) > kMarkerSpacing / s) {
          markers->CountLabel(p, k);
          // Without the laser there is no ray: the marker records no direction.
          const float length = glm::length(m_reviewDirection);
          // The length test rejects zero and NaN, and isfinite rejects infinity, so the division
          // yields a unit vector or is skipped in favour of zero.
          const glm::vec3 direction =
              length > 0.0f && std::isfinite(length) ? m_reviewDirection / length : glm::vec3(0.0f);
          markers->AddMarkerWithDirection(p, direction, k, tag);
          // Moved on only when a marker is placed, so slow motion adds up. With a limit of 1 and
          // straight steps of 0.4, the distances are 0.4, 0.8 and 1.2, and the third frame places
          // a marker.
          m_lastMarkerPosition = p;
          controller->TriggerHaptic(1.0f, 0);
        }
      }
    }
  }
  // The painting branch has already drawn the eraser cursor when erasing is set; this keeps it
  // from being drawn twice in a frame.
  if (!erasing) {
    if (k == kEraser) {
      DrawEraserCursor();
    } else {
      DrawMarkerPreview();
    }
  }

  // On a virtual display the trigger's release may never arrive as an event.
  const VRSelector* selector = core->GetVRSelector();
  if (selector && selector->ShouldUseVirtualDisplay() && m_painting && controller) {
    const std::vector<int>& buttons = controller->GetButtons();
    // A trigger state below 2 counts as let go. OnRelease clears m_painting, so the next frame
    // does not release the same stroke again.
    if (buttons.size() > static_cast<size_t>(kTrigger) && buttons[kTrigger] < 2)
      OnRelease(controller, other, kTrigger);
  }
}

// Casts a ray from the controller tip along its local -Z axis and stores the hit in review space
// as m_laserTarget, or zero for no hit. Update calls it before it paints or draws a cursor.
void MeshReviewToolLogic::UpdateLaser(MeshSet& set, int colour) {
  Core* core = GetTool()->GetCore();
  const QX::VR::IControllerPtr& controller = GetTool()->GetController();
  if (!controller) return;
  const QX::VRWorldTransform* world = core->GetVRWorldTransform();
  const glm::vec3 o = world ? world->ToWorld(controller->GetTipPosition()) : controller->GetTipPosition();
  const glm::mat4 r = world ? world->RotateMatrix(controller->GetTransform()) : controller->GetTransform();
  const glm::vec3 d = -glm::vec3(r[2]);
  const glm::mat4 inverse = glm::inverse(set.GetWorldTransform());
  // Deliberately left unnormalised: t is measured along the world ray, and the scale in this
  // vector converts it. If the set is scaled by 2, the vector has length 0.5, so a hit at t = 4
  // lies 2 review units from the transformed origin. Update normalises its own copy for markers.
  m_reviewDirection = glm::mat3(inverse) * d;

  const MenuStateMachine* menus = core->GetMenuStateMachine();
  VirtualDisplay* display = core->GetVirtualDisplay();
  // While the ray meets an open top menu, the laser neither draws nor targets a mesh behind it.
  if (menus && display && menus->IsTopMenuOpen() && display->GetIntersection(controller).distance > 0.0f) {
    m_laserTarget = glm::vec3(0.0f);
    return;
  }
  const auto [t, mesh] = set.PickMesh(o, d);
  if (LinePointerComponent* pointer = GetTool()->GetLinePointer()) {
    // The cap shortens just the drawn line; the target below uses the full t.
    pointer->DrawPointer(controller, std::min(t, kLaserReach), kLaserWidth,
                         MeshReviewPointManager::GetColorByID(colour), true);
  }
  m_laserTarget = mesh ? Apply(inverse, o) + t * m_reviewDirection : glm::vec3(0.0f);
}

// Draws a hint at the controller tip when review mode is off. It uses the tool and core unchecked,
// so the caller must have tested both, as Update does.
void MeshReviewToolLogic::ShowMessage() {
  Core* core = GetTool()->GetCore();
  GeometryRenderer* renderer = core->GetGeometryRenderer();
  LabelTextureFactory* factory = core->GetLabelTextureFactory();
  if (!renderer) return;
  const int style = TextEngine::GetInstance().GetStyleIndex("ScaleBar");
  const std::shared_ptr<QX::Texture> texture =
      factory ? factory->GetTexture("Please enable Mesh Review to use this tool", glm::vec4(255.0f),
                                    glm::vec4(0.0f, 0.0f, 0.0f, 1.0f), style, kMessageSize, true)
              : nullptr;
  renderer->AddVertex(GetControllerTipPosition(GetTool()->GetController()), 0.0012f, glm::ivec4(255, 0, 0, 255));
  renderer->SetTexture(texture, kMessageSize, kMessageSize / 2);
  renderer->CommitBillboards();
}

// Draws a cross at the tip and a second one on the marker that releasing the trigger would erase.
// The search point, nearest-marker lookup and radius match those in OnRelease; change them
// together, or the cursor will show a different marker from the one removed.
void MeshReviewToolLogic::DrawEraserCursor() {
  MeshSet* set = ReviewSet();
  MeshReviewPointManager* markers = Markers();
  Core* core = GetTool()->GetCore();
  GeometryRenderer* renderer = core->GetGeometryRenderer();
  if (!set || !markers || !renderer) return;
  // Gives DrawCrossMarker an object to refer to when the core has no shared sync; it lasts for
  // this call.
  UserGeometrySync unshared;
  UserGeometrySync& sync = core->GetUserGeometrySync() ? *core->GetUserGeometrySync() : unshared;
  glm::vec3 q = GetControllerTipPosition(GetTool()->GetController());
  DrawCrossMarker(*renderer, sync, q, kCrossHalfLength, kCrossSize, kCrossColour);
  const glm::mat4 w = set->GetWorldTransform();
  if (m_laserMode) {
    // The tip's cross is already drawn by now, so a laser without a target still shows that one.
    if (m_laserTarget == glm::vec3(0.0f)) return;
    q = Apply(w, m_laserTarget);
  }
  const MeshReviewPointManager::PointMarker m = markers->FindNearestMarker(Apply(glm::inverse(w), q), core->GetProject());
  const glm::vec3 at = Apply(w, m.position);
  if (m.id != -1 && glm::distance(at, q) < kEraseRadius)
    DrawCrossMarker(*renderer, sync, at, kCrossHalfLength, kCrossSize, kCrossColour);
}

// Shows where the next marker would go, as a dot in the current colour with the markers' own point
// radius. With the laser on, the dot sits at the hit and is left out when there is none.
void MeshReviewToolLogic::DrawMarkerPreview() {
  MeshSet* set = ReviewSet();
  MeshReviewPointManager* markers = Markers();
  Core* core = GetTool()->GetCore();
  GeometryRenderer* renderer = core->GetGeometryRenderer();
  if (!set || !markers || !renderer) return;
  glm::vec3 q;
  if (m_laserMode) {
    if (m_laserTarget == glm::vec3(0.0f)) return;
    q = Apply(set->GetWorldTransform(), m_laserTarget);
  } else {
    q = GetControllerTipPosition(GetTool()->GetController());
  }
  // An exact zero is taken as no position, so no dot appears at the world origin.
  if (q == glm::vec3(0.0f)) return;
  renderer->AddVertex(q, markers->GetPointRadius(), glm::ivec4(MeshReviewPointManager::GetColorByID(ColorIndex()), 255));
  if (UserGeometrySync* sync = core->GetUserGeometrySync()) sync->RecordPoints();
  renderer->CommitPoints();
}
