/*
 * Checks QX::FileHandle on top of memory files and disk files: shared ownership, typed values,
 * strings, whole-file reads and LZ4 blocks. Broken records are built by hand and read through both
 * a memory view and a disk file, so both kinds have to hold the same bounds. A block is a 32-bit
 * count followed by its bytes, where a positive count means compressed data, and -1 or 0 means raw
 * data. Python's lz4 module serves as an independent judge of that layout in both directions.
 */
#include "qxframework/qxfilesystem/filehandle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using QX::FileHandle;
using QX::IFile;

FileHandle MemoryHandle() {
  // The handle takes over the new file object; the last copy of the handle disposes of it.
  return FileHandle(new MemoryFileAppenable());
}

FileHandle ViewOf(const std::string& bytes) {
  // Nothing is copied, so the string must outlive the handle. Callers keep it in a named variable
  // for that reason.
  return FileHandle(new MemoryFileNoCopy(bytes.data(), bytes.size()));
}

std::string Bytes(const FileHandle& handle) {
  return std::string(handle.GetPointerConst(), handle.GetSize());
}

std::string Int32Bytes(int32_t value) {
  std::string bytes(4, '\0');
  // Copies the machine's own byte order, which is the little-endian order of the records on the
  // platforms this runs on.
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

size_t OpenDescriptors() {
  size_t count = 0;
  // Linux lists one entry per open descriptor. The one opened for this listing is counted too, so
  // only the difference between two calls means something.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A CT-like 16-bit volume: a smooth gradient with a little deterministic noise.
std::string SmoothVolume(size_t voxels) {
  std::string bytes(voxels * 2, '\0');
  // A fixed seed gives the same bytes in every run.
  std::mt19937 noise(7);
  for (size_t i = 0; i < voxels; ++i) {
    // Voxel 65537, for example, is 1000 + 1 * 4 + 1 * 16 plus noise of 0 to 3, so 1020 to 1023.
    // With the 1 << 20 voxels used below the values stay under 2300, well within 16 bits.
    const uint16_t value = static_cast<uint16_t>(1000 + (i % 256) * 4 + (i / 65536) * 16 + noise() % 4);
    std::memcpy(&bytes[i * 2], &value, 2);
  }
  return bytes;
}

// Bytes without repetition, which LZ4 cannot shrink; they bring out the raw form of a block.
std::string RandomBytes(size_t count) {
  std::mt19937 random(11);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

TEST(FileHandleTest, EmptyHandleIsNotValid) {
  EXPECT_FALSE(FileHandle().Valid());
  EXPECT_TRUE(MemoryHandle().Valid());
  // A handle around a file that failed to open is as invalid as an empty one.
  EXPECT_FALSE(FileHandle(new QX::StdioFile("/nonexistent/x", IFile::FILE_READ)).Valid());
}

TEST(FileHandleTest, CopiesShareTheStreamUntilTheLastOneGoes) {
  vxtest::TempDir dir;
  const std::string path = dir.File("geteilt 日本.bin");
  const size_t before = OpenDescriptors();
  FileHandle first(new QX::StdioFile(path, IFile::FILE_WRITE_UPDATE), path);
  FileHandle second = first;
  FileHandle third;
  third = second;
  // Three handles but one descriptor: copying and assigning share the open file instead of opening
  // it again.
  EXPECT_EQ(OpenDescriptors(), before + 1);
  EXPECT_EQ(third.GetPath(), path);
  EXPECT_TRUE(first.Write("ab", 2));
  EXPECT_EQ(second.Tell(), 2u);  // one position for all copies
  EXPECT_TRUE(second.Write("cd", 2));
  // Assigning an empty handle gives up this one's share.
  first = FileHandle();
  second = FileHandle();
  EXPECT_EQ(OpenDescriptors(), before + 1);  // still open through the third
  third.Seek(0);
  char buffer[4];
  EXPECT_TRUE(third.Read(buffer, 4));
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  third = FileHandle();
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(vxtest::ReadFile(path), "abcd");
}

// Appends handed to the disk and dropped from the cache while writing goes
// on, then a rewrite of a dropped range (a header), read back through the
// handle and independently.
TEST(FileHandleTest, WriteBehindKeepsEveryByte) {
  vxtest::TempDir dir;
  const std::string path = dir.File("behind.bin");
  const std::string data = RandomBytes(size_t(3) << 20);
  std::string expected = data;
  FileHandle handle(new QX::StdioFile(path, IFile::FILE_WRITE_UPDATE), path);
  // 3 MiB in three pieces of exactly 1 MiB, so no remainder is left for the loop to overrun.
  const size_t piece = data.size() / 3;
  for (size_t at = 0; at < data.size(); at += piece) {
    ASSERT_TRUE(handle.Write(data.data() + at, piece));
    // The end is exclusive: the range covers the piece just written and not the byte after it.
    handle.WriteBehind(at, at + piece);
  }
  // Offset 4101 lies inside the first piece and not on a page boundary, so the rewrite touches
  // part of a page that was already handed over.
  handle.Seek(4096 + 5);
  ASSERT_TRUE(handle.Write("header", 6));
  expected.replace(4096 + 5, 6, "header");
  handle.WriteBehind(4096 + 5, 4096 + 11);
  handle.Seek(data.size());
  ASSERT_TRUE(handle.Write("tail", 4));
  expected += "tail";
  ASSERT_TRUE(handle.Sync());
  EXPECT_EQ(handle.ReadAll(), expected);
  handle = FileHandle();
  EXPECT_EQ(vxtest::ReadFile(path), expected);
  FileHandle memory = MemoryHandle();
  ASSERT_TRUE(memory.Write("ab", 2));
  // On a memory file the call has to leave the contents as they are.
  memory.WriteBehind(0, 2);
  EXPECT_EQ(Bytes(memory), "ab");
}

TEST(FileHandleTest, WidePathIsKeptAsUtf8) {
  // The micro sign becomes two bytes in UTF-8 and the emoji, which lies above the 16-bit range,
  // becomes four.
  FileHandle handle(new MemoryFileAppenable(), std::wstring(L"Bilder \u00B5m \U0001F600.dat"));
  EXPECT_EQ(handle.GetPath(), "Bilder µm 😀.dat");
}

TEST(FileHandleTest, TypedValuesAreLittleEndianOfTheirOwnWidth) {
  FileHandle handle = MemoryHandle();
  EXPECT_TRUE(handle.WriteByte(-2));
  EXPECT_TRUE(handle.WriteInt(1));
  EXPECT_TRUE(handle.WriteUInt(0xA1B2C3D4u));
  EXPECT_TRUE(handle.WriteInt16(-3));
  EXPECT_TRUE(handle.WriteUInt16(0x1234));
  EXPECT_TRUE(handle.WriteInt64(-5));
  EXPECT_TRUE(handle.WriteUInt64(1));
  EXPECT_TRUE(handle.WriteFloat(1.5f));
  EXPECT_TRUE(handle.WriteDouble(-0.25));
  EXPECT_TRUE(handle.WriteBool(true));
  // Parts with zero bytes are given a length, because a plain literal would end at the first zero.
  // The widths add up to 1 + 4 + 4 + 2 + 2 + 8 + 8 + 4 + 8 + 1 = 42 bytes, with no padding between
  // the values.
  const std::string expected = std::string("\xFE", 1) + std::string("\x01\0\0\0", 4) + "\xD4\xC3\xB2\xA1" +
                               "\xFD\xFF" + "\x34\x12" + "\xFB\xFF\xFF\xFF\xFF\xFF\xFF\xFF" +
                               std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("\0\0\xC0\x3F", 4) +
                               std::string("\0\0\0\0\0\0\xD0\xBF", 8) + "\x01";
  EXPECT_EQ(Bytes(handle), expected);

  handle.Seek(0);
  int8_t i8;
  int32_t i32;
  uint32_t u32;
  int16_t i16;
  uint16_t u16;
  int64_t i64;
  uint64_t u64;
  float f;
  double d;
  bool b = false;
  // The reads must come in the order of the writes, since nothing in the data marks the types; &&
  // keeps that order and stops at the first failure.
  EXPECT_TRUE(handle.ReadByte(i8) && handle.ReadInt(i32) && handle.ReadUInt(u32) && handle.ReadInt16(i16) &&
              handle.ReadUInt16(u16) && handle.ReadInt64(i64) && handle.ReadUInt64(u64) &&
              handle.ReadFloat(f) && handle.ReadDouble(d) && handle.ReadBool(b));
  EXPECT_EQ(i8, -2);
  EXPECT_EQ(i32, 1);
  EXPECT_EQ(u32, 0xA1B2C3D4u);
  EXPECT_EQ(i16, -3);
  EXPECT_EQ(u16, 0x1234);
  EXPECT_EQ(i64, -5);
  EXPECT_EQ(u64, 1u);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(d, -0.25);
  EXPECT_TRUE(b);
  EXPECT_FALSE(handle.ReadInt(i32));  // at the end

  const std::string two = "\x02";
  FileHandle view = ViewOf(two);
  b = false;
  // The stored byte is 2, and it still has to arrive as a proper true.
  EXPECT_TRUE(view.ReadBool(b));
  EXPECT_TRUE(b);
}

TEST(FileHandleTest, WriteStringWritesOnlyTheBytes) {
  FileHandle handle = MemoryHandle();
  EXPECT_TRUE(handle.WriteString("abc"));
  EXPECT_EQ(Bytes(handle), "abc");

  // ReadString expects a 32-bit length in front, which WriteString does not write, so the record
  // is put together by hand.
  const std::string record = Int32Bytes(5) + "hello" + Int32Bytes(0);
  FileHandle view = ViewOf(record);
  std::string text;
  EXPECT_TRUE(view.ReadString(text));
  EXPECT_EQ(text, "hello");
  // Length 0 is a valid string: it succeeds and replaces the earlier "hello".
  EXPECT_TRUE(view.ReadString(text));
  EXPECT_EQ(text, "");
  EXPECT_FALSE(view.ReadString(text));  // no length left
}

TEST(FileHandleTest, HostileStringLengthsNeverReadPastTheData) {
  vxtest::TempDir dir;
  // Five bytes follow the length, so 6 is the smallest count that is too large; the others are
  // negative or far beyond the data.
  for (int32_t length : {-1, INT32_MIN, 6, 1 << 30, INT32_MAX}) {
    SCOPED_TRACE(length);
    const std::string record = Int32Bytes(length) + "hello";
    const std::string path = dir.File("string.bin");
    vxtest::WriteFile(path, record);
    for (FileHandle handle : {ViewOf(record), FileHandle(new QX::StdioFile(path, IFile::FILE_READ))}) {
      std::string text = "untouched";
      EXPECT_FALSE(handle.ReadString(text));
      EXPECT_EQ(text, "untouched");
      // The four bytes of the length are consumed, and nothing after them.
      EXPECT_EQ(handle.Tell(), 4u);
    }
  }
}

TEST(FileHandleTest, ReadAllReturnsTheWholeFileAndKeepsThePosition) {
  vxtest::TempDir dir;
  const std::string content = RandomBytes(100);
  const std::string path = dir.File("alles.bin");
  vxtest::WriteFile(path, content);
  for (FileHandle handle : {ViewOf(content), FileHandle(new QX::StdioFile(path, IFile::FILE_READ))}) {
    char first[10];
    ASSERT_TRUE(handle.Read(first, 10));
    EXPECT_EQ(handle.ReadAll(), content);
    EXPECT_EQ(handle.Tell(), 10u);
  }
  // A stream that cannot be read gives what was delivered: nothing.
  FileHandle writer(new QX::StdioFile(path, IFile::FILE_APPEND));
  // Opened for appending only, so reading fails and the result is empty.
  EXPECT_EQ(writer.ReadAll(), "");
}

TEST(FileHandleCompressedTest, BlockLayout) {
  struct Case {
    const char* name;
    std::string data;
    bool compressed;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"zeros", std::string(1000, '\0'), true},
      {"random", RandomBytes(1000), false},
      {"volume", SmoothVolume(100000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileHandle handle = MemoryHandle();
    EXPECT_TRUE(handle.WriteCompressed(c.data.data(), c.data.size()));
    const std::string stored = Bytes(handle);
    // Even an empty block has its count.
    ASSERT_GE(stored.size(), 4u);
    int32_t n;
    std::memcpy(&n, stored.data(), 4);
    if (c.compressed) {
      EXPECT_GT(n, 0);
      EXPECT_LT(static_cast<size_t>(n), c.data.size());
      EXPECT_EQ(stored.size(), 4u + n);
    } else {
      EXPECT_EQ(n, -1);
      // For the 1000 random bytes that is 1004 in total; for the empty block it is the count
      // alone.
      EXPECT_EQ(stored, Int32Bytes(-1) + c.data);  // never more than 4 bytes over
    }
    handle.Seek(0);
    // The extra byte is a guard: it must still be '#' after the read.
    std::string back(c.data.size() + 1, '#');
    size_t done = 0;
    EXPECT_TRUE(handle.ReadCompressed(back.data(), c.data.size(), &done));
    EXPECT_EQ(done, c.data.size());
    EXPECT_EQ(back, c.data + "#");
    // The position ends exactly behind the block, so another one could follow it directly.
    EXPECT_EQ(handle.Tell(), stored.size());
  }
  // Stored data is also accepted under a count of 0.
  const std::string zeroCount = Int32Bytes(0) + "abc";
  char back[3];
  EXPECT_TRUE(ViewOf(zeroCount).ReadCompressed(back, 3));
  EXPECT_EQ(std::string(back, 3), "abc");
}

// Blocks that do not match the size the reader expects, or that lie about
// their stored count: false, and not one byte past size is touched.
TEST(FileHandleCompressedTest, BrokenBlocksNeverReadOrWritePastTheData) {
  const std::string data = SmoothVolume(500);  // 1000 bytes
  FileHandle writer = MemoryHandle();
  ASSERT_TRUE(writer.WriteCompressed(data.data(), data.size()));
  const std::string block = Bytes(writer);
  int32_t n;
  std::memcpy(&n, block.data(), 4);
  // The cases below vary a positive count. For a raw block, n + 10 or n - 5 would mean something
  // else.
  ASSERT_GT(n, 0);
  const std::string payload = block.substr(4);
  std::string garbage = payload;
  // Damages every third byte but keeps the length, so the count still matches and the decoder
  // itself has to notice.
  for (size_t i = 0; i < garbage.size(); i += 3) garbage[i] = static_cast<char>(0xF0);

  struct Case {
    const char* name;
    std::string stored;
    // What the reader claims to expect. The intact block decodes to 1000 bytes, so both 500 and
    // 2000 have to fail.
    size_t size;
  };
  const Case cases[] = {
      {"decodes to more than size", block, 500},
      {"decodes to less than size", block, 2000},
      {"count past the end of the data", Int32Bytes(n + 10) + payload, 1000},
      {"count far beyond any block", Int32Bytes(INT32_MAX) + payload, 1000},
      {"count shorter than the block", Int32Bytes(n - 5) + payload, 1000},
      {"corrupted stored bytes", Int32Bytes(n) + garbage, 1000},
      {"truncated stored bytes", block.substr(0, block.size() - 7), 1000},
      {"truncated raw bytes", Int32Bytes(-1) + "abc", 10},
      {"no count", "ab", 10},
  };
  vxtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("block.bin");
    vxtest::WriteFile(path, c.stored);
    for (FileHandle reader : {ViewOf(c.stored), FileHandle(new QX::StdioFile(path, IFile::FILE_READ))}) {
      // 64 guard bytes behind the expected size reveal a write past it.
      std::string destination(c.size + 64, '#');
      // Larger than any size in the table, so a count left unset on failure would break the check
      // below.
      size_t done = 99999;
      EXPECT_FALSE(reader.ReadCompressed(destination.data(), c.size, &done));
      EXPECT_LE(done, c.size);
      EXPECT_EQ(destination.substr(c.size), std::string(64, '#'));
      EXPECT_LE(reader.Tell(), c.stored.size());
    }
  }
}

TEST(FileHandleCompressedTest, SizesAtTheLz4LimitAreRefused) {
  vxtest::LogCapture log;
  const size_t limit = FileHandle::kMaxBlockSize;
  FileHandle handle = MemoryHandle();
  char byte = 0;
  // The buffer holds a single byte, so the size has to be judged before the data is read.
  EXPECT_FALSE(handle.WriteCompressed(&byte, limit));  // refused before any byte is touched
  EXPECT_EQ(handle.GetSize(), 0u);
  const std::string stored = Int32Bytes(-1) + "abc";
  FileHandle reader = ViewOf(stored);
  EXPECT_FALSE(reader.ReadCompressed(&byte, limit));
  // Refused before the count is read, so the position has not moved.
  EXPECT_EQ(reader.Tell(), 0u);
  EXPECT_TRUE(log.Contains("too large"));
}

TEST(FileHandleCompressedTest, PythonLz4ReadsOurBlocksAndWeReadItsBlocks) {
  vxtest::TempDir dir;
  const std::string data = SmoothVolume(1 << 20);  // 2 MiB of 16-bit voxels
  const std::string rawPath = dir.File("Bilder µm 日本.raw");
  const std::string blockPath = dir.File("Bilder µm 日本.lz4block");
  const std::string theirsPath = dir.File("python 😀.lz4block");
  vxtest::WriteFile(rawPath, data);
  {
    // The inner scope closes the file, so that Python finds the complete block on disk.
    FileHandle handle(new QX::StdioFile(blockPath, IFile::FILE_WRITE), blockPath);
    ASSERT_TRUE(handle.WriteCompressed(data.data(), data.size()));
  }
  // The script checks our count and payload, then compresses the same data with a different
  // encoder setting and frames it with the same little-endian count. Without store_size=False, lz4
  // would put a size field of its own in front, which is not part of this layout.
  const char* oracle = R"(
import struct, sys, lz4.block
raw = open(sys.argv[1], 'rb').read()
block = open(sys.argv[2], 'rb').read()
n, = struct.unpack('<i', block[:4])
assert 0 < n < len(raw), n
assert len(block) == 4 + n, (len(block), n)
assert lz4.block.decompress(block[4:], uncompressed_size=len(raw)) == raw, 'content differs'
theirs = lz4.block.compress(raw, mode='high_compression', compression=9, store_size=False)
open(sys.argv[3], 'wb').write(struct.pack('<i', len(theirs)) + theirs)
)";
  ASSERT_ORACLE_OK(vxtest::RunPython(oracle, {rawPath, blockPath, theirsPath}));
  FileHandle theirs(new QX::StdioFile(theirsPath, IFile::FILE_READ), theirsPath);
  std::string back(data.size(), '\0');
  EXPECT_TRUE(theirs.ReadCompressed(back.data(), back.size()));
  // Compared as a bool, so that a failure does not print 2 MiB of binary data.
  EXPECT_TRUE(back == data);
}

}  // namespace
