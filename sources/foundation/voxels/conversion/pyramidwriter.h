// PyramidWriter: writes one frame of a new project's block pyramid as its
// leaves arrive, a run of planes at a time.
//
// Every block, leaf or coarser, is handed over run by run: each run is
// compressed at once and halved on the way straight into its parent's runs.
// A parent's run is compressed as soon as the halves of all its children
// have reached it, while later children are still being filled. So no block
// is ever held whole nor read back from the file, and what waits between
// steps (compressed pieces of blocks still being filled, parents' runs
// waiting for children) stays within the spill store's memory budget: the
// rest waits in its temporary file.
//
// A leaf begun with `stream` set may have its record written while it is
// filled, piece by piece in order, once every leaf begun before it is done:
// its compressed pieces then leave memory as they are written instead of
// waiting for the whole block.
//
// Threads: BeginLeaf and AddRun may be called from any thread; a failure is
// reported once through Hooks::fail; blocks that were not finished are then
// never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "foundation/voxels/raster.h"
#include "projectfileio/projectimplstandard.h"
#include "projectfileio/spillstore.h"

// Block ids of a complete octree (root 0, children of n are 8n+1 .. 8n+8).
namespace PyramidIds {
// (8^(level+1) - 1) / 7
int NodesUpToLevel(int level);
int FirstIdOfLevel(int level);
int LevelOf(int id);
// Voxel offset at the finest level of block `index` of level `level`.
glm::ivec3 BlockOffsetAtLevel(glm::ivec3 blockSize, int height, int level, int index);
}  // namespace PyramidIds

class PyramidWriter {
 public:
  struct Setup {
    ProjectIO::ProjectImplStandard* project = nullptr;
    std::shared_ptr<ProjectIO::SpillStore> spill;
    Raster::DataType type = Raster::R8;
    glm::ivec3 blockSize{0};
    glm::ivec3 sourceSize{0};
    int height = 0;
    int frame = 0;
    // Most frequent value instead of the mean when halving.
    bool mode = false;
  };
  struct Hooks {
    std::function<bool()> stopped;
    std::function<void(const std::string&)> fail;
    std::function<void(int units)> progress;            // 1 per leaf, 8 per coarser block
    std::function<void(int id, glm::ivec3 margin)> margin;
  };

  // Runs of planes for blocks of this size and type: an even number of
  // planes (runs halve alone), about 4 MiB of data.
  struct Runs {
    size_t planeBytes = 0;  // one plane of a block, rows padded to 4 bytes
    int planes = 0;         // planes per run (the last run may have fewer)
    int count = 0;
    size_t bytes = 0;       // one full run
  };
  static Runs RunsFor(Raster::DataType type, glm::ivec3 blockSize);

  PyramidWriter(Setup setup, Hooks hooks);
  // A streamed block left unfinished ends its record unwritten.
  ~PyramidWriter();

  const Runs& GetRuns() const { return m_runs; }

  struct Block;
  // A leaf about to be filled, at its voxel offset; null when the project
  // refuses it (reported).
  std::shared_ptr<Block> BeginLeaf(int id, glm::ivec3 offset, bool stream = false);
  // Run `run` of a leaf, laid out as the block's data (rows padded to 4
  // bytes); the buffer is released once compressed, on the project's pool,
  // or on the calling thread when `here` (so that the caller cannot get
  // ahead of compression; the parents' runs it completes are compressed
  // there too). The last of the block's runs finishes it.
  void AddRun(const std::shared_ptr<Block>& block, int run, std::shared_ptr<unsigned char> data, bool here = false);
  // True once the root has been handed to the project.
  bool IsComplete() const;

  // The empty margin of a block: voxels at the high end of each axis, in the
  // block's own voxels, that lie outside the source.
  glm::ivec3 MarginOf(int level, glm::ivec3 offset) const;

 private:
  struct Slice;
  // Compression of a block about to be filled and its place in its parent
  // (made on the way); false (reported) when either cannot be had. Under
  // m_mutex.
  bool PrepareLocked(Block& block);
  void Finish(const std::shared_ptr<Block>& block);
  // Halves run `run` of `block` into its parent's runs; those it completes
  // are compressed on this thread.
  bool HalveIntoParent(Block& block, int run, const std::shared_ptr<unsigned char>& data, int planes);
  // The parent's run, filled by all its children's halves.
  void CompleteSlice(const std::shared_ptr<Block>& parent, int run, Slice& slice);
  // Under m_mutex: streams of leaves whose earlier leaves are all done.
  void OpenStreamsLocked();
  void Fail(const std::string& why);

  Setup m_setup;
  Hooks m_hooks;
  Runs m_runs;
  glm::ivec3 m_half{0};
  size_t m_stride = 0;          // a block's row, padding included
  size_t m_halfRow = 0;         // the voxels of a half's row
  size_t m_halfPlaneBytes = 0;  // a half's plane, rows padded as a raster's
  mutable std::mutex m_mutex;
  // Coarser blocks some of whose children have not begun yet.
  std::map<int, std::shared_ptr<Block>> m_parents;  // guarded by m_mutex
  bool m_complete = false;                          // guarded by m_mutex
  // Leaves in the order begun: those not finished, and those that wait to
  // stream (guarded by m_mutex).
  uint64_t m_begun = 0;
  std::set<uint64_t> m_unfinished;
  std::deque<std::shared_ptr<Block>> m_toStream;
  std::vector<std::shared_ptr<Block>> m_streamed;
};
