// MaskOctreeWriter: the one owner of a project's mask octree file ("<project>.vxk",
// layout in docs/mask_octree_format.md) while it is painted.
//
// A block is added by appending an empty record behind the newest index
// table, then a fresh table (naming every record) behind the record; the
// file is made durable before the new offset counts. The older tables stay
// inside the file, so a crash during an append leaves the last whole table
// for RecoverLastIndex. Painted data are written in place, into the payload
// of the block's record. Blocks are addressed by (frame, node) throughout.
//
// Threads: every member may be called from any thread; one mutex serialises
// the file and the index (the region-of-interest manager saves from its pool
// while the render thread appends and loads).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/voxels/raster.h"
#include "projectfileio/index.h"
#include "projectfileio/record.h"
#include "qxframework/qxfilesystem/filehandle.h"

namespace ProjectIO {

class MaskOctreeWriter {
 public:
  enum class ReadStatus { Ok, NoRecord, BadHeader, BadPayload };

  MaskOctreeWriter() = default;
  virtual ~MaskOctreeWriter() = default;
  MaskOctreeWriter(const MaskOctreeWriter&) = delete;
  MaskOctreeWriter& operator=(const MaskOctreeWriter&) = delete;

  // Binds the writer to `path` with the headers a new file gets (block size:
  // the mask dimensions; channels 1; data type UINT16). An existing file's
  // index is read, or, when its trailer is missing, the last whole table in
  // it. False (logged) when the file exists but is not a mask file of this
  // geometry or has no usable index: nothing is ever written into it then.
  bool Open(const std::string& path, const MainHeader& header, int treeK);
  const std::string& GetPath() const { return m_path; }
  bool IsWritable() const;
  glm::ivec3 GetBlockSize() const { return m_header.blockSize; }

  // Position of the record of (frame, node); 0 when there is none.
  uint64_t GetOffset(int frame, int node) const;
  bool HasBlock(int frame, int node) const { return GetOffset(frame, node) != 0; }
  int32_t GetSlotCount() const;
  // The index as it stands (a copy).
  BlockIndex GetIndex() const;

  // Appends a zeroed record of (frame, node) and a new index. A block that
  // already has a record is left alone (true). False, with nothing recorded,
  // when a write fails or the file is not writable.
  bool Append(int frame, int node);
  // Writes the block's data into the payload of its record. False (nothing
  // written) without a record or when the raster is not an R16 raster of the
  // block size; false when the write fails. Virtual so that tests can make
  // a write fail.
  virtual bool WritePayload(int frame, int node, const Raster& raster);
  // Reads the block's record: marker, header (size, frame and node checked),
  // payload and end marker. `offset` receives the record's position.
  ReadStatus Read(int frame, int node, Raster& raster, uint64_t* offset = nullptr) const;

 private:
  // Under m_mutex: the handle, opened for reading and writing when the file
  // exists; invalid otherwise.
  QX::FileHandle& File() const;
  uint64_t OffsetLocked(int frame, int node) const;
  // Under m_mutex: bytes of one payload.
  int32_t PayloadSize() const;

  mutable std::mutex m_mutex;
  std::string m_path;
  MainHeader m_header;
  int m_treeK = 8;
  BlockIndex m_index;
  uint64_t m_appendPosition = IO_FIRST_RECORD_POSITION;  // where the next record goes
  bool m_bound = false;
  bool m_refused = false;  // an existing file we must not write into
  mutable QX::FileHandle m_file;
};

}  // namespace ProjectIO
