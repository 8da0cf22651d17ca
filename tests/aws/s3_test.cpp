// The cloud storage handler against the loopback cloud stand-in
// (tests/oracles/cloud_server.py), which keeps objects in a private
// temporary folder and checks every signature with botocore's S3 signer, and
// the log-in stand-in, which hands out the credentials (user folder "viewer").
#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "aws/awsclient.h"
#include "aws/s3handler.h"
#include "configsettings/configmanager.h"
#include "online/userauthenticator.h"
#include "qxframework/qxcommon/csharpcallback.h"
#include "support/jsontext.h"
#include "support/logcapture.h"
#include "support/pyserver.h"
#include "support/temphome.h"

namespace {

// The counters are atomic, so a test can read them with load() whichever thread runs the callback.
// Tests look at both, because a task ends in either performed or cancelled.
struct CountingCallback : CSharpCallback {
  std::atomic<int> performed{0};
  std::atomic<int> cancelled{0};
  void PerformVoidCallback() override { ++performed; }
  void CancelCallback() override { ++cancelled; }
};

// Binary mode keeps the bytes unchanged for the comparisons. A file that cannot be opened gives an
// empty string, the same as an empty file, so tests also check the callback counts.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns 64 lower-case hex digits, the form in which the cloud log's "sha256" field is compared.
// Comparing hashes also keeps failure messages short when the contents are many megabytes.
std::string Sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    // The high half of the byte comes first: 0xA7 gives hex[10], 'a', then hex[7], '7'.
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Tests call Start themselves, since settings and server arguments have to be chosen first. They
// then queue tasks, let RunFrames drive the handler, and judge the result by the callbacks, the
// files and the server's request log.
class S3Test : public vxtest::SettingsHomeTest {
 protected:
  void TearDown() override {
    // The handler goes first because it was given a raw pointer to the authenticator. The servers
    // stop after their clients, and the base class cleans up last.
    m_handler.reset();
    m_auth.reset();
    m_cloud.reset();
    m_login.reset();
    SettingsHomeTest::TearDown();
  }

  // An ASSERT failing in here leaves only Start, not the calling test. Calling it again within a
  // test replaces the servers and the log-in, so the old handler must be reset beforehand.
  void Start(const std::vector<std::string>& extra = {}) {
    m_cloudLog = Home() + "/cloud.log";
    std::vector<std::string> args = {"--log", m_cloudLog, "--cred", "AKID-1:cloudsecret-1:session-1",
                                      "--cred", "AKID-2:cloudsecret-2:session-2"};
    args.insert(args.end(), extra.begin(), extra.end());
    m_cloud = std::make_unique<vxtest::PyServer>("cloud_server.py", args);
    ASSERT_TRUE(m_cloud->Running());
    // The address is known only once the server runs, and it is set before the handler is created
    // below.
    ConfigManager::SetVariable("s3Endpoint", m_cloud->Url(""));
    m_login = std::make_unique<vxtest::PyServer>(
        "login_server.py", std::vector<std::string>{"--role", "arn:aws:iam::7:viewer"});
    ASSERT_TRUE(m_login->Running());
    ConfigManager::SetVariable("loginServerAddress", m_login->Url(""));
    m_auth = std::make_unique<UserAuthenticator>();
    ASSERT_EQ(m_auth->LogIn({"ada@lab.org", "pw", false}), UserAuthenticator::kLoggedIn);
    m_handler = std::make_unique<S3Handler>(m_auth.get());
    // Needs the log-in above, which supplies the credentials. From here on a changed setting
    // queues an upload of config.xml, so tests set their variables before Start to keep such tasks
    // out of their queue.
    m_handler->SetCredentials();
  }

  // Runs frames until done() holds (at most 15 s); the progress values seen.
  std::vector<float> RunFrames(const std::function<bool()>& done) {
    std::vector<float> progress;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The condition is tested before the first Update, so one that already holds runs no frame and
    // returns an empty vector.
    while (!done() && std::chrono::steady_clock::now() < until) {
      m_handler->Update();
      progress.push_back(m_handler->GetProgress());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A timeout is reported here without ending the test, so the checks that follow still run and
    // show how far the transfers got.
    EXPECT_TRUE(done());
    return progress;
  }

  std::vector<Json::Value> Requests(const std::string& fragment = "") const {
    std::vector<Json::Value> out;
    // The log is read afresh on each call, so a RunFrames condition can poll it while transfers
    // run. The signature check covers all lines, not just those matching the fragment; an empty
    // fragment matches every path.
    for (const Json::Value& line : vxtest::ReadJsonLines(m_cloudLog)) {
      EXPECT_TRUE(line["signed"].asBool()) << line["reason"].asString();
      if (line["path"].asString().find(fragment) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the handler would go before the authenticator and
  // the servers even without TearDown.
  std::unique_ptr<vxtest::PyServer> m_cloud;
  std::unique_ptr<vxtest::PyServer> m_login;
  std::unique_ptr<UserAuthenticator> m_auth;
  std::unique_ptr<S3Handler> m_handler;
  std::string m_cloudLog;
};

TEST_F(S3Test, ListingFollowsPagesAndDeleteRemovesOnlyItsKey) {
  // A seed is a key prefix and a count: "viewer/f:1001" makes f0000 to f1000. With sub/n0000 that
  // is 1002 files; other/g lies outside the user's folder and must not be listed.
  Start({"--seed", "viewer/f:1001", "--seed", "viewer/sub/n:1", "--seed", "other/g:2"});
  std::map<std::string, int64_t> files = m_handler->ListFiles();
  ASSERT_EQ(files.size(), 1002u);
  EXPECT_EQ(files.count("f0000"), 1u);
  EXPECT_EQ(files.count("f1000"), 1u);
  EXPECT_EQ(files.at("sub/n0000"), 1);
  // S3 returns at most 1000 keys per answer, so 1002 keys take two pages and one request carries a
  // continuation token.
  EXPECT_EQ(Requests("continuation-token").size(), 1u);

  EXPECT_TRUE(m_handler->DeleteS3File("f0500"));
  vxtest::LogCapture log;
  EXPECT_FALSE(m_handler->DeleteS3File("sub/missing"));
  // The message names only the last piece of the key: "missing" for "sub/missing".
  EXPECT_TRUE(log.Contains("S3 error deleting missing: The specified key does not exist."));
  files = m_handler->ListFiles();
  EXPECT_EQ(files.size(), 1001u);
  EXPECT_EQ(files.count("f0500"), 0u);
  EXPECT_EQ(files.count("f0499"), 1u);
}

// Odd names stay object names; a bad answer fails the whole listing.
TEST_F(S3Test, OddNamesAreListedAsTextAndBadListingsFail) {
  Start({"--seed", "viewer/../up:1", "--seed", "viewer/dir/:1", "--seed", "viewer//lead:1"});
  const std::map<std::string, int64_t> files = m_handler->ListFiles();
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(files.count("../up0000"), 1u);
  EXPECT_EQ(files.count("dir/0000"), 1u);
  EXPECT_EQ(files.count("/lead0000"), 1u);
  for (const char* mode : {"badsize", "cut"}) {
    // Start replaces the authenticator before it creates a new handler, so the old handler must be
    // gone by then or it would hold a dangling pointer.
    m_handler.reset();
    Start({"--mode", mode, "--seed", "viewer/f:3"});
    vxtest::LogCapture log;
    // Three files are seeded, so an empty map shows that no partial listing is passed on.
    EXPECT_TRUE(m_handler->ListFiles().empty()) << mode;
    EXPECT_TRUE(log.Contains("S3 error listing files: ")) << mode;
  }
}

// A download that cannot be written fails after its retries; the queue goes on.
TEST_F(S3Test, AnUnwritableDownloadTargetFailsAndTheQueueGoesOn) {
  ConfigManager::SetVariable("s3TransferRetries", 1);
  Start({"--seed", "viewer/f:1"});
  const std::string target = Home() + "/kept.bin";
  vxtest::WriteFile(target, "the user's own bytes");
  CountingCallback failed, missing, next;
  m_handler->AddDownloadTask("f0000", Home() + "/no/such/folder/x.bin", nullptr, &failed);
  m_handler->AddDownloadTask("absent", target, nullptr, &missing);
  m_handler->AddDownloadTask("f0000", Home() + "/next.bin", nullptr, &next);
  // Waiting for the last task is enough: tasks run one at a time in queue order, so the two before
  // it have ended by then.
  RunFrames([&] { return next.performed.load() == 1; });
  EXPECT_EQ(failed.cancelled.load(), 1);
  EXPECT_EQ(missing.cancelled.load(), 1);
  EXPECT_EQ(ReadAll(Home() + "/next.bin"), "x");
  EXPECT_EQ(ReadAll(target), "the user's own bytes");  // an error answer never replaces it
  for (const auto& entry : std::filesystem::directory_iterator(Home()))
    EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
}

TEST_F(S3Test, MultipartUploadThenDownloadIsByteIdenticalOneTaskAtATime) {
  ConfigManager::SetVariable("s3PartSizeMB", 5);  // before the settings upload is switched on
  Start();
  std::string bytes(20 << 20, '\0');
  // The fixed seed gives the same bytes on every run, and random content makes a swapped or
  // repeated part change the hash.
  std::mt19937 random(7);
  for (char& c : bytes) c = static_cast<char>(random());
  const std::string source = Home() + "/big.bin";
  const std::string target = Home() + "/back.bin";
  vxtest::WriteFile(source, bytes);
  CountingCallback upStarted, upDone, downStarted, downDone;
  m_handler->AddUploadTask(source, "dir/big.bin", &upStarted, &upDone);
  // Relies on the queue order: the object exists only once the upload before it has finished.
  m_handler->AddDownloadTask("dir/big.bin", target, &downStarted, &downDone);
  EXPECT_FALSE(m_handler->GetIsInProgress());  // queued, not yet started

  m_handler->Update();
  EXPECT_EQ(upStarted.performed.load(), 1);
  EXPECT_EQ(downStarted.performed.load(), 0);  // the second waits for the first to leave
  std::vector<float> progress = RunFrames([&] { return downDone.performed.load() == 1; });
  EXPECT_EQ(upDone.performed.load(), 1);
  EXPECT_EQ(downStarted.performed.load(), 1);
  EXPECT_EQ(Sha256(ReadAll(target)), Sha256(bytes));
  // 20 MB in parts of 5 MB makes four part requests.
  EXPECT_EQ(Requests("partNumber=").size(), 4u);
  EXPECT_FLOAT_EQ(m_handler->GetProgress(), 0.0f);
  float highest = 0.0f;
  for (float value : progress) {
    EXPECT_GE(value, 0.0f);
    EXPECT_LE(value, 1.0f);
    highest = std::max(highest, value);
  }
  EXPECT_GT(highest, 0.0f);
  EXPECT_FALSE(m_handler->GetIsInProgress());
}

// Sizes around the part size and pieces that do not fill a part or a read:
// each comes back byte for byte, in the parts expected, and the stand-in
// found every part's signed hash equal to its body.
TEST_F(S3Test, UploadsOfEverySizeComeBackByteIdentical) {
  ConfigManager::SetVariable("s3PartSizeMB", 5);  // before the settings upload is switched on
  Start();
  struct Case {
    size_t size;
    size_t parts;  // 0: one PUT
  };
  // Exactly 5 MB still goes as one PUT, while one byte more makes two parts. 11 MB + 12345 bytes
  // splits into 5 MB, 5 MB and the remaining 1 MB + 12345, so three.
  const std::vector<Case> cases = {{0, 0}, {1, 0}, {5 << 20, 0}, {(5 << 20) + 1, 2}, {(11 << 20) + 12345, 3}};
  std::mt19937 random(11);
  std::vector<std::string> contents;
  // Created at full size and never grown, because the queued tasks hold pointers to its elements.
  std::vector<CountingCallback> done(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string bytes(cases[i].size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    const std::string name = "f" + std::to_string(i) + ".bin";
    vxtest::WriteFile(Home() + "/" + name, bytes);
    contents.push_back(bytes);
    m_handler->AddUploadTask(Home() + "/" + name, "sizes/" + name);
    m_handler->AddDownloadTask("sizes/" + name, Home() + "/back" + name, nullptr, &done[i]);
  }
  // Counting both outcomes ends the wait when the last download fails too, instead of running into
  // the time limit.
  RunFrames([&] { return done.back().performed.load() + done.back().cancelled.load() == 1; });
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    EXPECT_EQ(done[i].performed.load(), 1) << name;
    EXPECT_EQ(Sha256(ReadAll(Home() + "/back" + name)), Sha256(contents[i])) << name;
    EXPECT_EQ(Requests("/sizes/" + name + "?partNumber=").size(), cases[i].parts) << name;
    EXPECT_EQ(Requests("/sizes/" + name + "?uploads").size(), cases[i].parts ? 1u : 0u) << name;
  }
}

// The stand-in's hash check is what the test above relies on: a body that
// does not match its signed hash is refused, whether copied or shared.
TEST_F(S3Test, TheStandInRefusesABodyThatDoesNotMatchItsHash) {
  Start();
  // Talks to the server without the handler, so that the test can put a wrong hash into the
  // request itself.
  AwsClient client(m_cloud->Url(""), "us-east-1", "s3", {"AKID-1", "cloudsecret-1", "session-1"});
  for (bool shared : {false, true}) {
    AwsRequest request;
    request.method = "PUT";
    request.path = std::string("/") + S3Handler::kBucket + "/viewer/h.bin";
    request.headers = {{"Content-Type", "application/octet-stream"}};
    const std::string body(3 << 20, 'h');
    if (shared) {
      request.sharedBody = std::make_shared<const std::string>(body);
    } else {
      request.body = body;
    }
    // A well-formed hash, but of a body one byte longer than the one sent.
    request.payloadHash = AwsSigning::PayloadHash(body + "x");
    const AwsOutcome refused = client.Send(request);
    EXPECT_EQ(refused.status, 400) << shared;
    EXPECT_EQ(refused.errorCode, "XAmzContentSHA256Mismatch") << shared;
    request.payloadHash.clear();  // the client hashes it
    const AwsOutcome accepted = client.Send(request);
    EXPECT_TRUE(accepted.success) << shared << " " << accepted.errorMessage;
  }
  EXPECT_EQ(m_handler->ListFiles().at("h.bin"), 3 << 20);
}

// One part fails: the parts under way end, the upload is aborted, and the
// retry uploads every part again under a new upload.
TEST_F(S3Test, AFailedPartAbortsTheUploadAndTheRetryStartsAfresh) {
  ConfigManager::SetVariable("s3PartSizeMB", 5);  // before the settings upload is switched on
  ConfigManager::SetVariable("s3TransferRetries", 1);
  Start({"--fail-part", "2"});
  // 12 MB + 7 bytes makes three parts: 5 MB, 5 MB and 2 MB + 7.
  std::string bytes((12 << 20) + 7, '\0');
  std::mt19937 random(5);
  for (char& c : bytes) c = static_cast<char>(random());
  vxtest::WriteFile(Home() + "/big.bin", bytes);
  CountingCallback upDone, downDone;
  m_handler->AddUploadTask(Home() + "/big.bin", "big.bin", nullptr, &upDone);
  m_handler->AddDownloadTask("big.bin", Home() + "/back.bin", nullptr, &downDone);
  RunFrames([&] { return downDone.performed.load() + downDone.cancelled.load() == 1; });
  EXPECT_EQ(upDone.performed.load(), 1);
  EXPECT_EQ(Sha256(ReadAll(Home() + "/back.bin")), Sha256(bytes));
  std::vector<Json::Value> creates = Requests("/big.bin?uploads");
  ASSERT_EQ(creates.size(), 2u);
  int aborts = 0;
  for (const Json::Value& line : Requests("/big.bin?uploadId=up-1"))
    aborts += line["method"].asString() == "DELETE";
  EXPECT_EQ(aborts, 1);
  EXPECT_EQ(Requests("partNumber=2&uploadId=up-2").size(), 1u);
  EXPECT_EQ(Requests("uploadId=up-2").size(), 3u + 1u);  // three parts and the completion
}

TEST_F(S3Test, CancellingQueuedAndRunningTasks) {
  ConfigManager::SetVariable("s3PartSizeMB", 5);  // before the settings upload is switched on
  // The running upload's second part stays unanswered, so the cancel meets
  // an upload that has its id and parts in flight however busy the machine.
  Start({"--stall-part", "2"});
  const std::string source = Home() + "/big.bin";
  vxtest::WriteFile(source, std::string(30 << 20, 'b'));
  CountingCallback runStarted, runDone, queuedStarted, queuedDone, laterDone;
  EXPECT_FALSE(m_handler->CancelTransfer(source, "a.bin"));  // empty queue

  m_handler->AddUploadTask(source, "a.bin", &runStarted, &runDone);
  m_handler->AddUploadTask(source, "b.bin", &queuedStarted, &queuedDone);
  // Same source and key as the first task, to show that cancelling the running one leaves this one
  // queued.
  m_handler->AddUploadTask(source, "a.bin", nullptr, &laterDone);
  m_handler->Update();
  ASSERT_TRUE(m_handler->GetIsInProgress());
  EXPECT_TRUE(m_handler->CancelTransfer(source, "b.bin"));
  // A task cancelled while queued reports to both callbacks within CancelTransfer, with no further
  // Update needed.
  EXPECT_EQ(queuedStarted.cancelled.load(), 1);
  EXPECT_EQ(queuedDone.cancelled.load(), 1);
  // No task has this key, yet the answer is true: false is returned for an empty queue, and two
  // tasks are still in it.
  EXPECT_TRUE(m_handler->CancelTransfer(source, "nothing.bin"));

  RunFrames([&] { return !Requests("partNumber=2&uploadId=up-1").empty(); });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(m_handler->CancelTransfer(source, "a.bin"));
  // The cancel must not wait for the unanswered part. The done callback is reported during later
  // frames, which the next line runs.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
  RunFrames([&] { return runDone.cancelled.load() == 1; });
  EXPECT_EQ(runDone.performed.load(), 0);
  // The later task with the same paths stayed and runs now.
  RunFrames([&] { return laterDone.performed.load() == 1; });
  EXPECT_EQ(Requests("b.bin").size(), 0u);
  bool aborted = false;
  for (const Json::Value& line : Requests("a.bin?uploadId=up-1"))
    aborted |= line["method"].asString() == "DELETE";
  EXPECT_TRUE(aborted);
}

TEST_F(S3Test, FailuresAreRetriedWithGrowingPausesThenGivenUp) {
  Start({"--fail", "3"});
  const std::string source = Home() + "/small.bin";
  vxtest::WriteFile(source, "hello");
  CountingCallback done, missingDone;
  m_handler->AddUploadTask(source, "small.bin", nullptr, &done);
  m_handler->AddUploadTask(Home() + "/missing.bin", "missing.bin", nullptr, &missingDone);
  RunFrames([&] { return missingDone.cancelled.load() == 1; });
  EXPECT_EQ(done.performed.load(), 1);
  EXPECT_EQ(done.cancelled.load(), 0);
  std::vector<Json::Value> puts = Requests("small.bin");
  // Three refused tries and the one that succeeds.
  ASSERT_EQ(puts.size(), 4u);
  double previousGap = 0.0;
  for (size_t i = 1; i < puts.size(); ++i) {
    const double gap = puts[i]["time"].asDouble() - puts[i - 1]["time"].asDouble();
    // Starting from 0, the three gaps between the four tries must grow strictly.
    EXPECT_GT(gap, previousGap);
    previousGap = gap;
  }
  EXPECT_EQ(missingDone.performed.load(), 0);
  EXPECT_FALSE(m_handler->CancelTransfer("x", "y"));  // the queue is empty
}

TEST_F(S3Test, SettingChangesUploadTheSettingsUntilCredentialsAreCleared) {
  Start();
  std::vector<std::string> expected;
  ConfigManager::SetVariable("cloudAnswerSeconds", 31);
  // The hash is taken before the next change. Both changes happen before any frame runs, so the
  // first upload matches only if it carries the settings as they were when it was queued.
  expected.push_back(Sha256(ReadAll(ConfigManager::CreateTempConfig().string())));
  ConfigManager::SetVariable("cloudAnswerSeconds", 32);
  expected.push_back(Sha256(ReadAll(ConfigManager::CreateTempConfig().string())));
  ASSERT_NE(expected[0], expected[1]);
  // A request may be logged before its task has ended, so the handler must be idle as well before
  // the credentials are cleared.
  RunFrames([&] { return Requests("/config.xml").size() == 2 && !m_handler->GetIsInProgress(); });
  std::vector<Json::Value> uploads = Requests("/viewer/config.xml");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0]["sha256"].asString(), expected[0]);
  EXPECT_EQ(uploads[1]["sha256"].asString(), expected[1]);

  m_handler->ClearCredentials();
  ConfigManager::SetVariable("cloudAnswerSeconds", 33);
  // An empty queue makes CancelTransfer return false, which is how the test sees that the last
  // change queued no upload.
  EXPECT_FALSE(m_handler->CancelTransfer("x", "y"));  // nothing was queued
}

}  // namespace
