/*
 * Places a box at the controller, casts it into the volume on trigger release, and lets the radial
 * menu change its reach, reset it or save the site. Update keeps m_boxTransform current until the
 * caster has results; OnRelease and SaveActiveSite then use that stored transform. The session
 * state decides where an action goes: when connected it is sent to the shared state alone, when
 * recording it is sent and also applied locally, and otherwise it is applied locally.
 * m_savedBoxSize is the size that a reset returns to.
 */
#include "toolchain/components/raycastertool/raycastertoollogic.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/geometric.hpp>

#include "core/core.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/itransformation.h"
#include "projects/raycaster.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvrworldtransform.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"

namespace {

constexpr int kTrigger = 4;

// Object-space turns that make the box's reach (its local -y) run along the
// volume's -z (axial) or +x (sagittal); coronal keeps -y.
const glm::mat4 kAxial(glm::vec4(1, 0, 0, 0), glm::vec4(0, 0, 1, 0), glm::vec4(0, -1, 0, 0), glm::vec4(0, 0, 0, 1));
const glm::mat4 kSagittal(glm::vec4(0, 1, 0, 0), glm::vec4(-1, 0, 0, 0), glm::vec4(0, 0, 1, 0),
                          glm::vec4(0, 0, 0, 1));

// A missing client counts as disconnected, so callers may use the client unchecked once the state
// is Connected or Recording.
MultiplayerClient::State SessionState(const Core* core) {
  const MultiplayerClient* client = core ? core->GetMultiplayerClient() : nullptr;
  return client ? client->GetState() : MultiplayerClient::Disconnected;
}

}  // namespace

RayCasterToolLogic::RayCasterToolLogic(Tool* tool) : ToolComponent(tool) {}

RayCasterToolLogic::~RayCasterToolLogic() = default;

std::size_t RayCasterToolLogic::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

VoxelProject* RayCasterToolLogic::CurrentProject() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  return core ? core->GetCurrentProject() : nullptr;
}

float RayCasterToolLogic::VoxelStep(VoxelProject& project) {
  return project.GetProject().GetVoxelSize().x / project.GetStackSize().x;
}

float RayCasterToolLogic::SnapToStep(float width, float step) {
  // A volume without extent or voxel size has no step to snap to (fmod by
  // zero would give not-a-number).
  if (!std::isfinite(step) || !(step > 0.0f)) return width;
  // The result is at least one step, so the box cannot shrink to nothing.
  if (step > width) return step;
  const float shifted = width + step / 2.0f;
  // Adding half a step before cutting off the remainder rounds to the nearest multiple: with step
  // 0.1, 0.23 becomes 0.33 - 0.05 - 0.08 = 0.2, and 0.26 becomes 0.3.
  return float(double(shifted) - std::fmod(double(shifted), double(step)));
}

void RayCasterToolLogic::SetLockMode(int mode) {
  if (mode < Unlocked || mode > Coronal) {
    LOG_WITH_POSITION(LOG_WARNING, "Ray caster lock mode %d refused; it must be 0 to 3.", mode);
    return;
  }
  m_lockMode = mode;
}

void RayCasterToolLogic::SetBoxScale(float width) {
  VoxelProject* project = CurrentProject();
  if (!project) return;
  const float snapped = SnapToStep(width, VoxelStep(*project));
  // Width and depth stay equal; y is the reach and is not snapped.
  m_boxSize.x = snapped;
  m_boxSize.z = snapped;
}

void RayCasterToolLogic::Initialise(const pugi::xml_node& /*element*/) {
  QX::TextureManager& textures = QX::TextureManager::GetInstance();
  m_upIcon = textures.GetTexture("Drone_SelfieStickUP.pvr", true);
  m_downIcon = textures.GetTexture("Drone_SelfieStickDOWN.pvr", true);
  m_resetIcon = textures.GetTexture("Cutplane_ResetCut.pvr", true);
  m_saveIcon = textures.GetTexture("roiButton.pvr", true);
  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  if (!radial) return;
  radial->SetButtonLabel(4, "Cancel");
  using Radial = RadialMenuComponent;
  radial->SetButtonIcon(0, m_upIcon);
  radial->SetButtonLabel(0, "Increase Max Distance");
  // The reach changes while the button is hovered, and both Leave and Select end that. The
  // callbacks capture this, so they must not be called after this object is gone.
  radial->SetButtonCallback(0, Radial::Enter, [this] { SetReachChange(true, false); });
  radial->SetButtonCallback(0, Radial::Leave, [this] { SetReachChange(false, false); });
  radial->SetButtonCallback(0, Radial::Select, [this] { SetReachChange(false, false); });
  radial->SetButtonIcon(1, m_downIcon);
  radial->SetButtonLabel(1, "Decrease Max Distance");
  radial->SetButtonCallback(1, Radial::Enter, [this] { SetReachChange(false, true); });
  radial->SetButtonCallback(1, Radial::Leave, [this] { SetReachChange(false, false); });
  radial->SetButtonCallback(1, Radial::Select, [this] { SetReachChange(false, false); });
  radial->SetButtonIcon(2, m_resetIcon);
  radial->SetButtonLabel(2, "Reset Ray Caster");
  radial->SetButtonCallback(2, Radial::Select, [this] { ResetRayCaster(); });
  radial->SetButtonIcon(3, m_saveIcon);
  radial->SetButtonLabel(3, "Save Active Site");
  radial->SetButtonCallback(3, Radial::Select, [this] { SaveActiveSite(); });
}

void RayCasterToolLogic::Update(float /*dt*/) {
  VoxelProject* project = CurrentProject();
  if (!project) return;
  Core* core = GetTool()->GetCore();
  if (core->GetProject()) {
    // Repeated each frame because the step depends on the current project's voxel and stack sizes.
    const float snapped = SnapToStep(m_boxSize.x, VoxelStep(*project));
    m_boxSize.x = snapped;
    m_boxSize.z = snapped;
  }
  RayCaster* caster = project->GetRayCaster();
  const QX::VR::IControllerPtr& controller = GetTool()->GetController();
  // With results present the box is no longer moved, so m_boxTransform keeps its last placement
  // for SaveActiveSite to report.
  if (!caster || caster->HasResults() || !controller) return;

  // Per frame, not per second: the reach grows as fast at any frame rate.
  if (m_increasing || m_decreasing) {
    m_boxSize.y += m_increasing ? kReachStep : -kReachStep;
    m_boxSize.y = std::clamp(m_boxSize.y, kMinReach, kMaxReach);
  }
  PlaceBox(*project, *controller);
  // During an export the box is still placed but not drawn.
  if (!caster->IsExporting()) caster->DrawBox(m_boxTransform, core->GetUserGeometrySync());
}

void RayCasterToolLogic::PlaceBox(VoxelProject& project, const QX::VR::IController& controller) {
  const ITransformation* t = project.GetTransformation();
  if (!t) return;
  const QX::VRWorldTransform* world = GetTool()->GetCore()->GetVRWorldTransform();
  // The world size of the volume's largest extent.
  const float s = t->GetScale() / t->GetFitScale();
  // The shift applies before the scale, so it counts in box sizes: with s = 2 and a size of (0.1,
  // 0.5, 0.1), the origin lands at (0, -1, -0.2). This pushes the box along its local -y, away
  // from the controller.
  const glm::mat4 local = glm::translate(glm::scale(glm::mat4(1.0f), s * m_boxSize), glm::vec3(0.0f, -1.0f, -1.0f));

  const glm::mat4 worldToObject = t->GetInverseCorrectedTransform();
  const glm::vec3 position = world ? world->ToWorld(controller.m_position) : controller.m_position;
  const glm::vec4 p = worldToObject * glm::vec4(position, 1.0f);
  const glm::mat4 rotation = world ? world->RotateMatrix(controller.m_orientation) : controller.m_orientation;

  if (m_lockMode == Unlocked) {
    m_placement = worldToObject * rotation;
    // The product carries a translation of its own, so that column is replaced by the controller's
    // position in object space.
    m_placement[3] = glm::vec4(glm::vec3(p), 1.0f);
  } else {
    const glm::mat4 turn = m_lockMode == Axial ? kAxial : m_lockMode == Sagittal ? kSagittal : glm::mat4(1.0f);
    // The volume's rotation stands in for the controller's, so turning the hand does not tilt a
    // locked box; its position still follows the hand.
    m_placement = turn * worldToObject * t->GetRotation();
    m_placement[3] = glm::vec4(glm::vec3(p), 1.0f);
    // The volume axis the box reaches along, in the world; flipped so that
    // the box reaches the way the controller points.
    const glm::mat4 volume = t->GetTransform();
    const glm::vec3 reach = m_lockMode == Axial      ? -glm::vec3(volume[2])
                            : m_lockMode == Sagittal ? glm::vec3(volume[0])
                                                     : -glm::vec3(volume[1]);
    const glm::vec3 down(rotation * glm::vec4(0.0f, -1.0f, 0.0f, 0.0f));
    // Scaling by (1, -1, -1) is a half turn about x, not a mirroring, so the box keeps its
    // handedness. It is multiplied on the right to act in the box's own space, which leaves the
    // position alone. In coronal mode with an upright volume, pointing down gives a dot product of
    // 1 and no flip; pointing up gives -1 and a flip.
    if (glm::dot(reach, down) < 0.0f) m_placement = m_placement * glm::scale(glm::mat4(1.0f), glm::vec3(1, -1, -1));
  }
  m_boxTransform = m_placement * local;
}

bool RayCasterToolLogic::OnRelease(QX::VR::IControllerPtr /*controller*/, QX::VR::IControllerPtr /*other*/,
                                   int button) {
  if (button != kTrigger) return false;
  VoxelProject* project = CurrentProject();
  RayCaster* caster = project ? project->GetRayCaster() : nullptr;
  // The caster test comes first because a caster implies a project, and a project implies a tool,
  // so GetTool() can be used unchecked after it.
  if (!caster || !GetTool()->GetController() || caster->HasResults()) return false;
  Core* core = GetTool()->GetCore();
  MultiplayerClient* client = core->GetMultiplayerClient();
  const MultiplayerClient::State state = SessionState(core);
  if (state == MultiplayerClient::Connected) {
    // The cast arrives through the shared state.
    client->UpdateIsRayCasterSaved(false);
    // The saved flag is lowered before the new transform goes out and raised again after it, so
    // that it refers to this cast and not the previous one.
    client->UpdateRayCasterTransform(m_boxTransform);
    if (caster->GetSkipPreview()) client->UpdateIsRayCasterSaved(true);
  } else {
    if (state == MultiplayerClient::Recording) {
      client->UpdateIsRayCasterSaved(false);
      client->UpdateRayCasterTransform(m_boxTransform);
    }
    caster->SetTransform(m_boxTransform);
    caster->SetHasMeasurement(true);
    if (OctreeDriver* octree = project->GetOctree()) octree->SetGetIntenVsDis(true);
    caster->SetRefreshFlags({1, 1});
  }
  // Without a preview the cast counts as saved at once, so its size becomes the one a reset
  // restores.
  if (caster->GetSkipPreview()) m_savedBoxSize = m_boxSize;
  return true;
}

void RayCasterToolLogic::ResetRayCaster() {
  if (VoxelProject* project = CurrentProject()) {
    Core* core = GetTool()->GetCore();
    MultiplayerClient* client = core->GetMultiplayerClient();
    const MultiplayerClient::State state = SessionState(core);
    if (state == MultiplayerClient::Connected) {
      // The identity transform is what the shared state receives for a reset.
      client->UpdateRayCasterTransform(glm::mat4(1.0f));
    } else {
      if (state == MultiplayerClient::Recording) client->UpdateRayCasterTransform(glm::mat4(1.0f));
      if (RayCaster* caster = project->GetRayCaster()) {
        caster->Reset();
        // The dropped result must not be saved by a later "Save Active Site".
        caster->SetHasMeasurement(false);
        caster->SetRefreshFlags({1, 1});
      }
    }
  }
  if (const QX::VR::IControllerPtr& controller = GetTool()->GetController()) controller->TriggerHaptic(2.0f, 0);
  // Runs even without a project. The whole size returns, width included, and Update snaps the
  // width again to the current step.
  m_boxSize = m_savedBoxSize;
  SetReachChange(false, false);
}

void RayCasterToolLogic::SaveActiveSite() {
  VoxelProject* project = CurrentProject();
  RayCaster* caster = project ? project->GetRayCaster() : nullptr;
  if (!caster || !caster->HasMeasurement()) return;
  Core* core = GetTool()->GetCore();
  MultiplayerClient* client = core->GetMultiplayerClient();
  const MultiplayerClient::State state = SessionState(core);
  if (state == MultiplayerClient::Connected) {
    client->UpdateIsRayCasterSaved(true);
  } else {
    if (state == MultiplayerClient::Recording) client->UpdateIsRayCasterSaved(true);
    // Saving and reporting come before Reset, which drops the result they are about.
    caster->SaveSite();
    caster->ReportSite(m_boxTransform);
    caster->Reset();
    caster->SetRefreshFlags({1, 1});
  }
  // Reached in each session state, so a later reset returns to the size of this site.
  m_savedBoxSize = m_boxSize;
}
