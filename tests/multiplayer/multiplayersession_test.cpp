// The session client against a stand-in server (tests/oracles/session_server.py)
// over real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <glm/mat4x4.hpp>
#include <nlohmann/json.hpp>

#include "configsettings/configmanager.h"
#include "foundation/annotationrecords/annotationrecords.h"
#include "foundation/voxels/raster.h"
#include "multiplayer/multiplayerclient.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/scrambler.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/largerecordstore.h"
#include "statesync/stateprocessorregister.h"
#include "statesync/worldstate.h"
#include "support/logcapture.h"
#include "support/polling.h"
#include "support/pyserver.h"
#include "support/python.h"
#include "support/sessionserver.h"
#include "support/temphome.h"

namespace {

using json = nlohmann::json;
using StateSync::LargeRecordStore;
using StateSync::WorldState;

std::string Hex(const void* data, size_t size) {
  return vxtest::Hex(std::string(static_cast<const char*>(data), size));
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

template <typename T>
std::string Bytes(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}

using FakeServer = vxtest::SessionServer;

constexpr uint32_t kLoopback = 0x7F000001;

// A temporary home whose settings point the client at the stand-in.
class MultiplayerSession : public vxtest::SettingsHomeTest {
 protected:
  void SetUp() override {
    vxtest::SettingsHomeTest::SetUp();
    world.Reset();
    ConfigManager::SetVariable("localUDP", 0);
    ConfigManager::SetVariable("multiplayerDiscoveryAddress", "127.0.0.1");
    ConfigManager::SetVariable("multiplayerClientTCPFirstPort", 0);
    ConfigManager::SetVariable("multiplayerClientTCPLastPort", 0);
  }

  void PointAt(FakeServer& server) {
    ASSERT_TRUE(server.Running());
    const json info = server.Call({{"op", "info"}});
    ConfigManager::SetVariable("multiplayerServerPort", info["udp"].get<int>());
    ConfigManager::SetVariable("multiplayerTCPBasePort", info["tcpBase"].get<int>());
  }

  ServerInfo Loopback(const std::string& code = "") {
    ServerInfo info;
    info.address = kLoopback;
    info.name = "stand-in";
    info.accessCode = code;
    return info;
  }

  // Joins and ticks until the server has heard from the client.
  void Join(MultiplayerClient& client, FakeServer& server, size_t clients = 1) {
    client.Init();
    client.Connect(Loopback(), "");
    ASSERT_EQ(client.GetState(), MultiplayerClient::Connected);
    ASSERT_TRUE(vxtest::PollUntil([&] {
      client.Update(0.016f);
      return server.Call({{"op", "clients"}})["clients"].size() >= clients;
    }, std::chrono::seconds(10), std::chrono::milliseconds(10)));
  }

  // Ticks until done() holds.
  template <typename Done>
  bool Tick(MultiplayerClient& client, Done&& done) {
    return vxtest::PollUntil([&] {
      client.Update(0.016f);
      return done();
    }, std::chrono::seconds(10), std::chrono::milliseconds(5));
  }

  // The server's next raw state once the client has installed it; null when
  // it never did.
  json InstalledState(MultiplayerClient& client, FakeServer& server) {
    json state = server.Call({{"op", "state"}});
    if (!Tick(client, [&] { return client.GetCurrentStateId() == state["id"]; })) return json();
    return state;
  }

  // Joined, then holding the server's first raw state (null when not).
  json JoinAndInstall(MultiplayerClient& client, FakeServer& server) {
    Join(client, server);
    if (HasFatalFailure()) return json();
    return InstalledState(client, server);
  }

  static std::string SectionForm(const WorldState& state) {
    QX::FileHandle form(new MemoryFileAppenable());
    QXSerialisation::WriteWorldStateSections(form, state.GetLargeRecordStore());
    return Hex(form.GetPointerConst(), form.GetSize());
  }

  // The target holds exactly the server's state.
  void ExpectInstalled(const json& state) {
    const std::string block = Hex(world.GetFixedBlock(), WorldState::kFixedBlockSize);
    const std::string want = state["block"].get<std::string>();
    size_t differs = 0;
    while (differs < block.size() && differs < want.size() && block[differs] == want[differs]) ++differs;
    EXPECT_TRUE(block == want) << "fixed block differs from byte " << differs / 2 << " on, state " << state["id"] << ": "
                                 << block.substr(differs, 40) << " / " << want.substr(differs, 40);
    EXPECT_TRUE(SectionForm(world) == state["form"].get<std::string>()) << "sections, state " << state["id"];
  }

  WorldState world;
};

TEST_F(MultiplayerSession, DiscoveryListsTheServerOnceAndConnectChecksTheCode) {
  FakeServer server({"--name", "Lab", "--code", "Room7", "--repeat-reply"});
  PointAt(server);
  MultiplayerClient client(&world);
  client.Init();
  vxtest::LogCapture log;
  client.DiscoverLocalServers();
  ASSERT_TRUE(Tick(client, [&] { return !client.GetLocalServerList().empty(); }));
  // The repeated reply arrives too, and changes nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  client.Update(0.016f);
  const std::vector<ServerInfo> servers = client.GetLocalServerList();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].address, kLoopback);
  EXPECT_EQ(servers[0].name, "Lab");
  EXPECT_EQ(servers[0].accessCode, "Room7");
  EXPECT_EQ(servers[0].procHash, StateProcessorRegister::GetProcessorHash());
  EXPECT_EQ(log.Count("C: Discovered ServerInfo: Lab (127.0.0.1)"), 1) << log.Text();
  // The server saw one discovery datagram: magic and header, nothing else.
  const json received = server.Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["type"], 101);
  EXPECT_EQ(received[0]["size"], 34);

  // Codes: an open server takes any; a private one only its own, byte for byte.
  const struct {
    std::string serverCode, typed;
    bool joins;
  } cases[] = {{"", "", true}, {"", "anything", true}, {"Room7", "Room7", true},
               {"Room7", "room7", false}, {"Room7", "", false}, {"Room7", "Room77", false}};
  for (const auto& c : cases) {
    MultiplayerClient joining(&world);
    joining.Init();
    ServerInfo info = servers[0];
    info.accessCode = c.serverCode;
    joining.Connect(info, c.typed);
    EXPECT_EQ(joining.GetState(), c.joins ? MultiplayerClient::Connected : MultiplayerClient::Initialised)
        << c.serverCode << " / " << c.typed;
    EXPECT_EQ(joining.GetServerInfo().address, c.joins ? kLoopback : 0u);
    EXPECT_TRUE(joining.GetIsMuted());
    EXPECT_EQ(joining.GetAreMenusDirty(), std::make_pair(true, true));
    joining.SetAreMenusDirty({false, false});
    joining.Disconnect();
    EXPECT_FALSE(joining.GetIsMuted());
    EXPECT_EQ(joining.GetAreMenusDirty(), std::make_pair(true, true));
    EXPECT_EQ(joining.GetState(), MultiplayerClient::Disconnected);
  }
}

TEST_F(MultiplayerSession, HeadersKeepAliveAndAcknowledgementBits) {
  FakeServer server;
  PointAt(server);
  MultiplayerClient client(&world);
  Join(client, server);
  // Connected, every tick publishes the user's avatar: the first datagram
  // is an update that starts with the user's name (record 510).
  json first = server.Received()[0];
  EXPECT_EQ(first["magic"], "vx01");
  EXPECT_EQ(first["type"], 104);
  EXPECT_GT(first["size"], 34);
  EXPECT_EQ(first["body"].get<std::string>().substr(0, 8), "fe010000");
  EXPECT_EQ(first["sequence"], 0);
  EXPECT_EQ(first["groupID"], 0);
  EXPECT_EQ(first["groupSize"], 1);
  EXPECT_EQ(first["slots"], 0);

  // The server's datagrams 60, 98, 99 and 100: ack 100, bits 0 and 1 (60 is too far back).
  for (const int sequence : {60, 98, 99, 100}) server.Call({{"op", "datagram"}, {"type", 100}, {"sequence", sequence}});
  ASSERT_TRUE(Tick(client, [&] { return client.GetRemoteAck() == 100; }));
  const UDPPacketHeader header = client.NewUDPPacketHeader(KeepAlive);
  EXPECT_EQ(header.ack, 100u);
  EXPECT_EQ(header.ackBitfield, 3u);
  // An update datagram's header is written when the datagram starts (at
  // the tick before): a later datagram carries the acknowledgement.
  const size_t since = server.Received().size();
  json later;
  ASSERT_TRUE(Tick(client, [&] {
    for (const json& d : server.Received(since))
      if (d["ack"] == 100) later = d;
    return !later.is_null();
  }));
  EXPECT_EQ(later["bits"], 3);
}

TEST_F(MultiplayerSession, WorldStatesInstallFromShuffledFragmentsAndDeltas) {
  FakeServer server;
  PointAt(server);
  MultiplayerClient client(&world);
  Join(client, server);

  // A raw state in shuffled fragments.
  json state = server.Call({{"op", "state"}, {"shuffle", true}, {"set", {{"4", std::string(128, 'a')}}}});
  EXPECT_GT(state["fragments"].get<int>(), 5);
  ASSERT_TRUE(Tick(client, [&] { return client.GetCurrentStateId() == state["id"]; }));
  ExpectInstalled(state);
  EXPECT_TRUE(world.IsDirty());
  EXPECT_TRUE(world.IsActive());

  // Deltas against the current state, with section and block changes.
  std::vector<json> states{state};
  for (int i = 0; i < 8; ++i) {
    const std::string text = "project " + std::to_string(i);
    const int32_t length = static_cast<int32_t>(text.size());
    state = server.Call({{"op", "state"},
                         {"base", states.back()["id"]},
                         {"shuffle", true},
                         {"set", {{"6440", Hex(&i, 4)}}},
                         {"sections", {{"0", Hex(&length, 4) + Hex(text.data(), text.size())}}}});
    ASSERT_TRUE(Tick(client, [&] { return client.GetCurrentStateId() == state["id"]; })) << i;
    ExpectInstalled(state);
    states.push_back(state);
  }
  // One against a state seven back, from the history.
  state = server.Call({{"op", "state"}, {"base", states[states.size() - 8]["id"]}, {"set", {{"6444", "07000000"}}}});
  ASSERT_TRUE(Tick(client, [&] { return client.GetCurrentStateId() == state["id"]; }));
  ExpectInstalled(state);
  EXPECT_EQ(world.Read<int32_t>(WorldState::SHADER_RENDER_ID), 7);

  // A missing fragment, or a base the client never had: nothing installed, nothing acknowledged.
  const uint32_t ack = client.GetRemoteAck();
  const json partial = server.Call({{"op", "state"}, {"shuffle", true}, {"drop", {2}}});
  const json unsent = server.Call({{"op", "state"}, {"send", false}});
  const json orphan = server.Call({{"op", "state"}, {"base", unsent["id"]}, {"set", {{"6444", "09000000"}}}});
  for (int frame = 0; frame < 20; ++frame) {
    client.Update(0.016f);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(client.GetCurrentStateId(), state["id"].get<uint32_t>());
  EXPECT_EQ(client.GetRemoteAck(), ack);
  EXPECT_EQ(world.Read<int32_t>(WorldState::SHADER_RENDER_ID), 7);
  // A repeat of the installed state changes nothing.
  world.SetDirty(false);
  server.Call({{"op", "resend"}, {"id", state["id"]}, {"base", states.back()["id"]}});
  for (int frame = 0; frame < 10; ++frame) {
    client.Update(0.016f);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(client.GetCurrentStateId(), state["id"].get<uint32_t>());
  (void)partial;
  (void)orphan;
}

TEST_F(MultiplayerSession, TwoDeltasInOneFrameKeepBothStrokeLists) {
  FakeServer server;
  PointAt(server);
  MultiplayerClient client(&world);
  const json raw = JoinAndInstall(client, server);
  ASSERT_FALSE(raw.is_null());
  // Section 13: an int32 count, then 36-byte strokes.
  auto strokes = [](char fill) {
    const int32_t count = 1;
    return Hex(&count, 4) + Hex(std::string(36, fill).data(), 36);
  };
  const json first = server.Call({{"op", "state"}, {"base", raw["id"]}, {"sections", {{"13", strokes('\x11')}}}});
  const json second = server.Call({{"op", "state"}, {"base", raw["id"]}, {"sections", {{"13", strokes('\x22')}}}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  client.Update(0.016f);
  ASSERT_EQ(client.GetCurrentStateId(), second["id"].get<uint32_t>());
  std::vector<WhiteboardStroke> held;
  world.GetLargeRecordStore().ReadWhiteboardStrokes(held);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&held[0]), 36), std::string(36, '\x22'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&held[1]), 36), std::string(36, '\x11'));
  (void)first;
}

TEST_F(MultiplayerSession, TheTickSendsByState) {
  FakeServer server;
  PointAt(server);
  MultiplayerClient client(&world);
  client.Init();
  // Initialised: nothing reaches the network; the pending datagram waits.
  client.UpdateShaderVariant(3);
  for (int frame = 0; frame < 5; ++frame) client.Update(0.016f);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(server.Received().empty());
  // A second Init changes nothing (the clock runs on).
  client.Init();
  EXPECT_NEAR(client.GetTime(), 0.08, 1e-6);
  // Joined: the waiting record leaves with the first tick.
  client.Connect(Loopback(), "");
  client.Update(0.016f);
  ASSERT_TRUE(vxtest::PollUntil([&] { return !server.Received().empty(); }, std::chrono::seconds(10)));
  json first = server.Received()[0];
  EXPECT_EQ(first["type"], 104);
  // ShaderVariant (206), then the tick's avatar records (the user's name, 510, first).
  EXPECT_EQ(first["body"].get<std::string>().substr(0, 24), "ce00000003000000fe010000");
  // Paused: an empty datagram every tick, nothing kept for resending, setters write locally.
  client.Pause();
  const size_t since = server.Received().size();
  client.UpdateShaderVariant(4);
  EXPECT_EQ(world.Read<int32_t>(WorldState::SHADER_VARIANT), 4);
  client.Update(0.016f);
  client.Update(0.016f);
  EXPECT_EQ(client.GetSentCount(), 0u);
  ASSERT_TRUE(vxtest::PollUntil([&] { return server.Received(since).size() >= 2; }, std::chrono::seconds(10)));
  for (const json& d : server.Received(since)) {
    EXPECT_EQ(d["type"], 104);
    EXPECT_EQ(d["size"], 34);
  }
  client.Unpause();
  EXPECT_EQ(client.GetState(), MultiplayerClient::Connected);
  // Connected: what the server has not acknowledged is kept, at most 33.
  for (int frame = 0; frame < 40; ++frame) client.Update(0.016f);
  EXPECT_EQ(client.GetSentCount(), MultiplayerClient::kKeptEntries);
}

// Own changes the server has not acknowledged are applied again over the
// states it sends; a fragment, which holds only part of its record, is not.
TEST_F(MultiplayerSession, UnacknowledgedChangesStayVisibleAndFragmentsAreNotReapplied) {
  FakeServer server;
  PointAt(server);
  MultiplayerClient client(&world);
  const json state = JoinAndInstall(client, server);
  ASSERT_FALSE(state.is_null());
  client.UpdateShaderVariant(9);
  // 4 type + 4 count + 80 x 40 bytes: a record in three fragments.
  client.UpdateAngleMeasurements(std::vector<Annotation::AngleAnchor>(80, Annotation::AngleAnchor{{1, 2, 3}, {}, {}, 0.5f}));
  for (int frame = 0; frame < 3; ++frame) client.Update(0.016f);
  EXPECT_EQ(world.Read<int32_t>(WorldState::SHADER_VARIANT), 9);
  EXPECT_EQ(world.GetLargeRecordStore().GetSectionSize(LargeRecordStore::ANGLE_MEASUREMENTS), 4u);
  // A new state from the server that acknowledges none of it: the variant is applied again over it.
  const json next =
      server.Call({{"op", "state"}, {"base", state["id"]}, {"ack", 0}, {"set", {{"6444", "05000000"}}}});
  ASSERT_TRUE(Tick(client, [&] { return client.GetCurrentStateId() == next["id"]; }));
  EXPECT_EQ(world.Read<int32_t>(WorldState::SHADER_VARIANT), 9);
  EXPECT_EQ(world.Read<int32_t>(WorldState::SHADER_RENDER_ID), 5);
  EXPECT_EQ(world.GetLargeRecordStore().GetSectionSize(LargeRecordStore::ANGLE_MEASUREMENTS), 4u);
}

// A large record pushes the pending datagram first, empty right after a
// tick; a label sent behind it must survive a state that predates it (else a
// second label made before the server's echo replaces the first for good).
TEST_F(MultiplayerSession, ChangesBehindAnEmptyDatagramStayVisible) {
  FakeServer server;
  PointAt(server);
  MultiplayerClient client(&world);
  const json state = JoinAndInstall(client, server);
  ASSERT_FALSE(state.is_null());
  const std::vector<Annotation::PlacedLabelInfo> labels{{{1.0f, 2.0f, 3.0f}, "Stent wall", 0.5f}};
  client.UpdateLabels(labels);
  client.Update(0.016f);
  const auto shown = [&] {
    std::vector<Annotation::PlacedLabelInfo> held;
    world.GetLargeRecordStore().Read(LargeRecordStore::LABELS, held);
    return held.size() == 1 && held[0].text == "Stent wall";
  };
  EXPECT_TRUE(shown());
  const json next =
      server.Call({{"op", "state"}, {"base", state["id"]}, {"ack", 0}, {"set", {{"6444", "05000000"}}}});
  ASSERT_TRUE(Tick(client, [&] { return client.GetCurrentStateId() == next["id"]; }));
  EXPECT_EQ(world.Read<int32_t>(WorldState::SHADER_RENDER_ID), 5);
  EXPECT_TRUE(shown());
}

TEST_F(MultiplayerSession, LargeRecordLeavesAsOneFragmentGroupClearedByOneAck) {
  FakeServer server;
  PointAt(server);
  MultiplayerClient client(&world);
  Join(client, server);
  const size_t since = server.Received().size();
  // 4 type + 4 length + 2992 characters: 3000 bytes.
  client.UpdateShaderUniforms(std::string(2992, 'u'));
  ASSERT_TRUE(Tick(client, [&] { return server.Received(since).size() >= 4; }));
  const json datagrams = server.Received(since);
  std::vector<json> fragments;
  for (const json& d : datagrams)
    if (d["type"] == 104 && d["groupSize"] == 3) fragments.push_back(d);
  ASSERT_EQ(fragments.size(), 3u);
  const uint32_t sequence = fragments[0]["sequence"];
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fragments[i]["sequence"], sequence);
    EXPECT_EQ(fragments[i]["groupID"], i);
    EXPECT_LE(fragments[i]["size"].get<int>(), 1400);
    EXPECT_EQ(fragments[i]["body"].get<std::string>().substr(0, 8), "f6010000");  // type 502 in each
  }
  // The next datagram carries the next sequence.
  bool next = false;
  for (const json& d : datagrams) next = next || d["sequence"] == sequence + 1;
  EXPECT_TRUE(next);
  auto uniformsQueued = [&] {
    for (const std::string& record : client.GetQueuedRecords())
      if (record.size() == 3000 && record.substr(0, 4) == std::string("\xf6\x01\0\0", 4)) return true;
    return false;
  };
  EXPECT_TRUE(uniformsQueued());
  server.Call({{"op", "datagram"}, {"type", 100}, {"ack", sequence}, {"bits", 0}});
  ASSERT_TRUE(Tick(client, [&] { return !uniformsQueued(); }));
}

TEST_F(MultiplayerSession, StreamLinkOpensAtTheSlotAndCarriesImagesAndMessages) {
  FakeServer server;
  server.Call({{"op", "slot"}, {"slot", 3}});
  PointAt(server);
  MultiplayerClient client(&world);
  const json state = JoinAndInstall(client, server);
  ASSERT_FALSE(state.is_null());
  EXPECT_EQ(client.GetUserId(), 3);
  EXPECT_FALSE(client.GetShowTCPWarning());
  ASSERT_TRUE(Tick(client, [&] { return server.Call({{"op", "streamed"}})["links"] == 1; }));

  // An image goes whole over the link: [u64 size][700][name][u64 bytes][bytes].
  const std::string picture(70000, 'p');
  QX::FileHandle image(new MemoryFileAppenable());
  image.Write(picture.data(), picture.size());
  client.UpdateSupplementalImage("slide.png", image);
  const std::string record = std::string("\xbc\x02\0\0", 4) + Bytes(int32_t{9}) + "slide.png" +
                             Bytes(uint64_t{picture.size()}) + picture;
  const std::string message = Bytes(uint64_t{8 + record.size()}) + record;
  ASSERT_TRUE(vxtest::PollUntil([&] {
    return server.Call({{"op", "streamed"}})["hex"].get<std::string>().size() >= 2 * message.size();
  }, std::chrono::seconds(10), std::chrono::milliseconds(20)));
  // The link's own keep-alives (eight zero bytes) may come first.
  std::string streamed = Unhex(server.Call({{"op", "streamed"}})["hex"]);
  while (streamed.size() >= 8 && streamed.compare(0, 8, std::string(8, '\0')) == 0) streamed.erase(0, 8);
  EXPECT_EQ(streamed.substr(0, message.size()) == message, true);

  // Messages from the server: a length split across chunks, a keep-alive, and
  // the end of one message with the whole next one in a chunk.
  auto opened = [](const std::string& name) {
    const std::string r = std::string("\xf4\x01\0\0", 4) + Bytes(int32_t(name.size())) + name;  // OpenedProject
    return Bytes(uint64_t{8 + r.size()}) + r;
  };
  auto attached = [](const std::string& name) {
    const std::string r = std::string("\xf5\x01\0\0", 4) + Bytes(int32_t(name.size())) + name;  // AttachedProject
    return Bytes(uint64_t{8 + r.size()}) + r;
  };
  const std::string one = opened("alpha"), two = attached("beta");
  const std::string bytes = one + std::string(8, '\0') + two;
  server.Call({{"op", "stream"},
               {"hex", Hex(bytes.data(), bytes.size())},
               {"chunks", {3, 10, one.size() - 13 + 8 + 4, bytes.size() - one.size() - 12}}});
  std::string opened_name, attached_name;
  ASSERT_TRUE(Tick(client, [&] {
    world.GetLargeRecordStore().Read(LargeRecordStore::OPENED_PROJECT, opened_name);
    world.GetLargeRecordStore().Read(LargeRecordStore::ATTACHED_PROJECT, attached_name);
    return attached_name == "beta";
  }));
  EXPECT_EQ(opened_name, "alpha");
}

TEST_F(MultiplayerSession, TwoClientsShareAProjectTransformationThroughTheServer) {
  FakeServer server;
  PointAt(server);
  server.Call({{"op", "relay"}, {"on", true}});
  WorldState otherWorld;
  otherWorld.Reset();
  MultiplayerClient a(&world), b(&otherWorld);
  Join(a, server, 1);
  server.Call({{"op", "slot"}, {"slot", 1}});
  Join(b, server, 2);

  glm::mat4 moved(1.0f);
  moved[3] = glm::vec4(4.0f, 5.0f, 6.0f, 1.0f);
  std::vector<char> buffer(1400);
  QX::FileHandle datagram = ConstructPacketBody(buffer, a.NewUDPPacketHeader(ClientUpdate));
  const uint32_t type = IStateProcessor::ProjectTransformation;
  datagram.Write(reinterpret_cast<const char*>(&type), 4);
  datagram.Write(reinterpret_cast<const char*>(&moved), 64);
  Network::Packet packet(buffer.data(), static_cast<uint16_t>(datagram.Tell()));
  a.PushUpdatePacket(packet);
  a.Update(0.016f);
  int frames = 0;
  while (frames < 3 && otherWorld.Read<glm::mat4>(WorldState::PROJECT_TRANSFORMATION) != moved) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    b.Update(0.016f);
    ++frames;
  }
  EXPECT_EQ(otherWorld.Read<glm::mat4>(WorldState::PROJECT_TRANSFORMATION), moved) << frames << " frames";
}

// A dozen record kinds through the stand-in, which applies them as a server
// does: the state that comes back holds, field by field and section by
// section, what the same setters write alone (per-user values at the
// user's slot instead of slot 0).
TEST_F(MultiplayerSession, SettersComeBackInTheServersStateAsALocalWriteLeavesThem) {
  ConfigManager::SetVariable("avatarName", "Ada");
  FakeServer server;
  PointAt(server);
  server.Call({{"op", "slot"}, {"slot", 2}});
  server.Call({{"op", "apply"}, {"on", true}});
  MultiplayerClient client(&world);
  Join(client, server);
  ASSERT_TRUE(Tick(client, [&] { return client.GetUserId() == 2; }));

  glm::mat4 m(1.0f), n(2.0f);
  m[3] = glm::vec4(4, 5, 6, 1);
  const std::vector<Annotation::ColorPoint> points{{{1.5f, -2.0f, 3.25f}, 1, 7}};
  const auto share = [&](MultiplayerClient& c) {
    c.UpdateProjectTransform(m);
    c.UpdateMeshTransform(n);
    c.UpdateColorMatrix({1, 2, 3, 4});
    c.UpdateFrameHz(30);
    std::vector<glm::vec4> planes(3, glm::vec4(0, 0, 1, 0.5f));
    c.UpdateCutplanes(planes);
    c.UpdateMultiTrackingHash("c0ffee");
    c.UpdateSpinData(true);
    c.UpdateROI({{1, 2, 3}, {4, 5, 6}}, true, true);
    c.UpdateHeadTransform(m);
    c.UpdateAvatarEmotion(3);
    c.UpdateOpenedProject("brain.vxp");
    c.UpdateCountingPoints(points);
    c.UpdateRasterPalette(Raster::ConstructEmpty(Raster::R8, {4, 1, 1}));
  };
  share(client);
  const struct {
    const char* name;
    size_t offset, size, perUser;
  } fields[] = {{"ProjectTransformation", WorldState::PROJECT_TRANSFORMATION, 64, 0},
                {"MeshTransformation", WorldState::MESH_TRANSFORMATION, 64, 0},
                {"ColorMatrix", WorldState::COLOR_MATRIX, 16, 0},
                {"FrameHz", WorldState::FRAME_HZ, 1, 0},
                {"Cutplanes", WorldState::CUTPLANES, 160, 0},
                {"MultiTrackingHash", WorldState::MULTI_TRACKING_HASH, 65, 0},
                {"SpinData", WorldState::SPIN_DATA, 1, 0},
                {"ROI", WorldState::ROI, 24, 0},
                {"RoiLocked", WorldState::ROI_LOCKED, 1, 0},
                {"OverlapMasks", WorldState::OVERLAP_MASKS, 1, 0},
                {"HeadTransform", WorldState::HEAD_TRANSFORM, 64, 64},
                {"UserEmotions", WorldState::USER_EMOTIONS, 1, 1}};
  // Own unacknowledged records are applied again over every state, so the
  // shared values show before the server has them: wait for the state that
  // holds all of them.
  ASSERT_TRUE(Tick(client, [&] {
    const json applied = server.Call({{"op", "applied"}});
    const std::string block = applied["block"].get<std::string>();
    for (const auto& f : fields) {
      if (Hex(world.GetFixedBlock() + f.offset + 2 * f.perUser, f.size) !=
          block.substr(2 * (f.offset + 2 * f.perUser), 2 * f.size))
        return false;
    }
    return world.Read<glm::mat4>(WorldState::PROJECT_TRANSFORMATION) == m &&
           world.GetLargeRecordStore().GetSectionSize(LargeRecordStore::PALETTE_RASTER) > 16;
  }));

  WorldState local;
  local.Reset();
  MultiplayerClient alone(&local);
  alone.SetUserId(2);
  alone.Pause();
  share(alone);
  const auto bytes = [](const WorldState& w, size_t offset, size_t size) {
    return std::string(reinterpret_cast<const char*>(w.GetFixedBlock()) + offset, size);
  };
  // The server applied every kind (not only the client's own records
  // applied again over its state) and the client holds the server's bytes.
  const json applied = server.Call({{"op", "applied"}});
  std::set<std::string> kinds;
  for (const json& kind : applied["kinds"]) kinds.insert(kind.get<std::string>());
  const std::string serverBlock = applied["block"].get<std::string>();
  for (const auto& f : fields) {
    EXPECT_TRUE(kinds.count(f.name)) << f.name;
    EXPECT_EQ(bytes(world, f.offset + 2 * f.perUser, f.size), bytes(local, f.offset, f.size)) << f.name;
    EXPECT_EQ(Hex(world.GetFixedBlock() + f.offset + 2 * f.perUser, f.size),
              serverBlock.substr(2 * (f.offset + 2 * f.perUser), 2 * f.size))
        << f.name;
  }
  for (const char* kind : {"OpenedProject", "CountingPoints", "PaletteRaster", "UserNames"})
    EXPECT_TRUE(kinds.count(kind)) << kind;
  const auto section = [](const WorldState& w, int s) {
    const LargeRecordStore& store = w.GetLargeRecordStore();
    return store.GetBytes().substr(store.GetOffset(s), store.GetSectionSize(s));
  };
  for (int s : {LargeRecordStore::OPENED_PROJECT, LargeRecordStore::COUNTING_POINTS, LargeRecordStore::PALETTE_RASTER})
    EXPECT_EQ(section(world, s), section(local, s)) << "section " << s;
  // The user strings only a session carries: the tick's name at the slot.
  std::vector<std::string> names;
  world.GetLargeRecordStore().ReadStringList(LargeRecordStore::USER_NAMES, names);
  ASSERT_EQ(names.size(), 32u);
  EXPECT_EQ(names[2], "Ada");
}

TEST_F(MultiplayerSession, SilenceOfSixSecondsDisconnects) {
  FakeServer server;
  PointAt(server);
  MultiplayerClient client(&world);
  int64_t now = 1000;
  client.SetWallClock([&] { return now; });
  client.Init();
  client.Connect(Loopback(), "");
  vxtest::LogCapture log;
  now = 1005;
  client.Update(0.016f);
  EXPECT_EQ(client.GetState(), MultiplayerClient::Connected);
  EXPECT_TRUE(client.HasPacketManagers());
  now = 1006;
  client.Update(0.016f);
  EXPECT_EQ(client.GetState(), MultiplayerClient::Disconnected);
  EXPECT_FALSE(client.HasPacketManagers());
  EXPECT_EQ(log.Count("C: Lost connection with stand-in (127.0.0.1)"), 1) << log.Text();

  // A datagram from the server restarts the count.
  MultiplayerClient kept(&world);
  kept.SetWallClock([&] { return now; });
  Join(kept, server, 1);
  // The stand-in knows a client by its address: find this one's entry (the
  // first client's port may or may not come back to it).
  int index = -1;
  ASSERT_TRUE(vxtest::PollUntil([&] {
    kept.Update(0.016f);
    const json clients = server.Call({{"op", "clients"}})["clients"];
    for (size_t i = 0; i < clients.size(); ++i)
      if (clients[i][1].get<int>() == int(kept.GetLocalUDPPort())) index = int(i);
    return index >= 0;
  }, std::chrono::seconds(10), std::chrono::milliseconds(10)));
  now += 5;
  const uint32_t ackBefore = kept.GetRemoteAck();
  server.Call({{"op", "datagram"}, {"to", index}, {"type", 100}, {"sequence", ackBefore + 50}});
  // Frames at the same moment until the datagram is taken (its sequence
  // becomes the acknowledgement); a busy machine may take a while.
  for (int i = 0; i < 500 && kept.GetRemoteAck() == ackBefore; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kept.Update(0.016f);
  }
  ASSERT_NE(kept.GetRemoteAck(), ackBefore);
  now += 5;
  kept.Update(0.016f);
  EXPECT_EQ(kept.GetState(), MultiplayerClient::Connected);
}

TEST_F(MultiplayerSession, RecordingWritesTimedChunksAndSendsNothing) {
  FakeServer server;
  PointAt(server);
  vxtest::TempDir dir;
  const std::string path = dir.File("stream.bin");
  QX::FileHandle recording(new MemoryFileAppenable());
  MultiplayerClient client(&world);
  client.Init();
  client.Record(recording);
  EXPECT_EQ(client.GetUserId(), 0);
  client.Update(0.5f);
  client.UpdateShaderVariant(3);                         // small: leaves with the tick
  client.UpdateShaderUniforms(std::string(3000, 'x'));  // large: written at once
  client.UpdateOpenedProject("Lung");
  // Within the frame the large record came first; the small ones leave with
  // the tick, one chunk per datagram (the variant's was queued by the large one).
  client.Update(0.25f);
  client.Update(0.25f);  // nothing written: a chunk of length 0
  client.UpdateOpenedProject("\n");
  EXPECT_EQ(client.GetRecordedProjects(), (std::set<std::string>{"Lung"}));
  EXPECT_EQ(client.GetSentCount() + client.GetOutgoingCount(), 0u);

  vxtest::WriteFile(path, std::string(recording.GetPointerConst(), recording.GetSize()));
  const vxtest::ProcessResult parsed = vxtest::RunOracle("narration.py", {path});
  ASSERT_ORACLE_OK(parsed);
  EXPECT_NE(parsed.output.find("chunk=0.5 3008 502\n"), std::string::npos) << parsed.output;
  EXPECT_NE(parsed.output.find("chunk=0.75 "), std::string::npos) << parsed.output;
  EXPECT_NE(parsed.output.find("chunk=1.0 0 -\n"), std::string::npos) << parsed.output;
  EXPECT_NE(parsed.output.find("chunks=4\n"), std::string::npos) << parsed.output;
  // Nothing reached the network.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(server.Received().empty());
}

// Hostile input from the joined server: each unit is dropped unacknowledged
// with one log line, and the client stays joined with its state.
TEST_F(MultiplayerSession, HostileDatagramsAreDroppedUnacknowledged) {
  FakeServer server;
  PointAt(server);
  MultiplayerClient client(&world);
  int64_t now = 5000;
  client.SetWallClock([&] { return now; });
  Join(client, server);
  const json state = server.Call({{"op", "state"}, {"set", {{"6440", "05000000"}}}});
  ASSERT_TRUE(Tick(client, [&] { return client.GetCurrentStateId() == state["id"]; }));
  const uint32_t current = client.GetCurrentStateId();
  auto u32 = [](uint32_t v) { return Hex(&v, 4); };
  const std::string lead = u32(0) + u32(current + 1);  // slot 0, a new state id
  const std::string delta = lead + u32(current);       // ... against the current state
  const struct {
    const char* what;
    json command;
    const char* logged;
  } cases[] = {
      {"wrong magic", {{"op", "datagram"}, {"type", 100}, {"magic", "vx02"}}, "without the session magic"},
      {"short header", {{"op", "raw"}, {"hex", Hex("vx01\1\0\0\0\0\0", 10)}}, "shorter than its header"},
      {"group size 0", {{"op", "datagram"}, {"type", 103}, {"groupSize", 0}, {"body", lead}}, "fragment 0 of 0"},
      {"group size 65535", {{"op", "datagram"}, {"type", 103}, {"groupSize", 65535}, {"body", lead}}, "8 MiB"},
      {"group past 8 MiB", {{"op", "datagram"}, {"type", 103}, {"groupSize", 6000}, {"body", lead}}, "8 MiB"},
      {"groupID past groupSize", {{"op", "datagram"}, {"type", 103}, {"groupID", 5}, {"groupSize", 3}, {"body", lead}},
       "fragment 5 of 3"},
      {"fragment over 1400 bytes",
       {{"op", "datagram"}, {"type", 103}, {"groupSize", 2}, {"body", lead + std::string(2 * 1400, 'a')}}, "8 MiB"},
      {"raw block not 8204 bytes", {{"op", "datagram"}, {"type", 103}, {"body", lead + u32(0) + u32(4) + "00000000" + u32(0)}},
       "fixed block of 4 bytes"},
      {"patched block not 8204 bytes",
       {{"op", "datagram"}, {"type", 103}, {"body", delta + u32(3) + "0a0102" + u32(0)}}, "has 2 bytes"},
      {"failing patch",
       {{"op", "datagram"}, {"type", 103}, {"body", delta + u32(5) + "1dffffff7f" + u32(0)}}, "patch fails"},
      {"fixed length past the end", {{"op", "datagram"}, {"type", 103}, {"body", delta + u32(900)}}, "passes its end"},
      {"slot 32", {{"op", "datagram"}, {"type", 103}, {"body", u32(32) + u32(current + 1)}}, "naming slot 32"},
      {"unknown packet type", {{"op", "datagram"}, {"type", 99}}, "unknown type 99"},
      {"short world state", {{"op", "datagram"}, {"type", 103}, {"body", u32(0)}}, "does not parse"},
      {"short record payload", {{"op", "datagram"}, {"type", 104}, {"body", u32(203) + u32(10)}}, "does not parse"},
      {"unknown record type", {{"op", "datagram"}, {"type", 104}, {"body", u32(9999) + u32(1)}}, "9999"},
      {"relayed fragment of unknown type",
       {{"op", "datagram"}, {"type", 104}, {"groupSize", 2}, {"body", u32(9999) + u32(1)}}, "unknown type 9999"},
      {"voice fragment for slot 40",
       {{"op", "datagram"}, {"type", 104}, {"groupSize", 2}, {"body", u32(400) + u32(40)}}, "naming slot 40"},
      {"foreign sender", {{"op", "datagram"}, {"type", 100}, {"sequence", 90000}, {"slots", 255}, {"foreign", true}},
       "not the joined server"},
  };
  for (const auto& c : cases) {
    now += 2;  // one drop line a second: each case gets its own
    const uint32_t before = client.GetRemoteAck();
    server.Call({{"op", "datagram"}, {"type", 100}});  // keeps the connection alive
    ASSERT_TRUE(Tick(client, [&] { return client.GetRemoteAck() > before; })) << c.what;
    const uint32_t ack = client.GetRemoteAck();
    vxtest::LogCapture log;
    StateProcessorRegister::ResetUnknownTypeLog();
    const size_t since = server.Received().size();
    server.Call(c.command);
    // Frames until the datagram has arrived and was refused (its drop line).
    Tick(client, [&] { return log.Count(c.logged) > 0; });
    EXPECT_EQ(client.GetRemoteAck(), ack) << c.what;
    EXPECT_EQ(client.GetCurrentStateId(), current) << c.what;
    EXPECT_EQ(client.GetState(), MultiplayerClient::Connected) << c.what;
    EXPECT_EQ(world.Read<int32_t>(WorldState::SHADER_VARIANT), 5) << c.what;
    EXPECT_EQ(client.GetClientSlots(), 1u) << c.what;  // only the server's own headers set them
    EXPECT_EQ(log.Count(c.logged), 1) << c.what << ": " << log.Text();
    // The client's next datagrams still acknowledge what it acknowledged
    // before (ones sent earlier may still arrive, with older numbers).
    auto acknowledged = [&] {
      uint32_t most = 0;
      for (const json& d : server.Received(since)) most = std::max(most, d["ack"].get<uint32_t>());
      return most;
    };
    ASSERT_TRUE(Tick(client, [&] { return acknowledged() >= ack; })) << c.what;
    EXPECT_EQ(acknowledged(), ack) << c.what;
  }
}

TEST_F(MultiplayerSession, HostileStreamLengthsCloseTheLink) {
  for (const uint64_t length : {uint64_t{11}, uint64_t{1} << 40}) {
    FakeServer server;
    PointAt(server);
    MultiplayerClient client(&world);
    const json state = JoinAndInstall(client, server);
    ASSERT_FALSE(state.is_null());
    ASSERT_TRUE(Tick(client, [&] { return server.Call({{"op", "streamed"}})["links"] == 1; }));
    vxtest::LogCapture log;
    // The bad length, then a good message that must not be read from mid-stream.
    const std::string record = std::string("\xf4\x01\0\0", 4) + Bytes(int32_t{4}) + "evil";
    const std::string bytes = Bytes(length) + std::string(40, 'z') + Bytes(uint64_t{8 + record.size()}) + record;
    server.Call({{"op", "stream"}, {"hex", Hex(bytes.data(), bytes.size())}});
    ASSERT_TRUE(Tick(client, [&] { return log.Count("the stream link is closed") == 1; })) << length;
    for (int frame = 0; frame < 10; ++frame) client.Update(0.016f);
    std::string opened;
    world.GetLargeRecordStore().Read(LargeRecordStore::OPENED_PROJECT, opened);
    EXPECT_NE(opened, "evil");
    EXPECT_EQ(log.Count("the stream link is closed"), 1) << length;
    EXPECT_EQ(client.GetState(), MultiplayerClient::Connected);
  }
}

// ---- Voice ----

constexpr char kVoiceKey[] = "a test key of thirty-two letters";

// The bytes scrambled with the key by the independent scrambler.
std::string ScrambledByOracle(const std::string& plain, const std::string& folder) {
  const std::string in = folder + "/voice.raw", out = folder + "/voice.scrambled";
  std::ofstream(in, std::ios::binary) << plain;
  const auto result = vxtest::RunOracle("scrambler.py", {"key", std::to_string(QX::kDefaultScrambleSeeds.first),
                                                         std::to_string(QX::kDefaultScrambleSeeds.second), kVoiceKey,
                                                         in, out});
  EXPECT_ORACLE_OK(result);
  std::ifstream file(out, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Each block leaves as one voice record in two full datagrams of one
// sequence, its loudness first in the datagram after them; the samples
// (zeros while muted) are what the independent scrambler makes of them with
// the key, the loudness that of the real samples.
TEST_F(MultiplayerSession, VoiceBlocksLeaveAsTwoDatagramsThenTheirLoudness) {
  ConfigManager::SetVariable("voiceAudioKey", std::string(kVoiceKey));
  FakeServer server;
  PointAt(server);
  MultiplayerClient client(&world);
  Join(client, server);
  // The first state names the client's slot.
  const json state = InstalledState(client, server);
  ASSERT_FALSE(state.is_null());
  ASSERT_EQ(client.GetUserId(), server.Call({{"op", "info"}})["slot"].get<int>());
  constexpr size_t kSamples = WorldState::kVoiceSamples;
  std::vector<int16_t> tone(kSamples);
  for (size_t i = 0; i < kSamples; ++i) tone[i] = static_cast<int16_t>(std::lround(9000.0 * std::sin(2 * M_PI * 440.0 * double(i) / 12000.0)));
  int32_t toneSum = 0;
  for (int16_t v : tone) toneSum += std::abs(int32_t{v});
  const struct {
    const char* what;
    std::vector<int16_t> samples;
    bool muted;
    int32_t mean;
  } cases[] = {{"440 Hz", tone, false, toneSum / int32_t(kSamples)},
               {"440 Hz muted", tone, true, toneSum / int32_t(kSamples)},
               {"all -100", std::vector<int16_t>(kSamples, -100), false, 100}};
  double time = 1.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    time += 0.125;
    client.SetIsMuted(c.muted);
    const size_t since = server.Received().size();
    client.UpdateAudioBuffer(c.samples.data(), kSamples * 2, time);
    json datagrams;
    auto voiceAndMean = [&] {
      // Updates that carry the voice or its loudness first; empty ones keep
      // the link alive, and a loaded machine may resend earlier records.
      json voice = json::array(), means = json::array();
      for (const json& d : server.Received(since)) {
        if (d["type"] != 104 || d["size"] <= 34) continue;
        const std::string head = Unhex(d["body"]).substr(0, 4);
        if (head == Bytes(uint32_t{400})) voice.push_back(d);
        if (head == Bytes(uint32_t{254})) means.push_back(d);
      }
      if (voice.size() < 2 || means.empty()) return false;
      datagrams = json::array({voice[0], voice[1], means[0]});
      return true;
    };
    ASSERT_TRUE(Tick(client, voiceAndMean));
    const std::string first = Unhex(datagrams[0]["body"]), second = Unhex(datagrams[1]["body"]);
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(datagrams[k]["size"], 1400) << k;
      EXPECT_EQ(datagrams[k]["groupSize"], 2) << k;
      EXPECT_EQ(datagrams[k]["groupID"], k);
    }
    EXPECT_EQ(datagrams[0]["sequence"], datagrams[1]["sequence"]);
    const int32_t slot = client.GetUserId();
    EXPECT_EQ(first.substr(0, 20), Bytes(uint32_t{400}) + Bytes(slot) + Bytes(time) + Bytes(uint32_t{2708}));
    EXPECT_EQ(second.substr(0, 4), Bytes(uint32_t{400}));
    const std::string sent = first.substr(20) + second.substr(4);
    const std::string plain =
        c.muted ? std::string(kSamples * 2, '\0') : std::string(reinterpret_cast<const char*>(c.samples.data()), kSamples * 2);
    EXPECT_TRUE(sent == ScrambledByOracle(plain, Home())) << "the samples as the scrambler makes them";
    const std::string loudness = Unhex(datagrams[2]["body"]).substr(0, 12);
    EXPECT_EQ(Hex(loudness.data(), 12), Hex((Bytes(uint32_t{254}) + Bytes(slot) + Bytes(c.mean)).data(), 12));
  }
}

// Paused, a block goes into slot 0 of the local world state with its time
// and loudness, and nothing leaves.
TEST_F(MultiplayerSession, PausedVoiceStaysLocal) {
  FakeServer server;
  PointAt(server);
  MultiplayerClient client(&world);
  Join(client, server);
  client.SetIsMuted(false);  // joining mutes
  client.Pause();
  ASSERT_EQ(client.GetState(), MultiplayerClient::Paused);
  const size_t since = server.Received().size();
  const std::vector<int16_t> samples(WorldState::kVoiceSamples, -100);
  client.UpdateAudioBuffer(samples.data(), samples.size() * 2, 4.5);
  for (int frame = 0; frame < 20; ++frame) client.Update(0.016f);
  for (const json& d : server.Received(since)) {
    const std::string body = Unhex(d.value("body", std::string()));
    EXPECT_LT(d["size"].get<int>(), 1400) << "no voice record";
    EXPECT_EQ(body.find(Bytes(4.5) + Bytes(uint32_t{2708})), std::string::npos);
    EXPECT_EQ(body.find(Bytes(uint32_t{254}) + Bytes(client.GetUserId()) + Bytes(int32_t{100})), std::string::npos);
  }
  const uint8_t* audio = world.GetAudioBlock();
  EXPECT_EQ(std::memcmp(audio, samples.data(), samples.size() * 2), 0);
  double time = 0.0;
  std::memcpy(&time, audio + WorldState::kVoiceTimeOffset, 8);
  EXPECT_EQ(time, 4.5);
  EXPECT_EQ(world.Read<int32_t>(WorldState::USER_AUDIO_BUFFER_MEANS), 100);
}

// A voice record the server relays for slot 3, in three fragments that each
// name the slot (as the server cuts them), lands whole in slot 3's entry and nowhere else; unscrambled
// it is the block that was spoken.
TEST_F(MultiplayerSession, RelayedVoiceLandsInItsSlot) {
  ConfigManager::SetVariable("voiceAudioKey", std::string(kVoiceKey));
  FakeServer server;
  PointAt(server);
  MultiplayerClient client(&world);
  Join(client, server);
  std::vector<int16_t> spoken(WorldState::kVoiceSamples);
  for (size_t i = 0; i < spoken.size(); ++i) spoken[i] = static_cast<int16_t>(int(i * 37 % 4001) - 2000);
  std::string samples(reinterpret_cast<const char*>(spoken.data()), spoken.size() * 2);
  QX::ScrambleWithKey(samples.data(), samples.size(), kVoiceKey);
  const std::string prefix = Bytes(uint32_t{400}) + Bytes(uint32_t{3});
  const std::string bodies[] = {prefix + Bytes(6.25) + Bytes(uint32_t{2708}) + samples.substr(0, 1000),
                                prefix + samples.substr(1000, 1000), prefix + samples.substr(2000)};
  const std::vector<uint8_t> before(world.GetAudioBlock(), world.GetAudioBlock() + WorldState::kAudioBlockSize);
  vxtest::LogCapture log;
  for (int k = 0; k < 3; ++k) {
    server.Call({{"op", "datagram"}, {"type", 104}, {"sequence", 777}, {"groupID", k}, {"groupSize", 3},
                 {"body", Hex(bodies[k].data(), bodies[k].size())}});
  }
  const uint8_t* entry = world.GetAudioBlock() + 3 * WorldState::kVoiceRecordSize;
  ASSERT_TRUE(Tick(client, [&] {
    double time = 0.0;
    std::memcpy(&time, entry + WorldState::kVoiceTimeOffset, 8);
    return time == 6.25;
  })) << log.Text();
  std::string heard(reinterpret_cast<const char*>(entry), spoken.size() * 2);
  QX::ScrambleWithKey(heard.data(), heard.size(), kVoiceKey);
  EXPECT_TRUE(heard == std::string(reinterpret_cast<const char*>(spoken.data()), spoken.size() * 2));
  for (size_t at = 0; at < WorldState::kAudioBlockSize; ++at) {
    if (at / WorldState::kVoiceRecordSize == 3) continue;
    ASSERT_EQ(world.GetAudioBlock()[at], before[at]) << "byte " << at << " outside slot 3's entry";
  }
}

}  // namespace
