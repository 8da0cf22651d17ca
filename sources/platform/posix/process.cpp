#include "platform/process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace Platform {

namespace {

// Past its time limit a child is killed with its whole process group, so a
// helper it started itself does not live on. Every child starts a group of
// its own (POSIX_SPAWN_SETPGROUP with 0), whose id is its process id.
void KillGroup(pid_t child) {
  if (::kill(-child, SIGKILL) != 0) ::kill(child, SIGKILL);
}

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void CloseWriteEnd() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
};

}  // namespace

ChildResult RunChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                            int timeoutMs, size_t outputLimit, const std::function<bool()>& cancelled) {
  ChildResult result;
  Pipe pipe;
  if (::pipe2(pipe.fds, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe.fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe.fds[1], STDERR_FILENO);
  // The child starts with the default signal actions and no blocked signals,
  // whatever the calling thread has set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  pipe.CloseWriteEnd();
  if (spawned != 0) return result;

  // Reads until the child closes its end or the time is up; a child that
  // hands its output to a grandchild still ends when its own status says so.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool timedOut = false;
  bool stopped = false;  // cancelled by the caller
  int status = 0;
  bool reaped = false;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    if (cancelled && cancelled()) {
      stopped = timedOut = true;
      break;
    }
    pollfd poller{pipe.fds[0], POLLIN, 0};
    const int ready = ::poll(&poller, 1, static_cast<int>(std::min<long long>(left, 50)));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      const ssize_t count = ::read(pipe.fds[0], buffer, sizeof(buffer));
      if (count > 0) {
        const size_t room = outputLimit > result.output.size() ? outputLimit - result.output.size() : 0;
        result.output.append(buffer, std::min(room, static_cast<size_t>(count)));
        continue;
      }
      if (count == 0) break;  // every writer closed: the child has ended, or is about to
      if (errno != EINTR && errno != EAGAIN) break;
    }
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      reaped = true;
      break;
    }
  }
  // What the child wrote just before it ended is still in the pipe (a
  // grandchild that goes on writing is not read for long).
  pollfd poller{pipe.fds[0], POLLIN, 0};
  for (int round = 0; !timedOut && round < 64 && ::poll(&poller, 1, 0) > 0; ++round) {
    const ssize_t count = ::read(pipe.fds[0], buffer, sizeof(buffer));
    if (count <= 0) break;
    const size_t room = outputLimit > result.output.size() ? outputLimit - result.output.size() : 0;
    result.output.append(buffer, std::min(room, static_cast<size_t>(count)));
  }
  if (timedOut) KillGroup(pid);
  if (!reaped) {
    // Without a time-out the child has closed its output and ends now; a
    // grandchild that kept the pipe open does not hold us up.
    const auto reapBy = timedOut ? std::chrono::steady_clock::time_point::max() : deadline;
    for (;;) {
      const pid_t done = ::waitpid(pid, &status, timedOut ? 0 : WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) return result;
      if (!timedOut && std::chrono::steady_clock::now() >= reapBy) {
        timedOut = true;
        KillGroup(pid);
        continue;
      }
      if (!timedOut) ::usleep(1000);
    }
  }
  if (stopped) {
    result.kind = ChildResult::Cancelled;
  } else if (timedOut) {
    result.kind = ChildResult::TimedOut;
  } else if (WIFSIGNALED(status)) {
    result.kind = ChildResult::Signalled;
    result.code = WTERMSIG(status);
  } else {
    result.kind = ChildResult::Exited;
    result.code = WEXITSTATUS(status);
  }
  return result;
}

std::string GetOwnModuleFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&GetOwnModuleFolder), &info) == 0 || !info.dli_fname) return {};
  char resolved[PATH_MAX];
  if (!::realpath(info.dli_fname, resolved)) return {};
  std::string path = resolved;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& outputPath, const std::string& workingFolder, int timeoutMs) {
  ProgramResult result;
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    result.error = std::strerror(rc);
    return result;
  }
  if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    result.error = std::strerror(rc);
    return result;
  }
  result.started = true;

  // Polled, at first often (most helpers end soon), then every 20 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 1));
  auto pause = std::chrono::microseconds(500);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, result.timedOut ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      result.error = std::strerror(errno);
      return result;
    }
    if (done < 0) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      result.timedOut = true;
      KillGroup(pid);
      continue;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::string MakeUniqueFolder(const std::string& parent, const std::string& prefix, std::string* error) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::absolute(parent.empty() ? "." : parent, ec);
  if (ec) {
    if (error) *error = ec.message();
    return {};
  }
  std::string templ = (base / (prefix + "XXXXXX")).string();
  if (!mkdtemp(templ.data())) {  // mkdtemp makes the folder 0700
    if (error) *error = std::strerror(errno);
    return {};
  }
  return templ;
}

}  // namespace Platform

namespace Platform {

bool EndOwnHelperProcess(const std::string& /*imageName*/) {
  // No helper of a headset runtime is ever started here, so there is none to end.
  return false;
}

}  // namespace Platform
