// Temporary points and proofreading runs of the counting-point manager.
#include <glm/common.hpp>
#include <glm/geometric.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <memory>

#include "core/core.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "foundation/countingpointmanager/countproofreader.h"
#include "foundation/countingpointmanager/detail/countingkeys.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"

using namespace Counting;

// Looked up from the current project at each call and not kept, so a change of project is
// followed; callers have to test for null.
CountProofreader* CountingPointManager::Proofreader() const {
  VoxelProject* project = m_core ? m_core->GetCurrentProject() : nullptr;
  return project ? project->GetCountProofreader() : nullptr;
}

void CountingPointManager::ClearProofSession() {
  if (CountProofreader* proof = Proofreader()) proof->ClearSession();
}

// The addition is credited to the proofreader's current region, whatever the position, and it is
// counted now, not when the point is later committed.
void CountingPointManager::AddTempPoint(const glm::vec3& position) {
  if (CountProofreader* proof = Proofreader()) proof->CountAddition(true);
  m_tempPoints.push_back(position);
  MarkChanged();
}

// With commit, the temporary points become permanent ones in the automatic count's colour, each
// with a fresh id. Without it, they are set aside as the last temporary points, from which
// ChooseTempPointsList can bring them back. The temporary list ends up empty either way.
void CountingPointManager::ClearTempPoints(bool commit) {
  if (commit) {
    const bool store = WritesAllowed() && m_db.IsOpen();
    // Stored positions are divided by the voxel size while those in memory are not: with a voxel
    // size of 0.5, a coordinate of 10 is stored as 20.
    const glm::vec3 reciprocal = store ? 1.0f / Annotation::ReadVoxelSize(m_db) : glm::vec3(1.0f);
    // One write for the whole batch: a count of many points commits at the
    // speed of the store, and a failure leaves none of them half stored.
    ProjectIO::DBWriteBatch batch(m_db);
    m_points.reserve(m_points.size() + m_tempPoints.size());
    // Every key shares the experiment's family prefix: built once, each id
    // written after it in place rather than two new strings a point.
    std::string key = store ? ProjectIO::DBAccessor::MakeKey(m_db.GetCurrentExperiment(), kFamily) : std::string();
    const size_t prefix = key.size();
    const size_t family = std::strlen(kFamily);
    for (const glm::vec3& position : m_tempPoints) {
      const ColorPoint point{position, m_autoCountColor, m_uniqueID};
      ++m_uniqueID;
      m_points.push_back(point);
      if (!store) continue;
      // A 32-bit id needs at most 11 characters, and to_chars writes no terminator, so the length
      // is taken from the returned pointer.
      char digits[16];
      const size_t length = size_t(std::to_chars(digits, digits + sizeof digits, point.uniqueID).ptr - digits);
      // Both the family with the id and the full key with the experiment have a length limit. A
      // point over either one stays in the list and in the counts but is not put into the batch.
      if (family + length > Annotation::kMaxRecordKeyLength || prefix + length > Annotation::kMaxFullKeyLength) {
        Annotation::FullKey(m_db, Annotation::RecordKey(kFamily, point.uniqueID));  // refused and logged there
        continue;
      }
      // Cutting back to the prefix removes the previous id; without it, id 8 following id 7 would
      // be written under 78.
      key.resize(prefix);
      key.append(digits, length);
      ColorPoint stored = point;
      stored.position *= reciprocal;
      batch.PutColorPoint(key, stored);
    }
    const int added = static_cast<int>(m_tempPoints.size());
    if (added > 0) m_countMap[m_autoCountColor] += added;
    m_totalCount += added;
    if (store) {
      // The next free id goes into the same write as the points, so a stored point cannot be left
      // beside an older counter that would hand out its id again.
      batch.PutExperimentInt(kUniqueIDKey, m_uniqueID);
      if (!batch.Write()) LOG_WITH_POSITION(LOG_ERROR, "The committed counting points could not be stored");
    }
    // Published whatever the size: a peer's next state would otherwise
    // replace the list without them, and sessions do not store them.
    SyncCountingPoints();
  } else {
    if (m_db.IsOpen()) m_db.PutVec3List(m_db.ExperimentKey(kLastTempPointsKey), m_tempPoints);
    m_lastTempPoints = m_tempPoints;
  }
  m_tempPoints.clear();
  std::lock_guard<std::mutex> lock(m_tempPointsMutex);
  m_drawTempPoints = false;
}

// Settles which temporary points go on: the current ones, or the set that ClearTempPoints put
// aside. The set is dropped in both cases, so a second call with false would empty the current
// list.
void CountingPointManager::ChooseTempPointsList(bool keepCurrent) {
  if (!keepCurrent) m_tempPoints = m_lastTempPoints;
  if (m_db.IsOpen()) m_db.Delete(kLastTempPointsKey);
  m_drawLastTempPoints = false;
  m_lastTempPoints.clear();
}

// Reset, SetBounds and Setup run in this order because Setup divides the bounds it finds and does
// not clear the addition and deletion counters. The box is the drawn ROI, or else the volume's
// bounding box. A non-null proofreader implies a core and a project, so neither is tested again.
void CountingPointManager::SetupProofreading() {
  CountProofreader* proof = Proofreader();
  if (!proof) return;
  proof->Reset();
  VoxelProject* project = m_core->GetCurrentProject();
  const ROIManager* roi = project->GetROIManager();
  glm::vec3 a(0.0f), b(0.0f);
  if (roi && roi->GetIsRoiDrawn()) {
    a = roi->GetMin();
    b = roi->GetMax();
  } else if (const ITransformation* transformation = project->GetTransformation()) {
    const ITransformation::Box box = transformation->GetBoundingBox();
    a = box.min;
    b = box.max;
  }
  const glm::vec3 min = glm::min(a, b);
  const glm::vec3 max = glm::max(a, b);
  proof->SetBounds(min, max);
  std::vector<glm::vec3> candidates;
  for (const ColorPoint& point : m_points) {
    // A colour without a visibility entry gets one set to hidden, so its points stay out of the
    // run.
    if (!m_colorVisible.try_emplace(point.color, false).first->second) continue;
    if (Inside(point.position, min, max)) candidates.push_back(point.position);
  }
  proof->Setup(candidates);
}

void CountingPointManager::StartProofreading() {
  m_state = 1;
  if (CountProofreader* proof = Proofreader()) proof->Start();
  SetDrawTempPoints(true);
}

void CountingPointManager::ResumeProofreading() {
  m_state = 1;
  if (CountProofreader* proof = Proofreader()) proof->Resume();
  SetDrawTempPoints(true);
}

// Commits the temporary points, then lets the proofreader turn the live run into its session;
// GetSession has to follow Stop, which fills it. The additions were counted as the points were
// placed, so committing does not change them.
void CountingPointManager::StopProofreading() {
  ClearTempPoints(true);
  m_state = 0;
  CountProofreader* proof = Proofreader();
  if (proof) {
    proof->Stop();
    if (WritesAllowed() && m_db.IsOpen())
      m_db.PutProofSession(m_db.ExperimentKey(CountProofreader::kSessionKey), proof->GetSession());
  }
  m_areMenusDirty = {true, true};

  // The volume was clipped to the last region: give the clipping back.
  VoxelProject* project = m_core ? m_core->GetCurrentProject() : nullptr;
  if (project) {
    ROIManager* roi = project->GetROIManager();
    if (roi && roi->GetIsRoiDrawn()) {
      roi->SetShowRoi(true);
    } else {
      // Undoes for the whole volume what Update does for a region: the octree gets the full box
      // again, with its corners sorted, and the scheme's ROI option and the dense renderer's
      // region are reset.
      if (const ITransformation* transformation = project->GetTransformation()) {
        const ITransformation::Box box = transformation->GetBoundingBox();
        project->GetOctree()->SetRoi(glm::min(box.min, box.max), glm::max(box.min, box.max));
      }
      RenderSchemes* schemes = project->GetRenderSchemes();
      if (RenderSchemes::Render* render = schemes ? schemes->GetCurrentRender() : nullptr)
        render->EnableOption("ROI", false, false);
      if (const std::shared_ptr<DenseVoxelRenderer> dvr = project->GetDVR().lock())
        dvr->SetRoi(glm::vec3(0.0f), glm::vec3(0.0f), true);
    }
  }
  m_proofOutputTimer = 0.0f;
}

// Scans both lists. An id of -2 stands for a temporary point and also for no point found, in which
// case the position is zero. Temporary points come first and the comparison is strict, so they win
// a tie.
std::pair<int, glm::vec3> CountingPointManager::GetNearestProofPoint(const glm::vec3& position) const {
  std::pair<int, glm::vec3> nearest{-2, glm::vec3(0.0f)};
  float best = 1e12f;
  for (const glm::vec3& point : m_tempPoints) {
    const float distance = glm::distance(point, position);
    if (distance < best) {
      best = distance;
      nearest = {-2, point};
    }
  }
  for (const ColorPoint& point : m_points) {
    const float distance = glm::distance(point.position, position);
    if (distance < best) {
      best = distance;
      nearest = {point.uniqueID, point.position};
    }
  }
  return nearest;
}

void CountingPointManager::EraseProofPoint(const glm::vec3& position, int id) {
  CountProofreader* proof = Proofreader();
  // The match is exact float equality, so the position should be one handed out by
  // GetNearestProofPoint. Erasing a temporary point takes back its addition and is no deletion:
  // 100 points, one added and erased again, still end at 100.
  const auto temp = std::find(m_tempPoints.begin(), m_tempPoints.end(), position);
  if (temp != m_tempPoints.end()) {
    m_tempPoints.erase(temp);
    if (proof) proof->CountAddition(false);
    return;
  }
  const auto found = std::find_if(m_points.begin(), m_points.end(),
                                  [id](const ColorPoint& point) { return point.uniqueID == id; });
  // Only a point that went is a deletion: a miss would skew the estimate.
  if (found == m_points.end()) return;
  if (proof) proof->CountDeletion(true);
  --m_totalCount;
  // The colour is read through the iterator, so this has to come before the erase that invalidates
  // it.
  --m_countMap[found->color];
  m_points.erase(found);
  if (WritesAllowed() && m_db.IsOpen()) m_db.Delete(Annotation::RecordKey(kFamily, id).c_str());
}

// The moved point goes to the back of the list. The proofreader's counters are left alone, since
// replacing a temporary point is neither an addition nor a deletion.
void CountingPointManager::MoveProofPoint(const glm::vec3& from, const glm::vec3& to) {
  const auto temp = std::find(m_tempPoints.begin(), m_tempPoints.end(), from);
  if (temp != m_tempPoints.end()) m_tempPoints.erase(temp);
  m_tempPoints.push_back(to);
}
