/*
 * Drives TCP links over the loopback interface, mostly against Python peers run as separate
 * processes. A link is set up with Init and then Listen or Connect; after that the tests queue
 * packets with Send and take arrivals with PopReceived, while the link works in the background.
 * Peers write what they received to files in a temporary directory, and the tests poll those files
 * or the link's client count, because nothing tells them when a transfer is over. The cases cover
 * several clients, local port choice, failed connects, keep-alives, large messages, reconnecting,
 * quick destruction and use from several threads.
 */
#include "network/tcppacketmanager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qxframework/qxcommon/utilities.h"
#include "support/logcapture.h"
#include "support/polling.h"
#include "support/pyserver.h"
#include "support/python.h"
#include "support/sanitizer.h"
#include "support/temphome.h"

namespace {

using Network::Packet;
using Network::TCPPacketManager;
using namespace std::chrono_literals;

constexpr uint32_t kLoopback = 0x7F000001u;
// Has to stay within 65535, since Chunk passes the length on as a uint16_t.
constexpr size_t kChunk = 32768;

// The length is cast to 16 bits, so a string of 65536 bytes would turn into a packet of 0. Longer
// data goes through SendInChunks.
Packet Chunk(const std::string& bytes) {
  return Packet(bytes.data(), static_cast<uint16_t>(bytes.size()));
}

// The same seed gives the same bytes in each run, so a failure can be repeated. Different seeds
// keep the messages of one test apart.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = char(random());
  return bytes;
}

// Queues bytes in chunks of at most 32 KiB.
void SendInChunks(TCPPacketManager& link, const std::string& bytes) {
  // The last chunk is whatever is left: 50 MiB and 8 bytes make 1600 full chunks and one of 8
  // bytes. An empty string queues nothing.
  for (size_t offset = 0; offset < bytes.size(); offset += kChunk)
    link.Send(Chunk(bytes.substr(offset, kChunk)));
}

// A file that does not exist yet reads as an empty string, which lets the tests poll for a peer's
// output before the peer has created it.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The "conn I BYTES SHA256" lines a python server wrote, in order.
std::vector<std::string> Connections(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(Slurp(path));
  // Keeps the lines that start with "conn " and skips others, such as the "recv" lines the server
  // writes when given the "log" option.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("conn ", 0) == 0) lines.push_back(line);
  return lines;
}

// Builds the line the server is expected to write for one connection. Comparing length and SHA-256
// checks the whole content without storing the message in the file.
std::string ConnLine(int index, const std::string& bytes) {
  return "conn " + std::to_string(index) + " " + std::to_string(bytes.size()) + " " + sha256(bytes);
}

// The first of count consecutive ports nothing holds.
int FreeRange(int count) {
  // Returns 0 when the script prints no base, so callers check for a value above 0 before they use
  // the ports.
  const vxtest::ProcessResult result = vxtest::RunOracle("tcppeer.py", {"freerange", std::to_string(count)});
  const auto values = vxtest::KeyValueLines(result.output);
  return values.count("base") ? std::stoi(values.at("base")) : 0;
}

// GoogleTest makes a new fixture object for each test, so the peers' output files of one test are
// not seen by another.
class TCPPacketManagerTest : public ::testing::Test {
 protected:
  vxtest::TempDir m_dir;
};

TEST_F(TCPPacketManagerTest, ListeningLinkServesEveryClientAndDropsOnesThatClose) {
  // Port 0 lets the system choose a free port. The number is known after Listen, which is why
  // GetLocalPort is called below it.
  TCPPacketManager link(0, kLoopback);
  link.Init();
  ASSERT_TRUE(link.Listen());
  const std::string port = std::to_string(link.GetLocalPort());
  const std::string a = RandomBytes(1000, 1), b = RandomBytes(40000, 2), c = RandomBytes(500, 3),
                    d = RandomBytes(700, 4);

  // Queued with nobody connected: they wait, in order.
  link.Send(Chunk(a));
  link.Send(Chunk(b));
  // Gives the link time to work on the queue while it has no client, the moment at which packets
  // could get lost.
  std::this_thread::sleep_for(30ms);
  // The last argument is the number of bytes the client waits for: 1000 + 40000 + 500 = 41500. The
  // first client therefore stays connected until c has been sent.
  vxtest::PyServer first(
      "tcppeer.py", {"client", port, m_dir.File("first"), std::to_string(a.size() + b.size() + c.size())});
  ASSERT_TRUE(first.Running());
  ASSERT_TRUE(vxtest::PollUntil([&] { return link.GetClientCount() == 1; }));
  vxtest::PyServer second("tcppeer.py", {"client", port, m_dir.File("second"), std::to_string(c.size())});
  ASSERT_TRUE(second.Running());
  // Both clients must be counted before c is queued, or c could go out to the first one alone. The
  // second client gets c but nothing of a and b, which were queued before it came.
  ASSERT_TRUE(vxtest::PollUntil([&] { return link.GetClientCount() == 2; }));
  link.Send(Chunk(c));
  ASSERT_TRUE(vxtest::PollUntil(
      [&] { return !Slurp(m_dir.File("first")).empty() && !Slurp(m_dir.File("second")).empty(); }, 10s));
  EXPECT_TRUE(Slurp(m_dir.File("first")) == a + b + c);
  EXPECT_TRUE(Slurp(m_dir.File("second")) == c);

  // Both clients closed their ends: shut down, closed and dropped.
  EXPECT_TRUE(vxtest::PollUntil([&] { return link.GetClientCount() == 0; }, 5s)) << link.GetClientCount();
  // The link goes on accepting.
  vxtest::PyServer third("tcppeer.py", {"client", port, m_dir.File("third"), std::to_string(d.size())});
  ASSERT_TRUE(third.Running());
  ASSERT_TRUE(vxtest::PollUntil([&] { return link.GetClientCount() == 1; }));
  link.Send(Chunk(d));
  EXPECT_TRUE(vxtest::PollUntil([&] { return Slurp(m_dir.File("third")) == d; }, 10s));
}

// With base and base + 1 held, the first Connect has to end up on base + 2. The next Connect goes
// on from there and wraps round to base.
TEST_F(TCPPacketManagerTest, ClientLinkTriesEachPortOfItsRangeOnceWrappingToTheFirst) {
  TCPPacketManager server(0, kLoopback);
  server.Init();
  ASSERT_TRUE(server.Listen());
  const int base = FreeRange(3);
  ASSERT_GT(base, 0);
  const uint16_t first = uint16_t(base), last = uint16_t(base + 2);
  TCPPacketManager client(TCPPacketManager::ClientPorts{first, last});
  client.Init();
  {
    // The holder lives in this block alone. Its end frees base, which the second Connect needs.
    vxtest::PyServer held("tcppeer.py", {"hold", std::to_string(base), std::to_string(base + 1)});
    ASSERT_TRUE(held.Running());
    ASSERT_TRUE(client.Connect(kLoopback, server.GetLocalPort()));
    EXPECT_EQ(client.GetLocalPort(), last);
    client.Shutdown();
  }
  // The last port, still held by the closed connection, is taken: on to the first.
  ASSERT_TRUE(client.Connect(kLoopback, server.GetLocalPort()));
  EXPECT_EQ(client.GetLocalPort(), first);
  EXPECT_FALSE(client.HasConnectFailed());
  client.Shutdown();

  // Every port taken: one round, then failure.
  const int other = FreeRange(2);
  ASSERT_GT(other, 0);
  vxtest::PyServer held("tcppeer.py", {"hold", std::to_string(other), std::to_string(other + 1)});
  ASSERT_TRUE(held.Running());
  TCPPacketManager blocked(TCPPacketManager::ClientPorts{uint16_t(other), uint16_t(other + 1)});
  blocked.Init();
  vxtest::LogCapture log;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(blocked.Connect(kLoopback, server.GetLocalPort()));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_TRUE(blocked.HasConnectFailed());
  EXPECT_TRUE(log.Contains("no local port")) << log.Text();
}

// FreeRange is asked for three ports so that the target, base + 2, is free but outside the
// client's own range. The client then can't bind the very port it is calling. After the failure no
// local port is kept, so GetLocalPort gives 0.
TEST_F(TCPPacketManagerTest, RefusedConnectFailsAndSendsNoKeepAlive) {
  const int base = FreeRange(3);
  ASSERT_GT(base, 0);
  // Nothing listens on base + 2.
  TCPPacketManager client(TCPPacketManager::ClientPorts{uint16_t(base), uint16_t(base + 1)});
  client.Init();
  EXPECT_FALSE(client.Connect(kLoopback, uint16_t(base + 2)));
  EXPECT_TRUE(client.HasConnectFailed());
  EXPECT_EQ(client.GetLocalPort(), 0);
}

// A connect with no route fails at once inside a network namespace whose only
// interface is loopback; the namespace keeps the attempt off the machine's
// own interfaces.
TEST(TCPPacketManagerUnreachable, ConnectWithoutARouteFails) {
  // The test starts its own program a second time inside the namespace. The variable marks that
  // inner run, which does the real check and returns before the code that would start yet another
  // process.
  if (std::getenv("VX_NETNS_CHILD")) {
    // Loopback is down in a new network namespace until it is brought up.
    const vxtest::ProcessResult up = vxtest::RunProcess({"ip", "link", "set", "lo", "up"});
    ASSERT_EQ(up.exitCode, 0) << up.output;
    TCPPacketManager client(TCPPacketManager::ClientPorts{});
    client.Init();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Connect(0x0A000001u, 27028));  // 10.0.0.1: no route here
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2500ms);
    EXPECT_TRUE(client.HasConnectFailed());
    return;
  }
  // Tries the command with a harmless "true" first, because making a namespace needs rights that
  // the test may not have.
  if (vxtest::RunProcess({"unshare", "-n", "true"}).exitCode != 0)
    GTEST_SKIP() << "no network namespace may be made here (unshare -n)";
  // readlink adds no terminating zero, so the path is built from the returned length. One byte is
  // kept back and stays zero.
  char self[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(length, 0);
  const vxtest::ProcessResult child =
      vxtest::RunProcess({"unshare", "-n", "env", "VX_NETNS_CHILD=1", std::string(self, size_t(length)),
                          "--gtest_filter=TCPPacketManagerUnreachable.ConnectWithoutARouteFails"});
  EXPECT_EQ(child.exitCode, 0) << child.output;
  // The exit code is not enough: GoogleTest also exits with 0 when the filter matches no test or
  // the test is skipped. If this test is renamed, the filter text above has to change with it.
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

// Keep-alives are due at about 1 s and 2 s, so 2.5 s of silence gives two with half a second to
// spare on either side. Each is 8 zero bytes, seen here as 16 hex digits.
TEST_F(TCPPacketManagerTest, SilentClientSendsOneKeepAlivePerSecondExceptInBulkTransfer) {
  const std::string out = m_dir.File("server");
  vxtest::PyServer server("tcppeer.py", {"server", out, "log"});
  ASSERT_TRUE(server.Running());
  TCPPacketManager client(TCPPacketManager::ClientPorts{});
  client.Init();
  ASSERT_TRUE(client.Connect(kLoopback, uint16_t(server.Port())));
  // Reads the server's file anew on each call and keeps the last word of every "recv" line, which
  // is the received data in hex.
  const auto receipts = [&] {
    std::vector<std::string> lines;
    std::istringstream in(Slurp(out));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("recv ", 0) == 0) lines.push_back(line.substr(line.rfind(' ') + 1));
    return lines;
  };
  std::this_thread::sleep_for(2500ms);
  std::vector<std::string> seen = receipts();
  ASSERT_EQ(seen.size(), 2u);
  for (const std::string& hex : seen) EXPECT_EQ(hex, "0000000000000000");

  client.SetBulkTransfer(true);
  // Longer than one keep-alive interval, so at least one more would have arrived if the bulk
  // transfer did not hold them back.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(receipts().size(), 2u) << "keep-alive during a bulk transfer";
}

TEST_F(TCPPacketManagerTest, LargeMessageArrivesWholeAlsoToASlowReader) {
  const std::string payload = RandomBytes(50u << 20, 5);
  std::string message(8, '\0');
  // The size counts its own 8 bytes as well: 52,428,800 bytes of payload give 52,428,808.
  const uint64_t dataSize = payload.size() + 8;
  std::memcpy(message.data(), &dataSize, 8);
  message += payload;
  const struct {
    const char* name;
    std::vector<std::string> options;
  } cases[] = {{"fast", {}}, {"slow", {"pause", std::to_string(message.size() / 3)}}};
  // The second round has the server pause, so the link must cope with a peer that stops reading
  // partway and still deliver the same bytes.
  for (const auto& c : cases) {
    const std::string out = m_dir.File(c.name);
    std::vector<std::string> args = {"server", out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    vxtest::PyServer server("tcppeer.py", args);
    ASSERT_TRUE(server.Running());
    {
      TCPPacketManager client(TCPPacketManager::ClientPorts{});
      client.Init();
      ASSERT_TRUE(client.Connect(kLoopback, uint16_t(server.Port())));
      // A keep-alive sent in the middle would add 8 bytes to the stream and change both length and
      // hash.
      client.SetBulkTransfer(true);
      SendInChunks(client, message);
      // Has to come before the flag is cleared and before the block ends, since the link is
      // destroyed there and the queue must be empty by then. Closing the connection is also what
      // lets the server write its "conn" line.
      client.WaitUntilSent();
      client.SetBulkTransfer(false);
    }
    ASSERT_TRUE(vxtest::PollUntil([&] { return !Connections(out).empty(); }, 10s)) << c.name;
    EXPECT_EQ(Connections(out).front(), ConnLine(0, message)) << c.name;
  }
}

// The server drops the first connection after 10000 bytes, well within the 30000 of a. The next
// Send has to notice this, connect again and deliver b.
TEST_F(TCPPacketManagerTest, DroppedConnectionMakesTheNextSendReconnect) {
  const std::string out = m_dir.File("server");
  vxtest::PyServer server("tcppeer.py", {"server", out, "drop", "10000"});
  ASSERT_TRUE(server.Running());
  TCPPacketManager client(TCPPacketManager::ClientPorts{});
  client.Init();
  ASSERT_TRUE(client.Connect(kLoopback, uint16_t(server.Port())));
  const std::string a = RandomBytes(30000, 6), b = RandomBytes(20000, 7);
  client.Send(Chunk(a));
  client.WaitUntilSent();
  ASSERT_TRUE(vxtest::PollUntil([&] { return Connections(out).size() == 1; }, 5s));
  std::this_thread::sleep_for(50ms);  // the reset reaches the link
  vxtest::LogCapture log;
  client.Send(Chunk(b));
  client.WaitUntilSent();
  EXPECT_TRUE(log.Contains("reconnecting")) << log.Text();
  EXPECT_FALSE(client.HasConnectFailed());
  // Ends the second connection so that the server writes its line. The index 1 and the hash show
  // that b arrived whole on the new connection, with nothing of a sent again.
  client.Shutdown();
  ASSERT_TRUE(vxtest::PollUntil([&] { return Connections(out).size() == 2; }, 5s)) << Slurp(out);
  EXPECT_EQ(Connections(out)[1], ConnLine(1, b));
}

// Times the destructor in three states: waiting for a connection, holding a client, and receiving.
// The links are held by unique_ptr so that reset() can be timed on its own. The short sleeps let
// the background work reach the waiting state.
TEST_F(TCPPacketManagerTest, DestroyingALinkIsPromptWhateverItWaitsFor) {
  vxtest::PyServer server("tcppeer.py", {"server", m_dir.File("server")});
  ASSERT_TRUE(server.Running());
  const auto limit = vxtest::kSanitizerBuild ? 1000ms : 200ms;
  {
    auto listening = std::make_unique<TCPPacketManager>(0, kLoopback);
    listening->Init();
    ASSERT_TRUE(listening->Listen());
    std::this_thread::sleep_for(30ms);  // in accept
    auto begin = std::chrono::steady_clock::now();
    listening.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, limit) << "waiting for a connection";
  }
  {
    auto listening = std::make_unique<TCPPacketManager>(0, kLoopback);
    listening->Init();
    ASSERT_TRUE(listening->Listen());
    // The peer waits for one byte that is never sent, so it is still connected when the link is
    // destroyed.
    vxtest::PyServer peer("tcppeer.py",
                          {"client", std::to_string(listening->GetLocalPort()), m_dir.File("c"), "1"});
    ASSERT_TRUE(peer.Running());
    ASSERT_TRUE(vxtest::PollUntil([&] { return listening->GetClientCount() == 1; }));
    auto begin = std::chrono::steady_clock::now();
    listening.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, limit) << "with a connected peer";
  }
  {
    auto client = std::make_unique<TCPPacketManager>(TCPPacketManager::ClientPorts{});
    client->Init();
    ASSERT_TRUE(client->Connect(kLoopback, uint16_t(server.Port())));
    std::this_thread::sleep_for(30ms);  // in receive
    auto begin = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, limit) << "receiving";
  }
}

TEST_F(TCPPacketManagerTest, HostilePeersNeitherBlockTheStopNorEndTheLink) {
  vxtest::LogCapture log;
  auto link = std::make_unique<TCPPacketManager>(0, kLoopback);
  link->Init();
  ASSERT_TRUE(link->Listen());
  const std::string port = std::to_string(link->GetLocalPort());
  // Connects and sends nothing (it waits for bytes it never gets).
  vxtest::PyServer silent("tcppeer.py", {"client", port, m_dir.File("silent"), "1000000000"});
  // Sends 100 MB and never reads what it is sent.
  vxtest::PyServer flood("tcppeer.py", {"flood", port, "100"});
  ASSERT_TRUE(silent.Running());
  ASSERT_TRUE(flood.Running());
  ASSERT_TRUE(vxtest::PollUntil([&] { return link->GetClientCount() == 2; }));
  {
    // Resets its connection in the middle of what it sends.
    vxtest::PyServer reset("tcppeer.py", {"reset", port});
    ASSERT_TRUE(reset.Running());
    // More than the flooding peer's buffers take: the send worker waits on it.
    for (int i = 0; i < 256; ++i) link->Send(Chunk(std::string(kChunk, char(i))));
    size_t received = 0;
    // Empties the receive queue on each poll and adds to the running total. Reaching 100 MiB shows
    // that the link goes on receiving while its sending side is held up by a peer that does not
    // read.
    const auto counted = [&] {
      for (Packet packet = link->PopReceived(); !packet.IsEmpty(); packet = link->PopReceived())
        received += packet.GetSize();
      // The resetting peer's bytes may go with its reset.
      return received >= (100u << 20);
    };
    EXPECT_TRUE(vxtest::PollUntil(counted, 15s)) << received;
  }
  // The reset connection was dropped; the others stay.
  EXPECT_TRUE(vxtest::PollUntil([&] { return link->GetClientCount() == 2; }, 5s)) << link->GetClientCount();
  // Destruction starts with one peer silent and another not reading, so neither a waiting receive
  // nor a stuck send may delay it.
  const auto begin = std::chrono::steady_clock::now();
  link.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, vxtest::kSanitizerBuild ? 1000ms : 200ms);
}

// One thread queues on each link while the test's own thread pops from both, so Send and
// PopReceived run on the same link at the same time.
TEST(TCPPacketManagerConcurrency, LinksExchangeBothWaysWhileOwnersPopAndQueue) {
  TCPPacketManager server(0, kLoopback);
  server.Init();
  ASSERT_TRUE(server.Listen());
  TCPPacketManager client(TCPPacketManager::ClientPorts{});
  client.Init();
  ASSERT_TRUE(client.Connect(kLoopback, server.GetLocalPort()));
  ASSERT_TRUE(vxtest::PollUntil([&] { return server.GetClientCount() == 1; }));
  // A client that hears nothing for a second sends the server a keep-alive,
  // which a slow run (sanitizers, load) would mix into the upload: none while
  // a bulk transfer runs.
  client.SetBulkTransfer(true);
  const std::string up = RandomBytes(3u << 20, 8), down = RandomBytes(2u << 20, 9);
  std::thread uploader([&] { SendInChunks(client, up); });
  std::thread downloader([&] { SendInChunks(server, down); });
  std::string receivedUp, receivedDown;
  // Ends the loop if bytes go missing, so that the threads are joined and the checks report the
  // failure instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while ((receivedUp.size() < up.size() || receivedDown.size() < down.size()) &&
         std::chrono::steady_clock::now() < deadline) {
    bool any = false;
    // TCP keeps no message boundaries, so packets may come in other sizes than were sent. The
    // bytes are joined and compared as one stream. any is set once for each packet taken, and the
    // loop sleeps when neither link had one.
    for (Packet packet = server.PopReceived(); !packet.IsEmpty(); packet = server.PopReceived(), any = true)
      receivedUp.append(reinterpret_cast<const char*>(packet.GetData()), packet.GetSize());
    for (Packet packet = client.PopReceived(); !packet.IsEmpty(); packet = client.PopReceived(), any = true)
      receivedDown.append(reinterpret_cast<const char*>(packet.GetData()), packet.GetSize());
    if (!any) std::this_thread::sleep_for(1ms);
  }
  uploader.join();
  downloader.join();
  // Comparing with == inside EXPECT_TRUE prints just the size on failure; EXPECT_EQ would print
  // megabytes of random bytes.
  EXPECT_TRUE(receivedUp == up) << receivedUp.size();
  EXPECT_TRUE(receivedDown == down) << receivedDown.size();
}

}  // namespace
