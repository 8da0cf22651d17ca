/*
 * Creates, checks and extends a mask octree file and reads or rewrites the payloads of its blocks.
 * Open settles the geometry, the index and the append position that the later calls depend on.
 * Append must give a block its record before WritePayload can store a raster there or Read can
 * return one; both find the record through OffsetLocked. The index, header and append position in
 * memory advance only after a successful sync, so a failed append leaves them describing the
 * previous state.
 */
#include "projectfileio/maskoctreewriter.h"

#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace ProjectIO {

namespace {

// The frame count is left out on purpose: it grows as blocks are appended to later frames, so a
// file may differ from the caller's header there and still match.
bool SameGeometry(const MainHeader& a, const MainHeader& b) {
  return a.blockSize == b.blockSize && a.pyramidHeight == b.pyramidHeight && a.channels == b.channels &&
         a.dataType == b.dataType;
}

}  // namespace

bool MaskOctreeWriter::Open(const std::string& path, const MainHeader& header, int treeK) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_path = path;
  m_header = header;
  m_treeK = treeK;
  m_index = BlockIndex();
  m_appendPosition = IO_FIRST_RECORD_POSITION;
  m_file = QX::FileHandle();
  m_bound = true;
  m_refused = false;

  std::error_code error;
  // A missing file is no failure: the index stays empty and the first Append creates the file.
  if (!std::filesystem::exists(path, error)) return true;
  QX::FileHandle file = File();
  // Refusal leaves m_index at its fresh default, since the index read from the file is moved in
  // only at the end of Open. m_refused then stops Append and WritePayload until another Open.
  const auto refuse = [&](const char* why) {
    LOG_WITH_POSITION(LOG_ERROR, "Mask file %s %s; painted masks are not saved into it.", path.c_str(), why);
    m_refused = true;
    m_file = QX::FileHandle();
    return false;
  };
  if (!file.Valid()) return refuse("cannot be opened for writing");
  MainHeader stored;
  try {
    file.Seek(0);
    if (!IsSupportedFirstHeader(ReadFirstHeader(file), true)) return refuse("is not a mask file");
    stored = ReadMainHeader(file);
  } catch (const std::exception&) {
    return refuse("has no readable headers");
  }
  if (!stored.IsSane() || !SameGeometry(stored, header)) return refuse("does not match the project's blocks");
  // The file's own frame count wins, because earlier appends may have raised it above the
  // caller's.
  m_header.frameCount = stored.frameCount;

  BlockIndex index;
  const int32_t perFrame = GetNodesPerFrame(treeK, header.pyramidHeight);
  IndexStatus status = ReadIndexFromFile(file, index);
  if (status == IndexStatus::Found) {
    if (index.GetNodesPerFrame() != perFrame) return refuse("has an index of another tree");
    m_appendPosition = file.GetSize();
  } else if (status == IndexStatus::Broken) {
    return refuse("has a damaged index");
  } else {
    // An append that did not finish: the last whole table before it still
    // names every block written before.
    uint64_t tableEnd = 0;
    status = RecoverLastIndex(file, perFrame, index, tableEnd);
    if (status != IndexStatus::Found) return refuse("has no usable index");
    LogMessage(LOG_WARNING, "Mask file %s did not end with its index; the last whole index is used.", path.c_str());
    // The next record starts right behind the recovered table and so overwrites the remains of the
    // unfinished append.
    m_appendPosition = tableEnd;
  }
  m_index = std::move(index);
  return true;
}

// Opens lazily and never creates a file; Append relies on an invalid handle here to know that it
// has to create one.
QX::FileHandle& MaskOctreeWriter::File() const {
  if (!m_file.Valid()) {
    std::error_code error;
    if (std::filesystem::exists(m_path, error))
      m_file = QX::FileSystem::OpenFile(m_path, QX::IFile::FILE_READ_UPDATE, QX::Location::WorkingDir);
  }
  return m_file;
}

bool MaskOctreeWriter::IsWritable() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bound && !m_refused;
}

// Rows of 2-byte voxels are padded to a multiple of 4 bytes: a width of 5 gives 10 bytes, stored
// as 12, while a width of 8 stays at 16.
int32_t MaskOctreeWriter::PayloadSize() const {
  const glm::ivec3 d = m_header.blockSize;
  return ((d.x * 2 + 3) & ~3) * d.y * d.z;
}

uint64_t MaskOctreeWriter::OffsetLocked(int frame, int node) const {
  // The node bound keeps frames apart: with 73 nodes per frame, node 73 of frame 0 would otherwise
  // land on slot 73, which is node 0 of frame 1.
  if (frame < 0 || node < 0 || node >= m_index.GetNodesPerFrame()) return 0;
  const int64_t slot = int64_t(node) + int64_t(frame) * m_index.GetNodesPerFrame();
  const std::vector<uint64_t>& offsets = m_index.GetOffsets();
  return slot < int64_t(offsets.size()) ? offsets[size_t(slot)] : 0;
}

uint64_t MaskOctreeWriter::GetOffset(int frame, int node) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return OffsetLocked(frame, node);
}

int32_t MaskOctreeWriter::GetSlotCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_index.GetSlotCount();
}

BlockIndex MaskOctreeWriter::GetIndex() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_index;
}

bool MaskOctreeWriter::Append(int frame, int node) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_bound || m_refused) return false;
  // Taken from the tree's shape, not from m_index, which has no slots reserved yet when the file
  // is new.
  const int32_t perFrame = GetNodesPerFrame(m_treeK, m_header.pyramidHeight);
  if (frame < 0 || node < 0 || node >= perFrame) {
    LOG_WITH_POSITION(LOG_ERROR, "Mask block %d of frame %d is outside the tree.", node, frame);
    return false;
  }
  if (OffsetLocked(frame, node) != 0) return true;

  // The new index is built aside: it counts only once the file holds it.
  BlockIndex index = m_index;
  MainHeader header = m_header;
  // Frames are zero-based: appending to frame 3 of a file with 1 frame raises the count to 4, and
  // the index is enlarged to match.
  header.frameCount = std::max(header.frameCount, frame + 1);
  index.Reserve(m_treeK, header.frameCount, header.pyramidHeight);
  const int64_t slot = int64_t(node) + int64_t(frame) * perFrame;
  if (slot >= index.GetSlotCount()) {
    LOG_WITH_POSITION(LOG_ERROR, "Mask block %d of frame %d does not fit the index.", node, frame);
    return false;
  }

  // Must be noted before the next line opens the file, because a new file also needs its headers
  // written.
  const bool created = !File().Valid();
  if (created) m_file = QX::FileSystem::OpenFile(m_path, QX::IFile::FILE_WRITE_UPDATE, QX::Location::WorkingDir);
  QX::FileHandle& file = m_file;
  const auto fail = [&](const char* what) {
    LOG_WITH_POSITION(LOG_ERROR, "Failed to append to mask file %s (%s); block %d of frame %d is not saved.",
                      m_path.c_str(), what, node, frame);
    return false;
  };
  if (!file.Valid()) return fail("cannot open it");

  const int32_t size = PayloadSize();
  // m_appendPosition moves only on success, so a retry after a failure writes over the same place.
  const uint64_t at = m_appendPosition;
  try {
    if (created || header.frameCount != m_header.frameCount) {
      WriteBlockFileHeaders(file, header, true);
      file.Flush();
    }
    std::shared_ptr<char[]> zeros(new char[size_t(size)]());
    file.Seek(size_t(at));
    BlockRecord record(zeros, size, frame, node, IO_KIND_MASK_BLOCK);
    if (!record.Write(file)) return fail("record not written");
    index.GetOffsets()[size_t(slot)] = at;
    // The table directly follows the record: a record of 500 bytes at 1000 puts the table at 1500,
    // and a table of 200 bytes makes 1700 the next append position.
    index.SetIndexOffset(at + record.GetRecordSize());
    file.Seek(size_t(index.GetIndexOffset()));
    index.Write(file);
    if (!file.Sync()) return fail("not made durable");
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  const uint64_t end = index.GetIndexOffset() + index.GetTableSize();
  // Bytes of an earlier append that failed part way may follow the table.
  std::error_code error;
  // Open expects the index at the very end of the file, so leftover bytes behind it would force a
  // recovery.
  if (file.GetSize() > end) std::filesystem::resize_file(m_path, end, error);
  LogMessage(LOG_INFO, "Offset for block %d set to %llu.", static_cast<int>(slot), static_cast<unsigned long long>(at));
  m_index = std::move(index);
  m_header = header;
  m_appendPosition = end;
  return true;
}

bool MaskOctreeWriter::WritePayload(int frame, int node, const Raster& raster) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const uint64_t offset = OffsetLocked(frame, node);
  if (!m_bound || m_refused || offset == 0) {
    VXASSERT(false, "Mask block meta data is corrupted.");
    return false;
  }
  // The data size is compared too, because the raster is written as one run of bytes and its row
  // padding must equal the file's.
  if (!raster.Valid() || raster.GetDataType() != Raster::R16 || raster.GetSize() != m_header.blockSize ||
      raster.GetDataSize() != size_t(PayloadSize())) {
    LOG_WITH_POSITION(LOG_ERROR, "Mask block %d of frame %d not saved: its raster does not fit the mask file.",
                      node, frame);
    return false;
  }
  QX::FileHandle& file = File();
  bool written = file.Valid();
  if (written) {
    // Skips the 20 bytes of the record that precede the payload; they and the end marker stay as
    // Append wrote them.
    file.Seek(size_t(offset + 20));
    written = file.Write(reinterpret_cast<const char*>(raster.GetScanLinePtr(0, 0)), raster.GetDataSize());
    // Sync stands first so that it runs even after a failed write.
    written = file.Sync() && written;
  }
  if (!written) {
    LOG_WITH_POSITION(LOG_ERROR, "Failed saving mask block %d of frame %d into %s.", node, frame, m_path.c_str());
  }
  return written;
}

MaskOctreeWriter::ReadStatus MaskOctreeWriter::Read(int frame, int node, Raster& raster, uint64_t* offsetOut) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const uint64_t offset = OffsetLocked(frame, node);
  if (offsetOut) *offsetOut = offset;
  if (offset == 0) return ReadStatus::NoRecord;
  QX::FileHandle& file = File();
  if (!file.Valid()) return ReadStatus::BadHeader;
  BlockRecord record;
  try {
    file.Seek(size_t(offset));
    if (!record.ReadHeader(file)) return ReadStatus::BadHeader;
    // Checks that the record names the requested block, so a wrong offset in the index cannot pass
    // off another block's mask as this one.
    if (record.GetPayloadSize() != PayloadSize() || record.GetTimepoint() != frame ||
        record.GetPyramidPath() != node) {
      LOG_WITH_POSITION(LOG_ERROR, "Record at %llu holds %d bytes of block %d of frame %d, not block %d of frame %d.",
                        static_cast<unsigned long long>(offset), record.GetPayloadSize(), record.GetPyramidPath(),
                        record.GetTimepoint(), node, frame);
      return ReadStatus::BadHeader;
    }
    if (!record.ReadPayload(file)) return ReadStatus::BadPayload;
  } catch (const std::exception&) {
    return ReadStatus::BadPayload;
  }
  // The caller's raster is first touched here; every earlier return leaves it unchanged.
  raster = DecodeMaskPayload(record, Raster::R16, m_header.blockSize);
  return raster.Valid() ? ReadStatus::Ok : ReadStatus::BadPayload;
}

}  // namespace ProjectIO
