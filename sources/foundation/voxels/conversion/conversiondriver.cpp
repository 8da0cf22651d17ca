#include "foundation/voxels/conversion/conversiondriver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <glm/common.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "foundation/memorymanagement/largebuffer.h"
#include "foundation/voxels/conversion/pyramidwriter.h"
#include "foundation/voxels/projectblocks.h"
#include "platform/thread.h"
#include "profiler/profiler.h"
#include "projectfileio/datatypes.h"
#include "projectfileio/projectimplstandard.h"
#include "projectfileio/spillstore.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/platformutils.h"
#include "qxframework/qxcommon/utilities.h"
#include "taskmanager/taskmanager.h"

namespace {

constexpr uint64_t kMaxBlockVoxels = 67108864ull;
// What a conversion keeps in memory at most, whatever the RAM limit allows:
// beyond it, data set aside goes to temporary files, which the kernel keeps
// cached while memory is free and drops under pressure, so holding more
// would buy little speed and could crowd out everything else.
constexpr uint64_t kWorkingMemoryCap = uint64_t(640) << 20;

using PyramidIds::BlockOffsetAtLevel;
using PyramidIds::FirstIdOfLevel;
using PyramidIds::NodesUpToLevel;

// Counts buffers alive (run buffers, planes being read, leaves being read);
// the reading thread waits for room before it starts more.
struct Slots {
  std::mutex mutex;
  std::condition_variable released;
  uint64_t live = 0;

  // Waits until n more fit below max (or nothing is live, so that a request
  // larger than max still moves), or until stop says so.
  void Acquire(uint64_t n, uint64_t max, const std::function<bool()>& stop) {
    std::unique_lock<std::mutex> lock(mutex);
    while (live > 0 && live + n > max && !stop()) released.wait_for(lock, std::chrono::milliseconds(50));
    live += n;
  }

  void Release(uint64_t n = 1) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      live -= n;
    }
    released.notify_all();
  }
};

int RoundUp4(int v) { return (v + 3) & ~3; }

// Zeroes the voxels of a box read at `at` that lie beyond the source: a
// project's padding is zero whatever a reader, or a filter over one (an
// inversion, an offset), delivers there.
void ZeroBeyondSource(Raster& raster, glm::ivec3 at, glm::ivec3 source) {
  const glm::ivec3 size = raster.GetSize();
  const glm::ivec3 inside = glm::clamp(source - at, glm::ivec3(0), size);
  if (inside == size) return;
  const size_t voxel = raster.GetBytesPerVoxel();
  const size_t stride = raster.GetScanLineSizeAligned();
  if (raster.GetDataSize() < stride * size_t(size.y) * size_t(size.z)) return;
  for (int z = 0; z < size.z; ++z) {
    for (int y = 0; y < size.y; ++y) {
      const size_t keep = (z < inside.z && y < inside.y) ? voxel * size_t(inside.x) : 0;
      std::memset(raster.GetScanLinePtr(y, z) + keep, 0, stride - keep);
    }
  }
}

// How a new project's conversion shares its memory: buffers that come and go
// (planes being read, runs being filled and compressed) and data held between
// steps (compressed pieces, halves), which goes to temporary files beyond
// its share.
struct MemoryPlan {
  uint64_t limit = 0;    // the project's RAM limit
  uint64_t working = 0;  // what the conversion uses of it
  uint64_t hold = 0;     // of that, what data set aside may take
  uint64_t minimum = 0;  // below this the conversion cannot run
  uint64_t planesInFlight = 1;
  uint64_t liveRuns = 1;  // run buffers being filled or compressed
  uint64_t leavesInFlight = 1;
  int runsPerRead = 1;  // box reads: runs of a leaf read at once
  bool bands = false;   // planes read in bands of rows, one row of leaves along x at a time
  uint64_t workers = 1;
};

uint64_t MiB(uint64_t bytes) { return (bytes + (uint64_t(1) << 20) - 1) >> 20; }

std::vector<uint32_t> ProfilerIds(const std::vector<unsigned>& ids) { return {ids.begin(), ids.end()}; }

// Carves a piece out of a task's reservation; when the task holds less (its
// request was clamped below the budget) the piece goes unaccounted.
MemoryReservation Carve(MemoryReservation& from, uint64_t bytes) {
  if (bytes == 0 || from.GetSize() < bytes) return MemoryReservation();
  return from.MakeAReservation(bytes);
}

void Attach(Raster& raster, MemoryReservation& reservation) {
  if (reservation.GetSize() >= raster.GetDataSize()) raster.AssignMemoryReservation(reservation);
}

}  // namespace

ConversionGeometry ConversionGeometry::ForSourceSize(glm::ivec3 sourceSize) {
  glm::ivec3 v = sourceSize;
  int height = 0;
  while (uint64_t(std::max(v.x, 0)) * uint64_t(std::max(v.y, 0)) * uint64_t(std::max(v.z, 0)) > kMaxBlockVoxels) {
    v = glm::ivec3(v.x / 2 + v.x % 2, v.y / 2 + v.y % 2, v.z / 2 + v.z % 2);
    ++height;
  }
  return ForProject(glm::ivec3(RoundUp4(v.x), RoundUp4(v.y), RoundUp4(v.z)), height);
}

ConversionGeometry ConversionGeometry::ForProject(glm::ivec3 blockSize, int pyramidHeight) {
  ConversionGeometry g;
  g.blockSize = blockSize;
  g.pyramidHeight = pyramidHeight;
  g.paddedSize = blockSize * (1 << pyramidHeight);
  g.blockCountPerFrame = NodesUpToLevel(pyramidHeight);
  g.workTotalPerFrame = 2 * g.blockCountPerFrame - g.blockCountPerFrame / 8;
  return g;
}

struct ConversionDriver::Impl {
  DataProvider m_input;
  ProjectIO::Project m_output;
  TaskManager m_taskManager;
  glm::ivec3 m_blockSize{0};
  glm::ivec3 m_sourceSize{0};
  glm::ivec3 m_paddedSize{0};
  int m_pyramidHeight = 0;
  int m_blockCountPerFrame = 0;
  std::thread m_thread;
  std::mutex m_threadMutex;  // guards m_thread
  int m_workTotal = 0;
  std::atomic<int> m_workDone{0};
  std::atomic<float> m_percentage{0.0f};
  std::atomic<int64_t> m_startTime{0};
  std::map<int, glm::ivec3> m_margins;  // guarded by m_marginsMutex
  mutable std::mutex m_marginsMutex;
  std::atomic<bool> m_modeDownsampling{false};

  std::atomic<bool> m_failed{false};
  std::atomic<bool> m_cancelled{false};
  mutable std::mutex m_errorMutex;
  std::string m_lastError;  // guarded by m_errorMutex
  std::atomic<bool> m_clampReported{false};
  // The limit a host set through SetRAMLimit: a new project's Init makes a
  // fresh budget, which would lose it. 0: the project's own.
  std::atomic<uint64_t> m_ramLimit{0};
  // Data a running Start sets aside.
  std::shared_ptr<ProjectIO::SpillStore> m_spill;

  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(m_threadMutex);
      if (m_thread.joinable()) m_thread.join();
    }
    {
      std::lock_guard<std::mutex> lock(m_marginsMutex);
      m_margins.clear();
    }
    m_taskManager.Stop();
  }

  bool ShouldStop() const { return m_failed.load() || m_cancelled.load(); }

  // As ShouldStop, and a disk that filled under the project's file or the
  // temporary file beside it ends the conversion at once.
  bool Stopped() {
    if (!m_failed.load()) {
      if (m_spill && m_spill->HasFailed())
        Fail("the temporary file beside the project could not be written (is the disk full?): " +
             m_spill->GetError());
      else if (WriteFailed())
        Fail("blocks could not be written to the project file (is the disk full?)");
    }
    return ShouldStop();
  }

  // What the reader said about its failed read on this thread, as ": ...".
  static std::string ReadErrorText() {
    const std::string error = IReader::TakeLastReadError();
    return error.empty() ? std::string() : ": " + error;
  }

  void Fail(const std::string& why) {
    {
      std::lock_guard<std::mutex> lock(m_errorMutex);
      if (m_failed.exchange(true)) return;
      m_lastError = why;
    }
    LogMessage(LOG_ERROR, "Conversion failed: %s", why.c_str());
  }

  void ResetFailure() {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    m_failed = false;
    m_cancelled = false;
    m_lastError.clear();
  }

  void StoreProgress(int units) {
    const int done = m_workDone.fetch_add(units) + units;
    if (m_workTotal > 0) m_percentage.store(float(done) * 98.0f / float(m_workTotal));
  }

  bool WriteFailed() {
    auto* standard = dynamic_cast<ProjectIO::ProjectImplStandard*>(m_output.GetImpl());
    return standard != nullptr && standard->HasWriteFailed();
  }

  // Blocks until the project's budget grants the bytes. A request the budget
  // can never hold is clamped below it (the rest goes unaccounted) rather
  // than failing or waiting for good.
  MemoryReservation Reserve(uint64_t bytes) {
    MemoryReserver reserver = m_output.GetReserver();
    const uint64_t limit = reserver.GetRAMLimit();
    if (limit > 0 && bytes >= limit) {
      if (!m_clampReported.exchange(true))
        LogMessage(LOG_INFO, "A conversion task needs %llu bytes, more than the budget of %llu; accounting part of it.",
                   (unsigned long long)bytes, (unsigned long long)limit);
      bytes = limit / 2;
    }
    if (bytes == 0 || limit == 0) return MemoryReservation();
    return reserver.MakeReservation(bytes);
  }

  void RecordMargin(int id, glm::ivec3 margin) {
    std::lock_guard<std::mutex> lock(m_marginsMutex);
    m_margins[id] = margin;
  }

  glm::ivec3 MarginOf(int id) const {
    std::lock_guard<std::mutex> lock(m_marginsMutex);
    auto it = m_margins.find(id);
    return it == m_margins.end() ? glm::ivec3(0) : it->second;
  }

  void RecordLeafMargin(int id, glm::ivec3 offset) {
    const glm::ivec3 rest = m_sourceSize - offset;
    if (rest.x < m_blockSize.x || rest.y < m_blockSize.y || rest.z < m_blockSize.z)
      RecordMargin(id, glm::max(glm::ivec3(0), offset + m_blockSize - m_sourceSize));
  }

  // The source frame of a leaf: a time point appended to a project comes
  // from a source holding just that time point.
  int SourceFrame(int frame) {
    return m_output.GetStatus() == ProjectIO::PS_CONVERTING ? frame : 0;
  }

  void ApplyGeometry(const ConversionGeometry& g) {
    m_blockSize = g.blockSize;
    m_pyramidHeight = g.pyramidHeight;
    m_paddedSize = g.paddedSize;
    m_blockCountPerFrame = g.blockCountPerFrame;
  }

  void PrepareWorkers() {
    m_taskManager.SetWorkerCount(Platform::UsableProcessorCount());
    Profiler::GetInstance()->RegisterThreads("ConversionDriver", ProfilerIds(m_taskManager.GetWorkerThreadIds()));
  }

  void AddTask(std::function<void()> work) {
    m_taskManager.AddTask(new TaskManager::Task([this, work](std::function<void()>&) {
      if (ShouldStop()) return;
      try {
        work();
      } catch (const std::exception& error) {
        Fail(error.what());
      } catch (...) {
        Fail("unknown error in a conversion task");
      }
    }));
  }

  uint64_t GetMinimalNeededRAM() const {
    if (!m_input.Valid()) return 0;
    glm::ivec3 s = m_input.GetSize();
    const uint64_t b = m_input.GetBytesPerVoxel();
    bool halved = false;
    while (uint64_t(std::max(s.x, 0)) * uint64_t(std::max(s.y, 0)) * uint64_t(std::max(s.z, 0)) > kMaxBlockVoxels) {
      s /= 2;
      halved = true;
    }
    const uint64_t voxels = uint32_t(uint32_t(s.x) * uint32_t(s.y) * uint32_t(s.z));
    return 3 * b * voxels * (halved ? 8 : 1);
  }

  // ---- leaves read by boxes -------------------------------------------------

  void Process(int blockId, int depth, glm::ivec3 offset, int frame) {
    const glm::ivec3 e = m_paddedSize / (1 << (depth + 1));
    const int c = 8 * blockId + 1;
    if (c < m_blockCountPerFrame) {
      for (int i = 0; i < 8; ++i) {
        const glm::ivec3 child = offset + glm::ivec3((i & 1) ? e.x : 0, (i & 2) ? e.y : 0, (i & 4) ? e.z : 0);
        Process(c + i, depth + 1, child, frame);
      }
      return;
    }
    DataProvider input = m_input;
    ProjectIO::Project output = m_output;
    const glm::ivec3 blockSize = m_blockSize;
    AddTask([this, input, output, blockSize, offset, frame, blockId]() mutable {
      const uint64_t b = input.GetBytesPerVoxel();
      const uint64_t v = b * uint64_t(RoundUp4(blockSize.x)) * uint64_t(blockSize.y) * uint64_t(blockSize.z);
      MemoryReservation reservation = Reserve(m_modeDownsampling ? 2 * v : 2 * (v + v / 255) + 32);
      if (ShouldStop()) return;
      Raster raster = input.ReadBlock(offset, blockSize, SourceFrame(frame));
      if (!raster.Valid() || raster.GetSize() != blockSize) {
        Fail("the source could not be read at " + std::to_string(offset.x) + ", " + std::to_string(offset.y) + ", " +
             std::to_string(offset.z) + " (frame " + std::to_string(frame) + ")" + ReadErrorText());
        return;
      }
      ZeroBeyondSource(raster, offset, m_sourceSize);
      Attach(raster, reservation);
      RecordLeafMargin(blockId, offset);
      const bool keep = output.GetStatus() != ProjectIO::PS_CONVERTING;
      if (!output.AddBlock(raster, frame, blockId, reservation, keep)) {
        Fail("the project refused block " + std::to_string(blockId));
        return;
      }
      StoreProgress(1);
    });
  }

  // ---- leaves read plane by plane -------------------------------------------

  // Grid position (in blocks) to block id of every leaf.
  void MapLeaves(int blockId, int depth, glm::ivec3 grid, std::map<std::tuple<int, int, int>, int>& map) {
    const int c = 8 * blockId + 1;
    if (c >= m_blockCountPerFrame) {
      map[{grid.x, grid.y, grid.z}] = blockId;
      return;
    }
    const int step = 1 << (m_pyramidHeight - 1 - depth);
    for (int i = 0; i < 8; ++i)
      MapLeaves(c + i, depth + 1, grid + glm::ivec3((i & 1) ? step : 0, (i & 2) ? step : 0, (i & 4) ? step : 0), map);
  }

  void ProcessImagePlaneWise(int frame) {
    const uint64_t b = m_input.GetBytesPerVoxel();
    const uint64_t X = uint64_t(m_paddedSize.x), Y = uint64_t(m_paddedSize.y);
    const uint64_t bz = uint64_t(m_blockSize.z);
    const uint64_t minimal = GetMinimalNeededRAM();
    const uint64_t available = GetSystemMemoryStatus().availablePhysical;
    const uint64_t maxSize = available > minimal ? (available - minimal) * 2 / 3 : 0;
    uint64_t t = Y;
    int halvings = 0;
    uint64_t layerSize = b * X * Y * bz;
    if (layerSize >= maxSize) {
      do {
        layerSize = b * X * bz * t;
        if (layerSize < maxSize || t <= 1) break;
        t = t / 2 + t % 2;
        ++halvings;
      } while (true);
    }
    VXASSERT(layerSize < maxSize, "Layer must fit cache size");
    // Slabs never get narrower than one block row, so that the leaf grid stays whole.
    halvings = std::min(halvings, m_pyramidHeight);
    // The reading thread reserves a slab's leaves before it reads a plane: a
    // slab the budget cannot hold with a plane would wait for bytes only this
    // thread could give back. Narrower slabs, else a refusal now.
    {
      const uint64_t limit = m_output.GetReserver().GetRAMLimit();
      const uint64_t leaf = b * uint64_t(m_blockSize.x) * uint64_t(m_blockSize.y) * uint64_t(m_blockSize.z);
      const uint64_t leafReservation = m_modeDownsampling ? 2 * leaf : 2 * (leaf + leaf / 255) + 32;
      const uint64_t plane = b * uint64_t(m_sourceSize.x) * uint64_t(m_sourceSize.y);
      const uint64_t side = uint64_t(1) << m_pyramidHeight;
      auto slabNeed = [&](int h) { return side * (side >> h) * leafReservation + plane; };
      while (limit > 0 && halvings < m_pyramidHeight && slabNeed(halvings) > limit) ++halvings;
      if (limit > 0 && slabNeed(halvings) > limit) {
        Fail("the source's planes of " + std::to_string(m_sourceSize.x) + " x " + std::to_string(m_sourceSize.y) +
             " voxels need " + std::to_string(slabNeed(halvings) >> 20) + " MiB for one row of blocks, more than the " +
             std::to_string(limit >> 20) + " MiB memory budget");
        return;
      }
    }
    m_output.SetMinCacheSize(layerSize + minimal);

    const Raster::DataType type = ProjectIO::DataTypeAndChannelToRasterType(m_input.GetDataType(),
                                                                             m_input.GetChannelsCount());
    std::map<std::tuple<int, int, int>, int> gridToId;
    MapLeaves(0, 0, glm::ivec3(0), gridToId);
    const int slabs = 1 << halvings;
    const int perSlab = ipow(2, m_pyramidHeight - halvings);
    const int gridSide = 1 << m_pyramidHeight;
    const glm::ivec3 src = m_sourceSize;
    const glm::ivec3 bs = m_blockSize;
    const int sourceFrame = SourceFrame(frame);

    // A slab is the row of leaves it covers; each plane is copied straight
    // into them (no slab buffer, no crop), and every byte of a leaf is
    // written: source voxels, zeros beyond the source, zeroed row padding.
    struct Leaf {
      Raster raster;
      MemoryReservation reservation;
      int id;
      glm::ivec3 offset;
      std::shared_ptr<ProjectIO::ProjectImplStandard::PiecedBlock> pieced;
    };
    // The standard back end compresses each leaf in runs of whole planes as
    // soon as a run is filled, so that compression keeps pace with reading.
    auto* standard = dynamic_cast<ProjectIO::ProjectImplStandard*>(m_output.GetImpl());
    const uint64_t v = b * uint64_t(bs.x) * uint64_t(bs.y) * uint64_t(bs.z);
    const PyramidWriter::Runs runs = PyramidWriter::RunsFor(type, bs);
    const size_t planeBytes = runs.planeBytes;
    for (int zi = 0; zi < gridSide && !ShouldStop(); ++zi) {
      for (int s = 0; s < slabs && !ShouldStop(); ++s) {
        auto leaves = std::make_shared<std::vector<Leaf>>();
        for (int xi = 0; xi < gridSide; ++xi) {
          for (int k = 0; k < perSlab; ++k) {
            const int yi = s * perSlab + k;
            Leaf leaf;
            leaf.reservation = Reserve(m_modeDownsampling ? 2 * v : 2 * (v + v / 255) + 32);
            leaf.id = gridToId[{xi, yi, zi}];
            leaf.offset = glm::ivec3(bs.x * xi, bs.y * yi, bs.z * zi);
            const uint64_t bytes = planeBytes * uint64_t(bs.z);
            std::shared_ptr<unsigned char> data = AllocateLargeBuffer(size_t(bytes), false);
            if (!data) {
              Fail("no memory for a block of " + std::to_string(bytes) + " bytes");
              break;
            }
            leaf.raster = Raster::ConstructFromData(type, bs, std::move(data));
            if (standard) leaf.pieced = standard->BeginPiecedBlock(leaf.raster, runs.bytes);
            leaves->push_back(std::move(leaf));
          }
        }
        if (ShouldStop()) break;
        // Planes still to be copied into each run of the row.
        auto left = std::make_shared<std::vector<std::atomic<int>>>(size_t(runs.count));
        for (int r = 0; r < runs.count; ++r) (*left)[size_t(r)] = std::min(runs.planes, bs.z - r * runs.planes);
        for (int j = 0; j < bs.z && !ShouldStop(); ++j) {
          const int z = zi * bs.z + j;
          DataProvider input = m_input;
          AddTask([this, input, leaves, left, z, j, src, sourceFrame, b, standard, runs, bs]() mutable {
            Raster plane = ReadPlane(input, z, src, sourceFrame, b);
            if (ShouldStop()) return;
            for (Leaf& leaf : *leaves) CopyPlaneRows(plane, 0, leaf.offset, bs, src, b, leaf.raster.GetScanLinePtr(0, j));
            plane = Raster();
            const size_t run = size_t(j / runs.planes);
            if ((*left)[run].fetch_sub(1) != 1 || !standard || ShouldStop()) return;
            for (Leaf& leaf : *leaves) standard->AddBlockPiece(leaf.pieced, run);
          });
        }
        m_taskManager.WaitUntilIdle();
        if (ShouldStop()) break;
        for (size_t n = 0; n < leaves->size(); ++n) {
          AddTask([this, leaves, n, frame] {
            Leaf& leaf = (*leaves)[n];
            RecordLeafMargin(leaf.id, leaf.offset);
            Attach(leaf.raster, leaf.reservation);
            const bool keep = m_output.GetStatus() != ProjectIO::PS_CONVERTING;
            ProjectIO::Project output = m_output;
            auto* standard = dynamic_cast<ProjectIO::ProjectImplStandard*>(output.GetImpl());
            const bool added = leaf.pieced && standard
                                   ? standard->AddPiecedBlock(leaf.pieced, frame, leaf.id, leaf.reservation, keep)
                                   : output.AddBlock(leaf.raster, frame, leaf.id, leaf.reservation, keep);
            leaf.raster = Raster();
            leaf.pieced.reset();
            if (!added) {
              Fail("the project refused block " + std::to_string(leaf.id));
              return;
            }
            StoreProgress(1);
          });
        }
      }
    }
    m_taskManager.WaitUntilIdle();
  }

  // Plane z of the source (an empty raster beyond it); a plane that cannot be
  // read fails the conversion.
  Raster ReadPlane(DataProvider& input, int z, glm::ivec3 src, int sourceFrame, uint64_t b) {
    return ReadRows(input, z, 0, src.y, src, sourceFrame, b);
  }

  // Rows [y, y + rows) of plane z, likewise; the whole plane unless the
  // source reads bands of rows.
  Raster ReadRows(DataProvider& input, int z, int y, int rows, glm::ivec3 src, int sourceFrame, uint64_t b) {
    if (z >= src.z || rows <= 0) return Raster();
    MemoryReservation reservation = Reserve(b * uint64_t(src.x) * uint64_t(rows));
    if (ShouldStop()) return Raster();
    Raster plane = input.ReadBlock(glm::ivec3(0, y, z), glm::ivec3(src.x, rows, 1), sourceFrame);
    if (!plane.Valid() || plane.GetSize() != glm::ivec3(src.x, rows, 1)) {
      Fail("the source could not be read at plane " + std::to_string(z) +
           (rows < src.y ? ", rows " + std::to_string(y) + " to " + std::to_string(y + rows - 1) : std::string()) +
           ReadErrorText());
      return Raster();
    }
    Attach(plane, reservation);
    return plane;
  }

  // The rows of a plane (or of a band of it starting at source row
  // `firstRow`) that fall into the leaf at `offset`, written as one plane of
  // the leaf at `to`: source voxels, then zeros to the padded row's end.
  static void CopyPlaneRows(const Raster& plane, int firstRow, glm::ivec3 offset, glm::ivec3 bs, glm::ivec3 src,
                            uint64_t b, unsigned char* to) {
    const size_t stride = (size_t(b) * size_t(bs.x) + 3) & ~size_t(3);
    const int columns = plane.Valid() ? std::clamp(src.x - offset.x, 0, bs.x) : 0;
    const int rows = plane.Valid() ? plane.GetSize().y : 0;
    const size_t bytes = size_t(columns) * b;
    for (int y = 0; y < bs.y; ++y) {
      unsigned char* dst = to + size_t(y) * stride;
      const int sy = offset.y + y;
      const bool inside = sy < src.y && sy >= firstRow && sy - firstRow < rows;
      const size_t copied = inside ? bytes : 0;
      if (copied > 0) std::memcpy(dst, plane.GetScanLinePtr(sy - firstRow, 0) + size_t(offset.x) * b, copied);
      std::memset(dst + copied, 0, stride - copied);
    }
  }

  // ---- a new project's pyramid, streamed -----------------------------------

  // Leaves read plane by plane: the planes of a layer of blocks in z are
  // copied into run buffers of every leaf of the layer, each run handed on
  // when its last plane is in. A source that reads bands of rows is read one
  // row of leaves along x at a time instead, so that only that row's
  // compressed runs wait for its last plane. The first leaf of each row
  // (or layer) has its record written as it is filled.
  void StreamPlanes(int frame, bool lastFrame, PyramidWriter& writer, const MemoryPlan& plan) {
    const uint64_t b = m_input.GetBytesPerVoxel();
    std::map<std::tuple<int, int, int>, int> gridToId;
    MapLeaves(0, 0, glm::ivec3(0), gridToId);
    const int gridSide = 1 << m_pyramidHeight;
    const glm::ivec3 src = m_sourceSize;
    const glm::ivec3 bs = m_blockSize;
    const int sourceFrame = SourceFrame(frame);
    const PyramidWriter::Runs runs = writer.GetRuns();
    struct Leaf {
      std::shared_ptr<PyramidWriter::Block> block;
      int id = 0;
      glm::ivec3 offset;
      std::vector<std::shared_ptr<unsigned char>> runs;  // being filled
    };
    struct Row {
      int zi, yFirst, yEnd;  // leaves [yFirst, yEnd) x [xFirst, xEnd) of layer zi
      int xFirst = 0, xEnd = 0;
    };
    std::vector<Row> order;
    if (plan.bands) {
      // Two neighbouring layers of two neighbouring rows in turn, the lower
      // layer first: a parent's lower runs are complete (and compressed,
      // their memory free) once its lower children are, halfway through
      // its children. On a grid two leaves wide every leaf is read on its
      // own (the bands twice, from the page cache): each leaf's record is
      // then written as it is filled, and no leaf's compressed pieces wait
      // for a neighbour's.
      const bool single = gridSide <= 2;
      for (int zp = 0; zp < gridSide; zp += 2)
        for (int yp = 0; yp < gridSide; yp += 2)
          for (int zi = zp; zi < std::min(zp + 2, gridSide); ++zi)
            for (int yi = yp; yi < std::min(yp + 2, gridSide); ++yi)
              for (int xi = 0; xi < gridSide; xi += single ? 1 : gridSide)
                order.push_back({zi, yi, yi + 1, xi, single ? xi + 1 : gridSide});
      // What is finished after the last plane waits for the disk alone, so
      // the last frame's last row is filled one leaf at a time too: only its
      // last leaf's end (and the coarser blocks above it) is left to write
      // then, not the rest of the row.
      if (lastFrame && !single) {
        const Row last = order.back();
        order.pop_back();
        for (int xi = 0; xi < gridSide; ++xi) order.push_back({last.zi, last.yFirst, last.yEnd, xi, xi + 1});
      }
    } else {
      for (int zi = 0; zi < gridSide; ++zi) order.push_back({zi, 0, gridSide, 0, gridSide});
    }
    auto liveRuns = std::make_shared<Slots>();
    auto planesInFlight = std::make_shared<Slots>();
    const std::function<bool()> stop = [this] { return Stopped(); };
    for (const Row& row : order) {
      if (Stopped()) break;
      const int zi = row.zi;
      auto leaves = std::make_shared<std::vector<Leaf>>();
      for (int yi = row.yFirst; yi < row.yEnd && !Stopped(); ++yi) {
        for (int xi = row.xFirst; xi < row.xEnd; ++xi) {
          Leaf leaf;
          leaf.offset = glm::ivec3(bs.x * xi, bs.y * yi, bs.z * zi);
          leaf.id = gridToId[{xi, yi, zi}];
          // The row's first leaf is written as it is filled; the others
          // wait for it (all of a row's leaves are filled together).
          leaf.block = writer.BeginLeaf(leaf.id, leaf.offset, leaves->empty());
          if (!leaf.block) break;
          leaf.runs.resize(size_t(runs.count));
          leaves->push_back(std::move(leaf));
        }
      }
      if (ShouldStop()) break;
      // The source rows the leaves cover (none below the source's end).
      const int y0 = row.yFirst * bs.y;
      const int rowCount = std::min(src.y, row.yEnd * bs.y) - y0;
      // Planes still to be copied into each run of the row.
      auto left = std::make_shared<std::vector<std::atomic<int>>>(size_t(runs.count));
      for (int r = 0; r < runs.count; ++r) (*left)[size_t(r)] = std::min(runs.planes, bs.z - r * runs.planes);
      // Guards the leaves' run buffers while they are handed out and back.
      auto runsMutex = std::make_shared<std::mutex>();
      const uint64_t n = leaves->size();
      // Bands, when a run of every leaf of the row fits the allowance for
      // each worker: a task reads a whole run of planes and fills, halves
      // and compresses that run of every leaf of the row on its own thread,
      // so that each run stays in one core's cache and no task waits for
      // another. Otherwise a task per plane (reading a plane may be decoding
      // it), and a leaf filled alone is compressed as it is read.
      const bool runTasks = plan.bands && (plan.workers + 1) * n <= std::max(plan.liveRuns, n);
      const int perTask = runTasks ? runs.planes : 1;
      const bool here = runTasks || row.xEnd - row.xFirst < gridSide;
      for (int j = 0; j < bs.z && !Stopped(); j += perTask) {
        // A run of every leaf of the row at a time; the row's first run
        // always starts, so that a row wider than the allowance still moves.
        if (j % runs.planes == 0) liveRuns->Acquire(n, std::max(plan.liveRuns, n), stop);
        planesInFlight->Acquire(1, plan.planesInFlight, stop);
        const int planes = std::min(perTask, bs.z - j);
        DataProvider input = m_input;
        AddTask([this, input, leaves, left, runsMutex, liveRuns, planesInFlight, &writer, zi, j, planes, y0,
                 rowCount, src, sourceFrame, b, runs, bs, here]() mutable {
          struct Done {
            Slots& slots;
            ~Done() { slots.Release(); }
          } done{*planesInFlight};
          const size_t run = size_t(j / runs.planes);
          for (int k = j; k < j + planes; ++k) {
            Raster plane = ReadRows(input, zi * bs.z + k, y0, rowCount, src, sourceFrame, b);
            if (ShouldStop()) return;
            for (Leaf& leaf : *leaves) {
              unsigned char* base = nullptr;
              {
                std::lock_guard<std::mutex> lock(*runsMutex);
                std::shared_ptr<unsigned char>& buffer = leaf.runs[run];
                if (!buffer) {
                  std::shared_ptr<unsigned char> raw = AllocateLargeBuffer(runs.bytes, false);
                  if (raw)
                    buffer = std::shared_ptr<unsigned char>(raw.get(), [raw, liveRuns](unsigned char*) mutable {
                      raw.reset();
                      liveRuns->Release();
                    });
                }
                base = buffer.get();
              }
              if (!base) {
                Fail("no memory for " + std::to_string(runs.bytes) + " bytes of block " + std::to_string(leaf.id));
                return;
              }
              CopyPlaneRows(plane, y0, leaf.offset, bs, src, b, base + size_t(k % runs.planes) * runs.planeBytes);
            }
          }
          if ((*left)[run].fetch_sub(planes) != planes || ShouldStop()) return;
          for (Leaf& leaf : *leaves) {
            std::shared_ptr<unsigned char> buffer;
            {
              std::lock_guard<std::mutex> lock(*runsMutex);
              buffer = std::move(leaf.runs[run]);
            }
            writer.AddRun(leaf.block, int(run), std::move(buffer), here);
          }
        });
      }
      // Rows overlap: the next row's leaves begin while this row's last runs
      // are still being filled, so that no core waits at the seam.
    }
    m_taskManager.WaitUntilIdle();
  }

  // Leaves read by boxes, in id order so that siblings finish together and
  // their parent follows soon; each leaf is read a few runs at a time.
  void StreamBoxes(int frame, PyramidWriter& writer, const MemoryPlan& plan) {
    std::vector<std::pair<int, glm::ivec3>> leaves;
    ListLeaves(0, 0, glm::ivec3(0), leaves);
    const glm::ivec3 bs = m_blockSize;
    const PyramidWriter::Runs runs = writer.GetRuns();
    const int sourceFrame = SourceFrame(frame);
    auto inFlight = std::make_shared<Slots>();
    const std::function<bool()> stop = [this] { return Stopped(); };
    for (const auto& [id, offset] : leaves) {
      if (Stopped()) break;
      inFlight->Acquire(1, plan.leavesInFlight, stop);
      DataProvider input = m_input;
      AddTask([this, input, inFlight, &writer, id = id, offset = offset, bs, runs, frame, sourceFrame, plan]() mutable {
        struct Done {
          Slots& slots;
          ~Done() { slots.Release(); }
        } done{*inFlight};
        std::shared_ptr<PyramidWriter::Block> block = writer.BeginLeaf(id, offset, true);
        if (!block) return;
        for (int r = 0; r < runs.count && !ShouldStop(); r += plan.runsPerRead) {
          const int first = r * runs.planes;
          const int planes = std::min(plan.runsPerRead * runs.planes, bs.z - first);
          MemoryReservation reservation = Reserve(uint64_t(planes) * runs.planeBytes);
          if (ShouldStop()) return;
          const glm::ivec3 at = offset + glm::ivec3(0, 0, first), size(bs.x, bs.y, planes);
          auto raster = std::make_shared<Raster>(input.ReadBlock(at, size, sourceFrame));
          if (!raster->Valid() || raster->GetSize() != size || raster->GetDataSize() < size_t(planes) * runs.planeBytes) {
            Fail("the source could not be read at " + std::to_string(at.x) + ", " + std::to_string(at.y) + ", " +
                 std::to_string(at.z) + " (frame " + std::to_string(frame) + ")" + ReadErrorText());
            return;
          }
          ZeroBeyondSource(*raster, at, m_sourceSize);
          Attach(*raster, reservation);
          unsigned char* base = raster->GetScanLinePtr(0, 0);
          for (int k = r; k < std::min(runs.count, r + plan.runsPerRead); ++k)
            writer.AddRun(block, k, std::shared_ptr<unsigned char>(raster, base + size_t(k - r) * runs.bytes), true);
        }
      });
    }
    m_taskManager.WaitUntilIdle();
  }

  // Every leaf's id and voxel offset, in ascending id order.
  void ListLeaves(int blockId, int depth, glm::ivec3 offset, std::vector<std::pair<int, glm::ivec3>>& out) {
    const glm::ivec3 e = m_paddedSize / (1 << (depth + 1));
    const int c = 8 * blockId + 1;
    if (c >= m_blockCountPerFrame) {
      out.emplace_back(blockId, offset);
      return;
    }
    for (int i = 0; i < 8; ++i)
      ListLeaves(c + i, depth + 1, offset + glm::ivec3((i & 1) ? e.x : 0, (i & 2) ? e.y : 0, (i & 4) ? e.z : 0), out);
  }

  // ---- coarser levels -------------------------------------------------------

  // Halves the eight children of a block into one block. Each child is halved
  // into its own octant, which gives what halving the assembled children
  // would, margin rule included, without the assembled copy.
  Raster BuildFromChildren(int j, int frame, glm::ivec3 margin, bool mode, MemoryReservation& reservation,
                           bool checkIds, bool* childMissing) {
    ProjectIO::Project output = m_output;
    const glm::ivec3 half = m_blockSize / 2;
    // The children are read, decoded and halved side by side: each one's work
    // is independent and writes only its own octant.
    std::vector<int> ids;
    std::vector<MemoryReservation> pieces;
    for (int i = 0; i < 8; ++i) {
      const int c = 8 * j + 1 + i;
      if (checkIds && c >= m_blockCountPerFrame) {
        VXASSERT(c < m_blockCountPerFrame, "Leaf out of bounds");
        LogMessage(LOG_WARNING, "Leaf %d out of bounds", c);
        *childMissing = true;
        continue;
      }
      ids.push_back(i);
      pieces.push_back(Carve(reservation, ChildBytes() * 2 + 8));
    }
    Raster result = Raster::ConstructEmpty(OutputRasterType(), m_blockSize);
    std::atomic<bool> missing{false}, placed{false};
    auto work = [&](size_t k) {
      const int i = ids[k];
      const int c = 8 * j + 1 + i;
      const glm::ivec3 bit((i & 1) ? 1 : 0, (i & 2) ? 1 : 0, (i & 4) ? 1 : 0);
      Raster child = output.GetBlockSynchronous(frame, c, std::move(pieces[k]), false);
      if (!child.Valid()) {
        VXASSERT(child.Valid(), "Block is not ready. Out of order processing");
        LogMessage(LOG_WARNING, "Block %d is not ready. Out of order processing", c);
        missing = true;
        return;
      }
      if (child.GetDataType() != result.GetDataType() || child.GetSize() != result.GetSize()) {
        missing = true;
        return;
      }
      // Upper octant: the margin applies as is; lower: only what reaches past
      // the upper octant.
      glm::ivec3 childMargin;
      for (int a = 0; a < 3; ++a) childMargin[a] = bit[a] ? margin[a] : std::max(0, margin[a] - half[a]);
      Raster halved = child.DownSample2X(childMargin, mode);
      child = Raster();
      result.Place(halved, bit * half);
      placed = true;
    };
    Platform::RunOnThreads("vx-halving", ids.size(), work);
    if (missing) *childMissing = true;
    return placed ? result : Raster();
  }

  uint64_t ChildBytes() const {
    return uint64_t(RoundUp4(m_blockSize.x)) * uint64_t(m_blockSize.y) * uint64_t(m_blockSize.z) *
           uint64_t(m_input.Valid() ? m_input.GetBytesPerVoxel() : Raster::GetBytesPerVoxel(OutputRasterType()));
  }

  Raster::DataType OutputRasterType() const {
    ProjectIO::Project output = m_output;
    return ProjectIO::DataTypeAndChannelToRasterType(output.GetDataType(), output.GetChannelCount());
  }

  void CoarserTask(int j, int frameOrMinusOne, bool timepoint) {
    const uint64_t q = ChildBytes();
    MemoryReservation reservation = Reserve(m_modeDownsampling ? 17 * q : 17 * (q + q / 255 + 16));
    if (ShouldStop()) return;
    const int frame = timepoint ? m_output.GetFrameCount() : frameOrMinusOne;
    MemoryReservation childrenPiece = Carve(reservation, 8 * q);
    glm::ivec3 p(0);
    for (int i = 0; i < 8; ++i) p = glm::max(p, MarginOf(8 * j + 1 + i));
    if (8 * j + 8 >= m_blockCountPerFrame) {
      VXASSERT(false, "Out of bounds while downsampling.");
      LogMessage(LOG_WARNING, "Out of bounds while downsampling. path: %d", j);
      Fail("block " + std::to_string(j) + " has no children in the tree");
      return;
    }
    RecordMargin(j, p / 2);
    bool childMissing = false;
    const bool mode = timepoint ? false : m_modeDownsampling.load();
    Raster block = BuildFromChildren(j, frame, p, mode, reservation, true, &childMissing);
    childrenPiece = MemoryReservation();
    if (childMissing || !block.Valid()) {
      VXASSERT(block.Valid(), "Attempting to create block, but result was invalid!");
      LogMessage(LOG_WARNING, "Attempting to create block at path %d, but result was invalid!", j);
      Fail("block " + std::to_string(j) + " could not be built from its children");
      return;
    }
    Attach(block, reservation);
    ProjectIO::Project output = m_output;
    if (!output.AddBlock(block, frame, j, reservation, timepoint)) {
      Fail("the project refused block " + std::to_string(j));
      return;
    }
    StoreProgress(8);
  }

  void QueueCoarserLevels(int frame, bool timepoint) {
    const int B = m_blockCountPerFrame;
    int J = (B - 1) / 8 - 1;
    if (J < 0) return;
    int H = J / 8 - 1;
    for (int j = J; j >= 0 && !ShouldStop(); --j) {
      if (j == H || j == 0) {
        m_taskManager.WaitUntilIdle();
        m_output.Wait();
        LogMessage(LOG_INFO, "Passing level barrier with path of %d.", j);
        H = H / 8 - 1;
        if (ShouldStop() || WriteFailed()) break;
      }
      AddTask([this, j, frame, timepoint] { CoarserTask(j, frame, timepoint); });
    }
  }

  void ReadLeaves(int frame) {
    if (m_input.HasSupportOfArbitraryReads())
      Process(0, 0, glm::ivec3(0), frame);
    else
      ProcessImagePlaneWise(frame);
  }

  // Stops the project's workers and removes the block file of a conversion
  // that did not complete, so that it never opens as a finished project.
  void DiscardNewProject() {
    m_output.Wait();
    const std::filesystem::path vxg = m_output.GetPathToVxgFile();
    if (ProjectIO::ProjectImplInterface* impl = m_output.GetImpl()) impl->Terminate();
    std::error_code ec;
    if (!vxg.empty()) std::filesystem::remove(vxg, ec);
    LogMessage(LOG_ERROR, "The unfinished block file %s was removed.", vxg.string().c_str());
  }

  // A source's size is its file's word: one that claims more voxels than its
  // project could ever hold on the disk (LZ4 keeps at least a 255th of every
  // block) is refused before anything is sized from it.
  bool DiskHolds(int frames) {
    const uint64_t leaves = uint64_t(frames) * (uint64_t(1) << (3 * m_pyramidHeight));
    const uint64_t block = m_input.GetBytesPerVoxel() * uint64_t(m_blockSize.x) * uint64_t(m_blockSize.y) *
                           uint64_t(m_blockSize.z);
    const uint64_t least = leaves * (20 + block / 255);
    std::error_code ec;
    const std::filesystem::path folder = m_output.GetPathToVxgFile().parent_path();
    const std::filesystem::space_info space = std::filesystem::space(folder, ec);
    if (ec || least <= space.available) return true;
    Fail("the source claims " + std::to_string(m_sourceSize.x) + " x " + std::to_string(m_sourceSize.y) + " x " +
         std::to_string(m_sourceSize.z) + " voxels in " + std::to_string(frames) +
         " frame(s): its project needs at least " + std::to_string(least >> 30) + " GiB of disk, " +
         std::to_string(space.available >> 30) + " GiB are free");
    return false;
  }

  void Start(bool reset = true) {
    PrepareWorkers();
    if (reset) ResetFailure();
    m_percentage = 0.0f;
    m_workDone = 0;
    if (!m_input.Valid() || !m_output.IsBound()) {
      Fail(!m_input.Valid() ? "no input was set" : "no output project was set");
      m_percentage = 100.0f;
      return;
    }
    m_output.SetMinCacheSize(GetMinimalNeededRAM());
    m_sourceSize = m_input.GetSize();
    const ConversionGeometry g = ConversionGeometry::ForSourceSize(m_sourceSize);
    ApplyGeometry(g);
    const int frames = m_input.GetFrameCount();
    m_workTotal = frames * g.workTotalPerFrame;
    if (m_sourceSize.x <= 0 || m_sourceSize.y <= 0 || m_sourceSize.z <= 0 || frames <= 0) {
      Fail("the source is empty");
      m_percentage = 100.0f;
      return;
    }
    if (!DiskHolds(frames)) {
      m_percentage = 100.0f;
      return;
    }
    m_output.Init(m_input.GetDataType(), m_input.GetChannelsCount(), m_blockSize, frames, m_pyramidHeight);
    if (m_output.GetStatus() != ProjectIO::PS_CONVERTING) {
      Fail("the project could not be initialised for conversion");
      m_percentage = 100.0f;
      return;
    }
    // The pyramid is padded past the source: whole-volume exports and
    // statistics clip to this.
    m_output.SetSourceDimensionsInUnitVoxels(m_sourceSize);
    if (m_ramLimit.load() > 0) m_output.GetReserver().SetRAMLimit(m_ramLimit.load());
    auto* standard = dynamic_cast<ProjectIO::ProjectImplStandard*>(m_output.GetImpl());
    const MemoryPlan plan = PlanMemory();
    if (!standard) {
      Fail("the project cannot take a conversion");
    } else if (plan.limit < plan.minimum) {
      Fail("the RAM limit of " + std::to_string(MiB(plan.limit)) + " MiB is below the " +
           std::to_string(MiB(plan.minimum)) +
           " MiB this volume needs at least (a plane of the source and a run of planes of every block filled at "
           "once): raise it");
    } else {
      LogMessage(LOG_INFO, "Converting within %llu MiB of memory (RAM limit %llu MiB), at most %llu MiB held.",
                 (unsigned long long)MiB(plan.working), (unsigned long long)MiB(plan.limit),
                 (unsigned long long)MiB(plan.hold));
      if (plan.bands)
        LogMessage(LOG_INFO, "The source's planes are read in bands of %d rows, one row of blocks at a time.",
                   std::min(m_sourceSize.y, m_blockSize.y));
      // A source read in bands shows that its first band can be read before
      // a row of leaves is sized from what its header claims.
      if (plan.bands)
        ReadRows(m_input, 0, 0, std::min(m_sourceSize.y, m_blockSize.y), m_sourceSize, SourceFrame(0),
                 m_input.GetBytesPerVoxel());
      LargeBufferKeepCap keep(size_t(plan.working / 4));
      m_spill = ProjectIO::SpillStore::Create(m_output.GetPathToVxgFile().parent_path(), plan.hold);
      PyramidWriter::Setup setup;
      setup.project = standard;
      setup.spill = m_spill;
      setup.type = OutputRasterType();
      setup.blockSize = m_blockSize;
      setup.sourceSize = m_sourceSize;
      setup.height = m_pyramidHeight;
      setup.mode = m_modeDownsampling.load();
      PyramidWriter::Hooks hooks;
      hooks.stopped = [this] { return Stopped(); };
      hooks.fail = [this](const std::string& why) { Fail(why); };
      hooks.progress = [this](int units) { StoreProgress(units); };
      hooks.margin = [this](int id, glm::ivec3 margin) { RecordMargin(id, margin); };
      for (int f = 0; f < frames && !Stopped(); ++f) {
        setup.frame = f;
        PyramidWriter writer(setup, hooks);
        if (m_input.HasSupportOfArbitraryReads())
          StreamBoxes(f, writer, plan);
        else
          StreamPlanes(f, f + 1 == frames, writer, plan);
        m_taskManager.WaitUntilIdle();
        if (!Stopped() && !writer.IsComplete()) Fail("the blocks of frame " + std::to_string(f) + " were not all built");
      }
      m_taskManager.WaitUntilIdle();
      if (!ShouldStop()) m_output.Wait();
      Stopped();
      if (m_spill->GetSpilledBytes() > 0)
        LogMessage(LOG_INFO, "%llu MiB were set aside in temporary files to stay within %llu MiB of memory.",
                   (unsigned long long)MiB(m_spill->GetSpilledBytes()), (unsigned long long)MiB(plan.working));
    }
    if (m_cancelled) Fail("the conversion was cancelled");
    if (!ShouldStop()) {
      m_output.FinilizeConversion();
      if (m_output.GetStatus() != ProjectIO::PS_CONVERSION_DONE)
        Fail("the project file could not be completed (is the disk full?)");
    }
    if (m_failed) DiscardNewProject();
    m_spill.reset();
    m_percentage = 100.0f;
  }

  // Shares of the memory a new project's conversion may use (MemoryPlan).
  MemoryPlan PlanMemory() {
    MemoryPlan plan;
    const PyramidWriter::Runs runs = PyramidWriter::RunsFor(OutputRasterType(), m_blockSize);
    const uint64_t run = runs.bytes;
    const uint64_t workers = Platform::UsableProcessorCount();
    const bool byPlanes = !m_input.HasSupportOfArbitraryReads();
    plan.bands = byPlanes && m_input.HasSupportOfRowBandReads();
    const uint64_t b = m_input.GetBytesPerVoxel();
    // What one read brings: a plane, or a band of a leaf's rows.
    const uint64_t rows = uint64_t(plan.bands ? std::min(m_sourceSize.y, m_blockSize.y) : m_sourceSize.y);
    const uint64_t plane = byPlanes ? ((b * uint64_t(m_sourceSize.x) + 3) & ~uint64_t(3)) * rows : 0;
    // Leaves filled at once: a whole layer of blocks in z when reading
    // planes, a row of them along x when reading bands.
    const uint64_t open = !byPlanes ? 1 : uint64_t(1) << ((plan.bands ? 1 : 2) * m_pyramidHeight);
    plan.limit = m_output.GetReserver().GetRAMLimit();
    // A plane, a run of every leaf being filled, and that run compressed.
    plan.minimum = plane + 2 * open * run;
    plan.working = std::min(plan.limit, std::max(kWorkingMemoryCap, 2 * plan.minimum));
    const uint64_t quarter = plan.working / 4;
    // Beside what is planned here: at most a run being assembled and one
    // being compressed per worker.
    const uint64_t parallel = 2 * workers * run;
    uint64_t transient = parallel;
    plan.workers = workers;
    if (byPlanes) {
      // Bands: a task per run reads one band at a time; one more than the
      // workers keeps one ready for the next free worker.
      plan.planesInFlight =
          std::clamp<uint64_t>(quarter / std::max<uint64_t>(plane, 1), 1, plan.bands ? workers + 1 : workers);
      // Reading outpaces compression; runs beyond these would be fresh
      // memory rather than recycled buffers.
      plan.liveRuns = std::max(open, std::min(quarter, workers * (uint64_t(16) << 20)) / std::max<uint64_t>(run, 1));
      transient += plan.planesInFlight * plane + plan.liveRuns * run;
    } else {
      plan.runsPerRead = int(std::clamp<uint64_t>(quarter / (workers * std::max<uint64_t>(run, 1)), 1,
                                                  uint64_t(std::max(runs.count, 1))));
      const uint64_t read = uint64_t(plan.runsPerRead) * run;
      plan.leavesInFlight = std::clamp<uint64_t>(quarter / std::max<uint64_t>(read, 1), 1, workers);
      transient += plan.leavesInFlight * read;
    }
    plan.hold = plan.working > transient ? plan.working - transient : 0;
    return plan;
  }

  void AddTimepoint() {
    PrepareWorkers();
    ResetFailure();
    m_startTime = GetTimeMs();
    m_percentage = 0.0f;
    if (!m_input.Valid() || !m_output.IsBound()) {
      Fail(!m_input.Valid() ? "no input was set" : "no output project was set");
      m_percentage = 100.0f;
      return;
    }
    m_output.SetMinCacheSize(GetMinimalNeededRAM());
    const ConversionGeometry g = ConversionGeometry::ForProject(m_output.GetBlockSize(), m_output.GetPyramidHeight());
    ApplyGeometry(g);
    m_sourceSize = m_input.GetSize();
    m_workTotal = g.workTotalPerFrame;
    m_workDone = 0;
    if (glm::any(glm::greaterThan(m_sourceSize, m_paddedSize)) || m_input.GetBytesPerVoxel() !=
        Raster::GetBytesPerVoxel(OutputRasterType())) {
      Fail("the time point does not fit the project (size or voxel type differs)");
      m_percentage = 100.0f;
      return;
    }
    m_output.SetSourceDimensionsInUnitVoxels(glm::max(m_output.GetSourceDimensionsInUnitVoxels(), m_sourceSize));
    const int f = m_output.GetFrameCount();
    ReadLeaves(f);
    m_taskManager.WaitUntilIdle();
    m_output.Wait();
    m_output.Wait();
    if (WriteFailed()) Fail("blocks could not be written to the project file (is the disk full?)");
    QueueCoarserLevels(f, true);
    m_taskManager.WaitUntilIdle();
    m_output.Wait();
    if (m_cancelled) Fail("the conversion was cancelled");
    if (WriteFailed()) Fail("blocks could not be written to the project file (is the disk full?)");
    CommitOutput();
    m_percentage = 100.0f;
  }

  // Makes the blocks of a finished time point or fragment durable in an
  // opened project, so that a crash later keeps them.
  void CommitOutput() {
    auto* standard = dynamic_cast<ProjectIO::ProjectImplStandard*>(m_output.GetImpl());
    if (m_failed || !standard || standard->GetStatus() != ProjectIO::PS_VALID) return;
    if (!standard->CommitBlocks()) Fail("the project file could not be completed (is the disk full?)");
  }

  // ---- image fragments --------------------------------------------------------

  void FragmentCoarserTask(int j, int frame) {
    const uint64_t q = ChildBytes();
    const uint64_t c = 17 * q;
    MemoryReservation reservation = Reserve(m_modeDownsampling ? c : c + c / 255 + 16);
    if (ShouldStop()) return;
    bool childMissing = false;
    Raster block = BuildFromChildren(j, frame, glm::ivec3(0), false, reservation, false, &childMissing);
    if (childMissing || !block.Valid()) {
      LogMessage(LOG_WARNING, "Attempting to create block at path %d, but result was invalid!", j);
      Fail("block " + std::to_string(j) + " could not be rebuilt from its children");
      return;
    }
    Attach(block, reservation);
    ProjectIO::Project output = m_output;
    if (!output.AddBlock(block, frame, j, reservation, true))
      Fail("the project refused block " + std::to_string(j));
  }

  void AddImageFragment(Raster fragment, glm::mat4 transform, int frame) {
    ResetFailure();
    if (!m_output.IsBound() || !fragment.Valid()) {
      Fail(!fragment.Valid() ? "the fragment holds no voxels" : "no output project was set");
      m_percentage = 100.0f;
      return;
    }
    const Raster::DataType type = OutputRasterType();
    if (fragment.GetDataType() != type) {
      Fail("the fragment's voxel type differs from the project's");
      m_percentage = 100.0f;
      return;
    }
    const glm::ivec3 bsi = m_output.GetBlockSize();
    const glm::vec3 bs(bsi);
    const int h = m_output.GetPyramidHeight();
    m_blockSize = bsi;
    m_pyramidHeight = h;
    m_blockCountPerFrame = NodesUpToLevel(h);
    const glm::ivec3 fsize = fragment.GetSize();
    const uint64_t b = fragment.GetBytesPerVoxel();
    glm::vec3 fmin, fmax;
    const bool translation = transform[0] == glm::vec4(1, 0, 0, 0) && transform[1] == glm::vec4(0, 1, 0, 0) &&
                             transform[2] == glm::vec4(0, 0, 1, 0) && transform[3][3] == 1.0f;
    if (translation) {
      fmin = glm::vec3(transform[3]);
      fmax = fmin + glm::vec3(fsize);
    } else {
      const glm::ivec3 projectVoxels = bsi * (1 << h);
      fmin = glm::vec3(1e12f);
      fmax = glm::vec3(-1e24f);
      for (int i = 0; i < 8; ++i) {
        const glm::vec4 corner((i & 1) ? fsize.x : 0, (i & 2) ? fsize.y : 0, (i & 4) ? fsize.z : 0, 1.0f);
        const glm::vec4 p = transform * corner;
        glm::vec3 q;
        for (int a = 0; a < 3; ++a) q[a] = float(std::clamp(int(p[a]), 0, projectVoxels[a]));
        fmin = glm::min(fmin, q);
        fmax = glm::max(fmax, q);
      }
      MemoryReservation hold = Reserve(2 * b * uint64_t(bsi.x) * uint64_t(bsi.y) * uint64_t(bsi.z));
      const glm::ivec3 rmin(fmin), rsize = glm::ivec3(fmax) - glm::ivec3(fmin);
      Raster r = ::GetCustomBlock(m_output, frame, h, glm::vec3(rmin), glm::vec3(rsize), true);
      if (r.Valid()) {
        const glm::mat4 inverse = glm::inverse(transform);
        const size_t bpv = r.GetBytesPerVoxel();
        for (int x = 0; x < rsize.x; ++x)
          for (int y = 0; y < rsize.y; ++y)
            for (int z = 0; z < rsize.z; ++z) {
              const glm::vec4 q = inverse * glm::vec4(fmin + glm::vec3(x, y, z), 1.0f);
              if (q.x < 0 || q.y < 0 || q.z < 0 || q.x >= fsize.x || q.y >= fsize.y || q.z >= fsize.z) continue;
              const unsigned char* from = fragment.GetScanLinePtr(int(q.y), int(q.z)) + size_t(int(q.x)) * bpv;
              std::copy(from, from + bpv, r.GetScanLinePtr(y, z) + size_t(x) * bpv);
            }
      }
      fragment = r;
    }

    std::vector<std::set<int>> dirty(size_t(std::max(h, 0)));
    const int firstLeaf = FirstIdOfLevel(h);
    const int lastLeaf = NodesUpToLevel(h) - 1;
    for (int n = firstLeaf; n <= lastLeaf && !ShouldStop(); ++n) {
      const glm::vec3 o(BlockOffsetAtLevel(bsi, h, h, n - firstLeaf));
      LogMessage(LOG_INFO, "offset for path %d is %f, %f, %f", n, o.x, o.y, o.z);
      const glm::vec3 omax = o + bs;
      if (!(fmax.x >= o.x && fmax.y >= o.y && fmax.z >= o.z && fmin.x <= omax.x && fmin.y <= omax.y &&
            fmin.z <= omax.z))
        continue;
      const glm::vec3 lo = glm::max(fmin, o), hi = glm::min(fmax, omax);
      MemoryReservation reservation = Reserve(4 * b * uint64_t(bsi.x) * uint64_t(bsi.y) * uint64_t(bsi.z));
      Raster block = m_output.GetBlockSynchronous(frame, n, reservation, false);
      if (!block.Valid()) {
        Fail("block " + std::to_string(n) + " of frame " + std::to_string(frame) + " could not be read");
        break;
      }
      // Work on a private copy: the read may share a cached buffer.
      Raster copy = Raster::ConstructEmpty(block.GetDataType(), block.GetSize());
      copy.Place(block, glm::ivec3(0));
      const glm::ivec3 pieceSize = glm::ivec3(hi - lo);
      if (pieceSize.x > 0 && pieceSize.y > 0 && pieceSize.z > 0)
        copy.Place(fragment.Crop(glm::ivec3(lo - fmin), pieceSize), glm::ivec3(lo - o));
      Attach(copy, reservation);
      if (!m_output.AddBlock(copy, frame, n, reservation, true)) {
        Fail("the project refused block " + std::to_string(n));
        break;
      }
      for (int g = n, k = 0; g != 0; ++k) {
        g = (g - 1) / 8;
        dirty[size_t(k)].insert(g);
      }
    }
    m_output.Wait();
    for (int k = 0; k < h && !ShouldStop(); ++k) {
      for (int j : dirty[size_t(k)]) AddTask([this, j, frame] { FragmentCoarserTask(j, frame); });
      m_taskManager.WaitUntilIdle();
      m_output.Wait();
    }
    if (WriteFailed()) Fail("blocks could not be written to the project file (is the disk full?)");
    CommitOutput();
    m_percentage = 100.0f;
  }
};

ConversionDriver::ConversionDriver(bool modeDownsampling) : m_impl(std::make_shared<Impl>()) {
  m_impl->m_modeDownsampling = modeDownsampling;
}

ConversionDriver::ConversionDriver(const ConversionDriver& other, bool modeDownsampling) : m_impl(other.m_impl) {
  m_impl->m_modeDownsampling = modeDownsampling;
}

ConversionDriver& ConversionDriver::operator=(const ConversionDriver& other) {
  m_impl = other.m_impl;
  return *this;
}

ConversionDriver::~ConversionDriver() = default;

void ConversionDriver::SetInput(DataProvider input) { m_impl->m_input = std::move(input); }
void ConversionDriver::SetOutput(ProjectIO::Project output) { m_impl->m_output = std::move(output); }

void ConversionDriver::Start() { m_impl->Start(); }

void ConversionDriver::StartAsynchronous() {
  Impl* impl = m_impl.get();
  impl->m_startTime = GetTimeMs();
  std::lock_guard<std::mutex> lock(impl->m_threadMutex);
  if (impl->m_thread.joinable()) impl->m_thread.join();
  // Until the thread has begun, a host polling the percentage must not see
  // the previous conversion's 100.
  impl->m_percentage = 0.0f;
  // Reset here, not on the thread, so a Cancel right after this call is kept.
  impl->ResetFailure();
  impl->m_thread = Platform::StartThread("vx-conversion", [impl] { impl->Start(false); });
  if (!impl->m_thread.joinable()) {
    impl->Fail("no thread could be started for the conversion");
    impl->m_percentage = 100.0f;
  }
}

void ConversionDriver::AddTimepoint() { m_impl->AddTimepoint(); }

void ConversionDriver::AddImageFragment(Raster fragment, glm::mat4 transform, int frame) {
  m_impl->AddImageFragment(std::move(fragment), transform, frame);
}

void ConversionDriver::Cancel() { m_impl->m_cancelled = true; }
bool ConversionDriver::HasFailed() const { return m_impl->m_failed.load(); }

std::string ConversionDriver::GetLastError() const {
  std::lock_guard<std::mutex> lock(m_impl->m_errorMutex);
  return m_impl->m_lastError;
}

float ConversionDriver::GetPercentage() const { return m_impl->m_percentage.load(); }

float ConversionDriver::GetElapsedTime() const {
  return float(uint64_t(GetTimeMs() - m_impl->m_startTime.load())) * 0.001f;
}

float ConversionDriver::GetRemainingTime() const {
  const float e = GetElapsedTime();
  const float r = e / (m_impl->m_percentage.load() * 0.01f + 0.000001f) - e;
  return r > 0 ? r : 0.0f;
}

uint64_t ConversionDriver::GetMinimalNeededRAM() const { return m_impl->GetMinimalNeededRAM(); }
uint64_t ConversionDriver::GetFreeRAM() const { return GetSystemMemoryStatus().availablePhysical; }

uint64_t ConversionDriver::GetRAMLimit() const {
  if (!m_impl->m_input.Valid()) return 0;
  return m_impl->m_output.GetCacheSize();
}

void ConversionDriver::SetRAMLimit(uint64_t limit) {
  if (!m_impl->m_input.Valid()) return;
  m_impl->m_ramLimit = limit;
  m_impl->m_output.GetReserver().SetRAMLimit(limit);
}

ConversionGeometry ConversionDriver::GetGeometry() const {
  ConversionGeometry g = ConversionGeometry::ForProject(m_impl->m_blockSize, m_impl->m_pyramidHeight);
  return g;
}

glm::ivec3 ConversionDriver::GetMargin(int blockId) const { return m_impl->MarginOf(blockId); }
