// Block file records and headers (".vxg" project files and ".vxk" mask files).
//
// The byte layout is described in docs/block_file_format.md. Readers and
// writers work at the handle's current position; fixed-size fields that
// cannot be transferred throw the IO error of detail/binaryio.h. Nothing here
// locks: the owner of a file serialises every transfer on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "foundation/voxels/raster.h"
#include "projectfileio/datatypes.h"
#include "qxframework/qxfilesystem/filehandle.h"

namespace ProjectIO {

class SpillStore;
struct SpillRange;

constexpr int32_t IO_MAGIC_INT = 0x746E7876;  // "vxnt"
constexpr int32_t IO_MAGIC_INT_MASK = 0x5EDA8A6D;
constexpr uint32_t IO_VERSION = 2;
constexpr uint32_t IO_VERSION_MASK = 0x0000FFFF;
constexpr uint32_t IO_BLOCK_START = 0x75677666;     // "fvgu"
constexpr uint32_t IO_BLOCK_END = 0x46687869;       // "ixhF"
constexpr int32_t IO_INDEX_TABLE_DONE = 0x58444E49;  // "INDX"
constexpr int32_t IO_MAX_PAYLOAD_SIZE = 1 << 30;
constexpr uint64_t IO_MAIN_HEADER_POSITION = 8;
constexpr uint64_t IO_FIRST_RECORD_POSITION = 36;
// Record kinds (stored, never read back: the file's magic decides decoding).
constexpr int32_t IO_KIND_PROJECT_BLOCK = 0;
constexpr int32_t IO_KIND_MASK_BLOCK = 2;

// The main header: block geometry and voxel type of every block in the file.
struct MainHeader {
  glm::ivec3 blockSize{0};
  int32_t frameCount = 0;
  int32_t pyramidHeight = 0;
  int32_t channels = 0;
  int32_t dataType = 0;

  // Every field inside the range a block file can hold: positive block edges
  // whose raw block fits one record, at least one frame, height 0 to 9 (more
  // overflows the slot arithmetic), channels 1 to 4, data type UINT8 to FLOAT.
  bool IsSane() const;
  // The voxel type of the blocks; -1 when the pair is not a voxel type.
  Raster::DataType GetRasterType() const;
  // Bytes of one block's Raster data, row padding included; 0 when unknown.
  uint64_t GetBlockDataSize() const;
};

// (magicInt, version) as one pair of int32.
glm::ivec2 ReadFirstHeader(const QX::FileHandle& file);
void WriteFirstHeader(QX::FileHandle& file, bool maskMode = false);
// True when the pair opens a file of this format: the magic of the mode and a
// format version up to IO_VERSION with the upper 16 bits clear.
bool IsSupportedFirstHeader(glm::ivec2 firstHeader, bool maskMode = false);

// The seven int32 at the handle's position (callers seek to 8 first).
MainHeader ReadMainHeader(const QX::FileHandle& file);
void WriteMainHeader(QX::FileHandle& file, const MainHeader& header);

// One record in memory: (payloadSize, timepoint, pyramidPath, kind) and the payload.
class BlockRecord {
 public:
  // A stretch of a payload held in memory that `owner` keeps alive, or, when
  // `spilled` is set, the bytes [at, at + size) of that range of a spill file.
  struct Part {
    std::shared_ptr<char[]> owner;
    const char* data = nullptr;
    size_t size = 0;
    std::shared_ptr<const SpillRange> spilled;
    uint64_t at = 0;
  };

  BlockRecord() = default;
  BlockRecord(std::shared_ptr<char[]> payload, int32_t payloadSize, int32_t timepoint, int32_t pyramidPath,
              int32_t kind);
  // A record to write whose payload is the parts back to back (GetPayload is
  // then empty). More than 2^30 bytes make Write fail.
  BlockRecord(std::vector<Part> parts, int32_t timepoint, int32_t pyramidPath, int32_t kind);

  // Start marker, header, payload, end marker, then a flush. False when the
  // marker or payload write failed (or a spilled part could not be read); a
  // failed header write throws. afterPart, when set, runs with the bytes so
  // far flushed to the file after each part of a record written from parts,
  // and after every 8 MiB within a long part.
  bool Write(QX::FileHandle& file, const std::function<void()>& afterPart = {}) const;
  // The parts' bytes one after another at the handle's position, afterPart
  // as above; false when a write (or reading a spilled part) failed.
  static bool WriteParts(QX::FileHandle& file, const std::vector<Part>& parts,
                         const std::function<void()>& afterPart = {});
  // Reads and checks the start marker and the header. False (and an error
  // logged) for a foreign marker or a payload size outside 1 to 2^30.
  bool ReadHeader(const QX::FileHandle& file);
  // Reads the payload into a new buffer and checks the end marker. A payload
  // that does not fit in the bytes left in the file is not allocated: false.
  bool ReadPayload(const QX::FileHandle& file);

  glm::ivec4 GetHeader() const { return {m_payloadSize, m_timepoint, m_pyramidPath, m_kind}; }
  int32_t GetPayloadSize() const { return m_payloadSize; }
  int32_t GetTimepoint() const { return m_timepoint; }
  int32_t GetPyramidPath() const { return m_pyramidPath; }
  int32_t GetKind() const { return m_kind; }
  const std::shared_ptr<char[]>& GetPayload() const { return m_payload; }
  // Bytes the whole record takes in the file.
  uint64_t GetRecordSize() const { return 24 + static_cast<uint64_t>(m_payloadSize); }

 private:
  std::shared_ptr<char[]> m_payload;
  std::vector<Part> m_parts;
  int32_t m_payloadSize = 0;
  int32_t m_timepoint = 0;
  int32_t m_pyramidPath = 0;
  int32_t m_kind = IO_KIND_PROJECT_BLOCK;
};

// A project block's record: the raster's data as one LZ4 block, or raw when
// LZ4 does not make it smaller (or the data is at or above the LZ4 input
// limit). False when the raster is not valid or its payload would exceed 2^30.
bool EncodeProjectPayload(const Raster& block, int32_t timepoint, int32_t pyramidPath, BlockRecord& record);

// As EncodeProjectPayload, but the record is written straight from the
// compressed pieces, which saves joining them into one more buffer; its
// GetPayload is empty.
bool EncodeProjectRecord(const Raster& block, int32_t timepoint, int32_t pyramidPath, BlockRecord& record);

// A project block's payload compressed in pieces while the block is being
// filled, then joined: the record holds the same kind of single LZ4 block (or
// raw data) as EncodeProjectPayload's and decodes to the same bytes. Piece i
// is bytes [i * pieceBytes, (i + 1) * pieceBytes) of the data (the last one
// shorter); each is compressed once, on any thread, after which its bytes
// must not change. The compressed pieces are packed into one buffer (of the
// data's LZ4 bound, touched only as far as they reach), which the joined
// record writes from. With a spill store, pieces the store's memory budget
// cannot hold go to its file, and the record is written from there.
class PiecewiseEncoder {
 public:
  PiecewiseEncoder(size_t dataSize, size_t pieceBytes, std::shared_ptr<SpillStore> spill = nullptr);
  ~PiecewiseEncoder();
  PiecewiseEncoder(const PiecewiseEncoder&) = delete;
  PiecewiseEncoder& operator=(const PiecewiseEncoder&) = delete;

  // False when the sizes are unusable or the buffer could not be allocated.
  bool Valid() const;
  size_t GetPieceCount() const;
  // Compresses piece `index` of the data at `data`.
  void CompressPiece(const unsigned char* data, size_t index);
  // Compresses piece `index` from a copy of its bytes alone at `pieceData`.
  void CompressPieceFrom(const unsigned char* pieceData, size_t index);
  // The record of the block whose data the pieces came from, once every
  // CompressPiece call has returned. A piece that is missing or failed makes
  // it encode the whole block instead. The block may be left invalid when
  // its bytes are gone: the record is then built from the pieces alone, and
  // a missing or failed piece makes it fail.
  bool Join(const Raster& block, int32_t timepoint, int32_t pyramidPath, BlockRecord& record);

  // The joined LZ4 block taken a piece at a time, in order, while later
  // pieces are still compressing (a record written as its block is filled).
  // A piece's state: 0 not compressed yet, 1 compressed, 2 failed; any thread.
  int GetPieceState(size_t index) const;
  // The LZ4 bytes that compressed piece `index` settles, the pieces before it
  // having been taken; bytes no longer needed then leave the encoder.
  void TakePieceParts(size_t index, std::vector<BlockRecord::Part>& parts);
  // The closing sequence once every piece was taken; returns the LZ4 block's
  // size.
  size_t TakeClosingParts(std::vector<BlockRecord::Part>& parts);
  // The data again, from an LZ4 block taken so (read(at, to, n) gives its
  // bytes [at, at + n)), a piece at a time, as parts held within the spill
  // store's budget or in its file: for data the pieces did not shrink,
  // which is stored raw. False when a read, a decode or the store fails.
  bool RawFromTaken(const std::function<bool(uint64_t at, char* to, size_t n)>& read,
                    std::vector<BlockRecord::Part>& parts);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// The block a project payload holds, built as a raster of the given type and
// size. Empty (not valid) when the stored sizes do not match that raster or
// the LZ4 data does not decode to exactly its bytes; reads nothing past the
// payload and writes nothing past the raster.
Raster DecodeProjectPayload(const BlockRecord& record, Raster::DataType type, glm::ivec3 blockSize);
// A mask payload: the whole payload is the raster's data.
Raster DecodeMaskPayload(const BlockRecord& record, Raster::DataType type, glm::ivec3 blockSize);
// The same from a record read only for this: the raster takes over the
// payload's bytes instead of copying them.
Raster DecodeMaskPayload(BlockRecord&& record, Raster::DataType type, glm::ivec3 blockSize);

}  // namespace ProjectIO
