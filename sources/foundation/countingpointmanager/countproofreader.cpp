/*
 * Cuts a box into equal regions, tracks a user's corrections in a sample of them and extrapolates
 * to the whole box. Setup needs the bounds and fills the corners, the counts and the coverage
 * table; Start picks the first region, and NextRegion and PreviousRegion move by the step.
 * CountAddition and CountDeletion correct the current region's count, while Update adds to its
 * time, by which ComputeStatistics tells visited regions from the rest. Stop copies the live run
 * into the session and clears it, and Resume copies it back.
 */
#include "foundation/countingpointmanager/countproofreader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>

#include <glm/common.hpp>

#include "configsettings/configmanager.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "geometryrenderer/geometryrenderer.h"
#include "projects/baseproject.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "vrscene/roommanager.h"

namespace {

// The x axis when it is at most a third of both others, else y, else z; -1
// when none is: a thin axis is not divided.
int ThinAxis(const glm::vec3& e) {
  // Equality counts as thin: (100, 100, 30) gives 2 because 90 is at most 100, while (10, 20, 100)
  // gives -1. When two axes are flat, the earlier one is returned.
  if (3.0f * e.x <= e.y && 3.0f * e.x <= e.z) return 0;
  if (3.0f * e.y <= e.x && 3.0f * e.y <= e.z) return 1;
  if (3.0f * e.z <= e.y && 3.0f * e.z <= e.x) return 2;
  return -1;
}

// Five parts make 25 regions with a thin axis and 125 without. The 64-bit type matters because the
// cube leaves the 32-bit range from 1291 parts on.
int64_t RegionsFor(int64_t d, int thin) { return thin >= 0 ? d * d : d * d * d; }

// The corner values along one axis, in the order the regions run: each one
// the last plus the size, until the last reaches the end (or, unbounded,
// `count` values). A size too small to move the sum ends the row.
std::vector<float> AxisCorners(float start, float size, float end, bool bounded, int64_t count) {
  std::vector<float> values{start};
  while (static_cast<int64_t>(values.size()) < count) {
    const float last = values.back();
    const float next = last + size;
    // From 0 to 100 with size 25 this gives 0, 25, 50 and 75. Rounding can leave a sum just short
    // of the end and add one more value, so callers use the row's real length.
    if (bounded && next >= end) break;
    if (next == last) break;
    values.push_back(next);
  }
  return values;
}

// The indices j with values[j] <= v <= values[j] + size: at most the last
// value not above v and the one before it.
int Cells(const std::vector<float>& values, float size, float v, int out[2]) {
  // With corners 0, 25, 50, 75 and size 25, a value of 50 lies in cells 2 and 1, and 60 in cell 2
  // alone. A value below the first corner makes this -1 and yields no cell.
  const int last = static_cast<int>(std::upper_bound(values.begin(), values.end(), v) - values.begin()) - 1;
  int n = 0;
  for (int j = last; j >= 0 && j >= last - 1; --j) {
    if (values[size_t(j)] <= v && v <= values[size_t(j)] + size) out[n++] = j;
  }
  return n;
}

// Maps a point into the box's 0 to 1 range: 30 between 10 and 50 becomes 0.5. Nothing is clamped,
// so a region box grown beyond the bounds gives values outside that range.
glm::vec3 Normalised(const glm::vec3& p, const glm::vec3& lo, const glm::vec3& hi, float flat) {
  glm::vec3 out;
  for (int i = 0; i < 3; ++i) {
    const float extent = hi[i] - lo[i];
    // A one-slice axis has no extent: the whole of it, not NaN.
    out[i] = extent > 0.0f ? (p[i] - lo[i]) / extent : flat;
  }
  return out;
}

constexpr const char* kColor = "<c#20a0d0ff>";

}  // namespace

CountProofreader::CountProofreader()
    : m_random(static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count())) {}

void CountProofreader::InjectDB(const ProjectIO::DBAccessor& db) {
  m_db = db;
  m_session = ProofSession();
  try {
    m_session = m_db.GetProofSession(m_db.ExperimentKey(kSessionKey), ProofSession());
  } catch (const std::exception& error) {
    m_session = ProofSession();
    LOG_WITH_POSITION(LOG_WARNING, "The stored proofreading session is unreadable (%s); it is ignored",
                      error.what());
  }
}

// Additions and deletions are cleared here and not by Setup, so a new run that skipped this call
// would carry on the old totals.
void CountProofreader::Reset() {
  m_regionCorners.clear();
  m_sampledRegions.clear();
  m_secondsPerRegion.clear();
  m_countPerRegion.clear();
  m_percentPerStep.clear();
  m_additions = 0;
  m_deletions = 0;
  m_regionsProofed = 0;
  m_originalCount = 0;
}

double CountProofreader::RegionShare() const {
  const glm::vec3 extent = glm::abs(m_bounds.second - m_bounds.first);
  const double box = double(extent.x) * extent.y * extent.z;
  // A 100-unit cube cut into two parts an axis gives 125000 over 1000000, or 0.125. A flat box has
  // no volume to divide by, so 16 regions there count as 0.0625 each.
  if (box > 0.0) return double(m_regionSize.x) * m_regionSize.y * m_regionSize.z / box;
  return m_regionCount > 0 ? 1.0 / m_regionCount : 1.0;
}

bool CountProofreader::Divide(int d, const glm::vec3& extent, const std::vector<glm::vec3>& points) {
  const int thin = ThinAxis(extent);
  m_regionSize = extent / static_cast<float>(d);
  // The thin axis keeps its full extent, so the regions form a single layer across it.
  if (thin >= 0) m_regionSize[thin] = extent[thin];
  const int64_t count = RegionsFor(d, thin);
  m_regionCount = static_cast<int32_t>(count);

  // Regions run along x, then y, then z; z is not bounded by the box.
  const glm::vec3& lo = m_bounds.first;
  const glm::vec3& hi = m_bounds.second;
  const std::vector<float> xs = AxisCorners(lo.x, m_regionSize.x, hi.x, true, count);
  const std::vector<float> ys = AxisCorners(lo.y, m_regionSize.y, hi.y, true, count);
  const int64_t perLayer = int64_t(xs.size()) * int64_t(ys.size());
  // Enough layers to hold all regions, using the real row lengths. Eight regions in rows of 2 by 2
  // need 2 layers; if rounding made a row of 3, a layer would hold 6 and 2 layers would still be
  // needed.
  const std::vector<float> zs = AxisCorners(lo.z, m_regionSize.z, hi.z, false, (count + perLayer - 1) / perLayer);

  m_regionCorners.clear();
  m_regionCorners.reserve(size_t(count));
  for (int64_t i = 0; i < count; ++i) {
    const int64_t layer = i / perLayer;
    // The z row ends early when the size is too small to move the sum. There are then fewer
    // corners than m_regionCount, which is why moves and lookups test against the corner list.
    if (layer >= int64_t(zs.size())) break;
    m_regionCorners.emplace_back(xs[size_t(i % int64_t(xs.size()))], ys[size_t((i / int64_t(xs.size())) % int64_t(ys.size()))],
                                 zs[size_t(layer)]);
  }

  // A point on a shared face counts in every region that has the face.
  std::vector<int32_t> counts(size_t(count), 0);
  for (const glm::vec3& p : points) {
    int cx[2], cy[2], cz[2];
    const int nx = Cells(xs, m_regionSize.x, p.x, cx);
    const int ny = Cells(ys, m_regionSize.y, p.y, cy);
    const int nz = Cells(zs, m_regionSize.z, p.z, cz);
    for (int a = 0; a < nz; ++a) {
      for (int b = 0; b < ny; ++b) {
        for (int c = 0; c < nx; ++c) {
          // The inverse of the corner order above: in a 2 by 2 by 2 division, region 5 has x 1, y
          // 0 and layer 1, and 1 + 2 * (0 + 2 * 1) is 5 again. The last layer may be partly used,
          // so indices from count on are dropped.
          const int64_t region = cx[c] + int64_t(xs.size()) * (cy[b] + int64_t(ys.size()) * cz[a]);
          if (region < count) ++counts[size_t(region)];
        }
      }
    }
  }
  m_countPerRegion.clear();
  bool fits = true;
  for (int64_t i = 0; i < count; ++i) {
    m_countPerRegion.emplace_hint(m_countPerRegion.end(), int(i), counts[size_t(i)]);
    // The loop goes on after an over-full region, so the counts are complete if Setup has to keep
    // this division.
    if (counts[size_t(i)] > kMaxPointsPerRegion) fits = false;
  }
  return fits;
}

void CountProofreader::Setup(const std::vector<glm::vec3>& points) {
  const int n = static_cast<int>(points.size());
  m_originalCount = n;
  const glm::vec3 extent = glm::abs(m_bounds.second - m_bounds.first);
  m_regionCorners.clear();
  m_countPerRegion.clear();
  m_secondsPerRegion.clear();
  m_percentPerStep.clear();

  // Few enough points, or none, need no division: the whole box is region 0 and step 1 covers 100
  // percent.
  if (n <= kMaxPointsPerRegion) {
    m_regionCorners.push_back(m_bounds.first);
    m_regionSize = extent;
    m_regionCount = 1;
    m_countPerRegion[0] = n;
    m_secondsPerRegion[0] = 0.0f;
    m_percentPerStep[1] = 100.0f;
    return;
  }

  const glm::vec3 voxel = m_db.IsOpen() ? Annotation::ReadVoxelSize(m_db) : glm::vec3(1.0f);
  const int thin = ThinAxis(extent);
  // Starts near the number of parts that an even spread would need, one lower because the loop
  // increments first. For 1000 points, 10 has a cube root of about 2.15, rounded up to 3, so the
  // first try is 3 parts.
  int d = static_cast<int>(std::ceil(std::cbrt(double(n / kMaxPointsPerRegion)))) - 1;
  for (;;) {
    ++d;
    if (Divide(d, extent, points)) break;
    // Points sharing a place fill a region however small it gets: stop
    // before regions drop below a voxel or outnumber the points.
    const int next = d + 1;
    // Bounds the loop. With 200 points in one spot and a large enough box, divisions run from 2 to
    // 5 parts; 6 would make 216 regions, more than the points, so the one with 125 is kept.
    bool further = RegionsFor(next, thin) <= n;
    for (int axis = 0; axis < 3; ++axis) {
      if (axis != thin && extent[axis] / float(next) < voxel[axis]) further = false;
    }
    if (!further) {
      LOG_WITH_POSITION(LOG_INFO, "Proofreading regions cannot be divided further; a region keeps more than %d points",
                        kMaxPointsPerRegion);
      break;
    }
  }

  // Zero seconds marks a region as not yet visited for ComputeStatistics.
  for (int i = 0; i < m_regionCount; ++i) m_secondsPerRegion.emplace_hint(m_secondsPerRegion.end(), i, 0.0f);
  const double share = RegionShare();
  m_percentProofed = static_cast<float>(m_regionsProofed * 100.0 * share);
  const int corners = static_cast<int>(m_regionCorners.size());
  // Coverage by step, counted from region 0: with 8 regions of 0.125 each, step 3 visits 3 of
  // them, or 37.5 percent. A start further along can visit fewer.
  for (int s = 1; s <= corners - 2; ++s)
    m_percentPerStep[s] = static_cast<float>(std::ceil(double(corners) / s) * 100.0 * share);
}

void CountProofreader::Start() {
  int first = 0;
  // The guard keeps the upper bound from falling below zero, which the distribution does not
  // permit. The region drawn counts as proofed at once.
  if (m_step > 1) first = std::uniform_int_distribution<int>(0, m_step - 2)(m_random);
  m_currentRegion = first;
  m_sampledRegions = {first};
  m_regionsProofed = 1;
  m_percentProofed = static_cast<float>(RegionShare() * 100.0);
}

bool CountProofreader::NextRegion() {
  const int next = m_currentRegion + m_step;
  if (next >= static_cast<int>(m_regionCorners.size())) return false;
  m_currentRegion = next;
  // After going back, a region can be reached a second time; it is then made current without being
  // counted again.
  if (std::find(m_sampledRegions.begin(), m_sampledRegions.end(), next) != m_sampledRegions.end()) return true;
  m_sampledRegions.push_back(next);
  ++m_regionsProofed;
  m_percentProofed = static_cast<float>(RegionShare() * m_regionsProofed * 100.0);
  return true;
}

// Going back leaves the sample and the proofed count as they are, and the unclamped result tells
// the caller when no move took place.
int CountProofreader::PreviousRegion() {
  const int previous = m_currentRegion - m_step;
  if (previous >= 0) m_currentRegion = previous;
  return previous;
}

void CountProofreader::CountAddition(bool add) {
  m_additions += add ? 1 : -1;
  m_countPerRegion[m_currentRegion] += add ? 1 : -1;
}

// False takes a deletion back. The signs are opposite to those in CountAddition because a deletion
// lowers the region's count.
void CountProofreader::CountDeletion(bool add) {
  m_deletions += add ? 1 : -1;
  m_countPerRegion[m_currentRegion] += add ? -1 : 1;
}

CountProofreader::Statistics CountProofreader::ComputeStatistics() const {
  std::vector<double> counts;
  for (const auto& [region, seconds] : m_secondsPerRegion) {
    // Regions without time were not visited and would pull the mean towards their uncorrected
    // counts. The current one is included even before its first Update.
    if (seconds <= 0.0f && region != m_currentRegion) continue;
    const auto found = m_countPerRegion.find(region);
    counts.push_back(found == m_countPerRegion.end() ? 0.0 : found->second);
  }
  Statistics statistics;
  if (counts.empty()) return statistics;
  double sum = 0.0;
  for (double c : counts) sum += c;
  const double mean = sum / double(counts.size());
  double squares = 0.0;
  for (double c : counts) squares += (c - mean) * (c - mean);
  // Divides by the number of samples, not by one less: counts 90, 100 and 110 give a mean of 100
  // and a deviation of about 8.16.
  const double deviation = std::sqrt(squares / double(counts.size()));
  const double total = m_regionCount;
  const double proofed = m_regionsProofed;
  double error = 0.0;
  if (total > 1.0 && proofed > 0.0) {
    const double t = proofed < 30.0 ? 4.3 : 1.96;
    // The first root shrinks the error as the sample nears the whole and makes it 0 when every
    // region is proofed; the max keeps its argument from going negative. With 3 of 27 regions and
    // a deviation of 8.16, the result is about 19.5 points a region.
    error = std::sqrt(std::max(0.0, (total - proofed) / (total - 1.0))) * (deviation / std::sqrt(proofed)) * t;
  }
  statistics.mean = static_cast<float>(mean);
  statistics.standardDeviation = static_cast<float>(deviation);
  statistics.samplingError = static_cast<float>(error);
  return statistics;
}

CountProofreader::Box CountProofreader::GetRegionBox() const {
  if (m_currentRegion < 0 || m_currentRegion >= static_cast<int>(m_regionCorners.size())) return m_bounds;
  glm::vec3 min = m_regionCorners[size_t(m_currentRegion)];
  glm::vec3 max = min + m_regionSize;
  // Growing the box affects the clipping alone; the counts and the drawn outline keep the plain
  // region size.
  if (ConfigManager::GetVariable<bool>("showProofRegionOvelap")) {
    min -= m_regionSize * 0.1f;
    max += m_regionSize * 0.1f;
  }
  return {min, max};
}

int CountProofreader::GetMaxStep() const { return m_percentPerStep.empty() ? 2 : m_percentPerStep.rbegin()->first; }

float CountProofreader::GetPercentForStep(int step) const {
  // A single region leaves one entry and a resumed run none, so both report 100 whatever the step.
  if (m_percentPerStep.size() < 2) return 100.0f;
  const auto found = m_percentPerStep.find(step);
  return found == m_percentPerStep.end() ? 0.0f : found->second;
}

void CountProofreader::Stop() {
  // Taken before Reset at the end empties the maps it is computed from.
  const Statistics statistics = ComputeStatistics();
  ProofSession& s = m_session;
  s.regionsProofed = m_regionsProofed;
  s.regionCount = m_regionCount;
  s.additions = m_additions;
  s.deletions = m_deletions;
  s.currentRegion = m_currentRegion;
  s.step = m_step;
  s.originalCount = m_originalCount;
  s.finalCount = m_originalCount + m_additions - m_deletions;
  // The mean of the visited regions applied to all of them: 27 regions at a mean of 100 predict
  // 2700 points.
  s.predictedTotal = static_cast<float>(m_regionCount) * statistics.mean;
  float seconds = 0.0f;
  for (const auto& [region, value] : m_secondsPerRegion) seconds += value;
  s.totalSeconds = seconds;
  s.percentProofed = m_percentProofed;
  s.mean = statistics.mean;
  s.standardDeviation = statistics.standardDeviation;
  s.samplingError = statistics.samplingError;
  s.regionSize = m_regionSize;
  s.boundsMin = m_bounds.first;
  s.boundsMax = m_bounds.second;
  s.sampledRegions = m_sampledRegions;
  s.regionCorners = m_regionCorners;
  s.secondsPerRegion = {m_secondsPerRegion.begin(), m_secondsPerRegion.end()};
  s.countPerRegion = {m_countPerRegion.begin(), m_countPerRegion.end()};
  Reset();
}

void CountProofreader::Resume() {
  const ProofSession& s = m_session;
  m_regionCount = s.regionCount;
  m_regionsProofed = s.regionsProofed;
  m_additions = s.additions;
  m_deletions = s.deletions;
  m_percentProofed = s.percentProofed;
  m_currentRegion = s.currentRegion;
  m_bounds = {s.boundsMin, s.boundsMax};
  m_regionSize = s.regionSize;
  m_regionCorners = s.regionCorners;
  m_sampledRegions = s.sampledRegions;
  m_secondsPerRegion = {s.secondsPerRegion.begin(), s.secondsPerRegion.end()};
  m_countPerRegion = {s.countPerRegion.begin(), s.countPerRegion.end()};
  SetStep(s.step);
  m_originalCount = s.originalCount;
  // The coverage table is not part of the session, so a resumed run has none and GetMaxStep falls
  // back to 2.
  m_percentPerStep.clear();
}

void CountProofreader::ClearSession() {
  m_session = ProofSession();
  if (m_db.IsOpen()) m_db.Delete(kSessionKey);
}

// Reads the session and not the live run, so it shows what the last Stop or InjectDB left there.
void CountProofreader::PrintResults(RoomManager* room) const {
  if (!room) return;
  const ProofSession& s = m_session;
  room->PushTextline("%sProofread Session Results:</c>", kColor);
  room->PushTextline("%sOriginal Count: %d</c>", kColor, s.originalCount);
  room->PushTextline("%sFinal Count: %d</c>", kColor, s.finalCount);
  room->PushTextline("%sTotal Count Predicted: %f points</c>", kColor, double(s.predictedTotal));
  room->PushTextline("%sFalse Negatives (Additions): %d</c>", kColor, s.additions);
  room->PushTextline("%sFalse Positives (Deletions): %d</c>", kColor, s.deletions);
  room->PushTextline("%s%d of %d Regions Proofed</c>", kColor, s.regionsProofed, s.regionCount);
  room->PushTextline("%sAverage Region Count: %f</c>", kColor, double(s.mean));
  room->PushTextline("%sAverage Region Variance: +/- %f</c>", kColor, double(s.standardDeviation));
  // The sampling error is per region and is scaled by the region count: about 19.5 over 27 regions
  // gives a margin of roughly 526 points.
  room->PushTextline("%sTotal Count After Correction: %f +/- %f</c>", kColor, double(s.predictedTotal),
                     double(s.regionCount) * double(s.samplingError));
  room->PushTextline("%sTotal Time to Proof: %f seconds</c>", kColor, double(s.totalSeconds));
  room->PushTextline("<c#606060ff>Statistics can be exported with counting points</c>");
  room->PushTextline("<c#606060ff>from the annotations menu.</c>");
}

void CountProofreader::Update(float dt, GeometryRenderer* renderer, RoomManager* room, BaseProject* project) {
  // Timed before the statistics are computed, so the current region's time and its place among the
  // visited regions are up to date in the lines below.
  m_secondsPerRegion[m_currentRegion] += dt;

  if (room) {
    const Statistics st = ComputeStatistics();
    const double total = m_regionCount;
    room->PushTextline("%sOriginal Count: %d</c>", kColor, m_originalCount);
    room->PushTextline("%sFinal Count: %d</c>", kColor, m_originalCount + m_additions - m_deletions);
    room->PushTextline("%sTotal Count Predicted: %f points</c>", kColor, total * st.mean);
    room->PushTextline("%sFalse Negatives (Additions): %d</c>", kColor, m_additions);
    room->PushTextline("%sFalse Positives (Deletions): %d</c>", kColor, m_deletions);
    room->PushTextline("%sAverage Region Count: %f</c>", kColor, double(st.mean));
    room->PushTextline("%sAverage Region Variance: +/- %f</c>", kColor, double(st.standardDeviation));
    room->PushTextline("%sTotal Count After Correction: %f +/- %f</c>", kColor, total * st.mean,
                       total * st.samplingError);
    room->PushTextline("%sCurrent Subregion Time: %f seconds</c>", kColor,
                       double(m_secondsPerRegion[m_currentRegion]));
  }

  const bool hasRegion = m_currentRegion >= 0 && m_currentRegion < static_cast<int>(m_regionCorners.size());
  if (renderer && hasRegion) {
    const glm::vec3 a = m_regionCorners[size_t(m_currentRegion)];
    const glm::vec3 b = a + m_regionSize;
    const glm::vec3 A(a.x, a.y, a.z), B(b.x, a.y, a.z), C(a.x, b.y, a.z), D(b.x, b.y, a.z);
    const glm::vec3 E(a.x, a.y, b.z), F(b.x, a.y, b.z), G(a.x, b.y, b.z), H(b.x, b.y, b.z);
    const std::pair<glm::vec3, glm::vec3> edges[12] = {{A, B}, {A, C}, {B, D}, {C, D}, {A, E}, {B, F},
                                                       {C, G}, {D, H}, {E, F}, {E, G}, {F, H}, {G, H}};
    // Each edge is a strip of its own, as the twelve cannot be drawn in one stroke without
    // repeating some. The first six, the low-z face and two edges leaving it, are green and the
    // others red.
    for (int i = 0; i < 12; ++i) {
      const glm::ivec4 color = i < 6 ? glm::ivec4(0, 255, 0, 255) : glm::ivec4(255, 0, 0, 255);
      renderer->AddVertex(edges[i].first, 0.0001f, color);
      renderer->AddVertex(edges[i].second, 0.0001f, color);
      renderer->CommitLineStrip();
    }
  }

  VoxelProject* volume = BaseProject::ToVoxelProject(project);
  if (!volume || !hasRegion) return;
  const Box region = GetRegionBox();
  // The octree takes the region in project coordinates, while the dense renderer below takes it
  // normalised to the volume's bounding box. StopProofreading gives both clippings back.
  volume->GetOctree()->SetRoi(region.first, region.second);
  RenderSchemes* schemes = volume->GetRenderSchemes();
  if (RenderSchemes::Render* render = schemes ? schemes->GetCurrentRender() : nullptr)
    render->EnableOption("ROI", true, false);
  const std::shared_ptr<DenseVoxelRenderer> dvr = volume->GetDVR().lock();
  const ITransformation* transformation = volume->GetTransformation();
  if (dvr && transformation) {
    const ITransformation::Box bb = transformation->GetBoundingBox();
    const glm::vec3 lo = glm::min(bb.min, bb.max);
    const glm::vec3 hi = glm::max(bb.min, bb.max);
    // The fallbacks 0 and 1 make a flat axis span the whole range instead of collapsing to a
    // point.
    dvr->SetRoi(Normalised(region.first, lo, hi, 0.0f), Normalised(region.second, lo, hi, 1.0f), false);
  }
}
