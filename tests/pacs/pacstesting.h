// Helpers of the PACS retrieve tests: free loopback ports, the receiving
// folder, and a capture of the retrieve's DCMTK log.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/oflog/oflog.h"
#include "dcmtk/oflog/appender.h"
#include "dcmtk/oflog/spi/logevent.h"
#include "qxframework/qxfilesystem/filesystem.h"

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

// Every message of the logger "dcmtk.apps.movescu" (at info level and above)
// while the object lives; onMessage, when set, sees each one as it is logged.
class RetrieveLog {
 public:
  RetrieveLog() : m_appender(new Appender(this)) {
    OFLogger logger = OFLog::getLogger("dcmtk.apps.movescu");
    logger.setLogLevel(OFLogger::INFO_LOG_LEVEL);
    logger.addAppender(m_appender);
  }
  ~RetrieveLog() { OFLog::getLogger("dcmtk.apps.movescu").removeAppender(m_appender); }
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

  dcmtk::log4cplus::SharedAppenderPtr m_appender;
  mutable std::mutex m_mutex;
  std::string m_text;
};

}  // namespace pacstest
