/*
 * Runs child processes to their end and returns the exit code with everything they printed.
 * RunOracle and RunPython only build argument lists for RunProcess, which spawns the child, drains
 * its pipe and then reaps it. The LevelDB dump takes the same path and has KeyValueLines turn the
 * printed lines into a map.
 */
#include "support/python.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

extern char** environ;

namespace vxtest {

ProcessResult RunProcess(const std::vector<std::string>& argv) {
  ProcessResult result;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // These pointers refer to argv's own strings, so argv must stay unchanged until the spawn has
  // returned.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // argv must not be empty; a program name without a slash is looked up in PATH.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    // exitCode keeps its initial -1 here, which tells a failed start from any status a child can
    // return.
    result.output = "cannot start " + argv[0];
    return result;
  }
  // The pipe is drained before waitpid: a child blocked on a full pipe would never exit if the
  // wait came first.
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0) result.output.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gets the shell's convention, so SIGKILL (9) becomes 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ProcessResult RunOracle(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(VOXENTA_ORACLES_DIR) + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv);
}

ProcessResult RunPython(const std::string& code, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", code};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv);
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // unsigned char keeps the shift within 0 to 15; a negative char would index before the digits.
  // Byte 0xAF becomes "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::map<std::string, std::string> DumpLevelDBWithPlyvel(const std::string& path) {
  static const char* code = R"(
import sys, plyvel
db = plyvel.DB(sys.argv[1], create_if_missing=False)
for k, v in db:
    print(k.hex() + "=" + v.hex())
db.close()
)";
  const ProcessResult result = RunPython(code, {path});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  return KeyValueLines(result.output);
}

std::map<std::string, std::string> KeyValueLines(const std::string& output) {
  std::map<std::string, std::string> entries;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    // A repeated key keeps its last value, and a line such as "a=b=c" gives key "a" with value
    // "b=c".
    if (eq != std::string::npos) entries[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return entries;
}

}  // namespace vxtest
