// The signed-request client and the cloud machine and command handlers
// against the loopback cloud stand-in (tests/oracles/cloud_server.py), which
// checks every signature with botocore's signer, and the log-in stand-in
// (tests/oracles/login_server.py), which hands out the cloud credentials:
// "AKID-1" on a log-in, "AKID-2" on a token renewal.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "aws/awsclient.h"
#include "aws/awssession.h"
#include "aws/ec2handler.h"
#include "aws/ssmhandler.h"
#include "configsettings/configmanager.h"
#include "online/urlservice.h"
#include "online/userauthenticator.h"
#include "support/jsontext.h"
#include "support/logcapture.h"
#include "support/pyserver.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

// Each entry reads key id, secret and, where there is one, session token, split by colons. AKID-3
// has no token, which lets the signing test cover requests without one.
const std::vector<std::string> kCredentials = {"--cred", "AKID-1:cloudsecret-1:session-1",
                                               "--cred", "AKID-2:cloudsecret-2:session-2",
                                               "--cred", "AKID-3:plainsecret-3"};

// Tests call StartCloud and LogIn before a handler's SetCredentials, so that the endpoint
// variables and the log-in are in place by then. Handlers are locals of the test body and get a
// raw pointer to m_auth; they are gone before TearDown destroys it.
class CloudTest : public vxtest::SettingsHomeTest {
 protected:
  // The authenticator goes before the servers, and the servers, whose logs lie under Home(), go
  // before the base class tears down.
  void TearDown() override {
    m_auth.reset();
    m_cloud.reset();
    m_login.reset();
    m_otherLogin.reset();
    SettingsHomeTest::TearDown();
  }

  // Can be called again within a test: the new server replaces the old one and gets a log of its
  // own, so CloudRequests starts again from empty. Entries in extra are passed on as further
  // server options, such as "--expired" with a key id.
  void StartCloud(const std::string& mode = "normal", const std::vector<std::string>& extra = {}) {
    m_cloudLog = Home() + "/cloud" + std::to_string(m_starts++) + ".log";
    std::vector<std::string> args = {"--log", m_cloudLog, "--mode", mode};
    args.insert(args.end(), kCredentials.begin(), kCredentials.end());
    args.insert(args.end(), extra.begin(), extra.end());
    m_cloud = std::make_unique<vxtest::PyServer>("cloud_server.py", args);
    ASSERT_TRUE(m_cloud->Running());
    // Both services share one server, so a single log holds EC2 and SSM requests in the order they
    // were sent.
    ConfigManager::SetVariable("ec2Endpoint", m_cloud->Url(""));
    ConfigManager::SetVariable("ssmEndpoint", m_cloud->Url(""));
  }

  // Logs in at a fresh log-in stand-in whose answers carry this role.
  void LogIn(const std::string& role = "arn:aws:iam::7:role/viewer") {
    m_loginLog = Home() + "/login" + std::to_string(m_starts++) + ".log";
    m_login = std::make_unique<vxtest::PyServer>(
        "login_server.py", std::vector<std::string>{"--log", m_loginLog, "--role", role});
    ASSERT_TRUE(m_login->Running());
    ConfigManager::SetVariable("loginServerAddress", m_login->Url(""));
    // Replaces the authenticator of an earlier call. Handlers built on that one must not be used
    // afterwards; build new ones from the new m_auth.
    m_auth = std::make_unique<UserAuthenticator>();
    ASSERT_EQ(m_auth->LogIn({"ada@lab.org", "pw", false}), UserAuthenticator::kLoggedIn);
  }

  // Reads the log afresh on each call, and only that of the server started last.
  std::vector<Json::Value> CloudRequests() const { return vxtest::ReadJsonLines(m_cloudLog); }
  std::vector<std::string> LoginPaths() const {
    std::vector<std::string> paths;
    for (const Json::Value& line : vxtest::ReadJsonLines(m_loginLog))
      paths.push_back(line["path"].asString());
    return paths;
  }

  std::unique_ptr<vxtest::PyServer> m_cloud;
  std::unique_ptr<vxtest::PyServer> m_login;
  // A second log-in server that can run beside m_login, for sending a renewal somewhere other than
  // the first log-in.
  std::unique_ptr<vxtest::PyServer> m_otherLogin;
  std::unique_ptr<UserAuthenticator> m_auth;
  std::string m_cloudLog;
  std::string m_loginLog;
  // Shared by StartCloud and LogIn, so log numbers follow the order of both kinds of call:
  // StartCloud, LogIn, StartCloud gives cloud0, login1, cloud2. A test that opens a log by name
  // depends on this.
  int m_starts = 0;
};

// Holds every byte value once, including NUL and bytes that are not valid UTF-8, so hashing and
// sending must go by the string's size and not stop at a terminator.
std::string Bytes256() {
  std::string bytes(256, '\0');
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<char>(i);
  return bytes;
}

TEST_F(CloudTest, SignedRequestsAreAcceptedAndAWrongSecretIsRefused) {
  StartCloud();
  struct Case {
    const char* name;
    AwsRequest request;
  };
  // The cases aim at places where client and server could build different text to sign: repeated
  // spaces, reserved characters, an empty value, and the name "a" given twice with its values out
  // of order.
  const std::vector<Case> cases = {
      {"GET, spaces", {"GET", "/", {{"Action", "Echo"}, {"v", "a b  c"}}, {}, ""}},
      {"GET, reserved and UTF-8",
       {"GET",
        "/a/b.c_d-e~f",
        {{"plus", "1+2"},
         {"eq", "k=v"},
         {"slash", "a/b"},
         {"utf", "\xc2\xb5m \xce\xa9"},
         {"empty", ""},
         {"a", "2"},
         {"a", "1"}},
        {},
        ""}},
      {"POST, empty body", {"POST", "/", {}, {{"Content-Type", "text/plain"}}, ""}},
      {"POST, binary body",
       {"POST", "/", {{"x", "y z"}}, {{"Content-Type", "application/octet-stream"}}, Bytes256()}},
      {"POST, text body",
       {"POST",
        "/",
        {},
        {{"Content-Type", "application/json"}, {"X-Amz-Target", "Echo.It"}},
        "{\"k\": \"v\"}"}},
      {"DELETE", {"DELETE", "/a", {{"q", "+/="}}, {}, ""}},
  };
  const AwsCredentials withToken{"AKID-1", "cloudsecret-1", "session-1"};
  const AwsCredentials withoutToken{"AKID-3", "plainsecret-3", ""};
  // Counts the log lines written before the current case. Each case adds two, the accepted request
  // and then the refused one, so requests[sent] is the accepted one: in the third case sent is 4
  // and the log must hold 6 lines.
  size_t sent = 0;
  for (const AwsCredentials& credentials : {withToken, withoutToken}) {
    AwsClient good(m_cloud->Url(""), "us-east-2", "ec2", credentials);
    AwsCredentials wrongSecret = credentials;
    // Key id and token stay valid, which leaves the signature as the only reason for a refusal.
    wrongSecret.secret += "x";
    AwsClient bad(m_cloud->Url(""), "us-east-2", "ec2", wrongSecret);
    for (const Case& c : cases) {
      const AwsOutcome accepted = good.Send(c.request);
      EXPECT_TRUE(accepted.success) << c.name << " " << credentials.keyId << ": " << accepted.errorMessage;
      const AwsOutcome refused = bad.Send(c.request);
      EXPECT_FALSE(refused.success) << c.name;
      EXPECT_EQ(refused.status, 403) << c.name;
      EXPECT_EQ(refused.errorCode, "SignatureDoesNotMatch") << c.name;
      const std::vector<Json::Value> requests = CloudRequests();
      // Also shows that a refused signature is not retried, since a retry would add a third line.
      // It must be fatal because the next lines index into the list.
      ASSERT_EQ(requests.size(), sent + 2);
      EXPECT_EQ(requests[sent]["sha256"].asString(), AwsSigning::PayloadHash(c.request.body)) << c.name;
      EXPECT_EQ(requests[sent]["method"].asString(), c.request.method) << c.name;
      sent += 2;
    }
  }
}

// The id is whatever follows the last colon. Without a colon it is the whole role, after a
// trailing colon it is empty, and a slash does not split it.
TEST_F(CloudTest, UserIdIsTheLastPieceOfTheRole) {
  for (const auto& [role, id] :
       std::vector<std::pair<std::string, std::string>>{{"a:b:c", "c"},
                                                        {"viewer", "viewer"},
                                                        {"", ""},
                                                        {"arn:aws:", ""},
                                                        {"arn:aws:iam::7:role/viewer", "role/viewer"}}) {
    EXPECT_EQ(AwsSession::UserIdFromRole(role), id) << role;
  }
}

TEST_F(CloudTest, DescribeFiltersByTheUserIdOfTheRole) {
  StartCloud();
  for (const auto& [role, id] :
       std::vector<std::pair<std::string, std::string>>{{"a:b:c", "c"}, {"viewer", "viewer"}, {"", ""}}) {
    LogIn(role);
    EC2Handler ec2(m_auth.get());
    ec2.SetCredentials();
    // Six instances come back whatever the role, so the list says nothing about the filter; that
    // has to be read from the logged request.
    EXPECT_EQ(ec2.DescribeInstances().size(), 6u) << role;
    const Json::Value params = CloudRequests().back()["params"];
    EXPECT_EQ(params["Filter.1.Name"], vxtest::ParseJson("[\"tag:UserID\"]")) << role;
    // Parameters are logged as lists because a name may occur more than once in a query. An empty
    // user id must still send its filter with one empty value, not leave the filter out.
    ASSERT_EQ(params["Filter.1.Value.1"].size(), 1u) << role;
    EXPECT_EQ(params["Filter.1.Value.1"][0].asString(), id) << role;
    EXPECT_FALSE(params.isMember("Filter.1.Value.2")) << role;
  }
}

TEST_F(CloudTest, DescribeReturnsEveryInstanceOfEveryPageInOrder) {
  struct Case {
    const char* mode;
    size_t count;
    size_t requests;
  };
  // The last number is the requests expected: six instances take one request in a single answer
  // and three when paged, and an empty account still takes one.
  for (const Case& c : {Case{"normal", 6, 1}, Case{"paged", 6, 3}, Case{"none", 0, 1}}) {
    StartCloud(c.mode);
    LogIn();
    EC2Handler ec2(m_auth.get());
    ec2.SetCredentials();
    vxtest::LogCapture log;
    const std::vector<EC2Handler::InstanceDetails> instances = ec2.DescribeInstances();
    ASSERT_EQ(instances.size(), c.count) << c.mode;
    // In the order of the instance numbers, so pages joined in the wrong order would show up here
    // as well as in the ids.
    const char* const states[] = {"running", "stopped", "pending", "stopping", "running", "terminated"};
    for (size_t i = 0; i < instances.size(); ++i) {
      EXPECT_EQ(instances[i].instanceID, "i-0000" + std::to_string(i)) << c.mode;
      EXPECT_EQ(instances[i].instanceState, states[i]) << c.mode;
    }
    EXPECT_EQ(CloudRequests().size(), c.requests) << c.mode;
    EXPECT_FALSE(log.Contains("error")) << log.Text();
  }
  // Each later page asks with the token the previous one gave.
  const std::vector<Json::Value> requests = vxtest::ReadJsonLines(Home() + "/cloud2.log");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0]["params"].isMember("NextToken"));
  EXPECT_EQ(requests[1]["params"]["NextToken"][0].asString(), "page-2");
  EXPECT_EQ(requests[2]["params"]["NextToken"][0].asString(), "page-3");
}

TEST_F(CloudTest, StartStopAndCommandsReportTheServiceError) {
  StartCloud();
  LogIn();
  EC2Handler ec2(m_auth.get());
  SSMHandler ssm(m_auth.get());
  ec2.SetCredentials();
  ssm.SetCredentials();
  vxtest::LogCapture log;
  EXPECT_TRUE(ec2.StartInstance("i-00001"));
  EXPECT_TRUE(ec2.StopInstance("i-00001"));
  EXPECT_TRUE(ssm.SendPowerShellCommand("i-00001", "Get-Date\nWrite-Output \"a b\"", ""));
  EXPECT_TRUE(ssm.SendPowerShellCommand("i-00002", "dir", "C:\\work dir"));
  // Nothing is logged as an error so far, so the messages looked for below must come from the
  // failing calls.
  EXPECT_EQ(log.Count("error"), 0) << log.Text();
  EXPECT_FALSE(ec2.StartInstance("i-bad"));
  EXPECT_TRUE(log.Contains("EC2 error starting instance i-bad: The instance ID 'i-bad' does not exist"))
      << log.Text();
  EXPECT_FALSE(ec2.StopInstance("i-bad"));
  EXPECT_TRUE(log.Contains("EC2 error stopping instance i-bad: The instance ID 'i-bad' does not exist"))
      << log.Text();
  EXPECT_FALSE(ssm.SendPowerShellCommand("i-bad", "dir", ""));
  EXPECT_TRUE(log.Contains("SSM error running PowerShell command: Instances [i-bad] not in a valid state"))
      << log.Text();
  // Each report is followed by the source location.
  EXPECT_EQ(log.Count("ec2handler.cpp"), 2) << log.Text();
  EXPECT_EQ(log.Count("ssmhandler.cpp"), 1) << log.Text();

  const std::vector<Json::Value> requests = CloudRequests();
  // Four successes and three failures, one request each: these errors are not retried.
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0]["params"]["Action"][0].asString(), "StartInstances");
  EXPECT_EQ(requests[0]["params"]["InstanceId.1"][0].asString(), "i-00001");
  EXPECT_EQ(requests[1]["params"]["Action"][0].asString(), "StopInstances");
  EXPECT_EQ(requests[2]["target"].asString(), "AmazonSSM.SendCommand");
  // A command of several lines stays one list entry with its line break and quotes intact. The
  // empty directory leaves workingDirectory out altogether; the next request shows it present as a
  // list of one.
  EXPECT_EQ(requests[2]["json"], vxtest::ParseJson(R"({"InstanceIds": ["i-00001"],
      "DocumentName": "AWS-RunPowerShellScript", "Parameters": {"commands": ["Get-Date\nWrite-Output \"a b\""]}})"));
  EXPECT_EQ(requests[3]["json"]["Parameters"], vxtest::ParseJson(R"({"commands": ["dir"],
      "workingDirectory": ["C:\\work dir"]})"));
}

TEST_F(CloudTest, ExpiredTokenRenewsOnceAndRetriesWithTheNewCredentials) {
  // The server answers requests signed with AKID-1 as expired, so the key from the log-in fails
  // until a renewal brings AKID-2.
  StartCloud("normal", {"--expired", "AKID-1"});
  LogIn();
  EC2Handler ec2(m_auth.get());
  ec2.SetCredentials();
  vxtest::LogCapture log;
  // Tracing makes the log carry the transfers too, so the search for secrets below covers them. It
  // is not tied to a handler and has to be switched off again.
  WebUtils::SetTransferTrace(true);
  EXPECT_EQ(ec2.DescribeInstances().size(), 6u);
  WebUtils::SetTransferTrace(false);
  std::vector<Json::Value> requests = CloudRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["key"].asString(), "AKID-1");
  EXPECT_EQ(requests[1]["key"].asString(), "AKID-2");
  EXPECT_EQ(LoginPaths().size(), 2u);  // the log-in and one renewal
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(LoginPaths().back().rfind("/loginWithToken/", 0), 0u);
  // Neither the secret, the session token nor a signature reaches the log.
  for (const char* secret : {"cloudsecret", "session-1", "session-2", "Signature="}) {
    EXPECT_FALSE(log.Contains(secret)) << secret;
  }

  // The command service names the error "ExpiredTokenException".
  LogIn();
  // The second LogIn brought a new authenticator holding AKID-1 and a new log-in log, so two paths
  // are expected again. The cloud server is still the same, so its count rises from 2 to 4.
  SSMHandler ssm(m_auth.get());
  ssm.SetCredentials();
  EXPECT_TRUE(ssm.SendPowerShellCommand("i-1", "dir", ""));
  EXPECT_EQ(LoginPaths().size(), 2u);
  EXPECT_EQ(CloudRequests().size(), 4u);
}

// Requests of one session on several threads (an upload's parts) that all
// find the session expired renew it once and all go through.
TEST_F(CloudTest, ConcurrentRequestsOfOneSessionRenewItOnce) {
  StartCloud("normal", {"--expired", "AKID-1"});
  LogIn();
  AwsSession session(m_auth.get(), "ec2Endpoint", "us-east-1", "ec2");
  session.SetCredentials();
  constexpr int kThreads = 6;
  std::atomic<int> succeeded{0};
  // A starting gate: each thread counts down and then spins until the count is zero, so the
  // requests go out close together while the session still holds the expired key.
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      AwsRequest request{"POST", "/", {}, {{"Content-Type", "text/plain"}}, "part"};
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      succeeded += session.Send(request).success;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(succeeded.load(), kThreads);
  // Several threads may be refused, yet the log-in server must see a single renewal; the others
  // have to pick up its result.
  EXPECT_EQ(LoginPaths().size(), 2u);  // the log-in and one renewal
  int renewed = 0;
  // Only the lines with the new key are counted. How many requests went out with the old one
  // depends on timing, since a late thread may already find the session renewed.
  for (const Json::Value& line : CloudRequests()) renewed += line["key"].asString() == "AKID-2";
  EXPECT_EQ(renewed, kThreads);
}

TEST_F(CloudTest, FailedRenewalReportsTheFirstErrorAndOtherErrorsDoNotRenew) {
  StartCloud("normal", {"--expired", "AKID-1"});
  LogIn();
  EC2Handler ec2(m_auth.get());
  ec2.SetCredentials();
  // The renewal goes to a log-in server that answers without a token.
  const std::string otherLog = Home() + "/other-login.log";
  // Kept in its own member so that m_login and its log stay as they are. Changing the address
  // after the log-in affects the renewal alone.
  m_otherLogin = std::make_unique<vxtest::PyServer>(
      "login_server.py", std::vector<std::string>{"--log", otherLog, "--mode", "object"});
  ASSERT_TRUE(m_otherLogin->Running());
  ConfigManager::SetVariable("loginServerAddress", m_otherLogin->Url(""));
  vxtest::LogCapture log;
  EXPECT_TRUE(ec2.DescribeInstances().empty());
  // With no new credentials there is nothing to retry with, so the cloud sees one request and the
  // log-in server one attempt.
  EXPECT_EQ(CloudRequests().size(), 1u);
  EXPECT_EQ(vxtest::ReadJsonLines(otherLog).size(), 1u);
  // The report names the service's own error, the expired token, and not the failure of the
  // renewal.
  EXPECT_TRUE(
      log.Contains("EC2 error describing instances: The security token included in the request is expired"))
      << log.Text();

  // Any other error: no renewal, one request.
  StartCloud();
  // The new server has a new address and no expired keys, so AKID-1 is accepted and only the
  // unknown instance fails.
  ec2.SetCredentials();
  EXPECT_FALSE(ec2.StartInstance("i-bad"));
  EXPECT_EQ(CloudRequests().size(), 1u);
  // This log still holds the attempt from the first half; a renewal here would make it 2.
  EXPECT_EQ(vxtest::ReadJsonLines(otherLog).size(), 1u);
}

TEST_F(CloudTest, NothingIsSentAfterClearCredentials) {
  StartCloud();
  LogIn();
  EC2Handler ec2(m_auth.get());
  SSMHandler ssm(m_auth.get());
  ec2.SetCredentials();
  ssm.SetCredentials();
  ec2.ClearCredentials();
  ssm.ClearCredentials();
  EXPECT_EQ(ec2.GetUserId(), "");
  vxtest::LogCapture log;
  EXPECT_TRUE(ec2.DescribeInstances().empty());
  EXPECT_FALSE(ec2.StartInstance("i-1"));
  EXPECT_FALSE(ssm.SendPowerShellCommand("i-1", "dir", ""));
  // Three calls with two lines each make six.
  EXPECT_EQ(log.Count("not logged in"), 6) << log.Text();  // the refusal and the handler's report, each
  EXPECT_TRUE(CloudRequests().empty());
  // Never set at all: the same.
  EC2Handler fresh(m_auth.get());
  EXPECT_TRUE(fresh.DescribeInstances().empty());
  EXPECT_TRUE(CloudRequests().empty());
}

TEST_F(CloudTest, EndpointsOtherThanLoopbackMustBeHttpsWithATrustedCertificate) {
  LogIn();
  EC2Handler ec2(m_auth.get());
  vxtest::LogCapture log;
  // Plain http to a host that is not loopback: the endpoint is turned down with its own message,
  // and the handler then reports that it has none to use.
  ConfigManager::SetVariable("ec2Endpoint", "http://192.0.2.1");
  ec2.SetCredentials();
  EXPECT_TRUE(ec2.DescribeInstances().empty());
  EXPECT_TRUE(log.Contains("ec2Endpoint is not https")) << log.Text();
  EXPECT_TRUE(log.Contains("EC2 error describing instances: no usable endpoint")) << log.Text();

  // https to a server whose self-signed certificate nobody trusts: no
  // request reaches it.
  vxtest::TempDir dir;
  const std::string cert = dir.File("cert.pem");
  const std::string key = dir.File("key.pem");
  // The certificate names the loopback address the client connects to, so the host name check has
  // nothing to object to and the missing trust is what must stop the connection.
  ASSERT_ORACLE_OK(
      vxtest::RunProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                          "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert}));
  StartCloud("normal", {"--cert", cert, "--key", key});
  // Has to follow StartCloud, which sets the variable to the server's plain address.
  ConfigManager::SetVariable("ec2Endpoint", m_cloud->SecureUrl(""));
  ec2.SetCredentials();
  EXPECT_TRUE(ec2.DescribeInstances().empty());
  // The connection must fail during the TLS handshake, before a signed request is sent, so the
  // server's log stays empty.
  EXPECT_TRUE(CloudRequests().empty());
}

TEST_F(CloudTest, MalformedHugeOrMissingAnswersGiveAnEmptyListAndReturn) {
  // Keeps the "hang" round short. It is set before the first handler exists.
  ConfigManager::SetVariable("cloudAnswerSeconds", 2);
  for (const char* mode : {"malformed", "html", "huge", "many", "hang"}) {
    StartCloud(mode);
    LogIn();
    EC2Handler ec2(m_auth.get());
    ec2.SetCredentials();
    // A new capture in each round, so the count of one report below applies to that mode alone.
    vxtest::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ec2.DescribeInstances().empty()) << mode;
    // The bound is well above the two seconds configured, but a client that kept waiting for the
    // missing answer would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << mode;
    EXPECT_EQ(log.Count("EC2 error describing instances: "), 1) << mode << log.Text();
  }
}

}  // namespace
