// TransformationTool: the frame (one-hand and two-hand movement, the held
// display, the laser) and the gizmo.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/meshset/surfacemesh.h"
#include "geometryrenderer/geometryrenderer.h"
#include "keyframemanager/keyframemanager.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/worldstate.h"
#include "toolchain/components/transformationtool/detail/transformationtoolhelpers.h"
#include "toolchain/components/transformationtool/transformationtool.h"
#include "toolchain/defaulttoolobjectmover.h"
#include "toolchain/linepointercomponent.h"
#include "toolchain/tool.h"
#include "toolchain/toolscene.h"
#include "vrscene/vrselector.h"

using namespace transformationtool;

namespace {

// Brings the sum or difference of two perpendicular unit vectors, whose length is the square root
// of 2, back to length 1.
constexpr float kHalfSqrt2 = 0.70710677f;
// Above this dot product the half-way turn is interpolated linearly.
constexpr float kLinearDot = 0.9999999f;

// Truncates rather than rounds, so 0.5 gives 127. Alpha is dropped and values are not clamped.
glm::ivec3 ScaledColour(const glm::vec4& c) {
  return glm::ivec3(static_cast<int>(c.r * 255.0f), static_cast<int>(c.g * 255.0f), static_cast<int>(c.b * 255.0f));
}

// Alpha, in the top byte, is dropped: 0xFF102030 gives (16, 32, 48).
glm::ivec3 FromArgb(uint32_t argb) {
  return glm::ivec3((argb >> 16) & 0xFFu, (argb >> 8) & 0xFFu, argb & 0xFFu);
}

// Half of the turn q, interpolated from q towards the identity.
glm::quat HalfTurn(const glm::quat& q) {
  // Spherical interpolation at the midpoint, where both ends have the same weight a. For a 90
  // degree turn q.w is 0.7071 and theta 45 degrees, so a is 0.3827 / 0.7071 = 0.5412 and the new w
  // is 0.5412 * 1.7071 = 0.9239, the cosine of 22.5 degrees: a 45 degree turn.
  const glm::quat identity(1.0f, 0.0f, 0.0f, 0.0f);
  const float d = q.w;
  // Close to the identity sin(theta) approaches zero and the division below loses its precision,
  // so the plain average is normalised instead.
  if (d > kLinearDot) return glm::normalize(glm::quat(0.5f * (q.w + 1.0f), 0.5f * q.x, 0.5f * q.y, 0.5f * q.z));
  // Rounding can push the value just past 1 or -1, where acos would return NaN.
  const float theta = std::acos(std::clamp(d, -1.0f, 1.0f));
  const float s = std::sin(theta);
  // Written as a negated comparison so that NaN also takes this way out. It covers theta near pi
  // as well, where the sine vanishes and there is no single half-way turn.
  if (!(s > 0.0f)) return identity;
  const float a = std::sin(0.5f * theta) / s;
  return glm::quat(a * (q.w + 1.0f), a * q.x, a * q.y, a * q.z);
}

}  // namespace

// Only computes and stores the results; writing them to a project is left to HandleOtherHand or
// ApplyOneHandResults. The valid flag is cleared first, so an early return cannot leave an old
// result to be used by either hand.
bool TransformationTool::OneHandUpdate(const QX::VR::IControllerPtr& controller) {
  m_resultsValid = false;
  BaseProject* main = MainProject();
  if (!controller || !main || m_grabMode == Idle) return false;
  glm::vec3 position;
  glm::mat4 rotation;
  if (!WorldPose(controller, position, rotation)) return false;
  // The distance is taken from the place of the last tick, not from the last frame, so slow
  // movement also adds up to a tick.
  if (glm::distance(position, m_lastTick) > kTickDistance) {
    m_lastTick = position;
    controller->TriggerHaptic(0.5f, 0);
  }
  const BaseProject* attached = AttachedProject();
  const glm::mat4 currentMain = FrameOf(main).Pose(position, rotation);
  // Without an attached project the main one supplies the frame, so the second pose can still be
  // computed.
  const glm::mat4 currentSecond = FrameOf(attached ? attached : main).Pose(position, rotation);
  const SharedState& shared = Shared();
  // The current pose times the inverse of the start pose is the hand's motion since the grab,
  // applied to the object's start matrix. Without rotation, a hand going from x = 1 to x = 3 takes
  // an object from x = 5 to x = 7. Starting from the grab each time keeps rounding errors from
  // piling up.
  m_resultMain = currentMain * SafeInverse(m_startPoseMain) * shared.startMain;
  m_resultAttached = currentSecond * SafeInverse(m_startPoseSecond) * shared.startAttached;
  // One unusable matrix invalidates both results, so the two projects are not moved apart by a
  // half-good frame.
  m_resultsValid = IsUsable(m_resultMain) && IsUsable(m_resultAttached);
  return m_resultsValid;
}

// Moves, turns and scales what both hands hold from the hands' midpoint, direction and distance.
// Each step starts from the shared matrices of the grab, so running it from both hands' updates
// does not apply the movement twice.
void TransformationTool::TwoHandUpdate(const TransformationTool& other) {
  const SharedState& shared = Shared();
  BaseProject* main = MainProject();
  BaseProject* attached = AttachedProject();
  const bool second = m_grabMode == AttachedTarget;
  const HandFrame frame = FrameOf(second ? attached : main);
  glm::vec3 p1, p2;
  if (!frame.project || !HandPoints(frame, p1, p2)) return;

  const glm::mat4& ownStart = second ? m_startPoseSecond : m_startPoseMain;
  const glm::mat4& otherStart = second ? other.m_startPoseSecond : other.m_startPoseMain;
  // The fourth column of a pose is its position, so r is the distance between the hands at the
  // grab.
  const float r = glm::distance(glm::vec3(ownStart[3]), glm::vec3(otherStart[3]));
  // Hands that started at one point give no scale reference: no step.
  if (!std::isfinite(r) || r < kMinHandDistance) return;
  glm::vec3 ownPosition, otherPosition;
  glm::mat4 rotation;
  // Only the two positions matter here; both calls write to the same rotation, which is not read
  // afterwards.
  if (!WorldPose(OwnController(), ownPosition, rotation) || !WorldPose(OtherController(), otherPosition, rotation))
    return;
  // Measured in the frame r was measured in.
  const float t = glm::distance(frame.Point(ownPosition), frame.Point(otherPosition));
  if (!std::isfinite(t)) return;
  // Hands that started 0.2 apart and are now 0.3 apart scale by 1.5. The lower bound limits the
  // shrinking when the hands come together.
  const float k = std::max(t / r, kMinScaleRatio);

  const auto step = [&](const glm::mat4& start, const glm::mat4& inverse, const glm::vec3& u0,
                        const glm::vec3& m0) {
    // The hand vector is a direction, so only the 3x3 part of the inverse applies. The midpoint on
    // the next line is a point, and its w of 1 brings in the translation too.
    const glm::vec3 u = glm::mat3(inverse) * (p1 - p2);
    const glm::vec3 m(inverse * glm::vec4(0.5f * (p1 + p2), 1.0f));
    const glm::vec3 axis = glm::cross(u0, u);
    // The axis is at right angles to the start and current hand vectors. If the quaternion's
    // length is zero or not finite it cannot be normalised, and the identity is used, leaving just
    // the movement and scaling.
    glm::quat q(1.0f + glm::dot(u0, u), axis.x, axis.y, axis.z);
    const float length = glm::length(q);
    q = length > 0.0f && std::isfinite(length) ? q / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    // Read from right to left: the start midpoint m0 goes to the origin, the object is scaled and
    // turned there, and the origin goes to the current midpoint m. A point at m0 thus ends at m
    // whatever the scale or turn. The start matrix is applied last because all of this is in the
    // object's own start space.
    return start * glm::translate(glm::mat4(1.0f), m) * glm::mat4_cast(HalfTurn(q)) *
           glm::scale(glm::mat4(1.0f), glm::vec3(k)) * glm::translate(glm::mat4(1.0f), -m0);
  };
  // Each project's own flag chooses between volume and surfaces. With selectedToo false a selected
  // mesh is ignored and the whole set moves, which is the case when both projects are held.
  const auto write = [&](BaseProject* project, const glm::mat4& matrix, bool selectedToo) {
    if (!project) return;
    if (!project->GetMoveMeshOnly()) {
      WriteVolume(project, matrix);
    } else if (selectedToo && SelectedMeshOf(project)) {
      WriteSelectedMesh(project, matrix);
    } else {
      WriteMeshSet(project, matrix);
    }
  };
  // With BothTargets this branch and the next both run, each with its own project's start matrix,
  // vector and midpoint.
  if (m_grabMode == MainTarget || m_grabMode == BothTargets)
    write(main, step(shared.startMain, shared.startMainInverse, shared.vectorMain, shared.midpointMain),
          m_grabMode == MainTarget);
  if (m_grabMode == AttachedTarget || m_grabMode == BothTargets)
    write(attached,
          step(shared.startAttached, shared.startAttachedInverse, shared.vectorAttached, shared.midpointAttached),
          m_grabMode == AttachedTarget);
}

// Returns true when the frame has been dealt with here, which makes Update skip
// ApplyOneHandResults. If either hand is idle it returns false and this hand acts alone.
bool TransformationTool::HandleOtherHand() {
  TransformationTool* other = OtherTool(OtherController());
  if (!other) return false;
  const int j = m_grabMode;
  const int k = other->m_grabMode;
  if (j == Idle || k == Idle) return false;
  if (j == k) {
    TwoHandUpdate(*other);
    return true;
  }
  // The sum is the same whichever hand holds which project; the two extra tests rule out a pair
  // with BothTargets that might add up to the same number.
  if (j + k == MainTarget + AttachedTarget && j != BothTargets && k != BothTargets) {
    const SharedState& shared = Shared();
    BaseProject* main = MainProject();
    BaseProject* attached = AttachedProject();
    // From here on the hands are named by what they hold, so the volume case reads the same from
    // either hand's update. The results are whole matrices, not increments, so writing them from
    // both hands adds no extra movement.
    const TransformationTool& mainHand = j == MainTarget ? *this : *other;
    const TransformationTool& attachedHand = j == AttachedTarget ? *this : *other;
    if (!SurfacesMode()) {
      if (mainHand.m_resultsValid) WriteVolume(main, mainHand.m_resultMain);
      if (attachedHand.m_resultsValid) WriteVolume(attached, attachedHand.m_resultAttached);
    } else if (m_resultsValid && j == MainTarget) {
      // In surfaces mode each hand writes only for its own project. A selected mesh goes first;
      // the whole set moves only if neither project has a selection and this project is held.
      if (SelectedMeshOf(main)) {
        WriteSelectedMesh(main, m_resultMain);
      } else if (!SelectedMeshOf(attached) && shared.mainHeld) {
        WriteMeshSet(main, m_resultMain);
      }
    } else if (m_resultsValid) {
      if (SelectedMeshOf(attached)) {
        WriteSelectedMesh(attached, m_resultAttached);
      } else if (!SelectedMeshOf(main) && shared.attachedHeld) {
        WriteMeshSet(attached, m_resultAttached);
      }
    }
    MarkDirty(main);
    MarkDirty(attached);
    return true;
  }
  // Reached when one hand holds both projects and the other just one. This hand takes over the
  // narrower mode: BothTargets against MainTarget becomes MainTarget, and the next update finds
  // equal modes and takes the two-hand step. If this hand is the narrower one, it waits for the
  // other to change.
  if (k == MainTarget || k == AttachedTarget) m_grabMode = k;
  return true;
}

// Expects valid results, which Update checks before the call. The held flags decide which project
// follows the hand, and with neither held both move together; a selected mesh takes precedence
// over whole sets.
void TransformationTool::ApplyOneHandResults() {
  const SharedState& shared = Shared();
  BaseProject* main = MainProject();
  BaseProject* attached = AttachedProject();
  if (SurfacesMode()) {
    const bool mainSelected = SelectedMeshOf(main) != nullptr;
    const bool attachedSelected = SelectedMeshOf(attached) != nullptr;
    if (mainSelected) {
      WriteSelectedMesh(main, m_resultMain);
    } else if (!attached) {
      // A lone project needs no held flag: its set follows the hand wherever the grab began.
      WriteMeshSet(main, m_resultMain);
      return;
    } else if (!attachedSelected && shared.mainHeld) {
      WriteMeshSet(main, m_resultMain);
    }
    if (!attached) return;
    if (attachedSelected) {
      WriteSelectedMesh(attached, m_resultAttached);
    } else if (!mainSelected && shared.attachedHeld) {
      WriteMeshSet(attached, m_resultAttached);
    } else if (!shared.mainHeld && !shared.attachedHeld && !mainSelected) {
      WriteMeshSet(main, m_resultMain);
      WriteMeshSet(attached, m_resultAttached);
    }
    return;
  }
  // A lone project moves even if it is not held, since there is no other one to tell it from.
  if (!attached) {
    WriteVolume(main, m_resultMain);
    return;
  }
  if (shared.mainHeld) WriteVolume(main, m_resultMain);
  if (shared.attachedHeld) WriteVolume(attached, m_resultAttached);
  if (!shared.mainHeld && !shared.attachedHeld) {
    WriteVolume(main, m_resultMain);
    WriteVolume(attached, m_resultAttached);
  }
}

void TransformationTool::UpdateHeldDisplay(const QX::VR::IControllerPtr& controller) {
  const SharedState& shared = Shared();
  BaseProject* main = MainProject();
  BaseProject* attached = AttachedProject();
  if (!main) return;
  if (ConfigManager::GetVariable<bool>("showBoundingBox")) {
    // The boxes outline volumes, so they are hidden while surfaces are moved and in point-set mode
    // 2. This display replaces the held state of the scene and the mover, hence the return.
    const bool enabled = !(SurfacesMode() || m_pointSetMode == 2);
    main->SetBoundingBoxEnabled(enabled, shared.mainHeld ? kHeldBoxColor : kFreeBoxColor);
    if (attached) attached->SetBoundingBoxEnabled(enabled, shared.attachedHeld ? kHeldBoxColor : kFreeBoxColor);
    return;
  }
  ToolScene* scene = GetTool() ? GetTool()->GetScene() : nullptr;
  DefaultToolObjectMover* mover = GetTool() ? GetTool()->GetObjectMover() : nullptr;
  const bool trigger = IsPressed(controller, QX::VR::IController::Trigger);
  bool held;
  if (!trigger) {
    held = false;
  } else if (shared.mainHeld || (attached && shared.attachedHeld)) {
    held = true;
  } else {
    // The trigger is down but nothing is held: the last shown state stays until the trigger is
    // released or something is held.
    return;
  }
  if (scene) scene->SetHeld(held);
  if (mover) mover->SetHeld(held);
}

void TransformationTool::DrawLaser(const QX::VR::IControllerPtr& controller) {
  LinePointerComponent* pointer = GetTool() ? GetTool()->GetLinePointer() : nullptr;
  if (!m_laserOn || !pointer || !controller) return;
  const Core* core = GetCoreOrNull();
  const MultiplayerClient* client = core ? core->GetMultiplayerClient() : nullptr;
  const int state = client ? client->GetState() : MultiplayerClient::Disconnected;
  glm::ivec3 colour = ScaledColour(GUILoader::GetInstance().GetColorVariable("Accent"));
  // During a session, recording or paused included, the laser takes the user's avatar colour
  // instead of the accent. The cast to unsigned keeps the sign bit of the stored int out of the
  // shifts in FromArgb.
  if (state == MultiplayerClient::Connected || state == MultiplayerClient::Recording ||
      state == MultiplayerClient::Paused)
    colour = FromArgb(static_cast<uint32_t>(ConfigManager::GetVariable<int>("avatarColorARGB")));
  pointer->DrawPointer(controller, kLaserLength, kLaserWidth, colour, true);
}

// The laser and the gizmo are drawn even without a main project, while movement, held display and
// landmarks need one.
void TransformationTool::Update(float) {
  const QX::VR::IControllerPtr controller = OwnController();
  Core* core = GetCoreOrNull();
  if (!core) return;
  DrawLaser(controller);
  const MultiplayerClient* client = core->GetMultiplayerClient();
  // -1 stands for no user slot, and DrawPointer relies on it to tell a local user from a connected
  // one.
  const int slot = client && client->GetState() == MultiplayerClient::Connected ? client->GetUserId() : -1;
  ToolScene* scene = GetTool()->GetScene();
  if (!MainProject()) {
    DrawPointer(slot);
    if (scene) scene->SetMode(false);
    return;
  }
  if (scene) scene->SetMode(SurfacesMode());
  // A grab of the attached project ends with the project.
  if ((m_grabMode == AttachedTarget || m_grabMode == BothTargets) && !AttachedProject()) {
    // Done ahead of the movement steps, so they do not start from a hold on a project that is
    // gone.
    m_grabMode = Idle;
    m_startPoseMain = glm::mat4(1.0f);
  }

  // The order matters: HandleOtherHand reads the results and the valid flag this call has just
  // set. They are applied for one hand only if the other hand's state did not already settle the
  // frame.
  const bool valid = OneHandUpdate(controller);
  const bool handled = HandleOtherHand();
  if (valid && !handled) ApplyOneHandResults();
  UpdateHeldDisplay(controller);

  // The virtual display can lose a release.
  const VRSelector* selector = core->GetVRSelector();
  if (selector && selector->ShouldUseVirtualDisplay() && m_grabMode != Idle &&
      !IsPressed(controller, QX::VR::IController::Trigger))
    OnRelease(controller, OtherController(), QX::VR::IController::Trigger);

  if (m_pointSetMode == SurfacePointSet || (m_pointSetMode == VolumePointSet && AttachedProject())) DrawLandmarks();
  DrawPointer(slot);
}

void TransformationTool::DrawPointer(int userSlot) {
  const QX::VR::IControllerPtr controller = OwnController();
  const Core* core = GetCoreOrNull();
  if (!controller || !core) return;
  const KeyFrameManager* keyFrames = core->GetKeyFrameManager();
  // While key frames are captured the gizmo is left out of the picture, unless the user has a slot
  // in a session.
  if (keyFrames && keyFrames->GetIsCapturing() && userSlot == -1) return;
  GeometryRenderer* renderer = core->GetGeometryRenderer();
  if (!renderer) return;

  const bool grabbing = m_grabMode != Idle;
  glm::ivec3 colour =
      ScaledColour(GUILoader::GetInstance().GetColorVariable(grabbing ? "AccentBrightSolid" : "AccentSolid"));
  const MultiplayerClient* client = core->GetMultiplayerClient();
  const NarrationPlayer* narration = core->GetNarrationPlayer();
  const int narrationState = narration ? narration->GetState() : NarrationPlayer::Idle;
  const bool connected = client && client->GetState() == MultiplayerClient::Connected;
  const bool playback = narrationState == NarrationPlayer::Playing || narrationState == NarrationPlayer::Paused;
  const StateSync::WorldState* world = core->GetWorldState();
  // The slot is bounds-checked before the read, because it becomes an offset: colours are 4 bytes
  // each, so slot 3 is read 12 bytes after USER_COLORS.
  if ((connected || (playback && userSlot != -1)) && userSlot >= 0 &&
      userSlot < StateSync::WorldState::kUserSlots && world && world->HasFixedBlock())
    colour = FromArgb(
        world->Read<uint32_t>(StateSync::WorldState::USER_COLORS + 4 * static_cast<size_t>(userSlot)));
  // Comes last, so while a narration is being recorded the avatar colour overrides those chosen
  // above.
  if (narrationState == NarrationPlayer::Recording)
    colour = FromArgb(static_cast<uint32_t>(ConfigManager::GetVariable<int>("avatarColorARGB")));

  glm::vec3 position;
  glm::mat4 rotation;
  if (!WorldPose(controller, position, rotation)) return;
  // The gizmo is centred on the controller's tip; from the pose only the rotation is used, for the
  // directions of the axes.
  const glm::vec3 c = GetControllerTipPosition(controller);
  const glm::vec3 x(rotation[0]), y(rotation[1]), z(rotation[2]);
  const float width = grabbing ? kGizmoWidthGrabbing : kGizmoWidthIdle;
  // The three axes are unit length and at right angles: the controller's x and the two diagonals
  // of its y-z plane, which tilts the cross by 45 degrees about x.
  for (const glm::vec3& a : {-(y + z) * kHalfSqrt2, x, (y - z) * kHalfSqrt2}) {
    renderer->AddOpaqueVertex(c - kGizmoHalfLine * a, width, colour);
    renderer->AddOpaqueVertex(c + kGizmoHalfLine * a, width, colour);
    renderer->CommitLineStrip();
    // The sign mirrors the cone, so each line gets one at both ends, running from zero width at
    // kGizmoConeEnd to full width where the line stops.
    for (const float s : {-1.0f, 1.0f}) {
      renderer->AddOpaqueVertex(c + kGizmoConeEnd * s * a, 0.0f, colour);
      renderer->AddOpaqueVertex(c + kGizmoHalfLine * s * a, kGizmoConeSize, colour);
      renderer->CommitCylinderStrip();
    }
  }
}
