/*
 * Resamples two differently placed volumes onto one world grid. The constructor opens both project
 * files, gives each an octree driver, merges their world boxes and derives the grid step, and the
 * object counts as valid only if it reaches the end. ReadBlock then walks the grid, carries each
 * point back into both volumes through their inverse transforms and interleaves the channels.
 * Frames past the end of the shorter project are served from a small mutex-guarded cache where
 * possible. The destructor gives back the memory limits the constructor lowered.
 */
#include "foundation/voxels/combinedvolumereader.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <glm/geometric.hpp>

#include "core/core.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "projectfileio/datatypes.h"
#include "projects/baseproject.h"
#include "projects/usercoordinateframetransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/platformutils.h"

namespace {

// Full range of a kind, in 64 bits so that ReadBlock can multiply by the quotient of two ranges
// without overflow. The quotients are whole numbers: 0xFFFF / 0xFF is 257 and 0xFFFFFFFF / 0xFFFF
// is 65537.
uint64_t KindMax(ProjectIO::DataType type) {
  switch (type) {
    case ProjectIO::UINT8:
      return 0xFFu;
    case ProjectIO::UINT16:
      return 0xFFFFu;
    default:
      return 0xFFFFFFFFu;
  }
}

size_t ComponentBytes(ProjectIO::DataType type) {
  switch (type) {
    case ProjectIO::UINT8:
      return 1;
    case ProjectIO::UINT16:
      return 2;
    default:
      return 4;
  }
}

// Keeps only the low bytes of the value, so callers must pass one already scaled to this kind. The
// wider kinds go through memcpy because the address need not be aligned for them.
void Store(unsigned char* at, ProjectIO::DataType type, uint32_t value) {
  switch (type) {
    case ProjectIO::UINT8:
      *at = static_cast<uint8_t>(value);
      break;
    case ProjectIO::UINT16: {
      const uint16_t v = static_cast<uint16_t>(value);
      std::memcpy(at, &v, 2);
      break;
    }
    default:
      std::memcpy(at, &value, 4);
  }
}

uint32_t Load(const unsigned char* at, ProjectIO::DataType type) {
  switch (type) {
    case ProjectIO::UINT8:
      return *at;
    case ProjectIO::UINT16: {
      uint16_t v;
      std::memcpy(&v, at, 2);
      return v;
    }
    default: {
      uint32_t v;
      std::memcpy(&v, at, 4);
      return v;
    }
  }
}

}  // namespace

// Only logs and marks the reader invalid; the constructor has to return right after it.
void CombinedVolumeReader::Refuse(const char* why) {
  LOG_WITH_POSITION(LOG_ERROR, "The main and the attached project cannot be combined: %s.", why);
  m_valid = false;
}

CombinedVolumeReader::CombinedVolumeReader(Core* core) : m_worldMin(FLT_MAX), m_worldMax(-FLT_MAX) {
  BaseProject* projects[2] = {core ? core->GetProject() : nullptr,
                              core ? core->GetAttachedProject() : nullptr};
  if (!projects[0] || !projects[1]) {
    Refuse("the session needs both a main and an attached project");
    return;
  }
  int channels = 0;
  for (int i = 0; i < 2; ++i) {
    VoxelProject* volume = BaseProject::ToVoxelProject(projects[i]);
    if (!volume) {
      Refuse("one of them is not a volume");
      return;
    }
    Source& s = m_sources[i];
    s.project = ProjectIO::OpenProject(volume->GetPathToProjectFile());
    if (!s.project.IsBound() || s.project.GetStatus() != ProjectIO::PS_VALID) {
      Refuse("a project file does not open");
      return;
    }
    s.type = s.project.GetDataType();
    if (s.type != ProjectIO::UINT8 && s.type != ProjectIO::UINT16 && s.type != ProjectIO::UINT32) {
      Refuse("float projects are not supported");
      return;
    }
    s.channels = static_cast<int>(s.project.GetChannelCount());
    s.frames = s.project.GetFrameCount();
    channels += s.channels;
    // The driver works with the reader's own copy of the placement. For a transformation of
    // another class the pointer stays null, and Init is given null.
    if (const auto* placement =
            dynamic_cast<const UserCoordinateFrameTransformation*>(projects[i]->GetTransformation()))
      s.transformation = std::make_unique<UserCoordinateFrameTransformation>(*placement);
  }
  if (channels > 4) {
    Refuse("they hold more than four channels together");
    return;
  }

  // Trees are built in a second pass, once both files are known to open and the channel total
  // fits, so those refusals cost no tree.
  for (int i = 0; i < 2; ++i) {
    Source& s = m_sources[i];
    const ITransformation* placement = projects[i]->GetTransformation();
    s.driver = std::make_unique<OctreeDriver>();
    if (!s.driver->Init(s.project, s.transformation.get(), nullptr, nullptr, core, false)) {
      Refuse("a project's tree does not fit its memory budget");
      return;
    }
    const ITransformation::Box box = placement->GetBoundingBox();
    s.boxMin = box.min;
    s.boxMax = box.max;
    // All eight corners are needed because a rotated box can reach its world extremes at any of
    // them. The bits of the index choose the sides: corner 5 is max x, min y, max z.
    for (int corner = 0; corner < 8; ++corner) {
      const glm::vec3 local((corner & 1) ? box.max.x : box.min.x, (corner & 2) ? box.max.y : box.min.y,
                            (corner & 4) ? box.max.z : box.min.z);
      const glm::vec3 world = placement->LocalToWorld(local);
      m_worldMin = glm::min(m_worldMin, world);
      m_worldMax = glm::max(m_worldMax, world);
    }
    s.voxelSize = s.project.GetVoxelSize();
    const glm::vec3 voxels = glm::abs(box.max - box.min) / s.voxelSize;
    // The larger of the two box diagonals, counted in voxels, sets the sampling: with 600 and 900
    // the grid gets 900 steps along its own diagonal.
    m_magnitude = std::max(m_magnitude, glm::length(voxels));
    s.worldToVolume = placement->GetInverseCorrectedTransform();
  }
  const glm::vec3 extent = glm::abs(m_worldMax - m_worldMin);
  const float length = glm::length(extent);
  // Written as negated comparisons so that NaN is refused along with zero.
  if (!(length > 0.0f) || !std::isfinite(length) || !(m_magnitude > 0.0f) || !std::isfinite(m_magnitude)) {
    Refuse("their boxes are empty");
    return;
  }
  m_direction = extent / length;
  RecomputeStep();

  // Measured once, before either budget changes, so both projects get the same limit. No refusal
  // follows, so a refused reader has no budget to restore.
  const uint64_t limit = GetSystemMemoryStatus().availablePhysical / 6;
  for (Source& s : m_sources) {
    MemoryReserver reserver = s.project.GetReserver();
    s.previousLimit = reserver.GetRAMLimit();
    s.limitSet = true;
    reserver.SetRAMLimit(limit);
  }
  m_valid = true;
}

CombinedVolumeReader::~CombinedVolumeReader() {
  // Both handles may share one store: the first one lowered holds the budget
  // the session had.
  for (int i = 1; i >= 0; --i)
    if (m_sources[i].limitSet) m_sources[i].project.GetReserver().SetRAMLimit(m_sources[i].previousLimit);
  {
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    m_lastFrameCache.clear();
  }
  // Each driver goes before the project handle it was initialised from.
  for (Source& s : m_sources) {
    s.driver.reset();
    s.project = ProjectIO::Project(std::shared_ptr<ProjectIO::ProjectImplInterface>());
  }
}

// World diagonal divided by magnitude. A world box of 200 x 200 x 100 has a diagonal of 300; at
// magnitude 600 the step is 0.5 and GetSize gives 400 x 400 x 200.
void CombinedVolumeReader::RecomputeStep() {
  // The same on every axis: the grid is isotropic.
  const float length = glm::length(m_worldMax - m_worldMin);
  m_step = m_magnitude > 0.0f ? glm::vec3(length / m_magnitude) : glm::vec3(0.0f);
}

void CombinedVolumeReader::SetSampleMagnitude(float magnitude) {
  m_magnitude = magnitude;
  RecomputeStep();
}

glm::ivec3 CombinedVolumeReader::GetSize() const {
  if (!m_valid) return glm::ivec3(0);
  // The conversion drops the fraction, so a partial last step adds no voxel.
  return glm::ivec3(m_magnitude * m_direction);
}

int CombinedVolumeReader::GetFrameCount() const {
  return m_valid ? std::max(m_sources[0].frames, m_sources[1].frames) : 0;
}

ProjectIO::DataType CombinedVolumeReader::GetDataType() const {
  // Yields the wider kind only while the enumerators ascend in width.
  return std::max(m_sources[0].type, m_sources[1].type);
}

ProjectIO::Channels CombinedVolumeReader::GetChannelsCount() const {
  return static_cast<ProjectIO::Channels>(m_valid ? m_sources[0].channels + m_sources[1].channels : 0);
}

Raster CombinedVolumeReader::ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) {
  if (!m_valid || frame < 0) return {};
  const int c = static_cast<int>(GetChannelsCount());
  const int f = m_sources[0].channels;
  const ProjectIO::DataType g = GetDataType();
  Raster result = Raster::ConstructEmpty(ProjectIO::DataTypeAndChannelToRasterType(g, c), size);
  if (!result.Valid()) return result;
  const size_t component = ComponentBytes(g);
  const int total = GetFrameCount();

  // Per channel: the cached last-frame values to repeat, or the values to cache.
  std::vector<Raster> repeat(static_cast<size_t>(c)), record(static_cast<size_t>(c));
  for (int u = 0; u < c; ++u) {
    const Source& s = m_sources[u < f ? 0 : 1];
    // The cache holds one block per channel and hits only on the same offset and size; on a miss
    // the voxels are sampled again from the last frame. With 3 and 10 frames, frame 2 records the
    // first project's channels for frames 3 to 9, while the second project records nothing, since
    // no frame follows its last.
    if (frame >= s.frames) {
      std::lock_guard<std::mutex> lock(m_cacheMutex);
      auto it = m_lastFrameCache.find(u);
      if (it != m_lastFrameCache.end() && it->second.offset == offset && it->second.size == size)
        repeat[size_t(u)] = it->second.values;
    } else if (frame == s.frames - 1 && frame != total - 1) {
      record[size_t(u)] = Raster::ConstructEmpty(ProjectIO::DataTypeAndChannelToRasterType(g, 1), size);
    }
  }

  for (int z = 0; z < size.z; ++z)
    for (int y = 0; y < size.y; ++y) {
      unsigned char* row = result.GetScanLinePtr(y, z);
      for (int x = 0; x < size.x; ++x) {
        const glm::vec3 world = m_worldMin + glm::vec3(offset + glm::ivec3(x, y, z)) * m_step;
        glm::vec3 points[2];
        bool inside[2];
        for (int i = 0; i < 2; ++i) {
          const Source& s = m_sources[i];
          const glm::vec3 local(s.worldToVolume * glm::vec4(world, 1.0f));
          // Both comparisons are strict: a point exactly on a face of the box is outside and reads
          // 0.
          inside[i] = glm::all(glm::greaterThan(local, s.boxMin)) && glm::all(glm::lessThan(local, s.boxMax));
          points[i] = local / s.voxelSize;
        }
        for (int u = 0; u < c; ++u) {
          const int i = u < f ? 0 : 1;
          const Source& s = m_sources[i];
          uint32_t value = 0;
          if (frame >= s.frames && repeat[size_t(u)].Valid()) {
            // Cached values are already widened to the output kind, so they are not scaled again.
            value = Load(repeat[size_t(u)].GetScanLinePtr(y, z) + size_t(x) * component, g);
          } else if (inside[i]) {
            // A frame the project lacks repeats its last one.
            const int read = std::min(frame, s.frames - 1);
            // Output channels count on across the projects, while each driver counts from 0: with
            // two channels in the first project, output channel 3 is channel 1 of the second.
            const uint32_t raw =
                static_cast<uint32_t>(s.driver->GetValueAtPosition(read, i == 0 ? u : u - f, points[i]));
            // Scaling maps full range to full range: from 8 to 16 bits, 200 becomes 51400 and 255
            // becomes 65535.
            value = static_cast<uint32_t>(uint64_t(raw) * (KindMax(g) / KindMax(s.type)));
          }
          // Channels are interleaved per voxel: with three 16-bit channels, channel 1 of x = 5
          // starts at byte (5 * 3 + 1) * 2 = 32.
          Store(row + (size_t(x) * size_t(c) + size_t(u)) * component, g, value);
          if (record[size_t(u)].Valid())
            Store(record[size_t(u)].GetScanLinePtr(y, z) + size_t(x) * component, g, value);
        }
      }
    }

  // Blocks enter the cache only once completely filled, and the lock is not held while sampling,
  // so parallel reads do not wait for each other there.
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  for (int u = 0; u < c; ++u)
    if (record[size_t(u)].Valid()) m_lastFrameCache[u] = CachedBlock{offset, size, record[size_t(u)]};
  return result;
}

DataProvider GetCombinedDataProvider(Core* core) {
  auto reader = std::make_shared<CombinedVolumeReader>(core);
  if (!reader->IsValid()) return DataProvider();
  return DataProvider(reader);
}
