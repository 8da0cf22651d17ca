// Test fixture support: a fresh temporary folder with HOME and XDG_* pointed
// into it, removed again at the end of the test.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vxtest {

// Creates a unique temporary folder, removes it with everything inside on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return m_path; }
  // Path() + "/" + name
  std::string File(const std::string& name) const;

 private:
  std::string m_path;
};

// Points HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR,
// XDG_DOCUMENTS_DIR, XDG_PICTURES_DIR and TMPDIR into a fresh folder; restores them after.
class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::string& Home() const { return m_home->Path(); }

 private:
  TempDir* m_home = nullptr;
  std::vector<std::pair<std::string, std::string>> m_saved;  // name, value ("\x01" = unset)
};

// A TempHomeTest whose settings start from the defaults of the source tree's
// data folder (read from and saved into the temporary home); they are reset
// again at the end.
class SettingsHomeTest : public TempHomeTest {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// Every setting of the user's saved config.xml, name to value text, as
// Python's xml.etree reads the file.
std::map<std::string, std::string> SavedSettings();

// Makes the source tree's data/ folder the only resource search folder.
void AddProgramDataToResources();

// Writes bytes to a file; fails the test on error.
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

}  // namespace vxtest
