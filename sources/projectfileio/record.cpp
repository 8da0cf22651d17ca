#include "projectfileio/record.h"

#include <lz4.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <new>
#include <thread>
#include <vector>

#include "foundation/memorymanagement/largebuffer.h"
#include "platform/thread.h"
#include "projectfileio/detail/binaryio.h"
#include "projectfileio/spillstore.h"
#include "qxframework/qxassert.h"

namespace ProjectIO {

using detail::ReadInt;
using detail::ReadUInt;
using detail::WriteInt;

namespace {

constexpr int kMaxPyramidHeight = 9;
constexpr int kProjectPayloadPrefix = 8;  // compressed size, uncompressed size

uint64_t PaddedDataSize(Raster::DataType type, glm::ivec3 size) {
  const uint64_t bytesPerVoxel = Raster::GetBytesPerVoxel(type);
  if (bytesPerVoxel == 0 || size.x <= 0 || size.y <= 0 || size.z <= 0) return 0;
  const uint64_t stride = (bytesPerVoxel * uint64_t(size.x) + 3) & ~uint64_t(3);
  return stride * uint64_t(size.y) * uint64_t(size.z);
}

std::shared_ptr<unsigned char> AllocateBytes(uint64_t size) { return AllocateLargeBuffer(size_t(size), false); }


// ---- one LZ4 block from pieces compressed in parallel ------------------------
//
// Pieces of the input are compressed independently and stitched into a single
// LZ4 block: the literal-only tail of one piece and the leading literals of
// the next are merged into one run (they are adjacent input bytes), and the
// rest of each piece is copied as is. Matches never reach across pieces, so
// offsets stay valid; the end-of-block rules hold through the last piece.

constexpr size_t kMinPieceBytes = size_t(1) << 20;
constexpr size_t kMaxPieceBytes = size_t(4) << 20;

std::shared_ptr<char[]> LargeBuffer(size_t size) {
  std::shared_ptr<unsigned char> owner = AllocateLargeBuffer(size, false);
  if (!owner) return nullptr;
  return std::shared_ptr<char[]>(owner, reinterpret_cast<char*>(owner.get()));
}

// One block at a time is split over all cores, so that blocks finish (and
// reach the writer) one after another instead of all at the end.
std::mutex g_piecesMutex;

struct Piece {
  size_t begin = 0, end = 0;          // input range
  std::shared_ptr<char[]> packed;     // owns the LZ4 output of the range, unless it lies in a shared buffer
  char* packedAt = nullptr;           // the LZ4 output (null once spilled)
  std::shared_ptr<SpillRange> spilled;  // the LZ4 output when it went to a spill file
  int packedSize = 0;
  size_t firstLiterals = 0;           // literals of the first sequence
  uint8_t firstMatchNibble = 0;
  size_t bodyBegin = 0, bodyEnd = 0;  // packed bytes after the first literals, before the last sequence
  size_t lastLiterals = 0;            // literals of the last sequence
  bool literalsOnly = false;
  size_t outPosition = 0, outSize = 0;
  // Where a block taken piece by piece holds this piece's first literals
  // (all its bytes when literalsOnly), its body and its last literals.
  size_t takenFirst = 0, takenBody = 0, takenLast = 0;
};

// Reads an LZ4 length continuation; false when it runs past the end.
bool ReadLength(const uint8_t* p, size_t n, size_t& at, size_t& length) {
  uint8_t b = 0;
  do {
    if (at >= n) return false;
    b = p[at++];
    length += b;
  } while (b == 255);
  return true;
}

size_t LengthBytes(size_t literals) {
  return literals < 15 ? 0 : (literals - 15) / 255 + 1;
}

// Walks the sequences from `at` (a sequence start) to the last one: its
// start and literal count.
bool WalkToLast(const uint8_t* p, size_t n, size_t at, size_t& lastStart, size_t& lastLiterals) {
  while (at < n) {
    const size_t start = at;
    const uint8_t token = p[at++];
    size_t literals = token >> 4;
    if (literals == 15 && !ReadLength(p, n, at, literals)) return false;
    if (at + literals > n) return false;
    at += literals;
    if (at == n) {
      lastStart = start;
      lastLiterals = literals;
      return true;
    }
    at += 2;  // offset
    size_t match = token & 15;
    if (match == 15 && !ReadLength(p, n, at, match)) return false;
  }
  return false;
}

// The last sequence found from the block's end, without walking the block:
// its literals are the input's last bytes, headed by the token liblz4
// writes for them (the count in the high nibble, no match) and the count's
// continuation bytes. Every count that fits is tried; the true one always
// fits, so a single fit is the answer. False when several fit or the
// literals run longer than the search, and the block is walked instead.
bool FindLast(const uint8_t* p, size_t n, size_t from, const uint8_t* input, size_t inputSize,
              size_t& lastStart, size_t& lastLiterals) {
  constexpr size_t kSearch = size_t(1) << 16;
  const size_t most = std::min({n - from, inputSize, kSearch});
  size_t same = 0;
  while (same < most && p[n - 1 - same] == input[inputSize - 1 - same]) ++same;
  if (same == kSearch) return false;
  size_t fits = 0;
  for (size_t literals = 1; literals <= same; ++literals) {
    const size_t extra = LengthBytes(literals);
    if (literals + 1 + extra > n - from) break;
    const size_t start = n - literals - 1 - extra;
    if (p[start] != uint8_t((literals < 15 ? literals : 15) << 4)) continue;
    if (extra > 0) {
      const uint8_t* q = p + start + 1;
      size_t rest = literals - 15;
      for (; rest >= 255 && *q == 255; rest -= 255) ++q;
      if (rest >= 255 || *q != rest) continue;
    }
    if (++fits > 1) return false;
    lastStart = start;
    lastLiterals = literals;
  }
  return fits == 1;
}

// The first sequence's literals and the last sequence of a piece's LZ4
// output, the seams where pieces are joined.
bool ParsePiece(Piece& piece, const char* input) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(piece.packedAt);
  const size_t n = size_t(piece.packedSize);
  size_t at = 0;
  if (n == 0) return false;
  const uint8_t token = p[at++];
  size_t literals = token >> 4;
  if (literals == 15 && !ReadLength(p, n, at, literals)) return false;
  if (at + literals > n) return false;
  at += literals;
  piece.firstLiterals = literals;
  piece.firstMatchNibble = token & 15;
  piece.bodyBegin = at;
  if (at == n) {  // a single sequence: literals only
    piece.lastLiterals = literals;
    piece.literalsOnly = true;
    piece.bodyEnd = at;
    return true;
  }
  at += 2;  // offset
  size_t match = token & 15;
  if (match == 15 && !ReadLength(p, n, at, match)) return false;
  if (at >= n) return false;
  piece.literalsOnly = false;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(input);
  return FindLast(p, n, at, in, piece.end - piece.begin, piece.bodyEnd, piece.lastLiterals) ||
         WalkToLast(p, n, at, piece.bodyEnd, piece.lastLiterals);
}

char* PutSequenceHead(char* out, size_t literals, uint8_t matchNibble) {
  *out++ = char(uint8_t((literals < 15 ? literals : 15) << 4) | matchNibble);
  if (literals >= 15) {
    size_t rest = literals - 15;
    for (; rest >= 255; rest -= 255) *out++ = char(255);
    *out++ = char(rest);
  }
  return out;
}

// Compresses the piece's input range, starting at `input`, and finds its
// sequences. The output goes to `out` (room for LZ4_compressBound of the
// range), or to a buffer of the piece's own.
bool PackPiece(const char* input, Piece& piece, char* out = nullptr) {
  const int length = int(piece.end - piece.begin);
  const int bound = LZ4_compressBound(length);
  if (!out) {
    piece.packed = LargeBuffer(size_t(bound));
    out = piece.packed.get();
  }
  if (!out) return false;
  piece.packedAt = out;
  piece.packedSize = LZ4_compress_default(input, out, length, bound);
  return piece.packedSize > 0 && ParsePiece(piece, input);
}

// Where each piece's sequences go in the joined block (pieces in input order,
// tiling [0, size)): the merged literal run ending in a piece's first
// literals is written by that piece. Returns the joined size; runStarts gets
// where each piece's merged run begins, tailStart where the last run does.
size_t LayOut(std::vector<Piece>& pieces, size_t size, std::vector<size_t>& runStarts, size_t& tailStart) {
  size_t position = 0, runStart = 0;
  runStarts.resize(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    Piece& piece = pieces[i];
    piece.outPosition = position;
    runStarts[i] = runStart;
    if (!piece.literalsOnly) {
      const size_t literals = piece.begin + piece.firstLiterals - runStart;
      piece.outSize = 1 + LengthBytes(literals) + literals + (piece.bodyEnd - piece.bodyBegin);
      runStart = piece.end - piece.lastLiterals;
    }
    position += piece.outSize;
  }
  tailStart = runStart;
  const size_t tailLiterals = size - runStart;
  return position + 1 + LengthBytes(tailLiterals) + tailLiterals;
}

// The packed bytes [from, to) of a piece, where they are.
BlockRecord::Part PackedPart(const Piece& p, size_t from, size_t to) {
  BlockRecord::Part part;
  part.size = to - from;
  if (p.spilled) {
    part.spilled = p.spilled;
    part.at = from;
  } else {
    part.owner = p.packed;
    part.data = p.packedAt + from;
  }
  return part;
}

// The input bytes [from, to), all of them literals of the pieces, as parts of
// the pieces' LZ4 output: a piece's first and last literals are its output's
// first and last literal bytes.
void AppendLiterals(const std::vector<Piece>& pieces, size_t from, size_t to, std::vector<BlockRecord::Part>& parts) {
  auto append = [&](const Piece& p, size_t begin, size_t end, size_t packedAt) {
    const size_t b = std::max(begin, from), e = std::min(end, to);
    if (b < e) parts.push_back(PackedPart(p, packedAt + (b - begin), packedAt + (e - begin)));
  };
  auto it = std::upper_bound(pieces.begin(), pieces.end(), from, [](size_t v, const Piece& p) { return v < p.end; });
  for (; it != pieces.end() && it->begin < to; ++it) {
    const Piece& p = *it;
    const size_t firstAt = p.bodyBegin - p.firstLiterals;
    const size_t lastAt = size_t(p.packedSize) - p.lastLiterals;
    if (p.literalsOnly) {
      append(p, p.begin, p.end, firstAt);
    } else {
      append(p, p.begin, p.begin + p.firstLiterals, firstAt);
      append(p, p.end - p.lastLiterals, p.end, lastAt);
    }
  }
}

// The input bytes decoded back from the pieces' LZ4 output; null on failure.
std::shared_ptr<unsigned char> DecodePieces(const std::vector<Piece>& pieces, size_t size) {
  std::shared_ptr<unsigned char> data = AllocateLargeBuffer(size, false);
  if (!data) return nullptr;
  std::vector<char> spilled;
  for (const Piece& p : pieces) {
    const int n = int(p.end - p.begin);
    const char* packed = p.packedAt;
    if (p.spilled) {
      spilled.resize(size_t(p.packedSize));
      if (!p.spilled->Read(0, spilled.data(), spilled.size())) return nullptr;
      packed = spilled.data();
    }
    if (LZ4_decompress_safe(packed, reinterpret_cast<char*>(data.get()) + p.begin, p.packedSize, n) != n)
      return nullptr;
  }
  return data;
}

// Compressed size written at out (capacity bytes), or -1 when the pieces
// could not be compressed or the result does not fit.
int CompressInPieces(const char* source, size_t size, char* out, size_t capacity) {
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  const size_t count = std::min(threads, std::max<size_t>(1, size / kMinPieceBytes));
  if (count <= 1) return LZ4_compress_default(source, out, int(size), int(capacity));
  // Only blocks that take every core wait for each other; smaller ones
  // leave room for the next block beside them.
  std::unique_lock<std::mutex> lock(g_piecesMutex, std::defer_lock);
  if (count == threads) lock.lock();
  std::vector<Piece> pieces(count);
  for (size_t i = 0; i < count; ++i) {
    pieces[i].begin = size * i / count;
    pieces[i].end = size * (i + 1) / count;
  }
  std::atomic<bool> ok{true};
  Platform::RunOnThreads("vx-lz4", count, [&](size_t i) {
    if (!PackPiece(source + pieces[i].begin, pieces[i])) ok = false;
  });
  if (!ok) return -1;
  std::vector<size_t> runStarts;
  size_t runStart = 0;
  const size_t total = LayOut(pieces, size, runStarts, runStart);
  if (total > capacity || total > size_t(LZ4_MAX_INPUT_SIZE)) return -1;
  Platform::RunOnThreads("vx-lz4", count, [&](size_t i) {
    const Piece& piece = pieces[i];
    if (piece.literalsOnly) return;
    const size_t literals = piece.begin + piece.firstLiterals - runStarts[i];
    char* o = PutSequenceHead(out + piece.outPosition, literals, piece.firstMatchNibble);
    std::memcpy(o, source + runStarts[i], literals);
    std::memcpy(o + literals, piece.packedAt + piece.bodyBegin, piece.bodyEnd - piece.bodyBegin);
  });
  const size_t tailLiterals = size - runStart;
  char* o = PutSequenceHead(out + total - tailLiterals - 1 - LengthBytes(tailLiterals), tailLiterals, 0);
  std::memcpy(o, source + runStart, tailLiterals);
  return int(total);
}

// The whole block as one LZ4 block (pieces first when asked), or raw.
bool EncodeBytes(const char* source, size_t size, int32_t timepoint, int32_t pyramidPath, bool inPieces,
                 BlockRecord& record) {
  if (size + kProjectPayloadPrefix > size_t(IO_MAX_PAYLOAD_SIZE)) return false;
  const bool compressible = size < size_t(LZ4_MAX_INPUT_SIZE);
  // Room for the LZ4 output or for the raw bytes, whichever is larger.
  const size_t bound = compressible ? size_t(LZ4_compressBound(static_cast<int>(size))) : 0;
  const size_t capacity = kProjectPayloadPrefix + std::max(bound, size);
  std::shared_ptr<char[]> payload = LargeBuffer(capacity);
  if (!payload) return false;
  int32_t compressed = -1;
  if (compressible) {
    char* out = payload.get() + kProjectPayloadPrefix;
    int written = inPieces ? CompressInPieces(source, size, out, bound) : -1;
    // Raw storage is for data LZ4 cannot shrink at all: pieces lose a few
    // matches at their seams, so the whole block decides a close call.
    if (written <= 0 || static_cast<size_t>(written) >= size)
      written = LZ4_compress_default(source, out, static_cast<int>(size), static_cast<int>(bound));
    if (written > 0 && static_cast<size_t>(written) < size) compressed = written;
  }
  if (compressed < 0) std::memcpy(payload.get() + kProjectPayloadPrefix, source, size);
  const int32_t uncompressed = static_cast<int32_t>(size);
  std::memcpy(payload.get(), &compressed, 4);
  std::memcpy(payload.get() + 4, &uncompressed, 4);
  const int32_t payloadSize = kProjectPayloadPrefix + (compressed < 0 ? uncompressed : compressed);
  record = BlockRecord(std::move(payload), payloadSize, timepoint, pyramidPath, IO_KIND_PROJECT_BLOCK);
  return true;
}

bool EncodeWhole(const Raster& block, int32_t timepoint, int32_t pyramidPath, bool inPieces, BlockRecord& record) {
  if (!block.Valid()) return false;
  return EncodeBytes(reinterpret_cast<const char*>(block.GetScanLinePtr(0, 0)), block.GetDataSize(), timepoint,
                     pyramidPath, inPieces, record);
}

}  // namespace

bool MainHeader::IsSane() const {
  if (blockSize.x <= 0 || blockSize.y <= 0 || blockSize.z <= 0) return false;
  if (frameCount < 1 || pyramidHeight < 0 || pyramidHeight > kMaxPyramidHeight) return false;
  if (channels < 1 || channels > 4 || dataType < UINT8 || dataType > FLOAT) return false;
  const uint64_t bytes = GetBlockDataSize();
  return bytes > 0 && bytes + kProjectPayloadPrefix <= uint64_t(IO_MAX_PAYLOAD_SIZE);
}

Raster::DataType MainHeader::GetRasterType() const {
  return DataTypeAndChannelToRasterType(static_cast<DataType>(dataType), channels);
}

uint64_t MainHeader::GetBlockDataSize() const {
  if (blockSize.x > (1 << 20) || blockSize.y > (1 << 20) || blockSize.z > (1 << 20)) return 0;
  return PaddedDataSize(GetRasterType(), blockSize);
}

glm::ivec2 ReadFirstHeader(const QX::FileHandle& file) {
  const int32_t magic = ReadInt(file);
  const int32_t version = ReadInt(file);
  return {magic, version};
}

void WriteFirstHeader(QX::FileHandle& file, bool maskMode) {
  WriteInt(file, maskMode ? IO_MAGIC_INT_MASK : IO_MAGIC_INT);
  WriteInt(file, static_cast<int32_t>(IO_VERSION));
}

bool IsSupportedFirstHeader(glm::ivec2 firstHeader, bool maskMode) {
  const uint32_t version = static_cast<uint32_t>(firstHeader.y);
  return firstHeader.x == (maskMode ? IO_MAGIC_INT_MASK : IO_MAGIC_INT) && (version & ~IO_VERSION_MASK) == 0 &&
         (version & IO_VERSION_MASK) <= IO_VERSION;
}

MainHeader ReadMainHeader(const QX::FileHandle& file) {
  MainHeader header;
  header.blockSize.x = ReadInt(file);
  header.blockSize.y = ReadInt(file);
  header.blockSize.z = ReadInt(file);
  header.frameCount = ReadInt(file);
  header.pyramidHeight = ReadInt(file);
  header.channels = ReadInt(file);
  header.dataType = ReadInt(file);
  return header;
}

void WriteMainHeader(QX::FileHandle& file, const MainHeader& header) {
  WriteInt(file, header.blockSize.x);
  WriteInt(file, header.blockSize.y);
  WriteInt(file, header.blockSize.z);
  WriteInt(file, header.frameCount);
  WriteInt(file, header.pyramidHeight);
  WriteInt(file, header.channels);
  WriteInt(file, header.dataType);
}

BlockRecord::BlockRecord(std::shared_ptr<char[]> payload, int32_t payloadSize, int32_t timepoint,
                         int32_t pyramidPath, int32_t kind)
    : m_payload(std::move(payload)),
      m_payloadSize(payloadSize),
      m_timepoint(timepoint),
      m_pyramidPath(pyramidPath),
      m_kind(kind) {}

BlockRecord::BlockRecord(std::vector<Part> parts, int32_t timepoint, int32_t pyramidPath, int32_t kind)
    : m_parts(std::move(parts)), m_timepoint(timepoint), m_pyramidPath(pyramidPath), m_kind(kind) {
  uint64_t size = 0;
  for (const Part& part : m_parts) size += part.size;
  m_payloadSize = size <= uint64_t(IO_MAX_PAYLOAD_SIZE) ? int32_t(size) : -1;
}

// Bytes of a long part written between two calls of afterPart.
constexpr size_t kAfterPartBytes = size_t(8) << 20;

bool BlockRecord::Write(QX::FileHandle& file, const std::function<void()>& afterPart) const {
  const uint32_t start = IO_BLOCK_START, end = IO_BLOCK_END;
  if (!file.Write(reinterpret_cast<const char*>(&start), 4)) return false;
  WriteInt(file, m_payloadSize);
  WriteInt(file, m_timepoint);
  WriteInt(file, m_pyramidPath);
  WriteInt(file, m_kind);
  if (m_payloadSize < 0) return false;
  if (!m_parts.empty()) {
    if (!WriteParts(file, m_parts, afterPart)) return false;
  } else {
    if (m_payloadSize > 0 && !m_payload) return false;
    if (m_payloadSize > 0 && !file.Write(m_payload.get(), static_cast<size_t>(m_payloadSize))) return false;
  }
  if (!file.Write(reinterpret_cast<const char*>(&end), 4)) return false;
  file.Flush();
  return true;
}

bool BlockRecord::WriteParts(QX::FileHandle& file, const std::vector<Part>& parts,
                             const std::function<void()>& afterPart) {
  std::vector<char> bounce;
  size_t sinceCall = 0;
  for (const Part& part : parts) {
    if (part.size == 0) continue;
    // Spilled bytes pass through a small buffer: the record is never
    // held whole.
    constexpr size_t kBounceBytes = size_t(1) << 20;
    if (part.spilled) bounce.resize(std::min(kBounceBytes, part.size));
    for (size_t done = 0; done < part.size;) {
      const size_t n = std::min(part.spilled ? bounce.size() : kAfterPartBytes, part.size - done);
      if (part.spilled) {
        if (!part.spilled->Read(part.at + done, bounce.data(), n) || !file.Write(bounce.data(), n)) return false;
      } else if (!file.Write(part.data + done, n)) {
        return false;
      }
      done += n;
      sinceCall += n;
      if (afterPart && (sinceCall >= kAfterPartBytes || done == part.size)) {
        file.Flush();
        afterPart();
        sinceCall = 0;
      }
    }
  }
  return true;
}

bool BlockRecord::ReadHeader(const QX::FileHandle& file) {
  uint32_t marker = 0;
  const bool read = file.Read(reinterpret_cast<char*>(&marker), 4);
  if (!read || marker != IO_BLOCK_START) {
    LOG_WITH_POSITION(LOG_ERROR, "Attempt to read header from file at position %llu, but BlockStart marker not found.",
                      static_cast<unsigned long long>(file.Tell()));
    return false;
  }
  m_payloadSize = ReadInt(file);
  m_timepoint = ReadInt(file);
  m_pyramidPath = ReadInt(file);
  m_kind = ReadInt(file);
  if (m_payloadSize < 1 || m_payloadSize > IO_MAX_PAYLOAD_SIZE) {
    LOG_WITH_POSITION(LOG_ERROR, "Attempt to read header from file at position %llu, but bad block size %d found.",
                      static_cast<unsigned long long>(file.Tell()), m_payloadSize);
    return false;
  }
  return true;
}

bool BlockRecord::ReadPayload(const QX::FileHandle& file) {
  if (m_payloadSize < 1 || m_payloadSize > IO_MAX_PAYLOAD_SIZE) return false;
  const size_t size = file.GetSize(), position = file.Tell();
  // The stored size is checked against the file before it is allocated.
  if (position > size || size - position < static_cast<size_t>(m_payloadSize) + 4) return false;
  std::shared_ptr<char[]> payload(new (std::nothrow) char[static_cast<size_t>(m_payloadSize)]);
  if (!payload) return false;
  m_payload = payload;
  uint32_t marker = 0;
  if (!file.Read(payload.get(), static_cast<size_t>(m_payloadSize))) return false;
  if (!file.Read(reinterpret_cast<char*>(&marker), 4)) return false;
  return marker == IO_BLOCK_END;
}

bool EncodeProjectPayload(const Raster& block, int32_t timepoint, int32_t pyramidPath, BlockRecord& record) {
  return EncodeWhole(block, timepoint, pyramidPath, true, record);
}

// Compressed pieces are packed into chunks of this size taken as needed: a
// chunk freed by a written record serves the next block's pieces.
constexpr size_t kPackChunkBytes = size_t(8) << 20;

struct PiecewiseEncoder::State {
  size_t size = 0, pieceBytes = 0;
  bool valid = false;
  std::shared_ptr<SpillStore> spill;
  // The compressed pieces, packed one after another in the order they were
  // done (each piece holds its chunk); the joined record writes from there.
  std::mutex chunkMutex;
  std::shared_ptr<char[]> chunk;  // the chunk being filled
  size_t chunkUsed = 0, chunkSize = 0;
  std::vector<Piece> pieces;
  // Per piece: 0 not yet, 1 packed, 2 failed; set once its fields are.
  std::unique_ptr<std::atomic<uint8_t>[]> packed;
  // Taking the joined block piece by piece: pieces taken, where the literal
  // run not yet written starts (input) and the first piece it reaches, and
  // the LZ4 bytes so far.
  size_t taken = 0, runStart = 0, runPiece = 0, takenBytes = 0;
};

PiecewiseEncoder::PiecewiseEncoder(size_t dataSize, size_t pieceBytes, std::shared_ptr<SpillStore> spill)
    : m_state(std::make_unique<State>()) {
  State& s = *m_state;
  s.spill = std::move(spill);
  if (dataSize == 0 || pieceBytes == 0 || pieceBytes >= size_t(LZ4_MAX_INPUT_SIZE)) return;
  const size_t count = (dataSize + pieceBytes - 1) / pieceBytes;
  s.valid = true;
  s.size = dataSize;
  s.pieceBytes = pieceBytes;
  s.pieces.resize(count);
  s.packed = std::make_unique<std::atomic<uint8_t>[]>(count);
  for (size_t i = 0; i < count; ++i) s.packed[i] = 0;
  for (size_t i = 0; i < count; ++i) {
    s.pieces[i].begin = i * pieceBytes;
    s.pieces[i].end = std::min(dataSize, (i + 1) * pieceBytes);
  }
}

PiecewiseEncoder::~PiecewiseEncoder() = default;

bool PiecewiseEncoder::Valid() const { return m_state->valid; }
size_t PiecewiseEncoder::GetPieceCount() const { return m_state->pieces.size(); }

void PiecewiseEncoder::CompressPiece(const unsigned char* data, size_t index) {
  if (index >= m_state->pieces.size()) return;
  CompressPieceFrom(data + m_state->pieces[index].begin, index);
}

void PiecewiseEncoder::CompressPieceFrom(const unsigned char* pieceData, size_t index) {
  State& s = *m_state;
  if (index >= s.pieces.size()) return;
  Piece& piece = s.pieces[index];
  // Compressed into a recycled buffer first, then packed tight, so that
  // fresh memory is touched only for the bytes kept.
  std::shared_ptr<char[]> scratch = LargeBuffer(size_t(LZ4_compressBound(int(piece.end - piece.begin))));
  bool ok = scratch && PackPiece(reinterpret_cast<const char*>(pieceData), piece, scratch.get());
  if (ok) {
    const size_t n = size_t(piece.packedSize);
    {
      std::lock_guard<std::mutex> lock(s.chunkMutex);
      if (!s.chunk || s.chunkUsed + n > s.chunkSize) {
        s.chunkSize = std::max(kPackChunkBytes, n);
        if (s.spill) {
          // A chunk the budget cannot take: this piece goes to the file.
          std::shared_ptr<unsigned char> held = s.spill->TryHold(s.chunkSize);
          s.chunk = held ? std::shared_ptr<char[]>(held, reinterpret_cast<char*>(held.get())) : nullptr;
        } else {
          s.chunk = LargeBuffer(s.chunkSize);
        }
        s.chunkUsed = 0;
      }
      if (s.chunk) {
        piece.packed = s.chunk;
        piece.packedAt = s.chunk.get() + s.chunkUsed;
        s.chunkUsed += n;
      }
    }
    if (piece.packed) {
      std::memcpy(piece.packedAt, scratch.get(), n);
    } else if (s.spill) {
      piece.packedAt = nullptr;
      piece.spilled = s.spill->Put(scratch.get(), n);
      ok = piece.spilled != nullptr;
    } else {
      ok = false;
    }
  }
  s.packed[index].store(ok ? 1 : 2, std::memory_order_release);
}

bool PiecewiseEncoder::Join(const Raster& block, int32_t timepoint, int32_t pyramidPath, BlockRecord& record) {
  State& st = *m_state;
  std::vector<Piece>& pieces = st.pieces;
  const size_t size = block.Valid() ? block.GetDataSize() : st.size;
  bool failed = !Valid() || size != st.size;
  for (size_t i = 0; i < pieces.size(); ++i) failed = failed || st.packed[i].load(std::memory_order_acquire) != 1;
  if (failed || size + kProjectPayloadPrefix > size_t(IO_MAX_PAYLOAD_SIZE)) {
    return block.Valid() && EncodeWhole(block, timepoint, pyramidPath, true, record);
  }
  std::vector<size_t> runStarts;
  size_t tailStart = 0;
  const size_t total = LayOut(pieces, size, runStarts, tailStart);
  // Data the pieces cannot shrink is decided on the whole block, as above;
  // without the block it is decoded back from the pieces.
  if (total >= size || total > size_t(LZ4_MAX_INPUT_SIZE)) {
    auto release = [&] {
      for (Piece& p : pieces) {
        p.packed.reset();
        p.spilled.reset();
      }
    };
    if (block.Valid()) {
      release();
      return EncodeWhole(block, timepoint, pyramidPath, false, record);
    }
    // A writer short of memory stores the data raw from the pieces rather
    // than decoding the whole block to try LZ4 on it once more: pieces
    // without a single match hold their bytes as literals, the others are
    // decoded one at a time.
    if (st.spill && size + kProjectPayloadPrefix <= size_t(IO_MAX_PAYLOAD_SIZE)) {
      std::shared_ptr<char[]> prefix(new (std::nothrow) char[kProjectPayloadPrefix]);
      if (!prefix) return false;
      const int32_t raw = -1, uncompressed = int32_t(size);
      std::memcpy(prefix.get(), &raw, 4);
      std::memcpy(prefix.get() + 4, &uncompressed, 4);
      std::vector<BlockRecord::Part> parts{{prefix, prefix.get(), kProjectPayloadPrefix}};
      std::vector<char> packed;
      for (Piece& p : pieces) {
        const size_t n = p.end - p.begin;
        if (p.literalsOnly) {
          const size_t at = p.bodyBegin - p.firstLiterals;
          parts.push_back(PackedPart(p, at, at + n));
          continue;
        }
        const char* from = p.packedAt;
        if (p.spilled) {
          packed.resize(size_t(p.packedSize));
          if (!p.spilled->Read(0, packed.data(), packed.size())) return false;
          from = packed.data();
        }
        BlockRecord::Part part;
        part.size = n;
        std::shared_ptr<unsigned char> held = st.spill->TryHold(n);
        std::vector<char> scratch(held ? 0 : n);
        char* to = held ? reinterpret_cast<char*>(held.get()) : scratch.data();
        if (LZ4_decompress_safe(from, to, p.packedSize, int(n)) != int(n)) return false;
        if (held) {
          part.owner = std::shared_ptr<char[]>(held, to);
          part.data = to;
        } else if (!(part.spilled = st.spill->Put(to, n))) {
          return false;
        }
        parts.push_back(std::move(part));
        p.packed.reset();
        p.spilled.reset();
      }
      record = BlockRecord(std::move(parts), timepoint, pyramidPath, IO_KIND_PROJECT_BLOCK);
      return true;
    }
    std::shared_ptr<unsigned char> data = DecodePieces(pieces, size);
    release();
    return data && EncodeBytes(reinterpret_cast<const char*>(data.get()), size, timepoint, pyramidPath, false, record);
  }
  // The record is written from the pieces' own bytes, in memory or spilled;
  // only the sequence heads between them are made here.
  size_t glueSize = kProjectPayloadPrefix + 1 + LengthBytes(size - tailStart);
  for (size_t i = 0; i < pieces.size(); ++i)
    if (!pieces[i].literalsOnly) glueSize += 1 + LengthBytes(pieces[i].begin + pieces[i].firstLiterals - runStarts[i]);
  std::shared_ptr<char[]> glue(new (std::nothrow) char[glueSize]);
  if (!glue) return false;
  const int32_t compressed = int32_t(total), uncompressed = int32_t(size);
  std::memcpy(glue.get(), &compressed, 4);
  std::memcpy(glue.get() + 4, &uncompressed, 4);
  std::vector<BlockRecord::Part> parts;
  parts.reserve(4 * pieces.size() + 4);
  char* at = glue.get() + kProjectPayloadPrefix;
  parts.push_back({glue, glue.get(), kProjectPayloadPrefix});
  auto head = [&](size_t literals, uint8_t nibble) {
    char* from = at;
    at = PutSequenceHead(at, literals, nibble);
    parts.push_back({glue, from, size_t(at - from)});
  };
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& piece = pieces[i];
    if (piece.literalsOnly) continue;
    const size_t literals = piece.begin + piece.firstLiterals - runStarts[i];
    head(literals, piece.firstMatchNibble);
    AppendLiterals(pieces, runStarts[i], runStarts[i] + literals, parts);
    if (piece.bodyEnd > piece.bodyBegin) parts.push_back(PackedPart(piece, piece.bodyBegin, piece.bodyEnd));
  }
  head(size - tailStart, 0);
  AppendLiterals(pieces, tailStart, size, parts);
  record = BlockRecord(std::move(parts), timepoint, pyramidPath, IO_KIND_PROJECT_BLOCK);
  return true;
}

int PiecewiseEncoder::GetPieceState(size_t index) const {
  const State& s = *m_state;
  return index < s.pieces.size() ? s.packed[index].load(std::memory_order_acquire) : 2;
}

namespace {

// A sequence head of its own, as a part.
BlockRecord::Part HeadPart(size_t literals, uint8_t matchNibble) {
  std::shared_ptr<char[]> head(new char[2 + literals / 255]);
  const char* end = PutSequenceHead(head.get(), literals, matchNibble);
  BlockRecord::Part part;
  part.size = size_t(end - head.get());
  part.data = head.get();
  part.owner = std::move(head);
  return part;
}

// The merged literal run [from, to) of the input, whose head is the next
// LZ4 byte at `at`: its parts, and where it puts the literals of each piece
// it reaches, from piece `first` on.
size_t TakeRun(std::vector<Piece>& pieces, size_t first, size_t from, size_t to, uint8_t matchNibble, size_t at,
               std::vector<BlockRecord::Part>& parts) {
  BlockRecord::Part head = HeadPart(to - from, matchNibble);
  const size_t run = at + head.size;  // where input byte `from` lands
  parts.push_back(std::move(head));
  AppendLiterals(pieces, from, to, parts);
  for (size_t j = first; j < pieces.size() && pieces[j].begin < to; ++j) {
    Piece& p = pieces[j];
    if (p.literalsOnly)
      p.takenFirst = run + (p.begin - from);
    else if (p.end - p.lastLiterals >= from && p.end <= to)
      p.takenLast = run + (p.end - p.lastLiterals - from);
    if (!p.literalsOnly && p.begin + p.firstLiterals == to) {
      p.takenFirst = run + (p.begin - from);
      p.takenBody = run + (to - from);
    }
  }
  return run + (to - from);
}

}  // namespace

void PiecewiseEncoder::TakePieceParts(size_t index, std::vector<BlockRecord::Part>& parts) {
  State& s = *m_state;
  if (index != s.taken || index >= s.pieces.size()) return;
  ++s.taken;
  Piece& piece = s.pieces[index];
  if (piece.literalsOnly) return;  // its bytes join the run that goes on
  const size_t to = piece.begin + piece.firstLiterals;
  s.takenBytes = TakeRun(s.pieces, s.runPiece, s.runStart, to, piece.firstMatchNibble, s.takenBytes, parts);
  if (piece.bodyEnd > piece.bodyBegin) {
    parts.push_back(PackedPart(piece, piece.bodyBegin, piece.bodyEnd));
    s.takenBytes += piece.bodyEnd - piece.bodyBegin;
  }
  // The run behind this piece's matches starts with its last literals: the
  // pieces before it are written out.
  for (size_t j = s.runPiece; j < index; ++j) {
    s.pieces[j].packed.reset();
    s.pieces[j].spilled.reset();
  }
  s.runStart = piece.end - piece.lastLiterals;
  s.runPiece = index;
}

size_t PiecewiseEncoder::TakeClosingParts(std::vector<BlockRecord::Part>& parts) {
  State& s = *m_state;
  s.takenBytes = TakeRun(s.pieces, s.runPiece, s.runStart, s.size, 0, s.takenBytes, parts);
  for (size_t j = s.runPiece; j < s.pieces.size(); ++j) {
    s.pieces[j].packed.reset();
    s.pieces[j].spilled.reset();
  }
  return s.takenBytes;
}

bool PiecewiseEncoder::RawFromTaken(const std::function<bool(uint64_t at, char* to, size_t n)>& read,
                                    std::vector<BlockRecord::Part>& parts) {
  State& s = *m_state;
  if (!s.spill) return false;
  std::vector<char> packed;
  for (const Piece& p : s.pieces) {
    const size_t n = p.end - p.begin;
    std::shared_ptr<unsigned char> held = s.spill->TryHold(n);
    std::vector<char> scratch(held ? 0 : n);
    char* to = held ? reinterpret_cast<char*>(held.get()) : scratch.data();
    if (p.literalsOnly) {
      if (!read(p.takenFirst, to, n)) return false;
    } else {
      // The piece's own LZ4 output again: its first sequence's head and
      // literals, its body, its last sequence.
      const size_t body = p.bodyEnd - p.bodyBegin;
      packed.resize(2 * (2 + n / 255) + p.firstLiterals + body + p.lastLiterals);
      char* at = PutSequenceHead(packed.data(), p.firstLiterals, p.firstMatchNibble);
      if (!read(p.takenFirst, at, p.firstLiterals)) return false;
      at += p.firstLiterals;
      if (!read(p.takenBody, at, body)) return false;
      at = PutSequenceHead(at + body, p.lastLiterals, 0);
      if (!read(p.takenLast, at, p.lastLiterals)) return false;
      at += p.lastLiterals;
      if (LZ4_decompress_safe(packed.data(), to, int(at - packed.data()), int(n)) != int(n)) return false;
    }
    BlockRecord::Part part;
    part.size = n;
    if (held) {
      part.owner = std::shared_ptr<char[]>(held, to);
      part.data = to;
    } else if (!(part.spilled = s.spill->Put(to, n))) {
      return false;
    }
    parts.push_back(std::move(part));
  }
  return true;
}

bool EncodeProjectRecord(const Raster& block, int32_t timepoint, int32_t pyramidPath, BlockRecord& record) {
  if (!block.Valid()) return false;
  const size_t size = block.GetDataSize();
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  const size_t count = std::min(threads, std::max<size_t>(1, size / kMinPieceBytes));
  if (count <= 1 || size >= size_t(LZ4_MAX_INPUT_SIZE)) return EncodeWhole(block, timepoint, pyramidPath, true, record);
  // Pieces no larger than kMaxPieceBytes, so that their scratch and packed
  // buffers are the recycled ones of the other blocks, not fresh memory.
  PiecewiseEncoder encoder(size, std::min((size + count - 1) / count, kMaxPieceBytes));
  if (!encoder.Valid()) return EncodeWhole(block, timepoint, pyramidPath, true, record);
  {
    std::unique_lock<std::mutex> lock(g_piecesMutex, std::defer_lock);
    if (count == threads) lock.lock();
    const unsigned char* data = block.GetScanLinePtr(0, 0);
    std::atomic<size_t> next{0};
    Platform::RunOnThreads("vx-lz4", count, [&](size_t) {
      for (size_t i = next++; i < encoder.GetPieceCount(); i = next++) encoder.CompressPiece(data, i);
    });
  }
  return encoder.Join(block, timepoint, pyramidPath, record);
}

Raster DecodeProjectPayload(const BlockRecord& record, Raster::DataType type, glm::ivec3 blockSize) {
  const uint64_t expected = PaddedDataSize(type, blockSize);
  const int32_t payloadSize = record.GetPayloadSize();
  const char* payload = record.GetPayload().get();
  if (expected == 0 || !payload || payloadSize < kProjectPayloadPrefix) return {};
  int32_t compressed = 0, uncompressed = 0;
  std::memcpy(&compressed, payload, 4);
  std::memcpy(&uncompressed, payload + 4, 4);
  if (uncompressed < 0 || uint64_t(uncompressed) != expected) return {};
  const int32_t available = payloadSize - kProjectPayloadPrefix;
  if (compressed == -1 ? uncompressed > available : (compressed <= 0 || compressed > available)) return {};
  std::shared_ptr<unsigned char> data = AllocateBytes(expected);
  if (!data) return {};
  if (compressed == -1) {
    std::memcpy(data.get(), payload + kProjectPayloadPrefix, expected);
  } else {
    // The safe decoder never reads past the stored bytes nor writes past the block.
    const int decoded = LZ4_decompress_safe(payload + kProjectPayloadPrefix, reinterpret_cast<char*>(data.get()),
                                            compressed, uncompressed);
    VXASSERT(decoded == uncompressed, "Error while decompressing");
    if (decoded != uncompressed) return {};
  }
  return Raster::ConstructFromData(type, blockSize, std::move(data));
}

Raster DecodeMaskPayload(const BlockRecord& record, Raster::DataType type, glm::ivec3 blockSize) {
  const uint64_t expected = PaddedDataSize(type, blockSize);
  if (expected == 0 || !record.GetPayload() || uint64_t(record.GetPayloadSize()) != expected) return {};
  std::shared_ptr<unsigned char> data = AllocateBytes(expected);
  if (!data) return {};
  std::memcpy(data.get(), record.GetPayload().get(), expected);
  return Raster::ConstructFromData(type, blockSize, std::move(data));
}

Raster DecodeMaskPayload(BlockRecord&& record, Raster::DataType type, glm::ivec3 blockSize) {
  const uint64_t expected = PaddedDataSize(type, blockSize);
  const std::shared_ptr<char[]>& payload = record.GetPayload();
  if (expected == 0 || !payload || uint64_t(record.GetPayloadSize()) != expected) return {};
  // Shares the payload's ownership; the record goes with the caller's scope.
  std::shared_ptr<unsigned char> data(payload, reinterpret_cast<unsigned char*>(payload.get()));
  return Raster::ConstructFromData(type, blockSize, std::move(data));
}

}  // namespace ProjectIO
