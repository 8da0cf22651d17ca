/*
 * Sends one request over an NNG pair socket and prints the replies until the end marker arrives.
 * Connect must succeed before a message can be sent. Receiving wakes up every 100 ms at the
 * latest, so that a wait of any length still notices when the pipe has gone.
 */
#include "ipc/nngdialer.h"

#include <nng/protocol/pair0/pair.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ipc/nnglistener.h"
#include "ipc/remotecommand.h"

NNGDialer::NNGDialer() {
  m_open = nng_pair0_open(&m_socket) == 0;
  if (!m_open) return;
  // NNG calls this from a thread of its own, which is why m_lost is atomic.
  nng_pipe_notify(
      m_socket, NNG_PIPE_EV_REM_POST,
      [](nng_pipe, nng_pipe_ev, void* self) { static_cast<NNGDialer*>(self)->m_lost = true; }, this);
}

NNGDialer::~NNGDialer() {
  if (m_open && nng_close(m_socket) != 0) std::printf("ERROR: Failed to close dialing NNG socket.\n");
}

bool NNGDialer::Connect() {
  if (m_connected) return true;
  if (!m_open || nng_dial(m_socket, NNGListener::GetAddress().c_str(), nullptr, 0) != 0) {
    std::printf("Attempting to connect to Voxenta, please wait...\n");
    std::fflush(stdout);
    return false;
  }
  if (nng_socket_set_ms(m_socket, NNG_OPT_RECVTIMEO, 100) != 0) {
    std::printf("ERROR: Failed to set timeout for dialing NNG socket\n");
    return false;
  }
  m_lost = false;
  m_connected = true;
  return true;
}

// The type comes first, then the payload: type 0 with the four bytes of "abc" and its NUL makes an
// 8-byte message.
int NNGDialer::SendMessage(int type, const std::string& payload) {
  std::vector<char> buffer(payload.size() + 4);
  const int32_t value = type;
  std::memcpy(buffer.data(), &value, 4);
  if (!payload.empty()) std::memcpy(buffer.data() + 4, payload.data(), payload.size());
  return Exchange(buffer.data(), buffer.size());
}

int NNGDialer::SendMessage(const void* data, size_t length) { return Exchange(data, length); }

int NNGDialer::Exchange(const void* data, size_t length) {
  if (!m_connected) {
    std::printf("ERROR: Cannot send message from invalid dialer.\n");
    return -1;
  }
  if (nng_send(m_socket, const_cast<void*>(data), length, 0) != 0) {
    std::printf("ERROR: Failed to send message via NNG.\n");
    return -1;
  }
  for (;;) {
    char* reply = nullptr;
    size_t size = 0;
    const int result = nng_recv(m_socket, &reply, &size, NNG_FLAG_ALLOC);
    // The loss is looked at only after a timeout, so replies that had already arrived are still
    // printed first. Clearing m_connected lets a later Connect dial again.
    if (result == NNG_ETIMEDOUT) {
      // Long commands reply late; only a closed connection ends the wait.
      if (m_lost) {
        std::printf("ERROR: Lost the connection to Voxenta.\n");
        m_connected = false;
        return -1;
      }
      continue;
    }
    if (result != 0) {
      std::printf("ERROR: Failed to receive a reply via NNG.\n");
      return -1;
    }
    const bool end = size == 2 && std::memcmp(reply, kRemoteEndMarker, 2) == 0;
    // strnlen stops at the NUL or at the message's end, so a reply without a terminator is not
    // read past its buffer.
    if (!end) std::printf("%.*s\n", static_cast<int>(strnlen(reply, size)), reply);
    nng_free(reply, size);
    std::fflush(stdout);
    if (end) return 0;
  }
}
