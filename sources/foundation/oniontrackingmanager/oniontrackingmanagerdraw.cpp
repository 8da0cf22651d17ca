// The per-frame work of the onion tracking manager: taking a changed shared
// set, keeping the handles on the series' points, recording a dragged
// handle, and drawing points, fading lines, numbers and trails.
#include <cstring>
#include <exception>
#include <iterator>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/oniontrackingmanager/oniontrackingmanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "interactiveobject/objectscene.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/baseproject.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtextengine/textengine.h"
#include "statesync/worldstate.h"

namespace {

using Series = OnionTrackingManager::OnionPointSeries;

constexpr const char* kDefaultGroup = "Default";
// Multiplied by "radiusMultiplier" when drawn, unlike the label and trail sizes, which are used as
// they are.
constexpr float kLineSize = 0.0006f;
constexpr float kHighlightScale = 1.15f;
constexpr float kLabelSize = 0.00025f;
constexpr float kTrailSize = 0.00025f;
constexpr float kLabelDistance = 0.015f;
const glm::ivec4 kHighlightColor(255, 60, 0, 255);
const glm::ivec4 kLabelVertexColor(0, 0, 0, 255);
const glm::ivec2 kLabelTextureSize(50, 35);
// Half of the texture size in whole pixels, 35 / 2 giving 17.
const glm::ivec2 kLabelTextureHalfSize(25, 17);

// The position of the last frame at or before frame, else of the first one.
glm::vec3 PositionUpTo(const Series& series, int frame) {
  // With points at frames 2, 5 and 9, frame 6 gives the point of 5 and frame 1 that of 2. The
  // series must not be empty, since the iterator is dereferenced unchecked.
  auto it = series.m_framePositions.upper_bound(frame);
  if (it != series.m_framePositions.begin()) --it;
  return it->second;
}

// The position of the first frame at or after frame, else of the last one.
glm::vec3 PositionFrom(const Series& series, int frame) {
  // With points at frames 2, 5 and 9, frame 6 gives the point of 9, and so does frame 12. Here too
  // an empty series is not allowed: stepping back from end() needs an element.
  auto it = series.m_framePositions.lower_bound(frame);
  if (it == series.m_framePositions.end()) --it;
  return it->second;
}

// The field has a fixed size and may be filled to its last byte without a terminating zero, so the
// length is bounded by the field.
std::string SharedDigest(const StateSync::WorldState& world) {
  char field[MultiplayerClient::kMultiTrackingHashBytes];
  std::memcpy(field, world.GetFixedBlock() + StateSync::WorldState::MULTI_TRACKING_HASH, sizeof(field));
  return std::string(field, strnlen(field, sizeof(field)));
}

}  // namespace

void OnionTrackingManager::TakeSharedSeries(int frame) {
  StateSync::WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  if (!world || !world->HasFixedBlock() || !world->IsDirty()) return;
  const std::string digest = SharedDigest(*world);
  // Returning during a drag leaves m_lastSeriesHash unchanged, so the set still counts as new on a
  // later call.
  if (digest == m_lastSeriesHash || m_isDragging.first || m_isDragging.second) return;
  // Read into a local map first: if reading throws, the current series, their handles and the last
  // digest are all as before.
  std::map<int, OnionPointSeries> shared;
  try {
    world->GetLargeRecordStore().ReadOnionSeriesMap(StateSync::LargeRecordStore::MULTI_TRACKING_SERIES, shared);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The shared onion tracking series are unreadable (%s); the local ones stay",
                      error.what());
    return;
  }
  // Has to come before the clear, because the series hold the pointers by which the scene finds
  // the handles.
  for (const auto& [id, series] : m_series) m_objectScene->RemoveObject(series.m_grabHandle, kDefaultGroup);
  m_series.clear();
  m_lastSeriesHash = digest;
  for (auto& [id, series] : shared) {
    // Nothing to show or grab; every writer deletes a series with its last point.
    if (series.m_framePositions.empty()) continue;
    // Each series gets a new handle, so one that a caller kept from before the exchange no longer
    // finds a series.
    auto handle = std::make_shared<InteractivePoint>();
    handle->SetPositionAndRotation(PositionUpTo(series, frame), glm::mat4(1.0f));
    series.m_grabHandle = handle;
    series.m_isGrabHandleDirty = false;
    m_objectScene->AddObject(handle, kDefaultGroup);
    m_series.emplace(id, std::move(series));
  }
}

void OnionTrackingManager::Update(BaseProject* project, GeometryRenderer* renderer, LabelTextureFactory* labels) {
  const float radius = ConfigManager::GetVariable<float>("radiusMultiplier");
  VoxelProject* voxelProject = BaseProject::ToVoxelProject(project);
  if (!voxelProject) return;
  // Hidden points must not be grabbed either, so their handles are disabled. The loop further down
  // enables them again once points are shown.
  if (!m_showPoints) {
    for (auto& entry : m_series) {
      if (entry.second.m_grabHandle) entry.second.m_grabHandle->enabled = false;
    }
    return;
  }
  const int frame = voxelProject->GetCurrentFrameId();
  // Comes before the loop because it may replace the whole map and all handles.
  TakeSharedSeries(frame);
  m_objectScene->RemoveUnused();

  glm::vec3 labelOffset(0.0f);
  if (const ITransformation* transformation = project->GetTransformation()) {
    // The third column of the inverse transform is the outer z axis expressed in project space, so
    // labels are shifted along that axis however the volume is turned.
    labelOffset = kLabelDistance * glm::vec3(transformation->GetInverseTransform()[2]);
  }
  const bool showNumbers = ConfigManager::GetVariable<bool>("showOnionSeriesNumbers");
  for (auto& [id, series] : m_series) {
    const InteractiveObjectPtr& handle = series.m_grabHandle;
    if (series.m_framePositions.empty() || !handle) continue;
    // Goes before the grab check: a freshly loaded handle still has no proper position, and a grab
    // would record that as the point.
    if (series.m_isGrabHandleDirty) {
      handle->SetPositionAndRotation(PositionFrom(series, frame), glm::mat4(1.0f));
      series.m_isGrabHandleDirty = false;
    }
    if (handle->grabbed) {
      // Overwrites the point of this frame or adds one if the series has none here.
      series.m_framePositions[frame] = handle->position;
      SaveSeries(id, series);
    }
    handle->enabled = true;

    const auto atFrame = series.m_framePositions.find(frame);
    // Looked up after the grab was recorded, so a point added just now is already seen.
    const auto after = series.m_framePositions.lower_bound(frame);
    const bool hasPrevious = after != series.m_framePositions.begin();
    const glm::vec3 current = PositionUpTo(series, frame);
    // A handle being dragged does not jump when the frame changes: its position was recorded for
    // this frame above, so current is where it already is.
    if (frame != m_lastFrame) handle->SetPositionAndRotation(current, glm::mat4(1.0f));
    // Without a renderer the handles are still placed and recorded; only the drawing is left out.
    if (!renderer) continue;

    const glm::ivec3 rgb = series.m_color;
    if (hasPrevious) {
      // The line fades in from alpha 0 at the previous point to 40 at the current one. With points
      // at 2, 5 and 9 and frame 5 it runs from 2 to 5.
      renderer->AddVertex(std::prev(after)->second, radius * kLineSize, glm::ivec4(rgb, 0));
      renderer->AddVertex(current, radius * kLineSize, glm::ivec4(rgb, 40));
      renderer->CommitLineStrip();
    }
    const float pointSize = radius * GetOnionPointRadius();
    if (m_highlightedPoint && m_highlightedPoint == handle) {
      // The same spot at 1.15 times the size, 0.00345 instead of 0.003 with a multiplier of 1,
      // which gives the point a coloured rim.
      renderer->AddVertex(current, pointSize * kHighlightScale, kHighlightColor);
    }
    // A frame without a point of its own shows the nearest one in a fifth of the colour: red {240,
    // 0, 15} becomes {48, 0, 3}.
    const glm::ivec3 shown = atFrame != series.m_framePositions.end() ? rgb : rgb / 5;
    renderer->AddVertex(current, pointSize, glm::ivec4(shown, 255));
    renderer->CommitPoints();

    if (showNumbers) {
      // Cached by id, which is all the label shows, so a colour change needs no new texture. An
      // entry that is still null is tried again on the next call.
      std::shared_ptr<QX::Texture>& texture = m_seriesLabels[id];
      if (!texture && labels) {
        const int style = TextEngine::GetInstance().GetStyleIndex("Large");
        texture = labels->GetTexture(std::to_string(id), glm::vec4(255.0f), glm::vec4(0.0f, 0.0f, 0.0f, 1.0f), style,
                                     kLabelTextureSize, true);
      }
      renderer->AddVertex(current + labelOffset, kLabelSize, kLabelVertexColor);
      renderer->SetTexture(texture, kLabelTextureSize, kLabelTextureHalfSize);
      renderer->CommitBillboards();
    }
  }
  if (renderer) renderer->CommitPoints();
  // Set only after the loop, which compares against the old value to notice a frame change.
  m_lastFrame = frame;

  if (!renderer || !ConfigManager::GetVariable<bool>("showOnionTrails")) return;
  for (const auto& [id, series] : m_series) {
    auto it = series.m_framePositions.lower_bound(frame);
    if (it == series.m_framePositions.begin()) continue;
    // Walks back from the last point before the current frame to the first: with points at 2, 5
    // and 9 and frame 9 the strip is 5, 2. The current point is not part of it.
    while (it != series.m_framePositions.begin()) {
      --it;
      renderer->AddVertex(it->second, kTrailSize, glm::ivec4(series.m_color, 100));
    }
    renderer->CommitLineStrip();
  }
}
