// TCPSocket: the sockets of one stream link. A listening link holds its
// listening handle and the connections it accepted; a client link holds one
// connection to the server, bound to a local port of its range.
//
// Connections are shared: a worker that took the list keeps the connections
// it holds open, and a connection's handle is closed only when the last
// holder lets it go, so a handle number is never reused under a worker.
// Dropping a connection shuts it down at once.
//
// Threads: the list and the client's connection are guarded by one mutex,
// which is never held during a socket call that waits. Connect, Listen and
// Close from one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "network/sockets.h"

namespace Network {

class TCPConnection {
 public:
  TCPConnection(Platform::SocketHandle handle, uint32_t address, uint16_t port)
      : m_handle(handle), m_address(address), m_port(port) {}
  ~TCPConnection();
  TCPConnection(const TCPConnection&) = delete;
  TCPConnection& operator=(const TCPConnection&) = delete;

  Platform::SocketHandle GetHandle() const { return m_handle; }
  // The peer's address and port.
  uint32_t GetAddress() const { return m_address; }
  uint16_t GetPort() const { return m_port; }
  // Stops both directions once; later calls on it fail at once.
  void Shutdown();
  bool IsShutDown() const { return m_shutDown.load(); }

 private:
  Platform::SocketHandle m_handle;
  uint32_t m_address;
  uint16_t m_port;
  std::atomic<bool> m_shutDown{false};
};

using ConnectionPtr = std::shared_ptr<TCPConnection>;

class TCPSocket : public SocketBase {
 public:
  // A listening link binds firstPort (0: one the system chooses) on
  // bindAddress with address reuse. A client link binds a port of
  // [firstPort, lastPort] when it connects (0 to 0: one the system chooses).
  TCPSocket(bool listening, uint16_t firstPort, uint16_t lastPort,
            uint32_t bindAddress = Platform::kAnyAddress);
  ~TCPSocket() override;

  bool IsListening() const { return m_listening; }
  int GetBindError() const { return m_bindError; }

  // Client link: connects to the server from the local ports of the range,
  // each tried once from the current one on (wrapping from the last to the
  // first), and replaces the connection. 0 when connected or still
  // connecting after waitMs; -1 when refused, unreachable, timed out, every
  // port was taken, or stop became true.
  int Connect(uint32_t address, uint16_t port, int waitMs, const std::atomic<bool>& stop);
  // Listening link: listens and turns non-blocking. 0 or the error code.
  int Listen();
  // Waits up to waitMs for a pending connection and accepts it. 0 normally,
  // 1 after a failure.
  int AcceptPending(int waitMs);

  std::vector<ConnectionPtr> GetClientSockets();
  // The client link's connection, null when there is none.
  ConnectionPtr GetConnection() const;
  // One receive on a non-blocking connection: the count, 0 when the peer
  // closed, negative when nothing was there (would-block is quiet) or on
  // failure (printed; the connection is then shut down and dropped).
  long Receive(const ConnectionPtr& connection, void* buffer, size_t capacity);
  // One send on a non-blocking connection: the count, or negative.
  long Send(const ConnectionPtr& connection, const void* bytes, size_t length);
  // Shuts the connection down and drops it from the list (or as the client's).
  void CloseClient(const ConnectionPtr& connection);
  size_t GetClientCount();
  // Shuts every connection down and drops them; a listening handle stays.
  void Close() override;
  uint16_t GetLocalPort() const override;

 private:
  bool m_listening;
  uint16_t m_firstPort;
  uint16_t m_lastPort;
  uint16_t m_currentPort;
  uint32_t m_bindAddress;
  int m_bindError = 0;

  mutable std::mutex m_mutex;
  std::vector<ConnectionPtr> m_clients;  // guarded by m_mutex
  ConnectionPtr m_connection;            // guarded by m_mutex
};

}  // namespace Network
