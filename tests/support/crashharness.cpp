#include "support/crashharness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

extern char** environ;

namespace vxtest {

namespace {

constexpr const char* kChildFlag = "--vx-child";

std::map<std::string, ChildBody>& Bodies() {
  static auto* bodies = new std::map<std::string, ChildBody>();
  return *bodies;
}

using Clock = std::chrono::steady_clock;

// The fork server: a copy of the test process made in main, before any
// thread runs, that forks each child on request. A child then starts at once
// instead of loading the executable and its libraries again, and is still a
// process of its own with its own library threads.
int s_server = -1;

std::string Pack(const std::vector<std::string>& fields) {
  std::string out;
  for (const std::string& f : fields) out.append(f).push_back('\0');
  return out;
}

std::vector<std::string> Unpack(const char* data, size_t size) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t i = 0; i < size; ++i)
    if (data[i] == '\0') {
      fields.emplace_back(data + start, i - start);
      start = i + 1;
    }
  return fields;
}

bool SendWithFd(int socket, const std::string& bytes, int fd) {
  iovec io{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  return ::sendmsg(socket, &msg, MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// One message (up to 1 MiB) and the descriptor that came with it (or -1).
bool ReceiveWithFd(int socket, std::string& bytes, int& fd) {
  bytes.assign(1 << 20, '\0');
  iovec io{bytes.data(), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  const ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  if (n <= 0) return false;
  bytes.resize(size_t(n));
  fd = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  return true;
}

// Request: name, working folder, argument count, arguments, environment.
[[noreturn]] void ServeForks(int socket) {
  for (;;) {
    std::string bytes;
    int out = -1;
    if (!ReceiveWithFd(socket, bytes, out)) ::_exit(0);
    const std::vector<std::string> fields = Unpack(bytes.data(), bytes.size());
    if (fields.size() < 3 || out < 0) ::_exit(1);
    const size_t count = std::stoul(fields[2]);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(socket);
      ::dup2(out, 1);
      ::dup2(out, 2);
      const int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0) ::dup2(null, 0);
      if (::chdir(fields[1].c_str()) != 0) ::_exit(126);
      ::clearenv();
      for (size_t i = 3 + count; i < fields.size(); ++i) ::putenv(::strdup(fields[i].c_str()));
      const auto body = Bodies().find(fields[0]);
      const int code = body == Bodies().end()
                           ? 2
                           : body->second(std::vector<std::string>(fields.begin() + 3, fields.begin() + 3 + count));
      std::fflush(nullptr);
      ::_exit(code);
    }
    ::close(out);
    const int32_t started = child;
    if (!SendWithFd(socket, std::string(reinterpret_cast<const char*>(&started), sizeof(started)), -1)) ::_exit(0);
    if (child < 0) continue;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const int32_t ended = status;
    if (!SendWithFd(socket, std::string(reinterpret_cast<const char*>(&ended), sizeof(ended)), -1)) ::_exit(0);
  }
}

int32_t ReceiveNumber() {
  std::string bytes;
  int fd = -1;
  if (!ReceiveWithFd(s_server, bytes, fd) || bytes.size() != sizeof(int32_t)) return -1;
  int32_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof(value));
  return value;
}

// The child's pid, or -1 when there is no server (the caller spawns instead).
pid_t ForkServerStart(const std::string& name, const std::vector<std::string>& args, int out) {
  if (s_server < 0 || !Bodies().count(name)) return -1;
  std::error_code ec;
  std::vector<std::string> fields = {name, std::filesystem::current_path(ec).string(), std::to_string(args.size())};
  fields.insert(fields.end(), args.begin(), args.end());
  for (char** e = environ; *e; ++e) fields.emplace_back(*e);
  if (!SendWithFd(s_server, Pack(fields), out)) return -1;
  return ReceiveNumber();
}

// The wait status of the child the server started last.
int ForkServerWait() { return ReceiveNumber(); }

// Reads what the pipe holds now (or waits up to `wait` for something); false
// once the child closed it.
bool Drain(int fd, std::string& output, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, int(wait.count())) <= 0) return true;
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof(buffer));
  if (n <= 0) return false;
  output.append(buffer, size_t(n));
  return true;
}

ChildRun Run(const std::string& name, const std::vector<std::string>& args, bool kill,
             std::chrono::microseconds killAfter, const std::string& ready, std::chrono::milliseconds timeout) {
  ChildRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  // The server runs one child at a time; children run at once by other
  // threads start the executable again.
  static std::mutex serving;
  std::unique_lock<std::mutex> served(serving, std::try_to_lock);
  pid_t pid = served.owns_lock() ? ForkServerStart(name, args, fds[1]) : -1;
  if (pid <= 0 && served.owns_lock()) served.unlock();
  if (!served.owns_lock()) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argv = {"/proc/self/exe", kChildFlag, name};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    if (posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    run.output = "cannot start the child " + name;
    return run;
  }
  const auto deadline = Clock::now() + timeout;
  bool open = true;
  // Waits for the ready line, then for the kill moment.
  Clock::time_point killAt = Clock::time_point::max();
  if (kill && ready.empty()) killAt = Clock::now() + killAfter;
  while (open && Clock::now() < std::min(killAt, deadline)) {
    const auto left = std::min(killAt, deadline) - Clock::now();
    const auto wait = std::max<std::chrono::milliseconds>(
        std::chrono::milliseconds(0),
        std::min(std::chrono::duration_cast<std::chrono::milliseconds>(left), std::chrono::milliseconds(20)));
    open = Drain(fds[0], run.output, wait);
    if (kill && killAt == Clock::time_point::max() && run.output.find(ready + "\n") != std::string::npos)
      killAt = Clock::now() + killAfter;
  }
  if (open) {
    // Still running: the kill moment (or the time limit) has come.
    ::kill(pid, SIGKILL);
    while (Drain(fds[0], run.output, std::chrono::milliseconds(1000))) {
    }
  }
  ::close(fds[0]);
  int status = 0;
  if (served.owns_lock()) {
    status = ForkServerWait();
  } else {
    ::waitpid(pid, &status, 0);
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    run.killed = Clock::now() < deadline;
  } else if (WIFEXITED(status)) {
    run.exitCode = WEXITSTATUS(status);
  }
  return run;
}

}  // namespace

void StartForkServer() {
  if (s_server >= 0 || Bodies().empty()) return;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
  std::fflush(nullptr);
  const pid_t server = ::fork();
  if (server == 0) {
    ::close(pair[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ServeForks(pair[1]);
  }
  ::close(pair[1]);
  if (server < 0) {
    ::close(pair[0]);
    return;
  }
  s_server = pair[0];
}

bool RegisterChild(const char* name, ChildBody body) {
  Bodies()[name] = body;
  return true;
}

bool RunChildIfAsked(int argc, char** argv, int& exitCode) {
  if (argc < 3 || std::strcmp(argv[1], kChildFlag) != 0) return false;
  const auto it = Bodies().find(argv[2]);
  if (it == Bodies().end()) {
    std::fprintf(stderr, "no child named %s\n", argv[2]);
    exitCode = 2;
    return true;
  }
  exitCode = it->second(std::vector<std::string>(argv + 3, argv + argc));
  return true;
}

std::vector<std::string> ChildRun::Lines() const {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = output.find('\n'); end != std::string::npos; end = output.find('\n', start)) {
    lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

int64_t ChildRun::LastNumber(const std::string& prefix, int64_t fallback) const {
  for (const std::string& line : Lines())
    if (line.rfind(prefix, 0) == 0) fallback = std::strtoll(line.c_str() + prefix.size(), nullptr, 10);
  return fallback;
}

void Report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
}

ChildRun RunAndKill(const std::string& name, const std::vector<std::string>& args, std::chrono::microseconds killAfter,
                    const std::string& ready, std::chrono::milliseconds timeout) {
  return Run(name, args, true, killAfter, ready, timeout);
}

ChildRun RunChild(const std::string& name, const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  return Run(name, args, false, {}, {}, timeout);
}

std::vector<std::chrono::microseconds> SpreadKillTimes(int count, std::chrono::microseconds span, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::chrono::microseconds> times;
  const double share = double(span.count()) / std::max(count, 1);
  for (int i = 0; i < count; ++i) {
    std::uniform_real_distribution<double> within(0.0, share);
    times.emplace_back(int64_t(i * share + within(random)));
  }
  std::shuffle(times.begin(), times.end(), random);
  return times;
}

bool WantsAnotherRun(int run, int planned, int killed) {
  return run < planned || (killed < planned && run < 4 * planned);
}

std::chrono::microseconds KillTimeOfRun(const std::vector<std::chrono::microseconds>& times, int run) {
  if (times.empty()) return std::chrono::microseconds(0);
  const int n = int(times.size());
  return times[size_t(run % n)] / (int64_t(1) << (run / n));
}

}  // namespace vxtest
