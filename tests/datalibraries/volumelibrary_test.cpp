#include "datalibraries/volumelibrary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class VolumeLibraryTest : public vxtest::TempHomeTest {};

TEST_F(VolumeLibraryTest, EntriesAreSavedInTheIndexAndReadBack) {
  VolumeLibrary library;
  library.ReloadLibrary();
  // A first start writes the current layout with nothing listed.
  const std::string index = library.GetFilePath();
  auto empty = vxtest::RunProcess({"jq", "-c", "[.Version, .Projects, .Folders, .SyncedFolders]", index});
  ASSERT_ORACLE_OK(empty);
  EXPECT_EQ(empty.output, "[\"1.2\",null,[],[]]\n");

  VolumeLibrary::LibraryEntry entry;
  entry.name = "brain";
  entry.path = "/data/a/brain.vxg";
  entry.type = VolumeLibrary::SPARSE;
  entry.dataType = "16-Bit";
  entry.grade = 3;
  entry.local = false;
  library.PutEntry(entry, "c0ffee", true);
  VolumeLibrary::LibraryEntry nameless;
  nameless.path = "/data/nameless.vxg";
  library.PutEntry(nameless, "", true);

  auto saved = vxtest::RunProcess(
      {"jq", "-c", "[(.Projects | keys), .Projects.brain.path, .Projects.brain.type, .Projects.brain.local, .Hashes]",
       index});
  ASSERT_ORACLE_OK(saved);
  EXPECT_EQ(saved.output, "[[\"brain\"],\"/data/a/brain.vxg\",\"sparse\",false,{\"c0ffee\":\"brain\"}]\n");

  VolumeLibrary again;
  again.ReloadLibrary();
  ASSERT_TRUE(again.HasEntry("brain"));
  const VolumeLibrary::LibraryEntry read = again.GetEntry("brain");
  EXPECT_EQ(read.path, entry.path);
  EXPECT_EQ(read.type, VolumeLibrary::SPARSE);
  EXPECT_EQ(read.dataType, "16-Bit");
  EXPECT_EQ(read.grade, 3);
  EXPECT_FALSE(read.local);
  EXPECT_EQ(again.GetEntryFromPath("/data/a/brain.vxg").name, "brain");
  EXPECT_EQ(again.GetProjectByHash("c0ffee").name, "brain");
  EXPECT_EQ(again.GetHashByProject("brain"), "c0ffee");
  EXPECT_TRUE(again.GetEntry("missing").path.empty());
  EXPECT_EQ(again.GetLibraryEntries().size(), 1u);
}

TEST_F(VolumeLibraryTest, AnIndexThatIsNotJsonLeavesTheLibraryEmptyAndTheFileAsItWas) {
  VolumeLibrary library;
  const std::string index = library.GetFilePath();
  fs::create_directories(fs::path(index).parent_path());
  const std::string damaged = "{\"Projects\": {\"brain\": ";
  std::ofstream(index, std::ios::binary) << damaged;
  vxtest::LogCapture log;
  library.ReloadLibrary();
  EXPECT_TRUE(library.GetLibraryEntries().empty());
  EXPECT_EQ(ReadFile(index), damaged);
  EXPECT_TRUE(log.Contains("Failed to parse volume library")) << log.Text();
}

}  // namespace
