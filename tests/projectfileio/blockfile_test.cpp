// Block file records, index and headers, checked against the independent
// Python reader and writer in tests/oracles/blockfile.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "projectfileio/index.h"
#include "projectfileio/record.h"
#include "projectfileio/spillstore.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using namespace ProjectIO;

unsigned char* Bytes(const Raster& r) { return r.GetScanLinePtr(0, 0); }

enum class Fill { Constant, Random, Gradient, Mixed, Tokens };

Raster MakeBlock(Raster::DataType type, glm::ivec3 size, Fill fill, uint32_t seed) {
  Raster r = Raster::ConstructEmpty(type, size);
  unsigned char* p = Bytes(r);
  std::mt19937 random(seed);
  for (size_t i = 0; i < r.GetDataSize(); ++i) {
    switch (fill) {
      case Fill::Constant: p[i] = static_cast<unsigned char>(seed); break;
      case Fill::Random: p[i] = static_cast<unsigned char>(random()); break;
      case Fill::Gradient: p[i] = static_cast<unsigned char>((i / 64 + seed) & 0xFF); break;
      // Runs, noise and a ramp by thirds.
      case Fill::Mixed:
        p[i] = static_cast<unsigned char>(i < r.GetDataSize() / 3       ? seed
                                          : i < 2 * r.GetDataSize() / 3 ? random()
                                                                        : (i / 64) & 0xFF);
        break;
      // Literals that read as sequence heads (a count in the high nibble, a
      // continuation byte), between runs that LZ4 matches: a join must not
      // take one of them for the last sequence of a piece.
      case Fill::Tokens: {
        const uint32_t v = random();
        p[i] = static_cast<unsigned char>(i % 64 >= 40 ? 0x33 : v % 17 == 16 ? 0xFF : (v % 17) << 4);
        break;
      }
    }
  }
  return r;
}

std::string Sha(const Raster& r) { return sha256(Bytes(r), static_cast<unsigned>(r.GetDataSize())); }

QX::FileHandle OpenDisk(const std::string& path, QX::IFile::MODE mode) {
  return QX::FileHandle(new QX::StdioFile(path, mode), path);
}

QX::FileHandle MemoryOf(const std::string& bytes) {
  return QX::FileHandle(new QX::MemoryFile(bytes.data(), bytes.size()));
}

struct Block {
  int frame;
  int id;
  Raster raster;
};

// Writes a finished file the way a back end does: headers, records, index.
void WriteFile(const std::string& path, const MainHeader& header, const std::vector<Block>& blocks) {
  QX::FileHandle file = OpenDisk(path, QX::IFile::FILE_WRITE);
  ASSERT_TRUE(file.Valid());
  WriteBlockFileHeaders(file, header);
  BlockIndex index;
  index.Reserve(8, header.frameCount, header.pyramidHeight);
  for (const Block& block : blocks) {
    BlockRecord record;
    ASSERT_TRUE(EncodeProjectPayload(block.raster, block.frame, block.id, record));
    index.SetOffset(block.frame, block.id, file.Tell());
    ASSERT_TRUE(record.Write(file));
  }
  index.SetIndexOffset(file.Tell());
  index.Write(file);
}

MainHeader Header(glm::ivec3 blockSize, int frames, int height, Channels channels, DataType type) {
  MainHeader h;
  h.blockSize = blockSize;
  h.frameCount = frames;
  h.pyramidHeight = height;
  h.channels = channels;
  h.dataType = type;
  return h;
}

TEST(BlockIds, LevelsOctantsAndSlots) {
  EXPECT_EQ(GetNodesPerFrame(8, 2), 73);
  EXPECT_EQ(GetNodesPerFrame(8, 0), 1);
  EXPECT_EQ(GetNodesPerFrame(8, 3), 585);
  EXPECT_EQ(GetNodesPerFrame(4, 2), 21);
  // The level-1 block in the upper x and upper z half is child 5 of the root.
  EXPECT_EQ(GetChildBlock(8, 0, 5), 6);
  EXPECT_EQ(GetBlockCoordinates(8, 6), glm::ivec3(1, 0, 1));
  EXPECT_EQ(GetParentBlock(8, 6), 0);
  EXPECT_EQ(GetLevelOfBlock(8, 72), 2);
  EXPECT_EQ(GetLevelOfBlock(8, 73), 3);
  EXPECT_EQ(GetFirstIdOfLevel(8, 2), 9);
  BlockIndex index;
  index.Reserve(8, 4, 2);
  EXPECT_EQ(index.GetSlot(3, 6), 225);

  // Every id of a height-3 tree maps to its coordinates and back; the children
  // of a block cover its box at the next level.
  for (int k : {8, 4}) {
    for (int id = 0; id < GetNodesPerFrame(k, 3); ++id) {
      const int level = GetLevelOfBlock(k, id);
      const glm::ivec3 c = GetBlockCoordinates(k, id);
      ASSERT_EQ(GetBlockId(k, level, c), id) << "K " << k << " id " << id;
      if (k == 4) {
        ASSERT_EQ(c.z, 0);
      }
      if (level < 3) {
        for (int child = 0; child < k; ++child) {
          const glm::ivec3 expected = c * 2 + glm::ivec3(child & 1, (child >> 1) & 1, (child >> 2) & 1);
          ASSERT_EQ(GetBlockCoordinates(k, GetChildBlock(k, id, child)), expected);
          ASSERT_EQ(GetParentBlock(k, GetChildBlock(k, id, child)), id);
        }
      }
    }
  }
  EXPECT_EQ(GetBlockId(8, 1, glm::ivec3(2, 0, 0)), -1);
}

TEST(BlockIndex, SlotCountsByHeight) {
  const int expected[] = {1, 16, 128, 1024, 8192, 65536, 524288};
  for (int height = 0; height < 7; ++height) {
    BlockIndex index;
    index.Reserve(8, 1, height);
    EXPECT_EQ(index.GetSlotCount(), expected[height]) << "height " << height;
    EXPECT_EQ(index.GetOffsets().size(), size_t(expected[height]));
    EXPECT_EQ(index.GetStamps().size(), size_t(expected[height]));
    EXPECT_EQ(index.GetCachedRasterCount(), 0u);  // room only for blocks actually cached
  }
}

TEST(BlockIndex, GrowingKeepsSlotsAndNeverShrinks) {
  BlockIndex index;
  index.Reserve(8, 1, 3);
  ASSERT_EQ(index.GetSlotCount(), 1024);
  for (int id = 0; id < 585; ++id) index.SetOffset(0, id, 1000 + id);
  index.GetStamp(0, 7) = 42;

  index.Reserve(8, 2, 3);
  EXPECT_EQ(index.GetSlotCount(), 2048);
  for (int id = 0; id < 585; ++id) ASSERT_EQ(index.GetOffset(0, id), uint64_t(1000 + id));
  EXPECT_EQ(index.GetStamp(0, 7), 42);
  EXPECT_EQ(index.GetStamp(1, 7), BLOCK_NOT_CACHED);
  EXPECT_EQ(index.GetSlot(1, 0), 585);

  index.Reserve(8, 1, 1);
  EXPECT_EQ(index.GetNodesPerFrame(), 9);
  EXPECT_EQ(index.GetSlotCount(), 2048);
}

// Height 8 has 19173961 blocks per frame: 225 frames pass the int32 range
// (and wrap to a product that would size a far too small index).
TEST(BlockIndex, TallTreeWithManyFramesIsRefusedNotWrapped) {
  vxtest::LogCapture log;
  BlockIndex index;
  index.Reserve(8, 1, 3);
  for (const int frames : {112, 224, 225, 100000}) {
    index.Reserve(8, frames, 8);
    EXPECT_EQ(index.GetSlotCount(), 1024) << frames;
    EXPECT_TRUE(log.Contains("Something went wrong, index is too big.")) << frames;
    log.Clear();
  }
}

TEST(BlockIndex, OutOfRangeSlotsTouchNothing) {
  vxtest::LogCapture log;
  BlockIndex index;
  index.Reserve(8, 1, 1);
  index.SetOffset(0, 3, 77);
  index.SetOffset(2, 0, 99);  // slot 18 of 16
  EXPECT_TRUE(log.Contains("Out of index."));
  for (uint64_t offset : index.GetOffsets()) EXPECT_TRUE(offset == 0 || offset == 77);
  EXPECT_EQ(index.GetOffset(5, 0), 0u);
  index.GetStamp(5, 0) = 1;
  EXPECT_EQ(index.GetStamp(0, 3), BLOCK_NOT_CACHED);

  log.Clear();
  EXPECT_EQ(index.GetOffset(0, 4), 0u);
  EXPECT_TRUE(log.Contains("tried to get offset of block at path 4, but it was zero."));
}

TEST(BlockRecord, PayloadSizeLimits) {
  struct Case {
    int32_t payloadSize;
    bool accepted;
  };
  const Case cases[] = {{0, false}, {1, true}, {1 << 30, true}, {(1 << 30) + 1, false}, {-8, false}};
  for (const Case& c : cases) {
    vxtest::LogCapture log;
    const int32_t fields[5] = {static_cast<int32_t>(IO_BLOCK_START), c.payloadSize, 3, 17, 0};
    QX::FileHandle file = MemoryOf(std::string(reinterpret_cast<const char*>(fields), sizeof(fields)));
    BlockRecord record;
    EXPECT_EQ(record.ReadHeader(file), c.accepted) << c.payloadSize;
    EXPECT_EQ(record.GetHeader(), glm::ivec4(c.payloadSize, 3, 17, 0));
    EXPECT_EQ(log.Contains("but bad block size"), !c.accepted);
    // The accepted sizes promise more bytes than the stream holds: nothing is allocated.
    if (c.accepted) {
      EXPECT_FALSE(record.ReadPayload(file));
    }
  }
}

TEST(BlockRecord, ForeignMarkerAndShortHeader) {
  vxtest::LogCapture log;
  BlockRecord record;
  QX::FileHandle foreign = MemoryOf("PK\x03\x04 not a record at all");
  EXPECT_FALSE(record.ReadHeader(foreign));
  EXPECT_TRUE(log.Contains("Attempt to read header from file at position 4, but BlockStart marker not found."));
  // A start marker followed by a cut header is a read error, not a record.
  QX::FileHandle cut = MemoryOf(std::string("fvgu\x10\x00", 6));
  EXPECT_THROW(record.ReadHeader(cut), std::runtime_error);
}

TEST(BlockRecord, WriteThenReadRoundTrip) {
  const Raster block = MakeBlock(Raster::R16, {8, 8, 4}, Fill::Gradient, 3);
  BlockRecord written;
  ASSERT_TRUE(EncodeProjectPayload(block, 2, 9, written));
  QX::FileHandle file(new MemoryFileAppenable());
  ASSERT_TRUE(written.Write(file));
  EXPECT_EQ(file.GetSize(), written.GetRecordSize());
  file.Seek(0);
  BlockRecord read;
  ASSERT_TRUE(read.ReadHeader(file));
  ASSERT_TRUE(read.ReadPayload(file));
  EXPECT_EQ(read.GetHeader(), written.GetHeader());
  const Raster back = DecodeProjectPayload(read, Raster::R16, {8, 8, 4});
  ASSERT_TRUE(back.Valid());
  EXPECT_EQ(Sha(back), Sha(block));

  // A damaged end marker fails the payload read.
  std::string bytes(file.GetPointerConst(), file.GetSize());
  bytes.back() ^= 0x20;
  QX::FileHandle damaged = MemoryOf(bytes);
  BlockRecord again;
  ASSERT_TRUE(again.ReadHeader(damaged));
  EXPECT_FALSE(again.ReadPayload(damaged));
}

int32_t IntAt(const BlockRecord& record, int position) {
  int32_t value = 0;
  std::memcpy(&value, record.GetPayload().get() + position, 4);
  return value;
}

TEST(ProjectPayload, ConstantCompressesRandomStaysRaw) {
  const glm::ivec3 size(32, 32, 32);
  const Raster constant = MakeBlock(Raster::R16, size, Fill::Constant, 7);
  const Raster random = MakeBlock(Raster::R16, size, Fill::Random, 7);
  BlockRecord c, r;
  ASSERT_TRUE(EncodeProjectPayload(constant, 0, 0, c));
  ASSERT_TRUE(EncodeProjectPayload(random, 0, 1, r));

  const int32_t u = static_cast<int32_t>(constant.GetDataSize());
  EXPECT_GT(IntAt(c, 0), 0);
  EXPECT_LT(IntAt(c, 0), u / 50);
  EXPECT_EQ(IntAt(c, 4), u);
  EXPECT_EQ(c.GetPayloadSize(), 8 + IntAt(c, 0));

  EXPECT_EQ(IntAt(r, 0), -1);
  EXPECT_EQ(IntAt(r, 4), u);
  EXPECT_EQ(r.GetPayloadSize(), 8 + u);

  EXPECT_EQ(Sha(DecodeProjectPayload(c, Raster::R16, size)), Sha(constant));
  EXPECT_EQ(Sha(DecodeProjectPayload(r, Raster::R16, size)), Sha(random));
}

// Blocks of several MiB are compressed in pieces side by side and stitched
// into one LZ4 block; whatever the data, it must decode to the same bytes.
TEST(ProjectPayload, LargeBlocksStitchedFromPiecesDecodeExactly) {
  const glm::ivec3 size(512, 256, 24);
  for (Fill fill : {Fill::Constant, Fill::Gradient, Fill::Mixed, Fill::Tokens, Fill::Random}) {
    const Raster block = MakeBlock(Raster::R16, size, fill, 3);
    BlockRecord record;
    ASSERT_TRUE(EncodeProjectPayload(block, 0, 0, record));
    const int32_t u = static_cast<int32_t>(block.GetDataSize());
    if (fill == Fill::Random) {
      EXPECT_EQ(IntAt(record, 0), -1);
    } else {
      EXPECT_GT(IntAt(record, 0), 0);
      EXPECT_LT(IntAt(record, 0), fill == Fill::Tokens ? u * 3 / 4 : fill == Fill::Mixed ? u / 2 : u / 20);
    }
    EXPECT_EQ(Sha(DecodeProjectPayload(record, Raster::R16, size)), Sha(block)) << int(fill);
  }
}

// The record as a reader gets it back from a file.
BlockRecord ReadBack(const BlockRecord& written) {
  QX::FileHandle file(new MemoryFileAppenable());
  BlockRecord read;
  EXPECT_TRUE(written.Write(file));
  EXPECT_EQ(file.GetSize(), written.GetRecordSize());
  file.Seek(0);
  EXPECT_TRUE(read.ReadHeader(file));
  EXPECT_TRUE(read.ReadPayload(file));
  EXPECT_EQ(read.GetHeader(), written.GetHeader());
  return read;
}

// A block compressed piece by piece as it is filled (pieces on several
// threads, in any order) is written from the pieces and must read back as the
// same bytes through the ordinary record reader and decoder; data the pieces
// cannot shrink is stored raw, and a piece never compressed falls back to the
// whole block.
TEST(ProjectPayload, PiecewiseRecordsReadBackAsTheirBlock) {
  const glm::ivec3 size(512, 64, 24);
  struct Case {
    Fill fill;
    size_t pieceBytes;
    bool skipOne;
  };
  const Case cases[] = {{Fill::Constant, 1 << 20, false}, {Fill::Gradient, 100000, false},
                        {Fill::Mixed, 65536, false},      {Fill::Mixed, 4096, false},
                        {Fill::Tokens, 65536, false},     {Fill::Tokens, 3000, false},
                        {Fill::Random, 1 << 18, false},   {Fill::Mixed, 1 << 18, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.fill) << " pieces of " << c.pieceBytes << (c.skipOne ? ", one missing" : ""));
    const Raster block = MakeBlock(Raster::R16, size, c.fill, 5);
    PiecewiseEncoder encoder(block.GetDataSize(), c.pieceBytes);
    ASSERT_TRUE(encoder.Valid());
    const size_t count = encoder.GetPieceCount();
    ASSERT_EQ(count, (block.GetDataSize() + c.pieceBytes - 1) / c.pieceBytes);
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(11));
    if (c.skipOne) order.pop_back();
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 3; ++t)
      threads.emplace_back([&, t] {
        for (size_t k = t; k < order.size(); k += 3) encoder.CompressPiece(Bytes(block), order[k]);
      });
    for (auto& thread : threads) thread.join();
    BlockRecord written;
    ASSERT_TRUE(encoder.Join(block, 1, 7, written));
    const BlockRecord read = ReadBack(written);
    const int32_t u = static_cast<int32_t>(block.GetDataSize());
    EXPECT_EQ(IntAt(read, 4), u);
    EXPECT_EQ(read.GetPayloadSize(), 8 + (IntAt(read, 0) == -1 ? u : IntAt(read, 0)));
    if (c.fill == Fill::Random) {
      EXPECT_EQ(IntAt(read, 0), -1);
    } else if (c.fill == Fill::Constant) {
      EXPECT_LT(IntAt(read, 0), u / 20);
    }
    EXPECT_EQ(Sha(DecodeProjectPayload(read, Raster::R16, size)), Sha(block));

    // Pieces compressed from short-lived copies of their bytes join without
    // the block into the same record; a missing piece then fails the join.
    PiecewiseEncoder alone(block.GetDataSize(), c.pieceBytes);
    for (size_t i : order) {
      const size_t begin = i * c.pieceBytes, end = std::min(block.GetDataSize(), begin + c.pieceBytes);
      std::vector<unsigned char> copy(Bytes(block) + begin, Bytes(block) + end);
      alone.CompressPieceFrom(copy.data(), i);
    }
    BlockRecord joined;
    ASSERT_EQ(alone.Join(Raster(), 1, 7, joined), !c.skipOne);
    if (c.skipOne) continue;
    const BlockRecord readJoined = ReadBack(joined);
    ASSERT_EQ(readJoined.GetPayloadSize(), read.GetPayloadSize());
    EXPECT_EQ(std::memcmp(readJoined.GetPayload().get(), read.GetPayload().get(), size_t(read.GetPayloadSize())), 0);
  }
  // The back end's whole-block encoding writes from its pieces the same way.
  for (Fill fill : {Fill::Gradient, Fill::Mixed, Fill::Tokens, Fill::Random}) {
    const Raster block = MakeBlock(Raster::R16, glm::ivec3(512, 256, 24), fill, 9);
    BlockRecord written;
    ASSERT_TRUE(EncodeProjectRecord(block, 0, 3, written));
    const BlockRecord read = ReadBack(written);
    EXPECT_EQ(IntAt(read, 0) == -1, fill == Fill::Random);
    EXPECT_EQ(Sha(DecodeProjectPayload(read, Raster::R16, glm::ivec3(512, 256, 24))), Sha(block)) << int(fill);
  }
}

// Pieces that a spill store's memory budget cannot hold wait in its file; the
// record written from there is the one written from memory, and a budget
// that holds some pieces mixes both. Pieces LZ4 cannot shrink are stored
// raw straight from the file. A store that cannot make its file fails the
// pieces, and so the join.
TEST(ProjectPayload, PiecesSetAsideInASpillFileWriteTheSameRecord) {
  vxtest::TempDir home;
  const std::filesystem::path folder = home.Path();
  const glm::ivec3 size(512, 64, 24);
  const size_t pieceBytes = 65536;
  struct Case {
    Fill fill;
    uint64_t budget;
  } cases[] = {{Fill::Mixed, 0}, {Fill::Mixed, 8u << 20}, {Fill::Gradient, 0}, {Fill::Random, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.fill) << " budget " << c.budget);
    const Raster block = MakeBlock(Raster::R16, size, c.fill, 4);
    auto spill = SpillStore::Create(folder, c.budget);
    PiecewiseEncoder inMemory(block.GetDataSize(), pieceBytes), spilled(block.GetDataSize(), pieceBytes, spill);
    for (size_t i = 0; i < inMemory.GetPieceCount(); ++i) {
      const size_t begin = i * pieceBytes, end = std::min(block.GetDataSize(), begin + pieceBytes);
      std::vector<unsigned char> copy(Bytes(block) + begin, Bytes(block) + end);
      inMemory.CompressPieceFrom(copy.data(), i);
      spilled.CompressPieceFrom(copy.data(), i);
    }
    BlockRecord a, b;
    ASSERT_TRUE(inMemory.Join(Raster(), 2, 9, a));
    ASSERT_TRUE(spilled.Join(Raster(), 2, 9, b));
    EXPECT_EQ(spill->GetSpilledBytes() > 0, c.budget < block.GetDataSize());
    EXPECT_LE(spill->GetHeldBytes(), c.budget);
    const BlockRecord readA = ReadBack(a), readB = ReadBack(b);
    EXPECT_EQ(Sha(DecodeProjectPayload(readB, Raster::R16, size)), Sha(block));
    if (c.fill == Fill::Random) {
      EXPECT_EQ(IntAt(readB, 0), -1);
      continue;
    }
    ASSERT_EQ(readA.GetPayloadSize(), readB.GetPayloadSize());
    EXPECT_EQ(std::memcmp(readA.GetPayload().get(), readB.GetPayload().get(), size_t(readA.GetPayloadSize())), 0);
  }
  const Raster block = MakeBlock(Raster::R16, size, Fill::Mixed, 6);
  auto lost = SpillStore::Create(folder / "missing", 0);
  PiecewiseEncoder encoder(block.GetDataSize(), pieceBytes, lost);
  for (size_t i = 0; i < encoder.GetPieceCount(); ++i) encoder.CompressPiece(Bytes(block), i);
  BlockRecord record;
  EXPECT_FALSE(encoder.Join(Raster(), 0, 0, record));
  EXPECT_TRUE(lost->HasFailed());
  EXPECT_NE(lost->GetError().find("missing"), std::string::npos) << lost->GetError();
}

// A joined block taken a piece at a time, each piece as soon as the ones
// before it are (the pieces compressed in any order), and written out is the
// very LZ4 block that Join writes from all of them; data the pieces cannot
// shrink come back whole, piece by piece, from what was taken. Pieces held
// within a spill store's budget or in its file alike.
TEST(ProjectPayload, PiecesTakenInOrderAreTheJoinedBlock) {
  vxtest::TempDir home;
  const glm::ivec3 size(512, 64, 24);
  struct Case {
    Fill fill;
    size_t pieceBytes;
    uint64_t budget;
  } cases[] = {{Fill::Constant, 1 << 18, 8u << 20}, {Fill::Gradient, 100000, 8u << 20}, {Fill::Mixed, 65536, 0},
               {Fill::Mixed, 4096, 8u << 20},       {Fill::Tokens, 3000, 8u << 20},    {Fill::Random, 1 << 18, 0},
               {Fill::Random, 65536, 8u << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.fill) << " pieces of " << c.pieceBytes << " budget " << c.budget);
    const Raster block = MakeBlock(Raster::R16, size, c.fill, 3);
    auto spill = SpillStore::Create(home.Path(), c.budget);
    PiecewiseEncoder taken(block.GetDataSize(), c.pieceBytes, spill), joined(block.GetDataSize(), c.pieceBytes);
    const size_t count = taken.GetPieceCount();
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    QX::FileHandle file(new MemoryFileAppenable());
    std::vector<BlockRecord::Part> parts;
    size_t next = 0;
    for (size_t i : order) {
      EXPECT_EQ(taken.GetPieceState(i), 0);
      taken.CompressPiece(Bytes(block), i);
      joined.CompressPiece(Bytes(block), i);
      EXPECT_EQ(taken.GetPieceState(i), 1);
      for (; next < count && taken.GetPieceState(next) == 1; ++next) taken.TakePieceParts(next, parts);
      ASSERT_TRUE(BlockRecord::WriteParts(file, parts));
      parts.clear();
    }
    ASSERT_EQ(next, count);
    const size_t lz4 = taken.TakeClosingParts(parts);
    ASSERT_TRUE(BlockRecord::WriteParts(file, parts));
    parts.clear();
    ASSERT_EQ(file.GetSize(), lz4);
    std::string bytes(lz4, '\0');
    file.Seek(0);
    ASSERT_TRUE(file.Read(bytes.data(), lz4));

    BlockRecord whole;
    ASSERT_TRUE(joined.Join(Raster(), 0, 1, whole));
    const BlockRecord read = ReadBack(whole);
    if (IntAt(read, 0) != -1) {
      ASSERT_EQ(size_t(IntAt(read, 0)), lz4);
      EXPECT_EQ(std::memcmp(read.GetPayload().get() + 8, bytes.data(), lz4), 0);
      continue;
    }
    // Stored raw: the taken block is no smaller than the data, which it
    // gives back a piece at a time.
    EXPECT_GE(lz4, block.GetDataSize());
    std::vector<BlockRecord::Part> raw;
    ASSERT_TRUE(taken.RawFromTaken(
        [&](uint64_t at, char* to, size_t n) {
          if (at > bytes.size() || n > bytes.size() - at) return false;
          std::memcpy(to, bytes.data() + at, n);
          return true;
        },
        raw));
    QX::FileHandle data(new MemoryFileAppenable());
    ASSERT_TRUE(BlockRecord::WriteParts(data, raw));
    ASSERT_EQ(data.GetSize(), block.GetDataSize());
    std::string back(block.GetDataSize(), '\0');
    data.Seek(0);
    ASSERT_TRUE(data.Read(back.data(), back.size()));
    EXPECT_EQ(std::memcmp(back.data(), Bytes(block), back.size()), 0);
  }
}

TEST(ProjectPayload, DamagedPayloadsDecodeToNothing) {
  const glm::ivec3 size(16, 16, 16);
  const Raster block = MakeBlock(Raster::R16, size, Fill::Gradient, 1);
  BlockRecord good;
  ASSERT_TRUE(EncodeProjectPayload(block, 0, 0, good));
  ASSERT_GT(IntAt(good, 0), 0);

  auto variant = [&](auto change) {
    std::shared_ptr<char[]> copy(new char[size_t(good.GetPayloadSize())]);
    std::memcpy(copy.get(), good.GetPayload().get(), size_t(good.GetPayloadSize()));
    int32_t payloadSize = good.GetPayloadSize();
    change(copy.get(), payloadSize);
    return DecodeProjectPayload(BlockRecord(copy, payloadSize, 0, 0, 0), Raster::R16, size);
  };
  vxtest::LogCapture log;
  // Compressed size beyond the payload.
  EXPECT_FALSE(variant([](char* p, int32_t& n) { int32_t v = n; std::memcpy(p, &v, 4); }).Valid());
  // Uncompressed size that is not this block's.
  EXPECT_FALSE(variant([](char* p, int32_t&) { int32_t v = 1 << 29; std::memcpy(p + 4, &v, 4); }).Valid());
  // Raw marker with a payload too short for the raw bytes.
  EXPECT_FALSE(variant([](char* p, int32_t&) { int32_t v = -1; std::memcpy(p, &v, 4); }).Valid());
  // LZ4 data cut short, and LZ4 data scrambled: the decoder stays inside both buffers.
  EXPECT_FALSE(variant([](char* p, int32_t& n) {
                 int32_t v = 20;
                 std::memcpy(p, &v, 4);
                 n = 28;
               }).Valid());
  EXPECT_FALSE(variant([](char* p, int32_t& n) {
                 for (int i = 8; i < n; i += 3) p[i] = static_cast<char>(0xF0);
               }).Valid());
  // The wrong voxel type for the stored size.
  EXPECT_FALSE(DecodeProjectPayload(good, Raster::R8, size).Valid());
}

class BlockFileTest : public ::testing::Test {
 protected:
  vxtest::TempDir dir;
};

struct FileCase {
  const char* name;
  DataType type;
  Channels channels;
  glm::ivec3 blockSize;
};

// 16-bit bricks, and an RGB 8-bit one whose rows carry padding.
const FileCase kFileCases[] = {
    {"r16", UINT16, SingleChannel, {16, 16, 8}},
    {"rgb8", UINT8, ThreeChannels, {5, 4, 3}},
    {"r16large", UINT16, SingleChannel, {512, 256, 12}},
};

TEST_F(BlockFileTest, WrittenFilesParseWithThePythonReader) {
  for (const FileCase& c : kFileCases) {
    const MainHeader header = Header(c.blockSize, 2, 1, c.channels, c.type);
    const Raster::DataType type = header.GetRasterType();
    std::vector<Block> blocks = {
        {0, 0, MakeBlock(type, c.blockSize, Fill::Constant, 9)},
        {0, 5, MakeBlock(type, c.blockSize, Fill::Random, 2)},
        {1, 8, MakeBlock(type, c.blockSize, Fill::Gradient, 4)},
        {1, 0, MakeBlock(type, c.blockSize, Fill::Gradient, 5)},
    };
    const std::string path = dir.File(std::string(c.name) + ".vxg");
    WriteFile(path, header, blocks);

    std::ostringstream expected;
    expected << R"({"firstHeader": {"magic": "vxnt", "version": 2}, "mainHeader": {"blockSize": [)"
             << c.blockSize.x << ", " << c.blockSize.y << ", " << c.blockSize.z
             << R"(], "frameCount": 2, "pyramidHeight": 1, "channels": )" << int(c.channels)
             << R"(, "dataType": )" << int(c.type) << R"(}, "records": [)";
    uint64_t offset = IO_FIRST_RECORD_POSITION;
    for (size_t i = 0; i < blocks.size(); ++i) {
      BlockRecord record;
      ASSERT_TRUE(EncodeProjectPayload(blocks[i].raster, blocks[i].frame, blocks[i].id, record));
      expected << (i ? ", " : "") << R"({"offset": )" << offset << R"(, "frame": )" << blocks[i].frame
               << R"(, "id": )" << blocks[i].id << R"(, "payloadSize": )" << record.GetPayloadSize()
               << R"(, "sha256": ")" << Sha(blocks[i].raster) << R"("})";
      offset += record.GetRecordSize();
    }
    expected << R"(], "index": {"slotCount": 32, "nodesPerFrame": 9, "usedSlots": [0, 5, 9, 17], "tableSize": 280},)"
             << R"( "trailer": {"indexOffset": )" << offset << R"(, "magic": "INDX"}})";
    EXPECT_ORACLE_OK(vxtest::RunOracle("blockfile.py", {"expect", path, expected.str()})) << c.name;
  }
}

TEST_F(BlockFileTest, PythonWrittenFilesReadVoxelForVoxel) {
  for (const FileCase& c : kFileCases) {
    const MainHeader header = Header(c.blockSize, 2, 2, c.channels, c.type);
    const Raster::DataType type = header.GetRasterType();
    const std::vector<Block> blocks = {
        {0, 0, MakeBlock(type, c.blockSize, Fill::Gradient, 1)},
        {0, 72, MakeBlock(type, c.blockSize, Fill::Random, 3)},
        {1, 6, MakeBlock(type, c.blockSize, Fill::Constant, 200)},
    };
    std::ostringstream spec;
    spec << R"({"blockSize": [)" << c.blockSize.x << ", " << c.blockSize.y << ", " << c.blockSize.z
         << R"(], "frameCount": 2, "pyramidHeight": 2, "channels": )" << int(c.channels) << R"(, "dataType": )"
         << int(c.type) << R"(, "blocks": [)";
    for (size_t i = 0; i < blocks.size(); ++i) {
      const std::string raw = dir.File(std::string(c.name) + std::to_string(i) + ".raw");
      vxtest::WriteFile(raw, std::string(reinterpret_cast<const char*>(Bytes(blocks[i].raster)),
                                         blocks[i].raster.GetDataSize()));
      spec << (i ? ", " : "") << R"({"frame": )" << blocks[i].frame << R"(, "id": )" << blocks[i].id
           << R"(, "data": ")" << raw << R"("})";
    }
    spec << "]}";
    const std::string specPath = dir.File(std::string(c.name) + ".json");
    vxtest::WriteFile(specPath, spec.str());
    const std::string path = dir.File(std::string(c.name) + "-py.vxg");
    ASSERT_ORACLE_OK(vxtest::RunOracle("blockfile.py", {"write", path, specPath}));

    QX::FileHandle file = OpenDisk(path, QX::IFile::FILE_READ);
    BlockFileInfo info;
    IndexStatus status;
    ASSERT_TRUE(ReadBlockFileInfo(file, info, &status)) << c.name;
    EXPECT_EQ(info.header.blockSize, c.blockSize);
    EXPECT_EQ(info.header.frameCount, 2);
    EXPECT_EQ(info.index.GetSlotCount(), 256);
    EXPECT_EQ(info.index.GetNodesPerFrame(), 73);
    for (const Block& block : blocks) {
      const Raster read = ReadBlock(file, info, block.frame, block.id);
      ASSERT_TRUE(read.Valid()) << c.name << " block " << block.id;
      EXPECT_EQ(read.GetDataType(), type);
      EXPECT_EQ(read.GetSize(), c.blockSize);
      ASSERT_EQ(read.GetDataSize(), block.raster.GetDataSize());
      EXPECT_EQ(std::memcmp(Bytes(read), Bytes(block.raster), read.GetDataSize()), 0) << c.name << " " << block.id;
    }
    // A block never written: slot offset 0, no record there.
    vxtest::LogCapture log;
    EXPECT_FALSE(ReadBlock(file, info, 0, 3).Valid());
    EXPECT_TRUE(log.Contains("but it was zero."));
  }
}

TEST_F(BlockFileTest, OneFrameHeightThreeIndexTable) {
  const std::string path = dir.File("h3.vxg");
  const glm::ivec3 size(8, 8, 8);
  WriteFile(path, Header(size, 1, 3, SingleChannel, UINT16),
            {{0, 584, MakeBlock(Raster::R16, size, Fill::Gradient, 0)}});
  const std::string bytes = vxtest::ReadFile(path);
  ASSERT_GT(bytes.size(), 8216u);
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "INDX");
  uint64_t indexOffset = 0;
  std::memcpy(&indexOffset, bytes.data() + bytes.size() - 12, 8);
  EXPECT_EQ(bytes.size() - indexOffset, 8216u);
  EXPECT_ORACLE_OK(vxtest::RunOracle(
      "blockfile.py",
      {"expect", path, R"({"index": {"slotCount": 1024, "nodesPerFrame": 585, "usedSlots": [584], "tableSize": 8216}})"}));
}

TEST_F(BlockFileTest, TruncatedForeignAndBrokenFilesGiveAStatus) {
  const std::string good = dir.File("good.vxg");
  const glm::ivec3 size(16, 16, 16);
  WriteFile(good, Header(size, 1, 1, SingleChannel, UINT16),
            {{0, 0, MakeBlock(Raster::R16, size, Fill::Random, 1)}, {0, 1, MakeBlock(Raster::R16, size, Fill::Random, 2)}});
  const std::string bytes = vxtest::ReadFile(good);
  const size_t tableSize = 24 + 8 * 16;

  auto statusOf = [&](const std::string& content) {
    const std::string path = dir.File("case.vxg");
    vxtest::WriteFile(path, content);
    QX::FileHandle file = OpenDisk(path, QX::IFile::FILE_READ);
    BlockFileInfo info;
    IndexStatus status = IndexStatus::Found;
    const bool ok = ReadBlockFileInfo(file, info, &status);
    return std::make_pair(ok, status);
  };
  auto patched = [&](size_t position, const void* value, size_t size) {
    std::string copy = bytes;
    copy.replace(position, size, static_cast<const char*>(value), size);
    return copy;
  };
  vxtest::LogCapture log;
  EXPECT_EQ(statusOf(bytes), std::make_pair(true, IndexStatus::Found));
  // Cut inside the last record: the writer never finished.
  EXPECT_EQ(statusOf(bytes.substr(0, bytes.size() - tableSize - 100)), std::make_pair(false, IndexStatus::NoIndex));
  EXPECT_EQ(statusOf(bytes.substr(0, 20)).first, false);
  EXPECT_EQ(statusOf("").first, false);
  EXPECT_EQ(statusOf(std::string(4096, '\x7f')).first, false);
  // A newer format version, and a version word with upper bits set.
  const uint32_t v3 = 3, vHigh = 0x00010002;
  EXPECT_EQ(statusOf(patched(4, &v3, 4)).first, false);
  EXPECT_EQ(statusOf(patched(4, &vHigh, 4)).first, false);
  // A main header out of range.
  const int32_t height = 12, zero = 0;
  EXPECT_EQ(statusOf(patched(24, &height, 4)).first, false);
  EXPECT_EQ(statusOf(patched(8, &zero, 4)).first, false);
  // Trailer pointing elsewhere, an offset count far beyond the file, and a
  // slot pointing into the index table itself.
  const uint64_t wrong = 40;
  EXPECT_EQ(statusOf(patched(bytes.size() - 12, &wrong, 8)), std::make_pair(false, IndexStatus::Broken));
  const int32_t huge = 1 << 29;
  const size_t table = bytes.size() - tableSize;
  EXPECT_EQ(statusOf(patched(table + 8, &huge, 4)), std::make_pair(false, IndexStatus::Broken));
  EXPECT_EQ(statusOf(patched(table, &huge, 4)), std::make_pair(false, IndexStatus::Broken));
  const uint64_t intoTable = table + 8;
  EXPECT_EQ(statusOf(patched(table + 12, &intoTable, 8)), std::make_pair(false, IndexStatus::Broken));
}

TEST_F(BlockFileTest, RecordThatLiesAboutItsBlockIsRefused) {
  const std::string path = dir.File("lie.vxg");
  const glm::ivec3 size(8, 8, 8);
  WriteFile(path, Header(size, 1, 1, SingleChannel, UINT16), {{0, 2, MakeBlock(Raster::R16, size, Fill::Random, 1)}});
  QX::FileHandle file = OpenDisk(path, QX::IFile::FILE_READ);
  BlockFileInfo info;
  ASSERT_TRUE(ReadBlockFileInfo(file, info));
  // Point slot 3 at the record of block 2.
  info.index.SetOffset(0, 3, info.index.GetOffset(0, 2));
  vxtest::LogCapture log;
  EXPECT_FALSE(ReadBlock(file, info, 0, 3).Valid());
  EXPECT_TRUE(log.Contains("holds block 2 of frame 0, not block 3"));
  EXPECT_TRUE(ReadBlock(file, info, 0, 2).Valid());
}

}  // namespace
