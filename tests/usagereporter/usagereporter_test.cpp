// UsageReporter: the scrambled local log, its save interval and its report
// to a loopback back end (tests/oracles/usage_server.py); the file is read
// back with the independent scrambler (tests/oracles/scrambler.py).
#include "usagereporter/usagereporter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "configsettings/configmanager.h"
#include "qxframework/qxfilesystem/scrambler.h"
#include "support/jsontext.h"
#include "support/logcapture.h"
#include "support/polling.h"
#include "support/pyserver.h"
#include "support/python.h"
#include "support/temphome.h"
#include "taskmanager/taskmanager.h"

namespace fs = std::filesystem;

namespace {

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Hex64(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%016llX", static_cast<unsigned long long>(value));
  return text;
}

class UsageReporterTest : public vxtest::SettingsHomeTest {
 protected:
  void SetUp() override {
    SettingsHomeTest::SetUp();
    m_key = ConfigManager::GetVariable<std::string>("usageLogKey");
    ASSERT_EQ(m_key.size(), 8u) << "the shipped key setting";
  }
  void TearDown() override {
    TaskManager::GetInstance()->WaitUntilIdle();
    m_server.reset();
    SettingsHomeTest::TearDown();
  }
  // Waits for the pool's writes.
  static void Settle() { TaskManager::GetInstance()->WaitUntilIdle(); }
  static std::string LogPath() { return UsageReporter::GetLogPath(); }

  // The file's bytes passed through the independent scrambler with a key.
  std::string Unscramble(const std::string& key) {
    const std::string plain = Home() + "/plain.json";
    const QX::ScrambleSeeds seeds = QX::GetScrambleSeeds();
    const vxtest::ProcessResult result = vxtest::RunOracle(
        "scrambler.py", {"key", Hex64(seeds.first), Hex64(seeds.second), key, LogPath(), plain});
    EXPECT_ORACLE_OK(result);
    return ReadBytes(plain);
  }
  Json::Value ReadLog() { return vxtest::ParseJson(Unscramble(m_key)); }

  // A back end answering reports with the status; its address is set.
  void StartServer(const std::vector<std::string>& extra = {}) {
    m_requests = Home() + "/requests.log";
    std::vector<std::string> args = {m_requests};
    args.insert(args.end(), extra.begin(), extra.end());
    m_server = std::make_unique<vxtest::PyServer>("usage_server.py", args);
    ASSERT_TRUE(m_server->Running());
    ConfigManager::SetVariable("usageServerAddress", m_server->Url(""));
  }
  std::vector<Json::Value> Requests() { return vxtest::ReadJsonLines(m_requests); }

  // A log of one earlier session (run for 12 s) as a previous run left it.
  void LeaveEarlierRun() {
    {
      UsageReporter earlier("7", "earlier-account");
      earlier.Update(12.0f);
      earlier.Save();
    }
    Settle();
    ASSERT_EQ(ReadLog()["sessions"].size(), 1u);
  }

  std::string m_key;
  std::string m_requests;
  std::unique_ptr<vxtest::PyServer> m_server;
};

TEST_F(UsageReporterTest, BuildIdentifiersGiveTheBuildNumber) {
  const std::pair<const char*, int> cases[] = {{"local", -1}, {"1234", 1234}, {"12ab", 12}, {"", 0}};
  for (const auto& [build, number] : cases) {
    UsageReporter reporter(build, "acct");
    EXPECT_EQ(reporter.GetBuildNumber(), number) << build;
    Settle();
    const Json::Value sessions = ReadLog()["sessions"];
    ASSERT_FALSE(sessions.empty());
    EXPECT_EQ(sessions[sessions.size() - 1]["build"].asInt(), number) << build;
  }
}

// Without a file nothing is sent, and the new session is recorded at once in
// a private file that the independent scrambler turns back into the log.
TEST_F(UsageReporterTest, AFirstRunWritesItsSessionAtOnceAndSendsNothing) {
  StartServer();
  UsageReporter reporter("1234", "acct-1");
  Settle();
  struct stat info {};
  ASSERT_EQ(::stat(LogPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (const auto& entry : fs::directory_iterator(fs::path(LogPath()).parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find("metrics.json."), std::string::npos) << "a temporary was left";
  }
  const std::string text = Unscramble(m_key);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n   \"sessions\""), std::string::npos) << "styled, three-space indent:\n" << text;
  const Json::Value log = vxtest::ParseJson(text);
  ASSERT_EQ(log["sessions"].size(), 1u) << text;
  const Json::Value& session = log["sessions"][0];
  EXPECT_EQ(session.getMemberNames(),
            (std::vector<std::string>{"build", "events", "license", "logtimes", "runtime", "timestamp"}));
  EXPECT_EQ(session["runtime"].asDouble(), 0.0);
  EXPECT_TRUE(session["logtimes"].isObject() && session["logtimes"].empty());
  EXPECT_TRUE(session["events"].isObject() && session["events"].empty());
  EXPECT_EQ(session["license"].asString(), "acct-1");
  EXPECT_TRUE(std::regex_match(session["timestamp"].asString(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(Requests().empty());
}

// Exactly 30 s saves nothing; the next frame does, with the events and times.
TEST_F(UsageReporterTest, SavesOnlyOnceTheTimerPassesThirtySeconds) {
  UsageReporter reporter("1234", "acct");
  Settle();
  fs::remove(LogPath());
  for (int i = 0; i < 3; ++i) reporter.LogEvent("a");
  reporter.UpdateLogTime("x", 0.5f);
  reporter.UpdateLogTime("x", 0.5f);
  for (int i = 0; i < 60; ++i) reporter.Update(0.5f);
  Settle();
  EXPECT_FALSE(fs::exists(LogPath())) << "saved at exactly 30 s";
  reporter.Update(0.25f);
  Settle();
  ASSERT_TRUE(fs::exists(LogPath()));
  const Json::Value session = ReadLog()["sessions"][0];
  EXPECT_EQ(session["events"]["a"].asInt(), 3);
  EXPECT_DOUBLE_EQ(session["logtimes"]["x"].asDouble(), 1.0);
  EXPECT_DOUBLE_EQ(session["runtime"].asDouble(), 30.25);
  // The timer started again: 30 s more are needed for the next save.
  fs::remove(LogPath());
  reporter.Update(29.0f);
  Settle();
  EXPECT_FALSE(fs::exists(LogPath()));
}

// An earlier run's log goes to the back end as plain text; 200 deletes it
// and the next save holds only this session, 500 keeps it for the next start.
TEST_F(UsageReporterTest, TheEarlierLogIsReportedAndKeptUnlessTaken) {
  for (const int status : {200, 500}) {
    SCOPED_TRACE(status);
    fs::remove(LogPath());
    LeaveEarlierRun();
    const std::string earlierText = Unscramble(m_key);
    StartServer({"--report-status", std::to_string(status)});
    const auto start = std::chrono::steady_clock::now();
    UsageReporter reporter("8", "acct");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "the report is not waited for";
    ASSERT_TRUE(vxtest::PollUntil([&] { return Requests().size() == 1; }));
    const Json::Value request = Requests()[0];
    EXPECT_EQ(request["method"].asString(), "POST");
    EXPECT_EQ(request["path"].asString(), "/serverApp/reportUsage/");
    EXPECT_EQ(request["body"].asString(), earlierText);
    Settle();
    if (status == 200) {
      EXPECT_TRUE(vxtest::PollUntil([&] { return !fs::exists(LogPath()); }));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(ReadLog()["sessions"].size(), 2u);
    }
    reporter.Update(31.0f);
    Settle();
    const Json::Value sessions = ReadLog()["sessions"];
    ASSERT_EQ(sessions.size(), status == 200 ? 1u : 2u);
    EXPECT_EQ(sessions[sessions.size() - 1]["build"].asInt(), 8);
    if (status == 500) {
      EXPECT_EQ(sessions[0]["runtime"].asDouble(), 12.0);
    }
    m_server.reset();
    fs::remove(m_requests);
  }
}

// A damaged log, one scrambled with another key, or JSON that is no usage
// log: both warnings, the text is still reported, and the next save is a
// valid log of this session alone.
TEST_F(UsageReporterTest, ADamagedLogWarnsIsStillSentAndIsReplacedByAValidOne) {
  StartServer({"--report-status", "500"});
  const auto scrambled = [](std::string text, const std::string& key) {
    QX::ScrambleWithKey(text.data(), text.size(), key.c_str());
    return text;
  };
  // The file's bytes.
  const std::string cases[] = {
      scrambled(std::string("\x01\x7f garbage \xff", 13), m_key),
      scrambled("{\n   \"sessions\" : []\n}\n", "Zz9Other"),
      scrambled("[1, 2]", m_key),
      scrambled("{\"sessions\": 5}", m_key),
  };
  for (const std::string& file : cases) {
    const std::string plain = scrambled(file, m_key);
    SCOPED_TRACE(vxtest::Hex(plain));
    WriteBytes(LogPath(), file);
    fs::remove(m_requests);
    vxtest::LogCapture log;
    UsageReporter reporter("9", "acct");
    EXPECT_EQ(log.Count("Failed to parse log file: "), 1);
    EXPECT_EQ(log.Count("Any existing log data has been lost"), 1);
    ASSERT_TRUE(vxtest::PollUntil([&] { return Requests().size() == 1; }));
    EXPECT_EQ(Requests()[0]["hex"].asString(), vxtest::Hex(plain));
    reporter.Update(31.0f);
    Settle();
    const Json::Value saved = ReadLog();
    ASSERT_EQ(saved["sessions"].size(), 1u);
    EXPECT_EQ(saved["sessions"][0]["build"].asInt(), 9);
  }
}

}  // namespace
