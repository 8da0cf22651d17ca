// Real session clients against the real session server, over sockets on
// 127.0.0.1: the server takes any free UDP port, its stream links a free
// range of 32 ports (clients reach slot s at base + s).
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <glm/mat4x4.hpp>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "configsettings/configmanager.h"
#include "multiplayer/multiplayerclient.h"
#include "multiplayer/multiplayerserver.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/largerecordstore.h"
#include "statesync/worldstate.h"
#include "support/logcapture.h"
#include "support/polling.h"
#include "support/records.h"
#include "support/temphome.h"
#include "taskmanager/taskmanager.h"

namespace {

using StateSync::WorldState;
using vxtest::Append;
using vxtest::Record;
using vxtest::UserEntry;
constexpr auto Pattern = vxtest::PatternBytes;
using Store = StateSync::LargeRecordStore;

std::string Text(const std::string& text) {
  std::string bytes;
  Append(bytes, static_cast<int32_t>(text.size()));
  return bytes + text;
}

glm::mat4 Moved(float x) {
  glm::mat4 matrix(1.0f);
  matrix[3] = glm::vec4(x, 2.0f * x, 3.0f, 1.0f);
  return matrix;
}

// The client sends one change record through its own datagram builder (one
// datagram, or fragments of one sequence for a large record).
void Send(MultiplayerClient& client, const std::string& record) {
  QX::FileHandle file(new MemoryFileAppenable());
  file.Write(record.data(), record.size());
  client.WritePendingPacketFragments(file, true);
}

std::string FileBytes(const QX::FileHandle& file) {
  if (!file.Valid()) return {};
  QX::FileHandle handle = file;
  std::string bytes(handle.GetSize(), '\0');
  const size_t position = handle.Tell();
  handle.Seek(0);
  size_t read = 0;
  handle.Read(bytes.data(), bytes.size(), &read);
  handle.Seek(position);
  bytes.resize(read);
  return bytes;
}

std::string SectionForm(const WorldState& state) {
  QX::FileHandle form(new MemoryFileAppenable());
  QXSerialisation::WriteWorldStateSections(form, state.GetLargeRecordStore());
  return std::string(form.GetPointerConst(), form.GetSize());
}

int ThreadCount() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

// A base port whose 32 stream ports are free on 127.0.0.1 right now.
uint16_t FreeStreamBase(std::mt19937& random) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const uint16_t base = static_cast<uint16_t>(20000 + random() % 30000);
    std::vector<int> held;
    bool free = true;
    for (int slot = 0; slot < MultiplayerServer::kSlots && free; ++slot) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(base + slot));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      if (fd >= 0) held.push_back(fd);
    }
    for (const int fd : held) close(fd);
    if (free) return base;
  }
  return 0;
}

// A live server and the session clients of one test, each with a world state.
// True when nothing but the avatar records, which a connected client
// publishes in every frame, waits to be acknowledged.
bool OnlyAvatarRecordsQueued(const MultiplayerClient& client) {
  for (const uint32_t type : vxtest::QueuedRecordTypes(client)) {
    switch (type) {
      case IStateProcessor::MutedUsers:
      case IStateProcessor::UserAffiliations:
      case IStateProcessor::UserAvatarURLs:
      case IStateProcessor::UserAvatarVersions:
      case IStateProcessor::UserColors:
      case IStateProcessor::UserNames:
        continue;
      default:
        return false;
    }
  }
  return true;
}

class LiveSession : public vxtest::SettingsHomeTest {
 protected:
  struct User {
    WorldState world;
    std::unique_ptr<MultiplayerClient> client;
    std::atomic<int64_t> wallClock{0};
  };

  void SetUp() override {
    SettingsHomeTest::SetUp();
    ConfigManager::SetVariable("multiplayerServerPort", 0);
    ConfigManager::SetVariable("multiplayerBindAddress", "127.0.0.1");
    ConfigManager::SetVariable("relayBaseAddress", "");
    ConfigManager::SetVariable("localUDP", 0);
    ConfigManager::SetVariable("multiplayerDiscoveryAddress", "127.0.0.1");
    ConfigManager::SetVariable("multiplayerClientTCPFirstPort", 0);
    ConfigManager::SetVariable("multiplayerClientTCPLastPort", 0);
    m_server = std::make_unique<MultiplayerServer>();
    m_server->SetClock([this] { return m_serverNow.load(); });
  }
  void TearDown() override {
    m_users.clear();
    m_server.reset();
    SettingsHomeTest::TearDown();
  }

  // Runs the server on a free stream range; clients then find its UDP port
  // in the setting.
  bool Start(const std::string& name = "live room") {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const uint16_t base = FreeStreamBase(m_random);
      if (base == 0) continue;
      ConfigManager::SetVariable("multiplayerServerPort", 0);
      ConfigManager::SetVariable("multiplayerTCPBasePort", int(base));
      if (m_server->Run(name)) {
        ConfigManager::SetVariable("multiplayerServerPort", int(m_server->GetUDPPort()));
        return true;
      }
    }
    return false;
  }

  User& AddUser() {
    m_users.push_back(std::make_unique<User>());
    User& user = *m_users.back();
    user.world.Reset();
    user.wallClock = std::time(nullptr);
    user.client = std::make_unique<MultiplayerClient>(&user.world);
    user.client->SetWallClock([&user] { return user.wallClock.load(); });
    return user;
  }

  // Leaves as the multiplayer tool does.
  static void Leave(User& user) {
    user.client->Disconnect();
    user.client->Deinit();
  }
  // Moves the server's clock on by 11 s, so that users silent since before
  // are removed while the ones still talking stay; between() sees the
  // moment 6 s on.
  void OutwaitSilentUsers(const std::function<void()>& between = {}) {
    // Datagrams already sent are taken in on the old clock first.
    FramesFor(std::chrono::milliseconds(100));
    m_serverNow += 6;
    FramesFor(std::chrono::milliseconds(150));
    if (between) between();
    m_serverNow += 5;
  }

  // One frame of every connected client.
  void Frame() {
    for (auto& user : m_users) {
      if (user->client->GetState() != MultiplayerClient::Disconnected) user->client->Update(0.016f);
    }
  }
  // Frames until done() holds (at most 10 s).
  template <typename Done>
  bool Frames(Done&& done) {
    return vxtest::PollUntil(
        [&] {
          Frame();
          return done();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(4));
  }
  void FramesFor(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      Frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
  }

  // Finds the server by discovery and joins it; done when the client holds a
  // state of the server and its stream link is open.
  User& Join(const std::string& code = "") { return Join(AddUser(), code); }
  User& Join(User& user, const std::string& code = "") {
    MultiplayerClient& client = *user.client;
    client.Init();
    client.DiscoverLocalServers();
    EXPECT_TRUE(Frames([&] { return !client.GetLocalServerList().empty(); })) << "no discovery reply";
    if (client.GetLocalServerList().empty()) return user;
    client.Connect(client.GetLocalServerList().front(), code);
    EXPECT_EQ(client.GetState(), MultiplayerClient::Connected);
    EXPECT_TRUE(Frames([&] { return client.GetCurrentStateId() != 0 && client.GetUserId() > 0; }))
        << "no world state from the server";
    EXPECT_FALSE(client.GetShowTCPWarning());
    return user;
  }

  std::unique_ptr<MultiplayerServer> m_server;
  std::vector<std::unique_ptr<User>> m_users;
  std::atomic<uint64_t> m_serverNow{1000};
  std::mt19937 m_random{std::random_device{}()};
};

TEST_F(LiveSession, DiscoveryJoinsOnlyWithTheCodeAndAStoppedServerIsNoticed) {
  // Logging is caught before the server thread logs.
  vxtest::LogCapture log;
  m_server->SetAccessCode("room7");
  ASSERT_TRUE(Start("coded room"));
  User& user = AddUser();
  MultiplayerClient& client = *user.client;
  client.Init();
  client.DiscoverLocalServers();
  ASSERT_TRUE(Frames([&] { return !client.GetLocalServerList().empty(); }));
  const ServerInfo found = client.GetLocalServerList().front();
  EXPECT_EQ(found.name, "coded room");
  EXPECT_EQ(found.address, 0x7F000001u);
  // A wrong code leaves the client outside; the right one joins slot 1.
  client.Connect(found, "room8");
  EXPECT_EQ(client.GetState(), MultiplayerClient::Initialised);
  client.Connect(found, "room7");
  ASSERT_EQ(client.GetState(), MultiplayerClient::Connected);
  ASSERT_TRUE(Frames([&] { return client.GetCurrentStateId() != 0; }));
  EXPECT_EQ(client.GetUserId(), 1);

  // The server goes; the client counts the silence on its own clock.
  m_server->Stop();
  FramesFor(std::chrono::milliseconds(100));
  user.wallClock += 5;
  Frame();
  EXPECT_EQ(client.GetState(), MultiplayerClient::Connected);
  user.wallClock += 1;
  Frame();
  EXPECT_EQ(client.GetState(), MultiplayerClient::Disconnected);
  EXPECT_FALSE(client.HasPacketManagers());
  EXPECT_EQ(log.Count("C: Lost connection with coded room (127.0.0.1)"), 1) << log.Text();
}

TEST_F(LiveSession, TwoUsersShareHeadNameAndImageAndALaterThirdGetsTheImage) {
  ASSERT_TRUE(Start());
  User& a = Join();
  User& b = Join();
  ASSERT_EQ(a.client->GetUserId(), 1);
  ASSERT_EQ(b.client->GetUserId(), 2);

  // Per-user records name slot 31; the server makes them the sender's. The
  // clients publish their name from the settings in every frame.
  ConfigManager::SetVariable("avatarName", "Ada from slot one");
  const glm::mat4 head = Moved(7.0f);
  Send(*a.client, Record(uint32_t{IStateProcessor::HeadTransform}, uint32_t{31}, head));
  Send(*a.client, Record(uint32_t{IStateProcessor::UserNames}, uint32_t{31}) + Text("Ada from slot one"));
  ASSERT_TRUE(Frames([&] {
    return b.world.Read<glm::mat4>(360) == head &&
           UserEntry(a.world, Store::USER_NAMES, 1) == "Ada from slot one";
  })) << "head and name did not travel";
  EXPECT_EQ(UserEntry(b.world, Store::USER_NAMES, 1), "Ada from slot one");
  EXPECT_EQ(b.world.Read<glm::mat4>(WorldState::HEAD_TRANSFORM + 31 * 64), glm::mat4(0.0f));
  EXPECT_EQ(UserEntry(b.world, Store::USER_NAMES, 31), "");

  // A 5 MB image from the first user reaches the second whole, once.
  const std::string image = Pattern(5 << 20, 3);
  QX::FileHandle file(new MemoryFileAppenable());
  file.Write(image.data(), image.size());
  a.client->UpdateSupplementalImage("scan.png", file);
  ASSERT_TRUE(Frames([&] { return b.world.GetSupplementalImageName() == "scan.png"; })) << "no image";
  EXPECT_TRUE(FileBytes(b.world.GetSupplementalImage()) == image);
  b.world.SetSupplementalImage("", QX::FileHandle());

  // A third user gets it when it joins; the others do not get it again.
  User& c = Join();
  EXPECT_EQ(c.client->GetUserId(), 3);
  ASSERT_TRUE(Frames([&] { return c.world.GetSupplementalImageName() == "scan.png"; }))
      << "no image for the third";
  EXPECT_TRUE(FileBytes(c.world.GetSupplementalImage()) == image);
  FramesFor(std::chrono::milliseconds(300));
  EXPECT_EQ(b.world.GetSupplementalImageName(), "");
  EXPECT_EQ(c.world.Read<glm::mat4>(360), head);
}

TEST_F(LiveSession, AcknowledgedStatesComeAsDeltasAndEndEqualToTheServers) {
  vxtest::LogCapture log;
  ASSERT_TRUE(Start());
  User& a = Join();
  User& b = Join();
  // The first user changes the scene every frame, so its datagrams carry
  // acknowledgements of the states it installed.
  glm::mat4 last(1.0f);
  for (int frame = 1; frame <= 40; ++frame) {
    last = Moved(float(frame));
    Send(*a.client, Record(uint32_t{IStateProcessor::ProjectTransformation}, last));
    if (frame % 10 == 0)
      Send(*a.client,
           Record(uint32_t{IStateProcessor::UserGeometry}, uint32_t{1}) + Text(Pattern(600 * frame, frame)));
    Frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Quiet (header-only datagrams still carry acknowledgements), until every
  // change is acknowledged and both hold the same state; the worlds stay as
  // they are without frames.
  ASSERT_TRUE(Frames([&] {
    return OnlyAvatarRecordsQueued(*a.client) &&
           a.client->GetCurrentStateId() == b.client->GetCurrentStateId() &&
           b.world.Read<glm::mat4>(WorldState::PROJECT_TRANSFORMATION) == last &&
           UserEntry(b.world, Store::USER_GEOMETRY, 1) == Pattern(600 * 40, 40);
  }));
  m_server->Stop();
  EXPECT_EQ(log.Count("C: Dropped"), 0) << log.Text();

  // Both users acknowledged a recent state (their base for deltas): every
  // connected client sends update datagrams, its avatar records at least.
  const auto& clients = m_server->GetClients();
  uint32_t ackedA = 0, ackedB = 0;
  for (const auto& [key, record] : clients) (record.slot == 1 ? ackedA : ackedB) = record.acknowledgedState;
  EXPECT_NE(ackedA, 0u);
  EXPECT_LT(m_server->GetStateId() - ackedA, MultiplayerServer::kMaxDeltaAge);
  EXPECT_NE(ackedB, 0u);
  EXPECT_LT(m_server->GetStateId() - ackedB, MultiplayerServer::kMaxDeltaAge);

  // Patched and full states agree with each other and with the server's.
  ASSERT_EQ(a.client->GetCurrentStateId(), b.client->GetCurrentStateId());
  EXPECT_TRUE(std::memcmp(a.world.GetFixedBlock(), b.world.GetFixedBlock(), WorldState::kFixedBlockSize) ==
              0);
  EXPECT_TRUE(SectionForm(a.world) == SectionForm(b.world));
  WorldState& server = m_server->GetWorldState();
  std::string mine(reinterpret_cast<const char*>(a.world.GetFixedBlock()), WorldState::kFixedBlockSize);
  std::string theirs(reinterpret_cast<const char*>(server.GetFixedBlock()), WorldState::kFixedBlockSize);
  // The tick counter moved on with the server's last ticks.
  mine.replace(WorldState::SERVER_TICK, 4, 4, '\0');
  theirs.replace(WorldState::SERVER_TICK, 4, 4, '\0');
  EXPECT_TRUE(mine == theirs);
  EXPECT_TRUE(SectionForm(a.world) == SectionForm(server));
  EXPECT_EQ(a.world.Read<glm::mat4>(WorldState::PROJECT_TRANSFORMATION), last);
  EXPECT_EQ(UserEntry(b.world, Store::USER_GEOMETRY, 1), Pattern(600 * 40, 40));
}

TEST_F(LiveSession, VoiceReachesTheOthersAndThePresenterHoldsTheSessionUntilLeaving) {
  ASSERT_TRUE(Start());
  User& a = Join();
  User& b = Join();

  // A voice record (larger than a datagram) from the first user, naming slot 9.
  const std::string samples = Pattern(2708, 5);
  Send(*a.client,
       Record(uint32_t{IStateProcessor::UserAudioBuffer}, uint32_t{9}, 12.5, uint32_t{2708}) + samples);
  const auto voice = [](const WorldState& world, int slot) {
    return std::string(
        reinterpret_cast<const char*>(world.GetAudioBlock()) + slot * WorldState::kVoiceRecordSize, 2708);
  };
  ASSERT_TRUE(Frames([&] { return voice(b.world, 1) == samples; })) << "no voice at the second user";
  double time = 0.0;
  std::memcpy(&time, b.world.GetAudioBlock() + WorldState::kVoiceRecordSize + WorldState::kVoiceTimeOffset,
              8);
  EXPECT_EQ(time, 12.5);
  EXPECT_EQ(voice(b.world, 9), std::string(2708, '\0'));
  EXPECT_TRUE(Frames([&] { return voice(a.world, 1) == samples; }))
      << "the speaker's own voice comes back too";

  // While the first user presents, the second user's global changes go
  // nowhere and the presenter's are shared.
  Send(*a.client, Record(uint32_t{IStateProcessor::NarrationMenuState}, uint16_t{1 * 256 + 4}));
  ASSERT_TRUE(
      Frames([&] { return b.world.Read<uint16_t>(WorldState::NARRATION_MENU_STATE) == 1 * 256 + 4; }));
  Send(*b.client, Record(uint32_t{IStateProcessor::ProjectTransformation}, Moved(5.0f)));
  FramesFor(std::chrono::milliseconds(150));
  Send(*a.client, Record(uint32_t{IStateProcessor::ProjectTransformation}, Moved(6.0f)));
  ASSERT_TRUE(
      Frames([&] { return b.world.Read<glm::mat4>(WorldState::PROJECT_TRANSFORMATION) == Moved(6.0f); }));
  ASSERT_TRUE(Frames([&] { return OnlyAvatarRecordsQueued(*b.client); }));
  EXPECT_EQ(b.world.Read<glm::mat4>(WorldState::PROJECT_TRANSFORMATION), Moved(6.0f));

  // The presenter leaves: after 11 silent seconds of the server's clock it is
  // removed (the second user speaks up in between), and the session is free.
  Leave(a);
  OutwaitSilentUsers([&] {
    EXPECT_EQ(b.world.Read<uint8_t>(WorldState::INACTIVE_USERS + 1), 1);
    EXPECT_EQ(b.world.Read<uint8_t>(WorldState::INACTIVE_USERS + 2), 0);
  });
  ASSERT_TRUE(Frames([&] { return b.client->GetClientSlots() == (1u << 2); }))
      << "the presenter was not removed";
  EXPECT_TRUE(Frames([&] { return b.world.Read<uint16_t>(WorldState::NARRATION_MENU_STATE) == 0; }));
  Send(*b.client, Record(uint32_t{IStateProcessor::ProjectTransformation}, Moved(8.0f)));
  EXPECT_TRUE(Frames([&] {
    return OnlyAvatarRecordsQueued(*b.client) &&
           b.world.Read<glm::mat4>(WorldState::PROJECT_TRANSFORMATION) == Moved(8.0f);
  }));
}

TEST_F(LiveSession, ARejoiningUserGetsItsSlotAndTheImageAndTheLastLeavingClearsTheProject) {
  ASSERT_TRUE(Start());
  User& a = Join();
  User& b = Join();
  Send(*a.client, Record(uint32_t{IStateProcessor::OpenedProject}) + Text("stent"));
  const std::string image = Pattern(300000, 9);
  QX::FileHandle file(new MemoryFileAppenable());
  file.Write(image.data(), image.size());
  b.client->UpdateSupplementalImage("first.png", file);
  const auto opened = [](const WorldState& world) {
    std::string name = "<unread>";
    world.GetLargeRecordStore().Read(Store::OPENED_PROJECT, name);
    return name;
  };
  ASSERT_TRUE(Frames(
      [&] { return a.world.GetSupplementalImageName() == "first.png" && opened(b.world) == "stent"; }));

  // The second user leaves and is removed; it comes back into its slot,
  // gets the image, and its stream link carries a new one to the other.
  Leave(b);
  OutwaitSilentUsers();
  ASSERT_TRUE(Frames([&] { return a.client->GetClientSlots() == (1u << 1); }));
  Join(b);
  EXPECT_EQ(b.client->GetUserId(), 2);
  ASSERT_TRUE(Frames([&] { return b.world.GetSupplementalImageName() == "first.png"; }));
  EXPECT_TRUE(FileBytes(b.world.GetSupplementalImage()) == image);
  b.client->UpdateSupplementalImage("second.png", file);
  ASSERT_TRUE(Frames([&] { return a.world.GetSupplementalImageName() == "second.png"; }));
  EXPECT_TRUE(FileBytes(a.world.GetSupplementalImage()) == image);

  // Everyone leaves: a newcomer finds no project and no image.
  Leave(a);
  Leave(b);
  OutwaitSilentUsers();
  FramesFor(std::chrono::milliseconds(100));
  User& c = Join();
  EXPECT_EQ(c.client->GetUserId(), 1);
  FramesFor(std::chrono::milliseconds(200));
  EXPECT_EQ(opened(c.world), "");
  EXPECT_EQ(c.world.GetSupplementalImageName(), "");
  EXPECT_EQ(a.world.GetSupplementalImageName(), "second.png");
}

TEST_F(LiveSession, StopMidTickWithLiveClientsLeavesNoThread) {
  TaskManager::GetInstance();
  const int baseline = ThreadCount();
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(Start("busy"));
    User& a = Join();
    Join();
    User& c = Join();
    // A large state, diffed for the first user every tick while it keeps
    // changing: ticks are busy when Stop comes.
    Send(*c.client,
         Record(uint32_t{IStateProcessor::UserGeometry}, uint32_t{3}) + Text(Pattern(200000, round)));
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(80 + 23 * round);
    int frame = 0;
    while (std::chrono::steady_clock::now() < end) {
      Send(*a.client, Record(uint32_t{IStateProcessor::ProjectTransformation}, Moved(float(++frame))));
      Send(*c.client, Record(uint32_t{IStateProcessor::UserNames}, uint32_t{3}) + Text(Pattern(40, frame)));
      Frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    m_server->Stop();
    EXPECT_FALSE(m_server->IsRunning());
    EXPECT_EQ(m_server->GetUDPPort(), 0);
    m_users.clear();
    EXPECT_EQ(ThreadCount(), baseline) << "round " << round;
  }
}

}  // namespace
