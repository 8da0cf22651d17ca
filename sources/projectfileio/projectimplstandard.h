// ProjectImplStandard: the back end of projects kept in one ".vxg" block file
// (layout in docs/block_file_format.md).
//
// Writing: AddBlock hands a block to the compression pool ("LZ4 Compression"),
// which queues the record for the one I/O thread ("Project IO"); records are
// appended one at a time and the index is written by FinalizeConversion, or
// when the back end ends after it received blocks. A streamed block's record
// is begun by the I/O thread and its pieces are appended, in order, by the
// threads that compress them.
//
// Reading: GetBlock answers from the block cache and queues a background read
// on a miss (the I/O thread reads, the pool decodes); GetBlockSynchronous
// reads on the calling thread.
// Cached blocks count against the back end's MemoryReserver; when a
// reservation does not fit, the least recently stamped block is evicted.
//
// Threads: every block operation may be called from any thread. Lock order:
// m_cacheMutex, then m_fileMutex, then the heap's own mutex; m_logMutex,
// m_writesMutex and a pieced block's stream mutex are never held with
// another. No lock is held while memory is reserved.
//
// Lifetime: tasks refer to the back end by pointer; the destructor first lets
// every queued write finish (queued reads are skipped), joins the workers,
// writes a missing or outdated index and packs the metadata folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include <glm/vec2.hpp>

#include "projectfileio/index.h"
#include "projectfileio/minheap.h"
#include "projectfileio/projectimplinterface.h"
#include "projectfileio/record.h"
#include "projectfileio/spillstore.h"
#include "qxframework/qxfilesystem/filehandle.h"
#include "taskmanager/taskmanager.h"
#include "taskmanager/workqueue.h"

namespace ProjectIO {

class ProjectImplStandard : public ProjectImplInterface {
 public:
  ProjectImplStandard();
  ~ProjectImplStandard() override;

  // Paths of project `name` in `folder` (mask mode: the block file is
  // folder/name and there is no archive or database).
  void SetPaths(const std::filesystem::path& folder, const std::string& name);
  void SetMaskMode(bool maskMode) { m_isMaskMode = maskMode; }
  bool IsMaskMode() const { return m_isMaskMode; }
  // Takes the opened block file (creation: new and empty; opening: "r+b").
  void SetFile(QX::FileHandle file);
  // True once a record could not be written; the block is then not in the index.
  bool HasWriteFailed() const { return m_writeFailed.load(); }
  // For an opened project that receives blocks: waits for the queued blocks,
  // then makes them and an index that holds them durable, so that a crash
  // afterwards keeps them. False when a block or the index could not be
  // written, or the project takes no blocks.
  bool CommitBlocks();
  void Invalidate() override { m_status = PS_INVALID; }

  std::string GetProjectName() override { return m_projectName; }

  void InitMemoryReservation() override;
  void Init(DataType dataType, Channels channels, glm::ivec3 blockSize, int frameCount, int pyramidHeight) override;
  void Terminate() override;
  void Wait() override;
  bool AddBlock(Raster block, int frame, int blockId, MemoryReservation reservation, bool keepInCache) override;
  using ProjectImplInterface::GetBlock;
  Raster GetBlock(int frame, int blockId, bool load, std::function<bool()> stillWanted) override;
  Raster GetBlockSynchronous(int frame, int blockId, MemoryReservation reservation, bool keepInCache = true) override;
  void FinalizeConversion() override;
  void FreeBlock() override;
  void UpdateCacheSize() override;
  ProjectStatus GetStatus() override { return m_status.load(); }
  MemoryReserver GetReserver() override;
  int GetFrameCount() override { return m_frameCount.load(); }
  int GetPyramidHeight() override { return m_mainHeader.pyramidHeight; }
  int GetTreeK() override { return 8; }
  glm::ivec3 GetBlockSize() override { return m_mainHeader.blockSize; }
  std::string GetProjectHash() override { return m_projectHash; }
  Channels GetChannelCount() override { return static_cast<Channels>(m_mainHeader.channels); }
  DataType GetDataType() override { return static_cast<DataType>(m_mainHeader.dataType); }
  std::filesystem::path GetPathToVxgFile() override { return m_vxgPath; }
  uint64_t GetCacheSize() override;
  void SetMinCacheSize(uint64_t bytes) override { m_minCacheSize = bytes; }
  void SetMaxCacheSize(uint64_t bytes) override { m_maxCacheSize = bytes; }
  uint64_t GetMaxCacheSize() override { return m_maxCacheSize.load(); }
  glm::vec3 GetVoxelSize() override;
  void CreateIndex() override;
  // False once a record of the block could not be read or decoded (in any
  // frame: the interface names no frame).
  bool DoesBlockExist(int blockId) override;
  // False for a block outside the tree, one whose record could not be read,
  // and, once the project is finished, one that was never written.
  bool DoesBlockExistInFrame(int frame, int blockId) override;

  // Piece-wise writing of a block (not in mask mode, nor without memory for
  // the compressed pieces: null then). The owner fills the raster's data in
  // pieces of pieceBytes; AddBlockPiece compresses a filled piece on the
  // compression pool at once. AddPiecedBlock, called once the whole raster
  // is filled, checks and caches the block as AddBlock does and writes the
  // record joined from the pieces when the last one is done.
  struct PiecedBlock;
  std::shared_ptr<PiecedBlock> BeginPiecedBlock(Raster raster, size_t pieceBytes);
  void AddBlockPiece(const std::shared_ptr<PiecedBlock>& block, size_t index);
  // The same for a block whose bytes are never held whole: each piece comes
  // in a buffer of its own (released once compressed), and the block cannot
  // be kept in the cache. Compressed pieces that the spill store's budget
  // cannot hold wait in its file until the record is written.
  std::shared_ptr<PiecedBlock> BeginPiecedBlock(Raster::DataType type, glm::ivec3 size, size_t pieceBytes,
                                                std::shared_ptr<SpillStore> spill = nullptr);
  void AddBlockPiece(const std::shared_ptr<PiecedBlock>& block, size_t index,
                     std::shared_ptr<const unsigned char> pieceData);
  // As that AddBlockPiece, compressing on the calling thread: callers that
  // must not get ahead of compression.
  void CompressBlockPiece(const std::shared_ptr<PiecedBlock>& block, size_t index,
                          std::shared_ptr<const unsigned char> pieceData);
  bool AddPiecedBlock(const std::shared_ptr<PiecedBlock>& block, int frame, int blockId,
                      MemoryReservation reservation, bool keepInCache);
  // Writes the record of a block begun with pieces in buffers of their own
  // (and a spill store) while its pieces are compressed, each once the ones
  // before it are written, instead of once they are all done: their memory
  // goes as they are written. The file takes no other record until the last
  // piece (finished records waiting meanwhile go first while the stream has
  // not begun), so the owner streams one block of a row at a time.
  // AddPiecedBlock is still called once the pieces are handed over. False
  // (reported) when refused; the block is then written whole as usual.
  bool StreamPiecedBlock(const std::shared_ptr<PiecedBlock>& block, int frame, int blockId);
  // A streamed block whose pieces will not all come: its stream ends
  // without a record.
  void AbandonPiecedBlock(const std::shared_ptr<PiecedBlock>& block);

  // Live building (defined in projectimplstandardlive.cpp).
  MainHeader GetMainHeader();
  // Replaces the main header of a created project that holds no blocks yet;
  // a header that describes a block tree makes it take frames as an opened
  // project does. False (reported) once the project holds blocks.
  bool SetMainHeader(const MainHeader& header);
  // Rewrites the headers at the start of the block file under the file
  // mutex, restoring the file position. False when the write fails.
  bool OverwriteProjectHeader();
  // Appends frame `frame` (the current frame count, at least 1) sharing every
  // block of the frame before it: the index grows, offsets are copied and
  // both are committed (CommitBlocks). No voxel data is written.
  bool AddDummyTimepoint(int frame);

 private:
  struct Lifetime;

  // Slot of a block inside the tree and the index, or -1 (reported).
  int CheckedSlot(int frame, int blockId, const char* operation);
  void QueueWrite(std::shared_ptr<BlockRecord> record, MemoryReservation reservation);
  // AddBlock's checks and cache insertion; false (reported) when refused.
  bool AcceptBlock(const Raster& raster, int frame, int blockId, bool keepInCache);
  bool AcceptBlockShape(bool valid, Raster::DataType type, glm::ivec3 size, int frame, int blockId,
                        const Raster* cached);
  // Queues the record for the I/O thread with its payload's share of the reservation.
  void QueueRecord(std::shared_ptr<BlockRecord> record, MemoryReservation& reservation);
  void JoinPiecedBlock(PiecedBlock& block);
  // After a piece of the block was compressed: a stream's pieces that are
  // due are written.
  void PieceDone(PiecedBlock& block);
  // On the I/O thread: the next finished record, else the next stream.
  void WriteNext();
  void WriteRecord(const BlockRecord& record);
  // Begins a streamed block's record, waits while the pieces are written
  // (mostly by the threads that compress them) and ends it.
  void WriteStream(PiecedBlock& block);
  // Writes the pieces of an open stream that are due, in order, unless
  // another thread does.
  void WriteStreamPieces(PiecedBlock& block);
  // Under m_fileMutex, once a record of `size` bytes was written at
  // `position` (`written`: every write succeeded): Appended when the file
  // holds it whole, else false, reported, and the project's writing failed.
  bool EndAppend(uint64_t position, uint64_t size, bool written, int frame, int blockId);
  // Under m_fileMutex, once a record of `size` bytes was appended at
  // `position`; then, without it, Indexed puts it in the index.
  void Appended(uint64_t position, uint64_t size);
  void Indexed(int frame, int blockId, uint64_t position);
  // Under m_fileMutex: a record is appended at `from` (over what a failed
  // one left, it may be before bytes handed on already); HandBehind then
  // hands the appended bytes up to `to` to WriteBehind once enough wait.
  void BeginAppend(uint64_t from);
  void HandBehind(uint64_t to);
  void LoadBlock(int slot, int frame, int blockId, uint64_t offset, const std::function<bool()>& stillWanted);
  // Reads the record at offset (header, reservation from the reserver or
  // from `reservation`, payload). Null when it fails (reported).
  std::shared_ptr<BlockRecord> ReadRecord(uint64_t offset, int frame, int blockId, MemoryReservation* reservation);
  Raster Decode(const BlockRecord& record, MemoryReservation& reservation);
  // Under m_cacheMutex.
  void InsertIntoCache(int slot, const Raster& raster);
  // Under m_cacheMutex: the slot's record is damaged; it is not read again.
  void MarkUnreadable(int slot, int frame, int blockId);
  // Writes the index at the logical end and cuts the file after it, then the
  // main header; records, table and header reach the disk in that order.
  // Later records go behind the table. Under m_fileMutex.
  bool WriteIndexLocked();
  void Log(const std::string& line);
  void StopWorkers();

  std::string m_projectHash = std::string(256, '\0');
  bool m_indexDirty = false;  // guarded by m_fileMutex: blocks were indexed after the table was written
  // Guarded by m_fileMutex: the frame count the header in the file holds once
  // the file is synced; -1 when not known (the header is then written again).
  int m_headerFrameCount = -1;
  glm::ivec2 m_firstHeader{IO_MAGIC_INT, static_cast<int>(IO_VERSION)};
  MainHeader m_mainHeader;  // set before blocks flow; frameCount follows m_frameCount
  std::filesystem::path m_vxgPath;
  QX::FileHandle m_file;  // guarded by m_fileMutex
  bool m_isMaskMode = false;
  WorkQueue m_ioQueue;
  TaskManager m_compressionPool;
  BlockIndex m_index;  // offsets, rasters and stamps guarded by m_cacheMutex (growth also by m_fileMutex)
  std::atomic<ProjectStatus> m_status{PS_INVALID};
  std::atomic<int> m_frameCount{0};
  int64_t m_stampCounter = 0;  // guarded by m_cacheMutex
  MinHeap m_cacheHeap;
  std::unordered_set<int> m_unreadableSlots;  // guarded by m_cacheMutex
  std::mutex m_cacheMutex;
  std::mutex m_fileMutex;
  std::mutex m_logMutex;
  MemoryReserver m_reserver{[] {}, [] {}};
  std::mutex m_reserverMutex;  // guards replacing m_reserver
  std::atomic<uint64_t> m_minCacheSize{0};
  std::atomic<uint64_t> m_maxCacheSize{0};
  QX::FileHandle m_log;  // guarded by m_logMutex
  uint64_t m_appendPosition = 0;  // guarded by m_fileMutex: where the next record goes
  // Guarded by m_fileMutex: where appends not yet handed to WriteBehind begin.
  uint64_t m_writtenBehind = UINT64_MAX;
  // What the I/O thread writes next, each queued with one WriteNext.
  std::mutex m_writesMutex;
  std::deque<std::pair<std::shared_ptr<BlockRecord>, MemoryReservation>> m_records;  // guarded by m_writesMutex
  std::deque<std::shared_ptr<PiecedBlock>> m_streams;                              // guarded by m_writesMutex
  std::atomic<bool> m_writeFailed{false};
  std::atomic<bool> m_terminated{false};
  std::atomic<bool> m_closing{false};
  std::shared_ptr<Lifetime> m_lifetime;
};

}  // namespace ProjectIO
