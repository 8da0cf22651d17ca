/*
 * Checks the datagram format and the parts built on it against fixed values: header writing and
 * reading, acknowledgement bits, packet copies, fragment groups and the network settings. For the
 * header, a Python script packs or unpacks the same 34 bytes, so writer and reader are judged by a
 * second implementation and not by one another. The later tests call the classes directly with
 * inputs whose results can be worked out by hand. The settings test writes through ConfigManager
 * and reads back through the Network functions, so a value it sets stays in force until a later
 * step sets it again.
 */
#include "network/packet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "network/networksettings.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

// Takes two digits at a time, so "a1ff" gives the bytes 0xA1 and 0xFF. An odd last digit is left
// out, and std::stoi throws on a pair such as "zz".
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The little-endian format "<4sIIIBBQIHH" has no padding and adds up to 4 + 3*4 + 2*1 + 8 + 4 +
// 2*2 = 34 bytes. Values such as 0xA1B2C3D4 come out different if a field is cut short or written
// in the other byte order.
TEST(ConstructPacketBody, PythonDecodesTheMagicAndHeader) {
  UDPPacketHeader header;
  header.sequence = 0xA1B2C3D4u;
  header.ack = 77;
  header.ackBitfield = 0x80000001u;
  header.type = ClientUpdate;
  header.retries = 3;
  header.time = 5;  // replaced by the current time
  header.clientSlots = 0xFFFF0002u;
  header.groupID = 2;
  header.groupSize = 0xBEEF;
  // The 0x55 filling makes a write past the header visible: offset 34 is the first byte after it
  // and has to keep this value.
  std::vector<char> buffer(1400, '\x55');
  // The header's time is taken during the call, so it can't be compared with a fixed number. The
  // two clock readings bound it from both sides, ends included.
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  QX::FileHandle datagram = ConstructPacketBody(buffer, header);
  const uint64_t after = static_cast<uint64_t>(std::time(nullptr));
  // The returned handle covers the whole buffer but stands just after the header, where the body
  // begins.
  EXPECT_EQ(datagram.Tell(), Network::kDatagramHeaderBytes);
  EXPECT_EQ(datagram.GetSize(), buffer.size());
  EXPECT_EQ(buffer[34], '\x55') << "the body is the caller's";

  const auto decoded = vxtest::RunPython(R"(
import struct, sys
data = bytes.fromhex(sys.argv[1])
assert len(data) == 34, len(data)
names = "magic sequence ack ackBitfield type retries time clientSlots groupID groupSize".split()
for name, value in zip(names, struct.unpack("<4sIIIBBQIHH", data)):
    print("%s=%s" % (name, value.decode() if isinstance(value, bytes) else value))
)",
                                         {vxtest::Hex(std::string(buffer.data(), 34))});
  ASSERT_ORACLE_OK(decoded);
  const auto fields = vxtest::KeyValueLines(decoded.output);
  EXPECT_EQ(fields.at("magic"), "vx01");
  EXPECT_EQ(fields.at("sequence"), std::to_string(0xA1B2C3D4u));
  EXPECT_EQ(fields.at("ack"), "77");
  EXPECT_EQ(fields.at("ackBitfield"), std::to_string(0x80000001u));
  EXPECT_EQ(fields.at("type"), "104");
  EXPECT_EQ(fields.at("retries"), "3");
  const uint64_t time = std::stoull(fields.at("time"));
  EXPECT_GE(time, before);
  EXPECT_LE(time, after);
  EXPECT_EQ(fields.at("clientSlots"), std::to_string(0xFFFF0002u));
  EXPECT_EQ(fields.at("groupID"), "2");
  EXPECT_EQ(fields.at("groupSize"), std::to_string(0xBEEF));

  std::vector<char> tooShort(20);
  EXPECT_THROW(ConstructPacketBody(tooShort, header), std::runtime_error);
}

// The reverse of the test above: Python packs and the C++ code reads. The bytes within each
// multi-byte field differ, so a swapped byte order changes the value.
TEST(ReadUDPPacketHeader, ReadsWhatPythonPacksFieldByField) {
  const auto packed = vxtest::RunPython(R"(
import struct
print("hex=" + struct.pack("<4sIIIBBQIHH", b"vx01", 0x11223344, 0x55667788, 0x99AABBCC, 103, 250,
                           0x0102030405060708, 0xDEADBEEF, 0x1234, 0xFEDC).hex())
)");
  ASSERT_ORACLE_OK(packed);
  const std::string bytes = FromHex(vxtest::KeyValueLines(packed.output).at("hex"));
  ASSERT_EQ(bytes.size(), 34u);

  QX::FileHandle file(new MemoryFileNoCopy(bytes.data(), bytes.size()));
  // ReadUDPPacketHeader starts after the magic, so these 4 bytes have to be read first. The header
  // then takes 30 more, which leaves the position at 34.
  char magic[4];
  ASSERT_TRUE(file.Read(magic, 4));
  EXPECT_EQ(std::string(magic, 4), "vx01");
  UDPPacketHeader header;
  QXSerialisation::ReadUDPPacketHeader(file, header);
  EXPECT_EQ(file.Tell(), 34u);
  EXPECT_EQ(header.sequence, 0x11223344u);
  EXPECT_EQ(header.ack, 0x55667788u);
  EXPECT_EQ(header.ackBitfield, 0x99AABBCCu);
  EXPECT_EQ(header.type, 103);
  EXPECT_EQ(header.retries, 250);
  EXPECT_EQ(header.time, 0x0102030405060708u);
  EXPECT_EQ(header.clientSlots, 0xDEADBEEFu);
  EXPECT_EQ(header.groupID, 0x1234);
  EXPECT_EQ(header.groupSize, 0xFEDC);

  // The serialiser's generic read gives the same header.
  file.Seek(4);
  UDPPacketHeader again;
  QX::Deserialise(file, again);
  EXPECT_EQ(again.time, header.time);
  EXPECT_EQ(again.groupSize, header.groupSize);

  // A short header fails on the field it stops in.
  const struct {
    size_t length;
    const char* message;
  } shortCases[] = {
      {4 + 2, "ReadUInt in QXSerialisation.h line 199"},
      {4 + 12, "ReadByte in QXSerialisation.h line 175"},
      {4 + 20, "ReadUInt64 in QXSerialisation.h line 231"},
      {4 + 29, "ReadUInt16 in QXSerialisation.h line 215"},
  };
  for (const auto& c : shortCases) {
    QX::FileHandle shortFile(new MemoryFileNoCopy(bytes.data(), c.length));
    shortFile.Seek(4);
    try {
      QXSerialisation::ReadUDPPacketHeader(shortFile, header);
      ADD_FAILURE() << c.length << " bytes read as a header";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

// For ack 40, sequence 39 is bit 0, 37 is bit 2 and 9 is bit 30. The ack itself has no bit, so
// {40} gives 0. For ack 100, the number 60 would be bit 39 and is left out.
TEST(SessionWire, AcknowledgementsLossAndAddressText) {
  // Bit k stands for sequence ack - 1 - k; 7 lies 33 behind 40, out of reach.
  const struct {
    uint32_t ack;
    std::deque<uint32_t> kept;
    uint32_t bits;
  } ackCases[] = {
      {40, {39, 37, 9, 7}, (1u << 0) | (1u << 2) | (1u << 30)},
      {40, {40}, 0},
      {100, {99, 98, 60}, 3u},
      {0, {}, 0},
  };
  for (const auto& c : ackCases)
    EXPECT_EQ(Network::MakeAckBitfield(c.ack, c.kept), c.bits) << "ack " << c.ack;

  // The window keeps the newest 33 and acknowledges the highest.
  Network::AckWindow window;
  // Arriving out of order, these numbers give the same bits as the first row of the table, because
  // the bits are counted from the highest number and not from the last to arrive.
  for (const uint32_t sequence : {9u, 7u, 40u, 37u, 39u}) window.Receive(sequence);
  EXPECT_EQ(window.GetAck(), 40u);
  EXPECT_EQ(window.GetAckBitfield(), (1u << 0) | (1u << 2) | (1u << 30));
  // After 100 the window holds 68 to 100: the ack and the 32 numbers before it, from 99 at bit 0
  // down to 68 at bit 31, so the whole field is set.
  for (uint32_t sequence = 41; sequence <= 100; ++sequence) window.Receive(sequence);
  EXPECT_EQ(window.GetAck(), 100u);
  EXPECT_EQ(window.GetAckBitfield(), 0xFFFFFFFFu);
  // An old number leaves the acknowledgement as it was; being the newest
  // received it pushes the oldest kept one (68, bit 31) out.
  window.Receive(5);
  EXPECT_EQ(window.GetAck(), 100u);
  EXPECT_EQ(window.GetAckBitfield(), 0x7FFFFFFFu);

  // The loss is the share of clear bits among 32, rounded down: a single set bit leaves 31 of 32
  // clear, which is 96.875 and gives 96.
  const struct {
    uint32_t bits;
    uint32_t loss;
  } lossCases[] = {{0xFFFFFFFFu, 0}, {0x0000FFFFu, 50}, {0xAAAA5555u, 50}, {0, 100}, {1u, 96}};
  for (const auto& c : lossCases) EXPECT_EQ(Network::LossPercent(c.bits), c.loss) << std::hex << c.bits;

  // The address is a number with its first part in the highest byte: 0xC0, 0xA8, 0x00, 0x01 reads
  // as 192.168.0.1.
  EXPECT_EQ(ip2str(0xC0A80001u), "192.168.0.1");
  EXPECT_EQ(ip2str(0x7F000001u), "127.0.0.1");
}

TEST(Packet, CopyWithNewDestinationLeavesTheFirstOnesAndSharesTheBytes) {
  const char bytes[] = {1, 2, 3};
  Network::Packet first(bytes, 3);
  first.SetDestination(4000, 0x7F000001u);
  Network::Packet copy = first;
  copy.SetDestination(5000, 0x7F000002u);
  copy.SetBroadcast();
  EXPECT_EQ(first.GetPort(), 4000);
  EXPECT_EQ(first.GetAddress(), 0x7F000001u);
  EXPECT_FALSE(first.IsBroadcast());
  EXPECT_EQ(copy.GetPort(), 5000);
  // Compares pointers, not contents: the copy has its own destination and broadcast mark but
  // refers to the same bytes.
  EXPECT_EQ(copy.GetData(), first.GetData());
  EXPECT_EQ(copy.GetSize(), 3);

  // A packet of no bytes is not the empty packet.
  const Network::Packet none(bytes, 0);
  EXPECT_NE(none.GetData(), nullptr);
  EXPECT_EQ(none.GetSize(), 0);
  // Emptiness goes by the missing data pointer, not by a size of 0. A datagram without content can
  // therefore be told from "nothing there".
  const Network::Packet empty;
  EXPECT_EQ(empty.GetData(), nullptr);
  EXPECT_TRUE(empty.IsEmpty());
}

// Each fragment repeats the two-byte prefix "hh". Join(2) keeps it from fragment 0 and skips it in
// the others, so "hhAB", "hhCD" and "hhEF" give "hhABCDEF", although fragment 2 was added first.
TEST(FragmentGroup, JoinsInGroupOrderOnceCompleteAndRefusesStrayFragments) {
  Network::FragmentGroup group;
  EXPECT_FALSE(group.IsComplete());
  EXPECT_TRUE(group.Add(2, 3, {'h', 'h', 'E', 'F'}));
  EXPECT_TRUE(group.Add(0, 3, {'h', 'h', 'A', 'B'}));
  EXPECT_FALSE(group.Add(3, 3, {'x'})) << "groupID beyond the group";
  EXPECT_FALSE(group.Add(1, 4, {'x'})) << "another group size";
  EXPECT_FALSE(group.IsComplete());
  EXPECT_TRUE(group.Add(1, 3, {'h', 'h', 'C', 'D'}));
  EXPECT_TRUE(group.Add(1, 3, {'h', 'h', 'C', 'D'}));  // a repeat counts once
  EXPECT_EQ(group.GetHeldCount(), 3u);
  ASSERT_TRUE(group.IsComplete());
  const std::vector<uint8_t> joined = group.Join(2);
  EXPECT_EQ(std::string(joined.begin(), joined.end()), "hhABCDEF");
}

// A group size of 65535 at 1400 bytes a fragment would come to 91,749,000 bytes, far past 8 MiB
// (8,388,608). Such a claim has to be refused from the two numbers and the length, before the
// group takes on any state.
TEST(FragmentGroup, HostileSizesAreRefusedBeforeAnythingIsKept) {
  const std::vector<uint8_t> small(40, 'x');
  const struct {
    const char* what;
    uint16_t groupID, groupSize;
    size_t length;
  } cases[] = {
      {"group size 0", 0, 0, 40},
      {"group size 65535 (past 8 MiB)", 0, 65535, 40},
      {"one fragment past the 8 MiB cap", 0, Network::FragmentGroup::kMaxGroupSize + 1, 40},
      {"groupID past groupSize", 5, 5, 40},
      {"fragment over 1400 bytes", 0, 2, 1401},
      {"empty fragment", 0, 2, 0},
  };
  for (const auto& c : cases) {
    // A new group for each row, because a group that has accepted a fragment also refuses other
    // group sizes, which would hide the reason under test.
    Network::FragmentGroup group;
    const std::vector<uint8_t> bytes(c.length, 'x');
    EXPECT_FALSE(group.Add(c.groupID, c.groupSize, bytes)) << c.what;
    EXPECT_EQ(group.GetHeldCount(), 0u) << c.what;
    EXPECT_EQ(group.GetGroupSize(), 0u) << c.what;
  }
  // The largest group the cap allows is taken, and joins into a reused buffer.
  Network::FragmentGroup group;
  EXPECT_TRUE(group.Add(1, Network::FragmentGroup::kMaxGroupSize, std::vector<uint8_t>(1400, 'b')));
  // Fragment 0 is shorter than the 100-byte prefix skipped below, yet it counts in full because it
  // is the first. Fragment 1 gives 1400 - 100 = 1300 bytes, and the fragments not held add
  // nothing.
  EXPECT_TRUE(group.Add(0, Network::FragmentGroup::kMaxGroupSize, small.data(), small.size()));
  EXPECT_EQ(group.GetHeldCount(), 2u);
  std::vector<uint8_t> out;
  group.JoinInto(100, out);
  EXPECT_EQ(out.size(), 40u + 1300u);
}

// Adds nothing to the shared fixture; the class is needed because TEST_F takes the suite name from
// it.
class NetworkSettings : public vxtest::SettingsHomeTest {};

TEST_F(NetworkSettings, DefaultsReadAndBadValuesAreRefusedWithALogLine) {
  // Starting at 1 shows that a default of 0 was really written and not just left in place.
  uint16_t port = 1;
  uint32_t address = 1;
  ASSERT_TRUE(Network::ReadPortSetting("localUDP", port));
  EXPECT_EQ(port, 0);
  ASSERT_TRUE(Network::ReadPortSetting("multiplayerServerPort", port));
  EXPECT_EQ(port, 80);
  ASSERT_TRUE(Network::ReadAddressSetting("multiplayerBindAddress", address));
  EXPECT_EQ(address, 0u);
  ASSERT_TRUE(Network::ReadAddressSetting("multiplayerDiscoveryAddress", address));
  EXPECT_EQ(address, 0xFFFFFFFFu);

  // Cut down to 16 bits, -1 would become 65535 and the other two 0, which look like usable ports.
  // The range therefore has to be checked on the full int.
  for (const int bad : {-1, 65536, 1 << 30}) {
    vxtest::LogCapture log;
    ConfigManager::SetVariable("multiplayerServerPort", bad);
    // A value that differs from the setting shows that a refused read leaves the caller's variable
    // alone.
    port = 7;
    EXPECT_FALSE(Network::ReadPortSetting("multiplayerServerPort", port)) << bad;
    EXPECT_EQ(port, 7);
    EXPECT_TRUE(log.Contains("multiplayerServerPort")) << log.Text();
  }
  ConfigManager::SetVariable("localUDP", 65535);
  EXPECT_TRUE(Network::ReadPortSetting("localUDP", port));
  EXPECT_EQ(port, 65535);

  // Stream ports: 1 to 65535, and a range that runs upwards.
  ASSERT_TRUE(Network::ReadPortSetting("multiplayerTCPBasePort", port, 1));
  EXPECT_EQ(port, 27028);
  uint16_t firstPort = 0, lastPort = 0;
  ASSERT_TRUE(Network::ReadClientTCPPortRange(firstPort, lastPort));
  EXPECT_EQ(firstPort, 27017);
  EXPECT_EQ(lastPort, 27027);
  const struct {
    int first;
    int last;
  } badRanges[] = {{0, 27027}, {27017, 70000}, {27028, 27017}, {-5, 10}};
  for (const auto& r : badRanges) {
    vxtest::LogCapture log;
    ConfigManager::SetVariable("multiplayerClientTCPFirstPort", r.first);
    // Both ends are set in each round, since the bad values of the round before are still stored.
    // The rows fail for a first port below 1, a last port above 65535, and a range that runs
    // downwards.
    ConfigManager::SetVariable("multiplayerClientTCPLastPort", r.last);
    firstPort = lastPort = 9;
    EXPECT_FALSE(Network::ReadClientTCPPortRange(firstPort, lastPort)) << r.first << "-" << r.last;
    EXPECT_EQ(firstPort, 9);
    EXPECT_TRUE(log.Contains("multiplayerClientTCP")) << log.Text();
  }
  // Zero is refused here because the third argument makes 1 the lowest port allowed; without that
  // argument localUDP accepted 0 above.
  ConfigManager::SetVariable("multiplayerTCPBasePort", 0);
  EXPECT_FALSE(Network::ReadPortSetting("multiplayerTCPBasePort", port, 1));

  // Valid text is four decimal parts of at most 255 with single dots and nothing around them. Host
  // names, spaces and a four-digit part such as "0001" are refused.
  const struct {
    const char* text;
    bool valid;
    uint32_t address;
  } addressCases[] = {
      {"127.0.0.1", true, 0x7F000001u},
      {"10.1.2.3", true, 0x0A010203u},
      {"255.255.255.255", true, 0xFFFFFFFFu},
      {"256.0.0.1", false, 0},
      {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},
      {"1..2.3", false, 0},
      {"a.b.c.d", false, 0},
      {"", false, 0},
      {" 1.2.3.4", false, 0},
      {"1.2.3.4 ", false, 0},
      {"localhost", false, 0},
      {"0001.2.3.4", false, 0},
  };
  for (const auto& c : addressCases) {
    vxtest::LogCapture log;
    ConfigManager::SetVariable("multiplayerDiscoveryAddress", std::string(c.text));
    address = 42;
    EXPECT_EQ(Network::ReadAddressSetting("multiplayerDiscoveryAddress", address), c.valid) << c.text;
    EXPECT_EQ(address, c.valid ? c.address : 42u) << c.text;
    // Ties the log to the result in both directions: a refused text must be named in the log, and
    // an accepted one must not be.
    EXPECT_EQ(log.Contains("multiplayerDiscoveryAddress"), !c.valid) << c.text;
  }
}

}  // namespace
