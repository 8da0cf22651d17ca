/*
 * Runs one TCP link in one of two roles fixed at construction. The listening role opens and binds
 * its socket in the constructor and needs Listen before AcceptPending can add peers to m_clients.
 * The client role opens nothing until Connect, which makes a fresh socket for each attempt and
 * publishes the one that worked in m_connection. Receive and Send serve connections of both roles.
 * CloseClient and Close shut a connection down and drop the link's reference to it; the
 * TCPConnection destructor closes the handle.
 */
#include "network/tcpsocket.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"

namespace Network {

TCPConnection::~TCPConnection() {
  if (m_handle != Platform::kInvalidSocket && Platform::CloseSocket(m_handle) != 0)
    std::printf("client TCP closesocket failed with error: %d\n", Platform::LastSocketError());
}

void TCPConnection::Shutdown() {
  // The exchange lets one caller through even when several threads shut the connection down
  // together.
  if (m_shutDown.exchange(true)) return;
  Platform::ShutdownSocket(m_handle);
}

TCPSocket::TCPSocket(bool listening, uint16_t firstPort, uint16_t lastPort, uint32_t bindAddress)
    : m_listening(listening),
      m_firstPort(firstPort),
      m_lastPort(lastPort),
      m_currentPort(firstPort),
      m_bindAddress(bindAddress) {
  // A client link ends here without a handle; Connect opens its sockets.
  if (!IsListening()) return;
  m_handle = Platform::OpenSocket(Platform::SocketKind::Stream);
  if (!IsValid()) {
    std::printf("Error at socket(): %ld\n", static_cast<long>(Platform::LastSocketError()));
    return;
  }
  // A restarted server takes its port back at once, past connections still closing.
  Platform::SetSocketReuseAddress(m_handle, true);
  if (Platform::BindSocket(m_handle, bindAddress, firstPort) != 0) {
    // Saved before the printf, which may change the system's last error. m_bound is not set on
    // this path, and Listen refuses a link that is not bound.
    m_bindError = Platform::LastSocketError();
    std::printf("bind failed with error: %d\n", m_bindError);
    return;
  }
  m_bound = true;
}

TCPSocket::~TCPSocket() {
  Close();
  // Close leaves the listening handle open, so it is closed here.
  if (IsValid()) Platform::CloseSocket(m_handle);
  m_handle = Platform::kInvalidSocket;
}

uint16_t TCPSocket::GetLocalPort() const {
  if (IsListening()) return SocketBase::GetLocalPort();
  // The local reference keeps the handle open during the query, even if another thread drops the
  // connection meanwhile.
  const ConnectionPtr connection = GetConnection();
  return connection ? Platform::GetSocketLocalPort(connection->GetHandle()) : uint16_t{0};
}

int TCPSocket::Connect(uint32_t address, uint16_t port, int waitMs, const std::atomic<bool>& stop) {
  if (IsListening()) return -1;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The old connection is gone even when every attempt below fails.
    if (m_connection) m_connection->Shutdown();
    m_connection.reset();
  }
  m_bound = false;
  // Both ends count: 5000 to 5002 gives 3 attempts, and starting at 5001 they run 5001, 5002,
  // 5000. A range of 0 to 0 gives one attempt with port 0, and a reversed range gives none.
  const int portCount = int(m_lastPort) - int(m_firstPort) + 1;
  for (int attempt = 0; attempt < portCount && !stop.load(); ++attempt) {
    const uint16_t localPort = m_currentPort;
    // A failed attempt moves on to the next port, wrapping from the last to the first.
    m_currentPort = localPort < m_lastPort ? uint16_t(localPort + 1) : m_firstPort;
    const Platform::SocketHandle handle = Platform::OpenSocket(Platform::SocketKind::Stream);
    if (handle == Platform::kInvalidSocket) {
      std::printf("Error at socket(): %ld\n", static_cast<long>(Platform::LastSocketError()));
      return -1;
    }
    // From here the connection owns the handle, so each continue or return below also closes the
    // socket.
    auto connection = std::make_shared<TCPConnection>(handle, address, port);
    if (Platform::BindSocket(handle, m_bindAddress, localPort) != 0) {
      const int error = Platform::LastSocketError();
      std::printf("bind failed with error: %d\n", error);
      if (Platform::IsAddressInUseError(error)) continue;
      return -1;
    }
    // Set before connecting, so that the connect call returns at once and the wait below can be
    // cut short by stop.
    if (Platform::SetSocketNonBlocking(handle, true) != 0) {
      std::printf("ioctlsocket failed with error: %ld\n", static_cast<long>(Platform::LastSocketError()));
      return -1;
    }
    int error = 0;
    if (Platform::ConnectSocket(handle, address, port) != 0) {
      error = Platform::LastSocketError();
      if (Platform::IsInProgressError(error) || Platform::IsWouldBlockError(error)) {
        // Connecting goes on in the background: wait a while for its outcome.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        // Being in progress is no failure. If the deadline passes without an outcome, error stays
        // 0 and the attempt counts as a success below.
        error = 0;
        while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
          // Short waits of 10 ms bound how long a change of stop goes unnoticed.
          const int ready = Platform::WaitForSocket(handle, true, 10);
          if (ready < 0) {
            error = Platform::LastSocketError();
            break;
          }
          if (ready > 0) {
            // Ready means that the attempt is over, not that it worked; the pending error tells
            // which, with 0 for connected.
            error = Platform::GetSocketPendingError(handle);
            break;
          }
        }
        if (stop.load()) return -1;
      }
    }
    if (error != 0) {
      std::printf("connecting TCP socket failed with: %d\n", error);
      // The four addresses are in use with this local port: try the next one.
      if (Platform::IsAddressInUseError(error)) continue;
      return -1;
    }
    // Takes back the advance made above, so the next Connect begins with the port that worked.
    m_currentPort = localPort;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connection = std::move(connection);
    m_bound = true;
    return 0;
  }
  LogMessage(1, "TCPSocket: no local port of %u-%u could connect to %s:%u", unsigned(m_firstPort),
             unsigned(m_lastPort), ip2str(address).c_str(), unsigned(port));
  return -1;
}

int TCPSocket::Listen() {
  if (!IsListening() || !IsValid() || !IsBound()) return -1;
  if (Platform::ListenSocket(m_handle) != 0) {
    const int error = Platform::LastSocketError();
    std::printf("listen failed with error: %d\n", error);
    return error;
  }
  // AcceptPending relies on this: if the peer leaves between the wait and the accept, a blocking
  // accept would hang.
  if (Platform::SetSocketNonBlocking(m_handle, true) != 0) {
    const int error = Platform::LastSocketError();
    std::printf("ioctlsocket failed with error: %ld\n", static_cast<long>(error));
    return error;
  }
  return 0;
}

int TCPSocket::AcceptPending(int waitMs) {
  const int ready = Platform::WaitForSocket(m_handle, false, waitMs);
  if (ready < 0) {
    std::printf("select() returned with error %d\n", Platform::LastSocketError());
    return 1;
  }
  if (ready == 0) return 0;
  uint32_t address = 0;
  uint16_t port = 0;
  const Platform::SocketHandle accepted = Platform::AcceptSocket(m_handle, address, port);
  if (accepted == Platform::kInvalidSocket) {
    const int error = Platform::LastSocketError();
    // Another waiter took it, or the peer gave up before it was accepted.
    if (Platform::IsWouldBlockError(error)) return 0;
    std::printf("accept failed with error: %d\n", error);
    return 1;
  }
  // Set on each accepted socket, since Linux does not pass the listener's non-blocking mode on.
  Platform::SetSocketNonBlocking(accepted, true);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_clients.push_back(std::make_shared<TCPConnection>(accepted, address, port));
  return 0;
}

std::vector<ConnectionPtr> TCPSocket::GetClientSockets() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The caller gets a copy and can loop over it without the lock while connections come and go.
  return m_clients;
}

ConnectionPtr TCPSocket::GetConnection() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_connection;
}

size_t TCPSocket::GetClientCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_clients.size();
}

long TCPSocket::Receive(const ConnectionPtr& connection, void* buffer, size_t capacity) {
  const long count = Platform::ReceiveBytes(connection->GetHandle(), buffer, capacity);
  // A count of 0 also returns here and leaves the connection in the list; dropping it is up to the
  // caller.
  if (count >= 0) return count;
  const int error = Platform::LastSocketError();
  if (Platform::IsWouldBlockError(error)) return count;
  // After a local Shutdown a failing receive is expected, so it is not printed.
  if (!connection->IsShutDown())
    std::printf("Error at TCPSocket's recvfrom(): %ld\n", static_cast<long>(error));
  CloseClient(connection);
  return count;
}

long TCPSocket::Send(const ConnectionPtr& connection, const void* bytes, size_t length) {
  return Platform::SendBytes(connection->GetHandle(), bytes, length);
}

void TCPSocket::CloseClient(const ConnectionPtr& connection) {
  connection->Shutdown();
  std::lock_guard<std::mutex> lock(m_mutex);
  // A connection that was already dropped matches nothing here, so a second call changes nothing.
  m_clients.erase(std::remove(m_clients.begin(), m_clients.end(), connection), m_clients.end());
  if (m_connection == connection) m_connection.reset();
}

void TCPSocket::Close() {
  std::vector<ConnectionPtr> clients;
  ConnectionPtr own;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Swapped out under the lock and shut down after it, so the socket calls do not keep other
    // threads from the list.
    clients.swap(m_clients);
    own.swap(m_connection);
  }
  for (const ConnectionPtr& client : clients) client->Shutdown();
  if (own) own->Shutdown();
  if (!IsListening()) m_bound = false;
}

}  // namespace Network
