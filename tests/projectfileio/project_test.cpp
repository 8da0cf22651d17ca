// The project handle and the project metadata, over a small in-memory back
// end with a real metadata database in a temporary home.
#include "projectfileio/projectio.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "projectfileio/testbackend.h"
#include "qxframework/qxcommon/utilities.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using namespace ProjectIO;

// Drives a Project over a TestBackend and checks it from both sides: through the project's own
// getters, and through the DBAccessor, which shows the keys and raw bytes behind them. The fixture
// supplies a folder in the temporary home, and MakeBackend puts a backend with a fresh database
// there. Tests keep the backend pointer when they need to change its pyramid or blocks, or count
// its polls, while a Project is already bound to it.
class ProjectTest : public vxtest::TempHomeTest {
 protected:
  void SetUp() override {
    // The base SetUp has to come first, since the project folder is built on Home().
    vxtest::TempHomeTest::SetUp();
    folder = std::filesystem::path(Home()) / "projects";
    std::filesystem::create_directories(folder);
  }

  std::shared_ptr<vxtest::TestBackend> MakeBackend(const std::string& name = "Brain") {
    auto backend = std::make_shared<vxtest::TestBackend>(folder, name);
    // The backend is handed a pointer to itself. That must not be an owning reference:
    // ClosingOneCopyLeavesTheOtherOpen expects the backend to expire once the last Project lets
    // go.
    backend->SetPointer(backend);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so does not
    // compile in a function that returns one.
    EXPECT_TRUE(backend->CreateDB());
    return backend;
  }

  std::filesystem::path folder;
};

// Pins the numbers themselves, so inserting or reordering an enumerator fails here even if the
// code still builds.
TEST(ProjectStatusValues, AreFixed) {
  EXPECT_EQ(PS_INVALID, 0);
  EXPECT_EQ(PS_PROJECTFILE_WAS_CREATED_BY_NEWER_VERSION_OF_VOXENTA, 1);
  EXPECT_EQ(PS_CONVERSION_WAS_INTERRUPTED, 2);
  EXPECT_EQ(PS_CONVERTING, 3);
  EXPECT_EQ(PS_CONVERSION_DONE, 4);
  EXPECT_EQ(PS_VALID, 5);
}

TEST_F(ProjectTest, NewProjectDefaults) {
  Project project(MakeBackend());
  EXPECT_EQ(project.GetCurrentExperiment(), "default");
  EXPECT_EQ(project.GetMedianFilterSize(), 23);
  EXPECT_EQ(project.GetGrayLevelDensityRatio(), 1.0f);
  EXPECT_EQ(project.GetSampleWeight(), 0.0f);
  EXPECT_FALSE(project.GetUseDensityRatio());
  EXPECT_EQ(project.GetLiveFilesPerImage(), 0);
  EXPECT_EQ(project.GetAcquisitionCoordinate(), glm::vec3(0.0f));
  EXPECT_EQ(project.GetVoxelUnit(), "??");
  EXPECT_EQ(project.GetVoxelSize(), glm::vec3(1.0f));
  EXPECT_EQ(project.GetCitation(), "");
  EXPECT_EQ(project.GetBlockHash(), "");
  EXPECT_EQ(project.GetProjectCreationTime(), "");
  EXPECT_EQ(project.GetLiveAcquisitionDirectory(), "");
  EXPECT_EQ(project.GetTotalGrayLevelEstimate(0), 0u);
  EXPECT_EQ(project.GetProjectHash(), "");
  EXPECT_EQ(project.GetSWCTransform(), glm::mat4(1.0f));
  // True although this test puts nothing into the backend's blocks.
  EXPECT_TRUE(project.DoesBlockExist(3, 1));
  EXPECT_EQ(project.GetDBAccessor().GetDirectories(), std::vector<std::string>{"default"});
}

TEST_F(ProjectTest, ValuesAreStoredUnderTheirKeys) {
  Project project(MakeBackend());
  // A copy of the accessor, but on the same database: what is put through it shows up in the
  // project's getters, and the other way round.
  DBAccessor db = project.GetDBAccessor();
  project.SetMedianFilterSize(7);
  project.SetGrayLevelDensityRatio(0.25f);
  project.SetSampleWeight(2.0f);
  project.SetUseDensityRatio(true);
  project.SetLiveFilesPerImage(3);
  project.SetCitation("cite");
  project.SetAcquisitionCoordinate({1, 2, 3});
  project.SetLiveAcquisitionDirectory("/data/live");
  project.SetBlockHash("abc");
  project.SetVoxelSize({0.5f, 0.5f, 2.0f});
  // The getter counts channels from zero, the key from one: GetTotalGrayLevelEstimate(0) reads Ch1
  // and gives the 99.
  db.PutValue("estimatedGrayLevelCh1", uint64_t(99));

  EXPECT_EQ(project.GetMedianFilterSize(), 7);
  EXPECT_EQ(project.GetGrayLevelDensityRatio(), 0.25f);
  EXPECT_EQ(project.GetSampleWeight(), 2.0f);
  EXPECT_TRUE(project.GetUseDensityRatio());
  EXPECT_EQ(project.GetCitation(), "cite");
  EXPECT_EQ(project.GetAcquisitionCoordinate(), glm::vec3(1, 2, 3));
  EXPECT_EQ(project.GetLiveAcquisitionDirectory(), "/data/live");
  EXPECT_EQ(project.GetBlockHash(), "abc");
  EXPECT_EQ(project.GetTotalGrayLevelEstimate(0), 99u);
  std::string raw;
  ASSERT_TRUE(db.Get("liveFilesPerImage", raw));
  // Stored as four bytes, low byte first. The explicit length matters: a string built from the
  // bare literal would end at the first zero byte and hold only \x03.
  EXPECT_EQ(raw, std::string("\x03\0\0\0", 4));
  ASSERT_TRUE(db.Get("medianFilterSize", raw));
  // This value is two bytes wide, unlike the four above, so a changed integer type in the setter
  // fails here.
  EXPECT_EQ(raw, std::string("\x07\0", 2));
  EXPECT_EQ(db.GetVec3("voxelSize", glm::vec3(0)), glm::vec3(0.5f, 0.5f, 2.0f));

  project.SetProjectCreationTime();
  // The value depends on the clock, so only its shape is checked; regex_match requires the whole
  // string to fit, not just a part.
  EXPECT_TRUE(std::regex_match(project.GetProjectCreationTime(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << project.GetProjectCreationTime();
}

TEST_F(ProjectTest, VoxelUnitFromTheWesternCodePage) {
  Project project(MakeBackend());
  struct Case {
    std::string stored, read;
  };
  // The lone byte B5 followed by m reads back as CE BC, the Greek letter mu, and not as C2 B5, the
  // UTF-8 micro sign. A value already holding C2 B5 is not converted a second time, and "\xB5mm"
  // stays as it is although it begins with the same two bytes.
  const Case cases[] = {
      {"\xB5m", "\xCE\xBCm"},       // micro sign of the Western code page
      {"\xC2\xB5m", "\xC2\xB5m"},   // already UTF-8: unchanged
      {"nm", "nm"},
      {"\xB5mm", "\xB5mm"},
  };
  for (const Case& c : cases) {
    project.SetVoxelUnit(c.stored);
    EXPECT_EQ(project.GetVoxelUnit(), c.read);
  }
}

TEST_F(ProjectTest, ExperimentScopedValues) {
  Project project(MakeBackend());
  vxtest::LogCapture log;
  // Never added: reported, empty, nothing written.
  EXPECT_EQ(project.GetDVIDServer("ghost"), "");
  EXPECT_FALSE(project.SetDVIDFields("ghost", "s", "u", "t"));
  EXPECT_TRUE(log.Contains("Specified dbAccessor directory does not exist"));
  // The refused write must not register the experiment as a side effect.
  EXPECT_FALSE(project.GetDBAccessor().HasDirectory("ghost"));

  project.AddExperiment("e1");
  EXPECT_TRUE(project.SetDVIDFields("e1", "server", "uuid", "uint8blk"));
  EXPECT_EQ(project.GetCurrentExperiment(), "e1");
  EXPECT_EQ(project.GetDVIDServer("e1"), "server");
  EXPECT_EQ(project.GetDVIDUUID("e1"), "uuid");
  EXPECT_EQ(project.GetDVIDDataTypeName("e1"), "uint8blk");
  std::string raw;
  // Reads the full key to show that the field is stored under the experiment's prefix.
  EXPECT_TRUE(project.GetDBAccessor().Get("e1::dvid_server", raw));

  project.GetDBAccessor().PutValue("e1::cutPlaneList", std::vector<glm::vec4>{{1, 2, 3, 4}});
  EXPECT_EQ(project.GetCutplanes("e1"), std::vector<glm::vec4>{glm::vec4(1, 2, 3, 4)});

  EXPECT_TRUE(project.CopyExperiment("e1", "e2"));
  EXPECT_TRUE(project.GetDBAccessor().Get("e2::dvid_uuid", raw));
  EXPECT_TRUE(project.DeleteExperiment("e1"));
  // The copy was made before this deletion; only e1's own record has to be gone.
  EXPECT_FALSE(project.GetDBAccessor().Get("e1::dvid_uuid", raw));
}

TEST_F(ProjectTest, WindowDefaultsGoToTheDefaultExperiment) {
  Project project(MakeBackend());
  project.AddExperiment("other");
  // Another experiment is made current first; otherwise finding "default" current afterwards would
  // not show that ApplyWindowDefaults switched to it.
  project.SetExperiment("other");
  project.ApplyWindowDefaults("0.1 0.9");
  DBAccessor db = project.GetDBAccessor();
  EXPECT_EQ(project.GetCurrentExperiment(), "default");
  EXPECT_EQ(db.GetString("default::renders::MultipurposeShader::enabledOptions", ""), "EMISSION ");
  EXPECT_EQ(db.GetString("default::renders::MultipurposeShader::u_opacity", ""), "0.693147");
  EXPECT_EQ(db.GetString("default::renders::MultipurposeShader::u_select", ""), "0.1 0.9");
  EXPECT_EQ(db.GetString("default::renders::MultipurposeShader::u_threshold", ""), "0.1 0.0");
}

TEST_F(ProjectTest, DimensionsOfThePyramid) {
  auto backend = MakeBackend();
  Project project(backend);
  EXPECT_EQ(project.GetProjectDimensionsInUnitVoxels(), glm::ivec3(2048, 2048, 512));
  project.SetVoxelSize({0.5f, 0.5f, 2.0f});
  // Voxel counts times voxel size: 2048 * 0.5 = 1024 in x and y, 512 * 2 = 1024 in z.
  EXPECT_EQ(project.GetProjectDimensions(), glm::vec3(1024, 1024, 1024));
  // Changed behind the bound project, which must pick up the new values. At height 0 the pyramid
  // is a single block, so its size is the block size.
  backend->height = 0;
  backend->blockSize = {16, 8, 4};
  EXPECT_EQ(project.GetProjectDimensionsInUnitVoxels(), glm::ivec3(16, 8, 4));
}

// The converted source's size lies inside the pyramid; without a usable
// record (older projects, a damaged or hostile value) the pyramid is used.
TEST_F(ProjectTest, SourceDimensionsInsideThePyramid) {
  auto backend = MakeBackend();
  backend->height = 1;
  backend->blockSize = {16, 8, 4};
  Project project(backend);
  // No size is recorded yet, so this is the pyramid: height 1 doubles the block 16, 8, 4 to 32,
  // 16, 8.
  EXPECT_EQ(project.GetSourceDimensionsInUnitVoxels(), glm::ivec3(32, 16, 8));
  project.SetSourceDimensionsInUnitVoxels({30, 9, 5});
  EXPECT_EQ(project.GetSourceDimensionsInUnitVoxels(), glm::ivec3(30, 9, 5));

  DBAccessor db = project.GetDBAccessor();
  // A record is a four-byte count followed by that many four-byte integers, low byte first. The
  // first case holds 40, 9, 5 and only its x is cut to the pyramid's 32. One zero or negative axis
  // discards the whole record, as does a count other than three or one that promises more than the
  // bytes hold.
  const struct {
    const char* what;
    std::string value;
    glm::ivec3 expected;
  } cases[] = {
      {"beyond the pyramid", std::string("\x03\0\0\0\x28\0\0\0\x09\0\0\0\x05\0\0\0", 16), {32, 9, 5}},
      {"a zero axis", std::string("\x03\0\0\0\x1e\0\0\0\0\0\0\0\x05\0\0\0", 16), {32, 16, 8}},
      {"a negative axis", std::string("\x03\0\0\0\x1e\0\0\0\xff\xff\xff\xff\x05\0\0\0", 16), {32, 16, 8}},
      {"two axes", std::string("\x02\0\0\0\x1e\0\0\0\x09\0\0\0", 12), {32, 16, 8}},
      {"a count past the bytes", std::string("\xff\xff\xff\x7f\x1e\0\0\0", 8), {32, 16, 8}},
      {"cut short", std::string("\x03\0", 2), {32, 16, 8}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db.Put("sourceSize", c.value));
    EXPECT_EQ(project.GetSourceDimensionsInUnitVoxels(), c.expected) << c.what;
  }
}

TEST_F(ProjectTest, ClosingOneCopyLeavesTheOtherOpen) {
  auto backend = MakeBackend();
  // Watches the backend without keeping it alive.
  std::weak_ptr<vxtest::TestBackend> watch = backend;
  // Both paths are taken now, because the backend is gone by the time they are checked last.
  const std::filesystem::path archive = backend->GetArchivePath();
  const std::filesystem::path dbFolder = backend->GetDBAccessor().GetPath();
  Project first(backend);
  // Drops the test's own reference, leaving the Project copies as the holders.
  backend.reset();
  Project second = first;
  first.SetCitation("kept");

  first.Close();
  EXPECT_FALSE(first.IsBound());
  // The pointer from lock() lasts only for this statement, so it does not delay the backend's end.
  EXPECT_EQ(watch.lock()->terminated, 0);  // the other copy keeps it running
  EXPECT_EQ(second.GetCitation(), "kept");
  second.SetCitation("still writable");
  EXPECT_FALSE(std::filesystem::exists(archive));
  EXPECT_TRUE(std::filesystem::exists(dbFolder));

  second = Project(nullptr);  // the last holder lets go: the metadata is packed
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(std::filesystem::exists(archive));
  EXPECT_FALSE(std::filesystem::exists(dbFolder));
}

TEST_F(ProjectTest, BlockHashOfTheRootBlock) {
  auto backend = MakeBackend();
  backend->blockSize = {4, 4, 4};
  Raster root = Raster::ConstructEmpty(Raster::R16, {4, 4, 4});
  // One marked element gives the block contents of its own to hash.
  root.GetScanLinePtr(0, 0)[5] = 9;
  backend->blocks[{0, 0}] = root;
  Project project(backend);
  project.CreateBlockHash();
  EXPECT_EQ(project.GetBlockHash(), sha256(root.GetScanLinePtr(0, 0), unsigned(root.GetDataSize())));
  // The block is not there at the first request, so CreateBlockHash has to keep asking until it
  // arrives.
  EXPECT_GT(backend->polls, backend->pollsBeforeArrival);

  // A root block that never arrives: bounded wait, nothing stored.
  backend->blocks.clear();
  // Clears the hash from the first half, which would otherwise hide whether the failed attempt
  // stored anything.
  project.SetBlockHash("");
  // The wait is a static setting that outlives this test, so it is saved here and put back right
  // after the call.
  const int64_t saved = Project::GetBlockHashWaitMs();
  Project::SetBlockHashWaitMs(50);
  vxtest::LogCapture log;
  project.CreateBlockHash();
  Project::SetBlockHashWaitMs(saved);
  EXPECT_EQ(project.GetBlockHash(), "");
  EXPECT_TRUE(log.Contains("Block hash not created"));

  // No block size: nothing is asked or stored.
  backend->blockSize = glm::ivec3(0);
  backend->polls = 0;
  project.CreateBlockHash();
  EXPECT_EQ(backend->polls, 0);
}

TEST_F(ProjectTest, ShaderSettingsAndRegionIds) {
  Project source(MakeBackend("Source"));
  Project target(MakeBackend("Target"));
  DBAccessor s = source.GetDBAccessor(), t = target.GetDBAccessor();
  s.PutString("default::activeRenderer", "MIP");
  // One byte longer than an int32: the copy is expected to carry the first four bytes and drop the
  // \x09.
  s.Put("default::palette", std::string("\x05\0\0\0\x09", 5));
  s.Put("default::renders::MultipurposeShader::u_select", "a");
  // A render key that the source lacks. It must disappear, as the target's render settings are
  // replaced and not merged.
  t.Put("default::renders::old", "x");
  target.CopyShaderSettingsFromProject(source);
  EXPECT_EQ(t.GetString("default::activeRenderer", ""), "MIP");
  std::string raw;
  ASSERT_TRUE(t.Get("default::palette", raw));
  EXPECT_EQ(raw, std::string("\x05\0\0\0", 4));
  EXPECT_TRUE(t.Get("default::renders::MultipurposeShader::u_select", raw));
  EXPECT_FALSE(t.Get("default::renders::old", raw));

  // Neither inserted in order nor ordered by key: as text "12" sorts before "3", so the expected
  // 3, 7, 12 needs a numeric sort.
  for (int id : {12, 3, 7}) {
    const int32_t record[2] = {id, 0};
    s.Put(("default::roiMeta::" + std::to_string(id)).c_str(),
          std::string(reinterpret_cast<const char*>(record), sizeof(record)));
  }
  // An entry with an empty value and no number in its key must add nothing to the list.
  s.Put("default::roiMeta::empty", "");
  EXPECT_EQ(source.GetRoiIDList(), (std::vector<int>{3, 7, 12}));
}

}  // namespace
