// Creating a project where something is already there: only what a project
// of that name wrote is ever replaced; everything else is refused and left
// exactly as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "projectfileio/metadatafolder.h"
#include "projectfileio/projectio.h"
#include "projectfileio/storetestsupport.h"
#include "support/logcapture.h"
#include "support/temphome.h"

namespace {

using namespace ProjectIO;
namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;  // relative path -> bytes

class ProjectCreationTest : public vxtest::TempHomeTest {
 protected:
  void SetUp() override {
    vxtest::TempHomeTest::SetUp();
    root = fs::path(Home()) / "data";
    fs::create_directories(root);
  }

  static void Write(const fs::path& folder, const Files& files) {
    fs::create_directories(folder);
    for (const auto& [name, bytes] : files) {
      fs::create_directories((folder / name).parent_path());
      std::ofstream(folder / name, std::ios::binary) << bytes;
    }
  }

  // Every file below folder with its bytes.
  static Files Read(const fs::path& folder) {
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      files[fs::relative(entry.path(), folder).string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
  }

  // A finished, closed one-block project with a citation in its metadata.
  void MakeProject(const std::string& name, const std::string& citation) {
    Project p = CreateProject(root, name);
    ASSERT_FALSE(p.GetPathToVxgFile().empty());
    p.Init(UINT16, SingleChannel, glm::ivec3(8), 1, 0);
    ASSERT_TRUE(p.AddBlock(vxtest::MakeStoreBlock(2, glm::ivec3(8)), 0, 0, MemoryReservation(), false));
    p.FinilizeConversion();
    p.SetCitation(citation);
  }

  fs::path root;
};

TEST_F(ProjectCreationTest, AnExistingFolderIsReusedOnlyWhenNothingForeignIsInIt) {
  struct Case {
    std::string name;
    Files files;
    bool created;
  };
  const std::string blockFile("vxnt\x02\0\0\0", 8);
  const std::vector<Case> cases = {
      {"Empty", {}, true},
      {"LeftByACrash", {{"P.vxg", "vxn"}, {"log.txt", "Starting log.\n12"}, {"P.vxm.tmp", ""}}, true},
      {"Unrelated", {{"notes.txt", "my notes"}}, false},
      {"ProjectAndUnrelated", {{"P.vxg", blockFile}, {"P.vxm", "PK\x03\x04"}, {"scan.tif", "II*"}}, false},
      {"NotABlockFile", {{"P.vxg", "a file of another program"}}, false},
      {"NotOurLog", {{"log.txt", "measurements of Tuesday"}}, false},
      {"SubFolder", {{"raw/plane1.tif", "II*"}}, false},
  };
  for (const Case& c : cases) {
    const fs::path target = root / c.name / "P";
    Write(target, c.files);
    vxtest::LogCapture log;
    Project p = CreateProject(root / c.name, "P");
    if (c.created) {
      EXPECT_EQ(p.GetPathToVxgFile(), target / "P.vxg") << c.name;
      EXPECT_EQ(Read(target).size(), 1u) << c.name;  // the new block file alone
      continue;
    }
    EXPECT_TRUE(p.GetPathToVxgFile().empty()) << c.name;
    EXPECT_EQ(Read(target), c.files) << c.name;
    // The refusal names the folder and says what to do.
    EXPECT_TRUE(log.Contains(target.string())) << log.Text();
    EXPECT_TRUE(log.Contains("nothing was deleted. Choose another project name or output folder")) << log.Text();
  }
}

TEST_F(ProjectCreationTest, ReplacingAProjectRemovesOnlyItsOwnFiles) {
  MakeProject("Brain", "old annotations");
  fs::copy_file(root / "Brain" / "Brain.vxm", root / "Brain" / "Brain.bak");
  Write(root, {{"Brain.txt", "beside it"}, {"Other/Other.vxg", "vxnt"}});
  const Files before = Read(root / "Other");

  Project p = CreateProject(root, "Brain");
  ASSERT_EQ(p.GetPathToVxgFile(), root / "Brain" / "Brain.vxg");
  EXPECT_FALSE(fs::exists(root / "Brain" / "Brain.vxm"));
  EXPECT_FALSE(fs::exists(root / "Brain" / "Brain.bak"));
  EXPECT_EQ(p.GetCitation(), "");  // a fresh database, not the old one's
  EXPECT_EQ(Read(root / "Other"), before);
  EXPECT_TRUE(fs::exists(root / "Brain.txt"));
}

TEST_F(ProjectCreationTest, LinksFilesAndOpenProjectsAreNeverReplaced) {
  MakeProject("Brain", "kept");
  {
    // A project open in this process stays as it is.
    Project open = OpenProject(root / "Brain");
    ASSERT_EQ(open.GetStatus(), PS_VALID);
    vxtest::LogCapture log;
    EXPECT_TRUE(CreateProject(root, "Brain").GetPathToVxgFile().empty());
    EXPECT_TRUE(log.Contains("it may be opened by other instance")) << log.Text();
    EXPECT_EQ(open.GetCitation(), "kept");
  }
  // A link to the project, a plain file of the name, a mask over a foreign file.
  fs::create_directory_symlink(root / "Brain", root / "Link");
  Write(root, {{"Plain", "a file"}, {"Mask.vxk", "not a mask"}});
  const Files before = Read(root);
  EXPECT_TRUE(CreateProject(root, "Link").GetPathToVxgFile().empty());
  EXPECT_TRUE(CreateProject(root, "Plain").GetPathToVxgFile().empty());
  EXPECT_TRUE(CreateProject(root, "Mask.vxk", true).GetPathToVxgFile().empty());
  EXPECT_EQ(Read(root), before);
  EXPECT_EQ(OpenProject(root / "Brain").GetCitation(), "kept");

  // A mask file of the name is the mask's own: it is replaced.
  fs::remove(root / "Mask.vxk");
  {
    Project mask = CreateProject(root, "Mask.vxk", true);
    mask.Init(UINT16, SingleChannel, glm::ivec3(8), 1, 0);
    mask.FinilizeConversion();
  }
  EXPECT_EQ(CreateProject(root, "Mask.vxk", true).GetPathToVxgFile(), root / "Mask.vxk");
}

// A metadata database that cannot be made or opened fails creating and
// opening with a message, instead of a project whose metadata writes vanish.
TEST_F(ProjectCreationTest, UnusableMetadataDatabaseFailsCreatingAndOpening) {
  MakeProject("Brain", "kept");
  const fs::path blocked = fs::path(Home()) / "blocked";
  std::ofstream(blocked) << "a file where the metadata folders would go";
  SetMetadataRoot(blocked / "meta");
  {
    vxtest::LogCapture log;
    Project created = CreateProject(root, "New");
    EXPECT_TRUE(created.GetPathToVxgFile().empty());
    EXPECT_FALSE(fs::exists(root / "New"));
    EXPECT_TRUE(log.Contains("its metadata database")) << log.Text();
    Project opened = OpenProject(root / "Brain");
    EXPECT_EQ(opened.GetStatus(), PS_INVALID);
    EXPECT_TRUE(log.Contains("could not be opened")) << log.Text();
  }
  SetMetadataRoot({});
  EXPECT_EQ(OpenProject(root / "Brain").GetCitation(), "kept");  // nothing was lost
}

}  // namespace
