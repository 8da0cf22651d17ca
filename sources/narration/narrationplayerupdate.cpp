// NarrationPlayer: the per-frame update (countdown, session state, playback
// clock, the chunks due, redubbing, the viewer placement and the spin).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <string>

#include "capture/capturemanager.h"
#include "core/core.h"
#include "datalibraries/supplementalfilemanager.h"
#include "foundation/meshset/meshset.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "network/packet.h"
#include "presentations/presentationmanager.h"
#include "projects/baseproject.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxcommon/csharpcallback.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/stateprocessorregister.h"
#include "statesync/worldstate.h"
#include "vrscene/dronecamera.h"
#include "vrscene/hud.h"
#include "vrscene/vrselector.h"

namespace {

// Eight bytes of f64 time and four of u32 length; the records follow directly.
constexpr size_t kChunkHead = 12;
constexpr char kMagic[4] = {'v', 'x', '0', '1'};
// The magic and the packet header come before the records, so a single datagram holds at most
// kDatagramBytes - kDatagramHead bytes of them.
constexpr size_t kDatagramHead = 4 + sizeof(UDPPacketHeader);
constexpr size_t kDatagramBytes = 1400;

// The type is tested before the static_cast, and a null project counts as not loading, so callers
// may pass an attached project that does not exist.
bool MeshesLoading(BaseProject* project) {
  if (!project || project->GetType() != BaseProject::kVoxelProject) return false;
  const std::shared_ptr<MeshSet> meshes = static_cast<VoxelProject*>(project)->GetMeshSetPtr();
  return meshes && !meshes->GetLoadQueueCopy().empty();
}

// Applies each record of the chunk until its end or the first record that
// cannot be read: a record carries no length, so nothing after an unknown
// type can be found.
void ApplyRecords(StateSync::WorldState* world, const QX::FileHandle& chunk, double time) {
  // ProcessState moves the chunk's cursor past the record it reads; that is the loop's only
  // progress.
  while (chunk.Tell() < chunk.GetSize()) {
    bool applied = false;
    try {
      // A throw leaves applied false, so a broken record logs twice, once with its cause, and ends
      // the chunk like an unknown type.
      applied = StateProcessorRegister::ProcessState(world, chunk, false);
    } catch (const std::exception& e) {
      LOG_WITH_POSITION(LOG_ERROR, "A narration record at %.3f s is broken: %s", time, e.what());
    }
    if (!applied) {
      LOG_WITH_POSITION(LOG_ERROR, "The narration chunk at %.3f s stops at an unreadable record.", time);
      break;
    }
  }
  // Set even when the chunk broke off, because the records before the bad one are already in the
  // world state.
  world->SetDirty(true);
}

}  // namespace

// The session state is taken over before the playback step, so a shared stop or pause counts in
// the same frame. When UpdatePlayback returns false, the spin, the menu and the playing callback
// are skipped for this call.
void NarrationPlayer::Update(float dt) {
  // Counts calls of Update, not seconds.
  if (m_hideInterfacesCounter > 0) --m_hideInterfacesCounter;

  if (m_countdown > 0.0f) {
    const float before = m_countdown;
    // Shows a number when the countdown leaves a whole second: from 3.0 with dt 0.02 the floor
    // drops from 3 to 2 and " 3 " appears; from 2.01 it drops to 1 and " 2 " appears. Below 1
    // nothing is shown, so there is no " 0 ".
    if (before >= 1.0f && std::floor(before) != std::floor(before - dt)) {
      if (HUD* hud = m_core ? m_core->GetHUD() : nullptr)
        hud->ShowMessage(" " + std::to_string(static_cast<int>(before)) + " ", 1000);
    }
    // Clamping to exactly 0 makes the equality test below reliable, and the outer test then keeps
    // Record from being called again.
    m_countdown = std::max(before - dt, 0.0f);
    if (m_countdown == 0.0f) Record();
  }

  MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  StateSync::WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  const int session = client ? static_cast<int>(client->GetState()) : 0;
  // The last state starts at -1 and a missing client counts as 0, so the first update without a
  // client already marks both hands' menus dirty.
  if (session != m_lastSessionState) {
    m_areMenusDirty = {true, true};
    m_lastSessionState = session;
  }
  if (session == MultiplayerClient::Connected && world) {
    // In a connected session the shared state wins over the local one, whichever user changed it.
    const int shared = world->Read<uint8_t>(StateSync::WorldState::NARRATION_STATE);
    if (shared != m_state) {
      m_state = shared;
      m_areMenusDirty = {true, true};
      if (m_state == Idle) {
        if (MenuStateMachine* menus = m_core->GetMenuStateMachine()) menus->SetMenu(0);
      }
    }
  }

  // While playing, UpdatePlayback replaces this with the clock's step, so whatever holds the
  // narration clock holds the spin too.
  float step = dt;
  if ((m_state == Playing || m_state == Paused) && m_stream.Valid()) {
    if (!UpdatePlayback(dt, step)) return;
  }
  Spin(step);
  // The state is tested again because UpdatePlayback can stop the playback at the end of the
  // stream and still return true.
  if ((m_state == Playing || m_state == Paused) && world) {
    if (MenuStateMachine* menus = m_core->GetMenuStateMachine())
      menus->SetMenu(world->Read<uint16_t>(StateSync::WorldState::NARRATION_MENU_STATE));
  }
  if (m_playingCallback) m_playingCallback->PerformVoidCallback();
}

// Returns the seconds the narration may advance, 0 to hold it. It holds while meshes of the main
// or attached project load, provided the main project has been placed and more than half a second
// has played.
float NarrationPlayer::ClockStep(float dt) const {
  BaseProject* main = m_core ? m_core->GetProject() : nullptr;
  if (main && main->GetType() == BaseProject::kVoxelProject) {
    const bool loading = MeshesLoading(main) || MeshesLoading(m_core->GetAttachedProject());
    bool placed = false;
    if (const ITransformation* transform = main->GetTransformation()) {
      const glm::mat4 matrix = transform->GetTransform();
      // One element that differs from the identity matrix is enough to count as placed; an
      // untouched transform never holds the clock.
      for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) placed = placed || matrix[c][r] != (c == r ? 1.0f : 0.0f);
    }
    if (loading && placed && m_elapsedSeconds > 0.5) return 0.0f;
  }
  // A frame of more than half a second does not advance the narration.
  return dt > 0.5f ? 0.0f : dt;
}

// Does one frame of playback: end of stream, clock, fades, then the chunks due. It returns false
// when Update must not go on, either because the playback ended or was held, or because a nested
// Update has already done the rest.
bool NarrationPlayer::UpdatePlayback(float dt, float& step) {
  KeyFrameManager* keyFrames = m_core ? m_core->GetKeyFrameManager() : nullptr;
  const bool capturing = keyFrames && keyFrames->GetIsCapturing();
  // The end of the stream; an empty stream (trimmed before its first chunk)
  // ends at once.
  if (m_stream.Tell() >= m_stream.GetSize()) {
    PresentationManager* presentations = m_core->GetPresentationManager();
    const bool presenting = presentations && presentations->GetState() == PresentationManager::Playing;
    // A presentation's time runs on over its narrations.
    if (presenting)
      presentations->SetElapsedSeconds(presentations->GetElapsedSeconds() + static_cast<float>(m_elapsedSeconds));
    // A narration filmed on its own ends its film and leaves the room's screen empty.
    if (capturing && !presenting) {
      // An end time of 0 goes to the film's receiver only outside a presentation, whose film runs
      // on over its other items.
      if (CaptureManager* capture = m_core->GetCaptureManager())
        if (const std::shared_ptr<CaptureReciever> receiver = capture->GetCaptureReceiver()) receiver->SetEndTime(0);
      if (SupplementalFileManager* files = m_core->GetSupplementalFileManager())
        files->SetDisplayImage(std::string());
    }
    // A regular end returns true, so this frame still gets its spin and its playing callback.
    StopPlaying();
    return true;
  }

  if (m_state == Playing) step = ClockStep(dt);
  // A film takes the narration as it is, without curtain. A pause holds a
  // fade where it stands, so nothing is applied before the fade-out ends.
  if (!capturing && !UpdateFades(m_state == Playing ? step : 0.0f)) return false;
  // The multiplier scales only the narration clock; step stays as it is for the spin. With a step
  // of 0.02 and a multiplier of 4 the clock gains 0.08 s. During a fade-out this line is not
  // reached, so the clock stands still.
  if (m_state == Playing)
    m_elapsedSeconds += static_cast<double>(step) * static_cast<double>(m_nextTimeMultiplier);

  MultiplayerClient* client = m_core->GetMultiplayerClient();
  StateSync::WorldState* world = m_core->GetWorldState();
  const bool connected = client && client->GetState() == MultiplayerClient::Connected;
  // One frame may play several chunks, as after a long step or in fast-forward. Reaching the end
  // here does not stop the playback; the next update does that.
  while (m_stream.Valid() && m_stream.Tell() < m_stream.GetSize()) {
    const size_t head = m_stream.Tell();
    const size_t left = m_stream.GetSize() - head;
    double time = 0.0;
    uint32_t length = 0;
    // The order matters: with at least 12 bytes left, left - kChunkHead cannot wrap below zero.
    // With 20 left, a length of 8 passes and 9 fails. The finite test is needed because NaN
    // compares false both here and in the due test, so it would pass as due and then disable the
    // order check. Equal times are allowed.
    if (left < kChunkHead || !m_stream.ReadDouble(time) || !m_stream.ReadUInt(length) ||
        length > left - kChunkHead || !std::isfinite(time) || time < m_lastChunkTime) {
      LOG_WITH_POSITION(LOG_ERROR, "The narration '%s' is broken at byte %zu; playback ends there.",
                        m_playingName.c_str(), head);
      m_stream.Seek(m_stream.GetSize());
      StopPlaying();
      return false;
    }
    // A chunk that is not due is put back to its head, so the next update reads time and length
    // again. A time equal to the clock is due.
    if (time > m_elapsedSeconds) {
      m_stream.Seek(head);
      break;
    }
    m_lastChunkTime = time;
    // A stream in memory is wrapped where it lies; another is read into the
    // reused record buffer.
    const char* records = m_stream.GetPointerConst();
    // The pointer is to the start of the stream, so the cursor is added, and since nothing is read
    // the cursor must be moved past the records by hand.
    if (records) {
      records += m_stream.Tell();
      m_stream.Seek(m_stream.Tell() + length);
    } else {
      // The length was checked against the bytes left above, so a broken head cannot ask for a
      // huge buffer.
      m_recordBuffer.resize(length);
      if (length > 0) m_stream.Read(m_recordBuffer.data(), length);
      records = m_recordBuffer.data();
    }
    // The chunk only borrows its bytes, and the next chunk may overwrite the record buffer, so it
    // must not be kept beyond this pass.
    QX::FileHandle chunk(new MemoryFileNoCopy(records, length));
    if (m_isRedubbingAudio) RedubAudioBuffer(chunk, m_redubOutput, time, length);
    if (connected) {
      // Records too large for one datagram go out as fragments; the others are packed below, where
      // this test guarantees that they fit the array and that the size fits 16 bits.
      if (length + kDatagramHead > kDatagramBytes) {
        client->WritePendingPacketFragments(chunk, true);
      } else if (length > 0) {
        char datagram[kDatagramBytes] = {};
        std::memcpy(datagram, kMagic, 4);
        UDPPacketHeader header{};
        header.type = ClientUpdate;
        header.groupSize = 0;
        std::memcpy(datagram + 4, &header, sizeof(header));
        std::memcpy(datagram + kDatagramHead, records, length);
        Network::Packet packet(datagram, static_cast<uint16_t>(kDatagramHead + length));
        client->PushUpdatePacket(packet);
      }
    } else if (world && length > 0) {
      ApplyRecords(world, chunk, time);
    }
    // Stop, trim or a callback may have ended the playback meanwhile.
    if (m_state != Playing && m_state != Paused) return false;
  }

  // Fast-forward lasts one update: the multiplier falls back to 1 unless the host sets both values
  // again.
  if (m_fastForwardPressed) {
    m_nextTimeMultiplier = 1.0f;
    m_fastForwardPressed = false;
  }

  // The viewer is placed once, when the chunks have brought a position that differs from the last
  // one applied.
  if (world && !m_hasAppliedViewerPosition) {
    const glm::vec3 shared = world->Read<glm::vec3>(StateSync::WorldState::NARRATION_VIEWER_POSITION);
    if (shared != m_lastViewerPosition) {
      ApplyViewerPosition();
      // Runs the rest of the frame with the viewer in place. A step of 0 advances neither clock
      // nor fades, and the flag set by ApplyViewerPosition ends the recursion. The state is tested
      // because restoring a scene stops the playback there. Returning false keeps the outer call
      // from doing the spin and callback again.
      if (m_state == Playing || m_state == Paused) Update(0.0f);
      return false;
    }
  }
  return true;
}

bool NarrationPlayer::UpdateFades(float step) {
  HUD* hud = m_core ? m_core->GetHUD() : nullptr;
  if (m_fadeOutTimer > 0.0f) {
    m_fadeOutTimer = std::max(m_fadeOutTimer - step, 0.0f);
    // Black is reached halfway: with 1.5 s left the opacity is 0.5, from 1 s left it stays at 1.
    // The second half is a fully black hold.
    if (hud) hud->SetFadeOpacity(std::min(kFadeSeconds - m_fadeOutTimer, 1.0f));
    if (m_fadeOutTimer > 0.0f) return false;
    // Behind the black curtain the previous item's scene goes away.
    if (MenuStateMachine* menus = m_core ? m_core->GetMenuStateMachine() : nullptr) {
      while (menus->GetTopState() && !menus->IsAtRoot()) menus->PopState();
    }
    if (m_core) m_core->CloseProjects();
    // Starts the fade-in but still returns false, so the first chunks are applied in a later
    // update, after the projects are closed.
    m_fadeInTimer = kFadeSeconds;
    return false;
  }
  if (m_fadeInTimer > 0.0f) {
    m_fadeInTimer = std::max(m_fadeInTimer - step, 0.0f);
    // The mirror of the fade-out: black until 1 s is left, then down to 0. Chunks play meanwhile,
    // which hides the first scene changes.
    if (hud) hud->SetFadeOpacity(std::min(m_fadeInTimer, 1.0f));
  }
  return true;
}

void NarrationPlayer::ApplyViewerPosition() {
  StateSync::WorldState* world = m_core->GetWorldState();
  glm::vec3 position = world->Read<glm::vec3>(StateSync::WorldState::NARRATION_VIEWER_POSITION);
  glm::vec3 look = world->Read<glm::vec3>(StateSync::WorldState::NARRATION_VIEWER_LOOK_DIRECTION);
  const glm::mat4 head = world->Read<glm::mat4>(StateSync::WorldState::HEAD_TRANSFORM);
  if (m_isRestoringState) {
    // Restoring uses the recorded head itself: column 3 is its position, and the view runs along
    // its negative z axis, column 2.
    position = glm::vec3(head[3]);
    look = -glm::vec3(head[2]);
  }
  MultiplayerClient* client = m_core->GetMultiplayerClient();
  const bool connected = client && client->GetState() == MultiplayerClient::Connected;
  QX::VRWorldTransform* vrWorld = m_core->GetVRWorldTransform();
  QX::Camera* camera = m_core->GetCamera();
  // In a connected session the local view is left alone, but the notes at the end are still taken.
  if (!connected && vrWorld && camera) {
    const VRSelector* selector = m_core->GetVRSelector();
    if (selector && selector->ShouldUseVirtualDisplay()) {
      // Only the heading in the x-y plane is matched, as z is up. A look straight up or down has
      // no heading and falls back to +y, which avoids normalising a zero vector.
      const glm::vec2 l =
          glm::length(glm::vec2(look)) > 0.0f ? glm::normalize(glm::vec2(look)) : glm::vec2(0, 1);
      const glm::vec4 forward = vrWorld->GetPoseMatrix() * glm::vec4(0, 0, -1, 0);
      const glm::vec2 f =
          glm::length(glm::vec2(forward)) > 0.0f ? glm::normalize(glm::vec2(forward)) : glm::vec2(0, 1);
      // The cross product of two unit vectors is the sine of the turn from f to l; the clamp keeps
      // rounding from pushing it beyond 1, where asin gives NaN.
      float angle = std::asin(std::clamp(f.x * l.y - l.x * f.y, -1.0f, 1.0f));
      // asin covers only a quarter turn either way, so a negative dot product picks the other
      // half. From f (1, 0) to l (-0.6, 0.8) the sine is 0.8, asin gives about 53 degrees, and the
      // result is about 127.
      if (l.x * f.x + l.y * f.y < 0.0f) angle = glm::pi<float>() - angle;
      vrWorld->SetRotation(angle);
      // Shifts the world by the gap between target and tracked point, so the user's head, not the
      // origin of the room, lands on the position. Along one axis, with target 10, tracked point 3
      // and world at 1, the world goes to 8. The rotation is set first, so the tracked point is
      // read after the turn.
      vrWorld->SetPosition(position - vrWorld->GetWorldTrackedPoint() + vrWorld->GetPosition());
      camera->SetPosition(vrWorld->GetWorldPosePosition());
      // Read only after rotation and position are set, so the camera takes the final pose.
      const glm::mat4 pose = vrWorld->GetWorldPoseMatrix();
      camera->SetUpVector(glm::vec3(pose * glm::vec4(0, 1, 0, 0)));
      camera->SetDirection(glm::vec3(pose * glm::vec4(0, 0, -1, 0)));
    } else {
      vrWorld->SetRotation(0.0f);
      camera->SetDirection(look);
      vrWorld->SetPosition(position);
      camera->SetPosition(vrWorld->GetWorldPosePosition());
    }
    camera->UpdateView();
  }
  m_hasAppliedViewerPosition = true;
  // Read again from the world state because position may hold the head's place instead;
  // UpdatePlayback compares with the shared value.
  m_lastViewerPosition = world->Read<glm::vec3>(StateSync::WorldState::NARRATION_VIEWER_POSITION);
  // A viewer more than 0.05 away from the recorded head means the scene was seen from outside it.
  m_isThirdPerson = glm::distance(glm::vec3(head[3]), m_lastViewerPosition) > 0.05f;
  if (m_isRestoringState) {
    if (DroneCamera* drone = m_core->GetDroneCamera()) {
      if (m_isThirdPerson) drone->SetDronePosition(m_lastViewerPosition);
      // Set in both cases, so restoring a first-person narration also switches the drone off.
      drone->SetDroneEnabled(m_isThirdPerson);
    }
    // Placing the viewer completes a restore, so the playback ends here. It comes last because the
    // restoring flag is read above.
    StopPlaying();
  }
}

void NarrationPlayer::Spin(float step) {
  StateSync::WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  // The fixed block is checked before the first read; a spin value of 0 means no turning.
  if (!world || !world->HasFixedBlock() || world->Read<uint8_t>(StateSync::WorldState::SPIN_DATA) == 0)
    return;
  glm::mat4 m = world->Read<glm::mat4>(StateSync::WorldState::PROJECT_TRANSFORMATION);
  const glm::vec3 translation(m[3]);
  // The translation is taken out and put back after the turn, so the project turns in place
  // instead of circling the world's origin. The rate is half a radian per second: a step of 0.02
  // turns it by -0.01.
  m[3] = glm::vec4(0, 0, 0, 1);
  const glm::mat4 turned = glm::translate(glm::mat4(1.0f), translation) *
                           glm::rotate(glm::mat4(1.0f), step * -0.5f, glm::vec3(0, 0, 1)) * m;
  world->Write(StateSync::WorldState::PROJECT_TRANSFORMATION, turned);
}

// Copies a chunk's records without the voice records to the output, then adds the newly captured
// buffer as a chunk of its own.
void NarrationPlayer::RedubAudioBuffer(const QX::FileHandle& records, QX::FileHandle& output, double time,
                                       uint32_t length) {
  StateSync::WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  // Only the records copied count in the new chunk's length, so its head
  // matches its bytes even when a voice record shared the chunk.
  std::string kept;
  while (world && records.Tell() + 4 <= records.GetSize()) {
    const size_t start = records.Tell();
    uint32_t type = 0;
    records.ReadUInt(type);
    // The type is only peeked at, since ProcessState reads it again. Running the record is also
    // the way to find its end, so this applies it to the world state.
    records.Seek(start);
    bool applied = false;
    try {
      applied = StateProcessorRegister::ProcessState(world, records, false);
    } catch (const std::exception& e) {
      LOG_WITH_POSITION(LOG_ERROR, "A narration record at %.3f s is broken: %s", time, e.what());
    }
    if (!applied) break;
    // Needs records that lie in memory, as the chunks of UpdatePlayback do, because the bytes are
    // copied through the pointer.
    if (type != kVoiceRecordType) kept.append(records.GetPointerConst() + start, records.Tell() - start);
  }
  // A chunk that held only voice is dropped, while one that was empty from the start is kept for
  // its time. A 40-byte record beside a voice record gives a chunk of length 40.
  if (output.Valid() && (!kept.empty() || (length == 0 && records.GetSize() == 0))) {
    output.WriteDouble(time);
    output.WriteUInt(static_cast<uint32_t>(kept.size()));
    if (!kept.empty()) output.Write(kept.data(), kept.size());
  }
  // Back to the start, so the caller can still send or apply the same chunk.
  records.Seek(0);
  if (m_audioPending && output.Valid()) {
    output.WriteDouble(time);
    // Type 4, slot 4, time 8, size 4 and samples 2708 make the 2728 bytes. Using the chunk's own
    // time keeps the times in the output from falling.
    output.WriteUInt(kVoiceRecordBytes);
    output.WriteUInt(kVoiceRecordType);
    output.WriteInt(0);
    output.WriteDouble(time);
    output.WriteUInt(static_cast<uint32_t>(kAudioBufferBytes));
    output.Write(m_audioBuffer.data(), kAudioBufferBytes);
    // Each captured buffer is written once, with the first chunk that comes after it.
    m_audioPending = false;
  }
}
