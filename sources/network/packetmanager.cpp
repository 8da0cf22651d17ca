/*
 * Passes packets between threads through two locked queues. PushReceived and PopReceived share one
 * and never wait for packets; Send fills the other, and TakeNextOutgoing hands its packets to the
 * send worker. The in-flight flag and waiter count let WaitUntilSent and StopAndReleaseWaiters
 * know when they may return.
 */
#include "network/packetmanager.h"

#include <utility>

namespace Network {

PacketManager::~PacketManager() = default;

void PacketManager::WaitUntilSent() {
  std::unique_lock<std::mutex> lock(m_sendMutex);
  ++m_sendWaiters;
  m_drained.wait(lock, [this] { return m_stop.load() || (m_outgoing.empty() && !m_inFlight); });
  --m_sendWaiters;
  // The destructor may wait for the last waiter to leave.
  if (m_stop.load()) m_drained.notify_all();
}

Packet PacketManager::PopReceived() {
  std::lock_guard<std::mutex> lock(m_receivedMutex);
  if (m_received.empty()) return Packet();
  Packet packet = std::move(m_received.front());
  m_received.pop_front();
  return packet;
}

void PacketManager::Send(Packet packet) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_outgoing.push_back(std::move(packet));
    wake = m_workerIdle;
  }
  // A busy send worker finds the packet without being woken.
  if (wake) m_work.notify_one();
}

uint32_t PacketManager::GetReceivedCount() {
  std::lock_guard<std::mutex> lock(m_receivedMutex);
  return static_cast<uint32_t>(m_received.size());
}

void PacketManager::StopAndReleaseWaiters() {
  std::unique_lock<std::mutex> lock(m_sendMutex);
  // Set under the mutex, so a thread between its check and its wait cannot miss the wake-up.
  m_stop = true;
  m_work.notify_all();
  m_drained.notify_all();
  // A waking waiter still uses the mutex and the counter, so destruction must not go on before it
  // leaves.
  m_drained.wait(lock, [this] { return m_sendWaiters == 0; });
}

void PacketManager::PushReceived(Packet packet) {
  std::lock_guard<std::mutex> lock(m_receivedMutex);
  m_received.push_back(std::move(packet));
}

bool PacketManager::TakeNextOutgoing(Packet& packet) {
  std::unique_lock<std::mutex> lock(m_sendMutex);
  // Asking for the next packet is what reports the previous one as finished.
  m_inFlight = false;
  while (m_outgoing.empty()) {
    if (m_stop.load()) return false;
    m_drained.notify_all();
    m_workerIdle = true;
    m_work.wait(lock);
    m_workerIdle = false;
  }
  if (m_stop.load()) return false;
  packet = std::move(m_outgoing.front());
  m_outgoing.pop_front();
  m_inFlight = true;
  return true;
}

}  // namespace Network
