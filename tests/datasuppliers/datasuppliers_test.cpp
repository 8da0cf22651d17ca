// The catalogue suppliers against the loopback stand-in
// tests/oracles/catalogue_server.py, which logs every request it receives.
// No real back end is reached.
#include "datasuppliers/datasuppliers.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "configsettings/configmanager.h"
#include "online/urlservice.h"
#include "platform/messagebox.h"
#include "platform/thread.h"
#include "support/crashharness.h"
#include "support/jsontext.h"
#include "support/logcapture.h"
#include "support/pyserver.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;

// Requests() fills the first three members by position, so method, path and body must stay first
// and in this order.
struct Logged {
  std::string method, path, body, authorization;
  // Kept apart from the value because a missing header and an empty one both read back as an empty
  // string.
  bool hasAuthorization = false;
  int64_t sent = 0;
};

// Guards g_notices, which the handler writes and Notices() copies out, possibly on different
// threads.
std::mutex g_noticeMutex;
std::vector<std::string> g_notices;

// The handler is installed as a plain function pointer and cannot reach the fixture, so the text
// goes into a global list.
int CaptureNotice(const Platform::MessageBoxRequest& request) {
  std::lock_guard<std::mutex> lock(g_noticeMutex);
  g_notices.push_back(request.text);
  return 1;
}

class CatalogueTest : public vxtest::SettingsHomeTest {
 protected:
  void SetUp() override {
    SettingsHomeTest::SetUp();
    // The handler is process-wide state, so the one it replaces is kept for TearDown to put back.
    m_previousHandler = Platform::SetMessageBoxHandler(&CaptureNotice);
    {
      // The list outlives a single test; without this, notices of an earlier test would turn up in
      // the exact comparisons.
      std::lock_guard<std::mutex> lock(g_noticeMutex);
      g_notices.clear();
    }
    // The path must be known before the server starts, because it is handed over on the command
    // line and Requests() later reads the same file.
    m_log = Home() + "/catalogue.log";
    m_server = std::make_unique<vxtest::PyServer>("catalogue_server.py", std::vector<std::string>{"--log", m_log});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // server that did not start.
    ASSERT_TRUE(m_server->Running());
    ConfigManager::SetVariable("presentationCatalogueAddress", m_server->Url("/"));
    ConfigManager::SetVariable("projectCatalogueAddress", m_server->Url("/"));
    // Tokens start out empty; a test that wants authorised calls sets its own.
    ConfigManager::SetVariable("presentationCatalogueToken", std::string());
    ConfigManager::SetVariable("projectCatalogueToken", std::string());
  }
  void TearDown() override {
    // The server goes first, while the home directory that holds its log is still set up.
    m_server.reset();
    Platform::SetMessageBoxHandler(m_previousHandler);
    SettingsHomeTest::TearDown();
  }

  // What the server received so far, in order.
  std::vector<Logged> Requests() const {
    // Reads the whole log afresh on each call and leaves m_seen alone, so it can be polled without
    // using up what NewRequests() would return.
    std::vector<Logged> requests;
    for (const Json::Value& value : vxtest::ReadJsonLines(m_log)) {
      Logged logged{value["method"].asString(), value["path"].asString(), value["body"].asString()};
      // The value is const, so looking up an absent header yields a JSON null, which converts to
      // an empty string, and adds no member.
      logged.hasAuthorization = value["headers"].isMember("Authorization");
      logged.authorization = value["headers"]["Authorization"].asString();
      logged.sent = value["sent"].asInt64();
      requests.push_back(logged);
    }
    return requests;
  }
  // The requests that arrived since the last call; waits a little for at
  // least `expected` of them (the server logs a request after answering it).
  std::vector<Logged> NewRequests(size_t expected = 0) {
    std::vector<Logged> all = Requests();
    for (int i = 0; i < 100 && all.size() < m_seen + expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      all = Requests();
    }
    // The clamp keeps the start iterator inside the vector should the log ever hold fewer entries
    // than were already seen.
    std::vector<Logged> fresh(all.begin() + std::min(m_seen, all.size()), all.end());
    m_seen = all.size();
    return fresh;
  }
  static std::vector<std::string> Notices() {
    std::lock_guard<std::mutex> lock(g_noticeMutex);
    return g_notices;
  }

  // Held by pointer so that SetUp can start it once the log path is known and TearDown can end it
  // before the base class cleans up.
  std::unique_ptr<vxtest::PyServer> m_server;
  std::string m_log;
  // Number of log entries NewRequests() has already handed out.
  size_t m_seen = 0;
  Platform::MessageBoxHandler m_previousHandler = nullptr;
  PresentationsDataSupplier m_presentations;
  ViewDataSupplier m_views;
};

TEST_F(CatalogueTest, AuthorisedCallsUseTheirRouteMethodAndBearerToken) {
  ConfigManager::SetVariable("presentationCatalogueToken", std::string("tok-5521"));
  ConfigManager::SetVariable("projectCatalogueToken", std::string("view-7730"));
  struct Case {
    std::function<bool()> call;
    bool result;
    const char* method;
    const char* path;
    const char* token;
  };
  // The two rows that expect false still expect one request each, so the refusal comes out of the
  // server's answer and not from a local check. The id 4000000000 is above the largest 32-bit
  // signed value, 2147483647, and would show up as a negative number in the path if it were
  // converted to int on the way.
  const std::vector<Case> cases = {
      {[&] { return m_presentations.SetPublished(7, true); }, true, "POST", "/publishPresentation/7", "tok-5521"},
      {[&] { return m_presentations.SetPublished(7, false); }, true, "POST", "/unpublishPresentation/7", "tok-5521"},
      {[&] { return m_presentations.DeleteEntry(7); }, true, "DELETE", "/presentation/7", "tok-5521"},
      {[&] { return m_presentations.DeleteEntry(4000000000u); }, false, "DELETE", "/presentation/4000000000",
       "tok-5521"},
      {[&] { return m_views.SetPublished(5, true); }, true, "POST", "/publishProject/5", "view-7730"},
      {[&] { return m_views.SetPublished(5, false); }, true, "POST", "/unpublishProject/5", "view-7730"},
      {[&] { return m_views.DeleteEntry(5); }, true, "DELETE", "/project/5", "view-7730"},
      {[&] { return m_views.SetPublished(7, true); }, false, "POST", "/publishProject/7", "view-7730"},
  };
  // Opened before the calls so that a token written to the log by any of them is caught by the
  // check after the loop.
  vxtest::LogCapture log;
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.result) << c.path;
    // Consuming the log after each call ties every request to its own row; a call that sent two
    // would leave an extra entry for this row or the next.
    const std::vector<Logged> sent = NewRequests(1);
    // Fatal, because the lines below index the first element.
    ASSERT_EQ(sent.size(), 1u) << c.path;
    EXPECT_EQ(sent[0].method, c.method);
    EXPECT_EQ(sent[0].path, c.path);
    EXPECT_EQ(sent[0].authorization, std::string("Bearer ") + c.token);
  }
  EXPECT_FALSE(log.Contains("tok-5521") || log.Contains("view-7730")) << log.Text();

  // With no token the header is just the scheme.
  ConfigManager::SetVariable("presentationCatalogueToken", std::string());
  EXPECT_TRUE(m_presentations.SetPublished(7, true));
  const std::vector<Logged> sent = NewRequests(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].hasAuthorization);
  EXPECT_EQ(sent[0].authorization.substr(0, 6), "Bearer");
  // "Bearer" has six characters; the seventh allows for the separating space, which may or may not
  // survive transport.
  EXPECT_LE(sent[0].authorization.size(), 7u);
}

TEST_F(CatalogueTest, TokenIsNeverSentInClearToAnotherHost) {
  // 0.0.0.0 reaches this machine, but it is not a loopback name: plain http
  // there would carry the token in clear to whatever listens.
  ConfigManager::SetVariable("presentationCatalogueAddress", "http://0.0.0.0:" + std::to_string(m_server->Port()));
  ConfigManager::SetVariable("presentationCatalogueToken", std::string("tok-9911"));
  vxtest::LogCapture log;
  EXPECT_FALSE(m_presentations.SetPublished(7, true));
  EXPECT_FALSE(m_presentations.DeleteEntry(7));
  EXPECT_TRUE(NewRequests().empty());
  EXPECT_TRUE(log.Contains("only over https")) << log.Text();
  EXPECT_FALSE(log.Contains("tok-9911"));
  // Without a token there is nothing to protect: the request goes out.
  ConfigManager::SetVariable("presentationCatalogueToken", std::string());
  EXPECT_TRUE(m_presentations.SetPublished(7, true));
  EXPECT_EQ(NewRequests(1).size(), 1u);
  // No address: no catalogue, nothing sent.
  ConfigManager::SetVariable("presentationCatalogueAddress", std::string());
  EXPECT_FALSE(m_presentations.DeleteEntry(7));
  EXPECT_EQ(m_presentations.GetPresentation(1).id, 0);
  EXPECT_TRUE(NewRequests().empty());
}

TEST_F(CatalogueTest, CreateEntryProbesTheSizeWithoutDownloadingAndPostsTheSortedBody) {
  // The announced length is part of the path: 2500000 bytes must come out as a dataSize of
  // "2.500000", counted in millions of bytes with six decimals.
  const std::string link = m_server->Url("/trickle/2500000");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(m_presentations.CreateEntry(link, "T", "A. Author", "d\"q", "c@x.org", "http://host/t.png"));
  // Bounds the call from the client's side: it has to return once the size is known, without
  // waiting for a trickled body to end. The sent count below checks the same from the server's
  // side.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  std::vector<Logged> sent = NewRequests();
  // The probe's log line appears when the server gives up on it.
  for (int i = 0; i < 50 && sent.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const Logged& more : NewRequests()) sent.push_back(more);
  }
  ASSERT_EQ(sent.size(), 2u);
  // The probe is logged only when its connection ends, so the two entries can come in either order
  // and are told apart by path.
  const Logged& probe = sent[0].path == "/presentation/" ? sent[1] : sent[0];
  const Logged& post = sent[0].path == "/presentation/" ? sent[0] : sent[1];
  EXPECT_EQ(probe.path, "/trickle/2500000");
  // Fewer than 1000000 of the 2500000 bytes left the server, which shows the transfer was broken
  // off early.
  EXPECT_LT(probe.sent, 1000000);
  EXPECT_EQ(post.method, "POST");
  // SetPublished() sends a bare scheme even with an empty token, so a wholly absent header shows
  // that CreateEntry() does not go through the authorised path.
  EXPECT_FALSE(post.hasAuthorization);
  // Python's compact sorted JSON is the oracle.
  const vxtest::ProcessResult expected = vxtest::RunPython(
      "import json,sys\n"
      "d={'author':'A. Author','contact':'c@x.org','dataSize':'2.500000','description':'d\"q',"
      "'hyperlink':sys.argv[1],'thumbnailUrl':'http://host/t.png','title':'T'}\n"
      "sys.stdout.write(json.dumps(d,sort_keys=True,separators=(',',':'))+'\\n')\n",
      {link});
  ASSERT_ORACLE_OK(expected);
  EXPECT_EQ(post.body, expected.output);
  EXPECT_EQ(Notices(), std::vector<std::string>{"Your presentation has been submitted for review.\n"});

  EXPECT_TRUE(m_views.CreateEntry(m_server->Url("/file/3000"), "V", "", "", "", ""));
  bool postedProject = false;
  // Probe and post are both awaited, and the loop accepts them in either order. A file of 3000
  // bytes gives "0.003000".
  for (const Logged& logged : NewRequests(2)) {
    if (logged.path == "/project/") postedProject = logged.body.find("\"dataSize\":\"0.003000\"") != std::string::npos;
  }
  EXPECT_TRUE(postedProject);
  EXPECT_EQ(Notices().back(), "Your project has been submitted for review.\n");
}

TEST_F(CatalogueTest, CreateEntryWithoutAKnownSizeIsRefused) {
  ConfigManager::SetVariable("catalogueSupportEmail", std::string("help@example.org"));
  // No length announced, an error status, and links that are not http(s).
  for (const std::string& link : {m_server->Url("/nolength"), m_server->Url("/nosuchfile"),
                                  std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x"),
                                  m_server->Url("/redirect?to=file:///etc/passwd")}) {
    EXPECT_FALSE(m_presentations.CreateEntry(link, "T", "A", "D", "C", "U")) << link;
    const std::vector<std::string> notices = Notices();
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(notices.empty());
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(notices.back().rfind("No data was found at the link provided.", 0), 0u) << notices.back();
    EXPECT_NE(notices.back().find("help@example.org"), std::string::npos);
    // A probe may have reached the server, so GET or HEAD entries are fine; what must not appear
    // is a submission. An entry logged late is simply checked in the next round.
    for (const Logged& logged : NewRequests()) EXPECT_NE(logged.method, "POST") << link;
  }
}

TEST_F(CatalogueTest, LookUpsFillTheRecordOnlyForActiveObjects) {
  const PresentationEntry heart = m_presentations.GetPresentation(1);
  EXPECT_EQ(heart.id, 1);
  EXPECT_EQ(heart.title, "Heart");
  EXPECT_EQ(heart.author, "A. Author");
  EXPECT_EQ(heart.creationDateString, "2025-03-04");
  EXPECT_EQ(heart.description, "A beating heart");
  EXPECT_EQ(heart.dataURL, "http://host/heart.vxp");
  EXPECT_EQ(heart.thumbnailURL, "http://host/heart.png");
  EXPECT_TRUE(heart.published);
  EXPECT_FLOAT_EQ(heart.dataSizeMB, 12.5f);
  // at() throws when nothing arrived, which GoogleTest reports as a failure, where plain indexing
  // would be undefined.
  EXPECT_EQ(NewRequests(1).at(0).path, "/presentation/1");

  const ViewProject neurons = m_views.GetViewProject(3);
  EXPECT_EQ(neurons.id, 3);
  EXPECT_EQ(neurons.projectName, "Neurons");
  EXPECT_EQ(neurons.dataURL, "http://host/n.vxm");
  EXPECT_EQ(neurons.thumbnailURL, "http://host/n.png");
  EXPECT_EQ(neurons.citation, "Cite us");
  EXPECT_TRUE(neurons.thumbnailData.empty());
  EXPECT_TRUE(neurons.published);
  EXPECT_EQ(neurons.dataSizeMB, 0.0f);  // empty "dataSize"
  EXPECT_EQ(NewRequests(1).at(0).path, "/project/3");
  EXPECT_FLOAT_EQ(m_views.GetViewProject(5).dataSizeMB, 2.25f);

  // Inactive, hostile or missing entries: an empty or partial record.
  struct Case {
    unsigned id;
    int expectedId;
    const char* title;
    bool published;
  };
  // An id of 0 marks a record that is not usable, even if other fields are filled: entry 7 keeps
  // its title "Big" and its published flag but still has id 0. Callers therefore have to test the
  // id, not the title or the flag.
  for (const Case& c : {Case{2, 0, "", false}, Case{6, 0, "", true}, Case{7, 0, "Big", true}, Case{8, 0, "", true},
                        Case{9, 0, "", false}, Case{10, 0, "", false}, Case{11, 0, "", false},
                        Case{12, 0, "", false}, Case{13, 0, "", false}, Case{404, 0, "", false}}) {
    const PresentationEntry entry = m_presentations.GetPresentation(c.id);
    EXPECT_EQ(entry.id, c.expectedId) << c.id;
    EXPECT_EQ(entry.title, c.title) << c.id;
    EXPECT_EQ(entry.published, c.published) << c.id;
    EXPECT_EQ(entry.dataSizeMB, 0.0f) << c.id;  // "abc", "nan", missing
  }
  // A presentation id is never a project id.
  EXPECT_EQ(m_views.GetViewProject(1).id, 0);
}

TEST_F(CatalogueTest, ThumbnailIsTheBase64OfTheBodyWithSpacesEscaped) {
  const std::string text = m_presentations.GetThumbnail(m_server->Url("/images/my thumb.png"));
  const std::vector<Logged> sent = NewRequests(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/images/my%20thumb.png");
  // The expected body is the escaped path repeated a hundred times: 22 characters make 2200 bytes,
  // which encode to 2936 base64 characters.
  const vxtest::ProcessResult expected = vxtest::RunPython(
      "import base64,sys\nsys.stdout.write(base64.b64encode(sys.argv[1].encode()*100).decode())\n",
      {"/images/my%20thumb.png"});
  ASSERT_ORACLE_OK(expected);
  EXPECT_EQ(text, expected.output);
  EXPECT_EQ(m_views.GetThumbnail(m_server->Url("/images/my thumb.png")), text);
  // Uses up the request of the line above; left in the log, its image path would fail the path
  // check at the end of this test.
  NewRequests(1);

  for (const std::string& url : {m_server->Url("/nosuch.png"), std::string("file:///etc/passwd"),
                                 std::string("ftp://127.0.0.1/a.png"), std::string("gopher://127.0.0.1/"),
                                 m_server->Url("/redirect?to=file:///etc/hostname"), std::string()}) {
    EXPECT_EQ(m_presentations.GetThumbnail(url), "") << url;
  }
  // Only the two http links may leave a trace here, and a redirect must stop at the redirect
  // itself.
  for (const Logged& logged : NewRequests()) {
    EXPECT_TRUE(logged.path == "/nosuch.png" || logged.path.rfind("/redirect", 0) == 0) << logged.path;
  }
}

TEST_F(CatalogueTest, DownloadStreamsIntoTheTargetAndReportsItsProgress) {
  // Large enough that a sampler waking every 5 ms can catch the download part way.
  constexpr int64_t kSize = 200 * 1000 * 1000;
  const std::string target = Home() + "/project.vxm";
  std::atomic<bool> done{false};
  std::vector<int> seen;
  bool ok = false;
  // Index 0 downloads while index 1 samples the same supplier. Only one thread touches ok and only
  // the other touches seen, and both are read after the threads have finished, so done is the only
  // variable that has to be atomic.
  Platform::RunOnThreads("catalogue-test", 2, [&](size_t index) {
    if (index == 0) {
      ok = m_views.DownloadProject(m_server->Url("/file/" + std::to_string(kSize)), target);
      // Set whether the download succeeded or not, since the sampler loops until it sees this.
      done.store(true);
      return;
    }
    while (!done.load()) {
      seen.push_back(m_views.GetDownloadPercentage());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(m_views.GetDownloadPercentage(), 0);
  // Rising while the download runs (the reset to 0 after it aside).
  while (!seen.empty() && seen.back() == 0) seen.pop_back();
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // At least one value strictly between the ends is needed; a counter that jumped from 0 to 100
  // would pass the ordering check alone.
  EXPECT_GT(std::count_if(seen.begin(), seen.end(), [](int p) { return p > 0 && p < 100; }), 0);
  EXPECT_EQ(fs::file_size(target), static_cast<uintmax_t>(kSize));
  // The server script works out the digest for the same size itself, so the comparison covers the
  // content and not just the length.
  const vxtest::ProcessResult digest = vxtest::RunOracle("catalogue_server.py", {"--digest", std::to_string(kSize)});
  const vxtest::ProcessResult actual = vxtest::RunPython(
      "import hashlib,sys\nh=hashlib.sha256()\nf=open(sys.argv[1],'rb')\n"
      "for b in iter(lambda: f.read(1<<20), b''): h.update(b)\nprint(h.hexdigest())\n",
      {target});
  ASSERT_ORACLE_OK(digest);
  ASSERT_ORACLE_OK(actual);
  EXPECT_EQ(actual.output, digest.output);
  fs::remove(target);
}

TEST_F(CatalogueTest, FailedDownloadsLeaveNoFileAndKeepAnExistingOne) {
  const std::string folder = Home() + "/downloads";
  fs::create_directories(folder);
  const std::string kept = folder + "/kept.vxp";
  vxtest::WriteFile(kept, "the user's own file");
  // The target already exists here, so a download that opened or truncated it before knowing the
  // outcome would destroy the user's data.
  EXPECT_FALSE(m_presentations.DownloadPresentation(m_server->Url("/nosuchfile"), kept));
  EXPECT_EQ(vxtest::ReadFile(kept), "the user's own file");
  EXPECT_FALSE(m_presentations.DownloadPresentation(m_server->Url("/nosuchfile"), folder + "/new.vxp"));
  EXPECT_FALSE(m_presentations.DownloadPresentation(m_server->Url("/file/1000"), folder + "/missing/dir/a.vxp"));
  EXPECT_FALSE(m_presentations.DownloadPresentation("file:///etc/passwd", folder + "/b.vxp"));
  EXPECT_FALSE(m_presentations.DownloadPresentation(m_server->Url("/redirect?to=ftp://127.0.0.1/x"), folder + "/c.vxp"));
  EXPECT_EQ(m_presentations.GetDownloadPercentage(), 0);
  std::vector<std::string> names;
  // Listing the folder, instead of testing for each target, also catches temporary or partial
  // files under other names.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"kept.vxp"});
  // A good download replaces the file.
  EXPECT_TRUE(m_presentations.DownloadPresentation(m_server->Url("/file/1000"), kept));
  EXPECT_EQ(fs::file_size(kept), 1000u);
}

// Twenty calls at once, each with its own state; the probes' completions run
// after their callers have returned.
TEST_F(CatalogueTest, ConcurrentCallsAndLateProbeCompletionsAreSafe) {
  const std::string folder = Home() + "/parallel";
  fs::create_directories(folder);
  std::atomic<int> good{0};
  // Twenty indexes modulo five give four threads for each kind of call, all sharing the two
  // supplier objects of the fixture.
  Platform::RunOnThreads("catalogue-test", 20, [&](size_t index) {
    bool ok = false;
    switch (index % 5) {
      case 0: ok = m_presentations.GetPresentation(1).id == 1; break;
      case 1: ok = m_views.GetViewProject(3).id == 3; break;
      case 2: ok = !m_presentations.GetThumbnail(m_server->Url("/images/p" + std::to_string(index))).empty(); break;
      case 3:
        // The index in the name gives each of the four downloads a target of its own.
        ok = m_views.DownloadProject(m_server->Url("/file/300000"), folder + "/f" + std::to_string(index));
        break;
      case 4: ok = m_presentations.CreateEntry(m_server->Url("/trickle/2500000"), "T", "A", "D", "C", "U"); break;
    }
    if (ok) good.fetch_add(1);
  });
  EXPECT_EQ(good.load(), 20);
  // The shared progress value has to return to 0 after overlapping downloads too, not just after a
  // single one.
  EXPECT_EQ(m_views.GetDownloadPercentage(), 0);
  // Let the late completions run while the test still watches.
  for (int i = 0; i < 50; ++i) {
    int probes = 0;
    for (const Logged& logged : Requests()) probes += logged.path == "/trickle/2500000";
    if (probes == 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A stalled server, and https with the authority trusted: each needs an HTTP
// service of its own, so they run in a child process that starts with none.
int CatalogueChild(const std::vector<std::string>& args) {
  ConfigManager::SetVariable("presentationCatalogueAddress", args[1]);
  if (args[0] == "stalled") {
    WebUtils::ConnectionSettings settings = WebUtils::ConnectionSettings::FromConfiguration();
    settings.m_connectTimeout = 2;
    settings.m_timeout = 2;
    // Comes before the supplier is used, so that its request already runs under the two-second
    // limits.
    WebUtils::Service::GetInstance().Init(2, settings);
    const auto start = std::chrono::steady_clock::now();
    const PresentationEntry entry = PresentationsDataSupplier().GetPresentation(99);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The parent searches for this exact text, "id=0 " and "id=0 ms=", so the format and the two
    // checks have to change together.
    vxtest::Report("id=%d ms=%lld", entry.id, static_cast<long long>(ms));
    return 0;
  }
  // Set before the first request of this process, so that the HTTP service can pick up the
  // authority when it comes into being.
  ConfigManager::SetVariable("httpCaFile", args[2]);
  ConfigManager::SetVariable("presentationCatalogueToken", std::string("tok-tls-3141"));
  const bool published = PresentationsDataSupplier().SetPublished(7, true);
  vxtest::Report("published=%d", published ? 1 : 0);
  // The exit code says only that the child ran through; whether publishing worked is in the
  // reported line.
  return 0;
}
// The variable exists for its initialiser, which registers the name before main() runs, so that a
// child process can find the function.
const bool s_catalogueChildRegistered = vxtest::RegisterChild("catalogue", &CatalogueChild);

TEST_F(CatalogueTest, StalledServerEndsWithTheHttpInactivityLimit) {
  // The child gets 15 seconds, more than the 10 second bound below, so a somewhat slow lookup is
  // reported with its time.
  const vxtest::ChildRun run =
      vxtest::RunChild("catalogue", {"stalled", m_server->Url("/")}, std::chrono::milliseconds(15000));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("id=0 "), std::string::npos) << run.output;
  EXPECT_LT(run.LastNumber("id=0 ms=", 99999), 10000) << run.output;
}

TEST_F(CatalogueTest, TokenTravelsOverHttpsToATrustedServer) {
  vxtest::TempDir dir;
  const std::string cert = dir.File("cert.pem");
  const std::string key = dir.File("key.pem");
  const vxtest::ProcessResult made = vxtest::RunProcess(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
       "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
  ASSERT_ORACLE_OK(made);
  const std::string log = dir.File("secure.log");
  vxtest::PyServer secure("catalogue_server.py", {"--log", log, "--cert", cert, "--key", key});
  ASSERT_TRUE(secure.Running());
  const vxtest::ChildRun run = vxtest::RunChild("catalogue", {"secure", secure.SecureUrl("/"), cert});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("published=1"), std::string::npos) << run.output;
  // The token must reach the server but must not show up in anything the child prints.
  EXPECT_EQ(run.output.find("tok-tls-3141"), std::string::npos) << run.output;
  const std::string received = vxtest::ReadFile(log);
  // Matches the raw log text, so it depends on the space the server's JSON writer puts after the
  // colon.
  EXPECT_NE(received.find("\"Authorization\": \"Bearer tok-tls-3141\""), std::string::npos) << received;
  EXPECT_NE(received.find("/publishPresentation/7"), std::string::npos);
}

}  // namespace
