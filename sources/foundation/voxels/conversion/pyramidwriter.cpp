#include "foundation/voxels/conversion/pyramidwriter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "foundation/memorymanagement/largebuffer.h"

namespace {

// Data of one run: big enough for LZ4 to find its matches and for few
// pieces per block, small enough that little waits to be compressed.
constexpr uint64_t kRunBytes = uint64_t(4) << 20;

size_t Stride(Raster::DataType type, int width) {
  return (Raster::GetBytesPerVoxel(type) * size_t(width) + 3) & ~size_t(3);
}

}  // namespace

namespace PyramidIds {

int NodesUpToLevel(int level) {
  int64_t n = 0, p = 1;
  for (int i = 0; i <= level; ++i, p *= 8) n += p;
  return static_cast<int>(n);
}

int FirstIdOfLevel(int level) { return level <= 0 ? 0 : NodesUpToLevel(level - 1); }

int LevelOf(int id) {
  int level = 0;
  while (id >= NodesUpToLevel(level)) ++level;
  return level;
}

glm::ivec3 BlockOffsetAtLevel(glm::ivec3 blockSize, int height, int level, int index) {
  int g = FirstIdOfLevel(level) + index;
  glm::ivec3 offset(0);
  for (int depth = level; depth >= 1; --depth) {
    const int child = (g - 1) % 8;
    const glm::ivec3 extent = blockSize * (1 << (height - depth));
    if (child & 1) offset.x += extent.x;
    if (child & 2) offset.y += extent.y;
    if (child & 4) offset.z += extent.z;
    g = (g - 1) / 8;
  }
  return offset;
}

}  // namespace PyramidIds

struct PyramidWriter::Block {
  int id = 0;
  int level = 0;
  glm::ivec3 offset{0};  // voxels of the finest level
  std::shared_ptr<ProjectIO::ProjectImplStandard::PiecedBlock> pieced;
  std::atomic<int> runsLeft{0};
  std::shared_ptr<Half> half;                      // none for the root
  std::array<std::shared_ptr<Half>, 8> children;   // what a coarser block is built from
  int arrived = 0;                                 // children so far; guarded by the writer's mutex
};

PyramidWriter::Runs PyramidWriter::RunsFor(Raster::DataType type, glm::ivec3 blockSize) {
  Runs runs;
  runs.planeBytes = Stride(type, blockSize.x) * size_t(std::max(blockSize.y, 0));
  if (runs.planeBytes == 0 || blockSize.z <= 0) return runs;
  int planes = int(std::clamp<uint64_t>((kRunBytes + runs.planeBytes - 1) / runs.planeBytes, 1, uint64_t(blockSize.z)));
  if (planes % 2 != 0 && planes < blockSize.z) ++planes;
  runs.planes = planes;
  runs.count = (blockSize.z + planes - 1) / planes;
  runs.bytes = runs.planeBytes * size_t(planes);
  return runs;
}

PyramidWriter::PyramidWriter(Setup setup, Hooks hooks)
    : m_setup(std::move(setup)), m_hooks(std::move(hooks)) {
  m_runs = RunsFor(m_setup.type, m_setup.blockSize);
  m_half = m_setup.blockSize / 2;
  m_halfPlaneBytes = Stride(m_setup.type, m_half.x) * size_t(std::max(m_half.y, 0));
  m_halfBytes = m_halfPlaneBytes * size_t(std::max(m_half.z, 0));
}

PyramidWriter::~PyramidWriter() = default;

void PyramidWriter::Fail(const std::string& why) { m_hooks.fail(why); }

bool PyramidWriter::IsComplete() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_complete;
}

glm::ivec3 PyramidWriter::MarginOf(int level, glm::ivec3 offset) const {
  const int scale = 1 << (m_setup.height - level);
  const glm::ivec3 beyond = offset + m_setup.blockSize * scale - m_setup.sourceSize;
  return glm::max(glm::ivec3(0), beyond) / scale;
}

bool PyramidWriter::Prepare(Block& block) {
  block.pieced = m_setup.project->BeginPiecedBlock(m_setup.type, m_setup.blockSize, m_runs.bytes, m_setup.spill);
  if (!block.pieced) {
    Fail("no memory to compress block " + std::to_string(block.id));
    return false;
  }
  block.runsLeft = m_runs.count;
  if (block.id == 0) return true;
  // The parent's margin is its upper children's, which the geometry gives
  // before the siblings are done: the upper octant takes it as it is, the
  // lower one only what reaches past the upper.
  auto half = std::make_shared<Half>();
  const int octant = (block.id - 1) % 8;
  const glm::ivec3 bit((octant & 1) ? 1 : 0, (octant & 2) ? 1 : 0, (octant & 4) ? 1 : 0);
  const int scale = 1 << (m_setup.height - block.level);
  const glm::ivec3 parentOffset = block.offset - bit * m_setup.blockSize * scale;
  const glm::ivec3 p =
      glm::max(glm::ivec3(0), parentOffset + 2 * m_setup.blockSize * scale - m_setup.sourceSize) / scale;
  for (int a = 0; a < 3; ++a) half->edge[a] = bit[a] ? p[a] : std::max(0, p[a] - m_half[a]);
  if (std::shared_ptr<unsigned char> held = m_setup.spill->TryHold(m_halfBytes)) {
    // Not cleared: the runs' halves cover every voxel.
    half->raster = Raster::ConstructFromData(m_setup.type, m_half, std::move(held));
  } else {
    half->spilled = m_setup.spill->Allocate(m_halfBytes);
    if (!half->spilled) {
      Fail(m_setup.spill->GetError());
      return false;
    }
  }
  block.half = std::move(half);
  return true;
}

std::shared_ptr<PyramidWriter::Block> PyramidWriter::BeginLeaf(int id, glm::ivec3 offset) {
  auto block = std::make_shared<Block>();
  block->id = id;
  block->level = m_setup.height;
  block->offset = offset;
  const glm::ivec3 margin = MarginOf(block->level, offset);
  if (margin != glm::ivec3(0)) m_hooks.margin(id, margin);
  if (!Prepare(*block)) return nullptr;
  return block;
}

void PyramidWriter::AddRun(const std::shared_ptr<Block>& block, int run, std::shared_ptr<unsigned char> data,
                           bool here) {
  if (!block || !data || m_hooks.stopped()) return;
  const glm::ivec3 bs = m_setup.blockSize;
  const int first = run * m_runs.planes;
  const int planes = std::min(m_runs.planes, bs.z - first);
  if (block->half) {
    // The run's share of the half: output plane k samples input planes 2k
    // and 2k + 1 unless the edge forbids.
    Half& half = *block->half;
    const int halfFirst = first / 2, halfPlanes = planes / 2;
    const int limit = std::clamp(m_half.z - half.edge.z - halfFirst, 0, halfPlanes);
    const glm::ivec3 edge(half.edge.x, half.edge.y, halfPlanes - limit);
    const Raster part = Raster::ConstructFromData(m_setup.type, glm::ivec3(bs.x, bs.y, planes), data);
    const Raster halved = part.DownSample2X(edge, m_setup.mode);
    if (half.raster.Valid()) {
      half.raster.Place(halved, glm::ivec3(0, 0, halfFirst));
    } else if (!half.spilled->Write(uint64_t(halfFirst) * m_halfPlaneBytes, halved.GetScanLinePtr(0, 0),
                                    halved.GetDataSize())) {
      Fail(m_setup.spill->GetError());
      return;
    }
  }
  if (here)
    m_setup.project->CompressBlockPiece(block->pieced, size_t(run), std::move(data));
  else
    m_setup.project->AddBlockPiece(block->pieced, size_t(run), std::move(data));
  if (block->runsLeft.fetch_sub(1) == 1) Finish(block);
}

void PyramidWriter::Finish(const std::shared_ptr<Block>& block) {
  if (!m_setup.project->AddPiecedBlock(block->pieced, m_setup.frame, block->id, MemoryReservation(), false)) {
    Fail("the project refused block " + std::to_string(block->id));
    return;
  }
  block->pieced.reset();
  block->children = {};
  m_hooks.progress(block->level == m_setup.height ? 1 : 8);
  if (block->id == 0) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_complete = true;
    return;
  }
  Deposit(block->id, std::move(block->half));
}

void PyramidWriter::Deposit(int id, std::shared_ptr<Half> half) {
  const int parent = (id - 1) / 8;
  std::shared_ptr<Block> ready;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::shared_ptr<Block>& waiting = m_waiting[parent];
    if (!waiting) {
      waiting = std::make_shared<Block>();
      waiting->id = parent;
      waiting->level = PyramidIds::LevelOf(parent);
      waiting->offset = PyramidIds::BlockOffsetAtLevel(m_setup.blockSize, m_setup.height, waiting->level,
                                                       parent - PyramidIds::FirstIdOfLevel(waiting->level));
    }
    waiting->children[size_t((id - 1) % 8)] = std::move(half);
    if (++waiting->arrived == 8) {
      ready = std::move(waiting);
      m_waiting.erase(parent);
    }
  }
  if (ready) BuildParent(ready);
}

void PyramidWriter::BuildParent(const std::shared_ptr<Block>& block) {
  if (m_hooks.stopped()) return;
  m_hooks.margin(block->id, MarginOf(block->level, block->offset));
  if (!Prepare(*block)) return;
  for (int run = 0; run < m_runs.count; ++run) m_hooks.queue([this, block, run] { AssembleRun(block, run); });
}

void PyramidWriter::AssembleRun(const std::shared_ptr<Block>& block, int run) {
  if (m_hooks.stopped()) return;
  const glm::ivec3 bs = m_setup.blockSize, half = m_half;
  const int first = run * m_runs.planes;
  const int planes = std::min(m_runs.planes, bs.z - first);
  std::shared_ptr<unsigned char> buffer = AllocateLargeBuffer(m_runs.bytes, false);
  if (!buffer) {
    Fail("no memory for " + std::to_string(m_runs.bytes) + " bytes of block " + std::to_string(block->id));
    return;
  }
  const size_t stride = m_runs.planeBytes / size_t(bs.y);
  const size_t halfStride = m_halfPlaneBytes / size_t(half.y);
  const size_t halfRow = Raster::GetBytesPerVoxel(m_setup.type) * size_t(half.x);
  std::array<std::vector<unsigned char>, 4> read;  // planes of spilled halves
  for (int k = 0; k < planes; ++k) {
    const int z = first + k;
    const int upperZ = z >= half.z ? 1 : 0;
    const int hz = z - upperZ * half.z;
    // The four children of this depth: plane hz of each.
    std::array<const unsigned char*, 4> from{};
    for (int q = 0; q < 4; ++q) {
      const Half& child = *block->children[size_t(upperZ * 4 + q)];
      if (child.raster.Valid()) {
        from[size_t(q)] = child.raster.GetScanLinePtr(0, hz);
        continue;
      }
      std::vector<unsigned char>& plane = read[size_t(q)];
      plane.resize(m_halfPlaneBytes);
      if (!child.spilled->Read(uint64_t(hz) * m_halfPlaneBytes, plane.data(), plane.size())) {
        Fail(m_setup.spill->GetError());
        return;
      }
      from[size_t(q)] = plane.data();
    }
    for (int y = 0; y < bs.y; ++y) {
      const int upperY = y >= half.y ? 1 : 0;
      const size_t row = size_t(y - upperY * half.y) * halfStride;
      unsigned char* to = buffer.get() + size_t(k) * m_runs.planeBytes + size_t(y) * stride;
      std::memcpy(to, from[size_t(upperY * 2)] + row, halfRow);
      std::memcpy(to + halfRow, from[size_t(upperY * 2 + 1)] + row, halfRow);
      std::memset(to + 2 * halfRow, 0, stride - 2 * halfRow);
    }
  }
  // Compressed here: building parents must not run ahead of compression.
  AddRun(block, run, std::move(buffer), true);
}
