// SWCManager: Sholl analysis, the crossings of the centre's component with
// spheres around the centre vertex.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "capture/capturemanager.h"
#include "foundation/swcmanager/detail/filereplace.h"
#include "foundation/swcmanager/swcmanager.h"
#include "foundation/voxels/pngwriter.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "taskmanager/taskmanager.h"

namespace {

// Upper limit on the sphere count; SetShollRadius refuses a radius that would need more.
constexpr int32_t kMostShollSpheres = 125;
const glm::ivec2 kShollPictureSize(1024, 1024);

glm::vec3 VertexPosition(const SWCP::Vertex& v) {
  return glm::vec3(static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z));
}

// The shell of a point at distance d: ceil(d / step), a point on sphere n
// being in shell n. Far points saturate rather than overflow.
int64_t ShellNumber(float distance, float inverseStep) {
  // With spheres 4 apart, distance 10 gives ceil(2.5) = 3, distance 8 gives 2 and the centre
  // itself 0.
  const float shell = std::ceil(distance * inverseStep);
  // The negated test catches NaN as well, whose cast to an integer would be undefined.
  if (!(shell < 1e15f)) return int64_t(1e15);
  return static_cast<int64_t>(shell);
}

std::string Format(const char* format, auto... values) {
  char line[256];
  // snprintf returns the length the full text would have had, or a negative value on failure.
  // Clamped to 0..255, overlong text is cut and a failure gives an empty string.
  const int n = std::snprintf(line, sizeof line, format, values...);
  return std::string(line, size_t(std::clamp(n, 0, int(sizeof line) - 1)));
}

}  // namespace

// Stores the id unchecked; the other Sholl methods look it up themselves. The sphere count is not
// renewed here, so SetShollRadius has to follow for the count to fit the new centre.
void SWCManager::SetShollOrigin(int64_t vertexId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_shollOrigin = vertexId;
}

// Returns a copy, so the caller holds nothing that the mutex guards; an unknown origin gives a
// default vertex.
SWCP::Vertex SWCManager::GetShollOrigin() {
  std::lock_guard<std::mutex> lock(m_mutex);
  const int position = FindIndex(m_shollOrigin);
  return position < 0 ? SWCP::Vertex() : m_graph.vertices[size_t(position)];
}

void SWCManager::SetShollRadius(float radius) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Zeroed first, so that the early returns below leave no spheres behind.
  m_shollSphereCount = 0;
  if (!(radius > 0.0f)) {  // 0, below 0 or NaN: no spheres
    m_shollRadius = 0.0f;
    return;
  }
  m_shollRadius = radius;
  const int origin = FindIndex(m_shollOrigin);
  if (origin < 0) return;
  const int64_t component = m_componentOf[size_t(origin)];
  const auto members = m_componentMembers.find(component);
  if (component == 0 || members == m_componentMembers.end()) return;
  const glm::vec3 centre = VertexPosition(m_graph.vertices[size_t(origin)]);
  float farthest = 0.0f;
  for (const int64_t id : members->second) {
    const int position = FindIndex(id);
    if (position >= 0)
      farthest = std::max(farthest, glm::length(VertexPosition(m_graph.vertices[size_t(position)]) - centre));
  }
  // The spheres must reach the farthest member: distance 95 with radius 10 needs ceil(9.5) = 10.
  const float count = std::ceil(farthest / radius);
  // Distance 1000 with radius 5 would need 200 spheres, above the limit of 125. The radius then
  // becomes 0, which makes ComputeShollAnalysis skip the counting but still sum the length.
  if (!(count <= float(kMostShollSpheres))) {
    m_shollRadius = 0.0f;
    return;
  }
  m_shollSphereCount = static_cast<int32_t>(count);
}

void SWCManager::ComputeShollAnalysis(const std::string& units, CaptureManager* captureManager) {
  double length = 0.0;
  int64_t total = 0;
  std::vector<int64_t> crossings;
  float step = 0.0f;
  {
    // Whatever is needed from the graph is gathered in this block, so the mutex is free again
    // before the files are written.
    std::lock_guard<std::mutex> lock(m_mutex);
    const int origin = FindIndex(m_shollOrigin);
    if (origin < 0) return;
    const int64_t component = m_componentOf[size_t(origin)];
    if (component == 0) return;
    const std::vector<SWCP::Vertex>& vertices = m_graph.vertices;
    const glm::vec3 centre = VertexPosition(vertices[size_t(origin)]);
    step = m_shollRadius;
    const int64_t count = m_shollSphereCount;
    // Crossings per sphere as a difference table: +1 where an edge's span of
    // spheres starts, -1 after it ends; summed up after the walk.
    crossings.assign(size_t(std::max<int64_t>(count, 0)) + 2, 0);
    const bool counting = step > 0.0f;
    const float inverse = counting ? 1.0f / step : 0.0f;
    for (const auto& [child, parent] : m_edgeIndices) {
      if (m_componentOf[size_t(parent)] != component) continue;
      const glm::vec3 a = VertexPosition(vertices[size_t(parent)]);
      const glm::vec3 b = VertexPosition(vertices[size_t(child)]);
      length += double(glm::length(b - a));
      if (!counting) continue;
      const int64_t sa = ShellNumber(glm::length(a - centre), inverse);
      const int64_t sb = ShellNumber(glm::length(b - centre), inverse);
      // Raised to 1 because there is no sphere 0: an edge from the centre into shell 3 crosses
      // spheres 1 and 2.
      const int64_t low = std::max<int64_t>(std::min(sa, sb), 1);
      const int64_t high = std::max(sa, sb);
      if (high <= low) continue;
      total += high - low;
      if (low <= count) {
        // An edge between shells 2 and 5 crosses spheres 2, 3 and 4: +1 goes to entry 2 and -1 to
        // entry 5, where the running sum drops again. Ends beyond the last sphere are held at
        // count + 1, the spare last entry.
        ++crossings[size_t(low)];
        --crossings[size_t(std::min<int64_t>(high, count + 1))];
      }
    }
    for (size_t n = 1; n < crossings.size(); ++n) crossings[n] += crossings[n - 1];
    crossings.pop_back();
  }

  // Taken once, so that the table and the picture share one name.
  const std::string base = "sholl_" + QX::FileSystem::GenDateTimeSecStr();
  std::string text = Format("# Dendrite Length: %f", length) + units + "\r\n";
  text += Format("# Total Intersections: %" PRId64 "\r\n", total);
  text += "Sphere Number, Radius (" + (units.empty() ? std::string("units") : units) + "), Intersection Count\r\n";
  for (size_t n = 1; n < crossings.size(); ++n)
    text += Format("%d, %.2f, %d\r\n", int(n), double(float(n) * step), int(crossings[n]));

  const std::filesystem::path csv = QX::FileSystem::GetAbsolutePath(base + ".csv", QX::Location::Documents);
  if (!csv.empty()) {
    std::error_code error;
    std::filesystem::create_directories(csv.parent_path(), error);
    if (SWCP::detail::ReplaceFileContent(csv.string(), text) != SWCP::detail::WriteResult::Written)
      LOG_WITH_POSITION(LOG_WARNING, "The Sholl table %s could not be written", csv.string().c_str());
  }

  if (!captureManager) return;
  const std::string png = QX::FileSystem::GetAbsolutePath(base + ".png", QX::Location::Documents).string();
  auto receiver = std::make_shared<CallbackCaptureReceiver>(
      kShollPictureSize, false, [captureManager, png](Raster raster) {
        // Ends the capture mode once the picture has arrived. captureManager is held as a plain
        // pointer, so it must outlive this callback; resizing and encoding are left to a task.
        captureManager->SetIsThumbnailCapture(false);
        TaskManager::GetInstance()->AddTask(
            new TaskManager::Task([raster = std::move(raster), png](std::function<void()>&) {
              WritePngFile(Resize(raster, kShollPictureSize), png);
            }));
      });
  captureManager->SetReciever(receiver);
  captureManager->SetIsThumbnailCapture(true);
}
