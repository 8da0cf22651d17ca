// PacketManager: the queues and workers shared by the datagram and stream
// links of a session. A receive worker appends what arrives to the received
// queue, which the owner polls (nobody is woken); a send worker drains the
// outgoing queue, which any thread fills. Neither queue has a limit.
//
// Threads: Send from any thread; PopReceived, GetReceivedCount and
// WaitUntilSent from any thread; Shutdown and destruction from the owner's.
// The received queue is guarded by m_receivedMutex, the outgoing queue and
// the send worker's state by m_sendMutex; the two are never held together.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "network/packet.h"

namespace Network {

class PacketManager {
 public:
  virtual ~PacketManager();
  PacketManager(const PacketManager&) = delete;
  PacketManager& operator=(const PacketManager&) = delete;

  // Returns once every queued packet has been sent (or dropped after a failed
  // send), or the manager stops.
  virtual void WaitUntilSent();
  // The oldest received packet, or the empty packet (null data).
  virtual Packet PopReceived();
  // Queues the packet for the send worker.
  virtual void Send(Packet packet);
  virtual void Shutdown() = 0;
  uint32_t GetReceivedCount();

 protected:
  PacketManager() = default;

  // Called first by the concrete destructor: sets the stop flag, wakes every
  // waiter and waits until WaitUntilSent callers have left.
  void StopAndReleaseWaiters();
  void PushReceived(Packet packet);
  // Send worker: the next packet to send, or false when the manager stops.
  // Marks the packet as in flight until the next call.
  bool TakeNextOutgoing(Packet& packet);

  std::atomic<bool> m_stop{false};
  std::vector<uint8_t> m_receiveBuffer;
  std::thread m_receiveWorker;
  std::thread m_sendWorker;

  std::mutex m_receivedMutex;
  std::deque<Packet> m_received;  // guarded by m_receivedMutex

  std::mutex m_sendMutex;
  std::deque<Packet> m_outgoing;      // guarded by m_sendMutex
  bool m_inFlight = false;            // guarded by m_sendMutex
  int m_sendWaiters = 0;              // guarded by m_sendMutex
  bool m_workerIdle = false;          // guarded by m_sendMutex: the send worker waits for work
  std::condition_variable m_work;     // a packet was queued, or the manager stops
  std::condition_variable m_drained;  // the outgoing queue ran empty, or the manager stops
};

}  // namespace Network
