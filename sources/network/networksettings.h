// The ports and addresses of a shared session, read from the settings:
//   "localUDP"                    the client's own UDP port (0: the system's choice)
//   "multiplayerServerPort"       the server's UDP port
//   "multiplayerBindAddress"      the interface the server binds, dotted IPv4
//   "multiplayerDiscoveryAddress" where discovery requests go, dotted IPv4
//   "multiplayerTCPBasePort"      the server's stream port of slot 0 (slot s: + s)
//   "multiplayerClientTCPFirstPort", "multiplayerClientTCPLastPort"
//                                 the client's local stream ports
// A value that is no port or no dotted address is refused with a log line;
// the caller then does not open the link. Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Network {

// An int setting in lowest..65535.
bool ReadPortSetting(const char* name, uint16_t& port, int lowest = 0);
// The client's local stream port range: both in 1..65535, first <= last.
bool ReadClientTCPPortRange(uint16_t& firstPort, uint16_t& lastPort);
// A string setting of four decimal numbers 0..255 separated by dots,
// first number in the most significant byte.
bool ReadAddressSetting(const char* name, uint32_t& address);
// The same check on a text.
bool ParseDottedIPv4(const std::string& text, uint32_t& address);

}  // namespace Network
