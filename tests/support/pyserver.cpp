/*
 * Starts a Python script as a child process and learns its port from the pipe that stands in for
 * the child's standard output. The constructor ends either with a positive port or with the child
 * stopped, and the destructor goes through the same Stop that a test may call earlier.
 */
#include "support/pyserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace vxtest {

namespace {

constexpr int kStartTimeoutMs = 15000;

}  // namespace

PyServer::PyServer(const std::string& script, const std::vector<std::string>& args) {
  int pipeFds[2];
  // O_CLOEXEC keeps both pipe descriptors out of the child; the dup2 onto descriptor 1 makes a
  // copy without the flag, which survives the exec.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(VOXENTA_ORACLES_DIR) + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  const int rc = posix_spawn(&m_pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this write end, read could never see end of file after a child that
  // exits early.
  close(pipeFds[1]);
  if (rc != 0) {
    m_pid = -1;
    close(pipeFds[0]);
    return;
  }
  // The first line is the port; nothing else is written to standard output.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{pipeFds[0], POLLIN, 0};
    // Waiting at most 100 ms at a time lets the loop check the deadline even when the child stays
    // silent.
    if (poll(&fd, 1, 100) <= 0) continue;
    char buffer[64];
    const ssize_t n = read(pipeFds[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  m_port = std::atoi(line.c_str());
  // atoi gives 0 for an empty or non-numeric line, so a timeout without output also ends the child
  // here.
  if (m_port <= 0) Stop();
}

PyServer::~PyServer() { Stop(); }

void PyServer::Stop() {
  m_port = 0;
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  // 40 waits of 50 ms give the child about two seconds to act on SIGTERM; waitpid also reaps it,
  // so no zombie remains.
  for (int i = 0; i < 40; ++i) {
    if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
      m_pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(m_pid, SIGKILL);
  waitpid(m_pid, nullptr, 0);
  m_pid = -1;
}

std::string PyServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::string PyServer::SecureUrl(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(m_port) + path;
}

}  // namespace vxtest
