#include "support/crashharness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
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
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    run.killed = Clock::now() < deadline;
  } else if (WIFEXITED(status)) {
    run.exitCode = WEXITSTATUS(status);
  }
  return run;
}

}  // namespace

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
  return run < planned || (killed < planned / 2 && run < 4 * planned);
}

std::chrono::microseconds KillTimeOfRun(const std::vector<std::chrono::microseconds>& times, int run) {
  if (times.empty()) return std::chrono::microseconds(0);
  const int n = int(times.size());
  return times[size_t(run % n)] / (int64_t(1) << (run / n));
}

}  // namespace vxtest
