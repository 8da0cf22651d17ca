#include "capture/capturemanager.h"

#include <cmath>

#include "capture/dronecapturereceiver.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "keyframemanager/keyframemanager.h"
#include "narration/narrationplayer.h"
#include "presentations/presentationmanager.h"
#include "projects/voxelproject/voxelproject.h"
#include "statesync/worldstate.h"
#include "vrscene/dronecamera.h"
#include "vrscene/roommanager.h"
#include "vxapplication/vxapplication.h"

namespace {

bool NarrationPlays(const Core* core) {
  const NarrationPlayer* player = core ? core->GetNarrationPlayer() : nullptr;
  return player && player->GetState() == NarrationPlayer::Playing;
}

bool PresentationPlays(const Core* core) {
  const PresentationManager* presentations = core ? core->GetPresentationManager() : nullptr;
  return presentations && presentations->GetState() == PresentationManager::Playing;
}

// The first user's head has not reached the shared state yet.
bool FirstHeadUnset(const Core* core) {
  const StateSync::WorldState* world = core ? core->GetWorldState() : nullptr;
  if (!world) return true;
  const glm::mat4 head = world->Read<glm::mat4>(StateSync::WorldState::HEAD_TRANSFORM);
  return head[3] == glm::vec4(0.0f);
}

}  // namespace

void CallbackCaptureReceiver::PushFrame(Raster frame) {
  if (m_callback) m_callback(std::move(frame));
  m_done = true;
}

void CaptureManager::DoOffScreenRender(vxApplication* application) {
  // Keep the receiver alive through its callback, which may replace it.
  const std::shared_ptr<CaptureReciever> receiver = m_receiver;
  if (!receiver || !application || !receiver->IsOffscreen()) return;
  KeyFrameManager* keyFrames = m_core ? m_core->GetKeyFrameManager() : nullptr;
  // A capture asked for starts here, and a receiver not ready for a frame
  // (a film still loading) keeps it running; no frame this time. Starting a
  // running capture again changes nothing.
  if (keyFrames && (keyFrames->GetShouldStartCapture() || !receiver->IsFrameNeeded())) {
    keyFrames->SetIsCapturing(true);
    keyFrames->SetShouldStartCapture(false);
    return;
  }
  // A receiver that is done waits for Update to remove it: no more frames.
  if (!receiver->IsFrameNeeded() || receiver->IsDone()) return;
  const bool capturing = keyFrames && keyFrames->GetIsCapturing();
  const std::string mode = ConfigManager::GetVariable<std::string>("videoCaptureMode");
  const bool stereo = capturing && (mode == "Stereo for PC" || mode == "Stereo for Phone");
  const bool playing = NarrationPlays(m_core) || PresentationPlays(m_core);

  const glm::ivec2 size = receiver->GetSize();
  const bool alpha = receiver->IsAlphaNeeded();
  receiver->PreRender(m_core);
  Raster frame = stereo ? application->OffScreenRenderStereoVR(size, alpha)
                        : application->OffScreenRender(size, alpha, receiver->GetFOV());
  receiver->PostRender(m_core);

  if (capturing && playing) {
    const NarrationPlayer* player = m_core->GetNarrationPlayer();
    if (FirstHeadUnset(m_core) || !player || !player->GetHasAppliedViewerPosition()) {
      // An empty frame moves a film's clock on without a picture.
      receiver->PushFrame(Raster());
      return;
    }
  }
  m_lastRaster = frame;
  receiver->PushFrame(std::move(frame));
}

void CaptureManager::OnScreenRenderDone(vxApplication* application) {
  const std::shared_ptr<CaptureReciever> receiver = m_receiver;
  if (!receiver || !application || receiver->IsOffscreen()) return;
  if (receiver->IsDone() || !receiver->IsFrameNeeded()) return;
  Raster frame = application->GrabScreen(receiver->GetSize(), receiver->IsAlphaNeeded());
  m_lastRaster = frame;
  receiver->PushFrame(std::move(frame));
}

void CaptureManager::Update(float dt) {
  if (!m_receiver) return;
  const bool narration = NarrationPlays(m_core);
  const bool presentation = PresentationPlays(m_core);
  KeyFrameManager* keyFrames = m_core ? m_core->GetKeyFrameManager() : nullptr;
  const bool capturing = keyFrames && keyFrames->GetIsCapturing();
  RoomManager* room = m_core ? m_core->GetRoom() : nullptr;

  if (m_receiver->IsDone()) {
    if (capturing) {
      keyFrames->SetIsCapturing(false);
      if (room) room->UpdateDisplayContent();
      if (!narration) {
        keyFrames->SetAreMenusDirty(true, true);
        keyFrames->SetTime(0, false);
      }
    }
    const DroneCamera* drone = m_core ? m_core->GetDroneCamera() : nullptr;
    if (drone && drone->GetIsDroneEnabled() && drone->GetCaptureReceiver()) {
      m_receiver = drone->GetCaptureReceiver();
    } else {
      m_receiver.reset();
    }
    if (room && room->HasProgressBar()) room->CloseProgressBar();
    return;
  }

  // Film time moves in exact frame steps, however long a frame takes.
  if (capturing && m_receiver->IsFrameNeeded()) {
    const float next = m_receiver->GetNextFrameTime();
    NarrationPlayer* player = m_core->GetNarrationPlayer();
    if (!narration && !presentation) {
      // To the nearest millisecond: cut off, 32.12 s in float would be 32119 ms.
      keyFrames->SetTime(static_cast<int32_t>(std::lround(double{next} * 1000.0)), true);
    } else if (player) {
      // A presentation's narrations count from the presentation's start.
      const PresentationManager* presentations = m_core->GetPresentationManager();
      const double before = presentation && presentations ? presentations->GetElapsedSeconds() : 0.0;
      player->Update(static_cast<float>(next - (before + player->GetElapsedSeconds())));
    }
  }
  m_receiver->Update(dt);
}

void CallbackCaptureReceiver::ForceHighRes(Core* core, bool force) {
  if (!core || !ConfigManager::GetVariable<bool>("highResCameraCapture")) return;
  if (core->GetCaptureManager() && core->GetCaptureManager()->GetIsThumbnailCapture()) return;
  KeyFrameManager* keyFrames = core->GetKeyFrameManager();
  // A running key-frame capture holds its own overrides: saving again would
  // keep the lowered "Performance" as the user's, and the end of the still
  // would lift the capture's full resolution.
  if (keyFrames && keyFrames->GetIsCapturing()) return;
  for (BaseProject* project : {core->GetProject(), core->GetAttachedProject()}) {
    if (VoxelProject* volume = BaseProject::ToVoxelProject(project)) {
      volume->GetOctree()->SetForceHighRes(force);
      volume->GetOctree()->Update();
      if (!keyFrames) continue;
      if (force) {
        keyFrames->SaveStrideAndFoveation(volume);
      } else {
        keyFrames->RecoverStrideAndFoveation(volume);
      }
    }
  }
}
