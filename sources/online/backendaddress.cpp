/*
 * Reads a service's base address from a named setting and hands it on only if it has the shape of
 * a plain http or https address.
 */
#include "online/backendaddress.h"

#include <cctype>

#include "configsettings/configmanager.h"
#include "qxframework/qxassert.h"

namespace WebUtils {

bool IsBackEndAddress(const std::string& address) {
  std::string lower;
  for (size_t i = 0; i < address.size() && i < 8; ++i) {
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(address[i])));
  }
  size_t hostStart = 0;
  if (lower.rfind("https://", 0) == 0) {
    hostStart = 8;
  } else if (lower.rfind("http://", 0) == 0) {
    hostStart = 7;
  } else {
    return false;
  }
  if (address.size() <= hostStart || address[hostStart] == '/') return false;
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7F || c == '?' || c == '#') return false;
  }
  return true;
}

std::string GetBackEndAddress(const char* setting) {
  const std::string address = ConfigManager::GetVariable<std::string>(setting);
  if (address.empty()) return {};
  if (!IsBackEndAddress(address)) {
    LogMessage(LOG_WARNING, "The setting %s is not an http or https address; nothing is sent.", setting);
    return {};
  }
  return address;
}

}  // namespace WebUtils
