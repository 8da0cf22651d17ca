// Helpers of the PACS tests: free loopback ports, the receiving folder,
// studies written by pydicom, DCMTK's dcmqrscp as the PACS, and a capture of
// a DCMTK logger.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/oflog/oflog.h"
#include "dcmtk/oflog/appender.h"
#include "dcmtk/oflog/spi/logevent.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "support/python.h"

extern char** environ;

namespace pacstest {

// A port that was free on 127.0.0.1 a moment ago.
inline int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

// True once a socket listens on the TCP port (waits up to 10 s). Read from
// /proc rather than by connecting: a bare connect and close can end a
// single-process DICOM server.
inline bool WaitListening(int port) {
  char wanted[8];
  std::snprintf(wanted, sizeof(wanted), ":%04X", port);
  for (int i = 0; i < 1000; ++i) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0 && state == "0A") {
        return true;
      }
    }
    usleep(10000);
  }
  return false;
}

// The receiving folder of the temporary home, created.
inline std::string MakeTempDCM() {
  const std::filesystem::path folder = QX::FileSystem::GetAbsolutePath("TempDCM", QX::Location::LocalAppData);
  std::filesystem::create_directories(folder);
  return folder.string();
}

// File and folder names in a folder, sorted.
inline std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every message of a DCMTK logger, by default the retrieve's
// "dcmtk.apps.movescu" (at info level and above), while the object lives; onMessage, when set, sees each one as it is logged.
class RetrieveLog {
 public:
  explicit RetrieveLog(const char* name = "dcmtk.apps.movescu") : m_name(name), m_appender(new Appender(this)) {
    OFLogger logger = OFLog::getLogger(m_name.c_str());
    logger.setLogLevel(OFLogger::INFO_LOG_LEVEL);
    logger.addAppender(m_appender);
  }
  ~RetrieveLog() { OFLog::getLogger(m_name.c_str()).removeAppender(m_appender); }
  RetrieveLog(const RetrieveLog&) = delete;
  RetrieveLog& operator=(const RetrieveLog&) = delete;

  std::string Text() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
  }
  bool Contains(const std::string& fragment) const { return Text().find(fragment) != std::string::npos; }
  size_t Count(const std::string& fragment) const {
    const std::string text = Text();
    size_t count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
      ++count;
    }
    return count;
  }

  std::function<void(const std::string&)> onMessage;

 private:
  class Appender : public dcmtk::log4cplus::Appender {
   public:
    explicit Appender(RetrieveLog* owner) : m_owner(owner) {}
    ~Appender() override { destructorImpl(); }
    void close() override {}

   protected:
    void append(const dcmtk::log4cplus::spi::InternalLoggingEvent& event) override {
      const std::string message = event.getMessage().c_str();
      {
        std::lock_guard<std::mutex> lock(m_owner->m_mutex);
        m_owner->m_text += message + "\n";
      }
      if (m_owner->onMessage) {
        m_owner->onMessage(message);
      }
    }

   private:
    RetrieveLog* m_owner;
  };

  std::string m_name;
  dcmtk::log4cplus::SharedAppenderPtr m_appender;
  mutable std::mutex m_mutex;
  std::string m_text;
};

constexpr const char* kOwnTitle = "VOXENTA";

// One instance a study fixture wrote: modality, SOP Instance UID, file.
struct Instance {
  std::string modality;
  std::string uid;
  std::string file;
};

inline std::vector<Instance> WriteStudy(const std::string& folder, const std::string& patient, const std::string& study,
                                 int count) {
  const auto result = vxtest::RunOracle("dicom_fixtures.py", {"--study", folder, patient, study,
                                                              std::to_string(count)});
  EXPECT_ORACLE_OK(result);
  std::vector<Instance> instances;
  std::ifstream list(folder + "/instances.txt");
  Instance instance;
  while (list >> instance.modality >> instance.uid >> instance.file) {
    instances.push_back(instance);
  }
  return instances;
}

inline std::vector<std::string> ExpectedNames(const std::vector<Instance>& instances) {
  std::vector<std::string> names;
  for (const auto& instance : instances) {
    names.push_back(instance.modality + "." + instance.uid);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// dcmqrscp in the foreground with a configuration of its own: the AE "PACS"
// storing below folder, our AE title mapped to 127.0.0.1 and the store port.
// It serves each association in a child process (Debian's 3.6.7 build
// crashes after the first association in --single-process mode), all in a
// process group of their own, so that Stop() halts the move too.
class Dcmqrscp {
 public:
  Dcmqrscp(const std::string& folder, int storePort) : m_port(FreePort()) {
    std::filesystem::create_directories(folder + "/db");
    const std::string config = folder + "/dcmqrscp.cfg";
    std::ofstream(config) << "NetworkTCPPort = " << m_port << "\nMaxPDUSize = 16384\nMaxAssociations = 4\n"
                          << "HostTable BEGIN\nvoxenta = (" << kOwnTitle << ", 127.0.0.1, " << storePort
                          << ")\nHostTable END\nVendorTable BEGIN\nVendorTable END\n"
                          << "AETable BEGIN\nPACS " << folder << "/db RW (200, 1024mb) ANY\nAETable END\n";
    m_log = folder + "/dcmqrscp.log";
    const std::string& log = m_log;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string port = std::to_string(m_port);
    const char* argv[] = {"dcmqrscp", "--check-move", "-dhl", "-c", config.c_str(), port.c_str(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawnp(&m_pid, "dcmqrscp", &actions, &attributes, const_cast<char**>(argv), environ) != 0) {
      m_pid = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_TRUE(m_pid > 0 && WaitListening(m_port)) << "dcmqrscp did not start";
  }
  ~Dcmqrscp() {
    if (::testing::Test::HasFailure()) {
      std::ifstream log(m_log);
      std::cout << "dcmqrscp log:\n" << std::string(std::istreambuf_iterator<char>(log), {}) << std::endl;
    }
    if (m_pid > 0) {
      kill(-m_pid, SIGCONT);
      kill(-m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  Dcmqrscp(const Dcmqrscp&) = delete;
  Dcmqrscp& operator=(const Dcmqrscp&) = delete;

  int Port() const { return m_port; }
  // Halts the server and the child serving an association (SIGSTOP).
  void Stop() { kill(-m_pid, SIGSTOP); }

  void Load(const std::vector<Instance>& instances) {
    std::vector<std::string> argv = {"storescu", "-aet", "LOADER", "-aec", "PACS", "127.0.0.1",
                                     std::to_string(m_port)};
    for (const auto& instance : instances) {
      argv.push_back(instance.file);
    }
    const auto result = vxtest::RunProcess(argv);
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }

 private:
  int m_port;
  pid_t m_pid = -1;
  std::string m_log;
};

}  // namespace pacstest
