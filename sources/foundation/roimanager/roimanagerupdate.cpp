// The per-frame update of ROIManager: the pool's completions, the box, and
// the region kept in step with a shared session or a narration.
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/core.h"
#include "foundation/meshset/meshset.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "keyframemanager/itrack.h"
#include "keyframemanager/keyframemanager.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "projects/baseproject.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "statesync/worldstate.h"
#include "taskmanager/taskmanager.h"

void ROIManager::Update(GeometryRenderer* renderer, BaseProject* project) {
  // Completions run before the drawing, so a box set by a finished MeshToMask is already drawn in
  // this frame.
  m_taskPool->Update();
  VoxelProject* volume = BaseProject::ToVoxelProject(project);
  DrawBox(renderer);

  MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  // A local change goes first: it is sent out, and shared state is not read in the same frame, so
  // an older shared box cannot overwrite it before it has been passed on.
  if (m_changed) {
    if (client) client->UpdateROI({m_min, m_max}, false, false);
    if (volume) {
      RenderSchemes* schemes = volume->GetRenderSchemes();
      const RenderSchemes::Render* render = schemes ? schemes->GetCurrentRender() : nullptr;
      if (client && render) {
        if (volume->GetIsAttached()) {
          client->UpdateAttachedShaderVariant(render->GetActiveVariant());
        } else {
          client->UpdateShaderVariant(render->GetActiveVariant());
        }
      }
      if (volume->GetMeshSetPtr()) volume->GetMeshSetPtr()->ApplyRoiVisibility();
    }
    m_changed = false;
    UpdateKeyFrame();
  } else if (m_core && m_core->GetWorldState() && m_core->GetWorldState()->IsDirty()) {
    const NarrationPlayer* narration = m_core->GetNarrationPlayer();
    const bool following = client && client->GetState() == MultiplayerClient::Connected;
    const bool playing = narration && narration->GetState() == NarrationPlayer::Playing;
    // Shared state is followed just while a session is connected or a narration plays; otherwise a
    // dirty world state leaves the region alone.
    if (following || playing) ApplySharedState(volume);
  }

  if (m_showRoi && volume) {
    // Passed on in each frame in which the region shows, whether or not the box changed.
    volume->GetOctree()->SetRoi(m_min, m_max);
    if (const std::shared_ptr<DenseVoxelRenderer> dvr = volume->GetDVR().lock())
      dvr->SetRoi(Normalised(m_min, 0.0f), Normalised(m_max, 1.0f), false);
  }
}

// Update has checked m_core and the world state before calling; `volume` may be null, and then
// only the region's own state follows.
void ROIManager::ApplySharedState(VoxelProject* volume) {
  StateSync::WorldState& state = *m_core->GetWorldState();
  glm::vec3 sharedMin, sharedMax;
  for (int i = 0; i < 3; ++i) {
    // Six packed floats: the minimum at byte offsets 0, 4 and 8 from ROI, the maximum at 12, 16
    // and 20.
    sharedMin[i] = state.Read<float>(StateSync::WorldState::ROI + 4 * size_t(i));
    sharedMax[i] = state.Read<float>(StateSync::WorldState::ROI + 12 + 4 * size_t(i));
  }
  const bool sharedLocked = state.Read<uint8_t>(StateSync::WorldState::ROI_LOCKED) != 0;
  const bool sharedOverlap = state.Read<uint8_t>(StateSync::WorldState::OVERLAP_MASKS) != 0;
  const std::shared_ptr<DenseVoxelRenderer> renderer = volume ? volume->GetDVR().lock() : nullptr;
  if (renderer) {
    renderer->SetOverlapMasks(sharedLocked && sharedOverlap);
    renderer->SetFillCarved(state.Read<int32_t>(StateSync::WorldState::IS_SHOWING_MASKS));
  }

  // The strokes painted by the others, applied once.
  StateSync::LargeRecordStore& store = state.GetLargeRecordStore();
  std::vector<StrokeRecord> strokes;
  bool bad = false;
  try {
    store.ReadPacked(StateSync::LargeRecordStore::MASK_STROKES, strokes);
  } catch (const std::runtime_error& error) {
    LOG_WITH_POSITION(LOG_WARNING, "Shared mask strokes skipped: %s", error.what());
    bad = true;
  }
  if (renderer)
    for (const StrokeRecord& stroke : strokes) renderer->QueueStroke(stroke);
  // Emptied after the read so that the strokes are not painted again at the next change of state.
  // An unreadable record is replaced as well, or it would bring the same warning each time.
  if (!strokes.empty() || bad) store.WritePacked(StateSync::LargeRecordStore::MASK_STROKES, std::vector<StrokeRecord>());

  // One test for six values: a NaN or an infinity in any of them carries through the sum, and
  // opposite infinities add up to NaN.
  if (!std::isfinite(sharedMin.x + sharedMin.y + sharedMin.z + sharedMax.x + sharedMax.y + sharedMax.z)) {
    LOG_WITH_POSITION(LOG_WARNING, "Shared region of interest skipped: its box is not finite");
    return;
  }
  const bool sharedSet = sharedMin != glm::vec3(0.0f) || sharedMax != glm::vec3(0.0f);
  if (sharedMin != m_min || sharedMax != m_max) {
    bool show = sharedSet;
    // The other side has released a region still locked here. The deselection precedes SetRoiBB
    // because it can reset the box to zero, which would wipe the shared one.
    if (m_locked && !sharedLocked) {
      SelectRoiByID(0);
      if (renderer) renderer->ClearStrokeQueue();
      show = false;
    }
    SetRoiBB(sharedMin, sharedMax, show);
    if (volume && volume->GetMeshSetPtr()) volume->GetMeshSetPtr()->ApplyRoiVisibility();
  } else {
    // With equal boxes only the lock is left to take over.
    m_locked = sharedLocked;
  }
  m_drawn = sharedSet;
  m_2DSegmentationMode = false;
  // A cleared shared region also ends the local selection, even where the boxes already agreed.
  if (m_selectedId != 0 && !sharedSet) SelectRoiByID(0);
  // Derived last, from the box as the steps above left it.
  m_showRoi = glm::any(glm::notEqual(m_min, m_max));
}

void ROIManager::UpdateKeyFrame() {
  const KeyFrameManager* keyFrames = m_core ? m_core->GetKeyFrameManager() : nullptr;
  if (!keyFrames || !keyFrames->GetAreKeyFramesActive()) return;
  const std::pair<int, int> time = keyFrames->GetKeyFrameTime(KeyFrameManager::kWorldStateTrack);
  // The pair (-1, -1) means that the track has no key frame time to record at.
  if (time == std::pair<int, int>(-1, -1)) return;
  if (const std::shared_ptr<ITrack> track = keyFrames->GetKeyFrameTrack(KeyFrameManager::kWorldStateTrack))
    track->AddKeyFrame(time.first, time.second, false);
}
