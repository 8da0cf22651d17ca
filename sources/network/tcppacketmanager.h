// TCPPacketManager: one stream link of a session, carrying byte chunks as
// Packets through the queues of PacketManager (message framing lies above).
//
// A listening link (the server's, one per slot) accepts any number of
// connections; every queued chunk goes to each of them, and a chunk queued
// while none is connected waits until one is. A connection whose peer
// closes or fails is shut down and dropped, and the link goes on accepting.
//
// A client link connects to the server from a local port of its range. It
// sends eight zero bytes as a keep-alive after every second in which it
// received nothing, unless a bulk transfer is under way or its connection
// was refused. A send that fails reconnects to the same server and sends the
// chunk again, whole, on the new connection.
//
// Every chunk goes out whole: a send the socket takes only in part goes on
// from where it stopped. The workers wait on their sockets in short slices,
// so destruction and Shutdown return within a few tens of milliseconds.
//
// Threads: the owner's thread calls Init, Listen, Connect, Shutdown and
// destruction; Send, PopReceived, ClearOutgoing and SetBulkTransfer from any
// thread. The keep-alive slot is guarded by the send-queue mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "network/packetmanager.h"
#include "network/tcpsocket.h"

namespace Network {

class TCPPacketManager : public PacketManager {
 public:
  static constexpr size_t kReceiveBufferBytes = 32768;
  // How long Connect waits for a connection under way to be accepted or refused.
  static constexpr int kConnectWaitMs = 2000;

  // The local ports a client link may bind (0 to 0: one the system chooses).
  struct ClientPorts {
    uint16_t first = 0;
    uint16_t last = 0;
  };

  // A listening link on port (0: one the system chooses).
  explicit TCPPacketManager(uint16_t port, uint32_t bindAddress = Platform::kAnyAddress);
  // A client link.
  explicit TCPPacketManager(ClientPorts ports);
  ~TCPPacketManager() override;

  void Init();
  // Listening link: listens and starts the accept, receive and send workers.
  // False, with a log line, when the port could not be bound or listened on.
  bool Listen();
  // Client link: connects and starts the receive and send workers. False
  // (and the connect-failed flag set) when no connection could be made.
  bool Connect(uint32_t address, uint16_t port);
  // Stops the workers and closes every connection; Connect may start again.
  void Shutdown() override;
  // Discards every queued chunk.
  void ClearOutgoing();
  void SetBulkTransfer(bool bulk) { m_bulkTransfer = bulk; }

  bool IsListening() const { return m_socket.IsListening(); }
  bool HasConnectFailed() const { return m_connectFailed.load(); }
  uint16_t GetLocalPort() const { return m_socket.GetLocalPort(); }
  size_t GetClientCount() { return m_socket.GetClientCount(); }

 private:
  void AcceptLoop();
  void ReceiveLoop();
  void SendLoop();
  void StartWorkers();
  void JoinWorkers();
  // Sends every byte of the packet on the connection. False when the
  // connection failed, or the manager stops.
  bool SendWhole(const ConnectionPtr& connection, const Packet& packet);
  // Client link: a new connection to the remembered server.
  bool Reconnect();
  // Next chunk or keep-alive to send; false when the manager stops.
  bool TakeNext(Packet& packet, bool& fromQueue, uint64_t& generation);
  // Removes a chunk that went out from the queue, unless the queue was
  // cleared meanwhile.
  void FinishTaken(bool fromQueue, uint64_t generation);

  TCPSocket m_socket;
  std::thread m_acceptWorker;
  std::optional<Packet> m_keepAlive;  // guarded by m_sendMutex
  uint64_t m_clearGeneration = 0;     // guarded by m_sendMutex
  std::atomic<bool> m_connectFailed{false};
  std::atomic<uint32_t> m_serverAddress{0};
  std::atomic<uint16_t> m_serverPort{0};
  std::atomic<bool> m_bulkTransfer{false};
  // Set when the client link's peer closed: the next send reconnects.
  std::atomic<bool> m_connectionLost{false};
};

}  // namespace Network
