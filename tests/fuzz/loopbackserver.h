// A one-connection-at-a-time HTTP server on 127.0.0.1 for the network
// targets: it reads each request's head and sends back whatever bytes the
// current answer function gives for it, then closes the connection.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vxfuzz {

class LoopbackServer {
 public:
  // The raw response (status line, headers, body) to the index-th request
  // of the current round, given the request's target ("/v1/...").
  using Answer = std::function<std::string(const std::string& target, int index)>;

  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string Url(const std::string& path) const;
  // Starts a round: requests are counted from 0 again.
  void SetAnswer(Answer answer);

 private:
  void Serve();
  void Handle(int connection);

  int m_listener = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;  // guards m_answer and m_index
  Answer m_answer;
  int m_index = 0;
  std::thread m_thread;
};

// A complete response with that status, content type and body.
std::string HttpResponse(int status, const std::string& contentType, const std::string& body);

}  // namespace vxfuzz
