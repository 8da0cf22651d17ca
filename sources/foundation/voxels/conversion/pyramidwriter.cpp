#include "foundation/voxels/conversion/pyramidwriter.h"

#include <algorithm>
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

// A coarser block's run while its children's halves arrive: in memory as the
// run's data, or, beyond the spill store's budget, in its file as the four
// quarters' half planes one after another (each child's part in one write).
struct PyramidWriter::Slice {
  std::shared_ptr<unsigned char> data;
  std::shared_ptr<ProjectIO::SpillRange> spilled;
  int missing = 0;  // quarter planes still to come; guarded by the parent's slice mutex
};

struct PyramidWriter::Block {
  int id = 0;
  int level = 0;
  glm::ivec3 offset{0};  // voxels of the finest level
  std::shared_ptr<ProjectIO::ProjectImplStandard::PiecedBlock> pieced;
  std::atomic<int> runsLeft{0};
  // Where the halves of this block's runs go: none for the root.
  std::shared_ptr<Block> parent;
  glm::ivec3 bit{0};   // this block's octant in its parent
  glm::ivec3 edge{0};  // as Raster::DownSample2X takes it for the whole block
  int childrenBegun = 0;   // guarded by the writer's mutex
  bool finished = false;   // guarded by the writer's mutex
  uint64_t sequence = 0;   // a leaf's place in the order begun
  // A coarser block's runs, made when the first half reaches them.
  std::mutex sliceMutex;
  std::vector<std::unique_ptr<Slice>> slices;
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
  m_stride = Stride(m_setup.type, m_setup.blockSize.x);
  m_halfRow = Raster::GetBytesPerVoxel(m_setup.type) * size_t(std::max(m_half.x, 0));
  m_halfPlaneBytes = Stride(m_setup.type, m_half.x) * size_t(std::max(m_half.y, 0));
}

PyramidWriter::~PyramidWriter() {
  // A finished block's pieces all come (some may still be compressing on
  // the project's pool); an unfinished one's never will.
  for (const std::shared_ptr<Block>& block : m_streamed)
    if (!block->finished && block->pieced) m_setup.project->AbandonPiecedBlock(block->pieced);
}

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

bool PyramidWriter::PrepareLocked(Block& block) {
  block.pieced = m_setup.project->BeginPiecedBlock(m_setup.type, m_setup.blockSize, m_runs.bytes, m_setup.spill);
  if (!block.pieced) {
    Fail("no memory to compress block " + std::to_string(block.id));
    return false;
  }
  block.runsLeft = m_runs.count;
  if (block.id == 0) return true;
  const int parentId = (block.id - 1) / 8;
  std::shared_ptr<Block>& parent = m_parents[parentId];
  if (!parent) {
    parent = std::make_shared<Block>();
    parent->id = parentId;
    parent->level = block.level - 1;
    parent->offset = PyramidIds::BlockOffsetAtLevel(m_setup.blockSize, m_setup.height, parent->level,
                                                    parentId - PyramidIds::FirstIdOfLevel(parent->level));
    parent->slices.resize(size_t(m_runs.count));
    m_hooks.margin(parentId, MarginOf(parent->level, parent->offset));
    if (!PrepareLocked(*parent)) {
      m_parents.erase(parentId);
      return false;
    }
  }
  block.parent = parent;
  // Every child found its parent: it is no longer looked up.
  if (++parent->childrenBegun == 8) m_parents.erase(parentId);
  // The parent's margin is its upper children's, which the geometry gives
  // before the siblings are done: the upper octant takes it as it is, the
  // lower one only what reaches past the upper.
  const int octant = (block.id - 1) % 8;
  block.bit = glm::ivec3((octant & 1) ? 1 : 0, (octant & 2) ? 1 : 0, (octant & 4) ? 1 : 0);
  const int scale = 1 << (m_setup.height - block.level);
  const glm::ivec3 parentOffset = block.offset - block.bit * m_setup.blockSize * scale;
  const glm::ivec3 p =
      glm::max(glm::ivec3(0), parentOffset + 2 * m_setup.blockSize * scale - m_setup.sourceSize) / scale;
  for (int a = 0; a < 3; ++a) block.edge[a] = block.bit[a] ? p[a] : std::max(0, p[a] - m_half[a]);
  return true;
}

std::shared_ptr<PyramidWriter::Block> PyramidWriter::BeginLeaf(int id, glm::ivec3 offset, bool stream) {
  auto block = std::make_shared<Block>();
  block->id = id;
  block->level = m_setup.height;
  block->offset = offset;
  const glm::ivec3 margin = MarginOf(block->level, offset);
  if (margin != glm::ivec3(0)) m_hooks.margin(id, margin);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!PrepareLocked(*block)) return nullptr;
  block->sequence = m_begun++;
  m_unfinished.insert(block->sequence);
  if (stream) {
    m_toStream.push_back(block);
    OpenStreamsLocked();
  }
  return block;
}

void PyramidWriter::OpenStreamsLocked() {
  while (!m_toStream.empty()) {
    const std::shared_ptr<Block>& next = m_toStream.front();
    if (!next->finished) {
      // The records of leaves begun earlier go first: a stream holds the
      // project's file until its last piece.
      if (!m_unfinished.empty() && *m_unfinished.begin() < next->sequence) return;
      if (m_setup.project->StreamPiecedBlock(next->pieced, m_setup.frame, next->id)) m_streamed.push_back(next);
    }
    m_toStream.pop_front();
  }
}

void PyramidWriter::AddRun(const std::shared_ptr<Block>& block, int run, std::shared_ptr<unsigned char> data,
                           bool here) {
  if (!block || !data || m_hooks.stopped()) return;
  const int first = run * m_runs.planes;
  const int planes = std::min(m_runs.planes, m_setup.blockSize.z - first);
  if (block->parent && !HalveIntoParent(*block, run, data, planes)) return;
  if (here)
    m_setup.project->CompressBlockPiece(block->pieced, size_t(run), std::move(data));
  else
    m_setup.project->AddBlockPiece(block->pieced, size_t(run), std::move(data));
  if (block->runsLeft.fetch_sub(1) == 1) Finish(block);
}

bool PyramidWriter::HalveIntoParent(Block& block, int run, const std::shared_ptr<unsigned char>& data, int planes) {
  const std::shared_ptr<Block>& parent = block.parent;
  const glm::ivec3 bs = m_setup.blockSize;
  // The run's share of the half: output plane k samples input planes 2k
  // and 2k + 1 unless the edge forbids.
  const int halfFirst = run * m_runs.planes / 2, halfPlanes = planes / 2;
  const int limit = std::clamp(m_half.z - block.edge.z - halfFirst, 0, halfPlanes);
  const glm::ivec3 edge(block.edge.x, block.edge.y, halfPlanes - limit);
  const Raster part = Raster::ConstructFromData(m_setup.type, glm::ivec3(bs.x, bs.y, planes), data);
  const int quarter = block.bit.x + 2 * block.bit.y;
  std::vector<unsigned char> aside;  // the planes of a spilled slice
  for (int k = 0; k < halfPlanes;) {
    const int z = block.bit.z * m_half.z + halfFirst + k;  // the parent's plane
    const int r = z / m_runs.planes, inRun = z - r * m_runs.planes;
    const int runPlanes = std::min(m_runs.planes, bs.z - r * m_runs.planes);
    const int count = std::min(halfPlanes - k, runPlanes - inRun);
    Slice* slice = nullptr;
    {
      std::lock_guard<std::mutex> lock(parent->sliceMutex);
      std::unique_ptr<Slice>& made = parent->slices[size_t(r)];
      if (!made) {
        made = std::make_unique<Slice>();
        made->missing = 4 * runPlanes;
        if ((made->data = m_setup.spill->TryHold(m_runs.bytes))) {
          // The halves fill every voxel; only row padding is cleared.
          if (m_stride > 2 * m_halfRow)
            for (size_t row = 0; row < size_t(runPlanes) * size_t(bs.y); ++row)
              std::memset(made->data.get() + row * m_stride + 2 * m_halfRow, 0, m_stride - 2 * m_halfRow);
        } else if (!(made->spilled = m_setup.spill->Allocate(4 * size_t(runPlanes) * m_halfPlaneBytes))) {
          Fail(m_setup.spill->GetError());
          return false;
        }
      }
      slice = made.get();
    }
    if (slice->data) {
      unsigned char* to = slice->data.get() + size_t(inRun) * m_runs.planeBytes +
                          size_t(block.bit.y * m_half.y) * m_stride + size_t(block.bit.x) * m_halfRow;
      part.DownSample2XInto(to, m_stride, m_runs.planeBytes, k, count, edge, m_setup.mode);
    } else {
      aside.resize(size_t(count) * m_halfPlaneBytes);
      part.DownSample2XInto(aside.data(), m_halfPlaneBytes / size_t(m_half.y), m_halfPlaneBytes, k, count, edge,
                            m_setup.mode);
      const uint64_t at = (uint64_t(quarter) * uint64_t(runPlanes) + uint64_t(inRun)) * m_halfPlaneBytes;
      if (!slice->spilled->Write(at, aside.data(), aside.size())) {
        Fail(m_setup.spill->GetError());
        return false;
      }
    }
    bool complete = false;
    {
      std::lock_guard<std::mutex> lock(parent->sliceMutex);
      complete = (slice->missing -= count) == 0;
    }
    if (complete) CompleteSlice(parent, r, *slice);
    k += count;
  }
  return true;
}

void PyramidWriter::CompleteSlice(const std::shared_ptr<Block>& parent, int run, Slice& slice) {
  std::shared_ptr<unsigned char> data = std::move(slice.data);
  if (!data) {
    const int planes = std::min(m_runs.planes, m_setup.blockSize.z - run * m_runs.planes);
    std::vector<unsigned char> quarters(4 * size_t(planes) * m_halfPlaneBytes);
    data = AllocateLargeBuffer(m_runs.bytes, false);
    if (!data) {
      Fail("no memory for " + std::to_string(m_runs.bytes) + " bytes of block " + std::to_string(parent->id));
      return;
    }
    if (!slice.spilled->Read(0, quarters.data(), quarters.size())) {
      Fail(m_setup.spill->GetError());
      return;
    }
    const size_t halfStride = m_halfPlaneBytes / size_t(m_half.y);
    for (int k = 0; k < planes; ++k)
      for (int y = 0; y < m_setup.blockSize.y; ++y) {
        const int upperY = y >= m_half.y ? 1 : 0;
        unsigned char* to = data.get() + size_t(k) * m_runs.planeBytes + size_t(y) * m_stride;
        for (int x = 0; x < 2; ++x) {
          const size_t q = size_t(x + 2 * upperY);
          const unsigned char* from = quarters.data() + (q * size_t(planes) + size_t(k)) * m_halfPlaneBytes +
                                      size_t(y - upperY * m_half.y) * halfStride;
          std::memcpy(to + size_t(x) * m_halfRow, from, m_halfRow);
        }
        std::memset(to + 2 * m_halfRow, 0, m_stride - 2 * m_halfRow);
      }
  }
  slice.spilled.reset();
  // Compressed here: building parents must not run ahead of compression.
  AddRun(parent, run, std::move(data), true);
}

void PyramidWriter::Finish(const std::shared_ptr<Block>& block) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    block->finished = true;
    if (block->level == m_setup.height) {
      m_unfinished.erase(block->sequence);
      OpenStreamsLocked();
    }
  }
  if (!m_setup.project->AddPiecedBlock(block->pieced, m_setup.frame, block->id, MemoryReservation(), false)) {
    Fail("the project refused block " + std::to_string(block->id));
    return;
  }
  block->pieced.reset();
  block->parent.reset();
  m_hooks.progress(block->level == m_setup.height ? 1 : 8);
  if (block->id == 0) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_complete = true;
  }
}
