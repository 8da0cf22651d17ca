// CountProofreader: checks a finished count statistically. The counting
// points inside a box are divided into regions of at most 100 points; the
// user proofreads every step-th region from a random start, adding missed
// points and deleting wrong ones, and the corrected counts of the sampled
// regions estimate the true total with a 95 percent interval.
//
// The live run exists between Setup and Stop; Stop keeps its results as the
// session, which the counting-point manager stores under "proofSession"
// (project coordinates, not divided by the voxel size).
//
// Dividing stops before regions drop below one voxel on a divided axis or
// outnumber the points: points sharing one place can never be split, so the
// last division is kept with its over-full region.
//
// Threads: the thread that drives the project.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

#include "foundation/annotationrecords/annotationrecords.h"
#include "projectfileio/dbaccessor.h"

class BaseProject;
class GeometryRenderer;
class RoomManager;

class CountProofreader {
 public:
  using ProofSession = Annotation::ProofSession;
  using Box = std::pair<glm::vec3, glm::vec3>;
  struct Statistics {
    float mean = 0.0f;
    float standardDeviation = 0.0f;
    float samplingError = 0.0f;
  };

  static constexpr int kMaxPointsPerRegion = 100;
  static constexpr const char* kSessionKey = "proofSession";

  // The random start is seeded from the time.
  CountProofreader();
  explicit CountProofreader(uint32_t seed) : m_random(seed) {}
  void SetSeed(uint32_t seed) { m_random.seed(seed); }

  // Takes the accessor and loads the stored session (empty when absent or
  // unreadable, logged).
  void InjectDB(const ProjectIO::DBAccessor& db);
  // Forgets the regions, the sample and the counters; bounds, region size,
  // region count, step and current region stay.
  void Reset();
  void SetBounds(const glm::vec3& min, const glm::vec3& max) { m_bounds = {min, max}; }
  Box GetBounds() const { return m_bounds; }
  // Divides the bounds into regions over the points (inside the bounds).
  void Setup(const std::vector<glm::vec3>& points);

  void Start();
  // False, changing nothing, when the next sampled region lies past the end.
  bool NextRegion();
  // current - step before the move; the move happens only when that is >= 0.
  int PreviousRegion();
  // Fills the session from the live run, then clears the run as Reset does.
  void Stop();
  // Restores the live run from the session.
  void Resume();

  void CountAddition(bool add);
  void CountDeletion(bool add);

  Statistics ComputeStatistics() const;
  // The current region; with "showProofRegionOvelap" grown by a tenth of the
  // region size on every side.
  Box GetRegionBox() const;
  bool HasRegions() const { return !m_regionCorners.empty(); }
  int GetStep() const { return m_step; }
  // Steps below 1 are taken as 1.
  void SetStep(int step) { m_step = step < 1 ? 1 : step; }
  // The largest step of the coverage table, 2 without one.
  int GetMaxStep() const;
  // 100 with fewer than two table entries; 0 for a step the table lacks.
  float GetPercentForStep(int step) const;
  ProofSession GetSession() const { return m_session; }
  // Empties the session and deletes the stored one.
  void ClearSession();

  // The session's results as room lines.
  void PrintResults(RoomManager* room) const;
  // During a run: time the current region, show the live statistics, draw
  // the region and clip the project's volume to it.
  void Update(float dt, GeometryRenderer* renderer, RoomManager* room, BaseProject* project);

  // The live run, for the tools and the menus.
  const std::vector<glm::vec3>& GetRegionCorners() const { return m_regionCorners; }
  const std::map<int, int>& GetCountPerRegion() const { return m_countPerRegion; }
  const std::map<int, float>& GetSecondsPerRegion() const { return m_secondsPerRegion; }
  const std::map<int, float>& GetPercentPerStep() const { return m_percentPerStep; }
  const std::vector<int32_t>& GetSampledRegions() const { return m_sampledRegions; }
  glm::vec3 GetRegionSize() const { return m_regionSize; }
  int GetRegionCount() const { return m_regionCount; }
  int GetRegionsProofed() const { return m_regionsProofed; }
  int GetCurrentRegion() const { return m_currentRegion; }
  float GetPercentProofed() const { return m_percentProofed; }
  int GetOriginalCount() const { return m_originalCount; }
  int GetAdditions() const { return m_additions; }
  int GetDeletions() const { return m_deletions; }

 private:
  // Region volume over box volume; one region's share when the box is flat.
  double RegionShare() const;
  // One division with d parts per divided axis; false when a region holds
  // more than the limit (the counts are still filled).
  bool Divide(int d, const glm::vec3& extent, const std::vector<glm::vec3>& points);

  Box m_bounds{glm::vec3(0.0f), glm::vec3(0.0f)};
  std::vector<glm::vec3> m_regionCorners;
  std::vector<int32_t> m_sampledRegions;
  std::map<int, float> m_secondsPerRegion;
  std::map<int, int> m_countPerRegion;
  std::map<int, float> m_percentPerStep;
  int32_t m_originalCount = 0;
  glm::vec3 m_regionSize{0.0f};
  int32_t m_deletions = 0;
  int32_t m_additions = 0;
  int32_t m_regionCount = 0;
  int32_t m_regionsProofed = 0;
  int32_t m_currentRegion = 0;
  int32_t m_step = 1;
  float m_percentProofed = 0.0f;
  ProjectIO::DBAccessor m_db;
  ProofSession m_session;
  std::mt19937 m_random;
};
