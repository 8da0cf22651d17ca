/*
 * Checks the avatar manager from the URL to the pixel: cache names, which URLs are accepted,
 * downloads, loads, retries, morph weights and the contents of the GL buffers. A Python script
 * writes GLB fixtures, which local servers deliver or which go straight into the cache folder.
 * Tests then call the manager's Update until a condition holds, because finished downloads and
 * loads take effect there and not when they are requested. AvatarTest supplies the session, the
 * servers and the shared world state; AvatarDrawTest adds a loaded own avatar and a framebuffer
 * whose pixels can be read back.
 */
#include "avatarmanager/avatarmanager.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <tiny_gltf.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "avatarmanager/gltfcheck.h"
#include "configsettings/configmanager.h"
#include "multiplayer/multiplayerclient.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxframestatistics.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "statesync/worldstate.h"
#include "support/logcapture.h"
#include "support/pyserver.h"
#include "support/python.h"
#include "support/temphome.h"
#include "vrscene/vrsession.h"

namespace {

using StateSync::WorldState;

// Slot -1 stands for the local user's own avatar throughout these tests; 0 and up are the user
// slots of a session.
class AvatarTest : public vxtest::VRSession {
 protected:
  // A skip inside the base SetUp returns only from that function, so it is asked for again here
  // before anything uses the session.
  void SetUp() override {
    VRSession::SetUp();
    if (IsSkipped()) return;
    m_served = Home() + "/served";
    std::filesystem::create_directories(m_served);
  }

  AvatarManager& Avatars() { return *Core().GetAvatarManager(); }
  // The own avatar lies here as avatar.glb, a peer's under the name that CacheName makes from its
  // URL and version. Tests write, compare and look for files through this path.
  static std::string CachePath(const std::string& name) {
    return QX::FileSystem::GetAbsolutePath("avatars/" + name, QX::Location::LocalAppData).string();
  }
  // Writes a fixture with the Python writer; returns its key=value lines.
  std::map<std::string, std::string> Fixture(const std::string& path, const std::string& variant) {
    // The cache folder may not exist when a test writes into it before any download, so the parent
    // is made first; an existing folder is no error.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const vxtest::ProcessResult result = vxtest::RunOracle("avatar_glb.py", {path, variant});
    EXPECT_ORACLE_OK(result);
    return vxtest::KeyValueLines(result.output);
  }
  // Runs frames of dt until done() or the wall-time limit has passed.
  bool UpdateUntil(const std::function<bool()>& done, float dt = 0.0f,
                   std::chrono::seconds limit = std::chrono::seconds(10)) {
    // At least one Update runs before done() is first asked. With dt 0 wall time passes for the
    // threads and servers while the manager's own timers stand still, so a wait does not set off
    // retries or blinks.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      Avatars().Update(dt);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Frames of dt for a while of wall time (downloads and loads may finish).
  void UpdateFor(std::chrono::milliseconds wall, float dt) {
    // Unlike UpdateUntil this has no condition to stop at: it gives unwanted work the time to show
    // itself before a test asserts that it did not happen.
    const auto end = std::chrono::steady_clock::now() + wall;
    while (std::chrono::steady_clock::now() < end) {
      Avatars().Update(dt);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Asks the server for its own count of requests for a file name, through a separate curl
  // process, so the answer does not depend on what the manager says about itself.
  static int Requests(const vxtest::PyServer& server, const std::string& name) {
    const vxtest::ProcessResult result = vxtest::RunProcess({"curl", "-s", server.Url("/count/" + name)});
    return std::atoi(result.output.c_str());
  }
  // A server for one fixture file in the served folder.
  std::unique_ptr<vxtest::PyServer> Serve(const std::string& name, const std::string& variant) {
    // The file is written before the server starts, so the first request can already find it. The
    // caller keeps the returned pointer for as long as it needs the server.
    Fixture(m_served + "/" + name, variant);
    auto server = std::make_unique<vxtest::PyServer>("avatar_server.py", std::vector<std::string>{m_served});
    EXPECT_TRUE(server->Running());
    return server;
  }
  // The local user in a session: its slot and the occupied slots.
  void Join(int slot, uint32_t slots) {
    // Bit n of the mask is slot n: 0b111110 occupies slots 1 to 5. A slot of -1 means that the
    // local user is in no session.
    Core().GetMultiplayerClient()->SetUserId(slot);
    Core().GetMultiplayerClient()->SetClientSlots(slots);
  }
  // Shares avatar URLs and versions for user slots, as received records do.
  void ShareAvatars(const std::map<int, std::pair<std::string, uint8_t>>& avatars) {
    // The URL list is written whole, so a slot missing from the map gets an empty URL. Versions
    // are written only for the slots in the map; the others keep what they had.
    WorldState& world = *Core().GetWorldState();
    std::vector<std::string> urls(WorldState::kUserSlots);
    for (const auto& [slot, avatar] : avatars) {
      urls[static_cast<size_t>(slot)] = avatar.first;
      world.Write<uint8_t>(WorldState::USER_AVATAR_VERSIONS + static_cast<size_t>(slot), avatar.second);
    }
    world.GetLargeRecordStore().Write(StateSync::LargeRecordStore::USER_AVATAR_URLS, urls);
    world.SetActive(true);
  }

  // Folder whose files the avatar servers deliver; set in SetUp, so it is empty in a skipped test.
  std::string m_served;
};

// The name has to be stable, or a cached file would not be found again, and has to differ by
// folder, host and version, or one peer's model would be shown for another's.
TEST(AvatarCacheName, KeepsTheNameAndVersionAndHashesTheWholeUrl) {
  const std::string a = AvatarManager::CacheName("https://one.example/people/ann.glb", 3);
  // rfind with position 0 matches only at the start, so this is a prefix test: file name, version,
  // then a dash before the hash.
  EXPECT_EQ(a.rfind("ann.3-", 0), 0u) << a;
  EXPECT_EQ(a.substr(a.size() - 4), ".glb");
  // The same file name from another place or in another version is another file.
  EXPECT_NE(a, AvatarManager::CacheName("https://two.example/people/ann.glb", 3));
  EXPECT_NE(a, AvatarManager::CacheName("https://one.example/people/ann.glb", 4));
  EXPECT_EQ(a, AvatarManager::CacheName("https://one.example/people/ann.glb", 3));
  // Without an extension in the URL there is no dot before the version: the prefix is avatar7- and
  // not avatar.7-.
  const std::string plain = AvatarManager::CacheName("https://one.example/avatar", 7);
  EXPECT_EQ(plain.rfind("avatar7-", 0), 0u) << plain;
  // A peer's segment stays one plain name in the cache folder.
  for (const char* url : {"https://x.example/..\\..\\evil.glb", "https://x.example/a b/%2e%2e.glb", "../../x"}) {
    // The result is joined to the cache folder's path, so separators, blanks and percent escapes
    // from the URL must not survive in it, nor may it climb to a parent folder.
    const std::string name = AvatarManager::CacheName(url, 1);
    EXPECT_EQ(name.find_first_of("/\\ %"), std::string::npos) << name;
    EXPECT_TRUE(QX::FileSystem::IsPlainName(name)) << name;
  }
}

TEST(AvatarUrl, HttpsAnywhereHttpOnlyToThisMachine) {
  const std::pair<const char*, bool> cases[] = {
      {"https://models.example/a.glb", true}, {"HTTPS://models.example/a.glb", true},
      {"http://127.0.0.1:8080/a.glb", true},  {"http://localhost/a.glb", true},
      {"http://[::1]:80/a.glb", true},        {"http://models.example/a.glb", false},
      {"http://127.0.0.1.evil.example/a.glb", false}, {"http://127.1.example/a.glb", false},
      {"file:///etc/passwd", false},          {"ftp://127.0.0.1/a.glb", false},
      {"a.glb", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(AvatarManager::IsAllowedUrl(url), allowed) << url;
}

// Covers the version counter that goes with the own URL: the same URL again counts up, a new URL
// starts at 0. Peers see a changed file behind an unchanged URL only through this number, since it
// is part of the cache name.
TEST_F(AvatarTest, OwnAvatarIsCachedCountedAndLoadedInUpdate) {
  Fixture(m_served + "/model.glb", "good");
  vxtest::PyServer server("avatar_server.py", {m_served});
  ASSERT_TRUE(server.Running());
  const std::string url = server.Url("/people/model.glb");

  // The download is finished when this returns: file, URL and version can be checked at once,
  // without an Update.
  ASSERT_TRUE(Avatars().DownloadAvatar(url));
  EXPECT_EQ(vxtest::ReadFile(CachePath("avatar.glb")), vxtest::ReadFile(m_served + "/model.glb"));
  EXPECT_EQ(ConfigManager::GetVariable<std::string>("avatarGlbURL"), url);
  EXPECT_EQ(ConfigManager::GetVariable<int>("avatarGlbVersion"), 0);
  // The load completes in a later Update, not in the download.
  EXPECT_FALSE(Avatars().HasUserAvatar(-1));
  ASSERT_TRUE(UpdateUntil([&] { return Avatars().HasUserAvatar(-1); }));

  ASSERT_TRUE(Avatars().DownloadAvatar(url));
  EXPECT_EQ(ConfigManager::GetVariable<int>("avatarGlbVersion"), 1);
  // The version is shared as one byte, so 255 is followed by 0 and not by 256.
  ConfigManager::SetVariable("avatarGlbVersion", 255);
  ASSERT_TRUE(Avatars().DownloadAvatar(url));
  EXPECT_EQ(ConfigManager::GetVariable<int>("avatarGlbVersion"), 0);
  // The same file under another folder: the bytes are equal, so only the changed URL can be what
  // resets the version from 9 to 0.
  const std::string other = server.Url("/elsewhere/model.glb");
  ConfigManager::SetVariable("avatarGlbVersion", 9);
  ASSERT_TRUE(Avatars().DownloadAvatar(other));
  EXPECT_EQ(ConfigManager::GetVariable<std::string>("avatarGlbURL"), other);
  EXPECT_EQ(ConfigManager::GetVariable<int>("avatarGlbVersion"), 0);
}

// A failed download must leave the earlier avatar usable, so each case compares the cached bytes
// and the stored URL with those from a good download made first.
TEST_F(AvatarTest, FailedDownloadsChangeNothing) {
  Fixture(m_served + "/model.glb", "good");
  Fixture(m_served + "/page.glb", "notglb");
  vxtest::PyServer server("avatar_server.py", {m_served});
  ASSERT_TRUE(server.Running());
  vxtest::PyServer stalling("http_server.py");
  ASSERT_TRUE(stalling.Running());
  vxtest::PyServer dead("avatar_server.py", {m_served});
  ASSERT_TRUE(dead.Running());
  // The server is started to get a real port and then stopped, which leaves a URL where nothing
  // listens any more.
  const std::string deadUrl = dead.Url("/model.glb");
  dead.Stop();

  ASSERT_TRUE(Avatars().DownloadAvatar(server.Url("/model.glb")));
  const std::string cached = vxtest::ReadFile(CachePath("avatar.glb"));
  const std::string before = ConfigManager::GetVariable<std::string>("avatarGlbURL");
  // Shortened only after the good download. The silent server stalls for 20 s, so ending below 10
  // s shows that the timeout ended the attempt and not the server.
  Avatars().SetDownloadTimeout(std::chrono::seconds(1));
  const std::pair<const char*, std::string> cases[] = {
      {"missing file", server.Url("/gone.glb")},
      {"dead server", deadUrl},
      {"no GLB body", server.Url("/page.glb")},
      {"plain http elsewhere", "http://models.example/model.glb"},
      {"local file", "file://" + m_served + "/model.glb"},
      {"silent server", stalling.Url("/stall?first=16&sleep=20")},
  };
  for (const auto& [what, url] : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Avatars().DownloadAvatar(url)) << what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << what;  // the stall is 20 s
    EXPECT_EQ(ConfigManager::GetVariable<std::string>("avatarGlbURL"), before) << what;
    EXPECT_EQ(vxtest::ReadFile(CachePath("avatar.glb")), cached) << what;
    EXPECT_FALSE(std::filesystem::exists(CachePath(AvatarManager::CacheName(url, 0)))) << what;
  }
  // A cache file that cannot be written fails the download too.
  std::filesystem::remove(CachePath("avatar.glb"));
  // A folder in the file's place makes the write fail whatever rights the user has. The server's
  // answer is good here, so the failure comes from the cache alone, and the URL must still be the
  // old one.
  std::filesystem::create_directory(CachePath("avatar.glb"));
  EXPECT_FALSE(Avatars().DownloadAvatar(server.Url("/other/model.glb")));
  EXPECT_EQ(ConfigManager::GetVariable<std::string>("avatarGlbURL"), before);
}

// Each variant goes directly into the cache as the own avatar, so the loader meets it without a
// download before it.
TEST_F(AvatarTest, HostileFilesAreRefusedLoggedAndDeleted) {
  for (const char* variant :
       {"truncated", "accessor", "view", "sparse", "index", "external", "nopixels", "cycle", "notglb"}) {
    // A fresh capture for each variant, so the count of one error line below is not raised by the
    // variant before.
    vxtest::LogCapture log;
    Fixture(CachePath("avatar.glb"), variant);
    Avatars().AddModel(-1, "");
    // The file's removal marks the end of the failed load; the checks after it would prove nothing
    // while the load was still running.
    EXPECT_TRUE(UpdateUntil([&] { return !std::filesystem::exists(CachePath("avatar.glb")); })) << variant;
    EXPECT_FALSE(Avatars().HasUserAvatar(-1)) << variant;
    EXPECT_TRUE(log.Contains("Failed to load the avatar.")) << variant;
    EXPECT_EQ(log.Count("Err: "), 1) << variant;
    EXPECT_EQ(Avatars().GetModelCount(), 0u) << variant;
  }
}

TEST_F(AvatarTest, LoadFileRefusesWhatCannotBeAGlbWithItsReason) {
  const std::string folder = CachePath("folder.glb");
  std::filesystem::create_directories(folder);
  struct Case {
    const char* what;
    std::string bytes;  // written to the file (not for the folder)
    uint64_t limit;
    const char* why;    // null: any reason
  };
  // The explicit length 8 keeps the zero bytes, which would otherwise end the string; a binary
  // glTF header has 12 bytes. The 64 bytes against a limit of 63 are not glTF either, so the
  // message expected there shows that the size is judged before the content.
  const Case cases[] = {
      {"empty", "", AvatarManager::kMaxAvatarBytes, "not a binary glTF file"},
      {"shorter than a header", std::string("glTF\x02\0\0\0", 8), AvatarManager::kMaxAvatarBytes,
       "not a binary glTF file"},
      {"text", "a text, not a model", AvatarManager::kMaxAvatarBytes, "not a binary glTF file"},
      {"over the limit", std::string(64, 'x'), 63, "the file is too large for an avatar"},
      {"folder", std::string(), AvatarManager::kMaxAvatarBytes, nullptr},
  };
  for (const Case& c : cases) {
    const bool isFolder = std::string(c.what) == "folder";
    const std::string path = isFolder ? folder : CachePath("case.glb");
    if (!isFolder) vxtest::WriteFile(path, c.bytes);
    tinygltf::Model model;
    std::string why, warn;
    EXPECT_FALSE(AvatarGltf::LoadFile(path, c.limit, model, why, warn)) << c.what;
    // Opening or reading a folder fails in ways that depend on the system, so that case asks only
    // for some reason, not for a given text.
    if (c.why) { EXPECT_EQ(why, c.why) << c.what; }
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

// Two peers with the same URL and version must cost one request and one model.
TEST_F(AvatarTest, SlotsShareModelsAndSkipTheOwnSlot) {
  const auto served = Serve("shared.glb", "good");
  const vxtest::PyServer& server = *served;
  // Own slot 3, occupied slots 1 to 5. Slot 6 is given a URL below although its bit is not set.
  Join(3, 0b111110);
  const std::string shared = server.Url("/a/shared.glb");
  ShareAvatars({{1, {shared, 2}}, {2, {shared, 2}}, {3, {server.Url("/own/mine.glb"), 0}},
                {6, {server.Url("/gone/absent.glb"), 0}}});

  const std::string name = AvatarManager::CacheName(shared, 2);
  // Both slots must reach the key before the counts are read; with one still waiting, a second
  // request could come later and go unseen.
  ASSERT_TRUE(UpdateUntil([&] { return Avatars().GetUserKey(1) == name && Avatars().GetUserKey(2) == name; }));
  EXPECT_EQ(Avatars().GetModelCount(), 1u);
  EXPECT_TRUE(Avatars().HasUserAvatar(1));
  EXPECT_FALSE(Avatars().HasUserAvatar(3));
  EXPECT_EQ(Requests(server, "shared.glb"), 1);
  // The own slot, and a slot that is not occupied, are never fetched.
  EXPECT_EQ(Requests(server, "mine.glb"), 0);
  EXPECT_EQ(Requests(server, "absent.glb"), 0);
}

// Slot 0 is a valid own slot and must not be taken for having none, which is -1. Otherwise either
// the peer would not load or the own URL would be fetched.
TEST_F(AvatarTest, ALocalUserInSlotZeroLoadsTheOthers) {
  const auto served = Serve("peer.glb", "good");
  const vxtest::PyServer& server = *served;
  Join(0, 0b11);
  ShareAvatars({{0, {server.Url("/me.glb"), 0}}, {1, {server.Url("/peer.glb"), 0}}});
  ASSERT_TRUE(UpdateUntil([&] { return Avatars().HasUserAvatar(1); }));
  EXPECT_FALSE(Avatars().HasUserAvatar(0));
  EXPECT_EQ(Requests(server, "me.glb"), 0);
}

// Slot 2 fails in the download, slot 3 downloads well but fails in the load; both paths have to
// wait between attempts and stop after a limit.
TEST_F(AvatarTest, FailingDownloadsAndLoadsBackOffThenGiveUp) {
  const auto served = Serve("broken.glb", "accessor");
  const vxtest::PyServer& server = *served;
  Join(1, 0b1101);
  ShareAvatars({{2, {server.Url("/absent.glb"), 0}}, {3, {server.Url("/broken.glb"), 0}}});

  // Frames without time passing: one attempt each, not one per frame. A
  // broken file is deleted after its load failed, so it is fetched anew.
  const std::string brokenFile = CachePath(AvatarManager::CacheName(server.Url("/broken.glb"), 0));
  vxtest::LogCapture log;
  // Waits until both first attempts are completely over: requested, nothing pending, the failure
  // logged and the file gone. The two pending counts are joined with OR, so the result is 0 only
  // if both are.
  ASSERT_TRUE(UpdateUntil([&] {
    return Requests(server, "absent.glb") >= 1 && Requests(server, "broken.glb") >= 1 &&
           (Avatars().GetPendingDownloads() | Avatars().GetPendingLoads()) == 0 && log.Contains("Failed to load") &&
           !std::filesystem::exists(brokenFile);
  }, 0.0f, std::chrono::seconds(30)));
  // Half a second for a stray repeat to arrive. As dt is 0 no waiting time between attempts can
  // elapse, so the counts must stay at 1.
  UpdateFor(std::chrono::milliseconds(500), 0.0f);
  EXPECT_EQ(Requests(server, "absent.glb"), 1);
  EXPECT_EQ(Requests(server, "broken.glb"), 1);

  // Long frames: the attempts run out.
  const std::string absentName = AvatarManager::CacheName(server.Url("/absent.glb"), 0);
  // Each frame passes 100 units of time, so the waits between attempts end after few frames
  // instead of in real time.
  EXPECT_TRUE(UpdateUntil([&] { return log.Contains("Giving up on the avatar " + absentName); }, 100.0f,
                          std::chrono::seconds(60)));
  // Exact for the absent file, whose giving up was just awaited. The broken file may still have
  // attempts left at this moment, so only the upper bound holds for it.
  EXPECT_EQ(Requests(server, "absent.glb"), AvatarManager::kMaxAttempts);
  EXPECT_LE(Requests(server, "broken.glb"), AvatarManager::kMaxAttempts);
  EXPECT_FALSE(Avatars().HasUserAvatar(2));
  EXPECT_FALSE(Avatars().HasUserAvatar(3));
}

TEST_F(AvatarTest, OutsideASessionOnlyTimersAndCompletionsRun) {
  const auto served = Serve("peer.glb", "good");
  const vxtest::PyServer& server = *served;
  // A peer's slot is occupied and its URL shared, so only the missing own slot keeps the manager
  // from fetching.
  Join(-1, 0b10);
  ShareAvatars({{1, {server.Url("/peer.glb"), 0}}});
  float before = 0.0f;
  ASSERT_TRUE(Avatars().GetBlinkTimer(-1, before));
  // With at least 5 ms of sleep a frame, about 60 frames of 0.001 fit in, 0.06 in all. That is
  // little against the 5 to 15 a blink timer restarts with, so the timer should simply be lower
  // afterwards.
  UpdateFor(std::chrono::milliseconds(300), 0.001f);
  float after = 0.0f;
  ASSERT_TRUE(Avatars().GetBlinkTimer(-1, after));
  EXPECT_LT(after, before);
  EXPECT_EQ(Requests(server, "peer.glb"), 0);
}

// The own avatar from the good fixture, drawn into a 64 x 64 framebuffer.
class AvatarDrawTest : public AvatarTest {
 protected:
  void SetUp() override {
    AvatarTest::SetUp();
    if (IsSkipped()) return;
    // Keeps the writer's output: the number of buffer views and the expected bytes of each as hex
    // text.
    m_views = Fixture(CachePath("avatar.glb"), "good");
    Avatars().AddModel(-1, "");
    ASSERT_TRUE(UpdateUntil([&] { return Avatars().HasUserAvatar(-1); }));
    glGenFramebuffers(1, &m_framebuffer);
    glGenTextures(1, &m_color);
    glBindTexture(GL_TEXTURE_2D, m_color);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSize, kSize, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, m_color, 0);
    glViewport(0, 0, kSize, kSize);
    // Depth test, culling and blending are off so that the pixels depend on the geometry and the
    // shader alone, and a second drawing gives the same picture as the first.
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_BLEND);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    // With identity matrices model coordinates are clip coordinates: x = -0.5 lands at (-0.5 + 1)
    // / 2 * 64 = pixel 16.
    m_camera.SetMatrices(glm::mat4(1.0f), glm::mat4(1.0f));
  }
  void TearDown() override {
    // Still 0 when SetUp was skipped or stopped before making GL objects; then there is nothing to
    // delete.
    if (m_framebuffer) {
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
      glDeleteFramebuffers(1, &m_framebuffer);
      glDeleteTextures(1, &m_color);
    }
    AvatarTest::TearDown();
  }
  // Draws the own avatar at the identity; returns the draw calls it made.
  int DrawOwn(float mouth, Avatar::Emotion emotion) {
    // Closing the frame first leaves earlier draw calls out of the count; closing it again after
    // Draw makes this frame the last one, which is what GetLastDrawCalls reports.
    QX::FrameStatistics::Get().EndFrame(0.0f);
    Avatars().Draw(&m_camera, -1, glm::mat4(1.0f), mouth, emotion);
    QX::FrameStatistics::Get().EndFrame(0.0f);
    return QX::FrameStatistics::Get().GetLastDrawCalls();
  }
  // A program keeps its uniform values after a draw, so they can be read back. The start value -1
  // is expected by no case, so a read that wrote nothing cannot pass for a 0.
  glm::vec4 UniformT() {
    const QX::Shader* shader = QX::ShaderManager::GetInstance().GetShader("Avatar.fs", "Avatar.vs");
    glm::vec4 t(-1.0f);
    glGetUniformfv(shader->GetProgram(), shader->GetUniform("u_t").location, &t[0]);
    return t;
  }

  static constexpr int kSize = 64;
  std::map<std::string, std::string> m_views;
  GLuint m_framebuffer = 0, m_color = 0;
  QX::Camera m_camera;
};

TEST_F(AvatarDrawTest, BuffersHoldTheViewsWithTheSparsePatch) {
  const int views = std::stoi(m_views.at("views"));
  ASSERT_EQ(views, 11);
  for (int i = 0; i < views; ++i) {
    const std::string expected = m_views.at("view" + std::to_string(i));
    const GLuint buffer = Avatars().GetBuffer("avatar", i);
    ASSERT_NE(buffer, 0u) << i;
    // Two hex digits stand for one byte, so the buffer's size to read is half the text's length.
    std::string bytes(expected.size() / 2, '\0');
    // The copy-read target is used for reading only, which leaves the vertex and index buffer
    // bindings as they are.
    glBindBuffer(GL_COPY_READ_BUFFER, buffer);
    glGetBufferSubData(GL_COPY_READ_BUFFER, 0, static_cast<GLsizeiptr>(bytes.size()), bytes.data());
    glBindBuffer(GL_COPY_READ_BUFFER, 0);
    EXPECT_EQ(vxtest::Hex(bytes), expected) << "view " << i;
  }
}

TEST_F(AvatarDrawTest, TheTexturedBodyIsDrawnAndHandsAndUnindexedPartsAreNot) {
  // A timer of 10 is far from a blink, so the eyelid weight is 0 and does not disturb the picture.
  Avatars().SetBlinkTimer(-1, 10.0f);
  EXPECT_EQ(DrawOwn(0.0f, Avatar::Neutral), 1);
  std::string pixels(kSize * kSize * 4, '\0');
  // Rows come bottom first, as the script's y axis runs upward too. A row is 64 * 4 = 256 bytes,
  // so the default pack alignment of 4 adds no padding.
  glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  const std::string file = Home() + "/pixels.rgba";
  vxtest::WriteFile(file, pixels);
  // Pixel centres well inside the corrected triangle (-0.5,-0.5) (0.5,-0.5)
  // (0,0.5) carry the first texel, those well outside stay clear.
  const vxtest::ProcessResult result = vxtest::RunPython(R"(
import sys
import numpy as np
n = 64
image = np.frombuffer(open(sys.argv[1], "rb").read(), np.uint8).reshape(n, n, 4)
c = (np.arange(n) + 0.5) / n * 2 - 1
x, y = np.meshgrid(c, c)
tri = [(-0.5, -0.5), (0.5, -0.5), (0.0, 0.5)]
def edge(a, b):
    ex, ey = b[0] - a[0], b[1] - a[1]
    return ((x - a[0]) * ey - (y - a[1]) * ex) / np.hypot(ex, ey)
d = np.stack([edge(tri[0], tri[1]), edge(tri[1], tri[2]), edge(tri[2], tri[0])])
inside = np.all(d < -2.0 / n, axis=0)
outside = np.any(d > 2.0 / n, axis=0)
expected = np.zeros((n, n, 4), np.uint8)
expected[inside] = (200, 40, 10, 255)
check = inside | outside
bad = np.argwhere(np.any(image[check] != expected[check], axis=1))
print("inside=%d outside=%d bad=%d" % (inside.sum(), outside.sum(), len(bad)))
sys.exit(1 if len(bad) or inside.sum() < 200 else 0)
)",
                                                          {file});
  // The triangle covers an eighth of the view, 512 of 4096 pixels, less a margin of one pixel
  // along its edges. The script's floor of 200 inside pixels keeps an empty selection from
  // passing.
  EXPECT_ORACLE_OK(result);
}

TEST_F(AvatarDrawTest, MouthEmotionAndBlinkSetTheMorphWeights) {
  struct Case {
    const char* what;
    float mouth;
    Avatar::Emotion emotion;
    float timer;
    glm::vec4 t;
  };
  // The first component follows the mouth, cut at 0.5 and multiplied by 4: 0.3 gives 1.2, and 0.9
  // gives 2.0. The second closes the eyes: a timer of 0.3 gives 0.5 and 0.2 gives 1.0, while a
  // timer of 10 keeps blinking out of the other cases.
  const Case cases[] = {
      {"mouth 0.3", 0.3f, Avatar::Neutral, 10.0f, {1.2f, 0.0f, 0.0f, 0.0f}},
      {"mouth past 0.5", 0.9f, Avatar::Neutral, 10.0f, {2.0f, 0.0f, 0.0f, 0.0f}},
      {"neutral mid-blink", 0.0f, Avatar::Neutral, 0.3f, {0.0f, 0.5f, 0.0f, 0.0f}},
      {"neutral eyes shut", 0.0f, Avatar::Neutral, 0.2f, {0.0f, 1.0f, 0.0f, 0.0f}},
      {"happy", 0.0f, Avatar::Happy, 10.0f, {0.0f, 0.0f, 0.45f, 0.0f}},
      // The sad face's targets 30 and 40 are missing: those slots stay neutral.
      {"sad without its targets", 0.0f, Avatar::Sad, 10.0f, {0.0f, 0.0f, 0.0f, 0.0f}},
      {"angry never blinks", 0.0f, Avatar::Angry, 0.3f, {0.0f, 0.0f, 0.0f, 0.0f}},
      {"eyes closed", 0.0f, Avatar::EyesClosed, 0.3f, {0.0f, 1.0f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    // Only Update moves the timer and DrawOwn does not call it, so the value set here is the one
    // the draw uses.
    Avatars().SetBlinkTimer(-1, c.timer);
    EXPECT_EQ(DrawOwn(c.mouth, c.emotion), 1) << c.what;
    const glm::vec4 t = UniformT();
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(t[i], c.t[i], 1e-6f) << c.what << " component " << i;
  }
  // The table's weight stays what Draw chose, even where the model lacks the target.
  Avatars().SetBlinkTimer(-1, 0.3f);
  DrawOwn(0.0f, Avatar::Angry);
  // The angry case above reads 0 in every component of u_t, so this 0.75 can be seen in the table
  // only.
  EXPECT_FLOAT_EQ(Avatars().GetMorphWeights()[1], 0.75f);
}

// Four uploads of one model replace each other under the same key. After each, the buffer
// contents, the picture and the GL error state must be as if it had been the only one.
TEST_F(AvatarDrawTest, EveryUploadPathHoldsTheViewsDrawsAsBeforeAndFreesWhatItReplaces) {
  auto model = std::make_shared<tinygltf::Model>();
  std::string why, warn;
  ASSERT_TRUE(AvatarGltf::LoadFile(CachePath("avatar.glb"), AvatarManager::kMaxAvatarBytes, *model, why, warn))
      << why;
  const int views = std::stoi(m_views.at("views"));
  auto readBack = [&](int view) {
    std::string bytes(m_views.at("view" + std::to_string(view)).size() / 2, '\0');
    glBindBuffer(GL_COPY_READ_BUFFER, Avatars().GetBuffer("avatar", view));
    glGetBufferSubData(GL_COPY_READ_BUFFER, 0, static_cast<GLsizeiptr>(bytes.size()), bytes.data());
    glBindBuffer(GL_COPY_READ_BUFFER, 0);
    return vxtest::Hex(bytes);
  };
  auto picture = [&] {
    // Cleared for each picture, since otherwise an upload that draws nothing would leave the
    // previous picture and pass the comparison.
    glClear(GL_COLOR_BUFFER_BIT);
    Avatars().SetBlinkTimer(-1, 10.0f);
    EXPECT_EQ(DrawOwn(0.0f, Avatar::Neutral), 1);
    std::string pixels(kSize * kSize * 4, '\0');
    glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
  };
  // SetUp's load went through the pool; its picture is the reference.
  EXPECT_EQ(Avatars().GetPendingUploads(), 0u);
  const std::string reference = picture();
  // An all-zero reference would make the later comparisons hold for an avatar that is not drawn at
  // all.
  ASSERT_NE(reference, std::string(reference.size(), '\0'));

  struct Case {
    const char* what;
    std::function<void()> upload;
  };
  auto queued = [&](bool pinned) {
    // pinned is captured by value because the parameter is gone when the returned function runs;
    // the model and the test's other locals outlive it and are taken by reference.
    return [&, pinned] {
      Avatars().SetPinnedUploads(pinned);
      Avatars().QueueUpload(-1, "avatar", model);
      // Until its Update the earlier model is drawn.
      EXPECT_EQ(DrawOwn(0.0f, Avatar::Neutral), 1);
      ASSERT_TRUE(UpdateUntil([&] { return Avatars().GetPendingUploads() == 0; }));
    };
  };
  const Case cases[] = {
      {"at once", [&] { Avatars().UploadModel("avatar", model); }},
      {"buffers mapped in the frame, filled on the pool", queued(false)},
      {"pages filled on the pool (where the driver takes them)", queued(true)},
      {"at once, replacing buffers over pool pages", [&] { Avatars().UploadModel("avatar", model); }},
  };
  for (const Case& c : cases) {
    std::vector<GLuint> before;
    // The names are taken before the upload, as afterwards the manager hands out only the new
    // ones.
    for (int i = 0; i < views; ++i) before.push_back(Avatars().GetBuffer("avatar", i));
    c.upload();
    std::set<GLuint> after;
    for (int i = 0; i < views; ++i) {
      EXPECT_EQ(readBack(i), m_views.at("view" + std::to_string(i))) << c.what << i;
      after.insert(Avatars().GetBuffer("avatar", i));
    }
    // The replaced buffers are gone (or their names went to the new ones).
    for (GLuint old : before) EXPECT_TRUE(!glIsBuffer(old) || after.count(old)) << c.what << old;
    EXPECT_EQ(picture(), reference) << c.what;
    // Asked at the end of each case, so an error is reported with the upload that raised it.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << c.what;
  }
}

TEST_F(AvatarDrawTest, BlinkTimersRestartBetweenFiveAndFifteenSeconds) {
  for (int frame = 0; frame < 50; ++frame) {
    // A timer just below zero has run out, and an Update of 0 takes nothing off the new value, so
    // the bounds can be checked exactly. Repeated 50 times because the restart value is a range,
    // not a constant.
    Avatars().SetBlinkTimer(-1, -0.01f);
    Avatars().Update(0.0f);
    float timer = 0.0f;
    ASSERT_TRUE(Avatars().GetBlinkTimer(-1, timer));
    EXPECT_GE(timer, 5.0f);
    EXPECT_LE(timer, 15.0f);
  }
}

}  // namespace
