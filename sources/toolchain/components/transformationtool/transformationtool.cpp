// TransformationTool: state, frames, target writes, press and release. The
// per-frame movement and the drawing are in transformationtoolupdate.cpp.
#include "toolchain/components/transformationtool/transformationtool.h"

#include <cmath>
#include <utility>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "core/screensaver.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/meshset.h"
#include "foundation/meshset/surfacemesh.h"
#include "keyframemanager/itrack.h"
#include "keyframemanager/keyframemanager.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "projects/baseproject.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxscene/qxcollisionmesh.h"
#include "qxframework/qxvrworldtransform.h"
#include "toolchain/components/transformationtool/detail/transformationtoolhelpers.h"
#include "toolchain/tool.h"
#include "toolchain/toolchain.h"

using namespace transformationtool;

const glm::ivec4 TransformationTool::kHeldBoxColor(222, 180, 87, 255);
const glm::ivec4 TransformationTool::kFreeBoxColor(76, 157, 189, 100);

// The shared state belongs to both hands, so building a tool for one hand also clears the held
// flags and the lock for the other. The start matrices stay as they are.
TransformationTool::TransformationTool(Tool* tool) : ToolComponent(tool) {
  SharedState& shared = Shared();
  shared.mainHeld = false;
  shared.attachedHeld = false;
  shared.lockBoth = false;
  ResetLandmarks();
}

TransformationTool::~TransformationTool() = default;

std::size_t TransformationTool::GetFamilyId() {
  // Drawn once, on the first call; each later call returns the same id, whichever instance asks.
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

// One state for all instances: the start matrices, the two-hand references and the held flags
// written by one hand's press or release are what the other hand's tool reads.
TransformationTool::SharedState& TransformationTool::Shared() {
  static SharedState state;
  return state;
}

Core* TransformationTool::GetCoreOrNull() const { return GetTool() ? GetTool()->GetCore() : nullptr; }

// The session's main project, also while the attached one is the current
// one: the two targets stay apart.
BaseProject* TransformationTool::MainProject() const {
  const Core* core = GetCoreOrNull();
  BaseProject* main = core ? core->GetProject() : nullptr;
  // A project without a transformation counts as none, so callers that got a project may use
  // GetTransformation() without a check of their own.
  return main && main->GetTransformation() ? main : nullptr;
}

BaseProject* TransformationTool::AttachedProject() const {
  const Core* core = GetCoreOrNull();
  BaseProject* attached = core ? core->GetAttachedProject() : nullptr;
  // An attached project that is also the main one is dropped; otherwise one project would stand as
  // two targets.
  return attached && attached->GetTransformation() && attached != MainProject() ? attached : nullptr;
}

QX::VR::IControllerPtr TransformationTool::OwnController() const {
  return GetTool() ? GetTool()->GetController() : nullptr;
}

QX::VR::IControllerPtr TransformationTool::OtherController() const {
  const QX::VR::IControllerPtr own = OwnController();
  const std::shared_ptr<Toolchain> chain = GetTool() ? GetTool()->GetToolchain() : nullptr;
  if (!own || !chain) return nullptr;
  QX::VR::IControllerPtr other = own->m_isRight ? chain->GetLeftController() : chain->GetRightController();
  // If the toolchain names the same controller for both sides there is no second hand, and null
  // says so.
  return other == own ? nullptr : other;
}

TransformationTool* TransformationTool::OtherTool(const QX::VR::IControllerPtr& other) const {
  const std::shared_ptr<Toolchain> chain = GetTool() && other ? GetTool()->GetToolchain() : nullptr;
  const std::shared_ptr<Tool> tool = chain ? chain->GetActiveTool(other) : nullptr;
  TransformationTool* found = tool ? tool->GetComponent<TransformationTool>() : nullptr;
  // Null when the other controller's active tool leads back to this component, so a hand never
  // restarts its own grab as if it were the other's.
  return found == this ? nullptr : found;
}

bool TransformationTool::NarrationPlaying() const {
  const Core* core = GetCoreOrNull();
  const NarrationPlayer* narration = core ? core->GetNarrationPlayer() : nullptr;
  return narration && narration->GetState() == NarrationPlayer::Playing;
}

bool TransformationTool::SurfacesMode() const {
  const BaseProject* main = MainProject();
  const BaseProject* attached = AttachedProject();
  return (main && main->GetMoveMeshOnly()) || (attached && attached->GetMoveMeshOnly());
}

// Volumes are measured in the world, where their model matrix places them;
// surfaces in their project's own coordinates, where the mesh set sits.
TransformationTool::HandFrame TransformationTool::FrameOf(const BaseProject* project) const {
  // Without a usable project, surfaces stays false and the frame is the plain world frame; Point
  // and Pose then never touch the null project.
  HandFrame frame;
  frame.project = project && project->GetTransformation() ? project : nullptr;
  frame.surfaces = frame.project && project->GetMoveMeshOnly();
  return frame;
}

glm::vec3 TransformationTool::HandFrame::Point(const glm::vec3& world) const {
  return surfaces ? project->GetTransformation()->WorldToLocal(world) : world;
}

glm::mat4 TransformationTool::HandFrame::Pose(const glm::vec3& worldPosition, const glm::mat4& worldRotation) const {
  glm::mat3 direction(1.0f);
  // RotationPart strips the scale, and the transpose of a pure rotation is its inverse, so this
  // turns world directions into the project's. In a project turned by 90 degrees, a hand turned by
  // the same 90 degrees gets the identity. Scale acts on the position alone, through Point.
  if (surfaces) direction = glm::transpose(RotationPart(project->GetTransformation()->GetCorrectedTransform()));
  glm::mat4 pose(direction * glm::mat3(worldRotation));
  pose[3] = glm::vec4(Point(worldPosition), 1.0f);
  return pose;
}

bool TransformationTool::WorldPose(const QX::VR::IControllerPtr& controller, glm::vec3& position,
                                   glm::mat4& rotation) const {
  if (!controller) return false;
  const Core* core = GetCoreOrNull();
  const QX::VRWorldTransform* world = core ? core->GetVRWorldTransform() : nullptr;
  position = world ? world->ToWorld(controller->m_position) : controller->m_position;
  rotation = world ? world->RotateMatrix(controller->m_orientation) : controller->m_orientation;
  // Only the turn is wanted here: a translation in the orientation matrix would otherwise be
  // carried along beside the separate position.
  rotation[3] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  // On false the two outputs may already hold the unusable values, so callers must not go on with
  // them.
  return IsFinite(position) && IsFinite(rotation);
}

// The right hand comes first whichever hand's tool asks, so the vector between the points keeps
// its sign when the grabs change hands. With one controller both points are the same and the
// vector is zero; with none the result is false.
bool TransformationTool::HandPoints(const HandFrame& frame, glm::vec3& first, glm::vec3& second) const {
  const QX::VR::IControllerPtr own = OwnController();
  const QX::VR::IControllerPtr other = OtherController();
  QX::VR::IControllerPtr right = own && own->m_isRight ? own : other;
  QX::VR::IControllerPtr left = own && own->m_isRight ? other : own;
  if (!right) right = left;
  if (!left) left = right;
  if (!right) return false;
  first = frame.Point(GetControllerTipPosition(right));
  second = frame.Point(GetControllerTipPosition(left));
  return IsFinite(first) && IsFinite(second);
}

// Records where the hand stands now, once in the main project's frame and once in the attached
// one's (the main frame again when nothing is attached). RestartOtherHand calls it on the other
// hand's tool too. An unusable pose leaves the former start poses in place.
void TransformationTool::CaptureGrabStart(const QX::VR::IControllerPtr& controller) {
  glm::vec3 position;
  glm::mat4 rotation;
  if (!WorldPose(controller, position, rotation)) return;
  const BaseProject* attached = AttachedProject();
  m_startPoseMain = FrameOf(MainProject()).Pose(position, rotation);
  m_startPoseSecond = FrameOf(attached ? attached : MainProject()).Pose(position, rotation);
  m_resultsValid = false;
}

// ---------------------------------------------------------------------------
// Target writes.

void TransformationTool::MarkDirty(BaseProject* project) const {
  // While a narration plays, a write moves the project but leaves its dirty flag as it was.
  if (project && !NarrationPlaying()) project->SetIsTransformationDirty(true);
}

bool TransformationTool::WriteVolume(BaseProject* project, const glm::mat4& matrix) const {
  // A singular or non-finite matrix is refused, so the project keeps its last usable transform and
  // is not marked dirty.
  if (!project || !project->GetTransformation() || !IsUsable(matrix)) return false;
  project->GetTransformation()->SetTransform(matrix);
  MarkDirty(project);
  return true;
}

bool TransformationTool::WriteMeshSet(BaseProject* project, const glm::mat4& matrix) const {
  MeshSet* set = MeshSetOf(project);
  if (!set || !IsUsable(matrix)) return false;
  set->SetTransform(matrix);
  set->SetTransformChanged(true);
  return true;
}

bool TransformationTool::WriteSelectedMesh(BaseProject* project, const glm::mat4& matrix) const {
  MeshSet* set = MeshSetOf(project);
  const std::shared_ptr<SurfaceMesh> mesh = SelectedMeshOf(project);
  if (!set || !mesh || !IsUsable(matrix) || !IsUsable(set->GetTransform())) return false;
  // The matrix passed in is the set's transform times the mesh's own, as SelectedMatrix builds it,
  // so the set's part is taken off again. With the set moved by 5 along x and a target of 7, the
  // mesh's own shift is 2. The product is checked once more, since two usable matrices can still
  // give an unusable one.
  const glm::mat4 own = glm::inverse(set->GetTransform()) * matrix;
  if (!IsUsable(own)) return false;
  mesh->SetTransform(own);
  // The stored transform is the mesh's own: a reload puts it under the set's
  // transform again.
  set->SaveMeshTransform(own, mesh->GetName());
  set->SetTransformChanged(true);
  const Core* core = GetCoreOrNull();
  if (MultiplayerClient* client = core ? core->GetMultiplayerClient() : nullptr)
    client->UpdateMeshTransforms(mesh->GetName(), own);
  return true;
}

// ---------------------------------------------------------------------------
// Press.

namespace {

// Keeps a start matrix and its inverse in step, as does SetStartAttached; the two must not be
// written apart. For a matrix that cannot be inverted the inverse is the identity.
void SetStartMain(TransformationTool::SharedState& shared, const glm::mat4& m) {
  shared.startMain = m;
  shared.startMainInverse = SafeInverse(m);
}

void SetStartAttached(TransformationTool::SharedState& shared, const glm::mat4& m) {
  shared.startAttached = m;
  shared.startAttachedInverse = SafeInverse(m);
}

glm::mat4 ModelMatrix(const BaseProject* project) {
  return project && project->GetTransformation() ? project->GetTransformation()->GetTransform() : glm::mat4(1.0f);
}

glm::mat4 SetMatrix(const BaseProject* project) {
  const MeshSet* set = MeshSetOf(project);
  return set ? set->GetTransform() : glm::mat4(1.0f);
}

// The mesh must not be null. WriteSelectedMesh takes the set's transform off again, so the order
// of the factors has to match there.
glm::mat4 SelectedMatrix(const BaseProject* project, const std::shared_ptr<SurfaceMesh>& mesh) {
  return SetMatrix(project) * mesh->GetTransform();
}

}  // namespace

// Tells whether the tip is near a surface or inside a closed one. The tip is brought into each
// mesh's own coordinates, so kSurfaceReach is measured there and covers more of the world on an
// enlarged mesh.
bool TransformationTool::SurfaceHit(MeshSet& set, const glm::vec3& tip) const {
  for (const std::shared_ptr<SurfaceMesh>& mesh : set.GetMeshes()) {
    QX::CollisionMesh* collision = mesh ? mesh->GetCollisionMesh() : nullptr;
    if (!collision) continue;
    const glm::mat4 model = set.GetMeshModelMatrix(mesh);
    if (!IsUsable(model)) continue;
    const glm::vec3 point(glm::inverse(model) * glm::vec4(tip, 1.0f));
    if (!IsFinite(point)) continue;
    float distance = 0.0f;
    int crossings = 0;
    // Counts surface crossings along +x: from inside a closed sphere the ray crosses once, from
    // outside not at all or twice. An odd count therefore means inside; the direction itself does
    // not matter.
    collision->RayCastCount(point, glm::vec3(1.0f, 0.0f, 0.0f), distance, crossings);
    if (collision->TouchesSphere(point, kSurfaceReach) || crossings % 2 == 1) return true;
  }
  return false;
}

void TransformationTool::ChooseTargets(const QX::VR::IControllerPtr& controller, bool& attachedFrame) {
  // Needs a main project; OnPress has checked that. The first half settles the main project's part
  // and the second the attached one's, which may replace the mode the first half chose. Each
  // target's start matrix is stored along with the choice, because the two-hand references are
  // computed from it.
  SharedState& shared = Shared();
  BaseProject* main = MainProject();
  BaseProject* attached = AttachedProject();
  const bool mainSurfaces = main->GetMoveMeshOnly();
  const bool attachedSurfaces = attached && attached->GetMoveMeshOnly();
  const std::shared_ptr<SurfaceMesh> mainSelected = SelectedMeshOf(main);
  const std::shared_ptr<SurfaceMesh> attachedSelected = SelectedMeshOf(attached);
  // Tells the caller in which project's frame to measure the hands. When both projects move
  // surfaces, it is the attached one's only if that project has a selected mesh.
  attachedFrame = attachedSurfaces && (!mainSurfaces || attachedSelected);
  const glm::vec3 tip = GetControllerTipPosition(controller);

  // Whether the second half below still has something to decide; without an attached project it
  // does not.
  bool attachedBlock = attached != nullptr;
  if (mainSurfaces) {
    if (mainSelected) {
      SetStartMain(shared, SelectedMatrix(main, mainSelected));
      m_grabMode = MainTarget;
    } else if (!attached) {
      SetStartMain(shared, SetMatrix(main));
      m_grabMode = MainTarget;
      attachedBlock = false;
    } else {
      // Taken on a miss too: with neither project held the set still follows
      // the hand, from where it stands now rather than from a former grab.
      SetStartMain(shared, SetMatrix(main));
      if (MeshSet* set = MeshSetOf(main); set && SurfaceHit(*set, tip)) {
        m_grabMode = MainTarget;
        shared.mainHeld = true;
      }
    }
  } else if (!attached) {
    SetStartMain(shared, ModelMatrix(main));
    m_grabMode = MainTarget;
    attachedBlock = false;
  }
  if (!attachedBlock) return;

  if (!attachedSurfaces) {
    // The main box is tested first, so a tip inside both boxes takes the main project. With
    // lockBoth set, or a tip outside both boxes, the two volumes are taken together.
    if (!shared.lockBoth && InsideBox(*main, tip)) {
      SetStartMain(shared, ModelMatrix(main));
      m_grabMode = MainTarget;
      shared.mainHeld = true;
    } else if (!shared.lockBoth && InsideBox(*attached, tip)) {
      SetStartAttached(shared, ModelMatrix(attached));
      m_grabMode = AttachedTarget;
      shared.attachedHeld = true;
    } else {
      SetStartMain(shared, ModelMatrix(main));
      SetStartAttached(shared, ModelMatrix(attached));
      m_grabMode = BothTargets;
    }
  } else if (attachedSelected) {
    // A selected mesh in the attached project wins over whatever the first half chose for the main
    // one.
    SetStartAttached(shared, SelectedMatrix(attached, attachedSelected));
    m_grabMode = AttachedTarget;
  } else if (!mainSelected && attachedFrame) {
    MeshSet* set = MeshSetOf(attached);
    if (set && SurfaceHit(*set, tip)) {
      SetStartAttached(shared, SetMatrix(attached));
      m_grabMode = AttachedTarget;
      shared.attachedHeld = true;
    } else if (shared.mainHeld) {
      SetStartMain(shared, SetMatrix(main));
      m_grabMode = MainTarget;
    } else {
      SetStartMain(shared, SetMatrix(main));
      SetStartAttached(shared, SetMatrix(attached));
      m_grabMode = BothTargets;
    }
  } else if (!attachedFrame) {
    SetStartAttached(shared, SetMatrix(attached));
    m_grabMode = AttachedTarget;
  }
}

// The other hand starts afresh when it is idle, holds the same target, or when one hand holds both
// projects and the other just one of them. The start matrices it shares were just stored anew, so
// its start pose has to come from the same moment. If one hand holds the main project and the
// other the attached one, the grabs are independent and the other hand keeps its start.
void TransformationTool::RestartOtherHand(const QX::VR::IControllerPtr& other) {
  TransformationTool* tool = OtherTool(other);
  if (!tool) return;
  const int k = tool->m_grabMode;
  const int j = m_grabMode;
  const bool restart = k == Idle || k == j || (k == BothTargets && (j == MainTarget || j == AttachedTarget)) ||
                       ((k == MainTarget || k == AttachedTarget) && j == BothTargets);
  if (restart) tool->CaptureGrabStart(other);
}

// Expresses the hands' difference and midpoint in the coordinates each target had at the start.
// ChooseTargets must have run first, since it stores the inverses used here. If the hand points
// are unusable, the former references stay.
void TransformationTool::StoreTwoHandReferences(bool attachedFrame) {
  SharedState& shared = Shared();
  glm::vec3 first, second;
  if (!HandPoints(FrameOf(attachedFrame ? AttachedProject() : MainProject()), first, second)) return;
  const glm::vec3 d = first - second;
  const glm::vec3 m = 0.5f * (first + second);
  // A difference takes the 3 x 3 part only, a midpoint the translation as well. For a start matrix
  // with scale 2 and shift (1,0,0), hands at x = 3 and x = 1 give a vector of 1 and a midpoint of
  // 0.5 along x.
  shared.vectorMain = glm::mat3(shared.startMainInverse) * d;
  shared.midpointMain = glm::vec3(shared.startMainInverse * glm::vec4(m, 1.0f));
  shared.vectorAttached = glm::mat3(shared.startAttachedInverse) * d;
  shared.midpointAttached = glm::vec3(shared.startAttachedInverse * glm::vec4(m, 1.0f));
}

bool TransformationTool::OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) {
  using Button = QX::VR::IController::Button;
  if (!MainProject() || !controller) return false;
  Core* core = GetCoreOrNull();
  if (button == Button::Touchpad) {
    // With teleport off for this hand the press ends here. With it on, true is returned only when
    // key frames are being captured during a playing narration, or in exhibit mode.
    if (!ConfigManager::GetVariable<bool>(controller->m_isRight ? "primaryTeleport" : "secondaryTeleport"))
      return true;
    // core cannot be null here: MainProject() found a project through it.
    const KeyFrameManager* keyFrames = core->GetKeyFrameManager();
    const ScreenSaver* screenSaver = core->GetScreenSaver();
    return (keyFrames && keyFrames->GetIsCapturing() && NarrationPlaying()) ||
           (screenSaver && screenSaver->GetIsExhibitMode());
  }
  if (button != Button::Grip && button != Button::Trigger) return false;
  // In a point-set mode the trigger places landmarks.
  if (m_pointSetMode != 0) {
    if (button != Button::Trigger) return false;
    PlacePoint(controller);
    return true;
  }

  glm::vec3 position;
  glm::mat4 rotation;
  if (!WorldPose(controller, position, rotation)) return true;  // no grab from a pose that is no pose

  // The order matters: ChooseTargets sets the mode that RestartOtherHand compares and the inverses
  // that StoreTwoHandReferences applies.
  CaptureGrabStart(controller);
  bool attachedFrame = false;
  ChooseTargets(controller, attachedFrame);
  RestartOtherHand(other);
  StoreTwoHandReferences(attachedFrame);
  if (button == Button::Trigger && NarrationPlaying()) core->GetNarrationPlayer()->PausePlaying();
  return true;
}

// ---------------------------------------------------------------------------
// Release.

void TransformationTool::ReevaluateTargets(const QX::VR::IControllerPtr& controller,
                                           const QX::VR::IControllerPtr& other) {
  // Stores the start matrices afresh from where the targets stand at release. The mode set here is
  // only passing: RestartOtherHand compares the other hand's mode with it, and OnRelease then sets
  // it to Idle.
  SharedState& shared = Shared();
  BaseProject* main = MainProject();
  BaseProject* attached = AttachedProject();
  const bool mainSurfaces = main->GetMoveMeshOnly();
  const std::shared_ptr<SurfaceMesh> mainSelected = SelectedMeshOf(main);
  const std::shared_ptr<SurfaceMesh> attachedSelected = SelectedMeshOf(attached);
  TransformationTool* otherTool = OtherTool(other);
  const bool otherTrigger = IsPressed(other, QX::VR::IController::Trigger);

  if (mainSurfaces) {
    if (mainSelected) {
      SetStartMain(shared, SelectedMatrix(main, mainSelected));
      m_grabMode = MainTarget;
    } else if (!attached) {
      SetStartMain(shared, SetMatrix(main));
      m_grabMode = MainTarget;
    }
  } else if (!attached) {
    SetStartMain(shared, ModelMatrix(main));
    m_grabMode = MainTarget;
  }
  if (!attached) return;

  if (attached->GetMoveMeshOnly()) {
    if (attachedSelected) {
      SetStartAttached(shared, SelectedMatrix(attached, attachedSelected));
      m_grabMode = AttachedTarget;
    } else if (mainSurfaces && !mainSelected) {
      // Both projects move whole surface sets here, so the choice follows the other hand: while
      // its trigger is down on one project, that project stays held and the other is let go. In
      // the remaining cases neither stays held.
      if (!other || !otherTool) {
        shared.mainHeld = shared.attachedHeld = false;
      } else if (otherTool->m_grabMode == AttachedTarget && otherTrigger) {
        shared.attachedHeld = true;
        shared.mainHeld = false;
        SetStartAttached(shared, SetMatrix(attached));
        m_grabMode = AttachedTarget;
      } else if (otherTool->m_grabMode == MainTarget && otherTrigger) {
        shared.mainHeld = true;
        shared.attachedHeld = false;
        SetStartMain(shared, SetMatrix(main));
        m_grabMode = MainTarget;
      } else {
        shared.mainHeld = shared.attachedHeld = false;
        SetStartMain(shared, SetMatrix(main));
        SetStartAttached(shared, SetMatrix(attached));
        m_grabMode = BothTargets;
      }
    } else if (!mainSurfaces) {
      SetStartAttached(shared, SetMatrix(attached));
      m_grabMode = AttachedTarget;
    }
    return;
  }

  if (mainSurfaces) {
    if (!mainSelected) {
      SetStartMain(shared, SetMatrix(main));
      m_grabMode = MainTarget;
    }
    return;
  }
  const glm::vec3 t1 = GetControllerTipPosition(controller);
  // The origin stands in for a missing second hand. Should it lie inside a box, that has no
  // effect, because otherTrigger is false without a controller.
  const glm::vec3 t2 = other ? GetControllerTipPosition(other) : glm::vec3(0.0f);
  const bool t2Main = InsideBox(*main, t2);
  const bool t2Attached = InsideBox(*attached, t2);
  if (!shared.lockBoth && InsideBox(*main, t1)) {
    SetStartMain(shared, ModelMatrix(main));
    m_grabMode = MainTarget;
    // The project stays held only while the other hand has its tip inside the same box and its
    // trigger down.
    if (!(t2Main && otherTrigger)) shared.mainHeld = false;
  } else if (!shared.lockBoth && InsideBox(*attached, t1)) {
    SetStartAttached(shared, ModelMatrix(attached));
    m_grabMode = AttachedTarget;
    if (!(t2Attached && otherTrigger)) shared.attachedHeld = false;
  } else {
    SetStartMain(shared, ModelMatrix(main));
    SetStartAttached(shared, ModelMatrix(attached));
    m_grabMode = BothTargets;
    // Both flags are cleared together unless the other hand, trigger down, is inside either of the
    // two boxes.
    if (!(t2Main || t2Attached) || !otherTrigger) shared.mainHeld = shared.attachedHeld = false;
  }
}

void TransformationTool::RefreshWorldStateKeyFrame() {
  const Core* core = GetCoreOrNull();
  KeyFrameManager* keyFrames = core ? core->GetKeyFrameManager() : nullptr;
  if (!keyFrames || !keyFrames->GetAreKeyFramesActive()) return;
  const std::pair<int, int> time = keyFrames->GetKeyFrameTime(KeyFrameManager::kWorldStateTrack);
  // The pair (-1, -1) is taken as no key frame time, and nothing is added.
  if (time.first == -1 && time.second == -1) return;
  if (const std::shared_ptr<ITrack> track = keyFrames->GetKeyFrameTrack(KeyFrameManager::kWorldStateTrack))
    track->AddKeyFrame(time.first, time.second, false);
}

bool TransformationTool::OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) {
  using Button = QX::VR::IController::Button;
  if (!MainProject()) return false;
  // In a point-set mode a press starts no grab, so there is none to end.
  if (m_pointSetMode != 0) return true;
  if (button != Button::Grip && button != Button::Trigger) return false;

  ReevaluateTargets(controller, other);
  // Must come between ReevaluateTargets and the reset to Idle: with this hand already Idle, a
  // second hand that still holds something would not be restarted.
  RestartOtherHand(other);
  if (m_grabMode != Idle) m_startPoseMain = glm::mat4(1.0f);
  m_grabMode = Idle;
  m_resultsValid = false;
  // Comes after the grab has ended; does nothing unless key frames are active.
  RefreshWorldStateKeyFrame();
  UpdateHeldDisplay(controller);
  return true;
}
