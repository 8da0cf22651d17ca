#include "projectfileio/projectimplstandard.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/thread.h"
#include "profiler/profiler.h"
#include "projectfileio/metadatafolder.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/platformutils.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxfilesystem/diskfile.h"

namespace fs = std::filesystem;

namespace ProjectIO {

// What the reserver's callback reaches; cleared when the back end ends, so a
// reserver copy that outlives it frees nothing.
struct ProjectImplStandard::Lifetime {
  std::mutex mutex;
  ProjectImplStandard* impl = nullptr;  // guarded by mutex
};

namespace {

std::vector<uint32_t> ToProfilerIds(const std::vector<unsigned>& ids) { return {ids.begin(), ids.end()}; }

bool IsUseStamp(int64_t stamp) { return stamp < BLOCK_LOAD_PENDING; }

// Appended bytes handed to the disk at a time (FileHandle::WriteBehind).
constexpr uint64_t kWriteBehindBytes = uint64_t(32) << 20;
// A project payload's compressed and uncompressed sizes.
constexpr uint64_t kProjectPayloadBytes = 8;

// Callers may hand in no reservation (or too small a one): the bytes then go
// unaccounted rather than being refused.
MemoryReservation SplitIfHeld(MemoryReservation& reservation, uint64_t bytes) {
  return reservation.GetSize() >= bytes ? reservation.SplitOff(bytes) : MemoryReservation();
}

}  // namespace

ProjectImplStandard::ProjectImplStandard() : m_lifetime(std::make_shared<Lifetime>()) {
  m_lifetime->impl = this;
  m_maxCacheSize = GetSystemMemoryStatus().totalPhysical / 10 * 8;
  m_cacheHeap.SetKeys(&m_index.GetStamps());
}

ProjectImplStandard::~ProjectImplStandard() {
  m_closing = true;
  {
    std::lock_guard<std::mutex> lock(m_lifetime->mutex);
    m_lifetime->impl = nullptr;
  }
  auto dropCache = [this] {
    std::unordered_map<int32_t, Raster> released;  // let go after the lock
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    released = m_index.TakeCachedRasters();
    for (int64_t& stamp : m_index.GetStamps()) stamp = BLOCK_NOT_CACHED;
    m_cacheHeap.Clear();
  };
  // Cached blocks go first so that a read waiting for memory can finish;
  // queued writes then all reach the file (queued reads are skipped).
  dropCache();
  if (!m_terminated) Wait();
  StopWorkers();
  dropCache();
  {
    std::lock_guard<std::mutex> lock(m_fileMutex);
    const ProjectStatus status = m_status.load();
    if (m_file.Valid() && status != PS_INVALID && status != PS_CONVERSION_WAS_INTERRUPTED &&
        m_index.GetSlotCount() > 0) {
      bool endsWithIndex = false;
      const uint64_t size = m_file.GetSize();
      if (size >= 4) {
        int32_t magic = 0;
        m_file.Seek(size - 4);
        endsWithIndex = m_file.ReadInt(magic) && magic == IO_INDEX_TABLE_DONE;
      }
      if (m_indexDirty || !endsWithIndex) WriteIndexLocked();
    }
    m_file = QX::FileHandle();
  }
  if (m_dbAccessor.IsOpen()) PackMetadataFolder(m_dbAccessor, m_archivePath, 0);
  std::lock_guard<std::mutex> lock(m_logMutex);
  m_log = QX::FileHandle();
}

void ProjectImplStandard::SetPaths(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  const fs::path absolute = folder.empty() ? fs::current_path(ec) : fs::absolute(folder, ec);
  m_projectName = name;
  if (m_isMaskMode) {
    m_vxgPath = absolute / name;
    return;
  }
  m_projectFolder = absolute;
  m_vxgPath = absolute / (name + ".vxg");
  m_archivePath = absolute / (name + ".vxm");
  m_dbAccessor.SetPath(GetMetadataFolderPath(absolute, name));
}

void ProjectImplStandard::SetFile(QX::FileHandle file) {
  std::lock_guard<std::mutex> lock(m_fileMutex);
  m_file = std::move(file);
}

MemoryReserver ProjectImplStandard::GetReserver() {
  std::lock_guard<std::mutex> lock(m_reserverMutex);
  return m_reserver;
}

uint64_t ProjectImplStandard::GetCacheSize() { return GetReserver().GetRAMLimit(); }

void ProjectImplStandard::UpdateCacheSize() { GetReserver().SetRAMLimit(GetCacheSize()); }

glm::vec3 ProjectImplStandard::GetVoxelSize() {
  return m_dbAccessor.GetValueOrDefault("voxelSize", glm::vec3(1.0f));
}

void ProjectImplStandard::InitMemoryReservation() {
  const uint64_t available = GetSystemMemoryStatus().availablePhysical;
  std::shared_ptr<Lifetime> lifetime = m_lifetime;
  MemoryReserver reserver([] {},
                          [lifetime] {
                            std::lock_guard<std::mutex> lock(lifetime->mutex);
                            if (lifetime->impl) lifetime->impl->FreeBlock();
                          });
  {
    std::lock_guard<std::mutex> lock(m_reserverMutex);
    m_reserver = reserver;
  }
  reserver.SetRAMLimit(available / 2);
  Profiler::GetInstance()->RegisterThreads("LZ4 Compression", ToProfilerIds(m_compressionPool.GetWorkerThreadIds()));
  Profiler::GetInstance()->RegisterThreads("Project IO", ToProfilerIds(m_ioQueue.GetWorkerThreadIds()));
}

void ProjectImplStandard::Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(m_logMutex);
  if (!m_log.Valid()) return;
  m_log.WriteString(line);
  m_log.Flush();
}

void ProjectImplStandard::Init(DataType dataType, Channels channels, glm::ivec3 blockSize, int frameCount,
                               int pyramidHeight) {
  MainHeader header;
  header.blockSize = blockSize;
  header.frameCount = frameCount;
  header.pyramidHeight = pyramidHeight;
  header.channels = channels;
  header.dataType = dataType;
  if (!header.IsSane()) {
    LOG_WITH_POSITION(LOG_ERROR, "Project %s not initialised: block size %dx%dx%d, %d frames, height %d, %d channels "
                      "and data type %d are outside what a block file holds.", m_projectName.c_str(), blockSize.x,
                      blockSize.y, blockSize.z, frameCount, pyramidHeight, int(channels), int(dataType));
    return;
  }
  {
    std::lock_guard<std::mutex> cacheLock(m_cacheMutex);
    std::lock_guard<std::mutex> fileLock(m_fileMutex);
    if (!m_file.Valid()) {
      LOG_WITH_POSITION(LOG_ERROR, "Project %s not initialised: its block file %s is not open.",
                        m_projectName.c_str(), m_vxgPath.string().c_str());
      return;
    }
    bool written = false;
    try {
      WriteBlockFileHeaders(m_file, header, m_isMaskMode);
      m_file.Flush();
      written = m_file.GetSize() >= IO_FIRST_RECORD_POSITION;
    } catch (const std::exception& error) {
      LOG_WITH_POSITION(LOG_ERROR, "%s", error.what());
    }
    if (!written) {
      LOG_WITH_POSITION(LOG_ERROR, "Headers of %s could not be written.", m_vxgPath.string().c_str());
      return;
    }
    m_firstHeader = {m_isMaskMode ? IO_MAGIC_INT_MASK : IO_MAGIC_INT, static_cast<int>(IO_VERSION)};
    m_mainHeader = header;
    m_appendPosition = IO_FIRST_RECORD_POSITION;
    m_index.Reserve(8, frameCount, pyramidHeight);
    m_index.ResizeCache();
    m_cacheHeap.SetKeys(&m_index.GetStamps());
    m_frameCount = frameCount;
    m_headerFrameCount = frameCount;
    m_status = PS_CONVERTING;
  }
  m_compressionPool.SetWorkerCount(Platform::UsableProcessorCount());
  InitMemoryReservation();
  if (m_isMaskMode) return;  // a mask file has no project folder for a log
  std::lock_guard<std::mutex> lock(m_logMutex);
  m_log = QX::FileHandle(new QX::StdioFile((m_projectFolder / "log.txt").string(), QX::IFile::FILE_WRITE));
  if (m_log.Valid()) {
    m_log.WriteString("Starting log.\n" + std::to_string(GetTimeMs()) + "\n");
    m_log.Flush();
  }
}

int ProjectImplStandard::CheckedSlot(int frame, int blockId, const char* operation) {
  // Under m_cacheMutex.
  const int32_t perFrame = m_index.GetNodesPerFrame();
  const int64_t slot = int64_t(blockId) + int64_t(frame) * perFrame;
  if (frame < 0 || blockId < 0 || blockId >= perFrame || slot >= m_index.GetSlotCount()) {
    LOG_WITH_POSITION(LOG_ERROR, "%s: block %d of frame %d is outside the project's block tree.", operation, blockId,
                      frame);
    return -1;
  }
  return static_cast<int>(slot);
}

void ProjectImplStandard::MarkUnreadable(int slot, int frame, int blockId) {
  if (m_unreadableSlots.insert(slot).second)
    LogMessage(LOG_ERROR, "Block %d of frame %d is damaged in %s; it is skipped from now on.", blockId, frame,
               m_vxgPath.string().c_str());
  int64_t& stamp = m_index.GetStamps()[size_t(slot)];
  if (stamp == BLOCK_LOAD_PENDING) stamp = BLOCK_NOT_CACHED;
}

bool ProjectImplStandard::DoesBlockExist(int blockId) {
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  if (m_unreadableSlots.empty()) return true;
  const int64_t nodes = m_index.GetNodesPerFrame();
  for (int64_t slot = blockId; nodes > 0 && slot < m_index.GetSlotCount(); slot += nodes)
    if (m_unreadableSlots.count(int(slot)) != 0) return false;
  return true;
}

bool ProjectImplStandard::DoesBlockExistInFrame(int frame, int blockId) {
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  const int64_t perFrame = m_index.GetNodesPerFrame();
  const int64_t slot = int64_t(blockId) + int64_t(frame) * perFrame;
  if (frame < 0 || blockId < 0 || blockId >= perFrame || slot >= m_index.GetSlotCount()) return false;
  if (m_unreadableSlots.count(int(slot)) != 0) return false;
  // Frames still being written (a new project, a live time point whose root
  // has not come) may fill an empty slot yet; a finished frame never will.
  const bool finished = m_status.load() == PS_VALID && frame < m_frameCount.load();
  return !finished || m_index.GetOffsets()[size_t(slot)] != 0;
}

void ProjectImplStandard::InsertIntoCache(int slot, const Raster& raster) {
  m_index.GetStamps()[size_t(slot)] = m_stampCounter++;
  m_index.SetCachedRasterAt(slot, raster);
  m_cacheHeap.Push(uint64_t(slot));
}

bool ProjectImplStandard::AcceptBlock(const Raster& raster, int frame, int blockId, bool keepInCache) {
  return AcceptBlockShape(raster.Valid(), raster.GetDataType(), raster.GetSize(), frame, blockId,
                          keepInCache ? &raster : nullptr);
}

bool ProjectImplStandard::AcceptBlockShape(bool valid, Raster::DataType type, glm::ivec3 rasterSize, int frame,
                                           int blockId, const Raster* cached) {
  Log(std::to_string(GetTimeMs()) + "Added block. Free ram: " +
      std::to_string(GetSystemMemoryStatus().availablePhysical) + "\n");
  const ProjectStatus status = m_status.load();
  if ((status != PS_CONVERTING && status != PS_VALID) || m_terminated || m_closing) {
    LOG_WITH_POSITION(LOG_ERROR, "Block %d of frame %d not added: project %s does not take blocks now.", blockId,
                      frame, m_projectName.c_str());
    return false;
  }
  const glm::ivec3 blockSize = m_mainHeader.blockSize;
  VXASSERT(valid || blockSize == glm::ivec3(), "Got invalid raster block");
  VXASSERT(rasterSize.x == blockSize.x, "Block size is wrong");
  VXASSERT(rasterSize.y == blockSize.y, "Block size is wrong");
  VXASSERT(rasterSize.z == blockSize.z, "Block size is wrong");
  const Raster::DataType dt = m_mainHeader.GetRasterType();
  VXASSERT(dt == type, "Raster has wrong data type.");
  // A block that does not match the file would be unreadable: refused.
  if (!valid || rasterSize != blockSize || dt != type) {
    LOG_WITH_POSITION(LOG_ERROR, "Added block is invalid.");
    return false;
  }
  std::unique_lock<std::mutex> cacheLock(m_cacheMutex);
  if (status != PS_CONVERTING && frame >= m_frameCount.load() && frame >= 0 && blockId >= 0 &&
      blockId < m_index.GetNodesPerFrame()) {
    std::lock_guard<std::mutex> fileLock(m_fileMutex);
    m_index.Reserve(8, frame + 1, m_mainHeader.pyramidHeight);
  }
  // A new project holds the frames it was sized for; an opened one grows.
  const int slot = status == PS_CONVERTING && frame >= m_frameCount.load() ? CheckedSlot(-1, blockId, "AddBlock")
                                                                            : CheckedSlot(frame, blockId, "AddBlock");
  if (slot < 0) return false;
  if (cached) InsertIntoCache(slot, *cached);
  return true;
}

void ProjectImplStandard::QueueRecord(std::shared_ptr<BlockRecord> record, MemoryReservation& reservation) {
  MemoryReservation payloadReservation = SplitIfHeld(reservation, uint64_t(record->GetPayloadSize()));
  {
    std::lock_guard<std::mutex> lock(m_writesMutex);
    m_records.emplace_back(std::move(record), std::move(payloadReservation));
  }
  m_ioQueue.AddTask(new std::function<void()>([this] { WriteNext(); }));
}

void ProjectImplStandard::WriteNext() {
  std::shared_ptr<BlockRecord> record;
  MemoryReservation reservation;
  std::shared_ptr<PiecedBlock> stream;
  {
    // A finished record goes before a stream that has not begun: a stream
    // holds the file until its last piece.
    std::lock_guard<std::mutex> lock(m_writesMutex);
    if (!m_records.empty()) {
      record = std::move(m_records.front().first);
      reservation = std::move(m_records.front().second);
      m_records.pop_front();
    } else if (!m_streams.empty()) {
      stream = std::move(m_streams.front());
      m_streams.pop_front();
    }
  }
  if (record) WriteRecord(*record);
  if (stream) WriteStream(*stream);
}

bool ProjectImplStandard::AddBlock(Raster raster, int frame, int blockId, MemoryReservation reservation,
                                   bool keepInCache) {
  if (!AcceptBlock(raster, frame, blockId, keepInCache)) return false;
  auto* task = new TaskManager::Task([this, raster, frame, blockId, reservation](std::function<void()>&) mutable {
    auto record = std::make_shared<BlockRecord>();
    if (m_isMaskMode) {
      const size_t n = raster.GetDataSize();
      std::shared_ptr<char[]> payload(new char[n]);
      std::memcpy(payload.get(), raster.GetScanLinePtr(0, 0), n);
      *record = BlockRecord(std::move(payload), static_cast<int32_t>(n), frame, blockId, IO_KIND_MASK_BLOCK);
    } else if (!EncodeProjectRecord(raster, frame, blockId, *record)) {
      VXASSERT(raster.GetDataSize() < size_t(IO_MAX_PAYLOAD_SIZE), "Size of raster is too large to be compressed with LZ4");
      LOG_WITH_POSITION(LOG_ERROR, "Block %d of frame %d could not be encoded.", blockId, frame);
      m_writeFailed = true;
      return;
    }
    raster = Raster();
    QueueRecord(record, reservation);
  });
  m_compressionPool.AddTask(task);
  return true;
}

// What piece-wise writing of one block needs until its record is queued.
struct ProjectImplStandard::PiecedBlock {
  PiecedBlock(Raster block, size_t pieceBytes) : raster(std::move(block)), encoder(raster.GetDataSize(), pieceBytes) {}
  PiecedBlock(Raster::DataType t, glm::ivec3 s, size_t dataSize, size_t pieceBytes, std::shared_ptr<SpillStore> spill)
      : encoder(dataSize, pieceBytes, spill), type(t), size(s), spilling(spill != nullptr) {}
  Raster raster;  // invalid when the pieces come in buffers of their own
  PiecewiseEncoder encoder;
  // Pieces still compressing, plus one until AddPiecedBlock hands the block
  // over; whoever brings it to 0 joins the record.
  std::atomic<int> pending{1};
  int frame = 0, blockId = 0;
  MemoryReservation reservation;
  Raster::DataType type = Raster::R8;
  glm::ivec3 size{0};
  bool spilling = false;  // has a spill store (which a stream stored raw needs)
  // Written while its pieces come (StreamPiecedBlock): set before the
  // stream is queued, never cleared.
  std::atomic<bool> streamed{false};
  // Guards what follows. streamAt and streamPosition are used by whoever
  // holds streamWriting, or by the I/O thread while the stream is not open.
  std::mutex streamMutex;
  std::condition_variable streamChanged;
  bool abandoned = false;
  bool streamOpen = false;     // the record's head is written: pieces may follow
  bool streamWriting = false;  // a thread writes pieces
  bool streamFailed = false;
  size_t streamNext = 0;       // the next piece to write
  uint64_t streamPosition = 0, streamAt = 0;  // the record's start, where its next byte goes
};

std::shared_ptr<ProjectImplStandard::PiecedBlock> ProjectImplStandard::BeginPiecedBlock(Raster raster,
                                                                                      size_t pieceBytes) {
  if (m_isMaskMode || !raster.Valid()) return nullptr;
  auto block = std::make_shared<PiecedBlock>(std::move(raster), pieceBytes);
  return block->encoder.Valid() ? block : nullptr;
}

std::shared_ptr<ProjectImplStandard::PiecedBlock> ProjectImplStandard::BeginPiecedBlock(
    Raster::DataType type, glm::ivec3 size, size_t pieceBytes, std::shared_ptr<SpillStore> spill) {
  if (m_isMaskMode || size.x <= 0 || size.y <= 0 || size.z <= 0) return nullptr;
  const size_t stride = (Raster::GetBytesPerVoxel(type) * size_t(size.x) + 3) & ~size_t(3);
  const size_t dataSize = stride * size_t(size.y) * size_t(size.z);
  if (dataSize == 0) return nullptr;
  auto block = std::make_shared<PiecedBlock>(type, size, dataSize, pieceBytes, std::move(spill));
  return block->encoder.Valid() ? block : nullptr;
}

void ProjectImplStandard::AddBlockPiece(const std::shared_ptr<PiecedBlock>& block, size_t index,
                                        std::shared_ptr<const unsigned char> pieceData) {
  if (!block || !pieceData) return;
  block->pending.fetch_add(1);
  m_compressionPool.AddTask(new TaskManager::Task([this, block, index, pieceData](std::function<void()>&) mutable {
    block->encoder.CompressPieceFrom(pieceData.get(), index);
    pieceData.reset();
    PieceDone(*block);
    if (block->pending.fetch_sub(1) == 1) JoinPiecedBlock(*block);
  }));
}

void ProjectImplStandard::CompressBlockPiece(const std::shared_ptr<PiecedBlock>& block, size_t index,
                                             std::shared_ptr<const unsigned char> pieceData) {
  if (!block || !pieceData) return;
  block->pending.fetch_add(1);
  block->encoder.CompressPieceFrom(pieceData.get(), index);
  pieceData.reset();
  PieceDone(*block);
  if (block->pending.fetch_sub(1) == 1) JoinPiecedBlock(*block);
}

void ProjectImplStandard::PieceDone(PiecedBlock& block) {
  if (!block.streamed.load()) return;
  // The thread that finished the next piece writes it (and those after it
  // that are done): no wake-up of the I/O thread per piece.
  WriteStreamPieces(block);
}

bool ProjectImplStandard::StreamPiecedBlock(const std::shared_ptr<PiecedBlock>& block, int frame, int blockId) {
  if (!block || block->raster.Valid() || !block->spilling || block->streamed.load() || !block->encoder.Valid() ||
      !AcceptBlockShape(true, block->type, block->size, frame, blockId, nullptr))
    return false;
  block->frame = frame;
  block->blockId = blockId;
  block->streamed = true;
  {
    std::lock_guard<std::mutex> lock(m_writesMutex);
    m_streams.push_back(block);
  }
  m_ioQueue.AddTask(new std::function<void()>([this] { WriteNext(); }));
  return true;
}

void ProjectImplStandard::AbandonPiecedBlock(const std::shared_ptr<PiecedBlock>& block) {
  if (!block) return;
  {
    std::lock_guard<std::mutex> lock(block->streamMutex);
    block->abandoned = true;
  }
  block->streamChanged.notify_all();
}

void ProjectImplStandard::WriteStreamPieces(PiecedBlock& block) {
  PiecewiseEncoder& encoder = block.encoder;
  const size_t count = encoder.GetPieceCount();
  std::unique_lock<std::mutex> lock(block.streamMutex);
  if (!block.streamOpen || block.streamWriting || block.streamFailed) return;
  block.streamWriting = true;
  std::vector<BlockRecord::Part> parts;
  for (;;) {
    // A piece done after this check finds the writing token free again, or
    // is seen by the next check: none is left unwritten.
    const size_t i = block.streamNext;
    const int state = i < count ? encoder.GetPieceState(i) : 0;

    if (state != 1 || block.abandoned) {
      block.streamFailed = block.streamFailed || state == 2;
      break;
    }
    lock.unlock();
    encoder.TakePieceParts(i, parts);
    bool written = false;
    {
      std::lock_guard<std::mutex> fileLock(m_fileMutex);
      try {
        // Reads of other threads may have moved the file's position.
        m_file.Seek(block.streamAt);
        written = BlockRecord::WriteParts(m_file, parts, [&] { HandBehind(m_file.Tell()); });
        m_file.Flush();
        block.streamAt = m_file.Tell();
      } catch (const std::exception& error) {
        LogMessage(LOG_ERROR, "%s", error.what());
      }
    }
    parts.clear();
    lock.lock();
    block.streamNext = i + 1;
    if (!written) {
      block.streamFailed = true;
      break;
    }
  }
  block.streamWriting = false;
  lock.unlock();
  block.streamChanged.notify_all();
}

void ProjectImplStandard::WriteStream(PiecedBlock& block) {
  PiecewiseEncoder& encoder = block.encoder;
  const size_t count = encoder.GetPieceCount();
  const size_t size = (Raster::GetBytesPerVoxel(block.type) * size_t(block.size.x) + 3) / 4 * 4 *
                      size_t(block.size.y) * size_t(block.size.z);
  const int frame = block.frame, blockId = block.blockId;
  uint64_t position = 0;
  bool written = false;
  // The record's head now; its payload size and the LZ4 size are set once
  // the last piece is in.
  {
    std::lock_guard<std::mutex> lock(m_fileMutex);
    position = m_appendPosition;
    BeginAppend(position);
    try {
      m_file.Seek(position);
      const uint32_t start = IO_BLOCK_START;
      const int32_t head[6] = {0, frame, blockId, IO_KIND_PROJECT_BLOCK, 0, int32_t(size)};
      written = m_file.Write(reinterpret_cast<const char*>(&start), 4) &&
                m_file.Write(reinterpret_cast<const char*>(head), sizeof(head));
      block.streamAt = m_file.Tell();
    } catch (const std::exception& error) {
      LogMessage(LOG_ERROR, "%s", error.what());
      written = false;
    }
  }
  {
    std::lock_guard<std::mutex> lock(block.streamMutex);
    block.streamPosition = position;
    block.streamOpen = written;
    block.streamFailed = !written;
  }
  // The pieces done so far; the threads that finish the others write them.
  WriteStreamPieces(block);
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(block.streamMutex);
    for (;;) {
      const bool done = block.streamNext == count && !block.streamWriting;
      if (done || block.streamFailed || block.abandoned || m_closing || m_terminated) break;
      // Woken when pieces were written; the timeout is for a closing that
      // nobody tells.
      block.streamChanged.wait_for(lock, std::chrono::milliseconds(100));
    }
    ended = block.streamNext == count && !block.streamFailed;
    // No piece is written once the stream has ended.
    block.streamOpen = false;
    block.streamChanged.wait(lock, [&] { return !block.streamWriting; });
    written = written && !block.streamFailed;
  }
  if (!ended) {
    // Pieces that will not come leave no record (the next goes over what
    // was written); a piece that failed fails the project's writing.
    if (!written) m_writeFailed = true;
    return;
  }
  std::vector<BlockRecord::Part> parts;
  const size_t compressed = encoder.TakeClosingParts(parts);
  uint64_t recordSize = 24 + kProjectPayloadBytes + compressed;
  {
    std::lock_guard<std::mutex> lock(m_fileMutex);
    try {
      m_file.Seek(block.streamAt);
      written = BlockRecord::WriteParts(m_file, parts, [&] { HandBehind(m_file.Tell()); });
      const uint32_t end = IO_BLOCK_END;
      const int32_t payload = int32_t(kProjectPayloadBytes + compressed), lz4 = int32_t(compressed);
      written = m_file.Write(reinterpret_cast<const char*>(&end), 4) && written;
      m_file.Seek(position + 4);
      written = m_file.Write(reinterpret_cast<const char*>(&payload), 4) && written;
      m_file.Seek(position + 20);
      written = m_file.Write(reinterpret_cast<const char*>(&lz4), 4) && written;
      m_file.Flush();
    } catch (const std::exception& error) {
      LogMessage(LOG_ERROR, "%s", error.what());
      written = false;
    }
  }
  parts.clear();
  if (written && compressed >= size) {
    // Data the pieces could not shrink are stored raw, decoded a piece at a
    // time from what was just written, over it.
    std::vector<BlockRecord::Part> raw;
    std::shared_ptr<char[]> prefix(new char[kProjectPayloadBytes]);
    const int32_t sizes[2] = {-1, int32_t(size)};
    std::memcpy(prefix.get(), sizes, sizeof(sizes));
    raw.push_back({prefix, prefix.get(), kProjectPayloadBytes, nullptr, 0});
    written = encoder.RawFromTaken(
        [&](uint64_t from, char* to, size_t n) {
          std::lock_guard<std::mutex> lock(m_fileMutex);
          m_file.Seek(position + 20 + kProjectPayloadBytes + from);
          return m_file.Read(to, n);
        },
        raw);
    if (written) {
      const BlockRecord record(std::move(raw), frame, blockId, IO_KIND_PROJECT_BLOCK);
      std::lock_guard<std::mutex> lock(m_fileMutex);
      BeginAppend(position);
      try {
        m_file.Seek(position);
        written = record.Write(m_file, [&] { HandBehind(m_file.Tell()); });
        recordSize = record.GetRecordSize();
      } catch (const std::exception& error) {
        LogMessage(LOG_ERROR, "%s", error.what());
        written = false;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_fileMutex);
    if (!EndAppend(position, recordSize, written, frame, blockId)) return;
  }
  Indexed(frame, blockId, position);
}

void ProjectImplStandard::AddBlockPiece(const std::shared_ptr<PiecedBlock>& block, size_t index) {
  if (!block) return;
  block->pending.fetch_add(1);
  m_compressionPool.AddTask(new TaskManager::Task([this, block, index](std::function<void()>&) {
    block->encoder.CompressPiece(block->raster.GetScanLinePtr(0, 0), index);
    if (block->pending.fetch_sub(1) == 1) JoinPiecedBlock(*block);
  }));
}

bool ProjectImplStandard::AddPiecedBlock(const std::shared_ptr<PiecedBlock>& block, int frame, int blockId,
                                         MemoryReservation reservation, bool keepInCache) {
  if (!block) return false;
  if (block->streamed.load()) {
    // Accepted when its stream began; the stream writes the record.
    if (frame != block->frame || blockId != block->blockId || keepInCache) return false;
    block->pending.fetch_sub(1);
    return true;
  }
  if (block->raster.Valid() ? !AcceptBlock(block->raster, frame, blockId, keepInCache)
                            : keepInCache || !AcceptBlockShape(true, block->type, block->size, frame, blockId, nullptr))
    return false;
  block->frame = frame;
  block->blockId = blockId;
  block->reservation = std::move(reservation);
  if (block->pending.fetch_sub(1) == 1)
    m_compressionPool.AddTask(
        new TaskManager::Task([this, block](std::function<void()>&) { JoinPiecedBlock(*block); }));
  return true;
}

void ProjectImplStandard::JoinPiecedBlock(PiecedBlock& block) {
  if (block.streamed.load()) return;
  auto record = std::make_shared<BlockRecord>();
  if (!block.encoder.Join(block.raster, block.frame, block.blockId, *record)) {
    LOG_WITH_POSITION(LOG_ERROR, "Block %d of frame %d could not be encoded.", block.blockId, block.frame);
    m_writeFailed = true;
    return;
  }
  block.raster = Raster();
  QueueRecord(record, block.reservation);
  block.reservation = MemoryReservation();
}

// Long appends go to the disk while the work goes on, not all in the closing
// sync; what the file held before the record at `from` is left alone.
void ProjectImplStandard::BeginAppend(uint64_t from) { m_writtenBehind = std::min(m_writtenBehind, from); }

void ProjectImplStandard::HandBehind(uint64_t to) {
  if (m_writtenBehind == UINT64_MAX) return;
  if (to >= m_writtenBehind + kWriteBehindBytes) {
    m_file.WriteBehind(size_t(m_writtenBehind), size_t(to));
    m_writtenBehind = to;
  }
}

void ProjectImplStandard::WriteRecord(const BlockRecord& record) {
  const int frame = record.GetTimepoint(), blockId = record.GetPyramidPath();
  uint64_t position = 0;
  bool written = false;
  {
    std::lock_guard<std::mutex> lock(m_fileMutex);
    position = m_appendPosition;
    BeginAppend(position);
    try {
      m_file.Seek(position);
      // A long record starts to go to the disk while the rest of it is
      // written.
      written = record.Write(m_file, [&] { HandBehind(m_file.Tell()); });
    } catch (const std::exception& error) {
      LogMessage(LOG_ERROR, "%s", error.what());
      written = false;
    }
    if (!EndAppend(position, record.GetRecordSize(), written, frame, blockId)) return;
  }
  Indexed(frame, blockId, position);
}

bool ProjectImplStandard::EndAppend(uint64_t position, uint64_t size, bool written, int frame, int blockId) {
  // A full disk may only show when the buffered tail reaches the file.
  written = written && m_file.GetSize() >= position + size;
  VXASSERT(written, "Failed to append to file");
  if (!written) {
    // The next record goes over what was left of this one.
    LOG_WITH_POSITION(LOG_ERROR, "Block %d of frame %d could not be written to %s; it is not in the project.",
                      blockId, frame, m_vxgPath.string().c_str());
    m_writeFailed = true;
    return false;
  }
  Appended(position, size);
  return true;
}

void ProjectImplStandard::Appended(uint64_t position, uint64_t size) {
  m_appendPosition = position + size;
  m_indexDirty = true;
  HandBehind(m_appendPosition);
}

void ProjectImplStandard::Indexed(int frame, int blockId, uint64_t position) {
  std::lock_guard<std::mutex> cacheLock(m_cacheMutex);
  m_index.SetOffset(frame, blockId, position);
  // Raised after the offset is in the index: a reader that sees the new
  // count finds the frame's root. The header on disk follows when the index
  // is written: it must never count a frame that the index in the file does
  // not hold.
  if (m_status.load() != PS_CONVERTING && frame >= m_frameCount.load() && blockId == 0) {
    std::lock_guard<std::mutex> fileLock(m_fileMutex);
    m_frameCount = frame + 1;
    m_mainHeader.frameCount = frame + 1;
  }
}

bool ProjectImplStandard::WriteIndexLocked() {
  m_index.SetIndexOffset(m_appendPosition);
  const uint64_t end = m_appendPosition + m_index.GetTableSize();
  bool written = false;
  try {
    // The records first: the table must never be on disk before the blocks
    // it points at, nor the header before the table.
    written = m_file.Sync();
    m_file.Seek(m_appendPosition);
    m_index.Write(m_file);
    written = m_file.Sync() && written;
    const uint64_t size = m_file.GetSize();
    written = written && size >= end;
    if (written && size > end) {
      // Left-overs of a failed record or of an unfinished append behind the
      // table would hide its trailer.
      std::error_code ec;
      fs::resize_file(m_vxgPath, end, ec);
      written = !ec;
    }
    // A header that already holds this frame count (a new project's, made
    // durable with its records above) is not written and synced again: one
    // device flush less at the end of every conversion.
    if (written && m_headerFrameCount != m_frameCount.load()) {
      MainHeader header = m_mainHeader;
      header.frameCount = m_frameCount.load();
      m_file.Seek(IO_MAIN_HEADER_POSITION);
      WriteMainHeader(m_file, header);
      written = m_file.Sync();
      if (written) m_headerFrameCount = header.frameCount;
    }
  } catch (const std::exception& error) {
    LogMessage(LOG_ERROR, "%s", error.what());
    written = false;
  }
  if (!written) {
    LOG_WITH_POSITION(LOG_ERROR, "Block index of %s could not be written.", m_vxgPath.string().c_str());
    return false;
  }
  // Later records go behind the table, which stays whole until the next one
  // is written: a crash meanwhile leaves it to be found.
  m_appendPosition = end;
  m_indexDirty = false;
  return true;
}

bool ProjectImplStandard::CommitBlocks() {
  if (m_terminated || m_closing) return false;
  Wait();
  std::lock_guard<std::mutex> cacheLock(m_cacheMutex);
  std::lock_guard<std::mutex> fileLock(m_fileMutex);
  if (m_status.load() != PS_VALID || !m_file.Valid()) return false;
  if (m_indexDirty && !WriteIndexLocked()) return false;
  return !m_writeFailed;
}

void ProjectImplStandard::FinalizeConversion() {
  VXASSERT(m_status.load() == PS_CONVERTING, "Project is not in conversion state, but 'FinalizeConversion' was called.");
  if (m_status.load() != PS_CONVERTING) return;
  Wait();
  std::unordered_map<int32_t, Raster> released;  // let go after the locks
  std::lock_guard<std::mutex> cacheLock(m_cacheMutex);
  std::lock_guard<std::mutex> fileLock(m_fileMutex);
  if (!m_file.Valid()) return;
  released = m_index.TakeCachedRasters();
  for (int64_t& stamp : m_index.GetStamps()) stamp = BLOCK_NOT_CACHED;
  m_cacheHeap.Clear();
  const bool indexed = WriteIndexLocked();
  if (!indexed || m_writeFailed) {
    // The file holds (and indexes) every block that was written, but not all
    // that were added: the conversion did not complete.
    LOG_WITH_POSITION(LOG_ERROR, "Conversion of %s did not complete: blocks could not be written.",
                      m_vxgPath.string().c_str());
    m_status = PS_CONVERSION_WAS_INTERRUPTED;
    return;
  }
  m_status = PS_CONVERSION_DONE;
}

void ProjectImplStandard::Wait() {
  if (m_terminated) return;
  // Compression queues writes and reads queue decoding: wait along both chains.
  m_compressionPool.WaitUntilIdle();
  m_ioQueue.WaitUntilIdle();
  m_compressionPool.WaitUntilIdle();
}

void ProjectImplStandard::StopWorkers() {
  m_compressionPool.Stop();
  m_ioQueue.Stop();
  // Writes that never ran let go of their memory.
  std::lock_guard<std::mutex> lock(m_writesMutex);
  m_records.clear();
  m_streams.clear();
}

void ProjectImplStandard::Terminate() {
  m_terminated = true;
  StopWorkers();
  // Reads that were dropped must not leave their slots pending for good.
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  for (int64_t& stamp : m_index.GetStamps())
    if (stamp == BLOCK_LOAD_PENDING) stamp = BLOCK_NOT_CACHED;
}

Raster ProjectImplStandard::GetBlock(int frame, int blockId, bool load, std::function<bool()> stillWanted) {
  uint64_t offset = 0;
  int slot = -1;
  {
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    const ProjectStatus status = m_status.load();
    VXASSERT(status == PS_VALID || status == PS_CONVERTING, "Project is not in correct state for getting block");
    if (status != PS_VALID && status != PS_CONVERTING) return {};
    slot = CheckedSlot(frame, blockId, "GetBlock");
    if (slot < 0) return {};
    int64_t& stamp = m_index.GetStamps()[size_t(slot)];
    if (IsUseStamp(stamp)) return m_index.GetCachedRasterAt(slot);
    if (!load || stamp == BLOCK_LOAD_PENDING || m_terminated || m_closing) return {};
    if (m_unreadableSlots.count(slot) != 0) return {};
    offset = m_index.GetOffset(frame, blockId);
    if (offset == 0) return {};  // not written (yet): nothing to wait for
    stamp = BLOCK_LOAD_PENDING;
  }
  m_ioQueue.AddTask(new std::function<void()>([this, slot, frame, blockId, offset, stillWanted] {
    LoadBlock(slot, frame, blockId, offset, stillWanted);
  }));
  return {};
}

void ProjectImplStandard::LoadBlock(int slot, int frame, int blockId, uint64_t offset,
                                    const std::function<bool()>& stillWanted) {
  auto unpend = [this, slot] {
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    int64_t& stamp = m_index.GetStamps()[size_t(slot)];
    if (stamp == BLOCK_LOAD_PENDING) stamp = BLOCK_NOT_CACHED;
  };
  if (m_closing) return;
  bool wanted = false;
  try {
    wanted = !stillWanted || stillWanted();
  } catch (const std::exception& error) {
    LogMessage(LOG_ERROR, "Still-wanted check of block %d failed: %s", blockId, error.what());
  }
  if (!wanted) return unpend();
  MemoryReservation reservation;
  std::shared_ptr<BlockRecord> record = ReadRecord(offset, frame, blockId, &reservation);
  if (!record) {
    if (m_closing) return unpend();
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    return MarkUnreadable(slot, frame, blockId);
  }
  auto* task = new TaskManager::Task([this, record, reservation, slot, frame, blockId](std::function<void()>&) mutable {
    Raster raster = Decode(*record, reservation);
    if (m_closing) return;
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    if (raster.Valid()) {
      InsertIntoCache(slot, raster);
    } else {
      MarkUnreadable(slot, frame, blockId);
    }
  });
  m_compressionPool.AddTask(task);
  // A pool stopped meanwhile dropped the task: its slot must not stay pending.
  if (m_terminated) unpend();
}

std::shared_ptr<BlockRecord> ProjectImplStandard::ReadRecord(uint64_t offset, int frame, int blockId,
                                                             MemoryReservation* reservation) {
  auto record = std::make_shared<BlockRecord>();
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(m_fileMutex);
    try {
      m_file.Seek(offset);
      ok = record->ReadHeader(m_file);
    } catch (const std::exception& error) {
      LogMessage(LOG_ERROR, "%s", error.what());
    }
  }
  if (ok) {
    VXASSERT(record->GetPyramidPath() == blockId, "Block path %d is not valid", blockId);
    // A dummy frame of a live project shares the records of an earlier frame.
    VXASSERT(record->GetTimepoint() <= frame, "Time point %d is not valid", frame);
    ok = record->GetPyramidPath() == blockId && record->GetTimepoint() <= frame;
  }
  if (ok) {
    const uint64_t payload = uint64_t(record->GetPayloadSize());
    // Reserved without a lock held: making room may evict cached blocks.
    if (reservation->GetSize() == 0) {
      *reservation = GetReserver().MakeReservation(m_mainHeader.GetBlockDataSize() + 2 * payload);
    }
    MemoryReservation payloadReservation = SplitIfHeld(*reservation, payload);
    std::lock_guard<std::mutex> lock(m_fileMutex);
    try {
      m_file.Seek(offset + 20);
      ok = record->ReadPayload(m_file);
    } catch (const std::exception& error) {
      LogMessage(LOG_ERROR, "%s", error.what());
      ok = false;
    }
  }
  VXASSERT(ok, "Failed to read block %lld", static_cast<long long>(offset));
  return ok ? record : nullptr;
}

Raster ProjectImplStandard::Decode(const BlockRecord& record, MemoryReservation& reservation) {
  const Raster::DataType type = m_mainHeader.GetRasterType();
  const glm::ivec3 blockSize = m_mainHeader.blockSize;
  Raster raster = m_isMaskMode ? DecodeMaskPayload(record, type, blockSize)
                               : DecodeProjectPayload(record, type, blockSize);
  VXASSERT(raster.Valid() || blockSize == glm::ivec3(), "Got invalid raster block");
  if (raster.Valid() && reservation.GetSize() >= raster.GetDataSize()) raster.AssignMemoryReservation(reservation);
  return raster;
}

Raster ProjectImplStandard::GetBlockSynchronous(int frame, int blockId, MemoryReservation reservation,
                                                bool keepInCache) {
  Log(std::to_string(GetTimeMs()) + " GetBlockSynchronous.\n Cache size: " + std::to_string(GetCacheSize()) +
      "Free ram: " + std::to_string(GetSystemMemoryStatus().availablePhysical) + "\n");
  uint64_t offset = 0;
  int slot = -1;
  {
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    const ProjectStatus status = m_status.load();
    VXASSERT(status == PS_VALID || status == PS_CONVERTING, "Project is not in correct state for getting block");
    if (status != PS_VALID && status != PS_CONVERTING) return {};
    slot = CheckedSlot(frame, blockId, "GetBlockSynchronous");
    if (slot < 0) return {};
    int64_t& stamp = m_index.GetStamps()[size_t(slot)];
    if (IsUseStamp(stamp)) {
      stamp = m_stampCounter++;
      return m_index.GetCachedRasterAt(slot);
    }
    offset = m_index.GetOffset(frame, blockId);
    if (offset == 0) return {};
    stamp = BLOCK_LOAD_PENDING;
  }
  // The file is read and the block decoded without the cache lock, so cache
  // hits of other threads do not wait for the disk.
  std::shared_ptr<BlockRecord> record = ReadRecord(offset, frame, blockId, &reservation);
  Raster raster = record ? Decode(*record, reservation) : Raster();
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  if (!raster.Valid() && !m_closing) MarkUnreadable(slot, frame, blockId);
  int64_t& stamp = m_index.GetStamps()[size_t(slot)];
  if (keepInCache && raster.Valid() && !m_closing) {
    InsertIntoCache(slot, raster);
  } else if (stamp == BLOCK_LOAD_PENDING) {
    stamp = BLOCK_NOT_CACHED;
  }
  return raster;
}

void ProjectImplStandard::FreeBlock() {
  Raster evicted;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    m_cacheHeap.RestoreOrder();
    uint64_t slot = 0;
    // Entries of slots evicted or re-stamped since they were pushed are skipped.
    while (!found && m_cacheHeap.Pop(slot)) {
      int64_t& stamp = m_index.GetStamps()[size_t(slot)];
      if (!IsUseStamp(stamp)) continue;
      evicted = m_index.GetCachedRasterAt(int(slot));
      m_index.SetCachedRasterAt(int(slot), Raster());
      stamp = BLOCK_NOT_CACHED;
      found = true;
    }
  }
  if (!found) return;
  evicted = Raster();
  Log(std::to_string(GetTimeMs()) + " A block was deleted. MemoryInUse: " + std::to_string(GetReserver().GetRAMUsed()) +
      "\n");
}

void ProjectImplStandard::CreateIndex() {
  m_status = PS_INVALID;
  std::lock_guard<std::mutex> cacheLock(m_cacheMutex);
  std::lock_guard<std::mutex> fileLock(m_fileMutex);
  if (!m_file.Valid()) {
    LOG_WITH_POSITION(LOG_ERROR, "Block file %s could not be opened.", m_vxgPath.string().c_str());
    return;
  }
  const std::string path = m_vxgPath.string();
  MainHeader header;
  try {
    m_file.Seek(0);
    m_firstHeader = ReadFirstHeader(m_file);
    const uint32_t version = static_cast<uint32_t>(m_firstHeader.y);
    const bool newer = (version & IO_VERSION_MASK) > IO_VERSION || (version & ~IO_VERSION_MASK) != 0;
    if (!m_isMaskMode) {
      VXASSERT(m_firstHeader.x == IO_MAGIC_INT, "Not a Voxenta project file.");
    }
    VXASSERT(!newer, "The file was created by a newer version of Voxenta.");
    if (m_isMaskMode && m_firstHeader.x != IO_MAGIC_INT_MASK) {
      LOG_WITH_POSITION(LOG_ERROR, "Mask file did not have mask magic int.");
      return;
    }
    if (!m_isMaskMode && m_firstHeader.x != IO_MAGIC_INT) return;
    if (newer) return;
    header = ReadMainHeader(m_file);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_ERROR, "Headers of %s could not be read: %s", path.c_str(), error.what());
    return;
  }
  if (!header.IsSane()) {
    LOG_WITH_POSITION(LOG_ERROR, "Main header of %s is out of range.", path.c_str());
    return;
  }
  BlockIndex index;
  IndexStatus found = ReadIndexFromFile(m_file, index);
  uint64_t recoveredEnd = 0;  // set when the file was left in the middle of an append
  if (found == IndexStatus::NoIndex && !m_isMaskMode)
    found = RecoverLastIndex(m_file, GetNodesPerFrame(8, header.pyramidHeight), index, recoveredEnd);
  if (found == IndexStatus::NoIndex) {
    m_status = PS_CONVERSION_WAS_INTERRUPTED;
    VXASSERT(found != IndexStatus::NoIndex, "Vxg file is broken.");
    return;
  }
  const bool consistent = found == IndexStatus::Found &&
                          index.GetNodesPerFrame() == GetNodesPerFrame(8, header.pyramidHeight);
  VXASSERT(consistent, "The file is invalid. Conversion process was interrupted.");
  if (!consistent) return;
  const uint64_t rootOffset = index.GetOffset(0, 0);
  bool rootRead = false;
  if (rootOffset != 0) {
    try {
      m_file.Seek(rootOffset);
      BlockRecord root;
      rootRead = root.ReadHeader(m_file) && root.ReadPayload(m_file);
    } catch (const std::exception& error) {
      LogMessage(LOG_ERROR, "%s", error.what());
    }
  }
  VXASSERT(rootRead, "Specified file is corrupted.");
  if (!rootRead) return;
  if (recoveredEnd != 0) {
    // Only whole frames: a frame is complete once its root block is indexed.
    int frames = 0;
    const std::vector<uint64_t>& offsets = index.GetOffsets();
    while (frames < header.frameCount &&
           uint64_t(frames) * uint64_t(index.GetNodesPerFrame()) < offsets.size() &&
           offsets[size_t(frames) * size_t(index.GetNodesPerFrame())] != 0)
      ++frames;
    header.frameCount = frames;
    LogMessage(LOG_WARNING,
               "%s was not closed properly; its last complete index (%d frames) is used and the %llu bytes "
               "written after it are dropped.",
               path.c_str(), frames, static_cast<unsigned long long>(m_file.GetSize() - recoveredEnd));
  }
  m_mainHeader = header;
  m_frameCount = header.frameCount;
  m_index = std::move(index);
  m_index.ResizeCache();
  m_cacheHeap.SetKeys(&m_index.GetStamps());
  // New records go behind the table: it stays whole until a new one is
  // written. After a recovery they go over the unfinished append.
  m_appendPosition = recoveredEnd != 0 ? recoveredEnd : m_file.GetSize();
  m_indexDirty = recoveredEnd != 0;
  m_status = PS_VALID;
}

}  // namespace ProjectIO
