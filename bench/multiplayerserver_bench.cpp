// The session server's tick against its 20 ms period:
//   Tick/N: one tick's work (intake of every client's acknowledgement and a
//     change, the world state as deltas, the voice messages) with N emulated
//     clients and a 64 KB block 2, on a pool of 4 workers. The datagrams are
//     built but not sent (no sockets: the send worker's share is not here).
//   Period: the server's own thread over 2 s with 31 clients on real loopback
//     sockets sending keep-alives; counter period_ms is the mean tick period.
// Goals: Tick/31 at most 5 ms (a quarter of the period) on 4 workers; the
// period 20 +- 2 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glm/mat4x4.hpp>

#include "benchsupport.h"
#include "configsettings/configmanager.h"
#include "multiplayer/multiplayerserver.h"
#include "network/udppacketmanager.h"
#include "statesync/largerecordstore.h"
#include "taskmanager/taskmanager.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001u;

template <typename T>
void Append(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

std::string Datagram(uint8_t type, uint32_t sequence, uint32_t ack, const std::string& body) {
  std::string bytes = "vx01";
  Append(bytes, sequence);
  Append(bytes, ack);
  Append(bytes, uint32_t{0});
  Append(bytes, type);
  Append(bytes, uint8_t{0});
  Append(bytes, uint64_t{0});
  Append(bytes, uint32_t{0});
  Append(bytes, uint16_t{0});
  Append(bytes, uint16_t{1});
  return bytes + body;
}

void Feed(MultiplayerServer& server, uint16_t port, const std::string& bytes) {
  Network::Packet packet(bytes.data(), static_cast<uint16_t>(bytes.size()));
  packet.SetDestination(port, kLoopback);
  server.HandlePacket(packet);
}

void Tick(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  TaskManager::GetInstance()->SetWorkerCount(4);
  MultiplayerServer server;
  uint64_t now = 1000;
  server.SetClock([&now] { return now; });
  // A 64 KB block 2: shader settings text of that size.
  std::string text(64 * 1024, 'a');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + (i * 7) % 26);
  server.GetWorldState().GetLargeRecordStore().Write(StateSync::LargeRecordStore::SHADER_UNIFORMS, text);
  for (int c = 0; c < clients; ++c) Feed(server, static_cast<uint16_t>(6000 + c), Datagram(100, 0, 0, {}));
  uint32_t sequence = 1;
  uint32_t tick = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Every client acknowledges its last message and moves its head.
    for (int c = 0; c < clients; ++c) {
      const uint64_t key = (uint64_t{uint16_t(6000 + c)} << 32) | kLoopback;
      const auto& record = server.GetClients().at(key);
      std::string head;
      Append(head, uint32_t{204});
      Append(head, uint32_t{0});
      Append(head, glm::mat4(float(tick + c)));
      Feed(server, static_cast<uint16_t>(6000 + c), Datagram(104, sequence, record.localSequence - 1, head));
    }
    ++sequence;
    state.ResumeTiming();
    server.ServerLoop(0.02);
    ++tick;
  }
  state.counters["clients"] = clients;
}
BENCHMARK(Tick)->Arg(1)->Arg(8)->Arg(31)->Unit(benchmark::kMillisecond)->UseRealTime();

void Period(benchmark::State& state) {
  ConfigManager::SetVariable("multiplayerServerPort", 0);
  ConfigManager::SetVariable("multiplayerTCPBasePort", 0);
  ConfigManager::SetVariable("multiplayerBindAddress", "127.0.0.1");
  TaskManager::GetInstance()->SetWorkerCount(4);
  double periodMs = 0.0;
  for (auto _ : state) {
    MultiplayerServer server;
    if (!server.Run("bench")) {
      state.SkipWithError("the server did not start");
      return;
    }
    std::vector<std::unique_ptr<Network::UDPPacketManager>> clients;
    for (int c = 0; c < 31; ++c) {
      clients.push_back(std::make_unique<Network::UDPPacketManager>(0, kLoopback));
      clients.back()->Start();
    }
    const auto begin = std::chrono::steady_clock::now();
    uint32_t firstTick = 0;
    bool started = false;
    auto startTime = begin;
    while (std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(2500)) {
      for (auto& client : clients) {
        const std::string bytes = Datagram(100, 0, 0, {});
        Network::Packet packet(bytes.data(), static_cast<uint16_t>(bytes.size()));
        packet.SetDestination(server.GetUDPPort(), kLoopback);
        client->Send(packet);
        while (!client->PopReceived().IsEmpty()) {
        }
      }
      if (!started && std::chrono::steady_clock::now() - begin > std::chrono::milliseconds(500)) {
        started = true;
        firstTick = server.GetStateId();
        startTime = std::chrono::steady_clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - startTime).count();
    const uint32_t ticks = server.GetStateId() - firstTick;
    periodMs = ticks ? elapsed / ticks : 0.0;
    state.counters["clients"] = double(server.GetClients().size());
    server.Stop();
  }
  state.counters["period_ms"] = periodMs;
}
BENCHMARK(Period)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
