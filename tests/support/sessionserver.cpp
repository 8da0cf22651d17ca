/*
 * Controls a Python session server over a loopback TCP connection, one line of JSON out and one
 * line back for each command. The connection is opened only when the server reported its port, and
 * Received is a Call that picks out the datagrams.
 */
#include "support/sessionserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vxtest {

SessionServer::SessionServer(const std::vector<std::string>& args) : m_server("session_server.py", args) {
  if (!m_server.Running()) return;
  m_control = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(m_server.Port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // After ten silent seconds recv fails, so Call reports a missing answer rather than hanging the
  // test.
  const timeval limit{10, 0};
  setsockopt(m_control, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  if (connect(m_control, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(m_control);
    m_control = -1;
  }
}

SessionServer::~SessionServer() {
  if (m_control >= 0) close(m_control);
}

nlohmann::json SessionServer::Call(const nlohmann::json& command) {
  const std::string line = command.dump() + "\n";
  // MSG_NOSIGNAL turns a closed connection into an error return; a SIGPIPE would end the whole
  // test program.
  if (send(m_control, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    return nlohmann::json{{"error", "send"}};
  std::string answer;
  char c = 0;
  bool ended = false;
  // Reading single bytes stops exactly at the newline, so nothing of a later answer is taken and
  // lost with this local buffer.
  while (recv(m_control, &c, 1, 0) == 1) {
    if (c == '\n') {
      ended = true;
      break;
    }
    answer.push_back(c);
  }
  if (!ended) {
    ADD_FAILURE() << "the session server did not answer " << command.dump();
    return nlohmann::json{{"error", "no answer"}};
  }
  nlohmann::json result = nlohmann::json::parse(answer, nullptr, false);
  EXPECT_FALSE(result.contains("error")) << answer;
  return result;
}

nlohmann::json SessionServer::Received(size_t since) {
  return Call({{"op", "received"}, {"since", since}})["datagrams"];
}

}  // namespace vxtest
