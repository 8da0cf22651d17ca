// RayCaster::Measure: surfaces to thickness, gray levels and area.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "core/core.h"
#include "foundation/voxels/raster.h"
#include "projectfileio/datatypes.h"
#include "foundation/voxels/projectblocks.h"
#include "platform/thread.h"
#include "projects/raycaster.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxscene/qxcollisionmesh.h"

namespace {

// The block read for the gray levels stays within this many bytes by
// lowering the resolution.
constexpr double kBlockBudgetBytes = 1000000.0;
// A pyramid too shallow to reach the budget must still not allocate without bound.
constexpr double kBlockLimitBytes = 256.0 * 1024 * 1024;

glm::vec3 Apply(const glm::mat4& m, const glm::vec3& p) { return glm::vec3(m * glm::vec4(p, 1.0f)); }

void Append(std::vector<float>& list, const glm::vec3& p) { list.insert(list.end(), {p.x, p.y, p.z}); }

// The value of a voxel: its first component, by the raster's type.
double VoxelValue(const unsigned char* line, int x, Raster::DataType type, size_t bytesPerVoxel) {
  const unsigned char* p = line + size_t(x) * bytesPerVoxel;
  switch (type) {
    case Raster::R8:
    case Raster::RG8:
    case Raster::RGB8:
    case Raster::RGBA8: return double(*p);
    case Raster::R16:
    case Raster::RG16:
    case Raster::RGB16:
    case Raster::RGBA16: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return double(v);
    }
    case Raster::R32:
    case Raster::RG32:
    case Raster::RGB32:
    case Raster::RGBA32: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return double(v);
    }
    default: {
      // Types with no case above are read as a float when a voxel is a multiple of four bytes,
      // else by their first byte. A value that is not finite becomes 0, since one NaN would spoil
      // each sum it enters.
      if (bytesPerVoxel % 4 == 0 && bytesPerVoxel > 0) {
        float v;
        std::memcpy(&v, p, 4);
        return std::isfinite(v) ? double(v) : 0.0;
      }
      return double(*p);
    }
  }
}

// Per-thread sums of the gray-level pass.
struct GraySums {
  double site = 0.0;
  double band = 0.0;
  double zeros = 0.0;
  double nonzero = 0.0;
};

}  // namespace

// Goes from sampled heights to the numbers a saved site needs. The heights are smoothed and, after
// an enlarged sampling, trimmed; they become a closed mesh, and its mean normal gives the
// thickness and then serves to sort the voxels of a block into sample, band and box. m_sites is
// overwritten on the way, so the order matters: y is a bottom height at first and a thickness
// after the ray casts. Each early return clears m_hasMeasurement, and no path here sets it.
void RayCaster::Measure() {
  VoxelProject* project = m_core ? m_core->GetCurrentProject() : nullptr;
  if (!project || !project->GetProject().IsBound()) {
    LOG_WITH_POSITION(LOG_WARNING, "No volume to measure the ray caster's box in.");
    m_hasMeasurement = false;
    return;
  }
  ProjectIO::Project& store = project->GetProject();
  int n = int(std::sqrt(double(m_profiles.size())));
  // Rounds down: a filter size of 3 gives r = 1 and a 3 x 3 window, 4 gives r = 2 and a 5 x 5
  // window, 0 or 1 turns the filter off.
  const int r = int(store.GetMedianFilterSize()) / 2;
  if (int(m_sites.size()) < n * n || int(m_siteCoords.size()) < n * n) {
    LOG_WITH_POSITION(LOG_WARNING, "The ray caster's sites do not fill its grid.");
    m_hasMeasurement = false;
    return;
  }
  m_sites.resize(size_t(n) * size_t(n));
  m_siteCoords.resize(size_t(n) * size_t(n));
  // Captures n by reference, so once the trimming lowers n the same lambda indexes the smaller
  // grid: v(1, 1) is 11 with n = 10 and 7 with n = 6.
  auto v = [&](int column, int row) { return size_t(column + n * row); };

  // Median filter of the tops and of the bottoms, away from the border.
  if (r > 0) {
    // The windows read m_sites while results go to this copy, so no median is taken from
    // neighbours already filtered. Sites closer than r to the edge keep their values.
    std::vector<glm::vec3> filtered = m_sites;
    const size_t count = size_t(2 * r + 1) * size_t(2 * r + 1);
    std::vector<float> tops, bottoms;
    tops.reserve(count);
    bottoms.reserve(count);
    for (int w = r; w < n - r; ++w) {
      for (int c = r; c < n - r; ++c) {
        tops.clear();
        bottoms.clear();
        for (int dw = -r; dw <= r; ++dw)
          for (int dc = -r; dc <= r; ++dc) {
            tops.push_back(m_sites[v(c + dc, w + dw)].x);
            bottoms.push_back(m_sites[v(c + dc, w + dw)].y);
          }
        // A full sort is not needed for one element: with r = 1 the window holds 9 heights and
        // index 4 is the median. Tops and bottoms are ranked apart, so a site's two medians may
        // come from different neighbours.
        std::nth_element(tops.begin(), tops.begin() + long(count / 2), tops.end());
        std::nth_element(bottoms.begin(), bottoms.begin() + long(count / 2), bottoms.end());
        filtered[v(c, w)].x = tops[count / 2];
        filtered[v(c, w)].y = bottoms[count / 2];
      }
    }
    m_sites = std::move(filtered);
  }

  glm::mat4 b = m_boxTransform;
  // An enlarged box was sampled: keep the inner sites, seen from the user's box.
  if (m_hasPendingTransform) {
    const glm::mat4 p = glm::inverse(m_pendingTransform);
    // Drops the r border rings the filter could not reach and one more. With n = 10 and r = 1, c
    // is 2 and a 6 x 6 grid stays.
    const int c = r + 1;
    std::vector<glm::vec3> sites;
    std::vector<glm::vec2> coords;
    std::vector<std::vector<float>> profiles;
    for (int w = c; w < n - c; ++w) {
      for (int column = c; column < n - c; ++column) {
        const size_t i = v(column, w);
        const glm::vec2 xz = m_siteCoords[i];
        const glm::vec3 top = Apply(p, Apply(b, glm::vec3(xz.x, m_sites[i].x, xz.y)));
        const glm::vec3 bottom = Apply(p, Apply(b, glm::vec3(xz.x, m_sites[i].y, xz.y)));
        sites.emplace_back(top.y, bottom.y, 0.0f);
        coords.emplace_back(top.x, top.z);
        profiles.push_back(m_profiles[i]);
      }
    }
    m_sites = std::move(sites);
    m_siteCoords = std::move(coords);
    m_profiles = std::move(profiles);
    // Must come after the loop, because v reads n and the old indices need the old width. The
    // sites were pushed row by row, so they fit v with the new n.
    n = std::max(0, n - 2 * c);
    b = m_boxTransform = m_pendingTransform;
    m_pendingTransform = glm::mat4(1.0f);
    m_hasPendingTransform = false;
  }
  if (n < 2) {
    LOG_WITH_POSITION(LOG_WARNING, "Too few ray caster sites (%d a side) to build the sample's surfaces.", n);
    m_hasMeasurement = false;
    return;
  }
  const uint32_t m = uint32_t(n) * uint32_t(n);

  std::vector<float> topVertices, bottomVertices;
  std::vector<glm::vec3> topPoints;
  for (uint32_t i = 0; i < m; ++i) {
    const glm::vec2 xz = m_siteCoords[i];
    topPoints.push_back(Apply(b, glm::vec3(xz.x, m_sites[i].x, xz.y)));
    Append(topVertices, topPoints.back());
    Append(bottomVertices, Apply(b, glm::vec3(xz.x, m_sites[i].y, xz.y)));
  }

  // Top triangles and the mean normal (from the top towards the bottom).
  std::vector<uint32_t> topIndices;
  m_avgNormal = glm::vec3(0.0f);
  auto unit = [](const glm::vec3& a) {
    const float l = glm::length(a);
    return l > 0.0f ? a / l : glm::vec3(0.0f);
  };
  // Site (l, w) makes one triangle towards the next column and one towards the previous, which
  // tiles the grid. For n = 2 they are 0, 1, 2 and 1, 3, 2, wound the same way so that the normals
  // add up instead of cancelling.
  for (int l = 0; l < n; ++l) {
    for (int w = 0; w < n - 1; ++w) {
      const glm::vec3& o = topPoints[v(l, w)];
      if (l != n - 1) {
        topIndices.insert(topIndices.end(), {uint32_t(v(l, w)), uint32_t(v(l + 1, w)), uint32_t(v(l, w + 1))});
        m_avgNormal += unit(glm::cross(topPoints[v(l + 1, w)] - o, topPoints[v(l, w + 1)] - o));
      }
      if (l != 0) {
        topIndices.insert(topIndices.end(), {uint32_t(v(l, w)), uint32_t(v(l, w + 1)), uint32_t(v(l - 1, w + 1))});
        m_avgNormal += unit(glm::cross(topPoints[v(l, w + 1)] - o, topPoints[v(l - 1, w + 1)] - o));
      }
    }
  }
  m_avgNormal = unit(m_avgNormal);

  // The closed sample: top, bottom (same winding) and the four side walls.
  std::vector<float> sampleVertices = topVertices;
  sampleVertices.insert(sampleVertices.end(), bottomVertices.begin(), bottomVertices.end());
  std::vector<uint32_t> sampleIndices = topIndices;
  for (const uint32_t index : topIndices) sampleIndices.push_back(index + m);
  const uint32_t un = uint32_t(n);
  for (const int h : {0, n - 1}) {
    for (int w = 0; w < n; ++w) {
      const uint32_t i = uint32_t(v(h, w));
      // Two triangles fill a wall square, one from either end. With n = 2 and m = 4 the wall at h
      // = 0 gets 0, 4, 6 and 6, 2, 0. A gap here would upset the crossing counts that tell inside
      // from outside.
      if (w != n - 1) sampleIndices.insert(sampleIndices.end(), {i, m + i, m + i + un});
      if (w != 0) sampleIndices.insert(sampleIndices.end(), {m + i, i, i - un});
    }
  }
  for (const int row : {0, n - 1}) {
    for (int l = 0; l < n; ++l) {
      const uint32_t i = uint32_t(v(l, row));
      if (l != n - 1) sampleIndices.insert(sampleIndices.end(), {i, m + i, m + i + 1});
      if (l != 0) sampleIndices.insert(sampleIndices.end(), {m + i, i, i - 1});
    }
  }

  // Thickness along the mean normal, from each top point to the bottom surface.
  {
    QX::CollisionMesh bottomMesh;
    std::vector<uint32_t> indices = topIndices;
    std::vector<float> vertices = bottomVertices;
    bottomMesh.Build(vertices, indices);
    double sum = 0.0;
    int hits = 0;
    float largest = 0.0f;
    for (uint32_t i = 0; i < m; ++i) {
      float d = 0.0f;
      if (bottomMesh.RayCast(topPoints[i], m_avgNormal, d)) {
        sum += d;
        ++hits;
        m_sites[i].y = d;
        largest = std::max(largest, d);
      } else {
        m_sites[i].z = -1.0f;
      }
    }
    // With no hit at all this is 0 / 0, not a number, which SaveSite turns away.
    m_avgThickness = float(sum / double(hits));
    // A missed site keeps its mark of -1; the others get their share of the greatest thickness,
    // such as 0.75 for 30 out of 40.
    for (uint32_t i = 0; i < m; ++i)
      if (m_sites[i].z >= 0.0f && m_sites[i].y > 0.0f) m_sites[i].z = m_sites[i].y / largest;
  }

  // The box between the two threshold planes.
  const float ty = 1.0f - 2.0f * m_startFraction, tz = 1.0f - 2.0f * m_endFraction;
  // Bit 0 of a corner's index picks x, bit 1 picks z and bit 2 the plane; the area and the box
  // triangles below rely on this order. A fraction of 0 puts a plane at y = 1, 0.25 at 0.5 and 1
  // at -1.
  const glm::vec3 e[8] = {Apply(b, {-1, ty, -1}), Apply(b, {1, ty, -1}), Apply(b, {-1, ty, 1}), Apply(b, {1, ty, 1}),
                          Apply(b, {-1, tz, -1}), Apply(b, {1, tz, -1}), Apply(b, {-1, tz, 1}), Apply(b, {1, tz, 1})};

  // The voxel window at full resolution, then a level that fits the budget.
  const glm::vec3 voxelSize = store.GetVoxelSize();
  const glm::vec3 dims = project->GetStackSize() / voxelSize;
  glm::vec3 lowCorner = e[0], highCorner = e[0];
  for (const glm::vec3& corner : e) {
    lowCorner = glm::min(lowCorner, corner);
    highCorner = glm::max(highCorner, corner);
  }
  // Positions have their origin in the middle of the stack and voxel indices at its corner, hence
  // half of dims. With 100 voxels of size 2, position 11 becomes 55.5, which rounds outwards to 55
  // for lo and 56 for hi.
  const glm::vec3 lo = glm::floor(lowCorner / voxelSize + dims * 0.5f);
  const glm::vec3 hi = glm::ceil(highCorner / voxelSize + dims * 0.5f);
  const Raster::DataType type = ProjectIO::DataTypeAndChannelToRasterType(store.GetDataType(), store.GetChannelCount());
  const size_t bytesPerVoxel = Raster::GetBytesPerVoxel(type);
  const int height = store.GetPyramidHeight();
  glm::vec3 size = hi - lo;
  int level = 0;
  // Each level halves three sides and leaves an eighth of the bytes. A window of 400 x 200 x 100
  // two-byte voxels takes 16,000,000 bytes, then 2,000,000, then 250,000, which fits at level 2.
  while (double(size.x) * double(size.y) * double(size.z) * double(bytesPerVoxel) > kBlockBudgetBytes &&
         level < height) {
    size /= 2.0f;
    ++level;
  }
  const float s = float(1 << level);
  const glm::ivec3 offset(lo / s), end(hi / s);
  const glm::ivec3 blockSize = end - offset;
  const double blockBytes = double(blockSize.x) * double(blockSize.y) * double(blockSize.z) * double(bytesPerVoxel);
  if (!std::isfinite(lo.x + lo.y + lo.z + hi.x + hi.y + hi.z) || blockSize.x <= 0 || blockSize.y <= 0 ||
      blockSize.z <= 0 || bytesPerVoxel == 0 || blockBytes > kBlockLimitBytes) {
    LOG_WITH_POSITION(LOG_WARNING, "The ray caster's box covers no readable voxels (%d x %d x %d).", blockSize.x,
                      blockSize.y, blockSize.z);
    m_hasMeasurement = false;
    return;
  }
  // Offset and size are in voxels of the chosen level. The call counts levels from the other end,
  // so full resolution, level 0 here, is asked for as height.
  const Raster block = GetCustomBlock(store, 0, height - level, glm::vec3(offset), glm::vec3(blockSize), true);
  if (!block.Valid()) {
    LOG_WITH_POSITION(LOG_WARNING, "The ray caster's voxels could not be read.");
    m_hasMeasurement = false;
    return;
  }
  m_measuredLevel = level;

  // Cross-sectional area, in square metres for the known units.
  m_siteArea = glm::length(e[1] - e[0]) * glm::length(e[2] - e[0]);
  const std::string unitText = store.GetVoxelUnit();
  // The length factor counts twice in an area: 1 nm is 1e-9 m, which gives 1e-18. Metres, or a
  // unit not listed, leave the value as it is.
  if (unitText == "nm") {
    m_siteArea *= 1e-18f;
  } else if (unitText == "\xCE\xBCm" || unitText == "\xC2\xB5m") {
    m_siteArea *= 1e-12f;
  } else if (unitText == "mm") {
    m_siteArea *= 1e-6f;
  } else if (unitText == "cm") {
    m_siteArea *= 1e-4f;
  }

  QX::CollisionMesh boxMesh, sampleMesh;
  {
    std::vector<float> vertices;
    for (const glm::vec3& corner : e) Append(vertices, corner);
    std::vector<uint32_t> indices = {0, 1, 2, 3, 2, 1, 4, 5, 6, 7, 6, 5, 0, 1, 4, 5, 4, 1,
                                     2, 3, 6, 7, 6, 3, 0, 2, 4, 6, 4, 2, 1, 3, 5, 7, 5, 3};
    boxMesh.Build(vertices, indices);
    sampleMesh.Build(sampleVertices, sampleIndices);
  }

  // Gray levels: inside the sample (odd crossings along the normal), and in
  // its inner band; outside the sample but inside the box counts for the
  // site sum too. Slabs of x run on their own threads; the meshes answer
  // queries from any number of threads.
  const glm::ivec3 extent = block.GetSize();
  // Leaves out an eighth of the mean thickness at either end: for 40 the band runs from 5 to 35.
  const float bandLow = 0.125f * m_avgThickness, bandHigh = 0.875f * m_avgThickness;
  const glm::vec3 normal = m_avgNormal;
  // A ray through an edge that two triangles share counts both and turns an
  // inside voxel into an outside one. Voxel points lie on a lattice that the
  // box's and the grid's diagonals run through, so each origin is moved off
  // it by a small fraction of a voxel across the normal (no distance along
  // the normal changes).
  const glm::vec3 across = glm::normalize(glm::cross(normal, std::abs(normal.x) < 0.9f ? glm::vec3(1, 0, 0)
                                                                                        : glm::vec3(0, 1, 0)));
  const float voxel = std::min({voxelSize.x, voxelSize.y, voxelSize.z});
  const glm::vec3 nudge = (0.000371f * across + 0.000613f * glm::cross(normal, across)) * voxel;
  auto slab = [&](int x0, int x1, GraySums& sums) {
    for (int x = x0; x < x1; ++x) {
      for (int y = 0; y < extent.y; ++y) {
        for (int z = 0; z < extent.z; ++z) {
          const glm::vec3 q = lo + glm::vec3(float(x), float(y), float(z)) * s;
          const glm::vec3 point = (q - dims * 0.5f) * voxelSize + nudge;
          const double g = VoxelValue(block.GetScanLinePtr(y, z), x, type, bytesPerVoxel);
          float d = 0.0f;
          int crossings = 0;
          sampleMesh.RayCastCount(point, normal, d, crossings);
          // A ray from inside a closed surface leaves it once more than it enters, so its count is
          // odd. For a plain slab the count is 1 from inside, 2 from above and 0 from below.
          if (crossings > 0 && crossings % 2 == 1) {
            sums.site += g;
            if (d >= bandLow && d <= bandHigh) {
              // A voxel of value 0 counts as pore: it adds nothing to the band's gray sum but
              // still enters the count that the mean is divided by.
              if (g != 0.0) {
                sums.band += g;
                sums.nonzero += 1.0;
              } else {
                sums.zeros += 1.0;
              }
            }
          } else {
            crossings = 0;
            boxMesh.RayCastCount(point, normal, d, crossings);
            if (crossings > 0 && crossings % 2 == 1) sums.site += g;
          }
        }
      }
    }
  };
  const int threads = std::clamp(int(std::thread::hardware_concurrency()), 1, std::min(8, extent.x));
  std::vector<GraySums> sums(static_cast<size_t>(threads));
  Platform::RunOnThreads("vx-measure", size_t(threads), [&](size_t t) {
    // Neighbouring slabs share a bound, so no layer is missed or counted twice: 10 layers on 4
    // threads split into 0-2, 2-5, 5-7 and 7-10, upper end excluded.
    slab(extent.x * int(t) / threads, extent.x * (int(t) + 1) / threads, sums[t]);
  });
  GraySums total;
  for (const GraySums& part : sums) {
    total.site += part.site;
    total.band += part.band;
    total.zeros += part.zeros;
    total.nonzero += part.nonzero;
  }
  // One voxel of this level stands for 8 to the power of level full ones, 64 at level 2.
  m_siteGraySum = total.site * std::pow(8.0, double(level));
  const double count = total.zeros + total.nonzero;
  // The band's count and sum stay at the level that was read. The reports use them as a quotient,
  // where the factor would cancel.
  m_bandVoxelCount = count;
  m_bandGraySum = total.band;
  // An empty band gives 0 / 0 here and in the porosity, and SaveSite rejects both. With 300 zeros
  // and 700 other voxels the porosity is 0.3.
  m_avgBandGray = total.band / count;
  m_porosity = float(total.zeros / count);
}
