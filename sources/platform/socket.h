// IPv4 sockets for the session links.
//
// A thin layer over the system's socket calls: addresses and ports are in
// host order (first octet of the dotted form in the most significant byte),
// handles are plain integers, and every call that fails returns a negative
// value and leaves its error code for LastSocketError() on the calling
// thread. Sends never raise a signal when the peer has gone.
//
// Closing a handle does not wake a thread blocked on it; ShutdownSocket does
// (the blocked call then returns 0 or fails), so owners shut a socket down,
// join the thread that uses it, and only then close it.
//
// Any thread; a handle is used by one thread at a time except for
// ShutdownSocket, which may be called while another thread blocks on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Platform {

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;
// The address that binds a socket to every interface.
inline constexpr uint32_t kAnyAddress = 0;

enum class SocketKind { Datagram, Stream };

// The error code of the last failed call on this thread.
int LastSocketError();
// The system's text for an error code.
std::string SocketErrorText(int error);
// The call could not go on at once on a non-blocking socket.
bool IsWouldBlockError(int error);
// A non-blocking connect has begun and goes on in the background.
bool IsInProgressError(int error);
// The local address and port are taken by another socket.
bool IsAddressInUseError(int error);

// A new IPv4 socket (closed on exec), or kInvalidSocket.
SocketHandle OpenSocket(SocketKind kind);
int CloseSocket(SocketHandle handle);
// Stops both directions and wakes a thread blocked on the socket.
int ShutdownSocket(SocketHandle handle);

int BindSocket(SocketHandle handle, uint32_t address, uint16_t port);
// The local port, 0 when the socket has none or the call fails.
uint16_t GetSocketLocalPort(SocketHandle handle);
int SetSocketBroadcast(SocketHandle handle, bool enabled);
int SetSocketReuseAddress(SocketHandle handle, bool enabled);
int SetSocketNonBlocking(SocketHandle handle, bool enabled);

// One datagram into buffer. Returns the datagram's whole length, which is
// larger than capacity when the datagram did not fit (the rest is lost).
long ReceiveFrom(SocketHandle handle, void* buffer, size_t capacity, uint32_t& address, uint16_t& port);
long SendTo(SocketHandle handle, const void* bytes, size_t length, uint32_t address, uint16_t port);

int ConnectSocket(SocketHandle handle, uint32_t address, uint16_t port);
int ListenSocket(SocketHandle handle);
// An accepted connection, or kInvalidSocket.
SocketHandle AcceptSocket(SocketHandle handle, uint32_t& address, uint16_t& port);
long SendBytes(SocketHandle handle, const void* bytes, size_t length);
long ReceiveBytes(SocketHandle handle, void* buffer, size_t capacity);
// Waits up to timeoutMs (0: only looks) until the socket can be read (or
// accepted from) or, with writable, written. 1 ready, 0 not yet, negative on
// failure.
int WaitForSocket(SocketHandle handle, bool writable, int timeoutMs);
// The same for several sockets: 1 when any of them can be read.
int WaitForAnySocket(const SocketHandle* handles, size_t count, int timeoutMs);
// The pending error of a socket (after a background connect), 0 when none.
int GetSocketPendingError(SocketHandle handle);

}  // namespace Platform
