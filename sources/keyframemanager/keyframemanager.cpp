/*
 * Moves one millisecond clock, m_time, along the key-frame timeline and brings the scene, the
 * volumes' frames and the rotation pivot in line with it. While playing, Update applies the track,
 * advances the clock and loads the volume frames; the editing calls set the clock themselves and
 * then refresh the total length before they apply or load anything. Capturing borrows the volumes'
 * quality settings, which are kept per project slot until the capture ends. Releasing the pivot
 * writes its axis and point out and records a key frame; at rest the pivot follows the shared
 * world state.
 */
#include "keyframemanager/keyframemanager.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <numbers>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "geometryrenderer/geometryrenderer.h"
#include "interactiveobject/interactiveobject.h"
#include "interactiveobject/objectscene.h"
#include "keyframemanager/cameratrack.h"
#include "keyframemanager/itrack.h"
#include "keyframemanager/worldstatetrack.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "platform/glcontext.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/worldstate.h"
#include "vrscene/dronecamera.h"
#include "vrscene/vrselector.h"

namespace {

constexpr const char* kPivotText = "Pivot Point";

// Index into m_savedPerformance and m_savedFoveated, so the main and the attached project never
// overwrite each other's saved values.
int Slot(const VoxelProject& project) { return project.GetIsAttached() ? 1 : 0; }

// Null when the project has no render schemes, no current render, or a render without this
// parameter. The result points into the render itself, so writing its value changes the live
// setting.
RenderSchemes::FloatParameter* FindPerformance(VoxelProject& project) {
  RenderSchemes* schemes = project.GetRenderSchemes();
  RenderSchemes::Render* render = schemes ? schemes->GetRender(schemes->GetCurrentRenderID()) : nullptr;
  return render ? render->FindFloatParameter("Performance") : nullptr;
}

// The fourth component 1 lets the matrix's translation act on a point; the 0 in TransformDirection
// leaves translation out, so a direction is only turned and scaled.
glm::vec3 TransformPoint(const glm::mat4& m, const glm::vec3& p) { return glm::vec3(m * glm::vec4(p, 1.0f)); }
glm::vec3 TransformDirection(const glm::mat4& m, const glm::vec3& d) { return glm::vec3(m * glm::vec4(d, 0.0f)); }

}  // namespace

// Both vectors must have unit length, since the angle is the arc cosine of their plain dot
// product. For a = (1,0,0) and b = (0,0,1) the axis is b x a = (0,1,0) and the angle 90 degrees,
// which carries z onto x.
glm::mat4 RotationBetweenVectors(const glm::vec3& a, const glm::vec3& b) {
  if (a == b) return glm::mat4(1.0f);
  // Rounding can push the dot product of unit vectors slightly past 1, where acos would return
  // NaN.
  const float cosine = std::clamp(glm::dot(a, b), -1.0f, 1.0f);
  glm::vec3 axis = glm::cross(b, a);
  // Nearly parallel: the cross product is rounding noise, no axis.
  if (glm::dot(axis, axis) < 1e-10f) {
    // The cross product vanishes for equal and for opposite directions alike; only the sign of the
    // cosine tells them apart.
    if (cosine > 0.0f) return glm::mat4(1.0f);
    // Opposite: half a turn about any axis perpendicular to b, taken from
    // the coordinate axis b leans on least.
    const glm::vec3 magnitude = glm::abs(b);
    const glm::vec3 other = magnitude.x <= magnitude.y && magnitude.x <= magnitude.z ? glm::vec3(1, 0, 0)
                            : magnitude.y <= magnitude.z                           ? glm::vec3(0, 1, 0)
                                                                                   : glm::vec3(0, 0, 1);
    // For b = (0,0,1) the chosen coordinate axis is x, the cross product is (0,1,0), and half a
    // turn about y takes z to -z. Taking the least-leaning axis keeps this cross product well away
    // from zero.
    return glm::rotate(glm::mat4(1.0f), std::numbers::pi_v<float>, glm::normalize(glm::cross(b, other)));
  }
  // NaN input passes the equality and the small-axis tests above, because comparisons with NaN are
  // false, so it is caught here before it can spread into the matrix.
  if (!std::isfinite(glm::dot(axis, axis))) return glm::mat4(1.0f);
  return glm::rotate(glm::mat4(1.0f), std::acos(cosine), glm::normalize(axis));
}

KeyFrameManager::KeyFrameManager(Core* core) : m_core(core) {
  m_tracks.resize(2);
  m_tracks[kCameraTrack] = std::make_shared<CameraTrack>(core);
  m_tracks[kWorldStateTrack] = std::make_shared<WorldStateTrack>(core);

  // The pivot exists for the manager's whole life, so the other methods use it without a null
  // check; it stays disabled until SetShowRotationHandle turns it on.
  m_pivot = std::make_shared<InteractivePoint>();
  m_pivot->enabled = false;
  if (ObjectScene* scene = core ? core->GetObjectScene() : nullptr) scene->AddObject(m_pivot, "Default");

  TextEngine& text = TextEngine::GetInstance();
  const int style = text.GetStyleIndex("Large");
  m_pivotLabelSize = text.MeasureText(kPivotText, glm::ivec4(0), style);
  LabelTextureFactory* labels = core ? core->GetLabelTextureFactory() : nullptr;
  // Without a GL context (a session without a window) only the size is known.
  if (labels && Platform::HasCurrentGLContext()) {
    m_pivotLabel = labels->GetTexture(kPivotText, glm::vec4(255.0f), glm::vec4(0.0f, 0.0f, 0.0f, 255.0f), style,
                                      m_pivotLabelSize, true);
  }
}

KeyFrameManager::~KeyFrameManager() {
  // The object scene may hold the pivot longer: it must not be found again.
  m_pivot->enabled = false;
  m_pivot->grabbed = false;
}

void KeyFrameManager::InjectDB(ProjectIO::DBAccessor accessor) {
  m_db = accessor;
  m_tracks[kWorldStateTrack]->InjectDB(accessor);
}

std::shared_ptr<ITrack> KeyFrameManager::GetKeyFrameTrack(int track) const {
  // This check guards the index into the two-element vector; callers with an unknown track number
  // get an empty pointer and do nothing.
  if (track != kCameraTrack && track != kWorldStateTrack) return nullptr;
  return m_tracks[static_cast<size_t>(track)];
}

std::pair<int, int> KeyFrameManager::GetKeyFrameTime(int track) const {
  const std::shared_ptr<ITrack> t = GetKeyFrameTrack(track);
  return t ? t->GetKeyFrameAt(m_time) : std::pair<int, int>(-1, -1);
}

int32_t KeyFrameManager::GetEndTime() const {
  int32_t end = m_tracks[kWorldStateTrack]->GetEndTime();
  if (m_playIntroSequence) end = std::max(end, m_tracks[kCameraTrack]->GetEndTime());
  return std::max(end, 0);
}

// The margin is 5 % of the length held before the call, not of the new one. With a length of 10000
// and a time of 9800 the margin is 500 and the new length 10300. The sums run in 64 bits and are
// capped at INT32_MAX, so a very late key frame cannot overflow them.
void KeyFrameManager::UpdateTotalTime() {
  const int32_t margin = static_cast<int32_t>(static_cast<float>(m_totalTime) * 0.05f);
  const int64_t end = int64_t{m_tracks[kWorldStateTrack]->GetEndTime()} + margin;
  const int64_t total = std::max({int64_t{kMinTotalTime}, int64_t{m_time} + margin, end});
  m_totalTime = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
}

// The intro wins when both play flags are set, and the user track is applied when neither is.
void KeyFrameManager::ApplyPlayingTrack() {
  m_tracks[m_playIntroSequence ? kCameraTrack : kWorldStateTrack]->Apply(m_time);
}

void KeyFrameManager::SetTime(int32_t time, bool apply) {
  if (time < 0) return;
  m_lastTime = m_time;
  m_time = time;
  UpdateTotalTime();
  // Without apply the caller (a volume's own frame step) already shows the
  // frame it wants: loading the timeline's frame could step it back.
  if (!apply) return;
  ApplyPlayingTrack();
  LoadFrameForTime();
}

// Needs a voxel project as the main project; without one an attached volume is not stepped either.
void KeyFrameManager::LoadFrameForTime() {
  VoxelProject* main = m_core ? BaseProject::ToVoxelProject(m_core->GetProject()) : nullptr;
  if (!main || !m_core->GetCurrentProject()) return;
  const float seconds = static_cast<float>(m_time) * 0.001f;
  // Each project steps through its own frames.
  const auto show = [seconds](VoxelProject& project) {
    const int count = project.GetFrameCount();
    // At 2500 ms and 4 frames per second the position is 10, which in a volume of 8 frames wraps
    // round to frame 2.
    const float position = project.GetFrameHzValue() * seconds;
    // The negated comparison also rejects NaN. The upper bound is the largest float below 2^31, so
    // the cast to int that follows is always defined, and a count of zero never reaches the
    // modulo.
    if (count <= 0 || !(position >= 0.0f) || position >= 2147483520.0f) return;
    project.LoadFrame(static_cast<int>(position) % count, true);
  };
  show(*main);
  if (VoxelProject* attached = BaseProject::ToVoxelProject(m_core->GetAttachedProject())) show(*attached);
}

// The key frame keeps its offset from the clock. With a key frame at 1000 held for 1000, the clock
// at 1500 and a target of 2500, the difference is 1000 and the key frame goes to 2000.
void KeyFrameManager::SetTimeAndMoveKeyFrame(int track, int32_t time) {
  const std::shared_ptr<ITrack> t = GetKeyFrameTrack(track);
  if (!t) return;
  const auto [start, hold] = t->GetKeyFrameAt(m_time);
  const int64_t diff = int64_t{time} - m_time;
  const int64_t moved = start + diff;
  if (moved < INT32_MIN || moved > INT32_MAX) return;
  // The track decides first, and a refusal leaves the clock and the later key frames alone. The
  // covering key frame has to fit before its next neighbour's old place, because the followers
  // have not moved yet.
  if (!t->MoveKeyFrame(start, static_cast<int>(moved), hold)) return;
  if (time >= 0) {
    m_lastTime = m_time;
    m_time = time;
    UpdateTotalTime();
    LoadFrameForTime();
  }
  if (diff == 0) return;
  // Read after the move, so the moved key frame is found under its new start and everything behind
  // it in the map is what has to follow.
  const std::map<int, int> keys = t->GetKeyFrames();
  const auto at = keys.find(static_cast<int>(moved));
  if (at == keys.end()) return;
  // The later key frames follow, each after the neighbour it moves towards,
  // so that none runs into a key frame still in its old place.
  const auto shift = [&](int key, int keyHold) {
    const int64_t to = key + diff;
    if (to >= INT32_MIN && to <= INT32_MAX) t->MoveKeyFrame(key, static_cast<int>(to), keyHold);
  };
  // Moving earlier goes front to back, moving later goes back to front. With followers at 3000 and
  // 4000 and a shift of 1000, the one at 4000 must leave first, or the one at 3000 would be
  // refused for landing on it.
  if (diff < 0) {
    for (auto it = std::next(at); it != keys.end(); ++it) shift(it->first, it->second);
  } else {
    for (auto it = keys.rbegin(); it != keys.rend() && it->first != at->first; ++it) shift(it->first, it->second);
  }
}

void KeyFrameManager::JumpTimeToKeyFrame(int track, bool forward) {
  const std::shared_ptr<ITrack> t = GetKeyFrameTrack(track);
  if (!t) return;
  const std::map<int, int> keys = t->GetKeyFrames();
  // -1 stands for no key frame found, and the clock then stays where it is.
  int target = -1;
  if (forward) {
    // Both searches exclude a key frame starting exactly at the current time, so repeated jumps
    // make progress. With starts 0, 1000 and 3000 and the clock at 1000, forward gives 3000 and
    // backward 0; from 1500, backward gives 1000.
    if (const auto it = keys.upper_bound(m_time); it != keys.end()) target = it->first;
  } else if (const auto it = keys.lower_bound(m_time); it != keys.begin()) {
    target = std::prev(it)->first;
  }
  if (target < 0) return;
  m_lastTime = m_time;
  m_time = target;
  UpdateTotalTime();
  ApplyPlayingTrack();
  LoadFrameForTime();
}

void KeyFrameManager::DeleteCurrentKeyFrame(int track) {
  if (const std::shared_ptr<ITrack> t = GetKeyFrameTrack(track)) t->DeleteKeyFrame(m_time);
}

// The track is emptied while its database is still attached, unlike in ResetUserKeyFrames, which
// detaches first so that the stored key frames survive.
void KeyFrameManager::DeleteAllKeyFrames() {
  m_tracks[kWorldStateTrack]->DeleteAllKeyFrames();
  if (VoxelProject* project = m_core ? m_core->GetCurrentProject() : nullptr) {
    if (ROIManager* roi = project->GetROIManager()) roi->ResetROI();
  }
  m_lastTime = m_time;
  m_time = 0;
  UpdateTotalTime();
  ApplyPlayingTrack();
  LoadFrameForTime();
}

void KeyFrameManager::ResetUserKeyFrames() {
  // Detached first: emptying the track must not delete the key frames the
  // closed project stores.
  m_db = ProjectIO::DBAccessor();
  m_tracks[kWorldStateTrack]->InjectDB(ProjectIO::DBAccessor());
  m_tracks[kWorldStateTrack]->DeleteAllKeyFrames();
  m_totalTime = kMinTotalTime;
  m_playKeyFrameSequence = false;
  m_time = 0;
  m_areMenusDirty = {true, true};
}

void KeyFrameManager::SetPlayIntroSequence(bool play) {
  m_playIntroSequence = play;
  if (!play) m_time = 0;
}

void KeyFrameManager::SetPlayKeyFrameSequence(bool play) {
  m_playKeyFrameSequence = play;
  // Drops the part below 100 ms, so 1234 becomes 1200.
  if (!play) m_time -= m_time % 100;
}

void KeyFrameManager::SetAreMenusDirty(bool first, bool second) {
  m_areMenusDirty = {first, second};
  if (first || second) UpdateTotalTime();
}

// Start and end run through the same method. A second start returns early. Each start that
// overrides settings sets m_overridesApplied, and the end restores the volumes only if that flag
// is set, even if the configuration value was switched in between.
void KeyFrameManager::SetIsCapturing(bool capturing) {
  const bool wasCapturing = m_isCapturing;
  // A capture that runs already lowered "Performance": saving again would
  // lose the user's value.
  if (capturing && wasCapturing) return;
  m_isCapturing = capturing;
  const bool highQuality = ConfigManager::GetVariable<bool>("useHighDataQuality");
  VRSelector* selector = m_core ? m_core->GetVRSelector() : nullptr;
  VoxelProject* main = m_core ? BaseProject::ToVoxelProject(m_core->GetProject()) : nullptr;
  VoxelProject* attached = m_core ? BaseProject::ToVoxelProject(m_core->GetAttachedProject()) : nullptr;
  if (capturing) {
    if (highQuality && main) {
      m_overridesApplied = true;
      if (MenuStateMachine* menus = m_core->GetMenuStateMachine()) {
        while (menus->IsTopMenuOpen()) menus->PopState();
      }
      // The attached project may be null and is skipped inside the loop; the main one was checked
      // above.
      for (VoxelProject* project : {main, attached}) {
        if (!project) continue;
        project->GetOctree()->SetForceHighRes(true);
        // Must come before foveation is switched off on the next line, since it is this call that
        // records the current foveation state.
        SaveStrideAndFoveation(project);
        if (const std::shared_ptr<DenseVoxelRenderer> dvr = project->GetDVR().lock()) dvr->SetFoveated(false);
      }
    }
    if (highQuality && selector) selector->TrySetState(VRSelector::Desktop);
    return;
  }
  // The desktop first: its switch turns foveation off, which the restore
  // below then gives back.
  if (highQuality && selector) selector->TrySetState(VRSelector::Desktop);
  m_time -= m_time % 100;
  // Only what a start changed is given back: a capture started with the
  // setting off leaves the user's foveation alone.
  const bool undo = m_overridesApplied;
  m_overridesApplied = false;
  for (VoxelProject* project : {main, attached}) {
    if (!project || !undo) continue;
    project->GetOctree()->SetForceHighRes(false);
    RecoverStrideAndFoveation(project);
  }
}

// Overwrites whatever the slot held, so calling it twice without a recover in between would record
// the lowered value as the user's own.
void KeyFrameManager::SaveStrideAndFoveation(VoxelProject* project) {
  if (!project) return;
  const int slot = Slot(*project);
  if (RenderSchemes::FloatParameter* performance = FindPerformance(*project)) {
    m_savedPerformance[slot] = performance->value;
    performance->value = performance->min;
  }
  const std::shared_ptr<DenseVoxelRenderer> dvr = project->GetDVR().lock();
  // A renderer that is already gone counts as not foveated.
  m_savedFoveated[slot] = dvr && dvr->GetFoveated();
}

void KeyFrameManager::RecoverStrideAndFoveation(VoxelProject* project) {
  if (!project) return;
  const int slot = Slot(*project);
  // The slot is cleared only once the value has been written back. If the parameter cannot be
  // found now, the saved value stays for a later call.
  if (m_savedPerformance[slot] != -1.0f) {
    if (RenderSchemes::FloatParameter* performance = FindPerformance(*project)) {
      performance->value = m_savedPerformance[slot];
      m_savedPerformance[slot] = -1.0f;
    }
  }
  if (const std::shared_ptr<DenseVoxelRenderer> dvr = project->GetDVR().lock()) dvr->SetFoveated(m_savedFoveated[slot]);
}

void KeyFrameManager::SetShowRotationHandle(bool show) {
  m_showRotationHandle = show;
  m_pivot->enabled = show;
}

glm::vec3 KeyFrameManager::GetRotationDirection() const {
  const VoxelProject* project = m_core ? m_core->GetCurrentProject() : nullptr;
  const ITransformation* t = project ? project->GetTransformation() : nullptr;
  if (!t) return glm::vec3(0.0f);
  // The third column of the pivot's rotation is its axis in world space; the inverse transform
  // brings it into the project's frame. Normalizing a zero vector yields NaN, which the check
  // below turns into the z axis.
  const glm::vec3 axis = glm::normalize(TransformDirection(t->GetInverseTransform(), glm::vec3(m_pivot->m_rotation[2])));
  // A pivot without an axis turns about the frame's z axis.
  return std::isfinite(glm::dot(axis, axis)) ? axis : glm::vec3(0.0f, 0.0f, 1.0f);
}

void KeyFrameManager::DrawTracks() { m_tracks[kWorldStateTrack]->Draw(m_time); }

void KeyFrameManager::Update(float dt) {
  if (!m_areKeyFramesActive) return;
  if (m_playIntroSequence || m_playKeyFrameSequence) {
    // Applied before the clock advances, so the state at time 0 is shown after a start or a loop
    // instead of being skipped.
    ApplyPlayingTrack();
    // The fraction of a millisecond is carried into the next frame, so playback does not drift. A
    // step of 16.6 ms advances 16 and keeps 0.6; the next one adds up to 17.2 and advances 17.
    const float step = dt * 1000.0f + m_timeRemainder;
    // A frame that cannot be counted in milliseconds moves nothing.
    if (std::isfinite(step) && std::fabs(step) < 1e9f) {
      const int32_t whole = static_cast<int32_t>(step);
      // Added in 64 bits and clamped, because the sum of two int32 values could overflow.
      m_time = static_cast<int32_t>(std::clamp<int64_t>(int64_t{m_time} + whole, INT32_MIN, INT32_MAX));
      m_timeRemainder = step - static_cast<float>(whole);
    }
    const VRSelector* selector = m_core ? m_core->GetVRSelector() : nullptr;
    if (selector && selector->ShouldUseVirtualDisplay() && !m_playIntroSequence) DrawTracks();
    const int32_t end = m_playIntroSequence ? m_tracks[kCameraTrack]->GetEndTime()
                                            : m_tracks[kWorldStateTrack]->GetEndTime();
    // The end itself is still shown; only a time past it wraps to 0. An empty track ends at 0, so
    // the clock returns to 0 at once.
    if (m_time > end) m_time = 0;
    LoadFrameForTime();
  } else if (!m_isCapturing && !m_shouldStartCapture) {
    DrawTracks();
  }
  UpdatePivot();
}

// Three cases follow one another: while grabbed, the pivot belongs to the hand and is not touched;
// on the first frame after release its pose is stored; otherwise it is set from the world state.
// Without the middle case the world state would pull the pivot back and lose the edit.
void KeyFrameManager::UpdatePivot() {
  VoxelProject* project = m_core ? m_core->GetCurrentProject() : nullptr;
  ITransformation* t = project ? project->GetTransformation() : nullptr;
  if (!t) return;
  if (m_showRotationHandle && !m_isCapturing) {
    glm::vec3 axis = glm::normalize(glm::vec3(m_pivot->m_rotation[2]));
    // A pivot whose rotation has no usable third column is drawn along the frame's z axis as seen
    // in world space.
    if (std::isnan(axis.x)) axis = glm::normalize(TransformDirection(t->GetTransform(), glm::vec3(0, 0, 1)));
    DrawPivot(*project, axis);
  }
  if (m_pivot->grabbed) {
    m_pivotWasGrabbed = true;
  } else if (m_pivotWasGrabbed) {
    m_pivotWasGrabbed = false;
    // The point and the axis are kept in the project's frame, so they stay fixed to the data when
    // the data is moved or turned.
    const glm::mat4 toFrame = t->GetInverseTransform();
    const glm::vec3 point = TransformPoint(toFrame, m_pivot->position);
    glm::vec3 direction = glm::normalize(TransformDirection(toFrame, glm::vec3(m_pivot->m_rotation[2])));
    if (!std::isfinite(glm::dot(direction, direction))) direction = glm::vec3(0, 0, 1);
    if (MultiplayerClient* client = m_core->GetMultiplayerClient()) {
      client->UpdateRotationPoint(point);
      client->UpdateRotationDirection(direction);
    }
    // Comes after the point and direction are handed over, because this overload records the
    // present scene. Hold 0 makes the key frame cover only its own start, and false keeps the
    // camera of the key frame before.
    m_tracks[kWorldStateTrack]->AddKeyFrame(m_time, 0, false);
  } else if (const StateSync::WorldState* world = m_core->GetWorldState(); world && world->HasFixedBlock()) {
    const glm::mat4 toWorld = t->GetTransform();
    const glm::vec3 position =
        TransformPoint(toWorld, world->Read<glm::vec3>(StateSync::WorldState::ROTATION_POINT));
    glm::vec3 direction = glm::normalize(
        TransformDirection(toWorld, world->Read<glm::vec3>(StateSync::WorldState::ROTATION_DIRECTION)));
    // Cleared rotation settings give no axis: the pivot keeps its turn.
    if (!std::isfinite(glm::dot(position, position))) return;
    if (!std::isfinite(glm::dot(direction, direction))) {
      // Only the point is usable here, so the position is updated without building a rotation from
      // a NaN direction.
      m_pivot->position = position;
      return;
    }
    // Turns z onto the stored direction, so the matrix's third column is the axis again, which is
    // the column the rest of the code reads.
    m_pivot->SetTransform(glm::translate(glm::mat4(1.0f), position) *
                          RotationBetweenVectors(direction, glm::vec3(0.0f, 0.0f, 1.0f)));
  }
}

// All positions are worked out in world space and taken into the project's frame by the inverse
// corrected transform just before they are added. Each Commit call closes the vertices added since
// the last one, so the order of adding and committing decides which shape a vertex belongs to.
void KeyFrameManager::DrawPivot(VoxelProject& project, const glm::vec3& axis) {
  GeometryRenderer* front = project.GetGrFront();
  const ITransformation* t = project.GetTransformation();
  if (!front || !t) return;
  const glm::mat4 toFrame = t->GetInverseCorrectedTransform();
  const auto at = [&](const glm::vec3& world) { return TransformPoint(toFrame, world); };
  const glm::vec4 variable = GUILoader::GetInstance().GetColorVariable("Accent");
  const glm::ivec4 accent(static_cast<int>(variable.r * 255.0f), static_cast<int>(variable.g * 255.0f),
                          static_cast<int>(variable.b * 255.0f), static_cast<int>(variable.a * 255.0f));
  const glm::vec3 pivot = m_pivot->position;
  // The larger orange point goes in with the accent-coloured one at the same spot, so a grabbed
  // pivot shows an orange rim.
  if (m_pivot->grabbed) front->AddVertex(at(pivot), 0.007f, glm::ivec4(255, 175, 0, 255));
  front->AddVertex(at(pivot), 0.005f, accent);
  front->CommitPoints();
  front->AddVertex(at(pivot), 0.002f, accent);
  front->AddVertex(at(pivot + 0.05f * axis), 0.002f, accent);
  front->CommitLineStrip();
  // The size shrinks from 0.007 to 0.0001 between 0.04 and 0.055 along the axis, which forms the
  // arrow head over the end of the line.
  front->AddVertex(at(pivot + 0.04f * axis), 0.007f, accent);
  front->AddVertex(at(pivot + 0.055f * axis), 0.0001f, accent);
  front->CommitCylinderStrip();
  if (m_pivotLabel) {
    front->SetTexture(m_pivotLabel, m_pivotLabelSize, m_pivotLabelSize / 2);
    // Placed behind the pivot, on the side away from the arrow head, so the label does not cover
    // it.
    front->AddVertex(at(pivot - 0.025f * axis), 0.00025f, glm::ivec4(255));
    front->CommitBillboards();
  }
}

void KeyFrameManager::ResetCameraTransformation() {
  // Runs before any of the early returns, so the intro stops and the clock returns to 0 even when
  // the view itself is left alone.
  SetPlayIntroSequence(false);
  if (!m_core) return;
  QX::VRWorldTransform* world = m_core->GetVRWorldTransform();
  QX::Camera* camera = m_core->GetCamera();
  const VRSelector* selector = m_core->GetVRSelector();
  const MultiplayerClient* client = m_core->GetMultiplayerClient();
  if (!world || !camera || !selector) return;
  const bool connected = client && client->GetState() == MultiplayerClient::Connected;
  if (!selector->ShouldUseVirtualDisplay() && !connected) {
    world->SetRotation(0.0f);
    camera->SetDirection(glm::vec3(0.0f, 1.0f, 0.0f));
    world->SetPosition(glm::vec3(0.0f, -1.5f, 1.5f));
    return;
  }
  const DroneCamera* drone = m_core->GetDroneCamera();
  if (m_isCapturing || connected || (drone && drone->GetIsDroneEnabled())) return;

  float b = 0.0f;
  if (VoxelProject* project = m_core->GetCurrentProject()) {
    if (ITransformation* placement = project->GetTransformation()) {
      placement->Reset();
      // Taken after Reset, so it is the y of the box's far corner in the default placement; it
      // stays 0 without a project.
      b = placement->LocalToWorld(placement->GetBoundingBox().max).y;
    }
  }
  // Only the Oculus state keeps the current height; other states start from 0.
  const float h = selector->GetCurrentState() == VRSelector::Oculus ? world->GetPosition().z : 0.0f;
  const glm::vec3 d = camera->GetDirection();
  glm::vec2 horizontal(d.x, d.y);
  // Looking straight up or down gives no heading to turn from.
  if (glm::length(horizontal) > 0.0f) horizontal = glm::normalize(horizontal);
  const float x = horizontal.x;
  const float y = horizontal.y;
  // The arc cosine gives the size of the angle between the heading and the y axis but not its
  // side.
  float angle = std::acos(std::clamp(y, -1.0f, 1.0f));
  // Rotates the heading by the angle and tests whether it lands on (0, 1). The heading (1, 0) does
  // with +90 degrees; (-1, 0) lands on (0, -1), so its angle is negated.
  const bool turnsOntoY = std::fabs(y * std::sin(angle) - x * std::cos(angle)) < 0.0001f &&
                          std::fabs(1.0f - (x * std::sin(angle) + y * std::cos(angle))) < 0.0001f;
  if (!turnsOntoY) angle = -angle;
  world->SetRotation(world->GetRotation() + angle);
  // The horizontal position is zeroed and the new rotation is already set before the tracked point
  // is read, so that the point can be subtracted directly as the head's offset.
  world->SetPosition(glm::vec3(0.0f, 0.0f, h));
  const glm::vec3 p = world->GetWorldTrackedPoint();
  // With the tracked point at (0.2, 0.3) and b = 1 the world goes to (-0.2, -1.8): the offset is
  // cancelled, then the data is pushed back by its own extent plus half a unit.
  world->SetPosition(glm::vec3(-p.x, -p.y - (b + 0.5f), h));
}
