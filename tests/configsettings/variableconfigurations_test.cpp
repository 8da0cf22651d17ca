/*
 * Checks a store of typed settings against values set directly, restored from defaults or carried
 * through text. When a getter finds nothing, the store warns and calls the reset function; here
 * that is ResetFromDefaults, which puts the value back with SetFromText, after which the getter
 * looks again. The fixture connects the store, the defaults and a log capture, and the tests count
 * resets and warnings to tell which path a read took. One test compares the hash keys with a
 * Python library, and another has threads read and write together.
 */
#include "configsettings/variableconfigurations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/logcapture.h"
#include "support/python.h"

namespace {

// Stands in for the configuration manager's reset: restores a name from a
// defaults store into the store under test.
struct ResetTarget {
  VariableConfigurations* variables = nullptr;
  std::map<std::string, std::pair<std::string, std::string>> defaults;  // name -> (type, value)
  // Counts each call, even when the name has no default.
  int calls = 0;
};
// The reset function is a plain function pointer without a context argument, so its target has to
// be reached through a global.
ResetTarget* s_target = nullptr;

// A name without a default leaves the store unchanged, so the repeated lookup in the getter fails
// as well; that is how the tests reach the second warning.
void ResetFromDefaults(const char* name) {
  ++s_target->calls;
  auto found = s_target->defaults.find(name);
  if (found != s_target->defaults.end())
    s_target->variables->SetFromText(found->second.first.c_str(), name, found->second.second);
}

// Compares the unexpanded format, not the finished text. "W: " thus counts the calls whose whole
// format is that prefix, one for each warning, whatever message follows.
int CountCalls(const vxtest::LogCapture& log, const std::string& format) {
  int n = 0;
  for (const auto& call : log.Calls()) n += call.format == format;
  return n;
}

class VariableConfigurationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_target.variables = &m_store;
    s_target = &m_target;
    VariableConfigurations::SetResetFunction(&ResetFromDefaults);
  }
  // The reset function is static and outlives the fixture, so it is taken out before s_target and
  // the members it leads to go away.
  void TearDown() override {
    VariableConfigurations::SetResetFunction(nullptr);
    s_target = nullptr;
  }
  int Warnings() const { return CountCalls(m_log, "W: "); }
  int PositionLines() const { return CountCalls(m_log, "File:%s\nline:%d\n"); }

  VariableConfigurations m_store;
  ResetTarget m_target;
  vxtest::LogCapture m_log;
};

}  // namespace

TEST(VariableConfigurationsKey, IsXXH32WithTheFixedSeed) {
  // The empty name and one with bytes above 0x7f are included; surrogateescape on the Python side
  // turns the argument back into the same bytes.
  const std::vector<std::string> names = {"skyboxID", "childWindow", "", "radiusMultiplier",
                                          "gr\xc3\xbc\xc3\x9f"};
  std::string ours;
  for (const auto& name : names) ours += std::to_string(VariableConfigurations::GetKey(name.c_str())) + "\n";
  const auto result = vxtest::RunPython(
      "import sys, xxhash\n"
      "for n in sys.argv[1:]: print(xxhash.xxh32_intdigest(n.encode('utf-8', 'surrogateescape'), "
      "seed=19088743))",
      names);
  ASSERT_ORACLE_OK(result);
  EXPECT_EQ(result.output, ours);
}

TEST_F(VariableConfigurationsTest, SetThenGetReturnsTheValueWithoutReset) {
  m_store.SetBool("childWindow", true);
  m_store.SetInt("skyboxID", 3);
  m_store.SetFloat("radiusMultiplier", 1.5f);
  m_store.SetVec2("podiumOffset", glm::vec2(0, 0.5f));
  m_store.SetVec3("teleprompterPosition", glm::vec3(1, 2, 3));
  m_store.SetString("defaultAudioOutput", "Speakers");
  EXPECT_TRUE(m_store.GetBool("childWindow"));
  EXPECT_EQ(m_store.GetInt("skyboxID"), 3);
  EXPECT_EQ(m_store.GetFloat("radiusMultiplier"), 1.5f);
  EXPECT_EQ(m_store.GetVec2("podiumOffset"), glm::vec2(0, 0.5f));
  EXPECT_EQ(m_store.GetVec3("teleprompterPosition"), glm::vec3(1, 2, 3));
  EXPECT_EQ(m_store.GetString("defaultAudioOutput"), "Speakers");
  m_store.SetInt("skyboxID", -4);  // a later Set overwrites
  EXPECT_EQ(m_store.GetInt("skyboxID"), -4);
  EXPECT_EQ(m_target.calls, 0);
  EXPECT_EQ(Warnings(), 0) << m_log.Text();
}

TEST_F(VariableConfigurationsTest, MissingSettingIsRestoredOnceFromTheDefaults) {
  m_target.defaults["skyboxID"] = {"int", "7"};
  // Misses, warns once and resets; the second lookup finds 7. The read after Clear finds it at
  // once, so neither count moves.
  EXPECT_EQ(m_store.GetInt("skyboxID"), 7);
  EXPECT_EQ(m_target.calls, 1);
  EXPECT_EQ(Warnings(), 1);
  EXPECT_EQ(PositionLines(), 1);
  EXPECT_TRUE(
      m_log.Contains("W: Trying to get a variable \"skyboxID\" that does not exist!!! Trying to reset it\n"))
      << m_log.Text();
  m_log.Clear();
  EXPECT_EQ(m_store.GetInt("skyboxID"), 7);
  EXPECT_EQ(m_target.calls, 1);
  EXPECT_EQ(Warnings(), 0);
}

TEST_F(VariableConfigurationsTest, SettingMissingEverywhereYieldsZeroAfterTwoWarnings) {
  EXPECT_EQ(m_store.GetInt("nowhere"), 0);
  // One warning for the miss, one after the reset has brought nothing back.
  EXPECT_EQ(Warnings(), 2);
  EXPECT_EQ(PositionLines(), 2);
  EXPECT_TRUE(m_log.Contains("W: Reset of settings didn't help. Stopping\n")) << m_log.Text();
  EXPECT_EQ(m_store.GetString("nowhere"), "");
  EXPECT_EQ(m_store.GetVec3("nowhere"), glm::vec3(0));
  EXPECT_FALSE(m_store.GetBool("nowhere"));
  // One reset for each of the four reads so far; a failed reset is not remembered.
  EXPECT_EQ(m_target.calls, 4);

  // Without a reset function the same path yields zero too.
  VariableConfigurations::SetResetFunction(nullptr);
  EXPECT_EQ(m_store.GetFloat("nowhere"), 0.0f);
}

TEST_F(VariableConfigurationsTest, WrongTypeReadKeepsTheStoredValue) {
  // Differs from the stored 3, so an unwanted reset would show in the last GetInt.
  m_target.defaults["skyboxID"] = {"int", "7"};
  m_store.SetInt("skyboxID", 3);
  EXPECT_EQ(m_store.GetFloat("skyboxID"), 0.0f);
  EXPECT_EQ(m_store.GetString("skyboxID"), "");
  EXPECT_EQ(m_target.calls, 0);  // no reset: the user's value must not be overwritten
  EXPECT_EQ(Warnings(), 2);
  EXPECT_TRUE(m_log.Contains("Variable \"skyboxID\" exists but is not of type float")) << m_log.Text();
  EXPECT_EQ(m_store.GetInt("skyboxID"), 3);
  // Settings of types without getters count as present too.
  m_store.SetMat4("pose", glm::mat4(2.0f));
  EXPECT_EQ(m_store.GetVec3("pose"), glm::vec3(0));
  EXPECT_EQ(m_target.calls, 0);
}

TEST_F(VariableConfigurationsTest, AllTenTypesRoundTripThroughText) {
  glm::mat3 m3;
  glm::mat4 m4;
  // Steps of 0.5 and 0.25 are exact in binary and within six decimals, so the text form loses
  // nothing.
  for (int i = 0; i < 9; ++i) m3[i / 3][i % 3] = 0.5f * float(i);
  for (int i = 0; i < 16; ++i) m4[i / 4][i % 4] = -0.25f * float(i);
  m_store.SetBool("childWindow", true);
  m_store.SetInt("skyboxID", -12);
  m_store.SetFloat("radiusMultiplier", 0.375f);
  m_store.SetVec2("podiumOffset", glm::vec2(0.0f, 0.5f));
  m_store.SetVec3("teleprompterPosition", glm::vec3(1.25f, -2.0f, 300.0f));
  m_store.SetVec4("color", glm::vec4(0.1f, 0.2f, 0.3f, 1.0f));
  // The glm constructor takes w first; the text checked below begins with 1.000000, so w is
  // written first too.
  m_store.SetQuat("rotation", glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
  m_store.SetMat3("basis", m3);
  m_store.SetMat4("pose", m4);
  m_store.SetString("defaultAudioOutput", "Line Out (2) <USB>");
  m_store.SetInt("aaa", 1);  // a second int: within a type entries follow the key order

  const auto entries = m_store.GetTextEntries();
  ASSERT_EQ(entries.size(), 11u);
  const char* order[] = {"bool", "int",  "int",  "float", "vec2",  "vec3",
                         "vec4", "quat", "mat3", "mat4",  "string"};
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].type, order[i]) << i;
  // Order within a type follows the hash, not the alphabet, so the test works out which of the two
  // ints comes first.
  const bool aaaFirst = VariableConfigurations::GetKey("aaa") < VariableConfigurations::GetKey("skyboxID");
  EXPECT_EQ(entries[1].value, aaaFirst ? "1" : "-12");
  EXPECT_EQ(entries[2].value, aaaFirst ? "-12" : "1");
  // Names were never recorded (only Set was used), so every entry is unnamed.
  for (const auto& e : entries) EXPECT_EQ(e.name, "");
  EXPECT_EQ(entries[7].value, "1.000000 0.000000 0.000000 0.000000");

  // Load the text form under the right names into a second store and compare.
  const std::map<std::string, std::string> names = {{"bool", "childWindow"},
                                                    {"float", "radiusMultiplier"},
                                                    {"vec2", "podiumOffset"},
                                                    {"vec3", "teleprompterPosition"},
                                                    {"vec4", "color"},
                                                    {"quat", "rotation"},
                                                    {"mat3", "basis"},
                                                    {"mat4", "pose"},
                                                    {"string", "defaultAudioOutput"}};
  VariableConfigurations copy;
  for (const auto& e : entries) {
    // The entries carry no names, so the name is found by type; the two ints share one and are
    // told apart by value, "1" or "-12".
    std::string name = e.type == "int" ? (e.value == "1" ? "aaa" : "skyboxID") : names.at(e.type);
    ASSERT_TRUE(copy.SetFromText(e.type.c_str(), name.c_str(), e.value));
  }
  EXPECT_TRUE(copy.GetBool("childWindow"));
  EXPECT_EQ(copy.GetInt("skyboxID"), -12);
  EXPECT_EQ(copy.GetFloat("radiusMultiplier"), 0.375f);
  EXPECT_EQ(copy.GetVec2("podiumOffset"), glm::vec2(0.0f, 0.5f));
  EXPECT_EQ(copy.GetVec3("teleprompterPosition"), glm::vec3(1.25f, -2.0f, 300.0f));
  EXPECT_EQ(copy.GetString("defaultAudioOutput"), "Line Out (2) <USB>");
  const auto copied = copy.GetTextEntries();
  ASSERT_EQ(copied.size(), entries.size());
  // Both stores hold the same keys, so their entries come out in the same order. The vec4, quat
  // and matrix values are checked by this text alone.
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(copied[i].type, entries[i].type);
    EXPECT_EQ(copied[i].value, entries[i].value);
    EXPECT_FALSE(copied[i].name.empty());  // loading records the names
  }
  EXPECT_EQ(copy.GetName(VariableConfigurations::GetKey("pose")), "pose");
  EXPECT_FALSE(copy.SetFromText("color", "x", "1 2 3"));  // unknown keyword: skipped
  EXPECT_EQ(copy.GetTextEntries().size(), entries.size());
}

TEST_F(VariableConfigurationsTest, SettingOnlySetHasNoRecordedName) {
  m_store.SetVec2("podiumOffset", glm::vec2(1, 2));
  EXPECT_EQ(m_store.GetName(VariableConfigurations::GetKey("podiumOffset")), "");
  // Overwrites the value and also records the name, which could not be recovered from the hashed
  // key.
  m_store.SetFromText("vec2", "podiumOffset", "3 4");
  EXPECT_EQ(m_store.GetName(VariableConfigurations::GetKey("podiumOffset")), "podiumOffset");
  EXPECT_EQ(m_store.GetVec2("podiumOffset"), glm::vec2(3, 4));
}

TEST_F(VariableConfigurationsTest, ConcurrentGetsAndSetsStayConsistent) {
  // Both settings exist before the threads start; otherwise an early read would miss and log a
  // warning.
  m_store.SetInt("counter", 0);
  m_store.SetVec3("position", glm::vec3(0));
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Thread 1 writes 10000 to 11999, thread 2 writes 20000 to 21999, and so on. The ranges do
        // not overlap, so a vector mixed from two threads' writes has unequal components. All
        // these values are exact in a float.
        const float v = float(t * 10000 + i);
        m_store.SetVec3("position", glm::vec3(v, v, v));
        const glm::vec3 p = m_store.GetVec3("position");
        if (p.x != p.y || p.y != p.z) torn = true;
        m_store.SetInt("counter", i);
        m_store.GetInt("counter");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(Warnings(), 0);
}
