// NNGListener: the application's end of the local message socket, an NNG
// pair socket at $XDG_RUNTIME_DIR/Voxenta (or the private temporary folder),
// mode 0600, that accepts only peers of the same user. One thread receives a
// request (a 32-bit little-endian type, then the payload), runs its command
// and streams the replies, at most one per 10 ms, each a NUL-terminated text,
// then the end marker (a tab and NUL). Requests that are too short or of an
// unknown type get an error reply and the end marker.
//
// Destruction stops the thread first: a command still waiting is abandoned
// (its pending frame-thread steps then only finish it), so Core can tear
// down the managers the commands use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

class Core;

class NNGListener {
 public:
  explicit NNGListener(Core* core);
  ~NNGListener();
  NNGListener(const NNGListener&) = delete;
  NNGListener& operator=(const NNGListener&) = delete;

  // The socket's address, "ipc://" and the file's path.
  static std::string GetAddress();
  bool IsListening() const { return m_thread.joinable(); }
  // Connections refused because the peer was another user.
  int GetRejectedPeerCount() const { return m_rejectedPeers.load(); }

 private:
  void Run();
  void Send(const char* data, size_t size);
  static void OnPipeEvent(uint32_t pipe, int event, void* self);

  Core* m_core = nullptr;
  uint32_t m_socket = 0;
  bool m_open = false;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_rejectedPeers{0};
  std::shared_ptr<std::atomic<bool>> m_sessionAlive = std::make_shared<std::atomic<bool>>(true);
};
