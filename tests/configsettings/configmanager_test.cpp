#include "configsettings/configmanager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "qxframework/qxfilesystem/filesystem.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;

// Checks a saved settings file against the shipped defaults: root "config",
// children with exactly the attributes name and value (in that order), types
// in the fixed order and, within a type, ascending XXH32 keys; every default
// present with its own value text. argv: saved file, defaults file.
constexpr const char* kOrderOracle = R"(
import sys, xxhash, xml.etree.ElementTree as ET
order = ["bool", "int", "float", "vec2", "vec3", "vec4", "quat", "mat3", "mat4", "string"]
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == "config", root.tag
last = (-1, -1)
saved = {}
for e in root:
    assert list(e.attrib) == ["name", "value"], e.attrib
    key = xxhash.xxh32_intdigest(e.get("name").encode(), seed=0x01234567)
    place = (order.index(e.tag), key)
    assert place > last, ("out of order", e.tag, e.get("name"))
    last = place
    saved[(e.tag, e.get("name"))] = e.get("value")
defaults = ET.parse(sys.argv[2]).getroot()
assert len(defaults) > 0
for e in defaults:
    got = saved.get((e.tag, e.get("name")))
    assert got == e.get("value"), ("default", e.tag, e.get("name"), got, e.get("value"))
print(len(saved))
)";

std::string DataFile(const char* name) {
  return std::string(VOXENTA_DATA_DIR) + "/" + name;
}

class ConfigManagerTest : public vxtest::TempHomeTest {
 protected:
  void SetUp() override {
    vxtest::TempHomeTest::SetUp();
    static const bool searchPathAdded = [] {
      QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
      return true;
    }();
    (void)searchPathAdded;
    ConfigManager::Init();
  }
  void TearDown() override {
    ConfigManager::Init();
    vxtest::TempHomeTest::TearDown();
  }

  std::string Product() const { return Home() + "/.local/share/Voxenta"; }
  std::string ConfigPath() const { return Product() + "/config.xml"; }
  std::string Config() const { return vxtest::ReadFile(ConfigPath()); }
  void WriteConfig(const std::string& text) {
    fs::create_directories(Product());
    vxtest::WriteFile(ConfigPath(), text);
  }
  std::vector<std::string> DamagedCopies() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(Product()))
      if (entry.path().filename().string().rfind("config-damaged-", 0) == 0) found.push_back(entry.path());
    return found;
  }
};

TEST_F(ConfigManagerTest, FirstStartWritesTheDefaultsInTypeAndKeyOrder) {
  ASSERT_FALSE(fs::exists(ConfigPath()));
  ConfigManager::LoadConfig();
  ASSERT_TRUE(fs::is_regular_file(ConfigPath()));
  EXPECT_FALSE(fs::exists(Product() + "/config.tmp"));

  const auto oracle = vxtest::RunPython(kOrderOracle, {ConfigPath(), DataFile("DefaultVarConfig.xml")});
  EXPECT_ORACLE_OK(oracle);
  const auto lint = vxtest::RunProcess({"xmllint", "--noout", ConfigPath()});
  EXPECT_EQ(lint.exitCode, 0) << lint.output;

  const std::string text = Config();
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\"?>\n<config>\n\t<bool name=\"", 0), 0u) << text;
  EXPECT_NE(text.find("\t<vec2 name=\"podiumOffset\" value=\"0.000000 0.500000\" />\n"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(ConfigPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_EQ(ConfigManager::GetVariable<float>("blockStop"), 1000.0f);
  EXPECT_EQ(ConfigManager::GetVariable<glm::vec2>("podiumOffset"), glm::vec2(0.0f, 0.5f));
}

TEST_F(ConfigManagerTest, ShippedFilesAreWellFormed) {
  const auto lint = vxtest::RunProcess(
      {"xmllint", "--noout", DataFile("DefaultVarConfig.xml"), DataFile("ConstantsConfig.xml")});
  EXPECT_EQ(lint.exitCode, 0) << lint.output;
}

TEST_F(ConfigManagerTest, AllTenTypesRoundTripThroughTheFile) {
  // Values in the written form, so a load and a save must give the same text.
  const std::vector<std::array<std::string, 3>> settings = {
      {"bool", "rtBool", "True"},
      {"int", "rtInt", "-42"},
      {"float", "rtFloat", "0.125000"},
      {"vec2", "rtVec2", "1.000000 -2.500000"},
      {"vec3", "rtVec3", "1.000000 0.500000 -2.000000"},
      {"vec4", "rtVec4", "1.000000 2.000000 3.000000 4.000000"},
      {"quat", "rtQuat", "1.000000 0.000000 0.000000 0.000000"},
      {"mat3", "rtMat3", "1.000000 2.000000 3.000000 4.000000 5.000000 6.000000 7.000000 8.000000 9.000000"},
      {"mat4", "rtMat4",
       "1.000000 0.000000 0.000000 0.000000 0.000000 1.000000 0.000000 0.000000 0.000000 0.000000 1.000000 "
       "0.000000 5.000000 6.000000 7.000000 1.000000"},
      {"string", "rtString", "Speakers <A&B> \"front\" \xc3\xbc"},
  };
  std::string file = "<?xml version=\"1.0\"?>\n<config>\n";
  for (const auto& [type, name, value] : settings) {
    std::string escaped;
    for (char c : value)
      escaped += c == '<' ? "&lt;" : c == '&' ? "&amp;" : c == '"' ? "&quot;" : std::string(1, c);
    file += "\t<" + type + " name=\"" + name + "\" value=\"" + escaped + "\" />\n";
  }
  WriteConfig(file + "\t<color name=\"rtColor\" value=\"red\" />\n</config>\n");

  ConfigManager::LoadConfig();
  EXPECT_TRUE(ConfigManager::GetVariable<bool>("rtBool"));
  EXPECT_EQ(ConfigManager::GetVariable<int>("rtInt"), -42);
  EXPECT_EQ(ConfigManager::GetVariable<float>("rtFloat"), 0.125f);
  EXPECT_EQ(ConfigManager::GetVariable<glm::vec2>("rtVec2"), glm::vec2(1.0f, -2.5f));
  EXPECT_EQ(ConfigManager::GetVariable<glm::vec3>("rtVec3"), glm::vec3(1.0f, 0.5f, -2.0f));
  EXPECT_EQ(ConfigManager::GetVariable<std::string>("rtString"), settings[9][2]);
  ConfigManager::SaveConfig();

  // Checked by an independent XML reader: every value text comes back as it
  // was, the unknown element is gone.
  std::string expected;
  for (const auto& [type, name, value] : settings) expected += type + "|" + name + "|" + value + "\n";
  const auto result = vxtest::RunPython(
      "import sys, xml.etree.ElementTree as ET\n"
      "for e in ET.parse(sys.argv[1]).getroot():\n"
      "    if e.get('name').startswith('rt'): sys.stdout.buffer.write(('%s|%s|%s\\n' % (e.tag, "
      "e.get('name'), "
      "e.get('value'))).encode())\n",
      {ConfigPath()});
  ASSERT_ORACLE_OK(result);
  std::vector<std::string> got, want;
  auto lines = [](const std::string& text, std::vector<std::string>& out) {
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(text.substr(start, end - start));
    std::sort(out.begin(), out.end());
  };
  lines(result.output, got);
  lines(expected, want);
  EXPECT_EQ(got, want);
  EXPECT_EQ(Config().find("rtColor"), std::string::npos);
}

TEST_F(ConfigManagerTest, SetVariableSavesAtOnceThenCallsTheCallbackOnce) {
  ConfigManager::LoadConfig();
  int calls = 0;
  std::string seen;
  ConfigManager::SetVariableChangedCallback([&] {
    ++calls;
    seen = Config();
  });
  ConfigManager::SetVariable("skyboxID", 7);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(seen.find("<int name=\"skyboxID\" value=\"7\" />"), std::string::npos) << seen;
  EXPECT_FALSE(fs::exists(Product() + "/config.tmp"));

  ConfigManager::SetVariable("defaultAudioOutput", "Headset");
  ConfigManager::SetVariable("teleprompterPosition", glm::vec3(1, 2, 3));
  ConfigManager::SetFloatVariable("radiusMultiplier", 2.5f);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(ConfigManager::GetStringVariable("defaultAudioOutput"), "Headset");
  EXPECT_EQ(ConfigManager::GetFloatVariable("radiusMultiplier"), 2.5f);
  EXPECT_NE(Config().find("value=\"1.000000 2.000000 3.000000\""), std::string::npos);

  // Loading does not notify.
  ConfigManager::LoadConfig();
  EXPECT_EQ(calls, 4);
  ConfigManager::Init();
  ConfigManager::SetIntVariable("skyboxID", 1);
  EXPECT_EQ(calls, 4);
}

TEST_F(ConfigManagerTest, AWrongTypeReadChangesNothing) {
  ConfigManager::LoadConfig();
  ConfigManager::SetVariable("skyboxID", 5);
  const std::string before = Config();
  vxtest::LogCapture log;
  EXPECT_EQ(ConfigManager::GetVariable<float>("skyboxID"), 0.0f);
  EXPECT_EQ(ConfigManager::GetVariable<std::string>("skyboxID"), "");
  EXPECT_EQ(ConfigManager::GetVariable<int>("skyboxID"), 5);
  EXPECT_EQ(Config(), before);
  EXPECT_FALSE(log.Contains("Trying to reset it"));
}

TEST_F(ConfigManagerTest, AMissingSettingGoesThroughTheResetWhichRewritesTheFile) {
  WriteConfig("<?xml version=\"1.0\"?>\n<config>\n\t<int name=\"skyboxID\" value=\"4\" />\n</config>\n");
  ConfigManager::LoadConfig();
  WriteConfig("<?xml version=\"1.0\"?>\n<config />\n");

  vxtest::LogCapture log;
  EXPECT_EQ(ConfigManager::GetVariable<std::string>("neverDefinedAnywhere"), "");
  EXPECT_TRUE(log.Contains("Trying to get a variable \"neverDefinedAnywhere\" that does not exist"));
  EXPECT_TRUE(log.Contains("Reset of settings didn't help. Stopping"));
  EXPECT_NE(Config().find("name=\"skyboxID\" value=\"4\""), std::string::npos);
}

TEST_F(ConfigManagerTest, ResetsRestoreDefaultsAndKeepOtherSettings) {
  ConfigManager::LoadConfig();
  ConfigManager::SetVariable("blockStop", 5.0f);
  ConfigManager::SetVariable("onlyInUserFile", 9);
  ConfigManager::ResetVariable("blockStop");
  EXPECT_EQ(ConfigManager::GetVariable<float>("blockStop"), 1000.0f);
  ConfigManager::SetVariable("demoMode", true);
  ConfigManager::ResetConfig();
  EXPECT_FALSE(ConfigManager::GetVariable<bool>("demoMode"));
  EXPECT_EQ(ConfigManager::GetVariable<int>("onlyInUserFile"), 9);
  const std::string text = Config();
  EXPECT_NE(text.find("name=\"onlyInUserFile\" value=\"9\""), std::string::npos);
  EXPECT_NE(text.find("name=\"demoMode\" value=\"False\""), std::string::npos);
  EXPECT_FALSE(fs::exists(Product() + "/config.tmp"));
}

TEST_F(ConfigManagerTest, ADamagedFileIsKeptAsideAndReported) {
  const struct {
    const char* what;
    std::string text;
    bool damaged;
  } cases[] = {
      {"cut short", "<?xml version=\"1.0\"?>\n<config>\n\t<int name=\"cutShort\" value=\"7\" />\n\t<bool na",
       true},
      {"other root",
       "<?xml version=\"1.0\"?>\n<settings>\n\t<int name=\"otherRoot\" value=\"1\" />\n</settings>\n", true},
      {"not XML", "\x01\x02 binary junk", true},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteConfig(c.text);
    for (const auto& old : DamagedCopies()) fs::remove(old);
    vxtest::LogCapture log;
    ConfigManager::LoadConfig();
    const auto copies = DamagedCopies();
    if (!c.damaged) {
      EXPECT_TRUE(copies.empty());
      continue;
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(vxtest::ReadFile(copies[0]), c.text);
    EXPECT_TRUE(log.Contains("is damaged; it was kept as")) << log.Text();
    EXPECT_TRUE(log.Contains(copies[0])) << log.Text();
    // Later saves replace config.xml; the copy stays.
    ConfigManager::SetVariable("afterDamage", 1);
    EXPECT_EQ(vxtest::ReadFile(copies[0]), c.text);
  }
  // What could be read of a file cut short was kept.
  EXPECT_EQ(ConfigManager::GetVariable<int>("cutShort"), 7);
}

TEST_F(ConfigManagerTest, TemporaryCopyRestoresTheFileButNotTheSettings) {
  ConfigManager::LoadConfig();
  ConfigManager::SetVariable("skyboxID", 2);
  const std::string saved = Config();
  const fs::path copy = ConfigManager::CreateTempConfig();
  EXPECT_EQ(copy, fs::path(Product() + "/temp_config.xml"));
  EXPECT_EQ(vxtest::ReadFile(copy), saved);

  ConfigManager::SetVariable("skyboxID", 8);
  ConfigManager::CopyTempToConfig();
  EXPECT_EQ(Config(), saved);
  EXPECT_EQ(ConfigManager::GetVariable<int>("skyboxID"), 8);
  ConfigManager::SaveConfig();
  EXPECT_NE(Config().find("name=\"skyboxID\" value=\"8\""), std::string::npos);

  // Without a user file there is no copy, and an old one does not pass for it.
  fs::remove(ConfigPath());
  vxtest::LogCapture log;
  EXPECT_TRUE(ConfigManager::CreateTempConfig().empty());
  EXPECT_FALSE(fs::exists(copy));
  ConfigManager::CopyTempToConfig();
  EXPECT_FALSE(fs::exists(ConfigPath()));
}

TEST_F(ConfigManagerTest, ConcurrentWritersAlwaysLeaveACompleteFile) {
  ConfigManager::LoadConfig();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) ConfigManager::SetVariable("counter", i);
  });
  threads.emplace_back([&] {
    while (!stop) ConfigManager::ResetVariable("blockStop");
  });
  threads.emplace_back([&] {
    while (!stop) ConfigManager::ResetConfig();
  });
  threads.emplace_back([&] {
    while (!stop) {
      ConfigManager::CreateTempConfig();
      ConfigManager::CopyTempToConfig();
    }
  });
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::string text = Config();
    ASSERT_EQ(text.rfind("<?xml version=\"1.0\"?>\n<config>\n", 0), 0u) << text;
    ASSERT_NE(text.find("</config>\n"), std::string::npos) << text;
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_FALSE(fs::exists(Product() + "/config.tmp"));
  const auto oracle = vxtest::RunPython(kOrderOracle, {ConfigPath(), DataFile("DefaultVarConfig.xml")});
  EXPECT_ORACLE_OK(oracle);
}

// A process killed at any moment of a save leaves the previous or the new
// complete file, never a missing or half-written one.
TEST_F(ConfigManagerTest, KillingAProcessWhileItSavesNeverBreaksTheFile) {
  ConfigManager::LoadConfig();
  std::mt19937 random(12345);
  for (int round = 0; round < 15; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) ConfigManager::SetVariable("killCounter", i);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(fs::is_regular_file(ConfigPath())) << "round " << round;
    const auto check = vxtest::RunPython(
        "import sys, xml.etree.ElementTree as ET\n"
        "root = ET.parse(sys.argv[1]).getroot()\n"
        "assert root.tag == 'config'\n"
        "assert any(e.get('name') == 'demoMode' for e in root)\n",
        {ConfigPath()});
    ASSERT_ORACLE_OK(check) << "round " << round;
  }
}

}  // namespace
