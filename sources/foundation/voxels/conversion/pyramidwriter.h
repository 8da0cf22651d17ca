// PyramidWriter: writes one frame of a new project's block pyramid as its
// leaves arrive, a run of planes at a time.
//
// Every block, leaf or coarser, is handed over run by run: each run is
// compressed on the project's pool at once and halved on the way for the
// block's parent. A parent is built as soon as its eighth child is done, from
// the children's halves, in runs again. So no block is ever held whole nor
// read back from the file, and what waits between steps (compressed pieces of
// blocks still being filled, halves waiting for their siblings) stays within
// the spill store's memory budget: the rest waits in its temporary file.
//
// Threads: BeginLeaf and AddRun may be called from any thread; coarser blocks
// are built by work handed to Hooks::queue. A failure is reported once
// through Hooks::fail; blocks that were not finished are then never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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
    std::function<void(std::function<void()>)> queue;  // runs work on a pool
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
  ~PyramidWriter();

  const Runs& GetRuns() const { return m_runs; }
  // Bytes of a block's half.
  size_t GetHalfBytes() const { return m_halfBytes; }

  // This block halved for its parent: in memory within the spill store's
  // budget, else in its file; `edge` as Raster::DownSample2X takes it.
  struct Half {
    Raster raster;
    std::shared_ptr<ProjectIO::SpillRange> spilled;
    glm::ivec3 edge{0};
  };
  struct Block;
  // A leaf about to be filled, at its voxel offset; null when the project
  // refuses it (reported).
  std::shared_ptr<Block> BeginLeaf(int id, glm::ivec3 offset);
  // Run `run` of a block, laid out as the block's data (rows padded to 4
  // bytes); the buffer is released once compressed, on the project's pool,
  // or on the calling thread when `here` (so that the caller cannot get
  // ahead of compression). The last of the block's runs finishes it.
  void AddRun(const std::shared_ptr<Block>& block, int run, std::shared_ptr<unsigned char> data, bool here = false);
  // True once the root has been handed to the project.
  bool IsComplete() const;

  // The empty margin of a block: voxels at the high end of each axis, in the
  // block's own voxels, that lie outside the source.
  glm::ivec3 MarginOf(int level, glm::ivec3 offset) const;

 private:
  // Compression and the half of a block about to be filled; false (reported)
  // when either cannot be had.
  bool Prepare(Block& block);
  void Finish(const std::shared_ptr<Block>& block);
  void Deposit(int id, std::shared_ptr<Half> half);
  void BuildParent(const std::shared_ptr<Block>& block);
  void AssembleRun(const std::shared_ptr<Block>& block, int run);
  void Fail(const std::string& why);

  Setup m_setup;
  Hooks m_hooks;
  Runs m_runs;
  glm::ivec3 m_half{0};
  size_t m_halfPlaneBytes = 0;
  size_t m_halfBytes = 0;
  mutable std::mutex m_mutex;
  // Parents still waiting for children, with the halves arrived so far.
  std::map<int, std::shared_ptr<Block>> m_waiting;  // guarded by m_mutex
  bool m_complete = false;                          // guarded by m_mutex
};
