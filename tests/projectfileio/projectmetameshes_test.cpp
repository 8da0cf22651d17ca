// The meshes of a project's experiment through the metadata operations:
// colours, tags, deletion, renaming and the background mesh file jobs, with
// the closed database read back by python3-plyvel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/colorpalette/colorpalette.h"
#include "foundation/meshset/meshrecord.h"
#include "projectfileio/metadatafolder.h"
#include "projectfileio/projectio.h"
#include "projectfileio/testbackend.h"
#include "storetestsupport.h"
#include "support/logcapture.h"
#include "support/polling.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;
using Dump = std::map<std::string, std::string>;

// These are the seven record families keyed by a mesh name. CountMeshKeys adds one for each that
// is present, so 7 means a mesh with a full set of records and 0 means no trace of it. Tag
// opacities are keyed by tag and stay out of the list.
constexpr const char* kMeshPrefixes[] = {
    "meshes::",        "meshMeta::",     "meshSpecificTags::", "meshColors::", "meshBoundingBoxes::",
    "meshMaterials::", "meshTransform::"};

// The plyvel dump holds its keys and values as hex text, so a lookup must encode the key the same
// way. The experiment is fixed to "default"; records of another experiment can't be found through
// this helper.
std::string HexKey(const std::string& key) {
  return vxtest::Hex("default::" + key);
}

// A unit square of two triangles, shifted by `offset` on x.
std::string SquareObj(int offset) {
  // With offset 3 the corners lie at x = 3 and x = 4 and y = 0 and 1. The result has 4 vertices
  // and 2 triangles, the {4, 2} that the size listing reports for such a mesh.
  const std::string x0 = std::to_string(offset), x1 = std::to_string(offset + 1);
  return "v " + x0 + " 0 0\nv " + x1 + " 0 0\nv " + x1 + " 1 0\nv " + x0 + " 1 0\nf 1 2 3\nf 1 3 4\n";
}

// The thread names of this process.
std::multiset<std::string> ThreadNames() {
  // Several threads may carry the same name, so a multiset keeps one entry per thread.
  std::multiset<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    // A thread can exit between the directory listing and this open. The read then fails and
    // leaves the name empty, which matches no thread being looked for.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

// A joined thread stays listed until the kernel has finished its exit.
bool MeshThreadGone() {
  return vxtest::PollUntil([] { return ThreadNames().count("vx-meshio") == 0; }, std::chrono::seconds(10));
}

// Fixture with a project "Brain" that is open and has the experiment "default". Tests change it
// through m_store, then check either what the store answers or what CloseAndDump finds in the
// packed archive. After CloseAndDump m_store is null until ReopenProject runs.
class ProjectMetaMeshesTest : public vxtest::SettingsHomeTest {
 protected:
  void SetUp() override {
    // The base class goes first because the paths below are built from Home().
    SettingsHomeTest::SetUp();
    m_folder = fs::path(Home()) / "projects";
    m_models = fs::path(Home()) / "models";
    fs::create_directories(m_folder);
    fs::create_directories(m_models);
    m_store = std::make_shared<vxtest::TestBackend>(m_folder, "Brain");
    // A fatal failure in SetUp keeps the test body from running, so tests may rely on m_store
    // being usable.
    ASSERT_TRUE(m_store->CreateDB());
    m_store->AddExperiment("default");
  }
  void TearDown() override {
    // The store is closed before the base fixture is torn down, as its files lie under Home().
    // After a CloseAndDump the pointer is already empty and the reset does nothing.
    m_store.reset();
    SettingsHomeTest::TearDown();
  }

  // An imported mesh is stored under its file name with the extension, so the name given here is
  // also the key to look for: Model("a.obj", ...) becomes the mesh "a.obj".
  std::string Model(const std::string& name, const std::string& text) {
    const fs::path path = m_models / name;
    vxtest::WriteFile(path.string(), text);
    return path.string();
  }
  void ImportSquare(const std::string& name, int offset = 0) {
    // An ASSERT in a helper leaves just the helper. The failure is recorded, but the calling test
    // goes on.
    ASSERT_TRUE(m_store->ImportMeshOBJsSync("default", {Model(name, SquareObj(offset))}));
  }
  // Polls like a host until the job reports 100.
  void WaitForJob() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Reading the percentage has a side effect: the read that returns 100 releases the job, and
    // the next one returns 0. Call this once per started job; a second call would find no job and
    // poll until the deadline fails the test.
    while (m_store->GetMeshIOPercentage() < 100.0f) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Closes the project (its database is packed) and dumps the archive's
  // database with plyvel; ReopenProject opens it again.
  Dump CloseAndDump() {
    // The archive is complete only after the store has been closed, so this must come before the
    // unpacking.
    m_store.reset();
    // Numbered folders (dump0, dump1, ...) keep a later dump from mixing with the files of an
    // earlier one.
    const fs::path target = fs::path(Home()) / ("dump" + std::to_string(m_dumps++));
    const vxtest::ProcessResult unzip =
        vxtest::RunPython("import sys, zipfile\nzipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])\n",
                          {(m_folder / "Brain.vxm").string(), target.string()});
    // An EXPECT, since the fatal macros return without a value and can't be used in a function
    // that returns a Dump.
    EXPECT_ORACLE_OK(unzip);
    return vxtest::DumpLevelDBWithPlyvel(target.string());
  }
  // Unlike SetUp this neither creates a database nor adds an experiment, so whatever a test reads
  // afterwards comes from the archive. It needs a closed project, which CloseAndDump leaves
  // behind.
  void ReopenProject() {
    m_store = std::make_shared<vxtest::TestBackend>(m_folder, "Brain");
    ASSERT_TRUE(ProjectIO::OpenProjectMetadata(*m_store, m_store->GetPathToVxgFile()));
  }
  static int CountMeshKeys(const Dump& dump, const std::string& name) {
    int count = 0;
    // A map holds a key at most once, so every prefix adds 0 or 1 and the sum stays between 0 and
    // 7.
    for (const char* prefix : kMeshPrefixes) count += static_cast<int>(dump.count(HexKey(prefix + name)));
    return count;
  }

  fs::path m_folder, m_models;
  // The number of the next dump folder; the latest dump is therefore at m_dumps - 1.
  int m_dumps = 0;
  std::shared_ptr<vxtest::TestBackend> m_store;
};

TEST_F(ProjectMetaMeshesTest, ColorsAreStoredAsFloatsAndReadAsPackedInts) {
  // No mesh "m.obj" has been imported: a colour can be stored for a name that has no mesh.
  ASSERT_TRUE(m_store->SetMeshColor("default", "m.obj", 0x7AFF8000));  // the top byte is ignored
  // The alpha byte reads back as FF, which makes the packed int negative. The cast allows a
  // comparison with the unsigned constant.
  EXPECT_EQ(static_cast<uint32_t>(m_store->GetMeshColors("default").at("m.obj")), 0xFFFF8000u);

  // The import order c, a, b differs from the key order, so the check below can tell which of the
  // two decides the colours.
  for (const char* name : {"c.obj", "a.obj", "b.obj"}) ImportSquare(name);
  ASSERT_TRUE(m_store->RandomizeMeshColors("default"));
  const std::map<std::string, int> colors = m_store->GetMeshColors("default");
  // Three imported meshes and "m.obj", which has a colour record but no mesh.
  ASSERT_EQ(colors.size(), 4u);
  // The meshes in key order carry consecutive palette entries from one start.
  auto packed = [](int n) {
    // The shifts are done unsigned because 0xFF << 24 doesn't fit a signed int. A palette entry
    // (255, 128, 0) packs to 0xFFFF8000.
    const glm::ivec3 c = GetPaletteColorInt(n);
    return static_cast<int>((0xFFu << 24) | (uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | uint32_t(c.b));
  };
  bool found = false;
  // The start is random, so each possible one is tried. The last is 253, which makes start + 2 ask
  // for entry 255 at most.
  for (int start = 0; start < 254 && !found; ++start)
    found = colors.at("a.obj") == packed(start) && colors.at("b.obj") == packed(start + 1) &&
            colors.at("c.obj") == packed(start + 2);
  EXPECT_TRUE(found);

  const Dump dump = CloseAndDump();
  float stored[3] = {0, 0, 0};
  const std::string hex = dump.at(HexKey("meshColors::m.obj"));
  // Three floats of 4 bytes give 12 bytes, or 24 hex digits. Checking the length first keeps the
  // substr calls below in range.
  ASSERT_EQ(hex.size(), 24u);
  for (int i = 0; i < 3; ++i) {
    uint32_t bits = 0;
    // The floats are stored with the low byte first, so the loop starts at byte 3 to bring it to
    // the top. For 255.0f the text is "00007f43", read as 43, 7f, 00, 00 and joined to 0x437F0000.
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | std::stoul(hex.substr(i * 8 + b * 2, 2), nullptr, 16);
    std::memcpy(&stored[i], &bits, 4);
  }
  // Channels are stored in the range 0 to 255, not scaled to 1: the bytes FF, 80, 00 of the colour
  // set above become 255, 128 and 0.
  EXPECT_EQ(stored[0], 255.0f);
  EXPECT_EQ(stored[1], 128.0f);
  EXPECT_EQ(stored[2], 0.0f);
}

TEST_F(ProjectMetaMeshesTest, TagTableAndMeshTagLists) {
  EXPECT_TRUE(m_store->CreateTag("default", "axon"));
  EXPECT_FALSE(m_store->CreateTag("default", "axon"));
  EXPECT_TRUE(m_store->CreateTag("default", "soma"));
  // A tag must be in the experiment's table before a mesh can take it. The mesh itself needs no
  // record: "m" was not imported.
  EXPECT_FALSE(m_store->AddTagToMesh("default", "undefined", "m"));
  EXPECT_TRUE(m_store->AddTagToMesh("default", "axon", "m"));
  // Adding a tag the mesh already has succeeds but doesn't list it twice, as the next check on the
  // tag list shows.
  EXPECT_TRUE(m_store->AddTagToMesh("default", "axon", "m"));
  EXPECT_TRUE(m_store->AddTagToMesh("default", "soma", "m"));
  EXPECT_EQ(m_store->GetMeshTags("default", "m"), (std::vector<std::string>{"axon", "soma"}));
  m_store->SetTagOpacity("default", "axon", 0.25f);
  // Opacities aren't checked against the tag table, so this record is written although no such tag
  // exists.
  m_store->SetTagOpacity("default", "never defined", 0.5f);

  EXPECT_TRUE(m_store->DeleteTag("default", "axon"));
  EXPECT_FALSE(m_store->DeleteTag("default", "axon"));
  EXPECT_EQ(m_store->GetTags("default"), std::vector<std::string>{"soma"});
  // DeleteTag takes the tag out of the table and drops its opacity, but the lists of the meshes
  // keep it. RemoveTagFromMesh must therefore also accept a tag that is no longer defined.
  EXPECT_EQ(m_store->GetMeshTags("default", "m"), (std::vector<std::string>{"axon", "soma"}));
  EXPECT_TRUE(m_store->RemoveTagFromMesh("default", "axon", "m"));
  EXPECT_FALSE(m_store->RemoveTagFromMesh("default", "axon", "m"));
  EXPECT_EQ(m_store->GetMeshTags("default", "m"), std::vector<std::string>{"soma"});

  const Dump dump = CloseAndDump();
  EXPECT_FALSE(dump.count(HexKey("tagOpacities::axon")));
  // 0.5f has the bits 0x3F000000; stored with the low byte first they read 0000003f.
  EXPECT_EQ(dump.at(HexKey("tagOpacities::never defined")), "0000003f");
}

TEST_F(ProjectMetaMeshesTest, DeletingOneOrAllMeshes) {
  ProjectIO::DBAccessor db = m_store->GetDBAccessor();
  for (const std::string name : {"a.obj", "b.obj"}) {
    ImportSquare(name);
    m_store->SetMeshColor("default", name, 0x102030);
    ASSERT_TRUE(m_store->CreateTag("default", "tag " + name));
    ASSERT_TRUE(m_store->AddTagToMesh("default", "tag " + name, name));
    // An import writes no transform and no material, so both are put in directly to give each mesh
    // all seven records.
    db.PutMat4(db.ExperimentKey("meshTransform::" + name), glm::mat4(2.0f));
    db.PutMeshMaterialRecord(db.ExperimentKey("meshMaterials::" + name), MeshMaterialRecord());
  }
  Dump dump = CloseAndDump();
  // The full count has to be certain first, as the zero after the deletion would otherwise prove
  // little.
  ASSERT_EQ(CountMeshKeys(dump, "a.obj"), 7);

  ReopenProject();
  m_store->DeleteMeshByName("default", "a.obj");
  dump = CloseAndDump();
  EXPECT_EQ(CountMeshKeys(dump, "a.obj"), 0);
  // Deleting one mesh by name leaves every record of the other in place.
  EXPECT_EQ(CountMeshKeys(dump, "b.obj"), 7);

  ReopenProject();
  EXPECT_TRUE(m_store->DeleteAllMeshes("default"));
  EXPECT_TRUE(m_store->GetMeshNamesAndSizes("default").empty());
  // The tag table belongs to the experiment and survives the deletion of the meshes that used it.
  EXPECT_EQ(m_store->GetTags("default"), (std::vector<std::string>{"tag a.obj", "tag b.obj"}));
  dump = CloseAndDump();
  // DeleteAllMeshes differs here from DeleteMeshByName: of the seven records the transform stays
  // behind, while the deletion by name removes it too.
  EXPECT_EQ(CountMeshKeys(dump, "b.obj"), 1);
  EXPECT_TRUE(dump.count(HexKey("meshTransform::b.obj")));
}

TEST_F(ProjectMetaMeshesTest, RenamingMovesTheKeys) {
  ImportSquare("old.obj");
  ImportSquare("black.obj");
  ImportSquare("other.obj", 5);
  m_store->SetMeshColor("default", "old.obj", 0x00FF00);
  // Black is a special case in a rename: see the check on "dark" below, which ends up without a
  // colour record.
  m_store->SetMeshColor("default", "black.obj", 0);
  ASSERT_TRUE(m_store->CreateTag("default", "t"));
  ASSERT_TRUE(m_store->AddTagToMesh("default", "t", "old.obj"));
  const Dump before = CloseAndDump();
  ASSERT_EQ(CountMeshKeys(before, "old.obj"), 5);  // no material, no transform

  ReopenProject();
  m_store->RenameMesh("default", "old.obj", "new");
  m_store->RenameMesh("default", "black.obj", "dark");
  // Source and target are the same. A rename that wrote the new keys and then removed the old ones
  // would lose the mesh here.
  m_store->RenameMesh("default", "other.obj", "other.obj");
  {
    // The capture covers just this call, so the message found must come from the refused rename
    // onto an existing mesh.
    vxtest::LogCapture log;
    m_store->RenameMesh("default", "new", "other.obj");
    EXPECT_TRUE(log.Contains("other.obj"));
  }
  // A missing source isn't refused: the last check finds six records under the new name.
  m_store->RenameMesh("default", "missing", "created");
  const Dump after = CloseAndDump();

  EXPECT_EQ(CountMeshKeys(after, "old.obj"), 0);
  EXPECT_EQ(CountMeshKeys(after, "new"), 7);  // with the default material and transform
  // These five records existed before the rename and must arrive byte for byte. The material and
  // the transform are left out because "old.obj" had none to compare with.
  for (const char* prefix :
       {"meshes::", "meshMeta::", "meshSpecificTags::", "meshColors::", "meshBoundingBoxes::"})
    EXPECT_EQ(after.at(HexKey(std::string(prefix) + "new")),
              before.at(HexKey(std::string(prefix) + "old.obj")))
        << prefix;
  // The count is one short of that for "new" because the colour 0 isn't written under the new
  // name.
  EXPECT_EQ(CountMeshKeys(after, "dark"), 6);
  EXPECT_FALSE(after.count(HexKey("meshColors::dark")));
  // Renaming onto itself or onto another mesh changes nothing.
  for (const char* prefix : kMeshPrefixes) {
    const std::string key = HexKey(std::string(prefix) + "other.obj");
    // Comparing through count treats a record missing on both sides as equal; "other.obj" has no
    // colour, tags, material or transform.
    EXPECT_EQ(before.count(key) ? before.at(key) : "", after.count(key) ? after.at(key) : "") << prefix;
  }
  EXPECT_EQ(CountMeshKeys(after, "created"), 6);
}

// A project's own records may be damaged: the listings give such a mesh the
// default and name the record, and list the others as stored.
TEST_F(ProjectMetaMeshesTest, DamagedSizeAndColourRecordsAreListedWithTheDefault) {
  ImportSquare("good.obj");
  ImportSquare("bad.obj");
  ASSERT_TRUE(m_store->SetMeshColor("default", "good.obj", 0x00FF8000));
  ASSERT_TRUE(m_store->SetMeshColor("default", "bad.obj", 0x00FF8000));
  // Taken before the damage, so the later listing has an independent value to compare with.
  const std::pair<int, int> goodSize = m_store->GetMeshNamesAndSizes("default").at("good.obj");
  ProjectIO::DBAccessor db = m_store->GetDBAccessor();
  // The explicit length keeps the zero bytes; built from the bare literal, the string would end
  // after the first byte.
  ASSERT_TRUE(db.Put("default::meshMeta::bad.obj", std::string("\x02\0\0", 3)));
  // A whole colour record is 12 bytes (three floats), so a single byte can't be read as one.
  ASSERT_TRUE(db.Put("default::meshColors::bad.obj", std::string("\x01", 1)));

  vxtest::LogCapture log;
  const auto sizes = m_store->GetMeshNamesAndSizes("default");
  EXPECT_EQ(sizes.at("good.obj"), goodSize);
  // A damaged size record doesn't remove the mesh from the list; it appears with 0 vertices and 0
  // triangles.
  EXPECT_EQ(sizes.at("bad.obj"), std::make_pair(0, 0));
  const std::map<std::string, int> colors = m_store->GetMeshColors("default");
  EXPECT_EQ(static_cast<uint32_t>(colors.at("good.obj")), 0xFFFF8000u);
  // The default colour is black, with the alpha byte set as in any other listed colour.
  EXPECT_EQ(static_cast<uint32_t>(colors.at("bad.obj")), 0xFF000000u);
  EXPECT_TRUE(log.Contains("The project record default::meshMeta::bad.obj is damaged")) << log.Text();
  EXPECT_TRUE(log.Contains("The project record default::meshColors::bad.obj is damaged")) << log.Text();
}

TEST_F(ProjectMetaMeshesTest, BackgroundImportAndExport) {
  ImportSquare("kept.obj", 9);
  const std::string first = Model("first.obj", SquareObj(0));
  const std::string second = Model("second.obj", SquareObj(3));
  // Paths are separated by line ends, with CRLF and LF mixed, and blank lines at the start and the
  // end must not count as items. Two paths remain.
  EXPECT_TRUE(m_store->ImportMeshOBJs("default", "\r\n" + first + "\r\n" + second + "\n\r\n"));
  WaitForJob();
  // WaitForJob has read 100 and so released the job; name and progress now answer as if there were
  // none.
  EXPECT_EQ(m_store->GetMeshIOName(), "");
  EXPECT_EQ(m_store->GetMeshIOItemizedProgress(), std::make_pair(0, 0));
  const auto sizes = m_store->GetMeshNamesAndSizes("default");
  EXPECT_EQ(sizes.size(), 3u);
  EXPECT_TRUE(sizes.count("first.obj") && sizes.count("second.obj"));

  const fs::path out = fs::path(Home()) / "out";
  fs::create_directories(out);
  // Names and target paths are paired by position, here "first.obj" with a.obj and "second.obj"
  // with b.obj. The two lists may use different line ends.
  EXPECT_TRUE(m_store->ExportMeshOBJs("default", "first.obj\r\nsecond.obj",
                                      (out / "a.obj").string() + "\n" + (out / "b.obj").string()));
  WaitForJob();
  const Dump dump = CloseAndDump();
  // An import alone writes three records: the mesh, its sizes and its bounding box.
  EXPECT_EQ(CountMeshKeys(dump, "second.obj"), 3);
  // CloseAndDump has already moved the counter on, so the folder it filled has the number before.
  const fs::path db = fs::path(Home()) / ("dump" + std::to_string(m_dumps - 1));
  EXPECT_ORACLE_OK(
      vxtest::RunOracle("modelfiles.py", {"meshio", (out / "a.obj").string(), db.string(), "first.obj"}));
  EXPECT_ORACLE_OK(
      vxtest::RunOracle("modelfiles.py", {"meshio", (out / "b.obj").string(), db.string(), "second.obj"}));
}

TEST_F(ProjectMetaMeshesTest, BadMeshFilesEndTheJobAndKeepStoredMeshes) {
  ImportSquare("kept.obj");
  const auto before = m_store->GetMeshNamesAndSizes("default");
  const fs::path unreadable = m_models / "folder.obj";
  fs::create_directories(unreadable);
  // Three ways to fail: no file, a folder in place of a file, and text whose vertex lacks a
  // coordinate and whose face names vertices that don't exist. The last bears the name of a stored
  // mesh, which must not be overwritten by it.
  const std::vector<fs::path> paths = {m_models / "missing.obj", unreadable,
                                       Model("kept.obj", "v 1 2\nf 7 8 9\n")};
  EXPECT_FALSE(m_store->ImportMeshOBJsSync("default", paths));
  EXPECT_EQ(m_store->GetMeshNamesAndSizes("default"), before);

  std::string text;
  for (const fs::path& path : paths) text += path.string() + "\n";
  // The start reports false because the missing file is noticed at once, yet a job still has to
  // reach 100 or WaitForJob would time out.
  EXPECT_FALSE(m_store->ImportMeshOBJs("default", text));
  WaitForJob();
  EXPECT_EQ(m_store->GetMeshNamesAndSizes("default"), before);
}

// Each case starts a job with at least one failing item, waits for its end and then asks which
// items failed. Progress reaches 100 in any case, so GetMeshIOFailures is what tells success from
// failure.
TEST_F(ProjectMetaMeshesTest, FailedItemsOfBackgroundJobsWereReportedAsDone) {
  ImportSquare("kept.obj");
  const std::string good = Model("good.obj", SquareObj(2));
  const std::string damaged = Model("damaged.obj", "v 1 2\nf 7 8 9\n");
  const std::string missing = (m_models / "missing.obj").string();
  const fs::path out = fs::path(Home()) / "out";
  fs::create_directories(out);
  const fs::path nowhere = fs::path(Home()) / "no-such-folder";

  struct Case {
    const char* what;
    std::function<bool()> start;
    bool startResult;  // false when the failure is known before the job runs
    // Expected in item order: the file name for an import, the mesh name for an export.
    std::vector<std::string> failures;
  };
  const Case cases[] = {
      {"missing import", [&] { return m_store->ImportMeshOBJs("default", missing + "\n" + good); }, false,
       {"missing.obj"}},
      // A damaged file shows only once the job has read it.
      {"damaged import", [&] { return m_store->ImportMeshOBJs("default", damaged + "\n" + good); }, true,
       {"damaged.obj"}},
      {"export into a missing folder",
       [&] { return m_store->ExportMeshOBJs("default", "kept.obj", (nowhere / "kept.obj").string()); }, false,
       {"kept.obj"}},
      {"export of a missing mesh",
       [&] {
         // Whether a mesh exists is found out by the running job, so the start succeeds. The
         // second pair must still be exported after the first has failed.
         return m_store->ExportMeshOBJs("default", "ghost.obj\nkept.obj",
                                        (out / "ghost.obj").string() + "\n" + (out / "kept.obj").string());
       },
       true, {"ghost.obj"}},
      {"unpaired export", [&] { return m_store->ExportMeshOBJs("default", "kept.obj\ngood.obj", (out / "x.obj").string()); },
       false, {"kept.obj", "good.obj"}},
  };
  vxtest::LogCapture log;
  for (const Case& c : cases) {
    EXPECT_EQ(c.start(), c.startResult) << c.what;
    WaitForJob();
    // The job is released at 100 percent; its failed items stay known.
    EXPECT_EQ(m_store->GetMeshIOPercentage(), 0.0f) << c.what;
    // The list must outlast the release of the job, because a host learns of the end by the very
    // read that releases it.
    EXPECT_EQ(m_store->GetMeshIOFailures(), c.failures) << c.what;
  }
  // The first case imported it although the item before it failed.
  EXPECT_TRUE(m_store->GetMeshNamesAndSizes("default").count("good.obj"));
  EXPECT_FALSE(m_store->GetMeshNamesAndSizes("default").count("damaged.obj"));
  EXPECT_FALSE(fs::exists(nowhere)) << "an export creates no folder";
  EXPECT_TRUE(fs::exists(out / "kept.obj"));
  // A failed export leaves no empty file behind.
  EXPECT_FALSE(fs::exists(out / "ghost.obj"));
  // With two names and one path the pairing is unclear, so the whole export is refused, including
  // the pair that would have matched.
  EXPECT_FALSE(fs::exists(out / "x.obj"));

  // A job that went well reports no failures, and neither does a fresh start.
  EXPECT_TRUE(m_store->ImportMeshOBJs("default", good));
  // This may run while the new job is still working: the start itself clears the failures of the
  // previous job.
  EXPECT_TRUE(m_store->GetMeshIOFailures().empty());
  WaitForJob();
  EXPECT_TRUE(m_store->GetMeshIOFailures().empty());
}

TEST_F(ProjectMetaMeshesTest, ConcurrentJobsAreCancelledAndReplaced) {
  // Jobs log from their own threads: the capture outlives every job.
  vxtest::LogCapture log;
  // Without a job.
  EXPECT_EQ(m_store->GetMeshIOPercentage(), 0.0f);
  EXPECT_EQ(m_store->GetMeshIOName(), "");
  EXPECT_EQ(m_store->GetMeshIOItemizedProgress(), std::make_pair(0, 0));
  // Cancelling with no job must return without effect.
  m_store->CancelMeshIO();

  // Files large enough that the job is still running when it is stopped.
  constexpr int kFiles = 300;
  const fs::path grid = m_models / "grid.obj";
  ASSERT_ORACLE_OK(vxtest::RunOracle("modelfiles.py", {"grid", grid.string(), "60"}));
  std::string many;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path copy = m_models / ("m" + std::to_string(i) + ".obj");
    fs::copy_file(grid, copy);
    many += copy.string() + "\n";
  }
  ASSERT_TRUE(m_store->ImportMeshOBJs("default", many));
  // A cancelled job still has to report 100, otherwise WaitForJob would run into its deadline.
  m_store->CancelMeshIO();
  WaitForJob();
  // Fewer meshes than files show that the cancellation took effect before the list was done.
  EXPECT_LT(m_store->GetMeshNamesAndSizes("default").size(), size_t(kFiles));
  EXPECT_TRUE(MeshThreadGone());

  ASSERT_TRUE(m_store->ImportMeshOBJs("default", many));
  // While it runs, the job's experiment stays current: another one is refused.
  m_store->AddExperiment("other");
  // The job may end between any check and the call: judge by the outcome.
  if (!m_store->SetMeshColor("other", "m0.obj", 1)) {
    // A refused call must give its reason in the log.
    EXPECT_TRUE(log.Contains("a mesh file job runs")) << log.Text();
  } else {
    // The colour was accepted, so the job must have ended before the call. This read then returns
    // 100.
    EXPECT_GE(m_store->GetMeshIOPercentage(), 100.0f);
  }
  const std::string last = Model("last.obj", SquareObj(0));
  // A new import replaces a job that is still running; no cancel or wait is needed first.
  ASSERT_TRUE(m_store->ImportMeshOBJs("default", last));
  WaitForJob();
  const auto sizes = m_store->GetMeshNamesAndSizes("default");
  EXPECT_TRUE(sizes.count("last.obj"));
  // All copies plus last.obj would make 301 meshes; fewer show that the replaced job was stopped
  // midway.
  EXPECT_LT(sizes.size(), size_t(kFiles + 1));
  EXPECT_TRUE(MeshThreadGone());
}

TEST_F(ProjectMetaMeshesTest, MissingExperimentChangesNothing) {
  ImportSquare("m.obj");
  ASSERT_TRUE(m_store->CreateTag("default", "t"));
  // The mesh and the tag exist in "default", so a call that fell back to that experiment would
  // show in its result or in this comparison.
  const Dump before = CloseAndDump();
  ReopenProject();
  vxtest::LogCapture log;
  const std::string x = "absent";
  EXPECT_FALSE(m_store->ImportMeshOBJs(x, Model("n.obj", SquareObj(0))));
  EXPECT_FALSE(m_store->ImportMeshOBJsSync(x, {m_models / "n.obj"}));
  EXPECT_FALSE(m_store->ExportMeshOBJs(x, "m", (m_models / "out.obj").string()));
  EXPECT_TRUE(m_store->GetMeshNamesAndSizes(x).empty());
  EXPECT_TRUE(m_store->GetMeshColors(x).empty());
  EXPECT_FALSE(m_store->SetMeshColor(x, "m", 1));
  EXPECT_FALSE(m_store->RandomizeMeshColors(x));
  // This call and the rename below return nothing; the dump at the end is what shows they had no
  // effect.
  m_store->DeleteMeshByName(x, "m");
  m_store->RenameMesh(x, "m", "n");
  EXPECT_FALSE(m_store->DeleteAllMeshes(x));
  EXPECT_TRUE(m_store->GetTags(x).empty());
  EXPECT_FALSE(m_store->CreateTag(x, "u"));
  EXPECT_FALSE(m_store->DeleteTag(x, "t"));
  EXPECT_FALSE(m_store->AddTagToMesh(x, "t", "m"));
  EXPECT_FALSE(m_store->RemoveTagFromMesh(x, "t", "m"));
  EXPECT_TRUE(m_store->GetMeshTags(x, "m").empty());
  m_store->SetTagOpacity(x, "t", 0.5f);
  EXPECT_TRUE(log.Contains("Specified dbAccessor directory does not exist"));
  // Comparing whole dumps covers every record, including an experiment "absent" created by
  // mistake.
  EXPECT_EQ(CloseAndDump(), before);
}

TEST_F(ProjectMetaMeshesTest, AStandardProjectHandleReachesTheMeshOperations) {
  const std::string file = vxtest::MakeSmallProject(fs::path(Home()) / "standard", "Cells");
  ProjectIO::Project project = ProjectIO::OpenProject(file);
  project.AddExperiment("default");
  ASSERT_TRUE(project.ImportMeshOBJsSync("default", {Model("cell.obj", SquareObj(0))}));
  // A name holding ':' stays whole.
  project.RenameMesh("default", "cell.obj", "cell:1");
  ASSERT_TRUE(project.SetMeshColor("default", "cell:1", 0x010203));
  // Keys use "::" as separator, so a single ':' in a mesh name must not split it. The pair is the
  // square's 4 vertices and 2 triangles.
  EXPECT_EQ(project.GetMeshNamesAndSizes("default"),
            (std::map<std::string, std::pair<int, int>>{{"cell:1", {4, 2}}}));
  EXPECT_EQ(project.GetMeshColors("default"), (std::map<std::string, int>{{"cell:1", int(0xFF010203u)}}));
  EXPECT_TRUE(project.CreateTag("default", "t"));
  // The finished synchronous job is released once 100 has been read.
  EXPECT_EQ(project.GetMeshIOPercentage(), 100.0f);
  EXPECT_EQ(project.GetMeshIOPercentage(), 0.0f);
  // Failed items reach the handle's user too.
  EXPECT_FALSE(project.ExportMeshOBJs("default", "cell:1", Home() + "/absent/cell.obj"));
  while (project.GetMeshIOPercentage() < 100.0f) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The export's return value was false already, but the loop has to see 100 before the names are
  // asked for.
  EXPECT_EQ(project.GetMeshIOFailures(), std::vector<std::string>{"cell:1"});
}

}  // namespace
