/*
 * Maps a frame and block id to the file position of that block's record, and loads and checks the
 * table holding these positions. ReadBlockFileInfo reads both headers and then the index, which is
 * found through the trailer at the end of the file; ReadBlock then goes from slot to offset to
 * decoded raster. RecoverLastIndex searches backwards for an earlier table. Tables are read into a
 * temporary BlockIndex and moved out only after the checks pass, so a refused table leaves the
 * caller's index as it was. An offset of 0 means no record.
 */
#include "projectfileio/index.h"

#include <cstring>
#include <exception>
#include <iterator>
#include <vector>

#include "projectfileio/detail/binaryio.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"

namespace ProjectIO {

using detail::ReadInt;
using detail::ReadUInt64;
using detail::WriteInt;
using detail::WriteUInt64;

// Closed form of 1 + K + ... + K^height: K = 8 and height 2 give (512 - 1) / 7 = 73, which is 1 +
// 8 + 64.
int GetNodesPerFrame(int treeK, int pyramidHeight) {
  return (ipow(treeK, pyramidHeight + 1) - 1) / (treeK - 1);
}

// Counts the nodes of the levels above: for K = 8, level 2 starts at (64 - 1) / 7 = 9, after the
// root and its 8 children.
int GetFirstIdOfLevel(int treeK, int level) {
  return (ipow(treeK, level) - 1) / (treeK - 1);
}

int GetLevelOfBlock(int treeK, int blockId) {
  if (blockId < 0) return -1;
  int level = 0;
  // For K = 8, id 9 steps to 1 and then 0, so it is on level 2; id 8 steps straight to 0 and is on
  // level 1.
  for (int id = blockId; id > 0; id = (id - 1) / treeK) ++level;
  return level;
}

int GetParentBlock(int treeK, int blockId) {
  return blockId > 0 ? (blockId - 1) / treeK : -1;
}

// Inverse of GetParentBlock only for child 0..K-1; a larger value lands among the children of the
// next node.
int GetChildBlock(int treeK, int blockId, int child) {
  return treeK * blockId + 1 + child;
}

glm::ivec3 GetBlockCoordinates(int treeK, int blockId) {
  const int level = GetLevelOfBlock(treeK, blockId);
  if (level < 0) return glm::ivec3(-1);
  const uint32_t code = static_cast<uint32_t>(blockId - GetFirstIdOfLevel(treeK, level));
  const int axes = treeK == 8 ? 3 : 2;
  glm::ivec3 coordinates(0);
  // Each level adds one bit per axis. For K = 8, id 19 is on level 2 with code 19 - 9 = 10, binary
  // 001 010: the low group sets bit 0 of y, the high group bit 1 of x, giving (2, 1, 0).
  for (int bit = 0; bit < level; ++bit)
    for (int axis = 0; axis < axes; ++axis)
      coordinates[axis] |= static_cast<int>((code >> (bit * axes + axis)) & 1u) << bit;
  return coordinates;
}

int GetBlockId(int treeK, int level, glm::ivec3 coordinates) {
  const int axes = treeK == 8 ? 3 : 2;
  const int extent = 1 << level;
  // Must come before the packing, which keeps only `level` bits per axis and would turn a
  // coordinate outside the level into another block's id.
  for (int axis = 0; axis < 3; ++axis) {
    const int limit = axis < axes ? extent : 1;
    if (coordinates[axis] < 0 || coordinates[axis] >= limit) return -1;
  }
  uint32_t code = 0;
  for (int bit = 0; bit < level; ++bit)
    for (int axis = 0; axis < axes; ++axis)
      code |= static_cast<uint32_t>((coordinates[axis] >> bit) & 1) << (bit * axes + axis);
  return GetFirstIdOfLevel(treeK, level) + static_cast<int>(code);
}

void BlockIndex::Reserve(int treeK, int frames, int height) {
  m_nodesPerFrame = ProjectIO::GetNodesPerFrame(treeK, height);
  // In 64 bits: a tall tree with many frames passes the int32 range.
  const int64_t n = static_cast<int64_t>(m_nodesPerFrame) * frames;
  if (n < 1) return;
  // Rounds up to a power of two by copying the top bit into all lower ones: 3 frames of 73 nodes
  // are 219, so 218 becomes 255 and then 256. Starting from n - 1 keeps an exact power such as 64
  // unchanged.
  uint64_t v = static_cast<uint64_t>(n) - 1;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  v |= v >> 32;
  v += 1;
  // A table loaded by Read may carry a negative slot count; without the sign test the unsigned
  // cast would make it look large enough.
  if (m_slotCount >= 0 && static_cast<uint64_t>(m_slotCount) >= v) return;
  VXASSERT(v < (1ull << 30), "Something went wrong, index is too big.");
  // Growing past 2^30 slots (or from a negative product) would overflow the slot arithmetic.
  if (v >= (1ull << 30)) return;
  LogMessage(LOG_INFO, "Creating index table sized for %llu blocks.", static_cast<unsigned long long>(v));
  m_offsets.resize(v, 0);
  m_stamps.resize(v, BLOCK_NOT_CACHED);
  m_slotCount = static_cast<int32_t>(v);
}

// The layout is three int32 values, the offsets, then a 12-byte trailer with the table's own
// position and the magic word; 256 slots take 24 + 2048 = 2072 bytes.
void BlockIndex::Write(QX::FileHandle& file) const {
  WriteInt(file, m_slotCount);
  WriteInt(file, m_nodesPerFrame);
  WriteInt(file, static_cast<int32_t>(m_offsets.size()));
  // One write for the offsets: the table can hold millions of slots.
  if (!m_offsets.empty() &&
      !file.Write(reinterpret_cast<const char*>(m_offsets.data()), m_offsets.size() * sizeof(uint64_t)))
    detail::ThrowIOError("WriteUInt64", __LINE__);
  WriteUInt64(file, m_indexOffset);
  WriteInt(file, m_magicWord);
}

void BlockIndex::Read(const QX::FileHandle& file) {
  m_slotCount = ReadInt(file);
  m_nodesPerFrame = ReadInt(file);
  const int32_t n = ReadInt(file);
  const size_t size = file.GetSize(), position = file.Tell();
  // The position is compared with the size first because the unsigned subtraction after it would
  // otherwise wrap.
  if (n < 0 || position > size || (size - position) / 8 < static_cast<size_t>(n)) detail::ThrowIOError("ReadUInt64", __LINE__);
  m_offsets.assign(static_cast<size_t>(n), 0);
  if (n > 0 && !file.Read(reinterpret_cast<char*>(m_offsets.data()), m_offsets.size() * sizeof(uint64_t)))
    detail::ThrowIOError("ReadUInt64", __LINE__);
  m_indexOffset = ReadUInt64(file);
  m_magicWord = ReadInt(file);
}

void BlockIndex::ResizeCache() {
  const size_t slots = m_slotCount > 0 ? static_cast<size_t>(m_slotCount) : 0;
  // Drops rasters whose slot no longer exists. A negative key becomes a huge size_t and is dropped
  // too.
  for (auto it = m_cachedRasters.begin(); it != m_cachedRasters.end();)
    it = static_cast<size_t>(it->first) < slots ? std::next(it) : m_cachedRasters.erase(it);
  m_stamps.resize(slots, BLOCK_NOT_CACHED);
}

Raster BlockIndex::GetCachedRasterAt(int slot) const {
  const auto found = m_cachedRasters.find(slot);
  return found == m_cachedRasters.end() ? Raster() : found->second;
}

void BlockIndex::SetCachedRasterAt(int slot, Raster raster) {
  if (raster.Valid()) {
    m_cachedRasters[slot] = std::move(raster);
  } else {
    m_cachedRasters.erase(slot);
  }
}

std::unordered_map<int32_t, Raster> BlockIndex::TakeCachedRasters() {
  std::unordered_map<int32_t, Raster> taken;
  taken.swap(m_cachedRasters);
  return taken;
}

int BlockIndex::GetSlot(int frame, int id) const {
  // Frame 2, id 5 with 73 nodes per frame is slot 151. Only the sum is range-checked, so id must
  // stay below the nodes per frame or it names a slot of a later frame.
  const int64_t i = static_cast<int64_t>(id) + static_cast<int64_t>(frame) * m_nodesPerFrame;
  const int64_t size = static_cast<int64_t>(m_offsets.size());
  VXASSERT(i < size, "Out of index.");
  if (i < 0 || i >= size) return -1;
  return static_cast<int>(i);
}

uint64_t BlockIndex::GetOffset(int frame, int id) const {
  const int slot = GetSlot(frame, id);
  const uint64_t offset = slot < 0 ? 0 : m_offsets[static_cast<size_t>(slot)];
  if (offset == 0)
    LogMessage(LOG_ERROR, "Out of order block processing: tried to get offset of block at path %d, but it was zero.",
               id);
  return offset;
}

// Changes the table in memory only; the file holds the new offset once Write has stored the table.
void BlockIndex::SetOffset(int frame, int id, uint64_t offset) {
  const int slot = GetSlot(frame, id);
  if (slot < 0) return;
  LogMessage(LOG_INFO, "Offset for block %d set to %llu.", slot, static_cast<unsigned long long>(offset));
  m_offsets[static_cast<size_t>(slot)] = offset;
}

int64_t& BlockIndex::GetStamp(int frame, int id) {
  const int slot = GetSlot(frame, id);
  // Between Read and ResizeCache the stamps can be shorter than the offsets, hence the second
  // test. The scratch value is reset on each bad request so that nothing written by an earlier one
  // shows through.
  if (slot < 0 || static_cast<size_t>(slot) >= m_stamps.size()) {
    m_scratchStamp = BLOCK_NOT_CACHED;
    return m_scratchStamp;
  }
  return m_stamps[static_cast<size_t>(slot)];
}

Raster& BlockIndex::GetCachedRaster(int frame, int id) {
  const int slot = GetSlot(frame, id);
  if (slot < 0 || static_cast<size_t>(slot) >= m_stamps.size()) {
    m_scratchRaster = Raster();
    return m_scratchRaster;
  }
  // Adds an empty entry when the slot has none, so that the caller can fill it through the
  // reference.
  return m_cachedRasters[slot];
}

namespace {

bool IsPowerOfTwo(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

// The index table that ends at `end` (its trailer being the last 12 bytes
// before it), checked like the index at the end of a file.
IndexStatus ReadIndexEndingAt(const QX::FileHandle& file, uint64_t end, BlockIndex& index) {
  // The smallest table is 24 bytes plus one offset. The test also keeps the subtractions from
  // `end` below from wrapping.
  if (end < IO_FIRST_RECORD_POSITION + 24 + 8) return IndexStatus::NoIndex;
  file.Seek(end - 4);
  if (ReadInt(file) != IO_INDEX_TABLE_DONE) return IndexStatus::NoIndex;
  file.Seek(end - 12);
  const uint64_t position = ReadUInt64(file);
  if (position < IO_FIRST_RECORD_POSITION || position > end - 24) return IndexStatus::Broken;
  const uint64_t n = (end - position - 24) / 8;
  // The division drops a remainder, so the size is rebuilt and compared: 88 bytes hold exactly 8
  // offsets, while 100 bytes give 9 offsets and only 96 bytes.
  if (position + 24 + 8 * n != end) return IndexStatus::Broken;
  // Looks at the counts before Read allocates anything; the value skipped between them, the nodes
  // per frame, is checked after the full read.
  file.Seek(position);
  const int32_t slots = ReadInt(file);
  ReadInt(file);
  const int32_t count = ReadInt(file);
  if (count < 0 || static_cast<uint64_t>(count) != n || slots != count) return IndexStatus::Broken;
  file.Seek(position);
  BlockIndex read;
  read.Read(file);
  if (read.GetMagicWord() != IO_INDEX_TABLE_DONE || read.GetIndexOffset() != position) return IndexStatus::Broken;
  if (read.GetOffsets().size() != n || read.GetSlotCount() != static_cast<int64_t>(n) || !IsPowerOfTwo(read.GetSlotCount()))
    return IndexStatus::Broken;
  if (read.GetNodesPerFrame() < 1 || read.GetNodesPerFrame() > read.GetSlotCount()) return IndexStatus::Broken;
  for (uint64_t offset : read.GetOffsets())
    if (offset != 0 && (offset < IO_FIRST_RECORD_POSITION || offset + 24 > position)) return IndexStatus::Broken;
  // Read leaves the stamps unsized; this gives each slot BLOCK_NOT_CACHED.
  read.ResizeCache();
  index = std::move(read);
  return IndexStatus::Found;
}

IndexStatus ReadIndexChecked(const QX::FileHandle& file, BlockIndex& index) {
  return ReadIndexEndingAt(file, file.GetSize(), index);
}

}  // namespace

// Failed transfers throw further down and come out as Broken; `index` changes only when the result
// is Found.
IndexStatus ReadIndexFromFile(const QX::FileHandle& file, BlockIndex& index) {
  if (!file.Valid()) return IndexStatus::NoIndex;
  try {
    return ReadIndexChecked(file, index);
  } catch (const std::exception& error) {
    LogMessage(LOG_ERROR, "Block index could not be read: %s", error.what());
    return IndexStatus::Broken;
  }
}

IndexStatus RecoverLastIndex(const QX::FileHandle& file, int32_t nodesPerFrame, BlockIndex& index,
                             uint64_t& tableEnd) {
  if (!file.Valid()) return IndexStatus::NoIndex;
  constexpr uint64_t kChunk = 1 << 20;
  const char magic[4] = {'I', 'N', 'D', 'X'};
  try {
    const uint64_t size = file.GetSize();
    std::vector<char> chunk;
    // Chunks overlap by 3 bytes so that no trailer is split between two.
    for (uint64_t high = size; high > IO_FIRST_RECORD_POSITION;) {
      // Each pass covers at most 1 MiB and stops at the first record position, so the headers are
      // not searched.
      const uint64_t low = high > kChunk + IO_FIRST_RECORD_POSITION ? high - kChunk : IO_FIRST_RECORD_POSITION;
      chunk.resize(high - low);
      file.Seek(low);
      if (!file.Read(chunk.data(), chunk.size())) return IndexStatus::NoIndex;
      // `at` is the end of the four bytes compared. Going downwards makes the first table accepted
      // the last one in the file.
      for (uint64_t at = chunk.size(); at >= 4; --at) {
        if (std::memcmp(chunk.data() + at - 4, magic, 4) != 0) continue;
        BlockIndex candidate;
        const uint64_t end = low + at;
        // Block data may contain the same four bytes by chance, so a match counts only if a whole
        // valid table for this tree ends there. The check moves the file position, which is
        // harmless because the chunk is in memory and each pass seeks again.
        if (ReadIndexEndingAt(file, end, candidate) == IndexStatus::Found &&
            candidate.GetNodesPerFrame() == nodesPerFrame) {
          index = std::move(candidate);
          tableEnd = end;
          return IndexStatus::Found;
        }
      }
      // Without this exit, `high` would be set 3 bytes above the first record position again and
      // again, and the loop would not end.
      if (low == IO_FIRST_RECORD_POSITION) break;
      high = low + 3;
    }
  } catch (const std::exception& error) {
    LogMessage(LOG_ERROR, "Block index could not be recovered: %s", error.what());
  }
  return IndexStatus::NoIndex;
}

bool ReadBlockFileInfo(const QX::FileHandle& file, BlockFileInfo& info, IndexStatus* indexStatus, bool maskMode) {
  // The status is still NoIndex when a header check fails, as the index has not been read by then.
  if (indexStatus) *indexStatus = IndexStatus::NoIndex;
  if (!file.Valid()) return false;
  const std::string& path = file.GetPath();
  try {
    file.Seek(0);
    info.firstHeader = ReadFirstHeader(file);
    if (!IsSupportedFirstHeader(info.firstHeader, maskMode)) {
      LOG_WITH_POSITION(LOG_ERROR, "%s is not a supported block file (magic %08x, version %08x).", path.c_str(),
                        static_cast<unsigned>(info.firstHeader.x), static_cast<unsigned>(info.firstHeader.y));
      return false;
    }
    info.header = ReadMainHeader(file);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_ERROR, "%s: block file headers could not be read: %s", path.c_str(), error.what());
    return false;
  }
  if (!info.header.IsSane()) {
    LOG_WITH_POSITION(LOG_ERROR, "%s: block file header out of range.", path.c_str());
    return false;
  }
  const IndexStatus status = ReadIndexFromFile(file, info.index);
  if (indexStatus) *indexStatus = status;
  // The table was only checked against itself so far; here it must fit the header too, e.g. 73
  // nodes per frame for height 2. The tree is taken as K = 8 whatever the project divides.
  if (status == IndexStatus::Found && info.index.GetNodesPerFrame() != GetNodesPerFrame(8, info.header.pyramidHeight)) {
    if (indexStatus) *indexStatus = IndexStatus::Broken;
    LOG_WITH_POSITION(LOG_ERROR, "%s: block index does not match the pyramid height.", path.c_str());
    return false;
  }
  if (status != IndexStatus::Found) {
    LOG_WITH_POSITION(LOG_ERROR, "%s: block file has %s index.", path.c_str(),
                      status == IndexStatus::NoIndex ? "no" : "a broken");
    return false;
  }
  return true;
}

// Seeks and reads through the handle's single position and does not restore it, so callers sharing
// a handle must take turns.
Raster ReadBlock(const QX::FileHandle& file, const BlockFileInfo& info, int frame, int id) {
  const uint64_t offset = info.index.GetOffset(frame, id);
  if (offset == 0) return {};
  try {
    file.Seek(offset);
    BlockRecord record;
    if (!record.ReadHeader(file)) return {};
    // A record of an earlier frame is accepted, so the slots of several frames may point at one
    // record; a later frame or another id is refused.
    if (record.GetPyramidPath() != id || record.GetTimepoint() > frame) {
      LOG_WITH_POSITION(LOG_ERROR, "Record at %llu holds block %d of frame %d, not block %d of frame %d.",
                        static_cast<unsigned long long>(offset), record.GetPyramidPath(), record.GetTimepoint(), id,
                        frame);
      return {};
    }
    if (!record.ReadPayload(file)) {
      LOG_WITH_POSITION(LOG_ERROR, "Payload of block %d at %llu could not be read.", id,
                        static_cast<unsigned long long>(offset));
      return {};
    }
    return DecodeProjectPayload(record, info.header.GetRasterType(), info.header.blockSize);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_ERROR, "Block %d could not be read: %s", id, error.what());
    return {};
  }
}

// Leaves the position just after the main header. The order matters: ReadBlockFileInfo reads the
// two headers back to back from position 0.
void WriteBlockFileHeaders(QX::FileHandle& file, const MainHeader& header, bool maskMode) {
  file.Seek(0);
  WriteFirstHeader(file, maskMode);
  WriteMainHeader(file, header);
}

}  // namespace ProjectIO
