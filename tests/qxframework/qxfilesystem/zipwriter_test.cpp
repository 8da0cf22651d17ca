/*
 * Tests QX::ZipWriter by checking the exact bytes of small archives and by having other programs
 * read larger ones. Items go through AddItems into a writer on a memory buffer or a disk file,
 * Close adds the central directory and end records, and only then is the result examined. The
 * judges are the Python oracle and zipfile, unzip and zipinfo, and QX::ZipReader. Other tests
 * cover refused input, streams that run out of space, and counts and sizes too large for the
 * classic fields.
 */
#include "qxframework/qxfilesystem/zipwriter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/zipformat.h"
#include "qxframework/qxfilesystem/zipreader.h"
#include "support/logcapture.h"
#include "qxframework/qxfilesystem/ziptestsupport.h"

using ziptest::Item;

namespace {

// Only scrambled items depend on it; plain ones in the same archive can be read without it.
const char* kPassword = "slide show key";

bool AddItems(QX::ZipWriter& writer, const std::vector<Item>& items) {
  bool ok = true;
  for (const Item& item : items) {
    // The add stands left of &&, so every item is tried even after one has failed. The result is
    // true only if all of them were added.
    ok = (item.IsFolder() ? writer.AddDirectory(item.name.c_str())
                          : writer.AddFile(item.name, ziptest::MemorySource(item.data), item.method, item.scramble)) &&
         ok;
  }
  return ok;
}

bool WriteArchive(const std::string& path, const std::vector<Item>& items, const char* password = kPassword) {
  QX::ZipWriter writer(QX::FileHandle(new QX::StdioFile(path, QX::IFile::FILE_WRITE), path), password);
  const bool added = AddItems(writer, items);
  // Close stands first so that it runs even when an add has failed. The writer and its handle are
  // gone on return, before a caller opens the path for reading.
  return writer.Close() && added;
}

// Uses no password and copies the bytes only after Close, when the end records are in place. Byte
// offsets in the tests refer to this string, whose first byte is the first local header.
std::string ArchiveBytes(const std::vector<Item>& items) {
  QX::FileHandle archive = ziptest::MemoryArchive();
  QX::ZipWriter writer(archive);
  EXPECT_TRUE(AddItems(writer, items));
  EXPECT_TRUE(writer.Close());
  return ziptest::Content(archive);
}

// These three read a field at a byte offset. They check no bounds, so tests assert the archive's
// size before using them.
uint16_t U16(const std::string& b, size_t at) { return QX::zip::LoadU16(reinterpret_cast<const unsigned char*>(b.data() + at)); }
uint32_t U32(const std::string& b, size_t at) { return QX::zip::LoadU32(reinterpret_cast<const unsigned char*>(b.data() + at)); }
uint64_t U64(const std::string& b, size_t at) { return QX::zip::LoadU64(reinterpret_cast<const unsigned char*>(b.data() + at)); }

// Stored and deflated files of several shapes below folders, non-ASCII names
// in both stored forms (code page 437 and UTF-8).
std::vector<Item> StandardItems() {
  // Each folder comes before its contents, as the reader requires. The é in "café" exists in code
  // page 437, while the Japanese characters of the last name do not and need UTF-8.
  return {
      {"shaders/", "", 0},
      {"shaders/deep/", "", 0},
      {"readme.txt", "hello", 0},
      {"shaders/volume.fs", ziptest::TextBytes(200000), 8},
      {"shaders/deep/noise.bin", ziptest::RandomBytes(70001, 1), 8},
      {"shaders/deep/raw.bin", ziptest::RandomBytes(4099, 2), 0},
      {"empty-stored", "", 0},
      {"empty-deflated", "", 8},
      {"shaders/caf\xC3\xA9.txt", "latin", 8},
      {"shaders/\xE6\x97\xA5\xE6\x9C\xAC.txt", "utf-8 name", 0},
  };
}

}  // namespace

TEST(ZipWriter, EmptyArchiveHoldsOnlyTheEndRecords) {
  const std::string bytes = ArchiveBytes({});
  // 98 = 56 for the ZIP64 end record + 20 for its locator + 22 for the classic end record, which
  // puts them at offsets 0, 56 and 76. The tests below reuse this sum as the fixed tail of an
  // archive.
  ASSERT_EQ(bytes.size(), 98u);
  EXPECT_EQ(U32(bytes, 0), 0x06064B50u);  // ZIP64 record at P = 0
  EXPECT_EQ(U64(bytes, 48), 0u);
  EXPECT_EQ(U32(bytes, 56), 0x07064B50u);
  // The locator starts at 56, and its field at 8 holds the position of the ZIP64 record, here 0.
  EXPECT_EQ(U64(bytes, 64), 0u);
  EXPECT_EQ(U32(bytes, 76), 0x06054B50u);
}

TEST(ZipWriter, SmallStoredFileHasTheStandardLayout) {
  // No ZIP64 field where nothing overflows: local 30 + 3 + 5, central 46 + 3.
  const std::string bytes = ArchiveBytes({{"abc", "12345", 0}});
  // The three parts start at 0 (local header, name, data), 38 (central directory) and 38 + 49 = 87
  // (end records). The ZIP64 end record is present even in so small an archive.
  ASSERT_EQ(bytes.size(), 38u + 49u + 98u);
  EXPECT_EQ(U32(bytes, 0), 0x04034B50u);
  EXPECT_EQ(U16(bytes, 4), 20u);  // version needed
  EXPECT_EQ(U32(bytes, 14), 0xCBF53A1Cu);  // CRC-32 of "12345"
  EXPECT_EQ(U32(bytes, 18), 5u);
  EXPECT_EQ(U32(bytes, 22), 5u);
  EXPECT_EQ(U16(bytes, 28), 0u);  // no extra field
  EXPECT_EQ(bytes.substr(30, 8), "abc12345");
  EXPECT_EQ(U32(bytes, 38), 0x02014B50u);
  // In the central header, the version needed is at 6, the extra field length at 30 and the local
  // header offset at 42.
  EXPECT_EQ(U16(bytes, 38 + 6), 20u);
  EXPECT_EQ(U16(bytes, 38 + 30), 0u);
  EXPECT_EQ(U32(bytes, 38 + 42), 0u);  // local header offset
  EXPECT_EQ(U32(bytes, 87), 0x06064B50u);
  EXPECT_EQ(U64(bytes, 87 + 40), 49u);  // central directory size
  EXPECT_EQ(U64(bytes, 87 + 48), 38u);  // and offset
  // The locator follows the 56-byte ZIP64 record, so it starts at 143; its field at 8 must point
  // back to 87.
  EXPECT_EQ(U64(bytes, 87 + 56 + 8), 87u);  // the locator names the ZIP64 record

  QX::ZipReader reader(QX::FileHandle(new QX::MemoryFile(bytes.data(), bytes.size()), "a.zip"));
  EXPECT_TRUE(reader.IsValid());
  EXPECT_EQ(ziptest::Content(reader.OpenFile("abc")), "12345");
}

TEST(ZipWriter, FolderEntryIsLocalHeaderAndNameOnly) {
  const std::string bytes = ArchiveBytes({{"d/", ""}, {"d/x", "1", 0}});
  // folder: 30 + 2; file: 30 + 3 + 1; central: 46 + 2 and 46 + 3.
  ASSERT_EQ(bytes.size(), 32u + 34u + 48u + 49u + 98u);
  EXPECT_EQ(U16(bytes, 28), 0u);
  // 66 = 32 + 34 is where the central directory starts, and the folder's header comes first in it.
  EXPECT_EQ(U16(bytes, 66 + 30), 0u);  // central folder header: no extra field
}

TEST(ZipWriter, StandardToolsReadStoredAndDeflatedEntries) {
  vxtest::TempDir dir;
  const std::vector<Item> items = StandardItems();
  const std::string archive = dir.File("standard.zip");
  ASSERT_TRUE(WriteArchive(archive, items));

  // The manifest is written from the same items, so the oracle compares names, methods and
  // contents with what went in and not with what our reader makes of them.
  std::vector<std::string> args = {"check", archive, ziptest::WriteManifest(dir, items), kPassword};
  for (const std::string& s : ziptest::SeedArgs()) args.push_back(s);
  EXPECT_ORACLE_OK(vxtest::RunOracle("zip_oracle.py", args));

  const auto unzip = vxtest::RunProcess({"unzip", "-t", archive});
  EXPECT_EQ(unzip.exitCode, 0) << unzip.output;
  EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;

  const auto zipinfo = vxtest::RunProcess({"zipinfo", "-1", archive});
  EXPECT_EQ(zipinfo.exitCode, 0) << zipinfo.output;
  // The line break ties each name to the end of a line. Without it "shaders/" would already match
  // the start of "shaders/deep/noise.bin".
  for (const char* name : {"shaders/\n", "shaders/deep/noise.bin\n", "readme.txt\n", "empty-deflated\n"})
    EXPECT_NE(zipinfo.output.find(name), std::string::npos) << name << " not in\n" << zipinfo.output;

  // No password is given, as none of these items is scrambled.
  QX::ZipReader reader(QX::FileHandle(new QX::StdioFile(archive, QX::IFile::FILE_READ), archive));
  ASSERT_TRUE(reader.IsValid());
  for (const Item& item : items) {
    if (item.IsFolder()) EXPECT_TRUE(reader.DirExists(item.name)) << item.name;
    else EXPECT_EQ(ziptest::Content(reader.OpenFile(item.name)), item.data) << item.name;
  }
}

TEST(ZipWriter, LZ4AndScrambledEntriesMatchIndependentDecoders) {
  vxtest::TempDir dir;
  const std::vector<Item> items = {
      {"meta/", "", 0},
      {"meta/lz4.bin", ziptest::TextBytes(100000), 30},
      {"meta/lz4-empty", "", 30},
      {"meta/lz4-random", ziptest::RandomBytes(5000, 3), 30},
      {"meta/secret-stored", ziptest::TextBytes(13), 0, true},
      {"meta/secret-deflated", ziptest::TextBytes(50000), 8, true},
      {"meta/secret-lz4", ziptest::TextBytes(77777), 30, true},
      {"meta/secret-empty", "", 8, true},
  };
  const std::string archive = dir.File("mixed.zip");
  ASSERT_TRUE(WriteArchive(archive, items));
  std::vector<std::string> args = {"check", archive, ziptest::WriteManifest(dir, items), kPassword};
  for (const std::string& s : ziptest::SeedArgs()) args.push_back(s);
  // The standard tools are not used here, because method 30 and the scrambling are not something
  // they understand; the oracle takes the key and seeds instead.
  EXPECT_ORACLE_OK(vxtest::RunOracle("zip_oracle.py", args));

  // The stored names are scrambled: the plain name is nowhere in the file.
  EXPECT_EQ(vxtest::ReadFile(archive).find("secret"), std::string::npos);

  // The password is needed for the names as well as the data: without it the scrambled entries
  // could not be found by name.
  QX::ZipReader reader(QX::FileHandle(new QX::StdioFile(archive, QX::IFile::FILE_READ), archive), kPassword);
  ASSERT_TRUE(reader.IsValid());
  for (const Item& item : items) {
    if (!item.IsFolder()) {
      EXPECT_EQ(ziptest::Content(reader.OpenFile(item.name)), item.data) << item.name;
    }
  }
}

TEST(ZipWriter, RefusesUnknownMethodsOversizedLZ4AndMissingSources) {
  vxtest::LogCapture log;
  QX::FileHandle archive = ziptest::MemoryArchive();
  QX::ZipWriter writer(archive);
  // 12 is none of the methods the tests write with (0, 8 and 30), and the handle in the next line
  // has no stream behind it. Both adds must return false.
  EXPECT_FALSE(writer.AddFile("a", ziptest::MemorySource("x"), 12));
  EXPECT_FALSE(writer.AddFile("b", QX::FileHandle(), 0));
  // An LZ4 entry is one block: a source beyond the block limit is refused, not cut.
  // Claims one byte more than an LZ4 block holds; only its size is asked.
  struct BigView : QX::MemoryStreamBase {
    // The size is 2113929217, one more than LZ4 takes as a single block. Pointing m_data at the
    // object itself gives a non-null pointer without allocating 2 GB; it must not be read through,
    // and the accessors return null.
    BigView() { m_data = reinterpret_cast<char*>(this); m_size = uint64_t{0x7E000000} + 1; }
    const char* GetPointerConst() const override { return nullptr; }
    char* GetPointer() override { return nullptr; }
    using QX::MemoryStreamBase::Write;
    // The using line above keeps the base class's other Write overloads visible, which this
    // override would otherwise hide.
    bool Write(const char*, size_t) override { return false; }
  };
  EXPECT_FALSE(writer.AddFile("c", QX::FileHandle(new BigView(), "big"), 30));
  EXPECT_TRUE(log.Contains("Passing maximum LZ4 compression size while zipping c"));
  // Refusals write nothing: the archive stays complete and empty.
  EXPECT_TRUE(writer.AddFile("d", ziptest::MemorySource("ok"), 0));
  EXPECT_TRUE(writer.Close());
  const std::string bytes = ziptest::Content(archive);
  QX::ZipReader reader(QX::FileHandle(new QX::MemoryFile(bytes.data(), bytes.size()), "a.zip"));
  EXPECT_TRUE(reader.IsValid());
  EXPECT_EQ(reader.GetEntryCount(), 1u);
}

// A write that fails anywhere - local header, data, central directory, end
// records - makes Close (or the add) report false instead of a silent finish.
TEST(ZipWriter, FailedWritesAreReported) {
  const std::vector<Item> items = {{"d/", ""}, {"d/a", ziptest::TextBytes(30000), 8}, {"d/b", "stored bytes", 0}};
  // First written without a limit, only to learn the full size from which the late budgets are
  // counted back.
  QX::FileHandle full = ziptest::MemoryArchive();
  {
    QX::ZipWriter writer(full);
    ASSERT_TRUE(AddItems(writer, items));
    ASSERT_TRUE(writer.Close());
  }
  const size_t total = full.GetSize();
  vxtest::LogCapture log;
  // Each budget ends in another part. 0 and 10 end in the folder's 32 bytes, 40 in the next local
  // header and 100 in the deflated data. The tail is 146 bytes of central directory and 98 of end
  // records, so total - 150 ends in the directory, total - 60 in the ZIP64 record and total - 1 in
  // the last record.
  for (size_t budget : {size_t{0}, size_t{10}, size_t{40}, size_t{100}, total - 150, total - 60, total - 1}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    QX::ZipWriter writer(QX::FileHandle(new ziptest::FailingFile(budget), "full.zip"));
    const bool added = AddItems(writer, items);
    // FailingFile refuses a write that does not fit but keeps its budget, so a smaller write later
    // may succeed. The failure must therefore be remembered and show up in the adds or in Close.
    EXPECT_FALSE(writer.Close() && added);
    // Once Close has been called, further adds must fail.
    EXPECT_FALSE(writer.AddFile("late", ziptest::MemorySource("x"), 0));
  }
  EXPECT_TRUE(log.Contains("Zip file full.zip: write failed."));
}

TEST(ZipWriter, SeventyThousandEntriesCountInBothRecords) {
  vxtest::TempDir dir;
  const std::string archive = dir.File("many.zip");
  {
    // The inner block ends the writer and its file handle before the archive is read back.
    QX::ZipWriter writer(QX::FileHandle(new QX::StdioFile(archive, QX::IFile::FILE_WRITE), archive));
    ASSERT_TRUE(writer.AddDirectory("f/"));
    for (int i = 1; i < 70000; ++i)
      ASSERT_TRUE(writer.AddFile("f/" + std::to_string(i), ziptest::MemorySource(std::to_string(i)), 0));
    ASSERT_TRUE(writer.Close());
  }
  const std::string bytes = vxtest::ReadFile(archive);
  // Counted from the end: the classic record takes the last 22 bytes, and the ZIP64 record starts
  // 98 bytes before the end.
  const size_t end = bytes.size() - 22, record = bytes.size() - 98;
  EXPECT_EQ(U64(bytes, record + 24), 70000u);
  EXPECT_EQ(U64(bytes, record + 32), 70000u);
  // The 16-bit fields hold the low half of the count, 70000 - 65536 = 4464; the true count is in
  // the ZIP64 record alone. A reader that trusts the short field would miss 65536 entries.
  EXPECT_EQ(U16(bytes, end + 8), 4464u);
  EXPECT_EQ(U16(bytes, end + 10), 4464u);
  const auto python = vxtest::RunPython(
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "n = z.namelist()\n"
      "assert len(n) == 70000, len(n)\n"
      "assert z.read('f/69999') == b'69999'\n",
      {archive});
  EXPECT_ORACLE_OK(python);
  QX::ZipReader reader(QX::FileHandle(new QX::StdioFile(archive, QX::IFile::FILE_READ), archive));
  EXPECT_TRUE(reader.IsValid());
  // One less than the 70000 in the records, as the reader does not count the folder "f/".
  EXPECT_EQ(reader.GetEntryCount(), 69999u);
  EXPECT_EQ(ziptest::Content(reader.OpenFile("f/12345")), "12345");
}

TEST(ZipWriter, NameOf1024BytesIsWrittenAndRefusedByTheReader) {
  const std::string name(1024, 'n');
  const std::string bytes = ArchiveBytes({{name, "x", 0}});
  EXPECT_NE(bytes.find(name), std::string::npos);
  vxtest::LogCapture log;
  QX::ZipReader reader(QX::FileHandle(new QX::MemoryFile(bytes.data(), bytes.size()), "long.zip"));
  // One name of this length makes the whole archive invalid, not just its own entry.
  EXPECT_FALSE(reader.IsValid());
  EXPECT_TRUE(log.Contains("Zip file long.zip has a header with filename of length 1024."));
}

TEST(ZipWriter, DestructorFinishesAnUnclosedArchive) {
  QX::FileHandle archive = ziptest::MemoryArchive();
  { QX::ZipWriter writer(archive); writer.AddFile("a", ziptest::MemorySource("abc"), 8); }
  const std::string bytes = ziptest::Content(archive);
  QX::ZipReader reader(QX::FileHandle(new QX::MemoryFile(bytes.data(), bytes.size()), "a.zip"));
  EXPECT_EQ(ziptest::Content(reader.OpenFile("a")), "abc");
}

// Entries over 4 GiB need the ZIP64 fields. Slow (writes and reads ~9 GiB):
// run with --gtest_also_run_disabled_tests --gtest_filter='ZipWriterLong.*'.
TEST(ZipWriterLong, DISABLED_EntriesOver4GiBAreReadByToolsAndReader) {
  vxtest::TempDir dir;
  const std::string source = dir.File("big.raw");
  // 4294971395 bytes, which no longer fits a 32-bit size field.
  const uint64_t size = (uint64_t{1} << 32) + 4099;
  {
    FILE* f = std::fopen(source.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string block = ziptest::RandomBytes(1 << 20, 7);
    // Repeats one 1 MiB block: 4096 whole copies make 4 GiB, and the last round writes only the
    // remaining 4099 bytes. Random data does not deflate, and the repeats lie far outside
    // deflate's 32 KiB window, so the deflated entry stays huge as well.
    for (uint64_t done = 0; done < size; done += block.size())
      ASSERT_EQ(std::fwrite(block.data(), 1, std::min<uint64_t>(block.size(), size - done), f),
                std::min<uint64_t>(block.size(), size - done));
    std::fclose(f);
  }
  const std::string archive = dir.File("big.zip");
  {
    QX::ZipWriter writer(QX::FileHandle(new QX::StdioFile(archive, QX::IFile::FILE_WRITE), archive));
    QX::FileHandle in(new QX::StdioFile(source, QX::IFile::FILE_READ), source);
    // The same source handle is used again for the deflated entry, so the writer has to read it
    // from the start each time.
    ASSERT_TRUE(writer.AddFile("big-stored", in, 0));
    ASSERT_TRUE(writer.AddFile("after", ziptest::MemorySource("tail entry"), 8));  // offset over 4 GiB
    ASSERT_TRUE(writer.AddFile("big-deflated", in, 8));
    ASSERT_TRUE(writer.Close());
  }
  const auto unzip = vxtest::RunProcess({"unzip", "-t", archive});
  EXPECT_EQ(unzip.exitCode, 0) << unzip.output;
  // Version 45 is the one that ZIP64 fields call for. The small middle entry needs it too, since
  // its local header lies beyond 4 GiB although its sizes are tiny.
  const auto python = vxtest::RunPython(
      "import sys, zipfile, zlib\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "infos = z.infolist()\n"
      "assert [i.file_size for i in infos] == [int(sys.argv[2]), 10, int(sys.argv[2])], infos\n"
      "assert [i.extract_version for i in infos] == [45, 45, 45], [i.extract_version for i in infos]\n",
      {archive, std::to_string(size)});
  EXPECT_ORACLE_OK(python);
  QX::ZipReader reader(QX::FileHandle(new QX::StdioFile(archive, QX::IFile::FILE_READ), archive));
  ASSERT_TRUE(reader.IsValid());
  EXPECT_EQ(ziptest::Content(reader.OpenFile("after")), "tail entry");
  // The same seed gives the same bytes, so the block need not be kept from the start of the test.
  const std::string block = ziptest::RandomBytes(1 << 20, 7);
  for (const char* name : {"big-stored", "big-deflated"}) {
    QX::FileHandle file = reader.OpenFile(name);
    ASSERT_TRUE(file.Valid()) << name;
    // An ASSERT, because the tail check below computes its address from this size.
    ASSERT_EQ(file.GetSize(), size);
    const char* data = file.GetPointerConst();
    EXPECT_EQ(std::string(data, 4096), block.substr(0, 4096)) << name;
    // The tail is the start of the block again, as the last partial copy began at exactly 4 GiB.
    // Offsets cut to 32 bits would fail here.
    EXPECT_EQ(std::string(data + size - 4099, 4099), block.substr(0, 4099)) << name;
  }
}
