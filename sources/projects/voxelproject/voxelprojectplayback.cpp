// The time axis of a volume project: which frame is shown, stepping, movie
// playback and the link to the key-frame timeline and the shared session.
#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "keyframemanager/keyframemanager.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "statesync/worldstate.h"

// Keeps the current frame, the fractional m_framePosition and the key-frame timeline in step while
// a movie is stepped, played or followed from a session. SwitchFrame moves the position by one,
// pushes it to the timeline and hands the resulting frame to LoadFrame, which points the octree at
// it and marks it as loading. UpdatePlayback steps once the clock has passed one frame period and
// the present frame is complete. FollowSharedPlayback goes the other way, applying the shared
// world state without sending it back.
MultiplayerClient* VoxelProject::GetClient() const {
  return GetCore() ? GetCore()->GetMultiplayerClient() : nullptr;
}

KeyFrameManager* VoxelProject::GetKeyFrames() const { return GetCore() ? GetCore()->GetKeyFrameManager() : nullptr; }

bool VoxelProject::IsNarrationPlaying() const {
  const NarrationPlayer* player = GetCore() ? GetCore()->GetNarrationPlayer() : nullptr;
  return player && player->GetState() == NarrationPlayer::Playing;
}

bool VoxelProject::IsFollowingSession() const {
  const MultiplayerClient* client = GetClient();
  // A playing narration counts as a session, so FollowSharedPlayback obeys the world state even
  // without a connection.
  return (client && client->GetState() == MultiplayerClient::Connected) || IsNarrationPlaying();
}

int VoxelProject::GetFrameCount() const {
  if (m_project.GetStatus() != ProjectIO::PS_VALID) return 0;
  return static_cast<int>(m_project.GetFrameCount());
}

void VoxelProject::LoadFrame(int frame, bool share) {
  // Asking for the current frame again neither restarts its loading nor sends anything. With no
  // valid project the count is 0 and every index is refused.
  if (frame < 0 || frame >= GetFrameCount() || frame == m_currentFrame) return;
  m_currentFrame = frame;
  // A position that already rounds to the frame keeps its fraction.
  if (std::fabs(static_cast<float>(frame) - std::round(m_framePosition)) >= 1.0f) {
    // From position 4.3, loading frame 4 keeps the .3, while a jump to frame 9 differs by 5 and
    // sets the position to 9.0.
    m_framePosition = static_cast<float>(frame);
  }
  m_octree.SetFrame(frame);
  m_frameLoadState = kFrameLoading;
  MultiplayerClient* client = GetClient();
  // Single frames are not sent while the movie plays; SetPlayState sends the frame reached when it
  // stops.
  if (!share || m_playing || !client) return;
  if (GetIsAttached()) {
    client->UpdateAttachedTimepointID(static_cast<uint32_t>(frame));
  } else {
    client->UpdateTimepointID(static_cast<uint32_t>(frame));
  }
}

void VoxelProject::LoadFirstFrame() {
  if (GetFrameCount() > 0) LoadFrame(0, true);
}

void VoxelProject::SwitchFrame(bool forward) {
  const int count = GetFrameCount();
  if (count == 1) {
    LOG_WITH_POSITION(LOG_WARNING, "Can not load next frame! There only one frame.");
    return;
  }
  // No frame at all (a live project before its first): nothing to step to.
  if (count < 1) return;
  m_framePosition += forward ? 1.0f : -1.0f;
  int n = static_cast<int>(std::lround(m_framePosition));
  // Runs before the end check below, so that the timeline's time already includes this step.
  UpdateKeyFrameTime();

  // Without a timeline nothing holds the movie at its end.
  const KeyFrameManager* keyFrames = GetKeyFrames();
  const bool pastTimeline = !keyFrames || keyFrames->GetTime() > keyFrames->GetEndTime();
  if (n >= count) {
    if (pastTimeline) {
      n = m_looping ? 0 : count - 1;
    } else if (!keyFrames->GetPlayIntroSequence()) {
      // While the timeline has time left the frame holds, though the position has already
      // advanced. During the intro sequence the step goes on instead, and the modulo below wraps
      // it: with 10 frames, n = 10 becomes 0.
      return;
    }
  } else if (n < 0) {
    n = m_looping ? count - 1 : 0;
  }
  LoadFrame(n % count, true);
}

void VoxelProject::SetPlayState(bool play, bool share) {
  m_playing = play;
  MultiplayerClient* client = GetClient();
  if (!share || !client) return;
  // A negative m_currentFrame would turn into a huge unsigned number, so it is sent as 0.
  const uint32_t frame = static_cast<uint32_t>(std::max(m_currentFrame, 0));
  if (GetIsAttached()) {
    client->UpdateIsAttachedMoviePlaying(play);
    if (!play) client->UpdateAttachedTimepointID(frame);
  } else {
    client->UpdateIsMoviePlaying(play);
    if (!play) client->UpdateTimepointID(frame);
  }
}

void VoxelProject::SetFrameHzIndex(int index, bool share) {
  const int size = GetFrameHzIndexEnd();
  // Wraps in both directions: with a size of 5, index 5 becomes 0, and -1 becomes (-1 + 5) % 5 =
  // 4.
  m_frameHzIndex = ((index % size) + size) % size;
  UpdateKeyFrameTime();
  MultiplayerClient* client = GetClient();
  if (!share || !client) return;
  if (GetIsAttached()) {
    client->UpdateAttachedFrameHz(static_cast<uint8_t>(m_frameHzIndex));
  } else {
    client->UpdateFrameHz(static_cast<uint8_t>(m_frameHzIndex));
  }
}

void VoxelProject::ResetFrameHz() {
  m_frameHzIndex = kDefaultFrameHzIndex;
  MultiplayerClient* client = GetClient();
  if (!client) return;
  if (GetIsAttached()) {
    client->UpdateAttachedFrameHz(static_cast<uint8_t>(m_frameHzIndex));
  } else {
    client->UpdateFrameHz(static_cast<uint8_t>(m_frameHzIndex));
  }
}

void VoxelProject::UpdateKeyFrameTime() {
  KeyFrameManager* keyFrames = GetKeyFrames();
  if (!keyFrames) return;
  // A timeline that is playing or being captured runs on its own time, which must not be
  // overwritten from here.
  if (keyFrames->GetPlayIntroSequence() || keyFrames->GetPlayKeyFrameSequence() || keyFrames->GetIsCapturing()) {
    return;
  }
  // Position 7 at 3 Hz gives 2333.33, cut to 2333 ms. The clamp comes before the cast because
  // converting a double outside the int32 range is undefined.
  const double ms = std::trunc(static_cast<double>(m_framePosition) * 1000.0 / GetFrameHzValue());
  keyFrames->SetTime(static_cast<int32_t>(std::clamp(ms, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX))),
                     false);
  keyFrames->SetAreMenusDirty(true, true);
}

// Steps 3 to 6 of playback; the clock and the load state moved before.
void VoxelProject::UpdatePlayback() {
  if (m_playbackClock <= 1.0f / GetFrameHzValue() || !m_playing) {
    if (!m_playing) m_movieStalling = false;
    return;
  }
  // Set to zero rather than reduced by one period, so a late update causes no burst of catch-up
  // steps.
  m_playbackClock = 0.0f;
  if (m_currentFrame != m_lastFrameSeen) {
    m_movieStalling = m_octree.GetCountOfMissingBlock() != 0;
    m_lastFrameSeen = m_currentFrame;
  }
  // A slow frame holds the movie until it is complete.
  const int count = GetFrameCount();
  if (count < 2 || m_frameLoadState != kFrameComplete) return;
  if (m_looping) {
    SwitchFrame(true);
  } else if (m_playingForward) {
    // Without looping the movie swings back and forth: three frames run 0, 1, 2, 1, 0, 1.
    if (m_currentFrame >= count - 1) {
      m_playingForward = false;
      SwitchFrame(false);
    } else {
      SwitchFrame(true);
    }
  } else if (m_currentFrame > 0) {
    SwitchFrame(false);
  } else {
    m_playingForward = true;
    SwitchFrame(true);
  }
}

void VoxelProject::FollowSharedPlayback() {
  const StateSync::WorldState* world = GetCore() ? GetCore()->GetWorldState() : nullptr;
  if (!world || !world->HasFixedBlock() || !IsFollowingSession()) return;
  const bool attached = GetIsAttached();
  using W = StateSync::WorldState;
  const bool play = world->Read<uint8_t>(attached ? W::IS_ATTACHED_MOVIE_PLAYING : W::IS_MOVIE_PLAYING) != 0;
  if (play != m_playing) {
    m_playing = play;
    m_movieControlsDirty = true;
  }
  const int index = world->Read<uint8_t>(attached ? W::ATTACHED_FRAME_HZ : W::FRAME_HZ) % GetFrameHzIndexEnd();
  if (index != m_frameHzIndex) {
    m_frameHzIndex = index;
    UpdateKeyFrameTime();
    m_movieControlsDirty = true;
  }
  const uint32_t frame = world->Read<uint32_t>(attached ? W::ATTACHED_TIMEPOINT_ID : W::TIMEPOINT_ID);
  // Uses the play state applied just above: a playing movie runs on the local clock, and the
  // shared frame is taken only once it has stopped. The unsigned comparison also refuses every
  // frame when the count is 0.
  if (!m_playing && frame < static_cast<uint32_t>(GetFrameCount()) && static_cast<int>(frame) != m_currentFrame) {
    LoadFrame(static_cast<int>(frame), false);
    m_movieControlsDirty = true;
  }
}

void VoxelProject::BindFrame() {
  for (size_t unit = 0; unit < m_frameTextures.size(); ++unit) {
    if (m_frameTextures[unit]) m_frameTextures[unit]->Bind(static_cast<int>(unit));
  }
}

void VoxelProject::UnBindFrame() {
  // Bound again first: a texture unbinds the unit it was last bound to.
  for (size_t unit = 0; unit < m_frameTextures.size(); ++unit) {
    if (!m_frameTextures[unit]) continue;
    m_frameTextures[unit]->Bind(static_cast<int>(unit));
    m_frameTextures[unit]->Unbind();
  }
}

