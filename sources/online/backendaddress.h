// The base address of a back-end service (room relay, log-in, usage and
// version, concierge, upload) from its setting. There is no built-in host:
// an empty setting means there is no server, and the client then gives its
// failure result without sending anything.
// Thread-safe (reads the configuration store).
#pragma once

#include <string>

namespace WebUtils {

// True for an absolute http or https address with a host and no query,
// fragment, white space or control characters.
bool IsBackEndAddress(const std::string& address);

// The setting's value when it is such an address; empty when the setting is
// empty or holds anything else (the latter is logged with the setting's name).
std::string GetBackEndAddress(const char* setting);

}  // namespace WebUtils
