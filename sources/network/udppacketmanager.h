// UDPPacketManager: every datagram of a session goes through one. It owns a
// UDP socket, a receive worker that turns each datagram into a Packet in the
// received queue (sender's address and port set), and a send worker that
// sends the outgoing queue in order to each packet's destination, with
// broadcasting enabled for exactly the packets marked broadcast.
//
// A manager on port 0 (every interface) has no receive worker until its
// first successful send gives the socket a port. Datagrams longer than the
// 32768-byte receive buffer are dropped whole with a warning; a failed send
// loses that one datagram and logs "sendto".
//
// Shutdown closes the link: the receive worker ends, and later sends fail.
// Destruction stops both workers promptly, also when the receive worker is
// blocked waiting for a datagram. Threads: see PacketManager.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "network/packetmanager.h"
#include "network/sockets.h"

namespace Network {

class UDPPacketManager : public PacketManager {
 public:
  static constexpr size_t kReceiveBufferBytes = 32768;

  // Creates the socket (see UDPSocket for port 0); no worker runs yet.
  explicit UDPPacketManager(uint16_t port, uint32_t bindAddress = Platform::kAnyAddress);
  ~UDPPacketManager() override;

  // Starts the workers. False, with a log line, when the socket could not be
  // created or bound; nothing runs then.
  bool Start();
  // Closes the link: the receive worker ends; queued and later packets fail
  // to send and are dropped with their warning.
  void Shutdown() override;

  uint16_t GetLocalPort() const { return m_socket.GetLocalPort(); }
  // Whether a receive worker has been started (and not yet ended).
  bool IsReceiving() const { return m_receiving.load(); }

 private:
  void ReceiveLoop();
  void SendLoop();
  // Starts the receive worker unless it runs or the link is closed.
  void StartReceiveWorker();

  UDPSocket m_socket;
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_closed{false};
  std::atomic<bool> m_receiveStarted{false};
  std::atomic<bool> m_receiving{false};
  // Guards starting and joining m_receiveWorker, which the send worker may
  // start while the owner shuts down.
  std::mutex m_workerMutex;
};

}  // namespace Network
