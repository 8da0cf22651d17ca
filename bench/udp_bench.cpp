// Session datagrams on loopback: 1400-byte datagrams from one packet manager
// to another (BM_Datagrams/managers: Send, the send worker, the receive
// worker, PopReceived), beside a plain sendto/recvfrom loop between two
// sockets with a receiving thread (BM_Datagrams/plain). Both keep at most
// kWindow datagrams on the way, so no socket buffer overflows and the rates
// count delivered datagrams. The managers' driver yields while it waits, so
// that its polling does not take the processor from the workers; the plain
// loop runs both ways (yield:0 spins, yield:1 yields) and the faster one is
// the yardstick. Goal: the managers reach at least half the
// plain loop's rate.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "network/udppacketmanager.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001u;
constexpr int kDatagramBytes = 1400;
constexpr int kPerIteration = 20000;
constexpr int kWindow = 64;
constexpr auto kStall = std::chrono::milliseconds(200);

void BM_Datagrams_Managers(benchmark::State& state) {
  Network::UDPPacketManager sender(0, kLoopback);
  Network::UDPPacketManager receiver(0, kLoopback);
  if (!sender.Start() || !receiver.Start()) return state.SkipWithError("managers did not start");
  std::vector<char> bytes(kDatagramBytes, 'd');
  int64_t delivered = 0;
  int64_t lost = 0;
  for (auto _ : state) {
    int sent = 0;
    int popped = 0;
    int given = 0;  // counted lost after a stall
    auto lastProgress = std::chrono::steady_clock::now();
    while (popped + given < kPerIteration) {
      while (sent < kPerIteration && sent - popped - given < kWindow) {
        Network::Packet packet(bytes.data(), kDatagramBytes);
        packet.SetDestination(receiver.GetLocalPort(), kLoopback);
        sender.Send(packet);
        ++sent;
      }
      const Network::Packet packet = receiver.PopReceived();
      if (!packet.IsEmpty()) {
        ++popped;
        lastProgress = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - lastProgress > kStall) {
        given = sent - popped;
        lastProgress = std::chrono::steady_clock::now();
      } else {
        std::this_thread::yield();
      }
    }
    delivered += popped;
    lost += given;
  }
  state.SetItemsProcessed(delivered);
  state.SetBytesProcessed(delivered * kDatagramBytes);
  state.counters["lost"] = double(lost);
}

int PlainSocket(uint16_t& port) {
  const int handle = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(kLoopback);
  bind(handle, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  socklen_t length = sizeof(local);
  getsockname(handle, reinterpret_cast<sockaddr*>(&local), &length);
  port = ntohs(local.sin_port);
  return handle;
}

void BM_Datagrams_Plain(benchmark::State& state) {
  uint16_t senderPort = 0;
  uint16_t receiverPort = 0;
  const int sending = PlainSocket(senderPort);
  const int receiving = PlainSocket(receiverPort);
  timeval timeout{0, 50000};
  setsockopt(receiving, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::atomic<int64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<char> buffer(32768);
    while (!stop.load()) {
      if (recvfrom(receiving, buffer.data(), buffer.size(), 0, nullptr, nullptr) >= 0) ++received;
    }
  });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(kLoopback);
  to.sin_port = htons(receiverPort);
  std::vector<char> bytes(kDatagramBytes, 'd');
  int64_t delivered = 0;
  int64_t lost = 0;
  for (auto _ : state) {
    const int64_t start = received.load();
    int sent = 0;
    int given = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    int64_t lastSeen = start;
    while (received.load() - start + given < kPerIteration) {
      if (sent < kPerIteration && sent - (received.load() - start) - given < kWindow) {
        sendto(sending, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        ++sent;
        continue;
      }
      const int64_t now = received.load();
      if (now != lastSeen) {
        lastSeen = now;
        lastProgress = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - lastProgress > kStall) {
        given = sent - int(now - start);
        lastProgress = std::chrono::steady_clock::now();
      } else if (state.range(0) != 0) {
        std::this_thread::yield();
      }
    }
    delivered += received.load() - start;
    lost += given;
  }
  stop = true;
  reader.join();
  close(sending);
  close(receiving);
  state.SetItemsProcessed(delivered);
  state.SetBytesProcessed(delivered * kDatagramBytes);
  state.counters["lost"] = double(lost);
}

BENCHMARK(BM_Datagrams_Managers)->Name("BM_Datagrams/managers")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Datagrams_Plain)
    ->Name("BM_Datagrams/plain")
    ->ArgName("yield")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
