/*
 * Isolates tests from the user's real home and settings, and offers small file helpers. A fixture
 * makes a temporary folder, points the environment into it while remembering the old values, and
 * undoes both at the end. The settings fixture builds on that, so its configuration is loaded only
 * after the environment has been redirected.
 */
#include "support/temphome.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "configsettings/configmanager.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "support/homefolders.h"
#include "support/python.h"

namespace vxtest {

void SettingsHomeTest::SetUp() {
  TempHomeTest::SetUp();
  AddProgramDataToResources();
  ConfigManager::Init();
  ConfigManager::LoadConfig();
}

// The settings are reset while the temporary home still exists; the base class then restores the
// environment and deletes the folder.
void SettingsHomeTest::TearDown() {
  ConfigManager::Init();
  TempHomeTest::TearDown();
}

TempDir::TempDir() {
  const char* base = std::getenv("VX_TEST_TMP");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/voxenta-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy. On failure
  // m_path stays empty, which tells the destructor to remove nothing.
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    ADD_FAILURE() << "mkdtemp failed for " << templ;
    return;
  }
  m_path = buffer.data();
}

TempDir::~TempDir() {
  if (m_path.empty()) return;
  // A thread may still be writing below (a save that ends after its object,
  // the shader cache): a removal that met a file made meanwhile stops with
  // the rest still there, so it is tried again.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
    if (!ec && !std::filesystem::exists(m_path, ec)) return;
    // Fifty tries 10 ms apart give writers about half a second; after that the folder is left
    // behind without an error.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string TempDir::File(const std::string& name) const { return m_path + "/" + name; }

void TempHomeTest::SetUp() {
  m_home = new TempDir();
  const std::string home = m_home->Path();
  for (const auto& [name, value] : HomeVariables(home)) {
    const char* old = std::getenv(name);
    // The "\x01" marker keeps an unset variable apart from one set to an empty string, so TearDown
    // can unset the former and restore the latter.
    m_saved.emplace_back(name, old ? old : "\x01");
    std::filesystem::create_directories(value);
    setenv(name, value.c_str(), 1);
  }
  // Mode 0700 is what the XDG base directory rules ask of a runtime folder. This call throws if
  // the folder was not created in the loop above.
  std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all);
}

void TempHomeTest::TearDown() {
  for (const auto& [name, value] : m_saved) {
    if (value == "\x01") unsetenv(name.c_str());
    else setenv(name.c_str(), value.c_str(), 1);
  }
  m_saved.clear();
  delete m_home;
  m_home = nullptr;
}

void AddProgramDataToResources() {
  // Every time, not once: an earlier test may have reset the folders or left
  // its own (since deleted) folder ahead of data/.
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::error_code error;
  if (std::filesystem::path(path).has_parent_path())
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out) << "cannot write " << path;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "short write to " << path;
}

// A file that cannot be opened yields an empty string, not a test failure.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> SavedSettings() {
  const std::string path = QX::FileSystem::GetAbsolutePath("config.xml", QX::Location::LocalAppData).string();
  const ProcessResult read = RunPython(
      "import sys, xml.etree.ElementTree as E\n"
      "for e in E.parse(sys.argv[1]).getroot():\n"
      "    print('%s=%s' % (e.get('name'), e.get('value')))\n",
      {path});
  EXPECT_ORACLE_OK(read);
  return KeyValueLines(read.output);
}

}  // namespace vxtest
