/*
 * Drives UDPPacketManager over the loopback interface, against Python peers run as separate
 * processes or against a second manager. Packets are queued with Send and go out in the background
 * once Start has been called; replies are fetched with PopReceived, which does not wait, so the
 * tests poll. The cases cover datagram sizes, order, the moment a port is bound, waiting for the
 * queue to drain, shutdown and destruction, and several sending threads. The broadcast test runs
 * itself again inside a network namespace.
 */
#include "network/udppacketmanager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/logcapture.h"
#include "support/polling.h"
#include "support/pyserver.h"
#include "support/python.h"
#include "support/sanitizer.h"

namespace {

using Network::Packet;
using Network::UDPPacketManager;
using namespace std::chrono_literals;

constexpr uint32_t kLoopback = 0x7F000001u;

// The length is cast to 16 bits, so the text must not be longer than 65535 bytes.
Packet Bytes(const std::string& text, uint16_t port, uint32_t address = kLoopback) {
  Packet packet(text.data(), static_cast<uint16_t>(text.size()));
  packet.SetDestination(port, address);
  return packet;
}

std::string Text(const Packet& packet) {
  return std::string(reinterpret_cast<const char*>(packet.GetData()), packet.GetSize());
}

// The next received packet, waiting up to limit; the empty packet when none came.
Packet PopWithin(UDPPacketManager& manager, std::chrono::milliseconds limit = 10s) {
  // The condition stores each popped packet as it tests it, so the packet that ends the polling is
  // the one returned. A datagram of 0 bytes ends it too, because IsEmpty is false for it.
  Packet packet;
  vxtest::PollUntil([&] { return !(packet = manager.PopReceived()).IsEmpty(); }, limit);
  return packet;
}

// The peer script's datagram content for a size.
std::string Pattern(size_t size) {
  // The size goes into the byte values, so datagrams of different lengths also differ in content.
  // For 1400 bytes the first two values are 1400 % 256 = 120 and 127. The formula has to agree
  // with the one in the peer script.
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 7 + size) % 256);
  return bytes;
}

TEST(UDPPacketManager, PeerDatagramsArriveWholeWithTheSendersAddress) {
  vxtest::LogCapture log;
  UDPPacketManager manager(0, kLoopback);
  ASSERT_TRUE(manager.Start());
  ASSERT_NE(manager.GetLocalPort(), 0);
  EXPECT_TRUE(manager.IsReceiving());
  const Packet nothing = manager.PopReceived();
  EXPECT_EQ(nothing.GetData(), nullptr);
  EXPECT_EQ(manager.GetReceivedCount(), 0u);

  // Longer than the receive buffer: dropped whole, never delivered cut short.
  vxtest::PyServer peer("udppeer.py", {"send", std::to_string(manager.GetLocalPort()), "1", "0", "40000",
                                       "1400", "32769", "32768"});
  ASSERT_TRUE(peer.Running());
  // The peer sends six sizes, and these four come through in the order sent. 32769 is one byte
  // more than the buffer holds and is dropped like 40000, while 32768 just fits.
  for (const size_t size : {1, 0, 1400, 32768}) {
    const Packet packet = PopWithin(manager);
    ASSERT_FALSE(packet.IsEmpty()) << "datagram of " << size << " bytes";
    EXPECT_EQ(packet.GetSize(), size);
    EXPECT_TRUE(Text(packet) == Pattern(size)) << size;
    EXPECT_EQ(packet.GetAddress(), kLoopback);
    EXPECT_EQ(packet.GetPort(), peer.Port());
  }
  // Polled because the log lines come from the background worker. The count is exactly the two
  // oversized datagrams.
  EXPECT_TRUE(vxtest::PollUntil([&] { return log.Count("dropped a datagram") == 2; }, 5s)) << log.Text();
  EXPECT_TRUE(log.Contains("40000 bytes")) << log.Text();
  EXPECT_EQ(manager.GetReceivedCount(), 0u);
  EXPECT_TRUE(manager.PopReceived().IsEmpty());
}

// Each datagram has its index in the first four bytes. The peer checks the order and sends back
// one verdict, whose text includes the count, so kCount and the expected string must change
// together.
TEST(UDPPacketManager, BurstArrivesInOrder) {
  constexpr int kCount = 200;
  vxtest::PyServer peer("udppeer.py", {"count", std::to_string(kCount)});
  ASSERT_TRUE(peer.Running());
  UDPPacketManager manager(0, kLoopback);
  ASSERT_TRUE(manager.Start());
  for (uint32_t i = 0; i < kCount; ++i) {
    std::string bytes(64, 'x');
    std::memcpy(bytes.data(), &i, 4);
    manager.Send(Bytes(bytes, static_cast<uint16_t>(peer.Port())));
  }
  const Packet verdict = PopWithin(manager);
  EXPECT_EQ(Text(verdict), "in order 200");
}

// Without a bind address and with port 0, Start binds nothing, so there is no port to receive on.
// The system assigns one at the first send, and receiving begins then. The managers made with
// kLoopback in the other tests receive right after Start.
TEST(UDPPacketManager, PortZeroReceivesOnlyAfterItsFirstSend) {
  vxtest::PyServer peer("udppeer.py", {"echo"});
  ASSERT_TRUE(peer.Running());
  UDPPacketManager manager(0);
  ASSERT_TRUE(manager.Start());
  EXPECT_FALSE(manager.IsReceiving());
  EXPECT_EQ(manager.GetLocalPort(), 0);

  manager.Send(Bytes("hello", static_cast<uint16_t>(peer.Port())));
  const Packet reply = PopWithin(manager);
  EXPECT_EQ(Text(reply), "hello");
  EXPECT_EQ(reply.GetPort(), peer.Port());
  EXPECT_TRUE(manager.IsReceiving());
  EXPECT_NE(manager.GetLocalPort(), 0);
}

// The first manager stays alive during the test and keeps its port, so the second can't bind the
// same address and port.
TEST(UDPPacketManager, StartReportsAPortAlreadyTaken) {
  UDPPacketManager first(0, kLoopback);
  ASSERT_TRUE(first.Start());
  vxtest::LogCapture log;
  UDPPacketManager second(first.GetLocalPort(), kLoopback);
  EXPECT_FALSE(second.Start());
  EXPECT_FALSE(second.IsReceiving());
  EXPECT_TRUE(log.Contains("cannot bind")) << log.Text();
}

TEST(UDPPacketManager, WaitUntilSentReturnsWhenDrainedAndWhenDestroyed) {
  vxtest::PyServer peer("udppeer.py", {"echo"});
  ASSERT_TRUE(peer.Running());
  UDPPacketManager manager(0, kLoopback);
  ASSERT_TRUE(manager.Start());
  manager.WaitUntilSent();  // nothing queued
  for (int i = 0; i < 50; ++i)
    manager.Send(Bytes("ping " + std::to_string(i), static_cast<uint16_t>(peer.Port())));
  manager.WaitUntilSent();
  // The echoes are counted but not popped, so the count can reach 50 and stay there.
  EXPECT_TRUE(vxtest::PollUntil([&] { return manager.GetReceivedCount() == 50; }))
      << manager.GetReceivedCount();

  // Never started: the packets stay queued until the manager goes.
  auto idle = std::make_unique<UDPPacketManager>(0, kLoopback);
  for (int i = 0; i < 3; ++i) idle->Send(Bytes("queued", static_cast<uint16_t>(peer.Port())));
  std::atomic<bool> returned{false};
  // The thread gets the plain pointer, since reset() below changes the unique_ptr while the thread
  // may still be using it.
  UDPPacketManager* waitedOn = idle.get();
  std::thread waiter([&returned, waitedOn] {
    waitedOn->WaitUntilSent();
    returned = true;
  });
  // Gives the thread time to enter WaitUntilSent, which must still be blocked because three
  // packets are queued and nothing sends them.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  // The destructor has to release the waiting thread. This must come before join, which would
  // otherwise wait for ever.
  idle.reset();
  waiter.join();
  EXPECT_TRUE(returned.load());
}

TEST(UDPPacketManager, DestroyingAManagerBlockedInReceiveIsPrompt) {
  auto manager = std::make_unique<UDPPacketManager>(0, kLoopback);
  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(manager->IsReceiving());
  std::this_thread::sleep_for(20ms);  // the worker waits in its receive
  const auto begin = std::chrono::steady_clock::now();
  manager.reset();
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, vxtest::kSanitizerBuild ? 500ms : 100ms);
}

// A worker that kept calling recvfrom on a closed socket would log an error on each turn and pile
// up lines within 100 ms. One line is allowed for the call that was interrupted.
TEST(UDPPacketManager, AfterShutdownTheReceiveWorkerStopsInsteadOfSpinning) {
  vxtest::PyServer peer("udppeer.py", {"echo"});
  ASSERT_TRUE(peer.Running());
  UDPPacketManager manager(0, kLoopback);
  ASSERT_TRUE(manager.Start());
  ASSERT_TRUE(manager.IsReceiving());
  vxtest::LogCapture log;
  manager.Shutdown();
  EXPECT_FALSE(manager.IsReceiving());
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(log.Count("recvfrom"), 1) << log.Text();

  // The link is closed: a send fails and says so.
  manager.Send(Bytes("late", static_cast<uint16_t>(peer.Port())));
  // Returns although the send fails, so a packet that can't be sent still leaves the queue.
  manager.WaitUntilSent();
  EXPECT_TRUE(log.Contains("sendto")) << log.Text();
  EXPECT_LE(log.Count("recvfrom"), 1) << log.Text();
}

// Four threads queue 250 datagrams each on one manager. A datagram carries its thread number and
// index, so the 1000 pairs can be checked for losses and repeats.
TEST(UDPPacketManagerConcurrency, FourSendingThreadsWhileTheOwnerPopsDeliverEveryDatagramOnce) {
  constexpr int kThreads = 4;
  constexpr uint32_t kPerThread = 250;
  // Senders stay at most this far ahead of the owner so no socket buffer overflows.
  constexpr int kWindow = 64;
  UDPPacketManager receiver(0, kLoopback);
  UDPPacketManager sender(0, kLoopback);
  ASSERT_TRUE(receiver.Start());
  ASSERT_TRUE(sender.Start());
  const uint16_t port = receiver.GetLocalPort();

  std::atomic<int> sent{0};
  std::atomic<int> popped{0};
  std::atomic<bool> giveUp{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < kPerThread && !giveUp; ++i) {
        while (sent.load() - popped.load() >= kWindow && !giveUp) std::this_thread::sleep_for(100us);
        std::string bytes(5, '\0');
        bytes[0] = char(t);
        std::memcpy(bytes.data() + 1, &i, 4);
        // Counted before the send, so popped can never get ahead of sent and the window is not
        // opened too early.
        ++sent;
        sender.Send(Bytes(bytes, port));
      }
    });
  }
  std::map<std::pair<int, uint32_t>, int> seen;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (popped.load() < kThreads * int(kPerThread) && std::chrono::steady_clock::now() < deadline) {
    const Packet packet = receiver.PopReceived();
    if (packet.IsEmpty()) {
      std::this_thread::sleep_for(50us);
      continue;
    }
    ASSERT_EQ(packet.GetSize(), 5);
    uint32_t index = 0;
    std::memcpy(&index, packet.GetData() + 1, 4);
    ++seen[{packet.GetData()[0], index}];
    ++popped;
  }
  // Must be set before join: if the loop ended at its deadline, senders may still be waiting for
  // the window to open, and nobody is popping any more.
  giveUp = true;
  for (std::thread& thread : threads) thread.join();
  sender.WaitUntilSent();
  // Leaves time for a surplus datagram to arrive, which the count below would show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(receiver.GetReceivedCount(), 0u) << "more datagrams than were sent";
  // The number of different pairs shows that none is missing; the loop after it shows that none
  // came twice.
  ASSERT_EQ(seen.size(), size_t(kThreads) * kPerThread);
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key.first << "/" << key.second;
}

// Runs in a network namespace of its own (see the test below), where the only
// interface is loopback: nothing can reach the machine's own interfaces.
void BroadcastInsideNamespace() {
  const vxtest::ProcessResult up = vxtest::RunProcess({"ip", "link", "set", "lo", "up"});
  ASSERT_EQ(up.exitCode, 0) << up.output;
  // Bound to all addresses, the peer also gets datagrams sent to the broadcast address.
  vxtest::PyServer peer("udppeer.py", {"echo", "0.0.0.0"});
  ASSERT_TRUE(peer.Running());
  const uint16_t port = static_cast<uint16_t>(peer.Port());
  constexpr uint32_t kLoopbackBroadcast = 0x7FFFFFFFu;  // 127.255.255.255
  vxtest::LogCapture log;
  UDPPacketManager manager(0, kLoopback);
  ASSERT_TRUE(manager.Start());

  Packet marked = Bytes("to all", port, kLoopbackBroadcast);
  marked.SetBroadcast();
  manager.Send(marked);
  EXPECT_EQ(Text(PopWithin(manager)), "to all");
  EXPECT_FALSE(log.Contains("sendto")) << log.Text();

  // Broadcasting was for that one packet only.
  manager.Send(Bytes("unmarked", port, kLoopbackBroadcast));
  manager.WaitUntilSent();
  EXPECT_TRUE(log.Contains("sendto")) << log.Text();
  EXPECT_TRUE(PopWithin(manager, 200ms).IsEmpty());
}

TEST(UDPPacketManagerBroadcast, MarkedPacketReachesAPeerOnTheBroadcastAddress) {
  // In the inner run the variable is set, and the test goes straight to the real check instead of
  // starting itself once more.
  if (std::getenv("VX_NETNS_CHILD")) {
    BroadcastInsideNamespace();
    return;
  }
  if (vxtest::RunProcess({"unshare", "-n", "true"}).exitCode != 0)
    GTEST_SKIP() << "no network namespace may be made here (unshare -n)";
  char self[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(length, 0);
  const vxtest::ProcessResult child = vxtest::RunProcess(
      {"unshare", "-n", "env", "VX_NETNS_CHILD=1", std::string(self, size_t(length)),
       "--gtest_filter=UDPPacketManagerBroadcast.MarkedPacketReachesAPeerOnTheBroadcastAddress"});
  EXPECT_EQ(child.exitCode, 0) << child.output;
  // An exit code of 0 would also come from a skipped test or a filter that matches nothing, so the
  // output must say that one test passed.
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

}  // namespace
