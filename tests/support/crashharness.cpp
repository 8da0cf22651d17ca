/*
 * Runs a registered function in a child process, gathers what it prints through a pipe and, if
 * asked, kills it at a chosen moment. Run first turns to the fork server, reached over a socket
 * pair, and starts the executable again when that gives no child. A request carries the pipe's
 * write end and a reply socket, on which the pid and later the wait status come back. Bodies have
 * to be registered before StartForkServer, because the server knows only the table it copied when
 * it was forked.
 */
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
#include <initializer_list>
#include <map>
#include <sstream>

extern char** environ;

namespace vxtest {

namespace {

constexpr const char* kChildFlag = "--vx-child";

// Being created on first use, the table is ready for registrations from static initializers in
// other source files, whatever their order. It is never destroyed, so it also stays valid during
// exit.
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

// Every field ends with a zero byte, so empty fields survive: {"a", ""} becomes three bytes, which
// Unpack turns back into two fields. A field must not contain a zero byte itself.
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

// Sends the bytes as one message; the sockets here are SOCK_SEQPACKET, which keeps message
// borders. The receiver gets duplicates of the descriptors, so the caller still has to close its
// own. MSG_NOSIGNAL turns a vanished peer into false instead of a SIGPIPE.
bool SendWithFds(int socket, const std::string& bytes, std::initializer_list<int> fds) {
  iovec io{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  if (fds.size() > 0 && fds.size() <= 2) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds.begin(), fds.size() * sizeof(int));
  }
  return ::sendmsg(socket, &msg, MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// One message (up to `limit` bytes, longer ones cut there) and the
// descriptors that came with it (up to two; -1 where none came).
bool ReceiveWithFds(int socket, std::string& bytes, int (&fds)[2], size_t limit = size_t(1) << 20) {
  bytes.assign(limit, '\0');
  iovec io{bytes.data(), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  const ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  // Zero means that the other end is closed, which is how the server learns that the test process
  // is gone.
  if (n <= 0) return false;
  bytes.resize(size_t(n));
  fds[0] = fds[1] = -1;
  // The payload length is what remains after the header: 8 bytes for two descriptors, 4 for one,
  // which leaves fds[1] at -1.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
      std::memcpy(fds, CMSG_DATA(c), std::min(sizeof(fds), size_t(c->cmsg_len - CMSG_LEN(0))));
  return true;
}

bool SendNumber(int socket, int32_t value) {
  return SendWithFds(socket, std::string(reinterpret_cast<const char*>(&value), sizeof(value)), {});
}

int32_t ReceiveNumber(int socket) {
  std::string bytes;
  int fds[2];
  // Room for one byte more, so that a longer message is not taken for a number.
  if (!ReceiveWithFds(socket, bytes, fds, sizeof(int32_t) + 1) || bytes.size() != sizeof(int32_t)) return -1;
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  int32_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof(value));
  return value;
}

// Request: name, working folder, argument count, arguments, environment; with
// it the child's output and the socket that gets the child's pid and then its
// wait status. Each request gets a waiter process of its own, so children
// asked for by several threads run side by side.
[[noreturn]] void ServeForks(int socket) {
  ::signal(SIGCHLD, SIG_IGN);  // the waiters are never waited for
  for (;;) {
    std::string bytes;
    int fds[2];
    if (!ReceiveWithFds(socket, bytes, fds)) ::_exit(0);
    const int out = fds[0], reply = fds[1];
    const std::vector<std::string> fields = Unpack(bytes.data(), bytes.size());
    if (fields.size() < 3 || out < 0 || reply < 0) ::_exit(1);
    const size_t count = std::stoul(fields[2]);
    // The waiter forks the child itself because only a parent can wait for it, while the server
    // goes straight back to the next request. SIGCHLD must be at its default before that second
    // fork: while it is ignored, the kernel discards the exit status and waitpid fails.
    if (::fork() == 0) {
      ::close(socket);
      ::signal(SIGCHLD, SIG_DFL);
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(reply);
        ::dup2(out, 1);
        ::dup2(out, 2);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        if (::chdir(fields[1].c_str()) != 0) ::_exit(126);
        ::clearenv();
        // The environment follows the arguments: with two arguments these are fields 3 and 4, and
        // the variables begin at 5. putenv keeps the pointer it is given, so each copy is left
        // allocated.
        for (size_t i = 3 + count; i < fields.size(); ++i) ::putenv(::strdup(fields[i].c_str()));
        const auto body = Bodies().find(fields[0]);
        const int code = body == Bodies().end()
                             ? 2
                             : body->second(std::vector<std::string>(fields.begin() + 3, fields.begin() + 3 + count));
        // _exit does not flush stdio, so text the body printed without Report would be lost here.
        std::fflush(nullptr);
        ::_exit(code);
      }
      ::close(out);
      // After a failed fork this sends -1, which makes the requester fall back to spawning.
      if (!SendNumber(reply, child) || child < 0) ::_exit(0);
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      SendNumber(reply, status);
      ::_exit(0);
    }
    ::close(out);
    ::close(reply);
  }
}

// The child's pid, or -1 when there is no server (the caller spawns instead);
// `reply` then gets its wait status.
pid_t ForkServerStart(const std::string& name, const std::vector<std::string>& args, int out, int& reply) {
  reply = -1;
  if (s_server < 0 || !Bodies().count(name)) return -1;
  std::error_code ec;
  std::vector<std::string> fields = {name, std::filesystem::current_path(ec).string(), std::to_string(args.size())};
  fields.insert(fields.end(), args.begin(), args.end());
  for (char** e = environ; *e; ++e) fields.emplace_back(*e);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  const bool sent = SendWithFds(s_server, Pack(fields), {out, pair[1]});
  ::close(pair[1]);
  // Our copy of pair[1] has to be closed before this read. If it stayed open, a waiter that died
  // without answering would leave us blocked instead of giving -1.
  const pid_t pid = sent ? ReceiveNumber(pair[0]) : -1;
  if (pid <= 0) {
    ::close(pair[0]);
    return -1;
  }
  reply = pair[0];
  return pid;
}

// Reads what the pipe holds now (or waits up to `wait` for something); false
// once the child closed it.
bool Drain(int fd, std::string& output, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  // A timeout counts as still open; the caller's own deadline ends the loop.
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
  // Close-on-exec keeps the write end out of programs started meanwhile by other threads; a stray
  // copy would hold back the end of file that Drain looks for. The dup2 copies on 1 and 2 do not
  // inherit the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  int reply = -1;
  pid_t pid = ForkServerStart(name, args, fds[1], reply);
  if (pid <= 0) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argv = {"/proc/self/exe", kChildFlag, name};
    argv.insert(argv.end(), args.begin(), args.end());
    // These point into the strings of argv, which must not change until posix_spawn has returned.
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
    // Waits are capped at 20 ms and rounded down to whole milliseconds. With 500 microseconds left
    // the wait is 0, so the loop polls without sleeping and does not overshoot the kill moment by
    // a millisecond.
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
    // Lines written before the kill are still in the pipe and belong to the output, so it is read
    // to its end.
    while (Drain(fds[0], run.output, std::chrono::milliseconds(1000))) {
    }
  }
  ::close(fds[0]);
  int status = 0;
  // A child of the fork server is not our own, so its status can only come from the waiter.
  if (reply >= 0) {
    status = ReceiveNumber(reply);
    ::close(reply);
  } else {
    ::waitpid(pid, &status, 0);
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    // The time limit also ends the child with SIGKILL; the clock tells the two cases apart.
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
  // Text still buffered at the fork would exist in both processes, and a child's final flush would
  // put it into that child's output.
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

// The result is always true, so that a namespace-scope constant can be initialized with the call.
// Registering a name again replaces its body.
bool RegisterChild(const char* name, ChildBody body) {
  Bodies()[name] = body;
  return true;
}

bool RunChildIfAsked(int argc, char** argv, int& exitCode) {
  // The layout matches the argv built in Run: flag, name, then the body's arguments from argv[3]
  // on.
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

// Text after the last line end is left out: "a\nb" gives only "a". A line cut short by the kill is
// thus never taken for finished progress.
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
  // Each match overwrites fallback, so the last one wins. A matching line without digits after the
  // prefix gives 0.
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
  // Stdout is a pipe in a child and thus fully buffered; without the flush, SIGKILL would take
  // reported lines with it.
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
  // For 4 runs over 1000 microseconds the share is 250, so the run with i = 2 falls between 500
  // and 750. The max avoids dividing by zero; a count of 0 gives an empty list.
  const double share = double(span.count()) / std::max(count, 1);
  for (int i = 0; i < count; ++i) {
    std::uniform_real_distribution<double> within(0.0, share);
    times.emplace_back(int64_t(i * share + within(random)));
  }
  std::shuffle(times.begin(), times.end(), random);
  return times;
}

bool WantsAnotherRun(int run, int planned, int killed) {
  // With 10 planned, runs 0 to 9 always happen; runs 10 to 39 follow only while fewer than 10 were
  // killed.
  return run < planned || (killed < planned && run < 4 * planned);
}

std::chrono::microseconds KillTimeOfRun(const std::vector<std::chrono::microseconds>& times, int run) {
  if (times.empty()) return std::chrono::microseconds(0);
  const int n = int(times.size());
  // With 4 moments, run 9 is in round 2 and takes times[1] divided by 4.
  return times[size_t(run % n)] / (int64_t(1) << (run / n));
}

}  // namespace vxtest
