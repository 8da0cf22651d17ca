/*
 * Builds, checks and joins the datagrams of a session. ConstructPacketBody puts the magic and a
 * stamped header at the front of a buffer, with WriteRecord giving the field order that ReadRecord
 * must mirror. AckWindow remembers what arrived and condenses it into the bit field that
 * LossPercent turns into a loss figure. FragmentGroup collects the parts of a long message until
 * they can be joined.
 */
#include "network/packet.h"

#include <bit>
#include <cstring>
#include <ctime>

#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"

namespace Network {

Packet::Packet(const void* bytes, uint16_t length) : m_size(length) {
  // new[] of 0 still gives a distinct pointer: a packet of 0 bytes is not the empty packet.
  uint8_t* data = new uint8_t[length];
  if (length > 0) std::memcpy(data, bytes, length);
  m_data.reset(data);
}

void AckWindow::Receive(uint32_t sequence) {
  if (sequence > m_ack) m_ack = sequence;
  // Kept in order of arrival, not of number. With arrivals in order, 33 entries are the ack itself
  // plus the 32 before it that the bit field can name.
  m_kept.push_back(sequence);
  while (m_kept.size() > kKept) m_kept.pop_front();
}

uint32_t AckWindow::GetAckBitfield() const {
  return MakeAckBitfield(m_ack, m_kept);
}

uint32_t MakeAckBitfield(uint32_t ack, const std::deque<uint32_t>& kept) {
  uint32_t bits = 0;
  for (const uint32_t sequence : kept) {
    // Unsigned wrap-around does the filtering: with ack 10, sequence 9 gives 0 and sets bit 0,
    // while 10 itself gives 4294967295 and fails the range test, as a sequence above ack does.
    const uint32_t distance = ack - sequence - 1u;
    if (distance <= 31u) bits |= 1u << distance;
  }
  return bits;
}

uint32_t LossPercent(uint32_t ackBitfield) {
  // The shift divides by 32 and rounds down: 31 bits set leave 100, and 100 >> 5 is 3 percent.
  return (3200u - 100u * static_cast<uint32_t>(std::popcount(ackBitfield))) >> 5;
}

bool FragmentGroup::Accepts(uint16_t groupID, uint16_t groupSize, size_t length) const {
  if (groupSize == 0 || groupSize > kMaxGroupSize || groupID >= groupSize) return false;
  // Zero length is refused because an empty slot means "not held".
  if (length == 0 || length > kMaxSessionDatagram) return false;
  return m_size == 0 || groupSize == m_size;
}

bool FragmentGroup::Add(uint16_t groupID, uint16_t groupSize, std::vector<uint8_t> bytes) {
  if (!Accepts(groupID, groupSize, bytes.size())) return false;
  if (m_size == 0) {
    m_size = groupSize;
    m_fragments.resize(groupSize);
  }
  std::vector<uint8_t>& slot = m_fragments[groupID];
  // Counts filled slots, not arrivals, so a repeated fragment cannot make the group look complete.
  if (slot.empty()) ++m_held;
  slot = std::move(bytes);
  return true;
}

bool FragmentGroup::Add(uint16_t groupID, uint16_t groupSize, const uint8_t* bytes, size_t length) {
  // Checked before the copy, so a refused fragment costs no allocation.
  if (!Accepts(groupID, groupSize, length)) return false;
  if (m_size == 0) {
    m_size = groupSize;
    m_fragments.resize(groupSize);
  }
  std::vector<uint8_t>& slot = m_fragments[groupID];
  if (slot.empty()) ++m_held;
  slot.assign(bytes, bytes + length);
  return true;
}

std::vector<uint8_t> FragmentGroup::Join(size_t skipLater) const {
  std::vector<uint8_t> joined;
  JoinInto(skipLater, joined);
  return joined;
}

void FragmentGroup::JoinInto(size_t skipLater, std::vector<uint8_t>& out) const {
  // Appended, not resized: a resize would zero the bytes first.
  out.clear();
  bool first = true;
  for (const std::vector<uint8_t>& bytes : m_fragments) {
    if (bytes.empty()) continue;
    // Clamped so that a short fragment adds nothing. With skipLater 34, fragments of 1400 and 100
    // bytes join to 1466.
    const size_t skip = first ? 0 : std::min(skipLater, bytes.size());
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end());
    first = false;
  }
}

}  // namespace Network

void WriteRecord(QX::Serialiser& serialiser, const UDPPacketHeader& header) {
  // Through copies: the fields of the packed struct cannot bind to references.
  serialiser.Write(uint32_t{header.sequence});
  serialiser.Write(uint32_t{header.ack});
  serialiser.Write(uint32_t{header.ackBitfield});
  serialiser.Write(uint8_t{header.type});
  serialiser.Write(uint8_t{header.retries});
  serialiser.Write(uint64_t{header.time});
  serialiser.Write(uint32_t{header.clientSlots});
  serialiser.Write(uint16_t{header.groupID});
  serialiser.Write(uint16_t{header.groupSize});
}

void ReadRecord(QX::Serialiser& serialiser, UDPPacketHeader& header) {
  uint32_t u32 = 0;
  uint8_t u8 = 0;
  uint64_t u64 = 0;
  uint16_t u16 = 0;
  serialiser.Read(u32);
  header.sequence = u32;
  serialiser.Read(u32);
  header.ack = u32;
  serialiser.Read(u32);
  header.ackBitfield = u32;
  serialiser.Read(u8);
  header.type = u8;
  serialiser.Read(u8);
  header.retries = u8;
  serialiser.Read(u64);
  header.time = u64;
  serialiser.Read(u32);
  header.clientSlots = u32;
  serialiser.Read(u16);
  header.groupID = u16;
  serialiser.Read(u16);
  header.groupSize = u16;
}

namespace QXSerialisation {

void ReadUDPPacketHeader(const QX::FileHandle& file, UDPPacketHeader& header) {
  QX::Deserialise(file, header);
}

}  // namespace QXSerialisation

QX::FileHandle ConstructPacketBody(std::vector<char>& buffer, UDPPacketHeader header) {
  // The view points into the buffer, which must neither be resized nor destroyed while the handle
  // is in use.
  QX::FileHandle file(new MemoryFileNoCopy(buffer.data(), buffer.size()));
  QX::Serialiser serialiser(file, true, false);
  for (const char c : {'v', 'x', '0', '1'}) serialiser.Write(c);
  header.time = static_cast<uint64_t>(std::time(nullptr));
  serialiser.Write(header);
  return file;
}
