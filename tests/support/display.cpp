#include "support/display.h"

#include "support/glcontext.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace vxtest {

namespace {

std::string ReadDisplayNumber(const char* file) {
  std::ifstream in(file);
  std::string number;
  in >> number;
  return number;
}

pid_t g_server = 0;

void StopServer() {
  if (g_server > 0) {
    kill(g_server, SIGTERM);
    waitpid(g_server, nullptr, 0);
    g_server = 0;
  }
}

// Starts "Xvfb -displayfd" and reads the display number it writes.
std::string StartServer(std::string* why) {
  int fds[2];
  if (pipe(fds) != 0) {
    *why = "pipe failed";
    return {};
  }
  const pid_t child = fork();
  if (child < 0) {
    *why = "fork failed";
    return {};
  }
  if (child == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-dpi", "96", "-nolisten", "tcp", "-screen", "0",
           "1920x1080x24", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) {
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    *why = "Xvfb did not start (is the xvfb package installed?)";
    return {};
  }
  g_server = child;
  std::atexit(StopServer);
  return number;
}

}  // namespace

bool UseVirtualDisplay(std::string* why) {
  static std::mutex mutex;
  static std::string display;
  static std::string failure;
  std::lock_guard<std::mutex> lock(mutex);
  if (display.empty() && failure.empty()) {
    std::string number;
    if (const char* file = std::getenv("VX_XVFB_DISPLAY_FILE")) number = ReadDisplayNumber(file);
    if (number.empty()) number = StartServer(&failure);
    if (!number.empty()) display = ":" + number;
  }
  if (display.empty()) {
    if (why) *why = failure;
    return false;
  }
  setenv("DISPLAY", display.c_str(), 1);
  // A window's GLX context cannot be made current on a thread that has an
  // EGL context current (GLVND refuses it with BadAccess): an earlier test
  // of the process may have left the shared headless one current.
  ReleaseSharedGLContext();
  return true;
}

}  // namespace vxtest
