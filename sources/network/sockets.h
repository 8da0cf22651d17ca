// The socket wrappers of the packet managers: SocketBase holds one handle and
// whether it has a local port; UDPSocket is a datagram socket.
//
// Failures of the system calls are printed with their error code on the
// standard output (not the program log) and returned to the caller; a socket
// that could not be created stays invalid and every later call fails.
//
// Threads: one thread uses a socket at a time, except Wake, which releases a
// receive blocked on another thread. Close only once no other thread uses
// the socket: a closed handle number may be given to the next socket opened.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

namespace Network {

class SocketBase {
 public:
  // Does not close the handle: the concrete socket does.
  virtual ~SocketBase() = default;
  virtual void Close() = 0;
  // The local port from the system, 0 when there is none or the call fails.
  virtual uint16_t GetLocalPort() const;
  virtual bool IsBound() const { return m_bound.load(); }

  bool IsValid() const { return m_handle != Platform::kInvalidSocket; }
  // Stops both directions: a receive blocked on another thread returns.
  void Wake();

 protected:
  SocketBase() = default;
  SocketBase(const SocketBase&) = delete;
  SocketBase& operator=(const SocketBase&) = delete;

  Platform::SocketHandle m_handle = Platform::kInvalidSocket;
  // Set by the sending thread, read by the owner's and the workers.
  std::atomic<bool> m_bound{false};
};

class UDPSocket : public SocketBase {
 public:
  // With port 0 and every interface the socket stays unbound until its first
  // send, when the system chooses a port; otherwise it is bound at once (to
  // a chosen port when port is 0).
  explicit UDPSocket(uint16_t port, uint32_t bindAddress = Platform::kAnyAddress);
  ~UDPSocket() override;

  // The error code of a failed bind, 0 when the bind worked or none was made.
  int GetBindError() const { return m_bindError; }

  // One datagram; the datagram's whole length, larger than capacity when it
  // did not fit. Negative on failure.
  long ReceiveFrom(void* buffer, size_t capacity, uint32_t& address, uint16_t& port);
  // One datagram; the socket has a local port afterwards.
  long SendTo(const void* bytes, size_t length, uint32_t address, uint16_t port);
  int SetBroadcast(bool enabled);
  void Close() override;

 private:
  int m_bindError = 0;
};

}  // namespace Network
