/*
 * Runs a session server that takes state records from clients over UDP and TCP, merges them into
 * one WorldState and sends the result back. A tick in ServerLoop goes in a fixed order: received
 * datagrams, stream chunks, removal of silent clients, Broadcast, the supplemental image, then the
 * history. Both intake paths end in ApplyRecords, which hands the records to the state processors.
 * Broadcast sends patches against a state the client has acknowledged, or full blocks. World state
 * and half-joined messages belong to the thread of the tick; m_mutex guards the names, the access
 * code and changes to the client map.
 */
#include "multiplayer/multiplayerserver.h"

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <latch>
#include <utility>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "configsettings/configmanager.h"
#include "foundation/annotationrecords/annotationrecords.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "multiplayer/bdelta.h"
#include "network/networksettings.h"
#include "network/tcppacketmanager.h"
#include "network/udppacketmanager.h"
#include "online/backendaddress.h"
#include "online/urlpathjoin.h"
#include "online/urlrequest.h"
#include "online/urlservice.h"
#include "platform/thread.h"
#include "platform/user.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/fixedblockprocessors.h"
#include "statesync/largerecordstore.h"
#include "statesync/stateprocessorregister.h"
#include "taskmanager/taskmanager.h"

namespace {

using StateSync::WorldState;
using Store = StateSync::LargeRecordStore;
using Types = IStateProcessor::Types;

constexpr size_t kDatagram = Network::kMaxSessionDatagram;
constexpr size_t kHeader = Network::kDatagramHeaderBytes;
// Bytes before the fragment's part of the record: the header and the record type.
constexpr size_t kFragmentHead = kHeader + 4;
// Where the 16-bit group size lies within a datagram. DatagramWriter::Finish writes it there after
// the header was built, so this must agree with the layout that ConstructPacketBody produces.
constexpr size_t kGroupSizeOffset = 32;
// The eight length bytes plus one four-byte record type: a stream message's length counts its own
// eight bytes.
constexpr size_t kMinStreamMessage = 12;
constexpr double kStatusPeriodSeconds = 10.0;
constexpr uint32_t kVoiceBytes = static_cast<uint32_t>(WorldState::kVoiceSamples * 2);

uint64_t UnixSeconds() { return static_cast<uint64_t>(std::time(nullptr)); }

// The port sits in bits 32 to 47, the address in the low 32 bits: port 5000 (0x1388) and address
// 0x0100007F give 0x13880100007F. GetClientInfo, RemoveClient, HandleStreamData and QueueUDP take
// the key apart again with the same shifts.
uint64_t ClientKey(uint16_t port, uint32_t address) { return (uint64_t{port} << 32) | address; }

// Appends the value's bytes as they lie in memory. The type of the argument decides the width on
// the wire, which is why callers spell out uint32_t, int32_t or uint64_t.
template <typename T>
void Put(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Record types whose payload begins with the user slot they change.
bool NamesUserSlot(uint32_t type) {
  // ApplyRecords overwrites the four bytes after the record type when this returns true. A type
  // listed here without a leading slot would have its payload damaged; a slot-led type left out
  // would keep whatever slot the client wrote.
  switch (type) {
    case IStateProcessor::UserAudioBuffer:
    case IStateProcessor::ToolNames:
    case IStateProcessor::UserGeometry:
    case IStateProcessor::UserNames:
    case IStateProcessor::UserAffiliations:
    case IStateProcessor::UserAvatarURLs:
    case IStateProcessor::DrawingPoints:
      return true;
    default:
      break;
  }
  for (const StateSync::FixedBlockField& field : StateSync::FixedBlockFields()) {
    if (field.type != type) continue;
    return field.family == StateSync::FixedBlockField::Family::UserEntry ||
           field.family == StateSync::FixedBlockField::Family::UserBit;
  }
  return false;
}

// Cuts a message into datagrams of at most 1400 bytes: every datagram starts
// with the header and the prefix; the group size is set once all are made.
class DatagramWriter {
 public:
  // The first datagram is begun here, so Finish returns at least one even when nothing was
  // written. Header and prefix together must stay below kDatagram: Write gets on only if a fresh
  // datagram has room left.
  DatagramWriter(UDPPacketHeader header, std::string prefix, std::function<uint32_t()> sequence)
      : m_header(header), m_prefix(std::move(prefix)), m_sequence(std::move(sequence)) {
    Begin();
  }

  // Fills the current datagram to the last byte, then goes on in the next, so a value may be
  // split. With 100 bytes of room, 100 bytes fill the datagram and leave it open; 101 bytes put
  // 100 here and one in the next.
  void Write(const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > Room()) {
      const size_t fits = Room();
      Append(bytes, fits);
      bytes += fits;
      size -= fits;
      Close();
      Begin();
    }
    Append(bytes, size);
  }
  template <typename T>
  void WriteValue(const T& value) {
    Write(&value, sizeof(T));
  }
  // Closes the datagram first when fewer than size bytes fit in it.
  void KeepTogether(size_t size) {
    // With three bytes left, a four-byte value moves whole to the next datagram and this one goes
    // out three bytes short. It can hold only for sizes that a fresh datagram has room for.
    if (Room() < size) {
      Close();
      Begin();
    }
  }
  // A single datagram keeps the group size given in the header; from two on, the count is patched
  // into each, since it is not known while they are being filled. The buffers are moved out, so
  // the writer is used up afterwards.
  std::vector<std::vector<char>> Finish() {
    Close();
    if (m_done.size() > 1) {
      const uint16_t count = static_cast<uint16_t>(m_done.size());
      for (std::vector<char>& datagram : m_done) std::memcpy(datagram.data() + kGroupSizeOffset, &count, 2);
    }
    return std::move(m_done);
  }

 private:
  size_t Room() const { return kDatagram - m_current.size(); }
  void Append(const char* bytes, size_t size) { m_current.insert(m_current.end(), bytes, bytes + size); }
  void Begin() {
    // Called once for each datagram. The caller's function decides whether the datagrams get
    // rising numbers, as in SendWorldState, or share one, as in SendAudio.
    m_header.sequence = m_sequence();
    m_header.groupID = static_cast<uint16_t>(m_done.size());
    std::vector<char> buffer(kHeader);
    ConstructPacketBody(buffer, m_header);
    m_current = std::move(buffer);
    m_current.reserve(kDatagram);
    Append(m_prefix.data(), m_prefix.size());
  }
  void Close() { m_done.push_back(std::move(m_current)); }

  UDPPacketHeader m_header;
  std::string m_prefix;
  std::function<uint32_t()> m_sequence;
  std::vector<char> m_current;
  std::vector<std::vector<char>> m_done;
};

// Counts a job of the tick as done exactly once: when it ends, or when the
// pool drops it unrun.
class JobTicket {
 public:
  // The latch must stay alive until the ticket has counted. There is no lock in here: one job owns
  // the call to Done.
  explicit JobTicket(std::latch& latch) : m_latch(&latch) {}
  ~JobTicket() { Done(); }
  JobTicket(const JobTicket&) = delete;
  JobTicket& operator=(const JobTicket&) = delete;
  void Done() {
    // The pointer is cleared before the count goes down. The waiting thread may destroy the latch
    // as soon as it wakes, and the destructor that runs later must then find a null pointer and
    // leave it alone.
    if (m_latch) std::exchange(m_latch, nullptr)->count_down();
  }

 private:
  std::latch* m_latch;
};

// A patch made by BDeltaDiffChecked, freed with it.
struct Patch {
  // Owned, and released with free. A copy of a Patch would free the same bytes twice, and a second
  // Make would lose the first buffer, so each Patch is made once and stays where it is.
  uint8_t* bytes = nullptr;
  size_t size = 0;
  ~Patch() { std::free(bytes); }
  bool Make(const std::string& from, const std::string& to) {
    return BDeltaDiffChecked(reinterpret_cast<const uint8_t*>(from.data()), from.size(),
                             reinterpret_cast<const uint8_t*>(to.data()), to.size(), &bytes, &size) == 0 &&
           bytes != nullptr;
  }
};

}  // namespace

// The default limit is 64 MiB plus 1 MiB, which is 68157440 bytes. It holds for stream messages
// and for the fragment groups of one client.
MultiplayerServer::MultiplayerServer() : m_clock(&UnixSeconds) {
  // The default until Run reads the setting.
  m_maxMessageBytes = (size_t{64} << 20) + (size_t{1} << 20);
  m_worldState.Reset();
  EndConflictingProcess();
}

// Must not run on the server thread: Stop returns early there and leaves m_thread joinable, and
// destroying a joinable std::thread ends the process.
MultiplayerServer::~MultiplayerServer() { Stop(); }

bool MultiplayerServer::Run() {
  EndConflictingProcess();
  return Run(Platform::GetUserLoginName());
}

// Returns true at once when a server is already running; the new name is then ignored. The thread
// starts last because its ticks use the managers, the send buffer and the reset state. Each
// failure after m_udp is set goes through ReleaseManagers, so m_udp is null again and a later Run
// can try anew.
bool MultiplayerServer::Run(const std::string& name) {
  if (m_udp) return true;
  uint16_t port = 0;
  uint16_t tcpBase = 0;
  uint32_t bindAddress = 0;
  if (!Network::ReadPortSetting("multiplayerServerPort", port) ||
      !Network::ReadPortSetting("multiplayerTCPBasePort", tcpBase) ||
      !Network::ReadAddressSetting("multiplayerBindAddress", bindAddress)) {
    LogMessage(LOG_ERROR, "Server not started: its port settings are not usable");
    return false;
  }
  // Slot n listens on the base port plus n, while a base of 0 passes port 0 to each link. Without
  // this check a base of 65530 would give slot 5 port 65535, and slot 6 would wrap round to 0.
  if (tcpBase != 0 && tcpBase + kSlots - 1 > 65535) {
    LogMessage(LOG_ERROR, "Server not started: \"multiplayerTCPBasePort\" %u leaves no room for %d slots",
               unsigned(tcpBase), kSlots);
    return false;
  }
  // The setting counts MiB for the image alone; the extra MiB leaves room for the name and lengths
  // sent with it. A setting of 0 is raised to 1, which makes the limit 2 MiB.
  const int maxMiB = std::clamp(ConfigManager::GetVariable<int>("supplementalImageMaxMiB"), 1, 4096);
  m_maxMessageBytes = (size_t(maxMiB) << 20) + (size_t{1} << 20);

  m_udp = std::make_shared<Network::UDPPacketManager>(port, bindAddress);
  if (!m_udp->Start()) {
    LogMessage(LOG_ERROR, "Server not started: UDP port %u cannot be bound", unsigned(port));
    ReleaseManagers();
    return false;
  }
  for (int slot = 0; slot < kSlots; ++slot) {
    const uint16_t tcpPort = tcpBase == 0 ? 0 : static_cast<uint16_t>(tcpBase + slot);
    m_tcp[slot] = std::make_shared<Network::TCPPacketManager>(tcpPort, bindAddress);
    m_tcp[slot]->Init();
    if (!m_tcp[slot]->Listen()) {
      LogMessage(LOG_ERROR, "Server not started: TCP port %u of slot %d cannot be bound", unsigned(tcpPort), slot);
      ReleaseManagers();
      return false;
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_serverName = name;
  }
  LogMessage(LOG_INFO, "Starting server: %s", name.c_str());
  m_sendBuffer.assign(kDatagram, 0);
  m_stateId = 0;
  m_worldState.Reset();
  // Must be cleared before the thread starts, or ServerThread would leave its loop at the first
  // test. With m_manualTicks no thread is made, and ServerLoop runs only when it is called from
  // elsewhere.
  m_stopped = false;
  if (!m_manualTicks) {
    m_thread = Platform::StartThread("vx-mp-server", [this] { ServerThread(); });
    if (!m_thread.joinable()) {
      m_stopped = true;
      ReleaseManagers();
      LogMessage(LOG_ERROR, "Server not started: no server thread");
      return false;
    }
  }
  return true;
}

// The flag is set first, so that ServerThread and the intake loops of ServerLoop see it and the
// join ends soon. On the server thread itself a join would wait for its own end: there the flag is
// set, but the managers stay until Stop is called from another thread.
void MultiplayerServer::Stop() {
  m_stopped.exchange(true);
  // The tick uses the managers: it ends before they go.
  if (m_thread.joinable()) {
    if (m_thread.get_id() == std::this_thread::get_id()) {
      LogMessage(LOG_ERROR, "MultiplayerServer::Stop called from the server thread");
      return;
    }
    m_thread.join();
  }
  m_thread = std::thread();
  ReleaseManagers();
}

// Each closing thread resets the link of its own slot and no other, so m_tcp needs no lock here.
// The early return spares starting the threads when there is no link to close, as after a second
// Stop.
void MultiplayerServer::ReleaseManagers() {
  m_udp.reset();
  if (std::none_of(std::begin(m_tcp), std::end(m_tcp), [](const auto& link) { return link != nullptr; })) return;
  // The links close in parallel: each waits for its workers' short polls.
  Platform::RunOnThreads("vx-mp-close", kSlots, [this](size_t slot) { m_tcp[slot].reset(); });
}

std::string MultiplayerServer::GetServerName() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_serverName;
}

std::string MultiplayerServer::GetAccessCode() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_accessCode;
}

void MultiplayerServer::SetAccessCode(const std::string& code) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_accessCode = code;
}

// Rebuilds m_clientInfo and returns a reference to it. The lock ends with the call, so the list
// must be read before the next call fills it again.
const std::vector<MultiplayerServer::ClientInfo>& MultiplayerServer::GetClientInfo() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_clientInfo.clear();
  for (const auto& [key, record] : m_clients) {
    m_clientInfo.push_back({static_cast<uint32_t>(key & 0xFFFFFFFFu), static_cast<uint32_t>((key >> 32) & 0xFFFFu),
                            record.loss, record.name});
  }
  return m_clientInfo;
}

uint16_t MultiplayerServer::GetUDPPort() const { return m_udp ? m_udp->GetLocalPort() : 0; }

uint16_t MultiplayerServer::GetTCPPort(int slot) const {
  if (slot < 0 || slot >= kSlots || !m_tcp[slot]) return 0;
  return m_tcp[slot]->GetLocalPort();
}

// Counts half-received stream messages and open fragment groups: one stream under way plus a
// client with groups of two record types gives 3. It takes no lock, so it must not run at the same
// time as a tick.
size_t MultiplayerServer::GetAssemblyCount() const {
  size_t count = m_streams.size();
  for (const auto& [key, groups] : m_fragments) count += groups.size();
  return count;
}

// Logs at most one line per kind and second, so a flood of bad input cannot flood the log. Five
// drops within half a second write one line and count four; the next drop after the second is over
// reports "4 more not reported". The jobs of Broadcast do not call this, so m_dropLogs goes
// without a lock.
void MultiplayerServer::Dropped(DropKind kind, const char* format, ...) {
  DropLog& log = m_dropLogs[kind];
  const int64_t now = GetTimeMs();
  if (now - log.lastMs < 1000) {
    ++log.suppressed;
    return;
  }
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (log.suppressed > 0) {
    LogMessage(LOG_WARNING, "S: %s (%u more not reported)", text, log.suppressed);
  } else {
    LogMessage(LOG_WARNING, "S: %s", text);
  }
  log.lastMs = now;
  log.suppressed = 0;
}

void MultiplayerServer::ServerThread() {
  // Ticks start on a fixed 20 ms cadence, so the period does not grow with
  // the work of a tick; a tick that ran late is followed at once, not twice.
  const auto period = std::chrono::milliseconds(kTickPeriodMs);
  auto next = std::chrono::steady_clock::now() + period;
  while (!m_stopped.load()) {
    std::this_thread::sleep_until(next);
    // Stop may have been called during the sleep; no further tick is begun then.
    if (m_stopped.load()) break;
    next += period;
    const auto now = std::chrono::steady_clock::now();
    // A late start time is moved up to now, so missed periods are not worked off one by one: a
    // stall of 500 ms does not lead to 25 ticks in a row.
    if (next < now) next = now;
    // The step is the nominal period, not the measured time. Spin and the status timer therefore
    // count ticks, and run slower than the clock when ticks are late.
    ServerLoop(double(kTickPeriodMs) * 0.001);
  }
}

// ---- intake ----

bool MultiplayerServer::DivertFor(uint8_t slot) const {
  // The presenter's slot is the high byte of the menu state: 0x0301 means slot 3, so the result is
  // true for slot 5 and false for slot 3. Zero means no presenter, which works because Register
  // gives out slots from 1 up.
  const uint8_t presenter = static_cast<uint8_t>(m_worldState.Read<uint16_t>(WorldState::NARRATION_MENU_STATE) >> 8);
  return presenter != 0 && presenter != slot;
}

// Data without the leading mark is ignored without a log line. A discovery request is answered
// before any lookup and takes no slot; any other type from an unknown address and port registers a
// client. The header's acknowledgements are worked in before the records are applied.
void MultiplayerServer::HandlePacket(const Network::Packet& packet) {
  if (packet.IsEmpty() || packet.GetSize() < 4 || std::memcmp(packet.GetData(), "vx01", 4) != 0) return;
  if (packet.GetSize() < kHeader) {
    Dropped(kBadDatagram, "Dropped a datagram of %u bytes from %s: too short for its header",
            unsigned(packet.GetSize()), ip2str(packet.GetAddress()).c_str());
    return;
  }
  UDPPacketHeader header;
  {
    QX::FileHandle file(new MemoryFileNoCopy(reinterpret_cast<const char*>(packet.GetData()), packet.GetSize()));
    file.Seek(4);
    QX::Serialiser in(file, false, true);
    ReadRecord(in, header);
  }
  if (header.type == PacketType::Discovery) {
    SendDiscoveryReply(packet);
    return;
  }
  const uint64_t key = ClientKey(packet.GetPort(), packet.GetAddress());
  ClientRecord* record = nullptr;
  {
    // The lock covers the lookup, yet the pointer is used after it. That holds because map entries
    // do not move when others are added or removed, and entries are erased only later in the same
    // tick, by RemoveClient.
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_clients.find(key);
    record = found != m_clients.end() ? &found->second : nullptr;
  }
  if (!record) record = Register(key, packet);
  if (!record) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    record->lastHeard = Now();
    record->loss = Network::LossPercent(header.ackBitfield);
    // Datagrams may arrive out of order, so the highest number is kept. Together with the recent
    // numbers in received it becomes the acknowledgement that ReplyHeader sends back.
    if (header.sequence > record->remoteSequence) record->remoteSequence = header.sequence;
    record->received.push_back(header.sequence);
    while (record->received.size() > Network::AckWindow::kKept) record->received.pop_front();
  }
  AcknowledgeStates(key, header);
  if (header.type == PacketType::KeepAlive) {
    SendKeepAliveReply(*record, packet);
  } else if (header.type == PacketType::ClientUpdate) {
    // A group size of 0 or 1 means that the whole message is in this datagram; a larger one marks
    // a fragment that must wait for the others.
    if (header.groupSize <= 1) {
      // Slots are written into the records: a copy the intake may change.
      std::vector<char> body(packet.GetData() + kHeader, packet.GetData() + packet.GetSize());
      ApplyRecords(body.data(), body.size(), record->slot);
    } else {
      ApplyFragment(key, record->slot, header, packet);
    }
  }
}

// Takes the lowest free slot from 1 up: with bits 1 and 2 set the client gets slot 3. Returns null
// when all are taken, and HandlePacket then drops the datagram. The caller must set lastHeard
// before the tick looks for silent clients.
MultiplayerServer::ClientRecord* MultiplayerServer::Register(uint64_t key, const Network::Packet& packet) {
  int slot = 1;
  while (slot < kSlots && (m_occupiedSlots & (1u << slot)) != 0) ++slot;
  if (slot >= kSlots) {
    Dropped(kFull, "Could not connect client, all slots full: IP: %s Port: %d", ip2str(packet.GetAddress()).c_str(),
            int(packet.GetPort()));
    return nullptr;
  }
  ClientRecord* record = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_occupiedSlots |= 1u << slot;
    record = &m_clients[key];
    *record = ClientRecord();
    record->slot = static_cast<uint8_t>(slot);
  }
  // A new client in the slot starts with nothing of the one before.
  m_streams.erase(slot);
  LogMessage(LOG_INFO, "S: Connected client: IP: %s Port: %d Slot: %u", ip2str(packet.GetAddress()).c_str(),
             int(packet.GetPort()), unsigned(slot));
  LogMessage(LOG_GL, "Bit field: %u", m_occupiedSlots);
  return record;
}

// Key and slot are copied first, because erasing the entry makes the iterator and its record
// invalid while both values are still needed below.
void MultiplayerServer::RemoveClient(std::map<uint64_t, ClientRecord>::iterator client) {
  const uint64_t key = client->first;
  const uint8_t slot = client->second.slot;
  LogMessage(LOG_INFO, "S: Lost connection with client: IP: %s Port: %d Slot: %u",
             ip2str(static_cast<uint32_t>(key & 0xFFFFFFFFu)).c_str(), int((key >> 32) & 0xFFFFu), unsigned(slot));
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_occupiedSlots &= ~(1u << slot);
    m_clients.erase(client);
  }
  // Its half-joined records must not reach the next client of the slot.
  m_fragments.erase(key);
  m_fragmentBytes.erase(key);
  m_streams.erase(slot);
  // A client that comes back from the same address and port has the same key but a new sequence
  // count. An entry left here could be matched by an acknowledgement meant for the new messages.
  std::erase_if(m_pending, [key](const PendingAck& pending) { return pending.client == key; });
  LogMessage(LOG_GL, "Bit field: %u", m_occupiedSlots);
}

// Removes the messages of this client that the header acknowledges and notes their state as a base
// for later patches. A keep-alive removes its matches too but leaves acknowledgedState as it is.
void MultiplayerServer::AcknowledgeStates(uint64_t key, const UDPPacketHeader& header) {
  // Sequences are per client: only this client's messages can be acknowledged.
  bool record = header.type != PacketType::KeepAlive;
  uint32_t stateId = 0;
  uint32_t oldest = 0;
  bool matched = false;
  std::erase_if(m_pending, [&](const PendingAck& pending) {
    if (pending.client != key) return false;
    // Distance 0 is the acknowledged number itself; distances 1 to 32 are looked up in bits 0 to
    // 31. With ack 100, sequence 97 has distance 3 and is read from bit 2. Sequence 101 wraps to
    // 4294967295 and so counts as not yet acknowledged.
    const uint32_t distance = header.ack - pending.sequence;
    const bool acknowledged =
        distance == 0 || (distance <= 32 && (header.ackBitfield & (1u << (distance - 1))) != 0);
    if (!acknowledged) return false;
    // Taken from the newest acknowledgement to the oldest, the last one counts.
    if (!matched || distance >= oldest) {
      // The entry with the greatest distance wins. If one header acknowledges sequence 100 with
      // state 8 and sequence 97 with state 7, the result is state 7.
      oldest = distance;
      stateId = pending.stateId;
    }
    matched = true;
    return true;
  });
  if (!matched || !record) return;
  auto client = m_clients.find(key);
  if (client != m_clients.end()) client->second.acknowledgedState = stateId;
}

// Leaves the sequence unset, which the caller must supply: SendKeepAliveReply does it directly,
// DatagramWriter for each datagram, where it also sets the group ID and, for several datagrams,
// the group size.
UDPPacketHeader MultiplayerServer::ReplyHeader(const ClientRecord& record, uint8_t type) const {
  UDPPacketHeader header;
  header.ack = record.remoteSequence;
  header.ackBitfield = Network::MakeAckBitfield(record.remoteSequence, record.received);
  header.type = type;
  header.retries = 0;
  header.clientSlots = m_occupiedSlots;
  header.groupID = 0;
  header.groupSize = 1;
  return header;
}

// The reply uses up one of the client's sequence numbers and goes to the address and port the
// datagram came from. Only the bytes up to the end of the written header are sent, not the whole
// buffer.
void MultiplayerServer::SendKeepAliveReply(ClientRecord& record, const Network::Packet& packet) {
  UDPPacketHeader header = ReplyHeader(record, PacketType::KeepAlive);
  header.sequence = record.localSequence++;
  if (m_sendBuffer.size() < kDatagram) m_sendBuffer.assign(kDatagram, 0);
  QX::FileHandle body = ConstructPacketBody(m_sendBuffer, header);
  Network::Packet reply(m_sendBuffer.data(), static_cast<uint16_t>(body.Tell()));
  reply.SetDestination(packet.GetPort(), packet.GetAddress());
  if (m_udp && !m_stopped.load()) m_udp->Send(reply);
}

// The asker need not be a client, so there is no record to take a sequence or acknowledgements
// from. Name and code have no length limit here: if they do not fit the buffer, the exception ends
// the attempt and no reply goes out.
void MultiplayerServer::SendDiscoveryReply(const Network::Packet& packet) {
  UDPPacketHeader header;
  header.type = PacketType::DiscoveryReply;
  header.groupSize = 0;
  if (m_sendBuffer.size() < kDatagram) m_sendBuffer.assign(kDatagram, 0);
  size_t length = 0;
  try {
    QX::FileHandle body = ConstructPacketBody(m_sendBuffer, header);
    QX::Serialiser out(body, true, false);
    out.Write(GetServerName());
    out.Write(GetAccessCode());
    out.Write(StateProcessorRegister::GetProcessorHash());
    length = body.Tell();
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "S: The discovery reply does not fit one datagram: %s", error.what());
    return;
  }
  Network::Packet reply(m_sendBuffer.data(), static_cast<uint16_t>(length));
  reply.SetDestination(packet.GetPort(), packet.GetAddress());
  if (m_udp && !m_stopped.load()) m_udp->Send(reply);
}

// Walks the records one after the other and changes them in place before the processors read them.
// The file reads the same memory, so data must be a buffer that the caller may lose. Records
// before a bad one stay applied; the rest is dropped, because the start of the next record is then
// unknown. Diversion is settled once per message, so a change of presenter inside it takes effect
// from the next one.
void MultiplayerServer::ApplyRecords(char* data, size_t size, uint8_t slot) {
  const bool divert = DivertFor(slot);
  QX::FileHandle file(new MemoryFileNoCopy(static_cast<const char*>(data), size));
  size_t position = 0;
  while (position < size) {
    // A record that names a user acts on its sender's.
    if (size - position >= 8) {
      char* record = data + position;
      uint32_t type = 0;
      std::memcpy(&type, record, 4);
      if (NamesUserSlot(type)) {
        const uint32_t own = slot;
        std::memcpy(record + 4, &own, 4);
      } else if (type == IStateProcessor::AreMenusOpen) {
        uint32_t mask = 0;
        std::memcpy(&mask, record + 4, 4);
        // A client may change its own bit of the mask and no other. If slot 3 sends 0xFFFFFFFF
        // while the state holds 0x02, the bit is 0x08 and the record becomes 0x0A.
        const uint32_t bit = 1u << (slot % 32);
        const uint32_t current = m_worldState.Read<uint32_t>(WorldState::ARE_MENUS_OPEN);
        mask = (current & ~bit) | (mask & bit);
        std::memcpy(record + 4, &mask, 4);
      }
    }
    // Processing starts at the record's type. The position afterwards tells where the next record
    // begins, since the records carry no common length.
    file.Seek(position);
    try {
      if (!StateProcessorRegister::ProcessState(&m_worldState, file, divert)) {
        Dropped(kBadRecord, "Dropped the rest of a message of slot %u after an unknown record", unsigned(slot));
        return;
      }
    } catch (const std::exception& error) {
      Dropped(kBadRecord, "Dropped the rest of a message of slot %u after a damaged record: %s", unsigned(slot),
              error.what());
      return;
    }
    const size_t next = file.Tell();
    // A processor that consumed nothing would keep this loop on the same record for good.
    if (next <= position) return;
    position = next;
  }
}

// Collects the fragments of one record. They belong together by client, record type and sequence
// number, so a client can have one open group for each type. The checks run before any memory is
// taken, and the record is applied only when its last missing fragment arrives.
void MultiplayerServer::ApplyFragment(uint64_t key, uint8_t slot, const UDPPacketHeader& header,
                                      const Network::Packet& packet) {
  if (packet.GetSize() < kFragmentHead) {
    Dropped(kBadFragment, "Dropped a fragment of slot %u without its record type", unsigned(slot));
    return;
  }
  uint32_t type = 0;
  std::memcpy(&type, packet.GetData() + kHeader, 4);
  if (!StateProcessorRegister::GetProcessor(type)) {
    Dropped(kBadRecord, "Dropped a fragment of slot %u: unknown record type %u", unsigned(slot), type);
    return;
  }
  if (header.groupID >= header.groupSize) {
    Dropped(kBadFragment, "Dropped a fragment of slot %u: group %u of %u", unsigned(slot), unsigned(header.groupID),
            unsigned(header.groupSize));
    return;
  }
  // Both lookups create an entry when there is none. Each exit that leaves the client without
  // groups must therefore erase both keys; the references are dead from then on.
  std::map<uint32_t, HeldGroup>& groups = m_fragments[key];
  size_t& held = m_fragmentBytes[key];
  auto group = groups.find(type);
  if (group != groups.end() && group->second.sequence != header.sequence) {
    // A newer group of the type: the unfinished one is dropped.
    held -= std::min(held, group->second.bytes);
    groups.erase(group);
    group = groups.end();
  }
  // The size declared by the header is reserved, not the size received: a group of three takes
  // three full payloads of the share even if its last fragment holds ten bytes. This way many
  // groups that are begun but not finished cannot pass the limit.
  if (group == groups.end()) {
    // A new group takes its whole declared size from the client's share
    // before any of its bytes is kept.
    const size_t declared = size_t{header.groupSize} * (kDatagram - kHeader);
    if (held + declared > m_maxMessageBytes) {
      Dropped(kBadFragment, "Dropped a group of %u fragments of slot %u: the client's groups would pass %zu bytes",
              unsigned(header.groupSize), unsigned(slot), m_maxMessageBytes);
      if (groups.empty()) {
        m_fragments.erase(key);
        m_fragmentBytes.erase(key);
      }
      return;
    }
    group = groups.emplace(type, HeldGroup()).first;
    group->second.sequence = header.sequence;
    group->second.bytes = declared;
    held += declared;
  }
  std::vector<uint8_t> body(packet.GetData() + kHeader, packet.GetData() + packet.GetSize());
  if (!group->second.group.Add(header.groupID, header.groupSize, std::move(body))) {
    Dropped(kBadFragment, "Dropped a fragment of slot %u: %u bytes, group %u of %u", unsigned(slot),
            unsigned(packet.GetSize()), unsigned(header.groupID), unsigned(header.groupSize));
    // If the refused fragment would have been the first, the group is empty and its reservation is
    // given back. A group that already holds fragments stays open for the ones still missing.
    if (group->second.group.GetHeldCount() == 0) {
      held -= std::min(held, group->second.bytes);
      groups.erase(group);
      if (groups.empty()) {
        m_fragments.erase(key);
        m_fragmentBytes.erase(key);
      }
    }
    return;
  }
  if (!group->second.group.IsComplete()) return;
  // Every fragment after the first repeats the record type.
  std::vector<uint8_t> joined = group->second.group.Join(4);
  // The share is returned and the group removed before the record is applied, so an exception
  // further on leaves nothing behind. The subtraction is capped at held, because a size_t below
  // zero would wrap to a huge number.
  held -= std::min(held, group->second.bytes);
  groups.erase(group);
  if (groups.empty()) {
    m_fragments.erase(key);
    m_fragmentBytes.erase(key);
  }
  // One record: what follows it in the joined bytes is not read.
  std::vector<char> record(joined.begin(), joined.end());
  ApplyRecords(record.data(), record.size(), slot);
}

// A message is eight length bytes, which count themselves, followed by records: a length of 20
// means 12 bytes of records. Chunks follow no message borders; one may hold several messages or
// part of one, so what is unfinished waits in m_streams for the next chunk.
void MultiplayerServer::HandleStreamData(const Network::Packet& chunk, int slot) {
  if (chunk.IsEmpty() || slot < 0 || slot >= kSlots) return;
  // A link takes bytes only from the client that holds its slot.
  bool owned = false;
  // Only the address is compared. The port in the key is that of the client's UDP socket, and its
  // TCP connection has a port of its own.
  for (const auto& [key, record] : m_clients) {
    if (record.slot == slot && static_cast<uint32_t>(key & 0xFFFFFFFFu) == chunk.GetAddress()) owned = true;
  }
  if (!owned) {
    Dropped(kForeignStream, "Dropped %u stream bytes on slot %d from %s: no client of that slot there",
            unsigned(chunk.GetSize()), slot, ip2str(chunk.GetAddress()).c_str());
    return;
  }
  const char* data = reinterpret_cast<const char*>(chunk.GetData());
  const size_t size = chunk.GetSize();
  size_t offset = 0;
  while (offset < size) {
    StreamEntry& entry = m_streams[slot];
    if (!entry.bytes.empty() && entry.port != chunk.GetPort()) {
      // Another connection: the message of the old one will not go on.
      entry = StreamEntry();
    }
    entry.port = chunk.GetPort();
    // A total of 0 means that the length is not complete yet. Once it is known, the loop starts
    // over, so a chunk that ends right after the length bytes is handled by the loop condition.
    if (entry.total == 0) {
      // The eight length bytes, possibly across chunks.
      const size_t take = std::min(size - offset, size_t{8} - entry.bytes.size());
      entry.bytes.append(data + offset, take);
      offset += take;
      if (entry.bytes.size() < 8) return;
      std::memcpy(&entry.total, entry.bytes.data(), 8);
      if (entry.total == 0) {
        entry.bytes.clear();  // a keep-alive
        continue;
      }
      // After an impossible length there is no telling where the next message starts, so the rest
      // of the chunk is dropped as well.
      if (entry.total < kMinStreamMessage || entry.total > m_maxMessageBytes) {
        Dropped(kBadStream, "Dropped the stream of slot %d: a message of %llu bytes", slot,
                static_cast<unsigned long long>(entry.total));
        m_streams.erase(slot);
        return;
      }
      continue;
    }
    // The length bytes stay at the front of entry.bytes, so the difference is exactly what is
    // missing. The buffer grows with what arrives, not with what the length announces.
    const size_t take = std::min<size_t>(size - offset, entry.total - entry.bytes.size());
    entry.bytes.append(data + offset, take);
    offset += take;
    if (entry.bytes.size() == entry.total) {
      // The bytes are moved out first, because erasing the slot destroys the entry. The next pass
      // of the loop then begins a new message with a fresh one.
      std::string message = std::move(entry.bytes);
      m_streams.erase(slot);
      ApplyRecords(message.data() + 8, message.size() - 8, static_cast<uint8_t>(slot));
    }
  }
  // Only a message under way is kept (not the place a keep-alive made).
  auto entry = m_streams.find(slot);
  // An entry without bytes would otherwise be counted by GetAssemblyCount as a message under way.
  if (entry != m_streams.end() && entry->second.bytes.empty()) m_streams.erase(entry);
}

// ---- the tick ----

void MultiplayerServer::ServerLoop(double dt) {
  // The relay hears from a running server every 10 s of ticks.
  if (m_updateSecretary) {
    m_statusTimer += dt;
    if (m_statusTimer > kStatusPeriodSeconds) {
      ReportStatus();
      m_statusTimer = 0.0;
    }
  }
  // Compared at the end of the tick to find who joined or left. Clients join during the intake and
  // are removed after it, so a slot cannot be freed and taken again between the two readings.
  const uint32_t slotsAtStart = m_occupiedSlots;
  // A presenter who left hands the session back.
  const uint16_t menuState = m_worldState.Read<uint16_t>(WorldState::NARRATION_MENU_STATE);
  // Values of 32 and more are sorted out before the shift, which is not defined for them on a
  // 32-bit number. A presenter removed further down in this tick is noticed here in the next one.
  const uint32_t presenter = menuState >> 8;
  if (presenter != 0 && (presenter >= 32 || (m_occupiedSlots & (1u << presenter)) == 0))
    m_worldState.Write<uint16_t>(WorldState::NARRATION_MENU_STATE, 0);
  // Datagrams, at most a tick's share of them.
  if (m_udp) {
    // The count is read once, so datagrams arriving during the loop wait for the next tick. With
    // 50 too many, the first 50 that PopReceived hands out are thrown away unread and the rest are
    // handled.
    uint32_t count = m_udp->GetReceivedCount();
    if (count > kMaxDatagramsPerTick) {
      for (uint32_t i = kMaxDatagramsPerTick; i < count; ++i) m_udp->PopReceived();
      Dropped(kFlood, "Dropped %u datagrams: more than %u in one tick", count - kMaxDatagramsPerTick,
              kMaxDatagramsPerTick);
      count = kMaxDatagramsPerTick;
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (m_stopped.load()) return;
      const Network::Packet packet = m_udp->PopReceived();
      if (packet.IsEmpty()) break;
      try {
        HandlePacket(packet);
      } catch (const std::exception& error) {
        Dropped(kBadDatagram, "Dropped a datagram: %s", error.what());
      }
    }
  }
  // Stream links, slot by slot.
  for (int slot = 0; slot < kSlots; ++slot) {
    if (!m_tcp[slot]) continue;
    const uint32_t count = m_tcp[slot]->GetReceivedCount();
    for (uint32_t i = 0; i < count; ++i) {
      if (m_stopped.load()) return;
      const Network::Packet chunk = m_tcp[slot]->PopReceived();
      if (chunk.IsEmpty()) break;
      try {
        HandleStreamData(chunk, slot);
      } catch (const std::exception& error) {
        // The exception may have struck in the middle of a message, so the collected bytes no
        // longer tell where the next one begins.
        m_streams.erase(slot);
        Dropped(kBadStream, "Dropped the stream of slot %d: %s", slot, error.what());
      }
    }
  }
  // Silent users: inactive after 1 s, gone after 10 s.
  const uint64_t now = Now();
  // Checked after the intake, so a datagram of this tick still counts. With a clock of whole
  // seconds, a client last heard at 100 is active at 101, inactive at 102 and removed at 111. Keys
  // are collected first because erasing during the loop would break its iterator.
  std::vector<uint64_t> lost;
  for (const auto& [key, record] : m_clients) {
    const uint64_t silent = now - record.lastHeard;
    m_worldState.Write<uint8_t>(WorldState::INACTIVE_USERS + record.slot, silent > 1 ? 1 : 0);
    if (silent > 10) lost.push_back(key);
  }
  for (const uint64_t key : lost) RemoveClient(m_clients.find(key));
  // Turned before Broadcast, so that the state sent in this tick already has the new
  // transformation.
  if (m_worldState.Read<uint8_t>(WorldState::SPIN_DATA) != 0) Spin(dt);
  Broadcast();
  PushSupplementalImage(slotsAtStart);
  // Slots that left: their links drop what was queued for them; when the last
  // user has gone, the shared project is closed.
  if (m_occupiedSlots != slotsAtStart) {
    if (m_occupiedSlots != 0) {
      // Slots set at the start and clear now: 0b1110 before and 0b1010 after leave 0b0100, which
      // is slot 2.
      const uint32_t left = slotsAtStart & ~m_occupiedSlots;
      for (int slot = 0; slot < kSlots; ++slot) {
        if ((left & (1u << slot)) != 0 && m_tcp[slot]) m_tcp[slot]->ClearOutgoing();
      }
    } else {
      ClearSharedProjectState();
    }
  }
  // The state just sent joins the history.
  m_stateId.fetch_add(1);
  // Moved only now because the jobs of Broadcast read m_sent and search m_history; they have all
  // ended by this point. The oldest states leave at the front, and a client that acknowledged one
  // of them gets full blocks.
  m_history.push_back(std::move(m_sent));
  m_sent = SentState();
  while (m_history.size() > kHistoryStates) m_history.pop_front();
  // Strokes and drawing nodes live for one tick.
  ClearPerTickRecords();
}

void MultiplayerServer::ReportStatus() {
  const std::string base = WebUtils::GetBackEndAddress("relayBaseAddress");
  // Without a configured address there is no report.
  if (base.empty()) return;
  Json::Value status(Json::objectValue);
  status["User count"] = Json::Int(m_clients.size());
  status["Processor hash"] = StateProcessorRegister::GetProcessorHash();
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::string body = Json::writeString(builder, status) + "\n";
  WebUtils::Service& service = WebUtils::Service::GetInstance();
  service.EnsureStarted();
  WebUtils::UrlRequest request;
  request.SetMethod(WebUtils::UrlRequest::POST);
  request.SetUrl(UrlPathJoin(base, "serverApp", "acceptServerStatus"));
  request.SetData(body);
  // Nobody waits for the answer.
  request.SetCallback([](WebUtils::UrlResponsePtr) {});
  service.AddRequest(request);
}

// Turns the project around the z axis through its own position by -0.5 radians per second: a step
// of 0.02 s gives -0.01 radians. The translation is taken out, the rest is rotated, and the
// translation is put back; rotating the whole matrix would swing the project around the origin
// instead.
void MultiplayerServer::Spin(double dt) {
  const glm::mat4 matrix = m_worldState.Read<glm::mat4>(WorldState::PROJECT_TRANSFORMATION);
  glm::mat4 origin = matrix;
  origin[3] = glm::vec4(0.0f, 0.0f, 0.0f, matrix[3][3]);
  glm::mat4 translation(1.0f);
  translation[3] = glm::vec4(glm::vec3(matrix[3]), 1.0f);
  const glm::mat4 rotation =
      glm::rotate(glm::mat4(1.0f), static_cast<float>(-0.5 * dt), glm::vec3(0.0f, 0.0f, 1.0f));
  m_worldState.Write<glm::mat4>(WorldState::PROJECT_TRANSFORMATION, translation * rotation * origin);
}

// Takes one snapshot of the state and lets a job per client send it. The tick number and user
// count are written first so that they are part of it. The snapshot is made even with no clients,
// since ServerLoop puts it into the history.
void MultiplayerServer::Broadcast() {
  m_worldState.Write<uint32_t>(WorldState::SERVER_TICK, m_stateId.load());
  m_worldState.Write<uint32_t>(WorldState::USER_COUNT, static_cast<uint32_t>(m_clients.size()));
  m_sent.id = m_stateId.load();
  m_sent.block1.assign(reinterpret_cast<const char*>(m_worldState.GetFixedBlock()), WorldState::kFixedBlockSize);
  {
    auto* file = new MemoryFileAppenable();
    QX::FileHandle handle(file, std::string());
    QX::Serialiser out(handle, true, false);
    WorldState::WriteSections(out, m_worldState.GetLargeRecordStore());
    m_sent.block2.assign(file->GetPointerConst(), file->GetSize());
  }
  if (m_clients.empty()) return;
  // One count per client, and each ticket takes off one. A task that the pool destroys unrun still
  // counts through its ticket, so the wait below cannot hang on it.
  std::latch done(static_cast<std::ptrdiff_t>(m_clients.size()));
  for (auto& [key, record] : m_clients) {
    auto ticket = std::make_shared<JobTicket>(done);
    const uint64_t clientKey = key;
    ClientRecord* client = &record;
    TaskManager::GetInstance()->AddTask(new TaskManager::Task([this, ticket, clientKey, client](auto&) {
      // Counts at the end of the job, after an exception too, instead of waiting until the pool
      // gets round to destroying the task. It is declared before the try block, so the sending is
      // over when the count goes down.
      struct Finish {
        JobTicket& ticket;
        ~Finish() { ticket.Done(); }
      } finish{*ticket};
      try {
        SendWorldState(clientKey, *client, m_sent);
        SendAudio(*client, clientKey);
      } catch (const std::exception& error) {
        LOG_WITH_POSITION(LOG_ERROR, "S: The world state for slot %u was not sent: %s", unsigned(client->slot),
                          error.what());
      }
    }));
  }
  // The tick must not go on earlier: the jobs hold pointers to client records and read m_clients,
  // m_sent, m_history and the world state without a lock. Each job changes its own client's
  // record; what they share is under m_buildMutex.
  done.wait();
}

// Every datagram carries the slot and the state ID. The body is the base ID, the length and bytes
// of the fixed block, then the length and bytes of the large records. Base ID 0 means that both
// parts are full blocks; otherwise both are patches against that state.
void MultiplayerServer::SendWorldState(uint64_t key, ClientRecord& record, const SentState& current) {
  // The base: the state this client acknowledged, while it is recent.
  const uint32_t acknowledged = record.acknowledgedState;
  // State 0 cannot serve as a base, because 0 stands for no acknowledgement. A state may also be
  // recent enough yet gone from the history; base then stays null and full blocks are sent.
  const uint32_t age = current.id - acknowledged;
  const SentState* base = nullptr;
  if (acknowledged != 0 && age < kMaxDeltaAge) {
    for (auto state = m_history.rbegin(); state != m_history.rend(); ++state) {
      if (state->id == acknowledged) {
        base = &*state;
        break;
      }
    }
  }
  Patch patch1;
  Patch patch2;
  uint32_t baseId = 0;
  if (base) {
    const size_t from = base->block2.size();
    const size_t to = current.block2.size();
    // The sizes are unsigned, so the smaller is taken from the larger.
    const size_t change = from > to ? from - to : to - from;
    // A diff that failed would give the client a broken state: full blocks then.
    if (change <= kMaxDeltaSizeChange && patch1.Make(base->block1, current.block1) &&
        patch2.Make(base->block2, current.block2)) {
      // Set only when both patches were made. If the second one fails, the first is not used
      // either, since a single base ID speaks for both parts.
      baseId = acknowledged;
    }
  }
  // These point into the patches or into the snapshot. Both outlive the writer, which copies the
  // bytes into its datagrams.
  const char* part1 = baseId ? reinterpret_cast<const char*>(patch1.bytes) : current.block1.data();
  const uint32_t length1 = static_cast<uint32_t>(baseId ? patch1.size : current.block1.size());
  const char* part2 = baseId ? reinterpret_cast<const char*>(patch2.bytes) : current.block2.data();
  const uint32_t length2 = static_cast<uint32_t>(baseId ? patch2.size : current.block2.size());

  std::string prefix;
  Put(prefix, uint32_t{record.slot});
  Put(prefix, current.id);
  DatagramWriter writer(ReplyHeader(record, PacketType::WorldStateUpdate), prefix,
                        [&record] { return record.localSequence++; });
  writer.WriteValue(baseId);
  writer.WriteValue(length1);
  writer.Write(part1, length1);
  writer.KeepTogether(4);
  writer.WriteValue(length2);
  writer.Write(part2, length2);
  std::vector<std::vector<char>> datagrams = writer.Finish();
  // The message is known by the number of its last datagram: if it took 40, 41 and 42, an
  // acknowledgement of 42 counts for the whole state.
  const uint32_t lastSequence = record.localSequence - 1;

  // Jobs of other clients run at the same time and use the same list and UDP manager. The patches
  // and datagrams are made before the lock, so the costly part runs in parallel.
  std::lock_guard<std::mutex> lock(m_buildMutex);
  QueueUDP(datagrams, key);
  m_pending.push_back({key, lastSequence, current.id});
  // Each client keeps its own recent messages acknowledgeable.
  size_t kept = 0;
  for (auto pending = m_pending.rbegin(); pending != m_pending.rend(); ++pending) {
    if (pending->client == key) ++kept;
  }
  // Each call adds one entry, so removing one is enough to keep the limit. Entries of a client
  // stand in the order they were sent, and the first one found is the oldest.
  if (kept > kPendingPerClient) {
    auto oldest = std::find_if(m_pending.begin(), m_pending.end(),
                               [key](const PendingAck& pending) { return pending.client == key; });
    if (oldest != m_pending.end()) m_pending.erase(oldest);
  }
}

void MultiplayerServer::SendAudio(ClientRecord& record, uint64_t key) {
  std::vector<uint8_t> slots = {0};
  for (const auto& [otherKey, other] : m_clients) {
    if (otherKey != 0) slots.push_back(other.slot);
  }
  const uint8_t* audio = m_worldState.GetAudioBlock();
  if (!audio) return;
  // All datagrams of a voice record share one number, and it is read without being raised.
  // ApplyFragment tells groups apart by the same rule: a different sequence there starts a new
  // group.
  const uint32_t sequence = record.localSequence;
  for (const uint8_t slot : slots) {
    // In memory the samples come first and the time lies at its own offset; on the wire the order
    // is time, byte count, samples.
    const uint8_t* entry = audio + size_t{slot} * WorldState::kVoiceRecordSize;
    std::string prefix;
    Put(prefix, uint32_t{IStateProcessor::UserAudioBuffer});
    Put(prefix, uint32_t{slot});
    DatagramWriter writer(ReplyHeader(record, PacketType::ClientUpdate), prefix, [sequence] { return sequence; });
    writer.Write(entry + WorldState::kVoiceTimeOffset, sizeof(double));
    writer.WriteValue(kVoiceBytes);
    writer.Write(entry, kVoiceBytes);
    std::vector<std::vector<char>> datagrams = writer.Finish();
    std::lock_guard<std::mutex> lock(m_buildMutex);
    QueueUDP(datagrams, key);
  }
}

// The caller must hold m_buildMutex, as SendWorldState and SendAudio do. Nothing is queued once
// the server is stopping. The 16-bit size is enough because DatagramWriter ends each datagram at
// kDatagram.
void MultiplayerServer::QueueUDP(std::vector<std::vector<char>>& datagrams, uint64_t key) {
  if (!m_udp || m_stopped.load()) return;
  for (const std::vector<char>& datagram : datagrams) {
    Network::Packet packet(datagram.data(), static_cast<uint16_t>(datagram.size()));
    packet.SetDestination(static_cast<uint16_t>(key >> 32), static_cast<uint32_t>(key & 0xFFFFFFFFu));
    m_udp->Send(std::move(packet));
  }
}

// Sends the image over the stream links when its name has changed or a client has joined. It runs
// after the removal of silent clients, so slots that were just freed are not among the targets.
void MultiplayerServer::PushSupplementalImage(uint32_t slotsAtStart) {
  const std::string name = m_worldState.GetSupplementalImageName();
  const bool changed = name != m_lastImageName;
  const bool joined = m_occupiedSlots != slotsAtStart && m_occupiedSlots != 0;
  m_lastImageName = name;
  QX::FileHandle image = m_worldState.GetSupplementalImage();
  if (!(changed || joined) || !image.Valid()) return;
  // A new name goes to everyone, an unchanged one only to newcomers: with slots 0b0110 before and
  // 0b1110 now, the target is 0b1000, slot 3.
  const uint32_t targets = changed ? m_occupiedSlots : (m_occupiedSlots & ~slotsAtStart);
  if (targets == 0) return;

  const size_t imageSize = image.GetSize();
  std::string message;
  message.reserve(name.size() + imageSize + 24);
  // The 24 bytes are this length (8), the record type (4), the name length (4) and the image
  // length (8). A name of 8 bytes and an image of 1000 give 1032. HandleStreamData reads the same
  // framing.
  Put(message, uint64_t{name.size() + imageSize + 24});
  Put(message, uint32_t{IStateProcessor::SupplementalImage});
  Put(message, static_cast<int32_t>(name.size()));
  message += name;
  Put(message, uint64_t{imageSize});
  // The world state's image handle is read here, so its position is put back after reading, also
  // when the read falls short.
  const size_t position = image.Tell();
  image.Seek(0);
  const size_t start = message.size();
  message.resize(start + imageSize);
  size_t read = 0;
  image.Read(message.data() + start, imageSize, &read);
  image.Seek(position);
  // The lengths already in the message promise the full image; with fewer bytes the receiver would
  // lose the start of the next message.
  if (read != imageSize) {
    LOG_WITH_POSITION(LOG_WARNING, "S: The supplemental image \"%s\" could not be read; it is not sent", name.c_str());
    return;
  }
  std::vector<Network::Packet> chunks;
  // The last chunk takes what remains. A chunk's size must fit in 16 bits, which limits how far
  // kImageChunkBytes can be raised.
  for (size_t offset = 0; offset < message.size(); offset += kImageChunkBytes) {
    const size_t size = std::min(kImageChunkBytes, message.size() - offset);
    chunks.emplace_back(message.data() + offset, static_cast<uint16_t>(size));
  }
  for (int slot = 0; slot < kSlots; ++slot) {
    if ((targets & (1u << slot)) == 0 || !m_tcp[slot]) continue;
    for (const Network::Packet& chunk : chunks) m_tcp[slot]->Send(chunk);
  }
}

// Called when the last client has gone, after the broadcast of that tick, so the emptied project
// first shows in the next tick's state. Dropping the image also clears its name; the next
// PushSupplementalImage then sees a changed name but no valid image, and sends nothing.
void MultiplayerServer::ClearSharedProjectState() {
  Store& store = m_worldState.GetLargeRecordStore();
  for (const int section :
       {Store::OPENED_PROJECT, Store::ATTACHED_PROJECT, Store::SHADER_UNIFORMS, Store::ATTACHED_SHADER_UNIFORMS}) {
    store.Write(section, std::string());
  }
  for (const size_t offset : {WorldState::SHADER_VARIANT, WorldState::ATTACHED_SHADER_VARIANT,
                              WorldState::COLOR_PALETTE, WorldState::ATTACHED_COLOR_PALETTE}) {
    m_worldState.Write<int32_t>(offset, -1);
  }
  m_worldState.Write<glm::ivec4>(WorldState::COLOR_MATRIX, glm::ivec4(-1));
  m_worldState.Write<glm::ivec4>(WorldState::ATTACHED_COLOR_MATRIX, glm::ivec4(-1));
  m_worldState.SetSupplementalImage(std::string(), QX::FileHandle());
}

// Must run after Broadcast, or the strokes that came in during this tick would be gone before they
// were sent. Left in place, they would be part of the next state again.
void MultiplayerServer::ClearPerTickRecords() {
  Store& store = m_worldState.GetLargeRecordStore();
  store.WritePacked(Store::WHITEBOARD_STROKES, std::vector<WhiteboardStroke>());
  store.WritePacked(Store::MASK_STROKES, std::vector<StrokeRecord>());
  // This section keeps one default node per user slot instead of becoming empty like the two
  // stroke lists.
  store.Write(Store::DRAWING_POINTS, std::vector<Annotation::DrawingNode>(WorldState::kUserSlots));
}
