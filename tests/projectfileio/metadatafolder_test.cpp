// Packing the metadata folder into its archive and restoring it, checked with
// zipinfo, Python's zipfile and python3-plyvel.
#include "projectfileio/metadatafolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "projectfileio/projectio.h"
#include "projectfileio/testbackend.h"
#include "support/crashharness.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using namespace ProjectIO;
namespace fs = std::filesystem;

class MetadataFolderTest : public vxtest::TempHomeTest {
 protected:
  void SetUp() override {
    vxtest::TempHomeTest::SetUp();
    folder = fs::path(Home()) / "projects";
    fs::create_directories(folder);
  }

  // A closed project whose archive holds the given citation.
  void MakeClosedProject(const std::string& citation) {
    auto backend = std::make_shared<vxtest::TestBackend>(folder, "Brain");
    ASSERT_TRUE(backend->CreateDB());
    backend->SetCitation(citation);
  }

  std::shared_ptr<vxtest::TestBackend> Open(bool* opened = nullptr, const fs::path& where = {}) {
    auto backend = std::make_shared<vxtest::TestBackend>(where.empty() ? folder : where, "Brain");
    const bool ok = OpenProjectMetadata(*backend, backend->GetPathToVxgFile());
    if (opened) *opened = ok;
    return backend;
  }

  fs::path Archive() const { return folder / "Brain.vxm"; }
  fs::path Backup() const { return folder / "Brain.bak"; }
  fs::path DBFolder() const { return GetMetadataFolderPath(folder, "Brain"); }

  fs::path folder;
};

TEST_F(MetadataFolderTest, PackedArchiveIsAStandardZip) {
  std::vector<std::string> files;
  {
    auto backend = std::make_shared<vxtest::TestBackend>(folder, "Brain");
    ASSERT_TRUE(backend->CreateDB());
    backend->SetCitation("packed");
    EXPECT_EQ(DBFolder().parent_path().parent_path(), fs::path(Home()) / ".local/share/Voxenta");
    EXPECT_EQ(DBFolder().filename(), ".Brain_meta");
    for (const auto& entry : fs::directory_iterator(DBFolder())) files.push_back(entry.path().filename().string());
  }
  EXPECT_FALSE(fs::exists(DBFolder()));
  ASSERT_TRUE(fs::exists(Archive()));
  EXPECT_NE(std::find(files.begin(), files.end(), "LOCK"), files.end());

  const vxtest::ProcessResult zipinfo = vxtest::RunProcess({"zipinfo", "-1", Archive().string()});
  ASSERT_EQ(zipinfo.exitCode, 0) << zipinfo.output;
  for (const std::string& name : files) EXPECT_NE(zipinfo.output.find(name + "\n"), std::string::npos) << name;

  const char* check = R"(
import sys, zipfile, plyvel
archive, target, expected = sys.argv[1], sys.argv[2], int(sys.argv[3])
with zipfile.ZipFile(archive) as z:
    assert z.testzip() is None
    names = z.namelist()
    assert len(names) == expected, names
    assert all(i.compress_type == zipfile.ZIP_STORED for i in z.infolist())
    z.extractall(target)
db = plyvel.DB(target, create_if_missing=False)
assert db.get(b"citation") == b"\x06\x00\x00\x00packed", db.get(b"citation")
assert db.get(b"::dirs::default") is not None
db.close()
)";
  EXPECT_ORACLE_OK(vxtest::RunPython(check, {Archive().string(), (fs::path(Home()) / "extracted").string(),
                                             std::to_string(files.size())}));
}

TEST_F(MetadataFolderTest, RestoreFromArchiveAfterTheFolderWasDeleted) {
  MakeClosedProject("from archive");
  ASSERT_FALSE(fs::exists(DBFolder()));
  bool opened = false;
  auto backend = Open(&opened);
  ASSERT_TRUE(opened);
  EXPECT_EQ(backend->GetCitation(), "from archive");
  WaitForBackup(Archive());  // written beside the opening
  ASSERT_TRUE(fs::exists(Backup()));
  EXPECT_EQ(vxtest::ReadFile(Backup().string()), vxtest::ReadFile(Archive().string()));
}

// The backup is written while the project opens. Packing waits for it, so the
// backup is the archive as it was at the opening; a copy that fails is
// reported and keeps the previous backup, and the project opens all the same.
TEST_F(MetadataFolderTest, BackupWrittenOnAThreadIsTheArchiveAsOpenedAndPackingWaitsForIt) {
  MakeClosedProject("v1");
  {
    // A bulky value keeps the copy busy while the project is packed again.
    auto backend = Open();
    ASSERT_TRUE(backend->GetDBAccessor().PutString("bulk", std::string(24 << 20, 'b')));
  }
  const std::string opened = vxtest::ReadFile(Archive().string());
  {
    auto backend = Open();
    backend->SetCitation("v2");
    DBAccessor db = backend->GetDBAccessor();
    ASSERT_TRUE(PackMetadataFolder(db, Archive(), 0));
  }
  EXPECT_EQ(vxtest::ReadFile(Backup().string()), opened);
  EXPECT_NE(vxtest::ReadFile(Archive().string()), opened);
  EXPECT_FALSE(fs::exists(folder / "Brain.bak.tmp"));

  // The copy cannot be made: a folder stands where it would be written.
  fs::create_directories(folder / "Brain.bak.tmp" / "in the way");
  vxtest::LogCapture log;
  bool ok = false;
  auto backend = Open(&ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(backend->GetCitation(), "v2");
  WaitForBackup(Archive());
  EXPECT_TRUE(log.Contains("could not be written; the previous backup is kept")) << log.Text();
  EXPECT_EQ(vxtest::ReadFile(Backup().string()), opened);
  EXPECT_TRUE(fs::exists(folder / "Brain.bak.tmp" / "in the way"));
}

// Packing after many writes moves the log's writes into a table first: the
// archive carries a short log (nothing to replay into a new table at the next
// opening) and every value.
TEST_F(MetadataFolderTest, PackingAfterManyWritesLeavesAShortLog) {
  MakeClosedProject("logged");
  {
    auto backend = Open();
    for (int i = 0; i < 12; ++i)
      ASSERT_TRUE(
          backend->GetDBAccessor().PutString("bulk" + std::to_string(i), std::string(300000, char('a' + i))));
  }
  EXPECT_ORACLE_OK(vxtest::RunPython(R"(
import sys, zipfile, plyvel
archive, target = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(archive) as z:
    logs = [i.file_size for i in z.infolist() if i.filename.endswith(".log")]
    assert sum(logs) < 1 << 20, logs
    z.extractall(target)
db = plyvel.DB(target, create_if_missing=False)
for i in range(12):
    value = db.get(("bulk%d" % i).encode())
    assert value is not None and value[4:] == bytes([97 + i]) * 300000, i
assert db.get(b"citation") == b"\x06\x00\x00\x00logged"
db.close()
)",
                                     {Archive().string(), (fs::path(Home()) / "extracted").string()}));
  auto backend = Open();
  EXPECT_EQ(backend->GetCitation(), "logged");
}

TEST_F(MetadataFolderTest, DamagedArchiveFallsBackToTheBackup) {
  MakeClosedProject("good");
  fs::copy_file(Archive(), Backup());
  vxtest::WriteFile(Archive().string(), "PK\x03\x04 damaged beyond repair");
  vxtest::LogCapture log;
  bool opened = false;
  auto backend = Open(&opened);
  ASSERT_TRUE(opened);
  EXPECT_EQ(backend->GetCitation(), "good");
}

TEST_F(MetadataFolderTest, NeitherArchiveNorBackupGivesAnEmptyDatabase) {
  bool opened = false;
  auto backend = Open(&opened);
  ASSERT_TRUE(opened);
  std::vector<std::string> keys;
  for (DBIterator it(backend->GetDBAccessor(), ""); it.IsValid(); it.Next()) keys.push_back(it.GetKey());
  EXPECT_EQ(keys, std::vector<std::string>{"::dirs::default"});

  // Both damaged: reported, then still a fresh database.
  backend.reset();
  fs::remove_all(DBFolder());
  vxtest::WriteFile(Archive().string(), "not a zip");
  vxtest::WriteFile(Backup().string(), "not a zip either");
  vxtest::LogCapture log;
  backend = Open(&opened);
  EXPECT_TRUE(opened);
  EXPECT_TRUE(log.Contains("No valid .vxm or .bak files found to initialize project database."));
}

TEST_F(MetadataFolderTest, LeftOverFolderWinsOverTheArchive) {
  MakeClosedProject("old");
  {
    auto backend = Open();
    backend->SetCitation("newer");
    backend->GetDBAccessor().CloseDB();  // a crash: the folder stays, nothing packed
  }
  auto backend = Open();
  EXPECT_EQ(backend->GetCitation(), "newer");
}

// A working folder that does not open is repaired; when nothing can be
// repaired it is moved aside under a dated name (never deleted) and the
// archive is used instead.
TEST_F(MetadataFolderTest, UnopenableFolderIsRepairedOrMovedAsideNeverDeleted) {
  MakeClosedProject("archived");
  {
    auto backend = Open();
    backend->SetCitation("newer");
    backend->GetDBAccessor().CloseDB();  // a crash: the folder stays
  }
  // Its pointer to the current manifest lost: a repair rebuilds it.
  fs::remove(DBFolder() / "CURRENT");
  {
    vxtest::LogCapture log;
    bool opened = false;
    auto backend = Open(&opened);
    ASSERT_TRUE(opened);
    EXPECT_EQ(backend->GetCitation(), "newer");
    EXPECT_TRUE(log.Contains("was repaired")) << log.Text();
    backend->GetDBAccessor().CloseDB();
  }
  // Nothing in it that a repair could use.
  for (const auto& entry : fs::directory_iterator(DBFolder())) fs::remove_all(entry.path());
  vxtest::WriteFile((DBFolder() / "CURRENT").string(), "MANIFEST-000099\n");
  vxtest::WriteFile((DBFolder() / "000007.log").string(), std::string(300, '\x5a'));
  vxtest::LogCapture log;
  bool opened = false;
  auto backend = Open(&opened);
  ASSERT_TRUE(opened);
  EXPECT_EQ(backend->GetCitation(), "archived");
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(DBFolder().parent_path()))
    if (entry.path().filename().string().rfind(".Brain_meta-unreadable-", 0) == 0) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u) << log.Text();
  EXPECT_TRUE(log.Contains(aside[0].string())) << log.Text();  // the user is told where it went
  bool keptTheLog = false;
  for (const auto& entry : fs::recursive_directory_iterator(aside[0]))
    keptTheLog = keptTheLog || entry.path().filename() == "000007.log";
  EXPECT_TRUE(keptTheLog);
}

TEST_F(MetadataFolderTest, SameNameInAnotherFolderHasItsOwnMetadata) {
  MakeClosedProject("first");
  const fs::path other = fs::path(Home()) / "elsewhere";
  fs::create_directories(other);
  EXPECT_NE(GetMetadataFolderPath(other, "Brain"), DBFolder());
  auto a = Open();
  auto b = Open(nullptr, other);
  EXPECT_EQ(a->GetCitation(), "first");
  EXPECT_EQ(b->GetCitation(), "");
  b->SetCitation("second");
  EXPECT_EQ(a->GetCitation(), "first");
}

TEST_F(MetadataFolderTest, LiveDatabaseIsNeverRestoredOver) {
  MakeClosedProject("archived");
  auto first = Open();
  first->SetCitation("live");
  vxtest::LogCapture log;
  bool opened = true;
  auto second = Open(&opened);
  EXPECT_FALSE(opened);
  EXPECT_FALSE(second->GetDBAccessor().IsOpen());
  EXPECT_TRUE(log.Contains("is in use; it is not restored."));
  EXPECT_EQ(first->GetCitation(), "live");
  second->GetDBAccessor().CloseDB();
}

TEST_F(MetadataFolderTest, ArchiveEntriesCannotLeaveTheFolder) {
  MakeClosedProject("good");
  fs::copy_file(Archive(), Backup());
  const char* make = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("../escaped.txt", b"outside")
    z.writestr("CURRENT", b"MANIFEST-000001\n")
)";
  ASSERT_ORACLE_OK(vxtest::RunPython(make, {Archive().string()}));
  vxtest::LogCapture log;
  bool opened = false;
  auto backend = Open(&opened);
  ASSERT_TRUE(opened);
  EXPECT_EQ(backend->GetCitation(), "good");
  EXPECT_FALSE(fs::exists(DBFolder().parent_path() / "escaped.txt"));
}

TEST_F(MetadataFolderTest, FailedPackingKeepsFolderAndArchive) {
  MakeClosedProject("v1");
  const std::string before = vxtest::ReadFile(Archive().string());
  auto backend = Open();
  backend->SetCitation("v2");
  DBAccessor db = backend->GetDBAccessor();
  // The archive cannot be written: its folder is gone.
  vxtest::LogCapture log;
  EXPECT_FALSE(PackMetadataFolder(db, fs::path(Home()) / "missing" / "Brain.vxm", 0));
  EXPECT_TRUE(fs::exists(DBFolder()));
  EXPECT_EQ(vxtest::ReadFile(Archive().string()), before);
}

// Opens a project, writes its metadata (a citation and the voxel size, both
// the next number) and closes it, which packs the metadata; `count` times.
int MetadataChild(const std::vector<std::string>& args) {
  const auto start = std::chrono::steady_clock::now();
  vxtest::Report("ready");
  for (int i = 0; i < std::stoi(args.at(1)); ++i) {
    Project project = OpenProject(args.at(0));
    if (project.GetStatus() != PS_VALID) return 3;
    const int next = std::stoi("0" + project.GetCitation()) + 1;
    vxtest::Report("begin %d", next);
    project.SetCitation(std::to_string(next));
    project.SetVoxelSize(glm::vec3(float(next)));
    project.Close();
    vxtest::Report("saved %d", next);
  }
  vxtest::Report("closed %d", int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                           .count()));
  return 0;
}

const bool s_registered = vxtest::RegisterChild("metadata", &MetadataChild);

// Processes killed at random moments while they save and pack a project's
// metadata: the project always opens, with the last saved values or the ones
// being written, and nothing is ever found damaged.
TEST_F(MetadataFolderTest, SavesAndPacksKilledAtRandomMomentsLoseNothingSaved) {
  {
    Project p = CreateProject(folder, "Brain");
    p.Init(UINT16, SingleChannel, glm::ivec3(8), 1, 0);
    ASSERT_TRUE(p.AddBlock(Raster::ConstructEmpty(Raster::R16, glm::ivec3(8)), 0, 0, MemoryReservation(), false));
    p.FinilizeConversion();
  }
  const std::string path = (folder / "Brain").string();
  const vxtest::ChildRun first = vxtest::RunChild("metadata", {path, "3"});
  ASSERT_EQ(first.exitCode, 0) << first.output;
  int saved = int(first.LastNumber("saved ", 0));
  ASSERT_EQ(saved, 3);
  const int span = int(first.LastNumber("closed ", 0));
  constexpr int kKills = 50;
  int killed = 0;
  const fs::path kept = fs::path(Home()) / "kept";
  fs::create_directories(kept);
  std::string expected;  // archive copy, citation; one pair a line
  const auto times = vxtest::SpreadKillTimes(kKills, std::chrono::milliseconds(std::max(span, 20)), 11);
  for (int k = 0; vxtest::WantsAnotherRun(k, kKills, killed); ++k) {
    const vxtest::ChildRun run = vxtest::RunAndKill("metadata", {path, "3"}, vxtest::KillTimeOfRun(times, k));
    ASSERT_TRUE(run.killed || run.exitCode == 0) << run.output;
    killed += run.killed;
    const int pending = int(run.LastNumber("begin ", saved));
    saved = int(run.LastNumber("saved ", saved));
    Project project = OpenProject(path);
    ASSERT_EQ(project.GetStatus(), PS_VALID) << run.output;
    const int citation = std::stoi("0" + project.GetCitation());
    const int voxel = int(project.GetVoxelSize().x);
    for (const int value : {citation, voxel})
      ASSERT_TRUE(value == saved || value == pending) << value << ": saved " << saved << ", pending " << pending;
    saved = citation;
    project.Close();
    if (!run.killed) continue;
    // The archive the close packed, for the independent reader below.
    const fs::path copy = kept / (std::to_string(k) + ".vxm");
    fs::copy_file(fs::path(path) / "Brain.vxm", copy, fs::copy_options::overwrite_existing);
    expected += copy.string() + " " + std::to_string(citation) + "\n";
  }
  EXPECT_GE(killed, kKills);
  vxtest::WriteFile((kept / "expected.txt").string(), expected);
  const char* check = R"(
import os, sys, tempfile, zipfile, plyvel
checked = 0
for line in open(sys.argv[1]):
    archive, citation = line.split()
    with tempfile.TemporaryDirectory() as target:
        with zipfile.ZipFile(archive) as z:
            assert z.testzip() is None, archive
            z.extractall(target)
        db = plyvel.DB(target, create_if_missing=False)
        value = db.get(b"citation")
        db.close()
    text = citation.encode()
    assert value == len(text).to_bytes(4, 'little') + text, (archive, value, citation)
    checked += 1
print('archives', checked)
)";
  const vxtest::ProcessResult oracle = vxtest::RunPython(check, {(kept / "expected.txt").string()});
  ASSERT_ORACLE_OK(oracle);
  EXPECT_NE(oracle.output.find("archives " + std::to_string(killed) + "\n"), std::string::npos) << oracle.output;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(GetMetadataFolderPath(folder / "Brain", "Brain").parent_path(), ec))
    EXPECT_EQ(entry.path().filename().string().find("unreadable"), std::string::npos) << entry.path();
}

}  // namespace

TEST_F(MetadataFolderTest, MouselightArchiveIsDeflatedAndKeptAsTheBackupWhileOpen) {
  {
    auto backend = std::make_shared<vxtest::TestBackend>(folder, "Brain");
    ASSERT_TRUE(backend->CreateDB());
    backend->SetCitation("mouse");
    DBAccessor db = backend->GetDBAccessor();
    ASSERT_TRUE(PackMetadataFolder(db, Archive(), 8));
  }
  EXPECT_ORACLE_OK(vxtest::RunPython(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist())
)", {Archive().string()}));
  const std::string packed = vxtest::ReadFile(Archive().string());

  // Restored from the archive, which then stands only as the backup.
  {
    auto backend = std::make_shared<vxtest::TestBackend>(folder, "Brain");
    ASSERT_TRUE(OpenMouselightMetadata(*backend));
    EXPECT_EQ(backend->GetCitation(), "mouse");
    EXPECT_FALSE(fs::exists(Archive()));
    EXPECT_EQ(vxtest::ReadFile(Backup().string()), packed);
    DBAccessor db = backend->GetDBAccessor();
    ASSERT_TRUE(PackMetadataFolder(db, Archive(), 8));
  }
  // A damaged archive falls back to the backup, which stays.
  vxtest::WriteFile(Archive().string(), "PK\x03\x04 damaged");
  {
    vxtest::LogCapture log;
    auto backend = std::make_shared<vxtest::TestBackend>(folder, "Brain");
    ASSERT_TRUE(OpenMouselightMetadata(*backend));
    EXPECT_EQ(backend->GetCitation(), "mouse");
    EXPECT_EQ(vxtest::ReadFile(Backup().string()), packed);
    backend->SetCitation("left behind");
    DBAccessor db = backend->GetDBAccessor();
    db.CloseDB();  // as after a crash: the working folder stays, nothing is packed
  }
  // A working folder left behind wins; the archive moves to the backup.
  vxtest::WriteFile(Archive().string(), packed);
  {
    auto backend = std::make_shared<vxtest::TestBackend>(folder, "Brain");
    ASSERT_TRUE(OpenMouselightMetadata(*backend));
    EXPECT_EQ(backend->GetCitation(), "left behind");
    EXPECT_FALSE(fs::exists(Archive()));
    EXPECT_EQ(vxtest::ReadFile(Backup().string()), packed);
  }
}
