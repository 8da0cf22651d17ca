// The stand-in session server (tests/oracles/session_server.py) and its JSON
// control line: one command per line, one answer per line.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/pyserver.h"

namespace vxtest {

class SessionServer {
 public:
  explicit SessionServer(const std::vector<std::string>& args = {});
  ~SessionServer();
  SessionServer(const SessionServer&) = delete;
  SessionServer& operator=(const SessionServer&) = delete;

  bool Running() const { return m_control >= 0; }
  int Port() const { return m_server.Port(); }

  // The server's answer; {"error": ...} when the line failed or stayed silent
  // past the time limit (a test fails rather than waits).
  nlohmann::json Call(const nlohmann::json& command);
  // Datagrams the server has received, from index since on.
  nlohmann::json Received(size_t since = 0);

 private:
  PyServer m_server;
  int m_control = -1;
};

}  // namespace vxtest
