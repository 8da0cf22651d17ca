// Helpers the benchmark programs share: a scratch folder removed at exit, the
// oracle scripts of tests/oracles/ run with Debian's interpreter, the times
// those scripts print, commands and their output, and a private home for the
// settings.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include "configsettings/configmanager.h"
#include "platform/headlessgl.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexturemanager.h"

extern char** environ;

namespace vxbench {

// A server script of tests/oracles/ on 127.0.0.1, run with Debian's
// interpreter until the object goes; it prints its ephemeral port as the
// first line.
class OracleServer {
 public:
  explicit OracleServer(const std::string& script, const std::vector<std::string>& args = {}) {
    const std::string path = std::string(VOXENTA_SOURCE_DIR) + "/tests/oracles/" + script;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(path.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string line;
    pollfd fd{fds[0], POLLIN, 0};
    while (m_pid > 0 && line.find('\n') == std::string::npos && poll(&fd, 1, 15000) > 0) {
      char buffer[32];
      const ssize_t n = read(fds[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    m_port = std::atoi(line.c_str());
  }
  ~OracleServer() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }
  OracleServer(const OracleServer&) = delete;
  OracleServer& operator=(const OracleServer&) = delete;
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
  bool Running() const { return m_port > 0; }

 private:
  pid_t m_pid = -1;
  int m_port = 0;
};

// A yardstick a benchmark compares against, or a tool that makes its inputs:
// Python modules imported by Debian's interpreter, a program on the PATH, or
// a script of the yardstick folder (VX_BENCH_YARDSTICKS), and where it comes
// from (a Debian package, or for a script the hint to give).
struct Yardstick {
  enum Kind { kPythonModule, kProgram, kFile } kind;
  std::string name;
  std::string package;
};

// True when every yardstick is there; otherwise one line naming the first
// missing one and how to install it, for main to exit non-zero: a figure
// without its yardstick would read as a goal met or missed.
inline bool HaveYardsticks(std::initializer_list<Yardstick> needs) {
  for (const Yardstick& need : needs) {
    bool there = false;
    if (need.kind == Yardstick::kFile) {
      there = access(need.name.c_str(), R_OK) == 0;
    } else {
      const std::string check = need.kind == Yardstick::kPythonModule
                                    ? "/usr/bin/python3 -c 'import " + need.name + "' >/dev/null 2>&1"
                                    : "command -v '" + need.name + "' >/dev/null 2>&1";
      there = std::system(check.c_str()) == 0;
    }
    if (there) continue;
    if (need.kind == Yardstick::kFile) {
      std::printf("yardstick missing: script %s (%s)\n", need.name.c_str(), need.package.c_str());
    } else {
      std::printf("yardstick missing: %s %s (Debian package %s; scripts/install-bench-deps.sh installs it)\n",
                  need.kind == Yardstick::kPythonModule ? "Python module" : "program", need.name.c_str(),
                  need.package.c_str());
    }
    std::fflush(stdout);
    return false;
  }
  return true;
}

// Runs the registered benchmarks with the command line's options; false when
// an option was not understood (nothing ran).
inline bool RunBenchmarks(int& argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return true;
}

// The calling thread's CPU time as a std::chrono clock: what code running on
// this thread alone costs, without a shared machine's preemption.
struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ThreadCpuClock>;
  static constexpr bool is_steady = true;
  static time_point now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return time_point(duration(int64_t(t.tv_sec) * 1000000000 + t.tv_nsec));
  }
};

// A fresh folder under /tmp, removed with everything in it when destroyed.
class ScratchFolder {
 public:
  ScratchFolder() {
    char folder[] = "/tmp/voxenta-bench-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    m_path = folder;
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& Path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// "/usr/bin/python3 <source tree>/tests/oracles/<script>", for a command line.
inline std::string Oracle(const char* script) {
  return "/usr/bin/python3 " + (std::filesystem::path(VOXENTA_SOURCE_DIR) / "tests/oracles" / script).string();
}

// Runs a shell command and returns its output; aborts when it fails.
inline std::string Run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) std::abort();
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), pipe)) output += buffer;
  if (pclose(pipe) != 0) {
    std::fprintf(stderr, "failed: %s\n%s", command.c_str(), output.c_str());
    std::abort();
  }
  return output;
}

// One number per line.
inline std::vector<double> Times(const std::string& output) {
  std::vector<double> times;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    if (end > at) times.push_back(std::atof(output.substr(at, end - at).c_str()));
    at = end + 1;
  }
  return times;
}

// The source tree this program was built from.
inline std::filesystem::path SourceRoot() { return VOXENTA_SOURCE_DIR; }

inline std::string Env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// A private temporary home for the settings (HOME and XDG_* point into it,
// for this process and the ones it starts), the program's data folder on the
// resource path and the settings loaded. Empty when no folder could be made.
inline std::string MakeHome() {
  char pattern[] = "/tmp/voxenta-bench-XXXXXX";
  if (!mkdtemp(pattern)) return {};
  const std::string home = pattern;
  // Removed when the program that made it ends (not a forked child).
  static std::vector<std::pair<std::string, pid_t>> homes;
  if (homes.empty()) {
    std::atexit([] {
      for (const auto& [folder, owner] : homes) {
        std::error_code ignored;
        if (owner == getpid()) std::filesystem::remove_all(folder, ignored);
      }
    });
  }
  homes.emplace_back(home, getpid());
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  QX::FileSystem::AddResourcesSearchPath((SourceRoot() / "data").string());
  ConfigManager::Init();
  ConfigManager::LoadConfig();
  return home;
}

// The headless context current, a private home (MakeHome) and the shipped
// shader and texture folders: what GL objects of the engine need. The home,
// or empty with the reason in `error`.
inline std::string StartGLSession(std::string& error) {
  if (!Platform::MakeHeadlessGLContextCurrent(&error)) return {};
  std::string home = MakeHome();
  if (home.empty()) {
    error = "no temporary folder";
    return {};
  }
  QX::ShaderManager::GetInstance().SetDirectory("shaders/");
  QX::TextureManager::GetInstance().SetDirectory("Textures/");
  return home;
}

// Milliseconds of the steady clock since `start`.
inline double Milliseconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Runs body() once per iteration and keeps the best wall time in ms; an
// iteration whose body returns false marks the benchmark failed.
template <typename Body>
void Best(benchmark::State& state, double& best, Body body) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!body()) state.SkipWithError("the step failed");
    best = std::min(best, Milliseconds(start));
  }
}

// A shell command's standard output, whether or not it succeeds; `ok` tells
// whether it exited with 0.
inline std::string RunCommand(const std::string& command, bool* ok = nullptr) {
  std::string output;
  bool fine = false;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    fine = pclose(pipe) == 0;
  }
  if (ok) *ok = fine;
  return output;
}

// A PNG as Base64 text, made by Python's imaging library from the code,
// which sets `image` (numpy and PIL's Image are imported); empty on failure.
inline std::string PngBase64(const std::string& imageCode) {
  const std::string code = "import io, base64\nfrom PIL import Image\nimport numpy as np\n" + imageCode +
                           "\nout = io.BytesIO()\nimage.save(out, 'PNG')\n"
                           "print(base64.b64encode(out.getvalue()).decode(), end='')\n";
  bool ok = false;
  std::string text = RunCommand("/usr/bin/python3 -c \"" + code + "\"", &ok);
  return ok ? text : std::string();
}

// A well-mixed 32-bit hash of x (noise voxels and labels that any run can
// make again).
inline uint32_t Hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

}  // namespace vxbench
