/*
 * Climbs from a regular grid of seed voxels to local maxima, in a compute shader or on the CPU,
 * and reduces the end points to one world position per blob. Both climbers take their seed spacing
 * from StrideFor and turn end voxels into world positions with ToWorld. RunOnGPU passes its
 * candidates straight to MergeCandidates, while RunOnCPU returns them raw so that a caller can
 * gather several inputs before merging. The merge runs in five phases, each worth a fifth of what
 * GetProgress reports.
 */
#include "foundation/voxels/autocount/climber.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <unordered_map>

#include "configsettings/configmanager.h"
#include "foundation/voxels/autocount/gpustage.h"
#include "foundation/voxels/autocount/kdtree.h"
#include "foundation/voxels/renderschemes/voxelblocktexture.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxshader/optionaluniforms.h"
#include "qxframework/qxshader/qxshadermanager.h"

using namespace QX::OptionalUniform;

namespace {

struct PositionHash {
  size_t operator()(const glm::vec3& p) const {
    // -0 and +0 are equal keys, so they must hash alike.
    const glm::vec3 q = p + 0.0f;
    uint32_t bits[3];
    std::memcpy(bits, &q, sizeof(bits));
    uint64_t h = 1469598103934665603ull;
    for (uint32_t b : bits) h = (h ^ b) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};

// glUniform3i writes to the program in use, so Use() must come first. A uniform the program
// doesn't have gives location -1 and is skipped.
void SetIvec3(const QX::Shader& program, const char* name, glm::ivec3 v) {
  if (const GLint location = Location(program, name); location != -1) glUniform3i(location, v.x, v.y, v.z);
}

}  // namespace

// Lens volume of two equal spheres over their union, which is both volumes less the lens. At d = r
// this gives about 0.185; it falls to kLinkOverlap near d = 1.25 r. Coincident points give 1 even
// when r is 0, and spheres that only touch give 0.
float Climber::Overlap(float d, float r) {
  if (d == 0.0f) return 1.0f;
  if (!(r > 0.0f) || d >= 2.0f * r) return 0.0f;
  const double pi = std::numbers::pi;
  const double rr = r, dd = d;
  const double v = pi * (4.0 * rr + dd) * (2.0 * rr - dd) * (2.0 * rr - dd) / 12.0;
  return static_cast<float>(v / ((8.0 * pi / 3.0) * rr * rr * rr - v));
}

Climber::Climber(glm::vec3 voxelSize, glm::vec3 kernel, bool background)
    : m_voxelSize(voxelSize), m_kernel(glm::max(kernel, glm::vec3(1.0f))), m_background(background) {}

void Climber::SetInputs(std::shared_ptr<VoxelBlockTexture> input, std::shared_ptr<Raster> inputRaster,
                        glm::vec3 centre, glm::vec3 spacing) {
  m_input = std::move(input);
  m_inputRaster = std::move(inputRaster);
  m_centre = centre;
  m_spacing = spacing;
}

// Kernel width in samples, rounded down: kernel 8 at spacing 2 gives stride 4. Raising the kernel
// to at least s keeps the quotient from falling below 1 on coarse bricks, so callers can divide by
// the stride and step loops with it.
glm::ivec3 Climber::StrideFor(glm::vec3 spacing) const {
  glm::ivec3 stride;
  for (int a = 0; a < 3; ++a) {
    const float s = spacing[a] > 0.0f ? spacing[a] : 1.0f;
    stride[a] = std::max(static_cast<int>(std::floor(std::max(m_kernel[a], s) / s)), 1);
  }
  return stride;
}

glm::ivec3 Climber::GpuResultSize(glm::ivec3 size, glm::vec3 spacing) const { return size / StrideFor(spacing); }

// Measures from the centre of the input to the centre of voxel p: with size 4, voxels 0 and 3 lie
// at -1.5 and +1.5 samples. Spacing then scales samples to full-resolution voxels, and m_voxelSize
// scales those to world units.
glm::vec3 Climber::ToWorld(glm::vec3 p, glm::ivec3 size, glm::vec3 centre, glm::vec3 spacing) const {
  return (p + 0.5f - glm::vec3(size) * 0.5f) * m_voxelSize * spacing + centre;
}

std::vector<glm::vec3> Climber::RunOnGPU() {
  if (!m_input || !m_inputRaster) return {};
  const glm::ivec3 size = m_inputRaster->GetSize();
  const glm::ivec3 stride = StrideFor(m_spacing);
  const glm::ivec3 r = size / stride;
  // An axis shorter than its stride divides to 0. Merging an empty list still leaves the progress
  // at 1, so a tile without climbers counts as finished.
  if (r.x <= 0 || r.y <= 0 || r.z <= 0) return MergeCandidates({});
  QX::Shader* program = QX::ShaderManager::GetInstance().GetComputeShader("Climber.cs");
  if (!program) return MergeCandidates({});

  autocount::ScratchTexture result(GL_RGBA16, r);
  autocount::BindImage(1, result.Name(), GL_WRITE_ONLY, GL_RGBA16);
  m_input->Bind(autocount::kInputUnit);
  program->Use();
  SetInt(*program, "u_voxels", autocount::kInputUnit);
  SetIvec3(*program, "u_resultSize", r);
  SetIvec3(*program, "u_climberSpacingStride", stride);
  SetIvec3(*program, "u_kernelSize", glm::ivec3(10));
  SetIvec3(*program, "inRasterSize", size);
  SetInt(*program, "u_channel", ConfigManager::GetVariable<int>("autoCountChn"));
  // One invocation per group, so r + 1 groups cover the result with room.
  glDispatchCompute(static_cast<GLuint>(r.x + 1), static_cast<GLuint>(r.y + 1), static_cast<GLuint>(r.z + 1));
  // Image writes from a compute shader aren't ordered against later reads, so the barrier has to
  // come before ReadBack.
  autocount::Barrier();
  m_input->Unbind();
  glActiveTexture(GL_TEXTURE0);

  std::vector<uint16_t> texels(static_cast<size_t>(r.x) * r.y * r.z * 4);
  autocount::ReadBack(result.Name(), GL_RGBA, GL_UNSIGNED_SHORT, texels.data(), texels.size() * sizeof(uint16_t));
  std::vector<glm::vec3> candidates;
  for (size_t i = 0; i < texels.size(); i += 4) {
    // A zero fourth channel marks a climber without a result; the other three are used as voxel
    // coordinates, unscaled.
    if (texels[i + 3] == 0) continue;
    const glm::vec3 p(texels[i], texels[i + 1], texels[i + 2]);
    candidates.push_back(ToWorld(p, size, m_centre, m_spacing));
  }
  return MergeCandidates(candidates);
}

// Works from its arguments and local state instead of the SetInputs members, which lets workers
// share one climber. Climbers that end on the same voxel give identical points, and these repeats
// must stay: MergeCandidates uses them as weight.
std::vector<glm::vec3> Climber::RunOnCPU(const Raster& raster, glm::vec3 centre, glm::vec3 spacing) {
  const glm::ivec3 size = raster.GetSize();
  if (size.x <= 0 || size.y <= 0 || size.z <= 0) return {};
  // The climb reads scan lines through raw pointers without bounds checks, so a short or non 8-bit
  // raster has to be turned away here.
  if (raster.GetDataType() != Raster::R8 || raster.GetDataSize() < raster.GetScanLineSizeAligned() * size.y * size.z) {
    LOG_WITH_POSITION(LOG_WARNING, "Climber: the input is not a complete 8-bit raster.");
    return {};
  }
  const glm::ivec3 stride = StrideFor(spacing);
  auto value = [&raster](int x, int y, int z) { return raster.GetScanLinePtr(y, z)[x]; };

  std::vector<glm::vec3> points;
  for (int sx = 0; sx < size.x; sx += stride.x)
    for (int sy = 0; sy < size.y; sy += stride.y)
      for (int sz = 0; sz < size.z; sz += stride.z) {
        // Each step moves to the rounded mean of all voxels sharing the highest value within one
        // stride, which draws a climber to the middle of a plateau. From x = 4 with stride 4 the
        // window is 0 to 8; if the maximum sits at 6 and 7, the mean 6.5 rounds to 7. The mean
        // can't leave the clamped window, so p stays inside the raster.
        glm::ivec3 p(sx, sy, sz);
        for (int step = 0; step <= kMaxSteps; ++step) {
          const glm::ivec3 lo = glm::max(p - stride, glm::ivec3(0));
          const glm::ivec3 hi = glm::min(p + stride, size - 1);
          // Starting below any 8-bit value makes the first voxel count, so the division by count
          // is never by zero.
          int best = -1;
          glm::dvec3 sum(0.0);
          double count = 0.0;
          for (int z = lo.z; z <= hi.z; ++z)
            for (int y = lo.y; y <= hi.y; ++y) {
              const unsigned char* row = raster.GetScanLinePtr(y, z);
              for (int x = lo.x; x <= hi.x; ++x) {
                const int v = row[x];
                if (v > best) {
                  best = v;
                  sum = glm::dvec3(0.0);
                  count = 0.0;
                }
                if (v == best) {
                  sum += glm::dvec3(x, y, z);
                  count += 1.0;
                }
              }
            }
          const glm::dvec3 mean = sum / count;
          const glm::ivec3 next(static_cast<int>(std::round(mean.x)), static_cast<int>(std::round(mean.y)),
                                static_cast<int>(std::round(mean.z)));
          if (next == p) break;
          p = next;
        }
        if (value(p.x, p.y, p.z) >= 128) points.push_back(ToWorld(glm::vec3(p), size, centre, spacing));
      }
  return points;
}

void Climber::StartPhase(uint64_t total) {
  m_done = 0;
  m_total = total;
}

// Adds the finished phase's fifth and clears the count. The load and the store are separate steps,
// so only one thread may merge on a climber at a time.
void Climber::EndPhase() {
  m_progressBase = m_progressBase.load() + 0.2f;
  m_done = 0;
}

// A phase with nothing to do counts as complete, which avoids 0 / 0 when no edges exist. In the
// third phase, with 50 of 200 edges done, the result is 0.4 + 0.2 x 0.25 = 0.45.
float Climber::GetProgress() const {
  const uint64_t total = m_total.load();
  const float fraction = total == 0 ? 1.0f : static_cast<float>(m_done.load()) / static_cast<float>(total);
  return std::min(m_progressBase.load() + 0.2f * fraction, 1.0f);
}

std::vector<glm::vec3> Climber::MergeCandidates(const std::vector<glm::vec3>& candidates) {
  // Each merge reports its own progress from 0: the direct mode merges per tile.
  m_progressBase = 0.0f;
  // The kernel is in voxels, the candidates in world units.
  const float r = m_kernel.x * m_voxelSize.x;

  struct Distinct {
    glm::vec3 position;
    float count;
  };
  std::vector<Distinct> points;
  {
    // Maps a position to its slot in points, which keeps first-seen order. Only exactly equal
    // positions fold together here; near ones are left to the clustering.
    std::unordered_map<glm::vec3, size_t, PositionHash> index;
    for (const glm::vec3& c : candidates) {
      const auto [it, inserted] = index.emplace(c, points.size());
      if (inserted) points.push_back({c, 1.0f});
      else points[it->second].count += 1.0f;
    }
  }
  if (points.empty()) {
    m_progressBase = 0.8f;
    m_total = 1;
    m_done = 1;
    return {};
  }

  std::vector<KDTree::Point> coordinates;
  coordinates.reserve(points.size());
  for (const Distinct& p : points) coordinates.push_back({p.position.x, p.position.y, p.position.z});
  const KDTree tree(coordinates);
  StartPhase(points.size());

  std::vector<std::vector<size_t>> neighbours(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    // Spheres of radius r stop overlapping at distance 2r, so a wider search would find no further
    // links.
    neighbours[i] = tree.NeighborIndices(coordinates[i], 2.0 * r);
    ++m_done;
  }
  EndPhase();

  struct Edge {
    size_t i, j;
    float w;
  };
  // This phase also counts points, so the total set by the previous StartPhase still holds.
  std::vector<Edge> edges;
  auto overlapOf = [&](size_t i, size_t j) { return Overlap(glm::distance(points[i].position, points[j].position), r); };
  for (size_t i = 0; i < points.size(); ++i) {
    for (size_t j : neighbours[i]) {
      if (j == i) continue;
      const float w = overlapOf(i, j);
      if (w > kLinkOverlap) edges.push_back({i, j, w});
    }
    ++m_done;
  }
  EndPhase();
  StartPhase(edges.size());

  std::vector<double> score(points.size());
  for (size_t i = 0; i < points.size(); ++i) score[i] = points[i].count;
  // A linked pair is listed from both ends and so adds twice. Counts 3 and 1 with overlap 0.2
  // score 3 + 2 x 0.2 = 3.4 and 1 + 2 x 0.6 = 2.2.
  for (const Edge& e : edges) {
    score[e.i] += points[e.j].count * e.w;
    score[e.j] += points[e.i].count * e.w;
    ++m_done;
  }
  EndPhase();
  StartPhase(points.size());

  std::vector<size_t> order(points.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Best-supported points start clusters first. The stable sort keeps ties in first-seen order, so
  // equal input gives equal clusters.
  std::stable_sort(order.begin(), order.end(), [&score](size_t a, size_t b) { return score[a] > score[b]; });

  std::vector<char> assigned(points.size(), 0);
  std::vector<std::vector<size_t>> clusters;
  for (size_t start : order) {
    if (!assigned[start]) {
      std::vector<size_t> members;
      // An assigned point can't start a cluster, but it can still join a later one and pull on its
      // mean too. The zero-distance test keeps the start itself in when r is 0.
      for (size_t s : neighbours[start]) {
        const float d = glm::distance(points[start].position, points[s].position);
        if (d == 0.0f || Overlap(d, r) > kLinkOverlap) {
          members.push_back(s);
          assigned[s] = 1;
        }
      }
      clusters.push_back(std::move(members));
    }
    ++m_done;
  }
  EndPhase();
  StartPhase(clusters.size());

  std::vector<glm::vec3> merged;
  merged.reserve(clusters.size());
  for (const std::vector<size_t>& members : clusters) {
    double total = 0.0;
    for (size_t m : members) total += points[m].count;
    glm::dvec3 sum(0.0);
    // Mean weighted by climber count: 3 climbers at x = 10 and 1 at x = 14 give 11.
    for (size_t m : members) sum += (points[m].count / total) * glm::dvec3(points[m].position);
    merged.emplace_back(sum);
    ++m_done;
  }
  return merged;
}
