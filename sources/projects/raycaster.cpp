/*
 * Turns the value and weight sums of a ray cast into normalised profiles, locates a top and a
 * bottom on each ray, and draws the box, the rays and the labels. SetRayResults stores the
 * profiles and raises m_hasResults and m_needsProcessing; the next Update then runs FindSurfaces,
 * which calls Measure if a ray has height. With the preview skipped and no shared session, Update
 * saves, reports and resets in the same frame. In a shared session the box and the save signal
 * come from the world state, and MeasureShared drives the octree itself until the rays arrive.
 */
#include "projects/raycaster.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/geometric.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/raster.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/usergeometrysync.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxvr/qxvr.h"
#include "statesync/worldstate.h"
#include "vrscene/hud.h"
#include "vrscene/vrselector.h"

namespace {

std::atomic<int> g_sharedMeasureLimitMs{5000};

const glm::ivec4 kMarkerColor(127, 127, 127, 127);

// Screens boxes read from the world state. NaN compares unequal even to itself, so a box holding
// one would look new on every frame and be measured again and again.
bool IsFinite(const glm::mat4& m) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (!std::isfinite(m[c][r])) return false;
  return true;
}

// Drops w without dividing by it, so m must be affine.
glm::vec3 Apply(const glm::mat4& m, const glm::vec3& p) { return glm::vec3(m * glm::vec4(p, 1.0f)); }

}  // namespace

// Starts with one all-zero profile, so FindSurfaces before any cast sees a 1 x 1 grid without
// surfaces. The two flags are held by shared pointer so that they can outlive this object while a
// screenshot task still uses them.
RayCaster::RayCaster(Core* core)
    : m_core(core),
      m_histogram(256, glm::vec4(0.0f)),
      m_meanProfile(256, 0.0f),
      m_profiles(1, std::vector<float>(256, 0.0f)),
      m_exporting(std::make_shared<std::atomic<bool>>(false)),
      m_pngFailed(std::make_shared<std::atomic<bool>>(false)) {}

RayCaster::~RayCaster() {
  // Needs the GL context current; 0 means BindMapTexture never created a texture.
  if (m_mapTexture != 0) glDeleteTextures(1, &m_mapTexture);
}

// Negative limits become 0, which still allows one draw pass because MeasureShared checks the
// clock after drawing.
void RayCaster::SetSharedMeasureLimitMs(int milliseconds) { g_sharedMeasureLimitMs = std::max(0, milliseconds); }

// ---- ray results -------------------------------------------------------------

void RayCaster::SetRayResults(const std::vector<std::vector<float>>& values,
                              const std::vector<std::vector<float>>& /*auxiliary*/,
                              const std::vector<std::vector<float>>& weights) {
  if (values.empty() || values[0].empty()) return;
  const size_t n = values[0].size();
  // Every ray must carry all samples with their weights, or the grid and the
  // profiles would not match.
  bool ragged = weights.size() != values.size();
  // The !ragged test comes first so that weights[i] is not indexed when the two ray counts differ.
  for (size_t i = 0; !ragged && i < values.size(); ++i) ragged = values[i].size() != n || weights[i].size() != n;
  if (ragged) {
    LOG_WITH_POSITION(LOG_WARNING, "Ray results of uneven length were ignored (%zu rays).", values.size());
    return;
  }
  m_samplesPerRay = int(n);
  m_profiles = values;
  m_meanProfile.assign(n, 0.0f);
  std::vector<float> weightSum(n, 0.0f);
  for (size_t i = 0; i < values.size(); ++i) {
    std::vector<float>& profile = m_profiles[i];
    // The mean profile sums raw values and weights over all rays and divides at the end, so
    // heavier samples count more: values 10 and 90 with weights 1 and 3 give 100 / 4 = 25, not the
    // 20 that averaging 10 and 30 would give.
    for (size_t k = 0; k < n; ++k) {
      const float w = weights[i][k];
      weightSum[k] += w;
      m_meanProfile[k] += values[i][k];
      // A sample without weight repeats the one above it, which is already normalised, so a gap of
      // any length is filled from its upper edge. At k = 0 there is nothing to repeat and the raw
      // value stays.
      if (w != 0.0f) {
        profile[k] = w > 0.0f ? values[i][k] / w : 0.0f;
      } else if (k > 0) {
        profile[k] = profile[k - 1];
      }
    }
  }
  m_histogram.assign(256, glm::vec4(0.0f));
  float largest = 0.0f;
  for (size_t k = 0; k < n; ++k) {
    m_meanProfile[k] = weightSum[k] > 0.0f ? m_meanProfile[k] / weightSum[k] : 0.0f;
    // Spreads n samples over the 256 entries. With n = 64, sample 1 lands at 255 / 64 = 3.98,
    // entry 4, and entries 1 to 3 stay zero; where samples share an entry, the last one wins.
    const size_t entry = std::min<size_t>(255, size_t(std::round(double(k) * 255.0 / double(n))));
    m_histogram[entry] = glm::vec4(m_meanProfile[k]);
    largest = std::max(largest, m_meanProfile[k]);
  }
  // Scales the highest entry to 1; an all-zero profile is left alone to avoid dividing by zero.
  if (largest > 0.0f)
    for (glm::vec4& entry : m_histogram) entry /= largest;
  m_hasResults = true;
  m_needsProcessing = true;
  RebuildSiteCoords(values.size());
}

void RayCaster::RebuildSiteCoords(size_t rayCount) {
  // Cell centres in the box's local x (column) and z (row), in the same row-major order as the
  // rays. For 9 rays, n = 3 and the columns lie at -0.67, 0 and 0.67.
  const int n = int(std::sqrt(double(rayCount)));
  m_siteCoords.clear();
  for (int row = 0; row < n; ++row)
    for (int column = 0; column < n; ++column)
      m_siteCoords.emplace_back((column + 0.5f) / float(n) * 2.0f - 1.0f, (row + 0.5f) / float(n) * 2.0f - 1.0f);
}

void RayCaster::ComputeGridSize(const glm::vec3& voxelSize) {
  const glm::vec3 c0(m_boxTransform[0]);
  // The first column is half the box's local x edge, hence the factor 2. An edge 100 voxels long
  // gives round(0.8 * 100) = 80 rays along both sides of the grid.
  const float extent = glm::length(glm::vec3(2.0f * c0.x / voxelSize.x, 2.0f * c0.y / voxelSize.y,
                                             2.0f * c0.z / voxelSize.z));
  // A zero voxel edge gives infinity under a nonzero component, which ends at kMaxGridSize, but
  // NaN under a zero one, which ends at 1.
  float g = std::round(0.8f * extent);
  // A degenerate voxel size or box gives a non-number: the smallest grid.
  if (!std::isfinite(g)) g = std::isinf(g) ? float(kMaxGridSize) : 1.0f;
  g = std::clamp(g, 1.0f, float(kMaxGridSize));
  m_gridSize = glm::vec2(g, g);
}

// Fractions run along the ray from the top (0) to the bottom (1). They are stored as given, since
// FindSurfaces clamps the resulting indices; Update acts on the flag only while results are held.
void RayCaster::SetThresholds(float start, float end) {
  m_startFraction = start;
  m_endFraction = end;
  m_needsProcessing = true;
}

glm::vec3 RayCaster::GetBoxDimensions() const {
  return {glm::length(2.0f * glm::vec3(m_boxTransform[0])), glm::length(2.0f * glm::vec3(m_boxTransform[1])),
          glm::length(2.0f * glm::vec3(m_boxTransform[2]))};
}

void RayCaster::RequestExport() {
  m_exporting->store(true);
  // Re-arms Update, which serves each request once although m_exporting stays raised until the
  // export is finished.
  m_exportServed = false;
}

bool RayCaster::UsesMapTexture() const { return m_hasResults && m_mapRaster && m_mapMode != 3; }

// Uploads the slice anew on each call and needs the GL context current. Without a valid raster or
// a matching slice it returns before touching any GL state.
void RayCaster::BindMapTexture() {
  if (!m_mapRaster || !m_mapRaster->Valid()) return;
  const glm::ivec3 size = m_mapRaster->GetSize();
  if (m_mapMode < 0 || m_mapMode >= size.z) return;
  if (m_mapTexture == 0) glGenTextures(1, &m_mapTexture);
  glActiveTexture(GL_TEXTURE5);
  glBindTexture(GL_TEXTURE_2D, m_mapTexture);
  // Byte offset of the slice, with slices stored one after another: 4 bytes per voxel, 100 x 50
  // and mode 2 start at 40000. The upload reads four bytes per texel.
  const size_t slice = m_mapRaster->GetBytesPerVoxel() * size_t(m_mapMode) * size_t(size.x) * size_t(size.y);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, size.x, size.y, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               m_mapRaster->GetScanLinePtr(0, 0, false) + slice);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // Only level 0 is uploaded, and GL's default minifying filter expects mipmaps, so the texture
  // would be incomplete without this.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glActiveTexture(GL_TEXTURE0);
}

// Drops the box and the pending results but keeps profiles, sites, measured values and saved
// sites, so the last measurement can still be read.
void RayCaster::Reset() {
  m_histogram.assign(256, glm::vec4(0.0f));
  m_hasResults = false;
  m_needsProcessing = false;
  m_boxTransform = glm::mat4(0.0f);
}

// ---- surface detection -------------------------------------------------------

void RayCaster::FindSurfaces() {
  m_sites.clear();
  m_avgThickness = 0.0f;
  m_porosity = 0.0f;
  m_needsProcessing = false;
  const int n = int(m_profiles.empty() ? 0 : m_profiles[0].size());
  const int grid = int(std::sqrt(double(m_profiles.size())));
  if (n <= 0 || grid <= 0 || int(m_meanProfile.size()) < n) {
    m_hasMeasurement = false;
    return;
  }
  // Sample index of the threshold: with n = 256, a fraction of 0.25 gives round(63.75) = 64.
  const int start = std::clamp(int(std::round(float(n - 1) * m_startFraction)), 0, n - 1);
  const int end = std::clamp(int(std::round(float(n - 1) * m_endFraction)), 0, n - 1);
  // Reference level for the top surface: the mean at the start threshold or, if that is not
  // positive, the first positive mean between the thresholds. If none exists it is 0, and any
  // positive sample then counts as surface. The bottom mirrors this from the end threshold.
  float top = m_meanProfile[size_t(start)];
  if (!(top > 0.0f)) {
    top = 0.0f;
    for (int k = start + 1; k < end; ++k)
      if (m_meanProfile[size_t(k)] > 0.0f) {
        top = m_meanProfile[size_t(k)];
        break;
      }
  }
  float bottom = m_meanProfile[size_t(end)];
  if (!(bottom > 0.0f)) {
    bottom = 0.0f;
    for (int k = end - 1; k > start; --k)
      if (m_meanProfile[size_t(k)] > 0.0f) {
        bottom = m_meanProfile[size_t(k)];
        break;
      }
  }
  bool found = false;
  float largest = 0.0f;
  for (int i = 0; i < grid * grid; ++i) {
    const std::vector<float>& profile = m_profiles[size_t(i)];
    int t = -1, b = -1;
    // Searches inward from both ends of the whole ray, not just between the thresholds, for the
    // first sample above 10 % of its reference level.
    for (int j = 0, k = n - 1; j < n && (t < 0 || b < 0); ++j, --k) {
      if (t < 0 && profile[size_t(j)] > 0.1f * top) t = j;
      if (b < 0 && k >= 0 && profile[size_t(k)] > 0.1f * bottom) b = k;
    }
    // The two reference levels differ, so the hits can cross, or only the top may be found (b =
    // -1). Both collapse to the middle sample, giving zero height, which the search for the
    // largest difference ignores.
    if (t > b) t = b = (start + end) / 2;
    const float missing = 1.0f + 1.0f / float(n);
    // Sample centre as a local height: with n = 256, t = 64 gives 1 - 2 * 64.5 / 256 = 0.496. A
    // missing hit takes the height that index -1 would have, just above the box.
    const float topHeight = t < 0 ? missing : 1.0f - 2.0f * (float(t) + 0.5f) / float(n);
    const float bottomHeight = b < 0 ? missing : 1.0f - 2.0f * (float(b) + 0.5f) / float(n);
    m_sites.emplace_back(topHeight, bottomHeight, 0.0f);
    const float difference = topHeight - bottomHeight;
    if (difference != 0.0f && (!found || difference > largest)) {
      largest = difference;
      found = true;
    }
  }
  if (found && largest != 0.0f) {
    Measure();
  } else {
    // Nothing to measure: the values of an earlier measurement must not be
    // saved as this box's.
    LOG_WITH_POSITION(LOG_INFO, "The cast rays found no sample surfaces in the box.");
    m_hasMeasurement = false;
  }
}

// ---- per-frame step ----------------------------------------------------------

bool RayCaster::IsSessionShared() const {
  if (!m_core) return false;
  const MultiplayerClient* client = m_core->GetMultiplayerClient();
  const NarrationPlayer* narration = m_core->GetNarrationPlayer();
  // A client that is merely recording does not count as shared; Update handles that state itself.
  return (client && client->GetState() == MultiplayerClient::Connected) || (narration && narration->GetState() == 2);
}

void RayCaster::SaveAndReport(const glm::mat4& box) {
  SaveSite();
  ReportSite(box);
  // Must come last, because it zeroes the box that saving and reporting may still need.
  Reset();
  m_refresh = {1, 1};
}

void RayCaster::Update(float /*dt*/) {
  VoxelProject* project = m_core ? m_core->GetCurrentProject() : nullptr;
  if (m_hasResults) {
    // Held results are discarded when the project is gone or an export is running, so the box is
    // not drawn during the export.
    if (!project || m_exporting->load()) {
      Reset();
    } else {
      DrawBox(m_boxTransform);
      if (m_needsProcessing) {
        FindSurfaces();
        // In a shared session the save waits for the flag that FollowSharedState reads.
        if (m_skipPreview && !IsSessionShared()) {
          MultiplayerClient* client = m_core->GetMultiplayerClient();
          if (client && client->GetState() == MultiplayerClient::Recording) client->UpdateIsRayCasterSaved(true);
          const glm::mat4 box = m_boxTransform;
          SaveAndReport(box);
        }
      }
      if (m_showRays) DrawRays();
    }
  }
  if (m_exporting->load() && !m_exportServed) {
    m_exportServed = true;
    ExportSites();
  }
  // exchange clears the flag as it reads it, so each failure is shown once, and from the frame
  // thread rather than the task.
  if (m_pngFailed->exchange(false)) {
    LOG_WITH_POSITION(LOG_ERROR, "The ray caster's screenshot was not written.");
    if (HUD* hud = m_core ? m_core->GetHUD() : nullptr) hud->ShowMessage("Screenshot export failed", 2000);
  }
  if (IsSessionShared()) FollowSharedState(project);
  if (!m_launchHandled) {
    if (project && ConfigManager::GetVariable<bool>("rayCastOnLaunch")) PlaceAtLaunch(project);
    // Set even without a project or with the setting off, so launch placement is considered on the
    // first Update alone.
    m_launchHandled = true;
  }
  if (!project) return;
  if (GeometryRenderer* front = project->GetGrFront()) {
    UserGeometrySync unshared;
    for (const auto& [number, site] : m_savedSites) AddWireBox(*front, unshared, site.box, 0.003f);
    DrawLabels(*front);
  }
}

void RayCaster::FollowSharedState(VoxelProject* project) {
  StateSync::WorldState* world = m_core->GetWorldState();
  if (!world || !world->HasFixedBlock()) return;
  const glm::mat4 shared = world->Read<glm::mat4>(StateSync::WorldState::RAY_CASTER_TRANSFORM);
  const bool saved = world->Read<uint8_t>(StateSync::WorldState::IS_RAY_CASTER_SAVED) != 0;
  // An identity box is the shared signal to clear everything, including the site numbering.
  if (shared == glm::mat4(1.0f)) {
    m_savedSites.clear();
    m_reportLabels.clear();
    m_siteNumberLabels.clear();
    m_nextSiteNumber = 0;
    Reset();
    m_refresh = {1, 1};
  } else if (!IsFinite(shared)) {
    if (shared != m_rejectedShared) {
      LOG_WITH_POSITION(LOG_WARNING, "A shared ray caster box with non-finite values was ignored.");
      m_rejectedShared = shared;
    }
  } else if (shared != m_boxTransform && !m_hasPendingTransform &&
             (m_savedSites.empty() || shared != m_savedSites.rbegin()->second.box)) {
    // Stored before measuring, so the same box is not measured again next frame. The comparison
    // with the last saved site covers the time after Reset, when m_boxTransform is zero but the
    // world state may still hold the saved box.
    m_boxTransform = shared;
    if (project && !m_core->HasAttachedProject()) MeasureShared(project);
  }
  if (saved && m_hasMeasurement) SaveAndReport(shared);
}

// Blocks the frame until the octree lowers its request flag or the time limit passes. The caller
// tests m_hasMeasurement right afterwards, so the surfaces are found here instead of in the next
// Update.
void RayCaster::MeasureShared(VoxelProject* project) {
  OctreeDriver* octree = project->GetOctree();
  if (!octree) return;
  m_hasMeasurement = true;
  octree->SetCreateHistogram(true, 0, false);
  octree->SetGetIntenVsDis(true);
  // Only the coarsest level is drawn while the frame waits; the limit is
  // never written to the settings file.
  ConfigManager::SetTransientInt("maxLevel", 1);
  const std::shared_ptr<QX::VR> vr = m_core->GetVRSelector() ? m_core->GetVRSelector()->GetVR() : nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_sharedMeasureLimitMs.load());
  // Without a VR view or camera the loop never runs, the request stays raised, and the code below
  // gives up at once.
  while (octree->GetGetIntenVsDis() && vr && m_core->GetCamera()) {
    octree->Update();
    octree->Draw(int(vr->GetEyeDepthTexture(0)), vr->IsMultisampled(), m_core->GetCamera());
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  const bool delivered = !octree->GetGetIntenVsDis();
  if (!delivered) {
    // Nothing to draw (or no view to draw it in): give up rather than hang
    // the frame, and do not measure with whatever results came before.
    octree->SetGetIntenVsDis(false);
    LOG_WITH_POSITION(LOG_WARNING, "The shared ray caster box got no ray results within %d ms.",
                      g_sharedMeasureLimitMs.load());
    m_hasMeasurement = false;
  } else if (m_hasResults) {
    FindSurfaces();
  }
  // Reached on success and on timeout alike; otherwise the coarse limit would stay in force for
  // normal drawing.
  ConfigManager::ClearTransientInt("maxLevel");
  m_refresh = {1, 1};
}

void RayCaster::PlaceAtLaunch(VoxelProject* project) {
  const ITransformation* t = project->GetTransformation();
  if (!t) return;
  const ITransformation::Box box = t->GetBoundingBox();
  const glm::vec4 centre((box.min.x + box.max.x) * 0.5f, (box.min.y + box.max.y) * 0.5f, (box.max.z - box.min.z) * 0.5f,
                         1.0f);
  // Quarter turn about x: local y, the ray axis, maps to +z, and local z to -y.
  glm::mat4 rx(1.0f);
  rx[1] = glm::vec4(0.0f, 0.0f, 1.0f, 0.0f);
  rx[2] = glm::vec4(0.0f, -1.0f, 0.0f, 0.0f);
  glm::mat4 a = rx * t->GetInverseCorrectedTransform() * t->GetTransform();
  a[3] = centre;
  const glm::vec3 size = box.max - box.min;
  const float s = t->GetScale();
  const glm::vec3 axis = t->GetAxisCorrection();
  const glm::vec3 half = size * axis * 0.5f * s;
  const float h = std::min(half.x, half.y);
  // The smaller of the x and y half sizes gives a square footprint, and the z half size goes to
  // local y. The shift applies first, so local y from -1 to 1 becomes -2 to 0: with half.z = 10
  // the box reaches from the centre 20 units down its own y axis.
  m_boxTransform = a * glm::scale(glm::mat4(1.0f), glm::vec3(h, half.z, h)) *
                   glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, -1.0f, 0.0f));
  m_hasMeasurement = true;
  if (OctreeDriver* octree = project->GetOctree()) octree->SetGetIntenVsDis(true);
  m_refresh = {1, 1};
}

// ---- drawing -----------------------------------------------------------------

void RayCaster::AddWireBox(GeometryRenderer& renderer, UserGeometrySync& record, const glm::mat4& box, float width) {
  // Colours a corner by its signs: (1, -1, 1) becomes (255, 0, 255), so the box's orientation can
  // be read from its colours.
  auto corner = [&](int x, int y, int z) {
    const glm::vec3 p = Apply(box, glm::vec3(float(x), float(y), float(z)));
    renderer.AddVertex(p, width, glm::ivec4(x > 0 ? 255 : 0, y > 0 ? 255 : 0, z > 0 ? 255 : 0, 255));
  };
  auto commit = [&] {
    record.RecordLines();
    renderer.CommitLineStrip();
  };
  // Two closed loops, each repeating its first corner, then four single edges along z make up the
  // twelve edges.
  for (int z : {-1, 1}) {
    corner(-1, -1, z);
    corner(1, -1, z);
    corner(1, 1, z);
    corner(-1, 1, z);
    corner(-1, -1, z);
    commit();
  }
  for (const glm::ivec2& xy : {glm::ivec2(-1, -1), glm::ivec2(1, -1), glm::ivec2(1, 1), glm::ivec2(-1, 1)}) {
    corner(xy.x, xy.y, -1);
    corner(xy.x, xy.y, 1);
    commit();
  }
}

void RayCaster::DrawBox(const glm::mat4& box, UserGeometrySync* record) {
  GeometryRenderer* renderer = m_core ? m_core->GetGeometryRenderer() : nullptr;
  VoxelProject* project = m_core ? m_core->GetCurrentProject() : nullptr;
  if (!renderer) return;
  const ITransformation* t = project ? project->GetTransformation() : nullptr;
  // The box is drawn through the core's renderer, so the project's corrected transform is applied
  // here; Update hands saved boxes to the project's own renderer without it.
  const glm::mat4 b = (t ? t->GetCorrectedTransform() : glm::mat4(1.0f)) * box;
  UserGeometrySync unshared;
  UserGeometrySync& sync = record ? *record : unshared;
  AddWireBox(*renderer, sync, b, 0.003f);
  // Needs a box with a nonzero y axis, as normalising a zero vector gives NaN.
  const glm::vec3 up = glm::normalize(glm::vec3(b[1]));
  for (const glm::vec3& local : {glm::vec3(1, 1, 1), glm::vec3(-1, 1, 1), glm::vec3(1, 1, -1), glm::vec3(-1, 1, -1)}) {
    const glm::vec3 p = Apply(b, local);
    renderer->AddVertex(p, 0.0006f, kMarkerColor);
    renderer->AddVertex(p + 0.05f * up, 0.006f, kMarkerColor);
    sync.RecordCylinders();
    renderer->CommitCylinderStrip();
  }
  // Turns ray fractions into local heights: 0 gives 1 (top), 0.25 gives 0.5 and 1 gives -1
  // (bottom).
  const float t0 = 1.0f - 2.0f * m_startFraction, o = 1.0f - 2.0f * m_endFraction;
  for (const float y : {t0, o}) {
    for (const glm::vec2& xz : {glm::vec2(-1, 1), glm::vec2(-1, -1), glm::vec2(1, -1), glm::vec2(1, 1)})
      renderer->AddVertex(Apply(b, glm::vec3(xz.x, y, xz.y)), 0.006f, kMarkerColor);
  }
  sync.RecordSpheres();
  renderer->CommitSWCSpheres();
}

void RayCaster::DrawRays() {
  VoxelProject* project = m_core ? m_core->GetCurrentProject() : nullptr;
  GeometryRenderer* renderer = project ? project->GetGrFront() : nullptr;
  if (!renderer) return;
  const glm::ivec4 c0(63, 0, 0, 255), c1(255, 255, 127, 255);
  const size_t count = std::min(m_sites.size(), m_siteCoords.size());
  for (size_t i = 0; i < count; ++i) {
    const glm::vec3& site = m_sites[i];
    if (site.z < 0.0f) continue;
    // The second site coordinate is local z; the height found along the ray is local y.
    const glm::vec3 p = Apply(m_boxTransform, glm::vec3(m_siteCoords[i].x, site.x, m_siteCoords[i].y));
    // site.z blends the two colours: 0.5 gives (159, 127, 63) after truncation.
    const glm::ivec4 colour(glm::vec4(c0) + glm::vec4(c1 - c0) * site.z);
    renderer->AddVertex(p, 0.005f, colour);
    renderer->AddVertex(p + site.y * m_avgNormal, 0.005f, colour);
    renderer->CommitLineStrip();
  }
}

void RayCaster::DrawLabels(GeometryRenderer& renderer) {
  VoxelProject* project = m_core ? m_core->GetCurrentProject() : nullptr;
  const ITransformation* t = project ? project->GetTransformation() : nullptr;
  // During an export the site numbers replace the reports, at twice the size.
  const bool numbers = m_exporting->load();
  const float scale = (t ? t->GetScale() / t->GetFitScale() : 1.0f) * (numbers ? 0.002f : 0.001f);
  for (const SiteLabel& label : numbers ? m_siteNumberLabels : m_reportLabels) {
    if (!label.texture) continue;
    const glm::mat4& l = label.box;
    // Beyond the (1, 1, 1) corner of the box, at its top height but 30 % further out in x and z.
    const glm::vec3 position =
        glm::vec3(l[3]) + glm::vec3(l[1]) + 1.3f * (glm::vec3(l[0]) + glm::vec3(l[2]));
    renderer.AddVertex(position, scale, glm::ivec4(255));
    renderer.SetTexture(label.texture, label.size, label.size / 2);
    renderer.CommitBillboards();
  }
}
