// The local message socket and its commands, against a started application
// (headless GL) whose frames run on the test's thread while a client on
// another thread talks to the socket.
#include <gtest/gtest.h>
#include <json/json.h>
#include <nng/nng.h>
#include <unistd.h>
#include <nng/protocol/pair0/pair.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "datalibraries/cardmanager.h"
#include "datalibraries/presentationlibrary.h"
#include "datalibraries/volumelibrary.h"
#include "ipc/nnglistener.h"
#include "multiplayer/multiplayerclient.h"
#include "projectfileio/projectio.h"
#include "projectfileio/storetestsupport.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "presentations/presentationmanager.h"
#include "projects/voxelproject/voxelproject.h"
#include "statesync/largerecordstore.h"
#include "statesync/stateprocessorregister.h"
#include "statesync/worldstate.h"
#include "qxframework/qxfilesystem/location.h"
#include "qxframework/qxtextengine/textengine.h"
#include "support/glcontext.h"
#include "support/pyserver.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/presentationfiles.h"
#include "taskmanager/taskmanager.h"
#include "vrscene/confettimanager.h"
#include "vxapplication/vxapplication.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Exchange {
  bool sent = false;
  bool ended = false;  // the end marker arrived
  std::vector<std::string> replies;
  Clock::time_point sentAt;
  std::vector<Clock::time_point> times;
};

std::string Request(uint32_t type, const std::string& text, bool terminated = true) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &type, 4);
  bytes += text;
  if (terminated) bytes.push_back('\0');
  return bytes;
}

// A client of the socket, as another program of the same user would be.
class Client {
 public:
  explicit Client(const std::string& address) {
    EXPECT_EQ(nng_pair0_open(&m_socket), 0);
    nng_socket_set_ms(m_socket, NNG_OPT_RECVTIMEO, 100);
    m_dialed = nng_dial(m_socket, address.c_str(), nullptr, 0) == 0;
  }
  ~Client() { nng_close(m_socket); }
  bool Dialed() const { return m_dialed; }

  bool SendOnly(const std::string& bytes) {
    return nng_send(m_socket, const_cast<char*>(bytes.data()), bytes.size(), 0) == 0;
  }

  Exchange Ask(const std::string& bytes) {
    Exchange exchange;
    exchange.sentAt = Clock::now();
    exchange.sent = nng_send(m_socket, const_cast<char*>(bytes.data()), bytes.size(), 0) == 0;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (exchange.sent && Clock::now() < deadline) {
      char* buffer = nullptr;
      size_t size = 0;
      if (nng_recv(m_socket, &buffer, &size, NNG_FLAG_ALLOC) != 0) continue;
      std::string message(buffer, size);
      nng_free(buffer, size);
      if (message == std::string("\t\0", 2)) {
        exchange.ended = true;
        break;
      }
      EXPECT_TRUE(!message.empty() && message.back() == '\0') << "a reply without its NUL";
      if (!message.empty() && message.back() == '\0') message.pop_back();
      exchange.replies.push_back(message);
      exchange.times.push_back(Clock::now());
    }
    return exchange;
  }

 private:
  nng_socket m_socket = NNG_SOCKET_INITIALIZER;
  bool m_dialed = false;
};

// A started application in <home>/session (as the frame tests start it).
class LocalCommandTest : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    std::string why;
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    fs::create_directories(Home() + "/session");
    if (m_renderSchemes) {
      fs::copy_file(VOXENTA_DATA_ARCHIVE, Home() + "/session/data.qx");
    } else {
      // The render schemes' programs take seconds to build.
      ASSERT_ORACLE_OK(
          vxtest::CopyArchiveWithout(VOXENTA_DATA_ARCHIVE, Home() + "/session/data.qx", "shaders/RenderSchemes.xml"));
    }
    m_working = std::make_unique<vxtest::WorkingDirectory>(Home() + "/session");
    ConfigManager::Init();
    m_app = std::make_unique<vxApplication>();
    m_app->SetupFileSystem();
    m_app->SetDPI(96, 96);
    m_app->SetHasGlfw(true);
    ASSERT_EQ(m_app->Init(), 0);
    ASSERT_NE(Session().GetNNGListener(), nullptr);
    ASSERT_TRUE(Session().GetNNGListener()->IsListening());
    m_client = std::make_unique<Client>(NNGListener::GetAddress());
    ASSERT_TRUE(m_client->Dialed());
  }
  void TearDown() override {
    m_client.reset();
    if (m_app) m_app->Free();
    m_app.reset();
    m_working.reset();
    ConfigManager::Init();
    TextEngine::GetInstance().Free();
    ResourceTest::TearDown();
  }

  Core& Session() { return m_app->GetCore(); }

  // Runs frames until the client's exchange has ended.
  Exchange Ask(const std::string& bytes) {
    std::future<Exchange> answer = std::async(std::launch::async, [&] { return m_client->Ask(bytes); });
    while (answer.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) Frame();
    Exchange exchange = answer.get();
    EXPECT_TRUE(exchange.sent);
    EXPECT_TRUE(exchange.ended) << "no end marker";
    return exchange;
  }
  std::vector<std::string> Replies(uint32_t type, const std::string& text) { return Ask(Request(type, text)).replies; }
  void Frame() { m_app->Update(0.016f); }

  // A project brain with one 8^3 block in <home>/<folder>/brain.
  std::string MakeProject(const std::string& folder, const std::string& name = "brain") {
    return vxtest::MakeSmallProject(fs::path(Home()) / folder, name);
  }
  // Opens by path and runs the frame that opens it.
  VoxelProject* OpenByPath(const std::string& path) {
    EXPECT_TRUE(m_app->OpenProjectByPath(path));
    Frame();
    return BaseProject::ToVoxelProject(Session().GetProject());
  }

  // A type-4 request in a file anyone may read, for nngcat.
  std::string RefreshRequestFile() {
    const std::string path = Home() + "/refresh.bin";
    std::ofstream(path, std::ios::binary) << Request(4, "", false);
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    return path;
  }

  bool m_renderSchemes = false;
  std::unique_ptr<vxtest::WorkingDirectory> m_working;
  std::unique_ptr<vxApplication> m_app;
  std::unique_ptr<Client> m_client;
};

// The same with the shipped render schemes.
class LocalCommandRenderTest : public LocalCommandTest {
 protected:
  LocalCommandRenderTest() { m_renderSchemes = true; }
};

// ---------------------------------------------------------------------------
// Opening by path

TEST_F(LocalCommandTest, OpeningByPathListsTheFileOnceAndNeverMixesUpTwoFilesOfOneName) {
  const std::string a = MakeProject("a");
  VoxelProject* project = OpenByPath(a);
  ASSERT_NE(project, nullptr);
  EXPECT_EQ(project->GetProjectName(), "brain");
  EXPECT_EQ(project->GetPathToProjectFile(), fs::path(a));
  VolumeLibrary& library = *Session().GetVolumeLibrary();
  auto listed = vxtest::RunProcess({"jq", "-r", ".Projects.brain.path", library.GetFilePath()});
  ASSERT_ORACLE_OK(listed);
  EXPECT_EQ(listed.output, a + "\n");
  // The opening noted what the project holds.
  EXPECT_EQ(library.GetEntry("brain").dataType, "16-Bit");

  // Again: the listed entry, no second one.
  ASSERT_NE(OpenByPath(a), nullptr);
  EXPECT_EQ(library.GetLibraryEntries().size(), 1u);

  // Another file of the same stem opens itself, under a name of its own.
  const std::string b = MakeProject("b");
  project = OpenByPath(b);
  ASSERT_NE(project, nullptr);
  EXPECT_EQ(project->GetPathToProjectFile(), fs::path(b));
  EXPECT_EQ(library.GetEntry("brain").path, a);
  EXPECT_EQ(library.GetEntryFromPath(b).name, project->GetProjectName());

  // Paths that are not project files open nothing and list nothing.
  const std::string text = Home() + "/notes.txt";
  std::ofstream(text) << "not a project";
  EXPECT_FALSE(m_app->OpenProjectByPath(text));
  EXPECT_FALSE(m_app->OpenProjectByPath(a, text));
  Frame();
  EXPECT_EQ(library.GetLibraryEntries().size(), 2u);
  EXPECT_EQ(BaseProject::ToVoxelProject(Session().GetProject()), project);
}

TEST_F(LocalCommandTest, ASharedOpenedProjectOfNoNameClosesTheOpenOne) {
  ASSERT_NE(OpenByPath(MakeProject("a")), nullptr);
  Session().GetWorldState()->GetLargeRecordStore().Write(StateSync::LargeRecordStore::OPENED_PROJECT, std::string("\n"));
  Session().GetWorldState()->SetDirty(true);
  Frame();
  EXPECT_EQ(Session().GetProject(), nullptr);
}

// ---------------------------------------------------------------------------
// The socket

TEST_F(LocalCommandTest, CreatingFromATiffStackConvertsListsAndSetsTheVoxelSize) {
  const std::string stack = Home() + "/stack";
  fs::create_directories(stack);
  ASSERT_ORACLE_OK(vxtest::RunPython(R"(
import sys, numpy, tifffile
for z in range(6):
    tifffile.imwrite('%s/slice_%03d.tif' % (sys.argv[1], z), (numpy.arange(20 * 24, dtype=numpy.uint16).reshape(20, 24) * (z + 1)))
with open(sys.argv[1] + '/broken_000.tif', 'wb') as f:
    f.write(b'II*\x00' + b'\xff' * 60)
)",
                                     {stack}));
  const fs::path projects = QX::Location::GetFolder(QX::Location::ProgramData) / "projects";

  const Exchange created = Ask(Request(1, stack + "/slice_000.tif\tsets\tcell\t8\t0.5,0.5,2"));
  ASSERT_GE(created.replies.size(), 5u) << ::testing::PrintToString(created.replies);
  EXPECT_EQ(created.replies.front(), "Found 6 file(s) from which to create the project.");
  EXPECT_EQ(created.replies[1], "Marked for downsampling to 8-bit.");
  const std::vector<std::string> tail(created.replies.end() - 3, created.replies.end());
  EXPECT_EQ(tail, std::vector<std::string>({"Finished creating project.", "Added project \"cell\" to library.",
                                            "Voxel size set to (0.5, 0.5, 2)."}));
  for (size_t i = 2; i + 3 < created.replies.size(); ++i) {
    EXPECT_EQ(created.replies[i].rfind("Creating project: ", 0), 0u) << created.replies[i];
  }
  // Queued replies leave one per 10 ms, so the last cannot arrive sooner
  // (arrival gaps themselves say little: the client may read late).
  EXPECT_GE(created.times.back() - created.sentAt, std::chrono::milliseconds(10) * (created.times.size() - 1));
  const fs::path file = projects / "sets" / "cell" / "cell.vxg";
  ASSERT_TRUE(fs::is_regular_file(file));
  const VolumeLibrary::LibraryEntry entry = Session().GetVolumeLibrary()->GetEntry("cell");
  EXPECT_EQ(entry.path, file.string());
  EXPECT_EQ(entry.dataType, "16-Bit");
  {
    ProjectIO::Project project = ProjectIO::OpenProject(file);
    EXPECT_EQ(project.GetVoxelSize(), glm::vec3(0.5f, 0.5f, 2.0f));
    EXPECT_EQ(project.GetDataType(), ProjectIO::UINT8);
  }

  // Too few dimensions: created and listed, the voxel size refused.
  const Exchange partial = Ask(Request(1, stack + "/slice_000.tif\tsets\tcell2\t16\t1,2"));
  ASSERT_GE(partial.replies.size(), 2u);
  EXPECT_EQ(partial.replies[partial.replies.size() - 2], "Added project \"cell2\" to library.");
  EXPECT_EQ(partial.replies.back(), "Voxel size was not applied; not enough comma-separated dimensions were found.");

  // Refused before anything is touched.
  const struct {
    std::string fields;
    std::string reply;
  } refused[] = {
      {stack + "/slice_000.tif\tsets\tcell\t8\t", "A project folder \"cell\" already exists there; nothing was changed."},
      {stack + "/slice_000.tif\tsets\t../cell\t8\t",
       "The project name \"../cell\" must be a plain name, without folders."},
      {stack + "/slice_000.tif\t/tmp\tcell3\t8\t",
       "The destination \"/tmp\" must be a relative folder inside the projects folder."},
      {stack + "/slice_000.tif\tsets/../..\tcell3\t8\t",
       "The destination \"sets/../..\" must be a relative folder inside the projects folder."},
      {stack + "/slice_000.tif\tsets\tcell3\t8\t0.5,x,1", ""},
  };
  for (const auto& c : refused) {
    const std::vector<std::string> replies = Replies(1, c.fields);
    ASSERT_FALSE(replies.empty()) << c.fields;
    if (!c.reply.empty()) {
      EXPECT_EQ(replies, std::vector<std::string>({c.reply})) << c.fields;
    } else {
      EXPECT_EQ(replies.back(), "Voxel size was not applied; \"x\" is not a positive number.");
    }
  }
  EXPECT_TRUE(fs::is_regular_file(file)) << "an existing project was touched";

  // A conversion that fails says so and ends.
  const std::vector<std::string> broken = Replies(1, stack + "/broken_000.tif\tsets\tbroken\t8\t");
  ASSERT_FALSE(broken.empty());
  EXPECT_EQ(broken.back().rfind("Failed to create project", 0), 0u) << broken.back();
  EXPECT_FALSE(Session().GetVolumeLibrary()->HasEntry("broken"));
}

TEST_F(LocalCommandTest, OpenWaitsForTheNamedProject) {
  const std::string path = MakeProject("a");
  ASSERT_NE(OpenByPath(path), nullptr);
  Session().CloseProjects();
  EXPECT_EQ(Replies(0, "brain"), std::vector<std::string>({"Opened project brain."}));
  VoxelProject* project = BaseProject::ToVoxelProject(Session().GetProject());
  ASSERT_NE(project, nullptr);
  EXPECT_EQ(project->GetProjectName(), "brain");
  EXPECT_EQ(Replies(0, "brain\tother"), std::vector<std::string>({"No project named other was found."}));

  // A listed project whose file has gone: a failure, not "Opened".
  fs::remove_all(fs::path(path).parent_path());
  EXPECT_EQ(Replies(0, "brain"), std::vector<std::string>({"Could not open project brain."}));
}

TEST_F(LocalCommandRenderTest, ShaderSettingsGoOutAsLengthAndJsonAndComeBack) {
  VoxelProject* project = OpenByPath(MakeProject("a"));
  ASSERT_NE(project, nullptr);
  EXPECT_EQ(Replies(3, "look.json"), std::vector<std::string>({"Exported shader settings to \"look.json\"."}));
  const fs::path folder = QX::Location::GetFolder(QX::Location::ProgramData) / "shaderSettings";
  // An independent reader: the length, then compact JSON and a line feed;
  // it writes a copy with another active renderer as a second settings file.
  ASSERT_ORACLE_OK(vxtest::RunPython(R"(
import json, struct, sys
blob = open(sys.argv[1] + '/look.json', 'rb').read()
(n,) = struct.unpack_from('<I', blob)
assert n == len(blob) - 4, (n, len(blob))
text = blob[4:].decode()
assert text.endswith('\n') and '\n' not in text[:-1]
doc = json.loads(text)
others = [name for name in doc['Renders'] if name != doc['ActiveRenderer']]
assert others, doc
doc['ActiveRenderer'] = others[0]
body = json.dumps(doc).encode()
open(sys.argv[1] + '/other.json', 'wb').write(struct.pack('<I', len(body)) + body)
open(sys.argv[1] + '/short.json', 'wb').write(struct.pack('<I', len(body) + 1) + body)
)",
                                     {folder.string()}));
  const Json::Value exported = project->GetRenderSchemes()->Serialize();

  EXPECT_EQ(Replies(2, "short.json"),
            std::vector<std::string>({"The shader settings file \"short.json\" is shorter than its length prefix."}));
  EXPECT_EQ(project->GetRenderSchemes()->Serialize(), exported);
  // other.json as the script wrote it: the first other render (JsonCpp
  // writes members in name order) made active.
  Json::Value otherLook = exported;
  for (const std::string& name : exported["Renders"].getMemberNames()) {
    if (name == exported["ActiveRenderer"].asString()) continue;
    otherLook["ActiveRenderer"] = name;
    break;
  }
  ASSERT_NE(otherLook["ActiveRenderer"], exported["ActiveRenderer"]);
  EXPECT_EQ(Replies(2, "other.json"), std::vector<std::string>({"Loaded shader settings from \"other.json\"."}));
  EXPECT_EQ(project->GetRenderSchemes()->Serialize(), otherLook);
  EXPECT_EQ(Replies(2, "look.json"), std::vector<std::string>({"Loaded shader settings from \"look.json\"."}));
  // The whole document comes back: the render, its own sliders and options.
  EXPECT_EQ(project->GetRenderSchemes()->Serialize(), exported);

  // A posed card restores its look through the same path: the project
  // opens anew (its first render active) and the card's look, with another
  // render active, is applied in full.
  CardRecord card;
  card.m_projectName = project->GetProjectName();
  card.m_projectName_2 = "\n";
  card.m_hasPose = true;
  card.m_currentFrame = 0;
  card.m_shaderSettings = Json::FastWriter().write(otherLook);
  bool restoring = true;
  bool opened = false;
  Session().GetCardManager()->RestoreState(card, "", [&](bool ok) {
    restoring = false;
    opened = ok;
  });
  for (int i = 0; i < 100 && restoring; ++i) Frame();
  ASSERT_TRUE(opened);
  Frame();
  VoxelProject* restored = BaseProject::ToVoxelProject(Session().GetProject());
  ASSERT_NE(restored, nullptr);
  ASSERT_NE(restored->GetRenderSchemes(), nullptr);
  EXPECT_EQ(restored->GetRenderSchemes()->Serialize(), otherLook);

  // Only settings files are replaced.
  std::ofstream(folder / "notes.txt") << "keep me";
  EXPECT_EQ(Replies(3, "notes.txt"),
            std::vector<std::string>({"Could not open file \"notes.txt\" for writing: it is not a shader settings file."}));
  std::ifstream kept(folder / "notes.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
  // Nor the shader-setting library's list in the same folder, which an empty
  // list (its count 0 reads as a length prefix of 0) once passed for one.
  std::ofstream(folder / "ShaderSettingRecords.bin", std::ios::binary) << std::string(4, '\0');
  EXPECT_EQ(Replies(3, "ShaderSettingRecords.bin"),
            std::vector<std::string>({"Could not open file \"ShaderSettingRecords.bin\" for writing: it is the shader "
                                      "setting library's list."}));
  EXPECT_EQ(fs::file_size(folder / "ShaderSettingRecords.bin"), 4u);
}

// Presentations are found by name in the presentation library; " " stops
// what plays.
TEST_F(LocalCommandTest, PresentationsPlayByLibraryNameAndStop) {
  EXPECT_EQ(Replies(5, "Tour"), std::vector<std::string>({"No presentation named Tour was found."}));
  EXPECT_EQ(Replies(5, " "), std::vector<std::string>{});
  const fs::path folder = QX::Location::GetFolder(QX::Location::ProgramData) / "presentation";
  fs::create_directories(folder);
  // Its narration lasts ten minutes: it still plays at the next command.
  vxtest::WritePlayablePresentation(folder / "Tour.vxp", 1, "Tour", 600.0);
  std::ofstream(folder / "Tour.txt") << "x";
  Session().GetPresentationLibrary()->ReloadLibrary();
  EXPECT_EQ(Replies(5, "Tour.txt"), std::vector<std::string>({"No presentation named Tour.txt was found."}));
  // A name is a file name of the library, never a path.
  EXPECT_EQ(Replies(5, "../presentation/Tour"),
            std::vector<std::string>({"No presentation named ../presentation/Tour was found."}));
  EXPECT_EQ(Replies(5, "Tour"), std::vector<std::string>({"Started playing presentation Tour"}));
  EXPECT_EQ(Session().GetPresentationManager()->GetCurrentPresentationFilePath(), folder / "Tour.vxp");
  EXPECT_EQ(Replies(5, "Tour"),
            std::vector<std::string>({"The current presentation is stopped.", "Started playing presentation Tour"}));
  EXPECT_EQ(Replies(5, " "), std::vector<std::string>({"The current presentation is stopped."}));
  EXPECT_EQ(Session().GetPresentationManager()->GetState(), 0);
}

TEST_F(LocalCommandTest, BadRequestsGetAnErrorAndTheMarkerAndTheListenerGoesOn) {
  const struct {
    std::string bytes;
    std::string reply;
  } cases[] = {
      {std::string("\x04\x00", 2), "Invalid request: shorter than its 4-byte type."},
      {Request(9, "x"), "Invalid request: unknown command type 9."},
      {Request(7, "", false), "Invalid request: the text must end with one NUL byte."},
      {Request(7, "5", false), "Invalid request: the text must end with one NUL byte."},
      {Request(7, std::string("5\0" "5", 3)), "Invalid request: the text holds a NUL byte."},
      {Request(1, "a.tif\tfolder\tname"), "Invalid request: expected 5 tab-separated field(s), found 3."},
      {Request(7, "-1"), "Invalid argument for shooting confetti."},
      {Request(7, ""), "Invalid argument for shooting confetti."},
      {Request(2, "/etc/passwd"), "Could not open shader settings JSON file at \"/etc/passwd\": it must be a relative "
                                  "path inside the shader settings folder."},
      {Request(3, "../escape.json"), "Could not open file \"../escape.json\" for writing: it must be a relative path "
                                     "inside the shader settings folder."},
      {Request(3, "look.json"), "Cannot export shader settings because no project is open."},
      {Request(6, "ab/../cd"), "Invalid access code: ab/../cd"},
  };
  for (const auto& c : cases) {
    const Exchange exchange = Ask(c.bytes);
    EXPECT_EQ(exchange.replies, std::vector<std::string>({c.reply})) << vxtest::Hex(c.bytes);
  }
  EXPECT_EQ(Replies(4, ""), std::vector<std::string>({"Refreshed project list."}));
}

TEST_F(LocalCommandTest, ConfettiCountsAreClampedToOneAndFiftyShowers) {
  ConfettiManager& confetti = *Session().GetConfettiManager();
  const struct {
    const char* count;
    size_t showers;
  } cases[] = {{"0", 1}, {"3", 3}, {"200", 50}, {"99999999999999999999999", 50}};
  for (const auto& c : cases) {
    const size_t before = confetti.GetBurstCount();
    EXPECT_EQ(Replies(7, c.count), std::vector<std::string>({"Shooting confetti."})) << c.count;
    EXPECT_EQ(confetti.GetBurstCount() - before, c.showers * ConfettiManager::kBorderBursts) << c.count;
  }
}

TEST_F(LocalCommandTest, JoiningAsksTheRelayThenJoinsAndLeaves) {
  vxtest::PyServer relay("room_relay.py", {StateProcessorRegister::GetProcessorHash()});
  ASSERT_TRUE(relay.Running());
  std::string base = relay.Url("");
  if (!base.empty() && base.back() == '/') base.pop_back();
  ConfigManager::SetVariable("relayBaseAddress", base);
  MultiplayerClient& client = *Session().GetMultiplayerClient();
  EXPECT_EQ(Replies(6, "X"), std::vector<std::string>({"Could not find a server with access code: X"}));
  EXPECT_EQ(Replies(6, "WRONG"),
            std::vector<std::string>({"This version of Voxenta is not compatible with the selected server."}));
  EXPECT_EQ(client.GetState(), MultiplayerClient::Disconnected);
  EXPECT_EQ(Replies(6, "GOOD"), std::vector<std::string>({"Connecting to the selected server."}));
  EXPECT_EQ(client.GetState(), MultiplayerClient::Connected);
  EXPECT_EQ(client.GetServerInfo().address, 0x7F000001u);
  EXPECT_EQ(Replies(6, " "), std::vector<std::string>({"Disconnecting from multiplayer server."}));
  EXPECT_EQ(client.GetState(), MultiplayerClient::Disconnected);
  EXPECT_FALSE(client.HasPacketManagers());
}

// Tearing the session down while a command waits for a frame: the listener
// stops at once and the step left behind no longer reaches the session.
TEST_F(LocalCommandTest, ConcurrentShutdownAbandonsTheCommandInFlight) {
  ASSERT_TRUE(m_client->SendOnly(Request(7, "3")));
  // No frame runs, so the command waits for its step; give the listener
  // time to take the request.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  m_app->Free();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  TaskManager::GetInstance()->Update();  // the step left behind finishes quietly
  m_app.reset();
}

// Another user of the machine reaches neither the socket nor its commands.
TEST_F(LocalCommandTest, AnotherUserCannotConnect) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  const std::string request = RefreshRequestFile();
  const vxtest::ProcessResult child =
      vxtest::RunProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "nngcat", "--pair0", "--dial",
                          NNGListener::GetAddress(), "--data", "abcd", "--recv-timeout", "1", "--quoted"});
  EXPECT_NE(child.exitCode, 0) << child.output;
  EXPECT_EQ(child.output.find("Refreshed"), std::string::npos) << child.output;
  EXPECT_EQ(fs::status(NNGListener::GetAddress().substr(6)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// The command-line client a script would use gets the refresh reply and the marker.
TEST_F(LocalCommandTest, NngcatRefreshesTheProjectList) {
  // A pair socket serves one peer at a time: the test's client leaves, and
  // the listener needs a moment to see its pipe go.
  m_client.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string request = RefreshRequestFile();
  std::future<vxtest::ProcessResult> run = std::async(std::launch::async, [&request] {
    return vxtest::RunProcess({"nngcat", "--pair0", "--dial", NNGListener::GetAddress(), "--file", request,
                               "--recv-timeout", "2", "--quoted"});
  });
  while (run.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) Frame();
  const vxtest::ProcessResult result = run.get();
  EXPECT_NE(result.output.find("\"Refreshed project list.\\x00\""), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("\"\\t\\x00\""), std::string::npos) << result.output;
}

}  // namespace
