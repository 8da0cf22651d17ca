/*
 * Tests QX::ZipReader on archives made by Python, by QX::ZipWriter, or by patching the bytes of a
 * good one. An archive reaches the reader as a FileHandle on a disk path or on bytes in memory.
 * The tests then look names up, open entries and compare them with the Item data that went in, or
 * unpack the whole archive into a temporary folder. Where log messages matter, the LogCapture is
 * created before the reader it watches, because some messages come from the constructor. The
 * unpack limits are static state shared by all readers, so the test that changes them puts the
 * defaults back.
 */
#include "qxframework/qxfilesystem/zipreader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/zipformat.h"
#include "qxframework/qxfilesystem/zipwriter.h"
#include "qxframework/qxfilesystem/ziptestsupport.h"
#include "support/logcapture.h"

using ziptest::Item;

namespace {

const char* kPassword = "data archive key";

// The path is given twice: the stream opens it, and the handle carries it as the name that
// GetFilePath and the log messages show.
QX::FileHandle DiskArchive(const std::string& path) {
  return QX::FileHandle(new QX::StdioFile(path, QX::IFile::FILE_READ), path);
}

// Wraps the string's own buffer, so callers keep the string alive and unchanged for as long as the
// reader is in use. The name matters only to tests that look for it in a log message.
QX::FileHandle MemoryArchiveOf(const std::string& bytes, const std::string& name = "mem.zip") {
  return QX::FileHandle(new QX::MemoryFile(bytes.data(), bytes.size()), name);
}

// Builds an archive in memory with the project's writer. The password touches only items that ask
// for scrambling, so tests without such items can read the result with no password. Failures use
// EXPECT because an ASSERT cannot return from a function that yields a value.
std::string WrittenByUs(const std::vector<Item>& items) {
  QX::FileHandle archive = ziptest::MemoryArchive();
  QX::ZipWriter writer(archive, kPassword);
  for (const Item& item : items) {
    if (item.IsFolder()) EXPECT_TRUE(writer.AddDirectory(item.name.c_str()));
    else EXPECT_TRUE(writer.AddFile(item.name, ziptest::MemorySource(item.data), item.method, item.scramble));
  }
  // Close comes before the bytes are copied, since the central directory and end records are
  // written there; a copy taken earlier would not be a readable archive.
  EXPECT_TRUE(writer.Close());
  return ziptest::Content(archive);
}

// Writes items with tests/oracles/zip_oracle.py ("write" or "write-older").
std::string WrittenByOracle(const vxtest::TempDir& dir, const std::vector<Item>& items,
                            const std::vector<std::string>& mode) {
  // The archive has a fixed name, so a second call with the same folder would replace the first
  // archive.
  const std::string archive = dir.File("oracle.zip");
  // The verb mode[0] goes first and the rest of mode last. For {"write-older", key, seed, seed}
  // the oracle gets: write-older, archive, manifest, key, seed, seed.
  std::vector<std::string> args = {mode[0], archive, ziptest::WriteManifest(dir, items)};
  args.insert(args.end(), mode.begin() + 1, mode.end());
  const auto result = vxtest::RunOracle("zip_oracle.py", args);
  EXPECT_ORACLE_OK(result);
  return archive;
}

// Overwrites four bytes in place and does not grow the string, so at + 4 must lie within it.
void Patch32(std::string& bytes, size_t at, uint32_t value) {
  QX::zip::StoreU32(reinterpret_cast<unsigned char*>(bytes.data() + at), value);
}

}  // namespace

TEST(ZipReader, ReadsPythonArchivesWithAndWithoutForcedZip64) {
  const std::vector<Item> items = {
      {"data/", ""},
      {"data/sub/", ""},
      {"top.txt", "top level", 0},
      {"data/text.txt", ziptest::TextBytes(123456), 8},
      {"data/sub/noise.bin", ziptest::RandomBytes(33333, 4), 8},
      {"data/sub/raw.bin", ziptest::RandomBytes(1000, 5), 0},
      {"data/empty", "", 8},
      {"data/\xC3\xA9t\xC3\xA9.txt", "utf-8 name", 0},
  };
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "force_zip64" : "plain");
    vxtest::TempDir dir;
    std::vector<std::string> mode = {"write"};
    if (force) mode.push_back("force_zip64");
    const std::string archive = WrittenByOracle(dir, items, mode);
    QX::ZipReader reader(DiskArchive(archive));
    ASSERT_TRUE(reader.IsValid());
    EXPECT_EQ(reader.GetFilePath(), archive);
    // Eight items go in, but the two folders are not counted as entries, which leaves six.
    EXPECT_EQ(reader.GetEntryCount(), 6u);
    for (const Item& item : items) {
      if (item.IsFolder()) {
        EXPECT_TRUE(reader.DirExists(item.name)) << item.name;
      } else {
        EXPECT_TRUE(reader.FileExists(item.name)) << item.name;
        QX::FileHandle file = reader.OpenFile(item.name);
        EXPECT_EQ(ziptest::Content(file), item.data) << item.name;
        EXPECT_EQ(file.GetPath(), item.name);
      }
    }
  }
}

TEST(ZipReader, ReadsOlderLayoutWithLZ4AndScrambledEntries) {
  // The order matters: the open-by-ID checks below count files from the top of this list and skip
  // the folder, so an item's ID is its index minus one.
  const std::vector<Item> items = {
      {"shaders/", ""},
      {"shaders/plain.glsl", ziptest::TextBytes(5000), 0},
      {"shaders/deflated.glsl", ziptest::TextBytes(90000), 8},
      {"shaders/lz4.bin", ziptest::TextBytes(70000), 30},
      {"shaders/lz4-empty", "", 30},
      {"shaders/stored-empty", "", 0},
      {"shaders/hidden-stored", ziptest::TextBytes(13), 0, true},
      {"shaders/hidden-deflated", ziptest::TextBytes(40000), 8, true},
      {"shaders/hidden-lz4", ziptest::RandomBytes(3000, 6), 30, true},
  };
  vxtest::TempDir dir;
  // The oracle scrambles independently of the C++ code, so it needs the key and both seeds; they
  // follow the verb in this order.
  std::vector<std::string> mode = {"write-older", kPassword};
  for (const std::string& s : ziptest::SeedArgs()) mode.push_back(s);
  const std::string archive = WrittenByOracle(dir, items, mode);

  QX::ZipReader reader(DiskArchive(archive), kPassword);
  ASSERT_TRUE(reader.IsValid());
  EXPECT_NE(reader.GetDirectory("shaders/"), nullptr);
  for (const Item& item : items) {
    if (!item.IsFolder()) {
      EXPECT_EQ(ziptest::Content(reader.OpenFile(item.name)), item.data) << item.name;
    }
  }

  // With the wrong password a stored entry opens with scrambled bytes; packed
  // entries cannot be unpacked. Their names are unreadable too: open by ID.
  vxtest::LogCapture log;
  // Opens the same archive with another key. Construction does not fail on it, so a wrong password
  // shows only when entries are opened.
  QX::ZipReader wrong(DiskArchive(archive), "not the key");
  // ID 5 is items[6], the stored and scrambled entry; IDs 6 and 7 are the deflated and LZ4 ones
  // after it.
  QX::FileHandle stored = wrong.OpenFile(5);
  ASSERT_TRUE(stored.Valid());
  // Scrambling keeps the length, so the size is right even though the bytes are not.
  EXPECT_EQ(stored.GetSize(), 13u);
  EXPECT_NE(ziptest::Content(stored), items[6].data);
  // Cleared before each open, so that the message found afterwards must come from that open and
  // not from an earlier one.
  log.Clear();
  EXPECT_FALSE(wrong.OpenFile(6).Valid());
  EXPECT_TRUE(log.Contains("Error decompressing")) << log.Text();
  log.Clear();
  EXPECT_FALSE(wrong.OpenFile(7).Valid());
  EXPECT_TRUE(log.Contains("Error decompressing")) << log.Text();
}

// 40000 fits an unsigned 16-bit field but not a signed one: read as signed it would be 40000 -
// 65536 = -25536. Staying below 65535 keeps Python from adding ZIP64 records, so the short field
// is the only source of the count.
TEST(ZipReader, EntryCountsAbove32767AreRead) {
  // Without ZIP64 records the count is the 16-bit field of the end record.
  vxtest::TempDir dir;
  const std::string archive = dir.File("many.zip");
  ASSERT_ORACLE_OK(vxtest::RunPython(
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    for i in range(40000): z.writestr(str(i), str(i))\n",
      {archive}));
  QX::ZipReader reader(DiskArchive(archive));
  EXPECT_TRUE(reader.IsValid());
  EXPECT_EQ(reader.GetEntryCount(), 40000u);
  // The last entry is opened to show that the whole directory was read, not just counted.
  EXPECT_EQ(ziptest::Content(reader.OpenFile("39999")), "39999");
}

TEST(ZipReader, InvalidArchives) {
  vxtest::LogCapture log;
  // One input is empty and the other is 32 bytes, so one is shorter and one longer than the
  // 22-byte end record. Lookups and opens on an invalid reader must fail quietly and not crash.
  for (const std::string& bytes : {std::string(), std::string("not an archive at all, just text")}) {
    QX::ZipReader reader(MemoryArchiveOf(bytes));
    EXPECT_FALSE(reader.IsValid());
    EXPECT_FALSE(reader.FileExists("a"));
    EXPECT_FALSE(reader.OpenFile("a").Valid());
  }
  // Input that is no archive at all is turned down without any log message, unlike the commented
  // archive below.
  EXPECT_TRUE(log.Calls().empty()) << log.Text();

  vxtest::TempDir dir;
  // This is a real archive, but its 18-byte comment follows the end record, which therefore starts
  // 40 bytes before the end of the file instead of 22. The reader does not accept that and says
  // so, naming the file.
  const std::string commented = dir.File("comment.zip");
  ASSERT_ORACLE_OK(vxtest::RunPython(
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    z.writestr('a', 'b')\n"
      "    z.comment = b'an archive comment'\n",
      {commented}));
  QX::ZipReader reader(DiskArchive(commented));
  EXPECT_FALSE(reader.IsValid());
  EXPECT_TRUE(log.Contains("Zip file " + commented + " missing end of central directory sign."));
}

TEST(ZipReader, TreeLookupsAndTheirFailures) {
  vxtest::LogCapture log;
  // "orphan/b.txt" has no "orphan/" entry before it. The reader does not create the missing
  // folder: it logs the problem while it is being constructed, keeps the archive valid and leaves
  // the file out of the tree.
  std::string bytes = WrittenByUs({{"shaders/", ""},
                                   {"shaders/a.fs", "fragment", 0},
                                   {"orphan/b.txt", "no folder entry", 8},
                                   {"root.txt", "root", 8}});
  QX::ZipReader reader(MemoryArchiveOf(bytes, "tree.zip"));
  EXPECT_TRUE(log.Contains("Cannot add file to zip; directory not found"));
  EXPECT_TRUE(reader.IsValid());
  // A trailing "/." and a trailing slash both lead to the folder itself, and "." is the root, the
  // same as the empty name.
  EXPECT_EQ(reader.GetDirectory("shaders/."), reader.GetDirectory("shaders"));
  EXPECT_EQ(reader.GetDirectory("."), reader.GetDirectory(""));
  EXPECT_NE(reader.GetDirectory("shaders/"), nullptr);
  EXPECT_NE(reader.GetDirectory("shaders"), nullptr);
  EXPECT_EQ(reader.GetDirectory("orphan"), nullptr);
  // Names are relative to the root; a leading slash is not stripped, so this finds nothing.
  EXPECT_EQ(reader.GetDirectory("/shaders"), nullptr);
  EXPECT_TRUE(reader.FileExists("shaders/a.fs"));
  // A folder is never reported as a file and cannot be opened as one, with or without the trailing
  // slash.
  EXPECT_FALSE(reader.FileExists("shaders"));
  EXPECT_FALSE(reader.OpenFile("shaders").Valid());
  EXPECT_FALSE(reader.OpenFile("shaders/").Valid());
  EXPECT_FALSE(reader.OpenFile("orphan/b.txt").Valid());
  // The folder entry takes no ID: "shaders/a.fs" is 0, this file is 1 and "root.txt" is 2.
  EXPECT_EQ(ziptest::Content(reader.OpenFile(1)), "no folder entry");  // reachable by ID only
  EXPECT_EQ(ziptest::Content(reader.OpenFile(std::string("root.txt"))), "root");

  log.Clear();
  EXPECT_FALSE(reader.OpenFile(99).Valid());
  EXPECT_TRUE(log.Contains("Zip file tree.zip has no ID 99 to open."));

  // An opened entry is a private copy.
  QX::FileHandle first = reader.OpenFile("shaders/a.fs");
  // Writes into the buffer of the opened file. If buffers were shared with the archive or with
  // other handles, the next open would give "Xragment".
  first.GetPointer()[0] = 'X';
  EXPECT_EQ(ziptest::Content(reader.OpenFile("shaders/a.fs")), "fragment");
}

TEST(ZipReader, BrokenEntriesFailWithMessages) {
  const std::string text = ziptest::TextBytes(20000);
  // A single deflated entry, so both of its headers sit at offsets that can be worked out. Each
  // case below damages its own copy of these bytes.
  const std::string good = WrittenByUs({{"a", text, 8}});
  // Layout: local header at 0 (name "a", no extra), data at 31, central header after it.
  const uint32_t packed = QX::zip::LoadU32(reinterpret_cast<const unsigned char*>(good.data() + 18));
  // 31 is the 30-byte local header plus the one-byte name. The packed size, read at offset 18 of
  // that header, then leads to the central header.
  const size_t central = 31 + packed;
  struct Case {
    const char* what;
    std::function<void(std::string&)> patch;
    const char* message;
  };
  // Offsets in the local header: 8 is the method, 18 the packed size, 22 the unpacked size. In the
  // central header the two sizes are at 20 and 24. The three stream cases change both headers
  // alike, so the headers agree with each other and only the stream contradicts them; 20001 and
  // 19999 are one off the true 20000. The method is changed in the local header alone, and the
  // size past the end in the central header alone.
  const std::vector<Case> cases = {
      {"unsupported method", [](std::string& b) { b[8] = 12; }, "file has unsupported compression method. a"},
      {"longer than the stream",
       [&](std::string& b) { Patch32(b, 22, 20001), Patch32(b, central + 24, 20001); }, "Error decompressing a"},
      {"shorter than the stream",
       [&](std::string& b) { Patch32(b, 22, 19999), Patch32(b, central + 24, 19999); }, "Error decompressing a"},
      {"stream cut short",
       [&](std::string& b) { Patch32(b, 18, packed - 10), Patch32(b, central + 20, packed - 10); },
       "Error decompressing a"},
      {"data past the end", [&](std::string& b) { Patch32(b, central + 20, 0x7FFFFFF0); }, "Error decompressing a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    c.patch(bytes);
    // A new capture for each case, so a message from one case cannot satisfy the next.
    vxtest::LogCapture log;
    QX::ZipReader reader(MemoryArchiveOf(bytes));
    EXPECT_FALSE(reader.OpenFile("a").Valid());
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
  }
  // The undamaged bytes must still open, which shows that the failures above come from the
  // patches.
  QX::ZipReader reader(MemoryArchiveOf(good));
  EXPECT_EQ(ziptest::Content(reader.OpenFile("a")), text);
}

TEST(ZipReader, ConcurrentOpensGetTheirOwnBytes) {
  // Every item has its own length, from 40000 to 40031 bytes, and its own random part, so bytes
  // from another entry cannot pass for the right ones. Even items are stored and odd ones
  // deflated, which covers both ways of reading.
  std::vector<Item> items;
  for (int i = 0; i < 32; ++i)
    items.push_back({"e" + std::to_string(i), ziptest::RandomBytes(20000 + i, i) + ziptest::TextBytes(20000), i % 2 ? 8 : 0});
  vxtest::TempDir dir;
  const std::string path = dir.File("c.zip");
  vxtest::WriteFile(path, WrittenByUs(items));
  // All eight threads use this one reader and its one archive stream, so a seek by one thread
  // could disturb a read by another.
  QX::ZipReader reader(DiskArchive(path));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The rest
    // is captured by reference and outlives the threads, as they are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Starting points are 7 apart and each thread walks 20 items, so the ranges overlap:
        // thread 0 reads items 0 to 19 and thread 1 reads 7 to 26. The same entry is thus opened
        // by several threads as well as different ones.
        const Item& item = items[(t * 7 + round) % items.size()];
        if (ziptest::Content(reader.OpenFile(item.name)) != item.data) ++mismatches;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
}

TEST(ZipReader, UnzipToWritesPrivateFilesBelowTheTarget) {
  vxtest::TempDir dir;
  const std::string archive = dir.File("a.zip");
  // Folder entries come before their contents, because the reader drops a file whose folder it has
  // not seen.
  vxtest::WriteFile(archive, WrittenByUs({{"d/", ""}, {"d/e/", ""}, {"d/e/x.txt", "deep", 8}, {"top", "t", 0}}));
  QX::ZipReader reader(DiskArchive(archive));
  // Neither "out" nor "nested" exists yet, so UnzipTo has to create the missing parents too.
  const std::string target = dir.File("out/nested");
  ASSERT_TRUE(reader.UnzipTo(target));
  EXPECT_EQ(vxtest::ReadFile(target + "/d/e/x.txt"), "deep");
  EXPECT_EQ(vxtest::ReadFile(target + "/top"), "t");
  // The word struct is needed because the function stat has the same name.
  struct stat info {};
  ASSERT_EQ(::stat((target + "/d/e/x.txt").c_str(), &info), 0);
  // The mask removes the file type bits and leaves the permissions: only the owner may read and
  // write files, and only the owner may enter folders, the target included.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((target + "/d/e").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// A folder of many files of every kind, from a disk archive (stored files go
// from file to file) and from the same bytes in memory: each file arrives
// whole under its own name, scrambled stored ones unscrambled.
TEST(ZipReader, UnzipToUnpacksManyFilesOfEveryKindWholeInParallel) {
  // i % 3 picks the method and i % 4 == 1 the scrambling. The pattern repeats every 12 items, so
  // 24 items hold each method scrambled twice (items 9 and 21 stored, 1 and 13 deflated, 5 and 17
  // LZ4). Sizes run from 1000 to 183137 bytes and all differ.
  std::vector<Item> items;
  const int methods[] = {0, 8, 30};
  for (int i = 0; i < 24; ++i)
    items.push_back({"f" + std::to_string(i), ziptest::RandomBytes(1000 + 7919 * i, unsigned(i)),
                     methods[i % 3], i % 4 == 1});
  vxtest::TempDir dir;
  const std::string bytes = WrittenByUs(items);
  const std::string archive = dir.File("many.zip");
  vxtest::WriteFile(archive, bytes);
  for (const bool disk : {true, false}) {
    SCOPED_TRACE(disk ? "disk" : "memory");
    QX::ZipReader reader(disk ? DiskArchive(archive) : MemoryArchiveOf(bytes), kPassword);
    const std::string target = dir.File(disk ? "disk" : "memory");
    ASSERT_TRUE(reader.UnzipTo(target));
    for (const Item& item : items)
      EXPECT_EQ(vxtest::ReadFile(target + "/" + item.name), item.data) << item.name;
    // Counts what is in the folder, the {} being the end iterator. This catches leftovers such as
    // extra or temporary files, which comparing the expected names alone would miss.
    const auto files = std::distance(std::filesystem::directory_iterator(target), {});
    EXPECT_EQ(files, static_cast<long>(items.size()));
  }
}

TEST(ZipReader, UnzipToRefusesNamesThatLeaveTheTarget) {
  struct Case {
    const char* what;
    std::vector<Item> items;
    bool refused;
  };
  // The folder entries are there so that the evil file has a parent in the reader's tree; without
  // them it would be dropped before UnzipTo had a chance to refuse it. The NUL name needs its
  // length of 24 (8 + 1 + 15), since a plain C string would end at the NUL. It counts as
  // "fine.txt" and is not refused.
  const std::vector<Case> cases = {
      {"parent folder", {{"../", ""}, {"../evil.txt", "x", 0}, {"fine.txt", "ok", 0}}, true},
      {"absolute", {{"/", ""}, {"/tmp/", ""}, {"/tmp/evil.txt", "x", 0}, {"fine.txt", "ok", 0}}, true},
      {"backslashes", {{"..\\..\\evil.txt", "x", 0}, {"fine.txt", "ok", 0}}, true},
      {"parent below a folder", {{"sub/", ""}, {"sub/../", ""}, {"sub/../evil.txt", "x", 0}, {"fine.txt", "ok", 0}},
       true},
      {"current folder", {{"./", ""}, {"./fine.txt", "ok", 0}}, true},
      {"NUL ends the name", {{std::string("fine.txt\0/../../evil.txt", 24), "ok", 0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vxtest::TempDir dir;
    std::vector<std::string> mode = {"write-older", kPassword};
    for (const std::string& s : ziptest::SeedArgs()) mode.push_back(s);
    const std::string archive = WrittenByOracle(dir, c.items, mode);
    // Three folders deep, so a name that climbs two levels would still land inside the temporary
    // folder, at "a/evil.txt", where the scan below finds it.
    const std::string target = dir.File("a/b/target");
    vxtest::LogCapture log;
    QX::ZipReader reader(DiskArchive(archive));
    // A refused name makes the result false but does not stop the rest: "fine.txt" is unpacked in
    // every case.
    EXPECT_EQ(reader.UnzipTo(target), !c.refused);
    if (c.refused) {
      EXPECT_TRUE(log.Contains("refusing to extract")) << log.Text();
    }
    EXPECT_EQ(vxtest::ReadFile(target + "/fine.txt"), "ok");
    // Nothing anywhere but the target, whose only content is the safe file.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path())) {
      // The oracle's input files are called data0, data1 and so on, so only an unpacked entry can
      // bring "evil" into a path.
      const std::string path = entry.path().string();
      EXPECT_EQ(path.find("evil"), std::string::npos) << path;
    }
    // The absolute name points outside the temporary folder, which the scan does not cover.
    EXPECT_FALSE(std::filesystem::exists("/tmp/evil.txt"));
  }
}

TEST(ZipReader, UnzipToDoesNotFollowSymbolicLinksBelowTheTarget) {
  vxtest::TempDir dir;
  const std::string archive = dir.File("a.zip");
  vxtest::WriteFile(archive, WrittenByUs({{"sub/", ""}, {"sub/x.txt", "x", 0}, {"link", "y", 0}}));
  const std::string target = dir.File("target");
  const std::string outside = dir.File("outside");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  // "sub" leads to an existing folder outside, so writing "sub/x.txt" through it would create
  // "outside/x.txt".
  ASSERT_EQ(::symlink(outside.c_str(), (target + "/sub").c_str()), 0);
  // This link dangles. Opening it for writing in the usual way would create "outside/y".
  ASSERT_EQ(::symlink((outside + "/y").c_str(), (target + "/link").c_str()), 0);
  vxtest::LogCapture log;
  QX::ZipReader reader(DiskArchive(archive));
  EXPECT_FALSE(reader.UnzipTo(target));
  EXPECT_FALSE(std::filesystem::exists(outside + "/x.txt"));
  EXPECT_FALSE(std::filesystem::exists(outside + "/y"));
}

// Archives built to fill the disk or the memory are refused whole, before
// anything is written: an entry of zeros that deflates a thousandfold (the
// default ratio limit), and more entries or bytes than the limits allow.
TEST(ZipReader, UnpackingIsBoundedAndARefusedArchiveWritesNothing) {
  vxtest::TempDir dir;
  const std::string bomb = dir.File("bomb.zip"), many = dir.File("many.zip");
  const char* make = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('small.txt', b'fine')
    z.writestr('zeros.bin', bytes(64 << 20))
with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(20):
        z.writestr('f%02d.txt' % i, b'x' * 1000)
)";
  ASSERT_ORACLE_OK(vxtest::RunPython(make, {bomb, many}));
  using Limits = QX::ZipReader::UnpackLimits;
  // The second archive holds 20 files of 1000 bytes, 20000 in all. That exceeds a limit of 10
  // entries and a limit of 10000 bytes, while the defaults let it through. The first expands to 64
  // MiB of zeros and fails the default ratio.
  const Limits defaults;
  Limits fewEntries, fewBytes;
  fewEntries.maxEntries = 10;
  fewBytes.maxExpandedBytes = 10000;
  struct Case {
    const char* what;
    std::string archive;
    Limits limits;
    const char* setting;  // null: unpacked
  };
  const std::vector<Case> cases = {{"bomb", bomb, defaults, "zipMaxRatio"},
                                   {"too many entries", many, fewEntries, "zipMaxEntries"},
                                   {"too many bytes", many, fewBytes, "zipMaxExpandedMiB"},
                                   {"within the limits", many, defaults, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before the reader exists, and replaced as a whole, so no limit from the previous case
    // stays in force.
    QX::ZipReader::SetUnpackLimits(c.limits);
    // Each case has its own target; otherwise a folder left by another case would upset the check
    // that nothing was created.
    const std::string target = dir.File(std::string("out-") + c.what);
    vxtest::LogCapture log;
    QX::ZipReader reader(DiskArchive(c.archive));
    ASSERT_TRUE(reader.IsValid());
    EXPECT_EQ(reader.UnzipTo(target), c.setting == nullptr);
    if (c.setting) {
      // Not even the target folder may appear, so the limits have to be checked before the first
      // folder is made.
      EXPECT_FALSE(std::filesystem::exists(target));
      EXPECT_TRUE(log.Contains(c.archive)) << log.Text();
      // The message must name the setting that stopped the archive, so that a user knows which one
      // to raise.
      EXPECT_TRUE(log.Contains(c.setting)) << log.Text();
    } else {
      EXPECT_EQ(vxtest::ReadFile(target + "/f19.txt"), std::string(1000, 'x'));
    }
  }
  QX::ZipReader::SetUnpackLimits(defaults);
  // Nor is the bomb's entry unpacked into memory; the small one still is.
  QX::ZipReader reader(DiskArchive(bomb));
  // The ratio limit holds for a single open as well, and it is judged per entry: the small file in
  // the same archive stays readable.
  EXPECT_FALSE(reader.OpenFile("zeros.bin").Valid());
  EXPECT_EQ(reader.OpenFile("small.txt").GetSize(), 4u);
}

TEST(ZipReader, BackslashNamesAreFoldersOnlyWhenAskedAndEntryNamesTellLinksAndNuls) {
  vxtest::TempDir dir;
  // The kind selects what the script builds and also names the file, so the three archives do not
  // overwrite each other.
  const auto make = [&](const std::string& kind) {
    const std::string archive = dir.File(kind + ".zip");
    EXPECT_ORACLE_OK(vxtest::RunOracle("slideshow.py", {"make", kind, archive}));
    return archive;
  };
  const std::string windows = make("backslash");
  QX::ZipReader plain(DiskArchive(windows));
  EXPECT_FALSE(plain.DirExists("sub"));
  // Without the option a backslash is an ordinary character, so the whole path is one file name in
  // the root.
  EXPECT_TRUE(plain.FileExists("sub\\deeper\\a.png"));
  // The empty string is the password; the third argument turns backslashes into folder separators.
  QX::ZipReader asked(DiskArchive(windows), "", true);
  ASSERT_TRUE(asked.IsValid());
  EXPECT_EQ(ziptest::Content(asked.OpenFile("sub/deeper/a.png")), "A");
  std::vector<std::string> names;
  for (const QX::ZipReader::EntryName& entry : asked.GetEntryNames()) names.push_back(entry.name);
  // The order counts: folders are listed ahead of what they contain, and names come back with
  // forward slashes.
  EXPECT_EQ(names, (std::vector<std::string>{"sub/", "sub/deeper/", "sub/deeper/a.png", "b.vxc", "indices.json"}));

  QX::ZipReader link(DiskArchive(make("link")));
  ASSERT_EQ(link.GetEntryNames().size(), 2u);
  EXPECT_FALSE(link.GetEntryNames()[0].symbolicLink);
  EXPECT_TRUE(link.GetEntryNames()[1].symbolicLink);
  QX::ZipReader nul(DiskArchive(make("nul")));
  ASSERT_EQ(nul.GetEntryNames().size(), 2u);
  EXPECT_FALSE(nul.GetEntryNames()[0].cutAtNul);
  EXPECT_TRUE(nul.GetEntryNames()[1].cutAtNul);
  // The name ends at the NUL, and cutAtNul is the only sign that more followed it.
  EXPECT_EQ(nul.GetEntryNames()[1].name, "a");
}
