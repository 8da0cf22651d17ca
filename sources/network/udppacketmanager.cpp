/*
 * Moves datagrams between a UDP socket and the packet queues on two threads. ReceiveLoop reads
 * into m_receiveBuffer, wraps the bytes in a Packet and pushes it; SendLoop takes outgoing
 * packets, sends them, and starts the receive worker once a send has left the socket bound. m_stop
 * and m_closed each end receiving, and m_workerMutex covers starting and joining the receive
 * worker.
 */
#include "network/udppacketmanager.h"

#include <utility>

#include "platform/thread.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"

namespace Network {

UDPPacketManager::UDPPacketManager(uint16_t port, uint32_t bindAddress) : m_socket(port, bindAddress) {}

UDPPacketManager::~UDPPacketManager() {
  StopAndReleaseWaiters();
  LogMessage(0, "UDPPacketManager. Waiting for workers to finish");
  // The send worker is joined first because it can start the receive worker; after this no new one
  // can appear behind the join below.
  if (m_sendWorker.joinable()) m_sendWorker.join();
  // Closing does not release a blocked receive; shutting the socket down does.
  m_socket.Wake();
  {
    std::lock_guard<std::mutex> lock(m_workerMutex);
    if (m_receiveWorker.joinable()) m_receiveWorker.join();
  }
  m_socket.Close();
  LogMessage(0, "UDPPacketManager. Done, all workers are deleted");
}

bool UDPPacketManager::Start() {
  if (m_started.load()) return true;
  if (!m_socket.IsValid()) {
    LogMessage(2, "UDPPacketManager: no socket could be created");
    return false;
  }
  if (m_socket.GetBindError() != 0) {
    LogMessage(2, "UDPPacketManager: cannot bind the UDP port: %s",
               Platform::SocketErrorText(m_socket.GetBindError()).c_str());
    return false;
  }
  m_stop = false;
  // Sized before a worker starts, since ReceiveLoop uses the buffer without a lock.
  m_receiveBuffer.assign(kReceiveBufferBytes, 0);
  if (m_socket.IsBound()) StartReceiveWorker();
  m_sendWorker = Platform::StartThread("vx-udp-send", [this] { SendLoop(); });
  if (!m_sendWorker.joinable()) return false;
  m_started = true;
  return true;
}

void UDPPacketManager::Shutdown() {
  // Set before the wake, so that the loop finds the flag when its receive returns.
  m_closed = true;
  m_socket.Wake();
  std::lock_guard<std::mutex> lock(m_workerMutex);
  // ReceiveLoop must not take m_workerMutex, or this join under the lock would never end.
  if (m_receiveWorker.joinable()) m_receiveWorker.join();
}

void UDPPacketManager::StartReceiveWorker() {
  std::lock_guard<std::mutex> lock(m_workerMutex);
  if (m_receiveStarted.load() || m_closed.load() || m_stop.load()) return;
  // Set before the thread exists: a worker that ends quickly clears the flag, and setting it
  // afterwards would leave it true.
  m_receiving = true;
  m_receiveWorker = Platform::StartThread("vx-udp-recv", [this] { ReceiveLoop(); });
  if (!m_receiveWorker.joinable()) {
    m_receiving = false;
    return;
  }
  m_receiveStarted = true;
}

void UDPPacketManager::ReceiveLoop() {
  while (!m_stop.load()) {
    uint32_t address = 0;
    uint16_t port = 0;
    const long count = m_socket.ReceiveFrom(m_receiveBuffer.data(), m_receiveBuffer.size(), address, port);
    // A shut-down socket keeps failing (or reading nothing) at once: leave
    // instead of turning and logging until destruction.
    if (m_stop.load() || m_closed.load()) {
      if (count < 0 && !m_stop.load()) {
        LogMessage(1, "recvfrom");
        PrintFunc("File:%s\nline:%d\n", __FILE__, __LINE__);
      }
      break;
    }
    if (count < 0) {
      LogMessage(1, "recvfrom");
      PrintFunc("File:%s\nline:%d\n", __FILE__, __LINE__);
      continue;
    }
    // A count above the buffer size means the buffer lacks part of the datagram. Past this check
    // the count is at most 32768, which fits the uint16_t below.
    if (static_cast<size_t>(count) > m_receiveBuffer.size()) {
      LogMessage(1, "UDPPacketManager: dropped a datagram of %ld bytes from %s:%u (more than %zu)", count,
                 ip2str(address).c_str(), unsigned(port), m_receiveBuffer.size());
      continue;
    }
    Packet packet(m_receiveBuffer.data(), static_cast<uint16_t>(count));
    packet.SetDestination(port, address);
    PushReceived(std::move(packet));
  }
  m_receiving = false;
}

void UDPPacketManager::SendLoop() {
  Packet packet;
  while (TakeNextOutgoing(packet)) {
    const bool broadcast = packet.IsBroadcast();
    if (broadcast) m_socket.SetBroadcast(true);
    const long sent =
        m_socket.SendTo(packet.GetData(), packet.GetSize(), packet.GetAddress(), packet.GetPort());
    if (sent < 0) {
      LogMessage(1, "sendto");
      PrintFunc("File:%s\nline:%d\n", __FILE__, __LINE__);
    } else if (!m_receiveStarted.load() && m_socket.IsBound()) {
      // A socket without a port of its own got one with this send.
      StartReceiveWorker();
    }
    if (broadcast) m_socket.SetBroadcast(false);
    packet = Packet();
  }
}

}  // namespace Network
