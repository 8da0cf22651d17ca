// The client side of the local message socket, for scripts: dials the
// running application, sends one request and prints its replies (one line
// each) until the end marker.
//
// Threads: one object per thread.
#pragma once

#include <nng/nng.h>

#include <atomic>
#include <cstddef>
#include <string>

class NNGDialer {
 public:
  NNGDialer();
  ~NNGDialer();
  NNGDialer(const NNGDialer&) = delete;
  NNGDialer& operator=(const NNGDialer&) = delete;

  // False (with a waiting line) while no application listens; the caller
  // tries again.
  bool Connect();
  // Sends the type (4 bytes, this machine's order) and the payload's bytes
  // as they are: the caller ends the payload with a NUL. 0, or -1 on failure.
  int SendMessage(int type, const std::string& payload);
  // Sends the bytes unchanged (the caller built type and payload).
  int SendMessage(const void* data, size_t length);

 private:
  int Exchange(const void* data, size_t length);

  nng_socket m_socket = NNG_SOCKET_INITIALIZER;
  bool m_open = false;
  bool m_connected = false;
  // Set when the application's end of the connection goes away, so a reply
  // loop never waits for an end marker that cannot come.
  std::atomic<bool> m_lost{false};
};
