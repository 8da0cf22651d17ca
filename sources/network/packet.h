// What travels between the peers of a shared session: the packet value the
// packet managers move, the datagram header, and the acknowledgement and
// fragment rules both ends share. docs/session_packets.md describes the wire.
//
// Every datagram begins with the magic "vx01" and the 30-byte header, all
// little-endian and unpadded; the body follows at byte 34. A stream link
// carries messages of a u64 length (counting its own eight bytes) and one
// change record; eight zero bytes are a keep-alive.
//
// Packet is a value: copies share one byte buffer, which is never changed
// after construction, so copies may go to other threads.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "qxframework/qxfilesystem/filehandle.h"

namespace QX {
class Serialiser;
}

namespace Network {

class Packet {
 public:
  // The empty packet: null data, size 0; what a drained queue yields.
  Packet() = default;
  // A copy of length bytes (non-null data even for 0 bytes); address and
  // port 0, not broadcast.
  Packet(const void* bytes, uint16_t length);
  // Takes over a buffer holding at least length bytes, without copying.
  Packet(std::shared_ptr<const uint8_t[]> data, uint16_t length) : m_data(std::move(data)), m_size(length) {}

  const uint8_t* GetData() const { return m_data.get(); }
  uint16_t GetSize() const { return m_size; }
  // Host order, first octet of the dotted form in the most significant byte.
  uint32_t GetAddress() const { return m_address; }
  uint16_t GetPort() const { return m_port; }
  bool IsBroadcast() const { return m_broadcast; }
  bool IsEmpty() const { return m_data == nullptr; }

  void SetDestination(uint16_t port, uint32_t address) {
    m_port = port;
    m_address = address;
  }
  void SetBroadcast(bool broadcast = true) { m_broadcast = broadcast; }

 private:
  std::shared_ptr<const uint8_t[]> m_data;
  uint32_t m_address = 0;
  uint16_t m_size = 0;
  uint16_t m_port = 0;
  bool m_broadcast = false;
};

// Bytes of the magic and the header before a datagram's body.
inline constexpr size_t kDatagramHeaderBytes = 34;
// No datagram of a session is built larger.
inline constexpr size_t kMaxSessionDatagram = 1400;

// Sequence numbers received from one peer and the acknowledgement sent back
// to it. The peer's newest 33 sequence numbers are kept; comparisons are
// plain unsigned ones without wrap-around.
class AckWindow {
 public:
  static constexpr size_t kKept = 33;

  void Receive(uint32_t sequence);
  // The highest sequence received (0 before any).
  uint32_t GetAck() const { return m_ack; }
  // Bit k set when sequence ack - 1 - k is among the kept ones (k 0..31).
  uint32_t GetAckBitfield() const;

 private:
  uint32_t m_ack = 0;
  std::deque<uint32_t> m_kept;
};

// Bit k set for every kept sequence s with ack - s - 1 (unsigned) = k <= 31.
uint32_t MakeAckBitfield(uint32_t ack, const std::deque<uint32_t>& kept);
// Loss of a peer in percent from the bit field last received from it:
// all 32 bits give 0, none 100.
uint32_t LossPercent(uint32_t ackBitfield);

// The datagrams of one fragmented message, joined in groupID order once all
// groupSize of them are held. A fragment whose groupID is out of range, whose
// groupSize disagrees with the group's, that is longer than a session
// datagram, or whose group could not fit kMaxJoinedBytes (groupSize x 1400)
// is refused: peers' sizes are checked before anything is kept.
class FragmentGroup {
 public:
  // The largest message a group may join to: 8 MiB.
  static constexpr size_t kMaxJoinedBytes = size_t{8} << 20;
  static constexpr uint16_t kMaxGroupSize = static_cast<uint16_t>(kMaxJoinedBytes / kMaxSessionDatagram);

  // False (and nothing kept) for a refused fragment. A repeated groupID
  // replaces the earlier bytes.
  bool Add(uint16_t groupID, uint16_t groupSize, std::vector<uint8_t> bytes);
  bool Add(uint16_t groupID, uint16_t groupSize, const uint8_t* bytes, size_t length);
  bool IsComplete() const { return m_size > 0 && m_held == m_size; }
  size_t GetHeldCount() const { return m_held; }
  uint16_t GetGroupSize() const { return m_size; }
  // The fragments' bytes one after the other in groupID order; from every
  // fragment after the first only the bytes from skipLater on.
  std::vector<uint8_t> Join(size_t skipLater) const;
  // The same into out, which is resized to the joined length (its capacity
  // is kept, so a reused buffer allocates once).
  void JoinInto(size_t skipLater, std::vector<uint8_t>& out) const;

 private:
  bool Accepts(uint16_t groupID, uint16_t groupSize, size_t length) const;

  uint16_t m_size = 0;
  size_t m_held = 0;
  // Indexed by groupID; an empty slot is not held (a fragment is never empty).
  std::vector<std::vector<uint8_t>> m_fragments;
};

}  // namespace Network

enum PacketType : uint8_t {
  KeepAlive = 100,
  Discovery = 101,
  DiscoveryReply = 102,
  WorldStateUpdate = 103,
  ClientUpdate = 104,
};

#pragma pack(push, 1)
// The header after the magic, in wire order.
struct UDPPacketHeader {
  uint32_t sequence = 0;
  uint32_t ack = 0;
  uint32_t ackBitfield = 0;
  uint8_t type = 0;
  uint8_t retries = 0;
  uint64_t time = 0;
  uint32_t clientSlots = 0;
  uint16_t groupID = 0;
  uint16_t groupSize = 1;
};
#pragma pack(pop)
static_assert(sizeof(UDPPacketHeader) == 30);

struct TCPPacketHeader {
  uint64_t dataSize = 0;
};

// The header as the typed serialiser reads and writes it, field by field.
void WriteRecord(QX::Serialiser& serialiser, const UDPPacketHeader& header);
void ReadRecord(QX::Serialiser& serialiser, UDPPacketHeader& header);

// Begins a datagram in buffer: a memory view over the buffer's whole current
// size, the magic, then the header with its time set to the current Unix time
// in seconds. The handle stands at byte 34 for the body; the datagram's
// length is the handle's position once the body is written. A buffer shorter
// than 34 bytes raises the serialiser's IO error.
QX::FileHandle ConstructPacketBody(std::vector<char>& buffer, UDPPacketHeader header);
