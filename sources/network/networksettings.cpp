/*
 * Reads ports and addresses from the settings and checks them before a caller gets them. The
 * readers log a refused value and return false, and outputs are written only on success, so a
 * caller's variable keeps its old value on failure.
 */
#include "network/networksettings.h"

#include "configsettings/configmanager.h"
#include "qxframework/qxassert.h"

namespace Network {

bool ReadPortSetting(const char* name, uint16_t& port, int lowest) {
  // Read as an int so the range is checked before narrowing; 70000 would otherwise turn into port
  // 4464.
  const int value = ConfigManager::GetVariable<int>(name);
  if (value < lowest || value > 65535) {
    LogMessage(2, "Setting \"%s\" is no port (%d to 65535): %d", name, lowest, value);
    return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

bool ReadClientTCPPortRange(uint16_t& firstPort, uint16_t& lastPort) {
  uint16_t first = 0;
  uint16_t last = 0;
  if (!ReadPortSetting("multiplayerClientTCPFirstPort", first, 1) ||
      !ReadPortSetting("multiplayerClientTCPLastPort", last, 1))
    return false;
  // Equal ports pass as a range of one.
  if (first > last) {
    LogMessage(2,
               "Settings \"multiplayerClientTCPFirstPort\" (%u) and \"multiplayerClientTCPLastPort\" (%u) "
               "are no range",
               unsigned(first), unsigned(last));
    return false;
  }
  firstPort = first;
  lastPort = last;
  return true;
}

bool ReadAddressSetting(const char* name, uint32_t& address) {
  const std::string text = ConfigManager::GetVariable<std::string>(name);
  if (!ParseDottedIPv4(text, address)) {
    LogMessage(2, "Setting \"%s\" is no dotted IPv4 address: \"%s\"", name, text.c_str());
    return false;
  }
  return true;
}

bool ParseDottedIPv4(const std::string& text, uint32_t& address) {
  uint32_t result = 0;
  size_t position = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (position >= text.size() || text[position] != '.') return false;
      ++position;
    }
    uint32_t number = 0;
    size_t digits = 0;
    // Reading stops after a fourth digit, enough to refuse the part while number stays at 9999 or
    // less.
    while (position < text.size() && text[position] >= '0' && text[position] <= '9' && digits < 4) {
      number = number * 10 + static_cast<uint32_t>(text[position] - '0');
      ++position;
      ++digits;
    }
    if (digits == 0 || digits > 3 || number > 255) return false;
    // Parts 1, 2, 3 and 4 give 0x01020304.
    result = (result << 8) | number;
  }
  // Refuses anything after the fourth number, even a blank.
  if (position != text.size()) return false;
  address = result;
  return true;
}

}  // namespace Network
