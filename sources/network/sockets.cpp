/*
 * Wraps the platform's socket calls around one handle, which the UDPSocket constructor opens and
 * may bind, and Close gives back. Nothing here throws: after construction the caller learns of
 * failure from IsValid and GetBindError, and later from each call's result.
 */
#include "network/sockets.h"

#include <cstdio>

namespace Network {

uint16_t SocketBase::GetLocalPort() const {
  return IsValid() ? Platform::GetSocketLocalPort(m_handle) : uint16_t{0};
}

void SocketBase::Wake() {
  if (IsValid()) Platform::ShutdownSocket(m_handle);
}

UDPSocket::UDPSocket(uint16_t port, uint32_t bindAddress) {
  m_handle = Platform::OpenSocket(Platform::SocketKind::Datagram);
  if (!IsValid()) {
    std::printf("Error at socket(): %ld\n", static_cast<long>(Platform::LastSocketError()));
    return;
  }
  if (port == 0 && bindAddress == Platform::kAnyAddress) return;
  if (Platform::BindSocket(m_handle, bindAddress, port) != 0) {
    // Saved before printing, since a later system call may replace the last error.
    m_bindError = Platform::LastSocketError();
    std::printf("bind failed with error: %d\n", m_bindError);
    // The handle stays open after a failed bind, so IsValid alone does not reveal it.
    return;
  }
  m_bound = true;
}

UDPSocket::~UDPSocket() {
  // Needed here because the base destructor leaves the handle open.
  Close();
}

long UDPSocket::ReceiveFrom(void* buffer, size_t capacity, uint32_t& address, uint16_t& port) {
  const long count = Platform::ReceiveFrom(m_handle, buffer, capacity, address, port);
  if (count < 0) std::printf("Error at recvfrom(): %ld\n", static_cast<long>(Platform::LastSocketError()));
  return count;
}

long UDPSocket::SendTo(const void* bytes, size_t length, uint32_t address, uint16_t port) {
  const long count = Platform::SendTo(m_handle, bytes, length, address, port);
  if (count < 0) std::printf("Error at sendto(): %ld\n", static_cast<long>(Platform::LastSocketError()));
  // A first send gives an unbound socket a port of the system's choice.
  m_bound = true;
  return count;
}

int UDPSocket::SetBroadcast(bool enabled) {
  const int result = Platform::SetSocketBroadcast(m_handle, enabled);
  if (result != 0) std::printf("setsockopt failed with error: %d\n", Platform::LastSocketError());
  return result;
}

void UDPSocket::Close() {
  if (!IsValid()) return;
  if (Platform::CloseSocket(m_handle) != 0)
    std::printf("closesocket failed with error: %d\n", Platform::LastSocketError());
  // Forgetting the handle makes a second Close, such as the destructor's after an explicit one, do
  // nothing.
  m_handle = Platform::kInvalidSocket;
}

}  // namespace Network
