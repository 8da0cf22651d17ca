/*
 * Carries out the IPv4 socket calls on plain file descriptors. MakeAddress and ReadAddress turn
 * addresses and ports from host to network order and back, so callers meet host order only. A
 * server opens, binds, listens and then accepts; a client opens and connects, and on a
 * non-blocking socket waits until it is writable and then reads the pending error. The only state
 * shared between calls is errno, which a caller must read before its next system call overwrites
 * it.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace Platform {

namespace {

sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_addr.s_addr = htonl(address);
  result.sin_port = htons(port);
  return result;
}

void ReadAddress(const sockaddr_in& from, uint32_t& address, uint16_t& port) {
  address = ntohl(from.sin_addr.s_addr);
  port = ntohs(from.sin_port);
}

}  // namespace

int LastSocketError() {
  return errno;
}

std::string SocketErrorText(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof(buffer));
}

bool IsWouldBlockError(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}
bool IsInProgressError(int error) {
  return error == EINPROGRESS || error == EALREADY;
}
bool IsAddressInUseError(int error) {
  return error == EADDRINUSE;
}

SocketHandle OpenSocket(SocketKind kind) {
  const int type = kind == SocketKind::Datagram ? SOCK_DGRAM : SOCK_STREAM;
  const int protocol = kind == SocketKind::Datagram ? IPPROTO_UDP : IPPROTO_TCP;
  const int handle = socket(AF_INET, type | SOCK_CLOEXEC, protocol);
  return handle < 0 ? kInvalidSocket : handle;
}

int CloseSocket(SocketHandle handle) {
  return close(handle);
}

int ShutdownSocket(SocketHandle handle) {
  // An unconnected datagram socket reports ENOTCONN, yet its blocked
  // receivers are woken all the same.
  const int result = shutdown(handle, SHUT_RDWR);
  if (result != 0 && errno == ENOTCONN) return 0;
  return result;
}

int BindSocket(SocketHandle handle, uint32_t address, uint16_t port) {
  const sockaddr_in local = MakeAddress(address, port);
  return bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof(local));
}

uint16_t GetSocketLocalPort(SocketHandle handle) {
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  // After a bind to port 0 this is how the port chosen by the system is learned.
  if (getsockname(handle, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

int SetSocketBroadcast(SocketHandle handle, bool enabled) {
  const int value = enabled ? 1 : 0;
  return setsockopt(handle, SOL_SOCKET, SO_BROADCAST, &value, sizeof(value));
}

int SetSocketReuseAddress(SocketHandle handle, bool enabled) {
  const int value = enabled ? 1 : 0;
  return setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value));
}

int SetSocketNonBlocking(SocketHandle handle, bool enabled) {
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
  // O_NONBLOCK is changed.
  const int flags = fcntl(handle, F_GETFL);
  if (flags < 0) return -1;
  return fcntl(handle, F_SETFL, enabled ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

long ReceiveFrom(SocketHandle handle, void* buffer, size_t capacity, uint32_t& address, uint16_t& port) {
  sockaddr_in from{};
  socklen_t length = sizeof(from);
  // MSG_TRUNC: the result is the datagram's real length, so a cut-off one can be told.
  const ssize_t count =
      recvfrom(handle, buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &length);
  // Zero is a valid count, an empty datagram, and reports its sender too; on failure address and
  // port keep their old values. With a capacity of 1200 and a datagram of 1500 bytes, count is
  // 1500 but only 1200 bytes of buffer are filled.
  if (count >= 0) ReadAddress(from, address, port);
  return count;
}

long SendTo(SocketHandle handle, const void* bytes, size_t length, uint32_t address, uint16_t port) {
  const sockaddr_in to = MakeAddress(address, port);
  return sendto(handle, bytes, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

int ConnectSocket(SocketHandle handle, uint32_t address, uint16_t port) {
  const sockaddr_in to = MakeAddress(address, port);
  return connect(handle, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

int ListenSocket(SocketHandle handle) {
  return listen(handle, SOMAXCONN);
}

SocketHandle AcceptSocket(SocketHandle handle, uint32_t& address, uint16_t& port) {
  sockaddr_in from{};
  socklen_t length = sizeof(from);
  // On Linux the new socket does not inherit O_NONBLOCK from the listening one, so a caller that
  // wants it must set it again.
  const int accepted = accept4(handle, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
  if (accepted < 0) return kInvalidSocket;
  ReadAddress(from, address, port);
  return accepted;
}

long SendBytes(SocketHandle handle, const void* bytes, size_t length) {
  return send(handle, bytes, length, MSG_NOSIGNAL);
}

long ReceiveBytes(SocketHandle handle, void* buffer, size_t capacity) {
  return recv(handle, buffer, capacity, 0);
}

int WaitForSocket(SocketHandle handle, bool writable, int timeoutMs) {
  pollfd entry{handle, static_cast<short>(writable ? POLLOUT : POLLIN), 0};
  const int result = poll(&entry, 1, timeoutMs);
  // poll also counts an error or hang-up as an event, so 1 can mean that the next call fails at
  // once.
  if (result <= 0) return result;
  return 1;
}

int WaitForAnySocket(const SocketHandle* handles, size_t count, int timeoutMs) {
  std::vector<pollfd> entries(count);
  // poll skips negative descriptors, so a kInvalidSocket entry is never reported as ready.
  for (size_t i = 0; i < count; ++i) entries[i] = pollfd{handles[i], POLLIN, 0};
  const int result = poll(entries.data(), entries.size(), timeoutMs);
  if (result <= 0) return result;
  return 1;
}

int GetSocketPendingError(SocketHandle handle) {
  int error = 0;
  socklen_t length = sizeof(error);
  // Reading SO_ERROR also clears it, so the result must be kept. When the query itself fails, the
  // error code returned is positive, not -1.
  if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

}  // namespace Platform
