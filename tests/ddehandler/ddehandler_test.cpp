// Launch requests: the texts that become pending room codes and shared
// links, the per-frame checks (the relay asked once per code, off the frame
// thread, its answers shown as boxes; links held until the host enables
// them), and the per-user socket that carries them.
#include "ddehandler/ddehandler.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "configsettings/configmanager.h"
#include "audio/audiorecorder.h"
#include "core/core.h"
#include "datalibraries/narrationlibrary.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "vrscene/confirmationprompt.h"
#include "interactiveobject/interactiveobject.h"
#include "support/resources.h"
#include "platform/dde.h"
#include "platform/messagebox.h"
#include "qxframework/qxcommon/csharpcallback.h"
#include "statesync/stateprocessorregister.h"
#include "support/pyserver.h"
#include "support/python.h"
#include "support/temphome.h"
#include "taskmanager/taskmanager.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Guards g_boxes, so a box may be raised on one thread while a test reads the list on another.
std::mutex g_boxMutex;
std::vector<Platform::MessageBoxRequest> g_boxes;

// Stands in for the dialog: it stores the request and answers IDOK at once, so a reported error
// can be checked afterwards and blocks no frame.
int CaptureBox(const Platform::MessageBoxRequest& request) {
  std::lock_guard<std::mutex> lock(g_boxMutex);
  g_boxes.push_back(request);
  return Platform::IDOK;
}

// Moving the vector out leaves g_boxes empty, so a call returns the boxes raised since the
// previous call. Drain uses the same effect to discard old ones.
std::vector<Platform::MessageBoxRequest> TakeBoxes() {
  std::lock_guard<std::mutex> lock(g_boxMutex);
  return std::move(g_boxes);
}

// Calls the transaction callback directly, with no socket between. The length comes from the
// string, not from a terminator, so a text with a zero byte inside arrives whole.
uintptr_t Execute(const std::string& text, const std::string& topic = "Voxenta_DDE") {
  return DDEHandler::OnTransaction(Platform::XTYP_EXECUTE, topic, "Voxenta", text.data(), text.size());
}

struct LinkRecorder : CSharpCallback {
  void PerformVoidCallbackStringArg(std::string text) override { links.push_back(text); }
  std::vector<std::string> links;
};

// Pending codes and links are reached through static functions, so they outlive a handler and
// would leak from one test into the next. The fixture therefore drains them before and after the
// test body.
class DDEHandlerTest : public vxtest::SettingsHomeTest {
 protected:
  void SetUp() override {
    SettingsHomeTest::SetUp();
    // Must come before Drain: looking up a leftover code ends in a box, which has to land in
    // g_boxes.
    m_previousBoxes = Platform::SetMessageBoxHandler(&CaptureBox);
    Drain();
  }
  void TearDown() override {
    // Drains while CaptureBox is still installed and the settings home still exists; the previous
    // box handler comes back after that.
    Drain();
    DDEHandler::Free();
    Platform::SetMessageBoxHandler(m_previousBoxes);
    SettingsHomeTest::TearDown();
  }

  // Frames of the two checks until no lookup runs and no code waits.
  static bool RunChecks(DDEHandler& handler, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const Clock::time_point end = Clock::now() + limit;
    // The body runs before the time is checked, so even a zero limit gives one full frame.
    do {
      DDEHandler::ProcessRequests();
      handler.CheckForPrivateServerLaunch();
      TaskManager::GetInstance()->Update();
      handler.CheckForCorvaneLaunch();
      // Both conditions are needed: a code that arrives during a lookup stays pending until that
      // lookup is over. The test comes after the link check, so a held link has had its turn
      // before the loop can end.
      if (!handler.IsLookupRunning() && !DDEHandler::IsAccessCodePending()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (Clock::now() < end);
    return false;
  }

  // Consumes whatever a test left pending (no relay: every code is unknown).
  void Drain() {
    ConfigManager::SetVariable("relayBaseAddress", std::string());
    DDEHandler handler(nullptr);
    // Links are held while the check is off. One left behind would cause the next test's link to
    // be dropped, so the check is enabled here; with no callback set, the link is consumed without
    // being passed on.
    handler.SetCorvaneCheckEnabled(true);
    EXPECT_TRUE(RunChecks(handler));
    TakeBoxes();
  }

  Platform::MessageBoxHandler m_previousBoxes = nullptr;
};

TEST_F(DDEHandlerTest, ExecuteTextsBecomePendingCodesAndLinks) {
  // With the three bytes of "x::" the text is 303 bytes long. Reading stops at 255, which leaves
  // 255 - 3 = 252 letters of the code.
  const std::string longCode(300, 'A');
  // Ten bytes plus 200 times two make 410, so the cut at 255 falls among the extra fields. The
  // text still counts as a link and is kept as its first 255 bytes.
  std::string manyFields = "a::corvane";
  for (int i = 0; i < 200; ++i) manyFields += ":x";
  const struct {
    std::string text;
    bool codePending;
    std::string code;
    std::string link;  // empty: no link pending
  } cases[] = {
      {"x::CODE", true, "CODE", ""},
      {"a::corvane::b", false, "", "a::corvane::b"},
      {"a::corvane", true, "corvane", ""},  // three fields make a code
      {"a:b", false, "", ""},
      {"nothing", false, "", ""},
      {"", false, "", ""},
      {"a::other::b", false, "", ""},
      {"x::" + longCode, true, longCode.substr(0, 252), ""},  // only 255 bytes are read
      {std::string("x::AB\0CD", 8), true, "AB", ""},
      {manyFields, false, "", manyFields.substr(0, 255)},
  };
  // Draining before a case matters: a link still pending would make the next one be dropped, and
  // an old code would show up in the cases that expect none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    Drain();
    // The acknowledgement says that the text was received, not that it was useful: "nothing" and
    // the empty text get it too.
    EXPECT_EQ(Execute(c.text), Platform::DDE_FACK);
    EXPECT_EQ(DDEHandler::IsAccessCodePending(), c.codePending);
    EXPECT_EQ(DDEHandler::GetPendingAccessCode(), c.code);
    EXPECT_EQ(DDEHandler::IsLinkPending(), !c.link.empty());
    EXPECT_EQ(DDEHandler::GetPendingLink(), c.link);
  }
  // Another topic or service is not served.
  EXPECT_EQ(Execute("x::OTHER", "System"), 0u);
  EXPECT_NE(DDEHandler::GetPendingAccessCode(), "OTHER");
  // A connect carries no data and is accepted with 1 when both topic and service match. A wrong
  // service, or a transaction type of 0, gets 0.
  EXPECT_EQ(DDEHandler::OnTransaction(Platform::XTYP_CONNECT, "Voxenta_DDE", "Voxenta", nullptr, 0), 1u);
  EXPECT_EQ(DDEHandler::OnTransaction(Platform::XTYP_CONNECT, "Voxenta_DDE", "Other", nullptr, 0), 0u);
  EXPECT_EQ(DDEHandler::OnTransaction(0, "Voxenta_DDE", "Voxenta", nullptr, 0), 0u);
}

TEST_F(DDEHandlerTest, ALinkWaitsForTheCheckAndALaterOneIsDropped) {
  LinkRecorder host;
  DDEHandler handler(nullptr);
  handler.SetCorvaneLinkCallback(&host);
  Execute("a::corvane::first");
  // Links keep the first arrival while one is pending, the reverse of codes, where the last one
  // wins.
  Execute("a::corvane::second");
  handler.CheckForCorvaneLaunch();
  EXPECT_TRUE(host.links.empty());
  handler.SetCorvaneCheckEnabled(true);
  handler.CheckForCorvaneLaunch();
  // The second call shows that delivery clears the link: the host must have received it once, not
  // twice.
  handler.CheckForCorvaneLaunch();
  EXPECT_EQ(host.links, std::vector<std::string>({"a::corvane::first"}));
  EXPECT_FALSE(DDEHandler::IsLinkPending());

  // Without a callback the link is consumed all the same.
  handler.SetCorvaneLinkCallback(nullptr);
  Execute("a::corvane::third");
  handler.CheckForCorvaneLaunch();
  EXPECT_FALSE(DDEHandler::IsLinkPending());
  EXPECT_EQ(host.links.size(), 1u);

  // A later code replaces an earlier one before the frame.
  Execute("x::ONE");
  Execute("x::TWO");
  EXPECT_EQ(DDEHandler::GetPendingAccessCode(), "TWO");
}

// Asks the relay for its running total of lookups, so callers compare the values before and after
// a step. std::stoi stops at the newline that print adds; a failed query gives -1.
int RelayLookups(const vxtest::PyServer& relay) {
  const vxtest::ProcessResult count = vxtest::RunPython(
      "import sys, urllib.request\nprint(urllib.request.urlopen(sys.argv[1]).read().decode())", {relay.Url("/count")});
  return count.exitCode == 0 ? std::stoi(count.output) : -1;
}

TEST_F(DDEHandlerTest, HostileRelayAnswersAreReportedOnceEach) {
  vxtest::PyServer relay("room_relay.py", {StateProcessorRegister::GetProcessorHash()});
  ASSERT_TRUE(relay.Running());
  std::string base = relay.Url("");
  // The setting is stored without a trailing slash. The empty check comes first because back() is
  // undefined on an empty string.
  if (!base.empty() && base.back() == '/') base.pop_back();
  ConfigManager::SetVariable("relayBaseAddress", base);
  // The last two codes expect no lookup: a slash or a byte outside ASCII is refused before the
  // relay is asked. The box shows the byte 0xff as a question mark.
  const struct {
    const char* code;
    int lookups;
    const char* caption;  // null: no box
    const char* text;
  } cases[] = {
      {"NOPE", 1, "Invalid Access Code", "Could not find a server with access code: NOPE"},
      {"BROKEN", 1, "Invalid Access Code", "Could not find a server with access code: BROKEN"},
      {"WRONG", 1, "Incompatible Server Version", "This version of Voxenta is not compatible with the selected server."},
      // A compatible room is still not joined without the user's word.
      {"GOOD", 1, nullptr, nullptr},
      {"../x", 0, "Invalid Access Code", "Could not find a server with access code: ../x"},
      {"a\xff", 0, "Invalid Access Code", "Could not find a server with access code: a?"},
  };
  DDEHandler handler(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const int before = RelayLookups(relay);
    Execute(std::string("x::") + c.code);
    ASSERT_TRUE(RunChecks(handler));
    // RunChecks may run many frames for one code, so the exact difference shows that the request
    // isn't repeated per frame.
    EXPECT_EQ(RelayLookups(relay), before + c.lookups);
    const std::vector<Platform::MessageBoxRequest> boxes = TakeBoxes();
    if (!c.caption) {
      EXPECT_TRUE(boxes.empty());
      continue;
    }
    // An assertion rather than an expectation, because the next lines index the first box.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, c.caption);
    EXPECT_EQ(boxes[0].text, c.text);
  }

  // A slow relay holds no frame; a code that arrives meanwhile waits its turn.
  Execute("x::SLOW");
  // This call takes SLOW out of the pending slot and starts its lookup. Without it NOPE would
  // replace SLOW, and the relay would not be asked about SLOW.
  handler.CheckForPrivateServerLaunch();
  Execute("x::NOPE");
  const Clock::time_point start = Clock::now();
  for (int frame = 0; frame < 20; ++frame) {
    handler.CheckForPrivateServerLaunch();
    TaskManager::GetInstance()->Update();
  }
  // The twenty frames have no sleep of their own, so a frame that waited for the relay's 3 s
  // answer would break the 2 s bound.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));  // the relay answers after 3 s
  EXPECT_TRUE(handler.IsLookupRunning());
  // One lookup runs at a time: NOPE stays in the slot until SLOW is answered.
  EXPECT_EQ(DDEHandler::GetPendingAccessCode(), "NOPE");
  ASSERT_TRUE(RunChecks(handler));
  // One box for SLOW and one for NOPE, so the waiting code was neither lost nor merged.
  EXPECT_EQ(TakeBoxes().size(), 2u);
}

// A room named by another program is joined once the user answers yes.
class DDEJoinTest : public vxtest::ShippedSessionTest {
 protected:
  void TearDown() override {
    // The session ends while CaptureBox is still installed, so a box raised during shutdown is
    // captured too.
    vxtest::EndCoreSession(m_core);
    DDEHandler::Free();
    Platform::SetMessageBoxHandler(m_previousBoxes);
    vxtest::ShippedSessionTest::TearDown();
  }
  std::unique_ptr<Core> m_core;
  // The initialiser installs CaptureBox when the fixture is constructed, before SetUp runs, and
  // keeps the old handler for TearDown.
  Platform::MessageBoxHandler m_previousBoxes = Platform::SetMessageBoxHandler(&CaptureBox);
};

TEST_F(DDEJoinTest, ARoomIsJoinedOnlyAfterTheUserSaysYes) {
  vxtest::PyServer relay("room_relay.py", {StateProcessorRegister::GetProcessorHash()});
  ASSERT_TRUE(relay.Running());
  std::string base = relay.Url("");
  if (!base.empty() && base.back() == '/') base.pop_back();
  ConfigManager::SetVariable("relayBaseAddress", base);
  m_core = std::make_unique<Core>(glm::ivec2(72, 72));
  MultiplayerClient& client = *m_core->GetMultiplayerClient();
  ConfirmationPrompt& prompt = *m_core->GetConfirmationPrompt();
  DDEHandler handler(m_core.get());
  // Sends a code and pumps frames until its lookup is over or ten seconds pass. It reports no
  // timeout itself; the assertion on the prompt that follows catches one.
  auto lookUp = [&](const std::string& code) {
    Execute("x::" + code);
    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    do {
      DDEHandler::ProcessRequests();
      handler.CheckForPrivateServerLaunch();
      TaskManager::GetInstance()->Update();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while ((handler.IsLookupRunning() || DDEHandler::IsAccessCodePending()) && Clock::now() < end);
  };
  // "No" leaves the client alone.
  lookUp("GOOD");
  ASSERT_TRUE(prompt.IsActive());
  EXPECT_EQ(client.GetState(), MultiplayerClient::Disconnected);
  ASSERT_TRUE(prompt.GetRejectButton()->onRelease);
  // Calling onRelease stands for pressing the button.
  prompt.GetRejectButton()->onRelease();
  EXPECT_EQ(client.GetState(), MultiplayerClient::Disconnected);
  // "Yes" joins the room the relay named.
  lookUp("GOOD");
  // A rejection isn't remembered: the same code is looked up again and asks again.
  ASSERT_TRUE(prompt.IsActive());
  ASSERT_TRUE(prompt.GetAcceptButton()->onRelease);
  prompt.GetAcceptButton()->onRelease();
  EXPECT_EQ(client.GetState(), MultiplayerClient::Connected);
  // 0x7F000001 is the IPv4 loopback address with its first octet, 127, in the top byte.
  EXPECT_EQ(client.GetServerInfo().address, 0x7F000001u);
  EXPECT_TRUE(client.HasPacketManagers());
  client.Disconnect();
  client.Deinit();
  EXPECT_TRUE(TakeBoxes().empty());
}

// Joining a room ends a narration that plays locally and a voice note.
TEST_F(DDEJoinTest, JoiningStopsAPlayingNarrationAndAVoiceNote) {
  vxtest::PyServer relay("room_relay.py", {StateProcessorRegister::GetProcessorHash()});
  ASSERT_TRUE(relay.Running());
  std::string base = relay.Url("");
  if (!base.empty() && base.back() == '/') base.pop_back();
  ConfigManager::SetVariable("relayBaseAddress", base);
  m_core = std::make_unique<Core>(glm::ivec2(72, 72));
  m_core->GetNarrationLibrary()->ReloadLibrary();
  QX::FileHandle stream(new MemoryFileAppenable());
  // The narration's data is twelve bytes: 60.0 as an eight-byte double, then a 32-bit zero. Sixty
  // seconds is well above the ten-second limit of the lookup loop below.
  const double time = 60.0;
  const uint32_t empty = 0;
  stream.Write(reinterpret_cast<const char*>(&time), 8);
  stream.Write(reinterpret_cast<const char*>(&empty), 4);
  m_core->GetNarrationLibrary()->CreateNarrationFile(1, "Long", stream, 60, {}, {},
                                                     QX::FileHandle(new MemoryFileAppenable()));
  NarrationPlayer& player = *m_core->GetNarrationPlayer();
  ASSERT_TRUE(player.Play("Long"));
  AudioRecorder& recorder = *m_core->GetAudioRecorder();
  ASSERT_TRUE(recorder.Start());
  DDEHandler handler(m_core.get());
  Execute("x::GOOD");
  const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
  do {
    DDEHandler::ProcessRequests();
    handler.CheckForPrivateServerLaunch();
    TaskManager::GetInstance()->Update();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while ((handler.IsLookupRunning() || DDEHandler::IsAccessCodePending()) && Clock::now() < end);
  ConfirmationPrompt& prompt = *m_core->GetConfirmationPrompt();
  ASSERT_TRUE(prompt.IsActive());
  EXPECT_EQ(player.GetState(), NarrationPlayer::Playing) << "asking alone stops nothing";
  EXPECT_EQ(recorder.GetIsRecording(), 1);
  prompt.GetAcceptButton()->onRelease();
  EXPECT_EQ(player.GetState(), NarrationPlayer::Idle);
  EXPECT_EQ(recorder.GetIsRecording(), 0);
  // The voice note is ended, not thrown away: its recording remains as one file.
  EXPECT_EQ(recorder.GetRecordingFiles().size(), 1u);
  EXPECT_EQ(m_core->GetMultiplayerClient()->GetState(), MultiplayerClient::Connected);
  m_core->GetMultiplayerClient()->Disconnect();
  m_core->GetMultiplayerClient()->Deinit();
  EXPECT_TRUE(TakeBoxes().empty());
}

// Sends one text with nngcat while the frame loop pumps; nngcat's output.
std::string SendWithNngcat(DDEHandler& handler, const std::string& text) {
  // nngcat waits for an answer that this thread has to produce by pumping, so it runs on another
  // thread. Capturing text by reference is sound because the future is collected before the
  // function returns.
  std::future<vxtest::ProcessResult> run = std::async(std::launch::async, [&text] {
    return vxtest::RunProcess({"nngcat", "--pair0", "--dial", Platform::DdeServiceAddress("Voxenta"), "--data",
                               text, "--recv-timeout", "1", "--quoted"});
  });
  // The 2 ms wait both paces the frames and notices when nngcat has ended.
  while (run.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    DDEHandler::ProcessRequests();
    handler.CheckForCorvaneLaunch();
  }
  // A pair socket serves one peer at a time: let this one's pipe go.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  DDEHandler::ProcessRequests();
  return run.get().output;
}

TEST_F(DDEHandlerTest, RequestsArriveThroughThePerUserSocket) {
  DDEHandler::Init();
  EXPECT_TRUE(TakeBoxes().empty());
  const std::string file = Platform::DdeServiceAddress("Voxenta").substr(6);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  LinkRecorder host;
  DDEHandler handler(nullptr);
  handler.SetCorvaneLinkCallback(&host);
  // The answer is a single byte of value 1, which --quoted prints as an escape.
  EXPECT_NE(SendWithNngcat(handler, "x::CODE").find("\"\\x01\""), std::string::npos);
  EXPECT_EQ(DDEHandler::GetPendingAccessCode(), "CODE");
  // A text that yields nothing is still answered, and the code already pending stays.
  EXPECT_NE(SendWithNngcat(handler, "a:b").find("\"\\x01\""), std::string::npos);
  EXPECT_EQ(DDEHandler::GetPendingAccessCode(), "CODE");
  SendWithNngcat(handler, "a::corvane::b");
  SendWithNngcat(handler, "a::corvane::c");
  EXPECT_TRUE(host.links.empty());
  handler.SetCorvaneCheckEnabled(true);
  handler.CheckForCorvaneLaunch();
  EXPECT_EQ(host.links, std::vector<std::string>({"a::corvane::b"}));

  // The service has one owner at a time.
  const uint32_t second = Platform::DdeInitialize(&DDEHandler::OnTransaction);
  // Initialising a second instance is allowed; claiming the name is what fails while the first
  // instance holds it.
  EXPECT_FALSE(Platform::DdeNameService(second, "Voxenta", "Voxenta_DDE"));
  Platform::DdeUninitialize(second);
}

// Without a runtime folder the socket lives in a folder of the user's own,
// and a folder that others can enter is not used.
TEST_F(DDEHandlerTest, WithoutARuntimeFolderAPrivateFolderServes) {
  unsetenv("XDG_RUNTIME_DIR");
  const fs::path file = Platform::DdeServiceAddress("Voxenta").substr(6);
  EXPECT_EQ(file.parent_path().filename(), "Voxenta-" + std::to_string(::getuid()));
  // The folder already exists here, so asking for the address is enough to create it, with access
  // for its owner alone.
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  const uint32_t instance = Platform::DdeInitialize(&DDEHandler::OnTransaction);
  EXPECT_TRUE(Platform::DdeNameService(instance, "Voxenta", "Voxenta_DDE"));
  // Releases the name, so that the refusal below comes from the folder's permissions and not from
  // an earlier owner.
  Platform::DdeUninitialize(instance);

  // One extra bit, 0700 to 0701, is enough for the folder to be refused.
  fs::permissions(file.parent_path(), fs::perms::others_exec, fs::perm_options::add);
  const uint32_t opened = Platform::DdeInitialize(&DDEHandler::OnTransaction);
  EXPECT_FALSE(Platform::DdeNameService(opened, "Voxenta", "Voxenta_DDE"));
  Platform::DdeUninitialize(opened);
}

// Even with the socket file opened up, a peer of another user is dropped
// before it is attached.
TEST_F(DDEHandlerTest, AnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  DDEHandler::Init();
  const fs::path file = Platform::DdeServiceAddress("Voxenta").substr(6);
  // Adds search permission from the socket's folder up to and including Home(), so that the other
  // user can reach the file. The socket must lie below the parent of Home(), or the walk would not
  // end.
  for (fs::path folder = file.parent_path(); folder != fs::path(Home()).parent_path(); folder = folder.parent_path()) {
    fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
  }
  // Connecting to a Unix socket needs write permission on its file. Without this the system itself
  // would refuse the child, and the service's own check would go untested.
  fs::permissions(file, fs::perms::all, fs::perm_options::add);
  std::future<vxtest::ProcessResult> run = std::async(std::launch::async, [] {
    // Clearing the supplementary groups as well keeps the child from holding on to root's group
    // rights.
    return vxtest::RunProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "nngcat", "--pair0",
                               "--dial", Platform::DdeServiceAddress("Voxenta"), "--data", "x::INTRUDER",
                               "--recv-timeout", "1", "--quoted"});
  });
  while (run.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) DDEHandler::ProcessRequests();
  const vxtest::ProcessResult result = run.get();
  // It reached the socket (nngcat dialled and sent) but got no answer.
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output.find("\\x01"), std::string::npos) << result.output;
  EXPECT_NE(DDEHandler::GetPendingAccessCode(), "INTRUDER");
}

}  // namespace
