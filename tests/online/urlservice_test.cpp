/*
 * Drives UrlConnection and Service against a local Python HTTP server that echoes, redirects,
 * stalls or drops connections on demand. Tests of a single connection go through Perform, which
 * runs the request on the test thread; tests of the service queue requests for its worker threads
 * and wait through Completions or by polling. The fixture starts one server for the suite, so its
 * tests share that process but make their own connections and services. Callbacks capture locals
 * by reference, so those locals must still exist whenever the service can call back, its
 * destructor included.
 */
#include "online/urlservice.h"

#include <json/reader.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qxframework/qxcommon/utilities.h"
#include "support/logcapture.h"
#include "support/polling.h"
#include "support/pyserver.h"
#include "support/python.h"
#include "support/temphome.h"

using WebUtils::ConnectionSettings;
using WebUtils::Service;
using WebUtils::UrlConnection;
using WebUtils::UrlRequest;
using WebUtils::UrlResponse;
using WebUtils::UrlResponsePtr;

namespace {

UrlRequest MakeRequest(int method, const std::string& url) {
  UrlRequest request;
  request.SetMethod(method);
  request.SetUrl(url);
  return request;
}

// Attaches and runs the request on the test thread.
UrlResponsePtr Perform(UrlConnection& connection, UrlRequest request) {
  // The request comes by value, but its copies share one state, so the caller's object shows how
  // the run ended. If the attach is refused nothing runs, and the caller still gets the response
  // to inspect.
  UrlResponsePtr response = std::make_shared<UrlResponse>();
  if (connection.AttachRequest(request, response)) connection.RunRequest();
  return response;
}

std::string Body(const UrlResponsePtr& response) {
  std::string body;
  response->GetDataAsString(body);
  return body;
}

// Header names of an echoed request, lower case, sorted, with their values.
std::multiset<std::string> EchoedHeaders(const Json::Value& echo) {
  // A multiset keeps repeated lines, so a header sent twice shows up as a count of 2 instead of
  // being merged.
  std::multiset<std::string> lines;
  for (const Json::Value& pair : echo["headers"]) {
    std::string name = pair[0].asString();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lines.insert(name + ": " + pair[1].asString());
  }
  return lines;
}

// Waits for a count of completions from callbacks on worker threads.
class Completions {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_count;
    m_condition.notify_all();
  }
  // The count adds up over the object's life and is kept when no one is waiting, so a completion
  // before the call is not lost and a second wait has to ask for 2, not 1. Returns false if the
  // limit passes first.
  bool WaitFor(int count, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_condition.wait_for(lock, limit, [&] { return m_count >= count; });
  }
  int Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_condition;
  int m_count = 0;
};

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_server = new vxtest::PyServer("http_server.py"); }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so a server that did not start is
  // reported here and not as a string of failed transfers.
  void SetUp() override { ASSERT_TRUE(s_server->Running()); }
  static std::string Url(const std::string& path) { return s_server->Url(path); }

  static vxtest::PyServer* s_server;
  WebUtils::CurlInstance m_curl;
};

vxtest::PyServer* HttpTest::s_server = nullptr;

}  // namespace

TEST_F(HttpTest, GetPostAndDeleteSendWhatTheRequestSays) {
  UrlConnection connection{ConnectionSettings()};

  UrlRequest get = MakeRequest(UrlRequest::GET, Url("/echo"));
  get.AddParameter("a", "1");
  // Parameters are joined as given, so the value is encoded here: x y goes out as x%20y.
  get.AddParameter("b", WebUtils::UrlEncode("x y"));
  UrlResponsePtr response = Perform(connection, get);
  ASSERT_TRUE(response->IsSucceeded());
  EXPECT_EQ(get.GetState(), UrlRequest::DONE);
  EXPECT_EQ(connection.GetState(), UrlConnection::IDLE);
  Json::Value echo = response->GetJson();
  EXPECT_EQ(echo["method"].asString(), "GET");
  EXPECT_EQ(echo["target"].asString(), "/echo?a=1&b=x%20y");
  EXPECT_EQ(echo["body"].asString(), "");
  EXPECT_EQ(EchoedHeaders(echo).count("user-agent: Voxenta"), 1u);
  EXPECT_STREQ(response->GetHeader("X-Echo"), "1");
  EXPECT_EQ(response->GetStatus(), 200);

  UrlRequest post = MakeRequest(UrlRequest::POST, Url("/echo"));
  post.AddParameter("a", "1");
  post.AddParameter("b", "2");
  echo = Perform(connection, post)->GetJson();
  EXPECT_EQ(echo["method"].asString(), "POST");
  EXPECT_EQ(echo["target"].asString(), "/echo");
  EXPECT_EQ(echo["body"].asString(), "a=1&b=2");

  UrlRequest del = MakeRequest(UrlRequest::DELETE, Url("/echo"));
  del.SetData("ignored=1");
  echo = Perform(connection, del)->GetJson();
  EXPECT_EQ(echo["method"].asString(), "DELETE");
  EXPECT_EQ(echo["target"].asString(), "/echo");
  EXPECT_EQ(echo["body"].asString(), "");

  // A space left unencoded makes no valid URL.
  UrlRequest raw = MakeRequest(UrlRequest::GET, Url("/echo"));
  raw.AddParameter("b", "x y");
  vxtest::LogCapture log;
  EXPECT_TRUE(Perform(connection, raw)->IsFailed());
  EXPECT_EQ(connection.GetLastError(), UrlConnection::URL_MALFORMAT);
  EXPECT_EQ(connection.GetState(), UrlConnection::ERROR);
}

TEST_F(HttpTest, ReusedConnectionNeverResendsAPreviousBodyOrMethod) {
  UrlConnection connection{ConnectionSettings()};
  UrlRequest post = MakeRequest(UrlRequest::POST, Url("/echo"));
  post.SetData("secret-body");
  // Has to hold first: unless the handle really sent a body, the empty body below would prove
  // nothing.
  ASSERT_EQ(Perform(connection, post)->GetJson()["body"].asString(), "secret-body");

  // No method set: the handle's previous POST must not carry over.
  UrlRequest plain = MakeRequest(0, Url("/echo/plain"));
  Json::Value echo = Perform(connection, plain)->GetJson();
  EXPECT_EQ(echo["method"].asString(), "GET");
  EXPECT_EQ(echo["body"].asString(), "");

  UrlRequest del = MakeRequest(UrlRequest::DELETE, Url("/echo"));
  ASSERT_EQ(Perform(connection, del)->GetJson()["method"].asString(), "DELETE");
  echo = Perform(connection, MakeRequest(0, Url("/echo/after-delete")))->GetJson();
  EXPECT_EQ(echo["method"].asString(), "GET");

  // Headers of an earlier request do not stick to the handle either.
  UrlRequest withHeader = MakeRequest(UrlRequest::GET, Url("/echo"));
  withHeader.AddHeader("X-Once", "1");
  Perform(connection, withHeader);
  echo = Perform(connection, MakeRequest(UrlRequest::GET, Url("/echo")))->GetJson();
  EXPECT_EQ(EchoedHeaders(echo).count("x-once: 1"), 0u);

  // A request run twice carries its User-Agent line once.
  UrlRequest again = MakeRequest(UrlRequest::GET, Url("/echo"));
  Perform(connection, again);
  // SetUrl takes the request from DONE back to CREATED; without it the second run would be refused
  // and there would be no echo to count headers in.
  again.SetUrl(Url("/echo"));
  echo = Perform(connection, again)->GetJson();
  EXPECT_EQ(EchoedHeaders(echo).count("user-agent: Voxenta"), 1u);
}

TEST_F(HttpTest, ErrorStatusFailsKeepsHeadersAndRedactsCredentialsInTheLog) {
  UrlConnection connection{ConnectionSettings()};
  vxtest::LogCapture log;
  UrlResponsePtr response = Perform(connection, MakeRequest(UrlRequest::GET, Url("/status/404")));
  EXPECT_TRUE(response->IsFailed());
  EXPECT_EQ(response->GetStatus(), 404);
  EXPECT_STREQ(response->GetHeader("X-Test"), "yes");
  EXPECT_EQ(response->GetJson()["message"].asString(), "status 404");
  // The exchange itself worked, so the 404 marks the response as failed but leaves the connection
  // IDLE with SUCCESS as its last error. A malformed URL, in contrast, puts the connection into
  // ERROR.
  EXPECT_EQ(connection.GetState(), UrlConnection::IDLE);
  EXPECT_EQ(connection.GetLastError(), UrlConnection::SUCCESS);
  EXPECT_TRUE(log.Contains("Server returned error: [404]"));
  EXPECT_TRUE(log.Contains("X-Test: yes"));
  EXPECT_TRUE(log.Contains("Set-Cookie: [redacted]"));
  EXPECT_FALSE(log.Contains("secret123"));
}

TEST_F(HttpTest, RedirectKeepsOnlyTheFinalResponsesHeaders) {
  UrlConnection connection{ConnectionSettings()};
  UrlRequest request = MakeRequest(UrlRequest::GET, Url("/redirect"));
  request.AddParameter("to", WebUtils::UrlEncode(Url("/echo/final")));
  UrlResponsePtr response = Perform(connection, request);
  ASSERT_TRUE(response->IsSucceeded());
  EXPECT_EQ(response->GetStatus(), 200);
  EXPECT_EQ(response->GetJson()["target"].asString(), "/echo/final");
  EXPECT_STREQ(response->GetHeader("X-Echo"), "1");
  // Headers of the redirect answer must be dropped when the next answer starts, or callers would
  // read a Location that no longer applies.
  EXPECT_EQ(response->GetHeader("X-Hop"), nullptr);
  EXPECT_EQ(response->GetHeader("Location"), nullptr);
}

TEST_F(HttpTest, RedirectsOnlyToAllowedTargetsAndNeverCarryCredentialsElsewhere) {
  const std::string port = std::to_string(s_server->Port());
  struct Case {
    std::string target;
    bool credentials;
    bool followed;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1:" + port + "/x", false, false},
      {"http://localhost:" + port + "/echo", true, false},
      {"http://localhost:" + port + "/echo", false, true},
      {"http://127.0.0.1:" + port + "/echo", true, true},
  };
  for (const Case& c : cases) {
    UrlConnection connection{ConnectionSettings()};
    UrlRequest request = MakeRequest(UrlRequest::GET, Url("/redirect"));
    request.AddParameter("to", WebUtils::UrlEncode(c.target));
    if (c.credentials) request.AddHeader("Authorization", "Token abcdef");
    vxtest::LogCapture log;
    UrlResponsePtr response = Perform(connection, request);
    EXPECT_EQ(response->IsSucceeded(), c.followed) << c.target << " credentials " << c.credentials;
    if (c.followed) {
      EXPECT_EQ(response->GetJson()["method"].asString(), "GET");
    } else {
      EXPECT_TRUE(log.Contains("Redirect refused")) << c.target;
    }
  }
}

TEST(RedirectPolicy, HttpsAnywhereHttpOnlyOnLoopbackSameHostWithCredentials) {
  struct Case {
    const char* from;
    const char* to;
    bool credentials;
    bool allowed;
  };
  const Case cases[] = {
      {"https://a.example/x", "https://b.example/y", false, true},
      {"https://a.example/x", "https://b.example/y", true, false},
      {"https://a.example/x", "https://A.example/y", true, true},
      {"https://a.example/x", "https://a.example:8443/y", true, false},
      {"https://a.example/x", "http://a.example/y", false, false},
      {"http://127.0.0.1:81/x", "http://127.0.0.1:81/y", true, true},
      {"http://127.0.0.1:81/x", "http://127.0.0.5:81/y", false, true},
      {"http://127.0.0.1:81/x", "http://[::1]:81/y", false, true},
      {"http://127.0.0.1:81/x", "http://localhost:81/y", true, false},
      {"http://127.0.0.1:81/x", "http://10.0.0.1/y", false, false},
      {"http://127.0.0.1:81/x", "http://127.0.0.1.example/y", false, false},
      {"http://127.0.0.1:81/x", "file:///etc/passwd", false, false},
      {"http://127.0.0.1:81/x", "not a url", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WebUtils::IsRedirectAllowed(c.from, c.to, c.credentials), c.allowed) << c.from << " -> " << c.to;
  }
}

TEST_F(HttpTest, SizeProbeEndsOnceTheSizeIsKnown) {
  UrlConnection connection{ConnectionSettings()};
  UrlRequest request = MakeRequest(UrlRequest::GET, Url("/bytes/50000000"));
  std::atomic<double> reported{0.0};
  // Setting this callback turns the transfer into a probe: it is cancelled once the length is
  // known, so the response counts as failed although the size was delivered.
  request.SetSizeCallback([&](double size) { reported = size; });
  vxtest::LogCapture log;
  UrlResponsePtr response = Perform(connection, request);
  EXPECT_EQ(reported.load(), 50000000.0);
  EXPECT_TRUE(response->IsFailed());
  EXPECT_EQ(connection.GetLastError(), UrlConnection::CONNECTION_CANCELLED);
  EXPECT_LT(connection.GetReceivedDataSize(), 50000000u);
}

TEST_F(HttpTest, SizeProbeTakesOnlyASuccessfulAnswersLength) {
  UrlConnection connection{ConnectionSettings()};
  struct Case {
    std::string url;
    uint64_t cap;
    double size;
  };
  // An error page's length is not the size asked for; a length past the
  // body cap still is (the probe ends before the body comes).
  for (const Case& c : {Case{Url("/status/404"), 0, 0.0}, Case{Url("/bytes/50000000"), 1u << 20, 50000000.0}}) {
    UrlRequest request = MakeRequest(UrlRequest::GET, c.url);
    request.SetMaxBodySize(c.cap);
    // Still being 0.0 afterwards shows that the 404 row reported no size. In the other row the cap
    // of 1 MiB is far below the 50000000 bytes announced, which are reported all the same.
    std::atomic<double> reported{0.0};
    request.SetSizeCallback([&](double size) { reported = size; });
    Perform(connection, request);
    EXPECT_EQ(reported.load(), c.size) << c.url;
  }
}

TEST_F(HttpTest, BodyFileTakesTheTargetsPlaceOnlyOnSuccess) {
  namespace fs = std::filesystem;
  vxtest::TempDir dir;
  const std::string target = dir.File("body.bin");
  // Existing content makes a failed download visible: had one of the three failing cases written
  // to the target, kept would be gone.
  vxtest::WriteFile(target, "kept");
  UrlConnection connection{ConnectionSettings()};
  struct Case {
    std::string url;
    std::string path;
    bool succeeded;
  };
  for (const Case& c : {Case{Url("/status/404"), target, false}, Case{Url("/bytes/100"), dir.File("no/dir/x"), false},
                        Case{"ftp://127.0.0.1/x", target, false}}) {
    UrlRequest request = MakeRequest(UrlRequest::GET, c.url);
    request.SetBodyFile(c.path);
    EXPECT_EQ(Perform(connection, request)->IsSucceeded(), c.succeeded) << c.url;
  }
  EXPECT_EQ(vxtest::ReadFile(target), "kept");
  UrlRequest request = MakeRequest(UrlRequest::GET, Url("/bytes/3000000"));
  request.SetBodyFile(target);
  UrlResponsePtr response = Perform(connection, request);
  ASSERT_TRUE(response->IsSucceeded());
  EXPECT_TRUE(Body(response).empty());
  const std::string bytes = vxtest::ReadFile(target);
  ASSERT_EQ(bytes.size(), 3000000u);
  bool pattern = true;
  // The loop stops at the first wrong byte and the result is checked once, so a bad file gives one
  // failure and not up to 3000000.
  for (size_t i = 0; i < bytes.size() && pattern; ++i) pattern = static_cast<uint8_t>(bytes[i]) == i % 256;
  EXPECT_TRUE(pattern);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.Path())) names.push_back(entry.path().filename().string());
  // body.bin alone is left, so neither the failed runs nor the successful one may leave a
  // temporary file beside it.
  EXPECT_EQ(names, std::vector<std::string>{"body.bin"});
}

TEST_F(HttpTest, DownloadFillsTheBodyAndReportsProgress) {
  UrlConnection connection{ConnectionSettings()};
  UrlRequest request = MakeRequest(UrlRequest::GET, Url("/bytes/3000000"));
  // Starts at -1, a value outside the percentage range, so the check for 100 cannot pass without a
  // call.
  std::atomic<int> lastProgress{-1};
  request.SetProgressCallback([&](int progress) { lastProgress = progress; });
  UrlResponsePtr response = Perform(connection, request);
  ASSERT_TRUE(response->IsSucceeded());
  const uint8_t* data = nullptr;
  size_t size = 0;
  response->GetData(data, size);
  ASSERT_EQ(size, 3000000u);
  // The step 4099 is 16 * 256 + 3, so the expected byte moves on by 3 from one sample to the next:
  // 0, 3, 6 and so on. With a multiple of 256 the expected byte would be 0 at every sample, and a
  // shifted or repeated block could go unnoticed.
  for (size_t i = 0; i < size; i += 4099) ASSERT_EQ(data[i], static_cast<uint8_t>(i & 0xFF)) << i;
  EXPECT_EQ(connection.GetReceivedDataSize(), 3000000u);
  EXPECT_EQ(connection.GetProgress(), 100);
  EXPECT_EQ(lastProgress.load(), 100);
}

TEST_F(HttpTest, GzipBodiesAreDecoded) {
  UrlConnection connection{ConnectionSettings()};
  UrlResponsePtr response = Perform(connection, MakeRequest(UrlRequest::GET, Url("/gzip")));
  ASSERT_TRUE(response->IsSucceeded());
  // The header still says gzip after decoding, so it cannot be used to tell whether the body is
  // compressed.
  EXPECT_STREQ(response->GetHeader("Content-Encoding"), "gzip");
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += "voxenta ";
  EXPECT_EQ(Body(response), expected);
}

TEST_F(HttpTest, StalledServerEndsByTheInactivityLimitAndZeroSwitchesItOff) {
  {
    // The second argument is the inactivity limit in seconds. The server sends 10 bytes, then
    // pauses for 8 seconds, so the transfer has to end after 1 second without data and before the
    // server goes on.
    UrlConnection connection{ConnectionSettings(5, 1)};
    const int64_t start = GetTimeMs();
    vxtest::LogCapture log;
    UrlResponsePtr response = Perform(connection, MakeRequest(UrlRequest::GET, Url("/stall?first=10&sleep=8")));
    const int64_t elapsed = GetTimeMs() - start;
    EXPECT_TRUE(response->IsFailed());
    EXPECT_EQ(connection.GetLastError(), UrlConnection::CONNECTION_CANCELLED);
    EXPECT_GE(elapsed, 1000);
    EXPECT_LT(elapsed, 7000);  // the server answers after 8 s
  }
  {
    // With 0 the limit is off: a pause of 1.5 seconds, longer than the 1 second that ended the
    // transfer above, is waited out and both halves arrive.
    UrlConnection connection{ConnectionSettings(5, 0)};
    UrlResponsePtr response = Perform(connection, MakeRequest(UrlRequest::GET, Url("/stall?first=10&sleep=1.5")));
    EXPECT_TRUE(response->IsSucceeded());
    EXPECT_EQ(Body(response), std::string(10, 'x') + std::string(10, 'y'));
  }
}

TEST_F(HttpTest, SlowUploadThatKeepsSendingIsNotCut) {
  vxtest::PyServer slowServer("http_server.py", {"--small-rcvbuf"});
  ASSERT_TRUE(slowServer.Running());
  // The limit is 2 seconds without traffic, not 2 seconds in all. Sending 24 MiB to this server
  // takes longer than that, but bytes keep moving, so the transfer has to go through.
  UrlConnection connection{ConnectionSettings(5, 2)};
  UrlRequest request = MakeRequest(UrlRequest::POST, slowServer.Url("/upload"));
  const size_t bodySize = 24u << 20;
  request.SetData(std::string(bodySize, 'u'));
  const int64_t start = GetTimeMs();
  UrlResponsePtr response = Perform(connection, request);
  const int64_t elapsed = GetTimeMs() - start;
  ASSERT_TRUE(response->IsSucceeded()) << "after " << elapsed << " ms";
  EXPECT_EQ(response->GetJson()["received"].asUInt64(), bodySize);
  // The upload must have outlasted the limit for this to show anything.
  EXPECT_GT(elapsed, 3000);
}

TEST_F(HttpTest, HttpsVerifiesAgainstTheGivenAuthority) {
  vxtest::TempDir dir;
  const std::string cert = dir.Path() + "/cert.pem";
  const std::string key = dir.Path() + "/key.pem";
  // The certificate is made afresh and signs itself, so the same file serves as the server's
  // certificate and as the authority given in m_caInfo. The address is put into subjectAltName as
  // an IP entry because the server is reached by address, and the host check needs a matching
  // entry.
  const vxtest::ProcessResult made =
      vxtest::RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                          "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
  ASSERT_ORACLE_OK(made);
  vxtest::PyServer secure("http_server.py", {"--cert", cert, "--key", key});
  ASSERT_TRUE(secure.Running());

  ConnectionSettings trusted;
  trusted.m_caInfo = cert;
  UrlConnection connection{trusted};
  UrlResponsePtr response = Perform(connection, MakeRequest(UrlRequest::GET, secure.SecureUrl("/echo/tls")));
  ASSERT_TRUE(response->IsSucceeded());
  EXPECT_EQ(response->GetJson()["target"].asString(), "/echo/tls");

  // Without the authority the self-signed peer is refused.
  UrlConnection untrusted{ConnectionSettings()};
  vxtest::LogCapture log;
  response = Perform(untrusted, MakeRequest(UrlRequest::GET, secure.SecureUrl("/echo/tls")));
  EXPECT_TRUE(response->IsFailed());
  // Status 0 means that no HTTP answer was read: the TLS handshake ended the attempt before the
  // request went out.
  EXPECT_EQ(response->GetStatus(), 0);
  EXPECT_EQ(untrusted.GetState(), UrlConnection::ERROR);
}

TEST_F(HttpTest, TransferTraceIsOffByDefaultAndRedactsCredentials) {
  UrlConnection connection{ConnectionSettings()};
  // Builds a new request per call, because one that has run is DONE and would be refused a second
  // time.
  auto request = [&] {
    UrlRequest r = MakeRequest(UrlRequest::GET, Url("/echo/trace"));
    r.AddHeader("Authorization", "Token supersecret");
    r.AddHeader("token-authorization", "othersecret");
    return r;
  };
  {
    vxtest::LogCapture log;
    ASSERT_TRUE(Perform(connection, request())->IsSucceeded());
    EXPECT_FALSE(log.Contains("> GET /echo/trace"));
  }
  WebUtils::SetTransferTrace(true);
  vxtest::LogCapture log;
  UrlResponsePtr response = Perform(connection, request());
  // The switch is not tied to the connection, so it goes off before the first assertion that could
  // leave the test early and let tracing run on into later tests.
  WebUtils::SetTransferTrace(false);
  ASSERT_TRUE(response->IsSucceeded());
  EXPECT_TRUE(log.Contains("> GET /echo/trace HTTP/1.1"));
  EXPECT_TRUE(log.Contains("> Authorization: [redacted]"));
  EXPECT_TRUE(log.Contains("> token-authorization: [redacted]"));
  EXPECT_TRUE(log.Contains("< X-Echo: 1"));
  EXPECT_FALSE(log.Contains("supersecret"));
  EXPECT_FALSE(log.Contains("othersecret"));
}

TEST_F(HttpTest, RequestMatchesWhatCurlSendsForTheSameUrl) {
  UrlConnection connection{ConnectionSettings()};
  UrlRequest request = MakeRequest(UrlRequest::GET, Url("/echo/cross"));
  request.AddParameter("name", WebUtils::UrlEncode("a b+c/d"));
  request.AddParameter("n", "7");
  request.AddHeader("X-Custom", "value 1");
  const Json::Value ours = Perform(connection, request)->GetJson();

  const vxtest::ProcessResult curl = vxtest::RunProcess(
      {"curl", "-v", "-s", "--compressed", "-A", "Voxenta", "-H", "X-Custom: value 1", request.GetEffectiveUrl()});
  ASSERT_ORACLE_OK(curl);
  // curl -v shows its request line; the server echoes both requests.
  const std::string expectedTarget = "/echo/cross?name=a%20b%2Bc%2Fd&n=7";
  EXPECT_NE(curl.output.find("> GET " + expectedTarget + " HTTP/1.1"), std::string::npos) << curl.output;
  EXPECT_EQ(ours["target"].asString(), expectedTarget);
  const size_t jsonStart = curl.output.find("{\"method\"");
  ASSERT_NE(jsonStart, std::string::npos) << curl.output;
  Json::Value theirs;
  // The output mixes curl's verbose lines with the body, so only the line that starts with the
  // JSON is parsed. If no newline follows it, npos - jsonStart is still more than what is left,
  // and substr takes everything to the end.
  std::istringstream stream(curl.output.substr(jsonStart, curl.output.find('\n', jsonStart) - jsonStart));
  stream >> theirs;
  EXPECT_EQ(theirs["target"].asString(), ours["target"].asString());
  // Order and case of names do not matter in this comparison, but values and repeated lines do.
  EXPECT_EQ(EchoedHeaders(theirs), EchoedHeaders(ours));
}

TEST_F(HttpTest, ServiceRunsQueuedRequestsFirstInFirstOut) {
  for (int connections : {1, 2}) {
    Completions done;
    std::mutex mutex;
    std::vector<UrlResponsePtr> responses;
    std::vector<std::thread::id> callbackThreads;
    // Last, so that it stops its workers before the state they report to goes.
    Service service;
    service.Init(connections, ConnectionSettings());
    auto add = [&](const std::string& path) {
      UrlRequest request = MakeRequest(UrlRequest::GET, Url(path));
      request.SetCallback([&](UrlResponsePtr) {
        {
          // The id is stored before done.Add(), so once WaitFor returns the expected ids are all
          // in and callbackThreads can be read without the lock.
          std::lock_guard<std::mutex> lock(mutex);
          callbackThreads.push_back(std::this_thread::get_id());
        }
        done.Add();
      });
      // Held across AddRequest, so a callback run inside it on this thread would wait for itself;
      // callbacks have to come from the workers.
      std::lock_guard<std::mutex> lock(mutex);
      responses.push_back(service.AddRequest(request));
    };
    // Slow requests hold every worker while the rest queue up.
    for (int i = 0; i < connections; ++i) add("/order?id=slow&sleep=1");
    const int queued = 8;
    for (int i = 0; i < queued; ++i) add("/order?id=" + std::to_string(i));
    EXPECT_FALSE(service.Finished());
    ASSERT_TRUE(done.WaitFor(connections + queued));
    std::vector<int> arrivals;
    for (int i = 0; i < queued; ++i) {
      const UrlResponsePtr& response = responses[static_cast<size_t>(connections + i)];
      ASSERT_TRUE(response->IsSucceeded());
      arrivals.push_back(response->GetJson()["arrival"].asInt());
      if (connections == 1) {
        EXPECT_EQ(arrivals[i] - arrivals[0], i) << "request " << i;
      }
    }
    // With two workers taking requests in queue order, a request can only be
    // overtaken by the one the other worker holds: of those queued before it,
    // at most one reaches the server after it, however long a worker stalls.
    for (int i = 0; i < queued; ++i) {
      int overtaken = 0;
      // Each comparison adds 0 or 1. With arrivals 12, 11, 13, request 1 finds one earlier request
      // that arrived after it, which passes for two connections, where the limit is 1, but not for
      // one connection, where it is 0.
      for (int k = 0; k < i; ++k) overtaken += arrivals[k] > arrivals[i];
      EXPECT_LE(overtaken, connections - 1) << "request " << i << " arrived " << arrivals[i];
    }
    for (const std::thread::id& id : callbackThreads) EXPECT_NE(id, std::this_thread::get_id());
    // The last callback runs just before its worker marks the request done.
    for (int i = 0; i < 3000 && !service.Finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(service.Finished()) << connections << " connection(s)";
  }
}

TEST_F(HttpTest, CancellingQueuedAndRunningRequests) {
  Completions runningDone;
  std::atomic<int> queuedCallbacks{0};
  std::atomic<int> progressCalls{0};
  Service service;
  service.Init(1, ConnectionSettings());

  UrlRequest running = MakeRequest(UrlRequest::GET, Url("/stream"));
  UrlResponsePtr runningResponse;
  running.SetCallback([&](UrlResponsePtr response) {
    EXPECT_EQ(response.get(), runningResponse.get());
    runningDone.Add();
  });
  running.SetProgressCallback([&](int) { ++progressCalls; });
  // The callback holds a reference to runningResponse and not a copy, so it compares against the
  // pointer assigned here, which has to be in place before the stream ends.
  runningResponse = service.AddRequest(running);

  UrlRequest queued = MakeRequest(UrlRequest::GET, Url("/echo/queued"));
  UrlResponsePtr queuedResponse;
  queued.SetCallback([&](UrlResponsePtr response) {
    EXPECT_TRUE(response->IsFailed());
    ++queuedCallbacks;
  });
  queuedResponse = service.AddRequest(queued);

  // Progress proves that the only worker is inside the stream, so the other request is still
  // queued when it is cancelled.
  ASSERT_TRUE(vxtest::PollUntil([&] { return progressCalls.load() > 0; }, std::chrono::seconds(30)));
  EXPECT_FALSE(service.Finished());

  // A queued request leaves the queue and still gets its one callback, failed.
  service.Cancel(queued);
  // Checked without waiting: Cancel has run the callback of a queued request by the time it
  // returns. The running one ends on its worker, hence the wait further down.
  EXPECT_EQ(queuedCallbacks.load(), 1);
  EXPECT_TRUE(queuedResponse->IsFailed());
  vxtest::LogCapture log;
  service.Cancel(running);
  ASSERT_TRUE(runningDone.WaitFor(1));
  EXPECT_TRUE(runningResponse->IsFailed());
  EXPECT_EQ(running.GetState(), UrlRequest::FAILED);
  for (int i = 0; i < 200 && !service.Finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(service.Finished());
  // Leaves time for a second, wrong callback to show up before the count is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(queuedCallbacks.load(), 1);
}

// A cancelled download into a file: the service says it is finished only
// once the transfer's worker has ended it, and its temporary file is gone then.
TEST_F(HttpTest, ACancelledFileDownloadIsFinishedOnlyWithoutItsTemporaryFile) {
  vxtest::TempDir dir;
  Completions done;
  std::atomic<int> progressCalls{0};
  Service service;
  service.Init(1, ConnectionSettings());
  UrlRequest request = MakeRequest(UrlRequest::GET, Url("/stream"));
  request.SetBodyFile(dir.File("stream.bin"));
  request.SetCallback([&](UrlResponsePtr) { done.Add(); });
  request.SetProgressCallback([&](int) { ++progressCalls; });
  service.AddRequest(request);
  ASSERT_TRUE(vxtest::PollUntil([&] { return progressCalls.load() > 0; }, std::chrono::seconds(30)));
  vxtest::LogCapture log;
  service.Cancel(request);
  // The wait yields instead of sleeping so that the directory is read as soon as Finished turns
  // true. A sleep of some milliseconds could hide a temporary file that is removed shortly after
  // that moment.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!service.Finished() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_TRUE(service.Finished());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    names.push_back(entry.path().filename().string());
  // names.front() is reached only when the check fails, which is when names has an element.
  EXPECT_TRUE(names.empty()) << names.front();
  EXPECT_TRUE(done.WaitFor(1));
}

TEST_F(HttpTest, ServiceTokenAndRefusedRequests) {
  Completions done;
  Service service;
  service.Init(1, ConnectionSettings());
  service.SetToken("tok123");
  // Made after SetToken and given no header by hand, so the token line that the server echoes can
  // only come from the service.
  UrlRequest request = service.NewRequest();
  request.SetMethod(UrlRequest::GET);
  request.SetUrl(Url("/echo/token"));
  request.SetCallback([&](UrlResponsePtr) { done.Add(); });
  UrlResponsePtr response = service.AddRequest(request);
  ASSERT_TRUE(done.WaitFor(1));
  ASSERT_TRUE(response->IsSucceeded());
  EXPECT_EQ(EchoedHeaders(response->GetJson()).count("token-authorization: tok123"), 1u);

  // Finished, and queued again without a new URL: refused, yet the callback runs.
  vxtest::LogCapture log;
  response = service.AddRequest(request);
  ASSERT_TRUE(done.WaitFor(2));
  EXPECT_TRUE(response->IsFailed());
  EXPECT_TRUE(log.Contains("failed to run request"));
}

TEST_F(HttpTest, ServiceWithoutConnectionsQueuesAndNeverRuns) {
  std::atomic<int> callbacks{0};
  UrlResponsePtr response;
  {
    Service service;
    service.Init(0, ConnectionSettings());
    UrlRequest request = MakeRequest(UrlRequest::GET, Url("/echo"));
    request.SetCallback([&](UrlResponsePtr) { ++callbacks; });
    response = service.AddRequest(request);
    // Gives a worker, if there were one, time to run the request and fail the checks below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(callbacks.load(), 0);
    EXPECT_EQ(response->GetState(), UrlRequest::CREATED);
    EXPECT_FALSE(service.Finished());
  }
  // The service stopped: the request that never ran gets its one callback.
  EXPECT_EQ(callbacks.load(), 1);
  EXPECT_TRUE(response->IsFailed());
}

// Every request ends with exactly one callback: also when the service stops
// with work queued and running, and when the server drops the connection
// (after announcing 16 GiB, of which it sends 1000 bytes: the announced
// length is only a hint, so the body holds room for at most the cap).
TEST_F(HttpTest, EveryRequestEndsWithOneCallbackAndAnnouncedLengthsCostLittle) {
  // This is 1 MiB. The announced 17179869184 bytes are 16384 times as much, and the capacity check
  // on the first response shows that the reservation stopped at the cap.
  constexpr uint64_t kCap = uint64_t{1} << 20;
  // Declared outside the service's block because stopping the service still runs callbacks that
  // count here.
  std::atomic<int> callbacks[4] = {};
  std::vector<UrlResponsePtr> responses;
  {
    ConnectionSettings settings;
    settings.m_maxBodyReservation = kCap;
    Service service;
    service.Init(1, settings);
    const char* paths[] = {"/announce?length=17179869184&send=1000", "/stream", "/echo/a", "/echo/b"};
    for (int i = 0; i < 4; ++i) {
      UrlRequest request = MakeRequest(UrlRequest::GET, Url(paths[i]));
      // i is copied into the callback; by reference it would have moved on, or be gone, when the
      // callback runs.
      request.SetCallback([&, i](UrlResponsePtr) { ++callbacks[i]; });
      responses.push_back(service.AddRequest(request));
    }
    // One worker takes requests in order, so once the stream is RUNNING the dropped request has
    // ended and had its callback, while the last two are still queued. The loop gives up after
    // about 10 seconds.
    for (int i = 0; i < 1000 && responses[1]->GetState() != UrlRequest::RUNNING; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(callbacks[0].load(), 1);
    EXPECT_TRUE(responses[0]->IsFailed());
    EXPECT_LE(responses[0]->GetBodyCapacity(), kCap);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(callbacks[i].load(), 1) << i;
  // Starts at 1 because the first response was checked above. The stream is ended while running
  // and the last two while queued, when the service is destroyed.
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(responses[i]->IsFailed()) << i;
}
