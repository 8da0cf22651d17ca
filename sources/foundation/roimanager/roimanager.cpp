/*
 * Keeps a box-shaped region of a voxel project: m_min and m_max are the live box in project
 * coordinates, and m_roiList holds the saved ones, whose meta records are in voxel units. SetRoiBB
 * clamps a new box to the project, fits it to the slice and the resolution level, and hands it to
 * the octree and renderer through SetShowRoi. DrawBox rebuilds the corners and edges that
 * DragCorner and DragEdge work from, so a drag needs a box that has been drawn. InjectDB fills the
 * list and sets the id counters that SaveRoiMeta uses. Saved ids are positive, temporary ones
 * negative, and 0 means the live box.
 */
#include "foundation/roimanager/roimanager.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include <glm/common.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vector_relational.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/annotationrecords/annotationrecords.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "foundation/countingpointmanager/countproofreader.h"
#include "foundation/voxels/raster.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/usergeometrysync.h"
#include "keyframemanager/keyframemanager.h"
#include "multiplayer/multiplayerclient.h"
#include "projectfileio/datatypes.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtextengine/textengine.h"

namespace {

constexpr const char* kMetaFamily = "roiMeta::";
constexpr const char* kMaskFamily = "roiMask::";
constexpr const char* kMinFamily = "roiMin::";
constexpr const char* kMaxFamily = "roiMax::";
// int32 id, then min and max as six float32.
constexpr size_t kMetaBytes = 28;

const glm::ivec4 kLockedColor(10, 160, 10, 255);
const glm::ivec4 kUnlockedColor(158, 43, 17, 255);
const glm::ivec4 kHighlightColor(25, 235, 15, 255);
constexpr float kBoxLineSize = 0.002f;
constexpr float kHandleSize = 0.005f;
constexpr float kHighlightedHandleSize = 0.0075f;
constexpr float kLabelVertexSize = 0.0012f;
constexpr float kLeaderSize = 0.0008f;

bool DemoMode() { return ConfigManager::GetVariable<bool>("demoMode"); }

// The axis normal to the segmentation plane, -1 for none.
int PlaneAxis() {
  const int axis = ConfigManager::GetVariable<int>("imagingPlaneFor2DSegmentation");
  // Other settings become -1, which no axis index equals, so the plane tests in the loops over the
  // axes simply do not match.
  return axis >= 0 && axis <= 2 ? axis : -1;
}

// A truncated count; non-finite or out-of-range values (a zero voxel size)
// give 0 rather than an undefined conversion.
int TruncatedInt(double value) {
  if (!std::isfinite(value) || value >= double(std::numeric_limits<int>::max()) ||
      value <= double(std::numeric_limits<int>::min()))
    return 0;
  return static_cast<int>(value);
}

bool AllFinite(const float* values, int count) {
  for (int i = 0; i < count; ++i)
    if (!std::isfinite(values[i])) return false;
  return true;
}

glm::vec3 CornerOf(const glm::vec3& min, const glm::vec3& max, int i) {
  // The corner number is a bit pattern: 4 picks the maximum in x, 2 in y and 1 in z. Corner 0 is
  // the minimum, 7 the maximum, and 5 is (max.x, min.y, max.z). DragCorner builds its numbers with
  // the same bits.
  return glm::vec3(i & 4 ? max.x : min.x, i & 2 ? max.y : min.y, i & 1 ? max.z : min.z);
}

}  // namespace

// The two corners of a pair differ in exactly one bit, so an edge runs along one axis and its ends
// agree on the other two. ClampEdgeDrag relies on that.
const std::pair<int, int> ROIManager::kEdgeCorners[kEdgeCount] = {
    {0, 1}, {0, 2}, {0, 4}, {7, 6}, {7, 5}, {7, 3}, {6, 4}, {5, 4}, {2, 3}, {1, 3}, {1, 5}, {2, 6}};

bool ROIManager::aabbf::Extend(const glm::vec3& point) {
  // Has to be tested before the box grows, as afterwards the point would be inside. A point on the
  // border counts as inside.
  const bool outside = glm::any(glm::lessThan(point, min)) || glm::any(glm::greaterThan(point, max));
  min = glm::min(min, point);
  max = glm::max(max, point);
  return outside;
}

// Puts saved regions first in ascending order, then temporary ones in the order they were made: 1,
// 2, 5, -1, -2, -7. Id 0 has no place in this order; InjectDB skips such records.
bool ROIManager::RoiMetaCompare(const RoiMeta& a, const RoiMeta& b) {
  if (a.id > 0 && b.id > 0) return a.id < b.id;
  if (a.id > 0) return b.id <= 0;
  if (a.id < 0 && b.id < 0) return a.id > b.id;
  return false;
}

// ---- The project ----

VoxelProject* ROIManager::Project() const {
  // Null without a core, and callers check the result before they use it.
  if (!m_core) return nullptr;
  return BaseProject::ToVoxelProject(m_attached ? m_core->GetAttachedProject() : m_core->GetProject());
}

bool ROIManager::ProjectBox(glm::vec3& lo, glm::vec3& hi) const {
  VoxelProject* project = Project();
  const ITransformation* transformation = project ? project->GetTransformation() : nullptr;
  if (!transformation) return false;
  const ITransformation::Box box = transformation->GetBoundingBox();
  // Orders the corners per axis, so callers can count on lo being no greater than hi.
  lo = glm::min(box.min, box.max);
  hi = glm::max(box.min, box.max);
  return true;
}

glm::vec3 ROIManager::VoxelSize() const {
  VoxelProject* project = Project();
  // A voxel size of one keeps divisions by it defined when there is no valid project.
  if (!project || project->GetProject().GetStatus() != ProjectIO::PS_VALID) return glm::vec3(1.0f);
  return project->GetProject().GetVoxelSize();
}

glm::vec3 ROIManager::ClampToProject(glm::vec3 p) const {
  glm::vec3 lo, hi;
  // Without a project box the point comes back unchanged.
  if (!ProjectBox(lo, hi)) return p;
  for (int i = 0; i < 3; ++i) {
    if (p[i] > hi[i]) p[i] = hi[i];
    if (p[i] < lo[i]) p[i] = lo[i];
  }
  return p;
}

glm::vec3 ROIManager::Normalised(const glm::vec3& p, float flat) const {
  glm::vec3 lo, hi;
  // The flat value stands in where no position can be computed. Callers pass 0 for the minimum and
  // 1 for the maximum, so such an axis is covered whole. On an axis from 2 to 10, position 4 gives
  // (4 - 2) / 8 = 0.25.
  if (!ProjectBox(lo, hi)) return glm::vec3(flat);
  glm::vec3 out;
  for (int i = 0; i < 3; ++i) {
    const float extent = hi[i] - lo[i];
    // A one-slice axis has no extent: the whole of it, not NaN.
    out[i] = extent > 0.0f ? (p[i] - lo[i]) / extent : flat;
  }
  return out;
}

// m_extent is a copy derived from the corners and must be refreshed whenever the size of the box
// changes: IsRoiValid, GetROIDataSize and the labels read it instead of the corners.
void ROIManager::UpdateExtent() { m_extent = glm::abs(m_max - m_min); }

// ---- Records ----

void ROIManager::InjectDB(ProjectIO::DBAccessor accessor) {
  m_db = std::move(accessor);
  // Drops the regions of the previous store before reading, so a store without records leaves an
  // empty list.
  m_roiList.clear();
  m_roiCount = 0;
  const glm::vec3 voxelSize = Annotation::ReadVoxelSize(m_db);
  int largest = 0;
  int smallest = 0;
  const std::string prefix = m_db.ExperimentKey(kMetaFamily);
  for (ProjectIO::DBIterator it(m_db, prefix.c_str()); it.IsValid(); it.Next()) {
    const std::string_view value = it.GetValueView();
    if (value.empty()) continue;
    // A longer record is accepted; what follows the first 28 bytes is not read.
    if (value.size() < kMetaBytes) {
      LOG_WITH_POSITION(LOG_WARNING, "The region record %s is too short (%zu bytes); it is skipped",
                        it.GetKey().c_str(), value.size());
      continue;
    }
    RoiMeta meta;
    float corners[6];
    // Copied byte by byte because the view promises no alignment for an int or a float.
    std::memcpy(&meta.id, value.data(), 4);
    std::memcpy(corners, value.data() + 4, sizeof corners);
    // Id 0 is refused because GetROIDataSize uses it for the live box.
    if (!AllFinite(corners, 6) || meta.id == 0) {
      LOG_WITH_POSITION(LOG_WARNING, "The region record %s holds no usable box; it is skipped", it.GetKey().c_str());
      continue;
    }
    glm::vec3 a(corners[0], corners[1], corners[2]);
    glm::vec3 b(corners[3], corners[4], corners[5]);
    if (glm::any(glm::greaterThan(a, b))) {
      LOG_WITH_POSITION(LOG_WARNING, "The region record %s has its corners swapped; they are reordered",
                        it.GetKey().c_str());
    }
    // Records hold voxel units and memory holds project coordinates: with a voxel size of 0.5, a
    // stored 40 becomes 20.
    meta.bb.min = glm::min(a, b) * voxelSize;
    meta.bb.max = glm::max(a, b) * voxelSize;
    m_roiList.push_back(meta);
    ++m_roiCount;
    largest = std::max(largest, meta.id);
    smallest = std::min(smallest, meta.id);
  }
  std::sort(m_roiList.begin(), m_roiList.end(), RoiMetaCompare);
  // New ids start past the loaded ones so that they replace no record: ids 3, 7 and -2 lead to 8
  // and -3 next, and an empty store to 1 and -1.
  m_nextId = std::max(largest + 1, 1);
  m_nextTemporaryId = std::min(smallest - 1, -1);
}

void ROIManager::StoreCorners(int id) {
  const std::optional<std::string> minKey = Annotation::FullKey(m_db, Annotation::RecordKey(kMinFamily, id));
  const std::optional<std::string> maxKey = Annotation::FullKey(m_db, Annotation::RecordKey(kMaxFamily, id));
  // Both keys are resolved before the first write, so a missing key does not leave a new minimum
  // beside an old maximum.
  if (!minKey || !maxKey) return;
  m_db.PutVec3(*minKey, m_min);
  m_db.PutVec3(*maxKey, m_max);
}

void ROIManager::SaveRoiMeta(bool temporary) {
  // A box with both corners at the origin counts as not set and is not saved.
  if (m_min == glm::vec3(0.0f) && m_max == glm::vec3(0.0f)) return;
  if (MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr)
    client->UpdateROI({m_min, m_max}, true, temporary);

  // The two counters run away from each other, so the sign alone tells the kinds apart. The new
  // region also becomes the selected one, even when demo mode stores no meta record.
  const int id = temporary ? m_nextTemporaryId-- : m_nextId++;
  m_selectedId = id;
  RoiMeta meta;
  meta.id = id;
  meta.bb.min = m_min;
  meta.bb.max = m_max;
  m_roiList.push_back(meta);
  // Restores the order InjectDB set up, since the new region was appended at the end.
  std::sort(m_roiList.begin(), m_roiList.end(), RoiMetaCompare);
  ++m_roiCount;

  if (!DemoMode()) {
    if (const std::optional<std::string> key = Annotation::FullKey(m_db, Annotation::RecordKey(kMetaFamily, id))) {
      const glm::vec3 voxelSize = Annotation::ReadVoxelSize(m_db);
      // The reverse of the multiplication in InjectDB.
      const glm::vec3 a = m_min / voxelSize;
      const glm::vec3 b = m_max / voxelSize;
      const float corners[6] = {a.x, a.y, a.z, b.x, b.y, b.z};
      // Bytes 0 to 3 hold the id, 4 to 15 the minimum and 16 to 27 the maximum; InjectDB reads the
      // same offsets.
      std::string value(kMetaBytes, '\0');
      const int32_t stored = id;
      std::memcpy(value.data(), &stored, 4);
      std::memcpy(value.data() + 4, corners, sizeof corners);
      m_db.Put(key->c_str(), value);
    }
  }
  StoreCorners(id);
}

void ROIManager::EraseROI(int id, bool keepMeta) {
  const auto found =
      std::find_if(m_roiList.begin(), m_roiList.end(), [id](const RoiMeta& meta) { return meta.id == id; });
  if (found == m_roiList.end()) return;
  m_roiList.erase(found);
  // The count is kept beside the list and has to change with it.
  --m_roiCount;
  if (DemoMode()) return;
  // With keepMeta the region leaves the list while its meta record stays, so the next InjectDB
  // brings it back.
  if (!keepMeta) m_db.Delete(Annotation::RecordKey(kMetaFamily, id).c_str());
  m_db.Delete(Annotation::RecordKey(kMaskFamily, id).c_str());
}

uint64_t ROIManager::GetROIDataSize(int id, int channels) const {
  glm::vec3 extent(0.0f);
  // Id 0 measures the live box. An id that is not in the list leaves the extent at zero, and the
  // result is 0 bytes.
  if (id == 0) {
    extent = m_extent;
  } else {
    for (const RoiMeta& meta : m_roiList) {
      if (meta.id != id) continue;
      extent = glm::abs(meta.bb.max - meta.bb.min);
      break;
    }
  }
  if (channels == 0) return 0;
  VoxelProject* project = Project();
  if (!project || project->GetProject().GetStatus() != ProjectIO::PS_VALID) return 0;
  ProjectIO::Project& store = project->GetProject();
  const size_t bytesPerVoxel =
      Raster::GetBytesPerVoxel(ProjectIO::DataTypeAndChannelToRasterType(store.GetDataType(), channels));
  const glm::vec3 voxelSize = store.GetVoxelSize();
  // Voxels per axis first: the physical volume truncated to an integer would
  // be 0 for any box under one unit cubed.
  double voxels = 1.0;
  for (int i = 0; i < 3; ++i) {
    // Written as a negation so that a NaN voxel size is refused along with zero and negative ones.
    if (!(voxelSize[i] > 0.0f)) return 0;
    // Rounding absorbs float error: 10 units at a voxel size of 0.1 come out slightly under 100,
    // and truncating would lose a whole layer.
    voxels *= std::round(double(extent[i]) / double(voxelSize[i]));
  }
  // Multiplied as doubles because the product can exceed 64 bits. 100 x 100 x 50 voxels of 2 bytes
  // over 10 frames make 10,000,000 bytes.
  const double bytes = voxels * double(bytesPerVoxel) * double(std::max(store.GetFrameCount(), 0));
  // As a double this literal is 2 to the power of 64, so larger results, and NaN, give the maximum
  // instead of an undefined conversion.
  if (!(bytes < 18446744073709551615.0)) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bytes);
}

std::string ROIManager::ConvertROIDataSizeToString(uint64_t bytes) {
  const double x = static_cast<double>(bytes);
  const char* unit = " B";
  double value = x;
  // The units are decimal and the comparisons strict: exactly 1000 is still shown in bytes, while
  // 1500 is shown as 1.50 in KB.
  if (x > 1e12) {
    unit = " TB";
    value = x * 1e-12;
  } else if (x > 1e9) {
    unit = " GB";
    value = x * 1e-9;
  } else if (x > 1e6) {
    unit = " MB";
    value = x * 1e-6;
  } else if (x > 1000) {
    unit = " KB";
    value = x * 0.001;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %s", value, unit);
  return text;
}

// ---- Undo id pairs ----

void ROIManager::PushUndoIdPair(IdPair pair) {
  // Refusing pairs that start with 0 keeps {0, 0} free as PopUndoIdPair's answer for an empty
  // stack. Pairs that change nothing are dropped as well.
  if (pair.first == 0 || pair.first == pair.second) return;
  // Compares with the top alone, so the same pair can be stored again after a different one.
  if (!m_undoIdPairs.empty() && m_undoIdPairs.back() == pair) return;
  m_undoIdPairs.push_back(pair);
}

ROIManager::IdPair ROIManager::PopUndoIdPair() {
  if (m_undoIdPairs.empty()) return {0, 0};
  const IdPair top = m_undoIdPairs.back();
  m_undoIdPairs.pop_back();
  return top;
}

// ---- Flags ----

void ROIManager::SetIsRoiDrawn(bool drawn) {
  m_drawn = drawn;
  // Leaves 2-D mode whichever value is passed.
  m_2DSegmentationMode = false;
}

void ROIManager::SetIs2DSegmentationMode(bool on) {
  m_2DSegmentationMode = on;
  // Switching 2-D mode on ends the mask octree resizing; switching it off does not bring that
  // back.
  if (on) m_resizingForMaskOctree = false;
}

bool ROIManager::ResetNeedRunCountShader() {
  // Reads and clears in one call, so a request is answered with true once.
  const bool need = m_needRunCountShader;
  m_needRunCountShader = false;
  return need;
}

void ROIManager::SetColocChannels(int index, int channel) {
  VXASSERT(index == 0 || index == 1, "coloc channel index %d is not 0 or 1", index);
  // The check is repeated after the assertion so that a wrong index does not write outside the
  // array if execution goes on.
  if (index == 0 || index == 1) m_colocChannels[index] = channel;
}

// ---- The box ----

void ROIManager::RefreshCountsForRoi() {
  // Asks the core for its current project instead of going through Project() and its choice by
  // m_attached.
  VoxelProject* current = m_core ? m_core->GetCurrentProject() : nullptr;
  CountingPointManager* points = current ? current->GetCountingPointManager() : nullptr;
  if (!points || points->GetState() != 0) return;
  if (CountProofreader* proof = current->GetCountProofreader()) proof->Reset();
  points->SetAreMenusDirty({true, true});
}

void ROIManager::SetRoiBB(const glm::vec3& a, const glm::vec3& b, bool show) {
  // The two points can be any opposite corners. They are sorted before clamping, and clamping both
  // to the same limits keeps their order.
  m_min = ClampToProject(glm::min(a, b));
  m_max = ClampToProject(glm::max(a, b));
  if (m_2DSegmentationMode) {
    // Comes before the limit, which keeps the range on the plane axis as it finds it and so needs
    // the slice already in place. Both steps can move the corners, so the extent and SetShowRoi
    // have to follow them.
    Perform2DSegmentationSlice();
    LimitRoiForFixedResolutionLevel();
  }
  UpdateExtent();
  SetShowRoi(show);
  RefreshCountsForRoi();
}

void ROIManager::SetShowRoi(bool show) {
  // Set before the project is looked up, so the choice is kept even without one.
  m_showRoi = show;
  VoxelProject* project = Project();
  if (!project) return;
  RenderSchemes* schemes = project->GetRenderSchemes();
  RenderSchemes::Render* render = schemes ? schemes->GetCurrentRender() : nullptr;
  // Holds the renderer for the length of the call; it can be null, hence the tests below.
  const std::shared_ptr<DenseVoxelRenderer> renderer = project->GetDVR().lock();
  if (show) {
    if (render) render->EnableOption("ROI", true, false);
    project->GetOctree()->SetRoi(m_min, m_max);
    // The renderer takes the box as fractions of the project, whereas the octree above gets
    // project coordinates.
    if (renderer) renderer->SetRoi(Normalised(m_min, 0.0f), Normalised(m_max, 1.0f), false);
  } else {
    // The option stays on for a hidden box while the renderer has mask data.
    if (render) render->EnableOption("ROI", renderer && renderer->HasMaskData(), false);
    if (renderer) renderer->SetRoi(glm::vec3(0.0f), glm::vec3(0.0f), true);
  }
}

void ROIManager::DragCorner(glm::vec3& target) {
  // Written back through the reference, so the caller sees where the handle really ended up.
  target = ClampToProject(target);
  const int highlighted = m_highlightedCorner;
  if (highlighted >= 0 && highlighted < static_cast<int>(m_corners.size())) {
    // The position from the last DrawBox. Comparing it with m_min tells which side of the box the
    // handle is on, and exact equality works because CornerOf copies the values unchanged.
    const glm::vec3 c = m_corners[size_t(highlighted)];
    const int plane = PlaneAxis();
    int corner = 0;
    for (int i = 0; i < 3; ++i) {
      if (m_2DSegmentationMode && i == plane) continue;
      // The bit CornerOf uses for this axis: 4 for x, 2 for y, 1 for z.
      const int bit = 4 >> i;
      if (c[i] == m_min[i]) {
        m_min[i] = target[i];
        // A handle pulled past the opposite side changes its number. With x from 0 to 10, corner 0
        // dragged to x = 12 gains bit 4 and becomes corner 4.
        if (target[i] > m_max[i]) corner |= bit;
      } else {
        m_max[i] = target[i];
        if (target[i] > m_min[i]) corner |= bit;
      }
    }
    if (corner != highlighted) {
      m_highlightedCorner = corner;
      // After such a crossing the minimum can lie above the maximum; sorting restores the order,
      // in that example to x from 10 to 12.
      const glm::vec3 lo = glm::min(m_min, m_max);
      const glm::vec3 hi = glm::max(m_min, m_max);
      m_min = lo;
      m_max = hi;
    }
    RefreshCountsForRoi();
  }
  VoxelProject* current = m_core ? m_core->GetCurrentProject() : nullptr;
  // The limit can shrink the box and works on sorted corners, so it runs after the swap and before
  // the extent is refreshed.
  if (current && current->GetOctree()->GetIsLevelFixed()) LimitRoiForFixedResolutionLevel();
  UpdateExtent();
}

// The target is the new midpoint of the edge, but the whole box moves with it. For each axis, high
// and low say how far the box reaches beyond that midpoint, and the target is held back by that
// much.
glm::vec3 ROIManager::ClampEdgeDrag(glm::vec3 target, const Edge& edge) const {
  glm::vec3 boxLo, boxHi;
  const bool bounded = ProjectBox(boxLo, boxHi);
  for (int i = 0; i < 3; ++i) {
    const float lo = std::min(m_min[i], m_max[i]);
    const float size = std::abs(m_max[i] - m_min[i]);
    const float e1 = edge.first[i];
    const float e2 = edge.second[i];
    float high = 0.0f;
    float low = 0.0f;
    // The edge lies on the lower side of this axis, so the whole size is above it. With a box from
    // 2 to 6 in a project ending at 10, high is 4 and a target of 8 is held at 6.
    if (e1 == lo && e2 == lo) {
      high = size;
    } else if (e1 != lo && e2 != lo) {
      low = -size;
    } else {
      // The edge runs along this axis, so half its length lies on either side of the midpoint.
      high = std::abs(e1 - e2) / 2.0f;
      low = -high;
    }
    if (!bounded) continue;
    if (target[i] + high > boxHi[i]) target[i] = boxHi[i] - high;
    if (target[i] + low < boxLo[i]) target[i] = boxLo[i] - low;
  }
  return target;
}

void ROIManager::DragEdge(glm::vec3& target) {
  const int highlighted = m_highlightedEdge;
  if (highlighted < 0 || highlighted >= static_cast<int>(m_edges.size())) return;
  const Edge edge = m_edges[size_t(highlighted)];
  target = ClampEdgeDrag(target, edge);
  // How far the edge midpoint moves. Both corners get the same shift, so the size stays the same
  // and the extent needs no update.
  glm::vec3 delta = target - (edge.first + edge.second) * 0.5f;
  const int plane = PlaneAxis();
  const bool snapped = m_2DSegmentationMode && plane >= 0;
  const glm::vec3 voxelSize = VoxelSize();
  if (snapped) {
    // Moves across the plane in whole voxels, so the box stays on a slice: with a voxel size of
    // 0.5, a shift of 1.3 is 2.6 voxels, rounds to 3 and becomes 1.5.
    delta[plane] = std::round(delta[plane] / voxelSize[plane]) * voxelSize[plane];
    // A voxel size of zero gives no finite shift; the box then stays where it is on this axis.
    if (!std::isfinite(delta[plane])) delta[plane] = 0.0f;
    m_areMenusDirty = {true, true};
  }
  m_min += delta;
  m_max += delta;
  if (snapped) {
    glm::vec3 lo, hi;
    const float bbMin = ProjectBox(lo, hi) ? lo[plane] : 0.0f;
    // Slices count from 1 at the lower face of the project: a minimum of 4 with a voxel size of
    // 0.5 and a project starting at 0 is slice 9.
    m_sliceNumber = TruncatedInt((double(m_min[plane]) - bbMin) / voxelSize[plane] + 1.0);
  }
  RefreshCountsForRoi();
}

void ROIManager::LimitRoiForFixedResolutionLevel() {
  VoxelProject* project = Project();
  if (!project) return;
  const OctreeDriver* octree = project->GetOctree();
  // The driver reports its level limit also when the level is not fixed.
  const int level = octree->GetIsLevelFixed() ? octree->GetFixedLevel() : 0;
  if (level < 1) return;
  glm::vec3 lo, hi;
  if (!ProjectBox(lo, hi)) return;
  // The share of the project one cell spans per axis, halved with every level: 0.5 at level 1,
  // 0.25 at level 2, 0.125 at level 3.
  const float f = level == 2 ? 0.25f : std::pow(0.5f, float(level));
  const glm::vec3 cell = (hi - lo) * f;
  // A project without extent on an axis would lead to a division by zero below, so the box is left
  // as it is.
  if (cell.x == 0.0f || cell.y == 0.0f || cell.z == 0.0f) return;

  int n[3];
  for (int i = 0; i < 3; ++i) n[i] = TruncatedInt(std::ceil(double(m_max[i] - m_min[i]) / cell[i]));
  const glm::vec3 center = (m_max + m_min) * 0.5f;
  const int64_t cache = octree->GetMaxCachedBlockCount();
  // One more cell per axis is counted because a box that is not aligned to the grid can reach into
  // an extra one. The first factor is widened so that the product is computed in 64 bits.
  const auto fits = [&] { return cache >= int64_t(n[0] + 1) * (n[1] + 1) * (n[2] + 1); };
  if (fits()) return;
  bool lowered = false;
  while (true) {
    // Takes one cell at a time off the longest axis, x before y before z on a tie. With 4, 2, 2
    // cells and room for 40 blocks, 5 * 3 * 3 = 45 is too many; 3, 2, 2 gives 4 * 3 * 3 = 36 and
    // fits. It ends at one cell per axis even if that is still too many.
    const int m = std::max({n[0], n[1], n[2]});
    if (m <= 1) break;
    for (int i = 0; i < 3; ++i) {
      if (n[i] != m) continue;
      --n[i];
      lowered = true;
      break;
    }
    if (fits()) break;
  }
  if (!lowered) return;
  const glm::vec3 before[2] = {m_min, m_max};
  // The box is rebuilt around its old centre with a whole number of cells per axis; the clamp
  // below can still cut it at the project border.
  const glm::vec3 half = glm::vec3(float(n[0]), float(n[1]), float(n[2])) * cell * 0.5f;
  m_min = ClampToProject(center - half);
  m_max = ClampToProject(center + half);
  const int plane = PlaneAxis();
  // The plane axis gets its old range back, since in 2-D mode that range is the chosen slice.
  if (m_2DSegmentationMode && plane >= 0) {
    m_min[plane] = before[0][plane];
    m_max[plane] = before[1][plane];
  }
}

bool ROIManager::IsRoiValid() const {
  // A hidden box restricts nothing, so it passes.
  if (!m_showRoi) return true;
  const glm::vec3 voxels = m_extent / VoxelSize();
  // Needs two voxels on each axis, so a shown box of one slice, as Perform2DSegmentationSlice
  // makes it, does not pass.
  return voxels.x >= 2.0f && voxels.y >= 2.0f && voxels.z >= 2.0f;
}

ROIManager::aabbf ROIManager::GetNormalizedRoiForMarchingCubes() const {
  aabbf box;
  if (!m_showRoi) {
    // A hidden box stands for the whole volume.
    box.min = glm::vec3(0.0f);
    box.max = glm::vec3(1.0f);
    return box;
  }
  const glm::vec3 a = Normalised(m_min, 0.0f);
  const glm::vec3 b = Normalised(m_max, 1.0f);
  box.min = glm::min(a, b);
  box.max = glm::max(a, b);
  return box;
}

// ---- 2-D segmentation ----

int ROIManager::Get2DSegmentationSliceCount() const {
  const int plane = PlaneAxis();
  glm::vec3 lo, hi;
  if (plane < 0 || !ProjectBox(lo, hi)) return 0;
  // A plane axis from 0 to 10 with a voxel size of 0.5 has 20 slices. TruncatedInt turns a voxel
  // size of zero into 0 slices.
  return TruncatedInt(double(hi[plane] - lo[plane]) / double(VoxelSize()[plane]));
}

void ROIManager::Set2DSegmentationSlice(int slice) {
  // Changes the number alone; the box moves when Perform2DSegmentationSlice runs.
  m_sliceNumber = slice <= 0 ? 1 : std::min(slice, Get2DSegmentationSliceCount());
  m_areMenusDirty = {true, true};
}

void ROIManager::Perform2DSegmentationSlice() {
  const int plane = PlaneAxis();
  glm::vec3 lo, hi;
  if (!m_2DSegmentationMode || plane < 0 || !ProjectBox(lo, hi)) return;
  // Applied again here because the number may have been set under another plane or project.
  m_sliceNumber = std::min(m_sliceNumber, Get2DSegmentationSliceCount());
  const float voxel = VoxelSize()[plane];
  // Slice 1 starts at the lower face, so slice 3 with a voxel size of 0.5 and a start of 0 covers
  // 1.0 to 1.5.
  m_min[plane] = float(m_sliceNumber - 1) * voxel + lo[plane];
  m_max[plane] = m_min[plane] + voxel;
  UpdateExtent();
  // A locked box belongs to the selected region, so its stored corners follow the slice.
  if (m_locked) StoreCorners(m_selectedId);
}

// ---- Drawing ----

void ROIManager::DrawBox(GeometryRenderer* renderer) {
  if (!renderer) return;
  const KeyFrameManager* keyFrames = m_core ? m_core->GetKeyFrameManager() : nullptr;
  const bool capturing = keyFrames && keyFrames->GetIsCapturing();
  if (!m_showRoi || capturing || !m_drawBoundingBox) {
    // Without a drawn box there are no handles. Clearing them and the highlights keeps DragCorner
    // and DragEdge from moving a box by positions that are no longer shown.
    m_corners.clear();
    m_edges.clear();
    m_highlightedCorner = -1;
    m_highlightedEdge = -1;
    return;
  }
  const glm::ivec4 lineColor = m_locked ? kLockedColor : kUnlockedColor;
  UserGeometrySync noRecording;
  renderer->AddWireBox(&noRecording, m_min, m_max, glm::mat4(1.0f), -1.0f, kBoxLineSize, lineColor);

  // Filled for a locked box too, although its handles are not drawn; a corner's index is its bit
  // pattern from CornerOf.
  m_corners.resize(kCornerCount);
  for (int i = 0; i < kCornerCount; ++i) m_corners[size_t(i)] = CornerOf(m_min, m_max, i);
  m_edges.resize(kEdgeCount);
  for (int i = 0; i < kEdgeCount; ++i)
    m_edges[size_t(i)] = {m_corners[size_t(kEdgeCorners[i].first)], m_corners[size_t(kEdgeCorners[i].second)]};

  if (!m_locked || m_resizingForMaskOctree) {
    for (int i = 0; i < kCornerCount; ++i) {
      const bool lit = i == m_highlightedCorner;
      renderer->AddVertex(m_corners[size_t(i)], lit ? kHighlightedHandleSize : kHandleSize,
                          lit ? kHighlightColor : kUnlockedColor);
    }
    for (int i = 0; i < kEdgeCount; ++i) {
      const bool lit = i == m_highlightedEdge;
      const Edge& edge = m_edges[size_t(i)];
      renderer->AddVertex((edge.first + edge.second) * 0.5f, lit ? kHighlightedHandleSize : kHandleSize,
                          lit ? kHighlightColor : kUnlockedColor);
    }
    renderer->CommitSWCSpheres();
  }
  if (ConfigManager::GetVariable<bool>("roiShowDimensions") && m_core)
    DrawDimensionBillboard(m_core->GetLabelTextureFactory(), renderer, Project());
}

void ROIManager::DrawDimensionBillboard(LabelTextureFactory* factory, GeometryRenderer* renderer,
                                        VoxelProject* project) {
  if (!factory || !renderer || !project) return;
  TextEngine& engine = TextEngine::GetInstance();
  const int style = engine.GetStyleIndex("ScaleBar");
  const glm::ivec4 white(255, 255, 255, 255);
  const glm::ivec4 leaderColor = m_locked ? glm::ivec4(10, 160, 10, 100) : glm::ivec4(158, 43, 17, 100);
  const int plane = PlaneAxis();
  glm::vec3 lo, hi;
  // Falls back to 0 when no plane is set or the project has no box.
  const float bbMin = plane >= 0 && ProjectBox(lo, hi) ? lo[plane] : 0.0f;
  const std::string unit = project->GetProjectUnit();
  for (int i = 0; i < 3; ++i) {
    glm::vec3 anchor = m_min;
    // The middle of the box edge that starts at the minimum corner and runs along this axis.
    anchor[i] = (m_min[i] + m_max[i]) * 0.5f;
    // Moves the label outwards by 5 % of the box size on every axis: for a box from 0 to 10, the x
    // label goes from (5, 0, 0) to (4.5, -0.5, -0.5).
    const glm::vec3 position = anchor + 0.05f * (m_min - m_max);
    char text[128];
    if (m_2DSegmentationMode && i == plane) {
      // Counts slices from 1, as DragEdge does.
      std::snprintf(text, sizeof text, "Slice %.2f", (m_min[plane] - bbMin) / VoxelSize()[plane] + 1.0f);
    } else {
      std::snprintf(text, sizeof text, "%.2f %s", m_extent[i], unit.c_str());
    }
    const glm::ivec2 measured = engine.MeasureText(text, white, style);
    const glm::ivec2 size(measured.x + 16, measured.y);
    const std::shared_ptr<QX::Texture> texture =
        factory->GetTexture(text, glm::vec4(white), glm::vec4(0.0f, 0.0f, 0.0f, 1.0f), style, size, false);
    renderer->AddVertex(position, kLabelVertexSize, glm::ivec4(0, 0, 0, 255));
    renderer->SetTexture(texture, size, size / 2);
    // Closes the label before the two leader vertices are added, so that they form a line strip of
    // their own.
    renderer->CommitBillboards();
    renderer->AddVertex(position, kLeaderSize, leaderColor);
    renderer->AddVertex(anchor, kLeaderSize, leaderColor);
    renderer->CommitLineStrip();
  }
}
