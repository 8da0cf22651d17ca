// The narration library's files: new narrations named by outside text (a
// script, a project) stay plain files of the library's folder, never replace
// one, and are listed first.
#include "datalibraries/narrationlibrary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;

class NarrationLibraryTest : public vxtest::TempHomeTest {};

TEST_F(NarrationLibraryTest, HostileNamesStayInsideTheFolder) {
  struct Case {
    std::string name;
    std::string file;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"Intro", "Intro.vxn"},
      {"../../outside", "_.._outside.vxn"},
      {"/etc/passwd", "_etc_passwd.vxn"},
      {"a\\b:c", "a_b_c.vxn"},
      {"..", ""},
      {" . ", ""},
      {".hidden", "hidden.vxn"},
      {std::string("tab\tnew\nline"), "tab_new_line.vxn"},
      {std::string(300, 'x'), std::string(200, 'x') + ".vxn"},
  };
  NarrationLibrary library;
  const fs::path folder = fs::weakly_canonical(NarrationLibrary::Folder());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = library.CreateNarrationFile(c.name, "body");
    if (c.file.empty()) {
      EXPECT_TRUE(path.empty());
      continue;
    }
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(fs::weakly_canonical(path).parent_path(), folder);
    EXPECT_EQ(fs::path(path).filename().string(), c.file);
    EXPECT_TRUE(library.HasFile(c.file));
  }
  // Nothing was written anywhere but the folder.
  size_t written = 0;
  for (const auto& entry : fs::recursive_directory_iterator(Home())) written += entry.is_regular_file();
  EXPECT_EQ(written, cases.size() - 2);
}

TEST_F(NarrationLibraryTest, ATakenNameGetsACounterAndTheNewestIsFirst) {
  NarrationLibrary library;
  fs::create_directories(NarrationLibrary::Folder());
  std::ofstream(NarrationLibrary::Folder() / "Talk.vxn") << "theirs";
  library.ReloadLibrary();
  ASSERT_EQ(library.GetFileNames(), std::vector<std::string>{"Talk.vxn"});

  EXPECT_EQ(fs::path(library.CreateNarrationFile("Talk", "mine")).filename(), "Talk (2).vxn");
  EXPECT_EQ(fs::path(library.CreateNarrationFile("Talk", "again")).filename(), "Talk (3).vxn");
  EXPECT_EQ(library.GetFileNames(), (std::vector<std::string>{"Talk (3).vxn", "Talk (2).vxn", "Talk.vxn"}));
  std::ifstream theirs(NarrationLibrary::Folder() / "Talk.vxn");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(theirs), {}), "theirs");
  // No temporary file is left behind.
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(NarrationLibrary::Folder())) files += entry.is_regular_file();
  EXPECT_EQ(files, 3u);
}

}  // namespace
