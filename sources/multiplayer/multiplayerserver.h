// MultiplayerServer: the authority of a shared session. It owns the session's
// world state, takes clients into user slots 1 to 31 over UDP, applies the
// change records they send (datagrams, fragment groups and the per-slot
// stream links), and every tick sends each client the world state, as a
// binary delta against the state the client last acknowledged where it can,
// with every user's voice. docs/session_packets.md describes the wire.
//
// Ports come from the settings "multiplayerServerPort" (UDP),
// "multiplayerTCPBasePort" (slot s listens on base + s) and
// "multiplayerBindAddress"; a port of 0 lets the system choose (GetUDPPort,
// GetTCPPort tell which).
//
// Peers are untrusted: a record that names a user slot acts on its sender's
// slot only; a stream link takes bytes only from the address of the client in
// its slot; fragment groups and stream messages are bounded by the setting
// "supplementalImageMaxMiB" (plus 1 MiB); an unknown or damaged record ends
// its datagram or message. Dropped input is logged at most once a second per
// kind, with the count of those not reported.
//
// Threads: the host's thread calls Run, Stop, the getters and setters; the
// server thread runs the ticks (HandlePacket, HandleStreamData and ServerLoop
// are called by it, or by a test while no server thread runs). The per-client
// jobs of a tick run on the TaskManager while the server thread waits on a
// latch. The client table is changed by the server thread under m_mutex,
// which GetClientInfo and GetServerName take.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/packet.h"
#include "statesync/worldstate.h"

namespace Network {
class TCPPacketManager;
class UDPPacketManager;
}  // namespace Network

class MultiplayerServer {
 public:
  static constexpr int kSlots = 32;
  static constexpr int64_t kTickPeriodMs = 20;
  // States kept for deltas, and pending acknowledgements kept per client.
  static constexpr size_t kHistoryStates = 33;
  static constexpr size_t kPendingPerClient = 33;
  // A client whose acknowledged state is this many states old gets full blocks.
  static constexpr uint32_t kMaxDeltaAge = 32;
  // Block 2 sizes further apart than this are sent full.
  static constexpr size_t kMaxDeltaSizeChange = 5000;
  // Datagrams handled in one tick; more are dropped.
  static constexpr uint32_t kMaxDatagramsPerTick = 16384;
  static constexpr size_t kImageChunkBytes = 32768;

  struct ClientRecord {
    std::string name;
    uint64_t lastHeard = 0;  // Unix seconds
    uint32_t localSequence = 0;
    uint32_t remoteSequence = 0;
    std::deque<uint32_t> received;
    uint32_t acknowledgedState = 0;
    uint32_t loss = 0;
    uint8_t slot = 0;
  };
  struct ClientInfo {
    uint32_t ip = 0;
    uint32_t port = 0;
    uint32_t loss = 0;
    std::string name;
  };
  struct PendingAck {
    uint64_t client = 0;
    uint32_t sequence = 0;
    uint32_t stateId = 0;
  };
  // Unix time in seconds; tests give a clock of their own.
  using Clock = std::function<uint64_t()>;

  MultiplayerServer();
  ~MultiplayerServer();
  MultiplayerServer(const MultiplayerServer&) = delete;
  MultiplayerServer& operator=(const MultiplayerServer&) = delete;

  // Runs under the login name of the user.
  bool Run();
  // Opens the ports and starts the server thread. True when it runs (also
  // when it ran already); false, with a log line and nothing left open, when
  // a port cannot be bound or the thread cannot start.
  bool Run(const std::string& name);
  // Ends the ticks, waits for the server thread, then closes the ports.
  void Stop();
  bool IsRunning() const { return !m_stopped.load(); }

  std::string GetServerName() const;
  std::string GetAccessCode() const;
  void SetAccessCode(const std::string& code);
  // Reports the status to the room relay every 10 s of ticks.
  void SetUpdateSecretary(bool enabled) { m_updateSecretary = enabled; }
  // Rebuilt at every call; valid until the next call.
  const std::vector<ClientInfo>& GetClientInfo();
  // Ends no other program on this platform.
  static void EndConflictingProcess() {}

  // The bound ports while running (0 otherwise).
  uint16_t GetUDPPort() const;
  uint16_t GetTCPPort(int slot) const;

  // The two intake doors and the tick (see the thread note above).
  void HandlePacket(const Network::Packet& packet);
  void HandleStreamData(const Network::Packet& chunk, int slot);
  void ServerLoop(double dt);

  // For tests: a clock of their own, and ticks driven by the caller (Run then
  // starts no server thread).
  void SetClock(Clock clock) { m_clock = std::move(clock); }
  void SetManualTicks(bool manual) { m_manualTicks = manual; }
  // Read by tests between ticks or after Stop.
  StateSync::WorldState& GetWorldState() { return m_worldState; }
  const std::map<uint64_t, ClientRecord>& GetClients() const { return m_clients; }
  uint32_t GetOccupiedSlots() const { return m_occupiedSlots; }
  uint32_t GetStateId() const { return m_stateId.load(); }
  size_t GetPendingAckCount() const { return m_pending.size(); }
  // Fragment groups and partial stream messages held.
  size_t GetAssemblyCount() const;

 private:
  struct HeldGroup {
    uint32_t sequence = 0;
    size_t bytes = 0;
    Network::FragmentGroup group;
  };
  struct StreamEntry {
    uint16_t port = 0;  // the connection the bytes came from
    uint64_t total = 0;  // 0 until the eight length bytes are held
    std::string bytes;
  };
  struct SentState {
    uint32_t id = 0;
    std::string block1;
    std::string block2;
  };
  // Limits log lines about dropped input to one a second per kind.
  struct DropLog {
    int64_t lastMs = -1000000;
    unsigned suppressed = 0;
  };
  enum DropKind { kBadDatagram, kBadRecord, kBadFragment, kBadStream, kForeignStream, kFlood, kFull, kDropKinds };

  void ServerThread();
  void ReleaseManagers();
  uint64_t Now() const { return m_clock ? m_clock() : 0; }
  void Dropped(DropKind kind, const char* format, ...);

  ClientRecord* Register(uint64_t key, const Network::Packet& packet);
  void RemoveClient(std::map<uint64_t, ClientRecord>::iterator client);
  void AcknowledgeStates(uint64_t key, const UDPPacketHeader& header);
  void SendKeepAliveReply(ClientRecord& record, const Network::Packet& packet);
  void SendDiscoveryReply(const Network::Packet& packet);
  void ApplyRecords(char* data, size_t size, uint8_t slot);
  void ApplyFragment(uint64_t key, uint8_t slot, const UDPPacketHeader& header, const Network::Packet& packet);
  bool DivertFor(uint8_t slot) const;

  void ReportStatus();
  void Broadcast();
  void SendWorldState(uint64_t key, ClientRecord& record, const SentState& current);
  void SendAudio(ClientRecord& record, uint64_t key);
  void PushSupplementalImage(uint32_t slotsAtStart);
  void ClearSharedProjectState();
  void ClearPerTickRecords();
  void Spin(double dt);
  UDPPacketHeader ReplyHeader(const ClientRecord& record, uint8_t type) const;
  void QueueUDP(std::vector<std::vector<char>>& datagrams, uint64_t key);

  std::shared_ptr<Network::UDPPacketManager> m_udp;
  std::shared_ptr<Network::TCPPacketManager> m_tcp[kSlots];
  double m_statusTimer = 0.0;
  std::string m_serverName;
  std::string m_accessCode;
  std::map<uint64_t, ClientRecord> m_clients;
  uint32_t m_occupiedSlots = 0;
  std::deque<SentState> m_history;
  StateSync::WorldState m_worldState;
  // Read by hosts and tests while the server thread counts it.
  std::atomic<uint32_t> m_stateId{0};
  std::vector<char> m_sendBuffer;
  std::deque<PendingAck> m_pending;
  std::atomic<bool> m_stopped{true};
  std::thread m_thread;
  std::map<uint64_t, std::map<uint32_t, HeldGroup>> m_fragments;
  std::map<uint64_t, size_t> m_fragmentBytes;
  std::map<int, StreamEntry> m_streams;
  mutable std::mutex m_mutex;
  std::string m_lastImageName;
  bool m_updateSecretary = false;

  std::vector<ClientInfo> m_clientInfo;
  Clock m_clock;
  bool m_manualTicks = false;
  size_t m_maxMessageBytes = 0;
  // The state sent in the current tick, appended to the history at its end.
  SentState m_sent;
  // Guards queueing and the pending list while the jobs of a tick run.
  std::mutex m_buildMutex;
  DropLog m_dropLogs[kDropKinds];
};
