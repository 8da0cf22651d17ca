// Stream links on loopback: a 256 MB message queued in 32 KiB chunks on a
// client link and popped from the listening link it is connected to
// (BM_Stream/links), beside a plain blocking socket pair on loopback that
// copies the same bytes with one writing and one reading thread
// (BM_Stream/plain). Goal: the links reach at least half the plain pair's
// throughput, so the workers' waits on a full or empty socket do not
// throttle a steady flow.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "network/tcppacketmanager.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001u;
constexpr size_t kMessage = size_t{256} << 20;
constexpr size_t kChunk = 32768;
// Bytes queued on the client link and not yet popped from the listening one:
// the queues stay small, so the figure is the links' flow rather than the
// cost of growing the heap by the whole message.
constexpr size_t kWindow = size_t{8} << 20;

std::vector<char> Message() {
  std::vector<char> bytes(kMessage);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 131 + (i >> 12));
  return bytes;
}

void BM_Stream_Links(benchmark::State& state) {
  const std::vector<char> message = Message();
  Network::TCPPacketManager server(0, kLoopback);
  server.Init();
  if (!server.Listen()) return state.SkipWithError("no listening link");
  Network::TCPPacketManager client(Network::TCPPacketManager::ClientPorts{});
  client.Init();
  if (!client.Connect(kLoopback, server.GetLocalPort())) return state.SkipWithError("no connection");
  client.SetBulkTransfer(true);
  while (server.GetClientCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    size_t offset = 0;
    size_t received = 0;
    while (received < message.size()) {
      while (offset < message.size() && offset - received < kWindow) {
        client.Send(Network::Packet(message.data() + offset, static_cast<uint16_t>(kChunk)));
        offset += kChunk;
      }
      const Network::Packet packet = server.PopReceived();
      if (packet.IsEmpty()) {
        // The owner polls, as a frame loop would: a short sleep, not a spin.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      received += packet.GetSize();
    }
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  state.counters["faults"] =
      benchmark::Counter(double(after.ru_minflt - before.ru_minflt), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMessage));
}

void BM_Stream_Plain(benchmark::State& state) {
  const std::vector<char> message = Message();
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(kLoopback);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  listen(listener, 1);
  const int writer = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    return state.SkipWithError("no connection");
  const int reader = accept(listener, nullptr, nullptr);
  for (auto _ : state) {
    std::thread writing([&] {
      for (size_t offset = 0; offset < message.size();) {
        const ssize_t sent =
            send(writer, message.data() + offset, std::min(kChunk, message.size() - offset), 0);
        if (sent <= 0) return;
        offset += size_t(sent);
      }
    });
    std::vector<char> buffer(kChunk);
    for (size_t received = 0; received < message.size();) {
      const ssize_t count = recv(reader, buffer.data(), buffer.size(), 0);
      if (count <= 0) break;
      received += size_t(count);
    }
    writing.join();
  }
  close(writer);
  close(reader);
  close(listener);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMessage));
}

BENCHMARK(BM_Stream_Links)->Name("BM_Stream/links")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Stream_Plain)->Name("BM_Stream/plain")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
