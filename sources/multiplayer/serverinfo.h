// ServerInfo: a joinable session server, as the local discovery and the
// room relay report it.
#pragma once

#include <cstdint>
#include <string>

struct ServerInfo {
  uint32_t address = 0;  // IPv4, most significant byte first
  std::string accessCode;
  std::string name;
  std::string region;
  std::string procHash;
  uint32_t userCount = 0;
  double pingTime = 0.0;  // the relay leaves it 0
};
