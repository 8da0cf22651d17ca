// The session server: against the client emulator (tests/oracles/session_client.py)
// over real sockets on 127.0.0.1, and in-process with a clock the test
// advances and ticks the test drives.
#include "multiplayer/multiplayerserver.h"
#include "multiplayer/detail/bdeltainternal.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glm/mat4x4.hpp>

#include "configsettings/configmanager.h"
#include "network/udppacketmanager.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/largerecordstore.h"
#include "statesync/stateprocessorregister.h"
#include "support/jsontext.h"
#include "support/logcapture.h"
#include "support/polling.h"
#include "support/records.h"
#include "support/pyserver.h"
#include "support/python.h"
#include "support/temphome.h"
#include "taskmanager/taskmanager.h"

namespace {

using StateSync::WorldState;
using vxtest::Append;
using vxtest::Record;
using vxtest::UserEntry;
constexpr auto Pattern = vxtest::PatternBytes;
using Store = StateSync::LargeRecordStore;

constexpr uint32_t kLoopback = 0x7F000001u;

// A datagram from 127.0.0.1:port.
Network::Packet Datagram(uint16_t port, uint8_t type, const std::string& body = {}, uint32_t sequence = 0,
                         uint32_t ack = 0, uint32_t ackBits = 0) {
  std::string bytes = "vx01";
  Append(bytes, sequence);
  Append(bytes, ack);
  Append(bytes, ackBits);
  Append(bytes, type);
  Append(bytes, uint8_t{0});
  Append(bytes, uint64_t{0});
  Append(bytes, uint32_t{0});
  Append(bytes, uint16_t{0});
  Append(bytes, uint16_t{1});
  bytes += body;
  Network::Packet packet(bytes.data(), uint16_t(bytes.size()));
  packet.SetDestination(port, kLoopback);
  return packet;
}

class ServerTest : public vxtest::SettingsHomeTest {
 protected:
  void SetUp() override {
    SettingsHomeTest::SetUp();
    ConfigManager::SetVariable("multiplayerServerPort", 0);
    ConfigManager::SetVariable("multiplayerTCPBasePort", 0);
    ConfigManager::SetVariable("multiplayerBindAddress", "127.0.0.1");
    ConfigManager::SetVariable("relayBaseAddress", "");
    m_server = std::make_unique<MultiplayerServer>();
  }
  void TearDown() override {
    m_server.reset();
    SettingsHomeTest::TearDown();
  }

  std::string TCPPorts() const {
    std::string ports;
    for (int slot = 0; slot < MultiplayerServer::kSlots; ++slot) {
      if (slot) ports += ',';
      ports += std::to_string(m_server->GetTCPPort(slot));
    }
    return ports;
  }
  // Runs a scenario of the emulator against the running server.
  std::map<std::string, std::string> Emulate(const std::string& scenario, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {scenario, std::to_string(m_server->GetUDPPort()), TCPPorts()};
    args.insert(args.end(), extra.begin(), extra.end());
    const vxtest::ProcessResult result = vxtest::RunOracle("session_client.py", args);
    EXPECT_ORACLE_OK(result);
    m_output = result.output;
    return vxtest::KeyValueLines(result.output);
  }

  std::unique_ptr<MultiplayerServer> m_server;
  std::string m_output;
};

// ---- against the emulator, with the server's own thread ----

TEST_F(ServerTest, EmulatorDiscoveryKeepAliveFragmentsStreamsAndFullSlots) {
  vxtest::LogCapture log;
  m_server->SetAccessCode("room42");
  ASSERT_TRUE(m_server->Run("host of the room"));
  auto out = Emulate("table");
  m_server->Stop();
  EXPECT_FALSE(m_server->IsRunning());
  EXPECT_EQ(m_server->GetUDPPort(), 0);

  // One reply, groupSize 0, three strings; the access code goes out as it is.
  EXPECT_EQ(out["discovery_replies"], "1") << m_output;
  EXPECT_EQ(out["discovery_group_size"], "0");
  EXPECT_EQ(out["discovery_name"], "host of the room");
  EXPECT_EQ(out["discovery_code"], "room42");
  EXPECT_EQ(out["discovery_hash"], StateProcessorRegister::GetProcessorHash());
  EXPECT_EQ(out["discovery_rest"], "0");
  // Discovery made no client: the first keep-alive takes slot 1 and its reply sequence 0.
  EXPECT_EQ(out["slot"], "1");
  EXPECT_EQ(out["keepalive_reply_sequence"], "0");
  EXPECT_EQ(out["keepalive_reply_slots"], "2");

  const WorldState& world = m_server->GetWorldState();
  // Fragments 2, 0, 1 joined in order; the record named slot 0, the sender holds 1.
  EXPECT_TRUE(UserEntry(world, Store::USER_NAMES, 1) == Pattern(3000, 1)) << "fragments misjoined";
  EXPECT_EQ(UserEntry(world, Store::USER_NAMES, 0), "") << "a record acted on another user's slot";
  // A new group of a type dropped the open group of that type only.
  EXPECT_TRUE(UserEntry(world, Store::USER_AFFILIATIONS, 1) == Pattern(2000, 3));
  // A keep-alive and a message in one stream chunk.
  EXPECT_EQ(UserEntry(world, Store::USER_GEOMETRY, 1), "geometry from the stream link");
  // 31 slots taken (bit 0 stays clear); the 32nd client was refused with the warning.
  EXPECT_EQ(out["crowd_answered"], "30");
  EXPECT_EQ(m_server->GetOccupiedSlots(), 0xFFFFFFFEu);
  EXPECT_TRUE(log.Contains("all slots full: IP: 127.0.0.1")) << log.Text();
  EXPECT_TRUE(log.Contains("S: Connected client: IP: 127.0.0.1"));
}

TEST_F(ServerTest, EmulatorDeltasAgainstAcknowledgedStatesAndVoice) {
  ASSERT_TRUE(m_server->Run("deltas"));
  auto out = Emulate("deltas");
  m_server->Stop();
  // Messages of several datagrams were seen, all laid out alike (the emulator checks).
  EXPECT_NE(out["layouts"], "") << m_output;
  EXPECT_NE(out["layouts"], "1") << "no message of several datagrams seen";
  // Voice of slots 0, 1 and 2 in every tick, each 1400 + 1400 + 46 bytes.
  EXPECT_NE(out["audio_ticks_with_slots_0_1_2"], "0") << m_output;
  EXPECT_EQ(out["audio_sizes"], "1400,1400,46");
  // A keep-alive's acknowledgement records no state: full states go on.
  EXPECT_EQ(out["after_keepalive_ack_bases"], "0") << m_output;
  // A type-104 acknowledgement: the next message's base; its patches give
  // what the other client got in full.
  EXPECT_NE(out["grow5000_acknowledged"], "0");
  EXPECT_EQ(out["grow5000_base"], out["grow5000_acknowledged"]) << m_output;
  EXPECT_EQ(out["grow5000_matches_full"], "1");
  // Block 2 grown by 5001 bytes: full blocks with base 0.
  EXPECT_EQ(out["grow5001_base"], "0") << m_output;
  EXPECT_EQ(out["grow5001_matches_full"], "1");
}

TEST_F(ServerTest, EmulatorSharesHeadNameAndSupplementalImage) {
  ASSERT_TRUE(m_server->Run("share"));
  auto out = Emulate("share", {std::to_string(5 << 20)});
  m_server->Stop();
  EXPECT_EQ(out["head_at_360"], "1") << m_output;
  EXPECT_EQ(out["name_in_slot_1"], "Ada from slot one");
  // The image reached the second client once, whole, and a later third one too.
  EXPECT_EQ(out["images_b"], "1") << m_output;
  EXPECT_EQ(out["image_b_intact"], "1");
  EXPECT_EQ(out["slot_c"], "3");
  EXPECT_EQ(out["images_c"], "1") << m_output;
  EXPECT_EQ(out["image_c_intact"], "1");
}

TEST_F(ServerTest, HostileDatagramsAndStreamsAreDroppedAndTheTickGoesOn) {
  vxtest::LogCapture log;
  ASSERT_TRUE(m_server->Run("hostile"));
  auto out = Emulate("bad");
  const uint32_t ticks = m_server->GetStateId();
  m_server->Stop();
  EXPECT_EQ(out["answered_after"], "1") << m_output;
  EXPECT_GT(ticks, 10u);
  // Nothing half-joined is kept past the caps: the one bad group left holds a fragment.
  EXPECT_LE(m_server->GetAssemblyCount(), 2u);
  // Rate-limited: far fewer lines than the 450 hostile datagrams.
  EXPECT_GT(log.Count("S: Dropped"), 0) << log.Text();
  EXPECT_LT(log.Count("S: Dropped"), 40) << log.Text();
  EXPECT_TRUE(log.Contains("more not reported") || log.Count("S: Dropped") < 10);
}

TEST_F(ServerTest, PortInUseMakesRunFailWithALogLine) {
  Network::UDPPacketManager holder(0, kLoopback);
  ASSERT_TRUE(holder.Start());
  ConfigManager::SetVariable("multiplayerServerPort", int(holder.GetLocalPort()));
  vxtest::LogCapture log;
  EXPECT_FALSE(m_server->Run("second"));
  EXPECT_FALSE(m_server->IsRunning());
  EXPECT_TRUE(log.Contains("cannot be bound")) << log.Text();
}

int ThreadCount() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

TEST_F(ServerTest, StopMidTickWithClientsLeavesNoThread) {
  // Clients that keep the server busy: each sends a keep-alive every 2 ms.
  std::vector<std::unique_ptr<Network::UDPPacketManager>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<Network::UDPPacketManager>(0, kLoopback));
    ASSERT_TRUE(clients.back()->Start());
  }
  // Everything that stays after a Stop exists before the baseline: the pool,
  // the clients' receive workers.
  ASSERT_TRUE(m_server->Run("busy"));
  for (auto& client : clients) {
    Network::Packet packet = Datagram(0, 100);
    packet.SetDestination(m_server->GetUDPPort(), kLoopback);
    client->Send(packet);
  }
  ASSERT_TRUE(vxtest::PollUntil([&] { return m_server->GetStateId() > 5; }));
  m_server->Stop();
  TaskManager::GetInstance();
  const int baseline = ThreadCount();
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(m_server->Run("busy"));
    const uint16_t port = m_server->GetUDPPort();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(60 + 17 * round);
    while (std::chrono::steady_clock::now() < end) {
      for (auto& client : clients) {
        Network::Packet packet = Datagram(0, 100);
        packet.SetDestination(port, kLoopback);
        client->Send(packet);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GT(m_server->GetClientInfo().size(), 0u);
    m_server->Stop();
    EXPECT_FALSE(m_server->IsRunning());
    EXPECT_EQ(ThreadCount(), baseline) << "round " << round;
  }
}

// ---- in-process: the test's clock and ticks ----

class ServerClockTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    m_server->SetClock([this] { return m_now; });
    m_server->SetManualTicks(true);
    ASSERT_TRUE(m_server->Run("clock"));
  }
  void Tick(int count = 1) {
    for (int i = 0; i < count; ++i) m_server->ServerLoop(0.02);
  }
  void Hello(uint16_t port) { m_server->HandlePacket(Datagram(port, 100)); }
  uint8_t SlotOf(uint16_t port) const {
    auto found = m_server->GetClients().find((uint64_t{port} << 32) | kLoopback);
    return found == m_server->GetClients().end() ? 0 : found->second.slot;
  }
  WorldState& World() { return m_server->GetWorldState(); }

  uint64_t m_now = 1000;
};

TEST_F(ServerClockTest, SilenceMarksInactiveThenRemovesTheClientAndItsPartialRecords) {
  vxtest::LogCapture log;
  Hello(5001);
  ASSERT_EQ(SlotOf(5001), 1);
  // Half a fragment group and half a stream message of the client.
  Network::Packet fragment = Datagram(5001, 104, Record(510u, 0u) + std::string(100, 'x'), 7);
  std::string bytes(fragment.GetData(), fragment.GetData() + fragment.GetSize());
  const uint16_t groupSize = 3;
  std::memcpy(bytes.data() + 32, &groupSize, 2);
  Network::Packet group(bytes.data(), uint16_t(bytes.size()));
  group.SetDestination(5001, kLoopback);
  m_server->HandlePacket(group);
  std::string partial;
  Append(partial, uint64_t{500});
  partial += Record(505u);
  Network::Packet chunk(partial.data(), uint16_t(partial.size()));
  chunk.SetDestination(40000, kLoopback);
  m_server->HandleStreamData(chunk, 1);
  EXPECT_EQ(m_server->GetAssemblyCount(), 2u);

  const struct {
    uint64_t silent;
    bool recorded, inactive;
  } cases[] = {{1, true, false}, {2, true, true}, {10, true, true}, {11, false, false}};
  for (const auto& step : cases) {
    m_now = 1000 + step.silent;
    Tick();
    EXPECT_EQ(SlotOf(5001) != 0, step.recorded) << "silent " << step.silent;
    if (step.recorded) {
      EXPECT_EQ(World().Read<uint8_t>(WorldState::INACTIVE_USERS + 1) != 0, step.inactive) << "silent " << step.silent;
    }
  }
  EXPECT_EQ(m_server->GetOccupiedSlots(), 0u);
  EXPECT_TRUE(log.Contains("S: Lost connection with client: IP: 127.0.0.1 Port: 5001 Slot: 1")) << log.Text();
  // Nothing of it is joined to the next client of the slot.
  EXPECT_EQ(m_server->GetAssemblyCount(), 0u);
}

TEST_F(ServerClockTest, LastLeavingResetsSharedProjectFieldsAndPresenterSlotFrees) {
  Hello(5001);
  Hello(5002);
  ASSERT_EQ(SlotOf(5002), 2);
  // Slot 2 presents; the shared project is open.
  m_server->HandlePacket(Datagram(5002, 104,
                                  Record(231u, uint16_t(2 * 256 + 5)) + Record(206u, int32_t(3)) +
                                      Record(210u, glm::ivec4(1, 2, 3, 4)) + Record(213u, int32_t(4))));
  std::string opened = Record(500u, int32_t(7));
  opened += "volume1";
  m_server->HandlePacket(Datagram(5002, 104, opened, 1));
  ASSERT_EQ(World().Read<uint16_t>(WorldState::NARRATION_MENU_STATE), 2 * 256 + 5);
  // While slot 2 presents, another user's global records are diverted.
  m_server->HandlePacket(Datagram(5001, 104, Record(206u, int32_t(9)), 1));
  EXPECT_EQ(World().Read<int32_t>(WorldState::SHADER_VARIANT), 3);

  // The presenter goes silent; the other stays.
  m_now += 11;
  Hello(5001);
  Tick();
  EXPECT_EQ(SlotOf(5002), 0);
  EXPECT_EQ(World().Read<int32_t>(WorldState::SHADER_VARIANT), 3) << "reset while a user stays";
  Tick();
  EXPECT_EQ(World().Read<uint16_t>(WorldState::NARRATION_MENU_STATE), 0) << "a freed presenter slot";

  // The last one leaves: the shared project is closed in that tick.
  m_now += 11;
  Tick();
  EXPECT_EQ(m_server->GetOccupiedSlots(), 0u);
  std::string name = "unchanged";
  World().GetLargeRecordStore().Read(Store::OPENED_PROJECT, name);
  EXPECT_EQ(name, "");
  EXPECT_EQ(World().Read<int32_t>(WorldState::SHADER_VARIANT), -1);
  EXPECT_EQ(World().Read<glm::ivec4>(WorldState::COLOR_MATRIX), glm::ivec4(-1));
  EXPECT_EQ(World().Read<int32_t>(WorldState::ATTACHED_COLOR_PALETTE), -1);
  EXPECT_EQ(World().GetSupplementalImageName(), "");
}

// The fragments of a record as a client sends them: after each header the
// record type, then the next 1362 bytes of the rest.
std::vector<Network::Packet> Fragments(uint16_t port, const std::string& record, uint32_t sequence) {
  const std::string type = record.substr(0, 4);
  const std::string rest = record.substr(4);
  const size_t room = 1400 - 38;
  const uint16_t count = uint16_t((rest.size() + room - 1) / room);
  std::vector<Network::Packet> packets;
  for (uint16_t id = 0; id < count; ++id) {
    Network::Packet base = Datagram(port, 104, type + rest.substr(id * room, room), sequence);
    std::string bytes(base.GetData(), base.GetData() + base.GetSize());
    std::memcpy(bytes.data() + 30, &id, 2);
    std::memcpy(bytes.data() + 32, &count, 2);
    packets.emplace_back(bytes.data(), uint16_t(bytes.size()));
    packets.back().SetDestination(port, kLoopback);
  }
  return packets;
}

TEST_F(ServerClockTest, HostileFragmentGroupsStayWithinTheMessageCap) {
  // A 1 MiB image limit: a client's groups hold at most 2 MiB.
  m_server->Stop();
  ConfigManager::SetVariable("supplementalImageMaxMiB", 1);
  ASSERT_TRUE(m_server->Run("caps"));
  vxtest::LogCapture log;
  Hello(5001);
  const std::string name = Pattern(2000000, 5);
  std::string record = Record(510u, 0u, int32_t(name.size())) + name;
  std::vector<Network::Packet> big = Fragments(5001, record, 10);
  for (size_t i = 0; i + 1 < big.size(); ++i) m_server->HandlePacket(big[i]);
  // Another group would pass the cap: refused, nothing kept of it.
  const std::string small = Record(511u, 0u, int32_t(100000)) + Pattern(100000, 6);
  for (const Network::Packet& packet : Fragments(5001, small, 11)) m_server->HandlePacket(packet);
  EXPECT_TRUE(log.Contains("groups would pass")) << log.Text();
  EXPECT_EQ(UserEntry(World(), Store::USER_AFFILIATIONS, 1), "");
  EXPECT_EQ(m_server->GetAssemblyCount(), 1u);
  // The big group completes; what it held is free again.
  m_server->HandlePacket(big.back());
  EXPECT_TRUE(UserEntry(World(), Store::USER_NAMES, 1) == name);
  for (const Network::Packet& packet : Fragments(5001, small, 12)) m_server->HandlePacket(packet);
  EXPECT_TRUE(UserEntry(World(), Store::USER_AFFILIATIONS, 1) == Pattern(100000, 6));
  // A group size no message may have is refused before anything is kept.
  Network::Packet huge = Fragments(5001, small, 13).front();
  std::string bytes(huge.GetData(), huge.GetData() + huge.GetSize());
  const uint16_t size = 65535;
  std::memcpy(bytes.data() + 32, &size, 2);
  Network::Packet refused(bytes.data(), uint16_t(bytes.size()));
  refused.SetDestination(5001, kLoopback);
  m_server->HandlePacket(refused);
  EXPECT_EQ(m_server->GetAssemblyCount(), 0u);
}

TEST_F(ServerClockTest, HostileFloodIsCappedPerTick) {
  Network::UDPPacketManager client(0, kLoopback);
  ASSERT_TRUE(client.Start());
  const uint32_t sent = MultiplayerServer::kMaxDatagramsPerTick + 4000;
  for (uint32_t sequence = 0; sequence < sent; ++sequence) {
    Network::Packet packet = Datagram(0, 104, {}, sequence);
    packet.SetDestination(m_server->GetUDPPort(), kLoopback);
    client.Send(packet);
    // Paced, so that the kernel's buffer does not drop what the server should.
    if (sequence % 256 == 255) {
      client.WaitUntilSent();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  client.WaitUntilSent();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  vxtest::LogCapture log;
  Tick();
  // The oldest beyond a tick's share are dropped with one line; the newest are taken.
  EXPECT_TRUE(log.Contains("datagrams: more than 16384 in one tick")) << log.Text();
  ASSERT_EQ(m_server->GetClients().size(), 1u);
  EXPECT_EQ(m_server->GetClients().begin()->second.remoteSequence, sent - 1);
  Tick();
  EXPECT_EQ(m_server->GetStateId(), 2u);
}

TEST_F(ServerClockTest, RecordsActOnTheSendersSlotOnly) {
  Hello(5001);
  Hello(5002);
  glm::mat4 head(2.0f);
  // Slot 2 claims slot 1's head and menus; the server binds both to slot 2.
  m_server->HandlePacket(Datagram(5002, 104, Record(204u, 1u, head) + Record(220u, 0xFFFFFFFFu), 1));
  EXPECT_EQ(World().Read<glm::mat4>(WorldState::HEAD_TRANSFORM + 2 * 64), head);
  EXPECT_EQ(World().Read<glm::mat4>(WorldState::HEAD_TRANSFORM + 1 * 64), glm::mat4(0.0f));
  EXPECT_EQ(World().Read<uint32_t>(WorldState::ARE_MENUS_OPEN), 1u << 2);
  m_server->HandlePacket(Datagram(5001, 104, Record(220u, 0u), 1));
  EXPECT_EQ(World().Read<uint32_t>(WorldState::ARE_MENUS_OPEN), 1u << 2) << "slot 1 closed slot 2's menus";

  // Stream links: bytes of slot 1's link from another address, or on a link
  // of a free slot, change nothing; a new connection starts a new message.
  auto chunk = [](uint32_t address, uint16_t port, const std::string& bytes) {
    Network::Packet packet(bytes.data(), uint16_t(bytes.size()));
    packet.SetDestination(port, address);
    return packet;
  };
  std::string message;
  Append(message, uint64_t{8 + 4 + 4 + 4 + 5});
  message += Record(510u, 1u, int32_t(5)) + "Mallo";
  m_server->HandleStreamData(chunk(0x0A000005u, 40000, message), 1);
  m_server->HandleStreamData(chunk(kLoopback, 40000, message), 9);
  EXPECT_EQ(UserEntry(World(), Store::USER_NAMES, 1), "");
  EXPECT_EQ(UserEntry(World(), Store::USER_NAMES, 9), "");
  m_server->HandleStreamData(chunk(kLoopback, 40000, message.substr(0, 13)), 1);
  std::string renamed = message;
  renamed.replace(renamed.size() - 5, 5, "Alice");
  m_server->HandleStreamData(chunk(kLoopback, 40001, renamed), 1);
  EXPECT_EQ(UserEntry(World(), Store::USER_NAMES, 1), "Alice");
  EXPECT_EQ(m_server->GetAssemblyCount(), 0u);
}

TEST_F(ServerClockTest, AnUnknownOrCutRecordEndsItsDatagram) {
  Hello(5001);
  const std::string valid = Record(206u, int32_t(7));
  const struct {
    const char* what;
    std::string before;
  } cases[] = {
      {"unknown type", Record(9999u, 0u, 0u)},
      {"cut record", Record(510u, 0u, int32_t(1000)) + "abc"},
  };
  for (const auto& c : cases) {
    World().Write<int32_t>(WorldState::SHADER_VARIANT, 0);
    m_server->HandlePacket(Datagram(5001, 104, c.before + valid, 1));
    EXPECT_EQ(World().Read<int32_t>(WorldState::SHADER_VARIANT), 0) << c.what << ": its payload was read as records";
  }
  m_server->HandlePacket(Datagram(5001, 104, valid, 2));
  EXPECT_EQ(World().Read<int32_t>(WorldState::SHADER_VARIANT), 7);
}

TEST_F(ServerClockTest, AcknowledgementsMatchTheirOwnClientAndStayAcknowledgeableForLong) {
  Hello(5001);
  Tick(3);
  Hello(5002);
  Tick();
  const auto& clients = m_server->GetClients();
  const MultiplayerServer::ClientRecord& a = clients.at((uint64_t{5001} << 32) | kLoopback);
  const MultiplayerServer::ClientRecord& b = clients.at((uint64_t{5002} << 32) | kLoopback);
  const uint32_t aLast = a.localSequence - 1;
  ASSERT_NE(aLast, b.localSequence - 1);
  // B acknowledges A's sequence: nobody's state is recorded.
  m_server->HandlePacket(Datagram(5002, 104, {}, 5, aLast));
  EXPECT_EQ(a.acknowledgedState, 0u);
  EXPECT_EQ(b.acknowledgedState, 0u);

  // B's message of this tick is acknowledged 20 ticks later.
  const uint32_t bSequence = b.localSequence - 1;
  const uint32_t bState = m_server->GetStateId() - 1;
  Tick(20);
  m_server->HandlePacket(Datagram(5002, 104, {}, 6, bSequence));
  EXPECT_EQ(b.acknowledgedState, bState);
  EXPECT_EQ(a.acknowledgedState, 0u);
}

// The base id of the first world-state datagram of that state the client receives.
uint32_t ReceivedBase(Network::UDPPacketManager& client, uint32_t stateId) {
  uint32_t base = 0xFFFFFFFFu;
  vxtest::PollUntil(
      [&] {
        for (Network::Packet packet = client.PopReceived(); !packet.IsEmpty(); packet = client.PopReceived()) {
          const uint8_t* bytes = packet.GetData();
          uint32_t state = 0;
          uint16_t groupID = 0;
          if (packet.GetSize() < 46 || bytes[16] != 103) continue;
          std::memcpy(&groupID, bytes + 30, 2);
          std::memcpy(&state, bytes + 38, 4);
          if (groupID == 0 && state == stateId) std::memcpy(&base, bytes + 42, 4);
        }
        return base != 0xFFFFFFFFu;
      },
      std::chrono::seconds(5));
  return base;
}

void* NoMemory(void*, size_t) { return nullptr; }

TEST_F(ServerClockTest, AcknowledgedStateIsTheBaseUnlessTheDiffFails) {
  Network::UDPPacketManager client(0, kLoopback);
  ASSERT_TRUE(client.Start());
  Network::Packet hello = Datagram(0, 100);
  hello.SetDestination(m_server->GetUDPPort(), kLoopback);
  client.Send(hello);
  ASSERT_TRUE(vxtest::PollUntil([&] {
    Tick();
    return !m_server->GetClients().empty();
  }));
  const uint16_t port = client.GetLocalPort();
  const auto& record = m_server->GetClients().begin()->second;
  for (const bool diffFails : {false, true}) {
    Tick();
    const uint32_t sent = m_server->GetStateId() - 1;
    m_server->HandlePacket(Datagram(port, 104, {}, 10, record.localSequence - 1));
    ASSERT_EQ(record.acknowledgedState, sent);
    const auto previous = diffFails ? BDeltaInternal::SetReallocate(&NoMemory) : nullptr;
    Tick();
    if (diffFails) BDeltaInternal::SetReallocate(previous);
    // A failed diff sends the full blocks, never a broken patch.
    EXPECT_EQ(ReceivedBase(client, sent + 1), diffFails ? 0u : sent) << "diff fails: " << diffFails;
  }
}

TEST_F(ServerClockTest, StatusReportAfterTenSecondsOfTicks) {
  const std::string logPath = Home() + "/relay.log";
  vxtest::PyServer relay("room_relay.py", {StateProcessorRegister::GetProcessorHash(), "--log", logPath});
  ASSERT_TRUE(relay.Running());
  ConfigManager::SetVariable("relayBaseAddress", relay.Url(""));
  m_server->SetUpdateSecretary(true);
  Hello(5001);
  Hello(5002);
  Tick(500);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(vxtest::ReadJsonLines(logPath).empty()) << "reported before 10 s of ticks";
  Tick();
  ASSERT_TRUE(vxtest::PollUntil([&] { return !vxtest::ReadJsonLines(logPath).empty(); }, std::chrono::seconds(10)));
  const Json::Value request = vxtest::ReadJsonLines(logPath).front();
  EXPECT_EQ(request["method"].asString(), "POST");
  EXPECT_EQ(request["path"].asString(), "/serverApp/acceptServerStatus/");
  EXPECT_EQ(request["body"].asString(), "{\"Processor hash\":\"" + StateProcessorRegister::GetProcessorHash() +
                                            "\",\"User count\":2}\n");
}

TEST_F(ServerClockTest, ClientInfoListsByPortThenAddress) {
  EXPECT_TRUE(m_server->GetClientInfo().empty());
  for (const auto& [port, address] : {std::pair{5000, 0x0A000002u}, std::pair{4000, 0x0A000009u},
                                      std::pair{4000, 0x0A000001u}}) {
    Network::Packet packet = Datagram(0, 100, {}, 0, 0, 0xFFFF);
    packet.SetDestination(uint16_t(port), address);
    m_server->HandlePacket(packet);
  }
  const auto& info = m_server->GetClientInfo();
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[0].port, 4000u);
  EXPECT_EQ(info[0].ip, 0x0A000001u);
  EXPECT_EQ(info[1].ip, 0x0A000009u);
  EXPECT_EQ(info[2].port, 5000u);
  EXPECT_EQ(info[2].loss, 50u);  // 16 of 32 bits
}

}  // namespace
