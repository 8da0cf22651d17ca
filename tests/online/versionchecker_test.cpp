// VersionChecker against a loopback back end (tests/oracles/usage_server.py),
// and its update question through the message-box layer.
#include "online/versionchecker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "configsettings/configmanager.h"
#include "platform/messagebox.h"
#include "support/jsontext.h"
#include "support/polling.h"
#include "support/pyserver.h"
#include "support/temphome.h"

namespace {

// Tests start a back end with StartServer where they need one and read what the checker asked
// through Requests(). The log path stays in m_requests after the server is gone.
class VersionCheckerTest : public vxtest::SettingsHomeTest {
 protected:
  void TearDown() override {
    // The log lies below Home(), so the server that writes it stops before the base fixture is
    // torn down.
    m_server.reset();
    SettingsHomeTest::TearDown();
  }
  void StartServer(const std::vector<std::string>& extra) {
    m_requests = Home() + "/requests.log";
    // Requests are counted from zero after each start. On the first start there is no file yet,
    // and the failed removal is ignored.
    std::remove(m_requests.c_str());
    std::vector<std::string> args = {m_requests};
    args.insert(args.end(), extra.begin(), extra.end());
    m_server = std::make_unique<vxtest::PyServer>("usage_server.py", args);
    ASSERT_TRUE(m_server->Running());
    // The address must be set before a checker is created, since a checker asks on its own once it
    // exists.
    ConfigManager::SetVariable("usageServerAddress", m_server->Url(""));
  }
  std::vector<Json::Value> Requests() { return vxtest::ReadJsonLines(m_requests); }

  std::string m_requests;
  std::unique_ptr<vxtest::PyServer> m_server;
};

TEST_F(VersionCheckerTest, AnswersOfTheBackEndGiveTheUpdateState) {
  // With the answer text:1235, build 1234 is older, so the state is UpdateAvailable and a second
  // request asks for the installer. A null query leaves the path unchecked. An empty installer
  // still expects the second request, but no name.
  struct Case {
    const char* build;
    const char* account;
    std::vector<std::string> server;
    VersionChecker::UpdateState state;
    const char* query;      // the version question's path and query
    const char* installer;  // asked for and named, or null when not asked
  };
  // Build "12ab" goes out as version=12 and equals the answer 12, so it is up to date. "local"
  // goes out as 2147483647, the largest 32-bit int, so 99999 is not newer.
  const Case cases[] = {
      {"1234", "abc", {"--version", "text:1235"}, VersionChecker::UpdateAvailable,
       "/serverApp/latestVersion/?license=abc&version=1234", "setup.exe"},
      {"1234", "abc", {"--version", "number:1234"}, VersionChecker::UpToDate,
       "/serverApp/latestVersion/?license=abc&version=1234", nullptr},
      {"1234", "abc", {"--version", "none"}, VersionChecker::NoVersionInfo, nullptr, nullptr},
      {"1234", "abc", {"--version", "html"}, VersionChecker::NoVersionInfo, nullptr, nullptr},
      {"1234", "abc", {"--version", "big"}, VersionChecker::NoVersionInfo, nullptr, nullptr},
      {"local", "abc", {"--version", "text:99999"}, VersionChecker::UpToDate,
       "/serverApp/latestVersion/?license=abc&version=2147483647", nullptr},
      // Outside text cannot add parameters: the values are percent-encoded.
      {"12ab", "a b&version=9", {"--version", "text:12"}, VersionChecker::UpToDate,
       "/serverApp/latestVersion/?license=a%20b%26version%3D9&version=12", nullptr},
      // An installer answer without a name leaves the state as it was.
      {"1234", "abc", {"--version", "text:1300", "--installer", "none"}, VersionChecker::NoAnswer, nullptr, ""},
  };
  for (const Case& c : cases) {
    // The label is the last server argument, so "none" marks two rows: the one without a version
    // and the one without an installer name.
    SCOPED_TRACE(c.server.back());
    StartServer(c.server);
    VersionChecker checker(c.build, c.account);
    EXPECT_EQ(checker.IsLocalBuild(), std::string(c.build) == "local");
    const size_t requests = c.installer ? 2 : 1;
    // NoAnswer is also the state before any reply, so waiting for it would prove nothing; that row
    // waits for the request count alone.
    ASSERT_TRUE(vxtest::PollUntil([&] {
      return Requests().size() == requests && (c.state == VersionChecker::NoAnswer || checker.IsUpdateAvailable() == c.state);
    })) << "state " << checker.IsUpdateAvailable();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // nothing more follows
    const std::vector<Json::Value> log = Requests();
    // Fatal, because the log is indexed below.
    ASSERT_EQ(log.size(), requests);
    EXPECT_EQ(checker.IsUpdateAvailable(), c.state);
    EXPECT_EQ(log[0]["method"].asString(), "GET");
    if (c.query) {
      EXPECT_EQ(log[0]["path"].asString(), c.query);
    }
    if (c.installer) {
      EXPECT_EQ(log[1]["path"].asString(), "/serverApp/getInstallerName/");
      EXPECT_GE(log[1]["time"].asDouble() - log[0]["time"].asDouble(), 0.1);
      EXPECT_EQ(checker.GetUpdateInstallerName(), c.installer);
    }
    // StartServer removes the log and builds the next server before its assignment would destroy
    // this one, so this one has to end first.
    m_server.reset();
  }
}

// A slow back end holds nothing up; no back end set: nothing is asked.
TEST_F(VersionCheckerTest, TheQuestionNeverHoldsUpTheCaller) {
  StartServer({"--version", "slow:2"});
  const auto start = std::chrono::steady_clock::now();
  VersionChecker checker("1234", "abc");
  // The limit covers the constructor alone. NoAnswer right after it shows that the reply is still
  // outstanding, and the poll then sees it arrive.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(checker.IsUpdateAvailable(), VersionChecker::NoAnswer);
  EXPECT_TRUE(vxtest::PollUntil([&] { return checker.IsUpdateAvailable() == VersionChecker::UpToDate; }));

  // The server keeps running; only the setting is emptied. Removing the log keeps the first
  // checker's request out of the final check.
  ConfigManager::SetVariable("usageServerAddress", std::string());
  std::remove(m_requests.c_str());
  VersionChecker unset("1234", "abc");
  // Without an address the state is settled as soon as the constructor returns, so no polling is
  // needed.
  EXPECT_EQ(unset.IsUpdateAvailable(), VersionChecker::NoVersionInfo);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(Requests().empty());
}

// What the handler below was asked, and what it is to reply. The handler is a free function, so
// both live in s_asked, which a test resets before use.
struct Asked {
  int calls = 0;
  Platform::MessageBoxRequest last;
  int answer = Platform::IDYES;
  bool tick = false;
};
Asked s_asked;

int Answer(const Platform::MessageBoxRequest& request) {
  ++s_asked.calls;
  s_asked.last = request;
  // The tick goes back through the caller's pointer. The copy in s_asked.last holds the same
  // pointer, so it is followed only here, during the call.
  if (s_asked.tick && request.checkBoxTicked) *request.checkBoxTicked = true;
  return s_asked.answer;
}

// The question with its check box; once the user ticks it the answer is 1
// without asking, also in a later session (the setting keeps it).
TEST_F(VersionCheckerTest, TheUpdateQuestionCanBeTurnedOffForGood) {
  VersionChecker checker("1234", "abc");  // no back end set
  s_asked = Asked();
  const Platform::MessageBoxHandler previous = Platform::SetMessageBoxHandler(nullptr);
  EXPECT_EQ(checker.AskShouldUpdate(), 1) << "no handler: the default";
  Platform::SetMessageBoxHandler(&Answer);
  EXPECT_EQ(checker.AskShouldUpdate(), Platform::IDYES);
  EXPECT_EQ(s_asked.last.text, "A new version of Voxenta is available. Would you like to install it now?");
  EXPECT_EQ(s_asked.last.caption, "Update Available");
  EXPECT_EQ(s_asked.last.style, 68u);
  EXPECT_TRUE(s_asked.last.checkBox);
  EXPECT_FALSE(ConfigManager::GetVariable<bool>("VoxentaUpdate0"));
  s_asked.answer = Platform::IDNO;
  // Ticking while answering No shows that the tick alone turns the question off: this call still
  // returns IDNO, later ones return 1.
  s_asked.tick = true;
  EXPECT_EQ(checker.AskShouldUpdate(), Platform::IDNO);
  EXPECT_TRUE(ConfigManager::GetVariable<bool>("VoxentaUpdate0"));
  const int calls = s_asked.calls;
  // A new checker stands for the later session. The unchanged call count proves that the 1 did not
  // come from the handler.
  EXPECT_EQ(VersionChecker("1234", "abc").AskShouldUpdate(), 1);
  EXPECT_EQ(s_asked.calls, calls);
  Platform::SetMessageBoxHandler(previous);
}

}  // namespace
