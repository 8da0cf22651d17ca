// The session client taking in what a server sends, without sockets: the
// datagrams are handed to ProcessUDPPacket as the tick would, with the
// server's address and port as their sender. Yardsticks in the same run.
//   RawState1MB: a raw world state whose store holds 1 MB, in its 751
//     fragments, joined and installed; yardstick Memcpy1MB (the state's bytes
//     copied once). Goal: within 2x the yardstick.
//   Delta1MB: a delta against the current state (one section changed) with
//     the same 1 MB store: patch, rebuild and install.
//   Frame: one frame at 60 Hz of a session with 90 states a second (fixed
//     block deltas of 64 changed bytes) and 32 speakers' voice (each 9
//     records a second of 2 fragments), then the tick. Goal: < 1 ms.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "multiplayer/bdelta.h"
#include "multiplayer/multiplayerclient.h"
#include "network/packet.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/largerecordstore.h"
#include "statesync/worldstate.h"

namespace {

using StateSync::LargeRecordStore;
using StateSync::WorldState;

constexpr uint32_t kServer = 0x7F000001;
constexpr uint16_t kPort = 80;  // the setting's default: the client compares with it

template <typename T>
void Put(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// The datagrams of one message cut into fragments of at most 1400 bytes;
// every fragment repeats the lead (slot and state id, or the record type).
std::vector<Network::Packet> Fragments(uint8_t type, uint32_t sequence, const std::string& lead,
                                       const std::string& rest) {
  const size_t room = 1400 - 34 - lead.size();
  const size_t count = rest.empty() ? 1 : (rest.size() + room - 1) / room;
  std::vector<Network::Packet> out;
  for (size_t i = 0; i < count; ++i) {
    UDPPacketHeader header;
    header.sequence = sequence;
    header.type = type;
    header.groupID = static_cast<uint16_t>(i);
    header.groupSize = static_cast<uint16_t>(count);
    std::vector<char> buffer(1400);
    QX::FileHandle file = ConstructPacketBody(buffer, header);
    const std::string part = lead + rest.substr(i * room, room);
    file.Write(part.data(), part.size());
    Network::Packet packet(buffer.data(), static_cast<uint16_t>(file.Tell()));
    packet.SetDestination(kPort, kServer);
    out.push_back(packet);
  }
  return out;
}

std::string SectionForm(const LargeRecordStore& store) {
  QX::FileHandle form(new MemoryFileAppenable());
  QXSerialisation::WriteWorldStateSections(form, store);
  return std::string(form.GetPointerConst(), form.GetSize());
}

std::string Patch(const std::string& from, const std::string& to) {
  uint8_t* patch = nullptr;
  size_t length = 0;
  BDeltaDiffChecked(reinterpret_cast<const uint8_t*>(from.data()), from.size(),
                    reinterpret_cast<const uint8_t*>(to.data()), to.size(), &patch, &length);
  std::string out(reinterpret_cast<const char*>(patch), length);
  std::free(patch);
  return out;
}

std::vector<Network::Packet> StateDatagrams(uint32_t sequence, uint32_t id, uint32_t base, const std::string& fixed,
                                            const std::string& sections) {
  std::string lead, rest;
  Put(lead, uint32_t{0});
  Put(lead, id);
  Put(rest, base);
  Put(rest, static_cast<uint32_t>(fixed.size()));
  rest += fixed;
  Put(rest, static_cast<uint32_t>(sections.size()));
  rest += sections;
  return Fragments(WorldStateUpdate, sequence, lead, rest);
}

// A server's state: a fixed block and a store of about `bytes` in 28 sections.
struct ServerState {
  std::string block;
  LargeRecordStore store;
};

ServerState MakeState(size_t bytes) {
  ServerState state;
  WorldState world;
  world.Reset();
  state.block.assign(reinterpret_cast<const char*>(world.GetFixedBlock()), WorldState::kFixedBlockSize);
  std::mt19937 random(7);
  for (int section = 0; section < 28; ++section) {
    if (section == 6 || section == 16 || section == 17) continue;  // string lists keep their form
    std::string text(bytes / 25, 'a');
    for (char& c : text) c = static_cast<char>('a' + random() % 26);
    state.store.Write(section, text);
  }
  return state;
}

// A client joined to kServer without sockets; the target reset.
struct Joined {
  WorldState world;
  MultiplayerClient client{&world};
  Joined() {
    ConfigManager::SetVariable("multiplayerServerPort", int{kPort});
    world.Reset();
    ServerInfo server;
    server.address = kServer;
    client.Connect(server, "");
  }
};

void BM_RawState1MB(benchmark::State& run) {
  const ServerState state = MakeState(1 << 20);
  const std::string form = SectionForm(state.store);
  Joined joined;
  uint32_t id = 1;
  std::vector<std::vector<Network::Packet>> prepared;
  for (int i = 0; i < 8; ++i) prepared.push_back(StateDatagrams(id + i, id + i, 0, state.block, form));
  size_t next = 0;
  for (auto _ : run) {
    run.PauseTiming();
    if (next == prepared.size()) {
      // New ids for the next round of the same datagrams.
      prepared.clear();
      for (int i = 0; i < 8; ++i) prepared.push_back(StateDatagrams(id + i, id + i, 0, state.block, form));
      next = 0;
    }
    run.ResumeTiming();
    for (const Network::Packet& packet : prepared[next]) joined.client.ProcessUDPPacket(packet);
    joined.client.Update(0.0f);  // the frame's tick keeps the history at 33
    ++next;
    ++id;
  }
  if (joined.client.GetCurrentStateId() == 0) run.SkipWithError("no state installed");
  run.counters["fragments"] = static_cast<double>(prepared.front().size());
  run.SetBytesProcessed(static_cast<int64_t>(run.iterations()) * static_cast<int64_t>(form.size() + 8204));
}

void BM_Memcpy1MB(benchmark::State& run) {
  const ServerState state = MakeState(1 << 20);
  const std::string form = SectionForm(state.store) + state.block;
  std::string copy(form.size(), '\0');
  for (auto _ : run) {
    std::memcpy(copy.data(), form.data(), form.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  run.SetBytesProcessed(static_cast<int64_t>(run.iterations()) * static_cast<int64_t>(form.size()));
}

void BM_Delta1MB(benchmark::State& run) {
  ServerState state = MakeState(1 << 20);
  Joined joined;
  std::string form = SectionForm(state.store);
  for (const Network::Packet& packet : StateDatagrams(1, 1, 0, state.block, form)) joined.client.ProcessUDPPacket(packet);
  uint32_t id = 1;
  for (auto _ : run) {
    run.PauseTiming();
    state.store.Write(0, "project " + std::to_string(id));
    const std::string next = SectionForm(state.store);
    const std::vector<Network::Packet> delta =
        StateDatagrams(id + 1, id + 1, id, Patch(state.block, state.block), Patch(form, next));
    form = next;
    run.ResumeTiming();
    for (const Network::Packet& packet : delta) joined.client.ProcessUDPPacket(packet);
    ++id;
    joined.client.Update(0.0f);  // keeps the history at 33
  }
  if (joined.client.GetCurrentStateId() != id) run.SkipWithError("a delta was not installed");
}

void BM_Frame(benchmark::State& run) {
  ServerState state = MakeState(4096);
  Joined joined;
  std::string form = SectionForm(state.store);
  for (const Network::Packet& packet : StateDatagrams(1, 1, 0, state.block, form)) joined.client.ProcessUDPPacket(packet);
  std::mt19937 random(3);
  uint32_t id = 1, sequence = 2;
  std::string voice(2708, '\0');
  for (char& c : voice) c = static_cast<char>(random());
  int frame = 0;
  for (auto _ : run) {
    run.PauseTiming();
    std::vector<Network::Packet> datagrams;
    // 90 states a second: 3 in every 2 frames.
    const int states = (frame % 2 == 0) ? 2 : 1;
    for (int s = 0; s < states; ++s) {
      std::string block = state.block;
      for (int i = 0; i < 8; ++i) {
        const size_t at = 4 + random() % 8000;
        for (int j = 0; j < 8; ++j) block[at + j] = static_cast<char>(random());
      }
      const std::vector<Network::Packet> d = StateDatagrams(sequence++, id + 1, id, Patch(state.block, block), Patch(form, form));
      datagrams.insert(datagrams.end(), d.begin(), d.end());
      state.block = block;
      ++id;
    }
    // 32 speakers x 9 records a second: 4.8 records a frame.
    const int records = (frame % 5 == 4) ? 4 : 5;
    for (int r = 0; r < records; ++r) {
      const uint32_t slot = static_cast<uint32_t>((frame * 5 + r) % 32);
      std::string lead, rest;
      Put(lead, uint32_t{400});
      Put(lead, slot);
      Put(rest, 1.5 * frame);
      Put(rest, uint32_t{2708});
      rest += voice;
      const std::vector<Network::Packet> d = Fragments(ClientUpdate, sequence++, lead, rest);
      datagrams.insert(datagrams.end(), d.begin(), d.end());
    }
    run.ResumeTiming();
    for (const Network::Packet& packet : datagrams) joined.client.ProcessUDPPacket(packet);
    joined.client.Update(1.0f / 60.0f);
    ++frame;
  }
  if (joined.client.GetCurrentStateId() != id) run.SkipWithError("a state was not installed");
}

BENCHMARK(BM_Memcpy1MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawState1MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Delta1MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Frame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
