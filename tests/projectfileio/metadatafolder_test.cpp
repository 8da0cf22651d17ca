// Packing the metadata folder into its archive and restoring it, checked with
// zipinfo, Python's zipfile and python3-plyvel.
#include "projectfileio/metadatafolder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "projectfileio/projectio.h"
#include "projectfileio/testbackend.h"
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
  ASSERT_TRUE(fs::exists(Backup()));
  EXPECT_EQ(vxtest::ReadFile(Backup().string()), vxtest::ReadFile(Archive().string()));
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
