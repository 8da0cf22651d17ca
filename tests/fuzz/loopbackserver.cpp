/*
 * Serves HTTP on a loopback port the system picks, one connection at a time. The constructor opens
 * the listening socket and starts the only thread, which waits for a connection, reads the request
 * head, sends what the answer function returns and closes before it accepts the next. The answer
 * function and its request counter are shared with the caller's thread under a mutex. The
 * destructor ends the thread before it closes the listener.
 */
#include "loopbackserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace vxfuzz {

namespace {

constexpr size_t kHeadLimit = 65536;
constexpr int kReadLimitMs = 1000;

}  // namespace

LoopbackServer::LoopbackServer() {
  m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The port in the zeroed address is 0, so bind takes a free one; getsockname then writes that
  // port back into address.
  if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(m_listener, 16) != 0 ||
      ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("loopback server");
    std::abort();
  }
  m_port = ntohs(address.sin_port);
  m_thread = std::thread([this] { Serve(); });
}

LoopbackServer::~LoopbackServer() {
  // Serve notices the flag within one 100 ms poll, or once the connection in hand is done. The
  // join has to come before the close, as the thread still polls the listener.
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  ::close(m_listener);
}

std::string LoopbackServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

void LoopbackServer::SetAnswer(Answer answer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_answer = std::move(answer);
  m_index = 0;
}

void LoopbackServer::Serve() {
  while (!m_stop) {
    pollfd poller{m_listener, POLLIN, 0};
    if (::poll(&poller, 1, 100) <= 0) continue;
    const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    Handle(connection);
    ::close(connection);
  }
}

void LoopbackServer::Handle(int connection) {
  std::string head;
  // One deadline covers the whole head, so a client that sends a byte at a time cannot hold the
  // thread by restarting the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadLimitMs);
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kHeadLimit) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd poller{connection, POLLIN, 0};
    if (left <= 0 || ::poll(&poller, 1, static_cast<int>(left)) <= 0) return;
    const ssize_t count = ::recv(connection, buffer, sizeof(buffer), 0);
    if (count <= 0) return;
    head.append(buffer, static_cast<size_t>(count));
  }
  // "GET /target HTTP/1.1"
  const size_t start = head.find(' ');
  // For "GET /v1/resource HTTP/1.1" start is 3 and end is 16, which gives the 12 characters of the
  // target. Without two spaces the target is empty.
  const size_t end = start == std::string::npos ? start : head.find(' ', start + 1);
  const std::string target = end == std::string::npos ? std::string() : head.substr(start + 1, end - start - 1);
  std::string response;
  {
    // The answer function runs with the lock held, so it must not call SetAnswer itself.
    std::lock_guard<std::mutex> lock(m_mutex);
    response = m_answer ? m_answer(target, m_index++) : HttpResponse(404, "text/plain", "no answer");
  }
  for (size_t sent = 0; sent < response.size();) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection the
    // client has closed into an error instead of a SIGPIPE that would end the process.
    const ssize_t count = ::send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) break;
    sent += static_cast<size_t>(count);
  }
  ::shutdown(connection, SHUT_WR);
}

std::string HttpResponse(int status, const std::string& contentType, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
         "\r\nContent-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace vxfuzz
