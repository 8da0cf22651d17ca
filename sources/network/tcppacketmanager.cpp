/*
 * Runs one stream link on worker threads that Listen or Connect starts. The receive worker reads
 * the connections in turn and queues what arrives; the send worker takes a chunk with TakeNext,
 * writes it with SendWhole and removes it with FinishTaken. On a client link the receive worker
 * also leaves keep-alives for the send worker and flags a lost connection, which the send worker
 * then replaces. m_stop ends every loop, and m_sendMutex guards what the senders share.
 */
#include "network/tcppacketmanager.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "platform/thread.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"

namespace Network {

namespace {

constexpr int kPollMs = 10;
constexpr int kAcceptPollMs = 50;
constexpr int64_t kKeepAliveAfterMs = 1000;
// Reads from one connection in a turn before the next connection's.
constexpr int kReadsPerTurn = 64;

void Sleep(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace

TCPPacketManager::TCPPacketManager(uint16_t port, uint32_t bindAddress)
    : m_socket(true, port, 0, bindAddress) {}

TCPPacketManager::TCPPacketManager(ClientPorts ports) : m_socket(false, ports.first, ports.last) {}

TCPPacketManager::~TCPPacketManager() {
  StopAndReleaseWaiters();
  LogMessage(0, "TCPPacketManager. Waiting for workers to finish");
  m_socket.Close();
  m_serverAddress = 0;
  m_serverPort = 0;
  // Joined here, while the socket and the other members the workers use still exist.
  JoinWorkers();
  LogMessage(0, "TCPPacketManager. Done, all workers are deleted");
}

void TCPPacketManager::Init() {
  m_stop = false;
  m_receiveBuffer.assign(kReceiveBufferBytes, 0);
}

bool TCPPacketManager::Listen() {
  if (!IsListening()) return false;
  if (m_socket.GetBindError() != 0 || !m_socket.IsValid()) {
    LogMessage(2, "TCPPacketManager: cannot bind the TCP port: %s",
               Platform::SocketErrorText(m_socket.GetBindError()).c_str());
    return false;
  }
  const int error = m_socket.Listen();
  if (error != 0) {
    LogMessage(2, "TCPPacketManager: cannot listen: %s", Platform::SocketErrorText(error).c_str());
    return false;
  }
  // A filled buffer is the sign that Init has already run.
  if (m_receiveBuffer.empty()) Init();
  StartWorkers();
  return true;
}

bool TCPPacketManager::Connect(uint32_t address, uint16_t port) {
  if (IsListening()) return false;
  if (m_receiveBuffer.empty()) Init();
  // Cleared on each call, because Init runs only for the first one and Shutdown leaves the flag
  // set.
  m_stop = false;
  // A loss left over from an earlier connection would make the first send reconnect needlessly.
  m_connectionLost = false;
  if (m_socket.Connect(address, port, kConnectWaitMs, m_stop) != 0) {
    m_connectFailed = true;
    LogMessage(1, "TCPPacketManager: cannot connect to %s:%u", ip2str(address).c_str(), unsigned(port));
    return false;
  }
  m_connectFailed = false;
  m_serverAddress = address;
  m_serverPort = port;
  StartWorkers();
  return true;
}

void TCPPacketManager::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    // Set under the mutex so that the send worker cannot test the flag, miss the notification and
    // then sleep on.
    m_stop = true;
  }
  m_work.notify_all();
  m_drained.notify_all();
  m_socket.Close();
  m_serverAddress = 0;
  // Port 0 tells Reconnect that there is no server to return to.
  m_serverPort = 0;
  JoinWorkers();
}

void TCPPacketManager::ClearOutgoing() {
  std::lock_guard<std::mutex> lock(m_sendMutex);
  m_outgoing.clear();
  // The send worker may be writing the old front chunk right now; the new generation tells it that
  // the chunk is no longer in the queue.
  ++m_clearGeneration;
}

void TCPPacketManager::StartWorkers() {
  // The joinable tests let Connect be called on a running link without starting a second set of
  // workers.
  if (IsListening() && !m_acceptWorker.joinable())
    m_acceptWorker = Platform::StartThread("vx-tcp-accept", [this] { AcceptLoop(); });
  if (!m_receiveWorker.joinable())
    m_receiveWorker = Platform::StartThread("vx-tcp-recv", [this] { ReceiveLoop(); });
  if (!m_sendWorker.joinable()) m_sendWorker = Platform::StartThread("vx-tcp-send", [this] { SendLoop(); });
}

void TCPPacketManager::JoinWorkers() {
  if (m_sendWorker.joinable()) m_sendWorker.join();
  if (m_receiveWorker.joinable()) m_receiveWorker.join();
  if (m_acceptWorker.joinable()) m_acceptWorker.join();
}

void TCPPacketManager::AcceptLoop() {
  while (!m_stop.load()) m_socket.AcceptPending(kAcceptPollMs);
}

void TCPPacketManager::ReceiveLoop() {
  int64_t lastReceived = GetTimeMs();
  std::vector<Platform::SocketHandle> handles;
  std::unique_ptr<uint8_t[]> spare;
  bool busy = false;
  while (!m_stop.load()) {
    // Collected afresh each turn, so connections accepted, dropped or replaced meanwhile are
    // noticed.
    std::vector<ConnectionPtr> sockets;
    if (IsListening()) {
      sockets = m_socket.GetClientSockets();
    } else if (ConnectionPtr own = m_socket.GetConnection()) {
      sockets.push_back(std::move(own));
    }
    if (sockets.empty()) {
      Sleep(IsListening() ? kAcceptPollMs : kPollMs);
      continue;
    }
    // Wait for bytes only after a turn that found none: a steady flow is read on at once.
    if (!busy) {
      handles.clear();
      for (const ConnectionPtr& socket : sockets) handles.push_back(socket->GetHandle());
      Platform::WaitForAnySocket(handles.data(), handles.size(), kPollMs);
    }
    busy = false;
    for (const ConnectionPtr& socket : sockets) {
      // The limit keeps one busy peer from starving the others: 64 reads of 32768 bytes are at
      // most 2 MiB a turn.
      for (int read = 0; read < kReadsPerTurn && !m_stop.load(); ++read) {
        // Bytes are read into a buffer of their own, which a large read's packet
        // keeps without a copy; a small read is copied to its size.
        if (!spare) spare.reset(new uint8_t[kReceiveBufferBytes]);
        const long count = m_socket.Receive(socket, spare.get(), kReceiveBufferBytes);
        if (count > 0) {
          busy = true;
          lastReceived = GetTimeMs();
          // The limit is 16384 bytes. A read of 20000 hands the buffer itself to the packet, and
          // the next read allocates another; a read of 500 is copied, and the buffer is used
          // again. The cast is lossless because a count never exceeds 32768.
          Packet packet = size_t(count) >= kReceiveBufferBytes / 2
                              ? Packet(std::shared_ptr<const uint8_t[]>(spare.release()), uint16_t(count))
                              : Packet(spare.get(), uint16_t(count));
          // On a received packet the destination fields hold the sender, so the reader of the
          // queue can tell connections apart.
          packet.SetDestination(socket->GetPort(), socket->GetAddress());
          PushReceived(std::move(packet));
          continue;
        }
        if (count == 0) m_socket.CloseClient(socket);  // the peer closed its end
        // A connection replaced by a reconnect meanwhile is no loss.
        if ((count == 0 || socket->IsShutDown()) && !IsListening() && !m_socket.GetConnection())
          m_connectionLost = true;
        break;
      }
    }
    if (!IsListening() && !m_bulkTransfer.load() && !m_connectFailed.load() &&
        GetTimeMs() - lastReceived > kKeepAliveAfterMs) {
      Packet keepAlive(std::vector<char>(8, 0).data(), 8);
      keepAlive.SetDestination(m_serverPort.load(), m_serverAddress.load());
      {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        // One slot, not a queue: a keep-alive still unsent is replaced, so they cannot pile up
        // behind a slow send.
        m_keepAlive = keepAlive;
      }
      m_work.notify_one();
      // Restarts the silence period; otherwise every following turn would produce another
      // keep-alive.
      lastReceived = GetTimeMs();
    }
  }
}

bool TCPPacketManager::TakeNext(Packet& packet, bool& fromQueue, uint64_t& generation) {
  std::unique_lock<std::mutex> lock(m_sendMutex);
  m_inFlight = false;
  while (m_outgoing.empty()) {
    // Reached only with an empty queue, so a keep-alive never goes ahead of a waiting chunk.
    if (m_keepAlive && !m_bulkTransfer.load()) {
      packet = *m_keepAlive;
      m_keepAlive.reset();
      fromQueue = false;
      m_inFlight = true;
      return !m_stop.load();
    }
    if (m_stop.load()) return false;
    // As a chunk leaves the queue only in FinishTaken, an empty queue here means that the last one
    // has been dealt with.
    m_drained.notify_all();
    m_workerIdle = true;
    m_work.wait(lock);
    m_workerIdle = false;
  }
  if (m_stop.load()) return false;
  // The chunk stays queued until it has gone out.
  packet = m_outgoing.front();
  fromQueue = true;
  generation = m_clearGeneration;
  m_inFlight = true;
  return true;
}

void TCPPacketManager::FinishTaken(bool fromQueue, uint64_t generation) {
  std::lock_guard<std::mutex> lock(m_sendMutex);
  // Suppose chunk A is taken at generation 4, then the queue is cleared (now 5) and B is queued.
  // The numbers differ, so B stays. A keep-alive was never in the queue and removes nothing.
  if (fromQueue && generation == m_clearGeneration && !m_outgoing.empty()) m_outgoing.pop_front();
}

bool TCPPacketManager::SendWhole(const ConnectionPtr& connection, const Packet& packet) {
  const uint8_t* bytes = packet.GetData();
  const size_t size = packet.GetSize();
  size_t offset = 0;
  while (offset < size) {
    if (m_stop.load() || connection->IsShutDown()) return false;
    // If 600 of 1000 bytes are taken, the next call offers the remaining 400 from offset 600.
    const long count = m_socket.Send(connection, bytes + offset, size - offset);
    if (count > 0) {
      // A part taken: the rest follows from where it stopped.
      offset += static_cast<size_t>(count);
      continue;
    }
    const int error = Platform::LastSocketError();
    if (count < 0 && Platform::IsWouldBlockError(error)) {
      // A full send buffer is no failure. The wait is short so that the loop soon tests the stop
      // flag again.
      Platform::WaitForSocket(connection->GetHandle(), true, kPollMs);
      continue;
    }
    std::printf("TCP send failed with error: %d\n", error);
    return false;
  }
  return true;
}

bool TCPPacketManager::Reconnect() {
  const uint32_t address = m_serverAddress.load();
  const uint16_t port = m_serverPort.load();
  if (port == 0) return false;
  LogMessage(1, "TCPPacketManager: connection to %s:%u lost, reconnecting", ip2str(address).c_str(),
             unsigned(port));
  // Cleared before the attempt, not after it, so that a loss of the new connection flagged
  // meanwhile is kept.
  m_connectionLost = false;
  if (m_socket.Connect(address, port, kConnectWaitMs, m_stop) != 0) {
    m_connectFailed = true;
    LogMessage(2, "TCPPacketManager: cannot reconnect to %s:%u", ip2str(address).c_str(), unsigned(port));
    return false;
  }
  m_connectFailed = false;
  return true;
}

void TCPPacketManager::SendLoop() {
  Packet packet;
  bool fromQueue = false;
  uint64_t generation = 0;
  while (TakeNext(packet, fromQueue, generation)) {
    if (IsListening()) {
      // Without a connection the chunk stays queued and is tried again.
      std::vector<ConnectionPtr> sockets = m_socket.GetClientSockets();
      if (sockets.empty()) {
        Sleep(kPollMs);
        // Skipping FinishTaken is what keeps the chunk: the next TakeNext returns the front of the
        // queue again.
        continue;
      }
      for (const ConnectionPtr& socket : sockets) {
        if (!SendWhole(socket, packet) && !m_stop.load()) {
          LogMessage(1, "TCPPacketManager: dropped the connection of %s:%u after a failed send",
                     ip2str(socket->GetAddress()).c_str(), unsigned(socket->GetPort()));
          // Only this connection is dropped; the others still get the chunk, which is not repeated
          // for the failed one.
          m_socket.CloseClient(socket);
        }
      }
    } else {
      const ConnectionPtr connection = m_socket.GetConnection();
      // The flag is tested first because a socket can still accept bytes after the peer has
      // closed, and the chunk would count as sent.
      bool sent = connection && !m_connectionLost.load() && SendWhole(connection, packet);
      // Once more, whole, on a new connection.
      if (!sent && !m_stop.load() && Reconnect()) {
        const ConnectionPtr fresh = m_socket.GetConnection();
        sent = fresh && SendWhole(fresh, packet);
      }
      if (!sent && !m_stop.load())
        LogMessage(1, "TCPPacketManager: a chunk of %u bytes could not be sent", unsigned(packet.GetSize()));
    }
    // Leaving before FinishTaken keeps an interrupted chunk in the queue.
    if (m_stop.load()) break;
    // Also reached after a failed send: a client chunk that fails on the new connection too is
    // given up, so it cannot block those behind it.
    FinishTaken(fromQueue, generation);
    // Lets go of the shared bytes before TakeNext may wait for long.
    packet = Packet();
  }
}

}  // namespace Network
