// BlockIndex: the in-memory index of a block file, and the numbering of blocks.
//
// A block is named by its time frame and its id (pyramid path): the heap-order
// number of a node in a complete K-ary tree (K = 8, or 4 for trees that divide
// x and y only). The slot of a block is id + frame x nodesPerFrame, so growing
// the index for more frames never moves an existing slot. The slot count is a
// power of two and never shrinks.
//
// Not locked: the owner serialises access (the index vectors are replaced
// when the index grows).
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include <glm/vec3.hpp>

#include "foundation/voxels/raster.h"
#include "projectfileio/record.h"
#include "qxframework/qxfilesystem/filehandle.h"

namespace ProjectIO {

// Stamp of a slot whose block is not cached, and of one whose load is pending.
constexpr int64_t BLOCK_NOT_CACHED = INT64_MAX;
constexpr int64_t BLOCK_LOAD_PENDING = INT64_MAX - 1;

// Block ids of a complete K-ary tree (K 8 or 4).
int GetNodesPerFrame(int treeK, int pyramidHeight);
// First id of level `level`: (K^level - 1) / (K - 1).
int GetFirstIdOfLevel(int treeK, int level);
// Level of an id (parent steps to the root); -1 for a negative id.
int GetLevelOfBlock(int treeK, int blockId);
int GetParentBlock(int treeK, int blockId);
// child 0..K-1: bit 0 upper half in x, bit 1 in y, bit 2 in z.
int GetChildBlock(int treeK, int blockId, int child);
// Block coordinates within its level (the Morton code of the offset from the
// level's first id, x in the lowest bit; z stays 0 for K = 4).
glm::ivec3 GetBlockCoordinates(int treeK, int blockId);
// The id of the block at those coordinates of a level; -1 outside the level.
int GetBlockId(int treeK, int level, glm::ivec3 coordinates);

class BlockIndex {
 public:
  // Sizes the index for `frames` frames of a tree of the given K and height.
  void Reserve(int treeK, int frames, int height);

  // Writes the index table at the current position; set indexOffset first.
  void Write(QX::FileHandle& file) const;
  // Reads an index table at the current position. The offset count is checked
  // against the bytes left in the file before the offsets are allocated (a
  // count that cannot fit throws the read error). Leaves the stamps to the
  // caller (ResizeCache).
  void Read(const QX::FileHandle& file);
  // Sizes the stamps to the slot count. Cached rasters take room only for
  // the blocks actually cached, never for every slot a tree could have.
  void ResizeCache();

  // id + frame x nodesPerFrame; asserts "Out of index." when not below the
  // slot count (then returns -1).
  int GetSlot(int frame, int id) const;
  // 0 (and an error logged) when the slot holds no record or is out of range.
  uint64_t GetOffset(int frame, int id) const;
  // Out-of-range slots are reported and left alone.
  void SetOffset(int frame, int id, uint64_t offset);
  // Out-of-range slots are reported and yield a scratch value owned by the
  // index, so a bad request never touches another slot.
  int64_t& GetStamp(int frame, int id);
  Raster& GetCachedRaster(int frame, int id);

  // The cached raster of a slot (empty when none); an empty raster clears it.
  Raster GetCachedRasterAt(int slot) const;
  void SetCachedRasterAt(int slot, Raster raster);
  // Every cached raster, leaving none.
  std::unordered_map<int32_t, Raster> TakeCachedRasters();
  size_t GetCachedRasterCount() const { return m_cachedRasters.size(); }

  std::vector<uint64_t>& GetOffsets() { return m_offsets; }
  const std::vector<uint64_t>& GetOffsets() const { return m_offsets; }
  std::vector<int64_t>& GetStamps() { return m_stamps; }
  int32_t GetNodesPerFrame() const { return m_nodesPerFrame; }
  int32_t GetSlotCount() const { return m_slotCount; }
  uint64_t GetIndexOffset() const { return m_indexOffset; }
  void SetIndexOffset(uint64_t offset) { m_indexOffset = offset; }
  int32_t GetMagicWord() const { return m_magicWord; }
  // Bytes of the index table in the file.
  uint64_t GetTableSize() const { return 24 + 8 * uint64_t(m_offsets.size()); }

 private:
  std::vector<uint64_t> m_offsets;
  std::unordered_map<int32_t, Raster> m_cachedRasters;  // by slot
  std::vector<int64_t> m_stamps;
  int32_t m_nodesPerFrame = 0;
  int32_t m_slotCount = 0;
  uint64_t m_indexOffset = 0;
  int32_t m_magicWord = IO_INDEX_TABLE_DONE;
  int64_t m_scratchStamp = BLOCK_NOT_CACHED;
  Raster m_scratchRaster;
};

// Outcome of finding the index of a block file.
enum class IndexStatus {
  Found,
  NoIndex,  // the file does not end with "INDX": its writer did not finish
  Broken,   // a trailer is there but the table does not fit the file
};

// Finds and reads the index at the end of the file (trailer, then the table)
// and checks it: the table must end exactly at the end of the file, name its
// own position, hold a power-of-two count of offsets and point every used
// slot at a position between the main header and the table. Never throws.
IndexStatus ReadIndexFromFile(const QX::FileHandle& file, BlockIndex& index);

// For a file that does not end with an index (its writer was stopped while
// appending): the last whole index table inside it, found from the end,
// whose nodesPerFrame is the tree's. tableEnd receives the position right
// after it; what follows is an unfinished append and is not needed. NoIndex
// when there is none. Never throws.
IndexStatus RecoverLastIndex(const QX::FileHandle& file, int32_t nodesPerFrame, BlockIndex& index,
                             uint64_t& tableEnd);

// A block file's description: first header, main header and index.
struct BlockFileInfo {
  glm::ivec2 firstHeader{0};
  MainHeader header;
  BlockIndex index;
};

// Reads and checks both headers and the index of a project (or mask) block
// file. False, with the reason logged, for a foreign or newer file, a header
// out of range, or a missing or broken index (indexStatus tells which).
bool ReadBlockFileInfo(const QX::FileHandle& file, BlockFileInfo& info, IndexStatus* indexStatus = nullptr,
                       bool maskMode = false);

// Reads one project block of a file read with ReadBlockFileInfo: offset from
// the index, record header (id and frame checked), payload, decoding. An
// empty raster when any step fails. Never throws.
Raster ReadBlock(const QX::FileHandle& file, const BlockFileInfo& info, int frame, int id);

// Writes a project block file's first and main header at position 0.
void WriteBlockFileHeaders(QX::FileHandle& file, const MainHeader& header, bool maskMode = false);

}  // namespace ProjectIO
