// A long-running Python server for tests: tests/oracles/<script> run by
// /usr/bin/python3, listening on 127.0.0.1 at an ephemeral port that it prints
// as the first line of its standard output. The server is stopped (SIGTERM,
// then SIGKILL) when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vxtest {

class PyServer {
 public:
  PyServer(const std::string& script, const std::vector<std::string>& args = {});
  ~PyServer();
  PyServer(const PyServer&) = delete;
  PyServer& operator=(const PyServer&) = delete;

  // False when the server did not start or did not report its port in time.
  bool Running() const { return m_port > 0; }
  int Port() const { return m_port; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string Url(const std::string& path = "/") const;
  // The same with "https://".
  std::string SecureUrl(const std::string& path = "/") const;
  // Stops the server now; Running() is false afterwards.
  void Stop();

 private:
  pid_t m_pid = -1;
  int m_port = 0;
};

}  // namespace vxtest
