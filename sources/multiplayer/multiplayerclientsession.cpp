// MultiplayerClient: the session itself (joining, the tick, sending and
// receiving datagrams and stream messages, recording). The setters are in
// multiplayerclient.cpp.
#include "multiplayer/multiplayerclient.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "configsettings/configmanager.h"
#include "multiplayer/bdelta.h"
#include "network/networksettings.h"
#include "network/tcppacketmanager.h"
#include "network/udppacketmanager.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/scrambler.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/stateprocessorregister.h"

namespace {

constexpr char kMagic[4] = {'v', 'x', '0', '1'};
constexpr size_t kDatagram = Network::kMaxSessionDatagram;
constexpr size_t kHeader = Network::kDatagramHeaderBytes;
// World states still collecting fragments; a newer id beyond these drops the oldest.
constexpr size_t kMaxCollectingStates = 33;

std::string Dotted(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                address & 0xFF);
  return text;
}

// Copies byte by byte because the fields read here lie at arbitrary offsets in a datagram, where a
// direct cast could be a misaligned read. There is no bounds check: the caller makes sure that
// sizeof(T) bytes are there. The value is taken in the machine's own byte order.
template <typename T>
T Load(const uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// Own records that are not applied again while unacknowledged: per-frame
// values (head, hands, voice) and the large lists a fragment cannot hold whole.
bool KeptFromReapplying(uint32_t type) {
  switch (type) {
    case 204: case 205: case 262: case 400: case 502: case 503: case 505: case 506: case 508: case 509:
    case 524: case 526:
      return true;
    default:
      return type >= 244 && type <= 250;
  }
}

// The longest stream message taken: the largest image a record may carry,
// and room for its name.
uint64_t StreamMessageCap() {
  // A setting of 16 gives (16 + 1) << 20, which is 17 MiB. Zero or a negative setting counts as 1,
  // so the cap never falls below 2 MiB. The setting is read again for each message length that
  // arrives.
  const int mib = ConfigManager::GetVariable<int>("supplementalImageMaxMiB");
  return (static_cast<uint64_t>(std::max(mib, 1)) + 1) << 20;
}

// A read-only view of bytes that outlive the handle.
QX::FileHandle View(const uint8_t* data, size_t size) {
  return QX::FileHandle(new MemoryFileNoCopy(reinterpret_cast<const char*>(data), size));
}

// The buffers BDeltaPatch hands out are released with free, not delete, so a plain unique_ptr
// would release them the wrong way.
struct FreeDeleter {
  void operator()(uint8_t* bytes) const { std::free(bytes); }
};
using PatchedBytes = std::unique_ptr<uint8_t, FreeDeleter>;

}  // namespace

// The world state belongs to the caller and is not deleted here. It may be null: the methods in
// this file that touch it check first, and the session then still tracks state ids and
// acknowledgements.
MultiplayerClient::MultiplayerClient(StateSync::WorldState* worldState) : m_worldState(worldState) {}

MultiplayerClient::~MultiplayerClient() {
  // The datagram link first: its workers stop before anything they might reach.
  m_udp.reset();
}

// Whole seconds. A clock set in m_wallClock replaces the system's, which moves both the
// lost-connection timeout and the one-line-a-second limit in LogDrop.
int64_t MultiplayerClient::Now() const {
  return m_wallClock ? m_wallClock() : static_cast<int64_t>(std::time(nullptr));
}

uint16_t MultiplayerClient::GetLocalUDPPort() const { return m_udp ? m_udp->GetLocalPort() : 0; }

// Builds both links and puts the session back to its starting state. An existing m_udp makes it
// return at once, and Disconnect shuts that link down without releasing it, so a full restart
// needs Deinit before Init.
void MultiplayerClient::Init() {
  if (m_udp) return;
  uint16_t localPort = 0;
  if (!Network::ReadPortSetting("localUDP", localPort)) localPort = 0;
  m_udp = std::make_shared<Network::UDPPacketManager>(localPort);
  m_udp->Start();
  m_packetBuffer.assign(kDatagram, 0);
  // Reserved once at the largest size a joined group may have, so that joining the fragments of a
  // world state does not have to grow the buffer in the middle of a session.
  m_mergeBuffer.reserve(Network::FragmentGroup::kMaxJoinedBytes);
  m_stateFragments.clear();
  m_outgoing.clear();
  m_sent.clear();
  // The client's own stream ports; 0 to 0 lets the system choose one.
  Network::TCPPacketManager::ClientPorts ports;
  const int first = ConfigManager::GetVariable<int>("multiplayerClientTCPFirstPort");
  const int last = ConfigManager::GetVariable<int>("multiplayerClientTCPLastPort");
  if (first != 0 || last != 0) {
    if (!Network::ReadClientTCPPortRange(ports.first, ports.last)) ports = {};
  }
  m_tcp = std::make_shared<Network::TCPPacketManager>(ports);
  m_tcp->Init();
  m_streamMessage.clear();
  m_streamBroken = false;
  m_linkSlot = -1;
  m_receivedSequences.clear();
  m_remoteAck = 0;
  m_recordFragments.clear();
  m_history.clear();
  m_state = Initialised;
  // m_baseState holds the state exactly as the server sent it, while m_worldState also takes the
  // user's own changes. Later states arrive as patches against the former, so local edits must
  // never be written into it.
  m_baseState = StateSync::WorldState();
  m_baseState.Reset();
  m_currentStateId = 0;
  m_userSlot = -1;
  m_time = 0.0;
  if (m_worldState) m_worldState->Reset();
}

// Releases the links but leaves m_state alone; Update calls Disconnect before it for that reason.
// With m_udp gone, the next Init does its full work again.
void MultiplayerClient::Deinit() {
  m_udp.reset();
  m_tcp.reset();
  m_linkSlot = -1;
}

// Sends one broadcast and returns without waiting. The answers come in through Update, which reads
// nothing while the session is Disconnected, so the client has to be initialised and ticking for
// the list to fill.
void MultiplayerClient::DiscoverLocalServers() {
  m_localServers.clear();
  if (!m_udp) {
    LOG_WITH_POSITION(LOG_ERROR, "Looking for servers needs an initialised session client.");
    return;
  }
  uint32_t address = 0;
  uint16_t port = 0;
  if (!Network::ReadAddressSetting("multiplayerDiscoveryAddress", address) ||
      !Network::ReadPortSetting("multiplayerServerPort", port))
    return;
  // The request is a header with no body, so a buffer of exactly kHeader bytes is enough.
  std::vector<char> buffer(kHeader);
  const QX::FileHandle datagram = ConstructPacketBody(buffer, NewUDPPacketHeader(Discovery));
  Network::Packet packet(buffer.data(), static_cast<uint16_t>(datagram.Tell()));
  packet.SetDestination(port, address);
  packet.SetBroadcast();
  m_udp->Send(packet);
}

std::vector<ServerInfo> MultiplayerClient::GetLocalServerList() const {
  std::vector<ServerInfo> servers;
  servers.reserve(m_localServers.size());
  for (const auto& [address, info] : m_localServers) servers.push_back(info);
  return servers;
}

// Opens no link and sends nothing: it sets the target and the state, and the following Update
// calls do the talking. The stream link waits until a world state names this user's slot. If the
// code does not match, the former server and state stay as they were, though the menus are marked
// dirty and the user is muted.
void MultiplayerClient::Connect(ServerInfo server, const std::string& accessCode) {
  m_menusDirty = {true, true};
  // A user always joins muted.
  m_isMuted = true;
  if (server.accessCode.empty() || server.accessCode == accessCode) {
    uint16_t port = 0;
    // A setting that cannot be read leaves the port as it was.
    if (Network::ReadPortSetting("multiplayerServerPort", port)) m_serverPort = port;
    if (Network::ReadPortSetting("multiplayerTCPBasePort", port, 1)) m_tcpBasePort = port;
    m_serverInfo = std::move(server);
    m_state = Connected;
    // Starts the timeout from now. With an old value here, the first Update would take the new
    // session for a lost connection before the server had a chance to answer.
    m_lastReceiveTime = Now();
    // A new session counts its sequences from 0, and what was received from a former server must
    // not be acknowledged to this one.
    m_localSequence = 0;
    m_remoteAck = 0;
    m_receivedSequences.clear();
  }
  LogMessage(LOG_INFO, "%lu\n", static_cast<unsigned long>(m_serverInfo.address));
}

void MultiplayerClient::Disconnect() {
  m_serverInfo = ServerInfo();
  m_state = Disconnected;
  // Back to no slot and no link, so that the first world state of the next session opens the
  // stream link even when the server gives out the same slot number as before.
  m_userSlot = -1;
  m_linkSlot = -1;
  if (m_udp) m_udp->Shutdown();
  if (m_tcp) m_tcp->Shutdown();
  m_menusDirty = {true, true};
  m_isMuted = false;
}

// While paused, Update still receives, sends and watches the timeout, but it no longer publishes
// the avatar, and it empties m_sent instead of applying the user's own changes again.
void MultiplayerClient::Pause() { m_state = Paused; }

// Goes to Connected whatever the state was, so it is meant to follow Pause.
void MultiplayerClient::Unpause() { m_state = Connected; }

// From here on Update writes outgoing records to the file instead of sending them. There is no
// server to give out a slot, so the user's own records carry slot 0.
void MultiplayerClient::Record(QX::FileHandle recording) {
  m_state = Recording;
  m_recording = std::move(recording);
  m_userSlot = 0;
  m_recordedProjects.clear();
}

// Every call uses up a sequence number, so call it once for each datagram that will really go out.
// The fragments of a large record are the exception: they share one number and build their headers
// by hand.
UDPPacketHeader MultiplayerClient::NewUDPPacketHeader(PacketType type) {
  UDPPacketHeader header;
  header.sequence = m_localSequence++;
  header.ack = m_remoteAck;
  header.ackBitfield = Network::MakeAckBitfield(m_remoteAck, m_receivedSequences);
  header.type = type;
  return header;
}

// ---------------------------------------------------------------------------
// Sending

void MultiplayerClient::StartPendingDatagram() {
  if (m_packetBuffer.size() != kDatagram) m_packetBuffer.assign(kDatagram, 0);
  // The acknowledgement fields are fixed here, when the datagram is started, and not when it is
  // sent. What arrives in between is acknowledged by a later datagram.
  m_pendingDatagram = ConstructPacketBody(m_packetBuffer, NewUDPPacketHeader(ClientUpdate));
}

// Afterwards the pending datagram is valid and has room for n bytes, provided n fits behind a
// header at all. Call it before each direct write to m_pendingDatagram. Passing kDatagram + 1 can
// never fit, which is how callers force a fresh datagram.
void MultiplayerClient::CheckUpdatePacketSize(size_t n) {
  if (m_pendingDatagram.Valid() && m_pendingDatagram.Tell() + n <= kDatagram) return;
  if (m_pendingDatagram.Valid()) PushPending();
  StartPendingDatagram();
}

// The pending datagram's bytes go to the outgoing list.
void MultiplayerClient::PushPending() {
  // The buffer always has the full kDatagram size; the write position tells how much of it is in
  // use. Callers start a new datagram right after this, or the same bytes would be pushed again.
  Network::Packet packet(m_packetBuffer.data(), static_cast<uint16_t>(m_pendingDatagram.Tell()));
  PushUpdatePacket(packet);
}

void MultiplayerClient::PushUpdatePacket(Network::Packet& packet) {
  packet.SetDestination(m_serverPort, m_serverInfo.address);
  m_outgoing.push_back(packet);
}

void MultiplayerClient::QueueRecord(uint32_t type, const std::string& payload) {
  const size_t size = 4 + payload.size();
  // Small records share a datagram back to back, with no length between them: a reader finds the
  // next record only by parsing the one before.
  if (size <= kMaxSmallRecord) {
    CheckUpdatePacketSize(size);
    m_pendingDatagram.Write(reinterpret_cast<const char*>(&type), 4);
    m_pendingDatagram.Write(payload.data(), payload.size());
    return;
  }
  // A large record: a fresh datagram, whose magic and header lead the record.
  CheckUpdatePacketSize(kDatagram + 1);
  QX::FileHandle record(new MemoryFileAppenable());
  record.Write(m_packetBuffer.data(), kHeader);
  record.Write(reinterpret_cast<const char*>(&type), 4);
  record.Write(payload.data(), payload.size());
  WritePendingPacketFragments(record, false);
}

// Splits one record over as many datagrams as it needs. They all carry the same sequence number, a
// rising groupID and the group's size, and each repeats the 4-byte type so that a receiver can
// sort a fragment without the others. With noPrefix the record starts at its type; otherwise
// kHeader bytes come first and are skipped.
void MultiplayerClient::WritePendingPacketFragments(QX::FileHandle& record, bool noPrefix) {
  const size_t start = noPrefix ? 0 : kHeader;
  const char* bytes = record.GetPointerConst();
  const size_t total = record.GetSize();
  if (!bytes || total < start + 4) {
    LOG_WITH_POSITION(LOG_ERROR, "A large change record of %zu bytes holds no record.", total);
    return;
  }
  // A recording has no datagram limit, so the record goes to the file in one piece, without its
  // header.
  if (m_state == Recording) {
    AppendChunk(bytes + start, total - start);
    return;
  }
  const size_t perFragment = kDatagram - kHeader - 4;
  // Rounds up, leaving out the type because every fragment repeats it. A body of exactly 2 *
  // perFragment bytes needs 2 fragments, and one byte more needs 3. The limit is checked before
  // anything is written, so a record that is too large leaves the pending datagram untouched.
  const size_t fragments = (total - start - 4 + perFragment - 1) / perFragment;
  if (fragments > Network::FragmentGroup::kMaxGroupSize) {
    LOG_WITH_POSITION(LOG_ERROR, "A change record of %zu bytes is too large to share; it was not sent.", total);
    return;
  }
  // The record begins a datagram of its own.
  if (!m_pendingDatagram.Valid() || m_pendingDatagram.Tell() != kHeader) {
    if (m_pendingDatagram.Valid()) PushPending();
    StartPendingDatagram();
  }
  UDPPacketHeader header;
  // The pending header has already been given its sequence number. It is read back so that the
  // following fragments can repeat it, since ProcessRelayedRecords treats a different sequence as
  // the start of another group.
  QXSerialisation::ReadUDPPacketHeader(View(reinterpret_cast<const uint8_t*>(m_packetBuffer.data()) + 4, 30),
                                       header);
  const char* type = bytes + start;
  m_pendingDatagram.Write(type, 4);
  size_t at = start + 4;
  std::vector<std::vector<char>> parts;
  // Strictly less: a remainder that exactly fills the datagram is left for the write after the
  // loop, so no empty fragment follows it.
  while (kDatagram - m_pendingDatagram.Tell() < total - at) {
    const size_t room = kDatagram - m_pendingDatagram.Tell();
    m_pendingDatagram.Write(bytes + at, room);
    at += room;
    // Every part but the last is a full datagram, so the whole buffer is kept. The copy is needed
    // because the next header is built in that same buffer.
    parts.emplace_back(m_packetBuffer.begin(), m_packetBuffer.end());
    UDPPacketHeader next;
    next.sequence = header.sequence;
    next.ack = m_remoteAck;
    next.ackBitfield = Network::MakeAckBitfield(m_remoteAck, m_receivedSequences);
    next.type = ClientUpdate;
    // One part is finished by now, so the second fragment gets groupID 1, the third 2, and so on;
    // the first keeps the value its header was built with.
    next.groupID = static_cast<uint16_t>(parts.size());
    m_pendingDatagram = ConstructPacketBody(m_packetBuffer, next);
    m_pendingDatagram.Write(type, 4);
  }
  m_pendingDatagram.Write(bytes + at, total - at);
  parts.emplace_back(m_packetBuffer.begin(), m_packetBuffer.begin() + static_cast<long>(m_pendingDatagram.Tell()));
  StartPendingDatagram();
  const uint16_t groupSize = static_cast<uint16_t>(parts.size());
  for (std::vector<char>& part : parts) {
    // The group's size is known only after the last cut, so it is written into each finished part
    // here. A record that fitted one datagram keeps its header unchanged.
    if (groupSize > 1) std::memcpy(part.data() + 32, &groupSize, 2);
    Network::Packet packet(part.data(), static_cast<uint16_t>(part.size()));
    PushUpdatePacket(packet);
  }
}

// Carries the current acknowledgements when there is nothing else to send. It does not go through
// m_sent, so it is neither sent again nor looked at by ReapplySent.
void MultiplayerClient::SendKeepAlive() {
  std::vector<char> buffer(kHeader);
  const QX::FileHandle datagram = ConstructPacketBody(buffer, NewUDPPacketHeader(KeepAlive));
  Network::Packet packet(buffer.data(), static_cast<uint16_t>(datagram.Tell()));
  packet.SetDestination(m_serverPort, m_serverInfo.address);
  m_udp->Send(packet);
}

void MultiplayerClient::SendOutgoing() {
  if (m_outgoing.empty()) {
    SendKeepAlive();
    return;
  }
  for (Network::Packet& packet : m_outgoing) {
    m_udp->Send(packet);
    // Kept until Acknowledge finds it received or TrimSentList pushes it out. Until then
    // ReapplySent can show its change.
    m_sent.push_back(std::move(packet));
  }
  m_outgoing.clear();
}

// A chunk is the session time (8 bytes), the length (4 bytes) and then the bytes, so a record of
// 100 bytes takes 112 in the file. A length of 0 still writes the 12 leading bytes.
void MultiplayerClient::AppendChunk(const char* bytes, size_t length) {
  if (!m_recording.Valid()) return;
  const double time = m_time;
  const uint32_t size = static_cast<uint32_t>(length);
  m_recording.Write(reinterpret_cast<const char*>(&time), 8);
  m_recording.Write(reinterpret_cast<const char*>(&size), 4);
  if (length) m_recording.Write(bytes, length);
}

void MultiplayerClient::RecordOutgoing() {
  for (const Network::Packet& packet : m_outgoing) {
    // A datagram with only its header passes this test and becomes a chunk of length 0, so a tick
    // without records still leaves its time in the recording.
    if (packet.GetSize() < kHeader) continue;
    AppendChunk(reinterpret_cast<const char*>(packet.GetData()) + kHeader, packet.GetSize() - kHeader);
  }
  m_outgoing.clear();
}

// Byte 17 of a datagram counts the resends it has left. When an unacknowledged datagram reaches
// the front of a list that is too long, a copy with one resend fewer joins m_outgoing and goes out
// with the next tick. A count of 2 thus gives two more sends, carrying 1 and then 0, and after
// that the datagram is dropped for good.
void MultiplayerClient::TrimSentList() {
  while (m_sent.size() > kKeptEntries) {
    const Network::Packet& oldest = m_sent.front();
    if (oldest.GetSize() >= kHeader && static_cast<int8_t>(oldest.GetData()[17]) > 0) {
      // The copy keeps its old sequence number, so an acknowledgement for either sending removes
      // it from m_sent.
      std::vector<uint8_t> again(oldest.GetData(), oldest.GetData() + oldest.GetSize());
      --again[17];
      Network::Packet resend(again.data(), oldest.GetSize());
      resend.SetDestination(oldest.GetPort(), oldest.GetAddress());
      m_outgoing.push_back(resend);
    }
    m_sent.pop_front();
  }
}

// The user's own changes the server has not yet acknowledged stay visible:
// the first record of each sent datagram is applied again over the state the
// server sent.
void MultiplayerClient::ReapplySent() {
  if (!m_worldState) return;
  for (const Network::Packet& packet : m_sent) {
    const uint8_t* data = packet.GetData();
    // Here the walk stops altogether, while the tests below skip only one datagram.
    if (packet.GetSize() < 4 || std::memcmp(data, kMagic, 4) != 0) break;
    // A tick without records sends its header alone, and a large record
    // pushes the pending datagram before it even when empty: changes after
    // such a datagram must stay visible too.
    if (packet.GetSize() <= kHeader + 1) continue;
    // A fragment holds only part of its record.
    if (Load<uint16_t>(data + 32) > 1) continue;
    if (KeptFromReapplying(Load<uint32_t>(data + kHeader))) continue;
    QX::FileHandle record = View(data, packet.GetSize());
    record.Seek(kHeader);
    try {
      // A single call handles only the first record, even when more follow in the same datagram.
      StateProcessorRegister::ProcessState(m_worldState, record, false);
    } catch (const std::exception&) {
      // Our own record: it parsed when it was written.
    }
  }
}

void MultiplayerClient::DropStaleFragments() {
  // The map is ordered by state id, so the oldest group is always first. With state 12 installed,
  // groups 10 and 11 go and 13 stays.
  while (!m_stateFragments.empty() && m_stateFragments.begin()->first < m_currentStateId)
    m_stateFragments.erase(m_stateFragments.begin());
}

// One tick. The avatar is published first so that its records leave with this tick; then
// everything received is applied, which may replace m_worldState; then the outgoing datagrams are
// sent or recorded. ReapplySent has to come last, because a world state installed earlier in the
// tick has overwritten the user's own changes.
void MultiplayerClient::Update(float dt) {
  m_time += static_cast<double>(dt);
  if (m_state == Disconnected) return;
  if (m_state == Connected) PublishAvatar();
  if (m_udp) {
    // Lets ProcessWorldState tell whether another datagram was already handled in this tick, in
    // which case a state it replaces may never have been shown.
    m_firstDatagram = true;
    for (Network::Packet packet = m_udp->PopReceived(); !packet.IsEmpty(); packet = m_udp->PopReceived()) {
      ProcessUDPPacket(packet);
      m_firstDatagram = false;
    }
  }
  if (m_tcp) {
    for (Network::Packet chunk = m_tcp->PopReceived(); !chunk.IsEmpty(); chunk = m_tcp->PopReceived())
      ProcessTCPPacket(chunk);
  }
  DropStaleFragments();
  switch (m_state) {
    case Initialised:
      // No server is joined yet, so whatever has been queued is thrown away each tick instead of
      // piling up.
      m_outgoing.clear();
      m_sent.clear();
      break;
    case Connected:
    case Paused:
      // A session the tests stand in for has no link to send on.
      if (!m_udp) break;
      if (static_cast<uint64_t>(Now() - m_lastReceiveTime) <= static_cast<uint64_t>(kLostConnectionSeconds)) {
        // Pushed even when it holds no record, since its header carries the acknowledgements. The
        // fresh datagram started after it collects the records of the next tick.
        if (m_pendingDatagram.Valid()) {
          PushPending();
          StartPendingDatagram();
        }
        SendOutgoing();
      } else {
        const ServerInfo server = m_serverInfo;
        LogMessage(LOG_INFO, "C: Lost connection with %s (%s)", server.name.c_str(), Dotted(server.address).c_str());
        Disconnect();
        Deinit();
      }
      break;
    case Recording:
      if (m_pendingDatagram.Valid()) {
        PushPending();
        StartPendingDatagram();
      }
      RecordOutgoing();
      break;
    default:
      break;
  }
  TrimSentList();
  while (m_history.size() > kKeptEntries) m_history.pop_front();
  if (m_state == Paused) {
    // Nothing waits for an acknowledgement while paused, so old changes are not applied again once
    // the session goes on.
    m_sent.clear();
  } else {
    ReapplySent();
  }
}

// ---------------------------------------------------------------------------
// Receiving

void MultiplayerClient::LogDrop(const std::string& why) {
  // One line a second at most: a hostile peer cannot flood the log.
  const int64_t now = Now();
  // Three drops within one second give one line and a count of 2; the next drop in another second
  // is logged with "and 2 more not reported". The count is written only when a further drop
  // occurs.
  if (m_lastDropLog >= 0 && now == m_lastDropLog) {
    ++m_dropsNotLogged;
    return;
  }
  if (m_dropsNotLogged > 0) {
    LogMessage(LOG_WARNING, "C: Dropped %s (and %u more not reported)", why.c_str(), m_dropsNotLogged);
  } else {
    LogMessage(LOG_WARNING, "C: Dropped %s", why.c_str());
  }
  m_lastDropLog = now;
  m_dropsNotLogged = 0;
}

// Wraps ProcessDatagram so that nothing thrown while parsing leaves the tick, and takes back the
// acknowledgement of a datagram that could not be used. Only the acknowledgement of the server's
// datagram is undone: entries that Acknowledge removed from m_sent stay removed, because the
// server did receive those.
void MultiplayerClient::ProcessUDPPacket(const Network::Packet& packet) {
  const uint8_t* data = packet.GetData();
  if (!data) return;
  const uint32_t ackBefore = m_remoteAck;
  const size_t keptBefore = m_receivedSequences.size();
  const uint32_t oldestBefore = keptBefore ? m_receivedSequences.front() : 0;
  m_acknowledged = false;
  bool keep = false;
  try {
    keep = ProcessDatagram(packet, data, packet.GetSize());
  } catch (const Dropped& dropped) {
    LogDrop(dropped.why);
  } catch (const std::exception& error) {
    LogDrop(std::string("a datagram that does not parse: ") + error.what());
  }
  if (!keep) {
    // Unacknowledged: the server sends it, or a state we can use, again.
    m_remoteAck = ackBefore;
    if (m_acknowledged) {
      // Acknowledge added the new sequence at the back and, if the list was full, dropped the
      // oldest at the front. After the pop a full list is one entry shorter than before, which
      // shows that the oldest has to go back.
      m_receivedSequences.pop_back();
      if (m_receivedSequences.size() < keptBefore) m_receivedSequences.push_front(oldestBefore);
    }
  }
}

// Returns true when the datagram may be acknowledged and false when the server should send again;
// Dropped means the same as false, with a line in the log. The checks run before any session field
// is changed, so a datagram from elsewhere cannot refresh the timeout.
bool MultiplayerClient::ProcessDatagram(const Network::Packet& packet, const uint8_t* data, size_t size) {
  if (size < 4 || std::memcmp(data, kMagic, 4) != 0) throw Dropped{"a datagram without the session magic"};
  if (size < kHeader) throw Dropped{"a datagram of " + std::to_string(size) + " bytes, shorter than its header"};
  QX::FileHandle file = View(data, size);
  file.Seek(4);
  UDPPacketHeader header;
  QXSerialisation::ReadUDPPacketHeader(file, header);
  // Handled before the sender check, because a reply to a broadcast comes from servers that have
  // not been joined. It touches neither the timeout nor the acknowledgements.
  if (header.type == DiscoveryReply) {
    ProcessDiscoveryReply(packet, file);
    return true;
  }
  // Everything else comes from the joined server alone (address and port).
  if (packet.GetAddress() != m_serverInfo.address || packet.GetPort() != m_serverPort || m_serverInfo.address == 0)
    throw Dropped{"a datagram from " + Dotted(packet.GetAddress()) + ":" + std::to_string(packet.GetPort()) +
                  ", which is not the joined server"};
  if (header.type < KeepAlive || header.type > ClientUpdate)
    throw Dropped{"a datagram of unknown type " + std::to_string(header.type)};
  // Fragments count from 0: fragment 2 of 3 passes and 3 of 3 does not. An undivided datagram has
  // to say 1, as a size of 0 is refused.
  if (header.groupSize == 0 || header.groupID >= header.groupSize)
    throw Dropped{"a datagram with fragment " + std::to_string(header.groupID) + " of " +
                  std::to_string(header.groupSize)};
  m_clientSlots = header.clientSlots;
  if (m_state == Connected || m_state == Paused) m_lastReceiveTime = Now();
  // Records relayed from other users are not acknowledged. A world state is acknowledged before it
  // is read, and ProcessUDPPacket takes that back if it turns out to be unusable.
  if (header.type != ClientUpdate) Acknowledge(header);
  if (header.type == WorldStateUpdate) return ProcessWorldState(header, data, size);
  if (header.type == ClientUpdate) ProcessRelayedRecords(header, data, size);
  return true;
}

void MultiplayerClient::ProcessDiscoveryReply(const Network::Packet& packet, const QX::FileHandle& file) {
  ServerInfo info;
  info.address = packet.GetAddress();
  QX::Serialiser in(file, false, true);
  in.Read(info.name);
  in.Read(info.accessCode);
  in.Read(info.procHash);
  // The first reply from an address stays until DiscoverLocalServers clears the list, so repeated
  // replies change nothing.
  if (m_localServers.count(info.address)) return;
  LogMessage(LOG_INFO, "C: Discovered ServerInfo: %s (%s)", info.name.c_str(), Dotted(info.address).c_str());
  m_localServers.emplace(info.address, std::move(info));
  m_userSlot = -1;
}

void MultiplayerClient::Acknowledge(const UDPPacketHeader& header) {
  // Datagrams can arrive out of order; a late one must not lower the highest sequence seen.
  m_remoteAck = std::max(m_remoteAck, header.sequence);
  m_receivedSequences.push_back(header.sequence);
  while (m_receivedSequences.size() > kKeptEntries) m_receivedSequences.pop_front();
  m_acknowledged = true;
  // Sequence ack - i was received by the server for i = 0 and every set bit i - 1.
  const uint32_t ack = header.ack;
  const uint32_t bits = header.ackBitfield;
  auto received = [ack, bits](const Network::Packet& sent) {
    if (sent.GetSize() < 8) return false;
    // With ack 100 and bits 101 in binary, sequences 100, 99 and 97 leave m_sent. The subtraction
    // is unsigned, so a sequence newer than ack wraps to a huge distance and counts as not
    // received.
    const uint32_t distance = ack - Load<uint32_t>(sent.GetData() + 4);
    return distance == 0 || (distance <= 32 && ((bits >> (distance - 1)) & 1u));
  };
  m_sent.erase(std::remove_if(m_sent.begin(), m_sent.end(), received), m_sent.end());
}

// Each slot has its own stream port: a base of 3000 and slot 2 give port 3002. Only a change of
// slot gets past the first line, so calling it again with the same slot is free.
void MultiplayerClient::OpenStreamLink(int slot) {
  if (slot == m_linkSlot || !m_tcp) return;
  if (m_linkSlot >= 0) m_tcp->Shutdown();
  const uint16_t port = static_cast<uint16_t>(m_tcpBasePort + slot);
  const bool opened = m_tcp->Connect(m_serverInfo.address, port);
  m_showTCPWarning = !opened;
  // Set even when the connection failed, so that it is not tried again with every world state; the
  // failure shows in m_showTCPWarning.
  m_linkSlot = slot;
  // Half a message from the former link would shift the length fields of everything the new link
  // delivers.
  m_streamMessage.clear();
  m_streamBroken = false;
}

// Takes a whole state or one fragment of it. The body holds the base id, the fixed block and the
// sections, each of the two with its length before it. Base id 0 means both are complete;
// otherwise both are patches against an earlier state. The new state is built apart in next, so a
// failure on the way leaves m_baseState, m_history and m_currentStateId as they were.
bool MultiplayerClient::ProcessWorldState(const UDPPacketHeader& header, const uint8_t* data, size_t size) {
  QX::FileHandle file = View(data, size);
  file.Seek(kHeader);
  QX::Serialiser in(file, false, true);
  uint32_t slot = 0, stateId = 0;
  in.Read(slot);
  in.Read(stateId);
  if (slot >= static_cast<uint32_t>(StateSync::WorldState::kUserSlots))
    throw Dropped{"a world state naming slot " + std::to_string(slot)};
  if (static_cast<int32_t>(slot) != m_userSlot) {
    OpenStreamLink(static_cast<int>(slot));
    m_userSlot = static_cast<int32_t>(slot);
  }
  // Every fragment repeats the slot and state id, so the payload starts at the same offset in
  // each. JoinInto gets this offset, and the joined bytes can then be read just like a single
  // datagram.
  const size_t payloadOffset = file.Tell();
  if (header.groupSize > 1) {
    auto found = m_stateFragments.find(stateId);
    if (found == m_stateFragments.end()) {
      if (stateId < m_currentStateId) return false;  // already superseded
      if (m_stateFragments.size() >= kMaxCollectingStates) m_stateFragments.erase(m_stateFragments.begin());
      found = m_stateFragments.emplace(stateId, Network::FragmentGroup()).first;
    }
    Network::FragmentGroup& group = found->second;
    if (!group.Add(header.groupID, header.groupSize, data, size)) {
      // A group that holds nothing was created just above for this very fragment; left in the map
      // it would take up one of the collecting places.
      if (group.GetHeldCount() == 0) m_stateFragments.erase(found);
      throw Dropped{"a world-state fragment " + std::to_string(header.groupID) + " of " +
                    std::to_string(header.groupSize) + " (" + std::to_string(size) +
                    " bytes) that does not fit its group or the 8 MiB cap"};
    }
    // Not acknowledged while fragments are missing; only the fragment that completes the group can
    // be.
    if (!group.IsComplete()) return false;
    group.JoinInto(payloadOffset, m_mergeBuffer);
    m_stateFragments.erase(found);
    data = m_mergeBuffer.data();
    size = m_mergeBuffer.size();
    file = View(data, size);
    file.Seek(payloadOffset);
  }
  QX::Serialiser body(file, false, true);
  uint32_t baseId = 0, fixedLength = 0, sectionsLength = 0;
  body.Read(baseId);
  body.Read(fixedLength);
  // Checked before the pointer is taken and the file moved on: a length of 100 with 60 bytes left
  // is refused here, so the patching below never reads past the buffer.
  if (fixedLength > body.Remaining()) throw Dropped{"a world state whose fixed block passes its end"};
  const uint8_t* fixed = data + file.Tell();
  file.Seek(file.Tell() + fixedLength);
  body.Read(sectionsLength);
  if (sectionsLength > body.Remaining()) throw Dropped{"a world state whose sections pass its end"};
  const uint8_t* sections = data + file.Tell();

  StateSync::WorldState next;
  if (baseId == 0) {
    if (fixedLength != StateSync::WorldState::kFixedBlockSize)
      throw Dropped{"a world state with a fixed block of " + std::to_string(fixedLength) + " bytes"};
    if (!next.InstallFixedBlock(std::string_view(reinterpret_cast<const char*>(fixed), fixedLength)))
      throw Dropped{"a world state whose fixed block does not install"};
    if (!QXSerialisation::ReadWorldStateSections(View(sections, sectionsLength), next.GetLargeRecordStore()))
      throw Dropped{"a world state whose sections do not read"};
  } else {
    if (stateId == m_currentStateId) return true;  // a repeat of the installed state
    const StateSync::WorldState* base = nullptr;
    if (baseId == m_currentStateId) {
      base = &m_baseState;
    } else {
      // Searched from the newest end, where a base the server has just used is most likely to be.
      for (auto entry = m_history.rbegin(); entry != m_history.rend(); ++entry) {
        if (entry->first == baseId) {
          base = &entry->second;
          break;
        }
      }
    }
    if (!base || !base->HasFixedBlock()) return false;  // its base is gone: left for the server to resend
    uint8_t* patched = nullptr;
    size_t patchedLength = 0;
    int result = BDeltaPatch(base->GetFixedBlock(), StateSync::WorldState::kFixedBlockSize, fixed, fixedLength,
                             &patched, &patchedLength);
    // Takes ownership before the result is checked, so the buffer is released even when one of the
    // checks below throws.
    const PatchedBytes fixedBlock(patched);
    if (result != BDELTA_OK) throw Dropped{"a world state whose fixed-block patch fails (" + std::to_string(result) + ")"};
    if (patchedLength != StateSync::WorldState::kFixedBlockSize)
      throw Dropped{"a world state whose patched fixed block has " + std::to_string(patchedLength) + " bytes"};
    QX::FileHandle baseSections(new MemoryFileAppenable());
    // The sections patch applies to bytes, not to records, so the base has to be written out again
    // in the form the server made its patch from. Changing what WriteWorldStateSections writes,
    // even just the order, would break patches from a server that still writes the old form.
    QXSerialisation::WriteWorldStateSections(baseSections, base->GetLargeRecordStore());
    patched = nullptr;
    size_t formLength = 0;
    result = BDeltaPatch(reinterpret_cast<const uint8_t*>(baseSections.GetPointerConst()), baseSections.GetSize(),
                         sections, sectionsLength, &patched, &formLength);
    const PatchedBytes sectionForm(patched);
    if (result != BDELTA_OK) throw Dropped{"a world state whose sections patch fails (" + std::to_string(result) + ")"};
    if (!next.InstallFixedBlock(std::string_view(reinterpret_cast<const char*>(fixedBlock.get()), patchedLength)))
      throw Dropped{"a world state whose patched fixed block does not install"};
    if (!QXSerialisation::ReadWorldStateSections(View(sectionForm.get(), formLength), next.GetLargeRecordStore()))
      throw Dropped{"a world state whose patched sections do not read"};
  }
  // The old base is stored under the old id, so this has to come before InstallBaseState changes
  // m_currentStateId. From here on base must not be used: it may point to the state moved away
  // here, or into m_history.
  m_history.emplace_back(m_currentStateId, std::move(m_baseState));
  m_baseState = std::move(next);
  InstallBaseState(stateId);
  if (baseId != 0 && !m_firstDatagram && m_worldState) {
    // Strokes of a state replaced within this frame are kept.
    std::vector<WhiteboardStroke> replaced;
    m_history.back().second.GetLargeRecordStore().ReadWhiteboardStrokes(replaced);
    if (!replaced.empty()) {
      std::vector<WhiteboardStroke> strokes;
      StateSync::LargeRecordStore& store = m_worldState->GetLargeRecordStore();
      store.ReadWhiteboardStrokes(strokes);
      strokes.insert(strokes.end(), replaced.begin(), replaced.end());
      // Written to m_worldState alone. If the replaced state had 2 strokes and the new one 3, the
      // user sees 5 while m_baseState keeps its 3 and stays a correct base for the next patch.
      store.WritePacked(StateSync::LargeRecordStore::WHITEBOARD_STROKES, strokes);
    }
  }
  return true;
}

// Copies the server's state over the shown one, which wipes out the user's unacknowledged changes
// until ReapplySent runs at the end of the tick. Without a world state only the id moves on.
void MultiplayerClient::InstallBaseState(uint32_t stateId) {
  m_currentStateId = stateId;
  if (!m_worldState) return;
  const uint8_t* block = m_baseState.GetFixedBlock();
  if (!block) return;
  m_worldState->InstallFixedBlock(
      std::string_view(reinterpret_cast<const char*>(block), StateSync::WorldState::kFixedBlockSize));
  m_worldState->GetLargeRecordStore() = m_baseState.GetLargeRecordStore();
  m_worldState->SetDirty(true);
  m_worldState->SetActive(true);
}

// Applies changes of other users directly to m_worldState. They do not go into m_baseState, so the
// next installed state replaces them with the server's own view.
void MultiplayerClient::ProcessRelayedRecords(const UDPPacketHeader& header, const uint8_t* data, size_t size) {
  if (!m_worldState) return;
  QX::FileHandle file = View(data, size);
  file.Seek(kHeader);
  if (header.groupSize <= 1) {
    while (file.Tell() < size) {
      // When a record cannot be processed its length is unknown too, so the next one cannot be
      // found and the rest of the datagram is left.
      if (!StateProcessorRegister::ProcessState(m_worldState, file, false)) break;
    }
    return;
  }
  QX::Serialiser in(file, false, true);
  uint32_t type = 0, slot = 0;
  in.Read(type);
  // Voice fragments carry a slot after the type, so blocks from several users can arrive
  // interleaved and still be collected apart. Other types use slot 0 and have one group for each
  // type.
  if (type == IStateProcessor::UserAudioBuffer) in.Read(slot);
  if (!StateProcessorRegister::GetProcessor(type))
    throw Dropped{"a record fragment of unknown type " + std::to_string(type)};
  if (slot >= static_cast<uint32_t>(StateSync::WorldState::kUserSlots))
    throw Dropped{"a voice fragment naming slot " + std::to_string(slot)};
  const size_t prefix = file.Tell();
  RecordGroup& group = m_recordFragments[{type, slot}];
  // A new sequence means the sender has begun another record of this type; the missing fragments
  // of the old one are no longer waited for.
  if (group.fragments.GetHeldCount() > 0 && group.sequence != header.sequence) group = RecordGroup();
  group.sequence = header.sequence;
  if (!group.fragments.Add(header.groupID, header.groupSize, data, size))
    throw Dropped{"a record fragment " + std::to_string(header.groupID) + " of " + std::to_string(header.groupSize) +
                  " that does not fit its group or the 8 MiB cap"};
  if (!group.fragments.IsComplete()) return;
  // The first fragment whole, then the rest of each: the record starts after the header.
  std::vector<uint8_t> joined;
  group.fragments.JoinInto(prefix, joined);
  // group refers into this map, so the joined copy has to be made before the entry is erased.
  m_recordFragments.erase({type, slot});
  QX::FileHandle record = View(joined.data() + kHeader, joined.size() - kHeader);
  StateProcessorRegister::ProcessState(m_worldState, record, false);
}

// Used when a length cannot be right: the start of the next message can then no longer be found.
// m_streamBroken makes ProcessTCPPacket ignore further chunks until Init or a newly opened link
// clears it.
void MultiplayerClient::CloseStreamLink(const char* why) {
  LogDrop(why);
  if (m_tcp) m_tcp->Shutdown();
  m_streamMessage.clear();
  m_streamBroken = true;
}

// Cuts the byte stream into messages. Each begins with an 8-byte length that counts itself, and
// chunk borders may fall anywhere. For a message of 20 bytes arriving as 5 and 15, the first chunk
// is held, the second gives 3 bytes to finish the length and then 12 of body, and the message is
// applied.
void MultiplayerClient::ProcessTCPPacket(const Network::Packet& chunk) {
  const uint8_t* data = chunk.GetData();
  const size_t size = chunk.GetSize();
  if (!data || m_streamBroken) return;
  size_t at = 0;
  while (at < size) {
    if (m_streamMessage.size() < 8) {
      // The length may itself arrive in pieces.
      const size_t take = std::min(8 - m_streamMessage.size(), size - at);
      m_streamMessage.insert(m_streamMessage.end(), data + at, data + at + take);
      at += take;
      if (m_streamMessage.size() < 8) break;
      const uint64_t length = Load<uint64_t>(m_streamMessage.data());
      if (length == 0) {
        m_streamMessage.clear();  // eight zero bytes: a keep-alive
        continue;
      }
      // The smallest message is 12 bytes: the length itself and a 4-byte record type. The cap is
      // tested as soon as the length is known, before any of the body is collected.
      if (length < 12 || length > StreamMessageCap()) {
        const std::string why = "a stream message of " + std::to_string(length) + " bytes; the stream link is closed";
        CloseStreamLink(why.c_str());
        return;
      }
      continue;
    }
    const uint64_t length = Load<uint64_t>(m_streamMessage.data());
    // Cannot go below zero: a message is handed on and emptied the moment it reaches its length,
    // so the collected size is never greater.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(length - m_streamMessage.size(), size - at));
    m_streamMessage.insert(m_streamMessage.end(), data + at, data + at + take);
    at += take;
    if (m_streamMessage.size() == length) ApplyStreamMessage();
  }
}

void MultiplayerClient::ApplyStreamMessage() {
  std::vector<uint8_t> message;
  // Empties m_streamMessage before the record is processed, so the next message starts clean even
  // when this one throws. The link stays open in that case, since the length was right and the
  // next message can still be found.
  message.swap(m_streamMessage);
  if (!m_worldState) return;
  try {
    StateProcessorRegister::ProcessState(m_worldState, View(message.data() + 8, message.size() - 8), false);
  } catch (const std::exception& error) {
    LogDrop(std::string("a stream message that does not parse: ") + error.what());
  }
}

// Frames the record the way ProcessTCPPacket reads it. The length counts its own 8 bytes, so a
// record of 100 bytes is announced as 108. m_tcp has to exist, so Init comes first.
void MultiplayerClient::SendStreamRecord(const std::string& record) {
  const uint64_t dataSize = 8 + record.size();
  std::string message(8, '\0');
  std::memcpy(message.data(), &dataSize, 8);
  message += record;
  m_tcp->SetBulkTransfer(true);
  // A packet's size is a 16-bit number, which 32768 fits. A record of 70000 bytes makes a message
  // of 70008 and goes out as 32768, 32768 and 4472.
  constexpr size_t kChunk = 32768;
  for (size_t at = 0; at < message.size(); at += kChunk) {
    const size_t length = std::min(kChunk, message.size() - at);
    m_tcp->Send(Network::Packet(message.data() + at, static_cast<uint16_t>(length)));
  }
  m_tcp->SetBulkTransfer(false);
}

// ---------------------------------------------------------------------------
// Voice

void MultiplayerClient::UpdateAudioBuffer(const int16_t* samples, size_t count, double time) {
  constexpr size_t kSamples = StateSync::WorldState::kVoiceSamples;
  if (!samples) return;
  if (m_isNarrationPlaying && m_state != Connected && m_state != Paused) return;
  // A voice record holds one block; more would run into the next user's entry.
  count = std::min(count, StateSync::WorldState::kVoiceSamples * sizeof(int16_t));
  // Eight sums side by side, so the compiler can add them as one vector.
  int32_t lanes[8] = {};
  size_t i = 0;
  for (; i + 8 <= kSamples; i += 8) {
    // Widened before abs, since -32768 has no positive counterpart in 16 bits. The 32-bit total
    // holds up to 65535 samples at full scale.
    for (size_t k = 0; k < 8; ++k) lanes[k] += std::abs(int32_t{samples[i + k]});
  }
  for (; i < kSamples; ++i) lanes[0] += std::abs(int32_t{samples[i]});
  int32_t sum = 0;
  for (const int32_t lane : lanes) sum += lane;
  // The mean of the absolute values, rounded down: samples alternating between 100 and -300 give
  // 200, where a plain mean would give -100.
  const int32_t mean = sum / static_cast<int32_t>(kSamples);
  const int32_t slot = m_userSlot;
  // Zeros stand for the samples while muted; the loudness stays the real one.
  auto copySamples = [&](void* to) {
    if (m_isMuted) std::memset(to, 0, count);
    else std::memcpy(to, samples, count);
  };
  if (m_state == Initialised || m_state == Connected || m_state == Recording) {
    CheckUpdatePacketSize(kDatagram + 1);
    // Built in place in a buffer kept between blocks (nine a second).
    constexpr size_t kFields = 20;
    m_voiceRecord.resize(kHeader + kFields + count);
    char* at = m_voiceRecord.data();
    const uint32_t type = IStateProcessor::UserAudioBuffer;
    const uint32_t size = static_cast<uint32_t>(count);
    // Only a placeholder that WritePendingPacketFragments skips, since it is called with noPrefix
    // false; the fragments get their headers from the pending datagram.
    std::memcpy(at, m_packetBuffer.data(), kHeader);
    std::memcpy(at + kHeader, &type, 4);
    std::memcpy(at + kHeader + 4, &slot, 4);
    std::memcpy(at + kHeader + 8, &time, 8);
    std::memcpy(at + kHeader + 16, &size, 4);
    char* body = at + kHeader + kFields;
    copySamples(body);
    // Recorded voice stays plain.
    if (m_state != Recording && count) {
      const std::string key = ConfigManager::GetVariable<std::string>("voiceAudioKey");
      // Has to happen after the samples or zeros are copied and before the record is cut into
      // fragments. Only the samples are scrambled; type, slot, time and size stay readable, so a
      // fragment can be sorted without the key.
      QX::ScrambleWithKey(body, count, key.c_str());
    }
    QX::FileHandle record(new MemoryFileNoCopy(static_cast<const char*>(at), m_voiceRecord.size()));
    WritePendingPacketFragments(record, false);
    // The loudness is a small record of its own: type, slot and mean, 4 bytes each. It can share
    // its datagram with whatever is queued next.
    CheckUpdatePacketSize(12);
    const uint32_t meansType = IStateProcessor::UserAudioBufferMeans;
    m_pendingDatagram.Write(reinterpret_cast<const char*>(&meansType), 4);
    m_pendingDatagram.Write(reinterpret_cast<const char*>(&slot), 4);
    m_pendingDatagram.Write(reinterpret_cast<const char*>(&mean), 4);
    return;
  }
  if (!m_worldState) return;
  if (uint8_t* audio = m_worldState->GetAudioBlock()) {
    copySamples(audio);
    std::memcpy(audio + StateSync::WorldState::kVoiceTimeOffset, &time, sizeof(time));
  }
  m_worldState->Write<int32_t>(StateSync::WorldState::USER_AUDIO_BUFFER_MEANS, mean);
}

// ---------------------------------------------------------------------------
// The queue as tests see it

const std::vector<std::string>& MultiplayerClient::GetQueuedRecords() const {
  std::vector<std::pair<const uint8_t*, size_t>> datagrams;
  for (const Network::Packet& packet : m_sent) datagrams.emplace_back(packet.GetData(), packet.GetSize());
  for (const Network::Packet& packet : m_outgoing) datagrams.emplace_back(packet.GetData(), packet.GetSize());
  if (m_pendingDatagram.Valid())
    datagrams.emplace_back(reinterpret_cast<const uint8_t*>(m_packetBuffer.data()), m_pendingDatagram.Tell());
  std::vector<std::string> records;
  // Small records carry no length, so each is applied to a throwaway state just to see how far the
  // read position moves. The real world state is not touched.
  StateSync::WorldState scratch;
  scratch.Reset();
  std::string joining;
  for (const auto& [data, size] : datagrams) {
    if (size <= kHeader + 4 || std::memcmp(data, kMagic, 4) != 0) continue;
    const uint16_t groupID = Load<uint16_t>(data + 30);
    const uint16_t groupSize = Load<uint16_t>(data + 32);
    if (groupSize > 1) {
      // The first fragment keeps the record's type and the later ones are added without their
      // repeated copy. This relies on the fragments of a group standing next to each other in the
      // lists.
      if (groupID == 0) joining.assign(reinterpret_cast<const char*>(data) + kHeader, size - kHeader);
      else joining.append(reinterpret_cast<const char*>(data) + kHeader + 4, size - kHeader - 4);
      if (groupID + 1 == groupSize) records.push_back(std::move(joining));
      continue;
    }
    QX::FileHandle file = View(data, size);
    file.Seek(kHeader);
    while (file.Tell() < size) {
      const size_t start = file.Tell();
      bool parsed = false;
      if (size - start >= 8 && Load<uint32_t>(data + start) == IStateProcessor::SupplementalImage) {
        // The image's processor wants a file to copy into: measure it instead.
        const uint64_t nameLength = Load<uint32_t>(data + start + 4);
        // After the type come the name's length, the name, the image's length in 8 bytes and the
        // image. A 5-byte name and a 100-byte image make a record of 4 + 4 + 5 + 8 + 100 = 121
        // bytes.
        const uint64_t at = start + 8 + nameLength;
        if (at + 8 <= size) {
          const uint64_t end = at + 8 + Load<uint64_t>(data + at);
          if (end <= size) {
            file.Seek(static_cast<size_t>(end));
            parsed = true;
          }
        }
      } else {
        try {
          parsed = StateProcessorRegister::ProcessState(&scratch, file, false);
        } catch (const std::exception&) {
        }
      }
      // If the length cannot be found, everything left in the datagram is returned as one record
      // and the walk through it ends.
      const size_t end = parsed ? file.Tell() : size;
      records.emplace_back(reinterpret_cast<const char*>(data) + start, end - start);
      if (!parsed) break;
    }
  }
  m_queuedView = std::move(records);
  return m_queuedView;
}

void MultiplayerClient::ClearQueuedRecords() {
  m_outgoing.clear();
  m_sent.clear();
  // With an invalid handle the next CheckUpdatePacketSize starts a fresh datagram without pushing
  // the old one, so the records written so far are dropped.
  m_pendingDatagram = QX::FileHandle();
}
