/*
 * Checks the settings store by driving ConfigManager's static calls under a temporary home and
 * judging the config.xml they leave: as raw text, through Python's XML parser, or line by line.
 * Memory and disk are examined separately, because several tests change one behind the other's
 * back. ConfigManager's state is shared by the whole process, so the fixture calls Init before and
 * after every test, and a test that needs file contents writes them before LoadConfig. The last
 * part starts child processes registered as "settings" and "unloaded". Their reported progress
 * lines tell the parent which values the file may hold after a kill or a competing save.
 */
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
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "profiler/profiler.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/scrambler.h"
#include "qxframework/qxfilesystem/zipreader.h"
#include "support/crashharness.h"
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

// Points into the folder the fixture adds to the resource search path, so the oracle compares
// saved files with the defaults kept there.
std::string DataFile(const char* name) {
  return std::string(VOXENTA_DATA_DIR) + "/" + name;
}

// Helpers here go straight to the disk and not through ConfigManager, so a test can tell what was
// saved from what is only in memory.
class ConfigManagerTest : public vxtest::TempHomeTest {
 protected:
  // The base class goes first: the temporary home has to be in place before the settings are
  // initialised.
  void SetUp() override {
    vxtest::TempHomeTest::SetUp();
    // The static local runs the lambda once per process, however many tests use the fixture, so
    // the folder is not added to the search path again for each test.
    static const bool searchPathAdded = [] {
      QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
      return true;
    }();
    (void)searchPathAdded;
    ConfigManager::Init();
  }
  void TearDown() override {
    // A callback still set here could refer to locals of the finished test. Init drops it, and no
    // settings of this test reach the next one.
    ConfigManager::Init();
    vxtest::TempHomeTest::TearDown();
  }

  // The location is spelled out and not asked of QX::FileSystem, so a change of the folder in the
  // program shows up as failing tests.
  std::string Product() const { return Home() + "/.local/share/Voxenta"; }
  std::string ConfigPath() const { return Product() + "/config.xml"; }
  std::string Config() const { return vxtest::ReadFile(ConfigPath()); }
  // Creates the folder first, since a test may call this before anything was saved. Settings
  // already in memory stay as they are until the next LoadConfig.
  void WriteConfig(const std::string& text) {
    fs::create_directories(Product());
    vxtest::WriteFile(ConfigPath(), text);
  }
  // Temporary files of saves ("config.tmp" and per-process ones).
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> found;
    // With an error code, a missing folder gives an empty range and so an empty list, where the
    // plain constructor would throw.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(Product(), error))
      if (entry.path().filename().string().rfind("config.tmp", 0) == 0) found.push_back(entry.path().filename());
    return found;
  }
  std::vector<std::string> DamagedCopies() const {
    // The folder must exist, as this iterator throws otherwise. Full paths are returned because
    // the callers read and remove the copies.
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(Product()))
      if (entry.path().filename().string().rfind("config-damaged-", 0) == 0) found.push_back(entry.path());
    return found;
  }
};

TEST_F(ConfigManagerTest, FirstStartWritesTheDefaultsInTypeAndKeyOrder) {
  // Proves that the file found below was made by LoadConfig and was not there before.
  ASSERT_FALSE(fs::exists(ConfigPath()));
  ConfigManager::LoadConfig();
  ASSERT_TRUE(fs::is_regular_file(ConfigPath()));
  EXPECT_TRUE(TempFiles().empty());

  const auto oracle = vxtest::RunPython(kOrderOracle, {ConfigPath(), DataFile("DefaultVarConfig.xml")});
  EXPECT_ORACLE_OK(oracle);
  const auto lint = vxtest::RunProcess({"xmllint", "--noout", ConfigPath()});
  EXPECT_EQ(lint.exitCode, 0) << lint.output;

  const std::string text = Config();
  // A find that may match only at position 0 is a test for a prefix. It fixes the declaration, the
  // line breaks and the tab, and that a bool comes first.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\"?>\n<config>\n\t<bool name=\"", 0), 0u) << text;
  EXPECT_NE(text.find("\t<vec2 name=\"podiumOffset\" value=\"0.000000 0.500000\" />\n"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(ConfigPath().c_str(), &info), 0);
  // The mask strips the file type bits; what is left must be read and write for the owner and
  // nothing for group or others.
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
    // Only <, & and the double quote are replaced, as a bare > is allowed in an attribute value:
    // <A&B> becomes &lt;A&amp;B>. The two UTF-8 bytes at the end of the string pass through
    // unchanged.
    std::string escaped;
    for (char c : value)
      escaped += c == '<' ? "&lt;" : c == '&' ? "&amp;" : c == '"' ? "&quot;" : std::string(1, c);
    file += "\t<" + type + " name=\"" + name + "\" value=\"" + escaped + "\" />\n";
  }
  // "color" is none of the ten types, so loading has to skip it without losing the elements before
  // it, and the save below must not write it back.
  WriteConfig(file + "\t<color name=\"rtColor\" value=\"red\" />\n</config>\n");

  ConfigManager::LoadConfig();
  EXPECT_TRUE(ConfigManager::GetVariable<bool>("rtBool"));
  EXPECT_EQ(ConfigManager::GetVariable<int>("rtInt"), -42);
  EXPECT_EQ(ConfigManager::GetVariable<float>("rtFloat"), 0.125f);
  EXPECT_EQ(ConfigManager::GetVariable<glm::vec2>("rtVec2"), glm::vec2(1.0f, -2.5f));
  EXPECT_EQ(ConfigManager::GetVariable<glm::vec3>("rtVec3"), glm::vec3(1.0f, 0.5f, -2.0f));
  EXPECT_EQ(ConfigManager::GetVariable<std::string>("rtString"), settings[9][2]);
  // Without this save the file could still be the text written by the test, and the comparison
  // would prove nothing about the writer.
  ConfigManager::SaveConfig();

  // Checked by an independent XML reader: every value text comes back as it
  // was, the unknown element is gone.
  std::string expected;
  for (const auto& [type, name, value] : settings) expected += type + "|" + name + "|" + value + "\n";
  // The names starting with "rt" pick the test's settings out from among the defaults. Writing
  // encoded bytes to stdout.buffer keeps the non-ASCII string independent of the locale.
  const auto result = vxtest::RunPython(
      "import sys, xml.etree.ElementTree as ET\n"
      "for e in ET.parse(sys.argv[1]).getroot():\n"
      "    if e.get('name').startswith('rt'): sys.stdout.buffer.write(('%s|%s|%s\\n' % (e.tag, "
      "e.get('name'), "
      "e.get('value'))).encode())\n",
      {ConfigPath()});
  ASSERT_ORACLE_OK(result);
  std::vector<std::string> got, want;
  // Splits at line ends and sorts, because the file is ordered by type and hashed key while the
  // table has its own order. Text after the last line break would be dropped, but both inputs end
  // with one.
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
  // Reading the file inside the callback shows the order: if the callback came before the save,
  // the text seen would lack the new value.
  ConfigManager::SetVariableChangedCallback([&] {
    ++calls;
    seen = Config();
  });
  ConfigManager::SetVariable("skyboxID", 7);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(seen.find("<int name=\"skyboxID\" value=\"7\" />"), std::string::npos) << seen;
  EXPECT_TRUE(TempFiles().empty());

  // A string literal converts to bool more readily than to std::string, so reading it back as a
  // string checks that it was stored with the right type.
  ConfigManager::SetVariable("defaultAudioOutput", "Headset");
  ConfigManager::SetVariable("teleprompterPosition", glm::vec3(1, 2, 3));
  ConfigManager::SetFloatVariable("radiusMultiplier", 2.5f);
  // One call from the first change and one from each of the three above make 4.
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(ConfigManager::GetStringVariable("defaultAudioOutput"), "Headset");
  EXPECT_EQ(ConfigManager::GetFloatVariable("radiusMultiplier"), 2.5f);
  EXPECT_NE(Config().find("value=\"1.000000 2.000000 3.000000\""), std::string::npos);

  // Loading does not notify.
  ConfigManager::LoadConfig();
  EXPECT_EQ(calls, 4);
  // Init forgets the callback, so the change after it leaves the count at 4.
  ConfigManager::Init();
  ConfigManager::SetIntVariable("skyboxID", 1);
  EXPECT_EQ(calls, 4);
}

TEST_F(ConfigManagerTest, AWrongTypeReadChangesNothing) {
  ConfigManager::LoadConfig();
  ConfigManager::SetVariable("skyboxID", 5);
  const std::string before = Config();
  vxtest::LogCapture log;
  // The setting exists as an int, so other types get their zero value or an empty string. Unlike a
  // missing name, this must not start a reset, which would rewrite the file.
  EXPECT_EQ(ConfigManager::GetVariable<float>("skyboxID"), 0.0f);
  EXPECT_EQ(ConfigManager::GetVariable<std::string>("skyboxID"), "");
  EXPECT_EQ(ConfigManager::GetVariable<int>("skyboxID"), 5);
  EXPECT_EQ(Config(), before);
  EXPECT_FALSE(log.Contains("Trying to reset it"));
}

TEST_F(ConfigManagerTest, AMissingSettingGoesThroughTheResetWhichRewritesTheFile) {
  WriteConfig("<?xml version=\"1.0\"?>\n<config>\n\t<int name=\"skyboxID\" value=\"4\" />\n</config>\n");
  ConfigManager::LoadConfig();
  // Empties the file while memory still holds skyboxID 4. If the file names skyboxID again
  // afterwards, the reset must have rewritten it from memory.
  WriteConfig("<?xml version=\"1.0\"?>\n<config />\n");

  vxtest::LogCapture log;
  // The name has no default either, so the reset cannot supply it and the read ends with an empty
  // string.
  EXPECT_EQ(ConfigManager::GetVariable<std::string>("neverDefinedAnywhere"), "");
  EXPECT_TRUE(log.Contains("Trying to get a variable \"neverDefinedAnywhere\" that does not exist"));
  EXPECT_TRUE(log.Contains("Reset of settings didn't help. Stopping"));
  EXPECT_NE(Config().find("name=\"skyboxID\" value=\"4\""), std::string::npos);
}

TEST_F(ConfigManagerTest, ResetsRestoreDefaultsAndKeepOtherSettings) {
  ConfigManager::LoadConfig();
  ConfigManager::SetVariable("blockStop", 5.0f);
  // This name has no default to return to, so it shows that neither the single reset nor the full
  // one removes settings known only from the user's file.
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
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(ConfigManagerTest, ADamagedFileIsKeptAsideAndReported) {
  // The order matters to the check after the loop, which reads a value loaded by the first case. A
  // file of length zero counts as having no settings and not as damaged, so it leaves no copy.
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
    // Clears the copies of earlier cases so that the count of one below belongs to this case. The
    // names are collected before anything is removed, so the folder does not change while it is
    // being listed.
    for (const auto& old : DamagedCopies()) fs::remove(old);
    vxtest::LogCapture log;
    ConfigManager::LoadConfig();
    const auto copies = DamagedCopies();
    if (!c.damaged) {
      EXPECT_TRUE(copies.empty());
      continue;
    }
    ASSERT_EQ(copies.size(), 1u);
    // The copy must match byte for byte, including the part the parser could not read.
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
  // Only the file goes back to 2; memory keeps 8, so the next save writes 8 over the restored
  // file.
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
  // The stale copy was removed by the call above, so there is nothing to restore and config.xml
  // must not reappear.
  ConfigManager::CopyTempToConfig();
  EXPECT_FALSE(fs::exists(ConfigPath()));
}

TEST_F(ConfigManagerTest, ConcurrentWritersAlwaysLeaveACompleteFile) {
  ConfigManager::LoadConfig();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Four kinds of writer compete here: a changing value, a single reset, a full reset, and the
  // copy away and back. The last one replaces config.xml by another route than a save.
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
    // This read takes no lock of ConfigManager, just like another program would. A file caught
    // half written would lack its start or its closing tag.
    const std::string text = Config();
    ASSERT_EQ(text.rfind("<?xml version=\"1.0\"?>\n<config>\n", 0), 0u) << text;
    ASSERT_NE(text.find("</config>\n"), std::string::npos) << text;
  }
  stop = true;
  for (auto& t : threads) t.join();
  // Checked after the joins, since a save still running may rightly have its temporary file on
  // disk.
  EXPECT_TRUE(TempFiles().empty());
  // Apart from resets the threads changed only "counter", so the oracle can still demand that
  // every default has its shipped value.
  const auto oracle = vxtest::RunPython(kOrderOracle, {ConfigPath(), DataFile("DefaultVarConfig.xml")});
  EXPECT_ORACLE_OK(oracle);
}

// A process killed at any moment of a save leaves the previous or the new
// complete file, never a missing or half-written one.
TEST_F(ConfigManagerTest, KillingAProcessWhileItSavesNeverBreaksTheFile) {
  ConfigManager::LoadConfig();
  // The fixed seed gives the same sequence of delays in every run of the test.
  std::mt19937 random(12345);
  for (int round = 0; round < 15; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no exit, so the forked child can never return into the test framework; the
      // signal is what ends it.
      for (int i = 0;; ++i) ConfigManager::SetVariable("killCounter", i);
    }
    // Waits between 500 and 20499 microseconds, so the kill can fall before, during or between
    // saves.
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

// The built-in keys and the archive limits are settings whose defaults are
// the built-in values; other values in the user's file take their place.
TEST_F(ConfigManagerTest, KeysAndArchiveLimitsComeFromTheSettings) {
  ConfigManager::LoadConfig();
  EXPECT_EQ(GetLogDumpKey(), kLogDumpKey);
  EXPECT_EQ(QX::GetScrambleSeeds().first, QX::kDefaultScrambleSeeds.first);
  EXPECT_EQ(QX::GetScrambleSeeds().second, QX::kDefaultScrambleSeeds.second);
  EXPECT_EQ(QX::ZipReader::GetUnpackLimits().maxRatio, QX::ZipReader::UnpackLimits().maxRatio);
  EXPECT_EQ(QX::ZipReader::GetUnpackLimits().maxExpandedBytes, QX::ZipReader::UnpackLimits().maxExpandedBytes);
  EXPECT_EQ(QX::ZipReader::GetUnpackLimits().maxEntries, QX::ZipReader::UnpackLimits().maxEntries);

  WriteConfig("<?xml version=\"1.0\"?>\n<config>\n\t<int name=\"zipMaxRatio\" value=\"50\" />\n"
              "\t<string name=\"logDumpKey\" value=\"another key\" />\n"
              "\t<string name=\"scrambleSeeds\" value=\"0x10 20\" />\n</config>\n");
  ConfigManager::LoadConfig();
  EXPECT_EQ(GetLogDumpKey(), "another key");
  EXPECT_EQ(QX::ZipReader::GetUnpackLimits().maxRatio, 50u);
  // The call without seeds uses those taken from the settings, the other names them outright.
  // "0x10 20" must be read as hexadecimal 16 and decimal 20 for the two results to agree.
  std::string a = "scrambled", b = a;
  QX::ScrambleWithKey(a.data(), a.size(), "k");
  QX::ScrambleWithKey(b.data(), b.size(), "k", QX::ScrambleSeeds{16, 20});
  EXPECT_EQ(a, b);

  // Seeds that are not two different numbers keep the built-in ones.
  vxtest::LogCapture log;
  WriteConfig("<?xml version=\"1.0\"?>\n<config>\n\t<string name=\"scrambleSeeds\" value=\"7 7\" />\n</config>\n");
  // The seeds 16 and 20 from the previous load would still be in force. Putting the built-in ones
  // back first makes the check show that the refused pair replaced nothing.
  QX::SetScrambleSeeds(QX::kDefaultScrambleSeeds);
  ConfigManager::LoadConfig();
  EXPECT_EQ(QX::GetScrambleSeeds().first, QX::kDefaultScrambleSeeds.first);
  EXPECT_TRUE(log.Contains("scrambleSeeds")) << log.Text();

  // The keys, seeds and limits are kept for the whole process, so they are brought back to the
  // built-in values here, or later tests would run with the ones set above.
  for (const char* name : {"zipMaxRatio", "logDumpKey", "scrambleSeeds"}) ConfigManager::ResetVariable(name);
  ConfigManager::LoadConfig();
  EXPECT_EQ(GetLogDumpKey(), kLogDumpKey);
  EXPECT_EQ(QX::GetScrambleSeeds().second, QX::kDefaultScrambleSeeds.second);
  EXPECT_EQ(QX::ZipReader::GetUnpackLimits().maxRatio, QX::ZipReader::UnpackLimits().maxRatio);
}

// Whether a settings file is one save whole: the declaration, the root, one
// complete element per line and the closing tag; the value of `name` (an
// int) goes to value (-1 when absent).
bool IsWholeSettingsFile(const std::string& path, const std::string& name, int& value) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  std::getline(in, line);
  if (line != "<?xml version=\"1.0\"?>") return false;
  std::getline(in, line);
  if (line != "<config>") return false;
  // Static, so the pattern is compiled once although the function is called in tight loops. An
  // element has to fit on one line: a raw line break inside a value would make the file count as
  // broken.
  static const std::regex element("\t<(bool|int|float|vec2|vec3|vec4|quat|mat3|mat4|string) name=\"([^\"]*)\" "
                                  "value=\"([^\"]*)\" />");
  value = -1;
  bool closed = false;
  while (std::getline(in, line)) {
    // A shorter save written over a longer one would leave lines behind the closing tag; they are
    // caught here.
    if (closed) return false;  // anything after the root
    if (line == "</config>") {
      closed = true;
      continue;
    }
    std::smatch m;
    if (!std::regex_match(line, m, element)) return false;
    if (m[2] == name) value = std::stoi(m[3]);
  }
  // A file cut exactly at a line end passes every check in the loop, and only the absent closing
  // tag gives it away.
  return closed;
}

// Saves an int setting `count` times, one higher each time; with "check"
// reads the file back after every save and fails when it is not whole.
int SettingsChild(const std::vector<std::string>& args) {
  // The fixture's SetUp does not run in a child, so it adds the search path itself.
  QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
  ConfigManager::LoadConfig();
  const std::string name = args.at(0);
  const int count = std::stoi(args.at(1));
  const bool check = args.size() > 2;
  const std::string path = QX::FileSystem::GetAbsolutePath("config.xml", QX::Location::LocalAppData).string();
  // Continues from the saved value, so runs of 6 on a new file end at 6, 12 and 18, and a value in
  // the file tells which save it came from.
  int value = ConfigManager::GetVariable<int>(name.c_str());
  // Started after loading, so the reported time covers the saves alone.
  const auto start = std::chrono::steady_clock::now();
  vxtest::Report("ready");
  for (int i = 0; i < count; ++i) {
    vxtest::Report("begin %d", ++value);
    ConfigManager::SetVariable(name.c_str(), value);
    vxtest::Report("saved %d", value);
    int seen = 0;
    // A code of its own tells a broken file from other failures.
    if (check && !IsWholeSettingsFile(path, name, seen)) return 7;
  }
  vxtest::Report("closed %d", int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                           .count()));
  return 0;
}

// The constant exists for its initialiser, which makes the function known by name before a child
// asks for it.
const bool s_registered = vxtest::RegisterChild("settings", &SettingsChild);

// Changes a string setting without loading the settings first, as a script
// or host may.
int UnloadedChild(const std::vector<std::string>& args) {
  QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
  // LoadConfig is left out on purpose: the save this triggers must not replace the user's file
  // with just this one setting.
  ConfigManager::SetVariable(args.at(0).c_str(), args.at(1));
  return 0;
}

const bool s_registeredUnloaded = vxtest::RegisterChild("unloaded", &UnloadedChild);

// A process that never loaded the settings keeps the user's others when it
// changes one.
TEST_F(ConfigManagerTest, AChangeBeforeLoadingKeepsTheUsersOtherSettings) {
  WriteConfig("<?xml version=\"1.0\"?>\n<config>\n\t<int name=\"skyboxID\" value=\"4\" />\n"
              "\t<string name=\"avatarName\" value=\"Ada\" />\n</config>\n");
  // A separate process is needed, because only there is it certain that nothing has loaded the
  // settings before.
  const vxtest::ChildRun run = vxtest::RunChild("unloaded", {"activeSupplementalDirectory", "supplemental/deck"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string saved = Config();
  EXPECT_NE(saved.find("<int name=\"skyboxID\" value=\"4\" />"), std::string::npos) << saved;
  EXPECT_NE(saved.find("<string name=\"avatarName\" value=\"Ada\" />"), std::string::npos) << saved;
  EXPECT_NE(saved.find("name=\"activeSupplementalDirectory\" value=\"supplemental/deck\""), std::string::npos) << saved;
}

// Processes killed at random moments of their saves: the file is always the
// last confirmed save or the one under way, whole.
TEST_F(ConfigManagerTest, SavesKilledAtRandomMomentsLeaveTheOldOrTheNewFile) {
  const vxtest::ChildRun first = vxtest::RunChild("settings", {"killCounter", "6"});
  ASSERT_EQ(first.exitCode, 0) << first.output;
  int saved = int(first.LastNumber("saved ", 0));
  ASSERT_EQ(saved, 6);
  // The fastest of three whole runs sets the kill times: a slow first run
  // (a busy machine, the file made anew) would put most of them past the end.
  int64_t closed = first.LastNumber("closed ", 0);
  for (int i = 0; i < 2; ++i) {
    const vxtest::ChildRun again = vxtest::RunChild("settings", {"killCounter", "6"});
    ASSERT_EQ(again.exitCode, 0) << again.output;
    closed = std::min(closed, again.LastNumber("closed ", 0));
    saved = int(again.LastNumber("saved ", 0));
  }
  // At least 20 ms, so that the kill times still spread out when the saves finish very quickly.
  const auto span = std::chrono::milliseconds(std::max<int64_t>(closed, 20));
  constexpr int kKills = 50;
  int killed = 0;
  const fs::path kept = fs::path(Home()) / "kept";
  fs::create_directories(kept);
  const auto times = vxtest::SpreadKillTimes(kKills, span, 3);
  // Runs that end before their kill time do not count as killed, so the loop may take more than
  // kKills rounds to gather enough.
  for (int k = 0; vxtest::WantsAnotherRun(k, kKills, killed); ++k) {
    const vxtest::ChildRun run =
        vxtest::RunAndKill("settings", {"killCounter", "6"}, vxtest::KillTimeOfRun(times, k));
    ASSERT_TRUE(run.killed || run.exitCode == 0) << run.output;
    killed += run.killed;
    // If the child dies before reporting anything, both numbers fall back to the value left by the
    // round before. With 18 in the file, a kill after "begin 20" gives 19 confirmed and 20
    // pending, and either is accepted.
    const int64_t confirmed = run.LastNumber("saved ", saved), pending = run.LastNumber("begin ", saved);
    int value = -1;
    ASSERT_TRUE(IsWholeSettingsFile(ConfigPath(), "killCounter", value)) << Config();
    ASSERT_TRUE(value == confirmed || value == pending) << value << " " << confirmed << " " << pending;
    // The next round starts from what the file really holds, which may be a save that was finished
    // but not yet reported.
    saved = value;
    // Python's XML parser reads each kept file below.
    if (run.killed) fs::copy_file(ConfigPath(), kept / (std::to_string(value) + "-" + std::to_string(k) + ".xml"));
  }
  EXPECT_GE(killed, kKills);
  // The name of a kept file starts with the value the line check found, so the XML parser must
  // find that same value, and exactly once. The round number after it keeps names apart when two
  // rounds stop at the same value.
  const char* whole = R"(
import os, sys, xml.etree.ElementTree as ET
checked = 0
for name in os.listdir(sys.argv[1]):
    root = ET.parse(os.path.join(sys.argv[1], name)).getroot()
    found = [e.get('value') for e in root if e.get('name') == 'killCounter']
    assert found == [name.split('-')[0]], (name, found)
    checked += 1
print('files', checked)
)";
  const vxtest::ProcessResult oracle = vxtest::RunPython(whole, {kept.string()});
  ASSERT_ORACLE_OK(oracle);
  // The count shows that no kept file was passed over; the line break stops 5 from matching 50.
  EXPECT_NE(oracle.output.find("files " + std::to_string(killed) + "\n"), std::string::npos) << oracle.output;
  // The temporary files the killed ones left are cleared by the next start.
  ASSERT_EQ(vxtest::RunChild("settings", {"killCounter", "1"}).exitCode, 0);
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_ORACLE_OK(vxtest::RunPython(kOrderOracle, {ConfigPath(), DataFile("DefaultVarConfig.xml")}));
}

// Two programs saving at once: each writes its own temporary file, so the
// file is never missing nor a mix of the two; both check it after every save.
TEST_F(ConfigManagerTest, TwoProcessesSavingAtOnceNeverMixTheFile) {
  // Makes the file beforehand, so that a missing file during the race is an error and not just a
  // slow start.
  ASSERT_EQ(vxtest::RunChild("settings", {"first", "1"}).exitCode, 0);
  vxtest::ChildRun a, b;
  std::atomic<int> running{2};
  std::thread ta([&] {
    // With "check" the child stops with 7 at the first broken file. Only whole files are demanded:
    // the final numbers of the two writers are not compared, as one may save over the other's.
    a = vxtest::RunChild("settings", {"writerA", "250", "check"});
    --running;
  });
  std::thread tb([&] {
    b = vxtest::RunChild("settings", {"writerB", "250", "check"});
    --running;
  });
  int reads = 0, value = 0;
  bool whole = true;
  while (running > 0 && whole) {
    // A file that cannot be opened also gives false, so a moment without config.xml ends the loop
    // as a failure.
    whole = IsWholeSettingsFile(ConfigPath(), "writerA", value);
    ++reads;
  }
  ta.join();
  tb.join();
  EXPECT_TRUE(whole) << Config();
  EXPECT_EQ(a.exitCode, 0) << a.output;
  EXPECT_EQ(b.exitCode, 0) << b.output;
  // Guards against an empty success, where the writers finish before the reader has looked often
  // enough.
  EXPECT_GT(reads, 10);
  EXPECT_TRUE(TempFiles().empty());
}

}  // namespace
